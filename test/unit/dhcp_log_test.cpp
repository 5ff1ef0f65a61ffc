// The DHCP client's log watcher: the hook's JSON, the message ring, the choice and
// sending of lines, and the acquisition timer with its records in the WiFi timing.

#include "configuration/dhcp_log.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configuration/configuration_platform.h"
#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "temp_dir.h"
#include "test_clocks.h"

namespace {

// ---- The hook's JSON.

struct HookCase {
    const char* what;
    const char* text;
    int result;
    const char* interfaceName;  // null: absent
    const char* eventCode;
    const char* reason;
    int severity;
    uint64_t timestamp;
};

const HookCase HOOK_CASES[] = {
    {"every member", R"( {"network_interface_key":"wlan0","event_code":"BOUND","reason":"bound","severity":5,"timestamp":1765000000123})",
     0, "wlan0", "BOUND", "bound", 5, 1765000000123ULL},
    {"other order, other members, blanks trimmed",
     R"({"timestamp":7,"x":[1],"reason":"  renew ","event_code":"\tRENEW\n","network_interface_key":" eth0 "})", 0,
     "eth0", "RENEW", "renew", 6, 7},
    {"an empty object", "{}", 0, nullptr, nullptr, nullptr, 6, 0},
    {"no event code", R"({"network_interface_key":"wlan0","reason":"r"})", 0, "wlan0", nullptr, "r", 6, 0},
    {"texts of another type", R"({"network_interface_key":1,"event_code":["FAIL"],"reason":{},"severity":3})", 0,
     nullptr, nullptr, nullptr, 3, 0},
    {"null members", R"({"event_code":null,"severity":null,"timestamp":null})", 0, nullptr, nullptr, nullptr, 6, 0},
    {"severity and timestamp as texts", R"({"event_code":"FAIL","severity":"3","timestamp":"12"})", 0, nullptr,
     "FAIL", nullptr, 6, 0},
    {"severity out of range, negative timestamp", R"({"severity":99999999999,"timestamp":-5})", 0, nullptr,
     nullptr, nullptr, 6, 0},
    {"real numbers", R"({"severity":2.5,"timestamp":1.5})", 0, nullptr, nullptr, nullptr, 6, 0},
    {"not JSON", R"({"event_code":"BOUND")", -1, nullptr, nullptr, nullptr, 6, 0},
    {"an array", R"(["BOUND"])", -1, nullptr, nullptr, nullptr, 6, 0},
    {"nothing", "", -1, nullptr, nullptr, nullptr, 6, 0},
    {"JSON and more", R"({"event_code":"BOUND"} trailing)", -1, nullptr, nullptr, nullptr, 6, 0},
};

void expectText(const char* actual, const char* expected) {
    if (expected == nullptr) {
        EXPECT_EQ(actual, nullptr);
    } else {
        ASSERT_NE(actual, nullptr);
        EXPECT_STREQ(actual, expected);
    }
}

TEST(DhcpHookMessage, MembersAreReadWithTheirDefaultsAndBadTextIsRefused) {
    DHCPHookMessage message = {};
    message.eventCode = strdup("stale");  // a previous line's event is freed first
    for (const HookCase& c : HOOK_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseDHCPHookMessage(c.text, &message), c.result);
        expectText(message.interfaceName, c.interfaceName);
        expectText(message.eventCode, c.eventCode);
        expectText(message.reason, c.reason);
        EXPECT_EQ(message.severity, c.severity);
        EXPECT_EQ(message.timestamp, c.timestamp);
    }
    freeDHCPHookMessage(&message);
}

// ---- The ring.

std::string failureText(const DhcpMessageRing& ring) {
    char text[DHCP_FAILURE_TEXT_SIZE];
    dhcpRingFailureText(&ring, text);
    return text;
}

