// The port test's tool lines (hping3 or port_test, by the first byte; the second gives
// the time-out) and the tool's exit status (third byte): every run ends in one of the
// port test's codes, with a value that is a JSON number and a bounded message, and the
// 1311 made of it parses as JSON.

#include <jansson.h>

#include <set>
#include <string>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "tests/port_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int pingType = input.byte() % 2 == 0 ? PORT_PING_TYPE_HPING : PORT_PING_TYPE_PORT_TOOL;
    int timeout = 1 + input.byte() % 16;
    int status = input.byte();
    std::string output(input.rest());

    PortLineReader reader;
    portLineReaderInit(&reader, pingType, timeout, 1);
    PortResult result;
    bool ended = fuzzEachLine(output, [&](std::string_view line) { return portHandleLine(&reader, line, &result); });
    if (!ended) result = portHandleEnd(&reader, status);
    static const std::set<int> codes{100, 142, 144, 145, 146, 147, 148, 149};
    FUZZ_CHECK(codes.count(result.code) == 1);
    FUZZ_CHECK(result.message.size() <= PORT_ERROR_MESSAGE_MAX);
    FUZZ_CHECK(!result.value.empty());
    FUZZ_CHECK(sendPortResultCommand(buffer, 1, 2, 3, 4, result.value.c_str(), result.code,
                                     result.message.c_str()) == 0);
    fuzzCheckQueuedJson(buffer);
    return 0;
}
