"""The figures of bench/profile-hopping (run inside the sandbox)."""
import json
import sys
import time
from pathlib import Path

from admin import cpu, idle_processes
from sandbox_agent import RegisteredAgent

STORED = Path("/usr/local/quorvia/wifi_hopping_group.txt")
SUPPLICANT_LOG = Path("/var/log/wpa_supplicant.log")
GROUP = {"command": 3112, "key": "wlan0", "timestamp": 1,
         "wifi_hopping_group": {"id": 4, "wifi_hopping_group_version": 1, "interval_minutes": 1440,
                                "wifi_profiles": [{"id": 31, "ssid": "Alpha", "encryption_method": "open",
                                                   "authentication_method": None},
                                                  {"id": 32, "ssid": "Beta", "encryption_method": "open",
                                                   "authentication_method": None}]}}


def wakeups(pid):
    """Context switches of each thread of the process, by thread id."""
    threads = {}
    for status in Path("/proc/%d/task" % pid).glob("*/status"):
        try:
            lines = status.read_text().splitlines()
        except OSError:
            continue   # a thread that has just ended
        threads[status.parent.name] = sum(int(line.split()[1]) for line in lines
                                          if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
    return threads


def prepare(files):
    """The agent's files, and an interfaces file whose supplicant line has both log
    watchers follow their (quiet) logs."""
    files.configure()
    files.write("/etc/network/interfaces",
                "iface wlan0 inet manual\n\tpre-up wpa_supplicant -B -i wlan0 -c /etc/wpa_supplicant/"
                "wpa_supplicant.conf -t -f %s\n" % SUPPLICANT_LOG)
    SUPPLICANT_LOG.write_text("")


def measure(binary, seconds, stored):
    STORED.parent.mkdir(parents=True, exist_ok=True)
    if stored:
        STORED.write_text(json.dumps(GROUP))
    else:
        STORED.unlink(missing_ok=True)
    agent = RegisteredAgent(binary, link="tls", prepare=prepare)
    try:
        time.sleep(10)   # the start-up pass and the first turns
        # CPU and wake-ups untraced first (strace's stops would count as wake-ups), then
        # the processes over as long a period under strace.
        cpu_before, wake_before = cpu(agent.pid)[0], wakeups(agent.pid)
        time.sleep(seconds)
        cpu_after, wake_after = cpu(agent.pid)[0], wakeups(agent.pid)
        idle_processes(agent, seconds)
        rates = sorted(((wake_after[t] - wake_before.get(t, 0)) / seconds for t in wake_after), reverse=True)
        print("%s: %d s: agent CPU %.3f s, %.1f wake-ups per second in %d threads (busiest: %s)"
              % ("stored group, no hop due" if stored else "no stored group", seconds, cpu_after - cpu_before,
                 sum(rates), len(rates), ", ".join("%.1f" % r for r in rates[:4])))
    finally:
        agent.stop()
        STORED.unlink(missing_ok=True)


def main():
    binary, seconds = sys.argv[1], int(sys.argv[2])
    measure(binary, seconds, True)
    measure(binary, seconds, False)


if __name__ == "__main__":
    main()
