// The metadata readers of the live WiFi profile file and the configuration-state
// member appenders: the input is cut at its NULs into a profile file and texts that
// the appenders put into one fragment. Values stay within their bounds and the
// fragment stays valid JSON, whatever the texts hold. The readers are handed the
// profile's text in place of the file (each reads it whole again, six times a run).

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "configuration/wifi_profile_file.h"
#include "fuzz_support.h"
#include "interfaces/configuration_state.h"

namespace {

// The profile text of the run, read as the file would be.
std::string g_profile;

bool readProfile(std::string* text) {
    *text = g_profile;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    std::vector<std::string> pieces = fuzzPieces(input.rest());
    const std::string& profile = g_profile = pieces.empty() ? std::string() : pieces[0];

    static const char* const KEYS[] = {"id", "version", "wifi_hopping_group_version", "wifi_hopping_group_id",
                                       "network_verification_type", "network_verification_target"};
    for (const char* key : KEYS) {
        std::string value;
        if (profileMetadataValue(profile, key, (choice & 1) != 0, &value) == ProfileValue::Found) {
            FUZZ_CHECK(value.size() <= WIFI_PROFILE_VALUE_MAX);
            FUZZ_CHECK(value.find('\n') == std::string::npos);
        }
    }

    setWiFiProfileReader(readProfile);
    // Any value strictly inside the 32-bit limits may come back: readers take a value
    // below -1 as a failure, so a negative id in a broken file is reported as such.
    int id = getWiFiProfileId();
    FUZZ_CHECK(id > -2147483647 - 1 && id < 2147483647);
    int groupId = getHoppingGroupId();
    FUZZ_CHECK(groupId > -2147483647 - 1 && groupId < 2147483647);
    getWiFiProfileVersion();
    getWiFiHoppingGroupVersion();
    int type = 0;
    getNetworkVerificationType(&type);
    char* target = nullptr;
    if (getNetworkVerificationTarget(&target) == 0) {
        FUZZ_CHECK(target != nullptr && std::strlen(target) <= WIFI_PROFILE_VALUE_MAX);
        FUZZ_CHECK(std::strchr(target, '\n') == nullptr);
        std::free(target);
    } else {
        FUZZ_CHECK(target == nullptr);
    }
    setWiFiProfileReader(nullptr);

    char fragment[CONFIGURATION_FRAGMENT_SIZE] = "";
    static const char* const NAMES[] = {"ssid", "bssid", "protocol", "gateway", "dns_server1"};
    for (size_t i = 1; i < pieces.size() && i < 40; ++i) {
        const char* name = NAMES[i % 5];
        switch ((choice >> (i % 4)) & 3) {
            case 0:
                copy2InterfaceStr(fragment, name, pieces[i].c_str(), true);
                break;
            case 1:
                copy2InterfaceStr(fragment, name, nullptr, true);
                break;
            case 2:
                copy2InterfaceInt(fragment, name, static_cast<int>(pieces[i].size()) - 300);
                break;
            default:
                copy2InterfaceDouble(fragment, name, std::strtod(pieces[i].c_str(), nullptr));
                break;
        }
        FUZZ_CHECK(fuzzTerminated(fragment, sizeof fragment));
    }
    std::string object = fragment[0] == ',' ? "{" + std::string(fragment + 1) + "}" : "{}";
    json_t* parsed = json_loads(object.c_str(), 0, nullptr);
    FUZZ_CHECK(parsed != nullptr);
    json_decref(parsed);
    return 0;
}
