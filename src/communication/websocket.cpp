#include "communication/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "communication/communication.h"
#include "communication/heartbeat.h"
#include "communication/registration.h"
#include "communication/socket.h"
#include "communication/tls.h"
#include "communication/wire_protocol.h"
#include "communication/writer.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/interface_table.h"

namespace {

constexpr int COMMAND_TERMINAL_DATA = 1314;
constexpr const char* UPGRADE_REFUSED_TEXT = "upgrade response not 101";
constexpr lws_usec_t SERVICE_TURN_US = LWS_US_PER_SEC;
// How much longer than the writer's own bound the connection is served at a stop.
constexpr long WRITER_DRAIN_MARGIN_MS = 2000;

// The agent's own server-silence watchdog is the one rule that ends an idle link. The
// library's default validity policy would add a second, silent one: a ping after 300 s
// without a pong and a hang-up 10 s later when the pong is late (a loaded machine, a
// server that does not answer pings), logged only as a closed connection. A policy
// without a hang-up time turns the library's validity timer off.
const lws_retry_bo_t LINK_IDLE_POLICY = {};

const struct lws_protocols WEBSOCKET_PROTOCOLS[] = {
    {"", ws_callback, 0, SHARED_BUFFER_SLOT_SIZE, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The library sets up OpenSSL, and registers two ex-data indexes that are never freed,
// whenever a context is created with LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT; the same option
// on a vhost gives it its client TLS context. The first context of the process is created
// with the option; later ones leave it off the context and pass it to their vhost only.
std::atomic<bool> g_libraryTlsReady{false};

struct lws_context* createContext(struct lws_context_creation_info* info) {
    bool ready = g_libraryTlsReady.load();
    const uint64_t options = info->options;
    if (ready) info->options = (options & ~LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT) | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    struct lws_context* context = lws_create_context(info);
    info->options = options;
    if (context == nullptr) return nullptr;
    if (ready && lws_create_vhost(context, info) == nullptr) {
        lws_context_destroy(context);
        return nullptr;
    }
    if (!ready) g_libraryTlsReady.store(true);
    return context;
}

// The context websocketStart services, for the wake-ups other threads ask for. The mutex
// keeps the context alive while a wake-up uses it.
std::mutex g_serviceMutex;
struct lws_context* g_serviceContext = nullptr;

void wakeWebsocketService() {
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    if (g_serviceContext != nullptr) lws_cancel_service(g_serviceContext);
}

void registerServiceContext(struct lws_context* context) {
    {
        std::lock_guard<std::mutex> lock(g_serviceMutex);
        g_serviceContext = context;
    }
    setLinkServiceWake(context != nullptr ? wakeWebsocketService : nullptr);
}

// The probe's own turn: its service call returns at least once a second, so that it sees
// its time limit and the stop (its context is not the one a stop wakes).
void serviceTurn(lws_sorted_usec_list_t* timer) {
    auto* session = lws_container_of(timer, WebsocketSession, wakeTimer);
    if (session->context != nullptr) lws_sul_schedule(session->context, 0, timer, serviceTurn, SERVICE_TURN_US);
}

// The library runs its timers (a connection's time-outs, these deadlines) before it
// waits in poll, and then waits on: an event of a timer that the loop must see wakes
// the service call, so that it returns at once.
void returnFromService(struct lws_context* context) {
    if (context != nullptr) lws_cancel_service(context);
}

// A deadline of the link's service loop: the service call returns when it has passed.
void serviceDeadline(lws_sorted_usec_list_t* timer) {
    returnFromService(lws_container_of(timer, WebsocketSession, wakeTimer)->context);
}

void destroyContext(WebsocketSession* session, bool registered) {
    if (session->context == nullptr) return;
    if (registered) registerServiceContext(nullptr);
    lws_sul_cancel(&session->wakeTimer);
    struct lws_context* context = session->context;
    // The agent ends whatever connection the context holds: none of it is a failure. The
    // callbacks of its end see no context to wake.
    session->connection = nullptr;
    session->context = nullptr;
    lws_context_destroy(context);
    session->connected = 0;
}

// The first of the agent's CA files that exists, or null; null as well when it cannot be
// read as the agent's settings are (the library would wait on a pipe in its place).
const char* firstCaFile() {
    const char* path = fileExists(CA_FILE_AGENT) ? CA_FILE_AGENT : fileExists(CA_FILE_SYSTEM) ? CA_FILE_SYSTEM : nullptr;
    int fd = openStateFile(path, "initializeWebsocketConnection");
    if (fd < 0) return nullptr;
    close(fd);
    return path;
}

// The client TLS context trusts the agent's CA files and nothing else: a fresh store
// replaces whatever the library loaded (its default certificate directory included).
void trustAgentCaFilesOnly(SSL_CTX* context) {
    if (context == nullptr) return;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        logPrint(0, "*%s: X509_STORE_new failed\n", "ws_callback");
        return;
    }
    SSL_CTX_set_cert_store(context, store);
    loadAgentCaFiles(context, "ws_callback");
}

void setState(GlobalThreadState* gts, uint8_t connection, int method, uint8_t socket, const char* name) {
    if (setGlobalConnectionState(gts, connection) != 0) logPrint(0, "*%s: setGlobalConnectionState failed\n", name);
    if (setGlobalConnectionMethod(gts, method) != 0) logPrint(0, "*%s: setGlobalConnectionMethod failed\n", name);
    if (setGlobalWebsocketConnection(gts, socket) != 0) logPrint(0, "*%s: setGlobalWebsocketConnection failed\n", name);
}

void unregisterAgent(GlobalThreadState* gts, const char* name) {
    if (setGlobalAgentRegistered(gts, 0) != 0) logPrint(0, "*%s: setGlobalAgentRegistered failed\n", name);
}

// The connection ended: what it did not send joins the outage, never a later connection.
void keepUnsent(WebsocketSession* session) {
    if (session->wsOutBuffer != nullptr) websocketKeepUnsent(session->wsOutBuffer, session->wsUnsentBuffer);
}

int sendThroughConnection(void* target, const char* message) {
    return ws_writeJson(static_cast<struct lws*>(target), message);
}

// Every end of a connection the agent brings about is logged with its reason, once.
void explainClose(WebsocketSession* session, const char* format, const char* name) {
    logPrint(0, format, name);
    session->closeExplained = 1;
}

// The sending step of a writeable or timer callback; the callback's result.
int runSendStep(struct lws* wsi, WebsocketSession* session) {
    if (session->wsOutBuffer == nullptr) return 0;
    switch (websocketSendStep(session->wsOutBuffer, session->wsUnsentBuffer, session->globalThreadState,
                              sendThroughConnection, wsi)) {
        case WS_SEND_WRITABLE:
            lws_callback_on_writable(wsi);
            return 0;
        case WS_SEND_FAILED:
            // The library could not take the frame: the connection is unusable. It is
            // closed now, and the link is built again; the message joins the outage.
            explainClose(session, "*%s: WebSocket send failed: closing the connection\n", "ws_callback");
            return -1;
        case WS_SEND_TIMER:
            lws_set_timer_usecs(wsi, WEBSOCKET_SEND_TIMER_US);
            return 0;
        case WS_SEND_IDLE:
            // Nothing queued: the connection sleeps until the writer queues a message and
            // wakes the service (lws_cancel_service), which asks for the next writeable callback.
            return 0;
    }
    return 0;
}

// Another thread woke the service: the writer queued a message, or something the loop
// looks at changed. An established connection asks for a writeable callback, which sends
// what is queued.
void onServiceWoken(WebsocketSession* session) {
    if (session->connected && session->connection != nullptr) lws_callback_on_writable(session->connection);
}

void receivePiece(struct lws* wsi, WebsocketSession* session, const void* data, size_t length) {
    const char* name = "ws_callback";
    bool final = lws_is_final_fragment(wsi) != 0;
    size_t remaining = lws_remaining_packet_payload(wsi);
    WebsocketGatherResult result = gatherWebsocketPiece(&session->gatherer, data, length, final, remaining);
    if (result != WS_GATHER_COMPLETE) return;
    if (session->gatherer.length == 0) {
        logPrint(0, "*%s: empty WebSocket message dropped\n", name);
    } else if (queueServerMessage(&session->serverInput, session->gatherer.text) < 0) {
        logPrint(0, "%s: insertData failed\n", name);
    }
    session->gatherer.length = 0;
    session->gatherer.text[0] = '\0';
}

int onEstablished(struct lws* wsi, WebsocketSession* session) {
    const char* name = "ws_callback";
    GlobalThreadState* gts = session->globalThreadState;
    logPrint(0, "%s: WebSocket connection to server established\n", name);
    session->closeExplained = 0;
    session->established = 1;
    session->connectionErrorCount = 0;
    session->upgradeRefused = 0;
    session->gatherer.length = 0;
    session->gatherer.overflow = false;
    // A new link: the server's silence is counted from 0 for it, and the writer's
    // messages are queued for this connection only.
    serverHeartbeatNewLink();
    if (session->wsOutBuffer != nullptr) websocketLinkOpened(session->wsOutBuffer);
    setState(gts, CONNECTION_STATE_CONNECTED, CONNECTION_METHOD_WEBSOCKET, SOCKET_STATE_OPEN, name);
    session->connected = 1;
    int agentUID = getGlobalAgentUID(gts);
    if (agentUID < -1) logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    std::unique_ptr<char[]> registration(new (std::nothrow) char[SHARED_BUFFER_SLOT_SIZE]());
    if (registration == nullptr || buildJsonRegistration(registration.get(), agentUID, session->environment) != 0) {
        logPrint(0, "*%s: buildJsonRegistration failed\n", name);
        explainClose(session, "*%s: registration not sent: closing the WebSocket connection\n", name);
        session->connection = nullptr;
        return -1;
    }
    if (ws_writeJson(wsi, registration.get()) != 0) {
        explainClose(session, "*%s: registration not sent: closing the WebSocket connection\n", name);
        session->connection = nullptr;
        return -1;
    }
    lws_callback_on_writable(wsi);
    return 0;
}

void onConnectionError(WebsocketSession* session, const void* in, size_t length) {
    const char* name = "ws_callback";
    char text[256] = "(no error information)";
    if (in != nullptr && length > 0) {
        size_t copied = length < sizeof text - 1 ? length : sizeof text - 1;
        std::memcpy(text, in, copied);
        text[copied] = '\0';
    } else if (in != nullptr && static_cast<const char*>(in)[0] != '\0') {
        (void)Strncpy(text, static_cast<const char*>(in), sizeof text, name);  // only logged: a cut is harmless
    }
    logPrint(0, "*%s: WebSocket CONNECTION ERROR: %s\n", name, text);
    keepUnsent(session);
    session->connectionErrorCount++;
    session->upgradeRefused = std::strstr(text, UPGRADE_REFUSED_TEXT) != nullptr ? 1 : 0;
    session->connection = nullptr;
    if (session->connected) {
        setState(session->globalThreadState, CONNECTION_STATE_DISCONNECTED, CONNECTION_METHOD_NONE,
                 SOCKET_STATE_CLOSED, name);
        session->connected = 0;
    }
    unregisterAgent(session->globalThreadState, name);
}

// A close frame from the server: its status code, when it carries one.
void onPeerClose(WebsocketSession* session, const void* in, size_t length) {
    int code = 0;
    if (in != nullptr && length >= 2) {
        const auto* bytes = static_cast<const unsigned char*>(in);
        code = bytes[0] << 8 | bytes[1];
    }
    logPrint(0, "*%s: the server closed the WebSocket connection (close code %d)\n", "ws_callback", code);
    session->closeExplained = 1;
}

void onClosed(WebsocketSession* session) {
    const char* name = "ws_callback";
    // Neither the agent nor a close frame ended it: the server or the network dropped the
    // connection, or the library closed it by itself.
    if (!session->closeExplained) {
        logPrint(0, "*%s: WebSocket connection ended without a close frame or a close by the agent\n", name);
    }
    session->closeExplained = 0;
    logPrint(0, "%s: WebSocket connection closed\n", name);
    keepUnsent(session);
    setState(session->globalThreadState, CONNECTION_STATE_DISCONNECTED, CONNECTION_METHOD_NONE, SOCKET_STATE_CLOSED,
             name);
    session->connected = 0;
    session->connection = nullptr;
    unregisterAgent(session->globalThreadState, name);
}

// The library frees a connection: its last event, whoever ended it (the server, the
// network, or the library's own handshake and upgrade timers; an upgrade that times out
// is reported only as the close of an HTTP client). One the session still holds was
// reported neither as failed nor as closed: before its establishment it counts as a
// connection error, so the loop retries or gives the link up; after it, as a close.
void onDestroyed(struct lws* wsi, WebsocketSession* session) {
    if (session->connection != wsi) return;
    if (session->connected) {
        onClosed(session);
        return;
    }
    static constexpr char ENDED[] = "connection ended before it was established";
    onConnectionError(session, ENDED, sizeof ENDED - 1);
}

// The port of the thread record, kept only when valid.
void takeWebsocketPort(char* field, const char* given, const char* name) {
    field[0] = '\0';
    if (given[0] == '\0') return;
    logPrint(0, "%s: wsPort: %s\n", name, given);
    if (validatePort(given) != 0) {
        logPrint(0, "*%s: validatePort failed (wsPort: %s)\n", name, given);
        return;
    }
    (void)Strncpy(field, given, PORT_SIZE, name);  // a validated port fits
}

// True once the agent stops or a disconnection is asked for: a received message waiting
// for room in inputBuffer is then given up, and the service loop, free again, ends the
// connection. (The connection's own end cannot come while its callback waits.)
bool connectionLinkEnded(void* context) {
    GlobalThreadState* gts = static_cast<WebsocketSession*>(context)->globalThreadState;
    return getGlobalThreadState(gts) == 1 || getGlobalConnectionState(gts) == CONNECTION_STATE_DISCONNECTED;
}

WebsocketSession* newSession(GlobalThreadState* gts, SharedBuffer* inputBuffer) {
    auto* session = static_cast<WebsocketSession*>(std::calloc(1, sizeof(WebsocketSession)));
    if (session == nullptr) return nullptr;
    session->globalThreadState = gts;
    session->inputBuffer = inputBuffer;
    session->serverInput = {inputBuffer, "ws_callback", connectionLinkEnded, session, false};
    return session;
}

// The library's own lines go to the agent's log.
void logLibraryLine(int, const char* line) {
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    logPrint(0, "*%s: %.*s\n", "libwebsockets", static_cast<int>(length), line);
}

const char* interfaceOrAny(const char* name) { return name[0] != '\0' ? name : "any"; }

// The server's addresses, in the resolver's order, looked up where a stop can abandon the
// lookup: 0 with at least one address, -1 when there is none (logged), 1 when the agent stops.
int resolveWebsocketServer(const char* server, const char* port, ServerAddresses* targets, GlobalThreadState* gts,
                           const char* name) {
    targets->count = 0;
    struct addrinfo* addresses = nullptr;
    int lookupErrno = 0;
    int rc = lookupServer(server, port, &addresses, &lookupErrno, gts, name);
    if (rc == SERVER_LOOKUP_STOPPED) return 1;
    if (rc != 0) {
        logPrint(0, "*%s: getaddrinfo failed (%s)\n", name, lookupServerError(rc));
        logPrint(0, "*%s: getaddrinfo failed with server: %s, port: %s, ret = %d\n", name, server, port, rc);
        return -1;
    }
    collectServerAddresses(addresses, targets);
    freeaddrinfo(addresses);
    if (targets->count == 0) {
        logPrint(0, "*%s: no IPv4 or IPv6 address for server: %s\n", name, server);
        return -1;
    }
    return 0;
}

// A new context for one of the server's addresses, replacing the old one; false when it
// cannot be made (logged).
bool openContext(WebsocketSession* session, struct lws_client_connect_info* connectInfo, const char* interfaceName,
                 const char* server, const char* port, const ServerAddress* address) {
    destroyContext(session, true);
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    std::memset(connectInfo, 0, sizeof *connectInfo);
    session->context = initializeWebsocketConnection(&info, connectInfo, session, interfaceName, server, port, address);
    if (session->context == nullptr) return false;
    // The service call sleeps until the connection, the library's own timers or another
    // thread (wakeLinkService: the writer's messages, a stop, a link event) wake it.
    registerServiceContext(session->context);
    return true;
}

// What websocketStart runs as its writer: websocketWrite, then the mark that it ended and
// the wake of the service loop, which serves the connection until then at a stop.
struct WriterStart {
    WebsocketWriteThreadData* data;
    std::atomic<bool>* ended;
};

void* runWebsocketWriter(void* record) {
    WriterStart start = *static_cast<WriterStart*>(record);
    delete static_cast<WriterStart*>(record);
    void* result = websocketWrite(start.data);
    start.ended->store(true);
    signalWaitEvent(WaitEvent::Link);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps
// ---------------------------------------------------------------------------

WebsocketGatherResult gatherWebsocketPiece(WebsocketMessageGatherer* g, const void* data, size_t length, bool final,
                                           size_t remaining) {
    if (!g->overflow && length > WEBSOCKET_MESSAGE_MAX - g->length) g->overflow = true;
    if (!g->overflow && length > 0) {
        std::memcpy(g->text + g->length, data, length);
        g->length += length;
        g->text[g->length] = '\0';
    }
    if (!final || remaining != 0) return WS_GATHER_MORE;
    if (g->overflow) {
        logPrint(0, "*%s: WebSocket message longer than %zu bytes dropped\n", "ws_callback", WEBSOCKET_MESSAGE_MAX);
        g->overflow = false;
        g->length = 0;
        g->text[0] = '\0';
        return WS_GATHER_DROPPED;
    }
    g->text[g->length] = '\0';
    return WS_GATHER_COMPLETE;
}

WebsocketNextStep websocketNextStep(bool tcpAvailable, bool established, int connectionErrorCount,
                                    bool upgradeRefused) {
    if (tcpAvailable && !established && connectionErrorCount > 0) return WS_NEXT_FALLBACK;
    if (established && connectionErrorCount > 0 && upgradeRefused) {
        // Without TCP there is nothing to give the link to: retry after the random delay.
        return tcpAvailable ? WS_NEXT_FALLBACK : WS_NEXT_NEW_CONTEXT;
    }
    if (connectionErrorCount == 0 || connectionErrorCount > WEBSOCKET_SAME_CONTEXT_RETRIES) return WS_NEXT_NEW_CONTEXT;
    return WS_NEXT_RETRY;
}

namespace {

// Connections opened since the start, and the one open now (0: none); changed under the
// connection's wsOutBuffer mutex.
std::atomic<uint64_t> g_linksOpened{0};
std::atomic<uint64_t> g_openLink{0};

// A message the connection took or held but did not send goes back to the writer. The
// buffer has room for all the connection can hold; should it still be full, the loss is
// logged with the message.
void handBack(SharedBuffer* unsent, const char* message, const char* name) {
    int rc = unsent == nullptr ? -1 : insertDataUnlessFull(unsent, message);
    if (rc > 0) {
        logPrint(0, "*%s:%d: unsent messages full: message lost: %s\n", name, __LINE__, message);
    } else if (rc < 0) {
        logPrint(0, "*%s:%d: insertData failed\n", name, __LINE__);
    }
}

}  // namespace

WebsocketSendNext websocketSendStep(SharedBuffer* wsOutBuffer, SharedBuffer* unsent, GlobalThreadState* gts,
                                    WebsocketSender send, void* target) {
    const char* name = "ws_callback";
    LockGuard guard(&wsOutBuffer->mutex, name, __LINE__);
    if (!guard.held()) return WS_SEND_TIMER;
    if (wsOutBuffer->count <= 0) {
        guard.setLine(__LINE__);
        guard.unlock();
        return WS_SEND_IDLE;
    }
    // Messages wait while the agent is not registered; the timer looks again.
    if (getGlobalAgentRegistered(gts) != 1) {
        guard.setLine(__LINE__);
        guard.unlock();
        return WS_SEND_TIMER;
    }
    int queued = wsOutBuffer->count - 1;
    char* message = sharedBufferTake(wsOutBuffer);
    if (queued >= WEBSOCKET_FILL_WARNING) {
        logPrint(0, "*%s: output buffer more than %.2f%% full (%d/%d)\n", name, 70.00, queued, SHARED_BUFFER_SLOTS);
    }
    bool sent = send(target, message) == 0;
    if (!sent) {
        logPrint(0, "*%s: ws_writeJson failed sending message: %s\n", name, message);
        // The writer counted it as delivered: it goes back to the writer, which adds it to
        // the outage (logged, inside the window, replayed once the agent is registered again).
        handBack(unsent, message, name);
    }
    int rc = sharedBufferRelease(wsOutBuffer);
    if (rc != 0) {
        logPrint(0, "*%s:%d: wsOutBuffer pthread_cond_broadcast failed: %s\n", name, __LINE__, std::strerror(rc));
    }
    guard.setLine(__LINE__);
    guard.unlock();
    return sent ? WS_SEND_WRITABLE : WS_SEND_FAILED;
}

void websocketLinkOpened(SharedBuffer* wsOutBuffer) {
    LockGuard guard(&wsOutBuffer->mutex, "ws_callback", __LINE__);
    if (!guard.held()) return;
    g_openLink.store(g_linksOpened.fetch_add(1) + 1);
}

uint64_t websocketOpenLink(SharedBuffer* wsOutBuffer) {
    LockGuard guard(&wsOutBuffer->mutex, "websocketOpenLink", __LINE__);
    return guard.held() ? g_openLink.load() : 0;
}

uint64_t websocketOpenLinkLocked() { return g_openLink.load(); }

void websocketKeepUnsent(SharedBuffer* wsOutBuffer, SharedBuffer* unsent) {
    const char* name = "ws_callback";
    LockGuard guard(&wsOutBuffer->mutex, name, __LINE__);
    if (!guard.held()) return;
    g_openLink.store(0);
    while (wsOutBuffer->count > 0) {
        const char* message = sharedBufferTake(wsOutBuffer);
        handBack(unsent, message, name);
        int rc = sharedBufferRelease(wsOutBuffer);
        if (rc != 0) {
            logPrint(0, "*%s:%d: wsOutBuffer pthread_cond_broadcast failed: %s\n", name, __LINE__, std::strerror(rc));
        }
    }
}

// ---------------------------------------------------------------------------
// The library's side
// ---------------------------------------------------------------------------

struct lws_context* initializeWebsocketConnection(struct lws_context_creation_info* info,
                                                  struct lws_client_connect_info* connectInfo,
                                                  WebsocketSession* session, const char* interfaceName,
                                                  const char* server, const char* port,
                                                  const ServerAddress* address) {
    const char* name = "initializeWebsocketConnection";
    bool bound = interfaceName != nullptr && interfaceName[0] != '\0';
    if (!session->probeMode) {
        logPrint(0, "%s: WebSocket client connecting on %s:%s%s via interface \"%s\"...\n", name, server, port,
                 WEBSOCKET_PATH, bound ? interfaceName : "any");
        if (address != nullptr && std::strcmp(address->text, server) != 0) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: WebSocket server address %s\n", name, address->text);
        }
    }
    bool ipv6 = address != nullptr ? address->family == AF_INET6 : std::strchr(server, ':') != nullptr;
    info->options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    // The library binds a connection to its interface twice: by name (SO_BINDTODEVICE,
    // the context's iface) and to an address of the interface (the connection's iface),
    // which it takes from the interface's first address, mapped into IPv6 for an IPv6
    // context. An IPv4 server so needs an IPv4 context; an IPv6 server is bound by name only.
    if (bound && !ipv6) info->options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    info->port = CONTEXT_PORT_NO_LISTEN;
    info->gid = static_cast<gid_t>(-1);
    info->uid = static_cast<uid_t>(-1);
    info->protocols = WEBSOCKET_PROTOCOLS;
    info->fd_limit_per_thread = 3;
    info->user = session;
    info->client_ssl_ca_filepath = firstCaFile();
    if (session->probeMode) info->connect_timeout_secs = WEBSOCKET_PROBE_SECONDS;
    if (bound) {
        info->iface = interfaceName;
        info->bind_iface = 1;
    }
    struct lws_context* context = createContext(info);
    if (context == nullptr) {
        logPrint(0, "*%s: Error creating context\n", name);
        return nullptr;
    }
    connectInfo->context = context;
    connectInfo->address = address != nullptr ? address->text : server;
    connectInfo->host = server;
    connectInfo->origin = server;
    connectInfo->port = static_cast<int>(std::strtol(port, nullptr, 10));
    connectInfo->path = WEBSOCKET_PATH;
    connectInfo->protocol = WEBSOCKET_PROTOCOLS[0].name;
    connectInfo->iface = bound && !session->probeMode && !ipv6 ? interfaceName : nullptr;
    connectInfo->ssl_connection = WEBSOCKET_SSL_CONNECTION;
    connectInfo->retry_and_idle_policy = &LINK_IDLE_POLICY;
    connectInfo->pwsi = &session->connection;
    return context;
}

int ws_writeJson(struct lws* wsi, const char* message) {
    const char* name = "ws_writeJson";
    struct lws_context* context = lws_get_context(wsi);
    auto* session = context != nullptr ? static_cast<WebsocketSession*>(lws_context_user(context)) : nullptr;
    if (session == nullptr) return -1;
    char* payload = reinterpret_cast<char*>(session->sendBuffer + LWS_PRE);
    size_t length = strnlen(message, SHARED_BUFFER_SLOT_SIZE - 1);
    std::memcpy(payload, message, length);
    payload[length] = '\0';
    int command = -1;
    if (getCommand(&command, payload) != 0) logPrint(0, "*%s: getCommand failed with json \"%s\"\n", name, payload);
    if (command != COMMAND_TERMINAL_DATA) logPrint(LOG_LEVEL_VERBOSE, "%s: %s\n", name, payload);
    int written = lws_write(wsi, session->sendBuffer + LWS_PRE, length, LWS_WRITE_TEXT);
    if (written < static_cast<int>(length)) {
        logPrint(LOG_LEVEL_VERBOSE, "*%s: WebSocket sending message failed: %d\n", name, written);
        return -1;
    }
    return 0;
}

int ws_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t length) {
    const char* name = "ws_callback";
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        trustAgentCaFilesOnly(static_cast<SSL_CTX*>(in));
        return 0;
    }
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
        case LWS_CALLBACK_CLIENT_RECEIVE:
        case LWS_CALLBACK_CLIENT_WRITEABLE:
        case LWS_CALLBACK_TIMER:
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        case LWS_CALLBACK_WSI_DESTROY:
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            break;
        default:
            return 0;
    }
    struct lws_context* context = lws_get_context(wsi);
    if (context == nullptr) {
        logPrint(0, "*%s: lws_get_context failed\n", name);
        return -1;
    }
    auto* session = static_cast<WebsocketSession*>(lws_context_user(context));
    if (session == nullptr) {
        logPrint(0, "*%s: lws_context_user failed\n", name);
        return -1;
    }
    // A connection that opens, fails or ends changes what the loop looks at, even when
    // one of the library's timers brought it about.
    if (reason != LWS_CALLBACK_CLIENT_RECEIVE && reason != LWS_CALLBACK_CLIENT_WRITEABLE &&
        reason != LWS_CALLBACK_TIMER && reason != LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        returnFromService(session->context);
    }
    if (session->probeMode) {
        if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR) {
            if (session->probeResult == 0) session->probeResult = 1;
            session->connection = nullptr;
            return 1;
        }
        if (reason == LWS_CALLBACK_CLIENT_ESTABLISHED) {
            if (session->probeResult == 0) session->probeResult = 2;
            return 1;
        }
        if (reason == LWS_CALLBACK_WSI_DESTROY) {
            // Ended before any answer: the port does not work.
            if (session->connection == wsi) {
                if (session->probeResult == 0) session->probeResult = 1;
                session->connection = nullptr;
            }
            return 0;
        }
        if (reason == LWS_CALLBACK_CLOSED || reason == LWS_CALLBACK_CLIENT_CLOSED) session->connection = nullptr;
        return 0;
    }
    switch (reason) {
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            onServiceWoken(session);
            return 0;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            onConnectionError(session, in, length);
            return 0;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            return onEstablished(wsi, session);
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
            onClosed(session);
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            receivePiece(wsi, session, in, length);
            return 0;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
        case LWS_CALLBACK_TIMER:
            return runSendStep(wsi, session);
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            onPeerClose(session, in, length);
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            onDestroyed(wsi, session);
            return 0;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------

WebsocketThreadData* websocketThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                             const char* server, const char* wsPort, unsigned char tcpAvailable,
                                             const char* environment, GlobalThreadState* globalThreadState) {
    const char* name = "websocketThreadDataInit";
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "%s: environment input argument is NULL or empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<WebsocketThreadData>("*websocketThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->wsPort, sizeof data->wsPort, wsPort, "%s: wsPort input argument is empty\n", name);
    data->tcpAvailable = tcpAvailable;
    (void)Strncpy(data->environment, environment, sizeof data->environment, name);  // main's has this size
    data->inputBuffer = inputBuffer;
    data->outputBuffer = outputBuffer;
    data->globalThreadState = globalThreadState;
    return data;
}

