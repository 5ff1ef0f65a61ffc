#include "core/lost_results.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command_runner.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"

// ---------------------------------------------------------------------------
// Timestamp files
// ---------------------------------------------------------------------------

TimestampFile* timestampFileInit(const char* path) {
    auto* record = static_cast<TimestampFile*>(std::calloc(1, sizeof(TimestampFile)));
    if (record == nullptr) {
        logPrint(errno, "*timestampFileInit: malloc failed");
        return nullptr;
    }
    if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", "timestampFileInit");
        std::free(record);
        return nullptr;
    }
    Strncpy(record->path, path, sizeof record->path, "timestampFileInit");
    return record;
}

int timestampFileDestroy(TimestampFile* record) {
    if (record == nullptr) return 0;
    if (pthread_mutex_destroy(&record->mutex) != 0) return 1;
    std::free(record);
    return 0;
}

namespace {

// Writes the file's new content into "<path>.temp", flushes it to disk and renames it
// over the file; on any failure the temporary file goes and the old file stays.
int replaceTimestampFile(const TimestampFile* record, uint64_t value) {
    char temporary[TIMESTAMP_FILE_PATH_SIZE + 8];
    std::snprintf(temporary, sizeof temporary, "%s.temp", record->path);
    FILE* fp = std::fopen(temporary, "w");
    if (fp == nullptr) {
        logPrint(errno, "*writeTimestampFile: fopen failed while opening %s", record->path);
        return 1;
    }
    bool written = std::fprintf(fp, "%llu\n", static_cast<unsigned long long>(value)) > 0;
    if (!written) logPrint(0, "*%s: fprintf failed with %llu\n", "writeTimestampFile", static_cast<unsigned long long>(value));
    written = written && std::fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    if (std::fclose(fp) != 0) {
        logPrint(0, "*%s: fclose failed while closing %s\n", "writeTimestampFile", record->path);
        written = false;
    }
    if (written && std::rename(temporary, record->path) != 0) {
        logPrint(errno, "*writeTimestampFile: rename failed for %s", record->path);
        written = false;
    }
    if (!written) {
        std::remove(temporary);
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
    if (pthread_mutex_lock(&record->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", name);
        return -1;
    }
    int result = replaceTimestampFile(record, value);
    if (pthread_mutex_unlock(&record->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
}

int readTimestampFile(TimestampFile* record, uint64_t* value) {
    const char* name = "readTimestampFile";
    if (record == nullptr) {
        logPrint(0, "*%s: timestampFile == NULL\n", name);
        return -1;
    }
    if (pthread_mutex_lock(&record->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", name);
        return -1;
    }
    int result = 0;
    FILE* fp = std::fopen(record->path, "r");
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
    if (pthread_mutex_unlock(&record->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

LostStringsBuffer* lostStringsBufferInit(const char* callerName) {
    auto* ring = static_cast<LostStringsBuffer*>(std::calloc(1, sizeof(LostStringsBuffer)));
    // One zeroed allocation for all entries (with a few spare bytes); its pages are
    // only made resident as entries are written.
    void* entries = ring == nullptr ? nullptr
                                    : std::calloc(1, static_cast<size_t>(LOST_STRINGS_ENTRIES) * LOST_STRINGS_ENTRY_SIZE + 6);
    if (entries == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "*%s: calloc failed", callerName);
        logPrint(errno != 0 ? errno : ENOMEM, "%s", text);
        std::free(ring);
        return nullptr;
    }
    if (pthread_mutex_init(&ring->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", callerName);
        std::free(entries);
        std::free(ring);
        return nullptr;
    }
    ring->entries = static_cast<char(*)[LOST_STRINGS_ENTRY_SIZE]>(entries);
    return ring;
}

void lostStringsBufferDestroy(LostStringsBuffer* ring) {
    if (ring == nullptr) return;
    pthread_mutex_destroy(&ring->mutex);
    std::free(ring->entries);
    std::free(ring);
}

int addLostStringsEntry(LostStringsBuffer* ring, const char* format, const char* writerName, int queued,
                        const char* message) {
    if (ring == nullptr || pthread_mutex_lock(&ring->mutex) != 0) return -1;
    char* slot = ring->entries[ring->count % LOST_STRINGS_ENTRIES];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::snprintf(slot, LOST_STRINGS_ENTRY_SIZE, format, writerName, queued, message);
#pragma GCC diagnostic pop
    if (length < 0) {
        slot[0] = '\0';
    } else {
        ring->count = (ring->count + 1) % (LOST_STRINGS_ENTRIES * 1000);
    }
    pthread_mutex_unlock(&ring->mutex);
    return length < 0 ? -1 : 0;
}

int copyLostStringsEntry(LostStringsBuffer* ring, int slot, char* copy) {
    if (ring == nullptr || slot < 0 || slot >= LOST_STRINGS_ENTRIES) return -1;
    if (pthread_mutex_lock(&ring->mutex) != 0) return -1;
    std::memcpy(copy, ring->entries[slot], LOST_STRINGS_ENTRY_SIZE);
    copy[LOST_STRINGS_ENTRY_SIZE - 1] = '\0';
    pthread_mutex_unlock(&ring->mutex);
    return 0;
}

// ---------------------------------------------------------------------------
// The replay counter
// ---------------------------------------------------------------------------

LostStringsThreadCounter* lostStringsThreadCounterInit() {
    auto* counter = static_cast<LostStringsThreadCounter*>(std::calloc(1, sizeof(LostStringsThreadCounter)));
    if (counter == nullptr) {
        logPrint(errno, "*lostStringsThreadCounterInit: malloc failed");
        return nullptr;
    }
    if (pthread_mutex_init(&counter->mutex, nullptr) != 0) {
        logPrint(0, "*%s: pthread_mutex_init failed\n", "lostStringsThreadCounterInit");
        std::free(counter);
        return nullptr;
    }
    return counter;
}

int lostStringsThreadCounterDestroy(LostStringsThreadCounter* counter) {
    if (counter == nullptr) return 0;
    if (pthread_mutex_destroy(&counter->mutex) != 0) return 1;
    std::free(counter);
    return 0;
}

namespace {

template <class Body>
int underCounterLock(LostStringsThreadCounter* counter, const char* name, Body body) {
    if (counter == nullptr) return -1;
    if (pthread_mutex_lock(&counter->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", name);
        return -1;
    }
    int result = body();
    if (pthread_mutex_unlock(&counter->mutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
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
    Strncpy(data->rotateCommand, rotateCommand, sizeof data->rotateCommand, "rotateLogThreadDataInit");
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
        Strncpy(record->agentLogPath, AGENT_LOG_PATH, sizeof record->agentLogPath, writerName);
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
    if (timestampFileDestroy(record->startFile) != 0 || timestampFileDestroy(record->stopFile) != 0) {
        logPrint(0, "*%s: timestampFileDestroy failed\n", name);
    }
    lostStringsBufferDestroy(record->ring);
    std::free(record);
}

int startLostStrings(OutageRecord*, SharedBuffer*, uint64_t, int, GlobalThreadState*) {
    // The replay thread is not part of this build yet: the window stays in the start
    // file and is replayed once it is.
    return -1;
}
