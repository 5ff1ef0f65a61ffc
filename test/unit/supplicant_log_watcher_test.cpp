// The supplicant log watcher: the connection-attempt state machine over line sequences,
// line timestamps, the attempt time-out and the log path from the interfaces file.

#include "configuration/supplicant_log_watcher.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "configuration/configuration_platform.h"
#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/interfaces_info.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "temp_dir.h"
#include "test_clocks.h"

namespace {

constexpr double BASE = 1765000000.0;  // seconds: the first line's time

struct TimedLine {
    double at;  // seconds after BASE; below 0: the text is the whole line
    const char* text;
};

std::string lineOf(const TimedLine& timed) {
    if (timed.at < 0) return timed.text;
    char head[64];
    std::snprintf(head, sizeof head, "%.6f: ", BASE + timed.at);
    return head + std::string(timed.text);
}

struct WatcherFixture : ::testing::Test {
    FakeInterfaceSystem fake;
    TempDir dir;
    std::string profilePath = dir.file("wpa_supplicant.conf");
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = sharedBufferInit();
    WPATimingTimestamps times{};
    unsigned attempt = 0;
    // Both clocks at one reading: a line's time falls on the monotonic clock where it reads.
    TestClocks clocks{static_cast<uint64_t>(BASE * 1000) + 600000, static_cast<uint64_t>(BASE * 1000) + 600000};

