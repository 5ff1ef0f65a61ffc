#include "core/router.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "communication/heartbeat.h"
#include "communication/registration.h"
#include "communication/socket.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/terminal_sessions.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

namespace {

using namespace std::chrono_literals;

constexpr int AGENT = 42;

std::string testCommand(int state, int id, int type, const std::string& extra = "") {
    return "{\"command\":1110,\"test_state\":" + std::to_string(state) + ",\"qv_test_id\":" + std::to_string(id) +
           ",\"test_type\":" + std::to_string(type) + extra + "}";
}

std::string agentError(const std::string& text) {
    return "{\"command\":1350,\"agent_id\":" + std::to_string(AGENT) +
           ",\"timestamp\":T,\"error_code\":500,\"error_message\":\"" + text + "\",\"lost\":0}";
}

std::string stateMessage(int type, int id, int state) {
    return "{\"command\":1310,\"test_type\":" + std::to_string(type) + ",\"qv_test_id\":" + std::to_string(id) +
           ",\"test_state\":" + std::to_string(state) + ",\"agent_id\":" + std::to_string(AGENT) + ",\"timestamp\":T}";
}

std::string registrationReply(const std::string& agentMember, const std::string& extra = "") {
    // The server's time is the agent's own, so the clock is never a matter.
    return "{\"command\":1100" + agentMember + ",\"timestamp\":" + std::to_string(getEpoch()) + extra + "}";
}

// Stands in for the test thread: records the command it was started with and ends the
// way every test thread ends.
std::mutex startedMutex;
std::vector<std::string> startedCommands;

void* recordingTestThread(void* arg) {
    pthread_detach(pthread_self());
    auto* data = static_cast<TestThreadData*>(arg);
    GlobalThreadState* state = data->globalThreadState;
    {
        std::lock_guard<std::mutex> lock(startedMutex);
        startedCommands.emplace_back(data->testJsonString);
    }
    deleteTestStateListNode(data);
    leaveCountedThread(state, "recordingTestThread");
    return nullptr;
}

// A terminal session of a plain shell that expires after two idle seconds.
void* shellSessionThread(void* arg) {
    pthread_detach(pthread_self());
    runPtySession(static_cast<PtyThreadData*>(arg), {2, {"/bin/sh"}, 1000, 1000});
    return nullptr;
}

// Waits for what normally comes within milliseconds; the bound only ends a wait that
// would never end (under ThreadSanitizer beside the other suites, a started test's
// thread has taken over 5 s to end).
template <class Condition>
bool waitFor(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

struct RouterFixture : ::testing::Test {
    // The interfaces the configuration-state reports describe: none unless a test adds them.
    FakeInterfaceSystem fake;
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* input = sharedBufferInit();
    SharedBuffer* output = sharedBufferInit();
    TestStateList* list = testStateListInit();
    PtyList* ptys = ptyListInit();
    ServerHeartbeatData* silence = serverHeartbeatDataInit(state);
    RouterContext router{};
    std::thread routerThread;
    std::atomic<bool> routerEnded{false};
    std::vector<TestThreadData*> presetTests;
    uint64_t since = getEpoch();

    void SetUp() override {
        ASSERT_TRUE(state && input && output && list && ptys && silence);
        router.inputBuffer = input;
        router.outputBuffer = output;
        router.testStateList = list;
        router.ptyList = ptys;
        router.serverHeartbeatData = silence;
        router.globalThreadState = state;
        router.environment = "default";
        router.storedAgentUID = -1;
        router.testThread = recordingTestThread;
        {
            std::lock_guard<std::mutex> lock(startedMutex);
            startedCommands.clear();
        }
    }

    // The agent as after its first registration reply.
    void registered() {
        router.storedAgentUID = AGENT;
        ASSERT_EQ(setGlobalAgentUID(state, AGENT), 0);
    }

    void start() {
        routerThread = std::thread([this] {
            runRouter(&router, false);
            routerEnded = true;
        });
    }

    // Queues `text` and waits until the router has handled it.
    void feed(const std::string& text) {
        post(text);
        // Threads the message started have ended (the heartbeat thread runs on).
        int heartbeat = router.heartbeatStarted ? 1 : 0;
        ASSERT_TRUE(waitFor([&] { return getGlobalThreadCount(state) == heartbeat; })) << text;
    }

    // Hands one message to the router and waits until it has been routed.
    void post(const std::string& text) {
        ASSERT_EQ(insertData(input, text.c_str()), 0);
        ASSERT_TRUE(waitFor([this] {
            pthread_mutex_lock(&input->mutex);
            int count = input->count;
            pthread_mutex_unlock(&input->mutex);
            return count == 0;
        })) << text;
    }

    std::vector<std::string> sent() { return takeMessagesSince(output, since); }
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> lock(startedMutex);
        std::vector<std::string> commands = startedCommands;
        startedCommands.clear();
        return commands;
    }
    int silenceSeconds() {
        pthread_mutex_lock(&silence->mutex);
        int seconds = silence->seconds;
        pthread_mutex_unlock(&silence->mutex);
        return seconds;
    }
    void setSilenceSeconds(int seconds) {
        pthread_mutex_lock(&silence->mutex);
        silence->seconds = seconds;
        pthread_mutex_unlock(&silence->mutex);
    }

    // A test already running with ping options, in `testState`.
    TestStateListNode* preset(int id, int testState, pingOptions_t* options) {
        TestThreadData* record = testThreadDataInit(output, testCommand(201, id, 1).c_str(), list, state);
        if (record == nullptr) return nullptr;
        presetTests.push_back(record);
        setTestStateOptions(record->node, options);
        if (testState != 201) setTestState(record->node, testState);
        return record->node;
    }
    void removePresets() {
        for (TestThreadData* record : presetTests) EXPECT_EQ(deleteTestStateListNode(record), 0);
        presetTests.clear();
    }

    void TearDown() override {
        if (routerThread.joinable()) {
            requestRouterStop(&router);
            routerThread.join();
        }
        removePresets();
        setGlobalThreadState(state, 1);
        if (router.heartbeatStarted) pthread_join(router.heartbeatThread, nullptr);
        EXPECT_TRUE(waitFor([this] { return getGlobalThreadCount(state) == 0; }));
        serverHeartbeatDataDestroy(silence);
        EXPECT_EQ(ptyListDestroy(ptys), 0);
        EXPECT_EQ(testStateListDestroy(list), 0);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(sharedBufferDestroy(input), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
};

TEST_F(RouterFixture, ServerSentStoppedStateIsAnsweredWithAnAgentError) {
    registered();
    start();
    feed(testCommand(301, 5, 1));
    EXPECT_EQ(sent(), std::vector<std::string>{agentError("*main: Missing/Invalid test state: 301 (testID: 5, testType: 1)")});
    EXPECT_TRUE(started().empty());
}

TEST_F(RouterFixture, InvalidStateIdAndTypeGiveThreeErrorsInOrder) {
    registered();
    start();
    feed(testCommand(7, 0, 11));
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          agentError("*validateCommandStateTransition: Missing/Invalid test state: 7 (testID: 0, testType: 11)"),
                          agentError("*validateCommandStateTransition: Missing/Invalid test ID: 0 (state: 7, testType: 11)"),
                          agentError("*validateCommandStateTransition: Missing/Invalid test type: 11 (testID: 0, state: 7)")}));
    EXPECT_TRUE(started().empty());
}

