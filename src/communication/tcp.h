#pragma once

#include "communication/link_record.h"

struct TcpReadThreadData {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    char server[SERVER_NAME_SIZE];
    char port[PORT_SIZE];
    char securePort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

TcpReadThreadData* tcpReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer, const char* server,
                                         const char* port, const char* securePort, const char* environment,
                                         TestStateList* testStateList, GlobalThreadState* globalThreadState);

// The TCP-only link's reader, used when the TLS library cannot carry the WebSocket link.
void* tcpRead(void* arg);
