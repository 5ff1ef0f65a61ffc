#include "communication/tcp.h"

#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "communication/communication.h"
#include "communication/frame_assembler.h"
#include "communication/registration.h"
#include "communication/server_input.h"
#include "communication/server_lookup.h"
#include "communication/socket.h"
#include "communication/tls.h"
#include "communication/websocket.h"
#include "communication/writer.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"

namespace {

constexpr size_t PORT_TEXT_SIZE = 10;
constexpr int BIND_NAME_SIZE = 32;
constexpr int CONNECT_ERRNO_REPEAT_LOG = 300;

}  // namespace

// ---------------------------------------------------------------------------
// Connect
// ---------------------------------------------------------------------------

int tcpConnect(const char* server, const char* port, const char* securePort, SSL_CTX* context, SSL** session,
               const char* environment, GlobalThreadState* gts) {
    const char* name = "tcpConnect";

    // The server: the given name, else the configuration's host; server_ip.txt replaces a name.
    char host[SERVER_NAME_SIZE] = {};
    if (server != nullptr && server[0] != '\0') {
        (void)Strncpy(host, server, sizeof host, name);  // the record's server field has this size
    } else if (getAgentInfo(host, "host", sizeof host, environment, true) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, "host");
        return -1;
    }
    if (!isIPv4OrIPv6Address(host)) {
        char replacement[SERVER_NAME_SIZE] = {};
        TrustedRead read = getTrustedFileLine(replacement, sizeof replacement, SERVER_IP_FILE, name);
        if (read == TrustedRead::Failed) {
            logPrint(0, "*%s: getFileLine failed\n", name);
        } else if (read == TrustedRead::Read && replacement[0] != '\0') {
            std::memcpy(host, replacement, sizeof host);
        }
    }

    // The port: the secure one when given, else the plain one, else the file's.
    const char* givenSecure = securePort != nullptr ? securePort : "";
    const char* givenPlain = port != nullptr ? port : "";
    char chosen[PORT_TEXT_SIZE] = {};
    bool fromFailedRead = false;
    bool secureUsable = givenSecure[0] != '\0' && validatePort(givenSecure) == 0;
    bool plainUsable = givenPlain[0] != '\0' && validatePort(givenPlain) == 0;
    if (!secureUsable && !plainUsable) {
        for (const char* key : {"secure_port", "port"}) {
            if (getAgentInfo(chosen, key, sizeof chosen, environment, true) < 0) {
                logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, key);
                fromFailedRead = true;
            }
            if (chosen[0] != '\0') break;
        }
        if (chosen[0] == '\0') return -1;
    } else {
        // Validated ports fit.
        (void)Strncpy(chosen, givenSecure[0] != '\0' ? givenSecure : givenPlain, sizeof chosen, name);
    }

    // Nothing to connect to.
    if (host[0] == '\0' || chosen[0] == '\0' || validatePort(chosen) != 0) {
        if (!fromFailedRead) logPrint(0, "*%s: server: %s, port: %s\n", name, host, chosen);
        return -1;
    }

    // Resolve, unless the agent stops meanwhile.
    struct addrinfo* addresses = nullptr;
    int savedErrno = 0;
    int rc = lookupServer(host, chosen, &addresses, &savedErrno, gts, name);
    if (rc == SERVER_LOOKUP_STOPPED) return -1;
    if (rc != 0) {
        if (savedErrno != 0 || !fromFailedRead) logPrint(savedErrno & 0xff, "*tcpConnect: connect1 failed");
        logPrint(0, "*tcpConnect: getaddrinfo failed (%s)\n", gai_strerror(rc));
        logPrint(0, "*%s: getaddrinfo failed with server: %s, port: %s, ret = %d\n", name, host, chosen, rc);
        waitUnlessStopping(gts, name, 1);
        return -1;
    }

    // The random reconnection delay, cut short by a stop.
    if (threadsMustStop(gts, name) || waitUnlessStopping(gts, name, getRandomSleep(gts))) {
        freeaddrinfo(addresses);
        return -1;
    }

    // The control interface the socket is bound to.
    char interface[INTERFACE_NAME_SIZE] = {};
    if (getControlInterface(interface, gts) != 0) {
        logPrint(0, "*%s: getControlInterface failed\n", name);
        (void)Strncpy(interface, DEFAULT_CONTROL_INTERFACE, sizeof interface, name);  // a constant that fits
        logPrint(0, "*%s: default control interface \"%s\"\n", name, interface);
    }
    if (interface[0] == '\0') {
        freeaddrinfo(addresses);
        return -1;
    }

    // Each address in turn until one connects.
    bool useTls = givenSecure[0] != '\0';
    const char* canonical = addresses->ai_canonname != nullptr ? addresses->ai_canonname : host;
    int lastErrno = -1;
    int repeats = 0;
    bool first = true;
    for (struct addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        if (first) {
            logPrint(0, "%s: connecting1 to %s, port %s via interface \"%s\"\n", name, canonical, chosen, interface);
        }
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            logPrint(errno, "*tcpConnect: socket error");
            first = false;
            continue;
        }
        // A zeroed value holding the name cut to 15 characters.
        char bindName[BIND_NAME_SIZE] = {};
        std::memcpy(bindName, interface, strnlen(interface, IFNAMSIZ - 1));
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, bindName, sizeof bindName) != 0) {
            logPrint(errno, "*tcpConnect: setsockopt2 failed");
        }
        if (first) {
            logPrint(0, "%s: connecting2 to %s, port %s via interface \"%s\"...\n", name, canonical, chosen,
                     interface);
        }
        first = false;
        int connectErrno = 0;
        if (setGlobalSocketStateSSLConnect(fd, session, context, useTls, address, chosen, &connectErrno, gts) == 0) {
            freeaddrinfo(addresses);
            return fd;
        }
        // A new errno is logged; a repeated one on its first repeat and every 300th.
        if (connectErrno != lastErrno) {
            repeats = 0;
            lastErrno = connectErrno;
            logPrint(connectErrno & 0xff, "*tcpConnect: connect2 failed");
        } else if (++repeats == 1 || repeats % CONNECT_ERRNO_REPEAT_LOG == 0) {
            logPrint(connectErrno & 0xff, "*tcpConnect: connect2 failed");
        }
        if (setGlobalSocketStateSSLClose(fd, session, gts) != 0) {
            logPrint(0, "*%s: setGlobalSocketStateSSLClose2 failed\n", name);
            freeaddrinfo(addresses);
            return -1;
        }
    }
    freeaddrinfo(addresses);
    logPrint(0, "*%s: failed to connect to %s at port %s\n", name, host, chosen);
    return -1;
}

