#pragma once

#include <pthread.h>

// Message codes: bits 0-7 an error number (0 none), bits 8-15 the message level.
constexpr int LOG_LEVEL_VERBOSE = 256;

struct LoggingLevelType {
    int level;
    pthread_rwlock_t lock;
};

// The one process-wide logging level; it lives as long as the process.
extern LoggingLevelType* g_LoggingLevel;

int logPrint(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logPrintBanner(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

int getLoggingLevel(int* level);
int setLoggingLevel(int level);

LoggingLevelType* loggingLevelTypeInit();
int loggingLevelTypeDestroy(LoggingLevelType** loggingLevel);

struct GlobalThreadState;
struct TestStateList;

struct UpdateLoggingThreadData {
    TestStateList** testStateList;
    GlobalThreadState* globalThreadState;
};

UpdateLoggingThreadData* updateLoggingThreadDataInit(TestStateList** testStateList,
                                                     GlobalThreadState* globalThreadState);
void* updateLoggingLevel(void* arg);

// Length of the part of a format that can be handed to the logger without splitting
// a conversion: at most `limit` characters, cut before a trailing partial "%...".
size_t safeFormatCut(const char* format, size_t limit);