TEST_F(RouterFixture, StopOfAnUnknownTestIsAnsweredWithABareStopped) {
    registered();
    start();
    feed(testCommand(299, 5, 1, ",\"target\":\"x\""));
    pingOptions_t options{};
    preset(6, 201, &options);  // a list that holds other tests answers the same
    feed(testCommand(299, 5, 3));
    EXPECT_EQ(sent(), (std::vector<std::string>{stateMessage(1, 5, 301), stateMessage(3, 5, 301)}));
}

struct SilenceCase {
    const char* name;
    std::string message;
    bool resetsTimer;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class RouterSilence : public RouterFixture, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(RouterSilence, OnlyObjectsForTheAgentCountAsSignOfLife) {
    registered();
    start();
    setSilenceSeconds(7);
    feed(GetParam().message);
    EXPECT_EQ(silenceSeconds(), GetParam().resetsTimer ? 0 : 7);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(started().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RouterSilence,
    ::testing::Values(SilenceCase{"ServerHeartbeat", "{\"command\":1101,\"timestamp\":" + std::to_string(getEpoch()) + "}", true},
                      SilenceCase{"VersionDigitIgnored", "{\"command\":3101,\"timestamp\":" + std::to_string(getEpoch()) + "}", true},
                      SilenceCase{"UnknownCode", "{\"command\":1199}", true},
                      SilenceCase{"ServerError", "{\"command\":1150,\"message\":\"bad\"}", true},
                      SilenceCase{"ForTheServer", "{\"command\":1310,\"test_state\":101,\"qv_test_id\":5,\"test_type\":1}", false},
                      SilenceCase{"DestinationZero", "{\"command\":1010}", false},
                      SilenceCase{"NoCommand", "{\"test_state\":101}", false},
                      SilenceCase{"NotJson", "{\"command\":1110,", false},
                      SilenceCase{"NotAnObject", "[1101]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterFixture, MessagesAfterADroppedOneAreStillHandled) {
    registered();
    start();
    feed("not json");
    feed("{\"command\":1199}");
    feed(testCommand(101, 8, 2));
    EXPECT_EQ(started(), std::vector<std::string>{testCommand(101, 8, 2)});
}

TEST_F(RouterFixture, TerminateEndsTheRouter) {
    registered();
    start();
    feed("{\"command\":1142}");
    ASSERT_TRUE(waitFor([this] { return routerEnded.load(); }));
    routerThread.join();
    // Nothing consumes the input any more.
    ASSERT_EQ(insertData(input, testCommand(101, 9, 1).c_str()), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(started().empty());
}

// While the router runs it is the input buffer's consumer: a reader's message that finds
// the buffer full waits for room (a router held up by a message makes none) and is routed
// after the messages before it; once the router has ended, a waiting message is let go.
TEST_F(RouterFixture, AReaderWaitsForRoomWhileTheRouterRunsAndIsLetGoOnceItEnds) {
    registered();
    start();
    // The test list's lock held here holds the router up at its first test command.
    struct HeldLock {
        pthread_rwlock_t* lock;
        bool held;
        void release() {
            if (held) pthread_rwlock_unlock(lock);
            held = false;
        }
        ~HeldLock() { release(); }
    } held{&list->lock, pthread_rwlock_wrlock(&list->lock) == 0};
    ASSERT_TRUE(held.held);
    ASSERT_EQ(insertData(input, testCommand(101, 7, 2).c_str()), 0);
    ASSERT_TRUE(waitFor([this] {
        pthread_mutex_lock(&input->mutex);
        bool taken = input->readIndex == 1;
        pthread_mutex_unlock(&input->mutex);
        return taken;
    }));
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(input, "{\"command\":1199}"), 0);
    std::atomic<int> queued{-2};
    std::thread reader([&] { queued = insertDataWaiting(input, testCommand(101, 8, 2).c_str()); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(queued.load(), -2);  // waits for room
    held.release();
    reader.join();
    EXPECT_EQ(queued.load(), 0);
    ASSERT_TRUE(waitFor([this] {
        pthread_mutex_lock(&input->mutex);
        int count = input->count;
        pthread_mutex_unlock(&input->mutex);
        return count == 0 && getGlobalThreadCount(state) == 0;
    }));
    // Both tests started (their threads record themselves in any order).
    std::vector<std::string> tests = started();
    std::sort(tests.begin(), tests.end());
    EXPECT_EQ(tests, (std::vector<std::string>{testCommand(101, 7, 2), testCommand(101, 8, 2)}));

    feed("{\"command\":1142}");
    ASSERT_TRUE(waitFor([this] { return routerEnded.load(); }));
    routerThread.join();
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(input, "{\"command\":1199}"), 0);
    EXPECT_EQ(insertDataWaiting(input, testCommand(101, 9, 2).c_str()), 1);
}

TEST_F(RouterFixture, StopRequestEndsTheRouter) {
    start();
    requestRouterStop(&router);
    EXPECT_TRUE(waitFor([this] { return routerEnded.load(); }));
}

TEST_F(RouterFixture, StopAllTestsStopsEveryTest) {
    registered();
    pingOptions_t options{};
    TestStateListNode* first = preset(5, 201, &options);
    TestStateListNode* second = preset(6, 202, &options);
    ASSERT_TRUE(first && second);
    start();
    feed("{\"command\":1141}");
    EXPECT_EQ(getTestState(first), 301);
    EXPECT_EQ(getTestState(second), 301);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RouterFixture, SystemCommandRunsInACountedThreadOfItsOwn) {
    registered();
    start();
    // No wrapper program is installed here: the command ends in 695 without running.
    feed("{\"command\":1113,\"system_command\":\"uptime\",\"qv_test_id\":3}");
    ASSERT_TRUE(waitFor([this] { return getGlobalThreadCount(state) == 0; }));
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "{\"command\":1313,\"command_state\":201,\"agent_id\":42,\"timestamp\":T}",
                          "{\"command\":1313,\"command_state\":301,\"error_code\":695,\"error_code_aux\":0,"
                          "\"error_message\":\"popen failed\",\"agent_id\":42,\"timestamp\":T}"}));
}

// The terminal data of a session as the server receives it, unescaped.
std::string terminalOutput(const std::vector<std::string>& messages, uint64_t sessionID) {
    std::string text;
    const std::string mark = "\"session_id\":" + std::to_string(sessionID) + ",";
    for (const std::string& message : messages) {
        size_t start = message.find("\"data\":\"");
        if (message.find(mark) == std::string::npos || start == std::string::npos) continue;
        start += 8;
        std::string escaped = message.substr(start, message.rfind('"') - start);
        char* plain = g_uri_unescape_string(escaped.c_str(), nullptr);
        if (plain != nullptr) text += plain;
        g_free(plain);
    }
    return text;
}

TEST_F(RouterFixture, TerminalDataOpensASessionAndThenReachesItsShell) {
    registered();
    router.ptyThread = shellSessionThread;
    start();
    post("{\"command\":1114,\"session_id\":77,\"rows\":30,\"cols\":100,\"data\":\"echo%20typed%0A\"}");
    ASSERT_TRUE(waitFor([this] {
        pthread_rwlock_rdlock(&ptys->lock);
        bool ready = false;
        if (ptys->head != nullptr) {
            pthread_rwlock_rdlock(&ptys->head->lock);  // the node's lock guards its terminal
            ready = ptys->head->terminal >= 0;
            pthread_rwlock_unlock(&ptys->head->lock);
        }
        pthread_rwlock_unlock(&ptys->lock);
        return ready;
    }));
    std::string seen;
    post("{\"command\":1114,\"session_id\":77,\"data\":\"stty%20size%3B%20echo%20%24TERM%0A\"}");
    EXPECT_TRUE(waitFor([&] {
        seen += terminalOutput(takeQueuedMessages(output), 77);
        return seen.find("30 100") != std::string::npos && seen.find("xterm-color") != std::string::npos;
    })) << seen;
    // The opening message's keys were not typed.
    EXPECT_EQ(seen.find("typed"), std::string::npos) << seen;
    feed("{\"command\":1114,\"session_id\":77,\"data\":\"exit%0A\"}");
    EXPECT_TRUE(waitFor([this] { return getGlobalThreadCount(state) == 0; }));
    EXPECT_EQ(ptys->head, nullptr);
}

TEST_F(RouterFixture, AccessPointScanRequestIsAnsweredByItsThread) {
    registered();
    start();
    // A key that is no interface name scans nothing; the answer still goes out.
    feed("{\"command\":1120,\"key\":\"wlan0; reboot\"}");
    EXPECT_EQ(sent(), std::vector<std::string>{"{\"command\":1320,\"timestamp\":T,\"agent_id\":" +
                                               std::to_string(AGENT) + ",\"access_points\":null}"});
    EXPECT_EQ(getGlobalThreadCount(state), 0);
}

// ---- Registration replies.

TEST_F(RouterFixture, InvalidRegistrationReplyReconnectsWithoutAnError) {
    ASSERT_EQ(setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED), 0);
    start();
    feed(registrationReply(",\"agent_id\":0"));
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_DISCONNECTED);
    ASSERT_EQ(setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED), 0);
    feed(registrationReply(""));
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_DISCONNECTED);

    // While the agent UID is unknown no agent error can go out.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(getGlobalAgentRegistered(state), 0);
    EXPECT_EQ(getGlobalAgentUID(state), -1);
    EXPECT_FALSE(router.heartbeatStarted);
}

