#include "tests/test_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "core/thread_scratch.h"
#include "tests/test_kinds.h"
#include "tests/test_list.h"

namespace {

const char* errorText(int rc) { return std::strerror(rc); }

// ---- Decoders.

struct DecoderTexts {
    const char* parseFailure;  // takes the name, the parser's line and text, and the command
    const char* notObject;     // takes the name, and the command when it has a second %s
    bool notObjectShowsText;
};

constexpr DecoderTexts COMMAND_DECODER = {"*%s: json_loads failed: (line %d: %s, jsonString: %s)\n",
                                          "*%s: test string is not a json object: %s\n", true};
constexpr DecoderTexts TEST_DECODER = {"*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n",
                                       "*error in %s: test string is not a json object\n", false};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void logDecodeFailure(const JsonReadFailure& failure, const char* jsonString, const char* decoderName,
                      const DecoderTexts& texts) {
    char* masked = nullptr;
    const char* shown = loggableText(jsonString != nullptr ? jsonString : "", &masked);
    if (!failure.notObject) {
        logPrint(0, texts.parseFailure, decoderName, failure.line, failure.text, shown);
    } else if (texts.notObjectShowsText) {
        logPrint(0, texts.notObject, decoderName, shown);
    } else {
        logPrint(0, texts.notObject, decoderName);
    }
    std::free(masked);
}
#pragma GCC diagnostic pop

// The integer members `keys` of the text, from its parsed value when there is one.
int decodeMembers(const char* jsonString, const json_t* parsed, const char* const* keys, long long* values,
                  bool* found, int count, const char* decoderName, const DecoderTexts& texts) {
    JsonReadFailure failure;
    int rc = parsed != nullptr ? readIntegerMembersOf(parsed, jsonString, keys, values, found, count, &failure)
                               : readIntegerMembers(jsonString, keys, values, found, count, &failure);
    if (rc == 0) return 0;
    logDecodeFailure(failure, jsonString, decoderName, texts);
    return 1;
}

void takeInt(int* out, long long value, bool found) {
    if (found) *out = static_cast<int>(static_cast<unsigned int>(value));
}

// ---- Agent errors of the validators.

// Sends `text` as an agent error and logs it; `fallbackMessage` and `fallbackLog`
// stand in when the text could not be formatted.
void reportInvalid(const char* text, bool formatted, const char* fallbackMessage, SharedBuffer* outputBuffer,
                   GlobalThreadState* globalThreadState, const char* validatorName) {
    if (sendAgentError(formatted ? text : fallbackMessage, outputBuffer, globalThreadState) != 0) {
        logPrint(0, "*%s:%d: sendAgentError failed\n", validatorName, __LINE__);
    }
}

bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

// ---- Options comparison.

// 1 when the integer `key` of the command differs from `running`, 0 when equal or
// absent, -1 when it is not an integer.
int optionsCompareInt(const char* key, int running, const json_t* command, const char* shown) {
    int value = 0;
    int rc = getIntOptionValue(&value, key, command);
    if (rc == -2) return 0;
    if (rc != 0) {
        logPrint(0, "*%s: getIntOptionJson failed for %s (command: \"%s\")\n", "optionsCompareInt", key, shown);
        return -1;
    }
    return value != running ? 1 : 0;
}

int optionsCompareStr(const char* key, const char* running, const json_t* command, const char* shown) {
    char* value = nullptr;
    if (getStringOptionValue(&value, key, command) != 0) {
        logPrint(0, "*%s: getStringOptionJson failed for %s (command: \"%s\")\n", "optionsCompareStr", key, shown);
        return -1;
    }
    if (value == nullptr) return 0;
    int differs = compareStrings(running, value) != 0 ? 1 : 0;
    std::free(value);
    return differs;
}

int optionsCompareBool(const char* key, unsigned char running, const json_t* command, const char* shown) {
    unsigned char value = 0;
    int rc = getBooleanOptionValue(&value, key, command);
    if (rc == -2) return 0;
    if (rc != 0) {
        logPrint(0, "*%s: getBooleanOptionJson failed for %s (command: \"%s\")\n", "optionsCompareBool", key, shown);
        return -1;
    }
    return value != running ? 1 : 0;
}

// The comparison itself; called with the node's read lock held.
int compareOptions(const TestStateListNode* node, const json_t* command, const char* shown) {
    const char* name = "checkOptionsChange";
    if (node->testOptions == nullptr) {
        logPrint(0, "*%s:%d: test->testOptions == NULL for testID: %d\n", name, __LINE__, node->id);
        return -1;
    }
    if (node->type == TEST_TYPE_PING) {
        // The executor was chosen from the first command; a later "ping_type" must
        // still be an integer.
        int pingType = 0;
        if (getIntOptionValue(&pingType, "ping_type", command) == -1) {
            logPrint(0, "*%s: getIntOptionJson failed for %s (command: \"%s\")\n", name, "ping_type", shown);
            return -1;
        }
    }
    const TestKindRow* row = testKindRowOfNode(node->type, node->kind);
    if (row == nullptr || row->comparedOptions == nullptr) {
        logPrint(0, "*%s: invalid test_type: %d\n", name, node->type);
        return 0;
    }
    ComparedOption options[COMPARED_OPTIONS_MAX];
    int count = row->comparedOptions(node->testOptions, options);
    for (int i = 0; i < count; ++i) {
        const ComparedOption& option = options[i];
        int rc = 0;
        const char* failure = nullptr;
        switch (option.kind) {
            case ComparedOption::INT:
                rc = optionsCompareInt(option.key, option.intValue, command, shown);
                failure = "*%s: optionsCompareInt failed for %s (command: \"%s\")\n";
                break;
            case ComparedOption::STR:
                rc = optionsCompareStr(option.key, option.strValue, command, shown);
                failure = "*%s: optionsCompareStr failed for %s (command: \"%s\")\n";
                break;
            case ComparedOption::BOOL:
                rc = optionsCompareBool(option.key, option.boolValue, command, shown);
                failure = "*%s: optionsCompareBool failed for %s (command: \"%s\")\n";
                break;
        }
        if (rc < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            logPrint(0, failure, name, option.key, shown);
#pragma GCC diagnostic pop
            return -1;
        }
        if (rc == 1) return 1;
    }
    return 0;
}

// ---- The test state message.

// The option members of a 1310 into `extras` and the log line about the test (the row
// of the type makes both). The length the members need (cut when it reaches `size`),
// or -1 when they cannot be made.
int formatStateExtras(char* extras, size_t size, int testType, int testID, int state, const void* record) {
    extras[0] = '\0';
    const TestKindRow* row = testKindRow(testType);
    if (row == nullptr) {
        logPrint(0, "*%s: invalid test_type: %d\n", "sendStateCommand", testType);
        return 0;
    }
    return row->stateExtras(extras, size, testID, state, record);
}

}  // namespace

