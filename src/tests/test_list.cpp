#include "tests/test_list.h"

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "tests/test_commands.h"
#include "tests/test_options.h"

namespace {

const char* errorText(int rc) { return std::strerror(rc); }

// "schedule_type" of a test command into `scheduledType` (SCHEDULED_TYPE_SIZE bytes):
// the text when it is a string, "periodic" when absent. 0, or -1 when the command is
// not a JSON object, the member is not a string or it does not fit (the cut text stays).
int getTestScheduledTypeJson(char* scheduledType, const char* testJsonString) {
    const char* name = "getTestScheduledTypeJson";
    json_error_t error;
    json_t* root = json_loads(testJsonString, 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, jsonString: %s)\n", name, error.line, error.text,
                 "(configuration string not printed)");
        return -1;
    }
    int result = 0;
    json_t* member = json_object_get(root, "schedule_type");
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        result = -1;
    } else if (member == nullptr) {
        Strncpy(scheduledType, "periodic", SCHEDULED_TYPE_SIZE, name);
    } else if (!json_is_string(member)) {
        logPrint(0, "*%s: \"%s\" is not a string\n", name, "schedule_type");
        result = -1;
    } else if (Strncpy(scheduledType, json_string_value(member), SCHEDULED_TYPE_SIZE, name) != 0) {
        result = -1;
    }
    json_decref(root);
    return result;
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
    std::free(node->interfaceType);
    std::free(node);
}

// Removes a node whose thread never started; 0 or -1.
int removeNode(TestStateList* list, TestStateListNode* node, const char* callerName) {
    int rc = pthread_rwlock_wrlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_wrlock failed: %s\n", callerName, __LINE__, errorText(rc));
        return -1;
    }
    unlinkNode(list, node);
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", callerName, __LINE__, errorText(rc));
    freeNode(node);
    return 0;
}

// The node read or written under its own lock; false (logged) when it cannot be taken.
bool lockNode(TestStateListNode* node, bool write, const char* callerName, bool withLine) {
    int rc = write ? pthread_rwlock_wrlock(&node->lock) : pthread_rwlock_rdlock(&node->lock);
    if (rc == 0) return true;
    const char* operation = write ? "pthread_rwlock_wrlock" : "pthread_rwlock_rdlock";
    if (withLine) {
        logPrint(0, "*%s:%d: %s failed: %s\n", callerName, __LINE__, operation, errorText(rc));
    } else {
        logPrint(0, "*%s: %s failed: %s\n", callerName, operation, errorText(rc));
    }
    return false;
}

// False (logged) when the node lock cannot be released.
bool unlockNode(TestStateListNode* node, const char* callerName, bool withLine) {
    int rc = pthread_rwlock_unlock(&node->lock);
    if (rc == 0) return true;
    if (withLine) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", callerName, __LINE__, errorText(rc));
    } else {
        logPrint(0, "*%s: pthread_rwlock_unlock failed: %s\n", callerName, errorText(rc));
    }
    return false;
}

// One integer field read under the node's read lock.
int readNodeField(TestStateListNode* node, const int TestStateListNode::*field, const char* callerName,
                  int failure = -1) {
    if (node == nullptr) return -1;
    if (!lockNode(node, false, callerName, true)) return failure;
    int value = node->*field;
    if (!unlockNode(node, callerName, true)) return failure;
    return value;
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

TestKind testKindOfCommand(int type, const char* testJsonString) {
    if (type != TEST_TYPE_PING) return TEST_KIND_OTHER;
    int pingType = 0;
    int rc = getIntOptionJson(&pingType, "ping_type", testJsonString);
    if (rc == -2) return TEST_KIND_PING;
    if (rc != 0) return TEST_KIND_OTHER;
    return pingType == 2 ? TEST_KIND_PING : TEST_KIND_PORT;
}

TestStateListNode* pushTestStateListNode(TestStateList* list, const char* testJsonString,
                                         GlobalThreadState* globalThreadState) {
    const char* name = "pushTestStateListNode";
    if (list == nullptr || testJsonString == nullptr) return nullptr;
    auto* node = static_cast<TestStateListNode*>(std::calloc(1, sizeof(TestStateListNode)));
    if (node == nullptr) {
        logPrint(errno, "*pushTestStateListNode: malloc failed");
        return nullptr;
    }
    int command = -1;
    int state = -1;
    int id = -1;
    int type = -1;
    if (getCommandStateTestIDTestType(testJsonString, &command, &state, &id, &type) != 0) {
        logPrint(0, "*%s: getCommandStateTestIDTestType failed\n", name);
    }
    if (getTestScheduledTypeJson(node->scheduledType, testJsonString) != 0) {
        logPrint(0, "*%s: getTestScheduledTypeJson failed\n", name);
    }
    int hoppingProfileId = -1;
    int rc = getIntOptionJson(&hoppingProfileId, "wifi_profile_id", testJsonString);
    if (rc != 0 && rc != -2) logPrint(0, "*%s: getIntOptionJson failed\n", name);
    if (getStringOptionJson(&node->interfaceType, "interface_type", testJsonString) != 0) {
        logPrint(0, "*%s: getStringOptionJson failed\n", name);
    }
    Strncpy(node->testJsonString, testJsonString, sizeof node->testJsonString, name);

    rc = pthread_rwlock_init(&node->lock, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", name, __LINE__, errorText(rc));
        std::free(node->interfaceType);
        std::free(node);
        return nullptr;
    }
    node->statePauseAll = STATE_RUNNING;
    node->stateHopping = STATE_RUNNING;
    node->state = state;
    node->id = id;
    node->type = type;
    node->kind = testKindOfCommand(type, testJsonString);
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

    rc = pthread_rwlock_wrlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "%s:%d: pthread_rwlock_wrlock failed: %s\n", name, __LINE__, errorText(rc));
        freeNode(node);
        return nullptr;
    }
    node->next = list->head;
    if (list->head != nullptr) list->head->previous = node;
    list->head = node;
    list->count++;
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", name, __LINE__, errorText(rc));
    return node;
}

