// The line and field readers of tool output: lines hold no line feed and put back
// together give the text; fields hold no blank; a cut field is a piece of its line.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "interfaces/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    char delimiter = static_cast<char>(input.byte());
    int number = static_cast<int8_t>(input.byte());
    int after = input.byte() % 8;
    std::string_view text = input.rest();

    std::vector<std::string> lines = splitLines(text);
    std::string joined;
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        joined += line + "\n";
    }
    FUZZ_CHECK(joined == text || joined == std::string(text) + "\n");
    std::string first = firstLine(text);
    std::string last = lastLine(text);
    FUZZ_CHECK(first.find('\n') == std::string::npos && last.find('\n') == std::string::npos);
    FUZZ_CHECK(last.size() <= TOOL_LINE_MAX);
    FUZZ_CHECK(lines.empty() ? first.empty() : first == lines.front());

    for (const std::string& line : lines) {
        for (const std::string& field : blankFields(line)) {
            FUZZ_CHECK(!field.empty());
            FUZZ_CHECK(field.find_first_of(" \t") == std::string::npos);
        }
        std::string field = cutField(line, delimiter, number);
        FUZZ_CHECK(line.find(field) != std::string::npos);
        containsName(line, "wlan0");
        containsNoCase(line, "DHCP=yes");
    }
    std::vector<std::string> kept =
        withFollowingLines(lines, after, [](const std::string& line) { return containsNoCase(line, "iface"); });
    FUZZ_CHECK(kept.size() <= lines.size());
    return 0;
}
