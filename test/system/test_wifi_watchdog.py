"""The WiFi link keepers: the network verification of the live profile (real qvping5 and
curl across the veths, run through the test tool qvagent-wifi until the log watchers call
it), the driver reload (its commands reach the recording stub; the host's modules stay
as they are) and the reconnection watchdog of the running agent."""

import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (REPO, SBX, SILENT, UNROUTABLE, far_web, logged_at, peer_link, poll, second_of_day,  # noqa: F401
                      uptime)
from test_device_resets import booted_seconds_ago
from monitor import (STUB_CALLS, agent_files, monitor, pki, radio_tools, set_stub_answer, stub_call_times,  # noqa: F401
                     stub_calls)

WIFI_TOOL = os.environ.get("QVAGENT_WIFI_BIN") or str(REPO / "build" / "qvagent-wifi")
PROFILE = Path("/etc/wpa_supplicant/wpa_supplicant.conf")
AGENT_ID = 4242
WATCHDOG_TURN = 5               # seconds between two turns of the reconnection watchdog
RECONNECTING = re.compile(r'^\*?wifiCheck: interface "wlan0" down\. Attempting reconnection$')


@pytest.fixture
def profile():
    """Writes the live supplicant file (the overlay's); puts the old one back."""
    old = PROFILE.read_bytes() if PROFILE.exists() else None

    def write(text):
        PROFILE.parent.mkdir(parents=True, exist_ok=True)
        PROFILE.write_text("ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n" + text)

    yield write
    if old is None:
        PROFILE.unlink(missing_ok=True)
    else:
        PROFILE.write_bytes(old)


@pytest.fixture
def curl_log(tmp_path):
    """A PATH in front of the real one whose curl records its call and runs the real one."""
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "curl-calls"
    (folder / "curl").write_text('#!/bin/sh\necho call >>"%s"\nexec /usr/bin/curl "$@"\n' % log)
    (folder / "curl").chmod(0o755)
    return folder, log


