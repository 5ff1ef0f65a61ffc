#pragma once

#include <pthread.h>
#include <time.h>

constexpr int SHARED_BUFFER_SLOTS = 250;
constexpr int SHARED_BUFFER_SLOT_SIZE = 32768;

// Bounded first-in-first-out queue of texts between threads. Producers do not wait:
// when all slots are taken a new message is dropped, unless the producer asks to wait
// for room while a consumer is attached (insertDataWaiting). One consumer per buffer.
struct SharedBuffer {
    pthread_mutex_t mutex;
    pthread_cond_t new_data_cond;
    pthread_cond_t new_space_cond;
    char (*slots)[SHARED_BUFFER_SLOT_SIZE];  // `capacity` slots, zero pages until written
    int capacity;                            // SHARED_BUFFER_SLOTS unless made larger
    int writeIndex;
    int readIndex;
    int count;
    int consumers;  // consumers attached (sharedBufferAttachConsumer)
};

// `slots`: the buffer's capacity (the three process buffers have SHARED_BUFFER_SLOTS; a
// buffer that takes back what another held may need more).
SharedBuffer* sharedBufferInit(int slots = SHARED_BUFFER_SLOTS);
int sharedBufferDestroy(SharedBuffer* buffer);
// 0 queued (or dropped because the buffer is full); -1 no text or a lock/signal failure.
int insertData(SharedBuffer* buffer, const char* text);
// For producers that must know whether their text found room: 0 queued; 1 the buffer is
// full and nothing was queued (the caller logs it); -1 no text or a failure.
int insertDataUnlessFull(SharedBuffer* buffer, const char* text);
// How a producer's wait for room (insertDataWaiting) may end before the consumer goes,
// and how long it took.
struct RoomWait {
    // Asked before every turn of the wait (turns of at most a second), with the buffer's
    // mutex held, so it takes no lock that is ever held while that mutex is taken: true
    // gives the wait up, and the text is not queued. Null: only the consumer's going ends
    // the wait.
    bool (*giveUp)(void* context) = nullptr;
    void* context = nullptr;
    // Set by the insertion: milliseconds spent waiting for room, 0 when there was room.
    long waitedMs = 0;
};

// For producers whose output must not be thinned out (a command's or a terminal's
// output, the server's messages): while the buffer is full and a consumer is attached,
// waits for room, in turns of up to a second on the monotonic clock, then queues the
// text. 0 queued; 1 not queued because the buffer is full and no consumer is attached,
// or `wait` gave the wait up (logged by the caller); -1 no text or a failure.
int insertDataWaiting(SharedBuffer* buffer, const char* text, RoomWait* wait = nullptr);
// The consumer's attachment (`attached` true) and detachment: waiting producers wait
// only while one is attached, and are woken when it goes. 0 or -1. The second form is for
// a caller that holds the buffer's mutex.
int sharedBufferAttachConsumer(SharedBuffer* buffer, bool attached);
int sharedBufferAttachConsumerLocked(SharedBuffer* buffer, bool attached);

// Queues `text` when a slot is free, for a caller that holds the mutex: 0 queued, 1 full
// (nothing queued), -1 a failed signal (logged; the text stays queued).
int sharedBufferPut(SharedBuffer* buffer, const char* text, const char* callerName);

// Consumer side, called with the mutex held.
// Waits while the buffer is empty; `deadline` (from monotonicDeadline, core/locking.h) null waits
// without limit. Returns 0 when a message is there, ETIMEDOUT on time-out, another error
// number on a failed wait.
// `stop`, when given, ends the wait early (returning ECANCELED) once it reads true;
// whoever sets it broadcasts new_data_cond under the mutex.
int sharedBufferWait(SharedBuffer* buffer, const struct timespec* deadline, const bool* stop = nullptr);
// Takes the slot at readIndex and advances readIndex; the slot stays counted, so no
// producer can fill it while the consumer handles its message without the mutex.
char* sharedBufferTake(SharedBuffer* buffer);
// Wakes the consumer waiting for a message without giving it one, so that it sees a stop
// at once. 0, or -1 (logged).
int sharedBufferWakeConsumer(SharedBuffer* buffer);
// Frees the oldest taken slot: count - 1 and a broadcast of new_space_cond; once empty,
// the buffer's next message goes to the first slot again. 0, or the broadcast's error
// number.
int sharedBufferRelease(SharedBuffer* buffer);
