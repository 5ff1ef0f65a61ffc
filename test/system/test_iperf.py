"""The iperf test end to end: test commands (1110, type 5) from the test monitoring
server, the real iperf 2.1.8 and iperf3 3.12 (as qviperf3) across the sandbox's wlan0,
the test interface, to their servers in the peer namespace (or the peer's clients to the
agent's server), and the results (1311) and test states (1310) the server receives.

One agent serves the tests of this module (each test has its own test ids)."""

import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SBX, poll
from monitor import linked_agent, pki  # noqa: F401
from test_ping import AGENT_ID

PEER_W = "10.77.2.1"     # the peer's end of wlan0
AGENT_W = "10.77.2.2"    # wlan0's address: the source of every run
V2_TCP, V2_UDP, V3_PORT = 5001, 5002, 5201
CLOSED_PORT = 5999
QVIPERF3 = Path("/usr/bin/qviperf3")
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "scheduled_qv_test_template_id", "agent_id",
                  "sequence_number", "run_id", "timestamp", "value", "lost"]


def iperf_command(test_id, state=101, **options):
    command = {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 5, "target": PEER_W,
               "interval": 1, "iperf_time": 3}
    command.update(options)
    return command


def descendants(pid):
    """{pid: argv} of every live process below `pid`."""
    parents = {}
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            stat = (p / "stat").read_text()
            argv = (p / "cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            parents[int(p.name)] = (int(fields[1]), argv)
    found = {}
    for child, (parent, argv) in parents.items():
        seen = 0
        while parent in parents and parent != pid and seen < 64:
            parent = parents[parent][0]
            seen += 1
        if parent == pid:
            found[child] = argv
    return found


TOOL_NAMES = {"timeout", "stdbuf", "iperf", "iperf3", "qviperf3"}


def agent_tools(link):
    """{pid: argv} of the iperf tools the agent runs (the peer's servers are not its own)."""
    return {pid: argv for pid, argv in descendants(link.pid).items() if argv and Path(argv[0]).name in TOOL_NAMES}


def listening(port, udp=False, netns=None):
    argv = (["ip", "netns", "exec", netns] if netns else []) + ["ss", "-Hln" + ("u" if udp else "t"),
                                                                 "sport = :%d" % port]
    return bool(subprocess.run(argv, capture_output=True, text=True).stdout.strip())


@pytest.fixture(scope="module")
def qviperf3():
    """qviperf3 as the install target makes it: a link to iperf3 unless one is there."""
    made = not QVIPERF3.exists() and not QVIPERF3.is_symlink()
    if made:
        QVIPERF3.symlink_to("iperf3")
    yield QVIPERF3
    if made:
        QVIPERF3.unlink(missing_ok=True)


# What each of the peer's servers prints, by port: its own report of every run it served.
SERVER_OUTPUT = {port: Path(SBX, "iperf-server-%d.out" % port) for port in (V2_TCP, V2_UDP, V3_PORT)}


@pytest.fixture(scope="module")
def iperf_servers():
    """iperf (TCP and UDP) and iperf3 servers in the peer namespace, stopped by pid."""
    argvs = [["iperf", "-s", "-f", "m", "-p", str(V2_TCP)], ["iperf", "-s", "-u", "-f", "m", "-p", str(V2_UDP)],
             ["iperf3", "-s", "-f", "m", "-p", str(V3_PORT)]]
    outputs = [open(SERVER_OUTPUT[int(argv[-1])], "w") for argv in argvs]
    procs = [subprocess.Popen(["ip", "netns", "exec", "peer", "stdbuf", "-oL"] + argv, stdout=output,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL) for argv, output in zip(argvs, outputs)]
    try:
        peer_servers_listen()
        yield
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        for output in outputs:
            output.close()


@pytest.fixture(scope="module")
def linked(agent_binary, pki, qviperf3, iperf_servers):
    # No tool names: Linked would end the peer's servers with the agent's tools.
    with linked_agent(agent_binary, pki, AGENT_ID) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("iperf tools", lambda: agent_tools(linked))


def peer_servers_listen():
    """Waits until the peer's servers listen. iperf3's server closes its listening socket
    at the end of each run and opens it again, later on a busy machine: a run started in
    between would meet a refused connection that says nothing of the agent."""
    assert poll(lambda: listening(V2_TCP, netns="peer") and listening(V2_UDP, True, "peer")
                and listening(V3_PORT, netns="peer"), 30), "the peer's iperf servers do not listen"


def run_once(link, test_id, timeout=90, **options):
    """Starts a test and waits for its end: (results, states) as the server received them."""
    peer_servers_listen()
    since = link.monitor.mark()
    link.monitor.send(iperf_command(test_id, **options))
    link.wait_state(test_id, 301, since=since, timeout=timeout)
    results = [f["json"] for f in link.results(test_id, since)]
    states = [s["test_state"] for s in (f["json"] for f in link.states(test_id, since))]
    return results, states


def finals(results):
    """The results that are not streamed lines."""
    return [r for r in results if not isinstance(r["value"], str)]


# ---------------------------------------------------------------------------
# Measured throughput
# ---------------------------------------------------------------------------

THROTTLED = [
    # name, version, protocol, port
    ("v2-tcp", 2, 1, V2_TCP),
    ("v2-udp", 2, 2, V2_UDP),
    ("v3-tcp", 3, 1, V3_PORT),
    ("v3-udp", 3, 2, V3_PORT),
]


@pytest.mark.parametrize("version,protocol,port", [c[1:] for c in THROTTLED], ids=[c[0] for c in THROTTLED])
def test_a_throttled_run_gives_one_result_near_its_rate(link, version, protocol, port):
    test_id = 600 + version * 10 + protocol
    served = SERVER_OUTPUT[port].stat().st_size
    results, states = run_once(link, test_id, iperf_version=version, iperf_type=protocol, iperf_port=port,
                               bandwidth=50, ad_hoc=False, schedule_type="scheduled",
                               scheduled_qv_test_template_id=test_id + 1000, run_id=test_id + 2000,
                               last_sequence=6)
    assert states == [201, 301], states
    assert len(results) == 1, results
    result = results[0]
    assert list(result) == RESULT_MEMBERS, result
    assert (result["test_type"], result["agent_id"], result["sequence_number"]) == (5, AGENT_ID, 7)
    assert (result["scheduled_qv_test_template_id"], result["run_id"]) == (test_id + 1000, test_id + 2000)
    value = result["value"]
    if protocol == 1:
        assert set(value) == {"bw", "retries"}, value
        # The throttle's mark is the ceiling; on a loaded machine a short TCP run can fall a
        # little short of the rate (39.4 seen with eight sandboxes running).
        assert 35 <= value["bw"] <= 60, value
        return
    assert set(value) == {"bw", "jitter", "packets_lost", "packets_sent"}, value
    # The figures are those the peer's server measured for the run. A loaded machine's
    # receiver misses datagrams (7820 of 13378 seen at a load of 50), so the rate it
    # received says nothing of the throttle; the rate offered, which the sender keeps
    # however busy the machine (it catches up on its schedule), is the throttle's: the
    # received rate scaled by the datagrams sent over those received.
    report = wait_server_report(port, served)
    assert (value["packets_lost"], value["packets_sent"]) == (report["lost"], report["total"]), (value, report)
    # The client's copy of the report (what the agent reads) may differ from the server's
    # own print by one in the last place shown: three figures of the rate, microseconds.
    assert abs(value["bw"] - report["bw"]) <= 0.11 and abs(value["jitter"] - report["jitter"]) <= 0.0011, \
        (value, report)
    assert 0 <= value["packets_lost"] < value["packets_sent"], value
    offered = value["bw"] * value["packets_sent"] / (value["packets_sent"] - value["packets_lost"])
    assert 35 <= offered <= 60, (offered, value)
    assert value["bw"] <= 60, value


UDP_REPORT = re.compile(r"\s([\d.]+) Mbits/sec\s+([\d.]+) ms\s+(\d+)/(\d+) \([\d.e+-]+%\)(\s+receiver)?\s*$", re.M)


def wait_server_report(port, since):
    """The final UDP report that the peer's server on `port` printed after byte `since`:
    {"bw", "jitter", "lost", "total"}; iperf3 ends its run with a "receiver" line, iperf
    prints one line a run."""
    def report():
        with open(SERVER_OUTPUT[port]) as f:
            f.seek(since)
            found = [m for m in UDP_REPORT.finditer(f.read()) if port != V3_PORT or m.group(5)]
        return found[-1] if found else None
    found = poll(report, 30)
    assert found, "no report from the server on port %d:\n%s" % (port, SERVER_OUTPUT[port].read_text()[since:])
    return {"bw": float(found.group(1)), "jitter": float(found.group(2)), "lost": int(found.group(3)),
            "total": int(found.group(4))}


def test_two_udp_streams_give_one_summed_result(link):
    results, _ = run_once(link, 630, iperf_version=3, iperf_type=2, iperf_port=V3_PORT, bandwidth=10,
                          parallel_streams=2, ad_hoc=False)
    assert len(results) == 1, results
    # Two streams of 10 Mbit/s: the rate offered is their sum, whatever a busy machine's
    # receiver missed of it (see the throttled run).
    value = results[0]["value"]
    assert 0 <= value["packets_lost"] < value["packets_sent"], value
    assert 16 <= value["bw"] * value["packets_sent"] / (value["packets_sent"] - value["packets_lost"]) <= 24, value
    assert value["bw"] <= 24, value


def test_an_ad_hoc_run_streams_its_lines_then_the_result_once(link):
    results, states = run_once(link, 640, iperf_version=3, iperf_port=V3_PORT, bandwidth=20)
    assert states == [201, 301], states
    assert [r["sequence_number"] for r in results] == list(range(len(results)))
    lines = [r["value"] for r in results if isinstance(r["value"], str)]
    assert lines[0].startswith("Connecting to host %s" % PEER_W), lines
    # The first interval's line, once (a busy machine may stamp its end 1.01 or later).
    assert sum(re.search(r"\s0\.00-1\.\d\d\s", line) is not None for line in lines) == 1, lines
    done = finals(results)
    assert len(done) == 1 and "error_code" not in done[0], results
    # The result follows the "sender" line and gives its rate. The rate is under the
    # throttle's mark; on a busy machine a short TCP run falls short of it (a fifth seen),
    # so below it only half the rate is asked for.
    at = results.index(done[0])
    assert "sender" in results[at - 1]["value"], results[at - 1]
    printed = float(re.search(r"([\d.]+) Mbits/sec", results[at - 1]["value"]).group(1))
    assert abs(done[0]["value"]["bw"] - printed) <= 0.01, (done[0], results[at - 1])
    assert 10 <= done[0]["value"]["bw"] <= 24, done[0]


SERVED = [
    # name, version, port, the peer's client
    ("v3-tcp", 3, 5301, ["iperf3", "-c", AGENT_W, "-p", "5301", "-t", "2", "-b", "10M", "-f", "m"]),
    ("v2-tcp", 2, 5302, ["iperf", "-c", AGENT_W, "-p", "5302", "-t", "2", "-b", "10M", "-f", "m"]),
]


@pytest.mark.parametrize("version,port,client", [c[1:] for c in SERVED], ids=[c[0] for c in SERVED])
def test_the_agent_as_server_reports_what_the_peer_sent(link, version, port, client):
    test_id = 650 + version
    since = link.monitor.mark()
    link.monitor.send(iperf_command(test_id, iperf_client=0, iperf_version=version, iperf_port=port,
                                    iperf_time=2, ad_hoc=False))
    assert poll(lambda: listening(port), 30), "the agent's iperf server does not listen"
    peer = subprocess.run(["ip", "netns", "exec", "peer"] + client, capture_output=True, text=True, timeout=60)
    assert peer.returncode == 0, peer.stdout + peer.stderr
    link.wait_state(test_id, 301, since=since, timeout=60)
    results = [f["json"] for f in link.results(test_id, since)]
    assert len(results) == 1, results
    # What the agent's server received is what the peer's client reports of the same run
    # (iperf3: its server's own figure; iperf: what it sent, which the server saw within
    # a few hundredths), however fast a busy machine ran it; under the peer's 10 Mbit/s.
    sent = [float(m.group(1)) for m in re.finditer(r"\s([\d.]+) Mbits/sec.*$", peer.stdout, re.M)]
    assert sent, peer.stdout
    bw = results[0]["value"]["bw"] if "error_code" not in results[0] else None
    assert bw is not None and abs(bw - sent[-1]) <= 0.05 * sent[-1] and bw <= 12, (results, peer.stdout)


# ---------------------------------------------------------------------------
# Results not trusted, errors
# ---------------------------------------------------------------------------

def test_an_unthrottled_tcp_run_beyond_the_wireless_limit_gives_593(link):
    results, _ = run_once(link, 660, iperf_time=2, iperf_port=V2_TCP, ad_hoc=False)
    assert results, "no result"
    for result in results:
        assert (result["error_code"], result["value"]) == (593, {"bw": 0.0}), results
        assert result["error_message"].startswith("ERROR: Connection refused by server"), result


REFUSED = [
    # name, version, code, message
    ("v2", 2, 593, "ERROR: Connection refused by server (check if Iperf server is running/crashed)"),
    ("v3", 3, 588, "ERROR: Unable to connect to server: Connection refused"),
]


@pytest.mark.parametrize("version,code,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_closed_port_gives_its_error_pair(link, version, code, message):
    results, states = run_once(link, 670 + version, iperf_version=version, iperf_port=CLOSED_PORT)
    assert states == [201, 301], states
    errors = [r for r in results if "error_code" in r]
    assert [(r["error_code"], r["error_message"], r["value"]) for r in errors] == \
        [(code, message, message), (code, message, {"bw": 0.0})], results


BAD = [
    # name, options, code, message
    ("target-substitution", {"target": "$(touch /tmp/iperf-owned)"}, 584, "ERROR: Iperf set command failed"),
    ("target-option", {"target": "-s"}, 584, "ERROR: Iperf set command failed"),
    ("multicast-semicolon", {"iperf_type": 2, "multicast": True, "multicast_ip": "239.1.1.1;id"}, 584,
     "ERROR: Iperf set command failed"),
    ("long-target", {"target": "a" * 180}, 584, "ERROR: Iperf set command failed"),
    ("huge-bandwidth", {"bandwidth": 1e300}, 584, "ERROR: Iperf set command failed"),
    ("time-4000", {"iperf_time": 4000}, 585, "ERROR: Iperf options invalid"),
    ("no-streams", {"parallel_streams": 0}, 585, "ERROR: Iperf options invalid"),
    ("reverse-v2", {"reverse": True}, 585, "ERROR: Iperf options invalid"),
]


@pytest.mark.parametrize("test_id,options,code,message", [(680 + i,) + c[1:] for i, c in enumerate(BAD)],
                         ids=[c[0] for c in BAD])
def test_bad_options_are_reported_once_and_nothing_runs(link, test_id, options, code, message):
    results, states = run_once(link, test_id, timeout=60, **options)
    assert states == [301], states
    zero = {"bw": 0.0, "jitter": 0.0, "packets_lost": 0, "packets_sent": 0} if options.get("iperf_type") == 2 \
        else {"bw": 0.0}
    assert [(r["error_code"], r["value"]) for r in results] == [(code, message), (code, zero)], results
    assert all(r["error_message"] == message for r in results)
    assert not Path("/tmp/iperf-owned").exists()


# ---------------------------------------------------------------------------
# Stops and a lost interface
# ---------------------------------------------------------------------------

def test_a_stop_mid_run_ends_the_tool_at_once_without_a_result(link):
    test_id = 700
    since = link.monitor.mark()
    peer_servers_listen()
    link.monitor.send(iperf_command(test_id, iperf_version=3, iperf_port=V3_PORT, iperf_time=30, bandwidth=5))
    link.wait_results(test_id, 3, since=since, timeout=60)
    assert agent_tools(link), "no tool runs"
    # The run has most of its 30 s to go: only a stop that ends the tool makes the 301
    # come within a few seconds.
    link.stop_running_test(iperf_command(test_id, state=299), lambda: agent_tools(link))
    assert not finals([f["json"] for f in link.results(test_id, since)]), link.monitor.dump(since)


def peer_udp_flows(port):
    """The agent's ports that the peer's UDP server on `port` holds a flow (a connected
    socket) with."""
    out = subprocess.run(["ip", "netns", "exec", "peer", "ss", "-Hun", "state", "established", "sport = :%d" % port],
                         capture_output=True, text=True).stdout
    peers = [line.split()[-1] for line in out.splitlines() if line.strip()]
    return {peer for peer in peers if peer.startswith(AGENT_W + ":")}


def test_the_test_interface_lost_mid_run_repeats_the_run_once_it_is_up(link, peer_link):
    test_id = 710
    known = peer_udp_flows(V2_UDP)
    since = link.monitor.mark()
    link.monitor.send(iperf_command(test_id, iperf_type=2, iperf_port=V2_UDP, iperf_time=3, bandwidth=5,
                                    ad_hoc=False))
    assert poll(lambda: agent_tools(link), 30), "no tool runs"
    # The link goes mid-run: once the peer's server has the run as a flow of its own. Had
    # the link gone before, the run's datagrams that wait in wlan0's neighbour queue would
    # reach the server when the link is back as a new flow, and iperf 2's server, which
    # has no listening socket while it hands a new flow over, would refuse the repeated
    # run that starts at that moment ("Connection refused", 593) on a busy machine.
    assert poll(lambda: peer_udp_flows(V2_UDP) - known, 30), "the run never reached the peer's server"
    peer_link("wlan0", "down")
    # The run's output comes at its end: the tool is ended and the test waits for wlan0.
    assert poll(lambda: not agent_tools(link), 60), agent_tools(link)
    time.sleep(2)                   # time for a wrong start: no run may begin while wlan0 is down
    assert not agent_tools(link), "a run started while wlan0 is down"
    assert not link.results(test_id, since), link.monitor.dump(since)
    # Nothing of the ended run may still wait to be sent when the link is back.
    subprocess.run(["ip", "neigh", "flush", "dev", "wlan0"], check=True)
    peer_link("wlan0", "up")
    results = link.wait_results(test_id, 1, since=since, timeout=60)
    link.wait_state(test_id, 301, since=since, timeout=60)
    assert len(results) == 1 and "error_code" not in results[0], results
    assert 4 <= results[0]["value"]["bw"] <= 6, results


@pytest.mark.parametrize("ad_hoc", [True, False], ids=["ad-hoc", "scheduled"])
def test_a_test_interface_down_at_the_start_ends_the_test_without_a_run(link, peer_link, ad_hoc):
    peer_link("wlan0", "down")
    test_id = 720 + ad_hoc
    results, states = run_once(link, test_id, iperf_port=V2_TCP, ad_hoc=ad_hoc, timeout=60)
    assert states == [301], states
    message = "ERROR: Iperf test interface disconnected"
    expected = [(587, message), (587, {"bw": 0.0})] if ad_hoc else []
    assert [(r["error_code"], r["value"]) for r in results] == expected, results


# ---------------------------------------------------------------------------
# Values at the edges of what the tools take
# ---------------------------------------------------------------------------

OPTIONS_INVALID = ("ERROR: Iperf options invalid", 585)
TOOL_TEXTS = ("usage", "parameter error", "error -", "Too large", "must be")


def refused(results):
    """Whether the results are the options-invalid refusal: the quoted message and the
    zero value of an ad hoc run, the zero value alone of a scheduled one."""
    return bool(results) and len(results) <= 2 and all(
        (r.get("error_message"), r.get("error_code")) == OPTIONS_INVALID for r in results)

EDGES = [
    # name, options (an iperf3 run against the peer), refused
    ("report-interval-60", {"interval": 60}, False),
    ("report-interval-61", {"interval": 61}, True),
    ("tos-255", {"tos": 255}, False),
    ("tos-256", {"tos": 256}, True),
    ("streams-128", {"parallel_streams": 128, "bandwidth": 0.01, "ad_hoc": False}, False),
    ("streams-129", {"parallel_streams": 129, "bandwidth": 0.01, "ad_hoc": False}, True),
]


@pytest.mark.parametrize("test_id,options,refuses", [(800 + i,) + c[1:] for i, c in enumerate(EDGES)],
                         ids=[c[0] for c in EDGES])
def test_a_value_at_the_tools_edge_is_measured_and_one_past_it_refused(link, test_id, options, refuses):
    """The last value iperf3 takes gives a measured result; the first one past it the
    options-invalid pair, and the tool never runs: never its refusal streamed as results."""
    results, states = run_once(link, test_id, iperf_version=3, iperf_port=V3_PORT, iperf_time=2, **options)
    texts = [r["value"] for r in results if isinstance(r["value"], str)]
    assert not [t for t in texts if any(s in t for s in TOOL_TEXTS)], texts
    if refuses:
        assert states == [301], states
        assert refused(results), results
        return
    assert states == [201, 301], states
    done = finals(results)
    assert len(done) == 1 and "error_code" not in done[0], results
    assert done[0]["value"]["bw"] > 0, done


UDP_RATES = [
    # name, "bandwidth" (Mbit/s): a rate below what iperf3 counts, and a control
    ("tenth-of-a-bit", 1e-7),
    ("half-a-megabit", 0.5),
]


@pytest.mark.parametrize("test_id,bandwidth", [(820 + i, c[1]) for i, c in enumerate(UDP_RATES)],
                         ids=[c[0] for c in UDP_RATES])
def test_a_udp_rate_is_kept_or_refused_never_unlimited(link, test_id, bandwidth):
    """A tiny UDP rate must not reach iperf3 as 0, its "unlimited": the run is refused, or
    what the peer received stays within the asked rate and a small allowance."""
    results, states = run_once(link, test_id, iperf_version=3, iperf_type=2, iperf_port=V3_PORT, iperf_time=2,
                               bandwidth=bandwidth, ad_hoc=False)
    if refused(results):
        assert states == [301], states
        assert bandwidth < 0.000001, "a rate iperf3 paces was refused: %s" % results
        return
    assert len(results) == 1 and "error_code" not in results[0], results
    received = results[0]["value"]["bw"]
    # One 1-KByte datagram in the 2 s is the allowance over the asked rate.
    assert received <= bandwidth + 0.01, (bandwidth, results[0]["value"])
    if bandwidth >= 0.5:
        assert received >= 0.5 * bandwidth, results[0]["value"]
