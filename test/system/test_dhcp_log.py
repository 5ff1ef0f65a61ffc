"""The DHCP client's log watcher of the running agent: a real dhclient on wlan0 leases an
address from dnsmasq on the peer's n-wlan0; a hook in /etc/dhcp/dhclient-enter-hooks.d/
logs every event as "dhclient_hook:" and a JSON object; the sandbox's syslog listener
writes /var/log/syslog (a new file after a rename), which the agent follows."""

import json
import os
import re
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import SBX, poll, tail_followers
from monitor import agent_files, monitor, pki  # noqa: F401
from test_device_resets import booted_seconds_ago

AGENT_ID = 4242
SYSTEM_LOG = Path("/var/log/syslog")
INTERFACES = Path("/etc/network/interfaces")
PROFILE = Path("/etc/wpa_supplicant/wpa_supplicant.conf")
HOOK = Path("/etc/dhcp/dhclient-enter-hooks.d/qvagent-test-hook")
HOOK_SEVERITY = 5
STATIC_ADDRESS = "10.77.2.2/24"

# Sourced by dhclient-script for every event. The resolver file is left alone; a bound
# event waits a second so that the client's offer line has been read by then.
HOOK_TEXT = r"""# qvagent system test: one log line per DHCP client event
make_resolv_conf() { :; }
case "$reason" in
    BOUND|RENEW|REBIND|REBOOT) sleep 1 ;;
esac
logger -t dhclient "dhclient_hook: {\"network_interface_key\":\"$interface\",\"event_code\":\"$reason\",\"reason\":\"dhclient $reason on $interface\",\"severity\":%d,\"timestamp\":$(date +%%s%%3N)}"
""" % HOOK_SEVERITY


def restore(path, old):
    if old is None:
        path.unlink(missing_ok=True)
    else:
        path.write_bytes(old)


@pytest.fixture
def dhcp_files():
    """The interfaces file with its supplicant line, the verification profile and the
    hook; the old files come back afterwards."""
    saved = {p: (p.read_bytes() if p.exists() else None) for p in (INTERFACES, PROFILE, HOOK)}
    INTERFACES.parent.mkdir(parents=True, exist_ok=True)
    INTERFACES.write_text("auto lo\niface lo inet loopback\n\n"
                          "iface wlan0 inet manual\n"
                          "\tpre-up wpa_supplicant -B -D nl80211 -i wlan0 -c %s -f /var/log/wpa_supplicant.log\n"
                          % PROFILE)
    PROFILE.parent.mkdir(parents=True, exist_ok=True)
    PROFILE.write_text("ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n#id:7\n"
                       "#network_verification_type:1\n#network_verification_target:10.77.2.1\n")
    HOOK.parent.mkdir(parents=True, exist_ok=True)
    HOOK.write_text(HOOK_TEXT)
    yield
    for path, old in saved.items():
        restore(path, old)


@pytest.fixture
def dhcp_server(tmp_path):
    """dnsmasq as the DHCP server of n-wlan0 (no DNS, no router, no name server)."""
    process = subprocess.Popen(
        ["ip", "netns", "exec", "peer", "/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-",
         "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll", "--pid-file=", "--port=0",
         "--user=root", "--group=root", "--interface=n-wlan0", "--bind-interfaces",
         "--dhcp-range=10.77.2.100,10.77.2.150,255.255.255.0,10m", "--dhcp-option=3", "--dhcp-option=6",
         "--dhcp-leasefile=%s" % (tmp_path / "dnsmasq.leases"), "--dhcp-authoritative"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "dnsmasq.err", "ab"),
        start_new_session=True)
    listening = ["ip", "netns", "exec", "peer", "ss", "-H", "-uln", "sport", "=", ":67"]
    poll(lambda: subprocess.run(listening, capture_output=True, text=True).stdout.strip() or process.poll() is not None,
         30)
    assert process.poll() is None, (tmp_path / "dnsmasq.err").read_text()
    yield process
    process.terminate()
    process.wait(5)


def wlan0_addresses():
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", "wlan0"], capture_output=True, text=True)
    return re.findall(r"inet (\S+)", out.stdout)


@pytest.fixture
def dhclient(tmp_path):
    """Starts the real dhclient on wlan0 in the foreground; ends it without a release and
    gives wlan0 back its static address alone."""
    processes = []

    def start():
        process = subprocess.Popen(
            ["/usr/sbin/dhclient", "-d", "-v", "-4", "-pf", str(tmp_path / "dhclient.pid"),
             "-lf", str(tmp_path / "dhclient.leases"), "wlan0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "dhclient.err", "ab"),
            start_new_session=True)
        processes.append(process)
        return process

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait(5)
    for address in wlan0_addresses():
        if address != STATIC_ADDRESS:
            subprocess.run(["ip", "addr", "del", address, "dev", "wlan0"], check=False)
    if STATIC_ADDRESS not in wlan0_addresses():
        subprocess.run(["ip", "addr", "add", STATIC_ADDRESS, "dev", "wlan0"], check=True)
    subprocess.run(["ip", "route", "replace", "default", "via", "10.77.2.1", "dev", "wlan0", "metric", "600"],
                   check=False)


def start_agent(agent, monitor, syslog):
    monitor.configure(heartbeat_interval=2)   # a live server: the agent keeps its link
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=booted_seconds_ago(600)).pid
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid, timeout=45)
    syslog.wait_for('dhcpLogs: wifi interface found: "wlan0"', since=since, pid=pid, timeout=60)
    # The first run starts at the last line of the log: wait until its tail is there.
    assert poll(lambda: tail_followers(SYSTEM_LOG), 60), "no tail follows %s" % SYSTEM_LOG
    return pid


