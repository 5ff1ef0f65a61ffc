"""Harness for the system tests: the real agent, run as a daemon inside
test/system/sandbox, observed through the sandbox's /dev/log listener.

Run from the repository root:
    test/system/sandbox --bind "$PWD" --keep "$PWD/build/system-artefacts" -- \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider test/system
Outside the sandbox every test is skipped: the harness installs the agent
under /usr/bin and starts it as root, which only the sandbox's overlay may see.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

import work_queue

# Every test runs under a wall-clock bound (see bounds.py).
pytest_plugins = ["bounds"]

REPO = Path(__file__).resolve().parents[2]
AGENT = "/usr/bin/qvagent"
PID_FILE = Path("/run/qvagent.pid")          # libbsd's default: /var/run/<progname>.pid
SBX = os.environ.get("SBX", "")


def _root_fstype():
    fstype = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == "/":
                fstype = fields[fields.index("-") + 1]     # the last mount on "/" wins
    return fstype


def _not_sandbox_reason():
    if not SBX:
        return ("not inside test/system/sandbox ($SBX is unset); run: test/system/sandbox "
                "--bind <repo> -- /usr/bin/python3 -m pytest -p no:cacheprovider test/system")
    if not Path(SBX, "syslog.ready").exists():
        return "the sandbox's /dev/log listener is not running (%s/syslog.ready missing)" % SBX
    if _root_fstype() != "overlay" or b"sandbox" not in Path("/proc/1/cmdline").read_bytes():
        return "the root file system is not the sandbox's overlay"
    return None


NOT_SANDBOX = _not_sandbox_reason()

if NOT_SANDBOX is None:
    # Become a subreaper: daemon() forks and its parent exits 0; the daemon
    # child is then reparented to us, so waitpid() gives its real status.
    if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:   # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

# The agent and everything it runs inherit our PATH: the stubs come first, so that the
# clock step ("timeout ... date --set @N") never reaches the real date, whatever test
# happens to get a server time through.
STUBS = REPO / "test" / "system" / "stubs"
if NOT_SANDBOX is None:
    os.environ["PATH"] = "%s:%s" % (STUBS, os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="I/N",
                     help="run only every N-th test, starting at the I-th (1-based)")
    parser.addoption("--queue", default=None, metavar="DIR",
                     help="take the tests unit by unit from a queue that several sandboxes "
                          "share in DIR, longest first (test/system/run-sharded; see "
                          "work_queue.py)")
    parser.addoption("--record-durations", default=None, metavar="FILE",
                     help="write each test's seconds to FILE as JSON {node id: seconds}")


def _shard(config):
    value = config.getoption("--shard")
    if value is None:
        return None
    match = re.fullmatch(r"(\d+)/(\d+)", value)
    if not match or not 1 <= int(match.group(1)) <= int(match.group(2)):
        raise pytest.UsageError("--shard wants I/N with 1 <= I <= N, not %r" % value)
    return int(match.group(1)) - 1, int(match.group(2))


def pytest_collection_modifyitems(config, items):
    shard = _shard(config)
    if shard is not None:
        index, count = shard
        kept = [item for n, item in enumerate(items) if n % count == index]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept
    if NOT_SANDBOX:
        skip = pytest.mark.skip(reason=NOT_SANDBOX)
        for item in items:
            item.add_marker(skip)


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    queue = session.config.getoption("--queue")
    if queue is None or session.config.option.collectonly:
        return None                                   # pytest's own loop
    if session.testsfailed and not session.config.option.continue_on_collection_errors:
        return None                                   # pytest's own loop reports it
    work_queue.run_from_queue(session, queue)
    return True


def pytest_configure(config):
    path = config.getoption("--record-durations")
    if path:
        config.pluginmanager.register(work_queue.DurationRecorder(path), "qv-durations")


def poll(predicate, timeout, step=0.05):
    """predicate()'s first true value within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def traced_from_start(pid, command):
    """Starts `command`, an strace attached to the agent `pid`, and returns it once every
    thread of the agent is traced (a thread that has ended counts); fails the test after
    30 s without."""
    tasks = os.listdir("/proc/%d/task" % pid)
    helper = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def traced(task):
        try:
            status = Path("/proc/%d/task/%s/status" % (pid, task)).read_text()
        except FileNotFoundError:
            return True                                   # the thread has ended
        return re.search(r"^TracerPid:\s+[1-9]", status, re.M) is not None
    if not poll(lambda: all(traced(t) for t in tasks), 30):
        helper.terminate()
        helper.wait()
        pytest.fail("strace did not attach to every thread of the agent", pytrace=False)
    return helper


