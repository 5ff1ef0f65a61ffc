#pragma once

#include <cstddef>

#include "core/logging.h"
#include "core/thread_record.h"
#include "core/utilities.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

constexpr size_t SERVER_NAME_SIZE = 253;
constexpr size_t PORT_SIZE = 10;
constexpr size_t ENVIRONMENT_SIZE = 30;

// globalConnectionMethod: which transport carries the link.
constexpr int CONNECTION_METHOD_NONE = 0;
constexpr int CONNECTION_METHOD_WEBSOCKET = 1;     // the WebSocket link is up
constexpr int CONNECTION_METHOD_TCP_FALLBACK = 2;  // the WebSocket side gave up: TCP wanted
constexpr int CONNECTION_METHOD_TCP = 3;           // the TCP fallback link is up
constexpr int CONNECTION_METHOD_TCP_ENDING = 4;    // the TCP fallback reader ends; its writer too

// Copies one text of a link record; an empty or missing one is logged at level 1 with
// `emptyFormat` (which takes the caller's name) and leaves the field empty.
void copyLinkText(char* field, size_t size, const char* text, const char* emptyFormat, const char* callerName);

// Allocates a link thread record and fills what every link record holds: the two
// buffers, the test list, the global state and the environment. No environment gives
// nothing (logged), as does a failed allocation.
template <class Record>
Record* newLinkRecord(const char* callerName, const char* mallocFailure, const char* environment,
                      SharedBuffer* inputBuffer, SharedBuffer* outputBuffer, TestStateList* testStateList,
                      GlobalThreadState* globalThreadState) {
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "%s: environment input argument is NULL or empty\n", callerName);
        return nullptr;
    }
    auto* data = newListThreadRecord<Record>(mallocFailure, outputBuffer, testStateList, globalThreadState);
    if (data == nullptr) return nullptr;
    data->inputBuffer = inputBuffer;
    (void)Strncpy(data->environment, environment, sizeof data->environment, callerName);  // main's has this size
    return data;
}
