#include "core/lost_results.h"

#include <cerrno>
#include <fcntl.h>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <pthread.h>
#include <sys/stat.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/file_rewrite.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "communication/wire_protocol.h"

// ---------------------------------------------------------------------------
// Timestamp files
// ---------------------------------------------------------------------------

TimestampFile* timestampFileInit(const char* path) {
    auto* record = newLockedRecord<TimestampFile>("timestampFileInit");
    if (record == nullptr) return nullptr;
    (void)Strncpy(record->path, path, sizeof record->path, "timestampFileInit");  // the constant paths fit
    return record;
}

int timestampFileDestroy(TimestampFile* record) { return destroyLockedRecord(record); }

namespace {

// Writes the file's new content into "<path>.temp", flushes it to disk and renames it
// over the file; on any failure the temporary file goes and the old file stays.
int replaceTimestampFile(const TimestampFile* record, uint64_t value) {
    const char* name = "writeTimestampFile";
    // The directory may be open to others: a name planted there is never written
    // through, and the old file is replaced by a rename, never opened for writing.
    TemporaryFile temporary;
    FILE* fp = nullptr;
    if (openTemporaryDirectory(record->path, &temporary, name) == PathWalk::Opened &&
        createTemporaryFile(&temporary)) {
        fp = temporaryStream(temporary);
    }
    if (fp == nullptr) {
        logPrint(errno, "*writeTimestampFile: fopen failed while opening %s", record->path);
        removeTemporaryFile(&temporary);
        return 1;
    }
    bool written = std::fprintf(fp, "%llu\n", static_cast<unsigned long long>(value)) > 0;
    if (!written) logPrint(0, "*%s: fprintf failed with %llu\n", name, static_cast<unsigned long long>(value));
    if (written && std::fflush(fp) != 0) {
        logPrint(errno, "*writeTimestampFile: flush failed for %s", temporary.path.c_str());
        written = false;
    }
    if (std::fclose(fp) != 0) {
        logPrint(0, "*%s: fclose failed while closing %s\n", name, record->path);
        written = false;
    }
    written = written && settleTemporaryFile(temporary, temporary.directory, false, name);
    if (written && !closeTemporaryFile(&temporary)) {
        logPrint(0, "*%s: fclose failed while closing %s\n", name, record->path);
        written = false;
    }
    if (written && !renameTemporaryFile(temporary)) {
        logPrint(errno, "*writeTimestampFile: rename failed for %s", record->path);
        written = false;
    }
    if (!written) {
        removeTemporaryFile(&temporary);
        return 1;
    }
    return 0;
}

}  // namespace

