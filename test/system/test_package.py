"""The Debian package and its service: what the package holds and where, what installing,
removing and purging it do (inside the sandbox's overlay, so the machine stays clean), the
agent started by the service's own command line and defaults, and the service run by a
real systemd booted as the init of a nested sandbox: start, stop, restart, and its restart
of an agent that was killed or ended with status 1.

The package is the one the build made: $QVAGENT_DEB, else build/qvagent_<version>_<arch>.deb
with the version the agent reports (`cmake --build build --target package`)."""

import hashlib
import os
import re
import shlex
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import AGENT, PID_FILE, REPO, STUBS, agent_pids, poll, stamp_epoch
from monitor import ADDRESS, CONNECT_TIMEOUT, TCP_PORT, TLS_PORT, agent_files, monitor, pki  # noqa: F401
from nested_systemd import NestedSystemd

UNIT = Path("/lib/systemd/system/qvagent.service")
DEFAULTS = Path("/etc/default/qvagent")
PROGRAMS = ("/usr/bin/qvagent", "/usr/bin/qvping5", "/usr/bin/port_test", "/usr/bin/qvvoip")
IPERF3_LINK = Path("/usr/bin/qviperf3")
DOCUMENTS = ("/usr/share/man/man8/qvagent.8.gz", "/usr/share/doc/qvagent/copyright",
             "/usr/share/doc/qvagent/changelog.gz")
# The links an enabled or masked unit leaves under /etc.
ENABLED_LINK = Path("/etc/systemd/system/multi-user.target.wants/qvagent.service")
MASK = Path("/etc/systemd/system/qvagent.service")
# The device's own state, which no package operation may touch.
STATE_DIRECTORIES = (Path("/usr/local/quorvia"), Path("/etc/quorvia"), Path("/var/log/quorvia"))
WATCHDOG = Path("/var/log/quorvia/qvagent_watchdog.log")

# The shutdown polls the thread count 20 times, a second apart, after the tests ended
# (a tool gets SIGKILL 5 s after its SIGTERM): the service must allow more than that.
AGENT_STOP_BOUND = 20 + 5
# The agent waits up to 10 s (its reconnection delay) before each connect.
RECONNECTION_DELAY = 10


def run(*argv, check=True, **kwargs):
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 120), **kwargs)


def architecture():
    return run("dpkg", "--print-architecture").stdout.strip()


@pytest.fixture(scope="module")
def deb(version_info):
    """The package file the build made, named after the version the agent reports."""
    given = os.environ.get("QVAGENT_DEB")
    path = Path(given) if given else REPO / "build" / ("qvagent_%s_%s.deb" % (version_info["Version"], architecture()))
    if not path.is_file():
        pytest.fail("package %s not found: build it first (cmake --build build --target package) or set "
                    "QVAGENT_DEB" % path, pytrace=False)
    return path


def deb_field(deb, name):
    return run("dpkg-deb", "--field", str(deb), name).stdout.strip()


def deb_paths(deb):
    """The package's files and links (not its directories), as absolute paths."""
    out = run("dpkg-deb", "--contents", str(deb)).stdout
    paths = []
    for line in out.splitlines():
        mode, name = line[0], line.split(None, 5)[5].split(" -> ")[0]
        if mode != "d":
            paths.append(name.lstrip("."))
    return paths


def package_status():
    """dpkg's three-letter status of the package ("ii ", "rc ", ...), "" when unknown."""
    proc = run("dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", "qvagent", check=False)
    return proc.stdout if proc.returncode == 0 else ""


def snapshot(paths):
    """What is at each path now: None, ("link", target) or ("file", bytes, mode)."""
    taken = {}
    for path in map(Path, paths):
        if path.is_symlink():
            taken[path] = ("link", os.readlink(path))
        elif path.exists():
            taken[path] = ("file", path.read_bytes(), path.stat().st_mode & 0o7777)
        else:
            taken[path] = None
    return taken


def put_back(taken):
    for path, what in taken.items():
        if path.is_symlink() or path.exists():
            path.unlink()
        if what is None:
            continue
        if what[0] == "link":
            path.symlink_to(what[1])
        else:
            path.write_bytes(what[1])
            os.chmod(path, what[2])


