#include "communication/socket.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"

// ---------------------------------------------------------------------------
// Port texts
// ---------------------------------------------------------------------------

int validatePort(const char* port) {
    if (port == nullptr) port = "";
    // Every character must be a digit, not just the first ten: a longer text is never a
    // port, and converting it must not overflow.
    size_t length = std::strlen(port);
    for (size_t i = 0; i < length; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
            logPrint(0, "*%s: port value contains non-digits (%s)\n", "validatePort", port);
            return -1;
        }
    }
    long long value = 0;  // saturates at INT_MAX for the log line
    for (size_t i = 0; i < length; ++i) {
        value = std::min<long long>(value * 10 + (port[i] - '0'), INT_MAX);
    }
    if (value > 65535) {
        logPrint(0, "*%s: port value is out of range (%d)\n", "validatePort", static_cast<int>(value));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The reconnection delay
// ---------------------------------------------------------------------------

int getReconnectionDelay(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    constexpr LockTexts texts = {LockLog::ErrorNumber, "*getReconnectionDelay: pthread_rwlock_rdlock failed", nullptr};
    LockGuard guard(&globalThreadState->reconnectionDelayLock, LockMode::Read, "getReconnectionDelay", __LINE__, texts);
    if (!guard.held()) return -1;
    int delay = globalThreadState->reconnectionDelay;
    if (guard.unlock() != 0) return -1;
    return delay;
}

int setReconnectionDelay(int seconds, GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    constexpr LockTexts texts = {LockLog::ErrorNumber, "*setReconnectionDelay: pthread_rwlock_wrlock failed",
                                 "*setReconnectionDelay: pthread_rwlock_unlock failed"};
    LockGuard guard(&globalThreadState->reconnectionDelayLock, LockMode::Write, "setReconnectionDelay", __LINE__, texts);
    if (!guard.held()) return -1;
    globalThreadState->reconnectionDelay = seconds;
    if (guard.unlock() != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// The random reconnection wait
// ---------------------------------------------------------------------------

namespace {

pthread_once_t randomSeeded = PTHREAD_ONCE_INIT;
pthread_mutex_t randomMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned int randomState = 0;

// One seed per process from the kernel's random source, so that agents restarted
// together do not all reconnect at the same moment.
void seedRandom() {
    if (getrandom(&randomState, sizeof randomState, 0) != static_cast<ssize_t>(sizeof randomState)) {
        randomState = static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned int>(getpid() << 16);
    }
}

}  // namespace

int getRandomSleep(GlobalThreadState* globalThreadState) {
    int delay = getReconnectionDelay(globalThreadState);
    if (delay < 0) {
        logPrint(0, "*%s: getReconnectionDelay failed\n", "getRandomSleep");
        delay = DEFAULT_RECONNECTION_DELAY;
    }
    if (delay < 1) delay = 1;
    pthread_once(&randomSeeded, seedRandom);
    int value;
    {
        LockGuard guard(&randomMutex, "getRandomSleep", __LINE__, LOCK_SILENT);
        value = rand_r(&randomState);
    }
    return value % delay + 1;
}

// ---------------------------------------------------------------------------
// Plain writes
// ---------------------------------------------------------------------------

ssize_t writen(int fd, int, const char* buffer, size_t length, GlobalThreadState* globalThreadState) {
    installSigpipeHandler();
    if (length == 0) return 0;
    size_t sent = 0;
    int pauses = 0;
    for (;;) {
        ssize_t n = send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == length) return static_cast<ssize_t>(length);
            continue;
        }
        int error = errno;
        const char* rest = buffer + sent;
        if (n < 0 && error == EINTR) {
            logPrint(error, "*writen: send failed (EINTR)");
            logPrint(0, "*%s: (EINTR) %s\n", "writen", rest);
        } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            logPrint(error, "*writen: send failed (EAGAIN)");
            logPrint(0, "*%s: (EAGAIN) %s\n", "writen", rest);
        } else if (error == EBUSY) {
            logPrint(error, "*writen: socket busy. Pausing for 1 second");
        } else if (error == EPIPE) {
            logPrint(error, "*writen: send failed with SIGPIPE");
            errno = error;
            return -1;
        } else {
            logPrint(error, "*writen: send failed sending");
            errno = error;
            return -1;
        }
        // A peer that stops reading must not hold the link (and every producer) for ever.
        if (++pauses > LINK_ATTEMPTS) {
            errno = error;
            return -1;
        }
        // Nor a stop: the pause ends with it, and the link ends as on any failed send.
        if (waitUnlessStopping(globalThreadState, "writen", 1)) {
            logPrint(0, "*%s: agent stopping: send abandoned\n", "writen");
            errno = error;
            return -1;
        }
    }
}

void catchSIGPIPE(int) { logPrint(0, "*%s: SIGPIPE caught!", "catchSIGPIPE"); }

void installSigpipeHandler() {
    struct sigaction action = {};
    action.sa_handler = catchSIGPIPE;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, nullptr);
}
