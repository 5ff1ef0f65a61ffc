"""The configuration-state report (1312) of the real daemon: after each registration
reply one report per interface, eth0 with the veth's real facts and wlan0 with its
profile, access point (the radio tools are stubbed) and WiFi connection timing; a
WiFi link loss is recorded in the timing and reported, and the link coming back or a
new access point is reported again."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import peer_link, poll  # noqa: F401
from monitor import agent_files, monitor, pki, radio_tools, set_stub_answer  # noqa: F401

PROFILE = Path("/etc/wpa_supplicant/wpa_supplicant.conf")
RESOLV_CONF = Path("/etc/resolv.conf")
INTERFACES_FILE = Path("/etc/network/interfaces")
LEASE = Path("/var/lib/dhcp/dhclient.eth0.leases")
AGENT_ID = 4242
BSSID = "b8:27:eb:aa:00:01"
TIMING = ("ts_start", "ts_attached", "ts_detached", "wpa_association_duration", "wpa_authentication_duration",
          "dhcp_acquisition_duration", "network_connectivity_verification", "error_message", "error_state", "state")


def booted_seconds_ago(seconds):
    """unshare's arguments that make the agent's uptime `seconds` (past the wireless guard)."""
    uptime = int(float(Path("/proc/uptime").read_text().split()[0]))
    return ("unshare", "--time", "--fork", "--boottime=%d" % (seconds - uptime))


@pytest.fixture
def files():
    """Writes system files in the overlay and puts their former content back."""
    saved = {}

    def write(path, text):
        path = Path(path)
        if path not in saved:
            saved[path] = path.read_bytes() if path.exists() else None
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    yield write
    for path, content in saved.items():
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)


@pytest.fixture
def mtu():
    """Sets eth0's MTU; 1500 again afterwards."""
    yield lambda value: subprocess.run(["ip", "link", "set", "eth0", "mtu", str(value)], check=True)
    subprocess.run(["ip", "link", "set", "eth0", "mtu", "1500"], check=True)


def access_point(ssid='Caf\u00e9 "Lounge"', bssid=BSSID):
    """The stubbed radio: iwgetid's answers for wlan0."""
    for args, answer in ((["-r", "wlan0"], ssid), (["-r", "-a", "wlan0"], bssid),
                         (["-r", "-p", "wlan0"], "IEEE 802.11ac"), (["-r", "-f", "wlan0"], "5.18"),
                         (["-r", "-c", "wlan0"], "36")):
        set_stub_answer("iwgetid", answer, args=args)


def start(agent, monitor, syslog):
    monitor.configure(heartbeat_interval=2)     # a live server: the link stays up
    since = monitor.mark()
    mark = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=booted_seconds_ago(600)).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=mark, pid=pid, timeout=60)
    return pid, since


def reports(monitor, since, count, timeout=120, key=None):
    """The first `count` 1312 reports (of `key`) after `since`; replayed ones ("lost":1) aside."""
    def found():
        frames = [f for f in monitor.frames(1312, since)
                  if (key is None or f["json"].get("key") == key) and f["json"].get("lost") == 0]
        return len(frames) >= count and frames[:count]
    frames = poll(found, timeout, step=0.2)
    if not frames:
        pytest.fail("%d configuration states within %ss; the server recorded:\n%s"
                    % (count, timeout, monitor.dump(since)), pytrace=False)
    return [f["json"] for f in frames]


def reregister(monitor):
    """A registration reply from the server, which has the agent report every interface again."""
    since = monitor.mark()
    monitor.send({"command": 1100, "agent_id": AGENT_ID, "timestamp": int(time.time() * 1000)})
    return since


def ethtool_autoneg():
    out = subprocess.run(["ethtool", "eth0"], capture_output=True, text=True).stdout
    return 1 if re.search(r"Auto-negotiation: on", out) else 0


