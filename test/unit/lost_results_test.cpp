#include "core/lost_results.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "temp_dir.h"
#include "test_clocks.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TimestampFileCase {
    const char* name;
    const char* content;  // null: no file
    int result;
    uint64_t value;       // what a read gives (the preset stays on failure)
};

class TimestampFileRead : public ::testing::TestWithParam<TimestampFileCase> {};

TEST_P(TimestampFileRead, ReadsTheFirstLine) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("stamp.txt");
    if (GetParam().content != nullptr) dir.write("stamp.txt", GetParam().content);
    TimestampFile* file = timestampFileInit(path.c_str());
    ASSERT_NE(file, nullptr);
    uint64_t value = 77;
    EXPECT_EQ(readTimestampFile(file, &value), GetParam().result);
    EXPECT_EQ(value, GetParam().value);
    EXPECT_EQ(timestampFileDestroy(file), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TimestampFileRead,
                         ::testing::Values(TimestampFileCase{"Empty", "", 0, 0},
                                           TimestampFileCase{"Milliseconds", "1797100396913\n", 0, 1797100396913ULL},
                                           TimestampFileCase{"Zero", "0\n", 0, 0},
                                           TimestampFileCase{"Missing", nullptr, 1, 77}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampFileWrite, ReplacesTheWholeFileKeepsItsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("stop.txt", "99999999999999999\nold second line\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    TimestampFile* file = timestampFileInit(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(writeTimestampFile(file, 1797100396913ULL), 0);
    EXPECT_EQ(contents(path), "1797100396913\n");
    uint64_t value = 0;
    ASSERT_EQ(readTimestampFile(file, &value), 0);
    EXPECT_EQ(value, 1797100396913ULL);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"stop.txt"});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(timestampFileDestroy(file), 0);
}

TEST(TimestampFileWrite, FailsWithoutTouchingAnythingWhenTheDirectoryIsMissing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    TimestampFile* file = timestampFileInit(dir.file("missing/stop.txt").c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writeTimestampFile(file, 5), 1);
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(timestampFileDestroy(file), 0);
    EXPECT_EQ(writeTimestampFile(nullptr, 5), -1);
    uint64_t value = 0;
    EXPECT_EQ(readTimestampFile(nullptr, &value), -1);
}

TEST(LostStringsRing, EntryNGoesToSlotNModulo500) {
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    for (int n = 0; n < LOST_STRINGS_ENTRIES + 3; ++n) {
        std::string message = "{\"command\":1311,\"n\":" + std::to_string(n) + "}";
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "agent2serverWrite", n % 7, message.c_str()),
                  0);
    }
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    ASSERT_EQ(copyLostStringsEntry(ring, 2, copy.get()), 0);
    EXPECT_STREQ(copy.get(), "agent2serverWrite: (bufferCount3: 5) {\"command\":1311,\"n\":502}");
    ASSERT_EQ(copyLostStringsEntry(ring, 3, copy.get()), 0);
    EXPECT_STREQ(copy.get(), "agent2serverWrite: (bufferCount3: 3) {\"command\":1311,\"n\":3}");
    EXPECT_EQ(copyLostStringsEntry(ring, LOST_STRINGS_ENTRIES, copy.get()), -1);
    lostStringsBufferDestroy(ring);
}

TEST(LostStringsRing, LongMessageIsCutToTheEntrySize) {
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    std::string message(40000, 'm');
    ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount8: %d) %s", "tcpWrite", 0, message.c_str()), 0);
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    ASSERT_EQ(copyLostStringsEntry(ring, 0, copy.get()), 0);
    EXPECT_EQ(std::string(copy.get()).size(), LOST_STRINGS_ENTRY_SIZE - 1);
    lostStringsBufferDestroy(ring);
}

constexpr const char* RING_FORMAT = "%s: (bufferCount3: %d) %s";

std::string heartbeat(int n, int lost) {
    std::string text = "{\"command\":1301,\"agent_id\":4242,\"timestamp\":" + std::to_string(1700000000000LL + n) +
                       ",\"test_type\":0,\"lost\":" + std::to_string(lost) + ",\"pad\":\"";
    return text + std::string(400, 'x') + "\"}";
}

