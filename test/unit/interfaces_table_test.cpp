// The interface table: which interfaces fill the two slots, which is the control and
// which the test interface, the up flags, and the copy-out accessors; with the kernel,
// the configuration file and the tools played by a fake system.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interfaces_info.h"
#include "interfaces_fake_system.h"

namespace {

struct LinkSetup {
    const char* name;
    bool wireless;
    bool up;           // IFF_UP and IFF_RUNNING
    const char* ipv4;  // "" for none
    bool gigabit = false;
};

struct SlotExpect {
    const char* name;
    const char* type;
    int wireless;
    int test;
    int control;
    int up;
};

constexpr SlotExpect EMPTY = {"", "", 0, 0, 0, 0};

struct SelectionCase {
    const char* label;
    std::vector<LinkSetup> links;
    std::map<std::string, std::string> keys;
    std::vector<std::string> interfacesKey;
    SlotExpect slots[INTERFACE_NUM_MAX];
};

void install(FakeInterfaceSystem& fake, const SelectionCase& c) {
    for (const LinkSetup& l : c.links) {
        fake.addInterface(l.name, l.wireless, l.up, l.ipv4);
        if (l.gigabit) fake.gigabit.insert(l.name);
    }
    fake.config = c.keys;
    fake.interfacesKey = c.interfacesKey;
}

void expectSlot(const InterfaceInfo& slot, const SlotExpect& e, int index) {
    SCOPED_TRACE("slot " + std::to_string(index));
    EXPECT_STREQ(slot.name, e.name);
    EXPECT_STREQ(slot.type, e.type);
    EXPECT_EQ(slot.wireless, e.wireless);
    EXPECT_EQ(slot.test, e.test);
    EXPECT_EQ(slot.control, e.control);
    EXPECT_EQ(slot.up, e.up);
}

class InterfaceSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(InterfaceSelection, FillsTheSlotsAndChoosesTestAndControl) {
    FakeInterfaceSystem fake;
    install(fake, GetParam());
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) expectSlot(state.slot(i), GetParam().slots[i], i);
    // A second refresh of an unchanged system changes nothing.
    ASSERT_EQ(updateInterfacesInfo(state.get()), 0);
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) expectSlot(state.slot(i), GetParam().slots[i], i);
}

