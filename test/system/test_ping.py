"""The ping test end to end: test commands (1110) from the test monitoring server, our
qvping5 sending real ICMP across the sandbox's veths, and the results (1311) and test
states (1310) the server receives.

One agent serves the tests of this module (each test has its own test ids); it is
started again when a test has ended it. Interval and time-out are 1 s unless a test
changes them, so a probe goes out every second."""

import subprocess
import time

import pytest

from conftest import SILENT, poll
from monitor import linked_agent, pki, processes_named  # noqa: F401

AGENT_ID = 4242
PEER = "10.77.1.1"
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp", "value", "lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_code_aux", "error_message", "lost"]


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

def ping_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 1, "ping_type": 2, **options}


def ping(test_id, target, **options):
    return ping_command(test_id, target=target, interval=1, timeout=1, **options)


def tool_processes():
    """{pid: argv} of every running qvping5."""
    return processes_named("qvping5")


def tools_for(target):
    return {pid: argv for pid, argv in tool_processes().items() if argv and argv[-1] == target}


@pytest.fixture(scope="module")
def linked(agent_binary, ping_tool, pki):
    # Setting the peer's link down (as the interface tests do) drops its static IPv6
    # address; the IPv6 pings need it.
    subprocess.run(["ip", "-n", "peer", "addr", "replace", "fd77:1::1/64", "dev", "n-eth0", "nodad"], check=True)
    with linked_agent(agent_binary, pki, AGENT_ID, ("qvping5",)) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    # No test leaves a tool behind for the next one (after a failure: a fresh agent).
    linked.fail_if_tools_left("ping tools", tool_processes)


@pytest.fixture
def silent_target():
    """An address the peer routes into a black hole: probes to it are never answered."""
    return SILENT


def check_ended(link, test_id, since):
    """The test ends with 301, its tool is gone and nothing follows; its frames since `since`."""
    end = link.wait_state(test_id, 301, since=since)
    assert poll(lambda: not tool_processes(), 30), "the tool still runs after 301: %s" % tool_processes()
    time.sleep(1.2)                  # more than one probe interval: nothing may follow
    late = [f for f in link.monitor.frames(since=since)
            if f["t"] > end["t"] and isinstance(f["json"], dict) and f["json"].get("qv_test_id") == test_id]
    assert late == [], "frames after the end:\n%s" % link.monitor.dump(since)
    return link.results(test_id, since)


# ---------------------------------------------------------------------------
# Replies
# ---------------------------------------------------------------------------

COUNTED = [
    # name, options, the tool's arguments after the interval, sequence numbers of the results
    ("from-zero", {"count": 4},
     ["-b", "56", "-A", "-Q", "130", "-I", "wlan0"], [0, 1, 2, 3]),
    ("wired-continuing", {"count": 13, "last_sequence": 10, "interface_type": "wired", "data_size": 100},
     ["-b", "100", "-w", "11", "-A", "-Q", "130", "-I", "eth0"], [11, 12]),
]


@pytest.mark.parametrize("options,arguments,sequences", [c[1:] for c in COUNTED], ids=[c[0] for c in COUNTED])
def test_counted_ping_reports_each_reply_then_ends(link, options, arguments, sequences):
    """The count bounds the sequence number: the test ends once a result brings it to the
    count, and the numbering goes on from "last_sequence" (the tool's "-w")."""
    test_id = 100 + sequences[0]
    since = link.monitor.mark()
    asked = int(time.time() * 1000)
    link.monitor.send(ping(test_id, PEER, **options))

    running = link.wait_state(test_id, 201, since=since)["json"]
    assert {k: running[k] for k in ("test_type", "agent_id", "interval", "timeout", "target", "data_size",
                                    "dont_fragment")} == {"test_type": 1, "agent_id": AGENT_ID, "interval": 1,
                                                          "timeout": 1, "target": PEER,
                                                          "data_size": options.get("data_size", 56),
                                                          "dont_fragment": 0}
    tools = poll(lambda: tools_for(PEER), 30)
    assert tools, "no qvping5 started"
    assert list(tools.values()) == [["/usr/bin/qvping5", "-l", "-i", "1000"] + arguments + [PEER]]

    link.wait_results(test_id, len(sequences), since=since)
    frames = check_ended(link, test_id, since)
    results = [f["json"] for f in frames]
    assert [r["sequence_number"] for r in results] == sequences
    for r, f in zip(results, frames):
        assert list(r) == RESULT_MEMBERS, r
        assert (r["command"], r["test_type"], r["agent_id"], r["lost"]) == (1311, 1, AGENT_ID, 0)
        assert isinstance(r["value"], float) and 0 < r["value"] < 1000, r
        # Stamped with its probe: after the command, before the server had the result.
        assert asked <= r["timestamp"] <= f["t"] * 1000, (asked, r, f["t"])
    stamps = [r["timestamp"] for r in results]
    assert all(800 < b - a < 1500 for a, b in zip(stamps, stamps[1:])), stamps   # not 2 s apart
    assert link.state_values(test_id, since) == [201, 301]


