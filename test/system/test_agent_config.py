"""The agent configuration file and its backup at start-up: the backup is created
next to the file, a changed valid file refreshes it, and a broken file is restored
from it, each step logged."""

import os
import re
import stat
from pathlib import Path

import pytest

INFO = Path("/usr/local/quorvia/qvagent_info_prod.txt")
CONF = Path("/etc/quorvia/quorvia-agent.conf")
CA_SSL = Path("/etc/ssl/certs/quorvia.pem")
CA_QUORVIA = Path("/etc/quorvia/quorvia-agent.pem")
SERVER = "mon.test.lan"
CHECK = "checkRestoreConfigurationFile"


def backup_of(path):
    return Path(str(path) + ".bak")


def temporary_of(path):
    return Path(str(path) + ".temp")


# Every file the start-up check reads or writes, and the CA files that choose it.
TOUCHED = [INFO, backup_of(INFO), temporary_of(INFO), temporary_of(backup_of(INFO)),
           CONF, backup_of(CONF), temporary_of(CONF), temporary_of(backup_of(CONF)),
           CA_SSL, CA_QUORVIA]

GOOD = '{\n  "host": "mon.test.lan",\n  "port": 20019,\n  "secure_port": 20020\n}\n'
CHANGED = '{\n  "host": "10.77.1.1",\n  "port": 20019,\n  "secure_port": 20020\n}\n'
NO_HOST = '{\n  "port": 20019\n}\n'
BROKEN = {
    "truncated": '{\n  "host": "mon.test.lan",\n  "port": 200',
    "empty-host": '{\n  "host": "",\n  "port": 20019\n}\n',
    "not-an-object": '["mon.test.lan"]\n',
    "empty-file": "",
}


@pytest.fixture(autouse=True)
def configuration_files():
    """Start each test without any of the files and put back what was there."""
    saved = {}
    for path in TOUCHED:
        if path.exists():
            st = path.stat()
            saved[path] = (path.read_bytes(), stat.S_IMODE(st.st_mode))
            path.unlink()
    made = [d for d in (INFO.parent, CONF.parent) if not d.exists()]
    for d in made:
        d.mkdir(parents=True)
    yield
    for path in TOUCHED:
        path.unlink(missing_ok=True)
    for path, (content, mode) in saved.items():
        path.write_bytes(content)
        path.chmod(mode)
    for d in reversed(made):
        try:
            d.rmdir()
        except OSError:
            pass


def write(path, text, mode=0o640):
    path.write_text(text)
    path.chmod(mode)


def mode_of(path):
    return stat.S_IMODE(path.stat().st_mode)


def check_lines(syslog, started, since):
    """The start-up check's records of this daemon, once its last one is in."""
    syslog.wait_for(re.compile(r"^main: argc: "), pid=started.pid, since=since)
    own = re.compile(r"^\*?%s: " % CHECK)
    return [r["msg"] for r in syslog.records(since, pid=started.pid) if own.match(r["msg"])]


def assert_no_temporary_left():
    left = [str(p) for p in TOUCHED if p.name.endswith(".temp") and p.exists()]
    assert not left, left


def test_backup_is_created_next_to_the_file(agent, syslog):
    write(INFO, GOOD, 0o640)
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since) == [
        '%s: Backup file "%s" doesn\'t exist. Creating backup...' % (CHECK, backup_of(INFO)),
        "%s: Backup file created successfully" % CHECK,
    ]
    assert backup_of(INFO).read_text() == GOOD
    assert mode_of(backup_of(INFO)) == 0o640
    assert INFO.read_text() == GOOD
    assert_no_temporary_left()


def test_file_without_host_is_backed_up_too(agent, syslog):
    write(INFO, NO_HOST)
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since)[-1] == "%s: Backup file created successfully" % CHECK
    assert backup_of(INFO).read_text() == NO_HOST


