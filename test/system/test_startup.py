"""Start-up and shutdown of the agent daemon: command line, environment,
system-log identity, argument validation, pid file and orderly shutdown."""

import os
import re
import stat

import pytest

from conftest import AGENT, PID_FILE, agent_pids

PROD = ("qvagent_prod", 141)        # LOG_LOCAL1 | LOG_NOTICE
DEFAULT = ("qvagent", 133)          # LOG_LOCAL0 | LOG_NOTICE
SERVER = "mon.test.lan"

BANNER = re.compile(
    r"^main: (?P<argv0>.*) started with environment (?P<env>.*), version (?P<version>.*), "
    r"build (?P<build>.*), process ID (?P<pid>-?\d+), git info -> author: (?P<author>.*), "
    r"date: (?P<date>.*), hash: (?P<hash>.*)$")


def argc_line(argc, server="", tcp="", secure="", websocket=""):
    return ("main: argc: %d, server: %s, TCP port: %s, TCP securePort: %s, WebSocket port: %s"
            % (argc, server, tcp, secure, websocket))


def assert_identity(rec, identity):
    ident, pri = identity
    assert (rec["ident"], rec["pri"]) == (ident, pri), rec["raw"]


def logged_before_exit(syslog, pid, since):
    """The records of a daemon that has exited (all of them are in)."""
    syslog.barrier()
    return syslog.records(since, pid=pid)


def position(records, rec):
    return next(i for i, r in enumerate(records) if r == rec)


# ---------------------------------------------------------------------------
# The version option
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arg", ["--version", "-v", "--verbose", "prod-v", "x--versiony"])
def test_version_option_prints_build_record_and_starts_nothing(agent, syslog, arg):
    proc = agent.run(arg)

    assert proc.returncode == 0
    lines = proc.stdout.split("\n")
    assert lines[-1] == "" and len(lines) == 7, proc.stdout          # six lines, each ended
    keys = [line.split(":", 1)[0] for line in lines[:6]]
    assert keys == ["Version", "Build date", "Commit date", "Hash", "Debug", "Daemon"]
    assert lines[4:6] == ["Debug:false", "Daemon:true"]
    assert lines[0] != "Version:"
    syslog.assert_absent()                    # the system log is not even opened
    assert not PID_FILE.exists()
    assert not agent_pids()                   # and no daemon


# ---------------------------------------------------------------------------
# Environment, identity, banner and the argument line
# ---------------------------------------------------------------------------

ENVIRONMENTS = [
    # arguments, environment, identity, argument line
    ((), "prod", PROD, argc_line(1)),
    (("prod",), "prod", PROD, argc_line(2)),
    (("Prod",), "default", DEFAULT, argc_line(2)),
    (("PROD",), "default", DEFAULT, argc_line(2)),
    (("test",), "default", DEFAULT, argc_line(2)),
    (("production",), "default", DEFAULT, argc_line(2)),
    ((SERVER, "20019"), "prod", PROD, argc_line(3, SERVER, "20019")),
    ((SERVER, "7000"), "default", DEFAULT, argc_line(3, SERVER, "7000")),
    ((SERVER, "020019"), "default", DEFAULT, argc_line(3, SERVER, "020019")),
    (("", "20019"), "prod", PROD, argc_line(3, "", "20019")),
    ((SERVER, "7000", "20019"), "default", DEFAULT, argc_line(4, SERVER, "7000", "20019")),
    ((SERVER, "20019", "20020"), "prod", PROD, argc_line(4, SERVER, "20019", "20020")),
    ((SERVER, "20019", "20020", "443"), "prod", PROD,
     argc_line(5, SERVER, "20019", "20020", "443")),
    # boundaries of a valid port: empty, 0, 65535, leading zeros
    ((SERVER, "0", "65535", ""), "default", DEFAULT, argc_line(5, SERVER, "0", "65535", "")),
    (("10.77.1.1", "", "00080", "0"), "default", DEFAULT,
     argc_line(5, "10.77.1.1", "", "00080", "0")),
]


@pytest.mark.parametrize("args,env,identity,line", ENVIRONMENTS,
                         ids=[" ".join(repr(a) for a in c[0]) or "no-args" for c in ENVIRONMENTS])
def test_environment_identity_and_argument_line(agent, syslog, version_info,
                                                args, env, identity, line):
    since = syslog.mark()
    started = agent.start(*args)

    assert started.status == 0
    banner = BANNER.match(started.banner["msg"])
    assert banner, started.banner["raw"]
    assert_identity(started.banner, identity)
    assert banner["argv0"] == AGENT
    assert banner["env"] == env
    assert int(banner["pid"]) == started.pid
    assert (banner["version"], banner["build"], banner["date"], banner["hash"]) == (
        version_info["Version"], version_info["Build date"],
        version_info["Commit date"], version_info["Hash"])

    argc = syslog.wait_for(line, pid=started.pid, since=since)
    assert_identity(argc, identity)
    records = syslog.records(since, pid=started.pid)
    assert position(records, started.banner) < position(records, argc)
    # every record of the daemon carries the chosen identity
    assert {(r["ident"], r["pri"]) for r in records} == {identity}
    assert PID_FILE.read_text() == str(started.pid)


