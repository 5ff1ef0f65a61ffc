#pragma once

// The WiFi supplicant's log watcher: follows the log that the interfaces file's
// "pre-up wpa_supplicant ... -f <log>" line names, times the connection attempts in the
// WiFi timing record and sends the lines as log events.

#include <cstddef>
#include <string>
#include <vector>

#include "configuration/monitor_threads.h"

struct GlobalThreadState;
struct SharedBuffer;

// The log path's buffer: at most 229 characters.
constexpr size_t WPA_SUPPLICANT_LOG_PATH_SIZE = 230;
// The log is rotated once it has grown past this many bytes.
constexpr unsigned long long WPA_SUPPLICANT_LOG_SIZE_MAX = 10485760;
// An attempt without progress for this many seconds (seen on a quiet wait) is dropped.
constexpr int WPA_TIMING_TIMEOUT = 120;
constexpr const char* WPA_SUPPLICANT_ROTATE_COMMAND = "logrotate /etc/logrotate.d/qvagent_logrot";

// Attempt states of the connection-attempt state machine.
enum WpaAttemptState : unsigned {
    WPA_STATE_START = 0,
    WPA_STATE_ATTEMPT = 1,
    WPA_STATE_SCANNING = 2,
    WPA_STATE_SCANNING_NO_NETWORK = 3,
    WPA_STATE_ASSOCIATION = 4,
    WPA_STATE_AUTHENTICATION = 5,
    WPA_STATE_AUTHENTICATION_STEP2 = 6,
    WPA_STATE_AUTHENTICATION_END = 7,
};

// The times of the current attempt in milliseconds on the monotonic clock: where each
// line's own time (× 1000) falls on it (monotonicAtStampMs), so that the attempt's
// durations and its time-out are monotonic spans.
struct WPATimingTimestamps {
    double startAttemptTimestamp;
    double startScanningTimestamp;
    double endScanningTimestamp;
    double associatedTimestamp;
    double startAuthenticationTimestamp;
    double endAuthenticationTimestamp;
};

// The thread record, or nullptr ("*wpaSupplicantThreadDataInit: malloc failed").
WpaSupplicantThreadData* wpaSupplicantThreadDataInit(SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// The log path of the last "pre-up wpa_supplicant" line of `text`: the word after its
// "-f" ("" when there is none).
std::string wpaSupplicantLogFileOfText(const std::string& text);

// The supplicant's log path from the interfaces file into `buffer`
// (WPA_SUPPLICANT_LOG_PATH_SIZE bytes); empty when the file names none. 0, or -1 when
// the file cannot be read, or the path is too long, starts with "-" or holds a control
// character (logged, buffer empty).
int getWpaSupplicantLogFile(char* buffer);

// Fills the tail vector: "/usr/bin/tail", "-F", the log path, "-n1" (each logged at
// level 1). 0; -2 when the log path cannot be read or is empty; 1 without a vector.
int setWpaSupplicantTailCommandV(std::vector<std::string>* tailCommandV);

// The leading number of `line` as seconds: 0 when it lies strictly between 1732708800
// and 2147483647, else -1 (logged).
int convertTimestamp(double* seconds, const char* line);

// The name of an attempt state in the state log ("unknown" above 7).
const char* wpaAttemptStateName(unsigned state);

// One supplicant line through the connection-attempt state machine: records attempts in
// the WiFi timing record. 0, or -1 when a needed line timestamp cannot be read (the
// state is then 0).
int parseWPASupplicantTiming(const char* line, const char* interfaceName, unsigned* attemptState,
                             WPATimingTimestamps* timestamps, SharedBuffer* outputBuffer,
                             GlobalThreadState* globalThreadState);

// The quiet wait's attempt time-out: an attempt open for more than WPA_TIMING_TIMEOUT
// seconds at `nowMs` (the monotonic clock, getMonotonicMs) goes back to state 0 without
// a record. True when it did.
bool wpaAttemptTimedOut(unsigned* attemptState, const WPATimingTimestamps* timestamps, unsigned long long nowMs);
