#include "configuration/supplicant_log_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "configuration/access_points.h"
#include "configuration/configuration_platform.h"
#include "configuration/log_events.h"
#include "configuration/log_follower.h"
#include "configuration/log_watch.h"
#include "configuration/network_verification.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/lost_results.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/wifi_timing.h"

namespace {

constexpr const char* THREAD_NAME = "wpaSupplicant";
constexpr const char* TAIL_PROGRAM = "/usr/bin/tail";
constexpr double TIMESTAMP_MIN = 1732708800.0;
constexpr double TIMESTAMP_MAX = 2147483647.0;
constexpr size_t EAP_ERROR_MESSAGE_MAX = 127;

const char* const STATE_NAMES[] = {"start",          "attemp",         "scanning",           "scanningNoNetwork",
                                   "association",    "authentication", "authenticationStep2", "authenticationEnd"};

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

// A difference of two times in milliseconds as the whole number the timing record
// takes; -1 (refused by the record) outside its range.
int durationMs(double milliseconds) {
    if (!(milliseconds >= 0.0) || milliseconds > WIFI_TIMING_DURATION_MAX) return -1;
    return static_cast<int>(milliseconds);
}

uint64_t timeMs(double milliseconds) {
    return milliseconds > 0.0 && milliseconds < 1.8e19 ? static_cast<uint64_t>(milliseconds) : 0;
}

// One parse: the line, its interface and where its records go.
struct TimingLine {
    const char* line;
    const char* interfaceName;
    unsigned* state;
    WPATimingTimestamps* times;
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
    double lineMs = 0.0;         // the line's own time, which stamps what is recorded
    double lineMonotonic = 0.0;  // where it falls on the monotonic clock, for the spans
    bool lineTimeRead = false;

    // The line's own time (ms); false when it cannot be read (logged with `failureText`,
    // the state set to 0).
    bool lineTime(const char* failureText) {
        if (lineTimeRead) return true;
        double seconds = 0.0;
        if (convertTimestamp(&seconds, line) != 0) {
            logPrint(0, failureText, "parseWPASupplicantTiming");
            *state = WPA_STATE_START;
            return false;
        }
        lineMs = seconds * 1000.0;
        lineMonotonic = monotonicAtStampMs(lineMs);
        lineTimeRead = true;
        return true;
    }

    void setTiming(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
                   const char* timingState, const char* errorState, const char* errorMessage) {
        if (setWiFiTimingValueJson(timestamp, timestampName, duration, durationName, timingState, errorState,
                                   errorMessage, WIFI_CONNECTIVITY_NONE, interfaceName, outputBuffer,
                                   globalThreadState) != 0) {
            logPrint(0, "*%s: setWiFiTimingValue failed\n", "parseWPASupplicantTiming");
        }
    }

    // A success: with the interface up, "ts_attached" now, the state "success" and a
    // verification run; otherwise only the duration with `notUpState`.
    void recordSuccess(const char* durationName, double duration, const char* notUpState) {
        if (interfaceUpLinux(interfaceName, "parseWPASupplicantTiming", __LINE__) == 1) {
            setTiming(getEpoch(), "ts_attached", durationMs(duration), durationName, "success", nullptr, nullptr);
            if (networkVerificationTest(outputBuffer, interfaceName, globalThreadState) < -1) {
                logPrint(0, "*%s: networkVerificationTest failed\n", "parseWPASupplicantTiming");
            }
        } else {
            setTiming(0, nullptr, durationMs(duration), durationName, notUpState, nullptr, nullptr);
        }
    }

    void recordFailure(const char* durationName, double duration, const char* errorState, const char* errorMessage) {
        setTiming(timeMs(lineMs), "ts_detached", durationMs(duration), durationName, "failed", errorState,
                  errorMessage);
    }

