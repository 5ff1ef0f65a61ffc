#include "interfaces/interface_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_system.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/tool_output.h"

namespace {

constexpr const char* RPI_MODEL_B_MARK = "rpi-model-b";

void (*g_wifiDriverReload)(GlobalThreadState*) = nullptr;
int (*g_uptime)(long*) = getUptime;
void (*g_sleep)(int) = nullptr;  // a test's stand-in for the stop's wait

// The up and down commands of one interface, as run and as logged.
struct InterfaceCommands {
    bool ipLink;  // ip link set dev (else ifup / ifdown --force)
    std::vector<std::string> up;
    std::vector<std::string> down;
    char upText[TOOL_COMMAND_TEXT_SIZE];
    char downText[TOOL_COMMAND_TEXT_SIZE];
};

// The choice of commands shared by start and stop: 1 to fail, -1 when nothing is to
// be done (a wireless interface shortly after boot), 0 with `commands` filled in.
int chooseCommands(const char* name, const char* callerName, InterfaceCommands* commands) {
    char type[INTERFACE_TYPE_SIZE] = "";
    if (!acceptInterfaceName(name, callerName) || getInterfaceType(type, name) != 0) {
        logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", callerName, name != nullptr ? name : "");
        return 1;
    }
    bool wireless = std::strstr(type, INTERFACE_TYPE_WIRELESS) != nullptr;
    if (wireless) {
        long uptime = 0;
        if (g_uptime(&uptime) != 0) {
            logPrint(0, "*%s: getUptime failed\n", callerName);
        } else if (uptime < INTERFACE_CONTROL_WIRELESS_UPTIME_GUARD) {
            return -1;
        }
    }
    char model[AGENT_MODEL_SIZE] = "";
    if (interfaceSystem().agentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", callerName);
        return 1;
    }
    commands->ipLink = !wireless && std::strstr(model, RPI_MODEL_B_MARK) != nullptr;
    if (commands->ipLink) {
        commands->up = {TOOL_IP, "link", "set", "dev", name, "up"};
        commands->down = {TOOL_IP, "link", "set", "dev", name, "down"};
        std::snprintf(commands->upText, sizeof commands->upText, "ip link set dev %s up 2>&1 | tee", name);
        std::snprintf(commands->downText, sizeof commands->downText, "ip link set dev %s down 2>&1 | tee", name);
    } else {
        commands->up = {"ifup", name};
        commands->down = {"ifdown", "--force", name};
        std::snprintf(commands->upText, sizeof commands->upText, "ifup %s 2>&1 | tee", name);
        std::snprintf(commands->downText, sizeof commands->downText, "ifdown --force %s 2>&1 | tee", name);
    }
    return 0;
}

// Runs one command with its stderr joined to its output; once it ran, logs it with
// `executingFormat` and each output line under `callerName`. False, logged as a failure,
// when no child could be made or its program could not be run (nothing is logged as
// executed then); `last` receives the last output line.
bool runLogged(const std::vector<std::string>& argv, const char* executingFormat, const char* commandText,
               const char* callerName, std::string* last) {
    std::string output;
    int status = interfaceSystem().runTool(argv, true, &output);
    if (status == COMMAND_STOPPED) {
        logPrint(0, "*%s: the agent is stopping: command ended or not run: %s\n", callerName, commandText);
        return false;
    }
    if (toolFailed(status)) {
        logPrint(errno, "*%s: Popen failed", callerName);
        return false;
    }
    if (toolNotRun(status)) {
        logPrint(0, "*%s: command could not be run: %s\n", callerName, commandText);
        return false;
    }
    logPrint(0, executingFormat, callerName, commandText);
    last->clear();
    for (const std::string& line : splitLines(output)) {
        std::string shown = line.substr(0, TOOL_LINE_MAX);
        logPrint(0, "%s: %s\n", callerName, shown.c_str());
        *last = shown;
    }
    return true;
}

}  // namespace

void setWiFiDriverReload(void (*reload)(GlobalThreadState*)) { g_wifiDriverReload = reload; }

void setInterfaceControlClock(int (*uptime)(long*), void (*sleep)(int)) {
    g_uptime = uptime != nullptr ? uptime : getUptime;
    g_sleep = sleep;
}

int commandInterfaceStart(const char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "commandInterfaceStart";
    InterfaceCommands commands;
    int choice = chooseCommands(name, NAME, &commands);
    if (choice != 0) return choice < 0 ? 0 : 1;

    std::string last;
    if (!runLogged(commands.up, "%s: executing commandUp: %s\n", commands.upText, NAME, &last)) return 1;

    bool up = interfaceUpLinux(name, NAME, __LINE__) == 1;
    int reason = 0;
    if (getResetWiFiDeauthenticationReason(globalThreadState, &reason) != 0) {
        logPrint(0, "*%s: getWiFiDeauthenticationReason failed\n", NAME);
        reason = 0;
    }
    if (up) return 0;

    if (reason == WIFI_DEAUTHENTICATION_RELOAD_REASON) {
        logPrint(0, "*%s: deauthantication reason = 34. Reloading WiFi drivers\n", NAME);
        if (g_wifiDriverReload != nullptr) g_wifiDriverReload(globalThreadState);
    }
    if (last.find("already configured") != std::string::npos) {
        // Clears the tool's record of the interface for the next start.
        std::string ignored;
        if (!runLogged(commands.down, "%s: executing commandDown: %s\n", commands.downText, NAME, &ignored)) return 1;
    }
    return 0;
}

int commandInterfaceStop(const char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "commandInterfaceStop";
    InterfaceCommands commands;
    int choice = chooseCommands(name, NAME, &commands);
    if (choice != 0) return choice < 0 ? 0 : 1;

    std::string last;
    int result = 0;
    if (runLogged(commands.down, "%s: executing command: %s\n", commands.downText, NAME, &last)) {
        // The interface was stopped by the agent: the connectivity check must not count
        // it as a lost link.
        if (setGlobalDisconnectionReason(globalThreadState, 0) != 0) {
            logPrint(0, "*%s: setGlobalDisconnectionReason failed\n", NAME);
        }
    } else {
        result = 1;  // logged by runLogged
    }
    if (g_sleep != nullptr) {
        g_sleep(INTERFACE_STOP_WAIT_SECONDS);
    } else {
        // A stop, the shutdown's beginning included, ends it: nothing the caller does next
        // begins then.
        waitUnlessAgentStoppingMs(globalThreadState, NAME, 1000L * INTERFACE_STOP_WAIT_SECONDS);
    }
    return result;
}
