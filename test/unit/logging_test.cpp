#include "core/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int currentLevel() {
    int level = -99;
    EXPECT_EQ(getLoggingLevel(&level), 0);
    return level;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/qvlogginglevelXXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

struct FileCase {
    const char* content;
    int result;
    LoggingLevelInformation expected;
};

class LoggingLevelFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(LoggingLevelFile, MembersOfTheWrongTypeReadAsZero) {
    TempFile file(GetParam().content);
    LoggingLevelInformation information{9, 9, 9, 9, 9};
    EXPECT_EQ(readLoggingLevelInformationFile(file.path.c_str(), &information), GetParam().result);
    const LoggingLevelInformation& e = GetParam().expected;
    EXPECT_EQ(information.level, e.level);
    EXPECT_EQ(information.duration, e.duration);
    EXPECT_EQ(information.start_epoch, e.start_epoch);
    EXPECT_EQ(information.stop_epoch, e.stop_epoch);
    EXPECT_EQ(information.log_once, e.log_once);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoggingLevelFile,
    ::testing::Values(
        FileCase{R"({"level":2,"duration":60,"start_epoch":100,"stop_epoch":200,"log_once":true})", 0, {2, 60, 100, 200, 1}},
        FileCase{R"({"level":"2","duration":6.5,"log_once":1})", 0, {0, 0, 0, 0, 0}},
        FileCase{R"({"level":1,"log_once":false})", 0, {1, 0, 0, 0, 0}}, FileCase{"{}", 0, {0, 0, 0, 0, 0}},
        FileCase{"[1]", -1, {0, 0, 0, 0, 0}}, FileCase{"level=1", -1, {0, 0, 0, 0, 0}}));

TEST(LoggingLevelFile, NoFileReadsAsZero) {
    LoggingLevelInformation information{1, 1, 1, 1, 1};
    EXPECT_EQ(readLoggingLevelInformationFile(nullptr, &information), 0);
    EXPECT_EQ(information.level, 0);
    EXPECT_EQ(information.log_once, 0);
}

// The level thread's decisions, turn by turn, on a level record of its own.
struct LevelTurns : ::testing::Test {
    LoggingLevelType* saved = g_LoggingLevel;
    LoggingLevelControl control{};
    static inline int removals = 0;
    LoggingTurnContext context{nullptr, nullptr, [] { ++removals; }};
    static constexpr uint64_t NOW = 1800000000;

    void SetUp() override {
        g_LoggingLevel = loggingLevelTypeInit();
        ASSERT_NE(g_LoggingLevel, nullptr);
        ASSERT_EQ(setLoggingLevel(0), 0);
        loggingLevelControlInit(&control);
        removals = 0;
    }
    void TearDown() override {
        // The agent never frees its level record; a test's own one is freed here.
        pthread_rwlock_destroy(&g_LoggingLevel->lock);
        std::free(g_LoggingLevel);
        g_LoggingLevel = saved;
    }

    void turn(const LoggingLevelInformation& information, uint64_t now = NOW) {
        applyLoggingLevelInformation(&control, information, now, context);
    }
    // Turns until the level changes from `from`; the number of turns taken.
    int turnsUntilLevelLeaves(int from, const LoggingLevelInformation& information) {
        for (int n = 1; n <= 100; ++n) {
            turn(information);
            if (currentLevel() != from) return n;
        }
        return -1;
    }
};

TEST_F(LevelTurns, DurationRaisesTheLevelThenBringsItBack) {
    LoggingLevelInformation file{1, 60, 0, 0, 1};
    turn(file);
    EXPECT_EQ(currentLevel(), 1);
    // 60 s of 5-s turns, then the turn that ends it.
    EXPECT_EQ(turnsUntilLevelLeaves(1, file), 13);
    EXPECT_EQ(currentLevel(), 0);
    EXPECT_EQ(removals, 1);
    // With the file gone the next turn takes level 0 as the new file level.
    turn(LoggingLevelInformation{});
    EXPECT_EQ(control.applied, 0);
    EXPECT_EQ(currentLevel(), 0);
}

TEST_F(LevelTurns, DurationWithoutLogOnceRemovesNothing) {
    LoggingLevelInformation file{2, 10, 0, 0, 0};
    turn(file);
    EXPECT_EQ(currentLevel(), 2);
    EXPECT_GT(turnsUntilLevelLeaves(2, file), 0);
    EXPECT_EQ(removals, 0);
}