def verify(curl_log, syslog):
    folder, _ = curl_log
    env = dict(os.environ, PATH="%s:%s" % (folder, os.environ.get("PATH", "/usr/bin:/bin")))
    since = syslog.mark()
    out = subprocess.run([WIFI_TOOL, "verify", "wlan0"], capture_output=True, text=True, env=env, timeout=60,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    syslog.barrier()
    lines = [r["msg"] for r in syslog.records(since, ident="qvagent-wifi")]
    return result["result"], result["timing"], lines


@pytest.mark.parametrize("kind, target, connected", [
    (1, "10.77.2.1", True),
    (1, SILENT, False),
    (3, "http://%s:8080/" % "10.77.10.2", True),
    (3, "http://%s:8080/" % UNROUTABLE, False),
], ids=["ping-reachable", "ping-silent", "http-reachable", "http-unroutable"])
def test_verification_runs_the_real_tools(agent_files, ping_tool, far_web, profile, curl_log, syslog, kind, target,
                                          connected):
    profile("#id:7\n#network_verification_type:%d\n#network_verification_target:%s\n" % (kind, target))
    result, timing, lines = verify(curl_log, syslog)
    assert result == 0
    assert timing["network_connectivity_verification"] is connected
    if connected:
        assert "error_message" not in timing or timing["error_message"] is None
    else:
        assert timing["error_message"], timing
    calls = curl_log[1].read_text().splitlines() if curl_log[1].exists() else []
    assert len(calls) == (1 if kind == 3 else 0)
    word = "Ping" if kind == 1 else "HTTP"
    outcome = "succeeded" if connected else "failed"
    assert any(re.search(r"%s network connectivity test %s" % (word, outcome), line) for line in lines), lines


@pytest.mark.parametrize("text, result", [
    ("#network_verification_type:1\n#network_verification_target:-f\n", 0),
    ("#network_verification_type:1\n#network_verification_target:$(reboot)\n", 0),
    ("#network_verification_type:1\n#network_verification_target:; id\n", 0),
    ("#network_verification_type:3\n#network_verification_target:-K/etc/shadow\n", 0),
    ("#network_verification_type:3\n#network_verification_target:http://x/$(reboot)\n", 0),
    ("#network_verification_type:3\n#network_verification_target:http://x/;id\n", 0),
    ("#network_verification_type:3\n#network_verification_target:file:///etc/hostname\n", 0),
    ("#network_verification_type:2\n#network_verification_target:10.77.2.1\n", 0),
    ("#network_verification_type:1\n#network_verification_target:\n", -2),
    ("#network_verification_type:3\n", -2),
], ids=["ping-option", "ping-substitution", "ping-list", "http-option", "http-substitution", "http-list",
        "http-other-scheme", "type-2", "empty", "no-target"])
def test_hostile_or_empty_targets_run_nothing(agent_files, ping_tool, profile, curl_log, syslog, text, result):
    profile("#id:7\n" + text)
    got, timing, lines = verify(curl_log, syslog)
    assert got == result
    assert timing["network_connectivity_verification"] is False
    assert not curl_log[1].exists()
    assert not any("network connectivity test" in line for line in lines), lines


def test_no_verification_type_records_nothing(agent_files, profile, curl_log, syslog):
    profile("#id:7\n#network_verification_target:10.77.2.1\n")
    result, timing, _ = verify(curl_log, syslog)
    assert result == -1
    assert timing.get("network_connectivity_verification") is None


def loaded_modules():
    """The kernel's module list (None where the kernel shows none)."""
    path = Path("/proc/modules")
    return path.read_text() if path.exists() else None


def reload_calls():
    """The recorded calls of the reload's tools, in order (the tool's start reads the
    WiFi link through the other stubs)."""
    tools = ("systemctl", "lsmod", "rmmod", "modprobe")
    return [line.strip() for line in STUB_CALLS.read_text().splitlines() if line.split(" ", 1)[0] in tools]


def test_driver_reload_runs_its_commands_in_order(radio_tools, syslog):
    modules = loaded_modules()
    set_stub_answer("lsmod", "Module                  Size  Used by\n88XXau               1871872  0")
    out = subprocess.run([WIFI_TOOL, "reload"], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert json.loads(out.stdout) == {"result": 0}
    assert reload_calls() == ["systemctl stop check-interfaces", "lsmod", "rmmod 88XXau", "modprobe 88XXau",
                     "systemctl start check-interfaces"]
    assert loaded_modules() == modules

    # A stop that prints something ends the reload, but the service is started again.
    STUB_CALLS.unlink()
    set_stub_answer("systemctl", "Warning: The unit file changed on disk", args="stop check-interfaces")
    out = subprocess.run([WIFI_TOOL, "reload"], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert json.loads(out.stdout) == {"result": -1}
    assert reload_calls() == ["systemctl stop check-interfaces", "systemctl start check-interfaces"]
    assert loaded_modules() == modules


def boottime_offset(pid):
    """How far the boot clock of a process's time namespace is ahead of ours (seconds)."""
    for line in Path("/proc/%d/timens_offsets" % pid).read_text().splitlines():
        clock, seconds, nanoseconds = line.split()
        if clock == "boottime":
            return int(seconds) + int(nanoseconds) / 1e9
    return 0.0


def start_agent(agent, monitor, syslog):
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=booted_seconds_ago(600)).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid, timeout=45)
    return pid


def test_watchdog_restarts_a_configured_wlan0_that_is_down(agent, monitor, agent_files, radio_tools, profile,
                                                           peer_link, syslog):
    profile("#id:7\nnetwork={\n\tssid=\"lab\"\n}\n")
    pid = start_agent(agent, monitor, syslog)
    since = syslog.mark()
    peer_link("wlan0", "down")
    syslog.wait_for(RECONNECTING, since=since, pid=pid, timeout=60)
    syslog.wait_for(re.compile(r"^commandInterfaceStop: executing command: ifdown --force wlan0"), since=since,
                    pid=pid, timeout=60)
    syslog.wait_for(re.compile(r"^commandInterfaceStart: executing commandUp: ifup wlan0"), since=since, pid=pid,
                    timeout=60)
    # wlan0 stays down: the next turn tries again, a turn (5 s) after this start has ended
    # (its last line), by the agent's own log (whole seconds), with a margin for a busy
    # machine.
    again = poll(lambda: syslog.find(RECONNECTING, since, pid=pid)[1:], 60)
    assert again, syslog.dump(since)
    records = syslog.records(since, pid=pid)
    started = [r for r in records[:records.index(again[0])] if r["msg"].startswith("commandInterfaceStart: ")]
    assert (logged_at(again[0]) - logged_at(started[-1])) % 86400 in range(WATCHDOG_TURN - 1, WATCHDOG_TURN + 4), (
        started[-1]["raw"], again[0]["raw"])


def test_watchdog_leaves_wlan0_alone_without_a_profile_id(agent, monitor, agent_files, radio_tools, profile,
                                                          peer_link, syslog):
    profile("network={\n\tssid=\"lab\"\n}\n")
    pid = start_agent(agent, monitor, syslog)
    since = syslog.mark()
    peer_link("wlan0", "down")
    time.sleep(12)                  # over two turns of the watchdog: no restart may come
    syslog.assert_absent(RECONNECTING, since=since, pid=pid)


def test_watchdog_waits_out_a_recent_scan(agent, monitor, agent_files, radio_tools, profile, peer_link, syslog):
    profile("#id:7\n")
    set_stub_answer("iwlist", (REPO / "test" / "fixtures" / "scans" / "iwlist_scan_3.txt").read_text().rstrip())
    pid = start_agent(agent, monitor, syslog)
    since = syslog.mark()
    frames = monitor.mark()
    monitor.send({"command": 1120, "key": "wlan0"})
    monitor.wait_frame(1320, since=frames, timeout=60)
    peer_link("wlan0", "down")
    line = syslog.wait_for(RECONNECTING, since=since, pid=pid, timeout=180)
    # From the scan's start to the agent's line, in whole seconds: the minute's guard,
    # then at most a watchdog turn (5 s) and a margin for a busy machine. The scan takes
    # its time after its thread's start line and before its iwlist call (the stand-in's
    # record): the first bounds the wait from below, the second from above.
    begun = syslog.wait_for("wifiAccessPoints started!!", since=since, pid=pid)
    scans = [at for at, args in stub_call_times("iwlist") if args == "wlan0 scan"]
    assert len(scans) == 1, stub_call_times("iwlist")
    scanned = int(scans[0] - boottime_offset(pid) + time.time() - uptime())
    assert (logged_at(line) - logged_at(begun)) % 86400 >= 59, (begun["raw"], line["raw"])
    assert (logged_at(line) - second_of_day(scanned)) % 86400 <= 70, (scans, scanned, line["raw"])


def test_every_thread_is_detached_once(agent, monitor, agent_files, radio_tools, profile, syslog):
    """A WiFi agent's own threads and one of each per-request thread that detaches itself
    (the configuration-state report, a scan, a system command) run to their ends without
    a failed detach."""
    profile("#id:7\n")
    set_stub_answer("iwlist", (REPO / "test" / "fixtures" / "scans" / "iwlist_scan_3.txt").read_text().rstrip())
    since = syslog.mark()
    frames = monitor.mark()
    pid = start_agent(agent, monitor, syslog)
    for thread in ("wifiCheck", "wpaSupplicant", "dhcpLogs"):
        syslog.wait_for("%s started!!" % thread, since=since, pid=pid, timeout=30)
    monitor.wait_frame(1312, since=frames, timeout=30)
    monitor.send({"command": 1120, "key": "wlan0"})
    monitor.wait_frame(1320, since=frames, timeout=30)
    monitor.send({"command": 1113, "system_command": "echo detached"})
    monitor.wait_frame(1313, since=frames, timeout=30, where=lambda m: m.get("command_state") == 301)
    agent.stop(pid, timeout=60)
    syslog.assert_absent(re.compile(r"pthread_detach failed"), since=since, pid=pid)
