"""bench/admin's measurements (run by bench/admin inside the test sandbox)."""
import os
import pwd
import re
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

from sandbox_agent import RegisteredAgent

WRAPPER = Path("/usr/local/quorvia/system_command_wrapper.sh")
BIG_FILE = Path("/tmp/bench-4MiB.txt")
LINES = 100000
TICKS = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    """(own, reaped children's) CPU seconds of a process."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / TICKS, (cutime + cstime) / TICKS


def settle(count, quiet=2.0, limit=120):
    """Waits until count() stops growing for `quiet` seconds; its last value."""
    last, since, end = count(), time.monotonic(), time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(0.2)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def command_output(agent):
    WRAPPER.parent.mkdir(parents=True, exist_ok=True)
    WRAPPER.write_text('#!/bin/sh\nexec /bin/sh -c "$1"\n')
    WRAPPER.chmod(0o755)
    since = agent.server.mark()
    before = cpu(agent.pid)
    started = time.monotonic()
    agent.server.send({"command": 1113, "system_command": "seq 1 %d" % LINES, "timeout": 120})

    def lines():
        return sum(1 for f in agent.server.frames(1313, since) if "command_output" in f["json"])

    def ended():
        return any(f["json"].get("command_state") == 301 for f in agent.server.frames(1313, since))

    while not ended() and time.monotonic() - started < 180:
        time.sleep(0.2)
    elapsed = time.monotonic() - started
    received = settle(lines)
    after = cpu(agent.pid)
    own, command = after[0] - before[0], after[1] - before[1]
    print("system command, %d lines: %.2f s; agent CPU %.2f s (%.1f us/line), command CPU %.2f s (%.1f us/line); "
          "1313 received %d of %d lines (%.1f %%)"
          % (LINES, elapsed, own, own * 1e6 / LINES, command, command * 1e6 / LINES, received, LINES,
             100.0 * received / LINES))


def terminal_cat(agent):
    try:
        pwd.getpwnam("quorvia")
    except KeyError:
        subprocess.run(["useradd", "-m", "quorvia"], check=True)
    hosts = Path("/etc/hosts")
    if "127.0.1.1 sandbox" not in hosts.read_text():
        hosts.write_text(hosts.read_text() + "127.0.1.1 sandbox\n")
    with open(BIG_FILE, "w") as f:
        line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz\n"
        for _ in range(4 * 1024 * 1024 // len(line) + 1):
            f.write(line)
        f.truncate(4 * 1024 * 1024)
    BIG_FILE.chmod(0o644)
    session = 99

    def send(keys):
        agent.server.send({"command": 1114, "session_id": session, "data": urllib.parse.quote(keys, safe="")})

    since = agent.server.mark()
    send("")
    settle(lambda: len(agent.server.frames(1314, since)), quiet=2, limit=20)
    mark = agent.server.mark()
    before = cpu(agent.pid)[0]
    started = time.monotonic()
    send("cat %s\n" % BIG_FILE)
    count = settle(lambda: len(agent.server.frames(1314, mark)), quiet=3, limit=180)
    elapsed = time.monotonic() - started - 3
    own = cpu(agent.pid)[0] - before
    relayed = sum(len(urllib.parse.unquote(f["json"]["data"])) for f in agent.server.frames(1314, mark))
    print("terminal session, cat of 4 MiB: %.2f s; agent CPU %.2f s (%.2f s/MiB); %d 1314 messages carrying "
          "%.2f MiB of output" % (elapsed, own, own / 4, count, relayed / 1048576))
    send("exit\n")


def idle_processes(agent, seconds):
    log = Path("/run/sbx/bench-strace.log")
    # -f attaches every thread of the agent and follows what they start.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork,execve", "-o", str(log),
                               "-p", str(agent.pid)], stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.terminate()
    tracer.wait()
    lines = log.read_text().splitlines()
    calls = [line for line in lines if re.search(r"\b(clone3?|v?fork)\(", line)]
    processes = [line for line in calls if "CLONE_THREAD" not in line]
    programs = {}
    for line in lines:
        match = re.search(r'execve\("([^"]+)"', line)
        if match and "= 0" in line:
            programs[match.group(1)] = programs.get(match.group(1), 0) + 1
    shown = ", ".join("%s %d" % item for item in sorted(programs.items(), key=lambda item: -item[1]))
    print("idle agent, %d s: %d processes started (%.1f per minute), %d threads; programs run: %s"
          % (seconds, len(processes), len(processes) * 60.0 / seconds, len(calls) - len(processes), shown or "none"))


def main():
    binary, idle = sys.argv[1], int(sys.argv[2])
    agent = RegisteredAgent(binary)
    try:
        time.sleep(2)
        idle_processes(agent, idle)
        command_output(agent)
        terminal_cat(agent)
    finally:
        agent.stop()


if __name__ == "__main__":
    main()
