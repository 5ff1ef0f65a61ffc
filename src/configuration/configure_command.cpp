#include "configuration/configure_command.h"

#include "core/request_thread.h"
#include "core/thread_record.h"
#include "core/utilities.h"

ConfigureThreadData* configureThreadDataInit(SharedBuffer* outputBuffer, const char* configureJsonString,
                                             const char* environment, GlobalThreadState* globalThreadState) {
    const char* name = "configureThreadDataInit";
    if (configureJsonString == nullptr) {
        logPrint(0, "*%s: configureJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<ConfigureThreadData>("*configureThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    Strncpy(data->configureJsonString, configureJsonString, sizeof data->configureJsonString, name);
    Strncpy(data->environment, environment != nullptr ? environment : "", sizeof data->environment, name);
    data->globalThreadState = globalThreadState;
    return data;
}

void* configureAgent(void* arg) {
    dropUnservedRequest(takeThreadRecord<ConfigureThreadData>(arg), "configureAgent");
    return nullptr;
}
