"""The port test end to end: test commands (1110, type 1 with "ping_type" 3 or 4) from
the test monitoring server, the real hping3 and our port_test probing TCP listeners in
the peer namespace, and the results (1311) and test states (1310) the server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import subprocess
import time
from pathlib import Path

import pytest

from conftest import poll
from monitor import linked_agent, pki, processes_named  # noqa: F401
from test_ping import AGENT_ID, PEER, SILENT

PEER6 = "fd77:1::1"
OPEN_PORT = 8080
CLOSED_PORT = 81
FAR2 = "10.77.10.2"              # behind the peer, with its own web server on 8080
TOOLS = ("hping3", "port_test", "stdbuf")
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp", "value", "lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_message", "lost"]

# A TCP server in the peer namespace that accepts and closes every connection.
LISTENER = r"""
import socket, sys, selectors
sel = selectors.DefaultSelector()
for family, host in ((socket.AF_INET, "10.77.1.1"), (socket.AF_INET6, "fd77:1::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(sys.argv[1])))
    s.listen(16)
    sel.register(s, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        conn, _ = key.fileobj.accept()
        conn.close()
"""


def port_command(test_id, ping_type, target, port, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 1, "ping_type": ping_type,
            "target": target, "port": port, "interval": 1, "timeout": 1, **options}


def tool_processes():
    """{pid: argv} of every running hping3, port_test or stdbuf."""
    return processes_named(*TOOLS)


def reachable(address, port, timeout=1.0):
    import socket
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def linked(agent_binary, port_tool, pki):
    subprocess.run(["ip", "-n", "peer", "addr", "replace", PEER6 + "/64", "dev", "n-eth0", "nodad"], check=True)
    with linked_agent(agent_binary, pki, AGENT_ID, ("hping3", "port_test")) as link:
        yield link


@pytest.fixture(scope="module")
def listener():
    """A TCP listener on the peer's addresses, port OPEN_PORT."""
    proc = subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c", LISTENER, str(OPEN_PORT)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        assert poll(lambda: reachable(PEER, OPEN_PORT), 30), "the peer's listener does not answer"
        yield OPEN_PORT
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def link(linked, listener):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("port tools", tool_processes)


@pytest.fixture
def silent_target():
    return SILENT  # the sandbox's peer drops what it would forward there


def run_once(link, test_id, ping_type, target, port, timeout=60, **options):
    """Starts a test of one run; its one result and every state it reported."""
    since = link.monitor.mark()
    link.monitor.send(port_command(test_id, ping_type, target, port, count=1, **options))
    link.wait_state(test_id, 301, since=since, timeout=timeout)
    results = [f["json"] for f in link.results(test_id, since)]
    assert len(results) == 1, link.monitor.dump(since)
    states = [f["json"] for f in link.states(test_id, since)]
    assert [s["test_state"] for s in states] == [201, 301]
    assert all(s["test_type"] == 1 for s in states), states
    result = results[0]
    assert result["test_type"] == 1 and result["agent_id"] == AGENT_ID and result["sequence_number"] == 0
    assert list(result) == (RESULT_MEMBERS if "error_code" not in result else ERROR_MEMBERS)
    return result


# ---------------------------------------------------------------------------
# hping3 and port_test against real listeners
# ---------------------------------------------------------------------------

ANSWERED = [
    # name, ping type, target, extra options
    ("hping3", 3, PEER, {"flags": "-S"}),
    ("port_test", 4, PEER, {}),
    ("port_test-ipv6", 4, PEER6, {"interface_type": "wired"}),     # the test interface has no IPv6
    ("port_test-wired", 4, PEER, {"interface_type": "wired"}),
]


@pytest.mark.parametrize("ping_type,target,options", [c[1:] for c in ANSWERED], ids=[c[0] for c in ANSWERED])
def test_an_open_port_gives_its_time(link, ping_type, target, options):
    result = run_once(link, 300 + ping_type * 10 + len(options) + (target == PEER6), ping_type, target, OPEN_PORT,
                      **options)
    assert "error_code" not in result, result
    assert isinstance(result["value"], float) and 0 < result["value"] < 1000, result


def test_hping3_to_far2_gives_the_rtt(link):
    if not reachable(FAR2, 8080):
        pytest.skip("far2 (%s:8080) is not in this sandbox" % FAR2)
    result = run_once(link, 380, 3, FAR2, 8080, flags="-S")
    assert "error_code" not in result and result["value"] > 0, result


FAILED = [
    # name, test id, ping type, target, port, extra options, code, message (None: see below)
    ("hping3-closed", 400, 3, PEER, CLOSED_PORT, {"flags": "-S"}, 146, "Port closed"),
    ("hping3-unknown-name", 401, 3, "nosuch", OPEN_PORT, {"flags": "-S"}, 145, "Port test host unresolvable"),
    ("port_test-closed", 402, 4, PEER, CLOSED_PORT, {}, 142, " Connection refused"),
    ("port_test-unknown-name", 403, 4, "nosuch.test.lan", OPEN_PORT, {}, 142, None),
]


@pytest.mark.parametrize("test_id,ping_type,target,port,options,code,message", [c[1:] for c in FAILED],
                         ids=[c[0] for c in FAILED])
def test_a_failed_probe_gives_its_code(link, test_id, ping_type, target, port, options, code, message):
    result = run_once(link, test_id, ping_type, target, port, **options)
    assert result["error_code"] == code, result
    assert result["value"] == 0.0
    if message is not None:
        assert result["error_message"] == message
    else:
        assert result["error_message"].startswith(" cannot resolve nosuch.test.lan"), result


def test_hping3_into_silence_is_unresponsive(link, silent_target):
    result = run_once(link, 420, 3, silent_target, OPEN_PORT, flags="-S")
    assert (result["error_code"], result["error_message"]) == (144, "Port test host unresponsive"), result


# ---------------------------------------------------------------------------
# Refusals: nothing runs
# ---------------------------------------------------------------------------

REFUSED = [
    # name, test id, ping type, target, extra options
    ("substitution", 500, 4, "$(touch /tmp/port-x)", {}),
    ("option-target", 501, 3, "-I", {}),
    ("semicolon", 502, 4, "a;touch /tmp/port-x", {}),
    ("name-254", 503, 4, "a" * 254, {}),
    ("flags", 504, 3, PEER, {"flags": "-S;touch /tmp/port-x"}),
    ("ping-type-5", 505, 5, PEER, {}),
]


@pytest.mark.parametrize("test_id,ping_type,target,options", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_refused_command_reports_140_and_runs_nothing(link, test_id, ping_type, target, options):
    since = link.monitor.mark()
    seen = set()
    link.monitor.send(port_command(test_id, ping_type, target, OPEN_PORT, count=2, **options))
    end = time.monotonic() + 60                 # a bound only: the loops end at the 301
    while time.monotonic() < end and not link.states(test_id, since)[-1:]:
        seen.update(tool_processes())
        time.sleep(0.02)
    while time.monotonic() < end and link.state_values(test_id, since)[-1:] != [301]:
        seen.update(tool_processes())
        time.sleep(0.02)
    results = [f["json"] for f in link.results(test_id, since)]
    assert [(r["error_code"], r["error_message"], r["sequence_number"]) for r in results] == \
        [(140, "Port set command failed", 0), (140, "Port set command failed", 1)], link.monitor.dump(since)
    assert not seen, "a tool ran: %s" % seen
    assert not Path("/tmp/port-x").exists()


# ---------------------------------------------------------------------------
# The schedule
# ---------------------------------------------------------------------------

def test_runs_follow_the_interval_from_each_start_and_end_at_the_count(link):
    test_id = 600
    since = link.monitor.mark()
    link.monitor.send(port_command(test_id, 4, PEER, OPEN_PORT, count=3, last_sequence=4, interval=2))
    link.wait_state(test_id, 301, since=since, timeout=60)
    results = [f["json"] for f in link.results(test_id, since)]
    # "last_sequence" 4 numbers the first result 5, already beyond the count: one run.
    assert [r["sequence_number"] for r in results] == [5], link.monitor.dump(since)
    test_id = 601
    since = link.monitor.mark()
    link.monitor.send(port_command(test_id, 4, PEER, OPEN_PORT, count=3, interval=2))
    link.wait_state(test_id, 301, since=since, timeout=60)
    results = [f["json"] for f in link.results(test_id, since)]
    assert [r["sequence_number"] for r in results] == [0, 1, 2]
    assert all("error_code" not in r for r in results), results
    starts = [r["timestamp"] for r in results]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    # The next run starts at the first one-second turn after more than the interval.
    assert all(2000 < g < 3600 for g in gaps), gaps


def test_a_stop_ends_the_test_and_its_tool(link, silent_target):
    test_id = 610
    since = link.monitor.mark()
    # port_test into silence waits for its whole time-out: the stop must cut it short.
    link.monitor.send(port_command(test_id, 4, silent_target, OPEN_PORT, timeout=30, interval=60))
    link.wait_state(test_id, 201, since=since)
    assert poll(lambda: tool_processes(), 30), "no tool started"
    link.stop_running_test({"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": 1,
                            "ping_type": 4}, tool_processes)
    assert link.results(test_id, since) == []
