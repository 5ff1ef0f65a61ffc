"""Configure commands (3112) end to end: the agent linked over wlan0 (its control
interface) rewrites eth0's addressing with the real ifupdown (dhclient leasing from a
dnsmasq DHCP server in the peer namespace), writes WiFi and wired 802.1X profiles that
the real wpa_supplicant reads, stores the WiFi interface's command, and applies
nothing from a hostile command. Radios and dhcpcd's rebind are recording stubs."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from agent_paths import INTERFACES, PROFILE, STORED, UPGRADE_MARKER
from conftest import SBX, STUBS, poll, traced_from_start
from linked_agent import AGENT_ID
from monitor import (INFO_FILES, install_radio_tool, linked_agent, pki, radio_tools, set_stub_answer,  # noqa: F401
                     stub_calls)

DHCPCD_CONF = Path("/etc/dhcpcd.conf")
MODEL_FILE = Path("/usr/local/quorvia/qvagent_model.txt")
WIRED_PROFILE = Path("/etc/wpa_supplicant/wpa_supplicant-eth0.conf")
WIRED_FILES = [WIRED_PROFILE, Path("/etc/ssl/certs/wpa_ca_cert-eth0.pem"),
               Path("/etc/ssl/certs/wpa_client_cert-eth0.pem"), Path("/etc/ssl/private/wpa_private_key-eth0.key")]
FAR = "10.77.9.2"

# eth0 as ifupdown knows it before a test: the sandbox's own address, and another
# interface whose name holds eth0's.
INTERFACES_STATIC = """auto lo
iface lo inet loopback
allow-hotplug eth0
iface eth0 inet static
    address 10.77.1.2
    netmask 255.255.255.0
    gateway 10.77.1.1
    dns-nameservers 10.77.1.1
iface veth0 inet static
    address 10.88.0.2
    netmask 255.255.255.0
