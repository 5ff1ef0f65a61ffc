#include "interfaces/wifi_timing.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>

#include "configuration/access_points.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/configuration_state.h"

namespace {

constexpr const char* TS_START = "ts_start";
constexpr const char* TS_DETACHED = "ts_detached";
constexpr const char* STATE = "state";
constexpr const char* STATE_START_ATTEMPT = "start_attempt";
constexpr const char* STATE_SUCCESS_DISCONNECTED = "success_disconnected";
constexpr const char* STATE_CONNECTION_LOST = "connection_lost";

// Every member but "ts_start", in the order a reset clears them.
constexpr const char* CLEARED_MEMBERS[] = {
    "ts_attached",          "ts_detached",   "wpa_association_duration", "wpa_authentication_duration",
    "dhcp_acquisition_duration", "network_connectivity_verification", "error_message", "error_state",
    "state",
};

// True while this thread holds the timing write lock inside a change: the report it
// sends then reads the record without taking the lock again.
thread_local bool t_timingWriteHeld = false;

// Holds the timing write lock and marks this thread as its holder.
class TimingWriteLock {
public:
    TimingWriteLock(GlobalThreadState* gts, const char* name)
        : guard_(&gts->WiFiTimingLock, LockMode::Write, name, __LINE__, RW_WRITE_NAME) {
        if (guard_.held()) t_timingWriteHeld = true;
    }
    ~TimingWriteLock() { t_timingWriteHeld = false; }
    TimingWriteLock(const TimingWriteLock&) = delete;
    TimingWriteLock& operator=(const TimingWriteLock&) = delete;

