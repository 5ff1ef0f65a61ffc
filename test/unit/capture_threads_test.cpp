// The capture's frequency hopper and size watchdog, run as real threads against an iw of
// our own (first in PATH: it notes every call with its time) and a real capture line:
// a shell session in which timeout(1) runs a stand-in for tcpdump in a process group of
// its own, piped into the real base64 that writes the capture file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "temp_dir.h"
#include "tests/capture_threads.h"

namespace {

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One call of the fake iw: its time in milliseconds and its arguments.
struct IwCall {
    long long ms;
    std::string args;
};

// An iw that notes "<ms> <args>" for each call. "dev <if> set freq <f> <width>" prints
// nothing and remembers <f>, unless a file "fail_<f>" exists: then it prints that file's
// text on stderr and fails. "<if> info" prints an interface in monitor mode on the channel
// of the last frequency.
const char* const FAKE_IW = R"IW(#!/bin/sh
dir=$(dirname "$0")
echo "$(date +%s%3N) $*" >> "$dir/iw_calls"
if [ "$1" = dev ] && [ "$3" = set ] && [ "$4" = freq ]; then
    if [ -f "$dir/fail_$5" ]; then cat "$dir/fail_$5" >&2; exit 1; fi
    echo "$5" > "$dir/iw_freq"
    exit 0
fi
if [ "$2" = info ]; then
    f=$(cat "$dir/iw_freq" 2>/dev/null || echo 2412)
    printf 'Interface %s\n\tifindex 3\n\ttype monitor\n\twiphy 0\n' "$1"
    printf '\tchannel %s (%s MHz),   width: 20 MHz (no HT), center1: %s MHz\n' "$(( (f - 2407) / 5 ))" "$f" "$f"
    printf '\ttxpower 20.00 dBm\n'
    exit 0
fi
exit 2
)IW";

struct CaptureThreadsTest : ::testing::Test {
    TempDir dir;
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    ChildThreadExit* exitFlag = childThreadExitInit();
    captureOptions_t options{};
    std::string oldPath;
    uint64_t since = getEpoch();

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_NE(exitFlag, nullptr);
        std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
        std::strcpy(state->interfacesInfo[0].name, "eth0");
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
        std::string iw = dir.write("iw", FAKE_IW);
        ASSERT_EQ(chmod(iw.c_str(), 0755), 0);
        oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ASSERT_EQ(setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1), 0);
        options.testId = 7;
        options.duration = 60;
        options.hoppingInterval = 200;
        options.channelWidth = 20;
        options.timeout = 80;
        std::snprintf(options.captureFileName, sizeof options.captureFileName, "%s", dir.file("capture.txt").c_str());
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_EQ(childThreadExitDestroy(exitFlag), 0);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }

    std::vector<IwCall> iwCalls() const {
        std::vector<IwCall> calls;
        for (const std::string& line : fileLines(dir.file("iw_calls"))) {
            size_t blank = line.find(' ');
            calls.push_back({std::stoll(line.substr(0, blank)), line.substr(blank + 1)});
        }
        return calls;
    }
    std::vector<std::string> tunings() const {
        std::vector<std::string> found;
        for (const IwCall& call : iwCalls()) {
            if (call.args.rfind("dev wlan0 set freq ", 0) == 0) found.push_back(call.args.substr(19));
        }
        return found;
    }
    std::vector<std::string> messages() { return takeMessagesSince(output, since); }

    // The result a capture thread sends, as the server reads it (timestamp as T).
    static std::string result(int code, const std::string& message) {
        return "{\"command\":1311,\"test_type\":10,\"qv_test_id\":7,\"agent_id\":42,\"timestamp\":T,\"value\":\"\","
               "\"error_code\":" +
               std::to_string(code) + ",\"error_message\":\"" + message + "\",\"lost\":0}";
    }
    static std::string capturing(int frequency) {
        return result(1070, "INFO: Capturing in channel " + std::to_string((frequency - 2407) / 5) + " (" +
                                std::to_string(frequency) + " MHz), width: 20 MHz (no HT), center1: " +
                                std::to_string(frequency) + " MHz");
    }

    pthread_t startHopping() {
        FrequencyHoppingThreadData* data = frequencyHoppingThreadDataInit(&options, output, 42, exitFlag, state);
        EXPECT_NE(data, nullptr);
        pthread_t thread{};
        EXPECT_EQ(startCountedThread(state, &thread, executeFrequencyHopping, data, "executeFrequencyHopping"), 0);
        return thread;
    }
    pthread_t startWatchdog(TcpdumpProcess* process, CaptureWatchSettings settings) {
        TcpdumpThreadData* base = tcpdumpThreadDataInit(&options, output, 42, state);
        EXPECT_NE(base, nullptr);
        base->exitFlag = exitFlag;
        base->tcpdump = process;
        base->settings = settings;
        TcpdumpThreadData* copy = tcpdumpThreadDataCopy(base);
        tcpdumpThreadDataDestroy(base);
        pthread_t thread{};
        EXPECT_EQ(startCountedThread(state, &thread, monitorTcpdumpFileSize, copy, "monitorTcpdumpFileSize"), 0);
        return thread;
    }
    void join(pthread_t thread) {
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        EXPECT_EQ(getGlobalThreadCount(state), 0);
    }
};

