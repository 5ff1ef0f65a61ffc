"""Idle footprint of the agent, run inside the test sandbox by bench/footprint: the agent
registers over wss (or TLS) with the test monitoring server (which sends its own heartbeat every
2 s, as a real server does), then idles on a wired interface (or, as a wifi agent, with eth0
for control and wlan0 for tests); printed are its memory, threads, CPU time, the CPU per
heartbeat, the heartbeat's period and the processes started while it idled."""
import os
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent

binary, idle = sys.argv[1], int(sys.argv[2])
link = sys.argv[3] if len(sys.argv) > 3 else "wss"
mode = sys.argv[4] if len(sys.argv) > 4 else "wired"
wifi = mode in ("wifi", "wifi-kernel")
# The stand-in driver for "wifi-kernel", built by bench/footprint.
preload = str(Path(__file__).resolve().parents[1] / "build" / "wifi_radio_shim.so") if mode == "wifi-kernel" else None
radio = None
if wifi:
    # The WiFi tools answer as for an associated link (the sandbox has no radio).
    from monitor import radio_tools, set_stub_answer, stub_calls  # noqa: E402
    radio = radio_tools.__wrapped__()
    next(radio)
    set_stub_answer("iwgetid", "3C:37:86:1A:B2:C3", args=["-r", "-a", "wlan0"])
    set_stub_answer("iwgetid", "149", args=["-r", "-c", "wlan0"])
    set_stub_answer("iwconfig", "wlan0     IEEE 802.11  ESSID:\"office-5g\"\n"
                    "          Bit Rate=433.3 Mb/s\n          Link Quality=58/70  Signal level=-52 dBm",
                    args=["wlan0"])
    set_stub_answer("iw", "Connected to 3c:37:86:1a:b2:c3 (on wlan0)\n\tsignal: -47 dBm\n"
                    "\ttx bitrate: 390.0 MBit/s", args=["wlan0", "link"])
else:
    # A wired agent: the sandbox's wlan0 goes (it lives in the sandbox's namespace only).
    os.system("ip link del wlan0 2>/dev/null")
agent = RegisteredAgent(binary, link, preload=preload)
server, pid = agent.server, agent.pid
time.sleep(1)                                   # the registration reply is handled


def cpu_seconds():
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def last_pid():
    # pids are handed out in order within the sandbox's pid namespace
    return int(open("/proc/sys/kernel/ns_last_pid").read())




def wifi_tool_runs():
    return {name: len(stub_calls(name)) for name in ("iwgetid", "iwconfig", "iw")} if wifi else {}


cpu_before, pid_before, beats_before, tools_before = cpu_seconds(), last_pid(), len(server.frames(1301)), wifi_tool_runs()
time.sleep(idle)
cpu_after, pid_after, beats_after, tools_after = cpu_seconds(), last_pid(), len(server.frames(1301)), wifi_tool_runs()
beats = beats_after - beats_before
beat_times = [frame["t"] for frame in server.frames(1301)][beats_before:beats_after]


def kib(field, text):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


rollup = open(f"/proc/{pid}/smaps_rollup").read()
status = open(f"/proc/{pid}/status").read()
uss = kib("Private_Clean", rollup) + kib("Private_Dirty", rollup)
print(f"link:              {'TLS WebSocket' if link == 'wss' else 'TLS'} to the test monitoring server, "
      f"registered; " + {"wired": "wired agent (eth0 only)",
                         "wifi": "WiFi agent (eth0 control, wlan0 tests), facts through the stubbed WiFi tools",
                         "wifi-kernel": "WiFi agent (eth0 control, wlan0 tests), a driver that answers the kernel's "
                                        "WiFi requests (stand-in)"}[mode])
print(f"idle seconds:      {idle}")
print(f"RSS:               {kib('VmRSS', status)} KiB")
print(f"private (USS):     {uss} KiB")
print(f"PSS:               {kib('Pss', rollup)} KiB")
print(f"virtual size:      {kib('VmSize', status)} KiB")
print(f"threads:           {status.split('Threads:')[1].split()[0]}")
print(f"CPU time idle:     {cpu_after - cpu_before:.2f} s (user + system, {idle} s: "
      f"{(cpu_after - cpu_before) * 100 / idle:.2f} % of one CPU)")
print(f"CPU time total:    {cpu_after:.2f} s")
print(f"heartbeats sent:   {beats} while idle")
if beats:
    print(f"CPU per heartbeat: {(cpu_after - cpu_before) * 1000 / beats:.2f} ms (all agent CPU while idle / heartbeats)")
if len(beat_times) > 1:
    period = (beat_times[-1] - beat_times[0]) / (len(beat_times) - 1)
    # Each turn: the two 1-s CPU sample windows, the gathering, then 2 s of sleep.
    print(f"heartbeat period:  {period:.3f} s (gathering besides the CPU windows and the sleep: "
          f"{(period - 4) * 1000:.0f} ms)")
print(f"processes started: {pid_after - pid_before} while idle "
      f"({(pid_after - pid_before) * 60 / idle:.1f} per minute; thread ids count too)")
if wifi and beats:
    facts = [i for i in server.frames(1301)[-1]["json"]["network_interfaces"] if i["key"] == "wlan0"]
    print("WiFi facts:        " + ", ".join(f"{k} {v}" for k, v in (facts[0] if facts else {}).items()
                                            if k in ("signal_level", "link_quality", "channel", "bit_rate")))
if wifi:
    print("WiFi tool runs:    " + ", ".join(f"{name} {(tools_after[name] - tools_before[name]) * 60 / idle:.1f}"
                                            for name in tools_after) + " per minute")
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
if radio is not None:
    next(radio, None)