"""

STATIC = {"dhcp": 0, "ip_address": "10.77.1.50", "netmask": "255.255.255.0", "gateway": "10.77.1.1",
          "dns_server1": "10.77.1.1", "dns_server2": "", "speed_duplex_is_auto": 1, "mtu": 1500}


def run(*argv, check=True, timeout=30):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=timeout)


def digest(path):
    return (hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_ino) if path.exists() else None


def addresses(interface):
    return re.findall(r"inet (\S+)", run("ip", "-4", "addr", "show", interface).stdout)


def ifquery(interface, path=INTERFACES):
    out = run("ifquery", "-i", str(path), interface, check=False)
    return dict(line.split(": ", 1) for line in out.stdout.splitlines() if ": " in line), out.returncode


def restore_eth0():
    """eth0 as the sandbox made it: up, its addresses and its default route."""
    run("ifdown", "--force", "eth0", check=False)
    for pid_file in Path("/run").glob("dhclient*eth0*.pid"):
        try:
            os.kill(int(pid_file.read_text().split()[0]), 15)
        except (ValueError, ProcessLookupError):
            pass
        pid_file.unlink(missing_ok=True)
    run("ip", "link", "set", "eth0", "up")
    run("ip", "addr", "flush", "dev", "eth0", "scope", "global")
    run("ip", "addr", "add", "10.77.1.2/24", "dev", "eth0")
    run("ip", "addr", "add", "fd77:1::2/64", "dev", "eth0", "nodad")
    run("ip", "route", "replace", "default", "via", "10.77.1.1", "dev", "eth0", "metric", "100")
    run("ip", "route", "del", FAR, check=False)
    for state in Path("/run/network").glob("ifstate*"):
        if state.name != "ifstate":
            state.unlink(missing_ok=True)
    poll(lambda: "10.77.1.2/24" in addresses("eth0"), 30)


def prepare_files(files):
    files.configure(host=FAR)
    # The commands stored here would make the hopping thread switch wlan0, this module's
    # link, between their profiles: the upgrade marker holds hopping.
    files.write(UPGRADE_MARKER, "")
    files.write(INFO_FILES["prod"], json.dumps({"control_interface": "wlan0", "test_interface": "eth0"}))


@pytest.fixture(scope="module")
def configured(agent_binary, pki):  # noqa: F811
    """One agent for the module, linked to its server over wlan0, with the server's
    address of a host route (far) in its configuration."""
    with linked_agent(agent_binary, pki, AGENT_ID, state="monitor-configure", prepare=prepare_files) as link:
        yield link


SAVED = [INTERFACES, DHCPCD_CONF, PROFILE, STORED, MODEL_FILE] + WIRED_FILES


@pytest.fixture
def system_files():
    """Puts back every file the configuration writes, and eth0, after the test."""
    saved = {path: path.read_bytes() if path.exists() else None for path in SAVED}
    yield
    restore_eth0()   # with the test's interfaces file, so that ifdown ends its dhclient
    for path, content in saved.items():
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)
    for folder, pattern in ((Path("/etc/network"), "interfaces.bak.*"), (Path("/etc/network"), "interfaces.temp"), (Path("/etc"), "dhcpcd.conf.*"),
                            (Path("/etc/wpa_supplicant"), "wpa_supplicant_*"), (Path("/etc/ssl/certs"), "wpa_*"),
                            (Path("/etc/ssl/private"), "wpa_*")):
        for path in folder.glob(pattern):
            if path not in saved:
                path.unlink(missing_ok=True)


@pytest.fixture
def agent_on_wlan0(configured, system_files, radio_tools):  # noqa: F811
    INTERFACES.write_text(INTERFACES_STATIC)
    configured.ensure_running()
    return configured


@pytest.fixture
def stubbed(radio_tools):  # noqa: F811
    """Recording stubs also in place of lsusb and dhcpcd (the real dhcpcd stays usable as
    the returned path, for its test mode)."""
    kept = {}
    for name in ("lsusb", "dhcpcd"):
        for folder in ("/usr/sbin", "/usr/bin", "/sbin"):
            path = Path(folder, name)
            if path.exists() and not path.is_symlink() and not Path(folder).is_symlink():
                kept[path] = path.with_name(".configure-saved-" + name)
                path.rename(kept[path])
        install_radio_tool(Path("/usr/sbin", name))
    real = next((str(k) for p, k in kept.items() if p.name == "dhcpcd"), None)
    yield real
    for name in ("lsusb", "dhcpcd"):
        Path("/usr/sbin", name).unlink(missing_ok=True)
    for path, saved in kept.items():
        saved.rename(path)


def apply(link, message, timeout=180):
    """Sends one configure command and waits until its thread has ended."""
    since = link.syslog.mark()
    link.monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, **message})
    link.syslog.wait_for("configureAgent exiting...", since=since, pid=link.pid, timeout=timeout)
    return since


def supplicant_dump(path):
    """What wpa_supplicant reads from a profile (the "none" driver needs no radio): its
    output and the texts of each hexdump_ascii member, as bytes. It reads the file first
    and is ended once it has added the interface (or has ended by itself)."""
    proc = subprocess.Popen(["wpa_supplicant", "-D", "none", "-i", "wlan0", "-c", str(path), "-dd", "-K"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    timer = threading.Timer(60, proc.kill)          # a bound only: the reading ends at the line
    timer.start()
    try:
        for line in proc.stdout:
            lines.append(line)
            if "Added interface" in line:
                break
    finally:
        timer.cancel()
        proc.kill()
        proc.communicate()
    text = "".join(lines)
    values = {}
    for name, hexes in re.findall(r"^(\w+) - hexdump_ascii\(len=\d+\):\n\s+((?:[0-9a-f]{2} )+)", text, re.M):
        values.setdefault(name, []).append(bytes.fromhex(hexes.replace(" ", "")))
    return text, values


# ---------------------------------------------------------------------------
# Addressing
# ---------------------------------------------------------------------------

def test_static_addressing_is_written_and_applied_with_a_host_route(agent_on_wlan0):
    # Backups another module's agent left would take the first backup's name.
    for backup in INTERFACES.parent.glob(INTERFACES.name + ".bak.*"):
        backup.unlink()
    old = INTERFACES.read_bytes()
    apply(agent_on_wlan0, {"key": "eth0", "ip_settings": STATIC})
    options, rc = ifquery("eth0")
    assert rc == 0, INTERFACES.read_text()
    assert options["address"] == "10.77.1.50" and options["netmask"] == "255.255.255.0"
    # wlan0 is wireless: a route to the server only instead of a default gateway.
    assert options["up"] == "route add -host %s gw 10.77.1.1" % FAR and "gateway" not in options
    assert options["dns-nameservers"] == "10.77.1.1"
    assert poll(lambda: "10.77.1.50/24" in addresses("eth0"), 30), addresses("eth0")
    assert "%s via 10.77.1.1 dev eth0" % FAR in run("ip", "route").stdout
    assert Path("/etc/network/interfaces.bak.00").read_bytes() == old
    assert not Path("/etc/network/interfaces.temp").exists()
    assert "iface veth0 inet static\n    address 10.88.0.2\n" in INTERFACES.read_text()


@pytest.fixture
def dhcp_server():
    """dnsmasq answering DHCP on the peer's end of eth0."""
    leases = Path(SBX or "/run/sbx", "configure-dhcp.leases")
    process = subprocess.Popen(
        ["ip", "netns", "exec", "peer", "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
         "--port=0", "--pid-file=", "--user=root", "--group=root", "--interface=n-eth0", "--bind-interfaces",
         "--dhcp-range=10.77.1.100,10.77.1.120,255.255.255.0,1h", "--dhcp-option=3,10.77.1.1",
         "--dhcp-leasefile=%s" % leases, "--log-facility=-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    yield process
    process.terminate()
    process.wait(5)
    leases.unlink(missing_ok=True)


def test_dhcp_addressing_leases_from_the_peer(agent_on_wlan0, dhcp_server):
    apply(agent_on_wlan0, {"key": "eth0", "ip_settings": {"dhcp": 1, "speed_duplex_is_auto": 1}})
    text = INTERFACES.read_text()
    assert "iface eth0 inet dhcp\n" in text
    options, rc = ifquery("eth0")
    assert rc == 0 and "address" not in options and "gateway" not in options, text
    # The other interface's static block is kept as it was.
    assert ifquery("veth0")[0]["address"] == "10.88.0.2"
    assert poll(lambda: any(re.fullmatch(r"10\.77\.1\.1[01]\d/24|10\.77\.1\.120/24", a) for a in addresses("eth0")),
                20), addresses("eth0")
    assert Path("/etc/network/interfaces.bak.00").read_text() == INTERFACES_STATIC

    # A forced speed adds its mii-tool line (which a veth cannot take: ifquery only).
    apply(agent_on_wlan0, {"key": "eth0", "ip_settings": {"dhcp": 1, "speed_duplex_is_auto": 0, "speed": "100",
                                                         "duplex": "full"}})
    assert ifquery("eth0")[0]["pre-up"] == "/sbin/mii-tool -F 100baseTx-FD"
    assert Path("/etc/network/interfaces.bak.01").exists()


def test_rpi_model_b_writes_dhcpcd_conf_that_dhcpcd_reads(agent_on_wlan0, stubbed):
    real_dhcpcd = stubbed
    MODEL_FILE.write_text("rpi-model-b\n")
    DHCPCD_CONF.write_text("hostname\n\ninterface eth0\nstatic ip_address=10.77.1.2/24\nstatic routers=10.77.1.1\n"
                           "static domain_name_servers=10.77.1.1\n\ninterface wlan0\nnohook wpa_supplicant\n")
    before = INTERFACES.read_bytes()
    apply(agent_on_wlan0, {"key": "eth0", "ip_settings": dict(STATIC, ip_address="10.77.1.60",
                                                              netmask="255.255.255.128")})
    assert INTERFACES.read_bytes() == before
    text = DHCPCD_CONF.read_text()
    assert "static ip_address=10.77.1.60/25\n" in text and "interface wlan0\nnohook wpa_supplicant\n" in text
    if real_dhcpcd:
        out = run(real_dhcpcd, "-f", str(DHCPCD_CONF), "-T", "-4", "-A", "-1", "eth0", check=False, timeout=60)
        shown = out.stdout + out.stderr
        assert "unknown option" not in shown
        assert "new_ip_address='10.77.1.60'" in shown and "new_subnet_cidr='25'" in shown, shown
        assert "new_routers='10.77.1.1'" in shown


# A power cut during an append leaves a block of zero bytes in a file: ifupdown and
# dhcpcd still read the lines after it, and so does the rewrite of eth0's block.
ZERO_BLOCK = b"\0" * 512 + b"\n"
WLAN0_INTERFACES = b"iface wlan0 inet static\n    address 10.77.2.2\n    netmask 255.255.255.0\n"
DHCPCD_ETH0 = (b"hostname\ninterface eth0\nstatic ip_address=10.77.1.2/24\nstatic routers=10.77.1.1\n"
               b"static domain_name_servers=10.77.1.1\n")
DHCPCD_WLAN0 = b"interface wlan0\nnohook wpa_supplicant\nstatic ip_address=10.77.2.2/24\n"


def kept_lines(before, after):
    """The lines of `before` (empty ones aside) missing from `after`, in order."""
    lines = after.split(b"\n")
    return [line for line in before.split(b"\n") if line and line not in lines]


@pytest.mark.parametrize("zeros", [ZERO_BLOCK, b""], ids=["zero_block", "no_zeros"])
@pytest.mark.parametrize("model", ["rpi-3", "rpi-model-b"], ids=["interfaces", "dhcpcd"])
def test_a_rewrite_of_eth0_keeps_every_line_after_a_block_of_zeros(agent_on_wlan0, stubbed, model, zeros):
    MODEL_FILE.write_text(model + "\n")
    interfaces = INTERFACES_STATIC.encode() + zeros + WLAN0_INTERFACES
    dhcpcd = DHCPCD_ETH0 + zeros + DHCPCD_WLAN0
    INTERFACES.write_bytes(interfaces)
    DHCPCD_CONF.write_bytes(dhcpcd)
    wlan0_before = ifquery("wlan0")
    assert wlan0_before[1] == 0 and wlan0_before[0]["address"] == "10.77.2.2", wlan0_before
    apply(agent_on_wlan0, {"key": "eth0", "ip_settings": STATIC})
    rewritten, before = (DHCPCD_CONF, dhcpcd) if model == "rpi-model-b" else (INTERFACES, interfaces)
    # The lines of eth0's block that the new settings replace; every other line stays.
    replaced = {"rpi-3": {b"    address 10.77.1.2", b"    netmask 255.255.255.0", b"    gateway 10.77.1.1",
                          b"    dns-nameservers 10.77.1.1"},
                "rpi-model-b": {b"static ip_address=10.77.1.2/24", b"static routers=10.77.1.1",
                                b"static domain_name_servers=10.77.1.1"}}[model]
    text = rewritten.read_bytes()
    assert b"10.77.1.50" in text, text
    assert set(kept_lines(before, text)) <= replaced, (kept_lines(before, text), text)
    # Everything from the block of zeros on is there as it was.
    assert text.endswith(zeros + (DHCPCD_WLAN0 if model == "rpi-model-b" else WLAN0_INTERFACES)), text
    assert ifquery("wlan0") == wlan0_before


# ---------------------------------------------------------------------------
# A kill in the middle of a rewrite of a secret file
# ---------------------------------------------------------------------------

PASSPHRASE = "Kept-From-Others-48"
# The interfaces file with another interface's passphrase: readable by root only.
INTERFACES_WITH_PASSPHRASE = (INTERFACES_STATIC +
                              'iface wlan1 inet dhcp\n    wpa-ssid lab\n    wpa-psk "%s"\n' % PASSPHRASE)
INTERFACES_TEMPORARY = Path("/etc/network/interfaces.temp")
NOBODY = 65534


def copies_open_to_others():
    """Every file under /etc/network holding the passphrase that another user (nobody)
    can read, with its mode."""
    found = []
    for path in Path("/etc/network").rglob("*"):
        if path.is_file() and not path.is_symlink() and PASSPHRASE.encode() in path.read_bytes():
            read = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                   "cat", str(path)], stdin=subprocess.DEVNULL, capture_output=True)
            if read.returncode == 0 or path.stat().st_mode & 0o044:
                found.append((str(path), oct(path.stat().st_mode & 0o7777)))
    return found


