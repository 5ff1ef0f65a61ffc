#include "communication/writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "communication/tls.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"

namespace {

const char* const RESULT_AT_STOP = R"({"command":1301,"timestamp":1797100396900,"lost":0})";

// A loopback listener standing in for the server, and the agent's end of one link to it.
class WriterLink : public ::testing::Test {
protected:
    void SetUp() override {
        gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        output = sharedBufferInit();
        ASSERT_NE(output, nullptr);
        readerExit = childThreadExitInit();
        ASSERT_NE(readerExit, nullptr);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        link.fd.store(-1);
        link.session = nullptr;
        connectLink(true);

        WriterThreadData* data = tcpWriteThreadDataInit(output, &link, "default", readerExit, gts);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(startCountedThread(gts, &writer, tcpWrite, data, "tcpWrite"), 0);
    }

    void TearDown() override {
        // A message after the stop request ends the writer at once, without its 3-s wait.
        setGlobalThreadState(gts, 1);
        if (!writerJoined) {
            insertData(output, RESULT_AT_STOP);
            pthread_join(writer, nullptr);
        }
        closeLink(&link, gts);
        if (server >= 0) close(server);
        close(listener);
        childThreadExitDestroy(readerExit);
        sharedBufferDestroy(output);
        globalThreadStateDestroy(gts);
    }

    // A new link (a new generation); `announce` writes nothing but marks its
    // registration as written, as the reader does after the registration.
    void connectLink(bool announce) {
        if (link.fd.load() >= 0) closeLink(&link, gts);
        if (server >= 0) close(server);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        addrinfo entry = {};
        entry.ai_family = AF_INET;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&bound);
        entry.ai_addrlen = sizeof bound;
        int connectErrno = 0;
        ASSERT_EQ(setGlobalSocketStateSSLConnect(fd, &link.session, nullptr, 0, &entry, "0", &connectErrno, gts), 0);
        link.fd.store(fd);
        server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        if (announce) markAnnounced();
    }

    // Marks the link's registration as written, as the reader does after writing it.
    void markAnnounced() {
        LockGuard guard(&gts->globalSocketStateMutex, "test", __LINE__);
        ASSERT_TRUE(guard.held());
        markLinkAnnouncedLocked();
    }

    // What the server receives: the first bytes within `milliseconds`, then what follows
    // without a pause of 200 ms. While fewer than `wanted` bytes have come, a pause may
    // last 10 s (a writer slowed by a busy machine is not cut short).
    std::string received(int milliseconds = 1500, size_t wanted = 0) {
        std::string data;
        char buffer[65536];
        pollfd entry = {server, POLLIN, 0};
        while (poll(&entry, 1, data.size() < wanted ? 10000 : milliseconds) > 0) {
            ssize_t n = read(server, buffer, sizeof buffer);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
            milliseconds = 200;  // the rest of a message follows at once
        }
        return data;
    }

    // The server receives `expected` and nothing more (waiting for as many bytes).
    void expectReceived(const std::string& expected, int line) {
        EXPECT_EQ(received(1500, expected.size()), expected) << "checked at line " << line;
    }

    void queue(const std::string& message) { ASSERT_EQ(insertData(output, message.c_str()), 0); }

    // True once the writer has taken the first message out of the buffer (readIndex
    // moved); false when it has not, or when the buffer's mutex stays taken for seconds.
    bool firstMessageTaken() {
        for (int i = 0; i < 400; ++i) {
            timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 5;
            if (pthread_mutex_timedlock(&output->mutex, &deadline) != 0) return false;
            bool taken = output->readIndex == 1;
            pthread_mutex_unlock(&output->mutex);
            if (taken) return true;
            usleep(5000);
        }
        return false;
    }

    // Queues `first` while `stall` holds the socket mutex and waits until the writer has
    // taken it out to send; fails (releasing the stall) when it never does.
    void queueFirstAndWaitForItsSend(LockGuard* stall, const std::string& first) {
        queue(first);
        if (!firstMessageTaken()) {
            stall->unlock();
            FAIL() << "the writer did not take the message, or kept the buffer's mutex while sending";
        }
    }

    GlobalThreadState* gts = nullptr;
    SharedBuffer* output = nullptr;
    ChildThreadExit* readerExit = nullptr;
    LinkVariables link;
    int listener = -1;
    int server = -1;
    sockaddr_in bound = {};
    pthread_t writer;
    bool writerJoined = false;
};

// How long a case that expects nothing watches the link: the writer sends as soon as a
// message is queued.
constexpr int NOTHING_WAIT_MS = 400;

const std::string RESULT = R"({"command":1311,"agent_id":7,"timestamp":1797100396913,"lost":0})";
const std::string ERROR = R"({"command":1350,"agent_id":7,"timestamp":1797100396914,"lost":0})";

std::string framed(const std::string& text) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%06zu", text.size());
    return prefix + text;
}