const SelectionCase SELECTION_CASES[] = {
    {"detection_one_wired_one_wireless",
     {{"eth0", false, true, "10.0.0.2", true}, {"wlan0", true, true, "10.0.1.2"}},
     {},
     {},
     {{"eth0", "gigabit", 0, 0, 1, 1}, {"wlan0", "wireless", 1, 1, 0, 1}}},
    {"detection_wireless_listed_first_takes_slot_0",
     {{"wlan0", true, true, "10.0.1.2"}, {"eth0", false, true, "10.0.0.2"}},
     {},
     {},
     {{"wlan0", "wireless", 1, 1, 0, 1}, {"eth0", "10/100", 0, 0, 1, 1}}},
    {"detection_two_wired_first_down_second_wins",
     {{"eth0", false, false, "10.0.0.2"}, {"eth1", false, true, "10.0.2.2"}},
     {},
     {},
     {{"eth1", "10/100", 0, 1, 1, 1}, EMPTY}},
    {"detection_two_wired_first_up_settles_the_slot",
     {{"eth0", false, true, "10.0.0.2"}, {"eth1", false, true, "10.0.2.2"}},
     {},
     {},
     {{"eth0", "10/100", 0, 1, 1, 1}, EMPTY}},
    {"detection_none_up_last_listed_wins_no_control",
     {{"eth0", false, true, ""}, {"eth1", false, false, "10.0.2.2"}, {"wlan0", true, false, ""}},
     {},
     {},
     {{"eth1", "10/100", 0, 0, 0, 0}, {"wlan0", "wireless", 1, 1, 0, 0}}},
    {"keys_control_and_test",
     {{"eth0", false, true, "10.0.0.2"}, {"eth1", false, true, "10.0.2.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {{"control_interface", "eth1"}, {"test_interface", "wlan0"}},
     {},
     {{"eth1", "10/100", 0, 0, 1, 1}, {"wlan0", "wireless", 1, 1, 0, 1}}},
    {"keys_same_name_in_both",
     {{"eth0", false, true, "10.0.0.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {{"control_interface", "eth0"}, {"test_interface", "eth0"}},
     {},
     {{"eth0", "10/100", 0, 1, 1, 1}, EMPTY}},
    {"keys_control_down_falls_back_to_the_up_slot",
     {{"eth0", false, false, "10.0.0.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {{"control_interface", "eth0"}, {"test_interface", "wlan0"}},
     {},
     {{"eth0", "10/100", 0, 0, 0, 0}, {"wlan0", "wireless", 1, 1, 1, 1}}},
    {"interfaces_key_prefers_the_wired_control",
     {{"eth0", false, true, "10.0.0.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {},
     {"wlan0", "eth0"},
     {{"wlan0", "wireless", 1, 1, 0, 1}, {"eth0", "10/100", 0, 0, 1, 1}}},
    {"interfaces_key_only_wireless_up_is_control",
     {{"eth0", false, false, "10.0.0.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {},
     {"eth0", "wlan0"},
     {{"eth0", "10/100", 0, 0, 0, 0}, {"wlan0", "wireless", 1, 1, 1, 1}}},
    {"interfaces_key_duplicate_entry_counts_once",
     {{"eth0", false, true, "10.0.0.2"}},
     {},
     {"eth0", "eth0"},
     {{"eth0", "10/100", 0, 1, 1, 1}, EMPTY}},
    {"refused_names_are_absent",
     {{"eth0", false, true, "10.0.0.2"}, {"wlan0", true, true, "10.0.1.2"}},
     {},
     {"eth0;reboot", "wlan0"},
     {{"wlan0", "wireless", 1, 1, 1, 1}, EMPTY}},
    {"refused_control_key_falls_back_to_the_interfaces_key",
     {{"eth0", false, true, "10.0.0.2"}, {"eth1", false, true, "10.0.2.2"}},
     {{"control_interface", "-eth1"}, {"test_interface", "eth1"}},
     {"eth0"},
     {{"eth0", "10/100", 0, 1, 1, 1}, EMPTY}},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, InterfaceSelection, testing::ValuesIn(SELECTION_CASES),
                         [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.label; });

TEST(InterfaceDetection, LeavesOutLoopbackContainerAndHelperInterfaces) {
    FakeInterfaceSystem fake;
    fake.addInterface("lo", false, true, "127.0.0.1");
    fake.link("lo")->flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
    fake.addInterface("docker0", false, true, "172.17.0.1");
    fake.addInterface("veth1a2b", false, true, "");
    fake.link("veth1a2b")->master = "docker0";
    fake.addInterface("tun0", false, true, "10.8.0.2");
    fake.link("tun0")->flags = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
    fake.addInterface("avahi0", false, true, "10.9.0.2");
    fake.addInterface("uplink0", false, true, "10.9.1.2");
    fake.addInterface("_eth", false, true, "10.9.2.2");
    fake.addInterface("eth0@if2", false, true, "10.9.3.2");
    fake.addInterface("eth0", false, false, "10.0.0.2");
    fake.addInterface("br0", false, true, "");   // a bridge of our own is an interface like any
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    // Only eth0 and br0 are candidates; neither has an IPv4 address while up, so the
    // last one listed holds the wired slot.
    EXPECT_STREQ(state.slot(0).name, "br0");
    EXPECT_STREQ(state.slot(1).name, "");
}

TEST(InterfaceDetection, AFailedInterfaceListFailsTheStateRecord) {
    FakeInterfaceSystem fake;
    fake.listFails = true;
    GlobalThreadState* state = globalThreadStateInit();
    EXPECT_EQ(state, nullptr);
    globalThreadStateDestroy(state);
}

TEST(InterfaceRefresh, FollowsTheLinksStateEverySecond) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.0.0.2");
    fake.addInterface("wlan0", true, true, "10.0.1.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    ASSERT_EQ(state.slot(0).control, 1);

    fake.link("eth0")->flags &= ~static_cast<unsigned>(IFF_RUNNING);
    ASSERT_EQ(updateInterfacesInfo(state.get()), 0);
    EXPECT_EQ(state.slot(0).up, 0);
    EXPECT_EQ(state.slot(0).control, 0);
    EXPECT_EQ(state.slot(1).control, 1);

    fake.link("eth0")->flags |= IFF_RUNNING;
    ASSERT_EQ(updateInterfacesInfo(state.get()), 0);
    EXPECT_EQ(state.slot(0).up, 1);
    EXPECT_EQ(state.slot(0).control, 1);
    EXPECT_EQ(state.slot(1).control, 0);
}

TEST(InterfaceRefresh, ASingleInterfaceIsDetectedAgainEachTime) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.0.0.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    ASSERT_STREQ(state.slot(0).name, "eth0");
    // A second interface that appears later is found by the next refresh.
    fake.addInterface("wlan0", true, true, "10.0.1.2");
    ASSERT_EQ(updateInterfacesInfo(state.get()), 0);
    EXPECT_STREQ(state.slot(1).name, "wlan0");
    EXPECT_EQ(state.slot(1).test, 1);
    EXPECT_STREQ(state.slot(1).bssid, "aa:bb:cc:dd:ee:ff");
}

TEST(InterfaceRefresh, ReadsTheConfigurationFileOncePerRefresh) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> keys;
        std::vector<std::string> interfacesKey;
    };
    const Case cases[] = {
        {"control_and_test_keys", {{"control_interface", "eth0"}, {"test_interface", "wlan0"}}, {}},
        {"interfaces_key", {}, {"eth0", "wlan0"}},
        {"single_interface_detected_again", {}, {"eth0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeInterfaceSystem fake;
        fake.addInterface("eth0", false, true, "10.0.0.2");
        fake.addInterface("wlan0", true, true, "10.0.1.2");
        fake.config = c.keys;
        fake.interfacesKey = c.interfacesKey;
        StateUnderTest state;
        ASSERT_NE(state.get(), nullptr);
        fake.keyLoads = fake.singleKeyReads = 0;
        ASSERT_EQ(updateInterfacesInfo(state.get()), 0);
        EXPECT_EQ(fake.keyLoads, 1);
        EXPECT_EQ(fake.singleKeyReads, 0);
    }
}

TEST(InterfaceAccessors, CopyTheWholeTable) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.0.0.2");
    fake.gigabit.insert("eth0");
    fake.addInterface("wlan0", true, false, "10.0.1.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    resetInterfacesInfo(slots);
    ASSERT_EQ(copyInterfaceTable(slots, state.get(), "test", __LINE__), INTERFACE_TABLE_COPIED);
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&slots[i], &state.slot(i), sizeof slots[i]), 0);
    }
    EXPECT_STREQ(slots[0].type, "gigabit");
    EXPECT_EQ(slots[0].up, 1);
    EXPECT_STREQ(slots[1].bssid, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(slots[1].up, 0);
}

TEST(InterfaceAccessors, WithoutAnUpInterfaceThereIsNoControlInterface) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, false, "10.0.0.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    char name[INTERFACE_NAME_SIZE] = "unchanged";
    EXPECT_EQ(getControlInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "unchanged");
    EXPECT_EQ(getWiredInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(getIsWirelessAgent(state.get()), 0);
    uint8_t isControl = 7;
    EXPECT_EQ(isWiFiControlInterface(&isControl, state.get()), 0);
    EXPECT_EQ(isControl, 7);
}

TEST(InterfaceAccessors, NameTheWiredWirelessAndControlInterfaces) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, false, "10.0.0.2");
    fake.addInterface("wlan0", true, true, "10.0.1.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    char name[INTERFACE_NAME_SIZE] = "";
    EXPECT_EQ(getControlInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "wlan0");
    EXPECT_EQ(getWiFiInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "wlan0");
    EXPECT_EQ(getWiredInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(getIsWirelessAgent(state.get()), 1);
    uint8_t isControl = 0;
    EXPECT_EQ(isWiFiControlInterface(&isControl, state.get()), 0);
    EXPECT_EQ(isControl, 1);

    // The copy carries names, BSSID and the three role flags, not the up flag or type.
    InterfaceInfo copy[INTERFACE_NUM_MAX];
    resetInterfacesInfo(copy);
    ASSERT_EQ(getInterfacesInfo(copy, state.get()), 0);
    EXPECT_STREQ(copy[1].name, "wlan0");
    EXPECT_STREQ(copy[1].bssid, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(copy[1].wireless, 1);
    EXPECT_EQ(copy[1].test, 1);
    EXPECT_EQ(copy[1].control, 1);
    EXPECT_EQ(copy[1].up, 0);
    EXPECT_STREQ(copy[1].type, "");
}

TEST(InterfaceAccessors, AWiredOnlyAgentHasNoWiFiInterface) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.0.0.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    char name[INTERFACE_NAME_SIZE] = "";
    EXPECT_EQ(getWiFiInterface(name, state.get()), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(getWiredInterface(name, state.get()), 0);
    EXPECT_EQ(getIsWirelessAgent(state.get()), 0);
}

TEST(InterfaceUpTest, NeedsUpAndRunningAndSparesOverlongNames) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "");
    fake.addInterface("eth1", false, false, "");
    fake.link("eth1")->flags = IFF_RUNNING | IFF_BROADCAST;  // carrier but administratively down
    EXPECT_EQ(interfaceUpSystem("eth0", "test", __LINE__), 1);
    EXPECT_EQ(interfaceUpSystem("eth1", "test", __LINE__), 0);
    EXPECT_EQ(interfaceUpSystem("missing0", "test", __LINE__), 0);
    EXPECT_EQ(interfaceUpSystem("", "test", __LINE__), 0);
    // A name that cannot be asked about is reported up, so that no test pauses for it.
    EXPECT_EQ(interfaceUpSystem("sixteen-chars-xx", "test", __LINE__), 1);
    EXPECT_EQ(interfaceUpSystem(nullptr, "test", __LINE__), 1);
    fake.noControlSocket = true;
    EXPECT_EQ(interfaceUpSystem("eth0", "test", __LINE__), 0);
}

TEST(InterfaceUpTest, UpLinuxAlsoNeedsAnIPv4Address) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "");
    fake.addresses.push_back({"eth0", "fd00::2", "ffff:ffff:ffff:ffff::"});
    EXPECT_EQ(interfaceUpLinux("eth0", "test", __LINE__), 0);
    fake.addresses.push_back({"eth0", "10.0.0.2", "255.255.255.0"});
    EXPECT_EQ(interfaceUpLinux("eth0", "test", __LINE__), 1);
}

struct AddressCase {
    const char* label;
    std::vector<FakeInterfaceSystem::Address> addresses;
    int family;
    int result;
    const char* ip;
    int prefixLength;  // -1: left untouched
};

class InterfaceAddressLookup : public testing::TestWithParam<AddressCase> {};

TEST_P(InterfaceAddressLookup, PrefersTheFirstAddressThatIsNotLinkLocal) {
    FakeInterfaceSystem fake;
    fake.addresses = GetParam().addresses;
    char ip[INTERFACE_IP_SIZE] = "";
    int prefixLength = -1;
    EXPECT_EQ(getIPSystem(ip, &prefixLength, "eth0", GetParam().family), GetParam().result);
    EXPECT_STREQ(ip, GetParam().ip);
    EXPECT_EQ(prefixLength, GetParam().prefixLength);
}

const AddressCase ADDRESS_CASES[] = {
    {"ipv4_first_of_two", {{"eth0", "10.0.0.2", "255.255.255.0"}, {"eth0", "10.0.0.3", "255.255.0.0"}}, AF_INET, 0,
     "10.0.0.2", -1},
    {"ipv4_of_the_named_interface_only",
     {{"lo", "127.0.0.1", "255.0.0.0"}, {"eth1", "10.0.2.2", "255.255.255.0"}, {"eth0", "10.0.0.2", "255.255.255.0"}},
     AF_INET, 0, "10.0.0.2", -1},
    {"none_of_the_family", {{"eth0", "fd00::2", "ffff:ffff:ffff:ffff::"}}, AF_INET, -1, "", -1},
    {"ipv6_only_link_local", {{"eth0", "fe80::1", "ffff:ffff:ffff:ffff::", 2}}, AF_INET6, 0, "fe80::1", 64},
    {"ipv6_global_after_link_local",
     {{"eth0", "fe80::1", "ffff:ffff:ffff:ffff::", 2}, {"eth0", "2001:db8::5", "ffff:ffff:ffff:ff00::"}}, AF_INET6,
     0, "2001:db8::5", 56},
    {"ipv6_last_link_local_of_two",
     {{"eth0", "fe80::1", "ffff:ffff:ffff:ffff::"}, {"eth0", "fe80::2", "ffff:ffff:ffff:fff0::"}}, AF_INET6, 0,
     "fe80::2", 60},
    {"ipv6_without_netmask_has_prefix_0", {{"eth0", "2001:db8::5", ""}}, AF_INET6, 0, "2001:db8::5", 0},
    {"ipv6_prefix_128", {{"eth0", "2001:db8::5", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}, AF_INET6, 0,
     "2001:db8::5", 128},
    {"bad_family", {{"eth0", "10.0.0.2", "255.255.255.0"}}, AF_PACKET, -1, "", -1},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, InterfaceAddressLookup, testing::ValuesIn(ADDRESS_CASES),
                         [](const testing::TestParamInfo<AddressCase>& info) { return info.param.label; });

TEST(InterfaceWirelessListing, LooksAtTheFirstTwoListedInterfacesOnly) {
    struct Case {
        std::vector<LinkSetup> links;
        uint8_t expected;
    };
    const Case cases[] = {
        {{{"eth0", false, true, ""}, {"wlan0", true, true, ""}}, 1},
        {{{"eth0", false, true, ""}, {"eth1", false, true, ""}, {"wlan0", true, true, ""}}, 0},
        // Without the broadcast filter a point-to-point link counts as listed.
        {{{"tun0", false, true, ""}, {"eth0", false, true, ""}, {"wlan0", true, true, ""}}, 0},
        {{{"avahi0", false, true, ""}, {"eth0", false, true, ""}, {"wlan0", true, true, ""}}, 1},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        for (const LinkSetup& l : c.links) fake.addInterface(l.name, l.wireless, l.up, l.ipv4);
        if (fake.link("tun0") != nullptr) fake.link("tun0")->flags = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
        uint8_t isWireless = 0;
        EXPECT_EQ(isWirelessAgent(&isWireless), 0);
        EXPECT_EQ(isWireless, c.expected) << c.links.front().name;
    }
    FakeInterfaceSystem failing;
    failing.listFails = true;
    uint8_t isWireless = 0;
    EXPECT_EQ(isWirelessAgent(&isWireless), 1);
}

// One refreshing thread flips the wired link between up and down while readers copy the
// table and ask for the control interface: each sees the table of one refresh or the
// other whole, never half of each.
TEST(InterfaceRefresh, ReadersSeeWholeTablesWhileTheTableIsRefreshed) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.0.0.2");
    fake.addInterface("wlan0", true, true, "10.0.1.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    constexpr int refreshes = 300;
    constexpr int readerCount = 3;
    std::atomic<bool> done{false};
    std::atomic<int> readersStarted{0};  // the refreshes begin once every reader reads
    std::atomic<int> failures{0};
    std::thread refresher([&] {
        while (readersStarted.load() < readerCount) std::this_thread::yield();
        // Only this thread touches the fake system.
        for (int i = 0; i < refreshes; ++i) {
            fake.link("eth0")->flags ^= static_cast<unsigned>(IFF_RUNNING);
            if (updateInterfacesInfo(state.get()) != 0) failures++;
        }
        done.store(true);
    });
    std::vector<std::thread> readers;
    std::vector<int> tornCopies(readerCount, 0);
    std::vector<int> copies(readerCount, 0);
    for (int r = 0; r < readerCount; ++r) {
        readers.emplace_back([&, r] {
            readersStarted++;
            while (!done.load()) {
                InterfaceInfo slots[INTERFACE_NUM_MAX];
                resetInterfacesInfo(slots);
                if (copyInterfaceTable(slots, state.get(), "test", __LINE__) != INTERFACE_TABLE_COPIED) failures++;
                bool wiredUp = slots[0].up == 1;
                // Up wired link: it is the control interface; down: the WiFi link is.
                bool whole = std::strcmp(slots[0].name, "eth0") == 0 && std::strcmp(slots[1].name, "wlan0") == 0 &&
                             slots[0].control == (wiredUp ? 1 : 0) && slots[1].control == (wiredUp ? 0 : 1) &&
                             slots[1].up == 1 && slots[1].test == 1;
                if (!whole) tornCopies[r]++;
                char name[INTERFACE_NAME_SIZE] = "";
                if (getControlInterface(name, state.get()) != 0) failures++;
                if (std::strcmp(name, "eth0") != 0 && std::strcmp(name, "wlan0") != 0) tornCopies[r]++;
                copies[r]++;
            }
        });
    }
    refresher.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    for (int r = 0; r < readerCount; ++r) {
        EXPECT_EQ(tornCopies[r], 0) << "reader " << r << " of " << copies[r] << " copies";
    }
    // An even number of flips leaves the wired link up and in control.
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    ASSERT_EQ(copyInterfaceTable(slots, state.get(), "test", __LINE__), INTERFACE_TABLE_COPIED);
    EXPECT_EQ(slots[0].up, 1);
    EXPECT_EQ(slots[0].control, 1);
}

}  // namespace