    bool held() const { return guard_.held(); }
    int unlock() {
        t_timingWriteHeld = false;
        return guard_.unlock();
    }

private:
    LockGuard guard_;
};

bool present(const char* text) { return text != nullptr && text[0] != '\0'; }

bool recordMissing(GlobalThreadState* gts, const char* name) {
    if (gts != nullptr && gts->WiFiTiming != nullptr) return false;
    logPrint(0, "*%s: test string is not a json object\n", name);
    return true;
}

// member = text; false (logged) when it cannot be set.
bool setText(json_t* record, const char* member, const char* text, const char* name) {
    json_t* value = json_stringn(text, std::strlen(text));
    if (value == nullptr) {
        logPrint(0, "*%s: json_stringn (%s) for state \"%s\" failed\n", name, text, member);
        return false;
    }
    if (json_object_set_new(record, member, value) != 0) {
        logPrint(0, "*%s: json_object_set failed for %s %s\n", name, member, text);
        return false;
    }
    return true;
}

// member = an epoch time in milliseconds; false (logged) when it cannot be set.
bool setTime(json_t* record, const char* member, uint64_t time, const char* name) {
    json_t* value = json_integer(static_cast<json_int_t>(time));
    if (value == nullptr) {
        logPrint(0, "*%s: json_integer (%llu) for state \"%s\" failed\n", name, static_cast<unsigned long long>(time),
                 member);
        return false;
    }
    if (json_object_set_new(record, member, value) != 0) {
        logPrint(0, "*%s: json_object_set failed for %s %llu\n", name, member, static_cast<unsigned long long>(time));
        return false;
    }
    return true;
}

// One change's values.
struct TimingChange {
    uint64_t timestamp;
    const char* timestampName;
    int duration;
    const char* durationName;
    const char* state;
    const char* errorState;
    const char* errorMessage;
    int connectivity;
};

// Notes where "ts_start" = `stamp` (0: null) falls on the monotonic clock, for the
// attempt's age; the caller holds the write lock.
void noteStart(GlobalThreadState* gts, uint64_t stamp) {
    double at = stamp != 0 ? monotonicAtStampMs(static_cast<double>(stamp)) : 0.0;
    gts->WiFiTimingStartMonotonic = at > 0.0 ? static_cast<uint64_t>(at) : 0;
}

// Applies a change to the record, whose write lock the caller holds. 0 or -1; every
// value that can be set is set.
int applyChange(GlobalThreadState* gts, const TimingChange& change, const char* name) {
    json_t* record = gts->WiFiTiming;
    int result = 0;
    if (present(change.state)) {
        if (std::strcmp(change.state, STATE_START_ATTEMPT) == 0 && resetWiFiTimingValueJson(gts) != 0) {
            logPrint(0, "*%s: resetWiFiTimingValueJson failed\n", name);
            result = -1;
        }
        if (!setText(record, STATE, change.state, name)) result = -1;
    }
    if (change.timestamp != 0 && present(change.timestampName)) {
        if (!setTime(record, change.timestampName, change.timestamp, name)) {
            result = -1;
        } else if (std::strcmp(change.timestampName, TS_START) == 0) {
            noteStart(gts, change.timestamp);
        }
    }
    if (present(change.durationName)) {
        if (change.duration < 0 || change.duration > WIFI_TIMING_DURATION_MAX) {
            logPrint(0, "*%s: \"%s\" value (%d) outside [%d, %d]\n", name, change.durationName, change.duration, 0,
                     WIFI_TIMING_DURATION_MAX);
            result = -1;
        } else {
            json_t* value = json_integer(change.duration);
            if (value == nullptr) {
                logPrint(0, "*%s: json_integer (%d) for state \"%s\" failed\n", name, change.duration,
                         change.durationName);
                result = -1;
            } else if (json_object_set_new(record, change.durationName, value) != 0) {
                logPrint(0, "*%s: json_object_set failed for %s %d\n", name, change.durationName, change.duration);
                result = -1;
            }
        }
    }
    if (present(change.errorState) && !setText(record, "error_state", change.errorState, name)) result = -1;
    if (present(change.errorMessage) && !setText(record, "error_message", change.errorMessage, name)) result = -1;
    if (change.connectivity == WIFI_CONNECTIVITY_FALSE || change.connectivity == WIFI_CONNECTIVITY_TRUE) {
        json_t* value = json_boolean(change.connectivity);
        if (value == nullptr) {
            logPrint(0, "*%s: json_boolean (%d) for connectivity failed\n", name, change.connectivity);
            result = -1;
        } else if (json_object_set_new(record, "network_connectivity_verification", value) != 0) {
            logPrint(0, "*%s: json_object_set failed for network connectivity: %d", name, change.connectivity);
            result = -1;
        }
    }
    return result;
}

// Sends the configuration state while the write lock is held; 0 or -1.
int reportChange(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* gts, const char* name) {
    if (sendConfigurationState(outputBuffer, interfaceName, gts) == 0) return 0;
    logPrint(0, "*%s: sendConfigurationState failed\n", name);
    return -1;
}

// The integer member of the record, whose lock the caller holds: true with it, false
// when it is absent, null or no integer.
bool integerMember(json_t* record, const char* member, uint64_t* value) {
    json_t* item = json_object_get(record, member);
    if (!json_is_integer(item)) return false;
    *value = static_cast<uint64_t>(json_integer_value(item));
    return true;
}

// Records the end of the attempt after a link loss, all under the write lock so that
// two watchers never both close one attempt: "ts_detached" = now and the state the
// disconnection reason gives. `onlyOpen`: nothing when "ts_detached" is set already;
// `minimumAge`: nothing unless "ts_start" is older than that. 0, or -1.
int recordDetach(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* gts, bool onlyOpen,
                 uint64_t minimumAge, const char* name, const char* reasonFailed) {
    if (recordMissing(gts, name)) return -1;
    TimingWriteLock lock(gts, name);
    if (!lock.held()) return -1;
    uint64_t start = 0;
    uint64_t detached = 0;
    bool started = integerMember(gts->WiFiTiming, TS_START, &start) && start != 0;
    bool isDetached = integerMember(gts->WiFiTiming, TS_DETACHED, &detached) && detached != 0;
    // The attempt's age is a span: taken on the monotonic clock.
    uint64_t since = getMonotonicMs();
    uint64_t startedAt = gts->WiFiTimingStartMonotonic;
    bool young = minimumAge != 0 && (since < startedAt || since - startedAt <= minimumAge);
    if (!started || (onlyOpen && isDetached) || young) {
        return lock.unlock() == 0 ? 0 : -1;
    }
    int reason = getResetGlobalDisconnectionReason(gts);
    const char* state = nullptr;
    if (reason == 0) {
        state = STATE_SUCCESS_DISCONNECTED;
    } else if (reason == 1) {
        state = STATE_CONNECTION_LOST;
    } else {
        logPrint(0, reasonFailed, name, interfaceName != nullptr ? interfaceName : "");
        lock.unlock();
        return -1;
    }
    TimingChange change = {getEpoch(), TS_DETACHED, 0, nullptr, state, nullptr, nullptr, WIFI_CONNECTIVITY_NONE};
    int result = applyChange(gts, change, name);
    if (reportChange(interfaceName, outputBuffer, gts, name) != 0) result = -1;
    if (lock.unlock() != 0) result = -1;
    return result;
}

}  // namespace