TestThreadData* testThreadDataInit(SharedBuffer* outputBuffer, const char* testJsonString, TestStateList* list,
                                   GlobalThreadState* globalThreadState) {
    const char* name = "testThreadDataInit";
    if (testJsonString == nullptr) {
        logPrint(0, "*%s: testJsonString input argument is empty\n", name);
        return nullptr;
    }
    TestStateListNode* node = pushTestStateListNode(list, testJsonString, globalThreadState);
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
    Strncpy(data->testJsonString, testJsonString, sizeof data->testJsonString, name);
    data->node = node;
    data->testStateList = list;
    data->globalThreadState = globalThreadState;
    return data;
}

int deleteTestStateListNode(TestThreadData* testThreadData) {
    if (testThreadData == nullptr) return 0;
    if (removeNode(testThreadData->testStateList, testThreadData->node, "deleteTestStateListNode") != 0) return -1;
    std::free(testThreadData);
    return 0;
}

int getTestStateListCount(TestStateList* list) {
    if (list == nullptr) return -1;
    if (pthread_rwlock_rdlock(&list->lock) != 0) return -1;
    int count = list->count;
    if (pthread_rwlock_unlock(&list->lock) != 0) return -1;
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
    if (!lockNode(node, true, name, true)) return -1;
    int value = node->changeOptions;
    node->changeOptions = 0;
    if (!unlockNode(node, name, true)) return -1;
    return value;
}

int getTestJsonString(TestStateListNode* node, char* buffer) {
    const char* name = "getTestJsonString";
    if (node == nullptr || buffer == nullptr) return -1;
    if (!lockNode(node, false, name, true)) return -1;
    int result = 0;
    int written = std::snprintf(buffer, TEST_JSON_STRING_SIZE, "%s", node->testJsonString);
    if (written < 0 || static_cast<size_t>(written) >= TEST_JSON_STRING_SIZE) {
        logPrint(0, "*%s: snprintf failed\n", name);
        result = -1;
    }
    if (!unlockNode(node, name, true)) return -1;
    return result;
}

int setTestState(TestStateListNode* node, int state) {
    const char* name = "setTestState";
    if (node == nullptr) return -1;
    if (!lockNode(node, true, name, false)) return -1;
    int result = 0;
    if (node->state == STATE_STOPPED) {
        logPrint(0, "*%s: test %d already stopped. Change of state failed\n", name, node->id);
        result = -1;
    } else {
        node->state = state;
    }
    if (!unlockNode(node, name, false)) return -1;
    return result;
}

int setTestStatePauseAll(TestStateListNode* node, int value) {
    const char* name = "setTestStatePauseAll";
    if (node == nullptr) return -1;
    if (!lockNode(node, true, name, true)) return -1;
    int result = 0;
    if (node->state == STATE_STOPPED) {
        logPrint(0, "*%s: test %d already stopped. Change of state to %d failed\n", name, node->id, value);
        result = -1;
    } else {
        node->statePauseAll = value;
    }
    if (!unlockNode(node, name, true)) return -1;
    return result;
}

int setTestHoppingProfileState(TestStateListNode* node, int value) {
    const char* name = "setTestHoppingProfileState";
    if (node == nullptr) return -1;
    if (!lockNode(node, true, name, true)) return -1;
    node->stateHopping = value;
    if (!unlockNode(node, name, true)) return -1;
    return 0;
}