void* websocketStart(void* arg) {
    const char* name = "websocketStart";
    auto* data = static_cast<WebsocketThreadData*>(arg);
    logPrint(0, "%s: started!!\n", name);
    GlobalThreadState* gts = data->globalThreadState;
    SharedBuffer* outputBuffer = data->outputBuffer;
    WebsocketSession* session = newSession(gts, data->inputBuffer);
    char server[SERVER_NAME_SIZE];
    char wsPort[PORT_SIZE];
    (void)Strncpy(server, data->server, sizeof server, name);  // same size as the record's
    if (server[0] != '\0') logPrint(0, "%s: server: %s\n", name, server);
    takeWebsocketPort(wsPort, data->wsPort, name);
    bool tcpAvailable = data->tcpAvailable != 0;
    if (session != nullptr) {
        (void)Strncpy(session->environment, data->environment, sizeof session->environment, name);  // same size
    }
    if (data->environment[0] == '\0') logPrint(0, "*%s: threadData->environment is empty\n", name);
    char environment[ENVIRONMENT_SIZE];
    (void)Strncpy(environment, data->environment, sizeof environment, name);  // same size as the record's
    std::free(data);
    if (session == nullptr) {
        logPrint(errno, "*websocketStart: malloc failed");
        leaveCountedThread(gts, name);
        logPrint(0, "%s: exiting...\n", name);
        return nullptr;
    }

    lws_set_log_level(LLL_ERR, logLibraryLine);
    char currentInterface[INTERFACE_NAME_SIZE] = {};
    if (getControlInterface(currentInterface, gts) != 0) currentInterface[0] = '\0';

    // What the end hands over: the TCP fallback flag with its reason, set only after the
    // writer has ended, so that two writers never drain outputBuffer at once.
    TcpFallbackReason handOver = TCP_FALLBACK_NONE;
    const char* handOverFailure = "*%s: setTcpFallback2 failed\n";
    bool signalled = false;
    std::atomic<bool> writerStop{false};
    std::atomic<bool> writerEnded{false};
    pthread_t writer;
    bool writerStarted = false;
    bool writerJoined = false;
    struct lws_client_connect_info connectInfo;
    std::memset(&connectInfo, 0, sizeof connectInfo);
    // The server's addresses of the current context's lookup, and the one it connects to.
    ServerAddresses targets;
    int targetIndex = 0;

    session->wsOutBuffer = sharedBufferInit();
    session->wsUnsentBuffer = sharedBufferInit(WEBSOCKET_UNSENT_SLOTS);
    if (session->wsOutBuffer == nullptr || session->wsUnsentBuffer == nullptr) goto end;
    // No connection of this thread is open yet, whatever an earlier one left marked.
    keepUnsent(session);
    {
        WebsocketWriteThreadData* writerData = websocketWriteThreadDataInit(
            outputBuffer, session->wsOutBuffer, session->wsUnsentBuffer, environment, &writerStop, gts);
        auto* start = writerData != nullptr ? new (std::nothrow) WriterStart{writerData, &writerEnded} : nullptr;
        if (writerData == nullptr) {
            logPrint(0, "*%s: websocketWriteThreadDataInit failed\n", name);
        } else {
            int rc = start == nullptr ? ENOMEM
                                      : startCountedThread(gts, &writer, runWebsocketWriter, start, "websocketWrite");
            if (rc != 0) {
                logPrint(0, "*%s:%d: pthread_create failed: %s\n", name, __LINE__, std::strerror(rc));
                delete start;
                std::free(writerData);
            }
            writerStarted = rc == 0;
        }
    }

    for (;;) {
        if (threadsMustStop(gts, name)) {
            if (!signalled) handOver = TCP_FALLBACK_GIVEN_UP;
            handOverFailure = "*%s: setTcpFallback1 failed\n";
            break;
        }
        // An address of the server that cannot be reached hands over to its next one at
        // once, as the TCP link goes through them; only the last one's failure counts.
        bool nextAddress = false;
        if (session->connectionErrorCount > 0 && !session->upgradeRefused && session->context != nullptr &&
            targetIndex + 1 < targets.count) {
            targetIndex++;
            session->connectionErrorCount = 0;
            nextAddress = true;
        }
        WebsocketNextStep next = nextAddress ? WS_NEXT_RETRY
                                             : websocketNextStep(tcpAvailable, session->established != 0,
                                                                 session->connectionErrorCount,
                                                                 session->upgradeRefused != 0);
        if (next == WS_NEXT_FALLBACK) {
            if (setGlobalConnectionMethod(gts, CONNECTION_METHOD_TCP_FALLBACK) != 0) {
                logPrint(0, "*%s: setGlobalConnectionMethod failed\n", name);
            }
            handOver = TCP_FALLBACK_GIVEN_UP;
            break;
        }
        // Without a context only a new one helps.
        if (session->context == nullptr && next == WS_NEXT_RETRY) next = WS_NEXT_NEW_CONTEXT;
        if (next == WS_NEXT_NEW_CONTEXT) {
            session->connectionErrorCount = 0;
            if (waitUnlessStopping(gts, name, getRandomSleep(gts))) continue;
            char newInterface[INTERFACE_NAME_SIZE] = {};
            if (getControlInterface(newInterface, gts) != 0) newInterface[0] = '\0';
            if (std::strcmp(newInterface, currentInterface) != 0) {
                logPrint(0, "%s: WebSocket binding control interface switching from %s to %s\n", name,
                         interfaceOrAny(currentInterface), interfaceOrAny(newInterface));
                std::memcpy(currentInterface, newInterface, sizeof currentInterface);
            }
            logPrint(LOG_LEVEL_VERBOSE, "%s: Creating new WebSocket context...\n", name);
            destroyContext(session, true);
            targetIndex = 0;
            int resolved = resolveWebsocketServer(server, wsPort, &targets, gts, name);
            if (resolved > 0) continue;
            if (resolved < 0) {
                // As a connection that fails: the next turn retries or hands over to TCP.
                session->connectionErrorCount++;
                waitUnlessStopping(gts, name, 1);
                continue;
            }
        }
        if (nextAddress) logPrint(LOG_LEVEL_VERBOSE, "%s: Creating new WebSocket context...\n", name);
        if (next == WS_NEXT_NEW_CONTEXT || nextAddress) {
            if (!openContext(session, &connectInfo, currentInterface, server, wsPort, &targets.entries[targetIndex])) {
                // No context, no link: TCP takes over when it can, else a later turn tries again.
                if (tcpAvailable) {
                    if (setGlobalConnectionMethod(gts, CONNECTION_METHOD_TCP_FALLBACK) != 0) {
                        logPrint(0, "*%s: setGlobalConnectionMethod failed\n", name);
                    }
                    handOver = TCP_FALLBACK_GIVEN_UP;
                    break;
                }
                continue;
            }
        }

        session->connection = nullptr;
        struct lws* connection = lws_client_connect_via_info(&connectInfo);
        if (connection == nullptr) logPrint(0, "*%s: lws_client_connect_via_info failed\n", name);
        if (connection == nullptr || session->connection == nullptr) {
            session->connectionErrorCount++;
            waitUnlessStopping(gts, name, 1);
            continue;
        }

        bool stopping = false;
        uint64_t drainEnd = 0;
        while (session->connection != nullptr) {
            if (threadsMustStop(gts, name)) {
                // The writer first sends what is queued: the connection is served until
                // the writer has ended, within the writer's bound and a little more.
                // The writer's end and the deadline each wake the service call.
                if (session->connected && writerStarted && !writerJoined) {
                    if (drainEnd == 0) {
                        drainEnd = getMonotonicMs() + WRITER_DRAIN_BOUND_MS + WRITER_DRAIN_MARGIN_MS;
                        lws_sul_schedule(session->context, 0, &session->wakeTimer, serviceDeadline,
                                         (WRITER_DRAIN_BOUND_MS + WRITER_DRAIN_MARGIN_MS) * LWS_US_PER_MS);
                    }
                    if (writerEnded.load()) {
                        int rc = pthread_join(writer, nullptr);
                        if (rc != 0) logPrint(0, "*%s:%d: pthread_join failed: %s\n", name, __LINE__, std::strerror(rc));
                        writerJoined = true;
                    }
                    if (!writerJoined && getMonotonicMs() < drainEnd) {
                        if (lws_service(session->context, 0) < 0) {
                            explainClose(session, "*%s: lws_service failed\n", name);
                            stopping = true;
                            break;
                        }
                        continue;
                    }
                }
                if (session->connected) {
                    explainClose(session, "*%s: agent stopping: closing the WebSocket connection\n", name);
                }
                stopping = true;
                break;
            }
            if (tcpAvailable && session->established && !signalled) {
                if (handOverTcpFallback(gts, TCP_FALLBACK_ESTABLISHED) != 0) {
                    logPrint(0, "*%s: setTcpFallback4 failed\n", name);
                }
                if (sendTcpFallbackSignal(gts) < 0) {
                    logPrint(0, "*%s:%d: sendTcpFallbackSignal failed\n", name, __LINE__);
                }
                signalled = true;
            }
            if (session->connected) {
                int state = getGlobalConnectionState(gts);
                if (state < 0) logPrint(0, "*%s: getGlobalConnectionState failed\n", name);
                if (state == CONNECTION_STATE_DISCONNECTED) {
                    logPrint(0, "%s: WebSocket disconnecting...\n", name);
                    if (setGlobalConnectionMethod(gts, CONNECTION_METHOD_NONE) != 0) {
                        logPrint(0, "*%s: setGlobalConnectionMethod failed\n", name);
                    }
                    if (setGlobalWebsocketConnection(gts, SOCKET_STATE_CLOSED) != 0) {
                        logPrint(0, "*%s: setGlobalWebsocketConnection failed\n", name);
                    }
                    unregisterAgent(gts, name);
                    keepUnsent(session);
                    session->connected = 0;
                    // Whoever asked for the disconnection logged why.
                    session->closeExplained = 1;
                    // The connection goes with its context: a new one is made next turn.
                    destroyContext(session, true);
                    break;
                }
            }
            if (lws_service(session->context, 0) < 0) {
                explainClose(session, "*%s: lws_service failed\n", name);
                break;
            }
        }
        if (stopping) {
            if (!signalled) handOver = TCP_FALLBACK_GIVEN_UP;
            handOverFailure = "*%s: setTcpFallback3 failed\n";
            break;
        }
        logPrint(LOG_LEVEL_VERBOSE, "%s: WebSocket trying to reconnect...\n", name);
        waitUnlessStopping(gts, name, 1);
    }

end:
    destroyContext(session, true);
    if (writerStarted && !writerJoined) {
        writerStop.store(true);
        sharedBufferWakeConsumer(outputBuffer);
        logPrint(0, "%s: waiting for wsWriteThreadID thread to terminate...\n", name);
        int rc = pthread_join(writer, nullptr);
        if (rc != 0) logPrint(0, "*%s:%d: pthread_join failed: %s\n", name, __LINE__, std::strerror(rc));
    }
    // Only now, with the writer gone, may a TCP writer take outputBuffer over.
    if (handOver != TCP_FALLBACK_NONE && handOverTcpFallback(gts, handOver) != 0) logPrint(0, handOverFailure, name);
    if (!signalled && sendTcpFallbackSignal(gts) < 0) {
        logPrint(0, "*%s:%d: sendTcpFallbackSignal failed\n", name, __LINE__);
    }
    unregisterAgent(gts, name);
    if (session->wsOutBuffer != nullptr && sharedBufferDestroy(session->wsOutBuffer) != 0) {
        logPrint(0, "*%s: sharedBufferDestroy(wsOutBuffer) failed\n", name);
    }
    if (session->wsUnsentBuffer != nullptr && sharedBufferDestroy(session->wsUnsentBuffer) != 0) {
        logPrint(0, "*%s: sharedBufferDestroy(wsUnsentBuffer) failed\n", name);
    }
    std::free(session);
    leaveCountedThread(gts, name);
    logPrint(0, "%s: exiting...\n", name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The probe
// ---------------------------------------------------------------------------

uint64_t websocketProbeBegin() { return getMonotonicMs(); }

bool websocketProbeTimeLeft(uint64_t startMs) {
    uint64_t now = getMonotonicMs();
    return now < startMs || now - startMs < static_cast<uint64_t>(WEBSOCKET_PROBE_SECONDS) * 1000;
}

uint64_t websocketReprobeBegin(WebsocketReprobe* reprobe) {
    reprobe->counting = true;
    reprobe->sinceMs = getMonotonicMs();
    return getEpoch() + WEBSOCKET_REPROBE_MS;
}

bool websocketReprobeDue(const WebsocketReprobe* reprobe) {
    if (!reprobe->counting) return false;
    uint64_t now = getMonotonicMs();
    return now >= reprobe->sinceMs && now - reprobe->sinceMs >= WEBSOCKET_REPROBE_MS;
}

int checkWebsocketPortOpen(const char* server, const char* wsPort, GlobalThreadState* gts) {
    const char* name = "checkWebsocketPortOpen";
    lws_set_log_level(0, nullptr);
    WebsocketSession* session = newSession(gts, nullptr);
    int result = 0;
    ServerAddresses targets;
    if (session != nullptr && resolveWebsocketServer(server, wsPort, &targets, gts, name) == 0) {
        session->probeMode = 1;
        // Each of the server's addresses in the resolver's order, until one answers.
        for (int i = 0; i < targets.count && result == 0 && !threadsMustStop(gts, name); i++) {
            struct lws_context_creation_info info;
            struct lws_client_connect_info connectInfo;
            std::memset(&info, 0, sizeof info);
            std::memset(&connectInfo, 0, sizeof connectInfo);
            session->probeResult = 0;
            session->connection = nullptr;
            session->context = initializeWebsocketConnection(&info, &connectInfo, session, nullptr, server, wsPort,
                                                             &targets.entries[i]);
            if (session->context == nullptr) break;
            if (lws_client_connect_via_info(&connectInfo) == nullptr) {
                logPrint(0, "*%s: lws_client_connect_via_info failed\n", name);
            }
            lws_sul_schedule(session->context, 0, &session->wakeTimer, serviceTurn, SERVICE_TURN_US);
            uint64_t start = websocketProbeBegin();
            while (session->connection != nullptr && session->probeResult == 0 && websocketProbeTimeLeft(start)) {
                if (threadsMustStop(gts, name)) break;
                if (lws_service(session->context, 0) < 0) {
                    logPrint(0, "*%s: lws_service failed\n", name);
                    break;
                }
            }
            destroyContext(session, false);
            result = session->probeResult == 2 ? 1 : 0;
        }
    }
    std::free(session);
    logPrint(LOG_LEVEL_VERBOSE, "%s: WebSocket port %s\n", name, result == 1 ? "open" : "closed");
    return result;
}
