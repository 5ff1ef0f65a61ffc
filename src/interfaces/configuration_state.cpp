#include "interfaces/configuration_state.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "communication/wire_protocol.h"
#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_system.h"
#include "interfaces/interface_table.h"
#include "interfaces/wifi_kernel.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/tool_output.h"
#include "interfaces/wifi_link.h"
#include "interfaces/wifi_timing.h"

namespace {

constexpr const char* REPORT = "sendConfigurationState";
constexpr const char* FRAGMENT = "getInterfaceIpInfo";
constexpr const char* ACCESS_POINT = "getAccessPointInfo";
constexpr int CONFIGURATION_STATE_CODE = 12;

// The string piece of one member holds its value plus this much, at most STRING_PIECE_MAX.
constexpr size_t STRING_PIECE_EXTRA = 55;
constexpr size_t STRING_PIECE_MAX = 567;
// The piece of one number member.
constexpr size_t NUMBER_PIECE_SIZE = 70;

// Appends `piece` when it fits into `text` of `size` bytes with its terminator.
size_t appendPiece(char* text, size_t size, const std::string& piece) {
    size_t length = std::strlen(text);
    if (length + piece.size() >= size) return 0;
    std::memcpy(text + length, piece.c_str(), piece.size() + 1);
    return piece.size();
}

// Appends a number piece, or logs `format` with the value when the piece or the room
// left is too short.
template <class Value>
size_t appendNumber(char* text, size_t size, const char* name, const char* pieceFormat, Value value,
                    const char* tooLong) {
    char piece[NUMBER_PIECE_SIZE];
    int n = std::snprintf(piece, sizeof piece, pieceFormat, name, value);
    if (n < 0) {
        logPrint(0, "*%s: snprintf failed\n", "copy2InterfaceNumber");
        return 0;
    }
    if (static_cast<size_t>(n) >= sizeof piece) {
        logPrint(0, tooLong, "copy2InterfaceNumber", static_cast<int>(sizeof piece - 1), value);
        return 0;
    }
    size_t appended = appendPiece(text, size, piece);
    if (appended == 0) {
        logPrint(0, tooLong, "copy2InterfaceNumber", static_cast<int>(size - 1 - std::strlen(text)), value);
    }
    return appended;
}

// One line of a wireless tool's answer: the first line, at most TOOL_LINE_MAX
// characters; false when the tool could not be run.
bool iwgetidAnswer(const char* name, const char* option, std::string* answer) {
    std::vector<std::string> argv = {TOOL_IWGETID, "-r"};
    if (option != nullptr) argv.push_back(option);
    argv.push_back(name);
    std::string output;
    int status = interfaceSystem().runFactTool(argv, false, 0, &output);
    if (toolFailed(status)) return false;
    *answer = firstLine(output).substr(0, TOOL_LINE_MAX);
    return true;
}

// The SSID of the link: from the kernel where it answers, else from iwgetid. False when
// neither could be asked.
bool accessPointSSID(const char* name, std::string* ssid) {
    char text[WIFI_SSID_SIZE];
    switch (kernelAccessPointSSID(name, text)) {
        case KERNEL_FACT_READ:
            *ssid = text;
            return true;
        case KERNEL_FACT_ABSENT:
            ssid->clear();
            return true;
        case KERNEL_FACT_USE_TOOLS:
            break;
    }
    return iwgetidAnswer(name, nullptr, ssid);
}

// The frequency of the link as "iwgetid -r -f" prints it, from the kernel where it
// answers. False when neither could be asked.
bool accessPointFrequencyText(const char* name, std::string* frequencyText) {
    WirelessFrequency frequency;
    switch (kernelFrequency(name, &frequency)) {
        case KERNEL_FACT_READ: {
            char text[64];
            formatWirelessFrequency(frequency, text, sizeof text);
            *frequencyText = text;
            return true;
        }
        case KERNEL_FACT_ABSENT:
            frequencyText->clear();
            return true;
        case KERNEL_FACT_USE_TOOLS:
            break;
    }
    return iwgetidAnswer(name, "-f", frequencyText);
}

bool interfaceIsUp(const char* name, int line) { return interfaceUpLinux(name, REPORT, line) == 1; }

// The profile members of a WiFi interface, read from the live profile file.
void appendProfileMembers(char* fragment, const char* name, bool up) {
    int id = getWiFiProfileId();
    if (id >= 0) {
        copy2InterfaceInt(fragment, "id", id);
        copy2InterfaceInt(fragment, "wifi_profile_id", id);
    } else if (id == -1) {
        copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, ",\"wifi_profile_id\":null");
    } else if (up) {
        logPrint(0, "*%s: getWifiProfileId1 failed\n", FRAGMENT);
    } else {
        logPrint(0, "*%s: getWifiProfileId2 failed for interface \"%s\"\n", FRAGMENT, name);
    }
    uint64_t version = getWiFiProfileVersion();
    if (version != 0) copy2InterfaceUint64(fragment, "wifi_profile_version", version);
    uint64_t groupVersion = getWiFiHoppingGroupVersion();
    if (groupVersion == 0) {
        copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, ",\"wifi_hopping_group_version\":null");
    } else {
        copy2InterfaceUint64(fragment, "wifi_hopping_group_version", groupVersion);
    }
    int groupId = getHoppingGroupId();
    if (groupId == -1) {
        copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, ",\"wifi_hopping_group_id\":null");
    } else if (groupId < -1) {
        logPrint(0, "*%s: getHoppingGroupId failed for interface \"%s\"\n", FRAGMENT, name);
    } else {
        copy2InterfaceInt(fragment, "wifi_hopping_group_id", groupId);
    }
}

