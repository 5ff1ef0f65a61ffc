#include "configuration/log_events.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_scratch.h"
#include "core/utilities.h"

namespace {

// Left as they are in "log_message"; everything else (double quotes, backslashes,
// control characters, bytes above 127) is percent-encoded.
constexpr const char* LOG_MESSAGE_UNESCAPED = " !#%$%&'()*+,-/:;<=>?@[]^_`{|}~";

// A line containing any of these is sent whatever else it holds.
constexpr const char* ALWAYS_SEND[] = {
    "wpa_supplicant v", "Successfully initialized wpa_supplicant", "Initializing interface", "Configuration file",
    "Reading configuration file", "Failed to open config file", "Failed to read or parse configuration",
    "Failed to add interface", "Line ", "Failed to load",
};

// A line of the interface containing any of these is not sent.
constexpr const char* IGNORED[] = {
    "scan request", "Determining shared radio", "Shared frequencies", "Add radio work",
    "First radio work item in the queue", "Starting radio work", "CTRL-EVENT-REGDOM-CHANGE", "Updating hw mode",
    "Radio work", "radio_work_free", "Selecting BSS", "Automatic", "set_ampdu", "set_disable",
    "Setting authentication timeout", "Association info event", "Cancelling authentication timeout",
    "radio_work_free", "ssid='", "BSS: Add new id", "BSS: Remove id", "Event SCAN_RESULTS", "Event SCAN_STARTED",
    "CHANNEL_LIST_CHANGED", "Event RX_MGMT", "nl80211: Scan trigger", "Starting AP scan", "External program",
    "New scan", "Added interface", "Scan completed in", "BSS: Start scan", "Interface was disabled",
    "Do not use results", "freq[0]", "Skip scan", "skip -", "RSN: no matching", "RSN: flushing", "RSN: using",
    "WPA: Selected", "WPA: clearing", "WPA: using", "WPA: not using", "WPA: Association event", "WPA: Clear old",
    "WPA: Installing", "CTRL-EVENT-SUBNET-STATUS-UPDATE", "EAPOL", "IEEE 802.1X RX", "key_info", "key_length=",
    "RX message", "Received Action frame", "selected based on", "WPS: UUID based", "Associated to a new BSS",
    "Blacklist count", "Disconnect event", "Another BSS in this ESS",
};

// IEEE 802.11 reason codes (the Reason Code field), 0 to WIFI_REASON_CODE_MAX.
constexpr const char* REASON_TEXTS[WIFI_REASON_CODE_MAX + 1] = {
    "NULL",
    "Unspecified reason",
    "Previous authentication no longer valid",
    "Deauthenticated because sending STA is leaving (or has left) IBSS or ESS",
    "Disassociated due to inactivity",
    "Disassociated because AP is unable to handle all currently associated STAs",
    "Class 2 frame received from nonauthenticated STA",
    "Class 3 frame received from nonassociated STA",
    "Disassociated because sending STA is leaving (or has left) BSS",
    "STA requesting (re)association is not authenticated with responding STA",
    "Disassociated because the information in the Power Capability element is unacceptable",
    "Disassociated because the information in the Supported Channels element is unacceptable",
    "Reserved",
    "Invalid information element, i.e., an information element defined in this standard for which the content "
    "does not meet the specifications in Clause 7",
    "Message integrity code (MIC) failure",
    "4-Way Handshake timeout",
    "Group Key Handshake timeout",
    "Information element in 4-Way Handshake different from (Re)Association Request/Probe Response/Beacon frame",
    "Invalid group cipher",
    "Invalid pairwise cipher",
    "Invalid AKMP",
    "Unsupported RSN information element version",
    "Invalid RSN information element capabilities",
    "IEEE 802.1X authentication failed",
    "Cipher suite rejected because of the security policy",
    "TDLS direct-link teardown due to TDLS peer STA unreachable via the TDLS direct link",
    "TDLS direct-link teardown for unspecified reason",
    "Disassociated because session terminated by SSP request",
    "Disassociated because of lack of SSP roaming agreement",
    "Requested service rejected because of SSP cipher suite or AKM requirement",
    "Requested service not authorized in this location",
    "TS deleted because QoS AP lacks sufficient bandwidth for this QoS STA due to a change in BSS service "
    "characteristics or operational mode",
    "Disassociated for unspecified, QoS-related reason",
    "Disassociated because QoS AP lacks sufficient bandwidth for this QoS STA",
    "Disassociated because excessive number of frames need to be acknowledged, but are not acknowledged due to AP "
    "transmissions and/or poor channel conditions",
    "Disassociated because STA is transmitting outside the limits of its TXOPs",
    "Requested from peer STA as the STA is leaving the BSS (or resetting)",
    "Requested from peer STA as it does not want to use the mechanism",
    "Requested from peer STA as the STA received frames using the mechanism for which a setup is required",
    "Requested from peer STA due to timeout",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Peer STA does not support the requested cipher suite",
    "Disassociated because authorized access limit reached",
    "Disassociated due to external service requirements",
    "Invalid FT Action frame count",
    "Invalid pairwise master key identifier (PMKID)",
    "Invalid MDE",
    "Invalid FTE",
    "SME cancels the mesh peering instance with the reason other than reaching the maximum number of peer mesh STAs",
    "The mesh STA has reached the supported maximum number of peer mesh STAs",
    "The received information violates the Mesh Configuration policy configured in the mesh STA profile",
    "The mesh STA has received a Mesh Peering Close message requesting to close the mesh peering",
    "The mesh STA has re-sent dot11MeshMaxRetries Mesh Peering Open messages, without receiving a Mesh Peering "
    "Confirm message",
    "The confirmTimer for the mesh peering instance times out",
    "The mesh STA fails to unwrap the GTK or the values in the wrapped contents do not match",
    "The mesh STA receives inconsistent information about the mesh parameters between Mesh Peering Management frames",
    "The mesh STA fails the authenticated mesh peering exchange because due to failure in selecting either the "
    "pairwise ciphersuite or group ciphersuite",
    "The mesh STA does not have proxy information for this external destination",
    "The mesh STA does not have forwarding information for this destination",
    "The mesh STA determines that the link to the next hop of an active path in its forwarding information is no "
    "longer usable",
    "The Deauthentication frame was sent because the MAC address of the STA already exists in the mesh BSS",
    "The mesh STA performs channel switch to meet regulatory requirements",
    "The mesh STA performs channel switch with unspecified reason",
};

template <size_t N>
bool containsAny(const char* line, const char* const (&list)[N]) {
    for (const char* entry : list) {
        if (std::strstr(line, entry) != nullptr) return true;
    }
    return false;
}

// The word that starts at `start`, up to the next blank or the end, at most `limit`
// characters, into `word` (limit + 1 bytes).
void copyWord(char* word, const char* start, int limit) {
    size_t length = std::strcspn(start, " \t\r\n");
    if (length > static_cast<size_t>(limit)) length = static_cast<size_t>(limit);
    std::memcpy(word, start, length);
    word[length] = '\0';
}

// The reason of the line: a numeric code's text, or the word after "reason=".
void readReason(const char* line, char* reason, const char* name) {
    reason[0] = '\0';
    const char* at = std::strstr(line, "reason=");
    if (at == nullptr) return;
    at += std::strlen("reason=");
    if (!g_ascii_isdigit(static_cast<unsigned char>(*at))) {
        copyWord(reason, at, LOG_REASON_WORD_MAX);
        return;
    }
    errno = 0;
    long code = std::strtol(at, nullptr, 10);
    if (errno == EINVAL || errno == ERANGE) {
        logPrint(0, "*%s: strtol failed (line: %s): %s\n", name, line, std::strerror(errno));
        return;
    }
    const char* text = wifiReasonText(code);
    if (text != nullptr) (void)Strncpy(reason, text, LOG_REASON_WORD_MAX + 1, name);  // the table's words fit
}

}  // namespace