// ---------------------------------------------------------------------------
// The readers
// ---------------------------------------------------------------------------

namespace {

constexpr int AFTER_SESSION_WAIT_SECONDS = 5;
constexpr int SESSION_TURN_MS = 1000;
constexpr const char* SUPPORT_CONTACT = " Please contact Quorvia support.";

// The texts that name the reader.
struct ReaderTexts {
    const char* name;
    const char* selectFailed;
    const char* readFailed;
};

constexpr ReaderTexts SERVER2AGENT_READ = {"server2agentRead", "*server2agentRead: select failed.",
                                           "*server2agentRead: read failed, rc < 0"};
constexpr ReaderTexts TCP_READ = {"tcpRead", "*tcpRead: select failed.", "*tcpRead: read failed, rc < 0"};

// Everything a reader thread keeps.
struct Reader {
    const ReaderTexts* texts;
    SharedBuffer* input;
    SharedBuffer* output;
    GlobalThreadState* gts;
    SSL_CTX* context;
    bool ownsContext;  // tcpRead makes its own; the supervisor's is only borrowed
    char server[SERVER_NAME_SIZE];
    char port[PORT_SIZE];
    char securePort[PORT_SIZE];
    char wsPort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
    LinkVariables link;
    ChildThreadExit* exitFlag;
    FrameAssembler* assembler;
    ServerInput serverInput;  // the frames' way into inputBuffer
    bool writerStarted;
    pthread_t writer;
    bool hadSession;
    WebsocketReprobe reprobe;
};

// Why a session ended.
enum SessionEnd {
    SESSION_STOPPING,  // the agent stops
    SESSION_LEFT,      // link lost, disconnection asked for, or the writer failed
    SESSION_CLOSED,    // the server closed the link
};

// True once the agent stops or the session's link has ended (a disconnection asked for,
// the writer's send failed): a frame waiting for room in inputBuffer is then given up.
// Read without logging: the session loop logs what ends it.
bool sessionLinkEnded(void* context) {
    const auto* r = static_cast<const Reader*>(context);
    return getGlobalThreadState(r->gts) == 1 || getGlobalConnectionState(r->gts) == CONNECTION_STATE_DISCONNECTED ||
           getChildThreadExit(r->exitFlag) == 1;
}

// Waits for room while the router works through inputBuffer. A frame given up at a stop
// or a link end is logged there; only a failed insertion is reported as such.
int queueFrame(void* context, const char* text, int, int) {
    return queueServerMessage(static_cast<ServerInput*>(context), text) < 0 ? 1 : 0;
}

void logPortLine(const char* format, const char* name, const char* port) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    logPrint(0, format, name, port);
#pragma GCC diagnostic pop
}

