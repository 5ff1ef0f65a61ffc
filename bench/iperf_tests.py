"""The cost of iperf runs, run inside the test sandbox by bench/iperf-tests: the agent
registers with the test monitoring server, which starts one ad hoc run at a time against
iperf servers in the peer namespace (across wlan0). Printed per run: results (1311), the
agent's own CPU time per result (utime + stime, less the idle agent's) against its
tools' (cutime + cstime: the run limit's timeout and the tool it waits for), and the
processes spawned per run (ns_last_pid, less what the idle agent spawns)."""
import os
import subprocess
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent

binary, seconds = sys.argv[1], int(sys.argv[2])
PEER_W = "10.77.2.1"
RUNS = [
    # name, test command options
    ("iperf3 UDP 1-s reports", {"iperf_version": 3, "iperf_type": 2, "iperf_port": 5201, "bandwidth": 10}),
    ("iperf2 TCP 1-s reports", {"iperf_version": 2, "iperf_type": 1, "iperf_port": 5001, "bandwidth": 50}),
]
TICK = os.sysconf("SC_CLK_TCK")


def last_pid():
    return int(Path("/proc/sys/kernel/ns_last_pid").read_text())


def cpu(pid):
    """(own, children) CPU seconds of `pid`."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


qviperf3 = Path("/usr/bin/qviperf3")
if not qviperf3.exists():
    qviperf3.symlink_to("iperf3")
servers = [subprocess.Popen(["ip", "netns", "exec", "peer"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL) for argv in (["iperf", "-s", "-p", "5001"],
                                                                    ["iperf3", "-s", "-p", "5201"])]
time.sleep(1)
agent = RegisteredAgent(binary)
server = agent.server
server.wait_frame(1301, timeout=30)

idle = min(seconds, 20)
before, (own_before, _) = last_pid(), cpu(agent.pid)
time.sleep(idle)
idle_rate = (last_pid() - before) / idle
idle_cpu = (cpu(agent.pid)[0] - own_before) / idle
print("idle agent: %.2f ms CPU and %.2f spawned per second (subtracted below)" % (idle_cpu * 1000, idle_rate))
print("%-26s %8s %14s %14s %12s" % ("run (%d s, ad hoc)" % seconds, "results", "agent ms/res", "tools ms/res",
                                    "spawned/run"))
for n, (name, options) in enumerate(RUNS):
    test_id = 7500 + n
    mark = server.mark()
    own0, children0 = cpu(agent.pid)
    pid0 = last_pid()
    start = time.monotonic()
    server.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 5, "target": PEER_W,
                 "interval": 1, "iperf_time": seconds, **options})
    server.wait_frame(1310, since=mark, timeout=seconds + 60,
                      where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == 301)
    elapsed = time.monotonic() - start
    time.sleep(1)
    own1, children1 = cpu(agent.pid)
    spawned = last_pid() - pid0 - idle_rate * (elapsed + 1)
    results = [f for f in server.frames(1311, mark) if f["json"].get("qv_test_id") == test_id]
    count = max(len(results), 1)
    own = own1 - own0 - idle_cpu * (elapsed + 1)
    print("%-26s %8d %14.3f %14.3f %12.1f" % (name, len(results), own * 1000 / count,
                                              (children1 - children0) * 1000 / count, spawned))

agent.stop()
for proc in servers:
    proc.kill()
    proc.wait()
