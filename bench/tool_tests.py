"""The cost of each periodic tool test per result, run inside the test sandbox by
bench/tool-tests: the agent registers over TLS with the test monitoring server, which
runs one test at a time at interval 1 for the given seconds against far2 (three hops
away); with a third argument, only the tests whose names hold it. The path analysis
test runs the real dublin-traceroute through the system tests' adapter (the stubs come
first on the agent's PATH), and its whole
pipeline (timeout, the tool, gzip, base64) counts as its tools. Printed per test: results, the agent's own CPU time per result (utime + stime,
less the idle agent's) against its tools' (cutime + cstime, the children it reaped), and the processes and
threads spawned per result (the pid namespace's ns_last_pid, less what the idle agent
spawns in as long). The web server of far2 starts one thread per request."""
import os
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent

binary, seconds = sys.argv[1], int(sys.argv[2])
only = sys.argv[3] if len(sys.argv) > 3 else ""
FAR2 = "10.77.10.2"
TESTS = [
    # name, test command options
    ("http", {"test_type": 3, "target": "http://%s:8080/" % FAR2, "timeout": 5}),
    ("https", {"test_type": 3, "target": "https://%s:8443/" % FAR2, "timeout": 5}),
    ("traceroute streaming", {"test_type": 4, "target": FAR2, "hop_timeout": 1}),
    ("traceroute accumulating", {"test_type": 4, "target": FAR2, "hop_timeout": 1, "ad_hoc": False,
                                 "hop_queries": 1}),
    ("path analysis", {"test_type": 9, "target": FAR2, "num_flows": 2, "max_ttl": 4}),
]
TESTS = [t for t in TESTS if only in t[0]]
TICK = os.sysconf("SC_CLK_TCK")


def last_pid():
    return int(Path("/proc/sys/kernel/ns_last_pid").read_text())


def cpu(pid):
    """(own, children) CPU seconds of `pid`."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


for _ in range(100):                      # far2's web servers start with the sandbox
    if Path("/run/sbx/far2-web.ready").exists():
        break
    time.sleep(0.1)
agent = RegisteredAgent(binary)
server = agent.server
server.wait_frame(1301, timeout=30)

# What the idle agent spawns and spends.
idle = min(seconds, 20)
before, (own_before, _) = last_pid(), cpu(agent.pid)
time.sleep(idle)
idle_rate = (last_pid() - before) / idle
idle_cpu = (cpu(agent.pid)[0] - own_before) / idle
print("idle agent: %.2f ms CPU and %.2f spawned per second (subtracted below)" % (idle_cpu * 1000, idle_rate))

print("%-24s %8s %14s %14s %12s" % ("test (%d s, interval 1)" % seconds, "results", "agent ms/res",
                                    "tools ms/res", "spawned/res"))
for n, (name, options) in enumerate(TESTS):
    test_id = 7000 + n
    mark = server.mark()
    own0, children0 = cpu(agent.pid)
    pid0 = last_pid()
    server.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "interval": 1, **options})
    time.sleep(seconds)
    server.send({"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": options["test_type"]})
    server.wait_frame(1310, since=mark, timeout=30,
                      where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == 301)
    time.sleep(1)
    own1, children1 = cpu(agent.pid)
    spawned = last_pid() - pid0 - idle_rate * (seconds + 1)
    results = [f for f in server.frames(1311, mark) if f["json"].get("qv_test_id") == test_id]
    runs = len({f["json"]["sequence_number"] for f in results})
    count = max(len(results), 1)
    own = own1 - own0 - idle_cpu * (seconds + 1)
    print("%-24s %8d %14.2f %14.2f %12.1f   (%d runs, %.1f spawned/run)"
          % (name, len(results), own * 1000 / count, (children1 - children0) * 1000 / count,
             spawned / count, runs, spawned / max(runs, 1)))

agent.stop()
