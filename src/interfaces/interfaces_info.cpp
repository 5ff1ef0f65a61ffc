#include "interfaces/interfaces_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/interface_system.h"
#include "interfaces/tool_output.h"

namespace {

// Interfaces detection looks at; a namespace with more is not an agent's.
constexpr int DETECTION_LINKS_MAX = 256;
constexpr size_t SYSFS_PATH_SIZE = 100;
constexpr int SYSFS_PATH_MAX_LENGTH = 98;
constexpr const char* LINK_LOCAL_PREFIX = "fe80";
constexpr const char* LOOPBACK_NAME = "lo";
// Names that detection leaves out, as the "ip link" filter did.
constexpr const char* DETECTION_SKIPPED_NAMES[] = {"docker", "avahi", "link"};
constexpr const char* DETECTION_SKIPPED_MASTER = "docker";
constexpr const char* WIRELESS_LISTING_SKIPPED_NAMES[] = {"avahi", "link"};
constexpr const char* TYPE_COMMAND_FORMAT = "ethtool %s 2>&1 | grep \"Advertised link modes\" -A 2  | grep 1000";

bool used(const InterfaceInfo& slot) { return interfaceSlotUsed(slot); }

bool isWirelessType(const char* type) { return std::strstr(type, INTERFACE_TYPE_WIRELESS) != nullptr; }

bool startsWithLetterOrDigit(const char* name) {
    char c = name[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Copies a text that is known to fit (a validated name, a type from the fixed set).
void copyText(char* destination, size_t size, const char* source) {
    size_t length = strnlen(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

bool hasIPv4Address(const char* name) {
    char ip[INTERFACE_IP_SIZE] = "";
    return getIPSystem(ip, nullptr, name, AF_INET) == 0;
}

bool isUpWithIPv4(const char* name, const char* callerName, int callerLine) {
    return interfaceUpSystem(name, callerName, callerLine) == 1 && hasIPv4Address(name);
}

// One interface key as read from the configuration file; "" when absent, unreadable or
// refused.
void takeInterfaceKey(char* name, const char* value, int result, const char* callerName, int callerLine) {
    name[0] = '\0';
    if (result < -1) {
        logPrint(0, "*%s:%d: getAgentInfo failed\n", callerName, callerLine);
    } else if (result == 0) {
        copyText(name, INTERFACE_NAME_SIZE, value);
    }
    if (name[0] != '\0' && !acceptInterfaceName(name, callerName)) name[0] = '\0';
}

// Both "control_interface" and "test_interface", or false when either is missing.
bool takeControlAndTestKeys(char* control, char* test, const InterfaceKeys& keys, const char* callerName) {
    takeInterfaceKey(control, keys.control, keys.controlResult, callerName, __LINE__);
    takeInterfaceKey(test, keys.test, keys.testResult, callerName, __LINE__);
    return control[0] != '\0' && test[0] != '\0';
}

// Fills the table from the "interfaces" array: the first usable entry, then a second
// one that differs from it.
void fillFromInterfacesKey(InterfaceInfo* table, const InterfaceKeys& keys, const char* callerName) {
    if (keys.interfacesResult < -1) logPrint(0, "*%s: getAgentInfoArray failed\n", callerName);
    int filled = 0;
    for (const char* entry : keys.interfaces) {
        if (entry[0] == '\0' || !acceptInterfaceName(entry, callerName)) continue;
        if (filled == 1 && std::strcmp(entry, table[0].name) == 0) continue;
        if (filled < INTERFACE_NUM_MAX) copyText(table[filled++].name, INTERFACE_NAME_SIZE, entry);
    }
}

bool nameHoldsAny(const char* name, const char* const* parts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strstr(name, parts[i]) != nullptr) return true;
    }
    return false;
}

// The interfaces detection considers: broadcast-capable, not loopback, not a
// container bridge or its ports, not an avahi or link helper.
bool detectionConsiders(const KernelLink& link) {
    if ((link.flags & IFF_BROADCAST) == 0 || (link.flags & IFF_LOOPBACK) != 0) return false;
    if (nameHoldsAny(link.name, DETECTION_SKIPPED_NAMES, std::size(DETECTION_SKIPPED_NAMES))) return false;
    return std::strstr(link.master, DETECTION_SKIPPED_MASTER) == nullptr;
}

bool wirelessListingConsiders(const KernelLink& link) {
    if ((link.flags & IFF_LOOPBACK) != 0) return false;
    return !nameHoldsAny(link.name, WIRELESS_LISTING_SKIPPED_NAMES, std::size(WIRELESS_LISTING_SKIPPED_NAMES));
}

int firstFreeSlot(const InterfaceInfo* table) {
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        if (!used(table[i])) return i;
    }
    return -1;
}

// Reads the BSSID of a wireless test interface into its slot; false on failure (the
// slot's BSSID then stays).
bool readSlotBSSID(InterfaceInfo* slot) {
    char bssid[WIFI_BSSID_MAX_LENGTH];
    std::memcpy(bssid, slot->bssid, sizeof bssid);
    if (interfaceSystem().accessPointBSSID(bssid, slot->name) != 0) return false;
    bssid[sizeof bssid - 1] = '\0';
    std::memcpy(slot->bssid, bssid, sizeof bssid);
    return true;
}

// Leading one bits of an IPv6 netmask text ("ffff:ffff:ffff:ff00::" gives 56); false
// when the text cannot be a netmask.
bool ipv6PrefixLength(const char* netmask, int* prefixLength) {
    constexpr size_t NETMASK_TEXT_MAX = 39;
    constexpr int PREFIX_MAX = 128;
    if (std::strlen(netmask) > NETMASK_TEXT_MAX) return false;
    int bits = 0;
    for (const char* c = netmask; *c != '\0'; ++c) {
        switch (*c) {
            case 'f': bits += 4; break;
            case 'e': bits += 3; break;
            case 'c': bits += 2; break;
            case '8': bits += 1; break;
            case '0':
            case ':': break;
            default: return false;
        }
    }
    if (bits > PREFIX_MAX) return false;
    *prefixLength = bits;
    return true;
}

// Prints an address numerically into INTERFACE_IP_SIZE bytes, without a scope suffix.
int printAddress(char* text, const sockaddr* address, int family) {
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = getnameinfo(address, length, text, INTERFACE_IP_SIZE, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return rc;
    if (char* scope = std::strchr(text, '%')) *scope = '\0';
    return 0;
}

}  // namespace

int refreshInterfaceSlots(InterfaceInfo* table, const char* callerName) {
    InterfaceKeys keys;
    interfaceSystem().interfaceKeys(&keys);
    int result = 0;
    if (!used(table[0]) || !used(table[1])) {
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
            table[i].name[0] = '\0';
            table[i].bssid[0] = '\0';
            table[i].wireless = table[i].test = table[i].control = table[i].up = 0;
        }
        if (getInterfaces(table, keys) != 0) {
            logPrint(0, "*%s: getInterfaces failed\n", callerName);
            result = -1;
        }
    }
    if (updateTestInterface(table, keys) != 0) logPrint(0, "*%s: updateTestInterface failed\n", callerName);
    if (updateControlInterface(table, keys) != 0) logPrint(0, "*%s: updateControlInterface failed\n", callerName);
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        if (used(table[i])) table[i].up = isUpWithIPv4(table[i].name, "updateInterfaceUp", __LINE__) ? 1 : 0;
    }
    return result;
}