def tail_followers(path):
    """The pids of the "tail -f <path>" (or -F) processes that follow the file: they have
    printed its end and watch it (tail sets up its inotify watch only after that)."""
    found = []
    pattern = "tail -[fF] %s( |$)" % re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", str(path))
    for pid in subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split():
        try:
            links = [os.readlink(fd) for fd in Path("/proc", pid, "fd").iterdir()]
        except OSError:
            continue
        if "anon_inode:inotify" in links:
            found.append(int(pid))
    return found


def uptime():
    """Seconds since boot: the clock of the kernel's process start times and of the
    stand-in tools' records."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def process_start(pid):
    """When a process started, in seconds since boot (the kernel's own record)."""
    stat = Path("/proc/%d/stat" % pid).read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------
# The system log
# ---------------------------------------------------------------------------

def json_lines_since(path, position):
    """The JSON records, one a line, of the file at `path` from byte `position` (a file
    size read earlier) on, whole lines only. The size can be read while a record is being
    written (the kernel grows a file a page at a time): a position inside a record belongs
    to that record, which began before it; the records after it are what follows."""
    with open(path, "rb") as f:
        f.seek(max(position - 1, 0))
        data = f.read()
    if position > 0:
        data = data[data.find(b"\n") + 1:] if b"\n" in data else b""
    data = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in data.splitlines()]


class Syslog:
    """The JSON records of $SBX/syslog.jsonl, one per datagram.

    A position is a byte offset in that file; `mark()` is the current end.
    A pattern is either a text (equal to the whole message, without its
    final newline) or a compiled regular expression (searched in it).
    """

    def __init__(self):
        self.path = Path(SBX, "syslog.jsonl")
        self.start = self.mark()

    def mark(self):
        return self.path.stat().st_size

    def records(self, since=None, ident=None, pid=None):
        recs = json_lines_since(self.path, self.start if since is None else since)
        return [r for r in recs
                if (ident is None or r["ident"] == ident) and (pid is None or r["pid"] == pid)]

    @staticmethod
    def matches(rec, pattern):
        msg = rec["msg"] or ""
        if isinstance(pattern, re.Pattern):
            return pattern.search(msg) is not None
        return msg == pattern

    def find(self, pattern, since=None, ident=None, pid=None):
        return [r for r in self.records(since, ident, pid) if self.matches(r, pattern)]

    def wait_for(self, pattern, ident=None, since=None, timeout=30, pid=None):
        """The first record matching pattern; fails the test after timeout."""
        found = poll(lambda: self.find(pattern, since, ident, pid), timeout)
        if not found:
            pytest.fail("no syslog record %r (ident %s, pid %s) within %ss; records:\n%s"
                        % (pattern, ident, pid, timeout, self.dump(since)), pytrace=False)
        return found[0]

    def barrier(self, timeout=30):
        """Wait until everything sent to /dev/log so far has been recorded.

        The socket queue is first in, first out for all senders: once our
        own marker is recorded, so is every datagram sent before it."""
        token = "barrier-%s" % uuid.uuid4().hex
        since = self.mark()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(("<15>Jan  1 00:00:00 pytest: %s" % token).encode(), "/dev/log")
        return self.wait_for(token, ident="pytest", since=since, timeout=timeout)

    def assert_absent(self, pattern=re.compile(""), ident=None, since=None, pid=None):
        """No record matches (by default: no record at all, pytest's own aside)."""
        self.barrier()
        found = [r for r in self.find(pattern, since, ident, pid) if r["ident"] != "pytest"]
        assert not found, "unexpected syslog records:\n" + "\n".join(r["raw"] for r in found)

    def dump(self, since=None):
        return "\n".join("  %s" % r["raw"].rstrip("\n") for r in self.records(since)) or "  (none)"