def device_state():
    """Every file of the device's own state, with a digest of its content."""
    found = {}
    for directory in STATE_DIRECTORIES:
        if directory.is_dir():
            for path in directory.rglob("*"):
                if path.is_file() and not path.is_symlink():
                    found[path] = hashlib.sha256(path.read_bytes()).hexdigest()
    return found


@pytest.fixture
def package_space(deb, agent_binary):
    """Puts back, after the test, whatever the package's paths held before it (the
    session's agent and tools among them) and leaves the package purged."""
    taken = snapshot(deb_paths(deb))
    yield
    if package_status():
        run("dpkg", "--purge", "qvagent", check=False)
    put_back(taken)


def write_defaults(server="", tcp="", secure="", websocket=""):
    """Sets the server and ports in the defaults file, its comments kept."""
    values = {"QVAGENT_SERVER": server, "QVAGENT_TCP_PORT": tcp, "QVAGENT_SECURE_PORT": secure,
              "QVAGENT_WEBSOCKET_PORT": websocket}
    lines = DEFAULTS.read_text().splitlines()
    assert {line.split("=", 1)[0] for line in lines if "=" in line and not line.startswith("#")} == set(values)
    DEFAULTS.write_text("".join("%s=%s\n" % (line.split("=", 1)[0], values[line.split("=", 1)[0]])
                                if "=" in line and not line.startswith("#") else line + "\n" for line in lines))


def unit_settings(text):
    """{(section, key): [values]} of a unit file."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, value = (part.strip() for part in line.split("=", 1))
        settings.setdefault((section, key), []).append(value)
    return settings


def environment_file(path):
    """The variables of an environment file as systemd reads one of plain assignments."""
    values = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if line and line[0] not in "#;":
            key, value = line.split("=", 1)
            values[key.strip()] = " ".join(shlex.split(value)) if value.strip() else ""
    return values


def unit_command_line(settings):
    """ExecStart with its variables put in as systemd does: "${NAME}" (a word of its own)
    gives exactly one argument, "$NAME" the value's words."""
    variables = {}
    for name in settings[("Service", "EnvironmentFile")]:
        path = name.lstrip("-")
        if Path(path).exists():
            variables.update(environment_file(path))
    argv = []
    for word in settings[("Service", "ExecStart")][0].split():
        if re.fullmatch(r"\$\{\w+\}", word):
            argv.append(variables.get(word[2:-1], ""))
        elif re.fullmatch(r"\$\w+", word):
            argv.extend(variables.get(word[1:], "").split())
        else:
            argv.append(word)
    return argv


def seconds(text):
    """A systemd time span ("45s", "1min 30s", "10") in seconds."""
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600}
    total = 0.0
    for number, unit in re.findall(r"([\d.]+)\s*([a-z]*)", text):
        total += float(number) * units[unit or "s"]
    return total


# ---------------------------------------------------------------------------
# The package file
# ---------------------------------------------------------------------------

def test_package_holds_the_agent_its_tools_service_and_defaults_with_its_dependencies(deb, version_info):
    assert deb.name == "qvagent_%s_%s.deb" % (version_info["Version"], architecture())
    assert deb_field(deb, "Package") == "qvagent"
    assert deb_field(deb, "Version") == version_info["Version"]
    assert deb_field(deb, "Architecture") == architecture()

    paths = set(deb_paths(deb))
    wanted = {*PROGRAMS, str(IPERF3_LINK), str(UNIT), str(DEFAULTS), *DOCUMENTS}
    assert wanted <= paths, "missing: %s" % sorted(wanted - paths)

    # The shared libraries the programs link (found by dpkg-shlibdeps), then the tools.
    depends = [alternative.split()[0] for alternative in re.split(r"[,|]", deb_field(deb, "Depends"))]
    for library in ("libc6", "libstdc++6", "libssl3", "libjansson4", "libbsd0", "libnl-genl-3-200"):
        assert library in depends, deb_field(deb, "Depends")
    assert any(name.startswith("libwebsockets") for name in depends)
    assert any(name.startswith("libglib2.0") for name in depends)
    for tool in ("iproute2", "procps", "curl", "bind9-dnsutils"):
        assert tool in depends
    recommends = [name.strip() for name in deb_field(deb, "Recommends").split(",")]
    for tool in ("iperf3", "iperf", "traceroute", "hping3", "tcpdump", "speedtest-cli", "dublin-traceroute"):
        assert tool in recommends

    with tempfile.TemporaryDirectory() as directory:
        control = Path(directory, "control")
        run("dpkg-deb", "--control", str(deb), str(control))
        assert (control / "conffiles").read_text().split() == [str(DEFAULTS)]
        for script in ("postinst", "prerm", "postrm"):
            assert (control / script).stat().st_mode & 0o777 == 0o755


