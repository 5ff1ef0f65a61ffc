#include "configuration/profile_hopping.h"

#include <jansson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "configuration/configure_command.h"
#include "configuration/monitor_threads.h"
#include "configuration/supplicant_profiles.h"
#include "core/duty_grid.h"
#include "core/file_rewrite.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "core/watchdog.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interfaces_info.h"
#include "tests/test_list.h"

namespace {

constexpr const char* SEPARATOR = "=======================================================================";
constexpr uint64_t SECONDS_PER_DAY = 86400;

bool realWait(GlobalThreadState* globalThreadState, int seconds) {
    return waitUnlessStopping(globalThreadState, "hopInterface", seconds);
}

int realInterfaceExists(const char* name) { return detectedInterfaceExists(name) ? 1 : 0; }

const HoppingPlatform REAL = {getEpoch,    realWait,          commandInterfaceStop, commandInterfaceStart,
                              rebootAgent, realInterfaceExists, configureSettings,  getDHCP,
                              getIPFromFile, getNetmaskFromFile, getGateway,        getDNSServerFromFile};
const HoppingPlatform* active = &REAL;

// The minute of the UTC day now (0 to 1439).
uint64_t minuteOfDay() { return (active->nowMilliseconds() / 1000) % SECONDS_PER_DAY / 60; }

const char* shown(const char* text) { return text != nullptr ? text : "NULL"; }

bool present(const char* text) { return text != nullptr && text[0] != '\0'; }

// ---- The live supplicant file.

// The values the profile writer puts in the live file: the band list of the global
// "freq_list=" line (before "network={") and, inside the first network block, the
// "bssid=" and "freq_list=" lines. Only lines that start with the key (after blanks)
// count, so an ssid holding "bssid=" is no BSSID.
struct LiveAccessPoint {
    std::string bssid;
    std::string bandList;
    std::string frequency;
};

std::string trimmed(const std::string& line) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

bool valueOf(const std::string& line, const char* key, std::string* value) {
    size_t length = std::strlen(key);
    if (line.compare(0, length, key) != 0) return false;
    *value = line.substr(length);
    return true;
}

void parseLiveAccessPoint(std::string_view fileText, LiveAccessPoint* live) {
    enum { GLOBAL, BLOCK, AFTER } place = GLOBAL;
    while (!fileText.empty() && place != AFTER) {
        size_t end = fileText.find('\n');
        std::string text = trimmed(std::string(fileText.substr(0, end)));
        fileText = end == std::string_view::npos ? std::string_view() : fileText.substr(end + 1);
        if (place == GLOBAL) {
            if (text.compare(0, 8, "network=") == 0) {
                place = BLOCK;
            } else {
                valueOf(text, "freq_list=", &live->bandList);
            }
        } else if (text == "}") {
            place = AFTER;
        } else if (!valueOf(text, "bssid=", &live->bssid)) {
            valueOf(text, "freq_list=", &live->frequency);
        }
    }
}

bool readLiveFile(std::string* text) {
    std::string content;
    if (!readStateFile(systemFilePath(FILE_WPA_SUPPLICANT_CONF).c_str(), "hopInterface", &content)) return false;
    *text = content;
    return true;
}

constexpr const char* BANDS[] = {"2_4", "5_0", "6_0"};

// The band whose list the value holds, "" for none.
const char* bandOfList(const std::string& value) {
    for (const char* band : BANDS) {
        if (value.find(bandFrequencyList(band)) != std::string::npos) return band;
    }
    return "";
}

// A band the profile writer writes a list for, else nullptr: any other stored text
// leaves the live file without a band line.
const char* writtenBand(const char* band) { return bandFrequencyList(band) != nullptr ? band : nullptr; }

bool bssidChanged(const AccessPointOptions* accessPoint, const LiveAccessPoint& live) {
    const char* stored = accessPoint != nullptr && present(accessPoint->bssid) ? accessPoint->bssid : nullptr;
    bool changed = stored != nullptr ? live.bssid.empty() || std::strstr(stored, live.bssid.c_str()) == nullptr
                                     : !live.bssid.empty();
    if (changed) {
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: new bssid: %s\n", "accessPointUpdate", __LINE__, shown(stored));
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: old bssid: %s\n", "accessPointUpdate", __LINE__, live.bssid.c_str());
    }
    return changed;
}

bool bandChanged(const AccessPointOptions* accessPoint, const LiveAccessPoint& live) {
    const char* stored = writtenBand(accessPoint != nullptr ? accessPoint->band : nullptr);
    const char* liveBand = bandOfList(live.bandList);
    bool changed = stored != nullptr ? liveBand[0] == '\0' || std::strstr(stored, liveBand) == nullptr
                                     : liveBand[0] != '\0';
    if (changed) {
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: new band: %s\n", "accessPointUpdate", __LINE__, shown(stored));
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: old band: %s\n", "accessPointUpdate", __LINE__, liveBand);
    }
    return changed;
}

// 1 changed, 0 not, -1 when the live value cannot be read as a frequency.
int frequencyChanged(const AccessPointOptions* accessPoint, const LiveAccessPoint& live) {
    const char* name = "accessPointUpdate";
    long liveFrequency = -1;
    if (!live.frequency.empty() && bandOfList(live.frequency)[0] == '\0') {
        errno = 0;
        liveFrequency = std::strtol(live.frequency.c_str(), nullptr, 10);
        if ((liveFrequency == LONG_MAX || liveFrequency == LONG_MIN) && errno == ERANGE) {
            logPrint(errno, "*getWpaSupplicantFrequency: strtol failed");
            logPrint(0, "*%s: getWpaSupplicantFrequency failed\n", name);
            return -1;
        }
        if (liveFrequency <= -2) {
            logPrint(0, "*%s: getWpaSupplicantFrequency failed\n", name);
            return -1;
        }
    }
    // The profile writer writes a channel line only for a frequency above 0.
    long stored = accessPoint != nullptr && accessPoint->channelFrequency > 0 ? accessPoint->channelFrequency : -1;
    bool changed = stored != -1 ? liveFrequency != stored : liveFrequency >= 1;
    if (changed) {
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: new frequency: %ld\n", name, __LINE__, stored);
        logPrint(LOG_LEVEL_VERBOSE, "%s:%d: old frequency: %ld\n", name, __LINE__, liveFrequency);
    }
    return changed ? 1 : 0;
}

// ---- One reboot per stored command.

// "timestamp=<the stored command's timestamp> version=<its group version>".
std::string storedCommandKey(uint64_t version) {
    json_error_t error;
    json_t* root = loadJsonStateFile(systemFilePath(WIFI_HOPPING_GROUP_FILE).c_str(), "hopInterface", &error);
    std::string timestamp;
    json_t* member = root != nullptr ? json_object_get(root, "timestamp") : nullptr;
    if (member != nullptr) {
        char* text = json_dumps(member, JSON_ENCODE_ANY | JSON_COMPACT);
        if (text != nullptr) timestamp = text;
        std::free(text);
    }
    json_decref(root);
    return "timestamp=" + timestamp + " version=" + std::to_string(version);
}

std::string rebootKeyStored() {
    std::string text;
    if (!readStateFile(systemFilePath(FILE_WIFI_HOPPING_REBOOT).c_str(), "hopInterface", &text)) return std::string();
    return text.substr(0, text.find('\n'));
}

bool rebootAlreadyAsked(const std::string& key) { return rebootKeyStored() == key; }

bool storeRebootKey(const std::string& key) {
    const char* name = "hopInterface";
    RootWriteState root = remountRootReadWrite(name);
    bool stored = false;
    {
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        std::string path = systemFilePath(FILE_WIFI_HOPPING_REBOOT);
        stored = guard.held() && rewriteFile(path.c_str(), key + "\n", name) == RewriteResult::Done;
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return stored;
}

// ---- The test handshake.

enum class PollFinding { None, Done, NotDone };

// One walk of the list under its read lock; `check` judges each node and returns false
// to end the walk as not done. Lock failures make *result -1.
template <class Check>
PollFinding pollTests(TestStateList* list, const char* name, int* result, Check check) {
    LockGuard guard(&list->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) {
        *result = -1;
        return PollFinding::None;
    }
    if (list->head == nullptr) {
        logPrint(0, "*%s: No current tests running\n", name);
        return PollFinding::Done;
    }
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        if (!check(node)) return PollFinding::NotDone;
    }
    if (guard.unlock() != 0) *result = -1;
    return PollFinding::Done;
}

// Polls up to `polls` times, `HOP_POLL_SECONDS` apart, until a walk is done.
template <class Check>
void waitForTests(TestStateList* list, GlobalThreadState* globalThreadState, const char* name, int polls,
                  int* result, Check check) {
    PollFinding last = PollFinding::None;
    for (int poll = 1; poll <= polls; ++poll) {
        PollFinding finding = pollTests(list, name, result, check);
        if (finding == PollFinding::None && last == PollFinding::None) return;
        if (finding != PollFinding::None) last = finding;
        if (last == PollFinding::Done) {
            logPrint(0, "%s: all tests changed status after %d trials\n", name, poll);
            return;
        }
        if (poll < polls) active->wait(globalThreadState, HOP_POLL_SECONDS);
    }
    logPrint(0, "*%s: failed to change the status of all tests after %d trials\n", name, polls);
}

// Sets `stateHopping` of the nodes `wanted` selects; -1 on a lock or accessor failure.
template <class Wanted>
int setHoppingStates(TestStateList* list, const char* name, int state, const char* format, Wanted wanted) {
    int result = 0;
    LockGuard guard(&list->lock, LockMode::Read, name, __LINE__);
    if (!guard.held()) return -1;
    if (list->head == nullptr) logPrint(0, "%s: No current tests running\n", name);
    for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
        int profileId = getTestHoppingProfileId(node);
        if (profileId == -2) {
            logPrint(0, "*%s: getTestHoppingProfileId failed (testID: %d)\n", name, node->id);
            result = -1;
            continue;
        }
        if (profileId == -1 || !wanted(profileId)) continue;
        logPrint(0, format, name, node->id);
        if (setTestHoppingProfileState(node, state) != 0) {
            logPrint(0, "*%s: setTestHoppingProfileState failed\n", name);
            result = -1;
        }
    }
    if (guard.unlock() != 0) result = -1;
    return result;
}