def hold_on_fsync_of(pid, path):
    """strace on every thread of the agent (and those it starts): a thread that flushes
    `path` to the disk is held there for a minute. Returns once every thread is traced."""
    return traced_from_start(pid, ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-P", str(path),
                                   "-e", "inject=fsync:delay_enter=60s", "-p", str(pid)])


@pytest.mark.bound(600)
def test_a_kill_during_the_rewrite_of_a_secret_file_leaves_no_copy_open_to_others(agent_on_wlan0):
    link = agent_on_wlan0
    INTERFACES.write_text(INTERFACES_WITH_PASSPHRASE)
    INTERFACES.chmod(0o600)
    INTERFACES_TEMPORARY.unlink(missing_ok=True)
    for backup in INTERFACES.parent.glob(INTERFACES.name + ".bak.*"):
        backup.unlink()
    helper = hold_on_fsync_of(link.pid, INTERFACES_TEMPORARY)
    try:
        link.monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, "key": "eth0",
                           "ip_settings": STATIC})
        # Held with the whole new text written into the temporary, before it is settled.
        held = poll(lambda: INTERFACES_TEMPORARY.exists() and
                    INTERFACES_TEMPORARY.read_bytes().endswith(b'wpa-psk "%s"\n' % PASSPHRASE.encode()), 120)
        assert held, "the rewrite of the interfaces file never reached its temporary"
        assert copies_open_to_others() == []
        link.kill()
    finally:
        helper.terminate()
        helper.wait(30)
    assert INTERFACES_TEMPORARY.exists()          # what the kill left behind
    assert copies_open_to_others() == []

    link.ensure_running()
    assert copies_open_to_others() == []
    # The next rewrite of the file goes through; the leftover is gone and was not taken
    # for the file.
    apply(link, {"key": "eth0", "ip_settings": dict(STATIC, ip_address="10.77.1.51")})
    assert not INTERFACES_TEMPORARY.exists()
    assert ifquery("eth0")[0]["address"] == "10.77.1.51"
    assert INTERFACES.stat().st_mode & 0o777 == 0o600
    assert copies_open_to_others() == []