int getInterfaces(InterfaceInfo* interfacesInfo) {
    InterfaceKeys keys;
    interfaceSystem().interfaceKeys(&keys);
    return getInterfaces(interfacesInfo, keys);
}

int getInterfaces(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys) {
    constexpr const char* NAME = "getInterfaces";
    int result = 0;
    char control[INTERFACE_NAME_SIZE];
    char test[INTERFACE_NAME_SIZE];
    if (takeControlAndTestKeys(control, test, keys, NAME)) {
        copyText(interfacesInfo[0].name, INTERFACE_NAME_SIZE, control);
        if (std::strcmp(test, control) != 0) copyText(interfacesInfo[1].name, INTERFACE_NAME_SIZE, test);
    } else {
        fillFromInterfacesKey(interfacesInfo, keys, NAME);
    }
    if (!used(interfacesInfo[0]) && getInterfacesLinux(interfacesInfo) != 0) {
        logPrint(0, "*%s: getInterfacesLinux failed\n", NAME);
        result = 1;
    }
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        InterfaceInfo& slot = interfacesInfo[i];
        if (!used(slot) || slot.type[0] != '\0') continue;
        char type[INTERFACE_TYPE_SIZE] = "";
        if (getInterfaceType(type, slot.name) != 0) {
            logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", NAME, slot.name);
            continue;
        }
        copyText(slot.type, sizeof slot.type, type);
        if (isWirelessType(type)) slot.wireless = 1;
    }
    return result;
}

