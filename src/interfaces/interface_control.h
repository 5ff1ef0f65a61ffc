#pragma once

struct GlobalThreadState;

// Seconds after boot during which a wireless interface is left alone.
constexpr long INTERFACE_CONTROL_WIRELESS_UPTIME_GUARD = 120;
// Seconds a stop waits after its command.
constexpr int INTERFACE_STOP_WAIT_SECONDS = 5;
// The deauthentication reason after which a failed start reloads the WiFi driver.
constexpr int WIFI_DEAUTHENTICATION_RELOAD_REASON = 34;

// Brings interface `name` up with the system's network tools (ip link on a Raspberry Pi
// for a wired interface, else ifup). The caller holds interfaceConfigurationMutex from
// before the stop until after the start. 0 when the up command ran (or nothing was to
// be done), 1 on any failure.
int commandInterfaceStart(const char* name, GlobalThreadState* globalThreadState);

// Brings interface `name` down (ip link or ifdown --force) and waits 5 s (less when the
// threads are asked to stop meanwhile). 0 when the down command ran (or nothing was to
// be done), 1 on any failure.
int commandInterfaceStop(const char* name, GlobalThreadState* globalThreadState);

// The WiFi driver reload a failed start asks for; none until one is installed.
void setWiFiDriverReload(void (*reload)(GlobalThreadState* globalThreadState));

// Replaces the uptime reading and the stop's wait (nullptr: the real ones); for tests.
void setInterfaceControlClock(int (*uptime)(long* seconds), void (*sleep)(int seconds));
