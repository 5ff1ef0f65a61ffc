// Interface facts: netmask prefix lengths, rates, the interface type, the ethtool facts,
// gateways, DNS servers and the ifupdown file readers, and the adapter vendor; with the
// system played by a fake.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "interfaces/interface_system.h"

#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interfaces_info.h"
#include "interfaces_fake_system.h"

namespace {

// ---- Names.

TEST(InterfaceNames, AcceptOnlyNamesSafeForPathsAndCommandLines) {
    const char* valid[] = {"eth0", "wlan0", "enp0s31f6", "br-lan", "eth0.100", "a", "wlx_00c0ca", "fifteen-chars-x"};
    for (const char* name : valid) EXPECT_TRUE(isValidInterfaceName(name)) << name;
    const char* invalid[] = {"",          ".",         "..",          "-eth0",   "eth0;reboot", "eth 0",
                             "../etc",    "eth0/x",    "sixteen-chars-xx", "eth0$(id)", "wlan0\n",  "eth0@if2",
                             "'eth0'",    "eth0|true"};
    for (const char* name : invalid) EXPECT_FALSE(isValidInterfaceName(name)) << name;
    EXPECT_FALSE(isValidInterfaceName(nullptr));
}

// ---- Netmask prefix lengths.

TEST(NetmaskPrefixLength, CountsMaskOctetsUntilTheFirstOtherValue) {
    struct Case {
        const char* netmask;
        int prefixLength;
    };
    const Case cases[] = {
        {"255.255.255.0", 24}, {"255.0.255.255", 8},  {"255.255.255.255", 32}, {"255.255.254.0", 23},
        {"255.255.255.128", 25}, {"128.0.0.0", 1},   {"0.0.0.0", 0},          {"255.255", 16},
        {"", 0},               {"not a mask", 0},     {"255.255.253.0", 16},   {"192.168.1.1", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(getNetmaskPrefixlen(c.netmask), c.prefixLength) << c.netmask;
}

// ---- Rates.

TEST(InterfaceRate, IsBitsPerSecondOverTheRealInterval) {
    struct Case {
        const char* label;
        double count, previous;
        uint64_t now, previousTime;
        double rate;
    };
    const Case cases[] = {
        {"one_second", 2000, 1000, 11000, 10000, 8000},
        {"two_and_a_half_seconds", 2000, 1000, 12500, 10000, 3200},
        {"under_a_second", 2000, 1000, 10500, 10000, 16000},
        {"counter_went_backwards", 500, 1000, 11000, 10000, 0},
        {"same_millisecond", 2000, 1000, 10000, 10000, 0},
        {"clock_went_backwards", 2000, 1000, 9000, 10000, 0},
        {"no_previous_count", 2000, 0, 11000, 10000, 0},
        {"no_previous_time", 2000, 1000, 11000, 0, 0},
    };
    for (const Case& c : cases) {
        double rate = interfaceRate(c.count, c.previous, c.now, c.previousTime);
        EXPECT_TRUE(std::isfinite(rate)) << c.label;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.label;
    }
}

TEST(InterfaceRate, CountersAreReadFromSysfsAndTheirHistoryKept) {
    FakeInterfaceSystem fake;
    fake.files["/sys/class/net/eth0/statistics/rx_bytes"] = "1000\n";
    fake.files["/sys/class/net/eth0/statistics/tx_bytes"] = "5000\n";
    double rx = -1, rxPrevious = 0, tx = -1, txPrevious = 0;
    uint64_t rxTime = 0, txTime = 0;
    fake.now = 10000;
    ASSERT_EQ(getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, "eth0"), 0);
    EXPECT_EQ(rx, 0);
    EXPECT_EQ(tx, 0);
    EXPECT_EQ(rxPrevious, 1000);
    EXPECT_EQ(txTime, 10000u);

    fake.files["/sys/class/net/eth0/statistics/rx_bytes"] = "3500\n";
    fake.files["/sys/class/net/eth0/statistics/tx_bytes"] = "10\n";  // the interface was reset
    fake.now = 12500;
    ASSERT_EQ(getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, "eth0"), 0);
    EXPECT_DOUBLE_EQ(rx, 8000);
    EXPECT_EQ(tx, 0);
    EXPECT_EQ(txPrevious, 10);

    // A missing receive counter zeroes its side and still reads the transmit side.
    fake.files.erase("/sys/class/net/eth0/statistics/rx_bytes");
    fake.files["/sys/class/net/eth0/statistics/tx_bytes"] = "1010\n";
    fake.now = 13500;
    EXPECT_EQ(getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, "eth0"), 1);
    EXPECT_EQ(rx, 0);
    EXPECT_EQ(rxPrevious, 0);
    EXPECT_EQ(rxTime, 13500u);
    EXPECT_DOUBLE_EQ(tx, 8000);

