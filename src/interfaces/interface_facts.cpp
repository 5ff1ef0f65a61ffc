#include "interfaces/interface_facts.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/agent_info.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/interface_system.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/tool_output.h"

namespace {

constexpr const char* LOOPBACK_NAME = "lo";
constexpr const char* RUNNER_FAILED = "*%s: commandExecuteGetResult failed with command: %s\n";
constexpr const char* RUNNER_LENGTH_FAILED = "*%s: commandExecuteGetResultLength failed with command: %s\n";
constexpr const char* FILE_MISSING = "%s: file %s doesn't exist\n";
constexpr const char* GATEWAY_NOT_IP = "*%s:%d: gateway not an IP: %s\n";
constexpr const char* RPI_MODEL_B = "rpi-model-b";
constexpr const char* RPI_MODEL_B_PLUS = "rpi-model-b-plus";
constexpr int LEASE_TAIL_LINES = 16;
constexpr int IFACE_ADDRESS_LINES = 3;
constexpr int IFACE_DNS_LINES = 4;
constexpr int GATEWAY_LINES = 3;
constexpr int DHCPCD_INTERFACE_LINES = 1;

// The command lines these facts stood for, as they are logged.
constexpr const char* ROUTE4_COMMAND = "ip route show | grep %s | awk '/via/ {print $3}'";
constexpr const char* ROUTE6_COMMAND = "ip -6 route show | grep %s | awk '/via/ {print $3}'";
constexpr const char* PS_NETWORKD_COMMAND = "ps aux | grep systemd-networkd | grep -v grep";
constexpr const char* PS_NETWORK_MANAGER_COMMAND = "ps aux | grep NetworkManager | grep -v grep";
constexpr const char* SPEED_COMMAND = "ethtool %s 2>&1 | grep Speed | cut -d\":\" -f2";
constexpr const char* DUPLEX_COMMAND = "ethtool %s 2>&1 | grep Duplex | cut -d\":\" -f2";
constexpr const char* AUTONEG_COMMAND = "ethtool %s 2>&1 | grep \"Auto-negotiation\" | cut -f2 -d\":\"";
constexpr const char* MTU_COMMAND = "ip link show %s | grep mtu | cut -d\" \" -f5";
constexpr const char* NMCLI_COMMAND =
    "nmcli -t -f DEVICE,CONNECTION device status | grep '^%s:' | cut -d: -f2 | xargs -I{} nmcli -g "
    "ipv4.method,ipv6.method connection show \"{}\"";
constexpr const char* FORWARDED_COMMAND = "curl -4 --interface %s --max-time %d %s%s 2>/dev/null | cut -f1 -d\",\"";
constexpr const char* ROOT_COMMAND = "curl -4 --interface %s --max-time %d %s 2>/dev/null";
constexpr const char* DIG_COMMAND = "dig -b %s +short +time=%d +tries=%d %s @%s 2>/dev/null";

// USB WiFi adapters: vendor identifiers in the order they are tested, then products.
struct UsbVendor {
    const char* id;
    const char* name;
};
constexpr UsbVendor USB_VENDORS[] = {
    {"0b05", "ASUSTek Computer, Inc."}, {"0bda", "Realtek Semiconductor Corp."}, {"0e66", "Hawking Technologies"},
    {"13b1", "Linksys"},                {"2357", "TP-LINK"},                     {"7392", "Edimax"},
    {"0e8d", "Comfast, Inc."},          {"3574", "Comfast, Inc."},               {"0846", "NetGear, Inc"},
};
struct UsbProduct {
    const char* id;
    const char* model;
};
constexpr UsbProduct USB_PRODUCTS[] = {
    {"0e66:0023", "HD65U"},
    {"0b05:179d", "USB-N53 802.11abgn Network Adapter [Ralink RT3572]"},
    {"0b05:17d2", "USB-AC56 802.11ac Network Adapter [Realtek RTL8812AU]"},
    {"13b1:003f", "WUSB6300 802.11ac Network Adapter [Realtek RTL8812AU]"},
    {"2357:0101", "T4U 802.11ac Network Adapter [Realtek RTL8812AU]"},
    {"0bda:8812", "Comfast 802.11ac [Realtek RTL8812AU]"},
    {"7392:a812", "Edimax AC600 802.11ac [Realtek RTL8812AU]"},
    {"7392:a822", "Edimax AC1200 802.11ac [Realtek RTL8812AU]"},
    {"0e8d:7961", "Comfast CF-953ax [MediaTek mt7921u]"},
    {"3574:6211", "Comfast CF-953ax [MediaTek mt7921u]"},
    {"0846:9060", "NetGear AXE3000 [MediaTek mt7921u]"},
};

// The command text a fact stands for, as it is logged.
template <class... Args>
std::string commandText(const char* format, Args... args) {
    char text[TOOL_COMMAND_TEXT_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
    return text;
}

// Copies a text that fits `size` bytes whole; false (nothing written) when it does not.
bool copyWhole(char* destination, size_t size, const std::string& text) {
    if (text.size() >= size) return false;
    std::memcpy(destination, text.c_str(), text.size() + 1);
    return true;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lastField(const std::string& line) {
    std::vector<std::string> fields = blankFields(line);
    return fields.empty() ? std::string() : fields.back();
}

// Runs an ethtool query and gives the last line that holds `label`, cut after its
// colon (an empty text when there is none). False when ethtool could not be run.
bool ethtoolAnswer(std::string* answer, const char* name, const char* label) {
    std::string output;
    int status = interfaceSystem().runFactTool({TOOL_ETHTOOL, name}, true, 0, &output);
    if (toolFailed(status)) return false;
    answer->clear();
    for (const std::string& line : splitLines(output)) {
        if (contains(line, label)) *answer = cutField(line, ':', 2);
    }
    return true;
}

// The gateway of the interface's first route through a router, from the routing table.
// 0 with the gateway (empty when there is none unless `emptyFails`), or 1.
int routeGateway(char* gateway, const char* name, int family, bool emptyFails) {
    constexpr const char* NAME = "getGatewayLinux";
    std::vector<std::string> argv = {TOOL_IP};
    if (family == AF_INET6) argv.emplace_back("-6");
    argv.insert(argv.end(), {"route", "show"});
    std::string output;
    if (toolFailed(interfaceSystem().runFactTool(argv, false, 0, &output))) {
        logPrint(0, RUNNER_LENGTH_FAILED, NAME,
                 commandText(family == AF_INET6 ? ROUTE6_COMMAND : ROUTE4_COMMAND, name).c_str());
        return 1;
    }
    bool found = false;
    std::string answer;
    for (const std::string& line : splitLines(output)) {
        if (containsName(line, name) && contains(line, "via")) {
            std::vector<std::string> fields = blankFields(line);
            answer = fields.size() >= 3 ? fields[2] : std::string();
            found = true;
            break;
        }
    }
    if (!found && !emptyFails) {
        gateway[0] = '\0';
        return 0;
    }
    if (!isIPv4OrIPv6Address(answer.c_str()) || !copyWhole(gateway, INTERFACE_IP_SIZE, answer)) {
        logPrint(0, GATEWAY_NOT_IP, NAME, __LINE__, answer.c_str());
        return 1;
    }
    return 0;
}

// The router of the newest lease in a dhclient lease file.
std::string leaseRouter(const char* path) {
    std::vector<std::string> lines = readTextLines(path);
    size_t from = lines.size() > LEASE_TAIL_LINES ? lines.size() - LEASE_TAIL_LINES : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (contains(lines[i], "routers")) return cutField(lastField(lines[i]), ';', 1);
    }
    return {};
}

// The gateway written for the interface in the interfaces file.
std::string interfacesFileGateway(const char* name) {
    std::vector<std::string> block = withFollowingLines(readTextLines(NETWORK_INTERFACES_FILE), GATEWAY_LINES,
                                                        [&](const std::string& line) { return contains(line, name); });
    for (const std::string& line : block) {
        if (contains(line, "gateway") || contains(line, "gw")) return lastField(line);
    }
    return {};
}

bool interfacesFileExists(const char* callerName) {
    struct stat status = {};
    if (interfaceSystem().statPath(NETWORK_INTERFACES_FILE, &status) == 0) return true;
    logPrint(0, FILE_MISSING, callerName, NETWORK_INTERFACES_FILE);
    return false;
}

// The lines of the interface's "iface" stanza in the interfaces file (comment lines
// dropped first when `skipComments`) that hold `label`.
std::vector<std::string> ifaceLines(const char* name, int following, bool skipComments, const char* label) {
    std::vector<std::string> lines = readTextLines(NETWORK_INTERFACES_FILE);
    if (skipComments) std::erase_if(lines, [](const std::string& line) { return startsWith(line, "#"); });
    std::string stanza = std::string("iface ") + name;
    std::vector<std::string> kept;
    for (const std::string& line : withFollowingLines(lines, following, [&](const std::string& candidate) {
             return contains(candidate, stanza.c_str());
         })) {
        if (contains(line, label) && !(skipComments && startsWith(line, "#"))) kept.push_back(line);
    }
    return kept;
}

// An address written in the interface's stanza ("address", "netmask").
int addressFromFile(char* output, const char* name, const char* label, const char* callerName,
                    const char* notAddress, const char* empty) {
    if (!acceptInterfaceName(name, callerName) || !interfacesFileExists(callerName)) return 1;
    std::vector<std::string> lines = ifaceLines(name, IFACE_ADDRESS_LINES, false, label);
    std::string answer = lines.empty() ? std::string() : lastField(lines.front());
    if (answer.empty()) {
        logPrint(0, empty, callerName);
        return 1;
    }
    if (!isIPv4OrIPv6Address(answer.c_str()) || !copyWhole(output, INTERFACE_IP_SIZE, answer)) {
        logPrint(0, notAddress, callerName, answer.c_str());
        return 1;
    }
    return 0;
}

// The systemd-networkd files of the interface.
std::vector<std::string> networkdFiles(const char* name) {
    std::vector<std::string> paths;
    interfaceSystem().globFiles(commandText(SYSTEMD_NETWORK_GLOB_FORMAT, name).c_str(), &paths);
    return paths;
}

// 1 when the process runs, else 0; a failure to look is logged under `label` and
// counts as not running.
bool processRuns(const char* process, const char* label, const char* command) {
    int running = interfaceSystem().processRunning(process);
    if (running < 0) logPrint(0, RUNNER_FAILED, label, command);
    return running == 1;
}

// DHCP as NetworkManager's connection of the interface has it: IPv4 by DHCP, or no
// IPv4 and IPv6 by DHCP or router advertisements. 0, or -1 when nmcli could not be run.
int networkManagerDHCP(bool* dhcp, const char* name) {
    constexpr const char* NAME = "getDHCPLinux";
    const InterfaceSystem& system = interfaceSystem();
    std::string devices;
    if (toolFailed(system.runFactTool({TOOL_NMCLI, "-t", "-f", "DEVICE,CONNECTION", "device", "status"}, false, 0,
                                      &devices))) {
        logPrint(0, RUNNER_FAILED, NAME, commandText(NMCLI_COMMAND, name).c_str());
        return -1;
    }
    std::string prefix = std::string(name) + ":";
    *dhcp = false;
    for (const std::string& line : splitLines(devices)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string connection = cutField(line, ':', 2);
        if (connection.empty()) continue;
        std::string methods;
        if (toolFailed(system.runFactTool(
                {TOOL_NMCLI, "-g", "ipv4.method,ipv6.method", "connection", "show", connection}, false, 0,
                &methods))) {
            logPrint(0, RUNNER_FAILED, NAME, commandText(NMCLI_COMMAND, name).c_str());
            return -1;
        }
        std::vector<std::string> lines = splitLines(methods);
        std::string ipv4 = lines.size() > 0 ? lines[0] : std::string();
        std::string ipv6 = lines.size() > 1 ? lines[1] : std::string();
        if (ipv4 == "auto" || (ipv4 == "disabled" && (ipv6 == "auto" || ipv6 == "dhcp"))) *dhcp = true;
    }
    return 0;
}

bool dhcpcdConfDHCP(const char* name) {
    std::vector<std::string> lines = readTextLines(DHCPCD_CONF_FILE);
    std::erase_if(lines, [](const std::string& line) { return startsWith(line, "#"); });
    std::string stanza = std::string("interface ") + name;
    for (const std::string& line : withFollowingLines(lines, DHCPCD_INTERFACE_LINES, [&](const std::string& candidate) {
             return contains(candidate, stanza.c_str());
         })) {
        if (contains(line, "dhcp")) return true;
    }
    return false;
}

bool interfacesFileDHCP(const char* name) {
    for (const std::string& line : readTextLines(NETWORK_INTERFACES_FILE)) {
        if (contains(line, name) && containsNoCase(line, "dhcp") && !contains(line, "#")) return true;
    }
    return false;
}

bool networkdDHCP(const char* name) {
    for (const std::string& path : networkdFiles(name)) {
        for (const std::string& line : readTextLines(path.c_str())) {
            if (line.size() >= 8 && containsNoCase(line.substr(0, 8), "DHCP=yes")) return true;
        }
    }
    return false;
}

// One answer of the public-address lookup, its run bounded by `timeoutSeconds` (0: the
// tool's own bound only): its first line when it is an address.
bool externalAnswer(char* externalIp, const std::vector<std::string>& argv, bool cutAtComma, int timeoutSeconds) {
    std::string output;
    if (toolFailed(interfaceSystem().runFactTool(argv, false, timeoutSeconds, &output))) return false;
    std::string answer = firstLine(output);
    if (cutAtComma) answer = cutField(answer, ',', 1);
    return isIPv4OrIPv6Address(answer.c_str()) && copyWhole(externalIp, INTERFACE_IP_SIZE, answer);
}

void copyConstant(char* destination, size_t size, const char* text) {
    std::snprintf(destination, size, "%s", text);
}

}  // namespace

// ---- Addresses.

namespace {

// The system's address of one family, logged on failure.
int getIPProtocol(char* ip, const char* name, int family) {
    if (getIPSystem(ip, nullptr, name, family) == 0) return 0;
    logPrint(0, "*%s: getIPSystem failed for interface \"%s\"\n", "getIPProtocol", name);
    return -1;
}

}  // namespace

int getIP(char* ip, const char* name, int family) {
    constexpr const char* NAME = "getIP";
    if (family != AF_INET && family != AF_INET6 && family != 0) return 0;
    if (!acceptInterfaceName(name, NAME)) return -1;
    if (family == AF_INET) {
        char configured[INTERFACE_IP_SIZE] = "";
        // No configuration file at all means no static address, not a failure: an agent
        // given its server on the command line still runs its tests.
        int found = interfaceSystem().agentInfo(configured, name, sizeof configured);
        if (found < 0 && found != AGENT_INFO_NO_FILE) {
            logPrint(0, "*%s: getAgentInfo failed for interface \"%s\"\n", NAME, name);
            return -1;
        }
        if (isIPv4OrIPv6Address(configured)) {
            std::memcpy(ip, configured, sizeof configured);
            return 0;
        }
    }
    int protocol = family == AF_INET6 ? AF_INET6 : AF_INET;
    if (getIPProtocol(ip, name, protocol) != 0) {
        if (family == 0) {
            logPrint(0, "*%s:%d: getIPProtocol AF_INET failed for interface \"%s\"\n", NAME, __LINE__, name);
        } else {
            logPrint(0, "*%s:%d: getIPProtocol %s failed for interface \"%s\"\n", NAME, __LINE__,
                     protocol == AF_INET ? "AF_INET" : "AF_INET6", name);
        }
        return -1;
    }
    return 0;
}

int getNetmaskLinux(char* netmask, const char* name, int family) {
    constexpr const char* NAME = "getNetmaskLinux";
    if (family != AF_INET && family != AF_INET6) {
        logPrint(0, "*%s: invalid family input (%d)\n", NAME, family);
        return -1;
    }
    if (!acceptInterfaceName(name, NAME)) return -1;
    const InterfaceSystem& system = interfaceSystem();
    ifaddrs* addresses = nullptr;
    if (system.getAddresses(&addresses) != 0) {
        logPrint(errno, "*getNetmask: getifaddrs failed");
        return -1;
    }
    int result = -1;
    for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family || entry->ifa_netmask == nullptr ||
            entry->ifa_name == nullptr || std::strcmp(entry->ifa_name, LOOPBACK_NAME) == 0 ||
            std::strcmp(entry->ifa_name, name) != 0) {
            continue;
        }
        char text[INTERFACE_IP_SIZE] = "";
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int rc = getnameinfo(entry->ifa_netmask, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            logPrint(0, "*%s: getnameinfo failed: %s\n", NAME, gai_strerror(rc));
            break;
        }
        if (text[0] == '\0') {
            logPrint(0, "*%s: netmaskTemp is empty\n", NAME);
            continue;
        }
        std::memcpy(netmask, text, sizeof text);
        result = 0;
        break;
    }
    system.freeAddresses(addresses);
    return result;
}