bool detectedInterfaceExists(const char* name) {
    if (name == nullptr) return false;
    KernelLink links[DETECTION_LINKS_MAX];
    int count = interfaceSystem().listLinks(links, DETECTION_LINKS_MAX);
    for (int i = 0; i < count; ++i) {
        if (detectionConsiders(links[i]) && std::strcmp(links[i].name, name) == 0) return true;
    }
    return false;
}

int getInterfacesLinux(InterfaceInfo* interfacesInfo) {
    constexpr const char* NAME = "getInterfacesLinux";
    KernelLink links[DETECTION_LINKS_MAX];
    int count = interfaceSystem().listLinks(links, DETECTION_LINKS_MAX);
    if (count < 0) {
        logPrint(errno, "*getInterfacesLinux: interface list failed");
        return 1;
    }
    // Per kind: its slot once placed, and whether an up interface with an address settled it.
    int wiredSlot = -1;
    int wirelessSlot = -1;
    bool wiredSettled = false;
    bool wirelessSettled = false;
    for (int i = 0; i < count; ++i) {
        const KernelLink& link = links[i];
        if (!detectionConsiders(link) || !startsWithLetterOrDigit(link.name)) continue;
        if (!acceptInterfaceName(link.name, NAME)) continue;
        char type[INTERFACE_TYPE_SIZE] = "";
        if (getInterfaceType(type, link.name) != 0) {
            logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", NAME, link.name);
            continue;
        }
        bool wired = isWiredInterfaceType(type);
        if (!wired && std::strcmp(type, INTERFACE_TYPE_WIRELESS) != 0) continue;
        int& slot = wired ? wiredSlot : wirelessSlot;
        bool& settled = wired ? wiredSettled : wirelessSettled;
        if (settled) continue;
        if (slot < 0) slot = firstFreeSlot(interfacesInfo);
        if (slot < 0) continue;
        copyText(interfacesInfo[slot].name, INTERFACE_NAME_SIZE, link.name);
        copyText(interfacesInfo[slot].type, INTERFACE_TYPE_SIZE, type);
        if (isUpWithIPv4(link.name, NAME, __LINE__)) settled = true;
    }
    return 0;
}

int updateTestInterface(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys) {
    constexpr const char* NAME = "updateTestInterface";
    char control[INTERFACE_NAME_SIZE];
    char test[INTERFACE_NAME_SIZE];
    if (takeControlAndTestKeys(control, test, keys, NAME)) {
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
            InterfaceInfo& slot = interfacesInfo[i];
            if (!used(slot) || std::strcmp(slot.name, test) != 0) continue;
            slot.test = 1;
            if (isWirelessType(slot.type)) {
                slot.wireless = 1;
                if (!readSlotBSSID(&slot)) logPrint(0, "*%s: getAccessPointBSSID1 failed\n", NAME);
            }
            break;
        }
        return 0;
    }
    bool anyWireless = false;
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        InterfaceInfo& slot = interfacesInfo[i];
        if (!used(slot) || !isWirelessType(slot.type)) continue;
        anyWireless = true;
        slot.wireless = 1;
        slot.test = 1;
        if (!readSlotBSSID(&slot)) logPrint(0, "*%s: getAccessPointBSSID2 failed\n", NAME);
    }
    if (!anyWireless) {
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
            if (used(interfacesInfo[i]) && interfacesInfo[i].wireless == 0) interfacesInfo[i].test = 1;
        }
    }
    return 0;
}

