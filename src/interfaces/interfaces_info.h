#pragma once

// How the interface table is filled (the configuration's interface keys, else
// detection) and the system facts of one interface.

#include <cstdint>

#include "interfaces/interface_system.h"
#include "interfaces/interface_table.h"

// The refresh's work on a copy of the table: fills the slots when one is empty, sets
// the test and control flags and the up flags, reading the configuration file once.
// Failures are logged under `callerName`. 0, or -1 when the filling failed.
int refreshInterfaceSlots(InterfaceInfo* interfacesInfo, const char* callerName);

// Fills names, types and wireless flags of a two-slot table from the configuration
// keys (read from the file, or as read already), else by detection. 0, or 1 when
// detection failed.
int getInterfaces(InterfaceInfo* interfacesInfo);
int getInterfaces(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys);

// Detection: at most one wired and one wireless interface, each the first listed that
// is up with an IPv4 address, else the last listed. 0, or 1 when the system's
// interface list cannot be read.
int getInterfacesLinux(InterfaceInfo* interfacesInfo);

// True when the system lists an interface of exactly `name` among those detection
// considers (broadcast-capable, not loopback, not a container or helper interface).
bool detectedInterfaceExists(const char* name);

// Set the test and control flags of a two-slot table; always 0.
int updateTestInterface(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys);
int updateControlInterface(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys);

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
// previous call, whose count and time (on the monotonic clock) the caller keeps. 0, or 1
// on any failure.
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
