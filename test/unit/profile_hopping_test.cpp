#include "configuration/profile_hopping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "configuration/configuration_options.h"
#include "configuration/configuration_resets.h"
#include "configuration/configure_command.h"
#include "configuration/supplicant_profiles.h"
#include "configuration_fixture.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/interface_names.h"
#include "tests/test_list.h"

namespace {

// The hopping logic on a fake clock: every wait moves the clock on by its length and
// runs the test's script first; interface stops, starts and reboots are recorded; the
// live addressing is what the test says.
struct FakeHopping {
    static inline uint64_t now = 0;
    static inline int waits = 0;
    static inline std::function<void(int)> onWait;
    static inline std::vector<std::string> calls;
    static inline int dhcp = 1;
    static inline std::string address, netmask, gateway, dns1, dns2;
    static inline int configures = 0;

    static uint64_t clock() { return now; }
    static bool wait(GlobalThreadState*, int seconds) {
        ++waits;
        if (onWait) onWait(waits);
        now += static_cast<uint64_t>(seconds) * 1000;
        return false;
    }
    // What the stopped-interface record named at each stop and start ("" for none).
    static inline std::vector<std::string> records;
    static void noteRecord() {
        char recorded[INTERFACE_NAME_SIZE] = "";
        records.push_back(readStoppedInterface(recorded) == StoppedInterface::Named ? recorded : "");
    }
    static int stop(const char* name, GlobalThreadState*) {
        calls.push_back(std::string("stop ") + name);
        noteRecord();
        return 0;
    }
    static int start(const char* name, GlobalThreadState*) {
        calls.push_back(std::string("start ") + name);
        noteRecord();
        return 0;
    }
    static int reboot(const char* caller) {
        calls.push_back(std::string("reboot ") + caller);
        return 0;
    }
    static int exists(const char*) { return 1; }
    static int configure(const ConfigurationOptions* options, const char*) {
        ++configures;
        return options->wifiHoppingGroup != nullptr ? modifyHoppingGroupProfile(options->wifiHoppingGroup) : 0;
    }
    static int liveDhcp(int* value, const char*) {
        *value = dhcp;
        return 0;
    }
    static int copy(char* out, const std::string& value) {
        std::snprintf(out, 46, "%s", value.c_str());
        return 0;
    }
    static int liveAddress(char* out, const char*) { return copy(out, address); }
    static int liveNetmask(char* out, const char*) { return copy(out, netmask); }
    static int liveGateway(char* out, const char*, int, int) { return copy(out, gateway); }
    static int liveDns(char* one, char* two, const char*) {
        copy(one, dns1);
        return copy(two, dns2);
    }
    static void reset() {
        now = 0;
        waits = 0;
        onWait = nullptr;
        calls.clear();
        records.clear();
        dhcp = 1;
        address = netmask = gateway = dns1 = dns2 = "";
        configures = 0;
    }
};

const HoppingPlatform FAKE = {FakeHopping::clock,       FakeHopping::wait,        FakeHopping::stop,
                              FakeHopping::start,       FakeHopping::reboot,      FakeHopping::exists,
                              FakeHopping::configure,   FakeHopping::liveDhcp,    FakeHopping::liveAddress,
                              FakeHopping::liveNetmask, FakeHopping::liveGateway, FakeHopping::liveDns};

// Milliseconds of a UTC time of day on some day.
uint64_t at(int hours, int minutes, int seconds = 0) {
    return (20000ULL * 86400 + static_cast<uint64_t>(hours * 3600 + minutes * 60 + seconds)) * 1000;
}

struct Hopping : ConfigurationRoot {
    GlobalThreadState* state = globalThreadStateInit();
    void SetUp() override {
        ConfigurationRoot::SetUp();
        std::filesystem::create_directories(dir.path() + "/run");
        FakeHopping::reset();
        setHoppingPlatform(&FAKE);
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override {
        setHoppingPlatform(nullptr);
        ConfigurationRoot::TearDown();
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }
    std::string linkOf(const char* systemPath) const {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(path(systemPath), error).string();
        return error ? std::string("(not a link)") : target;
    }
    ConfigurationOptions* parse(const std::string& json) {
        auto* options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
        EXPECT_EQ(getConfigurationOptions(options, false, json.c_str()), 0) << json;
        return options;
    }
};

std::string profile(int id, const std::string& ssid, const std::string& accessPoint = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"ssid":")" + ssid +
           R"(","encryption_method":"open","authentication_method":null)" +
           (accessPoint.empty() ? "" : R"(,"access_point":)" + accessPoint) + "}";
}

std::string groupCommand(int version, int interval, const std::vector<std::string>& profiles, int timestamp = 7,
                         const std::string& extra = "") {
    std::string list;
    for (const std::string& one : profiles) list += (list.empty() ? "" : ",") + one;
    return R"({"command":3112,"key":"wlan0","timestamp":)" + std::to_string(timestamp) + extra +
           R"(,"wifi_hopping_group":{"id":4,"wifi_hopping_group_version":)" + std::to_string(version) +
           (interval > 0 ? R"(,"interval_minutes":)" + std::to_string(interval) : std::string()) +
           R"(,"wifi_profiles":[)" + list + "]}}";
}

}  // namespace