// ---- Decoders.

int testIdOf(long long value) { return static_cast<int>(static_cast<unsigned int>(value)); }

int getCommandStateTestIDTestType(const char* jsonString, int* command, int* state, int* testID, int* testType,
                                  const json_t* parsed) {
    static const char* const keys[] = {"command", "test_state", "qv_test_id", "test_type"};
    long long values[4] = {};
    bool found[4] = {};
    if (decodeMembers(jsonString, parsed, keys, values, found, 4, "getCommandStateTestIDTestType", COMMAND_DECODER) !=
        0) {
        return 1;
    }
    takeInt(command, values[0], found[0]);
    takeInt(state, values[1], found[1]);
    if (found[2]) *testID = testIdOf(values[2]);
    takeInt(testType, values[3], found[3]);
    return 0;
}

int getTestID(int* testID, const char* testJsonString, const json_t* parsed) {
    static const char* const keys[] = {"qv_test_id"};
    long long value = 0;
    bool found = false;
    if (decodeMembers(testJsonString, parsed, keys, &value, &found, 1, "getTestID", TEST_DECODER) != 0) return 1;
    if (found) *testID = testIdOf(value);
    return 0;
}

int getTestType(int* testType, const char* testJsonString, const json_t* parsed) {
    static const char* const keys[] = {"test_type"};
    long long value = 0;
    bool found = false;
    if (decodeMembers(testJsonString, parsed, keys, &value, &found, 1, "getTestType", TEST_DECODER) != 0) return 1;
    takeInt(testType, value, found);
    return 0;
}

json_t* parseCommandText(const char* jsonString) {
    json_error_t error;
    json_t* root = json_loads(jsonString != nullptr ? jsonString : "", 0, &error);
    if (root == nullptr) {
        JsonReadFailure failure{};
        failure.line = error.line;
        std::snprintf(failure.text, sizeof failure.text, "%s", error.text);
        logDecodeFailure(failure, jsonString, "getCommandStateTestIDTestType", COMMAND_DECODER);
    }
    return root;
}

