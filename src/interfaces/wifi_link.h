#pragma once

#include <cstdint>

#include <cstddef>
#include <string>

// Size of a BSSID text "aa:bb:cc:dd:ee:ff" with its terminator.
constexpr size_t WIFI_BSSID_MAX_LENGTH = 19;

// The BSSID of the access point interface `name` is associated with, as iwgetid
// prints it, into `bssid` (WIFI_BSSID_MAX_LENGTH bytes). An empty answer leaves the
// output untouched. 0, or -1.
int getAccessPointBSSIDLinux(char* bssid, const char* name);

// getAccessPointBSSIDLinux with its failure logged.
int getAccessPointBSSID(char* bssid, const char* name);

// Size of the link quality text ("70/70") with its terminator.
constexpr size_t WIFI_LINK_QUALITY_SIZE = 10;

// The channel of the associated access point: iwgetid's channel, else the channel of
// the frequency it reports (0 for a frequency not in the IEEE 802.11 numbering). An
// empty answer leaves `channel` untouched. 0, or -1.
int getAccessPointChannelLinux(int* channel, const char* name);

// getAccessPointChannelLinux with its failure logged.
int getAccessPointChannel(int* channel, const char* name);

// The IEEE 802.11 channel whose centre frequency (three decimals, in GHz, 2.4, 5 and
// 6 GHz bands) is the first found in `text`, lowest frequency first; 0 for none.
int channelFromFrequencyText(const char* text);

// The channel of a frequency in MHz (2.4, 5 and 6 GHz bands): 0 with it, 1 for a
// frequency outside the table (0 included).
int getChannelFromFrequencyLinux(int32_t* channel, int frequency);

// iwconfig's link quality ("70/70") into `quality` (WIFI_LINK_QUALITY_SIZE bytes, cut
// to fit). An empty answer leaves it untouched. 0, or -1.
int getLinkQualityLinux(char* quality, const char* name);

// getLinkQualityLinux with its failure logged.
int getLinkQuality(char* quality, const char* name);

// The link's bit rate in Mbit/s from iw. 0, or -1 with the rate set to 0.
int getBitRateIW(double* bitRate, const char* name);

// The link's bit rate in Mbit/s from iwconfig; without a rate in its answer the output
// is untouched. 0; -1 with the rate set to 0 when the tool cannot be run; 1 when the
// command cannot be built.
int getBitRate(double* bitRate, const char* name);

// The rate in an iwconfig line holding "Bit Rate" ("Bit Rate=54 Mb/s"): 1 with it, 0
// when the line holds none or ends before the number.
int parseIwconfigBitRate(const std::string& line, double* bitRate);

// The signal level in dBm from iw. 0, or -1 with the level set to 0.
int getSignalLevelIW(double* signalLevel, const char* name);

// The signal level in dBm from iwconfig; an empty answer leaves it untouched. 0, or -1
// with the level set to 0.
int getSignalLevel(double* signalLevel, const char* name);

// True for the adapter models whose iwconfig signal level is a percentage.
bool reportsSignalPercentage(const char* model);

// The signal level of one iwconfig answer ("-39" or, for a percentage model, "70/100")
// in dBm. 0, or -1 with the level set to 0 for a percentage outside 0..100.
int signalLevelFromAnswer(const std::string& answer, bool percentage, double* signalLevel);

// dBm for a signal percentage of 0..100; 0 outside that range.
int rssi2dbm(int rssi);

// The heartbeat's WiFi facts of interface `name`: signal level (dBm), link quality
// (WIFI_LINK_QUALITY_SIZE bytes), bit rate (Mbit/s) and channel. 0 when every fact was
// read, else 1 (the others are still read).
int getWiFiStats(double* signalLevel, char* linkQuality, double* bitRate, int* channel, const char* name);
