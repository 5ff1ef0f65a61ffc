"""The test monitoring server as the system tests use it: a throw-away PKI, the
server (monitor_server.py) in the sandbox's "peer" namespace at 10.77.1.1, and the
agent's files that point it there.

    def test_x(agent, monitor):
        agent.start(*monitor.tls_args())
        reg = monitor.wait_frame(1300)
"""

import bisect
import contextlib
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import (PID_FILE, REPO, SBX, Agent, Syslog, agent_pids, logged_at, poll, second_of_day,
                      stamp_epoch, uptime)

HERE = Path(__file__).resolve().parent
SERVER_SCRIPT = HERE / "monitor_server.py"
ADDRESS = "10.77.1.1"
ADDRESS6 = "fd77:1::1"         # the peer's IPv6 address on the same link
TCP_PORT = 7000
TLS_PORT = 8443
WSS_PORT = 9443                # the TLS WebSocket endpoint, path "/agent/ws"
PROD_TCP_PORT = 20019          # the TCP port that selects environment "prod"

# Where the agent looks for its CA files, and for the rest of its configuration.
CA_FILES = (Path("/etc/quorvia/quorvia-agent.pem"), Path("/etc/ssl/certs/quorvia.pem"))
INFO_FILES = {"prod": Path("/usr/local/quorvia/qvagent_info_prod.txt"),
              "default": Path("/usr/local/quorvia/qvagent_info.txt")}
NAME_FILE = Path("/usr/local/quorvia/agent-name.txt")
STUB_CALLS = Path(SBX or "/run/sbx", "stub-calls.log")
STUB_OUT = Path(SBX or "/run/sbx", "stub-out")
STUB_TIMES = Path(SBX or "/run/sbx", "stub-times.log")
STUB_RADIO = Path(SBX or "/run/sbx", "stub-radio")

# The random wait before every connect is 1 to 10 s; a reconnection also waits 5 s.
# A TLS or TCP link comes after the WebSocket side gave up: two random waits. The bounds
# leave room beside that for a busy machine (TLS set-up, slow tools).
CONNECT_TIMEOUT = 60
RECONNECT_TIMEOUT = 75

# A stop reaches a running test's tool within a second (its waits are one-second turns);
# ending the tool's group and reaping it, then the final 301, add little. Measured from
# the stop's arrival (the agent's log stamp, whole seconds) to the 301 (its own stamp),
# with room for a busy machine; a stop that waits for its tool takes the tool's own run.
STOP_BOUND = 4


