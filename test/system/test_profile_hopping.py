"""WiFi profile hopping end to end: the agent, given a stored hopping group of two
profiles changing every minute, switches wlan0 between them on the UTC clock. The agent
runs under libfaketime with its clock set less than a minute ahead, so that the next
minute boundary comes within seconds; the monotonic clock stays real. ifup and ifdown
are real; wpa_supplicant (run by wlan0's pre-up line), the radio tools and reboot are
recording stubs."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from agent_paths import (INTERFACES, PROFILE, PROFILE_DIR, RUN_LINK, STORED, UPGRADE_MARKER, interfaces_backups,
                         remove_interfaces_backups_since)
from conftest import STUBS, logged_at, poll, second_of_day, stamp_epoch
from linked_agent import AGENT_ID
from monitor import STUB_CALLS, agent_files, install_radio_tool, monitor, pki, radio_tools, stub_calls  # noqa: F401
from slow_ifup import slow_ifup

REBOOT_KEY = Path("/usr/local/quorvia/wifi_hopping_reboot.txt")
STOPPED_RECORD = Path("/usr/local/quorvia/stopped_interface.txt")
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
SUPPLICANT = Path("/usr/sbin/wpa_supplicant")
HOP_TURN = 5                    # seconds between two turns of the hopping thread

WLAN0_STANZA = """auto lo
iface lo inet loopback
iface wlan0 inet static
    address 10.77.2.2
    netmask 255.255.255.0
    pre-up wpa_supplicant -B -i wlan0 -c /etc/wpa_supplicant/wpa_supplicant.conf -f /var/log/wpa_supplicant.log
"""


def profile(profile_id, ssid):
    return {"id": profile_id, "ssid": ssid, "encryption_method": "open", "authentication_method": None}


def stored_command(version, interval, profiles, timestamp=5, **members):
    return {"command": 3112, "key": "wlan0", "timestamp": timestamp, **members,
            "wifi_hopping_group": {"id": 4, "wifi_hopping_group_version": version, "interval_minutes": interval,
                                   "wifi_profiles": profiles}}


def store(command):
    STORED.parent.mkdir(parents=True, exist_ok=True)
    STORED.write_text(json.dumps(command))
    STORED.chmod(0o600)


def wlan0_addresses():
    out = subprocess.run(["ip", "-4", "addr", "show", "wlan0"], capture_output=True, text=True, check=False).stdout
    return re.findall(r"inet (\S+)", out)


def restore_wlan0():
    """wlan0 as the sandbox made it."""
    subprocess.run(["ip", "link", "set", "wlan0", "up"], check=False)
    # An address a test's configuration gave wlan0 goes: only the sandbox's stays.
    subprocess.run(["ip", "-4", "addr", "flush", "dev", "wlan0"], check=False)
    subprocess.run(["ip", "addr", "replace", "10.77.2.2/24", "dev", "wlan0"], check=False)
    subprocess.run(["ip", "route", "replace", "default", "via", "10.77.2.1", "dev", "wlan0", "metric", "600"],
                   check=False)
    for state in Path("/run/network").glob("ifstate*"):
        if state.name != "ifstate":
            state.unlink(missing_ok=True)
    Path("/run/network/ifstate").write_text("") if Path("/run/network/ifstate").exists() else None


def clock_ahead(second_of_minute):
    """libfaketime's environment that puts the agent's clock less than a minute ahead, at
    `second_of_minute` of a minute now."""
    ahead = (second_of_minute - int(time.time()) % 60) % 60
    return ("env", "LD_PRELOAD=" + LIBFAKETIME, "FAKETIME=+%ds" % ahead, "FAKETIME_DONT_FAKE_MONOTONIC=1"), ahead


def booted_long_ago():
    """unshare's arguments that put the agent's uptime past the wireless guard and the
    reboot's minimum."""
    uptime = int(float(Path("/proc/uptime").read_text().split()[0]))
    return ("unshare", "--time", "--fork", "--boottime=%d" % (600 - uptime))


