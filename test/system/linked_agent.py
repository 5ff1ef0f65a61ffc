"""One agent registered with one monitoring server for a whole test module: the
administration tests (system commands, terminal sessions) share it, and each test finds
it running (a fresh one when a test has ended it)."""

import pytest

import monitor

AGENT_ID = 4242


@pytest.fixture(scope="module")
def linked_agent(agent_binary, pki):
    with monitor.linked_agent(agent_binary, pki, AGENT_ID) as link:
        yield link