// ---- Index and phase.

TEST_F(Hopping, IndexAndPhaseFollowTheUtcMinuteOfTheDay) {
    struct Case {
        int interval, count, hours, minutes, index, phase;
    };
    const Case cases[] = {
        {15, 3, 10, 44, 0, -1}, {15, 3, 10, 45, 1, -1}, {15, 3, 10, 47, 1, -1}, {15, 3, 23, 59, 2, -1},
        {15, 3, 0, 0, 0, -1},   {15, 3, 0, 14, 0, -1},  {15, 3, 0, 15, 1, -1},  {1, 2, 10, 45, 1, -1},
        {1, 2, 10, 46, 0, -1},  {0, 3, 10, 45, 0, -1},  {-1, 3, 10, 45, 0, -1}, {15, 0, 10, 45, 0, -1},
        {10, 1, 10, 44, 0, 0},  {10, 1, 10, 50, 0, 1},  {10, 1, 11, 0, 0, 0},   {0, 1, 10, 50, 0, -1},
        {1440, 6, 23, 59, 0, -1},
    };
    for (const Case& c : cases) {
        FakeHopping::now = at(c.hours, c.minutes, 30);
        EXPECT_EQ(getActiveProfile(c.interval, c.count), c.index) << c.interval << "/" << c.count << " " << c.hours << ":" << c.minutes;
        EXPECT_EQ(getSingleProfilePhase(c.interval, c.count), c.phase) << c.interval << "/" << c.count << " " << c.hours << ":" << c.minutes;
    }
}

TEST_F(Hopping, ActiveProfileIdIsTheSlotsIdOrMinusOne) {
    ConfigurationOptions* options = parse(groupCommand(1, 1, {profile(11, "A"), profile(12, "B")}));
    const WiFiHoppingGroupOptions* group = options->wifiHoppingGroup;
    EXPECT_EQ(getActiveProfileId(group, 0), 11);
    EXPECT_EQ(getActiveProfileId(group, 1), 12);
    EXPECT_EQ(getActiveProfileId(group, 2), -1);
    EXPECT_EQ(getActiveProfileId(group, -1), -1);
    EXPECT_EQ(getActiveProfileId(group, 6), -1);
    EXPECT_EQ(getActiveProfileId(nullptr, 0), -1);
    freeConfigurationOptions(&options);
}

// ---- The profile links.

