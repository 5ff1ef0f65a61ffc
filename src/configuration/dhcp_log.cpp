#include "configuration/dhcp_log.h"

#include <jansson.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configuration/configuration_platform.h"
#include "configuration/log_events.h"
#include "configuration/log_follower.h"
#include "configuration/log_watch.h"
#include "configuration/network_verification.h"
#include "configuration/supplicant_log_watcher.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_table.h"
#include "interfaces/wifi_timing.h"

namespace {

constexpr const char* THREAD_NAME = "dhcpLogs";
constexpr const char* BOGUS_HLEN = "Discarding packet with bogus hlen";
constexpr const char* UNKNOWN_ERROR = "Unknown Error.\n";
constexpr const char* TIMING_DURATION = "dhcp_acquisition_duration";
// The identities the agent logs under (environment "prod" and the others).
constexpr const char* AGENT_IDENTS[] = {"qvagent", "qvagent_prod"};

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

bool equals(const char* text, const char* expected) { return text != nullptr && std::strcmp(text, expected) == 0; }

// The acquisition's length in milliseconds as setWiFiTimingValueJson takes it: from the
// request or offer to `endMonotonic`, both on the monotonic clock. -1, which it refuses
// like any negative span, when no request or offer started the timer or the span does
// not fit an int.
int acquisitionMs(const DhcpAcquisitionTimer& timer, double endMonotonic) {
    if (!timer.started) return -1;
    double span = endMonotonic - static_cast<double>(timer.startMs);
    if (!(span >= 0.0) || span > static_cast<double>(INT_MAX)) return -1;
    return static_cast<int>(span);
}

// Where the time a hook line stamped falls on the monotonic clock; none for a line
// without a stamp.
double hookMonotonic(uint64_t timestamp) {
    return timestamp != 0 ? monotonicAtStampMs(static_cast<double>(timestamp)) : -1.0;
}

void clearStart(DhcpAcquisitionTimer* timer) {
    timer->started = false;
    timer->startMs = 0;
}

// A success ending at `endMonotonic`; `attached` stamps it.
void recordSuccess(DhcpLogWatch* watch, uint64_t attached, double endMonotonic, const char* interfaceName,
                   const char* name, int line) {
    int duration = acquisitionMs(watch->timer, endMonotonic);
    if (setWiFiTimingValueJson(attached, "ts_attached", duration, TIMING_DURATION, "success", nullptr, nullptr,
                               WIFI_CONNECTIVITY_NONE, interfaceName, watch->outputBuffer,
                               watch->globalThreadState) != 0) {
        logPrint(0, "*%s:%d: setWiFiTimingValue failed\n", name, line);
    }
    if (networkVerificationTest(watch->outputBuffer, interfaceName, watch->globalThreadState) < -1) {
        logPrint(0, "*%s:%d: networkVerificationTest failed\n", name, line);
    }
    watch->timer.armed = false;
    clearStart(&watch->timer);
}

// A hook line: its event goes out as a log event and drives the timer.
void handleHookLine(const char* line, DhcpLogWatch* watch, int agentUID) {
    const char* name = THREAD_NAME;
    DHCPHookMessage hook = {};
    parseDHCPHookMessage(std::strstr(line, DHCP_HOOK_MARKER) + std::strlen(DHCP_HOOK_MARKER), &hook);
    const char* event = hook.eventCode != nullptr ? hook.eventCode : "";
    logPrint(LOG_LEVEL_VERBOSE, "%s: DHCP Event: %s\n", name, event);
    if (sendLogCommand(watch->outputBuffer, hook.reason, agentUID, hook.interfaceName, LOG_SOURCE_DHCP,
                       hook.eventCode, hook.reason, hook.severity) != 0) {
        logPrint(0, "*%s:%d: sendLogCommand failed\n", name, __LINE__);
    }
    // The timing of an event that names no interface goes to the WiFi interface.
    const char* interfaceName = hook.interfaceName != nullptr ? hook.interfaceName : watch->wifiInterface;
    if (equals(event, "PREINIT")) {
        if (!watch->timer.armed) {
            watch->timer.armed = true;
            clearStart(&watch->timer);
        }
    } else if (equals(event, "BOUND") || equals(event, "REBIND") || equals(event, "RENEW") ||
               equals(event, "REBOOT")) {
        if (watch->timer.armed) {
            recordSuccess(watch, hook.timestamp, hookMonotonic(hook.timestamp), interfaceName, name, __LINE__);
        }
    } else if (equals(event, "NBI") || equals(event, "FAIL")) {
        if (watch->timer.armed) {
            char failure[DHCP_FAILURE_TEXT_SIZE];
            dhcpRingFailureText(&watch->ring, failure);
            int duration = acquisitionMs(watch->timer, hookMonotonic(hook.timestamp));
            if (setWiFiTimingValueJson(0, nullptr, duration, TIMING_DURATION, "failed", "dhcp", failure,
                                       WIFI_CONNECTIVITY_NONE, interfaceName, watch->outputBuffer,
                                       watch->globalThreadState) != 0) {
                logPrint(0, "*%s:%d: setWiFiTimingValue failed\n", name, __LINE__);
            }
            clearStart(&watch->timer);
        } else {
            logPrint(LOG_LEVEL_VERBOSE, "*%s: DHCP Failed but timer was never started.\n", name);
        }
    }
    freeDHCPHookMessage(&hook);
}

// Any other line of the DHCP client: stored, sent as it is, and read for the timer.
void handleClientLine(const char* line, DhcpLogWatch* watch, int agentUID) {
    const char* name = THREAD_NAME;
    const char* message = std::strstr(line, "]: ");
    if (message != nullptr) dhcpRingStore(&watch->ring, message + 3);
    if (watch->timer.armed && (contains(line, "DHCPREQUEST of") || contains(line, "DHCPOFFER of"))) {
        watch->timer.started = true;
        watch->timer.startMs = getMonotonicMs();
    }
    if (sendLogCommand(watch->outputBuffer, line, agentUID, watch->wifiInterface, LOG_SOURCE_DHCP, "", "",
                       DHCP_LOG_SEVERITY) != 0) {
        logPrint(0, "*%s:%d: sendLogCommand failed\n", name, __LINE__);
    }
    if (watch->timer.armed && std::strlen(line) > 3 && (contains(line + 3, "bound: ") || contains(line + 3, "bound to "))) {
        recordSuccess(watch, getEpoch(), static_cast<double>(getMonotonicMs()), watch->wifiInterface, name,
                      __LINE__);
    }
}

}  // namespace

