#pragma once

#include <cerrno>
#include <cstdlib>

#include "core/logging.h"

// Allocates a zeroed thread record; logs "*<name>: malloc failed" with the error number
// and gives nothing on failure. The thread that receives it frees it with std::free.
template <class Record>
Record* newThreadRecord(const char* failureText) {
    auto* record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (record == nullptr) logPrint(errno, "%s", failureText);
    return record;
}

// A thread record that writes to the output buffer and works on the test list.
template <class Record, class Buffer, class List, class State>
Record* newListThreadRecord(const char* failureText, Buffer* outputBuffer, List* testStateList,
                            State* globalThreadState) {
    auto* record = newThreadRecord<Record>(failureText);
    if (record == nullptr) return nullptr;
    record->outputBuffer = outputBuffer;
    record->testStateList = testStateList;
    record->globalThreadState = globalThreadState;
    return record;
}

// Takes the global state out of a thread record and frees the record.
template <class Record>
auto takeThreadRecord(void* arg) {
    auto* record = static_cast<Record*>(arg);
    auto* globalThreadState = record->globalThreadState;
    std::free(record);
    return globalThreadState;
}