TEST_F(WriterLink, SendsOnlyWhileRegisteredAndFramesEachMessage) {
    queue(RESULT);
    // Dropped: the agent is not registered (a message held back instead would come with
    // the two below).
    EXPECT_EQ(received(NOTHING_WAIT_MS), "");

    setGlobalAgentRegistered(gts, 1);
    queue(RESULT);
    queue(ERROR);
    expectReceived(framed(RESULT) + framed(ERROR), __LINE__);
    EXPECT_EQ(getChildThreadExit(readerExit), 0);
}

TEST_F(WriterLink, TooLongMessageIsDroppedAndTheLinkStays) {
    setGlobalAgentRegistered(gts, 1);
    std::string tooLong = "{\"command\":1311,\"pad\":\"" + std::string(32762 - 25, 'x') + "\"}";
    ASSERT_EQ(tooLong.size(), 32762u);
    queue(tooLong);
    queue(RESULT);
    expectReceived(framed(RESULT), __LINE__);
    EXPECT_EQ(getChildThreadExit(readerExit), 0);
}

TEST_F(WriterLink, NothingGoesToANewLinkBeforeItsRegistration) {
    setGlobalAgentRegistered(gts, 1);
    connectLink(false);  // the reader reconnected; its registration is not written yet
    queue(RESULT);
    EXPECT_EQ(received(NOTHING_WAIT_MS), "");

    markAnnounced();
    queue(ERROR);
    expectReceived(framed(ERROR), __LINE__);
}

TEST_F(WriterLink, FailedSendMakesTheReaderReconnect) {
    setGlobalAgentRegistered(gts, 1);
    closeLink(&link, gts);  // the descriptor is gone under the writer
    queue(RESULT);
    for (int i = 0; i < 200 && getChildThreadExit(readerExit) != 1; ++i) usleep(50000);
    EXPECT_EQ(getChildThreadExit(readerExit), 1);
}

// At shutdown the agent wakes the idle writer, which then ends without waiting out the
// deadline of its wait for messages (3 s).
TEST_F(WriterLink, AWakeAtShutdownEndsTheIdleWriterAtOnce) {
    setGlobalAgentRegistered(gts, 1);
    queue(RESULT);
    expectReceived(framed(RESULT), __LINE__);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(setGlobalThreadState(gts, 1), 0);
    ASSERT_EQ(sharedBufferWakeConsumer(output), 0);
    pthread_join(writer, nullptr);
    writerJoined = true;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(received(200), "");  // nothing but the message before the stop was sent
}

// Several producers queue at once while the writer sends: the server gets every
// message once, whole, and each producer's messages in the order it queued them. The
// messages fit in the buffer together, so none may be dropped whatever the timing.
TEST_F(WriterLink, ConcurrentProducersReachTheServerWholeAndInOrder) {
    setGlobalAgentRegistered(gts, 1);
    constexpr int producers = 4;
    constexpr int perProducer = (SHARED_BUFFER_SLOTS - 10) / producers;
    auto message = [](int p, int i) {
        return R"({"command":1311,"agent_id":7,"timestamp":)" + std::to_string(1797100000000 + p * 1000 + i) +
               R"(,"lost":0})";
    };
    size_t expectedBytes = 0;
    for (int p = 0; p < producers; ++p) {
        for (int i = 0; i < perProducer; ++i) expectedBytes += framed(message(p, i)).size();
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) EXPECT_EQ(insertData(output, message(p, i).c_str()), 0);
        });
    }
    std::string data;
    while (data.size() < expectedBytes) {
        std::string more = received(10000);  // a hang guard, not a timing
        if (more.empty()) break;
        data += more;
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(data.size(), expectedBytes);

    std::vector<int> next(producers, 0);
    for (size_t at = 0; at + 6 <= data.size();) {
        size_t length = std::stoul(data.substr(at, 6));
        std::string text = data.substr(at + 6, length);
        at += 6 + length;
        long long stamp = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), R"({"command":1311,"agent_id":7,"timestamp":%lld)", &stamp), 1) << text;
        int p = static_cast<int>((stamp - 1797100000000) / 1000);
        ASSERT_TRUE(p >= 0 && p < producers) << text;
        ASSERT_LT(next[p], perProducer) << text;
        EXPECT_EQ(text, message(p, next[p])) << "lost, duplicated or out of order";
        ++next[p];
    }
    EXPECT_EQ(next, std::vector<int>(producers, perProducer));
    EXPECT_EQ(getChildThreadExit(readerExit), 0);
}

