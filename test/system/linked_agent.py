"""One agent registered with one monitoring server for a whole test module: the
administration tests (system commands, terminal sessions) share it, and each test finds
it running (a fresh one when a test has ended it)."""

import contextlib
import os
import signal
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import PID_FILE, SBX, Agent, Syslog, agent_pids, poll
from monitor import STUB_CALLS, AgentFiles, Monitor

AGENT_ID = 4242


@dataclass
class LinkedAgent:
    monitor: Monitor
    agent: Agent
    syslog: Syslog
    pid: int = 0

    def running(self):
        return self.pid in agent_pids()

    def ensure_running(self):
        if self.pid and self.running():
            return
        self.kill()
        since = self.syslog.mark()
        self.pid = self.agent.start(*self.monitor.tls_args()).pid
        self.syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=self.pid, timeout=45)

    def kill(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.agent.pids.discard(self.pid)
        PID_FILE.unlink(missing_ok=True)
        self.pid = 0

    def messages(self, command, since=0, where=None):
        return [f["json"] for f in self.monitor.frames(command, since) if where is None or where(f["json"])]

    def wait_messages(self, command, done, since=0, timeout=10, where=None):
        """The messages `command` since `since` once done(messages) holds."""
        found = poll(lambda: done(self.messages(command, since, where)) and self.messages(command, since, where),
                     timeout)
        if not found:
            pytest.fail("no complete %s answer within %ss; the server recorded:\n%s"
                        % (command, timeout, self.monitor.dump(since)), pytrace=False)
        return found


@contextlib.contextmanager
def linked_session(agent_binary, pki, state="monitor", prepare=None):
    """The agent's files (as `prepare(files)` writes them, else the defaults), a live
    server and the LinkedAgent; all of it undone at the end."""
    files = AgentFiles(pki)
    if prepare is None:
        files.configure()
    else:
        prepare(files)
    files.trust(first="ca")
    server = Monitor(Path(SBX, state), pki).start()
    server.configure(heartbeat_interval=2)    # a live server: the agent keeps the link
    syslog = Syslog()
    link = LinkedAgent(server, Agent(agent_binary, syslog), syslog)
    try:
        yield link
    finally:
        if link.pid and link.running():
            link.agent.stop(link.pid)
        link.agent.cleanup()
        server.stop()
        files.cleanup()
        STUB_CALLS.unlink(missing_ok=True)


@pytest.fixture(scope="module")
def linked_agent(agent_binary, pki):
    with linked_session(agent_binary, pki) as link:
        yield link
