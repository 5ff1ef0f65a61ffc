#include "configuration/access_points.h"

#include <jansson.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_system.h"
#include "interfaces/interface_table.h"
#include "interfaces/tool_output.h"
#include "interfaces/wifi_link.h"

namespace {

constexpr const char* TOOL_IWLIST = "iwlist";
constexpr const char* TOOL_IW = "iw";
constexpr const char* TOOL_IFCONFIG = "ifconfig";

ScanLineRunner g_runner = runScanLines;

// ---- Text helpers.

// `text` as valid UTF-8: a byte that starts no valid sequence becomes '?'.
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= text.size() && byte != 0;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (valid && length > 1) {
            // Overlong forms, surrogates and values above U+10FFFF are refused as jansson refuses them.
            unsigned code = byte & (0xFF >> (length + 1));
            for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            static const unsigned MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= MINIMUM[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

// Copies at most size - 1 bytes of `text` into `destination`.
void copyCut(char* destination, size_t size, std::string_view text) {
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    if (length > 0) std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

// The number right after `key` in `line` (strtod; 0 when none).
double numberAfter(std::string_view line, size_t position) {
    std::string rest(line.substr(position));
    double value = std::strtod(rest.c_str(), nullptr);
    return std::isfinite(value) ? value : 0;
}

// The integer right after `position`, as atoi reads it, kept within 32 bits.
int32_t integerAfter(std::string_view line, size_t position) {
    std::string rest(line.substr(position));
    long long value = std::strtoll(rest.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A frequency in MHz as a whole number, kept within 32 bits.
int wholeMegahertz(double gigahertz) {
    double megahertz = gigahertz * 1000;
    if (!(megahertz > INT32_MIN && megahertz < INT32_MAX)) return 0;
    return static_cast<int>(megahertz);
}

// The text of a line after its leading white space and one "* " bullet.
std::string_view lineText(std::string_view line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
        line.remove_prefix(2);
        start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return {};
        line.remove_prefix(start);
    }
    return line;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- Cells.

void closeCell(ScanReader* reader) {
    const char* name = reader->tool == ScanTool::Iw ? "parseIwlistScanIW" : "parseIwlistScan";
    ScanCell& cell = reader->cell;
    if (!cell.open) return;
    if (cell.channel == 0) {
        int frequency = wholeMegahertz(cell.frequency);
        if (getChannelFromFrequencyLinux(&cell.channel, frequency) != 0) {
            logPrint(0, "*%s: getChannelFromFrequencyLinux failed for frequency: %d, interface \"%s\"\n", name,
                     frequency, reader->interfaceName.c_str());
            cell.channel = 0;
        }
    }
    ApInfo* head = insertApInfoList(reader->list, cell.ssid, cell.bssid, cell.quality, cell.signalLevel,
                                    cell.frequency, cell.channel);
    if (head == nullptr) {
        logPrint(0, "*%s: insertApInfoList failed\n", name);
    } else {
        reader->list = head;
    }
    cell = ScanCell{};
}

// Starts a cell for a line that begins one: false at the cell limit.
bool beginCell(ScanReader* reader) {
    if (reader->cells >= SCAN_CELLS_MAX) {
        reader->done = true;
        return false;
    }
    reader->cells++;
    closeCell(reader);
    reader->cell.open = true;
    return true;
}

void setSsid(ScanCell* cell, std::string_view text, bool markAssociated) {
    std::string raw(text);
    char decoded[AP_SSID_SIZE] = "";
    // A name that does not fit is kept cut, as the copy leaves it.
    replaceEncodedChars(decoded, raw.c_str(), sizeof decoded, "setSsid");
    std::string ssid = decoded;
    if (markAssociated) {
        if (ssid.size() >= AP_SSID_SIZE - 1) ssid.resize(AP_SSID_SIZE - 2);
        ssid += "*";
    }
    copyCut(cell->ssid, sizeof cell->ssid, ssid);
}

void logToolError(const ScanReader* reader, const char* text) {
    const char* name = reader->tool == ScanTool::Iw ? "parseIwlistScanIW" : "parseIwlistScan";
    logPrint(0, "*%s: \"%s\" failed (\"%s\")", name, reader->command.c_str(), text);
}

struct ErrorRow {
    const char* match;
    int status;
    const char* logText;
};

constexpr ErrorRow IWLIST_ERRORS[] = {
    {"scan aborted", SCAN_ABORTED, "scan aborted"},
    {"Interface doesn't support scanning", SCAN_NOT_SUPPORTED, "Interface doesn't support scanning"},
    {"No such file or directory", SCAN_COMMAND_NOT_FOUND, "No such file or directory"},
    {"Resource temporarily unavailable", SCAN_RESOURCE_UNAVAILABLE, "Resource temporarily unavailable"},
    {"Failed to read scan data", SCAN_READ_FAILED, "Failed to read scan data"},
    {"No scan results", SCAN_NO_RESULTS, "No scan results, check if interface down)"},
};

constexpr ErrorRow IW_ERRORS[] = {
    {"scan aborted", SCAN_ABORTED, "scan aborted!"},
    {"No such device", SCAN_NO_DEVICE, "No such device!"},
    {"Device or resource busy", SCAN_DEVICE_BUSY, "Device or resource busy"},
    {"Network is down", SCAN_NO_RESULTS, "Nework is down, check if interface down"},
};

template <size_t N>
void checkErrors(ScanReader* reader, std::string_view line, const ErrorRow (&rows)[N]) {
    for (const ErrorRow& row : rows) {
        if (contains(line, row.match)) {
            reader->status = row.status;
            logToolError(reader, row.logText);
            return;
        }
    }
}

bool readIwlistLine(ScanReader* reader, std::string_view line) {
    ScanCell& cell = reader->cell;
    size_t at = line.find("Address:");
    if (at != std::string_view::npos && !beginCell(reader)) return false;
    bool key = at != std::string_view::npos;
    if ((at = line.find("Address: ")) != std::string_view::npos) {
        copyCut(cell.bssid, sizeof cell.bssid, line.substr(at + 9, AP_BSSID_SIZE - 1));
    }
    if ((at = line.find("Channel:")) != std::string_view::npos) {
        key = true;
        cell.channel = integerAfter(line, at + 8);
    }
    if ((at = line.find("(Channel")) != std::string_view::npos) cell.channel = integerAfter(line, at + 8);
    if ((at = line.find("Frequency:")) != std::string_view::npos) {
        key = true;
        cell.frequency = numberAfter(line, at + 10);
    }
    if ((at = line.find("ESSID:\"")) != std::string_view::npos) {
        std::string_view rest = line.substr(at + 7);
        size_t last = rest.rfind('"');
        setSsid(&cell, rest.substr(0, last), false);
    }
    if (contains(line, "ESSID:")) key = true;
    if ((at = line.find("Quality=")) != std::string_view::npos) {
        key = true;
        std::string_view rest = line.substr(at + 8);
        size_t length = 0;
        while (length < rest.size() && length < AP_QUALITY_SIZE - 1 &&
               ((rest[length] >= '0' && rest[length] <= '9') || rest[length] == '/')) {
            length++;
        }
        copyCut(cell.quality, sizeof cell.quality, rest.substr(0, length));
    }
    if ((at = line.find("Signal level=")) != std::string_view::npos) {
        key = true;
        if (contains(line, "dBm") || contains(line, "dbm")) {
            cell.signalLevel = numberAfter(line, at + 13);
        } else if (reader->percentageModel) {
            int rssi = integerAfter(line, at + 13);
            int level = rssi2dbm(rssi);
            cell.signalLevel = level;
            if (level == 0) {
                logPrint(0, "*%s: rssi2dbm failed (rssi=%d, signal level=%f)\n", "parseIwlistScan", rssi,
                         cell.signalLevel);
            }
        } else {
            cell.signalLevel = 0;
        }
    }
    if (!key) checkErrors(reader, line, IWLIST_ERRORS);
    return true;
}

bool readIwLine(ScanReader* reader, std::string_view line) {
    ScanCell& cell = reader->cell;
    if (startsWith(line, "BSS")) {
        if (!beginCell(reader)) return false;
        std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view{};
        copyCut(cell.bssid, sizeof cell.bssid - 1, rest.substr(0, rest.find('(')));
        cell.associated = contains(line, "associated");
        return true;
    }
    std::string_view text = lineText(line);
    if (startsWith(text, "primary channel: ")) {
        cell.channel = integerAfter(text, 17);
    } else if (startsWith(text, "freq: ")) {
        cell.frequency = numberAfter(text, 6) / 1000;
    } else if (startsWith(text, "SSID: ")) {
        setSsid(&cell, text.substr(6), cell.associated);
    } else if (startsWith(text, "signal: ")) {
        cell.signalLevel = numberAfter(text, 8);
    } else if (!(startsWith(text, "freq:") || startsWith(text, "SSID:") || startsWith(text, "signal:") ||
                 startsWith(text, "primary channel:"))) {
        checkErrors(reader, line, IW_ERRORS);
    }
    return true;
}

json_t* statusRow(ScanTool tool, const char* text) {
    if (tool == ScanTool::Iw) return json_pack("[ssffi]", text, "N/A", 0.0, 0.0, 0);
    return json_pack("[ssfsfi]", text, "N/A", 0.0, "0/0", 0.0, 0);
}

json_t* dataRow(ScanTool tool, const ApInfo* node) {
    std::string ssid = validUtf8(node->ssid);
    std::string bssid = validUtf8(node->bssid);
    std::string quality = validUtf8(node->quality);
    if (tool == ScanTool::Iw) {
        return json_pack("[ssffi]", ssid.c_str(), bssid.c_str(), node->signalLevel, node->frequency,
                         static_cast<int>(node->channel));
    }
    return json_pack("[ssfsfi]", ssid.c_str(), bssid.c_str(), node->signalLevel, quality.c_str(), node->frequency,
                     static_cast<int>(node->channel));
}

// The scan itself, shared by both tools.
int runScan(std::string* table, const char* name, GlobalThreadState* globalThreadState, ScanTool tool) {
    const char* callerName = tool == ScanTool::Iw ? "parseIwlistScanIW" : "parseIwlistScan";
    table->clear();
    char command[TOOL_COMMAND_TEXT_SIZE];
    int written = std::snprintf(command, sizeof command,
                                tool == ScanTool::Iw ? "timeout -s 9 -k 5 %d iw dev %s scan 2>&1 | tee"
                                                     : "timeout -s 9 -k 5 %d iwlist %s scan 2>&1 | tee",
                                SCAN_COMMAND_SECONDS, name != nullptr ? name : "");
    if (written < 0 || static_cast<size_t>(written) >= sizeof command) {
        logPrint(0, "*%s:%d: snprintf tried to write %d bytes for interface \"%s\"\n", callerName, __LINE__, written,
                 name != nullptr ? name : "");
        return SCAN_FAILED;
    }
    if (!acceptInterfaceName(name, callerName)) return SCAN_FAILED;
    if (tool == ScanTool::Iw) logPrint(0, "%s: scan command: \"%s\"\n", callerName, command);

    // Another scan holds the mutex for up to its whole run: the wait ends at a stop.
    StopCheck stop = agentStopCheck(globalThreadState, callerName);
    LockGuard guard(&globalThreadState->scanCommandTimestampMutex, stop, callerName, __LINE__);
    if (guard.stopped()) return SCAN_STOPPED;
    if (!guard.held()) return SCAN_FAILED;
    // A monotonic reading: the guard measures a span from it.
    globalThreadState->scanCommandTimestamp = interfaceSystem().nowMilliseconds();

    if (isInterfaceUp(name) != 0) {
        logPrint(0, "*%s: isInterfaceUp failed for interface \"%s\"\n", callerName, name);
    }
    uint64_t start = interfaceSystem().nowMilliseconds();

    bool percentage = false;
    if (tool == ScanTool::Iwlist) {
        char vendor[INTERFACE_VENDOR_SIZE] = "";
        char model[INTERFACE_MODEL_SIZE] = "";
        getInterfaceVendor(vendor, model, name, INTERFACE_TYPE_WIRELESS);
        percentage = reportsSignalPercentage(model) || std::strstr(model, "Comfast") != nullptr;
    }
    ScanReader reader;
    scanReaderInit(&reader, tool, percentage, name, command);
    std::vector<std::string> argv = tool == ScanTool::Iw ? std::vector<std::string>{TOOL_IW, "dev", name, "scan"}
                                                         : std::vector<std::string>{TOOL_IWLIST, name, "scan"};
    int status = g_runner(argv, SCAN_COMMAND_SECONDS, stop, [&](std::string_view line) {
        // Lines are read in pieces of at most SCAN_LINE_SIZE - 1 bytes.
        do {
            std::string_view piece = line.substr(0, SCAN_LINE_SIZE - 1);
            line.remove_prefix(piece.size());
            logPrint(LOG_LEVEL_VERBOSE, "%s: line: %.*s\n", callerName, static_cast<int>(piece.size()), piece.data());
            if (!scanReadLine(&reader, piece)) return false;
        } while (!line.empty());
        return true;
    });
    scanReaderFinish(&reader);
    if (status == COMMAND_STOPPED) {
        logPrint(0, "*%s: the agent is stopping: scan of \"%s\" ended\n", callerName, name);
        freeApInfoList(reader.list);
        return SCAN_STOPPED;
    }
    if (status == COMMAND_FAILED) {
        logPrint(errno, tool == ScanTool::Iw ? "*parseIwlistScanIW: Popen failed" : "*parseIwlistScan: Popen failed");
        freeApInfoList(reader.list);
        return SCAN_FAILED;
    }
    if (status == COMMAND_NOT_FOUND && reader.status == SCAN_OK) {
        // The tool is missing: a failure, never an empty table that reads as a quiet sky.
        logToolError(&reader, tool == ScanTool::Iw ? "command not found" : "No such file or directory");
        reader.status = tool == ScanTool::Iw ? SCAN_FAILED : SCAN_COMMAND_NOT_FOUND;
    }

    uint64_t now = interfaceSystem().nowMilliseconds();
    uint64_t seconds = now > start ? (now - start) / 1000 : 0;
    bool timedOut = seconds > SCAN_TIMED_OUT_SECONDS;
    if (timedOut) logPrint(0, "*%s: scan time:%llu\n", callerName, static_cast<unsigned long long>(seconds));
    *table = scanTable(tool, reader.status, timedOut, reader.list);
    freeApInfoList(reader.list);
    if (guard.unlock() != 0) return SCAN_FAILED;
    return reader.status;
}

}  // namespace

// ---- The reader.

void scanReaderInit(ScanReader* reader, ScanTool tool, bool percentageModel, const char* interfaceName,
                    const char* command) {
    freeApInfoList(reader->list);
    *reader = ScanReader{};
    reader->tool = tool;
    reader->percentageModel = percentageModel;
    reader->interfaceName = interfaceName != nullptr ? interfaceName : "";
    reader->command = command != nullptr ? command : "";
}

bool scanReadLine(ScanReader* reader, std::string_view line) {
    if (reader->done) return false;
    return reader->tool == ScanTool::Iw ? readIwLine(reader, line) : readIwlistLine(reader, line);
}

void scanReaderFinish(ScanReader* reader) { closeCell(reader); }

const char* scanStatusText(ScanTool tool, int status) {
    switch (status) {
        case SCAN_ABORTED: return "Scan aborted!";
        case SCAN_NOT_SUPPORTED: return tool == ScanTool::Iwlist ? "Scanning not supported" : "Scan failed!";
        case SCAN_COMMAND_NOT_FOUND: return tool == ScanTool::Iwlist ? "Command not found!" : "Scan failed!";
        case SCAN_RESOURCE_UNAVAILABLE:
            return tool == ScanTool::Iwlist ? "Resource temporarily unavailable" : "Scan failed!";
        case SCAN_READ_FAILED:
            return tool == ScanTool::Iwlist ? "Failed to read scan data (too many results)" : "Scan failed!";
        case SCAN_NO_DEVICE: return tool == ScanTool::Iw ? "No such device!" : "Scan failed!";
        case SCAN_DEVICE_BUSY: return tool == ScanTool::Iw ? "Device or resource busy" : "Scan failed!";
        case SCAN_NO_RESULTS: return "No scan results (interface might be down)";
        default: return "Scan failed!";
    }
}

std::string scanTable(ScanTool tool, int status, bool timedOut, const ApInfo* list) {
    json_t* table = json_array();
    if (table == nullptr) return "[]";
    json_t* header = tool == ScanTool::Iw
                         ? json_pack("[sssss]", "ssid", "bssid", "signal_level", "frequency", "channel")
                         : json_pack("[ssssss]", "ssid", "bssid", "signal_level", "quality", "frequency", "channel");
    json_array_append_new(table, header);
    if (timedOut) json_array_append_new(table, statusRow(tool, "Scan timed out!"));
    if (status != SCAN_OK) json_array_append_new(table, statusRow(tool, scanStatusText(tool, status)));
    for (const ApInfo* node = list; node != nullptr; node = node->next) {
        if (json_array_size(table) > static_cast<size_t>(SCAN_TABLE_ROWS_MAX)) break;
        json_t* row = dataRow(tool, node);
        if (row != nullptr) json_array_append_new(table, row);
    }
    char* text = json_dumps(table, JSON_COMPACT | JSON_REAL_PRECISION(3));
    json_decref(table);
    if (text == nullptr) return "[]";
    std::string result = text;
    std::free(text);
    return result;
}

// ---- Running a tool line by line.

int runScanLines(const std::vector<std::string>& argv, int timeoutSeconds, const StopCheck& stop,
                 const std::function<bool(std::string_view)>& onLine) {
    ChildProcess child;
    if (childStart(&child, argv, true) != 0) return COMMAND_FAILED;
    if (child.execError != 0) {
        childRelease(&child);
        return COMMAND_NOT_FOUND;
    }
    // The run limit is a span: a clock set while the tool runs neither stretches nor cuts it.
    uint64_t deadline = getMonotonicMs() + static_cast<uint64_t>(timeoutSeconds) * 1000;
    std::string line;
    bool reading = true;
    int result = 0;
    while (reading) {
        uint64_t now = getMonotonicMs();
        if (now >= deadline) {
            result = COMMAND_TIMED_OUT;
            break;
        }
        int left = static_cast<int>((deadline - now + 999) / 1000);
        int rc = childReadLine(&child, &line, left, stop);
        if (rc == 1) {
            reading = onLine(line);
        } else if (rc == 0) {
            break;
        } else {
            result = rc;
            break;
        }
    }
    if (result == 0 && reading) {
        result = childWait(&child, SCAN_COMMAND_SECONDS, stop);
    } else if (child.pid > 0) {
        // Reading ended early (cell limit, run limit, stop): the tool and its children end too.
        int status = childStop(&child);
        if (result == 0) result = status;
    }
    childRelease(&child);
    return result;
}

void setScanLineRunner(ScanLineRunner runner) { g_runner = runner != nullptr ? runner : runScanLines; }

// ---- The list.

ApInfo* insertApInfoList(ApInfo* list, const char* ssid, const char* bssid, const char* quality, double signalLevel,
                         double frequency, int32_t channel) {
    auto* node = static_cast<ApInfo*>(std::calloc(1, sizeof(ApInfo)));
    if (node == nullptr) {
        logPrint(errno, "*insertApInfoList: malloc failed");
        return nullptr;
    }
    node->frequency = frequency;
    node->channel = channel;
    node->signalLevel = signalLevel;
    copyCut(node->ssid, sizeof node->ssid, ssid != nullptr ? ssid : "");
    copyCut(node->bssid, sizeof node->bssid, bssid != nullptr ? bssid : "");
    copyCut(node->quality, sizeof node->quality, quality != nullptr ? quality : "");
    ApInfo** place = &list;
    while (*place != nullptr && (*place)->signalLevel > signalLevel) place = &(*place)->next;
    node->next = *place;
    *place = node;
    return list;
}

void freeApInfoList(ApInfo* list) {
    while (list != nullptr) {
        ApInfo* next = list->next;
        std::free(list);
        list = next;
    }
}

int isInterfaceUp(const char* name) {
    constexpr const char* NAME = "isInterfaceUp";
    if (!acceptInterfaceName(name, NAME)) return -1;
    char command[TOOL_COMMAND_TEXT_SIZE];
    std::snprintf(command, sizeof command, "timeout -s 9 -k 5 %d ip address show %s up 2>&1 | tee",
                  SCAN_COMMAND_SECONDS, name);
    std::string output;
    if (toolNotRun(interfaceSystem().runTool({TOOL_IP, "address", "show", name, "up"}, true, &output))) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, command);
        return -1;
    }
    if (!output.empty()) return 0;
    logPrint(0, "*%s: interface \"%s\" is down\n", NAME, name);
    logPrint(0, "*%s: bringing interface \"%s\" up\n", NAME, name);
    std::snprintf(command, sizeof command, "timeout -s 9 -k 5 %d ifconfig %s up 2>&1 | tee", SCAN_COMMAND_SECONDS,
                  name);
    if (toolNotRun(interfaceSystem().runTool({TOOL_IFCONFIG, name, "up"}, true, &output))) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, command);
        return -1;
    }
    if (!output.empty()) {
        std::string shown = lastLine(output);
        logPrint(0, "*%s: failed to bring interface \"%s\" up (%s)\n", NAME, name, shown.c_str());
        return -1;
    }
    return 0;
}

int getScanCommandGuard(bool* guard, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getScanCommandGuard";
    LockGuard lock(&globalThreadState->scanCommandTimestampMutex, NAME, __LINE__);
    if (!lock.held()) return -1;
    uint64_t last = globalThreadState->scanCommandTimestamp;
    uint64_t now = interfaceSystem().nowMilliseconds();
    *guard = last != 0 && now >= last && now - last < SCAN_GUARD_MILLISECONDS;
    return lock.unlock() == 0 ? 0 : -1;
}

int parseIwlistScan(std::string* table, const char* name, GlobalThreadState* globalThreadState) {
    return runScan(table, name, globalThreadState, ScanTool::Iwlist);
}

int parseIwlistScanIW(std::string* table, const char* name, GlobalThreadState* globalThreadState) {
    return runScan(table, name, globalThreadState, ScanTool::Iw);
}

// ---- The message and the request.

int sendWifiAccessPoints(SharedBuffer* outputBuffer, int agentUID, const char* table) {
    constexpr const char* NAME = "sendWifiAccessPoints";
    if (agentUID < 0) return 0;
    const char* value = table != nullptr && table[0] != '\0' ? table : "null";
    int length = std::snprintf(nullptr, 0, "{\"%s\":%d%d%02d,\"%s\":%llu,\"%s\":%d,\"%s\":%s}", "command",
                               COMMAND_VERSION, DESTINATION_SERVER, CODE_ACCESS_POINTS, "timestamp", 0ULL, "agent_id",
                               agentUID, "access_points", value);
    if (length < 0) {
        logPrint(0, "*%s:%d: snprintf failed\n", NAME, __LINE__);
        return 1;
    }
    std::string text(static_cast<size_t>(length) + 32, '\0');
    length = std::snprintf(text.data(), text.size(), "{\"%s\":%d%d%02d,\"%s\":%llu,\"%s\":%d,\"%s\":%s}", "command",
                           COMMAND_VERSION, DESTINATION_SERVER, CODE_ACCESS_POINTS, "timestamp",
                           static_cast<unsigned long long>(getEpoch()), "agent_id", agentUID, "access_points", value);
    if (length < 0 || static_cast<size_t>(length) >= text.size()) {
        logPrint(0, "*%s:%d: snprintf failed\n", NAME, __LINE__);
        return 1;
    }
    text.resize(static_cast<size_t>(length));
    if (length > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", NAME, 6, length,
                 text.c_str());
        return 1;
    }
    if (insertData(outputBuffer, text.c_str()) != 0) {
        logPrint(0, "*%s: insertData failed\n", NAME);
        return 1;
    }
    return 0;
}

