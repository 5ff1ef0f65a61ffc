#include "tests/test_engine.h"

#include <pthread.h>

#include <cstring>

#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "tests/test_list.h"

void* executeTest(void* arg) {
    const char* name = "executeTest";
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed: %s\n", name, std::strerror(rc));
    auto* data = static_cast<TestThreadData*>(arg);
    GlobalThreadState* globalThreadState = data->globalThreadState;
    int testID = data->node->id;
    // The executors of the test types are not part of this build yet: the test ends at
    // once, as a test whose type runs nothing does.
    logPrint(LOG_LEVEL_VERBOSE, "%s: no executor for test type %d yet (testID: %d)\n", name, data->node->type, testID);
    if (deleteTestStateListNode(data) != 0) logPrint(0, "*%s: deleteTestStateListNode failed\n", name);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting... (testID: %d)\n", name, testID);
    leaveCountedThread(globalThreadState, name);
    return nullptr;
}
