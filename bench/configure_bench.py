"""Configure-command latencies in the sandbox (see bench/configure). The agent's link
stays on wlan0 while eth0 restarts; nothing is polled through a child process, so the
pid counter's advance is what the agent spawned."""
import fcntl
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "test" / "system"))
from monitor import INFO_FILES  # noqa: E402
from sandbox_agent import RegisteredAgent  # noqa: E402

STOP_WAIT = 5.0
INTERFACES = Path("/etc/network/interfaces")
PROFILES = [Path("/etc/wpa_supplicant/wpa_supplicant_%02d.conf" % i) for i in range(6)]
CERTS = [Path("/etc/ssl/certs/wpa_ca_cert_%02d.pem" % i) for i in range(6)]
INTERFACES_TEXT = ("auto lo\niface lo inet loopback\niface eth0 inet static\n    address 10.77.1.2\n"
                   "    netmask 255.255.255.0\n    gateway 10.77.1.1\n    dns-nameservers 10.77.1.1\n")


def last_pid():
    return int(Path("/proc/loadavg").read_text().split()[-1])


def ipv4(interface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        packed = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", interface.encode()))  # SIOCGIFADDR
        return socket.inet_ntoa(packed[20:24])
    except OSError:
        return None
    finally:
        s.close()


def inode(path):
    try:
        return path.stat().st_ino
    except FileNotFoundError:
        return None


def wait(predicate, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return time.monotonic()
        time.sleep(0.002)
    sys.exit("timed out")


def static_run(agent, address):
    INTERFACES.write_text(INTERFACES_TEXT)
    before = inode(INTERFACES)
    pids = last_pid()
    start = time.monotonic()
    agent.server.send({"command": 3112, "key": "eth0", "ip_settings": {
        "dhcp": 0, "ip_address": address, "netmask": "255.255.255.0", "gateway": "10.77.1.1",
        "dns_server1": "10.77.1.1"}})
    renamed = wait(lambda: inode(INTERFACES) != before)
    up = wait(lambda: ipv4("eth0") == address and Path("/sys/class/net/eth0/operstate").read_text().strip() == "up")
    time.sleep(3)  # the report's 2 s and the thread's end
    return renamed - start - STOP_WAIT, up - start - STOP_WAIT, last_pid() - pids


def profiles_run(agent, run):
    before = [inode(p) for p in PROFILES + CERTS]
    pids = last_pid()
    profile = {"ssid": "Corp%d", "encryption_method": "wpa-eap", "authentication_method": "eap-tls",
               "configuration": {"identity": "device", "ca_cert": "-----BEGIN CERTIFICATE-----\n" + "A" * 1200,
                                 "client_cert": "-----BEGIN CERTIFICATE-----\n" + "B" * 1200,
                                 "private_key": "-----BEGIN PRIVATE KEY-----\n" + "C" * 1600,
                                 "private_key_password": "kp"}}
    group = {"id": 3, "wifi_hopping_group_version": run + 1,
             "wifi_profiles": [dict(profile, id=i, ssid="Corp%d" % i) for i in range(6)]}
    start = time.monotonic()
    agent.server.send({"command": 3112, "key": "eth0", "wifi_hopping_group": group})
    times = []
    for path, old in zip(PROFILES + CERTS, before):
        times.append(wait(lambda: inode(path) != old) - start - STOP_WAIT)
    wait(lambda: ipv4("eth0") == "10.77.1.2")
    time.sleep(3)
    return times, last_pid() - pids


def main():
    binary, runs = sys.argv[1], int(sys.argv[2])
    agent = RegisteredAgent(binary, link="tls", prepare=lambda files: (
        files.configure(host="10.77.9.2"),
        files.write(INFO_FILES["prod"], json.dumps({"control_interface": "wlan0", "test_interface": "eth0"}))))
    try:
        results = [static_run(agent, "10.77.1.%d" % (60 + i % 2)) for i in range(runs)]
        print("eth0 static: rename %.1f ms, eth0 up %.1f ms (less the 5-s stop), %d processes per command "
              "(median of %d)" % (statistics.median(r[0] for r in results) * 1000,
                                   statistics.median(r[1] for r in results) * 1000,
                                   statistics.median(r[2] for r in results), runs))
        INTERFACES.write_text(INTERFACES_TEXT)
        profiles = [profiles_run(agent, i) for i in range(runs)]
        last_profile = statistics.median(max(t[:6]) for t, _ in profiles)
        first_profile = statistics.median(min(t[:6]) for t, _ in profiles)
        print("six EAP-TLS profiles: first profile renamed %.1f ms, last %.1f ms (less the 5-s stop), "
              "%d processes per command (median of %d)"
              % (first_profile * 1000, last_profile * 1000, statistics.median(p for _, p in profiles), runs))
    finally:
        agent.stop()
        subprocess.run(["ifdown", "--force", "eth0"], capture_output=True)


if __name__ == "__main__":
    main()
