#include "core/logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/thread_record.h"
#include "core/thread_scratch.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "tests/test_list.h"
#include <jansson.h>

LoggingLevelType* g_LoggingLevel = nullptr;

namespace {

constexpr size_t LOG_TEXT_SIZE = 32768;
constexpr size_t ERRNO_FORMAT_CUT = 128;
constexpr size_t ERROR_TEXT_MAX = 255;

// True when `c` ends a printf conversion.
bool isConversionEnd(char c) {
    return std::strchr("diouxXeEfFgGaAcspn%m", c) != nullptr;
}

}  // namespace

size_t safeFormatCut(const char* format, size_t limit) {
    size_t len = strnlen(format, limit + 1);
    if (len <= limit) return len;
    // Walk the kept part; remember where an unfinished conversion started.
    size_t cut = limit;
    size_t i = 0;
    while (i < limit) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        size_t start = i++;
        while (i < limit && !isConversionEnd(format[i])) ++i;
        if (i >= limit) {
            cut = start;
            break;
        }
        ++i;
    }
    return cut;
}

namespace {

// A failed lock or release of the level's lock, told on stderr: logPrint itself reads
// the level under this lock.
void reportLevelLockFailure(const char* format, const char* name, int line, int rc) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(stderr, format, name, line, std::strerror(rc));
#pragma GCC diagnostic pop
}

}  // namespace

int getLoggingLevel(int* level) {
    LoggingLevelType* record = g_LoggingLevel;
    if (record == nullptr) {
        *level = 0;
        return 0;
    }
    LockGuard guard(&record->lock, LockMode::Read, "getLoggingLevel", __LINE__, LOCK_SILENT);
    if (!guard.held()) {
        reportLevelLockFailure("*%s: pthread_rwlock_rdlock failed (%d): %s\n", "getLoggingLevel", __LINE__,
                               guard.error());
        return -1;
    }
    int value = record->level;
    if (guard.unlock() != 0) {
        reportLevelLockFailure("*%s: pthread_rwlock_unlock failed (%d): %s\n", "getLoggingLevel", __LINE__,
                               guard.error());
        return -1;
    }
    *level = value;
    return 0;
}

int setLoggingLevel(int level) {
    LoggingLevelType* record = g_LoggingLevel;
    if (record == nullptr) return 0;
    LockGuard guard(&record->lock, LockMode::Write, "setLoggingLevel", __LINE__, LOCK_SILENT);
    if (!guard.held()) {
        reportLevelLockFailure("*%s: pthread_rwlock_lock failed (%d): %s\n", "setLoggingLevel", __LINE__,
                               guard.error());
        return -1;
    }
    record->level = level;
    if (guard.unlock() != 0) {
        reportLevelLockFailure("*%s: pthread_rwlock_unlock failed (%d): %s\n", "setLoggingLevel", __LINE__,
                               guard.error());
        return -1;
    }
    return 0;
}

namespace {

// Copies at most `limit` characters of `format`, never ending inside a conversion.
size_t copyFormat(char* text, const char* format, size_t limit) {
    size_t keep = safeFormatCut(format, limit);
    std::memcpy(text, format, keep);
    text[keep] = '\0';
    return keep;
}

// The format as vsyslog gets it: the format itself when it is at most `LOG_TEXT_SIZE - 1`
// characters (every format the agent has), else its cut copy in the thread's scratch, so
// no thread carries a buffer of the longest line on its stack. Null when no scratch is left.
const char* boundedFormat(const char* format) {
    if (strnlen(format, LOG_TEXT_SIZE) < LOG_TEXT_SIZE) return format;
    auto* scratch = threadScratch<LOG_TEXT_SIZE, struct LongFormatScratch>();
    if (scratch == nullptr) return nullptr;
    copyFormat(*scratch, format, LOG_TEXT_SIZE - 1);
    return *scratch;
}

// Priority of a message code: its level when set, LOG_NOTICE for level 0.
int priorityOf(int code) {
    int priority = (code >> 8) & 0xff;
    return priority == 0 ? LOG_NOTICE : priority;
}

}  // namespace