# A probe's time-out is declared at the first of the tool's later probe lines whose send
# stamp shows it has passed: within one interval after the time-out. The margin is for a
# busy machine.
TIME_OUT_MARGIN_MS = 2000


def test_unanswered_probes_time_out_with_their_send_times(link, silent_target):
    test_id = 201
    since = link.monitor.mark()
    link.monitor.send(ping(test_id, silent_target, count=3))
    tools = poll(lambda: tools_for(silent_target), 30)
    assert tools, "no qvping5 started"
    # The tool sends a probe each second and stamps each line with its probe's send time;
    # it has no time-out of its own: the agent times each probe out from those stamps.
    assert list(tools.values()) == [["/usr/bin/qvping5", "-l", "-i", "1000", "-b", "56", "-A", "-Q", "130", "-I",
                                     "wlan0", silent_target]], tools
    link.wait_results(test_id, 3, since=since)
    end = link.wait_state(test_id, 301, since=since)["json"]
    frames = check_ended(link, test_id, since)
    results = [f["json"] for f in frames]
    assert [r["sequence_number"] for r in results] == [0, 1, 2]
    for r, f in zip(results, frames):
        assert list(r) == ERROR_MEMBERS, r
        assert (r["value"], r["error_code"], r["error_code_aux"], r["error_message"]) == (0.0, 195, 0, "Time out")
        # Reported once the time-out has passed, stamped with the probe's send time.
        assert 900 <= f["t"] * 1000 - r["timestamp"], (r, f["t"])
    stamps = [r["timestamp"] for r in results]
    assert all(800 < b - a < 1500 for a, b in zip(stamps, stamps[1:])), stamps   # not 2 s apart
    # The count was reached with the last probe's time-out, and the 301 followed it at once:
    # by the 301's own stamp that probe waited the command's 1 s, at most one interval more.
    waited = end["timestamp"] - stamps[-1]
    assert 1000 <= waited <= 1000 + 1000 + TIME_OUT_MARGIN_MS, (waited, stamps, end)
    assert link.state_values(test_id, since) == [201, 301]


UNREACHABLE = [
    # name, target, options, error code, message, value is a round-trip time
    # No IPv6 route at all: the tool's send fails, the agent restarts it after each error.
    ("no-ipv6-route", "2001:db8::1", {"force_ipv6": True}, 192, "Network is unreachable", False),
    # The peer has no route and answers with an ICMP network unreachable (type 3, code 0).
    ("router-unreachable", "192.0.2.1", {}, 103, "Destination unreachable", True),
]


@pytest.mark.parametrize("target,options,code,message,timed", [c[1:] for c in UNREACHABLE],
                         ids=[c[0] for c in UNREACHABLE])
def test_unreachable_target_gives_its_error_result(link, target, options, code, message, timed):
    test_id = 300 + code
    since = link.monitor.mark()
    link.monitor.send(ping(test_id, target, count=2, **options))
    link.wait_results(test_id, 2, since=since, timeout=60)
    results = [f["json"] for f in check_ended(link, test_id, since)]
    assert [r["sequence_number"] for r in results] == [0, 1]
    for r in results:
        assert list(r) == ERROR_MEMBERS, r
        assert (r["error_code"], r["error_code_aux"], r["error_message"]) == (code, 0, message), r
        if timed:
            assert isinstance(r["value"], float) and 0 < r["value"] < 1000, r
        else:
            assert r["value"] == 0.0, r
    assert link.state_values(test_id, since) == [201, 301]


