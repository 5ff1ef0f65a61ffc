#include "tests/test_list.h"

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "tests/test_commands.h"
#include "tests/test_kinds.h"

namespace {

const char* errorText(int rc) { return std::strerror(rc); }

// "schedule_type" of a test command into `scheduledType` (SCHEDULED_TYPE_SIZE bytes):
// the text when it is a string, "periodic" when absent. 0, or -1 when the command is
// not a JSON object, the member is not a string or it does not fit (the cut text stays).
int getTestScheduledType(char* scheduledType, const json_t* command) {
    const char* name = "getTestScheduledTypeJson";
    if (!json_is_object(command)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return -1;
    }
    json_t* member = json_object_get(command, "schedule_type");
    if (member == nullptr) {
        (void)Strncpy(scheduledType, "periodic", SCHEDULED_TYPE_SIZE, name);  // a constant that fits
        return 0;
    }
    if (!json_is_string(member)) {
        logPrint(0, "*%s: \"%s\" is not a string\n", name, "schedule_type");
        return -1;
    }
    return Strncpy(scheduledType, json_string_value(member), SCHEDULED_TYPE_SIZE, name) != 0 ? -1 : 0;
}

// A reference of its own to the parsed value of a command: `command` when given, else
// the text parsed here (null when it is not JSON).
json_t* commandReference(const char* testJsonString, json_t* command) {
    if (command != nullptr) return json_incref(command);
    json_error_t error;
    return json_loads(testJsonString != nullptr ? testJsonString : "", 0, &error);
}

// Unlinks `node` and frees it; the list write lock must be held.
void unlinkNode(TestStateList* list, TestStateListNode* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) node->next->previous = node->previous;
    list->count--;
}

void freeNode(TestStateListNode* node) {
    pthread_rwlock_destroy(&node->lock);
    json_decref(node->testJson);
    std::free(node->interfaceType);
    std::free(node);
}

// Removes a node whose thread never started; 0 or -1.
int removeNode(TestStateList* list, TestStateListNode* node, const char* callerName) {
    {
        LockGuard guard(&list->lock, LockMode::Write, callerName, __LINE__);
        if (!guard.held()) return -1;
        unlinkNode(list, node);
        guard.setLine(__LINE__);
    }
    freeNode(node);
    return 0;
}

// The failure lines of the node lock in the places whose lines name no line number.
constexpr LockTexts NODE_WRITE_NAME_TEXT = {LockLog::Silent, "*%s: pthread_rwlock_wrlock failed: %s\n",
                                            "*%s: pthread_rwlock_unlock failed: %s\n"};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// False (logged with NODE_WRITE_NAME_TEXT) when the guard's last lock or release failed.
bool guardOk(const LockGuard& guard, bool locking, const char* name) {
    if (guard.error() == 0) return true;
    logPrint(0, locking ? NODE_WRITE_NAME_TEXT.lockFailed : NODE_WRITE_NAME_TEXT.unlockFailed, name,
             errorText(guard.error()));
    return false;
}
#pragma GCC diagnostic pop

// Which failure lines a node setter's lock uses: the ones without a line number
// (NODE_WRITE_NAME_TEXT) or the usual ones with the line.
enum class NodeLockLines { WithoutLine, WithLine };

// Runs `change` under the node's write lock unless the test has stopped (301), which is
// logged as "already stopped" (naming `value` when the setter has one). 0, -1 for a
// stopped test or a failed lock or release, or what `change` returns.
template <class Change>
int changeRunningNode(TestStateListNode* node, const char* name, NodeLockLines lines, const int* value,
                      Change change) {
    if (node == nullptr) return -1;
    bool withoutLine = lines == NodeLockLines::WithoutLine;
    LockGuard guard(&node->lock, LockMode::Write, name, __LINE__,
                    withoutLine ? NODE_WRITE_NAME_TEXT : RW_WRITE_LINE_TEXT);
    if (withoutLine ? !guardOk(guard, true, name) : !guard.held()) return -1;
    int result = 0;
    if (node->state == STATE_STOPPED) {
        if (value != nullptr) {
            logPrint(0, "*%s: test %d already stopped. Change of state to %d failed\n", name, node->id, *value);
        } else {
            logPrint(0, "*%s: test %d already stopped. Change of state failed\n", name, node->id);
        }
        result = -1;
    } else {
        result = change();
    }
    guard.setLine(__LINE__);
    int released = guard.unlock();
    if (withoutLine ? !guardOk(guard, false, name) : released != 0) return -1;
    return result;
}

// One integer field read under the node's read lock.
int readNodeField(TestStateListNode* node, const int TestStateListNode::*field, const char* callerName,
                  int failure = -1) {
    if (node == nullptr) return -1;
    LockGuard guard(&node->lock, LockMode::Read, callerName, __LINE__);
    if (!guard.held()) return failure;
    int value = node->*field;
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return failure;
    return value;
}

