"""The WiFi packet capture end to end: capture commands (1110, type 10) from the test
monitoring server, the real tcpdump recording on wlan0 (the veth with the fake wireless
sysfs) while the peer sends marked UDP datagrams into it, the real base64 and ifconfig,
iw from the recording radio-tool stub (which remembers the interface's type and the last
frequency set), and the results (1311) the server receives: metadata, one data result
per base64 line of the capture file, and the file's removal.

One agent serves the tests of this module (each test has its own test ids)."""

import base64
import os
import re
import signal
import socket  # noqa: F401
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import poll
from monitor import (forget_stub_state, linked_agent, pki, processes_named, radio_tools,  # noqa: F401
                     set_stub_answer, stub_call_times, stub_calls)

AGENT_ID = 4242
TOOLS = ("timeout", "tcpdump", "base64")
CAPTURE_DIR = Path("/var/log/quorvia")
KEPT = Path("/var/log/kept-captures")    # on the capture files' file system, for hard links
AGENT_ADDRESS = "10.77.2.2"          # wlan0's address; the peer is 10.77.2.1
MARK = b"QVMARK "

PHY_WITH_MONITOR = """Wiphy phy0
\tmax # scan SSIDs: 4
\tSupported interface modes:
\t\t * IBSS
\t\t * managed
\t\t * AP
\t\t * monitor
\tBand 1:
\t\tCapabilities: 0x1862"""
PHY_WITHOUT_MONITOR = """Wiphy phy0
\tSupported interface modes:
\t\t * managed
\tBand 1:
\tsoftware interface modes (can always be added):
\t\t * monitor"""

# The peer's sender: numbered datagrams of `size` bytes to wlan0, one every `gap` seconds
# on average until stopped, or for `limit` seconds at most. It keeps to its schedule on
# a busy machine, where a sleep overshoots: each turn sends what is due by then (at most
# CATCH_UP datagrams, should it have been held up for long).
SENDER = r"""
import socket, sys, time
size, gap, limit = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
CATCH_UP = 1000
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = 0
start = time.monotonic()
while True:
    now = time.monotonic()
    if now >= start + limit:
        break
    due = min(int((now - start) / gap) + 1, n + CATCH_UP)
    while n < due:
        payload = b"QVMARK %d " % n
        s.sendto(payload + b"x" * max(0, size - len(payload)), ("10.77.2.2", 4000))
        n += 1
    time.sleep(gap)
"""


def capture_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 10, **options}


def capture_test(test_id, **options):
    """A capture of 5 s over three frequencies; an option given as None is left out."""
    merged = {"duration": 5, "channel_hopping_interval": 200, "channels": [1, 6, 11],
              "frequencies": [2412, 2437, 2462], **options}
    return capture_command(test_id, **{k: v for k, v in merged.items() if v is not None})


@pytest.fixture(scope="module")
def linked(agent_binary, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, TOOLS, logging_level=1) as link:
        yield link


class Sender:
    """The peer's datagrams into wlan0, from a process in the peer namespace."""

    def __init__(self):
        self.procs = []

    def start(self, size=64, gap=0.01, limit=600):
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c", SENDER,
                                            str(size), str(gap), str(limit)], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self.procs.clear()


@pytest.fixture
def link(linked, radio_tools):
    set_stub_answer("iw", PHY_WITH_MONITOR, args=["phy"])
    linked.ensure_running()
    sender = Sender()
    sender.start()
    linked.sender = sender
    yield linked
    sender.stop()
    linked.fail_if_tools_left("tools", timeout=60)
    for path in CAPTURE_DIR.glob("capture_*.txt"):
        path.unlink()


class Keeper:
    """Hard-links each capture file as soon as it appears, so that its bytes stay
    readable after the agent removed it."""

    def __init__(self):
        KEPT.mkdir(parents=True, exist_ok=True)
        for old in KEPT.iterdir():
            old.unlink()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            for path in CAPTURE_DIR.glob("capture_*.txt"):
                target = KEPT / path.name
                if not target.exists():
                    try:
                        os.link(path, target)
                    except OSError:
                        pass
            time.sleep(0.01)

    def files(self):
        """The kept files' contents, by name; the links are removed."""
        self.done.set()
        self.thread.join()
        kept = {path.name: path.read_bytes() for path in KEPT.iterdir()}
        for path in KEPT.iterdir():
            path.unlink()
        return kept


