#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "configuration/configuration_options.h"
#include "core/global_thread_state.h"
#include "temp_dir.h"

namespace {

// Parses `text` and frees the record when the test is done with it.
struct Parsed {
    ConfigurationOptions* options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
    int result;
    explicit Parsed(const std::string& text) { result = getConfigurationOptions(options, false, text.c_str()); }
    ~Parsed() { freeConfigurationOptions(&options); }
};

std::string text(const char* value) { return value != nullptr ? value : "(absent)"; }

const char* STATIC_SETTINGS =
    R"("ip_settings":{"dhcp":0,"ip_address":"10.77.1.50","netmask":"255.255.255.0","gateway":"10.77.1.1",)"
    R"("dns_server1":"10.77.1.1","dns_server2":"","speed":"100","duplex":"full","speed_duplex_is_auto":0,"mtu":1500})";

struct ParseCase {
    const char* name;
    std::string json;
    int result;
    std::function<void(const ConfigurationOptions&)> check;
};

const ParseCase PARSE_CASES[] = {
    {"static_settings", std::string(R"({"command":3112,"key":"eth0",)") + STATIC_SETTINGS + "}", 0,
     [](const ConfigurationOptions& o) {
         ASSERT_NE(o.IPSettings, nullptr);
         EXPECT_EQ(text(o.IPSettings->key), "eth0");
         EXPECT_EQ(text(o.IPSettings->address), "10.77.1.50");
         EXPECT_EQ(text(o.IPSettings->dnsServer2), "(absent)");
         EXPECT_EQ(o.IPSettings->speedDuplexAuto, 0);
         EXPECT_EQ(o.IPSettings->mtu, 1500);
         EXPECT_EQ(o.bringUp, 1);
     }},
    {"one_dns_server_is_enough",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2","netmask":"24","gateway":"10.0.0.1","dns_server2":"10.0.0.1"}})",
     0, [](const ConfigurationOptions& o) { EXPECT_EQ(text(o.IPSettings->netmask), "24"); }},
    {"static_without_gateway",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2","netmask":"255.0.0.0","dns_server1":"1.1.1.1"}})", 1,
     nullptr},
    {"dhcp_needs_nothing", R"({"key":"eth0","ip_settings":{"dhcp":1}})", 0,
     [](const ConfigurationOptions& o) { EXPECT_EQ(o.IPSettings->dhcp, 1); }},
    {"dhcp_two", R"({"key":"eth0","ip_settings":{"dhcp":2}})", 1, nullptr},
    {"dhcp_not_integer", R"({"key":"eth0","ip_settings":{"dhcp":"1"}})", 1, nullptr},
    {"address_with_newline",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2\nup touch /x","netmask":"24","gateway":"10.0.0.1","dns_server1":"1.1.1.1"}})",
     1, nullptr},
    {"address_a_name",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"host.lan","netmask":"24","gateway":"10.0.0.1","dns_server1":"1.1.1.1"}})",
     1, nullptr},
    {"netmask_not_contiguous",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2","netmask":"255.0.255.0","gateway":"10.0.0.1","dns_server1":"1.1.1.1"}})",
     1, nullptr},
    // The files hold IPv4 stanzas: ifup would route the IPv4 address through nothing,
    // and dhcpcd refuses an IPv6 router.
    {"gateway_ipv6_literal",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2","netmask":"24","gateway":"fe80::1","dns_server1":"1.1.1.1"}})",
     1, nullptr},
    {"dns_server_ipv6_literal",
     R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":"10.0.0.2","netmask":"24","gateway":"10.0.0.1","dns_server1":"fd00::1"}})",
     0, nullptr},
    {"ip_settings_null", R"({"key":"eth0","ip_settings":null})", 1, nullptr},
    {"access_point_number_ignored", R"({"key":"eth0","access_point":5})", 0,
     [](const ConfigurationOptions& o) { EXPECT_EQ(o.accessPoint, nullptr); }},
    {"hopping_group_null", R"({"key":"wlan0","wifi_hopping_group":null})", 0,
     [](const ConfigurationOptions& o) {
         ASSERT_NE(o.wifiHoppingGroup, nullptr);
         EXPECT_EQ(o.wifiHoppingGroup->profileCount, 0);
         EXPECT_EQ(o.bringUp, 0);
     }},
    {"no_key", R"({"ip_settings":{"dhcp":1}})", 1, [](const ConfigurationOptions& o) { EXPECT_EQ(o.key, nullptr); }},
    {"key_not_text", R"({"key":5})", 1, nullptr},
    {"not_json", "{\"key\":", 1, nullptr},
    {"not_an_object", "[1,2]", 1, nullptr},
    {"psk_profile",
     R"({"key":"wlan0","wifi_profile":{"id":7,"wifi_profile_version":3,"ssid":"Office","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"secret-pass"}}})",
     0,
     [](const ConfigurationOptions& o) {
         ASSERT_NE(o.wifiProfile, nullptr);
         EXPECT_EQ(o.wifiProfile->wifiProfileId, 7);
         EXPECT_EQ(o.wifiProfile->wifiProfileVersion, 3u);
         EXPECT_EQ(text(o.wifiProfile->psk), "secret-pass");
         EXPECT_EQ(text(o.wifiProfile->key), "wlan0");
         EXPECT_EQ(o.wifiProfile->wiredDot1x, 0);
     }},
    {"psk_missing",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-psk","authentication_method":null,"configuration":{}}})", 1,
     nullptr},
    {"psk_empty_stays_absent",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":""}}})",
     0, [](const ConfigurationOptions& o) { EXPECT_EQ(o.wifiProfile->psk, nullptr); }},
    {"no_configuration_member",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-psk","authentication_method":null}})", 0, nullptr},
    {"psk_control_byte",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"abc\u0001defgh"}}})",
     1, nullptr},
    {"sae_psk_quote_and_hash",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa3-psk","authentication_method":null,"configuration":{"psk":"ab\"c#defgh"}}})",
     1, nullptr},
    {"wpa_psk_quote_and_hash",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-psk","authentication_method":null,"configuration":{"psk":"ab\"c#defgh"}}})",
     0, nullptr},
    {"no_encryption_method", R"({"key":"wlan0","wifi_profile":{"ssid":"A","authentication_method":null}})", 1, nullptr},
    {"no_authentication_member", R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"open"}})", 1, nullptr},
    {"eap_null_authentication",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"wpa-eap","authentication_method":null,"configuration":{"identity":"u"}}})",
     1, nullptr},
    {"peap_profile",
     R"({"key":"wlan0","wifi_profile":{"ssid":"Corp","encryption_method":"wpa-eap","authentication_method":"peap","configuration":{"identity":"user","password":"pw","phase2":"auth=MSCHAPV2","ca_cert":"-----BEGIN CERTIFICATE-----"}}})",
     0,
     [](const ConfigurationOptions& o) {
         EXPECT_EQ(text(o.wifiProfile->eap), "PEAP");
         EXPECT_EQ(text(o.wifiProfile->phase2), "auth=MSCHAPV2");
         EXPECT_EQ(text(o.wifiProfile->caCert), "-----BEGIN CERTIFICATE-----");
     }},
    {"peap_without_password",
     R"({"key":"wlan0","wifi_profile":{"ssid":"Corp","encryption_method":"wpa-eap","authentication_method":"peap","configuration":{"identity":"user","phase2":"x"}}})",
     1, nullptr},
    {"ieee8021x_eap_letters",
     R"({"key":"eth0","wifi_profile":{"ssid":"W","encryption_method":"IEEE8021X","authentication_method":"tls-x","configuration":{"identity":"u","password":"p"}}})",
     0, [](const ConfigurationOptions& o) { EXPECT_EQ(text(o.wifiProfile->eap), "TLS"); }},
    {"dot1x_mark_anywhere",
     R"({"key":"wlan0","wifi_hopping_group":{"id":1,"wifi_hopping_group_version":2,"wifi_profiles":[{"ssid":"lab_dot1xwired_1","encryption_method":"open","authentication_method":null}]}})",
     0,
     [](const ConfigurationOptions& o) {
         ASSERT_NE(o.wifiHoppingGroup->profiles[0], nullptr);
         EXPECT_EQ(o.wifiHoppingGroup->profiles[0]->wiredDot1x, 1);
         EXPECT_EQ(o.wifiHoppingGroup->profileCount, 1);
     }},
    {"verification_type_without_target",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"open","authentication_method":null,"network_verification_type":1}})",
     1, nullptr},
    {"verification_target_with_newline",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"open","authentication_method":null,"network_verification_type":3,"network_verification_target":"http://a:8080/x\ny"}})",
     1, nullptr},
    {"verification_url_kept",
     R"({"key":"wlan0","wifi_profile":{"ssid":"A","encryption_method":"open","authentication_method":null,"network_verification_type":3,"network_verification_target":"http://a:8080/x"}})",
     0, [](const ConfigurationOptions& o) { EXPECT_EQ(text(o.wifiProfile->networkVerificationTarget), "http://a:8080/x"); }},
    {"negative_id",
     R"({"key":"wlan0","wifi_profile":{"id":-3,"ssid":"A","encryption_method":"open","authentication_method":null}})", 1,
     nullptr},
    {"bssid_malformed",
     R"({"key":"wlan0","access_point":{"bssid":"aa:bb:cc:dd:ee:f\n"}})", 1, nullptr},
    {"bssid_and_band",
     R"({"key":"wlan0","access_point":{"bssid":"AA:bb:cc:dd:ee:ff","band":"5_0","channel_frequency":5180}})", 0,
     [](const ConfigurationOptions& o) {
         EXPECT_EQ(text(o.accessPoint->bssid), "AA:bb:cc:dd:ee:ff");
         EXPECT_EQ(o.accessPoint->channelFrequency, 5180);
     }},
    {"group_version_zero", R"({"key":"wlan0","wifi_hopping_group":{"wifi_hopping_group_version":0}})", 1, nullptr},
    {"group_without_version", R"({"key":"wlan0","wifi_hopping_group":{"id":4,"interval_minutes":null}})", 0,
     [](const ConfigurationOptions& o) {
         EXPECT_EQ(o.wifiHoppingGroup->wifiHoppingGroupVersion, 0u);
         EXPECT_EQ(o.wifiHoppingGroup->wifiHoppingGroupInterval, -1);
     }},
    {"group_of_seven",
     R"({"key":"wlan0","wifi_hopping_group":{"wifi_profiles":[null,null,null,null,null,null,null]}})", 1,
     [](const ConfigurationOptions& o) {
         EXPECT_EQ(o.wifiHoppingGroup->profileCount, 6);
         EXPECT_NE(o.wifiHoppingGroup->profiles[5], nullptr);
     }},
    {"group_element_not_object",
     R"({"key":"wlan0","wifi_hopping_group":{"wifi_profiles":[5,{"ssid":"B","encryption_method":"open","authentication_method":null}]}})",
     1,
     [](const ConfigurationOptions& o) {
         EXPECT_EQ(o.wifiHoppingGroup->profiles[0], nullptr);
         EXPECT_NE(o.wifiHoppingGroup->profiles[1], nullptr);
         EXPECT_EQ(o.wifiHoppingGroup->profileCount, 2);
     }},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrRefuses) {
    const ParseCase& c = GetParam();
    Parsed parsed(c.json);
    EXPECT_EQ(parsed.result, c.result) << c.json;
    if (c.check) c.check(*parsed.options);
}

