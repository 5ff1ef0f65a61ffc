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
    int storedAgentUID;
    bool heartbeatStarted;
    pthread_t heartbeatThread;
    // Set under the input buffer's mutex (with a broadcast of new_data_cond) to end the router.
    bool stopRequested;
};

// Consumes the input buffer until the router is asked to stop. Entered with the input
// buffer's mutex held when `locked` is true; returns with it released.
void runRouter(RouterContext* router, bool locked);

// Asks a running router to end; safe from any thread.
void requestRouterStop(RouterContext* router);
