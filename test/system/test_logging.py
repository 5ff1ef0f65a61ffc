"""Logging levels: the level file, its time limits, log-once, and the stop of
logging while the agent log's partition is short of space."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import logged_at, second_of_day

LOCAL_LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")
ETC_LEVEL_FILE = Path("/etc/quorvia/logging_level.txt")
LOG_DIR = Path("/var/log/quorvia")
LOGGING_TURN = 5                            # seconds between two reads of the level file


ARGS = {"prod": ("mon.test.lan", "20019"), "default": ("mon.test.lan", "7000")}
# (ident, PRI of a normal line, PRI of a verbose line): LOCAL1 / LOCAL0, notice / priority 1
IDENTITY = {"prod": ("qvagent_prod", 141, 137), "default": ("qvagent", 133, 129)}
VERBOSE_AT_START = re.compile(r"^getOpenSslVersion: OpenSSL version: OpenSSL 3\.")
# The threads of the server link log their end at level 0.
VERBOSE_AT_EXIT = re.compile(
    r"^(?!(?:connectionStart|websocketStart|websocketWrite|server2agentRead|agent2serverWrite|tcpRead|tcpWrite|rotateLog):)"
    r"\w+: exiting\.\.\.$")


@pytest.fixture
def level_files():
    """Writes logging level files; removes every one of them afterwards."""
    written = []

    def write(content, path=LOCAL_LEVEL_FILE):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content if isinstance(content, str) else json.dumps(content))
        written.append(path)
        return path

    yield write
    for path in (LOCAL_LEVEL_FILE, ETC_LEVEL_FILE):
        path.unlink(missing_ok=True)


@pytest.mark.parametrize("env", ["prod", "default"])
def test_normal_and_verbose_lines_carry_identity_facility_and_priority(agent, syslog, level_files, env):
    ident, normal, verbose = IDENTITY[env]
    level_files({"level": 1})
    since = syslog.mark()
    started = agent.start(*ARGS[env])

    assert (started.banner["ident"], started.banner["pri"]) == (ident, normal)
    line = syslog.wait_for(VERBOSE_AT_START, pid=started.pid, since=since)
    assert (line["ident"], line["pri"], line["facility_name"]) == (ident, verbose, "local1" if env == "prod" else "local0")


def test_verbose_lines_are_dropped_at_level_zero(agent, syslog):
    since = syslog.mark()
    started = agent.start(*ARGS["default"])
    syslog.wait_for(re.compile(r"^main: argc: "), pid=started.pid, since=since)
    assert agent.stop(started.pid) == 0
    syslog.assert_absent(VERBOSE_AT_START, since=since)
    syslog.assert_absent(VERBOSE_AT_EXIT, since=since)
    assert {r["pri"] for r in syslog.records(since, pid=started.pid)} == {133}


@pytest.mark.parametrize("files, level", [
    ({LOCAL_LEVEL_FILE: 1}, 1),
    ({ETC_LEVEL_FILE: 2}, 2),
    ({LOCAL_LEVEL_FILE: 1, ETC_LEVEL_FILE: 2}, 1),       # /usr/local/quorvia comes first
])
def test_level_file_raises_the_level_within_one_turn(agent, syslog, level_files, files, level):
    since = syslog.mark()
    started = agent.start(*ARGS["default"])
    syslog.wait_for("updateLoggingLevel started!!", pid=started.pid, since=since)
    written = second_of_day()
    for path, value in files.items():
        level_files({"level": value}, path)
    changed = syslog.wait_for("updateLoggingLevel: setting logging level to %d" % level,
                              pid=started.pid, since=since, timeout=60)
    # Within one turn of the file's change, by the agent's own log (whole seconds).
    assert (logged_at(changed) - written) % 86400 <= LOGGING_TURN + 1, (written, changed["raw"])
    # The diagnostics are written before the new level applies.
    uid = syslog.wait_for(re.compile(r"^logDiagnostics: globalAgentUID: +-1$"), pid=started.pid, since=since)
    assert uid["t"] >= changed["t"]
    assert agent.stop(started.pid) == 0
    exits = syslog.find(VERBOSE_AT_EXIT, since=since, pid=started.pid)
    assert exits and {r["pri"] for r in exits} == {129}


def test_level_outside_its_time_window_stays_zero(agent, syslog, level_files):
    level_files({"level": 1, "start_epoch": 1000000000, "stop_epoch": 1500000000})
    since = syslog.mark()
    started = agent.start(*ARGS["default"])
    syslog.wait_for("updateLoggingLevel started!!", pid=started.pid, since=since)
    assert agent.stop(started.pid) == 0
    # The start-up took the file's level as it stands; the first turn closed the window.
    syslog.assert_absent(VERBOSE_AT_EXIT, since=since)


def test_log_once_file_is_removed_when_its_duration_ends(agent, syslog, level_files):
    path = level_files({"level": 1, "duration": 5, "log_once": True})
    since = syslog.mark()
    started = agent.start(*ARGS["default"])
    syslog.wait_for(VERBOSE_AT_START, pid=started.pid, since=since)
    removing = syslog.wait_for('updateLoggingLevel: removing logging level information file "%s"' % path,
                               pid=started.pid, since=since, timeout=60)
    # The removal follows its log line; the next turn's line comes after the removal.
    level = syslog.wait_for("updateLoggingLevel: setting logging level to 0", pid=started.pid, since=since, timeout=60)
    assert not path.exists()
    # The thread's first turn counts the 5 s, its second removes the file, its third sees
    # it gone: a turn apart each, by the agent's own log (whole seconds), with a margin
    # for a busy machine.
    begun = syslog.wait_for("updateLoggingLevel started!!", pid=started.pid, since=since)
    turns = [(logged_at(later) - logged_at(earlier)) % 86400 for earlier, later in ((begun, removing), (removing, level))]
    assert all(LOGGING_TURN - 1 <= turn <= LOGGING_TURN + 2 for turn in turns), (begun["raw"], removing["raw"],
                                                                                 level["raw"])
    assert agent.stop(started.pid) == 0
    syslog.assert_absent(VERBOSE_AT_EXIT, since=since)


@pytest.fixture
def small_log_partition():
    """A 2 MiB tmpfs on the agent log's directory; `grow()` makes it roomy."""
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "quorvia-log", str(LOG_DIR)], check=True)

    class Partition:
        @staticmethod
        def grow():
            subprocess.run(["mount", "-o", "remount,size=1g", str(LOG_DIR)], check=True)

    yield Partition
    subprocess.run(["umount", "-l", str(LOG_DIR)], check=True)


