#include "tests/test_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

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
int decodeMembers(const char* jsonString, const char* const* keys, long long* values, bool* found, int count,
                  const char* decoderName, const DecoderTexts& texts) {
    JsonReadFailure failure;
    if (readIntegerMembers(jsonString, keys, values, found, count, &failure) == 0) return 0;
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
    return 1;
}
#pragma GCC diagnostic pop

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
int optionsCompareInt(const char* key, int running, const char* testJsonString, const char* shown) {
    int value = 0;
    int rc = getIntOptionJson(&value, key, testJsonString);
    if (rc == -2) return 0;
    if (rc != 0) {
        logPrint(0, "*%s: getIntOptionJson failed for %s (command: \"%s\")\n", "optionsCompareInt", key, shown);
        return -1;
    }
    return value != running ? 1 : 0;
}

int optionsCompareStr(const char* key, const char* running, const char* testJsonString, const char* shown) {
    char* value = nullptr;
    if (getStringOptionJson(&value, key, testJsonString) != 0) {
        logPrint(0, "*%s: getStringOptionJson failed for %s (command: \"%s\")\n", "optionsCompareStr", key, shown);
        return -1;
    }
    if (value == nullptr) return 0;
    int differs = compareStrings(running, value) != 0 ? 1 : 0;
    std::free(value);
    return differs;
}

int optionsCompareBool(const char* key, unsigned char running, const char* testJsonString, const char* shown) {
    unsigned char value = 0;
    int rc = getBooleanOptionJson(&value, key, testJsonString);
    if (rc == -2) return 0;
    if (rc != 0) {
        logPrint(0, "*%s: getBooleanOptionJson failed for %s (command: \"%s\")\n", "optionsCompareBool", key, shown);
        return -1;
    }
    return value != running ? 1 : 0;
}

// One compared option: an integer, a text or a boolean of the running record.
struct ComparedOption {
    enum Kind { INT, STR, BOOL } kind;
    const char* key;
    int intValue;
    const char* strValue;
    unsigned char boolValue;
};

ComparedOption intOption(const char* key, int value) { return {ComparedOption::INT, key, value, nullptr, 0}; }
ComparedOption strOption(const char* key, const char* value) { return {ComparedOption::STR, key, 0, value, 0}; }
ComparedOption boolOption(const char* key, unsigned char value) { return {ComparedOption::BOOL, key, 0, nullptr, value}; }

constexpr int COMPARED_OPTIONS_MAX = 7;

// The options of the node's running record that a command may change, in the order
// they are compared; the count, or -1 for a type without any.
int comparedOptions(const TestStateListNode* node, ComparedOption* options) {
    const void* record = node->testOptions;
    switch (node->type) {
        case TEST_TYPE_PING:
            if (node->kind == TEST_KIND_PORT) {
                const auto* port = static_cast<const portOptions_t*>(record);
                options[0] = intOption("interval", port->interval);
                options[1] = intOption("timeout", port->timeout);
            } else {
                const auto* ping = static_cast<const pingOptions_t*>(record);
                options[0] = intOption("interval", ping->interval);
                options[1] = intOption("timeout", ping->timeout);
            }
            return 2;
        case TEST_TYPE_DNS: {
            const auto* dns = static_cast<const dnsOptions_t*>(record);
            options[0] = intOption("interval", dns->interval);
            options[1] = intOption("timeout", dns->timeout);
            options[2] = intOption("dns_type", dns->dnsType);
            return 3;
        }
        case TEST_TYPE_HTTP: {
            const auto* http = static_cast<const httpOptions_t*>(record);
            options[0] = intOption("interval", http->interval);
            options[1] = intOption("timeout", http->timeout);
            options[2] = strOption("proxy", http->proxy);
            options[3] = strOption("authentication_type", http->authenticationType);
            options[4] = strOption("authentication_username", http->authenticationUsername);
            options[5] = strOption("authentication_password", http->authenticationPassword);
            options[6] = boolOption("insecure", http->insecure);
            return 7;
        }
        case TEST_TYPE_TRACEROUTE: {
            const auto* tracert = static_cast<const tracertOptions_t*>(record);
            options[0] = intOption("interval", tracert->interval);
            options[1] = intOption("hop_timeout", tracert->hopTimeout);
            return 2;
        }
        case TEST_TYPE_IPERF: {
            const auto* iperf = static_cast<const iperfOptions_t*>(record);
            options[0] = intOption("interval", iperf->interval);
            options[1] = intOption("iperf_time", iperf->duration);
            options[2] = intOption("parallel_streams", iperf->parallelStreams);
            return 3;
        }
        case TEST_TYPE_SPEED: {
            const auto* speed = static_cast<const speedOptions_t*>(record);
            options[0] = intOption("interval", speed->interval);
            options[1] = intOption("timeout", speed->timeout);
            options[2] = boolOption("secure", speed->secure);
            return 3;
        }
        case TEST_TYPE_VOIP: {
            const auto* voip = static_cast<const voipOptions_t*>(record);
            options[0] = intOption("interval", voip->interval);
            options[1] = intOption("voip_time", voip->callTime);
            return 2;
        }
        case TEST_TYPE_PATH: {
            const auto* path = static_cast<const pathOptions_t*>(record);
            options[0] = intOption("interval", path->interval);
            options[1] = intOption("num_flows", path->numFlows);
            return 2;
        }
        default:
            return -1;
    }
}