// The kind of a type-1 command from the result of reading its "ping_type".
TestKind kindOfPingType(int rc, int pingType) {
    if (rc == -2) return TEST_KIND_PING;
    if (rc != 0) return TEST_KIND_OTHER;
    return pingType == 2 ? TEST_KIND_PING : TEST_KIND_PORT;
}

}  // namespace

TestStateList* testStateListInit() {
    auto* list = static_cast<TestStateList*>(std::calloc(1, sizeof(TestStateList)));
    if (list == nullptr) {
        logPrint(errno, "*testStateListInit: malloc failed");
        return nullptr;
    }
    int rc = pthread_rwlock_init(&list->lock, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", "testStateListInit", __LINE__, errorText(rc));
        std::free(list);
        return nullptr;
    }
    return list;
}

int testStateListDestroy(TestStateList* list) {
    if (list == nullptr) return 0;
    int result = 0;
    int rc = pthread_rwlock_destroy(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_destroy failed: %s\n", "testStateListDestroy", __LINE__, errorText(rc));
        result = 1;
    }
    std::free(list);
    return result;
}

TestKind testKindOfCommand(int type, const json_t* command) {
    if (type != TEST_TYPE_PING) return TEST_KIND_OTHER;
    int pingType = 0;
    int rc = getIntOptionValue(&pingType, "ping_type", command);
    return kindOfPingType(rc, pingType);
}

TestKind testKindOfCommand(int type, const char* testJsonString) {
    if (type != TEST_TYPE_PING) return TEST_KIND_OTHER;
    int pingType = 0;
    int rc = getIntOptionJson(&pingType, "ping_type", testJsonString);
    return kindOfPingType(rc, pingType);
}

// The push list lock's failure line carries no leading "*".
constexpr LockTexts PUSH_WRITE_TEXT = {LockLog::NameLineText, "%s:%d: pthread_rwlock_wrlock failed: %s\n",
                                       "*%s:%d: pthread_rwlock_unlock failed: %s\n"};

TestStateListNode* pushTestStateListNode(TestStateList* list, const char* testJsonString,
                                         GlobalThreadState* globalThreadState, json_t* command) {
    const char* name = "pushTestStateListNode";
    if (list == nullptr || testJsonString == nullptr) return nullptr;
    auto* node = static_cast<TestStateListNode*>(std::calloc(1, sizeof(TestStateListNode)));
    if (node == nullptr) {
        logPrint(errno, "*pushTestStateListNode: malloc failed");
        return nullptr;
    }
    node->testJson = commandReference(testJsonString, command);
    const json_t* json = node->testJson;
    int commandNumber = -1;
    int state = -1;
    int id = -1;
    int type = -1;
    if (getCommandStateTestIDTestType(testJsonString, &commandNumber, &state, &id, &type, json) != 0) {
        logPrint(0, "*%s: getCommandStateTestIDTestType failed\n", name);
    }
    if (getTestScheduledType(node->scheduledType, json) != 0) {
        logPrint(0, "*%s: getTestScheduledTypeJson failed\n", name);
    }
    int hoppingProfileId = -1;
    int rc = getIntOptionValue(&hoppingProfileId, "wifi_profile_id", json);
    if (rc != 0 && rc != -2) logPrint(0, "*%s: getIntOptionJson failed\n", name);
    if (getStringOptionValue(&node->interfaceType, "interface_type", json) != 0) {
        logPrint(0, "*%s: getStringOptionJson failed\n", name);
    }
    // A server message never exceeds its buffer slot, the field's size.
    (void)Strncpy(node->testJsonString, testJsonString, sizeof node->testJsonString, name);

    rc = pthread_rwlock_init(&node->lock, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", name, __LINE__, errorText(rc));
        json_decref(node->testJson);
        std::free(node->interfaceType);
        std::free(node);
        return nullptr;
    }
    node->statePauseAll = STATE_RUNNING;
    node->stateHopping = STATE_RUNNING;
    node->state = state;
    node->id = id;
    node->type = type;
    node->kind = testKindOfCommand(type, json);
    node->hoppingProfileId = hoppingProfileId;
    node->changeOptions = state == STATE_CHANGE_OPTIONS ? 1 : 0;

    // A test of another WiFi profile than the active one waits for the hopping thread.
    // A failed read counts as no active profile: such a test would otherwise wait for a
    // resume that may never come.
    int activeProfile = getGlobalActiveHoppingProfileId(globalThreadState);
    if (activeProfile < -1) {
        logPrint(0, "*%s: getGlobalActiveHoppingProfileId failed\n", name);
        activeProfile = -1;
    }
    if (activeProfile != -1 && node->hoppingProfileId != -1) {
        node->stateHopping = activeProfile == node->hoppingProfileId ? STATE_RUNNING : STATE_PAUSED;
    }

    LockGuard guard(&list->lock, LockMode::Write, name, __LINE__, PUSH_WRITE_TEXT);
    if (!guard.held()) {
        freeNode(node);
        return nullptr;
    }
    node->next = list->head;
    if (list->head != nullptr) list->head->previous = node;
    list->head = node;
    list->count++;
    guard.setLine(__LINE__);
    return node;
}