    EXPECT_EQ(getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, "../../x"), 1);
}

// ---- Type.

TEST(InterfaceType, WirelessDirectoryElseAdvertisedGigabitModes) {
    FakeInterfaceSystem fake;
    fake.wireless.insert("wlan0");
    fake.gigabit.insert("eth1");
    struct Case {
        const char* name;
        int result;
        const char* type;
    };
    const Case cases[] = {{"wlan0", 0, "wireless"}, {"eth1", 0, "gigabit"}, {"eth0", 0, "10/100"},
                          {"eth0;id", 1, ""}};
    for (const Case& c : cases) {
        char type[INTERFACE_TYPE_SIZE] = "";
        EXPECT_EQ(getInterfaceType(type, c.name), c.result) << c.name;
        EXPECT_STREQ(type, c.type) << c.name;
    }
    fake.noControlSocket = true;
    char type[INTERFACE_TYPE_SIZE] = "";
    EXPECT_EQ(getInterfaceTypeLinux(type, "eth0"), 1);
    EXPECT_STREQ(type, "");
}

// ---- ethtool facts.

const char* ethtoolOutput(const char* speed, const char* duplex, const char* autoNegotiation) {
    static std::string text;
    text = std::string("Settings for eth0:\n\tSupported ports: [ TP ]\n\tSupports auto-negotiation: Yes\n") +
           "\tAdvertised auto-negotiation: Yes\n\tSpeed: " + speed + "\n\tDuplex: " + duplex +
           "\n\tAuto-negotiation: " + autoNegotiation + "\n\tLink detected: yes\n";
    return text.c_str();
}

TEST(EthtoolFacts, SpeedDuplexAndAutoNegotiationFromOneArgumentVector) {
    struct Case {
        const char* speedText;
        int speedResult;
        const char* speed;
        const char* duplexText;
        int duplexResult;
        const char* duplex;
        const char* autoText;
        int autoNegotiation;
    };
    const Case cases[] = {
        {"10000Mb/s", 0, "10000", "Full", 0, "full", "on", 1},
        {"1000Mb/s", 0, "1000", "Half", 0, "half", "off", 0},
        {"100Mb/s", 0, "100", "Full", 0, "full", "on", 1},
        {"10Mb/s", 0, "10", "Half", 0, "half", "on", 1},
        {"2500Mb/s", 1, "", "Unknown! (255)", 1, "", "off", 0},
        {"Unknown!", 1, "", "Unknown! (255)", 1, "", "off", 0},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.toolOutput["ethtool eth0"] = ethtoolOutput(c.speedText, c.duplexText, c.autoText);
        char speed[INTERFACE_ETHTOOL_SIZE] = "";
        char duplex[INTERFACE_ETHTOOL_SIZE] = "";
        int autoNegotiation = -1;
        EXPECT_EQ(getSpeed(speed, "eth0"), c.speedResult) << c.speedText;
        EXPECT_STREQ(speed, c.speed) << c.speedText;
        EXPECT_EQ(getDuplex(duplex, "eth0"), c.duplexResult) << c.duplexText;
        EXPECT_STREQ(duplex, c.duplex) << c.duplexText;
        EXPECT_EQ(getSpeedDuplexAuto(&autoNegotiation, "eth0"), 0);
        EXPECT_EQ(autoNegotiation, c.autoNegotiation) << c.autoText;
    }
    // A refused name runs nothing.
    FakeInterfaceSystem fake;
    char speed[INTERFACE_ETHTOOL_SIZE] = "";
    EXPECT_EQ(getSpeed(speed, "eth0 -s eth0 speed 10"), 1);
    EXPECT_TRUE(fake.toolCalls.empty());
}