std::string slotText(LostStringsBuffer* ring, int slot) {
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    EXPECT_EQ(copyLostStringsEntry(ring, slot, copy.get()), 0);
    return copy.get();
}

TEST(LostStringsRing, AReplayedCopyTakesNoSlot) {
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(addLostStringsEntry(ring, RING_FORMAT, "agent2serverWrite", 0, heartbeat(1, 0).c_str()), 0);
    size_t held = lostStringsBufferBytes(ring);
    EXPECT_EQ(addLostStringsEntry(ring, RING_FORMAT, "agent2serverWrite", 0, heartbeat(2, 1).c_str()), 0);
    EXPECT_EQ(lostStringsBufferBytes(ring), held);
    EXPECT_EQ(slotText(ring, 1), "");
    ASSERT_EQ(addLostStringsEntry(ring, RING_FORMAT, "agent2serverWrite", 0, heartbeat(3, 0).c_str()), 0);
    EXPECT_NE(slotText(ring, 1).find("\"timestamp\":1700000000003"), std::string::npos);
    lostStringsBufferDestroy(ring);
}

struct RingAgeCase {
    const char* name;
    uint64_t ageMs;   // how long ago the first entry was added
    bool kept;
};

class LostStringsRingAge : public ::testing::TestWithParam<RingAgeCase> {};

TEST_P(LostStringsRingAge, EntriesOlderThanTheKeepSpanAreFreed) {
    const RingAgeCase& c = GetParam();
    TestClocks clocks(1000000, 1700000000000ULL);
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(addLostStringsEntry(ring, RING_FORMAT, "tcpWrite", 0, heartbeat(0, 0).c_str()), 0);
    clocks.advance(c.ageMs - 1000);
    ASSERT_EQ(addLostStringsEntry(ring, RING_FORMAT, "tcpWrite", 0, heartbeat(1, 0).c_str()), 0);
    size_t second = lostStringsBufferBytes(ring) / 2;
    clocks.advance(1000);
    EXPECT_EQ(pruneLostStringsEntries(ring, LOST_STRINGS_KEEP_MS), c.kept ? 0 : 1);
    EXPECT_EQ(slotText(ring, 0).empty(), !c.kept);
    EXPECT_FALSE(slotText(ring, 1).empty());  // 1 s younger: kept in every case here
    EXPECT_EQ(lostStringsBufferBytes(ring), c.kept ? 2 * second : second);
    lostStringsBufferDestroy(ring);
}

