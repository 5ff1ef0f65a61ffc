"""Idle footprint of the agent, run inside the test sandbox by bench/footprint: the agent
registers over wss (or TLS) with the test monitoring server (which sends its own heartbeat every
4 s), settles for 5 s, then idles on a wired interface (or, as a wifi agent, with eth0 for
control and wlan0 for tests); printed are its memory (the unique set by kind: thread stacks,
heap and arenas, the binary, libraries; a library's clean pages apart, as they are private
only while no other process maps the library, and the unique set without them), its threads
with their wake-ups a second (sleeps that ended, by the name each thread carries, its start
function; preemptions, which depend on what else runs, apart), CPU time, the CPU per heartbeat, the
heartbeat's period, the processes started while it idled and the time from SIGTERM to its
exit.

  footprint.py BINARY IDLE [LINK] [MODE] [--against OTHER] [--rounds N]

With --against, OTHER is measured the same way, BINARY and OTHER taking turns in the same
minutes (N rounds each), and the figures are printed side by side."""
import os
import sys
import time
from collections import defaultdict
from pathlib import Path

from sandbox_agent import RegisteredAgent

SETTLE_SECONDS = 5
SERVER_HEARTBEAT_SECONDS = 4


def options(argv):
    positional, against, rounds = [], None, 1
    i = 0
    while i < len(argv):
        if argv[i] == "--against":
            against, i = argv[i + 1], i + 2
        elif argv[i] == "--rounds":
            rounds, i = int(argv[i + 1]), i + 2
        else:
            positional.append(argv[i])
            i += 1
    binary, idle = positional[0], int(positional[1])
    link = positional[2] if len(positional) > 2 else "wss"
    mode = positional[3] if len(positional) > 3 else "wired"
    return binary, idle, link, mode, against, rounds


binary, idle, link, mode, against, rounds = options(sys.argv[1:])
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


def kib(field, text):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def last_pid():
    # pids are handed out in order within the sandbox's pid namespace
    return int(open("/proc/sys/kernel/ns_last_pid").read())


def wifi_tool_runs():
    return {name: len(stub_calls(name)) for name in ("iwgetid", "iwconfig", "iw")} if wifi else {}


def ctxt(status, field):
    for line in status.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def thread_switches(pid):
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = open(f"/proc/{pid}/task/{tid}/status").read()
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        except OSError:
            continue   # it ended meanwhile
        # A wake-up is a sleep that ended (a voluntary switch); a preemption (an involuntary
        # one) comes while the thread runs, and how many there are depends on what else runs.
        threads[tid] = (name, ctxt(status, "voluntary_ctxt_switches"), ctxt(status, "nonvoluntary_ctxt_switches"))
    return threads


def wakeups_by_name(before, after, seconds):
    """Wake-ups a second over the window and thread count, by thread name, and the preemptions
    a second of all threads. A thread that started during the window counts from 0; one that
    ended is not seen (its switches are gone)."""
    rates, counts, preemptions = defaultdict(float), defaultdict(int), 0.0
    for tid, (name, sleeps, preempted) in after.items():
        _, sleeps_before, preempted_before = before.get(tid, (name, 0, 0))
        rates[name] += (sleeps - sleeps_before) / seconds
        preemptions += (preempted - preempted_before) / seconds
        counts[name] += 1
    return rates, counts, preemptions


def uss_by_kind(pid, binary_path):
    """The unique set (private clean + private dirty, KiB) by kind of mapping."""
    kinds = defaultdict(int)
    maps = []
    current = None
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            current = {"start": start, "end": end, "perms": fields[1],
                       "path": fields[5] if len(fields) > 5 else "", "uss": 0, "dirty": 0}
            maps.append(current)
        elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
            current["uss"] += int(fields[1])
            if fields[0] == "Private_Dirty:":
                current["dirty"] += int(fields[1])
    binary_real = os.path.realpath(binary_path)
    for i, m in enumerate(maps):
        before = maps[i - 1] if i > 0 else None
        after = maps[i + 1] if i + 1 < len(maps) else None
        anonymous = m["path"] == ""
        if m["path"] == "[stack]":
            kind = "stacks"
        elif m["path"] == "[heap]":
            kind = "heap and arenas"
        elif anonymous and before is not None and before["path"] == "" and before["end"] == m["start"] \
                and before["perms"].startswith("---") and before["end"] - before["start"] <= 1 << 20:
            kind = "stacks"           # a thread's stack sits right above its guard page (an arena's
            #                           reserve above it is megabytes)
        elif anonymous:
            kind = "heap and arenas"  # arenas (their reserve follows them), large blocks, TLS data
        elif os.path.realpath(m["path"]) == binary_real or m["path"].endswith("/qvagent"):
            kind = "binary"
        elif ".so" in m["path"]:
            # A library's clean pages are the file's: private only while no other process maps
            # the same file, so they are counted apart from its dirty (relocated, written) ones.
            kinds["libraries, dirty"] += m["dirty"]
            kinds["libraries, clean"] += m["uss"] - m["dirty"]
            continue
        else:
            kind = "other"
        kinds[kind] += m["uss"]
    return kinds


