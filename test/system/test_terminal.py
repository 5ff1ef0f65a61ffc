"""Terminal sessions (1114 in, 1314 out) end to end: a login shell of the agent's own
account through the real sudo and su under a pseudo-terminal."""

import os
import pwd
import re
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import poll, stamp_epoch
from linked_agent import AGENT_ID, linked_agent  # noqa: F401
from monitor import pki  # noqa: F401

HOSTS = Path("/etc/hosts")
HOSTS_LINE = "127.0.1.1 sandbox\n"
LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")
SESSION = 2 ** 62 + 5


@pytest.fixture(scope="module")
def account(agent_binary):
    """The agent's account and the host name line sudo wants (the sandbox's overlay only)."""
    made = False
    try:
        pwd.getpwnam("quorvia")
    except KeyError:
        subprocess.run(["useradd", "-m", "quorvia"], check=True)
        made = True
    hosts = HOSTS.read_text()
    if HOSTS_LINE not in hosts:
        HOSTS.write_text(hosts + HOSTS_LINE)
    yield pwd.getpwnam("quorvia")
    HOSTS.write_text(hosts)
    if made:
        subprocess.run(["userdel", "-r", "quorvia"], check=False, stderr=subprocess.DEVNULL)


SESSION_STARTED = re.compile(r"^executePty: started!!$")
SESSION_ENDED = re.compile(r"^executePty: pid: \d+, exiting \(sessionID:\d+\)\.\.\.$")


@pytest.fixture
def term(linked_agent, account):
    linked_agent.ensure_running()
    mark = linked_agent.syslog.mark()
    yield linked_agent
    LEVEL_FILE.unlink(missing_ok=True)
    # No session outlives its test: its shell is gone, and the agent has let the session
    # go (a session whose shell has just ended still takes keys for its id until then).
    if linked_agent.running():
        poll(lambda: not account_processes(account), 30)
        pid = linked_agent.pid
        poll(lambda: len(linked_agent.syslog.find(SESSION_ENDED, since=mark, pid=pid))
             >= len(linked_agent.syslog.find(SESSION_STARTED, since=mark, pid=pid)), 30)
    # Whatever a failed test left running in its session ends with it.
    for pid, _ in account_processes(account):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def account_processes(account):
    """Processes running as the agent's account, or sudo's, that have not ended."""
    found = []
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            status = (p / "status").read_text()
            comm = (p / "comm").read_text().strip()
        except OSError:
            continue
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        zombie = re.search(r"^State:\s+Z", status, re.M)
        if not zombie and (uid == account.pw_uid or comm in ("sudo", "su")):
            found.append((int(p.name), comm))
    return found


def send(term, session=SESSION, keys=None, **members):
    message = {"command": 1114, "session_id": session, **members}
    if keys is not None:
        message["data"] = urllib.parse.quote(keys, safe="")
    term.monitor.send(message)


def output(term, session=SESSION, since=0):
    frames = term.messages(1314, since, where=lambda m: m.get("session_id") == session)
    return "".join(urllib.parse.unquote(m["data"]) for m in frames)


def wait_output(term, pattern, session=SESSION, since=0, timeout=60):
    text = poll(lambda: re.search(pattern, output(term, session, since)) and output(term, session, since), timeout)
    assert text, "no %r in the session's output:\n%r\nserver:\n%s" % (pattern, output(term, session, since),
                                                                        term.monitor.dump(since))
    return text


def wait_size(term, size, since):
    """Asks the shell for its terminal's size until it answers `size`. The shell runs under
    sudo's own terminal, and sudo passes a resize on when it handles its SIGWINCH: on a
    busy machine that can come after keys sent right behind the resize."""
    def answered():
        mark = term.monitor.mark()
        send(term, keys="stty size\n")
        answer = poll(lambda: re.search(r"\d+ \d+", output(term, since=mark)), 30)
        return answer is not None and answer.group(0) == size
    assert poll(answered, 60, step=0.5), "no %r in the session's output:\n%r" % (size, output(term, since=since))