// ---- Pure parts.

TEST(CaptureWidth, NamesTheFourWidthsOnly) {
    struct Case {
        int width;
        const char* name;
    };
    for (const Case& c : {Case{20, "HT20"}, Case{40, "HT40+"}, Case{80, "80MHz"}, Case{160, "160MHz"},
                          Case{30, nullptr}, Case{0, nullptr}, Case{-20, nullptr}, Case{320, nullptr}}) {
        const char* name = captureWidthName(c.width);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.width;
        } else {
            ASSERT_NE(name, nullptr) << c.width;
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST(CaptureDwell, SplitsTheIntervalIntoSecondsAndNanoseconds) {
    struct Case {
        int interval;
        long seconds;
        long nanoseconds;
    };
    for (const Case& c : {Case{1500, 1, 500000000}, Case{200, 0, 200000000}, Case{30, 0, 30000000},
                          Case{1000, 1, 0}, Case{999, 0, 999000000}, Case{61001, 61, 1000000}, Case{0, 0, 0},
                          Case{-5, 0, 0}, Case{2147483647, 2147483, 647000000}}) {
        struct timespec dwell = captureDwell(c.interval);
        EXPECT_EQ(dwell.tv_sec, c.seconds) << c.interval;
        EXPECT_EQ(dwell.tv_nsec, c.nanoseconds) << c.interval;
    }
}

TEST(CaptureChannelLine, TakesTheLastChannelLineWithItsBlanksFolded) {
    struct Case {
        const char* output;
        const char* line;
    };
    for (const Case& c : {
             Case{"Interface wlan0\n\tifindex 3\n\ttype monitor\n\tchannel 6 (2437 MHz), width: 20 MHz (no HT), "
                  "center1: 2437 MHz\n\ttxpower 20.00 dBm\n",
                  "channel 6 (2437 MHz), width: 20 MHz (no HT), center1: 2437 MHz"},
             Case{"\t channel  1\t(2412 MHz)  \n\tchannel 149 (5745 MHz)", "channel 149 (5745 MHz)"},
             Case{"Interface wlan0\n\ttype monitor\n", ""},
             Case{"", ""},
             Case{"Channel 3 (upper case is not the line)\n", ""},
         }) {
        EXPECT_EQ(captureChannelLine(c.output), c.line) << c.output;
    }
    std::string longLine = "channel " + std::string(600, 'x');
    EXPECT_EQ(captureChannelLine(longLine).size(), 511u);
}

TEST(CaptureDiskLimit, IsSignedAndLeavesTheReserve) {
    EXPECT_EQ(captureDiskLimit(300000000), 200000000);
    EXPECT_EQ(captureDiskLimit(100000001), 1);
    EXPECT_EQ(captureDiskLimit(100000000), 0);
    EXPECT_EQ(captureDiskLimit(50000000), -50000000);
    EXPECT_EQ(captureDiskLimit(0), -100000000);
    EXPECT_EQ(captureDiskLimit(UINT64_MAX), INT64_MAX - 100000000);
}

// The turns of a capture at which a progress result goes out.
std::vector<int> progressTurns(int duration, const std::vector<double>& capturedByTurn) {
    std::vector<int> turns;
    double last = 0;
    int period = captureReportPeriod(duration);
    for (int turn = 1; turn <= duration; ++turn) {
        double captured = capturedByTurn.empty() ? 1000 : capturedByTurn[static_cast<size_t>(turn - 1)];
        if (captureProgressDue(turn, period, captured, &last)) turns.push_back(turn);
    }
    return turns;
}

TEST(CaptureProgress, ReportsEveryTenthOfTheDurationAndEachTenMegabytes) {
    EXPECT_EQ(progressTurns(60, {}), (std::vector<int>{6, 12, 18, 24, 30, 36, 42, 48, 54, 60}));
    EXPECT_EQ(progressTurns(5, {}), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(progressTurns(1, {}), (std::vector<int>{1}));
    EXPECT_EQ(progressTurns(0, {}), (std::vector<int>{}));
    EXPECT_EQ(captureReportPeriod(-3), 1);
    EXPECT_EQ(captureReportPeriod(2147483647), 214748364);
    // 20 turns (period 2): growth past 10000000 bytes reports at odd turns too; a report
    // of the period does not move the mark the growth is measured from.
    std::vector<double> captured(20, 0);
    for (int turn = 1; turn <= 20; ++turn) captured[static_cast<size_t>(turn - 1)] = 4000000.0 * turn;
    EXPECT_EQ(progressTurns(20, captured), (std::vector<int>{2, 3, 4, 6, 8, 9, 10, 12, 14, 15, 16, 18, 20}));
}

// ---- The result message.

TEST(CaptureResult, HasItsThreeForms) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 1700000000123ULL, "\"\"", 300000000000LL, 1000, "No error"), 0);
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 1700000000123ULL, "QUJD", -1, 1000, "No error"), 0);
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 1700000000123ULL, "\"\"", -1, 1099,
                                       "ERROR: set channel command 'iw' failed with error message: 'a \"b\"\\\n'"),
              0);
    std::string head = "{\"command\":1311,\"test_type\":10,\"qv_test_id\":7,\"agent_id\":42,\"timestamp\":1700000000123,";
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  head + "\"value\":{\"metadata\":{\"data_length\":300000000000}},\"lost\":0}",
                  head + "\"value\":\"QUJD\",\"lost\":0}",
                  head + "\"value\":\"\",\"error_code\":1099,\"error_message\":\"ERROR: set channel command 'iw' "
                         "failed with error message: 'a \\\"b\\\"\\\\\\n'\",\"lost\":0}"}));
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// A line of the capture file waits for room in a full buffer while the writer is
// attached, and is refused once none is; other results are dropped at once, as every
// test's results are.
TEST(CaptureResult, OnlyTheFilesLinesWaitForRoom) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, "filler"), 0);
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 5, "\"\"", 10, 1000, ""), 0);          // dropped
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 5, "\"\"", -1, 1071, "INFO: x"), 0);  // dropped
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 5, "QUJD", -1, 1000, ""), 1);         // no writer

    ASSERT_EQ(sharedBufferAttachConsumer(buffer, true), 0);
    std::atomic<int> sent{-2};
    std::thread line([&] { sent = sendTcpdumpResultCommand(buffer, 7, 42, 5, "REVG", -1, 1000, ""); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent.load(), -2);  // still waiting
    pthread_mutex_lock(&buffer->mutex);
    sharedBufferTake(buffer);
    sharedBufferRelease(buffer);
    pthread_mutex_unlock(&buffer->mutex);
    line.join();
    EXPECT_EQ(sent.load(), 0);
    std::vector<std::string> queued = takeQueuedMessages(buffer);
    ASSERT_EQ(queued.size(), static_cast<size_t>(SHARED_BUFFER_SLOTS));
    EXPECT_EQ(queued.back(), "{\"command\":1311,\"test_type\":10,\"qv_test_id\":7,\"agent_id\":42,\"timestamp\":5,"
                             "\"value\":\"REVG\",\"lost\":0}");
    ASSERT_EQ(sharedBufferAttachConsumer(buffer, false), 0);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// ---- Tuning one frequency.

TEST_F(CaptureThreadsTest, TuningUsesTheWidthNameAndReportsTheChannelWhenAsked) {
    struct Case {
        int width;
        const char* name;
    };
    for (const Case& c : {Case{20, "HT20"}, Case{40, "HT40+"}, Case{80, "80MHz"}, Case{160, "160MHz"}}) {
        EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 5180, c.width, 0, output), 0);
        EXPECT_EQ(tunings().back(), std::string("5180 ") + c.name);
    }
    EXPECT_EQ(iwCalls().size(), 4u);  // no report asked: no info call
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2437, 20, 1, output), 0);
    EXPECT_EQ(iwCalls().back().args, "wlan0 info");
    EXPECT_EQ(messages(), (std::vector<std::string>{capturing(2437)}));
}