// Copies a port given in the thread record, logged, and keeps it only when valid.
void takeRecordPort(char* field, const char* given, const char* logFormat, const char* failureFormat,
                    const char* name) {
    field[0] = '\0';
    if (given[0] == '\0') return;
    logPortLine(logFormat, name, given);
    if (validatePort(given) != 0) {
        logPortLine(failureFormat, name, given);
        return;
    }
    (void)Strncpy(field, given, PORT_SIZE, name);  // a validated port fits
}

void setState(Reader& r, uint8_t state) {
    if (setGlobalConnectionState(r.gts, state) != 0) logPrint(0, "*%s: setGlobalConnectionState failed\n", r.texts->name);
}

void setMethod(Reader& r, int method) {
    if (setGlobalConnectionMethod(r.gts, method) != 0) {
        logPrint(0, "*%s: setGlobalConnectionMethod failed\n", r.texts->name);
    }
}

// Closes the link; on success the agent is no longer registered.
void closeReaderLink(Reader& r) {
    if (closeLink(&r.link, r.gts) != 0) {
        logPrint(0, "*%s: setGlobalSocketStateSSLClose failed\n", r.texts->name);
        return;
    }
    if (setGlobalAgentRegistered(r.gts, 0) != 0) logPrint(0, "*%s: setGlobalAgentRegistered failed\n", r.texts->name);
}

// Sleeps `seconds` in one-second slices; true when the agent stops meanwhile.
bool pauseUnlessStopping(Reader& r, int seconds) { return waitUnlessStopping(r.gts, r.texts->name, seconds); }

