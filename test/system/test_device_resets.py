"""The watchdog file, the resets a device plugged into the agent asks for (a mouse, USB
storage), and the server's restart command (1140), which only ever reaches the reboot
stub."""

import errno
import os
import pwd
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from agent_paths import INTERFACES, interfaces_backups, remove_interfaces_backups_since
from bounds import process_table
from conftest import REPO, SBX, STUBS, agent_pids, logged_at, poll
from monitor import CA_FILES, INFO_FILES, STUB_CALLS, agent_files, monitor, pki, stub_calls  # noqa: F401

WATCHDOG_FILE = Path("/var/log/quorvia/qvagent_watchdog.log")
DETECT_SCRIPT = Path("/usr/local/quorvia/detect_device.sh")
DETECT_PROGRAM = Path("/qvdetect_device")
ANSWER = Path(SBX or "/run/sbx", "device-answer")
POLLS = Path(SBX or "/run/sbx", "device-polls")      # the detector's calls: seconds since boot
KEY_FILES = (Path("/home/quorvia/.ssh/authorized_keys"), Path("/home/pi/.ssh/authorized_keys"))
ROOT_KEYS = Path("/root/.ssh/authorized_keys")
ROOT_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRootsOwnKey root@example\n"
MARKER = '{"code":101,"message":"agent is not linked-usb reset"}\n'
USB_LINE = ("detectDevice: USB detected. Resetting server information file, interfaces to DHCP, WiFi and "
            "wired configuration files")
MOUSE_LINE = "detectDevice: mouse detected. Resetting interfaces to DHCP"
WIFI_STORED = Path("/usr/local/quorvia/wifi_hopping_group.txt")
WIFI_RUN_LINK = Path("/run/wpa_supplicant.conf")
WIFI_PROFILE = Path("/etc/wpa_supplicant/wpa_supplicant.conf")
UPGRADE_MARKER = Path("/usr/local/quorvia/os_upgrade_ongoing")
POLL = 10                       # seconds between two polls of the detect program


def start_linked(agent, monitor, syslog, prefix=()):
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=prefix).pid
    syslog.wait_for("main: setting agent UID: 4242", since=since, pid=pid, timeout=60)
    return pid


# ---------------------------------------------------------------------------
# The watchdog file
# ---------------------------------------------------------------------------

def test_the_watchdog_file_holds_the_time_and_is_rewritten_every_ten_seconds(agent, monitor, agent_files):
    WATCHDOG_FILE.unlink(missing_ok=True)
    begun = int(time.time() * 1000)
    agent.start(*monitor.tls_args())
    assert poll(WATCHDOG_FILE.exists, 30), "no watchdog file"
    first = WATCHDOG_FILE.read_text()
    assert re.fullmatch(r"\d+\n", first), repr(first)
    assert begun <= int(first) <= time.time() * 1000, (begun, first)     # the time it was written
    later = poll(lambda: WATCHDOG_FILE.read_text() != first and WATCHDOG_FILE.read_text(), 60)
    assert later and re.fullmatch(r"\d+\n", later), repr(later)
    assert 9000 <= int(later) - int(first) <= 15000    # midway to a period missed (20 s)
    assert not Path(str(WATCHDOG_FILE) + ".temp").exists()


WATCHDOG_PERIOD = 10            # seconds between two stamps
STOPPING_LOGGING = re.compile(r'^\*updateLoggingLevel: disk partition free space: '
                              r'"/var/log/quorvia/quorvia-agent\.log" '
                              r"\d+ bytes \(\d+\.\d\d%\) < limit \d+ bytes \(\d+\.\d\d%\)\. Stopping logging\.\.\.$")


@pytest.fixture
def small_log_directory():
    """A 1 MiB file system of its own on the log directory (which the watchdog file is
    in), removed afterwards; `fill()` leaves it no byte free."""
    log_directory = WATCHDOG_FILE.parent
    log_directory.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "watchdog-log", str(log_directory)], check=True)

    class Partition:
        @staticmethod
        def fill():
            with open(log_directory / "filler", "wb", buffering=0) as filler:
                for size in (65536, 4096, 1):
                    try:
                        while True:
                            filler.write(b"\0" * size)
                    except OSError as error:
                        assert error.errno == errno.ENOSPC, error
            return os.statvfs(log_directory).f_bavail

    yield Partition
    subprocess.run(["umount", "-l", str(log_directory)], check=True)


