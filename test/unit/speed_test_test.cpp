#include "tests/speed_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "output_messages.h"
#include "process_table.h"
#include "temp_dir.h"

namespace {

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // test id, tool type, interval, secure, ad hoc, template id, count, sequence, run id, time-out
    std::vector<int> numbers;
    const char* server;
    const char* miniServer;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> numbersOf(const speedOptions_t* o) {
    return {o->testId, o->toolType, o->interval, o->secure, o->adHoc,
            o->templateId, o->count, o->sequence, o->runId, o->timeout};
}

class SpeedOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(SpeedOptions, AreReadAndBounded) {
    const OptionsCase& c = GetParam();
    auto* o = static_cast<speedOptions_t*>(std::calloc(1, sizeof(speedOptions_t)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(getSpeedOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ(numbersOf(o), c.numbers);
    EXPECT_STREQ(o->server, c.server);
    EXPECT_STREQ(o->miniServer, c.miniServer);
    freeSpeedOptions(o);
}

const std::vector<int> DEFAULTS{1, 2, 120, 1, 0, -1, 0, 0, -1, 180};

INSTANTIATE_TEST_SUITE_P(
    Commands, SpeedOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":9,\"speedtest_type\":1,\"interval\":30,\"secure\":false,\"ad_hoc\":true,"
                    "\"scheduled_qv_test_template_id\":4,\"count\":3,\"last_sequence\":6,\"run_id\":77,"
                    "\"timeout\":60,\"server\":\" 1234 \",\"mini_server\":\"http://10.77.1.1/mini\"}",
                    0, {9, 1, 30, 0, 1, 4, 3, 7, 77, 240}, "1234", "http://10.77.1.1/mini"},
        OptionsCase{"BelowTheirBounds",
                    "{\"qv_test_id\":-4,\"interval\":0,\"count\":-1,\"last_sequence\":-9,\"timeout\":-500}", 0,
                    {-4, 2, 120, 1, 0, -1, 0, 0, -1, 180}, nullptr, nullptr},
        OptionsCase{"EmptyServersAreAbsent", "{\"server\":\"   \",\"mini_server\":\"\"}", 0, DEFAULTS, nullptr, nullptr},
        OptionsCase{"ScheduleTypeAdHoc", "{\"schedule_type\":\"ad_hoc\"}", 0, {1, 2, 120, 1, 1, -1, 0, 0, -1, 180},
                    nullptr, nullptr},
        OptionsCase{"HugeTimeoutIsInvalid", "{\"timeout\":1000000000}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"HugeIntervalIsInvalid", "{\"interval\":100000}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"LastSequenceAtItsMaximumIsInvalid", "{\"last_sequence\":2147483647}", 1,
                    {1, 2, 120, 1, 0, -1, 0, 0, -1, 180}, nullptr, nullptr},
        OptionsCase{"ToolTypeNineIsKept", "{\"speedtest_type\":9}", 0, {1, 9, 120, 1, 0, -1, 0, 0, -1, 180},
                    nullptr, nullptr},
        OptionsCase{"WrongTypesKeepDefaults",
                    "{\"qv_test_id\":\"x\",\"interval\":\"x\",\"secure\":3,\"timeout\":1.5,\"ad_hoc\":\"yes\"}", 0,
                    DEFAULTS, nullptr, nullptr},
        OptionsCase{"ServerNotAString", "{\"server\":5}", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotJson", "{", 1, DEFAULTS, nullptr, nullptr},
        OptionsCase{"NotAnObject", "[1]", 1, DEFAULTS, nullptr, nullptr}));

// ---- The command line.

struct CommandCase {
    const char* name;
    std::string command;
    bool wifiAgent;
    int result;
    std::string line;
    std::vector<std::string> argv;  // empty: not checked
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SpeedCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SpeedCommand, IsBuiltOrRefused) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].up = 1;
    if (c.wifiAgent) {
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
        state->interfacesInfo[1].test = 1;
        state->interfacesInfo[1].up = 1;
    } else {
        state->interfacesInfo[0].test = 1;
    }
    auto* o = static_cast<speedOptions_t*>(std::calloc(1, sizeof(speedOptions_t)));
    ASSERT_NE(o, nullptr);
    getSpeedOptions(o, c.command.c_str());
    std::vector<char> command(SPEED_COMMAND_LENGTH_MAX, 'x');
    EXPECT_EQ(setSpeedCommand(command.data(), o, state), c.result);
    EXPECT_EQ(std::string(command.data()), c.line);
    if (!c.argv.empty()) {
        bool merged = false;
        EXPECT_EQ(speedCommandArgv(command.data(), o->toolType, &merged), c.argv);
        EXPECT_TRUE(merged);
    }
    freeSpeedOptions(o);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

const std::string SERVER_28(28, '7');
const std::string SERVER_29(29, '7');

INSTANTIATE_TEST_SUITE_P(
    Commands, SpeedCommand,
    ::testing::Values(
        CommandCase{"OoklaWithEverything",
                    "{\"speedtest_type\":1,\"server\":\"1234\",\"mini_server\":\"http://10.77.1.1/mini\","
                    "\"timeout\":60}",
                    true, 0,
                    "timeout -s 9 -k 5 240  speedtest-cli --simple --timeout 20  --server 1234  --mini "
                    "http://10.77.1.1/mini  --secure  -i wlan0  2>&1",
                    {"timeout", "-s", "9", "-k", "5", "240", "speedtest-cli", "--simple", "--timeout", "20",
                     "--server", "1234", "--mini", "http://10.77.1.1/mini", "--secure", "-i", "wlan0"}},
        CommandCase{"OoklaWithoutWifiHasNoInterface", "{\"speedtest_type\":1,\"secure\":false}", false, 0,
                    "timeout -s 9 -k 5 180  speedtest-cli --simple --timeout 20  2>&1", {}},
        CommandCase{"NdtWithServerNotSecure", "{\"speedtest_type\":2,\"server\":\"ndt.example:4443\",\"secure\":false}",
                    true, 0, "timeout -s 9 -k 5 180 \"ndt7-client\" -server ndt.example:4443 -quiet -no-verify  2>&1",
                    {"timeout", "-s", "9", "-k", "5", "180", "ndt7-client", "-server", "ndt.example:4443", "-quiet",
                     "-no-verify"}},
        CommandCase{"NdtAlone", "{}", true, 0, "timeout -s 9 -k 5 180 \"ndt7-client\" -quiet 2>&1", {}},
        CommandCase{"Fast", "{\"speedtest_type\":3}", true, 0, "timeout -s 9 -k 5 180  qvfast  -i wlan0  2>&1",
                    {"timeout", "-s", "9", "-k", "5", "180", "qvfast", "-i", "wlan0"}},
        CommandCase{"MachIsAPipeline", "{\"speedtest_type\":4}", true, 0,
                    "timeout -s 9 -k 5 180 \"mach\" --quiet 2>&1 | tr '\\n' ' ' 2>&1",
                    {"sh", "-c", "timeout -s 9 -k 5 180 \"mach\" --quiet 2>&1 | tr '\\n' ' ' 2>&1"}},
        CommandCase{"UnknownType", "{\"speedtest_type\":9}", true, 1, "", {}},
        CommandCase{"ServerOfTwentyEightFits", "{\"speedtest_type\":1,\"server\":\"" + SERVER_28 + "\",\"secure\":false}",
                    false, 0, "timeout -s 9 -k 5 180  speedtest-cli --simple --timeout 20  --server " + SERVER_28 +
                               "  2>&1",
                    {}},
        CommandCase{"ServerTooLongForItsPiece", "{\"speedtest_type\":1,\"server\":\"" + SERVER_29 + "\"}", false, 1, "",
                    {}},
        CommandCase{"ServerWithShellText", "{\"speedtest_type\":1,\"server\":\"1;reboot\"}", false, 1, "", {}},
        CommandCase{"ServerSubstitution", "{\"speedtest_type\":2,\"server\":\"$(reboot)\"}", false, 1, "", {}},
        CommandCase{"ServerLeadingDash", "{\"speedtest_type\":2,\"server\":\"-x\"}", false, 1, "", {}},
        CommandCase{"ServerNewline", "{\"speedtest_type\":2,\"server\":\"a\\nb\"}", false, 1, "", {}},
        CommandCase{"MiniServerWithQuote", "{\"speedtest_type\":1,\"mini_server\":\"http://a/'b\"}", false, 1, "", {}},
        CommandCase{"MiniServerWithBacktick", "{\"speedtest_type\":1,\"mini_server\":\"http://a/`id`\"}", false, 1,
                    "", {}},
        CommandCase{"MiniServerTooLongForItsPiece",
                    "{\"speedtest_type\":1,\"mini_server\":\"http://" + std::string(190, 'm') + "\"}", false, 1, "",
                    {}}));

// ---- One line of output.

struct LineCase {
    const char* name;
    int toolType;
    std::string line;
    int result;
    int code;
    const char* message;
    double latency, upload, download;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SpeedLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SpeedLines, SetValuesOrErrors) {
    const LineCase& c = GetParam();
    double latency = 0, upload = 0, download = 0;
    int code = SPEED_RESULT_OK;
    char message[SPEED_MESSAGE_SIZE] = "";
    EXPECT_EQ(parseSpeedtestOutput(&latency, &upload, &download, &code, message, c.toolType, c.line.c_str()),
              c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(message, c.message);
    EXPECT_DOUBLE_EQ(latency, c.latency);
    EXPECT_DOUBLE_EQ(upload, c.upload);
    EXPECT_DOUBLE_EQ(download, c.download);
}

const char* MACH_OUTPUT =
    "{ \"download\": { \"throughput\": 104857600 }, \"upload\": { \"throughput\": 52428800 }, "
    "\"unloaded_latency_ms\": 12.5 }";

INSTANTIATE_TEST_SUITE_P(
    Tools, SpeedLines,
    ::testing::Values(
        LineCase{"OoklaPing", 1, "Ping: 23.456 ms", 1, 700, "", 23.456, 0, 0},
        LineCase{"OoklaDownload", 1, "Download: 93.21 Mbit/s", 1, 700, "", 0, 0, 93.21},
        LineCase{"OoklaUpload", 1, "Upload: 11.50 Mbit/s", 1, 700, "", 0, 11.5, 0},
        LineCase{"OoklaError", 1, "ERROR: <urlopen error [Errno -3] Temporary failure>", 0, 788,
                 "ERROR:  <urlopen error [Errno -3] Temporary failure>", 0, 0, 0},
        LineCase{"OoklaCannotRetrieve", 1, "Cannot retrieve speedtest configuration", 0, 795,
                 "Cannot retrieve speedtest configuration", 0, 0, 0},
        LineCase{"OoklaCouldNotRetrieve", 1, "Could not retrieve speedtest.net configuration: x", 0, 792,
                 "Could not retrieve speedtest.net configuration", 0, 0, 0},
        LineCase{"OoklaFailedToParse", 1, "Failed to parse configuration", 0, 793,
                 "Failed to parse speedtest.net configuration", 0, 0, 0},
        LineCase{"OoklaFailedToRetrieve", 1, "Failed to retrieve list of servers", 0, 794,
                 "Failed to retrieve list of speedtest.net servers", 0, 0, 0},
        LineCase{"OoklaInvalidServer", 1, "Invalid server ID", 0, 796, "Invalid server ID", 0, 0, 0},
        LineCase{"OoklaInvalidMini", 1, "Invalid Speedtest Mini URL", 0, 790, "Invalid Speedtest Mini URL", 0, 0, 0},
        LineCase{"Killed", 1, "Killed", 0, 789, "Time out (killed)", 0, 0, 0},
        LineCase{"NotFound", 2, "timeout: failed to run command 'ndt7-client': No such file or directory", 0, 798,
                 "Speed command not found", 0, 0, 0},
        LineCase{"ShellNotFound", 3, "sh: 1: qvfast: not found", 0, 798, "Speed command not found", 0, 0, 0},
        LineCase{"CannotFork", 4, "Cannot fork", 0, 799, "Speed command cannot fork", 0, 0, 0},
        LineCase{"NdtLatency", 2, "   Latency:   4.2 ms", 1, 700, "", 4.2, 0, 0},
        LineCase{"NdtDownload", 2, "Download: 812.3 Mbit/s", 1, 700, "", 0, 0, 812.3},
        LineCase{"NdtNoHost", 2, "dial tcp: lookup x: no such host", 0, 786, "NDT server not found (check server URL)",
                 0, 0, 0},
        LineCase{"NdtTimeout", 2, "download: i/o timeout", 0, 797, "Time out", 0, 0, 0},
        LineCase{"NdtHandshake", 2, "websocket: bad handshake", 0, 781, "NDT socket failed error", 0, 0, 0},
        LineCase{"NdtTooMany", 2, "429 Too many requests", 0, 779, "Too many NDT test requests", 0, 0, 0},
        LineCase{"NdtFailed", 2, "download failed: reset", 0, 788, "ERROR: download failed: reset", 0, 0, 0},
        LineCase{"NdtIgnoresOoklaPing", 2, "Ping: 5", 1, 700, "", 0, 0, 0},
        LineCase{"FastResult", 3, "Result: 245.7 Mbps", 1, 700, "", 0, 0, 245.7},
        LineCase{"FastShortResultIsClamped", 3, "Result:", 1, 700, "", 0, 0, 0},
        LineCase{"FastErrno", 3, "[Errno 111] Connection refused", 0, 788, "ERROR: [Errno 111] Connection refused", 0,
                 0, 0},
        LineCase{"FastIgnoresDownload", 3, "Download: 5", 1, 700, "", 0, 0, 0},
        LineCase{"NotANumber", 1, "Ping: nan ms", 1, 700, "", 0, 0, 0},
        LineCase{"MachJson", 4, MACH_OUTPUT, 1, 700, "", 12.5, 50, 100},
        LineCase{"MachJsonWithTextAround", 4, std::string("result ") + MACH_OUTPUT + " done", 1, 700, "", 12.5, 50,
                 100},
        LineCase{"MachIntegerLatency", 4,
                 "{\"unloaded_latency_ms\":7,\"download\":{\"throughput\":1048576},\"upload\":{\"throughput\":0}}", 1,
                 700, "", 7, 0, 1},
        LineCase{"MachBracesInStrings", 4,
                 "{\"note\":\"}{\\\"}\",\"unloaded_latency_ms\":1,\"download\":{\"throughput\":1048576},"
                 "\"upload\":{\"throughput\":1048576}} tail",
                 1, 700, "", 1, 1, 1},
        LineCase{"MachError", 4, "Error: request failed", 0, 788, "Error: request failed", 0, 0, 0},
        LineCase{"MachNotJson", 4, "{ \"download\": ", 0, 774, "ERROR: Invalid json", 0, 0, 0},
        LineCase{"MachNoBrace", 4, "hello", 0, 774, "ERROR: Invalid json", 0, 0, 0},
        LineCase{"MachLatencyNotNumber", 4,
                 "{\"unloaded_latency_ms\":\"x\",\"download\":{\"throughput\":1},\"upload\":{\"throughput\":1}}", 0,
                 774, "ERROR: unloaded_latency_ms value is not real or integer", 0, 0, 0},
        LineCase{"MachNoDownload", 4, "{\"unloaded_latency_ms\":1,\"upload\":{\"throughput\":1}}", 0, 774,
                 "ERROR: Invalid json download object", 0, 0, 0},
        LineCase{"MachUploadReal", 4,
                 "{\"unloaded_latency_ms\":1,\"download\":{\"throughput\":1},\"upload\":{\"throughput\":1.5}}", 0, 774,
                 "ERROR: upload throughput value is not an integer", 0, 0, 0},
        LineCase{"MachObjectBeyondTheScanWithMore", 4,
                 "{\"pad\":\"" + std::string(600, 'p') +
                     "\",\"unloaded_latency_ms\":1,\"download\":{\"throughput\":1},\"upload\":{\"throughput\":1}} x",
                 0, 774, "ERROR: Invalid json", 0, 0, 0},
        LineCase{"MachObjectBeyondTheScanAlone", 4,
                 "{\"pad\":\"" + std::string(600, 'p') +
                     "\",\"unloaded_latency_ms\":2,\"download\":{\"throughput\":0},\"upload\":{\"throughput\":0}}",
                 1, 700, "", 2, 0, 0}));

TEST(SpeedLinesBounds, ALongErrorIsCutToItsMessage) {
    double latency = 0, upload = 0, download = 0;
    int code = SPEED_RESULT_OK;
    char message[SPEED_MESSAGE_SIZE] = "";
    std::string line = "ERROR: " + std::string(1000, 'e');
    EXPECT_EQ(parseSpeedtestOutput(&latency, &upload, &download, &code, message, 1, line.c_str()), 0);
    EXPECT_EQ(std::strlen(message), SPEED_MESSAGE_SIZE - 1);
}

// ---- Reads and the end of output.

struct ReadsCase {
    const char* name;
    int toolType;
    std::vector<std::string> reads;
    std::vector<int> continues;  // what each read returns
    int exitStatus;              // the end of output, when every read went on
    int code;
    const char* message;
    double latency, upload, download;
};

void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }

class SpeedReads : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(SpeedReads, EndTheRunWithItsCode) {
    const ReadsCase& c = GetParam();
    SpeedRun run;
    std::string tail;
    bool ended = false;
    std::vector<int> continues;
    for (const std::string& bytes : c.reads) {
        int rc = speedHandleRead(&run, &tail, bytes, c.toolType);
        continues.push_back(rc);
        if (rc == 0) {
            ended = true;
            break;
        }
    }
    if (!ended) speedHandleEnd(&run, &tail, c.toolType, c.exitStatus);
    EXPECT_EQ(continues, c.continues);
    EXPECT_EQ(run.code, c.code);
    EXPECT_STREQ(run.message, c.message);
    EXPECT_DOUBLE_EQ(run.latency, c.latency);
    EXPECT_DOUBLE_EQ(run.upload, c.upload);
    EXPECT_DOUBLE_EQ(run.download, c.download);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SpeedReads,
    ::testing::Values(
        ReadsCase{"OoklaWhole", 1, {"Ping: 10.5 ms\nDownload: 90.1 Mbit/s\nUpload: 9.9 Mbit/s\n"}, {1}, 0, 700,
                  "No error", 10.5, 9.9, 90.1},
        ReadsCase{"LineSplitAcrossReads", 1, {"Ping: 10.5 ms\nDown", "load: 90.1 Mbit/s\r\nUpl", "oad: 9.9"}, {1, 1, 1},
                  0, 700, "No error", 10.5, 9.9, 90.1},
        ReadsCase{"NothingMeasured", 2, {"starting\n", "\n\r\n"}, {1, 1}, 0, 780, "Speedtest returned zeroes", 0, 0, 0},
        ReadsCase{"ErrorLastOfItsRead", 1, {"Ping: 3\nInvalid server ID\n", "Download: 1\n"}, {0}, 0, 796,
                  "Invalid server ID", 3, 0, 0},
        ReadsCase{"ErrorFollowedInItsReadIsKept", 1,
                  {"Cannot retrieve speedtest configuration\nDownload: 1\n", "Upload: 2\n"}, {1, 1}, 0, 795,
                  "Cannot retrieve speedtest configuration", 0, 2, 1},
        ReadsCase{"RealToolOffline", 1,
                  {"Cannot retrieve speedtest configuration\nERROR: <urlopen error [Errno -3] Temporary failure in "
                   "name resolution>\n"},
                  {0}, 0, 788, "ERROR:  <urlopen error [Errno -3] Temporary failure in name resolution>", 0, 0, 0},
        ReadsCase{"NotRun", 3, {}, {}, 127, 798, "Speed command not found", 0, 0, 0},
        ReadsCase{"KilledByItsLimit", 2, {"Download: 5\n"}, {1}, 137, 789, "Time out (killed)", 0, 0, 5},
        ReadsCase{"LastLineWithoutEnd", 3, {"Result: 12.5"}, {1}, 0, 700, "No error", 0, 0, 12.5},
        ReadsCase{"MachJoinedByTr", 4,
                  {"{ \"download\": { \"throughput\": 2097152 }, ",
                   "\"upload\": { \"throughput\": 1048576 }, \"unloaded_latency_ms\": 3.25 } "},
                  {1, 1}, 0, 700, "No error", 3.25, 1, 2},
        // Runs that did not complete: no "No error" with the figures left out as zeros.
        ReadsCase{"OoklaTracebackAfterPing", 1,
                  {"Ping: 23.456 ms\n",
                   "Traceback (most recent call last):\n  File \"/usr/bin/speedtest-cli\", line 11, in <module>\n"
                   "    load_entry_point('speedtest-cli==2.1.3', 'console_scripts', 'speedtest-cli')()\n"
                   "  File \"/usr/lib/python3/dist-packages/speedtest.py\", line 1496, in download\n"
                   "    raise SpeedtestHTTPError(e)\nConnectionResetError: [Errno 104] Connection reset by peer\n"},
                  {1, 1}, 1, 780, "Speedtest returned zeroes", 23.456, 0, 0},
        ReadsCase{"NdtPanicAfterLatency", 2,
                  {"Download test\n  Latency: 4.2 ms\n",
                   "panic: runtime error: invalid memory address or nil pointer dereference\n"
                   "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x6b1f2a]\n\ngoroutine 1 "
                   "[running]:\nmain.main()\n\t/build/ndt7-client/cmd/ndt7-client/main.go:312 +0x4aa\n"},
                  {1, 1}, 1, 780, "Speedtest returned zeroes", 4.2, 0, 0},
        ReadsCase{"EveryFigureButANonZeroExit", 1, {"Ping: 10.5 ms\nDownload: 90.1 Mbit/s\nUpload: 9.9 Mbit/s\n"}, {1},
                  1, 780, "Speedtest returned zeroes", 10.5, 9.9, 90.1},
        ReadsCase{"NoUploadFigure", 2, {"Download: 812.3 Mbit/s\n  Latency: 4.2 ms\n"}, {1}, 0, 780,
                  "Speedtest returned zeroes", 4.2, 0, 812.3},
        ReadsCase{"UploadWithoutANumber", 1, {"Ping: 1\nDownload: 5\nUpload: N/A\n"}, {1}, 0, 780,
                  "Speedtest returned zeroes", 1, 0, 5},
        ReadsCase{"NoDownloadFigure", 1, {"Ping: 1\nUpload: 5\n"}, {1}, 0, 780, "Speedtest returned zeroes", 1, 5, 0}));

// ---- Runs of a fixture tool.

class SpeedRunFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::string script(const std::string& body) {
        std::string path = dir.write("tool.sh", "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    static bool running(const std::vector<std::string>& argv) { return processRunning(argv); }
};

TEST_F(SpeedRunFixture, ReadsTheValuesOfAWholeRun) {
    std::string tool = script("echo 'Ping: 8.5 ms'\nsleep 0.2\necho 'Download: 50.25 Mbit/s'\necho 'Upload: 5 Mbit/s'\n");
    SpeedRun run;
    std::string line = "timeout -s 9 -k 5 20 " + tool + " 2>&1";
    EXPECT_EQ(runSpeedtestCommand(&run, 5, 1, line.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(run.code, 700);
    EXPECT_STREQ(run.message, "No error");
    EXPECT_DOUBLE_EQ(run.latency, 8.5);
    EXPECT_DOUBLE_EQ(run.download, 50.25);
    EXPECT_DOUBLE_EQ(run.upload, 5);
}

TEST_F(SpeedRunFixture, SilenceBeyondTheWaitIsATimeOutAndEndsTheTool) {
    std::string tool = script("echo 'Ping: 1'\nexec sleep " + ownSleepSeconds(1) + "\n");
    SpeedRun run;
    std::string line = tool + " 2>&1";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runSpeedtestCommand(&run, 1, 1, line.c_str(), nullptr, nullptr), 0);
    // The 1-s wait and a look: ten times that, where the tool would sleep for a day.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.code, 797);
    EXPECT_STREQ(run.message, "Time out");
    EXPECT_FALSE(running({"sleep", ownSleepSeconds(1)}));
}

TEST_F(SpeedRunFixture, AMissingToolIsNotFound) {
    SpeedRun run;
    EXPECT_EQ(runSpeedtestCommand(&run, 5, 3, "timeout -s 9 -k 5 20 /nonexistent/qvfast 2>&1", nullptr, nullptr), 0);
    EXPECT_EQ(run.code, 798);
    SpeedRun direct;
    EXPECT_EQ(runSpeedtestCommand(&direct, 5, 3, "/nonexistent/qvfast 2>&1", nullptr, nullptr), 0);
    EXPECT_EQ(direct.code, 798);
}

TEST_F(SpeedRunFixture, AStopEndsThePipelineAndItsTimeoutGroup) {
    // The shell pipeline of mach: timeout(1) makes a group of its own, which a stop reaches too.
    std::string tool = script("echo '{'\nexec sleep " + ownSleepSeconds(2) + "\n");
    std::string line = "timeout -s 9 -k 5 60 " + tool + " 2>&1 | tr '\\n' ' ' 2>&1";
    SpeedRun run;
    auto start = std::chrono::steady_clock::now();
    int asks = 0;
    // The stop comes at the second one-second look, with the pipeline running.
    EXPECT_EQ(runSpeedtestCommand(&run, 30, 4, line.c_str(), [&] { return ++asks > 1; }, nullptr), 0);
    // Two looks: ten times that, still far below the 60 s of the timeout(1) line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.stopped, 1);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = !running({"sleep", ownSleepSeconds(2)});
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(SpeedRunFixture, AnInterfaceDownEndsReadingAsARunThatDidNotComplete) {
    std::string tool = script("echo 'Download: 7'\nsleep 1\necho 'Upload: 3'\nexec sleep " + ownSleepSeconds(3) + "\n");
    std::string line = tool + " 2>&1";
    SpeedRun run;
    int calls = 0;
    EXPECT_EQ(runSpeedtestCommand(&run, 10, 1, line.c_str(), nullptr, [&] { return ++calls > 1; }), 0);
    EXPECT_EQ(run.code, 780);
    EXPECT_STREQ(run.message, "Speedtest returned zeroes");
    EXPECT_DOUBLE_EQ(run.download, 7);
    EXPECT_DOUBLE_EQ(run.upload, 0);
    EXPECT_FALSE(running({"sleep", ownSleepSeconds(3)}));
}

// ---- The 1311 message.

TEST(SpeedResultMessage, CarriesValuesOrAnEscapedError) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendSpeedResultCommand(buffer, 7, 3, 42, 9.9, 90.126, 10.5, 5, 77, 1700000000123ULL, 700, "No error"),
              0);
    EXPECT_EQ(sendSpeedResultCommand(buffer, 7, 3, 42, 9.9, 90.1, 10.5, 5, 77, 1700000000456ULL, 788,
                                     "ERROR: \"quoted\" \\ \x01"),
              0);
    EXPECT_EQ(sendSpeedResultCommand(buffer, 7, -1, 42, 1e300, 0, 0, 0, -1, 1700000000789ULL, 700, "No error"), 0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":7,\"qv_test_id\":7,\"scheduled_qv_test_template_id\":3,"
                  "\"agent_id\":42,\"sequence_number\":5,\"run_id\":77,\"timestamp\":1700000000123,"
                  "\"value\":{\"up\":9.90,\"down\":90.13,\"latency\":10.5000},\"lost\":0}",
                  "{\"command\":1311,\"test_type\":7,\"qv_test_id\":7,\"scheduled_qv_test_template_id\":3,"
                  "\"agent_id\":42,\"sequence_number\":5,\"run_id\":77,\"timestamp\":1700000000456,"
                  "\"value\":{\"up\":0.0,\"down\":0.0,\"latency\":0.0},\"error_code\":788,"
                  "\"error_message\":\"ERROR: \\\"quoted\\\" \\\\ \\u0001\",\"lost\":0}",
                  "{\"command\":1311,\"test_type\":7,\"qv_test_id\":7,\"scheduled_qv_test_template_id\":-1,"
                  "\"agent_id\":42,\"sequence_number\":0,\"run_id\":-1,\"timestamp\":1700000000789,"
                  "\"value\":{\"up\":0.0,\"down\":0.0,\"latency\":0.0},\"error_code\":791,"
                  "\"error_message\":\"ERROR: buffer overflow\",\"lost\":0}"}));
    EXPECT_EQ(sendSpeedResultCommand(nullptr, 7, 3, 42, 0, 0, 0, 0, 0, 1, 700, ""), 1);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace
