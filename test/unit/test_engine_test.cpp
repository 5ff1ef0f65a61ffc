#include "tests/test_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "test_list_fixture.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

namespace {

std::string command(int id, int type, const std::string& extra = "") {
    return "{\"command\":1110,\"test_state\":201,\"qv_test_id\":" + std::to_string(id) +
           ",\"test_type\":" + std::to_string(type) + extra + "}";
}

struct Slot {
    const char* name;
    bool wireless;
    bool test;
    bool up;
};

struct PauseFixture : TestListFixture {
    void SetUp() override {
        TestListFixture::SetUp();
        if (HasFatalFailure()) return;
        setSlots({Slot{"eth0", false, true, true}, Slot{"", false, false, false}});
    }
    void setSlots(const std::vector<Slot>& slots) {
        for (int i = 0; i < 2; i++) {
            InterfaceInfo& info = state->interfacesInfo[i];
            std::memset(&info, 0, sizeof info);
            std::strcpy(info.name, slots[i].name);
            info.wireless = slots[i].wireless;
            info.test = slots[i].test;
            info.up = slots[i].up;
        }
    }
    TestStateListNode* node(int id, int type, const std::string& extra = "") {
        return addNode(command(id, type, extra));
    }
    // The test states of the 1310 messages queued since the start.
    std::vector<int> reportedStates() {
        std::vector<int> states;
        for (const std::string& message : takeMessagesSince(output, since)) {
            EXPECT_NE(message.find("\"command\":1310"), std::string::npos) << message;
            size_t at = message.find("\"test_state\":");
            states.push_back(at == std::string::npos ? -1 : std::stoi(message.substr(at + 13)));
        }
        return states;
    }
};

// ---- localPause: one turn of the wait for the server, the hopping thread and the interface.

struct LocalCase {
    const char* name;
    int nodeState;
    int lastReported;
    int hopping;          // 0: leave as made
    bool stopping;        // the agent shuts down
    bool interfaceUp;
    bool adHoc;
    int result;
    unsigned char stop;
    int lastReportedAfter;
    int nodeStateAfter;
    int hoppingAfter;     // 0: not checked
    std::vector<int> reported;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class LocalPauseTurn : public PauseFixture, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalPauseTurn, AnswersAndReportsOnce) {
    const LocalCase& c = GetParam();
    setSlots({Slot{"eth0", false, true, c.interfaceUp}, Slot{"", false, false, false}});
    TestStateListNode* n = node(7, 1);
    ASSERT_NE(n, nullptr);
    if (c.nodeState != 101) {
        ASSERT_EQ(setTestState(n, c.nodeState), 0);
    }
    if (c.hopping != 0) {
        ASSERT_EQ(setTestHoppingProfileState(n, c.hopping), 0);
    }
    if (c.stopping) {
        ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    }
    pingOptions_t options{};
    options.adHoc = c.adHoc;

    int testState = 0;
    int lastReported = c.lastReported;
    unsigned char stop = 0;
    EXPECT_EQ(localPause(&testState, &lastReported, &stop, n, "executePing", 1, &options, output, state), c.result);
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(lastReported, c.lastReportedAfter);
    EXPECT_EQ(getTestState(n), c.nodeStateAfter);
    if (c.hoppingAfter != 0) {
        EXPECT_EQ(getTestHoppingProfileState(n), c.hoppingAfter);
    }
    EXPECT_EQ(reportedStates(), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Turns, LocalPauseTurn,
    ::testing::Values(
        //        name                    node lastRep hop   stopping up    adHoc  res stop lastAfter nodeAfter hopAfter reported
        LocalCase{"StartReportsRunning", 101, 101, 0, false, true, false, 0, 0, 201, 201, 0, {201}},
        LocalCase{"RunningReportsNothing", 201, 201, 0, false, true, false, 0, 0, 201, 201, 0, {}},
        LocalCase{"ServerPauseReportsOnce", 204, 201, 0, false, true, false, 1, 0, 202, 202, 0, {202}},
        LocalCase{"StaysPausedSilently", 202, 202, 0, false, true, false, 1, 0, 202, 202, 0, {}},
        LocalCase{"ResumeReportsRunning", 205, 202, 0, false, true, false, 0, 0, 201, 201, 0, {201}},
        LocalCase{"ChangePendingNotPaused", 203, 201, 0, false, true, false, 0, 0, 201, 203, 0, {}},
        LocalCase{"StoppedTestEnds", 301, 201, 0, false, true, false, 0, 1, 201, 301, 0, {}},
        LocalCase{"ShutdownEnds", 201, 201, 0, true, true, false, 0, 1, 201, 201, 0, {}},
        LocalCase{"HoppingPauseAnswered", 201, 201, 204, false, true, false, 1, 0, 201, 201, 202, {}},
        LocalCase{"HoppingPausedWaits", 201, 201, 202, false, true, false, 1, 0, 201, 201, 202, {}},
        LocalCase{"HoppingResumeAnswered", 201, 201, 205, false, true, false, 0, 0, 201, 201, 201, {}},
        LocalCase{"InterfaceDownWaits", 201, 201, 0, false, false, false, 1, 0, 201, 201, 0, {}},
        LocalCase{"AdHocDoesNotWaitForInterface", 201, 201, 0, false, false, true, 0, 0, 201, 201, 0, {}},
        LocalCase{"AdHocWaitsForServerPause", 204, 201, 0, false, false, true, 1, 0, 202, 202, 0, {202}}),
    [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// ---- globalPause: one turn of the wait for a pause-all to end.

struct GlobalCase {
    const char* name;
    int pauseAll;
    int nodeState;
    bool stopping;
    bool requester;  // the node's own command asked for the pause
    int result;
    unsigned char stop;
    int statePauseAllAfter;
    unsigned char logOnceAfter;
};

void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.name; }

class GlobalPauseTurn : public PauseFixture, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(GlobalPauseTurn, WaitsAndMarksItselfPaused) {
    const GlobalCase& c = GetParam();
    TestStateListNode* n = node(8, 3, c.requester ? ",\"pause_other_tests\":true" : "");
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(setTestStatePauseAll(n, 201), 0);
    if (c.nodeState != 201) {
        ASSERT_EQ(setTestState(n, c.nodeState), 0);
    }
    ASSERT_EQ(setGlobalTestStatePauseAll(state, c.pauseAll), 0);
    if (c.stopping) {
        ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    }

    int testState = 0;
    unsigned char stop = 0;
    unsigned char logOnce = 1;
    EXPECT_EQ(globalPause(&testState, &stop, &logOnce, n, "executeHTTP", state), c.result);
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(getTestStatePauseAll(n), c.statePauseAllAfter);
    EXPECT_EQ(logOnce, c.logOnceAfter);
    EXPECT_EQ(reportedStates(), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Turns, GlobalPauseTurn,
    ::testing::Values(
        //         name                     pauseAll node stopping requester res stop pauseAllAfter logOnce
        GlobalCase{"NoPauseRequested", 201, 201, false, false, 0, 0, 201, 1},
        GlobalCase{"ReleasedAfterAnEnd", 205, 201, false, false, 0, 0, 201, 1},
        GlobalCase{"RunningTestWaits", 204, 201, false, false, 1, 0, 202, 0},
        GlobalCase{"ServerPauseGoesToLocalPause", 204, 204, false, false, 0, 0, 202, 0},
        GlobalCase{"ServerResumeGoesToLocalPause", 204, 205, false, false, 0, 0, 202, 0},
        GlobalCase{"StoppedTestEnds", 204, 301, false, false, 0, 1, 201, 0},
        GlobalCase{"ShutdownEnds", 204, 201, true, false, 0, 1, 202, 0},
        GlobalCase{"RequesterNeverWaitsForItself", 204, 201, false, true, 0, 0, 201, 1}),
    [](const ::testing::TestParamInfo<GlobalCase>& info) { return std::string(info.param.name); });

// ---- The interface a test uses.

struct InterfaceCase {
    const char* name;
    Slot first;
    Slot second;
    const char* interfaceType;  // null: none in the command
    int down;
};

void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }

class TestInterface : public PauseFixture, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(TestInterface, IsDownWhenItsSlotIsDownOrAbsent) {
    const InterfaceCase& c = GetParam();
    setSlots({c.first, c.second});
    std::string extra = c.interfaceType != nullptr ? std::string(",\"interface_type\":\"") + c.interfaceType + "\"" : "";
    TestStateListNode* n = node(9, 1, extra);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(isTestInterfaceDown(n, state), c.down);
}

const Slot WIRED_UP{"eth0", false, true, true};
const Slot WIRED_DOWN{"eth0", false, true, false};
const Slot WIFI_UP{"wlan0", true, false, true};
const Slot WIFI_DOWN{"wlan0", true, false, false};
const Slot WIFI_TEST_UP{"wlan0", true, true, true};
const Slot NONE{"", false, false, false};

INSTANTIATE_TEST_SUITE_P(
    Slots, TestInterface,
    ::testing::Values(InterfaceCase{"TestSlotUp", WIRED_UP, NONE, nullptr, 0},
                      InterfaceCase{"TestSlotDown", WIRED_DOWN, NONE, nullptr, 1},
                      InterfaceCase{"WiredUp", WIFI_DOWN, WIRED_UP, "wired", 0},
                      InterfaceCase{"WiredDown", WIRED_DOWN, WIFI_UP, "wired", 1},
                      InterfaceCase{"WirelessInSecondSlot", WIRED_DOWN, WIFI_UP, "wireless", 0},
                      InterfaceCase{"WirelessTestSlotSecond", NONE, WIFI_TEST_UP, nullptr, 0},
                      InterfaceCase{"WiredOnWirelessOnlyAgent", WIFI_UP, NONE, "wired", 1},
                      InterfaceCase{"NoSlots", NONE, NONE, nullptr, 1},
                      InterfaceCase{"UnknownType", WIRED_UP, WIFI_UP, "ethernet", 1}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

// ---- pauseOtherTests.

TEST_F(PauseFixture, PauseOthersWithoutTheFlagDoesNothing) {
    TestStateListNode* self = node(1, 1);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(pauseOtherTestsEvery(list, ParsedCommand(command(1, 1)).json, self, state, 0), 0);
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 201);
}

TEST_F(PauseFixture, PauseOthersSkipsItselfAndTheTestsThatNeverPause) {
    std::string extra = ",\"pause_other_tests\":true";
    TestStateListNode* paused = node(2, 3);
    TestStateListNode* iperf = node(3, 5);
    TestStateListNode* scheduled = node(4, 2, ",\"schedule_type\":\"scheduled\"");
    TestStateListNode* self = node(1, 1, extra);
    ASSERT_TRUE(paused && iperf && scheduled && self);
    ASSERT_EQ(setTestStatePauseAll(paused, 202), 0);
    EXPECT_EQ(pauseOtherTestsEvery(list, ParsedCommand(command(1, 1, extra)).json, self, state, 0), 0);
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 204);
}

TEST_F(PauseFixture, PauseOthersGivesUpOnARunningTestAndStillRuns) {
    std::string extra = ",\"pause_other_tests\":true";
    TestStateListNode* running = node(2, 3);
    TestStateListNode* self = node(1, 1, extra);
    ASSERT_TRUE(running && self);
    EXPECT_EQ(pauseOtherTestsEvery(list, ParsedCommand(command(1, 1, extra)).json, self, state, 0), 0);
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 204);
}

TEST_F(PauseFixture, PauseOthersRequestsNothingWhenItsInterfaceIsDown) {
    setSlots({WIRED_DOWN, NONE});
    std::string extra = ",\"pause_other_tests\":true";
    TestStateListNode* self = node(1, 1, extra);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(pauseOtherTestsEvery(list, ParsedCommand(command(1, 1, extra)).json, self, state, 0), 0);
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 201);
}

// The wait for the others ends soon after the requesting test must end, however long its
// trials would still take: a test that never pauses keeps it waiting until then. Trials of
// 10 s here, so that the end of a trial is far from the end of a slice.
constexpr int PAUSE_TRIAL_SECONDS = 10;

struct PauseWaitEndCase {
    const char* name;
    int afterMs;     // when the end comes, from the start of the wait
    bool agentStops; // the agent stops instead of the test being stopped
};

void PrintTo(const PauseWaitEndCase& c, std::ostream* os) { *os << c.name; }

class PauseOthersWaitEnd : public PauseFixture, public ::testing::WithParamInterface<PauseWaitEndCase> {};

struct PauseWaitEnder {
    PauseOthersWaitEnd* fixture;
    TestStateListNode* self;
    const PauseWaitEndCase* c;
};

void* endPauseWaitLater(void* arg) {
    auto* ender = static_cast<PauseWaitEnder*>(arg);
    usleep(static_cast<useconds_t>(ender->c->afterMs) * 1000);
    if (ender->c->agentStops) {
        setGlobalThreadState(ender->fixture->state, 1);
    } else {
        setTestState(ender->self, 301);
    }
    return nullptr;
}

TEST_P(PauseOthersWaitEnd, EndsWithinASecondOfTheEnd) {
    const PauseWaitEndCase& c = GetParam();
    std::string extra = ",\"pause_other_tests\":true";
    TestStateListNode* running = node(2, 3);
    TestStateListNode* self = node(1, 1, extra);
    ASSERT_TRUE(running && self);
    PauseWaitEnder ender{this, self, &c};
    pthread_t thread;
    bool later = c.afterMs > 0;
    if (later) {
        ASSERT_EQ(pthread_create(&thread, nullptr, endPauseWaitLater, &ender), 0);
    } else {
        endPauseWaitLater(&ender);
    }
    uint64_t start = getMonotonicMs();
    EXPECT_EQ(pauseOtherTestsEvery(list, ParsedCommand(command(1, 1, extra)).json, self, state,
                                   PAUSE_TRIAL_SECONDS),
              0);
    uint64_t took = getMonotonicMs() - start;
    if (later) pthread_join(thread, nullptr);
    // Slices of a second: at most a slice past the end, with room for a busy machine; a
    // wait that looked only between trials would last to the trial's end, 10 s or 20 s
    // from the start (the five trials would take 50 s).
    EXPECT_LT(took, static_cast<uint64_t>(c.afterMs) + 4000) << "the wait took " << took << " ms";
    // The pause stands until the test's own end releases it.
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 204);
}