int setTestStateCommand(TestStateListNode* node, int state, const char* testJsonString) {
    const char* name = "setTestStateCommand";
    if (node == nullptr) return -1;
    if (!lockNode(node, true, name, false)) return -1;
    int result = 0;
    if (node->state == STATE_STOPPED) {
        logPrint(0, "*%s: test %d already stopped. Change of state failed\n", name, node->id);
        result = -1;
    } else if (testJsonString == nullptr || std::strlen(testJsonString) >= sizeof node->testJsonString) {
        // A command that cannot be kept whole changes nothing.
        logPrint(0, "*%s: Strncpy failed\n", name);
        result = -1;
    } else {
        Strncpy(node->testJsonString, testJsonString, sizeof node->testJsonString, name);
        if (state == STATE_CHANGE_OPTIONS) {
            node->changeOptions = 1;
        } else {
            node->state = state;
        }
    }
    if (!unlockNode(node, name, false)) return -1;
    return result;
}

int setTestStateOptions(TestStateListNode* node, void* testOptions) {
    const char* name = "setTestStateOptions";
    if (node == nullptr) return -1;
    if (!lockNode(node, true, name, true)) return -1;
    int result = 0;
    if (node->state == STATE_STOPPED) {
        logPrint(0, "*%s: test %d already stopped. Change of state failed\n", name, node->id);
        result = -1;
    } else if (testOptions == nullptr) {
        logPrint(0, "*%s:%d: testOptions == NULL\n", name, __LINE__);
    } else {
        node->testOptions = testOptions;
    }
    if (!unlockNode(node, name, true)) return -1;
    return result;
}

void* takeTestStateOptions(TestStateListNode* node) {
    const char* name = "takeTestStateOptions";
    if (node == nullptr) return nullptr;
    if (!lockNode(node, true, name, true)) return nullptr;
    void* options = node->testOptions;
    node->testOptions = nullptr;
    unlockNode(node, name, true);
    return options;
}

int setTestStateAll(TestStateList* list, int state) {
    const char* name = "setTestStateAll";
    if (list == nullptr) {
        logPrint(0, "*%s: testStateList == NULL\n", name);
        return 0;
    }
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_rdlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
    int result = 0;
    if (list->head == nullptr) logPrint(0, "*%s: No current tests running\n", name);
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        logPrint(0, "%s: changing state of testID %d to %d\n", name, node->id, state);
        if (setTestState(node, state) != 0) {
            logPrint(0, "*%s: setTestState failed\n", name);
            result = -1;
        }
    }
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
    return result;
}

namespace {

// The target of a node's options record for the diagnostics; "" when there is none.
// Called with the node's read lock held.
const char* optionsTarget(const TestStateListNode* node) {
    const char* name = "logTestState";
    if (node->testOptions == nullptr) return "";
    const char* target = nullptr;
    const char* recordName = nullptr;
    switch (node->type) {
        case TEST_TYPE_PING:
            if (node->kind == TEST_KIND_PORT) {
                target = static_cast<const portOptions_t*>(node->testOptions)->target;
                recordName = "portOptions_t";
            } else {
                target = static_cast<const pingOptions_t*>(node->testOptions)->target;
                recordName = "pingOptions_t";
            }
            break;
        case TEST_TYPE_DNS:
            target = static_cast<const dnsOptions_t*>(node->testOptions)->target;
            recordName = "dnsOptions_t";
            break;
        case TEST_TYPE_HTTP:
            target = static_cast<const httpOptions_t*>(node->testOptions)->target;
            recordName = "httpOptions_t";
            break;
        case TEST_TYPE_TRACEROUTE:
            target = static_cast<const tracertOptions_t*>(node->testOptions)->target;
            recordName = "tracertOptions_t";
            break;
        case TEST_TYPE_IPERF:
            target = static_cast<const iperfOptions_t*>(node->testOptions)->target;
            recordName = "iperfOptions_t";
            break;
        case TEST_TYPE_PORT:
            target = static_cast<const portOptions_t*>(node->testOptions)->target;
            recordName = "portOptions_t";
            break;
        case TEST_TYPE_VOIP:
            target = static_cast<const voipOptions_t*>(node->testOptions)->target;
            recordName = "voipOptions_t";
            break;
        case TEST_TYPE_PATH:
            target = static_cast<const pathOptions_t*>(node->testOptions)->target;
            recordName = "pathOptions_t";
            break;
        default:
            logPrint(0, "*%s: invalid test_type: %d\n", name, node->type);
            return "";
    }
    if (target == nullptr) {
        logPrint(0, "*%s:%d: (%s*)(current->testOptions))->target == NULL\n", name, __LINE__, recordName);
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
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_rdlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
    int result = 0;
    if (list->head == nullptr) logPrint(LOG_LEVEL_VERBOSE, "%s: No current tests running\n", name);
    int number = 0;
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next, ++number) {
        if (!lockNode(node, false, name, true)) {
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
        unlockNode(node, name, true);
    }
    number = 0;
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        if (!lockNode(node, false, name, true)) {
            result = -1;
            continue;
        }
        if (node->testJsonString[0] != '\0') {
            char* masked = nullptr;
            logPrint(0, "%s: %3d: %s\n", name, number++, loggableText(node->testJsonString, &masked));
            std::free(masked);
        }
        unlockNode(node, name, true);
    }
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
    return result;
}