# ---------------------------------------------------------------------------
# WiFi: the stored command and the profile files
# ---------------------------------------------------------------------------

PSK = "Never-In-The-Log-7"
GROUP = {"id": 9, "name": "lab", "wifi_hopping_group_version": 5, "interval_minutes": 10, "wifi_profiles": [
    {"id": 1, "wifi_profile_version": 2, "ssid": "Alpha", "encryption_method": "wpa-psk",
     "authentication_method": None, "configuration": {"psk": PSK}},
    {"id": 2, "ssid": "Be\"ta}\nnetwork={", "encryption_method": "open", "authentication_method": None,
     "access_point": {"band": "2_4"}},
    {"id": 3, "ssid": "Corp", "encryption_method": "wpa-eap", "authentication_method": "peap",
     "configuration": {"identity": "dev#1\"", "password": "pa\"ss\nword", "phase2": "auth=MSCHAPV2"},
     "network_verification_type": 3, "network_verification_target": "http://10.77.9.2:8080/"},
]}


def test_wifi_command_is_stored_whole_and_wlan0_is_left_alone(agent_on_wlan0):
    message = {"key": "wlan0", "wifi_profile": None, "wifi_hopping_group": GROUP}
    before = addresses("wlan0")
    since = apply(agent_on_wlan0, message)
    assert STORED.stat().st_mode & 0o777 == 0o600
    stored = json.loads(STORED.read_text())
    assert stored == {"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, **message}
    assert STORED.read_text().startswith('{\n  "command": 3112,\n  "timestamp"')
    assert addresses("wlan0") == before
    assert not PROFILE.exists() or b"Alpha" not in PROFILE.read_bytes()
    assert not any(PSK in (r["msg"] or "") for r in agent_on_wlan0.syslog.records(since))
    assert not agent_on_wlan0.syslog.find("configureAgent: commandInterfaceStop", since=since)


def test_profiles_of_an_eth0_command_pass_wpa_supplicant(agent_on_wlan0):
    profile = {"id": 7, "wifi_profile_version": 3, "ssid": "Office \"#1\"", "encryption_method": "wpa-psk",
               "authentication_method": None, "configuration": {"psk": PSK, "pmf": "optional"}}
    since = apply(agent_on_wlan0, {"key": "eth0", "wifi_profile": profile, "wifi_hopping_group": GROUP,
                                   "access_point": {"bssid": "00:11:22:AA:bb:cc", "channel_frequency": 2437}})
    files = [PROFILE] + [Path("/etc/wpa_supplicant/wpa_supplicant_%02d.conf" % i) for i in range(3)]
    for path in files:
        assert path.stat().st_mode & 0o777 == 0o600, path
        text, values = supplicant_dump(path)
        assert "Failed to read or parse configuration" not in text, (path, path.read_text(), text[-2000:])
    assert not Path("/etc/wpa_supplicant/wpa_supplicant_03.conf").exists()
    _, values = supplicant_dump(PROFILE)
    assert values["ssid"][0] == b'Office "#1"'
    lines = PROFILE.read_text().splitlines()
    assert lines[3:5] == ["#id:7", "#version:3"]
    assert "bssid=00:11:22:AA:bb:cc" in lines and "freq_list=2437" in lines and "ieee80211w=1" in lines
    _, second = supplicant_dump(files[2])
    assert second["ssid"][0] == b'Be"ta}\nnetwork={'
    assert files[2].read_text().count("network={") == 1
    third_text = files[3].read_text()
    assert "#wifi_hopping_group_id:9\n" in third_text and "#network_verification_target:http://10.77.9.2:8080/\n" \
        in third_text
    _, third = supplicant_dump(files[3])
    assert third["identity"][0] == b'dev#1"' and third["password"][0] == b'pa"ss\nword'
    assert not any(PSK in (r["msg"] or "") or "pa\"ss" in (r["msg"] or "")
                   for r in agent_on_wlan0.syslog.records(since))


# ---------------------------------------------------------------------------
# Wired 802.1X
# ---------------------------------------------------------------------------

def make_tls_material(directory):
    """A CA, a client certificate and an encrypted key, made by openssl."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "ca.key"), "-out",
        str(d / "ca.pem"), "-days", "2", "-subj", "/CN=dot1x-ca")
    run("openssl", "req", "-newkey", "rsa:2048", "-passout", "pass:kp\"#1", "-keyout", str(d / "client.key"),
        "-out", str(d / "client.csr"), "-subj", "/CN=device")
    run("openssl", "x509", "-req", "-in", str(d / "client.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
        str(d / "ca.key"), "-CAcreateserial", "-out", str(d / "client.pem"), "-days", "2")
    return {name: (d / name).read_text() for name in ("ca.pem", "client.pem", "client.key")}


def test_wired_dot1x_files_marker_and_rebind(agent_on_wlan0, stubbed):
    material = make_tls_material(Path(SBX or "/run/sbx", "dot1x-pki"))
    DHCPCD_CONF.write_text("hostname\n\ninterface eth0\n")
    profile = {"id": 12, "ssid": "lab_dot1xwired", "encryption_method": "wpa-eap", "authentication_method": "eap-tls",
               "configuration": {"identity": "device", "ca_cert": material["ca.pem"],
                                 "client_cert": material["client.pem"], "private_key": material["client.key"],
                                 "private_key_password": "kp\"#1"}}
    message = {"key": "wlan0", "wifi_hopping_group": {"id": 1, "wifi_hopping_group_version": 1,
                                                      "wifi_profiles": [profile]}}
    since = apply(agent_on_wlan0, message)
    apply(agent_on_wlan0, message)
    for path in WIRED_FILES:
        assert path.stat().st_mode & 0o777 == 0o600, path
    # Texts of the command are trimmed: the PEM's last newline is not kept.
    assert Path("/etc/ssl/private/wpa_private_key-eth0.key").read_text() == material["client.key"].strip()
    assert DHCPCD_CONF.read_text() == "hostname\ninterface eth0\nenv dot1xwired=1\n"
    assert stub_calls("dhcpcd") == ["--rebind eth0", "--rebind eth0"]
    text, values = supplicant_dump(WIRED_PROFILE)
    assert "Failed to read or parse configuration" not in text, WIRED_PROFILE.read_text()
    assert values["identity"][0] == b"device"
    # The wlan0 key did not store the command: the wired road took it.
    assert not STORED.exists() or "lab_dot1xwired" not in STORED.read_text()
    assert not any("BEGIN" in (r["msg"] or "") or "kp\"#1" in (r["msg"] or "")
                   for r in agent_on_wlan0.syslog.records(since))


# ---------------------------------------------------------------------------
# Hostile and bad commands; order of arrival
# ---------------------------------------------------------------------------

HOSTILE = [
    {"key": "eth0;touch /tmp/owned", "ip_settings": STATIC},
    {"key": "-eth0", "ip_settings": STATIC},
    {"key": "eth0", "ip_settings": dict(STATIC, ip_address="10.77.1.9\n\tup touch /tmp/owned")},
    {"key": "eth0", "ip_settings": dict(STATIC, netmask="$(touch /tmp/owned)")},
    {"key": "eth0", "ip_settings": dict(STATIC, gateway="10.77.1.1 # x")},
    {"key": "eth0", "ip_settings": dict(STATIC, dhcp=2)},
    {"key": "eth0", "ip_settings": None},
    {"key": "eth0", "ip_settings": STATIC, "wifi_profile": {"ssid": "A", "encryption_method": "wpa-psk",
                                                           "authentication_method": None,
                                                           "configuration": {"psk": PSK + "\n}"}}},
    {"key": "eth0", "ip_settings": STATIC, "access_point": {"bssid": "00:11:22:33:44:55\nnetwork={"}},
    {"key": "eth0", "ip_settings": STATIC, "wifi_hopping_group": {"wifi_profiles": [None] * 7}},
    {"key": "eth0", "ip_settings": STATIC, "wifi_profile": {
        "ssid": "A", "encryption_method": "open", "authentication_method": None, "network_verification_type": 1,
        "network_verification_target": "10.0.0.1\n#id:5"}},
]


def test_hostile_commands_change_nothing(agent_on_wlan0):
    watched = [INTERFACES, PROFILE, STORED]
    before = {path: digest(path) for path in watched}
    since = agent_on_wlan0.syslog.mark()
    for message in HOSTILE:
        apply(agent_on_wlan0, message)
    assert {path: digest(path) for path in watched} == before
    assert not Path("/tmp/owned").exists()
    assert "10.77.1.2/24" in addresses("eth0")
    assert not list(Path("/etc/network").glob("interfaces.bak.*"))
    records = agent_on_wlan0.syslog.records(since)
    assert not any(PSK in (r["msg"] or "") for r in records)
    assert not any("configureAgent: commandInterfaceStop" in (r["msg"] or "") for r in records)
    assert agent_on_wlan0.running()


# ---------------------------------------------------------------------------
# Values at the edge of what ifup and wpa_supplicant take
# ---------------------------------------------------------------------------

# An IPv4 netmask as ifup reads it: a number is a prefix length of the address (33 and
# 64 are none, and a leading zero makes it octal: "024" would be /20), a dotted quad a
# mask. Each refused value leaves the interfaces file and eth0's address as they were.
NETMASKS = [("24", "10.77.1.50/24"), ("255.255.255.0", "10.77.1.50/24"), ("33", None), ("64", None), ("024", None)]


@pytest.mark.parametrize("netmask,applied", NETMASKS, ids=[n for n, _ in NETMASKS])
def test_an_ipv4_netmask_is_applied_only_as_ifup_takes_it(agent_on_wlan0, netmask, applied):
    before = digest(INTERFACES)
    since = apply(agent_on_wlan0, {"key": "eth0", "ip_settings": dict(STATIC, netmask=netmask)})
    if applied is None:
        assert digest(INTERFACES) == before, INTERFACES.read_text()
        assert agent_on_wlan0.syslog.find(re.compile(r"configureAgent: getConfigurationOptions failed"), since=since,
                                          pid=agent_on_wlan0.pid)
        assert not agent_on_wlan0.syslog.find("configureAgent: commandInterfaceStop", since=since)
        assert addresses("eth0") == ["10.77.1.2/24"]
    else:
        options, rc = ifquery("eth0")
        assert rc == 0 and options["netmask"] == netmask, INTERFACES.read_text()
        assert poll(lambda: applied in addresses("eth0"), 60), addresses("eth0")


def written_profile(lines):
    """A profile of one network block holding `lines`, in the sandbox's scratch space."""
    path = Path(SBX or "/run/sbx", "edge-profile.conf")
    path.write_text("ctrl_interface=DIR=/var/run/wpa_supplicant\nnetwork={\n%s\n}\n" % "\n".join(lines))
    return path


def supplicant_refuses(text):
    return "Failed to read or parse configuration" in text or "this network block will be ignored" in text


def psk_profile(ssid, psk, method="wpa-psk"):
    return {"id": 4, "ssid": ssid, "encryption_method": method, "authentication_method": None,
            "configuration": {"psk": psk}}


def wep_profile(method, key):
    return {"id": 5, "ssid": "Old", "encryption_method": method, "authentication_method": None,
            "configuration": {"wep_key0": key}}


HEX_PSK = "0123456789abcdef" * 4
# The last value wpa_supplicant takes: each is written and the supplicant reads it.
TAKEN = [psk_profile("s" * 32, HEX_PSK), psk_profile("A", "p" * 8), psk_profile("A", "p" * 63),
         psk_profile("s" * 30 + "\u00e9", "p" * 8), wep_profile("wep-64", "0123456789"), wep_profile("wep-128", "k" * 13),
         wep_profile("wep-256", "k" * 16)]


def test_profile_values_at_the_supplicants_limits_are_written_as_it_takes_them(agent_on_wlan0):
    group = {"id": 9, "wifi_hopping_group_version": 5, "wifi_profiles": TAKEN[1:]}
    apply(agent_on_wlan0, {"key": "eth0", "wifi_profile": TAKEN[0], "wifi_hopping_group": group})
    files = [PROFILE] + [Path("/etc/wpa_supplicant/wpa_supplicant_%02d.conf" % i) for i in range(len(TAKEN) - 1)]
    for path, profile in zip(files, TAKEN):
        text, values = supplicant_dump(path)
        assert not supplicant_refuses(text), (profile, path.read_text(), text[-2000:])
        ssid = profile["ssid"].encode()
        assert "ssid - hexdump_ascii(len=%d)" % len(ssid) in text and ssid.startswith(values["ssid"][0]), text
    assert "psk=%s\n" % HEX_PSK in PROFILE.read_text()


# The first value past each limit: the command is refused when it is parsed, nothing is
# written, and the real consumer refuses the line the value would have made.
PAST = [
    ("ssid_33_bytes", psk_profile("s" * 33, "p" * 8), ['ssid="%s"' % ("s" * 33), "key_mgmt=NONE"]),
    ("ssid_33_bytes_of_utf8", psk_profile("s" * 31 + "\u00e9", "p" * 8),
     ["ssid=" + ("s" * 31 + "\u00e9").encode().hex(), "key_mgmt=NONE"]),
    ("passphrase_7", psk_profile("A", "p" * 7), ['ssid="A"', "key_mgmt=WPA-PSK", 'psk="%s"' % ("p" * 7)]),
    ("passphrase_64_not_hex", psk_profile("A", "p" * 64), ['ssid="A"', "key_mgmt=WPA-PSK", 'psk="%s"' % ("p" * 64)]),
    ("wep_key_6", wep_profile("wep-64", "k" * 6), ['ssid="A"', "key_mgmt=NONE", 'wep_key0="%s"' % ("k" * 6)]),
    ("wep_key_17", wep_profile("wep-256", "k" * 17), ['ssid="A"', "key_mgmt=NONE", 'wep_key0="%s"' % ("k" * 17)]),
]


@pytest.mark.parametrize("profile,lines", [(p, lines) for _, p, lines in PAST], ids=[n for n, _, _ in PAST])
def test_profile_values_past_the_supplicants_limits_are_refused(agent_on_wlan0, profile, lines):
    text, _ = supplicant_dump(written_profile(lines))
    assert supplicant_refuses(text), text[-2000:]
    watched = [INTERFACES, PROFILE, STORED, Path("/etc/wpa_supplicant/wpa_supplicant_00.conf")]
    before = {path: digest(path) for path in watched}
    for message in ({"key": "eth0", "wifi_profile": profile},
                    {"key": "eth0", "wifi_hopping_group": {"id": 9, "wifi_hopping_group_version": 5,
                                                           "wifi_profiles": [profile]}}):
        since = apply(agent_on_wlan0, message)
        assert agent_on_wlan0.syslog.find(re.compile(r"configureAgent: getConfigurationOptions failed"), since=since,
                                          pid=agent_on_wlan0.pid)
        assert not agent_on_wlan0.syslog.find("configureAgent: commandInterfaceStop", since=since)
    assert {path: digest(path) for path in watched} == before


def test_two_commands_apply_in_order_of_arrival(agent_on_wlan0):
    since = agent_on_wlan0.syslog.mark()
    for address in ("10.77.1.60", "10.77.1.61"):
        agent_on_wlan0.monitor.send({"command": 3112, "key": "eth0", "ip_settings": dict(STATIC, ip_address=address)})
    assert poll(lambda: len(agent_on_wlan0.syslog.find("configureAgent exiting...", since=since,
                                                       pid=agent_on_wlan0.pid)) == 2, 360)
    assert ifquery("eth0")[0]["address"] == "10.77.1.61"
    assert Path("/etc/network/interfaces.bak.01").exists()
    assert poll(lambda: "10.77.1.61/24" in addresses("eth0"), 30), addresses("eth0")


@pytest.fixture
def held_ifdown():
    """ifdown that, when the returned `arm()` was called, holds after it has done its
    work, once, until released (at most 120 s): the agent can be caught between the stop
    of an interface and its start. `held` appears while it holds."""
    found = Path(shutil.which("ifdown"))
    assert found.is_symlink(), found
    target = os.readlink(found)
    tools = Path(SBX, "held-ifdown")
    tools.mkdir(exist_ok=True)
    real = tools / "ifdown"                 # the name decides what ifupdown does
    real.unlink(missing_ok=True)
    real.symlink_to(found.parent / target)
    hold, held, release = tools / "hold", tools / "held", tools / "release"
    for path in (hold, held, release):
        path.unlink(missing_ok=True)
    found.unlink()
    found.write_text(HELD_IFDOWN % {"real": real, "hold": hold, "held": held, "release": release})
    found.chmod(0o755)
    yield lambda: hold.touch(), held
    release.touch()
    found.unlink()
    found.symlink_to(target)


HELD_IFDOWN = """#!/bin/sh
"%(real)s" "$@"
status=$?
if [ -e "%(hold)s" ]; then
    rm -f "%(hold)s"
    : > "%(held)s"
    n=0
    while [ ! -e "%(release)s" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done
fi
exit $status
"""


def test_an_interface_stopped_by_a_killed_agent_is_started_at_its_next_start(agent_on_wlan0, held_ifdown):
    arm, held = held_ifdown
    link = agent_on_wlan0
    arm()
    link.monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, "key": "eth0", "ip_settings": STATIC})
    assert poll(held.exists, 120), link.syslog.dump()
    assert "10.77.1.2/24" not in addresses("eth0")      # stopped, not yet started
    os.kill(link.pid, signal.SIGKILL)
    link.agent.wait_exit(link.pid)
    link.pid = 0
    started = time.monotonic()
    since = link.syslog.mark()
    link.ensure_running()
    # The change never wrote its files: eth0 comes back as the interfaces file has it.
    up = poll(lambda: "10.77.1.2/24" in addresses("eth0") and
              ",UP" in run("ip", "-o", "link", "show", "eth0").stdout, max(0.0, started + 30 - time.monotonic()))
    assert up, (addresses("eth0"), run("ip", "-o", "link", "show", "eth0").stdout)
    restarted = link.syslog.find(re.compile(r"^restartStoppedInterface: .*\"eth0\""), since=since, pid=link.pid)
    assert len(restarted) == 1, link.syslog.dump(since)


