#include "core/thread_support.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "core/global_thread_state.h"
#include "core/logging.h"

namespace {

// What a named thread starts with: it names itself (so no handle of a thread that may have
// ended already is ever used) and runs its start function.
struct NamedStart {
    void* (*routine)(void*);
    void* arg;
    const char* threadName;
};

void* startNamed(void* record) {
    NamedStart start = *static_cast<NamedStart*>(record);
    delete static_cast<NamedStart*>(record);
    if (start.threadName != nullptr) {
        char name[16];  // the kernel's limit, the terminating NUL included
        std::snprintf(name, sizeof name, "%s", start.threadName);
        (void)pthread_setname_np(pthread_self(), name);
    }
    return start.routine(start.arg);
}

}  // namespace

int startNamedThread(pthread_t* thread, void* (*routine)(void*), void* arg, const char* threadName) {
    // Without room for the naming record the thread starts unnamed.
    auto* named = new (std::nothrow) NamedStart{routine, arg, threadName};
    if (named == nullptr) return pthread_create(thread, nullptr, routine, arg);
    int rc = pthread_create(thread, nullptr, startNamed, named);
    if (rc != 0) delete named;
    return rc;
}

int startCountedThread(GlobalThreadState* globalThreadState, pthread_t* thread, void* (*routine)(void*),
                       void* arg, const char* threadName) {
    if (incrementThreadCount(globalThreadState) != 0) {
        logPrint(0, "*%s: incrementThreadCount failed\n", "startCountedThread");
    }
    int rc = startNamedThread(thread, routine, arg, threadName);
    if (rc != 0) {
        if (decrementThreadCount(globalThreadState) != 0) {
            logPrint(0, "*%s: decrementThreadCount failed\n", "startCountedThread");
        }
    }
    return rc;
}

int startUnjoinedThread(GlobalThreadState* globalThreadState, void* (*routine)(void*), void* arg,
                        Detacher detacher, const char* threadName) {
    pthread_t thread;
    int rc = startCountedThread(globalThreadState, &thread, routine, arg, threadName);
    if (rc != 0 || detacher != Detacher::Starter) return rc;
    int detached = pthread_detach(thread);
    if (detached != 0) {
        logPrint(0, "*%s: pthread_detach failed: %s\n", "startUnjoinedThread", std::strerror(detached));
    }
    return 0;
}

void leaveCountedThread(GlobalThreadState* globalThreadState, const char* threadName) {
    if (decrementThreadCount(globalThreadState) != 0) {
        logPrint(0, "*%s: decrementThreadCount failed\n", threadName);
    }
}

bool threadsMustStop(GlobalThreadState* globalThreadState, const char* threadName) {
    int state = getGlobalThreadState(globalThreadState);
    if (state < 0) {
        logPrint(0, "*%s: getGlobalThreadState failed\n", threadName);
        return false;
    }
    return state == 1;
}

bool agentIsStopping(GlobalThreadState* globalThreadState, const char* threadName) {
    int stopping = getAgentStopping(globalThreadState);
    if (stopping < 0) {
        logPrint(0, "*%s: getAgentStopping failed\n", threadName);
        return false;
    }
    return stopping == 1;
}

std::function<bool()> agentStopCheck(GlobalThreadState* globalThreadState, const char* threadName) {
    return [globalThreadState, threadName] { return agentIsStopping(globalThreadState, threadName); };
}

namespace {

// One condition for every stop-aware wait of the process. A stop wakes all waiters and
// each looks at its own record, so records made by unit tests side by side stay apart.
std::mutex g_stopWaitMutex;
std::condition_variable g_stopWaitCondition;
std::atomic<void (*)()> g_linkServiceWake{nullptr};

}  // namespace

namespace {

// The end of this thread's grace after a stop (steady clock); none by default.
thread_local std::chrono::steady_clock::time_point t_stopGraceEnd{};

}  // namespace

namespace {

// The one stop-aware wait: until `end` (monotonic) or until `stopping` holds (after this
// thread's grace, when it has one).
bool waitUnlessUntil(const std::function<bool()>& stopping, std::chrono::steady_clock::time_point end) {
    std::unique_lock<std::mutex> lock(g_stopWaitMutex);
    for (;;) {
        if (stopping()) {
            if (std::chrono::steady_clock::now() >= t_stopGraceEnd) return true;
            end = std::min(end, t_stopGraceEnd);
        }
        if (g_stopWaitCondition.wait_until(lock, end) == std::cv_status::timeout) {
            return stopping() && std::chrono::steady_clock::now() >= t_stopGraceEnd;
        }
    }
}

bool waitUnless(const std::function<bool()>& stopping, long milliseconds) {
    return waitUnlessUntil(stopping, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

}  // namespace

bool waitUntilUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName,
                             std::chrono::steady_clock::time_point deadline) {
    return waitUnlessUntil([&] { return threadsMustStop(globalThreadState, threadName); }, deadline);
}

bool waitUnlessStoppingMs(GlobalThreadState* globalThreadState, const char* threadName, long milliseconds) {
    return waitUnless([&] { return threadsMustStop(globalThreadState, threadName); }, milliseconds);
}

bool waitUnlessAgentStoppingMs(GlobalThreadState* globalThreadState, const char* threadName, long milliseconds) {
    return waitUnless([&] { return agentIsStopping(globalThreadState, threadName); }, milliseconds);
}

bool waitUnlessStopCheckMs(const std::function<bool()>& stop, long milliseconds) {
    if (!stop) return waitUnless([] { return false; }, milliseconds);
    // A check may see a stop that wakes no waiter (a stop signal before the shutdown has
    // begun): the wait asks it again after each turn.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return stop();
        if (waitUnless(stop, std::min<long>(left.count(), STOP_CHECK_WAIT_TURN_MS))) return true;
    }
}

