#include "communication/websocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication/writer.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "poll_until.h"

namespace {

// ---- What websocketStart does next.

struct NextStepCase {
    const char* label;
    bool tcpAvailable;
    bool established;
    int errors;
    bool upgradeRefused;
    WebsocketNextStep expected;
};

const NextStepCase NEXT_STEP_CASES[] = {
    {"first context, no TCP", false, false, 0, false, WS_NEXT_NEW_CONTEXT},
    {"first context, TCP", true, false, 0, false, WS_NEXT_NEW_CONTEXT},
    {"first error with TCP hands over", true, false, 1, false, WS_NEXT_FALLBACK},
    {"first error without TCP retries", false, false, 1, false, WS_NEXT_RETRY},
    {"60th error without TCP retries", false, false, 60, false, WS_NEXT_RETRY},
    {"61st error makes a new context", false, false, 61, false, WS_NEXT_NEW_CONTEXT},
    {"established, plain error with TCP retries", true, true, 1, false, WS_NEXT_RETRY},
    {"established, 401 is no refusal", true, true, 5, false, WS_NEXT_RETRY},
    {"established, upgrade refused with TCP hands over", true, true, 1, true, WS_NEXT_FALLBACK},
    {"established, upgrade refused without TCP waits", false, true, 1, true, WS_NEXT_NEW_CONTEXT},
    {"established, closed link makes a new context", true, true, 0, false, WS_NEXT_NEW_CONTEXT},
    {"established, 61 errors with TCP make a new context", true, true, 61, false, WS_NEXT_NEW_CONTEXT},
};

TEST(WebsocketNextStep, FollowsTheGiveUpRules) {
    for (const auto& c : NEXT_STEP_CASES) {
        EXPECT_EQ(websocketNextStep(c.tcpAvailable, c.established, c.errors, c.upgradeRefused), c.expected)
            << c.label;
    }
}

// ---- The gatherer.

struct Piece {
    std::string data;
    bool final;
    size_t remaining;
};

// Feeds the pieces; returns the results and the texts of the completed messages.
std::vector<std::string> gather(WebsocketMessageGatherer* g, const std::vector<Piece>& pieces,
                                std::vector<WebsocketGatherResult>* results) {
    std::vector<std::string> messages;
    for (const auto& piece : pieces) {
        WebsocketGatherResult result = gatherWebsocketPiece(g, piece.data.data(), piece.data.size(), piece.final,
                                                            piece.remaining);
        results->push_back(result);
        if (result == WS_GATHER_COMPLETE) {
            messages.emplace_back(g->text, g->length);
            g->length = 0;
        }
    }
    return messages;
}

std::vector<Piece> oneBytePieces(const std::string& text) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < text.size(); ++i) pieces.push_back({text.substr(i, 1), i + 1 == text.size(), 0});
    return pieces;
}

std::string padded(size_t length) {
    std::string text = R"({"command":1150,"pad":")";
    text.append(length - text.size() - 2, 'x');
    return text + "\"}";
}

TEST(WebsocketGatherer, JoinsFragmentsAndDropsOverlongMessages) {
    const std::string small = R"({"command":1150,"marker":"a"})";
    const std::string largest = padded(WEBSOCKET_MESSAGE_MAX);
    const std::string tooLong = padded(WEBSOCKET_MESSAGE_MAX + 1);
    struct Case {
        const char* label;
        std::vector<Piece> pieces;
        std::vector<std::string> messages;
        WebsocketGatherResult last;
    };
    const std::vector<Case> cases = {
        {"whole", {{small, true, 0}}, {small}, WS_GATHER_COMPLETE},
        {"three fragments", {{small.substr(0, 5), false, 0}, {small.substr(5, 10), false, 0}, {small.substr(15), true, 0}},
         {small}, WS_GATHER_COMPLETE},
        {"one frame in two reads", {{small.substr(0, 9), true, small.size() - 9}, {small.substr(9), true, 0}},
         {small}, WS_GATHER_COMPLETE},
        {"1-byte pieces", oneBytePieces(small), {small}, WS_GATHER_COMPLETE},
        {"32767 bytes", {{largest.substr(0, 20000), false, 0}, {largest.substr(20000), true, 0}}, {largest},
         WS_GATHER_COMPLETE},
        {"32768 bytes dropped, the next routed",
         {{tooLong.substr(0, 30000), false, 0}, {tooLong.substr(30000), true, 0}, {small, true, 0}}, {small},
         WS_GATHER_COMPLETE},
        {"empty message", {{"", true, 0}}, {""}, WS_GATHER_COMPLETE},
    };
    for (const auto& c : cases) {
        auto g = std::make_unique<WebsocketMessageGatherer>();
        std::vector<WebsocketGatherResult> results;
        EXPECT_EQ(gather(g.get(), c.pieces, &results), c.messages) << c.label;
        EXPECT_EQ(results.back(), c.last) << c.label;
        if (std::string(c.label).find("dropped") != std::string::npos) {
            EXPECT_EQ(results[1], WS_GATHER_DROPPED) << c.label;
        }
        for (size_t i = 0; i + 1 < results.size(); ++i) {
            if (c.messages.size() == 1 && c.pieces.size() > 1 && std::string(c.label).find("dropped") == std::string::npos) {
                EXPECT_EQ(results[i], WS_GATHER_MORE) << c.label << " piece " << i;
            }
        }
    }
}

