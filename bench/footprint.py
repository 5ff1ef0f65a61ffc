"""Idle footprint of the agent: run inside the test sandbox by bench/footprint."""
import ctypes
import os
import shutil
import signal
import sys
import time

binary, idle = sys.argv[1], int(sys.argv[2])
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # become a subreaper for the daemon
shutil.copy2(binary, "/usr/bin/qvagent")
os.system("/usr/bin/qvagent mon.test.lan 7000")

pid = None
for _ in range(100):
    try:
        pid = int(open("/run/qvagent.pid").read().strip())
        break
    except (OSError, ValueError):
        time.sleep(0.05)
if pid is None:
    sys.exit("the agent wrote no pid file")

time.sleep(idle)


def kib(field, text):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


rollup = open(f"/proc/{pid}/smaps_rollup").read()
status = open(f"/proc/{pid}/status").read()
stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
ticks = os.sysconf("SC_CLK_TCK")
cpu = (int(stat[11]) + int(stat[12])) / ticks
uss = kib("Private_Clean", rollup) + kib("Private_Dirty", rollup)
print(f"idle seconds:      {idle}")
print(f"RSS:               {kib('VmRSS', status)} KiB")
print(f"private (USS):     {uss} KiB")
print(f"PSS:               {kib('Pss', rollup)} KiB")
print(f"virtual size:      {kib('VmSize', status)} KiB")
print(f"threads:           {status.split('Threads:')[1].split()[0]}")
print(f"CPU time:          {cpu:.2f} s (user + system)")

os.kill(pid, signal.SIGTERM)
for _ in range(100):
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            break
    except ChildProcessError:
        break
    time.sleep(0.1)
