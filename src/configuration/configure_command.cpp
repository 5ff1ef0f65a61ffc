#include "configuration/configure_command.h"

#include <jansson.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "configuration/interfaces_file.h"
#include "configuration/supplicant_profiles.h"
#include "configuration/wired_dot1x.h"
#include "core/agent_info.h"
#include "core/file_rewrite.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/stop_signal.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/configuration_state.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"
#include "interfaces/interfaces_info.h"

namespace {

constexpr int REPORT_DELAY_SECONDS = 2;
constexpr long TURN_POLL_MILLISECONDS = 20;

// Configure commands apply in the order in which they arrived: the router hands out
// tickets, and a command's thread takes interfaceConfigurationMutex only on its turn.
struct ConfigureTurns {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    uint64_t next = 0;       // the next ticket handed out
    uint64_t served = 0;     // the ticket whose turn it is
    std::set<uint64_t> done; // tickets finished out of order
};

ConfigureTurns turns;

uint64_t takeTicket() {
    LockGuard guard(&turns.mutex, "configureThreadDataInit", __LINE__);
    return turns.next++;
}

bool isTurnOf(uint64_t ticket) {
    LockGuard guard(&turns.mutex, "configureAgent", __LINE__);
    return guard.held() && turns.served == ticket;
}

bool isWirelessType(const char* type) { return std::strstr(type, INTERFACE_TYPE_WIRELESS) != nullptr; }

// Stores the whole command for the hopping thread, readable by root only.
int writeWiFiConfigurationToFile(const char* configurationJsonString) {
    const char* name = "writeWiFiConfigurationToFile";
    json_error_t error;
    json_t* root = json_loads(configurationJsonString, 0, &error);
    if (root == nullptr) {
        char* masked = maskConfigurationSecrets(configurationJsonString);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, configurationJsonString: %s)\n", name, error.line,
                 error.text, masked != nullptr ? masked : "");
        std::free(masked);
        return 1;
    }
    char* text = json_dumps(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    json_decref(root);
    if (text == nullptr) {
        logPrint(0, "*%s: json_dump_file failed\n", name);
        return 1;
    }
    RootWriteState rootState = remountRootReadWrite(name);
    if (rootState == ROOT_STATE_UNKNOWN) logPrint(errno, "*writeWiFiConfigurationToFile: statvfs failed");
    int result = 1;
    {
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        std::string path = systemFilePath(WIFI_HOPPING_GROUP_FILE);
        if (guard.held() && rewriteFile(path.c_str(), text, name, RewriteMode{true}) == RewriteResult::Done) {
            result = 0;
        } else {
            logPrint(0, "*%s: json_dump_file failed\n", name);
        }
    }
    if (rootWriteNeedsUndo(rootState)) remountRootReadOnly(name);
    std::free(text);
    return result;
}

// What one command did, for its report.
struct RoadTaken {
    bool wiredFound = false;
    char wired[INTERFACE_NAME_SIZE] = "";
    char type[INTERFACE_TYPE_SIZE] = "";
};

void takeRoad(const ConfigurationOptions* options, const ConfigureThreadData* data, const char* environment,
              RoadTaken* road) {
    const char* name = "configureAgent";
    GlobalThreadState* gts = data->globalThreadState;
    const WiFiHoppingGroupOptions* group = options->wifiHoppingGroup;
    if (group != nullptr && group->profiles[0] != nullptr && group->profiles[0]->wiredDot1x) {
        if (getWiredInterface(road->wired, gts) != 0 || !isValidInterfaceName(road->wired)) {
            logPrint(0, "*%s: unable to find wired interface\n", name);
            return;
        }
        road->wiredFound = true;
        if (modifyWiredDot1xConfiguration(road->wired, options) != 0) {
            logPrint(0, "*%s: unable to configure dot1x for interface \"%s\"\n", name, road->wired);
        }
        return;
    }
    if (getInterfaceType(road->type, options->key) != 0) {
        logPrint(0, "*%s: getInterfaceType failed for \"%s\"\n", name, options->key);
        road->type[0] = '\0';
    }
    if (isWirelessType(road->type)) {
        printHoppingGroupOptions(group);
        if (writeWiFiConfigurationToFile(data->configureJsonString) != 0) {
            logPrint(0, "*%s: writeConfigurationToFile failed\n", name);
        }
        return;
    }
    // Until the change has ended, a record says which interface it stopped: an agent
    // killed in between starts it again at its next start.
    bool recorded = recordStoppedInterface(options->key) == 0;
    bool started = true;
    if (commandInterfaceStop(options->key, gts) != 0) {
        logPrint(0, "*%s: commandInterfaceStop failed on interface \"%s\"\n", name, options->key);
        started = false;
    } else {
        if (configureSettings(options, environment) != 0) logPrint(0, "*%s: configureSettings failed\n", name);
        if (options->bringUp == 1 && commandInterfaceStart(options->key, gts) != 0) {
            logPrint(0, "*%s: commandInterfaceStart failed on interface \"%s\"\n", name, options->key);
            started = false;
        }
    }
    if (recorded) endStoppedInterfaceRecord(started, gts, name);
}