@pytest.fixture
def syslog():
    return Syslog()


def logged_at(record):
    """The second of the day at which a syslog record was logged, by its sender's clock
    (the time in its header: whole seconds)."""
    hours, minutes, seconds = re.match(r"<\d+>\w{3} [ \d]\d (\d\d):(\d\d):(\d\d) ", record["raw"]).groups()
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds)


def stamp_epoch(record):
    """The stamp of a syslog record logged within the last day, as epoch seconds: the
    whole second at which its sender logged it (it cannot have logged it earlier)."""
    now = int(time.time())
    return now - (second_of_day(now) - logged_at(record)) % 86400


def second_of_day(at=None):
    """Now (or `at`, epoch seconds) as the second of the day on the local clock, that of
    the agent's log stamps."""
    when = time.localtime(at)
    return when.tm_hour * 3600 + when.tm_min * 60 + when.tm_sec


# ---------------------------------------------------------------------------
# The agent
# ---------------------------------------------------------------------------

@pytest.fixture(scope="session")
def agent_binary():
    """The built agent, installed where production has it (in the overlay)."""
    if NOT_SANDBOX:
        pytest.skip(NOT_SANDBOX)
    src = Path(os.environ.get("QVAGENT_BIN") or REPO / "build" / "qvagent")
    if not src.is_file():
        pytest.fail("agent binary %s not found: build it first (cmake -S . -B build && "
                    "cmake --build build) or set QVAGENT_BIN" % src, pytrace=False)
    shutil.copy(src, AGENT)
    os.chmod(AGENT, 0o755)
    return AGENT


PING_TOOL = "/usr/bin/qvping5"


@pytest.fixture(scope="session")
def ping_tool(agent_binary):
    """Our ping tool, installed where the agent runs it from (in the overlay)."""
    src = Path(os.environ.get("QVPING5_BIN") or REPO / "build" / "qvping5")
    if not src.is_file():
        pytest.fail("ping tool %s not found: build it first (cmake --build build --target qvping5) "
                    "or set QVPING5_BIN" % src, pytrace=False)
    Path(PING_TOOL).unlink(missing_ok=True)
    shutil.copy(src, PING_TOOL)
    os.chmod(PING_TOOL, 0o755)
    return PING_TOOL


PORT_TOOL = "/usr/bin/port_test"


@pytest.fixture(scope="session")
def port_tool(agent_binary):
    """Our port tool, installed where the port test runs it from (in the overlay)."""
    src = Path(os.environ.get("PORT_TEST_BIN") or REPO / "build" / "port_test")
    if not src.is_file():
        pytest.fail("port tool %s not found: build it first (cmake --build build --target port_test) "
                    "or set PORT_TEST_BIN" % src, pytrace=False)
    Path(PORT_TOOL).unlink(missing_ok=True)
    shutil.copy(src, PORT_TOOL)
    os.chmod(PORT_TOOL, 0o755)
    return PORT_TOOL


def _children():
    pids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            pids.update(int(p) for p in Path("/proc/self/task", task, "children").read_text().split())
        except FileNotFoundError:
            pass
    return pids


def agent_pids():
    """Every running (not zombie) process whose name is qvagent."""
    pids = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                stat = (p / "stat").read_text()
            except OSError:
                continue
            name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
            if name == "qvagent" and state != "Z":
                pids.append(int(p.name))
    return pids