def test_after_registration_eth0_then_wlan0_report_their_configuration(agent, monitor, agent_files, radio_tools,
                                                                       syslog, files, mtu):
    files(PROFILE, "ctrl_interface=DIR=/var/run/wpa_supplicant\nupdate_config=1\n#id:7\nnetwork={\n"
                   "ssid=\"x#id:9\"\n}\n")
    access_point()
    pid, since = start(agent, monitor, syslog)
    eth0, wlan0 = reports(monitor, since, 2)
    before = int(time.time() * 1000)

    assert eth0 == {
        "command": 1312, "timestamp": eth0["timestamp"], "agent_id": AGENT_ID, "key": "eth0", "connected": True,
        "ip_address": "10.77.1.2", "ipv6_address": "fd77:1::2", "ipv6_prefixlen": 64, "netmask": "255.255.255.0",
        "dhcp": 0, "gateway": "10.77.1.1", "external_ip": None, "dns_server1": "10.77.1.1", "dns_server2": "",
        "mtu": 1500, "speed": "10000", "duplex": "full", "speed_duplex_is_auto": ethtool_autoneg(), "lost": 0}
    assert abs(eth0["timestamp"] - before) < 60000

    assert wlan0["key"] == "wlan0" and wlan0["connected"] is True
    assert [k for k in wlan0 if k in TIMING] == list(TIMING), "the timing members in the record's order"
    assert isinstance(wlan0["ts_start"], int) and wlan0["ts_detached"] is None and wlan0["state"] is None
    assert wlan0["ip_address"] == "10.77.2.2" and wlan0["gateway"] == "10.77.2.1"
    assert "speed" not in wlan0 and "duplex" not in wlan0
    assert (wlan0["id"], wlan0["wifi_profile_id"], wlan0["wifi_hopping_group_version"],
            wlan0["wifi_hopping_group_id"]) == (7, 7, None, None)
    assert "wifi_profile_version" not in wlan0
    assert wlan0["access_point"] == {"ssid": 'Caf\u00e9 "Lounge"', "bssid": BSSID, "protocol": "IEEE 802.11ac",
                                     "frequency": 5.18, "channel": 36}
    assert list(wlan0)[-1] == "lost" and wlan0["lost"] == 0

    # What changed shows in the next round of reports.
    mtu(1400)
    files(RESOLV_CONF, "nameserver 10.77.1.1\nnameserver 10.77.2.1\nsearch test.lan\n")
    files(INTERFACES_FILE, "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n")
    files(LEASE, "lease {\n  interface \"eth0\";\n  fixed-address 10.77.1.2;\n  option routers 10.77.1.254;\n"
                 "  renew 4 2026/12/10 10:00:00;\n}\n")
    eth0 = reports(monitor, reregister(monitor), 1, key="eth0")[0]
    assert (eth0["mtu"], eth0["dns_server1"], eth0["dns_server2"], eth0["dhcp"], eth0["gateway"]) == \
        (1400, "10.77.1.1", "10.77.2.1", 1, "10.77.1.254")


@pytest.mark.parametrize("ssid", ['back\\slash', 'ctrl\x01\x1f\x7f', 'quote " and \\"'],
                         ids=["backslash", "control", "quotes"])
def test_hostile_access_point_names_keep_the_report_valid_json(agent, monitor, agent_files, radio_tools, syslog,
                                                               ssid):
    access_point(ssid=ssid)
    pid, since = start(agent, monitor, syslog)
    wlan0 = reports(monitor, since, 1, key="wlan0")[0]
    assert wlan0["access_point"]["ssid"] == ssid


def test_wifi_link_loss_is_recorded_and_the_return_or_a_new_access_point_reported(agent, monitor, agent_files,
                                                                                  radio_tools, syslog, peer_link):
    access_point()
    pid, since = start(agent, monitor, syslog)
    first = reports(monitor, since, 1, key="wlan0")[0]
    time.sleep(1.5)                         # the attempt is older than a second

    since = monitor.mark()
    peer_link("wlan0", "down")
    lost = reports(monitor, since, 1, key="wlan0")[0]
    assert lost["connected"] is False
    assert lost["state"] == "connection_lost"
    assert lost["ts_detached"] >= lost["ts_start"] == first["ts_start"]
    assert lost["access_point"] is None and "ip_address" not in lost

    since = monitor.mark()
    peer_link("wlan0", "up")
    back = reports(monitor, since, 1, key="wlan0")[0]
    assert back["connected"] is True and back["access_point"]["bssid"] == BSSID
    assert back["ts_detached"] == lost["ts_detached"]

    since = monitor.mark()
    set_stub_answer("iwgetid", "b8:27:eb:aa:00:02", args=["-r", "-a", "wlan0"])
    moved = reports(monitor, since, 1, key="wlan0")[0]
    assert moved["access_point"]["bssid"] == "b8:27:eb:aa:00:02"
    time.sleep(2)                           # time for a second report: none may come
    assert len([f for f in monitor.frames(1312, since) if f["json"]["key"] == "wlan0" and f["json"]["lost"] == 0]) == 1, \
        "one report per change of access point"