int logPrint(int code, const char* format, ...) {
    int result = 0;
    int level = 0;
    if (getLoggingLevel(&level) != 0) {
        std::fprintf(stderr, "*%s: getLoggingLevel failed\n", "logPrint");
        result = -1;
    } else {
        int messageLevel = code >> 8;
        if (level == -1 || level < messageLevel) return 0;
    }
    if (format == nullptr) return result;

    // The cut format, ": ", the error text with each '%' doubled and the newline.
    char errnoText[ERRNO_FORMAT_CUT + 2 * ERROR_TEXT_MAX + 8];
    const char* text = errnoText;
    int errorNumber = code & 0xff;
    if (errorNumber != 0) {
        char* out = errnoText;
        size_t pos = copyFormat(out, format, ERRNO_FORMAT_CUT);
        char errorText[ERROR_TEXT_MAX + 1];
        const char* err = strerror_r(errorNumber, errorText, sizeof errorText);
        out[pos++] = ':';
        out[pos++] = ' ';
        // The error text is data, not format: a '%' in it is doubled.
        for (size_t i = 0; err[i] != '\0' && i < ERROR_TEXT_MAX && pos < sizeof errnoText - 3; ++i) {
            if (err[i] == '%') out[pos++] = '%';
            out[pos++] = err[i];
        }
        out[pos++] = '\n';
        out[pos] = '\0';
    } else {
        text = boundedFormat(format);
        if (text == nullptr) return -1;
    }

    va_list args;
    va_start(args, format);
    vsyslog(priorityOf(code), text, args);
    va_end(args);
    return result;
}

void logPrintBanner(int code, const char* format, ...) {
    if (format == nullptr) return;
    const char* text = boundedFormat(format);
    if (text == nullptr) return;
    va_list args;
    va_start(args, format);
    vsyslog(LOG_LOCAL2 | priorityOf(code), text, args);
    va_end(args);
}

namespace {

constexpr const char* LOGGING_LEVEL_FILES[] = {"/usr/local/quorvia/logging_level.txt", "/etc/quorvia/logging_level.txt"};
const char* const THREAD = "updateLoggingLevel";

// An integer member, 0 when absent or of another type.
json_int_t integerMember(const json_t* object, const char* key) {
    json_t* member = json_object_get(object, key);
    return json_is_integer(member) ? json_integer_value(member) : 0;
}

}  // namespace

const char* const AGENT_LOG_PATH = "/var/log/quorvia/quorvia-agent.log";

const char* loggingLevelFilePath() {
    for (const char* path : LOGGING_LEVEL_FILES) {
        if (fileExists(path)) return path;
    }
    return nullptr;
}

int readLoggingLevelInformationFile(const char* path, LoggingLevelInformation* information) {
    *information = LoggingLevelInformation{};
    if (path == nullptr) return 0;
    json_error_t error;
    json_t* root = loadJsonStateFile(path, "readLoggingLevelInformation", &error);
    if (root == nullptr) {
        logPrint(0, "*%s: error line %d: %s\n", "readLoggingLevelInformation", error.line, error.text);
        return -1;
    }
    int result = readLoggingLevelInformationValue(root, information);
    json_decref(root);
    return result;
}

int readLoggingLevelInformationValue(const json_t* root, LoggingLevelInformation* information) {
    *information = LoggingLevelInformation{};
    if (!json_is_object(root)) {
        logPrint(0, "*%s: string is not a json object", "readLoggingLevelInformation");
        return -1;
    }
    information->level = static_cast<int>(integerMember(root, "level"));
    information->duration = static_cast<int>(integerMember(root, "duration"));
    information->start_epoch = static_cast<uint64_t>(integerMember(root, "start_epoch"));
    information->stop_epoch = static_cast<uint64_t>(integerMember(root, "stop_epoch"));
    information->log_once = json_is_true(json_object_get(root, "log_once")) ? 1 : 0;
    return 0;
}

int readLoggingLevelInformation(LoggingLevelInformation* information) {
    return readLoggingLevelInformationFile(loggingLevelFilePath(), information);
}

LoggingLevelType* loggingLevelTypeInit() {
    auto* record = static_cast<LoggingLevelType*>(std::calloc(1, sizeof(LoggingLevelType)));
    if (record == nullptr) {
        logPrint(errno, "*loggingLevelTypeInit: malloc failed");
        return nullptr;
    }
    if (pthread_rwlock_init(&record->lock, nullptr) != 0) {
        logPrint(0, "*%s: pthread_rwlock_init failed\n", "loggingLevelTypeInit");
        std::free(record);
        return nullptr;
    }
    record->level = 0;
    LoggingLevelInformation information;
    if (readLoggingLevelInformation(&information) != 0) {
        logPrint(0, "*%s: readLoggingLevelInformation failed\n", "loggingLevelTypeInit");
    } else {
        record->level = information.level;
    }
    return record;
}

int loggingLevelTypeDestroy(LoggingLevelType** loggingLevel) {
    // The record stays for the rest of the process: a detached thread may still log
    // after the shutdown has released everything else, so it is never freed here.
    (void)loggingLevel;
    return 0;
}

