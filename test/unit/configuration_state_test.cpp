// The configuration-state report: its member appenders (escaping, bounds), the
// access-point object, the report of a wired and a WiFi interface, and reports
// racing changes of the WiFi timing record.

#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/configuration_state.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/wifi_timing.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "temp_dir.h"

namespace {

// ---- Appenders.

struct StrCase {
    const char* label;
    std::string start;      // the text before
    const char* name;
    const char* value;      // nullptr: a missing text
    bool comma;
    std::string expected;   // the text after
};

TEST(CopyToInterface, StringMembersAreEscapedAndBounded) {
    const std::string longValue(600, 'x');
    const std::string nearlyFull(CONFIGURATION_FRAGMENT_SIZE - 12, 'a');
    const StrCase cases[] = {
        {"plain", "", "ssid", "home", false, "\"ssid\":\"home\""},
        {"comma", "\"a\":1", "ssid", "home", true, "\"a\":1,\"ssid\":\"home\""},
        {"missing text", "", "mtu", nullptr, true, ",\"mtu\":null"},
        {"quote and backslash", "", "ssid", "a\"b\\c", true, ",\"ssid\":\"a\\\"b\\\\c\""},
        {"control bytes", "", "ssid", "a\nb\x01", true, ",\"ssid\":\"a\\nb\\u0001\""},
        {"not UTF-8", "", "ssid", "caf\xe9", true, ",\"ssid\":\"caf\\u00E9\""},
        {"UTF-8 kept", "", "ssid", "caf\xc3\xa9", true, ",\"ssid\":\"caf\xc3\xa9\""},
        {"value over its piece", "", "ssid", longValue.c_str(), true, ""},
        {"no room left", nearlyFull, "ssid", "home", true, nearlyFull},
    };
    for (const StrCase& c : cases) {
        char text[CONFIGURATION_FRAGMENT_SIZE];
        std::snprintf(text, sizeof text, "%s", c.start.c_str());
        size_t appended = copy2InterfaceStr(text, c.name, c.value, c.comma);
        EXPECT_EQ(std::string(text), c.expected) << c.label;
        EXPECT_EQ(appended, c.expected.size() - c.start.size()) << c.label;
    }
}

TEST(CopyToInterface, TheSizedFormKeepsItsOwnBound) {
    char text[24] = "{";
    EXPECT_EQ(copy2InterfaceStr(text, sizeof text, "key", "eth0", false), 12u);
    EXPECT_STREQ(text, "{\"key\":\"eth0\"");
    EXPECT_EQ(copy2InterfaceStr(text, sizeof text, "mac", "b8:27", true), 0u) << "would need 26 bytes";
    EXPECT_STREQ(text, "{\"key\":\"eth0\"");
    EXPECT_EQ(copy2InterfaceStr(text, sizeof text, "m", "b8", true), 9u);
    EXPECT_STREQ(text, "{\"key\":\"eth0\",\"m\":\"b8\"");
}

TEST(CopyToInterface, NumberMembersCarryTheirCommaAndStayWithinTheirPiece) {
    char text[CONFIGURATION_FRAGMENT_SIZE] = "";
    EXPECT_EQ(copy2InterfaceInt(text, "mtu", 1500), 11u);
    EXPECT_EQ(copy2InterfaceInt(text, "id", -7), 8u);
    EXPECT_EQ(copy2InterfaceUint64(text, "wifi_profile_version", 18446744073709551614ull), 44u);
    EXPECT_GT(copy2InterfaceDouble(text, "frequency", 5.18), 0u);
    EXPECT_GT(copy2InterfaceDouble(text, "f", std::nan("")), 0u);
    EXPECT_STREQ(text,
                 ",\"mtu\":1500,\"id\":-7,\"wifi_profile_version\":18446744073709551614,\"frequency\":5.18000,"
                 "\"f\":0.00000");
    const std::string longName(70, 'n');
    EXPECT_EQ(copy2InterfaceInt(text, longName.c_str(), 1), 0u) << "a piece over 69 characters is left out";
    EXPECT_EQ(std::strstr(text, longName.c_str()), nullptr);

    char full[CONFIGURATION_FRAGMENT_SIZE];
    std::memset(full, 'a', sizeof full - 3);
    full[sizeof full - 3] = '\0';
    EXPECT_EQ(copy2InterfaceUint64(full, "v", 1), 0u);
    EXPECT_EQ(copy2InterfaceFixed(full, sizeof full, ",\"access_point\":null"), 0u);
    EXPECT_EQ(std::strlen(full), sizeof full - 3);
}

// ---- The report.

struct ReportFixture : ::testing::Test {
    FakeInterfaceSystem fake;
    TempDir dir;
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = sharedBufferInit();

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        profilePath = dir.file("wpa_supplicant.conf");
        setWiFiProfileFilePath(profilePath.c_str());
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        setWiFiProfileFilePath(nullptr);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
    void table() { ASSERT_EQ(updateInterfacesInfo(state), 0); }
    std::string profilePath;
};

TEST_F(ReportFixture, AWiredInterfaceThatIsDownSendsOnlyItsKeyAndState) {
    fake.addInterface("eth0", false, false, "10.0.0.2");
    table();
    uint64_t since = getEpoch();
    ASSERT_EQ(sendConfigurationStateReport(output, 5, "eth0", state), 0);
    EXPECT_EQ(takeMessagesSince(output, since),
              std::vector<std::string>{
                  "{\"command\":1312,\"timestamp\":T,\"agent_id\":5,\"key\":\"eth0\",\"connected\":false,\"lost\":0}"});
}

TEST_F(ReportFixture, AWiFiInterfaceThatIsDownSendsTimingProfileAndNoAccessPoint) {
    fake.addInterface("wlan0", true, false, "10.0.2.2");
    dir.write("wpa_supplicant.conf", "ctrl_interface=DIR=/var/run/wpa_supplicant\nupdate_config=1\n#id:7\nnetwork={\n"
                                     "ssid=\"a#id:9\"\n}\n");
    table();
    ASSERT_EQ(setWiFiTimingValueJson(1700000000000ull, "ts_start", 0, nullptr, "start_attempt", nullptr, nullptr, -1,
                                     "wlan0", output, state),
              0);
    EXPECT_TRUE(takeQueuedMessages(output).empty()) << "nothing goes out while the UID is unknown";
    uint64_t since = getEpoch();
    ASSERT_EQ(sendConfigurationStateReport(output, 5, "wlan0", state), 0);
    std::vector<std::string> messages = takeMessagesSince(output, since);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "{\"command\":1312,\"timestamp\":T,\"agent_id\":5,\"key\":\"wlan0\",\"connected\":false,"
              "\"ts_start\": 1700000000000, \"ts_attached\": null, \"ts_detached\": null, "
              "\"wpa_association_duration\": null, \"wpa_authentication_duration\": null, "
              "\"dhcp_acquisition_duration\": null, \"network_connectivity_verification\": null, "
              "\"error_message\": null, \"error_state\": null, \"state\": \"start_attempt\","
              "\"id\":7,\"wifi_profile_id\":7,\"wifi_hopping_group_version\":null,\"wifi_hopping_group_id\":null,"
              "\"access_point\":null,\"lost\":0}");
}