// ---- Validators.

int validateCommandStateTransition(int state, int testID, int testType, SharedBuffer* outputBuffer,
                                   GlobalThreadState* globalThreadState) {
    const char* name = "validateCommandStateTransition";
    int result = 0;
    char text[VALIDATION_TEXT_SIZE];
    bool stateValid = state == STATE_START || (state >= STATE_RUNNING && state <= STATE_RESUME) ||
                      state == STATE_STOP || state == STATE_STOPPED;
    if (!stateValid) {
        int n = std::snprintf(text, sizeof text, "*%s: Missing/Invalid test state: %d (testID: %d, testType: %d)",
                              name, state, testID, testType);
        bool formatted = fits(n, sizeof text);
        reportInvalid(text, formatted, "Missing/Invalid test state", outputBuffer, globalThreadState, name);
        if (formatted) {
            logPrint(0, "%s\n", text);
        } else {
            logPrint(0, "*%s: Missing/Invalid test state: state: %d (testID: %d, testType: %d)\n", name, state, testID,
                     testType);
        }
        result = -1;
    }
    if (testID <= 0) {
        int n = std::snprintf(text, sizeof text, "*%s: Missing/Invalid test ID: %d (state: %d, testType: %d)", name,
                              testID, state, testType);
        bool formatted = fits(n, sizeof text);
        reportInvalid(text, formatted, "Missing/Invalid test ID", outputBuffer, globalThreadState, name);
        if (formatted) {
            logPrint(0, "%s\n", text);
        } else {
            logPrint(0, "*%s: Missing/Invalid test ID: testID: %d (state: %d, testType: %d)\n", name, testID, state,
                     testType);
        }
        result = -1;
    }
    if (testType < TEST_TYPE_PING || testType > TEST_TYPE_CAPTURE) {
        int n = std::snprintf(text, sizeof text, "*%s: Missing/Invalid test type: %d (testID: %d, state: %d)", name,
                              testType, testID, state);
        bool formatted = fits(n, sizeof text);
        reportInvalid(text, formatted, "Missing/Invalid test type", outputBuffer, globalThreadState, name);
        if (formatted) {
            logPrint(0, "%s\n", text);
        } else {
            logPrint(0, "*%s: Missing/Invalid test type: testType: %d (testID: %d, state: %d)\n", name, testType,
                     testID, state);
        }
        result = -1;
    }
    return result;
}

int validateAgentUID(int agentUID, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    const char* name = "validateAgentUID";
    if (agentUID > 0) return 0;
    char text[VALIDATION_TEXT_SIZE];
    int n = std::snprintf(text, sizeof text, "*%s: Missing/Invalid agent UID: %d", name, agentUID);
    bool formatted = fits(n, sizeof text);
    reportInvalid(text, formatted, "missing/Invalid agent ID", outputBuffer, globalThreadState, name);
    if (formatted) {
        logPrint(0, "%s\n", text);
    } else {
        logPrint(0, "*%s: Invalid agent ID: %d\n", name, agentUID);
    }
    return -1;
}

// ---- Options comparison.

int checkOptionsChange(TestStateListNode* node, const char* testJsonString, const json_t* command) {
    const char* name = "checkOptionsChange";
    if (node == nullptr) {
        logPrint(0, "*%s:%d: test == NULL\n", name, __LINE__);
        return -1;
    }
    // The executor replaces or frees its options only under the node's write lock.
    LockGuard guard(&node->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) return -1;
    char* masked = nullptr;
    const char* shown = loggableText(testJsonString != nullptr ? testJsonString : "", &masked);
    int result = compareOptions(node, command, shown);
    std::free(masked);
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

// ---- Operations for the router.

namespace {

// The node of `testID` and `testType`; the list lock must be held.
TestStateListNode* findNode(TestStateList* list, int testID, int testType) {
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        if (node->id == testID && node->type == testType) return node;
    }
    return nullptr;
}

// The list's read lock for the operations below, whose failure lines name no line.
struct ListReadLock {
    LockGuard guard;
    const char* callerName;
    ListReadLock(TestStateList* list, const char* name)
        : guard(&list->lock, LockMode::Read, name, __LINE__, LOCK_SILENT), callerName(name) {
        if (!guard.held()) {
            logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, errorText(guard.error()));
        }
    }
    // Releases the lock; -1 (logged) on failure, else `result`.
    int release(int result) {
        if (guard.unlock() != 0) {
            logPrint(0, "*%s: pthread_rwlock_unlock failed: %s\n", callerName, errorText(guard.error()));
            return -1;
        }
        return result;
    }
};

