// The speed test's tool output (the tool type by the first byte, the exit status by the
// second, the rest cut into reads at 0x1f bytes): every run ends in one of the speed
// test's codes with a bounded message, "No error" only after a normal exit with every
// figure the tool measures, and the 1311 made of it parses as JSON.

#include <jansson.h>

#include <cstring>
#include <set>
#include <string>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "tests/speed_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int toolType = 1 + input.byte() % 4;
    int status = input.byte();
    std::string output(input.rest());

    SpeedRun run;
    std::string tail;
    bool ended = false;
    size_t from = 0;
    while (!ended && from <= output.size()) {
        size_t cut = output.find('\x1f', from);
        size_t to = cut == std::string::npos ? output.size() : cut;
        ended = speedHandleRead(&run, &tail, std::string_view(output).substr(from, to - from), toolType) == 0;
        from = to + 1;
    }
    if (!ended) speedHandleEnd(&run, &tail, toolType, status);
    static const std::set<int> codes{700, 774, 779, 780, 781, 786, 788, 789, 790,
                                     792, 793, 794, 795, 796, 797, 798, 799};
    FUZZ_CHECK(codes.count(run.code) == 1);
    // "No error" only for a tool that exited normally after printing what it measures.
    unsigned measured =
        toolType == SPEED_TOOL_FAST ? SPEED_FIGURE_DOWNLOAD : SPEED_FIGURE_DOWNLOAD | SPEED_FIGURE_UPLOAD;
    FUZZ_CHECK(run.code != SPEED_RESULT_OK || (!ended && status == 0 && (run.figures & measured) == measured));
    FUZZ_CHECK(std::strlen(run.message) < SPEED_MESSAGE_SIZE);
    FUZZ_CHECK(sendSpeedResultCommand(buffer, 1, 2, 3, run.upload, run.download, run.latency, 4, 5, 6, run.code,
                                      run.message) == 0);
    fuzzCheckQueuedJson(buffer);
    return 0;
}
