"""What the sandbox benchmarks share: the agent installed where production has it,
registered over wss (or TLS, given link="tls") with the test monitoring server (which sends its heartbeat every
2 s, as a real server does), and its orderly stop. With wss_closed=True the agent is given all
ports but the server's WebSocket listener is off, so that each link tries the WebSocket port
first and falls back to TLS. A `tcp_port` of its own (monitor.PROD_TCP_PORT) selects the
agent's environment "prod"; `prepare` then writes that environment's files."""
import ctypes
import os
import shutil
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "test" / "system"))
from monitor import AgentFiles, Monitor, make_pki  # noqa: E402


class RegisteredAgent:
    def __init__(self, binary, link="wss", preload=None, prepare=None, wss_closed=False, tcp_port=None,
                 heartbeat_interval=2):
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # become a subreaper for the daemon
        shutil.copy2(binary, "/usr/bin/qvagent")
        os.environ["PATH"] = "%s:%s" % (REPO / "test" / "system" / "stubs", os.environ["PATH"])
        self.files = AgentFiles(make_pki("/run/sbx/bench-pki"))
        if prepare is None:
            self.files.configure()
        else:
            prepare(self.files)   # the agent's files as a benchmark needs them
        self.files.trust(first="ca")
        self.server = Monitor("/run/sbx/bench-monitor", self.files.pki).start()
        self.server.configure(heartbeat_interval=heartbeat_interval)
        if wss_closed:
            self.server.wss(listen=False)
        ports = {} if tcp_port is None else {"tcp_port": tcp_port}
        args = Monitor.all_args(**ports) if link == "wss" or wss_closed else Monitor.tls_args(**ports)
        # `preload`: a library the agent (alone) starts with, as LD_PRELOAD.
        prefix = "LD_PRELOAD=%s " % preload if preload else ""
        os.system(prefix + "/usr/bin/qvagent " + " ".join(args))
        self.pid = None
        for _ in range(100):
            try:
                self.pid = int(open("/run/qvagent.pid").read().strip())
                break
            except (OSError, ValueError):
                time.sleep(0.05)
        if self.pid is None:
            sys.exit("the agent wrote no pid file")
        registration = self.server.wait_frame(1300, timeout=40)
        if registration["transport"] != link:
            sys.exit("the agent registered over %s, not %s" % (registration["transport"], link))

    def stop(self):
        """SIGTERM, then the agent's exit awaited for up to 30 s; gives the seconds from the
        signal to the exit (None when it did not exit)."""
        start = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)
        took = None
        while time.monotonic() - start < 30:
            try:
                if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                    took = time.monotonic() - start
                    break
            except ChildProcessError:
                took = time.monotonic() - start
                break
            time.sleep(0.01)
        self.server.stop()
        self.files.cleanup()
        return took
