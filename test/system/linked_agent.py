"""One agent registered with one monitoring server for a whole test module: the
administration tests (system commands, terminal sessions) share it, and each test finds
it running (a fresh one when a test has ended it)."""

import pytest

import monitor

AGENT_ID = 4242


def linked_session(agent_binary, pki, state="monitor", prepare=None):
    """The agent's files (as `prepare(files)` writes them, else the defaults), a live
    server and the agent as monitor.Linked; all of it undone at the end."""
    return monitor.linked_agent(agent_binary, pki, AGENT_ID, state=state, prepare=prepare)


@pytest.fixture(scope="module")
def linked_agent(agent_binary, pki):
    with linked_session(agent_binary, pki) as link:
        yield link
