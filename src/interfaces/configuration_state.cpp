#include "interfaces/configuration_state.h"

#include "core/request_thread.h"
#include "core/thread_record.h"

SendConfigurationStateThreadData* sendConfigurationStateThreadDataInit(SharedBuffer* outputBuffer,
                                                                       GlobalThreadState* globalThreadState) {
    auto* data =
        newThreadRecord<SendConfigurationStateThreadData>("*sendConfigurationStateThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->globalThreadState = globalThreadState;
    return data;
}

void* sendConfigurationStateThread(void* arg) {
    dropUnservedRequest(takeThreadRecord<SendConfigurationStateThreadData>(arg),
                                "sendConfigurationStateThread");
    return nullptr;
}

int sendConfigurationState(SharedBuffer*, const char*, GlobalThreadState* globalThreadState) {
    // The report's body comes with the configuration-state message; nothing is queued yet.
    return globalThreadState == nullptr ? -1 : 0;
}
