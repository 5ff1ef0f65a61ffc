#include "interfaces/interface_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/stop_signal.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/wifi_kernel.h"
#include "interfaces/wifi_link.h"

namespace {

// ---- Interface list over rtnetlink.

constexpr size_t NETLINK_BUFFER_SIZE = 32768;

struct DumpedLink {
    int index;
    unsigned flags;
    int masterIndex;
    char name[IF_NAMESIZE];
};

// Reads one RTM_NEWLINK message into `link`; false when it carries no name.
bool parseLink(const nlmsghdr* header, DumpedLink* link) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
    if (length < 0) return false;
    *link = DumpedLink{info->ifi_index, info->ifi_flags, 0, {}};
    bool named = false;
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        size_t payload = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == IFLA_IFNAME && payload > 0) {
            size_t copy = std::min(payload, sizeof link->name - 1);
            std::memcpy(link->name, RTA_DATA(attribute), copy);
            link->name[copy] = '\0';
            named = link->name[0] != '\0';
        } else if (attribute->rta_type == IFLA_MASTER && payload >= sizeof(uint32_t)) {
            uint32_t master = 0;
            std::memcpy(&master, RTA_DATA(attribute), sizeof master);
            link->masterIndex = static_cast<int>(master);
        }
    }
    return named;
}

// One RTM_GETLINK dump: 0 with every link, or -1 with errno set.
int dumpLinks(std::vector<DumpedLink>* links) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    std::vector<char> buffer(NETLINK_BUFFER_SIZE);
    for (;;) {
        ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            int error = received < 0 ? errno : EPROTO;
            close(fd);
            errno = error;
            return -1;
        }
        int length = static_cast<int>(received);
        // NLMSG_OK compares the header's unsigned length with the int one (clang's -Wsign-compare).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
#pragma GCC diagnostic pop
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return 0;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                close(fd);
                errno = error->error != 0 ? -error->error : EPROTO;
                return -1;
            }
            DumpedLink link;
            if (header->nlmsg_type == RTM_NEWLINK && parseLink(header, &link)) links->push_back(link);
        }
    }
}

int listLinksKernel(KernelLink* links, int capacity) {
    std::vector<DumpedLink> dumped;
    if (dumpLinks(&dumped) != 0) return -1;
    std::stable_sort(dumped.begin(), dumped.end(),
                     [](const DumpedLink& a, const DumpedLink& b) { return a.index < b.index; });
    int stored = 0;
    for (const DumpedLink& link : dumped) {
        if (stored >= capacity) break;
        KernelLink& out = links[stored++];
        out = KernelLink{};
        std::memcpy(out.name, link.name, sizeof out.name);
        out.flags = link.flags;
        for (const DumpedLink& master : dumped) {
            if (link.masterIndex != 0 && master.index == link.masterIndex) {
                std::memcpy(out.master, master.name, sizeof out.master);
            }
        }
    }
    return stored;
}

// ---- Requests on a control socket.

// A datagram socket of family AF_INET for interface requests, closed on scope exit.
class ControlSocket {
public:
    ControlSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~ControlSocket() {
        if (fd_ >= 0) {
            int error = errno;
            close(fd_);
            errno = error;
        }
    }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    // ioctl with the interface `name` in the request; false when the name does not fit.
    int request(unsigned long code, const char* name, ifreq* request) const {
        size_t length = strnlen(name, IF_NAMESIZE);
        if (length >= IF_NAMESIZE) {
            errno = ENODEV;
            return -1;
        }
        std::memcpy(request->ifr_name, name, length + 1);
        return ioctl(fd_, code, request);
    }

private:
    int fd_;
};

LinkFlagsResult linkFlagsKernel(const char* name, unsigned* flags) {
    ControlSocket control;
    if (!control.ok()) return LINK_FLAGS_NO_SOCKET;
    ifreq request = {};
    if (control.request(SIOCGIFFLAGS, name, &request) != 0) return LINK_FLAGS_NOT_READ;
    *flags = static_cast<unsigned short>(request.ifr_flags);
    return LINK_FLAGS_READ;
}