// Whether the interface table holds `name` as a wireless interface.
bool wirelessInTable(const char* name, GlobalThreadState* gts) {
    InterfaceInfo table[INTERFACE_NUM_MAX];
    resetInterfacesInfo(table);
    if (getInterfacesInfo(table, gts) != 0) {
        logPrint(0, "*%s: getInterfacesInfo failed\n", FRAGMENT);
        return false;
    }
    for (const InterfaceInfo& slot : table) {
        if (slot.name[0] != '\0' && std::strcmp(slot.name, name) == 0) return slot.wireless != 0;
    }
    return false;
}

}  // namespace

size_t copy2InterfaceStr(char* text, size_t size, const char* name, const char* value, bool comma) {
    const char* caller = "copy2InterfaceStr";
    if (text == nullptr || name == nullptr || size == 0) return 0;
    std::string piece = comma ? "," : "";
    if (value == nullptr) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict, its bug 105651)
        // about "\"" + std::string(...).
        piece.append("\"").append(name).append("\":null");
    } else {
        size_t valueLength = std::strlen(value);
        size_t pieceSize = valueLength + STRING_PIECE_EXTRA;
        if (pieceSize > STRING_PIECE_MAX) pieceSize = STRING_PIECE_MAX;
        if (std::strlen(name) + valueLength + 5 >= pieceSize) {
            logPrint(0, "*%s: snprintf failed (length > %d) with source: %s\n", caller,
                     static_cast<int>(pieceSize - 1), value);
            return 0;
        }
        char* escaped = jsonEscapeText(value);
        if (escaped == nullptr) {
            logPrint(0, "*%s: snprintf failed\n", caller);
            return 0;
        }
        piece.append("\"").append(name).append("\":\"").append(escaped).append("\"");
        std::free(escaped);
    }
    size_t appended = appendPiece(text, size, piece);
    if (appended == 0) {
        logPrint(0, "*%s: snprintf failed (length > %d) with source: %s\n", caller,
                 static_cast<int>(size - 1 - std::strlen(text)), value != nullptr ? value : "null");
    }
    return appended;
}

size_t copy2InterfaceStr(char* text, const char* name, const char* value, bool comma) {
    return copy2InterfaceStr(text, CONFIGURATION_FRAGMENT_SIZE, name, value, comma);
}

size_t copy2InterfaceInt(char* text, const char* name, int value) {
    if (text == nullptr || name == nullptr) return 0;
    return appendNumber(text, CONFIGURATION_FRAGMENT_SIZE, name, ",\"%s\":%d", value,
                        "*%s: snprintf failed (length > %d) with source: %d\n");
}

size_t copy2InterfaceUint64(char* text, const char* name, uint64_t value) {
    if (text == nullptr || name == nullptr) return 0;
    return appendNumber(text, CONFIGURATION_FRAGMENT_SIZE, name, ",\"%s\":%llu",
                        static_cast<unsigned long long>(value),
                        "*%s: snprintf failed (length > %d) with source: %llu\n");
}