TEST_F(Hopping, LinkProfilePointsTheRunLinkAndMakesTheSupplicantFileALink) {
    const std::string run = path("/run/wpa_supplicant.conf");
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"missing", [] {}},
        {"regular file", [&] { write("/etc/wpa_supplicant/wpa_supplicant.conf", "network={\n}\n"); }},
        {"dangling link elsewhere",
         [&] { ASSERT_EQ(symlink("/nowhere/x.conf", path("/etc/wpa_supplicant/wpa_supplicant.conf").c_str()), 0); }},
        {"link already right", [&] { ASSERT_EQ(symlink(run.c_str(), path("/etc/wpa_supplicant/wpa_supplicant.conf").c_str()), 0); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path("/etc/wpa_supplicant/wpa_supplicant.conf"));
        std::filesystem::remove(run);
        c.prepare();
        EXPECT_EQ(linkProfile(1), 0) << c.name;
        EXPECT_EQ(linkOf("/run/wpa_supplicant.conf"), path("/etc/wpa_supplicant/wpa_supplicant_01.conf")) << c.name;
        EXPECT_EQ(linkOf("/etc/wpa_supplicant/wpa_supplicant.conf"), run) << c.name;
        EXPECT_EQ(linkProfile(0), 0) << c.name;
        EXPECT_EQ(linkOf("/run/wpa_supplicant.conf"), path("/etc/wpa_supplicant/wpa_supplicant_00.conf")) << c.name;
        EXPECT_FALSE(exists("/run/wpa_supplicant.conf.temp")) << c.name;
    }
}

TEST_F(Hopping, LinkProfileReportsFailures) {
    EXPECT_EQ(linkProfile(-1), 1);
    EXPECT_EQ(linkProfile(100), 1);
    // A directory where the run link belongs cannot be replaced.
    std::filesystem::create_directories(path("/run/wpa_supplicant.conf/x"));
    EXPECT_EQ(linkProfile(0), 1);
    EXPECT_FALSE(exists("/run/wpa_supplicant.conf.temp"));  // the link made for the rename went
    std::filesystem::remove_all(path("/run/wpa_supplicant.conf"));
    // Nor can a directory in place of the supplicant file.
    std::filesystem::create_directories(path("/etc/wpa_supplicant/wpa_supplicant.conf"));
    EXPECT_EQ(linkProfile(0), 1);
    EXPECT_FALSE(exists("/etc/wpa_supplicant/wpa_supplicant.conf.temp"));
}

// ---- The access-point change test over the files the profile writer writes.

TEST_F(Hopping, WrittenProfilesReadBackUnchanged) {
    const std::string accessPoints[] = {
        "",
        R"({"bssid":"aa:bb:cc:dd:ee:01"})",
        R"({"band":"5_0"})",
        R"({"band":"6_0"})",
        R"({"channel_frequency":2437})",
        R"({"band":"5_0","channel_frequency":5180})",
        R"({"bssid":"aa:bb:cc:dd:ee:02","band":"2_4","channel_frequency":2412})",
        R"({"band":"7_0"})",
        R"({"channel_frequency":0})",
    };
    for (const std::string& accessPoint : accessPoints) {
        ConfigurationOptions* options =
            parse(groupCommand(1, 1, {profile(1, "lab bssid=aa:bb:cc:dd:ee:ff"), profile(2, "B", accessPoint)}));
        ASSERT_EQ(modifyHoppingGroupProfile(options->wifiHoppingGroup), 0) << accessPoint;
        for (int index : {0, 1}) {
            ASSERT_EQ(linkProfile(index), 0);
            EXPECT_EQ(accessPointUpdate(options, index), 0) << accessPoint << " index " << index;
            EXPECT_EQ(accessPointUpdate(options, 1 - index), accessPoint.empty() || accessPoint.find("7_0") != std::string::npos ||
                                                                     accessPoint.find(":0}") != std::string::npos
                                                                 ? 0
                                                                 : 1)
                << accessPoint << " other than " << index;
        }
        freeConfigurationOptions(&options);
    }
}

