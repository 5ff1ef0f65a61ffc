"""The path analysis test end to end: test commands (1110, type 9) from the test
monitoring server, the real dublin-traceroute (through the adapter in stubs/, which
gives Debian's version the options it lacks) probing across the sandbox's hops to "far",
the real gzip and base64 of the command's pipeline, and the results (1311) the server
receives and decodes.

One agent serves the tests of this module (each test has its own test ids)."""

import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import FAR, SBX, peer_link, poll  # noqa: F401
from monitor import linked_agent, pki  # noqa: F401

AGENT_ID = 4242
PEERS = {"10.77.1.1", "10.77.2.1"}   # the peer's ends of eth0 and wlan0
# Process names (comm, at most 15 characters) of everything the test's pipeline runs.
TOOLS = ("timeout", "dublin-tracerou", "gzip", "base64", "sleep")
HEAD = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp", "value",
        "compression", "encoding"]
CALLS = Path(SBX, "dublin-traceroute.calls")
REPORTS = Path(SBX, "dublin-traceroute.reports")
RECORDED = Path(SBX, "dublin-traceroute.out")
SLEEP = Path(SBX, "dublin-traceroute.sleep")


def path_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 9, **options}


def path_test(test_id, target=FAR, **options):
    return path_command(test_id, target=target, **{"interval": 1, "num_flows": 2, "max_ttl": 4, **options})


@pytest.fixture(scope="module")
def linked(agent_binary, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, TOOLS, logging_level=1) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    for knob in (CALLS, RECORDED, SLEEP):
        knob.unlink(missing_ok=True)
    yield linked
    for knob in (RECORDED, SLEEP):
        knob.unlink(missing_ok=True)
    linked.fail_if_tools_left("tools")


def run_counted(link, test_id, results, count=1, wait=60, **options):
    """Runs a test of `count` runs to its end; the result frames once `results` have come."""
    since = link.monitor.mark()
    link.monitor.send(path_test(test_id, count=count, **options))
    link.wait_results(test_id, results, since=since, timeout=wait)
    link.wait_state(test_id, 301, since=since, timeout=wait)
    assert link.state_values(test_id, since) == [201, 301]
    return link.results(test_id, since)


def calls():
    return [line.split("\t") for line in CALLS.read_text().splitlines()] if CALLS.exists() else []


def encoded(raw):
    """What the agent's pipeline makes of `raw`: its lines from the real gzip and base64."""
    return subprocess.run("gzip | base64", shell=True, input=raw, capture_output=True, check=True).stdout


def raw_encoding_to(shape):
    """Bytes that gzip and base64 turn into lines of these lengths (seeded noise, so that
    gzip cannot shrink it)."""
    for size in range(0, 200):
        raw = bytes((n * 7919 + 13) % 251 ^ (n * n) % 256 for n in range(size))
        if [len(line) for line in encoded(raw).splitlines()] == shape:
            return raw
    pytest.fail("no output encodes to lines of %s characters" % shape)


# ---------------------------------------------------------------------------
# Reports
# ---------------------------------------------------------------------------