int getNetmask(char* netmask, const char* name, int family) {
    int result = getNetmaskLinux(netmask, name, family);
    if (result != 0) {
        logPrint(0, "*%s: getNetmaskLinux failed for interface \"%s\"\n", "getNetmask", name != nullptr ? name : "");
    }
    return result;
}

int getGatewayLinux(char* gateway, const char* name, int dhcp, int family) {
    constexpr const char* NAME = "getGatewayLinux";
    if (family != AF_INET && family != AF_INET6) {
        logPrint(0, "*%s: invalid family value: %d\n", NAME, family);
        return 1;
    }
    if (!acceptInterfaceName(name, NAME)) return 1;
    if (isContainer()) return routeGateway(gateway, name, family, true);
    std::string candidate;
    if (dhcp != 0) {
        std::string lease = commandText(family == AF_INET ? DHCLIENT_LEASE_FORMAT : DHCLIENT6_LEASE_FORMAT, name);
        struct stat status = {};
        if (interfaceSystem().statPath(lease.c_str(), &status) == 0) {
            candidate = leaseRouter(lease.c_str());
        } else {
            logPrint(errno, "*getGatewayLinux: stat failed with %s", lease.c_str());
        }
    } else {
        if (!interfacesFileExists(NAME)) return 1;
        candidate = interfacesFileGateway(name);
    }
    if (isIPv4OrIPv6Address(candidate.c_str()) && copyWhole(gateway, INTERFACE_IP_SIZE, candidate)) return 0;
    return routeGateway(gateway, name, family, false);
}

