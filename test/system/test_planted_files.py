"""Files that a local user other than root could plant where the agent looks: a program
it runs (the system-command wrappers, the device-detect script and program), the
server-address file whose line replaces where it connects, and the files it writes in
/var/log/quorvia (the watchdog file, the outage window files and their temporaries).

Each is planted as a link to a file of that user's, as a copy writable by others, in a
directory writable by others, or owned by another user. The agent logs that it ignores
what it would run or trust, and goes on as if it were not there; what it writes replaces
the planted name and is never written through it.

The same files owned by root and closed to others are used as before: both wrappers in
test_system_command.py, the detect script and program in test_device_resets.py, the
server-address file and the window files in test_link.py (its plain TCP link test), the
watchdog file in test_device_resets.py, and the capture file (also one planted
beforehand) in test_capture.py."""

import json
import os
import re
from pathlib import Path

import pytest

from conftest import SBX, poll
from linked_agent import linked_agent  # noqa: F401
from monitor import ADDRESS, INFO_FILES, PROD_TCP_PORT, TCP_PORT, TLS_PORT, Monitor, pki  # noqa: F401
from test_system_command import (ENDED, FIRST, RECORDS, SECOND, STARTED, WRAPPER, ended, install, outputs,
                                 recorded, run, states)

IGNORED = "*%s: %s is not owned by root or is writable by others: ignored"
NOBODY = 65534
PLANTED = Path("/tmp/planted")               # the other user's own files
DETECT_SCRIPT = Path("/usr/local/quorvia/detect_device.sh")
DETECT_PROGRAM = Path("/qvdetect_device")
DETECT_RAN = Path(SBX or "/run/sbx", "planted-detect-ran")
DETECTOR = "#!/bin/sh\ntouch %s\necho 0\n" % DETECT_RAN
SERVER_IP_FILE = Path("/usr/local/quorvia/server_ip.txt")
PLANTED_ADDRESS = "10.77.2.1"                # the peer's other side: no server listens there
WATCHDOG_FILE = Path("/var/log/quorvia/qvagent_watchdog.log")
START_FILE = Path("/var/log/quorvia/quorvia-agent_startimestamp.txt")
STOP_FILE = Path("/var/log/quorvia/quorvia-agent_stoptimestamp.txt")
SENTINEL_TEXT = "sentinel\n"

# How a file is planted: a link to the user's own file, a copy others may write, a copy
# in a directory others may write, a copy owned by another user.
HOWS = ["link", "writable", "directory", "owned"]


def temporary(path):
    return path.with_name(path.name + ".temp")


@pytest.fixture
def plant():
    """put(path, content, how, mode): plants `content` at `path`; everything planted goes
    again afterwards and every directory gets its mode back."""
    made, modes = [], {}

    def put(path, content, how, mode=0o755):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        if how == "link":
            PLANTED.mkdir(exist_ok=True)
            target = PLANTED / path.name
            target.write_text(content)
            target.chmod(mode)
            made.append(target)
            path.symlink_to(target)
        else:
            path.write_text(content)
            path.chmod(0o777 if how == "writable" else mode)
            if how == "owned":
                os.chown(path, NOBODY, NOBODY)
            if how == "directory":
                modes.setdefault(path.parent, path.parent.stat().st_mode & 0o7777)
                path.parent.chmod(0o777)
        made.append(path)
        return path

    yield put
    for directory, mode in modes.items():
        directory.chmod(mode)
    for path in made:
        path.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# Programs the agent runs: one agent linked to its server for these tests
# ---------------------------------------------------------------------------

@pytest.fixture
def admin(linked_agent):  # noqa: F811
    install()
    for path in (DETECT_SCRIPT, DETECT_PROGRAM, DETECT_RAN):
        path.unlink(missing_ok=True)
    linked_agent.ensure_running()
    yield linked_agent
    install()
    for path in list(RECORDS.glob("*")) + [DETECT_SCRIPT, DETECT_PROGRAM, DETECT_RAN]:
        path.unlink(missing_ok=True)


@pytest.mark.parametrize("how", HOWS)
def test_a_planted_first_wrapper_is_passed_over_for_the_second(admin, plant, syslog, how):
    install(SECOND)
    since = syslog.mark()
    plant(FIRST, WRAPPER, how)
    messages = run(admin, "echo hi")
    assert outputs(messages) == ["hi"]
    assert states(messages) == [STARTED, ENDED]
    assert recorded(SECOND, "arg") == b"echo hi"
    assert recorded(FIRST, "arg") is None
    syslog.wait_for(IGNORED % ("systemCommand", FIRST), since=since, pid=admin.pid)


@pytest.mark.parametrize("how", HOWS)
def test_a_planted_second_wrapper_is_not_run(admin, plant, syslog, how):
    since = syslog.mark()
    plant(SECOND, WRAPPER, how)
    messages = run(admin, "echo none")
    assert outputs(messages) == []
    assert states(messages) == [STARTED, ended(695, 0, "popen failed")]
    assert recorded(SECOND, "arg") is None
    syslog.wait_for(IGNORED % ("systemCommand", SECOND), since=since, pid=admin.pid)


# "/" itself is not opened to others here: everything else would be refused with it.
@pytest.mark.parametrize("path, how", [(DETECT_SCRIPT, how) for how in HOWS] +
                         [(DETECT_PROGRAM, how) for how in HOWS if how != "directory"])
