"""The supplicant log watcher of the running agent: lines appended to the log that the
interfaces file's "pre-up wpa_supplicant ... -f" line names reach the server as log
events (1315) when they pass the filters, connection attempts show in the configuration
state (1312), and no line is lost to a rename, a copy-and-truncate by the real logrotate
or the agent's own rotation past 10 MiB."""

import subprocess
import time
from pathlib import Path
from urllib.parse import unquote

import pytest

from conftest import poll
from monitor import agent_files, monitor, pki, radio_tools  # noqa: F401
from test_configuration_state import files, start  # noqa: F401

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


def wait_following(syslog, since, pid):
    """Until the watcher's tail has started on the log."""
    assert poll(lambda: subprocess.run(["pgrep", "-f", "tail -F %s" % LOG], capture_output=True).returncode == 0,
                30), "no tail follows the supplicant log"
    time.sleep(1)


def timing_reports(monitor, since):
    return [f["json"] for f in monitor.frames(1312, since) if f["json"].get("key") == "wlan0"]


def test_a_psk_connection_is_timed_and_its_lines_are_sent(agent, monitor, agent_files, radio_tools, supplicant_log,
                                                          syslog):
    pid, since = start(agent, monitor, syslog)
    wait_following(syslog, since, pid)
    frames = monitor.mark()
    append("wlan0: State: DISCONNECTED -> SCANNING",
           "wlan0: Starting radio work 'scan'@0x1 after 0.000012 second wait",
           "wlan0: State: SCANNING -> ASSOCIATING",
           "wlan0: State: ASSOCIATING -> ASSOCIATED",
           "wlan0: State: ASSOCIATED -> 4WAY_HANDSHAKE",
           "wlan0: State: GROUP_HANDSHAKE -> COMPLETED")
    assert poll(lambda: any(r.get("wpa_authentication_duration") is not None for r in timing_reports(monitor, frames)),
                30), monitor.dump(frames)
    reports = timing_reports(monitor, frames)
    assert any(r.get("state") == "start_attempt" and r.get("ts_start") for r in reports)
    done = [r for r in reports if r.get("wpa_authentication_duration") is not None][0]
    assert done["wpa_association_duration"] == 750
    assert done["wpa_authentication_duration"] == 250
    assert poll(lambda: len(events(monitor, frames)) >= 5, 20), monitor.dump(frames)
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
    assert poll(lambda: any(r.get("state") == "failed" for r in timing_reports(monitor, frames)), 30), \
        monitor.dump(frames)
    failed = [r for r in timing_reports(monitor, frames) if r.get("state") == "failed"][0]
    assert (failed["error_state"], failed["error_message"]) == \
        ("authentication", "Authentication failed, check password spelling")
    assert poll(lambda: any(e["event_code"] == "CTRL-EVENT-SSID-TEMP-DISABLED" and e["reason"] == "WRONG_KEY"
                            for e in events(monitor, frames)), 20)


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
    wait_following(syslog, since, pid)
    frames = monitor.mark()
    first = counted(20)
    append(*first)
    wait_all(monitor, frames, first)

    # Renamed: the lines of the new file and those written while no tail ran arrive.
    LOG.rename(LOG.with_name(LOG.name + ".1"))
    renamed = counted(30, 100)
    append(*renamed[:10])
    time.sleep(7)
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
        wait_all(monitor, frames, with_filler + later)
    finally:
        ROTATION_CONF.unlink(missing_ok=True)
