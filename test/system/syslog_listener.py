#!/usr/bin/python3
"""The sandbox's syslog daemon: receives the datagrams sent to /dev/log.

Each datagram becomes one JSON line in --jsonl:
    {t, raw, pri, facility, facility_name, severity, severity_name,
     ident, pid, msg}
and one rsyslog-like line in --syslog; records whose ident is one of the
agent's also go to --agent-log, as the production syslog routing writes them.
Every record is flushed at once. A text file that was renamed or removed
(a rotation) is created anew at the next record.

It runs until SIGTERM or SIGINT, then reads what is still queued and exits.
"""

import argparse
import json
import os
import re
import signal
import socket
import sys
import time

FACILITIES = [
    "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
    "uucp", "cron", "authpriv", "ftp", "ntp", "security", "console",
    "solaris-cron", "local0", "local1", "local2", "local3", "local4",
    "local5", "local6", "local7",
]
SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
AGENT_IDENTS = ("qvagent", "qvagent_prod")

# glibc: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" (IDENT and [PID] optional).
HEADER = re.compile(
    rb"<(?P<pri>\d{1,3})>"
    rb"(?P<stamp>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d) "
    rb"(?:(?P<ident>[^\s\[:]+)(?:\[(?P<pid>\d+)\])?: )?"
)


def text(b):
    return b.decode("utf-8", errors="backslashreplace")


def parse(raw):
    """Return the record for one datagram and its header's time stamp."""
    data = raw.rstrip(b"\0")
    rec = {
        "t": time.time(), "raw": text(data), "pri": None,
        "facility": None, "facility_name": None,
        "severity": None, "severity_name": None,
        "ident": None, "pid": None, "msg": None,
    }
    m = HEADER.match(data)
    if not m:
        rec["msg"] = text(data[:-1] if data.endswith(b"\n") else data)
        return rec, None
    pri = int(m["pri"])
    fac, sev = pri >> 3, pri & 7
    body = data[m.end():]
    if body.endswith(b"\n"):
        body = body[:-1]
    rec.update(
        pri=pri, facility=fac,
        facility_name=FACILITIES[fac] if fac < len(FACILITIES) else str(fac),
        severity=sev, severity_name=SEVERITIES[sev],
        ident=text(m["ident"]) if m["ident"] is not None else None,
        pid=int(m["pid"]) if m["pid"] is not None else None,
        msg=text(body),
    )
    return rec, text(m["stamp"])


class LogFile:
    """An append-only text file that follows renames, as rsyslog does."""

    def __init__(self, path):
        self.path = path
        self.f = None
        self.ino = None

    def write(self, line):
        try:
            st = os.stat(self.path)
            if self.f is not None and (st.st_ino, st.st_dev) != self.ino:
                self.close()
        except FileNotFoundError:
            self.close()
        if self.f is None:
            os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
            self.f = open(self.path, "a", encoding="utf-8")
            st = os.fstat(self.f.fileno())
            self.ino = (st.st_ino, st.st_dev)
        self.f.write(line)
        self.f.flush()

    def close(self):
        if self.f is not None:
            try:
                self.f.close()
            except OSError:
                pass            # the line that did not fit is lost; the file is closed all the same
        self.f = None


def escape_controls(s):
    """rsyslog's default: control characters become #ooo (a LF is #012)."""
    return re.sub(r"[\x00-\x08\x0a-\x1f]", lambda m: "#%03o" % ord(m.group()), s)


def text_line(rec, stamp, host):
    stamp = stamp or time.strftime("%b %e %H:%M:%S", time.localtime(rec["t"]))
    if rec["ident"] is None:
        tag = ""
    elif rec["pid"] is None:
        tag = rec["ident"] + ": "
    else:
        tag = "%s[%d]: " % (rec["ident"], rec["pid"])
    return "%s %s %s%s\n" % (stamp, host, tag, escape_controls(rec["msg"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", default="/dev/log")
    ap.add_argument("--ready", required=True, help="file written once the socket is bound")
    ap.add_argument("--jsonl", required=True)
    ap.add_argument("--syslog", default="/var/log/syslog")
    ap.add_argument("--agent-log", default="/var/log/quorvia/quorvia-agent.log")
    args = ap.parse_args()

    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))

    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)      # SO_RCVBUFFORCE (root)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(args.socket)
    os.chmod(args.socket, 0o666)
    sock.settimeout(0.2)

    jsonl = open(args.jsonl, "a", encoding="utf-8")
    syslog = LogFile(args.syslog)
    agent_log = LogFile(args.agent_log)
    host = socket.gethostname()

    def record(raw):
        rec, stamp = parse(raw)
        jsonl.write(json.dumps(rec) + "\n")
        jsonl.flush()
        line = text_line(rec, stamp, host)
        # Like a real syslog daemon, a full or vanished log partition costs only the
        # text logs' line, never the listener (tests fill /var/log/quorvia on purpose).
        for log, wanted in ((syslog, True), (agent_log, rec["ident"] in AGENT_IDENTS)):
            if wanted:
                try:
                    log.write(line)
                except OSError:
                    log.close()

    with open(args.ready, "w") as f:
        f.write("%d\n" % os.getpid())

    while not stop:
        try:
            raw = sock.recv(1 << 20)
        except socket.timeout:
            continue
        record(raw)

    # Stopping: take what is already queued, then go.
    sock.setblocking(False)
    while True:
        try:
            raw = sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            break
        record(raw)
    sock.close()
    try:
        os.unlink(args.socket)
    except OSError:
        pass
    jsonl.close()
    syslog.close()
    agent_log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
