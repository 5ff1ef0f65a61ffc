"""The VoIP test end to end: test commands (1110, type 8) from the test monitoring server,
our qvvoip placing a real call across the sandbox's wlan0 veth to a qvvoip in the peer
namespace (or answering one from there), and the result (1311) and test states (1310) the
server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import glob
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, SBX, poll
from monitor import linked_agent, pki, processes_named  # noqa: F401
from test_ping import AGENT_ID

VOIP_TOOL = "/usr/bin/qvvoip"
PEER_WLAN = "10.77.2.1"
AGENT_WLAN = "10.77.2.2"
PORT = 12001
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "scheduled_qv_test_template_id", "agent_id",
                  "sequence_number", "run_id", "timestamp", "value", "lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_message", "lost"]


def voip_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 8, "target": PEER_WLAN,
            "codec": "g711", "voip_time": 2, "ad_hoc": True, "run_id": 800 + test_id, **options}


def agent_tools():
    """{pid: argv} of the agent's qvvoip (the one bound to the agent's test interface)."""
    return {pid: argv for pid, argv in processes_named("qvvoip").items() if AGENT_WLAN in argv}


def mos_of(latency, jitter, sent, lost):
    e = latency + 2 * jitter + 10
    r = 93.2 - e / 40 if e < 160 else 93.2 - (e - 120) / 10
    r -= lost / sent * 250
    if r < 0:
        return 1.0
    if r > 100:
        return 4.5
    return 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r)


@pytest.fixture(scope="module")
def voip_tool(agent_binary):
    src = Path(os.environ.get("QVVOIP_BIN") or REPO / "build" / "qvvoip")
    if not src.is_file():
        pytest.fail("call tool %s not found: build it first (cmake --build build --target qvvoip)" % src,
                    pytrace=False)
    Path(VOIP_TOOL).unlink(missing_ok=True)
    shutil.copy(src, VOIP_TOOL)
    os.chmod(VOIP_TOOL, 0o755)
    return VOIP_TOOL


# qvvoip as the agent runs it: the calling side's output is kept in a file as well, as the
# tool's own record of its figures; the answering side is the tool itself.
RECORDING_TOOL = """#!/bin/bash
case " $* " in
*" --client "*) set -o pipefail; "%(real)s" "$@" | tee -a "%(out)s"; exit ;;
esac
exec "%(real)s" "$@"
"""
REAL_TOOL = Path("/usr/local/bin/qvvoip-real")


@pytest.fixture
def tool_output(voip_tool):
    """What the agent's qvvoip prints for the test's calls, read from a file; the plain
    tool is back in place after the test."""
    out = Path(SBX, "qvvoip-output")
    out.unlink(missing_ok=True)
    REAL_TOOL.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(voip_tool, REAL_TOOL)
    fresh = Path(voip_tool).with_name(".qvvoip-recording")
    fresh.write_text(RECORDING_TOOL % {"real": REAL_TOOL, "out": out})
    fresh.chmod(0o755)
    os.replace(fresh, voip_tool)
    yield lambda: out.read_text() if out.exists() else ""
    shutil.copy(REAL_TOOL, fresh)
    os.replace(fresh, voip_tool)
    REAL_TOOL.unlink()
    out.unlink(missing_ok=True)


def figures_printed(text):
    """{name: number} of the "name: number" lines a call's output ends with."""
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\w+): (-?[\d.]+)$", text, re.M)}


@pytest.fixture(scope="module")
def linked(agent_binary, voip_tool, pki):
    with linked_agent(agent_binary, pki, AGENT_ID) as link:
        yield link


