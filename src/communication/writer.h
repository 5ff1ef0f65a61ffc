#pragma once

// The writer threads of the TCP and TLS links: each drains outputBuffer onto its
// reader's link, framing every message, and keeps the outage bookkeeping.

#include "communication/link_record.h"

struct ChildThreadExit;
struct LinkVariables;

struct WriterThreadData {
    SharedBuffer* outputBuffer;
    LinkVariables* link;          // the reader's descriptor and session
    char environment[ENVIRONMENT_SIZE];
    ChildThreadExit* readerExit;  // set to 1 to make the reader reconnect
    GlobalThreadState* globalThreadState;
};

WriterThreadData* agent2serverWriteThreadDataInit(SharedBuffer* outputBuffer, LinkVariables* link,
                                                  const char* environment, ChildThreadExit* readerExit,
                                                  GlobalThreadState* globalThreadState);
WriterThreadData* tcpWriteThreadDataInit(SharedBuffer* outputBuffer, LinkVariables* link, const char* environment,
                                         ChildThreadExit* readerExit, GlobalThreadState* globalThreadState);

// The writer of server2agentRead: ends at shutdown, or when its reader ends
// (CONNECTION_STATE_DISCONNECTED with CONNECTION_METHOD_TCP_ENDING).
void* agent2serverWrite(void* arg);
// The writer of tcpRead: ends at shutdown.
void* tcpWrite(void* arg);

// Output buffer fill levels that are reported.
constexpr int OUTPUT_BUFFER_HIGH_WATER = 175;  // above: more than 70% full
constexpr int OUTPUT_BUFFER_LOW_WATER = 49;    // at or below: lower than 20% full
