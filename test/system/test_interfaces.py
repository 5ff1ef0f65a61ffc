"""The interface table and interface facts on the sandbox's veths: eth0 (wired) and
wlan0 (made to look wireless by a sysfs overlay), whose peers sit in the "peer"
namespace. The table and the facts are read through the test tool qvagent-facts,
which runs the agent's own code; the daemon is checked through its log."""

import json
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import PEER, REPO, peer_link, poll  # noqa: F401

FACTS = os.environ.get("QVAGENT_FACTS_BIN") or str(REPO / "build" / "qvagent-facts")
INFO = Path("/usr/local/quorvia/qvagent_info_prod.txt")
INTERFACES_FILE = Path("/etc/network/interfaces")
RESOLV_CONF = Path("/etc/resolv.conf")
LEASE = Path("/var/lib/dhcp/dhclient.eth0.leases")
SERVER = "mon.test.lan"

WIRED = {"name": "eth0", "type": "10/100", "wireless": 0, "bssid": ""}
WIRELESS = {"name": "wlan0", "type": "wireless", "wireless": 1, "bssid": ""}


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30).stdout


def facts(*args):
    if not Path(FACTS).is_file():
        pytest.fail("%s not found: build it first (cmake --build build)" % FACTS, pytrace=False)
    out = subprocess.run([FACTS, *args], capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def slot(table, name):
    return next(s for s in table["table"] if s["name"] == name)


def role(table, name):
    s = slot(table, name)
    return {k: s[k] for k in ("test", "control", "up")}


# ---------------------------------------------------------------------------
# Fixtures: each restores what it changed
# ---------------------------------------------------------------------------

class FileBackup:
    """Writes files and puts back their former content (or removes them)."""

    def __init__(self):
        self.saved = {}

    def write(self, path, text):
        path = Path(path)
        if path not in self.saved:
            self.saved[path] = path.read_bytes() if path.exists() else None
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def restore(self):
        for path, content in self.saved.items():
            if content is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(content)


@pytest.fixture
def files():
    backup = FileBackup()
    yield backup
    backup.restore()


@pytest.fixture
def config(files):
    """Writes the agent configuration file of environment "prod" (and drops the
    backup the daemon makes of it)."""
    backup_file = Path(str(INFO) + ".bak")
    had_backup = backup_file.exists()

    def write(content):
        files.write(INFO, json.dumps(content))

    yield write
    if not had_backup:
        backup_file.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------

def test_detection_finds_wired_eth0_and_wireless_wlan0_by_their_plain_names():
    table = facts()

    assert [{k: s[k] for k in WIRED} for s in table["table"]] == [WIRED, WIRELESS]
    assert role(table, "eth0") == {"test": 0, "control": 1, "up": 1}
    assert role(table, "wlan0") == {"test": 1, "control": 0, "up": 1}
    assert table["control"] == [0, "eth0"]
    assert table["wired"] == [0, "eth0"]
    assert table["wifi"] == [0, "wlan0"]
    assert table["is_wireless_agent"] == 1
    assert table["wifi_control"] == [0, 0]
    assert table["wireless_listing"] == [0, 1]
    # "ip link show" calls these links eth0@ifN: the table has no such name.
    assert "@" in run("ip", "-o", "link", "show", "eth0").split(":")[1]


@pytest.mark.parametrize("down, expected", [
    ("wlan0", {"eth0": {"test": 0, "control": 1, "up": 1}, "wlan0": {"test": 1, "control": 0, "up": 0}}),
    # Without an up wired interface the wireless one carries the server link.
    ("eth0", {"eth0": {"test": 0, "control": 0, "up": 0}, "wlan0": {"test": 1, "control": 1, "up": 1}}),
])
def test_up_and_control_follow_the_peers_carrier(peer_link, down, expected):
    peer_link(down, "down")
    table = facts()
    assert {name: role(table, name) for name in expected} == expected
    assert table["facts"][down]["up_system"] == 0
    assert table["facts"][down]["up_linux"] == 0

    peer_link(down, "up")
    table = facts()
    assert role(table, "eth0")["control"] == 1
    assert table["facts"][down]["up_linux"] == 1


def test_configuration_keys_choose_control_and_test_interfaces(config):
    config({"control_interface": "wlan0", "test_interface": "eth0"})
    table = facts()
    assert [s["name"] for s in table["table"]] == ["wlan0", "eth0"]
    assert role(table, "wlan0") == {"test": 0, "control": 1, "up": 1}
    assert role(table, "eth0") == {"test": 1, "control": 0, "up": 1}

    config({"interfaces": ["eth0"]})
    table = facts()
    assert [s["name"] for s in table["table"]] == ["eth0", ""]
    assert table["is_wireless_agent"] == 0


def test_daemon_reads_the_interface_keys_from_the_prod_file_in_any_environment(agent, syslog, config):
    config({"control_interface": "eth0", "test_interface": "nosuch0"})
    since = syslog.mark()
    started = agent.start(SERVER, "7000")            # environment "default"
    syslog.wait_for(re.compile(r"^main: argc: "), pid=started.pid, since=since)
    syslog.barrier()
    lines = [r["msg"] for r in syslog.records(since, pid=started.pid)]
    # The configured test interface does not exist: its up test says so while the
    # table is made at start-up, under the name of the refresh step.
    assert any(re.fullmatch(r'\*interfaceUpSystem: interface \(updateInterfaceUp, \d+\): "nosuch0"', m)
               for m in lines), lines
    assert not any("updateInterfacesInfo failed" in m or "getInterfaces failed" in m for m in lines), lines
    assert agent.stop(started.pid) == 0


def test_daemon_refuses_an_unsafe_configured_name(agent, syslog, config):
    config({"interfaces": ["eth0;touch /tmp/owned", "eth0"]})
    since = syslog.mark()
    started = agent.start(SERVER, "7000")
    syslog.wait_for('*getInterfaces: interface name refused: "eth0;touch /tmp/owned"',
                    pid=started.pid, since=since)
    syslog.wait_for(re.compile(r"^main: argc: "), pid=started.pid, since=since)
    assert agent.stop(started.pid) == 0
    assert not Path("/tmp/owned").exists()


# ---------------------------------------------------------------------------
# Facts
# ---------------------------------------------------------------------------

def test_addresses_netmasks_and_prefix_lengths():
    got = facts()["facts"]
    eth0, wlan0 = got["eth0"], got["wlan0"]
    assert eth0["ip_system4"] == [0, "10.77.1.2"]
    assert eth0["ip_system6"] == [0, "fd77:1::2", 64]
    assert eth0["ip0"] == [0, "10.77.1.2"]
    assert eth0["ip10"] == [0, "fd77:1::2"]
    assert eth0["netmask2"] == [0, "255.255.255.0"]
    assert eth0["netmask10"] == [0, "ffff:ffff:ffff:ffff::"]
    assert eth0["mac"] == [0, "b8:27:eb:51:00:01"]
    # wlan0 has only its link-local IPv6 address (from its hardware address).
    assert wlan0["ip_system6"] == [0, "fe80::ba27:ebff:fe51:2", 64]
    assert wlan0["ip_system4"] == [0, "10.77.2.2"]


def test_a_global_ipv6_address_is_preferred_to_the_link_local_one():
    run("ip", "addr", "add", "fd77:2::2/56", "dev", "wlan0", "nodad")
    try:
        assert facts("wlan0")["facts"]["wlan0"]["ip_system6"] == [0, "fd77:2::2", 56]
    finally:
        run("ip", "addr", "del", "fd77:2::2/56", "dev", "wlan0")


def test_configured_address_stands_for_the_ipv4_address(config):
    config({"eth0": "192.0.2.9"})
    eth0 = facts("eth0")["facts"]["eth0"]
    assert eth0["ip2"] == [0, "192.0.2.9"]
    assert eth0["ip0"] == [0, "10.77.1.2"]          # only the IPv4 lookup reads the key


LEASE_TEXT = """lease {
  interface "eth0";
  fixed-address 10.77.1.120;
  option subnet-mask 255.255.255.0;
  option routers 10.77.1.254;
  option dhcp-lease-time 3600;
  option dhcp-message-type 5;
  option domain-name-servers 10.77.1.1;
  option dhcp-server-identifier 10.77.1.1;
  renew 4 2026/12/10 10:00:00;
  rebind 4 2026/12/10 10:20:00;
  expire 4 2026/12/10 10:30:00;
}
"""


def test_gateway_from_the_lease_file_else_from_the_routes(files):
    files.write(LEASE, LEASE_TEXT)
    eth0 = facts("eth0")["facts"]["eth0"]
    assert eth0["gateway2_dhcp"] == [0, "10.77.1.254"]
    assert eth0["gateway0_dhcp"] == [0, "10.77.1.254"]

    LEASE.unlink()
    got = facts("eth0", "wlan0")["facts"]
    assert got["eth0"]["gateway2_dhcp"] == [0, "10.77.1.1"]
    assert got["wlan0"]["gateway2_dhcp"] == [0, "10.77.2.1"]
    assert got["eth0"]["gateway10_dhcp"] == [0, ""]     # no IPv6 router


INTERFACES_TEXT = """auto lo
iface lo inet loopback

auto eth0
iface eth0 inet static
    address 10.77.1.2
    netmask 255.255.255.0
    gateway 10.77.1.253
    dns-nameservers 10.77.1.53 10.77.1.54

allow-hotplug wlan0
iface wlan0 inet dhcp
"""


def test_gateway_addresses_and_dhcp_from_the_interfaces_file(files):
    files.write(INTERFACES_FILE, INTERFACES_TEXT)
    got = facts("eth0", "wlan0")["facts"]
    eth0, wlan0 = got["eth0"], got["wlan0"]
    assert eth0["gateway2_static"] == [0, "10.77.1.253"]
    assert eth0["ip_from_file"] == [0, "10.77.1.2"]
    assert eth0["netmask_from_file"] == [0, "255.255.255.0"]
    assert eth0["dns_from_file"] == [0, "10.77.1.53", "10.77.1.54"]
    assert eth0["dhcp"] == [0, 0]
    assert wlan0["dhcp"] == [0, 1]
    assert wlan0["ip_from_file"] == [1, ""]
    # No gateway line for wlan0: the routing table has it.
    assert wlan0["gateway2_static"] == [0, "10.77.2.1"]


def test_dns_servers_from_resolv_conf(files):
    assert facts("eth0")["facts"]["eth0"]["dns"] == [0, "10.77.1.1", ""]
    files.write(RESOLV_CONF, "# nameserver 192.0.2.1\nnameserver 10.77.1.1\nsearch test.lan\nnameserver fd77:1::1\n")
    assert facts("eth0")["facts"]["eth0"]["dns"] == [0, "10.77.1.1", "fd77:1::1"]


def ethtool_value(interface, label):
    for line in run("ethtool", interface).splitlines():
        if line.strip().startswith(label + ":"):
            return line.split(":", 1)[1].strip()
    return None


def test_type_speed_duplex_and_mtu_as_ethtool_and_the_kernel_report_them():
    got = facts("eth0")["facts"]["eth0"]
    # ethtool reports a veth at 10000Mb/s, full duplex, without advertised link modes.
    assert ethtool_value("eth0", "Speed") == "10000Mb/s"
    assert ethtool_value("eth0", "Advertised link modes") == "Not reported"
    assert got["type"] == [0, "10/100"]
    assert got["speed"] == [0, "10000"]
    assert got["duplex"] == [0, ethtool_value("eth0", "Duplex").lower()]
    assert got["auto_negotiation"] == [0, 0]
    assert got["mtu"] == [0, 1500]
    run("ip", "link", "set", "eth0", "mtu", "1400")
    try:
        assert facts("eth0")["facts"]["eth0"]["mtu"] == [0, 1400]
    finally:
        run("ip", "link", "set", "eth0", "mtu", "1500")


PEER_SENDER = """
import socket, time
end = time.monotonic() + float(__import__("sys").argv[1])
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    while time.monotonic() < end:
        s.sendto(b"x" * 1000, ("10.77.1.2", 9))
        time.sleep(0.001)
"""


def test_rates_count_the_traffic_between_two_readings():
    # The peer sends to eth0 while the agent sends to the peer, for a bounded time.
    peer = subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c", PEER_SENDER, "10"])
    stop = threading.Event()

    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not stop.is_set():
                s.sendto(b"x" * 1000, ("10.77.1.1", 9))
                time.sleep(0.001)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        first, second, rx, tx = facts("--rates", "500", "eth0")["facts"]["eth0"]["rates"]
    finally:
        stop.set()
        sender.join()
        peer.kill()
        peer.wait()
    assert (first, second) == (0, 0)
    # Well over 50 datagrams of 1000 bytes a second each way.
    assert tx > 1000 * 8 * 50
    assert rx > 1000 * 8 * 50


# ---------------------------------------------------------------------------
# Test-command options
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, name_option, ip_option", [
    ((), [0, "tool -I wlan0 "], [0, "tool -B 10.77.2.2 "]),
    (("--type", "wired"), [0, "tool -I eth0 "], [0, "tool -B 10.77.1.2 "]),
    (("--type", "wired", "--family", "10"), [0, "tool -I eth0 "], [0, "tool -B fd77:1::2 "]),
    (("--type", "cellular"), [0, "tool"], [0, "tool"]),
])
def test_options_carry_the_test_interface(config, args, name_option, ip_option):
    config({})
    options = facts(*args)["options"]
    assert options["name_option"] == name_option
    assert options["ip_option"] == ip_option


