// The remote administration's readers and writers of outside text: the system command's
// options, a terminal data message, a device detect program's answer, and the 1313 and 1314 built from a command's or a
// shell's output (every message valid JSON that fits a frame, the pieces of a long
// output rejoining to the output itself).

#include <glib.h>
#include <jansson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/shared_buffer.h"
#include "core/system_command.h"
#include "core/terminal_sessions.h"
#include "core/watchdog.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> takeAll(SharedBuffer* buffer) {
    std::vector<std::string> messages;
    fuzzDrainMessages(buffer, [&](const char* message) { messages.emplace_back(message); });
    return messages;
}

// The messages' member `key`, each decoded by `decode`, joined.
template <class Decode>
std::string joined(const std::vector<std::string>& messages, const char* key, Decode decode) {
    std::string text;
    for (const std::string& message : messages) {
        FUZZ_CHECK(message.size() <= static_cast<size_t>(MESSAGE_LENGTH_MAX));
        json_t* root = json_loads(message.c_str(), JSON_ALLOW_NUL, nullptr);
        FUZZ_CHECK(root != nullptr);
        json_t* value = json_object_get(root, key);
        FUZZ_CHECK(json_is_string(value));
        text += decode(json_string_value(value), json_string_length(value));
        json_decref(root);
    }
    return text;
}

void checkOutputs(SharedBuffer* buffer, const std::string& text) {
    // Small blocks only: the buffer holds 250 messages.
    std::string block = text.substr(0, 20000);
    FUZZ_CHECK(sendSystemCommandOutput(buffer, 1, block) == 0);
    std::string line = joined(takeAll(buffer), "command_output",
                              [](const char* value, size_t length) { return std::string(value, length); });
    // Bytes that are not UTF-8 go out as the characters of their values.
    if (g_utf8_validate_len(block.data(), block.size(), nullptr)) FUZZ_CHECK(line == block);

    FUZZ_CHECK(sendPtyOutput(buffer, 1, 2, block.data(), block.size()) == 0);
    std::string data = joined(takeAll(buffer), "data", [](const char* value, size_t) {
        GBytes* bytes = g_uri_unescape_bytes(value, -1, nullptr, nullptr);
        FUZZ_CHECK(bytes != nullptr);
        gsize length = 0;
        const void* raw = g_bytes_get_data(bytes, &length);
        std::string piece(static_cast<const char*>(raw), length);
        g_bytes_unref(bytes);
        return piece;
    });
    FUZZ_CHECK(data == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    if (size > static_cast<size_t>(SERVER_FRAME_LENGTH_MAX)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    SystemCommandOptions options = {nullptr, SYSTEM_COMMAND_DEFAULT_TIMEOUT};
    if (getSystemCommandOptions(&options, text.c_str()) == 0) FUZZ_CHECK(options.timeout >= 1);
    FUZZ_CHECK(options.command == nullptr || options.command[0] != '\0');
    systemCommandOptionsFree(&options);

    char* keys = nullptr;
    uint16_t rows = 0;
    uint16_t cols = 0;
    getPtyCommandData(&keys, &rows, &cols, text.c_str());
    FUZZ_CHECK(keys == nullptr || keys[0] != '\0');
    std::free(keys);

    char code = deviceCode(text.c_str());
    FUZZ_CHECK(code == 0 || text.find(code) != std::string::npos);

    checkOutputs(buffer, text);
    return 0;
}
