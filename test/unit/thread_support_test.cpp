#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/thread_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LockGuard, HoldsForItsScopeAndReleasesEarlyOnRequest) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        LockGuard guard(&mutex, "test", __LINE__);
        ASSERT_TRUE(guard.held());
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
        EXPECT_EQ(guard.unlock(), 0);
        EXPECT_FALSE(guard.held());
        EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
        pthread_mutex_unlock(&mutex);
        EXPECT_EQ(guard.relock(), 0);
        EXPECT_TRUE(guard.held());
    }
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);

    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    {
        LockGuard reader(&rwlock, LockMode::Read, "test", __LINE__);
        LockGuard second(&rwlock, LockMode::Read, "test", __LINE__);
        EXPECT_TRUE(reader.held() && second.held());
        EXPECT_EQ(pthread_rwlock_trywrlock(&rwlock), EBUSY);
    }
    {
        LockGuard writer(&rwlock, LockMode::Write, "test", __LINE__);
        EXPECT_TRUE(writer.held());
        EXPECT_EQ(pthread_rwlock_tryrdlock(&rwlock), EBUSY);
    }
    EXPECT_EQ(pthread_rwlock_trywrlock(&rwlock), 0);
    pthread_rwlock_unlock(&rwlock);
}

TEST(LockGuard, AFailedLockHoldsNothingAndKeepsTheError) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    {
        LockGuard first(&mutex, "test", __LINE__);
        ASSERT_TRUE(first.held());
        LockGuard again(&mutex, "test", __LINE__, LOCK_SILENT);  // the same thread: EDEADLK
        EXPECT_FALSE(again.held());
        EXPECT_EQ(again.error(), EDEADLK);
    }
    // Only the guard that held it released it.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attributes);
}

