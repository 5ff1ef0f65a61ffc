#include "core/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/logging.h"
#include "core/router.h"
#include "core/thread_support.h"

namespace {

int stopPipe[2] = {-1, -1};
volatile sig_atomic_t stopSignalled = 0;

void onStopSignal(int signalNumber) {
    int saved = errno;
    stopSignalled = 1;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void* stopWatcher(void* arg) {
    auto* router = static_cast<RouterContext*>(arg);
    unsigned char signalNumber = 0;
    for (;;) {
        ssize_t n = read(stopPipe[0], &signalNumber, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return nullptr;  // the pipe is gone: nothing can ask for a stop any more
    }
    logPrint(0, "%s: %s received, stopping\n", "main", strsignal(signalNumber));
    requestRouterStop(router);
    return nullptr;
}

}  // namespace

int installStopSignals() {
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Only the write end must never block the handler; the watcher reads blocking.
    int flags = fcntl(stopPipe[0], F_GETFL);
    fcntl(stopPipe[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) return -1;
    return 0;
}

bool stopSignalReceived() { return stopSignalled != 0; }

int startStopWatcher(RouterContext* router) {
    pthread_t thread;
    int rc = startNamedThread(&thread, stopWatcher, router, "stopWatcher");
    if (rc == 0) pthread_detach(thread);
    return rc;
}