INSTANTIATE_TEST_SUITE_P(Configure, ParseTable, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigureOptions, FreeClearsThePointerAndAcceptsNothing) {
    ConfigurationOptions* none = nullptr;
    freeConfigurationOptions(&none);
    Parsed parsed(R"({"key":"eth0","ip_settings":{"dhcp":1}})");
    freeConfigurationOptions(&parsed.options);
    EXPECT_EQ(parsed.options, nullptr);
}

struct MaskCase {
    const char* name;
    const char* input;
    const char* expected;
};

const MaskCase MASK_CASES[] = {
    {"member", R"J({"psk":"abc","ssid":"x"})J", R"J({"psk":"(Not printed)","ssid":"x"})J"},
    {"escaped_quote", R"J({"password" : "a\"b","identity":"u"})J", R"J({"password" : "(Not printed)","identity":"u"})J"},
    {"cut_text", R"J({"private_key":"-----BEGIN)J", R"J({"private_key":"(Not printed)")J"},
    {"not_a_string", R"J({"psk":5})J", R"J({"psk":5})J"},
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, HidesSecretValues) {
    char* masked = maskConfigurationSecrets(GetParam().input);
    EXPECT_STREQ(masked, GetParam().expected);
    std::free(masked);
}

INSTANTIATE_TEST_SUITE_P(Configure, MaskTable, ::testing::ValuesIn(MASK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Static addressing as ifup and dhcpcd take it: the last value taken and the first one
// past it.
struct AddressingCase {
    const char* address;
    const char* netmask;
    int result;
};

TEST(ConfigureOptions, NetmaskIsAPrefixLengthOfTheAddressFamily) {
    const AddressingCase cases[] = {
        {"10.77.1.50", "255.255.255.0", 0},   {"10.77.1.50", "255.255.255.255", 0}, {"10.77.1.50", "0.0.0.0", 0},
        {"10.77.1.50", "255.255.254.0", 0},   {"10.77.1.50", "24", 0},              {"10.77.1.50", "0", 0},
        {"10.77.1.50", "32", 0},              {"10.77.1.50", "33", 1},              {"10.77.1.50", "64", 1},
        {"10.77.1.50", "128", 1},             {"10.77.1.50", "024", 1},             {"10.77.1.50", "08", 1},
        {"10.77.1.50", "255.0.255.0", 1},     {"10.77.1.50", "1.2.3", 1},           {"10.77.1.50", "2 4", 1},
        {"10.77.1.50", "-1", 1},              {"10.77.1.50", "1000", 1},
        // ifup's "inet static" stanza refuses every IPv6 address, and dhcpcd's ip_address
        // takes IPv4 only.
        {"fd77:1::50", "64", 1},              {"fd77:1::50", "255.255.255.0", 1},
    };
    for (const AddressingCase& c : cases) {
        std::string command = std::string(R"({"key":"eth0","ip_settings":{"dhcp":0,"ip_address":")") + c.address +
                              R"(","netmask":")" + c.netmask + R"(","gateway":"10.77.1.1","dns_server1":"10.77.1.1"}})";
        Parsed parsed(command);
        EXPECT_EQ(parsed.result, c.result) << c.address << " " << c.netmask;
    }
}

