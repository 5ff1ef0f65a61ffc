"""The speed test end to end: test commands (1110, type 7) from the test monitoring server,
the four speed tools (which need the internet, so the recording stub stands in for them
with output recorded in each tool's dialect), the real speedtest-cli without a route out,
and the result (1311) and test states (1310) the server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import STUBS, poll
from monitor import (install_radio_tool, linked_agent, STUB_CALLS, STUB_OUT, pki, processes_named, set_stub_answer,  # noqa: F401
                     stub_calls)
from test_ping import AGENT_ID

TOOLS = ("speedtest-cli", "ndt7-client", "qvfast", "mach")
MARKER = Path("/usr/local/quorvia/os_upgrade_ongoing")
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "scheduled_qv_test_template_id", "agent_id",
                  "sequence_number", "run_id", "timestamp", "value", "lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_message", "lost"]
REAL_SPEEDTEST = Path("/usr/bin/speedtest-cli")
SAVED_SPEEDTEST = Path("/usr/bin/.speed-saved-speedtest-cli")

# The real speedtest-cli without the interface option, which Debian's lacks.
REAL_WRAPPER = """#!/bin/sh
for a; do shift; [ "$skip" ] && { skip=; continue; }; [ "$a" = -i ] && { skip=1; continue; }; set -- "$@" "$a"; done
exec %s "$@"
""" % SAVED_SPEEDTEST


def speed_command(test_id, tool, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 7, "speedtest_type": tool,
            "ad_hoc": True, "scheduled_qv_test_template_id": 31, "run_id": 900 + test_id, "last_sequence": 4,
            **options}


def tool_processes():
    return processes_named(*TOOLS, "sleep", "timeout")


def install_stubs():
    for name in TOOLS:
        target = Path("/usr/bin", name)
        if name == "speedtest-cli" and target.exists() and not SAVED_SPEEDTEST.exists():
            target.rename(SAVED_SPEEDTEST)
        install_radio_tool(target)


@pytest.fixture(scope="module")
def linked(agent_binary, pki):
    try:
        with linked_agent(agent_binary, pki, AGENT_ID, TOOLS) as link:
            install_stubs()
            yield link
    finally:
        for name in TOOLS:
            Path("/usr/bin", name).unlink(missing_ok=True)
        if SAVED_SPEEDTEST.exists():
            SAVED_SPEEDTEST.rename(REAL_SPEEDTEST)
        STUB_CALLS.unlink(missing_ok=True)
        shutil.rmtree(STUB_OUT, ignore_errors=True)


@pytest.fixture
def link(linked):
    linked.ensure_running()
    install_stubs()
    STUB_CALLS.unlink(missing_ok=True)
    shutil.rmtree(STUB_OUT, ignore_errors=True)
    yield linked
    linked.fail_if_tools_left("speed tools", lambda: processes_named(*TOOLS), timeout=30,
                              settled=lambda: MARKER.unlink(missing_ok=True))


def run_once(link, test_id, tool, timeout=60, **options):
    """Starts a test of one run; its results and the states it reported."""
    since = link.monitor.mark()
    link.monitor.send(speed_command(test_id, tool, **options))
    link.wait_state(test_id, 301, since=since, timeout=timeout)
    results = [f["json"] for f in link.results(test_id, since)]
    states = [f["json"]["test_state"] for f in link.states(test_id, since)]
    return results, states


def only_result(link, test_id, tool, **options):
    results, states = run_once(link, test_id, tool, **options)
    assert len(results) == 1, link.monitor.dump()
    result = results[0]
    assert result["test_type"] == 7 and result["agent_id"] == AGENT_ID and result["qv_test_id"] == test_id
    assert result["sequence_number"] == 5 and result["run_id"] == 900 + test_id
    assert result["scheduled_qv_test_template_id"] == 31
    assert list(result) == (RESULT_MEMBERS if "error_code" not in result else ERROR_MEMBERS)
    return result, states


# ---------------------------------------------------------------------------
# Each tool's recorded output
# ---------------------------------------------------------------------------

MACH = ('{\n  "download": { "throughput": 104857600 },\n  "upload": { "throughput": 52428800 },\n'
        '  "unloaded_latency_ms": 12.5\n}')


@pytest.mark.parametrize("test_id, tool, output, value, argv", [
    (701, 1, "Ping: 23.456 ms\nDownload: 93.21 Mbit/s\nUpload: 11.50 Mbit/s",
     {"up": 11.5, "down": 93.21, "latency": 23.456},
     "--simple --timeout 20 --server 4321 --secure -i wlan0"),
    (702, 2, "Download test\n  Download: 812.3 Mbit/s\n  Latency: 4.2 ms\nUpload test\n  Upload: 94.1 Mbit/s",
     {"up": 94.1, "down": 812.3, "latency": 4.2}, "-server ndt.example:4443 -quiet"),
    (703, 3, "Result: 245.7 Mbps", {"up": 0.0, "down": 245.7, "latency": 0.0}, "-i wlan0"),
    (704, 4, MACH, {"up": 50.0, "down": 100.0, "latency": 12.5}, "--quiet"),
])
def test_each_tool_gives_its_values(link, test_id, tool, output, value, argv):
    name = TOOLS[tool - 1]
    set_stub_answer(name, output=output)
    server = {1: "4321", 2: "ndt.example:4443"}.get(tool)
    result, states = only_result(link, test_id, tool, **({"server": server} if server else {}))
    assert states == [201, 301]
    assert result["value"] == value
    assert stub_calls(name) == [argv]


@pytest.mark.parametrize("test_id, tool, output, code, message", [
    (711, 1, "Retrieving configuration\nInvalid server ID", 796, "Invalid server ID"),
    (712, 2, 'dial tcp: lookup ndt.example: no such host', 786, "NDT server not found (check server URL)"),
    (713, 3, "[Errno 111] Connection \"refused\"\\", 788, "ERROR: [Errno 111] Connection \"refused\"\\"),
    (714, 4, "not json at all", 774, "ERROR: Invalid json"),
    (715, 2, "", 780, "Speedtest returned zeroes"),
])
def test_error_lines_give_their_code(link, test_id, tool, output, code, message):
    set_stub_answer(TOOLS[tool - 1], output=output)
    result, _ = only_result(link, test_id, tool)
    assert result["error_code"] == code and result["error_message"] == message
    assert result["value"] == {"up": 0.0, "down": 0.0, "latency": 0.0}


# speedtest-cli's failure after its ping line, and ndt7-client's after its latency.
TRACEBACK = """Traceback (most recent call last):
  File "/usr/bin/speedtest-cli", line 11, in <module>
    load_entry_point('speedtest-cli==2.1.3', 'console_scripts', 'speedtest-cli')()
  File "/usr/lib/python3/dist-packages/speedtest.py", line 1496, in download
    raise SpeedtestHTTPError(e)
