#include "configuration/configuration_resets.h"

#include "core/logging.h"

int setInterfaces2DHCP(const char* environment, GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    logPrint(0, "%s: interfaces to DHCP (environment %s): not available in this build\n", "setInterfaces2DHCP",
             environment != nullptr ? environment : "");
    return 0;
}

int resetWiFiInformation(GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    logPrint(0, "%s: WiFi reset: not available in this build\n", "resetWiFiInformation");
    return 0;
}

int resetWiredDot1xInformation(GlobalThreadState* globalThreadState) {
    (void)globalThreadState;
    logPrint(0, "%s: wired 802.1X reset: not available in this build\n", "resetWiredDot1xInformation");
    return 0;
}