namespace {

int getGatewayProtocol(char* gateway, const char* name, int dhcp, int family) {
    int result = getGatewayLinux(gateway, name, dhcp, family);
    if (result != 0) {
        logPrint(0, "*%s: getGatewayLinux failed for interface \"%s\"\n", "getGatewayProtocol",
                 name != nullptr ? name : "");
    }
    return result;
}

}  // namespace

int getGateway(char* gateway, const char* name, int dhcp, int family) {
    constexpr const char* NAME = "getGateway";
    if (family == AF_INET || family == AF_INET6) {
        int result = getGatewayProtocol(gateway, name, dhcp, family);
        if (result != 0) {
            logPrint(0, "*%s:%d: getGatewayProtocol failed for %s\n", NAME, __LINE__,
                     family == AF_INET ? "IPv4" : "IPv6");
        }
        return result;
    }
    if (family != 0) {
        logPrint(0, "*%s: invalid family value: %d\n", NAME, family);
        return 1;
    }
    char found[INTERFACE_IP_SIZE] = "";
    int result = getGatewayProtocol(found, name, dhcp, AF_INET);
    if (result != 0) logPrint(0, "*%s:%d: getGatewayProtocol failed for IPv4\n", NAME, __LINE__);
    if (!isIPv4OrIPv6Address(found)) {
        found[0] = '\0';
        result = getGatewayProtocol(found, name, dhcp, AF_INET6);
        if (result != 0) logPrint(0, "*%s:%d: getGatewayProtocol failed for IPv6\n", NAME, __LINE__);
    }
    std::memcpy(gateway, found, sizeof found);
    return result;
}

