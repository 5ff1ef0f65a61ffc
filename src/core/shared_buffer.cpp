#include "core/shared_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "core/zero_pages.h"

namespace {

size_t slotsBytes(int slots) { return static_cast<size_t>(slots) * SHARED_BUFFER_SLOT_SIZE; }

// A producer waiting for room looks at the consumer and at its own reasons to give up
// at least this often.
constexpr long ROOM_WAIT_TURN_MS = 1000;

}  // namespace

SharedBuffer* sharedBufferInit(int slots) {
    if (slots < 1) slots = SHARED_BUFFER_SLOTS;
    auto* buffer = static_cast<SharedBuffer*>(std::calloc(1, sizeof(SharedBuffer)));
    if (buffer == nullptr) {
        logPrint(errno, "*sharedBufferInit: malloc failed");
        return nullptr;
    }
    // Pages read as zero and become resident only when a slot is written.
    void* pages = zeroPagesAllocate(slotsBytes(slots));
    if (pages == nullptr) {
        logPrint(errno, "*sharedBufferInit: malloc failed");
        std::free(buffer);
        return nullptr;
    }
    buffer->slots = static_cast<char(*)[SHARED_BUFFER_SLOT_SIZE]>(pages);
    buffer->capacity = slots;

    int rc = pthread_mutex_init(&buffer->mutex, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_mutex_init failed: %s\n", "sharedBufferInit", __LINE__, std::strerror(rc));
    } else if ((rc = pthread_cond_init(&buffer->new_data_cond, nullptr)) != 0) {
        logPrint(0, "*%s:%d: pthread_cond_init failed: %s\n", "sharedBufferInit", __LINE__, std::strerror(rc));
        pthread_mutex_destroy(&buffer->mutex);
    } else if ((rc = pthread_cond_init(&buffer->new_space_cond, nullptr)) != 0) {
        logPrint(0, "*%s:%d: pthread_cond_init failed: %s\n", "sharedBufferInit", __LINE__, std::strerror(rc));
        pthread_cond_destroy(&buffer->new_data_cond);
        pthread_mutex_destroy(&buffer->mutex);
    }
    if (rc != 0) {
        zeroPagesRelease(buffer->slots, slotsBytes(slots));
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

int sharedBufferDestroy(SharedBuffer* buffer) {
    if (buffer == nullptr) return 0;
    int result = 0;
    int rc = pthread_mutex_destroy(&buffer->mutex);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_mutex_destroy failed: %s\n", "sharedBufferDestroy", __LINE__, std::strerror(rc));
        result = 1;
    }
    rc = pthread_cond_destroy(&buffer->new_data_cond);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_destroy (new_data_cond) failed: %s\n", "sharedBufferDestroy", __LINE__,
                 std::strerror(rc));
        result = 1;
    }
    rc = pthread_cond_destroy(&buffer->new_space_cond);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_destroy (new_space_cond) failed: %s\n", "sharedBufferDestroy", __LINE__,
                 std::strerror(rc));
        result = 1;
    }
    zeroPagesRelease(buffer->slots, slotsBytes(buffer->capacity));
    std::free(buffer);
    return result;
}

int sharedBufferPut(SharedBuffer* buffer, const char* text, const char* callerName) {
    if (buffer->count >= buffer->capacity) return 1;
    // A longer text is kept cut to the slot (and the cut logged); the message builders
    // refuse a message that would not fit before it comes here.
    (void)Strncpy(buffer->slots[buffer->writeIndex], text, SHARED_BUFFER_SLOT_SIZE, callerName);
    buffer->writeIndex = (buffer->writeIndex + 1) % buffer->capacity;
    buffer->count++;
    int rc = pthread_cond_signal(&buffer->new_data_cond);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_signal failed: %s\n", callerName, __LINE__, std::strerror(rc));
        return -1;
    }
    return 0;
}