    // Opens an attempt at the line's time.
    void openAttempt() {
        times->startAttemptTimestamp = lineMonotonic;
        if (checkAttemptOpen(interfaceName, outputBuffer, globalThreadState) != 0) {
            logPrint(0, "*%s: checkAttemptOpen failed\n", "parseWPASupplicantTiming");
        }
        setTiming(timeMs(lineMs), "ts_start", 0, nullptr, "start_attempt", nullptr, nullptr);
    }

    // The attempt's start as the line times show it.
    void logAttemptStarted() const {
        logPrint(LOG_LEVEL_VERBOSE, "%s: ATTEMPT started at %f\n", "parseWPASupplicantTiming",
                 lineMs - (lineMonotonic - times->startAttemptTimestamp));
    }

    void logLine() const { logPrint(LOG_LEVEL_VERBOSE, "%s: line: %s\n", "parseWPASupplicantTiming", line); }
    void logScanningTime() const {
        logPrint(LOG_LEVEL_VERBOSE, "%s: Scanning time: %f\n", "parseWPASupplicantTiming",
                 (times->endScanningTimestamp - times->startScanningTimestamp) / 1000.0);
    }
    void logAssociationTime() const {
        logPrint(LOG_LEVEL_VERBOSE, "%s: Association time: %f\n", "parseWPASupplicantTiming",
                 (times->associatedTimestamp - times->startScanningTimestamp) / 1000.0);
    }