// Rewrites or removes the record, between a read-write and a read-only remount of "/"
// when it is mounted read-only, under the system-file writer lock.
int changeStoppedInterfaceRecord(const char* content, const char* callerName) {
    std::string path = systemFilePath(STOPPED_INTERFACE_FILE);
    RootWriteState rootState = remountRootReadWrite(callerName);
    int result = 1;
    {
        LockGuard guard(systemFileWriterMutex(), callerName, __LINE__);
        if (!guard.held()) {
            // logged by the guard
        } else if (content != nullptr) {
            result = rewriteFile(path.c_str(), content, callerName) == RewriteResult::Done ? 0 : 1;
        } else if (unlink(path.c_str()) == 0 || errno == ENOENT) {
            result = 0;
        } else {
            logPrint(errno, "*forgetStoppedInterface: unlink failed");
        }
    }
    if (rootWriteNeedsUndo(rootState)) remountRootReadOnly(callerName);
    return result;
}

}  // namespace

int recordStoppedInterface(const char* name) {
    const char* callerName = "recordStoppedInterface";
    std::string line = std::string(name) + "\n";
    if (changeStoppedInterfaceRecord(line.c_str(), callerName) == 0) return 0;
    logPrint(0, "*%s: the record of interface \"%s\" could not be written\n", callerName, name);
    return 1;
}

void forgetStoppedInterface() { (void)changeStoppedInterfaceRecord(nullptr, "forgetStoppedInterface"); }

void endStoppedInterfaceRecord(bool started, GlobalThreadState* globalThreadState, const char* callerName) {
    if (!started && (stopSignalReceived() || agentIsStopping(globalThreadState, callerName))) {
        logPrint(0, "%s: the agent is stopping: the record of the stopped interface is kept for the next start\n",
                 callerName);
        return;
    }
    forgetStoppedInterface();
}

StoppedInterface readStoppedInterface(char* name) {
    const char* callerName = "readStoppedInterface";
    std::string path = systemFilePath(STOPPED_INTERFACE_FILE);
    // Room for more than a name: a longer line is refused, never cut to a valid one.
    char line[4 * INTERFACE_NAME_SIZE] = "";
    TrustedRead read = getTrustedFileLine(line, sizeof line, path.c_str(), callerName);
    if (read == TrustedRead::Absent) return StoppedInterface::None;
    if (read == TrustedRead::Read && isValidInterfaceName(line)) {
        std::memcpy(name, line, std::strlen(line) + 1);
        return StoppedInterface::Named;
    }
    if (read == TrustedRead::Read) logPrint(0, "*%s: \"%s\" names no interface: ignored\n", callerName, path.c_str());
    return StoppedInterface::Invalid;
}

void restartStoppedInterface(GlobalThreadState* globalThreadState) {
    const char* callerName = "restartStoppedInterface";
    char name[INTERFACE_NAME_SIZE] = "";
    StoppedInterface found = readStoppedInterface(name);
    if (found == StoppedInterface::None) return;
    if (found == StoppedInterface::Named) {
        int started = commandInterfaceStart(name, globalThreadState);
        logPrint(0, "%s: interface \"%s\", stopped by a configuration change that did not end, started again%s\n",
                 callerName, name, started == 0 ? "" : " (commandInterfaceStart failed)");
        endStoppedInterfaceRecord(started == 0, globalThreadState, callerName);
        return;
    }
    forgetStoppedInterface();
}

void finishConfigureTurn(uint64_t ticket) {
    LockGuard guard(&turns.mutex, "configureAgent", __LINE__);
    if (!guard.held()) return;
    turns.done.insert(ticket);
    while (turns.done.erase(turns.served) > 0) ++turns.served;
}

bool waitConfigureTurn(uint64_t ticket, LockGuard* configurationLock, GlobalThreadState* globalThreadState) {
    const char* name = "configureAgent";
    while (true) {
        if (configurationLock->relock() != 0) return false;
        if (isTurnOf(ticket)) return true;
        configurationLock->unlock();
        if (waitUnlessAgentStoppingMs(globalThreadState, name, TURN_POLL_MILLISECONDS)) return false;
    }
}