@pytest.mark.parametrize("full", [True, False], ids=["no-space-left", "space-left"])
def test_the_watchdog_stamp_stays_current_on_a_full_log_partition(small_log_directory, agent, monitor, agent_files,
                                                                   syslog, full):
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    assert poll(WATCHDOG_FILE.exists, 30), "no watchdog file"
    # So small a partition stops the agent's logging at once (and the agent log takes no
    # more lines from the system logger).
    syslog.wait_for(STOPPING_LOGGING, since=since, pid=pid, timeout=60)
    if full:
        assert small_log_directory.fill() == 0

    # For three periods, the stamp is never older than two of them, and never anything
    # but a whole stamp.
    end = time.monotonic() + 3 * WATCHDOG_PERIOD
    stamps = set()
    while time.monotonic() < end:
        text = WATCHDOG_FILE.read_text()
        assert re.fullmatch(r"\d+\n", text), repr(text)
        age = time.time() * 1000 - int(text)
        assert age <= 2 * WATCHDOG_PERIOD * 1000, "the watchdog stamp is %.1f s old" % (age / 1000)
        stamps.add(int(text))
        time.sleep(0.5)                 # a sample of the file; nothing is awaited
    assert len(stamps) >= 3, sorted(stamps)
    assert not Path(str(WATCHDOG_FILE) + ".temp").exists()
    assert agent.stop(pid) == 0


# ---------------------------------------------------------------------------
# Devices
# ---------------------------------------------------------------------------

# Records its call (the time since boot) and prints ANSWER as it stands (status 1 without
# it), with shell builtins only: the agent asks every ten seconds.
DETECTOR = """#!/bin/sh
read -r up rest </proc/uptime
printf '%%s\\n' "$up" >>"%(polls)s"
[ -f "%(answer)s" ] || exit 1
line=
while IFS= read -r line; do
    printf '%%s\\n' "$line"
done <"%(answer)s"
printf '%%s' "$line"
""" % {"answer": ANSWER, "polls": POLLS}


@pytest.fixture
def detector():
    """Installs the detect script (or, asked for, the program alone) answering what the
    test writes into ANSWER."""
    def install(script=True, program=False):
        for path, wanted in ((DETECT_SCRIPT, script), (DETECT_PROGRAM, program)):
            path.unlink(missing_ok=True)
            if wanted:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(DETECTOR)
                path.chmod(0o755)

    def answer(text):
        ANSWER.write_text(text)

    POLLS.unlink(missing_ok=True)
    yield install, answer
    for path in (DETECT_SCRIPT, DETECT_PROGRAM, ANSWER, POLLS):
        path.unlink(missing_ok=True)


@pytest.fixture
def interfaces_file(agent):
    """The interfaces file a reset to DHCP rewrites, put back once the agent has stopped,
    and the numbered backups the agent made of it meanwhile removed: they would take the
    names a later test's agent gives its own backups."""
    old = INTERFACES.read_bytes() if INTERFACES.exists() else None
    old_mode = INTERFACES.stat().st_mode & 0o7777 if old is not None else None
    backups = interfaces_backups()
    yield
    agent.stop_all()
    if old is None:
        INTERFACES.unlink(missing_ok=True)
    else:
        INTERFACES.write_bytes(old)
        INTERFACES.chmod(old_mode)
    remove_interfaces_backups_since(backups)


def polls():
    """When the detector was run: seconds since boot."""
    return [float(line) for line in POLLS.read_text().split()] if POLLS.exists() else []


def support_key():
    cache = REPO / "build" / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("QV_SUPPORT_KEY:"):
                return line.split("=", 1)[1]
    return None


@pytest.fixture
def key_files():
    written = []
    for path in KEY_FILES:
        path.parent.mkdir(parents=True, exist_ok=True)
        existed = path.exists()
        old = path.read_bytes() if existed else None
        written.append((path, old))
    KEY_FILES[0].write_text("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfSomeone someone@example\n")
    KEY_FILES[0].chmod(0o600)
    KEY_FILES[1].unlink(missing_ok=True)
    yield KEY_FILES
    for path, old in written:
        if old is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(old)