namespace {

// Queues `text` under the buffer's mutex; while `waitForRoom` and a consumer is attached,
// a full buffer is waited on in turns of up to a second, unless `wait` gives up.
// sharedBufferPut's result.
int insertUnderLock(SharedBuffer* buffer, const char* text, const char* name, bool waitForRoom, RoomWait* wait) {
    if (text == nullptr || buffer == nullptr) {
        logPrint(0, "*%s: buffer is NULL", name);
        return -1;
    }
    LockGuard guard(&buffer->mutex, name, __LINE__);
    if (!guard.held()) return -1;
    uint64_t began = getMonotonicMs();
    bool waited = false;
    while (waitForRoom && buffer->count >= buffer->capacity && buffer->consumers > 0) {
        if (wait != nullptr && wait->giveUp != nullptr && wait->giveUp(wait->context)) break;
        waited = true;
        struct timespec deadline = monotonicDeadline(ROOM_WAIT_TURN_MS);
        int rc = waitConditionUntil(&buffer->new_space_cond, &buffer->mutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) {
            logPrint(0, "*%s:%d: pthread_cond_timedwait failed: %s\n", name, __LINE__, std::strerror(rc));
            return -1;
        }
    }
    if (wait != nullptr) {
        // Any wait at all counts at least a millisecond: 0 means there was room.
        wait->waitedMs = waited ? std::max(1L, static_cast<long>(getMonotonicMs() - began)) : 0;
    }
    int result = sharedBufferPut(buffer, text, name);
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

}  // namespace

int insertData(SharedBuffer* buffer, const char* text) {
    // A full buffer drops the text and still reports success.
    return insertUnderLock(buffer, text, "insertData", false, nullptr) < 0 ? -1 : 0;
}

int insertDataWaiting(SharedBuffer* buffer, const char* text, RoomWait* wait) {
    return insertUnderLock(buffer, text, "insertDataWaiting", true, wait);
}

int insertDataUnlessFull(SharedBuffer* buffer, const char* text) {
    return insertUnderLock(buffer, text, "insertDataUnlessFull", false, nullptr);
}

int sharedBufferAttachConsumerLocked(SharedBuffer* buffer, bool attached) {
    buffer->consumers += attached ? 1 : -1;
    int rc = pthread_cond_broadcast(&buffer->new_space_cond);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_broadcast failed: %s\n", "sharedBufferAttachConsumer", __LINE__,
                 std::strerror(rc));
        return -1;
    }
    return 0;
}

int sharedBufferAttachConsumer(SharedBuffer* buffer, bool attached) {
    LockGuard guard(&buffer->mutex, "sharedBufferAttachConsumer", __LINE__);
    if (!guard.held()) return -1;
    return sharedBufferAttachConsumerLocked(buffer, attached);
}

int sharedBufferWait(SharedBuffer* buffer, const struct timespec* deadline, const bool* stop) {
    while (buffer->count == 0) {
        if (stop != nullptr && *stop) return ECANCELED;
        int rc = deadline == nullptr ? pthread_cond_wait(&buffer->new_data_cond, &buffer->mutex)
                                     : waitConditionUntil(&buffer->new_data_cond, &buffer->mutex, deadline);
        if (rc != 0) return rc;
    }
    return 0;
}

char* sharedBufferTake(SharedBuffer* buffer) {
    char* slot = buffer->slots[buffer->readIndex];
    buffer->readIndex = (buffer->readIndex + 1) % buffer->capacity;
    return slot;
}

int sharedBufferRelease(SharedBuffer* buffer) {
    if (buffer->count > 0) {
        // A long message's pages past the slot's first go back once it is handled.
        char* slot = buffer->slots[(buffer->writeIndex - buffer->count + buffer->capacity) % buffer->capacity];
        zeroPagesTrim(slot, strnlen(slot, SHARED_BUFFER_SLOT_SIZE) + 1, 1);
        buffer->count--;
    }
    // Emptied, the buffer starts again at its first slot: the slots ever used, and so its
    // resident pages, are only as many as messages ever waited at once.
    if (buffer->count == 0) buffer->writeIndex = buffer->readIndex = 0;
    return pthread_cond_broadcast(&buffer->new_space_cond);
}

int sharedBufferWakeConsumer(SharedBuffer* buffer) {
    LockGuard guard(&buffer->mutex, "sharedBufferWakeConsumer", __LINE__);
    if (!guard.held()) return -1;
    int rc = pthread_cond_broadcast(&buffer->new_data_cond);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_broadcast failed: %s\n", "sharedBufferWakeConsumer", __LINE__,
                 std::strerror(rc));
        return -1;
    }
    return 0;
}
