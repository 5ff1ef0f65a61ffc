#pragma once

// What the writer threads keep so that results produced during an outage can be sent
// again once the link is back: the outage window files, the ring of recent messages, the counter that
// lets one replay run at a time, and the log rotation thread.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ChildThreadExit;
struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t TIMESTAMP_FILE_PATH_SIZE = 100;
constexpr const char* START_TIMESTAMP_FILE = "/var/log/quorvia/quorvia-agent_startimestamp.txt";
constexpr const char* STOP_TIMESTAMP_FILE = "/var/log/quorvia/quorvia-agent_stoptimestamp.txt";

constexpr int LOST_STRINGS_ENTRIES = 500;
constexpr size_t LOST_STRINGS_ENTRY_SIZE = 32768;

constexpr size_t ROTATE_COMMAND_SIZE = 100;
constexpr size_t AGENT_LOG_PATH_SIZE = 260;
constexpr uint64_t AGENT_LOG_ROTATE_BYTES = 10485760;
constexpr const char* AGENT_LOGROTATE_CONF = "/etc/quorvia/quorvia-agent_logrot";
constexpr const char* AGENT_LOGROTATE_CONF_LOCAL = "/usr/local/quorvia/quorvia-agent_logrot";

// One file holding one "%llu\n" line of epoch milliseconds; the mutex serialises its
// readers and writers within the process.
struct TimestampFile {
    char path[TIMESTAMP_FILE_PATH_SIZE];
    pthread_mutex_t mutex;
};

TimestampFile* timestampFileInit(const char* path);
// 0 (also for no record), 1 when the mutex cannot be destroyed (the record is kept).
int timestampFileDestroy(TimestampFile* timestampFile);
// Replaces the file (through "<path>.temp") with "%llu\n". 0; 1 when the file could not
// be written; -1 for no record or a lock failure.
int writeTimestampFile(TimestampFile* timestampFile, uint64_t value);
// The first line as a decimal number (0 for an empty file). 0; 1 when the file cannot
// be opened or closed; -1 for no record or a lock failure.
int readTimestampFile(TimestampFile* timestampFile, uint64_t* value);

// How long the ring keeps an entry while no replay runs: the ring pass looks back 30 s
// before an outage's first message, which may have waited in the output buffer before
// the writer took it. An older entry can serve no replay and is freed.
constexpr uint64_t LOST_STRINGS_KEEP_MS = 120000;

// The ring of the last LOST_STRINGS_ENTRIES messages a writer took in its sending state.
// Entry n goes to slot n modulo LOST_STRINGS_ENTRIES, each held at its own length (at
// most LOST_STRINGS_ENTRY_SIZE with its terminator). The mutex guards the slots: the
// replay copies an entry out under it.
struct LostStringsBuffer {
    pthread_mutex_t mutex;
    int count;                                // entries ever added
    size_t heldBytes;                         // bytes the entries hold
    char* entries[LOST_STRINGS_ENTRIES];      // null for a slot never written or freed
    uint64_t takenMs[LOST_STRINGS_ENTRIES];   // when each entry was added (monotonic)
};

LostStringsBuffer* lostStringsBufferInit(const char* callerName);
void lostStringsBufferDestroy(LostStringsBuffer* ring);
// Formats one entry ("<format>" with the writer's name, the queued count and the
// message, cut to LOST_STRINGS_ENTRY_SIZE - 1 bytes) into the next slot. A message
// already marked "lost":1 (a replayed copy, which the ring pass never sends again) is
// not kept and takes no slot. 0, or -1 when it could not be formatted, stored or locked
// (the slot keeps its entry).
int addLostStringsEntry(LostStringsBuffer* ring, const char* format, const char* writerName, int queued,
                        const char* message) __attribute__((format(printf, 2, 0)));
// Frees the entries added more than `keepMs` ago on the monotonic clock (their slots
// read as never written). Only while no replay runs: a running one may still need them.
// The number of entries freed, or -1.
int pruneLostStringsEntries(LostStringsBuffer* ring, uint64_t keepMs);
// Copies the entry of slot `slot` into `copy` (LOST_STRINGS_ENTRY_SIZE bytes; an empty
// text for a slot never written). 0 or -1.
int copyLostStringsEntry(LostStringsBuffer* ring, int slot, char* copy);
// The bytes the ring's entries hold (0 for no ring).
size_t lostStringsBufferBytes(LostStringsBuffer* ring);

