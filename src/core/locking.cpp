#include "core/locking.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/logging.h"

void logLockFailure(LockLog style, const char* format, const char* name, int line, int rc) {
    if (format == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"  // the texts are the callers' constants
    switch (style) {
        case LockLog::NameLineText:
            logPrint(0, format, name, line, std::strerror(rc));
            break;
        case LockLog::NameLine:
            logPrint(0, format, name, line);
            break;
        case LockLog::Name:
            logPrint(0, format, name);
            break;
        case LockLog::ErrorNumber:
            logPrint(rc & 0xff, format);
            break;
        case LockLog::Silent:
            break;
    }
#pragma GCC diagnostic pop
}

namespace {

const LockTexts& rwTexts(LockMode mode) { return mode == LockMode::Read ? RW_READ_LINE_TEXT : RW_WRITE_LINE_TEXT; }

}  // namespace

LockGuard::LockGuard(pthread_mutex_t* mutex, const char* name, int line, const LockTexts& texts)
    : mutex_(mutex), name_(name), line_(line), texts_(texts) {
    acquire();
}

LockGuard::LockGuard(pthread_rwlock_t* lock, LockMode mode, const char* name, int line, const LockTexts& texts)
    : rwlock_(lock), mode_(mode), name_(name), line_(line), texts_(texts) {
    acquire();
}

LockGuard::LockGuard(pthread_rwlock_t* lock, LockMode mode, const char* name, int line)
    : LockGuard(lock, mode, name, line, rwTexts(mode)) {}

LockGuard::LockGuard(pthread_mutex_t* mutex, AdoptHeldLock, const char* name, int line, const LockTexts& texts)
    : mutex_(mutex), name_(name), line_(line), texts_(texts), held_(true) {}

LockGuard::LockGuard(pthread_mutex_t* mutex, LockStop stop, const char* name, int line, const LockTexts& texts)
    : mutex_(mutex), name_(name), line_(line), texts_(texts), stop_(std::move(stop)) {
    acquire();
}

LockGuard::~LockGuard() {
    if (held_) release();
}

int LockGuard::acquire() {
    if (stop_) return acquireUnlessStopped();
    int rc = 0;
    if (mutex_ != nullptr) {
        rc = pthread_mutex_lock(mutex_);
    } else {
        rc = mode_ == LockMode::Read ? pthread_rwlock_rdlock(rwlock_) : pthread_rwlock_wrlock(rwlock_);
    }
    if (rc != 0) {
        error_ = rc;
        logLockFailure(texts_.style, texts_.lockFailed, name_, line_, rc);
        return -1;
    }
    held_ = true;
    return 0;
}

int LockGuard::acquireUnlessStopped() {
    stopped_ = false;
    for (;;) {
        if (stop_()) {
            stopped_ = true;
            return -1;
        }
        // A held lock is tried again after a short pause rather than waited for with
        // pthread_mutex_clocklock: the thread sanitizer of the toolchain we build with does
        // not see locks taken that way. Only a thread that waits for a busy lock pays.
        int rc = pthread_mutex_trylock(mutex_);
        if (rc == EBUSY) {
            struct timespec pause = {0, LOCK_WAIT_SLICE_MS * 1000000L};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
            continue;
        }
        if (rc != 0) {
            error_ = rc;
            logLockFailure(texts_.style, texts_.lockFailed, name_, line_, rc);
            return -1;
        }
        if (stop_()) {
            // The stop came while the lock was being taken: what it guards does not begin.
            stopped_ = true;
            rc = pthread_mutex_unlock(mutex_);
            if (rc != 0) {
                error_ = rc;
                logLockFailure(texts_.style, texts_.unlockFailed, name_, line_, rc);
            }
            return -1;
        }
        held_ = true;
        return 0;
    }
}

int LockGuard::release() {
    held_ = false;
    int rc = mutex_ != nullptr ? pthread_mutex_unlock(mutex_) : pthread_rwlock_unlock(rwlock_);
    if (rc != 0) {
        error_ = rc;
        logLockFailure(texts_.style, texts_.unlockFailed, name_, line_, rc);
        return -1;
    }
    return 0;
}

int LockGuard::unlock() {
    if (!held_) return 0;
    return release();
}

int LockGuard::relock() {
    if (held_) return 0;
    return acquire();
}

struct timespec monotonicDeadline(long milliseconds) {
    constexpr long NANOSECONDS_PER_SECOND = 1000000000L;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= NANOSECONDS_PER_SECOND) {
        deadline.tv_sec++;
        deadline.tv_nsec -= NANOSECONDS_PER_SECOND;
    }
    return deadline;
}

int waitConditionUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* deadline) {
    // The clock is named with the wait, whatever clock the condition was made with.
    return pthread_cond_clockwait(condition, mutex, CLOCK_MONOTONIC, deadline);
}