TEST(DhcpMessageRing, TheFailureTextRunsFromTheOldestSlotToTheNewest) {
    struct Case {
        const char* what;
        std::vector<std::string> messages;
        std::string text;
    };
    const Case cases[] = {
        {"nothing stored", {}, "Unknown Error.\n"},
        {"two messages", {"msg1", "msg2"}, "\n\n\nmsg1\nmsg2\n"},
        {"five", {"a", "b", "c", "d", "e"}, "a\nb\nc\nd\ne\n"},
        {"seven: the first two overwritten", {"a", "b", "c", "d", "e", "f", "g"}, "c\nd\ne\nf\ng\n"},
        {"a message that sorts before \"0\"", {"(no lease)"}, "\n\n\n\n(no lease)\n"},
        {"an empty message", {""}, "Unknown Error.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DhcpMessageRing ring = {};
        for (const std::string& message : c.messages) dhcpRingStore(&ring, message.c_str());
        EXPECT_EQ(failureText(ring), c.text);
    }
}

TEST(DhcpMessageRing, SlotsAndTheTextAreBounded) {
    DhcpMessageRing ring = {};
    std::string longMessage(1000, 'm');
    dhcpRingStore(&ring, longMessage.c_str());
    EXPECT_EQ(std::string(ring.slots[0]), std::string(DHCP_RING_SLOT_SIZE - 1, 'm'));
    for (int i = 0; i < DHCP_RING_SLOTS; ++i) dhcpRingStore(&ring, longMessage.c_str());
    std::string text = failureText(ring);
    ASSERT_EQ(text.size(), DHCP_FAILURE_TEXT_SIZE - 1);
    std::string slotLine = std::string(DHCP_RING_SLOT_SIZE - 1, 'm') + "\n";
    EXPECT_EQ(text, (slotLine + slotLine + slotLine + slotLine + slotLine).substr(0, DHCP_FAILURE_TEXT_SIZE - 1));
}

// ---- Lines.

TEST(DhcpLogLines, TheAgentsOwnLinesAreKnownByItsIdentityAndPid) {
    struct Case {
        const char* line;
        bool own;
    };
    const Case cases[] = {
        {"Dec 13 12:00:00 sandbox qvagent[42]: dhcpLogs: line: x dhclient[7]: DHCPACK", true},
        {"2026-12-13T12:00:00.000000+00:00 dev qvagent_prod[42]: dhcpLogs: DHCP Event: BOUND dhclient", true},
        {"qvagent[42]: dhclient", true},
        {"Dec 13 12:00:00 sandbox qvagent[43]: dhclient", false},
        {"Dec 13 12:00:00 sandbox xqvagent[42]: dhclient", false},
        {"Dec 13 12:00:00 sandbox dhclient[42]: said qvagent[42]: hello", false},
        {"Dec 13 12:00:00 sandbox dhclient: dhclient_hook: {}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(isAgentOwnLogLine(c.line, 42), c.own);
    }
}

uint64_t g_now = 0;
uint64_t fakeClock() { return g_now; }

constexpr const char* CLIENT = "Dec 13 12:00:00 sandbox dhclient[77]: ";
constexpr const char* HOOK = "Dec 13 12:00:00 sandbox dhclient: dhclient_hook: ";

std::string hook(const char* event, uint64_t timestamp, const char* extra = "") {
    char text[512];
    std::snprintf(text, sizeof text,
                  R"(%s{"network_interface_key":"wlan0","event_code":"%s","reason":"%s happened","severity":5,"timestamp":%llu%s})",
                  HOOK, event, event, static_cast<unsigned long long>(timestamp), extra);
    return text;
}

std::string client(const std::string& message) { return CLIENT + message; }

struct DhcpLogFixture : ::testing::Test {
    FakeInterfaceSystem fake;
    TempDir dir;
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = sharedBufferInit();
    DhcpLogWatch watch;
    std::string profilePath;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // Verification type 2 runs no check but records false: the trace of a verification.
        profilePath = dir.write("wpa_supplicant.conf", "#id:0\n#network_verification_type:2\n"
                                                       "#network_verification_target:10.0.2.1\n");
        setWiFiProfileFilePath(profilePath.c_str());
        fake.addInterface("wlan0", true, false, "10.0.2.2");
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(updateInterfacesInfo(state), 0);
        ASSERT_EQ(setGlobalAgentUID(state, 3), 0);
        dhcpLogWatchInit(&watch, "wlan0", output, state);
        // Both clocks read g_now: spans and stamps come out alike.
        setClocksForTest(fakeClock, fakeClock);
        g_now = 1765000000000ULL;
    }
    void TearDown() override {
        setClocksForTest(nullptr, nullptr);
        setWiFiProfileFilePath(nullptr);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
    void handle(const std::string& line) { EXPECT_EQ(handleDHCPLogLine(line.c_str(), &watch), 0); }
    json_t* timing(const char* member) { return json_object_get(state->WiFiTiming, member); }
    long long timingInteger(const char* member) {
        json_t* value = timing(member);
        return json_is_integer(value) ? json_integer_value(value) : -1;
    }
    std::string timingText(const char* member) {
        json_t* value = timing(member);
        return json_is_string(value) ? json_string_value(value) : "(none)";
    }
    // The log events queued since the last call (configuration states left out).
    std::vector<std::string> logEvents() {
        std::vector<std::string> events;
        for (const std::string& message : takeQueuedMessages(output)) {
            if (message.find("\"command\":1315") != std::string::npos) events.push_back(message);
        }
        return events;
    }
};

// The log event with its time replaced by T (checked to be a time of sending).
std::string withoutTime(const std::string& message) { return withoutTimestamp(message, 1700000000000ULL, UINT64_MAX); }

TEST_F(DhcpLogFixture, HookEventsAndClientLinesGoOutAsLogEvents) {
    handle(hook("PREINIT", 1));
    handle(client("DHCPDISCOVER on wlan0 to 255.255.255.255 port 67 interval 3 \"x\" \\y"));
    std::vector<std::string> events = logEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(withoutTime(events[0]),
              R"({"command":1315,"agent_id":3,"network_interface_key":"wlan0","source":"dhcp","event_code":"PREINIT",)"
              R"("reason":"PREINIT happened","severity":5,"timestamp":T,"log_message":"PREINIT happened","lost":0})");
    EXPECT_EQ(withoutTime(events[1]),
              R"({"command":1315,"agent_id":3,"network_interface_key":"wlan0","source":"dhcp","event_code":"",)"
              R"("reason":"","severity":6,"timestamp":T,"log_message":"Dec 13 12:00:00 sandbox dhclient[77]: )"
              R"(DHCPDISCOVER on wlan0 to 255.255.255.255 port 67 interval 3 %22x%22 %5Cy","lost":0})");
}

