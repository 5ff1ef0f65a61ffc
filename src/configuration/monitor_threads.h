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

// WiFi profile hopping on the clock.
void* hopInterface(void* arg);
// Follows the wireless supplicant's log (configuration/supplicant_log_watcher).
void* wpaSupplicant(void* arg);
// Follows the DHCP client's log lines.
void* dhcpLogs(void* arg);
