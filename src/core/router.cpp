#include "core/router.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/heartbeat.h"
#include "communication/registration.h"
#include "communication/socket.h"
#include "communication/wire_protocol.h"
#include "configuration/access_points.h"
#include "configuration/configure_command.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/system_command.h"
#include "core/terminal_sessions.h"
#include "core/thread_support.h"
#include "core/watchdog.h"
#include "interfaces/configuration_state.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"

namespace {

constexpr const char* NAME = "main";
constexpr int RECONNECTION_DELAY_SECONDS = 10;

enum class Route { Next, Leave };

// One server message as the router reads it; every value -1 when absent.
struct Message {
    const char* text;
    json_t* json;       // the text parsed once, handed to whoever reads the message's members
    const char* shown;  // the text for the log, secrets masked
    int command;
    int state;
    int testID;
    int testType;
};

const char* errorText(int rc) { return std::strerror(rc); }

// Starts a per-request thread counted before it exists; it detaches itself. 0 or the
// error number of pthread_create.
int startRequestThread(RouterContext* router, void* (*routine)(void*), void* record, const char* threadName) {
    return startUnjoinedThread(router->globalThreadState, routine, record, Detacher::Thread, threadName);
}

void resetSilenceTimer(RouterContext* router) {
    if (resetServerHeartbeatTimer(router->serverHeartbeatData) != 0) {
        logPrint(0, "*%s:%d: resetServerHeartbeatTimer failed\n", NAME, __LINE__);
    }
}

void storeAgentUID(RouterContext* router, int agentUID) {
    if (setGlobalAgentUID(router->globalThreadState, agentUID) != 0) {
        logPrint(0, "*%s: setGlobalAgentUID failed\n", NAME);
    }
    router->storedAgentUID = agentUID;
}

Route handleRegistrationReply(RouterContext* router, const Message& message) {
    GlobalThreadState* gts = router->globalThreadState;
    int agentUID = -1;
    if (getAgentUIDJson(&agentUID, message.text) != 0) {
        // No agent error goes out while the agent UID is unknown; the link reconnects.
        if (validateAgentUID(agentUID, router->outputBuffer, gts) != 0) {
            logPrint(0, "*%s: validateAgentUID failed\n", NAME);
        }
        if (setGlobalConnectionState(gts, CONNECTION_STATE_DISCONNECTED) != 0) {
            logPrint(0, "*%s: setGlobalConnectionState failed\n", NAME);
        }
        return Route::Next;
    }
    if (router->storedAgentUID == -1) {
        logPrint(0, "%s: setting agent UID: %d\n", NAME, agentUID);
        storeAgentUID(router, agentUID);
    } else if (router->storedAgentUID != agentUID) {
        logPrint(0, "%s: setting agent UID: %d\n", NAME, agentUID);
        if (setTestStateAll(router->testStateList, STATE_STOPPED) != 0) {
            logPrint(0, "*%s: setTestStateAll failed\n", NAME);
        }
        logPrint(0, "%s: terminating all current tests\n", NAME);
        storeAgentUID(router, agentUID);
    }

    if (setSystemTime(router->storedAgentUID, message.text, router->outputBuffer, gts) != 0) {
        logPrint(0, "*%s:%d: setSystemTime failed\n", NAME, __LINE__);
    }

    if (!router->heartbeatStarted) {
        HeartbeatData* data = heartbeatDataInit(router->outputBuffer, router->testStateList, gts);
        if (data == nullptr) return Route::Leave;
        if (router->heartbeatDuty != nullptr) {
            startHeartbeatDuty(router->heartbeatDuty, data);
        } else {
            int rc = startCountedThread(gts, &router->heartbeatThread, heartbeat, data, "heartbeat");
            if (rc != 0) {
                logPrint(0, "*%s:%d: heartbeat pthread_create failed: %s\n", NAME, __LINE__, errorText(rc));
                std::free(data);
                return Route::Leave;
            }
        }
        router->heartbeatStarted = true;
    }

    if (setGlobalLostInterval(gts, message.text) != 0) logPrint(0, "*%s: setGlobalLostInterval failed\n", NAME);
    resetSilenceTimer(router);
    if (setGlobalAgentRegistered(gts, 1) != 0) logPrint(0, "*%s: setGlobalAgentRegistered failed\n", NAME);
    if (setReconnectionDelay(RECONNECTION_DELAY_SECONDS, gts) != 0) {
        logPrint(0, "*%s: setReconnectionDelay failed with value: %d\n", NAME, RECONNECTION_DELAY_SECONDS);
    }

    SendConfigurationStateThreadData* report = sendConfigurationStateThreadDataInit(router->outputBuffer, gts);
    if (report == nullptr) {
        logPrint(0, "*%s: sendConfigurationStateThreadDataInit failed\n", NAME);
        return Route::Next;
    }
    int rc = startRequestThread(router, sendConfigurationStateThread, report, "sendConfigurationState");
    if (rc != 0) {
        logPrint(0, "*%s:%d: sendConfigurationState pthread_create failed: %s\n", NAME, __LINE__, errorText(rc));
        std::free(report);
    }
    return Route::Next;
}

void handleServerHeartbeat(RouterContext* router, const Message& message) {
    resetSilenceTimer(router);
    if (setSystemTime(router->storedAgentUID, message.text, router->outputBuffer, router->globalThreadState) != 0) {
        logPrint(0, "*%s:%d: setSystemTime failed\n", NAME, __LINE__);
    }
}

void startTest(RouterContext* router, const Message& message) {
    TestThreadData* data = testThreadDataInit(router->outputBuffer, message.text, router->testStateList,
                                              router->globalThreadState, message.json);
    if (data == nullptr) {
        logPrint(0, "*%s: testThreadDataInit failed\n", NAME);
        return;
    }
    void* (*routine)(void*) = router->testThread != nullptr ? router->testThread : executeTest;
    int rc = startRequestThread(router, routine, data, "executeTest");
    if (rc != 0) {
        logPrint(0, "*%s:%d: executeTest pthread_create failed: %s\n", NAME, __LINE__, errorText(rc));
        if (deleteTestStateListNode(data) != 0) logPrint(0, "*%s: deleteTestStateListNode failed\n", NAME);
    }
}

// A test state the server may send but that asks for nothing (301).
void refuseTestState(RouterContext* router, const Message& message) {
    char text[VALIDATION_TEXT_SIZE];
    int n = std::snprintf(text, sizeof text, "*%s: Missing/Invalid test state: %d (testID: %d, testType: %d)", NAME,
                          message.state, message.testID, message.testType);
    bool formatted = n >= 0 && static_cast<size_t>(n) < sizeof text;
    if (sendAgentError(formatted ? text : "Missing/Invalid test state", router->outputBuffer,
                       router->globalThreadState) != 0) {
        logPrint(0, "*%s:%d: sendAgentError failed\n", NAME, __LINE__);
    }
    if (formatted) {
        logPrint(0, "%s\n", text);
    } else {
        logPrint(0, "*%s: Missing/Invalid test state: state: %d (testID: %d, testType: %d)\n", NAME, message.state,
                 message.testID, message.testType);
    }
}

void handleTestCommand(RouterContext* router, const Message& message) {
    GlobalThreadState* gts = router->globalThreadState;
    int state = message.state;
    int id = message.testID;
    int type = message.testType;
    if (validateCommandStateTransition(state, id, type, router->outputBuffer, gts) != 0) {
        logPrint(0, "*%s: invalid state transition command: \"%s\"\n", NAME, message.shown);
        return;
    }
    int found = 0;
    switch (state) {
        case STATE_STOP:
            if (findAndStopTestState(router->testStateList, id, type, router->storedAgentUID, router->outputBuffer) <
                0) {
                logPrint(0, "*%s: findAndStopTestState failed\n", NAME);
            }
            return;
        case STATE_START:
        case STATE_RUNNING:
        case STATE_PAUSED:
            found = findAndSendTestState(router->testStateList, id, type, router->storedAgentUID, message.text,
                                         message.json, router->outputBuffer, gts);
            if (found < 0) {
                logPrint(0, "*%s: findAndSendTestState failed testId/type: %d/%d with state: %d\n", NAME, id, type,
                         state);
            }
            break;
        case STATE_CHANGE_OPTIONS:
        case STATE_PAUSE:
        case STATE_RESUME:
            found = findAndSetTestState(router->testStateList, state, id, type, router->storedAgentUID, message.text,
                                        message.json, router->outputBuffer, gts);
            if (found < 0) {
                logPrint(0, "*%s: findAndSetTestState failed testId/type: %d/%d with state: %d\n", NAME, id, type,
                         state);
            }
            break;
        default:
            refuseTestState(router, message);
            return;
    }
    if (found == 0) startTest(router, message);
}

void handleTerminalData(RouterContext* router, const Message& message) {
    uint64_t sessionID = 0;
    if (getSessionIDJson(&sessionID, message.text) != 0) {
        // Without its session id the data belongs to no session.
        logPrint(0, "*%s: getSessionIDPtydata failed\n", NAME);
        return;
    }
    auto shownID = static_cast<unsigned long long>(sessionID);
    int handled = findAndSendPtyData(router->ptyList, sessionID, message.text);
    if (handled < 0) {
        logPrint(0, "*%s: findAndSendPtyData failed session: %llu\n", NAME, shownID);
        return;
    }
    if (handled > 0) return;
    PtyThreadData* data = ptyThreadDataInit(router->outputBuffer, message.text, sessionID, router->ptyList,
                                            router->globalThreadState);
    if (data == nullptr) {
        logPrint(0, "*%s: ptyThreadDataInit failed\n", NAME);
        return;
    }
    void* (*routine)(void*) = router->ptyThread != nullptr ? router->ptyThread : executePty;
    int rc = startRequestThread(router, routine, data, "executePty");
    if (rc != 0) {
        logPrint(0, "*%s:%d: executePty pthread_create failed (sessionID: %llu): %s\n", NAME, __LINE__, shownID,
                 errorText(rc));
        if (deletePtyListNode(data) != 0) logPrint(0, "*%s: deletePtyListNode failed\n", NAME);
        std::free(data);
    }
}

void handleConfigure(RouterContext* router, const Message& message) {
    ConfigureThreadData* data =
        configureThreadDataInit(router->outputBuffer, message.text, router->environment, router->globalThreadState);
    if (data == nullptr) {
        logPrint(0, "*%s: configureThreadDataInit failed\n", NAME);
        return;
    }
    int rc = startRequestThread(router, configureAgent, data, "configureAgent");
    if (rc != 0) {
        logPrint(0, "*%s:%d: configureAgent pthread_create failed: %s\n", NAME, __LINE__, errorText(rc));
        configureThreadDataFree(data);
    }
}

void handleSystemCommand(RouterContext* router, const Message& message) {
    SystemCommandThreadData* data =
        systemCommandThreadDataInit(router->outputBuffer, message.text, router->globalThreadState);
    if (data == nullptr) {
        logPrint(0, "*%s: systemCommandThreadDataInit failed\n", NAME);
        return;
    }
    int rc = startRequestThread(router, systemCommand, data, "systemCommand");
    if (rc != 0) {
        logPrint(0, "*%s:%d: systemCommand pthread_create failed (testID: %d): %s\n", NAME, __LINE__, message.testID,
                 errorText(rc));
        std::free(data);
    }
}

void handleAccessPointScan(RouterContext* router, const Message& message) {
    WifiAccessPointsThreadData* data =
        wifiAccessPointsThreadDataInit(router->outputBuffer, message.text, router->globalThreadState);
    if (data == nullptr) {
        logPrint(0, "*%s: wifiAccessPointsThreadDataInit failed\n", NAME);
        return;
    }
    int rc = startRequestThread(router, wifiAccessPoints, data, "wifiAccessPoints");
    if (rc != 0) {
        logPrint(0, "*%s:%d: wifiAccessPoints pthread_create failed: %s\n", NAME, __LINE__, errorText(rc));
        std::free(data);
    }
}

void handleRestart(RouterContext* router, const Message& message) {
    int rc = startRequestThread(router, restartClient, router->globalThreadState, "restartClient");
    if (rc != 0) {
        logPrint(0, "*%s:%d:: restartClient pthread_create failed (testID: %d): %s\n", NAME, __LINE__,
                 message.testID, errorText(rc));
    }
}

// Dispatches one message by its code once its destination is checked and the server's
// sign of life counted.
Route dispatchMessage(RouterContext* router, const Message& message) {
    CommandNumber number = splitCommand(message.command);
    if (number.destination != DESTINATION_AGENT) {
        logPrint(0, "*%s: in command %d the agent is not the destination: \"%s\"\n", NAME, message.command,
                 message.shown);
        return Route::Next;
    }
    resetSilenceTimer(router);
    Route route = Route::Next;
    switch (number.code) {
        case CODE_REGISTRATION_REPLY:
            route = handleRegistrationReply(router, message);
            break;
        case CODE_SERVER_HEARTBEAT:
            handleServerHeartbeat(router, message);
            break;
        case CODE_TEST_COMMAND:
            handleTestCommand(router, message);
            break;
        case CODE_CONFIGURE:
            handleConfigure(router, message);
            break;
        case CODE_SYSTEM_COMMAND:
            handleSystemCommand(router, message);
            break;
        case CODE_TERMINAL_DATA:
            handleTerminalData(router, message);
            break;
        case CODE_ACCESS_POINT_SCAN:
            handleAccessPointScan(router, message);
            break;
        case CODE_RESTART:
            handleRestart(router, message);
            break;
        case CODE_STOP_ALL_TESTS:
            if (setTestStateAll(router->testStateList, STATE_STOPPED) != 0) {
                logPrint(0, "*%s: setTestStateAll failed\n", NAME);
            }
            break;
        case CODE_TERMINATE:
            route = Route::Leave;
            break;
        case CODE_SERVER_ERROR:
            logPrint(0, "*%s: command error received from server: %s\n", NAME, message.shown);
            break;
        default:
            logPrint(0, "*%s: unrecognized command value\n", NAME);
            break;
    }
    return route;
}

// Decodes one message (its text parsed once, here) and dispatches it.
Route routeMessage(RouterContext* router, const char* text) {
    char* masked = nullptr;
    json_t* json = json_loads(text != nullptr ? text : "", 0, nullptr);
    // The keys typed into a terminal may be a password: they stay out of the log.
    json_t* command = json_object_get(json, "command");
    bool terminal = json_is_integer(command) && splitCommand(static_cast<int>(json_integer_value(command))).code ==
                                                    CODE_TERMINAL_DATA;
    Message message = {text, json, loggableText(text, &masked, terminal ? "data" : nullptr), -1, -1, -1, -1};
    logPrint(LOG_LEVEL_VERBOSE, "%s: receivedCommand: %s\n", NAME, message.shown);
    Route route = Route::Next;
    // A text that does not parse is parsed once more, for the failure's log line.
    if (message.json == nullptr) message.json = parseCommandText(text);
    if (message.json == nullptr ||
        getCommandStateTestIDTestType(text, &message.command, &message.state, &message.testID, &message.testType,
                                      message.json) != 0) {
        logPrint(0, "*%s: getCommandStateTestIDTestType failed\n", NAME);
    } else {
        route = dispatchMessage(router, message);
    }
    json_decref(message.json);
    std::free(masked);
    return route;
}

}  // namespace

