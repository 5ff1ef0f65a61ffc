// WiFi link facts: the frequency-to-channel numbering, the percentage-to-dBm table and
// the parsing of iwgetid, iwconfig and iw output, with the tools played by a fake.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "interfaces/wifi_link.h"
#include "interfaces_fake_system.h"

namespace {

// iwconfig of an associated 5 GHz link.
const char* const IWCONFIG_ASSOCIATED =
    "wlan0     IEEE 802.11  ESSID:\"office-5g\"  \n"
    "          Mode:Managed  Frequency:5.745 GHz  Access Point: 3C:37:86:11:22:33   \n"
    "          Bit Rate=433.3 Mb/s   Tx-Power=22 dBm   \n"
    "          Retry short limit:7   RTS thr:off   Fragment thr:off\n"
    "          Power Management:on\n"
    "          Link Quality=58/70  Signal level=-52 dBm  \n"
    "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n"
    "          Tx excessive retries:0  Invalid misc:160   Missed beacon:0\n"
    "\n";

// iwconfig of an adapter that reports the signal as a percentage.
const char* const IWCONFIG_PERCENTAGE =
    "wlan1     IEEE 802.11AC  ESSID:\"office\"  Nickname:\"<WIFI@REALTEK>\"\n"
    "          Mode:Managed  Frequency:2.437 GHz  Access Point: 3C:37:86:11:22:34   \n"
    "          Bit Rate:54 Mb/s   Sensitivity:0/0  \n"
    "          Link Quality=70/100  Signal level=70/100  Noise level=0/100\n";

// iwconfig of an interface that is not associated.
const char* const IWCONFIG_NOT_ASSOCIATED =
    "wlan0     IEEE 802.11  ESSID:off/any  \n"
    "          Mode:Managed  Access Point: Not-Associated   Tx-Power=22 dBm   \n"
    "          Retry short limit:7   RTS thr:off   Fragment thr:off\n"
    "          Power Management:on\n";

// iw link of an associated link.
const char* const IW_LINK_ASSOCIATED =
    "Connected to 3c:37:86:11:22:33 (on wlan0)\n"
    "\tSSID: office-5g\n"
    "\tfreq: 5745\n"
    "\tRX: 123456 bytes (789 packets)\n"
    "\tTX: 23456 bytes (120 packets)\n"
    "\tsignal: -47 dBm\n"
    "\trx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n"
    "\ttx bitrate: 390.0 MBit/s VHT-MCS 8 80MHz VHT-NSS 1\n"
    "\n"
    "\tbss flags:\tshort-slot-time\n"
    "\tdtim period:\t1\n"
    "\tbeacon int:\t100\n";

TEST(WiFiChannel, FrequencyTextGivesTheIeeeChannelOfEachBand) {
    struct Case {
        const char* text;
        int channel;
    };
    const Case cases[] = {
        {"2.412", 1},     {"2.437", 6},      {"2.472", 13},     {"2.484", 14},    {"2.437e+09", 6},
        {"5.180", 36},    {"5.320", 64},     {"5.500", 100},    {"5.720", 144},   {"5.745", 149},
        {"5.825", 165},   {"5.955", 1},      {"6.115", 33},     {"6.435", 97},    {"7.115", 233},
        {"5.170", 0},     {"2.417", 2},      {"5.340", 0},      {"5.735", 0},     {"7.135", 0},
        {"", 0},          {"no link", 0},    {"2.477", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(channelFromFrequencyText(c.text), c.channel) << c.text;
    EXPECT_EQ(channelFromFrequencyText(nullptr), 0);
}

TEST(WiFiChannel, EveryListedCentreFrequencyIsRecognisedAndNoOther) {
    int recognised = 0;
    for (int mhz = 2400; mhz <= 7200; ++mhz) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%03d", mhz / 1000, mhz % 1000);
        if (channelFromFrequencyText(text) != 0) ++recognised;
    }
    EXPECT_EQ(recognised, 98);
}

TEST(WiFiChannel, ChannelQueryFirstThenFrequencyQuery) {
    struct Case {
        const char* channelAnswer;    // nullptr: no output
        const char* frequencyAnswer;
        int channel;
    };
    const Case cases[] = {
        {"6\n", "2.437\n", 6},
        {nullptr, "5.745\n", 149},
        {"\n", "5.745\n", 149},
        {nullptr, "5.170\n", 0},
        {nullptr, nullptr, 77},   // nothing read: untouched
        {"x6\n", "2.437\n", 6},  // not a channel number: the frequency answers
        {"6 x\n", "5.745\n", 149},
        {"99999999999999999999\n", "5.745\n", 149},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        if (c.channelAnswer != nullptr) fake.toolOutput["iwgetid -r -c wlan0"] = c.channelAnswer;
        if (c.frequencyAnswer != nullptr) fake.toolOutput["iwgetid -r -f wlan0"] = c.frequencyAnswer;
        int channel = 77;
        EXPECT_EQ(getAccessPointChannel(&channel, "wlan0"), 0);
        EXPECT_EQ(channel, c.channel) << (c.frequencyAnswer ? c.frequencyAnswer : "(none)");
    }
}

TEST(WiFiLink, RefusedInterfaceNamesRunNothing) {
    FakeInterfaceSystem fake;
    int channel = 5;
    char quality[WIFI_LINK_QUALITY_SIZE] = "keep";
    double rate = 9;
    double level = 9;
    EXPECT_EQ(getAccessPointChannel(&channel, "-wlan0"), -1);
    EXPECT_EQ(getLinkQualityLinux(quality, "wlan0;reboot"), -1);
    EXPECT_EQ(getBitRate(&rate, "wlan 0"), 1);
    EXPECT_EQ(getBitRateIW(&rate, "$(id)"), -1);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(getSignalLevelIW(&level, ""), -1);
    EXPECT_EQ(level, 0);
    EXPECT_TRUE(fake.toolCalls.empty());
    EXPECT_EQ(channel, 5);
    EXPECT_STREQ(quality, "keep");
}

TEST(WiFiLink, IwconfigFactsOfRealOutput) {
    struct Case {
        const char* output;
        const char* quality;
        double bitRate;
        double signalLevel;
    };
    const Case cases[] = {
        {IWCONFIG_ASSOCIATED, "58/70", 433.3, -52},
        {IWCONFIG_PERCENTAGE, "70/100", 54, 70},  // not a percentage model: read as a number
        {IWCONFIG_NOT_ASSOCIATED, "untouched", -7, -7},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.toolOutput["iwconfig wlan0"] = c.output;
        char quality[WIFI_LINK_QUALITY_SIZE] = "untouched";
        double bitRate = -7;
        double signalLevel = -7;
        EXPECT_EQ(getLinkQualityLinux(quality, "wlan0"), 0);
        EXPECT_EQ(getBitRate(&bitRate, "wlan0"), 0);
        EXPECT_EQ(getSignalLevel(&signalLevel, "wlan0"), 0);
        EXPECT_STREQ(quality, c.quality);
        EXPECT_DOUBLE_EQ(bitRate, c.bitRate);
        EXPECT_DOUBLE_EQ(signalLevel, c.signalLevel);
    }
}

TEST(WiFiLink, LinkQualityIsCutToItsField) {
    FakeInterfaceSystem fake;
    fake.toolOutput["iwconfig wlan0"] = "          Link Quality=1234567890123/70  Signal level=-52 dBm\n";
    char quality[WIFI_LINK_QUALITY_SIZE];
    std::memset(quality, 'x', sizeof quality);
    EXPECT_EQ(getLinkQualityLinux(quality, "wlan0"), 0);
    EXPECT_STREQ(quality, "123456789");
}

TEST(WiFiLink, IwFactsOfRealOutput) {
    struct Case {
        const char* output;
        double bitRate;
        double signalLevel;
    };
    const Case cases[] = {
        {IW_LINK_ASSOCIATED, 390.0, -47},
        {"Not connected.\n", -7, -7},
        {"", -7, -7},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.toolOutput["iw wlan0 link"] = c.output;
        double bitRate = -7;
        double signalLevel = -7;
        EXPECT_EQ(getBitRateIW(&bitRate, "wlan0"), 0);
        EXPECT_EQ(getSignalLevelIW(&signalLevel, "wlan0"), 0);
        EXPECT_DOUBLE_EQ(bitRate, c.bitRate);
        EXPECT_DOUBLE_EQ(signalLevel, c.signalLevel);
    }
}

TEST(WiFiLink, IwconfigBitRateNeverReadsPastItsLine) {
    struct Case {
        std::string line;
        int found;
        double rate;
    };
    const Case cases[] = {
        {"          Bit Rate=54 Mb/s   Tx-Power=20 dBm", 1, 54},
        {"          Bit Rate:1 Mb/s   Sensitivity:0/0", 1, 1},
        {"          Bit Rate=433.3 Mb/s", 1, 433.3},
        {"          Bit Rate=", 0, -1},
        {"          Bit Rate", 0, -1},
        {"Bit Rate=5", 1, 5},
        {"          Bit Rate=Mb/s", 0, -1},
        {"          Tx-Power=20 dBm", 0, -1},
        {"", 0, -1},
    };
    for (const Case& c : cases) {
        // The line alone in its own allocation, so that a read past its end is seen by
        // the sanitizer.
        std::string line(c.line);
        double rate = -1;
        EXPECT_EQ(parseIwconfigBitRate(line, &rate), c.found) << c.line;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.line;
    }
}

TEST(WiFiSignal, PercentageTableAndItsGuards) {
    struct Case {
        int rssi;
        int dbm;
    };
    const Case cases[] = {
        {0, -100},  {1, -100}, {2, -95},  {20, -84}, {49, -70}, {50, -69},  {70, -56},
        {89, -39},  {90, -37}, {98, -21}, {99, -20}, {100, -20}, {101, 0},  {-1, 0},
        {INT_MIN, 0}, {INT_MAX, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rssi2dbm(c.rssi), c.dbm) << c.rssi;
}

TEST(WiFiSignal, AnswerReadAsPercentageOrDbm) {
    struct Case {
        const char* answer;
        bool percentage;
        int result;
        double level;
    };
    const Case cases[] = {
        {"70/100", true, 0, -56},  {"100/100", true, 0, -20}, {"0/100", true, 0, -100},
        {"101/100", true, -1, 0},  {"-3", true, -1, 0},        {"99999999999999999999", true, -1, 0},
        {"abc", true, -1, 0},      {"7x/100", true, -1, 0},    {"", true, -1, 0},
        {"-52", false, 0, -52},    {"-47.5", false, 0, -47.5},
    };
    for (const Case& c : cases) {
        double level = 5;
        EXPECT_EQ(signalLevelFromAnswer(c.answer, c.percentage, &level), c.result) << c.answer;
        EXPECT_DOUBLE_EQ(level, c.level) << c.answer;
    }
}

TEST(WiFiSignal, PercentageModels) {
    const char* percentage[] = {"Edimax HD65U", "ASUS USB-AC56", "Linksys WUSB6300", "Archer T4U v3",
                                "Alfa AWUS036ACH", "TP-Link AC600", "AC1200 dual band"};
    for (const char* model : percentage) EXPECT_TRUE(reportsSignalPercentage(model)) << model;
    const char* dbm[] = {"Intel AX200", "", "ac56"};
    for (const char* model : dbm) EXPECT_FALSE(reportsSignalPercentage(model)) << model;
    EXPECT_FALSE(reportsSignalPercentage(nullptr));
}

TEST(WiFiStats, IwFirstThenIwconfigForWhatIwLacks) {
    struct Case {
        const char* iw;
        const char* iwconfig;
        double bitRate;
        double signalLevel;
    };
    const Case cases[] = {
        {IW_LINK_ASSOCIATED, IWCONFIG_ASSOCIATED, 390.0, -47},
        {"Not connected.\n", IWCONFIG_PERCENTAGE, 54, 70},
        {"Not connected.\n", IWCONFIG_ASSOCIATED, 433.3, -52},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.toolOutput["iw wlan0 link"] = c.iw;
        fake.toolOutput["iwconfig wlan0"] = c.iwconfig;
        fake.toolOutput["iwgetid -r -c wlan0"] = "149\n";
        double signalLevel = 0;
        char quality[WIFI_LINK_QUALITY_SIZE] = "";
        double bitRate = 0;
        int channel = 0;
        EXPECT_EQ(getWiFiStats(&signalLevel, quality, &bitRate, &channel, "wlan0"), 0);
        EXPECT_DOUBLE_EQ(bitRate, c.bitRate);
        EXPECT_DOUBLE_EQ(signalLevel, c.signalLevel);
        EXPECT_EQ(channel, 149);
    }
}

TEST(WiFiStats, AFailedFactMakesTheResultOneAndTheOthersAreStillRead) {
    FakeInterfaceSystem fake;
    fake.toolOutput["iw wlan0 link"] = IW_LINK_ASSOCIATED;
    double signalLevel = 0;
    char quality[WIFI_LINK_QUALITY_SIZE] = "";
    double bitRate = 0;
    int channel = 3;
    // A name the tools may not receive fails every fact.
    EXPECT_EQ(getWiFiStats(&signalLevel, quality, &bitRate, &channel, "wlan0;x"), 1);
    EXPECT_TRUE(fake.toolCalls.empty());
    EXPECT_EQ(channel, 3);
}

}  // namespace
