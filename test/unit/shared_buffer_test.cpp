#include "core/locking.h"
#include "core/shared_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// The wall clock as this test binary reads it can be moved while the kernel keeps real
// time, the way a clock set (the agent's own, or NTP's) moves it: a deadline computed on
// the wall clock before the move then lies an hour away.
std::atomic<time_t> g_wallClockShift{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, time));
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) time->tv_sec += g_wallClockShift.load();
    return rc;
}

namespace {

using namespace std::chrono_literals;

struct BufferFixture : ::testing::Test {
    SharedBuffer* buffer = sharedBufferInit();
    void TearDown() override { EXPECT_EQ(sharedBufferDestroy(buffer), 0); }

    // Takes one message the way main's router does: counted while used, released after.
    std::string takeOne() {
        pthread_mutex_lock(&buffer->mutex);
        EXPECT_EQ(sharedBufferWait(buffer, nullptr), 0);
        std::string text = sharedBufferTake(buffer);
        sharedBufferRelease(buffer);
        pthread_mutex_unlock(&buffer->mutex);
        return text;
    }
};

// "m<i>", formatted: GCC 12 at -O3 warns falsely (-Wrestrict, its bug 105651) about
// "m" + std::to_string(i).
std::string numbered(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "m%d", i);
    return text;
}

TEST_F(BufferFixture, FullBufferDropsTheNewestAndKeepsTheQueuedMessages) {
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);
    EXPECT_EQ(insertData(buffer, "dropped"), 0);
    EXPECT_EQ(buffer->count, SHARED_BUFFER_SLOTS);
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) EXPECT_EQ(takeOne(), numbered(i));
    EXPECT_EQ(buffer->count, 0);
}

