#pragma once

#include "communication/link_record.h"

struct ConnectionThreadData {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    char server[SERVER_NAME_SIZE];
    char wsPort[PORT_SIZE];
    char tcpPort[PORT_SIZE];
    char tcpSecurePort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

ConnectionThreadData* connectionThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                               const char* server, const char* wsPort, const char* tcpPort,
                                               const char* tcpSecurePort, const char* environment,
                                               TestStateList* testStateList, GlobalThreadState* globalThreadState);

// The connection supervisor: WebSocket first, TCP or TLS as fallback.
void* connectionStart(void* arg);