// The test holds the socket mutex, so the writer cannot finish (or even start) the send
// of the message it took: the link is stalled for as long as the test wants.
TEST_F(WriterLink, ProducersDoNotWaitForAStalledWriteAndOrderIsKept) {
    setGlobalAgentRegistered(gts, 1);
    const std::string second = R"({"command":1311,"agent_id":7,"timestamp":1797100396915,"lost":0})";
    LockGuard stall(&gts->globalSocketStateMutex, "test", __LINE__);
    ASSERT_TRUE(stall.held());
    // The writer has taken the first message out (readIndex moved) and keeps its slot
    // counted while its send waits for the link.
    queueFirstAndWaitForItsSend(&stall, RESULT);
    if (HasFatalFailure()) return;
    {
        LockGuard guard(&output->mutex, "test", __LINE__);
        EXPECT_EQ(output->count, 1);
    }

    // Producers finish while the send is still held; a producer blocked on the
    // buffer would keep `inserted` false until the link moves (a hang guard, not a timing).
    std::atomic<bool> inserted{false};
    std::thread producer([&] {
        EXPECT_EQ(insertData(output, ERROR.c_str()), 0);
        EXPECT_EQ(insertData(output, second.c_str()), 0);
        inserted.store(true);
    });
    for (int i = 0; i < 2000 && !inserted.load(); ++i) usleep(5000);
    bool producerDone = inserted.load();
    if (producerDone) {
        // Looked at while the send still waits: once the writer has sent everything,
        // the emptied buffer starts again at its first slot.
        LockGuard guard(&output->mutex, "test", __LINE__);
        EXPECT_EQ(output->writeIndex, 3);  // the in-flight slot was not filled again
    }
    stall.unlock();  // the link moves again
    producer.join();
    EXPECT_TRUE(producerDone) << "insertData waited for the stalled write";

    expectReceived(framed(RESULT) + framed(ERROR) + framed(second), __LINE__);
    EXPECT_EQ(getChildThreadExit(readerExit), 0);
}

// A full buffer behind a stalled send drops the newest message and never the one in
// flight, whose slot stays counted.
TEST_F(WriterLink, FullBufferBehindAStalledWriteKeepsTheMessageInFlight) {
    setGlobalAgentRegistered(gts, 1);
    LockGuard stall(&gts->globalSocketStateMutex, "test", __LINE__);
    ASSERT_TRUE(stall.held());
    queueFirstAndWaitForItsSend(&stall, RESULT);
    if (HasFatalFailure()) return;
    std::string expected = framed(RESULT);
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) {
        std::string message = R"({"command":1311,"agent_id":7,"timestamp":17971003969)" + std::to_string(100 + i) +
                              R"(,"lost":0})";
        queue(message);
        expected += framed(message);
    }
    queue(R"({"command":1311,"agent_id":7,"timestamp":1797100397999,"lost":0})");  // dropped: the buffer is full
    {
        LockGuard guard(&output->mutex, "test", __LINE__);
        EXPECT_EQ(output->count, SHARED_BUFFER_SLOTS);
        EXPECT_EQ(output->writeIndex, 0);  // wrapped onto the slot in flight, not written
    }
    stall.unlock();
    expectReceived(expected, __LINE__);
}


// At a stop the writer sends what is already queued before it ends, for as long as the
// link takes it (within its bound, counted from the end of the send in flight). The test
// holds the socket mutex so that the stop finds messages queued behind the one in
// flight, and releases it `releaseAfterMs` after the stop.
struct DrainCase {
    const char* name;
    long releaseAfterMs;
    int sentBehind;  // of the two queued behind the message in flight
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class WriterDrain : public WriterLink, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(WriterDrain, AStopSendsWhatIsQueuedWithinTheBound) {
    const DrainCase& c = GetParam();
    setGlobalAgentRegistered(gts, 1);
    const std::string second = R"({"command":1310,"agent_id":7,"timestamp":1797100396915,"lost":0})";
    LockGuard stall(&gts->globalSocketStateMutex, "test", __LINE__);
    ASSERT_TRUE(stall.held());
    queueFirstAndWaitForItsSend(&stall, RESULT);
    if (HasFatalFailure()) return;
    queue(ERROR);
    queue(second);
    ASSERT_EQ(setGlobalThreadState(gts, 1), 0);
    ASSERT_EQ(sharedBufferWakeConsumer(output), 0);
    usleep(static_cast<useconds_t>(c.releaseAfterMs) * 1000);
    auto released = std::chrono::steady_clock::now();
    stall.unlock();
    pthread_join(writer, nullptr);
    writerJoined = true;
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(WRITER_DRAIN_BOUND_MS + 2000));

    std::string expected = framed(RESULT);
    if (c.sentBehind > 0) expected += framed(ERROR);
    if (c.sentBehind > 1) expected += framed(second);
    expectReceived(expected, __LINE__);
}

INSTANTIATE_TEST_SUITE_P(Stops, WriterDrain,
                         ::testing::Values(DrainCase{"SentWhileTheLinkWorks", 0, 2},
                                           DrainCase{"SentOnASlowLink", 1000, 2}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

}  // namespace