def test_short_log_partition_stops_logging_until_space_returns(agent, syslog, level_files, small_log_partition):
    since = syslog.mark()
    started = agent.start(*ARGS["default"])
    stop = syslog.wait_for(re.compile(
        r'^\*updateLoggingLevel: disk partition free space: "/var/log/quorvia/quorvia-agent\.log" '
        r"\d+ bytes \(\d+\.\d\d%\) < limit 100000000 bytes \(5\.00%\)\. Stopping logging\.\.\.$"),
        pid=started.pid, since=since)

    # While stopped, a new level in the file turns nothing back on: not even its own line.
    # A line another thread had begun to log as the stop came may still follow it.
    time.sleep(1)                             # for such a line only; nothing else is awaited
    syslog.barrier()
    mark = syslog.mark()
    level_files({"level": 1})
    time.sleep(LOGGING_TURN + 1)              # a whole turn reads the file and stays silent
    syslog.assert_absent(since=mark, pid=started.pid)

    grown = second_of_day()
    small_log_partition.grow()
    restarted = syslog.wait_for(re.compile(
        r'^\*updateLoggingLevel: disk partition free space: "/var/log/quorvia/quorvia-agent\.log" '
        r"\d+ bytes \(\d+\.\d\d%\) > limit 100000000 bytes \(5\.00%\)\. Starting logging\.\.\.$"),
        pid=started.pid, since=mark, timeout=60)
    # Within one turn of the space's return, by the agent's own log (whole seconds).
    assert (logged_at(restarted) - grown) % 86400 <= LOGGING_TURN + 1, (grown, restarted["raw"])
    assert len(syslog.find(re.compile(r"Stopping logging"), since=since, pid=started.pid)) == 1
    assert stop["pri"] == 133
    # The level asked for meanwhile applies from the restart: verbose lines pass at exit.
    assert agent.stop(started.pid) == 0
    assert syslog.find(VERBOSE_AT_EXIT, since=mark, pid=started.pid)