TestThreadData* testThreadDataInit(SharedBuffer* outputBuffer, const char* testJsonString, TestStateList* list,
                                   GlobalThreadState* globalThreadState, json_t* command) {
    const char* name = "testThreadDataInit";
    if (testJsonString == nullptr) {
        logPrint(0, "*%s: testJsonString input argument is empty\n", name);
        return nullptr;
    }
    TestStateListNode* node = pushTestStateListNode(list, testJsonString, globalThreadState, command);
    if (node == nullptr) {
        logPrint(0, "*%s: pushTestStateListNode failed\n", name);
        return nullptr;
    }
    auto* data = static_cast<TestThreadData*>(std::calloc(1, sizeof(TestThreadData)));
    if (data == nullptr) {
        logPrint(errno, "*testThreadDataInit: malloc failed");
        // No thread will ever remove the node: the shutdown would wait for it for ever.
        removeNode(list, node, name);
        return nullptr;
    }
    data->outputBuffer = outputBuffer;
    // A server message never exceeds its buffer slot, the field's size.
    (void)Strncpy(data->testJsonString, testJsonString, sizeof data->testJsonString, name);
    data->testJson = node->testJson != nullptr ? json_incref(node->testJson) : nullptr;
    data->node = node;
    data->testStateList = list;
    data->globalThreadState = globalThreadState;
    return data;
}

int deleteTestStateListNode(TestThreadData* testThreadData) {
    if (testThreadData == nullptr) return 0;
    if (removeNode(testThreadData->testStateList, testThreadData->node, "deleteTestStateListNode") != 0) return -1;
    json_decref(testThreadData->testJson);
    std::free(testThreadData);
    return 0;
}

