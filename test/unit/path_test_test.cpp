#include "tests/path_test.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "output_messages.h"
#include "test_list_fixture.h"
#include "tests/test_engine.h"

namespace {

struct Options {
    pathOptions_t* o = static_cast<pathOptions_t*>(std::calloc(1, sizeof(pathOptions_t)));
    ~Options() { freePathOptions(o); }
};

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // id, destination port, source port, count, interval, flows, min TTL, max TTL, delay,
    // sequence, compression, time-out, ad hoc
    std::vector<int> numbers;
    const char* target;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class PathOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(PathOptions, TakeTheirBoundsDefaultsAndTimeOut) {
    const OptionsCase& c = GetParam();
    Options options;
    pathOptions_t* o = options.o;
    EXPECT_EQ(getPathOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ((std::vector<int>{o->testId, o->destinationPort, o->sourcePort, o->count, o->interval, o->numFlows,
                                o->minTtl, o->maxTtl, o->interPacketDelay, o->sequence, o->compression, o->timeout,
                                o->adHoc}),
              c.numbers);
    if (c.target == nullptr) {
        EXPECT_EQ(o->target, nullptr);
    } else {
        ASSERT_NE(o->target, nullptr);
        EXPECT_STREQ(o->target, c.target);
    }
}

const std::vector<int> DEFAULTS = {1, 33434, 12345, 0, 60, 20, 1, 30, 20, 0, 1, 1280, 0};

INSTANTIATE_TEST_SUITE_P(
    Parse, PathOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, DEFAULTS, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":7,\"target\":\" far.test.lan \",\"destination_port\":40000,\"source_port\":999,"
                    "\"count\":3,\"interval\":5,\"num_flows\":10,\"min_ttl\":2,\"max_ttl\":16,"
                    "\"inter_packet_delay\":0,\"last_sequence\":4,\"ad_hoc\":true}",
                    0, {7, 40000, 999, 3, 5, 10, 2, 16, 0, 5, 1, 400, 1}, "far.test.lan"},
        OptionsCase{"TenFlowsToSixteenGiveFourHundredTwenty", "{\"num_flows\":10,\"max_ttl\":16}", 0,
                    {1, 33434, 12345, 0, 60, 10, 1, 16, 20, 0, 1, 420, 0}, nullptr},
        OptionsCase{"BelowTheirBoundsTakeTheDefaults",
                    "{\"qv_test_id\":-3,\"destination_port\":0,\"source_port\":-1,\"count\":-2,\"interval\":0,"
                    "\"num_flows\":0,\"min_ttl\":0,\"max_ttl\":-9,\"inter_packet_delay\":-1,\"last_sequence\":-5}",
                    0, {-3, 33434, 12345, 0, 60, 20, 1, 30, 20, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"WrongTypesKeepTheDefaults",
                    "{\"qv_test_id\":\"7\",\"target\":5,\"count\":1.5,\"interval\":\"9\",\"num_flows\":[],"
                    "\"min_ttl\":{},\"max_ttl\":true,\"inter_packet_delay\":\"x\",\"last_sequence\":\"1\","
                    "\"ad_hoc\":1}",
                    0, DEFAULTS, nullptr},
        OptionsCase{"BlankTargetIsAbsent", "{\"target\":\"   \"}", 0, DEFAULTS, nullptr},
        // Refused numbers stay as far as they fit; the time-out keeps its default.
        OptionsCase{"MinimumTtlAboveTheMaximum", "{\"min_ttl\":40,\"max_ttl\":5,\"interval\":2}", 1,
                    {1, 33434, 12345, 0, 2, 20, 40, 5, 20, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"MoreFlowsThanPorts", "{\"num_flows\":1000000}", 1,
                    {1, 33434, 12345, 0, 60, 1000000, 1, 30, 20, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"FlowsPastTheLastPort", "{\"destination_port\":65535,\"num_flows\":2}", 1,
                    {1, 65535, 12345, 0, 60, 2, 1, 30, 20, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"TtlPastAByte", "{\"max_ttl\":256}", 1, {1, 33434, 12345, 0, 60, 20, 1, 256, 20, 0, 1, 1280, 0},
                    nullptr},
        OptionsCase{"IntervalPastADay", "{\"interval\":86401}", 1, DEFAULTS, nullptr},
        OptionsCase{"DelayOfASecond", "{\"inter_packet_delay\":1000}", 0,
                    {1, 33434, 12345, 0, 60, 20, 1, 30, 1000, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"DelayPastASecond", "{\"inter_packet_delay\":1001}", 1,
                    {1, 33434, 12345, 0, 60, 20, 1, 30, 1001, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"NumbersPastAnInteger", "{\"num_flows\":4294967297,\"inter_packet_delay\":4294967297}", 1,
                    {1, 33434, 12345, 0, 60, INT_MAX, 1, 30, INT_MAX, 0, 1, 1280, 0}, nullptr},
        OptionsCase{"LastSequenceAtTheLargestInteger", "{\"last_sequence\":2147483647}", 1, DEFAULTS, nullptr},
        OptionsCase{"NotJson", "{\"target\":", 1, DEFAULTS, nullptr},
        OptionsCase{"NotAnObject", "[1,2]", 1, DEFAULTS, nullptr}));

// ---- The command line.

GlobalThreadState* agentState(bool wifiAgent) {
    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) return nullptr;
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].up = 1;
    if (wifiAgent) {
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
        state->interfacesInfo[1].test = 1;
    } else {
        state->interfacesInfo[0].test = 1;
    }
    return state;
}

struct CommandCase {
    const char* name;
    std::string command;
    bool wifiAgent;
    int result;
    std::string line;  // without the run limit's prefix
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class PathCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PathCommand, QuotesTheTargetAndKeepsThePipelineWhole) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = agentState(c.wifiAgent);
    ASSERT_NE(state, nullptr);
    Options options;
    getPathOptions(options.o, c.command.c_str());
    std::string line = "left over";
    EXPECT_EQ(setPathCommand(&line, options.o, state), c.result);
    if (c.result == 0) {
        EXPECT_EQ(line, "timeout -s 9 -k 5 " + std::to_string(options.o->timeout) + " " + c.line);
        EXPECT_LT(line.size(), PATH_COMMAND_SIZE);
    } else {
        EXPECT_EQ(line, "left over");
    }
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

const std::string DEFAULT_OPTIONS = "-d 33434 -s 12345 -n 20 -t 1 -T 30 -D 20 ";

INSTANTIATE_TEST_SUITE_P(
    Commands, PathCommand,
    ::testing::Values(
        CommandCase{"WiredAgent", "{\"target\":\"10.77.9.2\"}", false, 0,
                    "dublin-traceroute -4 -o \"-\" " + DEFAULT_OPTIONS + "'10.77.9.2' 2>/dev/null | gzip | base64"},
        CommandCase{"WifiAgentNamesTheTestInterface",
                    "{\"target\":\"far.test.lan\",\"num_flows\":2,\"max_ttl\":4,\"inter_packet_delay\":5}", true, 0,
                    "dublin-traceroute -4 -o \"-\" -d 33434 -s 12345 -n 2 -t 1 -T 4 -D 5 'far.test.lan' -I 'wlan0' "
                    "2>/dev/null | gzip | base64"},
        CommandCase{"LongestTargetStillFits", "{\"target\":\"" + std::string(253, 'a') + "\"}", true, 0,
                    "dublin-traceroute -4 -o \"-\" " + DEFAULT_OPTIONS + "'" + std::string(253, 'a') +
                        "' -I 'wlan0' 2>/dev/null | gzip | base64"},
        CommandCase{"NoTarget", "{}", false, -1, ""},
        CommandCase{"TargetTooLong", "{\"target\":\"" + std::string(254, 'a') + "\"}", false, -1, ""},
        CommandCase{"OptionLikeTarget", "{\"target\":\"-I\"}", false, -1, ""},
        CommandCase{"Semicolon", "{\"target\":\"a;reboot\"}", false, -1, ""},
        CommandCase{"Substitution", "{\"target\":\"$(touch x)\"}", false, -1, ""},
        CommandCase{"Backticks", "{\"target\":\"`id`\"}", false, -1, ""},
        CommandCase{"Quote", "{\"target\":\"a'b\"}", false, -1, ""},
        CommandCase{"Newline", "{\"target\":\"a\\nb\"}", false, -1, ""},
        CommandCase{"Blank", "{\"target\":\"a b\"}", false, -1, ""}));

// ---- The result message.

TEST(PathResultMessage, HasEachFormByteForByte) {
    EXPECT_EQ(pathResultText(5, 42, 2, 1700000000123ULL, "H4sIAAAA", 1, 900, "No error"),
              "{\"command\":1311,\"test_type\":9,\"qv_test_id\":5,\"agent_id\":42,\"sequence_number\":2,"
              "\"timestamp\":1700000000123,\"value\":\"H4sIAAAA\",\"compression\":\"gzip\",\"encoding\":\"base64\","
              "\"lost\":0}");
    EXPECT_EQ(pathResultText(5, 42, 3, 7, "ignored", 1, 997, "Time out"),
              "{\"command\":1311,\"test_type\":9,\"qv_test_id\":5,\"agent_id\":42,\"sequence_number\":3,"
              "\"timestamp\":7,\"value\":null,\"compression\":\"gzip\",\"encoding\":\"base64\",\"error_code\":997,"
              "\"error_message\":\"Time out\",\"lost\":0}");
    EXPECT_NE(pathResultText(1, 1, 0, 0, nullptr, 1, 999, "a \"quoted\"\nline").find(
                  "\"error_message\":\"a \\\"quoted\\\"\\nline\""),
              std::string::npos);
}

TEST(PathResultMessage, TooLongForOneFrameIsNotQueued) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    std::string fits(32761 - pathResultText(1, 2, 3, 4, "", 1, 900, "No error").size(), 'A');
    EXPECT_EQ(sendPathResultCommand(buffer, 1, 2, 3, 4, fits.c_str(), 1, 900, "No error"), 0);
    std::string over = fits + "A";
    EXPECT_EQ(sendPathResultCommand(buffer, 1, 2, 3, 4, over.c_str(), 1, 900, "No error"), 1);
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 32761u);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

// ---- The end of the output.

struct OutputCase {
    const char* name;
    std::string output;
    int code;
    std::string report;  // for 900
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

std::string line(size_t length, char fill = 'Q') { return std::string(length, fill) + "\n"; }

class PathOutput : public ::testing::TestWithParam<OutputCase> {};

// Whatever the reads, the output gives the same outcome.
TEST_P(PathOutput, IsClassifiedAtItsEnd) {
    const OutputCase& c = GetParam();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{13}, c.output.size() / 2, c.output.size()}) {
        if (cut > c.output.size()) continue;
        PathReader reader;
        pathReaderInit(&reader);
        pathHandleRead(&reader, std::string_view(c.output).substr(0, cut));
        pathHandleRead(&reader, std::string_view(c.output).substr(cut));
        PathOutcome outcome = pathHandleEnd(&reader);
        EXPECT_EQ(outcome.code, c.code) << "cut at " << cut;
        EXPECT_STREQ(outcome.message, pathResultMessage(c.code));
        if (c.code == 900) {
            EXPECT_EQ(reader.report, c.report) << "cut at " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PathOutput,
    ::testing::Values(
        OutputCase{"Nothing", "", 996, ""}, OutputCase{"EmptyLinesOnly", "\n\n\n", 996, ""},
        OutputCase{"EncodingOfNothing", "H4sIAAAAAAAAAwMAAAAAAAAAAAA=\n", 997, ""},
        OutputCase{"TwentyNine", line(29), 997, ""}, OutputCase{"FiftyTwo", line(52), 999, ""},
        OutputCase{"FiftySix", line(56), 994, ""}, OutputCase{"FiftySixWithoutLineEnd", std::string(56, 'Q'), 994, ""},
        OutputCase{"LoneLineOfAnotherLength", line(57), 900, std::string(57, 'Q')},
        OutputCase{"ReportEndingInFiftyTwo", line(76, 'A') + line(52, 'B'), 900,
                   std::string(76, 'A') + std::string(52, 'B')},
        OutputCase{"ReportEndingInTwentyEight", line(76, 'A') + line(76, 'B') + line(28, 'C'), 900,
                   std::string(76, 'A') + std::string(76, 'B') + std::string(28, 'C')},
        OutputCase{"TwoShortLines", line(28, 'A') + line(28, 'B'), 900, std::string(28, 'A') + std::string(28, 'B')},
        OutputCase{"EmptyLinesVanish", "\n" + line(20, 'A') + "\n\n" + line(8, 'B'), 900,
                   std::string(20, 'A') + std::string(8, 'B')},
        OutputCase{"FillsTheReport", std::string(PATH_REPORT_MAX, 'A'), 900, std::string(PATH_REPORT_MAX, 'A')},
        OutputCase{"PastWhatIsKept", std::string(PATH_REPORT_MAX, 'A') + "\nB\n", 999, ""}));

// ---- The real pipeline.

// A report of the real tool, taken in the sandbox (two flows to "far").
std::string fixturePath(const char* name) {
    std::string source = __FILE__;
    return source.substr(0, source.rfind('/') + 1) + "fixtures/" + name;
}

// What the server does with the report: base64, then gzip, undone.
std::string decodeReport(const std::string& report) {
    gsize size = 0;
    guchar* compressed = g_base64_decode(report.c_str(), &size);
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        g_free(compressed);
        return "inflateInit2 failed";
    }
    z.next_in = compressed;
    z.avail_in = static_cast<uInt>(size);
    char chunk[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    g_free(compressed);
    return rc == Z_STREAM_END ? out : "inflate failed: " + std::to_string(rc);
}

std::string readAll(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return text;
}

struct PipelineCase {
    const char* name;
    std::string input;  // a shell word printed into the pipeline
    int code;
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class PathPipeline : public ::testing::TestWithParam<PipelineCase> {};

// The real gzip and base64 as the command line runs them, read in small reads: a
// report comes back byte for byte, nothing gives the encoding of nothing.
TEST_P(PathPipeline, GivesWhatTheServerDecodes) {
    const PipelineCase& c = GetParam();
    ChildProcess child;
    ASSERT_EQ(childStartShell(&child, "cat " + c.input + " 2>/dev/null | gzip | base64", false), 0);
    PathReader reader;
    pathReaderInit(&reader);
    char buffer[7];
    ssize_t n;
    while ((n = read(child.output, buffer, sizeof buffer)) > 0) {
        pathHandleRead(&reader, std::string_view(buffer, static_cast<size_t>(n)));
    }
    EXPECT_EQ(childWait(&child, 10), 0);
    childRelease(&child);
    EXPECT_EQ(pathHandleEnd(&reader).code, c.code);
    if (c.code == 900) {
        std::string original = readAll(fixturePath("path_report.json"));
        ASSERT_GT(original.size(), 1000u);
        EXPECT_GT(reader.lines, 1u);
        EXPECT_EQ(decodeReport(reader.report), original);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, PathPipeline,
                         ::testing::Values(PipelineCase{"Report", shellQuote(fixturePath("path_report.json")), 900},
                                           PipelineCase{"Nothing", "/dev/null", 997}));

// ---- The schedule.

TEST(PathStagger, SpreadsTenTestsOverTwoHundredSeventySeconds) {
    std::vector<int> offsets;
    for (int n : {-1, 0, 1, 2, 9, 10, 11, 20}) offsets.push_back(pathStaggerOffset(n));
    EXPECT_EQ(offsets, (std::vector<int>{0, 0, 27, 54, 243, 0, 27, 0}));
}

// Tests started together each take their own offset, however their threads interleave.
TEST(PathStagger, TestsStartedTogetherTakeDifferentOffsets) {
    constexpr int THREADS = 8;
    for (int round = 0; round < 50; round++) {
        GlobalThreadState* state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        pthread_barrier_t start;
        ASSERT_EQ(pthread_barrier_init(&start, nullptr, THREADS), 0);
        std::vector<int> offsets(THREADS, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; i++) {
            threads.emplace_back([&, i] {
                pthread_barrier_wait(&start);
                offsets[i] = takePathStaggerOffset(state, "executePath");
            });
        }
        for (std::thread& thread : threads) thread.join();
        pthread_barrier_destroy(&start);
        std::sort(offsets.begin(), offsets.end());
        EXPECT_EQ(offsets, (std::vector<int>{0, 27, 54, 81, 108, 135, 162, 189})) << "round " << round;
        EXPECT_EQ(getGlobalPATestCount(state), THREADS);
        globalThreadStateDestroy(state);
        if (HasFailure()) break;
    }
}

// The executor's cycle on a clock of its own: each sleep is one second, each run takes
// the time the case gives; what happens at each turn comes from the case.
struct FakeCycle {
    uint64_t now = 1000000;
    std::vector<uint64_t> runs;  // seconds since the start, of each run's start
    std::vector<uint64_t> reports;
    int sequence = 0;
    int interval = 60;
    uint64_t runSeconds = 0;
    bool reported = true;  // the first wait reported 201
    uint64_t endAfter = 400;
    // Per second since the start: the turn waited in a pause, an options change came.
    std::vector<uint64_t> pausedAt;
    std::vector<uint64_t> changedAt;
    std::vector<uint64_t> unreportedAt;  // the server paused and resumed: 201 not the last reported
    uint64_t start = now;

    uint64_t pauseSeconds = 20;  // how long a pause lasts

    uint64_t seconds() const { return (now - start) / 1000; }
    // True once for each time in `times` that has come.
    bool take(std::vector<uint64_t>* times) const {
        for (auto t = times->begin(); t != times->end(); ++t) {
            if (*t <= seconds()) {
                times->erase(t);
                return true;
            }
        }
        return false;
    }

    std::vector<uint64_t> cycle(int offset, int count) {
        PathSchedule schedule;
        schedule.offset = offset;
        schedule.staggerPending = true;
        PathCycleHooks hooks;
        hooks.nowMs = [this] { return now; };
        hooks.sleepSecond = [this] {
            now += 1000;
            return seconds() < endAfter;
        };
        hooks.pauseWaits = [this] {
            PathTurnWaits waits;
            waits.waited = take(&pausedAt);
            if (waits.waited) now += pauseSeconds * 1000;
            waits.changed = take(&changedAt);
            if (take(&unreportedAt)) reported = false;
            return waits;
        };
        hooks.reportedRunning = [this] { return reported; };
        hooks.reportRunning = [this] {
            reported = true;
            reports.push_back(seconds());
        };
        hooks.run = [this] {
            runs.push_back(seconds());
            now += runSeconds * 1000;
            sequence++;
            return seconds() < endAfter;
        };
        pathCycle(&schedule, hooks, &interval, &sequence, count);
        return runs;
    }
};

struct CycleCase {
    const char* name;
    int offset;
    int interval;
    uint64_t runSeconds;
    int sequence;
    int count;
    std::vector<uint64_t> pausedAt;
    std::vector<uint64_t> changedAt;
    std::vector<uint64_t> runs;  // seconds since the start
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class PathCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(PathCycle, RunsAtTheTurnsItsScheduleGives) {
    const CycleCase& c = GetParam();
    FakeCycle fake;
    fake.interval = c.interval;
    fake.runSeconds = c.runSeconds;
    fake.sequence = c.sequence;
    fake.pausedAt = c.pausedAt;
    fake.changedAt = c.changedAt;
    fake.endAfter = 300;
    EXPECT_EQ(fake.cycle(c.offset, c.count), c.runs);
    if (c.count > 0) {
        EXPECT_LE(fake.sequence, c.count);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Turns, PathCycle,
    ::testing::Values(
        CycleCase{"FirstTestRunsAtOnce", 0, 60, 0, 0, 3, {}, {}, {0, 60, 120}},
        CycleCase{"SecondWaitsTwentySeven", 27, 60, 0, 0, 2, {}, {}, {27, 87}},
        CycleCase{"ThirdWaitsFiftyFour", 54, 60, 0, 0, 1, {}, {}, {54}},
        CycleCase{"EleventhRunsAtOnce", pathStaggerOffset(10), 60, 0, 0, 1, {}, {}, {0}},
        // The interval counts from the start of the last run.
        CycleCase{"IntervalFromTheRunsStart", 0, 10, 4, 0, 3, {}, {}, {0, 11, 22}},
        CycleCase{"LateRunFollowsAtOnce", 27, 60, 80, 0, 2, {}, {}, {27, 107}},
        CycleCase{"VeryLateRunWaitsForItsStagger", 27, 60, 100, 0, 2, {}, {}, {27, 127 + 27}},
        CycleCase{"VeryLateRunWithoutStaggerFollowsAtOnce", 0, 60, 100, 0, 2, {}, {}, {0, 100}},
        CycleCase{"ChangeRunsAtOnce", 0, 60, 0, 0, 3, {}, {10}, {0, 10, 70}},
        // Without the pause the next run would start at 61; the turns still end the wait.
        CycleCase{"PauseRestartsTheInterval", 0, 60, 50, 0, 2, {55}, {}, {0, 130}},
        CycleCase{"NoPause", 0, 60, 50, 0, 2, {}, {}, {0, 61}},
        CycleCase{"CountThreeFromLastSequenceOne", 0, 1, 0, 2, 3, {}, {}, {0}},
        CycleCase{"CountThreeFromLastSequenceTwo", 0, 1, 0, 3, 3, {}, {}, {}}));

// A server's pause and resume that left 201 unreported: 201 goes out again and the
// stagger is waited for before the next run.
TEST(PathCycleReport, ANewRunningReportWaitsForTheStagger) {
    FakeCycle fake;
    fake.interval = 60;
    fake.unreportedAt = {40};
    fake.endAfter = 200;
    EXPECT_EQ(fake.cycle(27, 2), (std::vector<uint64_t>{27, 40 + 27}));
    EXPECT_EQ(fake.reports, (std::vector<uint64_t>{40}));
}

TEST(PathCycleReport, FirstDecisionReportsRunningWithoutARun) {
    FakeCycle fake;
    fake.reported = false;
    fake.endAfter = 100;
    EXPECT_EQ(fake.cycle(0, 1), (std::vector<uint64_t>{1}));
    EXPECT_EQ(fake.reports, (std::vector<uint64_t>{0}));
}

}  // namespace

// ---- Options changes.

namespace {

using PathChange = TestListFixture;

TEST_F(PathChange, TakesIntervalAndFlowsWithTheirBoundsAndKeepsTheTimeOut) {
    Options options;
    ASSERT_EQ(getPathOptions(options.o, "{\"target\":\"far\",\"interval\":30,\"num_flows\":4,\"max_ttl\":6}"), 0);
    EXPECT_EQ(options.o->timeout, 160);
    TestStateListNode* node =
        addNode("{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":9,\"target\":\"other\","
                "\"interval\":0,\"num_flows\":3,\"max_ttl\":9}");
    ASSERT_NE(node, nullptr);
    std::string command;
    int interval = 0;
    EXPECT_EQ(changePathCommand(&command, &interval, options.o, node, state), 0);
    EXPECT_EQ((std::vector<int>{interval, options.o->interval, options.o->numFlows, options.o->maxTtl,
                                options.o->timeout}),
              (std::vector<int>{60, 60, 3, 6, 160}));
    EXPECT_NE(command.find("timeout -s 9 -k 5 160 dublin-traceroute -4 -o \"-\" -d 33434 -s 12345 -n 3 -t 1 -T 6 "
                           "-D 20 'far'"),
              std::string::npos)
        << command;
}

TEST_F(PathChange, KeepsItsValuesWhenTheFlowsPassTheLastPort) {
    Options options;
    ASSERT_EQ(getPathOptions(options.o, "{\"target\":\"far\",\"interval\":30,\"num_flows\":4}"), 0);
    TestStateListNode* node = addNode(
        "{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":9,\"interval\":7,\"num_flows\":1000000}");
    ASSERT_NE(node, nullptr);
    std::string command = "old";
    int interval = 0;
    EXPECT_EQ(changePathCommand(&command, &interval, options.o, node, state), 1);
    EXPECT_EQ((std::vector<int>{interval, options.o->numFlows}), (std::vector<int>{30, 4}));
}

}  // namespace
