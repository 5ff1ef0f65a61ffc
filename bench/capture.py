"""The figures of bench/capture (run inside the test sandbox).

For each size the agent gets one capture command (channels only: no hopping) whose
"cli_options" "-c N udp dst port 4000" end tcpdump after the N datagrams of 1400 bytes
that make a base64 capture file of about that size; the peer sends them into wlan0 at
about 4000 a second.
The upload is measured at the server (the frames' arrival times) and at the agent (CPU,
memory, sampled every 0.25 s)."""
import math
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from admin import cpu
from sandbox_agent import RegisteredAgent
from monitor import radio_tools, set_stub_answer  # noqa: E402  (sandbox_agent puts test/system on the path)

binary, sizes, link = sys.argv[1], [float(s) for s in sys.argv[2].split()], sys.argv[3]

PAYLOAD = 1400                       # UDP payload of each datagram
RECORD = 16 + 14 + 20 + 8 + PAYLOAD  # its pcap record: header, Ethernet, IPv4, UDP, payload
LINE = 8192                          # base64 characters per line of the capture file
PHY = "Wiphy phy0\n\tSupported interface modes:\n\t\t * managed\n\t\t * monitor\n\tBand 1:\n"
SENDER = r"""
import socket, sys, time
size, rate = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"x" * size
start, n = time.monotonic(), 0
while True:
    for _ in range(50):
        s.sendto(payload, ("10.77.2.2", 4000))
    n += 50
    delay = start + n / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
"""


def kib(text, field):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def memory(pid):
    """(resident, peak resident, private) KiB of the process."""
    status = Path("/proc/%d/status" % pid).read_text()
    rollup = Path("/proc/%d/smaps_rollup" % pid).read_text()
    return kib(status, "VmRSS"), kib(status, "VmHWM"), kib(rollup, "Private_Clean") + kib(rollup, "Private_Dirty")


class Sampler:
    """The agent's CPU seconds and memory every 0.25 s, with wall-clock times."""

    def __init__(self, pid):
        self.pid, self.samples, self.done = pid, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.samples.append((time.time(), cpu(self.pid)[0], *memory(self.pid)))
            time.sleep(0.25)

    def stop(self):
        self.done.set()
        self.thread.join()

    def between(self, start, end):
        return [s for s in self.samples if start <= s[0] <= end]


def data_frames(server, test_id, since):
    return [f for f in server.frames(1311, since)
            if f["json"].get("qv_test_id") == test_id and isinstance(f["json"].get("value"), str)
            and "error_code" not in f["json"]]


def capture(agent, test_id, megabytes, idle_cpu):
    server, pid = agent.server, agent.pid
    packets = math.ceil((megabytes * 1e6 * LINE / (LINE + 1) * 3 / 4 - 24) / RECORD)
    sampler = Sampler(pid)
    time.sleep(2)
    before = memory(pid)
    since = server.mark()
    sender = subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c", SENDER, str(PAYLOAD),
                               "4000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 10, "duration": 600,
                     "channels": [1], "cli_options": "-c %d udp dst port 4000" % packets})
        metadata = server.wait_frame(1311, since=since, timeout=600,
                                     where=lambda m: m.get("qv_test_id") == test_id
                                     and isinstance(m.get("value"), dict))
    finally:
        sender.kill()
        sender.wait()
    server.wait_frame(1310, since=since, timeout=3600,
                      where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == 301)
    time.sleep(1)
    sampler.stop()

    length = metadata["json"]["value"]["metadata"]["data_length"]
    frames = data_frames(server, test_id, since)
    lines = len(frames)
    received = sum(len(f["json"]["value"]) + 1 for f in frames)
    expected = math.ceil(length / (LINE + 1))
    first, last = metadata["t"], frames[-1]["t"]
    seconds = last - first
    # The pace over any 250 lines in a row (about 5 s: arrival jitter aside).
    times = [f["t"] for f in frames]
    span = min(250, lines - 1)
    fastest = max(span / (times[i + span] - times[i]) for i in range(lines - span)) if span > 0 else 0
    window = sampler.between(first, last)
    cpu_used = window[-1][1] - window[0][1] - idle_cpu * (window[-1][0] - window[0][0])
    during_rss = max(s[2] for s in window)
    during_private = max(s[4] for s in window)
    peak = window[-1][3]
    errors = [f["json"]["error_message"] for f in server.frames(1311, since)
              if f["json"].get("qv_test_id") == test_id and "error_code" in f["json"]
              and f["json"]["error_code"] not in (1070, 1071)]
    print("%5.1f MB file (%d bytes, %d lines, tcpdump -c %d):" % (length / 1e6, length, expected, packets))
    print("    upload: %d lines in %.1f s at the server: %.1f lines/s (fastest %d lines in a row: %.1f lines/s), "
          "%.0f bytes/s" % (lines, seconds, (lines - 1) / seconds if seconds else 0, span, fastest,
                           received / seconds if seconds else 0))
    print("    lost to a full output buffer: %d lines (%d bytes of %d arrived)%s"
          % (expected - lines, received, length, "; errors: %s" % errors if errors else ""))
    print("    agent CPU: %.3f s for the upload above the idle rate, %.1f us per line"
          % (cpu_used, cpu_used * 1e6 / max(lines, 1)))
    print("    memory before: RSS %d KiB, peak RSS %d KiB, private %d KiB; during the upload: RSS up to %d KiB, "
          "peak RSS %d KiB, private up to %d KiB" % (before[0], before[1], before[2], during_rss, peak,
                                                     during_private))


radio = radio_tools.__wrapped__()
next(radio)
set_stub_answer("iw", PHY, args=["phy"])
agent = RegisteredAgent(binary, link)
try:
    time.sleep(5)                         # the start-up pass
    idle_start = cpu(agent.pid)[0]
    time.sleep(10)
    idle_cpu = (cpu(agent.pid)[0] - idle_start) / 10
    print("link: %s; idle agent: %.2f ms CPU per second (subtracted below)" % (link, idle_cpu * 1000))
    for n, size in enumerate(sizes):
        capture(agent, 9100 + n, size, idle_cpu)
finally:
    agent.stop()
    next(radio, None)
