"""The lost-result replay: heartbeats taken while the agent is cut off from its server
come back after the outage, marked "lost":1, from the writer's ring and from the agent
log that the syslog daemon writes; and the rotation of that log."""

import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

from conftest import poll, stamp_epoch
from monitor import (ADDRESS, CONNECT_TIMEOUT, PROD_TCP_PORT, RECONNECT_TIMEOUT, agent_files,  # noqa: F401
                     heartbeat_gatherings, monitor, pki, radio_tools)

AGENT_UUID = "6f1c2d3e-0000-4000-8000-00000000a6e1"
AGENT_ID = 4242
AGENT_LOG = Path("/var/log/quorvia/quorvia-agent.log")
# The writers' rotation configuration: the first of these that exists.
ROTATION_CONFS = [Path("/etc/quorvia/quorvia-agent_logrot"), Path("/usr/local/quorvia/quorvia-agent_logrot")]
START_FILE = Path("/var/log/quorvia/quorvia-agent_startimestamp.txt")
STOP_FILE = Path("/var/log/quorvia/quorvia-agent_stoptimestamp.txt")
# A message the writer could not send, logged whole into the agent log.
LOST_INTERVAL = 0.2             # seconds between two replayed messages, as the reply asks
NOT_SENT = re.compile(r"^agent2serverWrite: \(bufferCount[15]: \d+\) (\{\"command\":1301,.*)$")


def now_ms():
    return int(time.time() * 1000)


def heartbeats(monitor, lost):
    return {frame["json"]["timestamp"] for frame in monitor.frames(1301) if frame["json"]["lost"] == lost}


def cut_off(monitor, syslog, pid, conn, taken):
    """The outage: the server drops the link `conn` and lets the agent connect again but
    never answers its registration, until the agent has taken `taken` heartbeats. Returns
    the server's and the log's marks of its start and the new connection's 1300."""
    monitor.configure(reply=None)
    outage_mark = monitor.mark()
    outage_log = syslog.mark()
    monitor.close(conn=conn)
    second = monitor.wait_frame(1300, since=outage_mark, timeout=RECONNECT_TIMEOUT)
    assert poll(lambda: len(syslog.find(NOT_SENT, outage_log, pid=pid)) >= taken, 300), \
        "no heartbeat was taken during the outage"
    return outage_mark, outage_log, second


def test_heartbeats_of_an_outage_come_back_marked_lost(agent, monitor, agent_files, syslog, radio_tools):
    agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
    for path in (START_FILE, STOP_FILE):
        path.unlink(missing_ok=True)
    reply = {"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": int(LOST_INTERVAL * 1000)}
    monitor.configure(reply=reply, heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT)).pid
    first = monitor.wait_frame(1300)
    assert poll(lambda: len(heartbeats(monitor, 0)) >= 3 or None, 120), monitor.dump()

    # The outage, while the agent takes eight heartbeats (about 20 s).
    outage_mark, outage_log, second = cut_off(monitor, syslog, pid, first["conn"], 8)

    # The server answers at last: the first delivery ends the outage and starts the replay.
    back = now_ms()
    answering = monitor.mark()
    monitor.configure(reply=reply)
    monitor.send({"command": 1100, **reply, "timestamp": back}, conn=second["conn"])
    answered = [r for r in monitor.records(answering, "sent", conn=second["conn"]) if '"command":1100' in r["text"]]
    assert answered, monitor.dump(answering)

    # Every heartbeat the writer could not send arrives marked lost. (The writer also
    # logs whole the first messages after its start, before its first delivery.)
    not_sent = {json.loads(NOT_SENT.match(rec["msg"]).group(1))["timestamp"]
                for rec in syslog.find(NOT_SENT, outage_log, pid=pid)}
    assert poll(lambda: not_sent <= heartbeats(monitor, 1) or None, 120), (
        sorted(not_sent - heartbeats(monitor, 1)), monitor.dump(outage_mark))
    assert not not_sent & heartbeats(monitor, 0), "a heartbeat taken during the outage went out unmarked"
    replayed = [frame for frame in monitor.frames(1301) if frame["json"]["lost"] == 1]
    assert all(frame["json"]["agent_id"] == AGENT_ID for frame in replayed)
    # Paced by the lost interval (200 ms), never faster, counted from the replay's own
    # start: the n-th message it queues can reach the server no sooner than n lost
    # intervals after that start. The replay cannot have begun before the reply that ended
    # the outage was on its way (the server's own time, as its frames' "t") nor before the
    # second of its start line's stamp; the later of the two is the anchor. The agent's log
    # stamps and the server's times are both the system's wall clock. The server reading
    # late only makes a message look later.
    begun = syslog.wait_for("lostStrings: started!!", since=outage_log, pid=pid)
    start = max(answered[0]["begun"], stamp_epoch(begun))
    times = sorted(frame["t"] for frame in monitor.frames(1301, since=outage_mark) if frame["json"]["lost"] == 1)
    assert len(times) >= 8, times
    early = [(n, round(at - start, 3)) for n, at in enumerate(times) if at < start + n * LOST_INTERVAL - 0.01]
    assert not early, ("replayed faster than one message per %s s: (n, seconds after the start) %s; "
                       "the reply went out at %.3f, %s" % (LOST_INTERVAL, early, answered[0]["begun"],
                                                           begun["raw"].strip()))

    # Whatever the server saw, marked or not, leaves no gap: none of the heartbeats the
    # agent made between the first and the last one delivered is missing.
    assert poll(lambda: START_FILE.read_text() == "0\n" and STOP_FILE.read_text() == "0\n" or None, 120), (
        START_FILE.read_text(), STOP_FILE.read_text())
    # By their own time stamps, and with what the stand-in WiFi tools cost each gathering
    # left out; the stand-ins' records also show one gathering per gap.
    seen = sorted(heartbeats(monitor, 0) | heartbeats(monitor, 1))
    gaps = heartbeat_gatherings(seen)
    assert all(gap - tools <= 6 and rounds == 1 for gap, tools, rounds in gaps), gaps
    syslog.wait_for("lostStrings: exiting...", since=since, pid=pid)
    assert agent.stop(pid) == 0