// The comparison itself; called with the node's read lock held.
int compareOptions(const TestStateListNode* node, const char* testJsonString, const char* shown) {
    const char* name = "checkOptionsChange";
    if (node->testOptions == nullptr) {
        logPrint(0, "*%s:%d: test->testOptions == NULL for testID: %d\n", name, __LINE__, node->id);
        return -1;
    }
    if (node->type == TEST_TYPE_PING) {
        // The executor was chosen from the first command; a later "ping_type" must
        // still be an integer.
        int pingType = 0;
        if (getIntOptionJson(&pingType, "ping_type", testJsonString) == -1) {
            logPrint(0, "*%s: getIntOptionJson failed for %s (command: \"%s\")\n", name, "ping_type", shown);
            return -1;
        }
    }
    ComparedOption options[COMPARED_OPTIONS_MAX];
    int count = comparedOptions(node, options);
    if (count < 0) {
        logPrint(0, "*%s: invalid test_type: %d\n", name, node->type);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const ComparedOption& option = options[i];
        int rc = 0;
        const char* failure = nullptr;
        switch (option.kind) {
            case ComparedOption::INT:
                rc = optionsCompareInt(option.key, option.intValue, testJsonString, shown);
                failure = "*%s: optionsCompareInt failed for %s (command: \"%s\")\n";
                break;
            case ComparedOption::STR:
                rc = optionsCompareStr(option.key, option.strValue, testJsonString, shown);
                failure = "*%s: optionsCompareStr failed for %s (command: \"%s\")\n";
                break;
            case ComparedOption::BOOL:
                rc = optionsCompareBool(option.key, option.boolValue, testJsonString, shown);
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

// The option members of a 1310 into `extras` and the log line about the test. The
// length the members need (cut when it reaches `size`), or -1 when they cannot be made.
int formatStateExtras(char* extras, size_t size, int testType, int testID, int state, const void* record) {
    const char* name = "sendStateCommand";
    extras[0] = '\0';
    int written = 0;
    char* target = nullptr;
    auto threeMembers = [&](const char* timeoutKey, int interval, int timeout, const char* targetKey,
                            const char* text) {
        target = jsonEscapeText(text);
        if (target == nullptr) return -1;
        return std::snprintf(extras, size, ",\"%s\":%d,\"%s\":%d,\"%s\":\"%s\"", "interval", interval, timeoutKey,
                             timeout, targetKey, target);
    };
    auto shown = [](const char* text) { return text != nullptr ? text : ""; };
    switch (testType) {
        case TEST_TYPE_PING: {
            const auto* o = static_cast<const pingOptions_t*>(record);
            target = jsonEscapeText(o->target);
            if (target == nullptr) return -1;
            written = std::snprintf(extras, size, ",\"%s\":%d,\"%s\":%d,\"%s\":\"%s\",\"%s\":%d,\"%s\":%d", "interval",
                                    o->interval, "timeout", o->timeout, "target", target, "data_size", o->dataSize,
                                    "dont_fragment", o->dontFragment != 0 ? 1 : 0);
            logPrint(0,
                     "%s:       Ping: state: %d, id: %4d, interval: %3d, timeout: %2d, dataSize: %4d, df: %d, "
                     "target: %s\n",
                     name, state, testID, o->interval, o->timeout, o->dataSize, o->dontFragment != 0 ? 1 : 0,
                     shown(o->target));
            break;
        }
        case TEST_TYPE_DNS: {
            const auto* o = static_cast<const dnsOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->timeout, "target", o->target);
            logPrint(0, "%s:        DNS: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
                     name, state, testID, o->interval, o->timeout, shown(o->target));
            break;
        }
        case TEST_TYPE_HTTP: {
            const auto* o = static_cast<const httpOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->timeout, "target", o->target);
            logPrint(0, "%s:       HTTP: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
                     name, state, testID, o->interval, o->timeout, shown(o->target));
            break;
        }
        case TEST_TYPE_TRACEROUTE: {
            const auto* o = static_cast<const tracertOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->hopTimeout, "target", o->target);
            logPrint(0, "%s: Traceroute: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
                     name, state, testID, o->interval, o->hopTimeout, shown(o->target));
            break;
        }
        case TEST_TYPE_IPERF: {
            const auto* o = static_cast<const iperfOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->duration, "target", o->target);
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s:      Iperf: state: %d, id: %4d, interval: %3d, duration: %2d,                       target: %s\n",
                     name, state, testID, o->interval, o->duration, shown(o->target));
            break;
        }
        case TEST_TYPE_PORT: {
            const auto* o = static_cast<const portOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->timeout, "target", o->target);
            logPrint(0, "%s:       Port: state: %d, id: %4d, interval: %3d, timeout: %2d, flags:%-16s target: %s:%d\n",
                     name, state, testID, o->interval, o->timeout, o->flags != nullptr ? o->flags : "(null)",
                     shown(o->target), o->port);
            break;
        }
        case TEST_TYPE_SPEED: {
            const auto* o = static_cast<const speedOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->timeout, "server", o->server);
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s:      Speed: state: %d, id: %4d, interval: %3d, timeout: %2d,                        server: %s\n",
                     name, state, testID, o->interval, o->timeout, shown(o->server));
            break;
        }
        case TEST_TYPE_VOIP: {
            const auto* o = static_cast<const voipOptions_t*>(record);
            written = threeMembers("timeout", o->interval, o->callTime, "target", o->target);
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s:       VoIP: state: %d, id: %4d, interval: %3d, duration: %2d,                       target: %s\n",
                     name, state, testID, o->interval, o->callTime, shown(o->target));
            break;
        }
        case TEST_TYPE_PATH: {
            const auto* o = static_cast<const pathOptions_t*>(record);
            written = threeMembers("num_flows", o->interval, o->numFlows, "target", o->target);
            logPrint(0, "%s:       Path: state: %d, id: %4d, interval: %3d, flows:   %2d,                        target: %s\n",
                     name, state, testID, o->interval, o->numFlows, shown(o->target));
            break;
        }
        case TEST_TYPE_CAPTURE: {
            const auto* o = static_cast<const captureOptions_t*>(record);
            constexpr size_t CHANNELS_TEXT_MAX = 304;
            char channels[CHANNELS_TEXT_MAX + 1] = "";
            size_t used = 0;
            for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
                if (o->channels[i] == 0) continue;
                int n = std::snprintf(channels + used, sizeof channels - used, "%s%d", used > 0 ? "," : "",
                                      o->channels[i]);
                if (n < 0 || used + static_cast<size_t>(n) >= sizeof channels) break;
                used += static_cast<size_t>(n);
            }
            logPrint(0, "%s:    Capture: state: %d, id: %4d, duration: %3d sec, hopping: %3d msec, channels: %s\n", name,
                     state, testID, o->duration, o->hoppingInterval, channels);
            break;
        }
        default:
            logPrint(0, "*%s: invalid test_type: %d\n", name, testType);
            break;
    }
    std::free(target);
    return written;
}

}  // namespace

