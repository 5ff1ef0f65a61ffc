#include "tests/test_options_change.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_list.h"

namespace {

// The node's latest command with a reference of the caller's, or null after its log line.
json_t* takeCommand(TestStateListNode* node, const TestOptionsChange& change) {
    const char* name = change.name;
    LockGuard guard(&node->lock, LockMode::Read, "getTestJsonString", __LINE__);
    if (!guard.held()) {
        logPrint(0, "*%s: getTestJsonString failed\n", name);
        return nullptr;
    }
    json_t* root = nullptr;
    if (change.parseText) {
        if (node->testJson != nullptr) {
            root = json_incref(node->testJson);
        } else {
            json_error_t error;
            root = json_loads(node->testJsonString, 0, &error);
            if (root == nullptr) {
                logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line,
                         error.text, node->testJsonString);
                return nullptr;
            }
        }
        if (json_is_object(root)) logPrint(LOG_LEVEL_VERBOSE, change.commandLineFormat, name, node->testJsonString);
        return root;
    }
    if (change.echoFormat != nullptr) logPrint(0, change.echoFormat, name, node->testJsonString);
    if (change.maskSecrets) {
        char* masked = nullptr;
        logPrint(LOG_LEVEL_VERBOSE, change.commandLineFormat, name, loggableText(node->testJsonString, &masked));
        std::free(masked);
    } else {
        logPrint(LOG_LEVEL_VERBOSE, change.commandLineFormat, name, node->testJsonString);
    }
    if (node->testJson != nullptr) root = json_incref(node->testJson);
    if (root == nullptr) logPrint(0, "*%s: invalid json object\n", name);
    return root;
}

}  // namespace

int changeTestOptions(TestStateListNode* node, const TestOptionsChange& change) {
    const char* name = change.name;
    json_t* root = takeCommand(node, change);
    if (root == nullptr) return 1;
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        json_decref(root);
        return 1;
    }
    int result = 0;
    {
        LockGuard guard(&node->lock, LockMode::Write, name, __LINE__, LOCK_SILENT);
        if (!guard.held()) {
            json_decref(root);
            return 1;
        }
        if (change.apply && change.apply(root) != 0) result = 1;
    }
    json_decref(root);
    if (change.rebuild && change.rebuild() != 0) {
        logPrint(0, "*%s: %s failed\n", name, change.rebuildName != nullptr ? change.rebuildName : "rebuild");
        result = 1;
    }
    return result;
}

int storeIfInBounds(const char* name, bool inBounds, const std::function<void()>& store) {
    if (!inBounds) {
        logPrint(0, "*%s: option values out of bounds; the old values stay\n", name);
        return 1;
    }
    store();
    return 0;
}

void readIntervalTimeout(const json_t* root, IntervalTimeout* n, const char* name) {
    readIntegerMember(root, "interval", &n->interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "timeout", &n->timeout, "*%s: timeout value is not an integer\n", name);
}

bool boundIntervalTimeout(IntervalTimeout* n, const IntervalTimeout& defaults, const IntervalTimeout& maxima) {
    if (n->interval < 1) n->interval = defaults.interval;
    if (n->timeout < 1) n->timeout = defaults.timeout;
    return n->interval <= maxima.interval && n->timeout <= maxima.timeout;
}

void storeIntervalTimeout(const IntervalTimeout& n, int* interval, int* timeout) {
    *interval = static_cast<int>(n.interval);
    *timeout = static_cast<int>(n.timeout);
}

bool storeTestCounters(const TestCounters& c, int* testId, int* count, int* sequence) {
    *testId = testIdOf(c.testId);
    *count = c.count < 0 || c.count > INT_MAX ? 0 : static_cast<int>(c.count);
    // Beyond INT_MAX there is no next sequence (and no overflow in the addition).
    long long next = c.lastSequence < INT_MAX ? c.lastSequence + 1 : 0;
    *sequence = next < 0 ? 0 : static_cast<int>(next);
    return c.lastSequence < INT_MAX;
}

bool commandTargetUsable(const char* target, const char* name, const char* emptyFormat) {
    if (target == nullptr || target[0] == '\0') {
        logPrint(0, emptyFormat, name);
        return false;
    }
    if (isPingTarget(target) == 0) {
        logPrint(0, "*%s: target \"%s\" is not a host name or an address\n", name, target);
        return false;
    }
    return true;
}

bool appendCommandPiece(char* command, size_t size, const char* piece) {
    size_t used = strnlen(command, size);
    size_t length = std::strlen(piece);
    if (used + length >= size) return false;
    std::memcpy(command + used, piece, length + 1);
    return true;
}

bool storeCommandLine(char* command, size_t size, const char* line, const char* name) {
    size_t length = std::strlen(line);
    if (length >= size) return commandLineDoesNotFit(line, size, name);
    std::memcpy(command, line, length + 1);
    return true;
}

bool commandLineDoesNotFit(const char* line, size_t size, const char* name) {
    logPrint(0, "*%s: the command line does not fit %d characters: %s\n", name, static_cast<int>(size - 1), line);
    return false;
}

void readInterfaceType(const json_t* root, char** interfaceType) {
    json_t* member = json_object_get(root, "interface_type");
    if (member != nullptr && json_is_string(member)) getStringOption(interfaceType, "interface_type", member);
}
