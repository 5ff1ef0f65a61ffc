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

#include <cstddef>
#include <cstdint>

struct GlobalThreadState;
struct TestStateList;
struct json_t;

// The logging level file's values; absent or mistyped members read as 0.
struct LoggingLevelInformation {
    int level;
    int duration;
    uint64_t start_epoch;
    uint64_t stop_epoch;
    uint8_t log_once;
};

// The logging level file in use (the one under /usr/local/quorvia/ first), or nullptr.
const char* loggingLevelFilePath();
// Reads the logging level file: 0 when read or absent (all values 0), -1 when unusable.
int readLoggingLevelInformation(LoggingLevelInformation* information);
// The same for a given file; a null path reads as no file.
int readLoggingLevelInformationFile(const char* path, LoggingLevelInformation* information);
// The same for the file's content parsed already (`root`, which the caller keeps).
int readLoggingLevelInformationValue(const json_t* root, LoggingLevelInformation* information);

// Logs the main values of the global state and the running tests; 0.
int logDiagnostics(TestStateList* testStateList, GlobalThreadState* globalThreadState);

// What the logging level thread keeps from one turn to the next.
struct LoggingLevelControl {
    int applied;       // the last level taken from the file
    int wanted;        // the level the file, window and duration ask for
    int elapsed;       // seconds of the file's duration used so far
    bool diskAllowed;  // false while the log partition is short of space
};

struct LoggingTurnContext {
    TestStateList** testStateList;
    GlobalThreadState* globalThreadState;
    void (*removeLoggingLevelFile)();
};

constexpr int LOGGING_TURN_SECONDS = 5;
constexpr uint64_t LOG_PARTITION_MIN_FREE_BYTES = 100000000;
constexpr double LOG_PARTITION_MIN_FREE_PERCENT = 5.0;
extern const char* const AGENT_LOG_PATH;

void loggingLevelControlInit(LoggingLevelControl* control);
// One turn's use of the file's values at `nowSeconds`.
void applyLoggingLevelInformation(LoggingLevelControl* control, const LoggingLevelInformation& information,
                                  uint64_t nowSeconds, const LoggingTurnContext& context);
// One turn's disk check; sizes of 0 (unreadable) change nothing.
void applyLogPartitionSpace(LoggingLevelControl* control, const char* path, uint64_t freeBytes, uint64_t sizeBytes);
// Removes the logging level file (log once), making "/" writable for it when needed.
void removeLoggingLevelFile();

struct UpdateLoggingThreadData {
    TestStateList** testStateList;
    GlobalThreadState* globalThreadState;
};

UpdateLoggingThreadData* updateLoggingThreadDataInit(TestStateList** testStateList,
                                                     GlobalThreadState* globalThreadState);
enum class DutyTurn;
// The logging level file's duty (every LOGGING_TURN_SECONDS on the duty grid): its record
// made from `data` (which it frees), its turn and its end.
void* updateLoggingLevelDutyInit(UpdateLoggingThreadData* data);
DutyTurn updateLoggingLevelTurn(void* duty);
void updateLoggingLevelEnd(void* duty);

// Length of the part of a format that can be handed to the logger without splitting
// a conversion: at most `limit` characters, cut before a trailing partial "%...".
size_t safeFormatCut(const char* format, size_t limit);
