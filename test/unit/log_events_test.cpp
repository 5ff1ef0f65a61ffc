#include "configuration/log_events.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "output_messages.h"

namespace {

constexpr const char* PREFIX = "wlan0:";

struct LineCase {
    const char* what;
    const char* line;
    int state;
    bool sent;
    const char* eventCode;
    const char* reason;
    const char* sanitized;  // null: the line as it was
};

const LineCase LINE_CASES[] = {
    {"disconnection, reason 3", "wlan0: CTRL-EVENT-DISCONNECTED bssid=aa:bb:cc:dd:ee:ff reason=3 locally_generated=1",
     3, true, "CTRL-EVENT-DISCONNECTED", "Deauthenticated because sending STA is leaving (or has left) IBSS or ESS",
     nullptr},
    {"reason 4", "wlan0: CTRL-EVENT-DISCONNECTED reason=4", 3, true, "CTRL-EVENT-DISCONNECTED",
     "Disassociated due to inactivity", nullptr},
    {"reason 34", "wlan0: CTRL-EVENT-DISCONNECTED reason=34", 3, true, "CTRL-EVENT-DISCONNECTED",
     "Disassociated because excessive number of frames need to be acknowledged, but are not acknowledged due to AP "
     "transmissions and/or poor channel conditions",
     nullptr},
    {"reason 0", "wlan0: CTRL-EVENT-DISCONNECTED reason=0", 3, true, "CTRL-EVENT-DISCONNECTED", "NULL", nullptr},
    {"reason 41 is reserved", "wlan0: reason=41", 3, true, "", "Reserved", nullptr},
    {"reason 66", "wlan0: reason=66", 3, true, "", "The mesh STA performs channel switch with unspecified reason",
     nullptr},
    {"reason 67 has no text", "wlan0: CTRL-EVENT-DISCONNECTED reason=67", 3, true, "CTRL-EVENT-DISCONNECTED", "",
     nullptr},
    {"a reason too large for a number", "wlan0: reason=99999999999999999999999", 3, true, "", "", nullptr},
    {"a reason word", "wlan0: CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=x auth_failures=1 reason=WRONG_KEY more", 3,
     true, "CTRL-EVENT-SSID-TEMP-DISABLED", "WRONG_KEY", nullptr},
    {"another interface's line", "eth0: CTRL-EVENT-CONNECTED", 3, false, "", "", nullptr},
    {"another interface's line of the always-send list", "p2p-dev: Failed to add interface p2p-dev", 3, true, "", "",
     nullptr},
    {"the banner, in an early state", "wpa_supplicant v2.10", 0, true, "", "", nullptr},
    {"an ignored line of the interface", "wlan0: Starting radio work 'scan'@0x1 after 0.000012 second wait", 3,
     false, "", "", nullptr},
    {"scan request", "wlan0: Setting scan request: 0.100000 sec", 3, false, "", "", nullptr},
    {"quotes and backslashes", "wlan0: Trying to associate with SSID 'a\"b\\c'", 3, true, "", "",
     "wlan0: Trying to associate with SSID 'a'bxc'"},
};

TEST(LogEvents, SupplicantLinesAreChosenSanitizedAndReadAsTheTableSays) {
    for (const LineCase& c : LINE_CASES) {
        SCOPED_TRACE(c.what);
        std::string line = c.line;
        LogSendFlag flag;
        logSendFlagStart(&flag, 1000);
        char eventCode[LOG_EVENT_WORD_MAX + 1] = "x";
        char reason[LOG_REASON_WORD_MAX + 1] = "x";
        EXPECT_EQ(selectWPASupplicantLine(line.data(), &flag, c.state, PREFIX, eventCode, reason), c.sent ? 0 : 1);
        if (!c.sent) continue;
        EXPECT_STREQ(eventCode, c.eventCode);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(line, c.sanitized != nullptr ? c.sanitized : c.line);
    }
}

TEST(LogEvents, EventWordAndReasonWordAreBounded) {
    std::string line = "wlan0: CTRL-EVENT-" + std::string(200, 'X') + " reason=" + std::string(400, 'r');
    LogSendFlag flag;
    logSendFlagStart(&flag, 0);
    char eventCode[LOG_EVENT_WORD_MAX + 1];
    char reason[LOG_REASON_WORD_MAX + 1];
    ASSERT_EQ(selectWPASupplicantLine(line.data(), &flag, 3, PREFIX, eventCode, reason), 0);
    EXPECT_EQ(std::string(eventCode), ("CTRL-EVENT-" + std::string(200, 'X')).substr(0, 99));
    EXPECT_EQ(std::string(reason), std::string(255, 'r'));
}

// While the supplicant scans without finding a network, the early states' lines stop
// after the first "No suitable network found" until the flag is set again: by a later
// state, by the banner, or by the 300-s timer.
TEST(LogEvents, TheSendFlagHoldsBackScanningBurstsBetweenItsTimerMarks) {
    LogSendFlag flag;
    logSendFlagStart(&flag, 10000);
    char eventCode[LOG_EVENT_WORD_MAX + 1];
    char reason[LOG_REASON_WORD_MAX + 1];
    auto sent = [&](const char* text, int state, uint64_t now) {
        std::string line = text;
        int rc = selectWPASupplicantLine(line.data(), &flag, state, PREFIX, eventCode, reason);
        logSendFlagStep(&flag, true, now);
        return rc == 0;
    };
    EXPECT_TRUE(sent("wlan0: CTRL-EVENT-NETWORK-NOT-FOUND No suitable network found", 1, 20000));
    EXPECT_EQ(flag.flag, 0);
    EXPECT_FALSE(flag.notYetCleared);
    EXPECT_EQ(flag.timerMs, 20000u);
    EXPECT_FALSE(sent("wlan0: CTRL-EVENT-SCAN-STARTED", 2, 30000));
    EXPECT_FALSE(sent("wlan0: No suitable network found", 0, 40000));
    // The first clearing only starts the timer: later ones do not move it.
    EXPECT_EQ(flag.timerMs, 20000u);
    logSendFlagStep(&flag, false, 20000 + LOG_SEND_FLAG_PERIOD_MS);
    EXPECT_EQ(flag.flag, 0);
    logSendFlagStep(&flag, false, 20001 + LOG_SEND_FLAG_PERIOD_MS);
    EXPECT_EQ(flag.flag, 1);
    EXPECT_TRUE(sent("wlan0: CTRL-EVENT-SCAN-STARTED", 2, 20002 + LOG_SEND_FLAG_PERIOD_MS));

    // A later state (or the banner) sets the flag at once.
    EXPECT_TRUE(sent("wlan0: No suitable network found", 2, 400000));
    EXPECT_FALSE(sent("wlan0: CTRL-EVENT-SCAN-STARTED", 2, 400001));
    EXPECT_TRUE(sent("wlan0: CTRL-EVENT-CONNECTED - Connection to aa:bb:cc:dd:ee:ff completed", 4, 400002));
    EXPECT_EQ(flag.flag, 1);
}

struct Sent {
    SharedBuffer* buffer = sharedBufferInit();
    ~Sent() { sharedBufferDestroy(buffer); }
};

TEST(LogEvents, TheMessageHoldsItsMembersInOrderEscaped) {
    Sent out;
    uint64_t before = getEpoch();
    ASSERT_EQ(sendLogCommand(out.buffer, "wlan0: SSID \"caf\xc3\xa9\" a\\b 100% <ok>", 42, "wl\"an0", "dhcp",
                             "CTRL-EVENT-X", "re\\ason", 7),
              0);
    std::vector<std::string> messages = takeMessagesSince(out.buffer, before);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "{\"command\":1315,\"agent_id\":42,\"network_interface_key\":\"wl\\\"an0\",\"source\":\"dhcp\","
              "\"event_code\":\"CTRL-EVENT-X\",\"reason\":\"re\\\\ason\",\"severity\":7,\"timestamp\":T,"
              "\"log_message\":\"wlan0: SSID %22caf%C3%A9%22 a%5Cb 100% <ok>\",\"lost\":0}");
    std::string raw = messages[0];
    raw.replace(raw.find("\"timestamp\":T"), 13, "\"timestamp\":0");
    json_t* parsed = json_loads(raw.c_str(), 0, nullptr);
    EXPECT_NE(parsed, nullptr);
    json_decref(parsed);
}

