#include "communication/heartbeat.h"

#include <cstdlib>

#include "core/thread_record.h"
#include "core/thread_support.h"

ServerHeartbeatData* serverHeartbeatDataInit(GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<ServerHeartbeatData>("*serverHeartbeatDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    if (pthread_mutex_init(&data->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", "serverHeartbeatDataInit");
        std::free(data);
        return nullptr;
    }
    data->globalThreadState = globalThreadState;
    return data;
}

void serverHeartbeatDataDestroy(ServerHeartbeatData* data) {
    if (data == nullptr) return;
    pthread_mutex_destroy(&data->mutex);
    std::free(data);
}

int resetServerHeartbeatTimer(ServerHeartbeatData* data) {
    if (pthread_mutex_lock(&data->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", "resetServerHeartbeatTimer");
        return -1;
    }
    data->seconds = 0;
    if (pthread_mutex_unlock(&data->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", "resetServerHeartbeatTimer");
        return -1;
    }
    return 0;
}

void* serverHeartbeat(void* arg) {
    auto* data = static_cast<ServerHeartbeatData*>(arg);
    runIdleThreadLoop(data->globalThreadState, "serverHeartbeat", 1);
    return nullptr;
}

HeartbeatData* heartbeatDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                 GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<HeartbeatData>("*heartbeatDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

void* heartbeat(void* arg) {
    // The heartbeat message comes with a later step; until then the thread only takes
    // part in the shutdown.
    runIdleThreadLoop(takeThreadRecord<HeartbeatData>(arg), "heartbeat", 2);
    return nullptr;
}
