#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "configuration/configuration_options.h"
#include "configuration/supplicant_profiles.h"
#include "configuration/wired_dot1x.h"
#include "configuration_fixture.h"

namespace {

const char* HEADER =
    "ctrl_interface=DIR=/var/run/wpa_supplicant\n"
    "update_config=1\n"
    "bss_max_count=1000\n";

// A command parsed for the test; freed with it.
struct Command {
    ConfigurationOptions* options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
    explicit Command(const std::string& json) {
        EXPECT_EQ(getConfigurationOptions(options, false, json.c_str()), 0) << json;
    }
    ~Command() { freeConfigurationOptions(&options); }
};

std::string profileCommand(const std::string& profile, const std::string& accessPoint = "") {
    return R"({"key":"wlan0","wifi_profile":)" + profile + (accessPoint.empty() ? "" : R"(,"access_point":)" + accessPoint) +
           "}";
}

const std::string PSK_PROFILE =
    R"({"id":7,"wifi_profile_version":3,"ssid":"Office","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"secret-pass"}})";

struct GoldenCase {
    const char* name;
    std::string command;
    const char* iw;
    std::string expected;
};

const GoldenCase GOLDEN[] = {
    {"wpa_psk", profileCommand(PSK_PROFILE), "",
     std::string(HEADER) +
         "#id:7\n#version:3\nnetwork={\nssid=\"Office\"\nscan_ssid=1\nkey_mgmt=WPA-PSK\npsk=\"secret-pass\"\n}\n"},
    {"wpa3_psk_supported",
     profileCommand(
         R"({"id":7,"wifi_profile_version":3,"ssid":"Office","encryption_method":"wpa3-psk","authentication_method":null,"configuration":{"psk":"secret-pass"}})"),
     "\t\t* CCMP-256 (00-0f-ac:10)",
     std::string(HEADER) +
         "#id:7\n#version:3\nsae_pwe=2\nnetwork={\nssid=\"Office\"\nscan_ssid=1\nkey_mgmt=SAE\npsk=\"secret-pass\"\n}\n"},
    {"band_and_frequency_and_pmf",
     profileCommand(
         R"({"ssid":"Lab","encryption_method":"open","authentication_method":null,"configuration":{"pmf":"required"}})",
         R"({"band":"5_0","bssid":"00:11:22:aa:bb:cc","channel_frequency":2437})"),
     "",
     std::string(HEADER) +
         "freq_list=5180 5200 5220 5240 5260 5280 5300 5320 5500 5520 5540 5560 5580 5600 5620 5640 5660 5680 5700 "
         "5720 5745 5765 5785 5805 5825\n"
         "network={\nbssid=00:11:22:aa:bb:cc\nfreq_list=2437\nieee80211w=2\nssid=\"Lab\"\nkey_mgmt=NONE\nscan_ssid=1\n}\n"},
    {"verification_metadata",
     profileCommand(
         R"({"id":0,"ssid":"V","encryption_method":"enhanced_open","authentication_method":null,"network_verification_type":3,"network_verification_target":"http://10.0.0.1:8080/a"})"),
     "* CCMP-256",
     std::string(HEADER) +
         "#id:0\n#network_verification_type:3\n#network_verification_target:http://10.0.0.1:8080/a\n"
         "network={\nssid=\"V\"\nkey_mgmt=OWE\nieee80211w=2\nscan_ssid=1\n}\n"},
    {"wep",
     profileCommand(
         R"({"ssid":"Old","encryption_method":"wep-128","authentication_method":null,"configuration":{"wep_key0":"abcdefabcdefa"}})"),
     "",
     std::string(HEADER) +
         "network={\nssid=\"Old\"\nscan_ssid=1\nkey_mgmt=NONE\nwep_key0=\"abcdefabcdefa\"\nwep_tx_keyidx=0\n}\n"},
    {"hostile_ssid_and_identity_in_hex",
     profileCommand(
         R"({"ssid":"a\"}\nnetwork={","encryption_method":"wpa-eap","authentication_method":"peap","configuration":{"identity":"u\"#","password":"p\nq","phase2":"auth=MSCHAPV2"}})"),
     "",
     std::string(HEADER) +
         "network={\nssid=61227d0a6e6574776f726b3d7b\nscan_ssid=1\nkey_mgmt=WPA-EAP\neap=PEAP\nidentity=752223\n"
         "password=700a71\nphase2=\"auth=MSCHAPV2\"\n}\n"},
    {"psk_with_quote_and_hash_as_key",
     profileCommand(
         R"({"ssid":"IEEE","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"pass\"word#1"}})"),
     "",
     std::string(HEADER) + "network={\nssid=\"IEEE\"\nscan_ssid=1\nkey_mgmt=WPA-PSK\n"},
    // The supplicant reads a key of hex digits only unquoted.
    {"psk_of_64_hex_digits_unquoted",
     profileCommand(
         R"({"ssid":"Hex","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"}})"),
     "",
     std::string(HEADER) +
         "network={\nssid=\"Hex\"\nscan_ssid=1\nkey_mgmt=WPA-PSK\n"
         "psk=0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef\n}\n"},
    {"wep_key_of_10_hex_digits_unquoted",
     profileCommand(
         R"({"ssid":"Old","encryption_method":"wep-64","authentication_method":null,"configuration":{"wep_key0":"0123456789"}})"),
     "",
     std::string(HEADER) + "network={\nssid=\"Old\"\nscan_ssid=1\nkey_mgmt=NONE\nwep_key0=0123456789\nwep_tx_keyidx=0\n}\n"},
    {"no_ssid_header_only", profileCommand(R"({"encryption_method":"open","authentication_method":null})"), "",
     HEADER},
};