def account_ids(name, fallback):
    """The uid and gid of the account `name`, or `fallback` for both when the sandbox has
    no such account: the reset finds the key files by their paths alone."""
    try:
        entry = pwd.getpwnam(name)
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        return fallback, fallback


# Each key file's account, with the ids to use when the sandbox has no such account.
KEY_OWNERS = ((KEY_FILES[0], account_ids("quorvia", 4201)), (KEY_FILES[1], account_ids("pi", 4202)))


# Where each user's key file is kept: the user's own 0700 .ssh, or a 0755 .ssh of root's
# (a provisioning script made it as root and gave the user only the file).
SSH_LAYOUTS = {"users_own_ssh": (None, 0o700), "roots_ssh": (0, 0o755)}


def snapshot(paths):
    """What stands at each of `paths` (a directory before what it holds), for restore()."""
    saved = []
    for path in paths:
        if path.is_symlink():
            saved.append((path, "link", os.readlink(path), path.lstat()))
        elif path.is_dir():
            saved.append((path, "dir", None, path.lstat()))
        elif path.exists():
            saved.append((path, "file", path.read_bytes(), path.lstat()))
        else:
            saved.append((path, "absent", None, None))
    return saved


def restore(saved):
    """Puts back what snapshot() saw, with its owner and mode, whatever a test put in its
    place (a link where a directory was, say)."""
    for path, kind, data, st in saved:
        here_dir = path.is_dir() and not path.is_symlink()
        if here_dir and kind != "dir":
            shutil.rmtree(path)
        elif not here_dir:
            path.unlink(missing_ok=True)
        if kind == "absent":
            continue
        if kind == "dir":
            path.mkdir(exist_ok=True)
        elif kind == "file":
            path.write_bytes(data)
        else:
            path.symlink_to(data)
        os.chown(path, st.st_uid, st.st_gid, follow_symlinks=False)
        if kind != "link":
            path.chmod(st.st_mode & 0o7777)


def key_paths(*keys):
    """Each key file's home, .ssh and the file itself, in that order."""
    return [path for key in keys for path in (key.parent.parent, key.parent, key)]


@pytest.fixture(params=list(SSH_LAYOUTS))
def users_key_files(request):
    """Both key files as their users keep them: each a 0600 file of its user's in a .ssh
    laid out as the parameter names (see SSH_LAYOUTS). Everything goes back as it was
    afterwards."""
    ssh_owner, ssh_mode = SSH_LAYOUTS[request.param]
    saved = snapshot(key_paths(*KEY_FILES))
    for key, (uid, gid) in KEY_OWNERS:
        key.unlink(missing_ok=True)
        key.parent.mkdir(parents=True, exist_ok=True)
        os.chown(key.parent.parent, uid, gid)
        key.parent.parent.chmod(0o700)
        os.chown(key.parent, *((uid, gid) if ssh_owner is None else (ssh_owner, ssh_owner)))
        key.parent.chmod(ssh_mode)
        key.write_text("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOf%s %s@example\n" % (uid, uid))
        os.chown(key, uid, gid)
        key.chmod(0o600)
    yield KEY_OWNERS, ssh_mode
    restore(saved)


@pytest.fixture
def linked_key_files():
    """The key files' homes and root's own key directory, put back as they were after a
    test that lays them out with links."""
    saved = snapshot(key_paths(*KEY_FILES) + [ROOT_KEYS.parent, ROOT_KEYS])
    for key in KEY_FILES:
        if key.parent.is_dir() and not key.parent.is_symlink():
            shutil.rmtree(key.parent)
        key.parent.unlink(missing_ok=True)
    yield
    restore(saved)


def give_home(key, uid, gid):
    """The home of `key` (its .ssh's parent), owned by its account alone."""
    home = key.parent.parent
    home.mkdir(parents=True, exist_ok=True)
    os.chown(home, uid, gid)
    home.chmod(0o700)
    return home


def write_key(key, text, uid, gid):
    key.write_text(text)
    os.chown(key, uid, gid)
    key.chmod(0o600)