size_t copy2InterfaceDouble(char* text, const char* name, double value) {
    if (text == nullptr || name == nullptr) return 0;
    if (!std::isfinite(value)) value = 0;
    return appendNumber(text, CONFIGURATION_FRAGMENT_SIZE, name, ",\"%s\":%.5f", value,
                        "*%s: snprintf failed (length > %d) with source: %f\n");
}

size_t copy2InterfaceFixed(char* text, size_t size, const char* piece) {
    if (text == nullptr || piece == nullptr) return 0;
    size_t appended = appendPiece(text, size, piece);
    if (appended == 0) {
        logPrint(0, "*%s: snprintf failed (length > %d) with source: %s\n", "copy2InterfaceStr",
                 static_cast<int>(size - 1 - std::strlen(text)), piece);
    }
    return appended;
}

int getAccessPointInfo(char* text, const char* name) {
    text[0] = '\0';
    if (!acceptInterfaceName(name, ACCESS_POINT)) return -1;
    std::string ssid;
    if (!accessPointSSID(name, &ssid) || ssid.empty()) {
        logPrint(0, "*%s: getAccessPointSSIDLinux failed for interface \"%s\"\n", "getAccessPointSSID", name);
        logPrint(0, "*%s: getAccessPointSSID failed\n", ACCESS_POINT);
        return -1;
    }
    // The object is built in a fragment of its own; its members carry leading commas,
    // the first one's stands in for the opening brace.
    char members[CONFIGURATION_FRAGMENT_SIZE] = "";
    copy2InterfaceStr(members, "ssid", ssid.c_str(), true);
    char bssid[WIFI_BSSID_MAX_LENGTH] = "";
    if (getAccessPointBSSID(bssid, name) == 0) {
        if (bssid[0] != '\0') copy2InterfaceStr(members, "bssid", bssid, true);
    } else {
        logPrint(0, "*%s: getAccessPointBSSID failed\n", ACCESS_POINT);
    }
    std::string protocol;
    if (!iwgetidAnswer(name, "-p", &protocol)) {
        logPrint(0, "*%s: getAccessPointProtocolLinux failed\n", "getAccessPointProtocol");
        logPrint(0, "*%s: getAccessPointProtocol failed\n", ACCESS_POINT);
    } else if (!protocol.empty()) {
        copy2InterfaceStr(members, "protocol", protocol.c_str(), true);
    }
    std::string frequencyText;
    if (!accessPointFrequencyText(name, &frequencyText)) {
        logPrint(0, "*%s: getAccessPointFrequencyLinux failed\n", "getAccessPointFrequency");
        logPrint(0, "*%s: getAccessPointFrequency failed\n", ACCESS_POINT);
    } else if (!frequencyText.empty()) {
        char* end = nullptr;
        double frequency = std::strtod(frequencyText.c_str(), &end);
        if (end != frequencyText.c_str()) copy2InterfaceDouble(members, "frequency", frequency);
    }
    int channel = 0;
    if (getAccessPointChannel(&channel, name) == 0) {
        copy2InterfaceInt(members, "channel", channel);
    } else {
        logPrint(0, "*%s: getAccessPointChannel failed\n", ACCESS_POINT);
    }
    if (!interfaceIsUp(name, __LINE__)) {
        logPrint(0, "%s: interface \"%s\" is down\n", ACCESS_POINT, name);
        return -1;
    }
    // The leading comma makes room for the braces: one more character than the members.
    if (members[0] != ',' || std::strlen(members) + 1 >= CONFIGURATION_FRAGMENT_SIZE) return -1;
    size_t length = std::strlen(members);
    text[0] = '{';
    std::memcpy(text + 1, members + 1, length - 1);
    text[length] = '}';
    text[length + 1] = '\0';
    return 0;
}

