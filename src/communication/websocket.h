#pragma once

// The WebSocket link: a TLS WebSocket to the server's WebSocket port, path "/agent/ws".
// websocketStart owns the library context, connects, services the connection,
// reconnects and decides when to give the link to the TCP fallback; ws_callback handles
// the connection's events; checkWebsocketPortOpen is the short probe the TCP fallback
// reader uses to find out whether the WebSocket port works again.

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "communication/link_record.h"
#include "communication/server_input.h"
#include "communication/server_lookup.h"
#include "core/shared_buffer.h"

inline constexpr const char* WEBSOCKET_PATH = "/agent/ws";
// The longest server message the link takes; one more byte holds the terminating NUL.
constexpr size_t WEBSOCKET_MESSAGE_MAX = SHARED_BUFFER_SLOT_SIZE - 1;
constexpr int WEBSOCKET_SAME_CONTEXT_RETRIES = 60;
constexpr int WEBSOCKET_PROBE_SECONDS = 15;
constexpr long WEBSOCKET_SEND_TIMER_US = 50000;
constexpr int WEBSOCKET_FILL_WARNING = 176;  // queued messages from which a send logs the 70% line
// ssl_connection of the link and the probe: TLS with the chain verified against the
// agent's CA files, expired certificates accepted, no host-name check.
constexpr int WEBSOCKET_SSL_CONNECTION =
    LCCSCF_USE_SSL | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK | LCCSCF_ALLOW_EXPIRED;

struct WebsocketThreadData {
    char server[SERVER_NAME_SIZE];
    char wsPort[PORT_SIZE];
    unsigned char tcpAvailable;
    char environment[ENVIRONMENT_SIZE];
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

WebsocketThreadData* websocketThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                             const char* server, const char* wsPort, unsigned char tcpAvailable,
                                             const char* environment, GlobalThreadState* globalThreadState);
void* websocketStart(void* arg);
// 1 when the server's WebSocket port accepts a WebSocket connection, else 0.
int checkWebsocketPortOpen(const char* server, const char* wsPort, GlobalThreadState* globalThreadState);

// ---- The probe's timing, on the monotonic clock (getMonotonicMs): a set of the wall
// clock neither stretches nor cuts a probe, nor moves the next one.

// A probe's start, and whether the probe begun at `startMs` may go on: true while less
// than WEBSOCKET_PROBE_SECONDS have passed.
uint64_t websocketProbeBegin();
bool websocketProbeTimeLeft(uint64_t startMs);

// After connect failures the TCP fallback reader probes the port at most once every
// WEBSOCKET_REPROBE_MS, counted from its last probe or from the end of its link.
constexpr uint64_t WEBSOCKET_REPROBE_MS = 1800000;
struct WebsocketReprobe {
    bool counting;     // false: no count runs; the next connect failure begins one
    uint64_t sinceMs;  // getMonotonicMs when the count began
};
// Begins the count now. Returns the wall-clock time (epoch ms) at which the next probe
// falls due, as the reader's log lines show it.
uint64_t websocketReprobeBegin(WebsocketReprobe* reprobe);
// True when a count runs and WEBSOCKET_REPROBE_MS have passed since it began.
bool websocketReprobeDue(const WebsocketReprobe* reprobe);

// ---- One server message gathered from the pieces the library delivers.

struct WebsocketMessageGatherer {
    size_t length;
    bool overflow;                       // the message passed WEBSOCKET_MESSAGE_MAX: dropped at its end
    char text[WEBSOCKET_MESSAGE_MAX + 1];
};

enum WebsocketGatherResult {
    WS_GATHER_MORE = 0,      // the message goes on in a later piece
    WS_GATHER_COMPLETE = 1,  // gatherer->text holds the whole message (NUL-terminated)
    WS_GATHER_DROPPED = 2,   // the message was too long: dropped (logged), the next starts clean
};

// Adds one piece. `final`: the library says this is the message's final fragment;
// `remaining`: payload bytes of the current frame still to come.
WebsocketGatherResult gatherWebsocketPiece(WebsocketMessageGatherer* gatherer, const void* data, size_t length,
                                           bool final, size_t remaining);

// ---- What websocketStart does next, from the session's counters.

enum WebsocketNextStep {
    WS_NEXT_RETRY = 0,        // connect again on the same context (after 1 s)
    WS_NEXT_NEW_CONTEXT = 1,  // wait the random delay, then a new context
    WS_NEXT_FALLBACK = 2,     // give the link to TCP
};