TEST_F(DhcpLogFixture, HookTextsAreEscapedAndMissingMembersGoOutEmpty) {
    handle(std::string(HOOK) + R"({"network_interface_key":"wl\"an\\0","event_code":"B\tX","reason":"a\"b\\c\u0001"})");
    handle(std::string(HOOK) + R"({"reason":5})");
    handle(std::string(HOOK) + "not json at all");
    std::vector<std::string> events = logEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(withoutTime(events[0]),
              R"({"command":1315,"agent_id":3,"network_interface_key":"wl\"an\\0","source":"dhcp",)"
              R"("event_code":"B\tX","reason":"a\"b\\c\u0001","severity":6,"timestamp":T,)"
              R"("log_message":"a%22b%5Cc%01","lost":0})");
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(withoutTime(events[i]),
                  R"({"command":1315,"agent_id":3,"network_interface_key":"","source":"dhcp","event_code":"",)"
                  R"("reason":"","severity":6,"timestamp":T,"log_message":"","lost":0})");
    }
    for (const std::string& event : events) {
        json_t* parsed = json_loads(event.c_str(), 0, nullptr);
        EXPECT_NE(parsed, nullptr) << event;
        json_decref(parsed);
    }
}

TEST_F(DhcpLogFixture, OnlyTheDhcpClientsLinesAreTakenAndOnlyOnceTheAgentIsKnown) {
    struct Case {
        const char* what;
        std::string line;
        bool sent;
    };
    char own[128];
    std::snprintf(own, sizeof own, "Dec 13 12:00:00 sandbox qvagent[%d]: dhcpLogs: line: dhclient[7]: x", getpid());
    const Case cases[] = {
        {"another program", "Dec 13 12:00:00 sandbox kernel: wlan0: link up", false},
        {"bogus hlen", client("Discarding packet with bogus hlen."), false},
        {"the agent's own line", own, false},
        {"a client line of another interface", client("DHCPREQUEST for 10.77.1.50 on eth0"), true},
        {"a line naming the client", "Dec 13 12:00:00 sandbox ifup: starting dhclient", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handle(c.line);
        std::vector<std::string> events = logEvents();
        EXPECT_EQ(events.size(), c.sent ? 1u : 0u);
        if (c.sent && events.size() == 1) {
            EXPECT_NE(events[0].find(R"("network_interface_key":"wlan0")"), std::string::npos);
        }
    }
    state->globalAgentUID = -1;  // not registered yet
    handle(hook("PREINIT", 1));
    handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
    EXPECT_TRUE(logEvents().empty());
    EXPECT_FALSE(watch.timer.armed);
}

TEST_F(DhcpLogFixture, PreinitRequestAndBoundRecordTheAcquisitionAndVerifyOnce) {
    handle(hook("PREINIT", 1));
    ASSERT_TRUE(watch.timer.armed);
    EXPECT_EQ(watch.timer.startMs, 0u);
    g_now = 1765000001000ULL;
    handle(client("DHCPDISCOVER on wlan0 to 255.255.255.255 port 67 interval 3"));
    EXPECT_EQ(watch.timer.startMs, 0u);
    handle(client("DHCPOFFER of 10.77.2.50 from 10.77.2.1"));
    EXPECT_EQ(watch.timer.startMs, 1765000001000ULL);
    g_now = 1765000001500ULL;
    handle(client("DHCPREQUEST of 10.77.2.50 on wlan0 to 255.255.255.255 port 67"));
    EXPECT_EQ(watch.timer.startMs, 1765000001500ULL);
    handle(client("DHCPREQUEST for 10.77.2.50 on wlan0 to 255.255.255.255 port 67"));
    EXPECT_EQ(watch.timer.startMs, 1765000001500ULL);
    takeQueuedMessages(output);
    handle(hook("BOUND", 1765000003750ULL));
    EXPECT_EQ(timingInteger("ts_attached"), 1765000003750LL);
    EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 2250);
    EXPECT_EQ(timingText("state"), "success");
    EXPECT_TRUE(json_is_false(timing("network_connectivity_verification")));
    EXPECT_FALSE(watch.timer.armed);
    EXPECT_EQ(watch.timer.startMs, 0u);
    std::vector<std::string> messages = takeQueuedMessages(output);
    // The event, the record's report, the verification's report.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("\"command\":1315"), std::string::npos);
    EXPECT_NE(messages[1].find("\"dhcp_acquisition_duration\": 2250"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find("\"network_connectivity_verification\": false"), std::string::npos) << messages[2];

    // Disarmed: a later bound event records nothing.
    json_object_set_new(state->WiFiTiming, "dhcp_acquisition_duration", json_null());
    handle(hook("RENEW", 1765000009000ULL));
    EXPECT_TRUE(json_is_null(timing("dhcp_acquisition_duration")));
}

TEST_F(DhcpLogFixture, EachBindingEventEndsAnArmedTimer) {
    for (const char* event : {"BOUND", "REBIND", "RENEW", "REBOOT"}) {
        SCOPED_TRACE(event);
        handle(hook("PREINIT", 1));
        g_now = 1765000010000ULL;
        handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
        handle(hook(event, 1765000010100ULL));
        EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 100);
        EXPECT_FALSE(watch.timer.armed);
        json_object_set_new(state->WiFiTiming, "dhcp_acquisition_duration", json_null());
    }
    // A second PREINIT while armed keeps the start time.
    handle(hook("PREINIT", 1));
    handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
    handle(hook("PREINIT", 1));
    EXPECT_EQ(watch.timer.startMs, g_now);
    // Events of no meaning for the timer change nothing.
    handle(hook("EXPIRE", 1));
    handle(hook("MEDIUM", 1));
    EXPECT_TRUE(watch.timer.armed);
    EXPECT_EQ(watch.timer.startMs, g_now);
}

