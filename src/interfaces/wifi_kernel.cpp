#include "interfaces/wifi_kernel.h"

// <net/if.h> before the kernel's headers, which then leave out what glibc defines.
#include <net/if.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/locking.h"
#include "core/logging.h"
#include "interfaces/interface_system.h"
#include "interfaces/tool_output.h"

// ---- Decoders.

void formatAccessPointAddress(const unsigned char address[6], char* text) {
    std::snprintf(text, WIFI_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
}

bool decodeEssid(const char* bytes, size_t length, char* ssid) {
    ssid[0] = '\0';
    if (length > WIFI_SSID_SIZE - 1) return false;
    size_t kept = 0;
    while (kept < length && bytes[kept] != '\0' && bytes[kept] != '\n') ++kept;
    std::memcpy(ssid, bytes, kept);
    ssid[kept] = '\0';
    return true;
}

bool decodeWirelessFrequency(int32_t mantissa, int16_t exponent, WirelessFrequency* frequency) {
    constexpr int EXPONENT_MAX = 9;
    constexpr double CHANNEL_LIMIT = 1000;  // below it the value is a channel number
    if (mantissa < 0 || exponent > EXPONENT_MAX) return false;
    double value = mantissa;
    for (int i = 0; i < exponent; ++i) value *= 10;
    frequency->isChannel = value < CHANNEL_LIMIT;
    frequency->value = value;
    return true;
}

int channelOfFrequencyMHz(int mhz) {
    if (mhz == 2484) return 14;
    if (mhz > 2407 && mhz < 2484) return (mhz - 2407) / 5;
    if (mhz == 5935) return 2;
    if (mhz > 5950 && mhz <= 7115) return (mhz - 5950) / 5;
    if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
    if (mhz > 5000 && mhz <= 5950) return (mhz - 5000) / 5;
    if (mhz >= 58320 && mhz <= 70200) return (mhz - 56160) / 2160;
    return 0;
}

int channelOfWirelessFrequency(const WirelessFrequency& frequency) {
    if (frequency.isChannel) return static_cast<int>(frequency.value);
    return channelOfFrequencyMHz(static_cast<int>(std::lround(frequency.value / 1e6)));
}

void formatWirelessFrequency(const WirelessFrequency& frequency, char* text, size_t size) {
    std::snprintf(text, size, "%g", frequency.value);
}

bool decodeWirelessRate(int32_t bitsPerSecond, double* megabits) {
    if (bitsPerSecond <= 0) return false;
    *megabits = bitsPerSecond / 1e6;
    return true;
}

namespace {

// One /proc/net/wireless number: an integer with an optional "." (updated) after it.
bool readStatisticsNumber(const std::string& field, int low, int high, int* value, bool* updated) {
    const char* start = field.c_str();
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(start, &end, 10);
    if (end == start || errno != 0 || parsed < low || parsed > high) return false;
    *updated = *end == '.';
    if (*updated) ++end;
    if (*end != '\0') return false;
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace

StatisticsLine decodeWirelessStatistics(const std::vector<std::string>& lines, const char* name,
                                        WirelessStatistics* statistics) {
    size_t nameLength = std::strlen(name);
    for (const std::string& line : lines) {
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || line.compare(at, nameLength, name) != 0 ||
            line.compare(at + nameLength, 1, ":") != 0) {
            continue;
        }
        // status, link, level, noise, then the discarded-packet counters.
        std::vector<std::string> fields = blankFields(std::string_view(line).substr(at + nameLength + 1));
        WirelessStatistics read{};
        if (fields.size() < 4 ||
            !readStatisticsNumber(fields[1], 0, 255, &read.quality, &read.qualityUpdated) ||
            !readStatisticsNumber(fields[2], -256, 255, &read.level, &read.levelUpdated)) {
            return STATISTICS_BAD_LINE;
        }
        *statistics = read;
        return STATISTICS_READ;
    }
    return STATISTICS_NO_LINE;
}

bool formatLinkQuality(const WirelessStatistics& statistics, int maxQuality, char* text, size_t size) {
    // iwconfig gives "Link Quality=q/max" only beside a signal level and once updated.
    if (statistics.level == 0 || !statistics.qualityUpdated) return false;
    std::snprintf(text, size, "%d/%d", statistics.quality, maxQuality);
    return true;
}

bool formatSignalLevel(const WirelessStatistics& statistics, int maxLevel, char* text, size_t size) {
    constexpr int DBM_LOW_BYTE = 64;  // iwconfig's cut between positive and negative dBm bytes
    if (statistics.level == 0 || !statistics.levelUpdated) return false;
    if (statistics.level < 0) {
        std::snprintf(text, size, "%d", statistics.level);
    } else if (statistics.level > maxLevel) {
        // A level above the driver's own maximum is read as a dBm byte.
        std::snprintf(text, size, "%d", statistics.level >= DBM_LOW_BYTE ? statistics.level - 0x100 : statistics.level);
    } else {
        std::snprintf(text, size, "%d/%d", statistics.level, maxLevel);
    }
    return true;
}

int decodeStationAttributes(const uint8_t* data, size_t size, StationFacts* facts) {
    *facts = StationFacts{};
    constexpr size_t ATTRIBUTES_MAX = 1 << 16;
    if (size > ATTRIBUTES_MAX) return -1;
    // libnl reads the attributes in place: a copy aligned for their headers.
    std::vector<uint32_t> aligned((size + sizeof(uint32_t) - 1) / sizeof(uint32_t) + 1, 0);
    if (size > 0) std::memcpy(aligned.data(), data, size);
    auto* head = reinterpret_cast<nlattr*>(aligned.data());

    nla_policy top[NL80211_ATTR_MAX + 1] = {};
    top[NL80211_ATTR_STA_INFO].type = NLA_NESTED;
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attributes, NL80211_ATTR_MAX, head, static_cast<int>(size), top) < 0) return -1;
    if (attributes[NL80211_ATTR_STA_INFO] == nullptr) return 0;

    nla_policy station[NL80211_STA_INFO_MAX + 1] = {};
    station[NL80211_STA_INFO_SIGNAL].type = NLA_U8;
    station[NL80211_STA_INFO_TX_BITRATE].type = NLA_NESTED;
    nlattr* info[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(info, NL80211_STA_INFO_MAX, attributes[NL80211_ATTR_STA_INFO], station) < 0) return -1;

    nla_policy rate[NL80211_RATE_INFO_MAX + 1] = {};
    rate[NL80211_RATE_INFO_BITRATE].type = NLA_U16;
    rate[NL80211_RATE_INFO_BITRATE32].type = NLA_U32;
    nlattr* rateInfo[NL80211_RATE_INFO_MAX + 1] = {};
    if (info[NL80211_STA_INFO_TX_BITRATE] != nullptr &&
        nla_parse_nested(rateInfo, NL80211_RATE_INFO_MAX, info[NL80211_STA_INFO_TX_BITRATE], rate) < 0) {
        return -1;
    }

    if (info[NL80211_STA_INFO_SIGNAL] != nullptr) {
        facts->hasSignal = true;
        facts->signal = static_cast<int8_t>(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]));
    }
    // In 100 kbit/s: the 32-bit value where the kernel gives it, as iw prints it.
    uint32_t hundredKbits = 0;
    bool haveRate = false;
    if (rateInfo[NL80211_RATE_INFO_BITRATE32] != nullptr) {
        hundredKbits = nla_get_u32(rateInfo[NL80211_RATE_INFO_BITRATE32]);
        haveRate = true;
    } else if (rateInfo[NL80211_RATE_INFO_BITRATE] != nullptr) {
        hundredKbits = nla_get_u16(rateInfo[NL80211_RATE_INFO_BITRATE]);
        haveRate = true;
    }
    if (haveRate) {
        facts->hasTxBitRate = true;
        facts->txBitRate = hundredKbits / 10.0;
    }
    return 0;
}