// ---- Decoders.

int getCommandStateTestIDTestType(const char* jsonString, int* command, int* state, int* testID, int* testType) {
    static const char* const keys[] = {"command", "test_state", "qv_test_id", "test_type"};
    long long values[4] = {};
    bool found[4] = {};
    if (decodeMembers(jsonString, keys, values, found, 4, "getCommandStateTestIDTestType", COMMAND_DECODER) != 0) {
        return 1;
    }
    takeInt(command, values[0], found[0]);
    takeInt(state, values[1], found[1]);
    takeInt(testID, values[2], found[2]);
    takeInt(testType, values[3], found[3]);
    return 0;
}

int getTestID(int* testID, const char* testJsonString) {
    static const char* const keys[] = {"qv_test_id"};
    long long value = 0;
    bool found = false;
    if (decodeMembers(testJsonString, keys, &value, &found, 1, "getTestID", TEST_DECODER) != 0) return 1;
    takeInt(testID, value, found);
    return 0;
}

int getTestType(int* testType, const char* testJsonString) {
    static const char* const keys[] = {"test_type"};
    long long value = 0;
    bool found = false;
    if (decodeMembers(testJsonString, keys, &value, &found, 1, "getTestType", TEST_DECODER) != 0) return 1;
    takeInt(testType, value, found);
    return 0;
}