STOPPED_RECORD = Path("/usr/local/quorvia/stopped_interface.txt")
CAPTURE_FILE = Path("/var/log/quorvia/capture_1700000000.txt")


@pytest.fixture
def running_capture_file():
    """A capture file of the running agent's, as a capture in progress leaves it."""
    CAPTURE_FILE.parent.mkdir(parents=True, exist_ok=True)
    CAPTURE_FILE.write_bytes(b"capture in progress\n")
    yield CAPTURE_FILE
    CAPTURE_FILE.unlink(missing_ok=True)


def test_a_second_start_during_a_change_leaves_the_change_to_the_running_agent(agent_on_wlan0, held_ifdown,
                                                                             running_capture_file):
    arm, held = held_ifdown
    link = agent_on_wlan0
    arm()
    since = link.syslog.mark()
    link.monitor.send({"command": 3112, "timestamp": 1, "agent_id": AGENT_ID, "key": "eth0", "ip_settings": STATIC})
    assert poll(held.exists, 120), link.syslog.dump(since)
    record = STOPPED_RECORD.read_bytes()

    # An agent started meanwhile (an init script, cron) finds the first one running.
    second = link.agent.start(*link.monitor.tls_args())
    link.syslog.wait_for("*main: daemon already running: File exists", since=since)
    link.syslog.wait_for(re.compile(r"^main: argc: "), since=since, pid=second.pid)
    assert link.agent.stop(second.pid) == 0
    left = {"stopped record": STOPPED_RECORD.read_bytes() if STOPPED_RECORD.exists() else None,
            "capture file": running_capture_file.exists()}

    held.with_name("release").touch()
    link.syslog.wait_for("configureAgent exiting...", since=since, pid=link.pid, timeout=180)
    poll(lambda: "10.77.1.50/24" in addresses("eth0"), 30)
    started = link.syslog.find(re.compile(r"^commandInterfaceStart: executing commandUp: ifup eth0 "), since=since)
    cleared = link.syslog.find(re.compile(r"^(restartStoppedInterface|removeLeftoverCaptureFiles): "), since=since)
    seen = {**left, "eth0 started by": [r["pid"] for r in started], "clean-ups": [r["msg"] for r in cleared],
            "eth0": addresses("eth0")}
    assert seen == {"stopped record": record, "capture file": True, "eth0 started by": [link.pid], "clean-ups": [],
                    "eth0": ["10.77.1.50/24"]}, link.syslog.dump(since)
    assert running_capture_file.exists()