INSTANTIATE_TEST_SUITE_P(Ends, PauseOthersWaitEnd,
                         ::testing::Values(PauseWaitEndCase{"StoppedBeforeTheWait", 0, false},
                                           PauseWaitEndCase{"StoppedInTheFirstPause", 1500, false},
                                           PauseWaitEndCase{"StoppedInTheSecondPause", 11500, false},
                                           PauseWaitEndCase{"AgentStopsInTheWait", 1500, true}),
                         [](const ::testing::TestParamInfo<PauseWaitEndCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The test thread.

// Starts the thread of a new test of `type` and waits until it has left.
bool runTestThread(PauseFixture* f, const std::string& testCommand) {
    TestThreadData* record = testThreadDataInit(f->output, testCommand.c_str(), f->list, f->state);
    if (record == nullptr) return false;
    pthread_t thread;
    if (startCountedThread(f->state, &thread, executeTest, record, "executeTest") != 0) return false;
    for (int i = 0; i < 3000 && getGlobalThreadCount(f->state) != 0; i++) usleep(10000);
    return getGlobalThreadCount(f->state) == 0;
}

struct ThreadCase {
    const char* name;
    std::string command;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class TestThreadEnd : public PauseFixture, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(TestThreadEnd, ReleasesPauseAllAndRemovesItsNodeWithoutReporting) {
    ASSERT_EQ(setGlobalTestStatePauseAll(state, 204), 0);
    ASSERT_TRUE(runTestThread(this, GetParam().command));
    EXPECT_EQ(getGlobalTestStatePauseAll(state), 205);
    EXPECT_EQ(getTestStateListCount(list), 0);
    EXPECT_EQ(reportedStates(), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Types, TestThreadEnd,
    ::testing::Values(ThreadCase{"PortTypeSix", command(5, 6)},
                      ThreadCase{"UnknownType", command(5, 77)},
                      ThreadCase{"PingTypeAsText", command(5, 1, ",\"ping_type\":\"2\"")}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// ---- The ping executor's own results, through the test thread.

struct PingRunCase {
    const char* name;
    std::string extra;
    std::vector<std::string> codes;  // the 1311 error codes in order, then the 1310 states
};

void PrintTo(const PingRunCase& c, std::ostream* os) { *os << c.name; }

class PingExecutorRun : public PauseFixture, public ::testing::WithParamInterface<PingRunCase> {};

// The test state or the error code of every queued message, in order.
std::vector<std::string> outline(const std::vector<std::string>& messages) {
    std::vector<std::string> result;
    for (const std::string& m : messages) {
        size_t state = m.find("\"test_state\":");
        size_t code = m.find("\"error_code\":");
        if (m.find("\"command\":1310") != std::string::npos && state != std::string::npos) {
            result.push_back("1310 " + m.substr(state + 13, 3));
        } else if (m.find("\"command\":1311") != std::string::npos && code != std::string::npos) {
            size_t sequence = m.find("\"sequence_number\":");
            result.push_back("1311 " + m.substr(code + 13, 3) + " #" + m.substr(sequence + 18, 1));
        } else {
            result.push_back(m);
        }
    }
    return result;
}

TEST_P(PingExecutorRun, ReportsItsErrorAndEndsAtTheCount) {
    const PingRunCase& c = GetParam();
    if (c.codes.size() > 3 && access("/usr/bin/qvping5", F_OK) == 0) GTEST_SKIP() << "the ping tool is installed";
    ASSERT_TRUE(runTestThread(this, command(5, 1, c.extra)));
    EXPECT_EQ(outline(takeMessagesSince(output, since)), c.codes);
    EXPECT_EQ(getTestStateListCount(list), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ping, PingExecutorRun,
    ::testing::Values(
        PingRunCase{"OptionsInvalid", ",\"target\":\"192.0.2.1\",\"timeout\":3601,\"count\":1",
                    {"1310 201", "1311 187 #0", "1310 301"}},
        PingRunCase{"TargetRefused", ",\"target\":\"-f\",\"count\":1", {"1310 201", "1311 186 #0", "1310 301"}},
        PingRunCase{"NoGateway", ",\"target\":\"_gateway_\",\"count\":1", {"1310 201", "1311 188 #0", "1310 301"}},
        PingRunCase{"AdHocInterfaceDown", ",\"target\":\"192.0.2.1\",\"ad_hoc\":true,\"interface_type\":\"wireless\",\"count\":1",
                    {"1310 201", "1311 185 #0", "1310 301"}},
        // Without the tool the server hears why, once per interval.
        PingRunCase{"ToolMissing", ",\"target\":\"127.0.0.1\",\"interval\":1,\"count\":2",
                    {"1310 201", "1311 197 #0", "1311 197 #1", "1310 301"}}),
    [](const ::testing::TestParamInfo<PingRunCase>& info) { return std::string(info.param.name); });

// ---- The port executor's own results: refused before any tool runs, and a missing tool.

class PortExecutorRun : public PauseFixture, public ::testing::WithParamInterface<PingRunCase> {};

TEST_P(PortExecutorRun, ReportsItsErrorAsTypeOneAndEndsAtTheCount) {
    const PingRunCase& c = GetParam();
    if (c.name == std::string("ToolMissing") && access("/usr/bin/port_test", F_OK) == 0) {
        GTEST_SKIP() << "the port tool is installed";
    }
    ASSERT_TRUE(runTestThread(this, command(5, 1, c.extra)));
    std::vector<std::string> messages = takeMessagesSince(output, since);
    EXPECT_EQ(outline(messages), c.codes);
    for (const std::string& m : messages) EXPECT_NE(m.find("\"test_type\":1,"), std::string::npos) << m;
    EXPECT_EQ(getTestStateListCount(list), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Port, PortExecutorRun,
    ::testing::Values(
        PingRunCase{"OptionsInvalid", ",\"ping_type\":4,\"target\":\"192.0.2.1\",\"timeout\":3601,\"count\":1",
                    {"1310 201", "1311 141 #0", "1310 301"}},
        PingRunCase{"TargetSubstitution", ",\"ping_type\":4,\"target\":\"$(touch /tmp/x)\",\"count\":1",
                    {"1310 201", "1311 140 #0", "1310 301"}},
        PingRunCase{"TargetOption", ",\"ping_type\":3,\"target\":\"-I\",\"count\":1",
                    {"1310 201", "1311 140 #0", "1310 301"}},
        PingRunCase{"FlagsRefused", ",\"ping_type\":3,\"target\":\"h\",\"flags\":\"-S;id\",\"count\":1",
                    {"1310 201", "1311 140 #0", "1310 301"}},
        PingRunCase{"PingTypeFive", ",\"ping_type\":5,\"target\":\"h\",\"interval\":1,\"count\":2",
                    {"1310 201", "1311 140 #0", "1311 140 #1", "1310 301"}},
        PingRunCase{"AdHocInterfaceDown",
                    ",\"ping_type\":4,\"target\":\"192.0.2.1\",\"ad_hoc\":true,\"interface_type\":\"wireless\",\"count\":1",
                    {"1310 201", "1311 139 #0", "1310 301"}},
        // stdbuf cannot run the tool: the server hears why, once per interval.
        PingRunCase{"ToolMissing", ",\"ping_type\":4,\"target\":\"127.0.0.1\",\"interval\":1,\"count\":2",
                    {"1310 201", "1311 148 #0", "1311 148 #1", "1310 301"}}),
    [](const ::testing::TestParamInfo<PingRunCase>& info) { return std::string(info.param.name); });

// ---- The DNS executor's own results: refused before dig runs.

class DnsExecutorRun : public PauseFixture, public ::testing::WithParamInterface<PingRunCase> {};

TEST_P(DnsExecutorRun, ReportsItsErrorAsTypeTwoAndEndsAtTheCount) {
    const PingRunCase& c = GetParam();
    ASSERT_TRUE(runTestThread(this, command(5, 2, c.extra)));
    std::vector<std::string> messages = takeMessagesSince(output, since);
    EXPECT_EQ(outline(messages), c.codes);
    for (const std::string& m : messages) EXPECT_NE(m.find("\"test_type\":2,"), std::string::npos) << m;
    EXPECT_EQ(getTestStateListCount(list), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dns, DnsExecutorRun,
    ::testing::Values(
        PingRunCase{"OptionsInvalid", ",\"target\":\"mon\",\"interval\":86401,\"count\":1",
                    {"1310 201", "1311 292 #0", "1310 301"}},
        PingRunCase{"NoTarget", ",\"count\":1", {"1310 201", "1311 291 #0", "1310 301"}},
        PingRunCase{"TargetSubstitution", ",\"target\":\"$(touch /tmp/x)\",\"count\":1",
                    {"1310 201", "1311 291 #0", "1310 301"}},
        PingRunCase{"ServerRefused", ",\"target\":\"mon\",\"dns_server\":\"a;b\",\"interval\":1,\"count\":2",
                    {"1310 201", "1311 291 #0", "1311 291 #1", "1310 301"}},
        PingRunCase{"AdHocInterfaceDown",
                    ",\"target\":\"mon\",\"ad_hoc\":true,\"interface_type\":\"wireless\",\"count\":2,"
                    "\"last_sequence\":0",
                    {"1310 201", "1311 290 #1", "1310 301"}}),
    [](const ::testing::TestParamInfo<PingRunCase>& info) { return std::string(info.param.name); });

TEST_F(PauseFixture, AStopCutsTheIntervalShort) {
    if (access("/usr/bin/qvping5", F_OK) == 0) GTEST_SKIP() << "the ping tool is installed";
    TestThreadData* record =
        testThreadDataInit(output, command(5, 1, ",\"target\":\"127.0.0.1\",\"interval\":60").c_str(), list, state);
    ASSERT_NE(record, nullptr);
    TestStateListNode* n = record->node;
    pthread_t thread;
    ASSERT_EQ(startCountedThread(state, &thread, executeTest, record, "executeTest"), 0);
    // The missing tool is reported at once; then the test sleeps its interval.
    for (int i = 0; i < 3000 && getTestState(n) != 201; i++) usleep(10000);
    usleep(300000);
    ASSERT_EQ(setTestState(n, 301), 0);
    uint64_t stopped = getEpoch();
    for (int i = 0; i < 3000 && getGlobalThreadCount(state) != 0; i++) usleep(10000);
    ASSERT_EQ(getGlobalThreadCount(state), 0);
    // Within a turn: ten times that, still far below the 60-s interval.
    EXPECT_LT(getEpoch() - stopped, 10000u);
    EXPECT_EQ(outline(takeMessagesSince(output, since)),
              (std::vector<std::string>{"1310 201", "1311 197 #0", "1310 301"}));
}

TEST_F(PauseFixture, PathAnalysisCountNeverGoesBelowZero) {
    EXPECT_EQ(decrementPATestCount(state), 0);
    EXPECT_EQ(getGlobalPATestCount(state), 0);
    EXPECT_EQ(incrementPATestCount(state), 0);
    EXPECT_EQ(incrementPATestCount(state), 0);
    EXPECT_EQ(decrementPATestCount(state), 0);
    EXPECT_EQ(getGlobalPATestCount(state), 1);
}

}  // namespace