// Link modes whose ethtool names hold "1000": the 1000, 10000 and 100000 Mb/s modes.
constexpr int GIGABIT_MODE_BITS[] = {
    ETHTOOL_LINK_MODE_1000baseT_Half_BIT,      ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseT_Full_BIT,     ETHTOOL_LINK_MODE_1000baseKX_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT,   ETHTOOL_LINK_MODE_10000baseKR_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseR_FEC_BIT,      ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT,  ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT, ETHTOOL_LINK_MODE_1000baseX_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseCR_Full_BIT,    ETHTOOL_LINK_MODE_10000baseSR_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseLR_Full_BIT,    ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseER_Full_BIT,    ETHTOOL_LINK_MODE_100000baseKR2_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseSR2_Full_BIT,  ETHTOOL_LINK_MODE_100000baseCR2_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseLR2_ER2_FR2_Full_BIT, ETHTOOL_LINK_MODE_100000baseDR2_Full_BIT,
    ETHTOOL_LINK_MODE_1000baseT1_Full_BIT,     ETHTOOL_LINK_MODE_100000baseKR_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseSR_Full_BIT,   ETHTOOL_LINK_MODE_100000baseLR_ER_FR_Full_BIT,
    ETHTOOL_LINK_MODE_100000baseCR_Full_BIT,   ETHTOOL_LINK_MODE_100000baseDR_Full_BIT,
};

// Largest mask the kernel may describe: 127 32-bit words.
constexpr int LINK_MODE_MASK_WORDS_MAX = 127;

bool hasGigabitMode(const uint32_t* mask, int words) {
    for (int bit : GIGABIT_MODE_BITS) {
        if (bit / 32 < words && (mask[bit / 32] & (1u << (bit % 32))) != 0) return true;
    }
    return false;
}

int advertisesGigabitKernel(const char* name) {
    ControlSocket control;
    if (!control.ok()) return -1;
    // ETHTOOL_GLINKSETTINGS: a first request learns the mask size, the second reads.
    alignas(ethtool_link_settings) unsigned char buffer[sizeof(ethtool_link_settings) +
                                                        3 * LINK_MODE_MASK_WORDS_MAX * sizeof(uint32_t)] = {};
    auto* settings = reinterpret_cast<ethtool_link_settings*>(buffer);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    ifreq request = {};
    request.ifr_data = reinterpret_cast<char*>(buffer);
    if (control.request(SIOCETHTOOL, name, &request) == 0 && settings->link_mode_masks_nwords < 0) {
        int words = -settings->link_mode_masks_nwords;
        if (words > LINK_MODE_MASK_WORDS_MAX) return 0;
        std::memset(buffer, 0, sizeof buffer);
        settings->cmd = ETHTOOL_GLINKSETTINGS;
        settings->link_mode_masks_nwords = static_cast<int8_t>(words);
        if (control.request(SIOCETHTOOL, name, &request) == 0 && settings->link_mode_masks_nwords == words) {
            const auto* masks = reinterpret_cast<const uint32_t*>(buffer + sizeof(ethtool_link_settings));
            return hasGigabitMode(masks + words, words) ? 1 : 0;  // supported, advertising, peer
        }
        return 0;
    }
    // Drivers without link settings may still answer the older request.
    ethtool_cmd legacy = {};
    legacy.cmd = ETHTOOL_GSET;
    request = ifreq{};
    request.ifr_data = reinterpret_cast<char*>(&legacy);
    if (control.request(SIOCETHTOOL, name, &request) != 0) return 0;
    uint32_t advertising = legacy.advertising;
    return hasGigabitMode(&advertising, 1) ? 1 : 0;
}

int linkMTUKernel(const char* name, int* mtu) {
    ControlSocket control;
    if (!control.ok()) return -1;
    ifreq request = {};
    *mtu = control.request(SIOCGIFMTU, name, &request) == 0 ? request.ifr_mtu : 0;
    return 0;
}

// ---- Files, processes and tools.

// Kernel files are read as they are; the settings files read back (interfaces, DHCP and
// resolver settings) only when they are regular files, opened without blocking.
FILE* openFileSystem(const char* path) {
    if (std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/sys/", 5) == 0) return std::fopen(path, "re");
    return openStateStream(path, "readTextLines");
}

void globFilesSystem(const char* pattern, std::vector<std::string>* paths) {
    glob_t found = {};
    if (glob(pattern, 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths->emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
}

uint64_t nowMillisecondsSystem() { return getMonotonicMs(); }

// A process's command line as ps prints it: arguments joined by blanks, or the
// name in brackets for a kernel thread.
std::string processCommandLine(const char* pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[4096];
        ssize_t got = read(fd, chunk, sizeof chunk);
        close(fd);
        for (ssize_t i = 0; i < got; ++i) text += chunk[i] == '\0' ? ' ' : chunk[i];
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
    std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char name[64];
    ssize_t got = read(fd, name, sizeof name - 1);
    close(fd);
    if (got <= 0) return text;
    if (name[got - 1] == '\n') --got;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict, its bug 105651)
    // about "[" + std::string(...).
    std::string shown(1, '[');
    shown.append(name, static_cast<size_t>(got));
    shown.push_back(']');
    return shown;
}

int processRunningSystem(const char* text) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string line = processCommandLine(entry->d_name);
        if (line.find(text) != std::string::npos && line.find("grep") == std::string::npos) {
            found = 1;
            break;
        }
    }
    closedir(proc);
    return found;
}

