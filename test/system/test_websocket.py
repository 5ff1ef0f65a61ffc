"""The WebSocket link against the test monitoring server's wss endpoint: registration
over wss first, the fallback to TLS when the WebSocket cannot be used and the way
back, reconnection, message sizes and fragments, bursts, the CA rules and the
terminate command."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from pathlib import Path

from conftest import PID_FILE, SBX, logged_at, peer_link, poll, stamp_epoch, traced_from_start  # noqa: F401
from monitor import (ADDRESS, ADDRESS6, CONNECT_TIMEOUT, TCP_PORT, TLS_PORT, WSS_PORT, Monitor, PROD_TCP_PORT, RECONNECT_TIMEOUT, agent_files,  # noqa: F401
                     monitor, pki)
from test_replay import START_FILE, STOP_FILE
from test_link import AGENT_ID, AGENT_UUID, check_registration, routed, server_error

# The first context waits the random delay (1 to 10 s); a fallback can add a second one.
FALLBACK_TIMEOUT = 2 * CONNECT_TIMEOUT


LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")


@pytest.fixture
def registered_files(agent_files):
    agent_files.configure(uuid=AGENT_UUID, name="sandbox-agent \"quoted\"")
    agent_files.write(LEVEL_FILE, json.dumps({"level": 1}))
    return agent_files


def test_registers_over_wss_first_and_the_fallback_reader_ends(agent, monitor, registered_files, syslog,
                                                               version_info):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    begun = time.time()
    pid = agent.start(*monitor.all_args()).pid

    registration = monitor.wait_frame(1300)
    assert registration["transport"] == "wss"
    check_registration(registration, version_info, begun)
    syslog.wait_for("server2agentRead: Initial WebSocket connection successful, no TCP fallback...",
                    since=since, pid=pid)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    heartbeat = monitor.wait_frame(1301, conn=registration["conn"])
    assert heartbeat["json"]["agent_id"] == AGENT_ID
    syslog.wait_for(re.compile(r'^ws_writeJson: \{"command":1301,'), since=since, pid=pid)
    assert [r["transport"] for r in monitor.records(event="open")] == ["wss"]
    assert agent.stop(pid) == 0


def _registration(monitor, transport, since, timeout):
    found = poll(lambda: [f for f in monitor.frames(1300, since) if f["transport"] == transport], timeout)
    if not found:
        pytest.fail("no 1300 over %s within %ss; the server recorded:\n%s" % (transport, timeout, monitor.dump(since)),
                    pytrace=False)
    return found[0]


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------
# Fallback to TLS, and back
# ---------------------------------------------------------------------------

FALLBACK_CASES = [
    # name, how the WebSocket endpoint is made unusable, the agent's connection error
    ("port-refuses", {"listen": False}, None),
    ("upgrade-403", {"refuse": 403}, "upgrade response not 101"),
    ("unknown-ca", {"certificate": "other-server"}, None),
]


@pytest.mark.parametrize("unusable,error", [c[1:] for c in FALLBACK_CASES], ids=[c[0] for c in FALLBACK_CASES])
def test_falls_back_to_tls_when_the_websocket_cannot_be_used_and_comes_back(agent, monitor, registered_files,
                                                                            syslog, unusable, error):
    monitor.configure(heartbeat_interval=2)
    if "certificate" in unusable:
        monitor.use_certificate(unusable["certificate"], target="wss")
    else:
        monitor.wss(**unusable)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid

    registration = _registration(monitor, "tls", 0, FALLBACK_TIMEOUT)
    assert all(f["transport"] == "tls" for f in monitor.frames(1300))
    syslog.wait_for(re.compile(r"^\*ws_callback: WebSocket CONNECTION ERROR: "
                               + (".*" + re.escape(error) if error else "")), since=since, pid=pid)
    syslog.wait_for("server2agentRead: node registration granted", since=since, pid=pid)
    monitor.wait_frame(1301, conn=registration["conn"])

    if unusable == {"listen": False}:
        # The WebSocket endpoint is back and the TLS link drops: the agent goes back to wss.
        monitor.wss(listen=True)
        mark = monitor.mark()
        monitor.close(conn=registration["conn"])
        back = _registration(monitor, "wss", mark, 45)
        syslog.wait_for("server2agentRead: WebSocket port open, close TCP and try WebSocket...", since=since, pid=pid)
        monitor.wait_frame(1301, since=mark, conn=back["conn"])
        assert not [f for f in monitor.frames(1300, mark) if f["transport"] != "wss"]
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# A server that completes TLS and is slow to answer the upgrade, or never answers
# ---------------------------------------------------------------------------

# The library gives an upgrade 5 s for its answer and then closes the connection itself.
LIBRARY_UPGRADE_SECONDS = 5
# Every connect of the TLS fallback first waits the random delay, up to 10 s.
RANDOM_DELAY_SECONDS = 10
# Whole-second log stamps and a busy machine.
STAMP_MARGIN = 3
# The same, with the TLS handshake and the registration's round trip on top.
REGISTRATION_MARGIN = 6
WS_CONNECTING = re.compile(r"^initializeWebsocketConnection: WebSocket client connecting on ")
WS_ERROR = re.compile(r"^\*ws_callback: WebSocket CONNECTION ERROR: ")


def _seconds_between(first, then):
    return (logged_at(then) - logged_at(first)) % 86400


UPGRADE_CASES = [
    # name, the server's answer to the upgrade (seconds, or never), the transport registered
    ("never-answered", "never", "tls"),
    ("answered-after-6.5-s", 6.5, "tls"),
    ("answered-after-3-s", 3, "wss"),
]


@pytest.mark.parametrize("delay,transport", [c[1:] for c in UPGRADE_CASES], ids=[c[0] for c in UPGRADE_CASES])
def test_an_upgrade_answered_late_or_never_is_a_connection_error_and_the_link_falls_back_to_tls(
        agent, monitor, registered_files, syslog, delay, transport):
    monitor.configure(heartbeat_interval=2)
    monitor.wss(upgrade_delay=delay)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid

    registration = _registration(monitor, transport, 0, FALLBACK_TIMEOUT)
    monitor.wait_frame(1301, conn=registration["conn"])
    assert all(f["transport"] == transport for f in monitor.frames(1300)), monitor.dump()
    assert len(monitor.records(event="upgrade")) == 1, monitor.dump()
    connecting = syslog.wait_for(WS_CONNECTING, since=since, pid=pid)
    if transport == "wss":
        assert not syslog.find(WS_ERROR, since, pid=pid)
        assert not syslog.find("server2agentRead: node registration granted", since, pid=pid)
    else:
        # The library ended the attempt by its own timer: a connection error, and the
        # first one before any establishment hands the link to TLS.
        error = syslog.wait_for(WS_ERROR, since=since, pid=pid)
        granted = syslog.wait_for("server2agentRead: node registration granted", since=since, pid=pid)
        assert _seconds_between(connecting, error) <= LIBRARY_UPGRADE_SECONDS + STAMP_MARGIN, (
            connecting["raw"], error["raw"])
        assert _seconds_between(connecting, granted) <= (LIBRARY_UPGRADE_SECONDS + RANDOM_DELAY_SECONDS
                                                         + REGISTRATION_MARGIN), (connecting["raw"], granted["raw"])
        assert [r["transport"] for r in monitor.records(event="open")] == ["tls"], monitor.dump()
    assert agent.stop(pid) == 0


def test_without_a_tcp_port_an_unanswered_upgrade_is_tried_again_until_the_server_answers(
        agent, monitor, registered_files, syslog):
    monitor.configure(heartbeat_interval=2)
    monitor.wss(upgrade_delay="never")
    since = syslog.mark()
    pid = agent.start(*monitor.wss_args()).pid

    # Each attempt ends by the library's timer and the next follows on the same context
    # 1 s later.
    assert poll(lambda: len(monitor.records(event="upgrade")) >= 2 or None, CONNECT_TIMEOUT), monitor.dump()
    connecting = syslog.wait_for(WS_CONNECTING, since=since, pid=pid)
    errors = poll(lambda: syslog.find(WS_ERROR, since, pid=pid)[:2] if len(syslog.find(WS_ERROR, since, pid=pid)) >= 2
                  else None, 30)
    assert errors, syslog.dump(since)
    assert _seconds_between(connecting, errors[0]) <= LIBRARY_UPGRADE_SECONDS + STAMP_MARGIN, (
        connecting["raw"], errors[0]["raw"])
    assert _seconds_between(errors[0], errors[1]) <= 1 + LIBRARY_UPGRADE_SECONDS + STAMP_MARGIN, (
        errors[0]["raw"], errors[1]["raw"])

    # The server answers again: the next attempt registers.
    monitor.wss(upgrade_delay=None)
    _registration(monitor, "wss", 0, 1 + LIBRARY_UPGRADE_SECONDS + 30)
    assert not syslog.find("server2agentRead: started!!", since, pid=pid)
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# Reconnection
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["frame", "rst", "silence"])
def test_reconnects_after_a_close_frame_a_reset_or_silence_and_sends_nothing_before_the_reply(
        agent, monitor, registered_files, syslog, how):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    first = _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    monitor.wait_frame(1301, conn=first["conn"])

    monitor.configure(reply=None)
    mark = monitor.mark()
    if how == "silence":
        monitor.configure(heartbeat_interval=0)
    else:
        monitor.close(conn=first["conn"], how=how)
    second = _registration(monitor, "wss", mark, RECONNECT_TIMEOUT + (10 if how == "silence" else 0))
    assert second["conn"] != first["conn"]
    assert second["json"]["agent_id"] == AGENT_ID
    if how == "silence":
        syslog.wait_for(re.compile(r"^\*serverHeartbeat: heartbeat hasn't been received from server for 10 seconds"),
                        since=since, pid=pid)
        syslog.wait_for("websocketStart: WebSocket disconnecting...", since=since, pid=pid)
    else:
        syslog.wait_for("ws_callback: WebSocket connection closed", since=since, pid=pid)

    # Heartbeats go on being made; none goes out before the new reply.
    time.sleep(4.5)                 # over two heartbeat periods: none may go out
    assert [f["json"]["command"] for f in monitor.frames(since=mark, conn=second["conn"])] == [1300]
    monitor.configure(reply={"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": 100}, heartbeat_interval=2)
    monitor.send({"command": 1100, "agent_id": AGENT_ID, "timestamp": int(time.time() * 1000),
                  "lost_interval": 100}, conn=second["conn"])
    monitor.wait_frame(1301, since=mark, conn=second["conn"])
    assert [r["transport"] for r in monitor.records(event="open")] == ["wss", "wss"]
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# Message sizes and fragments, bursts
# ---------------------------------------------------------------------------

def test_server_messages_are_gathered_from_fragments_and_overlong_ones_dropped(agent, monitor, registered_files,
                                                                              syslog):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)

    whole = server_error("whole", pad=20000)
    three = server_error("three", pad=20000)
    single = server_error("single", pad=2000)
    monitor.send(text=whole)
    monitor.send(text=three, mode="chunks", chunk=7000)
    monitor.send(text=single, mode="bytes")
    assert routed(syslog, since, pid, [whole, three, single], timeout=30) == [whole, three, single]

    largest = server_error("largest", pad=32767)
    monitor.send(text=largest, mode="chunks", chunk=10000)
    routed(syslog, since, pid, [largest])

    after = server_error("after-overlong")
    monitor.send(text=server_error("overlong", pad=40000), mode="chunks", chunk=16384)
    monitor.send(text=after)
    routed(syslog, since, pid, [after])
    syslog.wait_for("*ws_callback: WebSocket message longer than 32767 bytes dropped", since=since, pid=pid)
    assert not syslog.find(re.compile(r'"marker":"overlong"'), since, pid=pid)

    # Binary, empty and not JSON: routed once or dropped with a line; the link lives on.
    binary = server_error("binary")
    monitor.send(raw=binary)
    monitor.send(text="")
    monitor.send(text="not json at all")
    last = server_error("last")
    monitor.send(text=last)
    routed(syslog, since, pid, [binary, last])
    syslog.wait_for("*ws_callback: empty WebSocket message dropped", since=since, pid=pid)
    for text in (whole, three, single, largest, binary):
        assert len([r for r in syslog.find(re.compile(r"^\*main: command error received from server: "), since,
                                           pid=pid) if r["msg"].endswith(text)]) == 1
    assert len(monitor.records(event="open")) == 1
    assert agent.stop(pid) == 0


def test_a_burst_of_250_messages_arrives_in_order_and_waits_idle_while_the_reply_is_withheld(
        agent, monitor, registered_files, syslog):
    monitor.configure(heartbeat_interval=0)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    first = _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)

    # Each server heartbeat with a time before the accepted range is answered with an
    # agent error that names it: 250 of them, queued at once.
    mark = monitor.mark()
    for i in range(1, 251):
        monitor.send({"command": 1101, "timestamp": 1000 * i})
    def errors():
        return [int(f["json"]["error_message"].rsplit(": ", 1)[1]) for f in monitor.frames(1350, mark, conn=first["conn"])
                if "Invalid timestamp" in f["json"]["error_message"]]
    assert poll(lambda: len(errors()) >= 250 or None, 30), len(errors())
    assert errors() == list(range(1, 251))

    # The server drops the link and withholds the reply while messages wait: the agent
    # stays near idle.
    monitor.configure(reply=None)
    mark = monitor.mark()
    monitor.close(conn=first["conn"], how="rst")
    second = _registration(monitor, "wss", mark, RECONNECT_TIMEOUT)
    before = cpu_seconds(pid)
    time.sleep(3)
    # A loop that spins takes the whole 3 s; the idle agent's own timers and WiFi
    # information refresh take about 0.15 s, twice that on a machine busy building: ten
    # times that, midway to the spinning loop.
    assert cpu_seconds(pid) - before < 1.5
    assert [f["json"]["command"] for f in monitor.frames(since=mark, conn=second["conn"])] == [1300]
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# No loss across a reconnect
# ---------------------------------------------------------------------------

def test_ping_results_survive_a_reset_of_the_websocket(agent, monitor, agent_files, syslog, ping_tool):
    agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
    for path in (START_FILE, STOP_FILE):
        path.unlink(missing_ok=True)
    reply = {"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": 200}
    monitor.configure(reply=reply, heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args(tcp_port=PROD_TCP_PORT)).pid
    first = _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, ident="qvagent_prod", since=since, pid=pid)

    test_id = 7001
    monitor.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
                  "target": ADDRESS, "interval": 1, "timeout": 1, "count": 30})

    def results(lost):
        return [f["json"]["sequence_number"] for f in monitor.frames(1311)
                if f["json"].get("qv_test_id") == test_id and f["json"]["lost"] == lost]
    assert poll(lambda: len(results(0)) >= 8 or None, 20), monitor.dump()
    mark = monitor.mark()
    monitor.close(conn=first["conn"], how="rst")
    _registration(monitor, "wss", mark, RECONNECT_TIMEOUT)

    every = set(range(30))
    assert poll(lambda: set(results(0)) | set(results(1)) >= every or None, 90), (
        sorted(every - set(results(0)) - set(results(1))), monitor.dump())
    fresh = results(0)
    assert len(fresh) == len(set(fresh)), sorted(fresh)
    assert results(1), "nothing was replayed"
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# The CA rules without a TCP port
# ---------------------------------------------------------------------------

def system_directory_ca(pki):
    """The run's CA in the system certificate directory under its hash name."""
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pki["ca"]], check=True,
                            capture_output=True, text=True).stdout.strip()
    return Path("/etc/ssl/certs/%s.0" % digest)


