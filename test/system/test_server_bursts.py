"""Bursts of server messages on both transports (TLS and the TLS WebSocket): a router
held up by one message makes the transport reader wait for room instead of dropping
what follows, so every message of a burst is handled, in order."""

import re
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest

from conftest import poll
from linked_agent import AGENT_ID
from monitor import CONNECT_TIMEOUT, STUB_OUT, Linked, agent_files, monitor, pki, stub_calls  # noqa: F401
from test_terminal import SESSION, account, account_processes, open_session, send, wait_output  # noqa: F401

# A clock set that takes 2 s (the stand-in of "date --set" sleeps): the router handles it
# itself, so nothing else is routed meanwhile.
CLOCK_SET_SECONDS = 2
DAY_MS = 86400 * 1000

LINES = 4000
# 300 KB typed in messages of one 64-byte line each.
TYPED_LINE = "y" * 63 + "\n"
TYPED_MESSAGES = 300 * 1024 // len(TYPED_LINE)

LONG_WAIT = re.compile(r"^\*\w+: inputBuffer full: reading from the server waited \d+ ms for the router$")
NOT_QUEUED = re.compile(r"server message not queued")


@pytest.fixture(params=["tls", "wss"])
def linked(request, agent, monitor, agent_files, account, syslog):  # noqa: F811
    """An agent registered over `param`, with terminal sessions of its account."""
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    args = monitor.tls_args() if request.param == "tls" else monitor.wss_args()
    link = Linked(monitor, agent, syslog, AGENT_ID)
    link.pid = agent.start(*args).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=link.pid, timeout=CONNECT_TIMEOUT)
    assert monitor.frames(1300)[-1]["transport"] == request.param
    yield link
    if link.running():
        agent.stop(link.pid)
    poll(lambda: not account_processes(account), 30)


def hold_router(link):
    """Sends a server heartbeat a day ahead: the router sets the clock, which takes
    CLOCK_SET_SECONDS; returns once the clock set has begun."""
    STUB_OUT.mkdir(parents=True, exist_ok=True)
    (STUB_OUT / "date.delay").write_text("%d\n" % CLOCK_SET_SECONDS)
    calls = len(stub_calls("date"))
    link.monitor.send({"command": 1101, "timestamp": int(time.time() * 1000) + DAY_MS})
    assert poll(lambda: len(stub_calls("date")) > calls, 30), "the router did not set the clock"


def keys(session, text):
    return {"command": 1114, "session_id": session, "data": urllib.parse.quote(text, safe="")}


def test_lines_sent_while_the_router_is_held_all_reach_the_session_in_order(linked, syslog):
    path = Path("/tmp/qv-burst-%s" % uuid.uuid4().hex)
    try:
        since = open_session(linked)
        send(linked, keys="stty -echo; cat > %s\n" % path)
        logged = syslog.mark()
        hold_router(linked)
        linked.monitor.send_many(keys(SESSION, "burst-%04d\n" % i) for i in range(LINES))
        send(linked, keys="\x04")
        send(linked, keys="echo cat-ended-$((6 * 7))\n")
        wait_output(linked, r"cat-ended-42", since=since, timeout=60)
        lines = path.read_text().splitlines()
        expected = ["burst-%04d" % i for i in range(LINES)]
        missing = sorted(set(expected) - set(lines))
        assert lines == expected, "%d lines of %d, %d missing (first: %s)" % (
            len(lines), LINES, len(missing), missing[:1])
        syslog.barrier()
        assert not syslog.find(NOT_QUEUED, since=logged, pid=linked.pid)
        # A reader held up longer than a second says so once for the burst.
        assert len(syslog.find(LONG_WAIT, since=logged, pid=linked.pid)) <= 1, syslog.dump(logged)
        send(linked, keys="exit\n")
    finally:
        path.unlink(missing_ok=True)


def test_a_second_session_opened_behind_300_kb_typed_into_a_busy_program_opens_and_answers(linked, syslog):
    since = open_session(linked)
    send(linked, keys="for i in $(seq 3000); do echo tick; sleep 0.2; done\n")  # ends by itself in 10 min
    wait_output(linked, r"tick\r?\n", since=since)
    second = SESSION + 1
    mark = linked.monitor.mark()
    logged = syslog.mark()
    hold_router(linked)
    typed = [keys(SESSION, TYPED_LINE) for _ in range(TYPED_MESSAGES)]
    linked.monitor.send_many(typed + [keys(second, "echo opening-keys\n")])
    wait_output(linked, r"[$#] ?$", session=second, since=mark, timeout=60)
    send(linked, session=second, keys="echo second-$((6 * 7))\n")
    wait_output(linked, r"second-42", session=second, since=mark)
    syslog.barrier()
    assert not syslog.find(NOT_QUEUED, since=logged, pid=linked.pid)
