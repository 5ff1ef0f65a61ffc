"""The agent's heartbeat (1301) and the watchdog of the server's silence, against the
test monitoring server."""

import json
import re
import time

from conftest import Syslog, logged_at, peer_link, poll, stamp_epoch  # noqa: F401
from monitor import (CONNECT_TIMEOUT, RECONNECT_TIMEOUT, agent_files, heartbeat_gatherings, monitor, pki,  # noqa: F401
                     radio_tools)

AGENT_ID = 4242
HEARTBEAT_MEMBERS = ["command", "agent_id", "thread_count", "test_count", "uptime", "loads", "totalram", "freeram",
                     "sharedram", "bufferram", "totalswap", "freeswap", "procs", "totalhigh", "freehigh", "mem_unit",
                     "performance_metrics", "timestamp", "network_interfaces", "lost"]
WIRED_MEMBERS = ["key", "rx_rate", "tx_rate"]
WIRELESS_MEMBERS = WIRED_MEMBERS + ["wifi_profile_id"]
WIFI_FACTS = ["signal_level", "link_quality", "channel", "bit_rate"]


# One turn of the heartbeat: its 2 s of sleep and a gathering (two 1-s CPU samples and the
# interface facts), with a margin for a busy machine.
HEARTBEAT_TURN = 6
# How long the test watches a closed control channel for heartbeats.
CLOSED_WATCH = 20
# What the TLS link's reader logs when it closes the link.
LINK_CLOSED = re.compile(r"^server2agentRead: closing socket\.\.\.$")


def after(records, record, pattern):
    """The records matching pattern that come after `record` in the agent's log."""
    return [r for r in records[records.index(record) + 1:] if Syslog.matches(r, pattern)]


def reply_sent(monitor, since=0):
    """The time the server answered the registration."""
    sent = poll(lambda: [r for r in monitor.records(since, "sent") if '"command":1100' in r.get("text", "")]
                or None, CONNECT_TIMEOUT)
    assert sent, monitor.dump(since)
    return sent[0]["t"]


def check_heartbeat(frame):
    message = frame["json"]
    assert list(message) == HEARTBEAT_MEMBERS, message
    assert message["command"] == 1301
    assert message["agent_id"] == AGENT_ID
    assert message["thread_count"] > 0
    assert message["test_count"] == 0
    assert message["uptime"] > 0
    assert len(message["loads"]) == 3 and all(load >= 0 for load in message["loads"])
    assert 0 < message["freeram"] <= message["totalram"]
    assert message["procs"] > 0 and message["mem_unit"] > 0
    metrics = message["performance_metrics"]
    assert list(metrics) == ["cpu_utilization", "memory_utilization", "disk_utilization"]
    assert all(0 <= value <= 100 for value in metrics.values()), metrics
    assert 0 < metrics["memory_utilization"]
    # Stamped when taken: before the server had it, and not long before.
    assert frame["t"] * 1000 - 600000 < message["timestamp"] <= frame["t"] * 1000, (message["timestamp"], frame["t"])
    assert message["lost"] == 0
    interfaces = message["network_interfaces"]
    assert interfaces, message
    for interface in interfaces:
        members = list(interface)
        if members == WIRED_MEMBERS:
            continue
        assert members in (WIRELESS_MEMBERS, WIRELESS_MEMBERS + WIFI_FACTS), interface
        assert interface["wifi_profile_id"] is None
    assert all(interface["rx_rate"] >= 0 and interface["tx_rate"] >= 0 for interface in interfaces)
    return message


def test_heartbeats_follow_the_registration_every_two_seconds_plus_their_gathering(agent, monitor, agent_files,
                                                                                 radio_tools):
    agent_files.configure()
    monitor.configure(heartbeat_interval=2)    # the server speaks: the link stays up
    started = agent.start(*monitor.tls_args())
    monitor.wait_frame(1300)
    answered = reply_sent(monitor)

    beats = poll(lambda: monitor.frames(1301) if len(monitor.frames(1301)) >= 4 else None, 120)
    assert beats, monitor.dump()
    assert all(beat["t"] >= answered for beat in beats), "a heartbeat before the registration reply"
    for beat in beats:
        check_heartbeat(beat)
    # 2 s of sleep plus the gathering (two 1-s CPU samples) between two heartbeats, by
    # their own time stamps; the WiFi facts come from stand-ins, whose cost is the
    # machine's, not the agent's: it is left out. One gathering per gap.
    gaps = heartbeat_gatherings([beat["json"]["timestamp"] for beat in beats])
    assert all(1.9 <= gap and gap - tools <= 6 and rounds == 1 for gap, tools, rounds in gaps), gaps
    # One link all along: the server's heartbeats keep the watchdog quiet.
    assert len(monitor.records(0, "open")) == 1
    assert monitor.records(0, "close") == []
    assert agent.stop(started.pid) == 0


