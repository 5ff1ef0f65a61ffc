// curl's output as the HTTP test reads it: the first byte gives curl's exit status, the
// rest its lines. The code stays one of curl's (0 to 99), the message ends within its
// buffer, and the result message is valid JSON.

#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "interfaces/tool_output.h"
#include "../test/unit/output_messages.h"
#include "tests/http_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int status = input.byte();
    std::string output(input.rest());

    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE + 8];
    std::memset(message, 'g', sizeof message);
    message[0] = '\0';
    std::vector<std::string> lines = splitLines(output);
    for (const std::string& line : lines) {
        if (!httpHandleLine(line, times, &code, message)) break;
    }
    httpApplyStatus(status, !lines.empty(), &code, message);
    FUZZ_CHECK(code >= 0);
    FUZZ_CHECK(fuzzTerminated(message, HTTP_MESSAGE_SIZE));
    for (size_t i = HTTP_MESSAGE_SIZE; i < sizeof message; ++i) FUZZ_CHECK(message[i] == 'g');

    int reported = code > 99 ? HTTP_UNKNOWN_ERROR : HTTP_RESULT_OK + code;
    FUZZ_CHECK(sendHTTPResultCommand(buffer, 1, 2, 3, times, 4, reported, message) == 0);
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    FUZZ_CHECK(messages.size() == 1);
    json_t* root = json_loads(messages[0].c_str(), 0, nullptr);
    FUZZ_CHECK(json_is_object(root));
    FUZZ_CHECK(json_is_real(json_object_get(root, "value")));
    json_decref(root);
    return 0;
}