// A guard with a stop waits for a lock that another holds in slices and gives the wait
// up at the stop; once the stop is asked it never holds the lock, even a free one.
TEST(LockGuard, AStopGivesUpTheWaitForALockAnotherHolds) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> stop{false};
    auto asked = [&stop] { return stop.load(); };
    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);  // another long operation holds it
    bool held = true, stopped = false;
    Clock::time_point gaveUp;
    std::thread waiter([&] {
        LockGuard guard(&mutex, asked, "test", __LINE__);
        gaveUp = Clock::now();
        held = guard.held();
        stopped = guard.stopped();
        EXPECT_EQ(guard.relock(), -1) << "the stop still holds";
        EXPECT_FALSE(guard.held());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The wait goes on until the stop, however late the waiter began, and ends within a
    // few slices of it.
    auto stoppedAt = Clock::now();
    stop = true;
    waiter.join();
    EXPECT_FALSE(held);
    EXPECT_TRUE(stopped);
    EXPECT_GE(gaveUp, stoppedAt) << "the wait was given up before the stop";
    EXPECT_LT(std::chrono::duration<double>(gaveUp - stoppedAt).count(), 5.0)
        << "a slice is " << LOCK_WAIT_SLICE_MS << " ms";
    pthread_mutex_unlock(&mutex);

    // Free and no stop: held, and released at the end of the scope.
    stop = false;
    {
        LockGuard guard(&mutex, asked, "test", __LINE__);
        EXPECT_TRUE(guard.held());
        EXPECT_FALSE(guard.stopped());
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    }
    // Free, but the stop is asked: nothing is held, so nothing of what it guards begins.
    stop = true;
    {
        LockGuard guard(&mutex, asked, "test", __LINE__);
        EXPECT_FALSE(guard.held());
        EXPECT_TRUE(guard.stopped());
    }
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

// The shutdown's beginning (setAgentStopping) ends the waits that ask for it at once,
// while the global thread state, and the waits that ask only for it, still wait.
TEST(WaitUnlessAgentStopping, TheShutdownsBeginningEndsTheWait) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(agentIsStopping(state, "test"));
    auto start = Clock::now();
    bool ended = false, threadsEnded = true;
    std::thread waiter([&] { ended = waitUnlessAgentStoppingMs(state, "test", 30000); });
    std::thread threadWaiter([&] { threadsEnded = waitUnlessStoppingMs(state, "test", 600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(setAgentStopping(state), 0);
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(secondsSince(start), 5.0) << "not the 30 s wait";
    threadWaiter.join();
    EXPECT_FALSE(threadsEnded) << "the threads are not asked to leave yet";
    EXPECT_TRUE(agentIsStopping(state, "test"));
    EXPECT_TRUE(agentStopCheck(state, "test")());
    auto again = Clock::now();
    EXPECT_TRUE(waitUnlessAgentStoppingMs(state, "test", 30000));
    EXPECT_LT(secondsSince(again), 5.0);
    globalThreadStateDestroy(state);
}

TEST(WaitUnlessStopping, WaitsTheWholeTimeWithoutAStop) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    auto start = Clock::now();
    EXPECT_FALSE(waitUnlessStoppingMs(state, "test", 200));
    EXPECT_GE(secondsSince(start), 0.19);
    globalThreadStateDestroy(state);
}

TEST(WaitUnlessStopping, AStopEndsEveryWaitAtOnce) {
    GlobalThreadState* state = globalThreadStateInit();
    GlobalThreadState* other = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr && other != nullptr);
    auto start = Clock::now();
    bool stopped[2] = {false, false};
    std::thread first([&] { stopped[0] = waitUnlessStopping(state, "test", 30); });
    std::thread second([&] { stopped[1] = waitUnlessStopping(state, "test", 30); });
    // A record that is not stopping keeps its waiter waiting.
    bool otherStopped = true;
    std::thread third([&] { otherStopped = waitUnlessStoppingMs(other, "test", 600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    first.join();
    second.join();
    EXPECT_TRUE(stopped[0]);
    EXPECT_TRUE(stopped[1]);
    EXPECT_LT(secondsSince(start), 5.0);  // not the 30 s waits, with room for a busy machine
    third.join();
    EXPECT_FALSE(otherStopped);
    EXPECT_GE(secondsSince(start), 0.59);
    // Once stopping, a wait returns at once.
    auto again = Clock::now();
    EXPECT_TRUE(waitUnlessStopping(state, "test", 30));
    EXPECT_LT(secondsSince(again), 5.0);
    globalThreadStateDestroy(state);
    globalThreadStateDestroy(other);
}

// An event wait ends when its event is signalled after the count the waiter took, at its
// deadline without one, and at once at a stop; a link event makes the descriptors readable.
TEST(WaitForEventUnlessStopping, EndsAtItsEventItsDeadlineOrTheStop) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    auto start = Clock::now();
    unsigned long seen = waitEventCount(WaitEvent::Link);
    EXPECT_EQ(waitForEventUnlessStopping(state, "test", WaitEvent::Link, seen,
                                         std::chrono::steady_clock::now() + std::chrono::milliseconds(300)),
              EventWait::TimedOut);
    EXPECT_GE(secondsSince(start), 0.29);

    LinkEventDescriptor descriptor;
    ASSERT_GE(descriptor.fd(), 0);
    seen = waitEventCount(WaitEvent::Link);
    EventWait result = EventWait::TimedOut;
    std::thread waiter([&] {
        result = waitForEventUnlessStopping(state, "test", WaitEvent::Link, seen,
                                            std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto signalled = Clock::now();
    signalWaitEvent(WaitEvent::Link);
    waiter.join();
    EXPECT_EQ(result, EventWait::Signalled);
    EXPECT_LT(secondsSince(signalled), 5.0);  // not the 30 s deadline
    struct pollfd entry = {descriptor.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 1);
    descriptor.drain();
    EXPECT_EQ(poll(&entry, 1, 0), 0);

    // Another event does not end the wait; the stop does, and it makes the descriptor readable.
    seen = waitEventCount(WaitEvent::WiFiInterface);
    std::thread stopped([&] {
        result = waitForEventUnlessStopping(state, "test", WaitEvent::WiFiInterface, seen,
                                            std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stop = Clock::now();
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    stopped.join();
    EXPECT_EQ(result, EventWait::Stopping);
    EXPECT_LT(secondsSince(stop), 5.0);
    EXPECT_EQ(poll(&entry, 1, 0), 1);
    globalThreadStateDestroy(state);
}

// A socket wait: ready at once when its events are there, the whole wait without them,
// and ended within a turn by a stop, whether it came before or during the wait.
TEST(WaitForSocketUnlessStopping, EndsWhenReadyAfterTheWholeWaitOrWithinATurnOfAStop) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    auto start = Clock::now();
    EXPECT_EQ(waitForSocketUnlessStopping(state, "test", pair[0], POLLIN, 700), SocketWait::TimedOut);
    EXPECT_GE(secondsSince(start), 0.69);  // several turns, one whole wait

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    start = Clock::now();
    EXPECT_EQ(waitForSocketUnlessStopping(state, "test", pair[0], POLLIN, 30000), SocketWait::Ready);
    EXPECT_LT(secondsSince(start), 5.0);
    char byte;
    ASSERT_EQ(read(pair[0], &byte, 1), 1);

    // Nothing to read for 30 s, and the stop comes during the wait.
    SocketWait during = SocketWait::Ready;
    start = Clock::now();
    std::thread waiter([&] { during = waitForSocketUnlessStopping(state, "test", pair[0], POLLIN, 30000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    waiter.join();
    EXPECT_EQ(during, SocketWait::Stopping);
    EXPECT_LT(secondsSince(start), 5.0);  // not the 30 s wait, with room for a busy machine

    // Once stopping, even a ready socket is not waited for.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(waitForSocketUnlessStopping(state, "test", pair[0], POLLIN, 30000), SocketWait::Stopping);
    close(pair[0]);
    close(pair[1]);
    globalThreadStateDestroy(state);
}

// The detach state a thread sees of itself.
int ownDetachState() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return -1;
    int state = -1;
    if (pthread_attr_getdetachstate(&attributes, &state) != 0) state = -1;
    pthread_attr_destroy(&attributes);
    return state;
}

// A thread that nobody joins, recording what it sees once its starter has returned.
struct DetachProbe {
    GlobalThreadState* state;
    Detacher detacher;
    std::atomic<bool> started{false};  // set by the test once the start has returned
    std::atomic<int> before{-1};       // the detach state the thread finds
    std::atomic<int> ownDetach{-1};    // its own pthread_detach (only with Detacher::Thread)
    std::atomic<int> after{-1};        // the detach state once it has done its part
};

void* detachProbe(void* arg) {
    auto* probe = static_cast<DetachProbe*>(arg);
    while (!probe->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe->before = ownDetachState();
    if (probe->detacher == Detacher::Thread) probe->ownDetach = pthread_detach(pthread_self());
    probe->after = ownDetachState();
    leaveCountedThread(probe->state, "detachProbe");
    return nullptr;
}

struct DetachCase {
    const char* name;
    Detacher detacher;
    int before;     // what the thread finds: the starter has or has not detached it
    int ownDetach;  // the thread's own detach: -1 when it does not detach itself
};

class UnjoinedThread : public ::testing::TestWithParam<DetachCase> {};

// Each side detaches only what is its own: the thread's own detach never finds its
// thread detached already, and every thread ends up detached.
TEST_P(UnjoinedThread, IsDetachedExactlyOnce) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    DetachProbe probe;
    probe.state = state;
    probe.detacher = GetParam().detacher;
    ASSERT_EQ(startUnjoinedThread(state, detachProbe, &probe, probe.detacher, "detachProbe"), 0);
    probe.started = true;
    Clock::time_point start = Clock::now();
    while (getGlobalThreadCount(state) != 0 && secondsSince(start) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(getGlobalThreadCount(state), 0);
    EXPECT_EQ(probe.before, GetParam().before);
    EXPECT_EQ(probe.ownDetach, GetParam().ownDetach);
    EXPECT_EQ(probe.after, PTHREAD_CREATE_DETACHED);
    globalThreadStateDestroy(state);
}

INSTANTIATE_TEST_SUITE_P(
    Detachers, UnjoinedThread,
    ::testing::Values(DetachCase{"starter", Detacher::Starter, PTHREAD_CREATE_DETACHED, -1},
                      DetachCase{"thread", Detacher::Thread, PTHREAD_CREATE_JOINABLE, 0}),
    [](const ::testing::TestParamInfo<DetachCase>& info) { return std::string(info.param.name); });

}  // namespace