// ---- The sending step.

struct Sent {
    std::vector<std::string> messages;
};

int recordSend(void* target, const char* message) {
    static_cast<Sent*>(target)->messages.emplace_back(message);
    return 0;
}

int failSend(void* target, const char* message) {
    static_cast<Sent*>(target)->messages.emplace_back(message);
    return -1;
}

class SendStep : public ::testing::Test {
protected:
    void SetUp() override {
        gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        buffer = sharedBufferInit();
        ASSERT_NE(buffer, nullptr);
        unsent = sharedBufferInit(WEBSOCKET_UNSENT_SLOTS);  // as websocketStart makes it
        ASSERT_NE(unsent, nullptr);
    }
    void TearDown() override {
        sharedBufferDestroy(unsent);
        sharedBufferDestroy(buffer);
        globalThreadStateDestroy(gts);
    }
    GlobalThreadState* gts = nullptr;
    SharedBuffer* buffer = nullptr;
    SharedBuffer* unsent = nullptr;
    Sent sent;
};

TEST_F(SendStep, EmptyBufferWaitsForTheWriterWithoutATimer) {
    setGlobalAgentRegistered(gts, 1);
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, recordSend, &sent), WS_SEND_IDLE);
    EXPECT_TRUE(sent.messages.empty());
}

TEST_F(SendStep, UnregisteredTakesNothingAndSetsTheTimer) {
    setGlobalAgentRegistered(gts, 0);
    insertData(buffer, R"({"command":1311,"n":1})");
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, recordSend, &sent), WS_SEND_TIMER);
    EXPECT_TRUE(sent.messages.empty());
    EXPECT_EQ(buffer->count, 1);
}

TEST_F(SendStep, RegisteredSendsOneMessageInOrderPerStep) {
    setGlobalAgentRegistered(gts, 1);
    insertData(buffer, R"({"command":1311,"n":1})");
    insertData(buffer, R"({"command":1311,"n":2})");
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, recordSend, &sent), WS_SEND_WRITABLE);
    EXPECT_EQ(sent.messages, std::vector<std::string>{R"({"command":1311,"n":1})"});
    EXPECT_EQ(buffer->count, 1);
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, recordSend, &sent), WS_SEND_WRITABLE);
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, recordSend, &sent), WS_SEND_IDLE);
    EXPECT_EQ(sent.messages.size(), 2u);
}

TEST_F(SendStep, AFailedSendKeepsThatMessageAsUnsentAndReportsTheConnectionUnusable) {
    setGlobalAgentRegistered(gts, 1);
    insertData(buffer, R"({"command":1311,"n":1})");
    insertData(buffer, R"({"command":1311,"n":2})");
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, failSend, &sent), WS_SEND_FAILED);
    EXPECT_EQ(sent.messages, std::vector<std::string>{R"({"command":1311,"n":1})"});
    EXPECT_EQ(takeQueuedMessages(unsent), std::vector<std::string>{R"({"command":1311,"n":1})"});
    // The end of the connection hands the rest back behind it; nothing waits for the next.
    websocketKeepUnsent(buffer, unsent);
    EXPECT_EQ(buffer->count, 0);
    EXPECT_EQ(takeQueuedMessages(unsent), std::vector<std::string>{R"({"command":1311,"n":2})"});
}

