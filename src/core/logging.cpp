#include "core/logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "core/global_thread_state.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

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

int getLoggingLevel(int* level) {
    LoggingLevelType* record = g_LoggingLevel;
    if (record == nullptr) {
        *level = 0;
        return 0;
    }
    int rc = pthread_rwlock_rdlock(&record->lock);
    if (rc != 0) {
        std::fprintf(stderr, "*%s: pthread_rwlock_rdlock failed (%d): %s\n", "getLoggingLevel", __LINE__,
                     std::strerror(rc));
        return -1;
    }
    int value = record->level;
    rc = pthread_rwlock_unlock(&record->lock);
    if (rc != 0) {
        std::fprintf(stderr, "*%s: pthread_rwlock_unlock failed (%d): %s\n", "getLoggingLevel", __LINE__,
                     std::strerror(rc));
        return -1;
    }
    *level = value;
    return 0;
}

int setLoggingLevel(int level) {
    LoggingLevelType* record = g_LoggingLevel;
    if (record == nullptr) return 0;
    int rc = pthread_rwlock_wrlock(&record->lock);
    if (rc != 0) {
        std::fprintf(stderr, "*%s: pthread_rwlock_lock failed (%d): %s\n", "setLoggingLevel", __LINE__,
                     std::strerror(rc));
        return -1;
    }
    record->level = level;
    rc = pthread_rwlock_unlock(&record->lock);
    if (rc != 0) {
        std::fprintf(stderr, "*%s: pthread_rwlock_unlock failed (%d): %s\n", "setLoggingLevel", __LINE__,
                     std::strerror(rc));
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

    char text[LOG_TEXT_SIZE + ERROR_TEXT_MAX + 1];
    int errorNumber = code & 0xff;
    if (errorNumber != 0) {
        size_t pos = copyFormat(text, format, ERRNO_FORMAT_CUT);
        char errorText[ERROR_TEXT_MAX + 1];
        const char* err = strerror_r(errorNumber, errorText, sizeof errorText);
        text[pos++] = ':';
        text[pos++] = ' ';
        // The error text is data, not format: a '%' in it is doubled.
        for (size_t i = 0; err[i] != '\0' && i < ERROR_TEXT_MAX && pos < sizeof text - 3; ++i) {
            if (err[i] == '%') text[pos++] = '%';
            text[pos++] = err[i];
        }
        text[pos++] = '\n';
        text[pos] = '\0';
    } else {
        copyFormat(text, format, LOG_TEXT_SIZE - 1);
    }

    va_list args;
    va_start(args, format);
    vsyslog(priorityOf(code), text, args);
    va_end(args);
    return result;
}

void logPrintBanner(int code, const char* format, ...) {
    if (format == nullptr) return;
    char text[LOG_TEXT_SIZE];
    copyFormat(text, format, LOG_TEXT_SIZE - 1);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_LOCAL2 | priorityOf(code), text, args);
    va_end(args);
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
    return record;
}

int loggingLevelTypeDestroy(LoggingLevelType** loggingLevel) {
    // The record stays for the rest of the process: a detached thread may still log
    // after the shutdown has released everything else, so it is never freed here.
    (void)loggingLevel;
    return 0;
}

UpdateLoggingThreadData* updateLoggingThreadDataInit(TestStateList** testStateList,
                                                     GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<UpdateLoggingThreadData>("*updateLoggingThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

void* updateLoggingLevel(void* arg) {
    runIdleThreadLoop(takeThreadRecord<UpdateLoggingThreadData>(arg), "updateLoggingLevel", 5);
    return nullptr;
}