int getExternalIp(char* externalIp, const char* name) {
    constexpr const char* NAME = "getExternalIp";
    if (!acceptInterfaceName(name, NAME)) return 1;
    char ip[INTERFACE_IP_SIZE] = "";
    getIP(ip, name, AF_INET);
    const std::string seconds = std::to_string(EXTERNAL_IP_CURL_SECONDS);
    const std::string forwarded = std::string(EXTERNAL_IP_SERVICE) + EXTERNAL_IP_FORWARDED_PATH;
    if (externalAnswer(externalIp, {TOOL_CURL, "-4", "--interface", name, "--max-time", seconds, forwarded}, true,
                       0)) {
        return 0;
    }
    logPrint(LOG_LEVEL_VERBOSE, "*%s:%d: commandExecuteExternalIp failed (commandForwarded:\"%s\")\n", NAME, __LINE__,
             commandText(FORWARDED_COMMAND, name, EXTERNAL_IP_CURL_SECONDS, EXTERNAL_IP_SERVICE,
                         EXTERNAL_IP_FORWARDED_PATH)
                 .c_str());
    if (externalAnswer(externalIp, {TOOL_CURL, "-4", "--interface", name, "--max-time", seconds, EXTERNAL_IP_SERVICE},
                       false, 0)) {
        return 0;
    }
    logPrint(LOG_LEVEL_VERBOSE, "*%s:%d: commandExecuteExternalIp failed (command:\"%s\")\n", NAME, __LINE__,
             commandText(ROOT_COMMAND, name, EXTERNAL_IP_CURL_SECONDS, EXTERNAL_IP_SERVICE).c_str());
    // dig bounds its query itself, but not its lookup of the resolver's name: the run
    // as a whole is bounded too.
    if (ip[0] != '\0' &&
        externalAnswer(externalIp,
                       {TOOL_DIG, "-b", ip, "+short", "+time=" + std::to_string(EXTERNAL_IP_DIG_TRY_SECONDS),
                        "+tries=" + std::to_string(EXTERNAL_IP_DIG_TRIES), EXTERNAL_IP_NAME,
                        std::string("@") + EXTERNAL_IP_RESOLVER},
                       false, EXTERNAL_IP_DIG_SECONDS)) {
        return 0;
    }
    logPrint(LOG_LEVEL_VERBOSE, "*%s:%d: commandExecuteExternalIp failed (commandFallback:\"%s\")\n", NAME, __LINE__,
             commandText(DIG_COMMAND, ip, EXTERNAL_IP_DIG_TRY_SECONDS, EXTERNAL_IP_DIG_TRIES, EXTERNAL_IP_NAME,
                         EXTERNAL_IP_RESOLVER)
                 .c_str());
    logPrint(LOG_LEVEL_VERBOSE, "*%s: externalIp is empty for interface \"%s\"\n", NAME, name);
    return 1;
}

