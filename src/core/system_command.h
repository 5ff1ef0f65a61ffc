#pragma once

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t SYSTEM_COMMAND_JSON_SIZE = 32768;

// The record of one system command (code 13), made by the router, freed by the thread.
struct SystemCommandThreadData {
    SharedBuffer* outputBuffer;
    char systemCommandJsonString[SYSTEM_COMMAND_JSON_SIZE];
    GlobalThreadState* globalThreadState;
};

SystemCommandThreadData* systemCommandThreadDataInit(SharedBuffer* outputBuffer, const char* systemCommandJsonString,
                                                     GlobalThreadState* globalThreadState);
// Runs one system command; a detached thread counted by its creator.
void* systemCommand(void* arg);
