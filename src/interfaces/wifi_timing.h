#pragma once

#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

// Puts the WiFi connection timing record back to its starting values; 0 or -1.
int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState);

// Records in the timing record that the WiFi interface `interfaceName` went down (unless
// an access-point scan caused it); 0 or -1.
int recordWiFiDisconnection(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// Sets the members given (a null or empty name or text leaves its member alone; a
// timestamp of 0 sets nothing; connectivity -1 none, 0 false, 1 true) under the timing
// write lock and reports the interface's configuration state. 0, or -1 when a value was
// refused, a member could not be set, the report failed or the lock failed.
int setWiFiTimingValueJson(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
                           const char* state, const char* errorState, const char* errorMessage, int connectivity,
                           const char* interfaceName, SharedBuffer* outputBuffer,
                           GlobalThreadState* globalThreadState);
