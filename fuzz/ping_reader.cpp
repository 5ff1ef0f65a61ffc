// The ping tool's output as the ping test reads it, in reads split anywhere: the first
// byte gives the time-out, the second the number of cuts, the next ones where they
// fall. A split must not change the results; the reader's table stays consistent.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/ping_test.h"

namespace {

struct Run {
    std::vector<std::string> results;
    bool restart;
};

Run read(int timeout, const std::string& output, const std::vector<size_t>& cuts) {
    PingLineReader reader;
    pingLineReaderInit(&reader, timeout, 1, "fuzz.example");
    std::vector<PingResult> results;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : output.size();
        pingHandleRead(&reader, std::string_view(output).substr(from, to - from), &results);
        from = to;
        FUZZ_CHECK(reader.active <= reader.table.size());
        FUZZ_CHECK(reader.table.empty() || reader.next < reader.table.size());
        FUZZ_CHECK(fuzzTerminated(reader.pingIP, sizeof reader.pingIP));
    }
    Run run{{}, reader.restart};
    for (const PingResult& r : results) {
        FUZZ_CHECK(r.code >= PING_RESULT_OK && r.code <= PING_RESULT_OK + 255);  // 100 + an ICMP type
        std::string row = std::to_string(r.code) + "/" + std::to_string(r.aux) + "/" + r.message + "/" + r.value;
        if (r.ofProbe) row += "/" + std::to_string(r.sequence) + "/" + std::to_string(r.timestamp);
        run.results.push_back(row);
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    int timeout = 1 + input.byte() % 64;
    std::vector<size_t> cuts = fuzzCuts(input);
    std::string output(input.rest());

    Run whole = read(timeout, output, {});
    Run split = read(timeout, output, cuts);
    FUZZ_CHECK(whole.results == split.results);
    FUZZ_CHECK(whole.restart == split.restart);
    return 0;
}