void runRouter(RouterContext* router, bool locked) {
    SharedBuffer* input = router->inputBuffer;
    // While the router runs it is the input buffer's consumer: the transport readers wait
    // for room instead of dropping what the server sends, and are let go when it ends
    // (after its guard below has released the mutex).
    struct ConsumerAttachment {
        SharedBuffer* buffer;
        bool attached;
        ~ConsumerAttachment() {
            if (attached) sharedBufferAttachConsumer(buffer, false);
        }
    } attachment{input, false};
    // A caller that holds the mutex already hands its hold over to the router's guard.
    LockGuard guard = locked ? LockGuard(&input->mutex, AdoptHeldLock{}, NAME, __LINE__)
                             : LockGuard(&input->mutex, NAME, __LINE__);
    for (;;) {
        if (!guard.held()) {
            // Another try after a second, unless the agent stops meanwhile.
            if (waitUnlessStopping(router->globalThreadState, NAME, 1)) return;
            guard.setLine(__LINE__);
            if (guard.relock() != 0) continue;
        }
        if (!attachment.attached) {
            sharedBufferAttachConsumerLocked(input, true);
            attachment.attached = true;
        }
        int rc = sharedBufferWait(input, nullptr, &router->stopRequested);
        if (rc == ECANCELED) break;
        if (rc != 0) {
            logPrint(0, "*%s:%d: pthread_mutex_wait failed: %s\n", NAME, __LINE__, errorText(rc));
            continue;
        }
        // The slot stays counted, so no reader can fill it, while the message is handled
        // without the mutex.
        char* message = sharedBufferTake(input);
        guard.setLine(__LINE__);
        guard.unlock();

        Route route = routeMessage(router, message);

        guard.setLine(__LINE__);
        if (guard.relock() != 0) {
            if (route == Route::Leave) return;
            continue;
        }
        rc = sharedBufferRelease(input);
        if (rc != 0) logPrint(0, "*%s:%d: pthread_cond_broadcast failed: %s\n", NAME, __LINE__, errorText(rc));
        if (route == Route::Leave) break;
    }
}

void requestRouterStop(RouterContext* router) {
    SharedBuffer* input = router->inputBuffer;
    LockGuard guard(&input->mutex, "requestRouterStop", __LINE__, LOCK_SILENT);
    router->stopRequested = true;
    pthread_cond_broadcast(&input->new_data_cond);
}