@dataclass
class Started:
    status: int          # the invoker's exit status (daemon() makes it 0)
    pid: int             # the daemon child
    banner: dict         # its start banner record
    stdout: str


class Agent:
    BANNER = re.compile(r"^main: .* started with environment ")

    def __init__(self, binary, syslog):
        self.binary = binary
        self.syslog = syslog
        self.pids = set()

    def run(self, *args, argv0=None, timeout=30, prefix=()):
        """Run the agent's command line (after the program and arguments of `prefix`,
        which runs it); returns the invoker's CompletedProcess."""
        return subprocess.run([*prefix, argv0 or self.binary, *args], executable=None if prefix else self.binary,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args, argv0=None, timeout=30, prefix=()):
        """Start the daemon; returns once its start banner is logged."""
        before = _children()
        since = self.syslog.mark()
        proc = self.run(*args, argv0=argv0, timeout=timeout, prefix=prefix)
        new = _children() - before
        if len(new) == 1:
            pid = new.pop()
        else:                       # not our child: fall back on the banner's pid
            pid = self.syslog.wait_for(self.BANNER, since=since, timeout=timeout)["pid"]
        self.pids.add(pid)
        banner = self.syslog.wait_for(self.BANNER, since=since, pid=pid, timeout=timeout)
        return Started(proc.returncode, pid, banner, proc.stdout)

    def wait_exit(self, pid, timeout=30):
        """The daemon's exit status (negative: killed by that signal)."""
        def reaped():
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pytest.fail("agent %d is not a child of the test runner" % pid, pytrace=False)
            return status if done else None
        end = time.monotonic() + timeout
        while True:
            status = reaped()
            if status is not None:
                self.pids.discard(pid)
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() >= end:
                pytest.fail("agent %d still running after %ss" % (pid, timeout), pytrace=False)
            time.sleep(0.05)

    def stop(self, pid, timeout=30):
        """Orderly shutdown (SIGTERM); returns the exit status."""
        os.kill(pid, signal.SIGTERM)
        return self.wait_exit(pid, timeout)

    def stop_all(self):
        """Stops every agent still running, ignoring failures: a stopped agent is what
        is wanted (fixtures that put files back once no agent can write them)."""
        for pid in list(self.pids):
            try:
                self.stop(pid)
            except Exception:  # noqa: BLE001 - a stopped agent is what is wanted
                pass

    def cleanup(self):
        """Kill whatever agent is left, reap our children, drop the pid file."""
        def kill_all(pids):
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # Our children are the agents and, once those are gone, their orphans.
        kill_all(self.pids | set(agent_pids()) | _children())
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                kill_all(_children())
                time.sleep(0.02)
        poll(lambda: not agent_pids(), 30)
        self.pids.clear()
        PID_FILE.unlink(missing_ok=True)
        self.syslog.barrier()          # their last records are in before the next test marks


CLOCK_SHIFT_LIB = Path(os.environ.get("QV_CLOCK_SHIFT_LIB") or REPO / "build" / "libqvclockshift.so")


class ShiftedClock:
    """The wall clock as an agent started with `prefix` reads it: its reads of the
    CLOCK_REALTIME clocks, gettimeofday and time are moved by `offset` seconds (the
    preloaded test/system/clock_shift library), while the kernel, its deadlines and the
    monotonic clock keep real time. The date stub's "date --set @N" moves it to N."""

    def __init__(self):
        self.file = Path(SBX, "clock-offset")
        self.set(0)
        self.prefix = ("env", "LD_PRELOAD=%s" % CLOCK_SHIFT_LIB, "QV_CLOCK_OFFSET_FILE=%s" % self.file)

    def set(self, seconds):
        """Moves the agent's wall clock to `seconds` from real time (replaced at once)."""
        temporary = self.file.with_name(self.file.name + ".new")
        temporary.write_text("%r\n" % seconds)
        temporary.replace(self.file)

    @property
    def offset(self):
        return float(self.file.read_text())


