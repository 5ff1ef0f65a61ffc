// The WiFi connection timing record: its reset, one change with its checks, the close
// of an open attempt after a link loss, and the connectivity check's record with the
// scan guard.

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "configuration/access_points.h"
#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/wifi_timing.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "temp_dir.h"
#include "test_clocks.h"

namespace {

struct TimingFixture : ::testing::Test {
    FakeInterfaceSystem fake;
    TempDir dir;
    std::string profilePath;
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = sharedBufferInit();

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        profilePath = dir.file("wpa_supplicant.conf");
        setWiFiProfileFilePath(profilePath.c_str());
        fake.addInterface("wlan0", true, false, "10.0.2.2");
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(updateInterfacesInfo(state), 0);
        ASSERT_EQ(setGlobalAgentUID(state, 3), 0);
    }
    void TearDown() override {
        setWiFiProfileFilePath(nullptr);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
    // The record as compact JSON.
    std::string record() {
        char* text = json_dumps(state->WiFiTiming, JSON_COMPACT);
        std::string copy = text != nullptr ? text : "";
        std::free(text);
        return copy;
    }
    json_t* member(const char* name) { return json_object_get(state->WiFiTiming, name); }
    int set(uint64_t timestamp, const char* timestampName, int duration, const char* durationName,
            const char* stateText, const char* errorState = nullptr, const char* errorMessage = nullptr,
            int connectivity = -1) {
        return setWiFiTimingValueJson(timestamp, timestampName, duration, durationName, stateText, errorState,
                                      errorMessage, connectivity, "wlan0", output, state);
    }
    void startAttempt(uint64_t at) {
        ASSERT_EQ(set(at, "ts_start", 0, nullptr, "start_attempt"), 0);
        takeQueuedMessages(output);
    }
};

TEST_F(TimingFixture, TheNewRecordHoldsItsStartTimeAndNullsElsewhere) {
    json_t* start = member("ts_start");
    ASSERT_TRUE(json_is_integer(start));
    EXPECT_LE(static_cast<uint64_t>(json_integer_value(start)), getEpoch());
    EXPECT_EQ(json_object_size(state->WiFiTiming), 10u);
    const char* rest = "{\"ts_attached\":null,\"ts_detached\":null,\"wpa_association_duration\":null,"
                       "\"wpa_authentication_duration\":null,\"dhcp_acquisition_duration\":null,"
                       "\"network_connectivity_verification\":null,\"error_message\":null,\"error_state\":null,"
                       "\"state\":null}";
    json_object_del(state->WiFiTiming, "ts_start");
    EXPECT_EQ(record(), rest);
}

TEST_F(TimingFixture, OneChangeSetsWhatItNamesAndReportsAtOnce) {
    struct Case {
        const char* label;
        uint64_t timestamp;
        const char* timestampName;
        int duration;
        const char* durationName;
        const char* stateText;
        const char* errorState;
        const char* errorMessage;
        int connectivity;
        int result;
        const char* expected;  // the record afterwards (compact)
    } cases[] = {
        {"start attempt", 1700000000000ull, "ts_start", 0, nullptr, "start_attempt", nullptr, nullptr, -1, 0,
         "{\"ts_start\":1700000000000,\"ts_attached\":null,\"ts_detached\":null,\"wpa_association_duration\":null,"
         "\"wpa_authentication_duration\":null,\"dhcp_acquisition_duration\":null,"
         "\"network_connectivity_verification\":null,\"error_message\":null,\"error_state\":null,"
         "\"state\":\"start_attempt\"}"},
        {"duration at its limit", 1700000000500ull, "ts_attached", 180000, "wpa_association_duration", "associated",
         nullptr, nullptr, 1, 0,
         "{\"ts_start\":1700000000000,\"ts_attached\":1700000000500,\"ts_detached\":null,"
         "\"wpa_association_duration\":180000,\"wpa_authentication_duration\":null,"
         "\"dhcp_acquisition_duration\":null,\"network_connectivity_verification\":true,\"error_message\":null,"
         "\"error_state\":null,\"state\":\"associated\"}"},
        {"duration above its limit", 0, "ts_detached", 180001, "dhcp_acquisition_duration", "", "dhcp_failed",
         "no \"lease\"", 0, -1,
         "{\"ts_start\":1700000000000,\"ts_attached\":1700000000500,\"ts_detached\":null,"
         "\"wpa_association_duration\":180000,\"wpa_authentication_duration\":null,"
         "\"dhcp_acquisition_duration\":null,\"network_connectivity_verification\":false,"
         "\"error_message\":\"no \\\"lease\\\"\",\"error_state\":\"dhcp_failed\",\"state\":\"associated\"}"},
        {"negative duration", 0, nullptr, -1, "wpa_authentication_duration", "authenticating", nullptr, nullptr, -1,
         -1,
         "{\"ts_start\":1700000000000,\"ts_attached\":1700000000500,\"ts_detached\":null,"
         "\"wpa_association_duration\":180000,\"wpa_authentication_duration\":null,"
         "\"dhcp_acquisition_duration\":null,\"network_connectivity_verification\":false,"
         "\"error_message\":\"no \\\"lease\\\"\",\"error_state\":\"dhcp_failed\",\"state\":\"authenticating\"}"},
        {"a new attempt clears the old one", 1700000009000ull, "ts_start", 0, nullptr, "start_attempt", nullptr,
         nullptr, -1, 0,
         "{\"ts_start\":1700000009000,\"ts_attached\":null,\"ts_detached\":null,\"wpa_association_duration\":null,"
         "\"wpa_authentication_duration\":null,\"dhcp_acquisition_duration\":null,"
         "\"network_connectivity_verification\":null,\"error_message\":null,\"error_state\":null,"
         "\"state\":\"start_attempt\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set(c.timestamp, c.timestampName, c.duration, c.durationName, c.stateText, c.errorState,
                      c.errorMessage, c.connectivity),
                  c.result)
            << c.label;
        EXPECT_EQ(record(), c.expected) << c.label;
        std::vector<std::string> messages = takeQueuedMessages(output);
        ASSERT_EQ(messages.size(), 1u) << c.label << ": the report goes out whatever was refused";
        json_t* parsed = json_loads(messages[0].c_str(), 0, nullptr);
        ASSERT_NE(parsed, nullptr) << messages[0];
        EXPECT_STREQ(json_string_value(json_object_get(parsed, "key")), "wlan0");
        EXPECT_EQ(json_integer_value(json_object_get(parsed, "agent_id")), 3);
        json_decref(parsed);
    }
}