# ---------------------------------------------------------------------------
# Failures of the command line: the invoker sees 0, the daemon exits 1
# ---------------------------------------------------------------------------

USAGE = ('Usage: "{0} <server name or IP> <TCP port number> <secure TCP port number> '
         '<WebSocket port number>" or "{0} prod" or "{0}"')


@pytest.mark.parametrize("argv0", [AGENT, "qvagent"])
@pytest.mark.parametrize("args", [(SERVER, "20019", "20020", "443", "x"),
                                  ("a", "b", "c", "d", "e", "f")], ids=["5-args", "6-args"])
def test_too_many_arguments_log_usage_and_exit_1(agent, syslog, argv0, args):
    since = syslog.mark()
    started = agent.start(*args, argv0=argv0)

    assert started.status == 0
    assert agent.wait_exit(started.pid) == 1
    banner = BANNER.match(started.banner["msg"])
    assert banner and banner["env"] == "" and banner["argv0"] == argv0
    records = logged_before_exit(syslog, started.pid, since)
    msgs = [r["msg"] for r in records]
    assert USAGE.format(argv0) in msgs, msgs
    assert {(r["ident"], r["pri"]) for r in records} == {DEFAULT}   # no environment: LOG_LOCAL0
    assert not any(m.startswith("main: argc: ") for m in msgs)


@pytest.mark.parametrize("length,accepted", [(0, True), (252, True), (253, False), (400, False)])
def test_server_name_length(agent, syslog, length, accepted):
    name = ("s" * length)
    since = syslog.mark()
    started = agent.start(name, "7000")

    assert started.status == 0
    if accepted:
        syslog.wait_for(argc_line(3, name, "7000"), ident="qvagent", pid=started.pid, since=since)
        assert PID_FILE.read_text() == str(started.pid)
    else:
        assert agent.wait_exit(started.pid) == 1
        records = logged_before_exit(syslog, started.pid, since)
        msgs = [r["msg"] for r in records]
        assert ("main: server name (%s) length (%d) too long (server name length < 253). "
                "Exiting..." % (name, length)) in msgs, msgs
        assert {(r["ident"], r["pri"]) for r in records} == {DEFAULT}
        assert not any(m.startswith("main: argc: ") for m in msgs)


# Which message a bad port gives, by argument count and position.
PORT_POSITIONS = [
    # argument count, position of the bad port (1 = TCP port), message of main
    (2, 1, "*main: validatePort failed (tcpPort: {}). Exiting..."),
    (3, 1, "*main: validatePort failed (tcpPort: {})"),
    (3, 2, "*main: validatePort failed (tcp secure port: {}). Exiting..."),
    (4, 1, "*main: validatePort failed (TCP port: {}). Exiting..."),
    (4, 2, "*main: validatePort failed (TCP secure port: {}). Exiting..."),
    (4, 3, "*main: validatePort failed (websocket port: {}). Exiting..."),
]
BAD_PORTS = [
    ("65536", "*validatePort: port value is out of range (65536)"),
    ("99999", "*validatePort: port value is out of range (99999)"),
    ("80a", "*validatePort: port value contains non-digits (80a)"),
    ("-1", "*validatePort: port value contains non-digits (-1)"),
    (" 80", "*validatePort: port value contains non-digits ( 80)"),
    ("--version", "*validatePort: port value contains non-digits (--version)"),
]


@pytest.mark.parametrize("port,reason", BAD_PORTS, ids=[p for p, _ in BAD_PORTS])
@pytest.mark.parametrize("count,index,failure", PORT_POSITIONS,
                         ids=["%d-args-port%d" % (c, i) for c, i, _ in PORT_POSITIONS])
def test_bad_port_exits_1_with_message_of_its_position(agent, syslog, count, index, failure,
                                                       port, reason):
    args = [SERVER, "20019", "20020", "443"][:count]
    args[index] = port
    identity = PROD if args[1] == "20019" else DEFAULT
    since = syslog.mark()
    started = agent.start(*args)

    assert started.status == 0 and started.stdout == ""
    assert agent.wait_exit(started.pid) == 1
    records = logged_before_exit(syslog, started.pid, since)
    msgs = [r["msg"] for r in records]
    # validatePort explains, main gives up, and no later port is looked at
    assert [m for m in msgs if "validatePort" in m] == [reason, failure.format(port)], msgs
    assert {(r["ident"], r["pri"]) for r in records} == {identity}
    assert not any(m.startswith("main: argc: ") for m in msgs)


# ---------------------------------------------------------------------------
# Pid file and orderly shutdown
# ---------------------------------------------------------------------------