    // An authentication that ended with `errorMessage` (state 7).
    void authenticationFailed(const char* errorMessage) {
        times->endAuthenticationTimestamp = lineMonotonic;
        recordFailure("wpa_authentication_duration",
                      times->endAuthenticationTimestamp - times->startAuthenticationTimestamp, "authentication",
                      errorMessage);
        logLine();
    }
};

constexpr const char* TIMESTAMP_FAILED = "*%s: convertTimestamp failed\n";
constexpr const char* TIMESTAMP_FAILED_LOWER = "*%s: converttimestamp failed\n";

// The transition of the current state (the first matching row); false when a needed
// timestamp could not be read.
bool applyTransition(TimingLine& t) {
    const char* line = t.line;
    WPATimingTimestamps* times = t.times;
    unsigned& state = *t.state;
    switch (state) {
    case WPA_STATE_START: {
        bool banner = contains(line, "wpa_supplicant v");
        bool scanning = contains(line, "State: DISCONNECTED -> SCANNING");
        bool associating = contains(line, "State: DISCONNECTED -> ASSOCIATING");
        bool associated = contains(line, "State: DISCONNECTED -> ASSOCIATED");
        if (!banner && !scanning && !associating && !associated) return true;
        if (!t.lineTime(TIMESTAMP_FAILED)) return false;
        t.openAttempt();
        if (banner) {
            state = WPA_STATE_ATTEMPT;
        } else if (scanning) {
            times->startScanningTimestamp = t.lineMonotonic;
            state = WPA_STATE_SCANNING;
        } else if (associating) {
            times->startScanningTimestamp = t.lineMonotonic;
            state = WPA_STATE_ASSOCIATION;
        } else {
            times->startScanningTimestamp = t.lineMonotonic;
            times->associatedTimestamp = t.lineMonotonic;
            t.recordSuccess("wpa_association_duration", 0.0, "association");
            state = WPA_STATE_AUTHENTICATION;
        }
        t.logAttemptStarted();
        return true;
    }
    case WPA_STATE_ATTEMPT:
        if (contains(line, "State: DISCONNECTED -> SCANNING")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->startScanningTimestamp = t.lineMonotonic;
            state = WPA_STATE_SCANNING;
        } else if (contains(line, "Failed to read or parse configuration")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            double duration = t.lineMonotonic - times->startAttemptTimestamp;
            if (duration > 0.0 && duration < 1.0) duration = 1.0;
            t.recordFailure("wpa_association_duration", duration, "association",
                            "Failed to read or parse WPA Supplicant configuration file");
            t.logLine();
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s: Association failed at stage \"attempt\" in %f seconds and error message \"Failed to read "
                     "or parse WPA Supplicant configuration file\"\n",
                     "parseWPASupplicantTiming", duration / 1000.0);
            state = WPA_STATE_START;
        }
        return true;
    case WPA_STATE_SCANNING:
    case WPA_STATE_SCANNING_NO_NETWORK:
        if (contains(line, "State: SCANNING -> ASSOCIATING") || contains(line, "State: SCANNING -> AUTHENTICATING")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->endScanningTimestamp = t.lineMonotonic;
            t.logLine();
            t.logScanningTime();
            state = WPA_STATE_ASSOCIATION;
        } else if (state == WPA_STATE_SCANNING && contains(line, "State: DISCONNECTED -> ASSOCIATED")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->endScanningTimestamp = t.lineMonotonic;
            times->associatedTimestamp = t.lineMonotonic;
            t.recordSuccess("wpa_association_duration", t.lineMonotonic - times->startScanningTimestamp, "association");
            t.logLine();
            t.logScanningTime();
            t.logAssociationTime();
            state = WPA_STATE_AUTHENTICATION;
        } else if (state == WPA_STATE_SCANNING && contains(line, "No suitable network found")) {
            state = WPA_STATE_SCANNING_NO_NETWORK;
        }
        return true;
    case WPA_STATE_ASSOCIATION:
        if (contains(line, "State: ASSOCIATING -> ASSOCIATED")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->associatedTimestamp = t.lineMonotonic;
            t.recordSuccess("wpa_association_duration", t.lineMonotonic - times->startScanningTimestamp, "association");
            t.logLine();
            t.logAssociationTime();
            state = WPA_STATE_AUTHENTICATION;
        }
        return true;
    case WPA_STATE_AUTHENTICATION:
        if (contains(line, "State: ASSOCIATED -> COMPLETED")) {
            state = WPA_STATE_START;
        } else if (contains(line, "CTRL-EVENT-EAP-STARTED")) {
            state = WPA_STATE_AUTHENTICATION_STEP2;
        } else if (contains(line, "State: ASSOCIATED -> 4WAY_HANDSHAKE")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->startAuthenticationTimestamp = t.lineMonotonic;
            state = WPA_STATE_AUTHENTICATION_END;
        }
        return true;
    case WPA_STATE_AUTHENTICATION_STEP2:
        if (contains(line, "RX EAPOL from")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->startAuthenticationTimestamp = t.lineMonotonic;
            state = WPA_STATE_AUTHENTICATION_END;
        }
        return true;
    case WPA_STATE_AUTHENTICATION_END: {
        const char* name = "parseWPASupplicantTiming";
        if (contains(line, "State: GROUP_HANDSHAKE -> COMPLETED") || contains(line, "CTRL-EVENT-EAP-SUCCESS")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            times->endAuthenticationTimestamp = t.lineMonotonic;
            t.recordSuccess("wpa_authentication_duration",
                            times->endAuthenticationTimestamp - times->startAuthenticationTimestamp, "authentication");
            state = WPA_STATE_START;
        } else if (contains(line, "reason=WRONG_KEY")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            t.authenticationFailed("Authentication failed, check password spelling");
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s: Authentication failed in %f seconds and error message \"Wrong key, check the password "
                     "spelling\"",
                     name, (times->endAuthenticationTimestamp - times->startAuthenticationTimestamp) / 1000.0);
            state = WPA_STATE_START;
        } else if (contains(line, "State: 4WAY_HANDSHAKE -> DISCONNECTED")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            t.authenticationFailed("Authentication failed");
            state = WPA_STATE_START;
        } else if (contains(line, "CTRL-EVENT-EAP-TLS-CERT-ERROR")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            std::string message = "EAP authentication failed: ";
            if (const char* error = std::strstr(line, "err=")) message += error;
            if (message.size() > EAP_ERROR_MESSAGE_MAX) message.resize(EAP_ERROR_MESSAGE_MAX);
            t.authenticationFailed(message.c_str());
            logPrint(LOG_LEVEL_VERBOSE, "%s: EAP authentication failed, time: %f, errorMessage: %s\n", name,
                     (times->endAuthenticationTimestamp - times->startAuthenticationTimestamp) / 1000.0,
                     message.c_str());
            state = WPA_STATE_START;
        } else if (contains(line, "CTRL-EVENT-EAP-FAILURE")) {
            if (!t.lineTime(TIMESTAMP_FAILED)) return false;
            t.authenticationFailed("EAP authentication failed");
            logPrint(LOG_LEVEL_VERBOSE, "%s: EAP authentication failed, time: %f", name,
                     (times->endAuthenticationTimestamp - times->startAuthenticationTimestamp) / 1000.0);
            state = WPA_STATE_START;
        }
        return true;
    }
    default:
        return true;
    }
}