// ---- The kernel.

unsigned linkIndexKernel(const char* name) { return if_nametoindex(name); }

int wirelessRequestKernel(const char* name, unsigned long code, struct iwreq* request) {
    size_t length = strnlen(name, IFNAMSIZ);
    if (length >= IFNAMSIZ) {
        errno = ENODEV;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::memcpy(request->ifr_name, name, length + 1);
    int result = ioctl(fd, code, request);
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

namespace {

// What one nl80211 station dump gathers.
struct StationDump {
    std::vector<uint8_t>* attributes;
    bool found;
    int error;  // the kernel's errno, 0 for none
};

int onStation(nl_msg* message, void* context) {
    auto* dump = static_cast<StationDump*>(context);
    if (dump->found) return NL_SKIP;
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
    const auto* data = reinterpret_cast<const uint8_t*>(genlmsg_attrdata(header, 0));
    int length = genlmsg_attrlen(header, 0);
    if (length > 0) dump->attributes->assign(data, data + length);
    dump->found = true;
    return NL_SKIP;
}

int onError(sockaddr_nl*, nlmsgerr* error, void* context) {
    static_cast<StationDump*>(context)->error = error->error < 0 ? -error->error : EPROTO;
    return NL_STOP;
}

// The nl80211 socket of one dump, released on scope exit.
class GenericNetlink {
public:
    GenericNetlink() : socket_(nl_socket_alloc()) {}
    ~GenericNetlink() {
        if (socket_ != nullptr) nl_socket_free(socket_);
    }
    GenericNetlink(const GenericNetlink&) = delete;
    GenericNetlink& operator=(const GenericNetlink&) = delete;
    nl_sock* get() const { return socket_; }

private:
    nl_sock* socket_;
};

}  // namespace

int stationAttributesKernel(const char* name, std::vector<uint8_t>* attributes) {
    attributes->clear();
    unsigned index = if_nametoindex(name);
    if (index == 0) {
        errno = ENODEV;
        return -1;
    }
    GenericNetlink netlink;
    if (netlink.get() == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (genl_connect(netlink.get()) < 0) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int family = genl_ctrl_resolve(netlink.get(), NL80211_GENL_NAME);
    if (family < 0) {
        errno = ENOENT;
        return -1;
    }
    nl_msg* message = nlmsg_alloc();
    if (message == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    StationDump dump{attributes, false, 0};
    bool built = genlmsg_put(message, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_STATION, 0) !=
                     nullptr &&
                 nla_put_u32(message, NL80211_ATTR_IFINDEX, index) == 0;
    int sent = built ? nl_send_auto(netlink.get(), message) : -1;
    nlmsg_free(message);
    if (sent < 0) {
        errno = EIO;
        return -1;
    }
    nl_socket_modify_cb(netlink.get(), NL_CB_VALID, NL_CB_CUSTOM, onStation, &dump);
    nl_socket_modify_err_cb(netlink.get(), NL_CB_CUSTOM, onError, &dump);
    int received = nl_recvmsgs_default(netlink.get());
    if (dump.error != 0) {
        attributes->clear();
        errno = dump.error;
        return -1;
    }
    if (received < 0 && !dump.found) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// ---- Which way each interface's facts are read.

namespace {

// The kernel interfaces the facts come from.
enum WiFiSource {
    SOURCE_EXTENSIONS = 0,  // SIOCGIW* requests (iwgetid, iwconfig)
    SOURCE_STATISTICS = 1,  // /proc/net/wireless (iwconfig's quality and level)
    SOURCE_STATION = 2,     // nl80211 station (iw link)
    SOURCE_COUNT = 3,
};

constexpr const char* SOURCE_NAMES[SOURCE_COUNT] = {"wireless-extension", "link-statistics", "nl80211 station"};

enum SourcePath : uint8_t { PATH_UNDECIDED = 0, PATH_KERNEL, PATH_TOOLS };

enum Probe { PROBE_KERNEL, PROBE_TOOLS, PROBE_UNKNOWN };

// Errors that say the interface or the kernel does not have the source at all.
bool lacksSource(int error) {
    return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOENT ||
           error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == ENOSYS;
}

Probe probeExtensions(const char* name) {
    iwreq request{};
    if (interfaceSystem().wirelessRequest(name, SIOCGIWNAME, &request) == 0) return PROBE_KERNEL;
    return lacksSource(errno) ? PROBE_TOOLS : PROBE_UNKNOWN;
}

Probe probeStatistics(const char* name) {
    std::vector<std::string> lines = readTextLines(PROC_NET_WIRELESS_PATH);
    WirelessStatistics statistics;
    return decodeWirelessStatistics(lines, name, &statistics) == STATISTICS_NO_LINE ? PROBE_TOOLS : PROBE_KERNEL;
}

Probe probeStation(const char* name) {
    std::vector<uint8_t> attributes;
    if (interfaceSystem().stationAttributes(name, &attributes) == 0) return PROBE_KERNEL;
    // A netlink device that is no nl80211 one answers ENODEV.
    return lacksSource(errno) || errno == ENODEV ? PROBE_TOOLS : PROBE_UNKNOWN;
}

constexpr Probe (*PROBES[SOURCE_COUNT])(const char*) = {probeExtensions, probeStatistics, probeStation};

struct InterfacePaths {
    char name[IF_NAMESIZE];
    unsigned index;
    SourcePath path[SOURCE_COUNT];
    bool logged[SOURCE_COUNT];  // the decision was logged at level 1
};

constexpr int REMEMBERED_INTERFACES = 4;
pthread_mutex_t pathsMutex = PTHREAD_MUTEX_INITIALIZER;
InterfacePaths remembered[REMEMBERED_INTERFACES];
int nextReplaced = 0;

// The record of `name`, made anew when the interface is new or was created again.
InterfacePaths* pathsOf(const char* name, unsigned index) {
    for (InterfacePaths& paths : remembered) {
        if (std::strncmp(paths.name, name, sizeof paths.name) != 0) continue;
        if (paths.index != index) paths = InterfacePaths{{}, index, {}, {}};
        std::snprintf(paths.name, sizeof paths.name, "%s", name);
        return &paths;
    }
    InterfacePaths& paths = remembered[nextReplaced];
    nextReplaced = (nextReplaced + 1) % REMEMBERED_INTERFACES;
    paths = InterfacePaths{{}, index, {}, {}};
    std::snprintf(paths.name, sizeof paths.name, "%s", name);
    return &paths;
}

// True when the facts of `source` are read from the kernel for `name`; decides on the
// first use. An interface the kernel does not know (yet) is left to the tools undecided.
// The decision is logged once, at the first use while the logging level shows it (the
// interface table is first read before the level is known).
bool fromKernel(const char* name, WiFiSource source) {
    constexpr const char* NAME = "wifiKernelPath";
    if (name == nullptr || strnlen(name, IF_NAMESIZE) >= IF_NAMESIZE) return false;
    unsigned index = interfaceSystem().linkIndex(name);
    if (index == 0) return false;
    LockGuard guard(&pathsMutex, NAME, __LINE__);
    if (!guard.held()) return false;
    InterfacePaths* paths = pathsOf(name, index);
    if (paths->path[source] == PATH_UNDECIDED) {
        Probe probe = PROBES[source](name);
        if (probe == PROBE_UNKNOWN) return false;
        paths->path[source] = probe == PROBE_KERNEL ? PATH_KERNEL : PATH_TOOLS;
    }
    int level = 0;
    if (!paths->logged[source] && getLoggingLevel(&level) == 0 && level >= LOG_LEVEL_VERBOSE >> 8) {
        paths->logged[source] = true;
        logPrint(LOG_LEVEL_VERBOSE, "%s: %s facts of \"%s\" are read %s\n", NAME, SOURCE_NAMES[source], name,
                 paths->path[source] == PATH_KERNEL ? "from the kernel" : "through the tools");
    }
    return paths->path[source] == PATH_KERNEL;
}

// The driver's maximum quality and level (SIOCGIWRANGE); false when it gives none.
bool readRange(const char* name, int* maxQuality, int* maxLevel) {
    iw_range range{};
    iwreq request{};
    request.u.data.pointer = &range;
    request.u.data.length = sizeof range;
    if (interfaceSystem().wirelessRequest(name, SIOCGIWRANGE, &request) != 0) return false;
    *maxQuality = range.max_qual.qual;
    *maxLevel = range.max_qual.level;
    return true;
}

// The interface's /proc/net/wireless values with the driver's maxima; false when one of
// them cannot be read.
bool readStatistics(const char* name, WirelessStatistics* statistics, int* maxQuality, int* maxLevel) {
    if (decodeWirelessStatistics(readTextLines(PROC_NET_WIRELESS_PATH), name, statistics) != STATISTICS_READ) {
        return false;
    }
    return readRange(name, maxQuality, maxLevel);
}

// The one station of the interface; false when it has none or its record does not parse.
bool readStation(const char* name, StationFacts* facts) {
    std::vector<uint8_t> attributes;
    if (interfaceSystem().stationAttributes(name, &attributes) != 0 || attributes.empty()) return false;
    return decodeStationAttributes(attributes.data(), attributes.size(), facts) == 0;
}

}  // namespace

KernelFact kernelAccessPointBSSID(const char* name, char* bssid) {
    if (!fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    iwreq request{};
    if (interfaceSystem().wirelessRequest(name, SIOCGIWAP, &request) != 0) return KERNEL_FACT_ABSENT;
    unsigned char address[6];
    std::memcpy(address, request.u.ap_addr.sa_data, sizeof address);
    formatAccessPointAddress(address, bssid);
    return KERNEL_FACT_READ;
}

KernelFact kernelAccessPointSSID(const char* name, char* ssid) {
    if (!fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    // Room for what a driver of any version may write: the SSID and a terminator.
    char bytes[IW_ESSID_MAX_SIZE + 2] = {};
    iwreq request{};
    request.u.essid.pointer = bytes;
    request.u.essid.length = IW_ESSID_MAX_SIZE + 1;
    if (interfaceSystem().wirelessRequest(name, SIOCGIWESSID, &request) != 0) return KERNEL_FACT_ABSENT;
    size_t length = request.u.essid.length;
    if (length > sizeof bytes) return KERNEL_FACT_ABSENT;
    if (!decodeEssid(bytes, length, ssid) || ssid[0] == '\0') return KERNEL_FACT_ABSENT;
    return KERNEL_FACT_READ;
}

KernelFact kernelFrequency(const char* name, WirelessFrequency* frequency) {
    if (!fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    iwreq request{};
    if (interfaceSystem().wirelessRequest(name, SIOCGIWFREQ, &request) != 0) return KERNEL_FACT_ABSENT;
    return decodeWirelessFrequency(request.u.freq.m, request.u.freq.e, frequency) ? KERNEL_FACT_READ
                                                                                    : KERNEL_FACT_ABSENT;
}

KernelFact kernelWirelessBitRate(const char* name, double* bitRate) {
    if (!fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    iwreq request{};
    if (interfaceSystem().wirelessRequest(name, SIOCGIWRATE, &request) != 0) return KERNEL_FACT_ABSENT;
    return decodeWirelessRate(request.u.bitrate.value, bitRate) ? KERNEL_FACT_READ : KERNEL_FACT_ABSENT;
}

KernelFact kernelLinkQualityText(const char* name, char* text, size_t size) {
    // The maximum comes from the wireless extensions: both sources must be the kernel's.
    if (!fromKernel(name, SOURCE_STATISTICS) || !fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    WirelessStatistics statistics;
    int maxQuality = 0;
    int maxLevel = 0;
    if (!readStatistics(name, &statistics, &maxQuality, &maxLevel)) return KERNEL_FACT_ABSENT;
    return formatLinkQuality(statistics, maxQuality, text, size) ? KERNEL_FACT_READ : KERNEL_FACT_ABSENT;
}

KernelFact kernelSignalLevelText(const char* name, char* text, size_t size) {
    if (!fromKernel(name, SOURCE_STATISTICS) || !fromKernel(name, SOURCE_EXTENSIONS)) return KERNEL_FACT_USE_TOOLS;
    WirelessStatistics statistics;
    int maxQuality = 0;
    int maxLevel = 0;
    if (!readStatistics(name, &statistics, &maxQuality, &maxLevel)) return KERNEL_FACT_ABSENT;
    return formatSignalLevel(statistics, maxLevel, text, size) ? KERNEL_FACT_READ : KERNEL_FACT_ABSENT;
}

KernelFact kernelStationSignal(const char* name, double* signalLevel) {
    if (!fromKernel(name, SOURCE_STATION)) return KERNEL_FACT_USE_TOOLS;
    StationFacts facts;
    if (!readStation(name, &facts) || !facts.hasSignal) return KERNEL_FACT_ABSENT;
    *signalLevel = facts.signal;
    return KERNEL_FACT_READ;
}

KernelFact kernelStationBitRate(const char* name, double* bitRate) {
    if (!fromKernel(name, SOURCE_STATION)) return KERNEL_FACT_USE_TOOLS;
    StationFacts facts;
    if (!readStation(name, &facts) || !facts.hasTxBitRate) return KERNEL_FACT_ABSENT;
    *bitRate = facts.txBitRate;
    return KERNEL_FACT_READ;
}

void resetWiFiKernelPaths() {
    LockGuard guard(&pathsMutex, "resetWiFiKernelPaths", __LINE__);
    for (InterfacePaths& paths : remembered) paths = InterfacePaths{};
    nextReplaced = 0;
}