void getInterfaceIpInfo(char* fragment, const char* name, bool wireless) {
    fragment[0] = '\0';
    if (!interfaceIsUp(name, __LINE__)) {
        if (wireless) {
            appendProfileMembers(fragment, name, false);
            copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, ",\"access_point\":null");
        }
        return;
    }
    char ip[INTERFACE_IP_SIZE] = "";
    if (getIP(ip, name, AF_INET) != 0) {
        logPrint(0, "*%s: getIP failed for interface \"%s\"\n", FRAGMENT, name);
        ip[0] = '\0';
    }
    copy2InterfaceStr(fragment, "ip_address", ip, true);

    char ipv6[INTERFACE_IP_SIZE] = "";
    int prefixLength = 0;
    if (getIPSystem(ipv6, &prefixLength, name, AF_INET6) == 0 && ipv6[0] != '\0') {
        copy2InterfaceStr(fragment, "ipv6_address", ipv6, true);
        copy2InterfaceInt(fragment, "ipv6_prefixlen", prefixLength);
    } else {
        copy2InterfaceStr(fragment, "ipv6_address", nullptr, true);
        copy2InterfaceStr(fragment, "ipv6_prefixlen", nullptr, true);
    }

    char netmask[INTERFACE_IP_SIZE] = "";
    if (getNetmask(netmask, name, AF_INET) != 0) {
        logPrint(0, "*%s: getNetmask failed for interface \"%s\"\n", FRAGMENT, name);
        netmask[0] = '\0';
    }
    copy2InterfaceStr(fragment, "netmask", netmask, true);

    int dhcp = 0;
    if (getDHCP(&dhcp, name) != 0) {
        logPrint(0, "*%s: getDHCP failed for interface \"%s\"\n", FRAGMENT, name);
        dhcp = 0;
    }
    copy2InterfaceInt(fragment, "dhcp", dhcp);

    char gateway[INTERFACE_IP_SIZE] = "";
    if (getGateway(gateway, name, dhcp, AF_INET) != 0) {
        logPrint(0, "*%s: getGateway failed for interface \"%s\" and family \"AF_INET\"\n", FRAGMENT, name);
    }
    copy2InterfaceStr(fragment, "gateway", gateway, true);

    char externalIp[INTERFACE_IP_SIZE] = "";
    if (getExternalIp(externalIp, name) != 0 || externalIp[0] == '\0') {
        logPrint(LOG_LEVEL_VERBOSE, "*%s: getExternalIp failed for interface \"%s\"\n", FRAGMENT, name);
        copy2InterfaceStr(fragment, "external_ip", nullptr, true);
    } else {
        copy2InterfaceStr(fragment, "external_ip", externalIp, true);
    }

    char dns1[INTERFACE_IP_SIZE] = "";
    char dns2[INTERFACE_IP_SIZE] = "";
    if (getDNSServer(dns1, dns2, name) != 0) {
        logPrint(0, "*%s: getDNSServer failed for interface \"%s\"\n", FRAGMENT, name);
    }
    copy2InterfaceStr(fragment, "dns_server1", dns1, true);
    copy2InterfaceStr(fragment, "dns_server2", dns2, true);

    int mtu = 0;
    if (getMTU(&mtu, name) != 0) {
        logPrint(0, "*%s: getMTU failed for interface \"%s\"\n", FRAGMENT, name);
        copy2InterfaceStr(fragment, "mtu", nullptr, true);
    } else {
        copy2InterfaceInt(fragment, "mtu", mtu);
    }

    if (!wireless) {
        char speed[INTERFACE_ETHTOOL_SIZE] = "";
        if (getSpeed(speed, name) != 0) {
            logPrint(0, "*%s: getSpeed failed for interface \"%s\"\n", FRAGMENT, name);
            speed[0] = '\0';
        }
        copy2InterfaceStr(fragment, "speed", speed, true);
        char duplex[INTERFACE_ETHTOOL_SIZE] = "";
        if (getDuplex(duplex, name) != 0) {
            logPrint(0, "*%s: getDuplex failed for interface \"%s\"\n", FRAGMENT, name);
            duplex[0] = '\0';
        }
        copy2InterfaceStr(fragment, "duplex", duplex, true);
        int autoNegotiation = 0;
        if (getSpeedDuplexAuto(&autoNegotiation, name) != 0) {
            logPrint(0, "*%s: getSpeedDuplexAuto failed for interface \"%s\"\n", FRAGMENT, name);
            autoNegotiation = 0;
        }
        copy2InterfaceInt(fragment, "speed_duplex_is_auto", autoNegotiation);
        return;
    }

    appendProfileMembers(fragment, name, true);
    char accessPoint[CONFIGURATION_FRAGMENT_SIZE];
    if (getAccessPointInfo(accessPoint, name) == 0) {
        std::string piece = std::string(",\"access_point\":") + accessPoint;
        if (copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, piece.c_str()) != 0) return;
    }
    copy2InterfaceFixed(fragment, CONFIGURATION_FRAGMENT_SIZE, ",\"access_point\":null");
}