int getTestStateListCount(TestStateList* list) {
    if (list == nullptr) return -1;
    LockGuard guard(&list->lock, LockMode::Read, "getTestStateListCount", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    int count = list->count;
    if (guard.unlock() != 0) return -1;
    return count;
}

int getTestState(TestStateListNode* node) { return readNodeField(node, &TestStateListNode::state, "getTestState"); }

int getTestStatePauseAll(TestStateListNode* node) {
    return readNodeField(node, &TestStateListNode::statePauseAll, "getTestStatePauseAll");
}

int getTestHoppingProfileId(TestStateListNode* node) {
    return readNodeField(node, &TestStateListNode::hoppingProfileId, "getTestHoppingProfileId", -2);
}

int getTestHoppingProfileState(TestStateListNode* node) {
    return readNodeField(node, &TestStateListNode::stateHopping, "getTestHoppingProfileState");
}

int getTestChangeOptions(TestStateListNode* node) {
    const char* name = "getTestChangeOptions";
    if (node == nullptr) return -1;
    LockGuard guard(&node->lock, LockMode::Write, name, __LINE__);
    if (!guard.held()) return -1;
    int value = node->changeOptions;
    node->changeOptions = 0;
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return value;
}

int getTestJsonString(TestStateListNode* node, char* buffer) {
    const char* name = "getTestJsonString";
    if (node == nullptr || buffer == nullptr) return -1;
    LockGuard guard(&node->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) return -1;
    int result = 0;
    int written = std::snprintf(buffer, TEST_JSON_STRING_SIZE, "%s", node->testJsonString);
    if (written < 0 || static_cast<size_t>(written) >= TEST_JSON_STRING_SIZE) {
        logPrint(0, "*%s: snprintf failed\n", name);
        result = -1;
    }
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

json_t* getTestCommandJson(TestStateListNode* node) {
    if (node == nullptr) return nullptr;
    LockGuard guard(&node->lock, LockMode::Read, "getTestCommandJson", __LINE__);
    if (!guard.held()) return nullptr;
    return node->testJson != nullptr ? json_incref(node->testJson) : nullptr;
}

int setTestState(TestStateListNode* node, int state) {
    return changeRunningNode(node, "setTestState", NodeLockLines::WithoutLine, nullptr, [&] {
        node->state = state;
        return 0;
    });
}

int setTestStatePauseAll(TestStateListNode* node, int value) {
    return changeRunningNode(node, "setTestStatePauseAll", NodeLockLines::WithLine, &value, [&] {
        node->statePauseAll = value;
        return 0;
    });
}

int setTestHoppingProfileState(TestStateListNode* node, int value) {
    const char* name = "setTestHoppingProfileState";
    if (node == nullptr) return -1;
    LockGuard guard(&node->lock, LockMode::Write, name, __LINE__);
    if (!guard.held()) return -1;
    node->stateHopping = value;
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return 0;
}

int setTestStateCommand(TestStateListNode* node, int state, const char* testJsonString, json_t* command) {
    const char* name = "setTestStateCommand";
    return changeRunningNode(node, name, NodeLockLines::WithoutLine, nullptr, [&] {
        if (testJsonString == nullptr || std::strlen(testJsonString) >= sizeof node->testJsonString) {
            // A command that cannot be kept whole changes nothing.
            logPrint(0, "*%s: Strncpy failed\n", name);
            return -1;
        }
        (void)Strncpy(node->testJsonString, testJsonString, sizeof node->testJsonString, name);  // checked above
        json_t* previous = node->testJson;
        node->testJson = commandReference(testJsonString, command);
        json_decref(previous);
        if (state == STATE_CHANGE_OPTIONS) {
            node->changeOptions = 1;
        } else {
            node->state = state;
        }
        return 0;
    });
}

int setTestStateOptions(TestStateListNode* node, void* testOptions) {
    const char* name = "setTestStateOptions";
    return changeRunningNode(node, name, NodeLockLines::WithLine, nullptr, [&] {
        if (testOptions == nullptr) {
            logPrint(0, "*%s:%d: testOptions == NULL\n", name, __LINE__);
        } else {
            node->testOptions = testOptions;
        }
        return 0;
    });
}

void* takeTestStateOptions(TestStateListNode* node) {
    const char* name = "takeTestStateOptions";
    if (node == nullptr) return nullptr;
    LockGuard guard(&node->lock, LockMode::Write, name, __LINE__);
    if (!guard.held()) return nullptr;
    void* options = node->testOptions;
    node->testOptions = nullptr;
    guard.setLine(__LINE__);
    return options;
}

int setTestStateAll(TestStateList* list, int state) {
    const char* name = "setTestStateAll";
    if (list == nullptr) {
        logPrint(0, "*%s: testStateList == NULL\n", name);
        return 0;
    }
    LockGuard guard(&list->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) return -1;
    int result = 0;
    if (list->head == nullptr) logPrint(0, "*%s: No current tests running\n", name);
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        logPrint(0, "%s: changing state of testID %d to %d\n", name, node->id, state);
        if (setTestState(node, state) != 0) {
            logPrint(0, "*%s: setTestState failed\n", name);
            result = -1;
        }
    }
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

namespace {

// The target of a node's options record for the diagnostics; "" when there is none.
// Called with the node's read lock held.
const char* optionsTarget(const TestStateListNode* node) {
    const char* name = "logTestState";
    if (node->testOptions == nullptr) return "";
    const TestKindRow* row = testKindRowOfNode(node->type, node->kind);
    if (row == nullptr || row->target == nullptr) {
        logPrint(0, "*%s: invalid test_type: %d\n", name, node->type);
        return "";
    }
    const char* target = row->target(node->testOptions);
    if (target == nullptr) {
        logPrint(0, "*%s:%d: (%s*)(current->testOptions))->target == NULL\n", name, __LINE__, row->recordName);
        return "";
    }
    return target;
}

}  // namespace

int logTestState(TestStateList* list) {
    const char* name = "logTestState";
    if (list == nullptr) {
        logPrint(0, "*%s: testStateList not initialized\n", name);
        return 0;
    }
    LockGuard guard(&list->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) return -1;
    int result = 0;
    if (list->head == nullptr) logPrint(LOG_LEVEL_VERBOSE, "%s: No current tests running\n", name);
    int number = 0;
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next, ++number) {
        LockGuard nodeGuard(&node->lock, LockMode::Read, name, __LINE__);
        if (!nodeGuard.held()) {
            logPrint(0, "*%s: getTestState failed\n", name);
            result = -1;
            continue;
        }
        logPrint(0,
                 "%s: %3d: id: %9d, type: %2d, state: %d, statePauseAll: %d, stateHopping: %d, scheduledType: %s, "
                 "hoppingProfileId: %d, interfaceType: %s, target: %s\n",
                 name, number, node->id, node->type, node->state, node->statePauseAll, node->stateHopping,
                 node->scheduledType, node->hoppingProfileId,
                 node->interfaceType != nullptr ? node->interfaceType : "(null)", optionsTarget(node));
    }
    number = 0;
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        LockGuard nodeGuard(&node->lock, LockMode::Read, name, __LINE__);
        if (!nodeGuard.held()) {
            result = -1;
            continue;
        }
        if (node->testJsonString[0] != '\0') {
            char* masked = nullptr;
            logPrint(0, "%s: %3d: %s\n", name, number++, loggableText(node->testJsonString, &masked));
            std::free(masked);
        }
    }
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}
