#pragma once

#include <cstddef>
#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t WIFI_JSON_SIZE = 32768;

// How long after a scan command the WiFi watchers put what happens to the link down to
// the scan.
constexpr uint64_t SCAN_GUARD_MILLISECONDS = 60000;

// The record of one access-point scan request (code 20), made by the router, freed by
// the thread.
struct WifiAccessPointsThreadData {
    SharedBuffer* outputBuffer;
    char wifiJsonString[WIFI_JSON_SIZE];
    GlobalThreadState* globalThreadState;
};

WifiAccessPointsThreadData* wifiAccessPointsThreadDataInit(SharedBuffer* outputBuffer, const char* wifiJsonString,
                                                           GlobalThreadState* globalThreadState);
// Scans for access points and reports them; a detached thread counted by its creator.
void* wifiAccessPoints(void* arg);

// The scan guard: *recentScan is true while less than SCAN_GUARD_MILLISECONDS have passed
// since the last scan command (a time in the future counts as old). Read under the
// scan mutex, which a running scan holds, so a call during a scan waits for its end.
// 0, or -1 when the mutex fails.
int getScanCommandGuard(bool* recentScan, GlobalThreadState* globalThreadState);
