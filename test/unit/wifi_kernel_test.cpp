// WiFi link facts from the kernel: the decoders of the wireless-extension answers, of
// /proc/net/wireless and of nl80211 station records, the same values through the kernel
// and through the tools, and the choice of the way, made once per interface.

#include <gtest/gtest.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "interfaces/tool_output.h"
#include "interfaces/wifi_kernel.h"
#include "interfaces/wifi_link.h"
#include "interfaces_fake_system.h"

namespace {

// /proc/net/wireless with the kernel's two heading lines.
std::string procWireless(const std::string& rows) {
    return "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
           " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n" +
           rows;
}

// One nl80211 station record as the kernel sends it (the attributes after the generic
// netlink header), built with libnl. A member below 0 is left out.
struct StationRecord {
    int signal = -1000;     // dBm; -1000 leaves it out
    long bitRate32 = -1;    // 100 kbit/s
    long bitRate16 = -1;    // 100 kbit/s
    bool stationInfo = true;
};

std::vector<uint8_t> stationAttributes(const StationRecord& record) {
    nl_msg* message = nlmsg_alloc();
    const uint8_t accessPoint[6] = {0x3c, 0x37, 0x86, 0x1a, 0xb2, 0xc3};
    nla_put_u32(message, NL80211_ATTR_IFINDEX, 3);
    nla_put(message, NL80211_ATTR_MAC, sizeof accessPoint, accessPoint);
    if (record.stationInfo) {
        nlattr* info = nla_nest_start(message, NL80211_ATTR_STA_INFO);
        nla_put_u32(message, NL80211_STA_INFO_INACTIVE_TIME, 120);
        if (record.signal != -1000) nla_put_u8(message, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(record.signal));
        if (record.bitRate32 >= 0 || record.bitRate16 >= 0) {
            nlattr* rate = nla_nest_start(message, NL80211_STA_INFO_TX_BITRATE);
            if (record.bitRate32 >= 0) nla_put_u32(message, NL80211_RATE_INFO_BITRATE32, static_cast<uint32_t>(record.bitRate32));
            if (record.bitRate16 >= 0) nla_put_u16(message, NL80211_RATE_INFO_BITRATE, static_cast<uint16_t>(record.bitRate16));
            nla_put_u8(message, NL80211_RATE_INFO_VHT_MCS, 8);
            nla_nest_end(message, rate);
        }
        nla_nest_end(message, info);
    }
    nlmsghdr* header = nlmsg_hdr(message);
    const auto* data = reinterpret_cast<const uint8_t*>(nlmsg_attrdata(header, 0));
    std::vector<uint8_t> bytes(data, data + nlmsg_attrlen(header, 0));
    nlmsg_free(message);
    return bytes;
}

TEST(WiFiKernelDecoders, AccessPointAddressIsPrintedAsIwgetidPrintsIt) {
    const unsigned char address[6] = {0x3c, 0x37, 0x86, 0x1a, 0xb2, 0x03};
    char text[WIFI_ADDRESS_TEXT_SIZE];
    formatAccessPointAddress(address, text);
    EXPECT_STREQ(text, "3C:37:86:1A:B2:03");
    const unsigned char none[6] = {};
    formatAccessPointAddress(none, text);
    EXPECT_STREQ(text, "00:00:00:00:00:00");
}

TEST(WiFiKernelDecoders, EssidAnswers) {
    struct Case {
        std::string bytes;
        size_t length;
        bool read;
        const char* ssid;
    };
    const std::string full(32, 's');
    const Case cases[] = {
        {"office-5g", 9, true, "office-5g"},
        {"office-5g", 4, true, "offi"},                      // the length counts, not a terminator
        {std::string("office\0", 7), 7, true, "office"},     // drivers that count the terminator
        {std::string("off\0ice", 7), 7, true, "off"},        // printed up to the NUL
        {"two\nlines", 9, true, "two"},                      // the first line
        {"", 0, true, ""},                                   // not associated
        {full, 32, true, full.c_str()},                      // longest, unterminated
        {full + "x", 33, false, ""},
        {full, 65535, false, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        bytes.resize(std::max<size_t>(bytes.size(), 40), 'Z');
        char ssid[WIFI_SSID_SIZE];
        std::memset(ssid, 'x', sizeof ssid);
        EXPECT_EQ(decodeEssid(bytes.data(), c.length, ssid), c.read) << c.bytes;
        EXPECT_STREQ(ssid, c.ssid) << c.bytes;
    }
}

TEST(WiFiKernelDecoders, FrequencyInEitherEncodingGivesChannelAndText) {
    struct Case {
        int32_t mantissa;
        int16_t exponent;
        bool read;
        int channel;
        const char* text;
    };
    const Case cases[] = {
        {5745000, 3, true, 149, "5.745e+09"},  // Hz as mantissa and exponent
        {2437, 6, true, 6, "2.437e+09"},
        {2484, 6, true, 14, "2.484e+09"},
        {5955, 6, true, 1, "5.955e+09"},       // 6 GHz
        {7115, 6, true, 233, "7.115e+09"},
        {5170, 6, true, 34, "5.17e+09"},
        {58320, 6, true, 1, "5.832e+10"},      // 60 GHz
        {2400, 6, true, 0, "2.4e+09"},         // no channel
        {6, 0, true, 6, "6"},                  // a channel number
        {149, 0, true, 149, "149"},
        {2412, -1, true, 0, "2412"},           // a negative exponent counts as 0: 2412 Hz
        {-1, 0, false, 0, ""},
        {1, 10, false, 0, ""},
        {INT32_MAX, 9, true, 0, "2.14748e+18"},
    };
    for (const Case& c : cases) {
        WirelessFrequency frequency{};
        ASSERT_EQ(decodeWirelessFrequency(c.mantissa, c.exponent, &frequency), c.read) << c.mantissa;
        if (!c.read) continue;
        EXPECT_EQ(channelOfWirelessFrequency(frequency), c.channel) << c.mantissa;
        char text[32];
        formatWirelessFrequency(frequency, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(WiFiKernelDecoders, ChannelNumberingAgreesWithTheListedFrequencies) {
    for (int mhz = 2400; mhz <= 7200; ++mhz) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%03d", mhz / 1000, mhz % 1000);
        int listed = channelFromFrequencyText(text);
        if (listed != 0) {
            EXPECT_EQ(channelOfFrequencyMHz(mhz), listed) << mhz;
        }
    }
}

TEST(WiFiKernelDecoders, BitRates) {
    struct Case {
        int32_t value;
        bool read;
        double megabits;
    };
    const Case cases[] = {
        {54000000, true, 54}, {1300000000, true, 1300}, {500000, true, 0.5}, {INT32_MAX, true, 2147.483647},
        {0, false, 0},        {-54000000, false, 0},    {INT32_MIN, false, 0},
    };
    for (const Case& c : cases) {
        double megabits = 0;
        EXPECT_EQ(decodeWirelessRate(c.value, &megabits), c.read) << c.value;
        EXPECT_DOUBLE_EQ(megabits, c.megabits) << c.value;
    }
}

TEST(WiFiKernelDecoders, ProcWirelessLines) {
    struct Case {
        std::string rows;
        StatisticsLine result;
        WirelessStatistics statistics;
    };
    const Case cases[] = {
        {" wlan0: 0000   58.  -52.  -256        0      0      0      0    160        0\n", STATISTICS_READ,
         {58, true, -52, true}},
        {" wlan0: 0000   70.   70.     0        0      0      0      0      0        0\n", STATISTICS_READ,
         {70, true, 70, true}},
        {" wlan0: 0000    0     0     0        0      0      0      0      0        0\n", STATISTICS_READ,
         {0, false, 0, false}},
        // Extra columns are left aside.
        {" wlan0: 0000   58.  -52.  -256        0      0      0      0    160        0   7  8  9\n", STATISTICS_READ,
         {58, true, -52, true}},
        {"wlan1: 0000   40.  -70.  -256  0 0 0 0 0 0\n wlan0: 0000   41.  -69.  -256  0 0 0 0 0 0\n",
         STATISTICS_READ, {41, true, -69, true}},
        {" wlan1: 0000   40.  -70.  -256  0 0 0 0 0 0\n", STATISTICS_NO_LINE, {}},
        {" wlan01: 0000   40.  -70.  -256  0 0 0 0 0 0\n", STATISTICS_NO_LINE, {}},
        {"", STATISTICS_NO_LINE, {}},
        {" wlan0:\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   58.  -52.\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   abc  -52.  -256  0 0 0 0 0 0\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   58.. -52.  -256  0 0 0 0 0 0\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   256. -52.  -256  0 0 0 0 0 0\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   58.  -999. -256  0 0 0 0 0 0\n", STATISTICS_BAD_LINE, {}},
        {" wlan0: 0000   58.  99999999999999999999. -256  0 0 0 0 0 0\n", STATISTICS_BAD_LINE, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = splitLines(procWireless(c.rows));
        WirelessStatistics statistics{-1, false, -1, false};
        ASSERT_EQ(decodeWirelessStatistics(lines, "wlan0", &statistics), c.result) << c.rows;
        if (c.result != STATISTICS_READ) continue;
        EXPECT_EQ(statistics.quality, c.statistics.quality) << c.rows;
        EXPECT_EQ(statistics.qualityUpdated, c.statistics.qualityUpdated) << c.rows;
        EXPECT_EQ(statistics.level, c.statistics.level) << c.rows;
        EXPECT_EQ(statistics.levelUpdated, c.statistics.levelUpdated) << c.rows;
    }
}

TEST(WiFiKernelDecoders, QualityAndLevelTextsAsIwconfigPrintsThem) {
    struct Case {
        WirelessStatistics statistics;
        int maxQuality;
        int maxLevel;
        const char* quality;  // nullptr: none printed
        const char* level;
    };
    const Case cases[] = {
        {{58, true, -52, true}, 70, 0, "58/70", "-52"},          // dBm driver
        {{70, true, 70, true}, 100, 100, "70/100", "70/100"},    // relative driver
        {{70, true, 200, true}, 100, 100, "70/100", "-56"},      // above its maximum: a dBm byte
        {{70, true, 30, true}, 100, 0, "70/100", "30"},
        {{58, false, -52, false}, 70, 0, nullptr, nullptr},      // not updated
        {{58, true, -52, false}, 70, 0, "58/70", nullptr},
        {{0, false, 0, false}, 70, 0, nullptr, nullptr},         // not associated
        {{58, true, 0, true}, 70, 0, nullptr, nullptr},          // no level: no "=" texts
    };
    for (const Case& c : cases) {
        char quality[WIFI_LINK_QUALITY_SIZE] = "";
        char level[32] = "";
        EXPECT_EQ(formatLinkQuality(c.statistics, c.maxQuality, quality, sizeof quality), c.quality != nullptr);
        EXPECT_EQ(formatSignalLevel(c.statistics, c.maxLevel, level, sizeof level), c.level != nullptr);
        if (c.quality != nullptr) {
            EXPECT_STREQ(quality, c.quality);
        }
        if (c.level != nullptr) {
            EXPECT_STREQ(level, c.level);
        }
    }
}

TEST(WiFiKernelDecoders, StationRecords) {
    struct Case {
        StationRecord record;
        bool hasSignal;
        int signal;
        bool hasRate;
        double rate;
    };
    const Case cases[] = {
        {{-47, 3900, 3900, true}, true, -47, true, 390.0},
        {{-47, 8667, -1, true}, true, -47, true, 866.7},     // 32-bit rate only
        {{-80, -1, 540, true}, true, -80, true, 54.0},       // 16-bit rate only
        {{-47, 24020, 65535, true}, true, -47, true, 2402.0},  // the 32-bit value first
        {{-1000, -1, -1, true}, false, 0, false, 0},         // an empty station record
        {{-1000, -1, -1, false}, false, 0, false, 0},        // no station information
        {{127, 0, -1, true}, true, 127, true, 0},
        {{-128, -1, -1, true}, true, -128, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = stationAttributes(c.record);
        StationFacts facts{true, 99, true, 99};
        ASSERT_EQ(decodeStationAttributes(bytes.data(), bytes.size(), &facts), 0);
        EXPECT_EQ(facts.hasSignal, c.hasSignal);
        EXPECT_EQ(facts.signal, c.signal);
        EXPECT_EQ(facts.hasTxBitRate, c.hasRate);
        EXPECT_DOUBLE_EQ(facts.txBitRate, c.rate);
    }
}

TEST(WiFiKernelDecoders, BrokenStationRecordsGiveNoFact) {
    std::vector<uint8_t> whole = stationAttributes({-47, 3900, -1, true});
    // A signal attribute without its byte.
    nl_msg* message = nlmsg_alloc();
    nlattr* info = nla_nest_start(message, NL80211_ATTR_STA_INFO);
    nla_put(message, NL80211_STA_INFO_SIGNAL, 0, nullptr);
    nla_nest_end(message, info);
    nlmsghdr* header = nlmsg_hdr(message);
    const auto* data = reinterpret_cast<const uint8_t*>(nlmsg_attrdata(header, 0));
    std::vector<uint8_t> emptySignal(data, data + nlmsg_attrlen(header, 0));
    nlmsg_free(message);

    StationFacts facts{};
    EXPECT_EQ(decodeStationAttributes(emptySignal.data(), emptySignal.size(), &facts), -1);
    EXPECT_FALSE(facts.hasSignal);
    // Cut anywhere: never a fact read beyond what is there.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        int result = decodeStationAttributes(part.data(), part.size(), &facts);
        if (result != 0) {
            EXPECT_FALSE(facts.hasSignal || facts.hasTxBitRate) << cut;
        }
    }
    EXPECT_EQ(decodeStationAttributes(nullptr, 0, &facts), 0);
    EXPECT_FALSE(facts.hasSignal || facts.hasTxBitRate);
}

// ---- Both ways over the same link.

// One associated link as the kernel holds it, with what the tools print for it.
struct RecordedLink {
    const char* label;
    FakeInterfaceSystem::Extensions extensions;
    const char* procRow;
    StationRecord station;
    const char* iwgetidAddress;
    const char* iwgetidChannel;
    const char* iwconfig;
    const char* iwLink;
};

void installKernel(FakeInterfaceSystem& fake, const RecordedLink& link) {
    fake.addInterface("wlan0", true, true, "10.0.0.2");
    fake.extensions["wlan0"] = link.extensions;
    fake.files[PROC_NET_WIRELESS_PATH] = procWireless(link.procRow);
    fake.stations["wlan0"] = stationAttributes(link.station);
}

void installTools(FakeInterfaceSystem& fake, const RecordedLink& link) {
    fake.addInterface("wlan0", true, true, "10.0.0.2");
    fake.toolOutput["iwgetid -r -a wlan0"] = link.iwgetidAddress;
    fake.toolOutput["iwgetid -r -c wlan0"] = link.iwgetidChannel;
    fake.toolOutput["iwconfig wlan0"] = link.iwconfig;
    fake.toolOutput["iw wlan0 link"] = link.iwLink;
}

struct LinkFacts {
    int statsResult;
    double signalLevel;
    char quality[WIFI_LINK_QUALITY_SIZE];
    double bitRate;
    int channel;
    char bssid[WIFI_BSSID_MAX_LENGTH];
    double wirelessBitRate;
    double wirelessSignalLevel;
};

LinkFacts readFacts() {
    LinkFacts facts{};
    facts.statsResult = getWiFiStats(&facts.signalLevel, facts.quality, &facts.bitRate, &facts.channel, "wlan0");
    EXPECT_EQ(getAccessPointBSSID(facts.bssid, "wlan0"), 0);
    EXPECT_EQ(getBitRate(&facts.wirelessBitRate, "wlan0"), 0);
    EXPECT_EQ(getSignalLevel(&facts.wirelessSignalLevel, "wlan0"), 0);
    return facts;
}

FakeInterfaceSystem::Extensions extensionsOf(int32_t mantissa, int16_t exponent, int32_t bitRate, int maxQuality,
                                             int maxLevel) {
    FakeInterfaceSystem::Extensions e;
    const unsigned char accessPoint[6] = {0x3c, 0x37, 0x86, 0x1a, 0xb2, 0xc3};
    std::memcpy(e.accessPoint, accessPoint, sizeof accessPoint);
    e.essid = "office-5g";
    e.frequencyMantissa = mantissa;
    e.frequencyExponent = exponent;
    e.bitRate = bitRate;
    e.maxQuality = maxQuality;
    e.maxLevel = maxLevel;
    return e;
}

// What iwgetid, iwconfig and iw print for these records (recorded from the tools).
const RecordedLink RECORDED_LINKS[] = {
    {"5 GHz, dBm driver",
     extensionsOf(5745000, 3, 433300000, 70, 0),
     " wlan0: 0000   58.  -52.  -256        0      0      0      0    160        0\n",
     {-47, 3900, 3900, true},
     "3C:37:86:1A:B2:C3\n",
     "149\n",
     "wlan0     IEEE 802.11  ESSID:\"office-5g\"  \n"
     "          Mode:Managed  Frequency=5.745 GHz  Access Point: 3C:37:86:1A:B2:C3   \n"
     "          Bit Rate=433.3 Mb/s   \n"
     "          Link Quality=58/70  Signal level=-52 dBm  \n"
     "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n"
     "          Tx excessive retries:0  Invalid misc:0   Missed beacon:0\n\n",
     "Connected to 3c:37:86:1a:b2:c3 (on wlan0)\n\tSSID: office-5g\n\tfreq: 5745\n"
     "\tsignal: -47 dBm\n\ttx bitrate: 390.0 MBit/s VHT-MCS 8 80MHz VHT-NSS 1\n"},
    {"2.4 GHz, relative driver, no nl80211 signal",
     extensionsOf(6, 0, 54000000, 100, 100),
     " wlan0: 0000   70.   70.     0        0      0      0      0      0        0\n",
     {-1000, -1, -1, true},
     "3C:37:86:1A:B2:C3\n",
     "6\n",
     "wlan0     IEEE 802.11  ESSID:\"office-5g\"  \n"
     "          Mode:Managed  Frequency=2.437 GHz  Access Point: 3C:37:86:1A:B2:C3   \n"
     "          Bit Rate:54 Mb/s   \n"
     "          Link Quality=70/100  Signal level=70/100  \n"
     "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n"
     "          Tx excessive retries:0  Invalid misc:0   Missed beacon:0\n\n",
     "Connected to 3c:37:86:1a:b2:c3 (on wlan0)\n\tSSID: office-5g\n\tfreq: 2437\n"},
};

TEST(WiFiKernelPaths, TheKernelGivesTheToolsValues) {
    for (const RecordedLink& link : RECORDED_LINKS) {
        SCOPED_TRACE(link.label);
        LinkFacts kernel;
        {
            resetWiFiKernelPaths();
            FakeInterfaceSystem fake;
            installKernel(fake, link);
            kernel = readFacts();
            EXPECT_TRUE(fake.toolCalls.empty()) << fake.toolCalls.front();
        }
        LinkFacts tools;
        {
            resetWiFiKernelPaths();
            FakeInterfaceSystem fake;
            installTools(fake, link);
            tools = readFacts();
            EXPECT_TRUE(fake.kernelCalls.size() <= 2);  // the two probes
        }
        EXPECT_EQ(kernel.statsResult, tools.statsResult);
        EXPECT_DOUBLE_EQ(kernel.signalLevel, tools.signalLevel);
        EXPECT_STREQ(kernel.quality, tools.quality);
        EXPECT_DOUBLE_EQ(kernel.bitRate, tools.bitRate);
        EXPECT_EQ(kernel.channel, tools.channel);
        EXPECT_STREQ(kernel.bssid, tools.bssid);
        EXPECT_DOUBLE_EQ(kernel.wirelessBitRate, tools.wirelessBitRate);
        EXPECT_DOUBLE_EQ(kernel.wirelessSignalLevel, tools.wirelessSignalLevel);
    }
    resetWiFiKernelPaths();
}

TEST(WiFiKernelPaths, GigabitRatesAreMegabitsThroughTheKernel) {
    // iwconfig prints "Bit Rate=1.3 Gb/s", which its reader takes for 1.3 Mbit/s.
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;
    fake.addInterface("wlan0", true, true);
    fake.extensions["wlan0"] = extensionsOf(5745000, 3, 1300000000, 70, 0);
    double rate = 0;
    EXPECT_EQ(getBitRate(&rate, "wlan0"), 0);
    EXPECT_DOUBLE_EQ(rate, 1300);
    resetWiFiKernelPaths();
}

TEST(WiFiKernelPaths, AnUnassociatedLinkGivesWhatTheToolsGive) {
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;
    fake.addInterface("wlan0", true, true);
    FakeInterfaceSystem::Extensions e;  // cfg80211 answers a zero address, no SSID, no frequency, no rate
    e.answersFrequency = false;
    e.answersBitRate = false;
    fake.extensions["wlan0"] = e;
    fake.files[PROC_NET_WIRELESS_PATH] = procWireless(" wlan0: 0000    0     0     0  0 0 0 0 0 0\n");
    fake.stations["wlan0"] = {};  // no station
    char bssid[WIFI_BSSID_MAX_LENGTH] = "";
    char quality[WIFI_LINK_QUALITY_SIZE] = "kept";
    double signalLevel = -7;
    double bitRate = -7;
    int channel = 77;
    EXPECT_EQ(getAccessPointBSSID(bssid, "wlan0"), 0);
    EXPECT_STREQ(bssid, "00:00:00:00:00:00");  // iwgetid -r -a prints the same
    EXPECT_EQ(getWiFiStats(&signalLevel, quality, &bitRate, &channel, "wlan0"), 0);
    EXPECT_STREQ(quality, "kept");
    EXPECT_DOUBLE_EQ(signalLevel, -7);
    EXPECT_DOUBLE_EQ(bitRate, -7);
    EXPECT_EQ(channel, 77);
    char ssid[WIFI_SSID_SIZE];
    EXPECT_EQ(kernelAccessPointSSID("wlan0", ssid), KERNEL_FACT_ABSENT);
    EXPECT_TRUE(fake.toolCalls.empty());
    resetWiFiKernelPaths();
}

TEST(WiFiKernelPaths, BadDriverAnswersGiveNoFact) {
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;
    fake.addInterface("wlan0", true, true);
    FakeInterfaceSystem::Extensions e = extensionsOf(5745000, 12, -5, 70, 0);  // absurd exponent, negative rate
    e.essid = std::string(40, 'x');
    e.essidLength = 33;
    fake.extensions["wlan0"] = e;
    fake.files[PROC_NET_WIRELESS_PATH] = procWireless(" wlan0: 0000   5x.  -52.  -256\n");
    fake.stations["wlan0"] = {1, 2, 3};  // no whole attribute
    int channel = 77;
    double rate = -7;
    double level = -7;
    char quality[WIFI_LINK_QUALITY_SIZE] = "kept";
    char ssid[WIFI_SSID_SIZE];
    EXPECT_EQ(kernelAccessPointSSID("wlan0", ssid), KERNEL_FACT_ABSENT);
    EXPECT_EQ(getAccessPointChannel(&channel, "wlan0"), 0);
    EXPECT_EQ(getBitRate(&rate, "wlan0"), 0);
    EXPECT_EQ(getBitRateIW(&rate, "wlan0"), 0);
    EXPECT_EQ(getSignalLevelIW(&level, "wlan0"), 0);
    EXPECT_EQ(getLinkQualityLinux(quality, "wlan0"), 0);
    EXPECT_EQ(channel, 77);
    EXPECT_DOUBLE_EQ(rate, -7);
    EXPECT_DOUBLE_EQ(level, -7);
    EXPECT_STREQ(quality, "kept");
    EXPECT_TRUE(fake.toolCalls.empty());
    resetWiFiKernelPaths();
}

size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

TEST(WiFiKernelPaths, ADriverWithoutKernelFactsIsAskedOnceAndTheToolsServeEveryFact) {
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true);
    fake.addInterface("wlan0", true, true);  // no extensions, no nl80211, no statistics line
    fake.files[PROC_NET_WIRELESS_PATH] = procWireless("");
    fake.toolOutput["iw wlan0 link"] = RECORDED_LINKS[0].iwLink;
    fake.toolOutput["iwconfig wlan0"] = RECORDED_LINKS[0].iwconfig;
    fake.toolOutput["iwgetid -r -c wlan0"] = "149\n";
    fake.toolOutput["iwgetid -r -a wlan0"] = "3C:37:86:1A:B2:C3\n";
    constexpr int BEATS = 5;
    for (int beat = 0; beat < BEATS; ++beat) {
        double signalLevel = 0;
        char quality[WIFI_LINK_QUALITY_SIZE] = "";
        double bitRate = 0;
        int channel = 0;
        char bssid[WIFI_BSSID_MAX_LENGTH] = "";
        EXPECT_EQ(getWiFiStats(&signalLevel, quality, &bitRate, &channel, "wlan0"), 0);
        EXPECT_EQ(getAccessPointBSSID(bssid, "wlan0"), 0);
        EXPECT_DOUBLE_EQ(signalLevel, -47);
        EXPECT_STREQ(quality, "58/70");
        EXPECT_STREQ(bssid, "3C:37:86:1A:B2:C3");
    }
    EXPECT_EQ(fake.kernelCalls, (std::vector<std::string>{"station wlan0", "SIOCGIWNAME wlan0"}));
    // Each fact through its tool once per reading, as before.
    EXPECT_EQ(countOf(fake.toolCalls, "iwgetid -r -a wlan0"), static_cast<size_t>(BEATS));
    EXPECT_EQ(countOf(fake.toolCalls, "iwgetid -r -c wlan0"), static_cast<size_t>(BEATS));
    EXPECT_EQ(countOf(fake.toolCalls, "iwconfig wlan0"), static_cast<size_t>(BEATS));
    EXPECT_EQ(countOf(fake.toolCalls, "iw wlan0 link"), static_cast<size_t>(2 * BEATS));

    // The interface created anew (a driver reload): asked again, and now it answers.
    fake.links.erase(fake.links.begin() + 1);
    fake.links.push_back({});
    fake.links.back().name = "wlan1";
    installKernel(fake, RECORDED_LINKS[0]);
    fake.kernelCalls.clear();
    fake.toolCalls.clear();
    char bssid[WIFI_BSSID_MAX_LENGTH] = "";
    EXPECT_EQ(getAccessPointBSSID(bssid, "wlan0"), 0);
    EXPECT_STREQ(bssid, "3C:37:86:1A:B2:C3");
    EXPECT_EQ(fake.kernelCalls, (std::vector<std::string>{"SIOCGIWNAME wlan0", "SIOCGIWAP wlan0"}));
    EXPECT_TRUE(fake.toolCalls.empty());
    resetWiFiKernelPaths();
}

TEST(WiFiKernelPaths, AnInterfaceTheKernelDoesNotKnowIsLeftUndecided) {
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;  // no link named wlan0 yet
    fake.toolOutput["iwgetid -r -a wlan0"] = "3C:37:86:1A:B2:C3\n";
    char bssid[WIFI_BSSID_MAX_LENGTH] = "";
    EXPECT_EQ(getAccessPointBSSID(bssid, "wlan0"), 0);
    EXPECT_STREQ(bssid, "3C:37:86:1A:B2:C3");
    EXPECT_TRUE(fake.kernelCalls.empty());
    // It appears with wireless extensions: they are used from then on.
    fake.addInterface("wlan0", true, true);
    fake.extensions["wlan0"] = extensionsOf(5745000, 3, 54000000, 70, 0);
    fake.extensions["wlan0"].accessPoint[5] = 0x01;
    fake.toolCalls.clear();
    EXPECT_EQ(getAccessPointBSSID(bssid, "wlan0"), 0);
    EXPECT_STREQ(bssid, "3C:37:86:1A:B2:01");
    EXPECT_TRUE(fake.toolCalls.empty());
    resetWiFiKernelPaths();
}

TEST(WiFiKernelPaths, ATransientNetlinkFailureDecidesNothing) {
    resetWiFiKernelPaths();
    FakeInterfaceSystem fake;
    fake.addInterface("wlan0", true, true);
    fake.noStationError = ENOBUFS;
    fake.toolOutput["iw wlan0 link"] = RECORDED_LINKS[0].iwLink;
    double level = 0;
    EXPECT_EQ(getSignalLevelIW(&level, "wlan0"), 0);
    EXPECT_DOUBLE_EQ(level, -47);
    fake.stations["wlan0"] = stationAttributes({-60, 540, -1, true});
    EXPECT_EQ(getSignalLevelIW(&level, "wlan0"), 0);
    EXPECT_DOUBLE_EQ(level, -60);
    EXPECT_EQ(countOf(fake.toolCalls, "iw wlan0 link"), 1u);
    resetWiFiKernelPaths();
}

}  // namespace
