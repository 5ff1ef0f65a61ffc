#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdio>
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

// Allocates a zeroed record with its mutex initialised; logs "*<name>: malloc failed"
// (with the error number) or "*<name>: pthread_mutex_init failed" and gives nothing on failure.
template <class Record>
Record* newLockedRecord(const char* name) {
    char failureText[96];
    std::snprintf(failureText, sizeof failureText, "*%s: malloc failed", name);
    auto* record = newThreadRecord<Record>(failureText);
    if (record == nullptr) return nullptr;
    if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", name);
        std::free(record);
        return nullptr;
    }
    return record;
}

// Destroys the record's mutex and frees it: 0, or 1 (record kept) while the mutex is held.
template <class Record>
int destroyLockedRecord(Record* record) {
    if (record == nullptr) return 0;
    if (pthread_mutex_destroy(&record->mutex) != 0) return 1;
    std::free(record);
    return 0;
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
