"""Shutdown time with tests running, run inside the test sandbox by bench/shutdown: the
agent registers over TLS with the test monitoring server, which starts a few continuous
ping tests (one probe a second); once each test has reported a result the agent gets
SIGTERM. Measured: the time from the signal until the process has ended (its pidfd turns
readable), once per run with a freshly started agent; printed are every run and
min/median/max."""
import os
import select
import signal
import statistics
import shutil
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent
from monitor import ADDRESS  # noqa: E402 (on the path through sandbox_agent)

binary, tool, runs, tests = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
shutil.copy2(tool, "/usr/bin/qvping5")
PID_FILE = Path("/run/qvagent.pid")
GONE_TIMEOUT = 60


def tool_pids():
    found = []
    for p in Path("/proc").iterdir():
        try:
            if p.name.isdigit() and (p / "comm").read_text().strip() == "qvping5":
                found.append(int(p.name))
        except OSError:
            pass
    return found


def start_again(agent):
    """A fresh agent with the same server and files; its pid once it has registered."""
    mark = agent.server.mark()
    os.system("/usr/bin/qvagent %s %s %s" % agent.server.tls_args())
    for _ in range(200):
        try:
            pid = int(PID_FILE.read_text().strip())
            if pid != agent.pid:
                agent.pid = pid
                break
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    else:
        sys.exit("the agent wrote no pid file")
    agent.server.wait_frame(1300, since=mark, timeout=30)
    return mark


def run_tests(server, first_id, since):
    """Starts `tests` continuous ping tests and waits for a result of each."""
    server.wait_frame(1301, since=since, timeout=30)
    mark = server.mark()
    ids = [first_id + n for n in range(tests)]
    for test_id in ids:
        server.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
                     "target": ADDRESS, "interval": 1, "timeout": 1, "count": 1000})
    for test_id in ids:
        server.wait_frame(1311, since=mark, timeout=15, where=lambda m, t=test_id: m.get("qv_test_id") == t)


def time_shutdown(pid):
    """Seconds from SIGTERM until the process has ended (then reaped)."""
    pidfd = os.pidfd_open(pid)
    watch = select.poll()
    watch.register(pidfd, select.POLLIN)
    start = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    ended = watch.poll(GONE_TIMEOUT * 1000)
    elapsed = time.monotonic() - start
    os.close(pidfd)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    return elapsed if ended else None


agent = RegisteredAgent(binary)
since = 0
times = []
for run in range(runs):
    if run > 0:
        since = start_again(agent)
    run_tests(agent.server, 1000 * (run + 1), since)
    elapsed = time_shutdown(agent.pid)
    left = tool_pids()
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    PID_FILE.unlink(missing_ok=True)
    shown = "not gone after %d s (killed)" % GONE_TIMEOUT if elapsed is None else "%.3f s" % elapsed
    print(f"run {run + 1}: SIGTERM to gone {shown}" + (f", {len(left)} ping tools left running" if left else ""),
          flush=True)
    if elapsed is not None:
        times.append(elapsed)

agent.server.stop()
agent.files.cleanup()
print(f"ping tests per run:   {tests} continuous (1 probe/s), each with a result before SIGTERM")
if times:
    print(f"SIGTERM to gone:      min {min(times):.3f} s, median {statistics.median(times):.3f} s, "
          f"max {max(times):.3f} s ({len(times)} of {runs} runs)")
