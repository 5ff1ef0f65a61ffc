// The WiFi link facts read from iw, iwconfig and iwgetid: the input is cut at its NULs
// into the answers the tools give, in the order the readers call them. Outputs stay
// terminated within their sizes and numbers within their ranges.

#include <string>

#include "fuzz_support.h"
#include "interfaces/wifi_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    FuzzSystem system(fuzzPieces(input.rest()));
    const std::string& first = system.text(0);

    double signalLevel = 1;
    FuzzGuarded<WIFI_LINK_QUALITY_SIZE> linkQuality;
    double bitRate = 1;
    int channel = 0;
    getWiFiStats(&signalLevel, linkQuality.bytes, &bitRate, &channel, "wlan0");
    linkQuality.check();

    FuzzGuarded<WIFI_BSSID_MAX_LENGTH> bssid;
    getAccessPointBSSIDLinux(bssid.bytes, "wlan0");
    bssid.check();

    getAccessPointChannelLinux(&channel, "wlan0");
    int frequencyChannel = channelFromFrequencyText(first.c_str());
    FUZZ_CHECK(frequencyChannel >= 0 && frequencyChannel <= 233);
    getBitRateIW(&bitRate, "wlan0");
    getSignalLevelIW(&signalLevel, "wlan0");
    parseIwconfigBitRate(first, &bitRate);

    bool percentage = (choice & 1) != 0;
    if (signalLevelFromAnswer(first, percentage, &signalLevel) == 0 && percentage) {
        FUZZ_CHECK(signalLevel >= -100 && signalLevel <= -20);
    }
    reportsSignalPercentage(first.c_str());
    int rssi = static_cast<int>(static_cast<int8_t>(choice)) * 2;
    int dbm = rssi2dbm(rssi);
    FUZZ_CHECK(rssi < 0 || rssi > 100 ? dbm == 0 : dbm >= -100 && dbm <= -20);
    return 0;
}