// One read of the link into `buffer`: bytes read, 0 when the peer closed, -1 on
// failure, LINK_READ_AGAIN when nothing was there after all.
int readLink(Reader& r, char* buffer) {
    std::memset(buffer, 0, LINK_READ_BUFFER_SIZE);
    if (r.link.session != nullptr) return SSLRead(r.link.session, r.link.fd.load(), buffer, r.gts);
    ssize_t n;
    do {
        n = read(r.link.fd.load(), buffer, LINK_READ_SIZE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return LINK_READ_AGAIN;
    return static_cast<int>(n);
}

// True when the session must end before the next read.
bool mustLeaveSession(Reader& r, bool* stopping) {
    const char* name = r.texts->name;
    int state = getGlobalThreadState(r.gts);
    if (state < 0) logPrint(0, "*%s: getGlobalThreadState failed\n", name);
    if (state == 1) {
        *stopping = true;
        return true;
    }
    int connection = getGlobalConnectionState(r.gts);
    if (connection < 0) logPrint(0, "*%s: getGlobalConnectionState failed\n", name);
    if (connection == CONNECTION_STATE_DISCONNECTED) return true;
    int exitState = getChildThreadExit(r.exitFlag);
    if (exitState < 0) logPrint(0, "*%s: getChildThreadExit failed\n", name);
    if (exitState == 1) {
        logPrint(0, "*%s: childThreadExitState == TRUE\n", name);
        return true;
    }
    return false;
}

// Reads the link and queues every frame until the session ends.
SessionEnd runSession(Reader& r) {
    const char* name = r.texts->name;
    char buffer[LINK_READ_BUFFER_SIZE];
    // The stop, a disconnection and the writer's failure flag make it readable, so the
    // wait lasts until the server sends or one of them happens (on a turn without it).
    LinkEventDescriptor linkEvent;
    for (;;) {
        bool stoppingBefore = false;
        if (mustLeaveSession(r, &stoppingBefore)) return stoppingBefore ? SESSION_STOPPING : SESSION_LEFT;
        struct pollfd entries[2] = {{r.link.fd.load(), POLLIN, 0}, {linkEvent.fd(), POLLIN, 0}};
        int ready = poll(entries, linkEvent.fd() >= 0 ? 2 : 1, linkEvent.fd() >= 0 ? -1 : SESSION_TURN_MS);
        int pollErrno = errno;
        if (ready > 0 && entries[1].revents != 0) linkEvent.drain();
        bool stopping = false;
        if (mustLeaveSession(r, &stopping)) return stopping ? SESSION_STOPPING : SESSION_LEFT;
        if (ready == 0 || (ready > 0 && entries[0].revents == 0)) continue;
        if (ready < 0) {
            if (pollErrno == EINTR) continue;
            logPrint(pollErrno, "%s", r.texts->selectFailed);
            return SESSION_LEFT;
        }
        // Everything the TLS library already holds is read before waiting again.
        do {
            int n = readLink(r, buffer);
            if (n == LINK_READ_AGAIN) break;
            if (n < 0) {
                int readErrno = errno;
                logPrint(0, "%s: SSL_read OUT (fail), thread: %lu\n", name, static_cast<unsigned long>(pthread_self()));
                logPrint(readErrno & 0xff, "%s", r.texts->readFailed);
                return SESSION_LEFT;
            }
            if (n == 0) {
                logPrint(0, "%s: SSL_read OUT (fail), thread: %lu\n", name, static_cast<unsigned long>(pthread_self()));
                logPrint(0, "%s: server has issued a close\n", name);
                return SESSION_CLOSED;
            }
            if (frameAssemblerFeed(r.assembler, buffer, n, queueFrame, &r.serverInput, name) != FRAME_FEED_OK) {
                // The stream cannot be cut into frames any more: start a new one.
                return SESSION_LEFT;
            }
        } while (r.link.session != nullptr && SSLPending(r.link.session, r.gts) > 0);
    }
}

// Makes the ChildThreadExit record and starts the writer.
void startWriter(Reader& r, bool fallback) {
    const char* name = r.texts->name;
    r.exitFlag = childThreadExitInit();
    if (r.exitFlag == nullptr) logPrint(0, "*%s: childThreadExitInit failed\n", name);
    WriterThreadData* data =
        fallback ? agent2serverWriteThreadDataInit(r.output, &r.link, r.environment, r.exitFlag, r.gts)
                 : tcpWriteThreadDataInit(r.output, &r.link, r.environment, r.exitFlag, r.gts);
    if (data == nullptr) {
        logPrint(0, fallback ? "*%s: agent2serverWriteThreadDataInit failed\n" : "*%s: tcpWriteThreadDataInit failed\n",
                 name);
        return;
    }
    int rc = startCountedThread(r.gts, &r.writer, fallback ? agent2serverWrite : tcpWrite, data,
                                fallback ? "agent2serverWrite" : "tcpWrite");
    if (rc != 0) {
        logPrint(0, fallback ? "*%s:%d: agent2serverWrite pthread_create failed: %s\n"
                             : "*%s:%d: tcpWrite pthread_create failed: %s\n",
                 name, __LINE__, std::strerror(rc));
        std::free(data);
        return;
    }
    r.writerStarted = true;
}

// A new connection: the state is connected, the writer's failure flag cleared, and the
// registration written. True when registered.
bool beginLink(Reader& r, int fd, bool fallback) {
    const char* name = r.texts->name;
    r.link.fd.store(fd);
    if (r.link.session != nullptr) {
        const char* version = SSL_get_version(r.link.session);
        logPrint(0, "%s: SSL Protocol: %s\n", name, version != nullptr ? version : "unknown");
    }
    setState(r, CONNECTION_STATE_CONNECTED);
    if (fallback) setMethod(r, CONNECTION_METHOD_TCP);
    if (setChildThreadExit(r.exitFlag, 0) != 0) logPrint(0, "*%s: setChildThreadExit failed\n", name);
    int agentUID = getGlobalAgentUID(r.gts);
    if (agentUID < -1) logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    return registrationConfirmation(fd, r.link.session, agentUID, r.environment, r.gts) == 0;
}

bool copyFrom(Reader& r, const char* server, const char* port, const char* securePort, const char* environment) {
    const char* name = r.texts->name;
    logPrint(0, "%s: started!!\n", name);
    (void)Strncpy(r.server, server, sizeof r.server, name);  // same size as the thread record's
    if (r.server[0] != '\0') logPrint(0, "%s: server: %s\n", name, r.server);
    takeRecordPort(r.port, port, "%s: port: %s\n", "*%s: validatePort failed (port: %s)\n", name);
    takeRecordPort(r.securePort, securePort, "%s: secure port: %s\n", "*%s: validatePort failed (secure port: %s)\n",
                   name);
    (void)Strncpy(r.environment, environment, sizeof r.environment, name);  // same size as the thread record's
    if (r.environment[0] == '\0') logPrint(0, "*%s: threadData->environment is empty\n", name);
    r.link.fd.store(-1);
    r.serverInput = {r.input, name, sessionLinkEnded, &r, false};
    r.assembler = static_cast<FrameAssembler*>(std::calloc(1, sizeof(FrameAssembler)));
    installSigpipeHandler();
    return r.assembler != nullptr;
}

void logRecordLink(Reader& r) {
    if (r.server[0] != '\0' || r.port[0] != '\0' || r.securePort[0] != '\0') {
        logPrint(0, "%s: server: %s, port: %s, securePort: %s\n", r.texts->name, r.server, r.port, r.securePort);
    }
}

// Reads "secure_port" from the configuration file when none was given.
void takeFileSecurePort(Reader& r) {
    if (r.securePort[0] != '\0') return;
    const char* name = r.texts->name;
    if (getAgentInfo(r.securePort, "secure_port", sizeof r.securePort, r.environment, true) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, "secure_port");
    }
    if (r.securePort[0] != '\0' && validatePort(r.securePort) != 0) {
        logPrint(0, "*%s: validatePort failed (secure port: %s)\n", name, r.securePort);
    }
}

// The reader's end: the writer joined (at a stop it has sent what was queued on the
// still open link), then the link closed; the fallback reader leaves the connection
// method to none.
void leaveReader(Reader& r, const char* joinLine, const char* joinFailed, bool fallback) {
    const char* name = r.texts->name;
    if (r.writerStarted) {
        logPrint(0, joinLine, name);
        if (pthread_join(r.writer, nullptr) != 0) logPrint(0, joinFailed, name);
    }
    if (r.link.fd.load() >= 0) {
        logPrint(0, fallback ? "%s: closing socket...\n" : "*%s: closing socket...\n", name);
        closeReaderLink(r);
    } else if (r.link.session != nullptr) {
        closeLink(&r.link, r.gts);
    }
    if (fallback) setMethod(r, CONNECTION_METHOD_NONE);
    if (r.ownsContext) releaseTlsClientContext(r.context);
    if (childThreadExitDestroy(r.exitFlag) != 0) logPrint(0, "*%s: childThreadExitDestroy failed\n", name);
    std::free(r.assembler);
    leaveCountedThread(r.gts, name);
    logPrint(0, "%s: exiting...\n", name);
}

// ---------------------------------------------------------------------------
// server2agentRead
// ---------------------------------------------------------------------------

// The WebSocket port is probed at most once every WEBSOCKET_REPROBE_MS. True when it is
// open: the link goes back to the WebSocket side.
bool probeWebsocketPort(Reader& r, const char* checkLine) {
    const char* name = r.texts->name;
    if (!r.reprobe.counting) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: TCP disconnection, check WebSocket port open at time %llu\n", name,
                 static_cast<unsigned long long>(websocketReprobeBegin(&r.reprobe)));
    }
    if (!websocketReprobeDue(&r.reprobe)) return false;
    logPrint(LOG_LEVEL_VERBOSE, checkLine, name);
    if (checkWebsocketPortOpen(r.server, r.wsPort, r.gts) == 1) {
        logPrint(0, "%s: WebSocket port open, close TCP and try WebSocket...\n", name);
        setState(r, CONNECTION_STATE_DISCONNECTED);
        return true;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: WebSocket port not open, check WebSocket port open again at time %llu\n", name,
             static_cast<unsigned long long>(websocketReprobeBegin(&r.reprobe)));
    return false;
}

