// The iperf test's output classification: the first byte picks the protocol (TCP, UDP or
// another), the version, client or server, ad hoc or not and the streams; the second the
// duration; the rest is the tool's output, cut into reads of varying size. Every result
// it sends parses as JSON, carries a known code and the run's next sequence number.

#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "tests/iperf_test.h"
#include "tests/test_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int flags = input.byte();
    int duration = 1 + input.byte() % 20;
    std::string output(input.rest());

    iperfOptions_t options{};
    options.testId = 1;
    options.protocol = 1 + flags % 3;
    options.version = (flags & 4) != 0 ? 3 : 2;
    options.iperfClient = (flags & 8) != 0 ? 0 : 1;
    options.adHoc = (flags & 16) != 0 ? 1 : 0;
    options.parallelStreams = 1 + ((flags >> 5) & 3);
    options.duration = duration;
    options.bandwidth = (flags & 128) != 0 ? 50 : -1;
    IperfReport report{buffer, 1, 2, 3, 4};
    IperfRun run;
    run.sequence = 10;
    run.timestamp = 1700000000000ULL;
    run.bwLimit = (flags & 2) != 0 ? 480 : -1;

    std::string partial;
    std::vector<std::string> lines;
    size_t from = 0;
    size_t step = 1 + output.size() % 97;
    while (from < output.size()) {
        size_t n = std::min(step, output.size() - from);
        lines.clear();
        iperfSplitLines(&partial, output.data() + from, n, &lines);
        for (const std::string& line : lines) {
            FUZZ_CHECK(line.size() < IPERF_READ_BUFFER_SIZE);
            parseIperfOutput(report, &run, &options, line.c_str());
        }
        from += n;
    }
    if (!partial.empty()) parseIperfOutput(report, &run, &options, partial.c_str());

    static const std::set<long long> codes{500, 586, 588, 589, 590, 591, 592, 593, 594, 597, 598};
    long long sequence = 10;
    fuzzDrainMessages(buffer, [&](const char* message) {
        json_error_t error;
        json_t* parsed = json_loads(message, 0, &error);
        FUZZ_CHECK(parsed != nullptr);
        json_t* code = json_object_get(parsed, "error_code");
        FUZZ_CHECK(codes.count(code != nullptr ? json_integer_value(code) : 500) == 1);
        FUZZ_CHECK(json_integer_value(json_object_get(parsed, "sequence_number")) == sequence++);
        FUZZ_CHECK(json_object_get(parsed, "value") != nullptr);
        json_decref(parsed);
    });
    return 0;
}
