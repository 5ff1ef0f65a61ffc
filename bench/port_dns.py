"""CPU and processes per result of the DNS and port tests, run inside the test sandbox by
bench/port-dns: the agent registers over TLS with the test monitoring server, which starts
one test at interval 1 at a time (dig asking the peer's name server; hping3 and port_test
probing a TCP listener on the peer) and stops it after the given seconds. Printed per
test: results, the agent's own CPU time per result (less what the idle agent uses in the
same time) against its tools' (the agent's cutime and cstime), and the processes started
per result (the pid namespace's ns_last_pid, less the idle agent's)."""
import os
import shutil
import subprocess
import sys
import time

from sandbox_agent import RegisteredAgent

binary, port_tool, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
TICK = os.sysconf("SC_CLK_TCK")
PEER = "10.77.1.1"
PORT = 8080
shutil.copy2(port_tool, "/usr/bin/port_test")

LISTENER = r"""
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.1.1", 8080))
s.listen(64)
print("ready", flush=True)
while True:
    s.accept()[0].close()
"""
listener = subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c", LISTENER],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
assert listener.stdout.readline().strip() == "ready"

agent = RegisteredAgent(binary)
server = agent.server
server.wait_frame(1301, timeout=30)


def sample():
    """(agent CPU s, children's CPU s, last pid of the namespace)."""
    fields = open("/proc/%d/stat" % agent.pid).read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    last = int(open("/proc/sys/kernel/ns_last_pid").read())
    return (utime + stime) / TICK, (cutime + cstime) / TICK, last


def measure(duration, command=None, test_id=None):
    mark = server.mark()
    before = sample()
    if command is not None:
        server.send(command)
    time.sleep(duration)
    after = sample()
    results = 0
    if command is not None:
        results = len([f for f in server.frames(1311, mark) if f["json"].get("qv_test_id") == test_id])
        stop = server.mark()
        server.send({"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": command["test_type"],
                     "ping_type": command.get("ping_type", 2)})
        server.wait_frame(1310, since=stop, timeout=20,
                          where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == 301)
        time.sleep(1)
    return after[0] - before[0], after[1] - before[1], after[2] - before[2], results


idle_cpu, _, idle_pids, _ = measure(min(seconds, 20))
idle_cpu_rate = idle_cpu / min(seconds, 20)
idle_pid_rate = idle_pids / min(seconds, 20)
print(f"idle agent: {idle_cpu_rate * 1000:.2f} ms CPU/s, {idle_pid_rate:.2f} processes/s")
print(f"{'test':<12} {'results':>7} {'agent ms/result':>16} {'tools ms/result':>16} {'processes/result':>17}")
TESTS = [
    ("dns", {"command": 1110, "test_state": 101, "qv_test_id": 8101, "test_type": 2, "target": "mon",
             "interval": 1, "timeout": 5}),
    ("hping3", {"command": 1110, "test_state": 101, "qv_test_id": 8102, "test_type": 1, "ping_type": 3,
                "target": PEER, "port": PORT, "flags": "-S", "interval": 1, "timeout": 1}),
    ("port_test", {"command": 1110, "test_state": 101, "qv_test_id": 8103, "test_type": 1, "ping_type": 4,
                   "target": PEER, "port": PORT, "interval": 1, "timeout": 1}),
]
for name, command in TESTS:
    cpu, children, pids, results = measure(seconds, command, command["qv_test_id"])
    n = max(results, 1)
    agent_ms = max(0.0, cpu - idle_cpu_rate * seconds) * 1000 / n
    tools_ms = children * 1000 / n
    processes = max(0.0, pids - idle_pid_rate * seconds) / n
    print(f"{name:<12} {results:>7} {agent_ms:>16.2f} {tools_ms:>16.2f} {processes:>17.2f}")

agent.stop()
listener.kill()
listener.wait()
