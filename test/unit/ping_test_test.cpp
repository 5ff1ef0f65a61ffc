#include "tests/ping_test.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "tests/test_list.h"

namespace {

// ---- The tool's lines.

struct LineCase {
    const char* name;
    int timeout;
    std::vector<std::string> reads;  // each a read of the pipe
    std::vector<std::string> results;  // "code/aux/message/value/sequence/timestamp" ("-" for the executor's)
    bool restart;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::string describe(const PingResult& r) {
    return std::to_string(r.code) + "/" + std::to_string(r.aux) + "/" + r.message + "/" + r.value + "/" +
           (r.ofProbe ? std::to_string(r.sequence) + "/" + std::to_string(r.timestamp) : std::string("-/-"));
}

class ToolLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ToolLines, GiveTheirResults) {
    const LineCase& c = GetParam();
    PingLineReader reader;
    pingLineReaderInit(&reader, c.timeout, 7, "example.org");
    std::vector<PingResult> results;
    for (const std::string& read : c.reads) pingHandleRead(&reader, read, &results);
    std::vector<std::string> described;
    for (const PingResult& r : results) described.push_back(describe(r));
    EXPECT_EQ(described, c.results);
    EXPECT_EQ(reader.restart, c.restart);
}

const char* PROBE_1 = "{|0|1|1700000000|250000|}\n";

INSTANTIATE_TEST_SUITE_P(
    Dialect, ToolLines,
    ::testing::Values(
        LineCase{"ReplyInTime", 5, {PROBE_1, "{|1|0|0|Echo reply| 1|1700000000|251234|1.234|}\n"},
                 {"100/0//1.23/1/1700000000251"}, false},
        LineCase{"ReplyJustInTime", 2, {PROBE_1, "{|1|0|0|Echo reply| 1|1700000002|0|1999.5|}\n"},
                 {"100/0//1999.50/1/1700000002000"}, false},
        LineCase{"ReplyTooLate", 2, {PROBE_1, "{|1|0|0|Echo reply| 1|1700000002|0|2000.0|}\n"},
                 {"195/0/Time out/0.0/1/1700000002000"}, false},
        LineCase{"IcmpErrorCarriesCodeAndAux", 5,
                 {PROBE_1, "{|1|3|1|Destination unreachable| 1|1700000000|300000|50.0|}\n"},
                 {"103/1/Destination unreachable/50.00/1/1700000000300"}, false},
        LineCase{"ReplyWithoutProbeIsDropped", 5, {"{|1|0|0|Echo reply| 9|1700000000|0|1.0|}\n"}, {}, false},
        LineCase{"SecondReplyIsDropped", 5,
                 {PROBE_1, "{|1|0|0|Echo reply| 1|1700000000|251000|1.0|}\n{|1|0|0|Echo reply| 1|1700000000|252000|2.0|}\n"},
                 {"100/0//1.00/1/1700000000251"}, false},
        LineCase{"SweepWaitsForTheWholeTimeOut", 5, {PROBE_1, "{|0|2|1700000005|249999|}\n"}, {}, false},
        LineCase{"SweepReportsOnceWithTheProbesTime", 5,
                 {PROBE_1, "{|0|2|1700000005|250000|}\n{|0|3|1700000006|0|}\n"},
                 {"195/0/Time out/0.0/1/1700000000250"}, false},
        LineCase{"SplitRead", 5, {"{|0|1|1700000000|250000|}\n{|1|0|0|Echo", " reply| 1|1700000000|251000|1.0|}\n"},
                 {"100/0//1.00/1/1700000000251"}, false},
        LineCase{"SummaryIgnored", 5, {"{|.10|9|}\n\n"}, {}, false},
        LineCase{"CorruptProbeGivesNothing", 5, {"{|0|x|1700000000|0|}\n"}, {}, false},
        LineCase{"CorruptReplyGivesNothing", 5, {PROBE_1, "{|1|0|0|Echo reply| 1|17000000|x|1.0|}\n"}, {}, false},
        LineCase{"HighestIcmpType", 5, {PROBE_1, "{|1|255|0|Type 255| 1|1700000000|251000|1.0|}\n"},
                 {"355/0/Type 255/1.00/1/1700000000251"}, false},
        // found by fuzzing: the result code (100 more) overflowed
        LineCase{"CodeBeyondAnIcmpTypeGivesNothing", 5,
                 {PROBE_1, "{|1|2147483647|0|x| 1|1700000000|251000|1.0|}\n"}, {}, false},
        LineCase{"NegativeCodeGivesNothing", 5, {PROBE_1, "{|1|-1|0|x| 1|1700000000|251000|1.0|}\n"}, {}, false},
        LineCase{"UnterminatedProbeIsAnErrorLine", 5, {"{|0|1|1700000000|250000|\n"},
                 {"199/0/{|0|1|1700000000|250000|/0.0/-/-"}, true},
        LineCase{"Duplicate", 5, {"duplicate for [3]\n"}, {"194/0/ICMP duplicate packet received/0.0/-/-"}, false},
        LineCase{"TooShort", 5, {"received packet too short for ICMP (4 bytes)\n"},
                 {"193/0/ICMP too short packet received/0.0/-/-"}, true},
        LineCase{"AddressNotFound", 5, {"nohost.invalid: address not found\n"}, {"196/0/host not found/0.0/-/-"}, true},
        LineCase{"NetworkUnreachable", 5, {"Network is unreachable\n"},
                 {"192/0/Network is unreachable/0.0/-/-"}, true},
        LineCase{"ShellNotFound", 5, {"sh: 1: fping5: not found\n"}, {"197/0/ping command not found/0.0/-/-"}, true},
        LineCase{"CannotFork", 5, {"Cannot fork\n"}, {"198/0/ping command cannot fork/0.0/-/-"}, true},
        LineCase{"MessageTooLong", 5, {"Message too long\n"}, {"191/0/Message too long (check MTU)/0.0/-/-"}, true},
        LineCase{"ToolError", 5, {"ERROR: socket: Operation not permitted\n"},
                 {"189/0/socket: Operation not permitted/0.0/-/-"}, true},
        LineCase{"UnknownLine", 5, {"something else\n"}, {"199/0/something else/0.0/-/-"}, true},
        LineCase{"FirstMatchWins", 5, {"duplicate Network is unreachable\n"},
                 {"194/0/ICMP duplicate packet received/0.0/-/-"}, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ToolAddressLine, KeepsOnlyALiteral) {
    PingLineReader reader;
    pingLineReaderInit(&reader, 5, 7, "example.org");
    std::vector<PingResult> results;
    pingHandleLine(&reader, "{ip:2001:db8::1}", &results);
    EXPECT_TRUE(reader.pingIPValid);
    EXPECT_STREQ(reader.pingIP, "2001:db8::1");
    pingHandleLine(&reader, "{ip:not-an-address}", &results);
    EXPECT_FALSE(reader.pingIPValid);
    EXPECT_TRUE(results.empty());
}

TEST(ToolLinesTable, IgnoresProbesWhenFull) {
    PingLineReader reader;
    pingLineReaderInit(&reader, 1, 7, "t");  // 7 entries
    std::vector<PingResult> results;
    for (int i = 0; i < 9; i++) pingHandleLine(&reader, "{|0|" + std::to_string(i) + "|100|0|}", &results);
    EXPECT_EQ(reader.active, 7u);
    pingHandleLine(&reader, "{|1|0|0|Echo reply| 8|100|1000|1.0|}", &results);
    EXPECT_TRUE(results.empty());
}

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    int interval, timeout, count, sequence, dataSize, tos, restartInterval;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class PingOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(PingOptions, AreReadAndBounded) {
    const OptionsCase& c = GetParam();
    auto* o = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getPingOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ(o->interval, c.interval);
    EXPECT_EQ(o->timeout, c.timeout);
    EXPECT_EQ(o->count, c.count);
    EXPECT_EQ(o->sequence, c.sequence);
    EXPECT_EQ(o->dataSize, c.dataSize);
    EXPECT_EQ(o->tos, c.tos);
    EXPECT_EQ(o->restartInterval, c.restartInterval);
    freePingOptions(o);
}

INSTANTIATE_TEST_SUITE_P(
    Members, PingOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{\"target\":\"a\"}", 0, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"Given", "{\"target\":\"a\",\"interval\":1,\"timeout\":2,\"count\":3,\"last_sequence\":41,\"data_size\":100,\"tos\":16,\"restart_interval\":5000}",
                    0, 1, 2, 3, 42, 100, 16, 5000},
        OptionsCase{"BelowBoundsTakeDefaults", "{\"interval\":0,\"timeout\":-3,\"count\":-1,\"last_sequence\":-5,\"data_size\":-1,\"restart_interval\":-1}",
                    0, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"WrongTypesKeepDefaults", "{\"interval\":\"1\",\"timeout\":true,\"tos\":1.5}", 0, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"LastSequenceZeroStartsAtOne", "{\"last_sequence\":0}", 0, 5, 5, 0, 1, 56, -1, 120000},
        OptionsCase{"HugeIntervalInvalid", "{\"interval\":86401}", 1, 86401, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"HugeTimeoutInvalid", "{\"timeout\":3601}", 1, 5, 3601, 0, 0, 56, -1, 120000},
        OptionsCase{"LastSequenceAtLimitInvalid", "{\"last_sequence\":2147483647}", 1, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"NotAnObject", "[1]", 1, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"NotJson", "{", 1, 5, 5, 0, 0, 56, -1, 120000},
        OptionsCase{"TargetNotText", "{\"target\":5}", 1, 5, 5, 0, 0, 56, -1, 120000}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// ---- The command vector.

struct VectorCase {
    const char* name;
    std::string command;
    int sequence;
    bool wifiAgent;
    int result;
    std::vector<std::string> argsAfterTool;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class PingVector : public ::testing::TestWithParam<VectorCase> {};

TEST_P(PingVector, HoldsTheOptionsInOrder) {
    const VectorCase& c = GetParam();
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
    auto* o = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    ASSERT_NE(o, nullptr);
    getPingOptions(o, c.command.c_str());
    std::vector<std::string> v{"left over"};
    EXPECT_EQ(setPingCommandV(&v, o, c.sequence, state), c.result);
    if (c.result == 0) {
        ASSERT_FALSE(v.empty());
        EXPECT_TRUE(v[0] == PING_TOOL || v[0] == PING_TOOL_FALLBACK) << v[0];
        EXPECT_EQ(std::vector<std::string>(v.begin() + 1, v.end()), c.argsAfterTool);
        EXPECT_LT(v.size(), PING_COMMAND_ENTRIES);
    } else {
        EXPECT_TRUE(v.empty());
    }
    freePingOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PingVector,
    ::testing::Values(
        VectorCase{"Wired", "{\"target\":\"192.0.2.1\",\"interval\":1,\"timeout\":2,\"count\":3}", 0, false, 0,
                   {"-l", "-i", "1000", "-b", "56", "-A", "-Q", "130", "192.0.2.1"}},
        VectorCase{"Sequence", "{\"target\":\"example.org\",\"last_sequence\":41}", 42, false, 0,
                   {"-l", "-i", "5000", "-b", "56", "-w", "42", "-A", "-Q", "130", "example.org"}},
        VectorCase{"FlagsInOrder", "{\"target\":\"::1\",\"dont_fragment\":true,\"tos\":16,\"force_ipv6\":true,\"data_size\":1000,\"restart_interval\":30000}", 3, false, 0,
                   {"-l", "-i", "5000", "-b", "1000", "-w", "3", "-M", "-O", "16", "-6", "-A", "-Q", "40", "::1"}},
        VectorCase{"WifiAgentWireless", "{\"target\":\"192.0.2.1\",\"interface_type\":\"wireless\"}", 0, true, 0,
                   {"-l", "-i", "5000", "-b", "56", "-A", "-Q", "130", "-I", "wlan0", "192.0.2.1"}},
        VectorCase{"WifiAgentWired", "{\"target\":\"192.0.2.1\",\"interface_type\":\"wired\"}", 0, true, 0,
                   {"-l", "-i", "5000", "-b", "56", "-A", "-Q", "130", "-I", "eth0", "192.0.2.1"}},
        VectorCase{"WifiAgentTestInterface", "{\"target\":\"192.0.2.1\"}", 0, true, 0,
                   {"-l", "-i", "5000", "-b", "56", "-A", "-Q", "130", "-I", "eth0", "192.0.2.1"}},
        VectorCase{"WifiAgentUnknownType", "{\"target\":\"192.0.2.1\",\"interface_type\":\"fiber\"}", 0, true, 0,
                   {"-l", "-i", "5000", "-b", "56", "-A", "-Q", "130", "192.0.2.1"}},
        VectorCase{"NoTarget", "{}", 0, false, -1, {}},
        VectorCase{"TargetLooksLikeAnOption", "{\"target\":\"-f\"}", 0, false, -1, {}},
        VectorCase{"TargetWithSpace", "{\"target\":\"a b\"}", 0, false, -1, {}},
        VectorCase{"GatewayWithoutInterfaceType", "{\"target\":\"_gateway_\"}", 0, false, 2, {}}),
    [](const ::testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// ---- The 1311 message.

TEST(PingResultMessage, HasErrorMembersOnlyForErrors) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendPingResultCommand(buffer, 7, 42, 3, 1700000000123ULL, "1.25", 100, 0, ""), 0);
    EXPECT_EQ(sendPingResultCommand(buffer, 7, 42, 4, 1700000000456ULL, "0.0", 199, 0, "bad \"line\""), 0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":1,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":3,"
                  "\"timestamp\":1700000000123,\"value\":1.25,\"lost\":0}",
                  "{\"command\":1311,\"test_type\":1,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":4,"
                  "\"timestamp\":1700000000456,\"value\":0.0,\"error_code\":199,\"error_code_aux\":0,"
                  "\"error_message\":\"bad \\\"line\\\"\",\"lost\":0}"}));
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// ---- The real tool against loopback.

bool icmpAllowed(int family) {
    int protocol = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    int fd = socket(family, SOCK_DGRAM, protocol);
    if (fd < 0) fd = socket(family, SOCK_RAW, protocol);
    if (fd < 0) return false;
    close(fd);
    return true;
}

class LoopbackPing : public ::testing::TestWithParam<const char*> {};

TEST_P(LoopbackPing, ReportsEveryProbeUntilTheCount) {
    const char* target = GetParam();
    int family = std::strchr(target, ':') != nullptr ? AF_INET6 : AF_INET;
    if (!icmpAllowed(family)) GTEST_SKIP() << "ICMP sockets are not permitted here";
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    TestStateList* list = testStateListInit();
    ASSERT_TRUE(state && output && list);
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "lo");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    std::string command = std::string("{\"command\":1110,\"test_state\":201,\"qv_test_id\":7,\"test_type\":1,") +
                          "\"target\":\"" + target + "\",\"interval\":1,\"timeout\":2,\"count\":3}";
    TestThreadData* record = testThreadDataInit(output, command.c_str(), list, state);
    ASSERT_NE(record, nullptr);
    auto* o = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    ASSERT_EQ(getPingOptions(o, command.c_str()), 0);
    std::vector<std::string> v;
    ASSERT_EQ(setPingCommandV(&v, o, o->sequence, state), 0);
    v[0] = QV_PING_TOOL_PATH;
    int sequence = o->sequence;
    unsigned char stop = 0;
    int lastCode = 0;
    char errorText[PING_ERROR_TEXT_SIZE] = "";
    uint64_t since = getEpoch();
    EXPECT_EQ(runPingCommand(o, record->node, 42, &sequence, &stop, &v, output, &lastCode, errorText, state), 0);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(sequence, 3);
    EXPECT_EQ(lastCode, 100);
    std::vector<std::string> messages = takeMessagesSince(output, since - 1000);
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(messages[i].find("\"sequence_number\":" + std::to_string(i) + ",\"timestamp\":T,\"value\":"),
                  std::string::npos)
            << messages[i];
        EXPECT_EQ(messages[i].find("error_code"), std::string::npos) << messages[i];
    }
    freePingOptions(o);
    EXPECT_EQ(deleteTestStateListNode(record), 0);
    EXPECT_EQ(testStateListDestroy(list), 0);
    EXPECT_EQ(sharedBufferDestroy(output), 0);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackPing, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(std::strchr(info.param, ':') ? "IPv6" : "IPv4");
                         });

}  // namespace