class Peer:
    """qvvoip processes started in the peer namespace, ended by pid."""

    def __init__(self):
        self.procs = []

    def start(self, *args):
        proc = subprocess.Popen(["ip", "netns", "exec", "peer", VOIP_TOOL, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        return proc

    def answer(self, *extra):
        proc = self.start("--server", "--port=%d" % PORT, "--timeout=60", "--interface-ip", PEER_WLAN, *extra)
        line = proc.stdout.readline()
        assert line.startswith("listening on"), line
        return proc

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.procs.clear()


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.stop()


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("qvvoip", agent_tools, timeout=30)


def run_once(link, test_id, timeout=60, **options):
    since = link.monitor.mark()
    link.monitor.send(voip_command(test_id, **options))
    link.wait_state(test_id, 301, since=since, timeout=timeout)
    results = [f["json"] for f in link.results(test_id, since)]
    states = [f["json"]["test_state"] for f in link.states(test_id, since)]
    for result in results:
        assert result["test_type"] == 8 and result["agent_id"] == AGENT_ID and result["qv_test_id"] == test_id
        assert result["run_id"] == 800 + test_id
        assert list(result) == (RESULT_MEMBERS if "error_code" not in result else ERROR_MEMBERS)
    return results, states


# The figures are the tool's: the agent reports what its qvvoip measured for the call (the
# peer's losses and delay are the peer's doing), whatever the machine's speed made of the
# round trips. The peer's delay of 40 ms adds half of it to every call's latency.
@pytest.mark.parametrize("test_id, extra, lost, latency_from", [
    (801, (), 0, 0.0),
    (802, ("--drop-every=10",), 10, 0.0),
    (803, ("--delay-ms=40",), 0, 19.0),
])
def test_a_call_to_the_peer_gives_its_figures(link, peer, tool_output, test_id, extra, lost, latency_from):
    peer.answer(*extra)
    results, states = run_once(link, test_id)
    assert states == [201, 301]
    assert len(results) == 1, link.monitor.dump()
    value = results[0]["value"]
    assert "error_code" not in results[0], results[0]
    measured = figures_printed(tool_output())
    assert set(measured) == {"latency", "jitter", "bps", "packets_sent", "packets_lost"}, tool_output()
    assert value["packets_sent"] == measured["packets_sent"] == 50 * 2   # g711: 50 a second, for voip_time s
    assert value["packets_lost"] == measured["packets_lost"] == lost
    # As the agent rounds them: latency and bps to hundredths, jitter to ten-thousandths.
    for name, places in (("latency", 2), ("bps", 2), ("jitter", 4)):
        assert abs(value[name] - measured[name]) <= 0.51 * 10 ** -places, (name, value, measured)
    assert value["latency"] >= latency_from
    assert value["bps"] > 0
    expected = mos_of(value["latency"], value["jitter"], value["packets_sent"], value["packets_lost"])
    assert abs(value["mos"] - expected) <= 0.011, (value, expected)


def test_no_answering_side_is_refused(link):
    results, _ = run_once(link, 811)
    assert len(results) == 1
    assert results[0]["error_code"] == 893
    assert results[0]["error_message"] == "Error: Connection refused by server (check if VoIP server is running)"


@pytest.mark.parametrize("test_id, options", [
    (821, {"target": "10.77.2.1;reboot"}),
    (822, {"target": "$(id)"}),
    (823, {"codec": "g711 --server"}),
    (824, {"codec": "-x"}),
])
def test_a_refused_target_or_codec_gives_879_and_runs_nothing(link, test_id, options):
    results, states = run_once(link, test_id, **options)
    assert len(results) == 1 and results[0]["error_code"] == 879
    assert states == [301]


def test_the_agent_answering_a_call_sends_only_its_states(link, peer):
    test_id = 831
    before = set(glob.glob("/var/run/iperf*"))
    since = link.monitor.mark()
    link.monitor.send(voip_command(test_id, voip_client=0, target=None))
    link.wait_state(test_id, 201, since=since)
    assert poll(agent_tools, 30), "the agent's qvvoip did not start"
    bound = lambda: any(AGENT_WLAN in line and ":%d " % PORT in line   # "10.77.2.2%wlan0:12001"
                        for line in subprocess.run(["ss", "-uln"], capture_output=True, text=True).stdout.splitlines())
    assert poll(bound, 30), "the agent's qvvoip does not listen"
    caller = peer.start("--client", "--target=%s" % AGENT_WLAN, "--time=1", "--codec=g729", "--port=%d" % PORT)
    out, _ = caller.communicate(timeout=60)
    assert "packets_lost: 0" in out, out
    link.wait_state(test_id, 301, since=since, timeout=60)
    assert link.results(test_id, since) == []
    assert [f["json"]["test_state"] for f in link.states(test_id, since)] == [201, 301]
    kept = set(glob.glob("/var/run/iperf*")) - before
    assert len(kept) == 1, kept


def test_a_stop_mid_call_leaves_no_qvvoip(link, peer):
    test_id = 841
    peer.answer()
    since = link.monitor.mark()
    link.monitor.send(voip_command(test_id, voip_time=60))
    link.wait_state(test_id, 201, since=since)
    assert poll(agent_tools, 30), "qvvoip did not start"
    # The call has most of its 60 s to go: only a stop that ends the tool makes the 301
    # come within a few seconds.
    link.stop_running_test({"command": 1110, "test_state": 299, "qv_test_id": test_id, "test_type": 8}, agent_tools)
    assert link.results(test_id, since) == []
