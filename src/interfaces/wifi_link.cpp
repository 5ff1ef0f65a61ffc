#include "interfaces/wifi_link.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/interface_system.h"
#include "interfaces/tool_output.h"
#include "interfaces/wifi_kernel.h"

int getAccessPointBSSIDLinux(char* bssid, const char* name) {
    constexpr const char* NAME = "getAccessPointBSSIDLinux";
    if (!acceptInterfaceName(name, NAME)) return -1;
    char kernelBSSID[WIFI_ADDRESS_TEXT_SIZE];
    switch (kernelAccessPointBSSID(name, kernelBSSID)) {
        case KERNEL_FACT_READ:
            std::memcpy(bssid, kernelBSSID, sizeof kernelBSSID);
            return 0;
        case KERNEL_FACT_ABSENT:
            return 0;
        case KERNEL_FACT_USE_TOOLS:
            break;
    }
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iwgetid -r -a %s", name);
    std::string output;
    int status = interfaceSystem().runFactTool({TOOL_IWGETID, "-r", "-a", name}, false, 0, &output);
    if (toolFailed(status)) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, command);
        return -1;
    }
    std::string answer = lastLine(output);
    if (answer.empty()) return 0;
    if (answer.size() > WIFI_BSSID_MAX_LENGTH) {
        logPrint(0, "%s: commandResult length (%zu) > WIFI_BSSID_MAX_LENGTH (%d)\n", NAME, answer.size(),
                 static_cast<int>(WIFI_BSSID_MAX_LENGTH));
        return -1;
    }
    // An answer of exactly 19 characters has no room for its terminator: left out.
    if (answer.size() >= WIFI_BSSID_MAX_LENGTH) return -1;
    std::memcpy(bssid, answer.c_str(), answer.size() + 1);
    return 0;
}

int getAccessPointBSSID(char* bssid, const char* name) {
    int result = getAccessPointBSSIDLinux(bssid, name);
    if (result != 0) {
        logPrint(0, "*%s: getAccessPointBSSIDLinux failed for interface \"%s\"\n", "getAccessPointBSSID",
                 name != nullptr ? name : "(null)");
    }
    return result;
}

namespace {

constexpr const char* TOOL_IWCONFIG = "iwconfig";
constexpr const char* TOOL_IW = "iw";

// Runs one wireless tool for `callerName`; false (logged with the command text) when it
// could not be run at all.
bool runWirelessTool(const std::vector<std::string>& argv, const char* commandText, const char* failureFormat,
                     const char* callerName, std::string* output) {
    int status = interfaceSystem().runFactTool(argv, false, 0, output);
    if (toolFailed(status)) {
        logPrint(0, failureFormat, callerName, commandText);
        return false;
    }
    return true;
}

constexpr const char* RESULT_FAILED = "*%s: commandExecuteGetResult failed with command: %s\n";
constexpr const char* RESULT_LENGTH_FAILED = "*%s: commandExecuteGetResultLength failed with command: %s\n";

// The last line of `output` that holds `part` ("" for none), as grep and the last-line
// runner give it.
std::string lastLineHolding(const std::string& output, const char* part) {
    std::string found;
    for (const std::string& line : splitLines(output)) {
        if (line.find(part) != std::string::npos) found = line.substr(0, TOOL_LINE_MAX);
    }
    return found;
}

// "cut -fF -d: | cut -fG -d' '" over an iw line: the value after the member name.
std::string iwMemberValue(const std::string& line) {
    return cutField(cutField(line, ':', 2), ' ', 2);
}

// A whole answer read as a double; false when it does not start with a number.
bool readDouble(const std::string& text, double* value) {
    const char* start = text.c_str();
    char* end = nullptr;
    double parsed = std::strtod(start, &end);
    if (end == start) return false;
    *value = parsed;
    return true;
}

}  // namespace