TEST_F(Hopping, ChangedAccessPointSettingsAreSeen) {
    struct Case {
        const char* written;
        const char* stored;
    };
    const Case cases[] = {
        {R"({"bssid":"aa:bb:cc:dd:ee:01"})", R"({"bssid":"aa:bb:cc:dd:ee:02"})"},
        {R"({"bssid":"aa:bb:cc:dd:ee:01"})", "null"},
        {"null", R"({"bssid":"aa:bb:cc:dd:ee:01"})"},
        {R"({"band":"2_4"})", R"({"band":"5_0"})"},
        {R"({"band":"2_4"})", "null"},
        {"null", R"({"band":"6_0"})"},
        {R"({"band":"5_0","channel_frequency":5180})", R"({"band":"5_0","channel_frequency":5200})"},
        {R"({"channel_frequency":5180})", "null"},
        {"null", R"({"channel_frequency":2412})"},
    };
    for (const Case& c : cases) {
        ConfigurationOptions* written = parse(groupCommand(1, 1, {profile(1, "A", c.written)}));
        ConfigurationOptions* stored = parse(groupCommand(1, 1, {profile(1, "A", c.stored)}));
        ASSERT_EQ(modifyHoppingGroupProfile(written->wifiHoppingGroup), 0);
        ASSERT_EQ(linkProfile(0), 0);
        EXPECT_EQ(accessPointUpdate(written, 0), 0) << c.written;
        EXPECT_EQ(accessPointUpdate(stored, 0), 1) << c.written << " -> " << c.stored;
        freeConfigurationOptions(&written);
        freeConfigurationOptions(&stored);
    }
    // No group, no slot, no readable file: nothing to compare.
    ConfigurationOptions* options = parse(groupCommand(1, 1, {profile(1, "A", R"({"band":"2_4"})")}));
    EXPECT_EQ(accessPointUpdate(options, 3), 0);
    EXPECT_EQ(accessPointUpdate(options, -1), 0);
    EXPECT_EQ(accessPointUpdate(nullptr, 0), 0);
    std::filesystem::remove(path("/run/wpa_supplicant.conf"));
    EXPECT_EQ(accessPointUpdate(options, 0), 0);
    freeConfigurationOptions(&options);
}

// ---- The addressing change test.

TEST_F(Hopping, AddressingDifferencesAreSeenInOrder) {
    const std::string staticSettings =
        R"(,"ip_settings":{"dhcp":0,"ip_address":"10.1.0.5","netmask":"255.255.255.0","gateway":"10.1.0.1","dns_server1":"10.1.0.2"})";
    struct Case {
        const char* name;
        std::function<void()> live;
        int expected;
    };
    auto same = [] {
        FakeHopping::dhcp = 0;
        FakeHopping::address = "10.1.0.5";
        FakeHopping::netmask = "255.255.255.0";
        FakeHopping::gateway = "10.1.0.1";
        FakeHopping::dns1 = "10.1.0.2";
        FakeHopping::dns2 = "";
    };
    const Case cases[] = {
        {"equal", same, 0},
        {"dhcp", [&] { same(); FakeHopping::dhcp = 1; }, 1},
        {"address", [&] { same(); FakeHopping::address = "10.1.0.6"; }, 1},
        {"netmask", [&] { same(); FakeHopping::netmask = "255.255.0.0"; }, 1},
        {"gateway", [&] { same(); FakeHopping::gateway = ""; }, 1},
        {"dns1", [&] { same(); FakeHopping::dns1 = "10.1.0.3"; }, 1},
        {"second dns live only", [&] { same(); FakeHopping::dns2 = "10.1.0.4"; }, 1},
    };
    ConfigurationOptions* options = parse(groupCommand(1, 1, {profile(1, "A")}, 7, staticSettings));
    ASSERT_NE(options->IPSettings, nullptr);
    for (const Case& c : cases) {
        c.live();
        EXPECT_EQ(IPSettingsUpdate(options), c.expected) << c.name;
    }
    freeConfigurationOptions(&options);
    ConfigurationOptions* dhcp = parse(groupCommand(1, 1, {profile(1, "A")}, 7, R"(,"ip_settings":{"dhcp":1,"speed_duplex_is_auto":1})"));
    FakeHopping::dhcp = 1;
    EXPECT_EQ(IPSettingsUpdate(dhcp), 0);
    FakeHopping::dhcp = 0;
    EXPECT_EQ(IPSettingsUpdate(dhcp), 1);
    freeConfigurationOptions(&dhcp);
    EXPECT_EQ(IPSettingsUpdate(nullptr), 0);
}