TEST_F(DhcpLogFixture, AClientBoundLineRecordsTheAcquisitionAtTheTimeOfTheLine) {
    handle(hook("PREINIT", 1));
    g_now = 1765000020000ULL;
    handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
    g_now = 1765000020300ULL;
    handle(client("bound to 10.77.2.50 -- renewal in 1634 seconds."));
    EXPECT_EQ(timingInteger("ts_attached"), 1765000020300LL);
    EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 300);
    EXPECT_EQ(timingText("state"), "success");
    EXPECT_FALSE(watch.timer.armed);

    // "bound" within the first three characters of the line does not count.
    handle(hook("PREINIT", 1));
    handle("bound to x dhclient");
    EXPECT_TRUE(watch.timer.armed);
}

TEST_F(DhcpLogFixture, AFailureRecordsTheRingAndKeepsTheTimerArmed) {
    handle(hook("PREINIT", 1));
    g_now = 1765000030000ULL;
    handle(client("msg1"));
    handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
    handle(hook("FAIL", 1765000031000ULL));
    EXPECT_EQ(timingText("state"), "failed");
    EXPECT_EQ(timingText("error_state"), "dhcp");
    EXPECT_EQ(timingText("error_message"), "\n\n\nmsg1\nDHCPREQUEST of 10.77.2.50 on wlan0\n");
    EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 1000);
    EXPECT_TRUE(json_is_null(timing("ts_attached")));
    EXPECT_TRUE(json_is_null(timing("network_connectivity_verification")));
    EXPECT_TRUE(watch.timer.armed);
    EXPECT_EQ(watch.timer.startMs, 0u);

    // Still armed: NBI records again; without a request it has no duration.
    json_object_set_new(state->WiFiTiming, "dhcp_acquisition_duration", json_null());
    handle(hook("NBI", 1765000032000ULL));
    EXPECT_EQ(timingText("state"), "failed");
    EXPECT_TRUE(json_is_null(timing("dhcp_acquisition_duration")));
}

