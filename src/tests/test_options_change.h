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