struct WindowCase {
    uint64_t start;
    uint64_t stop;
    int level;
};

class LevelWindow : public LevelTurns, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(LevelWindow, LevelHoldsOnlyInsideTheWindow) {
    turn(LoggingLevelInformation{2, 0, GetParam().start, GetParam().stop, 0});
    EXPECT_EQ(currentLevel(), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Windows, LevelWindow,
                         ::testing::Values(WindowCase{0, 0, 2}, WindowCase{LevelTurns::NOW - 10, LevelTurns::NOW + 10, 2},
                                           WindowCase{0, LevelTurns::NOW - 1, 0}, WindowCase{LevelTurns::NOW + 1, 0, 0},
                                           WindowCase{LevelTurns::NOW, LevelTurns::NOW, 2}));

TEST_F(LevelTurns, WindowThatOpensLaterAppliesTheLevelThen) {
    LoggingLevelInformation file{1, 0, NOW + 60, 0, 0};
    turn(file, NOW);
    EXPECT_EQ(currentLevel(), 0);
    turn(file, NOW + 60);
    EXPECT_EQ(currentLevel(), 1);
}

TEST_F(LevelTurns, ShortPartitionStopsLoggingUntilSpaceReturns) {
    const uint64_t size = 10000000000ULL;
    applyLogPartitionSpace(&control, "/var/log/x", 50000000, size);
    EXPECT_EQ(currentLevel(), -1);
    EXPECT_FALSE(control.diskAllowed);
    // Nothing the file asks for turns logging back on meanwhile.
    turn(LoggingLevelInformation{1, 0, 0, 0, 0});
    EXPECT_EQ(currentLevel(), -1);
    applyLogPartitionSpace(&control, "/var/log/x", 60000000, size);
    EXPECT_EQ(currentLevel(), -1);
    // The restart applies what was asked for in the meantime.
    applyLogPartitionSpace(&control, "/var/log/x", 5000000000ULL, size);
    EXPECT_TRUE(control.diskAllowed);
    EXPECT_EQ(currentLevel(), 1);
}

TEST_F(LevelTurns, WindowClosingWhileStoppedRestartsAtLevelZero) {
    const uint64_t size = 10000000000ULL;
    turn(LoggingLevelInformation{1, 0, 0, 0, 0});
    applyLogPartitionSpace(&control, "/p", 1000, size);
    turn(LoggingLevelInformation{1, 0, 0, NOW - 1, 0});
    EXPECT_EQ(currentLevel(), -1);
    applyLogPartitionSpace(&control, "/p", size / 2, size);
    EXPECT_EQ(currentLevel(), 0);
}

struct SpaceCase {
    uint64_t freeBytes;
    uint64_t size;
    bool allowed;
};

class LogPartition : public LevelTurns, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(LogPartition, BothLimitsMustHoldForLogging) {
    applyLogPartitionSpace(&control, "/p", GetParam().freeBytes, GetParam().size);
    EXPECT_EQ(control.diskAllowed, GetParam().allowed);
    EXPECT_EQ(currentLevel(), GetParam().allowed ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Space, LogPartition,
                         ::testing::Values(SpaceCase{99999999, 1000000000, false},      // below the bytes limit
                                           SpaceCase{200000000, 10000000000ULL, false},  // 2 %: below the share
                                           SpaceCase{100000000, 1000000000, true},       // on the limit: no stop
                                           SpaceCase{500000000, 1000000000, true},
                                           SpaceCase{0, 1000000000, true},               // unreadable: no change
                                           SpaceCase{1000, 0, true}));

// Setters and readers (the getter and the logger, which reads the level on every call)
// at the same time: every read sees one of the levels written, none is lost or torn.
TEST_F(LevelTurns, ConcurrentSettersAndReadersSeeOnlyWrittenLevels) {
    constexpr int rounds = 20000;
    std::atomic<int> badReads{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (setLoggingLevel((t + i) % 3) != 0) failures++;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                int level = -99;
                if (getLoggingLevel(&level) != 0) failures++;
                if (level < 0 || level > 2) badReads++;
                // A level-3 message is never written at levels 0-2, but its level is read.
                if (logPrint(3 << 8, "not written %d\n", i) != 0) failures++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    ASSERT_EQ(setLoggingLevel(2), 0);
    EXPECT_EQ(currentLevel(), 2);
}

}  // namespace