TEST_F(DhcpLogFixture, AFailureWithNothingStoredIsAnUnknownErrorAndWithoutPreinitNothing) {
    handle(hook("FAIL", 1765000031000ULL));
    EXPECT_TRUE(json_is_null(timing("state")));
    EXPECT_FALSE(watch.timer.armed);
    EXPECT_EQ(logEvents().size(), 1u);
    handle(hook("PREINIT", 1));
    handle(hook("FAIL", 1765000031000ULL));
    EXPECT_EQ(timingText("error_message"), "Unknown Error.\n");
}

// The acquisition is the time that passed, whatever the wall clock did in between:
// a step between the request and the binding neither nulls nor stretches it.
TEST_F(DhcpLogFixture, TheAcquisitionIsMeasuredOnTheMonotonicClock) {
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        for (bool byHook : {false, true}) {
            SCOPED_TRACE(std::string(step.what) + (byHook ? ", BOUND hook" : ", client bound line"));
            TestClocks clocks(5000000, 1765000000000ULL);
            json_object_set_new(state->WiFiTiming, "dhcp_acquisition_duration", json_null());
            handle(hook("PREINIT", 1));
            handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
            clocks.advance(700);
            clocks.step(step.stepMs);
            clocks.advance(800);
            // The binding is stamped by the wall clock as it reads now.
            uint64_t boundAt = clocks.wall();
            if (byHook) {
                handle(hook("BOUND", boundAt));
            } else {
                handle(client("bound to 10.77.2.50 -- renewal in 1634 seconds."));
            }
            EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 1500);
            EXPECT_EQ(timingInteger("ts_attached"), static_cast<long long>(boundAt));
            EXPECT_EQ(timingText("state"), "success");
            EXPECT_FALSE(watch.timer.armed);
        }
    }
}

// A failure's duration likewise.
TEST_F(DhcpLogFixture, AFailuresDurationIsMeasuredOnTheMonotonicClock) {
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        SCOPED_TRACE(step.what);
        TestClocks clocks(5000000, 1765000000000ULL);
        json_object_set_new(state->WiFiTiming, "dhcp_acquisition_duration", json_null());
        handle(hook("PREINIT", 1));
        handle(client("DHCPREQUEST of 10.77.2.50 on wlan0"));
        clocks.step(step.stepMs);
        clocks.advance(60000);
        handle(hook("FAIL", clocks.wall()));
        EXPECT_EQ(timingText("state"), "failed");
        EXPECT_EQ(timingInteger("dhcp_acquisition_duration"), 60000);
    }
}

// ---- The tail command, over files under a temporary root.

TEST(DhcpLogTailCommand, NeedsTheSupplicantLineAndTheSystemLog) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    setConfigurationRoot(root.path().c_str());
    std::filesystem::create_directories(root.file("etc/network"));
    std::filesystem::create_directories(root.file("var/log"));
    std::vector<std::string> argv = {"left", "over"};
    EXPECT_EQ(setDHCPLogTailCommandV(nullptr), 1);
    EXPECT_EQ(setDHCPLogTailCommandV(&argv), -2);  // no interfaces file
    root.write("etc/network/interfaces", "auto wlan0\niface wlan0 inet dhcp\n");
    EXPECT_EQ(setDHCPLogTailCommandV(&argv), -2);  // no supplicant line
    root.write("etc/network/interfaces",
               "iface wlan0 inet dhcp\n\tpre-up wpa_supplicant -B -i wlan0 -c /etc/w.conf -f /var/log/wpa.log\n");
    EXPECT_EQ(setDHCPLogTailCommandV(&argv), -1);  // no system log yet
    EXPECT_EQ(argv, (std::vector<std::string>{"left", "over"}));
    root.write("var/log/syslog", "");
    EXPECT_EQ(setDHCPLogTailCommandV(&argv), 0);
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/tail", "-f", root.file("var/log/syslog"), "-n1"}));
    setConfigurationRoot(nullptr);
}

}  // namespace