int getDNSServerLinux(char* dns1, char* dns2, const char* name) {
    constexpr const char* NAME = "getDNSServerLinux";
    if (!acceptInterfaceName(name, NAME)) return 1;
    // Each server is the first line its query prints; a query that prints nothing
    // leaves its output as it was.
    std::vector<std::string> servers;
    if (processRuns(SYSTEMD_NETWORKD_PROCESS, "isSystemdNetworkd", PS_NETWORKD_COMMAND)) {
        bool found = false;
        for (const std::string& path : networkdFiles(name)) {
            for (const std::string& line : readTextLines(path.c_str())) {
                if (line.size() < 4 || !containsNoCase(line.substr(0, 4), "DNS=")) continue;
                std::vector<std::string> fields = blankFields(cutField(line, '=', 2));
                fields.resize(2);  // a line with one server prints an empty second one
                servers = fields;
                found = true;
                break;
            }
            if (found) break;
        }
    } else {
        for (const std::string& line : readTextLines(RESOLV_CONF_FILE)) {
            if (servers.size() < 2 && !startsWith(line, "#") && contains(line, "nameserver")) {
                servers.push_back(cutField(line, ' ', 2));
            }
        }
    }
    char* outputs[2] = {dns1, dns2};
    for (size_t i = 0; i < servers.size(); ++i) {
        if (!copyWhole(outputs[i], INTERFACE_IP_SIZE, servers[i])) {
            logPrint(0, RUNNER_LENGTH_FAILED, NAME, servers[i].c_str());
            return 1;
        }
    }
    return 0;
}