// A full buffer's first send fails, the writer, waiting for room, fills the freed slot at
// once, and the connection ends: the failed message and all the buffer held are handed
// back, in order, none lost for want of room.
TEST_F(SendStep, AFailedSendAndAFullBufferBehindItAreAllHandedBack) {
    setGlobalAgentRegistered(gts, 1);
    auto message = [](int n) { return "{\"command\":1311,\"n\":" + std::to_string(n) + "}"; };
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, message(i).c_str()), 0);
    EXPECT_EQ(websocketSendStep(buffer, unsent, gts, failSend, &sent), WS_SEND_FAILED);
    ASSERT_EQ(insertDataUnlessFull(buffer, message(SHARED_BUFFER_SLOTS).c_str()), 0);
    websocketKeepUnsent(buffer, unsent);
    std::vector<std::string> expected;
    for (int i = 0; i <= SHARED_BUFFER_SLOTS; ++i) expected.push_back(message(i));
    std::vector<std::string> handedBack = takeQueuedMessages(unsent);
    EXPECT_EQ(handedBack.size(), expected.size()) << "messages handed back";
    EXPECT_EQ(handedBack, expected);
    EXPECT_EQ(buffer->count, 0);
}

TEST_F(SendStep, FullBufferDrainsOneAtATimeInOrder) {
    setGlobalAgentRegistered(gts, 1);
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) {
        insertData(buffer, ("{\"command\":1311,\"n\":" + std::to_string(i) + "}").c_str());
    }
    // From the 176th message still queued on, every send logs the 70% line; all go out.
    int steps = 0;
    while (websocketSendStep(buffer, unsent, gts, recordSend, &sent) == WS_SEND_WRITABLE) ++steps;
    EXPECT_EQ(steps, SHARED_BUFFER_SLOTS);
    ASSERT_EQ(sent.messages.size(), static_cast<size_t>(SHARED_BUFFER_SLOTS));
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) {
        EXPECT_EQ(sent.messages[i], "{\"command\":1311,\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(WEBSOCKET_FILL_WARNING, 176);
}

// ---- What the connection did not send joins the outage.

// The WebSocket writer between outputBuffer and the connection's buffers; the test plays
// the connection (the sending step, the end of a link) and the registration.
class UnsentMessages : public ::testing::Test {
protected:
    void SetUp() override {
        gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        output = sharedBufferInit();
        wsOut = sharedBufferInit();
        unsent = sharedBufferInit(WEBSOCKET_UNSENT_SLOTS);
        ASSERT_TRUE(output != nullptr && wsOut != nullptr && unsent != nullptr);
        ASSERT_EQ(setGlobalAgentUID(gts, 7), 0);
        ASSERT_EQ(setGlobalLostInterval(gts, R"({"lost_interval":100})"), 0);
        linkUp();
        WebsocketWriteThreadData* data = websocketWriteThreadDataInit(output, wsOut, unsent, "default", &stop, gts);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(startCountedThread(gts, &writer, websocketWrite, data, "websocketWrite"), 0);
        started = true;
    }
    void TearDown() override {
        if (started) {
            setGlobalThreadState(gts, 1);
            stop.store(true);
            sharedBufferWakeConsumer(output);
            pthread_join(writer, nullptr);
            // The replay the writer started runs on a counted thread of its own: it
            // must have left before the state it uses goes.
            EXPECT_TRUE(pollUntil([this] { return getGlobalThreadCount(gts) == 0; }))
                << "a thread the writer started is still running";
        }
        sharedBufferDestroy(unsent);
        sharedBufferDestroy(wsOut);
        sharedBufferDestroy(output);
        globalThreadStateDestroy(gts);
    }
    // A link established and its registration answered.
    void linkUp() {
        websocketLinkOpened(wsOut);
        ASSERT_EQ(setGlobalConnectionState(gts, CONNECTION_STATE_CONNECTED), 0);
        ASSERT_EQ(setGlobalAgentRegistered(gts, 1), 0);
    }
    // The connection ends as the callback ends it: what it holds is handed back before
    // the link is marked down.
    void linkEnds() {
        websocketKeepUnsent(wsOut, unsent);
        ASSERT_EQ(setGlobalConnectionState(gts, CONNECTION_STATE_DISCONNECTED), 0);
        ASSERT_EQ(setGlobalAgentRegistered(gts, 0), 0);
    }
    int count(SharedBuffer* buffer) {
        pthread_mutex_lock(&buffer->mutex);
        int value = buffer->count;
        pthread_mutex_unlock(&buffer->mutex);
        return value;
    }
    // Waits up to 60 s for `buffer` to hold `wanted` messages.
    bool waitForCount(SharedBuffer* buffer, int wanted) {
        return pollUntil([&] { return count(buffer) == wanted; });
    }
    // Runs sending steps for up to 60 s until `wanted` messages went out; what was sent
    // (a replayed message without the line end the ring keeps after it).
    std::vector<std::string> sendUntil(size_t wanted) {
        Sent sent;
        for (int i = 0; i < 6000 && sent.messages.size() < wanted; ++i) {
            if (websocketSendStep(wsOut, unsent, gts, recordSend, &sent) != WS_SEND_WRITABLE) usleep(10000);
        }
        for (std::string& message : sent.messages) {
            while (!message.empty() && message.back() == '\n') message.pop_back();
        }
        return sent.messages;
    }

    GlobalThreadState* gts = nullptr;
    SharedBuffer* output = nullptr;
    SharedBuffer* wsOut = nullptr;
    SharedBuffer* unsent = nullptr;
    std::atomic<bool> stop{false};
    pthread_t writer;
    bool started = false;
};

std::string result(int n, uint64_t timestamp, int lost) {
    return "{\"command\":1311,\"agent_id\":7,\"n\":" + std::to_string(n) +
           ",\"timestamp\":" + std::to_string(timestamp) + ",\"lost\":" + std::to_string(lost) + "}";
}

// A message whose send fails, and one the ended connection still held, were counted as
// delivered: both join the outage and come again, marked lost, once the agent is
// registered again; nothing of theirs goes out unmarked. The failed one is 40 s older
// than the next: only a window that it opens itself covers it (the replay looks 30 s
// back from the window's start, no further).
TEST_F(UnsentMessages, AFailedSendAndWhatTheLinkStillHeldAreReplayedMarkedLost) {
    uint64_t now = getEpoch();
    // A first delivery puts the writer in its sending state; it is older than any window.
    ASSERT_EQ(insertData(output, result(0, now - 80000, 0).c_str()), 0);
    ASSERT_EQ(sendUntil(1), std::vector<std::string>{result(0, now - 80000, 0)});
    ASSERT_EQ(insertData(output, result(1, now - 40000, 0).c_str()), 0);
    ASSERT_EQ(insertData(output, result(2, now - 1999, 0).c_str()), 0);
    ASSERT_TRUE(waitForCount(wsOut, 2)) << "the writer did not hand both results to the connection";

    Sent failed;
    ASSERT_EQ(websocketSendStep(wsOut, unsent, gts, failSend, &failed), WS_SEND_FAILED);
    ASSERT_EQ(failed.messages, std::vector<std::string>{result(1, now - 40000, 0)});
    linkEnds();

    // The agent registers again; the next message ends the outage and starts the replay.
    linkUp();
    ASSERT_EQ(insertData(output, result(3, now, 0).c_str()), 0);
    std::vector<std::string> sent = sendUntil(3);
    EXPECT_EQ(sent, (std::vector<std::string>{result(3, now, 0), result(1, now - 40000, 1), result(2, now - 1999, 1)}));
    EXPECT_EQ(count(unsent), 0);
}

// The connection's service loop sleeps until something wakes it: the writer wakes it for
// each message it queues.
namespace {
std::atomic<int> serviceWakes{0};
void countServiceWake() { serviceWakes.fetch_add(1); }
}  // namespace

TEST_F(UnsentMessages, TheWriterWakesTheIdleConnectionForEachMessageItQueues) {
    struct Registered {
        Registered() { setLinkServiceWake(countServiceWake); }
        ~Registered() { setLinkServiceWake(nullptr); }
    } registered;
    uint64_t now = getEpoch();
    int before = serviceWakes.load();
    ASSERT_EQ(insertData(output, result(0, now, 0).c_str()), 0);
    ASSERT_TRUE(waitForCount(wsOut, 1));
    EXPECT_TRUE(pollUntil([&] { return serviceWakes.load() >= before + 1; })) << serviceWakes.load() - before;
    ASSERT_EQ(insertData(output, result(1, now, 0).c_str()), 0);
    ASSERT_TRUE(waitForCount(wsOut, 2));
    EXPECT_TRUE(pollUntil([&] { return serviceWakes.load() >= before + 2; })) << serviceWakes.load() - before;
    EXPECT_EQ(sendUntil(2), (std::vector<std::string>{result(0, now, 0), result(1, now, 0)}));
}

class FullConnection : public UnsentMessages {
protected:
    void SetUp() override {
        UnsentMessages::SetUp();
        // Replayed at a quick pace: hundreds of messages come again.
        ASSERT_EQ(setGlobalLostInterval(gts, R"({"lost_interval":10})"), 0);
    }
    // Results 1..n after a first delivery; the writer fills wsOutBuffer with the first
    // SHARED_BUFFER_SLOTS and waits for room with the next.
    void fill(int n) {
        ASSERT_EQ(insertData(output, result(0, base - 80000, 0).c_str()), 0);
        ASSERT_EQ(sendUntil(1), std::vector<std::string>{result(0, base - 80000, 0)});
        // More than outputBuffer holds: each waits for the writer to make room.
        for (int i = 1; i <= n; ++i) ASSERT_EQ(insertDataWaiting(output, result(i, base + i, 0).c_str()), 0);
        ASSERT_TRUE(waitForCount(wsOut, SHARED_BUFFER_SLOTS)) << "the writer did not fill the connection's buffer";
        ASSERT_TRUE(waitForRoomWaiter()) << "the writer is not waiting for room";
        ASSERT_EQ(count(output), n - SHARED_BUFFER_SLOTS);
    }
    // Waits up to 60 s for the writer to wait for room in wsOutBuffer: it is the only
    // thread that waits on its new_space_cond (glibc counts a condition's waiters).
    bool waitForRoomWaiter() {
        return pollUntil([this] {
            pthread_mutex_lock(&wsOut->mutex);
            bool found = wsOut->new_space_cond.__data.__wrefs != 0;
            pthread_mutex_unlock(&wsOut->mutex);
            return found;
        });
    }
    // The next link: a new result ends the outage; it goes first, then every result
    // 1..n comes again marked lost, in order, and nothing else.
    void expectReplayedAfterNewResult(int n) {
        linkUp();
        ASSERT_EQ(insertData(output, result(n + 1, base + 20000, 0).c_str()), 0);
        std::vector<std::string> expected{result(n + 1, base + 20000, 0)};
        for (int i = 1; i <= n; ++i) expected.push_back(result(i, base + i, 1));
        std::vector<std::string> sent = sendUntil(expected.size());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), expected.front()) << "the next link began with a message counted before the end";
        EXPECT_EQ(sent.size(), expected.size());
        for (size_t i = 1; i < expected.size(); ++i) {
            if (i >= sent.size() || sent[i] != expected[i]) {
                ADD_FAILURE() << "replayed message " << i << ": " << (i < sent.size() ? sent[i] : "(none)")
                              << ", expected " << expected[i];
                break;
            }
        }
        EXPECT_EQ(count(unsent), 0);
        EXPECT_EQ(count(wsOut), 0);
    }
    uint64_t base = getEpoch() - 20000;
};