def run_capture(link, test_id, wait=180, **options):
    """Sends a capture command and waits for its 301 (the capture, its tools and its
    paced upload); its results in order."""
    since = link.monitor.mark()
    link.monitor.send(capture_test(test_id, **options))
    link.wait_state(test_id, 301, since=since, timeout=wait)
    assert link.state_values(test_id, since) == [201, 301]
    return [f["json"] for f in link.results(test_id, since)]


def codes(results):
    return [r.get("error_code", 1000) for r in results]


def messages(results, code):
    return [r["error_message"] for r in results if r.get("error_code") == code]


def pcap_payloads(raw):
    """The packets of a classic pcap capture, which ends with a whole record."""
    magic = raw[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">", b"\x4d\x3c\xb2\xa1": "<",
             b"\xa1\xb2\x3c\x4d": ">"}[magic]
    packets, at = [], 24
    while at + 16 <= len(raw):
        _, _, included, _ = struct.unpack(order + "IIII", raw[at:at + 16])
        packets.append(raw[at + 16:at + 16 + included])
        at += 16 + included
    assert at == len(raw), "the capture ends inside a record (%d of %d bytes)" % (at, len(raw))
    return packets


def uploaded_whole(results, kept, before=(1070, 1071)):
    """Checks a capture's upload against the kept files: results of the codes `before`
    while tcpdump runs, then only the metadata and one data result per 8192-character
    line, whose values (each with a newline) give "data_length" bytes equal to one kept
    file, which the agent has removed. The uploaded text and the file's name."""
    first = next(i for i, r in enumerate(results) if isinstance(r["value"], dict))
    assert set(codes(results[:first])) <= set(before), codes(results)
    tail = results[first + 1:]
    assert tail and all("error_code" not in r and isinstance(r["value"], str) for r in tail), codes(results)
    length = results[first]["value"]["metadata"]["data_length"]
    text = "".join(r["value"] + "\n" for r in tail).encode()
    assert len(text) == length
    assert all(len(r["value"]) == 8192 for r in tail[:-1]) and 0 < len(tail[-1]["value"]) <= 8192
    # The file as tcpdump and base64 wrote it: the same bytes.
    names = [name for name, content in kept.items() if content == text]
    assert len(names) == 1, {name: len(content) for name, content in kept.items()}
    assert not (CAPTURE_DIR / names[0]).exists()
    return text, names[0]


def iw_calls(pattern):
    return [(t, args) for t, args in stub_call_times("iw") if re.fullmatch(pattern, args)]


# ---------------------------------------------------------------------------
# A capture
# ---------------------------------------------------------------------------