TEST(LogEvents, AMessageTooLongIsRefusedAndNothingQueued) {
    Sent out;
    std::string line(12000, '"');  // three characters each once escaped
    EXPECT_EQ(sendLogCommand(out.buffer, line.c_str(), 1, "wlan0", "dhcp", "", "", 3), 1);
    EXPECT_TRUE(takeQueuedMessages(out.buffer).empty());
}

TEST(LogEvents, NothingIsSentBeforeTheAgentHasItsUID) {
    Sent out;
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    LogSendFlag flag;
    logSendFlagStart(&flag, 0);
    std::string line = "wlan0: CTRL-EVENT-DISCONNECTED reason=3";
    EXPECT_EQ(sendWPASupplicantLogs(line.data(), &flag, 3, "wlan0", PREFIX, out.buffer, state), 0);
    EXPECT_TRUE(takeQueuedMessages(out.buffer).empty());

    ASSERT_EQ(setGlobalAgentUID(state, 9), 0);
    line = "wlan0: CTRL-EVENT-DISCONNECTED reason=3";
    EXPECT_EQ(sendWPASupplicantLogs(line.data(), &flag, 3, "wlan0", PREFIX, out.buffer, state), 0);
    std::vector<std::string> messages = takeQueuedMessages(out.buffer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"source\":\"wpa_supplicant\",\"event_code\":\"CTRL-EVENT-DISCONNECTED\","
                               "\"reason\":\"Deauthenticated because sending STA is leaving (or has left) IBSS or "
                               "ESS\",\"severity\":4"),
              std::string::npos)
        << messages[0];
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

}  // namespace
