// Supplicant log lines through the connection-attempt state machine: the first byte
// gives the state the run starts in, the rest is lines cut at newlines. The state stays
// one of the eight, a failed line leaves it at 0, and the timing record stays an object.

#include <jansson.h>

#include <string>

#include "configuration/supplicant_log_watcher.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzSystem system({});
    static GlobalThreadState* state = [] {
        GlobalThreadState* made = globalThreadStateInit();
        setGlobalAgentUID(made, 1);
        return made;
    }();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    unsigned attempt = input.byte() % 8;
    WPATimingTimestamps times{};
    std::string text(input.rest());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('\0'));
        int result = parseWPASupplicantTiming(line.c_str(), "wlan0", &attempt, &times, buffer, state);
        FUZZ_CHECK(result == 0 || result == -1);
        FUZZ_CHECK(attempt <= 7);
        if (result == -1) FUZZ_CHECK(attempt == 0);
        double seconds = 0;
        if (convertTimestamp(&seconds, line.c_str()) == 0) FUZZ_CHECK(seconds > 1732708800.0 && seconds < 2147483647.0);
        start = end + 1;
    }
    wpaAttemptTimedOut(&attempt, &times, 0);
    FUZZ_CHECK(json_is_object(state->WiFiTiming));
    fuzzDrainMessages(buffer, [](const char*) {});
    return 0;
}
