"""The server link over TLS and plain TCP against the test monitoring server: the
registration, the reassembly of the server's frames, the clock, reconnection and
re-registration, the outage window, the CA files and the terminate command."""

import json
import os
import re
import time
from pathlib import Path

import pytest

from conftest import PID_FILE, logged_at, poll
from monitor import (ADDRESS, CONNECT_TIMEOUT, PROD_TCP_PORT, RECONNECT_TIMEOUT, TLS_PORT, agent_files,  # noqa: F401
                     monitor, pki, set_stub_answer, stub_calls)

AGENT_UUID = "6f1c2d3e-0000-4000-8000-00000000a6e1"
AGENT_ID = 4242
SERVER_ERROR = re.compile(r"^\*main: command error received from server: (.*)$")
REGISTRATION_MEMBERS = ["command", "agent_build_date", "software_version", "type_name", "sys_name", "node_name",
                        "logged_in_user", "kernel_release", "kernel_version", "os_version", "machine", "timestamp",
                        "network_interfaces", "name", "uuid"]
INTERFACE_MEMBERS = ["key", "mac", "vendor", "model", "interface_type"]
START_FILE = Path("/var/log/quorvia/quorvia-agent_startimestamp.txt")
STOP_FILE = Path("/var/log/quorvia/quorvia-agent_stoptimestamp.txt")
SERVER_IP_FILE = Path("/usr/local/quorvia/server_ip.txt")


def now_ms():
    return int(time.time() * 1000)


def check_registration(frame, version_info, begun, agent_id=None):
    """`begun`: a time (epoch seconds) before the link that carried the frame began."""
    message = frame["json"]
    assert list(message) == REGISTRATION_MEMBERS + (["agent_id"] if agent_id is not None else []), message
    system = os.uname()
    assert message["command"] == 1300
    assert (message["software_version"], message["agent_build_date"]) == (version_info["Version"],
                                                                          version_info["Build date"])
    assert (message["sys_name"], message["node_name"], message["kernel_release"], message["kernel_version"],
            message["machine"]) == (system.sysname, "sandbox", system.release, system.version, system.machine)
    assert message["logged_in_user"] == ""
    assert message["os_version"]
    # Made for this link: not before it began, and before the server had it.
    assert int(begun * 1000) <= message["timestamp"] <= frame["t"] * 1000, (begun, message["timestamp"], frame["t"])
    assert (message["name"], message["uuid"]) == ("sandbox-agent \"quoted\"", AGENT_UUID)
    interfaces = message["network_interfaces"]
    assert [list(i) for i in interfaces] == [INTERFACE_MEMBERS] * len(interfaces)
    by_key = {i["key"]: i for i in interfaces}
    assert by_key["eth0"]["mac"] == "b8:27:eb:51:00:01"
    assert by_key["wlan0"]["interface_type"] == "wireless"
    if agent_id is not None:
        assert message["agent_id"] == agent_id


def server_error(marker, pad=0):
    """A server error message (1150): the agent logs it whole, which shows that the
    frame was cut out of the stream and routed."""
    message = {"command": 1150, "marker": marker}
    if pad:
        message["pad"] = ""
        message["pad"] = "x" * (pad - len(json.dumps(message, separators=(",", ":"))))
    return json.dumps(message, separators=(",", ":"))


def frame(text):
    return "%05d%s" % (len(text.encode()), text)


def routed(syslog, since, pid, texts, timeout=30):
    """Waits until the agent has logged every server error of `texts`; their order."""
    def logged():
        found = [SERVER_ERROR.match(r["msg"]).group(1) for r in syslog.find(SERVER_ERROR, since, pid=pid)]
        return found if all(t in found for t in texts) else None
    found = poll(logged, timeout)
    assert found is not None, "not routed: %s\n%s" % ([t[:80] for t in texts], syslog.dump(since))
    return [t for t in found if t in texts]


@pytest.fixture
def registered_files(agent_files):
    agent_files.configure(uuid=AGENT_UUID, name="sandbox-agent \"quoted\"")
    return agent_files


# ---------------------------------------------------------------------------
# TLS: registration, reassembly, the clock and the terminate command
# ---------------------------------------------------------------------------