    void setUpWith(bool linkUp) {
        ASSERT_TRUE(dir.ok());
        setWiFiProfileFilePath(profilePath.c_str());
        fake.addInterface("wlan0", true, true, linkUp ? "10.0.2.2" : "");
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(updateInterfacesInfo(state), 0);
        ASSERT_EQ(setGlobalAgentUID(state, 3), 0);
    }
    void TearDown() override {
        setWiFiProfileFilePath(nullptr);
        setConfigurationRoot(nullptr);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        if (state != nullptr) {
            EXPECT_EQ(globalThreadStateDestroy(state), 0);
        }
    }
    // Feeds the lines; the results of the parser.
    std::vector<int> feed(const std::vector<TimedLine>& lines) {
        std::vector<int> results;
        for (const TimedLine& timed : lines) {
            std::string line = lineOf(timed);
            results.push_back(parseWPASupplicantTiming(line.c_str(), "wlan0", &attempt, &times, output, state));
        }
        return results;
    }
    json_t* member(const char* name) { return json_object_get(state->WiFiTiming, name); }
    std::string text(const char* name) {
        json_t* value = member(name);
        return json_is_string(value) ? json_string_value(value) : json_is_null(value) ? "null" : "?";
    }
    long long number(const char* name) {
        json_t* value = member(name);
        return json_is_integer(value) ? json_integer_value(value) : -1;
    }
};

struct SequenceCase {
    const char* what;
    bool linkUp;
    std::vector<TimedLine> lines;
    unsigned finalState;
    const char* timingState;
    long long association;     // -1: null
    long long authentication;  // -1: null
    const char* errorState;
    const char* errorMessage;
    const char* reported;  // a text one of the 1312s on the way carried ("" none)
};

const char* const SCAN = "wlan0: State: DISCONNECTED -> SCANNING";
const char* const ASSOCIATING = "wlan0: State: SCANNING -> ASSOCIATING";
const char* const ASSOCIATED = "wlan0: State: ASSOCIATING -> ASSOCIATED";
const char* const HANDSHAKE = "wlan0: State: ASSOCIATED -> 4WAY_HANDSHAKE";
const char* const COMPLETED = "wlan0: State: GROUP_HANDSHAKE -> COMPLETED";

const SequenceCase SEQUENCES[] = {
    {"a PSK connection with the address in place",
     true,
     {{0, SCAN}, {1.5, ASSOCIATING}, {2.0, ASSOCIATED}, {2.25, HANDSHAKE}, {2.5, COMPLETED}},
     0, "success", 2000, 250, "null", "null", ""},
    {"a PSK connection before the address",
     false,
     {{0, SCAN}, {1.5, ASSOCIATING}, {2.0, ASSOCIATED}, {2.25, HANDSHAKE}, {2.5, COMPLETED}},
     0, "authentication", 2000, 250, "null", "null", ""},
    {"an open network",
     false,
     {{0, SCAN}, {1.0, ASSOCIATING}, {1.25, ASSOCIATED}, {1.5, "wlan0: State: ASSOCIATED -> COMPLETED"}},
     0, "association", 1250, -1, "null", "null", ""},
    {"a wrong passphrase",
     false,
     {{0, SCAN},
      {1.0, ASSOCIATING},
      {1.5, ASSOCIATED},
      {1.625, HANDSHAKE},
      {2.625, "wlan0: CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"lab\" auth_failures=1 duration=10 reason=WRONG_KEY"}},
     0, "failed", 1500, 1000, "authentication", "Authentication failed, check password spelling", ""},
    {"a handshake that drops",
     false,
     {{0, SCAN}, {1.0, ASSOCIATING}, {1.5, ASSOCIATED}, {1.625, HANDSHAKE},
      {1.875, "wlan0: State: 4WAY_HANDSHAKE -> DISCONNECTED"}},
     0, "failed", 1500, 250, "authentication", "Authentication failed", ""},
    {"PEAP that succeeds",
     false,
     {{0, "Successfully initialized wpa_supplicant v2.10"},
      {0.125, SCAN},
      {1.0, ASSOCIATING},
      {1.25, ASSOCIATED},
      {1.375, "wlan0: CTRL-EVENT-EAP-STARTED EAP authentication started"},
      {1.5, "wlan0: RX EAPOL from 02:00:00:00:01:00"},
      {2.5, "wlan0: CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully"}},
     0, "authentication", 1125, 1000, "null", "null", ""},
    {"PEAP that fails",
     false,
     {{0, SCAN}, {1.0, ASSOCIATING}, {1.25, ASSOCIATED}, {1.375, "wlan0: CTRL-EVENT-EAP-STARTED"},
      {1.5, "wlan0: RX EAPOL from 02:00:00:00:01:00"},
      {3.5, "wlan0: CTRL-EVENT-EAP-FAILURE EAP authentication failed"}},
     0, "failed", 1250, 2000, "authentication", "EAP authentication failed", ""},
    {"a certificate error",
     false,
     {{0, SCAN}, {1.0, ASSOCIATING}, {1.25, ASSOCIATED}, {1.375, "wlan0: CTRL-EVENT-EAP-STARTED"},
      {1.5, "wlan0: RX EAPOL from 02:00:00:00:01:00"},
      {1.625, "wlan0: CTRL-EVENT-EAP-TLS-CERT-ERROR reason=1 depth=0 subject='/CN=x' err='certificate has expired "
            "and this text goes on well past the limit of the error message member of the record'"}},
     0, "failed", 1250, 125, "authentication",
     "EAP authentication failed: err='certificate has expired and this text goes on well past the limit of the "
     "error message member o",
     ""},
    {"the configuration unreadable right after the start",
     false,
     {{0, "Successfully initialized wpa_supplicant v2.10"},
      {0.0004, "Failed to read or parse configuration '/etc/wpa_supplicant/wpa_supplicant.conf'."}},
     0, "failed", 1, -1, "association", "Failed to read or parse WPA Supplicant configuration file", ""},
    {"the supplicant ended while associating",
     false,
     {{0, SCAN}, {1.0, ASSOCIATING}, {3.0, "wlan0: CTRL-EVENT-TERMINATING"}},
     0, "failed", 3000, -1, "association", "Association failed (WPA supplicant terminated)", ""},
    {"no network, then a restart of the supplicant",
     false,
     {{0, SCAN}, {1.0, "wlan0: No suitable network found"}, {5.0, "Successfully initialized wpa_supplicant v2.10"}},
     1, "start_attempt", -1, -1, "null", "null", "No suitable network found (WPA supplicant restarted)"},
    {"control interface lines do nothing",
     false,
     {{0, "wlan0: Control interface command 'STATUS' State: DISCONNECTED -> SCANNING"}},
     0, nullptr, -1, -1, "null", "null", ""},
    {"a transition dated before the plausible range ends the attempt",
     false,
     {{0, SCAN}, {-1, "1000000000.000000: wlan0: State: SCANNING -> ASSOCIATING"}, {2.0, ASSOCIATED}},
     0, "start_attempt", -1, -1, "null", "null", ""},
    {"a line without a timestamp ends the attempt",
     false,
     {{0, SCAN}, {-1, "wlan0: State: SCANNING -> ASSOCIATING"}},
     0, "start_attempt", -1, -1, "null", "null", ""},
};

TEST_F(WatcherFixture, LineSequencesDriveTheAttemptStateAndTheTiming) {
    for (const SequenceCase& c : SEQUENCES) {
        SCOPED_TRACE(c.what);
        fake.links.clear();
        fake.addresses.clear();
        if (state != nullptr) {
            EXPECT_EQ(globalThreadStateDestroy(state), 0);
            state = nullptr;
        }
        setUpWith(c.linkUp);
        takeQueuedMessages(output);
        attempt = 0;
        feed(c.lines);
        EXPECT_EQ(attempt, c.finalState);
        if (c.timingState == nullptr) {
            EXPECT_TRUE(json_is_null(member("state")));
            continue;
        }
        EXPECT_EQ(text("state"), c.timingState);
        EXPECT_GE(number("ts_start"), static_cast<long long>(BASE * 1000));
        EXPECT_LE(number("ts_start"), static_cast<long long>((BASE + 10) * 1000));
        EXPECT_EQ(number("wpa_association_duration"), c.association);
        EXPECT_EQ(number("wpa_authentication_duration"), c.authentication);
        EXPECT_EQ(text("error_state"), c.errorState);
        EXPECT_EQ(text("error_message"), c.errorMessage);
        EXPECT_EQ(json_is_integer(member("ts_attached")), std::string(c.timingState) == "success");
        if (std::string(c.timingState) == "failed") {
            EXPECT_EQ(number("ts_detached"), static_cast<long long>((BASE + c.lines.back().at) * 1000 + 0.5));
        }
        std::vector<std::string> messages = takeQueuedMessages(output);
        if (c.reported[0] != '\0') {
            bool found = false;
            for (const std::string& message : messages) found |= message.find(c.reported) != std::string::npos;
            EXPECT_TRUE(found) << c.reported;
        }
    }
}

TEST_F(WatcherFixture, NothingMovesBeforeTheAgentHasItsIdentity) {
    setUpWith(false);
    state->globalAgentUID = -1;  // not yet registered
    EXPECT_EQ(feed({{0, SCAN}}), std::vector<int>{0});
    EXPECT_EQ(attempt, 0u);
}

TEST_F(WatcherFixture, ADeauthenticationWithReason34IsStoredUnlessOneIs) {
    setUpWith(false);
    feed({{0, "wlan0: CTRL-EVENT-DISCONNECTED bssid=aa:bb:cc:dd:ee:ff reason 34"}});
    int reason = 0;
    ASSERT_EQ(getResetWiFiDeauthenticationReason(state, &reason), 0);
    EXPECT_EQ(reason, 34);
    ASSERT_EQ(setWiFiDeauthenticationReason(state, 7), 0);
    feed({{1, "wlan0: deauthenticated, reason 34"}});
    ASSERT_EQ(getResetWiFiDeauthenticationReason(state, &reason), 0);
    EXPECT_EQ(reason, 7);
}

TEST_F(WatcherFixture, AnAttemptOpenTooLongIsDroppedOnAQuietWait) {
    setUpWith(false);
    feed({{0, SCAN}});
    ASSERT_EQ(attempt, 2u);
    auto startMs = static_cast<unsigned long long>(BASE * 1000);
    EXPECT_FALSE(wpaAttemptTimedOut(&attempt, &times, startMs + 120000));
    EXPECT_EQ(attempt, 2u);
    EXPECT_TRUE(wpaAttemptTimedOut(&attempt, &times, startMs + 120001));
    EXPECT_EQ(attempt, 0u);
    EXPECT_EQ(text("state"), "start_attempt") << "nothing is recorded";
}

// The supplicant stamps its lines with the wall clock; the attempt's durations and its
// time-out are the time that passed, whatever the wall clock did in between.
TEST_F(WatcherFixture, AttemptSpansAreMeasuredOnTheMonotonicClock) {
    setUpWith(false);
    // A line as the supplicant writes it now.
    auto now = [this](const char* text) {
        char head[64];
        std::snprintf(head, sizeof head, "%.6f: ", static_cast<double>(clocks.wall()) / 1000.0);
        std::string line = head + std::string(text);
        EXPECT_EQ(parseWPASupplicantTiming(line.c_str(), "wlan0", &attempt, &times, output, state), 0) << line;
    };
    enum Within { ASSOCIATION_SPAN, AUTHENTICATION_SPAN };
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        for (Within within : {ASSOCIATION_SPAN, AUTHENTICATION_SPAN}) {
            SCOPED_TRACE(std::string(step.what) + (within == ASSOCIATION_SPAN ? " while associating"
                                                                               : " during the handshake"));
            now(SCAN);
            clocks.advance(1500);
            now(ASSOCIATING);
            clocks.advance(250);
            if (within == ASSOCIATION_SPAN) clocks.step(step.stepMs);
            clocks.advance(250);
            now(ASSOCIATED);
            clocks.advance(250);
            now(HANDSHAKE);
            clocks.advance(125);
            if (within == AUTHENTICATION_SPAN) clocks.step(step.stepMs);
            clocks.advance(125);
            now(COMPLETED);
            EXPECT_EQ(number("wpa_association_duration"), 2000);
            EXPECT_EQ(number("wpa_authentication_duration"), 250);
            EXPECT_EQ(attempt, 0u);
        }

        SCOPED_TRACE(std::string(step.what) + " while an attempt is open");
        now(SCAN);
        ASSERT_EQ(attempt, 2u);
        uint64_t opened = getMonotonicMs();
        clocks.step(step.stepMs);
        clocks.advance(119500);
        EXPECT_FALSE(wpaAttemptTimedOut(&attempt, &times, getMonotonicMs()));
        EXPECT_EQ(attempt, 2u);
        clocks.advance(1000);
        EXPECT_EQ(getMonotonicMs() - opened, 120500u);
        EXPECT_TRUE(wpaAttemptTimedOut(&attempt, &times, getMonotonicMs()));
        EXPECT_EQ(attempt, 0u);
    }
}

