// The readers of the metadata lines of the live WiFi profile file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "configuration/wifi_profile_file.h"
#include "temp_dir.h"

namespace {

struct ProfileReaders : ::testing::Test {
    TempDir dir;
    std::string path;
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        path = dir.file("wpa_supplicant.conf");
        setWiFiProfileFilePath(path.c_str());
    }
    void TearDown() override { setWiFiProfileFilePath(nullptr); }
};

const char* const HEADER = "ctrl_interface=DIR=/var/run/wpa_supplicant\nupdate_config=1\nbss_max_count=1000\n";

TEST_F(ProfileReaders, ReadEachMetadataLine) {
    struct Case {
        const char* label;
        std::string lines;
        int id;
        uint64_t version;
        uint64_t groupVersion;
        int groupId;
        int typeResult;
        int type;
        int targetResult;
        const char* target;
    } cases[] = {
        {"full", "#id:7\n#version:3\n#wifi_hopping_group_version:1700000000123\n#wifi_hopping_group_id:2\n"
                 "#network_verification_type:1\n#network_verification_target:http://10.77.2.1:8080/a?b=c\n",
         7, 3, 1700000000123ull, 2, 0, 1, 0, "http://10.77.2.1:8080/a?b=c"},
        {"id only", "#id:7\n", 7, 0, 0, -1, -1, -1, -1, nullptr},
        {"nothing", "", -1, 0, 0, -1, -1, -1, -1, nullptr},
        {"id 0", "#id:0\n", 0, 0, 0, -1, -1, -1, -1, nullptr},
        {"overflowing id", "#id:2147483647\n#wifi_hopping_group_id:-2147483648\n", -2, 0, 0, -2, -1, -1, -1,
         nullptr},
        {"no digits", "#id:seven\n#version:x\n#network_verification_type:\n", -2, 0, 0, -1, -2, -1, -1, nullptr},
        {"version overflowing", "#version:18446744073709551615\n#wifi_hopping_group_version:99999999999999999999\n",
         -1, 0, 0, -1, -1, -1, -1, nullptr},
        {"negative version", "#version:-1\n", -1, 0, 0, -1, -1, -1, -1, nullptr},
        {"first line wins", "#id:4\n#id:5\n", 4, 0, 0, -1, -1, -1, -1, nullptr},
        {"only at the start of a line", "network={\nssid=\"x#id:9\"\n #version:4\n}\n", -1, 0, 0, -1, -1, -1, -1,
         nullptr},
        {"empty target", "#network_verification_target:\n", -1, 0, 0, -1, -1, -1, 0, ""},
        {"target keeps colons and blanks", "#network_verification_target: a:b c \n", -1, 0, 0, -1, -1, -1, 0,
         " a:b c "},
        {"target too long", "#network_verification_target:" + std::string(600, 'a') + "\n", -1, 0, 0, -1, -1, -1,
         -2, nullptr},
        {"CRLF", "#id:8\r\n", 8, 0, 0, -1, -1, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        dir.write("wpa_supplicant.conf", HEADER + c.lines + "network={\n}\n");
        EXPECT_EQ(getWiFiProfileId(), c.id) << c.label;
        EXPECT_EQ(getWiFiProfileVersion(), c.version) << c.label;
        EXPECT_EQ(getWiFiHoppingGroupVersion(), c.groupVersion) << c.label;
        EXPECT_EQ(getHoppingGroupId(), c.groupId) << c.label;
        int type = -99;
        EXPECT_EQ(getNetworkVerificationType(&type), c.typeResult) << c.label;
        if (c.typeResult == 0) {
            EXPECT_EQ(type, c.type) << c.label;
        }
        char* target = nullptr;
        EXPECT_EQ(getNetworkVerificationTarget(&target), c.targetResult) << c.label;
        if (c.targetResult == 0) {
            ASSERT_NE(target, nullptr) << c.label;
            EXPECT_STREQ(target, c.target) << c.label;
        } else {
            EXPECT_EQ(target, nullptr) << c.label;
        }
        std::free(target);
    }
}

TEST_F(ProfileReaders, AMissingFileHoldsNoMetadataAndAnUnreadableOneIsAnError) {
    EXPECT_EQ(getWiFiProfileId(), -1);
    EXPECT_EQ(getHoppingGroupId(), -1);
    char* target = nullptr;
    EXPECT_EQ(getNetworkVerificationTarget(&target), -1);
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    setWiFiProfileFilePath(folder.c_str());
    EXPECT_EQ(getWiFiProfileId(), -2);
    EXPECT_EQ(getWiFiProfileVersion(), 0u);
    int type = 0;
    EXPECT_EQ(getNetworkVerificationType(&type), -2);
}

}  // namespace