def measure(agent_binary):
    agent = RegisteredAgent(agent_binary, link, preload=preload, heartbeat_interval=SERVER_HEARTBEAT_SECONDS)
    server, pid = agent.server, agent.pid
    time.sleep(SETTLE_SECONDS)                  # the registration reply is handled, threads settle
    cpu_before, pid_before, beats_before, tools_before = cpu_seconds(pid), last_pid(), len(server.frames(1301)), \
        wifi_tool_runs()
    switches_before, started = thread_switches(pid), time.monotonic()
    time.sleep(idle)
    switches_after, seconds = thread_switches(pid), time.monotonic() - started
    cpu_after, pid_after, beats_after, tools_after = cpu_seconds(pid), last_pid(), len(server.frames(1301)), \
        wifi_tool_runs()
    beat_times = [frame["t"] for frame in server.frames(1301)][beats_before:beats_after]
    rollup = open(f"/proc/{pid}/smaps_rollup").read()
    status = open(f"/proc/{pid}/status").read()
    rates, counts, preemptions = wakeups_by_name(switches_before, switches_after, seconds)
    kinds = uss_by_kind(pid, "/usr/bin/qvagent")
    r = {
        "RSS KiB": kib("VmRSS", status),
        "USS KiB": kib("Private_Clean", rollup) + kib("Private_Dirty", rollup),
        "PSS KiB": kib("Pss", rollup),
        "USS without shared library text KiB": sum(kinds.values()) - kinds.get("libraries, clean", 0),
        "Private_Dirty KiB": kib("Private_Dirty", rollup),
        "kinds": kinds,
        "threads": int(status.split("Threads:")[1].split()[0]),
        "rates": rates, "counts": counts,
        "wake-ups/s": sum(rates.values()),
        "preemptions/s": preemptions,
        "CPU %": (cpu_after - cpu_before) * 100 / idle,
        "heartbeats": beats_after - beats_before,
        "processes started": pid_after - pid_before,
    }
    if len(beat_times) > 1:
        r["heartbeat period s"] = (beat_times[-1] - beat_times[0]) / (len(beat_times) - 1)
    if wifi:
        r["wifi tool runs/min"] = {name: (tools_after[name] - tools_before[name]) * 60 / idle for name in tools_after}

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
    r["USS after 250 messages KiB"] = kib("Private_Clean", rollup) + kib("Private_Dirty", rollup)
    r["SIGTERM to exit s"] = agent.stop()
    return r


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def merged(runs):
    """The mean of each figure over the rounds."""
    out = {}
    for key in runs[0]:
        if isinstance(runs[0][key], dict):
            names = sorted({n for r in runs for n in r[key]})
            out[key] = {n: mean([r[key].get(n, 0) for r in runs]) for n in names}
        else:
            out[key] = mean([r.get(key) for r in runs])
    return out


binaries = [binary] + ([against] if against else [])
runs = {b: [] for b in binaries}
for _ in range(rounds):
    for b in binaries:
        runs[b].append(measure(b))
results = [merged(runs[b]) for b in binaries]

print(f"link:              {'TLS WebSocket' if link == 'wss' else 'TLS'} to the test monitoring server "
      f"(its heartbeat every {SERVER_HEARTBEAT_SECONDS} s), registered, {SETTLE_SECONDS} s of settling; " +
      {"wired": "wired agent (eth0 only)",
       "wifi": "WiFi agent (eth0 control, wlan0 tests), facts through the stubbed WiFi tools",
       "wifi-kernel": "WiFi agent (eth0 control, wlan0 tests), a driver that answers the kernel's "
                      "WiFi requests (stand-in)"}[mode])
print(f"idle seconds:      {idle}, rounds: {rounds}" + (" (the binaries take turns)" if against else ""))
for i, b in enumerate(binaries):
    print(f"binary {'AB'[i]}:          {b}")
width = 30


def row(label, values, form):
    cells = "".join(f"{(form.format(v) if v is not None else '-'):>14}" for v in values)
    print(f"{label:<{width}}{cells}")


print()
row("", ["A", "B"][:len(binaries)], "{}")
for key, form in (("USS KiB", "{:.0f}"), ("USS without shared library text KiB", "{:.0f}"),
                  ("Private_Dirty KiB", "{:.0f}"), ("PSS KiB", "{:.0f}"), ("RSS KiB", "{:.0f}")):
    row(key, [r[key] for r in results], form)
for kind in ("stacks", "heap and arenas", "binary", "libraries, dirty", "libraries, clean", "other"):
    row(f"  USS {kind} KiB", [r["kinds"].get(kind, 0) for r in results], "{:.0f}")
row("USS after 250 messages KiB", [r["USS after 250 messages KiB"] for r in results], "{:.0f}")
row("threads", [r["threads"] for r in results], "{:.1f}")
row("wake-ups/s (all threads)", [r["wake-ups/s"] for r in results], "{:.2f}")
row("  preemptions/s (not wake-ups)", [r["preemptions/s"] for r in results], "{:.2f}")
names = sorted({n for r in results for n in r["rates"]}, key=lambda n: -max(r["rates"].get(n, 0) for r in results))
for name in names:
    row(f"  {name} (x{max(r['counts'].get(name, 0) for r in results):.0f})",
        [r["rates"].get(name) for r in results], "{:.2f}")
row("CPU % of one CPU", [r["CPU %"] for r in results], "{:.2f}")
row("heartbeats sent", [r["heartbeats"] for r in results], "{:.1f}")
row("heartbeat period s", [r.get("heartbeat period s") for r in results], "{:.3f}")
row("processes started", [r["processes started"] for r in results], "{:.1f}")
if wifi:
    for name in ("iwgetid", "iwconfig", "iw"):
        row(f"{name} runs/min", [r["wifi tool runs/min"][name] for r in results], "{:.1f}")
row("SIGTERM to exit s", [r["SIGTERM to exit s"] for r in results], "{:.3f}")
if radio is not None:
    next(radio, None)
