#include "tests/voip_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "process_table.h"
#include "temp_dir.h"

namespace {

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // test id, interval, ad hoc, template id, call time, time-out, sequence, run id, side, port, tos
    std::vector<int> numbers;
    const char* target;
    const char* codec;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> numbersOf(const voipOptions_t* o) {
    return {o->testId, o->interval, o->adHoc,      o->templateId, o->callTime, o->timeout,
            o->sequence, o->runId,  o->voipClient, o->port,       o->tos};
}

class VoipOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(VoipOptions, AreReadAndBounded) {
    const OptionsCase& c = GetParam();
    auto* o = static_cast<voipOptions_t*>(std::calloc(1, sizeof(voipOptions_t)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getVoipOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ(numbersOf(o), c.numbers);
    EXPECT_STREQ(o->target, c.target);
    EXPECT_STREQ(o->codec, c.codec);
    freeVoipOptions(o);
}

const std::vector<int> DEFAULTS{1, 5, 0, -1, 30, 120, 0, -1, 1, 12001, 46};

INSTANTIATE_TEST_SUITE_P(
    Commands, VoipOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":4,\"target\":\" 10.77.1.1 \",\"interval\":9,\"ad_hoc\":true,"
                    "\"scheduled_qv_test_template_id\":8,\"voip_time\":100,\"last_sequence\":2,\"run_id\":6,"
                    "\"codec\":\"g729\",\"voip_client\":0,\"voip_port\":5004,\"tos\":0}",
                    0, {4, 9, 1, 8, 100, 135, 3, 6, 0, 5004, 0}, "10.77.1.1", "g729"},
        OptionsCase{"CallTimeBelowOne", "{\"voip_time\":0,\"interval\":-3}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"ScheduleTypeAdHoc", "{\"schedule_type\":\"ad_hoc\"}", 0,
                    {1, 5, 1, -1, 30, 120, 0, -1, 1, 12001, 46}, nullptr, nullptr},
        OptionsCase{"SideTwoIsKept", "{\"voip_client\":2}", 0, {1, 5, 0, -1, 30, 120, 0, -1, 2, 12001, 46}, nullptr,
                    nullptr},
        OptionsCase{"HugeCallTimeIsInvalid", "{\"voip_time\":4000}", 1, DEFAULTS, nullptr, nullptr},
        // The VoIP tool takes ports up to 65535 and a TOS up to 255.
        OptionsCase{"LastPortAndTos", "{\"voip_port\":65535,\"tos\":255}", 0,
                    {1, 5, 0, -1, 30, 120, 0, -1, 1, 65535, 255}, nullptr, nullptr},
        OptionsCase{"PortPastTheTool", "{\"voip_port\":65536}", 1, {1, 5, 0, -1, 30, 120, 0, -1, 1, 0, 46}, nullptr,
                    nullptr},
        OptionsCase{"TosPastTheTool", "{\"tos\":256}", 1, {1, 5, 0, -1, 30, 120, 0, -1, 1, 12001, 0}, nullptr,
                    nullptr},
        OptionsCase{"IdPast32BitsKeepsItsLowBits", "{\"qv_test_id\":4294967301}", 0,
                    {5, 5, 0, -1, 30, 120, 0, -1, 1, 12001, 46}, nullptr, nullptr},
        OptionsCase{"LastSequenceAtItsMaximum", "{\"last_sequence\":2147483647}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"EmptyTextsAreAbsent", "{\"target\":\"  \",\"codec\":\"\"}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"WrongTypes", "{\"voip_time\":\"x\",\"tos\":true,\"voip_client\":1.5}", 0, DEFAULTS, nullptr,
                    nullptr},
        OptionsCase{"TargetNotAString", "{\"target\":7}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotJson", "nope", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotAnObject", "3", 1, DEFAULTS, nullptr, nullptr}));

// ---- The command line.

// eth0 wired, wlan0 wireless and the test interface, its address read from `fake`.
GlobalThreadState* wifiAgent(FakeInterfaceSystem& fake, bool testUp) {
    fake.addInterface("eth0", false, true, "10.77.1.2");
    fake.addInterface("wlan0", true, testUp, "10.77.2.2");
    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) return nullptr;
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].up = 1;
    std::strcpy(state->interfacesInfo[1].name, "wlan0");
    state->interfacesInfo[1].wireless = 1;
    state->interfacesInfo[1].test = 1;
    state->interfacesInfo[1].up = testUp ? 1 : 0;
    return state;
}

struct CommandCase {
    const char* name;
    std::string command;
    int result;
    std::string line;  // with "<ip>" for the interface's address
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class VoipCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(VoipCommand, IsBuiltOrRefused) {
    const CommandCase& c = GetParam();
    FakeInterfaceSystem fake;
    GlobalThreadState* state = wifiAgent(fake, true);
    ASSERT_NE(state, nullptr);
    auto* o = static_cast<voipOptions_t*>(std::calloc(1, sizeof(voipOptions_t)));
    ASSERT_NE(o, nullptr);
    getVoipOptions(o, c.command.c_str());
    char command[VOIP_COMMAND_SIZE];
    std::memset(command, 'x', sizeof command);
    int result = setVoipCommand(command, o, state);
    EXPECT_EQ(result, c.result);
    std::string line = command;
    size_t at = line.find("--interface-ip ");
    if (at != std::string::npos) {
        size_t end = line.find(' ', at + 15);
        line.replace(at + 15, end - at - 15, "<ip>");
    }
    EXPECT_EQ(line, c.line);
    EXPECT_LT(std::strlen(command), VOIP_COMMAND_SIZE);
    freeVoipOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, VoipCommand,
    ::testing::Values(
        CommandCase{"Caller", "{\"target\":\"10.77.1.1\",\"codec\":\"g711\",\"voip_time\":100}", 0,
                    "qvvoip --client --timeout=155 --target=10.77.1.1  --time=100  --codec=g711  --port=12001  "
                    "--tos=46  --interface-ip <ip>  --interface wlan0  2>&1"},
        CommandCase{"CallerWithoutPortAndTos",
                    "{\"target\":\"peer.example\",\"codec\":\"G.711\",\"voip_port\":0,\"tos\":0}", 0,
                    "qvvoip --client --timeout=140 --target=peer.example  --time=30  --codec=G.711  --interface-ip "
                    "<ip>  --interface wlan0  2>&1"},
        CommandCase{"NoTarget", "{\"codec\":\"g711\"}", -1, ""},
        CommandCase{"NoCodec", "{\"target\":\"10.77.1.1\"}", -1, ""},
        CommandCase{"TargetWithShellText", "{\"target\":\"a;reboot\",\"codec\":\"g711\"}", -1, ""},
        CommandCase{"TargetSubstitution", "{\"target\":\"$(id)\",\"codec\":\"g711\"}", -1, ""},
        CommandCase{"TargetBackticks", "{\"target\":\"`id`\",\"codec\":\"g711\"}", -1, ""},
        CommandCase{"TargetLeadingDash", "{\"target\":\"-s\",\"codec\":\"g711\"}", -1, ""},
        CommandCase{"CodecWithQuote", "{\"target\":\"10.77.1.1\",\"codec\":\"g7'11\"}", -1, ""},
        CommandCase{"CodecWithNewline", "{\"target\":\"10.77.1.1\",\"codec\":\"g7\\n11\"}", -1, ""},
        CommandCase{"CodecLeadingDash", "{\"target\":\"10.77.1.1\",\"codec\":\"--server\"}", -1, ""},
        CommandCase{"LineTooLong", "{\"target\":\"" + std::string(150, 'h') + "\",\"codec\":\"g711\"}", -1, ""},
        CommandCase{"UnknownSide", "{\"target\":\"10.77.1.1\",\"codec\":\"g711\",\"voip_client\":2}", -1, ""}));

TEST(VoipCommandSides, TheAnsweringSideMakesAPidFileAndItsKillCommand) {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = wifiAgent(fake, true);
    ASSERT_NE(state, nullptr);
    auto* o = static_cast<voipOptions_t*>(std::calloc(1, sizeof(voipOptions_t)));
    ASSERT_NE(o, nullptr);
    getVoipOptions(o, "{\"voip_client\":0,\"voip_time\":10}");
    char command[VOIP_COMMAND_SIZE];
    ASSERT_EQ(setVoipCommand(command, o, state), 0);
    std::string pidFile = o->pidFile;
    EXPECT_EQ(pidFile.rfind("/var/run/iperf", 0), 0u) << pidFile;
    EXPECT_EQ(pidFile.size(), std::strlen(VOIP_PID_FILE_PATTERN));
    EXPECT_TRUE(std::filesystem::exists(pidFile));
    EXPECT_EQ(std::string(o->killCommand), "pkill --signal 9 -F " + pidFile);
    std::string line = command;
    EXPECT_EQ(line.rfind("qvvoip --server --pidfile=" + pidFile + " --timeout=140 --port=12001  --interface-ip ", 0),
              0u)
        << line;
    std::filesystem::remove(pidFile);
    freeVoipOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

TEST(VoipCommandSides, ADownInterfaceIsReportedWithTheLineBuilt) {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = wifiAgent(fake, false);
    ASSERT_NE(state, nullptr);
    auto* o = static_cast<voipOptions_t*>(std::calloc(1, sizeof(voipOptions_t)));
    ASSERT_NE(o, nullptr);
    getVoipOptions(o, "{\"target\":\"10.77.1.1\",\"codec\":\"g711\"}");
    char command[VOIP_COMMAND_SIZE];
    EXPECT_EQ(setVoipCommand(command, o, state), -2);
    EXPECT_NE(std::strstr(command, "--interface-ip 169.254.255.0"), nullptr) << command;
    freeVoipOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

// ---- The mean opinion score.

struct MosCase {
    const char* name;
    int sent, lost;
    double jitter, bps, latency;
    int valid;
    double mos;  // to two decimals
};

void PrintTo(const MosCase& c, std::ostream* os) { *os << c.name; }

class VoipMos : public ::testing::TestWithParam<MosCase> {};

TEST_P(VoipMos, FollowsTheRatingFactor) {
    const MosCase& c = GetParam();
    double mos = -1;
    EXPECT_EQ(validateVoipResults(&mos, c.sent, c.lost, c.jitter, c.bps, c.latency), c.valid);
    EXPECT_NEAR(mos, c.mos, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, VoipMos,
    ::testing::Values(MosCase{"NoLoss", 100, 0, 5, 64000, 40, 1, 4.38}, MosCase{"TenPercentLost", 100, 10, 5, 64000, 40, 1, 3.44},
                      MosCase{"LongLatency", 100, 0, 10, 64000, 200, 1, 4.10},
                      MosCase{"HalfLostFloorsAtOne", 100, 50, 5, 64000, 40, 1, 1.00},
                      MosCase{"LatencyZeroIsAccepted", 100, 0, 0, 64000, 0, 1, 4.40},
                      MosCase{"NothingSent", 0, 0, 5, 64000, 40, 0, 0}, MosCase{"NegativeLatency", 100, 0, 5, 64000, -1, 0, 0},
                      MosCase{"NegativeJitter", 100, 0, -1, 64000, 40, 0, 0},
                      MosCase{"MoreLostThanSent", 10, 11, 1, 64000, 40, 0, 0},
                      MosCase{"NoBitRate", 100, 0, 1, 0, 40, 0, 0}, MosCase{"NegativeLost", 100, -1, 1, 64000, 40, 0, 0}));

TEST(VoipMosBounds, AboveOneHundredIsTheCeiling) {
    EXPECT_DOUBLE_EQ(voipMos(100.5), 4.5);
    EXPECT_DOUBLE_EQ(voipMos(-0.1), 1.0);
}

// ---- The tool's lines and the end of output.

struct LinesCase {
    const char* name;
    int side;
    std::vector<std::string> lines;
    int exitStatus;
    bool send;
    int code;
    std::string message;
    std::string value;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class VoipLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(VoipLines, GiveTheRunsResult) {
    const LinesCase& c = GetParam();
    VoipReader reader;
    VoipResult result;
    bool ended = false;
    for (const std::string& line : c.lines) {
        if (voipHandleLine(&reader, line, &result)) {
            ended = true;
            break;
        }
    }
    if (!ended) result = voipHandleEnd(&reader, c.side, c.exitStatus);
    EXPECT_EQ(result.send, c.send);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.value, c.value);
}

const std::vector<std::string> FIGURES{"latency: 40", "jitter: 5", "bps: 64000", "packets_sent: 100",
                                       "packets_lost: 0"};

INSTANTIATE_TEST_SUITE_P(
    Outputs, VoipLines,
    ::testing::Values(
        LinesCase{"Figures", 1, FIGURES, 0, true, 800, "No error",
                  "{\"mos\":4.38,\"jitter\":5.0000,\"packets_sent\":100,\"packets_lost\":0,\"bps\":64000.00,"
                  "\"latency\":40.00}"},
        LinesCase{"FiguresOnTheAnsweringSide", 0, FIGURES, 0, false, 0, "", VOIP_ZERO_VALUE},
        LinesCase{"NothingRead", 1, {}, 0, true, 887, "Error: MOS numerical parameter error", VOIP_ZERO_VALUE},
        LinesCase{"ErrorEndsTheRunAtOnce", 1, {"latency: 40", "error: Connection refused", "packets_sent: 100"}, 0,
                  true, 893, "Error: Connection refused by server (check if VoIP server is running)", VOIP_ZERO_VALUE},
        LinesCase{"NoAck", 1, {"error: did not receive ack from 10.77.1.9"}, 1, true, 892,
                  "Error: No route to host (check if VoIP server is online)", VOIP_ZERO_VALUE},
        LinesCase{"NoRoute", 1, {"error: No route to host"}, 1, true, 892,
                  "Error: No route to host (check if VoIP server is online)", VOIP_ZERO_VALUE},
        LinesCase{"AddressInUse", 0, {"error: Address already in use"}, 1, true, 894, "Error: Address already in use",
                  VOIP_ZERO_VALUE},
        LinesCase{"ServerTerminated", 1, {"the server has terminated"}, 1, true, 886,
                  "Error: The server has been interrupted", VOIP_ZERO_VALUE},
        LinesCase{"ClientTerminated", 0, {"the client has terminated"}, 1, true, 884, "Error: The client has terminated",
                  VOIP_ZERO_VALUE},
        LinesCase{"ControlSocket", 1, {"control socket has closed unexpectedly"}, 1, true, 885,
                  "Error: Control socket has closed unexpectedly", VOIP_ZERO_VALUE},
        LinesCase{"ClientClosed", 0, {"client has unexpectedly closed the connection"}, 1, true, 883,
                  "Error: Client has unexpectedly closed the connection", VOIP_ZERO_VALUE},
        LinesCase{"CannotFork", 1, {"sh: Cannot fork"}, 1, true, 898, "Error: VoIP command cannot fork",
                  VOIP_ZERO_VALUE},
        LinesCase{"ShellNotFound", 1, {"sh: 1: qvvoip: not found"}, 127, true, 897, "Error: VoIP command not found",
                  VOIP_ZERO_VALUE},
        LinesCase{"NotRunWithoutAShell", 1, {}, 127, true, 897, "Error: VoIP command not found", VOIP_ZERO_VALUE},
        LinesCase{"StreamError", 1, {"latency: 4", "stream_error: unknown codec x\"y"}, 1, true, 890,
                  " unknown codec x\"y", VOIP_ZERO_VALUE},
        LinesCase{"LatencyError", 0, {"latency_error: clock went back"}, 0, true, 889, " clock went back",
                  VOIP_ZERO_VALUE},
        LinesCase{"BothErrors", 1, {"latency_error: L", "stream_error: S"}, 0, true, 891, " S /  L", VOIP_ZERO_VALUE},
        LinesCase{"LongErrorTextIsCut", 1, {"stream_error:" + std::string(300, 's')}, 0, true, 890,
                  std::string(99, 's'), VOIP_ZERO_VALUE},
        LinesCase{"FiguresTooWideForTheValue", 1,
                  {"latency: 1", "jitter: 1", "bps: 1e140", "packets_sent: 10", "packets_lost: 0"}, 0, true, 888,
                  "Error: Buffer overflow", VOIP_ZERO_VALUE},
        LinesCase{"NotANumber", 1, {"latency: nan", "jitter: inf", "bps: 8000", "packets_sent: 1e20",
                                    "packets_lost: 0"},
                  0, true, 800, "No error",
                  "{\"mos\":4.40,\"jitter\":0.0000,\"packets_sent\":2147483647,\"packets_lost\":0,\"bps\":8000.00,"
                  "\"latency\":0.00}"}));

// ---- Runs of the real tool and of a fixture.

std::string voipTool() { return QV_VOIP_TOOL_PATH; }

voipOptions_t* optionsOf(const char* json) {
    auto* o = static_cast<voipOptions_t*>(std::calloc(1, sizeof(voipOptions_t)));
    if (o != nullptr) getVoipOptions(o, json);
    return o;
}

// An answering side on loopback, started apart from the agent's runner.
struct Answering {
    ChildProcess child;
    explicit Answering(int port, const std::string& extra) {
        std::vector<std::string> argv = {voipTool(), "--server", "--port=" + std::to_string(port), "--timeout=20",
                                         "--interface-ip", "127.0.0.1"};
        if (!extra.empty()) argv.push_back(extra);
        childStart(&child, argv, true);
        std::string line;
        childReadLine(&child, &line, 10);  // "listening on ...": the socket is bound
    }
    ~Answering() { childRelease(&child); }
};

struct CallCase {
    const char* name;
    std::string answering;  // its test-only option, "" for none
    int packetsSent;
    int packetsLost;
    double latencyAtLeast, latencyBelow;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class VoipCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(VoipCall, OverLoopbackGivesTheFigures) {
    const CallCase& c = GetParam();
    int port = 20000 + static_cast<int>(getpid() % 20000);
    Answering answering(port, c.answering);
    voipOptions_t* o = optionsOf("{\"voip_client\":1}");
    ASSERT_NE(o, nullptr);
    std::string line = voipTool() + " --client --target=127.0.0.1 --time=1 --codec=g711 --port=" +
                       std::to_string(port) + " --timeout=20 2>&1";
    VoipResult result;
    EXPECT_EQ(runVoipCommand(line.c_str(), o, 10, nullptr, nullptr, &result), VoipRunEnd::Result);
    EXPECT_EQ(result.code, 800) << result.message;
    ParsedCommand value(result.value);
    ASSERT_NE(value.json, nullptr) << result.value;
    EXPECT_EQ(json_integer_value(json_object_get(value.json, "packets_sent")), c.packetsSent);
    EXPECT_EQ(json_integer_value(json_object_get(value.json, "packets_lost")), c.packetsLost);
    double latency = json_number_value(json_object_get(value.json, "latency"));
    EXPECT_GE(latency, c.latencyAtLeast);
    EXPECT_LT(latency, c.latencyBelow);
    double mos = 0;
    double jitter = json_number_value(json_object_get(value.json, "jitter"));
    double bps = json_number_value(json_object_get(value.json, "bps"));
    EXPECT_EQ(validateVoipResults(&mos, c.packetsSent, c.packetsLost, jitter, bps, latency), 1);
    EXPECT_NEAR(json_number_value(json_object_get(value.json, "mos")), mos, 0.011);
    freeVoipOptions(o);
}

INSTANTIATE_TEST_SUITE_P(Calls, VoipCall,
                         ::testing::Values(CallCase{"Clean", "", 50, 0, 0.0, 10.0},
                                           CallCase{"EveryTenthDropped", "--drop-every=10", 50, 5, 0.0, 10.0},
                                           CallCase{"Delayed", "--delay-ms=40", 50, 0, 19.0, 60.0}));

TEST(VoipCallFailures, NoAnsweringSideIsRefused) {
    voipOptions_t* o = optionsOf("{}");
    ASSERT_NE(o, nullptr);
    std::string line = voipTool() + " --client --target=127.0.0.1 --time=1 --codec=g711 --port=9 2>&1";
    VoipResult result;
    EXPECT_EQ(runVoipCommand(line.c_str(), o, 10, nullptr, nullptr, &result), VoipRunEnd::Result);
    EXPECT_EQ(result.code, 893);
    freeVoipOptions(o);
}

TEST(VoipCallFailures, AnUnknownCodecIsAStreamErrorAndAMissingToolIsNotFound) {
    voipOptions_t* o = optionsOf("{}");
    ASSERT_NE(o, nullptr);
    std::string line = voipTool() + " --client --target=127.0.0.1 --codec=speex 2>&1";
    VoipResult result;
    EXPECT_EQ(runVoipCommand(line.c_str(), o, 10, nullptr, nullptr, &result), VoipRunEnd::Result);
    EXPECT_EQ(result.code, 890);
    EXPECT_EQ(result.message, " unknown codec speex");
    VoipResult missing;
    EXPECT_EQ(runVoipCommand("/nonexistent/qvvoip --client 2>&1", o, 10, nullptr, nullptr, &missing),
              VoipRunEnd::Result);
    EXPECT_EQ(missing.code, 897);
    freeVoipOptions(o);
}

TEST(VoipCallFailures, AnAnsweringSideThatTimesOutIsKilledThroughItsPidFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string pidFile = dir.write("iperfAbCdEf", "");
    const std::string seconds = ownSleepSeconds(0);
    std::string script =
        dir.write("answer.sh", "#!/bin/sh\necho $$ > \"$1\"\necho listening\nexec sleep " + seconds + "\n");
    chmod(script.c_str(), 0755);
    voipOptions_t* o = optionsOf("{\"voip_client\":0}");
    ASSERT_NE(o, nullptr);
    std::snprintf(o->pidFile, sizeof o->pidFile, "%s", pidFile.c_str());
    std::snprintf(o->killCommand, sizeof o->killCommand, "pkill --signal 9 -F %s", pidFile.c_str());
    std::string line = script + " " + pidFile + " 2>&1";
    VoipResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runVoipCommand(line.c_str(), o, 1, nullptr, nullptr, &result), VoipRunEnd::Result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.code, 895);
    EXPECT_EQ(result.message, "Error: Time out");
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_FALSE(processRunning({"sleep", seconds}));
    freeVoipOptions(o);
}

TEST(VoipCallFailures, AStopEndsTheCallWithoutAResult) {
    int port = 40000 + static_cast<int>(getpid() % 20000);
    Answering answering(port, "");
    voipOptions_t* o = optionsOf("{}");
    ASSERT_NE(o, nullptr);
    std::string line = voipTool() + " --client --target=127.0.0.1 --time=30 --codec=g711 --port=" +
                       std::to_string(port) + " 2>&1";
    VoipResult result;
    int asks = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runVoipCommand(line.c_str(), o, 60, [&] { return ++asks > 2; }, nullptr, &result), VoipRunEnd::Stopped);
    // The third look, some 2 s in: midway to the 30-s call a missed stop would wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(16));
    freeVoipOptions(o);
}

// ---- The 1311 message.

TEST(VoipResultMessage, CarriesTheValueOrAnEscapedError) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    const char* value =
        "{\"mos\":4.38,\"jitter\":5.0000,\"packets_sent\":100,\"packets_lost\":0,\"bps\":64000.00,\"latency\":40.00}";
    EXPECT_EQ(sendVoipResultCommand(buffer, 4, 8, 42, 3, 6, 1700000000123ULL, value, 800, "No error"), 0);
    EXPECT_EQ(sendVoipResultCommand(buffer, 4, 8, 42, 3, 6, 1700000000456ULL, VOIP_ZERO_VALUE, 890, "bad \"x\"\n"), 0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  std::string("{\"command\":1311,\"test_type\":8,\"qv_test_id\":4,\"scheduled_qv_test_template_id\":8,"
                              "\"agent_id\":42,\"sequence_number\":3,\"run_id\":6,\"timestamp\":1700000000123,"
                              "\"value\":") +
                      value + ",\"lost\":0}",
                  "{\"command\":1311,\"test_type\":8,\"qv_test_id\":4,\"scheduled_qv_test_template_id\":8,"
                  "\"agent_id\":42,\"sequence_number\":3,\"run_id\":6,\"timestamp\":1700000000456,"
                  "\"value\":{\"mos\":0.0,\"jitter\":0.0,\"packets_sent\":0,\"packets_lost\":0,\"bps\":0.0,"
                  "\"latency\":0.0},\"error_code\":890,\"error_message\":\"bad \\\"x\\\"\\n\",\"lost\":0}"}));
    EXPECT_EQ(sendVoipResultCommand(nullptr, 4, 8, 42, 3, 6, 1, VOIP_ZERO_VALUE, 800, ""), 1);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace
