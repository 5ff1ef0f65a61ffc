"""The HTTP test end to end: test commands (1110, type 3) from the test monitoring
server, the real curl fetching from the web servers of the sandbox's far2 (three hops
away), and the results (1311) and states (1310) the server receives.

One agent, at logging level 1, serves the tests of this module (each test has its own
test ids)."""

import re
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import FAR2, SILENT, far_web_mark, far_web_requests, poll
from monitor import linked_agent, pki  # noqa: F401

AGENT_ID = 4242
HTTP = "http://%s:8080" % FAR2
HTTPS = "https://%s:8443" % FAR2
TIMES = ["lookup", "connect", "appconnect", "pretransfer", "redirect", "starttrasfer", "value"]
RESULT_MEMBERS = ["command", "test_type", "qv_test_id", "agent_id", "sequence_number", "timestamp"] + TIMES + ["lost"]
ERROR_MEMBERS = RESULT_MEMBERS[:-1] + ["error_code", "error_message", "lost"]


def http_command(test_id, state=101, **options):
    return {"command": 1110, "test_state": state, "qv_test_id": test_id, "test_type": 3, **options}


def http(test_id, target, **options):
    return http_command(test_id, target=target, **{"interval": 1, "timeout": 5, **options})


@pytest.fixture(scope="module")
def linked(agent_binary, far_web, pki):
    with linked_agent(agent_binary, pki, AGENT_ID, ("curl",), logging_level=1) as link:
        yield link


@pytest.fixture
def link(linked):
    linked.ensure_running()
    yield linked
    linked.fail_if_tools_left("curl")


def run_counted(link, test_id, target, count=1, wait=60, **options):
    """Runs a test of `count` runs to its end; its results."""
    since = link.monitor.mark()
    link.monitor.send(http(test_id, target, count=count, **options))
    results = link.wait_results(test_id, count, since=since, timeout=wait)
    link.wait_state(test_id, 301, since=since, timeout=wait)
    assert link.state_values(test_id, since) == [201, 301]
    return results


# ---------------------------------------------------------------------------
# Transfers that succeed
# ---------------------------------------------------------------------------

def test_a_page_gives_its_seven_times_once_per_run(link):
    results = run_counted(link, 1, HTTP + "/", count=2)
    assert [r["sequence_number"] for r in results] == [0, 1]
    for r in results:
        assert list(r) == RESULT_MEMBERS, r
        assert (r["command"], r["test_type"], r["qv_test_id"], r["agent_id"], r["lost"]) == (1311, 3, 1, AGENT_ID, 0)
        assert 0 < r["lookup"] <= r["connect"] <= r["pretransfer"] <= r["starttrasfer"] <= r["value"] < 5, r
        assert r["appconnect"] == 0 and r["redirect"] == 0, r
    stamps = [r["timestamp"] for r in results]
    assert all(800 < b - a < 2500 for a, b in zip(stamps, stamps[1:])), stamps


def test_https_has_a_handshake_time(link):
    [r] = run_counted(link, 2, HTTPS + "/")
    assert list(r) == RESULT_MEMBERS, r
    assert 0 < r["connect"] < r["appconnect"] <= r["pretransfer"] <= r["value"], r


@pytest.mark.parametrize("test_id,target", [(9, HTTP + "/a?[1-5]"), (10, "%s:8080/a?[1-5]" % FAR2)],
                         ids=["http", "without-scheme"])
def test_a_target_with_brackets_makes_one_request_for_itself(link, test_id, target):
    since = far_web_mark()
    [r] = run_counted(link, test_id, target)
    assert list(r) == RESULT_MEMBERS, r
    # The server's own record: "[1-5]" is the query's text, not a range of five URLs.
    assert [q["path"] for q in far_web_requests(since)] == ["/a?[1-5]"]


def test_a_directory_redirect_is_followed_when_asked(link):
    [followed] = run_counted(link, 3, HTTP + "/dir", redirection=True)
    assert list(followed) == RESULT_MEMBERS, followed
    assert followed["redirect"] > 0, followed
    [not_followed] = run_counted(link, 4, HTTP + "/dir")
    assert list(not_followed) == RESULT_MEMBERS and not_followed["redirect"] == 0, not_followed


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

ERRORS = [
    # name, target, options, code, message (a regular expression)
    ("untrusted-certificate", HTTPS + "/", {"insecure": False}, 360, r"^SSL certificate problem: self.signed"),
    ("not-found", HTTP + "/nothing-here", {}, 322, r"^The requested URL returned error: 404$"),
    ("closed-port", "http://%s:81/" % FAR2, {}, 307, r"^Failed to connect to 10\.77\.10\.2 port 81"),
    ("silence", "http://%s/" % SILENT, {"timeout": 1}, 328, r"timed out after 10\d\d milliseconds"),
    ("unknown-name", "http://nowhere.invalid/", {}, 306, r"^Could not resolve host: nowhere\.invalid$"),
]


