#include "communication/communication.h"

#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

ConnectionThreadData* connectionThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                               const char* server, const char* wsPort, const char* tcpPort,
                                               const char* tcpSecurePort, const char* environment,
                                               TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "connectionThreadDataInit";
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "%s: environment input argument is NULL or empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<ConnectionThreadData>("*connectionThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->inputBuffer = inputBuffer;
    data->outputBuffer = outputBuffer;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->wsPort, sizeof data->wsPort, wsPort, "%s: WebSocket port input argument is empty\n", name);
    copyLinkText(data->tcpPort, sizeof data->tcpPort, tcpPort, "%s: TCP port input argument is empty\n", name);
    copyLinkText(data->tcpSecurePort, sizeof data->tcpSecurePort, tcpSecurePort,
                 "%s: TCP secure port input argument is empty\n", name);
    Strncpy(data->environment, environment, sizeof data->environment, name);
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

void* connectionStart(void* arg) {
    runIdleThreadLoop(takeThreadRecord<ConnectionThreadData>(arg), "connectionStart", 1);
    return nullptr;
}