// The steps of findAndSendTestState once the node is found.
int sendFoundTestState(TestStateListNode* node, int agentID, const char* testJsonString, json_t* command,
                       SharedBuffer* outputBuffer) {
    const char* name = "findAndSendTestState";
    int changed = checkOptionsChange(node, testJsonString, command);
    if (changed < 0) {
        logPrint(0, "*%s: checkOptionsChange failed\n", name);
        return -1;
    }
    if (changed == 1) {
        logPrint(0, "%s: changing state (1) of testID/type: %d/%d to state: %d\n", name, node->id, node->type,
                 STATE_CHANGE_OPTIONS);
        if (setTestStateCommand(node, STATE_CHANGE_OPTIONS, testJsonString, command) != 0) {
            logPrint(0, "*%s: setTestStateCommand failed\n", name);
            return -1;
        }
        return 1;
    }
    int state = getTestState(node);
    if (state < 0) {
        logPrint(0, "*%s: getTestState failed\n", name);
        return -1;
    }
    logPrint(0, "%s: sending the state: %d of testID/type: %d/%d\n", name, state, node->id, node->type);
    if (sendStateCommand(outputBuffer, node->type, node->id, state, agentID, nullptr) != 0) {
        logPrint(0, "*%s: sendStateCommand failed\n", name);
        return -1;
    }
    return 1;
}

// The steps of findAndSetTestState once the node is found.
int setFoundTestState(TestStateListNode* node, int state, int agentID, const char* testJsonString, json_t* command,
                      SharedBuffer* outputBuffer) {
    const char* name = "findAndSetTestState";
    int changed = checkOptionsChange(node, testJsonString, command);
    if (changed < 0) {
        logPrint(0, "*%s: checkOptionsChange failed\n", name);
        return -1;
    }
    if (changed == 1) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: changing state (1) of testID/type: %d/%d to state: %d\n", name, node->id,
                 node->type, STATE_CHANGE_OPTIONS);
        if (setTestStateCommand(node, STATE_CHANGE_OPTIONS, testJsonString, command) != 0) {
            logPrint(0, "*%s:%d: setTestStateCommand failed\n", name, __LINE__);
            return -1;
        }
    }
    int current = getTestState(node);
    if (current < 0) {
        logPrint(0, "*%s: getTestState failed\n", name);
        return -1;
    }
    if ((state == STATE_RESUME && current == STATE_RUNNING) || (state == STATE_PAUSE && current == STATE_PAUSED)) {
        // Already where the server wants it: only repeat the report.
        if (sendStateCommand(outputBuffer, node->type, node->id, current, agentID, nullptr) != 0) {
            logPrint(0, "*%s:%d: sendStateCommand failed\n", name, __LINE__);
            return -1;
        }
        return 1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: changing state (2) of testID/type: %d/%d to state: %d\n", name, node->id,
             node->type, state);
    if (setTestStateCommand(node, state, testJsonString, command) != 0) {
        logPrint(0, "*%s:%d: setTestStateCommand failed\n", name, __LINE__);
        return -1;
    }
    return 1;
}

}  // namespace

int findAndSendTestState(TestStateList* list, int testID, int testType, int agentID, const char* testJsonString,
                         json_t* command, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    const char* name = "findAndSendTestState";
    ListReadLock lock(list, name);
    if (!lock.guard.held()) return -1;
    int result = 0;
    if (list->head == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: No current tests running\n", name);
    } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
        result = sendFoundTestState(node, agentID, testJsonString, command, outputBuffer);
    }
    return lock.release(result);
}

int findAndSetTestState(TestStateList* list, int state, int testID, int testType, int agentID,
                        const char* testJsonString, json_t* command, SharedBuffer* outputBuffer,
                        GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    const char* name = "findAndSetTestState";
    ListReadLock lock(list, name);
    if (!lock.guard.held()) return -1;
    int result = 0;
    if (list->head == nullptr) {
        logPrint(0, "*%s: No current tests running\n", name);
    } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
        result = setFoundTestState(node, state, agentID, testJsonString, command, outputBuffer);
    }
    return lock.release(result);
}

