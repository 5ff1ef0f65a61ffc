"""A stop while the path to the server is dead: every packet between the agent and the
server is dropped, the link stays up on both sides, and nothing answers. The orderly
shutdown (SIGTERM) still ends the agent within its bound, whatever is waiting on that
path: a write of a large result that the server never takes (over TLS or plain TCP), or
the outside tools of the configuration-state report that ask the server's side of the
network."""

import contextlib
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import PID_FILE, SBX, logged_at, poll
from monitor import agent_files, monitor, pki  # noqa: F401

AGENT_ID = 4242
SERVER = "10.77.1.1"
AGENT = "10.77.1.2"
# A link-layer address that no interface has: a frame sent to it is dropped by the
# receiving veth, silently, as a dead path drops it.
NOWHERE = ("02:00:00:00:00:a1", "02:00:00:00:00:a2")

# The orderly shutdown's bound, on the agent's own stamps (whole seconds).
STOP_SECONDS = 10
# The stop comes this long after the path died (or the output began).
STOP_AFTER_SECONDS = 4

WRAPPER = Path("/usr/local/quorvia/system_command_wrapper.sh")
GATE = Path(SBX or "/run/sbx", "dead-path-gate")
OUTPUT_BEGUN = Path(SBX or "/run/sbx", "dead-path-output-begun")
# Eight lines of 30 kB, once the test opens the gate (after the path died).
OUTPUT_COMMAND = ("while [ ! -e %s ]; do sleep 0.05; done; date +%%s.%%N > %s; "
                  "for i in 1 2 3 4 5 6 7 8; do head -c 30000 /dev/zero | tr '\\0' x; echo; done"
                  % (GATE, OUTPUT_BEGUN))


def ip(*argv):
    subprocess.run(["ip", *argv], check=True, stdin=subprocess.DEVNULL, capture_output=True)


@contextlib.contextmanager
def path_to_the_server():
    """Yields (cut_to_server, cut_from_server): each drops every packet of its direction
    between the agent (eth0) and the server from then on. Both come back at the end."""
    cut = []

    def to_server():
        ip("neigh", "replace", SERVER, "lladdr", NOWHERE[0], "dev", "eth0", "nud", "permanent")
        cut.append(("neigh", "del", SERVER, "dev", "eth0"))

    def from_server():
        ip("-n", "peer", "neigh", "replace", AGENT, "lladdr", NOWHERE[1], "dev", "n-eth0", "nud", "permanent")
        cut.append(("-n", "peer", "neigh", "del", AGENT, "dev", "n-eth0"))

    try:
        yield to_server, from_server
    finally:
        for argv in reversed(cut):
            subprocess.run(["ip", *argv], stdin=subprocess.DEVNULL, capture_output=True)


@pytest.fixture
def wrapper():
    GATE.unlink(missing_ok=True)
    OUTPUT_BEGUN.unlink(missing_ok=True)
    WRAPPER.parent.mkdir(parents=True, exist_ok=True)
    WRAPPER.write_text('#!/bin/sh\nexec /bin/sh -c "$1"\n')
    WRAPPER.chmod(0o755)
    yield
    WRAPPER.unlink(missing_ok=True)
    GATE.unlink(missing_ok=True)
    OUTPUT_BEGUN.unlink(missing_ok=True)