def test_reports_reach_the_server_byte_for_byte(link):
    before = set(REPORTS.iterdir()) if REPORTS.exists() else set()
    syslog_since = link.syslog.mark()
    frames = run_counted(link, 1, 2, count=2)
    results = [f["json"] for f in frames]
    assert [r["sequence_number"] for r in results] == [0, 1]
    for r in results:
        assert list(r) == HEAD + ["lost"], r
        assert (r["command"], r["test_type"], r["qv_test_id"], r["agent_id"], r["lost"]) == (1311, 9, 1, AGENT_ID, 0)
        assert (r["compression"], r["encoding"]) == ("gzip", "base64")
        assert re.fullmatch(r"[A-Za-z0-9+/=]+", r["value"]), r
    # The adapter kept each report it printed: the server decodes each of them unchanged.
    printed = sorted(set(REPORTS.iterdir()) - before)
    assert len(printed) == 2, printed
    assert [f.get("report") for f in frames] == [p.read_bytes().decode("latin-1") for p in printed]
    hops = set()
    for frame in frames:
        report = json.loads(frame["report"])
        for flow in report["flows"].values():
            hops.update(hop["received"]["ip"]["src"] for hop in flow if hop.get("received"))
    assert FAR in hops and hops & PEERS, hops
    # The tool's arguments, as the command line gives them.
    assert calls() == [["-4", "-o", "-", "-d", "33434", "-s", "12345", "-n", "2", "-t", "1", "-T", "4", "-D", "20",
                        FAR, "-I", "wlan0"]] * 2
    record = link.syslog.wait_for(re.compile(r"^setPathCommand: \(testID: 1\), pathCommand: "), since=syslog_since)
    assert record["msg"] == ("setPathCommand: (testID: 1), pathCommand: timeout -s 9 -k 5 132 dublin-traceroute -4 "
                             "-o \"-\" -d 33434 -s 12345 -n 2 -t 1 -T 4 -D 20 '%s' -I 'wlan0' 2>/dev/null "
                             "| gzip | base64" % FAR)


@pytest.mark.parametrize("shape, code, message", [
    ([28], 997, "Time out"),
    ([56], 994, "Path Analysis test host unresolvable"),
    ([52], 999, "Path analysis test unknown error"),
    ([76, 52], 900, None),
], ids=["empty-28", "lone-56", "lone-52", "longer-ending-in-52"])
def test_a_lone_line_of_a_telling_length_is_an_error(link, shape, code, message):
    raw = raw_encoding_to(shape)
    RECORDED.write_bytes(raw)
    [frame] = run_counted(link, 10 + len(shape) * 100 + shape[-1], 1)
    r = frame["json"]
    if code == 900:
        assert "error_code" not in r, r
        assert frame["report"].encode("latin-1") == raw
    else:
        assert (r["value"], r["error_code"], r["error_message"]) == (None, code, message), r
        assert list(r) == HEAD + ["error_code", "error_message", "lost"], r


def test_a_report_too_long_for_one_message_gives_999(link):
    RECORDED.write_bytes(os.urandom(30000))    # about 40000 characters once encoded
    [frame] = run_counted(link, 20, 1)
    assert (frame["json"]["error_code"], frame["json"]["value"]) == (999, None), frame["json"]


# ---------------------------------------------------------------------------
# Refused options: nothing runs
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("options, code, message", [
    ({"target": "-I"}, 991, "Path set command failed"),
    ({"target": "$(touch /tmp/path-x)"}, 991, "Path set command failed"),
    ({"target": "a;touch /tmp/path-x"}, 991, "Path set command failed"),
    ({"target": "`touch /tmp/path-x`"}, 991, "Path set command failed"),
    ({"target": "a'b"}, 991, "Path set command failed"),
    ({"target": "a\nb"}, 991, "Path set command failed"),
    ({"min_ttl": 40, "max_ttl": 5}, 992, "Path options invalid"),
    ({"num_flows": 1000000}, 992, "Path options invalid"),
], ids=["option", "substitution", "semicolon", "backticks", "quote", "newline", "ttl-order", "flows"])
def test_refused_options_run_nothing_and_report_each_run(link, options, code, message):
    frames = run_counted(link, 30, 2, count=2, **options)
    assert [(f["json"]["value"], f["json"]["error_code"], f["json"]["error_message"]) for f in frames] == \
        [(None, code, message)] * 2
    assert [f["json"]["sequence_number"] for f in frames] == [0, 1]
    assert calls() == []
    assert not Path("/tmp/path-x").exists()