// ---- The test handshake with a real test list.

struct Handshake : Hopping {
    SharedBuffer* output = sharedBufferInit();
    TestStateList* list = testStateListInit();
    std::vector<TestThreadData*> records;
    void TearDown() override {
        for (TestThreadData* record : records) EXPECT_EQ(deleteTestStateListNode(record), 0);
        EXPECT_EQ(testStateListDestroy(list), 0);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        Hopping::TearDown();
    }
    TestStateListNode* addTest(int id, int profileId) {
        std::string command = R"({"command":1301,"test_type":1,"test_id":)" + std::to_string(id) +
                              R"(,"state":101,"wifi_profile_id":)" + std::to_string(profileId) + "}";
        TestThreadData* record = testThreadDataInit(output, command.c_str(), list, state);
        if (record == nullptr) return nullptr;
        records.push_back(record);
        return record->node;
    }
    // A scripted test thread: answers the hopping thread's request at the given wait.
    static void answerAt(TestStateListNode* node, int atWait, int wait) {
        if (wait < atWait) return;
        int hopping = getTestHoppingProfileState(node);
        if (hopping == STATE_PAUSE) setTestHoppingProfileState(node, STATE_PAUSED);
        if (hopping == STATE_RESUME) setTestHoppingProfileState(node, STATE_RUNNING);
    }
};

TEST_F(Handshake, NoTestsSettleAndEndAfterTheFirstPoll) {
    EXPECT_EQ(pauseHoppingProfileTestsAll(list, state), 0);
    EXPECT_EQ(FakeHopping::waits, 1);
    EXPECT_EQ(FakeHopping::now, 15000u);
    EXPECT_EQ(resumeHoppingProfileTests(list, 3, state), 0);
    EXPECT_EQ(FakeHopping::waits, 2);
    EXPECT_EQ(pauseHoppingProfileTestsAll(nullptr, state), 0);
    EXPECT_EQ(FakeHopping::waits, 2);
}