DhcpLogThreadData* dhcpLogThreadDataInit(SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<DhcpLogThreadData>("*dhcpLogThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->globalThreadState = globalThreadState;
    return data;
}

int setDHCPLogTailCommandV(std::vector<std::string>* tailCommandV) {
    const char* name = "setDHCPLogTailCommandV";
    if (tailCommandV == nullptr) {
        logPrint(0, "*%s: tail commandV NULL\n", name);
        return 1;
    }
    char supplicantLog[WPA_SUPPLICANT_LOG_PATH_SIZE] = "";
    if (getWpaSupplicantLogFile(supplicantLog) != 0) {
        logPrint(0, "*%s: getWpaSupplicantLogFile failed\n", name);
        return -2;
    }
    if (supplicantLog[0] == '\0') return -2;
    std::string systemLog = systemFilePath(DHCP_SYSTEM_LOG);
    if (!fileExists(systemLog.c_str())) {
        logPrint(0, "*%s: log file \"%s\"doesn't exist\n", name, systemLog.c_str());
        return -1;
    }
    *tailCommandV = {"/usr/bin/tail", "-f", systemLog, "-n1"};
    for (size_t i = 0; i < tailCommandV->size(); ++i) {
        logPrint(LOG_LEVEL_VERBOSE, "tailCommandV[%d]: %s\n", static_cast<int>(i), (*tailCommandV)[i].c_str());
    }
    return 0;
}

void freeDHCPHookMessage(DHCPHookMessage* message) {
    std::free(message->interfaceName);
    std::free(message->eventCode);
    std::free(message->reason);
    message->interfaceName = nullptr;
    message->eventCode = nullptr;
    message->reason = nullptr;
}

int parseDHCPHookMessage(const char* jsonText, DHCPHookMessage* message) {
    const char* name = "parseDHCPHookMessage";
    freeDHCPHookMessage(message);
    message->severity = DHCP_LOG_SEVERITY;
    message->timestamp = 0;
    json_error_t error;
    json_t* root = json_loads(jsonText, 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, message: %s)\n", name, error.line, error.text, jsonText);
        return -1;
    }
    if (!json_is_object(root)) {
        logPrint(0, "*%s: test string is not a json object: %s\n", name, jsonText);
        json_decref(root);
        return -1;
    }
    struct TextMember {
        const char* key;
        char** field;
    };
    const TextMember texts[] = {{"network_interface_key", &message->interfaceName},
                                {"event_code", &message->eventCode},
                                {"reason", &message->reason}};
    for (const TextMember& text : texts) {
        json_t* member = json_object_get(root, text.key);
        if (member == nullptr || json_is_null(member)) continue;
        if (getStringOption(text.field, text.key, member) != 0) logPrint(0, "*%s: getStringOption failed\n", name);
    }
    json_t* severity = json_object_get(root, "severity");
    if (severity != nullptr) {
        if (json_is_integer(severity) && json_integer_value(severity) >= INT_MIN &&
            json_integer_value(severity) <= INT_MAX) {
            message->severity = static_cast<int>(json_integer_value(severity));
        } else {
            logPrint(0, "*%s: severity value is not an integer\n", name);
        }
    }
    json_t* timestamp = json_object_get(root, "timestamp");
    if (timestamp != nullptr) {
        if (json_is_integer(timestamp) && json_integer_value(timestamp) >= 0) {
            message->timestamp = static_cast<uint64_t>(json_integer_value(timestamp));
        } else {
            logPrint(0, "*%s: timestamp value is not an integer\n", name);
        }
    }
    json_decref(root);
    return 0;
}