ConfigureThreadData* configureThreadDataInit(SharedBuffer* outputBuffer, const char* configureJsonString,
                                             const char* environment, GlobalThreadState* globalThreadState) {
    const char* name = "configureThreadDataInit";
    if (configureJsonString == nullptr) {
        logPrint(0, "*%s: configureJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<ConfigureThreadData>("*configureThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    if (Strncpy(data->configureJsonString, configureJsonString, sizeof data->configureJsonString, name) != 0) {
        std::free(data);  // a cut command is not a command
        return nullptr;
    }
    // main's environment has the record's size.
    (void)Strncpy(data->environment, environment != nullptr ? environment : "", sizeof data->environment, name);
    data->globalThreadState = globalThreadState;
    data->ticket = takeTicket();
    return data;
}

void configureThreadDataFree(ConfigureThreadData* data) {
    if (data == nullptr) return;
    finishConfigureTurn(data->ticket);
    std::free(data);
}

int configureSettings(const ConfigurationOptions* options, const char* environment) {
    const char* name = "configureSettings";
    if (options->IPSettings != nullptr && modifyInterfacesFile(options->IPSettings, environment) != 0) {
        logPrint(0, "*%s: modifyInterfacesFile failed\n", name);
        return 1;
    }
    if (options->wifiProfile != nullptr && modifyWiFiProfile(options->wifiProfile, options->accessPoint, "") != 0) {
        logPrint(0, "*%s: modifyWiFiProfile failed\n", name);
        return 1;
    }
    if (options->wifiHoppingGroup != nullptr && modifyHoppingGroupProfile(options->wifiHoppingGroup) != 0) {
        logPrint(0, "*%s: modifyHoppingGroupProfile failed\n", name);
        return 1;
    }
    return 0;
}

void* configureAgent(void* arg) {
    const char* name = "configureAgent";
    auto* data = static_cast<ConfigureThreadData*>(arg);
    GlobalThreadState* gts = data->globalThreadState;
    SharedBuffer* outputBuffer = data->outputBuffer;
    logPrint(0, "%s started!!\n", name);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed (error = %d)\n", name, rc);
    char environment[sizeof data->environment] = "";
    if (data->environment[0] == '\0') {
        logPrint(0, "*%s: threadData->environment is empty\n", name);
    } else {
        std::snprintf(environment, sizeof environment, "%s", data->environment);
    }
    ConfigurationOptions* options = nullptr;
    RoadTaken road;
    bool keyUsable = false;
    int agentUID = getGlobalAgentUID(gts);
    if (agentUID < -1) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    } else {
        if (agentUID == -1) {
            char mac[AGENT_MAC_SIZE] = "";
            if (getAgentUidMac(&agentUID, mac, data->configureJsonString) != 0) {
                logPrint(0, "*%s: getAgentUidMac failed\n", name);
            }
        }
        options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
        if (options == nullptr) {
            logPrint(errno, "*configureAgent: malloc failed");
        } else {
            int parsed = getConfigurationOptions(options, true, data->configureJsonString);
            if (options->key == nullptr) {
                logPrint(0, "*%s: configurationOptions->key == NULL\n", name);
            } else if (!acceptInterfaceName(options->key, name)) {
                logPrint(0, "*%s: key refused: nothing applied\n", name);
            } else {
                keyUsable = true;
                if (parsed != 0) {
                    logPrint(0, "*%s: getConfigurationOptions failed\n", name);
                } else {
                    // Another change, a hop or a capture may hold the interfaces for long:
                    // the waits end at a stop, and once the agent is stopping no change begins.
                    LockGuard lock(&gts->interfaceConfigurationMutex, agentStopCheck(gts, name), name, __LINE__,
                                   MUTEX_NAME);
                    if (lock.held()) lock.unlock();
                    if (waitConfigureTurn(data->ticket, &lock, gts)) {
                        takeRoad(options, data, environment, &road);
                    } else if (lock.stopped() || agentIsStopping(gts, name)) {
                        logPrint(0, "%s: the agent is stopping: the change does not begin\n", name);
                    }
                }
            }
        }
    }
    configureThreadDataFree(data);
    if (waitUnlessAgentStoppingMs(gts, name, 1000L * REPORT_DELAY_SECONDS)) {
        // The report's tools would only hold the stop up.
        logPrint(0, "%s: the agent is stopping: no configuration state is sent\n", name);
    } else if (road.wiredFound) {
        logPrint(0, "*%s: send configuration state for wired interface\n", name);
        if (sendConfigurationState(outputBuffer, road.wired, gts) != 0) {
            logPrint(0, "*%s:%d: sendConfigurationState failed\n", name, __LINE__);
        }
    } else if (keyUsable && !isWirelessType(road.type)) {
        if (sendConfigurationState(outputBuffer, options->key, gts) != 0) {
            logPrint(0, "*%s:%d: sendConfigurationState failed\n", name, __LINE__);
        }
    }
    freeConfigurationOptions(&options);
    logPrint(0, "%s exiting...\n", name);
    leaveCountedThread(gts, name);
    return nullptr;
}