def run(*argv, cwd=None):
    subprocess.run(argv, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


# ---------------------------------------------------------------------------
# PKI
# ---------------------------------------------------------------------------

def make_pki(directory):
    """A CA and a server certificate made with openssl (EC P-256, valid 2 days), plus
    the certificates of the CA cases: one from an unknown CA, one not valid yet, one
    expired. Returns {name: path}."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ext = d / "ext.cnf"
    ext.write_text("subjectAltName=DNS:mon.test.lan,DNS:localhost,IP:10.77.1.1,IP:127.0.0.1,IP:fd77:1::1\n"
                   "extendedKeyUsage=serverAuth\n")
    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=test-%s" % ca,
            "-keyout", "%s.key" % ca, "-out", "%s.pem" % ca, cwd=d)
    for server, ca in (("server", "ca"), ("other-server", "other-ca")):
        run("openssl", "req", *ec, "-subj", "/CN=mon.test.lan", "-keyout", "%s.key" % server,
            "-out", "%s.csr" % server, cwd=d)
        run("openssl", "x509", "-req", "-in", "%s.csr" % server, "-CA", "%s.pem" % ca,
            "-CAkey", "%s.key" % ca, "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf",
            "-out", "%s.pem" % server, cwd=d)
    # openssl 3.0 cannot set a start date on a request it signs: these two come from
    # python3-cryptography, signed by the same CA.
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    _signed_by_ca(d, "future-server", now + day, now + 3 * day)
    _signed_by_ca(d, "expired-server", now - 3 * day, now - day)
    return {p.stem: str(p) for p in d.glob("*.pem")}


def _signed_by_ca(d, name, not_before, not_after):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
    import ipaddress

    ca_key = serialization.load_pem_private_key((d / "ca.key").read_bytes(), password=None)
    ca_cert = x509.load_pem_x509_certificate((d / "ca.pem").read_bytes())
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "mon.test.lan")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("mon.test.lan"), x509.IPAddress(ipaddress.ip_address(ADDRESS))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    (d / ("%s.key" % name)).write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    (d / ("%s.pem" % name)).write_bytes(cert.public_bytes(serialization.Encoding.PEM))


# ---------------------------------------------------------------------------
# The server
# ---------------------------------------------------------------------------

class Monitor:
    """One run of monitor_server.py and what it recorded."""

    def __init__(self, state, pki):
        self.state = Path(state)
        self.pki = pki
        self.record = self.state / "record.jsonl"
        self.process = None
        self.control_socket = None
        self.control_file = None
        self._forget_record()

    # -- life ----------------------------------------------------------------

    def start(self, certificate="server", quiet=False, addresses=(ADDRESS,)):
        """Listens on each of `addresses` (the peer's, on its link to the agent)."""
        self.state.mkdir(parents=True, exist_ok=True)
        for name in ("ready", "record.jsonl", "control.sock"):
            (self.state / name).unlink(missing_ok=True)
        self.record.touch()
        self._forget_record()
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", "peer", "/usr/bin/python3", str(SERVER_SCRIPT),
             "--state", str(self.state),
             *[argument for address in addresses for argument in (
                 "--tcp", "%s:%d" % (address, TCP_PORT), "--tcp", "%s:%d" % (address, PROD_TCP_PORT),
                 "--tls", "%s:%d" % (address, TLS_PORT), "--wss", "%s:%d" % (address, WSS_PORT))],
             "--cert", self.pki[certificate], "--key", self._key_of(certificate)] + (["--quiet"] if quiet else []),
            stdin=subprocess.DEVNULL, stderr=open(self.state / "server.err", "ab"),
            start_new_session=True)
        if not poll(lambda: (self.state / "ready").exists() or self.process.poll() is not None, 60):
            pytest.fail("the monitoring server did not start", pytrace=False)
        if self.process.poll() is not None:
            pytest.fail("the monitoring server failed:\n%s" % (self.state / "server.err").read_text(),
                        pytrace=False)
        self.control_socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control_socket.connect(str(self.state / "control.sock"))
        self.control_file = self.control_socket.makefile("rw")
        return self

    def _key_of(self, certificate):
        return str(Path(self.pki[certificate]).with_suffix(".key"))

    def stop(self):
        if self.control_file is not None:
            self.control_file.close()
            self.control_socket.close()
            self.control_file = None
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    # -- control -------------------------------------------------------------

    def request(self, op, **fields):
        self.control_file.write(json.dumps({"op": op, **fields}) + "\n")
        self.control_file.flush()
        answer = json.loads(self.control_file.readline())
        if not answer.get("ok"):
            pytest.fail("monitoring server refused %s: %s" % (op, answer.get("error")), pytrace=False)
        return answer

    def send(self, message=None, *, text=None, raw=None, conn=None, mode="whole", chunk=1, pause=0.0):
        """Sends a message (a dict, framed), a text (framed as given) or raw bytes."""
        fields = {"conn": conn, "mode": mode, "chunk": chunk, "pause": pause}
        if raw is not None:
            fields["raw"] = raw
        elif text is not None:
            fields["text"] = text
        else:
            fields["json"] = message
        return self.request("send", **fields)

    def send_many(self, messages, conn=None):
        """Sends the messages (dicts) back to back, each in its own frame."""
        return self.request("send_many", json=list(messages), conn=conn)

    def close(self, conn=None, how="fin"):
        return self.request("close", conn=conn, how=how)

    def configure(self, **fields):
        return self.request("config", **fields)

    def use_certificate(self, name, target="both"):
        self.request("certificate", cert=self.pki[name], key=self._key_of(name), target=target)

    def wss(self, **fields):
        """The WebSocket listener: listen=True/False, refuse=<HTTP status>/None,
        upgrade_delay=<seconds>/"never"/None."""
        return self.request("wss", **fields)

    def tls(self, **fields):
        """The TLS port: silent=True accepts connections and never sends a byte."""
        return self.request("tls", **fields)

    def stall(self, conn=None, on=True):
        return self.request("stall", conn=conn, on=on)

    # -- the record ------------------------------------------------------------

    # The record is read once: each read parses only what the server added since the last
    # one and keeps it with its offset. A wait that polls while the agent floods the server
    # thus reads each byte once, not the whole record again at every turn.

    def _forget_record(self):
        self._read_to = 0
        self._starts = []          # each parsed record's byte offset in the file
        self._parsed = []

    def _read_new(self):
        with open(self.record, "rb") as f:
            f.seek(self._read_to)
            data = f.read()
        whole = data[:data.rfind(b"\n") + 1]        # a line still being written waits
        at = self._read_to
        for line in whole.splitlines(keepends=True):
            self._starts.append(at)
            self._parsed.append(json.loads(line))
            at += len(line)
        self._read_to = at

    def mark(self):
        return self.record.stat().st_size

    def records(self, since=0, event=None, conn=None):
        """The records from byte `since` (a mark) on; a mark taken while a record was being
        written falls inside it, and that record began before it."""
        self._read_new()
        found = self._parsed[bisect.bisect_left(self._starts, since):]
        return [r for r in found
                if (event is None or r["event"] == event) and (conn is None or r.get("conn") == conn)]

    def sent(self, command, since=0):
        """The server's "sent" record of the first message `command` it sent after `since`
        (not a heartbeat that went out in between)."""
        head = re.compile(r'\{"command":%d[,}]' % command)
        found = [r for r in self.records(since, "sent") if head.match(r.get("text", ""))]
        assert found, "no %d sent; the server recorded:\n%s" % (command, self.dump(since))
        return found[0]

    def frames(self, command=None, since=0, conn=None):
        """Frames the agent sent, as records; `command` filters on the message's number."""
        return [r for r in self.records(since, "frame", conn)
                if command is None or (isinstance(r["json"], dict) and r["json"].get("command") == command)]

    def wait_frame(self, command, since=0, timeout=CONNECT_TIMEOUT, conn=None, where=None):
        def found():
            matching = [r for r in self.frames(command, since, conn) if where is None or where(r["json"])]
            return matching[0] if matching else None
        frame = poll(found, timeout)
        if frame is None:
            pytest.fail("no %s frame from the agent within %ss; the server recorded:\n%s"
                        % (command, timeout, self.dump(since)), pytrace=False)
        return frame

    def wait_event(self, event, since=0, timeout=CONNECT_TIMEOUT):
        found = poll(lambda: self.records(since, event), timeout)
        if not found:
            pytest.fail("no %s within %ss; the server recorded:\n%s" % (event, timeout, self.dump(since)),
                        pytrace=False)
        return found[0]

    def dump(self, since=0):
        lines = []
        for r in self.records(since):
            r = dict(r)
            if len(r.get("text", "")) > 300:
                r["text"] = r["text"][:300] + "..."
            r.pop("json", None)
            lines.append("  " + json.dumps(r))
        return "\n".join(lines) or "  (nothing)"

    # -- arguments for the agent ---------------------------------------------

    @staticmethod
    def tcp_args(port=TCP_PORT):
        return (ADDRESS, str(port))

    @staticmethod
    def tls_args(tcp_port=TCP_PORT):
        return (ADDRESS, str(tcp_port), str(TLS_PORT))

    @staticmethod
    def all_args(tcp_port=TCP_PORT):
        """All four ports: the agent tries the WebSocket first."""
        return (ADDRESS, str(tcp_port), str(TLS_PORT), str(WSS_PORT))

    @staticmethod
    def wss_args():
        """The WebSocket port only: no TCP fallback."""
        return (ADDRESS, "", "", str(WSS_PORT))