TEST_F(TimingFixture, AChangeWhileTheAgentIsUnknownIsStoredButNotSent) {
    state->globalAgentUID = -1;  // as before the first registration reply
    EXPECT_EQ(set(1700000001000ull, "ts_attached", 0, nullptr, "success"), 0);
    EXPECT_EQ(json_integer_value(member("ts_attached")), 1700000001000ll);
    EXPECT_TRUE(takeQueuedMessages(output).empty());
}

TEST_F(TimingFixture, ReadingAMemberGivesOnlyIntegers) {
    startAttempt(1700000000000ull);
    uint64_t value = 77;
    EXPECT_EQ(getWiFiTimingValueUint64_t(&value, "ts_detached", state), 0);
    EXPECT_EQ(value, 77u) << "a null member leaves the output alone";
    EXPECT_EQ(getWiFiTimingValueUint64_t(&value, "ts_start", state), 0);
    EXPECT_EQ(value, 1700000000000ull);
}

TEST_F(TimingFixture, ALinkLossClosesTheOpenAttemptOnceWithTheReasonsState) {
    struct Case {
        int reason;
        const char* stateText;
    } cases[] = {{0, "success_disconnected"}, {1, "connection_lost"}};
    for (const Case& c : cases) {
        startAttempt(getEpoch() - 5000);
        ASSERT_EQ(setGlobalDisconnectionReason(state, c.reason), 0);
        uint64_t before = getEpoch();
        EXPECT_EQ(checkAttemptOpen("wlan0", output, state), 0);
        EXPECT_STREQ(json_string_value(member("state")), c.stateText);
        uint64_t detached = 0;
        ASSERT_EQ(getWiFiTimingValueUint64_t(&detached, "ts_detached", state), 0);
        EXPECT_GE(detached, before);
        EXPECT_EQ(takeQueuedMessages(output).size(), 1u);
        EXPECT_EQ(getResetGlobalDisconnectionReason(state), 1) << "the reason was read and reset";

        ASSERT_EQ(setGlobalDisconnectionReason(state, 0), 0);
        EXPECT_EQ(checkAttemptOpen("wlan0", output, state), 0);
        EXPECT_STREQ(json_string_value(member("state")), c.stateText) << "a closed attempt stays as it is";
        EXPECT_TRUE(takeQueuedMessages(output).empty());
        EXPECT_EQ(getResetGlobalDisconnectionReason(state), 0) << "the reason is left for the next attempt";
    }
}

TEST_F(TimingFixture, CheckAttemptOpenWithoutAStartDoesNothing) {
    ASSERT_EQ(json_object_set_new(state->WiFiTiming, "ts_start", json_null()), 0);
    EXPECT_EQ(checkAttemptOpen("wlan0", output, state), 0);
    EXPECT_TRUE(json_is_null(member("ts_detached")));
    EXPECT_TRUE(takeQueuedMessages(output).empty());
}