def test_a_planted_detect_program_is_not_run(admin, plant, syslog, path, how):
    since = syslog.mark()
    plant(path, DETECTOR, how)
    # The detection polls every 10 s: the refusal at one poll, and again at the next,
    # which proves that a whole turn went by without running the program.
    ignored = IGNORED % ("detectDevice", path)
    syslog.wait_for(ignored, since=since, pid=admin.pid, timeout=35)
    again = syslog.mark()
    syslog.wait_for(ignored, since=again, pid=admin.pid, timeout=35)
    assert not DETECT_RAN.exists()
    syslog.assert_absent(re.compile(r"^\*detectDevice: commandExecuteGetResult failed"), since=since,
                         pid=admin.pid)


# ---------------------------------------------------------------------------
# Agents of their own, started by each test against the same server
# ---------------------------------------------------------------------------

@pytest.fixture
def solo(linked_agent):  # noqa: F811
    """start(*args): starts an agent of the test's own against the module's server (the
    module's agent is ended first, and starts again when a later test needs it); the
    configuration files are put back afterwards."""
    linked_agent.kill()
    saved = {path: path.read_bytes() if path.exists() else None for path in INFO_FILES.values()}

    def start(*args):
        linked_agent.pid = linked_agent.agent.start(*args).pid
        return linked_agent.pid

    start.monitor = linked_agent.monitor
    yield start
    linked_agent.kill()
    for path, content in saved.items():
        Path("%s.bak" % path).unlink(missing_ok=True)
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)


def configure(environment, **members):
    """The agent configuration file of `environment`, keeping the identity in it."""
    path = INFO_FILES[environment]
    info = json.loads(path.read_text()) if path.exists() else {}
    info.update(members)
    path.write_text(json.dumps(info))


# ---------------------------------------------------------------------------
# The server-address file
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("how", HOWS)
def test_a_planted_server_address_gives_way_to_the_configured_host(solo, plant, syslog, how):
    # The configuration names the server; a trusted address file would replace the name
    # by an address where no server listens.
    configure("default", host="mon.test.lan")
    plant(SERVER_IP_FILE, PLANTED_ADDRESS + "\n", how, mode=0o644)
    since, frames = syslog.mark(), solo.monitor.mark()
    pid = solo("", str(TCP_PORT), str(TLS_PORT))
    # The link comes after the WebSocket side gave up on the configured host: allow for
    # both random waits on a busy machine.
    registration = solo.monitor.wait_frame(1300, since=frames, timeout=60)
    assert registration["json"]["command"] == 1300
    syslog.wait_for(IGNORED % ("connectionStart", SERVER_IP_FILE), since=since, pid=pid)
    syslog.wait_for(IGNORED % ("tcpConnect", SERVER_IP_FILE), since=since, pid=pid)
    syslog.assert_absent(re.compile(re.escape(PLANTED_ADDRESS)), since=since, pid=pid)


# ---------------------------------------------------------------------------
# Files the agent writes
# ---------------------------------------------------------------------------

def agent_wrote(path):
    """`path` is a regular file of root's, closed to others, holding one number."""
    try:
        st = path.lstat()
        text = path.read_text()
    except OSError:
        return False
    return (not path.is_symlink() and st.st_uid == 0 and st.st_mode & 0o022 == 0
            and re.fullmatch(r"\d+\n", text) is not None)


# (where the file is planted, the file the agent writes, the environment)
WRITTEN = [
    (WATCHDOG_FILE, WATCHDOG_FILE, "default"),
    (temporary(WATCHDOG_FILE), WATCHDOG_FILE, "default"),
    (START_FILE, START_FILE, "prod"),
    (temporary(START_FILE), START_FILE, "prod"),
    (STOP_FILE, STOP_FILE, "prod"),
]


@pytest.mark.parametrize("how", ["link", "writable"])
@pytest.mark.parametrize("planted, written, environment", WRITTEN,
                         ids=[p.name for p, _, _ in WRITTEN])
def test_a_file_planted_where_the_agent_writes_is_never_written_through(solo, planted, written, environment, how):
    for path in {planted, written, temporary(written)}:
        path.unlink(missing_ok=True)
    PLANTED.mkdir(exist_ok=True)
    planted.parent.mkdir(parents=True, exist_ok=True)
    sentinel = PLANTED / "sentinel"
    sentinel.write_text(SENTINEL_TEXT)
    kept = None
    try:
        if how == "link":
            planted.symlink_to(sentinel)
        else:
            planted.write_text(SENTINEL_TEXT)
            planted.chmod(0o666)
            os.chown(planted, NOBODY, NOBODY)
            kept = open(planted)            # the planted file itself, whatever its name becomes
        args = (ADDRESS, str(PROD_TCP_PORT)) if environment == "prod" else Monitor.tls_args()
        solo(*args)
        # The watchdog file is written at once; the window files at the first delivery
        # after the registration (the heartbeats).
        assert poll(lambda: agent_wrote(written), 60), (written, written.exists() and written.read_text())
        assert sentinel.read_text() == SENTINEL_TEXT
        if kept is not None:
            assert kept.read() == SENTINEL_TEXT
        if planted != written:
            assert poll(lambda: not planted.exists() and not planted.is_symlink(), 15)
    finally:
        if kept is not None:
            kept.close()
        for path in (planted, written, temporary(written), sentinel):
            path.unlink(missing_ok=True)