// ---- Gateways.

// Two leases as dhclient writes them; the newest one fills the last 16 lines.
constexpr const char* LEASES =
    "lease {\n  interface \"eth0\";\n  fixed-address 10.77.1.120;\n  option subnet-mask 255.255.255.0;\n"
    "  option routers 10.77.1.254;\n  renew 4 2026/12/10 10:00:00;\n}\n"
    "lease {\n  interface \"eth0\";\n  fixed-address 10.77.1.121;\n  option subnet-mask 255.255.255.0;\n"
    "  option routers 10.77.1.1;\n  option dhcp-lease-time 3600;\n  option dhcp-message-type 5;\n"
    "  option domain-name-servers 10.77.1.1;\n  option dhcp-server-identifier 10.77.1.1;\n"
    "  option dhcp-renewal-time 1800;\n  option dhcp-rebinding-time 3150;\n"
    "  option broadcast-address 10.77.1.255;\n  option domain-name \"test.lan\";\n"
    "  renew 4 2026/12/11 10:00:00;\n  rebind 4 2026/12/11 10:20:00;\n  expire 4 2026/12/11 10:30:00;\n}\n";

constexpr const char* INTERFACES_FILE =
    "auto lo\niface lo inet loopback\n\n"
    "auto eth0\niface eth0 inet static\n    address 192.0.2.10\n    netmask 255.255.255.0\n"
    "    gateway 192.0.2.1\n    dns-nameservers 192.0.2.53\n\n"
    "allow-hotplug wlan0\niface wlan0 inet dhcp\n    dns-nameservers 198.51.100.1 198.51.100.2\n";

constexpr const char* ROUTES =
    "default via 10.9.9.9 dev veth0 proto static\n"
    "default via 10.77.1.1 dev eth0 proto static metric 100\n"
    "10.77.1.0/24 dev eth0 proto kernel scope link src 10.77.1.2\n";

TEST(InterfaceGateway, FromTheNewestLeaseTheInterfacesFileOrTheRoutes) {
    struct Case {
        const char* label;
        int dhcp;
        bool leases;
        bool interfacesFile;
        const char* routes;
        int result;
        const char* gateway;
    };
    const Case cases[] = {
        {"lease", 1, true, true, ROUTES, 0, "10.77.1.1"},
        {"no_lease_uses_routes", 1, false, true, ROUTES, 0, "10.77.1.1"},
        {"interfaces_file", 0, true, true, ROUTES, 0, "192.0.2.1"},
        {"no_interfaces_file", 0, true, false, ROUTES, 1, ""},
        {"route_of_another_interface_only", 1, false, true, "default via 10.9.9.9 dev veth0\n", 0, ""},
        {"route_not_an_address", 1, false, true, "default via gw.lan dev eth0\n", 1, ""},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        if (c.leases) fake.files["/var/lib/dhcp/dhclient.eth0.leases"] = LEASES;
        if (c.interfacesFile) fake.files["/etc/network/interfaces"] = INTERFACES_FILE;
        fake.toolOutput["ip route show"] = c.routes;
        char gateway[INTERFACE_IP_SIZE] = "";
        EXPECT_EQ(getGatewayLinux(gateway, "eth0", c.dhcp, AF_INET), c.result) << c.label;
        EXPECT_STREQ(gateway, c.gateway) << c.label;
    }
}