def test_tls_link_registers_routes_every_frame_sets_the_clock_and_terminates(
        agent, monitor, registered_files, syslog, version_info):
    since = syslog.mark()
    begun = time.time()
    started = agent.start(*monitor.tls_args())
    pid = started.pid

    registration = monitor.wait_frame(1300)
    assert registration["transport"] == "tls"
    check_registration(registration, version_info, begun)
    syslog.wait_for("setGlobalSocketStateSSLConnect: ENCRYPTED connection established with %s at port %d"
                    % (ADDRESS, TLS_PORT), since=since, pid=pid)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)

    # Several frames in one segment, in order.
    texts = [server_error("one"), server_error("two"), server_error("three")]
    monitor.send(raw="".join(frame(t) for t in texts))
    assert routed(syslog, since, pid, texts) == texts

    # One frame split into single bytes (one TLS record each), prefix included, and
    # frames split across records at odd places.
    split = server_error("split")
    monitor.send(text=split, mode="bytes")
    chunked = [server_error("chunk-%d" % i) for i in range(4)]
    monitor.send(raw="".join(frame(t) for t in chunked), mode="chunks", chunk=7)
    routed(syslog, since, pid, [split] + chunked)

    # The largest frame the server may send.
    largest = server_error("largest", pad=32762)
    assert len(largest) == 32762
    monitor.send(text=largest)
    routed(syslog, since, pid, [largest])

    # An oversized frame is skipped, and the stream goes on with the next one.
    after = server_error("after-oversized")
    monitor.send(raw="40000" + "x" * 40000 + frame(after), mode="chunks", chunk=16384)
    routed(syslog, since, pid, [after])
    syslog.wait_for(re.compile(r"frame length 40000 above 32762, skipping its payload"), since=since, pid=pid)

    # The clock: 170 s off is left alone, 190 s off is set (through the date stub).
    monitor.send({"command": 1101, "timestamp": now_ms() + 170000})
    marker = server_error("clock-1")
    monitor.send(text=marker)
    routed(syslog, since, pid, [marker])
    assert stub_calls("date") == []
    ahead = now_ms() + 190000
    monitor.send({"command": 1101, "timestamp": ahead})
    syslog.wait_for('*setSystemTime: Date set to ""', since=since, pid=pid)
    assert stub_calls("date") == ["--set @%d" % (ahead // 1000)]
    syslog.wait_for("setSystemTime: timeout -s 9 -k 3 3 date --set @%d" % (ahead // 1000), since=since, pid=pid)
    # A clock command that fails is reported as failed.
    set_stub_answer("date", status=1)
    monitor.send({"command": 1101, "timestamp": ahead + 1000})
    syslog.wait_for("*setSystemTime: commandExecuteGetResult failed with command: timeout -s 9 -k 3 3 date --set @%d"
                    % (ahead // 1000 + 1), since=since, pid=pid)

    # Terminate: the orderly shutdown, status 0, no pid file.
    monitor.send({"command": 1142})
    assert agent.wait_exit(pid, timeout=30) == 0
    assert not PID_FILE.exists()
    syslog.barrier()
    assert not syslog.find(re.compile(r"SIGPIPE|node registration failed"), since, pid=pid)


# ---------------------------------------------------------------------------
# A stop during a TLS handshake the server never answers
# ---------------------------------------------------------------------------

# The orderly shutdown's bound, on the agent's own stamps (whole seconds).
STOP_DURING_HANDSHAKE_SECONDS = 10


def test_a_stop_during_a_tls_handshake_without_an_answer_ends_the_agent_within_its_bound(
        agent, monitor, registered_files, syslog):
    monitor.tls(silent=True)
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    monitor.wait_event("silent")
    syslog.wait_for("setGlobalSocketStateSSLConnect: TCP connection established", since=since, pid=pid)

    # The handshake waits for a ServerHello that never comes.
    mark = syslog.mark()
    assert agent.stop(pid, timeout=60) == 0
    asked = syslog.wait_for(re.compile(r"^main: Terminating all tests "), since=mark, pid=pid)
    ended = syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % pid), since=mark, pid=pid)
    assert (logged_at(ended) - logged_at(asked)) % 86400 <= STOP_DURING_HANDSHAKE_SECONDS, (asked["raw"], ended["raw"])
    syslog.wait_for("*setGlobalSocketStateSSLConnect: agent stopping: SSL handshake abandoned", since=mark, pid=pid)
    # Every thread ended: none is left behind by the shutdown.
    syslog.wait_for("main: Running threads (processID: %d): 0" % pid, since=mark, pid=pid)
    assert not syslog.find(re.compile(r"failed trials to stop"), since, pid=pid)
    assert not syslog.find(re.compile(r"SSL handshake failed|SSL handshake succeeded"), since, pid=pid)
    assert not PID_FILE.exists()


# ---------------------------------------------------------------------------
# Plain TCP: reconnection, re-registration and the outage window
# ---------------------------------------------------------------------------

def test_plain_tcp_link_reregisters_after_a_server_close_and_sends_nothing_before(
        agent, monitor, registered_files, syslog, version_info):
    registered_files.configure("prod", uuid=AGENT_UUID, name="sandbox-agent \"quoted\"",
                               control_interface="eth0", test_interface="wlan0")
    # A host name on the command line gives way to the server-address file.
    registered_files.write(SERVER_IP_FILE, ADDRESS + "\n")
    for path in (START_FILE, STOP_FILE):
        path.unlink(missing_ok=True)
    since = syslog.mark()
    begun = time.time()
    pid = agent.start("monitor.invalid", str(PROD_TCP_PORT)).pid

    first = monitor.wait_frame(1300)
    assert first["transport"] == "tcp"
    check_registration(first, version_info, begun)
    syslog.wait_for("setGlobalSocketStateSSLConnect: UNENCRYPTED connection established with %s at port %d"
                    % (ADDRESS, PROD_TCP_PORT), ident="qvagent_prod", since=since, pid=pid)
    # A server heartbeat without a time gets an agent error, which goes out once the
    # agent is registered; the first delivery empties both window files.
    monitor.send({"command": 1101})
    monitor.wait_frame(1350, where=lambda m: m["error_message"].endswith("Invalid timestamp: 0"))
    assert poll(lambda: START_FILE.exists() and STOP_FILE.exists(), 30)
    assert (START_FILE.read_text(), STOP_FILE.read_text()) == ("0\n", "0\n")

    # The server closes the link and holds back its next reply: the agent registers again
    # (with its UID) and sends nothing before the reply.
    monitor.configure(reply=None)
    mark = monitor.mark()
    closing = time.time()           # the new link begins after the old one is closed
    monitor.close(conn=first["conn"])
    syslog.wait_for("server2agentRead: server has issued a close", since=since, pid=pid)
    second = monitor.wait_frame(1300, since=mark, timeout=RECONNECT_TIMEOUT)
    assert second["conn"] != first["conn"]
    check_registration(second, version_info, closing, agent_id=AGENT_ID)

    monitor.send({"command": 1101})
    # The error is dropped; it or a heartbeat taken before it opened the outage.
    syslog.wait_for(re.compile(r"^agent2serverWrite: \(bufferCount[15]: \d+\) \{\"command\":1350,"),
                    since=since, pid=pid)
    began = syslog.find(re.compile(r"^agent2serverWrite: \(bufferCount5: \d+\) \{"), since, pid=pid)
    assert len(began) == 1, began
    dropped_at = json.loads(began[0]["msg"].split(") ", 1)[1])["timestamp"]
    assert poll(lambda: START_FILE.read_text() == "%d\n" % dropped_at, 30), START_FILE.read_text()
    assert int(STOP_FILE.read_text()) >= dropped_at

    reply_mark = monitor.mark()
    monitor.send({"command": 1100, "agent_id": AGENT_ID, "timestamp": now_ms(), "lost_interval": 100})
    monitor.send({"command": 1101})
    monitor.wait_frame(1350, since=reply_mark)
    errors_on_new_link = monitor.frames(1350, since=mark)
    assert [f["t"] for f in errors_on_new_link] == [f["t"] for f in monitor.frames(1350, since=reply_mark)]
    # Both files are 0 again once the replay of the outage is done.
    assert poll(lambda: (START_FILE.read_text(), STOP_FILE.read_text()) == ("0\n", "0\n"), 90)

    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# CA files and server certificates
# ---------------------------------------------------------------------------

CA_CASES = [
    # name, first CA file, second CA file, server certificate, registers, lines logged
    ("unknown-ca", "ca", None, "other-server", False,
     [re.compile(r"^\*verifyCallback: error code 20: unable to get local issuer certificate -- The agent has an "
                 r"invalid certificate\.")]),
    ("not-yet-valid", "ca", None, "future-server", True,
     ["*verifyCallback: error code 9: certificate is not yet valid (ignored)"]),
    ("expired", "ca", None, "expired-server", False, ["*verifyCallback: error code 10: certificate has expired"]),
    ("second-file-only", None, "ca", "server", True, ["verifyCallback: preverification succeeded: CN = test-ca"]),
    ("first-file-broken", "not a certificate\n", "ca", "server", False,
     [re.compile(r"^\*connectionStart SSL_CTX_load_verify_locations \(/etc/quorvia/quorvia-agent\.pem\) failed: ")]),
]


@pytest.mark.parametrize("first,second,certificate,registers,lines",
                         [c[1:] for c in CA_CASES], ids=[c[0] for c in CA_CASES])
def test_ca_files_and_server_certificates(agent, monitor, registered_files, syslog,
                                          first, second, certificate, registers, lines):
    registered_files.trust(first=first, second=second)
    monitor.use_certificate(certificate)
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid

    if registers:
        monitor.wait_frame(1300)
    else:
        monitor.wait_event("tls_error")
        syslog.wait_for(re.compile(r"^\*setGlobalSocketStateSSLConnect: SSL_connect failed: SSL_ERROR_SSL: "
                                   r"certificate verify failed$"), since=since, pid=pid)
    for line in lines:
        syslog.wait_for(line, since=since, pid=pid)
    assert agent.stop(pid) == 0
    if not registers:
        assert monitor.frames() == []
