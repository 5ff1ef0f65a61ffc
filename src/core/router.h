#pragma once

#include <pthread.h>

struct GlobalThreadState;
struct PtyList;
struct ServerHeartbeatData;
struct SharedBuffer;
struct TestStateList;

// What the server-command router works with; owned by main.
struct RouterContext {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    PtyList* ptyList;
    ServerHeartbeatData* serverHeartbeatData;
    GlobalThreadState* globalThreadState;
    const char* environment;
    // The agent UID of the last valid registration reply, -1 before the first one.
    int storedAgentUID;
    // The agent's heartbeat thread runs from the first valid registration reply; main
    // joins it at shutdown.
    bool heartbeatStarted;
    pthread_t heartbeatThread;
    // The heartbeat's duty on main's duty grid (heartbeatDutyInit): the first reply starts
    // it there instead of on a thread of its own. Null: the heartbeat thread.
    void* heartbeatDuty;
    // Set under the input buffer's mutex (with a broadcast of new_data_cond) to end the router.
    bool stopRequested;
    // The thread routine started for a new test; null starts executeTest.
    void* (*testThread)(void*);
    // The thread routine started for a new terminal session; null starts executePty.
    void* (*ptyThread)(void*);
};

// Consumes the input buffer and routes each server message until the terminate command,
// a heartbeat thread that cannot be started, or a stop request. Entered with the input
// buffer's mutex held when `locked` is true; returns with it released.
void runRouter(RouterContext* router, bool locked);

// Asks a running router to end; safe from any thread.
void requestRouterStop(RouterContext* router);