TEST_F(Handshake, PauseWaitsForEveryHoppingTestAtMost24Polls) {
    TestStateListNode* first = addTest(1, 3);
    TestStateListNode* second = addTest(2, 4);
    TestStateListNode* unbound = addTest(3, -1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(unbound, nullptr);
    // Both answer at the third poll's wait: settle + 3 poll waits.
    FakeHopping::onWait = [&](int wait) {
        answerAt(first, 2, wait);
        answerAt(second, 4, wait);
    };
    EXPECT_EQ(pauseHoppingProfileTestsAll(list, state), 0);
    EXPECT_EQ(FakeHopping::waits, 4);
    EXPECT_EQ(getTestHoppingProfileState(first), STATE_PAUSED);
    EXPECT_EQ(getTestHoppingProfileState(unbound), STATE_RUNNING);
    // A test that never answers: 24 polls, 23 waits between them.
    setTestHoppingProfileState(first, STATE_RUNNING);
    FakeHopping::waits = 0;
    FakeHopping::onWait = nullptr;
    EXPECT_EQ(pauseHoppingProfileTestsAll(list, state), 0);
    EXPECT_EQ(FakeHopping::waits, 1 + 23);
    EXPECT_EQ(getTestHoppingProfileState(first), STATE_PAUSE);
}

TEST_F(Handshake, ResumeWakesOnlyTheNewProfileAtMost5Polls) {
    TestStateListNode* three = addTest(1, 3);
    TestStateListNode* four = addTest(2, 4);
    setTestHoppingProfileState(three, STATE_PAUSED);
    setTestHoppingProfileState(four, STATE_PAUSED);
    FakeHopping::onWait = [&](int wait) { answerAt(three, 3, wait); };
    EXPECT_EQ(resumeHoppingProfileTests(list, 3, state), 0);
    EXPECT_EQ(FakeHopping::waits, 3);
    EXPECT_EQ(getTestHoppingProfileState(three), STATE_RUNNING);
    EXPECT_EQ(getTestHoppingProfileState(four), STATE_PAUSED);
    // The new profile's test never answers: 5 polls.
    FakeHopping::waits = 0;
    FakeHopping::onWait = nullptr;
    EXPECT_EQ(resumeHoppingProfileTests(list, 4, state), 0);
    EXPECT_EQ(FakeHopping::waits, 1 + 4);
    EXPECT_EQ(getTestHoppingProfileState(four), STATE_RESUME);
    // Another profile still running keeps the resume from settling.
    FakeHopping::waits = 0;
    setTestHoppingProfileState(four, STATE_PAUSED);
    EXPECT_EQ(resumeHoppingProfileTests(list, -1, state), 0);
    EXPECT_EQ(FakeHopping::waits, 1 + 4);
}

TEST_F(Handshake, ATestEndingDuringThePauseWaitEndsIt) {
    TestStateListNode* node = addTest(1, 3);
    ASSERT_NE(node, nullptr);
    FakeHopping::onWait = [&](int wait) {
        if (wait == 3 && !records.empty()) {
            EXPECT_EQ(deleteTestStateListNode(records.back()), 0);
            records.pop_back();
        }
    };
    EXPECT_EQ(pauseHoppingProfileTestsAll(list, state), 0);
    EXPECT_EQ(FakeHopping::waits, 3);
}

// ---- HopTurns over stored commands.

struct HopTurns : Handshake {
    void store(const std::string& command) { write("/usr/local/quorvia/wifi_hopping_group.txt", command); }
    int turn(AppliedHop* applied) { return hopTurn(applied, "prod", list, state) ? 1 : 0; }
    int countCalls(const std::string& prefix) {
        int count = 0;
        for (const std::string& call : FakeHopping::calls) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
};

TEST_F(HopTurns, TwoProfilesHopEachMinuteAndLinkTheActiveOne) {
    FakeHopping::now = at(10, 44, 1);
    store(groupCommand(3, 1, {profile(21, "A"), profile(22, "B")}));
    AppliedHop applied = hopStartUp("prod", state);
    EXPECT_EQ(applied.index, 0);
    EXPECT_EQ(applied.profileId, 21);
    EXPECT_EQ(applied.version, 3u);
    EXPECT_EQ(getGlobalActiveHoppingProfileId(state), 21);
    EXPECT_EQ(linkOf("/run/wpa_supplicant.conf"), path("/etc/wpa_supplicant/wpa_supplicant_00.conf"));
    EXPECT_TRUE(FakeHopping::calls.empty());
    EXPECT_EQ(turn(&applied), 0);
    // A turn at each later minute hops; the hop itself takes its waits from the clock.
    for (int minute = 45; minute < 50; ++minute) {
        FakeHopping::now = at(10, minute, 1);
        FakeHopping::calls.clear();
        EXPECT_EQ(turn(&applied), 1) << minute;
        int index = minute % 2;
        EXPECT_EQ(applied.index, index);
        EXPECT_EQ(getGlobalActiveHoppingProfileId(state), 21 + index);
        EXPECT_EQ(linkOf("/run/wpa_supplicant.conf"),
                  path(index == 0 ? "/etc/wpa_supplicant/wpa_supplicant_00.conf" : "/etc/wpa_supplicant/wpa_supplicant_01.conf"));
        EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "start wlan0"}));
        // The hop's waits (15 s + 15 s, no tests) leave the clock inside the minute.
        FakeHopping::now = at(10, minute, 40);
        EXPECT_EQ(turn(&applied), 0) << minute;
    }
    EXPECT_EQ(linkOf("/etc/wpa_supplicant/wpa_supplicant.conf"), path("/run/wpa_supplicant.conf"));
}

