// System log lines for the DHCP watcher: the JSON of a hook line ("dhclient_hook:" and an
// object) read into its event, the log events made of the hook's texts and of the raw
// line (both must parse as JSON or be refused as too long), and the message ring's
// failure text, which stays within its buffer.

#include <jansson.h>

#include <cstring>
#include <string>

#include "configuration/dhcp_log.h"
#include "configuration/log_events.h"
#include "core/shared_buffer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    static DhcpMessageRing ring = {};
    FuzzInput input(data, size);
    std::string text(input.rest());
    std::string line = text.substr(0, text.find('\0'));

    isAgentOwnLogLine(line.c_str(), 1234);
    const char* marker = std::strstr(line.c_str(), DHCP_HOOK_MARKER);
    DHCPHookMessage hook = {};
    int parsed = parseDHCPHookMessage(marker != nullptr ? marker + std::strlen(DHCP_HOOK_MARKER) : line.c_str(), &hook);
    if (parsed != 0) {
        FUZZ_CHECK(hook.interfaceName == nullptr && hook.eventCode == nullptr && hook.reason == nullptr);
        FUZZ_CHECK(hook.severity == DHCP_LOG_SEVERITY && hook.timestamp == 0);
    }
    sendLogCommand(buffer, hook.reason, 1, hook.interfaceName, LOG_SOURCE_DHCP, hook.eventCode, hook.reason,
                   hook.severity);
    freeDHCPHookMessage(&hook);
    sendLogCommand(buffer, line.c_str(), 1, "wlan0", LOG_SOURCE_DHCP, "", "", DHCP_LOG_SEVERITY);
    fuzzCheckQueuedJson(buffer);

    const char* message = std::strstr(line.c_str(), "]: ");
    dhcpRingStore(&ring, message != nullptr ? message + 3 : line.c_str());
    char failure[DHCP_FAILURE_TEXT_SIZE];
    dhcpRingFailureText(&ring, failure);
    FUZZ_CHECK(std::strlen(failure) < DHCP_FAILURE_TEXT_SIZE);
    return 0;
}