def shutdown_sequence(syslog, pid, since):
    """The daemon's records from its shutdown on, checked for order."""
    msgs = [r["msg"] for r in syslog.records(since, pid=pid)]
    first = "main: Terminating all tests (processID: %d)" % pid
    assert first in msgs, msgs
    tail = msgs[msgs.index(first):]
    assert tail[-1] == "main: %s: exiting (processID: %d)..." % (AGENT, pid), tail

    def index(pattern):
        found = [i for i, m in enumerate(tail) if re.fullmatch(pattern, m)]
        assert found, "%r not in %r" % (pattern, tail)
        return found

    tests_done = index(r"main: Running tests \(processID: %d\): 0" % pid)[0]
    terminating = index(r"main: Terminating all threads \(processID: %d\): (\d+)" % pid)
    running = index(r"main: Running threads \(processID: %d\): (\d+)" % pid)
    assert len(terminating) == 1
    assert tests_done < terminating[0] < running[0]
    counts = [int(tail[i].rsplit(" ", 1)[1]) for i in running]
    assert counts[-1] == 0 and all(c > 0 for c in counts[:-1]), tail
    assert int(tail[terminating[0]].rsplit(" ", 1)[1]) > 0      # the idle threads were running
    return tail


@pytest.mark.parametrize("args,identity", [((SERVER, "7000"), DEFAULT),
                                           ((SERVER, "20019"), PROD)], ids=["default", "prod"])
def test_pid_file_and_orderly_shutdown(agent, syslog, args, identity):
    since = syslog.mark()
    started = agent.start(*args)
    syslog.wait_for(re.compile(r"^main: argc: "), pid=started.pid, since=since)

    st = os.stat(PID_FILE)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644
    assert PID_FILE.read_text() == str(started.pid)               # no newline

    assert agent.stop(started.pid) == 0
    assert not PID_FILE.exists()
    syslog.barrier()
    shutdown_sequence(syslog, started.pid, since)
    assert {(r["ident"], r["pri"]) for r in syslog.records(since, pid=started.pid)} == {identity}


def test_second_agent_reports_running_daemon_and_starts_anyway(agent, syslog):
    first = agent.start(SERVER, "7000")
    since = syslog.mark()
    second = agent.start(SERVER, "7000")

    assert second.status == 0 and second.pid != first.pid
    rec = syslog.wait_for("*main: daemon already running: File exists", since=since)
    assert_identity(rec, DEFAULT)
    assert rec["pid"] != first.pid                  # the newcomer says so, not the first one
    syslog.wait_for(argc_line(3, SERVER, "7000"), pid=second.pid, since=since)
    assert PID_FILE.read_text() == str(first.pid)   # still the first agent's

    # the second one must not take the first one's pid file with it
    assert agent.stop(second.pid) == 0
    assert PID_FILE.read_text() == str(first.pid)
    assert agent.stop(first.pid) == 0
    assert not PID_FILE.exists()
    syslog.barrier()
    shutdown_sequence(syslog, second.pid, since)
    shutdown_sequence(syslog, first.pid, since)


def test_stale_pid_file_of_a_dead_agent_is_taken_over(agent, syslog):
    crashed = agent.start(SERVER, "7000")
    agent.cleanup()                                 # SIGKILL: no chance to remove the pid file
    PID_FILE.write_text(str(crashed.pid))

    since = syslog.mark()
    started = agent.start(SERVER, "7000")

    assert PID_FILE.read_text() == str(started.pid)
    syslog.assert_absent(re.compile(r"daemon already running"), since=since)
    assert agent.stop(started.pid) == 0
    assert not PID_FILE.exists()


# ---------------------------------------------------------------------------
# The standard descriptors it is started with
# ---------------------------------------------------------------------------

# How the invoker leaves descriptors 0-2 (shell redirections of the agent's command).
STANDARD_DESCRIPTORS = [
    ("all-open", 'exec "$0" "$@"'),
    ("stdout-closed", 'exec "$0" "$@" >&-'),
    ("stdin-and-stdout-closed", 'exec "$0" "$@" <&- >&-'),
    ("all-closed", 'exec "$0" "$@" <&- >&- 2>&-'),
    ("stdout-and-stderr-on-dev-full", 'exec "$0" "$@" >/dev/full 2>/dev/full'),
    ("stdin-a-closed-pipe", ': | exec "$0" "$@"'),
]


@pytest.mark.parametrize("redirection", [r for _, r in STANDARD_DESCRIPTORS],
                         ids=[name for name, _ in STANDARD_DESCRIPTORS])
def test_pid_file_is_written_and_locked_however_the_standard_descriptors_are_left(agent, syslog, redirection):
    since = syslog.mark()
    first = agent.start(SERVER, "7000", prefix=("/bin/sh", "-c", redirection))
    syslog.wait_for(argc_line(3, SERVER, "7000"), pid=first.pid, since=since)
    assert PID_FILE.read_text() == str(first.pid)
    assert [os.readlink("/proc/%d/fd/%d" % (first.pid, fd)) for fd in range(3)] == ["/dev/null"] * 3
    syslog.assert_absent(re.compile(r"pidfile"), since=since, pid=first.pid)

    # The file is locked: a second agent finds it held and leaves it to the first one.
    since = syslog.mark()
    second = agent.start(SERVER, "7000")
    syslog.wait_for("*main: daemon already running: File exists", since=since, timeout=20)
    assert agent.stop(second.pid) == 0
    assert PID_FILE.read_text() == str(first.pid)
    assert agent.stop(first.pid) == 0
    assert not PID_FILE.exists()