int findAndStopTestState(TestStateList* list, int testID, int testType, int agentID, SharedBuffer* outputBuffer) {
    const char* name = "findAndStopTestState";
    int result = 0;
    {
        ListReadLock lock(list, name);
        if (!lock.guard.held()) {
            result = -1;
        } else {
            if (list->head == nullptr) {
                logPrint(0, "*%s: No current tests running\n", name);
                result = -1;
            } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
                logPrint(0, "%s: changing state of testID/type: %d/%d\n", name, testID, testType);
                if (setTestState(node, STATE_STOPPED) == 0) {
                    // The test's own thread reports the final 301.
                    return lock.release(1);
                }
                logPrint(0, "*%s: setTestState failed\n", name);
                result = -1;
            }
            result = lock.release(result);
        }
    }
    logPrint(0, "%s: sending STATE_STOPPED of testID/type:  %d/%d\n", name, testID, testType);
    if (sendStateCommand(outputBuffer, testType, testID, STATE_STOPPED, agentID, nullptr) != 0) {
        logPrint(0, "*%s: sendStateCommand failed\n", name);
        return -1;
    }
    return result;
}

// ---- Messages.

int sendStateCommand(SharedBuffer* outputBuffer, int testType, int testID, int state, int agentID,
                     const void* testOptions) {
    const char* name = "sendStateCommand";
    if (outputBuffer == nullptr) {
        logPrint(0, "*%s: outputBuffer is NULL\n", name);
        return 1;
    }
    auto* extrasBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct StateExtrasScratch>();
    auto* messageBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct StateMessageScratch>();
    if (extrasBuffer == nullptr || messageBuffer == nullptr) {
        logPrint(0, "*%s: malloc failed\n", name);
        return 1;
    }
    auto& extras = *extrasBuffer;
    auto& message = *messageBuffer;
    extras[0] = '\0';
    int extrasLength = 0;
    if (testOptions != nullptr) {
        extrasLength = formatStateExtras(extras, sizeof extras, testType, testID, state, testOptions);
    }
    const TestKindRow* row = testKindRow(testType);
    int wireType = row != nullptr ? row->wireType : testType;
    int written = std::snprintf(message, sizeof message,
                                "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%llu%s}", "command",
                                COMMAND_VERSION, DESTINATION_SERVER, CODE_TEST_STATE, "test_type", wireType,
                                "qv_test_id", testID, "test_state", state, "agent_id", agentID, "timestamp",
                                static_cast<unsigned long long>(getEpoch()), extras);
    if (written < 0 || extrasLength < 0) {
        logPrint(0, "*%s: snprintf failed\n", name);
        return 1;
    }
    // Extras that did not fit their buffer were cut: count what they needed.
    long long length = static_cast<long long>(written) - static_cast<long long>(std::strlen(extras)) + extrasLength;
    if (length > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", name, 6,
                 static_cast<int>(length), message);
        return 1;
    }
    if (insertData(outputBuffer, message) != 0) {
        logPrint(0, "*%s: insertData failed\n", name);
        return 1;
    }
    return 0;
}

int sendAgentError(const char* errorMessage, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    const char* name = "sendAgentError";
    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID < 0) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
        return 1;
    }
    char* escaped = jsonEscapeText(errorMessage);
    if (escaped == nullptr) return 1;
    auto* messageBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct AgentErrorScratch>();
    if (messageBuffer == nullptr) {
        std::free(escaped);
        logPrint(0, "*%s: malloc failed\n", name);
        return 1;
    }
    auto& message = *messageBuffer;
    int written = std::snprintf(message, sizeof message,
                                "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%llu,\"%s\":%d,\"%s\":\"%s\",\"%s\":%d}", "command",
                                COMMAND_VERSION, DESTINATION_SERVER, CODE_AGENT_ERROR, "agent_id", agentUID,
                                "timestamp", static_cast<unsigned long long>(getEpoch()), "error_code",
                                AGENT_ERROR_CODE, "error_message", escaped, "lost", 0);
    std::free(escaped);
    if (written < 0) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return 1;
    }
    if (written > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): \"%s\"\n", name, 6, written,
                 message);
        return 1;
    }
    if (insertData(outputBuffer, message) != 0) {
        logPrint(0, "*%s: insertData failed\n", name);
        return 1;
    }
    return 0;
}