void dhcpRingStore(DhcpMessageRing* ring, const char* message) {
    int slot = ring->next % DHCP_RING_SLOTS;
    std::snprintf(ring->slots[slot], DHCP_RING_SLOT_SIZE, "%s", message);
    ring->next = (slot + 1) % DHCP_RING_SLOTS;
}

void dhcpRingFailureText(const DhcpMessageRing* ring, char* text) {
    // The slots are written from the first on, so an empty first slot means an empty ring.
    if (ring->slots[0][0] == '\0') {
        std::snprintf(text, DHCP_FAILURE_TEXT_SIZE, "%s", UNKNOWN_ERROR);
        return;
    }
    size_t used = 0;
    text[0] = '\0';
    for (int i = 0; i < DHCP_RING_SLOTS && used < DHCP_FAILURE_TEXT_SIZE - 1; ++i) {
        const char* slot = ring->slots[(ring->next + i) % DHCP_RING_SLOTS];
        int written = std::snprintf(text + used, DHCP_FAILURE_TEXT_SIZE - used, "%s\n", slot);
        if (written < 0) break;
        used += static_cast<size_t>(written);
    }
}

void dhcpLogWatchInit(DhcpLogWatch* watch, const char* wifiInterface, SharedBuffer* outputBuffer,
                      GlobalThreadState* globalThreadState) {
    std::memset(watch, 0, sizeof *watch);
    std::snprintf(watch->wifiInterface, sizeof watch->wifiInterface, "%s", wifiInterface);
    watch->ownPid = static_cast<int>(getpid());
    watch->outputBuffer = outputBuffer;
    watch->globalThreadState = globalThreadState;
}

bool isAgentOwnLogLine(const char* line, int pid) {
    // The tag ends at the line's first "]: " ("... host qvagent[1234]: text").
    const char* end = std::strstr(line, "]: ");
    if (end == nullptr) return false;
    for (const char* ident : AGENT_IDENTS) {
        char tag[64];
        int length = std::snprintf(tag, sizeof tag, "%s[%d", ident, pid);
        if (length <= 0 || end - line < length) continue;
        const char* start = end - length;
        if (std::memcmp(start, tag, static_cast<size_t>(length)) == 0 && (start == line || start[-1] == ' ')) {
            return true;
        }
    }
    return false;
}

int handleDHCPLogLine(const char* line, DhcpLogWatch* watch) {
    const char* name = THREAD_NAME;
    if (!contains(line, "dhclient") || isAgentOwnLogLine(line, watch->ownPid)) return 0;
    logPrint(LOG_LEVEL_VERBOSE, "%s: line: %s\n", name, line);
    if (contains(line, BOGUS_HLEN)) return 0;
    int agentUID = getGlobalAgentUID(watch->globalThreadState);
    if (agentUID == -1) return 0;
    if (agentUID < 0) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
        return -1;
    }
    if (contains(line, DHCP_HOOK_MARKER)) {
        handleHookLine(line, watch, agentUID);
    } else {
        handleClientLine(line, watch, agentUID);
    }
    return 0;
}

namespace {

void runDhcpLogs(SharedBuffer* outputBuffer, GlobalThreadState* g) {
    std::string wifiInterface = waitForWiFiInterface(g, THREAD_NAME);
    if (wifiInterface.empty()) return;
    auto* watch = static_cast<DhcpLogWatch*>(std::malloc(sizeof(DhcpLogWatch)));
    if (watch == nullptr) {
        logPrint(errno, "*dhcpLogs: malloc failed");
        return;
    }
    dhcpLogWatchInit(watch, wifiInterface.c_str(), outputBuffer, g);
    LogFollower follower;
    logFollowerInit(&follower, THREAD_NAME, "*dhcpLogs: close (4) failed");
    while (!threadsMustStop(g, THREAD_NAME)) {
        std::vector<std::string> argv;
        int rc = setDHCPLogTailCommandV(&argv);
        if (rc == -2) {
            logPrint(0, "%s: dhcp log file not found in \"%s\"\n", THREAD_NAME, FILE_INTERFACES);
            break;
        }
        if (rc == -1) {
            if (waitUnlessStopping(g, THREAD_NAME, 1)) break;
            continue;
        }
        if (rc != 0) break;
        std::string path = systemFilePath(DHCP_SYSTEM_LOG);
        watch->timer.armed = false;
        clearStart(&watch->timer);
        bool again = logWatchRun(
            &follower, g, argv, path, path, [watch](char* line) { handleDHCPLogLine(line, watch); },
            [&follower] { return logFollowerCheckFile(&follower) != 0; });
        if (!again) break;
    }
    std::free(watch);
}

}  // namespace

void* dhcpLogs(void* arg) {
    auto* record = static_cast<DhcpLogThreadData*>(arg);
    SharedBuffer* outputBuffer = record->outputBuffer;
    GlobalThreadState* g = record->globalThreadState;
    std::free(record);
    logPrint(0, "%s started!!\n", THREAD_NAME);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", THREAD_NAME, __LINE__, std::strerror(rc));
    runDhcpLogs(outputBuffer, g);
    leaveCountedThread(g, THREAD_NAME);
    logPrint(0, "%s exiting...\n", THREAD_NAME);
    return nullptr;
}