TEST_F(HopTurns, ANewVersionHopsAtOnceAndAResetLeavesTheInterfaceDown) {
    FakeHopping::now = at(10, 44, 1);
    store(groupCommand(3, 15, {profile(21, "A"), profile(22, "B")}));
    AppliedHop applied = hopStartUp("prod", state);
    store(groupCommand(4, 15, {profile(21, "A"), profile(22, "B")}));
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(applied.version, 4u);
    EXPECT_EQ(turn(&applied), 0);
    FakeHopping::calls.clear();
    ASSERT_EQ(resetWiFiInformation(state), 0);
    EXPECT_EQ(read("/usr/local/quorvia/wifi_hopping_group.txt"),
              "{\"command\": 3112,\"key\":\"wlan0\",\"timestamp\":1,\"wifi_hopping_group\":null}\n");
    EXPECT_EQ(mode("/usr/local/quorvia/wifi_hopping_group.txt"), 0600u);
    EXPECT_EQ(linkOf("/run/wpa_supplicant.conf"), path("/etc/wpa_supplicant/wpa_supplicant_00.conf"));
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(FakeHopping::calls, std::vector<std::string>{"stop wlan0"});
    EXPECT_EQ(applied.profileId, -1);
    EXPECT_EQ(turn(&applied), 0);
}

TEST_F(HopTurns, BadStoredCommandsNeverHopEndlessly) {
    struct Case {
        const char* name;
        std::string command;
        int firstTurn;  // 1 when the first turn after start-up hops
    };
    const Case cases[] = {
        {"not JSON", "{\"key\":", 0},
        {"not an object", "[1,2]", 0},
        {"no key", R"({"wifi_hopping_group":{"id":4,"wifi_hopping_group_version":3,"wifi_profiles":[]}})", 0},
        {"no group", R"({"key":"wlan0","timestamp":3})", 0},
        {"interval 0", groupCommand(3, 0, {profile(1, "A"), profile(2, "B")}), 0},
        {"ssid holding bssid=", groupCommand(3, 15, {profile(1, "x bssid=aa:bb:cc:dd:ee:ff\\nbssid=1")}), 0},
        {"band and frequency", groupCommand(3, 15, {profile(1, "A", R"({"band":"5_0","channel_frequency":5180})")}), 0},
        {"frequency 0", groupCommand(3, 15, {profile(1, "A", R"({"channel_frequency":0})")}), 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path("/run/wpa_supplicant.conf"));
        FakeHopping::now = at(10, 44, 1);
        FakeHopping::calls.clear();
        store(c.command);
        AppliedHop applied = hopStartUp("prod", state);
        EXPECT_EQ(turn(&applied), c.firstTurn) << c.name;
        for (int i = 0; i < 10; ++i) {
            FakeHopping::now += 5000;
            EXPECT_EQ(turn(&applied), 0) << c.name << " turn " << i;
        }
    }
}

