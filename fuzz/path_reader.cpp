// The path analysis pipeline's output as the test reads it, in reads split anywhere:
// the first bytes give the cuts, the rest is the output. The report keeps every
// non-empty line whole and in order without its line end, never passes what is kept,
// the outcome is one of the test's codes, and its result message is valid JSON.

#include <jansson.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/path_test.h"

namespace {

const std::set<int> CODES = {900, 994, 996, 997, 999};

// The lines of `output` without their line ends, joined: what the report must hold.
std::string joinedLines(std::string_view output) {
    std::string joined;
    for (char c : output) {
        if (c != '\n') joined += c;
    }
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    std::vector<size_t> cuts = fuzzCuts(input);
    std::string_view output = input.rest();

    PathReader reader;
    pathReaderInit(&reader);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : output.size();
        pathHandleRead(&reader, output.substr(from, to - from));
        from = to;
        FUZZ_CHECK(reader.report.size() <= PATH_REPORT_MAX);
    }
    PathOutcome outcome = pathHandleEnd(&reader);
    FUZZ_CHECK(CODES.count(outcome.code) == 1);
    std::string joined = joinedLines(output);
    if (outcome.code == 900) {
        FUZZ_CHECK(reader.report == joined);
    }
    FUZZ_CHECK((outcome.code == 996) == joined.empty());

    std::string message = pathResultText(1, 2, 3, 4, reader.report.c_str(), 1, outcome.code, outcome.message);
    json_t* root = json_loads(message.c_str(), 0, nullptr);
    FUZZ_CHECK(json_is_object(root));
    const json_t* value = json_object_get(root, "value");
    if (outcome.code == 900) {
        // Any text stays a JSON string; base64 text goes out as it is.
        FUZZ_CHECK(json_is_string(value));
        bool base64 = reader.report.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
        if (base64) FUZZ_CHECK(json_string_value(value) == reader.report);
    } else {
        FUZZ_CHECK(json_is_null(value));
    }
    json_decref(root);
    return 0;
}
