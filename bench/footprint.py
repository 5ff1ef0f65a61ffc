"""Idle footprint of the agent, run inside the test sandbox by bench/footprint: the agent
registers over wss (or TLS) with the test monitoring server (which sends its own heartbeat every
2 s, as a real server does), then idles on a wired interface; printed are its memory,
threads, CPU time, the CPU per heartbeat and the processes started while it idled."""
import os
import sys
import time

from sandbox_agent import RegisteredAgent

binary, idle = sys.argv[1], int(sys.argv[2])
link = sys.argv[3] if len(sys.argv) > 3 else "wss"
# A wired agent: the sandbox's wlan0 goes (it lives in the sandbox's namespace only).
os.system("ip link del wlan0 2>/dev/null")
agent = RegisteredAgent(binary, link)
server, pid = agent.server, agent.pid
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
print(f"link:              {'TLS WebSocket' if link == 'wss' else 'TLS'} to the test monitoring server, "
      f"registered; wired agent (eth0 only)")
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

# A burst of 250 messages: every slot of outputBuffer (and, over wss, of wsOutBuffer) used
# once. Each server heartbeat with a time before the accepted range is answered with an
# agent error.
mark = server.mark()
for i in range(1, 251):
    server.send({"command": 1101, "timestamp": 1000 * i})
deadline = time.time() + 60
while len(server.frames(1350, since=mark)) < 250 and time.time() < deadline:
    time.sleep(0.1)
time.sleep(1)
rollup = open(f"/proc/{pid}/smaps_rollup").read()
print(f"after 250 messages: USS {kib('Private_Clean', rollup) + kib('Private_Dirty', rollup)} KiB, "
      f"PSS {kib('Pss', rollup)} KiB ({len(server.frames(1350, since=mark))} answers received; "
      f"buffer slots used once)")

agent.stop()