@pytest.fixture
def hopping(agent, monitor, agent_files, radio_tools, syslog):  # noqa: F811
    """wlan0 with a pre-up line for the wpa_supplicant stub, the reboot stub, and every
    file hopping writes put back afterwards."""
    saved = {path: path.read_bytes() if path.exists() else None
             for path in (INTERFACES, STORED, REBOOT_KEY, STOPPED_RECORD)}
    backups = interfaces_backups()
    kept = {}
    for path in (SUPPLICANT, Path("/usr/sbin/reboot")):
        if path.exists():
            kept[path] = path.with_name(".hopping-saved-" + path.name)
            path.rename(kept[path])
        if path.name == "reboot":
            shutil.copy(STUBS / "reboot", path)
            path.chmod(0o755)
        else:
            install_radio_tool(path)
    links = {path: (path.is_symlink(), path.read_bytes() if path.exists() and not path.is_symlink() else None)
             for path in (PROFILE, RUN_LINK)}
    INTERFACES.write_text(WLAN0_STANZA)
    UPGRADE_MARKER.unlink(missing_ok=True)
    REBOOT_KEY.unlink(missing_ok=True)
    STOPPED_RECORD.unlink(missing_ok=True)
    monitor.configure(heartbeat_interval=2)
    yield
    agent.stop_all()
    for path, content in saved.items():
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)
    for path, (was_link, content) in links.items():
        path.unlink(missing_ok=True)
        if content is not None:
            path.write_bytes(content)
    remove_interfaces_backups_since(backups)
    for path in PROFILE_DIR.glob("wpa_supplicant_0*"):
        path.unlink(missing_ok=True)
    UPGRADE_MARKER.unlink(missing_ok=True)
    for path, saved_path in kept.items():
        path.unlink(missing_ok=True)
        saved_path.rename(path)
    for path in (SUPPLICANT, Path("/usr/sbin/reboot")):
        if path not in kept:
            path.unlink(missing_ok=True)
    restore_wlan0()


def start(agent, monitor, syslog, prefix=()):
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=prefix, timeout=60).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid, timeout=60)
    return pid, since


def ping(test_id, profile_id):
    return {"command": 1110, "test_state": 101, "qv_test_id": test_id, "test_type": 1, "ping_type": 2,
            "target": "10.77.1.1", "interval": 1, "timeout": 1, "wifi_profile_id": profile_id}


def test_two_profiles_hop_at_the_minute_and_wake_the_tests_of_the_new_one(agent, monitor, syslog, hopping):
    store(stored_command(1, 1, [profile(31, "Alpha"), profile(32, "Beta")]))
    environment, _ = clock_ahead(35)
    pid, since = start(agent, monitor, syslog, prefix=environment)
    first = syslog.wait_for(re.compile(r"^hopInterface: activeProfile: (\d), activeProfileId: (\d+)$"), since=since,
                            pid=pid)
    index, profile_id = map(int, re.search(r"(\d), activeProfileId: (\d+)", first["msg"]).groups())
    assert profile_id == 31 + index
    other = 1 - index
    # Both profile files exist; the links point the supplicant at the active one.
    assert {p.name for p in PROFILE_DIR.glob("wpa_supplicant_0*.conf")} == {"wpa_supplicant_00.conf",
                                                                          "wpa_supplicant_01.conf"}
    assert str(PROFILE.readlink()) == str(RUN_LINK)
    assert str(RUN_LINK.readlink()) == "/etc/wpa_supplicant/wpa_supplicant_%02d.conf" % index
    assert "#id:%d\n" % profile_id in PROFILE.read_text()

    # A ping test of the other profile waits for its profile.
    mark = monitor.mark()
    monitor.send(ping(701, 31 + other))
    syslog.wait_for(re.compile(r"^pauseHoppingProfileTestsAll: changing state of test \(testID: 701\) to PAUSED"),
                    since=since, pid=pid, timeout=90)
    assert not [f for f in monitor.frames(1311, mark) if f["json"].get("qv_test_id") == 701]
    hop = syslog.wait_for(re.compile(r"^\*?resumeHoppingProfileTests: (all tests changed status|failed)"),
                          since=since, pid=pid, timeout=90)
    assert "all tests changed status" in hop["msg"], hop["msg"]
    assert str(RUN_LINK.readlink()) == "/etc/wpa_supplicant/wpa_supplicant_%02d.conf" % other
    assert str(PROFILE.readlink()) == str(RUN_LINK)
    calls = stub_calls("wpa_supplicant")
    assert calls and calls[-1].endswith("-c /etc/wpa_supplicant/wpa_supplicant.conf -f /var/log/wpa_supplicant.log "
                                        "#id:%d" % (31 + other)), calls
    assert "10.77.2.2/24" in wlan0_addresses()
    results = poll(lambda: [f for f in monitor.frames(1311, mark) if f["json"].get("qv_test_id") == 701], 60)
    assert results, "no result after the hop"
    states = [f["json"]["test_state"] for f in monitor.frames(1310, mark) if f["json"].get("qv_test_id") == 701]
    assert 202 not in states and 204 not in states and 205 not in states, states
    # The heartbeat carries the new profile.
    beat = monitor.wait_frame(1301, since=monitor.mark(), timeout=60)
    wireless = [i for i in beat["json"]["network_interfaces"] if "wifi_profile_id" in i]
    assert [i["wifi_profile_id"] for i in wireless] == [31 + other], beat["json"]