def log_events(monitor, since):
    return [f["json"] for f in monitor.frames(1315, since) if f["json"].get("source") == "dhcp"]


def message_of(event):
    return urllib.parse.unquote(event["log_message"])


def wait_event(monitor, since, where, timeout=60):
    found = poll(lambda: [e for e in log_events(monitor, since) if where(e)], timeout)
    if not found:
        pytest.fail("no matching 1315 within %ss; the server recorded:\n%s" % (timeout, monitor.dump(since)),
                    pytrace=False)
    return found[0]


def wait_state(monitor, since, where, timeout=60):
    return monitor.wait_frame(1312, since=since, timeout=timeout,
                              where=lambda m: m.get("key") == "wlan0" and where(m))["json"]


def logger(text, pid=None):
    argv = ["logger", "-t", "dhclient"] + (["--id=%d" % pid] if pid else []) + ["--", text]
    subprocess.run(argv, check=True)


def hook_line(event, timestamp=None):
    timestamp = int(time.time() * 1000) if timestamp is None else timestamp
    return "dhclient_hook: " + json.dumps({"network_interface_key": "wlan0", "event_code": event,
                                           "reason": "test %s" % event, "severity": HOOK_SEVERITY,
                                           "timestamp": timestamp})


def test_a_real_lease_is_reported_timed_and_verified(agent, monitor, agent_files, dhcp_files, dhcp_server, dhclient,
                                                     ping_tool, syslog):
    start_agent(agent, monitor, syslog)
    since = monitor.mark()
    asked = int(time.time() * 1000)
    client = dhclient()

    bound = wait_event(monitor, since, lambda e: e["event_code"] == "BOUND", timeout=120)
    preinit = wait_event(monitor, since, lambda e: e["event_code"] == "PREINIT")
    for event, name in ((preinit, "PREINIT"), (bound, "BOUND")):
        assert event["network_interface_key"] == "wlan0"
        assert event["severity"] == HOOK_SEVERITY
        assert event["reason"] == "dhclient %s on wlan0" % name
        assert event["log_message"] == "dhclient %s on wlan0" % name
        assert event["agent_id"] == AGENT_ID and event["lost"] == 0

    state = wait_state(monitor, since, lambda m: m.get("dhcp_acquisition_duration") is not None)
    assert 0 < state["dhcp_acquisition_duration"] <= 180000, state
    assert state["state"] == "success"
    # Stamped when the lease came (the log's time may be whole seconds).
    assert asked - 1000 <= state["ts_attached"] <= time.time() * 1000, (asked, state["ts_attached"])
    verified = wait_state(monitor, since, lambda m: m.get("network_connectivity_verification") is not None,
                          timeout=90)
    assert verified["network_connectivity_verification"] is True, verified

    # The client's own lines: severity 6, no event, the whole line as the message.
    wait_event(monitor, since, lambda e: "bound to 10.77.2." in message_of(e))
    client_events = [e for e in log_events(monitor, since) if e["event_code"] == ""]
    messages = [message_of(e) for e in client_events]
    assert any(re.search(r"dhclient\[%d\]: DHCPOFFER of 10\.77\.2\.\d+ from 10\.77\.2\.1" % client.pid, m)
               for m in messages), messages
    assert all(e["severity"] == 6 and e["reason"] == "" and e["network_interface_key"] == "wlan0"
               for e in client_events), client_events
    # Only the client's lines: none of the agent's own, none of other programs.
    assert not any("qvagent[" in m for m in messages), messages
    assert all("dhclient" in m for m in messages), messages


def test_a_failure_records_the_last_client_messages(agent, monitor, agent_files, dhcp_files, syslog):
    start_agent(agent, monitor, syslog)
    since = monitor.mark()
    logger(hook_line("PREINIT"))
    for i in range(1, 7):
        logger("No DHCPOFFERS received, try %d. \"quoted\" \\ back" % i, pid=4000 + i)
    logger(hook_line("FAIL"))
    state = wait_state(monitor, since, lambda m: m.get("state") == "failed")
    assert state["error_state"] == "dhcp"
    assert state["error_message"] == "".join("No DHCPOFFERS received, try %d. \"quoted\" \\ back\n" % i
                                             for i in range(2, 7))
    fail = wait_event(monitor, since, lambda e: e["event_code"] == "FAIL")
    assert fail["severity"] == HOOK_SEVERITY and fail["log_message"] == "test FAIL"
    sent = [e for e in log_events(monitor, since) if e["event_code"] == ""]
    assert len(sent) >= 6
    assert all("%22quoted%22 %5C back" in e["log_message"] for e in sent), sent


def test_a_renamed_system_log_loses_no_line(agent, monitor, agent_files, dhcp_files, syslog):
    start_agent(agent, monitor, syslog)
    since = monitor.mark()
    sent = []
    for i in range(60):
        if i == 30:
            os.rename(SYSTEM_LOG, SYSTEM_LOG.with_name("syslog.1"))
        text = "DHCPDISCOVER on wlan0 numbered %03d" % i
        logger(text, pid=5000)
        sent.append(text)
        time.sleep(0.05)

    def arrived():
        messages = [message_of(e) for e in log_events(monitor, since)]
        return all(any(m.endswith(text) for m in messages) for text in sent)

    assert poll(arrived, 60), "missing: %s" % [t for t in sent if not any(
        message_of(e).endswith(t) for e in log_events(monitor, since))]
    assert SYSTEM_LOG.exists()
