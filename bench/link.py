"""Driver of bench/link inside the test sandbox: a throw-away PKI, the CA file where the
agent looks for it, the test monitoring server counting frames, then the benchmark."""
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "test" / "system"))
from conftest import poll  # noqa: E402
from monitor import ADDRESS, TLS_PORT, AgentFiles, Monitor, make_pki  # noqa: E402

binary, messages, size = sys.argv[1], sys.argv[2], sys.argv[3]
pki = make_pki("/run/sbx/bench-pki")
files = AgentFiles(pki)
files.configure()
files.trust(first="ca")
server = Monitor("/run/sbx/bench-monitor", pki).start(quiet=True)
try:
    rc = subprocess.run([binary, ADDRESS, str(TLS_PORT), messages, size]).returncode
    counts = poll(lambda: (lambda c: c if c["frames"] > int(messages) else None)(server.request("counts")), 10) \
        or server.request("counts")
    # the registration is one of the frames
    print("server received:     %d messages, %d bytes" % (counts["frames"] - 1, counts["bytes"]))
finally:
    server.stop()
    files.cleanup()
sys.exit(rc)
