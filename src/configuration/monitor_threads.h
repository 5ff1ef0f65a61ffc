#pragma once

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

struct HopInterfaceThreadData {
    char environment[30];
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

struct WpaSupplicantThreadData {
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

struct DhcpLogThreadData {
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

// Follows the wireless supplicant's log (configuration/supplicant_log_watcher).
void* wpaSupplicant(void* arg);