def test_a_capture_reaches_the_server_byte_for_byte(link):
    keeper = Keeper()
    # Twenty seconds: the hopper's first pass (three tunings of two iw runs each, which
    # take up to three seconds apiece on a busy machine) ends well inside the capture.
    results = run_capture(link, 1, duration=20)
    kept = keeper.files()
    for r in results:
        assert (r["command"], r["test_type"], r["qv_test_id"], r["agent_id"], r["lost"]) == (1311, 10, 1, AGENT_ID, 0)
        assert "sequence_number" not in r
    # The hopper names each frequency once (first pass only); the launch; progress.
    capturing = messages(results, 1070)
    tuned = [m for m in capturing if m.startswith("INFO: Capturing in ")]
    assert tuned == ["INFO: Capturing in channel %d (%d MHz), width: 20 MHz, center1: %d MHz" % (c, f, f)
                     for c, f in ((1, 2412), (6, 2437), (11, 2462))], capturing
    launch = [m for m in capturing if m.startswith("INFO: launched tcpdump command: ")]
    assert len(launch) == 1, capturing
    assert re.fullmatch(r"INFO: launched tcpdump command: 'timeout -s 9 -k 5 40 tcpdump -i 'wlan0' -W 1 -G 20 -l  "
                        r"-w - \| base64 -w 8192 > '/var/log/quorvia/capture_\d+\.txt'' \(maximum capture file size "
                        r"[0-9.]+ MB \(base64: [0-9.]+\)\)", launch[0]), launch[0]
    assert messages(results, 1071), codes(results)
    assert len(kept) == 1, list(kept)
    text, _ = uploaded_whole(results, kept)
    packets = pcap_payloads(base64.b64decode(text))
    marked = [p for p in packets if MARK in p]
    assert len(marked) >= 20, len(packets)
    # The interface went to monitor mode before the first tuning, then the frequencies in
    # turn, about 200 ms apart.
    calls = stub_calls("iw")
    assert "dev wlan0 set type monitor" in calls
    tunings = iw_calls(r"dev wlan0 set freq \d+ HT20")
    assert calls.index("dev wlan0 set type monitor") < calls.index(tunings[0][1])
    frequencies = [int(args.split()[4]) for _, args in tunings]
    assert len(frequencies) >= 3, frequencies
    assert frequencies == [(2412, 2437, 2462)[i % 3] for i in range(len(frequencies))]
    # Each tuning waits out its dwell (a loaded machine adds the tools' own time).
    gaps = [b[0] - a[0] for a, b in zip(tunings, tunings[1:])]
    assert not gaps or min(gaps) >= 0.18, gaps


def test_channels_alone_capture_without_tuning(link):
    results = run_capture(link, 2, frequencies=None)
    assert not iw_calls(r"dev wlan0 set freq .*")
    assert not [m for m in messages(results, 1070) if m.startswith("INFO: Capturing in ")]
    metadata = [r for r in results if isinstance(r["value"], dict)]
    assert len(metadata) == 1 and metadata[0]["value"]["metadata"]["data_length"] > 0


def test_a_second_capture_starts_after_the_first_and_its_upload(link):
    keeper = Keeper()
    since = link.monitor.mark()
    link.monitor.send(capture_test(7))
    link.wait_state(7, 201, since=since)
    # The second command comes while the first records; it waits for the first's upload.
    link.monitor.send(capture_test(8))
    link.wait_state(8, 301, since=since, timeout=300)
    kept = keeper.files()
    assert link.state_values(7, since) == [201, 301] and link.state_values(8, since) == [201, 301]
    states = [(m["qv_test_id"], m["test_state"]) for m in (f["json"] for f in link.monitor.frames(1310, since))]
    assert states.index((8, 201)) < states.index((7, 301)), states
    results = [f["json"] for f in link.monitor.frames(1311, since)]
    assert {r["qv_test_id"] for r in results} == {7, 8}
    owners = [r["qv_test_id"] for r in results]
    # All of the first's results (the last line of its upload included), then the second's.
    assert owners == sorted(owners), owners
    assert len(kept) == 2, list(kept)
    names = [uploaded_whole([r for r in results if r["qv_test_id"] == test_id], kept)[1] for test_id in (7, 8)]
    assert names[0] != names[1]
    assert stub_calls("iw").count("dev wlan0 set type monitor") == 2


# ---------------------------------------------------------------------------
# Refusals: nothing touches the interface
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("options, code, message", [
    ({"frequencies": [2412], "channels": None}, 1087, "ERROR: No capture frequencies/channels received"),
    ({"cli_options": "port 53; reboot"}, 1086, "ERROR: Capture options invalid"),
    ({"cli_options": "-w /tmp/elsewhere"}, 1086, "ERROR: Capture options invalid"),
    ({"cli_options": "$(touch /tmp/owned)"}, 1086, "ERROR: Capture options invalid"),
])
def test_refused_commands_run_nothing(link, options, code, message):
    results = run_capture(link, 3, **options)
    assert [(r.get("error_code"), r.get("error_message"), r["value"]) for r in results] == [(code, message, "")]
    assert not [c for c in stub_calls("iw") if " set " in c]
    assert not Path("/tmp/owned").exists()


