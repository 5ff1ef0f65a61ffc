#include "communication/communication.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "communication/registration.h"
#include "communication/socket.h"
#include "communication/tcp.h"
#include "communication/tls.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"

namespace {

constexpr int SERVER_LOOKUP_TRIES = 5;
// Seconds the fallback runs (and a cycle lasts) before a restart: what ten watch turns
// a second apart gave.
constexpr int FALLBACK_TURNS_BEFORE_RESTART = 10;
constexpr const char* DEFAULT_WEBSOCKET_PORT = "443";

// Why the WebSocket side last set the TCP-fallback flag; guarded by the flag's mutex.
TcpFallbackReason fallbackReason = TCP_FALLBACK_NONE;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void logWithPort(const char* format, const char* name, const char* port) { logPrint(0, format, name, port); }
#pragma GCC diagnostic pop

// A port given in the thread record: logged, and kept only when valid.
void takeGivenPort(char* field, const char* given, const char* logFormat, const char* failureFormat,
                   const char* name) {
    field[0] = '\0';
    if (given[0] == '\0') return;
    logWithPort(logFormat, name, given);
    if (validatePort(given) != 0) {
        logWithPort(failureFormat, name, given);
        return;
    }
    (void)Strncpy(field, given, PORT_SIZE, name);  // a validated port fits
}

// A port the record did not give, from the configuration file; an invalid one is
// logged and kept (its connects then fail).
void takeFilePort(char* field, const char* key, const char* failureFormat, const char* environment,
                  const char* name) {
    if (field[0] != '\0') return;
    if (getAgentInfo(field, key, PORT_SIZE, environment, true) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, key);
    }
    if (field[0] != '\0' && validatePort(field) != 0) logWithPort(failureFormat, name, field);
}

// The server from the configuration file (server_ip.txt replacing a host name), tried
// five times a second apart. True when one is known.
bool lookUpServer(char* server, const char* environment, GlobalThreadState* gts, const char* name) {
    for (int attempt = 1; attempt <= SERVER_LOOKUP_TRIES; ++attempt) {
        getAgentInfo(server, "host", SERVER_NAME_SIZE, environment, true);
        if (!isIPv4OrIPv6Address(server)) {
            char line[SERVER_NAME_SIZE] = {};
            TrustedRead read = getTrustedFileLine(line, sizeof line, SERVER_IP_FILE, name);
            if (read == TrustedRead::Failed) {
                logPrint(0, "*%s: getFileLine failed\n", name);
            } else if (read == TrustedRead::Read && line[0] != '\0') {
                std::memcpy(server, line, SERVER_NAME_SIZE);
            }
        }
        if (server[0] != '\0') return true;
        if (attempt < SERVER_LOOKUP_TRIES && waitUnlessStopping(gts, name, 1)) return false;
    }
    logPrint(0, "*%s: Unable to get host server IP address\n", name);
    return false;
}

// True once `thread` (started and not yet joined) has ended; it is joined then.
struct CycleThread {
    pthread_t handle;
    bool started;
    bool joined;
    std::atomic<bool> ended;  // its start function has returned
};

// A new cycle's thread slot.
void resetCycleThread(CycleThread* thread) {
    thread->started = false;
    thread->joined = false;
    thread->ended.store(false);
}

// What a cycle thread runs: its start function, then the mark that it ended and the
// signal that wakes the supervisor's watch.
struct CycleStart {
    void* (*routine)(void*);
    void* arg;
    CycleThread* thread;
};

void* runCycleThread(void* record) {
    CycleStart start = *static_cast<CycleStart*>(record);
    delete static_cast<CycleStart*>(record);
    void* result = start.routine(start.arg);
    start.thread->ended.store(true);
    signalWaitEvent(WaitEvent::Link);
    return result;
}

// Starts a cycle thread; pthread_create's result (ENOMEM without room for its record).
int startCycleThread(GlobalThreadState* gts, CycleThread* thread, void* (*routine)(void*), void* arg,
                     const char* threadName) {
    auto* start = new (std::nothrow) CycleStart{routine, arg, thread};
    if (start == nullptr) return ENOMEM;
    int rc = startCountedThread(gts, &thread->handle, runCycleThread, start, threadName);
    if (rc != 0) delete start;
    return rc;
}

