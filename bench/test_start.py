"""Latency from a test command's arrival to the start of its tool, run inside the test
sandbox by bench/test-start: the agent registers over TLS with the test monitoring
server, which sends one-probe ping tests one after the other; the ping tool is wrapped
by a script that notes the time it starts. Printed: the time from the server's send to
the wrapper's note, less the wrapper's own start-up measured alone."""
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from sandbox_agent import RegisteredAgent
from monitor import ADDRESS  # noqa: E402 (on the path through sandbox_agent)

binary, tool, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
shutil.copy2(tool, "/usr/bin/qvping5.real")
STARTS = Path("/run/sbx/tool-starts")
Path("/usr/bin/qvping5").write_text('#!/bin/bash\necho "$EPOCHREALTIME" >> %s\nexec /usr/bin/qvping5.real "$@"\n'
                                    % STARTS)
os.chmod("/usr/bin/qvping5", 0o755)


def starts():
    return [float(line) for line in STARTS.read_text().split()] if STARTS.exists() else []


# The wrapper's own start-up: from the exec to its note.
wrapper = []
for _ in range(20):
    before = time.time()
    subprocess.run(["/usr/bin/qvping5", "-l", "1", "-w", "1", "127.0.0.1"], stdout=subprocess.DEVNULL)
    wrapper.append(starts()[-1] - before)
STARTS.unlink()

agent = RegisteredAgent(binary)
server = agent.server
server.wait_frame(1301, timeout=30)

latencies = []
for n in range(runs):
    test_id = 9000 + n
    mark = server.mark()
    server.send({"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
                 "target": ADDRESS, "interval": 1, "timeout": 1, "count": 1})
    sent = [r for r in server.records(mark, "sent") if '"qv_test_id":%d' % test_id in r.get("text", "")][0]["t"]
    server.wait_frame(1310, since=mark, timeout=10,
                      where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == 301)
    latencies.append(starts()[-1] - sent)

baseline = statistics.median(wrapper)
adjusted = sorted(max(0.0, value - baseline) * 1000 for value in latencies)
print(f"test commands:        {runs} one-probe ping tests, one after the other")
print(f"wrapper start-up:     median {baseline * 1000:.2f} ms (subtracted)")
print(f"arrival to tool start: median {statistics.median(adjusted):.2f} ms, "
      f"p90 {adjusted[int(len(adjusted) * 0.9) - 1]:.2f} ms, max {adjusted[-1]:.2f} ms")

agent.stop()
