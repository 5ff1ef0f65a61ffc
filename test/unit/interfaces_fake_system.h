#pragma once

// A fake system for the interface code: links, addresses, files, configuration keys
// and tool answers set by the test. Installing one (constructing it) replaces the
// real system until it is destroyed.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "interfaces/interface_system.h"

class FakeInterfaceSystem {
public:
    struct Link {
        std::string name;
        unsigned flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        std::string master;
    };
    struct Address {
        std::string interface;
        std::string address;  // IPv4 or IPv6 text
        std::string netmask;
        uint32_t scope = 0;
    };

    std::vector<Link> links;
    bool listFails = false;
    std::vector<Address> addresses;
    std::set<std::string> wireless;   // interfaces with a sysfs "wireless" directory
    std::set<std::string> gigabit;    // interfaces advertising a gigabit mode
    bool noControlSocket = false;
    std::map<std::string, std::string> files;  // path -> content
    std::map<std::string, std::string> config; // key -> value of the "prod" file
    std::vector<std::string> interfacesKey;
    int configResult = 0;                      // what the configuration reads give when not 0
    std::string model;
    std::map<std::string, std::string> toolOutput;  // "prog arg ..." -> output
    int silentToolStatus = 127;  // what a tool without an entry in toolOutput gives
    std::vector<std::string> toolCalls;
    std::vector<int> factToolTimeouts;              // the time-out of each fact tool run, in order
    std::set<std::string> processes;
    uint64_t now = 1000000;
    // The wireless-extension answers of an interface (for a link in `links`).
    struct Extensions {
        unsigned char accessPoint[6] = {};
        bool answersAccessPoint = true;
        std::string essid;            // the bytes the driver copies
        int essidLength = -1;         // the length it reports; -1: essid's size
        bool answersEssid = true;
        int32_t frequencyMantissa = 0;
        int16_t frequencyExponent = 0;
        bool answersFrequency = true;
        int32_t bitRate = 0;          // bit/s
        bool answersBitRate = true;
        int maxQuality = 70;
        int maxLevel = 0;
        bool answersRange = true;
    };
    std::map<std::string, Extensions> extensions;   // interfaces with wireless extensions
    int noExtensionsError = ENOTTY;                  // what the others answer
    std::map<std::string, std::vector<uint8_t>> stations;  // nl80211 station attributes
    int noStationError = ENOENT;                     // what the others answer
    std::vector<std::string> kernelCalls;            // "SIOCGIWAP wlan0", "station wlan0", ...
    int keyLoads = 0;        // interfaceKeys calls: one load of the configuration file each
    int singleKeyReads = 0;  // agentInfo and agentInfoArray calls

    FakeInterfaceSystem() {
        current() = this;
        setInterfaceSystem(&RECORD);
    }
    ~FakeInterfaceSystem() {
        setInterfaceSystem(nullptr);
        current() = nullptr;
    }
    FakeInterfaceSystem(const FakeInterfaceSystem&) = delete;
    FakeInterfaceSystem& operator=(const FakeInterfaceSystem&) = delete;

    // A wired (or, with `isWireless`, wireless) interface, up with an IPv4 address
    // unless told otherwise.
    void addInterface(const std::string& name, bool isWireless, bool up, const std::string& ipv4 = "") {
        Link link;
        link.name = name;
        if (!up) link.flags &= ~static_cast<unsigned>(IFF_RUNNING);
        links.push_back(link);
        if (isWireless) wireless.insert(name);
        if (!ipv4.empty()) addresses.push_back({name, ipv4, "255.255.255.0"});
    }

    Link* link(const std::string& name) {
        for (Link& l : links) {
            if (l.name == name) return &l;
        }
        return nullptr;
    }

private:
    static FakeInterfaceSystem*& current() {
        static FakeInterfaceSystem* instance = nullptr;
        return instance;
    }
    static FakeInterfaceSystem& self() { return *current(); }

    static int listLinks(KernelLink* out, int capacity) {
        if (self().listFails) {
            errno = ENOBUFS;
            return -1;
        }
        int stored = 0;
        for (const Link& l : self().links) {
            if (stored >= capacity) break;
            KernelLink& k = out[stored++];
            k = KernelLink{};
            std::snprintf(k.name, sizeof k.name, "%s", l.name.c_str());
            std::snprintf(k.master, sizeof k.master, "%s", l.master.c_str());
            k.flags = l.flags;
        }
        return stored;
    }

    static LinkFlagsResult linkFlags(const char* name, unsigned* flags) {
        if (self().noControlSocket) {
            errno = EMFILE;
            return LINK_FLAGS_NO_SOCKET;
        }
        for (const Link& l : self().links) {
            if (l.name == name) {
                *flags = l.flags;
                return LINK_FLAGS_READ;
            }
        }
        errno = ENODEV;
        return LINK_FLAGS_NOT_READ;
    }

    struct Entry {
        ifaddrs entry;
        sockaddr_storage address;
        sockaddr_storage netmask;
        char name[IF_NAMESIZE];
    };

    static void fill(sockaddr_storage* storage, const std::string& text, uint32_t scope) {
        *storage = sockaddr_storage{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_scope_id = scope;
        }
    }

