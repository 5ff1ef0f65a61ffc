"""An orderly stop (SIGTERM, or the server's terminate 1142) while the agent waits on a long
operation: an access-point scan whose tool takes 45 s, a second scan waiting for it,
three captures waiting for one recording, and an ifup that takes 45 s during a static
addressing change or a WiFi profile hop. The agent ends with status 0 within the stop's
bound, every thread counted out, no tool of the operation left running, and nothing of
the waiting operations begun after the stop (no scan tool, no ifdown, no monitor mode,
no tcpdump). The control of each kind stops the agent the same way once the wait is
over.

Each case starts its own agent (and server) and ends it; the slow tools are small
scripts in front of the real or stub tools."""

import json
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

from agent_paths import INTERFACES, STORED, UPGRADE_MARKER
from conftest import SBX, logged_at, poll
from linked_agent import AGENT_ID
from monitor import (INFO_FILES, agent_files, install_radio_tool, monitor, pki, processes_named,  # noqa: F401
                     radio_tools, set_stub_answer, stub_times)
from test_capture import PHY_WITH_MONITOR
from test_configure import FAR, INTERFACES_STATIC, STATIC, system_files  # noqa: F401
from test_profile_hopping import booted_long_ago, clock_ahead, hopping, profile, store, stored_command  # noqa: F401

# The shutdown's bound, on the agent's own log stamps (whole seconds): from the line that
# begins it to its last line.
STOP_SECONDS = 5
# A looser bound on the runner's clock, from the stop sent to the agent's exit: well
# below the 19 s and more that a stop held up by the wait took.
EXIT_SECONDS = 15
SLOW_SECONDS = 45

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "scans"
SLOW_PID = Path(SBX or "/run/sbx", "slow-tool.pid")
STOPPED_RECORD = Path("/usr/local/quorvia/stopped_interface.txt")
CAPTURE_DIR = Path("/var/log/quorvia")

# A tool that records its pid, then takes 45 s before it does its work (`then`).
SLOW_TOOL = """#!/bin/sh
echo $$ >"%(pid)s.new" && mv "%(pid)s.new" "%(pid)s"
sleep %(seconds)d
%(then)s
"""

# What a waiting operation would begin: its log lines and its stub calls.
BEGUN_LINES = re.compile(r"executing command|launched tcpdump command|scan command|setting the interfaces")
BEGUN_CALLS = re.compile(r"( scan$|set type monitor|set freq )")


def install_slow(path, then):
    """`path` replaced by a slow tool whose work is `then`; gives a function that puts
    the tool back."""
    path = Path(path)
    kept = path.with_name(".slow-saved-" + path.name)
    SLOW_PID.unlink(missing_ok=True)
    if path.exists() or path.is_symlink():
        path.rename(kept)
    path.write_text(SLOW_TOOL % {"pid": SLOW_PID, "seconds": SLOW_SECONDS, "then": then})
    path.chmod(0o755)

    def restore():
        path.unlink(missing_ok=True)
        if kept.exists() or kept.is_symlink():
            kept.rename(path)
        SLOW_PID.unlink(missing_ok=True)
    return restore


def slow_tool_runs():
    return SLOW_PID.exists() and SLOW_PID.read_text().strip()


def slow_processes():
    """The slow tool's script and its sleep, while they run."""
    found = {}
    if SLOW_PID.exists() and SLOW_PID.read_text().strip():
        pid = int(SLOW_PID.read_text())
        if Path("/proc/%d" % pid).exists() and "Z" not in Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1][:3]:
            found[pid] = "slow tool"
    for pid, argv in processes_named("sleep").items():
        if argv == ["sleep", str(SLOW_SECONDS)]:
            found[pid] = argv
    return found


def start(agent, monitor, syslog, prefix=()):
    # The server's heartbeats keep the link up across a configuration change.
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=prefix, timeout=60).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid, timeout=60)
    return pid


# ---------------------------------------------------------------------------
# The kinds of wait: each brings an agent to its wait (or, as the control, past it)
# and gives its pid and what must not run after the stop.
# ---------------------------------------------------------------------------

class Case:
    def __init__(self, request):
        self.request = request
        self.agent = request.getfixturevalue("agent")
        self.syslog = request.getfixturevalue("syslog")
        self.undo = []
        self.tools = ()          # names of the operation's tools, none left after the stop

    def fixture(self, name):
        return self.request.getfixturevalue(name)

    def cleanup(self):
        for undo in reversed(self.undo):
            undo()


