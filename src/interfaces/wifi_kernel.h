#pragma once

// WiFi link facts read from the kernel instead of through iwgetid, iwconfig and iw:
// the wireless-extension requests (SIOCGIWNAME, SIOCGIWAP, SIOCGIWESSID, SIOCGIWFREQ,
// SIOCGIWRATE, SIOCGIWRANGE) that iwgetid and iwconfig make, the link statistics of
// /proc/net/wireless, and the nl80211 station of a managed interface that "iw <if> link"
// prints. The kernel records are turned into the texts and numbers the tools print, so
// that the readers above them give the same values either way.
//
// Which way answers is decided once per interface and source, on its first use: a
// source the interface does not have (a driver without wireless extensions, a kernel
// without nl80211) sends that interface's facts to the tools until the interface is
// created anew (its index changes). The decision is logged once at level 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct iwreq;

inline constexpr const char* PROC_NET_WIRELESS_PATH = "/proc/net/wireless";

// Size of an SSID text (at most 32 bytes) with its terminator.
constexpr size_t WIFI_SSID_SIZE = 33;

// ---- Decoders of the kernel's records.

// A SIOCGIWAP address as iwgetid prints it: "3C:37:86:1A:B2:C3" (18 bytes with the
// terminator).
constexpr size_t WIFI_ADDRESS_TEXT_SIZE = 18;
void formatAccessPointAddress(const unsigned char address[6], char* text);

// A SIOCGIWESSID answer of `length` bytes into `ssid` (WIFI_SSID_SIZE bytes) as iwgetid
// prints its first line: cut at a NUL or a line feed. False, with `ssid` empty, for a
// length above 32.
bool decodeEssid(const char* bytes, size_t length, char* ssid);

// A SIOCGIWFREQ value (m × 10^e): a frequency in Hz, or a channel number when below 1000
// (the two encodings drivers use).
struct WirelessFrequency {
    bool isChannel;
    double value;  // Hz, or the channel number
};
// False for a negative mantissa or an exponent above 9 (a negative exponent counts as 0,
// as iwlib reads it).
bool decodeWirelessFrequency(int32_t mantissa, int16_t exponent, WirelessFrequency* frequency);

// The IEEE 802.11 channel of a centre frequency in MHz (2.4, 4.9/5, 6 and 60 GHz bands),
// 0 for none.
int channelOfFrequencyMHz(int mhz);

// The channel iwgetid prints for a SIOCGIWFREQ value: the channel number itself, or the
// channel of the frequency (0 for none).
int channelOfWirelessFrequency(const WirelessFrequency& frequency);

// The frequency as iwgetid -r -f prints it ("%g": "5.745e+09", or "6" for a channel).
void formatWirelessFrequency(const WirelessFrequency& frequency, char* text, size_t size);

// A SIOCGIWRATE value (bit/s) in Mbit/s; false for 0, a negative or an absurd value.
bool decodeWirelessRate(int32_t bitsPerSecond, double* megabits);

// One interface's line of /proc/net/wireless: link quality and signal level, each with
// the kernel's "updated" mark (the "." after the number).
struct WirelessStatistics {
    int quality;         // 0..255
    bool qualityUpdated;
    int level;           // dBm when negative, else the driver's relative value (0..255)
    bool levelUpdated;
};
enum StatisticsLine {
    STATISTICS_READ = 0,
    STATISTICS_NO_LINE = 1,   // the interface has no line: no wireless statistics
    STATISTICS_BAD_LINE = 2,  // a line that does not read as numbers
};
StatisticsLine decodeWirelessStatistics(const std::vector<std::string>& lines, const char* name,
                                        WirelessStatistics* statistics);

// The link quality text iwconfig prints after "Link Quality=" ("58/70"): false when it
// prints none (no update, or no signal level beside it).
bool formatLinkQuality(const WirelessStatistics& statistics, int maxQuality, char* text, size_t size);

// The signal level text iwconfig prints after "Signal level=" up to the next blank ("-52"
// or "70/100"): false when it prints none.
bool formatSignalLevel(const WirelessStatistics& statistics, int maxLevel, char* text, size_t size);

// The facts of one nl80211 station record (the attributes after the generic netlink
// header): the signal in dBm and the transmit bit rate in Mbit/s, each when present.
struct StationFacts {
    bool hasSignal;
    int signal;
    bool hasTxBitRate;
    double txBitRate;
};
// 0, or -1 for attributes that do not parse (no fact is then set).
int decodeStationAttributes(const uint8_t* data, size_t size, StationFacts* facts);

// ---- The kernel as the platform layer reaches it (the real InterfaceSystem members).

// if_nametoindex.
unsigned linkIndexKernel(const char* name);
// One wireless-extension request on an AF_INET datagram socket: 0, or -1 with errno.
int wirelessRequestKernel(const char* name, unsigned long code, struct iwreq* request);
// The attributes of the first nl80211 station of `name`: 0 with them (none when the
// interface has no station), or -1 with errno set (ENOENT when the kernel has no nl80211).
int stationAttributesKernel(const char* name, std::vector<uint8_t>* attributes);

// ---- Facts read from the kernel through the platform layer.

enum KernelFact {
    KERNEL_FACT_READ = 0,    // the kernel answered with the fact
    KERNEL_FACT_ABSENT = 1,  // the kernel answered without it: the tool would print none
    KERNEL_FACT_USE_TOOLS = 2,
};

// "iwgetid -r -a": the BSSID text (WIFI_ADDRESS_TEXT_SIZE bytes).
KernelFact kernelAccessPointBSSID(const char* name, char* bssid);
// "iwgetid -r": the SSID (WIFI_SSID_SIZE bytes); an empty SSID reads as absent.
KernelFact kernelAccessPointSSID(const char* name, char* ssid);
// "iwgetid -r -f" / "-c": the frequency of the link.
KernelFact kernelFrequency(const char* name, WirelessFrequency* frequency);
// iwconfig's "Bit Rate" in Mbit/s.
KernelFact kernelWirelessBitRate(const char* name, double* bitRate);
// iwconfig's link quality and signal level texts (see formatLinkQuality, formatSignalLevel).
KernelFact kernelLinkQualityText(const char* name, char* text, size_t size);
KernelFact kernelSignalLevelText(const char* name, char* text, size_t size);
// "iw <if> link": the station's signal (dBm) and transmit bit rate (Mbit/s).
KernelFact kernelStationSignal(const char* name, double* signalLevel);
KernelFact kernelStationBitRate(const char* name, double* bitRate);

// Forgets every decision (tests).
void resetWiFiKernelPaths();
