#include "tests/test_engine.h"

#include <ctime>

#include <jansson.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"
#include "tests/test_commands.h"
#include "tests/test_kinds.h"
#include "tests/test_list.h"

namespace {

constexpr int PAUSE_ALL_TRIALS = 5;
constexpr int PAUSE_ALL_TRIAL_SECONDS = 5;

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

// True once the test that asked the others to pause must end: it was stopped (or its
// state cannot be read), or the agent stops.
bool requesterMustEnd(TestStateListNode* node, GlobalThreadState* globalThreadState) {
    if (getGlobalThreadState(globalThreadState) == 1) return true;
    if (node == nullptr) return false;
    int testState = getTestState(node);
    return testState == STATE_STOPPED || testState < 0;
}

// The wait between two trials of the pause-others wait, in slices of at most a second:
// true as soon as the requesting test must end, so that a stop never waits out the
// trials (nor do the tests paused meanwhile).
bool waitBetweenTrials(TestStateListNode* node, GlobalThreadState* globalThreadState, const char* name,
                       int seconds) {
    for (int slice = 0; slice < seconds; slice++) {
        if (requesterMustEnd(node, globalThreadState)) return true;
        if (waitUnlessStopping(globalThreadState, name, 1)) return true;
    }
    return requesterMustEnd(node, globalThreadState);
}

}  // namespace

int testAsksOthersToPause(TestStateListNode* node) {
    json_t* command = getTestCommandJson(node);
    if (command == nullptr) return 0;
    unsigned char value = 0;
    bool asks = getBooleanOptionValue(&value, "pause_other_tests", command) == 0 && value == 1;
    json_decref(command);
    return asks ? 1 : 0;
}

void* executeTest(void* arg) {
    const char* name = "executeTest";
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed: %s\n", name, std::strerror(rc));
    auto* data = static_cast<TestThreadData*>(arg);
    GlobalThreadState* globalThreadState = data->globalThreadState;
    int testID = 0;
    int testType = 0;
    if (getTestID(&testID, data->testJsonString, data->testJson) != 0) logPrint(0, "*%s: getTestID failed\n", name);
    if (getTestType(&testType, data->testJsonString, data->testJson) != 0) {
        logPrint(0, "*%s: getTestType failed\n", name);
    }

    if (pauseOtherTests(data->testStateList, data->testJson, data->node, globalThreadState) != 0) {
        logPrint(0, "*%s: pauseOtherTests failed\n", name);
    }

    // A type-1 command runs the ping or the port executor by its "ping_type".
    const TestKindRow* row = nullptr;
    if (testType == TEST_TYPE_PING) {
        int pingType = 2;
        if (getIntOptionValue(&pingType, "ping_type", data->testJson) == -1) {
            logPrint(0, "*%s: getIntOptionJson failed (testJsonString: \"%s\")\n", name, data->testJsonString);
        } else {
            row = testKindRowOfNode(testType, pingType == 2 ? TEST_KIND_PING : TEST_KIND_PORT);
        }
    } else {
        row = testKindRowOfNode(testType, TEST_KIND_OTHER);
        if (row == nullptr) logPrint(0, "*%s: invalid test_type: %d\n", name, testType);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (row != nullptr && row->execute(data) != 0) logPrint(0, row->executeFailed, name);
#pragma GCC diagnostic pop

    // Every test's end releases the tests paused for an exclusive one.
    if (setGlobalTestStatePauseAll(globalThreadState, STATE_RESUME) != 0) {
        logPrint(0, "*%s: setGlobalTestStatePauseAll failed\n", name);
    }
    if (deleteTestStateListNode(data) != 0) logPrint(0, "*%s: deleteTestStateListNode failed\n", name);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting... (testID: %d)\n", name, testID);
    leaveCountedThread(globalThreadState, name);
    return nullptr;
}

int pauseOtherTests(TestStateList* list, const json_t* command, TestStateListNode* node,
                    GlobalThreadState* globalThreadState) {
    return pauseOtherTestsEvery(list, command, node, globalThreadState, PAUSE_ALL_TRIAL_SECONDS);
}

int pauseOtherTestsEvery(TestStateList* list, const json_t* command, TestStateListNode* node,
                         GlobalThreadState* globalThreadState, int trialSleepSeconds) {
    const char* name = "pauseOtherTests";
    unsigned char pauseOthers = 0;
    if (getBooleanOptionValue(&pauseOthers, "pause_other_tests", command) != 0 || pauseOthers == 0) return 0;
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
        LockGuard guard(&list->lock, LockMode::Read, name, __LINE__, LOCK_SILENT);
        if (!guard.held()) {
            logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, std::strerror(guard.error()));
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
            const TestKindRow* row = testKindRowOfNode(current->type, current->kind);
            if (row != nullptr && row->runsThroughPauseAll) continue;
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
        if (guard.unlock() != 0) {
            logPrint(0, "*%s: pthread_rwlock_unlock failed: %s\n", name, std::strerror(guard.error()));
            result = -1;
        }
        if (allPaused) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: all tests paused after %d trials\n", name, trial);
            return result;
        }
        if (waitBetweenTrials(node, globalThreadState, name, trialSleepSeconds)) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: test %d must end: no longer waiting for the others to pause\n", name,
                     node != nullptr ? node->id : -1);
            return result;
        }
    }
    logPrint(LOG_LEVEL_VERBOSE, "*%s: failed to pause all tests after %d trials\n", name, PAUSE_ALL_TRIALS);
    return result;
}