int getWifiAccessPointsOptions(char** key, const char* wifiJsonString) {
    constexpr const char* NAME = "getWifiAccessPointsOptions";
    *key = nullptr;
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", NAME, wifiJsonString != nullptr ? wifiJsonString : "");
    json_error_t error;
    json_t* root = json_loads(wifiJsonString != nullptr ? wifiJsonString : "", 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, wifiJsonString: %s)\n", NAME, error.line, error.text,
                 wifiJsonString != nullptr ? wifiJsonString : "");
        return 1;
    }
    int result = 0;
    const json_t* member = nullptr;
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", NAME);
        result = 1;
    } else if ((member = json_object_get(root, "key")) == nullptr) {
        logPrint(0, "*%s: json_object_get failed to get key\n", NAME);
        result = 1;
    } else if (getStringOption(key, "key", member) != 0) {
        logPrint(0, "*%s: getStringOption failed: %s\n", NAME, "key");
        result = 1;
    } else {
        logPrint(LOG_LEVEL_VERBOSE, "%s: key: %s\n", NAME, *key != nullptr ? *key : "");
    }
    json_decref(root);
    return result;
}

WifiAccessPointsThreadData* wifiAccessPointsThreadDataInit(SharedBuffer* outputBuffer, const char* wifiJsonString,
                                                           GlobalThreadState* globalThreadState) {
    const char* name = "wifiAccessPointsThreadDataInit";
    if (wifiJsonString == nullptr) {
        logPrint(0, "*%s: wifiJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<WifiAccessPointsThreadData>("*wifiAccessPointsThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    if (Strncpy(data->wifiJsonString, wifiJsonString, sizeof data->wifiJsonString, name) != 0) {
        std::free(data);  // a cut request is not a request
        return nullptr;
    }
    data->globalThreadState = globalThreadState;
    return data;
}

void* wifiAccessPoints(void* arg) {
    constexpr const char* NAME = "wifiAccessPoints";
    auto* data = static_cast<WifiAccessPointsThreadData*>(arg);
    GlobalThreadState* g = data->globalThreadState;
    logPrint(0, "%s started!!\n", NAME);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", NAME, __LINE__, std::strerror(rc));

    int agentUID = getGlobalAgentUID(g);
    if (agentUID < 0) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", NAME);
    } else {
        char* key = nullptr;
        std::string table;
        bool scanned = false;
        bool stopped = false;
        if (getWifiAccessPointsOptions(&key, data->wifiJsonString) != 0) {
            logPrint(0, "*%s: getWifiAccessPointsOptions failed\n", NAME);
        } else if (key == nullptr || key[0] == '\0') {
            logPrint(0, "*%s: no interface to scan\n", NAME);
        } else if (!isValidInterfaceName(key)) {
            // The key reaches the scan tools' command lines: only an interface name may.
            logPrint(0, "*%s: refused interface name \"%s\"\n", NAME, key);
        } else {
            scanned = true;
            int status = parseIwlistScan(&table, key, g);
            if (status != SCAN_OK && status != SCAN_STOPPED) {
                logPrint(0, "*%s: parseIwlistScan failed (\"scan failed\")\n", NAME);
                table.clear();
                status = parseIwlistScanIW(&table, key, g);
                if (status != SCAN_OK && status != SCAN_STOPPED) {
                    logPrint(0, "*%s: parseIwlistScanIW failed (\"scan failed\")\n", NAME);
                }
            }
            // A scan the stop ended has no table, and no answer is sent for it.
            stopped = status == SCAN_STOPPED;
        }
        if (stopped) {
            logPrint(0, "*%s: the agent is stopping: no access-point table is sent\n", NAME);
        } else if (sendWifiAccessPoints(data->outputBuffer, agentUID, scanned && !table.empty() ? table.c_str() : nullptr) !=
            0) {
            logPrint(0, "*%s: sendWifiAccessPoints failed\n", NAME);
        }
        std::free(key);
    }
    std::free(data);
    leaveCountedThread(g, NAME);
    logPrint(0, "%s exiting...\n", NAME);
    return nullptr;
}
