"""System commands (1113) end to end: the agent runs the device's wrapper program
without a shell of its own and streams the output back as 1313 messages between the
states 201 and 301."""

import os
from pathlib import Path

import pytest

from conftest import SBX, poll
from linked_agent import AGENT_ID, linked_agent  # noqa: F401
from monitor import pki  # noqa: F401

FIRST = Path("/usr/local/quorvia/system_command_wrapper.sh")
SECOND = Path("/usr/bin/qvsystem_command_wrapper")
RECORDS = Path(SBX or "/run/sbx", "wrapper")

# Records its argument byte for byte and its parent, then runs the argument as the
# device's wrappers do.
WRAPPER = """#!/bin/sh
dir=${SBX:-/run/sbx}/wrapper
mkdir -p "$dir"
name=$(basename "$0")
printf '%s' "$1" > "$dir/$name.arg"
echo "$PPID" > "$dir/$name.ppid"
exec /bin/sh -c "$1"
"""


def install(*paths):
    for path in (FIRST, SECOND):
        path.unlink(missing_ok=True)
    for path in paths:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(WRAPPER)
        path.chmod(0o755)


def recorded(wrapper, what):
    path = RECORDS / ("%s.%s" % (wrapper.name, what))
    return path.read_bytes() if path.exists() else None


@pytest.fixture
def admin(linked_agent):
    install(FIRST, SECOND)
    linked_agent.ensure_running()
    yield linked_agent
    install()
    for path in RECORDS.glob("*"):
        path.unlink()


def run(admin, command, timeout=None, wait=60):
    """Sends one system command; its 1313 messages once the final state is there."""
    since = admin.monitor.mark()
    message = {"command": 1113, "system_command": command}
    if timeout is not None:
        message["timeout"] = timeout
    admin.monitor.send(message)
    return admin.wait_messages(1313, lambda m: any(x.get("command_state") == 301 for x in m), since=since,
                               timeout=wait)


def outputs(messages):
    return [m["command_output"] for m in messages if "command_output" in m]


def states(messages):
    return [{k: v for k, v in m.items() if k != "timestamp"} for m in messages if "command_state" in m]


STARTED = {"command": 1313, "command_state": 201, "agent_id": AGENT_ID}
ENDED = {"command": 1313, "command_state": 301, "agent_id": AGENT_ID}


def ended(code, aux, text):
    return {**ENDED, "error_code": code, "error_code_aux": aux, "error_message": text}


def test_echo_gives_started_its_line_and_ended_without_error_fields(admin):
    messages = run(admin, "echo hi")
    assert [m.get("command_state", "line") for m in messages] == [201, "line", 301]
    assert outputs(messages) == ["hi"]
    assert states(messages) == [STARTED, ENDED]
    assert recorded(FIRST, "arg") == b"cd /usr/local/quorvia/ && echo hi"
    assert "lost" not in messages[1]


def test_a_nonzero_exit_ends_in_699_with_the_status(admin):
    messages = run(admin, "echo out; echo err >&2; exit 2")
    assert outputs(messages) == ["out", "err"]
    assert states(messages) == [STARTED, ended(699, 2, "nonzero exit")]


def test_quotes_substitutions_and_separators_reach_the_wrapper_as_one_argument(admin, syslog):
    probe = Path("/tmp/injected")
    probe.unlink(missing_ok=True)
    command = ("printf '%s|' \"dq\" 'sq' \\\\ `echo tick` $(echo dollar); echo \"'\"; "
               "echo '\"; touch /tmp/injected; \"'\necho second")
    messages = run(admin, command)
    assert recorded(FIRST, "arg") == ("cd /usr/local/quorvia/ && " + command).encode()
    # The wrapper's parent is the agent itself: no shell ran in between.
    assert int(recorded(FIRST, "ppid")) == admin.pid
    assert not probe.exists()
    # The output is relayed read by read: the printf and the echo after it are two writes,
    # which a busy machine may hand over in two reads.
    tail = ["\"; touch /tmp/injected; \"", "second"]
    assert outputs(messages) in (["dq|sq|\\|tick|dollar|'"] + tail, ["dq|sq|\\|tick|dollar|", "'"] + tail)
    assert states(messages)[-1] == ENDED
    syslog.wait_for('systemCommand: Executing command: "/usr/local/quorvia/system_command_wrapper.sh '
                    '"cd "/usr/local/quorvia/" && %s" 2>&1"' % command, pid=admin.pid)


def test_a_30_kb_command_arrives_whole(admin):
    command = "echo " + "x" * 30000
    messages = run(admin, command)
    assert recorded(FIRST, "arg") == ("cd /usr/local/quorvia/ && " + command).encode()
    assert outputs(messages) == ["x" * 30000]


def test_a_long_output_arrives_whole_and_in_order(admin):
    # Far more lines than the output buffer holds at once: the command waits for room
    # instead of losing lines.
    # (A line that a read of the pipe cuts goes out as two lines, as it always has.)
    messages = run(admin, "seq 1 20000", wait=120)
    lines = outputs(messages)
    assert "".join(lines) == "".join(str(n) for n in range(1, 20001))
    assert 20000 <= len(lines) < 20000 + 10
    assert states(messages) == [STARTED, ENDED]


def sleeps():
    found = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                argv = (p / "cmdline").read_bytes().split(b"\0")
                stat = (p / "stat").read_text()
            except OSError:
                continue
            if argv[:2] == [b"sleep", b"600"] and stat[stat.rindex(")") + 2] != "Z":
                found.append(int(p.name))
    return found


def test_a_silent_command_times_out_with_692_and_is_ended(admin):
    messages = run(admin, "sleep 600", timeout=2, wait=60)
    assert outputs(messages) == ["Time out"]
    assert states(messages) == [STARTED, ended(692, 0, "command time out")]
    assert poll(lambda: not sleeps(), 30), "sleep still running: %s" % sleeps()


def test_a_text_timeout_gives_694(admin):
    messages = run(admin, "echo hi", timeout="2")
    assert outputs(messages) == []
    assert states(messages) == [STARTED, ended(694, 0, "get options failed")]


def test_the_second_wrapper_serves_alone_and_without_both_the_command_gives_695(admin):
    install(SECOND)
    messages = run(admin, "echo two")
    assert outputs(messages) == ["two"]
    assert recorded(SECOND, "arg") == b"echo two"
    assert states(messages) == [STARTED, ENDED]

    install()
    messages = run(admin, "echo none")
    assert outputs(messages) == []
    assert states(messages) == [STARTED, ended(695, 0, "popen failed")]