def test_a_ping_test_of_an_inactive_profile_sends_nothing_until_its_profile_is_active(agent, monitor, syslog,
                                                                                        hopping):
    store(stored_command(1, 1440, [profile(31, "Alpha"), profile(32, "Beta")]))
    pid, since = start(agent, monitor, syslog)
    first = syslog.wait_for(re.compile(r"^hopInterface: activeProfile: (\d), activeProfileId: (\d+)$"), since=since,
                            pid=pid)
    profile_id = int(first["msg"].rsplit(" ", 1)[1])
    mark = monitor.mark()
    monitor.send(ping(702, 63 - profile_id))
    monitor.send(ping(703, profile_id))
    assert poll(lambda: [f for f in monitor.frames(1311, mark) if f["json"].get("qv_test_id") == 703], 60)
    time.sleep(3)                   # three probe intervals: the other profile's test may send nothing
    assert not [f for f in monitor.frames(1311, mark) if f["json"].get("qv_test_id") == 702]


def test_an_addressing_change_asks_one_reboot(agent, monitor, syslog, hopping):
    settings = {"dhcp": 0, "ip_address": "10.77.2.2", "netmask": "255.255.255.0", "gateway": "10.77.2.1",
                "dns_server1": "10.77.2.1", "speed_duplex_is_auto": 1}
    group = stored_command(1, 0, [profile(31, "Alpha")])["wifi_hopping_group"]
    store(stored_command(1, 0, [profile(31, "Alpha")], ip_settings=settings))
    pid, since = start(agent, monitor, syslog, prefix=booted_long_ago())
    syslog.wait_for("hopInterface: activeProfile: 0, activeProfileId: 31", since=since, pid=pid)
    time.sleep(7)                   # turns of the hopping thread: none may ask for a reboot
    syslog.assert_absent(re.compile("requires a reboot|pauseHoppingProfileTestsAll"), since=since, pid=pid)
    # The server changes the address: the next turn hops and asks for one reboot.
    mark = syslog.mark()
    monitor.send({"command": 3112, "timestamp": 9, "agent_id": AGENT_ID, "key": "wlan0",
                  "ip_settings": dict(settings, ip_address="10.77.2.9"), "wifi_hopping_group": group})
    syslog.wait_for("*hopInterface: IP settings change for \"wlan0\" requires a reboot", since=mark, pid=pid,
                    timeout=60)
    assert poll(lambda: stub_calls("reboot"), 30) == [""]
    assert REBOOT_KEY.read_text() == "timestamp=9 version=1\n"
    time.sleep(12)                  # later turns: no second reboot may be asked
    assert stub_calls("reboot") == [""]
    assert len(syslog.find(re.compile("requires a reboot"), since=since, pid=pid)) == 1


def test_the_upgrade_marker_holds_hopping(agent, monitor, syslog, hopping):
    store(stored_command(1, 0, [profile(31, "Alpha"), profile(32, "Beta")]))
    UPGRADE_MARKER.write_text("")
    pid, since = start(agent, monitor, syslog)
    syslog.wait_for("*hopInterface: hopping paused due to ongoing OS upgrade (file present: "
                    "\"/usr/local/quorvia/os_upgrade_ongoing\"", since=since, pid=pid, timeout=60)
    store(stored_command(2, 0, [profile(31, "Alpha"), profile(32, "Beta")]))
    time.sleep(11)                  # turns of the hopping thread: none may hop while the marker holds
    syslog.assert_absent(re.compile(r"^pauseHoppingProfileTestsAll|WiFi Hopping Group version change"), since=since,
                         pid=pid)
    assert len(syslog.find(re.compile("hopping paused due to ongoing OS upgrade"), since=since, pid=pid)) == 1
    mark = syslog.mark()
    removed = second_of_day()
    UPGRADE_MARKER.unlink()
    resumed = syslog.wait_for("*hopInterface: hopping resumed after OS upgrade (file not present: "
                              "\"/usr/local/quorvia/os_upgrade_ongoing\"", since=mark, pid=pid, timeout=60)
    # The marker is looked at every turn: resumed within a turn of its removal, by the
    # agent's own log (whole seconds), with a margin for a busy machine.
    assert (logged_at(resumed) - removed) % 86400 <= HOP_TURN + 2, (removed, resumed["raw"])
    syslog.wait_for("hopInterface: WiFi Hopping Group version change from 1 to 2", since=mark, pid=pid, timeout=60)
    # Every turn of a hold looks at the marker, wherever in the turn the marker goes.
    for phase in (1.5, 3.5):
        paused_at, removed_at, resumed_at = held_turn(syslog, pid, phase)
        assert resumed_at - paused_at <= HOP_TURN + 2, (
            "marker removed %.1f s after the paused line (stamped %s), resumed only %d s after it"
            % (removed_at - paused_at, time.strftime("%T", time.localtime(paused_at)), resumed_at - paused_at))


