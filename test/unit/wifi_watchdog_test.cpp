// The WiFi watchdog's turn, the driver reload's commands and the network verification's
// choices, with the system (tools, supplicant file, links, clock) played by a fake.

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "configuration/access_points.h"
#include "configuration/network_verification.h"
#include "configuration/wifi_profile_file.h"
#include "configuration/wifi_watchdog.h"
#include "core/global_thread_state.h"
#include "interfaces/interface_control.h"
#include "interfaces_fake_system.h"
#include "temp_dir.h"

namespace {

int longUptime(long* seconds) {
    *seconds = 100000;
    return 0;
}
void noSleep(int) {}

struct Watchdog : ::testing::Test {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = globalThreadStateInit();
    void SetUp() override {
        ASSERT_NE(state, nullptr);
        setInterfaceControlClock(longUptime, noSleep);
        fake.model = "rpi-model-b-plus";
        fake.toolOutput["ifdown --force wlan0"] = "";
        fake.toolOutput["ifup wlan0"] = "";
        setWiFiProfileFilePath(profilePath.c_str());  // none until a test writes one
    }
    void TearDown() override {
        setInterfaceControlClock(nullptr, nullptr);
        setWiFiProfileFilePath(nullptr);
        globalThreadStateDestroy(state);
    }
    // The live supplicant file, in a directory of the test's own.
    TempDir dir;
    std::string profilePath = dir.file("wpa_supplicant.conf");
    void profile(const std::string& text) { dir.write("wpa_supplicant.conf", text); }
};

TEST_F(Watchdog, DriverReloadTable) {
    const std::string stop = "systemctl stop check-interfaces";
    const std::string start = "systemctl start check-interfaces";
    const std::string lsmod = "lsmod";
    const std::string rmmod = "rmmod 88XXau";
    const std::string modprobe = "modprobe 88XXau";
    const std::string loaded = "Module                  Size  Used by\n88XXau               1871872  0\ncfg80211 999 1 88XXau\n";
    const std::string unloaded = "Module                  Size  Used by\nbrcmfmac 335872  0\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;  // missing: the tool cannot be run
        int result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"loaded, silent", {{stop, ""}, {lsmod, loaded}, {rmmod, ""}, {modprobe, ""}, {start, ""}}, 0,
         {stop, lsmod, rmmod, modprobe, start}},
        {"not loaded", {{stop, ""}, {lsmod, unloaded}, {start, ""}}, 0, {stop, lsmod, start}},
        {"stop prints", {{stop, "Warning: unit changed on disk\n"}, {start, ""}}, -1, {stop, start}},
        {"rmmod prints", {{stop, ""}, {lsmod, loaded}, {rmmod, "rmmod: busy\n"}, {modprobe, ""}, {start, ""}}, -1,
         {stop, lsmod, rmmod, modprobe, start}},
        {"modprobe prints", {{stop, ""}, {lsmod, loaded}, {rmmod, ""}, {modprobe, "done\n"}, {start, ""}}, -1,
         {stop, lsmod, rmmod, modprobe, start}},
        {"start prints", {{stop, ""}, {lsmod, unloaded}, {start, "Job failed\n"}}, -1, {stop, lsmod, start}},
        {"no systemctl", {}, -1, {stop}},
        {"no lsmod", {{stop, ""}, {start, ""}}, -1, {stop, lsmod, start}},
    };
    for (const Case& c : cases) {
        fake.toolOutput.clear();
        fake.toolCalls.clear();
        for (const auto& answer : c.answers) fake.toolOutput[answer.first] = answer.second;
        EXPECT_EQ(wifiDriverReload(), c.result) << c.name;
        EXPECT_EQ(fake.toolCalls, c.calls) << c.name;
    }
}

// A restart waits its 5 s between stop and start: at a stop the turn would begin nothing.
TEST_F(Watchdog, TurnRestartsOnlyAConfiguredInterfaceThatIsDown) {
    struct Case {
        const char* name;
        const char* profile;   // null: no supplicant file
        bool up;
        const char* ipv4;
        bool restarted;
    };
    const Case cases[] = {
        {"down with a profile", "ctrl_interface=DIR=/var/run/wpa_supplicant\n#id:7\nnetwork={\n}\n", false, "", true},
        {"up without address", "#id:0\n", true, "", true},
        {"up with address", "#id:7\n", true, "10.0.0.2", false},
        {"no id line", "network={\n}\n", false, "", false},
        {"no file", nullptr, false, "", false},
        {"overflowing id", "#id:99999999999\n", false, "", false},
    };
    for (const Case& c : cases) {
        fake.links.clear();
        fake.addresses.clear();
        fake.files.clear();
        fake.toolCalls.clear();
        fake.addInterface("wlan0", true, c.up, c.ipv4);
        if (c.profile != nullptr) profile(c.profile);
        EXPECT_EQ(wifiCheckTurn("wlan0", state), c.restarted) << c.name;
        std::vector<std::string> expected;
        if (c.restarted) expected = {"ifdown --force wlan0", "ifup wlan0"};
        EXPECT_EQ(fake.toolCalls, expected) << c.name;
    }
}