@pytest.fixture
def wifi_files():
    """The files the WiFi reset writes, put back afterwards; the upgrade marker holds the
    hopping thread, which would otherwise take wlan0 down to apply the reset command."""
    paths = (WIFI_STORED, WIFI_RUN_LINK, WIFI_PROFILE, UPGRADE_MARKER)
    saved = {path: (path.readlink() if path.is_symlink() else path.read_bytes() if path.exists() else None)
             for path in paths}
    UPGRADE_MARKER.parent.mkdir(parents=True, exist_ok=True)
    UPGRADE_MARKER.write_text("")
    yield
    for path, old in saved.items():
        path.unlink(missing_ok=True)
        if isinstance(old, bytes):
            path.write_bytes(old)
        elif old is not None:
            path.symlink_to(old)


def test_usb_storage_resets_the_device_once_per_insertion(agent, monitor, agent_files, detector, key_files, syslog,
                                                          wifi_files, interfaces_file):
    install, answer = detector
    install()
    answer("probing\n2 usb-storage\n")
    assert all(path.exists() for path in CA_FILES[:1])
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    syslog.wait_for(USB_LINE, since=since, pid=pid, timeout=60)
    syslog.wait_for(re.compile(r"^setInterfaces2DHCP: "), since=since, pid=pid)

    assert INFO_FILES["default"].read_text() == MARKER
    line = key_files[0].read_text()
    assert re.fullmatch(r"ssh-rsa [A-Za-z0-9+/]+=*\n", line) and len(line) == 381, repr(line)
    if support_key():
        assert line == support_key() + "\n"
    assert key_files[0].stat().st_mode & 0o777 == 0o600
    assert not key_files[1].exists()
    assert not any(path.exists() for path in CA_FILES)
    # WiFi: profile _00 linked, the stored command without a group.
    assert WIFI_STORED.read_text() == '{"command": 3112,"key":"wlan0","timestamp":1,"wifi_hopping_group":null}\n'
    assert WIFI_STORED.stat().st_mode & 0o777 == 0o600
    assert str(WIFI_RUN_LINK.readlink()) == "/etc/wpa_supplicant/wpa_supplicant_00.conf"
    assert str(WIFI_PROFILE.readlink()) == str(WIFI_RUN_LINK)

    # The next polls see the same device: nothing more.
    mark = syslog.mark()
    time.sleep(POLL + 1)                # a whole poll: no second reset may follow
    syslog.assert_absent(re.compile("USB detected"), since=mark, pid=pid)
    answer("0\n")
    syslog.wait_for("detectDevice: device not detected", since=mark, pid=pid, timeout=6 * POLL)

    # A poll every ten seconds, by the detector's own records: after the first (which
    # made the reset) each gap is the sleep and one run of the detector, with a margin
    # for a busy machine.
    assert poll(lambda: len(polls()) >= 4 or None, 6 * POLL), polls()
    gaps = [later - earlier for earlier, later in zip(polls(), polls()[1:])]
    assert all(POLL - 0.05 <= gap <= POLL + 3 for gap in gaps[1:]), gaps


def reset_by_usb(agent, monitor, detector, syslog):
    """Starts the agent with USB storage plugged in and waits for the reset's last step:
    the agent's pid and the syslog mark taken before it started."""
    install, answer = detector
    install()
    answer("2 usb-storage\n")
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    syslog.wait_for(USB_LINE, since=since, pid=pid, timeout=60)
    syslog.wait_for(re.compile(r"^setInterfaces2DHCP: "), since=since, pid=pid)     # the reset's last step
    return pid, since


def assert_support_key(key):
    line = key.read_text()
    assert re.fullmatch(r"ssh-rsa [A-Za-z0-9+/]+=*\n", line) and len(line) == 381, (key, line)
    if support_key():
        assert line == support_key() + "\n", key


def test_usb_storage_gives_each_users_key_file_the_support_key_and_keeps_its_owner_and_mode(
        agent, monitor, agent_files, detector, users_key_files, syslog, wifi_files, interfaces_file):
    reset_by_usb(agent, monitor, detector, syslog)

    key_owners, ssh_mode = users_key_files
    owners, kept = {}, {}
    for key, (uid, gid) in key_owners:
        assert_support_key(key)
        st = key.lstat()
        owners[str(key)] = "uid %d gid %d mode %o" % (st.st_uid, st.st_gid, st.st_mode)
        kept[str(key)] = "uid %d gid %d mode %o" % (uid, gid, 0o100600)
    assert owners == kept
    for key, _ in key_owners:
        assert not Path(str(key) + ".temp").exists()
        assert key.parent.stat().st_mode & 0o7777 == ssh_mode


