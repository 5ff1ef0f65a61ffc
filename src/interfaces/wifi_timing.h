#pragma once

struct GlobalThreadState;

// Puts the WiFi connection timing record back to its starting values; 0 or -1.
int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState);
