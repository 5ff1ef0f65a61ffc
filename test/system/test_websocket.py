"""The WebSocket link against the test monitoring server's wss endpoint: registration
over wss first, the fallback to TLS when the WebSocket cannot be used and the way
back, reconnection, message sizes and fragments, bursts, the CA rules and the
terminate command."""

import json
import re
import time

import pytest

from pathlib import Path

from conftest import PID_FILE, poll
from monitor import (ADDRESS, CONNECT_TIMEOUT, RECONNECT_TIMEOUT, WSS_PORT, agent_files,  # noqa: F401
                     monitor, pki)
from test_link import AGENT_ID, AGENT_UUID, check_registration, routed, server_error

# The first context waits the random delay (1 to 10 s); a fallback can add a second one.
FALLBACK_TIMEOUT = 2 * CONNECT_TIMEOUT


LEVEL_FILE = Path("/usr/local/quorvia/logging_level.txt")


@pytest.fixture
def registered_files(agent_files):
    agent_files.configure(uuid=AGENT_UUID, name="sandbox-agent \"quoted\"")
    agent_files.write(LEVEL_FILE, json.dumps({"level": 1}))
    return agent_files


def test_registers_over_wss_first_and_the_fallback_reader_ends(agent, monitor, registered_files, syslog,
                                                               version_info):
    monitor.configure(heartbeat_interval=2)
    since = syslog.mark()
    pid = agent.start(*monitor.all_args()).pid

    registration = monitor.wait_frame(1300)
    assert registration["transport"] == "wss"
    check_registration(registration, version_info)
    syslog.wait_for("server2agentRead: Initial WebSocket connection successful, no TCP fallback...",
                    since=since, pid=pid)
    syslog.wait_for("main: setting agent UID: %d" % AGENT_ID, since=since, pid=pid)
    heartbeat = monitor.wait_frame(1301, conn=registration["conn"])
    assert heartbeat["json"]["agent_id"] == AGENT_ID
    syslog.wait_for(re.compile(r'^ws_writeJson: \{"command":1301,'), since=since, pid=pid)
    assert [r["transport"] for r in monitor.records(event="open")] == ["wss"]
    assert agent.stop(pid) == 0