TEST_F(ReportFixture, ProfileMembersFollowTheirLines) {
    fake.addInterface("wlan0", true, false);
    table();
    struct Case {
        const char* file;
        const char* members;
    } cases[] = {
        {"", ",\"wifi_profile_id\":null,\"wifi_hopping_group_version\":null,\"wifi_hopping_group_id\":null"},
        {"#id:3\n#version:0\n#wifi_hopping_group_version:12\n#wifi_hopping_group_id:2\n",
         ",\"id\":3,\"wifi_profile_id\":3,\"wifi_hopping_group_version\":12,\"wifi_hopping_group_id\":2"},
        {"#id:0\n#version:44\n", ",\"id\":0,\"wifi_profile_id\":0,\"wifi_profile_version\":44,"
                                 "\"wifi_hopping_group_version\":null,\"wifi_hopping_group_id\":null"},
        {"#id:99999999999\n#wifi_hopping_group_id:x\n", ",\"wifi_hopping_group_version\":null"},
    };
    for (const Case& c : cases) {
        dir.write("wpa_supplicant.conf", c.file);
        char fragment[CONFIGURATION_FRAGMENT_SIZE];
        getInterfaceIpInfo(fragment, "wlan0", true);
        EXPECT_EQ(std::string(fragment), std::string(c.members) + ",\"access_point\":null") << c.file;
    }
}