DAY_MS = 86400 * 1000
# A line the writer logged whole because it did not send the message: a result,
# heartbeat, log event or configuration state, the kinds the replay sends again.
NOT_SENT_REPLAYED = re.compile(r"^agent2serverWrite: \(bufferCount[15]: \d+\) (\{\"command\":13(?:01|11|12|15),.*)$")


def replayed_kinds(monitor, lost):
    return {(frame["json"]["command"], frame["json"]["timestamp"])
            for command in (1301, 1311, 1312, 1315) for frame in monitor.frames(command)
            if frame["json"].get("lost") == lost}


def test_an_outage_ended_by_the_agent_setting_its_clock_back_is_resent_whole(agent, monitor, agent_files, syslog,
                                                                             radio_tools, shifted_clock):
    agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
    for path in (START_FILE, STOP_FILE):
        path.unlink(missing_ok=True)
    reply = {"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": int(LOST_INTERVAL * 1000)}
    # The server's clock runs a day ahead: the agent follows it at its registration
    # (through the date stand-in, which moves the clock of this agent alone).
    monitor.configure(reply=reply, heartbeat_interval=2, clock_offset_ms=DAY_MS)
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT), prefix=shifted_clock.prefix).pid
    first = monitor.wait_frame(1300)
    assert poll(lambda: abs(shifted_clock.offset - 86400) < 60 or None, 60), shifted_clock.offset
    assert poll(lambda: sum(t > now_ms() + DAY_MS // 2 for t in heartbeats(monitor, 0)) >= 3 or None, 120), \
        monitor.dump()

    outage_mark, outage_log, second = cut_off(monitor, syslog, pid, first["conn"], 5)

    # The server's clock is right again: its reply sets the agent's clock back a day,
    # and the first delivery after it ends the outage.
    monitor.configure(reply=reply, clock_offset_ms=0)
    monitor.send({"command": 1100, **reply, "timestamp": now_ms()}, conn=second["conn"])
    assert poll(lambda: abs(shifted_clock.offset) < 60 or None, 60), shifted_clock.offset
    syslog.wait_for("lostStrings: started!!", since=outage_log, pid=pid, timeout=60)

    # Every message the outage took on the day-ahead clock comes back marked lost, the
    # latest of them (the one the stop file holds) too. (The writer also logs whole the
    # first message it delivers after the outage.)
    syslog.wait_for("lostStrings: exiting...", since=outage_log, pid=pid, timeout=120)
    not_sent = set()
    for rec in syslog.find(NOT_SENT_REPLAYED, outage_log, pid=pid):
        message = json.loads(NOT_SENT_REPLAYED.match(rec["msg"]).group(1))
        if message["timestamp"] > now_ms() + DAY_MS // 2:
            not_sent.add((message["command"], message["timestamp"]))
    not_sent -= replayed_kinds(monitor, 0)
    assert len(not_sent) >= 5, not_sent
    assert poll(lambda: not_sent <= replayed_kinds(monitor, 1) or None, 30), (
        "not resent: %s (the outage's last: %s)" % (sorted(not_sent - replayed_kinds(monitor, 1)), max(
            t for _, t in not_sent)))
    assert agent.stop(pid) == 0


@pytest.mark.parametrize("rotation_conf", ROTATION_CONFS, ids=["etc", "usr-local"])
def test_the_writer_rotates_an_agent_log_over_ten_mib(agent, monitor, agent_files, syslog, rotation_conf):
    agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
    for path in ROTATION_CONFS:
        assert not path.exists()
    agent_files.write(rotation_conf, "%s {\n    size 10M\n    rotate 1\n    missingok\n    nocompress\n}\n" % AGENT_LOG)
    AGENT_LOG.parent.mkdir(parents=True, exist_ok=True)
    with AGENT_LOG.open("a") as log:
        log.write(("Dec 12 10:00:00 sandbox kernel: filler line to make the agent log large\n") * 150000)
    assert AGENT_LOG.stat().st_size > 10485760
    rotated = AGENT_LOG.with_name(AGENT_LOG.name + ".1")
    rotated.unlink(missing_ok=True)
    monitor.configure(reply={"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": 200}, heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT)).pid
    monitor.wait_frame(1300)
    monitor.wait_frame(1301)

    # The writer looks at the log's size every 102 turns; each message it takes is a
    # turn: a server heartbeat without a time makes the agent send an error. Not while
    # the replay that its first delivery started is still running: the look then comes
    # with a later message or time-out.
    for _ in range(110):
        monitor.send({"command": 1101})
    syslog.wait_for(re.compile(r"^agent2serverWrite: rotating[12] with logrotate %s$" % re.escape(str(rotation_conf))),
                    since=since, pid=pid, timeout=60)
    syslog.wait_for("rotateLog: rotateCommand: logrotate %s" % rotation_conf, since=since, pid=pid)
    syslog.wait_for("rotateLog: exiting...", since=since, pid=pid)
    syslog.assert_absent(re.compile(r"^\*rotateLog: "), since=since, pid=pid)
    assert rotated.stat().st_size > 10485760
    # The syslog daemon goes on in a new file, which the next look finds small.
    assert poll(lambda: AGENT_LOG.exists() and AGENT_LOG.stat().st_size < 1048576 or None, 30)
    for _ in range(110):
        monitor.send({"command": 1101})
    assert poll(lambda: len(monitor.frames(1350, since=0)) >= 220 or None, 90)
    assert len(syslog.find(re.compile(r"^agent2serverWrite: rotating"), since, pid=pid)) == 1
    assert agent.stop(pid) == 0
    rotated.unlink(missing_ok=True)


def test_a_result_whose_line_feed_a_power_cut_took_is_resent_after_the_next_start(agent, monitor, agent_files, syslog,
                                                                                    radio_tools):
    agent_files.configure("prod", uuid=AGENT_UUID, control_interface="eth0", test_interface="wlan0")
    for path in (START_FILE, STOP_FILE):
        path.unlink(missing_ok=True)
    reply = {"agent_id": AGENT_ID, "timestamp": "now", "lost_interval": int(LOST_INTERVAL * 1000)}
    monitor.configure(reply=reply, heartbeat_interval=2)
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT)).pid
    first = monitor.wait_frame(1300)
    assert poll(lambda: len(heartbeats(monitor, 0)) >= 3 or None, 120), monitor.dump()

    # The outage: the server drops the link and never answers the agent's registration
    # again, while the agent takes heartbeats it cannot send.
    monitor.configure(reply=None)
    outage_log = syslog.mark()
    monitor.close(conn=first["conn"])
    assert poll(lambda: len(syslog.find(NOT_SENT, outage_log, pid=pid)) >= 4, 300), \
        "no heartbeat was taken during the outage"

    # The power fails: the agent ends at once, and the agent log keeps its last result's
    # line up to the closing "}" only; its line feed and what followed are lost.
    os.kill(pid, signal.SIGKILL)
    assert agent.wait_exit(pid) == -signal.SIGKILL
    syslog.barrier()
    not_sent = {json.loads(NOT_SENT.match(rec["msg"]).group(1))["timestamp"]
                for rec in syslog.find(NOT_SENT, outage_log, pid=pid)}
    lines = re.compile(rb"^.* qvagent_prod\[%d\]: (.*)$" % pid, re.M)
    last = [m for m in lines.finditer(AGENT_LOG.read_bytes()) if NOT_SENT.match(m.group(1).decode())][-1]
    cut = last.end()
    with AGENT_LOG.open("r+b") as log:
        log.truncate(cut)
    last_result = json.loads(NOT_SENT.match(last.group(1).decode()).group(1))
    assert last_result["timestamp"] in not_sent

    # The next start: the system logger writes its first line right after that "}".
    monitor.configure(reply=reply)
    restarted = monitor.mark()
    since = syslog.mark()
    pid = agent.start(ADDRESS, str(PROD_TCP_PORT)).pid
    assert poll(lambda: AGENT_LOG.stat().st_size > cut or None, 30)
    log = AGENT_LOG.read_bytes()
    next_start = re.compile(rb"\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ qvagent_prod\[%d\]: " % pid)
    assert next_start.match(log, cut), log[last.start():][:2000]

    # Every heartbeat of the outage comes back marked lost, the one on that line too.
    syslog.wait_for("lostStrings: exiting...", since=since, pid=pid, timeout=120)
    assert poll(lambda: not_sent <= heartbeats(monitor, 1) or None, 60), (
        sorted(not_sent - heartbeats(monitor, 1)), last_result["timestamp"], monitor.dump(restarted))
    assert agent.stop(pid) == 0