    static int getAddresses(ifaddrs** out) {
        const std::vector<Address>& list = self().addresses;
        *out = nullptr;
        if (list.empty()) return 0;
        auto* entries = static_cast<Entry*>(std::calloc(list.size(), sizeof(Entry)));
        for (size_t i = 0; i < list.size(); ++i) {
            Entry& e = entries[i];
            std::snprintf(e.name, sizeof e.name, "%s", list[i].interface.c_str());
            fill(&e.address, list[i].address, list[i].scope);
            fill(&e.netmask, list[i].netmask, 0);
            e.entry.ifa_name = e.name;
            e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
            e.entry.ifa_netmask = list[i].netmask.empty() ? nullptr : reinterpret_cast<sockaddr*>(&e.netmask);
            e.entry.ifa_next = i + 1 < list.size() ? &entries[i + 1].entry : nullptr;
        }
        *out = &entries[0].entry;
        return 0;
    }

    static void freeAddresses(ifaddrs* list) { std::free(reinterpret_cast<Entry*>(list)); }

    static int statPath(const char* path, struct stat* status) {
        std::string text = path;
        const std::string prefix = "/sys/class/net/";
        const std::string suffix = "/wireless";
        if (text.rfind(prefix, 0) == 0 && text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string name = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
            if (self().wireless.count(name) != 0) {
                *status = {};
                status->st_mode = S_IFDIR | 0755;
                return 0;
            }
        }
        if (self().files.count(text) != 0) {
            *status = {};
            status->st_mode = S_IFREG | 0644;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }

    static int advertisesGigabit(const char* name) {
        if (self().noControlSocket) {
            errno = EMFILE;
            return -1;
        }
        return self().gigabit.count(name) != 0 ? 1 : 0;
    }

    static int linkMTU(const char* name, int* mtu) {
        *mtu = self().link(name) != nullptr ? 1500 : 0;
        return 0;
    }

    static FILE* openFile(const char* path) {
        auto found = self().files.find(path);
        if (found == self().files.end()) {
            errno = ENOENT;
            return nullptr;
        }
        return openCopy(found->second);
    }

    // An anonymous temporary file with the content, so that the stream owns its data.
    static FILE* openCopy(const std::string& content) {
        FILE* file = tmpfile();
        if (file == nullptr) return nullptr;
        std::fwrite(content.data(), 1, content.size(), file);
        std::rewind(file);
        return file;
    }

    static void globFiles(const char* pattern, std::vector<std::string>* paths) {
        // Only the prefix and suffix around the single "*name*" of the patterns in use.
        std::string text = pattern;
        size_t star = text.find('*');
        size_t last = text.rfind('*');
        for (const auto& file : self().files) {
            const std::string& path = file.first;
            if (star == std::string::npos || last == star) continue;
            std::string head = text.substr(0, star);
            std::string middle = text.substr(star + 1, last - star - 1);
            std::string tail = text.substr(last + 1);
            if (path.rfind(head, 0) == 0 && path.size() >= head.size() + tail.size() &&
                path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
                path.find(middle, head.size()) != std::string::npos) {
                paths->push_back(path);
            }
        }
    }

    static uint64_t nowMilliseconds() { return self().now; }

    static int processRunning(const char* text) { return self().processes.count(text) != 0 ? 1 : 0; }

    static int runTool(const std::vector<std::string>& argv, bool, std::string* output) {
        std::string key;
        for (const std::string& arg : argv) key += (key.empty() ? "" : " ") + arg;
        self().toolCalls.push_back(key);
        auto found = self().toolOutput.find(key);
        if (output != nullptr) *output = found != self().toolOutput.end() ? found->second : "";
        return found != self().toolOutput.end() ? 0 : self().silentToolStatus;
    }

    // Fact tools are recorded and answered as other tools, with their time-out beside.
    static int runFactTool(const std::vector<std::string>& argv, bool mergeStderr, int timeoutSeconds,
                           std::string* output) {
        self().factToolTimeouts.push_back(timeoutSeconds);
        return runTool(argv, mergeStderr, output);
    }

    static int agentInfo(char* buffer, const char* key, size_t size) {
        ++self().singleKeyReads;
        return configValue(buffer, key, size);
    }

    static int agentInfoArray(char** array, const char* key, int lengthLimit, int elementLimit) {
        ++self().singleKeyReads;
        return configArray(array, key, lengthLimit, elementLimit);
    }

    static int configValue(char* buffer, const char* key, size_t size) {
        if (self().configResult != 0) return self().configResult;
        auto found = self().config.find(key);
        if (found == self().config.end()) return 0;
        if (found->second.size() >= size) return -5;
        std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
        return 0;
    }

    static int configArray(char** array, const char* key, int lengthLimit, int elementLimit) {
        if (self().configResult != 0) return self().configResult;
        if (std::string(key) != "interfaces") return 0;
        for (int i = 0; i < elementLimit && i < static_cast<int>(self().interfacesKey.size()); ++i) {
            if (static_cast<int>(self().interfacesKey[i].size()) < lengthLimit) {
                array[i] = strdup(self().interfacesKey[i].c_str());
            }
        }
        return 0;
    }

    static void interfaceKeys(InterfaceKeys* keys) {
        ++self().keyLoads;
        *keys = InterfaceKeys{};
        keys->controlResult = configValue(keys->control, "control_interface", sizeof keys->control);
        keys->testResult = configValue(keys->test, "test_interface", sizeof keys->test);
        char* entries[INTERFACE_NUM_MAX] = {};
        keys->interfacesResult =
            configArray(entries, "interfaces", static_cast<int>(INTERFACE_NAME_SIZE), INTERFACE_NUM_MAX);
        for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
            if (entries[i] != nullptr) std::snprintf(keys->interfaces[i], INTERFACE_NAME_SIZE, "%s", entries[i]);
            std::free(entries[i]);
        }
    }

