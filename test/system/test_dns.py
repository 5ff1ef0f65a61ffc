"""The DNS test end to end: test commands (1110, type 2) from the test monitoring server,
the real dig asking the peer's name server (dnsmasq, started by the sandbox) or servers
that refuse, are silent or do not exist, and the results (1311) and test states (1310)
the server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import time
from pathlib import Path

import pytest

from conftest import poll
from monitor import linked_agent, pki, processes_named  # noqa: F401
from test_ping import AGENT_ID, PEER, SILENT

AGENT_ADDRESS = "10.77.1.2"       # nothing listens on port 53 there: refused at once
FAR = "10.77.9.2"                 # behind the peer, without a name server
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp", "value", "lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_message", "lost"]


def dns_command(test_id, target, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 2, "target": target,
            "interval": 1, "timeout": 5, **options}


def digs():
    """{pid: argv} of every running dig."""
    return processes_named("dig")


def far_reachable():
    """Whether the sandbox has "far": a TCP connection to it is answered, if only by a refusal."""
    import socket
    try:
        with socket.create_connection((FAR, 53), timeout=1):
            return True
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def linked(agent_binary, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, ("dig",)) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("dig", digs)


@pytest.fixture
def silent_target():
    return SILENT  # the sandbox's peer drops what it would forward there


def run_once(link, test_id, target, wait=60, **options):
    """Starts a test of one run (count 1); the results of that run."""
    since = link.monitor.mark()
    link.monitor.send(dns_command(test_id, target, count=1, **options))
    link.wait_state(test_id, 301, since=since, timeout=wait)
    states = [f["json"] for f in link.states(test_id, since)]
    assert [s["test_state"] for s in states] == [201, 301], link.monitor.dump(since)
    assert all(s["test_type"] == 2 and s["target"] == target for s in states), states
    results = [f["json"] for f in link.results(test_id, since)]
    for n, r in enumerate(results):
        assert (r["test_type"], r["agent_id"], r["sequence_number"]) == (2, AGENT_ID, n), r
        assert list(r) == (RESULT_MEMBERS if "error_code" not in r else ERROR_MEMBERS)
    return results


ANSWERED = [
    # name, test id, target, options
    ("search-domain", 700, "mon", {}),
    ("full-name-tcp", 701, "far2.test.lan", {"dns_type": 3}),
    ("aaaa", 702, "mon", {"check_quad_a": True, "dns_type": 3}),
    ("named-server", 703, "far", {"dns_server": PEER, "interface_type": "wired"}),
]


@pytest.mark.parametrize("test_id,target,options", [c[1:] for c in ANSWERED], ids=[c[0] for c in ANSWERED])
def test_an_answered_lookup_gives_its_query_time(link, test_id, target, options):
    results = run_once(link, test_id, target, **options)
    assert len(results) == 1 and "error_code" not in results[0], results
    assert isinstance(results[0]["value"], float) and results[0]["value"] > 0


FAILED = [
    # name, test id, target, options, the (code, message) of each result
    ("unknown-name", 710, "nosuch", {}, [(297, "DNS server returned no results")]),
    ("refusing-server", 711, "mon", {"dns_server": AGENT_ADDRESS}, [(294, "DNS server couldn't be reached")]),
    ("unresolvable-server", 712, "mon", {"dns_server": "nosuch.invalid"}, [(295, "DNS invalid server address")]),
    ("refused-target", 713, "$(touch /tmp/dns-x)", {}, [(291, "DNS set command failed")]),
    ("refused-server", 714, "mon", {"dns_server": "-f/etc/passwd"}, [(291, "DNS set command failed")]),
    ("long-server", 715, "mon", {"dns_server": "s" * 60}, [(291, "DNS set command failed")]),
]


@pytest.mark.parametrize("test_id,target,options,expected", [c[1:] for c in FAILED], ids=[c[0] for c in FAILED])
def test_a_failed_lookup_gives_its_codes(link, test_id, target, options, expected):
    results = run_once(link, test_id, target, **options)
    assert [(r["error_code"], r["error_message"]) for r in results] == expected, results
    assert all(r["value"] == 0.0 for r in results)
    assert not Path("/tmp/dns-x").exists()


def test_a_server_that_cannot_be_reached_beyond_the_peer_gives_294(link):
    if not far_reachable():
        pytest.skip("far (%s) is not in this sandbox" % FAR)
    results = run_once(link, 720, "mon", wait=90, dns_server=FAR, timeout=20)
    assert [(r["error_code"], r["error_message"]) for r in results] == [(294, "DNS server couldn't be reached")]


def test_silence_times_out_with_296_and_leaves_no_dig(link, silent_target):
    since = link.monitor.mark()
    link.monitor.send(dns_command(730, "mon", dns_server=silent_target, timeout=1, count=2))
    link.wait_state(730, 301, since=since, timeout=60)
    results = [f["json"] for f in link.results(730, since)]
    assert [(r["error_code"], r["sequence_number"]) for r in results] == [(296, 0), (296, 1)]
    # dig, still waiting for its answer, was ended with the run.
    assert poll(lambda: not digs(), 2), digs()


def test_runs_repeat_at_the_interval_and_end_at_the_count(link):
    since = link.monitor.mark()
    link.monitor.send(dns_command(740, "mon", count=3, last_sequence=0, interval=1))
    link.wait_state(740, 301, since=since, timeout=60)
    results = [f["json"] for f in link.results(740, since)]
    # "last_sequence" 0 starts the numbering at 1: two runs reach the count.
    assert [r["sequence_number"] for r in results] == [1, 2]
    assert all("error_code" not in r for r in results), results
    gap = results[1]["timestamp"] - results[0]["timestamp"]
    assert 900 < gap < 3000, gap


def test_a_stop_during_a_lookup_ends_dig_within_a_second_or_two(link, silent_target):
    since = link.monitor.mark()
    link.monitor.send(dns_command(750, "mon", dns_server=silent_target, timeout=30, interval=60))
    link.wait_state(750, 201, since=since)
    # Only this test's dig asks the silent server (the agent runs dig for other ends too).
    asking = lambda: {pid: argv for pid, argv in digs().items() if any(silent_target in word for word in argv)}
    assert poll(asking, 30), "no dig started: %s" % digs()
    # dig asks the silent server for 15 s (three tries of 5 s) before it gives up by
    # itself: only a stop that ends it makes the 301 come within a few seconds.
    link.stop_running_test({"command": 1110, "test_state": 299, "qv_test_id": 750, "test_type": 2}, digs)
    assert link.results(750, since) == []


def test_an_options_change_in_the_interval_runs_at_once_with_the_new_server(link):
    since = link.monitor.mark()
    link.monitor.send(dns_command(760, "mon", interval=60))
    link.wait_state(760, 201, since=since)
    first = link.wait_results(760, 1, since=since)
    assert "error_code" not in first[0], first
    # Long before the interval ends: 206 with the new values, and a run at once with them.
    changed = link.monitor.mark()
    link.monitor.send(dns_command(760, "mon", state=203, interval=30, timeout=2, dns_server=AGENT_ADDRESS))
    ack = link.wait_state(760, 206, since=changed)["json"]
    assert (ack["interval"], ack["timeout"], ack["target"]) == (30, 2, "mon")
    after = link.wait_results(760, 1, since=changed, timeout=60)
    assert [(r["error_code"], r["sequence_number"]) for r in after] == [(294, 1)], after
    stop = link.monitor.mark()
    link.monitor.send({"command": 1110, "test_state": 299, "qv_test_id": 760, "test_type": 2})
    link.wait_state(760, 301, since=stop)


def test_an_id_past_32_bits_is_one_id_in_every_message_of_the_test(link):
    """The router runs a test under the low 32 bits of its "qv_test_id"; its results carry
    the same id as its test states."""
    asked, routed = 2**32 + 5, 5
    since = link.monitor.mark()
    link.monitor.send(dns_command(asked, "mon", count=2))
    link.wait_state(routed, 301, since=since, timeout=60)
    assert poll(lambda: not digs(), 30), "dig still runs after 301: %s" % digs()
    frames = [f["json"] for f in link.monitor.frames(since=since)
              if isinstance(f["json"], dict) and f["json"].get("command") in (1310, 1311)]
    ids = [(f["command"], f["qv_test_id"]) for f in frames]
    assert ids == [(1310, routed), (1311, routed), (1311, routed), (1310, routed)], ids
    assert all("error_code" not in f for f in frames if f["command"] == 1311), frames