int getCommandTimestampTestTypeJson(int* command, uint64_t* timestamp, int* testType, const char* message) {
    const char* start = message != nullptr ? std::strchr(message, '{') : nullptr;
    if (start == nullptr) return 1;
    static const char* const keys[] = {"command", "timestamp", "test_type"};
    long long values[3] = {};
    bool found[3] = {};
    JsonReadFailure failure;
    if (readIntegerMembers(start, keys, values, found, 3, &failure) != 0) {
        if (failure.notObject) {
            logPrint(0, "*%s: test string is not a json object: %s\n", "getCommandTimestampTestTypeJson", message);
        }
        return 1;
    }
    takeInt(command, values[0], found[0]);
    if (found[1]) *timestamp = static_cast<uint64_t>(values[1]);
    takeInt(testType, values[2], found[2]);
    return 0;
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

int validateTimestamp(uint64_t seconds, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    const char* name = "validateTimestamp";
    if (seconds >= SERVER_TIME_MIN_SECONDS && seconds <= SERVER_TIME_MAX_SECONDS) return 0;
    char text[VALIDATION_TEXT_SIZE];
    auto value = static_cast<unsigned long long>(seconds);
    int n = std::snprintf(text, sizeof text, "*%s: Invalid timestamp: %llu", name, value);
    bool formatted = fits(n, sizeof text);
    reportInvalid(text, formatted, "Invalid timestamp", outputBuffer, globalThreadState, name);
    if (formatted) {
        logPrint(0, "%s\n", text);
    } else {
        logPrint(0, "*%s: Invalid timestamp: %llu\n", name, value);
    }
    return -1;
}

// ---- Options comparison.

int checkOptionsChange(TestStateListNode* node, const char* testJsonString) {
    const char* name = "checkOptionsChange";
    if (node == nullptr) {
        logPrint(0, "*%s:%d: test == NULL\n", name, __LINE__);
        return -1;
    }
    // The executor replaces or frees its options only under the node's write lock.
    int rc = pthread_rwlock_rdlock(&node->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_rdlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
    char* masked = nullptr;
    const char* shown = loggableText(testJsonString != nullptr ? testJsonString : "", &masked);
    int result = compareOptions(node, testJsonString, shown);
    std::free(masked);
    rc = pthread_rwlock_unlock(&node->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", name, __LINE__, errorText(rc));
        return -1;
    }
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

// Releases the list read lock; -1 (logged) on failure, else `result`.
int releaseList(TestStateList* list, int result, const char* callerName) {
    int rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_rwlock_unlock failed: %s\n", callerName, errorText(rc));
        return -1;
    }
    return result;
}

// The steps of findAndSendTestState once the node is found.
int sendFoundTestState(TestStateListNode* node, int agentID, const char* testJsonString, SharedBuffer* outputBuffer) {
    const char* name = "findAndSendTestState";
    int changed = checkOptionsChange(node, testJsonString);
    if (changed < 0) {
        logPrint(0, "*%s: checkOptionsChange failed\n", name);
        return -1;
    }
    if (changed == 1) {
        logPrint(0, "%s: changing state (1) of testID/type: %d/%d to state: %d\n", name, node->id, node->type,
                 STATE_CHANGE_OPTIONS);
        if (setTestStateCommand(node, STATE_CHANGE_OPTIONS, testJsonString) != 0) {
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
int setFoundTestState(TestStateListNode* node, int state, int agentID, const char* testJsonString,
                      SharedBuffer* outputBuffer) {
    const char* name = "findAndSetTestState";
    int changed = checkOptionsChange(node, testJsonString);
    if (changed < 0) {
        logPrint(0, "*%s: checkOptionsChange failed\n", name);
        return -1;
    }
    if (changed == 1) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: changing state (1) of testID/type: %d/%d to state: %d\n", name, node->id,
                 node->type, STATE_CHANGE_OPTIONS);
        if (setTestStateCommand(node, STATE_CHANGE_OPTIONS, testJsonString) != 0) {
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
    if (setTestStateCommand(node, state, testJsonString) != 0) {
        logPrint(0, "*%s:%d: setTestStateCommand failed\n", name, __LINE__);
        return -1;
    }
    return 1;
}

}  // namespace

int findAndSendTestState(TestStateList* list, int testID, int testType, int agentID, const char* testJsonString,
                         SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    const char* name = "findAndSendTestState";
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, errorText(rc));
        return -1;
    }
    int result = 0;
    if (list->head == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: No current tests running\n", name);
    } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
        result = sendFoundTestState(node, agentID, testJsonString, outputBuffer);
    }
    return releaseList(list, result, name);
}

int findAndSetTestState(TestStateList* list, int state, int testID, int testType, int agentID,
                        const char* testJsonString, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    const char* name = "findAndSetTestState";
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, errorText(rc));
        return -1;
    }
    int result = 0;
    if (list->head == nullptr) {
        logPrint(0, "*%s: No current tests running\n", name);
    } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
        result = setFoundTestState(node, state, agentID, testJsonString, outputBuffer);
    }
    return releaseList(list, result, name);
}