TEST(InterfaceGateway, AnyFamilyTriesIPv6WhenThereIsNoIPv4Gateway) {
    FakeInterfaceSystem fake;
    fake.toolOutput["ip route show"] = "10.77.1.0/24 dev eth0 scope link\n";
    fake.toolOutput["ip -6 route show"] = "default via fe80::1 dev eth0 proto ra metric 1024\n";
    char gateway[INTERFACE_IP_SIZE] = "";
    EXPECT_EQ(getGateway(gateway, "eth0", 1, 0), 0);
    EXPECT_STREQ(gateway, "fe80::1");
    EXPECT_EQ(getGateway(gateway, "eth0", 1, 5), 1);
}

// ---- DNS servers and the ifupdown file.

TEST(InterfaceDNSServers, FromResolvConfOrSystemdNetworkd) {
    FakeInterfaceSystem fake;
    fake.files["/etc/resolv.conf"] = "# nameserver 9.9.9.9\nsearch lan\nnameserver 10.77.1.1\nnameserver fd77:1::1\n";
    char first[INTERFACE_IP_SIZE] = "";
    char second[INTERFACE_IP_SIZE] = "";
    ASSERT_EQ(getDNSServer(first, second, "eth0"), 0);
    EXPECT_STREQ(first, "10.77.1.1");
    EXPECT_STREQ(second, "fd77:1::1");

    fake.processes.insert("systemd-networkd");
    fake.files["/etc/systemd/network/10-eth0.network"] = "[Match]\nName=eth0\n[Network]\nDNS=192.0.2.53\n";
    ASSERT_EQ(getDNSServer(first, second, "eth0"), 0);
    EXPECT_STREQ(first, "192.0.2.53");
    EXPECT_STREQ(second, "");
}