def test_an_interface_without_monitor_mode_is_refused(link):
    set_stub_answer("iw", PHY_WITHOUT_MONITOR, args=["phy"])
    results = run_capture(link, 4)
    assert [(r.get("error_code"), r.get("error_message")) for r in results] == [
        (1085, "ERROR: Interface doesn't support monitor mode")]
    assert "phy phy0 info" in stub_calls("iw")
    assert not [c for c in stub_calls("iw") if " set " in c]


# The planted names run this far ahead of the clock when the command is sent: the agent
# names its file within that, however busy the machine.
PLANTED_AHEAD_MS = 30000
# Planting gives up when it cannot get that far ahead within this many seconds.
PLANTING_BOUND = 120


def plant_names_ahead(plant):
    """Calls plant(path) for every capture file name from the clock's current millisecond
    on, until the names reach PLANTED_AHEAD_MS past the clock; returns the [first, end)
    milliseconds planted."""
    first = end = int(time.time() * 1000)
    given_up = time.monotonic() + PLANTING_BOUND
    while end - time.time() * 1000 < PLANTED_AHEAD_MS:
        assert time.monotonic() < given_up, "planting fell behind the clock: %d names" % (end - first)
        for ms in range(end, end + 1000):
            plant(CAPTURE_DIR / ("capture_%d.txt" % ms))
        end += 1000
    return first, end


@pytest.mark.parametrize("how", ["link", "file"])
def test_a_capture_file_planted_beforehand_is_neither_written_through_nor_sent(link, how):
    # The capture file is named after the time the command arrives: every name from now to
    # well past the moment the command is sent is taken first, by a link to a sentinel file
    # or by a file open to all (one file, hard-linked at each name), as a local user could
    # do where the directory lets them.
    sentinel = Path("/tmp/capture-sentinel")
    sentinel.write_text("sentinel\n")
    open_to_all = CAPTURE_DIR / "planted"
    open_to_all.write_text("planted\n")
    open_to_all.chmod(0o666)
    since = link.syslog.mark()
    try:
        if how == "link":
            first, end = plant_names_ahead(lambda path: path.symlink_to(sentinel))
        else:
            first, end = plant_names_ahead(lambda path: os.link(open_to_all, path))
        sent = link.monitor.mark()
        results = run_capture(link, 11)
        begun = link.monitor.sent(1110, since=sent)["begun"] * 1000
        assert first <= begun < end - PLANTED_AHEAD_MS / 2, (first, begun, end)
        line = link.syslog.wait_for(re.compile(r"^\*executeTcpdump: open failed for capture file "
                                               r"/var/log/quorvia/(capture_\d+\.txt): File exists$"),
                                    since=since, pid=link.pid)
        name = re.search(r"capture_(\d+)\.txt", line["msg"])
        assert first <= int(name.group(1)) < end, (first, name.group(0), end)
        assert sentinel.read_text() == "sentinel\n"
        planted = CAPTURE_DIR / name.group(0)
        assert planted.is_symlink() if how == "link" else planted.read_text() == "planted\n"
        # Nothing ran into the file and nothing of it went to the server.
        assert (results[0].get("error_code"), results[0].get("error_message")) == (1093, "File exists"), results
        assert not [m for m in messages(results, 1070) if m.startswith("INFO: launched tcpdump command: ")]
        assert not [r for r in results if isinstance(r["value"], dict)], results
        assert codes(results)[1:] == [1099, 1092], results
    finally:
        for path in CAPTURE_DIR.glob("capture_*.txt"):
            path.unlink()
        open_to_all.unlink()
        sentinel.unlink()


