// One server message from its frame's text to the router's choice, as the router
// decodes it (without its threads and network): the text masked for the log, parsed
// once, its command, state, test id and type, the destination and code, and then every
// reader the chosen handler uses: registration reply (agent id, MAC, lost-result
// interval), terminal data, the ping test's options and the option getters.

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "communication/wire_protocol.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "fuzz_support.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"

namespace {

const char* const KEYS[] = {"command", "state", "qv_test_id", "test_type", "agent_id", "session_id", "timestamp"};
constexpr int KEY_COUNT = static_cast<int>(sizeof KEYS / sizeof KEYS[0]);

void readOptions(const char* text, const json_t* root) {
    static const char* const OPTION_KEYS[] = {"target", "interval", "ad_hoc", "interface_type", "command", "mac"};
    for (const char* key : OPTION_KEYS) {
        int number = 0;
        unsigned char flag = 2;
        char* string = nullptr;
        getIntOptionValue(&number, key, root);
        if (getBooleanOptionValue(&flag, key, root) == 0) FUZZ_CHECK(flag == 0 || flag == 1);
        getStringOptionValue(&string, key, root);
        std::free(string);
        string = nullptr;
        getIntOptionJson(&number, key, text);
        getBooleanOptionJson(&flag, key, text);
        getStringOptionJson(&string, key, text);
        std::free(string);
    }
}

void readPingOptions(const json_t* root) {
    auto* options = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    FUZZ_CHECK(options != nullptr);
    if (getPingOptionsOf(options, root) == 0) {
        FUZZ_CHECK(options->interval <= PING_INTERVAL_MAX);
        FUZZ_CHECK(options->timeout <= PING_TIMEOUT_MAX);
        FUZZ_CHECK(options->testId >= 0 && options->count >= 0 && options->sequence >= 0);
    }
    freePingOptions(options);
}

// The text escaped for a message is a valid JSON string again.
void checkEscape(const char* text) {
    char* escaped = jsonEscapeText(text);
    FUZZ_CHECK(escaped != nullptr);
    std::string quoted = std::string("\"") + escaped + "\"";
    std::free(escaped);
    json_error_t error;
    json_t* value = json_loads(quoted.c_str(), JSON_DECODE_ANY, &error);
    FUZZ_CHECK(value != nullptr && json_is_string(value));
    json_decref(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    if (size > static_cast<size_t>(SERVER_FRAME_LENGTH_MAX)) return 0;  // no frame is longer
    std::string message(reinterpret_cast<const char*>(data), size);
    const char* text = message.c_str();

    char* masked = nullptr;
    const char* shown = loggableText(text, &masked);
    FUZZ_CHECK(shown != nullptr);
    std::free(masked);

    json_t* root = parseCommandText(text);
    int command = -1, state = -1, testID = -1, testType = -1;
    if (root != nullptr && getCommandStateTestIDTestType(text, &command, &state, &testID, &testType, root) == 0) {
        CommandNumber number = splitCommand(command);
        if (number.destination == DESTINATION_AGENT) {
            switch (number.code) {
                case CODE_REGISTRATION_REPLY: {
                    int agentUID = 0;
                    FuzzGuarded<AGENT_MAC_SIZE> mac;
                    getAgentUIDJson(&agentUID, text);
                    getAgentUidMac(&agentUID, mac.bytes, text);
                    mac.check();
                    static GlobalThreadState* state = globalThreadStateInit();
                    setGlobalLostInterval(state, text);
                    FUZZ_CHECK(getGlobalLostInterval(state) >= 0);
                    break;
                }
                case CODE_TERMINAL_DATA: {
                    uint64_t sessionID = 0;
                    getSessionIDJson(&sessionID, text);
                    break;
                }
                case CODE_TEST_COMMAND:
                    getTestID(&testID, text, root);
                    getTestType(&testType, text, root);
                    readPingOptions(root);
                    break;
                default:
                    break;
            }
        }
    }
    // Every reader over any message, whatever its code.
    readPingOptions(root);
    readOptions(text, root);
    long long values[KEY_COUNT];
    bool found[KEY_COUNT];
    JsonReadFailure failure;
    if (root != nullptr) {
        if (readIntegerMembersOf(root, text, KEYS, values, found, KEY_COUNT, &failure) != 0) {
            FUZZ_CHECK(failure.notObject);
        }
    }
    if (readIntegerMembers(text, KEYS, values, found, KEY_COUNT, &failure) != 0) {
        FUZZ_CHECK(fuzzTerminated(failure.text, sizeof failure.text));
    }
    getCommand(&command, text);
    uint64_t timestamp = 0;
    getTimestampJson(&timestamp, text);
    checkEscape(text);
    json_decref(root);
    return 0;
}