ConnectionResetError: [Errno 104] Connection reset by peer"""
PANIC = """panic: runtime error: invalid memory address or nil pointer dereference
[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x6b1f2a]

goroutine 1 [running]:
main.main()
\t/build/ndt7-client/cmd/ndt7-client/main.go:312 +0x4aa"""


@pytest.mark.parametrize("test_id, tool, output, status, code", [
    (716, 1, "Ping: 23.456 ms\n" + TRACEBACK, 1, 780),
    (717, 2, "Download test\n  Latency: 4.2 ms\n" + PANIC, 1, 780),
    (718, 2, "Download test\n  Download: 812.3 Mbit/s\n  Latency: 4.2 ms", 0, 780),
    (719, 1, "Ping: 23.456 ms\nDownload: 93.21 Mbit/s\nUpload: 11.50 Mbit/s", 0, 700),
], ids=["ookla-traceback", "ndt-panic", "ndt-without-upload", "ookla-complete"])
def test_only_a_run_the_tool_completed_is_a_success(link, test_id, tool, output, status, code):
    set_stub_answer(TOOLS[tool - 1], output=output, status=status)
    result, _ = only_result(link, test_id, tool)
    if code == 700:
        assert "error_code" not in result and result["value"] == {"up": 11.5, "down": 93.21, "latency": 23.456}
    else:
        assert (result.get("error_code"), result.get("error_message")) == (code, "Speedtest returned zeroes"), result
        assert result["value"] == {"up": 0.0, "down": 0.0, "latency": 0.0}


def test_a_periodic_test_runs_its_tool_but_sends_no_result(link):
    set_stub_answer("qvfast", output="Result: 10.0")
    results, states = run_once(link, 721, 3, ad_hoc=False, schedule_type="periodic")
    assert results == [] and states == [201, 301]
    assert len(stub_calls("qvfast")) == 1


def test_the_upgrade_marker_holds_the_test_back(link):
    MARKER.parent.mkdir(parents=True, exist_ok=True)
    MARKER.write_text("")
    result, states = only_result(link, 731, 3)
    assert result["error_code"] == 776
    assert result["error_message"] == "Speed test skipped due to ongoing OS upgrade"
    assert states == [301]
    assert stub_calls("qvfast") == []


@pytest.mark.parametrize("test_id, server", [(741, "1;reboot"), (742, "$(id)"), (743, "-x"), (744, "a" * 29)])
def test_a_refused_server_gives_777_and_runs_nothing(link, test_id, server):
    result, states = only_result(link, test_id, 1, server=server)
    assert result["error_code"] == 777 and result["error_message"] == "Speed set command failed"
    assert stub_calls("speedtest-cli") == []


def test_a_stop_during_a_held_run_ends_the_tool_and_sends_no_result(link):
    test_id = 751
    set_stub_answer("mach", output='{"download":')
    (STUB_OUT / "mach.hold").write_text("60\n")
    since = link.monitor.mark()
    link.monitor.send(speed_command(test_id, 4))
    link.wait_state(test_id, 201, since=since)
    assert poll(lambda: processes_named("mach"), 30), "mach did not start"
    # mach holds for 60 s: only a stop that ends it makes the 301 come within a few seconds.
    link.stop_running_test({"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": 7},
                           lambda: processes_named("mach", "timeout"))
    assert link.results(test_id, since) == []


def test_the_real_speedtest_cli_without_a_route_out_reports_its_error(link):
    if not SAVED_SPEEDTEST.exists():
        pytest.skip("speedtest-cli is not installed (scripts/install-deps installs it)")
    Path("/usr/bin/speedtest-cli").unlink()
    Path("/usr/bin/speedtest-cli").write_text(REAL_WRAPPER)
    Path("/usr/bin/speedtest-cli").chmod(0o755)
    result, _ = only_result(link, 761, 1, timeout=60)
    assert result["error_code"] in (795, 788), result
