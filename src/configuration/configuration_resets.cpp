#include "configuration/configuration_resets.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "configuration/interfaces_file.h"
#include "configuration/profile_hopping.h"
#include "core/file_rewrite.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_table.h"

int setInterfaces2DHCP(const char* environment, GlobalThreadState* globalThreadState) {
    const char* name = "setInterfaces2DHCP";
    InterfaceInfo slots[INTERFACE_NUM_MAX] = {};
    if (globalThreadState == nullptr ||
        copyInterfaceTable(slots, globalThreadState, name, __LINE__) == INTERFACE_TABLE_NOT_READ) {
        logPrint(0, "*%s: interfaces is NULL\n", name);
        return -1;
    }
    logPrint(0, "%s: setting the interfaces to DHCP\n", name);
    char key[INTERFACE_NAME_SIZE + 1] = "";
    IPSettings settings{};
    settings.key = key;
    settings.speedDuplexAuto = 1;
    settings.dhcp = 1;
    settings.mtu = -1;
    int result = 0;
    for (const InterfaceInfo& slot : slots) {
        if (!interfaceSlotUsed(slot)) continue;
        int dhcp = 0;
        if (getDHCP(&dhcp, slot.name) != 0) {
            logPrint(0, "*%s: getDHCPLinux failed for interface \"%s\"\n", name, slot.name);
            logPrint(0, "*%s: getDHCP failed on interface \"%s\"\n", name, slot.name);
            dhcp = 0;
        }
        if (dhcp == 1) {
            logPrint(0, "*%s: interface \"%s\" already in DHCP\n", name, slot.name);
            continue;
        }
        LockGuard guard(&globalThreadState->interfaceConfigurationMutex, agentStopCheck(globalThreadState, name), name,
                        __LINE__);
        if (!guard.held()) continue;
        if (commandInterfaceStop(slot.name, globalThreadState) != 0) {
            logPrint(0, "*%s: commandInterfaceStop failed on interface: \"%s\"\n", name, slot.name);
            continue;
        }
        (void)Strncpy(key, slot.name, sizeof key, name);  // a table name always fits
        if (modifyInterfacesFile(&settings, environment) != 0) {
            logPrint(0, "*%s: modifyInterfacesFile failed\n", name);
            result = -1;
        } else if (commandInterfaceStart(slot.name, globalThreadState) != 0) {
            logPrint(0, "*%s: commandInterfaceStart failed on interface: \"%s\"\n", name, slot.name);
            result = -1;
        }
    }
    return result;
}

namespace {

constexpr const char* RESET_HOPPING_GROUP_COMMAND =
    "{\"command\": 3112,\"key\":\"wlan0\",\"timestamp\":1,\"wifi_hopping_group\":null}\n";
constexpr const char* FILE_WIRELESS_SERVER_IP_DEB = "/var/log/quorvia/server_ip.txt";
constexpr const char* FILE_RESOLVCONF_IFACE_WLAN0 = "/run/resolvconf/interface/wlan0.dhclient";
constexpr const char* FILE_RESOLVCONF_IFACE_ETH0 = "/run/resolvconf/interface/eth0.dhclient";

// Removes `path` under the root in use; false (logged with `failureText`) when it
// existed and could not be removed.
bool removeSystemFile(const std::string& path, const char* failureText) {
    if (unlink(systemFilePath(path.c_str()).c_str()) == 0 || errno == ENOENT) return true;
    logPrint(errno, "%s", failureText);
    return false;
}

}  // namespace

int resetWiFiInformation(GlobalThreadState* globalThreadState) {
    const char* name = "resetWiFiInformation";
    int result = 0;
    if (linkProfile(0) != 0) {
        logPrint(0, "*%s: linkProfile failed\n", name);
        result = -1;
    }
    if (globalThreadState == nullptr) {
        logPrint(0, "*resetWiFiInformation: fopen failed for WIFI_HOPPING_GROUP_FILE\n");
        result = -1;
    } else {
        LockGuard configuration(&globalThreadState->interfaceConfigurationMutex, agentStopCheck(globalThreadState, name),
                                name, __LINE__);
        RootWriteState root = remountRootReadWrite(name);
        LockGuard writer(systemFileWriterMutex(), name, __LINE__);
        std::string path = systemFilePath(WIFI_HOPPING_GROUP_FILE);
        if (!configuration.held() || !writer.held() ||
            rewriteFile(path.c_str(), RESET_HOPPING_GROUP_COMMAND, name, RewriteMode{true}) != RewriteResult::Done) {
            logPrint(0, "*resetWiFiInformation: fopen failed for WIFI_HOPPING_GROUP_FILE\n");
            result = -1;
        }
        writer.unlock();
        if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    }
    for (const char* suffix : {"", "_00", "_01", "_02", "_03", "_04", "_05"}) {
        std::string tail = std::string(suffix);
        if (!removeSystemFile(std::string(FILE_WPA_SUPPLICANT_CLIENT_CERT) + tail + ".pem",
                              "*resetWiFiInformation: failed removing FILE_WPA_SUPPLICANT_CLIENT_CERT")) {
            result = -1;
        }
        if (!removeSystemFile(std::string(FILE_WPA_SUPPLICANT_CA_CERT) + tail + ".pem",
                              "*resetWiFiInformation: failed removing FILE_WPA_SUPPLICANT_CA_CERT")) {
            result = -1;
        }
        if (!removeSystemFile(std::string(FILE_WPA_SUPPLICANT_PRIVATE_KEY) + tail + ".key",
                              "*resetWiFiInformation: failed removing FILE_WPA_SUPPLICANT_PRIVATE_KEY")) {
            result = -1;
        }
    }
    const std::pair<const char*, const char*> others[] = {
        {FILE_WIRELESS_SERVER_IP, "*resetWiFiInformation: failed removing FILE_WIRELESS_SERVER_IP"},
        {FILE_WIRELESS_SERVER_IP_DEB, "*resetWiFiInformation: failed removing FILE_WIRELESS_SERVER_IP_DEB"},
        {FILE_RESOLVCONF_IFACE_WLAN0, "*resetWiFiInformation: failed removing FILE_RESOLVCONF_IFACE_WLAN0"},
        {FILE_RESOLVCONF_IFACE_ETH0, "*resetWiFiInformation: failed removing FILE_RESOLVCONF_IFACE_ETH0"},
    };
    for (const auto& [path, failure] : others) {
        if (!removeSystemFile(path, failure)) result = -1;
    }
    return result;
}
