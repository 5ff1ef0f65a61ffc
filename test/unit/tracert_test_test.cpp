#include "tests/tracert_test.h"

#include <gtest/gtest.h>

#include <cstdio>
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
#include "test_list_fixture.h"

namespace {

struct Options {
    tracertOptions_t* o = static_cast<tracertOptions_t*>(std::calloc(1, sizeof(tracertOptions_t)));
    ~Options() { freeTracertOptions(o); }
};

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // interval, count, hop time-out, hop max, queries, type, sequence, scheduled, ad hoc, mtu, tos, port
    std::vector<int> numbers;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class TracertOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TracertOptions, TakeTheirBoundsAndDefaults) {
    const OptionsCase& c = GetParam();
    Options options;
    tracertOptions_t* o = options.o;
    EXPECT_EQ(getTracertOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ((std::vector<int>{o->interval, o->count, o->hopTimeout, o->hopMax, o->hopQueries, o->tracerouteType,
                                o->sequence, o->scheduled, o->adHoc, o->mtuDiscover, o->tos, o->port}),
              c.numbers);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, TracertOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"AllGiven",
                    "{\"interval\":7,\"count\":3,\"hop_timeout\":1,\"hop_max\":3,\"hop_queries\":1,"
                    "\"traceroute_type\":2,\"last_sequence\":8,\"ad_hoc\":false,\"mtu_discover\":0,\"tos\":16,"
                    "\"port\":33434}",
                    0, {7, 3, 1, 3, 1, 2, 9, 1, 0, 0, 16, 33434}},
        OptionsCase{"OutOfBounds",
                    "{\"interval\":0,\"count\":-4,\"hop_timeout\":-1,\"hop_max\":31,\"hop_queries\":7,"
                    "\"traceroute_type\":0,\"last_sequence\":-9,\"ad_hoc\":true,\"mtu_discover\":5,\"tos\":-7}",
                    0, {5, 0, 2, 30, 3, 1, 0, 0, 1, 1, -1, -1}},
        OptionsCase{"HopMaxZero", "{\"hop_max\":0,\"hop_queries\":0}", 0, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"WrongTypes",
                    "{\"interval\":\"1\",\"hop_max\":2.5,\"mtu_discover\":true,\"ad_hoc\":0,\"tos\":\"x\"}", 0,
                    {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"HopTimeoutBeyondAMinute", "{\"hop_timeout\":61}", 1, {5, 0, 61, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"IntervalBeyondADay", "{\"interval\":86401}", 1, {86401, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        // traceroute keeps only the low bits of -t and -p: beyond them the options are invalid.
        OptionsCase{"LastTosAndPort", "{\"tos\":255,\"port\":65535}", 0,
                    {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, 255, 65535}},
        OptionsCase{"TosPastAByte", "{\"tos\":256}", 1, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, 256, -1}},
        OptionsCase{"PortPastSixteenBits", "{\"port\":65536}", 1, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"LastSequenceAtTheTop", "{\"last_sequence\":2147483647}", 1,
                    {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"NotJson", "{", 1, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}},
        OptionsCase{"NotAnObject", "\"x\"", 1, {5, 0, 2, 30, 3, 1, 0, 0, 0, 1, -1, -1}}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

TEST(TracertRunLimit, IsSixtyAboveTheProductWithoutOverflow) {
    Options options;
    getTracertOptions(options.o, "{}");
    EXPECT_EQ(tracertRunLimit(options.o), 240);
    getTracertOptions(options.o, "{\"hop_timeout\":60,\"hop_max\":30,\"hop_queries\":5}");
    EXPECT_EQ(tracertRunLimit(options.o), 9060);
}

// ---- The command.

struct CommandCase {
    const char* name;
    std::string command;
    bool wifiAgent;
    int result;
    std::vector<std::string> argsAfterTool;  // from the target on
    const char* text;                         // after the tool
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class TracertCommand : public ::testing::TestWithParam<CommandCase> {};

GlobalThreadState* agentState(bool wifiAgent) {
    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) return nullptr;
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    if (wifiAgent) {
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
    }
    return state;
}

TEST_P(TracertCommand, StartsWithTheRunLimitAndHoldsEachOption) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = agentState(c.wifiAgent);
    ASSERT_NE(state, nullptr);
    Options options;
    getTracertOptions(options.o, c.command.c_str());
    std::vector<std::string> v{"left over"};
    EXPECT_EQ(setTracertCommand(&v, options.o, state), c.result);
    if (c.result == 0) {
        std::string tool = fileExists(TRACERT_TOOL) ? TRACERT_TOOL : TRACERT_TOOL_FALLBACK;
        std::string limit = std::to_string(tracertRunLimit(options.o));
        ASSERT_GE(v.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + 7),
                  (std::vector<std::string>{"timeout", "-s", "9", "-k", "5", limit, tool}));
        EXPECT_EQ(std::vector<std::string>(v.begin() + 7, v.end()), c.argsAfterTool);
        EXPECT_EQ(tracertCommandText(v), "timeout -s 9 -k 5 " + limit + " " + tool + " " + c.text);
    } else {
        EXPECT_TRUE(v.empty());
    }
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TracertCommand,
    ::testing::Values(
        CommandCase{"Defaults", "{\"target\":\"10.77.10.2\"}", false, 0,
                    {"10.77.10.2", "-w", "2", "-m", "30", "-q", "3", "--udp", "--mtu"},
                    "10.77.10.2  -w 2  -m 30  -q 3  --udp  --mtu  2>&1"},
        CommandCase{"IcmpHasNoPort", "{\"target\":\"far\",\"traceroute_type\":2,\"port\":33434,\"mtu_discover\":0}",
                    false, 0, {"far", "-w", "2", "-m", "30", "-q", "3", "-I"}, "far  -w 2  -m 30  -q 3  -I  2>&1"},
        CommandCase{"TcpWithPortAndTos",
                    "{\"target\":\"far\",\"traceroute_type\":3,\"port\":80,\"tos\":16,\"hop_queries\":1}", false, 0,
                    {"far", "-w", "2", "-m", "30", "-q", "1", "-T", "-p", "80", "--mtu", "-t", "16"},
                    "far  -w 2  -m 30  -q 1  -T  -p 80  --mtu  -t 16  2>&1"},
        CommandCase{"UdpPortZero", "{\"target\":\"far\",\"port\":0,\"mtu_discover\":0}", false, 0,
                    {"far", "-w", "2", "-m", "30", "-q", "3", "--udp", "-p", "0"},
                    "far  -w 2  -m 30  -q 3  --udp  -p 0  2>&1"},
        CommandCase{"WifiAgentNamesTheInterface", "{\"target\":\"far\",\"interface_type\":\"wireless\"}", true, 0,
                    {"far", "-w", "2", "-m", "30", "-q", "3", "--udp", "--mtu", "-i", "wlan0"},
                    "far  -w 2  -m 30  -q 3  --udp  --mtu  -i wlan0  2>&1"},
        CommandCase{"NoTarget", "{}", false, -1, {}, ""},
        CommandCase{"OptionAsTarget", "{\"target\":\"-I\"}", false, -1, {}, ""},
        CommandCase{"CommandSubstitution", "{\"target\":\"$(touch /tmp/x)\"}", false, -1, {}, ""},
        CommandCase{"Semicolon", "{\"target\":\"a;b\"}", false, -1, {}, ""},
        CommandCase{"NameTooLong", "{\"target\":\"" + std::string(254, 'a') + "\"}", false, -1, {}, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// ---- Hop lines.

std::string describe(const TracertHop& hop, int queries) {
    std::string text = std::to_string(hop.hop) + ":";
    for (int q = 0; q < queries; ++q) {
        char rtt[32];
        std::snprintf(rtt, sizeof rtt, "%.3f", hop.rtt[q]);
        text += std::string(" [") + hop.address[q] + "|" + hop.host[q] + "|" + rtt + "|" + std::to_string(hop.mtu[q]) +
                "|" + hop.errorFlag[q] + "]";
    }
    return text;
}

struct HopCase {
    const char* name;
    std::string line;
    int queries;
    std::string hop;
};

void PrintTo(const HopCase& c, std::ostream* os) { *os << c.name; }

class HopLines : public ::testing::TestWithParam<HopCase> {};

TEST_P(HopLines, FillTheHopRecord) {
    const HopCase& c = GetParam();
    TracertHop hop{};
    EXPECT_EQ(parseTracrtLine(&hop, c.line.c_str(), c.queries), 1);
    EXPECT_EQ(describe(hop, c.queries < TRACERT_QUERIES_MAX ? c.queries : TRACERT_QUERIES_MAX), c.hop);
    for (int q = c.queries; q < TRACERT_QUERIES_MAX; ++q) {
        EXPECT_STREQ(hop.address[q], "") << q;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parse, HopLines,
    ::testing::Values(
        HopCase{"EdgeRouter", " 3  edge-router (10.1.2.3)  4.512 ms  4.498 ms *", 3,
                "3: [10.1.2.3|edge-router|4.512|0|] [||4.498|0|] [*||0.000|0|]"},
        HopCase{"ThreeStars", " 7  * * *", 3, "7: [*||0.000|0|] [*||0.000|0|] [*||0.000|0|]"},
        HopCase{"FourthQueryDropped", " 2  a (10.0.0.1)  1.0 ms  2.0 ms  3.0 ms  4.0 ms", 3,
                "2: [10.0.0.1|a|1.000|0|] [||2.000|0|] [||3.000|0|]"},
        HopCase{"PathMtu", " 1  10.77.1.1 (10.77.1.1)  0.113 ms F=1500  0.032 ms  0.007 ms", 3,
                "1: [10.77.1.1|10.77.1.1|0.113|1500|] [||0.032|0|] [||0.007|0|]"},
        HopCase{"NetworkUnreachable", " 1  10.77.1.1 (10.77.1.1)  0.089 ms !N * *", 3,
                "1: [10.77.1.1|10.77.1.1|0.089|0|!N] [*||0.000|0|] [*||0.000|0|]"},
        HopCase{"TwoAddresses", "12  a.example (192.0.2.1)  1.5 ms b.example (192.0.2.9)  2.5 ms", 2,
                "12: [192.0.2.1|a.example|1.500|0|] [192.0.2.9|b.example|2.500|0|]"},
        HopCase{"LongFlagIsCut", " 4  x (10.0.0.4)  1 ms !Hxxxxxxxxxxxxx", 1, "4: [10.0.0.4|x|1.000|0|!Hxxxxxxx]"},
        HopCase{"FlagBeforeAnyQuery", " 5  !N F=9", 1, "5: [||0.000|0|]"},
        HopCase{"Garbage", "\x01\xff ((( ))) 1e999 nan -", 2, "0: [||0.000|0|] [||0.000|0|]"},
        HopCase{"QueriesBeyondTheRecord", " 6  * * * * * * *", 9,
                "6: [*||0.000|0|] [*||0.000|0|] [*||0.000|0|] [*||0.000|0|] [*||0.000|0|]"}),
    [](const ::testing::TestParamInfo<HopCase>& info) { return std::string(info.param.name); });

struct CorruptCase {
    const char* name;
    std::string line;
    int result;  // 1 read, 0 corrupt
    int hop;
    int mtu;     // of the first query
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class HopNumbers : public ::testing::TestWithParam<CorruptCase> {};

// A hop number or an MTU that is not a number within its bounds makes the line corrupt
// instead of being read as 0 or wrapped.
TEST_P(HopNumbers, AreReadWithinTheirBounds) {
    const CorruptCase& c = GetParam();
    TracertHop hop{};
    EXPECT_EQ(parseTracrtLine(&hop, c.line.c_str(), 3), c.result);
    if (c.result == 1) {
        EXPECT_EQ(hop.hop, c.hop);
        EXPECT_EQ(hop.mtu[0], c.mtu);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parse, HopNumbers,
    ::testing::Values(CorruptCase{"LastHop", "255  * * *", 1, 255, 0},
                      CorruptCase{"HopBeyondTheMost", "256  * * *", 0, 0, 0},
                      CorruptCase{"HopOverflowing", " 99999999999999999999999  * * *", 0, 0, 0},
                      CorruptCase{"HopOverflowingInt", " 4294967297  * * *", 0, 0, 0},
                      CorruptCase{"HopWithGarbage", " 3x  * * *", 0, 0, 0},
                      CorruptCase{"HopWithSign", " 3-1  * * *", 0, 0, 0},
                      CorruptCase{"Mtu", " 2  a (10.0.0.1)  1.0 ms F=65535", 1, 2, 65535},
                      CorruptCase{"MtuBeyondTheMost", " 2  a (10.0.0.1)  1.0 ms F=65536", 0, 0, 0},
                      CorruptCase{"MtuOverflowing", " 2  a (10.0.0.1)  1.0 ms F=18446744073709551617", 0, 0, 0},
                      CorruptCase{"MtuWithGarbage", " 2  a (10.0.0.1)  1.0 ms F=15x00", 0, 0, 0},
                      CorruptCase{"MtuNegative", " 2  a (10.0.0.1)  1.0 ms F=-1500", 0, 0, 0},
                      CorruptCase{"MtuEmpty", " 2  a (10.0.0.1)  1.0 ms F=", 0, 0, 0}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(IsValidIpAddress, TakesADottedAddressAloneOrInParentheses) {
    EXPECT_TRUE(isValidIpAddress("10.77.10.2"));
    EXPECT_TRUE(isValidIpAddress("(10.77.10.2)"));
    EXPECT_TRUE(isValidIpAddress("(10.77.10.2)x"));
    EXPECT_FALSE(isValidIpAddress("(10.77.10.2"));
    EXPECT_FALSE(isValidIpAddress("far2.test.lan"));
    EXPECT_FALSE(isValidIpAddress("fd77:1::1"));
    EXPECT_FALSE(isValidIpAddress(("(" + std::string(50, '1') + ")").c_str()));
    EXPECT_FALSE(isValidIpAddress(nullptr));
}

// ---- The tool's output.

std::string describe(const TracertResult& r) {
    std::string text = std::to_string(r.code);
    for (const TracertHop& hop : r.hops) text += " " + std::to_string(hop.hop) + "@" + hop.address[0];
    return text;
}

struct OutputCase {
    const char* name;
    int queries;
    int hopMax;
    bool accumulating;
    std::vector<std::string> reads;
    int status;
    std::vector<std::string> results;  // code and hops ("hop@first address") per result
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class TracertOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(TracertOutput, GivesItsResults) {
    const OutputCase& c = GetParam();
    TracertReader reader;
    tracertReaderInit(&reader, c.queries, c.hopMax, c.accumulating, 9);
    std::vector<TracertResult> results;
    for (const std::string& read : c.reads) {
        if (reader.ended) break;
        tracertHandleRead(&reader, read, &results);
    }
    tracertHandleEnd(&reader, c.status, &results);
    std::vector<std::string> described;
    for (const TracertResult& r : results) described.push_back(describe(r));
    EXPECT_EQ(described, c.results);
}

const std::string HEADER = "traceroute to 10.77.10.2 (10.77.10.2), 30 hops max, 60 byte packets\n";
const std::string HOP1 = " 1  10.77.1.1 (10.77.1.1)  0.113 ms  0.032 ms  0.007 ms\n";
const std::string HOP2 = " 2  10.77.9.2 (10.77.9.2)  0.035 ms  0.010 ms  0.009 ms\n";
const std::string HOP3 = " 3  10.77.10.2 (10.77.10.2)  0.018 ms  0.010 ms  0.010 ms\n";

std::string thirtyHops() {
    std::string text;
    for (int i = 1; i <= 31; ++i) text += (i < 10 ? " " : "") + std::to_string(i) + "  * * *\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TracertOutput,
    ::testing::Values(
        OutputCase{"StreamingOnePerHop", 3, 30, false, {HEADER + HOP1, HOP2 + HOP3}, 0,
                   {"400 1@10.77.1.1", "400 2@10.77.9.2", "400 3@10.77.10.2"}},
        OutputCase{"LinesSplitAcrossReads", 3, 30, false, {HEADER + HOP1.substr(0, 9), HOP1.substr(9) + HOP2}, 0,
                   {"400 1@10.77.1.1", "400 2@10.77.9.2"}},
        OutputCase{"AccumulatingOneForThePath", 1, 30, true, {HEADER + HOP1 + HOP2 + HOP3}, 0,
                   {"400 1@10.77.1.1 2@10.77.9.2 3@10.77.10.2"}},
        OutputCase{"HeaderWithoutHops", 1, 30, true, {HEADER}, 0, {"485"}},
        OutputCase{"ACorruptHopLineIsNotReported", 3, 30, false,
                   {HEADER + HOP1 + " 99999999999999999999  * * *\n" + HOP3}, 0,
                   {"400 1@10.77.1.1", "400 3@10.77.10.2"}},
        OutputCase{"ACorruptHopLineCountsTowardsTheMaxHops", 1, 2, true,
                   {HEADER + HOP1 + " 2x  10.77.9.2 (10.77.9.2)  0.035 ms\n"}, 0, {"494 1@10.77.1.1"}},
        OutputCase{"AccumulatingMaxHopsShortOfTheTarget", 1, 2, true, {HEADER + HOP1 + HOP2}, 0,
                   {"494 1@10.77.1.1 2@10.77.9.2"}},
        OutputCase{"AccumulatingTargetAtMaxHops", 1, 3, true, {HEADER + HOP1 + HOP2 + HOP3}, 0,
                   {"400 1@10.77.1.1 2@10.77.9.2 3@10.77.10.2"}},
        OutputCase{"StreamingSilenceAtMaxHops", 3, 2, false, {HEADER + " 1  * * *\n 2  * * *\n"}, 0,
                   {"400 1@*", "400 2@*", "494 2@*"}},
        OutputCase{"AThirtyFirstHopIsNotRead", 1, 30, true, {HEADER + thirtyHops()}, 0,
                   {std::string("494") + [] {
                        std::string hops;
                        for (int i = 1; i <= 30; ++i) hops += " " + std::to_string(i) + "@*";
                        return hops;
                    }()}},
        OutputCase{"UnknownHost",
                   3, 30, false,
                   {"nowhere.invalid: Name or service not known\nCannot handle \"host\" cmdline arg `nowhere.invalid' "
                    "on position 1 (argc 6)\n"},
                   2, {"497"}},
        OutputCase{"NetworkUnreachable", 3, 30, false, {HEADER + "send: Network is unreachable\n"}, 1, {"488"}},
        OutputCase{"ToolMissing", 3, 30, false, {"timeout: failed to run command 'traceroute': No such file\n"}, 127,
                   {"498"}},
        OutputCase{"WrapperMissing", 3, 30, false, {}, 127, {"498"}},
        OutputCase{"BadInterface", 3, 30, false, {"setsockopt SO_BINDTODEVICE: No such device\n"}, 1, {"485"}},
        OutputCase{"KilledByTheRunLimit", 3, 30, false, {HEADER + HOP1}, 137, {"400 1@10.77.1.1", "493"}},
        OutputCase{"LongLine", 3, 30, false, {HEADER + std::string(600, 'x') + "\n" + HOP1}, 0, {"485", "400 1@10.77.1.1"}},
        OutputCase{"EndlessLineWithoutNewline", 3, 30, false, {std::string(400, 'y'), std::string(400, 'y')}, 0,
                   {"485"}},
        OutputCase{"LastLineWithoutNewline", 3, 30, false, {HEADER + HOP1 + HOP2.substr(0, HOP2.size() - 1)}, 0,
                   {"400 1@10.77.1.1", "400 2@10.77.9.2"}},
        OutputCase{"Binary", 3, 30, false, {std::string("\0\x01\x02\xff\n\n", 6)}, 0, {"485"}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(TracertHeader, WithoutAnAddressLeavesTheTargetEmpty) {
    TracertReader reader;
    tracertReaderInit(&reader, 1, 30, true, 9);
    std::vector<TracertResult> results;
    tracertHandleRead(&reader, "traceroute to far2 (far2.test.lan), 30 hops max\n" + HOP1, &results);
    EXPECT_STREQ(reader.targetAddress, "");
    tracertHandleRead(&reader, HEADER, &results);
    EXPECT_STREQ(reader.targetAddress, "10.77.10.2");
}

// ---- The 1311 message.

TEST(TracertResultMessage, PutsLostBeforeTheHopsByteForByte) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    TracertHop hop{};
    parseTracrtLine(&hop, " 1  r\"1 (10.77.1.1)  0.089 ms !N *", 2);
    EXPECT_EQ(sendTracertResultCommand(buffer, 4, 7, 42, 3, 1700000000123ULL, &hop, 2, 1, 400, ""), 0);
    EXPECT_EQ(sendTracertResultCommand(buffer, 4, 7, 42, 3, 1700000000123ULL, &hop, 2, 0, 497,
                                       "Traceroute host not found"),
              0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":4,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":3,"
                  "\"timestamp\":1700000000123,\"lost\":0,\"value\":[{\"hop\":1,\"query\":[{\"ip\":\"10.77.1.1\","
                  "\"host\":\"r\\\"1\",\"rtt\":0.09,\"mtu\":0,\"error_message\":\"!N\"},{\"ip\":\"*\",\"host\":\"\","
                  "\"rtt\":0.00,\"mtu\":0,\"error_message\":\"\"}]}]}",
                  "{\"command\":1311,\"test_type\":4,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":3,"
                  "\"timestamp\":1700000000123,\"lost\":0,\"value\":[],\"error_code\":497,"
                  "\"error_message\":\"Traceroute host not found\"}"}));
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

TEST(TracertResultMessage, ThirtyHopsOfFiveLongHostsStayWithinTheFrame) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    std::vector<TracertHop> hops(TRACERT_HOPS_MAX);
    for (TracertHop& hop : hops) {
        for (int q = 0; q < TRACERT_QUERIES_MAX; ++q) std::memset(hop.host[q], '"', TRACERT_HOST_SIZE - 1);
    }
    // Every quotation mark doubles when escaped: the message would pass the frame.
    EXPECT_EQ(sendTracertResultCommand(buffer, 4, 7, 42, 3, 1, hops.data(), 5, TRACERT_HOPS_MAX, 400, ""), 1);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace

// ---- Options changes.


namespace {

using TracertChange = TestListFixture;

TEST_F(TracertChange, TakesTheChangeableOptionsWithTheirBounds) {
    Options options;
    getTracertOptions(options.o, "{\"target\":\"far\",\"interval\":3,\"hop_queries\":2,\"tos\":4}");
    TestStateListNode* node = addNode(
        "{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":4,\"target\":\"other\","
        "\"interval\":0,\"hop_timeout\":3,\"hop_max\":40,\"hop_queries\":7,\"traceroute_type\":2,"
        "\"mtu_discover\":0,\"tos\":-1}");
    ASSERT_NE(node, nullptr);
    std::vector<std::string> command;
    int interval = 0, hopTimeout = 0, hopMax = 0, queries = 0;
    EXPECT_EQ(changeTracertCommand(&command, &interval, &hopTimeout, &hopMax, &queries, options.o, node, state), 0);
    EXPECT_EQ((std::vector<int>{interval, hopTimeout, hopMax, queries}), (std::vector<int>{5, 3, 30, 3}));
    ASSERT_GE(command.size(), 8u);
    EXPECT_EQ(command[5], "330");
    EXPECT_EQ(std::vector<std::string>(command.begin() + 7, command.end()),
              (std::vector<std::string>{"far", "-w", "3", "-m", "30", "-q", "3", "-I"}));
}

TEST_F(TracertChange, KeepsItsValuesWhenAHopTimeoutIsBeyondAMinute) {
    Options options;
    getTracertOptions(options.o, "{\"target\":\"far\",\"hop_timeout\":4}");
    TestStateListNode* node =
        addNode("{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":4,\"hop_timeout\":61}");
    ASSERT_NE(node, nullptr);
    std::vector<std::string> command;
    int interval = 0, hopTimeout = 0, hopMax = 0, queries = 0;
    EXPECT_EQ(changeTracertCommand(&command, &interval, &hopTimeout, &hopMax, &queries, options.o, node, state), 1);
    EXPECT_EQ(hopTimeout, 4);
}

}  // namespace
