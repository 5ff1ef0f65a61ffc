"""The traceroute test end to end: test commands (1110, type 4) from the test monitoring
server, the real traceroute under its run limit ("timeout -s 9 -k 5 N") across the
sandbox's three hops (peer, far, far2), and the results (1311) and states (1310) the
server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import re
import socket
from pathlib import Path

import pytest

from conftest import FAR, FAR2, SBX, SILENT, UNROUTABLE, poll, process_start, uptime
from monitor import linked_agent, pki  # noqa: F401

AGENT_ID = 4242
PEER = "10.77.2.1"               # the peer's end of wlan0, the agent's test interface
PATH = [PEER, FAR, FAR2]
WRAPPER = Path("/usr/bin/qvtraceroute")
TOOLS = ("timeout", "traceroute.db", "traceroute", "qvtraceroute")
HEAD = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp", "lost", "value"]
QUERY = ["ip", "host", "rtt", "mtu", "error_message"]


def tracert_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 4, **options}


def tracert(test_id, target, **options):
    return tracert_command(test_id, target=target, **{"interval": 1, "hop_timeout": 1, **options})


@pytest.fixture(scope="module")
def linked(agent_binary, far_web, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, TOOLS, logging_level=1) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("tools")


def run_counted(link, test_id, target, results, count=1, wait=90, **options):
    """Runs a test of `count` runs to its end; its results once `results` have come."""
    since = link.monitor.mark()
    link.monitor.send(tracert(test_id, target, count=count, **options))
    link.wait_results(test_id, results, since=since, timeout=wait)
    link.wait_state(test_id, 301, since=since, timeout=wait)
    assert link.state_values(test_id, since) == [201, 301]
    return [f["json"] for f in link.results(test_id, since)]


def check_hop(hop, number, address, queries):
    """A hop of the path; true when one of its queries names `address`. With "--mtu"
    traceroute may print fewer queries than asked: those stay empty."""
    assert list(hop) == ["hop", "query"] and hop["hop"] == number, hop
    assert len(hop["query"]) == queries, hop
    for q in hop["query"]:
        assert list(q) == QUERY, q
        assert q["ip"] in (address, "*", ""), hop       # "": the address of the query before, or none
        if q["ip"] == "*":
            assert q["rtt"] == 0, hop
        if q["ip"] == address:
            assert q["rtt"] > 0, hop
    return any(q["ip"] == address for q in hop["query"])


# ---------------------------------------------------------------------------
# Paths
# ---------------------------------------------------------------------------

def test_streaming_reports_each_hop_with_the_runs_sequence_number(link):
    results = run_counted(link, 1, FAR2, 6, count=2)
    assert len(results) == 6, results
    assert [r["sequence_number"] for r in results] == [0, 0, 0, 1, 1, 1]
    answered = set()
    for n, r in enumerate(results):
        assert list(r) == HEAD, r
        assert (r["command"], r["test_type"], r["agent_id"], r["lost"]) == (1311, 4, AGENT_ID, 0)
        [hop] = r["value"]
        if check_hop(hop, n % 3 + 1, PATH[n % 3], 3):
            answered.add(n % 3)
    assert answered == {0, 1, 2}, results
    # Every result of a run carries the run's start.
    assert len({r["timestamp"] for r in results[:3]}) == 1 and len({r["timestamp"] for r in results[3:]}) == 1


def test_accumulating_reports_the_whole_path_once(link):
    [r] = run_counted(link, 2, FAR2, 1, ad_hoc=False, hop_queries=1)
    assert list(r) == HEAD, r
    # A probe traceroute gave up on early (a star) makes the path a hop longer.
    hops = r["value"]
    assert [h["hop"] for h in hops] == list(range(1, len(hops) + 1)) and 3 <= len(hops) <= 5, r
    for n, hop in enumerate(hops[:2]):
        check_hop(hop, n + 1, PATH[n], 1)
    assert hops[-1]["query"][0]["ip"] == FAR2, r


@pytest.mark.parametrize("options", [{"traceroute_type": 2}, {"traceroute_type": 3, "port": 8080}],
                         ids=["icmp", "tcp"])
def test_icmp_and_tcp_probes_reach_far2(link, options):
    [r] = run_counted(link, 3 + options["traceroute_type"], FAR2, 1, ad_hoc=False, hop_queries=1, **options)
    assert "error_code" not in r, r
    assert [h["query"][0]["ip"] for h in r["value"]][-1] == FAR2, r


def test_silence_at_the_hop_max_gives_494(link):
    results = run_counted(link, 10, SILENT, 4, hop_max=3)
    assert [r.get("error_code") for r in results] == [None, None, None, 494], results
    assert [r["value"][0]["hop"] for r in results] == [1, 2, 3, 3]
    assert all(q["ip"] == "*" for r in results for q in r["value"][0]["query"]), results
    assert results[-1]["error_message"] == "Traceroute max hops reached"


def test_an_unroutable_address_shows_the_routers_flag(link):
    results = run_counted(link, 11, UNROUTABLE, 1)
    queries = results[0]["value"][0]["query"]
    assert (PEER, "!N") in [(q["ip"], q["error_message"]) for q in queries], results


def test_an_unknown_host_gives_497(link):
    name = "nowhere.test.lan"
    try:
        socket.getaddrinfo(name, None)
        pytest.fail("%s resolves" % name)
    except socket.gaierror as e:
        # Without a name server answering for test.lan the resolver cannot tell, and
        # traceroute prints no line the agent knows.
        expected = (497, "Traceroute host not found") if e.errno == socket.EAI_NONAME else \
            (485, "Traceroute output parsing error")
    [r] = run_counted(link, 12, name, 1)
    assert list(r) == HEAD + ["error_code", "error_message"], r
    assert (r["value"], r["error_code"], r["error_message"]) == ([], *expected)


@pytest.mark.parametrize("target", ["-I", "$(touch /tmp/x)", "a;b", "a" * 254], ids=["option", "substitution",
                                                                                   "semicolon", "too-long"])
def test_a_refused_target_runs_nothing_and_reports_489(link, target):
    since = link.syslog.mark()
    results = run_counted(link, 13, target, 2, count=2)
    assert [(r["value"], r["error_code"], r["error_message"]) for r in results] == \
        [([], 489, "Traceroute set command failed")] * 2
    assert not link.syslog.find(re.compile("tracertCommand: "), since=since)
    assert not Path("/tmp/x").exists()


def test_the_run_limit_leads_the_logged_command(link):
    since = link.syslog.mark()
    run_counted(link, 14, FAR2, 3, hop_max=5, hop_queries=2)
    record = link.syslog.wait_for(re.compile(r"^setTracertCommand: \(testID: 14\) tracertCommand: "), since=since)
    assert record["msg"] == ("setTracertCommand: (testID: 14) tracertCommand: "
                             "timeout -s 9 -k 5 70 traceroute %s  -w 1  -m 5  -q 2  --udp  --mtu  -i wlan0  2>&1" % FAR2)


def test_qvtraceroute_takes_the_place_of_traceroute_with_the_target_first(link):
    calls = Path(SBX, "qvtraceroute.calls")
    WRAPPER.write_text('#!/bin/sh\necho "$@" >>%s\nexec traceroute "$@"\n' % calls)
    WRAPPER.chmod(0o755)
    try:
        results = run_counted(link, 15, FAR2, 3)
        assert [r["value"][0]["hop"] for r in results] == [1, 2, 3]
        assert calls.read_text().splitlines() == ["%s -w 1 -m 30 -q 3 --udp --mtu -i wlan0" % FAR2]
    finally:
        WRAPPER.unlink()
        calls.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The server steers a running test
# ---------------------------------------------------------------------------

def test_a_stop_mid_run_leaves_no_tool(link):
    # A traceroute that has printed its heading and then waits 60 s for a silent hop: no
    # next line, let alone its end, comes soon after the stop.
    WRAPPER.write_text('#!/bin/sh\necho "traceroute to $1 ($1), 30 hops max, 60 byte packets"\nsleep 60\n')
    WRAPPER.chmod(0o755)
    try:
        since = link.monitor.mark()
        logged = link.syslog.mark()
        link.monitor.send(tracert(16, SILENT, hop_timeout=30, hop_max=30))
        link.wait_state(16, 201, since=since)
        link.syslog.wait_for(re.compile(r"^executeTracert: line: traceroute to %s " % re.escape(SILENT)),
                             since=logged, pid=link.pid)
        link.stop_running_test(tracert_command(16, 299), link.tool_processes)
        assert link.results(16, since) == []
    finally:
        WRAPPER.unlink()


def test_an_options_change_starts_the_next_run_at_once(link):
    since = link.monitor.mark()
    link.monitor.send(tracert(17, FAR2, interval=600, hop_queries=1, ad_hoc=False))
    link.wait_results(17, 1, since=since)
    changed = link.monitor.mark()
    link.monitor.send(tracert_command(17, 203, interval=600, hop_queries=2, hop_max=7))
    ack = link.wait_state(17, 206, since=changed)["json"]
    assert ack["interval"] == 600, ack
    r = link.wait_results(17, 1, since=changed, timeout=60)[0]
    # Two queries per hop: the streaming mode, one result per hop.
    assert len(r["value"]) == 1 and len(r["value"][0]["query"]) == 2, r
    assert r["sequence_number"] == 1
    stopping = link.monitor.mark()
    link.monitor.send(tracert_command(17, 299))
    link.wait_state(17, 301, since=stopping)


def test_a_pause_mid_run_ends_the_run_and_a_resume_starts_the_next(link):
    since = link.monitor.mark()
    # 60 s for each silent hop (the most the agent takes): no hop line comes for a minute,
    # so only a pause that ends the tool at once, not one that waits for its next line,
    # ends it in time.
    link.monitor.send(tracert(18, SILENT, hop_timeout=60))
    link.wait_state(18, 201, since=since)
    running = poll(lambda: link.tool_processes(), 30)
    assert running, "traceroute did not start"
    started = max(process_start(pid) for pid in running)
    pausing = link.monitor.mark()
    link.monitor.send(tracert_command(18, 204))
    link.wait_state(18, 202, since=pausing, timeout=60)
    assert poll(lambda: not link.tool_processes(), 30), "tools still run while paused: %s" % link.tool_processes()
    # The pause cut the run short: traceroute (by its start in the kernel's clock) is gone
    # well before its first silent hop (60 s) would have ended: midway, ten times the few
    # seconds that seeing the tool, pausing and ending it take.
    assert uptime() - started < 30, uptime() - started
    resuming = link.monitor.mark()
    link.monitor.send(tracert_command(18, 205))
    link.wait_state(18, 201, since=resuming)
    assert poll(lambda: link.tool_processes(), 30), "no run after the resume"
    stopping = link.monitor.mark()
    link.monitor.send(tracert_command(18, 299))
    link.wait_state(18, 301, since=stopping, timeout=60)
    assert link.state_values(18, since) == [201, 202, 201, 301]
    assert all(r["value"][0]["query"][0]["ip"] == "*" for r in link.results(18, since))


# ---------------------------------------------------------------------------
# Values at the edges of what traceroute takes
# ---------------------------------------------------------------------------

EDGES = [
    # name, options, refused: traceroute keeps only the low bits of -t and -p
    ("tos-255", {"tos": 255}, False),
    ("tos-256", {"tos": 256}, True),
    ("tcp-port-65535", {"traceroute_type": 3, "port": 65535}, False),
    ("tcp-port-65536", {"traceroute_type": 3, "port": 65536}, True),
]


@pytest.mark.parametrize("test_id,options,refused", [(60 + i,) + c[1:] for i, c in enumerate(EDGES)],
                         ids=[c[0] for c in EDGES])
def test_a_value_at_traceroutes_edge_is_traced_and_one_past_it_refused(link, test_id, options, refused):
    [r] = run_counted(link, test_id, FAR2, 1, ad_hoc=False, hop_queries=1, **options)
    if refused:
        assert (r.get("error_code"), r.get("error_message")) == (490, "Traceroute options invalid"), r
        return
    assert "error_code" not in r, r
    assert [h["query"][0]["ip"] for h in r["value"]][-1] == FAR2, r