int updateControlInterface(InterfaceInfo* interfacesInfo, const InterfaceKeys& keys) {
    constexpr const char* NAME = "updateControlInterface";
    // Each slot's up test runs at most once per call.
    int upState[INTERFACE_NUM_MAX] = {-1, -1};
    auto isUp = [&](int i) {
        if (!used(interfacesInfo[i])) return false;
        if (upState[i] < 0) upState[i] = isUpWithIPv4(interfacesInfo[i].name, NAME, __LINE__) ? 1 : 0;
        return upState[i] == 1;
    };
    char control[INTERFACE_NAME_SIZE];
    char test[INTERFACE_NAME_SIZE];
    int chosen = -1;
    if (takeControlAndTestKeys(control, test, keys, NAME)) {
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
            if (!used(interfacesInfo[i]) || std::strcmp(interfacesInfo[i].name, control) != 0) continue;
            if (isUp(i)) chosen = i;
            break;
        }
    } else {
        for (int i = 0; i < INTERFACE_NUM_MAX && chosen < 0; ++i) {
            if (used(interfacesInfo[i]) && interfacesInfo[i].wireless == 0 && isUp(i)) chosen = i;
        }
    }
    if (chosen >= 0) {
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) interfacesInfo[i].control = i == chosen ? 1 : 0;
        return 0;
    }
    // Nothing preferred is up: whichever slot is up, slot 0 first.
    interfacesInfo[0].control = isUp(0) ? 1 : 0;
    interfacesInfo[1].control = interfacesInfo[0].control == 0 && isUp(1) ? 1 : 0;
    return 0;
}

int interfaceUpSystem(const char* name, const char* callerName, int callerLine) {
    constexpr const char* NAME = "interfaceUpSystem";
    if (name == nullptr) {
        logPrint(0, "*%s: interface is NULL (%s, %d)(ioctl error coming up)\n", NAME, callerName, callerLine);
    } else if (name[0] == '\0') {
        logPrint(0, "*%s: interface length (%s, %d): 0\n", NAME, callerName, callerLine);
    }
    char requestName[IF_NAMESIZE];
    if (name == nullptr || Strncpy(requestName, name, sizeof requestName, NAME) != 0) {
        logPrint(0, "*%s: Strncpy failed. Returning 1 to avoid pausing all tests\n", NAME);
        return 1;
    }
    unsigned flags = 0;
    switch (interfaceSystem().linkFlags(requestName, &flags)) {
        case LINK_FLAGS_READ:
            break;
        case LINK_FLAGS_NO_SOCKET:
            logPrint(errno, "*interfaceUpSystem: socket failed (cannot get control socket)");
            logPrint(0, "*%s: interface (%s, %d): \"%s\"\n", NAME, callerName, callerLine, name);
            return 0;
        case LINK_FLAGS_NOT_READ:
            if (errno != EOPNOTSUPP) {
                logPrint(errno, "*interfaceUpSystem: ioctl failed (cannot get link status)");
                logPrint(0, "*%s: interface (%s, %d): \"%s\"\n", NAME, callerName, callerLine, name);
            }
            flags = 0;
            break;
    }
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 0;
}

int interfaceUpLinux(const char* name, const char* callerName, int callerLine) {
    return isUpWithIPv4(name, callerName, callerLine) ? 1 : 0;
}

int getIPSystem(char* ip, int* prefixLength, const char* name, int family) {
    constexpr const char* NAME = "getIPSystem";
    if (family != AF_INET && family != AF_INET6) {
        logPrint(0, "*%s: invalid family input (%d)\n", NAME, family);
        return -1;
    }
    const InterfaceSystem& system = interfaceSystem();
    ifaddrs* addresses = nullptr;
    if (system.getAddresses(&addresses) != 0) {
        logPrint(errno, "*getIPSystem: getifaddrs failed");
        return -1;
    }
    char chosen[INTERFACE_IP_SIZE] = "";
    char chosenNetmask[INTERFACE_IP_SIZE] = "";
    char linkLocal[INTERFACE_IP_SIZE] = "";
    char linkLocalNetmask[INTERFACE_IP_SIZE] = "";
    for (const ifaddrs* entry = addresses; entry != nullptr && name != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family || entry->ifa_name == nullptr) continue;
        if (std::strcmp(entry->ifa_name, LOOPBACK_NAME) == 0 || std::strcmp(entry->ifa_name, name) != 0) continue;
        char host[INTERFACE_IP_SIZE] = "";
        int rc = printAddress(host, entry->ifa_addr, family);
        if (rc != 0) {
            logPrint(0, "*%s: getnameinfo failed: %s\n", NAME, gai_strerror(rc));
            break;
        }
        if (host[0] == '\0') {
            logPrint(0, "*%s: host is empty\n", NAME);
            continue;
        }
        char netmask[INTERFACE_IP_SIZE] = "";
        if (entry->ifa_netmask != nullptr && (rc = printAddress(netmask, entry->ifa_netmask, family)) != 0) {
            logPrint(0, "*%s: getnameinfo failed: %s\n", NAME, gai_strerror(rc));
            break;
        }
        if (std::strncmp(host, LINK_LOCAL_PREFIX, std::strlen(LINK_LOCAL_PREFIX)) == 0) {
            std::memcpy(linkLocal, host, sizeof linkLocal);
            std::memcpy(linkLocalNetmask, netmask, sizeof linkLocalNetmask);
            continue;
        }
        std::memcpy(chosen, host, sizeof chosen);
        std::memcpy(chosenNetmask, netmask, sizeof chosenNetmask);
        break;
    }
    system.freeAddresses(addresses);
    if (chosen[0] == '\0') {
        std::memcpy(chosen, linkLocal, sizeof chosen);
        std::memcpy(chosenNetmask, linkLocalNetmask, sizeof chosenNetmask);
    }
    if (chosen[0] == '\0') return -1;
    if (family == AF_INET6 && prefixLength != nullptr) {
        if (chosenNetmask[0] == '\0') {
            *prefixLength = 0;
        } else {
            ipv6PrefixLength(chosenNetmask, prefixLength);
        }
    }
    std::memcpy(ip, chosen, INTERFACE_IP_SIZE);
    return 0;
}

