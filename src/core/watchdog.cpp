#include "core/watchdog.h"

#include "core/request_thread.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

DetectDeviceThreadData* detectDeviceThreadDataInit(SharedBuffer* inputBuffer, const char* environment,
                                                   GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<DetectDeviceThreadData>("*detectDeviceThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->inputBuffer = inputBuffer;
    Strncpy(data->environment, environment, sizeof data->environment, "detectDeviceThreadDataInit");
    data->globalThreadState = globalThreadState;
    return data;
}

void* watchdogFileThread(void* arg) {
    runIdleThreadLoop(takeThreadRecord<WatchdogFileThreadData>(arg), "watchdogFileThread", 10);
    return nullptr;
}

void* detectDevice(void* arg) {
    runIdleThreadLoop(takeThreadRecord<DetectDeviceThreadData>(arg), "detectDevice", 10);
    return nullptr;
}

void* restartClient(void* arg) {
    dropUnservedRequest(static_cast<GlobalThreadState*>(arg), "restartClient");
    return nullptr;
}