int getDNSServer(char* dns1, char* dns2, const char* name) {
    int result = getDNSServerLinux(dns1, dns2, name);
    if (result != 0) {
        logPrint(0, "*%s: getDNSServerLinux failed for interface \"%s\"\n", "getDNSServer", name != nullptr ? name : "");
    }
    return result;
}

// ---- ethtool facts.

int getSpeedLinux(char* speed, const char* name) {
    constexpr const char* NAME = "getSpeedLinux";
    constexpr const char* SPEEDS[] = {"10000", "1000", "100", "10"};
    if (!acceptInterfaceName(name, NAME)) return 1;
    std::string answer;
    if (!ethtoolAnswer(&answer, name, "Speed")) {
        logPrint(0, RUNNER_FAILED, NAME, commandText(SPEED_COMMAND, name).c_str());
        return 1;
    }
    for (const char* value : SPEEDS) {
        if (contains(answer, value)) {
            copyConstant(speed, INTERFACE_ETHTOOL_SIZE, value);
            return 0;
        }
    }
    return 1;
}

int getSpeed(char* speed, const char* name) {
    int result = getSpeedLinux(speed, name);
    if (result != 0) {
        logPrint(0, "*%s: getSpeedLinux failed for interface \"%s\"\n", "getSpeed", name != nullptr ? name : "");
    }
    return result;
}

int getDuplexLinux(char* duplex, const char* name) {
    constexpr const char* NAME = "getDuplexLinux";
    if (!acceptInterfaceName(name, NAME)) return 1;
    std::string answer;
    if (!ethtoolAnswer(&answer, name, "Duplex")) {
        logPrint(0, RUNNER_FAILED, NAME, commandText(DUPLEX_COMMAND, name).c_str());
        return 1;
    }
    if (contains(answer, "Half")) {
        copyConstant(duplex, INTERFACE_ETHTOOL_SIZE, "half");
    } else if (contains(answer, "Full")) {
        copyConstant(duplex, INTERFACE_ETHTOOL_SIZE, "full");
    } else {
        return 1;
    }
    return 0;
}

