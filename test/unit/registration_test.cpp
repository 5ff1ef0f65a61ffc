#include "communication/registration.h"
#include "communication/socket.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"

namespace {

// Nothing in the unit tests may set the machine's clock: every clock command of this
// binary goes to this recorder.
std::vector<std::vector<std::string>> clockCommands;
int clockStatus = 0;

int recordClockCommand(const std::vector<std::string>& argv, std::string* output) {
    clockCommands.push_back(argv);
    *output = "Sat Dec 12 18:00:00 UTC 2026\n";
    return clockStatus;
}

class ClockGuard : public ::testing::Environment {
public:
    void SetUp() override { setClockCommandRunner(recordClockCommand); }
};

::testing::Environment* const clockGuard = ::testing::AddGlobalTestEnvironment(new ClockGuard);

struct ClockCase {
    const char* name;
    int64_t agentMinusServer;
    bool differs;
};

class ClockTolerance : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockTolerance, OnlyMoreThanThreeMinutesCounts) {
    const uint64_t server = 1797100000000ULL;
    uint64_t agent = static_cast<uint64_t>(static_cast<int64_t>(server) + GetParam().agentMinusServer);
    EXPECT_EQ(clockDiffersTooMuch(agent, server), GetParam().differs);
}

INSTANTIATE_TEST_SUITE_P(Table, ClockTolerance,
                         ::testing::Values(ClockCase{"Equal", 0, false}, ClockCase{"ServerAhead180000", -180000, false},
                                           ClockCase{"ServerAhead180001", -180001, true},
                                           ClockCase{"ServerBehind180000", 180000, false},
                                           ClockCase{"ServerBehind180001", 180001, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SetSystemTime : public ::testing::Test {
protected:
    void SetUp() override {
        clockCommands.clear();
        clockStatus = 0;
        gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        output = sharedBufferInit();
        ASSERT_NE(output, nullptr);
        setGlobalAgentUID(gts, 7);
    }
    void TearDown() override {
        sharedBufferDestroy(output);
        globalThreadStateDestroy(gts);
    }
    int set(int agentUID, const std::string& message) { return setSystemTime(agentUID, message.c_str(), output, gts); }
    static std::string heartbeat(uint64_t timestamp) {
        return "{\"command\":1101,\"timestamp\":" + std::to_string(timestamp) + "}";
    }

    GlobalThreadState* gts = nullptr;
    SharedBuffer* output = nullptr;
};

TEST_F(SetSystemTime, SetsTheClockToTheServerSecondsOnlyWhenFarOff) {
    uint64_t now = getEpoch();
    EXPECT_EQ(set(7, heartbeat(now + 60000)), 0);
    EXPECT_TRUE(clockCommands.empty());

    uint64_t ahead = now + 600000;
    EXPECT_EQ(set(7, heartbeat(ahead)), 0);
    ASSERT_EQ(clockCommands.size(), 1u);
    EXPECT_EQ(clockCommands[0], (std::vector<std::string>{"timeout", "-s", "9", "-k", "3", "3", "date", "--set",
                                                          "@" + std::to_string(ahead / 1000)}));
    // A framed message gives the same time.
    EXPECT_EQ(set(7, "00046" + heartbeat(ahead)), 0);
    EXPECT_EQ(clockCommands.size(), 2u);
    EXPECT_EQ(output->count, 0);
}

TEST_F(SetSystemTime, FailedClockCommandStillSucceeds) {
    clockStatus = 1;
    EXPECT_EQ(set(7, heartbeat(getEpoch() - 600000)), 0);
    EXPECT_EQ(clockCommands.size(), 1u);
}

TEST_F(SetSystemTime, UnknownAgentOrRejectedTimeLeavesTheClock) {
    EXPECT_EQ(set(-1, heartbeat(getEpoch() + 600000)), 0);
    EXPECT_EQ(set(7, "not json"), 1);
    // Before 2024-11-27 12:00:01 and after 2038-01-19 03:14:06: refused, with an agent error.
    EXPECT_EQ(set(7, heartbeat(1732708800ULL * 1000)), 1);
    EXPECT_EQ(set(7, heartbeat(2147483647ULL * 1000)), 1);
    EXPECT_EQ(set(7, "{\"command\":1101}"), 1);
    EXPECT_TRUE(clockCommands.empty());
    EXPECT_EQ(output->count, 3);
}

TEST(RandomSleep, StaysWithinOneToTheDelay) {
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(getRandomSleep(gts));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 10);
    EXPECT_EQ(seen.size(), 10u);
    ASSERT_EQ(setReconnectionDelay(1, gts), 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(getRandomSleep(gts), 1);
    globalThreadStateDestroy(gts);
}

}  // namespace