// A producer that must not lose output waits for room while a consumer is attached,
// and drops only once none is (the link gone, the agent stopping).
TEST_F(BufferFixture, WaitingProducerWaitsForRoomOnlyWhileAConsumerIsAttached) {
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);
    EXPECT_EQ(insertDataWaiting(buffer, "no consumer"), 1);

    ASSERT_EQ(sharedBufferAttachConsumer(buffer, true), 0);
    std::atomic<int> queued{-2};
    std::thread producer([&] { queued = insertDataWaiting(buffer, "waited"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queued.load(), -2);  // still waiting for room
    EXPECT_EQ(takeOne(), "m0");
    producer.join();
    EXPECT_EQ(queued.load(), 0);
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) EXPECT_EQ(takeOne(), numbered(i));
    EXPECT_EQ(takeOne(), "waited");

    // The consumer going lets a waiting producer go (its message dropped).
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);
    std::thread leftWaiting([&] { queued = insertDataWaiting(buffer, "dropped"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sharedBufferAttachConsumer(buffer, false), 0);
    leftWaiting.join();
    EXPECT_EQ(queued.load(), 1);
    EXPECT_EQ(buffer->count, SHARED_BUFFER_SLOTS);
}

// Waits for what normally comes within milliseconds; the bound only ends a wait that
// would never end.
template <class Condition>
bool within(std::chrono::milliseconds bound, Condition condition) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// A producer's wait for room also ends when its own reason to stop comes (the agent
// stops, its link ends), within a turn of the wait, with nothing queued; how long it
// waited is reported, 0 when there was room at once.
TEST_F(BufferFixture, WaitingProducerGivesUpWhenItsStopComesAndReportsItsWait) {
    ASSERT_EQ(sharedBufferAttachConsumer(buffer, true), 0);
    std::atomic<bool> linkEnded{false};
    RoomWait wait;
    wait.giveUp = [](void* context) { return static_cast<std::atomic<bool>*>(context)->load(); };
    wait.context = &linkEnded;
    wait.waitedMs = -1;
    ASSERT_EQ(insertDataWaiting(buffer, "m0", &wait), 0);
    EXPECT_EQ(wait.waitedMs, 0);
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);

    // Room made by the consumer: queued, after a wait.
    std::atomic<int> queued{-2};
    auto started = std::chrono::steady_clock::now();
    std::thread producer([&] { queued = insertDataWaiting(buffer, "waited", &wait); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(queued.load(), -2);  // still waiting for room
    EXPECT_EQ(takeOne(), "m0");
    producer.join();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(queued.load(), 0);
    // When the producer's thread began its wait is the scheduler's affair: a wait was
    // reported, and no longer than the producer's whole life (both in whole milliseconds,
    // each read of the clock cut to its millisecond: one more at most).
    EXPECT_GT(wait.waitedMs, 0);
    EXPECT_LE(wait.waitedMs, spent.count() + 1);

    // The link ends: given up within a turn (no one wakes the producer), nothing queued.
    queued = -2;
    std::thread givingUp([&] { queued = insertDataWaiting(buffer, "given up", &wait); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(queued.load(), -2);
    linkEnded = true;
    EXPECT_TRUE(within(10000ms, [&] { return queued.load() != -2; }));  // ten turns
    givingUp.join();
    EXPECT_EQ(queued.load(), 1);
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) EXPECT_EQ(takeOne(), numbered(i));
    EXPECT_EQ(takeOne(), "waited");
    EXPECT_EQ(buffer->count, 0);
    ASSERT_EQ(sharedBufferAttachConsumer(buffer, false), 0);
}

// The turns of a producer's wait for room run on the monotonic clock: with the wall
// clock set an hour ahead while it waits, a consumer that has gone without waking it is
// still noticed within a turn (a wall-clock turn would last an hour).
TEST_F(BufferFixture, WaitingProducersTurnsDoNotFollowTheWallClock) {
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);
    ASSERT_EQ(sharedBufferAttachConsumer(buffer, true), 0);
    g_wallClockShift = 3600;
    std::atomic<int> queued{-2};
    std::thread producer([&] { queued = insertDataWaiting(buffer, "late"); });
    std::this_thread::sleep_for(100ms);
    // The consumer goes without a wake-up, as if its broadcast had been missed.
    pthread_mutex_lock(&buffer->mutex);
    buffer->consumers = 0;
    pthread_mutex_unlock(&buffer->mutex);
    bool ended = within(10000ms, [&] { return queued.load() != -2; });  // ten turns, not an hour
    g_wallClockShift = 0;
    if (!ended) {
        // Let a producer that waits on the wall clock go before the test ends.
        pthread_mutex_lock(&buffer->mutex);
        pthread_cond_broadcast(&buffer->new_space_cond);
        pthread_mutex_unlock(&buffer->mutex);
    }
    producer.join();
    EXPECT_TRUE(ended) << "the wait's turn followed the wall clock";
    EXPECT_EQ(queued.load(), 1);
}

// A consumer's deadline is on the monotonic clock too: one taken while the wall clock
// is set an hour ahead still comes after its 50 ms, not after an hour.
TEST_F(BufferFixture, ConsumersDeadlineDoesNotFollowTheWallClock) {
    g_wallClockShift = 3600;
    auto began = std::chrono::steady_clock::now();
    std::atomic<int> result{-2};
    std::thread consumer([&] {
        struct timespec deadline = monotonicDeadline(50);
        pthread_mutex_lock(&buffer->mutex);
        result = sharedBufferWait(buffer, &deadline);
        pthread_mutex_unlock(&buffer->mutex);
    });
    bool ended = within(3000ms, [&] { return result.load() != -2; });
    g_wallClockShift = 0;
    auto waited = std::chrono::steady_clock::now() - began;
    // A wait on the wall clock is let go by a message.
    if (!ended) {
        EXPECT_EQ(insertData(buffer, "rescue"), 0);
    }
    consumer.join();
    EXPECT_EQ(result.load(), ETIMEDOUT);
    EXPECT_GE(waited, 50ms);
}

TEST_F(BufferFixture, FreedSlotTakesTheNextMessageInOrderAcrossTheWrap) {
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) ASSERT_EQ(insertData(buffer, numbered(i).c_str()), 0);
    EXPECT_EQ(takeOne(), "m0");
    ASSERT_EQ(insertData(buffer, "after-wrap"), 0);
    EXPECT_EQ(buffer->writeIndex, 1);
    for (int i = 1; i < SHARED_BUFFER_SLOTS; ++i) EXPECT_EQ(takeOne(), numbered(i));
    EXPECT_EQ(takeOne(), "after-wrap");
    // Several laps keep the order.
    for (int lap = 0; lap < 3 * SHARED_BUFFER_SLOTS; ++lap) {
        ASSERT_EQ(insertData(buffer, std::to_string(lap).c_str()), 0);
        ASSERT_EQ(takeOne(), std::to_string(lap));
    }
}

TEST_F(BufferFixture, LongTextIsCutTo32767Characters) {
    std::string longText(40000, 'x');
    longText[32766] = 'y';
    ASSERT_EQ(insertData(buffer, longText.c_str()), 0);
    std::string stored = takeOne();
    EXPECT_EQ(stored.size(), 32767u);
    EXPECT_EQ(stored.back(), 'y');

    std::string exact(32767, 'z');
    ASSERT_EQ(insertData(buffer, exact.c_str()), 0);
    EXPECT_EQ(takeOne(), exact);
}

TEST_F(BufferFixture, MissingTextIsRefusedAndChangesNothing) {
    EXPECT_EQ(insertData(buffer, nullptr), -1);
    EXPECT_EQ(buffer->count, 0);
    EXPECT_EQ(buffer->writeIndex, 0);
    EXPECT_EQ(insertData(nullptr, "text"), -1);
}

TEST_F(BufferFixture, TimedWaitOnAnEmptyBufferTimesOut) {
    struct timespec deadline = monotonicDeadline(20);
    pthread_mutex_lock(&buffer->mutex);
    EXPECT_EQ(sharedBufferWait(buffer, &deadline), ETIMEDOUT);
    bool stop = true;
    EXPECT_EQ(sharedBufferWait(buffer, nullptr, &stop), ECANCELED);
    pthread_mutex_unlock(&buffer->mutex);
}

// Slots are reserved, not touched: only written slots may become resident.
TEST_F(BufferFixture, SlotPagesBecomeResidentOnlyWhenWritten) {
    long page = sysconf(_SC_PAGESIZE);
    size_t bytes = static_cast<size_t>(SHARED_BUFFER_SLOTS) * SHARED_BUFFER_SLOT_SIZE;
    std::vector<unsigned char> residency((bytes + page - 1) / page);
    auto resident = [&] {
        EXPECT_EQ(mincore(buffer->slots, bytes, residency.data()), 0);
        size_t n = 0;
        for (unsigned char r : residency) n += r & 1;
        return n;
    };
    EXPECT_EQ(resident(), 0u);
    ASSERT_EQ(insertData(buffer, "a short message"), 0);
    EXPECT_EQ(resident(), 1u);
}

TEST_F(BufferFixture, ConcurrentProducersReachOneConsumerWholeAndInOrder) {
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                std::string text = std::to_string(p) + ":" + std::to_string(i) + ":" + std::string(i % 300, 'p');
                ASSERT_EQ(insertData(buffer, text.c_str()), 0);
            }
            finished++;
        });
    }
    std::vector<int> last(producers, -1);
    int received = 0;
    for (;;) {
        pthread_mutex_lock(&buffer->mutex);
        bool empty = buffer->count == 0;
        if (empty && finished == producers) {
            pthread_mutex_unlock(&buffer->mutex);
            break;
        }
        if (empty) {
            pthread_mutex_unlock(&buffer->mutex);
            std::this_thread::yield();
            continue;
        }
        std::string text = sharedBufferTake(buffer);
        pthread_mutex_unlock(&buffer->mutex);
        int p = 0;
        int i = 0;
        char tail[400] = "";
        ASSERT_GE(std::sscanf(text.c_str(), "%d:%d:%399s", &p, &i, tail), 2) << text;
        ASSERT_TRUE(p >= 0 && p < producers);
        EXPECT_GT(i, last[p]) << "out of order or duplicated";
        EXPECT_EQ(std::string(tail), std::string(i % 300, 'p'));
        last[p] = i;
        ++received;
        pthread_mutex_lock(&buffer->mutex);
        sharedBufferRelease(buffer);
        pthread_mutex_unlock(&buffer->mutex);
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(received, 0);
    EXPECT_LE(received, producers * perProducer);
    EXPECT_EQ(buffer->count, 0);
}

}  // namespace