def open_session(term, session=SESSION, **size):
    since = term.monitor.mark()
    send(term, session=session, keys="echo opening-keys\n", **size)
    # The login shell's first prompt.
    wait_output(term, r"[$#] ?$", session=session, since=since)
    return since


def test_a_session_is_a_login_shell_of_the_agents_account_in_a_color_terminal(term, account, syslog):
    since = open_session(term, rows=30, cols=100)
    send(term, keys="id; echo $TERM; stty size\n")
    text = wait_output(term, r"30 100", since=since)
    assert "(quorvia)" in text and "xterm-color" in text
    assert "opening-keys" not in text
    frame = term.messages(1314, since)[0]
    assert list(frame) == ["command", "agent_id", "session_id", "timestamp", "data"]
    assert (frame["command"], frame["agent_id"], frame["session_id"]) == (1314, AGENT_ID, SESSION)

    mark = term.monitor.mark()
    send(term, rows=50, cols=100)
    wait_size(term, "50 100", mark)
    mark = term.monitor.mark()
    send(term, rows=20, cols=0)
    send(term, keys="stty size\n")
    wait_output(term, r"50 100", since=mark)

    send(term, keys="exit\n")
    syslog.wait_for(re.compile(r"^executePty: pid: %d, exiting \(sessionID:%d\)\.\.\.$" % (term.pid, SESSION)),
                    pid=term.pid, timeout=60)
    syslog.wait_for("*executePty: readBytes = 0", pid=term.pid)
    assert poll(lambda: not account_processes(account), 30), account_processes(account)
    assert term.running()


def test_a_message_without_data_or_size_opens_no_second_session(term, syslog):
    since = open_session(term)
    mark = syslog.mark()
    send(term, session=SESSION)
    send(term, keys="echo one-shell\n")
    wait_output(term, r"one-shell\r?\n", since=since)
    syslog.barrier()
    assert syslog.find("executePty: started!!", since=mark, pid=term.pid) == []
    send(term, keys="exit\n")
    syslog.wait_for(re.compile(r"^executePty: pid: \d+, exiting"), since=mark, pid=term.pid, timeout=60)


def test_keys_typed_at_level_one_stay_out_of_the_log(term, syslog):
    LEVEL_FILE.parent.mkdir(parents=True, exist_ok=True)
    LEVEL_FILE.write_text('{"level": 1}')
    syslog.wait_for("updateLoggingLevel: setting logging level to 1", pid=term.pid, timeout=60)
    since = open_session(term)
    # As at a password prompt: nothing typed is echoed.
    send(term, keys="stty -echo; read -r secret; echo read-done\n")
    mark = syslog.mark()
    send(term, keys="hunter2-s3cret\n")
    wait_output(term, r"read-done", since=since)
    syslog.wait_for(re.compile(r'^main: receivedCommand: .*"data": ?"\(Not printed\)"'), since=mark, pid=term.pid)
    syslog.barrier()
    assert syslog.find(re.compile("hunter2")) == []
    send(term, keys="exit\n")
    syslog.wait_for(re.compile(r"^executePty: pid: \d+, exiting"), since=mark, pid=term.pid, timeout=60)


def test_terminate_with_a_session_open_ends_it_and_exits_0(term, account):
    open_session(term)
    assert account_processes(account)
    term.monitor.send({"command": 1142})
    assert term.agent.wait_exit(term.pid, timeout=30) == 0
    term.agent.pids.discard(term.pid)
    term.pid = 0
    assert poll(lambda: not account_processes(account), 30), account_processes(account)


# The flood: `yes` cut at FLOOD_BYTES, so that it ends by itself should the test never
# stop it (a wait that stalls, a stop that never comes); the test stops it once
# FLOOD_SEEN bytes of it have come through. The monitoring server's record of a whole
# flood stays under FLOOD_RECORD_BOUND bytes: each byte of "y\n" is a terminal's
# "y\r\n" percent-encoded in a frame's data, kept both as the frame's text and parsed.
FLOOD_BYTES = 4 * 1024 * 1024
FLOOD_SEEN = 256 * 1024
FLOOD_RECORD_BOUND = 64 * 1024 * 1024