// Waits (in a loop, so that a spurious wake-up changes nothing) until the WebSocket
// side hands the link over. True when the TCP fallback must run.
bool waitForFallback(Reader& r) {
    const char* name = r.texts->name;
    GlobalThreadState* gts = r.gts;
    logPrint(LOG_LEVEL_VERBOSE, "%s: TCP waiting on signal to continue...\n", name);
    // Failures are logged here in this place's own shape.
    LockGuard guard(&gts->tcpFallbackMutex, name, __LINE__, LOCK_SILENT);
    if (!guard.held()) {
        logPrint(0, "*%s: pthread_mutex_lock failed (%d): %s\n", name, guard.error(), std::strerror(guard.error()));
    }
    int rc = 0;
    bool waited = false;
    while (gts->tcpFallback == 0 && !threadsMustStop(gts, name)) {
        struct timespec deadline = monotonicDeadline(1000);
        rc = waitConditionUntil(&gts->tcpFallbackCondition, &gts->tcpFallbackMutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) {
            logPrint(0, "*%s: pthread_cond_wait failed (%d): %s\n", name, rc, std::strerror(rc));
        }
        waited = true;
    }
    TcpFallbackReason reason = gts->tcpFallback != 0 ? tcpFallbackReasonLocked() : TCP_FALLBACK_NONE;
    if (guard.held() && guard.unlock() != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed (%d): %s\n", name, guard.error(), std::strerror(guard.error()));
    }
    if (reason == TCP_FALLBACK_ESTABLISHED) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: Initial WebSocket connection successful, no TCP fallback...\n", name);
        return false;
    }
    if (reason == TCP_FALLBACK_GIVEN_UP && waited) logPrint(LOG_LEVEL_VERBOSE, "%s: TCP fallback signaled, proceed...\n", name);
    return reason == TCP_FALLBACK_GIVEN_UP;
}

