"""The figures of bench/profile-hopping (run inside the sandbox)."""
import json
import sys
import time
from pathlib import Path

from admin import cpu, idle_processes
from sandbox_agent import RegisteredAgent

STORED = Path("/usr/local/quorvia/wifi_hopping_group.txt")
GROUP = {"command": 3112, "key": "wlan0", "timestamp": 1,
         "wifi_hopping_group": {"id": 4, "wifi_hopping_group_version": 1, "interval_minutes": 1440,
                                "wifi_profiles": [{"id": 31, "ssid": "Alpha", "encryption_method": "open",
                                                   "authentication_method": None},
                                                  {"id": 32, "ssid": "Beta", "encryption_method": "open",
                                                   "authentication_method": None}]}}


def wakeups(pid):
    """Context switches of every thread of the process."""
    total = 0
    for status in Path("/proc/%d/task" % pid).glob("*/status"):
        for line in status.read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def measure(binary, seconds, stored):
    STORED.parent.mkdir(parents=True, exist_ok=True)
    if stored:
        STORED.write_text(json.dumps(GROUP))
    else:
        STORED.unlink(missing_ok=True)
    agent = RegisteredAgent(binary, link="tls")
    try:
        time.sleep(10)   # the start-up pass and the first turns
        cpu_before, wake_before = cpu(agent.pid)[0], wakeups(agent.pid)
        idle_processes(agent, seconds)
        cpu_after, wake_after = cpu(agent.pid)[0], wakeups(agent.pid)
        print("%s: %d s: agent CPU %.3f s, %.1f wake-ups per second"
              % ("stored group, no hop due" if stored else "no stored group", seconds, cpu_after - cpu_before,
                 (wake_after - wake_before) / seconds))
    finally:
        agent.stop()
        STORED.unlink(missing_ok=True)


def main():
    binary, seconds = sys.argv[1], int(sys.argv[2])
    measure(binary, seconds, True)
    measure(binary, seconds, False)


if __name__ == "__main__":
    main()
