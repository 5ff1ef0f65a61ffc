"""A wall-clock bound on every system test (a pytest plugin that conftest.py registers).

Each test gets DEFAULT_SECONDS for its setup, call and teardown together, or what its
mark asks for:

    @pytest.mark.bound(900)
    def test_that_runs_five_minutes(...): ...

--bound=SECONDS gives every test that bound instead (the harness's own checks use it).

A test past its bound fails with its node id and the bound: SIGALRM raises pytest's
failure in the main thread wherever the test waits (a sleep, a poll, a read, a wait for
a process), again every REPEAT_SECONDS should the test swallow it. Its teardown then
still gets at least TEARDOWN_GRACE seconds to end what its fixtures started. After the
teardown every process started since the test began (a descendant of the runner:
conftest.py makes the runner a subreaper, so orphans stay below it) is killed, and the
run goes on with the next test. Should a phase still not end KILL_GRACE seconds past its
bound, a watchdog thread kills those processes at once, which frees a test blocked on
one of them.

DEFAULT_SECONDS is over three times the longest test in durations.json without a mark
(the hopping test, 93 s on a quiet machine): a test that needs more says so with its
mark. test_harness.py checks every bound against the recorded times.
"""

import contextlib
import os
import signal
import threading
import time
from pathlib import Path

import pytest

DEFAULT_SECONDS = 300.0
TEARDOWN_GRACE = 60.0
REPEAT_SECONDS = 5.0
KILL_GRACE = 30.0


def pytest_addoption(parser):
    parser.addoption("--bound", type=float, default=None, metavar="SECONDS",
                     help="the wall-clock bound of every test, in place of its mark or the default "
                          "(%g s)" % DEFAULT_SECONDS)


def pytest_configure(config):
    config.addinivalue_line("markers", "bound(seconds): the test's wall-clock bound, in place of the default")
    config.pluginmanager.register(Bounds(config.getoption("--bound")), "qv-bounds")


def bound_of(item, override=None):
    """The seconds item may take: the override, its mark, else the default."""
    if override is not None:
        return float(override)
    mark = item.get_closest_marker("bound")
    return float(mark.args[0]) if mark else DEFAULT_SECONDS


def _boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def process_table():
    """{pid: (parent pid, start in seconds since boot, zombie)} of every process."""
    found = {}
    ticks = os.sysconf("SC_CLK_TCK")
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            stat = (p / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(p.name)] = (int(fields[1]), int(fields[19]) / ticks, fields[0] == "Z")
    return found


def started_below(root, since):
    """The live descendants of `root` that started at `since` (seconds since boot) or later."""
    table = process_table()
    found = []
    for pid, (parent, start, zombie) in table.items():
        if zombie or start < since - 0.01 or pid == root:     # start times are in clock ticks
            continue
        seen = 0
        while parent in table and parent != root and parent > 1 and seen < 256:
            parent = table[parent][0]
            seen += 1
        if parent == root:
            found.append(pid)
    return found


def end_processes_started_since(since, root=None):
    """Kills every descendant of `root` (this runner) started since `since`, reaps those
    that are its own children and waits until none is left; returns the pids found."""
    root = root or os.getpid()
    ended = []
    for _ in range(10):                    # a dying parent may still start a child
        pids = started_below(root, since)
        if not pids:
            break
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        ended.extend(p for p in pids if p not in ended)
        for pid in pids:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)
        time.sleep(0.1)
    for pid in ended:                      # the last of them, now surely gone
        with contextlib.suppress(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)
    return ended


class Bounds:
    def __init__(self, override):
        self.override = override
        self.item = None
        self.seconds = 0.0
        self.deadline = 0.0
        self.started = 0.0
        self.expired = False

    def _expire(self, signum, frame):  # noqa: ARG002 - a signal handler's arguments
        self.expired = True
        pytest.fail("%s ran past its bound of %g s" % (self.item.nodeid, self.seconds))

    @contextlib.contextmanager
    def _armed(self, deadline, repeat=REPEAT_SECONDS):
        """The phase inside fails once the monotonic clock passes deadline, and again every
        `repeat` seconds while it goes on."""
        remaining = max(deadline - time.monotonic(), 0.001)
        watchdog = threading.Timer(remaining + KILL_GRACE, end_processes_started_since, (self.started,))
        watchdog.daemon = True
        previous = signal.signal(signal.SIGALRM, self._expire)
        watchdog.start()
        try:
            signal.setitimer(signal.ITIMER_REAL, remaining, repeat)
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            watchdog.cancel()
            signal.signal(signal.SIGALRM, previous)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):  # noqa: ARG002 - the hook's arguments
        self.item = item
        self.seconds = bound_of(item, self.override)
        self.deadline = time.monotonic() + self.seconds
        self.started = _boot_seconds()
        self.expired = False
        try:
            yield
        finally:
            if self.expired:
                end_processes_started_since(self.started)
            self.item = None

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_setup(self, item):  # noqa: ARG002
        with self._armed(self.deadline):
            yield

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item):  # noqa: ARG002
        with self._armed(self.deadline):
            yield

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_teardown(self, item, nextitem):  # noqa: ARG002
        # Each fixture's finaliser runs even when one before it failed: a teardown past
        # its bound is hurried once a grace, not at every turn of REPEAT_SECONDS.
        grace = TEARDOWN_GRACE if self.expired else 0.0
        with self._armed(max(self.deadline, time.monotonic() + grace), repeat=TEARDOWN_GRACE):
            yield