int logDiagnostics(TestStateList* testStateList, GlobalThreadState* gts) {
    const char* name = "logDiagnostics";
    int threadState = getGlobalThreadState(gts);
    int pauseAll = getGlobalTestStatePauseAll(gts);
    if (pauseAll < 0) logPrint(0, "*%s: getGlobalTestStatePauseAll failed\n", name);
    int hopping = getGlobalActiveHoppingProfileId(gts);
    if (hopping < 0) logPrint(0, "*%s: getGlobalActiveHoppingProfileId failed\n", name);
    int connection = getGlobalConnectionState(gts);
    if (connection < 0) logPrint(0, "*%s: getGlobalConnectionState failed\n", name);
    int controlChannel = getGlobalControlChannelState(gts);
    if (controlChannel < 0) logPrint(0, "*%s: getGlobalControlChannelState failed\n", name);
    int socketState = getGlobalSocketState(gts);
    int method = getGlobalConnectionMethod(gts);
    int registered = getGlobalAgentRegistered(gts);
    int uid = getGlobalAgentUID(gts);
    if (uid < 0 && uid != -1) logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    int lostInterval = getGlobalLostInterval(gts);
    if (lostInterval < 0) logPrint(0, "*%s: getGlobalLostInterval failed\n", name);
    int threadCount = getGlobalThreadCount(gts);
    if (threadCount < 0) logPrint(0, "*%s: getGlobalThreadCount failed\n", name);

    logPrint(0, "%s: globalAgentUID:            %5d\n", name, uid);
    logPrint(0, "%s: globalThreadState:         %5d\n", name, threadState);
    logPrint(0, "%s: globalTestStatePauseAll:   %5d\n", name, pauseAll);
    logPrint(0, "%s: activeHoppingProfileId:    %5d\n", name, hopping);
    logPrint(0, "%s: globalConnectionState:     %5d\n", name, connection);
    logPrint(0, "%s: globalControlChannelState: %5d\n", name, controlChannel);
    logPrint(0, "%s: globalSocketState:         %5d\n", name, socketState);
    logPrint(0, "%s: globalConnectionMethod:    %5d\n", name, method);
    logPrint(0, "%s: globalAgentRegistered:     %5s\n", name, registered == 1 ? "true" : "false");
    logPrint(0, "%s: globalLostInterval:        %5d\n", name, lostInterval);
    logPrint(0, "%s: globalThreadCount:         %5d\n", name, threadCount);
    if (logTestState(testStateList) != 0) logPrint(0, "*%s: logTestState failed\n", name);
    return 0;
}

void loggingLevelControlInit(LoggingLevelControl* control) {
    int level = 0;
    if (getLoggingLevel(&level) != 0) {
        logPrint(0, "*%s: getLoggingLevel failed\n", THREAD);
        level = 0;
    }
    *control = LoggingLevelControl{level, level, 0, true};
}

namespace {

// Sets the level the file, window or duration ask for. While the log partition is short
// of space logging stays off: the level is only remembered and applied at the restart.
void setWantedLevel(LoggingLevelControl* control, int level, int line) {
    control->wanted = level;
    if (control->diskAllowed && setLoggingLevel(level) != 0) {
        logPrint(0, "*%s:%d: setLoggingLevel failed\n", THREAD, line);
    }
}

}  // namespace

void applyLoggingLevelInformation(LoggingLevelControl* control, const LoggingLevelInformation& information,
                                  uint64_t nowSeconds, const LoggingTurnContext& context) {
    bool beforeWindow = information.start_epoch != 0 && nowSeconds < information.start_epoch;
    bool afterWindow = information.stop_epoch != 0 && nowSeconds > information.stop_epoch;
    if (beforeWindow || afterWindow) {
        setWantedLevel(control, 0, __LINE__);
        return;
    }
    if (information.duration != 0) {
        if (control->elapsed < information.duration) {
            control->elapsed += LOGGING_TURN_SECONDS;
        } else {
            setWantedLevel(control, 0, __LINE__);
            if (information.log_once && context.removeLoggingLevelFile != nullptr) context.removeLoggingLevelFile();
            control->elapsed = 0;
        }
    }
    if (information.level != control->applied) {
        if (information.level != 0) control->elapsed = 0;
        if (information.duration != 0) {
            logPrint(0, "%s: setting logging level to %d for %d seconds\n", THREAD, information.level,
                     information.duration);
        } else {
            logPrint(0, "%s: setting logging level to %d\n", THREAD, information.level);
        }
        TestStateList* list = context.testStateList != nullptr ? *context.testStateList : nullptr;
        if (logDiagnostics(list, context.globalThreadState) != 0) logPrint(0, "*%s: logDiagnostics failed\n", THREAD);
        setWantedLevel(control, information.level, __LINE__);
        control->applied = information.level;
    }
}

