#include "core/thread_support.h"

#include <cerrno>
#include <ctime>

#include "core/global_thread_state.h"
#include "core/logging.h"

int startCountedThread(GlobalThreadState* globalThreadState, pthread_t* thread, void* (*routine)(void*),
                       void* arg) {
    if (incrementThreadCount(globalThreadState) != 0) {
        logPrint(0, "*%s: incrementThreadCount failed\n", "startCountedThread");
    }
    int rc = pthread_create(thread, nullptr, routine, arg);
    if (rc != 0 && decrementThreadCount(globalThreadState) != 0) {
        logPrint(0, "*%s: decrementThreadCount failed\n", "startCountedThread");
    }
    return rc;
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

bool sleepUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (threadsMustStop(globalThreadState, threadName)) return true;
        struct timespec left = {1, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return threadsMustStop(globalThreadState, threadName);
}

void runIdleThreadLoop(GlobalThreadState* globalThreadState, const char* threadName, int turnSeconds) {
    logPrint(LOG_LEVEL_VERBOSE, "%s: started!!\n", threadName);
    while (!threadsMustStop(globalThreadState, threadName)) {
        sleepUnlessStopping(globalThreadState, threadName, turnSeconds);
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", threadName);
    leaveCountedThread(globalThreadState, threadName);
}
