#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "configuration/configuration_options.h"
#include "configuration/interfaces_file.h"
#include "configuration_fixture.h"

namespace {

char* dup(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Settings owned by the test.
struct Settings {
    IPSettings s{};
    Settings(int dhcp, const char* address, const char* netmask, const char* gateway, const char* dns1,
             const char* dns2, int speedDuplexAuto = 1, const char* speed = nullptr, const char* duplex = nullptr,
             const char* key = "eth0") {
        s.key = dup(key);
        s.dhcp = dhcp;
        s.address = dup(address);
        s.netmask = dup(netmask);
        s.gateway = dup(gateway);
        s.dnsServer1 = dup(dns1);
        s.dnsServer2 = dup(dns2);
        s.speedDuplexAuto = speedDuplexAuto;
        s.speed = dup(speed);
        s.duplex = dup(duplex);
        s.mtu = -1;
    }
    ~Settings() {
        IPSettings* copy = static_cast<IPSettings*>(std::malloc(sizeof(IPSettings)));
        *copy = s;
        freeIPSettings(&copy);
    }
};

Settings staticSettings() { return Settings(0, "10.77.1.50", "255.255.255.0", "10.77.1.1", "10.77.1.1", "8.8.8.8"); }
Settings dhcpSettings() { return Settings(1, nullptr, nullptr, nullptr, nullptr, nullptr); }

const char* DHCP_BLOCK =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "iface eth0 inet dhcp\n"
    "auto eth0\n"
    "pre-up echo hi\n"
    "\n"
    "iface wlan0 inet dhcp\n";

const char* STATIC_BLOCK =
    "iface eth0 inet static\n"
    "    address 10.0.0.2\n"
    "    netmask 255.0.0.0\n"
    "    gateway 10.0.0.1\n"
    "    post-up route add -host 1.2.3.4 gw 10.0.0.1\n"
    "    mtu 1400\n"
    "    pre-up /sbin/mii-tool -F 100baseTx-FD\n"
    "    dns-nameservers 1.1.1.1\n"
    "    hwaddress ether 00:11:22:33:44:55\n"
    "    # the gateway of the lab\n"
    "iface veth0 inet static\n"
    "    address 10.9.9.9\n"
    "    gateway 10.9.9.1\n";

struct RewriteCase {
    const char* name;
    const char* file;
    Settings (*settings)();
    const char* server;
    int result;
    const char* expected;
};

const RewriteCase INTERFACES_CASES[] = {
    {"dhcp_block_made_static", DHCP_BLOCK, staticSettings, nullptr, 0,
     "auto lo\n"
     "iface lo inet loopback\n"
     "iface eth0 inet static\n"
     "\taddress 10.77.1.50\n"
     "\tnetmask 255.255.255.0\n"
     "\tgateway 10.77.1.1\n"
     "\tdns-nameservers 10.77.1.1 8.8.8.8\n"
     "auto eth0\n"
     "pre-up echo hi\n"
     "iface wlan0 inet dhcp\n"},
    {"host_route_with_wifi", DHCP_BLOCK, staticSettings, "10.77.9.9", 0,
     "auto lo\n"
     "iface lo inet loopback\n"
     "iface eth0 inet static\n"
     "\taddress 10.77.1.50\n"
     "\tnetmask 255.255.255.0\n"
     "\tpost-up route add -host 10.77.9.9 gw 10.77.1.1\n"
     "\tdns-nameservers 10.77.1.1 8.8.8.8\n"
     "auto eth0\n"
     "pre-up echo hi\n"
     "iface wlan0 inet dhcp\n"},
    {"static_block_back_to_dhcp", STATIC_BLOCK, dhcpSettings, nullptr, 0,
     "iface eth0 inet dhcp\n"
     "    hwaddress ether 00:11:22:33:44:55\n"
     "    # the gateway of the lab\n"
     "iface veth0 inet static\n"
     "    address 10.9.9.9\n"
     "    gateway 10.9.9.1\n"},
    {"static_block_new_static", STATIC_BLOCK,
     [] { return Settings(0, "10.77.1.50", "24", "10.77.1.1", "10.77.1.1", nullptr, 0, "100", "full"); }, nullptr, 0,
     "iface eth0 inet static\n"
     "\taddress 10.77.1.50\n"
     "\tnetmask 24\n"
     "\tgateway 10.77.1.1\n"
     "\tpre-up /sbin/mii-tool -F 100baseTx-FD\n"
     "\tdns-nameservers 10.77.1.1 \n"
     "    hwaddress ether 00:11:22:33:44:55\n"
     "    # the gateway of the lab\n"
     "iface veth0 inet static\n"
     "    address 10.9.9.9\n"
     "    gateway 10.9.9.1\n"},
    {"static_block_missing_lines_added", "iface eth0 inet static\n\taddress 10.0.0.2\nauto eth0\n", staticSettings, nullptr,
     0,
     "iface eth0 inet static\n"
     "\tnetmask 255.255.255.0\n"
     "\tgateway 10.77.1.1\n"
     "\tdns-nameservers 10.77.1.1 8.8.8.8\n"
     "\taddress 10.77.1.50\n"
     "auto eth0\n"},
    {"dhcp_block_forced_speed", "iface eth0 inet dhcp\n  mtu 1400\n  dns-nameservers 1.1.1.1\n  hostname dev\n",
     [] { return Settings(1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "10", "half"); }, nullptr, 0,
     "iface eth0 inet dhcp\n"
     "\tpre-up /sbin/mii-tool -F 10baseT-HD\n"
     "  hostname dev\n"},
    {"similar_names_untouched", "iface veth0 inet dhcp\niface eth0.100 inet dhcp\n", staticSettings, nullptr, 1,
     "iface veth0 inet dhcp\niface eth0.100 inet dhcp\n"},
    {"inet6_block_untouched", "iface eth0 inet6 static\n    address fd00::2\n", staticSettings, nullptr, 1,
     "iface eth0 inet6 static\n    address fd00::2\n"},
    {"address_with_newline", DHCP_BLOCK,
     [] { return Settings(0, "10.0.0.2\nup touch /x", "24", "10.0.0.1", "1.1.1.1", nullptr); }, nullptr, 1, ""},
    {"server_not_an_address", DHCP_BLOCK, staticSettings, "mon.lan\nup reboot", 1, ""},
    // ifup reads a number as a prefix length of the address: 33 is none for IPv4, and a
    // leading zero makes it octal.
    {"ipv4_prefix_length_33", DHCP_BLOCK,
     [] { return Settings(0, "10.77.1.50", "33", "10.77.1.1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"ipv4_prefix_length_with_leading_zero", DHCP_BLOCK,
     [] { return Settings(0, "10.77.1.50", "024", "10.77.1.1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"ipv6_static_address", DHCP_BLOCK,
     [] { return Settings(0, "fd77:1::50", "64", "fd77:1::1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"ipv6_gateway_of_an_ipv4_address", DHCP_BLOCK,
     [] { return Settings(0, "10.77.1.50", "24", "fd77:1::1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"ipv4_prefix_length_32", "iface eth0 inet dhcp\n",
     [] { return Settings(0, "10.77.1.50", "32", "10.77.1.1", nullptr, nullptr); }, nullptr, 0,
     "iface eth0 inet static\n\taddress 10.77.1.50\n\tnetmask 32\n\tgateway 10.77.1.1\n"},
    {"key_with_space", DHCP_BLOCK,
     [] { return Settings(1, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, "eth0 inet"); }, nullptr,
     1, ""},
};

class InterfacesRewriteTable : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(InterfacesRewriteTable, RewritesTheBlockOfTheInterfaceOnly) {
    const RewriteCase& c = GetParam();
    Settings settings = c.settings();
    std::string content;
    EXPECT_EQ(rewriteInterfacesText(&content, c.file, settings.s, c.server), c.result);
    if (c.result == 0 || c.expected[0] != '\0') {
        EXPECT_EQ(content, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Configure, InterfacesRewriteTable, ::testing::ValuesIn(INTERFACES_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

const char* DHCPCD_STATIC =
    "hostname\n"
    "\n"
    "interface eth0\n"
    "static ip_address=10.0.0.2/8\n"
    "static ip6_address=fd00::2/64\n"
    "static routers=10.0.0.1\n"
    "static domain_name_servers=1.1.1.1\n"
    "interface wlan0\n"
    "static ip_address=10.1.1.1/24\n";

const RewriteCase DHCPCD_CASES[] = {
    {"static_block_new_static", DHCPCD_STATIC, staticSettings, nullptr, 0,
     "hostname\n"
     "interface eth0\n"
     "static ip_address=10.77.1.50/24\n"
     "static ip6_address=fd00::2/64\n"
     "static routers=10.77.1.1\n"
     "static domain_name_servers=10.77.1.1 8.8.8.8\n"
     "interface wlan0\n"
     "static ip_address=10.1.1.1/24\n"},
    {"static_block_back_to_dhcp", DHCPCD_STATIC, dhcpSettings, nullptr, 0,
     "hostname\n"
     "interface eth0\n"
     "dhcp\n"
     "static ip6_address=fd00::2/64\n"
     "interface wlan0\n"
     "static ip_address=10.1.1.1/24\n"},
    {"dhcp_block_made_static", "interface eth0\ndhcp\nnohook lookup-hostname\n", staticSettings, nullptr, 0,
     "interface eth0\n"
     "static ip_address=10.77.1.50/24\n"
     "static domain_name_servers=10.77.1.1 8.8.8.8\n"
     "static routers=10.77.1.1\n"
     "nohook lookup-hostname\n"},
    {"bare_block_gets_the_static_lines", "interface eth0\nnohook x\ninterface wlan0\n", staticSettings, nullptr, 0,
     "interface eth0\n"
     "nohook x\n"
     "static ip_address=10.77.1.50/24\n"
     "static domain_name_servers=10.77.1.1 8.8.8.8\n"
     "static routers=10.77.1.1\n"
     "interface wlan0\n"},
    {"interface_twice", "interface eth0\ninterface eth0\nstatic ip_address=10.0.0.2/8\n", staticSettings, nullptr, 1,
     ""},
    {"no_block", "hostname\ninterface veth0\nstatic ip_address=10.0.0.2/8\n", staticSettings, nullptr, 1, ""},
    // dhcpcd takes prefix lengths 1 to 32 ("invalid CIDR" for 0 and 33).
    {"prefix_length_0", "interface eth0\ndhcp\n",
     [] { return Settings(0, "10.77.1.50", "0.0.0.0", "10.77.1.1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"prefix_length_1", "interface eth0\ndhcp\n",
     [] { return Settings(0, "10.77.1.50", "1", "10.77.1.1", nullptr, nullptr); }, nullptr, 0,
     "interface eth0\nstatic ip_address=10.77.1.50/1\nstatic routers=10.77.1.1\n"},
    {"prefix_length_33", "interface eth0\ndhcp\n",
     [] { return Settings(0, "10.77.1.50", "33", "10.77.1.1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
    {"ipv6_router", "interface eth0\ndhcp\n",
     [] { return Settings(0, "10.77.1.50", "24", "fd77:1::1", "10.77.1.1", nullptr); }, nullptr, 1, ""},
};

class DhcpcdRewriteTable : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(DhcpcdRewriteTable, RewritesTheBlockOfTheInterfaceOnly) {
    const RewriteCase& c = GetParam();
    Settings settings = c.settings();
    std::string content;
    EXPECT_EQ(rewriteDhcpcdText(&content, c.file, settings.s), c.result);
    if (c.result == 0) {
        EXPECT_EQ(content, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Configure, DhcpcdRewriteTable, ::testing::ValuesIn(DHCPCD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

using InterfacesFileWriter = ConfigurationRoot;

TEST_F(InterfacesFileWriter, RewriteKeepsANumberedBackupAndLeavesNoTemporary) {
    write("/etc/network/interfaces", DHCP_BLOCK);
    Settings settings = staticSettings();
    ASSERT_EQ(modifyInterfacesFile(&settings.s, "default"), 0);
    EXPECT_EQ(read("/etc/network/interfaces.bak.00"), DHCP_BLOCK);
    EXPECT_NE(read("/etc/network/interfaces").find("\taddress 10.77.1.50\n"), std::string::npos);
    EXPECT_FALSE(exists("/etc/network/interfaces.temp"));
    ASSERT_EQ(modifyInterfacesFile(&settings.s, "default"), 0);
    EXPECT_TRUE(exists("/etc/network/interfaces.bak.01"));
}

TEST_F(InterfacesFileWriter, WiredInterfaceOfARaspberryPiModelBGoesToDhcpcd) {
    FakeConfigurationSystem::model = "rpi-model-b";
    write("/etc/network/interfaces", DHCP_BLOCK);
    write("/etc/dhcpcd.conf", DHCPCD_STATIC);
    Settings settings = staticSettings();
    ASSERT_EQ(modifyInterfacesFile(&settings.s, "default"), 0);
    EXPECT_EQ(read("/etc/network/interfaces"), DHCP_BLOCK);
    EXPECT_NE(read("/etc/dhcpcd.conf").find("static ip_address=10.77.1.50/24\n"), std::string::npos);
    Settings wireless(1, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, "wlan0");
    write("/etc/network/interfaces", "iface wlan0 inet static\n address 10.0.0.2\n");
    ASSERT_EQ(modifyInterfacesFile(&wireless.s, "default"), 0);
    EXPECT_EQ(read("/etc/network/interfaces"), "iface wlan0 inet dhcp\n");
}

struct FailureCase {
    const char* name;
    const char* systemPath;
    const char* model;
    const char* content;
};

const FailureCase FAILURES[] = {
    {"dhcpcd_names_eth0_twice", "/etc/dhcpcd.conf", "rpi-model-b", "interface eth0\n\ninterface eth0\n"},
    {"interfaces_without_block", "/etc/network/interfaces", "rpi-3", "auto lo\niface lo inet loopback\n"},
};

class InterfacesFileFailure : public ConfigurationRoot, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InterfacesFileFailure, OldFileStaysByteForByte) {
    const FailureCase& c = GetParam();
    FakeConfigurationSystem::model = c.model;
    write(c.systemPath, c.content);
    ino_t before = inode(c.systemPath);
    Settings settings = staticSettings();
    EXPECT_EQ(modifyInterfacesFile(&settings.s, "default"), 1);
    EXPECT_EQ(read(c.systemPath), c.content);
    EXPECT_EQ(inode(c.systemPath), before);
    EXPECT_FALSE(exists((std::string(c.systemPath) + ".temp").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Configure, InterfacesFileFailure, ::testing::ValuesIn(FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterfacesFileWriter, MissingFileFailsWithoutCreatingOne) {
    Settings settings = staticSettings();
    EXPECT_EQ(modifyInterfacesFile(&settings.s, "default"), 1);
    EXPECT_FALSE(exists("/etc/network/interfaces"));
    EXPECT_TRUE(namesWith("/etc/network", "interfaces").empty());
}

TEST_F(InterfacesFileWriter, HostRouteNeedsTheServerAddress) {
    FakeConfigurationSystem::wirelessAgent = true;
    FakeConfigurationSystem::serverIp = "";
    write("/etc/network/interfaces", DHCP_BLOCK);
    Settings settings = staticSettings();
    EXPECT_EQ(modifyInterfacesFile(&settings.s, "default"), 1);
    EXPECT_EQ(read("/etc/network/interfaces"), DHCP_BLOCK);
    FakeConfigurationSystem::serverIp = "10.77.9.9";
    EXPECT_EQ(modifyInterfacesFile(&settings.s, "default"), 0);
    EXPECT_NE(read("/etc/network/interfaces").find("\tpost-up route add -host 10.77.9.9 gw 10.77.1.1\n"),
              std::string::npos);
}

// An unresolved server name falls back on the server-address file only when nobody but
// root can have written it.
struct ResolveFallbackCase {
    const char* name;
    const char* content;  // nullptr: no file
    mode_t mode;
    bool link;            // the file is a link to a file with the content
    int result;
};

const ResolveFallbackCase RESOLVE_FALLBACK_CASES[] = {
    {"trusted", "10.77.9.9\n", 0644, false, 0},
    {"absent", nullptr, 0644, false, 1},
    {"not_an_address", "server.example\n", 0644, false, 1},
    {"writable_by_others", "10.77.9.9\n", 0666, false, 1},
    {"a_link", "10.77.9.9\n", 0644, true, 1},
};

class ResolveFallback : public ConfigurationRoot, public ::testing::WithParamInterface<ResolveFallbackCase> {};

TEST_P(ResolveFallback, TakesTheAddressOfATrustedFileOnly) {
    const ResolveFallbackCase& c = GetParam();
    if (c.content != nullptr) {
        std::string file = write(c.link ? "/usr/local/quorvia/elsewhere.txt" : FILE_WIRELESS_SERVER_IP, c.content);
        chmod(file.c_str(), c.mode);
        if (c.link) {
            ASSERT_EQ(symlink(file.c_str(), path(FILE_WIRELESS_SERVER_IP).c_str()), 0);
        }
    }
    char address[SERVER_IP_SIZE] = "";
    EXPECT_EQ(resolve(address, nullptr), c.result);
    EXPECT_STREQ(address, c.result == 0 ? "10.77.9.9" : "");
}

INSTANTIATE_TEST_SUITE_P(Configure, ResolveFallback, ::testing::ValuesIn(RESOLVE_FALLBACK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterfacesFileWriter, BackupsRunFromZeroToNinetyNineThenTheLastIsOverwritten) {
    std::string file = write("/etc/network/interfaces", "first\n");
    for (int i = 0; i < BACKUP_COUNT; ++i) ASSERT_EQ(fileBackup(file.c_str()), 0) << i;
    EXPECT_EQ(namesWith("/etc/network", ".bak.").size(), 100u);
    EXPECT_TRUE(exists("/etc/network/interfaces.bak.99"));
    write("/etc/network/interfaces", "second\n");
    ASSERT_EQ(fileBackup(file.c_str()), 0);
    EXPECT_EQ(namesWith("/etc/network", ".bak.").size(), 100u);
    EXPECT_EQ(read("/etc/network/interfaces.bak.99"), "second\n");
    EXPECT_EQ(read("/etc/network/interfaces.bak.98"), "first\n");
}

// Each backup, the overwritten last one too, gets the file's own permission bits
// whatever the agent's umask: a 0600 file that holds a passphrase gives 0600 backups.
struct BackupModeCase {
    const char* name;
    mode_t original;
    bool allTaken;  // all 100 backups exist: the last (left 0664 by someone) is overwritten
};

const BackupModeCase BACKUP_MODE_CASES[] = {
    {"SecretFile", 0600, false},
    {"SecretFileOverwritesTheLast", 0600, true},
    {"OrdinaryFile", 0644, false},
    {"OrdinaryFileOverwritesTheLast", 0644, true},
};

class BackupMode : public InterfacesFileWriter, public ::testing::WithParamInterface<BackupModeCase> {};

TEST_P(BackupMode, TakesTheFilesPermissionBits) {
    const BackupModeCase& c = GetParam();
    const std::string text = "iface wlan0 inet dhcp\n    wpa-ssid lab\n    wpa-psk \"correct horse battery\"\n";
    std::string file = write("/etc/network/interfaces", text);
    ASSERT_EQ(chmod(file.c_str(), c.original), 0);
    std::string backup = "/etc/network/interfaces.bak.00";
    if (c.allTaken) {
        for (int i = 0; i < BACKUP_COUNT; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/etc/network/interfaces.bak.%02d", i);
            ASSERT_EQ(chmod(write(name, "older\n").c_str(), 0664), 0);
        }
        backup = "/etc/network/interfaces.bak.99";
    }
    mode_t umaskBefore = umask(027);
    int rc = fileBackup(file.c_str());
    umask(umaskBefore);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read(backup.c_str()), text);
    EXPECT_EQ(mode(backup.c_str()), c.original);
    EXPECT_EQ(namesWith("/etc/network", ".bak.").size(), c.allTaken ? 100u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Configure, BackupMode, ::testing::ValuesIn(BACKUP_MODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterfacesFileWriter, ReadInterfaceFileGivesTheWholeText) {
    std::string line(511, 'x');
    std::string file = write("/etc/dhcpcd.conf", line + "\nend");
    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(readInterfaceFile(&text, &length, file.c_str()), 0);
    EXPECT_EQ(std::string(text, length), line + "\nend");
    EXPECT_EQ(text[length], '\0');
    std::free(text);
    EXPECT_EQ(readInterfaceFile(&text, &length, path("/etc/none").c_str()), 1);
}

TEST_F(InterfacesFileWriter, ReadCarriesTheZeroBytesOfTheFile) {
    const std::string content = std::string("auto eth0\n") + std::string(512, '\0') + "\niface wlan0 inet dhcp\n" +
                                std::string(3, '\0');
    std::string file = write("/etc/network/interfaces", content);
    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(readInterfaceFile(&text, &length, file.c_str()), 0);
    EXPECT_EQ(std::string(text, length), content);
    std::free(text);
    std::string whole;
    ASSERT_TRUE(readWholeFile(file.c_str(), &whole));
    EXPECT_EQ(whole, content);
    EXPECT_FALSE(readWholeFile(path("/etc/none").c_str(), &whole));
}

// A block of zero bytes (a power cut during an append) between the eth0 and wlan0
// stanzas: the rewrite of eth0 keeps it and everything after it.
const std::string ZEROS(512, '\0');

struct ZeroBlockCase {
    const char* name;
    const char* systemPath;
    const char* model;
    std::string before;    // up to the zero block
    std::string after;     // from the zero block on, kept as it is
    const char* written;   // a line the rewrite puts into eth0's block
};

const ZeroBlockCase ZERO_BLOCK_CASES[] = {
    {"interfaces", "/etc/network/interfaces", "rpi-3", "auto lo\niface lo inet loopback\niface eth0 inet dhcp\n",
     ZEROS + "\nauto wlan0\niface wlan0 inet static\n    address 10.77.2.2\n    netmask 255.255.255.0\n",
     "\taddress 10.77.1.50\n"},
    {"interfaces_zeros_before_a_line", "/etc/network/interfaces", "rpi-3",
     "iface eth0 inet static\n    address 10.0.0.2\n    netmask 255.0.0.0\n",
     ZEROS + "auto wlan0\niface wlan0 inet dhcp\n", "\taddress 10.77.1.50\n"},
    {"dhcpcd", "/etc/dhcpcd.conf", "rpi-model-b",
     "hostname\ninterface eth0\nstatic ip_address=10.0.0.2/8\nstatic routers=10.0.0.1\n"
     "static domain_name_servers=10.0.0.1\n",
     ZEROS + "\ninterface wlan0\nstatic ip_address=10.77.2.2/24\n", "static ip_address=10.77.1.50/24\n"},
};

class ZeroBlockRewrite : public ConfigurationRoot, public ::testing::WithParamInterface<ZeroBlockCase> {};

TEST_P(ZeroBlockRewrite, KeepsEveryByteAfterTheBlock) {
    const ZeroBlockCase& c = GetParam();
    FakeConfigurationSystem::model = c.model;
    write(c.systemPath, c.before + c.after);
    Settings settings = staticSettings();
    ASSERT_EQ(modifyInterfacesFile(&settings.s, "default"), 0);
    std::string rewritten = read(c.systemPath);
    EXPECT_NE(rewritten.find(c.written), std::string::npos);
    ASSERT_GE(rewritten.size(), c.after.size());
    EXPECT_EQ(rewritten.substr(rewritten.size() - c.after.size()), c.after);
    EXPECT_EQ(read((std::string(c.systemPath) + ".bak.00").c_str()), c.before + c.after);
}

INSTANTIATE_TEST_SUITE_P(Configure, ZeroBlockRewrite, ::testing::ValuesIn(ZERO_BLOCK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
