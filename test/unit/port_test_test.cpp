#include "tests/port_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "tests/test_list.h"

namespace {

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // test id, interval, ping type, port, count, sequence, timeout, data size, df, tos, ad hoc
    std::vector<int> numbers;
    const char* target;  // null: none
    const char* flags;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> numbersOf(const portOptions_t* o) {
    return {o->testId, o->interval, o->pingType, o->port,         o->count, o->sequence,
            o->timeout, o->dataSize, o->dontFragment, o->tos, o->adHoc};
}

class PortOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(PortOptions, AreReadAndBounded) {
    const OptionsCase& c = GetParam();
    auto* o = static_cast<portOptions_t*>(std::calloc(1, sizeof(portOptions_t)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getPortOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ(numbersOf(o), c.numbers);
    EXPECT_STREQ(o->target, c.target);
    EXPECT_STREQ(o->flags, c.flags);
    freePortOptions(o);
}

const std::vector<int> DEFAULTS{1, 5, -1, 80, 0, 0, 5, 56, 0, -1, 0};

INSTANTIATE_TEST_SUITE_P(
    Commands, PortOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":9,\"target\":\" example.org \",\"flags\":\"-S\",\"interval\":10,\"ping_type\":3,"
                    "\"port\":443,\"count\":4,\"last_sequence\":6,\"timeout\":2,\"data_size\":100,"
                    "\"dont_fragment\":true,\"tos\":16,\"ad_hoc\":true,\"interface_type\":\"wired\"}",
                    0, {9, 10, 3, 443, 4, 7, 2, 100, 1, 16, 1}, "example.org", "-S"},
        OptionsCase{"BelowTheirBounds",
                    "{\"qv_test_id\":-3,\"interval\":0,\"ping_type\":0,\"port\":0,\"count\":-1,\"last_sequence\":-5,"
                    "\"timeout\":-1,\"data_size\":-1,\"tos\":-7}",
                    0, {-3, 5, -1, 80, 0, 0, 5, 56, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"WrongTypesKeepDefaults",
                    "{\"qv_test_id\":\"9\",\"interval\":1.5,\"ping_type\":\"3\",\"port\":true,\"count\":[],"
                    "\"last_sequence\":{},\"timeout\":\"2\",\"data_size\":null,\"dont_fragment\":1,\"tos\":\"x\","
                    "\"ad_hoc\":\"yes\"}",
                    0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"TargetNotAText", "{\"target\":5,\"ping_type\":4}", 1, {1, 5, 4, 80, 0, 0, 5, 56, 0, -1, 0},
                    nullptr, nullptr},
        OptionsCase{"FlagsNotAText", "{\"target\":\"a\",\"flags\":[1]}", 1, DEFAULTS, "a", nullptr},
        OptionsCase{"IntervalBeyond", "{\"interval\":86401}", 1, {1, 86401, -1, 80, 0, 0, 5, 56, 0, -1, 0}, nullptr,
                    nullptr},
        OptionsCase{"TimeoutBeyond", "{\"timeout\":3601}", 1, {1, 5, -1, 80, 0, 0, 3601, 56, 0, -1, 0}, nullptr,
                    nullptr},
        OptionsCase{"PortBeyond", "{\"port\":65536}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"TosBeyond", "{\"tos\":256}", 1, DEFAULTS, nullptr, nullptr},
        // hping3 splits its 20-byte probe at "data_size": only splits at multiples of 8 arrive.
        OptionsCase{"HpingSplitAtEight", "{\"ping_type\":3,\"data_size\":8}", 0,
                    {1, 5, 3, 80, 0, 0, 5, 8, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"HpingSplitAtNine", "{\"ping_type\":3,\"data_size\":9}", 1,
                    {1, 5, 3, 80, 0, 0, 5, 9, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"HpingSplitAtNineteen", "{\"ping_type\":3,\"data_size\":19}", 1,
                    {1, 5, 3, 80, 0, 0, 5, 19, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"HpingNoSplitAtTwenty", "{\"ping_type\":3,\"data_size\":20}", 0,
                    {1, 5, 3, 80, 0, 0, 5, 20, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"PortToolAnySize", "{\"ping_type\":4,\"data_size\":9}", 0,
                    {1, 5, 4, 80, 0, 0, 5, 9, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"IdPast32BitsKeepsItsLowBits", "{\"qv_test_id\":4294967301}", 0,
                    {5, 5, -1, 80, 0, 0, 5, 56, 0, -1, 0}, nullptr, nullptr},
        OptionsCase{"LastSequenceAtTheTop", "{\"last_sequence\":2147483647}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotJson", "{\"target\":", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotAnObject", "[1,2]", 1, DEFAULTS, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// ---- The command line and its words.

struct CommandCase {
    const char* name;
    std::string command;
    bool wifiAgent;
    int result;
    const char* line;  // the logged command line ("" when refused)
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class PortCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PortCommand, IsBuiltOrRefused) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    if (c.wifiAgent) {
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
    }
    auto* o = static_cast<portOptions_t*>(std::calloc(1, sizeof(portOptions_t)));
    ASSERT_NE(o, nullptr);
    getPortOptions(o, c.command.c_str());
    char command[PORT_COMMAND_SIZE];
    std::memset(command, 'x', sizeof command);
    EXPECT_EQ(setPortCommand(command, o, state), c.result);
    EXPECT_STREQ(command, c.line);
    EXPECT_LT(std::strlen(command), PORT_COMMAND_SIZE);
    freePortOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PortCommand,
    ::testing::Values(
        CommandCase{"Hping", "{\"ping_type\":3,\"port\":443,\"target\":\"192.0.2.7\",\"flags\":\"-S\"}", false, 0,
                    "hping3 -c 1   -m 56 -S -p 443 192.0.2.7  2>&1"},
        CommandCase{"HpingNoDataSize",
                    "{\"ping_type\":3,\"port\":443,\"target\":\"192.0.2.7\",\"flags\":\"-S\",\"data_size\":0}", false,
                    0, "hping3 -c 1  -S -p 443 192.0.2.7  2>&1"},
        CommandCase{"HpingEveryOption",
                    "{\"ping_type\":3,\"target\":\"example.org\",\"flags\":\"-S -A\",\"dont_fragment\":true,"
                    "\"tos\":16,\"data_size\":100}",
                    false, 0, "hping3 -c 1   -m 100  -y  -o 10 -S -A -p 80 example.org  2>&1"},
        CommandCase{"HpingTosBelowTen", "{\"ping_type\":3,\"target\":\"h\",\"tos\":9,\"data_size\":0}", false, 0,
                    "hping3 -c 1   -o 9  -p 80 h  2>&1"},
        CommandCase{"HpingWifiAgentWireless",
                    "{\"ping_type\":3,\"target\":\"h\",\"data_size\":0,\"interface_type\":\"wireless\"}", true, 0,
                    "hping3 -c 1   -p 80 h  -I wlan0  2>&1"},
        CommandCase{"PortTool", "{\"ping_type\":4,\"target\":\"10.77.1.1\",\"port\":22,\"timeout\":3}", false, 0,
                    "stdbuf -o L port_test -h 10.77.1.1 -p 22 -t 3 -o 2>&1"},
        CommandCase{"PortToolWifiAgent", "{\"ping_type\":4,\"target\":\"fd77:1::1\",\"interface_type\":\"wired\"}",
                    true, 0, "stdbuf -o L port_test -h fd77:1::1 -p 80 -t 5 -o -i eth0  2>&1"},
        CommandCase{"NoTarget", "{\"ping_type\":4}", false, -1, ""},
        CommandCase{"EmptyTarget", "{\"ping_type\":4,\"target\":\"  \"}", false, -1, ""},
        CommandCase{"PingTypeFive", "{\"ping_type\":5,\"target\":\"h\"}", false, -1, ""},
        CommandCase{"PingTypeAbsent", "{\"target\":\"h\"}", false, -1, ""},
        CommandCase{"TargetSubstitution", "{\"ping_type\":4,\"target\":\"$(touch /tmp/x)\"}", false, -1, ""},
        CommandCase{"TargetOption", "{\"ping_type\":3,\"target\":\"-I\"}", false, -1, ""},
        CommandCase{"TargetSemicolon", "{\"ping_type\":4,\"target\":\"a;b\"}", false, -1, ""},
        CommandCase{"Target254", "{\"ping_type\":4,\"target\":\"" + std::string(254, 'a') + "\"}", false, -1, ""},
        CommandCase{"FlagsOtherOption", "{\"ping_type\":3,\"target\":\"h\",\"flags\":\"-S --flood\"}", false, -1, ""},
        CommandCase{"FlagsShell", "{\"ping_type\":3,\"target\":\"h\",\"flags\":\"-S;reboot\"}", false, -1, ""},
        CommandCase{"FlagsJoined", "{\"ping_type\":3,\"target\":\"h\",\"flags\":\"-SA\"}", false, -1, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(PortCommandLength, ALineBeyondItsBoundIsRefusedNotCut) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    auto* o = static_cast<portOptions_t*>(std::calloc(1, sizeof(portOptions_t)));
    ASSERT_NE(o, nullptr);
    // 180 characters fit alone but not with the rest of the port_test line.
    std::string target = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(58, 'c');
    ASSERT_EQ(getPortOptions(o, ("{\"ping_type\":4,\"target\":\"" + target + "\"}").c_str()), 0);
    char command[PORT_COMMAND_SIZE] = "old";
    EXPECT_EQ(setPortCommand(command, o, state), -1);
    EXPECT_STREQ(command, "");
    freePortOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

TEST(PortFlags, OnlyTheTcpFlagsPass) {
    for (const char* good : {"", "  ", "-S", "-S -A", "-F -R -P -U -X -Y", "\t-S  -A "}) {
        EXPECT_EQ(isPortFlags(good), 1) << good;
    }
    EXPECT_EQ(isPortFlags(nullptr), 1);
    for (const char* bad : {"-SA", "S", "-s", "-S -", "--syn", "-S\n-A", "-S;", "-S $(x)", "-I", "-a"}) {
        EXPECT_EQ(isPortFlags(bad), 0) << bad;
    }
}

TEST(CommandWords, SplitAtBlanks) {
    EXPECT_EQ(commandWords("hping3 -c 1  -m 56 -S -p 443 192.0.2.7  2>&1"),
              (std::vector<std::string>{"hping3", "-c", "1", "-m", "56", "-S", "-p", "443", "192.0.2.7", "2>&1"}));
    EXPECT_EQ(commandWords(""), std::vector<std::string>{});
    EXPECT_EQ(commandWords(" \t "), std::vector<std::string>{});
}

// ---- The tool's lines.

struct LineCase {
    const char* name;
    int pingType;
    int timeout;
    std::vector<std::string> lines;
    int exitStatus;       // at the end of the output (when no line ended the run)
    const char* result;   // "code/message/value/now"
    size_t linesTaken;    // lines handled before the run ended (all when none ended it)
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PortLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(PortLines, GiveTheirResult) {
    const LineCase& c = GetParam();
    PortLineReader reader;
    portLineReaderInit(&reader, c.pingType, c.timeout, 7);
    PortResult result;
    size_t taken = 0;
    bool ended = false;
    for (const std::string& line : c.lines) {
        taken++;
        if (portHandleLine(&reader, line, &result)) {
            ended = true;
            break;
        }
    }
    EXPECT_EQ(ended, reader.ended);
    if (!ended) result = portHandleEnd(&reader, c.exitStatus);
    std::string described = std::to_string(result.code) + "/" + result.message + "/" + result.value + "/" +
                            (result.now ? "now" : "start");
    EXPECT_EQ(described, c.result);
    EXPECT_EQ(taken, c.linesTaken);
}

const char* HPING_HEAD = "HPING 10.77.10.2 (eth0 10.77.10.2): S set, 40 headers + 0 data bytes";
const char* HPING_SA = "len=44 ip=10.77.10.2 ttl=62 DF id=0 sport=8080 flags=SA seq=0 win=64240 rtt=12.3 ms";
const char* HPING_RA = "len=40 ip=10.77.10.2 ttl=62 DF id=0 sport=81 flags=RA seq=0 win=0 rtt=0.9 ms";

INSTANTIATE_TEST_SUITE_P(
    Dialects, PortLines,
    ::testing::Values(
        LineCase{"HpingAnswered", 3, 5, {HPING_HEAD, HPING_SA, HPING_RA}, 0, "100/No error/12.30/start", 2},
        LineCase{"HpingAnsweredWithoutRtt", 3, 5, {"len=44 flags=SA seq=0"}, 0, "100/No error/0.00/start", 1},
        LineCase{"HpingRttGarbage", 3, 5, {"flags=SA rtt=nan ms"}, 0, "100/No error/0.00/start", 1},
        LineCase{"HpingClosed", 3, 5, {HPING_HEAD, HPING_RA}, 0, "146/Port closed/0.0/start", 2},
        LineCase{"HpingSilent", 3, 5, {HPING_HEAD, "", "--- 10.77.10.2 hping statistic ---"}, 1,
                 "144/Port test host unresponsive/0.0/start", 3},
        LineCase{"HpingNoOutput", 3, 5, {}, 0, "144/Port test host unresponsive/0.0/start", 0},
        LineCase{"HpingWaitsUpToTheTimeout", 3, 2, {"{.}", "{.}", HPING_SA}, 0, "147/Time out/0.0/start", 2},
        LineCase{"HpingWaitsBelowTheTimeout", 3, 3, {"{.}", "{.}", HPING_SA}, 0, "100/No error/12.30/start", 3},
        LineCase{"HpingUnresolvable", 3, 5, {"Unable to resolve 'nosuch.test.lan'"}, 1,
                 "145/Port test host unresolvable/0.0/now", 1},
        LineCase{"HpingShell", 3, 5, {"sh: 1: hping3: not found"}, 127, "148/Port command not found/0.0/now", 1},
        LineCase{"HpingCannotFork", 3, 5, {"Cannot fork"}, 0, "149/Port command cannot fork/0.0/now", 1},
        LineCase{"HpingNotRun", 3, 5, {}, 127, "148/Port command not found/0.0/now", 0},
        LineCase{"ToolTotal", 4, 5, {"Total: 0.512"}, 0, "100/No error/0.51/start", 1},
        LineCase{"ToolLastTotalWins", 4, 5, {"Total: 1", "noise", "Total: 2.345"}, 0, "100/No error/2.35/start", 3},
        LineCase{"ToolError", 4, 5, {"ERROR: Connection refused", "Total: 1"}, 1,
                 "142/ Connection refused/0.0/start", 1},
        LineCase{"ToolErrorAfterTotal", 4, 5, {"Total: 1", "ERROR: x"}, 1, "142/ x/0.0/start", 2},
        LineCase{"ToolErrorOnly", 4, 5, {"ERROR:"}, 1, "142//0.0/start", 1},
        LineCase{"ToolNotRun", 4, 5,
                 {"stdbuf: failed to run command 'port_test': No such file or directory"}, 127,
                 "148/Port command not found/0.0/now", 1},
        LineCase{"ToolNotRunByStatus", 4, 5, {}, 127, "148/Port command not found/0.0/now", 0},
        LineCase{"ToolNothing", 4, 5, {"garbage"}, 0, "144/Port test host unresponsive/0.0/start", 1}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(PortLinesBounds, AnErrorMessageIsCutAtItsBoundAndStaysJson) {
    PortLineReader reader;
    portLineReaderInit(&reader, 4, 5, 1);
    PortResult result;
    std::string line = "ERROR: " + std::string(600, 'e') + "\"\x01";
    ASSERT_TRUE(portHandleLine(&reader, line, &result));
    EXPECT_EQ(result.message.size(), PORT_ERROR_MESSAGE_MAX);
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendPortResultCommand(buffer, 1, 2, 3, 4, "0.0", result.code, "a\"b\x01"), 0);
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 1u);
    ParsedCommand parsed(messages[0]);
    EXPECT_NE(parsed.json, nullptr) << messages[0];
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// ---- The 1311 message.

TEST(PortResultMessage, IsTypeOneWithErrorMembersOnlyForErrors) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendPortResultCommand(buffer, 7, 42, 3, 1700000000123ULL, "12.30", 100, "No error"), 0);
    EXPECT_EQ(sendPortResultCommand(buffer, 7, 42, 4, 1700000000456ULL, "0.0", 146, "Port closed"), 0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":1,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":3,"
                  "\"timestamp\":1700000000123,\"value\":12.30,\"lost\":0}",
                  "{\"command\":1311,\"test_type\":1,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":4,"
                  "\"timestamp\":1700000000456,\"value\":0.0,\"error_code\":146,\"error_message\":\"Port closed\","
                  "\"lost\":0}"}));
    EXPECT_EQ(sendPortResultCommand(nullptr, 7, 42, 3, 1, "0.0", 100, ""), 1);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace
