"""The supplicant log watcher of the running agent: lines appended to the log that the
interfaces file's "pre-up wpa_supplicant ... -f" line names reach the server as log
events (1315) when they pass the filters and once the agent is registered, connection
attempts show in the configuration state (1312), and no line is lost to a rename, a
copy-and-truncate by the real logrotate or the agent's own rotation past 10 MiB. A real
wpa_supplicant authenticating with PEAP against hostapd writes the log of one test; the
lines of an outage come back marked lost."""

import re
import subprocess
import time
from pathlib import Path
from urllib.parse import unquote

import pytest

from conftest import poll, tail_followers
from linked_agent import AGENT_ID
from monitor import ADDRESS, PROD_TCP_PORT, RECONNECT_TIMEOUT, agent_files, monitor, pki, radio_tools  # noqa: F401
from test_configuration_state import booted_seconds_ago, files, start  # noqa: F401

LOG = Path("/var/log/qvagent-test-wpa_supplicant.log")
INTERFACES_FILE = Path("/etc/network/interfaces")
ROTATION_CONF = Path("/etc/logrotate.d/qvagent_logrot")
# The supplicant's line sits in a stanza of an interface the sandbox does not have, so
# that nothing brings it up: the watcher only reads its "-f".
INTERFACES = ("auto lo\niface lo inet loopback\n\niface wlan9 inet dhcp\n"
              "    pre-up wpa_supplicant -B -D nl80211 -i wlan9 -c /etc/wpa_supplicant/wpa_supplicant.conf -t -f %s\n"
              % LOG)


@pytest.fixture
def supplicant_log(files):
    files(INTERFACES_FILE, INTERFACES)
    LOG.write_text("")
    yield LOG
    for path in LOG.parent.glob(LOG.name + "*"):
        path.unlink(missing_ok=True)


def append(*texts, at=None):
    """Appends supplicant lines, each with a "-t" timestamp (now, or `at` on)."""
    stamp = time.time() if at is None else at
    with LOG.open("a") as log:
        for i, text in enumerate(texts):
            log.write("%.6f: %s\n" % (stamp + i * 0.25, text))


def events(monitor, since):
    return [f["json"] for f in monitor.frames(1315, since)]


def messages(monitor, since):
    return [unquote(e["log_message"]) for e in events(monitor, since)]


def followers():
    return tail_followers(LOG)


def wait_following(syslog, since, pid, other_than=()):
    """Until a tail of the watcher (not one of `other_than`) follows the log; its pids."""
    found = poll(lambda: [p for p in followers() if p not in other_than], 60)
    assert found, "no tail follows the supplicant log"
    return found


def timing_reports(monitor, since):
    return [f["json"] for f in monitor.frames(1312, since) if f["json"].get("key") == "wlan0"]


REPLY = {"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": 100}


def registration_reply():
    return {"command": 1100, "agent_id": AGENT_ID, "timestamp": int(time.time() * 1000), "lost_interval": 100}