TEST_F(HopTurns, AddressingThatNeverReadsBackEqualAsksOneRebootPerStoredCommand) {
    const std::string settings =
        R"(,"ip_settings":{"dhcp":0,"ip_address":"10.1.0.5","netmask":"255.255.255.0","gateway":"10.1.0.1","dns_server1":"10.1.0.2"})";
    FakeHopping::dhcp = 1;
    FakeHopping::now = at(10, 44, 1);
    store(groupCommand(3, 15, {profile(1, "A")}, 100, settings));
    AppliedHop applied = hopStartUp("prod", state);
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "reboot hopInterface"}));
    EXPECT_EQ(read("/usr/local/quorvia/wifi_hopping_reboot.txt"), "timestamp=100 version=3\n");
    // The reboot did not make them equal: no further hops and no second reboot.
    FakeHopping::calls.clear();
    for (int i = 0; i < 5; ++i) {
        FakeHopping::now += 5000;
        EXPECT_EQ(turn(&applied), 0);
    }
    EXPECT_TRUE(FakeHopping::calls.empty());
    // A hop for another reason starts the interface instead of rebooting again.
    applied.index = 5;
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "start wlan0"}));
    // The request is remembered across a restart; a new stored command asks its own.
    FakeHopping::calls.clear();
    AppliedHop restarted = hopStartUp("prod", state);
    EXPECT_EQ(turn(&restarted), 0);
    store(groupCommand(3, 15, {profile(1, "A")}, 101, settings));
    EXPECT_EQ(turn(&restarted), 1);
    EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "reboot hopInterface"}));
    EXPECT_EQ(read("/usr/local/quorvia/wifi_hopping_reboot.txt"), "timestamp=101 version=3\n");
}

// The reboot's record cannot be kept (here a directory where its file would go): the
// hop starts the interface instead of asking a reboot that would be asked again after
// it, and later turns neither hop for the addressing nor reboot.
TEST_F(HopTurns, ARebootThatCannotBeRecordedIsNotAsked) {
    const std::string settings =
        R"(,"ip_settings":{"dhcp":0,"ip_address":"10.1.0.5","netmask":"255.255.255.0","gateway":"10.1.0.1","dns_server1":"10.1.0.2"})";
    std::filesystem::create_directories(path("/usr/local/quorvia/wifi_hopping_reboot.txt"));
    FakeHopping::dhcp = 1;
    FakeHopping::now = at(10, 44, 1);
    store(groupCommand(3, 15, {profile(1, "A")}, 100, settings));
    AppliedHop applied = hopStartUp("prod", state);
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "start wlan0"}));
    for (int i = 0; i < 5; ++i) {
        FakeHopping::now += 5000;
        EXPECT_EQ(turn(&applied), 0);
    }
    EXPECT_EQ(countCalls("reboot"), 0);
    EXPECT_EQ(countCalls("stop"), 1);
}

// The hop names the interface it stops in the stopped-interface record until it has
// started it again, as a configuration change does.
TEST_F(HopTurns, TheStoppedInterfaceIsRecordedUntilItIsStarted) {
    FakeHopping::now = at(10, 44, 1);
    store(groupCommand(3, 15, {profile(1, "A"), profile(2, "B")}));
    AppliedHop applied = hopStartUp("prod", state);
    FakeHopping::now = at(10, 45, 1);
    EXPECT_EQ(turn(&applied), 1);
    EXPECT_EQ(FakeHopping::calls, (std::vector<std::string>{"stop wlan0", "start wlan0"}));
    EXPECT_EQ(FakeHopping::records, (std::vector<std::string>{"wlan0", "wlan0"}));
    EXPECT_FALSE(exists(STOPPED_INTERFACE_FILE));
}

TEST_F(HopTurns, TheUpgradeMarkerHoldsHoppingUntilItGoes) {
    EXPECT_FALSE(holdDuringUpgrade(state));
    EXPECT_EQ(FakeHopping::waits, 0);
    write("/usr/local/quorvia/os_upgrade_ongoing", "");
    FakeHopping::onWait = [&](int wait) {
        if (wait == 4) std::filesystem::remove(path("/usr/local/quorvia/os_upgrade_ongoing"));
    };
    EXPECT_FALSE(holdDuringUpgrade(state));
    EXPECT_EQ(FakeHopping::waits, 4);
}