void applyLogPartitionSpace(LoggingLevelControl* control, const char* path, uint64_t freeBytes, uint64_t sizeBytes) {
    if (freeBytes == 0 || sizeBytes == 0) return;
    double percent = static_cast<double>(freeBytes) * 100.0 / static_cast<double>(sizeBytes);
    bool short_of_space = freeBytes < LOG_PARTITION_MIN_FREE_BYTES || percent < LOG_PARTITION_MIN_FREE_PERCENT;
    bool enough_space = freeBytes > LOG_PARTITION_MIN_FREE_BYTES && percent > LOG_PARTITION_MIN_FREE_PERCENT;
    if (short_of_space && control->diskAllowed) {
        logPrint(0,
                 "*%s: disk partition free space: \"%s\" %llu bytes (%.2f%%) < limit %d bytes (%.2f%%). Stopping "
                 "logging...\n",
                 THREAD, path, static_cast<unsigned long long>(freeBytes), percent,
                 static_cast<int>(LOG_PARTITION_MIN_FREE_BYTES), LOG_PARTITION_MIN_FREE_PERCENT);
        if (setLoggingLevel(-1) != 0) logPrint(0, "*%s:%d: setLoggingLevel failed\n", THREAD, __LINE__);
        control->diskAllowed = false;
    } else if (enough_space && !control->diskAllowed) {
        control->diskAllowed = true;
        setWantedLevel(control, control->wanted, __LINE__);
        logPrint(0,
                 "*%s: disk partition free space: \"%s\" %llu bytes (%.2f%%) > limit %d bytes (%.2f%%). Starting "
                 "logging...\n",
                 THREAD, path, static_cast<unsigned long long>(freeBytes), percent,
                 static_cast<int>(LOG_PARTITION_MIN_FREE_BYTES), LOG_PARTITION_MIN_FREE_PERCENT);
    }
}

void removeLoggingLevelFile() {
    const char* path = loggingLevelFilePath();
    if (path == nullptr) return;
    RootWriteState root = remountRootReadWrite(THREAD);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*updateLoggingLevel: statvfs failed");
    logPrint(0, "%s: removing logging level information file \"%s\"\n", THREAD, path);
    if (std::remove(path) != 0) {
        std::fprintf(stderr, "*%s: remove failed for \"%s\": %s\n", THREAD, path, std::strerror(errno));
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(THREAD);
}

UpdateLoggingThreadData* updateLoggingThreadDataInit(TestStateList** testStateList,
                                                     GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<UpdateLoggingThreadData>("*updateLoggingThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

namespace {

// The duty's record: what its turns need and the level control they carry on.
struct LoggingDuty {
    LoggingTurnContext context;
    LoggingLevelControl control;
    bool started;
};

}  // namespace

void* updateLoggingLevelDutyInit(UpdateLoggingThreadData* data) {
    auto* duty = newThreadRecord<LoggingDuty>("*updateLoggingThreadDataInit: malloc failed");
    if (duty != nullptr) duty->context = {data->testStateList, data->globalThreadState, removeLoggingLevelFile};
    std::free(data);
    return duty;
}

DutyTurn updateLoggingLevelTurn(void* arg) {
    auto* duty = static_cast<LoggingDuty*>(arg);
    if (!duty->started) {
        duty->started = true;
        logPrint(0, "%s started!!\n", THREAD);
        loggingLevelControlInit(&duty->control);
    }
    LoggingLevelInformation information;
    if (readLoggingLevelInformation(&information) != 0) {
        logPrint(0, "*%s: readLoggingLevelInformation failed\n", THREAD);
    } else {
        applyLoggingLevelInformation(&duty->control, information, getEpoch() / 1000, duty->context);
    }

    uint64_t size = 0;
    uint64_t freeBytes = 0;
    if (getPartitionSize(&size, AGENT_LOG_PATH) != 0) logPrint(0, "*%s: getPartitionFreeSpace failed\n", THREAD);
    if (getPartitionFreeSpace(&freeBytes, AGENT_LOG_PATH) != 0) {
        logPrint(0, "*%s: getPartitionFreeSpace failed\n", THREAD);
    }
    applyLogPartitionSpace(&duty->control, AGENT_LOG_PATH, freeBytes, size);
    return DutyTurn::Done;
}

void updateLoggingLevelEnd(void* arg) {
    (void)arg;
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", THREAD);
}
