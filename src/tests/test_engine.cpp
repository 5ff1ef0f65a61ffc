#include "tests/test_engine.h"

#include <jansson.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

namespace {

constexpr int PAUSE_ALL_TRIALS = 5;
constexpr int PAUSE_ALL_TRIAL_SECONDS = 5;

// The executors of the types that come later: until they are built such a test ends at
// once, as a test whose executor failed.
int executorNotBuilt(TestThreadData*) { return 1; }

struct Executor {
    int (*run)(TestThreadData*);
    const char* failedLine;
};

// One sleep of `seconds`, restarted in full when a signal cuts it short.
void sleepSeconds(int seconds) {
    timespec request{seconds, 0};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

// 1 when the node's own command asks the other tests to pause.
bool asksOthersToPause(TestStateListNode* node) {
    char* command = static_cast<char*>(std::malloc(TEST_JSON_STRING_SIZE));
    if (command == nullptr) return false;
    unsigned char value = 0;
    bool asks = getTestJsonString(node, command) == 0 &&
                getBooleanOptionJson(&value, "pause_other_tests", command) == 0 && value == 1;
    std::free(command);
    return asks;
}

// The answer of one interface slot for a node's interface type; -1 when the slot does
// not decide.
int slotAnswer(const InterfaceInfo& slot, const char* interfaceType) {
    if (slot.name[0] == '\0') return -1;
    bool matches;
    if (interfaceType == nullptr) {
        matches = slot.test != 0;
    } else if (std::strcmp(interfaceType, "wired") == 0) {
        matches = slot.wireless == 0;
    } else if (std::strcmp(interfaceType, "wireless") == 0) {
        matches = slot.wireless != 0;
    } else {
        matches = false;
    }
    if (!matches) return -1;
    return slot.up != 0 ? 0 : 1;
}

}  // namespace

void* executeTest(void* arg) {
    const char* name = "executeTest";
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed: %s\n", name, std::strerror(rc));
    auto* data = static_cast<TestThreadData*>(arg);
    GlobalThreadState* globalThreadState = data->globalThreadState;
    int testID = 0;
    int testType = 0;
    if (getTestID(&testID, data->testJsonString) != 0) logPrint(0, "*%s: getTestID failed\n", name);
    if (getTestType(&testType, data->testJsonString) != 0) logPrint(0, "*%s: getTestType failed\n", name);

    if (pauseOtherTests(data->testStateList, data->testJsonString, data->node, globalThreadState) != 0) {
        logPrint(0, "*%s: pauseOtherTests failed\n", name);
    }

    static const Executor port{executorNotBuilt, "*%s: executePort failed\n"};
    static const Executor ping{executePing, "*%s: executePing failed\n"};
    const Executor* executor = nullptr;
    switch (testType) {
        case TEST_TYPE_PING: {
            int pingType = 2;
            int read = getIntOptionJson(&pingType, "ping_type", data->testJsonString);
            if (read == -1) {
                logPrint(0, "*%s: getIntOptionJson failed (testJsonString: \"%s\")\n", name, data->testJsonString);
            } else {
                executor = pingType == 2 ? &ping : &port;
            }
            break;
        }
        case TEST_TYPE_DNS: {
            static const Executor e{executorNotBuilt, "*%s: executeDNS failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_HTTP: {
            static const Executor e{executorNotBuilt, "*%s: executeHTTP failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_TRACEROUTE: {
            static const Executor e{executorNotBuilt, "*%s: executeTracert failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_IPERF: {
            static const Executor e{executorNotBuilt, "*%s: executeIperf failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_SPEED: {
            static const Executor e{executorNotBuilt, "*%s: executeSpeed failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_VOIP: {
            static const Executor e{executorNotBuilt, "*%s: executeVoip failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_PATH: {
            static const Executor e{executorNotBuilt, "*%s: executePath failed\n"};
            executor = &e;
            break;
        }
        case TEST_TYPE_CAPTURE: {
            static const Executor e{executorNotBuilt, "*%s: executeCapture failed\n"};
            executor = &e;
            break;
        }
        default:
            logPrint(0, "*%s: invalid test_type: %d\n", name, testType);
            break;
    }
    if (executor != nullptr && executor->run(data) != 0) logPrint(0, executor->failedLine, name);

    // Every test's end releases the tests paused for an exclusive one.
    if (setGlobalTestStatePauseAll(globalThreadState, STATE_RESUME) != 0) {
        logPrint(0, "*%s: setGlobalTestStatePauseAll failed\n", name);
    }
    if (deleteTestStateListNode(data) != 0) logPrint(0, "*%s: deleteTestStateListNode failed\n", name);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting... (testID: %d)\n", name, testID);
    leaveCountedThread(globalThreadState, name);
    return nullptr;
}

int pauseOtherTests(TestStateList* list, const char* testJsonString, TestStateListNode* node,
                    GlobalThreadState* globalThreadState) {
    return pauseOtherTestsEvery(list, testJsonString, node, globalThreadState, PAUSE_ALL_TRIAL_SECONDS);
}

int pauseOtherTestsEvery(TestStateList* list, const char* testJsonString, TestStateListNode* node,
                         GlobalThreadState* globalThreadState, int trialSleepSeconds) {
    const char* name = "pauseOtherTests";
    unsigned char pauseOthers = 0;
    if (getBooleanOptionJson(&pauseOthers, "pause_other_tests", testJsonString) != 0 || pauseOthers == 0) return 0;
    if (list == nullptr) return -1;

    if (isTestInterfaceDown(node, globalThreadState) == 0) {
        if (setGlobalTestStatePauseAll(globalThreadState, STATE_PAUSE) != 0) {
            logPrint(0, "*%s: setGlobalTestStatePauseAll failed\n", name);
            return -1;
        }
    }

    int result = 0;
    for (int trial = 1; trial <= PAUSE_ALL_TRIALS; trial++) {
        bool allPaused = true;
        int rc = pthread_rwlock_rdlock(&list->lock);
        if (rc != 0) {
            logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, std::strerror(rc));
            return -1;
        }
        if (list->head == nullptr) {
            logPrint(LOG_LEVEL_VERBOSE, "*%s: No current tests running\n", name);
            result = -1;
        }
        for (TestStateListNode* current = list->head; current != nullptr; current = current->next) {
            // The requesting test never waits for itself.
            if (current == node) continue;
            if (std::strcmp(current->scheduledType, "scheduled") == 0) continue;
            if (current->type == TEST_TYPE_IPERF || current->type == TEST_TYPE_SPEED ||
                current->type == TEST_TYPE_VOIP || current->type == TEST_TYPE_CAPTURE) {
                continue;
            }
            int testState = getTestState(current);
            if (testState < 0) {
                logPrint(0, "*%s: getTestState failed: id: %d, testState: %d\n", name, current->id, testState);
                result = -1;
            }
            int statePauseAll = getTestStatePauseAll(current);
            if (statePauseAll < 0) {
                logPrint(0, "*%s: getTestStatePauseAll failed: id: %d, currentTestStatePauseAll: %d\n", name,
                         current->id, statePauseAll);
                result = -1;
            }
            if (statePauseAll == STATE_PAUSED || testState == STATE_PAUSED) {
                logPrint(LOG_LEVEL_VERBOSE, "%s: test paused: id: %d, testType: %d\n", name, current->id,
                         current->type);
                continue;
            }
            logPrint(LOG_LEVEL_VERBOSE, "%s: test NOT paused: id: %d, testType: %d, state: %d\n", name, current->id,
                     current->type, testState);
            allPaused = false;
            break;
        }
        rc = pthread_rwlock_unlock(&list->lock);
        if (rc != 0) {
            logPrint(0, "*%s: pthread_rwlock_unlock failed: %s\n", name, std::strerror(rc));
            result = -1;
        }
        if (allPaused) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: all tests paused after %d trials\n", name, trial);
            return result;
        }
        if (trialSleepSeconds > 0) {
            for (int i = 0; i < trialSleepSeconds; i++) {
                if (getGlobalThreadState(globalThreadState) == 1) return result;
                sleepSeconds(1);
            }
        }
    }
    logPrint(LOG_LEVEL_VERBOSE, "*%s: failed to pause all tests after %d trials\n", name, PAUSE_ALL_TRIALS);
    return result;
}

int globalPause(int* testState, unsigned char* stop, unsigned char* logOnce, TestStateListNode* node,
                const char* callerName, GlobalThreadState* globalThreadState) {
    if (getGlobalTestStatePauseAll(globalThreadState) != STATE_PAUSE) return 0;
    // The test that asked for the pause runs through it.
    if (asksOthersToPause(node)) return 0;
    if (*logOnce != 0) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: test %d paused due to globalTestStatePauseAll\n", "globalPause",
                 node != nullptr ? node->id : -1);
        *logOnce = 0;
    }
    int globalState = getGlobalThreadState(globalThreadState);
    *testState = getTestState(node);
    if (*testState < 0) logPrint(0, "*%s: getTestState failed\n", callerName);
    if (globalState == 1 || *testState == STATE_STOPPED || *testState < 0) *stop = 1;
    int result = (*stop != 0 || *testState == STATE_PAUSE || *testState == STATE_RESUME) ? 0 : 1;

    int statePauseAll = getTestStatePauseAll(node);
    if (statePauseAll < 0) {
        logPrint(0, "*%s: getTestStatePauseAll failed\n", callerName);
        *stop = 1;
        return 0;
    }
    if (statePauseAll != STATE_PAUSED && setTestStatePauseAll(node, STATE_PAUSED) != 0) {
        logPrint(0, "*%s: setTestStatePauseAll failed\n", callerName);
        *stop = 1;
        result = 0;
    }
    return result;
}

int isTestAdHoc(int testType, const void* testOptions) {
    if (testOptions == nullptr) return 0;
    switch (testType) {
        case TEST_TYPE_PING:
            return static_cast<const pingOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_DNS:
            return static_cast<const dnsOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_HTTP:
            return static_cast<const httpOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_TRACEROUTE:
            return static_cast<const tracertOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_IPERF:
            return static_cast<const iperfOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_PORT:
            return static_cast<const portOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_SPEED:
            return static_cast<const speedOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_VOIP:
            return static_cast<const voipOptions_t*>(testOptions)->adHoc != 0;
        case TEST_TYPE_PATH:
            return static_cast<const pathOptions_t*>(testOptions)->adHoc != 0;
        default:
            logPrint(0, "*%s: invalid test_type: %d\n", "isTestAdHoc", testType);
            return 0;
    }
}

int localPause(int* testState, int* lastReportedState, unsigned char* stop, TestStateListNode* node,
               const char* callerName, int testType, const void* testOptions, SharedBuffer* outputBuffer,
               GlobalThreadState* globalThreadState) {
    int globalState = getGlobalThreadState(globalThreadState);
    if (globalState < 0) logPrint(0, "*%s: getGlobalThreadState failed\n", callerName);
    *testState = getTestState(node);
    if (*testState < 0) logPrint(0, "*%s:%d: getTestState failed\n", "localPause", __LINE__);
    if (globalState == 1 || *testState == STATE_STOPPED || *testState < 0) {
        *stop = 1;
        return 0;
    }
    int testID = node->id;

    // The server's pause and resume.
    bool serverPaused = false;
    auto report = [&](int state) {
        if (setTestState(node, state) != 0) {
            logPrint(0, "*%s:%d: setTestState failed\n", callerName, __LINE__);
            *stop = 1;
        } else if (sendStateCommand(outputBuffer, testType, testID, state, getGlobalAgentUID(globalThreadState),
                                    testOptions) != 0) {
            logPrint(0, "*%s:%d: sendStateCommand failed\n", callerName, __LINE__);
        }
        *lastReportedState = state;
    };
    if (*testState == STATE_PAUSE || *testState == STATE_PAUSED) {
        if (*lastReportedState != STATE_PAUSED) report(STATE_PAUSED);
        serverPaused = *stop == 0;
    } else if (*testState == STATE_RESUME || *testState == STATE_RUNNING || *testState == STATE_START) {
        if (*lastReportedState != STATE_RUNNING) report(STATE_RUNNING);
    }

    // The hopping thread's pause and resume (no 1310).
    bool hoppingPaused = false;
    int hopping = getTestHoppingProfileState(node);
    if (hopping == STATE_PAUSE) {
        if (setTestHoppingProfileState(node, STATE_PAUSED) != 0) {
            logPrint(0, "*%s setTestHoppingProfileState to STATE_PAUSED failed\n", "localPause");
            *stop = 1;
        } else {
            hoppingPaused = true;
        }
    } else if (hopping == STATE_PAUSED) {
        hoppingPaused = true;
    } else if (hopping == STATE_RESUME) {
        if (setTestHoppingProfileState(node, STATE_RUNNING) != 0) {
            logPrint(0, "*%s setTestHoppingProfileState failed\n", "localPause");
            *stop = 1;
            hoppingPaused = true;
        }
    }

    if (serverPaused || hoppingPaused) return 1;
    // An ad hoc test does not wait for its interface: it reports it as down.
    if (testOptions != nullptr && isTestAdHoc(testType, testOptions) != 0) return 0;
    return isTestInterfaceDown(node, globalThreadState);
}

int isTestInterfaceDown(TestStateListNode* node, GlobalThreadState* globalThreadState) {
    const char* name = "isTestInterfaceDown";
    if (node == nullptr || globalThreadState == nullptr) return 1;
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    if (copyInterfaceTable(slots, globalThreadState, name, __LINE__) == INTERFACE_TABLE_NOT_READ) return 0;
    // The first slot that matches the test's interface type decides.
    int answer = slotAnswer(slots[0], node->interfaceType);
    if (answer < 0) answer = slotAnswer(slots[1], node->interfaceType);
    if (answer < 0) answer = 1;
    return answer;
}

int incrementPATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr || pthread_mutex_lock(&globalThreadState->globalPATestCountMutex) != 0) return 1;
    globalThreadState->globalPATestCount++;
    pthread_mutex_unlock(&globalThreadState->globalPATestCountMutex);
    return 0;
}

int decrementPATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr || pthread_mutex_lock(&globalThreadState->globalPATestCountMutex) != 0) return 1;
    if (globalThreadState->globalPATestCount > 0) globalThreadState->globalPATestCount--;
    pthread_mutex_unlock(&globalThreadState->globalPATestCountMutex);
    return 0;
}

int getGlobalPATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr || pthread_mutex_lock(&globalThreadState->globalPATestCountMutex) != 0) {
        return -1;
    }
    int count = globalThreadState->globalPATestCount;
    pthread_mutex_unlock(&globalThreadState->globalPATestCountMutex);
    return count;
}

// ---- The shared executor cycle.

int executorAgentID(const char* name, const char* testJsonString, GlobalThreadState* globalThreadState) {
    int agentID = getGlobalAgentUID(globalThreadState);
    if (agentID < -1) logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    if (agentID == -1) {
        char mac[AGENT_MAC_SIZE] = "";
        if (getAgentUidMac(&agentID, mac, testJsonString) != 0) logPrint(0, "*%s: getAgentUidMac failed\n", name);
    }
    return agentID;
}

int executorMustStop(ExecutorCycle* cycle) {
    if (cycle->stop != 0) return 1;
    cycle->testState = getTestState(cycle->data->node);
    if (getGlobalThreadState(cycle->data->globalThreadState) == 1 || cycle->testState == STATE_STOPPED ||
        cycle->testState < 0) {
        cycle->stop = 1;
    }
    return cycle->stop;
}

int executorHandleChange(ExecutorCycle* cycle) {
    if (getTestChangeOptions(cycle->data->node) != 1) return 0;
    if (cycle->applyChange) cycle->applyChange();
    if (sendStateCommand(cycle->data->outputBuffer, cycle->testType, cycle->testID, STATE_OPTIONS_CHANGED,
                         cycle->agentID, cycle->options) != 0) {
        logPrint(0, "*%s:%d: sendStateCommand failed\n", cycle->name, __LINE__);
    }
    return 1;
}