TEST_F(CaptureThreadsTest, AnUnknownWidthIsReportedWithoutTuning) {
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2412, 30, 1, output), -1);
    EXPECT_TRUE(iwCalls().empty());
    EXPECT_EQ(messages(), (std::vector<std::string>{result(1099, "ERROR: invalid channel width 30")}));
}

TEST_F(CaptureThreadsTest, AnIwErrorIsReportedEscapedAndOncePerFrequencyWhenAsked) {
    dir.write("fail_2412", "command failed: \"Invalid\" argument (-22)\n");
    std::string error = result(1099,
                               "ERROR: set channel command 'iw dev wlan0 set freq 2412 HT20 2>&1' failed with error "
                               "message: 'command failed: \\\"Invalid\\\" argument (-22)'");
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2412, 20, 1, output), 0);
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2412, 20, 1, output), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{error, error}));
    unsigned char reported = 0;
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2412, 20, 1, output, &reported), 0);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(setChannelWidth("wlan0", 7, 42, 2412, 20, 1, output, &reported), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{error}));
    EXPECT_EQ(tunings().size(), 4u);  // tried every time, reported once
}

TEST_F(CaptureThreadsTest, ARefusedInterfaceNameRunsNothing) {
    for (const char* name : {"-wlan0", "wlan0;reboot", "", "wlan 0", "a234567890123456"}) {
        EXPECT_EQ(setChannelWidth(name, 7, 42, 2412, 20, 1, output), -1) << name;
    }
    EXPECT_TRUE(iwCalls().empty());
    EXPECT_TRUE(messages().empty());
}

