#include "configuration/wifi_watchdog.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "configuration/access_points.h"
#include "configuration/wifi_profile_file.h"
#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_system.h"
#include "interfaces/interface_table.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/tool_output.h"

namespace {

constexpr const char* DRIVER_MODULE = "88XXau";
constexpr const char* INTERFACE_SERVICE = "check-interfaces";

// One command of the reload: 0 when it ran and wrote nothing to its standard output,
// -1 (logged) otherwise. `output` receives what it wrote.
int runReloadCommand(const std::vector<std::string>& argv, const char* commandText, std::string* output) {
    constexpr const char* NAME = "wifiDriverReload";
    int status = interfaceSystem().runTool(argv, false, output);
    if (toolNotRun(status)) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, commandText);
        return -1;
    }
    return 0;
}

// `output` non-empty: logged with its last line, -1.
int checkSilent(const char* commandText, const std::string& output) {
    if (output.empty()) return 0;
    std::string last = lastLine(output);
    logPrint(0, "*%s: driver reload command \"%s\" returned: \"%s\"\n", "wifiDriverReload", commandText, last.c_str());
    return -1;
}

// "lsmod | grep -q 88XXau && rmmod 88XXau && modprobe 88XXau": what rmmod and modprobe
// print goes to `output`.
int reloadModule(const char* commandText, std::string* output) {
    std::string modules;
    if (runReloadCommand({"lsmod"}, commandText, &modules) != 0) return -1;
    if (modules.find(DRIVER_MODULE) == std::string::npos) return 0;
    std::string text;
    int status = interfaceSystem().runTool({"rmmod", DRIVER_MODULE}, false, &text);
    if (toolNotRun(status)) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", "wifiDriverReload", commandText);
        return -1;
    }
    *output += text;
    if (status != 0) return 0;
    status = interfaceSystem().runTool({"modprobe", DRIVER_MODULE}, false, &text);
    if (toolNotRun(status)) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", "wifiDriverReload", commandText);
        return -1;
    }
    *output += text;
    return 0;
}

}  // namespace

int wifiDriverReload() {
    constexpr const char* NAME = "wifiDriverReload";
    static const char* const STOP = "systemctl stop check-interfaces";
    static const char* const RELOAD = "lsmod | grep -q 88XXau && rmmod 88XXau && modprobe 88XXau";
    static const char* const START = "systemctl start check-interfaces";

    logPrint(0, "*%s: executing \"%s\"\n", NAME, STOP);
    std::string output;
    if (runReloadCommand({"systemctl", "stop", INTERFACE_SERVICE}, STOP, &output) != 0) return -1;
    // Once the stop has run, the service is always started again.
    int result = checkSilent(STOP, output);
    if (result == 0) {
        logPrint(0, "*%s: executing \"%s\"\n", NAME, RELOAD);
        output.clear();
        result = reloadModule(RELOAD, &output);
        if (result == 0) result = checkSilent(RELOAD, output);
    }
    logPrint(0, "*%s: executing \"%s\"\n", NAME, START);
    output.clear();
    if (runReloadCommand({"systemctl", "start", INTERFACE_SERVICE}, START, &output) != 0) return -1;
    if (checkSilent(START, output) != 0) return -1;
    return result;
}

bool wifiCheckTurn(const char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "wifiCheck";
    if (getWiFiProfileId() < 0) return false;
    LockGuard guard(&globalThreadState->interfaceConfigurationMutex, agentStopCheck(globalThreadState, NAME), NAME,
                    __LINE__);
    if (!guard.held()) return false;
    if (interfaceUpLinux(name, NAME, __LINE__) == 1) return false;
    bool scanning = false;
    if (getScanCommandGuard(&scanning, globalThreadState) != 0) {
        logPrint(0, "*%s: getScanCommandGuard failed\n", NAME);
        scanning = false;
    }
    if (scanning) return false;
    logPrint(0, "*%s: interface \"%s\" down. Attempting reconnection\n", NAME, name);
    if (commandInterfaceStop(name, globalThreadState) != 0) {
        logPrint(0, "*%s: commandInterfaceStop failed for interface \"%s\"\n", NAME, name);
        return true;
    }
    waitUnlessStopping(globalThreadState, NAME, WIFI_CHECK_TURN_SECONDS);
    if (commandInterfaceStart(name, globalThreadState) != 0) {
        logPrint(0, "*%s: commandInterfaceStart failed for interface \"%s\"\n", NAME, name);
    }
    return true;
}

WifiCheckThreadData* wifiCheckThreadDataInit(GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<WifiCheckThreadData>("*wifiCheckThreadDataInit: malloc failed");
    if (data != nullptr) data->globalThreadState = globalThreadState;
    return data;
}

namespace {

struct WifiCheckDuty {
    GlobalThreadState* globalThreadState;
    char name[INTERFACE_NAME_SIZE];  // the WiFi interface the long work looks at
    int missingTurns;
    bool started;
};

// The up flag the interface table's last refresh gave `name` (false when it is not there).
bool tableSaysUp(const char* name, GlobalThreadState* globalThreadState) {
    InterfaceInfo table[INTERFACE_NUM_MAX];
    resetInterfacesInfo(table);
    if (copyInterfaceTable(table, globalThreadState, "wifiCheck", __LINE__) != INTERFACE_TABLE_COPIED) return false;
    for (const InterfaceInfo& slot : table) {
        if (interfaceSlotUsed(slot) && std::strcmp(slot.name, name) == 0) return slot.up != 0;
    }
    return false;
}

}  // namespace

void* wifiCheckDutyInit(WifiCheckThreadData* data) {
    GlobalThreadState* g = takeThreadRecord<WifiCheckThreadData>(data);
    auto* duty = newThreadRecord<WifiCheckDuty>("*wifiCheckThreadDataInit: malloc failed");
    if (duty != nullptr) duty->globalThreadState = g;
    return duty;
}

DutyTurn wifiCheckDutyTurn(void* arg) {
    constexpr const char* NAME = "wifiCheck";
    auto* duty = static_cast<WifiCheckDuty*>(arg);
    GlobalThreadState* g = duty->globalThreadState;
    if (!duty->started) {
        duty->started = true;
        logPrint(0, "%s started!!\n", NAME);
    }
    char name[INTERFACE_NAME_SIZE] = "";
    if (getWiFiInterface(name, g) != 0) {
        logPrint(0, "*%s: getWiFiInterface failed\n", NAME);
    } else if (name[0] == '\0') {
        if (duty->missingTurns >= WIFI_CHECK_MISSING_TURNS) {
            logPrint(0, "*%s: wifi interface not found after %d tries\n", NAME, WIFI_CHECK_MISSING_TURNS);
            return DutyTurn::End;
        }
        duty->missingTurns++;
    } else if (getWiFiProfileId() >= 0 && !tableSaysUp(name, g)) {
        // An interface that looks down is looked at again under the configuration lock,
        // and restarted, on a thread of its own.
        std::memcpy(duty->name, name, sizeof duty->name);
        return DutyTurn::LongWork;
    }
    return DutyTurn::Done;
}

void wifiCheckDutyWork(void* arg) {
    auto* duty = static_cast<WifiCheckDuty*>(arg);
    wifiCheckTurn(duty->name, duty->globalThreadState);
}

void wifiCheckDutyEnd(void* arg) {
    (void)arg;
    logPrint(0, "%s exiting...\n", "wifiCheck");
}