int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState) {
    const char* name = "resetWiFiTimingValueJson";
    if (globalThreadState == nullptr || !json_is_object(globalThreadState->WiFiTiming)) {
        logPrint(0, "*%s: test string is not a json object\n", name);
        return -1;
    }
    json_t* record = globalThreadState->WiFiTiming;
    int result = 0;
    if (json_object_get(record, TS_START) == nullptr) {
        uint64_t now = getEpoch();
        if (!setTime(record, TS_START, now, name)) {
            result = 1;
        } else {
            noteStart(globalThreadState, now);
        }
    } else if (json_object_set_new(record, TS_START, json_null()) != 0) {
        logPrint(0, "*%s: json_object_set failed for %s with value 0\n", name, TS_START);
        result = 1;
    } else {
        noteStart(globalThreadState, 0);
    }
    for (const char* member : CLEARED_MEMBERS) {
        if (json_object_set_new(record, member, json_null()) != 0) {
            logPrint(0, "*%s: json_object_set failed for %s with value 0\n", name, member);
            result = 1;
        }
    }
    return result;
}

int setWiFiTimingValueJson(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
                           const char* state, const char* errorState, const char* errorMessage, int connectivity,
                           const char* interfaceName, SharedBuffer* outputBuffer,
                           GlobalThreadState* globalThreadState) {
    const char* name = "setWiFiTimingValueJson";
    if (recordMissing(globalThreadState, name)) return -1;
    TimingWriteLock lock(globalThreadState, name);
    if (!lock.held()) return -1;
    TimingChange change = {timestamp, timestampName, duration, durationName,
                           state,     errorState,    errorMessage, connectivity};
    int result = applyChange(globalThreadState, change, name);
    if (reportChange(interfaceName, outputBuffer, globalThreadState, name) != 0) result = -1;
    if (lock.unlock() != 0) result = -1;
    return result;
}

int getWiFiTimingValueUint64_t(uint64_t* value, const char* name, GlobalThreadState* globalThreadState) {
    const char* caller = "getWiFiTimingValueUint64_t";
    if (value == nullptr || name == nullptr || recordMissing(globalThreadState, caller)) return -1;
    LockGuard guard(&globalThreadState->WiFiTimingLock, LockMode::Read, caller, __LINE__, RW_READ_NAME);
    if (!guard.held()) return -1;
    integerMember(globalThreadState->WiFiTiming, name, value);
    return guard.unlock() == 0 ? 0 : -1;
}

int checkAttemptOpen(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    return recordDetach(interfaceName, outputBuffer, globalThreadState, true, 0, "checkAttemptOpen",
                        "*%s: getResetGlobalDisconnectionReason failed\n");
}

int recordWiFiDisconnection(const char* interfaceName, SharedBuffer* outputBuffer,
                            GlobalThreadState* globalThreadState) {
    const char* name = "checkNetThread";
    bool recentScan = false;
    if (getScanCommandGuard(&recentScan, globalThreadState) != 0) {
        logPrint(0, "*%s: getScanCommandGuard failed\n", name);
        return 0;
    }
    if (recentScan) return 0;
    return recordDetach(interfaceName, outputBuffer, globalThreadState, false, WIFI_TIMING_DETACH_MIN_AGE_MS, name,
                        "*%s: getResetGlobalDisconnectionReason failed for interface \"%s\"\n");
}

char* dumpWiFiTimingMembers(GlobalThreadState* globalThreadState) {
    const char* name = "sendConfigurationState";
    if (globalThreadState == nullptr || globalThreadState->WiFiTiming == nullptr) return nullptr;
    if (t_timingWriteHeld) return json_dumps(globalThreadState->WiFiTiming, JSON_EMBED);
    LockGuard guard(&globalThreadState->WiFiTimingLock, LockMode::Read, name, __LINE__, RW_READ_NAME);
    if (!guard.held()) return nullptr;
    char* text = json_dumps(globalThreadState->WiFiTiming, JSON_EMBED);
    if (guard.unlock() != 0) {
        std::free(text);
        return nullptr;
    }
    return text;
}