// With DHCP the netmask is not written, but still read in the address's family.
TEST(ConfigureOptions, NetmaskOfDhcpSettingsIsCheckedAsWell) {
    EXPECT_EQ(Parsed(R"({"key":"eth0","ip_settings":{"dhcp":1,"netmask":"33"}})").result, 1);
    EXPECT_EQ(Parsed(R"({"key":"eth0","ip_settings":{"dhcp":1,"netmask":"32"}})").result, 0);
    EXPECT_EQ(Parsed(R"({"key":"eth0","ip_settings":{"dhcp":1,"ip_address":"fd00::5","netmask":"128"}})").result, 0);
    EXPECT_EQ(Parsed(R"({"key":"eth0","ip_settings":{"dhcp":1,"ip_address":"fd00::5","netmask":"129"}})").result, 1);
}

// Supplicant profile members at the lengths wpa_supplicant takes.
struct ProfileLengthCase {
    const char* name;
    const char* method;
    std::string ssid;
    const char* member;
    std::string value;
    int result;
};

std::string repeated(char c, size_t n) { return std::string(n, c); }

const ProfileLengthCase PROFILE_LENGTH_CASES[] = {
    {"ssid_32", "open", repeated('s', 32), nullptr, "", 0},
    {"ssid_33", "open", repeated('s', 33), nullptr, "", 1},
    {"ssid_32_bytes_of_utf8", "open", repeated('s', 30) + "\u00e9", nullptr, "", 0},
    {"ssid_33_bytes_of_utf8", "open", repeated('s', 31) + "\u00e9", nullptr, "", 1},
    {"psk_7", "wpa-psk", "A", "psk", repeated('p', 7), 1},
    {"psk_8", "wpa-psk", "A", "psk", repeated('p', 8), 0},
    {"psk_63", "wpa-psk", "A", "psk", repeated('p', 63), 0},
    {"psk_64_not_hex", "wpa-psk", "A", "psk", repeated('p', 64), 1},
    {"psk_64_hex", "wpa-psk", "A", "psk", repeated('a', 32) + repeated('F', 32), 0},
    {"psk_63_hex", "wpa-psk", "A", "psk", repeated('a', 63), 0},
    {"psk_65_hex", "wpa-psk", "A", "psk", repeated('a', 65), 1},
    {"sae_psk_8", "wpa3-psk", "A", "psk", repeated('p', 8), 0},
    {"sae_psk_7", "wpa3-psk", "A", "psk", repeated('p', 7), 1},
    {"sae_psk_64_hex", "wpa3-psk", "A", "psk", repeated('a', 64), 1},
    {"wep_4", "wep-64", "A", "wep_key0", repeated('k', 4), 1},
    {"wep_5", "wep-64", "A", "wep_key0", repeated('k', 5), 0},
    {"wep_6", "wep-64", "A", "wep_key0", repeated('k', 6), 1},
    {"wep_13", "wep-128", "A", "wep_key0", repeated('k', 13), 0},
    {"wep_16", "wep-256", "A", "wep_key0", repeated('k', 16), 0},
    {"wep_17", "wep-256", "A", "wep_key0", repeated('k', 17), 1},
    {"wep_10_hex", "wep-64", "A", "wep_key0", repeated('0', 10), 0},
    {"wep_10_not_hex", "wep-64", "A", "wep_key0", repeated('k', 10), 1},
    {"wep_26_hex", "wep-128", "A", "wep_key0", repeated('b', 26), 0},
    {"wep_32_hex", "wep-256", "A", "wep_key0", repeated('c', 32), 0},
};