# ---------------------------------------------------------------------------
# Installing, the unit's own command line, removing and purging (no systemd)
# ---------------------------------------------------------------------------

def test_install_run_by_the_units_command_line_remove_and_purge(deb, package_space, agent, syslog, monitor,
                                                                agent_files, version_info):
    run("dpkg", "--purge", "qvagent", check=False)
    run("dpkg", "-i", str(deb))
    assert package_status() == "ii "

    # The files, their modes and owners.
    for program in PROGRAMS:
        info = os.lstat(program)
        assert (oct(info.st_mode & 0o7777), info.st_uid, info.st_gid) == (oct(0o755), 0, 0), program
        assert os.path.isfile(program)
    assert IPERF3_LINK.is_symlink() and os.readlink(IPERF3_LINK) == "iperf3"
    for path in (UNIT, DEFAULTS, *map(Path, DOCUMENTS)):
        info = os.lstat(path)
        assert (oct(info.st_mode & 0o7777), info.st_uid, info.st_gid) == (oct(0o644), 0, 0), path
    installed = run(AGENT, "--version").stdout
    assert "Version:%s\n" % version_info["Version"] in installed
    conffiles = run("dpkg-query", "--show", "--showformat=${Conffiles}", "qvagent").stdout.split()
    assert conffiles[0] == str(DEFAULTS)
    assert conffiles[1] == hashlib.md5(DEFAULTS.read_bytes()).hexdigest()

    # Installing starts nothing and enables nothing: there is no server yet.
    assert not agent_pids() and not PID_FILE.exists()
    assert not ENABLED_LINK.exists() and not ENABLED_LINK.is_symlink()

    # A changed conffile survives installing the package again.
    write_defaults(ADDRESS, str(TCP_PORT), str(TLS_PORT))
    configured = DEFAULTS.read_text()
    run("dpkg", "-i", str(deb))
    assert DEFAULTS.read_text() == configured

    # The unit's own command line with those defaults: the agent daemon registers.
    settings = unit_settings(UNIT.read_text())
    argv = unit_command_line(settings)
    assert argv == [AGENT, ADDRESS, str(TCP_PORT), str(TLS_PORT), ""]
    mark = monitor.mark()
    started = agent.start(*argv[1:])
    assert started.status == 0
    registration = monitor.wait_frame(1300, since=mark)["json"]
    assert registration["command"] == 1300
    assert int(PID_FILE.read_text()) == started.pid       # what the unit's PIDFile= follows
    assert settings[("Service", "PIDFile")] == [str(PID_FILE)]
    syslog.wait_for(re.compile(r"^main: setting agent UID: "), pid=started.pid, timeout=CONNECT_TIMEOUT)
    assert poll(lambda: WATCHDOG.exists(), 30), "no watchdog file"

    # Removing stops the agent (an orderly stop: status 0) and removes the programs.
    run("dpkg", "-r", "qvagent", timeout=120)
    assert agent.wait_exit(started.pid, timeout=10) == 0
    syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % started.pid), pid=started.pid)
    assert package_status() == "rc "
    for path in deb_paths(deb):
        if path != str(DEFAULTS):
            assert not os.path.lexists(path), path
    assert DEFAULTS.read_text() == configured
    state = device_state()
    assert Path("/usr/local/quorvia/qvagent_info.txt") in state
    assert Path("/etc/quorvia/quorvia-agent.pem") in state
    assert WATCHDOG in state

    # Purging removes the defaults file as well, and the device's state stays as it was.
    run("dpkg", "--purge", "qvagent")
    assert package_status() == ""
    assert not DEFAULTS.exists()
    assert not MASK.is_symlink() and not MASK.exists()
    assert device_state() == state


# ---------------------------------------------------------------------------
# The service under a real systemd
# ---------------------------------------------------------------------------