int globalPause(int* testState, unsigned char* stop, unsigned char* logOnce, TestStateListNode* node,
                const char* callerName, GlobalThreadState* globalThreadState) {
    if (getGlobalTestStatePauseAll(globalThreadState) != STATE_PAUSE) return 0;
    // The test that asked for the pause runs through it.
    if (testAsksOthersToPause(node) == 1) return 0;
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
    const TestKindRow* row = testKindRow(testType);
    if (row == nullptr || row->adHoc == nullptr) {
        logPrint(0, "*%s: invalid test_type: %d\n", "isTestAdHoc", testType);
        return 0;
    }
    return row->adHoc(testOptions) ? 1 : 0;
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
    if (globalThreadState == nullptr) return 1;
    LockGuard guard(&globalThreadState->globalPATestCountMutex, "incrementPATestCount", __LINE__, LOCK_SILENT);
    if (!guard.held()) return 1;
    globalThreadState->globalPATestCount++;
    return 0;
}

int takePATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    LockGuard guard(&globalThreadState->globalPATestCountMutex, "takePATestCount", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    return globalThreadState->globalPATestCount++;
}

int decrementPATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return 1;
    LockGuard guard(&globalThreadState->globalPATestCountMutex, "decrementPATestCount", __LINE__, LOCK_SILENT);
    if (!guard.held()) return 1;
    if (globalThreadState->globalPATestCount > 0) globalThreadState->globalPATestCount--;
    return 0;
}