def scan_tool(case, control):
    case.fixture("radio_tools")
    if control:
        set_stub_answer("iwlist", (FIXTURES / "iwlist_scan_3.txt").read_text().rstrip("\n"), 0, args="wlan0 scan")
    else:
        case.undo.append(install_slow("/usr/sbin/iwlist", 'cat "%s"' % (FIXTURES / "iwlist_scan_3.txt")))


def a_scan(requests):
    def begin(case, control):
        monitor = case.fixture("monitor")
        case.fixture("agent_files")
        scan_tool(case, control)
        pid = start(case.agent, monitor, case.syslog)
        since, logged = monitor.mark(), case.syslog.mark()
        for _ in range(requests):
            monitor.send({"command": 1120, "key": "wlan0"})
        if control:
            assert poll(lambda: len(monitor.frames(1320, since)) == requests, 60), monitor.dump(since)
        else:
            assert poll(slow_tool_runs, 60), case.syslog.dump(logged)
            # Every request has begun: the later ones wait for the scan mutex.
            assert poll(lambda: len(case.syslog.find("wifiAccessPoints started!!", since=logged, pid=pid))
                        == requests, 30)
        return monitor, pid
    return begin


def captures(waiting):
    def begin(case, control):
        monitor = case.fixture("monitor")
        case.fixture("agent_files")
        case.fixture("radio_tools")
        case.tools = ("timeout", "tcpdump", "base64")
        set_stub_answer("iw", PHY_WITH_MONITOR, args=["phy"])
        case.undo.append(lambda: [p.unlink() for p in CAPTURE_DIR.glob("capture_*.txt")])
        pid = start(case.agent, monitor, case.syslog)
        since, logged = monitor.mark(), case.syslog.mark()

        def capture(test_id):
            return {"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 10, "duration": 120,
                    "channel_hopping_interval": 200, "channels": [1, 6, 11]}
        monitor.send(capture(801))
        case.syslog.wait_for(re.compile(r"^executeTcpdump: INFO: launched tcpdump command"), since=logged, pid=pid,
                             timeout=90)
        assert poll(lambda: processes_named("tcpdump"), 60), "tcpdump does not run"
        # The control: the one recording alone.
        queued = 0 if control else waiting
        for test_id in range(802, 802 + queued):
            monitor.send(capture(test_id))
        for test_id in range(802, 802 + queued):
            monitor.wait_frame(1310, since=since, where=lambda m, t=test_id: m.get("qv_test_id") == t
                               and m["test_state"] == 201)
        return monitor, pid
    return begin


SLOW_IFUP = """#!/bin/sh
case " $* " in
*" %(interface)s "*) ;;
*) exec "%(real)s" "$@" ;;
esac
echo $$ >"%(pid)s.new" && mv "%(pid)s.new" "%(pid)s"
sleep %(seconds)d
exec "%(real)s" "$@"
"""


def slow_ifup(case, control, interface):
    """ifup as found, or, but for the control, one that takes 45 s before it starts
    `interface` (its other calls work at once)."""
    if control:
        return
    found = Path(shutil.which("ifup"))
    real = Path(SBX, "slow-ifup", "ifup")        # the name decides what ifupdown does
    real.parent.mkdir(exist_ok=True)
    real.unlink(missing_ok=True)
    real.symlink_to(found.resolve())
    restore = install_slow(found, "")
    found.write_text(SLOW_IFUP % {"interface": interface, "real": real, "pid": SLOW_PID, "seconds": SLOW_SECONDS})
    case.undo.append(restore)


def static_change(case, control):
    monitor = case.fixture("monitor")
    files = case.fixture("agent_files")
    case.fixture("radio_tools")
    case.fixture("system_files")
    files.configure(host=FAR)
    files.write(UPGRADE_MARKER, "")
    files.write(INFO_FILES["prod"], json.dumps({"control_interface": "wlan0", "test_interface": "eth0"}))
    INTERFACES.write_text(INTERFACES_STATIC)
    case.undo.append(lambda: STOPPED_RECORD.unlink(missing_ok=True))
    slow_ifup(case, control, "eth0")
    pid = start(case.agent, monitor, case.syslog)
    logged = case.syslog.mark()
    monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, "key": "eth0", "ip_settings": STATIC})
    if control:
        case.syslog.wait_for("configureAgent exiting...", since=logged, pid=pid, timeout=180)
    else:
        assert poll(slow_tool_runs, 120), case.syslog.dump(logged)
    return monitor, pid