    static int agentModel(char* model) {
        std::snprintf(model, 50, "%s", self().model.c_str());
        return 0;
    }

    static int accessPointBSSID(char* bssid, const char*) {
        std::snprintf(bssid, 19, "%s", "aa:bb:cc:dd:ee:ff");
        return 0;
    }

    static unsigned linkIndex(const char* name) {
        for (size_t i = 0; i < self().links.size(); ++i) {
            if (self().links[i].name == name) return static_cast<unsigned>(i + 1);
        }
        return 0;
    }

    static const char* requestName(unsigned long code) {
        switch (code) {
            case SIOCGIWNAME: return "SIOCGIWNAME";
            case SIOCGIWAP: return "SIOCGIWAP";
            case SIOCGIWESSID: return "SIOCGIWESSID";
            case SIOCGIWFREQ: return "SIOCGIWFREQ";
            case SIOCGIWRATE: return "SIOCGIWRATE";
            case SIOCGIWRANGE: return "SIOCGIWRANGE";
            default: return "SIOCGIW?";
        }
    }

    static int wirelessRequest(const char* name, unsigned long code, iwreq* request) {
        self().kernelCalls.push_back(std::string(requestName(code)) + " " + name);
        auto found = self().extensions.find(name);
        if (found == self().extensions.end()) {
            errno = self().noExtensionsError;
            return -1;
        }
        const Extensions& e = found->second;
        auto answer = [](bool answers) {
            if (!answers) errno = EINVAL;
            return answers ? 0 : -1;
        };
        switch (code) {
            case SIOCGIWNAME:
                std::snprintf(request->u.name, sizeof request->u.name, "IEEE 802.11");
                return 0;
            case SIOCGIWAP:
                std::memcpy(request->u.ap_addr.sa_data, e.accessPoint, sizeof e.accessPoint);
                return answer(e.answersAccessPoint);
            case SIOCGIWESSID: {
                size_t copied = std::min<size_t>(e.essid.size(), request->u.essid.length);
                std::memcpy(request->u.essid.pointer, e.essid.data(), copied);
                request->u.essid.length = static_cast<uint16_t>(e.essidLength >= 0 ? e.essidLength : e.essid.size());
                return answer(e.answersEssid);
            }
            case SIOCGIWFREQ:
                request->u.freq.m = e.frequencyMantissa;
                request->u.freq.e = e.frequencyExponent;
                return answer(e.answersFrequency);
            case SIOCGIWRATE:
                request->u.bitrate.value = e.bitRate;
                return answer(e.answersBitRate);
            case SIOCGIWRANGE: {
                auto* range = static_cast<iw_range*>(request->u.data.pointer);
                range->max_qual.qual = static_cast<uint8_t>(e.maxQuality);
                range->max_qual.level = static_cast<uint8_t>(e.maxLevel);
                return answer(e.answersRange);
            }
            default:
                errno = EOPNOTSUPP;
                return -1;
        }
    }

    static int stationAttributes(const char* name, std::vector<uint8_t>* attributes) {
        self().kernelCalls.push_back(std::string("station ") + name);
        auto found = self().stations.find(name);
        if (found == self().stations.end()) {
            attributes->clear();
            errno = self().noStationError;
            return -1;
        }
        *attributes = found->second;
        return 0;
    }

    static inline const InterfaceSystem RECORD = {
        listLinks,      linkFlags,      getAddresses,     freeAddresses, statPath,   advertisesGigabit,
        linkMTU,        openFile,       globFiles,        nowMilliseconds, processRunning, runTool, runFactTool,
        agentInfo,      agentInfoArray, interfaceKeys,    agentModel,       accessPointBSSID,
        linkIndex,      wirelessRequest, stationAttributes,
    };
};

// A global state record made while a fake system is installed; released at scope exit.
class StateUnderTest {
public:
    StateUnderTest() : state_(globalThreadStateInit()) {}
    ~StateUnderTest() { globalThreadStateDestroy(state_); }
    StateUnderTest(const StateUnderTest&) = delete;
    StateUnderTest& operator=(const StateUnderTest&) = delete;
    GlobalThreadState* get() const { return state_; }
    const InterfaceInfo& slot(int i) const { return state_->interfacesInfo[i]; }

private:
    GlobalThreadState* state_;
};
