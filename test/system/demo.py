"""scripts/demo, inside the test sandbox: the agent against the test monitoring server,
with everything the server receives (and sends) printed as it happens. After the
registration the server starts a ping test (five probes to the peer, through qvping5
built next to the agent) and the demo prints its results.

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
from conftest import PID_FILE, poll  # noqa: E402
from monitor import AgentFiles, Monitor, make_pki  # noqa: E402

NAMES = {1300: "registration", 1301: "heartbeat", 1310: "test state", 1311: "test result",
         1312: "configuration state", 1313: "system command output", 1314: "terminal data",
         1315: "log event", 1320: "access points", 1350: "agent error",
         1100: "registration reply", 1101: "server heartbeat", 1110: "test command", 1142: "terminate"}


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
            kind = "WebSocket over %s" % r["tls_version"] if r.get("transport") == "wss" else (
                r["tls_version"] or "plain TCP")
            print("  link %d opened: %s from %s" % (r["conn"], kind, r["peer"][0]))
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


PING_TEST = {"command": 1110, "test_state": 101, "qv_test_id": 7, "test_type": 1, "ping_type": 2,
             "target": "10.77.1.1", "interval": 1, "timeout": 2, "count": 5}


def run_ping_test(monitor, printer):
    """Starts a ping test of five probes to the peer and prints its results as they come;
    the number of results received before the test's final state (301)."""
    print("== the server starts a ping test (1110): %s" % json.dumps(PING_TEST))
    since = monitor.mark()
    monitor.send(PING_TEST)
    shown = 0
    deadline = time.monotonic() + 60
    ended = False
    while time.monotonic() < deadline and not ended:
        printer.flush()
        results = [f["json"] for f in monitor.frames(1311, since)]
        for r in results[shown:]:
            if "error_code" in r:
                print("   ping result %d: error %d: %s" % (r["sequence_number"], r["error_code"], r["error_message"]))
            else:
                print("   ping result %d: %.2f ms" % (r["sequence_number"], r["value"]))
        shown = len(results)
        ended = any(f["json"]["test_state"] == 301 for f in monitor.frames(1310, since))
        time.sleep(0.2)
    printer.flush()
    print("== the ping test %s with %d results" % ("ended" if ended else "did not end within 60 s", shown))
    sys.stdout.flush()
    return shown if ended else None


def written_pid():
    """The daemon's pid once its pid file holds one and that process exists, else None.
    The file is created before the daemon forks and written after, so it may be empty
    for a moment after the starting process has returned."""
    try:
        text = PID_FILE.read_text().strip()
    except FileNotFoundError:
        return None
    if not text.isdigit() or not Path("/proc", text).exists():
        return None
    return int(text)


def main():
    binary = sys.argv[1]
    watch = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)     # the daemon becomes our child
    shutil.copy2(binary, "/usr/bin/qvagent")
    tool = Path(binary).with_name("qvping5")      # the ping tool, built next to the agent
    if tool.is_file():
        Path("/usr/bin/qvping5").unlink(missing_ok=True)
        shutil.copy2(tool, "/usr/bin/qvping5")
    os.environ["PATH"] = "%s:%s" % (HERE / "stubs", os.environ["PATH"])   # no real clock change

    print("== a throw-away CA and server certificate, the CA where the agent trusts it")
    pki = make_pki("/run/sbx/demo-pki")
    files = AgentFiles(pki)
    files.configure(name="demo-agent")
    files.trust(first="ca")
    monitor = Monitor("/run/sbx/demo-monitor", pki).start()
    monitor.configure(heartbeat_interval=2)   # server heartbeats keep the link alive
    printer = Printer(monitor)
    args = Monitor.all_args()
    print("== the test monitoring server listens on %s (TCP %s, TLS %s, WebSocket wss %s/agent/ws)" % args)
    print("== starting: qvagent %s %s %s %s  (WebSocket first, TCP/TLS as fallback; it waits a random 1 to 10 s "
          "before it connects)" % args)
    sys.stdout.flush()
    os.system("/usr/bin/qvagent %s %s %s %s" % args)
    pid = poll(written_pid, 30)
    if pid is None:
        print("== the agent wrote no pid to %s within 30 s; the agent's log is in /var/log/syslog" % PID_FILE)
        return 1

    deadline = time.monotonic() + 60
    while not monitor.frames(1300) and time.monotonic() < deadline:
        printer.flush()
        time.sleep(0.2)
    printer.flush()
    if not monitor.frames(1300):
        print("== no registration within 60 s; the agent's log is in /var/log/syslog")
        return 1
    time.sleep(1)

    print("== the server sends a heartbeat, then one without its time (the agent answers with an error)")
    monitor.send({"command": 1101, "timestamp": int(time.time() * 1000)})
    monitor.send({"command": 1101})
    time.sleep(0.5)
    ping_results = run_ping_test(monitor, printer)

    end = time.monotonic() + watch
    while time.monotonic() < end:
        printer.flush()
        time.sleep(0.2)

    print("== the server sends terminate (1142)")
    monitor.send({"command": 1142})
    status = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.1)
    printer.flush()
    print("== the agent ended with status %s" % status)
    monitor.stop()
    files.cleanup()
    return 0 if status == 0 and ping_results else 1


if __name__ == "__main__":
    sys.exit(main())