const char* wifiReasonText(long code) {
    if (code < 0 || code > WIFI_REASON_CODE_MAX) return nullptr;
    return REASON_TEXTS[code];
}

int sendLogCommand(SharedBuffer* outputBuffer, const char* line, int agentUID, const char* interfaceName,
                   const char* source, const char* eventCode, const char* reason, int severity) {
    const char* name = "sendLogCommand";
    unsigned long long timestamp = getEpoch();
    char* uriEscaped = g_uri_escape_string(line != nullptr ? line : "", LOG_MESSAGE_UNESCAPED, FALSE);
    char* escaped[4] = {jsonEscapeText(interfaceName), jsonEscapeText(source), jsonEscapeText(eventCode),
                        jsonEscapeText(reason)};
    // Should the escaping fail, the line goes out as it is, made safe for JSON.
    char* message = uriEscaped != nullptr ? nullptr : jsonEscapeText(line);
    const char* logMessage = uriEscaped != nullptr ? uriEscaped : message;
    auto* textBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct LogCommandScratch>();
    int written = -1;
    char* text = textBuffer != nullptr ? *textBuffer : nullptr;
    if (text != nullptr && logMessage != nullptr && escaped[0] != nullptr && escaped[1] != nullptr && escaped[2] != nullptr &&
        escaped[3] != nullptr) {
        written = std::snprintf(text, MESSAGE_BUFFER_SIZE,
                                "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\","
                                "\"%s\":%d,\"%s\":%llu,\"%s\":\"%s\",\"%s\":%d}",
                                "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_LOG_EVENT, "agent_id", agentUID,
                                "network_interface_key", escaped[0], "source", escaped[1], "event_code", escaped[2],
                                "reason", escaped[3], "severity", severity, "timestamp", timestamp, "log_message",
                                logMessage, "lost", 0);
    }
    g_free(uriEscaped);
    std::free(message);
    for (char* e : escaped) std::free(e);
    if (written < 0) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return 1;
    }
    if (written > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", name, 6, written,
                 text);
        return 1;
    }
    if (insertData(outputBuffer, text) != 0) {
        logPrint(0, "*%s: insertData failed\n", name);
        return 1;
    }
    return 0;
}