@pytest.mark.parametrize("family, placeholder", [("2", "169.254.255.0"), ("0", "169.254.255.0"),
                                                 ("10", "fe80::1")])
def test_down_test_interface_gives_the_placeholder_address(config, peer_link, family, placeholder):
    config({})
    peer_link("wlan0", "down")
    options = facts("--family", family)["options"]
    assert options["ip_option"] == [-2, "tool -B %s " % placeholder]
    assert options["name_option"] == [0, "tool -I wlan0 "]


def test_a_wired_agent_adds_no_interface_option(config):
    config({"interfaces": ["eth0"]})
    options = facts("--type", "wired")["options"]
    assert options["name_option"] == [0, "tool"]
    assert options["ip_option"] == [0, "tool"]


# ---------------------------------------------------------------------------
# Public address
# ---------------------------------------------------------------------------

def test_external_address_lookup_fails_without_a_route_out_and_says_so_at_level_1(syslog):
    since = syslog.mark()
    got = facts("--level", "1", "--external", "eth0")["facts"]["eth0"]
    assert got["external_ip"] == [1, ""]
    syslog.barrier()
    lines = [r["msg"] for r in syslog.records(since, ident="qvagent-facts")]
    steps = [re.sub(r":\d+:", ":N:", m) for m in lines if "commandExecuteExternalIp failed" in m]
    assert [s.split(" (")[1].split(":")[0] for s in steps] == ["commandForwarded", "command", "commandFallback"]
    assert steps[0].startswith('*getExternalIp:N: commandExecuteExternalIp failed (commandForwarded:"curl -4 '
                               '--interface eth0 --max-time 10 ')
    assert '*getExternalIp: externalIp is empty for interface "eth0"' in lines
    assert all(r["pri"] == 129 for r in syslog.records(since, ident="qvagent-facts")
               if "commandExecuteExternalIp" in r["msg"])
