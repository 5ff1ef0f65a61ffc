// The access-point scan readers: the first byte picks the tool (iwlist or iw) and the
// adapter kind, the rest is the tool's output. Every kept cell stays terminated within
// its fields, the list stays ordered and the table is valid JSON of at most 100 rows
// after its header.

#include <jansson.h>

#include <cmath>
#include <cstring>
#include <string>

#include "configuration/access_points.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    ScanTool tool = (choice & 1) != 0 ? ScanTool::Iw : ScanTool::Iwlist;
    ScanReader reader;
    scanReaderInit(&reader, tool, (choice & 2) != 0, "wlan0", "scan");
    std::string_view rest = input.rest();
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Lines come in pieces of at most SCAN_LINE_SIZE - 1 bytes, as the scan reads them.
        bool reading = true;
        do {
            std::string_view piece = line.substr(0, SCAN_LINE_SIZE - 1);
            line.remove_prefix(piece.size());
            reading = scanReadLine(&reader, piece);
        } while (reading && !line.empty());
        if (!reading || end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    scanReaderFinish(&reader);
    FUZZ_CHECK(reader.cells <= SCAN_CELLS_MAX);
    double previous = INFINITY;
    for (const ApInfo* node = reader.list; node != nullptr; node = node->next) {
        FUZZ_CHECK(std::memchr(node->ssid, '\0', sizeof node->ssid) != nullptr);
        FUZZ_CHECK(std::memchr(node->bssid, '\0', sizeof node->bssid) != nullptr);
        FUZZ_CHECK(std::memchr(node->quality, '\0', sizeof node->quality) != nullptr);
        FUZZ_CHECK(std::isfinite(node->signalLevel) && std::isfinite(node->frequency));
        FUZZ_CHECK(node->signalLevel <= previous);
        previous = node->signalLevel;
    }
    std::string table = scanTable(tool, reader.status, (choice & 4) != 0, reader.list);
    freeApInfoList(reader.list);
    reader.list = nullptr;
    json_t* parsed = json_loads(table.c_str(), 0, nullptr);
    FUZZ_CHECK(parsed != nullptr && json_is_array(parsed));
    FUZZ_CHECK(json_array_size(parsed) >= 1 && json_array_size(parsed) <= 1 + SCAN_TABLE_ROWS_MAX);
    json_decref(parsed);
    return 0;
}