# The access point the stubbed radio tools report for wlan0 (iwgetid's answers).
ACCESS_POINT = {"ssid": "path-row", "bssid": "b8:27:eb:aa:00:07", "protocol": "IEEE 802.11ac", "frequency": 5.18,
                "channel": 36}
IWGETID_ANSWERS = [(["-r", "wlan0"], "path-row"), (["-r", "-a", "wlan0"], "b8:27:eb:aa:00:07"),
                   (["-r", "-p", "wlan0"], "IEEE 802.11ac"), (["-r", "-f", "wlan0"], "5.18"),
                   (["-r", "-c", "wlan0"], "36")]
# The first of the standard system directories: where the sandbox's stubs (the clock, the
# remount, the reboot) stay first for an agent started without the stubs on its PATH.
FIRST_SYSTEM_DIRECTORY = Path("/usr/local/sbin")

# The PATH the agent is started with: the sandbox's usual one, cron's, an empty one and
# none. ifup, ifdown, ethtool and the radio tools live only in sbin directories.
START_PATHS = [("usual", os.environ.get("PATH", "")), ("cron", "%s:/usr/bin:/bin" % STUBS), ("empty", ""),
               ("unset", None)]


@pytest.fixture
def stubs_first_in_system_directories():
    """The sandbox's stubs in the first standard system directory, where an agent that
    completes an empty or missing PATH finds them before the real tools."""
    placed = []
    for stub in STUBS.iterdir():
        link = FIRST_SYSTEM_DIRECTORY / stub.name
        if not link.exists() and not link.is_symlink():
            link.symlink_to(stub)
            placed.append(link)
    yield
    for link in placed:
        link.unlink(missing_ok=True)


