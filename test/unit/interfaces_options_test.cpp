// The test interface on a test's command line: addInterfaceNameOption,
// addInterfaceIPOption and getTestInterfaceNameIP against a fake system.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/agent_info.h"
#include "interfaces/interface_options.h"
#include "interfaces/interfaces_info.h"
#include "interfaces_fake_system.h"

namespace {

constexpr size_t COMMAND_SIZE = 256;

// eth0 wired with IPv4 and IPv6 addresses, wlan0 wireless (the test interface).
void wirelessAgent(FakeInterfaceSystem& fake, bool wlanUp) {
    fake.addInterface("eth0", false, true, "10.77.1.2");
    fake.addresses.push_back({"eth0", "fd77:1::2", "ffff:ffff:ffff:ffff::"});
    fake.addInterface("wlan0", true, wlanUp, "10.77.2.2");
    fake.addresses.push_back({"wlan0", "fe80::2", "ffff:ffff:ffff:ffff::", 3});
}

struct Built {
    int result;
    std::string command;
};

Built nameOption(const char* type, int family, GlobalThreadState* state, size_t size = COMMAND_SIZE) {
    char command[COMMAND_SIZE] = "tool";
    int result = addInterfaceNameOption(command, size, "-I", sizeof "-I", type, family, state);
    return {result, command};
}

Built ipOption(const char* type, int family, GlobalThreadState* state, size_t size = COMMAND_SIZE) {
    char command[COMMAND_SIZE] = "tool";
    int result = addInterfaceIPOption(command, size, "-B", sizeof "-B", type, family, state);
    return {result, command};
}

struct OptionCase {
    const char* label;
    const char* type;
    int family;
    bool wlanUp;
    Built name;
    Built ip;
};

class InterfaceOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(InterfaceOptions, CarryTheInterfaceOrAPlaceholder) {
    const OptionCase& c = GetParam();
    FakeInterfaceSystem fake;
    wirelessAgent(fake, c.wlanUp);
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    Built name = nameOption(c.type, c.family, state.get());
    EXPECT_EQ(name.result, c.name.result);
    EXPECT_EQ(name.command, c.name.command);
    Built ip = ipOption(c.type, c.family, state.get());
    EXPECT_EQ(ip.result, c.ip.result);
    EXPECT_EQ(ip.command, c.ip.command);
}

const OptionCase OPTION_CASES[] = {
    {"test_interface", nullptr, AF_INET, true, {0, "tool -I wlan0 "}, {0, "tool -B 10.77.2.2 "}},
    {"empty_type_is_the_test_interface", "", 0, true, {0, "tool -I wlan0 "}, {0, "tool -B 10.77.2.2 "}},
    {"wireless", "wireless", AF_INET, true, {0, "tool -I wlan0 "}, {0, "tool -B 10.77.2.2 "}},
    {"wired", "wired", AF_INET, true, {0, "tool -I eth0 "}, {0, "tool -B 10.77.1.2 "}},
    {"wired_ipv6", "wired", AF_INET6, true, {0, "tool -I eth0 "}, {0, "tool -B fd77:1::2 "}},
    {"wireless_ipv6_link_local", "wireless", AF_INET6, true, {0, "tool -I wlan0 "}, {0, "tool -B fe80::2 "}},
    {"test_interface_down", nullptr, AF_INET, false, {0, "tool -I wlan0 "},
     {INTERFACE_OPTION_DOWN, "tool -B 169.254.255.0 "}},
    {"test_interface_down_any_family", nullptr, 0, false, {0, "tool -I wlan0 "},
     {INTERFACE_OPTION_DOWN, "tool -B 169.254.255.0 "}},
    {"test_interface_down_ipv6", nullptr, AF_INET6, false, {0, "tool -I wlan0 "},
     {INTERFACE_OPTION_DOWN, "tool -B fe80::1 "}},
    {"wireless_down", "wireless", AF_INET, false, {0, "tool -I wlan0 "},
     {INTERFACE_OPTION_DOWN, "tool -B 169.254.255.0 "}},
    {"unsupported_type", "cellular", AF_INET, true, {0, "tool"}, {0, "tool"}},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, InterfaceOptions, testing::ValuesIn(OPTION_CASES),
                         [](const testing::TestParamInfo<OptionCase>& info) { return info.param.label; });

TEST(InterfaceOptionsEdges, NothingIsAddedOnAnAgentWithoutWiFi) {
    FakeInterfaceSystem fake;
    fake.addInterface("eth0", false, true, "10.77.1.2");
    fake.addInterface("eth1", false, true, "10.77.3.2");
    fake.interfacesKey = {"eth0", "eth1"};
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    for (const char* type : {static_cast<const char*>(nullptr), "wired", "wireless", "cellular"}) {
        for (int family : {0, AF_INET, AF_INET6}) {
            Built name = nameOption(type, family, state.get());
            Built ip = ipOption(type, family, state.get());
            EXPECT_EQ(name.result, 0);
            EXPECT_EQ(ip.result, 0);
            EXPECT_EQ(name.command, "tool");
            EXPECT_EQ(ip.command, "tool");
        }
    }
}

TEST(InterfaceOptionsEdges, WiredMeansEth0WhateverTheWiredInterfaceIsCalled) {
    FakeInterfaceSystem fake;
    fake.addInterface("enp1s0", false, true, "10.77.1.2");
    fake.addInterface("wlan0", true, true, "10.77.2.2");
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    Built name = nameOption("wired", AF_INET, state.get());
    EXPECT_EQ(name.command, "tool -I eth0 ");
    Built ip = ipOption("wired", AF_INET, state.get());
    EXPECT_EQ(ip.result, INTERFACE_OPTION_DOWN);
    EXPECT_EQ(ip.command, "tool -B 169.254.255.0 ");
}

TEST(InterfaceOptionsEdges, AConfiguredAddressOverridesTheSystemsIPv4Address) {
    FakeInterfaceSystem fake;
    wirelessAgent(fake, true);
    fake.config["wlan0"] = "192.0.2.7";
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    EXPECT_EQ(ipOption(nullptr, AF_INET, state.get()).command, "tool -B 192.0.2.7 ");
    EXPECT_EQ(ipOption("wireless", AF_INET, state.get()).command, "tool -B 192.0.2.7 ");
    // Only IPv4 is configured; any family reads the system.
    EXPECT_EQ(ipOption("wireless", 0, state.get()).command, "tool -B 10.77.2.2 ");
}

TEST(InterfaceOptionsEdges, AnUnreadableAddressGivesThePlaceholder) {
    FakeInterfaceSystem fake;
    wirelessAgent(fake, true);
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    fake.configResult = -2;  // the configuration file stops loading
    Built ip = ipOption("wireless", AF_INET, state.get());
    EXPECT_EQ(ip.result, INTERFACE_OPTION_NO_ADDRESS);
    EXPECT_EQ(ip.command, "tool -B 169.254.255.0 ");
    // Without a type the lookup itself fails.
    EXPECT_EQ(ipOption(nullptr, AF_INET, state.get()).result, -1);
}

// An agent without any configuration file (its server given on the command line) has
// no static addresses, and its tests still get the system's address.
TEST(InterfaceOptionsEdges, NoConfigurationFileMeansTheSystemsAddress) {
    FakeInterfaceSystem fake;
    wirelessAgent(fake, true);
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    fake.configResult = AGENT_INFO_NO_FILE;
    Built ip = ipOption("wireless", AF_INET, state.get());
    EXPECT_EQ(ip.result, 0);
    EXPECT_EQ(ip.command, "tool -B 10.77.2.2 ");
}

TEST(InterfaceOptionsEdges, BadArgumentsAndAFullCommandLineAddNothing) {
    FakeInterfaceSystem fake;
    wirelessAgent(fake, true);
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    EXPECT_EQ(addInterfaceNameOption(nullptr, 10, "-I", 3, nullptr, AF_INET, state.get()), -1);
    EXPECT_EQ(addInterfaceIPOption(nullptr, 10, "-B", 3, nullptr, AF_INET, state.get()), -1);
    char command[COMMAND_SIZE] = "tool";
    EXPECT_EQ(addInterfaceNameOption(command, sizeof command, nullptr, 3, nullptr, AF_INET, state.get()), -1);
    EXPECT_EQ(addInterfaceIPOption(command, sizeof command, "-B", 3, nullptr, 3, state.get()), -1);
    EXPECT_STREQ(command, "tool");

    // "tool -I wlan0 " needs 15 bytes: one less and the option is refused whole.
    EXPECT_EQ(nameOption(nullptr, AF_INET, state.get(), 14).result, -1);
    EXPECT_EQ(nameOption(nullptr, AF_INET, state.get(), 14).command, "tool");
    EXPECT_EQ(nameOption(nullptr, AF_INET, state.get(), 15).command, "tool -I wlan0 ");
    EXPECT_EQ(ipOption(nullptr, AF_INET, state.get(), 18).result, -1);
    EXPECT_EQ(ipOption(nullptr, AF_INET, state.get(), 18).command, "tool");
}

TEST(TestInterface, NameAndAddressOnlyWhenUp) {
    FakeInterfaceSystem fake;
    wirelessAgent(fake, true);
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    char name[INTERFACE_NAME_SIZE] = "";
    char ip[INTERFACE_IP_SIZE] = "";
    EXPECT_EQ(getTestInterfaceNameIP(name, ip, AF_INET, state.get()), 0);
    EXPECT_STREQ(name, "wlan0");
    EXPECT_STREQ(ip, "10.77.2.2");

    fake.link("wlan0")->flags &= ~static_cast<unsigned>(IFF_RUNNING);
    char downIp[INTERFACE_IP_SIZE] = "untouched";
    EXPECT_EQ(getTestInterfaceNameIP(nullptr, downIp, AF_INET, state.get()), 0);
    EXPECT_STREQ(downIp, "untouched");
}

TEST(TestInterface, NothingIsWrittenWithoutOne) {
    FakeInterfaceSystem fake;  // no interface at all
    StateUnderTest state;
    ASSERT_NE(state.get(), nullptr);
    char name[INTERFACE_NAME_SIZE] = "untouched";
    char ip[INTERFACE_IP_SIZE] = "untouched";
    EXPECT_EQ(getTestInterfaceNameIP(name, ip, AF_INET, state.get()), 0);
    EXPECT_STREQ(name, "untouched");
    EXPECT_STREQ(ip, "untouched");
}

}  // namespace
