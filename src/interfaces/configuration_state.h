#pragma once

// The configuration-state message (1312): how one interface is configured and whether
// it is connected, with the WiFi connection timing for a WiFi interface. Built as text
// with the member appenders below, which the registration message uses too.

#include <cstddef>
#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

// Size of the interface fragment and of the access-point object, terminator included.
constexpr size_t CONFIGURATION_FRAGMENT_SIZE = 2048;

// The record of one configuration-state report of every interface, started by the
// router after each valid registration reply; freed by the thread.
struct SendConfigurationStateThreadData {
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

SendConfigurationStateThreadData* sendConfigurationStateThreadDataInit(SharedBuffer* outputBuffer,
                                                                       GlobalThreadState* globalThreadState);
// Reports every interface's configuration state (interfaces detected afresh); a
// detached thread counted by its creator.
void* sendConfigurationStateThread(void* arg);

// Queues the configuration state of one interface while the agent UID is known: 0
// (nothing queued while the UID is negative), or 1 when the report failed.
int sendConfigurationState(SharedBuffer* outputBuffer, const char* interfaceName, GlobalThreadState* globalThreadState);

// The report itself for the agent UID `agentUID`: 0 when queued, 1 otherwise. The
// WiFi timing record is read under its read lock unless the calling thread holds its
// write lock inside a timing change.
int sendConfigurationStateReport(SharedBuffer* outputBuffer, int agentUID, const char* interfaceName,
                                 GlobalThreadState* globalThreadState);

// The member appenders. Each appends one member to `text` (a fragment of
// CONFIGURATION_FRAGMENT_SIZE bytes, or of `size` bytes in the sized form) and returns
// the characters appended. Texts are JSON-escaped; a missing text prints null. A member
// that does not fit is left out and logged (0 returned), so the text stays valid.
size_t copy2InterfaceStr(char* text, const char* name, const char* value, bool comma);
size_t copy2InterfaceStr(char* text, size_t size, const char* name, const char* value, bool comma);
// Always with a leading comma.
size_t copy2InterfaceInt(char* text, const char* name, int value);
size_t copy2InterfaceUint64(char* text, const char* name, uint64_t value);
// "%.5f"; a value that is not finite prints as 0.
size_t copy2InterfaceDouble(char* text, const char* name, double value);
// A fixed piece appended whole, or not at all (logged, 0).
size_t copy2InterfaceFixed(char* text, size_t size, const char* piece);

// The access-point object of WiFi interface `name` ({"ssid":...,"bssid":...,
// "protocol":...,"frequency":...,"channel":...}) into `text`
// (CONFIGURATION_FRAGMENT_SIZE bytes). 0, or -1 when there is no SSID or the interface
// went down meanwhile (the report then sends "access_point":null).
int getAccessPointInfo(char* text, const char* name);

// The interface fragment of `name`: the members of an interface that is up, or what
// stays of them for one that is not. `wireless` follows the interface table.
void getInterfaceIpInfo(char* fragment, const char* name, bool wireless);
