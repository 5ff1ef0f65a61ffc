"""Stops in the test engine take effect at once, and an orderly stop sends what it has
queued: a test that asks the others to pause ("pause_other_tests") and is stopped while
it waits for them ends with its 301 within the stop bound and lets them go at once; the
terminate command (1142) reaches the server with every running test's final 301.

One agent, at logging level 1, serves the tests of this module (each test has its own
test ids); it is started again when a test has ended it. The ping tests run our qvping5
against the peer every second."""

import json
import re
import time

import pytest

from conftest import logged_at, poll, second_of_day
from monitor import INFO_FILES, STOP_BOUND, linked_agent, pki, processes_named  # noqa: F401

AGENT_ID = 4242
PEER = "10.77.1.1"


def ping(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
            "target": PEER, "interval": 1, "timeout": 1, **options}


def stop(test_id):
    return {"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": 1, "ping_type": 2}


@pytest.fixture(scope="module")
def linked(agent_binary, ping_tool, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, ("qvping5",), logging_level=1) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    # Whatever a test left running ends here, so that no pause reaches the next test.
    if linked.running():
        linked.monitor.send({"command": 1141})
    linked.fail_if_tools_left("ping tools")


@pytest.fixture
def wired_only(link):
    """The module's agent started again with eth0 as both its control and its test
    interface: it knows no wireless interface. The next test gets the usual agent."""
    keys = INFO_FILES["prod"].read_text()
    link.kill()
    try:
        INFO_FILES["prod"].write_text(json.dumps({"control_interface": "eth0", "test_interface": "eth0"}))
        link.ensure_running()
        yield link
        if link.running():
            link.monitor.send({"command": 1141})
        link.fail_if_tools_left("ping tools")
    finally:
        link.kill()
        INFO_FILES["prod"].write_text(keys)


def stop_taken(link, test_id, arrived, end):
    """Seconds from the stop's arrival (its line in the agent's log, whole seconds) to the
    agent's stamp on the test's final 301."""
    return (second_of_day(end["json"]["timestamp"] / 1000) - logged_at(arrived)) % 86400


def wait_for_the_others(link, running, logged):
    """An exclusive test is in its wait: its first trial found `running` not paused;
    that line."""
    return link.syslog.wait_for(re.compile(r"^pauseOtherTests: test NOT paused: id: %d," % running), since=logged,
                         pid=link.pid, timeout=60)


# ---------------------------------------------------------------------------
# A stop during the wait for the others to pause
# ---------------------------------------------------------------------------

STOP_CASES = [
    # name, what is sent, the tests it stops, the line of its arrival
    ("the-waiting-test", lambda running, waiting: [stop(waiting)], lambda running, waiting: [waiting],
     "findAndStopTestState: changing state of testID/type: %d/1"),
    ("the-running-test", lambda running, waiting: [stop(running)], lambda running, waiting: [running],
     "findAndStopTestState: changing state of testID/type: %d/1"),
    ("stop-all", lambda running, waiting: [{"command": 1141}], lambda running, waiting: [running, waiting],
     "setTestStateAll: changing state of testID %d to 301"),
]


@pytest.mark.parametrize("sent,stopped,arrival", [c[1:] for c in STOP_CASES], ids=[c[0] for c in STOP_CASES])
def test_a_stop_during_an_exclusive_tests_wait_takes_effect_at_once(link, sent, stopped, arrival):
    """Two exclusive tests: the second waits for the first, which never pauses, five
    trials 5 s apart. A stop 2 s into that wait ends each test it names with its 301
    within the stop bound."""
    running, waiting = 611, 612
    since = link.monitor.mark()
    link.monitor.send(ping(running, pause_other_tests=True, interface_type="wired"))
    link.wait_results(running, 2, since=since)

    logged = link.syslog.mark()
    asked = link.monitor.mark()
    link.monitor.send(ping(waiting, pause_other_tests=True, interface_type="wired"))
    wait_for_the_others(link, running, logged)
    assert link.state_values(waiting, asked) == [], "the exclusive test did not wait for the other"
    time.sleep(2)                    # the stop falls inside the wait, not at its first trial

    stopping = link.monitor.mark()
    for message in sent(running, waiting):
        link.monitor.send(message)
    for test_id in stopped(running, waiting):
        end = link.wait_state(test_id, 301, since=stopping, timeout=60)
        arrived = link.syslog.wait_for(arrival % test_id, since=logged, pid=link.pid)
        taken = stop_taken(link, test_id, arrived, end)
        assert taken <= STOP_BOUND, ("test %d: the 301 came %d s after the stop arrived (%s)"
                                     % (test_id, taken, arrived["raw"].strip()))