TEST(InterfacesFile, StanzaAddressNetmaskAndDNSServers) {
    FakeInterfaceSystem fake;
    fake.files["/etc/network/interfaces"] = INTERFACES_FILE;
    char ip[INTERFACE_IP_SIZE] = "";
    char netmask[INTERFACE_IP_SIZE] = "";
    EXPECT_EQ(getIPFromFile(ip, "eth0"), 0);
    EXPECT_STREQ(ip, "192.0.2.10");
    EXPECT_EQ(getNetmaskFromFile(netmask, "eth0"), 0);
    EXPECT_STREQ(netmask, "255.255.255.0");
    EXPECT_EQ(getIPFromFile(ip, "wlan0"), 1);

    struct Case {
        const char* name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {{"eth0", "192.0.2.53", ""}, {"wlan0", "198.51.100.1", "198.51.100.2"}};
    for (const Case& c : cases) {
        char first[INTERFACE_IP_SIZE] = "";
        char second[INTERFACE_IP_SIZE] = "";
        EXPECT_EQ(getDNSServerFromFile(first, second, c.name), 0);
        EXPECT_STREQ(first, c.first) << c.name;
        EXPECT_STREQ(second, c.second) << c.name;
    }
    fake.files.clear();
    EXPECT_EQ(getIPFromFile(ip, "eth0"), 1);
}

TEST(InterfaceDHCP, FromTheInterfacesFileOrDhcpcdOnABoard) {
    constexpr const char* DHCPCD_STATIC = "interface eth0\nstatic ip_address=192.0.2.10/24\n";
    constexpr const char* DHCPCD_DHCP = "# interface eth0\ninterface eth0\nipv4only dhcp\n";
    struct Case {
        const char* model;
        const char* name;
        const char* dhcpcd;
        int dhcp;
    };
    const Case cases[] = {
        {"virtual", "wlan0", DHCPCD_STATIC, 1},           // interfaces file: "iface wlan0 inet dhcp"
        {"virtual", "eth0", DHCPCD_DHCP, 0},              // interfaces file: static
        {"rpi-model-b-plus", "eth0", DHCPCD_DHCP, 1},     // wired on a board: dhcpcd.conf
        {"rpi-model-b-plus", "eth0", DHCPCD_STATIC, 0},
        {"rpi-model-b-plus", "wlan0", DHCPCD_STATIC, 1},  // wireless on a board: interfaces file
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.model = c.model;
        fake.wireless.insert("wlan0");
        fake.files["/etc/network/interfaces"] = INTERFACES_FILE;
        fake.files["/etc/dhcpcd.conf"] = c.dhcpcd;
        int dhcp = -1;
        EXPECT_EQ(getDHCP(&dhcp, c.name), 0);
        EXPECT_EQ(dhcp, c.dhcp) << c.model << " " << c.name << " " << c.dhcpcd;
    }
}

// ---- Vendor.

TEST(InterfaceVendor, FromTheBoardOrTheUSBAdapter) {
    struct Case {
        const char* label;
        const char* model;
        const char* type;
        const char* lsusb;
        const char* vendor;
        const char* adapter;
    };
    const Case cases[] = {
        {"known_product", "rpi-model-b-plus", "wireless",
         "Bus 001 Device 002: ID 0424:9514 Microchip Technology, Inc.\n"
         "Bus 001 Device 004: ID 0bda:8812 Realtek Semiconductor Corp. RTL8812AU 802.11a/b/g/n/ac\n",
         "Realtek Semiconductor Corp.", "Comfast 802.11ac [Realtek RTL8812AU]"},
        {"unknown_product_rest_of_line", "rpi-model-b", "wireless",
         "Bus 001 Device 004: ID 0bda:c811 Realtek Semiconductor Corp. 802.11ac NIC\n",
         "Realtek Semiconductor Corp.", "802.11ac NIC"},
        {"no_adapter", "rpi-model-b", "wireless", "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n",
         "unknown", "unknown"},
        {"wired_b_plus", "rpi-model-b-plus", "10/100", "", "Microchip SMSC LAN9513-JZX", "-"},
        {"wired_b", "rpi-model-b", "10/100", "", "Microchip SMSC LAN9512-JZX", "-"},
        {"wired_other_board", "rpi-model-b-plus-2", "10/100", "", "Interface vendor unknown", "-"},
        {"virtual_machine", "virtual", "gigabit", "", "virtual", "-"},
        {"other_machine", "unknown", "gigabit", "", "-", "-"},
    };
    for (const Case& c : cases) {
        FakeInterfaceSystem fake;
        fake.model = c.model;
        fake.toolOutput["lsusb"] = c.lsusb;
        char vendor[INTERFACE_VENDOR_SIZE] = "-";
        char adapter[INTERFACE_MODEL_SIZE] = "-";
        EXPECT_EQ(getInterfaceVendor(vendor, adapter, "wlan0", c.type), 0);
        EXPECT_STREQ(vendor, c.vendor) << c.label;
        EXPECT_STREQ(adapter, c.adapter) << c.label;
    }
}

// ---- The public address.

// The three lookups in their order. dig, the last, bounds its own query within the
// lookup's bound, and its whole run (its lookup of the resolver's name included) is
// bounded by the same 10 s as curl's; curl's runs carry curl's own bound.
TEST(ExternalAddress, DigIsBoundedLikeCurlAndAnsweredAddressesAccepted) {
    struct Case {
        const char* label;
        const char* answeringTool;  // the first tool whose answer is an address; "" for none
        const char* address;        // the result's address, "" when none
    };
    const std::string forwarded = "curl -4 --interface eth0 --max-time 10 " + std::string(EXTERNAL_IP_SERVICE) +
                                  EXTERNAL_IP_FORWARDED_PATH;
    const std::string root = "curl -4 --interface eth0 --max-time 10 " + std::string(EXTERNAL_IP_SERVICE);
    const std::string dig = "dig -b 10.1.1.2 +short +time=3 +tries=2 " + std::string(EXTERNAL_IP_NAME) + " @" +
                            EXTERNAL_IP_RESOLVER;
    const Case cases[] = {
        {"forwarded", "forwarded", "203.0.113.7"},
        {"root", "root", "203.0.113.8"},
        {"dig", "dig", "203.0.113.9"},
        {"none", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeInterfaceSystem fake;
        fake.addInterface("eth0", false, true, "10.1.1.2");
        const std::string label = c.answeringTool;
        if (label == "forwarded") fake.toolOutput[forwarded] = std::string(c.address) + ",10.1.1.2\n";
        if (label == "root") fake.toolOutput[root] = std::string(c.address) + "\n";
        if (label == "dig") fake.toolOutput[dig] = std::string(c.address) + "\n";
        char address[INTERFACE_IP_SIZE] = "";
        EXPECT_EQ(getExternalIp(address, "eth0"), c.address[0] != '\0' ? 0 : 1);
        EXPECT_STREQ(address, c.address);
        std::vector<std::string> expected = {forwarded, root, dig};
        std::vector<int> timeouts = {0, 0, EXTERNAL_IP_CURL_SECONDS};
        size_t asked = label == "forwarded" ? 1 : label == "root" ? 2 : 3;
        expected.resize(asked);
        timeouts.resize(asked);
        EXPECT_EQ(fake.toolCalls, expected);
        EXPECT_EQ(fake.factToolTimeouts, timeouts);
    }
    static_assert(EXTERNAL_IP_DIG_TRY_SECONDS * EXTERNAL_IP_DIG_TRIES <= EXTERNAL_IP_CURL_SECONDS);
    static_assert(EXTERNAL_IP_DIG_SECONDS <= EXTERNAL_IP_CURL_SECONDS);
}

// The real runner of fact tools: the agent's stop ends a tool within a turn, and so does
// the run's own time-out; without either the tool runs to its end.
TEST(FactTools, TheAgentsStopOrTheTimeOutEndsATool) {
    struct Case {
        const char* label;
        int timeoutSeconds;
        int stopAfterMs;        // when the agent stops: -1 never, 0 before the run
        int result;
        double atLeast, below;  // seconds the run takes
    };
    // Ten times the right figure (the stop or time-out and a turn), and well below the
    // 30 s of a tool that ran to its end.
    const Case cases[] = {
        {"stop", 0, 300, COMMAND_STOPPED, 0.2, 10 * (0.3 + 1.0)},
        {"stopped-before", 0, 0, COMMAND_STOPPED, 0.0, 5.0},
        {"time-out", 1, -1, COMMAND_TIMED_OUT, 0.9, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GlobalThreadState* gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        setFactToolStop(gts);
        std::thread stopper;
        if (c.stopAfterMs == 0) setGlobalThreadState(gts, 1);
        if (c.stopAfterMs > 0) {
            stopper = std::thread([gts, &c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
                setGlobalThreadState(gts, 1);
            });
        }
        auto begun = std::chrono::steady_clock::now();
        std::string output;
        int result = realInterfaceSystem().runFactTool({"sleep", "30"}, false, c.timeoutSeconds, &output);
        double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        if (stopper.joinable()) stopper.join();
        setFactToolStop(nullptr);
        globalThreadStateDestroy(gts);
        EXPECT_EQ(result, c.result);
        EXPECT_GE(taken, c.atLeast);
        EXPECT_LT(taken, c.below);
    }
    std::string output;
    EXPECT_EQ(realInterfaceSystem().runFactTool({"sh", "-c", "echo fact"}, false, 0, &output), 0);
    EXPECT_EQ(output, "fact\n");
}

}  // namespace
