"""Memory across outages, run inside the test sandbox by bench/soak: the agent registers
with the test monitoring server (heartbeats every 2 s) over the chosen transport: "wss",
or "tls", where the server's WebSocket listener is off so that every new link tries the
WebSocket port first and then falls back to TLS. Then the server ends the link again and
again: mostly by closing it, every fourth time by going silent so that the agent's own
watchdog ends it. Printed are the agent's memory, descriptors and threads idle before
any drop, after the 5th drop and at the end, its anonymous memory (what the agent itself
allocated, unlike USS, which also counts shared-library pages that turn private when
another process that mapped them exits) beside USS every 20 drops, and the registrations
counted."""
import os
import sys
import time

from sandbox_agent import RegisteredAgent

binary, drops = sys.argv[1], int(sys.argv[2])
transport = sys.argv[3] if len(sys.argv) > 3 else "wss"
if transport not in ("wss", "tls"):
    sys.exit("transport: wss or tls, not %s" % transport)
os.system("ip link del wlan0 2>/dev/null")     # a wired agent, as bench/footprint runs it
agent = RegisteredAgent(binary, link=transport, wss_closed=transport == "tls")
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
        "anonymous": kib("Anonymous", rollup),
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


def show_anonymous(label, values):
    print(f"{label:<22} anonymous {values['anonymous']:6d} KiB  USS {values['USS']:6d} KiB", flush=True)


time.sleep(5)                                   # the registration reply and the first heartbeats
idle = figures()
print(f"transport:             {transport}", flush=True)
show("idle, no drop yet:", idle)
after_fifth = None
anonymous = {0: idle["anonymous"]}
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
        anonymous[drop] = after_fifth["anonymous"]
        show("after the 5th drop:", after_fifth)
    if drop % 20 == 0:
        values = figures()
        anonymous[drop] = values["anonymous"]
        show_anonymous(f"after drop {drop}:", values)
end = figures()
show(f"after the {drops}th drop:", end)
if after_fifth is not None:
    grown = sorted(((end["mappings"].get(name, 0) - kib_then, name)
                    for name, kib_then in after_fifth["mappings"].items()), reverse=True)
    for growth, name in [g for g in grown if g[0] >= 64][:5]:
        print(f"grown since the 5th:   {growth:+d} KiB  {name}")
registrations = len(server.frames(1300))
print(f"registrations:         {registrations} for {drops} drops ({drops // 4} of them by silence)")
by_transport = {}
for frame in server.frames(1300):
    by_transport[frame["transport"]] = by_transport.get(frame["transport"], 0) + 1
print("registrations over:    " + ", ".join(f"{t} {n}" for t, n in sorted(by_transport.items())))
if after_fifth is not None:
    print(f"USS end - 5th drop:    {end['USS'] - after_fifth['USS']:+d} KiB (target within 512 KiB)")
print(f"USS end - idle:        {end['USS'] - idle['USS']:+d} KiB (target within 1024 KiB)")
anonymous[drops] = end["anonymous"]
if after_fifth is not None:
    print(f"anonymous end - 5th:   {end['anonymous'] - after_fifth['anonymous']:+d} KiB (target within 512 KiB)")
if drops - 100 in anonymous and drops - 100 >= 5:
    print(f"anonymous last 100:    {end['anonymous'] - anonymous[drops - 100]:+d} KiB "
          f"(drop {drops - 100} to {drops}, target within 128 KiB)")
agent.stop()