def held_turn(syslog, pid, phase):
    """Puts the upgrade marker back, waits for the hold's paused line and removes the
    marker `phase` seconds past the whole second that line is stamped with, then waits
    for the resumed line. Returns (paused stamp, removal time, resumed stamp), epoch
    seconds; the stamps are the agent's own (whole seconds).

    The hold looks at the marker right after its paused line (within the second of that
    line's stamp) and then once a turn. A removal after that second and before the
    stamp's second plus one turn falls in the hold's first turn, so the resumed line
    comes at the second look, one turn after the first: its stamp is HOP_TURN or
    HOP_TURN + 1 past the paused one (whole seconds), HOP_TURN + 2 at most while the
    second look is less than 2 s late on a busy machine; a hold that looks only every
    8 s or more resumes 8 s or more after it. A removal that came later (a busy test
    process) is tried again."""
    for _ in range(3):
        mark = syslog.mark()
        UPGRADE_MARKER.write_text("")
        paused = syslog.wait_for(re.compile(r"^\*hopInterface: hopping paused due to ongoing OS upgrade"),
                                 since=mark, pid=pid, timeout=90)
        paused_at = stamp_epoch(paused)
        # Not a wait for an event: the removal must fall at this place in the hold's turn,
        # which the paused line's stamp fixes; the hold's looks are what is checked.
        time.sleep(max(0.0, paused_at + phase - time.time()))
        UPGRADE_MARKER.unlink()
        removed_at = time.time()
        resumed = syslog.wait_for(re.compile(r"^\*hopInterface: hopping resumed after OS upgrade"), since=mark,
                                  pid=pid, timeout=90)
        assert len(syslog.find(re.compile("hopping paused due to ongoing OS upgrade"), since=mark, pid=pid)) == 1
        if removed_at < paused_at + HOP_TURN:
            return paused_at, removed_at, stamp_epoch(resumed)
    pytest.fail("the marker could not be removed within a turn of the paused line (last removal %.1f s after it)"
                % (removed_at - paused_at))


# ---------------------------------------------------------------------------
# The device's storage as it is found
# ---------------------------------------------------------------------------

STATE_DIRECTORY = REBOOT_KEY.parent
# No "iface wlan0" stanza: the stored addressing never reads back equal, so every turn
# would hop again but for the one reboot asked for the stored command.
NO_WLAN0_STANZA = "auto lo\niface lo inet loopback\n"
HOP_END = re.compile(r"^\*?resumeHoppingProfileTests: (all tests changed status|failed)")


def mount(*argv):
    subprocess.run(["/usr/bin/mount", *argv], check=True, capture_output=True, timeout=30)


def fill_inodes(directory):
    """Creates empty files in `directory` until no inode is left."""
    for n in range(100000):
        try:
            (directory / (".inode-filler-%d" % n)).touch()
        except OSError:
            return
    raise AssertionError("inodes never ran out in %s" % directory)


@pytest.fixture
def state_storage(agent):
    """`make(kind)`: /usr/local/quorvia as a failing card leaves it, with what it holds:
    "writable" as it is, "read_only" (a read-only bind mount) or "no_inode" (a small tmpfs
    whose inodes are all used). The agent is stopped before the mount goes."""
    mounted = []

    def make(kind):
        if kind == "read_only":
            mount("--bind", str(STATE_DIRECTORY), str(STATE_DIRECTORY))
            mounted.append(STATE_DIRECTORY)
            mount("-o", "remount,bind,ro", str(STATE_DIRECTORY))
        elif kind == "no_inode":
            held = {path.name: (path.read_bytes(), path.stat().st_mode) for path in STATE_DIRECTORY.iterdir()
                    if path.is_file() and not path.is_symlink()}
            mount("-t", "tmpfs", "-o", "size=4m,nr_inodes=%d,mode=755" % (len(held) + 16), "no-inode-left",
                  str(STATE_DIRECTORY))
            mounted.append(STATE_DIRECTORY)
            for name, (content, mode) in held.items():
                (STATE_DIRECTORY / name).write_bytes(content)
                os.chmod(STATE_DIRECTORY / name, mode & 0o7777)
            fill_inodes(STATE_DIRECTORY)

    yield make
    agent.stop_all()
    for path in reversed(mounted):
        subprocess.run(["/usr/bin/umount", "-l", str(path)], check=False, timeout=30)


