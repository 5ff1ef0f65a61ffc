// The DHCP log watcher's tail command, over files under a temporary root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configuration/configuration_platform.h"
#include "configuration/dhcp_log.h"
#include "temp_dir.h"

namespace {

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
