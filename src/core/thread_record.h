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

// Takes the global state out of a thread record and frees the record.
template <class Record>
auto takeThreadRecord(void* arg) {
    auto* record = static_cast<Record*>(arg);
    auto* globalThreadState = record->globalThreadState;
    std::free(record);
    return globalThreadState;
}
