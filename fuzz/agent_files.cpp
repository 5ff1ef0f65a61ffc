// The agent's own files as their readers take them: the configuration file (one
// member, an array of names, a string option), the model and name files and the
// logging level file. The input is the text of each: parsed once as the readers parse
// the file, and read from memory for the line readers (a real file for each reader
// made a run ten times slower). Outputs stay terminated within their sizes; nothing is
// written past them.

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agent_info.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "fuzz_support.h"

namespace {

// Runs `read` on a stream over `text` in memory (with a buffer kept from run to run).
template <typename Read>
void readFromMemory(std::string& text, Read read) {
    static char buffer[4096];
    FILE* stream = fmemopen(text.data(), text.size(), "r");
    FUZZ_CHECK(stream != nullptr);
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    read(stream);
    std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    size_t bufferSize = 1 + input.byte() % 64;
    int lengthLimit = 1 + input.byte() % 32;
    int elementLimit = input.byte() % 8;
    std::string text(input.rest());

    // The configuration and logging level files load as the readers load them (flags 0).
    json_error_t error;
    json_t* root = json_loadb(text.data(), text.size(), 0, &error);

    static const char* const KEYS[] = {"host", "port", "control_interface", "agent_uuid"};
    for (const char* key : KEYS) {
        FuzzGuarded<64> buffer(bufferSize);
        if (root != nullptr && json_is_object(root)) {
            int result = readAgentInfoMember(buffer.bytes, key, buffer.size, root, "fuzz", false);
            FUZZ_CHECK(result == 0 || result == -5 || result == -6);
        }
        buffer.check();
        FuzzGuarded<64> option(bufferSize);
        if (root != nullptr) {
            int result = getStrOptionJsonValue(option.bytes, key, option.size, root);
            FUZZ_CHECK(result == 0 || result == -1 || result == -2 || result == 1);
        }
        option.check();
    }

    char* names[8] = {};
    if (root != nullptr && json_is_object(root)) {
        int result = readAgentInfoArrayMember(names, "interfaces", lengthLimit, elementLimit, root, false);
        FUZZ_CHECK(result == 0 || result == -4);
    }
    for (int i = 0; i < 8; ++i) {
        if (names[i] == nullptr) continue;
        FUZZ_CHECK(i < elementLimit);
        FUZZ_CHECK(std::strlen(names[i]) < static_cast<size_t>(lengthLimit));
        std::free(names[i]);
    }

    if (root != nullptr) {
        LoggingLevelInformation information;
        int result = readLoggingLevelInformationValue(root, &information);
        FUZZ_CHECK(result == 0 || result == -1);
        json_decref(root);
    }

    FuzzGuarded<AGENT_MODEL_SIZE> model;
    readFromMemory(text, [&](FILE* stream) { readModelStream(model.bytes, stream); });
    model.check();
    FuzzGuarded<AGENT_NAME_SIZE> name;
    readFromMemory(text, [&](FILE* stream) { readAgentNameStream(name.bytes, stream); });
    FUZZ_CHECK(std::strpbrk(name.bytes, "\r\n") == nullptr);
    name.check();
    return 0;
}
