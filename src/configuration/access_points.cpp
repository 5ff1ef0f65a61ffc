#include "configuration/access_points.h"

#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/request_thread.h"
#include "core/thread_record.h"
#include "core/utilities.h"

WifiAccessPointsThreadData* wifiAccessPointsThreadDataInit(SharedBuffer* outputBuffer, const char* wifiJsonString,
                                                           GlobalThreadState* globalThreadState) {
    const char* name = "wifiAccessPointsThreadDataInit";
    if (wifiJsonString == nullptr) {
        logPrint(0, "*%s: wifiJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<WifiAccessPointsThreadData>("*wifiAccessPointsThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    Strncpy(data->wifiJsonString, wifiJsonString, sizeof data->wifiJsonString, name);
    data->globalThreadState = globalThreadState;
    return data;
}

void* wifiAccessPoints(void* arg) {
    dropUnservedRequest(takeThreadRecord<WifiAccessPointsThreadData>(arg), "wifiAccessPoints");
    return nullptr;
}

int getScanCommandGuard(bool* recentScan, GlobalThreadState* globalThreadState) {
    if (recentScan == nullptr || globalThreadState == nullptr) return -1;
    LockGuard guard(&globalThreadState->scanCommandTimestampMutex, "getScanCommandGuard", __LINE__);
    if (!guard.held()) return -1;
    uint64_t last = globalThreadState->scanCommandTimestamp;
    *recentScan = getEpoch() - last < SCAN_GUARD_MILLISECONDS;
    return guard.unlock() == 0 ? 0 : -1;
}
