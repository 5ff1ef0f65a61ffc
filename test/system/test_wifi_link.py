"""WiFi link facts of an interface whose driver answers none of the kernel's WiFi requests
(the sandbox's wlan0 is a veth): the agent finds that out once per source and reads every
fact through iwgetid, iwconfig and iw, here the recording radio-tool stub."""

import json
import re
from pathlib import Path

from conftest import poll
from monitor import CONNECT_TIMEOUT, agent_files, monitor, pki, radio_tools, set_stub_answer, stub_calls  # noqa: F401

LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")

IWCONFIG = """wlan0     IEEE 802.11  ESSID:"office-5g"
          Mode:Managed  Frequency=5.745 GHz  Access Point: 3C:37:86:1A:B2:C3
          Bit Rate=433.3 Mb/s
          Link Quality=58/70  Signal level=-52 dBm
          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0
          Tx excessive retries:0  Invalid misc:0   Missed beacon:0"""

IW_LINK = """Connected to 3c:37:86:1a:b2:c3 (on wlan0)
\tSSID: office-5g
\tfreq: 5745
\tsignal: -47 dBm
\ttx bitrate: 390.0 MBit/s VHT-MCS 8 80MHz VHT-NSS 1"""

SOURCES = ("wireless-extension", "link-statistics", "nl80211 station")


def wifi_entry(frame):
    return next(i for i in frame["json"]["network_interfaces"] if i["key"] == "wlan0")


def test_a_driver_without_kernel_facts_is_asked_once_and_each_fact_comes_from_its_tool(
        agent, monitor, agent_files, syslog, radio_tools):
    set_stub_answer("iwgetid", "3C:37:86:1A:B2:C3", args=["-r", "-a", "wlan0"])
    set_stub_answer("iwgetid", "149", args=["-r", "-c", "wlan0"])
    set_stub_answer("iwconfig", IWCONFIG, args=["wlan0"])
    set_stub_answer("iw", IW_LINK, args=["wlan0", "link"])
    LEVEL_FILE.parent.mkdir(parents=True, exist_ok=True)
    LEVEL_FILE.write_text(json.dumps({"level": 1}))
    try:
        agent_files.configure()
        monitor.configure(heartbeat_interval=2)
        since = syslog.mark()
        started = agent.start(*monitor.tls_args())
        monitor.wait_frame(1300, timeout=CONNECT_TIMEOUT)
        beats = poll(lambda: monitor.frames(1301) if len(monitor.frames(1301)) >= 4 else None, 150)
        assert beats, monitor.dump()
        for beat in beats:
            entry = wifi_entry(beat)
            assert (entry["signal_level"], entry["link_quality"], entry["channel"], entry["bit_rate"]) == \
                (-47, "58/70", 149, 390), entry

        # Each source was tried once, at the first fact it serves, and never again.
        for source in SOURCES:
            decided = syslog.find(re.compile(r'^wifiKernelPath: %s facts of "wlan0" are read through the tools$'
                                             % source), since, pid=started.pid)
            assert len(decided) == 1, (source, decided)
        assert syslog.find(re.compile(r"^wifiKernelPath: .* from the kernel$"), since, pid=started.pid) == []
    finally:
        LEVEL_FILE.unlink(missing_ok=True)
    assert agent.stop(started.pid) == 0

    # Every fact through its own tool, once per reading: the BSSID about once a second,
    # the heartbeat's facts once per heartbeat (iw twice: rate and signal).
    heartbeats = len(monitor.frames(1301))
    iwconfig = stub_calls("iwconfig").count("wlan0")
    iw_link = stub_calls("iw").count("wlan0 link")
    channel = stub_calls("iwgetid").count("-r -c wlan0")
    assert heartbeats <= iwconfig <= heartbeats + 1, (heartbeats, iwconfig)
    assert iw_link == 2 * iwconfig and channel >= iwconfig, (iw_link, channel, iwconfig)
    assert stub_calls("iwgetid").count("-r -a wlan0") >= 2 * heartbeats