def profile_hop(case, control):
    monitor = case.fixture("monitor")
    syslog = case.syslog
    case.fixture("hopping")
    case.undo.append(lambda: STOPPED_RECORD.unlink(missing_ok=True))
    store(stored_command(1, 1, [profile(31, "Alpha"), profile(32, "Beta")]))
    slow_ifup(case, control, "wlan0")
    # The minute's hop comes within seconds of the start, the next one a minute later.
    environment, _ = clock_ahead(50)
    pid = start(case.agent, monitor, syslog, prefix=booted_long_ago() + environment)
    logged = syslog.mark()
    if control:
        syslog.wait_for(re.compile(r"^\*?resumeHoppingProfileTests: all tests changed status"), since=logged,
                        pid=pid, timeout=120)
    else:
        assert poll(slow_tool_runs, 120), syslog.dump(logged)
    return monitor, pid


def terminate(monitor):
    """Sends the terminate command once the agent has a link (a configuration change may
    have made it link anew)."""
    end = time.monotonic() + 60
    while True:
        try:
            return monitor.send({"command": 1142})
        except pytest.fail.Exception:
            if time.monotonic() >= end:
                raise
            time.sleep(0.2)


KINDS = {
    "scan": a_scan(1),
    "second-scan": a_scan(2),
    "three-captures": captures(3),
    "static-change-ifup": static_change,
    "hop-ifup": profile_hop,
}

STOPPED_INTERFACE = {"static-change-ifup": "eth0", "hop-ifup": "wlan0"}

CASES = [pytest.param(kind, stop, control, id="%s-%s%s" % (kind, stop, "-control" if control else ""))
         for kind in KINDS for stop in ("sigterm", "1142") for control in (False, True)]


@pytest.mark.bound(420)
@pytest.mark.parametrize("kind, stop, control", CASES)
def test_a_stop_during_a_long_wait_ends_the_agent_at_once_and_begins_nothing(request, kind, stop, control):
    case = Case(request)
    try:
        monitor, pid = KINDS[kind](case, control)
        syslog = case.syslog
        mark = syslog.mark()
        stopped_at = time.time()
        if stop == "sigterm":
            os.kill(pid, signal.SIGTERM)
        else:
            terminate(monitor)
        sent = time.monotonic()
        status = case.agent.wait_exit(pid, timeout=90)
        took = time.monotonic() - sent
        assert status == 0
        begun = syslog.wait_for(re.compile(r"^main: Terminating all tests \(processID: %d\)" % pid), since=mark,
                                pid=pid)
        ended = syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % pid), since=mark, pid=pid)
        taken = (logged_at(ended) - logged_at(begun)) % 86400
        print("the stop took %d s by the agent's stamps, %.1f s to its exit" % (taken, took))
        assert taken <= STOP_SECONDS, "the stop took %d s:\n%s" % (taken, syslog.dump(mark))
        assert took <= EXIT_SECONDS, "the agent exited %.1f s after the stop:\n%s" % (took, syslog.dump(mark))
        assert syslog.find("main: Running threads (processID: %d): 0" % pid, since=mark, pid=pid)
        assert not syslog.find(re.compile(r"failed trials to stop"), since=mark, pid=pid)
        # Nothing of a waiting operation began after the stop.
        begun_lines = [r["raw"] for r in syslog.find(BEGUN_LINES, since=mark, pid=pid)]
        assert not begun_lines, "begun after the stop:\n%s" % "\n".join(begun_lines)
        begun_calls = [c for c in stub_times(since=stopped_at) if BEGUN_CALLS.search(c[1] + " " + c[2])]
        assert not begun_calls, "tools run after the stop: %s" % begun_calls
        # No tool of the operation is left.
        left = poll(lambda: not slow_processes() and not processes_named(*case.tools), 5) or \
            (slow_processes(), processes_named(*case.tools))
        assert left is True, "left running after the agent's exit: %s" % (left,)
        # An interface whose start the stop ended stays recorded, for the next start to
        # bring back; a change or hop that ended leaves no record.
        if kind in STOPPED_INTERFACE:
            recorded = STOPPED_RECORD.read_text() if STOPPED_RECORD.exists() else None
            assert recorded == (None if control else STOPPED_INTERFACE[kind] + "\n"), syslog.dump(mark)
    finally:
        case.agent.cleanup()
        case.cleanup()