@pytest.mark.parametrize("swap", ["fifo", "hard_link"])
def test_a_capture_file_swapped_during_the_capture_is_read_back_through_its_own_descriptor(link, swap):
    # While tcpdump records, the file's name is swapped (as a local user could do where the
    # directory lets them) for a pipe, or for a hard link to a file of theirs. The upload
    # still sends the capture as it was written, reads nothing of what stands at the name,
    # waits for nothing, and leaves that in place.
    sentinel = CAPTURE_DIR.parent / "capture-sentinel"    # on the capture files' file system
    secret = "".join("QVSENTINEL %05d\n" % n for n in range(2000))
    sentinel.write_text(secret)
    keeper = Keeper()
    since = link.monitor.mark()
    try:
        link.monitor.send(capture_test(12, duration=10))
        found = poll(lambda: [p for p in CAPTURE_DIR.glob("capture_*.txt") if (KEPT / p.name).exists()], 60)
        assert found and len(found) == 1, found
        name = found[0]
        name.unlink()
        if swap == "fifo":
            os.mkfifo(name, 0o666)
        else:
            os.link(sentinel, name)
        link.wait_state(12, 301, since=since, timeout=180)
        assert link.state_values(12, since) == [201, 301]
        results = [f["json"] for f in link.results(12, since)]
        kept = keeper.files()
        assert list(kept) == [name.name], list(kept)
        # The capture as tcpdump and base64 wrote it, and nothing of the sentinel.
        first = next(i for i, r in enumerate(results) if isinstance(r["value"], dict))
        tail = results[first + 1:]
        assert tail and all("error_code" not in r for r in tail), codes(results)
        text = "".join(r["value"] + "\n" for r in tail).encode()
        assert text == kept[name.name]
        assert results[first]["value"]["metadata"]["data_length"] == len(text)
        assert len([p for p in pcap_payloads(base64.b64decode(text)) if MARK in p]) >= 10
        assert not [r for r in results if "QVSENTINEL" in str(r["value"]) + r.get("error_message", "")]
        assert 1090 not in codes(results) and 1092 not in codes(results), codes(results)
        # Left in place, untouched.
        assert sentinel.read_text() == secret
        if swap == "fifo":
            assert name.is_fifo()
        else:
            assert os.stat(name).st_ino == os.stat(sentinel).st_ino
        # Nothing of the agent waits on the pipe: it stops in order.
        status = link.agent.stop(link.pid, timeout=60)
        link.pid = 0
        assert status == 0
    finally:
        keeper.done.set()
        for path in CAPTURE_DIR.glob("capture_*.txt"):
            path.unlink()
        sentinel.unlink()


@pytest.fixture
def link_over_wlan0(link):
    """eth0 without its IPv4 address: the agent, started afresh, reaches the server over
    wlan0, which is then its control interface. eth0 gets its address and route back,
    and the next test starts the agent afresh again."""
    link.kill()
    subprocess.run(["ip", "addr", "del", "10.77.1.2/24", "dev", "eth0"], check=True)
    try:
        forget_stub_state()
        set_stub_answer("iw", PHY_WITH_MONITOR, args=["phy"])
        since = link.monitor.mark()
        link.ensure_running()
        opened = link.monitor.records(since, "open")
        assert opened and opened[-1]["peer"][0] == AGENT_ADDRESS, opened
        yield link
    finally:
        link.kill()
        subprocess.run(["ip", "addr", "add", "10.77.1.2/24", "dev", "eth0"], check=True)
        subprocess.run(["ip", "route", "replace", "default", "via", "10.77.1.1", "dev", "eth0", "metric", "100"],
                       check=True)


def test_a_wifi_control_interface_is_refused_before_the_interface_is_touched(link_over_wlan0):
    link = link_over_wlan0
    results = run_capture(link, 9)
    assert [(r.get("error_code"), r.get("error_message"), r["value"]) for r in results] == [
        (1088, "ERROR: WiFi only agent, capture can't start", "")]
    # iw ran only for the options (6 GHz support, once per array), never on the interface.
    assert stub_calls("iw") == ["list", "list"], stub_calls("iw")