// With wsOutBuffer full and the writer waiting for room, a failed send frees a slot
// that the writer fills at once; the connection's end then hands back a full buffer
// behind the failed message. All of them were counted as delivered: all come again.
TEST_F(FullConnection, AFailedSendThenTheEndHandBackEveryMessage) {
    const int n = SHARED_BUFFER_SLOTS + 1;
    fill(n);
    Sent failed;
    ASSERT_EQ(websocketSendStep(wsOut, unsent, gts, failSend, &failed), WS_SEND_FAILED);
    ASSERT_EQ(failed.messages, std::vector<std::string>{result(1, base + 1, 0)});
    ASSERT_TRUE(waitForCount(output, 0)) << "the writer did not queue its last result";
    ASSERT_EQ(count(wsOut), SHARED_BUFFER_SLOTS);
    linkEnds();
    expectReplayedAfterNewResult(n);
}

// The connection ends while the writer waits for room: the message it was about to
// queue belongs to the outage, not to the emptied buffer that the next link would send
// first, unmarked.
TEST_F(FullConnection, AMessageWaitingForRoomWhenTheLinkEndsJoinsTheOutage) {
    const int n = SHARED_BUFFER_SLOTS + 1;
    fill(n);
    linkEnds();
    ASSERT_TRUE(waitForCount(output, 0)) << "the writer did not take its last results";
    expectReplayedAfterNewResult(n);
}

