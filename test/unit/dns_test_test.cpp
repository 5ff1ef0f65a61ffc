#include "tests/dns_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "output_messages.h"
#include "temp_dir.h"

namespace {

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // test id, interval, count, sequence, timeout, force IPv6, AAAA, DNS type, ad hoc
    std::vector<int> numbers;
    const char* target;
    const char* server;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> numbersOf(const dnsOptions_t* o) {
    return {o->testId, o->interval, o->count, o->sequence, o->timeout, o->forceIpv6, o->checkQuadA, o->dnsType,
            o->adHoc};
}

class DnsOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(DnsOptions, AreReadAndBounded) {
    const OptionsCase& c = GetParam();
    auto* o = static_cast<dnsOptions_t*>(std::calloc(1, sizeof(dnsOptions_t)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getDNSOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ(numbersOf(o), c.numbers);
    EXPECT_STREQ(o->target, c.target);
    EXPECT_STREQ(o->dnsServer, c.server);
    freeDNSOptions(o);
}

const std::vector<int> DEFAULTS{1, 5, 0, 0, 5, 0, 0, 1, 0};

INSTANTIATE_TEST_SUITE_P(
    Commands, DnsOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":4,\"target\":\" mon \",\"dns_server\":\"10.77.1.1\",\"interval\":2,\"count\":3,"
                    "\"last_sequence\":1,\"timeout\":1,\"force_ipv6\":true,\"check_quad_a\":true,"
                    "\"interface_type\":\"wired\",\"dns_type\":3,\"ad_hoc\":true}",
                    0, {4, 2, 3, 2, 1, 1, 1, 3, 1}, "mon", "10.77.1.1"},
        OptionsCase{"BelowTheirBounds",
                    "{\"qv_test_id\":-1,\"interval\":-1,\"count\":-2,\"last_sequence\":-9,\"timeout\":0,\"dns_type\":0}",
                    0, {-1, 5, 0, 0, 5, 0, 0, 1, 0}, nullptr, nullptr},
        OptionsCase{"EmptyTextsAreAbsent", "{\"target\":\"   \",\"dns_server\":\"\"}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"ServerCopiedUnchanged", "{\"dns_server\":\" 10.77.1.1\"}", 0, DEFAULTS, nullptr, " 10.77.1.1"},
        OptionsCase{"WrongTypesKeepDefaults",
                    "{\"qv_test_id\":\"4\",\"dns_server\":5,\"interval\":\"2\",\"count\":1.5,\"last_sequence\":true,"
                    "\"timeout\":[],\"force_ipv6\":1,\"check_quad_a\":\"yes\",\"dns_type\":\"3\",\"ad_hoc\":0}",
                    0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"TargetNotAText", "{\"target\":7}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"IntervalBeyond", "{\"interval\":86401}", 1, {1, 86401, 0, 0, 5, 0, 0, 1, 0}, nullptr, nullptr},
        OptionsCase{"TimeoutBeyond", "{\"timeout\":3601}", 1, {1, 5, 0, 0, 3601, 0, 0, 1, 0}, nullptr, nullptr},
        OptionsCase{"LastSequenceAtTheTop", "{\"last_sequence\":2147483647}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotJson", "{", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotAnObject", "\"mon\"", 1, DEFAULTS, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// ---- The command line.

// " +nocookie " when the dig of this machine knows cookies.
std::string cookiePiece() {
    CommandOptions options;
    options.mergeStderr = true;
    options.timeoutSeconds = 5;
    std::string help;
    runCommand({"dig", "-h"}, options, &help);
    return help.find("cookie") != std::string::npos ? " +nocookie " : "";
}

struct CommandCase {
    const char* name;
    std::string command;
    bool wirelessSlot;
    int result;
    std::string line;  // with % where the cookie piece goes; "" when refused
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class DnsCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(DnsCommand, IsBuiltOrRefused) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    if (c.wirelessSlot) {
        // A WiFi agent whose radio is not on this machine: the placeholder address goes in.
        std::strcpy(state->interfacesInfo[1].name, "qvnowifi0");
        state->interfacesInfo[1].wireless = 1;
    }
    auto* o = static_cast<dnsOptions_t*>(std::calloc(1, sizeof(dnsOptions_t)));
    ASSERT_NE(o, nullptr);
    getDNSOptions(o, c.command.c_str());
    char command[DNS_COMMAND_SIZE];
    std::memset(command, 'x', sizeof command);
    EXPECT_EQ(setDNSCommand(command, o, state), c.result);
    std::string expected = c.line;
    size_t at = expected.find('%');
    if (at != std::string::npos) expected.replace(at, 1, cookiePiece());
    EXPECT_EQ(std::string(command), expected);
    EXPECT_LT(std::strlen(command), DNS_COMMAND_SIZE);
    freeDNSOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

const std::string SERVER_52 = std::string(48, 's') + ".lan";  // " @" + 52 + " ": 55 characters
const std::string SERVER_53 = std::string(49, 's') + ".lan";
const std::string TARGET_70 = std::string(40, 'a') + "." + std::string(29, 'b');  // the line: 194 characters at most
const std::string TARGET_90 = std::string(40, 'a') + "." + std::string(49, 'b');  // the line: 203 at least

INSTANTIATE_TEST_SUITE_P(
    Commands, DnsCommand,
    ::testing::Values(
        CommandCase{"Plain", "{\"target\":\"mon\"}", false, 0, "dig +noall +search +stats +comments %mon 2>/dev/null"},
        CommandCase{"Tcp", "{\"target\":\"mon\",\"dns_type\":3}", false, 0,
                    "dig +noall +search +stats +comments +tcp %mon 2>/dev/null"},
        CommandCase{"EveryPiece",
                    "{\"target\":\"mon.test.lan\",\"dns_server\":\"10.77.1.1\",\"force_ipv6\":true,"
                    "\"check_quad_a\":true}",
                    false, 0, "dig +noall +search +stats +comments  @10.77.1.1  -6  AAAA %mon.test.lan 2>/dev/null"},
        CommandCase{"InterfaceDownPlaceholder", "{\"target\":\"mon\",\"interface_type\":\"wireless\"}", true, 0,
                    "dig +noall +search +stats +comments  -b 169.254.255.0 %mon 2>/dev/null"},
        CommandCase{"InterfaceDownPlaceholderIPv6",
                    "{\"target\":\"mon\",\"interface_type\":\"wireless\",\"force_ipv6\":true}", true, 0,
                    "dig +noall +search +stats +comments  -6  -b fe80::1 %mon 2>/dev/null"},
        CommandCase{"ServerPieceAtItsBound", "{\"target\":\"m\",\"dns_server\":\"" + SERVER_52 + "\"}", false, 0,
                    "dig +noall +search +stats +comments  @" + SERVER_52 + " %m 2>/dev/null"},
        // Every piece at once: the line holds them all, or the command is refused rather than
        // run without one of them.
        CommandCase{"EveryPieceWithinTheLine",
                    "{\"target\":\"" + TARGET_70 + "\",\"dns_server\":\"" + SERVER_52 +
                        "\",\"force_ipv6\":true,\"check_quad_a\":true}",
                    false, 0,
                    "dig +noall +search +stats +comments  @" + SERVER_52 + "  -6  AAAA %" + TARGET_70 + " 2>/dev/null"},
        CommandCase{"EveryPieceBeyondTheLine",
                    "{\"target\":\"" + TARGET_90 + "\",\"dns_server\":\"" + SERVER_52 +
                        "\",\"force_ipv6\":true,\"check_quad_a\":true}",
                    false, -1, ""},
        CommandCase{"ServerPieceBeyondItsBound", "{\"target\":\"m\",\"dns_server\":\"" + SERVER_53 + "\"}", false, -1,
                    ""},
        CommandCase{"ServerOf60", "{\"target\":\"m\",\"dns_server\":\"" + std::string(60, 's') + "\"}", false, -1, ""},
        CommandCase{"NoTarget", "{\"dns_server\":\"10.77.1.1\"}", false, -1, ""},
        CommandCase{"TargetSubstitution", "{\"target\":\"$(touch /tmp/x)\"}", false, -1, ""},
        CommandCase{"TargetOption", "{\"target\":\"-f/etc/passwd\"}", false, -1, ""},
        CommandCase{"TargetSemicolon", "{\"target\":\"a;b\"}", false, -1, ""},
        CommandCase{"Target254", "{\"target\":\"" + std::string(254, 'a') + "\"}", false, -1, ""},
        CommandCase{"TargetTooLongForTheLine", "{\"target\":\"" + std::string(170, 'a') + "\"}", false, -1, ""},
        CommandCase{"ServerOption", "{\"target\":\"m\",\"dns_server\":\"-t\"}", false, -1, ""},
        CommandCase{"ServerWithBlank", "{\"target\":\"m\",\"dns_server\":\"1.1.1.1 -x\"}", false, -1, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// ---- dig's report.

struct ReportCase {
    const char* name;
    std::string output;
    std::string errors;
    int status;
    std::vector<std::string> results;  // "code/message/value/now"
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class DnsReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DnsReport, GivesItsResults) {
    const ReportCase& c = GetParam();
    std::vector<std::string> described;
    for (const DnsResult& r : dnsParseReport(c.output, c.errors, c.status, 7)) {
        described.push_back(std::to_string(r.code) + "/" + r.message + "/" + r.value + "/" + (r.now ? "now" : "start"));
    }
    EXPECT_EQ(described, c.results);
}

std::string report(int answers, const char* time, const char* before = "") {
    return std::string(before) +
           ";; Got answer:\n"
           ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 40678\n"
           ";; flags: qr aa rd ra; QUERY: 1, ANSWER: " +
           std::to_string(answers) +
           ", AUTHORITY: 0, ADDITIONAL: 1\n"
           "\n"
           ";; OPT PSEUDOSECTION:\n"
           "; EDNS: version: 0, flags:; udp: 1232\n"
           ";; Query time: " +
           time +
           " msec\n"
           ";; SERVER: 10.77.1.1#53(10.77.1.1) (UDP)\n"
           ";; WHEN: Sun Dec 13 06:59:52 UTC 2026\n"
           ";; MSG SIZE  rcvd: 57\n\n";
}

const char* UNREACHABLE = ";; connection timed out; no servers could be reached\n";

INSTANTIATE_TEST_SUITE_P(
    Reports, DnsReport,
    ::testing::Values(
        ReportCase{"Answered", report(2, "23"), "", 0, {"200/No error/23.00/start"}},
        ReportCase{"ZeroTime", report(1, "0"), "", 0, {"200/No error/0.10/start"}},
        ReportCase{"NoTimeLine", ";; a\n;; b\n;; flags: qr; QUERY: 1, ANSWER: 1, AUTHORITY: 0\n", "", 0,
                   {"200/No error/0.10/start"}},
        ReportCase{"NoAnswers", report(0, "3"), "", 0, {"297/DNS server returned no results/0.0/start"}},
        ReportCase{"Unreachable", UNREACHABLE, "", 9, {"294/DNS server couldn't be reached/0.0/now"}},
        ReportCase{"TwoErrorLines", std::string(UNREACHABLE) + ";; couldn't get address for 'x': not found\n", "", 9,
                   {"294/DNS server couldn't be reached/0.0/now", "295/DNS invalid server address/0.0/now"}},
        ReportCase{"ErrorAfterAnswersIgnored",
                   report(1, "5") + ";; no servers could be reached\n", "", 0, {"200/No error/5.00/start"}},
        ReportCase{"AnswerLineMoved", report(1, "12", ";; Truncated, retrying in TCP mode.\n"), "", 0,
                   {"200/No error/12.00/start"}},
        ReportCase{"OnlyTheFirstAnswerLineCounts", report(0, "3") + ";; flags: qr; QUERY: 1, ANSWER: 4\n", "", 0,
                   {"297/DNS server returned no results/0.0/start"}},
        ReportCase{"Empty", "", "", 0, {"297/DNS server returned no results/0.0/start"}},
        ReportCase{"EmptyNotRun", "", "", 127, {"298/DNS command not found/0.0/now"}},
        ReportCase{"EmptyServerUnresolvable", "", "dig: couldn't get address for 'nosuch': not found\n", 10,
                   {"295/DNS invalid server address/0.0/now"}},
        ReportCase{"EmptyOtherError", "\n\n", "dig: something else\n", 1,
                   {"297/DNS server returned no results/0.0/start"}},
        ReportCase{"ShellLine", "sh: 1: dig: not found\n", "", 127, {"298/DNS command not found/0.0/now"}},
        ReportCase{"CannotFork", "Cannot fork\n", "", 0, {"299/DNS command cannot fork/0.0/now"}},
        ReportCase{"Garbage", std::string("\x01\xff garbage ANSWER: x\ntime: 5\n", 24), "", 0,
                   {"297/DNS server returned no results/0.0/start"}},
        ReportCase{"HugeAnswerCount", ";; ANSWER: 99999999999999999999\n;; Query time: 1e300 msec\n", "", 0,
                   {"297/DNS server returned no results/0.0/start"}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// ---- The 1311 message.

TEST(DnsResultMessage, IsTypeTwoWithErrorMembersOnlyForErrors) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendDNSResultCommand(buffer, 4, 42, 0, 1700000000123ULL, "23.00", 200, "No error"), 0);
    EXPECT_EQ(sendDNSResultCommand(buffer, 4, 42, 1, 1700000000456ULL, "0.0", 297, "DNS server returned no results"),
              0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":2,\"qv_test_id\":4,\"agent_id\":42,\"sequence_number\":0,"
                  "\"timestamp\":1700000000123,\"value\":23.00,\"lost\":0}",
                  "{\"command\":1311,\"test_type\":2,\"qv_test_id\":4,\"agent_id\":42,\"sequence_number\":1,"
                  "\"timestamp\":1700000000456,\"value\":0.0,\"error_code\":297,"
                  "\"error_message\":\"DNS server returned no results\",\"lost\":0}"}));
    EXPECT_EQ(sendDNSResultCommand(nullptr, 4, 42, 0, 1, "0.0", 200, ""), 1);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// ---- The cookie probe.

// A dig of our own first in PATH: it notes each call and answers with `help`.
void writeDig(const TempDir& dir, const std::string& help) {
    std::string path = dir.write("dig", "#!/bin/sh\necho called >> '" + dir.file("calls") + "'\necho '" + help + "'\n");
    chmod(path.c_str(), 0755);
}

int probeCalls(const TempDir& dir) {
    std::ifstream calls(dir.file("calls"));
    int count = 0;
    for (std::string line; std::getline(calls, line);) count++;
    return count;
}

TEST(DnsCookieProbe, AsksDigOnceUntilTheInstalledDigChanges) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ASSERT_EQ(setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1), 0);
    writeDig(dir, "+[no]cookie (Add a COOKIE option to the request)");
    char command[DNS_COMMAND_SIZE] = "dig";
    EXPECT_EQ(addDNSCookieToCommand(command, sizeof command), 0);
    EXPECT_STREQ(command, "dig +nocookie ");
    command[3] = '\0';
    EXPECT_EQ(addDNSCookieToCommand(command, sizeof command), 0);
    EXPECT_STREQ(command, "dig +nocookie ");
    EXPECT_EQ(probeCalls(dir), 1);
    // Another dig (another file) is asked again; one without cookies adds nothing.
    std::filesystem::remove(dir.file("dig"));
    writeDig(dir, "+[no]tcp");
    command[3] = '\0';
    EXPECT_EQ(addDNSCookieToCommand(command, sizeof command), 0);
    EXPECT_STREQ(command, "dig");
    EXPECT_EQ(probeCalls(dir), 2);
    // A piece that does not fit is not cut.
    writeDig(dir, "cookie and more");
    char small[8] = "dig";
    EXPECT_EQ(addDNSCookieToCommand(small, sizeof small), 1);
    EXPECT_STREQ(small, "dig");
    ASSERT_EQ(setenv("PATH", oldPath.c_str(), 1), 0);
}

// ---- stderr apart.

TEST(ChildErrorsApart, StderrIsReadApartFromTheOutput) {
    ChildProcess child;
    ASSERT_EQ(childStartErrorsApart(&child, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}), 0);
    std::string line;
    EXPECT_EQ(childReadLine(&child, &line, 5), 1);
    EXPECT_EQ(line, "out");
    EXPECT_EQ(childReadLine(&child, &line, 5), 0);
    EXPECT_EQ(childWait(&child, 5), 3);
    EXPECT_EQ(childTakeErrors(&child, 100), "err\n");
    EXPECT_EQ(childTakeErrors(&child, 100), "");
    childRelease(&child);
    EXPECT_EQ(child.errors, -1);
}

}  // namespace