# ---------------------------------------------------------------------------
# An agent linked to a server, and the tools it runs
# ---------------------------------------------------------------------------

def processes_named(*names):
    """{pid: argv} of every running (not zombie) process whose name is one of `names`."""
    found = {}
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if (p / "comm").read_text().strip() not in names:
                continue
            stat = (p / "stat").read_text()
            argv = (p / "cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        if stat[stat.rindex(")") + 2] != "Z":
            found[int(p.name)] = argv
    return found


@dataclass
class Linked:
    """A module's agent, registered with the module's monitoring server as `agent_id`;
    `tools` names the processes its tests run."""
    monitor: Monitor
    agent: Agent
    syslog: Syslog
    agent_id: int
    tools: tuple = ()
    pid: int = 0

    def running(self):
        return self.pid in agent_pids()

    def ensure_running(self):
        if self.pid and self.running():
            return
        self.kill()
        since = self.syslog.mark()
        self.pid = self.agent.start(*self.monitor.tls_args()).pid
        self.syslog.wait_for("main: setting agent UID: %d" % self.agent_id, since=since, pid=self.pid, timeout=45)

    def tool_processes(self):
        return processes_named(*self.tools)

    def kill(self):
        """Ends the agent and its tools, if any, without touching the monitoring server."""
        for pid in ([self.pid] if self.pid else []) + list(self.tool_processes()):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.agent.pids.discard(self.pid)
        PID_FILE.unlink(missing_ok=True)
        self.pid = 0

    def fail_if_tools_left(self, what, find=None, timeout=30, settled=None):
        """After a test: fails it when tools (`find()`, by default tool_processes) still run
        `timeout` s on; the agent and those tools are then ended, so the next test starts
        afresh. `settled()`, when given, runs once the wait is over, whatever it found."""
        find = find or self.tool_processes
        left = poll(lambda: not find(), timeout) or find()
        if settled is not None:
            settled()
        if left is True:
            return
        self.kill()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        pytest.fail("%s left running: %s" % (what, left), pytrace=False)

    # -- what the server received for one test ----------------------------

    def results(self, test_id, since=0):
        return [f for f in self.monitor.frames(1311, since) if f["json"].get("qv_test_id") == test_id]

    def states(self, test_id, since=0):
        return [f for f in self.monitor.frames(1310, since) if f["json"].get("qv_test_id") == test_id]

    def wait_results(self, test_id, count, since=0, timeout=60):
        found = poll(lambda: len(self.results(test_id, since)) >= count and self.results(test_id, since), timeout)
        if not found:
            pytest.fail("test %d: %d of %d results within %ss; the server recorded:\n%s"
                        % (test_id, len(self.results(test_id, since)), count, timeout, self.monitor.dump(since)),
                        pytrace=False)
        return [f["json"] for f in found]

    def wait_state(self, test_id, state, since=0, timeout=60):
        return self.monitor.wait_frame(1310, since=since, timeout=timeout,
                                       where=lambda m: m.get("qv_test_id") == test_id and m["test_state"] == state)

    def state_values(self, test_id, since=0):
        return [f["json"]["test_state"] for f in self.states(test_id, since)]

    def stop_running_test(self, message, tools):
        """Sends `message`, the stop (299) of a running test, and checks that it ended the
        test and its tools at once: the 301 comes, nothing of `tools()` is left, and both the
        301 (sent once the tool is reaped) and the tools' end come within STOP_BOUND s of
        the stop's arrival in the agent's log. Returns the 301's seconds."""
        test_id = message["qv_test_id"]
        logged = self.syslog.mark()
        stopping = self.monitor.mark()
        self.monitor.send(message)
        end = self.wait_state(test_id, 301, since=stopping, timeout=120)["json"]
        # Each tool's last sighting, on the wall clock of the log stamps: the time read just
        # before the look that still found it, so it surely ran then. A tool that merely
        # ends by itself (a run with little left) must not hide a stop that left it running.
        seen = {}

        def tools_gone():
            looked = time.time()
            left = tools()
            for pid, argv in left.items():
                seen[pid] = (looked, argv)
            return not left
        assert poll(tools_gone, 30), "still running after the 301: %s" % tools()
        arrived = self.syslog.wait_for(
            re.compile(r"^findAndStopTestState: changing state of testID/type: %d/" % test_id),
            since=logged, pid=self.pid)
        taken = (second_of_day(end["timestamp"] / 1000) - logged_at(arrived)) % 86400
        assert taken <= STOP_BOUND, ("the stop took %d s: it arrived at %s, the 301 is stamped %d"
                                     % (taken, arrived["raw"].strip(), end["timestamp"]))
        # The arrival's stamp is a whole second: the stop came before the next one.
        arrival = stamp_epoch(arrived)
        late = {pid: ("%.1f s after the arrival's second" % (at - arrival), argv)
                for pid, (at, argv) in seen.items() if at >= arrival + 1 + STOP_BOUND}
        assert not late, ("the stop left its tools running past %d s: it arrived at %s; still seen: %s"
                          % (STOP_BOUND, arrived["raw"].strip(), late))
        return taken

    # -- what the server received for one command -------------------------

    def messages(self, command, since=0, where=None):
        return [f["json"] for f in self.monitor.frames(command, since) if where is None or where(f["json"])]

    def wait_messages(self, command, done, since=0, timeout=60, where=None):
        """The messages `command` since `since` once done(messages) holds."""
        found = poll(lambda: done(self.messages(command, since, where)) and self.messages(command, since, where),
                     timeout)
        if not found:
            pytest.fail("no complete %s answer within %ss; the server recorded:\n%s"
                        % (command, timeout, self.monitor.dump(since)), pytrace=False)
        return found