// The supplicant ended: the open attempt fails by the state reached.
bool supplicantTerminated(TimingLine& t) {
    if (!t.lineTime(TIMESTAMP_FAILED_LOWER)) return false;
    const WPATimingTimestamps* times = t.times;
    switch (*t.state) {
    case WPA_STATE_ATTEMPT:
    case WPA_STATE_SCANNING:
    case WPA_STATE_ASSOCIATION:
        t.recordFailure("wpa_association_duration", t.lineMonotonic - times->startAttemptTimestamp, "association",
                        "Association failed (WPA supplicant terminated)");
        break;
    case WPA_STATE_SCANNING_NO_NETWORK:
        t.recordFailure("wpa_association_duration", t.lineMonotonic - times->startAttemptTimestamp, "association",
                        "No suitable network found (WPA supplicant terminated)");
        break;
    case WPA_STATE_AUTHENTICATION:
    case WPA_STATE_AUTHENTICATION_STEP2:
    case WPA_STATE_AUTHENTICATION_END:
        t.recordFailure("wpa_authentication_duration", t.lineMonotonic - times->startAuthenticationTimestamp,
                        "authentication", "Authentication failed (WPA supplicant terminated)");
        break;
    default:
        break;
    }
    *t.state = WPA_STATE_START;
    return true;
}

// The supplicant started again: an attempt past its start fails, and a new one opens.
bool supplicantRestarted(TimingLine& t) {
    if (!t.lineTime(TIMESTAMP_FAILED_LOWER)) return false;
    const WPATimingTimestamps* times = t.times;
    unsigned state = *t.state;
    if (state >= WPA_STATE_SCANNING && state <= WPA_STATE_AUTHENTICATION_END) {
        if (state == WPA_STATE_SCANNING_NO_NETWORK) {
            t.recordFailure("wpa_association_duration", t.lineMonotonic - times->startScanningTimestamp, "association",
                            "No suitable network found (WPA supplicant restarted)");
        } else if (state >= WPA_STATE_AUTHENTICATION) {
            t.recordFailure("wpa_authentication_duration", t.lineMonotonic - times->startAuthenticationTimestamp,
                            "authentication", "Authentication failed (WPA supplicant restarted)");
        } else {
            t.recordFailure("wpa_association_duration", t.lineMonotonic - times->startScanningTimestamp, "association",
                            "Association failed (WPA supplicant restarted)");
        }
        t.openAttempt();
        *t.state = WPA_STATE_ATTEMPT;
    }
    t.logAttemptStarted();
    return true;
}

bool pathRefused(const char* path) {
    if (path[0] == '-') return true;
    for (const char* c = path; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return true;
    }
    return false;
}

}  // namespace