int getInterfaceTypeLinux(char* type, const char* name) {
    constexpr const char* NAME = "getInterfaceTypeLinux";
    if (!acceptInterfaceName(name, NAME)) return 1;
    char path[SYSFS_PATH_SIZE];
    int length = std::snprintf(path, sizeof path, SYSFS_NET_PATH_FORMAT, name, SYSFS_WIRELESS_ENTRY);
    if (length < 0) {
        logPrint(0, "*%s: snprintf failed on filename\n", NAME);
        return 1;
    }
    if (length > SYSFS_PATH_MAX_LENGTH) {
        logPrint(0, "*%s: snprintf tried to write %d bytes to filename for interface \"%s\"\n", NAME, length, name);
        return 1;
    }
    const InterfaceSystem& system = interfaceSystem();
    struct stat status = {};
    if (system.statPath(path, &status) == 0) {
        if (S_ISDIR(status.st_mode)) copyText(type, INTERFACE_TYPE_SIZE, INTERFACE_TYPE_WIRELESS);
        return 0;
    }
    if (errno != ENOENT) {
        logPrint(errno, "*getInterfaceTypeLinux: stat failed");
        logPrint(0, "*%s: stat failed for interface \"%s\"\n", NAME, name);
        return 0;
    }
    int gigabit = system.advertisesGigabit(name);
    if (gigabit < 0) {
        char command[TOOL_COMMAND_TEXT_SIZE];
        std::snprintf(command, sizeof command, TYPE_COMMAND_FORMAT, name);
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, command);
        return 1;
    }
    copyText(type, INTERFACE_TYPE_SIZE, gigabit == 1 ? INTERFACE_TYPE_GIGABIT : INTERFACE_TYPE_10_100);
    return 0;
}

int getInterfaceType(char* type, const char* name) {
    int result = getInterfaceTypeLinux(type, name);
    if (result != 0) {
        logPrint(0, "*%s: getInterfaceTypeLinux failed for interface \"%s\"\n", "getInterfaceType",
                 name != nullptr ? name : "(null)");
    }
    return result;
}

double interfaceRate(double count, double previousCount, uint64_t now, uint64_t previousTime) {
    constexpr double BITS_PER_BYTE = 8.0;
    constexpr double MILLISECONDS_PER_SECOND = 1000.0;
    if (now <= previousTime || !(previousCount > 0) || previousTime == 0) return 0;
    double seconds = static_cast<double>(now - previousTime) / MILLISECONDS_PER_SECOND;
    double rate = (count - previousCount) * BITS_PER_BYTE / seconds;
    return std::isfinite(rate) && rate > 0 ? rate : 0;
}