void runFallbackReader(Reader& r) {
    const char* name = r.texts->name;
    for (;;) {
        if (threadsMustStop(r.gts, name)) return;
        int fd = tcpConnect(r.server, r.port, r.securePort, r.context, &r.link.session, r.environment, r.gts);
        if (fd < 0) {
            if (threadsMustStop(r.gts, name)) return;
            if (!r.hadSession) {
                logPrint(0, "*%s: tcpConnect failed. Exiting TCP connection attempt...\n", name);
                return;
            }
            if (probeWebsocketPort(r, "%s: Check if WebSocket port is open after TCP connect failure\n")) return;
            logPrint(0, "*%s: tcpConnect failed. Retrying to connect...\n", name);
            if (pauseUnlessStopping(r, 1)) return;
            continue;
        }
        if (!beginLink(r, fd, true)) {
            logPrint(0, "*%s: node registration failed. Closing socket...\n", name);
            closeReaderLink(r);
            setState(r, CONNECTION_STATE_DISCONNECTED);
            if (!r.hadSession) return;
            if (probeWebsocketPort(r, "%s: Check if WebSocket port is open after registration failure\n")) return;
            continue;
        }
        logPrint(0, "%s: node registration granted\n", name);
        frameAssemblerReset(r.assembler);
        SessionEnd end = runSession(r);
        if (end == SESSION_STOPPING) {
            // The writer first sends what is queued; the link is closed once it has ended.
            logPrint(0, "*%s: agent stopping: closing the link\n", name);
            return;
        }
        if (r.link.fd.load() >= 0) {
            logPrint(0, "%s: closing socket...\n", name);
            closeReaderLink(r);
            logPrint(LOG_LEVEL_VERBOSE, "%s: TCP disconnection, check WebSocket port open at time %llu\n", name,
                     static_cast<unsigned long long>(websocketReprobeBegin(&r.reprobe)));
            if (end != SESSION_STOPPING) {
                if (pauseUnlessStopping(r, AFTER_SESSION_WAIT_SECONDS)) return;
                if (checkWebsocketPortOpen(r.server, r.wsPort, r.gts) == 1) {
                    logPrint(0, "%s: WebSocket port open, close TCP and try WebSocket...\n", name);
                    return;
                }
            }
        } else {
            r.reprobe.counting = false;
        }
        if (end == SESSION_STOPPING) return;
        r.hadSession = true;
    }
}