def test_a_psk_connection_is_timed_and_its_lines_are_sent(agent, monitor, agent_files, radio_tools, supplicant_log,
                                                          syslog):
    # Before the registration is answered, lines are read and dropped: none goes out later.
    monitor.configure(reply=None, heartbeat_interval=2)
    since = monitor.mark()
    mark = syslog.mark()
    pid = agent.start(*monitor.tls_args(), prefix=booted_seconds_ago(600)).pid
    registration = monitor.wait_frame(1300, since)
    wait_following(syslog, since, pid)
    append("wpa_supplicant v2.10",
           "wlan0: State: DISCONNECTED -> SCANNING",
           "wlan0: CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=3 locally_generated=1")
    time.sleep(3)           # time for a wrong send: nothing may go out
    assert not events(monitor, since) and not timing_reports(monitor, since), monitor.dump(since)
    monitor.configure(reply=REPLY, heartbeat_interval=2)
    monitor.send(registration_reply(), conn=registration["conn"])
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=mark, pid=pid, timeout=30)
    monitor.wait_frame(1301, since)
    assert not events(monitor, since), "a line read before the registration went out"

    frames = monitor.mark()
    append("wlan0: State: DISCONNECTED -> SCANNING",
           "wlan0: Starting radio work 'scan'@0x1 after 0.000012 second wait",
           "wlan0: State: SCANNING -> ASSOCIATING",
           "wlan0: State: ASSOCIATING -> ASSOCIATED",
           "wlan0: State: ASSOCIATED -> 4WAY_HANDSHAKE",
           "wlan0: State: GROUP_HANDSHAKE -> COMPLETED")
    assert poll(lambda: any(r.get("wpa_authentication_duration") is not None for r in timing_reports(monitor, frames)),
                120), monitor.dump(frames)
    reports = timing_reports(monitor, frames)
    assert any(r.get("state") == "start_attempt" and r.get("ts_start") for r in reports)
    done = [r for r in reports if r.get("wpa_authentication_duration") is not None][0]
    assert done["wpa_association_duration"] == 750
    assert done["wpa_authentication_duration"] == 250
    assert poll(lambda: len(events(monitor, frames)) >= 5, 60), monitor.dump(frames)
    sent = messages(monitor, frames)
    assert not any("Starting radio work" in m for m in sent), "an ignored line went out"
    assert [m.split(": ", 1)[1] for m in sent] == [
        "wlan0: State: DISCONNECTED -> SCANNING", "wlan0: State: SCANNING -> ASSOCIATING",
        "wlan0: State: ASSOCIATING -> ASSOCIATED", "wlan0: State: ASSOCIATED -> 4WAY_HANDSHAKE",
        "wlan0: State: GROUP_HANDSHAKE -> COMPLETED"]
    event = events(monitor, frames)[0]
    assert list(event) == ["command", "agent_id", "network_interface_key", "source", "event_code", "reason",
                           "severity", "timestamp", "log_message", "lost"]
    assert (event["network_interface_key"], event["source"], event["severity"]) == ("wlan0", "wpa_supplicant", 4)

    frames = monitor.mark()
    append("wlan0: State: DISCONNECTED -> SCANNING",
           "wlan0: State: SCANNING -> ASSOCIATING",
           "wlan0: State: ASSOCIATING -> ASSOCIATED",
           "wlan0: State: ASSOCIATED -> 4WAY_HANDSHAKE",
           "wlan0: CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"lab\" auth_failures=1 duration=10 reason=WRONG_KEY")
    assert poll(lambda: any(r.get("state") == "failed" for r in timing_reports(monitor, frames)), 120), \
        monitor.dump(frames)
    failed = [r for r in timing_reports(monitor, frames) if r.get("state") == "failed"][0]
    assert (failed["error_state"], failed["error_message"]) == \
        ("authentication", "Authentication failed, check password spelling")
    assert poll(lambda: any(e["event_code"] == "CTRL-EVENT-SSID-TEMP-DISABLED" and e["reason"] == "WRONG_KEY"
                            for e in events(monitor, frames)), 60)


def counted(count, start=0):
    return ["wlan0: counted line %06d" % i for i in range(start, start + count)]


def arrived(monitor, since):
    return {m.split(": ", 1)[1] for m in messages(monitor, since) if "counted line" in m}


def wait_all(monitor, since, lines, timeout=60):
    missing = lambda: set(lines) - arrived(monitor, since)  # noqa: E731
    poll(lambda: not missing(), timeout)
    assert not missing(), "%d of %d lines missing, first %s" % (len(missing()), len(lines), sorted(missing())[:3])


