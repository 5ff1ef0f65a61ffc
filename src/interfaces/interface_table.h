#pragma once

// The interface table: the agent's two interfaces, which one the server link binds to
// (control) and which the tests use (test), whether each is up, and its type. Its slots
// and its lock sit in the global state record; only the functions here take that lock
// or touch the slots. A refresh builds the new table without the lock and holds the
// write lock only to put it in place.

#include <cstdint>

#include "interfaces/interface_names.h"
#include "interfaces/wifi_link.h"

struct GlobalThreadState;

inline constexpr const char* INTERFACE_TYPE_WIRELESS = "wireless";
inline constexpr const char* INTERFACE_TYPE_GIGABIT = "gigabit";
inline constexpr const char* INTERFACE_TYPE_10_100 = "10/100";

// One slot of the interface table; a slot is used when its name is not empty.
struct InterfaceInfo {
    char name[INTERFACE_NAME_SIZE];
    char bssid[WIFI_BSSID_MAX_LENGTH];  // access point of a wireless test interface
    uint8_t wireless;
    uint8_t test;
    uint8_t control;
    uint8_t up;                         // IFF_UP, IFF_RUNNING and an IPv4 address
    char type[INTERFACE_TYPE_SIZE];     // "wireless", "gigabit", "10/100" or empty
};

// A slot is used when its name is not empty.
bool interfaceSlotUsed(const InterfaceInfo& slot);
// "gigabit" or "10/100".
bool isWiredInterfaceType(const char* type);

// Clears name, BSSID, flags and type of both slots of a two-slot table.
void resetInterfacesInfo(InterfaceInfo* interfacesInfo);

// Creates the table's lock of a new record and clears its slots; false when the lock
// cannot be made (logged under `callerName`).
bool interfaceTableInit(GlobalThreadState* globalThreadState, const char* callerName);
// Destroys the table's lock; false when that fails (logged under `callerName`).
bool interfaceTableDestroy(GlobalThreadState* globalThreadState, const char* callerName);

// Refreshes globalThreadState's table (its only writer): reads the configuration's
// interface keys once, fills empty slots, sets the test and control flags and the up
// flags on a copy, and puts the copy in place under the write lock. 0, or -1 when the
// filling or a lock operation failed.
int updateInterfacesInfo(GlobalThreadState* globalThreadState);

// Copy-out accessors of globalThreadState's table.
// Name, BSSID and the wireless, test and control flags of each used slot; 0 or -1.
int getInterfacesInfo(InterfaceInfo* interfacesInfo, GlobalThreadState* globalThreadState);
// The control interface's name (INTERFACE_NAME_SIZE bytes); 0 also when there is none
// (buffer untouched); 1 on a lock failure.
int getControlInterface(char* name, GlobalThreadState* globalThreadState);
// The first used slot of a wired type; 0, -1 when none, 1 on a lock failure.
int getWiredInterface(char* name, GlobalThreadState* globalThreadState);
// The wireless slot's name (slot 1 wins); 0, or -1 on a lock failure.
int getWiFiInterface(char* name, GlobalThreadState* globalThreadState);
// 1 when the table holds a WiFi interface, else 0.
int getIsWirelessAgent(GlobalThreadState* globalThreadState);
// Sets *isControl to 1 when the WiFi interface is the control interface; without a
// WiFi interface *isControl is left alone. 0, or -1 when a lookup failed.
int isWiFiControlInterface(uint8_t* isControl, GlobalThreadState* globalThreadState);

// Results of copyInterfaceTable.
constexpr int INTERFACE_TABLE_COPIED = 0;
constexpr int INTERFACE_TABLE_NOT_READ = 1;        // the read lock failed: nothing copied
constexpr int INTERFACE_TABLE_RELEASE_FAILED = 2;  // copied, but its release failed

// Both slots whole (INTERFACE_NUM_MAX of them), read under the read lock; a failed lock
// operation is logged as "*<callerName>:<callerLine>: pthread_rwlock_... failed: ...".
int copyInterfaceTable(InterfaceInfo* slots, GlobalThreadState* globalThreadState, const char* callerName,
                       int callerLine);