int findAndStopTestState(TestStateList* list, int testID, int testType, int agentID, SharedBuffer* outputBuffer) {
    const char* name = "findAndStopTestState";
    int result = 0;
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_rwlock_rdlock failed: %s\n", name, errorText(rc));
        result = -1;
    } else {
        if (list->head == nullptr) {
            logPrint(0, "*%s: No current tests running\n", name);
            result = -1;
        } else if (TestStateListNode* node = findNode(list, testID, testType); node != nullptr) {
            logPrint(0, "%s: changing state of testID/type: %d/%d\n", name, testID, testType);
            if (setTestState(node, STATE_STOPPED) == 0) {
                // The test's own thread reports the final 301.
                return releaseList(list, 1, name);
            }
            logPrint(0, "*%s: setTestState failed\n", name);
            result = -1;
        }
        result = releaseList(list, result, name);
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
    static thread_local char extras[MESSAGE_BUFFER_SIZE];
    static thread_local char message[MESSAGE_BUFFER_SIZE];
    extras[0] = '\0';
    int extrasLength = 0;
    if (testOptions != nullptr) {
        extrasLength = formatStateExtras(extras, sizeof extras, testType, testID, state, testOptions);
    }
    int wireType = testType == TEST_TYPE_PORT ? TEST_TYPE_PING : testType;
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
    static thread_local char message[MESSAGE_BUFFER_SIZE];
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
