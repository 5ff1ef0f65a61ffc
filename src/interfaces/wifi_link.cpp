#include "interfaces/wifi_link.h"

#include <cstring>
#include <string>

#include "core/logging.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_system.h"
#include "interfaces/tool_output.h"

int getAccessPointBSSIDLinux(char* bssid, const char* name) {
    constexpr const char* NAME = "getAccessPointBSSIDLinux";
    if (!acceptInterfaceName(name, NAME)) return -1;
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iwgetid -r -a %s", name);
    std::string output;
    int status = interfaceSystem().runTool({TOOL_IWGETID, "-r", "-a", name}, false, &output);
    if (toolFailed(status)) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, command);
        return -1;
    }
    std::string answer = lastLine(output);
    if (answer.empty()) return 0;
    if (answer.size() > WIFI_BSSID_MAX_LENGTH) {
        logPrint(0, "%s: commandResult length (%zu) > WIFI_BSSID_MAX_LENGTH (%d)\n", NAME, answer.size(),
                 static_cast<int>(WIFI_BSSID_MAX_LENGTH));
        return -1;
    }
    // An answer of exactly 19 characters has no room for its terminator: left out.
    if (answer.size() >= WIFI_BSSID_MAX_LENGTH) return -1;
    std::memcpy(bssid, answer.c_str(), answer.size() + 1);
    return 0;
}

int getAccessPointBSSID(char* bssid, const char* name) {
    int result = getAccessPointBSSIDLinux(bssid, name);
    if (result != 0) {
        logPrint(0, "*%s: getAccessPointBSSIDLinux failed for interface \"%s\"\n", "getAccessPointBSSID",
                 name != nullptr ? name : "(null)");
    }
    return result;
}