TEST_F(ReportFixture, TheAccessPointObjectEscapesItsTextsAndLeavesOutWhatIsMissing) {
    fake.addInterface("wlan0", true, true, "10.0.2.2");
    struct Case {
        const char* label;
        std::map<std::string, std::string> answers;
        int result;
        const char* object;
    } cases[] = {
        {"all facts",
         {{"iwgetid -r wlan0", "My \"Net\" \\ \x01\n"},
          {"iwgetid -r -a wlan0", "AA:BB:CC:DD:EE:FF\n"},
          {"iwgetid -r -p wlan0", "IEEE 802.11ac\n"},
          {"iwgetid -r -f wlan0", "5.18\n"},
          {"iwgetid -r -c wlan0", "36\n"}},
         0,
         "{\"ssid\":\"My \\\"Net\\\" \\\\ \\u0001\",\"bssid\":\"AA:BB:CC:DD:EE:FF\",\"protocol\":\"IEEE 802.11ac\","
         "\"frequency\":5.18000,\"channel\":36}"},
        {"only the SSID", {{"iwgetid -r wlan0", "cafe\n"}}, 0, "{\"ssid\":\"cafe\",\"channel\":0}"},
        {"no SSID", {{"iwgetid -r -a wlan0", "AA:BB:CC:DD:EE:FF\n"}}, -1, ""},
        {"empty SSID", {{"iwgetid -r wlan0", "\n"}}, -1, ""},
    };
    for (const Case& c : cases) {
        fake.toolOutput = c.answers;
        char object[CONFIGURATION_FRAGMENT_SIZE];
        EXPECT_EQ(getAccessPointInfo(object, "wlan0"), c.result) << c.label;
        EXPECT_STREQ(object, c.object) << c.label;
        if (c.result == 0) {
            json_t* parsed = json_loads(object, 0, nullptr);
            EXPECT_NE(parsed, nullptr) << c.label;
            json_decref(parsed);
        }
    }
}

TEST_F(ReportFixture, AnUnknownAgentSendsNothing) {
    fake.addInterface("eth0", false, false);
    table();
    ASSERT_EQ(setGlobalAgentUID(state, -1), 0);
    EXPECT_EQ(sendConfigurationState(output, "eth0", state), 0);
    EXPECT_TRUE(takeQueuedMessages(output).empty());
    ASSERT_EQ(setGlobalAgentUID(state, 12), 0);
    EXPECT_EQ(sendConfigurationState(output, "eth0", state), 0);
    std::vector<std::string> messages = takeQueuedMessages(output);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"agent_id\":12,"), std::string::npos);
}

// Reports read the timing record while other threads change it: every report is
// valid JSON and holds a whole record (run under the sanitizers).
TEST_F(ReportFixture, ReportsRacingTimingChangesReadWholeRecords) {
    fake.addInterface("wlan0", true, false, "10.0.2.2");
    table();
    ASSERT_EQ(setGlobalAgentUID(state, 9), 0);
    // A fresh record has no state yet: give it one first, so that every report below,
    // whichever thread runs first, must show a state.
    ASSERT_EQ(setWiFiTimingValueJson(getEpoch(), "ts_start", 0, "", "start_attempt", "", "",
                                     WIFI_CONNECTIVITY_NONE, "wlan0", output, state),
              0);
    takeQueuedMessages(output);
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                const char* stateText = (i % 5 == 0) ? "start_attempt" : "success";
                setWiFiTimingValueJson(getEpoch(), (i % 2 == 0) ? "ts_start" : "ts_attached", i * 100 + w,
                                       "dhcp_acquisition_duration", stateText, "none", "message with \"quotes\"",
                                       i % 2, "wlan0", output, state);
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (sendConfigurationStateReport(output, 9, "wlan0", state) == 0) ++reports;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(reports.load(), 120);
    std::vector<std::string> messages = takeQueuedMessages(output);
    EXPECT_EQ(messages.size(), 240u) << "one report per change and per direct report";
    for (const std::string& message : messages) {
        json_error_t error;
        json_t* parsed = json_loads(message.c_str(), 0, &error);
        ASSERT_NE(parsed, nullptr) << error.text << ": " << message;
        EXPECT_EQ(json_object_size(parsed), 20u) << message;
        EXPECT_TRUE(json_is_string(json_object_get(parsed, "state"))) << message;
        json_decref(parsed);
    }
}

}  // namespace
