#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>

struct GlobalThreadState;

// Starts a thread that counts itself in the global thread count. The count is raised
// before the thread exists (so a shutdown can never read 0 while it starts) and lowered
// again when it cannot be created. The thread is named `threadName` (its start function;
// the kernel keeps the first 15 characters), as top -H and /proc show it. Returns
// pthread_create's result.
int startCountedThread(GlobalThreadState* globalThreadState, pthread_t* thread, void* (*routine)(void*),
                       void* arg, const char* threadName);

// pthread_create for every thread of the agent: the thread names itself `threadName` (its
// start function; the kernel keeps the first 15 characters) before it runs. Returns
// pthread_create's result.
int startNamedThread(pthread_t* thread, void* (*routine)(void*), void* arg, const char* threadName);

// Who detaches a counted thread that nobody joins: exactly one side does, since a second
// detach is undefined (the handle may already belong to another thread).
enum class Detacher {
    Starter,  // the starter, right after the start
    Thread,   // the thread itself, as its first step (logging a failure in its own words)
};

// startCountedThread for a thread nobody joins; with Detacher::Starter the starter
// detaches it once it is created. Returns pthread_create's result.
int startUnjoinedThread(GlobalThreadState* globalThreadState, void* (*routine)(void*), void* arg,
                        Detacher detacher, const char* threadName);

// The last action of a counted thread.
void leaveCountedThread(GlobalThreadState* globalThreadState, const char* threadName);

// True once the global thread state asks every thread to leave.
bool threadsMustStop(GlobalThreadState* globalThreadState, const char* threadName);

// True once the orderly shutdown has begun: it stops the tests first and asks the
// threads to leave only after them, so an operation that must not begin (or go on) once
// the agent is stopping asks this rather than threadsMustStop. A failed read is logged
// and counts as not stopping.
bool agentIsStopping(GlobalThreadState* globalThreadState, const char* threadName);
// agentIsStopping as a stop check, for the tool runners and the lock guard.
std::function<bool()> agentStopCheck(GlobalThreadState* globalThreadState, const char* threadName);

// Waits `seconds` (or `milliseconds`) unless the threads are asked to stop: true at once
// when they are, or as soon as they are during the wait; false after the whole wait.
// The stop wakes every waiter (wakeStopWaiters), so a shutdown never waits out a pause.
bool waitUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int seconds);
bool waitUnlessStoppingMs(GlobalThreadState* globalThreadState, const char* threadName, long milliseconds);
// The same wait up to a moment of the monotonic clock: a loop that waits for deadlines it
// computes from one start does not drift by the time its turns take.
bool waitUntilUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName,
                             std::chrono::steady_clock::time_point deadline);
// The same wait, ended already once the orderly shutdown has begun (agentIsStopping).
bool waitUnlessAgentStoppingMs(GlobalThreadState* globalThreadState, const char* threadName, long milliseconds);
// The same wait, ended by a stop check of the caller's (empty: never ended), for a place
// that has only such a check (toolStopCheck). The check is asked at least every
// STOP_CHECK_WAIT_TURN_MS besides each wake of the stop.
inline constexpr long STOP_CHECK_WAIT_TURN_MS = 200;
bool waitUnlessStopCheckMs(const std::function<bool()>& stop, long milliseconds);

// What a wait for a socket ended with.
enum class SocketWait {
    Ready,     // the events came (or poll failed: the caller's next call finds out why)
    TimedOut,  // the whole wait passed without them
    Stopping,  // the threads are asked to stop
};

// Waits up to `milliseconds` (monotonic) for `events` on `fd`, looking at the stop before
// the wait and between turns of at most SOCKET_WAIT_TURN_MS, so a stop ends it within a turn.
inline constexpr long SOCKET_WAIT_TURN_MS = 200;
SocketWait waitForSocketUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int fd,
                                       short events, long milliseconds);

// While one lives, the socket waits of its thread see a stop only once `milliseconds` from
// its making have passed (they end then as on a stop): a writer that sends what was queued
// at an orderly stop keeps its link for its own bound, and no longer.
class StopGrace {
public:
    explicit StopGrace(long milliseconds);
    ~StopGrace();
    StopGrace(const StopGrace&) = delete;
    StopGrace& operator=(const StopGrace&) = delete;

private:
    std::chrono::steady_clock::rep previous_;
};

// Wakes every waitUnlessStopping and waitForEventUnlessStopping and every registered
// event descriptor; the stop itself (or the shutdown's beginning) is set in the global
// thread state first. It also wakes the link's service loop (wakeLinkService).
void wakeStopWaiters();

// Happenings a thread waits for besides the stop, instead of looking on a period.
enum class WaitEvent {
    WiFiInterface,  // the WiFi interface that the interface table names changed
    Link,           // the connection state or method, the fallback flag, a writer's failure
                    // flag, or the end of a link thread changed
    Count,
};

// Raises the event's count and wakes its waiters (and, for WaitEvent::Link, every
// registered LinkEventDescriptor and the link's service loop).
void signalWaitEvent(WaitEvent event);
// The event's count so far: a waiter takes it before it looks at what the event guards.
unsigned long waitEventCount(WaitEvent event);

enum class EventWait {
    Signalled,  // the event came after the count the waiter took
    TimedOut,   // the deadline passed first
    Stopping,   // the threads are asked to stop
};
// Waits until `event` is signalled past `seen`, until `deadline` (monotonic) or the stop.
EventWait waitForEventUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, WaitEvent event,
                                     unsigned long seen, std::chrono::steady_clock::time_point deadline);

// An eventfd that WaitEvent::Link and the stop make readable, for a thread that waits in
// poll beside its socket. fd() is -1 when none could be made (the caller then polls on a
// turn as before).
class LinkEventDescriptor {
public:
    LinkEventDescriptor();
    ~LinkEventDescriptor();
    LinkEventDescriptor(const LinkEventDescriptor&) = delete;
    LinkEventDescriptor& operator=(const LinkEventDescriptor&) = delete;
    int fd() const { return fd_; }
    void drain() const;  // takes what was signalled, before looking at what it guards

private:
    int fd_;
};

// The link thread that waits inside a library's event loop registers how to wake that
// loop; a stop, a link event (WaitEvent::Link) or a message queued for the link from
// another thread then calls it, so the loop sees it at once instead of at its next
// event. Null unregisters.
void setLinkServiceWake(void (*wake)());
void wakeLinkService();
