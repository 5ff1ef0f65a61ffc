// The decoders of the kernel's WiFi records: the first byte chooses one, the rest of the
// input is its record: /proc/net/wireless text, an nl80211 station record, an SSID answer,
// or the numbers of a frequency or bit-rate answer. Facts stay within their ranges and
// texts within their sizes.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "interfaces/tool_output.h"
#include "interfaces/wifi_kernel.h"

namespace {

int32_t fuzzInt32(std::string_view bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    std::string_view rest = input.rest();
    switch (choice % 5) {
        case 0: {
            WirelessStatistics statistics{};
            if (decodeWirelessStatistics(splitLines(rest), "wlan0", &statistics) == STATISTICS_READ) {
                FUZZ_CHECK(statistics.quality >= 0 && statistics.quality <= 255);
                FUZZ_CHECK(statistics.level >= -256 && statistics.level <= 255);
                FuzzGuarded<10> quality;
                formatLinkQuality(statistics, choice, quality.bytes, quality.size);
                quality.check();
                FuzzGuarded<16> level;
                formatSignalLevel(statistics, choice >> 1, level.bytes, level.size);
                level.check();
            }
            break;
        }
        case 1: {
            StationFacts facts{};
            int result = decodeStationAttributes(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &facts);
            if (result != 0) FUZZ_CHECK(!facts.hasSignal && !facts.hasTxBitRate);
            if (facts.hasSignal) FUZZ_CHECK(facts.signal >= -128 && facts.signal <= 127);
            if (facts.hasTxBitRate) FUZZ_CHECK(facts.txBitRate >= 0 && facts.txBitRate <= 429496729.5);
            break;
        }
        case 2: {
            FuzzGuarded<WIFI_SSID_SIZE> ssid;
            size_t length = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
            std::string bytes(rest.substr(rest.empty() ? 0 : 1));
            bytes.resize(64, 'Z');
            bool read = decodeEssid(bytes.data(), length, ssid.bytes);
            ssid.check();
            FUZZ_CHECK(read == (length <= 32));
            FUZZ_CHECK(std::strchr(ssid.bytes, '\n') == nullptr);
            break;
        }
        case 3: {
            WirelessFrequency frequency{};
            int32_t mantissa = fuzzInt32(rest);
            auto exponent = static_cast<int16_t>(rest.size() > 4 ? fuzzInt32(rest.substr(4)) : 0);
            if (decodeWirelessFrequency(mantissa, exponent, &frequency)) {
                int channel = channelOfWirelessFrequency(frequency);
                FUZZ_CHECK(channel >= 0 && (frequency.isChannel || channel <= 233));
                FuzzGuarded<32> text;
                formatWirelessFrequency(frequency, text.bytes, text.size);
                text.check();
            }
            break;
        }
        default: {
            double megabits = -1;
            if (decodeWirelessRate(fuzzInt32(rest), &megabits)) FUZZ_CHECK(megabits > 0 && megabits < 2148);
            break;
        }
    }
    return 0;
}
