#pragma once

// Where the interface code meets the system: the paths and tool names it uses, the
// build-time endpoints of the public-address lookup, and one record of functions
// through which every fact is read (kernel, files, configuration, outside tools).
// The record can be replaced as a whole, so that the selection rules and parsers
// above it run against a fake system in the unit tests.

#include <net/if.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/interface_names.h"

struct GlobalThreadState;
struct ifaddrs;
struct iwreq;

// ---- Paths and tools.

inline constexpr const char* SYSFS_NET_PATH_FORMAT = "/sys/class/net/%s/%s";  // interface, entry
inline constexpr const char* SYSFS_WIRELESS_ENTRY = "wireless";
inline constexpr const char* SYSFS_RX_BYTES_ENTRY = "statistics/rx_bytes";
inline constexpr const char* SYSFS_TX_BYTES_ENTRY = "statistics/tx_bytes";
inline constexpr const char* DHCLIENT_LEASE_FORMAT = "/var/lib/dhcp/dhclient.%s.leases";
inline constexpr const char* DHCLIENT6_LEASE_FORMAT = "/var/lib/dhcp/dhclient6.%s.leases";
inline constexpr const char* NETWORK_INTERFACES_FILE = "/etc/network/interfaces";
inline constexpr const char* DHCPCD_CONF_FILE = "/etc/dhcpcd.conf";
inline constexpr const char* RESOLV_CONF_FILE = "/etc/resolv.conf";
inline constexpr const char* SYSTEMD_NETWORK_GLOB_FORMAT = "/etc/systemd/network/*%s*.network";
inline constexpr const char* SYSTEMD_NETWORKD_PROCESS = "systemd-networkd";
inline constexpr const char* NETWORK_MANAGER_PROCESS = "NetworkManager";

inline constexpr const char* TOOL_IP = "ip";
inline constexpr const char* TOOL_ETHTOOL = "ethtool";
inline constexpr const char* TOOL_IWGETID = "iwgetid";
inline constexpr const char* TOOL_LSUSB = "lsusb";
inline constexpr const char* TOOL_NMCLI = "nmcli";
inline constexpr const char* TOOL_CURL = "curl";
inline constexpr const char* TOOL_DIG = "dig";

// The public-address lookup: an HTTP echo service that answers with the asker's
// address (and has a "/forwarded" path), and a resolver with a name that resolves to
// the asker's own address. Chosen at build time (CMakeLists.txt).
#if !defined(QV_EXTERNAL_IP_SERVICE) || !defined(QV_EXTERNAL_IP_RESOLVER) || !defined(QV_EXTERNAL_IP_NAME)
#error "the public-address lookup endpoints are set by the build (QV_EXTERNAL_IP_*)"
#endif
inline constexpr const char* EXTERNAL_IP_SERVICE = QV_EXTERNAL_IP_SERVICE;
inline constexpr const char* EXTERNAL_IP_FORWARDED_PATH = "/forwarded";
inline constexpr const char* EXTERNAL_IP_RESOLVER = QV_EXTERNAL_IP_RESOLVER;
inline constexpr const char* EXTERNAL_IP_NAME = QV_EXTERNAL_IP_NAME;
inline constexpr int EXTERNAL_IP_CURL_SECONDS = 10;
// dig's own bound on its query (seconds per try, tries), and the bound of its whole
// run, which also covers its lookup of the resolver's name.
inline constexpr int EXTERNAL_IP_DIG_TRY_SECONDS = 3;
inline constexpr int EXTERNAL_IP_DIG_TRIES = 2;
inline constexpr int EXTERNAL_IP_DIG_SECONDS = EXTERNAL_IP_CURL_SECONDS;

// The configuration file whose interface keys count, whatever the agent's environment.
inline constexpr const char* INTERFACE_KEYS_ENVIRONMENT = "prod";

// ---- Kernel facts.

// One network interface as the kernel lists it.
struct KernelLink {
    char name[IF_NAMESIZE];
    unsigned flags;                 // IFF_*
    char master[IF_NAMESIZE];       // name of its master device, empty when none
};

// How reading an interface's flags went.
enum LinkFlagsResult {
    LINK_FLAGS_READ = 0,
    LINK_FLAGS_NO_SOCKET = 1,       // no control socket (errno set)
    LINK_FLAGS_NOT_READ = 2,        // the request failed (errno set)
};

// The configuration's interface keys, read with one load of the file, each with the
// result getAgentInfo (getAgentInfoArray for "interfaces") gives for it; a key that was
// not read is "".
struct InterfaceKeys {
    char control[INTERFACE_NAME_SIZE];                      // "control_interface"
    int controlResult;
    char test[INTERFACE_NAME_SIZE];                         // "test_interface"
    int testResult;
    char interfaces[INTERFACE_NUM_MAX][INTERFACE_NAME_SIZE];  // "interfaces", "" where skipped
    int interfacesResult;
};