TEST_F(TimingFixture, TheConnectivityCheckRecordsALinkDropUnlessAScanOrAFreshStartExplainsIt) {
    struct Case {
        const char* label;
        uint64_t startAge;  // ms before now
        uint64_t scanAge;   // ms before now; 0 for no scan
        bool recorded;
    } cases[] = {
        {"old attempt, no scan", 5000, 0, true},
        {"attempt 500 ms old", 500, 0, false},
        {"scan 30 s ago", 5000, 30000, false},
        {"scan 61 s ago", 5000, 61000, true},
    };
    for (const Case& c : cases) {
        startAttempt(getEpoch() - c.startAge);
        // The scan guard reads the system's clock (the fake's here).
        fake.now = getEpoch();
        state->scanCommandTimestamp = c.scanAge != 0 ? fake.now - c.scanAge : 0;
        EXPECT_EQ(recordWiFiDisconnection("wlan0", output, state), 0) << c.label;
        uint64_t detached = 0;
        ASSERT_EQ(getWiFiTimingValueUint64_t(&detached, "ts_detached", state), 0);
        EXPECT_EQ(detached != 0, c.recorded) << c.label;
        EXPECT_EQ(takeQueuedMessages(output).size(), c.recorded ? 1u : 0u) << c.label;
        if (c.recorded) {
            EXPECT_STREQ(json_string_value(member("state")), "connection_lost") << c.label;
        }
    }
}

// The age that keeps a fresh attempt's link drop unrecorded is time passing, whatever
// the wall clock did since the attempt started; the records keep wall-clock stamps.
TEST_F(TimingFixture, AnAttemptsAgeIsTimePassingWhateverTheWallClockDoes) {
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        SCOPED_TRACE(step.what);
        TestClocks clocks(5000000, 1765000000000ULL);
        startAttempt(clocks.wall());
        clocks.advance(200);
        clocks.step(step.stepMs);
        clocks.advance(300);
        EXPECT_EQ(recordWiFiDisconnection("wlan0", output, state), 0);
        EXPECT_TRUE(json_is_null(member("ts_detached"))) << "a drop 500 ms into the attempt";
        EXPECT_TRUE(takeQueuedMessages(output).empty());
        clocks.advance(4500);
        EXPECT_EQ(recordWiFiDisconnection("wlan0", output, state), 0);
        uint64_t detached = 0;
        ASSERT_EQ(getWiFiTimingValueUint64_t(&detached, "ts_detached", state), 0);
        EXPECT_EQ(detached, clocks.wall()) << "a drop 5 s into the attempt, stamped by the wall clock";
        EXPECT_EQ(takeQueuedMessages(output).size(), 1u);
    }
}

TEST(ScanGuard, IsTrueForAMinuteAfterAScanAndTreatsFutureTimesAsOld) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    struct Case {
        long long offset;  // scan time relative to now, ms
        bool recent;
    } cases[] = {{-59000, true}, {-60500, false}, {0, true}, {10000, false}};
    for (const Case& c : cases) {
        state->scanCommandTimestamp = static_cast<uint64_t>(static_cast<long long>(getMonotonicMs()) + c.offset);
        bool recent = !c.recent;
        EXPECT_EQ(getScanCommandGuard(&recent, state), 0);
        EXPECT_EQ(recent, c.recent) << c.offset;
    }
    state->scanCommandTimestamp = 0;
    bool recent = true;
    EXPECT_EQ(getScanCommandGuard(&recent, state), 0);
    EXPECT_FALSE(recent) << "no scan yet";
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

// A scan holds the others back for a minute of time passing, whatever the wall clock
// does meanwhile.
TEST(ScanGuard, AMinuteOnTheMonotonicClockWhateverTheWallClockDoes) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        SCOPED_TRACE(step.what);
        TestClocks clocks(5000000, 1765000000000ULL);
        // A scan starts: it notes the time as the agent's clock for spans reads it.
        state->scanCommandTimestamp = interfaceSystem().nowMilliseconds();
        clocks.advance(1000);
        clocks.step(step.stepMs);
        bool recent = false;
        clocks.advance(58000);
        EXPECT_EQ(getScanCommandGuard(&recent, state), 0);
        EXPECT_TRUE(recent) << "59 s after the scan";
        clocks.advance(1000);
        EXPECT_EQ(getScanCommandGuard(&recent, state), 0);
        EXPECT_FALSE(recent) << "60 s after the scan";
    }
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

}  // namespace