# ---------------------------------------------------------------------------
# The agent's files
# ---------------------------------------------------------------------------

class AgentFiles:
    """Writes the agent's configuration, name and CA files; removes them again."""

    def __init__(self, pki):
        self.pki = pki
        self.written = []

    def write(self, path, content):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
        self.written.append(path)

    def configure(self, environment="default", uuid="6f1c2d3e-0000-4000-8000-00000000a6e1", name="sandbox-agent",
                  **members):
        info = {"agent_uuid": uuid, **members}
        self.write(INFO_FILES[environment], json.dumps(info))
        # The interface keys are always read from the file of environment "prod".
        if environment != "prod":
            self.write(INFO_FILES["prod"], json.dumps({"control_interface": "eth0", "test_interface": "wlan0"}))
        if name is not None:
            self.write(NAME_FILE, name + "\n")

    def trust(self, first=None, second=None):
        """CA files: a pki name, a literal text (for a broken file), or None for none."""
        for path, value in zip(CA_FILES, (first, second)):
            path.unlink(missing_ok=True)
            if value is not None:
                self.write(path, Path(self.pki[value]).read_text() if value in self.pki else value)

    def cleanup(self):
        for path in self.written:
            path.unlink(missing_ok=True)
        self.written.clear()
        for path in CA_FILES:
            path.unlink(missing_ok=True)