def test_an_ad_hoc_test_reports_its_interface_down_without_running(link, peer_link):
    peer_link("wlan0", "down")
    # The interface table sees the carrier go within its refresh of a second or two (the
    # agent shows no event for it: this is the one wait that is a time).
    time.sleep(3)
    frames = run_counted(link, 35, 1, ad_hoc=True)
    r = frames[0]["json"]
    assert (r["value"], r["error_code"], r["error_message"]) == (None, 990, "Path test interface disconnected"), r
    assert calls() == []


# ---------------------------------------------------------------------------
# Schedule and stops
# ---------------------------------------------------------------------------

def test_tests_started_together_run_twenty_seven_seconds_apart(link):
    RECORDED.write_bytes(b"report\n")
    since = link.monitor.mark()
    link.monitor.send(path_test(40, count=1))
    link.monitor.send(path_test(41, count=1))
    # Each request starts on a thread of its own: either test may take the first slot.
    leader = poll(lambda: next((t for t in (40, 41) if link.results(t, since)), None), 60)
    assert leader, "no result within 60 s"
    follower = 81 - leader
    link.wait_results(follower, 1, since=since, timeout=180)
    # The stagger is 27 turns of at least a second each, by the results' own time stamps.
    for test_id in (40, 41):
        link.wait_state(test_id, 301, since=since)
    starts = [link.results(t, since)[0]["json"]["timestamp"] for t in (leader, follower)]
    assert 26500 <= starts[1] - starts[0] <= 60000, starts


@pytest.mark.bound(900)
def test_three_tests_started_in_one_burst_each_get_their_own_stagger_in_every_round(link):
    RECORDED.write_bytes(b"report\n")
    for round_ in range(3):
        ids = [70 + 3 * round_ + i for i in range(3)]
        since = link.monitor.mark()
        # One write of the server: the agent reads the three requests at once.
        link.monitor.send_many([path_test(test_id, count=1) for test_id in ids])
        for test_id in ids:
            link.wait_results(test_id, 1, since=since, timeout=240)
        for test_id in ids:
            link.wait_state(test_id, 301, since=since)
        # By their first results, in the order the tests started: 27 turns of at least a
        # second apart, the stagger of the second and third test.
        starts = sorted(link.results(t, since)[0]["json"]["timestamp"] for t in ids)
        gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
        assert all(26500 <= gap <= 60000 for gap in gaps), (round_, starts, gaps)


def test_a_stop_mid_run_leaves_no_process_of_the_pipeline(link):
    SLEEP.write_text("60\n")
    since = link.monitor.mark()
    link.monitor.send(path_test(50))
    link.wait_state(50, 201, since=since)
    def pipeline():
        names = {argv[0].rsplit("/", 1)[-1] for argv in link.tool_processes().values() if argv}
        return names >= {"timeout", "gzip", "base64", "sleep"} and link.tool_processes()
    assert poll(pipeline, 30), "the pipeline did not start: %s" % link.tool_processes()
    # The run sleeps 60 s: only a stop that ends every process of it makes the 301 come
    # within a few seconds.
    link.stop_running_test(path_command(50, 299), link.tool_processes)
    assert link.results(50, since) == []


def test_an_options_change_runs_at_once_with_the_new_flows(link):
    RECORDED.write_bytes(b"report\n")
    since = link.monitor.mark()
    link.monitor.send(path_test(60, interval=600))
    link.wait_results(60, 1, since=since)
    changed = link.monitor.mark()
    link.monitor.send(path_command(60, 203, interval=600, num_flows=3))
    ack = link.wait_state(60, 206, since=changed)["json"]
    assert (ack["interval"], ack["num_flows"]) == (600, 3), ack
    [r] = link.wait_results(60, 1, since=changed, timeout=60)
    assert r["sequence_number"] == 1 and r["value"], r
    assert calls()[-1][calls()[-1].index("-n") + 1] == "3"
    stopping = link.monitor.mark()
    link.monitor.send(path_command(60, 299))
    link.wait_state(60, 301, since=stopping)