BANNER = re.compile(r"^main: .* started with environment ")
# The sandbox's stand-ins (the clock step, remounts, reboot) come first on the service's
# PATH too, as on the harness's own agents: a drop-in beside the packaged unit.
DROP_IN = Path("/etc/systemd/system/qvagent.service.d/sandbox-path.conf")
# A late pid file (test/system/slow_pidfile, preloaded): the daemon writes its pid this
# long after the agent's first process has exited, as on a busy device.
LATE_PID_FILE = DROP_IN.with_name("sandbox-late-pid-file.conf")
SLOW_PIDFILE_LIB = Path(os.environ.get("QV_SLOW_PIDFILE_LIB") or REPO / "build" / "libqvslowpidfile.so")
PID_FILE_DELAY = 3


@pytest.fixture
def nested_systemd(agent_binary):
    systemd = NestedSystemd()
    try:
        yield systemd.boot()
    finally:
        systemd.shutdown()
        DROP_IN.unlink(missing_ok=True)
        LATE_PID_FILE.unlink(missing_ok=True)
        if DROP_IN.parent.is_dir():
            DROP_IN.parent.rmdir()
        PID_FILE.unlink(missing_ok=True)


def started_agent(systemd, syslog, since, previous=None, timeout=90):
    """The service's main pid once it runs an agent other than `previous` whose start
    banner is logged after `since`, with that banner."""
    def found():
        properties = systemd.show("qvagent.service", "MainPID", "ActiveState")
        pid = int(properties["MainPID"])
        if properties["ActiveState"] != "active" or pid in (0, previous):
            return None
        banners = syslog.find(BANNER, since=since, pid=pid)
        return (pid, banners[0]) if banners else None
    started = poll(found, timeout, step=0.2)
    if started is None:
        pytest.fail("the service runs no new agent within %ss: %s\nrecords:\n%s"
                    % (timeout, systemd.show("qvagent.service", "ActiveState", "SubState", "Result", "MainPID",
                                             "NRestarts"), syslog.dump(since)), pytrace=False)
    return started


def stopped_in_order(syslog, pid, since):
    return syslog.wait_for(re.compile(r"^main: .*: exiting \(processID: %d\)" % pid), since=since, pid=pid, timeout=60)


def restarts(systemd):
    return int(systemd.show("qvagent.service", "NRestarts")["NRestarts"])