// Number of replays running for one writer.
struct LostStringsThreadCounter {
    int count;
    pthread_mutex_t mutex;
};

LostStringsThreadCounter* lostStringsThreadCounterInit();
int lostStringsThreadCounterDestroy(LostStringsThreadCounter* counter);
int incrementLostStringsThreadCounter(LostStringsThreadCounter* counter);
int decrementLostStringsThreadCounter(LostStringsThreadCounter* counter);
// The count, or -1 on a lock failure.
int getLostStringsThreadCounter(LostStringsThreadCounter* counter);

// A log rotation's in-progress flag, shared by whoever starts rotations and the
// rotation threads, so that neither outlives it.
struct RotationFlag {
    std::atomic<int> inProgress;
    std::atomic<int> references;
};

RotationFlag* rotationFlagNew();
void rotationFlagRelease(RotationFlag* flag);

struct RotateLogThreadData {
    char rotateCommand[ROTATE_COMMAND_SIZE];
    RotationFlag* flag;  // a reference of its own, released by the thread
    GlobalThreadState* globalThreadState;
};

RotateLogThreadData* rotateLogThreadDataInit(const char* rotateCommand, RotationFlag* flag,
                                             GlobalThreadState* globalThreadState);
// The rotation thread, started with startCountedThread; it detaches itself.
void* rotateLog(void* arg);

// The writers' rotation command: "logrotate <file>" for the first of the two rotation
// configuration files that exists. 0, or -1 when neither exists (logged with
// `callerName`).
int chooseAgentLogRotateCommand(char* command, size_t size, const char* callerName);

// What a writer keeps about outages, shared with the replay it starts: either may end
// first, so the record goes only with its last reference.
struct OutageRecord {
    std::atomic<int> references;
    std::atomic<int> sendingState;    // 1 while no outage is recorded
    std::atomic<int> fillWarning;     // 1 after the 70% warning, until the 20% one
    std::atomic<uint64_t> windowStop;  // end of the window to replay
    LostStringsBuffer* ring;          // null when it could not be allocated
    LostStringsThreadCounter* replayCounter;
    ChildThreadExit* replayStop;      // set when the writer ends
    TimestampFile* startFile;         // environment "prod" only
    TimestampFile* stopFile;          // environment "prod" only
    char agentLogPath[AGENT_LOG_PATH_SIZE];
};

// A new record for the writer `writerName`; with `prod` the two window files and the
// agent log path. Failures of its parts are logged and leave those parts out.
OutageRecord* outageRecordInit(const char* writerName, bool prod);
// Drops one reference; the last one destroys the parts (failures logged with `callerName`).
void outageRecordRelease(OutageRecord* record, const char* callerName);

// The replay thread's record. It holds a reference of its own to the writer's outage
// record (window stop, flags, counter, start file, ring, agent log path, stop flag), so
// that the replay never reads what its writer has already let go.
struct LostStringsThreadData {
    SharedBuffer* outputBuffer;
    uint64_t windowStart;  // epoch ms
    OutageRecord* record;
    int lostInterval;      // ms between two re-sent messages
    GlobalThreadState* globalThreadState;
};

// A new record taking a reference to `record`; nullptr when the record has no ring or
// no memory is left. lostStringsThreadDataFree gives both back.
LostStringsThreadData* lostStringsThreadDataInit(SharedBuffer* outputBuffer, uint64_t windowStart, OutageRecord* record,
                                                 int lostInterval, GlobalThreadState* globalThreadState);
void lostStringsThreadDataFree(LostStringsThreadData* data);

// The replay thread, started with startCountedThread after the writer's counter was
// raised; it detaches itself, frees its record and lowers both counts at its end.
void* lostStrings(void* arg);

// The character right after the first "lost": of `message` ('1' for a replayed copy),
// or '\0' when the message has no such member.
char getLostFlag(const char* message);

// Sets the value right after the first "lost": of `message` to '1' ("lost":0 becomes
// "lost":1, the length unchanged). 0 when marked; 1 when the token is missing or ends
// the text.
int setLostFlag(char* message);

// Starts the replay of the window [windowStart, record->windowStop]: the counter is
// raised before the thread starts and lowered again when it cannot start. 0 when
// started, -1 when not (nothing is counted then).
int startLostStrings(OutageRecord* record, SharedBuffer* outputBuffer, uint64_t windowStart, int lostInterval,
                     GlobalThreadState* globalThreadState);
