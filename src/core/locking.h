#pragma once

#include <pthread.h>
#include <time.h>

#include <functional>

// The one way the agent takes a pthread lock: a guard that takes it in its constructor,
// releases it when it goes out of scope, and logs a failed lock or release with the
// fixed text of the place that holds it.

// How a failed lock or release is logged.
enum class LockLog {
    NameLineText,  // format(name, line, strerror(rc)): "*%s:%d: ... failed: %s\n"
    NameLine,      // format(name, line): "*%s:%d: ... failed\n"
    Name,          // format(name): "*%s: ... failed\n"
    ErrorNumber,   // the text names its place itself; logged with the error number as code
    Silent,        // the caller logs (it reads error())
};

// The two texts of one place: for the lock and for its release.
struct LockTexts {
    LockLog style;
    const char* lockFailed;
    const char* unlockFailed;
};

// The texts most places use.
constexpr LockTexts MUTEX_LINE_TEXT = {LockLog::NameLineText, "*%s:%d: pthread_mutex_lock failed: %s\n",
                                       "*%s:%d: pthread_mutex_unlock failed: %s\n"};
constexpr LockTexts RW_READ_LINE_TEXT = {LockLog::NameLineText, "*%s:%d: pthread_rwlock_rdlock failed: %s\n",
                                         "*%s:%d: pthread_rwlock_unlock failed: %s\n"};
constexpr LockTexts RW_WRITE_LINE_TEXT = {LockLog::NameLineText, "*%s:%d: pthread_rwlock_wrlock failed: %s\n",
                                          "*%s:%d: pthread_rwlock_unlock failed: %s\n"};
constexpr LockTexts MUTEX_NAME = {LockLog::Name, "*%s: pthread_mutex_lock failed\n",
                                  "*%s: pthread_mutex_unlock failed\n"};
constexpr LockTexts RW_READ_NAME = {LockLog::Name, "*%s: pthread_rwlock_rdlock failed\n",
                                    "*%s: pthread_rwlock_unlock failed\n"};
constexpr LockTexts RW_WRITE_NAME = {LockLog::Name, "*%s: pthread_rwlock_wrlock failed\n",
                                     "*%s: pthread_rwlock_unlock failed\n"};
constexpr LockTexts LOCK_SILENT = {LockLog::Silent, nullptr, nullptr};

enum class LockMode { Read, Write };

// Tag of the constructor that takes over a mutex the calling thread already holds.
struct AdoptHeldLock {};

// Asked between the slices of a lock wait that a stop may give up; true gives it up.
using LockStop = std::function<bool()>;
// The longest slice of such a wait, so that a stop gives it up within this.
inline constexpr long LOCK_WAIT_SLICE_MS = 50;

// Logs a failed lock operation of `rc` with `format` in `style`.
void logLockFailure(LockLog style, const char* format, const char* name, int line, int rc);

// Holds a mutex or a read-write lock for its scope. Check held() before touching what the
// lock guards: a failed lock has been logged and nothing is held.
//
//     LockGuard guard(&buffer->mutex, "insertData", __LINE__);
//     if (!guard.held()) return -1;
class LockGuard {
public:
    LockGuard(pthread_mutex_t* mutex, const char* name, int line, const LockTexts& texts = MUTEX_LINE_TEXT);
    LockGuard(pthread_rwlock_t* lock, LockMode mode, const char* name, int line, const LockTexts& texts);
    LockGuard(pthread_rwlock_t* lock, LockMode mode, const char* name, int line);
    // Takes over `mutex`, which the calling thread holds already, and releases it as any guard.
    LockGuard(pthread_mutex_t* mutex, AdoptHeldLock, const char* name, int line,
              const LockTexts& texts = MUTEX_LINE_TEXT);
    // Takes `mutex` in slices of at most LOCK_WAIT_SLICE_MS and asks `stop` before each
    // and once more when it has it: a lock that another long operation holds is given up
    // at a stop, and nothing is held once the stop was asked. Given up, it holds nothing,
    // logs nothing and reads stopped(); relock() waits the same way.
    LockGuard(pthread_mutex_t* mutex, LockStop stop, const char* name, int line,
              const LockTexts& texts = MUTEX_LINE_TEXT);
    ~LockGuard();

    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    bool held() const { return held_; }
    // The last wait for the lock was given up at a stop (only with a LockStop).
    bool stopped() const { return stopped_; }
    // pthread's result of the last failed lock or release (0 when none failed).
    int error() const { return error_; }
    // The line a later log names (for a release far from the lock).
    void setLine(int line) { line_ = line; }
    // Releases before the scope ends: 0, or -1 when the release failed (logged). Nothing
    // is held afterwards either way.
    int unlock();
    // Takes the lock again after unlock(): 0, or -1 (logged).
    int relock();

private:
    int acquire();
    int acquireUnlessStopped();
    int release();

    pthread_mutex_t* mutex_ = nullptr;
    pthread_rwlock_t* rwlock_ = nullptr;
    LockMode mode_ = LockMode::Write;
    const char* name_;
    int line_;
    LockTexts texts_;
    bool held_ = false;
    int error_ = 0;
    LockStop stop_;
    bool stopped_ = false;
};

// Timed waits on a condition run on the monotonic clock, so that a set of the wall clock
// (the agent's own, or NTP's) neither stretches nor cuts them. A deadline `milliseconds`
// from now on that clock:
struct timespec monotonicDeadline(long milliseconds);
// Waits on `condition` with `mutex` held until woken or until `deadline` (from
// monotonicDeadline): pthread_cond_timedwait's results (0, ETIMEDOUT, another error).
int waitConditionUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* deadline);
