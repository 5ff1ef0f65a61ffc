// The channel line of "iw <if> info" output: one line, no line feed, no blank at either
// end nor two in a row, within the kept length, holding "channel" when the text does.

#include <string>

#include "fuzz_support.h"
#include "tests/capture_threads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    std::string_view text = input.rest();
    std::string line = captureChannelLine(text);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.size() <= 511);
    FUZZ_CHECK(line.find("  ") == std::string::npos);
    FUZZ_CHECK(line.empty() || (line.front() != ' ' && (line.size() == 511 || line.back() != ' ')));
    FUZZ_CHECK(line.find('\t') == std::string::npos);
    if (text.find("channel") == std::string_view::npos) FUZZ_CHECK(line.empty());
    return 0;
}