TEST(SupplicantLogWatcher, LineTimestampsAreReadWithinThePlausibleRange) {
    struct Case {
        const char* line;
        int result;
        double seconds;
    } cases[] = {
        {"1765000000.123456: wlan0: x", 0, 1765000000.123456},
        {"1732708800.000001: x", 0, 1732708800.000001},
        {"1732708800: x", -1, 0},
        {"2147483647.0: x", -1, 0},
        {"2147483646.5", 0, 2147483646.5},
        {"wlan0: no time", -1, 0},
        {"", -1, 0},
        {"1e999: x", -1, 0},
        {"nan: x", -1, 0},
        {"-1765000000: x", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        double seconds = 0;
        EXPECT_EQ(convertTimestamp(&seconds, c.line), c.result);
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        }
    }
}

TEST(SupplicantLogWatcher, StateNames) {
    EXPECT_STREQ(wpaAttemptStateName(0), "start");
    EXPECT_STREQ(wpaAttemptStateName(1), "attemp");
    EXPECT_STREQ(wpaAttemptStateName(7), "authenticationEnd");
    EXPECT_STREQ(wpaAttemptStateName(8), "unknown");
}

TEST(SupplicantLogWatcher, TheLogPathComesFromThePreUpLineAndIsChecked) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    std::filesystem::create_directories(root.file("etc/network"));
    setConfigurationRoot(root.path().c_str());
    std::string longPath = "/var/log/" + std::string(220, 'a');  // 229 characters
    struct Case {
        const char* what;
        std::string interfaces;
        int result;
        std::string path;
    } cases[] = {
        {"the usual line",
         "auto wlan0\niface wlan0 inet dhcp\n  pre-up wpa_supplicant -B -D nl80211 -i wlan0 -c /etc/w.conf -t -f "
         "/var/log/wpa_supplicant.log\n",
         0, "/var/log/wpa_supplicant.log"},
        {"the last of two lines", "pre-up wpa_supplicant -f /var/log/a.log -B\npre-up wpa_supplicant -f /b.log\n", 0,
         "/b.log"},
        {"no pre-up line", "auto eth0\niface eth0 inet dhcp\n", 0, ""},
        {"a pre-up line without -f", "pre-up wpa_supplicant -B -i wlan0\n", 0, ""},
        {"229 characters", "pre-up wpa_supplicant -f " + longPath + "\n", 0, longPath},
        {"230 characters", "pre-up wpa_supplicant -f " + longPath + "b\n", -1, ""},
        {"a leading dash", "pre-up wpa_supplicant -f --help\n", -1, ""},
        {"a control byte", "pre-up wpa_supplicant -f /var/log/a\x01.log\n", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("etc/network/interfaces", c.interfaces);
        char path[WPA_SUPPLICANT_LOG_PATH_SIZE] = "x";
        EXPECT_EQ(getWpaSupplicantLogFile(path), c.result);
        EXPECT_EQ(std::string(path), c.path);
        std::vector<std::string> vector{"old"};
        EXPECT_EQ(setWpaSupplicantTailCommandV(&vector), c.path.empty() ? -2 : 0);
        if (!c.path.empty()) {
            EXPECT_EQ(vector, (std::vector<std::string>{"/usr/bin/tail", "-F", c.path, "-n1"}));
        }
    }
    std::filesystem::remove(root.file("etc/network/interfaces"));
    char path[WPA_SUPPLICANT_LOG_PATH_SIZE];
    EXPECT_EQ(getWpaSupplicantLogFile(path), -1);
    EXPECT_EQ(setWpaSupplicantTailCommandV(nullptr), 1);
    setConfigurationRoot(nullptr);
}

}  // namespace