# ---------------------------------------------------------------------------
# The server steers a running test
# ---------------------------------------------------------------------------

def consecutive(numbers):
    return numbers == list(range(numbers[0], numbers[0] + len(numbers)))


def test_pause_resume_options_change_and_stop(link):
    test_id = 401
    since = link.monitor.mark()
    link.monitor.send(ping(test_id, PEER))
    link.wait_state(test_id, 201, since=since)
    link.wait_results(test_id, 2, since=since)

    # Pause: 202 once, the tool is killed, no result comes while paused.
    paused = link.monitor.mark()
    link.monitor.send(ping_command(test_id, 204))
    link.wait_state(test_id, 202, since=paused)
    assert poll(lambda: not tools_for(PEER), 30), "the tool still runs while the test is paused"
    quiet = link.monitor.mark()
    time.sleep(2.5)                  # over two probe intervals: no result may come
    assert link.results(test_id, quiet) == [], link.monitor.dump(quiet)
    assert link.state_values(test_id, paused) == [202]
    before = [r["json"]["sequence_number"] for r in link.results(test_id, since)]

    # Resume: 201 once, a new tool, the numbering goes on where it stopped.
    resumed = link.monitor.mark()
    link.monitor.send(ping_command(test_id, 205))
    link.wait_state(test_id, 201, since=resumed)
    link.wait_results(test_id, 2, since=resumed)
    assert link.state_values(test_id, resumed) == [201]

    # Options change: 206 with the new interval, and the tool runs again with it.
    changed = link.monitor.mark()
    link.monitor.send(ping_command(test_id, 203, target=PEER, interval=2, timeout=1))
    ack = link.wait_state(test_id, 206, since=changed)["json"]
    assert (ack["interval"], ack["timeout"], ack["target"]) == (2, 1, PEER)
    tools = poll(lambda: [a for a in tools_for(PEER).values() if a[3] == "2000"], 30)
    assert tools, "no tool with the new interval: %s" % tool_processes()
    restarted = link.monitor.mark()
    after = link.wait_results(test_id, 2, since=restarted, timeout=60)
    assert 1800 < after[1]["timestamp"] - after[0]["timestamp"] < 2500, after   # not 1 s nor 3 s apart

    # Stop: 301, the tool is gone, nothing follows.
    stopped = link.monitor.mark()
    link.monitor.send(ping_command(test_id, 299))
    check_ended(link, test_id, stopped)
    assert link.state_values(test_id, stopped) == [301]

    numbers = [r["json"]["sequence_number"] for r in link.results(test_id, since)]
    assert numbers[:len(before)] == before
    assert consecutive(numbers), numbers
    assert all(r["json"].get("error_code") is None for r in link.results(test_id, since))
    assert link.state_values(test_id, since) == [201, 202, 201, 206, 301]


def test_a_test_that_pauses_the_others_runs_alone_and_releases_them(link):
    other, alone = 601, 602
    since = link.monitor.mark()
    link.monitor.send(ping(other, PEER))
    link.wait_results(other, 2, since=since)

    asked = link.monitor.mark()
    link.monitor.send(ping(alone, "fd77:1::1", count=3, pause_other_tests=True,
                                interface_type="wired"))
    assert poll(lambda: not tools_for(PEER), 30), "the other test's tool still runs"
    results = link.wait_results(alone, 3, since=asked, timeout=90)
    assert [r["sequence_number"] for r in results] == [0, 1, 2]
    assert all(r.get("error_code") is None for r in results), results
    end = link.wait_state(alone, 301, since=asked)

    # While the exclusive test ran, the other one sent nothing; afterwards it goes on.
    first = link.results(alone, asked)[0]["t"]
    assert [f for f in link.results(other, asked) if first <= f["t"] <= end["t"]] == []
    released = link.results(other, asked)
    link.wait_results(other, len(released) + 2, since=asked)
    stopped = link.monitor.mark()
    link.monitor.send(ping_command(other, 299))
    check_ended(link, other, stopped)
    # The pause of all tests is no server pause: no 202 for it.
    assert link.state_values(other, since) == [201, 301]
    assert consecutive([f["json"]["sequence_number"] for f in link.results(other, since)])