// ---- The hopper.

TEST_F(CaptureThreadsTest, HopsInTurnDwellingTheIntervalAndReportsTheFirstPassOnly) {
    constexpr int DWELL_MS = 100;
    options.hoppingInterval = DWELL_MS;
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    options.frequencies[2] = 2462;
    pthread_t thread = startHopping();
    // At least two whole passes and a bit.
    for (int look = 0; look < 1200 && tunings().size() < 7; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));

    std::vector<std::string> tuned = tunings();
    ASSERT_GE(tuned.size(), 7u);
    const char* expected[] = {"2412 HT20", "2437 HT20", "2462 HT20"};
    for (size_t i = 0; i < tuned.size(); ++i) EXPECT_EQ(tuned[i], expected[i % 3]) << i;
    // The dwell separates consecutive tunings (never shorter; the machine may be slower).
    long long previous = -1;
    for (const IwCall& call : iwCalls()) {
        if (call.args.rfind("dev ", 0) != 0) continue;
        if (previous >= 0) {
            EXPECT_GE(call.ms - previous, DWELL_MS - 5) << call.args;
        }
        previous = call.ms;
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{capturing(2412), capturing(2437), capturing(2462)}));
}

TEST_F(CaptureThreadsTest, AFailingFrequencyIsReportedOncePerCapture) {
    options.hoppingInterval = 20;
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    dir.write("fail_2437", "command failed: Device or resource busy (-16)\n");
    pthread_t thread = startHopping();
    for (int look = 0; look < 1200 && tunings().size() < 10; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_GE(tunings().size(), 10u);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              capturing(2412),
                              result(1099, "ERROR: set channel command 'iw dev wlan0 set freq 2437 HT20 2>&1' failed "
                                           "with error message: 'command failed: Device or resource busy (-16)'")}));
}

