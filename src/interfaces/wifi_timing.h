#pragma once

struct GlobalThreadState;
struct SharedBuffer;

// Puts the WiFi connection timing record back to its starting values; 0 or -1.
int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState);

// Records in the timing record that the WiFi interface `interfaceName` went down (unless
// an access-point scan caused it); 0 or -1.
int recordWiFiDisconnection(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);