bool waitUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int seconds) {
    return waitUnlessStoppingMs(globalThreadState, threadName, 1000L * seconds);
}

StopGrace::StopGrace(long milliseconds)
    : previous_(t_stopGraceEnd.time_since_epoch().count()) {
    t_stopGraceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

StopGrace::~StopGrace() {
    t_stopGraceEnd = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(previous_));
}

SocketWait waitForSocketUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int fd,
                                       short events, long milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (threadsMustStop(globalThreadState, threadName)) {
            if (now >= t_stopGraceEnd) return SocketWait::Stopping;
            end = std::min(end, t_stopGraceEnd);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (left.count() <= 0) return SocketWait::TimedOut;
        struct pollfd entry = {fd, events, 0};
        int rc = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), SOCKET_WAIT_TURN_MS)));
        if (rc > 0 || (rc < 0 && errno != EINTR)) return SocketWait::Ready;
    }
}

namespace {

std::condition_variable g_eventConditions[static_cast<int>(WaitEvent::Count)];
unsigned long g_eventCounts[static_cast<int>(WaitEvent::Count)] = {};

// The registered link event descriptors (a reader or two at a time).
constexpr int LINK_EVENT_DESCRIPTORS_MAX = 8;
std::mutex g_linkEventMutex;
int g_linkEventDescriptors[LINK_EVENT_DESCRIPTORS_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1};

void signalLinkEventDescriptors() {
    std::lock_guard<std::mutex> lock(g_linkEventMutex);
    for (int fd : g_linkEventDescriptors) {
        if (fd < 0) continue;
        uint64_t one = 1;
        // A full counter is already readable: nothing is lost when the write fails.
        (void)!write(fd, &one, sizeof one);
    }
}

}  // namespace

void wakeStopWaiters() {
    {
        std::lock_guard<std::mutex> lock(g_stopWaitMutex);
        g_stopWaitCondition.notify_all();
        for (auto& condition : g_eventConditions) condition.notify_all();
    }
    signalLinkEventDescriptors();
    wakeLinkService();
}

void signalWaitEvent(WaitEvent event) {
    {
        std::lock_guard<std::mutex> lock(g_stopWaitMutex);
        ++g_eventCounts[static_cast<int>(event)];
        g_eventConditions[static_cast<int>(event)].notify_all();
    }
    if (event == WaitEvent::Link) {
        signalLinkEventDescriptors();
        wakeLinkService();
    }
}

unsigned long waitEventCount(WaitEvent event) {
    std::lock_guard<std::mutex> lock(g_stopWaitMutex);
    return g_eventCounts[static_cast<int>(event)];
}

EventWait waitForEventUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, WaitEvent event,
                                     unsigned long seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_stopWaitMutex);
    for (;;) {
        if (threadsMustStop(globalThreadState, threadName)) return EventWait::Stopping;
        if (g_eventCounts[static_cast<int>(event)] != seen) return EventWait::Signalled;
        if (g_eventConditions[static_cast<int>(event)].wait_until(lock, deadline) == std::cv_status::timeout) {
            if (threadsMustStop(globalThreadState, threadName)) return EventWait::Stopping;
            return g_eventCounts[static_cast<int>(event)] != seen ? EventWait::Signalled : EventWait::TimedOut;
        }
    }
}

LinkEventDescriptor::LinkEventDescriptor() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> lock(g_linkEventMutex);
    for (int& slot : g_linkEventDescriptors) {
        if (slot < 0) {
            slot = fd_;
            return;
        }
    }
    close(fd_);  // no slot left: the caller polls on its turn
    fd_ = -1;
}

LinkEventDescriptor::~LinkEventDescriptor() {
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(g_linkEventMutex);
        for (int& slot : g_linkEventDescriptors) {
            if (slot == fd_) slot = -1;
        }
    }
    close(fd_);
}

void LinkEventDescriptor::drain() const {
    uint64_t count = 0;
    if (fd_ >= 0) (void)!read(fd_, &count, sizeof count);
}

void setLinkServiceWake(void (*wake)()) { g_linkServiceWake.store(wake); }

void wakeLinkService() {
    void (*wake)() = g_linkServiceWake.load();
    if (wake != nullptr) wake();
}
