#pragma once

struct GlobalThreadState;
struct SharedBuffer;

// The record of one configuration-state report of every interface, started by the
// router after each valid registration reply; freed by the thread.
struct SendConfigurationStateThreadData {
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

SendConfigurationStateThreadData* sendConfigurationStateThreadDataInit(SharedBuffer* outputBuffer,
                                                                       GlobalThreadState* globalThreadState);
// Reports every interface's configuration state; a detached thread counted by its creator.
void* sendConfigurationStateThread(void* arg);

// Queues the configuration state of one interface while the agent UID is known; 0 or -1.
int sendConfigurationState(SharedBuffer* outputBuffer, const char* interfaceName, GlobalThreadState* globalThreadState);
