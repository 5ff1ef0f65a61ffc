"""scripts/demo, inside the test sandbox: the agent against the test monitoring server,
with everything the server receives (and sends) printed as it happens.

    /usr/bin/python3 test/system/demo.py <agent binary> [seconds to watch]
"""

import ctypes
import json
import os
import shutil
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from monitor import AgentFiles, Monitor, make_pki  # noqa: E402

NAMES = {1300: "registration", 1301: "heartbeat", 1310: "test state", 1311: "test result",
         1312: "configuration state", 1313: "system command output", 1314: "terminal data",
         1315: "log event", 1320: "access points", 1350: "agent error",
         1100: "registration reply", 1101: "server heartbeat", 1142: "terminate"}


class Printer:
    def __init__(self, monitor):
        self.monitor = monitor
        self.position = 0

    def flush(self):
        for r in self.monitor.records(self.position):
            self.show(r)
        self.position = self.monitor.mark()

    @staticmethod
    def show(r):
        event = r["event"]
        if event == "open":
            print("  link %d opened: %s from %s" % (r["conn"], (r["tls_version"] or "plain TCP"), r["peer"][0]))
        elif event == "close":
            print("  link %d closed by the %s" % (r["conn"], r["by"]))
        elif event == "tls_error":
            print("  link %d: TLS handshake failed: %s" % (r["conn"], r["error"]))
        elif event in ("frame", "sent"):
            try:
                message = json.loads(r["text"])
            except ValueError:
                message = {}
            command = message.get("command") if isinstance(message, dict) else None
            arrow = "agent  -> server" if event == "frame" else "server -> agent "
            text = r["text"] if len(r["text"]) <= 400 else r["text"][:400] + "..."
            print("  %s  %s %s\n      %s" % (arrow, command, NAMES.get(command, ""), text))
        sys.stdout.flush()


def main():
    binary = sys.argv[1]
    watch = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)     # the daemon becomes our child
    shutil.copy2(binary, "/usr/bin/qvagent")
    os.environ["PATH"] = "%s:%s" % (HERE / "stubs", os.environ["PATH"])   # no real clock change

    print("== a throw-away CA and server certificate, the CA where the agent trusts it")
    pki = make_pki("/run/sbx/demo-pki")
    files = AgentFiles(pki)
    files.configure(name="demo-agent")
    files.trust(first="ca")
    monitor = Monitor("/run/sbx/demo-monitor", pki).start()
    printer = Printer(monitor)
    args = Monitor.tls_args()
    print("== the test monitoring server listens on %s (TCP %s, TLS %s)" % args)
    print("== starting: qvagent %s %s %s  (it waits a random 1 to 10 s before it connects)" % args)
    sys.stdout.flush()
    os.system("/usr/bin/qvagent %s %s %s" % args)
    pid = int(Path("/run/qvagent.pid").read_text())

    deadline = time.monotonic() + 30
    while not monitor.frames(1300) and time.monotonic() < deadline:
        printer.flush()
        time.sleep(0.2)
    printer.flush()
    if not monitor.frames(1300):
        print("== no registration within 30 s; the agent's log is in /var/log/syslog")
        return 1
    time.sleep(1)

    print("== the server sends a heartbeat, then one without its time (the agent answers with an error)")
    monitor.send({"command": 1101, "timestamp": int(time.time() * 1000)})
    monitor.send({"command": 1101})
    end = time.monotonic() + watch
    while time.monotonic() < end:
        printer.flush()
        time.sleep(0.2)

    print("== the server sends terminate (1142)")
    monitor.send({"command": 1142})
    status = None
    for _ in range(300):
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.1)
    printer.flush()
    print("== the agent ended with status %s" % status)
    monitor.stop()
    files.cleanup()
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