// Every way the interface code reads the system. All members are set.
struct InterfaceSystem {
    // The interfaces of the agent's network namespace in index order (the order
    // "ip link show" prints): the number stored (at most `capacity`), or -1 with
    // errno set.
    int (*listLinks)(KernelLink* links, int capacity);
    // SIOCGIFFLAGS for `name` (at most IF_NAMESIZE - 1 characters).
    LinkFlagsResult (*linkFlags)(const char* name, unsigned* flags);
    // getifaddrs / freeifaddrs.
    int (*getAddresses)(struct ifaddrs** addresses);
    void (*freeAddresses)(struct ifaddrs* addresses);
    // stat(2).
    int (*statPath)(const char* path, struct stat* status);
    // Whether the link advertises a mode whose name holds "1000" (1000baseT/Full,
    // 10000baseT/Full, ...): 1 or 0 (also when the driver reports no modes); -1 when
    // no control socket can be had (errno set).
    int (*advertisesGigabit)(const char* name);
    // The link's MTU: 0 with it; 0 with 0 when the link cannot be asked; -1 when no
    // control socket can be had (errno set).
    int (*linkMTU)(const char* name, int* mtu);
    // fopen(path, "r"); a file outside /proc and /sys only when it is a regular file.
    FILE* (*openFile)(const char* path);
    // The paths that match a glob pattern, sorted; none when nothing matches.
    void (*globFiles)(const char* pattern, std::vector<std::string>* paths);
    // Milliseconds on the monotonic clock: what spans are measured with (rates, the
    // scan's length and its guard), never a time of day.
    uint64_t (*nowMilliseconds)();
    // 1 when a running process's command line holds `text` (and not "grep"), 0 when
    // none does, -1 when the process list cannot be read.
    int (*processRunning)(const char* text);
    // Runs a program without a shell (argv[0] is searched in PATH); `output` receives
    // what it printed on stdout (and stderr when merged). The exit status, or a
    // negative COMMAND_* code. No bound of its own; the agent's stop (setFactToolStop: the
    // orderly shutdown's beginning) ends it within a second (COMMAND_STOPPED), and once
    // the agent is stopping it runs nothing.
    int (*runTool)(const std::vector<std::string>& argv, bool mergeStderr, std::string* output);
    // Runs a program that reads a fact (the interface facts and the configuration-state
    // report) as runTool does, ended by the agent's stop (setFactToolStop) within a
    // second and by `timeoutSeconds` (0: none). The exit status, or a negative COMMAND_*
    // code (COMMAND_STOPPED, COMMAND_TIMED_OUT).
    int (*runFactTool)(const std::vector<std::string>& argv, bool mergeStderr, int timeoutSeconds,
                       std::string* output);

    // ---- The agent's own settings.
    // getAgentInfo / getAgentInfoArray on the configuration file of environment "prod".
    int (*agentInfo)(char* buffer, const char* key, size_t size);
    int (*agentInfoArray)(char** array, const char* key, int lengthLimit, int elementLimit);
    // The three interface keys of that file with one load.
    void (*interfaceKeys)(InterfaceKeys* keys);
    // getAgentModel.
    int (*agentModel)(char* model);
    // getAccessPointBSSID.
    int (*accessPointBSSID)(char* bssid, const char* name);

    // ---- WiFi link facts from the kernel (/proc/net/wireless is read with openFile).
    // The interface's index, 0 when no interface has that name.
    unsigned (*linkIndex)(const char* name);
    // One wireless-extension request (SIOCGIW*) on `name`: 0, or -1 with errno set.
    int (*wirelessRequest)(const char* name, unsigned long code, struct iwreq* request);
    // The nl80211 attributes of the first station of `name` (a managed interface's access
    // point): 0 with them (none without a station), or -1 with errno set (ENOENT when the
    // kernel has no nl80211, ENODEV for an interface that is no nl80211 one).
    int (*stationAttributes)(const char* name, std::vector<uint8_t>* attributes);
};

// The system as it is.
const InterfaceSystem& realInterfaceSystem();

// The record in use: the real system unless replaced.
const InterfaceSystem& interfaceSystem();

// The agent's global state record whose stop ends the tools of the real system: the
// fact tools at the global thread state's stop, the others (runTool) once the orderly
// shutdown has begun (nullptr: none ends them). Set once at start, before any thread
// reads a fact or runs a tool.
void setFactToolStop(GlobalThreadState* globalThreadState);
// The stop check of the other tools: true once a stop signal has arrived or the orderly
// shutdown of that record has begun; empty before setFactToolStop.
std::function<bool()> toolStopCheck();

// Replaces the record in use (nullptr puts the real system back). The record must
// outlive its use; meant for tests, before any thread reads interface facts.
void setInterfaceSystem(const InterfaceSystem* system);