int getDuplex(char* duplex, const char* name) {
    int result = getDuplexLinux(duplex, name);
    if (result != 0) {
        logPrint(0, "*%s: getDuplexLinux failed for interface \"%s\"\n", "getDuplex", name != nullptr ? name : "");
    }
    return result;
}

int getSpeedDuplexAuto(int* autoNegotiation, const char* name) {
    constexpr const char* NAME = "getSpeedDuplexAuto";
    if (!acceptInterfaceName(name, NAME)) return 1;
    std::string answer;
    if (!ethtoolAnswer(&answer, name, "Auto-negotiation")) {
        logPrint(0, RUNNER_FAILED, NAME, commandText(AUTONEG_COMMAND, name).c_str());
        return 1;
    }
    *autoNegotiation = contains(answer, "on") ? 1 : 0;
    return 0;
}

int getMTULinux(int* mtu, const char* name) {
    constexpr const char* NAME = "getMTULinux";
    if (!acceptInterfaceName(name, NAME)) return 1;
    int value = 0;
    if (interfaceSystem().linkMTU(name, &value) != 0) {
        logPrint(0, RUNNER_FAILED, NAME, commandText(MTU_COMMAND, name).c_str());
        return 1;
    }
    *mtu = value;
    return 0;
}

int getMTU(int* mtu, const char* name) {
    int result = getMTULinux(mtu, name);
    if (result != 0) {
        logPrint(0, "*%s: getMTULinux failed for interface \"%s\"\n", "getMTU", name != nullptr ? name : "");
    }
    return result;
}

// ---- DHCP.

int getDHCPLinux(int* dhcp, const char* name) {
    constexpr const char* NAME = "getDHCPLinux";
    if (!acceptInterfaceName(name, NAME)) return -1;
    if (isContainer()) {
        *dhcp = 1;
        return 0;
    }
    const InterfaceSystem& system = interfaceSystem();
    char model[AGENT_MODEL_SIZE] = "";
    if (system.agentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", NAME);
        return -1;
    }
    char type[INTERFACE_TYPE_SIZE] = "";
    if (getInterfaceType(type, name) != 0) {
        logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", NAME, name);
        return -1;
    }
    bool found = false;
    if (processRuns(SYSTEMD_NETWORKD_PROCESS, "isSystemdNetworkd", PS_NETWORKD_COMMAND)) {
        found = networkdDHCP(name);
    } else if (processRuns(NETWORK_MANAGER_PROCESS, "isNetworkManager", PS_NETWORK_MANAGER_COMMAND)) {
        if (networkManagerDHCP(&found, name) != 0) return -1;
    } else if (std::strstr(type, INTERFACE_TYPE_WIRELESS) == nullptr && std::strstr(model, RPI_MODEL_B) != nullptr) {
        found = dhcpcdConfDHCP(name);
    } else {
        found = interfacesFileDHCP(name);
    }
    *dhcp = found ? 1 : 0;
    return 0;
}

int getDHCP(int* dhcp, const char* name) {
    int result = getDHCPLinux(dhcp, name);
    if (result != 0) {
        logPrint(0, "*%s: getDHCPLinux failed for interface \"%s\"\n", "getDHCP", name != nullptr ? name : "");
    }
    return result;
}

// ---- The interfaces file.

int getIPFromFile(char* ip, const char* name) {
    return addressFromFile(ip, name, "address", "getIPFromFile", "*%s: address not and IP : %s\n",
                           "*%s: IP is empty\n");
}

int getNetmaskFromFile(char* netmask, const char* name) {
    return addressFromFile(netmask, name, "netmask", "getNetmaskFromFile", "*%s: netmask not and IP : %s\n",
                           "*%s: netmask is empty\n");
}

int getDNSServerFromFile(char* dns1, char* dns2, const char* name) {
    constexpr const char* NAME = "getDNSServerFromFile";
    if (!acceptInterfaceName(name, NAME) || !interfacesFileExists(NAME)) return 1;
    std::vector<std::string> lines = ifaceLines(name, IFACE_DNS_LINES, true, "dns-nameservers");
    std::string line = lines.empty() ? std::string() : lines.front();
    std::vector<std::string> fields = blankFields(line);
    // awk's $(NF-1) and $NF: with a single field $(NF-1) is the whole line.
    std::string nextToLast = fields.size() >= 2 ? fields[fields.size() - 2] : line;
    std::string last = fields.empty() ? std::string() : fields.back();
    bool firstIsAddress = isIPv4OrIPv6Address(nextToLast.c_str());
    if (firstIsAddress && isIPv4OrIPv6Address(last.c_str())) {
        copyWhole(dns1, INTERFACE_IP_SIZE, nextToLast);
        copyWhole(dns2, INTERFACE_IP_SIZE, last);
    } else if (firstIsAddress) {
        copyWhole(dns1, INTERFACE_IP_SIZE, nextToLast);
    } else if (!copyWhole(dns1, INTERFACE_IP_SIZE, last)) {
        logPrint(0, RUNNER_LENGTH_FAILED, NAME, last.c_str());
        return 1;
    }
    return 0;
}