// ---------------------------------------------------------------------------
// tcpRead
// ---------------------------------------------------------------------------

void runTcpOnlyReader(Reader& r) {
    const char* name = r.texts->name;
    while (!threadsMustStop(r.gts, name)) {
        int fd = tcpConnect(r.server, r.port, r.securePort, r.context, &r.link.session, r.environment, r.gts);
        if (fd < 0) {
            if (threadsMustStop(r.gts, name)) return;
            logPrint(0, "*%s: tcpConnect failed. Retrying to connect...\n", name);
            if (pauseUnlessStopping(r, 1)) return;
            continue;
        }
        if (!beginLink(r, fd, false)) {
            logPrint(0, "*%s: node registration failed. Closing socket and reconnecting...\n", name);
            closeReaderLink(r);
            continue;
        }
        logPrint(0, "%s: node registration granted\n", name);
        frameAssemblerReset(r.assembler);
        SessionEnd end = runSession(r);
        if (end == SESSION_STOPPING) {
            // The writer first sends what is queued; the link is closed once it has ended.
            logPrint(0, "*%s: agent stopping: closing the link\n", name);
            return;
        }
        if (end == SESSION_CLOSED) {
            logPrintBanner(0, "%s: server has issued a close.%s", name, SUPPORT_CONTACT);
        }
        if (r.link.fd.load() >= 0) {
            logPrint(0, "*%s: closing socket...\n", name);
            closeReaderLink(r);
        }
    }
}

}  // namespace