@contextlib.contextmanager
def linked_agent(agent_binary, pki, agent_id, tools=(), logging_level=None, state="monitor", prepare=None):
    """A module's agent set up against its own monitoring server (heartbeats every 2 s,
    its files under SBX/`state`), its files as `prepare(files)` writes them (else the
    defaults), trusting the "ca" certificate; everything is stopped and removed after."""
    files = AgentFiles(pki)
    if prepare is None:
        files.configure()
    else:
        prepare(files)
    files.trust(first="ca")
    if logging_level is not None:
        files.write("/usr/local/quorvia/logging_level.txt", '{"level": %d}' % logging_level)
    server = Monitor(Path(SBX, state), pki).start()
    server.configure(heartbeat_interval=2)
    syslog = Syslog()
    link = Linked(server, Agent(agent_binary, syslog), syslog, agent_id, tuple(tools))
    try:
        yield link
    finally:
        if link.pid and link.running():
            link.agent.stop(link.pid)
        link.agent.cleanup()
        server.stop()
        files.cleanup()
        STUB_CALLS.unlink(missing_ok=True)


def stub_calls(name):
    """The recorded calls of a stub: its argument lists as texts."""
    if not STUB_CALLS.exists():
        return []
    return [line[len(name) + 1:] for line in STUB_CALLS.read_text().splitlines() if line.split(" ", 1)[0] == name]


def stub_answer_key(name, args=None):
    """The file name (without suffix) under which a stub finds its answer: the tool's
    own, or with `args` (an argument list or text) the one for exactly those arguments."""
    if args is None:
        return name
    text = args if isinstance(args, str) else " ".join(args)
    return "%s@%s" % (name, re.sub(rb"[^A-Za-z0-9]", b"_", text.encode()).decode())


def set_stub_answer(name, output=None, status=None, args=None):
    """What a stub prints and returns: for every call, or with `args` for a call with
    exactly those arguments (the radio tool stub only). None removes that part of the answer."""
    STUB_OUT.mkdir(parents=True, exist_ok=True)
    for suffix, value in ((".out", output), (".rc", status)):
        path = STUB_OUT / (stub_answer_key(name, args) + suffix)
        if value is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text("%s\n" % value)


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------

RADIO_TOOLS = ("iw", "iwgetid", "iwconfig", "iwlist", "wpa_cli", "systemctl", "lsmod", "rmmod", "modprobe")
# The recording stub (test/tools/radio_tool.cpp), built with the agent.
RADIO_TOOL = Path(os.environ.get("QVAGENT_RADIO_TOOL_BIN") or REPO / "build" / "qvagent-radio-tool")


def install_radio_tool(path):
    """A copy of the recording stub at `path`, answering as the tool of that name. The
    copy replaces what is there in one rename: a running binary cannot be written over."""
    if not RADIO_TOOL.is_file():
        pytest.fail("radio tool stub %s not found: build it first (cmake --build build --target "
                    "qvagent-radio-tool) or set QVAGENT_RADIO_TOOL_BIN" % RADIO_TOOL, pytrace=False)
    path = Path(path)
    fresh = path.with_name(".radio-tool-new-" + path.name)
    shutil.copy(RADIO_TOOL, fresh)
    fresh.chmod(0o755)
    os.replace(fresh, path)