// ---- The library's TLS set-up.

// Creates and destroys one context as a link does (a probe's session, not connected).
void createAndDestroyContext() {
    auto session = std::make_unique<WebsocketSession>();
    session->probeMode = 1;
    struct lws_context_creation_info info = {};
    struct lws_client_connect_info connectInfo = {};
    struct lws_context* context = initializeWebsocketConnection(&info, &connectInfo, session.get(), nullptr,
                                                                "127.0.0.1", "8443");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(connectInfo.context, context);
    lws_context_destroy(context);
}

// The library's OpenSSL set-up registers ex-data indexes that are never freed: it runs
// for the process's first context only, not again for every new link.
TEST(WebsocketContext, LibraryTlsSetUpRunsOncePerProcess) {
    lws_set_log_level(0, nullptr);
    createAndDestroyContext();  // the process's first context, whichever test made it
    int before = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    constexpr int LINKS = 10;
    for (int i = 0; i < LINKS; ++i) createAndDestroyContext();
    int after = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(after - before, 1) << "ex-data indexes registered by " << LINKS << " new contexts";
}

// ---- The probe's timing against a wall clock that is set meanwhile.

// The clocks the code reads: the monotonic one only advances; the wall one also steps.
std::atomic<uint64_t> g_wallMs{0};
std::atomic<uint64_t> g_monotonicMs{0};
uint64_t testWall() { return g_wallMs.load(); }
uint64_t testMonotonic() { return g_monotonicMs.load(); }