SendConfigurationStateThreadData* sendConfigurationStateThreadDataInit(SharedBuffer* outputBuffer,
                                                                       GlobalThreadState* globalThreadState) {
    auto* data =
        newThreadRecord<SendConfigurationStateThreadData>("*sendConfigurationStateThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->globalThreadState = globalThreadState;
    return data;
}

int sendConfigurationStateReport(SharedBuffer* outputBuffer, int agentUID, const char* interfaceName,
                                 GlobalThreadState* globalThreadState) {
    if (!acceptInterfaceName(interfaceName, REPORT) || outputBuffer == nullptr || globalThreadState == nullptr) {
        return 1;
    }
    bool wireless = wirelessInTable(interfaceName, globalThreadState);
    char fragment[CONFIGURATION_FRAGMENT_SIZE];
    getInterfaceIpInfo(fragment, interfaceName, wireless);

    bool connected = interfaceIsUp(interfaceName, __LINE__);
    uint64_t now = getEpoch();
    char type[INTERFACE_TYPE_SIZE] = "";
    if (getInterfaceType(type, interfaceName) != 0) {
        logPrint(0, "*%s: getInterfaceType failed for %s\n", REPORT, interfaceName);
        type[0] = '\0';
    }
    std::string timing;
    if (std::strcmp(type, INTERFACE_TYPE_WIRELESS) == 0) {
        char* members = dumpWiFiTimingMembers(globalThreadState);
        if (members == nullptr) {
            logPrint(0, "*%s: getting WiFi Timing failed\n", REPORT);
            return 1;
        }
        if (members[0] != '\0') timing = std::string(",") + members;
        std::free(members);
    }

    std::string message;
    message.reserve(MESSAGE_BUFFER_SIZE);
    char head[160];
    std::snprintf(head, sizeof head, "{\"command\":%d%d%02d,\"timestamp\":%llu,\"agent_id\":%d,\"key\":\"%s\","
                                     "\"connected\":%s",
                  COMMAND_VERSION, DESTINATION_SERVER, CONFIGURATION_STATE_CODE, static_cast<unsigned long long>(now),
                  agentUID, interfaceName, connected ? "true" : "false");
    message = head;
    message += timing;
    message += fragment;
    message += ",\"lost\":0}";
    if (message.size() > static_cast<size_t>(MESSAGE_LENGTH_MAX)) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", REPORT, 6,
                 static_cast<int>(message.size()), message.c_str());
        return 1;
    }
    if (insertData(outputBuffer, message.c_str()) != 0) {
        logPrint(0, "*%s: insertData failed\n", REPORT);
        return 1;
    }
    return 0;
}

int sendConfigurationState(SharedBuffer* outputBuffer, const char* interfaceName, GlobalThreadState* globalThreadState) {
    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID < 0) return 0;
    return sendConfigurationStateReport(outputBuffer, agentUID, interfaceName, globalThreadState);
}

void* sendConfigurationStateThread(void* arg) {
    const char* name = "sendConfigurationStateThread";
    auto* data = static_cast<SendConfigurationStateThreadData*>(arg);
    SharedBuffer* outputBuffer = data->outputBuffer;
    GlobalThreadState* gts = data->globalThreadState;
    std::free(data);
    logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", name);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", name, __LINE__, std::strerror(rc));

    int agentUID = getGlobalAgentUID(gts);
    InterfaceInfo interfaces[INTERFACE_NUM_MAX];
    resetInterfacesInfo(interfaces);
    if (agentUID < 0) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    } else if (getInterfaces(interfaces) != 0) {
        logPrint(0, "*%s: getInterfaces failed\n", name);
    } else {
        for (const InterfaceInfo& slot : interfaces) {
            if (slot.name[0] == '\0') continue;
            if (sendConfigurationStateReport(outputBuffer, agentUID, slot.name, gts) != 0) {
                logPrint(0, "*%s: sendConfigurationState failed\n", name);
            }
        }
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", name);
    leaveCountedThread(gts, name);
    return nullptr;
}
