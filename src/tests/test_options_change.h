#pragma once

// The change handler every test executor runs when the server changes a running test's
// options: the node's latest command is taken under the node's read lock, checked to be
// a JSON object, handed to the executor's own reader under the node's write lock, and
// the executor's command line is rebuilt after the lock.
//
// An executor's change handler fills a TestOptionsChange and calls changeTestOptions:
//
//     TestOptionsChange change{"changeXCommand"};
//     change.apply = [&](const json_t* command) {
//         XNumbers n{o->interval, o->timeout};
//         readIntegerMember(command, "interval", &n.interval, "...", change.name);
//         int result = storeIfInBounds(change.name, boundNumbers(&n), [&] { storeNumbers(o, n); });
//         *interval = o->interval;
//         return result;
//     };
//     change.rebuildName = "setXCommand";
//     change.rebuild = [&] { return setXCommand(command, o, globalThreadState); };
//     return changeTestOptions(node, change);

#include <jansson.h>

#include <cstddef>
#include <functional>

struct TestStateListNode;

struct TestOptionsChange {
    const char* name;  // the change handler, as its log lines name it
    // The verbose line that shows the command's text (the name, then the text).
    const char* commandLineFormat = "%s: jsonString: %s\n";
    // A level-0 line (the name, then the text) logged before the verbose one; null for none.
    const char* echoFormat = nullptr;
    // The text is logged with its secrets masked (loggableText).
    bool maskSecrets = false;
    // A node without a parsed command has its text parsed ("*<name>: json_loads failed:
    // ..." when it is no JSON); the text is then logged only when it is an object.
    bool parseText = false;
    // Reads the changed members of `command` into the executor's options, under the
    // node's write lock; 0, or 1 when a value was refused (it logs its own lines).
    std::function<int(const json_t* command)> apply = nullptr;
    // Rebuilds the executor's command line after the lock; nonzero is logged as
    // "*<name>: <rebuildName> failed". Null for an executor that rebuilds it elsewhere.
    const char* rebuildName = nullptr;
    std::function<int()> rebuild = nullptr;
};

// Runs one options change on `node`: 0, or 1 when the node's lock could not be taken
// ("*<name>: getTestJsonString failed" for the read lock; the write lock is taken
// silently), the command is no JSON object ("*<name>: invalid json object"), `apply`
// refused a value or the rebuild failed.
int changeTestOptions(TestStateListNode* node, const TestOptionsChange& change);

// Stores new option values when they lie within their bounds: calls `store` and
// returns 0, or logs "*<name>: option values out of bounds; the old values stay" and
// returns 1 (the old values stay).
int storeIfInBounds(const char* name, bool inBounds, const std::function<void()>& store);

// ---- Members the option parsers of several tests read alike (the parser of a new
// command and the change handler of a running test both use them).

// A test's "interval" and "timeout" in seconds, as read, before they are bounded.
struct IntervalTimeout {
    long long interval, timeout;
};

// Reads "interval" and "timeout" into `n`; a missing member leaves its value, one of
// another type too, logged as "*<name>: interval value is not an integer".
void readIntervalTimeout(const json_t* root, IntervalTimeout* n, const char* name);

// Values below 1 take their `defaults`; true when both then lie within `maxima`.
bool boundIntervalTimeout(IntervalTimeout* n, const IntervalTimeout& defaults, const IntervalTimeout& maxima);

// Stores values that passed boundIntervalTimeout.
void storeIntervalTimeout(const IntervalTimeout& n, int* interval, int* timeout);

// The "qv_test_id", "count" and "last_sequence" of a test command, as read.
struct TestCounters {
    long long testId = 1, count = 0, lastSequence = -1;
};

// Stores the counters: an id out of range becomes 1, a count out of range 0, and the
// sequence is the one after "last_sequence" (0 when out of range). False when
// "last_sequence" has no sequence after it (the options are then invalid).
bool storeTestCounters(const TestCounters& c, int* testId, int* count, int* sequence);

// Replaces *interfaceType with a copy of a string "interface_type" member; a missing
// member or one of another type leaves it.
void readInterfaceType(const json_t* root, char** interfaceType);

// ---- The command line an executor builds from its options.

// True when `target` is a host name or an address a tool's command line may carry (see
// isPingTarget); else false, logged with `name` as `emptyFormat` for a missing or empty
// target or as "*<name>: target "<target>" is not a host name or an address".
bool commandTargetUsable(const char* target, const char* name, const char* emptyFormat = "*%s: target was empty\n");

// Appends `piece` to the text in `command` (a buffer of `size` bytes); false, with the
// text left as it was, when it does not fit.
[[nodiscard]] bool appendCommandPiece(char* command, size_t size, const char* piece);

// Copies the command line `line` into `command`, a buffer of `size` bytes: true, or
// false when it does not fit, logged as "*<name>: the command line does not fit <size -
// 1> characters: <line>".
bool storeCommandLine(char* command, size_t size, const char* line, const char* name);

// Logs that `line` does not fit a command buffer of `size` bytes, as storeCommandLine
// does; false. For a builder whose piece did not fit: it refuses the command.
bool commandLineDoesNotFit(const char* line, size_t size, const char* name);