void joinCycleThread(CycleThread* thread) {
    if (thread->started && !thread->joined) {
        pthread_join(thread->handle, nullptr);
        thread->joined = true;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The TCP-fallback flag
// ---------------------------------------------------------------------------

namespace {

template <class Body>
int underFallbackMutex(GlobalThreadState* gts, const char* name, int failure, Body body) {
    LockGuard guard(&gts->tcpFallbackMutex, name, __LINE__);
    if (!guard.held()) return failure;
    int result = body();
    if (guard.unlock() != 0) return failure;
    return result;
}

}  // namespace

int getTcpFallback(GlobalThreadState* gts) {
    return underFallbackMutex(gts, "getTcpFallback", -1, [&] { return static_cast<int>(gts->tcpFallback); });
}

int setTcpFallback(GlobalThreadState* gts, int value) {
    int rc = underFallbackMutex(gts, "setTcpFallback", 1, [&] {
        gts->tcpFallback = static_cast<uint8_t>(value);
        if (value == 0) fallbackReason = TCP_FALLBACK_NONE;
        return 0;
    });
    signalWaitEvent(WaitEvent::Link);
    return rc;
}

int handOverTcpFallback(GlobalThreadState* gts, TcpFallbackReason reason) {
    int rc = underFallbackMutex(gts, "setTcpFallback", 1, [&] {
        gts->tcpFallback = 1;
        fallbackReason = reason;
        return 0;
    });
    signalWaitEvent(WaitEvent::Link);
    return rc;
}

TcpFallbackReason tcpFallbackReasonLocked() { return fallbackReason; }

int sendTcpFallbackSignal(GlobalThreadState* gts) {
    const char* name = "sendTcpFallbackSignal";
    LockGuard guard(&gts->tcpFallbackMutex, name, __LINE__);
    if (!guard.held()) return -1;
    int result = gts->tcpFallback;
    if (result == 1) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: Send TCP signal\n", name);
        int rc = pthread_cond_broadcast(&gts->tcpFallbackCondition);
        if (rc != 0) {
            logPrint(0, "*%s:%d: pthread_cond_broadcast failed: %s\n", name, __LINE__, std::strerror(rc));
            result = -1;
        }
    }
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

// ---------------------------------------------------------------------------
// The supervisor
// ---------------------------------------------------------------------------

ConnectionThreadData* connectionThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                               const char* server, const char* wsPort, const char* tcpPort,
                                               const char* tcpSecurePort, const char* environment,
                                               TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "connectionThreadDataInit";
    auto* data = newLinkRecord<ConnectionThreadData>(name, "*connectionThreadDataInit: malloc failed", environment,
                                                     inputBuffer, outputBuffer, testStateList, globalThreadState);
    if (data == nullptr) return nullptr;
    copyLinkText(data->server, sizeof data->server, server, "%s: server input argument is empty\n", name);
    copyLinkText(data->wsPort, sizeof data->wsPort, wsPort, "%s: WebSocket port input argument is empty\n", name);
    copyLinkText(data->tcpPort, sizeof data->tcpPort, tcpPort, "%s: TCP port input argument is empty\n", name);
    copyLinkText(data->tcpSecurePort, sizeof data->tcpSecurePort, tcpSecurePort,
                 "%s: TCP secure port input argument is empty\n", name);
    return data;
}

void* connectionStart(void* arg) {
    const char* name = "connectionStart";
    auto* data = static_cast<ConnectionThreadData*>(arg);
    logPrint(0, "%s: started!!\n", name);
    SharedBuffer* input = data->inputBuffer;
    SharedBuffer* output = data->outputBuffer;
    TestStateList* testStateList = data->testStateList;
    GlobalThreadState* gts = data->globalThreadState;
    char server[SERVER_NAME_SIZE];
    char wsPort[PORT_SIZE];
    char tcpPort[PORT_SIZE];
    char securePort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
    (void)Strncpy(server, data->server, sizeof server, name);  // same size as the record's
    if (server[0] != '\0') logPrint(0, "%s: server: %s\n", name, server);
    takeGivenPort(wsPort, data->wsPort, "%s: WebSocket port: %s\n", "*%s: validatePort failed (wsPort: %s)\n", name);
    takeGivenPort(tcpPort, data->tcpPort, "%s: TCP port: %s\n", "*%s: validatePort failed (TCP port: %s)\n", name);
    takeGivenPort(securePort, data->tcpSecurePort, "%s: TCP secure port: %s\n",
                  "*%s: validatePort failed (TCP secure port: %s)\n", name);
    (void)Strncpy(environment, data->environment, sizeof environment, name);  // same size as the record's
    if (environment[0] == '\0') logPrint(0, "*%s: threadData->environment is empty\n", name);
    std::free(data);

    if (server[0] == '\0' && !lookUpServer(server, environment, gts, name)) {
        leaveCountedThread(gts, name);
        logPrint(0, "%s: exiting...\n", name);
        return nullptr;
    }
    takeFilePort(tcpPort, "port", "*%s: validatePort failed (TCP port: %s)\n", environment, name);
    takeFilePort(securePort, "secure_port", "*%s: validatePort failed (TCP secure port: %s)\n", environment, name);
    SSL_CTX* context = securePort[0] != '\0' ? createTlsClientContext(name) : nullptr;
    bool tcpAvailable = securePort[0] != '\0' || tcpPort[0] != '\0';
    if (wsPort[0] == '\0') {
        int rc = getAgentInfo(wsPort, "websocket_port", sizeof wsPort, environment, true);
        if (rc < 0) {
            logPrint(0, "*%s: getAgentInfo failed reading %s, setting to default %s\n", name, "websocket_port",
                     DEFAULT_WEBSOCKET_PORT);
        } else if (wsPort[0] == '\0') {
            logPrint(0, "*%s: getAgentInfo returned empty port, setting to default %s\n", name, DEFAULT_WEBSOCKET_PORT);
        } else if (validatePort(wsPort) != 0) {
            logPrint(0, "*%s: validatePort failed (websocket port: %s), setting to default %s\n", name, wsPort,
                     DEFAULT_WEBSOCKET_PORT);
            wsPort[0] = '\0';
        }
        if (rc < 0 || wsPort[0] == '\0') (void)Strncpy(wsPort, DEFAULT_WEBSOCKET_PORT, sizeof wsPort, name);  // fits
    }

    CycleThread websocket;
    CycleThread reader;
    resetCycleThread(&websocket);
    resetCycleThread(&reader);
    for (;;) {
        if (threadsMustStop(gts, name)) break;
        if (setGlobalConnectionMethod(gts, CONNECTION_METHOD_NONE) != 0) {
            logPrint(0, "*%s: setGlobalConnectionMethod failed\n", name);
        }
        if (setTcpFallback(gts, 0) != 0) logPrint(0, "*%s: setTcpFallback failed\n", name);
        resetCycleThread(&websocket);
        resetCycleThread(&reader);

        WebsocketThreadData* websocketData =
            websocketThreadDataInit(input, output, server, wsPort, tcpAvailable ? 1 : 0, environment, gts);
        if (websocketData != nullptr) {
            int rc = startCycleThread(gts, &websocket, websocketStart, websocketData, "websocketStart");
            if (rc != 0) {
                logPrint(0, "*%s:%d: websocketStart pthread_create failed: %s\n", name, __LINE__, std::strerror(rc));
                std::free(websocketData);
            }
            websocket.started = rc == 0;
        }
        Server2agentReadThreadData* readerData = nullptr;
        if (tcpAvailable) {
            readerData = server2agentReadThreadDataInit(input, output, server, tcpPort, securePort, wsPort, environment,
                                                        context, testStateList, gts);
            if (readerData != nullptr) {
                int rc = startCycleThread(gts, &reader, server2agentRead, readerData, "server2agentRead");
                if (rc != 0) {
                    logPrint(0, "*%s:%d: server2agentRead pthread_create failed: %s\n", name, __LINE__,
                             std::strerror(rc));
                    std::free(readerData);
                }
                reader.started = rc == 0;
            }
        }
        if (websocketData == nullptr || (tcpAvailable && readerData == nullptr)) break;

        // Watch until the fallback has been set for more than 10 s (its 11th second) and the
        // link is down, or both threads have ended (then after 10 s of the cycle too): the
        // watch wakes for a change of the connection state or method, of the fallback flag,
        // for a cycle thread's end and at those deadlines, and looks as a turn did.
        const auto cycleStart = std::chrono::steady_clock::now();
        const auto restartAfter = std::chrono::seconds(FALLBACK_TURNS_BEFORE_RESTART);
        bool fallbackSeen = false;
        std::chrono::steady_clock::time_point fallbackSince;
        bool stopping = false;
        for (;;) {
            if (threadsMustStop(gts, name)) {
                stopping = true;
                break;
            }
            unsigned long seen = waitEventCount(WaitEvent::Link);
            auto now = std::chrono::steady_clock::now();
            int fallback = getTcpFallback(gts);
            if (fallback < 0) logPrint(0, "*%s: getTcpFallbackRet failed (%d)\n", name, __LINE__);
            if (fallback == 1 && !fallbackSeen) {
                fallbackSeen = true;
                fallbackSince = now;
            }
            bool fallbackLong = fallbackSeen && now - fallbackSince >= restartAfter;
            bool cycleLong = now - cycleStart >= restartAfter;
            int connection = getGlobalConnectionState(gts);
            if (connection < 0) logPrint(0, "*%s: getGlobalConnectionState failed\n", name);
            bool bothEnded = websocket.started && websocket.ended.load() && (!reader.started || reader.ended.load());
            if (connection == CONNECTION_STATE_DISCONNECTED && getTcpFallback(gts) > 0 && fallbackLong) break;
            if (bothEnded && cycleLong) break;
            // Nothing changes without an event but these two moments.
            auto deadline = now + std::chrono::hours(24);
            if (fallbackSeen && !fallbackLong) deadline = std::min(deadline, fallbackSince + restartAfter);
            if (!cycleLong) deadline = std::min(deadline, cycleStart + restartAfter);
            if (waitForEventUnlessStopping(gts, name, WaitEvent::Link, seen, deadline) == EventWait::Stopping) {
                stopping = true;
                break;
            }
        }
        joinCycleThread(&websocket);
        joinCycleThread(&reader);
        if (stopping) break;
    }

    joinCycleThread(&websocket);
    joinCycleThread(&reader);
    releaseTlsClientContext(context);
    leaveCountedThread(gts, name);
    logPrint(0, "%s: exiting...\n", name);
    return nullptr;
}