// ---- The hop.

struct TurnPlan {
    int index = 0;
    int profileId = -1;
    int phase = -1;
};

int takeActiveProfileId(const WiFiHoppingGroupOptions* group, int index, const char* name) {
    int profileId = getActiveProfileId(group, index);
    if (profileId < 0) logPrint(0, "*%s: getActiveProfileId failed\n", name);
    return profileId;
}

bool groupUsable(const ConfigurationOptions* options) {
    return options != nullptr && options->key != nullptr && options->wifiHoppingGroup != nullptr;
}

int groupInterval(const ConfigurationOptions* options) { return options->wifiHoppingGroup->wifiHoppingGroupInterval; }

int groupCount(const ConfigurationOptions* options) { return options->wifiHoppingGroup->profileCount; }

// Stops the interface, links the new profile and starts the interface again (or asks
// for the one reboot of this stored command), under interfaceConfigurationMutex.
void switchInterface(const ConfigurationOptions* options, int newIndex, bool ipChanged, const std::string& rebootKey,
                     std::string* unkeptRebootKey, GlobalThreadState* globalThreadState) {
    const char* name = "hopInterface";
    LockGuard guard(&globalThreadState->interfaceConfigurationMutex, agentStopCheck(globalThreadState, name), name,
                    __LINE__);
    if (!guard.held()) {
        if (!guard.stopped()) logPrint(0, "*%s: pthread_mutex_lock failed\n", name);
        return;
    }
    // Until the hop has ended, a record says which interface it stopped: an agent killed
    // in between starts it again at its next start.
    bool recorded = recordStoppedInterface(options->key) == 0;
    if (active->interfaceStop(options->key, globalThreadState) != 0) {
        logPrint(0, "*%s: commandInterfaceStop failed on interface: %s\n", name, options->key);
        if (recorded) endStoppedInterfaceRecord(false, globalThreadState, name);
        return;
    }
    if (linkProfile(newIndex) != 0) logPrint(0, "*%s: linkProfile failed\n", name);
    if (ipChanged) {
        if (!rebootAlreadyAsked(rebootKey) && *unkeptRebootKey != rebootKey) {
            logPrint(0, "*%s: IP settings change for \"%s\" requires a reboot\n", name, options->key);
            // A reboot that is not remembered would be asked again after it, at every
            // hop: without its record the interface is started instead.
            if (storeRebootKey(rebootKey)) {
                // The record stays: the interface is started again after the reboot.
                active->reboot(name);
                return;
            }
            logPrint(0, "*%s: storing the reboot request failed: no reboot, \"%s\" is started instead\n", name,
                     options->key);
            *unkeptRebootKey = rebootKey;
        } else {
            logPrint(0, "*%s: IP settings of \"%s\" still differ after the reboot for this configuration\n", name,
                     options->key);
        }
    }
    bool started = true;
    if (options->bringUp != 0 && active->interfaceStart(options->key, globalThreadState) != 0) {
        logPrint(0, "*%s: commandInterfaceStart failed on interface: \"%s\"\n", name, options->key);
        started = false;
    }
    if (recorded) endStoppedInterfaceRecord(started, globalThreadState, name);
}