def test_terminate_ends_running_tests_with_301_and_the_agent_exits_0(link):
    since = link.monitor.mark()
    link.monitor.send(ping(501, PEER))
    link.monitor.send(ping(502, "fd77:1::1", force_ipv6=True, interface_type="wired"))
    for test_id in (501, 502):
        results = link.wait_results(test_id, 2, since=since)
        assert all(r.get("error_code") is None for r in results), results
    assert len(tool_processes()) == 2, tool_processes()

    ending = link.monitor.mark()
    link.monitor.send({"command": 1142})
    for test_id in (501, 502):
        link.wait_state(test_id, 301, since=ending)
    assert link.agent.wait_exit(link.pid, timeout=30) == 0
    assert poll(lambda: not tool_processes(), 30), "tools left behind: %s" % tool_processes()
    for test_id in (501, 502):
        assert link.state_values(test_id, since) == [201, 301]


# ---------------------------------------------------------------------------
# Values at the edges of what the agent accepts
# ---------------------------------------------------------------------------

RESTART_INTERVALS = [
    # name, "restart_interval" (ms), the tool's -Q (None: the agent refuses the value)
    ("a-day", 86_390_000, "86400"),
    ("past-a-day", 86_391_000, "86401"),
    ("largest", 2**31 - 1, "2147493"),
    ("past-the-largest", 2**31, None),
]


@pytest.mark.parametrize("test_id,restart,summary", [(700 + i,) + c[1:] for i, c in enumerate(RESTART_INTERVALS)],
                         ids=[c[0] for c in RESTART_INTERVALS])
def test_every_accepted_restart_interval_reaches_the_tool_and_probes_go_out(link, test_id, restart, summary):
    """The agent hands the tool its restart interval as the tool's summary period (-Q, in
    seconds, ten over the interval): every interval the agent accepts is one the tool
    takes, so probes are answered; a larger one is the options-invalid result."""
    since = link.monitor.mark()
    link.monitor.send(ping(test_id, PEER, count=2, restart_interval=restart))
    link.wait_results(test_id, 2, since=since, timeout=60)
    results = [f["json"] for f in check_ended(link, test_id, since)]
    assert [r["sequence_number"] for r in results] == [0, 1], results
    if summary is None:
        assert [(r["error_code"], r["error_message"]) for r in results] == [(187, "Ping options invalid")] * 2, results
        return
    assert all("error_code" not in r for r in results), results
    assert all(isinstance(r["value"], float) and 0 < r["value"] < 1000 for r in results), results


def test_an_id_past_32_bits_is_one_id_in_every_message_of_the_test(link):
    """The router runs a test under the low 32 bits of its "qv_test_id"; its results carry
    the same id as its test states."""
    asked, routed = 2**32 + 5, 5
    since = link.monitor.mark()
    link.monitor.send(ping(asked, PEER, count=3))
    check_ended(link, routed, since)
    frames = [f["json"] for f in link.monitor.frames(since=since)
              if isinstance(f["json"], dict) and f["json"].get("command") in (1310, 1311)]
    ids = [(f["command"], f["qv_test_id"]) for f in frames]
    assert ids == [(1310, routed)] + [(1311, routed)] * 3 + [(1310, routed)], ids


def test_sequence_numbers_near_the_largest_integer_never_turn_negative(link):
    """The tool numbers its probes on from "last_sequence" in 64 bits; the results stop
    where the agent's own count stops, at the largest int."""
    test_id = 710
    top = 2**31 - 1
    since = link.monitor.mark()
    link.monitor.send(ping(test_id, PEER, last_sequence=top - 2))
    results = link.wait_results(test_id, 5, since=since, timeout=60)
    stopped = link.monitor.mark()
    link.monitor.send(ping_command(test_id, 299))
    check_ended(link, test_id, stopped)
    numbers = [r["json"]["sequence_number"] for r in link.results(test_id, since)]
    assert numbers[:3] == [top - 1, top, top], numbers
    assert all(0 <= n <= top for n in numbers), numbers
    assert all("error_code" not in r for r in results), results
