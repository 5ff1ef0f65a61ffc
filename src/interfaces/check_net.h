#pragma once

// The connectivity check: once a second it refreshes the interface table, follows the
// control interface (a new one makes the server link reconnect through it), opens and
// closes the control channel as the control interface comes and goes, and reports
// interfaces that come up or move to another access point.

#include <cstdint>

#include "interfaces/interfaces_info.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

struct CheckNetThreadData {
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

CheckNetThreadData* checkNetThreadDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                           GlobalThreadState* globalThreadState);

// What the loop keeps from one turn to the next.
struct CheckNetState {
    InterfaceInfo interfaces[INTERFACE_NUM_MAX];  // this turn's copy of the table
    char controlInterface[INTERFACE_NAME_SIZE];   // the control interface last seen
    uint8_t wasUp[INTERFACE_NUM_MAX];
    char lastBSSID[INTERFACE_NUM_MAX][WIFI_BSSID_MAX_LENGTH];  // last BSSID reported
    uint8_t channelClosed;                        // the last control channel state written
};

// The set-up before the first turn: the table, the control interface and the control
// channel from the control interface's current state.
void checkNetSetUp(CheckNetState* state, GlobalThreadState* globalThreadState);
// One turn (without its sleep).
void checkNetTurn(CheckNetState* state, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

enum class DutyTurn;
// The interface table's refresh once a second on the duty grid: the duty's record made
// from `data` (which it frees), its turn (the set-up before the first) and its end.
void* checkNetDutyInit(CheckNetThreadData* data);
DutyTurn checkNetDutyTurn(void* duty);
void checkNetDutyEnd(void* duty);