namespace {

// The channel numbering of the frequencies the agent knows: channel = (MHz - base) / 5.
struct ChannelBand {
    int firstMHz;
    int lastMHz;
    int stepMHz;
    int baseMHz;
};
constexpr ChannelBand CHANNEL_BANDS[] = {
    {2412, 2472, 5, 2407},  {2484, 2484, 5, 2414},  // 2484 MHz is channel 14, off the 5 MHz spacing
    {5180, 5320, 20, 5000}, {5500, 5720, 20, 5000}, {5745, 5825, 20, 5000}, {5955, 7115, 20, 5950},
};

}  // namespace

int getChannelFromFrequencyLinux(int32_t* channel, int frequency) {
    for (const ChannelBand& band : CHANNEL_BANDS) {
        if (frequency >= band.firstMHz && frequency <= band.lastMHz && (frequency - band.firstMHz) % band.stepMHz == 0) {
            *channel = (frequency - band.baseMHz) / 5;
            return 0;
        }
    }
    return 1;
}

int channelFromFrequencyText(const char* text) {
    if (text == nullptr) return 0;
    for (const ChannelBand& band : CHANNEL_BANDS) {
        for (int mhz = band.firstMHz; mhz <= band.lastMHz; mhz += band.stepMHz) {
            char ghz[16];
            std::snprintf(ghz, sizeof ghz, "%d.%03d", mhz / 1000, mhz % 1000);
            if (std::strstr(text, ghz) == nullptr) continue;
            return (mhz - band.baseMHz) / 5;
        }
    }
    return 0;
}

int getAccessPointChannelLinux(int* channel, const char* name) {
    constexpr const char* NAME = "getAccessPointChannelLinux";
    if (!acceptInterfaceName(name, NAME)) return -1;
    WirelessFrequency frequency;
    switch (kernelFrequency(name, &frequency)) {
        case KERNEL_FACT_READ:
            *channel = channelOfWirelessFrequency(frequency);
            return 0;
        case KERNEL_FACT_ABSENT:
            return 0;
        case KERNEL_FACT_USE_TOOLS:
            break;
    }
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iwgetid -r -c %s", name);
    std::string output;
    if (!runWirelessTool({TOOL_IWGETID, "-r", "-c", name}, command, RESULT_LENGTH_FAILED, NAME, &output)) return -1;
    std::string answer = firstLine(output).substr(0, TOOL_LINE_MAX);
    // An answer that is not a channel number is no answer: the frequency is asked next.
    long long number = 0;
    if (parseInteger(answer, 0, INT32_MAX, &number)) {
        *channel = static_cast<int>(number);
        return 0;
    }
    std::snprintf(command, sizeof command, "iwgetid -r -f %s", name);
    if (!runWirelessTool({TOOL_IWGETID, "-r", "-f", name}, command, RESULT_LENGTH_FAILED, NAME, &output)) return -1;
    answer = firstLine(output).substr(0, TOOL_LINE_MAX);
    if (answer.empty()) return 0;
    *channel = channelFromFrequencyText(answer.c_str());
    return 0;
}

int getAccessPointChannel(int* channel, const char* name) {
    int result = getAccessPointChannelLinux(channel, name);
    if (result != 0) logPrint(0, "*%s: getAccessPointChannelLinux failed\n", "getAccessPointChannel");
    return result;
}

int getLinkQualityLinux(char* quality, const char* name) {
    constexpr const char* NAME = "getLinkQualityLinux";
    if (!acceptInterfaceName(name, NAME)) return -1;
    char kernelQuality[WIFI_LINK_QUALITY_SIZE];
    switch (kernelLinkQualityText(name, kernelQuality, sizeof kernelQuality)) {
        case KERNEL_FACT_READ:
            std::memcpy(quality, kernelQuality, sizeof kernelQuality);
            return 0;
        case KERNEL_FACT_ABSENT:
            return 0;
        case KERNEL_FACT_USE_TOOLS:
            break;
    }
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command,
                  "iwconfig %s | grep \"Link Quality=\" | cut -d\"=\" -f2 | cut -d\" \" -f1", name);
    std::string output;
    if (!runWirelessTool({TOOL_IWCONFIG, name}, command, RESULT_FAILED, NAME, &output)) return -1;
    std::string answer = cutField(cutField(lastLineHolding(output, "Link Quality="), '=', 2), ' ', 1);
    if (answer.empty()) return 0;
    std::snprintf(quality, WIFI_LINK_QUALITY_SIZE, "%s", answer.c_str());
    return 0;
}

