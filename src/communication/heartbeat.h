#pragma once

#include <pthread.h>

struct GlobalThreadState;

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
