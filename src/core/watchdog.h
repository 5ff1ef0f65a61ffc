#pragma once

struct GlobalThreadState;
struct SharedBuffer;

struct WatchdogFileThreadData {
    char environment[30];
    GlobalThreadState* globalThreadState;
};

struct DetectDeviceThreadData {
    SharedBuffer* inputBuffer;
    char environment[30];
    GlobalThreadState* globalThreadState;
};

DetectDeviceThreadData* detectDeviceThreadDataInit(SharedBuffer* inputBuffer, const char* environment,
                                                   GlobalThreadState* globalThreadState);

// Rewrites the watchdog file every 10 s.
void* watchdogFileThread(void* arg);
// Polls for a device plugged in for a reset every 10 s.
void* detectDevice(void* arg);
// Reboots the device on the server's restart command; its argument is the global state
// record itself. A detached thread counted by its creator.
void* restartClient(void* arg);