@pytest.mark.bound(600)
def test_service_under_systemd_starts_stops_restarts_and_comes_back_after_a_kill_or_status_1(
        deb, package_space, nested_systemd, agent_files, monitor, syslog):
    systemd = nested_systemd
    # The booted systemd leaves the sandbox as it was for the tests that follow.
    assert os.uname().nodename == "sandbox"
    systemd.run("dpkg", "-i", str(deb))
    # Installed with systemd running: loaded, neither enabled nor started.
    assert systemd.systemctl("is-enabled", "qvagent.service", check=False).stdout.strip() == "disabled"
    assert systemd.systemctl("is-active", "qvagent.service", check=False).stdout.strip() == "inactive"
    assert not agent_pids()

    verify = run("systemd-analyze", "verify", str(UNIT), check=False)
    assert verify.returncode == 0 and "qvagent" not in verify.stdout + verify.stderr, verify.stdout + verify.stderr

    unit = systemd.show("qvagent.service", "Type", "PIDFile", "Restart", "RestartUSec", "TimeoutStopUSec",
                        "KillMode", "After", "Wants", "ExecStart", "EnvironmentFiles")
    assert unit["Type"] == "forking"
    assert unit["PIDFile"] == str(PID_FILE)
    assert unit["Restart"] == "on-failure"
    restart_delay = seconds(unit["RestartUSec"])
    assert restart_delay >= RECONNECTION_DELAY
    assert seconds(unit["TimeoutStopUSec"]) > AGENT_STOP_BOUND
    assert unit["KillMode"] == "mixed"
    assert "network-online.target" in unit["After"].split() and "network-online.target" in unit["Wants"].split()
    assert unit["EnvironmentFiles"].startswith(str(DEFAULTS))

    DROP_IN.parent.mkdir(parents=True, exist_ok=True)
    DROP_IN.write_text("[Service]\nEnvironment=PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin\n" % STUBS)
    write_defaults(ADDRESS, str(TCP_PORT), str(TLS_PORT))
    systemd.systemctl("daemon-reload")

    # Enable and start, the pid written late: the unit waits for it and follows the daemon
    # by it; the agent it started registers.
    if not SLOW_PIDFILE_LIB.is_file():
        pytest.fail("library %s not found: build it first (cmake --build build --target qvslowpidfile) or set "
                    "QV_SLOW_PIDFILE_LIB" % SLOW_PIDFILE_LIB, pytrace=False)
    LATE_PID_FILE.write_text("[Service]\nEnvironment=LD_PRELOAD=%s QV_PIDFILE_DELAY_MS=%d\n"
                             % (SLOW_PIDFILE_LIB, PID_FILE_DELAY * 1000))
    systemd.systemctl("daemon-reload")
    since, mark = syslog.mark(), monitor.mark()
    started_at = time.monotonic()
    systemd.systemctl("enable", "--now", "qvagent.service")
    assert time.monotonic() - started_at >= PID_FILE_DELAY         # it waited for the pid
    assert ENABLED_LINK.is_symlink()
    first, _ = started_agent(systemd, syslog, since)
    assert int(PID_FILE.read_text()) == first
    monitor.wait_frame(1300, since=mark)
    LATE_PID_FILE.unlink()
    systemd.systemctl("daemon-reload")

    # Restart: an orderly stop of that agent, then a new one that registers.
    since, mark = syslog.mark(), monitor.mark()
    systemd.systemctl("restart", "qvagent.service")
    stopped_in_order(syslog, first, since)
    second, _ = started_agent(systemd, syslog, since, previous=first)
    monitor.wait_frame(1300, since=mark)

    # A kill: the service starts the agent again after its restart delay.
    count = restarts(systemd)
    since, mark = syslog.mark(), monitor.mark()
    killed_at = time.time()
    systemd.systemctl("kill", "--kill-who=main", "--signal=SIGKILL", "qvagent.service")
    third, banner = started_agent(systemd, syslog, since, previous=second)
    assert stamp_epoch(banner) >= int(killed_at) + restart_delay
    assert restarts(systemd) == count + 1
    monitor.wait_frame(1300, since=mark)

    # Status 1 (a port the agent refuses): started again and again, each time after the
    # restart delay, until the defaults are mended; then the next start registers.
    write_defaults(ADDRESS, "70000", str(TLS_PORT))
    since = syslog.mark()
    systemd.systemctl("restart", "qvagent.service", check=False)       # its start fails
    refused = re.compile(r"validatePort failed \(TCP port: 70000\)\. Exiting")
    poll(lambda: len(syslog.find(refused, since=since)) >= 2, 90)
    failures = syslog.find(refused, since=since)
    assert len(failures) >= 2, syslog.dump(since)
    assert stamp_epoch(failures[1]) - stamp_epoch(failures[0]) >= restart_delay
    assert restarts(systemd) >= 1
    last = systemd.show("qvagent.service", "Result", "ExecMainStatus")
    # The refusal may come before systemd has read the pid file ("protocol"), or after.
    assert last["Result"] in ("exit-code", "protocol"), last
    if last["Result"] == "exit-code":
        assert last["ExecMainStatus"] == "1"
    since, mark = syslog.mark(), monitor.mark()
    write_defaults(ADDRESS, str(TCP_PORT), str(TLS_PORT))
    monitor.wait_frame(1300, since=mark, timeout=RECONNECTION_DELAY + CONNECT_TIMEOUT)
    fourth = int(systemd.show("qvagent.service", "MainPID")["MainPID"])
    assert syslog.find(BANNER, since=since, pid=fourth)
    assert not syslog.find(refused, since=since, pid=fourth)

    # Stop: the agent's orderly stop, status 0, nothing of the unit left running.
    since = syslog.mark()
    systemd.systemctl("stop", "qvagent.service", timeout=seconds(unit["TimeoutStopUSec"]) + 30)
    stopped_in_order(syslog, fourth, since)
    stopped = systemd.show("qvagent.service", "ActiveState", "Result", "ExecMainStatus", "MainPID")
    assert stopped == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0", "MainPID": "0"}
    assert not agent_pids() and not PID_FILE.exists()

    # Removing the package stops a running agent through systemd; purging leaves no link.
    since = syslog.mark()
    systemd.systemctl("start", "qvagent.service")
    fifth, _ = started_agent(systemd, syslog, since)
    state = device_state()
    systemd.run("dpkg", "-r", "qvagent")
    stopped_in_order(syslog, fifth, since)
    assert systemd.systemctl("is-active", "qvagent.service", check=False).stdout.strip() == "inactive"
    assert not agent_pids()
    for path in (*PROGRAMS, str(UNIT)):
        assert not os.path.lexists(path), path
    systemd.run("dpkg", "--purge", "qvagent")
    assert not DEFAULTS.exists()
    assert not ENABLED_LINK.is_symlink() and not MASK.is_symlink()
    assert set(state) <= set(device_state())


