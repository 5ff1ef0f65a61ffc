#include "tests/iperf_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "test_list_fixture.h"
#include "tests/test_engine.h"
#include "tests/test_options.h"

#include <unistd.h>

namespace {

// A recorded output of iperf 2.1.8 or iperf3 3.12 (fixtures/iperf/), taken across the
// system-test sandbox's veths.
std::vector<std::string> recorded(const std::string& name) {
    std::string source = __FILE__;
    std::ifstream file(source.substr(0, source.rfind('/') + 1) + "fixtures/iperf/" + name);
    EXPECT_TRUE(file.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

struct Options {
    iperfOptions_t* o;
    int result;
    explicit Options(const std::string& json) : o(static_cast<iperfOptions_t*>(std::calloc(1, sizeof(iperfOptions_t)))) {
        result = getIperfOptions(o, json.c_str());
    }
    ~Options() { freeIperfOptions(o); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
};

// ---- Options.

TEST(IperfOptions, DefaultsOfAnEmptyCommand) {
    Options opts("{}");
    const iperfOptions_t* o = opts.o;
    EXPECT_EQ(opts.result, 0);
    EXPECT_EQ(o->testId, 1);
    EXPECT_EQ(o->target, nullptr);
    EXPECT_EQ(o->interval, 1);
    EXPECT_EQ(o->adHoc, 1);
    EXPECT_EQ(o->templateId, -1);
    EXPECT_EQ(o->duration, 10);
    EXPECT_EQ(o->timeout, 120);
    EXPECT_EQ(o->sequence, 0);
    EXPECT_EQ(o->runId, -1);
    EXPECT_EQ(o->protocol, 1);
    EXPECT_EQ(o->version, 2);
    EXPECT_EQ(o->iperfClient, 1);
    EXPECT_EQ(o->port, 5001);
    EXPECT_EQ(o->tcpWindow, -1);
    EXPECT_EQ(o->bandwidth, -1);
    EXPECT_EQ(o->ttl, 1);
    EXPECT_EQ(o->tos, -1);
    EXPECT_EQ(o->parallelStreams, 1);
    EXPECT_EQ(o->reverse, 0);
}

struct OptionCase {
    const char* name;
    std::string json;
    int result;
    int duration, timeout, sequence, interval;
    unsigned char adHoc;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class IperfOptionCases : public ::testing::TestWithParam<OptionCase> {};

TEST_P(IperfOptionCases, BoundsAndChecks) {
    const OptionCase& c = GetParam();
    Options opts(c.json);
    EXPECT_EQ(opts.result, c.result);
    EXPECT_EQ(opts.o->duration, c.duration);
    EXPECT_EQ(opts.o->timeout, c.timeout);
    EXPECT_EQ(opts.o->sequence, c.sequence);
    EXPECT_EQ(opts.o->interval, c.interval);
    EXPECT_EQ(opts.o->adHoc, c.adHoc);
}

INSTANTIATE_TEST_SUITE_P(
    Options, IperfOptionCases,
    ::testing::Values(
        OptionCase{"Time100", "{\"iperf_time\":100}", 0, 100, 135, 0, 1, 1},
        OptionCase{"Time0", "{\"iperf_time\":0}", 0, 10, 120, 0, 1, 1},
        OptionCase{"Time4000", "{\"iperf_time\":4000}", 1, 10, 120, 0, 1, 1},
        OptionCase{"TimeHuge", "{\"iperf_time\":9000000000}", 1, 10, 120, 0, 1, 1},
        OptionCase{"TimeNotInteger", "{\"iperf_time\":\"5\"}", 0, 10, 120, 0, 1, 1},
        OptionCase{"SequenceFollowsLast", "{\"last_sequence\":4}", 0, 10, 120, 5, 1, 1},
        OptionCase{"SequenceAtIntMax", "{\"last_sequence\":2147483647}", 1, 10, 120, 0, 1, 1},
        OptionCase{"IntervalBelowOne", "{\"interval\":-3}", 0, 10, 120, 0, 1, 1},
        OptionCase{"IntervalBeyondADay", "{\"interval\":86401}", 1, 10, 120, 0, 1, 1},
        OptionCase{"ScheduledKeepsAdHoc", "{\"ad_hoc\":true,\"schedule_type\":\"scheduled\"}", 0, 10, 120, 0, 1, 1},
        OptionCase{"Periodic", "{\"ad_hoc\":false,\"schedule_type\":\"periodic\"}", 0, 10, 120, 0, 1, 0},
        OptionCase{"ScheduleTypeAdHoc", "{\"ad_hoc\":false,\"schedule_type\":\"ad_hoc\"}", 0, 10, 120, 0, 1, 1},
        OptionCase{"NoStreams", "{\"parallel_streams\":0}", 1, 10, 120, 0, 1, 1},
        OptionCase{"MulticastWithoutAddress", "{\"iperf_type\":2,\"multicast\":true}", 1, 10, 120, 0, 1, 1},
        OptionCase{"MulticastOverTcp", "{\"multicast\":true,\"multicast_ip\":\"239.1.1.1\"}", 1, 10, 120, 0, 1, 1},
        OptionCase{"ReverseVersion2", "{\"reverse\":true}", 1, 10, 120, 0, 1, 1},
        OptionCase{"ReverseVersion3", "{\"reverse\":true,\"iperf_version\":3}", 0, 10, 120, 0, 1, 1},
        OptionCase{"TargetNotText", "{\"target\":5}", 1, 10, 120, 0, 1, 1},
        OptionCase{"NotJson", "{", 1, 10, 120, 0, 1, 1},
        OptionCase{"NotObject", "[1]", 1, 10, 120, 0, 1, 1}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// Each value that reaches the tool's command line, at the last value its tool takes and
// at the first one past it.
struct RangeCase {
    const char* name;
    std::string json;
    int result;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class IperfToolRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(IperfToolRange, IsTakenOrTheOptionsAreInvalid) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(Options(c.json).result, c.result) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Options, IperfToolRange,
    ::testing::Values(
        RangeCase{"V3ReportIntervalSixty", R"({"iperf_version":3,"interval":60})", 0},
        RangeCase{"V3ReportIntervalSixtyOne", R"({"iperf_version":3,"interval":61})", 1},
        RangeCase{"V3ScheduledRepeatPause", R"({"iperf_version":3,"interval":61,"ad_hoc":false})", 0},
        RangeCase{"OtherVersionsRunIperf3", R"({"iperf_version":4,"interval":61})", 1},
        RangeCase{"V2ReportInterval4294", R"({"interval":4294})", 0},
        RangeCase{"V2ReportInterval4295", R"({"interval":4295})", 1},
        RangeCase{"V3UdpOneBitPerSecond", R"({"iperf_version":3,"iperf_type":2,"bandwidth":0.000001})", 0},
        RangeCase{"V3UdpTenthOfABit", R"({"iperf_version":3,"iperf_type":2,"bandwidth":1e-7})", 1},
        RangeCase{"V3TcpTenthOfABit", R"({"iperf_version":3,"bandwidth":1e-7})", 1},
        RangeCase{"V2UdpSixtySecondGap", R"({"iperf_type":2,"bandwidth":0.000187})", 0},
        RangeCase{"V2UdpLongerGap", R"({"iperf_type":2,"bandwidth":0.000186})", 1},
        RangeCase{"V2TcpOneMegabit", R"({"bandwidth":1})", 0},
        RangeCase{"V2TcpBelowAWrite", R"({"bandwidth":0.99})", 1},
        RangeCase{"NoBandwidth", R"({"bandwidth":0})", 0},
        RangeCase{"ServerIgnoresBandwidth", R"({"iperf_client":0,"bandwidth":1e-7})", 0},
        RangeCase{"Streams128", R"({"parallel_streams":128})", 0},
        RangeCase{"Streams129", R"({"parallel_streams":129})", 1},
        RangeCase{"Port65535", R"({"iperf_port":65535})", 0},
        RangeCase{"Port65536", R"({"iperf_port":65536})", 1},
        RangeCase{"Tos255", R"({"tos":255})", 0},
        RangeCase{"Tos256", R"({"tos":256})", 1},
        RangeCase{"ServerIgnoresTos", R"({"iperf_client":0,"tos":256})", 0},
        RangeCase{"Window512", R"({"tcp_window":512})", 0},
        RangeCase{"Window513", R"({"tcp_window":513})", 1},
        RangeCase{"MulticastTtl255", R"({"iperf_type":2,"multicast":true,"multicast_ip":"239.1.1.1","ttl":255})", 0},
        RangeCase{"MulticastTtl256", R"({"iperf_type":2,"multicast":true,"multicast_ip":"239.1.1.1","ttl":256})",
                  1}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(IperfOptions, AnIdPast32BitsKeepsItsLowBits) {
    EXPECT_EQ(Options(R"({"qv_test_id":4294967301})").o->testId, 5);
    EXPECT_EQ(Options(R"({"qv_test_id":-4})").o->testId, -4);
}

TEST(IperfOptions, BandwidthIsARealOrAnInteger) {
    EXPECT_DOUBLE_EQ(Options("{\"bandwidth\":50}").o->bandwidth, 50.0);
    EXPECT_DOUBLE_EQ(Options("{\"bandwidth\":0.5}").o->bandwidth, 0.5);
    EXPECT_DOUBLE_EQ(Options("{\"bandwidth\":\"50\"}").o->bandwidth, -1.0);
    Options target("{\"target\":\"  10.0.0.5 \"}");
    EXPECT_STREQ(target.o->target, "10.0.0.5");
}

// ---- The command line.

struct CommandCase {
    const char* name;
    std::string json;
    int result;
    std::string line;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class IperfCommand : public ::testing::TestWithParam<CommandCase> {};

GlobalThreadState* stateWithTestInterface(const char* name) {
    GlobalThreadState* state = globalThreadStateInit();
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, name);
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    // A WiFi agent: the source address goes into the line.
    std::strcpy(state->interfacesInfo[1].name, "wlan9");
    state->interfacesInfo[1].wireless = 1;
    return state;
}

TEST_P(IperfCommand, IsBuiltOrRefused) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = stateWithTestInterface("qvnosuch0");
    ASSERT_NE(state, nullptr);
    Options opts(c.json);
    char command[IPERF_COMMAND_SIZE];
    std::memset(command, 'x', sizeof command);
    EXPECT_EQ(setIperfCommand(command, opts.o, state), c.result);
    EXPECT_EQ(std::string(command), c.line);
    EXPECT_LT(std::strlen(command), IPERF_COMMAND_SIZE);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

// The test interface is down in these cases (it does not exist): the placeholder source
// address goes in and the line is complete, with -2.
const std::string SOURCE = " -B 169.254.255.0  2>&1";

INSTANTIATE_TEST_SUITE_P(
    Commands, IperfCommand,
    ::testing::Values(
        CommandCase{"ClientDefaults", "{\"target\":\"10.0.0.5\"}", -2,
                    "timeout -s 9 -k 5 140  iperf -f m  -c 10.0.0.5  -t 10  -P 1  -i 1  -p 5001 " + SOURCE},
        CommandCase{"Version3UdpSmallRate",
                    "{\"target\":\"h\",\"iperf_version\":3,\"iperf_type\":2,\"bandwidth\":0.5,\"ad_hoc\":false}", -2,
                    "timeout -s 9 -k 5 140 stdbuf -o L qviperf3 -f m  -c h  -t 10  -P 1  -i 60  -u  -b 0.500000M -l "
                    "1K -p 5001 " + SOURCE},
        CommandCase{"Version3UdpRate", "{\"target\":\"h\",\"iperf_version\":3,\"iperf_type\":2,\"bandwidth\":1.0}",
                    -2,
                    "timeout -s 9 -k 5 140 stdbuf -o L qviperf3 -f m  -c h  -t 10  -P 1  -i 1  -u  -b 1.000000M  -p "
                    "5001 " + SOURCE},
        CommandCase{"Version2TcpEverything",
                    "{\"target\":\"h\",\"ad_hoc\":false,\"iperf_time\":100,\"bandwidth\":50,\"tcp_window\":2,"
                    "\"segment_size_max_print\":1,\"tos\":16,\"iperf_port\":0,\"parallel_streams\":2}",
                    -2,
                    "timeout -s 9 -k 5 155  iperf -f m  -c h  -t 100  -P 2  -b 50.000000M  -w 2M  -m  -S 16 " +
                        SOURCE},
        CommandCase{"Version3Reverse", "{\"target\":\"h\",\"iperf_version\":3,\"reverse\":true,\"iperf_port\":5201}",
                    -2,
                    "timeout -s 9 -k 5 140 stdbuf -o L qviperf3 -f m  -c h  -t 10  -P 1  -i 1  -p 5201  -R " +
                        SOURCE},
        CommandCase{"Multicast",
                    "{\"iperf_type\":2,\"multicast\":true,\"multicast_ip\":\"239.1.1.1\",\"ttl\":4}", -2,
                    "timeout -s 9 -k 5 140  iperf -f m  -c 239.1.1.1 -T 4  -t 10  -P 1  -i 1  -u  -p 5001 " + SOURCE},
        CommandCase{"Version3Server", "{\"iperf_client\":0,\"iperf_version\":3,\"iperf_port\":5211}", -2,
                    "timeout -s 9 -k 5 140 stdbuf -o L qviperf3 -f m -s  -i 1  -1  -p 5211 " + SOURCE},
        CommandCase{"Version2UdpServer", "{\"iperf_client\":0,\"iperf_type\":2,\"ad_hoc\":false}", -2,
                    "timeout -s 9 -k 5 140  iperf -f m -s  -u  -P 1  -p 5001 " + SOURCE},
        CommandCase{"ClientTwo", "{\"target\":\"h\",\"iperf_client\":2}", -1, ""},
        CommandCase{"NoTarget", "{}", -1, ""},
        CommandCase{"TargetSubstitution", "{\"target\":\"$(reboot)\"}", -1, ""},
        CommandCase{"TargetSemicolon", "{\"target\":\"a;b\"}", -1, ""},
        CommandCase{"TargetBacktick", "{\"target\":\"`id`\"}", -1, ""},
        CommandCase{"TargetQuote", "{\"target\":\"a'b\"}", -1, ""},
        CommandCase{"TargetNewline", "{\"target\":\"a\\nb\"}", -1, ""},
        CommandCase{"TargetOption", "{\"target\":\"-s\"}", -1, ""},
        CommandCase{"TargetLong", "{\"target\":\"" + std::string(254, 'a') + "\"}", -1, ""},
        CommandCase{"LineTooLong", "{\"target\":\"" + std::string(150, 'a') + "\"}", -1, ""},
        CommandCase{"BandwidthHuge", "{\"target\":\"h\",\"bandwidth\":1e300}", -1, ""},
        CommandCase{"MulticastOption",
                    "{\"iperf_type\":2,\"multicast\":true,\"multicast_ip\":\"-s\",\"target\":\"h\"}", -1, ""},
        CommandCase{"MulticastShell", "{\"iperf_type\":2,\"multicast\":true,\"multicast_ip\":\"1;reboot\"}", -1,
                    ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(IperfCommandLine, ADownInterfaceGivesThePlaceholderAndMinusTwo) {
    GlobalThreadState* state = stateWithTestInterface("qvnosuch0");
    ASSERT_NE(state, nullptr);
    Options opts("{\"target\":\"h\"}");
    char command[IPERF_COMMAND_SIZE];
    EXPECT_EQ(setIperfCommand(command, opts.o, state), -2);
    EXPECT_EQ(std::string(command),
              "timeout -s 9 -k 5 140  iperf -f m  -c h  -t 10  -P 1  -i 1  -p 5001  -B 169.254.255.0  2>&1");
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

TEST(IperfCommandLine, TheArgumentVectorHasNoShellWords) {
    EXPECT_EQ(iperfCommandArgv("timeout -s 9 -k 5 140 stdbuf -o L qviperf3 -f m  -c h  -B 1.2.3.4  2>&1"),
              (std::vector<std::string>{"timeout", "-s", "9", "-k", "5", "140", "stdbuf", "-o", "L", "qviperf3", "-f",
                                        "m", "-c", "h", "-B", "1.2.3.4"}));
}

// ---- Bandwidth limit.

struct LimitCase {
    const char* name;
    const char* model;
    bool haveInterface, wireless;
    int speedResult;
    const char* speed;
    double limit;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
class IperfLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(IperfLimit, FollowsModelInterfaceAndSpeed) {
    const LimitCase& c = GetParam();
    EXPECT_DOUBLE_EQ(iperfBWLimitOf(c.model, c.haveInterface, c.wireless, c.speedResult, c.speed), c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, IperfLimit,
    ::testing::Values(LimitCase{"Virtual", "qv-virtual-x86", true, true, 0, "", 20000},
                      LimitCase{"Wireless", "rpi4", true, true, 0, "", 480},
                      LimitCase{"Wired", "rpi4", true, false, 0, "1000", 1000},
                      LimitCase{"NoInterface", "rpi4", false, false, 0, "1000", -1},
                      LimitCase{"NoModel", nullptr, true, false, 0, "1000", -1},
                      LimitCase{"SpeedFailed", "rpi4", true, false, 1, "", -1},
                      LimitCase{"SpeedEmpty", "rpi4", true, false, 0, "", -1},
                      LimitCase{"SpeedZero", "rpi4", true, false, 0, "0", -1},
                      LimitCase{"SpeedNegative", "rpi4", true, false, 0, "-1", -1},
                      LimitCase{"SpeedText", "rpi4", true, false, 0, "Unknown!", -1}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---- Report lines.

struct TcpLineCase {
    const char* name;
    const char* line;
    int result;
    const char* value;
};
void PrintTo(const TcpLineCase& c, std::ostream* os) { *os << c.name; }
class IperfTcpLine : public ::testing::TestWithParam<TcpLineCase> {};

TEST_P(IperfTcpLine, GivesItsValue) {
    const TcpLineCase& c = GetParam();
    char value[IPERF_VALUE_SIZE];
    std::memset(value, 'x', sizeof value);
    double bw = -1;
    EXPECT_EQ(parseIperfTCPLine(value, &bw, c.line), c.result);
    EXPECT_STREQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IperfTcpLine,
    ::testing::Values(
        TcpLineCase{"V2Final", "[  1] 0.0000-3.0129 sec  18.9 MBytes  52.6 Mbits/sec", 1,
                    "{\"bw\":52.600000,\"retries\":0}"},
        TcpLineCase{"V3Sender", "[  5]   0.00-3.00   sec  18.0 MBytes  50.3 Mbits/sec    7             sender", 1,
                    "{\"bw\":50.300000,\"retries\":7}"},
        TcpLineCase{"V3Receiver", "[  5]   0.00-3.00   sec  18.0 MBytes  50.3 Mbits/sec                  receiver", 1,
                    "{\"bw\":50.300000,\"retries\":0}"},
        TcpLineCase{"V3Interval", "[  5]   0.00-1.00   sec  6.00 MBytes  50.3 Mbits/sec    0    273 KBytes", 1,
                    "{\"bw\":50.300000,\"retries\":0}"},
        TcpLineCase{"Header", "[ ID] Interval       Transfer     Bandwidth", 1, ""},
        TcpLineCase{"Window", "TCP window size: 67.5 KByte (default)", 1, ""},
        TcpLineCase{"NoBytes", "[  1] 0.0-1.0 sec 5 Mbits/sec", -1, ""},
        TcpLineCase{"Huge", "[  1] 0.0-1.0 sec 5 MBytes 1e308 Mbits/sec", -1, ""},
        TcpLineCase{"OutOfRange", "[  1] 0.0-1.0 sec 5 MBytes 1e999 Mbits/sec", -1, ""}),
    [](const ::testing::TestParamInfo<TcpLineCase>& info) { return std::string(info.param.name); });

struct UdpLineCase {
    const char* name;
    const char* line;
    int result;
    double bw, jitter;
    long lost, sent;
};
void PrintTo(const UdpLineCase& c, std::ostream* os) { *os << c.name; }
class IperfUdpLine : public ::testing::TestWithParam<UdpLineCase> {};

TEST_P(IperfUdpLine, GivesItsFigures) {
    const UdpLineCase& c = GetParam();
    double bw = -1, jitter = -1;
    long lost = -1, sent = -1;
    EXPECT_EQ(parseIperfUDPLine(&bw, &jitter, &lost, &sent, c.line), c.result);
    EXPECT_DOUBLE_EQ(bw, c.bw);
    EXPECT_DOUBLE_EQ(jitter, c.jitter);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IperfUdpLine,
    ::testing::Values(
        UdpLineCase{"V2ServerReport", "[  1] 0.0000-3.0020 sec  18.8 MBytes  52.4 Mbits/sec   0.002 ms 0/13378 (0%)", 1,
                    52.4, 0.002, 0, 13378},
        UdpLineCase{"V3Receiver",
                    "[  5]   0.00-3.00   sec  17.8 MBytes  49.8 Mbits/sec  0.015 ms  36/12946 (0.28%)  receiver", 1,
                    49.8, 0.015, 36, 12946},
        UdpLineCase{"Progress", "[  1] 0.0000-1.0000 sec  6.25 MBytes  52.4 Mbits/sec", 1, 52.4, -1, -1, -1},
        UdpLineCase{"ProgressKBytes", "[  5]   0.00-1.00   sec  61.0 KBytes  0.50 Mbits/sec  61", 1, 0.5, -1, -1, -1},
        UdpLineCase{"NoRate", "[  1] Sent 13379 datagrams", 1, -1, -1, -1, -1},
        UdpLineCase{"ProgressNoUnit", "[  1] 0.0-1.0 sec 0.00 Bytes 0.00 Mbits/sec", -1, -1, -1, -1, -1},
        UdpLineCase{"ReportNoBytes", "[  1] 0.0-1.0 sec 52.4 Mbits/sec 0.002 ms 0/1", -1, -1, -1, -1, -1},
        UdpLineCase{"ReportNoRate", "[  1] 0.0-1.0 sec 1 MBytes 52.4 bits/sec 0.002 ms 0/1", -1, -1, -1, -1, -1},
        UdpLineCase{"ReportEndsAtMs", "x 1 MBytes 2 Mbits/sec 3 ms ", 1, 2, 3, 0, 0}),
    [](const ::testing::TestParamInfo<UdpLineCase>& info) { return std::string(info.param.name); });

TEST(IperfWholeRun, OnlyALineFromZeroToTheDurationCounts) {
    EXPECT_TRUE(iperfWholeRunLine("[  1] 0.0000-3.0129 sec  18.9 MBytes  52.6 Mbits/sec", 3));
    EXPECT_TRUE(iperfWholeRunLine("[SUM] 0.0000-2.5000 sec  37.8 MBytes   106 Mbits/sec", 3));
    EXPECT_FALSE(iperfWholeRunLine("[  1] 2.0000-3.0000 sec  6.25 MBytes  52.4 Mbits/sec", 3));
    EXPECT_FALSE(iperfWholeRunLine("[  1] 0.0000-1.0000 sec  6.25 MBytes  52.4 Mbits/sec", 3));
    EXPECT_FALSE(iperfWholeRunLine("[  1] 9.0000-10.0000 sec  3040 MBytes  52.4 Mbits/sec", 10));
    EXPECT_FALSE(iperfWholeRunLine("no bracket 0.0-10.0 sec", 10));
    EXPECT_FALSE(iperfWholeRunLine("[  1] 0.0-10.0 MBytes", 10));
}

// ---- Classification of whole recorded runs.

struct Sent {
    int code;
    std::string value;
    std::string message;
};

// Every 1311 the lines of `fixture` give for the command `json` (limit `bwLimit`), with
// the end of output's rule for a run that gave nothing.
std::vector<Sent> classify(const std::string& fixture, const std::string& json, double bwLimit = -1) {
    SharedBuffer* buffer = sharedBufferInit();
    Options opts(json);
    IperfReport report{buffer, opts.o->testId, opts.o->templateId, 42, opts.o->runId};
    IperfRun run;
    run.sequence = opts.o->sequence;
    run.timestamp = 1700000000000ULL;
    run.bwLimit = bwLimit;
    for (const std::string& line : recorded(fixture)) {
        std::string partial;
        std::vector<std::string> lines;
        iperfSplitLines(&partial, line.c_str(), line.size(), &lines);
        if (!partial.empty()) lines.push_back(partial);
        for (const std::string& l : lines) EXPECT_EQ(parseIperfOutput(report, &run, opts.o, l.c_str()), 1);
    }
    if (!run.concluded) sendIperfErrorTriple(report, &run, opts.o, IPERF_PARSE_FAILED, IPERF_PARSE_FAILED_MESSAGE);
    std::vector<Sent> sent;
    int sequence = opts.o->sequence;
    for (const std::string& text : takeQueuedMessages(buffer)) {
        json_t* m = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(m, nullptr) << text;
        if (m == nullptr) continue;
        EXPECT_EQ(json_integer_value(json_object_get(m, "sequence_number")), sequence++) << text;
        EXPECT_EQ(json_integer_value(json_object_get(m, "test_type")), 5);
        EXPECT_EQ(json_integer_value(json_object_get(m, "run_id")), opts.o->runId);
        EXPECT_EQ(json_integer_value(json_object_get(m, "scheduled_qv_test_template_id")), opts.o->templateId);
        json_t* code = json_object_get(m, "error_code");
        char* value = json_dumps(json_object_get(m, "value"), JSON_ENCODE_ANY | JSON_COMPACT | JSON_REAL_PRECISION(9));
        const char* message = json_string_value(json_object_get(m, "error_message"));
        sent.push_back(Sent{code != nullptr ? static_cast<int>(json_integer_value(code)) : 500, value,
                            message != nullptr ? message : ""});
        std::free(value);
        json_decref(m);
    }
    sharedBufferDestroy(buffer);
    return sent;
}

// Only the results that are not streamed lines.
std::vector<Sent> finals(const std::vector<Sent>& sent) {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
        if (s.value.empty() || s.value[0] != '"') out.push_back(s);
    }
    return out;
}

struct RunCase {
    const char* name;
    const char* fixture;
    std::string json;
    double bwLimit;
    std::vector<std::pair<int, std::string>> results;  // code and value, streamed lines left out
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
class IperfRecordedRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(IperfRecordedRun, GivesItsResults) {
    const RunCase& c = GetParam();
    std::vector<std::pair<int, std::string>> got;
    for (const Sent& s : finals(classify(c.fixture, c.json, c.bwLimit))) got.emplace_back(s.code, s.value);
    EXPECT_EQ(got, c.results);
}

const std::string SCHED = "\"ad_hoc\":false,\"scheduled_qv_test_template_id\":9,\"run_id\":77,\"last_sequence\":3,";
const std::string UDP_ZERO = "{\"bw\":0.0,\"jitter\":0.0,\"packets_lost\":0,\"packets_sent\":0}";

INSTANTIATE_TEST_SUITE_P(
    Runs, IperfRecordedRun,
    ::testing::Values(
        RunCase{"V2Tcp", "v2_tcp", "{" + SCHED + "\"iperf_time\":3}", 1000, {{500, "{\"bw\":52.6,\"retries\":0}"}}},
        RunCase{"V2TcpShortRunNotResult", "v2_tcp", "{" + SCHED + "\"iperf_time\":2}", 1000,
                {{500, "{\"bw\":52.6,\"retries\":0}"}}},
        RunCase{"V2TcpAdHoc", "v2_tcp", "{\"iperf_time\":3}", 1000, {{500, "{\"bw\":52.6,\"retries\":0}"}}},
        RunCase{"V2TcpTwoStreams", "v2_tcp_p2", "{" + SCHED + "\"iperf_time\":3,\"parallel_streams\":2}", -1,
                {{500, "{\"bw\":106.0,\"retries\":0}"}}},
        RunCase{"V2TcpOverLimitScheduled", "v2_tcp", "{" + SCHED + "\"iperf_time\":3}", 40,
                {{593, "{\"bw\":0.0}"}, {593, "{\"bw\":0.0}"}, {593, "{\"bw\":0.0}"}, {593, "{\"bw\":0.0}"}}},
        RunCase{"V2Refused", "v2_refused", "{" + SCHED + "\"iperf_time\":2}", -1, {{593, "{\"bw\":0.0}"}}},
        RunCase{"V2UnknownHost", "v2_unknown", "{" + SCHED + "\"iperf_time\":2}", -1, {{590, "{\"bw\":0.0}"}}},
        RunCase{"V2AddressInUse", "v2_inuse", "{" + SCHED + "\"iperf_client\":0}", -1, {{594, "{\"bw\":0.0}"}}},
        RunCase{"V2Udp", "v2_udp", "{" + SCHED + "\"iperf_time\":3,\"iperf_type\":2,\"bandwidth\":50}", -1,
                {{500, "{\"bw\":52.4,\"jitter\":0.002,\"packets_lost\":0,\"packets_sent\":13378}"}}},
        RunCase{"V2UdpTwoStreamsNoAck", "v2_udp_p2",
                "{" + SCHED + "\"iperf_time\":3,\"iperf_type\":2,\"bandwidth\":20,\"parallel_streams\":2}", -1,
                {{592, UDP_ZERO}, {592, UDP_ZERO}}},
        RunCase{"V2UdpServer", "v2_server_udp", "{" + SCHED + "\"iperf_time\":2,\"iperf_type\":2,\"iperf_client\":0}",
                -1, {{500, "{\"bw\":10.5,\"jitter\":0.0,\"packets_lost\":0,\"packets_sent\":1787}"}}},
        RunCase{"V2TcpServer", "v2_server_tcp", "{" + SCHED + "\"iperf_time\":2,\"iperf_client\":0}", -1,
                {{500, "{\"bw\":11.0,\"retries\":0}"}}},
        RunCase{"V3Tcp", "v3_tcp", "{" + SCHED + "\"iperf_time\":3,\"iperf_version\":3}", 1,
                {{500, "{\"bw\":50.3,\"retries\":0}"}}},
        RunCase{"V3TcpScheduledInterval", "v3_tcp_sched", "{" + SCHED + "\"iperf_time\":2,\"iperf_version\":3}", -1,
                {{500, "{\"bw\":50.3,\"retries\":1}"}}},
        RunCase{"V3TcpTwoStreams", "v3_tcp_p2", "{" + SCHED + "\"iperf_version\":3,\"parallel_streams\":2}", -1,
                {{500, "{\"bw\":101.0,\"retries\":2}"}}},
        RunCase{"V3TcpServer", "v3_server_tcp", "{" + SCHED + "\"iperf_version\":3,\"iperf_client\":0}", -1,
                {{500, "{\"bw\":10.5,\"retries\":0}"}}},
        RunCase{"V3UdpSenderSkipped", "v3_udp", "{" + SCHED + "\"iperf_version\":3,\"iperf_type\":2,\"bandwidth\":50}",
                -1, {{500, "{\"bw\":49.8,\"jitter\":0.015,\"packets_lost\":36,\"packets_sent\":12946}"}}},
        RunCase{"V3UdpTwoStreamsSummed", "v3_udp_p2",
                "{" + SCHED + "\"iperf_version\":3,\"iperf_type\":2,\"bandwidth\":20,\"parallel_streams\":2}", -1,
                {{500, "{\"bw\":40.0,\"jitter\":0.0245,\"packets_lost\":0,\"packets_sent\":10358}"}}},
        RunCase{"V3UdpSmallRate", "v3_udp_small", "{" + SCHED + "\"iperf_version\":3,\"iperf_type\":2}", -1,
                {{500, "{\"bw\":0.5,\"jitter\":0.509,\"packets_lost\":0,\"packets_sent\":122}"}}},
        RunCase{"V3Refused", "v3_refused", "{" + SCHED + "\"iperf_version\":3}", -1, {{588, "{\"bw\":0.0}"}}},
        RunCase{"V3Unknown", "v3_unknown", "{" + SCHED + "\"iperf_version\":3,\"iperf_type\":2}", -1,
                {{588, UDP_ZERO}}},
        RunCase{"V3BindFailed", "v3_bind", "{" + SCHED + "\"iperf_version\":3,\"iperf_client\":0}", -1,
                {{588, "{\"bw\":0.0}"}}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(IperfAdHoc, StreamsEveryLineThenTheResultOnce) {
    std::vector<Sent> sent = classify("v3_tcp", "{\"iperf_time\":3,\"iperf_version\":3}");
    std::vector<std::string> lines = recorded("v3_tcp");
    size_t nonEmpty = 0;
    for (const std::string& line : lines) nonEmpty += line.empty() ? 0 : 1;
    ASSERT_EQ(sent.size(), nonEmpty + 1);
    // Every line as a JSON string with 500, the result right after the "sender" line.
    size_t at = 0;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        ASSERT_LT(at, sent.size());
        json_t* value = json_loads(sent[at].value.c_str(), JSON_DECODE_ANY, nullptr);
        EXPECT_STREQ(json_string_value(value), line.c_str());
        json_decref(value);
        EXPECT_EQ(sent[at].code, 500);
        ++at;
        if (line.find("sender") != std::string::npos) {
            EXPECT_EQ(sent[at].value, "{\"bw\":50.3,\"retries\":0}");
            ++at;
        }
    }
}

TEST(IperfAdHoc, AnErrorLineGivesTheQuotedMessageThenTheZeroValue) {
    std::vector<Sent> sent = classify("v3_refused", "{\"iperf_version\":3}");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, 588);
    EXPECT_EQ(sent[0].value, "\"ERROR: Unable to connect to server: Connection refused\"");
    EXPECT_EQ(sent[0].message, "ERROR: Unable to connect to server: Connection refused");
    EXPECT_EQ(sent[1].value, "{\"bw\":0.0}");
}

TEST(IperfAdHoc, AnImplausibleTcpLineIsNotStreamed) {
    std::vector<Sent> sent = classify("v2_tcp_sched", "{\"iperf_time\":2}", 40);
    // Five header lines streamed, then the over-limit line as one 593 with the quoted message.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().code, 593);
    EXPECT_EQ(sent.back().value, std::string("\"") + IPERF_CONNECTION_REFUSED_MESSAGE + "\"");
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].code, 500);
    EXPECT_EQ(sent.size(), recorded("v2_tcp_sched").size());
}

struct ErrorCase {
    const char* name;
    const char* line;
    int code;
    const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
class IperfErrorLine : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(IperfErrorLine, GivesItsTriple) {
    const ErrorCase& c = GetParam();
    SharedBuffer* buffer = sharedBufferInit();
    Options opts("{\"iperf_type\":2}");
    IperfReport report{buffer, 1, -1, 42, -1};
    IperfRun run;
    parseIperfOutput(report, &run, opts.o, c.line);
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 2u);
    for (const std::string& text : messages) {
        json_t* m = json_loads(text.c_str(), 0, nullptr);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(json_integer_value(json_object_get(m, "error_code")), c.code);
        EXPECT_STREQ(json_string_value(json_object_get(m, "error_message")), c.message);
        json_decref(m);
    }
    EXPECT_NE(messages[1].find(UDP_ZERO), std::string::npos);
    EXPECT_TRUE(run.concluded);
    sharedBufferDestroy(buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, IperfErrorLine,
    ::testing::Values(
        ErrorCase{"NotFound", "timeout: failed to run command 'iperf': No such file or directory", 597,
                  "ERROR: Iperf command not found"},
        ErrorCase{"Shell", "sh: 1: iperf: not found", 597, "ERROR: Iperf command not found"},
        ErrorCase{"Fork", "Cannot fork", 598, "ERROR: Iperf command cannot fork"},
        ErrorCase{"Iperf3", "iperf3: error - the server is busy running a test. try again later", 588,
                  "ERROR: The server is busy running a test. try again later"},
        ErrorCase{"Iperf3Empty", "iperf3: error - ", 588, "ERROR: "},
        ErrorCase{"InUse", "listener bind failed: Address already in use", 594, "ERROR: Address already in use"},
        ErrorCase{"NoRoute", "connect failed: No route to host", 592,
                  "ERROR: No route to host (check if iperf server is online)"},
        ErrorCase{"NoAck", "[  3] WARNING: did not receive ack of last datagram after 10 tries.", 592,
                  "ERROR: No route to host (check if iperf server is online)"},
        ErrorCase{"Refused", "tcp connect failed: Connection refused", 593, IPERF_CONNECTION_REFUSED_MESSAGE},
        ErrorCase{"ControlSocket", "the control socket has closed unexpectedly", 589,
                  "ERROR: Control socket closed unexpectedly"},
        ErrorCase{"ErrorColon", "error: bad \"thing\"\x01", 586, "ERROR: Bad \"thing\"\x01"},
        ErrorCase{"ErrorColonAlone", "error:", 586, "ERROR: "},
        ErrorCase{"Failed", "write failed: Broken pipe", 586, "ERROR: Write failed: Broken pipe"},
        ErrorCase{"LongFailed", "failed ........................................................................................................................", 586,
                  // cut to 99 characters
                  "ERROR: Failed ....................................................................................."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(IperfUdpStreams, AResultOnlyAfterTheLastStreamReport) {
    SharedBuffer* buffer = sharedBufferInit();
    Options opts("{\"iperf_type\":2,\"iperf_version\":3,\"parallel_streams\":2,\"ad_hoc\":false}");
    IperfReport report{buffer, 1, -1, 42, -1};
    IperfRun run;
    parseIperfOutput(report, &run, opts.o,
                     "[  5]   0.00-3.00   sec  7.15 MBytes  20.0 Mbits/sec  0.030 ms  1/5179 (0%)  receiver");
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    parseIperfOutput(report, &run, opts.o,
                     "[  7]   0.00-3.00   sec  7.15 MBytes  21.0 Mbits/sec  0.010 ms  2/5180 (0%)  receiver");
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"value\":{\"bw\":41.00,\"jitter\":0.0200,\"packets_lost\":3,\"packets_sent\":10359}"),
              std::string::npos)
        << messages[0];
    sharedBufferDestroy(buffer);
}

// ---- Lines across reads.

TEST(IperfSplit, JoinsALineSplitAcrossReadsAndSkipsEmptyOnes) {
    std::string partial;
    std::vector<std::string> lines;
    iperfSplitLines(&partial, "a\n\nb", 4, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
    EXPECT_EQ(partial, "b");
    lines.clear();
    iperfSplitLines(&partial, "c\r\nd\n", 5, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"bc", "d"}));
    EXPECT_TRUE(partial.empty());
    lines.clear();
    std::string longLine(IPERF_READ_BUFFER_SIZE, 'x');
    iperfSplitLines(&partial, longLine.data(), longLine.size(), &lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(partial.empty());
}

// ---- The 1311 message.

TEST(IperfResultMessage, MembersInOrderErrorMembersOnlyForErrors) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendIperfResultCommand(buffer, 7, 9, 42, 3, 77, 1700000000123ULL, "{\"bw\":1.0,\"retries\":0}", 500, ""),
              0);
    EXPECT_EQ(sendIperfResultCommand(buffer, 7, 9, 42, 4, 77, 1700000000456ULL, "{\"bw\":0.0}", 595,
                                     "ERROR: Time out"),
              0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":5,\"qv_test_id\":7,\"scheduled_qv_test_template_id\":9,"
                  "\"agent_id\":42,\"sequence_number\":3,\"run_id\":77,\"timestamp\":1700000000123,"
                  "\"value\":{\"bw\":1.0,\"retries\":0},\"lost\":0}",
                  "{\"command\":1311,\"test_type\":5,\"qv_test_id\":7,\"scheduled_qv_test_template_id\":9,"
                  "\"agent_id\":42,\"sequence_number\":4,\"run_id\":77,\"timestamp\":1700000000456,"
                  "\"value\":{\"bw\":0.0},\"error_code\":595,\"error_message\":\"ERROR: Time out\",\"lost\":0}"}));
    EXPECT_EQ(sendIperfResultCommand(nullptr, 7, 9, 42, 3, 77, 1, "1", 500, ""), 1);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

TEST(IperfResultMessage, ToolTextsWithQuotesAndControlBytesStayJson) {
    SharedBuffer* buffer = sharedBufferInit();
    Options opts("{}");
    IperfReport report{buffer, 1, -1, 42, -1};
    IperfRun run;
    parseIperfOutput(report, &run, opts.o, "weird \"quoted\" \\ back\x01\x1f\xff line");
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 1u);
    json_t* m = json_loads(messages[0].c_str(), 0, nullptr);
    ASSERT_NE(m, nullptr) << messages[0];
    json_decref(m);
    sharedBufferDestroy(buffer);
}

}  // namespace

// ---- Runs of a tool (fixture scripts standing in for iperf).

namespace {

struct IperfRunFixture : TestListFixture {
    // The test interface is up: output is read, not taken for an interface that went down.
    void SetUp() override {
        TestListFixture::SetUp();
        std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
        std::strcpy(state->interfacesInfo[0].name, "eth0");
        state->interfacesInfo[0].test = 1;
        state->interfacesInfo[0].up = 1;
    }

    // Runs `script` with sh as the tool of a scheduled TCP test; the codes it sent.
    std::vector<int> run(const std::string& script, int waitSeconds, IperfRunEnd* how, double* seconds) {
        TestStateListNode* node = addNode("{\"command\":1110,\"test_state\":101,\"qv_test_id\":5,\"test_type\":5}");
        EXPECT_NE(node, nullptr);
        Options opts("{\"ad_hoc\":false,\"iperf_time\":3}");
        ExecutorCycle cycle = executorCycleBegin(records.back(), "executeIperf", TEST_TYPE_IPERF);
        IperfReport report{output, 5, -1, 42, -1};
        IperfRun r;
        uint64_t start = getMonotonicMs();
        *how = runIperfCommand(&cycle, report, &r, opts.o, {"/bin/sh", "-c", script}, waitSeconds);
        *seconds = static_cast<double>(getMonotonicMs() - start) / 1000.0;
        std::vector<int> codes;
        for (const std::string& text : takeQueuedMessages(output)) {
            json_t* m = json_loads(text.c_str(), 0, nullptr);
            json_t* code = json_object_get(m, "error_code");
            codes.push_back(code != nullptr ? static_cast<int>(json_integer_value(code)) : 500);
            json_decref(m);
        }
        return codes;
    }
};

TEST_F(IperfRunFixture, NoOutputForTheWaitGives595AndEndsTheTool) {
    IperfRunEnd how;
    double seconds = 0;
    std::string marker = "/tmp/qv-iperf-run-" + std::to_string(getpid());
    std::vector<int> codes = run("echo header; sleep 30; touch " + marker, 1, &how, &seconds);
    EXPECT_EQ(codes, (std::vector<int>{595}));
    EXPECT_EQ(how, IperfRunEnd::Finished);
    EXPECT_LT(seconds, 10.0);  // not the 30 s the tool would take
    // The tool's group was ended: what it would do after its sleep never happens.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(IperfRunFixture, AnOutputWithoutResultGives590) {
    IperfRunEnd how;
    double seconds = 0;
    EXPECT_EQ(run("echo 'nosuch.invalid: Host name lookup failure'", 5, &how, &seconds), (std::vector<int>{590}));
    EXPECT_EQ(how, IperfRunEnd::Finished);
}

TEST_F(IperfRunFixture, ABlankLineIsNotTheEndAndALineSplitAcrossWritesIsOne) {
    IperfRunEnd how;
    double seconds = 0;
    EXPECT_EQ(run("printf '[ ID] Interval\\n\\n'; sleep 0.3; printf '[  1] 0.0000-3.01 sec  1.2 MBy'; sleep 0.3; "
                  "printf 'tes  52.6 Mbits/sec'",
                  5, &how, &seconds),
              (std::vector<int>{500}));
}

TEST_F(IperfRunFixture, AToolThatCannotRunGives597) {
    TestStateListNode* node = addNode("{\"command\":1110,\"test_state\":101,\"qv_test_id\":5,\"test_type\":5}");
    ASSERT_NE(node, nullptr);
    Options opts("{\"ad_hoc\":false}");
    ExecutorCycle cycle = executorCycleBegin(records.back(), "executeIperf", TEST_TYPE_IPERF);
    IperfReport report{output, 5, -1, 42, -1};
    IperfRun r;
    EXPECT_EQ(runIperfCommand(&cycle, report, &r, opts.o, {"/nonexistent/qviperf3"}, 5), IperfRunEnd::Finished);
    std::vector<std::string> messages = takeQueuedMessages(output);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"error_code\":597"), std::string::npos) << messages[0];
}

TEST_F(IperfRunFixture, AnInterfaceThatWentDownRepeatsTheRun) {
    state->interfacesInfo[0].up = 0;
    IperfRunEnd how;
    double seconds = 0;
    EXPECT_TRUE(run("echo '[  1] 0.0000-3.01 sec  1.2 MBytes  52.6 Mbits/sec'; sleep 30", 5, &how, &seconds).empty());
    EXPECT_EQ(how, IperfRunEnd::Repeat);
    EXPECT_LT(seconds, 10.0);  // not the 30 s the tool would take
}

using IperfChange = TestListFixture;

TEST_F(IperfChange, TakesIntervalTimeAndStreamsWithTheirBoundsAndRebuilds) {
    Options opts("{\"target\":\"far\",\"interval\":3,\"iperf_time\":5,\"ad_hoc\":true}");
    TestStateListNode* node = addNode("{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":5,"
                                      "\"target\":\"other\",\"interval\":0,\"iperf_time\":100,"
                                      "\"parallel_streams\":3}");
    ASSERT_NE(node, nullptr);
    char command[IPERF_COMMAND_SIZE] = "";
    int interval = 0, duration = 0;
    EXPECT_EQ(changeIperfCommand(command, &interval, &duration, opts.o, node, state), 0);
    EXPECT_EQ(interval, 1);
    EXPECT_EQ(duration, 100);
    EXPECT_EQ(opts.o->timeout, 135);
    EXPECT_EQ(opts.o->parallelStreams, 3);
    // The run limit follows the new time-out; the target stays.
    EXPECT_EQ(std::string(command).rfind("timeout -s 9 -k 5 155  iperf -f m  -c far  -t 100  -P 3  -i 1 ", 0), 0u)
        << command;
}

TEST_F(IperfChange, KeepsItsValuesWhenTheyAreBeyondTheirBounds) {
    struct Refused {
        const char* options;
        const char* change;
        int interval, duration, timeout, streams;
    };
    const Refused cases[] = {
        {"{\"target\":\"far\",\"iperf_time\":5}", "\"iperf_time\":4000,\"parallel_streams\":0", 1, 5, 120, 1},
        // A report interval or a number of streams iperf3 would refuse.
        {"{\"target\":\"far\",\"iperf_version\":3,\"interval\":5,\"parallel_streams\":2}",
         "\"interval\":61,\"parallel_streams\":129", 5, 10, 120, 2},
    };
    int id = 0;
    for (const Refused& c : cases) {
        Options opts(c.options);
        TestStateListNode* node = addNode("{\"command\":1110,\"test_state\":203,\"qv_test_id\":" +
                                          std::to_string(++id) + ",\"test_type\":5," + c.change + "}");
        ASSERT_NE(node, nullptr);
        char command[IPERF_COMMAND_SIZE] = "";
        int interval = 0, duration = 0;
        EXPECT_EQ(changeIperfCommand(command, &interval, &duration, opts.o, node, state), 1) << c.change;
        EXPECT_EQ(interval, c.interval) << c.change;
        EXPECT_EQ(duration, c.duration) << c.change;
        EXPECT_EQ(opts.o->timeout, c.timeout) << c.change;
        EXPECT_EQ(opts.o->parallelStreams, c.streams) << c.change;
    }
}

}  // namespace