TEST_F(CaptureThreadsTest, AnUnknownWidthGivesOneErrorPerFrequency) {
    options.hoppingInterval = 20;
    options.channelWidth = 30;
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    options.frequencies[2] = 2412;
    pthread_t thread = startHopping();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_TRUE(iwCalls().empty());
    std::string error = result(1099, "ERROR: invalid channel width 30");
    EXPECT_EQ(messages(), (std::vector<std::string>{error, error}));
}

TEST_F(CaptureThreadsTest, OneFrequencyIsTunedOnceAndNoneNotAtAll) {
    options.frequencies[5] = 2462;  // the frequencies given are used whatever their slots
    join(startHopping());
    EXPECT_EQ(tunings(), (std::vector<std::string>{"2462 HT20"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{capturing(2462)}));

    options.frequencies[5] = 0;
    join(startHopping());
    EXPECT_EQ(iwCalls().size(), 2u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CaptureThreadsTest, AHoppingIntervalOfZeroOrLessIsRefused) {
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    for (int interval : {0, -200}) {
        options.hoppingInterval = interval;
        join(startHopping());
        EXPECT_EQ(messages(), (std::vector<std::string>{result(1086, "ERROR: Capture options invalid")}));
    }
    EXPECT_TRUE(iwCalls().empty());
}

TEST_F(CaptureThreadsTest, WithoutAWiFiInterfaceTheHopperReportsIt) {
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    for (const char* name : {"", "-bad"}) {
        std::strcpy(state->interfacesInfo[1].name, name);
        join(startHopping());
        EXPECT_EQ(messages(), (std::vector<std::string>{result(1096, "ERROR: WiFi interface not found")}));
    }
    EXPECT_TRUE(iwCalls().empty());
}

TEST_F(CaptureThreadsTest, TheAgentStoppingEndsTheHopperWithinALongDwell) {
    options.hoppingInterval = 60000;
    options.frequencies[0] = 2412;
    options.frequencies[1] = 2437;
    pthread_t thread = startHopping();
    for (int look = 0; look < 1200 && tunings().empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    wakeStopWaiters();
    join(thread);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));
    EXPECT_EQ(tunings(), (std::vector<std::string>{"2412 HT20"}));
}

// ---- The watchdog.

// A capture line as the capture thread runs it: timeout(1) puts the stand-in for tcpdump
// in a group of its own; base64 writes lines of 16 characters into the capture file.
// The stand-in writes 40000 bytes every 10 ms and, on SIGTERM, "TAIL" and ends (or, with
// `ignoreTerm`, goes on).
struct CaptureLine {
    ChildProcess child;
    TcpdumpProcess* process;
    bool ownsProcess;

    explicit CaptureLine(TcpdumpProcess* shared = nullptr)
        : process(shared != nullptr ? shared : tcpdumpProcessInit()), ownsProcess(shared == nullptr) {}
    ~CaptureLine() {
        childRelease(&child);
        if (ownsProcess) tcpdumpProcessDestroy(process);
    }
    CaptureLine(const CaptureLine&) = delete;
    CaptureLine& operator=(const CaptureLine&) = delete;

    bool start(const TempDir& dir, const std::string& file, bool ignoreTerm) {
        std::string onTerm = ignoreTerm ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                        : "signal.signal(signal.SIGTERM, term)\n";
        std::string standIn = dir.write("tcpdump", "#!/usr/bin/python3\n"
                                                   "import os, signal, time\n"
                                                   "def term(number, frame):\n"
                                                   "    os.write(1, b'TAIL')\n"
                                                   "    os._exit(0)\n" +
                                                       onTerm +
                                                       "chunk = b'0123456789' * 4000\n"
                                                       "while True:\n"
                                                       "    os.write(1, chunk)\n"
                                                       "    time.sleep(0.01)\n");
        if (chmod(standIn.c_str(), 0755) != 0 || process == nullptr) return false;
        std::string line = "timeout 60 " + shellQuote(standIn) + " | base64 -w 16 > " + shellQuote(file);
        if (childStartShell(&child, line, false) != 0 || child.pid <= 0) return false;
        session = child.pid;
        return setTcpdumpSession(process, child.pid) == 0;
    }
    // Waits for the line's end as the capture thread does; its exit status.
    int wait() {
        int status = childWait(&child, 30);
        setTcpdumpSession(process, 0);
        return status;
    }
    pid_t session = -1;
};

std::string decodeBase64File(const std::string& file) {
    std::string decoded;
    CommandOptions options;
    options.outputLimit = 1 << 30;
    runCommand({"base64", "-d", file}, options, &decoded);
    return decoded;
}

// Waits until the capture file has content: the stand-in then answers SIGTERM.
void waitForCaptureData(const std::string& file) {
    struct stat st {};
    for (int look = 0; look < 1000 && (stat(file.c_str(), &st) != 0 || st.st_size == 0); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A free-space query that answers 100 MB and a few bytes: the watchdog's limit is small.
int smallLimit(uint64_t* bytes, const char*) {
    *bytes = 100000000 + 3000;
    return 0;
}
int plentyOfSpace(uint64_t* bytes, const char*) {
    *bytes = 300000000000ULL;
    return 0;
}
int underTheReserve(uint64_t* bytes, const char*) {
    *bytes = 60000000;
    return 0;
}
int failingQuery(uint64_t*, const char*) { return -1; }

TEST_F(CaptureThreadsTest, TheWatchdogReportsEachTurnOfAShortCaptureAndEndsAfterIt) {
    options.duration = 5;
    dir.write("capture.txt", std::string(1000, 'A'));
    CaptureWatchSettings settings;
    settings.turnMs = 20;
    settings.freeSpace = plentyOfSpace;
    join(startWatchdog(nullptr, settings));
    std::string progress = result(1071, "INFO: captured file size: 0.000750 MB (base64: 0.001000 MB (1000 bytes))");
    EXPECT_EQ(messages(), std::vector<std::string>(5, progress));
}

TEST_F(CaptureThreadsTest, TheExitFlagEndsTheWatchdog) {
    options.duration = 100000;
    CaptureWatchSettings settings;
    settings.turnMs = 20;
    settings.freeSpace = plentyOfSpace;
    pthread_t thread = startWatchdog(nullptr, settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    // No file yet: the period (10000 turns) was never reached.
    EXPECT_TRUE(messages().empty());
}

TEST_F(CaptureThreadsTest, AtTheDiskLimitTcpdumpAloneIsStoppedAndTheFileEndsInAWholeLine) {
    options.duration = 100000;  // no progress result: the file grows past the limit first
    CaptureLine line;
    ASSERT_TRUE(line.start(dir, options.captureFileName, false));
    CaptureWatchSettings settings;
    settings.turnMs = 20;
    settings.freeSpace = smallLimit;
    pthread_t thread = startWatchdog(line.process, settings);
    int status = line.wait();
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_EQ(status, 0);  // base64 ended by itself: the line's status is its own
    EXPECT_EQ(getTcpdumpStopped(line.process), 1);

    std::string text = fileContents(options.captureFileName);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = fileLines(options.captureFileName);
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 16u) << i;
    std::string decoded = decodeBase64File(options.captureFileName);
    EXPECT_GT(decoded.size(), 3000u * 3 / 4);
    EXPECT_EQ(decoded.substr(decoded.size() - 4), "TAIL");

    std::vector<std::string> sent = messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().find("\"error_code\":1089,\"error_message\":\"ERROR: tcpdump terminated because the "
                               "capture size ("),
              std::string::npos)
        << sent.back();
    EXPECT_NE(sent.back().find(" MB) is larger than the disk limit (75.002250 MB)\""), std::string::npos)
        << sent.back();
}

TEST_F(CaptureThreadsTest, ATcpdumpThatIgnoresSigtermIsKilledAfterTheGrace) {
    options.duration = 100000;  // no progress result: the file grows past the limit first
    CaptureLine line;
    ASSERT_TRUE(line.start(dir, options.captureFileName, true));
    CaptureWatchSettings settings;
    settings.turnMs = 20;
    settings.killGraceMs = 400;
    settings.freeSpace = smallLimit;
    auto started = std::chrono::steady_clock::now();
    pthread_t thread = startWatchdog(line.process, settings);
    int status = line.wait();
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(status, 128 + SIGKILL);
    // Nothing of the line is left (a sleep forked while the kill went round ends by itself).
    for (int look = 0; look < 200 && signalSessionProcesses(line.session, 0, false); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(signalSessionProcesses(line.session, 0, false));
    std::vector<std::string> sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"error_code\":1089"), std::string::npos);
}

TEST_F(CaptureThreadsTest, NoRoomAboveTheReserveEndsTheCaptureAtOnce) {
    for (CaptureFreeSpaceQuery query : {underTheReserve, failingQuery}) {
        CaptureLine line;
        ASSERT_TRUE(line.start(dir, options.captureFileName, false));
        waitForCaptureData(options.captureFileName);
        CaptureWatchSettings settings;
        settings.turnMs = 20;
        settings.freeSpace = query;
        pthread_t thread = startWatchdog(line.process, settings);
        EXPECT_EQ(line.wait(), 0);
        ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
        join(thread);
        ASSERT_EQ(setChildThreadExit(exitFlag, 0), 0);
        std::vector<std::string> sent = messages();
        ASSERT_EQ(sent.size(), 1u);
        std::string limit = query == underTheReserve ? "45.000000" : "0.000000";
        EXPECT_NE(sent[0].find("\"error_code\":1089,\"error_message\":\"ERROR: tcpdump terminated because the "
                               "capture size ("),
                  std::string::npos);
        EXPECT_NE(sent[0].find(" MB) is larger than the disk limit (" +
                               limit + " MB)\""),
                  std::string::npos)
            << sent[0];
    }
}

TEST_F(CaptureThreadsTest, TheWatchdogWaitsForALateCaptureLineBeforeEndingIt) {
    TcpdumpProcess* process = tcpdumpProcessInit();
    ASSERT_NE(process, nullptr);
    CaptureWatchSettings settings;
    settings.turnMs = 20;
    settings.freeSpace = underTheReserve;
    pthread_t thread = startWatchdog(process, settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked to stop before the capture line runs: the capture thread can see it.
    EXPECT_EQ(getTcpdumpStopped(process), 1);
    {
        CaptureLine line(process);
        ASSERT_TRUE(line.start(dir, options.captureFileName, false));
        EXPECT_EQ(line.wait(), 0);
    }
    ASSERT_EQ(setChildThreadExit(exitFlag, 1), 0);
    join(thread);
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(tcpdumpProcessDestroy(process), 0);
}

TEST_F(CaptureThreadsTest, TheAgentStoppingEndsTcpdumpWithoutADiskLimitResult) {
    CaptureLine line;
    ASSERT_TRUE(line.start(dir, options.captureFileName, false));
    CaptureWatchSettings settings;
    settings.turnMs = 200;
    settings.freeSpace = plentyOfSpace;
    pthread_t thread = startWatchdog(line.process, settings);
    waitForCaptureData(options.captureFileName);
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    wakeStopWaiters();
    EXPECT_EQ(line.wait(), 0);
    join(thread);
    std::string text = fileContents(options.captureFileName);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string decoded = decodeBase64File(options.captureFileName);
    EXPECT_EQ(decoded.substr(decoded.size() - 4), "TAIL");
    for (const std::string& message : messages()) EXPECT_EQ(message.find("1089"), std::string::npos) << message;
}

}  // namespace
