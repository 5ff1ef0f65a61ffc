"""An orderly stop (SIGTERM, or the server's terminate 1142) while the agent waits on a long
operation: an access-point scan whose tool takes 45 s, a second scan waiting for it,
three captures waiting for one recording, an ifup that takes 45 s during a static
addressing change or a WiFi profile hop, a device-detect script that takes 45 s, a
ping test's new look at its target's name that two silent name servers hold, and a
FIFO put in place of the supplicant log the agent follows. The agent ends with status
0 within the stop's bound, every thread counted out, no tool of the operation left
running, and nothing of the waiting operations begun after the stop (no scan tool, no
ifdown, no monitor mode, no tcpdump, no detect program). The control of each kind stops
the agent the same way once the wait is over. The ping test's own stop (299) during the
look at its name ends the test as soon.

Each case starts its own agent (and server) and ends it; the slow tools are small
scripts in front of the real or stub tools."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from agent_paths import INTERFACES, STORED, UPGRADE_MARKER
from conftest import SBX, SILENT, SILENT2, logged_at, poll, ping_tool  # noqa: F401
from linked_agent import AGENT_ID
from monitor import (INFO_FILES, agent_files, install_radio_tool, monitor, pki, processes_named,  # noqa: F401
                     radio_tools, set_stub_answer, stub_times)
from test_capture import PHY_WITH_MONITOR
from test_configure import FAR, INTERFACES_STATIC, STATIC, system_files  # noqa: F401
from test_profile_hopping import booted_long_ago, clock_ahead, hopping, profile, store, stored_command  # noqa: F401
from test_supplicant_log import LOG as SUPPLICANT_LOG, supplicant_log, wait_following  # noqa: F401
from test_configuration_state import files  # noqa: F401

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
        # What the kind checks after the agent's exit: each is given the time of the stop
        # and the log mark, and fails the case itself.
        self.checks = []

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


DETECT_SCRIPT = Path("/usr/local/quorvia/detect_device.sh")
DETECT_PROGRAM = Path("/qvdetect_device")
DETECT_RUNS = Path(SBX or "/run/sbx", "detect-runs")          # each run's start: epoch seconds
DETECT_ANSWERED = Path(SBX or "/run/sbx", "detect-answered")
PROGRAM_RUNS = Path(SBX or "/run/sbx", "detect-program-runs")

# The detect script: records its start and pid, takes `seconds`, answers "no device".
DETECT_TOOL = """#!/bin/sh
date +%%s.%%N >>"%(runs)s"
echo $$ >"%(pid)s.new" && mv "%(pid)s.new" "%(pid)s"
sleep %(seconds)d
echo 0
: >"%(answered)s"
"""
# The program that stands in for a script that did not answer: it records its runs.
DETECT_STAND_IN = """#!/bin/sh
date +%%s.%%N >>"%s"
echo 0
"""


def runs_since(path, moment):
    return [float(t) for t in path.read_text().split() if float(t) >= moment] if path.exists() else []


def device_detect(case, control):
    """The detect script the agent runs at its start: 45 s long, or, as the control,
    answering at once, with the stop after its answer."""
    monitor = case.fixture("monitor")
    case.fixture("agent_files")
    written = (DETECT_SCRIPT, DETECT_PROGRAM, DETECT_RUNS, DETECT_ANSWERED, PROGRAM_RUNS)
    case.undo.append(lambda: [p.unlink(missing_ok=True) for p in written] and None)
    for path in written:
        path.unlink(missing_ok=True)
    SLOW_PID.unlink(missing_ok=True)
    case.undo.append(lambda: SLOW_PID.unlink(missing_ok=True))
    DETECT_SCRIPT.parent.mkdir(parents=True, exist_ok=True)
    DETECT_SCRIPT.write_text(DETECT_TOOL % {"runs": DETECT_RUNS, "pid": SLOW_PID, "answered": DETECT_ANSWERED,
                                            "seconds": 0 if control else SLOW_SECONDS})
    DETECT_SCRIPT.chmod(0o755)
    DETECT_PROGRAM.write_text(DETECT_STAND_IN % PROGRAM_RUNS)
    DETECT_PROGRAM.chmod(0o755)
    pid = start(case.agent, monitor, case.syslog)
    if control:
        assert poll(DETECT_ANSWERED.exists, 60), "the detect script never answered"
        time.sleep(0.5)      # the agent reads the answer's end; nothing is awaited
    else:
        assert poll(slow_tool_runs, 60), "the detect script does not run"

    def nothing_detected_after(stopped_at, mark):
        assert runs_since(DETECT_RUNS, stopped_at) == [], "a detect script began after the stop"
        assert runs_since(PROGRAM_RUNS, 0) == [], "the detect program ran in place of the script"
        assert not case.syslog.find(re.compile(r"detected\. Resetting"), since=mark, pid=pid)
    case.checks.append(nothing_detected_after)
    return monitor, pid


PING_NAME = "pinged.test.lan"
PING_PEER = "10.77.1.1"
PING_TEST_ID = 931
HOSTS = Path("/etc/hosts")
RESOLV_CONF = Path("/etc/resolv.conf")


def ping_command(state, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": PING_TEST_ID, "test_type": 1, "ping_type": 2,
            **options}


def ping_results(monitor, since):
    return [f for f in monitor.frames(1311, since) if f["json"].get("qv_test_id") == PING_TEST_ID]


def ping_lookup(case, control):
    """A ping test to a name that the hosts file gives (the tool starts at once); the
    name then leaves the file, and the test's look at the name (every 2 s) goes to two
    name servers that never answer. The control keeps the name in the file."""
    monitor = case.fixture("monitor")
    case.fixture("agent_files")
    case.fixture("ping_tool")
    case.tools = ("qvping5",)
    saved = {path: path.read_text() for path in (HOSTS, RESOLV_CONF)}
    case.undo.append(lambda: [path.write_text(text) for path, text in saved.items()] and None)
    HOSTS.write_text(saved[HOSTS] + "%s %s\n" % (PING_PEER, PING_NAME))
    RESOLV_CONF.write_text("nameserver %s\nnameserver %s\n" % (SILENT, SILENT2))
    pid = start(case.agent, monitor, case.syslog)
    since = monitor.mark()
    # The tool runs on (it looks the name up only as it starts); the agent looks at the
    # name every 2 s.
    monitor.send(ping_command(101, target=PING_NAME, interval=1, timeout=1, interface_type="wired",
                              restart_interval=2000, ping_restart=True, ping_restart_always=False))
    assert poll(lambda: len(ping_results(monitor, since)) >= 2, 60), monitor.dump(since)
    if control:
        # Looks at the name answered from the file, every 2 s.
        assert poll(lambda: len(ping_results(monitor, since)) >= 5, 60), monitor.dump(since)
        return monitor, pid
    # The name leaves the file; then the first query for it (other lookups of the
    # agent's go out too).
    if not name_query(PING_NAME, 60, lambda: HOSTS.write_text(saved[HOSTS])):
        pytest.fail("no query for %s within 60 s:\n%s" % (PING_NAME, case.syslog.dump()), pytrace=False)
    time.sleep(1)            # the stop comes 1 s into the lookup
    return monitor, pid


def name_query(name, timeout, then):
    """Once a capture listens, does `then` and waits for a name query for `name` that the
    sandbox sends; the query's line, or None."""
    capture = subprocess.Popen(["tcpdump", "-l", "-n", "-i", "eth0", "udp", "dst", "port", "53"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        # tcpdump says so on stderr once it listens.
        said = []
        while not said or "listening on" not in said[-1]:
            said.append(capture.stderr.readline())
            assert said[-1], "".join(said)
        then()
        end = time.monotonic() + timeout
        ready = select.poll()
        ready.register(capture.stdout, select.POLLIN)
        while time.monotonic() < end:
            if not ready.poll(200):
                continue
            line = capture.stdout.readline()
            if not line:
                return None
            if " %s." % name in line:
                return line
        return None
    finally:
        capture.kill()
        capture.wait()
        capture.stdout.close()
        capture.stderr.close()


NOT_REGULAR = re.compile(r"^\*wpaSupplicant: %s is not a regular file: not read$" % re.escape(str(SUPPLICANT_LOG)))


def supplicant_log_fifo(case, control):
    """The supplicant log the agent follows is replaced by a FIFO (the control: by a new
    regular file); the watcher's next run reads it back."""
    monitor = case.fixture("monitor")
    case.fixture("agent_files")
    case.fixture("radio_tools")
    case.fixture("supplicant_log")
    pid = start(case.agent, monitor, case.syslog)
    logged = case.syslog.mark()
    first = wait_following(case.syslog, logged, pid)
    SUPPLICANT_LOG.unlink()
    if control:
        SUPPLICANT_LOG.write_text("")
    else:
        os.mkfifo(SUPPLICANT_LOG)
    if control:
        wait_following(case.syslog, logged, pid, other_than=first)
    else:
        # The watcher's next run reads the file back; one whose open waits for the FIFO
        # logs nothing, and the stop comes all the same.
        poll(lambda: case.syslog.find(NOT_REGULAR, since=logged, pid=pid), 30)

    def logged_once(stopped_at, mark):
        found = case.syslog.find(NOT_REGULAR, since=logged, pid=pid)
        assert len(found) == (0 if control else 1), case.syslog.dump(logged)
    case.checks.append(logged_once)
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
    "detect-script": device_detect,
    "ping-name-lookup": ping_lookup,
    "supplicant-log-fifo": supplicant_log_fifo,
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
        for check in case.checks:
            check(stopped_at, mark)
    finally:
        case.agent.cleanup()
        case.cleanup()


# The ping test's own stop: from the stop sent to its last state (301). Well below the
# 19 s that a look at the name held by the silent name servers took.
TEST_STOP_SECONDS = 8


@pytest.mark.parametrize("control", [False, True], ids=["during-lookup", "control"])
def test_the_ping_tests_stop_during_the_look_at_its_name_ends_the_test_at_once(request, control):
    case = Case(request)
    try:
        monitor, pid = ping_lookup(case, control)
        since = monitor.mark()
        sent = time.monotonic()
        monitor.send(ping_command(299))
        monitor.wait_frame(1310, since=since, timeout=60,
                           where=lambda m: m.get("qv_test_id") == PING_TEST_ID and m.get("test_state") == 301)
        took = time.monotonic() - sent
        print("the test's stop took %.1f s" % took)
        assert took <= TEST_STOP_SECONDS, "the test ended %.1f s after its stop:\n%s" % (took, monitor.dump(since))
        assert poll(lambda: not processes_named("qvping5"), 30), "the tool still runs after 301"
        # The agent goes on, and stops as it should.
        assert Path("/proc/%d" % pid).exists(), "the agent ended with the test"
        mark = case.syslog.mark()
        assert case.agent.stop(pid, timeout=60) == 0
        assert not case.syslog.find(re.compile(r"failed trials to stop"), since=mark, pid=pid)
    finally:
        case.agent.cleanup()
        case.cleanup()
