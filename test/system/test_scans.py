"""Access-point scans end to end: the server's scan request (1120), the scan tools
(iwlist, then iw) played by the recording radio stub with recorded outputs, and the
table the server receives (1320)."""

import json
import os
import re
import signal
from pathlib import Path

import pytest

from conftest import REPO, SBX, poll, process_start, uptime
from linked_agent import AGENT_ID, linked_agent  # noqa: F401
from monitor import install_radio_tool, pki, radio_tools, set_stub_answer, stub_calls  # noqa: F401

FIXTURES = REPO / "test" / "fixtures" / "scans"
IWLIST_HEADER = ["ssid", "bssid", "signal_level", "quality", "frequency", "channel"]
IW_HEADER = ["ssid", "bssid", "signal_level", "frequency", "channel"]


@pytest.fixture
def monitor(linked_agent, radio_tools):
    """The module's agent, running, with the radio stub in place of the scan tools."""
    linked_agent.ensure_running()
    return linked_agent.monitor


def fixture(name):
    # The stub prints its answer and a line feed.
    return (FIXTURES / name).read_text().rstrip("\n")


def scan(monitor, request=None, timeout=60):
    """Sends one scan request and gives the 1320 that answers it."""
    since = monitor.mark()
    monitor.send(request if request is not None else {"command": 1120, "key": "wlan0"})
    frame = monitor.wait_frame(1320, since=since, timeout=timeout)
    message = frame["json"]
    assert list(message) == ["command", "timestamp", "agent_id", "access_points"]
    assert message["agent_id"] == AGENT_ID
    return message["access_points"]


def bssids(name):
    return {m.lower() for m in re.findall(r"(?:Address: |^BSS )([0-9A-Fa-f:]{17})", fixture(name), re.M)}


@pytest.mark.parametrize("name, rows, first", [
    ("iwlist_scan_3.txt", 3, ["second", "00:1A:2B:3C:4D:02", -40.0, "70/70", 2.44, 6]),
    ("iwlist_scan_120.txt", 100, None),
    ("iwlist_scan_320.txt", 100, None),
])
def test_iwlist_table_per_recorded_output(monitor, name, rows, first):
    set_stub_answer("iwlist", fixture(name), 0, args="wlan0 scan")
    table = scan(monitor)
    assert table[0] == IWLIST_HEADER
    assert len(table) == rows + 1
    if first is not None:
        assert table[1] == first
    levels = [row[2] for row in table[1:]]
    assert levels == sorted(levels, reverse=True)
    assert {row[1].lower() for row in table[1:]} <= bssids(name)
    if rows == 100:
        # Quotes inside a name, printed escapes and the quotation-mark escape (an apostrophe).
        assert {"Bob's \"Cafe\"", "Caf\\xC3\\xA9 R\\xC3\\xA9publique", "Joe's Bar"} <= {row[0] for row in table[1:]}
    assert stub_calls("iwlist") == ["wlan0 scan"]
    assert [call for call in stub_calls("iw") if call.endswith(" scan")] == []


@pytest.mark.parametrize("iwlist_output, iw_output, status_row", [
    ("iwlist_not_supported.txt", "iw_scan_3.txt", None),
    ("iwlist_busy.txt", "iw_scan_120.txt", None),
    ("iwlist_no_results.txt", "iw_network_down.txt", "No scan results (interface might be down)"),
    ("iwlist_too_many.txt", "iw_busy.txt", "Device or resource busy"),
    ("iwlist_aborted.txt", "iw_no_device.txt", "No such device!"),
])
def test_a_failed_iwlist_scan_is_followed_by_iw(monitor, iwlist_output, iw_output, status_row):
    set_stub_answer("iwlist", fixture(iwlist_output), 0, args="wlan0 scan")
    set_stub_answer("iw", fixture(iw_output), 0, args="dev wlan0 scan")
    table = scan(monitor)
    assert table[0] == IW_HEADER
    if status_row is not None:
        assert table[1:] == [[status_row, "N/A", 0.0, 0.0, 0]]
    else:
        names = [row[0] for row in table[1:]]
        # The associated network, and only that one, is marked.
        associated = re.search(r"^BSS [^\n]*associated\n(?:\t[^\n]*\n)*?\tSSID: ([^\n]*)", fixture(iw_output), re.M)
        assert [n for n in names if n.endswith("*")] == [associated.group(1) + "*"]
        assert "Boingo Passpoint" in names or iw_output == "iw_scan_3.txt"
        assert all(row[3] > 2 and row[4] > 0 for row in table[1:])
    assert stub_calls("iwlist") == ["wlan0 scan"]
    assert [call for call in stub_calls("iw") if call.endswith(" scan")] == ["dev wlan0 scan"]


