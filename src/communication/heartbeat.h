#pragma once

#include <pthread.h>

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

// The server-silence watchdog's record. main keeps it to reset the counter and frees it
// only after the thread has been joined.
struct ServerHeartbeatData {
    GlobalThreadState* globalThreadState;
    int seconds;
    pthread_mutex_t mutex;
};

ServerHeartbeatData* serverHeartbeatDataInit(GlobalThreadState* globalThreadState);
void serverHeartbeatDataDestroy(ServerHeartbeatData* data);
int resetServerHeartbeatTimer(ServerHeartbeatData* data);
void* serverHeartbeat(void* arg);

// The agent's heartbeat thread's record, made at the first registration reply; the
// thread takes the three pointers and frees the record.
struct HeartbeatData {
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

HeartbeatData* heartbeatDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                 GlobalThreadState* globalThreadState);
// Sends the agent's heartbeat until the agent stops; counted by its creator, joined by
// main at shutdown.
void* heartbeat(void* arg);
