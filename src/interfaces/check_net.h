#pragma once

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

struct CheckNetThreadData {
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

// The connectivity check: one turn a second.
void* checkNetThread(void* arg);