std::atomic<GlobalThreadState*> factToolStopState{nullptr};

int runToolSystem(const std::vector<std::string>& argv, bool mergeStderr, std::string* output) {
    CommandOptions options;
    options.mergeStderr = mergeStderr;
    // No bound of its own (ifup may wait long for a lease), but the agent's stop ends it,
    // and once the agent is stopping no such tool begins.
    options.stop = toolStopCheck();
    if (options.stop && options.stop()) {
        if (output != nullptr) output->clear();
        return COMMAND_STOPPED;
    }
    return runCommand(argv, options, output);
}

int runFactToolSystem(const std::vector<std::string>& argv, bool mergeStderr, int timeoutSeconds,
                      std::string* output) {
    CommandOptions options;
    options.mergeStderr = mergeStderr;
    options.timeoutSeconds = timeoutSeconds;
    if (GlobalThreadState* gts = factToolStopState.load(std::memory_order_acquire); gts != nullptr) {
        options.stop = [gts] { return threadsMustStop(gts, "runFactTool"); };
        // Once the agent stops, the facts still asked for are not worth a tool.
        if (options.stop()) {
            if (output != nullptr) output->clear();
            return COMMAND_STOPPED;
        }
    }
    return runCommand(argv, options, output);
}

int agentInfoProd(char* buffer, const char* key, size_t size) {
    return getAgentInfo(buffer, key, size, INTERFACE_KEYS_ENVIRONMENT, false);
}

int agentInfoArrayProd(char** array, const char* key, int lengthLimit, int elementLimit) {
    return getAgentInfoArray(array, key, lengthLimit, elementLimit, INTERFACE_KEYS_ENVIRONMENT, false);
}

constexpr const char* CONTROL_INTERFACE_KEY = "control_interface";
constexpr const char* TEST_INTERFACE_KEY = "test_interface";
constexpr const char* INTERFACES_KEY = "interfaces";

void interfaceKeysProd(InterfaceKeys* keys) {
    *keys = InterfaceKeys{};
    json_t* root = nullptr;
    int loaded = loadAgentInfo(&root, INTERFACE_KEYS_ENVIRONMENT);
    if (loaded != 0) {
        keys->controlResult = keys->testResult = keys->interfacesResult = loaded;
        return;
    }
    keys->controlResult = readAgentInfoMember(keys->control, CONTROL_INTERFACE_KEY, sizeof keys->control, root,
                                              "getAgentInfo", false);
    keys->testResult = readAgentInfoMember(keys->test, TEST_INTERFACE_KEY, sizeof keys->test, root, "getAgentInfo", false);
    char* entries[INTERFACE_NUM_MAX] = {};
    keys->interfacesResult = readAgentInfoArrayMember(entries, INTERFACES_KEY, static_cast<int>(INTERFACE_NAME_SIZE),
                                                      INTERFACE_NUM_MAX, root, false);
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        if (entries[i] != nullptr) std::snprintf(keys->interfaces[i], INTERFACE_NAME_SIZE, "%s", entries[i]);
        std::free(entries[i]);
    }
    json_decref(root);
}

const InterfaceSystem REAL_SYSTEM = {
    listLinksKernel,
    linkFlagsKernel,
    getifaddrs,
    freeifaddrs,
    stat,
    advertisesGigabitKernel,
    linkMTUKernel,
    openFileSystem,
    globFilesSystem,
    nowMillisecondsSystem,
    processRunningSystem,
    runToolSystem,
    runFactToolSystem,
    agentInfoProd,
    agentInfoArrayProd,
    interfaceKeysProd,
    getAgentModel,
    getAccessPointBSSID,
    linkIndexKernel,
    wirelessRequestKernel,
    stationAttributesKernel,
};

std::atomic<const InterfaceSystem*> currentSystem{&REAL_SYSTEM};

}  // namespace

void setFactToolStop(GlobalThreadState* globalThreadState) {
    factToolStopState.store(globalThreadState, std::memory_order_release);
}

std::function<bool()> toolStopCheck() {
    GlobalThreadState* gts = factToolStopState.load(std::memory_order_acquire);
    if (gts == nullptr) return {};
    // A stop signal during the start-up ends the tools the start-up runs, before the
    // router can begin the shutdown.
    return [gts] { return stopSignalReceived() || agentIsStopping(gts, "runTool"); };
}

const InterfaceSystem& realInterfaceSystem() { return REAL_SYSTEM; }

const InterfaceSystem& interfaceSystem() { return *currentSystem.load(std::memory_order_acquire); }

void setInterfaceSystem(const InterfaceSystem* system) {
    currentSystem.store(system != nullptr ? system : &REAL_SYSTEM, std::memory_order_release);
}