INSTANTIATE_TEST_SUITE_P(Table, LostStringsRingAge,
                         ::testing::Values(RingAgeCase{"JustAdded", 1000, true},
                                           RingAgeCase{"AtTheKeepSpan", LOST_STRINGS_KEEP_MS, true},
                                           RingAgeCase{"JustPastIt", LOST_STRINGS_KEEP_MS + 1, false},
                                           RingAgeCase{"AnHourOld", 3600 * 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer's pattern through many outages: a few results in each spell of sending,
// the outage's replayed copies taken after them, entries older than the keep span let
// go while no replay runs. What the ring holds stops growing after the first span.
TEST(LostStringsRing, HoldsNoMoreAfterEachOutageOnceTheKeepSpanHasPassed) {
    TestClocks clocks(1000000, 1700000000000ULL);
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    constexpr int outages = 100;
    constexpr uint64_t cycleMs = 13000;
    std::vector<size_t> held;
    int n = 0;
    for (int outage = 0; outage < outages; ++outage) {
        for (int sent = 0; sent < 5; ++sent) {
            addLostStringsEntry(ring, RING_FORMAT, "agent2serverWrite", 0, heartbeat(n++, 0).c_str());
            pruneLostStringsEntries(ring, LOST_STRINGS_KEEP_MS);
            clocks.advance(cycleMs / 10);
        }
        for (int replayed = 0; replayed < 12; ++replayed) {
            addLostStringsEntry(ring, RING_FORMAT, "agent2serverWrite", 0, heartbeat(n - 12 + replayed, 1).c_str());
        }
        clocks.advance(cycleMs / 2);
        held.push_back(lostStringsBufferBytes(ring));
    }
    // Past the keep span (about 10 outages here), from the second half on: flat.
    EXPECT_LE(held.back(), held[outages / 2]) << held[outages / 2] << " -> " << held.back();
    EXPECT_LT(held.back(), 60u * 1024) << "the ring holds " << held.back() << " bytes after " << outages << " outages";
    lostStringsBufferDestroy(ring);
}

TEST(LostStringsThreadCounter, NeverGoesBelowZero) {
    LostStringsThreadCounter* counter = lostStringsThreadCounterInit();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(decrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(getLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(incrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(incrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(decrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(getLostStringsThreadCounter(counter), 1);
    EXPECT_EQ(lostStringsThreadCounterDestroy(counter), 0);
}

// ---------------------------------------------------------------------------
// Marking a message lost
// ---------------------------------------------------------------------------

struct LostFlagCase {
    const char* name;
    const char* text;
    int result;
    const char* after;
};

class SetLostFlag : public ::testing::TestWithParam<LostFlagCase> {};

TEST_P(SetLostFlag, MarksTheFirstLostMemberInPlace) {
    std::string text = GetParam().text;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    EXPECT_EQ(setLostFlag(buffer.data()), GetParam().result);
    EXPECT_STREQ(buffer.data(), GetParam().after);
    EXPECT_EQ(std::strlen(buffer.data()), text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetLostFlag,
    ::testing::Values(
        LostFlagCase{"ZeroBecomesOne", R"({"command":1311,"lost":0})", 0, R"({"command":1311,"lost":1})"},
        LostFlagCase{"InTheMiddle", R"({"lost":0,"timestamp":5})", 0, R"({"lost":1,"timestamp":5})"},
        LostFlagCase{"OnlyTheFirst", R"({"lost":0,"inner":{"lost":0}})", 0, R"({"lost":1,"inner":{"lost":0}})"},
        LostFlagCase{"AlreadyOne", R"({"lost":1})", 0, R"({"lost":1})"},
        LostFlagCase{"NoToken", R"({"command":1311,"timestamp":5})", 1, R"({"command":1311,"timestamp":5})"},
        LostFlagCase{"KeyWithoutQuotes", R"({lost:0})", 1, R"({lost:0})"},
        LostFlagCase{"LostAsAValue", R"({"reason":"lost"})", 1, R"({"reason":"lost"})"},
        LostFlagCase{"TokenEndsTheText", R"({"command":1311,"lost":)", 1, R"({"command":1311,"lost":)"},
        LostFlagCase{"Empty", "", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetLostFlagNull, NoTextIsNotMarked) { EXPECT_EQ(setLostFlag(nullptr), 1); }

// ---------------------------------------------------------------------------
// The replay thread
// ---------------------------------------------------------------------------

constexpr uint64_t WINDOW_START = 1797100396913ULL;  // epoch ms of the outage's first message
constexpr uint64_t WINDOW_STOP = WINDOW_START + 60000;
constexpr int AGENT_UID = 42;

std::string result(int command, uint64_t timestamp, int agentUID, int n, int lost = 0) {
    return "{\"command\":" + std::to_string(command) + ",\"agent_id\":" + std::to_string(agentUID) +
           ",\"timestamp\":" + std::to_string(timestamp) + ",\"test_type\":1,\"n\":" + std::to_string(n) +
           ",\"lost\":" + std::to_string(lost) + "}";
}

std::string marked(std::string message) {
    size_t at = message.find("\"lost\":0");
    if (at != std::string::npos) message[at + 7] = '1';
    return message;
}

// How a writer logs a message it could not send, as the system log writes it.
std::string logLine(const std::string& message) {
    return "Dec 12 10:00:00 host qvagent[123]: tcpWrite: (bufferCount8: 0) " + message + "\n";
}

// A writer's outage record with its start file and agent log in a temporary directory,
// a global state in which messages may be queued, and an output buffer.
class Replay : public ::testing::Test {
protected:
    TempDir dir;
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    OutageRecord* record = outageRecordInit("tcpWrite", false);
    bool released = false;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->ring, nullptr);
        record->startFile = timestampFileInit(startPath().c_str());
        ASSERT_NE(record->startFile, nullptr);
        ASSERT_EQ(Strncpy(record->agentLogPath, logPath().c_str(), sizeof record->agentLogPath, "test"), 0);
        record->sendingState.store(1);
        record->windowStop.store(WINDOW_STOP);
        ASSERT_EQ(setGlobalAgentUID(state, AGENT_UID), 0);
        ASSERT_EQ(setGlobalAgentRegistered(state, 1), 0);
        ASSERT_EQ(setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED), 0);
    }
    void TearDown() override {
        if (!released) setChildThreadExit(record->replayStop, 1);
        // Nothing shared goes while a replay may still use it.
        EXPECT_TRUE(waitForEnd(std::chrono::seconds(120)));
        if (!released) outageRecordRelease(record, "test");
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }

    std::string startPath() const { return dir.file("start.txt"); }
    std::string logPath() const { return dir.file("agent.log"); }

    void addToRing(const std::string& message) {
        ASSERT_EQ(addLostStringsEntry(record->ring, "%s: (bufferCount8: %d) %s", "tcpWrite", 3, message.c_str()), 0);
    }
    void writeLog(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line;
        dir.write("agent.log", text);
    }
    void start(int lostInterval) {
        ASSERT_EQ(startLostStrings(record, output, WINDOW_START, lostInterval, state), 0);
        // One replay at most; a short one may already have ended.
        EXPECT_LE(getLostStringsThreadCounter(record->replayCounter), 1);
    }
    // The replay has left once the global thread count is back to 0 (its last use of
    // anything shared).
    bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (getGlobalThreadCount(state) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int queued() {
        pthread_mutex_lock(&output->mutex);
        int count = output->count;
        pthread_mutex_unlock(&output->mutex);
        return count;
    }
    bool waitForQueued(int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (queued() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::vector<std::string> run(int lostInterval) {
        start(lostInterval);
        EXPECT_TRUE(waitForEnd());
        EXPECT_EQ(getLostStringsThreadCounter(record->replayCounter), 0);
        return takeQueuedMessages(output);
    }
};

enum Source { RING, LOG };

struct WindowCase {
    const char* what;
    Source source;
    int command;
    int64_t offset;  // from the window start, ms
    int agentUID;
    int lost;
    bool replayed;
    // Log only: what follows the message instead of its line feed ("": the line is cut
    // inside the message, at the end of the log).
    const char* tail = "\n";
};

// The line that the system logger appends to a last line whose line feed a power cut
// took: the next start's first line.
constexpr const char* NEXT_START = "Dec 12 10:05:00 host qvagent[456]: main: qvagent started\n";

// Ring window: from start - 30 s; log window: from start - 15 s; both end at the stop
// (start + 60 s).
const WindowCase WINDOW_CASES[] = {
    {"ring: result 20 s before the start", RING, 1311, -20000, AGENT_UID, 0, true},
    {"ring: result 40 s before the start", RING, 1301, -40000, AGENT_UID, 0, false},
    {"ring: another agent's result", RING, 1311, -1000, 7, 0, false},
    {"ring: command that is not replayed", RING, 1350, 1000, AGENT_UID, 0, false},
    {"ring: last millisecond of the window", RING, 1312, 59999, AGENT_UID, 0, true},
    {"ring: at the stop", RING, 1315, 60000, AGENT_UID, 0, false},
    {"ring: in the window after an entry past the stop", RING, 1315, 2000, AGENT_UID, 0, true},
    {"ring: a replay already", RING, 1311, 2500, AGENT_UID, 1, false},
    {"log: another agent's result 10 s before the start", LOG, 1301, -10000, 7, 0, false},
    {"log: result 20 s before the start", LOG, 1311, -20000, AGENT_UID, 0, false},
    {"log: a replay already", LOG, 1311, 1000, AGENT_UID, 1, false},
    {"log: command that is not replayed", LOG, 1350, 2000, AGENT_UID, 0, false},
    {"log: in the window", LOG, 1315, 3000, AGENT_UID, 0, true},
    {"log: past the stop", LOG, 1311, 70000, AGENT_UID, 0, false},
    {"log: in the window after a line past the stop", LOG, 1312, 4000, AGENT_UID, 0, true},
    {"log: in the window, its line feed lost before the next start's line", LOG, 1311, 5000, AGENT_UID, 0, true,
     NEXT_START},
    {"log: cut inside its object", LOG, 1315, 6000, AGENT_UID, 0, false, ""},
};

TEST_F(Replay, SendsWhatTheWindowHoldsFromTheRingThenFromTheLog) {
    std::vector<std::string> lines = {"Dec 12 10:00:00 host kernel: eth0 link up\n",
                                      "Dec 12 10:00:00 host qvagent[123]: tcpWrite: not json {\n"};
    std::vector<std::string> expected;
    addToRing("tcpWrite: (bufferCount8: 0) no message here");
    for (size_t i = 0; i < std::size(WINDOW_CASES); ++i) {
        const WindowCase& c = WINDOW_CASES[i];
        std::string message = result(c.command, WINDOW_START + c.offset, c.agentUID, static_cast<int>(i), c.lost);
        if (c.source == RING) {
            addToRing(message);
        } else {
            std::string line = logLine(message);
            line.replace(line.size() - 1, 1, c.tail);
            if (c.tail[0] == '\0') line.resize(line.size() - 3);  // cut: no "}" and no line feed
            lines.push_back(line);
        }
        if (c.replayed) expected.push_back(marked(message));
    }
    writeLog(lines);
    std::vector<std::string> sent = run(20);
    EXPECT_EQ(sent, expected);
    for (size_t i = 0; i < std::size(WINDOW_CASES); ++i) {
        bool found = false;
        for (const std::string& message : sent) {
            found = found || message.find("\"n\":" + std::to_string(i) + ",") != std::string::npos;
        }
        EXPECT_EQ(found, WINDOW_CASES[i].replayed) << WINDOW_CASES[i].what;
    }
    EXPECT_EQ(contents(startPath()), "0\n");
}

// One line ahead of the outage's results in the agent log that is not one of them:
// written under the agent's name by another program, a server command stamped by the
// server's clock, or another agent's result.
struct StrayLogLine {
    const char* name;
    std::string line;
};

std::string serverCommandLine(uint64_t timestamp) {
    return "Dec 12 10:00:00 host qvagent[123]: main: receivedCommand: {\"command\":1110,\"agent_id\":" +
           std::to_string(AGENT_UID) + ",\"timestamp\":" + std::to_string(timestamp) +
           ",\"test_state\":101,\"qv_test_id\":9,\"test_type\":1}\n";
}

const StrayLogLine STRAY_LOG_LINES[] = {
    {"FarFutureResult", logLine(result(1311, WINDOW_STOP + 10ULL * 365 * 24 * 3600 * 1000, AGENT_UID, 90))},
    {"ServerCommandPastTheWindow", serverCommandLine(WINDOW_STOP + 5000)},
    {"AnotherAgentsResultInTheWindow", logLine(result(1311, WINDOW_START + 500, 7, 91))},
    {"AnotherAgentsResultPastTheWindow", logLine(result(1301, WINDOW_STOP + 5000, 7, 92))},
};

class ReplayLogPass : public Replay, public ::testing::WithParamInterface<StrayLogLine> {};

TEST_P(ReplayLogPass, ReadsOnPastALineThatIsNotOneOfTheOutagesResults) {
    std::vector<std::string> lines = {GetParam().line};
    std::vector<std::string> expected;
    const int commands[] = {1311, 1301, 1315, 1312};
    for (int n = 0; n < 4; ++n) {
        std::string message = result(commands[n], WINDOW_START + 1000 * static_cast<uint64_t>(n), AGENT_UID, n);
        lines.push_back(logLine(message));
        expected.push_back(marked(message));
    }
    writeLog(lines);
    EXPECT_EQ(run(1), expected);
    EXPECT_EQ(contents(startPath()), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayLogPass, ::testing::ValuesIn(STRAY_LOG_LINES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replay, ScansEverySlotAfterTheRingWrapped) {
    // Entries 500..599 (after the window) overwrite slots 0..99, so slot order is not
    // time order; the in-window entries in later slots are replayed all the same.
    std::vector<std::string> expected;
    for (int n = 0; n < LOST_STRINGS_ENTRIES + 100; ++n) {
        bool inWindow = n == 250 || n == 499;
        uint64_t timestamp = n >= LOST_STRINGS_ENTRIES ? WINDOW_STOP + static_cast<uint64_t>(n) : WINDOW_START + n;
        std::string message = result(inWindow ? 1311 : 1350, timestamp, AGENT_UID, n);
        addToRing(message);
        if (inWindow) expected.push_back(marked(message));
    }
    EXPECT_EQ(run(1), expected);
}

TEST_F(Replay, ReplaysTheWriterPutsBackIntoTheRingAreNotSentAgain) {
    // The writer hands every result it takes in its sending state to the ring, the
    // replayed ones included, for the slots ahead of the ring pass.
    std::vector<std::string> expected;
    for (int n = 0; n < 3; ++n) {
        std::string message = result(1301, WINDOW_START + 1000 * n, AGENT_UID, n);
        addToRing(message);
        expected.push_back(marked(message));
    }
    std::atomic<bool> done{false};
    std::vector<std::string> sent;
    std::thread writer([&] {
        while (!done.load()) {
            for (std::string& message : takeQueuedMessages(output)) {
                addLostStringsEntry(record->ring, "%s: (bufferCount8: %d) %s", "tcpWrite", 0, message.c_str());
                sent.push_back(std::move(message));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    start(5);
    EXPECT_TRUE(waitForEnd());
    done.store(true);
    writer.join();
    for (std::string& message : takeQueuedMessages(output)) sent.push_back(std::move(message));
    EXPECT_EQ(sent, expected);
}

TEST_F(Replay, QueuesOneMessagePerLostInterval) {
    constexpr int messages = 10;
    constexpr int interval = 50;
    std::vector<std::string> lines;
    for (int n = 0; n < messages; ++n) lines.push_back(logLine(result(1301, WINDOW_START + n, AGENT_UID, n)));
    writeLog(lines);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(interval).size(), static_cast<size_t>(messages));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_GE(elapsed.count(), messages * interval);
}

TEST_F(Replay, StopFromTheWriterLeavesTheStartFileAtTheLastTenthMessage) {
    // The start file gets the log window's beginning, then the timestamps of the 1st,
    // 11th, 21st... message re-sent from the log; a stop from the writer keeps it.
    std::vector<std::string> lines;
    for (int n = 0; n < 40; ++n) lines.push_back(logLine(result(1311, WINDOW_START + 100 * n, AGENT_UID, n)));
    writeLog(lines);
    start(30);
    ASSERT_TRUE(waitForQueued(13));
    ASSERT_EQ(setChildThreadExit(record->replayStop, 1), 0);
    ASSERT_TRUE(waitForEnd());
    int sent = static_cast<int>(takeQueuedMessages(output).size());
    ASSERT_GE(sent, 13);
    ASSERT_LT(sent, 40);
    int lastTenth = (sent - 1) / 10 * 10;  // index of the 1st, 11th, 21st... message
    EXPECT_EQ(contents(startPath()), std::to_string(WINDOW_START + 100 * lastTenth) + "\n");
}

struct StopCase {
    const char* name;
    bool writerStops;  // else the whole agent stops
    const char* startFile;  // what the stop leaves there
};

class ReplayStop : public Replay, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReplayStop, IsNoticedWithinASecondOfALongPause) {
    addToRing(result(1311, WINDOW_START, AGENT_UID, 0));
    addToRing(result(1311, WINDOW_START + 1, AGENT_UID, 1));
    start(60000);
    ASSERT_TRUE(waitForQueued(1));
    auto stopped = std::chrono::steady_clock::now();
    if (GetParam().writerStops) {
        ASSERT_EQ(setChildThreadExit(record->replayStop, 1), 0);
    } else {
        ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    }
    // The writer lets its record go at once; the replay keeps it until it ends.
    outageRecordRelease(record, "test");
    released = true;
    // Within a second's slice: ten times that, and still far below the 60-s pause.
    ASSERT_TRUE(waitForEnd(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(10000));
    EXPECT_EQ(takeQueuedMessages(output).size(), 1u);
    EXPECT_EQ(contents(startPath()), GetParam().startFile);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayStop,
                         ::testing::Values(StopCase{"WriterEndsKeepsTheWindow", true, "1797100381913\n"},
                                           StopCase{"AgentStopsGivesTheWindowUp", false, "0\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shutdown ends the replay's 1-s turns at once: the pause between two messages and the
// wait for the registration. The stop comes 200 ms into a turn; a turn waited out would
// end the replay some 800 ms later.
struct ShutdownCase {
    const char* name;
    bool waitsForRegistration;  // else it pauses between two messages
};

class ReplayShutdown : public Replay, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ReplayShutdown, EndsTheTurnAtOnce) {
    addToRing(result(1311, WINDOW_START, AGENT_UID, 0));
    addToRing(result(1311, WINDOW_START + 1, AGENT_UID, 1));
    if (GetParam().waitsForRegistration) {
        ASSERT_EQ(setGlobalAgentRegistered(state, 0), 0);
        start(1);
        // The turns begin right after the window's beginning is in the start file.
        std::string begun = std::to_string(WINDOW_START - 15000) + "\n";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (contents(startPath()) != begun && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(contents(startPath()), begun);
    } else {
        start(60000);
        ASSERT_TRUE(waitForQueued(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    ASSERT_TRUE(waitForEnd(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
    EXPECT_EQ(takeQueuedMessages(output).size(), GetParam().waitsForRegistration ? 0u : 1u);
    EXPECT_EQ(contents(startPath()), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayShutdown,
                         ::testing::Values(ShutdownCase{"PauseBetweenMessages", false},
                                           ShutdownCase{"WaitForTheRegistration", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replay, WaitsWhileTheAgentIsNotRegistered) {
    ASSERT_EQ(setGlobalAgentRegistered(state, 0), 0);
    std::string message = result(1311, WINDOW_START, AGENT_UID, 0);
    addToRing(message);
    start(1);
    // The window's beginning is in the start file before anything is queued.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (contents(startPath()) != std::to_string(WINDOW_START - 15000) + "\n" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(contents(startPath()), std::to_string(WINDOW_START - 15000) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(getLostStringsThreadCounter(record->replayCounter), 1);
    ASSERT_EQ(setGlobalAgentRegistered(state, 1), 0);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(takeQueuedMessages(output), std::vector<std::string>{marked(message)});
}

struct WaitCase {
    const char* name;
    void (*hold)(OutageRecord*, GlobalThreadState*);
    void (*release)(OutageRecord*, GlobalThreadState*);
};

class ReplayWait : public Replay, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ReplayWait, QueuesNothingUntilTheConditionClears) {
    addToRing(result(1301, WINDOW_START, AGENT_UID, 0));
    GetParam().hold(record, state);
    start(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queued(), 0);
    GetParam().release(record, state);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(takeQueuedMessages(output).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayWait,
    ::testing::Values(
        WaitCase{"WriterBufferNearlyFull", [](OutageRecord* r, GlobalThreadState*) { r->fillWarning.store(1); },
                 [](OutageRecord* r, GlobalThreadState*) { r->fillWarning.store(0); }},
        WaitCase{"WriterInAnOutage", [](OutageRecord* r, GlobalThreadState*) { r->sendingState.store(0); },
                 [](OutageRecord* r, GlobalThreadState*) { r->sendingState.store(1); }},
        WaitCase{"LinkDown",
                 [](OutageRecord*, GlobalThreadState* s) { setGlobalConnectionState(s, CONNECTION_STATE_DISCONNECTED); },
                 [](OutageRecord*, GlobalThreadState* s) { setGlobalConnectionState(s, CONNECTION_STATE_CONNECTED); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replay, LaterStopExtendsARunningReplay) {
    // The stop is read at each comparison: a later outage's end widens a running window.
    std::vector<std::string> lines;
    for (int n = 0; n < 5; ++n) lines.push_back(logLine(result(1311, WINDOW_STOP + 1000 * n, AGENT_UID, n)));
    writeLog(lines);
    ASSERT_EQ(setGlobalAgentRegistered(state, 0), 0);
    start(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record->windowStop.store(WINDOW_STOP + 2500);
    ASSERT_EQ(setGlobalAgentRegistered(state, 1), 0);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(takeQueuedMessages(output).size(), 3u);
}

TEST_F(Replay, MissingAgentLogGivesTheWindowUp) {
    std::string message = result(1311, WINDOW_START, AGENT_UID, 0);
    addToRing(message);
    EXPECT_EQ(run(1), std::vector<std::string>{marked(message)});
    EXPECT_EQ(contents(startPath()), "0\n");
}

TEST_F(Replay, WithoutStartFileOrAgentLogOnlyTheRingIsReplayed) {
    ASSERT_EQ(timestampFileDestroy(record->startFile), 0);
    record->startFile = nullptr;
    record->agentLogPath[0] = '\0';
    std::string message = result(1312, WINDOW_START - 29000, AGENT_UID, 0);
    addToRing(message);
    EXPECT_EQ(run(1), std::vector<std::string>{marked(message)});
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(Replay, NotStartedWithoutARing) {
    lostStringsBufferDestroy(record->ring);
    record->ring = nullptr;
    EXPECT_EQ(startLostStrings(record, output, WINDOW_START, 1, state), -1);
    EXPECT_EQ(getLostStringsThreadCounter(record->replayCounter), 0);
    EXPECT_EQ(getGlobalThreadCount(state), 0);
    EXPECT_EQ(record->references.load(), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The rotation thread
// ---------------------------------------------------------------------------

// A rotation command whose program could not be run is logged as a failure.
TEST(RotateLog, CommandThatCouldNotBeRunIsLoggedAsAFailure) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    RotationFlag* flag = rotationFlagNew();
    ASSERT_NE(flag, nullptr);
    flag->inProgress.store(1);
    RotateLogThreadData* data = rotateLogThreadDataInit("/nonexistent/logrotate /etc/x", flag, state);
    ASSERT_NE(data, nullptr);
    openlog("rotate-log", LOG_PERROR, LOG_USER);  // a copy of each line on stderr
    testing::internal::CaptureStderr();
    pthread_t thread;
    ASSERT_EQ(startCountedThread(state, &thread, rotateLog, data, "rotateLog"), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flag->inProgress.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (getGlobalThreadCount(state) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string logged = testing::internal::GetCapturedStderr();
    openlog(nullptr, 0, LOG_USER);  // the log's options as they were: no copy on stderr
    closelog();
    EXPECT_NE(logged.find("*rotateLog: command could not be run: /nonexistent/logrotate /etc/x"), std::string::npos)
        << logged;
    EXPECT_EQ(getGlobalThreadCount(state), 0);
    rotationFlagRelease(flag);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

// Whatever the rotation command does (prints, fails, cannot be started), the thread
// clears the caller's in-progress flag and gives back its reference to it.
TEST(RotateLog, ClearsTheInProgressFlagWhateverTheCommandDoes) {
    for (const char* command : {"true", "echo rotated", "false", "/nonexistent/logrotate /etc/x"}) {
        SCOPED_TRACE(command);
        GlobalThreadState* state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        RotationFlag* flag = rotationFlagNew();
        ASSERT_NE(flag, nullptr);
        flag->inProgress.store(1);
        RotateLogThreadData* data = rotateLogThreadDataInit(command, flag, state);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(flag->references.load(), 2);
        pthread_t thread;
        ASSERT_EQ(startCountedThread(state, &thread, rotateLog, data, "rotateLog"), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (getGlobalThreadCount(state) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(getGlobalThreadCount(state), 0);
        EXPECT_EQ(flag->inProgress.load(), 0);
        EXPECT_EQ(flag->references.load(), 1);
        rotationFlagRelease(flag);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
}