class ProfileLengthTable : public ::testing::TestWithParam<ProfileLengthCase> {};

TEST_P(ProfileLengthTable, AcceptsWhatTheSupplicantTakes) {
    const ProfileLengthCase& c = GetParam();
    std::string configuration =
        c.member != nullptr ? std::string(R"(,"configuration":{")") + c.member + R"(":")" + c.value + R"("})" : "";
    std::string command = std::string(R"({"key":"wlan0","wifi_profile":{"ssid":")") + c.ssid +
                          R"(","encryption_method":")" + c.method + R"(","authentication_method":null)" + configuration +
                          "}}";
    EXPECT_EQ(Parsed(command).result, c.result) << command;
    // The same profile in a hopping group.
    std::string group = std::string(R"({"key":"wlan0","wifi_hopping_group":{"id":1,"wifi_hopping_group_version":1,)") +
                        R"("wifi_profiles":[{"ssid":")" + c.ssid + R"(","encryption_method":")" + c.method +
                        R"(","authentication_method":null)" + configuration + "}]}}";
    EXPECT_EQ(Parsed(group).result, c.result) << group;
}

INSTANTIATE_TEST_SUITE_P(Configure, ProfileLengthTable, ::testing::ValuesIn(PROFILE_LENGTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigureOptions, StoredCommandThatNoLongerParsesStillGivesARecord) {
    TempDir dir;
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    ConfigurationOptions* options = nullptr;
    EXPECT_EQ(initializeConfigurationOptionsFromPath(&options, false, gts, dir.file("none").c_str()), -1);
    EXPECT_EQ(initializeConfigurationOptionsFromPath(&options, false, gts, dir.write("bad", "{").c_str()), -2);
    std::string stored = dir.write("stored", R"({"key":"wlan0","wifi_hopping_group":{"wifi_hopping_group_version":0},
        "wifi_profile":{"ssid":"A","encryption_method":"open","authentication_method":null}})");
    ASSERT_EQ(initializeConfigurationOptionsFromPath(&options, false, gts, stored.c_str()), 0);
    ASSERT_NE(options, nullptr);
    EXPECT_NE(options->wifiProfile, nullptr);
    EXPECT_NE(options->wifiHoppingGroup, nullptr);
    freeConfigurationOptions(&options);
    globalThreadStateDestroy(gts);
}

}  // namespace
