#include "core/system_command.h"

#include "core/request_thread.h"
#include "core/thread_record.h"
#include "core/utilities.h"

SystemCommandThreadData* systemCommandThreadDataInit(SharedBuffer* outputBuffer, const char* systemCommandJsonString,
                                                     GlobalThreadState* globalThreadState) {
    const char* name = "systemCommandThreadDataInit";
    if (systemCommandJsonString == nullptr) {
        logPrint(0, "*%s: systemCommandJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<SystemCommandThreadData>("*systemCommandThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    Strncpy(data->systemCommandJsonString, systemCommandJsonString, sizeof data->systemCommandJsonString, name);
    data->globalThreadState = globalThreadState;
    return data;
}

void* systemCommand(void* arg) {
    dropUnservedRequest(takeThreadRecord<SystemCommandThreadData>(arg), "systemCommand");
    return nullptr;
}