Server2agentReadThreadData* server2agentReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                                           const char* server, const char* port,
                                                           const char* securePort, const char* wsPort,
                                                           const char* environment, SSL_CTX* context,
                                                           TestStateList* testStateList,
                                                           GlobalThreadState* globalThreadState) {
    const char* name = "server2agentReadThreadDataInit";
    auto* data =
        newLinkRecord<Server2agentReadThreadData>(name, "*server2agentReadThreadDataInit: malloc failed", environment,
                                                  inputBuffer, outputBuffer, testStateList, globalThreadState);
    if (data == nullptr) return nullptr;
    data->context = context;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->port, sizeof data->port, port, "%s: port input argument is empty\n", name);
    copyLinkText(data->securePort, sizeof data->securePort, securePort, "%s: secure port input argument is empty\n",
                 name);
    copyLinkText(data->wsPort, sizeof data->wsPort, wsPort, "%s: websocket port input argument is empty\n", name);
    return data;
}

TcpReadThreadData* tcpReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer, const char* server,
                                         const char* port, const char* securePort, const char* environment,
                                         TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "tcpReadThreadDataInit";
    auto* data = newLinkRecord<TcpReadThreadData>(name, "*tcpReadThreadDataInit: malloc failed", environment,
                                                  inputBuffer, outputBuffer, testStateList, globalThreadState);
    if (data == nullptr) return nullptr;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->port, sizeof data->port, port, "%s: port input argument is empty\n", name);
    copyLinkText(data->securePort, sizeof data->securePort, securePort, "%s: secure port input argument is empty\n",
                 name);
    return data;
}

void* server2agentRead(void* arg) {
    auto* data = static_cast<Server2agentReadThreadData*>(arg);
    auto* r = new (std::nothrow) Reader{};
    if (r == nullptr) {
        GlobalThreadState* gts = data->globalThreadState;
        std::free(data);
        logPrint(errno, "*server2agentRead: malloc failed");
        leaveCountedThread(gts, "server2agentRead");
        return nullptr;
    }
    r->texts = &SERVER2AGENT_READ;
    const char* name = r->texts->name;
    r->input = data->inputBuffer;
    r->output = data->outputBuffer;
    r->gts = data->globalThreadState;
    r->context = data->context;
    bool ready = copyFrom(*r, data->server, data->port, data->securePort, data->environment);
    takeRecordPort(r->wsPort, data->wsPort, "%s: wsPort: %s\n", "*%s: validatePort failed (wsPort: %s)\n", name);
    logRecordLink(*r);
    std::free(data);

    if (ready && waitForFallback(*r) && !threadsMustStop(r->gts, name)) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: Start TCP fallback\n", name);
        takeFileSecurePort(*r);
        startWriter(*r, true);
        runFallbackReader(*r);
        setState(*r, CONNECTION_STATE_DISCONNECTED);
        setMethod(*r, CONNECTION_METHOD_TCP_ENDING);
        leaveReader(*r, "%s: waiting for agent2serverWrite2 thread to terminate...\n", "*%s: pthread_join failed\n",
                    true);
    } else {
        std::free(r->assembler);
        leaveCountedThread(r->gts, name);
        logPrint(0, "%s: exiting...\n", name);
    }
    delete r;
    return nullptr;
}

void* tcpRead(void* arg) {
    auto* data = static_cast<TcpReadThreadData*>(arg);
    auto* r = new (std::nothrow) Reader{};
    if (r == nullptr) {
        GlobalThreadState* gts = data->globalThreadState;
        std::free(data);
        logPrint(errno, "*tcpRead: malloc failed");
        leaveCountedThread(gts, "tcpRead");
        return nullptr;
    }
    r->texts = &TCP_READ;
    r->input = data->inputBuffer;
    r->output = data->outputBuffer;
    r->gts = data->globalThreadState;
    bool ready = copyFrom(*r, data->server, data->port, data->securePort, data->environment);
    logRecordLink(*r);
    std::free(data);
    takeFileSecurePort(*r);
    if (r->securePort[0] != '\0') {
        r->context = createTlsClientContext(r->texts->name);
        r->ownsContext = true;
    }
    if (ready) {
        startWriter(*r, false);
        runTcpOnlyReader(*r);
    }
    leaveReader(*r, "%s: waiting for tcpWrite2 thread to terminate...\n", "*%s: pthread_join2 failed\n", false);
    delete r;
    return nullptr;
}