def test_usb_storage_leaves_a_key_file_behind_a_users_own_link_alone_and_resets_the_rest(
        agent, monitor, agent_files, detector, linked_key_files, syslog, wifi_files, interfaces_file):
    # The account owns its home, so it can put a link to root's own key directory in
    # place of its .ssh.
    (quorvia_key, quorvia_ids), (pi_key, pi_ids) = KEY_OWNERS
    ROOT_KEYS.parent.mkdir(mode=0o700, exist_ok=True)
    os.chown(ROOT_KEYS.parent, 0, 0)
    ROOT_KEYS.parent.chmod(0o700)
    write_key(ROOT_KEYS, ROOT_KEY, 0, 0)
    give_home(quorvia_key, *quorvia_ids)
    quorvia_key.parent.symlink_to(ROOT_KEYS.parent)
    os.chown(quorvia_key.parent, *quorvia_ids, follow_symlinks=False)
    give_home(pi_key, *pi_ids)
    pi_key.parent.mkdir(mode=0o700)
    os.chown(pi_key.parent, *pi_ids)
    write_key(pi_key, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfPi pi@example\n", *pi_ids)
    assert CA_FILES[0].exists()

    pid, since = reset_by_usb(agent, monitor, detector, syslog)

    assert ROOT_KEYS.read_text() == ROOT_KEY
    assert (ROOT_KEYS.stat().st_uid, ROOT_KEYS.stat().st_mode) == (0, 0o100600)
    assert sorted(os.listdir(ROOT_KEYS.parent)) == ["authorized_keys"]
    syslog.wait_for('*resetCredentials: "%s" refused: the link "%s" on its way is not root\'s'
                    % (quorvia_key, quorvia_key.parent), since=since, pid=pid)
    # The rest of the reset is done all the same, and the reset is logged as failed.
    assert_support_key(pi_key)
    assert not any(path.exists() for path in CA_FILES)
    assert INFO_FILES["default"].read_text() == MARKER
    syslog.wait_for("*detectDevice: resetCredentials failed", since=since, pid=pid)


def test_usb_storage_follows_roots_link_to_a_users_own_key_directory(
        agent, monitor, agent_files, detector, linked_key_files, syslog, wifi_files, interfaces_file):
    # The image keeps the user's keys in a directory of the user's, behind root's link.
    pi_key, pi_ids = KEY_OWNERS[1]
    home = give_home(pi_key, *pi_ids)
    keys = home / "keys"
    keys.mkdir(mode=0o700)
    os.chown(keys, *pi_ids)
    pi_key.parent.symlink_to(keys)
    write_key(keys / pi_key.name, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfPi pi@example\n", *pi_ids)

    reset_by_usb(agent, monitor, detector, syslog)

    behind = keys / pi_key.name
    assert_support_key(behind)
    st = behind.lstat()
    assert (st.st_uid, st.st_gid, st.st_mode) == (*pi_ids, 0o100600)
    assert sorted(os.listdir(keys)) == [pi_key.name]
    assert pi_key.parent.is_symlink()


@pytest.mark.parametrize("script,program", [(True, False), (False, True)], ids=["script", "program"])
def test_a_mouse_returns_the_interfaces_to_dhcp_at_once(agent, monitor, agent_files, detector, syslog,
                                                        interfaces_file, script, program):
    install, answer = detector
    install(script=script, program=program)
    answer("1\n")
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    mouse = syslog.wait_for(MOUSE_LINE, since=since, pid=pid, timeout=60)
    dhcp = syslog.wait_for(re.compile(r"^setInterfaces2DHCP: "), since=since, pid=pid)
    # At once, by the agent's own log (whole seconds), not at a later poll.
    assert (logged_at(dhcp) - logged_at(mouse)) % 86400 <= 1, (mouse["raw"], dhcp["raw"])
    assert INFO_FILES["default"].read_text() != MARKER


# wlan0's block holds its passphrase, so only root may read the file.
SECRET_INTERFACES = """auto lo
iface lo inet loopback
allow-hotplug wlan0
iface wlan0 inet static
    address 10.77.2.2
    netmask 255.255.255.0
    wpa-ssid lab
    wpa-psk "correct horse battery staple"
"""


def test_a_mouse_reset_keeps_a_secret_interfaces_file_and_its_backups_to_root(agent, monitor, agent_files, detector,
                                                                              syslog, interfaces_file):
    INTERFACES.write_text(SECRET_INTERFACES)
    INTERFACES.chmod(0o600)
    before = interfaces_backups()
    install, answer = detector
    install()
    answer("1\n")
    since = syslog.mark()
    # Booted a minute ago: the agent leaves a wireless interface down and up alone so soon
    # after boot, so the sandbox's wlan0 stays as it is while its block goes to DHCP.
    pid = agent.start(*monitor.tls_args(), prefix=booted_seconds_ago(60)).pid
    syslog.wait_for(MOUSE_LINE, since=since, pid=pid, timeout=60)
    assert poll(lambda: "iface wlan0 inet dhcp\n" in INTERFACES.read_text() or None, 60), (
        INTERFACES.read_text(), syslog.dump(since))
    assert 'wpa-psk "correct horse battery staple"' in INTERFACES.read_text()
    assert INTERFACES.stat().st_mode & 0o7777 == 0o600
    # Every backup the reset made holds the passphrase and is as closed as the file.
    backups = {path.name: (path.read_text(), oct(path.stat().st_mode & 0o7777))
               for path in interfaces_backups() - before}
    assert backups and backups == {name: (SECRET_INTERFACES, oct(0o600)) for name in backups}, backups


# ---------------------------------------------------------------------------
# Restart
# ---------------------------------------------------------------------------

@pytest.fixture
def reboot_stub():
    """The recording stub also in place of /usr/sbin/reboot (the overlay only)."""
    real = Path("/usr/sbin/reboot")
    real.unlink(missing_ok=True)
    shutil.copy(STUBS / "reboot", real)
    real.chmod(0o755)
    STUB_CALLS.unlink(missing_ok=True)
    yield
    STUB_CALLS.unlink(missing_ok=True)


def booted_seconds_ago(seconds):
    """unshare's arguments that make the agent's uptime `seconds`."""
    uptime = int(float(Path("/proc/uptime").read_text().split()[0]))
    return ("unshare", "--time", "--fork", "--boottime=%d" % (seconds - uptime))


def zombie_children(pid):
    """The ended but unreaped children of `pid`."""
    return [child for child, (parent, _, zombie) in process_table().items() if zombie and parent == pid]


def test_restart_just_after_boot_does_not_reboot(agent, monitor, agent_files, reboot_stub, syslog):
    pid = start_linked(agent, monitor, syslog, prefix=booted_seconds_ago(60))
    since = syslog.mark()
    monitor.send({"command": 1140})
    line = syslog.wait_for(re.compile(r"^rebootAgent: uptime \((\d+) sec\) < 120 sec\. Not rebooting\.\.\.$"),
                           since=since, pid=pid)
    assert 60 <= int(re.search(r"\((\d+) sec", line["msg"]).group(1))    # its time namespace's boot
    time.sleep(1)                       # time for a wrong reboot: none may come
    assert stub_calls("reboot") == []
    assert pid in agent_pids()


def test_restart_reboots_through_the_stub_once(agent, monitor, agent_files, reboot_stub, syslog):
    pid = start_linked(agent, monitor, syslog, prefix=booted_seconds_ago(600))
    since = syslog.mark()
    monitor.send({"command": 1140})
    syslog.wait_for("restartClient:************SYSTEM IS GOING DOWN FOR REBOOT************", since=since, pid=pid)
    assert poll(lambda: stub_calls("reboot"), 30) == [""]
    # The command is waited for: it leaves no zombie behind.
    assert poll(lambda: not zombie_children(pid), 30), zombie_children(pid)
    time.sleep(1)                       # time for a second reboot: none may come
    assert stub_calls("reboot") == [""]
