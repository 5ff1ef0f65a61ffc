// The configure command and the files its writers rewrite. The first byte chooses the
// input: a configure command's JSON text (parsed, then its settings written over a
// fixed interfaces file and dhcpcd.conf and its profile's text values written as
// supplicant lines), an interfaces file or a dhcpcd.conf rewritten with fixed static
// and DHCP settings. A parsed command holds no value that could leave its line, and
// every rewrite ends its lines with a newline and holds no empty line.

#include <cstdlib>
#include <cstring>
#include <string>

#include "configuration/configuration_options.h"
#include "configuration/interfaces_file.h"
#include "configuration/supplicant_profiles.h"
#include "core/utilities.h"
#include "fuzz_support.h"

namespace {

const char* INTERFACES = "auto lo\niface lo inet loopback\niface eth0 inet dhcp\n  mtu 1400\niface wlan0 inet dhcp\n";
const char* DHCPCD = "hostname\ninterface eth0\nstatic ip_address=10.0.0.2/8\nstatic routers=10.0.0.1\n";

void checkLines(const std::string& content) {
    FUZZ_CHECK(content.empty() || content.back() == '\n');
    FUZZ_CHECK(content.find("\n\n") == std::string::npos);
    FUZZ_CHECK(content.empty() || content.front() != '\n');
}

void rewriteBoth(const std::string& interfaces, const std::string& dhcpcd, const IPSettings& settings) {
    std::string content;
    if (rewriteInterfacesText(&content, interfaces, settings, "10.77.9.2") == 0) checkLines(content);
    content.clear();
    if (rewriteDhcpcdText(&content, dhcpcd, settings) == 0) checkLines(content);
}

void checkProfileValue(const char* token, const char* value) {
    if (value == nullptr) return;
    std::string line;
    if (fileWriteLineText(&line, token, value, false) != 0) return;
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    FUZZ_CHECK(!hasControlBytes(line.substr(0, line.size() - 1).c_str()));
}

void parseCommand(const std::string& text) {
    auto* options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
    if (options == nullptr) return;
    int result = getConfigurationOptions(options, true, text.c_str());
    if (result == 0 && options->IPSettings != nullptr) {
        const IPSettings& s = *options->IPSettings;
        for (const char* address : {s.address, s.gateway, s.dnsServer1, s.dnsServer2}) {
            FUZZ_CHECK(address == nullptr || isIPv4OrIPv6Address(address));
        }
        FUZZ_CHECK(s.netmask == nullptr || netmaskPrefixLength(s.netmask, s.address) >= 0);
        FUZZ_CHECK(s.dhcp == 0 || s.dhcp == 1);
        if (s.key != nullptr) rewriteBoth(INTERFACES, DHCPCD, s);
    }
    if (result == 0 && options->wifiProfile != nullptr) {
        const WiFiProfileOptions& p = *options->wifiProfile;
        FUZZ_CHECK(!hasControlBytes(p.networkVerificationTarget));
        FUZZ_CHECK(!hasControlBytes(p.psk));
        checkProfileValue("ssid=", p.ssid);
        checkProfileValue("identity=", p.identity);
        checkProfileValue("password=", p.password);
    }
    if (result == 0 && options->accessPoint != nullptr) {
        FUZZ_CHECK(options->accessPoint->bssid == nullptr || isBssidText(options->accessPoint->bssid));
    }
    char* masked = maskConfigurationSecrets(text.c_str());
    std::free(masked);
    freeConfigurationOptions(&options);
    FUZZ_CHECK(options == nullptr);
}

IPSettings fixedSettings(int dhcp, char* key, char* address, char* netmask, char* gateway, char* dns) {
    IPSettings s{};
    s.key = key;
    s.dhcp = dhcp;
    s.address = address;
    s.netmask = netmask;
    s.gateway = gateway;
    s.dnsServer1 = dns;
    s.speedDuplexAuto = 0;
    s.mtu = -1;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte() % 3;
    std::string text(input.rest());
    if (choice == 0) {
        parseCommand(text);
        return 0;
    }
    char key[] = "eth0";
    char address[] = "10.77.1.50";
    char netmask[] = "255.255.255.0";
    char gateway[] = "10.77.1.1";
    char dns[] = "10.77.1.1";
    IPSettings staticSettings = fixedSettings(0, key, address, netmask, gateway, dns);
    IPSettings dhcpSettings = fixedSettings(1, key, nullptr, nullptr, nullptr, nullptr);
    if (choice == 1) {
        rewriteBoth(text, DHCPCD, staticSettings);
        rewriteBoth(text, DHCPCD, dhcpSettings);
    } else {
        rewriteBoth(INTERFACES, text, staticSettings);
        rewriteBoth(INTERFACES, text, dhcpSettings);
    }
    return 0;
}
