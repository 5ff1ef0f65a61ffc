#include "core/global_thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/thread_support.h"

namespace {

struct StateFixture : ::testing::Test {
    GlobalThreadState* state = globalThreadStateInit();
    void SetUp() override { ASSERT_NE(state, nullptr); }
    void TearDown() override { EXPECT_EQ(globalThreadStateDestroy(state), 0); }
};

TEST_F(StateFixture, FreshRecordHoldsTheStartingValues) {
    EXPECT_EQ(getGlobalThreadState(state), 0);
    EXPECT_EQ(state->globalTestStatePauseAll, 201);
    EXPECT_EQ(getGlobalActiveHoppingProfileId(state), -1);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(getGlobalControlChannelState(state), SERVER_CONTROL_CHANNEL_CLOSED);
    EXPECT_EQ(getGlobalSocketState(state), SOCKET_STATE_CLOSED);
    EXPECT_EQ(getGlobalConnectionMethod(state), 0);
    EXPECT_EQ(getGlobalAgentRegistered(state), 0);
    EXPECT_EQ(getGlobalAgentUID(state), -1);
    EXPECT_EQ(getGlobalLostInterval(state), 0);
    EXPECT_EQ(getGlobalThreadCount(state), 0);
    EXPECT_EQ(state->reconnectionDelay, 10);
    EXPECT_EQ(state->globalPATestCount, 0);
    EXPECT_EQ(state->scanCommandTimestamp, 0u);
    EXPECT_EQ(state->wifiDeauthenticationReason, 0);
    EXPECT_EQ(state->tcpFallback, 0);
    EXPECT_NE(state->WiFiTiming, nullptr);
    // Read last: the getter resets it.
    EXPECT_EQ(getResetGlobalDisconnectionReason(state), 1);
}

TEST_F(StateFixture, SettersStoreWhatGettersRead) {
    EXPECT_EQ(setGlobalThreadState(state, 1), 0);
    EXPECT_EQ(getGlobalThreadState(state), 1);
    EXPECT_EQ(setGlobalActiveHoppingProfileId(state, 3), 0);
    EXPECT_EQ(getGlobalActiveHoppingProfileId(state), 3);
    EXPECT_EQ(setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED), 0);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(setGlobalControlChannelState(state, SERVER_CONTROL_CHANNEL_OPEN), 0);
    EXPECT_EQ(getGlobalControlChannelState(state), SERVER_CONTROL_CHANNEL_OPEN);
    EXPECT_EQ(setGlobalWebsocketConnection(state, SOCKET_STATE_OPEN), 0);
    EXPECT_EQ(getGlobalSocketState(state), SOCKET_STATE_OPEN);
    EXPECT_EQ(setGlobalConnectionMethod(state, 4), 0);
    EXPECT_EQ(getGlobalConnectionMethod(state), 4);
    EXPECT_EQ(setGlobalAgentRegistered(state, 1), 0);
    EXPECT_EQ(getGlobalAgentRegistered(state), 1);
    EXPECT_EQ(setGlobalAgentUID(state, 4711), 0);
    EXPECT_EQ(getGlobalAgentUID(state), 4711);
}

TEST_F(StateFixture, NegativeAgentUidIsIgnored) {
    ASSERT_EQ(setGlobalAgentUID(state, 12), 0);
    EXPECT_EQ(setGlobalAgentUID(state, -5), 0);
    EXPECT_EQ(getGlobalAgentUID(state), 12);
}

TEST_F(StateFixture, ThreadCountNeverGoesBelowZero) {
    EXPECT_EQ(decrementThreadCount(state), 0);
    EXPECT_EQ(getGlobalThreadCount(state), 0);
    EXPECT_EQ(incrementThreadCount(state), 0);
    EXPECT_EQ(incrementThreadCount(state), 0);
    EXPECT_EQ(decrementThreadCount(state), 0);
    EXPECT_EQ(getGlobalThreadCount(state), 1);
}

TEST_F(StateFixture, ThreadCountStaysExactUnderConcurrentUse) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) incrementThreadCount(state);
            for (int i = 0; i < 5000; ++i) decrementThreadCount(state);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(getGlobalThreadCount(state), 0);
}

TEST_F(StateFixture, DisconnectionReasonIsReadOnceThenBackToOne) {
    ASSERT_EQ(setGlobalDisconnectionReason(state, 0), 0);
    EXPECT_EQ(getResetGlobalDisconnectionReason(state), 0);
    EXPECT_EQ(getResetGlobalDisconnectionReason(state), 1);
}

struct LostIntervalCase {
    const char* reply;
    int stored;
};

class LostInterval : public StateFixture, public ::testing::WithParamInterface<LostIntervalCase> {};

TEST_P(LostInterval, ReplyDecidesTheStoredInterval) {
    ASSERT_EQ(setGlobalLostInterval(state, "{\"lost_interval\":77}"), 0);
    EXPECT_EQ(setGlobalLostInterval(state, GetParam().reply), 0);
    EXPECT_EQ(getGlobalLostInterval(state), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Replies, LostInterval,
                         ::testing::Values(LostIntervalCase{"{\"command\":1100,\"lost_interval\":250}", 250},
                                           LostIntervalCase{"{\"command\":1100}", 100},
                                           LostIntervalCase{"{\"lost_interval\":\"250\"}", 0},
                                           LostIntervalCase{"{\"lost_interval\":-3}", -3},
                                           LostIntervalCase{"{\"lost_interval\":2.5}", 0},
                                           LostIntervalCase{"[1,2]", 0}, LostIntervalCase{"not json", 0}));

TEST(GlobalThreadStateRecord, AbsentRecord) {
    EXPECT_EQ(globalThreadStateDestroy(nullptr), 0);
    EXPECT_EQ(setGlobalThreadState(nullptr, 1), -1);
    EXPECT_EQ(getGlobalThreadCount(nullptr), -1);
    EXPECT_EQ(getGlobalLostInterval(nullptr), -1);
    EXPECT_EQ(getGlobalAgentUID(nullptr), -2);
    EXPECT_EQ(getResetGlobalDisconnectionReason(nullptr), -2);
}

// A counted thread is in the count before it runs and out of it once it has left.
TEST_F(StateFixture, CountedThreadIsCountedFromCreationToItsLastAction) {
    static std::atomic<int> seenAtStart{-1};
    struct Arg {
        GlobalThreadState* state;
    } arg{state};
    pthread_t thread;
    ASSERT_EQ(startCountedThread(
                  state, &thread,
                  [](void* a) -> void* {
                      auto* s = static_cast<Arg*>(a)->state;
                      seenAtStart = getGlobalThreadCount(s);
                      while (!threadsMustStop(s, "unitTestThread")) waitUnlessStopping(s, "unitTestThread", 1);
                      leaveCountedThread(s, "unitTestThread");
                      return nullptr;
                  },
                  &arg, "unitTestThread"),
              0);
    EXPECT_EQ(getGlobalThreadCount(state), 1);
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(seenAtStart, 1);
    EXPECT_EQ(getGlobalThreadCount(state), 0);
}

}  // namespace
