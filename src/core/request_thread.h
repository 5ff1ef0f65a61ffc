#pragma once

#include <pthread.h>

#include <cstring>

#include "core/logging.h"
#include "core/thread_support.h"

// The body of a per-request thread for a request this build does not serve: it detaches
// itself, logs that the request was dropped and leaves the thread count its creator raised.
inline void dropUnservedRequest(GlobalThreadState* globalThreadState, const char* threadName) {
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed: %s\n", threadName, std::strerror(rc));
    logPrint(LOG_LEVEL_VERBOSE, "%s: not available in this build, request dropped\n", threadName);
    leaveCountedThread(globalThreadState, threadName);
}