void hop(AppliedHop* applied, const ConfigurationOptions* options, bool ipChanged, const char* environment,
         TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "hopInterface";
    const WiFiHoppingGroupOptions* group = options->wifiHoppingGroup;
    if (active->configure(options, environment) != 0) logPrint(0, "*%s: configureSettings failed\n", name);
    int newIndex = getActiveProfile(group->wifiHoppingGroupInterval, group->profileCount);
    int newProfileId = takeActiveProfileId(group, newIndex, name);
    logPrint(LOG_LEVEL_VERBOSE, "%s%s\n", name, SEPARATOR);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Hopping Interval: %d, Number of Profiles: %d\n", name,
             group->wifiHoppingGroupInterval, group->profileCount);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Profile change from %d to %d\n", name, applied->index, newIndex);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Profile id change from %d to %d\n", name, applied->profileId, newProfileId);
    logPrint(LOG_LEVEL_VERBOSE, "%s%s\n", name, SEPARATOR);
    applied->version = group->wifiHoppingGroupVersion;
    applied->groupId = group->wifiHoppingGroupId;
    applied->index = newIndex;
    applied->phase = getSingleProfilePhase(group->wifiHoppingGroupInterval, group->profileCount);
    applied->profileId = newProfileId;
    if (setGlobalActiveHoppingProfileId(globalThreadState, newProfileId) != 0) {
        logPrint(0, "*%s: setGlobalActiveHoppingProfileId failed\n", name);
    }
    if (pauseHoppingProfileTestsAll(testStateList, globalThreadState) < 0) {
        logPrint(0, "*%s: pauseHoppingProfileTestsAll failed\n", name);
    }
    switchInterface(options, newIndex, ipChanged, storedCommandKey(applied->version), &applied->unkeptRebootKey,
                    globalThreadState);
    if (resumeHoppingProfileTests(testStateList, newProfileId, globalThreadState) < 0) {
        logPrint(0, "*%s: resumeHoppingProfileTests failed\n", name);
    }
}

}  // namespace

