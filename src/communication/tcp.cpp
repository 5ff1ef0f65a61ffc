#include "communication/tcp.h"

#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

TcpReadThreadData* tcpReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer, const char* server,
                                         const char* port, const char* securePort, const char* environment,
                                         TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "tcpReadThreadDataInit";
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "%s: environment input argument is NULL or empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<TcpReadThreadData>("*tcpReadThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->inputBuffer = inputBuffer;
    data->outputBuffer = outputBuffer;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->port, sizeof data->port, port, "%s: port input argument is empty\n", name);
    copyLinkText(data->securePort, sizeof data->securePort, securePort, "%s: secure port input argument is empty\n",
                 name);
    Strncpy(data->environment, environment, sizeof data->environment, name);
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

void* tcpRead(void* arg) {
    runIdleThreadLoop(takeThreadRecord<TcpReadThreadData>(arg), "tcpRead", 1);
    return nullptr;
}
