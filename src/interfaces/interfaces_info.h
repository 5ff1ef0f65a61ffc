#pragma once

struct GlobalThreadState;

constexpr int INTERFACE_NUM_MAX = 2;

// One slot of the interface table. Its facts are filled in by discovery.
struct InterfaceInfo {
    char name[16];
    unsigned char used;
};

// Clears both slots of the table; the caller holds the table's write lock or owns the record.
void resetInterfacesInfo(InterfaceInfo* interfacesInfo);

// Discovers the interfaces and refreshes the table under its lock; 0 or -1.
int updateInterfacesInfo(GlobalThreadState* globalThreadState);
