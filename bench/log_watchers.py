"""A log watcher under load, run inside the test sandbox by bench/dhcp-log and
bench/supplicant-log. "dhcp": DHCP client lines go to the sandbox's syslog daemon
(straight to /dev/log, so that the feeding starts no process), which writes
/var/log/syslog for the agent's tail. "supplicant": "-t" stamped supplicant lines of
wlan0, which pass the watcher's filters, are appended to the log the interfaces file's
"pre-up wpa_supplicant ... -f" names. Every line is to arrive at the server as one log
event."""
import os
import socket
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent

binary, count, pace, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
SUPPLICANT_LOG = Path("/var/log/wpa_supplicant.log")


def prepare(files):
    files.configure()
    files.write("/etc/network/interfaces",
                "iface wlan0 inet manual\n\tpre-up wpa_supplicant -B -i wlan0 -c /etc/wpa_supplicant/"
                "wpa_supplicant.conf -t -f %s\n" % SUPPLICANT_LOG)
    SUPPLICANT_LOG.write_text("")


agent = RegisteredAgent(binary, "tls", prepare=prepare)
server, pid = agent.server, agent.pid
time.sleep(3)                                   # the watchers have found wlan0 and started their tails
syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
supplicant_log = SUPPLICANT_LOG.open("a", buffering=1)


def send_dhcp(run, i):
    syslog.sendto(b"<30>Jan  1 00:00:00 dhclient[999]: DHCPDISCOVER on wlan0 run %d line %06d" % (run, i), "/dev/log")


def send_supplicant(run, i):
    supplicant_log.write("%.6f: wlan0: benchmark run %d line %06d\n" % (time.time(), run, i))


send = {"dhcp": send_dhcp, "supplicant": send_supplicant}[source]
source_name = {"dhcp": "dhcp", "supplicant": "wpa_supplicant"}[source]


def cpu_seconds():
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def last_pid():
    return int(open("/proc/sys/kernel/ns_last_pid").read())


def events(since):
    return [f for f in server.frames(1315, since) if f["json"].get("source") == source_name]


def feed(run, rate):
    """`count` client lines, `rate` a second (0: flat out); the server mark before them."""
    mark = server.mark()
    start = time.monotonic()
    for i in range(count):
        send(run, i)
        if rate:
            delay = start + (i + 1) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    return mark


def settle(mark, timeout=120):
    """Waits until no more events arrive for 10 s (or all arrived); their number."""
    seen, quiet_since, end = -1, time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < end:
        n = len(events(mark))
        if n >= count:
            return n
        if n != seen:
            seen, quiet_since = n, time.monotonic()
        elif time.monotonic() - quiet_since > 10:
            break
        time.sleep(0.5)
    return len(events(mark))


# The quiet minute first: its CPU rate is the agent's baseline (heartbeats and checks).
cpu_q0, pid_q0, t_q0 = cpu_seconds(), last_pid(), time.monotonic()
time.sleep(60)
cpu_q1, pid_q1, t_q1 = cpu_seconds(), last_pid(), time.monotonic()
idle_rate = (cpu_q1 - cpu_q0) / (t_q1 - t_q0)
print(f"{source}: quiet: 60 s: agent CPU {cpu_q1 - cpu_q0:.2f} s, processes started {pid_q1 - pid_q0} "
      f"(thread ids count too)")

cpu0, pid0, t0 = cpu_seconds(), last_pid(), time.monotonic()
mark = feed(1, pace)
delivered = settle(mark)
cpu1, pid1, t1 = cpu_seconds(), last_pid(), time.monotonic()
net = (cpu1 - cpu0) - idle_rate * (t1 - t0)
print(f"{source}: paced: {count} lines at {pace}/s: {delivered} delivered in {t1 - t0:.0f} s; agent CPU {cpu1 - cpu0:.2f} s, "
      f"{net:.2f} s above the quiet rate ({net * 10000 / count:.2f} s per 10,000 lines); processes started "
      f"{pid1 - pid0} (thread ids count too; {(pid_q1 - pid_q0) * (t1 - t0) / 60:.0f} expected from the quiet rate)")
mark = feed(2, 0)
delivered = settle(mark)
cpu2 = cpu_seconds()
print(f"{source}: flat out: {count} lines: {delivered} delivered ({delivered * 100 / count:.1f} %; a full output buffer "
      f"drops); agent CPU {cpu2 - cpu1:.2f} s")
agent.stop()