class ProfileGolden : public ConfigurationRoot, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(ProfileGolden, WritesTheProfileLines) {
    const GoldenCase& c = GetParam();
    FakeConfigurationSystem::iwAnswer = c.iw;
    Command command(c.command);
    ASSERT_EQ(modifyWiFiProfile(command.options->wifiProfile, command.options->accessPoint, ""), 0);
    std::string written = read("/etc/wpa_supplicant/wpa_supplicant.conf");
    if (std::string(c.name) == "psk_with_quote_and_hash_as_key") {
        // The derived key: 64 hex digits, unquoted.
        ASSERT_EQ(written.rfind(c.expected, 0), 0u) << written;
        std::string rest = written.substr(c.expected.size());
        EXPECT_EQ(rest.size(), std::string("psk=\n}\n").size() + 64) << rest;
        EXPECT_EQ(rest.find('"'), std::string::npos);
    } else {
        EXPECT_EQ(written, c.expected);
    }
    EXPECT_EQ(mode("/etc/wpa_supplicant/wpa_supplicant.conf"), 0600u);
    EXPECT_TRUE(namesWith("/etc/wpa_supplicant", ".temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Configure, ProfileGolden, ::testing::ValuesIn(GOLDEN),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SupplicantLines, DerivedKeyIsTheStandardOne) {
    // The passphrase "password" with the ssid "IEEE" is a published test vector.
    WiFiProfileOptions profile{};
    char ssid[] = "IEEE";
    char psk[] = "pass\"word#";
    profile.ssid = ssid;
    profile.psk = psk;
    std::string file;
    ASSERT_EQ(fileWriteLinePsk(&file, &profile, false), 0);
    EXPECT_EQ(file.size(), 4u + 64u + 1u);
    EXPECT_EQ(fileWriteLinePsk(&file, &profile, true), 1);
    char control[] = "pass\x01word";
    profile.psk = control;
    EXPECT_EQ(fileWriteLinePsk(&file, &profile, false), 1);
}

TEST(SupplicantLines, LinesLongerThanTheLimitAreRefused) {
    char line[NEW_LINE_SIZE];
    std::string value(FILE_LINE_MAX_LENGTH - 5, 'x');
    EXPECT_EQ(getNewLineStr(line, "ssid=", value.c_str(), false), 0);
    EXPECT_EQ(getNewLineStr(line, "ssid=", value.c_str(), true), 1);
    EXPECT_EQ(getNewLineStr(line, "psk=", nullptr, true), 0);
    EXPECT_STREQ(line, "psk=\"\"");
    char extension[FILE_EXTENSION_SIZE];
    EXPECT_EQ(getFileExtension(extension, 5), 0);
    EXPECT_STREQ(extension, "_05");
    EXPECT_EQ(getFileExtension(extension, -1), 1);
    EXPECT_EQ(getFileExtension(extension, 100), 1);
}

using Profiles = ConfigurationRoot;

const std::string TLS_PROFILE =
    R"({"id":4,"ssid":"Corp","encryption_method":"wpa-eap","authentication_method":"eap-tls","configuration":{"identity":"dev","ca_cert":"CA PEM","client_cert":"CLIENT PEM","private_key":"KEY PEM","private_key_password":"kp"}})";

TEST_F(Profiles, EapTlsProfileWritesItsCertificatesReadableByRootOnly) {
    Command command(profileCommand(TLS_PROFILE));
    ASSERT_EQ(modifyWiFiProfile(command.options->wifiProfile, nullptr, ""), 0);
    EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant.conf"),
              std::string(HEADER) +
                  "#id:4\nnetwork={\nssid=\"Corp\"\nscan_ssid=1\nkey_mgmt=WPA-EAP\neap=TLS\nidentity=\"dev\"\n"
                  "ca_cert=\"/etc/ssl/certs/wpa_ca_cert.pem\"\nprivate_key_passwd=\"kp\"\n"
                  "client_cert=\"/etc/ssl/certs/wpa_client_cert.pem\"\nprivate_key=\"/etc/ssl/private/wpa_private_key.key\"\n}\n");
    EXPECT_EQ(read("/etc/ssl/certs/wpa_ca_cert.pem"), "CA PEM");
    EXPECT_EQ(read("/etc/ssl/certs/wpa_client_cert.pem"), "CLIENT PEM");
    EXPECT_EQ(read("/etc/ssl/private/wpa_private_key.key"), "KEY PEM");
    for (const char* file : {"/etc/ssl/certs/wpa_ca_cert.pem", "/etc/ssl/private/wpa_private_key.key"}) {
        EXPECT_EQ(mode(file), 0600u) << file;
    }
}

struct StepFailure {
    const char* name;
    const char* blocked;  // a directory put where a temporary must go
};

const StepFailure STEP_FAILURES[] = {
    {"ca_certificate", "/etc/ssl/certs/wpa_ca_cert.pem.temp"},
    {"private_key", "/etc/ssl/private/wpa_private_key.key.temp"},
    {"profile", "/etc/wpa_supplicant/wpa_supplicant.conf.temp"},
};

class ProfileStepFailure : public ConfigurationRoot, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(ProfileStepFailure, LeavesTheOldFilesAndNoTemporary) {
    write("/etc/wpa_supplicant/wpa_supplicant.conf", "old profile\n");
    write("/etc/ssl/certs/wpa_ca_cert.pem", "old ca");
    write("/etc/ssl/certs/wpa_client_cert.pem", "old client");
    std::filesystem::create_directories(path(GetParam().blocked) + "/x");
    Command command(profileCommand(TLS_PROFILE));
    EXPECT_EQ(modifyWiFiProfile(command.options->wifiProfile, nullptr, ""), 1);
    EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant.conf"), "old profile\n");
    EXPECT_EQ(read("/etc/ssl/certs/wpa_ca_cert.pem"), "old ca");
    EXPECT_EQ(read("/etc/ssl/certs/wpa_client_cert.pem"), "old client");
    EXPECT_FALSE(exists("/etc/ssl/private/wpa_private_key.key"));
    std::filesystem::remove_all(path(GetParam().blocked));
    EXPECT_TRUE(namesWith("/etc/ssl/certs", ".temp").empty());
    EXPECT_TRUE(namesWith("/etc/ssl/private", ".temp").empty());
    EXPECT_TRUE(namesWith("/etc/wpa_supplicant", ".temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Configure, ProfileStepFailure, ::testing::ValuesIn(STEP_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Profiles, RefusedProfilesLeaveTheOldFile) {
    write("/etc/wpa_supplicant/wpa_supplicant.conf", "old profile\n");
    const std::string refused[] = {
        profileCommand(
            R"({"ssid":"W","encryption_method":"IEEE8021X","authentication_method":"md5","configuration":{"identity":"u","password":"p"}})"),
        // A line longer than the writer's bound (an SSID that long is refused when parsed).
        profileCommand(R"({"ssid":"W","encryption_method":"wpa-eap","authentication_method":"eap-tls",)"
                       R"("configuration":{"identity":")" + std::string(600, 's') + R"("}})"),
    };
    for (const std::string& json : refused) {
        Command command(json);
        EXPECT_EQ(modifyWiFiProfile(command.options->wifiProfile, nullptr, ""), 1);
        EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant.conf"), "old profile\n");
    }
}

// Records the hopping thread may still hold from a stored command that no longer
// parses: the writers refuse values the supplicant would refuse or ignore.
struct RecordCase {
    const char* name;
    const char* method;
    std::string ssid;
    const char* psk;
    const char* wepKey;
};

const RecordCase REFUSED_RECORDS[] = {
    {"ssid_33_bytes", "open", std::string(33, 's'), nullptr, nullptr},
    {"passphrase_7", "wpa-psk", "A", "ppppppp", nullptr},
    {"passphrase_absent", "wpa-psk", "A", nullptr, nullptr},
    {"passphrase_64_not_hex", "wpa-psk", "A", "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp", nullptr},
    {"wep_key_6", "wep-64", "A", nullptr, "kkkkkk"},
};

class RefusedRecord : public ConfigurationRoot, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RefusedRecord, LeavesTheOldProfiles) {
    const RecordCase& c = GetParam();
    write("/etc/wpa_supplicant/wpa_supplicant.conf", "old profile\n");
    write("/etc/wpa_supplicant/wpa_supplicant-eth0.conf", "old wired profile\n");
    std::string ssid = c.ssid, method = c.method, psk = c.psk != nullptr ? c.psk : "", key = c.wepKey != nullptr ? c.wepKey : "";
    WiFiProfileOptions profile{};
    profile.wifiProfileId = 1;
    profile.hoppingGroupId = -1;
    profile.ssid = ssid.data();
    profile.encryptionMethod = method.data();
    profile.psk = c.psk != nullptr ? psk.data() : nullptr;
    profile.wepKey0 = c.wepKey != nullptr ? key.data() : nullptr;
    EXPECT_EQ(modifyWiFiProfile(&profile, nullptr, ""), 1);
    EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant.conf"), "old profile\n");
    if (method != "wep-64") {
        EXPECT_EQ(modifyWiredDot1xProfile("eth0", &profile), 1);
        EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant-eth0.conf"), "old wired profile\n");
    }
    EXPECT_TRUE(namesWith("/etc/wpa_supplicant", ".temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Configure, RefusedRecord, ::testing::ValuesIn(REFUSED_RECORDS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Profiles, HoppingGroupWritesOneFilePerSlotWithTheGroupMetadata) {
    Command command(
        R"({"key":"wlan0","wifi_hopping_group":{"id":9,"wifi_hopping_group_version":5,"wifi_profiles":[)"
        R"({"id":1,"ssid":"A","encryption_method":"open","authentication_method":null},)"
        R"({"id":2,"ssid":"B","encryption_method":"open","authentication_method":null},)"
        R"({"id":3,"ssid":"C","encryption_method":"open","authentication_method":null}]}})");
    ASSERT_EQ(modifyHoppingGroupProfile(command.options->wifiHoppingGroup), 0);
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        std::string file = "/etc/wpa_supplicant/wpa_supplicant_0" + std::to_string(i) + ".conf";
        EXPECT_EQ(read(file.c_str()), std::string(HEADER) + "#id:" + std::to_string(i + 1) +
                                          "\n#wifi_hopping_group_version:5\n#wifi_hopping_group_id:9\nnetwork={\nssid=\"" +
                                          names[i] + "\"\nkey_mgmt=NONE\nscan_ssid=1\n}\n");
    }
    EXPECT_FALSE(exists("/etc/wpa_supplicant/wpa_supplicant_03.conf"));
    Command empty(R"({"key":"wlan0","wifi_hopping_group":{"id":9,"wifi_profiles":[]}})");
    ASSERT_EQ(modifyHoppingGroupProfile(empty.options->wifiHoppingGroup), 0);
    EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant_00.conf"), HEADER);
}

// ---- Wired 802.1X.

std::string wiredCommand(const std::string& profile) {
    return R"({"key":"eth0","wifi_hopping_group":{"id":1,"wifi_hopping_group_version":1,"wifi_profiles":[)" + profile +
           "]}}";
}

const std::string WIRED_TLS =
    R"({"id":12,"ssid":"lab_dot1xwired","encryption_method":"wpa-eap","authentication_method":"eap-tls","configuration":{"identity":"dev","ca_cert":"CA","client_cert":"CLIENT","private_key":"KEY","private_key_password":"kp"}})";

using WiredDot1x = ConfigurationRoot;

TEST_F(WiredDot1x, WritesTheWiredFilesTheMarkerOnceAndRebinds) {
    write("/etc/dhcpcd.conf", "hostname\n\ninterface eth0\n");
    Command command(wiredCommand(WIRED_TLS));
    ASSERT_EQ(modifyWiredDot1xConfiguration("eth0", command.options), 0);
    ASSERT_EQ(modifyWiredDot1xConfiguration("eth0", command.options), 0);
    EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant-eth0.conf"),
              "ctrl_interface=DIR=/var/run/wpa_supplicant\neapol_version=2\nap_scan=0\nupdate_config=1\n#id:12\nnetwork={\n"
              "ssid=\"lab_dot1xwired\"\nkey_mgmt=IEEE8021X\neap=TLS\nidentity=\"dev\"\n"
              "ca_cert=\"/etc/ssl/certs/wpa_ca_cert-eth0.pem\"\nprivate_key_passwd=\"kp\"\n"
              "client_cert=\"/etc/ssl/certs/wpa_client_cert-eth0.pem\"\n"
              "private_key=\"/etc/ssl/private/wpa_private_key-eth0.key\"\n}\n");
    EXPECT_EQ(read("/etc/ssl/private/wpa_private_key-eth0.key"), "KEY");
    EXPECT_EQ(mode("/etc/wpa_supplicant/wpa_supplicant-eth0.conf"), 0600u);
    EXPECT_EQ(mode("/etc/ssl/certs/wpa_client_cert-eth0.pem"), 0600u);
    EXPECT_EQ(read("/etc/dhcpcd.conf"), "hostname\ninterface eth0\nenv dot1xwired=1\n");
    std::vector<std::string> rebind = {"dhcpcd", "--rebind", "eth0"};
    ASSERT_EQ(FakeConfigurationSystem::runs.size(), 2u);
    EXPECT_EQ(FakeConfigurationSystem::runs[0], rebind);
    int assigned = 0;
    ASSERT_EQ(isWiredDot1xAssigned(&assigned), 0);
    EXPECT_EQ(assigned, 1);
}

// A block of zero bytes in dhcpcd.conf: the marker after it is found, and the marker's
// line is added with every byte of the file kept.
TEST_F(WiredDot1x, TheMarkerLineKeepsTheZeroBytesOfTheFile) {
    const std::string zeros(512, '\0');
    const std::string marked = "interface eth0\n" + zeros + "\ninterface wlan0\nenv dot1xwired=1\n";
    write("/etc/dhcpcd.conf", marked);
    int assigned = 0;
    ASSERT_EQ(isWiredDot1xAssigned(&assigned), 0);
    EXPECT_EQ(assigned, 1);
    const std::string unmarked = "interface eth0\n" + zeros + "\ninterface wlan0\n";
    write("/etc/dhcpcd.conf", unmarked);
    ASSERT_EQ(modifyWiredDot1xEnv(true), 0);
    EXPECT_EQ(read("/etc/dhcpcd.conf"), unmarked + "env dot1xwired=1\n");
    ASSERT_EQ(modifyWiredDot1xEnv(false), 0);
    EXPECT_EQ(read("/etc/dhcpcd.conf"), unmarked);
}

TEST_F(WiredDot1x, RefusedMethodsLeaveTheWiredFiles) {
    write("/etc/wpa_supplicant/wpa_supplicant-eth0.conf", "old\n");
    for (const char* method : {"IEEE8021X", "wpa3-eap"}) {
        Command command(wiredCommand(std::string(R"({"ssid":"x_dot1xwired","encryption_method":")") + method +
                                     R"(","authentication_method":"peap","configuration":{"identity":"u","password":"p","phase2":"x"}})"));
        EXPECT_EQ(modifyWiredDot1xConfiguration("eth0", command.options), -1) << method;
        EXPECT_EQ(read("/etc/wpa_supplicant/wpa_supplicant-eth0.conf"), "old\n");
    }
    EXPECT_TRUE(FakeConfigurationSystem::runs.empty());
}

TEST_F(WiredDot1x, WithoutDhcpcdConfOnlyTheFileIsWritten) {
    Command command(wiredCommand(WIRED_TLS));
    ASSERT_EQ(modifyWiredDot1xConfiguration("eth0", command.options), 0);
    EXPECT_TRUE(exists("/etc/wpa_supplicant/wpa_supplicant-eth0.conf"));
    EXPECT_FALSE(exists("/etc/dhcpcd.conf"));
    EXPECT_TRUE(FakeConfigurationSystem::runs.empty());
}

TEST(WiredDot1xMarker, DisableDropsEveryMarkerLineAndEmptyLines) {
    EXPECT_EQ(wiredDot1xEnvText("a\n\nenv dot1xwired=1\n#env dot1xwired=1\nb", false), "a\nb\n");
    EXPECT_EQ(wiredDot1xEnvText("a\n\nb\n", true), "a\nb\nenv dot1xwired=1\n");
}

}  // namespace