WebsocketNextStep websocketNextStep(bool tcpAvailable, bool established, int connectionErrorCount,
                                    bool upgradeRefused);

// ---- The session: the library context's user record.

struct WebsocketSession {
    GlobalThreadState* globalThreadState;
    SharedBuffer* inputBuffer;
    // The received messages' way into inputBuffer. While it waits for room, the receive
    // callback holds up the service loop (and with it this connection's sends) until the
    // router has made room, the agent stops or a disconnection is asked for.
    ServerInput serverInput;
    SharedBuffer* wsOutBuffer;
    // Messages the connection took or held but did not send (a failed send, a link that
    // ended): the writer adds them to the outage.
    SharedBuffer* wsUnsentBuffer;
    struct lws* connection;          // emptied when the connection fails or closes
    char environment[ENVIRONMENT_SIZE];
    int connectionErrorCount;
    unsigned char established;       // set at the first establishment, never cleared
    unsigned char connected;         // 1 while the connection is established
    int probeResult;                 // 0 none, 1 closed, 2 open
    unsigned char probeMode;
    unsigned char upgradeRefused;    // the last connection error said "upgrade response not 101"
    unsigned char closeExplained;    // the end of the current connection has been logged with its reason
    lws_sorted_usec_list_t wakeTimer;  // the probe's 1-s turn; the link's deadline at a stop
    struct lws_context* context;
    WebsocketMessageGatherer gatherer;
    unsigned char sendBuffer[LWS_PRE + SHARED_BUFFER_SLOT_SIZE];
};

// Fills the two zeroed records and creates the context (null on failure, logged).
// `interfaceName` null or empty: not bound. `address`: the server's address the connection
// goes to, whose family the context takes (it must outlive the context); null: the server
// text itself.
struct lws_context* initializeWebsocketConnection(struct lws_context_creation_info* info,
                                                  struct lws_client_connect_info* connectInfo,
                                                  WebsocketSession* session, const char* interfaceName,
                                                  const char* server, const char* port,
                                                  const ServerAddress* address = nullptr);

int ws_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t length);
// Sends one message as one text frame. 0 sent, -1 failed.
int ws_writeJson(struct lws* wsi, const char* message);

// ---- The sending step of a writeable or timer callback.

enum WebsocketSendNext {
    WS_SEND_TIMER = 0,     // messages wait while the agent is not registered: look again in 50 ms
    WS_SEND_WRITABLE = 1,  // one message went out: ask for the next writeable callback
    WS_SEND_FAILED = 2,    // the library could not send it (kept as unsent): the link is unusable
    WS_SEND_IDLE = 3,      // nothing queued: sleep until the writer queues a message and wakes the service
};

using WebsocketSender = int (*)(void* target, const char* message);

// Takes at most one message from wsOutBuffer, only while the agent is registered, and
// sends it with `send`. Empty: idle; messages waiting while unregistered: the timer. A
// message whose send fails goes to `unsent`, for the writer to add to the outage.
WebsocketSendNext websocketSendStep(SharedBuffer* wsOutBuffer, SharedBuffer* unsent,
                                    GlobalThreadState* globalThreadState, WebsocketSender send, void* target);

// The connection ended: every message still in wsOutBuffer goes to `unsent` (behind a
// message whose send failed), so that none of them waits for a later connection, and the
// connection is marked ended (websocketOpenLink gives 0 until the next one opens).
void websocketKeepUnsent(SharedBuffer* wsOutBuffer, SharedBuffer* unsent);

// What the connection hands back holds at most a full wsOutBuffer and the message whose
// send failed: the writer takes it all out before it queues its next message, and it
// queues at most one message between two such turns.
constexpr int WEBSOCKET_UNSENT_SLOTS = SHARED_BUFFER_SLOTS + 1;

// The connection wsOutBuffer feeds. A new connection is marked open (a new number) when
// it is established, before its registration goes out; websocketKeepUnsent marks it
// ended. The writer notes the number when it decides to send a message and queues it
// only if, under wsOutBuffer's mutex, the same connection is still open: a message meant
// for a connection that ended joins the outage, never the next connection.
void websocketLinkOpened(SharedBuffer* wsOutBuffer);
// The open connection's number, 0 for none; the caller holds wsOutBuffer's mutex (the
// first form takes it).
uint64_t websocketOpenLink(SharedBuffer* wsOutBuffer);
uint64_t websocketOpenLinkLocked();