def children_named(pid, *names):
    """The agent's children that run one of `names`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            name = (entry / "comm").read_text().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and name in names:
            found.append(name)
    return found


def registration_reply():
    return {"command": 1100, "agent_id": AGENT_ID, "timestamp": int(time.time() * 1000), "lost_interval": 100}


def large_output_begins(transport):
    def begin(agent, monitor, syslog, cut, since):
        """A system command whose output (8 lines of 30 kB) begins once the path is
        dead. Returns when the output has begun (its own stamp, epoch seconds)."""
        pid = agent.start(*(monitor.tls_args() if transport == "tls" else monitor.tcp_args())).pid
        registration = monitor.wait_frame(1300)
        assert registration["transport"] == transport
        syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
        # The reports after the registration are out before the path dies.
        monitor.wait_frame(1312, where=lambda m: m.get("key") == "eth0")
        monitor.wait_frame(1312, where=lambda m: m.get("key") == "wlan0")
        mark = monitor.mark()
        monitor.send({"command": 1113, "system_command": OUTPUT_COMMAND})
        monitor.wait_frame(1313, since=mark, where=lambda m: m.get("command_state") == 201)
        if cut:
            cut[0]()
            cut[1]()
        GATE.touch()
        assert poll(lambda: OUTPUT_BEGUN.exists() and OUTPUT_BEGUN.read_text().strip(), 30), "the output never began"
        return pid, float(OUTPUT_BEGUN.read_text())
    return begin


def a_write_waits(pid, syslog, since):
    """The writer's write waits for room that never comes (a TLS write, or a plain send)."""
    return bool(syslog.find(re.compile(r"^\*(SSLWrite: SSLCode: -1, |writen: send failed \(EAGAIN\))"), since,
                            pid=pid))


def path_dies_after_the_registration_reply(transport):
    def begin(agent, monitor, syslog, cut, since):
        """The reply goes out with the path to the server already dead (the agent's
        own packets are dropped), and the way back dies once it has arrived: the
        configuration-state report after the reply meets a dead path."""
        monitor.configure(reply=None)
        pid = agent.start(*(monitor.tls_args() if transport == "tls" else monitor.wss_args())).pid
        registration = monitor.wait_frame(1300)
        assert registration["transport"] == transport
        if cut:
            cut[0]()
        monitor.send(registration_reply())
        syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
        if cut:
            cut[1]()
        return pid, time.time()
    return begin


def a_lookup_waits(pid, syslog, since):
    """The configuration-state report's public-address lookup waits for an answer."""
    return bool(children_named(pid, "curl", "dig"))


# (how the case begins, whether the path dies, what waits on the dead path at the stop)
CASES = [
    pytest.param(large_output_begins("tls"), True, a_write_waits, id="tls-large-output-dead"),
    pytest.param(large_output_begins("tls"), False, None, id="tls-large-output-clean"),
    pytest.param(large_output_begins("tcp"), True, a_write_waits, id="tcp-large-output-dead"),
    pytest.param(large_output_begins("tcp"), False, None, id="tcp-large-output-clean"),
    pytest.param(path_dies_after_the_registration_reply("tls"), True, a_lookup_waits, id="tls-registration-reply-dead"),
    pytest.param(path_dies_after_the_registration_reply("tls"), False, None, id="tls-registration-reply-clean"),
    pytest.param(path_dies_after_the_registration_reply("wss"), True, a_lookup_waits, id="wss-registration-reply-dead"),
    pytest.param(path_dies_after_the_registration_reply("wss"), False, None, id="wss-registration-reply-clean"),
]


@pytest.mark.parametrize("begin, dead, waiting", CASES)
def test_a_stop_on_a_dead_path_ends_the_agent_within_its_bound(agent, monitor, agent_files, syslog, wrapper,
                                                               begin, dead, waiting):
    since = syslog.mark()
    with path_to_the_server() as cut:
        pid, begun = begin(agent, monitor, syslog, cut if dead else None, since)
        time.sleep(max(0.0, begun + STOP_AFTER_SECONDS - time.time()))
        # The stop finds the agent waiting on the dead path.
        assert waiting is None or waiting(pid, syslog, since), syslog.dump(since)
        mark = syslog.mark()
        assert agent.stop(pid, timeout=90) == 0
    asked = syslog.wait_for(re.compile(r"^main: \w+ received, stopping$"), since=mark, pid=pid)
    ended = syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % pid), since=mark, pid=pid)
    taken = (logged_at(ended) - logged_at(asked)) % 86400
    print("the stop took %d s" % taken)
    assert taken <= STOP_SECONDS, "the stop took %d s:\n%s" % (taken, syslog.dump(mark))
    syslog.wait_for("main: Running threads (processID: %d): 0" % pid, since=mark, pid=pid)
    assert not syslog.find(re.compile(r"failed trials to stop"), since, pid=pid)
    assert not PID_FILE.exists()
