"""Memory across outages, run inside the test sandbox by bench/soak: the agent registers
over TLS with the test monitoring server (heartbeats every 2 s), then the server ends
the link again and again: mostly by closing it, every fourth time by going silent so
that the agent's own watchdog ends it. Printed are the agent's memory, descriptors and
threads idle before any drop, after the 5th drop and at the end, and the registrations
counted."""
import os
import sys
import time

from sandbox_agent import RegisteredAgent

binary, drops = sys.argv[1], int(sys.argv[2])
os.system("ip link del wlan0 2>/dev/null")     # a wired agent, as bench/footprint runs it
agent = RegisteredAgent(binary)
server, pid = agent.server, agent.pid


def kib(field, text):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def largest_anonymous_rss():
    """The resident KiB of the largest anonymous mapping (a heap or an mmap'd buffer)."""
    best, size, anonymous = 0, 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not line[0].isupper():
                anonymous = len(fields) < 6 or fields[5] in ("[heap]",)
            elif fields[0] == "Rss:" and anonymous:
                size = int(fields[1])
                best = max(best, size)
    return best


def mappings():
    """Resident KiB per mapping (address range and name)."""
    result, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not line[0].isupper():
                name = fields[0] + " " + (fields[5] if len(fields) > 5 else "[anonymous]")
            elif fields[0] == "Rss:":
                result[name] = int(fields[1])
    return result


def figures():
    rollup = open(f"/proc/{pid}/smaps_rollup").read()
    status = open(f"/proc/{pid}/status").read()
    return {
        "USS": kib("Private_Clean", rollup) + kib("Private_Dirty", rollup),
        "PSS": kib("Pss", rollup),
        "largest anon": largest_anonymous_rss(),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(status.split("Threads:")[1].split()[0]),
        "mappings": mappings(),
    }


def show(label, values):
    print(f"{label:<22} USS {values['USS']:6d} KiB  PSS {values['PSS']:6d} KiB  "
          f"largest anonymous mapping resident {values['largest anon']:6d} KiB  "
          f"fds {values['fds']}  threads {values['threads']}", flush=True)


time.sleep(5)                                   # the registration reply and the first heartbeats
idle = figures()
show("idle, no drop yet:", idle)
after_fifth = None
for drop in range(1, drops + 1):
    mark = len(server.frames(1300))
    silent = drop % 4 == 0
    if silent:
        server.configure(heartbeat_interval=0)  # nothing from the server: its watchdog ends the link
    else:
        server.close(how="fin")
    deadline = time.monotonic() + 60
    while len(server.frames(1300)) <= mark:
        if time.monotonic() > deadline:
            sys.exit(f"no registration within 60 s after drop {drop}")
        time.sleep(0.2)
    if silent:
        server.configure(heartbeat_interval=2)
    time.sleep(3)                               # the reply, the heartbeats of the new link
    if drop == 5:
        after_fifth = figures()
        show("after the 5th drop:", after_fifth)
end = figures()
show(f"after the {drops}th drop:", end)
if after_fifth is not None:
    grown = sorted(((end["mappings"].get(name, 0) - kib_then, name)
                    for name, kib_then in after_fifth["mappings"].items()), reverse=True)
    for growth, name in [g for g in grown if g[0] >= 64][:5]:
        print(f"grown since the 5th:   {growth:+d} KiB  {name}")
registrations = len(server.frames(1300))
print(f"registrations:         {registrations} for {drops} drops ({drops // 4} of them by silence)")
if after_fifth is not None:
    print(f"USS end - 5th drop:    {end['USS'] - after_fifth['USS']:+d} KiB (target within 512 KiB)")
print(f"USS end - idle:        {end['USS'] - idle['USS']:+d} KiB (target within 1024 KiB)")
agent.stop()