// ---- Adapter vendor and model.

int getInterfaceVendor(char* vendor, char* model, const char* name, const char* type) {
    constexpr const char* NAME = "getInterfaceVendor";
    (void)name;
    if (isContainer()) {
        copyConstant(vendor, INTERFACE_VENDOR_SIZE, "Docker");
        copyConstant(model, INTERFACE_MODEL_SIZE, "Docker Interface");
        return 0;
    }
    char agentModel[AGENT_MODEL_SIZE] = "";
    if (interfaceSystem().agentModel(agentModel) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", NAME);
        copyConstant(vendor, INTERFACE_VENDOR_SIZE, "unknown");
        return 0;
    }
    if (std::strstr(agentModel, RPI_MODEL_B) == nullptr) {
        if (std::strstr(agentModel, "virtual") != nullptr) copyConstant(vendor, INTERFACE_VENDOR_SIZE, "virtual");
        return 0;
    }
    if (type == nullptr || std::strstr(type, INTERFACE_TYPE_WIRELESS) == nullptr) {
        const char* wired = std::strcmp(agentModel, RPI_MODEL_B_PLUS) == 0 ? "Microchip SMSC LAN9513-JZX"
                            : std::strcmp(agentModel, RPI_MODEL_B) == 0    ? "Microchip SMSC LAN9512-JZX"
                                                                          : "Interface vendor unknown";
        copyConstant(vendor, INTERFACE_VENDOR_SIZE, wired);
        return 0;
    }
    std::string pattern;
    for (const UsbVendor& usb : USB_VENDORS) pattern += std::string(pattern.empty() ? "" : "\\|") + usb.id + ":";
    std::string output;
    if (toolFailed(interfaceSystem().runFactTool({TOOL_LSUSB}, false, 0, &output))) {
        logPrint(0, RUNNER_FAILED, NAME, ("lsusb | grep \"" + pattern + "\"").c_str());
        return 0;
    }
    std::string line;
    for (const std::string& candidate : splitLines(output)) {
        for (const UsbVendor& usb : USB_VENDORS) {
            if (contains(candidate, (std::string(usb.id) + ":").c_str())) {
                line = candidate.substr(0, TOOL_LINE_MAX);
                break;
            }
        }
    }
    const char* vendorName = "unknown";
    for (const UsbVendor& usb : USB_VENDORS) {
        if (contains(line, (std::string(usb.id) + ":").c_str())) {
            vendorName = usb.name;
            break;
        }
    }
    std::string modelName = "unknown";
    bool productFound = false;
    for (const UsbProduct& product : USB_PRODUCTS) {
        if (contains(line, product.id)) {
            modelName = product.model;
            productFound = true;
            break;
        }
    }
    size_t at = line.find(vendorName);
    if (!productFound && std::strcmp(vendorName, "unknown") != 0 && at != std::string::npos) {
        size_t rest = at + std::strlen(vendorName) + 1;
        if (rest < line.size()) modelName = line.substr(rest);
    }
    copyConstant(vendor, INTERFACE_VENDOR_SIZE, vendorName);
    copyWhole(model, INTERFACE_MODEL_SIZE, modelName);
    return 0;
}

int getNetmaskPrefixlen(const char* netmask) {
    struct OctetBits {
        int value;
        int bits;
    };
    constexpr OctetBits MASK_OCTETS[] = {{255, 8}, {254, 7}, {252, 6}, {248, 5}, {240, 4}, {224, 3}, {192, 2}, {128, 1}};
    int octets[4] = {0, 0, 0, 0};
    int read = netmask == nullptr ? 0 : std::sscanf(netmask, "%4d.%4d.%4d.%4d", &octets[0], &octets[1], &octets[2], &octets[3]);
    int prefixLength = 0;
    for (int i = 0; i < read; ++i) {
        int bits = -1;
        for (const OctetBits& octet : MASK_OCTETS) {
            if (octets[i] == octet.value) bits = octet.bits;
        }
        if (bits < 0) break;
        prefixLength += bits;
    }
    return prefixLength;
}