# ---------------------------------------------------------------------------
# A removal or an upgrade during a configuration change (no systemd)
# ---------------------------------------------------------------------------

STOPPED_RECORD = Path("/usr/local/quorvia/stopped_interface.txt")
SLOW_IFUP_SECONDS = 40          # an ifup waiting for a DHCP lease slow to come


@pytest.fixture
def eth0_configuration():
    """eth0 in the interfaces file as the configuration tests have it; the file, eth0
    and the stopped-interface record put back afterwards."""
    from test_configure import INTERFACES_STATIC, restore_eth0
    from agent_paths import INTERFACES, interfaces_backups, remove_interfaces_backups_since
    saved = {path: path.read_bytes() if path.exists() else None for path in (INTERFACES, STOPPED_RECORD)}
    backups = interfaces_backups()
    INTERFACES.write_text(INTERFACES_STATIC)
    STOPPED_RECORD.unlink(missing_ok=True)
    yield
    restore_eth0()
    for path, content in saved.items():
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)
    remove_interfaces_backups_since(backups)


def eth0_started():
    """eth0 up with the address the interfaces file gives it (the change's, or the old
    one when the change could not write the file)."""
    out = run("ifquery", "eth0", check=False).stdout
    address = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line).get("address")
    shown = run("ip", "-4", "-o", "addr", "show", "eth0").stdout
    return bool(address) and " %s/" % address in shown and ",UP" in run("ip", "-o", "link", "show", "eth0").stdout


@pytest.mark.bound(600)
@pytest.mark.parametrize("case", ["removal_during_a_slow_ifup", "removal_after_a_quick_ifup",
                                  "upgrade_during_a_slow_ifup"])
def test_a_removal_during_a_configuration_change_leaves_eth0_started(deb, package_space, agent, syslog, monitor,
                                                                      agent_files, eth0_configuration, case):
    from linked_agent import AGENT_ID
    from slow_ifup import slow_ifup
    from test_configure import STATIC
    run("dpkg", "--purge", "qvagent", check=False)
    run("dpkg", "-i", str(deb))
    write_defaults(ADDRESS, str(TCP_PORT), str(TLS_PORT))
    argv = unit_command_line(unit_settings(UNIT.read_text()))
    slow = case.endswith("slow_ifup")
    with slow_ifup("eth0", SLOW_IFUP_SECONDS) as ifup:
        since = syslog.mark()
        started = agent.start(*argv[1:])
        syslog.wait_for(re.compile(r"^main: setting agent UID: "), pid=started.pid, since=since,
                        timeout=CONNECT_TIMEOUT)
        if slow:
            ifup.arm()
        monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, "key": "eth0", "ip_settings": STATIC})
        if slow:
            assert poll(ifup.begun, 120), syslog.dump(since)       # eth0 stopped, its start under way
            assert STOPPED_RECORD.read_text() == "eth0\n"
        else:
            syslog.wait_for("configureAgent exiting...", since=since, pid=started.pid, timeout=180)
        if case.startswith("removal"):
            run("dpkg", "-r", "qvagent", timeout=300)
            assert agent.wait_exit(started.pid, timeout=10) == 0
            assert package_status() == "rc "
            seen = {"record": STOPPED_RECORD.exists(), "eth0 started": poll(eth0_started, 30) is True}
            assert seen == {"record": False, "eth0 started": True}, (run("ip", "addr").stdout, syslog.dump(since))
            return
        # An upgrade leaves the record to the new agent, which starts eth0 from it.
        run("dpkg", "-i", str(deb), timeout=300)
        assert STOPPED_RECORD.read_text() == "eth0\n"
        assert len(ifup.begun()) == 1                 # the package started nothing
        assert agent.stop(started.pid, timeout=120) == 0
        ifup.disarm()
        since = syslog.mark()
        restarted = agent.start(*argv[1:])
        syslog.wait_for(re.compile(r"^restartStoppedInterface: .*\"eth0\""), since=since, pid=restarted.pid,
                        timeout=60)
        assert poll(eth0_started, 60), run("ip", "addr").stdout
        assert not STOPPED_RECORD.exists()
        agent.stop(restarted.pid)