@pytest.mark.parametrize("target,options,code,message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_a_curl_error_becomes_the_runs_result(link, target, options, code, message):
    [r] = run_counted(link, code, target, **options)
    assert list(r) == ERROR_MEMBERS, r
    assert r["error_code"] == code, r
    assert re.search(message, r["error_message"]), r
    assert all(r[t] == 0 for t in TIMES), r


REFUSED = [
    ("option-as-target", "-I"),
    ("control-character", HTTP + "/\u0001"),
    ("over-long", "http://a/" + "x" * 2040),
    ("file-scheme", "file:///etc/passwd"),
    ("gopher-scheme", "gopher://%s:8080/_GET%%20/" % FAR2),
    ("scheme-in-capitals", "FILE:///etc/passwd"),
]


@pytest.mark.parametrize("target", [r[1] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_refused_target_runs_nothing_and_reports_394(link, target):
    since = link.syslog.mark()
    requests = far_web_mark()
    results = run_counted(link, 394, target, count=2)
    assert [(r["error_code"], r["error_message"]) for r in results] == [(394, "HTTP set command failed")] * 2
    link.syslog.wait_for("*executeHTTP: setHTTPCommand failed. Exiting...", since=since)
    assert not link.syslog.find(re.compile("httpCommand: "), since=since)
    assert far_web_requests(requests) == []


REDIRECTS = [
    # name, where the redirection leads, code, message (a regular expression)
    ("to-ftp", "ftp://%s:21/x" % FAR2, 301, r'^Protocol "ftp" (not supported|disabled)'),
    ("to-file", "file:///etc/passwd", 301, r'^Protocol "file" (not supported|disabled)'),
    ("to-http", HTTP + "/", 300, None),
]


@pytest.mark.parametrize("test_id,to,code,message", [(11 + i,) + r[1:] for i, r in enumerate(REDIRECTS)],
                         ids=[r[0] for r in REDIRECTS])
def test_a_redirection_is_followed_only_to_http(link, test_id, to, code, message):
    since = far_web_mark()
    asked = "/redirect?to=" + urllib.parse.quote(to, safe="")
    [r] = run_counted(link, test_id, HTTP + asked, redirection=True)
    paths = [q["path"] for q in far_web_requests(since)]
    if code == 300:
        assert list(r) == RESULT_MEMBERS and r["redirect"] > 0, r
        assert paths == [asked, "/"]
    else:
        assert (r["error_code"], list(r)) == (code, ERROR_MEMBERS), r
        assert re.search(message, r["error_message"]), r
        assert paths == [asked]


SHELL_TEXTS = [
    # name, target, code
    ("in-a-path", HTTP + "/a;b'$(touch${IFS}/tmp/x)`touch${IFS}/tmp/x`", 322),
    ("alone", "$(touch /tmp/x)", 303),
]


@pytest.mark.parametrize("target,code", [s[1:] for s in SHELL_TEXTS], ids=[s[0] for s in SHELL_TEXTS])
def test_shell_characters_in_a_url_reach_curl_in_one_argument(link, target, code):
    since = link.syslog.mark()
    [r] = run_counted(link, 200 + code, target)
    assert r["error_code"] == code, r
    assert not Path("/tmp/x").exists()
    link.syslog.wait_for(re.compile(r"httpCommand: .* .%s. --max-time" % re.escape(target), re.S), since=since)


def test_the_password_is_in_no_log_record(link):
    since = link.syslog.mark()
    secret = "pa55-w0rd-%d" % time.time_ns()
    [r] = run_counted(link, 6, HTTP + "/", authentication_type="basic", authentication_username="user",
                      authentication_password=secret)
    assert list(r) == RESULT_MEMBERS, r
    link.syslog.barrier()
    records = link.syslog.records(since)
    assert [x for x in records if "HTTP started" in (x["msg"] or "")], link.syslog.dump(since)
    assert [x for x in records if "-u user:(Not printed)" in (x["msg"] or "")], link.syslog.dump(since)
    leaked = [x["raw"] for x in records if secret in x["raw"]]
    assert leaked == []


# ---------------------------------------------------------------------------
# The server steers a running test
# ---------------------------------------------------------------------------

def test_a_stop_during_a_transfer_ends_curl_at_once(link):
    since = link.monitor.mark()
    link.monitor.send(http(7, "http://%s/" % SILENT, timeout=60))
    link.wait_state(7, 201, since=since)
    # Only this test's curl asks the silent server (the agent runs curl for other ends too).
    asking = lambda: {pid: argv for pid, argv in link.tool_processes().items()
                      if any(SILENT in word for word in argv)}
    assert poll(asking, 30), "curl did not start: %s" % link.tool_processes()
    # curl waits for the silent server for its whole 60 s: only a stop that ends it makes
    # the 301 come within a few seconds.
    link.stop_running_test(http_command(7, 299), link.tool_processes)
    assert link.results(7, since) == []


def test_an_options_change_applies_at_the_next_run(link):
    since = link.monitor.mark()
    link.monitor.send(http(8, HTTP + "/nothing-here", interval=2))
    link.wait_results(8, 1, since=since)
    changed = link.monitor.mark()
    link.monitor.send(http_command(8, 203, interval=1, timeout=3, insecure=False, target=HTTP + "/"))
    ack = link.wait_state(8, 206, since=changed)["json"]
    assert (ack["interval"], ack["timeout"]) == (1, 3), ack
    later = link.wait_results(8, 2, since=changed)
    # The target keeps its first value.
    assert all(r["error_code"] == 322 for r in later), later
    stopping = link.monitor.mark()
    link.monitor.send(http_command(8, 299))
    link.wait_state(8, 301, since=stopping)