def test_changed_file_refreshes_the_backup(agent, syslog):
    write(INFO, CHANGED, 0o640)
    write(backup_of(INFO), GOOD, 0o600)
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since) == [
        '*%s: Difference detected between "%s" and "%s". Updating backup file...'
        % (CHECK, backup_of(INFO), INFO),
        "%s: Updating backup file successful" % CHECK,
    ]
    assert backup_of(INFO).read_text() == CHANGED
    assert mode_of(backup_of(INFO)) == 0o600        # the replaced backup's mode stays
    assert INFO.read_text() == CHANGED
    assert_no_temporary_left()


@pytest.mark.parametrize("extra", ["", "\n"], ids=["same", "lines-added-at-the-end"])
def test_file_in_step_with_its_backup_is_left_alone(agent, syslog, extra):
    write(INFO, GOOD + extra)
    write(backup_of(INFO), GOOD)
    before = backup_of(INFO).stat().st_ino
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since) == []
    assert backup_of(INFO).stat().st_ino == before  # not even rewritten
    assert INFO.read_text() == GOOD + extra


@pytest.mark.parametrize("broken", list(BROKEN.values()), ids=list(BROKEN))
def test_broken_file_is_restored_from_its_backup(agent, syslog, broken):
    write(INFO, broken, 0o640)
    write(backup_of(INFO), GOOD, 0o600)
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since) == [
        '*%s: Failed to load configuration file "%s". Restoring...' % (CHECK, INFO),
        '*%s: Restoring "%s" from "%s"' % (CHECK, INFO, backup_of(INFO)),
        "*%s: File restored successfully" % CHECK,
    ]
    assert INFO.read_text() == GOOD
    assert mode_of(INFO) == 0o640                   # the restored file keeps its mode
    assert backup_of(INFO).read_text() == GOOD
    assert_no_temporary_left()


def test_broken_file_without_backup_stays_as_it_is(agent, syslog):
    write(INFO, BROKEN["truncated"])
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since) == [
        '*%s: Failed to load configuration file "%s". Restoring...' % (CHECK, INFO),
        '*%s: File "%s" doesn\'t exist. Can\'t restore...' % (CHECK, backup_of(INFO)),
    ]
    assert INFO.read_text() == BROKEN["truncated"]
    assert not backup_of(INFO).exists()


def test_backup_that_does_not_load_either_fails_the_restore(agent, syslog):
    write(INFO, BROKEN["truncated"])
    write(backup_of(INFO), BROKEN["empty-host"])
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    lines = check_lines(syslog, started, since)
    assert lines[-1] == "*%s: Failed to restore file" % CHECK
    syslog.wait_for("*main: checkRestoreConfigurationFile failed", pid=started.pid, since=since)


# Which file is guarded when neither configuration file exists: the CA file that is
# installed tells which of the two the agent was set up with.
MISSING = [
    # CA file present, guarded file, extra first line
    (CA_SSL, INFO, None),
    (CA_QUORVIA, CONF, None),
    (None, INFO, '*%s: Configuration file "%s" or "%s" not found. Using default: "%s"'
     % (CHECK, INFO, CONF, INFO)),
]


@pytest.mark.parametrize("ca,guarded,first", MISSING, ids=["ssl-ca", "quorvia-ca", "no-ca"])
def test_missing_file_is_restored_where_the_ca_file_points(agent, syslog, ca, guarded, first):
    if ca is not None:
        write(ca, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", 0o644)
    write(backup_of(guarded), GOOD, 0o640)
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    expected = [
        '*%s: Failed to load configuration file "%s". Restoring...' % (CHECK, guarded),
        '*%s: Restoring "%s" from "%s"' % (CHECK, guarded, backup_of(guarded)),
        "*%s: File restored successfully" % CHECK,
    ]
    assert check_lines(syslog, started, since) == ([first] if first else []) + expected
    assert guarded.read_text() == GOOD
    assert mode_of(guarded) == 0o640                 # a new file takes the backup's mode


def test_prod_file_is_preferred_over_the_etc_file(agent, syslog):
    write(INFO, GOOD)
    write(CONF, BROKEN["truncated"])
    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert check_lines(syslog, started, since)[0] == (
        '%s: Backup file "%s" doesn\'t exist. Creating backup...' % (CHECK, backup_of(INFO)))
    assert not backup_of(CONF).exists()
    assert CONF.read_text() == BROKEN["truncated"]