def test_too_little_free_disk_space_leaves_the_interface_alone(link):
    free = os.statvfs("/var/").f_bavail * os.statvfs("/var/").f_frsize
    filler = Path("/var/tmp/capture-filler")
    subprocess.run(["fallocate", "-l", str(max(free - 50 * 1000 * 1000, 1)), str(filler)], check=True)
    try:
        results = run_capture(link, 5)
    finally:
        filler.unlink()
    assert [r.get("error_code") for r in results] == [1089], results
    assert re.fullmatch(r"ERROR: tcpdump cant't launch because the free disk space \([0-9.]+ MB, base64: [0-9.]+ MB\) "
                        r"is smaller than the limit \(75\.000000 MB, base64: 100\.000000 MB\)",
                        results[0]["error_message"]), results[0]
    assert not [c for c in stub_calls("iw") if " set " in c]


# ---------------------------------------------------------------------------
# The disk limit during a capture
# ---------------------------------------------------------------------------

OWN_VAR_BYTES = 110 * 1000 * 1000


@pytest.fixture
def own_var():
    """/var/ on a file system of the test's own for as long as the test runs: an overlay
    of /var whose writes go to a tmpfs of OWN_VAR_BYTES, with /var/log (the capture files'
    file system) bound back in. The free space the agent reads under /var/ then changes
    with this test's own writes only, not with whatever else writes to the sandbox's root.
    The new tree is put over /var in one move, and taken off again at the end."""
    base = Path(tempfile.mkdtemp(prefix="own-var-", dir="/run"))
    space, tree = base / "space", base / "var"
    space.mkdir()
    tree.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755,size=%d" % OWN_VAR_BYTES, "own-var-space", str(space)],
                   check=True)
    try:
        (space / "upper").mkdir()
        (space / "work").mkdir()
        subprocess.run(["mount", "-t", "overlay", "own-var", "-o", "lowerdir=/var,upperdir=%s,workdir=%s"
                        % (space / "upper", space / "work"), str(tree)], check=True)
        try:
            subprocess.run(["mount", "--rbind", str(CAPTURE_DIR.parent), str(tree / "log")], check=True)
            subprocess.run(["mount", "--move", str(tree), "/var"], check=True)
        except BaseException:
            subprocess.run(["umount", "--recursive", "--lazy", str(tree)])
            raise
        try:
            assert os.statvfs("/var/").f_blocks == os.statvfs(space).f_blocks, "/var/ is not on its own tmpfs"
            yield
        finally:
            subprocess.run(["umount", "--recursive", "--lazy", "/var"], check=True)
    finally:
        subprocess.run(["umount", "--lazy", str(space)], check=True)
        space.rmdir()
        tree.rmdir()
        base.rmdir()


def test_the_watchdog_ends_tcpdump_at_the_disk_limit_and_the_partial_file_goes_up_whole(own_var, link):
    # 102 MB free under /var/ (a file system of the test's own): the capture may start,
    # and its file (on /var/log's own file system) may take 2 MB of it.
    stat = os.statvfs("/var/")
    free = stat.f_bavail * stat.f_frsize
    filler = Path("/var/tmp/capture-filler")
    subprocess.run(["fallocate", "-l", str(free - 102 * 1000 * 1000), str(filler)], check=True)
    link.sender.start(size=1200, gap=0.001)
    keeper = Keeper()
    try:
        results = run_capture(link, 10, duration=30, frequencies=None)
    finally:
        filler.unlink()
        kept = keeper.files()
    launch = [m for m in messages(results, 1070) if m.startswith("INFO: launched tcpdump command: ")]
    assert len(launch) == 1, codes(results)
    limit = float(re.search(r"\(base64: ([0-9.]+)\)\)$", launch[0]).group(1))
    assert 1.5 < limit < 2.5, launch[0]
    # The watchdog's one 1089, with the size it saw and the free space as the 1089 text
    # shows it (three quarters of it), before the upload.
    ended = messages(results, 1089)
    assert len(ended) == 1, codes(results)
    match = re.fullmatch(r"ERROR: tcpdump terminated because the capture size \(([0-9.]+) MB\) is larger than the "
                         r"disk limit \(([0-9.]+) MB\)", ended[0])
    assert match, ended[0]
    assert float(match.group(1)) > limit * 0.75 and abs(float(match.group(2)) - 102 * 0.75) < 1, ended[0]
    assert not messages(results, 1099), codes(results)
    # The file as it was when tcpdump had ended: whole base64 lines of whole pcap records,
    # all of it uploaded, well short of what 30 s would have given.
    text, _ = uploaded_whole(results, kept, before=(1070, 1071, 1089))
    assert len(kept) == 1, list(kept)
    assert text.endswith(b"\n")
    packets = pcap_payloads(base64.b64decode(text))
    assert len([p for p in packets if MARK in p]) >= 20, len(packets)
    assert len(text) < 20 * 1000 * 1000, len(text)


