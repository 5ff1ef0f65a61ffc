// Supplicant log lines: the first byte gives the connection-attempt state, the rest is
// the line. Every line is either dropped or gives a bounded event word and reason, and
// the log-event message made of it parses as JSON (or is refused as too long).

#include <jansson.h>

#include <string>

#include "configuration/log_events.h"
#include "core/shared_buffer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int state = input.byte() % 9;
    std::string text(input.rest());
    std::string line = text.substr(0, text.find('\0'));
    LogSendFlag flag;
    logSendFlagStart(&flag, 0);
    char eventCode[LOG_EVENT_WORD_MAX + 1];
    char reason[LOG_REASON_WORD_MAX + 1];
    if (selectWPASupplicantLine(line.data(), &flag, state, "wlan0:", eventCode, reason) != 0) return 0;
    FUZZ_CHECK(std::strlen(eventCode) <= LOG_EVENT_WORD_MAX);
    FUZZ_CHECK(std::strlen(reason) <= LOG_REASON_WORD_MAX);
    FUZZ_CHECK(line.find('"') == std::string::npos && line.find('\\') == std::string::npos);
    sendLogCommand(buffer, line.c_str(), 1, "wlan0", LOG_SOURCE_WPA_SUPPLICANT, eventCode, reason,
                   WPA_SUPPLICANT_LOG_SEVERITY);
    fuzzCheckQueuedJson(buffer);
    return 0;
}