def test_a_flood_of_output_leaves_the_session_and_the_agent_working(term):
    since = open_session(term)
    send(term, keys="yes | head -c %d\n" % FLOOD_BYTES)
    assert poll(lambda: len(output(term, since=since)) >= FLOOD_SEEN, 60), term.monitor.dump(since)
    mark = term.monitor.mark()
    send(term, keys="\x03")
    send(term, keys="echo after-flood\n")
    wait_output(term, r"after-flood\r?\n", since=mark, timeout=60)
    assert term.running()
    send(term, keys="exit\n")


# A paste of 300 KB in terminal data messages of about 30 KB of keys each: letters and
# newlines, lines of 64 bytes.
PASTE_MESSAGE = ("x" * 63 + "\n") * 450
PASTE_MESSAGES = 300 * 1024 // len(PASTE_MESSAGE) + 1
# A second session's login through sudo and su, and its answer, take about a second;
# the bound leaves room for a busy machine (a router held up by a full terminal never
# gets to it).
SECOND_SESSION_BOUND = 10
# The session sees the stop within a turn of a second and hangs its shell up, killing it
# after a grace of 5 s when it is still there; the bound leaves room for a busy machine.
STOP_WITH_SESSION_BOUND = 12
# One "input full" line per burst: a burst ends only when the terminal has taken all that
# waited. A program that reads nothing leaves the terminal room for a few tens of KB at
# most, so of the paste's 11 messages at most about five ever fit (64 KB waiting and the
# terminal's own buffer) and at least six are refused; the router may still run ahead of
# the session's writer at first, which can end a first burst early on a busy machine.
# A line for every refused message would be six or more.
INPUT_FULL_LINES_MAX = 3
INPUT_FULL = re.compile(r"^\*findAndSendPtyData: terminal input full, keys refused until it drains \(session: %d\)$"
                        % SESSION)


@pytest.mark.parametrize("stop", ["terminate", "sigterm"])
def test_a_paste_into_a_program_that_reads_no_keys_holds_up_no_other_message(term, account, syslog, stop):
    since = open_session(term)
    send(term, keys="for i in $(seq 3000); do echo tick; sleep 0.2; done\n")    # ends by itself in 10 min
    wait_output(term, r"tick\r?\n", since=since)
    logged = syslog.mark()
    for _ in range(PASTE_MESSAGES):
        send(term, keys=PASTE_MESSAGE)

    second = SESSION + 1
    mark = term.monitor.mark()
    open_session(term, session=second)
    opened = term.monitor.sent(1114, since=mark)
    send(term, session=second, keys="echo second-$((6 * 7))\n")
    wait_output(term, r"second-42", session=second, since=mark)
    answer = [m for m in term.messages(1314, mark, where=lambda m: m.get("session_id") == second)
              if "second-42" in urllib.parse.unquote(m["data"])][0]
    taken = answer["timestamp"] / 1000 - opened["begun"]
    assert taken <= SECOND_SESSION_BOUND, "the second session answered %.1f s after it was opened" % taken
    # The first session is still open and busy; its full input was refused, logged once
    # a burst.
    mark = term.monitor.mark()
    wait_output(term, r"tick\r?\n", since=mark)
    syslog.barrier()
    assert 1 <= len(syslog.find(INPUT_FULL, since=logged, pid=term.pid)) <= INPUT_FULL_LINES_MAX, \
        syslog.dump(logged)

    stopping = time.time()
    if stop == "terminate":
        mark = term.monitor.mark()
        term.monitor.send({"command": 1142})
        stopping = term.monitor.sent(1142, since=mark)["begun"]
    else:
        os.kill(term.pid, signal.SIGTERM)
    pid = term.pid
    assert term.agent.wait_exit(pid, timeout=60) == 0
    term.pid = 0
    exiting = syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)\.\.\.$" % pid), since=logged, pid=pid)
    assert syslog.find("main: Running threads (processID: %d): 0" % pid, since=logged, pid=pid), syslog.dump(logged)
    taken = stamp_epoch(exiting) - stopping
    assert taken <= STOP_WITH_SESSION_BOUND, "the agent exited %.1f s after the stop" % taken
    assert poll(lambda: not account_processes(account), 30), account_processes(account)