void logSendFlagStart(LogSendFlag* sendFlag, uint64_t nowMs) {
    sendFlag->flag = 1;
    sendFlag->timerMs = nowMs;
    sendFlag->notYetCleared = true;
}

void logSendFlagStep(LogSendFlag* sendFlag, bool afterLine, uint64_t nowMs) {
    if (afterLine && sendFlag->notYetCleared && sendFlag->flag == 0) {
        sendFlag->timerMs = nowMs;
        sendFlag->notYetCleared = false;
    }
    if (nowMs > sendFlag->timerMs && nowMs - sendFlag->timerMs > LOG_SEND_FLAG_PERIOD_MS) {
        sendFlag->flag = 1;
        sendFlag->timerMs = nowMs;
    }
}

int selectWPASupplicantLine(char* line, LogSendFlag* sendFlag, int attemptState, const char* interfacePrefix,
                            char* eventCode, char* reason) {
    const char* name = "sendWPASupplicantLogs";
    eventCode[0] = '\0';
    reason[0] = '\0';
    bool banner = std::strstr(line, "wpa_supplicant v") != nullptr;
    if (attemptState >= 0 && attemptState <= 2 && !banner) {
        if (sendFlag->flag == 0) return 1;
        if (std::strstr(line, "No suitable network found") != nullptr) sendFlag->flag = 0;
    } else {
        sendFlag->flag = 1;
    }
    if (!containsAny(line, ALWAYS_SEND)) {
        if (interfacePrefix == nullptr || std::strstr(line, interfacePrefix) == nullptr) return 1;
        if (containsAny(line, IGNORED)) return 1;
    }
    for (char* c = line; *c != '\0'; ++c) {
        if (*c == '\\') *c = 'x';
        if (*c == '"') *c = '\'';
    }
    const char* event = std::strstr(line, "CTRL-EVENT-");
    if (event != nullptr) copyWord(eventCode, event, LOG_EVENT_WORD_MAX);
    readReason(line, reason, name);
    return 0;
}

int sendWPASupplicantLogs(char* line, LogSendFlag* sendFlag, int attemptState, const char* interfaceName,
                          const char* interfacePrefix, SharedBuffer* outputBuffer,
                          GlobalThreadState* globalThreadState) {
    const char* name = "sendWPASupplicantLogs";
    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID == -1) return 0;
    char eventCode[LOG_EVENT_WORD_MAX + 1];
    char reason[LOG_REASON_WORD_MAX + 1];
    if (selectWPASupplicantLine(line, sendFlag, attemptState, interfacePrefix, eventCode, reason) != 0) return 0;
    if (sendLogCommand(outputBuffer, line, agentUID, interfaceName, LOG_SOURCE_WPA_SUPPLICANT, eventCode, reason,
                       WPA_SUPPLICANT_LOG_SEVERITY) != 0) {
        logPrint(0, "*%s: sendLogCommand failed\n", name);
    }
    return 0;
}
