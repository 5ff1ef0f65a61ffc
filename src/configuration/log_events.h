#pragma once

// Log events (1315): one line of the WiFi supplicant's or the DHCP client's log, sent to
// the server with an event word, a reason text and a severity.

#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

constexpr const char* LOG_SOURCE_WPA_SUPPLICANT = "wpa_supplicant";
constexpr const char* LOG_SOURCE_DHCP = "dhcp";
constexpr int WPA_SUPPLICANT_LOG_SEVERITY = 4;
constexpr int LOG_EVENT_WORD_MAX = 99;
constexpr int LOG_REASON_WORD_MAX = 255;
constexpr int WIFI_REASON_CODE_MAX = 66;
// While the supplicant scans without finding a network, one burst of its lines at most
// every this many milliseconds.
constexpr uint64_t LOG_SEND_FLAG_PERIOD_MS = 300000;

// Builds one log-event message and queues it. `line` goes out URI-escaped, the other
// texts JSON-escaped; the timestamp is the time of sending. 0, or 1 when it cannot be
// formatted, is too long or cannot be queued (logged).
int sendLogCommand(SharedBuffer* outputBuffer, const char* line, int agentUID, const char* interfaceName,
                   const char* source, const char* eventCode, const char* reason, int severity);

// The supplicant watcher's send flag and its timer, kept per `tail` run.
struct LogSendFlag {
    char flag;           // 1: lines of the early connection states are sent
    uint64_t timerMs;    // when the flag was last set or first cleared
    bool notYetCleared;  // the flag has not been cleared in this run
};

// The timer runs on the monotonic clock: `nowMs` is getMonotonicMs().
// The state at the start of a `tail` run: flag set, timer at `nowMs`.
void logSendFlagStart(LogSendFlag* sendFlag, uint64_t nowMs);
// The timer's step, after each line (`afterLine`) and after each wait without data:
// the first clearing of a run starts the timer; after LOG_SEND_FLAG_PERIOD_MS the flag
// is set again.
void logSendFlagStep(LogSendFlag* sendFlag, bool afterLine, uint64_t nowMs);

// The IEEE 802.11 reason text of `code` (0 to WIFI_REASON_CODE_MAX: 0 gives "NULL"),
// or null for any other code.
const char* wifiReasonText(long code);

// What a supplicant line becomes (sanitized in place): its event word and reason.
// 0 when the line is to be sent, 1 when it is dropped by the send flag or the filter.
// `attemptState`: the connection-attempt state the supplicant watcher left.
int selectWPASupplicantLine(char* line, LogSendFlag* sendFlag, int attemptState, const char* interfacePrefix,
                            char* eventCode, char* reason);

// Decides whether one supplicant line is sent, and sends it (source "wpa_supplicant",
// severity 4) once the agent has its UID. The line is sanitized in place: every
// backslash becomes "x", every double quote a single quote. Always 0.
int sendWPASupplicantLogs(char* line, LogSendFlag* sendFlag, int attemptState, const char* interfaceName,
                          const char* interfacePrefix, SharedBuffer* outputBuffer,
                          GlobalThreadState* globalThreadState);