TEST_F(RouterFixture, ValidRegistrationReplyRegistersTheAgent) {
    ASSERT_EQ(setReconnectionDelay(60, state), 0);
    fake.addInterface("eth0", false, false);
    start();
    setSilenceSeconds(7);
    feed(registrationReply(",\"agent_id\":17", ",\"lost_interval\":250"));
    EXPECT_EQ(router.storedAgentUID, 17);
    EXPECT_EQ(getGlobalAgentUID(state), 17);
    EXPECT_EQ(getGlobalAgentRegistered(state), 1);
    EXPECT_EQ(getGlobalLostInterval(state), 250);
    EXPECT_EQ(getReconnectionDelay(state), 10);
    EXPECT_EQ(silenceSeconds(), 0);
    EXPECT_TRUE(router.heartbeatStarted);
    EXPECT_EQ(sent(), std::vector<std::string>{"{\"command\":1312,\"timestamp\":T,\"agent_id\":17,\"key\":\"eth0\","
                                               "\"connected\":false,\"lost\":0}"})
        << "the configuration state of every interface, and nothing else";

    // A later reply re-registers; the heartbeat thread is not started again.
    pthread_t heartbeat = router.heartbeatThread;
    ASSERT_EQ(setGlobalAgentRegistered(state, 0), 0);
    feed(registrationReply(",\"agent_id\":17"));
    EXPECT_EQ(getGlobalAgentRegistered(state), 1);
    EXPECT_EQ(getGlobalLostInterval(state), 100);
    EXPECT_TRUE(pthread_equal(heartbeat, router.heartbeatThread));
}

