// The VoIP test's tool lines (the side by the first byte, the exit status by the second):
// every run ends in no result or one of the VoIP test's codes, with a value that parses
// as JSON, and the 1311 made of it parses as JSON.

#include <jansson.h>

#include <set>
#include <string>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "tests/voip_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int side = input.byte() % 2;
    int status = input.byte();
    std::string output(input.rest());

    VoipReader reader;
    VoipResult result;
    bool ended = fuzzEachLine(output, [&](std::string_view line) { return voipHandleLine(&reader, line, &result); });
    if (!ended) result = voipHandleEnd(&reader, side, status);
    if (!result.send) return 0;
    static const std::set<int> codes{800, 883, 884, 885, 886, 887, 888, 889, 890, 891, 892, 893, 894, 897, 898};
    FUZZ_CHECK(codes.count(result.code) == 1);
    json_error_t error;
    json_t* value = json_loads(result.value.c_str(), 0, &error);
    FUZZ_CHECK(value != nullptr);
    json_decref(value);
    FUZZ_CHECK(sendVoipResultCommand(buffer, 1, 2, 3, 4, 5, 6, result.value.c_str(), result.code,
                                     result.message.c_str()) == 0);
    fuzzCheckQueuedJson(buffer);
    return 0;
}
