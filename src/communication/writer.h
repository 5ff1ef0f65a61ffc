#pragma once

// The writer threads: the TCP and TLS writers drain outputBuffer onto their reader's
// link, framing every message; the WebSocket writer hands each message to the
// WebSocket connection through wsOutBuffer. Each keeps the outage bookkeeping.

#include <atomic>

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

struct WebsocketWriteThreadData {
    SharedBuffer* outputBuffer;
    SharedBuffer* wsOutBuffer;
    SharedBuffer* wsUnsentBuffer;   // what the connection took or held but did not send
    char environment[ENVIRONMENT_SIZE];
    GlobalThreadState* globalThreadState;
    const std::atomic<bool>* stop;  // set by websocketStart when it ends
};

WebsocketWriteThreadData* websocketWriteThreadDataInit(SharedBuffer* outputBuffer, SharedBuffer* wsOutBuffer,
                                                       SharedBuffer* wsUnsentBuffer, const char* environment,
                                                       const std::atomic<bool>* stop,
                                                       GlobalThreadState* globalThreadState);

// The writer of websocketStart: ends at shutdown, when the WebSocket side gives the link
// to TCP (CONNECTION_METHOD_TCP_FALLBACK), or when its stop flag is set. Messages the
// connection did not send (wsUnsentBuffer: a failed send, a connection that ended) join
// the outage before the next message is handled and at each idle turn; those still in
// either buffer when it ends join it too.
void* websocketWrite(void* arg);

// At an orderly stop each writer first sends what is already queued, for as long as
// its link takes it and at most this long; the rest joins the outage.
constexpr long WRITER_DRAIN_BOUND_MS = 3000;

// Output buffer fill levels that are reported.
constexpr int OUTPUT_BUFFER_HIGH_WATER = 175;  // above: more than 70% full
constexpr int OUTPUT_BUFFER_LOW_WATER = 49;    // at or below: lower than 20% full
