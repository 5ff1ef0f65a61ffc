#include "interfaces/wifi_timing.h"

#include <jansson.h>

#include <string_view>

#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "interfaces/configuration_state.h"

namespace {

constexpr int WIFI_TIMING_DURATION_MAX = 180000;

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// Sets member `name` to `value` (which it takes over); false when either failed.
bool setMember(json_t* timing, const char* name, json_t* value, const char* callerName) {
    if (value == nullptr) {
        logPrint(0, "*%s: json value for \"%s\" failed\n", callerName, name);
        return false;
    }
    if (json_object_set_new(timing, name, value) != 0) {
        logPrint(0, "*%s: json_object_set failed for %s\n", callerName, name);
        return false;
    }
    return true;
}

}  // namespace

int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState) {
    // The timing members are added with the WiFi connection timing record.
    return (globalThreadState == nullptr || globalThreadState->WiFiTiming == nullptr) ? -1 : 0;
}

int recordWiFiDisconnection(const char*, SharedBuffer*, GlobalThreadState* globalThreadState) {
    // Nothing to record before the timing members exist.
    return globalThreadState == nullptr ? -1 : 0;
}

int setWiFiTimingValueJson(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
                           const char* state, const char* errorState, const char* errorMessage, int connectivity,
                           const char* interfaceName, SharedBuffer* outputBuffer,
                           GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "setWiFiTimingValueJson";
    LockGuard guard(&globalThreadState->WiFiTimingLock, LockMode::Write, NAME, __LINE__, RW_WRITE_NAME);
    if (!guard.held()) return -1;
    json_t* timing = globalThreadState->WiFiTiming;
    if (!json_is_object(timing)) {
        logPrint(0, "*%s: test string is not a json object\n", NAME);
        return -1;
    }
    int result = 0;
    if (given(state)) {
        if (std::string_view(state) == "start_attempt" && resetWiFiTimingValueJson(globalThreadState) != 0) {
            logPrint(0, "*%s: resetWiFiTimingValueJson failed\n", NAME);
        }
        if (!setMember(timing, "state", json_string(state), NAME)) result = -1;
    }
    if (timestamp != 0 && given(timestampName) &&
        !setMember(timing, timestampName, json_integer(static_cast<json_int_t>(timestamp)), NAME)) {
        result = -1;
    }
    if (given(durationName)) {
        if (duration < 0 || duration > WIFI_TIMING_DURATION_MAX) {
            logPrint(0, "*%s: \"%s\" value (%d) outside [%d, %d]\n", NAME, durationName, duration, 0,
                     WIFI_TIMING_DURATION_MAX);
            result = -1;
        } else if (!setMember(timing, durationName, json_integer(duration), NAME)) {
            result = -1;
        }
    }
    if (given(errorState) && !setMember(timing, "error_state", json_string(errorState), NAME)) result = -1;
    if (given(errorMessage) && !setMember(timing, "error_message", json_string(errorMessage), NAME)) result = -1;
    if ((connectivity == 0 || connectivity == 1) &&
        !setMember(timing, "network_connectivity_verification", json_boolean(connectivity == 1), NAME)) {
        result = -1;
    }
    if (getGlobalAgentUID(globalThreadState) >= 0 &&
        sendConfigurationState(outputBuffer, interfaceName, globalThreadState) != 0) {
        logPrint(0, "*%s: sendConfigurationState failed\n", NAME);
        result = -1;
    }
    if (guard.unlock() != 0) return -1;
    return result;
}