int getGlobalPATestCount(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    LockGuard guard(&globalThreadState->globalPATestCountMutex, "getGlobalPATestCount", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    return globalThreadState->globalPATestCount;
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

ExecutorCycle executorCycleBegin(TestThreadData* data, const char* name, int testType) {
    ExecutorCycle cycle{};
    cycle.name = name;
    cycle.data = data;
    cycle.testType = testType;
    cycle.testID = data->node->id;
    cycle.lastReportedState = STATE_START;
    cycle.agentID = executorAgentID(name, data->testJsonString, data->globalThreadState);
    return cycle;
}

void executorAttachOptions(ExecutorCycle* cycle, void* options) {
    cycle->options = options;
    if (setTestStateOptions(cycle->data->node, options) != 0) {
        logPrint(0, "*%s: setTestStateOptions failed\n", cycle->name);
    }
}

void* executorOptionsBegin(ExecutorCycle* cycle, size_t size, const std::function<int(void*, const json_t*)>& parseOf,
                           const std::function<int(void*, const char*)>& parseText, const char* allocFailedLine,
                           const char* invalidFormat, bool* valid) {
    void* options = std::calloc(1, size);
    if (options == nullptr) {
        logPrint(0, "%s", allocFailedLine);
        exitOnFailure(cycle->name, __LINE__);
    }
    TestThreadData* data = cycle->data;
    *valid = (data->testJson != nullptr ? parseOf(options, data->testJson) : parseText(options, data->testJsonString)) == 0;
    if (!*valid && invalidFormat != nullptr) logPrint(0, invalidFormat, cycle->name, data->testJsonString);
    executorAttachOptions(cycle, options);
    return options;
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
    cycle->changed = 1;
    if (sendStateCommand(cycle->data->outputBuffer, cycle->testType, cycle->testID, STATE_OPTIONS_CHANGED,
                         cycle->agentID, cycle->options) != 0) {
        logPrint(0, "*%s:%d: sendStateCommand failed\n", cycle->name, __LINE__);
    }
    return 1;
}

bool executorPauseAllWait(ExecutorCycle* cycle) {
    TestThreadData* data = cycle->data;
    cycle->logOnce = 1;
    bool waited = false;
    while (globalPause(&cycle->testState, &cycle->stop, &cycle->logOnce, data->node, cycle->name,
                       data->globalThreadState) == 1) {
        waited = true;
        executorHandleChange(cycle);
        waitUnlessStopping(data->globalThreadState, cycle->name, 1);
    }
    if (cycle->stop != 0) return waited;
    if (setTestStatePauseAll(data->node, STATE_RUNNING) != 0) {
        logPrint(0, "*%s: setTestStatePauseAll failed\n", cycle->name);
    }
    return waited;
}

std::function<bool()> executorStopCheck(ExecutorCycle* cycle) {
    return [cycle] { return executorMustStop(cycle) != 0; };
}

void executorFirstWait(ExecutorCycle* cycle, int globalState) {
    if (globalState == 1) cycle->stop = 1;
    if (cycle->stop == 0) executorLocalWait(cycle);
}

bool executorLocalWait(ExecutorCycle* cycle) {
    TestThreadData* data = cycle->data;
    bool waited = false;
    while (localPause(&cycle->testState, &cycle->lastReportedState, &cycle->stop, data->node, cycle->name,
                      cycle->testType, cycle->options, data->outputBuffer, data->globalThreadState) == 1) {
        waited = true;
        executorHandleChange(cycle);
        if (cycle->stop != 0) return waited;
        waitUnlessStopping(data->globalThreadState, cycle->name, 1);
    }
    if (cycle->stop == 0) executorHandleChange(cycle);
    return waited;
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
        waitUnlessStopping(cycle->data->globalThreadState, cycle->name, 1);
    }
    return executorMustStop(cycle);
}

void executorIntervalWait(ExecutorCycle* cycle, const int* interval, uint64_t runStartMs, bool runOnChange) {
    for (int turn = 0; turn < *interval; turn++) {
        cycle->changed = 0;
        executorPauseAllWait(cycle);
        if (cycle->stop != 0) return;
        executorLocalWait(cycle);
        if (cycle->stop != 0 || executorMustStop(cycle)) return;
        if (runOnChange && cycle->changed != 0) return;
        executorReportRunning(cycle);
        if (runStartMs != 0 && getMonotonicMs() - runStartMs > static_cast<uint64_t>(*interval) * 1000) return;
        waitUnlessStopping(cycle->data->globalThreadState, cycle->name, 1);
    }
    executorMustStop(cycle);
}

void* executorEnd(ExecutorCycle* cycle) {
    if (sendStateCommand(cycle->data->outputBuffer, cycle->testType, cycle->testID, STATE_STOPPED, cycle->agentID,
                         cycle->options) != 0) {
        logPrint(0, "*%s:%d: sendStateCommand failed\n", cycle->name, __LINE__);
    }
    void* options = takeTestStateOptions(cycle->data->node);
    return options != nullptr ? options : cycle->options;
}

void resolveAdHocSchedule(unsigned char* adHoc, const char* scheduleType, const char* name) {
    if (scheduleType == nullptr) return;
    bool periodic = std::strcmp(scheduleType, "periodic") == 0;
    bool scheduled = std::strcmp(scheduleType, "scheduled") == 0;
    if (*adHoc != 0 && (periodic || scheduled)) {
        logPrint(0, "*%s: Invalid options: ad_hoc: true, and schedule_type: %s\n", name,
                 periodic ? "periodic" : "scheduled");
    } else if (std::strcmp(scheduleType, "ad_hoc") == 0) {
        *adHoc = 1;
    }
}
