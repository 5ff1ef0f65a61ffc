// The agent's own files as their readers take them: the configuration file (one
// member, an array of names, a string option), the model and name files and the
// logging level file. The input is written to a temporary file for each run. Outputs
// stay terminated within their sizes; nothing is written past them.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agent_info.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    size_t bufferSize = 1 + input.byte() % 64;
    int lengthLimit = 1 + input.byte() % 32;
    int elementLimit = input.byte() % 8;
    FuzzTempFile file(input.rest());

    static const char* const KEYS[] = {"host", "port", "control_interface", "agent_uuid"};
    for (const char* key : KEYS) {
        FuzzGuarded<64> buffer(bufferSize);
        int result = readAgentInfoFile(buffer.bytes, key, buffer.size, file.path(), "fuzz", false);
        FUZZ_CHECK(result == 0 || (result <= -2 && result >= -6));
        buffer.check();
        FuzzGuarded<64> option(bufferSize);
        getStrOptionJsonFile(option.bytes, key, option.size, file.path());
        option.check();
    }

    char* names[8] = {};
    int result = readAgentInfoArrayFile(names, "interfaces", lengthLimit, elementLimit, file.path(), false);
    FUZZ_CHECK(result == 0 || (result <= -2 && result >= -6));
    for (int i = 0; i < 8; ++i) {
        if (names[i] == nullptr) continue;
        FUZZ_CHECK(i < elementLimit);
        FUZZ_CHECK(std::strlen(names[i]) < static_cast<size_t>(lengthLimit));
        std::free(names[i]);
    }

    FuzzGuarded<AGENT_MODEL_SIZE> model;
    readModelFile(model.bytes, file.path());
    model.check();
    FuzzGuarded<AGENT_NAME_SIZE> name;
    if (readAgentNameFile(name.bytes, file.path()) == 0) FUZZ_CHECK(std::strpbrk(name.bytes, "\r\n") == nullptr);
    name.check();

    LoggingLevelInformation information;
    result = readLoggingLevelInformationFile(file.path(), &information);
    FUZZ_CHECK(result == 0 || result == -1);
    return 0;
}
