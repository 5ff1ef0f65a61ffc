"""The agent's own state and settings files when one of them is not a regular file: a pipe
(standing in for any file whose open or read would wait) in place of the logging level,
the agent configuration and its backup, the name, the model, a CA file, the stored
hopping group and the outage window files.

The agent opens none of them in a way that waits: it logs the file it did not read, goes
on as when that file cannot be opened, registers (except when the pipe is the CA file
that the TLS link needs) and keeps sending; a stop, SIGTERM or the server's terminate
(1142), ends it with status 0 within the shutdown's bound and without giving up on its
threads. The controls put a regular file in the same place."""

import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

from agent_paths import STORED
from conftest import logged_at
from monitor import (ADDRESS, CA_FILES, CONNECT_TIMEOUT, INFO_FILES, NAME_FILE, PROD_TCP_PORT, agent_files,  # noqa: F401
                     monitor, pki, radio_tools)

AGENT_UUID = "6f1c2d3e-0000-4000-8000-0000000060b0"
LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")
MODEL_FILE = Path("/usr/local/quorvia/qvagent_model.txt")
START_FILE = Path("/var/log/quorvia/quorvia-agent_startimestamp.txt")
STOP_FILE = Path("/var/log/quorvia/quorvia-agent_stoptimestamp.txt")
PROD_BACKUP = Path("%s.bak" % INFO_FILES["prod"])
NOT_READ = "%s is not a regular file: not read"

# The orderly shutdown's bound from its start to its end, on the agent's own stamps
# (whole seconds): each wait looks at the stop at least once a second.
STOP_SECONDS = 5
# How many heartbeats after the registration show that the agent keeps sending.
HEARTBEATS = 2


# (name, path, what a regular file there holds, the environment, whether the agent
# registers with a pipe there). The agent CA file is the first the TLS link loads: when
# it cannot be read the link trusts nothing; the second (the system's) is not needed
# beside a good first one.
ROWS = [
    ("logging-level", LEVEL_FILE, '{"level": 0}\n', "default", True),
    ("configuration", INFO_FILES["prod"], None, "default", True),
    ("configuration-backup", PROD_BACKUP, None, "default", True),
    ("name", NAME_FILE, "sandbox-agent\n", "default", True),
    ("model", MODEL_FILE, "rpi-model-b\n", "default", True),
    ("agent-ca", CA_FILES[0], "ca", "default", False),
    ("system-ca", CA_FILES[1], "ca", "default", True),
    ("hopping-group", STORED, "{}\n", "default", True),
    ("window-start", START_FILE, "0\n", "prod", True),
    ("window-stop", STOP_FILE, "0\n", "prod", True),
]
STOPS = ["SIGTERM", "1142"]
CASES = [pytest.param(path, content, environment, registers, kind, stop, id="%s-%s-%s" % (name, kind, stop))
         for name, path, content, environment, registers in ROWS
         for kind in ("pipe", "regular")
         for stop in STOPS
         # Without a link no terminate can come; the control of the agent CA is the
         # registration of every other row.
         if registers or (kind == "pipe" and stop == "SIGTERM")]


@pytest.fixture
def state_file(agent_files, pki):  # noqa: F811
    """put(path, kind, content, environment): the agent's files for `environment`, then a
    pipe or a regular file at `path`. Whatever was there comes back afterwards; the
    files the start-up check and the writer leave go."""
    saved = {}
    touched = [PROD_BACKUP, Path("%s.temp" % INFO_FILES["prod"]), Path("%s.temp" % PROD_BACKUP),
               Path("%s.temp" % START_FILE), Path("%s.temp" % STOP_FILE)]

    def put(path, kind, content, environment):
        if environment == "prod":
            agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
        else:
            agent_files.configure(uuid=AGENT_UUID)
        agent_files.trust(first="ca")
        for each in [path] + touched:
            if each not in saved:
                saved[each] = each.read_bytes() if each.is_file() else None
            each.unlink(missing_ok=True)
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "pipe":
            os.mkfifo(path, 0o644)
            return
        if content is None:          # the configuration file and its backup: the same text
            content = INFO_FILES["prod"].read_text() if path == PROD_BACKUP else json.dumps(
                {"agent_uuid": AGENT_UUID, "control_interface": "eth0", "test_interface": "wlan0"})
        elif content in pki:
            content = Path(pki[content]).read_text()
        path.write_text(content)
        path.chmod(0o644)

    yield put
    for path, content in saved.items():
        path.unlink(missing_ok=True)
        if content is not None:
            path.write_bytes(content)


def heartbeats_after(monitor, registration):  # noqa: F811
    return [f for f in monitor.frames(1301) if f["t"] >= registration["t"]]


@pytest.mark.parametrize("path, content, environment, registers, kind, stop", CASES)
def test_a_state_file_that_is_not_regular_holds_up_neither_the_start_nor_the_stop(
        agent, monitor, state_file, syslog, radio_tools, path, content, environment, registers, kind,  # noqa: F811
        stop):
    state_file(path, kind, content, environment)
    monitor.configure(heartbeat_interval=2)      # the server speaks: the link stays up
    args = (ADDRESS, str(PROD_TCP_PORT)) if environment == "prod" else monitor.tls_args()
    since = syslog.mark()
    pid = agent.start(*args).pid
    not_read = re.compile(r"^\*\S+: %s$" % re.escape(NOT_READ % path))

    if registers:
        registration = monitor.wait_frame(1300, timeout=CONNECT_TIMEOUT)
        # The agent keeps sending: its heartbeats follow the registration.
        deadline = time.monotonic() + 60
        while len(heartbeats_after(monitor, registration)) < HEARTBEATS and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(heartbeats_after(monitor, registration)) >= HEARTBEATS, monitor.dump()
    if kind == "pipe":
        syslog.wait_for(not_read, since=since, pid=pid, timeout=CONNECT_TIMEOUT)
    else:
        # The links' random waits and the start-up are behind the registration: a regular
        # file has been read by now, or is read the same way as one that was.
        syslog.wait_for(re.compile(r"^main: argc: "), since=since, pid=pid)

    mark = syslog.mark()
    if stop == "SIGTERM":
        os.kill(pid, signal.SIGTERM)
    else:
        monitor.send({"command": 1142})
    assert agent.wait_exit(pid, timeout=60) == 0
    asked = syslog.wait_for(re.compile(r"^main: Terminating all tests "), since=mark, pid=pid)
    ended = syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % pid), since=mark, pid=pid)
    assert (logged_at(ended) - logged_at(asked)) % 86400 <= STOP_SECONDS, (asked["raw"], ended["raw"])
    syslog.wait_for("main: Running threads (processID: %d): 0" % pid, since=mark, pid=pid)
    assert not syslog.find(re.compile(r"failed trials to stop"), since, pid=pid)
    if kind == "regular":
        assert not syslog.find(re.compile(r"is not a regular file"), since, pid=pid)
    if path in (START_FILE, STOP_FILE) and kind == "pipe":
        # The writer put a file of its own in the pipe's place.
        assert path.is_file() and re.fullmatch(r"\d+\n", path.read_text()), path
