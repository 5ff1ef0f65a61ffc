"""Driver of bench/link inside the test sandbox: a throw-away PKI, the CA file where the
agent looks for it, the test monitoring server counting frames, then the benchmark over
TLS and over the TLS WebSocket with the same count and size."""
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "test" / "system"))
from conftest import poll  # noqa: E402
from monitor import ADDRESS, TLS_PORT, WSS_PORT, AgentFiles, Monitor, make_pki  # noqa: E402

tls_binary, wss_binary, messages, size = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
count = int(messages)


def frames(server):
    return server.request("counts")["frames"]


def run_tls(server):
    print("== TLS")
    sys.stdout.flush()
    before = frames(server)
    rc = subprocess.run([tls_binary, ADDRESS, str(TLS_PORT), messages, size]).returncode
    poll(lambda: frames(server) - before > count or None, 10)
    # the registration is one of the frames
    print("server received:     %d messages" % (frames(server) - before - 1))
    return rc


def run_wss(server):
    print("== TLS WebSocket")
    sys.stdout.flush()
    before = frames(server)
    bench = subprocess.Popen([wss_binary, ADDRESS, str(WSS_PORT), messages, size], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    line = bench.stdout.readline()
    if not line.startswith("start "):
        bench.wait()
        return 1
    start = float(line.split()[1])
    while frames(server) - before <= count:
        time.sleep(0.002)
    elapsed = time.time() - start
    bench.stdin.write("done\n")
    bench.stdin.flush()
    for _ in range(2):
        print(bench.stdout.readline().rstrip())
    print("elapsed:             %.3f s" % elapsed)
    print("throughput:          %.0f messages/s, %.1f MB/s" % (count / elapsed, count * int(size) / elapsed / 1e6))
    print("server received:     %d messages" % (frames(server) - before - 1))

    # One message queued on the idle link (the callback looks at wsOutBuffer every 50 ms).
    time.sleep(1)
    seen = frames(server)
    bench.stdin.write("one\n")
    bench.stdin.flush()
    queued = float(bench.stdout.readline().split()[1])
    while frames(server) == seen:
        time.sleep(0.0005)
    print("idle latency:        %.1f ms (one message queued on the idle link until the server has it)"
          % ((time.time() - queued) * 1000))
    bench.stdin.write("stop\n")
    bench.stdin.flush()
    return bench.wait()


pki = make_pki("/run/sbx/bench-pki")
files = AgentFiles(pki)
files.configure()
files.trust(first="ca")
server = Monitor("/run/sbx/bench-monitor", pki).start(quiet=True)
try:
    rc = run_tls(server) or run_wss(server)
finally:
    server.stop()
    files.cleanup()
sys.exit(rc)
