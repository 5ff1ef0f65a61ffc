"""The server name's lookup and the agent's stop: a lookup that the name servers never
answer is abandoned at the stop, on the WebSocket link and on the TCP/TLS link."""

import re
import subprocess
import time

import pytest

from pathlib import Path

from conftest import SILENT, SILENT2
from monitor import TCP_PORT, TLS_PORT, WSS_PORT, agent_files, pki  # noqa: F401

RESOLV_CONF = Path("/etc/resolv.conf")
SERVER = "mon.test.lan"
# A stop ends the agent within this many seconds; a lookup of two silent name servers
# holds a stop-blind link for about 20 s (5 s for each of two tries of each server).
STOP_SECONDS = 5
FAILED_TRIALS = re.compile(r"failed trials to stop all threads")

WEBSOCKET_LOOKUP_FAILED = re.compile(r"^\*websocketStart: (getaddrinfo|lws_client_connect_via_info) failed")
TCP_LOOKUP_FAILED = re.compile(r"^\*tcpConnect: getaddrinfo failed \(")

LINKS = {
    # the agent's server arguments, the line after which the link's lookup begins (None:
    # the agent's first), and the line its link logs when the lookup has failed
    "websocket": ((SERVER, "", "", str(WSS_PORT)), None, WEBSOCKET_LOOKUP_FAILED),
    # The WebSocket side's lookup fails first, then the TLS link looks the name up.
    "tls": ((SERVER, str(TCP_PORT), str(TLS_PORT), str(WSS_PORT)), WEBSOCKET_LOOKUP_FAILED, TCP_LOOKUP_FAILED),
}
# The lookups before the stop: up to two of 20 s, and the random delays before them.
LOOKUP_TIMEOUT = 120


@pytest.fixture
def silent_name_servers():
    """Two name servers that never answer (the peer drops what goes to them)."""
    saved = RESOLV_CONF.read_text()
    RESOLV_CONF.write_text("nameserver %s\nnameserver %s\n" % (SILENT, SILENT2))
    yield
    RESOLV_CONF.write_text(saved)


def first_query():
    """A capture that ends at the first name query the sandbox sends."""
    capture = subprocess.Popen(["tcpdump", "-l", "-n", "-i", "eth0", "-c", "1", "udp", "dst", "port", "53"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    # tcpdump says so on stderr once it listens.
    lines = []
    while not lines or "listening on" not in lines[-1]:
        lines.append(capture.stderr.readline())
        assert lines[-1], "".join(lines)
    return capture


@pytest.mark.parametrize("during", [True, False], ids=["during-lookup", "after-lookup"])
@pytest.mark.parametrize("link", list(LINKS))
def test_a_stop_during_the_servers_lookup_ends_the_agent_at_once(agent, agent_files, syslog,  # noqa: F811
                                                                  silent_name_servers, link, during):
    arguments, lookup_begins, lookup_failed = LINKS[link]
    agent_files.configure()
    since = syslog.mark()
    capture = first_query() if lookup_begins is None else None
    try:
        pid = agent.start(*arguments).pid
        if lookup_begins is not None:
            syslog.wait_for(lookup_begins, since=since, pid=pid, timeout=LOOKUP_TIMEOUT)
            capture = first_query()
        # The first query leaves within the random delay before a connect (up to 10 s);
        # a query missed by a capture that began late is sent again 5 s later.
        try:
            capture.wait(60)
        except subprocess.TimeoutExpired:
            pytest.fail("no name query within 60 s:\n" + syslog.dump(since), pytrace=False)
    finally:
        if capture is not None:
            if capture.poll() is None:
                capture.kill()
            capture.wait()
            capture.stdout.close()
            capture.stderr.close()
    if during:
        time.sleep(1)  # the stop comes 1 s into the lookup
        assert not syslog.find(lookup_failed, since, pid=pid)
    else:
        # The control: the same stop once the lookup has failed by itself.
        syslog.wait_for(lookup_failed, since=since, pid=pid, timeout=LOOKUP_TIMEOUT)
    stopped = time.monotonic()
    assert agent.stop(pid, timeout=60) == 0
    took = time.monotonic() - stopped
    assert took <= STOP_SECONDS, "the stop took %.1f s:\n%s" % (took, syslog.dump(since))
    assert not syslog.find(FAILED_TRIALS, since, pid=pid)