@pytest.fixture
def shifted_clock(agent_binary):
    if not CLOCK_SHIFT_LIB.is_file():
        pytest.fail("clock library %s not found: build it first (cmake --build build --target "
                    "qvclockshift) or set QV_CLOCK_SHIFT_LIB" % CLOCK_SHIFT_LIB, pytrace=False)
    clock = ShiftedClock()
    yield clock
    clock.file.unlink(missing_ok=True)


@pytest.fixture
def agent(agent_binary, syslog):
    PID_FILE.unlink(missing_ok=True)
    a = Agent(agent_binary, syslog)
    yield a
    a.cleanup()


@pytest.fixture(scope="session")
def version_info(agent_binary):
    """The build record as the version option prints it: {"Version": ..., ...}."""
    out = subprocess.run([agent_binary, "--version"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=10).stdout
    return dict(line.split(":", 1) for line in out.splitlines() if ":" in line)


# The sandbox's routers behind the peer: a path to FAR2 has three hops (the peer, FAR,
# FAR2). The peer drops what it would forward to SILENT, and answers for an address it
# has no route for, such as UNROUTABLE, with an ICMP network unreachable.
FAR = "10.77.9.2"
FAR2 = "10.77.10.2"
SILENT = "198.51.100.7"
SILENT2 = "198.51.100.8"       # as silent as SILENT
UNROUTABLE = "192.0.2.1"


@pytest.fixture(scope="session")
def far_web():
    """The web servers of FAR2 (http on 8080, https on 8443 with a self-signed
    certificate), which the sandbox starts in the background: waits until they listen."""
    ready = Path(SBX, "far2-web.ready")
    if not poll(ready.exists, 60):
        errors = Path(SBX, "far2-web.err")
        pytest.fail("the web servers of far2 did not start:\n%s"
                    % (errors.read_text() if errors.exists() else "(no error output)"), pytrace=False)
    return FAR2


FAR_WEB_REQUESTS = Path(SBX, "far2-web.requests")


def far_web_mark():
    """A position in the record of the requests FAR2's web servers received."""
    return FAR_WEB_REQUESTS.stat().st_size if FAR_WEB_REQUESTS.exists() else 0


def far_web_requests(since):
    """The requests FAR2's web servers recorded after `since` (far_web_mark): dicts of
    "client", "method", "path" (as on the request line) and "code"."""
    if not FAR_WEB_REQUESTS.exists():
        return []
    with open(FAR_WEB_REQUESTS, "rb") as f:
        f.seek(since)
        text = f.read().decode()
    # A line still being written has no end yet.
    return [json.loads(line) for line in text.split("\n")[:-1]]


# The agent's veths and their ends in the peer namespace.
PEER = {"eth0": "n-eth0", "wlan0": "n-wlan0"}


def carrier(interface):
    return Path("/sys/class/net/%s/carrier" % interface).read_text().strip() == "1"


@pytest.fixture
def peer_link():
    """Sets the peer end of an agent veth down or up; every link ends up."""
    changed = set()

    def set_state(interface, state):
        changed.add(interface)
        subprocess.run(["ip", "-n", "peer", "link", "set", PEER[interface], state], check=True)
        assert poll(lambda: carrier(interface) == (state == "up"), 30), "carrier of %s" % interface

    yield set_state
    for interface in changed:
        subprocess.run(["ip", "-n", "peer", "link", "set", PEER[interface], "up"], check=True)
        poll(lambda: carrier(interface), 30)
    # A link going down drops its IPv6 addresses; the peer's must be back for later tests.
    subprocess.run(["ip", "-n", "peer", "addr", "replace", "fd77:1::1/64", "dev", "n-eth0", "nodad"], check=True)
