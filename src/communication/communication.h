#pragma once

#include "communication/link_record.h"
#include "communication/websocket.h"

struct ConnectionThreadData {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
    char server[SERVER_NAME_SIZE];
    char wsPort[PORT_SIZE];
    char tcpPort[PORT_SIZE];
    char tcpSecurePort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
};

ConnectionThreadData* connectionThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                               const char* server, const char* wsPort, const char* tcpPort,
                                               const char* tcpSecurePort, const char* environment,
                                               TestStateList* testStateList, GlobalThreadState* globalThreadState);

// The connection supervisor: WebSocket first, TCP or TLS as fallback, restarted when the
// fallback link is down.
void* connectionStart(void* arg);

// ---- The TCP-fallback flag and its condition (the flag's mutex guards both).

// Why the WebSocket side handed the flag over.
enum TcpFallbackReason {
    TCP_FALLBACK_NONE = 0,
    TCP_FALLBACK_GIVEN_UP = 1,     // the WebSocket link could not be made: TCP takes over
    TCP_FALLBACK_ESTABLISHED = 2,  // the WebSocket link is up: the TCP reader ends
};

// The flag (0 or 1), or -1 on a lock failure.
int getTcpFallback(GlobalThreadState* globalThreadState);
// 0, or 1 on a lock failure. Setting 0 also clears the reason.
int setTcpFallback(GlobalThreadState* globalThreadState, int value);
// Sets the flag to 1 with its reason. 0, or 1 on a lock failure.
int handOverTcpFallback(GlobalThreadState* globalThreadState, TcpFallbackReason reason);
// With the flag's mutex held: the reason of the last hand-over.
TcpFallbackReason tcpFallbackReasonLocked();
// Wakes a reader waiting for the flag. 1 signalled, 0 when the flag is 0, -1 on a
// lock or broadcast failure.
int sendTcpFallbackSignal(GlobalThreadState* globalThreadState);