int getLinkQuality(char* quality, const char* name) {
    int result = getLinkQualityLinux(quality, name);
    if (result != 0) logPrint(0, "*%s: getLinkQualityLinux failed\n", "getLinkQuality");
    return result;
}

int getBitRateIW(double* bitRate, const char* name) {
    constexpr const char* NAME = "getBitRateIW";
    if (!acceptInterfaceName(name, NAME)) {
        *bitRate = 0;
        return -1;
    }
    if (kernelStationBitRate(name, bitRate) != KERNEL_FACT_USE_TOOLS) return 0;
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iw %s link | grep bitrate: | cut -f2 -d\":\" | cut -f2 -d\" \"", name);
    std::string output;
    if (!runWirelessTool({TOOL_IW, name, "link"}, command, RESULT_FAILED, NAME, &output)) {
        *bitRate = 0;
        return -1;
    }
    std::string answer = iwMemberValue(lastLineHolding(output, "bitrate:"));
    if (!answer.empty()) *bitRate = std::strtod(answer.c_str(), nullptr);
    return 0;
}

int parseIwconfigBitRate(const std::string& line, double* bitRate) {
    constexpr size_t VALUE_OFFSET = 9;  // "Bit Rate=" or "Bit Rate:"
    size_t at = line.find("Bit Rate");
    if (at == std::string::npos || line.size() <= at + VALUE_OFFSET) return 0;
    return readDouble(line.substr(at + VALUE_OFFSET), bitRate) ? 1 : 0;
}

int getBitRate(double* bitRate, const char* name) {
    constexpr const char* NAME = "getBitRate";
    if (!acceptInterfaceName(name, NAME)) return 1;
    if (kernelWirelessBitRate(name, bitRate) != KERNEL_FACT_USE_TOOLS) return 0;
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iwconfig %s | grep \"Bit Rate\"", name);
    std::string output;
    if (!runWirelessTool({TOOL_IWCONFIG, name}, command, RESULT_FAILED, NAME, &output)) {
        *bitRate = 0;
        return -1;
    }
    parseIwconfigBitRate(lastLineHolding(output, "Bit Rate"), bitRate);
    return 0;
}

int getSignalLevelIW(double* signalLevel, const char* name) {
    constexpr const char* NAME = "getSignalLevelIW";
    if (!acceptInterfaceName(name, NAME)) {
        *signalLevel = 0;
        return -1;
    }
    if (kernelStationSignal(name, signalLevel) != KERNEL_FACT_USE_TOOLS) return 0;
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "iw %s link | grep signal: | cut -f2 -d\":\" | cut -f2 -d\" \"", name);
    std::string output;
    if (!runWirelessTool({TOOL_IW, name, "link"}, command, RESULT_FAILED, NAME, &output)) {
        *signalLevel = 0;
        return -1;
    }
    std::string answer = iwMemberValue(lastLineHolding(output, "signal:"));
    if (!answer.empty()) *signalLevel = std::strtod(answer.c_str(), nullptr);
    return 0;
}

bool reportsSignalPercentage(const char* model) {
    if (model == nullptr) return false;
    static const char* const MODELS[] = {"HD65U", "AC56", "WUSB6300", "T4U", "AWUS036AC", "AC600", "AC1200"};
    for (const char* percentageModel : MODELS) {
        if (std::strstr(model, percentageModel) != nullptr) return true;
    }
    return false;
}

int signalLevelFromAnswer(const std::string& answer, bool percentage, double* signalLevel) {
    if (!percentage) {
        *signalLevel = std::strtod(answer.c_str(), nullptr);
        return 0;
    }
    // "<rssi>/100"; a number that is not whole or out of range is refused below.
    long long rssi = -1;
    if (!parseInteger(std::string_view(answer).substr(0, answer.find('/')), INT32_MIN, INT32_MAX, &rssi)) rssi = -1;
    if (rssi < 0 || rssi > 100) {
        logPrint(0, "*%s: rssi2dbm failed (rssi=%d, signal level=%f)\n", "getSignalLevel",
                 static_cast<int>(rssi), *signalLevel);
        *signalLevel = 0;
        return -1;
    }
    *signalLevel = rssi2dbm(static_cast<int>(rssi));
    return 0;
}

