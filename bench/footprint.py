"""Idle footprint of the agent, run inside the test sandbox by bench/footprint: the agent
registers over TLS with the test monitoring server (which sends its own heartbeat every
2 s, as a real server does), then idles on a wired interface; printed are its memory,
threads, CPU time, the CPU per heartbeat and the processes started while it idled."""
import ctypes
import os
import shutil
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "test" / "system"))
from monitor import AgentFiles, Monitor, make_pki  # noqa: E402

binary, idle = sys.argv[1], int(sys.argv[2])
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # become a subreaper for the daemon
shutil.copy2(binary, "/usr/bin/qvagent")
os.environ["PATH"] = "%s:%s" % (REPO / "test" / "system" / "stubs", os.environ["PATH"])

# A wired agent: the sandbox's wlan0 goes (it lives in the sandbox's namespace only).
os.system("ip link del wlan0 2>/dev/null")
pki = make_pki("/run/sbx/bench-pki")
files = AgentFiles(pki)
files.configure()
files.trust(first="ca")
server = Monitor("/run/sbx/bench-monitor", pki).start()
server.configure(heartbeat_interval=2)
os.system("/usr/bin/qvagent %s %s %s" % Monitor.tls_args())

pid = None
for _ in range(100):
    try:
        pid = int(open("/run/qvagent.pid").read().strip())
        break
    except (OSError, ValueError):
        time.sleep(0.05)
if pid is None:
    sys.exit("the agent wrote no pid file")
server.wait_frame(1300, timeout=30)
time.sleep(1)                                   # the registration reply is handled


def cpu_seconds():
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def last_pid():
    # pids are handed out in order within the sandbox's pid namespace
    return int(open("/proc/sys/kernel/ns_last_pid").read())


cpu_before, pid_before, beats_before = cpu_seconds(), last_pid(), len(server.frames(1301))
time.sleep(idle)
cpu_after, pid_after, beats_after = cpu_seconds(), last_pid(), len(server.frames(1301))
beats = beats_after - beats_before


def kib(field, text):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


rollup = open(f"/proc/{pid}/smaps_rollup").read()
status = open(f"/proc/{pid}/status").read()
uss = kib("Private_Clean", rollup) + kib("Private_Dirty", rollup)
print(f"link:              TLS to the test monitoring server, registered; wired agent (eth0 only)")
print(f"idle seconds:      {idle}")
print(f"RSS:               {kib('VmRSS', status)} KiB")
print(f"private (USS):     {uss} KiB")
print(f"PSS:               {kib('Pss', rollup)} KiB")
print(f"virtual size:      {kib('VmSize', status)} KiB")
print(f"threads:           {status.split('Threads:')[1].split()[0]}")
print(f"CPU time idle:     {cpu_after - cpu_before:.2f} s (user + system, {idle} s)")
print(f"CPU time total:    {cpu_after:.2f} s")
print(f"heartbeats sent:   {beats} while idle")
if beats:
    print(f"CPU per heartbeat: {(cpu_after - cpu_before) * 1000 / beats:.2f} ms (all agent CPU while idle / heartbeats)")
print(f"processes started: {pid_after - pid_before} while idle "
      f"({(pid_after - pid_before) * 60 / idle:.1f} per minute; thread ids count too)")
print(f"frames received:   {len(server.frames())}")

os.kill(pid, signal.SIGTERM)
for _ in range(300):
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            break
    except ChildProcessError:
        break
    time.sleep(0.1)
server.stop()
files.cleanup()