int getInterfacesStatsLinux(double* rxRate, double* rxPrevious, uint64_t* rxPreviousTime, double* txRate,
                            double* txPrevious, uint64_t* txPreviousTime, const char* name) {
    constexpr const char* NAME = "getInterfacesStatsLinux";
    if (!acceptInterfaceName(name, NAME)) return 1;
    struct Side {
        const char* entry;
        const char* fileLabel;      // in the path messages
        const char* openFailed;     // logged with the error number
        const char* getlineFailed;
        const char* fcloseFailed;
        double* rate;
        double* previous;
        uint64_t* previousTime;
    };
    const Side sides[] = {
        {SYSFS_RX_BYTES_ENTRY, "fileRxBytes",
         "*getInterfacesStatsLinux: fopen failed for rx_bytes file", "*%s: getline1 failed\n", "*%s: fclose1 failed\n", rxRate,
         rxPrevious, rxPreviousTime},
        {SYSFS_TX_BYTES_ENTRY, "fileTxBytes",
         "*getInterfacesStatsLinux: fopen failed for tx_bytes file", "*%s: getline2 failed\n", "*%s: fclose2 failed\n", txRate,
         txPrevious, txPreviousTime},
    };
    const InterfaceSystem& system = interfaceSystem();
    int result = 0;
    for (const Side& side : sides) {
        char path[SYSFS_PATH_SIZE];
        int length = std::snprintf(path, sizeof path, SYSFS_NET_PATH_FORMAT, name, side.entry);
        if (length < 0) {
            logPrint(0, "*%s: snprintf failed on %s\n", NAME, side.fileLabel);
            return 1;
        }
        if (length > SYSFS_PATH_MAX_LENGTH) {
            logPrint(0, "*%s: snprintf tried to write %d bytes to %s for interface \"%s\"\n", NAME, length,
                     side.fileLabel, name);
            return 1;
        }
        FILE* file = system.openFile(path);
        if (file == nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // a fixed text of this file's table, no arguments
            logPrint(errno, side.openFailed);
#pragma GCC diagnostic pop
            *side.rate = 0;
            *side.previous = 0;
            *side.previousTime = system.nowMilliseconds();
            result = 1;
            if (side.rate == txRate) return 1;
            continue;
        }
        char* line = nullptr;
        size_t capacity = 0;
        if (getline(&line, &capacity, file) < 0) {
            logPrint(0, side.getlineFailed, NAME);
            result = 1;
        } else {
            double count = std::strtod(line, nullptr);
            uint64_t now = system.nowMilliseconds();
            *side.rate = interfaceRate(count, *side.previous, now, *side.previousTime);
            *side.previous = count;
            *side.previousTime = now;
        }
        std::free(line);
        if (std::fclose(file) != 0) {
            logPrint(0, side.fcloseFailed, NAME);
            result = 1;
        }
    }
    return result;
}

int getInterfacesStats(double* rxRate, double* rxPrevious, uint64_t* rxPreviousTime, double* txRate,
                       double* txPrevious, uint64_t* txPreviousTime, const char* name) {
    int result = getInterfacesStatsLinux(rxRate, rxPrevious, rxPreviousTime, txRate, txPrevious, txPreviousTime, name);
    if (result != 0) logPrint(0, "*%s: getInterfacesStatsLinux failed\n", "getInterfacesStats");
    return result;
}

int isWirelessAgent(uint8_t* isWireless) {
    constexpr const char* NAME = "isWirelessAgent";
    KernelLink links[DETECTION_LINKS_MAX];
    int count = interfaceSystem().listLinks(links, DETECTION_LINKS_MAX);
    if (count < 0) {
        logPrint(errno, "*isWirelessAgent: interface list failed");
        return 1;
    }
    int listed = 0;
    for (int i = 0; i < count; ++i) {
        const KernelLink& link = links[i];
        if (!wirelessListingConsiders(link) || !startsWithLetterOrDigit(link.name)) continue;
        if (!acceptInterfaceName(link.name, NAME)) continue;
        if (listed++ >= INTERFACE_NUM_MAX) {
            logPrint(0, "*%s: number of interfaces (%d) > INTERFACE_NUM_MAX (%d)\n", NAME, INTERFACE_NUM_MAX,
                     INTERFACE_NUM_MAX);
            continue;
        }
        char type[INTERFACE_TYPE_SIZE] = "";
        if (getInterfaceType(type, link.name) != 0) {
            logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", NAME, link.name);
            continue;
        }
        if (isWirelessType(type)) {
            *isWireless = 1;
            break;
        }
    }
    return 0;
}