const HoppingPlatform& hoppingPlatform() { return *active; }

void setHoppingPlatform(const HoppingPlatform* platform) { active = platform != nullptr ? platform : &REAL; }

HopInterfaceThreadData* hopInterfaceThreadDataInit(const char* environment, TestStateList* testStateList,
                                                   GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<HopInterfaceThreadData>("*hopInterfaceThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    // main's environment has the record's size.
    (void)Strncpy(data->environment, environment != nullptr ? environment : "", sizeof data->environment,
                  "hopInterfaceThreadDataInit");
    data->testStateList = testStateList;
    data->globalThreadState = globalThreadState;
    return data;
}

int getActiveProfile(int intervalMinutes, int profileCount) {
    if (intervalMinutes < 1 || profileCount < 1) return 0;
    return static_cast<int>(minuteOfDay() / static_cast<uint64_t>(intervalMinutes) %
                            static_cast<uint64_t>(profileCount));
}

int getSingleProfilePhase(int intervalMinutes, int profileCount) {
    if (profileCount != 1 || intervalMinutes < 1) return -1;
    return static_cast<int>(minuteOfDay() / static_cast<uint64_t>(intervalMinutes) & 1U);
}

int getActiveProfileId(const WiFiHoppingGroupOptions* group, int index) {
    if (group == nullptr || index < 0 || index >= WIFI_HOPPING_GROUP_PROFILES_MAX) return -1;
    const WiFiProfileOptions* profile = group->profiles[index];
    return profile != nullptr ? profile->wifiProfileId : -1;
}

int accessPointUpdate(const ConfigurationOptions* options, int activeIndex) {
    const char* name = "accessPointUpdate";
    if (options == nullptr || options->wifiHoppingGroup == nullptr || activeIndex < 0 ||
        activeIndex >= WIFI_HOPPING_GROUP_PROFILES_MAX) {
        return 0;
    }
    const WiFiProfileOptions* profile = options->wifiHoppingGroup->profiles[activeIndex];
    if (profile == nullptr) return 0;
    std::string text;
    if (!readLiveFile(&text)) {
        logPrint(0, "*%s: getWpaSupplicantBSSID failed\n", name);
        logPrint(0, "*%s: getWpaSupplicantBand failed\n", name);
        logPrint(0, "*%s: getWpaSupplicantFrequency failed\n", name);
        return 0;
    }
    return accessPointTextUpdate(profile->accessPoint, text);
}

int accessPointTextUpdate(const AccessPointOptions* accessPoint, std::string_view liveFile) {
    LiveAccessPoint live;
    parseLiveAccessPoint(liveFile, &live);
    if (bssidChanged(accessPoint, live) || bandChanged(accessPoint, live)) return 1;
    return frequencyChanged(accessPoint, live) == 1 ? 1 : 0;
}

int IPSettingsUpdate(const ConfigurationOptions* options) {
    const char* name = "IPSettingsUpdate";
    if (options == nullptr) {
        logPrint(0, "*%s: configurationOptions is NULL", name);
        return 0;
    }
    const IPSettings* settings = options->IPSettings;
    if (settings == nullptr) return 0;
    if (settings->key == nullptr) {
        logPrint(0, "*%s: configurationOptions->IPSettings->key is NULL", name);
        return 0;
    }
    if (!isValidInterfaceName(settings->key) || active->interfaceExists(settings->key) != 1) return 0;
    const char* key = settings->key;
    int liveDhcp = 0;
    if (active->dhcp(&liveDhcp, key) != 0) {
        logPrint(0, "*%s: getDHCP failed for interface \"%s\"\n", name, key);
        liveDhcp = 0;
    }
    if ((liveDhcp != 0) != (settings->dhcp != 0)) {
        logPrint(0, "%s: new DHCP:     %s\n", name, settings->dhcp != 0 ? "true" : "false");
        logPrint(0, "%s: current DHCP: %s\n", name, liveDhcp != 0 ? "true" : "false");
        return 1;
    }
    if (liveDhcp != 0) return 0;
    auto differs = [&](const char* label, const char* stored, const char* live) {
        if (std::strncmp(stored, live, INTERFACE_IP_SIZE) == 0) return false;
        logPrint(0, "%s: new %s:     %s\n", name, label, stored);
        logPrint(0, "%s: current %s: %s\n", name, label, live);
        return true;
    };
    if (settings->address == nullptr) {
        logPrint(0, "*%s: configurationOptions->IPSettings->address is NULL", name);
        return 0;
    }
    char live[INTERFACE_IP_SIZE] = "";
    if (active->address(live, key) != 0) {
        logPrint(0, "*%s: getIPFromFile failed\n", name);
    } else if (differs("IP", settings->address, live)) {
        return 1;
    }
    if (settings->netmask == nullptr) {
        logPrint(0, "*%s: configurationOptions->IPSettings->netmask is NULL", name);
        return 0;
    }
    live[0] = '\0';
    if (active->netmask(live, key) != 0) {
        logPrint(0, "*%s: getNetmaskFromFile failed\n", name);
    } else if (differs("netmask", settings->netmask, live)) {
        return 1;
    }
    if (settings->gateway == nullptr) {
        logPrint(0, "*%s: configurationOptions->IPSettings->gateway is NULL", name);
        return 0;
    }
    live[0] = '\0';
    if (active->gateway(live, key, liveDhcp, AF_INET) != 0) logPrint(0, "*%s: getGateway failed\n", name);
    if (differs("gateway", settings->gateway, live)) return 1;
    char dns1[INTERFACE_IP_SIZE] = "";
    char dns2[INTERFACE_IP_SIZE] = "";
    if (active->dnsServers(dns1, dns2, key) != 0) {
        logPrint(0, "*%s: getDNSServerFromFile failed\n", name);
        return 0;
    }
    if (settings->dnsServer1 == nullptr) {
        logPrint(0, "*%s: configurationOptions->IPSettings->dnsServer1 is NULL", name);
        return 0;
    }
    if (differs("DNS1", settings->dnsServer1, dns1)) return 1;
    if (settings->dnsServer2 != nullptr) return differs("DNS2", settings->dnsServer2, dns2) ? 1 : 0;
    if (dns2[0] != '\0') {
        logPrint(0, "%s: new DNS2:     %s\n", name, "NULL");
        logPrint(0, "%s: current DNS2: %s\n", name, dns2);
        return 1;
    }
    return 0;
}

void profileUpdate(const ConfigurationOptions* options, int activeIndex, int* changed, int* ipChanged) {
    int accessPoint = accessPointUpdate(options, activeIndex);
    *ipChanged = IPSettingsUpdate(options);
    *changed = accessPoint == 1 || *ipChanged == 1 ? 1 : 0;
}

int linkProfile(int index) {
    const char* name = "linkProfile";
    char extension[FILE_EXTENSION_SIZE] = "";
    if (getFileExtension(extension, index) != 0) {
        logPrint(0, "*%s: getFileExtension failed\n", name);
        return 1;
    }
    char profileName[FILE_NAME_SIZE];
    int length = std::snprintf(profileName, sizeof profileName, "%s%s.conf", FILE_WPA_SUPPLICANT_BASE, extension);
    if (length < 0 || static_cast<size_t>(length) >= sizeof profileName) {
        logPrint(0, "*%s: snprintf tried to write %d bytes to \"%s%s.conf\" file name\n", name, length,
                 FILE_WPA_SUPPLICANT_BASE, extension);
        return 1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: WiFi profile hopping change. Linking  \"%s\" -> \"%s\"\n", name,
             FILE_WPA_SUPPLICANT_RUN_LINK, profileName);
    int result = 0;
    const std::string runLink = systemFilePath(FILE_WPA_SUPPLICANT_RUN_LINK);
    const std::string runTarget = systemFilePath(profileName);
    if (replaceWithLink(runLink.c_str(), runTarget.c_str()) != RewriteResult::Done) {
        logPrint(errno, "*linkProfile: link2 failed");
        return 1;
    }

    // The supplicant's file must be a link to the run link; anything else is replaced.
    const std::string confPath = systemFilePath(FILE_WPA_SUPPLICANT_CONF);
    struct stat status {};
    char target[FILE_NAME_SIZE] = "";
    bool exists = lstat(confPath.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) {
        ssize_t read = readlink(confPath.c_str(), target, sizeof target - 1);
        if (read >= 0) target[read] = '\0';
        if (runLink == target) return 0;
        logPrint(0, "%s: %s is a link to \"%s\"\n", name, FILE_WPA_SUPPLICANT_CONF, target);
    } else if (exists && !S_ISREG(status.st_mode)) {
        logPrint(0, "*%s: %s is neither a file nor a link\n", name, FILE_WPA_SUPPLICANT_CONF);
        return 1;
    } else if (exists) {
        logPrint(0, "%s: %s is NOT a link\n", name, FILE_WPA_SUPPLICANT_CONF);
        logPrint(0, "%s: New profile format sent to agent (file \"%s\" is replaced by a symbolic link to \"%s\")\n",
                 name, FILE_WPA_SUPPLICANT_CONF, FILE_WPA_SUPPLICANT_RUN_LINK);
    } else {
        logPrint(0, "%s: %s doesn't exist\n", name, FILE_WPA_SUPPLICANT_CONF);
        logPrint(0, "%s: New profile format sent to agent (file \"%s\" will be a symbolic link to \"%s\")\n", name,
                 FILE_WPA_SUPPLICANT_CONF, FILE_WPA_SUPPLICANT_RUN_LINK);
    }
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*linkProfile: statvfs failed");
    {
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        RewriteResult replaced = guard.held() ? replaceWithLink(confPath.c_str(), runLink.c_str())
                                              : RewriteResult::OpenFailed;
        if (replaced == RewriteResult::OpenFailed) {
            logPrint(errno, "*linkProfile: link1 failed");
            result = 1;
        } else if (replaced == RewriteResult::CloseFailed) {
            logPrint(errno, "*linkProfile: removing FILE_WPA_SUPPLICANT_CONF failed");
            result = 1;
        }
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return result;
}

int pauseHoppingProfileTestsAll(TestStateList* testStateList, GlobalThreadState* globalThreadState) {
    const char* name = "pauseHoppingProfileTestsAll";
    if (testStateList == nullptr) {
        logPrint(0, "%s: testStateList == NULL (No current tests running)\n", name);
        return 0;
    }
    active->wait(globalThreadState, HOP_HANDSHAKE_SETTLE_SECONDS);
    int result = setHoppingStates(testStateList, name, STATE_PAUSE, "%s: changing state of test (testID: %d) to PAUSED\n",
                                  [](int) { return true; });
    waitForTests(testStateList, globalThreadState, name, HOP_PAUSE_POLLS, &result, [&](TestStateListNode* node) {
        int profileId = getTestHoppingProfileId(node);
        if (profileId == -2) result = -1;
        if (profileId < 0) return true;
        int hopping = getTestHoppingProfileState(node);
        int state = getTestState(node);
        if (hopping != STATE_PAUSED) {
            logPrint(0, "%s: test NOT PAUSED: id: %d, testType: %d, hoppingProfileState: %d, testState: %d\n", name,
                     node->id, node->type, hopping, state);
            return false;
        }
        logPrint(0, "%s: test PAUSED id: %d, testType: %d, hoppingProfileState: %d, testState: %d\n", name, node->id,
                 node->type, hopping, state);
        return true;
    });
    return result;
}

int resumeHoppingProfileTests(TestStateList* testStateList, int newActiveProfileId,
                              GlobalThreadState* globalThreadState) {
    const char* name = "resumeHoppingProfileTests";
    if (testStateList == nullptr) {
        logPrint(0, "%s: testStateList == NULL (No current tests running)\n", name);
        return 0;
    }
    active->wait(globalThreadState, HOP_HANDSHAKE_SETTLE_SECONDS);
    int result = setHoppingStates(testStateList, name, STATE_RESUME,
                                  "%s: changing state of active test (testID: %d) to RUNNING\n",
                                  [&](int profileId) { return profileId == newActiveProfileId; });
    waitForTests(testStateList, globalThreadState, name, HOP_RESUME_POLLS, &result, [&](TestStateListNode* node) {
        int profileId = getTestHoppingProfileId(node);
        if (profileId == -1) return true;
        if (profileId == -2) result = -1;
        int hopping = getTestHoppingProfileState(node);
        int state = getTestState(node);
        bool activeTest = profileId >= 0 && profileId == newActiveProfileId;
        bool settled = activeTest ? hopping == STATE_RUNNING : profileId >= 0 && hopping == STATE_PAUSED;
        const char* format =
            activeTest ? (settled ? "%s: active test RUNNING: id: %d, testType: %d, profileId: %d, "
                                    "currentActiveHoppingProfileState: %d, currentActiveTestState: %d\n"
                                  : "%s: active test NOT RUNNING: id: %d, testType: %d, profileId: %d, "
                                    "currentActiveHoppingProfileState: %d, currentActiveTestState: %d\n")
                       : (settled ? "%s: inactive test PAUSED: id: %d, testType: %d, profileId: %d, "
                                    "currentInactiveHoppingProfileState: %d, currentInactiveTestState: %d\n"
                                  : "%s: inactive test NOT paused: id: %d, testType: %d, profileId: %d, "
                                    "currentInactiveHoppingProfileState: %d, currentInactiveTestState: %d\n");
        logPrint(0, format, name, node->id, node->type, profileId, hopping, state);
        return settled;
    });
    return result;
}

AppliedHop hopStartUp(const char* environment, GlobalThreadState* globalThreadState) {
    const char* name = "hopInterface";
    AppliedHop applied;
    ConfigurationOptions* options = nullptr;
    if (initializeConfigurationOptionsFromFile(&options, true, globalThreadState) != 0 || !groupUsable(options)) {
        freeConfigurationOptions(&options);
        return applied;
    }
    const WiFiHoppingGroupOptions* group = options->wifiHoppingGroup;
    if (active->configure(options, environment) != 0) logPrint(0, "*%s: configureSettings failed\n", name);
    applied.version = group->wifiHoppingGroupVersion;
    applied.groupId = group->wifiHoppingGroupId;
    applied.index = getActiveProfile(groupInterval(options), groupCount(options));
    if (applied.version != 0 && linkProfile(applied.index) != 0) logPrint(0, "*%s: linkProfile failed\n", name);
    applied.profileId = takeActiveProfileId(group, applied.index, name);
    if (setGlobalActiveHoppingProfileId(globalThreadState, applied.profileId) != 0) {
        logPrint(0, "*%s: setGlobalActiveHoppingProfileId failed\n", name);
    }
    applied.phase = getSingleProfilePhase(groupInterval(options), groupCount(options));
    logPrint(0, "%s: activeProfile: %d, activeProfileId: %d\n", name, applied.index, applied.profileId);
    freeConfigurationOptions(&options);
    return applied;
}

bool hopDue(AppliedHop* applied, ConfigurationOptions** loaded, bool* ipSettingsChanged,
            GlobalThreadState* globalThreadState) {
    const char* name = "hopInterface";
    *loaded = nullptr;
    *ipSettingsChanged = false;
    ConfigurationOptions* options = nullptr;
    if (initializeConfigurationOptionsFromFile(&options, false, globalThreadState) != 0 || !groupUsable(options)) {
        freeConfigurationOptions(&options);
        return false;
    }
    const WiFiHoppingGroupOptions* group = options->wifiHoppingGroup;
    int newIndex = getActiveProfile(groupInterval(options), groupCount(options));
    int changed = 0;
    int ipChanged = 0;
    profileUpdate(options, applied->index, &changed, &ipChanged);
    // Addressing that still differs after the reboot asked for this stored command (or
    // after the hop that could not keep that request) is not a reason to hop again: a
    // hop cannot change it.
    if (ipChanged != 0) {
        std::string key = storedCommandKey(group->wifiHoppingGroupVersion);
        if (rebootAlreadyAsked(key) || applied->unkeptRebootKey == key) {
            changed = accessPointUpdate(options, applied->index);
        }
    }
    int newPhase = getSingleProfilePhase(groupInterval(options), groupCount(options));
    bool due = false;
    if (group->wifiHoppingGroupVersion != applied->version) {
        logPrint(0, "%s: WiFi Hopping Group version change from %llu to %llu\n", name,
                 static_cast<unsigned long long>(applied->version),
                 static_cast<unsigned long long>(group->wifiHoppingGroupVersion));
        due = true;
    } else {
        due = group->wifiHoppingGroupId != applied->groupId || newIndex != applied->index ||
              newPhase != applied->phase || changed != 0;
    }
    if (!due) {
        freeConfigurationOptions(&options);
        return false;
    }
    *loaded = options;
    *ipSettingsChanged = ipChanged != 0;
    return true;
}

bool hopTurn(AppliedHop* applied, const char* environment, TestStateList* testStateList,
             GlobalThreadState* globalThreadState) {
    ConfigurationOptions* options = nullptr;
    bool ipChanged = false;
    if (!hopDue(applied, &options, &ipChanged, globalThreadState)) return false;
    hop(applied, options, ipChanged, environment, testStateList, globalThreadState);
    freeConfigurationOptions(&options);
    return true;
}

bool upgradeHoldsHopping(bool* paused) {
    const char* name = "hopInterface";
    const std::string marker = systemFilePath(FILE_OS_UPGRADE_ONGOING);
    bool present = fileExists(marker.c_str());
    if (present && !*paused) {
        logPrint(0, "*%s: hopping paused due to ongoing OS upgrade (file present: \"%s\"\n", name,
                 FILE_OS_UPGRADE_ONGOING);
    } else if (!present && *paused) {
        logPrint(0, "*%s: hopping resumed after OS upgrade (file not present: \"%s\"\n", name,
                 FILE_OS_UPGRADE_ONGOING);
    }
    *paused = present;
    return present;
}

bool holdDuringUpgrade(GlobalThreadState* globalThreadState) {
    bool paused = false;
    while (upgradeHoldsHopping(&paused)) {
        if (active->wait(globalThreadState, HOP_TURN_SECONDS) || threadsMustStop(globalThreadState, "hopInterface")) {
            return true;
        }
    }
    return false;
}

namespace {

struct HopDuty {
    char environment[sizeof HopInterfaceThreadData::environment];
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
    AppliedHop applied;
    ConfigurationOptions* options;  // the stored command of a hop that is due, for the long work
    bool ipChanged;
    bool started;
    bool startedUp;
    bool paused;  // held by the upgrade marker
};

}  // namespace

void* hopInterfaceDutyInit(HopInterfaceThreadData* data) {
    auto* duty = new (std::nothrow) HopDuty{};
    if (duty == nullptr) {
        logPrint(0, "*%s: malloc failed\n", "hopInterfaceThreadDataInit");
    } else {
        std::memcpy(duty->environment, data->environment, sizeof duty->environment);
        duty->environment[sizeof duty->environment - 1] = '\0';
        duty->testStateList = data->testStateList;
        duty->globalThreadState = data->globalThreadState;
    }
    std::free(data);
    return duty;
}

DutyTurn hopInterfaceTurn(void* arg) {
    const char* name = "hopInterface";
    auto* duty = static_cast<HopDuty*>(arg);
    if (!duty->started) {
        duty->started = true;
        logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", name);
        if (duty->environment[0] == '\0') logPrint(0, "*%s: hopInterfaceThreadData->environment is empty\n", name);
        return DutyTurn::LongWork;  // the start-up pass and the first turn
    }
    if (upgradeHoldsHopping(&duty->paused)) return DutyTurn::Done;
    return hopDue(&duty->applied, &duty->options, &duty->ipChanged, duty->globalThreadState) ? DutyTurn::LongWork
                                                                                               : DutyTurn::Done;
}

void hopInterfaceWork(void* arg) {
    auto* duty = static_cast<HopDuty*>(arg);
    if (!duty->startedUp) {
        duty->startedUp = true;
        duty->applied = hopStartUp(duty->environment, duty->globalThreadState);
        if (upgradeHoldsHopping(&duty->paused)) return;
        hopTurn(&duty->applied, duty->environment, duty->testStateList, duty->globalThreadState);
        return;
    }
    hop(&duty->applied, duty->options, duty->ipChanged, duty->environment, duty->testStateList,
        duty->globalThreadState);
    freeConfigurationOptions(&duty->options);
}

void hopInterfaceEnd(void* arg) {
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", "hopInterface");
    delete static_cast<HopDuty*>(arg);
}