def first_report(link, command, since, where=None):
    return link.monitor.wait_frame(command, since=since, timeout=60, where=where)["json"]


@pytest.mark.parametrize("path", [p for _, p in START_PATHS], ids=[name for name, _ in START_PATHS])
def test_the_system_tools_are_found_whatever_path_the_agent_is_started_with(
        configured, system_files, radio_tools, stubs_first_in_system_directories, path):  # noqa: F811
    link = configured
    INTERFACES.write_text(INTERFACES_STATIC)
    for args, answer in IWGETID_ANSWERS:
        set_stub_answer("iwgetid", answer, args=args)
    link.kill()
    frames, since = link.monitor.mark(), link.syslog.mark()
    prefix = ("env", "-u", "PATH") if path is None else ("env", "PATH=%s" % path)
    try:
        link.pid = link.agent.start(*link.monitor.tls_args(), prefix=prefix).pid
        link.syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=link.pid, timeout=45)
        registration = first_report(link, 1300, frames)
        eth0 = first_report(link, 1312, frames, where=lambda m: m.get("key") == "eth0" and m.get("lost") == 0)
        wlan0 = first_report(link, 1312, frames, where=lambda m: m.get("key") == "wlan0" and m.get("lost") == 0)
        apply(link, {"key": "eth0", "ip_settings": STATIC})
        # ifdown takes the old address, ifup gives the new one.
        poll(lambda: "10.77.1.50/24" in addresses("eth0"), 30)
        seen = {"os_version": registration["os_version"], "speed": eth0["speed"], "duplex": eth0["duplex"],
                "access_point": wlan0["access_point"], "eth0": addresses("eth0")}
        # What the usual PATH gives.
        description = run("lsb_release", "-d").stdout.split(":", 1)[1].strip()
        assert seen == {"os_version": description, "speed": "10000", "duplex": "full", "access_point": ACCESS_POINT,
                        "eth0": ["10.77.1.50/24"]}, link.syslog.dump(since)
        assert not link.syslog.find(re.compile(r"could not be run|Popen failed"), since=since, pid=link.pid)
    finally:
        link.kill()      # the module's next test starts its agent with the usual PATH


