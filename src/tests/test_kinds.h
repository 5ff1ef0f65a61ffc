#pragma once

// What the agent does differently for each test type, one row per type: its types on
// the wire, its executor, its options record (reader, release, target, ad hoc flag),
// the options a change command is compared on, and the option members and log line of
// its state message. Adding a test type is one row here and its executor's file pair.

#include <jansson.h>

#include <cstddef>

#include "tests/test_list.h"

struct TestThreadData;

// One option of a running test's record that a change command may alter.
struct ComparedOption {
    enum Kind { INT, STR, BOOL } kind;
    const char* key;
    int intValue;
    const char* strValue;
    unsigned char boolValue;
};

constexpr int COMPARED_OPTIONS_MAX = 7;

struct TestKindRow {
    int type;       // the agent's own type (TEST_TYPE_PORT for the port test)
    int wireType;   // test_type of its messages and of its node
    TestKind kind;  // tells ping and port apart among type-1 nodes
    // The executor (0, or nonzero when it failed) and the line logged when it fails. A
    // type without an executor ends at once as a test whose executor failed.
    int (*execute)(TestThreadData* data);
    const char* executeFailed;
    // The options record: its size, its reader (fills a zeroed record from a test
    // command; 0, or 1 when invalid) and its release; null reader and release for a type
    // whose executor does not exist.
    size_t optionsSize;
    int (*readOptions)(void* record, const json_t* command);
    void (*releaseOptions)(void* record);
    const char* recordName;  // the record's type, for the diagnostics
    // The record's target (null when the type has none) and its ad hoc flag (null: the
    // type cannot be asked).
    const char* (*target)(const void* record);
    bool (*adHoc)(const void* record);
    // The options a change command is compared on, in their order; the count. Null for
    // a type whose running options never change.
    int (*comparedOptions)(const void* record, ComparedOption* options);
    // The option members of a 1310 into `extras` (cut at `size`) and the log line about
    // the test: the length the members need, or -1 when they cannot be made.
    int (*stateExtras)(char* extras, size_t size, int testID, int state, const void* record);
    // A pause-all never waits for such a test.
    bool runsThroughPauseAll;
};

// The row of the agent's test type (1 to 10, 6 being the port test); null for another.
const TestKindRow* testKindRow(int type);
// The row of a node's type and kind: a type-1 node is the port test when its kind says
// so and the ping test otherwise; null for 6 (not a type of its own on the wire) and
// unknown types.
const TestKindRow* testKindRowOfNode(int type, TestKind kind);
// Every row, in the order of their types; `count` receives their number.
const TestKindRow* testKindRows(size_t* count);
