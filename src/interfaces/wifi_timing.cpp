#include "interfaces/wifi_timing.h"

#include "core/global_thread_state.h"

int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState) {
    // The timing members are added with the WiFi connection timing record.
    return (globalThreadState == nullptr || globalThreadState->WiFiTiming == nullptr) ? -1 : 0;
}

int recordWiFiDisconnection(const char*, SharedBuffer*, GlobalThreadState* globalThreadState) {
    // Nothing to record before the timing members exist.
    return globalThreadState == nullptr ? -1 : 0;
}