@pytest.mark.bound(400)
@pytest.mark.parametrize("storage", ["writable", "read_only", "no_inode"])
def test_a_reboot_whose_record_cannot_be_stored_is_not_asked(agent, monitor, syslog, hopping, state_storage, storage):
    settings = {"dhcp": 0, "ip_address": "10.77.2.9", "netmask": "255.255.255.0", "gateway": "10.77.2.1",
                "dns_server1": "10.77.2.1", "speed_duplex_is_auto": 1}
    INTERFACES.write_text(NO_WLAN0_STANZA)
    store(stored_command(1, 0, [profile(31, "Alpha")], timestamp=9, ip_settings=settings))
    state_storage(storage)
    pid, since = start(agent, monitor, syslog, prefix=booted_long_ago())
    syslog.wait_for("*hopInterface: IP settings change for \"wlan0\" requires a reboot", since=since, pid=pid,
                    timeout=120)
    hop_end = syslog.wait_for(HOP_END, since=since, pid=pid, timeout=120)
    time.sleep(3 * HOP_TURN + 2)    # three more turns: none may ask for a reboot
    hops = syslog.find(re.compile("requires a reboot"), since=since, pid=pid)
    if storage == "writable":
        assert (stub_calls("reboot"), REBOOT_KEY.read_text(), len(hops)) == ([""], "timestamp=9 version=1\n", 1)
        return
    seen = {"reboot requests": stub_calls("reboot"), "hops asking": len(hops),
            "kept": bool(syslog.find("*hopInterface: storing the reboot request failed: no reboot, \"wlan0\" is "
                                     "started instead", since=since, pid=pid))}
    assert seen == {"reboot requests": [], "hops asking": 1, "kept": True}, syslog.dump(since)
    # The hop started wlan0 instead, before its end.
    messages = [r["msg"] or "" for r in syslog.records(since, pid=pid)]
    started = [i for i, m in enumerate(messages) if m.startswith("commandInterfaceStart: executing commandUp: ifup wlan0")]
    assert started and started[0] < messages.index(hop_end["msg"]), syslog.dump(since)
    assert not REBOOT_KEY.exists()


WLAN0_UP = "10.77.2.2/24"


def wlan0_started():
    return WLAN0_UP in wlan0_addresses() and ",UP" in subprocess.run(
        ["ip", "-o", "link", "show", "wlan0"], capture_output=True, text=True, check=False).stdout


@pytest.mark.bound(400)
@pytest.mark.parametrize("killed", ["during_ifup", "after_the_hop"])
def test_wlan0_stopped_by_a_hop_that_a_kill_ended_is_started_at_the_next_start(agent, monitor, syslog, hopping,
                                                                             killed):
    store(stored_command(1, 0, [profile(31, "Alpha"), profile(32, "Beta")]))
    with slow_ifup("wlan0", 45) as ifup:
        pid, since = start(agent, monitor, syslog, prefix=booted_long_ago())
        syslog.wait_for("hopInterface: activeProfile: 0, activeProfileId: 31", since=since, pid=pid)
        if killed == "during_ifup":
            ifup.arm()
        store(stored_command(2, 0, [profile(31, "Alpha"), profile(32, "Beta")]))
        if killed == "during_ifup":
            assert poll(ifup.begun, 120), syslog.dump(since)
        else:
            syslog.wait_for(HOP_END, since=since, pid=pid, timeout=120)
        os.kill(pid, signal.SIGKILL)
        agent.wait_exit(pid)
        record = STOPPED_RECORD.read_text() if STOPPED_RECORD.exists() else None
        ifup.disarm()
        ifup.release()
        assert record == ("wlan0\n" if killed == "during_ifup" else None)
        began = time.monotonic()
        pid, since = start(agent, monitor, syslog, prefix=booted_long_ago())
        restarted = re.compile(r"^restartStoppedInterface: .*\"wlan0\"")
        if killed == "during_ifup":
            syslog.wait_for(restarted, since=since, pid=pid, timeout=60)
            assert poll(wlan0_started, max(0.0, began + 60 - time.monotonic())), wlan0_addresses()
        else:
            syslog.wait_for("hopInterface: activeProfile: 0, activeProfileId: 31", since=since, pid=pid)
            assert syslog.find(restarted, since=since, pid=pid) == []
        assert not STOPPED_RECORD.exists()