int getSignalLevel(double* signalLevel, const char* name) {
    constexpr const char* NAME = "getSignalLevel";
    if (!acceptInterfaceName(name, NAME)) {
        *signalLevel = 0;
        return -1;
    }
    std::string answer;
    char kernelLevel[TOOL_LINE_MAX + 1];
    switch (kernelSignalLevelText(name, kernelLevel, sizeof kernelLevel)) {
        case KERNEL_FACT_READ:
            answer = kernelLevel;
            break;
        case KERNEL_FACT_ABSENT:
            return 0;
        case KERNEL_FACT_USE_TOOLS: {
            char command[TOOL_COMMAND_TEXT_SIZE];
            std::snprintf(command, sizeof command,
                          "iwconfig %s | grep \"Signal level=\" | cut -d\"=\" -f3 | cut -f1 -d\" \"", name);
            std::string output;
            if (!runWirelessTool({TOOL_IWCONFIG, name}, command, RESULT_FAILED, NAME, &output)) {
                *signalLevel = 0;
                return -1;
            }
            answer = cutField(cutField(lastLineHolding(output, "Signal level="), '=', 3), ' ', 1);
            break;
        }
    }
    if (answer.empty()) return 0;
    char vendor[INTERFACE_VENDOR_SIZE] = "";
    char model[INTERFACE_MODEL_SIZE] = "";
    getInterfaceVendor(vendor, model, name, INTERFACE_TYPE_WIRELESS);
    return signalLevelFromAnswer(answer, reportsSignalPercentage(model), signalLevel);
}

int rssi2dbm(int rssi) {
    static const int TABLE[101] = {
        -100, -100, -95, -92, -92, -91, -91, -90, -90, -89, -89, -88, -88, -88, -87, -87, -86, -85, -85, -84, -84,
        -83,  -83,  -83, -82, -82, -82, -81, -81, -80, -80, -79, -79, -78, -78, -77, -77, -76, -76, -75, -75, -74,
        -74,  -73,  -73, -72, -72, -71, -71, -70, -69, -69, -68, -68, -67, -66, -66, -65, -65, -64, -63, -63, -62,
        -61,  -61,  -60, -59, -59, -58, -57, -56, -56, -55, -54, -53, -52, -52, -51, -50, -49, -48, -47, -46, -45,
        -44,  -43,  -42, -41, -40, -39, -37, -36, -35, -33, -32, -29, -27, -24, -21, -20, -20,
    };
    if (rssi < 0 || rssi > 100) return 0;
    return TABLE[rssi];
}

int getWiFiStats(double* signalLevel, char* linkQuality, double* bitRate, int* channel, const char* name) {
    constexpr const char* NAME = "getWiFiStats";
    int result = 0;
    if (getLinkQuality(linkQuality, name) != 0) {
        logPrint(0, "*%s: getLinkQuality failed\n", NAME);
        result = 1;
    }
    if (getBitRateIW(bitRate, name) != 0) {
        logPrint(0, "*%s: getBitRateIW failed\n", NAME);
        result = 1;
    }
    if (*bitRate < 0.1 && getBitRate(bitRate, name) != 0) {
        logPrint(0, "*%s: getBitRate failed\n", NAME);
        result = 1;
    }
    if (getSignalLevelIW(signalLevel, name) != 0) {
        logPrint(0, "*%s: getSignalLevelIW failed\n", NAME);
        result = 1;
    }
    if (*signalLevel >= -0.1 && getSignalLevel(signalLevel, name) != 0) {
        logPrint(0, "*%s: getSignalLevel failed\n", NAME);
        result = 1;
    }
    if (getAccessPointChannel(channel, name) != 0) {
        logPrint(0, "*%s: getAccessPointChannel failed\n", NAME);
        result = 1;
    }
    return result;
}