def test_a_stopped_exclusive_test_releases_the_others_at_once_on_a_wired_only_agent(wired_only):
    """On an agent without a wireless interface a test pinned to "wireless" waits silently
    for one and never pauses, so an exclusive test waits out its trials. Stopped 8 s into that wait, it ends with
    its 301 within the stop bound, and the ordinary test beside it gives its next result
    within the bound after that 301."""
    link = wired_only
    pinned, ordinary, exclusive = 621, 622, 623
    since = link.monitor.mark()
    link.monitor.send(ping(pinned, interface_type="wireless"))
    link.monitor.send(ping(ordinary, interface_type="wired"))
    link.wait_results(ordinary, 2, since=since)

    logged = link.syslog.mark()
    asked = link.monitor.mark()
    sent_at = time.time()
    link.monitor.send(ping(exclusive, pause_other_tests=True, interface_type="wired"))
    # The pinned test holds the wait (the ordinary one pauses within a second or so).
    wait_for_the_others(link, pinned, logged)
    assert link.state_values(exclusive, asked) == [], "the exclusive test did not wait for the others"
    poll(lambda: time.time() >= sent_at + 8, 30)

    stopping = link.monitor.mark()
    link.monitor.send(stop(exclusive))
    end = link.wait_state(exclusive, 301, since=stopping, timeout=60)
    arrived = link.syslog.wait_for("findAndStopTestState: changing state of testID/type: %d/1" % exclusive,
                                   since=logged, pid=link.pid)
    taken = stop_taken(link, exclusive, arrived, end)
    assert taken <= STOP_BOUND, "the 301 came %d s after the stop arrived (%s)" % (taken, arrived["raw"].strip())
    assert link.results(exclusive, asked) == [], "the stopped test ran"

    ended = end["json"]["timestamp"]
    after = poll(lambda: [r["json"] for r in link.results(ordinary, asked) if r["json"]["timestamp"] > ended], 60)
    assert after, "no result of the ordinary test after the 301:\n%s" % link.monitor.dump(asked)
    assert after[0]["timestamp"] - ended <= STOP_BOUND * 1000, (
        "the ordinary test's next result came %d ms after the 301" % (after[0]["timestamp"] - ended))
    # The pinned test only ever said it started.
    assert link.results(pinned, since) == [] and link.state_values(pinned, since) == [201]


# ---------------------------------------------------------------------------
# Terminate delivers the final 301s
# ---------------------------------------------------------------------------

TESTS = 20
ROUNDS = 5
# The tests end within the stop bound, and the writer sends what they queued within a
# few seconds more.
DRAIN_BOUND = STOP_BOUND + 6


@pytest.mark.bound(450)     # five rounds of twenty tests: about 100-120 s on a busy machine
@pytest.mark.parametrize("stopped_first", [False, True], ids=["terminate", "each-stopped-first"])
def test_terminate_delivers_every_running_tests_final_301(link, stopped_first):
    """20 ping tests run; the terminate command (1142) ends them, and the server receives
    each test's final 301 before the agent exits (5 rounds). The control stops each test
    (299) before the terminate."""
    for turn in range(ROUNDS):
        link.ensure_running()
        ids = [700 + test for test in range(TESTS)]
        since = link.monitor.mark()
        link.monitor.send_many([ping(test_id, interface_type="wired") for test_id in ids])
        for test_id in ids:
            link.wait_results(test_id, 1, since=since)
        if stopped_first:
            link.monitor.send_many([stop(test_id) for test_id in ids])
            for test_id in ids:
                link.wait_state(test_id, 301, since=since)

        ending = link.monitor.mark()
        link.monitor.send({"command": 1142})
        assert link.agent.wait_exit(link.pid, timeout=60) == 0

        def missing():
            return [test_id for test_id in ids if 301 not in link.state_values(test_id, since)]
        # The server may still be reading what the agent sent before it exited.
        poll(lambda: not missing(), 15)
        assert not missing(), ("round %d: no final 301 of tests %s; the server recorded:\n%s"
                               % (turn + 1, missing(), link.monitor.dump(ending)))
        for test_id in ids:
            assert link.state_values(test_id, since) == [201, 301], (turn + 1, test_id)
        if stopped_first:
            continue
        # All of them within a few seconds of the terminate, by the server's clock.
        asked = [r["t"] for r in link.monitor.records(ending, "sent") if '"command":1142' in r.get("text", "")][0]
        last = max(f["t"] for f in link.monitor.frames(1310, ending))
        assert last - asked <= DRAIN_BOUND, "round %d: the last 301 came %.1f s after the terminate" % (
            turn + 1, last - asked)
        assert poll(lambda: not processes_named("qvping5"), 30), "tools left behind"