@pytest.mark.parametrize("case", ["unknown-ca", "system-directory-only", "expired"])
def test_websocket_trusts_only_the_agent_ca_files(agent, monitor, registered_files, syslog, pki, case):
    monitor.configure(heartbeat_interval=2)
    placed = None
    if case == "unknown-ca":
        monitor.use_certificate("other-server", target="wss")
    elif case == "system-directory-only":
        registered_files.trust(None, None)
        placed = system_directory_ca(pki)
        registered_files.write(placed, Path(pki["ca"]).read_text())
    else:
        monitor.use_certificate("expired-server", target="wss")
    since = syslog.mark()
    pid = agent.start(*monitor.wss_args()).pid
    if case == "expired":
        _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    else:
        syslog.wait_for(re.compile(r"^\*ws_callback: WebSocket CONNECTION ERROR: "), since=since, pid=pid,
                        timeout=CONNECT_TIMEOUT)
        time.sleep(2)               # time for a wrong registration: none may come
        assert monitor.frames(1300) == []
        assert not syslog.find("server2agentRead: started!!", since, pid=pid)
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# Terminate
# ---------------------------------------------------------------------------

def test_terminate_on_an_idle_websocket_ends_the_agent_at_once(agent, monitor, registered_files, syslog):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    time.sleep(1)                   # the link idles a while
    monitor.send({"command": 1142})
    assert agent.wait_exit(pid, timeout=30) == 0
    ended = syslog.wait_for("websocketStart: exiting...", since=since, pid=pid)
    # At once, by the agent's own log (whole seconds): from the shutdown's start.
    asked = syslog.wait_for(re.compile(r"^main: Terminating all threads "), since=since, pid=pid)
    assert (logged_at(ended) - logged_at(asked)) % 86400 <= 3, (asked["raw"], ended["raw"])
    assert not PID_FILE.exists()