class ProbeTiming : public ::testing::Test {
protected:
    static constexpr uint64_t WALL_START = 1765000000000ULL;  // some time in December 2025
    static constexpr uint64_t MONOTONIC_START = 5000000ULL;   // uptime of the device

    void SetUp() override {
        g_wallMs.store(WALL_START);
        g_monotonicMs.store(MONOTONIC_START);
        setClocksForTest(testWall, testMonotonic);
    }
    void TearDown() override { setClocksForTest(nullptr, nullptr); }

    // Time passes (`elapsedMs` on both clocks) and the wall clock is set by `stepMs`.
    static void pass(int64_t stepMs, uint64_t elapsedMs) {
        g_monotonicMs.fetch_add(elapsedMs);
        g_wallMs.store(static_cast<uint64_t>(static_cast<int64_t>(g_wallMs.load() + elapsedMs) + stepMs));
    }
};

constexpr int64_t HOUR_MS = 3600 * 1000LL;
constexpr int64_t DAY_MS = 24 * HOUR_MS;

struct TimingCase {
    const char* label;
    int64_t wallStepMs;  // the wall clock's set after the start
    uint64_t elapsedMs;  // real time passed since the start
    bool expected;
};

// A probe goes on for 15 s of real time, whatever the wall clock does.
const TimingCase PROBE_TIME_CASES[] = {
    {"no step, 14 s", 0, 14000, true},
    {"no step, 15 s", 0, 15000, false},
    {"wall back an hour, 14 s", -HOUR_MS, 14000, true},
    {"wall back an hour, 15 s", -HOUR_MS, 15000, false},
    {"wall forward a day, 1 s", DAY_MS, 1000, true},
    {"wall forward a day, 15 s", DAY_MS, 15000, false},
};

TEST_F(ProbeTiming, AProbeLastsFifteenSecondsOfRealTime) {
    for (const auto& c : PROBE_TIME_CASES) {
        SetUp();
        uint64_t start = websocketProbeBegin();
        pass(c.wallStepMs, c.elapsedMs);
        EXPECT_EQ(websocketProbeTimeLeft(start), c.expected) << c.label;
    }
}

// After connect failures the next probe comes 30 minutes of real time after the last.
const TimingCase REPROBE_CASES[] = {
    {"no step, 29 min 59 s", 0, 1799000, false},
    {"no step, 30 min", 0, 1800000, true},
    {"wall back an hour, 29 min 59 s", -HOUR_MS, 1799000, false},
    {"wall back an hour, 30 min", -HOUR_MS, 1800000, true},
    {"wall forward a day, 1 s", DAY_MS, 1000, false},
    {"wall forward a day, 30 min", DAY_MS, 1800000, true},
};

TEST_F(ProbeTiming, TheNextProbeComesThirtyMinutesOfRealTimeLater) {
    for (const auto& c : REPROBE_CASES) {
        SetUp();
        WebsocketReprobe reprobe = {false, 0};
        EXPECT_FALSE(websocketReprobeDue(&reprobe)) << c.label << ": no count runs yet";
        // The log shows when the probe falls due on the wall clock of the moment.
        EXPECT_EQ(websocketReprobeBegin(&reprobe), WALL_START + WEBSOCKET_REPROBE_MS) << c.label;
        pass(c.wallStepMs, c.elapsedMs);
        EXPECT_EQ(websocketReprobeDue(&reprobe), c.expected) << c.label;
    }
}

}  // namespace
