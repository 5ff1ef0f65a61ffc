#pragma once

#include <pthread.h>

struct GlobalThreadState;

// Starts a thread that counts itself in the global thread count. The count is raised
// before the thread exists (so a shutdown can never read 0 while it starts) and lowered
// again when it cannot be created. Returns pthread_create's result.
int startCountedThread(GlobalThreadState* globalThreadState, pthread_t* thread, void* (*routine)(void*),
                       void* arg);

// The last action of a counted thread.
void leaveCountedThread(GlobalThreadState* globalThreadState, const char* threadName);

// True once the global thread state asks every thread to leave.
bool threadsMustStop(GlobalThreadState* globalThreadState, const char* threadName);

// Sleeps `seconds`, in one-second slices, returning early (true) once threads must stop.
bool sleepUnlessStopping(GlobalThreadState* globalThreadState, const char* threadName, int seconds);

// Body of a long-running thread whose work comes later: turns of `turnSeconds` until
// the global thread state asks it to leave, then the count is lowered.
void runIdleThreadLoop(GlobalThreadState* globalThreadState, const char* threadName, int turnSeconds);