// Once the agent is stopping, a turn restarts nothing.
TEST_F(Watchdog, NoRestartBeginsOnceTheAgentIsStopping) {
    fake.addInterface("wlan0", true, false);
    profile("#id:3\n");
    ASSERT_EQ(setAgentStopping(state), 0);
    EXPECT_FALSE(wifiCheckTurn("wlan0", state));
    EXPECT_TRUE(fake.toolCalls.empty());
}

TEST_F(Watchdog, ARecentScanHoldsTheRestartBack) {
    fake.addInterface("wlan0", true, false);
    profile("#id:3\n");
    state->scanCommandTimestamp = fake.now - 30000;  // a scan started 30 s ago
    EXPECT_FALSE(wifiCheckTurn("wlan0", state));
    fake.now += 29000;
    EXPECT_FALSE(wifiCheckTurn("wlan0", state));
    fake.now += 1000;
    EXPECT_TRUE(wifiCheckTurn("wlan0", state));
}

TEST_F(Watchdog, ProfileReaders) {
    profile("#id:12\n#version:3\n#network_verification_type:3\n#network_verification_target:http://10.0.0.1:8080/x\n");
    EXPECT_EQ(getWiFiProfileId(), 12);
    int type = -5;
    EXPECT_EQ(getNetworkVerificationType(&type), 0);
    EXPECT_EQ(type, 3);
    char* target = nullptr;
    EXPECT_EQ(getNetworkVerificationTarget(&target), 0);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "http://10.0.0.1:8080/x");
    free(target);
    profile("network={\n}\n");
    EXPECT_EQ(getWiFiProfileId(), -1);
    EXPECT_EQ(getNetworkVerificationType(&type), -1);
    EXPECT_EQ(getNetworkVerificationTarget(&target), -1);
    profile("#id:2147483647\n#network_verification_type:-9999999999\n");
    EXPECT_EQ(getWiFiProfileId(), -2);
    EXPECT_EQ(getNetworkVerificationType(&type), -2);
}

// "network_connectivity_verification" and "error_message" of the timing record.
std::string verification(GlobalThreadState* state) {
    json_t* value = json_object_get(state->WiFiTiming, "network_connectivity_verification");
    json_t* message = json_object_get(state->WiFiTiming, "error_message");
    std::string text = value == nullptr ? "unset" : json_is_true(value) ? "true" : "false";
    if (json_is_string(message)) text += std::string("|") + json_string_value(message);
    return text;
}

TEST_F(Watchdog, VerificationChoices) {
    struct Case {
        const char* name;
        const char* profile;
        int result;
        const char* recorded;
    };
    const Case cases[] = {
        {"type 0", "#network_verification_type:0\n#network_verification_target:10.0.0.1\n", -1, "unset"},
        {"no type", "#id:1\n", -1, "unset"},
        {"type unreadable", "#network_verification_type:99999999999\n", -2, "unset"},
        {"type 2", "#network_verification_type:2\n#network_verification_target:10.0.0.1\n", 0, "false"},
        {"ping, no target", "#network_verification_type:1\n", -2, "false"},
        {"ping, empty target", "#network_verification_type:1\n#network_verification_target:\n", -2, "false"},
        {"ping, option target", "#network_verification_type:1\n#network_verification_target:-f\n", 0, "false"},
        {"ping, shell target", "#network_verification_type:1\n#network_verification_target:$(reboot)\n", 0, "false"},
        {"ping, list target", "#network_verification_type:1\n#network_verification_target:; id\n", 0, "false"},
        {"http, option target", "#network_verification_type:3\n#network_verification_target:-K/etc/passwd\n", 0,
         "false"},
        {"http, shell target", "#network_verification_type:3\n#network_verification_target:http://x/$(reboot)\n", 0,
         "false"},
        {"http, quote target", "#network_verification_type:3\n#network_verification_target:http://x/'a\n", 0, "false"},
    };
    for (const Case& c : cases) {
        json_object_clear(state->WiFiTiming);
        profile(c.profile);
        fake.toolCalls.clear();
        EXPECT_EQ(networkVerificationTest(nullptr, "wlan0", state), c.result) << c.name;
        EXPECT_EQ(verification(state), c.recorded) << c.name;
        EXPECT_TRUE(fake.toolCalls.empty()) << c.name;
    }
    int connectivity = 1;
    char error[VERIFICATION_ERROR_SIZE] = "";
    EXPECT_EQ(networkVerificationTestPing(&connectivity, error, "", state), -1);
    EXPECT_EQ(connectivity, 0);
    connectivity = 1;
    EXPECT_EQ(networkVerificationTestHTTP(&connectivity, error, nullptr, state), -1);
    EXPECT_EQ(connectivity, 0);
}

}  // namespace