# ---------------------------------------------------------------------------
# A kill during a capture
# ---------------------------------------------------------------------------

def test_a_killed_agent_leaves_no_tool_running_and_its_next_start_no_capture_file(link):
    since = link.monitor.mark()
    link.monitor.send(capture_test(12, duration=60, frequencies=None))
    # The capture is under way: its tools run and base64 has written into the file.
    written = lambda: [p for p in CAPTURE_DIR.glob("capture_*.txt") if p.stat().st_size > 0]  # noqa: E731
    assert poll(lambda: written() and processes_named("timeout"), 120), link.monitor.dump(since)
    os.kill(link.pid, signal.SIGKILL)
    killed = time.monotonic()
    link.agent.wait_exit(link.pid)
    link.pid = 0
    tools_gone = poll(lambda: not processes_named("timeout", "base64"), max(0.0, killed + 5 - time.monotonic()))
    left_running = processes_named(*TOOLS)
    # The next start (its tools killed first, as between tests).
    since_start = link.syslog.mark()
    link.ensure_running()
    left = sorted(p.name for p in CAPTURE_DIR.glob("capture_*.txt"))
    assert tools_gone and not left, ("running 5 s after the kill: %s" % left_running, "capture files: %s" % left)
    assert link.syslog.find(re.compile(r"^removeLeftoverCaptureFiles: removed the capture file "
                                       r"\"/var/log/quorvia/capture_\d+\.txt\" left by an earlier run$"),
                            since=since_start, pid=link.pid)


# ---------------------------------------------------------------------------
# Shutdown during an upload
# ---------------------------------------------------------------------------

def test_a_shutdown_during_the_upload_ends_it_within_fifty_lines(link):
    link.sender.start(size=1200, gap=0.001)
    since = link.monitor.mark()
    link.monitor.send(capture_test(6))
    # The capture's file, seen while the capture runs: the upload removes it only at its end.
    files = poll(lambda: list(CAPTURE_DIR.glob("capture_*.txt")), 60)
    assert files and len(files) == 1, files
    # Wait for the upload to be under way.
    data = lambda: [f for f in link.results(6, since)  # noqa: E731
                    if isinstance(f["json"]["value"], str) and "error_code" not in f["json"]]
    assert poll(lambda: len(data()) >= 5, 180), link.monitor.dump(since)
    link.sender.stop()
    metadata = [f["json"] for f in link.results(6, since) if isinstance(f["json"]["value"], dict)]
    total = metadata[0]["value"]["metadata"]["data_length"] // 8193
    conn = data()[0]["conn"]
    # The lines before and after the stop are told apart by their own time stamps (the
    # agent's clock, in ms), not by when the server happened to read them: the stop
    # cannot begin before the signal is sent.
    signalled = time.time() * 1000
    status = link.agent.stop(link.pid, timeout=60)
    link.pid = 0
    assert status == 0
    link.monitor.wait_event("close", since=since)    # every frame the agent sent is recorded
    assert [r["conn"] for r in link.monitor.records(since, "close")] == [conn]
    stamps = [f["json"]["timestamp"] for f in data()]
    assert stamps == sorted(stamps), stamps
    sent_before = len([t for t in stamps if t < signalled])
    sent = len(stamps)
    assert total > sent_before + 100, (total, sent_before)
    assert sent - sent_before <= 51, (sent_before, sent)
    assert sent < total
    assert not files[0].exists()
    assert link.state_values(6, since) == [201, 301]
