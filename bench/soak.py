"""Memory across outages, run inside the test sandbox by bench/soak: the agent registers
with the test monitoring server (heartbeats every 2 s) over the chosen transport: "wss",
or "tls", where the server's WebSocket listener is off so that every new link tries the
WebSocket port first and then falls back to TLS. Then the server ends the link again and
again: mostly by closing it, every fourth time by going silent so that the agent's own
watchdog ends it. Printed are the agent's memory, descriptors and threads idle before
any drop, after the 5th drop and at the end, its anonymous memory (what the agent itself
allocated, unlike USS, which also counts shared-library pages that turn private when
another process that mapped them exits) beside USS every 20 drops, and the registrations
counted.

"prod" instead of a transport: the agent in environment "prod" over TLS, with the
lost-result replay on ("lost_interval" 50 ms). Each drop is then an outage that ends in
a replay: the server closes the link and leaves the agent's reconnection unanswered for
at least OUTAGE_SECONDS, answers it, and the replay sends the outage's messages again,
marked "lost":1. Printed every 10 outages: anonymous memory, descriptors, threads and
the messages replayed; at the end the growth per outage over the second half, and the
run fails when it is 1 KiB or more, when descriptors or threads grew, or when a message
the agent could not send during an outage did not come back marked lost.
With SOAK_MALLOC=1 each line also shows what glibc's malloc holds for the agent (bytes
in use, and bytes obtained from the system for its arenas), read through gdb."""
import json
import os
import re
import sys
import time

from sandbox_agent import RegisteredAgent

binary, drops = sys.argv[1], int(sys.argv[2])
transport = sys.argv[3] if len(sys.argv) > 3 else "wss"
if transport not in ("wss", "tls", "prod"):
    sys.exit("transport: wss, tls or prod, not %s" % transport)
os.system("ip link del wlan0 2>/dev/null")     # a wired agent, as bench/footprint runs it
if transport == "prod":
    from monitor import PROD_TCP_PORT   # noqa: E402  (sandbox_agent puts test/system on the path)
    LOST_INTERVAL_MS = 50
    agent = RegisteredAgent(binary, link="tls", tcp_port=PROD_TCP_PORT,
                            prepare=lambda files: files.configure("prod", control_interface="eth0",
                                                                  test_interface="wlan0"))
    agent.server.configure(reply={"agent_id": 4242, "timestamp": "now", "lost_interval": LOST_INTERVAL_MS})
else:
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


def replay_soak():
    """The outages with replay; returns the exit status."""
    from agent_heap import malloc_figures   # noqa: E402
    from conftest import Syslog, poll   # noqa: E402
    outage_seconds = float(os.environ.get("OUTAGE_SECONDS", "8"))
    show_malloc = os.environ.get("SOAK_MALLOC") == "1"
    # A message a writer could not send, logged whole: the kinds the replay sends again.
    not_sent = re.compile(r"^(?:agent2serverWrite|tcpWrite|websocketWrite): \(bufferCount(?:1|5|6|10): \d+\) "
                          r"(\{\"command\":13(?:01|11|12|15),.*)$")
    syslog = Syslog()
    time.sleep(5)                               # the registration reply and the first heartbeats
    trail, failures = {}, []

    def line(outage, replayed):
        values = figures()
        trail[outage] = values
        text = (f"after outage {outage:3d}: anonymous {values['anonymous']:6d} KiB  USS {values['USS']:6d} KiB  "
                f"fds {values['fds']}  threads {values['threads']}  replayed {replayed}")
        if show_malloc:
            heap = malloc_figures(pid)
            if heap is not None:
                text += (f"  malloc in use {heap['in use']:6d} KiB  obtained {heap['obtained']:6d} KiB  "
                         f"arenas {heap['arenas']}")
        print(text, flush=True)

    line(0, 0)
    replayed_total = 0
    for outage in range(1, drops + 1):
        server_mark, log_mark = server.mark(), syslog.mark()
        begun = time.monotonic()
        server.configure(reply=None)            # the reconnection goes unanswered
        server.close(how="fin")
        second = poll(lambda: [f for f in server.frames(1300, since=server_mark)], 90)
        if not second:
            sys.exit(f"no registration within 90 s after outage {outage}")
        if not poll(lambda: syslog.find(not_sent, log_mark, pid=pid), 60):
            sys.exit(f"nothing was taken during outage {outage}")
        time.sleep(max(0.0, outage_seconds - (time.monotonic() - begun)))
        server.configure(reply={"agent_id": 4242, "timestamp": "now", "lost_interval": LOST_INTERVAL_MS})
        server.send({"command": 1100, "agent_id": 4242, "timestamp": int(time.time() * 1000),
                     "lost_interval": LOST_INTERVAL_MS}, conn=second[0]["conn"])
        if not poll(lambda: syslog.find("lostStrings: exiting...", log_mark, pid=pid), 120):
            sys.exit(f"the replay of outage {outage} did not end within 120 s")
        taken = {(m["command"], m["timestamp"]) for m in
                 (json.loads(not_sent.match(r["msg"]).group(1)) for r in syslog.find(not_sent, log_mark, pid=pid))}

        def lost():
            return {(f["json"]["command"], f["json"]["timestamp"]) for f in server.frames(since=server_mark)
                    if isinstance(f["json"], dict) and f["json"].get("lost") == 1}
        # Whatever went out unmarked was delivered (the first message after the outage).
        delivered = {(f["json"]["command"], f["json"]["timestamp"]) for f in server.frames(since=server_mark)
                     if isinstance(f["json"], dict) and f["json"].get("lost") == 0}
        poll(lambda: (taken - delivered) <= lost() or None, 30)
        missing = sorted((taken - delivered) - lost())
        if missing:
            failures.append(f"outage {outage}: not replayed marked lost: {missing}")
        replayed = len(lost())
        replayed_total += replayed
        if outage % 10 == 0 or outage == drops:
            line(outage, replayed)
    half = drops // 2
    # The second half from the nearest trail point at or after the half way.
    middle = min(o for o in trail if o >= half)
    end = trail[drops]
    if drops > middle:
        slope = (end["anonymous"] - trail[middle]["anonymous"]) / (drops - middle)
        print(f"anonymous growth:      {slope:+.2f} KiB per outage over outages {middle} to {drops} "
              f"(target below 1 KiB)")
        if slope >= 1:
            failures.append(f"anonymous memory grew {slope:.2f} KiB per outage in the second half")
    grown = sorted(((end["mappings"].get(name, 0) - kib_then, name)
                    for name, kib_then in trail[middle]["mappings"].items()), reverse=True)
    for growth, name in [g for g in grown if g[0] > 0][:5]:
        print(f"grown since {middle}:      {growth:+d} KiB  {name}")
    # Flat: the second half never goes above what the first half reached (a sample may
    # catch a short-lived thread, such as a replay still ending).
    for key in ("fds", "threads"):
        first = max(values[key] for outage, values in trail.items() if outage <= middle)
        second = max(values[key] for outage, values in trail.items() if outage >= middle)
        if second > first:
            failures.append(f"{key}: at most {first} up to outage {middle}, {second} after it")
    print(f"replayed:              {replayed_total} messages marked lost in {drops} outages")
    for failure in failures:
        print("FAILED: " + failure, flush=True)
    return 1 if failures else 0


if transport == "prod":
    status = replay_soak()
    agent.stop()
    sys.exit(status)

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