@pytest.fixture
def radio_tools():
    """The recording radio-tool stub in place of every tool that would reach a radio, the
    service manager or the host's kernel modules (the sandbox has no user namespace: a
    real rmmod would act on the host). Only the overlay's /usr/bin and /usr/sbin change;
    answers come from set_stub_answer, calls from stub_calls. Gives the tool names."""
    saved = {}
    for name in RADIO_TOOLS:
        for folder in ("/usr/sbin", "/usr/bin"):
            path = Path(folder, name)
            if path.exists() or path.is_symlink():
                saved[path] = path.with_name(".radio-tool-saved-" + name)
                path.rename(saved[path])
        install_radio_tool(Path("/usr/sbin", name))
    forget_stub_state()
    yield RADIO_TOOLS
    for name in RADIO_TOOLS:
        Path("/usr/sbin", name).unlink(missing_ok=True)
    for path, kept in saved.items():
        kept.rename(path)
    forget_stub_state()


def forget_stub_state():
    """Removes the stubs' answers, recorded calls and the radio state iw keeps."""
    STUB_CALLS.unlink(missing_ok=True)
    STUB_TIMES.unlink(missing_ok=True)
    shutil.rmtree(STUB_OUT, ignore_errors=True)
    shutil.rmtree(STUB_RADIO, ignore_errors=True)


def stub_call_times(name):
    """The recorded calls of a stub with their times: (seconds since boot, argument text)."""
    if not STUB_TIMES.exists():
        return []
    calls = []
    for line in STUB_TIMES.read_text().splitlines():
        since_boot, tool, *rest = line.split(" ", 2)
        if tool == name:
            calls.append((float(since_boot), rest[0] if rest else ""))
    return calls


def stub_times(since=None):
    """Every recorded stub call with its start on the wall clock: (epoch seconds, tool,
    argument text), from `since` (epoch seconds) on."""
    if not STUB_TIMES.exists():
        return []
    offset = time.time() - uptime()     # wall clock minus seconds since boot
    calls = []
    for line in STUB_TIMES.read_text().splitlines():
        since_boot, tool, *rest = line.split(" ", 2)
        at = float(since_boot) + offset
        if since is None or at >= since:
            calls.append((at, tool, rest[0] if rest else ""))
    return calls


def heartbeat_gatherings(stamps):
    """What each gap between heartbeats (their own "timestamp"s, epoch ms, in order) holds
    in the stand-in tools' records: [(gap, tools, rounds)] with the gap in seconds, the
    seconds from the start of the later heartbeat's WiFi gathering (its "iwconfig <if>"
    call just before its first "iw <if> link") to its time stamp, which is what the
    stand-ins cost it, and the number of WiFi gatherings begun in the gap: only the
    heartbeat runs "iw <if> link", twice a gathering, so a heartbeat made and lost shows
    as a second gathering."""
    seconds = [stamp / 1000 for stamp in stamps]
    calls = stub_times()
    gaps = []
    for earlier, later in zip(seconds, seconds[1:]):
        inside = [c for c in calls if earlier < c[0] <= later]
        links = [c for c in inside if c[1] == "iw" and re.fullmatch(r"\S+ link", c[2])]
        tools = 0.0
        if links:
            # Other threads' calls (iwgetid) may come in between: the gathering's own
            # "iwconfig <if>" is the last one before its first "iw <if> link".
            interface = links[0][2].split()[0]
            opening = [c[0] for c in inside if c[1] == "iwconfig" and c[2] == interface and c[0] <= links[0][0]]
            tools = later - (opening[-1] if opening else links[0][0])
        gaps.append((later - earlier, tools, len(links) / 2))
    return gaps


@pytest.fixture(scope="session")
def pki():
    return make_pki(Path(SBX or "/tmp", "monitor-pki"))


@pytest.fixture
def agent_files(pki):
    files = AgentFiles(pki)
    files.configure()
    files.trust(first="ca")
    yield files
    files.cleanup()
    STUB_CALLS.unlink(missing_ok=True)
    shutil.rmtree(STUB_OUT, ignore_errors=True)


@pytest.fixture
def monitor(pki):
    server = Monitor(Path(SBX or "/tmp", "monitor"), pki).start()
    yield server
    server.stop()
