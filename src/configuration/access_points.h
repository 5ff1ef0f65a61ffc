#pragma once

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t WIFI_JSON_SIZE = 32768;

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