int writeTimestampFile(TimestampFile* record, uint64_t value) {
    const char* name = "writeTimestampFile";
    if (record == nullptr) {
        logPrint(0, "*%s: timestampFile == NULL\n", name);
        return -1;
    }
    LockGuard guard(&record->mutex, name, __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    int result = replaceTimestampFile(record, value);
    return guard.unlock() == 0 ? result : -1;
}

int readTimestampFile(TimestampFile* record, uint64_t* value) {
    const char* name = "readTimestampFile";
    if (record == nullptr) {
        logPrint(0, "*%s: timestampFile == NULL\n", name);
        return -1;
    }
    LockGuard guard(&record->mutex, name, __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    int result = 0;
    FILE* fp = openStateStream(record->path, name);
    if (fp == nullptr) {
        logPrint(errno, "*readTimestampFile: fopen failed while opening %s", record->path);
        result = 1;
    } else {
        char line[32] = {};
        uint64_t read = 0;
        if (std::fgets(line, sizeof line, fp) != nullptr) read = std::strtoull(line, nullptr, 10);
        *value = read;
        if (std::fclose(fp) != 0) {
            logPrint(0, "*%s: fclose failed while closing %s\n", name, record->path);
            result = 1;
        }
    }
    return guard.unlock() == 0 ? result : -1;
}

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

LostStringsBuffer* lostStringsBufferInit(const char* callerName) {
    auto* ring = static_cast<LostStringsBuffer*>(std::calloc(1, sizeof(LostStringsBuffer)));
    if (ring == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "*%s: calloc failed", callerName);
        logPrint(errno != 0 ? errno : ENOMEM, "%s", text);
        return nullptr;
    }
    if (pthread_mutex_init(&ring->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", callerName);
        std::free(ring);
        return nullptr;
    }
    return ring;
}

void lostStringsBufferDestroy(LostStringsBuffer* ring) {
    if (ring == nullptr) return;
    pthread_mutex_destroy(&ring->mutex);
    for (char* entry : ring->entries) std::free(entry);
    std::free(ring);
}

int addLostStringsEntry(LostStringsBuffer* ring, const char* format, const char* writerName, int queued,
                        const char* message) {
    if (ring == nullptr) return -1;
    // A replayed copy would only push an entry that a later replay may need out of the
    // ring, and hold memory for every outage.
    if (getLostFlag(message) == '1') return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Each entry is kept at its own length (at most an entry's size): a ring of
    // heartbeats costs what they hold, not 500 entries of the largest message.
    int length = std::snprintf(nullptr, 0, format, writerName, queued, message);
    if (length < 0) return -1;
    size_t size = std::min(static_cast<size_t>(length) + 1, LOST_STRINGS_ENTRY_SIZE);
    auto* entry = static_cast<char*>(std::malloc(size));
    if (entry == nullptr) return -1;
    std::snprintf(entry, size, format, writerName, queued, message);
#pragma GCC diagnostic pop
    LockGuard guard(&ring->mutex, "addLostStringsEntry", __LINE__, LOCK_SILENT);
    if (!guard.held()) {
        std::free(entry);
        return -1;
    }
    char*& slot = ring->entries[ring->count % LOST_STRINGS_ENTRIES];
    if (slot != nullptr) ring->heldBytes -= std::strlen(slot) + 1;
    std::free(slot);
    slot = entry;
    ring->takenMs[ring->count % LOST_STRINGS_ENTRIES] = getMonotonicMs();
    ring->heldBytes += size;
    ring->count = (ring->count + 1) % (LOST_STRINGS_ENTRIES * 1000);
    return 0;
}

int pruneLostStringsEntries(LostStringsBuffer* ring, uint64_t keepMs) {
    if (ring == nullptr) return -1;
    uint64_t now = getMonotonicMs();
    LockGuard guard(&ring->mutex, "pruneLostStringsEntries", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    // From the oldest slot (the next one to be written) on: the first entry young enough
    // to keep ends the walk, since every later one was added after it.
    int freed = 0;
    for (int n = 0; n < LOST_STRINGS_ENTRIES; ++n) {
        int slot = (ring->count + n) % LOST_STRINGS_ENTRIES;
        char*& entry = ring->entries[slot];
        if (entry == nullptr) continue;
        if (now - ring->takenMs[slot] <= keepMs) break;
        ring->heldBytes -= std::strlen(entry) + 1;
        std::free(entry);
        entry = nullptr;
        ++freed;
    }
    return freed;
}

int copyLostStringsEntry(LostStringsBuffer* ring, int slot, char* copy) {
    if (ring == nullptr || slot < 0 || slot >= LOST_STRINGS_ENTRIES) return -1;
    LockGuard guard(&ring->mutex, "copyLostStringsEntry", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    const char* entry = ring->entries[slot];
    if (entry == nullptr) {
        copy[0] = '\0';
        return 0;
    }
    std::memcpy(copy, entry, std::strlen(entry) + 1);
    return 0;
}

size_t lostStringsBufferBytes(LostStringsBuffer* ring) {
    if (ring == nullptr) return 0;
    LockGuard guard(&ring->mutex, "lostStringsBufferBytes", __LINE__, LOCK_SILENT);
    return guard.held() ? ring->heldBytes : 0;
}

// ---------------------------------------------------------------------------
// The replay counter
// ---------------------------------------------------------------------------

LostStringsThreadCounter* lostStringsThreadCounterInit() {
    return newLockedRecord<LostStringsThreadCounter>("lostStringsThreadCounterInit");
}

int lostStringsThreadCounterDestroy(LostStringsThreadCounter* counter) { return destroyLockedRecord(counter); }

namespace {

template <class Body>
int underCounterLock(LostStringsThreadCounter* counter, const char* name, Body body) {
    if (counter == nullptr) return -1;
    LockGuard guard(&counter->mutex, name, __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    int result = body();
    return guard.unlock() == 0 ? result : -1;
}

}  // namespace

int incrementLostStringsThreadCounter(LostStringsThreadCounter* counter) {
    return underCounterLock(counter, "incrementLostStringsThreadCounter", [&] {
        ++counter->count;
        return 0;
    });
}

int decrementLostStringsThreadCounter(LostStringsThreadCounter* counter) {
    return underCounterLock(counter, "decrementLostStringsThreadCounter", [&] {
        if (counter->count > 0) --counter->count;
        return 0;
    });
}

int getLostStringsThreadCounter(LostStringsThreadCounter* counter) {
    return underCounterLock(counter, "getLostStringsThreadCounter", [&] { return counter->count; });
}

// ---------------------------------------------------------------------------
// Log rotation
// ---------------------------------------------------------------------------

RotationFlag* rotationFlagNew() {
    auto* flag = static_cast<RotationFlag*>(std::calloc(1, sizeof(RotationFlag)));
    if (flag == nullptr) return nullptr;
    new (&flag->inProgress) std::atomic<int>(0);
    new (&flag->references) std::atomic<int>(1);
    return flag;
}

void rotationFlagRelease(RotationFlag* flag) {
    if (flag != nullptr && flag->references.fetch_sub(1) == 1) std::free(flag);
}

RotateLogThreadData* rotateLogThreadDataInit(const char* rotateCommand, RotationFlag* flag,
                                             GlobalThreadState* globalThreadState) {
    auto* data = static_cast<RotateLogThreadData*>(std::calloc(1, sizeof(RotateLogThreadData)));
    if (data == nullptr) {
        logPrint(errno, "*rotateLogThreadDataInit: malloc failed");
        return nullptr;
    }
    if (Strncpy(data->rotateCommand, rotateCommand, sizeof data->rotateCommand, "rotateLogThreadDataInit") != 0) {
        std::free(data);  // a cut command would run another one
        return nullptr;
    }
    flag->references.fetch_add(1);
    data->flag = flag;
    data->globalThreadState = globalThreadState;
    return data;
}

void* rotateLog(void* arg) {
    const char* name = "rotateLog";
    auto* data = static_cast<RotateLogThreadData*>(arg);
    logPrint(0, "%s: started!!\n", name);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed (error = %d)\n", name, rc);

    logPrint(0, "%s: rotateCommand: %s\n", name, data->rotateCommand);
    // "logrotate <configuration file>": one program and one argument, run without a shell.
    std::string command = data->rotateCommand;
    size_t space = command.find(' ');
    std::vector<std::string> argv{command.substr(0, space)};
    if (space != std::string::npos) argv.push_back(command.substr(space + 1));
    GlobalThreadState* gts = data->globalThreadState;
    CommandOptions options;
    options.stop = [gts] { return threadsMustStop(gts, "rotateLog"); };
    std::string output;
    int status = runCommand(argv, options, &output);
    if (status == COMMAND_FAILED) logPrint(errno != 0 ? errno : EIO, "*rotateLog: Popen failed");
    if (status == COMMAND_NOT_FOUND) logPrint(0, "*%s: command could not be run: %s\n", name, data->rotateCommand);
    if (!output.empty()) {
        std::string firstLine = output.substr(0, output.find('\n'));
        logPrint(0, "*%s: system failed: %s\n", name, firstLine.c_str());
    }

    data->flag->inProgress.store(0);
    rotationFlagRelease(data->flag);
    std::free(data);
    leaveCountedThread(gts, name);
    logPrint(0, "%s: exiting...\n", name);
    return nullptr;
}

int chooseAgentLogRotateCommand(char* command, size_t size, const char* callerName) {
    const char* conf = fileExists(AGENT_LOGROTATE_CONF)         ? AGENT_LOGROTATE_CONF
                       : fileExists(AGENT_LOGROTATE_CONF_LOCAL) ? AGENT_LOGROTATE_CONF_LOCAL
                                                                : nullptr;
    if (conf == nullptr) {
        logPrint(0, "*%s: \"%s\" and \"%s\" not found\n", callerName, AGENT_LOGROTATE_CONF, AGENT_LOGROTATE_CONF_LOCAL);
        command[0] = '\0';
        return -1;
    }
    std::snprintf(command, size, "logrotate %s", conf);
    return 0;
}

// ---------------------------------------------------------------------------
// The writer's outage record
// ---------------------------------------------------------------------------

OutageRecord* outageRecordInit(const char* writerName, bool prod) {
    auto* record = static_cast<OutageRecord*>(std::calloc(1, sizeof(OutageRecord)));
    if (record == nullptr) {
        logPrint(errno, "*%s: malloc failed", writerName);
        return nullptr;
    }
    new (&record->references) std::atomic<int>(1);
    new (&record->sendingState) std::atomic<int>(0);
    new (&record->fillWarning) std::atomic<int>(0);
    new (&record->windowStop) std::atomic<uint64_t>(0);
    if (prod) {
        (void)Strncpy(record->agentLogPath, AGENT_LOG_PATH, sizeof record->agentLogPath, writerName);  // fits
        record->startFile = timestampFileInit(START_TIMESTAMP_FILE);
        if (record->startFile == nullptr) {
            logPrint(0, "*%s: timestampFileInit failed for file: %s\n", writerName, START_TIMESTAMP_FILE);
        }
        record->stopFile = timestampFileInit(STOP_TIMESTAMP_FILE);
        if (record->stopFile == nullptr) {
            logPrint(0, "*%s: timestampFileInit failed for file: %s\n", writerName, STOP_TIMESTAMP_FILE);
        }
    }
    record->ring = lostStringsBufferInit(writerName);
    record->replayCounter = lostStringsThreadCounterInit();
    if (record->replayCounter == nullptr) logPrint(0, "*%s: lostStringsThreadCounterInit failed\n", writerName);
    record->replayStop = childThreadExitInit();
    if (record->replayStop == nullptr) logPrint(0, "*%s: childThreadExitInit lostStrings failed\n", writerName);
    return record;
}

void outageRecordRelease(OutageRecord* record, const char* name) {
    if (record == nullptr || record->references.fetch_sub(1) != 1) return;
    if (childThreadExitDestroy(record->replayStop) != 0) logPrint(0, "*%s: childThreadExitDestroy failed\n", name);
    if (lostStringsThreadCounterDestroy(record->replayCounter) != 0) {
        logPrint(0, "*%s: lostStringsThreadCounterDestroy failed\n", name);
    }
    for (TimestampFile* file : {record->startFile, record->stopFile}) {
        if (timestampFileDestroy(file) != 0) logPrint(0, "*%s: timestampFileDestroy failed\n", name);
    }
    lostStringsBufferDestroy(record->ring);
    std::free(record);
}

// ---------------------------------------------------------------------------
// The replay
// ---------------------------------------------------------------------------

namespace {

constexpr const char* REPLAY_NAME = "lostStrings";
constexpr uint64_t LOG_WINDOW_LEAD_MS = 15000;
constexpr uint64_t RING_WINDOW_LEAD_MS = 30000;
constexpr int PAUSE_SLICE_MS = 1000;
constexpr int WAIT_TURN_MS = 1000;
constexpr const char* LOST_TOKEN = "\"lost\":";
constexpr size_t LOST_TOKEN_LENGTH = 7;

// Where a check runs: before a ring entry, before a log line, and the turns after
// either (waits and pauses); each has texts of its own.
enum CheckSite { RING_ENTRY = 0, RING_TURN = 1, LOG_LINE = 2, LOG_TURN = 3 };

struct CheckTexts {
    const char* exitState;
    const char* getExitFailed;
    const char* getThreadStateFailed;
    const char* getConnectionFailed;
    const char* getRegisteredFailed;
};

const CheckTexts CHECK_TEXTS[4] = {
    {"*%s: childThreadExitState == TRUE\n", "*%s: getChildThreadExit failed\n", "*%s: getGlobalThreadState failed\n",
     "*%s: getGlobalConnectionState failed\n", "*%s: getGlobalAgentRegistered failed\n"},
    {"*%s: childThreadExitState1 == TRUE\n", "*%s: getChildThreadExit1 failed\n", "*%s: getGlobalThreadState1 failed\n",
     "*%s: getGlobalConnectionState1 failed\n", "*%s: getGlobalAgentRegistered1 failed\n"},
    {"*%s: childThreadExitState2 == TRUE\n", "*%s: getChildThreadExit2 failed\n", "*%s: getGlobalThreadState2 failed\n",
     "*%s: getGlobalConnectionState2 failed\n", "*%s: getGlobalAgentRegistered2 failed\n"},
    {"*%s: childThreadExitState3 == TRUE\n", "*%s: getChildThreadExit3 failed\n", "*%s: getGlobalThreadState3 failed\n",
     "*%s: getGlobalConnectionState3 failed\n", "*%s: getGlobalAgentRegistered3 failed\n"},
};

// What the replay does next: go on, end with the window done (0 into the start file),
// or end leaving the start file for the next replay.
enum class ReplayTurn { Go, Finish, Abandon };

bool isReplayedCommand(int command) {
    return command == 1311 || command == 1301 || command == 1315 || command == 1312;
}

uint64_t windowLead(uint64_t windowStart, uint64_t lead) { return windowStart > lead ? windowStart - lead : 0; }

// The writer's stop flag and the global thread state; a failed read counts as "go on".
ReplayTurn stopCondition(const LostStringsThreadData* data, CheckSite site) {
    const CheckTexts& texts = CHECK_TEXTS[site];
    if (data->record->replayStop != nullptr) {
        int exitState = getChildThreadExit(data->record->replayStop);
        if (exitState < 0) {
            logPrint(0, texts.getExitFailed, REPLAY_NAME);
        } else if (exitState == 1) {
            logPrint(0, texts.exitState, REPLAY_NAME);
            return ReplayTurn::Abandon;
        }
    }
    int threadState = getGlobalThreadState(data->globalThreadState);
    if (threadState < 0) {
        logPrint(0, texts.getThreadStateFailed, REPLAY_NAME);
    } else if (threadState == 1) {
        return ReplayTurn::Finish;
    }
    return ReplayTurn::Go;
}

// True while nothing should be queued: the writer's buffer is nearly full, the writer is
// in an outage, the link is down or the agent is not registered.
bool mustWait(const LostStringsThreadData* data, CheckSite site) {
    const OutageRecord* record = data->record;
    if (record->fillWarning.load() != 0 || record->sendingState.load() == 0) return true;
    const CheckTexts& texts = CHECK_TEXTS[site];
    int connection = getGlobalConnectionState(data->globalThreadState);
    if (connection < 0) {
        logPrint(0, texts.getConnectionFailed, REPLAY_NAME);
    } else if (connection == CONNECTION_STATE_DISCONNECTED) {
        return true;
    }
    int registered = getGlobalAgentRegistered(data->globalThreadState);
    if (registered < 0) {
        logPrint(0, texts.getRegisteredFailed, REPLAY_NAME);
    } else if (registered == 0) {
        return true;
    }
    return false;
}

// The check before each ring entry or log line: stop, or wait in turns of 1 s until a
// message may be queued. A shutdown ends a turn at once; the writer's stop flag is seen
// at the end of the turn.
ReplayTurn checkBeforeEntry(const LostStringsThreadData* data, CheckSite site) {
    ReplayTurn turn = stopCondition(data, site);
    while (turn == ReplayTurn::Go && mustWait(data, site)) {
        waitUnlessStoppingMs(data->globalThreadState, REPLAY_NAME, WAIT_TURN_MS);
        turn = stopCondition(data, static_cast<CheckSite>(site + 1));
    }
    return turn;
}

// The lost interval between two queued messages. A shutdown ends it at once; the
// writer's stop flag has no wake-up of its own, so the interval goes in slices of at
// most 1 s and the flag is noticed within a second however long the interval.
ReplayTurn pauseBetweenMessages(const LostStringsThreadData* data, CheckSite site) {
    int left = data->lostInterval;
    while (left > 0) {
        int slice = left < PAUSE_SLICE_MS ? left : PAUSE_SLICE_MS;
        waitUnlessStoppingMs(data->globalThreadState, REPLAY_NAME, slice);
        left -= slice;
        ReplayTurn turn = stopCondition(data, static_cast<CheckSite>(site + 1));
        if (turn != ReplayTurn::Go) return turn;
    }
    return ReplayTurn::Go;
}

// The ring, slot by slot. Slots are not in time order (the ring wraps and the writer
// keeps adding), so an entry past the window's end is skipped rather than ending the
// pass. Each entry is copied out under the ring's lock and marked in the copy.
ReplayTurn ringPass(const LostStringsThreadData* data, uint64_t ringStart, char* entry) {
    OutageRecord* record = data->record;
    bool breakLogged = false;
    for (int slot = 0; slot < LOST_STRINGS_ENTRIES; ++slot) {
        ReplayTurn turn = checkBeforeEntry(data, RING_ENTRY);
        if (turn != ReplayTurn::Go) return turn;
        if (copyLostStringsEntry(record->ring, slot, entry) != 0) {
            logPrint(0, "*%s: copyLostStringsEntry failed\n", REPLAY_NAME);
            continue;
        }
        char* message = std::strchr(entry, '{');
        if (message == nullptr) continue;
        int command = 0;
        uint64_t timestamp = 0;
        int testType = 0;
        if (getCommandTimestampTestTypeJson(&command, &timestamp, &testType, message) != 0) continue;
        int agentUID = 0;
        if (getAgentUIDJson(&agentUID, message) != 0) logPrint(0, "*%s: getAgentUIDJson1 failed\n", REPLAY_NAME);
        if (timestamp >= record->windowStop.load()) {
            if (!breakLogged) logPrint(LOG_LEVEL_VERBOSE, "%s breaking1 (line: %d) !!\n", REPLAY_NAME, 0);
            breakLogged = true;
            continue;
        }
        if (timestamp < ringStart || !isReplayedCommand(command) ||
            agentUID != getGlobalAgentUID(data->globalThreadState)) {
            continue;
        }
        // The ring keeps no replayed copy; one found all the same is not sent again, or
        // the pass could chase its own messages to the end of the ring.
        if (getLostFlag(message) == '1') continue;
        if (setLostFlag(message) != 0) logPrint(0, "*%s: setLostFlag1 failed\n", REPLAY_NAME);
        if (insertData(data->outputBuffer, message) != 0) logPrint(0, "*%s: insertData failed\n", REPLAY_NAME);
        turn = pauseBetweenMessages(data, RING_ENTRY);
        if (turn != ReplayTurn::Go) return turn;
    }
    return ReplayTurn::Go;
}

// Ends `message`, which starts with "{", right after the one JSON object it starts with:
// what follows the object's closing "}" on the line is not part of it (a line whose
// line feed a power cut took, to which the system logger then appended the next start's
// first line). False when no whole object starts there.
bool endAfterObject(char* message) {
    json_error_t error;
    json_t* object = json_loads(message, JSON_DISABLE_EOF_CHECK, &error);
    if (object == nullptr) return false;
    json_decref(object);
    // Where the parse stopped: the byte after the closing "}".
    if (error.position <= 0 || static_cast<size_t>(error.position) > std::strlen(message)) return false;
    message[error.position] = '\0';
    return true;
}

// The agent log, line by line from its beginning to its end, with one growing line
// buffer. Only this agent's lines of a replayed kind count: any local program can log
// under the agent's name, and a logged server command carries the server's clock, so
// neither may end the pass. A line of ours past the window's end is skipped as well,
// rather than taken for the end of the window.
ReplayTurn logPass(const LostStringsThreadData* data, uint64_t logStart) {
    OutageRecord* record = data->record;
    FILE* log = openStateStream(record->agentLogPath, "lostStrings");
    if (log == nullptr) {
        logPrint(errno, "*lostStrings: fopen failed");
        return ReplayTurn::Finish;
    }
    char* line = nullptr;
    size_t capacity = 0;
    int lineNumber = 0;
    int sent = 0;
    bool breakLogged = false;
    ReplayTurn turn = ReplayTurn::Go;
    while (turn == ReplayTurn::Go) {
        turn = checkBeforeEntry(data, LOG_LINE);
        if (turn != ReplayTurn::Go) break;
        if (getline(&line, &capacity, log) < 0) break;
        ++lineNumber;
        char* message = std::strchr(line, '{');
        if (message == nullptr || !endAfterObject(message)) continue;
        int command = 0;
        uint64_t timestamp = 0;
        int testType = 0;
        if (getCommandTimestampTestTypeJson(&command, &timestamp, &testType, message) != 0) continue;
        if (!isReplayedCommand(command)) continue;
        int agentUID = 0;
        if (getAgentUIDJson(&agentUID, message) != 0 || agentUID != getGlobalAgentUID(data->globalThreadState)) {
            continue;
        }
        if (timestamp < logStart) continue;
        if (timestamp >= record->windowStop.load()) {
            if (!breakLogged) logPrint(LOG_LEVEL_VERBOSE, "%s breaking2 (line: %d) !!\n", REPLAY_NAME, lineNumber);
            breakLogged = true;
            continue;
        }
        char flag = getLostFlag(message);
        if (flag == '1') continue;  // a replay already
        if (flag < '0') logPrint(0, "*%s: getLostFlag failed\n", REPLAY_NAME);
        // Marked before the line is logged: the agent log is the file being read, and a
        // "sending" line still showing "lost":0 would be found and sent again.
        int marked = setLostFlag(message);
        logPrint(LOG_LEVEL_VERBOSE, "%s: sending (line: %d) %s\n", REPLAY_NAME, lineNumber, message);
        if (marked != 0) logPrint(0, "*%s: setLostFlag2 failed\n", REPLAY_NAME);
        if (insertData(data->outputBuffer, message) != 0) logPrint(0, "*%s: insertData failed\n", REPLAY_NAME);
        if (++sent % 10 == 1 && writeTimestampFile(record->startFile, timestamp) != 0) {
            logPrint(0, "*%s: writeTimestampFile2 failed\n", REPLAY_NAME);
        }
        turn = pauseBetweenMessages(data, LOG_LINE);
    }
    std::free(line);
    std::fclose(log);
    return turn == ReplayTurn::Abandon ? ReplayTurn::Abandon : ReplayTurn::Finish;
}

}  // namespace

char getLostFlag(const char* message) {
    const char* token = message != nullptr ? std::strstr(message, LOST_TOKEN) : nullptr;
    return token != nullptr ? token[LOST_TOKEN_LENGTH] : '\0';
}

int setLostFlag(char* message) {
    const char* name = "setLostFlag";
    char lostToken[20];
    int bytes = std::snprintf(lostToken, sizeof lostToken, "\"%s\":", "lost");
    if (bytes < 0) {
        logPrint(0, "*%s: snprintf failed with bytes: %d\n", name, bytes);
        return 1;
    }
    if (static_cast<size_t>(bytes) >= sizeof lostToken) {
        logPrint(0, "*%s: snprintf failed, buffer \"lostToken\" length (%d) not long enough to fit \"%s\": (%d)\n", name,
                 static_cast<int>(sizeof lostToken), "lost", bytes);
        return 1;
    }
    char* token = message != nullptr ? std::strstr(message, lostToken) : nullptr;
    if (token == nullptr || token[bytes] == '\0') return 1;
    token[bytes] = '1';
    return 0;
}

LostStringsThreadData* lostStringsThreadDataInit(SharedBuffer* outputBuffer, uint64_t windowStart, OutageRecord* record,
                                                 int lostInterval, GlobalThreadState* globalThreadState) {
    if (record == nullptr || record->ring == nullptr) {
        logPrint(0, "*%s: lostStringsBuffer == NULL\n", "lostStringsThreadDataInit");
        return nullptr;
    }
    auto* data = static_cast<LostStringsThreadData*>(std::calloc(1, sizeof(LostStringsThreadData)));
    if (data == nullptr) {
        logPrint(errno, "*lostStringsThreadDataInit: malloc failed");
        return nullptr;
    }
    record->references.fetch_add(1);
    data->outputBuffer = outputBuffer;
    data->windowStart = windowStart;
    data->record = record;
    data->lostInterval = lostInterval;
    data->globalThreadState = globalThreadState;
    return data;
}

void lostStringsThreadDataFree(LostStringsThreadData* data) {
    if (data == nullptr) return;
    outageRecordRelease(data->record, REPLAY_NAME);
    std::free(data);
}

void* lostStrings(void* arg) {
    auto* data = static_cast<LostStringsThreadData*>(arg);
    logPrint(0, "%s: started!!\n", REPLAY_NAME);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed (error = %d)\n", REPLAY_NAME, rc);
    OutageRecord* record = data->record;
    GlobalThreadState* gts = data->globalThreadState;

    uint64_t logStart = windowLead(data->windowStart, LOG_WINDOW_LEAD_MS);
    uint64_t ringStart = windowLead(data->windowStart, RING_WINDOW_LEAD_MS);
    logPrint(LOG_LEVEL_VERBOSE, "%s: starttime: %llu, stopTime: %llu\n", REPLAY_NAME,
             static_cast<unsigned long long>(logStart), static_cast<unsigned long long>(record->windowStop.load()));
    if (writeTimestampFile(record->startFile, logStart) != 0) {
        logPrint(0, "*%s: writeTimestampFile1 failed\n", REPLAY_NAME);
    }

    ReplayTurn turn = ReplayTurn::Go;
    char* entry = static_cast<char*>(std::malloc(LOST_STRINGS_ENTRY_SIZE));
    if (entry == nullptr) {
        logPrint(errno, "*lostStrings: malloc failed");
    } else {
        turn = ringPass(data, ringStart, entry);
        std::free(entry);
    }
    if (turn == ReplayTurn::Go) turn = logPass(data, logStart);
    if (turn != ReplayTurn::Abandon && writeTimestampFile(record->startFile, 0) != 0) {
        logPrint(0, "*%s: writeTimestampFile3 failed\n", REPLAY_NAME);
    }

    if (decrementLostStringsThreadCounter(record->replayCounter) != 0) {
        logPrint(0, "*%s: decrementLostStringsThreadCounter failed\n", REPLAY_NAME);
    }
    lostStringsThreadDataFree(data);
    // What the replay allocated (its entry copy, the log's line buffer, the parsed
    // messages) was freed in whatever arena this thread was given, and each outage's
    // replay may be given another; without this every such arena keeps those pages.
    releaseFreeHeapMemory();
    leaveCountedThread(gts, REPLAY_NAME);
    logPrint(0, "%s: exiting...\n", REPLAY_NAME);
    return nullptr;
}

int startLostStrings(OutageRecord* record, SharedBuffer* outputBuffer, uint64_t windowStart, int lostInterval,
                     GlobalThreadState* globalThreadState) {
    const char* name = "startLostStrings";
    if (record == nullptr || record->replayCounter == nullptr) return -1;
    if (incrementLostStringsThreadCounter(record->replayCounter) != 0) {
        logPrint(0, "*%s: incrementLostStringsThreadCounter failed\n", name);
        return -1;
    }
    LostStringsThreadData* data =
        lostStringsThreadDataInit(outputBuffer, windowStart, record, lostInterval, globalThreadState);
    if (data == nullptr) {
        logPrint(0, "*%s: lostStringsThreadDataInit failed\n", name);
        if (decrementLostStringsThreadCounter(record->replayCounter) != 0) {
            logPrint(0, "*%s: decrementLostStringsThreadCounter1 failed\n", name);
        }
        return -1;
    }
    pthread_t thread;
    int rc = startCountedThread(globalThreadState, &thread, lostStrings, data, "lostStrings");
    if (rc != 0) {
        logPrint(rc & 0xff, "*startLostStrings: pthread_create for lostStrings failed");
        if (decrementLostStringsThreadCounter(record->replayCounter) != 0) {
            logPrint(0, "*%s: decrementLostStringsThreadCounter2 failed\n", name);
        }
        lostStringsThreadDataFree(data);
        return -1;
    }
    return 0;
}
