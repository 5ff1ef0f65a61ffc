"""The harness itself: every test has a wall-clock bound, a test past it ends with
everything it started, and the run goes on with the next one."""

import os
import re
import shutil
import signal
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import work_queue
from bounds import bound_of
from conftest import poll

HERE = Path(__file__).resolve().parent
# A recorded time times this margin must fit in the test's bound: a machine running the
# whole suite beside other work takes a good deal longer than the quiet one that recorded it.
BOUND_MARGIN = 3

STALLED_BOUND = 5
# From the bound to the stalled test's end: the failure, its teardown and the ending of
# its processes, on a busy machine.
STALLED_SLACK = 20

INNER_TESTS = '''
import os
import subprocess
import time

from pathlib import Path


def test_stalls():
    # A child, and a grandchild left behind by a parent that has exited: both must end.
    child = subprocess.Popen(["sleep", "1000"])
    subprocess.run(["sh", "-c", "sleep 1001 & echo $! > grandchild"], check=True)
    Path("child").write_text("%d\\n" % child.pid)
    while True:
        time.sleep(1000)


def test_swallows_its_first_stop():
    Path("swallower").write_text("%d\\n" % subprocess.Popen(["sleep", "1002"]).pid)
    try:
        time.sleep(1000)
    except BaseException:
        time.sleep(1000)


def test_runs_after_them():
    Path("after").write_text("ran\\n")
'''


def alive(pid):
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def run_inner(argv, cwd, timeout, env=None):
    """Runs a pytest of its own (in its own process group, ended on every way out);
    returns (exit status, output, seconds taken)."""
    started = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", *argv], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True, env=env)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail("the inner run did not end within %s s:\n%s" % (timeout, out[-5000:]), pytrace=False)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode, out, time.monotonic() - started


@pytest.mark.parametrize("queued", [False, True], ids=["in-a-row", "from-the-queue"])
def test_a_stalled_test_fails_at_its_bound_and_the_run_goes_on(tmp_path, queued):
    # The harness as it stands, beside tests of its own.
    for name in ("conftest.py", "work_queue.py", "bounds.py", "pytest.ini"):
        if (HERE / name).exists():
            shutil.copy(HERE / name, tmp_path / name)
    (tmp_path / "test_inner.py").write_text(INNER_TESTS)
    argv = ["-q", "--bound=%d" % STALLED_BOUND, "--junitxml=%s" % (tmp_path / "report.xml"), "test_inner.py"]
    if queued:
        (tmp_path / "queue").mkdir()
        argv.append("--queue=%s" % (tmp_path / "queue"))
    status, out, _ = run_inner(argv, tmp_path, timeout=3 * (STALLED_BOUND + STALLED_SLACK) + 60)

    assert status == 1, out
    assert re.search(r"\b2 failed, 1 passed\b", out), out
    for name in ("test_stalls", "test_swallows_its_first_stop"):
        assert "test_inner.py::%s ran past its bound of %d s" % (name, STALLED_BOUND) in out, out
    assert (tmp_path / "after").read_text() == "ran\n"
    times = {case.get("name"): float(case.get("time"))
             for case in ElementTree.parse(tmp_path / "report.xml").getroot().iter("testcase")}
    for name in ("test_stalls", "test_swallows_its_first_stop"):
        assert STALLED_BOUND <= times[name] <= STALLED_BOUND + STALLED_SLACK, times
    left = {name: int((tmp_path / name).read_text()) for name in ("child", "grandchild", "swallower")}
    assert poll(lambda: not any(alive(pid) for pid in left.values()), 10), \
        {name: pid for name, pid in left.items() if alive(pid)}


def test_every_test_has_a_bound_well_above_its_recorded_time(request):
    recorded = work_queue.recorded_durations()
    short = {item.nodeid: (recorded[item.nodeid], bound_of(item)) for item in request.session.items
             if recorded.get(item.nodeid, 0) * BOUND_MARGIN > bound_of(item)}
    assert not short, "recorded seconds and bound: %s" % short


# The flood test with its stop dropped and its last wait stalled: only its bound and the
# flood's own end stop it.
STALLED_FLOOD = '''
import re


def pytest_runtest_call(item):
    module = item.module
    send, wait_output = module.send, module.wait_output

    def send_without_stop(term, keys=None, **members):
        if keys != "\\x03":
            send(term, keys=keys, **members)

    def stalled_wait(term, pattern, **options):
        if "after-flood" in pattern:
            options["timeout"] = 10 ** 6
            pattern = r"(?!)"
        return wait_output(term, pattern, **options)

    module.send, module.wait_output = send_without_stop, stalled_wait
'''
FLOOD_TEST = "test_terminal.py::test_a_flood_of_output_leaves_the_session_and_the_agent_working"
FLOOD_BOUND = 90


@pytest.mark.bound(600)
def test_a_flood_test_stalled_in_its_wait_ends_at_its_bound_with_nothing_left(tmp_path, agent_binary):
    from monitor import processes_named
    from test_terminal import FLOOD_RECORD_BOUND

    (tmp_path / "stalled_flood.py").write_text(STALLED_FLOOD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    status, out, _ = run_inner(["-q", "-p", "stalled_flood", "--bound=%d" % FLOOD_BOUND, FLOOD_TEST], HERE,
                               timeout=FLOOD_BOUND + 240, env=env)
    assert status == 1, out
    assert "%s ran past its bound of %d s" % (FLOOD_TEST, FLOOD_BOUND) in out, out
    assert "in stalled_wait" in out, out          # it was the stalled wait that the bound ended
    names = ("yes", "head", "sudo", "su")
    assert poll(lambda: not processes_named(*names), 30), processes_named(*names)
    size = (Path(os.environ["SBX"]) / "monitor" / "record.jsonl").stat().st_size
    assert size <= FLOOD_RECORD_BOUND, "the record of the flood holds %d bytes" % size
