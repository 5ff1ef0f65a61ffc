#pragma once

// The interface table: the agent's two interfaces, which one the server link binds to
// (control) and which the tests use (test), whether each is up, and its type.

#include <cstdint>

#include "interfaces/interface_names.h"
#include "interfaces/wifi_link.h"

struct GlobalThreadState;

constexpr int INTERFACE_NUM_MAX = 2;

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

// Clears name, BSSID, flags and type of both slots of a two-slot table.
void resetInterfacesInfo(InterfaceInfo* interfacesInfo);

// Refreshes globalThreadState's table under its write lock (the table's only writer):
// fills empty slots, sets the test and control flags and the up flags. 0, or -1 when
// the filling or a lock operation failed.
int updateInterfacesInfo(GlobalThreadState* globalThreadState);

// Fills names, types and wireless flags of a two-slot table from the configuration
// keys, else by detection. 0, or 1 when detection failed.
int getInterfaces(InterfaceInfo* interfacesInfo);

// Detection: at most one wired and one wireless interface, each the first listed that
// is up with an IPv4 address, else the last listed. 0, or 1 when the system's
// interface list cannot be read.
int getInterfacesLinux(InterfaceInfo* interfacesInfo);

// Set the test and control flags of a two-slot table; always 0.
int updateTestInterface(InterfaceInfo* interfacesInfo);
int updateControlInterface(InterfaceInfo* interfacesInfo);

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

// System facts of one interface.
// 1 when IFF_UP and IFF_RUNNING are set (also for a name too long to ask about).
int interfaceUpSystem(const char* name, const char* callerName, int callerLine);
// 1 when interfaceUpSystem says up and the interface has an IPv4 address.
int interfaceUpLinux(const char* name, const char* callerName, int callerLine);
// The interface's address of `family` (AF_INET or AF_INET6) into `ip`
// (INTERFACE_IP_SIZE bytes), the first that is not link-local, else the last
// link-local one; for AF_INET6 also its prefix length when `prefixLength` is given.
// 0, or -1 when there is none or on a failure.
int getIPSystem(char* ip, int* prefixLength, const char* name, int family);
// "wireless", "gigabit" or "10/100" into `type` (INTERFACE_TYPE_SIZE bytes). 0 or 1.
int getInterfaceTypeLinux(char* type, const char* name);
int getInterfaceType(char* type, const char* name);
// Receive and transmit rates in bit/s from the kernel's byte counters since the
// previous call, whose count and time the caller keeps. 0, or 1 on any failure.
int getInterfacesStatsLinux(double* rxRate, double* rxPrevious, uint64_t* rxPreviousTime, double* txRate,
                            double* txPrevious, uint64_t* txPreviousTime, const char* name);
int getInterfacesStats(double* rxRate, double* rxPrevious, uint64_t* rxPreviousTime, double* txRate,
                       double* txPrevious, uint64_t* txPreviousTime, const char* name);
// Sets *isWireless to 1 when one of the first two listed interfaces is wireless
// (independent of the table). 0, or 1 when the interface list cannot be read.
int isWirelessAgent(uint8_t* isWireless);

// One interval's rate in bit/s from two byte counts and their times in milliseconds:
// 0 without a usable previous reading, for a counter that went backwards or a clock
// that did not advance; always finite.
double interfaceRate(double count, double previousCount, uint64_t now, uint64_t previousTime);
