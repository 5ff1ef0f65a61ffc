#pragma once

// Keeps the WiFi link alive: a watchdog thread restarts a WiFi interface that a profile
// configures but that is not up with an IPv4 address, and the driver of one family of
// USB adapters can be reloaded around a restart of the interface service.

struct GlobalThreadState;

constexpr int WIFI_CHECK_TURN_SECONDS = 5;
constexpr int WIFI_CHECK_MISSING_TURNS = 300;

struct WifiCheckThreadData {
    GlobalThreadState* globalThreadState;
};

WifiCheckThreadData* wifiCheckThreadDataInit(GlobalThreadState* globalThreadState);

enum class DutyTurn;
// The watchdog, every WIFI_CHECK_TURN_SECONDS on the duty grid: the duty's record made
// from `data` (which it frees), its turn (which ends the duty when no WiFi interface has
// come after WIFI_CHECK_MISSING_TURNS turns, and asks for the long work when the
// interface table has the WiFi interface down), the long work (wifiCheckTurn) and its end.
void* wifiCheckDutyInit(WifiCheckThreadData* data);
DutyTurn wifiCheckDutyTurn(void* duty);
void wifiCheckDutyWork(void* duty);
void wifiCheckDutyEnd(void* duty);

// One turn of the watchdog for WiFi interface `name`: restarts it when a profile is
// configured, the interface is not up with an IPv4 address and no scan started in the
// last minute. True when it was restarted.
bool wifiCheckTurn(const char* name, GlobalThreadState* globalThreadState);

// Stops the interface service, reloads the 88XXau driver when it is loaded and starts
// the service again. 0 when every command ran without output, -1 otherwise.
int wifiDriverReload();