WpaSupplicantThreadData* wpaSupplicantThreadDataInit(SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<WpaSupplicantThreadData>("*wpaSupplicantThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->globalThreadState = globalThreadState;
    return data;
}

std::string wpaSupplicantLogFileOfText(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string path;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.find("pre-up wpa_supplicant") == std::string::npos) continue;
        size_t option = line.find("-f");
        if (option == std::string::npos) continue;
        // The second blank-separated field from "-f" on (an empty one when two blanks meet).
        size_t blank = line.find(' ', option);
        std::string word;
        if (blank != std::string::npos) word = line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
        path = word;
        found = true;
    }
    return found ? path : std::string();
}

int getWpaSupplicantLogFile(char* buffer) {
    constexpr const char* NAME = "getWpaSupplicantLogFile";
    buffer[0] = '\0';
    std::string file = systemFilePath(FILE_INTERFACES);
    std::string text;
    if (!readStateFile(file.c_str(), NAME, &text)) {
        logPrint(0, "*%s: \"%s\" cannot be read\n", NAME, file.c_str());
        return -1;
    }
    std::string path = wpaSupplicantLogFileOfText(text);
    if (path.size() >= WPA_SUPPLICANT_LOG_PATH_SIZE) {
        logPrint(0, "*%s: log file path longer than %d characters refused\n", NAME,
                 static_cast<int>(WPA_SUPPLICANT_LOG_PATH_SIZE - 1));
        return -1;
    }
    if (pathRefused(path.c_str())) {
        logPrint(0, "*%s: log file path starting with \"-\" or holding a control character refused\n", NAME);
        return -1;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

int setWpaSupplicantTailCommandV(std::vector<std::string>* tailCommandV) {
    constexpr const char* NAME = "setWpaSupplicantTailCommandV";
    if (tailCommandV == nullptr) {
        logPrint(0, "*%s: tail command array NULL\n", NAME);
        return 1;
    }
    tailCommandV->clear();
    char path[WPA_SUPPLICANT_LOG_PATH_SIZE];
    if (getWpaSupplicantLogFile(path) != 0 || path[0] == '\0') {
        logPrint(0, "*%s: getWpaSupplicantLogFile failed\n", NAME);
        return -2;
    }
    *tailCommandV = {TAIL_PROGRAM, "-F", path, LOG_FOLLOWER_FIRST_RUN_OPTION};
    for (size_t i = 0; i < tailCommandV->size(); ++i) {
        logPrint(LOG_LEVEL_VERBOSE, "tailCommandV[%d]: %s\n", static_cast<int>(i), (*tailCommandV)[i].c_str());
    }
    return 0;
}

int convertTimestamp(double* seconds, const char* line) {
    constexpr const char* NAME = "convertTimestamp";
    errno = 0;
    double value = std::strtod(line, nullptr);
    if (errno == ERANGE) {
        logPrint(0, "*%s: strtod failed while converting startScanning (line: %s, timestamp: %f, errno: ERANGE)\n",
                 NAME, line, value);
        return -1;
    }
    if (!(value > TIMESTAMP_MIN && value < TIMESTAMP_MAX)) {
        logPrint(0, "*%s: strtod failed while converting startScanning (line: %s, timestamp: %f, errno: %d)\n", NAME,
                 line, value, errno);
        return -1;
    }
    *seconds = value;
    return 0;
}

const char* wpaAttemptStateName(unsigned state) {
    return state < sizeof STATE_NAMES / sizeof STATE_NAMES[0] ? STATE_NAMES[state] : "unknown";
}

int parseWPASupplicantTiming(const char* line, const char* interfaceName, unsigned* attemptState,
                             WPATimingTimestamps* timestamps, SharedBuffer* outputBuffer,
                             GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "parseWPASupplicantTiming";
    if (contains(line, "Control interface command")) return 0;
    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID == -1) return 0;
    if (agentUID < -1) logPrint(0, "*%s: getGlobalAgentUID failed\n", NAME);
    bool scanGuard = false;
    if (getScanCommandGuard(&scanGuard, globalThreadState) != 0) {
        logPrint(0, "*%s: getScanCommandGuard failed\n", NAME);
    } else if (scanGuard) {
        return 0;
    }
    if (contains(line, interfaceName)) {
        logPrint(LOG_LEVEL_VERBOSE,
                 *attemptState == WPA_STATE_START ? "%s: =======New State=======: %s\n"
                                                  : "%s: ======New State=======: %s\n",
                 NAME, wpaAttemptStateName(*attemptState));
    }
    if (contains(line, "reason 34") && setWiFiDeauthenticationReason(globalThreadState, 34) != 0) {
        logPrint(0, "*%s: setWiFiDeauthenticationReason failed\n", NAME);
    }
    TimingLine t{line, interfaceName, attemptState, timestamps, outputBuffer, globalThreadState};
    if (!applyTransition(t)) return -1;
    if (contains(line, "CTRL-EVENT-TERMINATING")) return supplicantTerminated(t) ? 0 : -1;
    if (contains(line, "wpa_supplicant v")) return supplicantRestarted(t) ? 0 : -1;
    return 0;
}

bool wpaAttemptTimedOut(unsigned* attemptState, const WPATimingTimestamps* timestamps, unsigned long long nowMs) {
    if (*attemptState == WPA_STATE_START) return false;
    double elapsed = static_cast<double>(nowMs) / 1000.0 - timestamps->startAttemptTimestamp / 1000.0;
    if (!(elapsed > WPA_TIMING_TIMEOUT)) return false;
    logPrint(LOG_LEVEL_VERBOSE,
             "*%s: TIMEOUT state: %d, currentTimestamp - startAttemptTimestamp > WPA_TIMING_TIMEOUT (%llu-%f = %f > "
             "%d)\n",
             THREAD_NAME, static_cast<int>(*attemptState), nowMs, timestamps->startAttemptTimestamp, elapsed * 1000.0,
             WPA_TIMING_TIMEOUT);
    *attemptState = WPA_STATE_START;
    return true;
}

namespace {

struct Watcher {
    SharedBuffer* outputBuffer;
    GlobalThreadState* g;
    std::string interfaceName;
    std::string interfacePrefix;
    unsigned state = WPA_STATE_START;
    WPATimingTimestamps times{};
    LogSendFlag sendFlag{};
    LogFollower follower;
    RotationFlag* rotation = nullptr;
    bool rotationDue = false;  // the last run ended with the log past its limit

    void handleLine(char* line) {
        if (parseWPASupplicantTiming(line, interfaceName.c_str(), &state, &times, outputBuffer, g) != 0) {
            logPrint(0, "*%s: parseWPASupplicantTiming failed\n", THREAD_NAME);
        }
        if (sendWPASupplicantLogs(line, &sendFlag, static_cast<int>(state), interfaceName.c_str(),
                                  interfacePrefix.c_str(), outputBuffer, g) != 0) {
            logPrint(0, "*%s: sendWPASupplicantLogs failed\n", THREAD_NAME);
        }
        logSendFlagStep(&sendFlag, true, getMonotonicMs());
    }

    // The checks of a quiet wait; true when the run must end.
    bool quietChecks() {
        if (logFollowerCheckFile(&follower) != 0) return true;
        if (rotationDue) {
            // The rotation runs while a tail follows the file and has caught up with it,
            // so that it takes no line the watcher has not read.
            rotationDue = false;
            startRotation();
        } else if (follower.lastSize > WPA_SUPPLICANT_LOG_SIZE_MAX) {
            logPrint(0, "*%s: size of \"%s\" > %d bytes\n", THREAD_NAME, follower.path.c_str(),
                     static_cast<int>(WPA_SUPPLICANT_LOG_SIZE_MAX));
            return true;
        }
        wpaAttemptTimedOut(&state, &times, getMonotonicMs());
        logSendFlagStep(&sendFlag, false, getMonotonicMs());
        return false;
    }

    void startRotation() {
        logPrint(0, "%s: rotating \"%s\" with \"%s\"\n", THREAD_NAME, follower.path.c_str(),
                 WPA_SUPPLICANT_ROTATE_COMMAND);
        if (rotation == nullptr) rotation = rotationFlagNew();
        if (rotation == nullptr) return;
        RotateLogThreadData* data = rotateLogThreadDataInit(WPA_SUPPLICANT_ROTATE_COMMAND, rotation, g);
        if (data == nullptr) {
            logPrint(0, "*%s: rotateLogThreadDataInit failed\n", THREAD_NAME);
            return;
        }
        pthread_t thread;
        int rc = startCountedThread(g, &thread, rotateLog, data, "rotateLog");
        if (rc != 0) {
            logPrint(0, "*%s:%d: pthread_create failed for rotateLogThread: %s\n", THREAD_NAME, __LINE__,
                     std::strerror(rc));
            rotationFlagRelease(data->flag);
            std::free(data);
        }
    }

    // One tail run; false when the thread is to end.
    bool run(std::vector<std::string>* tailCommandV) {
        if (setWpaSupplicantTailCommandV(tailCommandV) != 0) {
            logPrint(0, "%s: wpa_supplicant log file not found in \"%s\"\n", THREAD_NAME, FILE_INTERFACES);
            return false;
        }
        const std::string& path = (*tailCommandV)[2];
        char inodePath[WPA_SUPPLICANT_LOG_PATH_SIZE] = "";
        if (getWpaSupplicantLogFile(inodePath) != 0) {
            logPrint(0, "*%s: getWpaSupplicantLogFile failed\n", THREAD_NAME);
        }
        // A time the attempt has not set yet is the run's start; all are monotonic.
        uint64_t now = getMonotonicMs();
        state = WPA_STATE_START;
        logSendFlagStart(&sendFlag, now);
        double nowMs = static_cast<double>(now);
        times = WPATimingTimestamps{nowMs, nowMs, nowMs, nowMs, nowMs, nowMs};
        bool again = logWatchRun(
            &follower, g, *tailCommandV, path, inodePath, [this](char* line) { handleLine(line); },
            [this] { return quietChecks(); });
        tailCommandV->clear();
        rotationDue = follower.lastSize > WPA_SUPPLICANT_LOG_SIZE_MAX;
        return again;
    }
};

}  // namespace

void* wpaSupplicant(void* arg) {
    auto* data = static_cast<WpaSupplicantThreadData*>(arg);
    Watcher watcher;
    watcher.outputBuffer = data->outputBuffer;
    watcher.g = data->globalThreadState;
    std::free(data);
    GlobalThreadState* g = watcher.g;
    logPrint(0, "%s started!!\n", THREAD_NAME);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", THREAD_NAME, __LINE__, std::strerror(rc));

    watcher.interfaceName = waitForWiFiInterface(g, THREAD_NAME);
    if (!watcher.interfaceName.empty()) {
        char prefix[INTERFACE_NAME_SIZE];
        int written = std::snprintf(prefix, sizeof prefix, "%s:", watcher.interfaceName.c_str());
        if (written < 0 || static_cast<size_t>(written) >= sizeof prefix) {
            logPrint(0, "*%s:%d: snprintf tried to write %d bytes\n", THREAD_NAME, __LINE__, written);
            watcher.interfacePrefix = watcher.interfaceName;
        } else {
            watcher.interfacePrefix = prefix;
        }
        logFollowerInit(&watcher.follower, THREAD_NAME, "*wpaSupplicant: close (6) failed");
        std::vector<std::string> tailCommandV;
        while (watcher.run(&tailCommandV)) {
        }
    }
    rotationFlagRelease(watcher.rotation);
    leaveCountedThread(g, THREAD_NAME);
    logPrint(0, "%s exiting...\n", THREAD_NAME);
    return nullptr;
}