TEST_F(RouterFixture, ChangedAgentUidStopsTheRunningTests) {
    start();
    feed(registrationReply(",\"agent_id\":17"));
    pingOptions_t options{};
    TestStateListNode* node = preset(5, 201, &options);
    ASSERT_NE(node, nullptr);

    feed(registrationReply(",\"agent_id\":17"));
    EXPECT_EQ(getTestState(node), 201);

    feed(registrationReply(",\"agent_id\":18"));
    EXPECT_EQ(getTestState(node), 301);
    EXPECT_EQ(router.storedAgentUID, 18);
    EXPECT_EQ(getGlobalAgentUID(state), 18);
}

// ---- The test states: what the router does for each requested state, with and
// without the test running.

struct StateCase {
    const char* name;
    int nodeState;  // 0: no such test runs
    int requested;
    std::string members;  // of the test command beside state, id and type
    std::vector<std::string> sent;
    int stateAfter;
    int changeOptionsAfter;
    bool startsTest;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class RouterTestStates : public RouterFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(RouterTestStates, FollowTheStateTable) {
    const StateCase& c = GetParam();
    registered();
    pingOptions_t options{};
    options.interval = 5;
    options.timeout = 5;
    TestStateListNode* node = c.nodeState != 0 ? preset(7, c.nodeState, &options) : nullptr;
    start();
    std::string command = testCommand(c.requested, 7, 1, c.members);
    feed(command);

    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(started(), c.startsTest ? std::vector<std::string>{command} : std::vector<std::string>{});
    if (node != nullptr) {
        EXPECT_EQ(getTestState(node), c.stateAfter);
        EXPECT_EQ(getTestChangeOptions(node), c.changeOptionsAfter);
        EXPECT_EQ(getTestStateListCount(list), 1);
    } else {
        EXPECT_EQ(getTestStateListCount(list), 0);
    }
}

const std::string SAME = ",\"interval\":5,\"timeout\":5";
const std::string CHANGED = ",\"interval\":10,\"timeout\":5";

INSTANTIATE_TEST_SUITE_P(
    Table, RouterTestStates,
    ::testing::Values(
        // No such test: every start, change, pause or resume starts it; a stop is answered.
        StateCase{"NoneStart", 0, 101, SAME, {}, 0, 0, true},
        StateCase{"NoneRunning", 0, 201, SAME, {}, 0, 0, true},
        StateCase{"NonePaused", 0, 202, SAME, {}, 0, 0, true},
        StateCase{"NoneChange", 0, 203, SAME, {}, 0, 0, true},
        StateCase{"NonePause", 0, 204, SAME, {}, 0, 0, true},
        StateCase{"NoneResume", 0, 205, SAME, {}, 0, 0, true},
        StateCase{"NoneStop", 0, 299, SAME, {stateMessage(1, 7, 301)}, 0, 0, false},
        StateCase{"NoneStopped", 0, 301, SAME,
                  {agentError("*main: Missing/Invalid test state: 301 (testID: 7, testType: 1)")}, 0, 0, false},
        // 101, 201 and 202 never change a running test's state: they repeat it, or
        // become an options change.
        StateCase{"RunningStartSame", 201, 101, SAME, {stateMessage(1, 7, 201)}, 201, 0, false},
        StateCase{"RunningStartChanged", 201, 101, CHANGED, {}, 201, 1, false},
        StateCase{"PausedRunningSame", 202, 201, SAME, {stateMessage(1, 7, 202)}, 202, 0, false},
        StateCase{"RunningPausedSame", 201, 202, SAME, {stateMessage(1, 7, 201)}, 201, 0, false},
        // 203 always raises the options change, equal options included.
        StateCase{"RunningChangeSame", 201, 203, SAME, {}, 201, 1, false},
        StateCase{"RunningPause", 201, 204, SAME, {}, 204, 0, false},
        StateCase{"PausedPause", 202, 204, SAME, {stateMessage(1, 7, 202)}, 202, 0, false},
        StateCase{"PausedResume", 202, 205, SAME, {}, 205, 0, false},
        StateCase{"RunningResume", 201, 205, SAME, {stateMessage(1, 7, 201)}, 201, 0, false},
        StateCase{"PausedResumeChanged", 202, 205, CHANGED, {}, 205, 1, false},
        // A stop marks the test; its own thread reports 301.
        StateCase{"RunningStop", 201, 299, SAME, {}, 301, 0, false},
        StateCase{"StoppedStop", 301, 299, SAME, {stateMessage(1, 7, 301)}, 301, 0, false},
        StateCase{"StoppedRunning", 301, 201, SAME, {stateMessage(1, 7, 301)}, 301, 0, false},
        StateCase{"RunningStopped", 201, 301, SAME,
                  {agentError("*main: Missing/Invalid test state: 301 (testID: 7, testType: 1)")}, 201, 0, false},
        StateCase{"RunningInvalid", 201, 206, SAME,
                  {agentError("*validateCommandStateTransition: Missing/Invalid test state: 206 (testID: 7, testType: 1)")},
                  201, 0, false},
        // A comparison that fails drops the command unanswered.
        StateCase{"RunningPingTypeAsText", 201, 101, ",\"ping_type\":\"2\"", {}, 201, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
