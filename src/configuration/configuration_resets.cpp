#include "configuration/configuration_resets.h"

#include <cstring>

#include "configuration/configuration_options.h"
#include "configuration/interfaces_file.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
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
        LockGuard guard(&globalThreadState->interfaceConfigurationMutex, name, __LINE__);
        if (!guard.held()) continue;
        if (commandInterfaceStop(slot.name, globalThreadState) != 0) {
            logPrint(0, "*%s: commandInterfaceStop failed on interface: \"%s\"\n", name, slot.name);
            continue;
        }
        Strncpy(key, slot.name, sizeof key, name);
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

int resetWiFiInformation(GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    logPrint(0, "%s: WiFi reset: not available in this build\n", "resetWiFiInformation");
    return 0;
}