def test_a_silent_server_makes_the_agent_reconnect_after_ten_seconds(agent, monitor, agent_files, syslog):
    agent_files.configure()
    monitor.configure(heartbeat_interval=0)    # the server never speaks after its reply
    since = syslog.mark()
    started = agent.start(*monitor.tls_args())
    monitor.wait_frame(1300)
    answered = reply_sent(monitor)

    closed = poll(lambda: monitor.records(0, "close") or None, 60)
    assert closed, monitor.dump()
    assert closed[0]["t"] > answered
    assert closed[0]["by"] == "agent"
    noticed = syslog.wait_for("*serverHeartbeat: heartbeat hasn't been received from server for 10 seconds "
                              "(limit: 10, socketState: 0).", since=since, pid=started.pid)
    # The silence by the agent's own log: from taking the reply to giving up, 10 to 12.5 s
    # (its log's time stamps are whole seconds).
    registered = syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=started.pid)
    silence = (logged_at(noticed) - logged_at(registered)) % 86400
    assert 10 <= silence <= 13, (silence, registered["raw"], noticed["raw"])
    # The link is closed at once: within 2 s of giving up, by the same log.
    closing = poll(lambda: after(syslog.records(since, pid=started.pid), noticed, LINK_CLOSED), 60)
    assert closing, syslog.dump(since)
    assert (logged_at(closing[0]) - logged_at(noticed)) % 86400 <= 2, (noticed["raw"], closing[0]["raw"])

    # The agent comes back and registers again.
    mark = monitor.mark()
    monitor.wait_frame(1300, since=mark, timeout=RECONNECT_TIMEOUT)
    assert len(syslog.find(re.compile(r"^\*serverHeartbeat: heartbeat hasn't been received"), since,
                           pid=started.pid)) == 1
    assert agent.stop(started.pid) == 0


def test_heartbeats_stop_while_no_control_interface_is_up_and_resume_with_it(
        agent, monitor, agent_files, syslog, peer_link):
    agent_files.configure()
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.tls_args()).pid
    monitor.wait_frame(1301)
    syslog.wait_for("checkNetThread: control interface \"eth0\" is up. globalControlChannelState changed to "
                    "SERVER_CONTROL_CHANNEL_OPEN", since=since, pid=pid)

    # Both links down: no interface can carry the server link, the control channel
    # closes and the heartbeat stops (a turn already gathering may still finish).
    peer_link("wlan0", "down")
    peer_link("eth0", "down")
    closed = syslog.wait_for("checkNetThread: \"eth0\" control interface down. globalControlChannelState changed to "
                             "SERVER_CONTROL_CHANNEL_CLOSED", since=since, pid=pid)
    time.sleep(CLOSED_WATCH)        # ten heartbeat periods: none may be taken
    taken = re.compile(r'^agent2serverWrite: \(bufferCount\d+: \d+\) \{"command":1301,')
    watched = after(syslog.records(since, pid=pid), closed, taken)

    # The control interface is back: the channel opens, the link is built again through
    # it and the heartbeats go on.
    mark = monitor.mark()
    reopened = time.time()
    peer_link("eth0", "up")
    syslog.wait_for("checkNetThread: \"eth0\" control interface up. globalControlChannelState changed to "
                    "SERVER_CONTROL_CHANNEL_OPEN", since=since, pid=pid)
    monitor.wait_frame(1300, since=mark, timeout=RECONNECT_TIMEOUT)
    # (A heartbeat taken into the outage may come back first, replayed with "lost":1.)
    monitor.wait_frame(1301, since=mark, timeout=CONNECT_TIMEOUT, where=lambda m: m.get("lost") == 0)
    assert agent.stop(pid) == 0

    # Every heartbeat taken while the channel was closed, wherever it ended up (logged as
    # not sent, or sent once the link was back), carries a stamp within one turn of the
    # closing: the turn already gathering when it came (its line's stamp is a whole second).
    made = [json.loads(r["msg"].split(") ", 1)[1])["timestamp"] for r in after(syslog.records(since, pid=pid), closed,
                                                                               taken)]
    made += [frame["json"]["timestamp"] for frame in monitor.frames(1301)]
    latest = stamp_epoch(closed) + 1 + HEARTBEAT_TURN
    late = sorted(stamp for stamp in made if latest * 1000 < stamp < reopened * 1000)
    assert not late, (closed["raw"], latest, reopened, late)
    # The agent's log in its order: while the channel was closed, at most the heartbeat
    # already queued and the one of a turn already gathering.
    assert len(watched) <= 2, syslog.dump(since)