void executorPauseAllWait(ExecutorCycle* cycle) {
    TestThreadData* data = cycle->data;
    cycle->logOnce = 1;
    while (globalPause(&cycle->testState, &cycle->stop, &cycle->logOnce, data->node, cycle->name,
                       data->globalThreadState) == 1) {
        executorHandleChange(cycle);
        sleepSeconds(1);
    }
    if (cycle->stop != 0) return;
    if (setTestStatePauseAll(data->node, STATE_RUNNING) != 0) {
        logPrint(0, "*%s: setTestStatePauseAll failed\n", cycle->name);
    }
}

void executorLocalWait(ExecutorCycle* cycle) {
    TestThreadData* data = cycle->data;
    while (localPause(&cycle->testState, &cycle->lastReportedState, &cycle->stop, data->node, cycle->name,
                      cycle->testType, cycle->options, data->outputBuffer, data->globalThreadState) == 1) {
        executorHandleChange(cycle);
        if (cycle->stop != 0) return;
        sleepSeconds(1);
    }
    if (cycle->stop == 0) executorHandleChange(cycle);
}

void executorReportRunning(ExecutorCycle* cycle) {
    if (cycle->lastReportedState == STATE_RUNNING) return;
    if (setTestState(cycle->data->node, STATE_RUNNING) != 0) {
        logPrint(0, "*%s:%d: setTestState failed\n", cycle->name, __LINE__);
    } else if (sendStateCommand(cycle->data->outputBuffer, cycle->testType, cycle->testID, STATE_RUNNING,
                                cycle->agentID, cycle->options) != 0) {
        logPrint(0, "*%s:%d: sendStateCommand failed\n", cycle->name, __LINE__);
    }
    cycle->lastReportedState = STATE_RUNNING;
}

int executorSleep(ExecutorCycle* cycle, int seconds) {
    for (int i = 0; i < seconds; i++) {
        if (executorMustStop(cycle)) return 1;
        sleepSeconds(1);
    }
    return executorMustStop(cycle);
}

void* executorEnd(ExecutorCycle* cycle) {
    if (sendStateCommand(cycle->data->outputBuffer, cycle->testType, cycle->testID, STATE_STOPPED, cycle->agentID,
                         cycle->options) != 0) {
        logPrint(0, "*%s:%d: sendStateCommand failed\n", cycle->name, __LINE__);
    }
    void* options = takeTestStateOptions(cycle->data->node);
    return options != nullptr ? options : cycle->options;
}