def test_no_line_is_lost_to_a_rotation(agent, monitor, agent_files, radio_tools, supplicant_log, syslog, tmp_path):
    pid, since = start(agent, monitor, syslog)
    following = wait_following(syslog, since, pid)
    frames = monitor.mark()
    first = counted(20)
    append(*first)
    wait_all(monitor, frames, first)

    # Renamed: the lines of the new file and those written while no tail ran arrive.
    LOG.rename(LOG.with_name(LOG.name + ".1"))
    renamed = counted(30, 100)
    append(*renamed[:10])
    wait_following(syslog, since, pid, other_than=following)     # the watcher's new tail
    append(*renamed[10:])
    wait_all(monitor, frames, renamed)

    # Copied and cut by the real logrotate.
    conf = tmp_path / "copytruncate.conf"
    conf.write_text("%s {\n    copytruncate\n    rotate 2\n    missingok\n}\n" % LOG)
    truncated = counted(30, 200)
    append(*truncated[:10])
    subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(conf)], check=True, timeout=30)
    append(*truncated[10:])
    wait_all(monitor, frames, truncated)

    # Past 10 MiB: the agent restarts its tail and rotates with its own configuration.
    ROTATION_CONF.write_text("%s {\n    size 1M\n    copytruncate\n    rotate 1\n    missingok\n}\n" % LOG)
    try:
        with LOG.open("a") as log:
            filler = "%.6f: eth9: filler %s\n" % (time.time(), "x" * 200)
            log.write(filler * (10485760 // len(filler) + 10))
        with_filler = counted(10, 400)
        append(*with_filler)
        since_rotation = syslog.mark()
        syslog.wait_for('wpaSupplicant: rotating "%s" with "logrotate /etc/logrotate.d/qvagent_logrot"' % LOG,
                        since=since_rotation, pid=pid, timeout=40)
        later = counted(30, 300)
        for line in later:
            append(line)
            time.sleep(0.05)
        # copytruncate itself loses a line written between the end of its copy and the
        # truncation: it is in neither file, and no reader could have had it. Every line
        # that is on disk must arrive.
        assert poll(lambda: LOG.stat().st_size < 1 << 20, 40), "the log was not truncated"
        kept = LOG.with_name(LOG.name + ".1").read_text(errors="replace") + LOG.read_text(errors="replace")
        written = with_filler + later
        on_disk = [line for line in written if line in kept]
        assert len(on_disk) >= len(written) - 2, "lost by the rotation itself: %s" % sorted(set(written) - set(on_disk))
        wait_all(monitor, frames, on_disk)
    finally:
        ROTATION_CONF.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# A real supplicant: wpa_supplicant (wired driver) on wlan0 authenticates with PEAP
# against hostapd on the peer end, whose own EAP server knows one user.

EAP_USER = "alice"
EAP_PASSWORD = "Peap-Secret-3"

AUTHENTICATOR = """interface=n-wlan0
driver=wired
ieee8021x=1
eap_reauth_period=0
eap_server=1
eap_user_file={users}
ca_cert={ca}
server_cert={cert}
private_key={key}
"""

PEAP_NETWORK = """ap_scan=0
network={{
    key_mgmt=IEEE8021X
    eap=PEAP
    identity="{user}"
    password="{password}"
    ca_cert="{ca}"
    phase2="auth=MSCHAPV2"
    eapol_flags=0
}}
"""


@pytest.fixture
def authenticator(pki, tmp_path):
    """hostapd on n-wlan0 in the peer namespace, the PEAP authenticator of wlan0."""
    users = tmp_path / "eap_users"
    users.write_text('* PEAP\n"%s" MSCHAPV2 "%s" [2]\n' % (EAP_USER, EAP_PASSWORD))
    conf = tmp_path / "hostapd.conf"
    conf.write_text(AUTHENTICATOR.format(users=users, ca=pki["ca"], cert=pki["server"],
                                         key=Path(pki["server"]).with_suffix(".key")))
    output = tmp_path / "hostapd.out"
    with output.open("w") as out:
        hostapd = subprocess.Popen(["ip", "netns", "exec", "peer", "/usr/sbin/hostapd", str(conf)],
                                   stdout=out, stderr=subprocess.STDOUT)
    try:
        assert poll(lambda: "n-wlan0: AP-ENABLED" in output.read_text() or hostapd.poll() is not None, 30) \
            and hostapd.poll() is None, output.read_text()
        yield
    finally:
        hostapd.terminate()
        hostapd.wait(10)


def authenticate(tmp_path, ca, password, outcome):
    """One run of the real supplicant with `password`, writing its "-t -d" log into LOG,
    until the log shows `outcome`; the supplicant is then stopped (it logs its end)."""
    conf = tmp_path / "peap.conf"
    conf.write_text(PEAP_NETWORK.format(user=EAP_USER, password=password, ca=ca))
    start = LOG.stat().st_size

    def written():
        with LOG.open("rb") as log:
            log.seek(start)
            return log.read().decode(errors="replace")

    supplicant = subprocess.Popen(["/usr/sbin/wpa_supplicant", "-D", "wired", "-i", "wlan0", "-c", str(conf),
                                   "-t", "-d", "-f", str(LOG)], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        assert poll(lambda: outcome in written(), 60), \
            "no %s in the supplicant's log:\n%s" % (outcome, "\n".join(
                line for line in written().splitlines() if "CTRL-EVENT" in line or "EAP" in line[:40]))
    finally:
        supplicant.terminate()
        supplicant.wait(10)
    assert poll(lambda: "CTRL-EVENT-TERMINATING" in written(), 30)


def event_codes(monitor, since):
    return [e["event_code"] for e in events(monitor, since)]


def sent_lines_are_lines_of_the_log(monitor, since):
    """Each message is a whole line of the log, sanitized (quotes, backslashes)."""
    lines = {line.replace("\\", "x").replace('"', "'")
             for line in LOG.read_text(errors="replace").splitlines()}
    strays = [m for m in messages(monitor, since) if m not in lines]
    assert not strays, strays[:3]


def test_a_real_supplicant_sends_its_banner_and_eap_events(agent, monitor, agent_files, radio_tools, supplicant_log,
                                                           syslog, pki, authenticator, tmp_path):
    pid, since = start(agent, monitor, syslog)
    wait_following(syslog, since, pid)

    frames = monitor.mark()
    authenticate(tmp_path, pki["ca"], EAP_PASSWORD, "CTRL-EVENT-EAP-SUCCESS")
    assert poll(lambda: "CTRL-EVENT-TERMINATING" in event_codes(monitor, frames), 60), monitor.dump(frames)
    codes = event_codes(monitor, frames)
    sent = messages(monitor, frames)
    assert any(re.search(r"^\d+\.\d+: wpa_supplicant v\d", m) for m in sent), sent[:3]
    for code in ("CTRL-EVENT-EAP-STARTED", "CTRL-EVENT-EAP-METHOD", "CTRL-EVENT-EAP-SUCCESS",
                 "CTRL-EVENT-CONNECTED", "CTRL-EVENT-TERMINATING"):
        assert code in codes, (code, codes)
    assert "CTRL-EVENT-EAP-FAILURE" not in codes
    # The debug flood and the EAPOL frames stay home.
    logged = LOG.read_text(errors="replace").splitlines()
    assert any("RX EAPOL from" in line for line in logged)
    assert not any("RX EAPOL from" in m or "CTRL-EVENT-SUBNET-STATUS-UPDATE" in m for m in sent), sent
    assert len(sent) * 10 < len(logged), (len(sent), len(logged))
    sent_lines_are_lines_of_the_log(monitor, frames)
    assert all((e["source"], e["severity"], e["network_interface_key"]) == ("wpa_supplicant", 4, "wlan0")
               for e in events(monitor, frames))

    frames = monitor.mark()
    authenticate(tmp_path, pki["ca"], "Wrong-" + EAP_PASSWORD, "CTRL-EVENT-EAP-FAILURE")
    assert poll(lambda: "CTRL-EVENT-TERMINATING" in event_codes(monitor, frames), 60), monitor.dump(frames)
    codes = event_codes(monitor, frames)
    for code in ("CTRL-EVENT-EAP-STARTED", "CTRL-EVENT-EAP-METHOD", "CTRL-EVENT-EAP-FAILURE",
                 "CTRL-EVENT-TERMINATING"):
        assert code in codes, (code, codes)
    assert "CTRL-EVENT-EAP-SUCCESS" not in codes and "CTRL-EVENT-CONNECTED" not in codes
    assert not any("RX EAPOL from" in m for m in messages(monitor, frames))
    sent_lines_are_lines_of_the_log(monitor, frames)


# ---------------------------------------------------------------------------
# Environment "prod": the lines read while the server is away come back marked lost.

def counted_events(monitor, since, lost):
    return {unquote(f["json"]["log_message"]).split(": ", 1)[1] for f in monitor.frames(1315, since)
            if f["json"]["lost"] == lost and "counted line" in f["json"]["log_message"]}


def test_lines_of_an_outage_arrive_marked_lost(agent, monitor, agent_files, radio_tools, supplicant_log, syslog):
    agent_files.configure("prod", control_interface="eth0", test_interface="wlan0")
    monitor.configure(reply=REPLY, heartbeat_interval=2)
    since = monitor.mark()
    mark = syslog.mark()
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT), prefix=booted_seconds_ago(600)).pid
    first = monitor.wait_frame(1300, since)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=mark, pid=pid, timeout=30)
    wait_following(syslog, since, pid)
    before = counted(5)
    append(*before)
    assert poll(lambda: counted_events(monitor, since, 0) >= set(before), 60), monitor.dump(since)

    # The outage: the server drops the link and lets the agent connect again without
    # answering its registration while the lines are written.
    monitor.configure(reply=None)
    outage = monitor.mark()
    monitor.close(conn=first["conn"])
    second = monitor.wait_frame(1300, since=outage, timeout=RECONNECT_TIMEOUT)
    during = counted(10, 100)
    for line in during:
        append(line)
        time.sleep(0.2)
    time.sleep(2)           # time for a wrong send: nothing may go out unmarked
    assert not counted_events(monitor, outage, 0) & set(during), "a line of the outage went out unmarked"

    monitor.configure(reply=REPLY)
    monitor.send(registration_reply(), conn=second["conn"])
    assert poll(lambda: counted_events(monitor, outage, 1) >= set(during), 60), (
        sorted(set(during) - counted_events(monitor, outage, 1)), monitor.dump(outage))
    assert not counted_events(monitor, outage, 0) & set(during), "a line of the outage went out unmarked"
    after = counted(5, 200)
    append(*after)
    assert poll(lambda: counted_events(monitor, outage, 0) >= set(after), 60), monitor.dump(outage)
    assert agent.stop(pid) == 0
