#pragma once

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t CONFIGURE_JSON_SIZE = 32768;

// The record of one configure command (3112), made by the router, freed by the thread.
struct ConfigureThreadData {
    SharedBuffer* outputBuffer;
    char configureJsonString[CONFIGURE_JSON_SIZE];
    char environment[30];
    GlobalThreadState* globalThreadState;
};

ConfigureThreadData* configureThreadDataInit(SharedBuffer* outputBuffer, const char* configureJsonString,
                                             const char* environment, GlobalThreadState* globalThreadState);
// Applies one configure command; a detached thread counted by its creator.
void* configureAgent(void* arg);
