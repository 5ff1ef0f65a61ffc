#pragma once

// The WiFi connection timing record: one JSON object in the global state record, under
// a read-write lock of its own, that follows the current WiFi connection attempt
// ("ts_start", "ts_attached", "ts_detached", the association, authentication and DHCP
// durations, the verification result, the error and the attempt's state). Every change
// sends the WiFi interface's configuration state while the write lock is held, so the
// timing lock comes before the interface table's lock.

#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

// Longest duration stored, in milliseconds.
constexpr int WIFI_TIMING_DURATION_MAX = 180000;
// A link drop this soon after the attempt started is not recorded.
constexpr uint64_t WIFI_TIMING_DETACH_MIN_AGE_MS = 1000;

// Connectivity values of setWiFiTimingValueJson.
constexpr int WIFI_CONNECTIVITY_NONE = -1;
constexpr int WIFI_CONNECTIVITY_FALSE = 0;
constexpr int WIFI_CONNECTIVITY_TRUE = 1;

// Puts the record back to its starting values: "ts_start" becomes now when it is
// absent and null when present, every other member null. The caller holds the write
// lock (or is creating the record). 0; 1 when a member could not be set; -1 when the
// record is missing or no object.
int resetWiFiTimingValueJson(GlobalThreadState* globalThreadState);

// One change of the record under its write lock: a state "start_attempt" resets it
// first; then the state, the timestamp member (when `timestamp` is not 0), the duration
// member (refused outside 0..WIFI_TIMING_DURATION_MAX), "error_state", "error_message"
// and, for connectivity 0 or 1, "network_connectivity_verification". A NULL or empty
// text or member name leaves its member alone. Then, still under the lock, the
// configuration state of `interfaceName` is sent (nothing while the agent UID is
// unknown). 0; -1 when a value was refused, a member could not be set, the report
// failed or a lock operation failed.
int setWiFiTimingValueJson(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
                           const char* state, const char* errorState, const char* errorMessage, int connectivity,
                           const char* interfaceName, SharedBuffer* outputBuffer,
                           GlobalThreadState* globalThreadState);

// *value = the member `name` when it is an integer (left alone otherwise), read under
// the read lock. 0, or -1 on a lock failure.
int getWiFiTimingValueUint64_t(uint64_t* value, const char* name, GlobalThreadState* globalThreadState);

// Closes an open attempt ("ts_start" set, "ts_detached" not) after the WiFi link went
// down: "ts_detached" = now and the state "success_disconnected" when the agent stopped
// the interface, else "connection_lost", reported at once. 0 (also when no attempt is
// open), or -1.
int checkAttemptOpen(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// The connectivity check's record of a WiFi interface that went down: nothing while an
// access-point scan runs or ran less than a minute ago, nor within a second of the
// attempt's start; otherwise "ts_detached" = now with the state as checkAttemptOpen
// gives it. 0, or -1.
int recordWiFiDisconnection(const char* interfaceName, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// The record's members as the configuration-state report embeds them (the JSON text
// without its braces, jansson's default spacing), read under the read lock unless this
// thread is inside a change and holds the write lock already. A new text the caller
// frees, or nullptr on failure.
char* dumpWiFiTimingMembers(GlobalThreadState* globalThreadState);