@pytest.fixture
def authenticator():
    """hostapd as the wired 802.1X authenticator on the peer's end of eth0, with an
    EAP server that knows the device (EAP-TLS) and a PEAP user; gives the CA material."""
    d = Path(SBX or "/run/sbx", "dot1x-server")
    material = make_tls_material(d)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "server.key"), "-out",
        str(d / "server.csr"), "-subj", "/CN=authenticator")
    run("openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
        str(d / "ca.key"), "-CAcreateserial", "-out", str(d / "server.pem"), "-days", "2")
    (d / "eap_user").write_text('"device" TLS\n"peapuser" PEAP\n"peapuser" MSCHAPV2 "secret-pw" [2]\n')
    (d / "hostapd.conf").write_text(
        "interface=n-eth0\ndriver=wired\nieee8021x=1\neap_server=1\neapol_version=2\n"
        "eap_user_file=%s\nca_cert=%s\nserver_cert=%s\nprivate_key=%s\n"
        % (d / "eap_user", d / "ca.pem", d / "server.pem", d / "server.key"))
    log = open(d / "hostapd.log", "wb")
    process = subprocess.Popen(["ip", "netns", "exec", "peer", "hostapd", "-dd", str(d / "hostapd.conf")],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    assert poll(lambda: b"interface state" in (d / "hostapd.log").read_bytes() or process.poll() is not None, 30)
    assert process.poll() is None, (d / "hostapd.log").read_text()
    yield material
    process.terminate()
    process.wait(5)
    log.close()


DOT1X_CASES = [
    ("eap-tls", {"private_key_password": "kp\"#1"}, True),
    ("peap", {"password": "secret-pw", "phase2": "auth=MSCHAPV2"}, True),
    ("peap", {"password": "wrong-pw", "phase2": "auth=MSCHAPV2"}, False),
]


@pytest.mark.parametrize("method,secrets,authorized", DOT1X_CASES, ids=["eap-tls", "peap", "peap-wrong-password"])
def test_wired_dot1x_authenticates_with_the_written_files(agent_on_wlan0, stubbed, authenticator, method, secrets,
                                                         authorized):
    DHCPCD_CONF.write_text("interface eth0\n")
    configuration = {"identity": "device" if method == "eap-tls" else "peapuser", "ca_cert": authenticator["ca.pem"],
                     **secrets}
    if method == "eap-tls":
        configuration.update(client_cert=authenticator["client.pem"], private_key=authenticator["client.key"])
    profile = {"id": 1, "ssid": "x_dot1xwired", "encryption_method": "wpa-eap", "authentication_method": method,
               "configuration": configuration}
    apply(agent_on_wlan0, {"key": "eth0", "wifi_hopping_group": {"id": 1, "wifi_hopping_group_version": 1,
                                                                 "wifi_profiles": [profile]}})
    assert stub_calls("dhcpcd") == ["--rebind eth0"]
    log_path = Path(SBX or "/run/sbx", "dot1x-supplicant.log")
    # What the device's dhcpcd hook starts on the marker.
    with open(log_path, "wb") as log:
        supplicant = subprocess.Popen(["wpa_supplicant", "-D", "wired", "-i", "eth0", "-c", str(WIRED_PROFILE), "-dd"],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        try:
            done = poll(lambda: re.search(rb"Supplicant port status: Authorized|CTRL-EVENT-EAP-FAILURE",
                                          log_path.read_bytes()), 60)
        finally:
            supplicant.terminate()
            supplicant.wait(5)
    text = log_path.read_text(errors="replace")
    assert done, text[-3000:]
    assert ("Supplicant port status: Authorized" in text) == authorized, text[-3000:]