@pytest.mark.parametrize("request_message", [
    {"command": 1120},
    {"command": 1120, "key": 5},
    {"command": 1120, "key": ""},
    {"command": 1120, "key": "wlan0; reboot"},
    {"command": 1120, "key": "-a"},
    {"command": 1120, "key": "w" * 300},
], ids=["missing", "number", "empty", "shell", "option", "long"])
def test_bad_keys_scan_nothing_and_answer_null(monitor, request_message):
    set_stub_answer("iwlist", fixture("iwlist_scan_3.txt"), 0)
    set_stub_answer("iw", fixture("iw_scan_3.txt"), 0)
    assert scan(monitor, request_message) is None
    assert stub_calls("iwlist") == []
    assert [call for call in stub_calls("iw") if call.endswith(" scan")] == []


SLOW_IWLIST = """#!/bin/sh
echo "start $$" >>"%(order)s"
sleep 1
cat "%(output)s"
echo "end $$" >>"%(order)s"
"""


def test_two_requests_scan_in_turn(monitor):
    order = Path(SBX, "scan-order")
    order.unlink(missing_ok=True)
    tool = Path("/usr/sbin/iwlist")
    tool.write_text(SLOW_IWLIST % {"order": order, "output": FIXTURES / "iwlist_scan_3.txt"})
    tool.chmod(0o755)
    try:
        since = monitor.mark()
        monitor.send({"command": 1120, "key": "wlan0"})
        monitor.send({"command": 1120, "key": "wlan0"})
        assert poll(lambda: len(monitor.frames(1320, since)) == 2, 60), monitor.dump(since)
        frames = monitor.frames(1320, since)
        assert all(len(f["json"]["access_points"]) == 4 for f in frames)
        steps = [line.split()[0] for line in order.read_text().splitlines()]
        assert steps == ["start", "end", "start", "end"]
    finally:
        order.unlink(missing_ok=True)


# A scan tool that starts, waits for the test's word, prints one cell's first lines and
# hangs (as a radio that stops answering).
HELD_IWLIST = """#!/bin/sh
echo $$ >"%(pid)s.new" && mv "%(pid)s.new" "%(pid)s"
while [ ! -e "%(go)s" ]; do sleep 0.1; done
echo "          Cell 01 - Address: 00:1A:2B:3C:4D:01"
echo "                    ESSID:\\"held\\""
exec sleep 600
"""


def test_a_scan_that_hangs_across_a_clock_set_back_an_hour_ends_at_its_limit(linked_agent, radio_tools,
                                                                            shifted_clock):
    # This test's agent reads a wall clock that the test sets; the next test gets a fresh one.
    linked_agent.kill()
    since = linked_agent.syslog.mark()
    linked_agent.pid = linked_agent.agent.start(*linked_agent.monitor.tls_args(), prefix=shifted_clock.prefix).pid
    linked_agent.syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=linked_agent.pid,
                                 timeout=45)
    monitor = linked_agent.monitor
    pid_file, go = Path(SBX, "held-scan.pid"), Path(SBX, "held-scan.go")
    pid_file.unlink(missing_ok=True)
    go.unlink(missing_ok=True)
    tool = Path("/usr/sbin/iwlist")
    tool.write_text(HELD_IWLIST % {"pid": pid_file, "go": go})
    tool.chmod(0o755)
    tool_pid = None
    try:
        since, log_since = monitor.mark(), linked_agent.syslog.mark()
        monitor.send({"command": 1120, "key": "wlan0"})
        assert poll(pid_file.exists, 30), "the scan tool did not start"
        tool_pid = int(pid_file.read_text())
        tool_started = process_start(tool_pid)
        # The clock is set back while the scan runs; then the tool prints and hangs.
        shifted_clock.set(-3600)
        go.touch()
        frame = monitor.wait_frame(1320, since=since, timeout=85)
        answered = uptime()
        table = frame["json"]["access_points"]
        assert table[:2] == [IWLIST_HEADER, ["Scan timed out!", "N/A", 0.0, "0/0", 0.0, 0]], table
        assert [row[0] for row in table[2:]] == ["held"]
        # The agent's own measure of the scan, and the kernel's record of the tool's start:
        # the run limit of 60 s, not an hour more.
        record = linked_agent.syslog.wait_for(re.compile(r"\*parseIwlistScan: scan time:(\d+)"),
                                              since=log_since, pid=linked_agent.pid)
        assert 59 <= int(re.search(r"(\d+)$", record["msg"]).group(1)) <= 63, record["msg"]
        assert 58 <= answered - tool_started <= 85
        # The tool is ended, and the scan lock with it: a second scan is answered.
        assert poll(lambda: not Path("/proc/%d" % tool_pid).exists(), 15), "the scan tool is still running"
        tool.unlink()
        install_radio_tool(tool)
        set_stub_answer("iwlist", fixture("iwlist_scan_3.txt"), 0, args="wlan0 scan")
        assert len(scan(monitor, timeout=30)) == 4
    finally:
        go.unlink(missing_ok=True)
        pid_file.unlink(missing_ok=True)
        linked_agent.kill()
        if tool_pid is not None:
            try:
                os.kill(tool_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