# ---------------------------------------------------------------------------
# An idle link sleeps between its events and sees each at once
# ---------------------------------------------------------------------------

# How long the test watches the idle link's thread.
IDLE_WATCH_SECONDS = 10
# The link's thread sleeps between the link's own events: the server's message every 4 s,
# the agent's heartbeats, the library's timers. Times it may go to sleep a second (a loop
# that looks at its queue on a period sleeps 20 times a second and more, however fast the
# machine is).
IDLE_SLEEPS_PER_SECOND = 5
# The writer's log line for a message it queues for the connection.
WS_QUEUED = re.compile(r"^websocketWrite: \(bufferCount2: \d+\) (\{.*\})$")


def _thread_sleeps(pid, name):
    """How often the agent's threads named `name` have gone to sleep (voluntary switches)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            if Path("/proc/%d/task/%s/comm" % (pid, task)).read_text().strip() != name:
                continue
            status = Path("/proc/%d/task/%s/status" % (pid, task)).read_text()
        except OSError:
            continue                                   # the thread ended meanwhile
        total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
    return total


def test_an_idle_websocket_link_sleeps_between_its_events_and_still_sends_and_disconnects_at_once(
        agent, monitor, registered_files, syslog):
    monitor.configure(heartbeat_interval=4)
    since = syslog.mark()
    pid = agent.start(*monitor.wss_args()).pid
    first = _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    monitor.wait_frame(1301, conn=first["conn"])

    # Idle: the link's thread sleeps until something happens on the link.
    mark = monitor.mark()
    sleeps = _thread_sleeps(pid, "websocketStart")
    time.sleep(IDLE_WATCH_SECONDS)  # only to count what does not happen
    slept = _thread_sleeps(pid, "websocketStart") - sleeps
    assert slept <= IDLE_SLEEPS_PER_SECOND * IDLE_WATCH_SECONDS, slept

    # Yet each heartbeat the writer queued meanwhile went out at once: the server had it
    # within the second of the writer's log line (whole seconds) and a margin.
    beats = poll(lambda: monitor.frames(1301, since=mark, conn=first["conn"])
                 if len(monitor.frames(1301, since=mark, conn=first["conn"])) >= 2 else None, 30)
    assert beats, monitor.dump(mark)
    queued = {}
    for record in syslog.find(WS_QUEUED, since, pid=pid):
        queued.setdefault(WS_QUEUED.match(record["msg"]).group(1), record)
    for beat in beats:
        record = queued.get(beat["text"])
        assert record is not None, (beat["text"], syslog.dump(since))
        assert beat["t"] - stamp_epoch(record) <= 1 + STAMP_MARGIN, (beat["t"], record["raw"])

    # The server falls silent: the watchdog's disconnection ends the idle link at once.
    monitor.configure(heartbeat_interval=0)
    noticed = syslog.wait_for(re.compile(r"^\*serverHeartbeat: heartbeat hasn't been received from server"),
                              since=since, pid=pid, timeout=60)
    disconnecting = syslog.wait_for("websocketStart: WebSocket disconnecting...", since=since, pid=pid, timeout=60)
    assert (logged_at(disconnecting) - logged_at(noticed)) % 86400 <= 2, (noticed["raw"], disconnecting["raw"])
    closed = poll(lambda: [r for r in monitor.records(mark, "close") if r.get("conn") == first["conn"]] or None, 60)
    assert closed, monitor.dump(mark)
    assert closed[0]["t"] - stamp_epoch(noticed) <= 1 + STAMP_MARGIN, (closed[0], noticed["raw"])
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# An idle link under load, and the reason of every close the agent makes
# ---------------------------------------------------------------------------

# The library's default validity rule pings after 300 s and hangs up 10 s later when no
# pong came; the watch spans both.
IDLE_UNDER_LOAD_SECONDS = 330
LINK_ENDS = re.compile(r"WebSocket connection closed|WebSocket disconnecting|heartbeat hasn't been received"
                       r"|^\*ws_callback: WebSocket connection ended|^\*ws_callback: the server closed")


@pytest.fixture
def cpu_load():
    """Starts stress-ng on every CPU, bounded by its own time-out; ended with the test."""
    started = []

    def start(seconds):
        process = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count() or 1), "--timeout", "%ds" % seconds,
                                    "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        started.append(process)
        return process

    yield start
    for process in started:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


@pytest.mark.bound(1200)
def test_an_idle_link_to_a_live_server_stays_up_for_five_minutes_under_load(agent, monitor, registered_files,
                                                                            syslog, cpu_load):
    # A live server (a heartbeat every 4 s) that does not answer WebSocket pings: nothing
    # in the agent's protocol asks it to.
    monitor.configure(heartbeat_interval=4, answer_pings=False)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    first = _registration(monitor, "wss", 0, CONNECT_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    load = cpu_load(IDLE_UNDER_LOAD_SECONDS + 60)

    # That the link is NOT closed can only be shown by watching the whole span: the one
    # place where a fixed wait is right.
    time.sleep(IDLE_UNDER_LOAD_SECONDS)
    assert load.poll() is None, "stress-ng ended early"
    mark = monitor.mark()

    assert [r["transport"] for r in monitor.records(event="open")] == ["wss"], monitor.dump()
    assert monitor.records(event="close") == [], monitor.dump()
    assert len(monitor.frames(1300)) == 1
    # The library's own validity pings are off: the silence watchdog is the one rule.
    assert monitor.records(event="ping") == []
    assert not syslog.find(LINK_ENDS, since, pid=pid)
    # The link still carries the agent's heartbeats.
    monitor.wait_frame(1301, since=mark, conn=first["conn"])
    assert agent.stop(pid) == 0


def _go_silent(monitor, peer_link, pid):
    monitor.configure(heartbeat_interval=0)


def _terminate(monitor, peer_link, pid):
    monitor.send({"command": 1142})


def _interface_down(monitor, peer_link, pid):
    # eth0 loses its carrier: wlan0 becomes the control interface.
    peer_link("eth0", "down")


def _send_failure(monitor, peer_link, pid):
    """The next write() system call of each of the agent's threads fails with EPIPE
    (strace's fault injection): on an idle agent that is the link's TLS write."""
    command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=EPIPE:when=1"]
    for task in os.listdir("/proc/%d/task" % pid):
        command += ["-p", task]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


CLOSE_CASES = [
    # name, how the close is brought about, the line that names its reason
    ("silence", _go_silent,
     re.compile(r"^\*serverHeartbeat: heartbeat hasn't been received from server for 10 seconds")),
    ("terminate", _terminate,
     {"wss": "*websocketStart: agent stopping: closing the WebSocket connection",
      "tls": "*server2agentRead: agent stopping: closing the link"}),
    ("interface-down", _interface_down,
     '*checkNetThread: control interface changed from "eth0" to "wlan0": the server link is closed and built again'),
    ("send-failure", _send_failure,
     {"wss": "*ws_callback: WebSocket send failed: closing the connection",
      "tls": "*agent2serverWrite: sending failed: the link is closed and built again"}),
]
# What each transport logs when it closes the link.
LINK_CLOSED = {"wss": re.compile(r"^ws_callback: WebSocket connection closed$"),
               "tls": re.compile(r"^server2agentRead: closing socket\.\.\.$")}


@pytest.mark.parametrize("transport", ["wss", "tls"])
@pytest.mark.parametrize("provoke,reason", [c[1:] for c in CLOSE_CASES], ids=[c[0] for c in CLOSE_CASES])
def test_every_close_the_agent_makes_names_its_reason(agent, monitor, registered_files, syslog, peer_link,
                                                      transport, provoke, reason):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*(monitor.all_args() if transport == "wss" else monitor.tls_args())).pid
    _registration(monitor, transport, 0, FALLBACK_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)

    mark = syslog.mark()
    helper = provoke(monitor, peer_link, pid)
    try:
        expected = reason[transport] if isinstance(reason, dict) else reason
        explained = syslog.wait_for(expected, since=mark, pid=pid, timeout=30)
        closed = syslog.wait_for(LINK_CLOSED[transport], since=mark, pid=pid, timeout=30)
    finally:
        if helper is not None:
            helper.terminate()
            helper.wait()
    assert explained["t"] <= closed["t"]
    # Each close is explained once, and never as one the agent knows nothing about.
    assert not syslog.find(re.compile(r"^\*ws_callback: WebSocket connection ended without"), since, pid=pid)
    if provoke is _terminate:
        assert agent.wait_exit(pid, timeout=30) == 0
    else:
        assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# A failed send loses nothing
# ---------------------------------------------------------------------------

def _fail_each_threads_next_write(pid):
    """strace's fault injection on every thread of the agent: its next write() fails with
    EPIPE. Returns once every thread is traced."""
    command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=EPIPE:when=1"]
    for task in os.listdir("/proc/%d/task" % pid):
        command += ["-p", task]
    return traced_from_start(pid, command)


def _without_lost(message):
    return {k: v for k, v in message.items() if k != "lost"}


FAILED_SEND = re.compile(r"^\*ws_callback: ws_writeJson failed sending message: (\{.*\})$")
# The writer's lines for a message it counted as sent (level 1), and for one that is part
# of an outage (the first one, or a later one), where the replay finds it.
COUNTED_AS_SENT = re.compile(r"^websocketWrite: \(bufferCount2: \d+\) (\{.*\})$")
OUTAGE_LINE = re.compile(r"^websocketWrite: \(bufferCount[15]: \d+\) (\{.*\})$")
REPLAYED_KINDS = (1301, 1311, 1312, 1315)


def test_a_result_whose_wss_send_fails_is_replayed_marked_lost_and_nothing_counted_as_sent_is_missing(
        agent, monitor, registered_files, syslog, ping_tool):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid
    registration = _registration(monitor, "wss", 0, FALLBACK_TIMEOUT)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)

    # One result a second, so that right after a heartbeat the link's next write is a result.
    test_id = 7002
    monitor.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
                  "target": ADDRESS, "interval": 1, "timeout": 1, "count": 600})
    monitor.wait_frame(1311, where=lambda m: m.get("qv_test_id") == test_id)

    failed = None
    for _ in range(3):
        mark = monitor.mark()
        monitor.wait_frame(1301, since=mark, conn=registration["conn"])
        log_mark = syslog.mark()
        helper = _fail_each_threads_next_write(pid)
        try:
            line = syslog.wait_for(FAILED_SEND, since=log_mark, pid=pid, timeout=30)
        finally:
            helper.terminate()
            helper.wait()
        failed_text = FAILED_SEND.search(line["msg"]).group(1)
        registration = _registration(monitor, "wss", mark, RECONNECT_TIMEOUT)
        if json.loads(failed_text)["command"] == 1311:
            failed = json.loads(failed_text)
            break
    assert failed is not None, "the failed write was never a result's"
    assert failed["lost"] == 0

    # The result is part of the outage: logged with the writer's outage lines and inside
    # the window that the replay covers.
    outage = [r for r in syslog.find(OUTAGE_LINE, since=log_mark, pid=pid)
              if json.loads(OUTAGE_LINE.search(r["msg"]).group(1)) == failed]
    assert outage, "the failed result is not logged as part of the outage:\n" + syslog.dump(log_mark)
    window = syslog.wait_for(re.compile(r"^websocketWrite: starttime: (\d+), stoptime: (\d+), lostInterval: "),
                             since=log_mark, pid=pid, timeout=RECONNECT_TIMEOUT)
    start, stop = (int(v) for v in re.search(r"starttime: (\d+), stoptime: (\d+)", window["msg"]).groups())
    assert start <= failed["timestamp"] < stop, (start, failed["timestamp"], stop)

    # After the new registration the server receives it again, marked lost.
    replayed = monitor.wait_frame(1311, since=mark, conn=registration["conn"], timeout=60,
                                  where=lambda m: m["lost"] == 1 and _without_lost(m) == _without_lost(failed))
    assert replayed["json"]["lost"] == 1
    assert not [f for f in monitor.frames(1311, since=mark, conn=registration["conn"])
                if f["json"] == failed], "the failed result went out again unmarked"

    # Nothing the writer counted as sent is missing from what the server received (as
    # sent or replayed), up to the end of the replay.
    syslog.wait_for("lostStrings: exiting...", since=log_mark, pid=pid, timeout=60)
    counted = [json.loads(COUNTED_AS_SENT.search(r["msg"]).group(1))
               for r in syslog.find(COUNTED_AS_SENT, since=since, pid=pid)]
    counted = [m for m in counted if m.get("command") in REPLAYED_KINDS]
    assert failed in counted

    def missing():
        received = {json.dumps(_without_lost(f["json"]), sort_keys=True) for f in monitor.frames()
                    if isinstance(f["json"], dict)}
        return [m for m in counted if json.dumps(_without_lost(m), sort_keys=True) not in received]
    assert poll(lambda: not missing() or None, 30), missing()
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# Either address family
# ---------------------------------------------------------------------------

# The agent's addresses on its control interface (eth0).
AGENT_ADDRESS = {ADDRESS: "10.77.1.2", ADDRESS6: "fd77:1::2"}

SERVER_CASES = [
    # name, the server as given to the agent, the address it registers with
    ("ipv4-literal", ADDRESS, ADDRESS),
    ("ipv4-only-name", "mon4.test.lan", ADDRESS),
    ("ipv6-literal", ADDRESS6, ADDRESS6),
    ("ipv6-only-name", "mon6.test.lan", ADDRESS6),
    # The resolver gives the IPv6 address first in both.
    ("both-ipv6-reachable", "mon46.test.lan", ADDRESS6),
    ("both-ipv6-unreachable", "mon4gone6.test.lan", ADDRESS),
]


@pytest.fixture
def dual_monitor(pki):
    """The monitoring server on the peer's IPv4 and IPv6 addresses."""
    server = Monitor(Path(SBX or "/tmp", "monitor"), pki).start(addresses=(ADDRESS, ADDRESS6))
    yield server
    server.stop()


@pytest.mark.parametrize("server,address", [c[1:] for c in SERVER_CASES], ids=[c[0] for c in SERVER_CASES])
def test_the_websocket_link_reaches_a_server_of_either_address_family_from_the_control_interface(
        agent, dual_monitor, registered_files, syslog, ping_tool, server, address):
    monitor = dual_monitor
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(server, str(TCP_PORT), str(TLS_PORT), str(WSS_PORT)).pid

    registration = _registration(monitor, "wss", 0, FALLBACK_TIMEOUT)
    opened = [r for r in monitor.records(event="open") if r["conn"] == registration["conn"]]
    assert opened and opened[0]["peer"][0] == AGENT_ADDRESS[address], monitor.dump()
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    test_id = 7003
    monitor.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
                  "target": ADDRESS, "interval": 1, "timeout": 1, "count": 2})
    monitor.wait_frame(1311, conn=registration["conn"], where=lambda m: m.get("qv_test_id") == test_id)
    # Neither an unreachable first address nor anything else handed the link to TLS.
    assert [r["transport"] for r in monitor.records(event="open")] == ["wss"], monitor.dump()
    assert not syslog.find("server2agentRead: node registration granted", since, pid=pid)
    # Only an unreachable address fails on the way.
    assert bool(syslog.find(WS_ERROR, since, pid=pid)) == (server == "mon4gone6.test.lan"), syslog.dump(since)
    assert agent.stop(pid) == 0
