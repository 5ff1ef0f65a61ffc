#include "configuration/configuration_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configuration/configuration_platform.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"

namespace {

constexpr const char* DOT1X_WIRED_MARK = "_dot1xwired";

// The members whose values never reach the log.
constexpr const char* SECRET_MEMBERS[] = {"wep_key0", "psk", "password", "ca_cert",
                                          "client_cert", "private_key", "private_key_password"};

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }
const char* shownOrEmpty(const char* text) { return text != nullptr ? text : ""; }
const char* shownOrEmptyMark(const char* text) { return text != nullptr ? text : "(empty)"; }

bool isSecretMember(const char* key) {
    for (const char* secret : SECRET_MEMBERS) {
        if (std::strcmp(key, secret) == 0) return true;
    }
    return false;
}

// A deep copy of `value` with every secret member's value replaced.
json_t* maskedCopy(const json_t* value) {
    if (json_is_object(value)) {
        json_t* copy = json_object();
        const char* key;
        json_t* member;
        json_object_foreach(const_cast<json_t*>(value), key, member) {
            json_object_set_new(copy, key, isSecretMember(key) ? json_string(NOT_PRINTED) : maskedCopy(member));
        }
        return copy;
    }
    if (json_is_array(value)) {
        json_t* copy = json_array();
        size_t index;
        json_t* element;
        json_array_foreach(const_cast<json_t*>(value), index, element) { json_array_append_new(copy, maskedCopy(element)); }
        return copy;
    }
    return json_deep_copy(value);
}

// Logs `format` (one "%s" for the name, one for the value) with the value as compact JSON.
void logMemberDump(const char* format, const char* name, const json_t* value) {
    json_t* masked = maskedCopy(value);
    char* text = masked != nullptr ? json_dumps(masked, JSON_COMPACT | JSON_ENCODE_ANY | JSON_PRESERVE_ORDER) : nullptr;
    logPrint(0, format, name, text != nullptr ? text : "");
    std::free(text);
    json_decref(masked);
}

// Reads a text member into `*field` (freed first). False when it is not a string.
bool readText(char** field, const char* key, const json_t* value) {
    char* text = nullptr;
    if (getStringOption(&text, key, value) != 0) return false;
    std::free(*field);
    *field = text;
    return true;
}

// A verbose line of a member; secrets print as "(Not printed)".
void logVerboseText(bool verbose, const char* name, const char* label, const char* text, bool secret = false) {
    if (!verbose) return;
    char format[64];
    std::snprintf(format, sizeof format, "%%s: %s: %%s\n", label);
    logPrint(0, format, name, secret ? NOT_PRINTED : shown(text));
}

void logVerboseInt(bool verbose, const char* name, const char* label, long long number) {
    if (!verbose) return;
    char format[64];
    std::snprintf(format, sizeof format, "%%s: %s: %%lld\n", label);
    logPrint(0, format, name, number);
}

bool isIntegerValue(const json_t* value) { return json_is_integer(value); }

char* copyText(const char* text) {
    if (text == nullptr) return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr) logPrint(errno, "*copyText: malloc failed");
    return copy;
}

// ---- Checks of values that end up in system configuration files.

// A literal address, or absent.
bool addressAccepted(const char* name, const char* member, const char* text) {
    if (text == nullptr || isIPv4OrIPv6Address(text)) return true;
    logPrint(0, "*%s: %s value is not a literal address\n", name, member);
    return false;
}

void setIPDefaults(IPSettings* settings) {
    *settings = IPSettings{};
    settings->speedDuplexAuto = -1;
    settings->dhcp = 0;
    settings->mtu = -1;
}

void setProfileDefaults(WiFiProfileOptions* profile) {
    *profile = WiFiProfileOptions{};
    profile->wifiProfileId = -1;
    profile->hoppingGroupId = -1;
}

void setAccessPointDefaults(AccessPointOptions* accessPoint) {
    *accessPoint = AccessPointOptions{};
    accessPoint->channelFrequency = -1;
}

bool isOneOf(const char* text, std::initializer_list<const char*> values) {
    if (text == nullptr) return false;
    for (const char* value : values) {
        if (std::strcmp(text, value) == 0) return true;
    }
    return false;
}

// Reads one member of "configuration"; `required` fails a missing one.
bool readConfigurationMember(char** field, const char* name, const json_t* configuration, const char* member,
                             bool required) {
    const json_t* value = json_object_get(configuration, member);
    if (value == nullptr && !required) return true;
    if (value == nullptr || !readText(field, member, value)) {
        logPrint(0, "*%s: getStringOption failed at %s\n", name, member);
        return false;
    }
    return true;
}

// The members of "configuration" that the encryption method needs.
int readConfiguration(WiFiProfileOptions* profile, bool verbose, const json_t* configuration) {
    const char* name = "getWiFiProfileOptions";
    int result = 0;
    const char* method = profile->encryptionMethod;
    const char* authentication = profile->authenticationMethod;
    if (!readConfigurationMember(&profile->pmf, name, configuration, "pmf", false)) result = 1;
    if (json_object_get(configuration, "pmf") != nullptr) logVerboseText(verbose, name, "pmf", profile->pmf);
    if (isOneOf(method, {"wep-64", "wep-128", "wep-256"})) {
        if (!readConfigurationMember(&profile->wepKey0, name, configuration, "wep_key0", true)) {
            result = 1;
        } else if (profile->wepKey0 != nullptr && !isWepKeyLength(profile->wepKey0)) {
            logPrint(0, "*%s: wep_key0 value has a length the supplicant does not take\n", name);
            result = 1;
        }
        logVerboseText(verbose, name, "wep_key0", nullptr, true);
    } else if (isOneOf(method, {"wpa-psk", "wpa3-psk"})) {
        if (!readConfigurationMember(&profile->psk, name, configuration, "psk", true)) {
            result = 1;
        } else if (profile->psk != nullptr) {
            // Control bytes cannot be written in a psk; a quote with a comment character
            // only as the derived key, which SAE does not take.
            const char* psk = profile->psk;
            bool control = hasControlBytes(psk);
            bool quoteAndComment = std::strchr(psk, '"') != nullptr && std::strchr(psk, '#') != nullptr;
            bool sae = std::strcmp(method, "wpa3-psk") == 0;
            if (control || (quoteAndComment && sae)) {
                logPrint(0, "*%s: psk value cannot be written\n", name);
                result = 1;
            } else if (!isPskLength(psk, !sae)) {
                logPrint(0, "*%s: psk value has a length the supplicant does not take\n", name);
                result = 1;
            }
        }
        logVerboseText(verbose, name, "wpa-psk", nullptr, true);
    } else if (isOneOf(method, {"wpa-eap", "wpa3-eap"})) {
        if (!readConfigurationMember(&profile->identity, name, configuration, "identity", true)) result = 1;
        logVerboseText(verbose, name, "identity", profile->identity);
        if (isOneOf(authentication, {"eap-ttls", "peap"})) {
            if (!readConfigurationMember(&profile->password, name, configuration, "password", true)) result = 1;
            logVerboseText(verbose, name, "password", nullptr, true);
            if (!readConfigurationMember(&profile->phase2, name, configuration, "phase2", true)) result = 1;
            logVerboseText(verbose, name, "phase2", profile->phase2);
        }
        if (!readConfigurationMember(&profile->caCert, name, configuration, "ca_cert", false)) result = 1;
        logVerboseText(verbose, name, "ca_cert", nullptr, true);
        if (isOneOf(authentication, {"eap-tls"})) {
            if (!readConfigurationMember(&profile->clientCert, name, configuration, "client_cert", false)) result = 1;
            logVerboseText(verbose, name, "client_cert", nullptr, true);
            if (!readConfigurationMember(&profile->privateKey, name, configuration, "private_key", false)) result = 1;
            logVerboseText(verbose, name, "private_key", nullptr, true);
            if (!readConfigurationMember(&profile->privateKeyPassword, name, configuration, "private_key_password",
                                         false)) {
                result = 1;
            }
            logVerboseText(verbose, name, "private_key_password", nullptr, true);
        }
    } else if (isOneOf(method, {"IEEE8021X"})) {
        if (!readConfigurationMember(&profile->identity, name, configuration, "identity", true)) result = 1;
        logVerboseText(verbose, name, "identity", profile->identity);
        if (!readConfigurationMember(&profile->password, name, configuration, "password", true)) result = 1;
        logVerboseText(verbose, name, "password", nullptr, true);
    }
    return result;
}

}  // namespace

// ---- Value checks.

bool hasControlBytes(const char* text) {
    if (text == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f) return true;
    }
    return false;
}

int netmaskPrefixLength(const char* netmask, const char* address) {
    if (netmask == nullptr || netmask[0] == '\0') return -1;
    bool ipv6 = isIPv6Address(address);
    size_t digits = std::strspn(netmask, "0123456789");
    if (digits == std::strlen(netmask)) {
        if (digits > 3 || (digits > 1 && netmask[0] == '0')) return -1;
        int length = std::atoi(netmask);
        return length <= (ipv6 ? 128 : 32) ? length : -1;
    }
    struct in_addr mask4;
    if (ipv6 || inet_pton(AF_INET, netmask, &mask4) != 1) return -1;
    uint32_t mask = ntohl(mask4.s_addr);
    uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return -1;  // not contiguous
    int length = 0;
    while (mask != 0) {
        length += static_cast<int>(mask >> 31);
        mask <<= 1;
    }
    return length;
}

bool addressingWritable(const IPSettings& settings, const char* name) {
    const char* netmask = settings.netmask;
    if (netmask != nullptr && netmask[0] != '\0' && netmaskPrefixLength(netmask, settings.address) < 0) {
        logPrint(0, "*%s: netmask value is no prefix length of the address's family\n", name);
        return false;
    }
    if (settings.dhcp != 0) return true;
    struct Member {
        const char* member;
        const char* text;
    };
    for (const Member& m : {Member{"ip_address", settings.address}, Member{"gateway", settings.gateway}}) {
        if (m.text != nullptr && m.text[0] != '\0' && !isIPv4Address(m.text)) {
            logPrint(0, "*%s: %s value is not an IPv4 address, which static addressing needs\n", name, m.member);
            return false;
        }
    }
    return true;
}

bool isHexPsk(const char* psk) {
    return psk != nullptr && std::strlen(psk) == 64 && std::strspn(psk, "0123456789abcdefABCDEF") == 64;
}

bool isHexWepKey(const char* key) {
    if (key == nullptr) return false;
    size_t length = std::strlen(key);
    return (length == 10 || length == 26 || length == 32) && std::strspn(key, "0123456789abcdefABCDEF") == length;
}

bool isWepKeyLength(const char* key) {
    if (key == nullptr) return false;
    size_t length = std::strlen(key);
    return length == 5 || length == 13 || length == 16 || isHexWepKey(key);
}

bool isPskLength(const char* psk, bool hexAllowed) {
    if (psk == nullptr) return false;
    size_t length = std::strlen(psk);
    return (length >= PASSPHRASE_BYTES_MIN && length <= PASSPHRASE_BYTES_MAX) || (hexAllowed && isHexPsk(psk));
}

bool isBssidText(const char* bssid) {
    if (bssid == nullptr || std::strlen(bssid) != 17) return false;
    for (int i = 0; i < 17; ++i) {
        char c = bssid[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

char* maskConfigurationSecrets(const char* text) {
    if (text == nullptr) return nullptr;
    std::string out;
    std::string_view rest(text);
    while (!rest.empty()) {
        bool masked = false;
        if (rest.front() == '"') {
            for (const char* secret : SECRET_MEMBERS) {
                std::string quoted = std::string("\"") + secret + "\"";
                if (rest.substr(0, quoted.size()) != quoted) continue;
                size_t at = quoted.size();
                while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
                if (at >= rest.size() || rest[at] != ':') break;
                ++at;
                while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
                if (at >= rest.size() || rest[at] != '"') break;
                size_t end = at + 1;
                while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
                out.append(rest.substr(0, at));
                out.append("\"").append(NOT_PRINTED).append("\"");
                rest.remove_prefix(std::min(end + 1, rest.size()));
                masked = true;
                break;
            }
        }
        if (!masked) {
            out.push_back(rest.front());
            rest.remove_prefix(1);
        }
    }
    return strdup(out.c_str());
}

// ---- Parsers.

char* eap(const char* encryptionMethod, const char* authenticationMethod) {
    if (authenticationMethod == nullptr) return nullptr;
    if (isOneOf(encryptionMethod, {"wpa-eap", "wpa3-eap"})) {
        const char* derived = nullptr;
        if (std::strcmp(authenticationMethod, "eap-tls") == 0) derived = "TLS";
        if (std::strcmp(authenticationMethod, "eap-ttls") == 0) derived = "TTLS";
        if (std::strcmp(authenticationMethod, "peap") == 0) derived = "PEAP";
        if (std::strcmp(authenticationMethod, "leap") == 0) derived = "LEAP";
        return copyText(derived);
    }
    if (isOneOf(encryptionMethod, {"IEEE8021X"})) {
        std::string upper;
        for (const char* p = authenticationMethod; std::isalpha(static_cast<unsigned char>(*p)); ++p) {
            upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
        }
        return copyText(upper.c_str());
    }
    return nullptr;
}

int getAccessPointOptions(AccessPointOptions* accessPoint, bool verbose, const json_t* value) {
    const char* name = "getAccessPointOptions";
    setAccessPointDefaults(accessPoint);
    if (json_is_null(value)) return 0;
    int result = 0;
    const char* key;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(value), key, member) {
        if (std::strcmp(key, "bssid") == 0) {
            if (!readText(&accessPoint->bssid, key, member)) {
                logPrint(0, "*%s: getStringOption failed at %s\n", name, key);
                result = 1;
            } else if (accessPoint->bssid != nullptr && !isBssidText(accessPoint->bssid)) {
                logPrint(0, "*%s: bssid value is not six hex pairs\n", name);
                result = 1;
            }
            logVerboseText(verbose, name, "bssid", accessPoint->bssid);
        } else if (std::strcmp(key, "band") == 0) {
            if (!readText(&accessPoint->band, key, member)) {
                logPrint(0, "*%s: getStringOption failed at %s\n", name, key);
                result = 1;
            }
            logVerboseText(verbose, name, "band", accessPoint->band);
        } else if (std::strcmp(key, "channel_frequency") == 0) {
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: frequency value is not an integer\n", name);
                result = 1;
            } else {
                accessPoint->channelFrequency = static_cast<int32_t>(json_integer_value(member));
            }
            logVerboseInt(verbose, name, "frequency", accessPoint->channelFrequency);
        }
    }
    if (accessPoint->channelFrequency > 0 && accessPoint->band != nullptr) {
        logPrint(0, "*%s: Error: both frequency (%d) and band (%s) defined\n", name, accessPoint->channelFrequency,
                 accessPoint->band);
    }
    return result;
}

int getIPSettings(IPSettings** slot, const char* key, bool verbose, const json_t* value) {
    const char* name = "getIPSettings";
    auto* settings = static_cast<IPSettings*>(std::malloc(sizeof(IPSettings)));
    if (settings == nullptr) {
        logPrint(errno, "*getIPSettings: malloc failed");
        return 1;
    }
    setIPDefaults(settings);
    *slot = settings;
    int result = 0;
    settings->key = copyText(key);
    if (key != nullptr && settings->key == nullptr) result = 1;
    struct TextMember {
        const char* member;
        char** field;
        bool address;
    };
    const TextMember texts[] = {
        {"ip_address", &settings->address, true},     {"netmask", &settings->netmask, false},
        {"gateway", &settings->gateway, true},        {"speed", &settings->speed, false},
        {"duplex", &settings->duplex, false},         {"dns_server1", &settings->dnsServer1, true},
        {"dns_server2", &settings->dnsServer2, true}, {"mac", &settings->mac, false},
    };
    struct IntMember {
        const char* member;
        int32_t* field;
        const char* failure;
        const char* label;
    };
    const IntMember integers[] = {
        {"speed_duplex_is_auto", &settings->speedDuplexAuto, "*%s: speedDuplexAuto value is not an integer: %s\n",
         "speed_duplex_auto"},
        {"dhcp", &settings->dhcp, "*%s: dhcp value is not an integer: %s\n", "dhcp"},
        {"mtu", &settings->mtu, "*%s: mtu value is not an integer: %s\n", "mtu"},
    };
    const char* memberKey;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(value), memberKey, member) {
        for (const TextMember& text : texts) {
            if (std::strcmp(memberKey, text.member) != 0) continue;
            if (!readText(text.field, text.member, member)) {
                logPrint(0, "*%s: getStringOption failed: %s\n", name, text.member);
                result = 1;
            } else if (text.address && !addressAccepted(name, text.member, *text.field)) {
                result = 1;
            }
            logVerboseText(verbose, name, text.member, *text.field);
        }
        for (const IntMember& integer : integers) {
            if (std::strcmp(memberKey, integer.member) != 0) continue;
            if (!isIntegerValue(member)) {
                logMemberDump(integer.failure, name, member);
                result = 1;
            } else {
                *integer.field = static_cast<int32_t>(json_integer_value(member));
            }
            logVerboseInt(verbose, name, integer.label, *integer.field);
        }
    }
    if (settings->dhcp != 0 && settings->dhcp != 1) {
        logPrint(0, "*%s: dhcp value is neither 0 nor 1: %d\n", name, settings->dhcp);
        result = 1;
    } else if (!addressingWritable(*settings, name)) {
        result = 1;
    }
    if (settings->dhcp == 0 && (settings->address == nullptr || settings->netmask == nullptr ||
                                settings->gateway == nullptr ||
                                (settings->dnsServer1 == nullptr && settings->dnsServer2 == nullptr))) {
        logPrint(0,
                 "*%s: DHCP is static but not all options configured: address: %s, netmask: %s, gateway: %s, "
                 "dnsServer1: %s, dnsServer2: %s\n",
                 name, shownOrEmptyMark(settings->address), shownOrEmptyMark(settings->netmask),
                 shownOrEmptyMark(settings->gateway), shownOrEmptyMark(settings->dnsServer1),
                 shownOrEmptyMark(settings->dnsServer2));
        result = 1;
    }
    return result;
}

int getWiFiProfileOptions(WiFiProfileOptions* profile, const char* key, bool verbose, const json_t* value) {
    const char* name = "getWiFiProfileOptions";
    setProfileDefaults(profile);
    if (key == nullptr) return 1;
    profile->key = copyText(key);
    if (profile->key == nullptr) {
        logPrint(errno, "*getWiFiProfileOptions: calloc failed");
        return 1;
    }
    if (json_is_null(value)) return 0;
    const json_t* encryption = json_object_get(value, "encryption_method");
    if (encryption == nullptr) {
        logPrint(0, "*%s: json_object_get failed to get encryption method\n", name);
        return 1;
    }
    if (!readText(&profile->encryptionMethod, "encryption_method", encryption)) {
        logPrint(0, "*%s: getStringOption failed: %s\n", name, "encryption_method");
        return 1;
    }
    logVerboseText(verbose, name, "encryption_method", profile->encryptionMethod);
    const json_t* authentication = json_object_get(value, "authentication_method");
    if (authentication == nullptr) {
        logPrint(0, "*%s: json_object_get failed to get authentication method\n", name);
        return 1;
    }
    if (!json_is_null(authentication) &&
        !readText(&profile->authenticationMethod, "authentication_method", authentication)) {
        logPrint(0, "*%s: getStringOption failed: %s\n", name, "authentication_method");
        return 1;
    }
    logVerboseText(verbose, name, "authentication_method", profile->authenticationMethod);
    int result = 0;
    const char* memberKey;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(value), memberKey, member) {
        if (std::strcmp(memberKey, "id") == 0) {
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: id value is not an integer\n", name);
                result = 1;
            } else if (json_integer_value(member) < 0 || json_integer_value(member) > INT32_MAX) {
                logPrint(0, "*%s: id value is negative (%d)\n", name, static_cast<int>(json_integer_value(member)));
                result = 1;
            } else {
                profile->wifiProfileId = static_cast<int32_t>(json_integer_value(member));
            }
            logVerboseInt(verbose, name, "id", profile->wifiProfileId);
        } else if (std::strcmp(memberKey, "wifi_profile_version") == 0) {
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: version value is not an integer\n", name);
                result = 1;
            } else {
                profile->wifiProfileVersion = static_cast<uint64_t>(json_integer_value(member));
            }
            if (verbose) {
                logPrint(0, "%s: version: %llu\n", name, static_cast<unsigned long long>(profile->wifiProfileVersion));
            }
        } else if (std::strcmp(memberKey, "ssid") == 0) {
            if (!readText(&profile->ssid, memberKey, member)) {
                logPrint(0, "*%s: getStringOption failed at %s\n", name, memberKey);
                result = 1;
            }
            if (profile->ssid != nullptr && std::strlen(profile->ssid) > SSID_BYTES_MAX) {
                logPrint(0, "*%s: ssid value longer than %d bytes\n", name, static_cast<int>(SSID_BYTES_MAX));
                result = 1;
            }
            profile->wiredDot1x = profile->ssid != nullptr && std::strstr(profile->ssid, DOT1X_WIRED_MARK) != nullptr;
            logVerboseText(verbose, name, "ssid", profile->ssid);
            logVerboseText(verbose, name, "wiredDot1x", profile->wiredDot1x ? "true" : "false");
        } else if (std::strcmp(memberKey, "configuration") == 0) {
            if (!json_is_object(member)) {
                logPrint(0, "%s: configuration value is not an object\n", name);
            } else if (readConfiguration(profile, verbose, member) != 0) {
                result = 1;
            }
        } else if (std::strcmp(memberKey, "access_point") == 0) {
            if (!json_is_object(member) && !json_is_null(member)) continue;
            freeAccessPointOptions(&profile->accessPoint);
            profile->accessPoint = static_cast<AccessPointOptions*>(std::calloc(1, sizeof(AccessPointOptions)));
            if (profile->accessPoint == nullptr) {
                logPrint(errno, "*getWiFiProfileOptions: calloc failed");
                result = 1;
            } else if (getAccessPointOptions(profile->accessPoint, verbose, member) != 0) {
                logMemberDump("*%s: getAccessPointOptions failed: %s\n", name, member);
                result = 1;
            }
        } else if (std::strcmp(memberKey, "network_verification_type") == 0) {
            if (json_is_null(member)) {
                profile->networkVerificationType = 0;
            } else if (!isIntegerValue(member)) {
                logPrint(0, "*%s: network_connectivity_type value is not an integer\n", name);
                result = 1;
            } else {
                profile->networkVerificationType = static_cast<int32_t>(json_integer_value(member));
            }
        } else if (std::strcmp(memberKey, "network_verification_target") == 0) {
            if (json_is_null(member)) continue;
            if (!readText(&profile->networkVerificationTarget, memberKey, member)) {
                logPrint(0, "*%s: getStringOption failed at %s\n", name, memberKey);
            } else if (hasControlBytes(profile->networkVerificationTarget)) {
                logPrint(0, "*%s: network_verification_target value holds control characters\n", name);
                result = 1;
            }
        }
    }
    profile->eap = eap(profile->encryptionMethod, profile->authenticationMethod);
    if (isOneOf(profile->encryptionMethod, {"wpa-eap", "wpa3-eap", "IEEE8021X"})) {
        if (profile->authenticationMethod == nullptr) {
            logPrint(0, "*%s: no authentication method for %s\n", name, profile->encryptionMethod);
            result = 1;
        }
        logVerboseText(verbose, name, "eap", profile->eap);
    }
    if ((profile->networkVerificationType != 0) != (profile->networkVerificationTarget != nullptr)) {
        logPrint(0, "*%s: error in network connectivity test (networkVerificationTarget != networkVerificationType)\n",
                 name);
        return 1;
    }
    return result;
}

int getWiFiHoppingGroupOptions(WiFiHoppingGroupOptions** slot, const char* key, bool verbose,
                               const json_t* value) {
    const char* name = "getWiFiHoppingGroupOptions";
    if (!json_is_object(value) && !json_is_null(value)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    auto* group = static_cast<WiFiHoppingGroupOptions*>(std::calloc(1, sizeof(WiFiHoppingGroupOptions)));
    if (group == nullptr) {
        logPrint(errno, "*getWiFiHoppingGroupOptions: calloc failed");
        return 1;
    }
    group->wifiHoppingGroupId = -1;
    group->wifiHoppingGroupInterval = -1;
    *slot = group;
    if (json_is_null(value)) return 0;
    int result = 0;
    const char* memberKey;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(value), memberKey, member) {
        if (std::strcmp(memberKey, "id") == 0) {
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: wifi hopping id value is not an integer\n", name);
                result = 1;
            } else if (json_integer_value(member) < 0 || json_integer_value(member) > INT32_MAX) {
                logPrint(0, "*%s: wifi hoping group id value is negative (%d)\n", name,
                         static_cast<int>(json_integer_value(member)));
                result = 1;
            } else {
                group->wifiHoppingGroupId = static_cast<int32_t>(json_integer_value(member));
            }
            logVerboseInt(verbose, name, "id", group->wifiHoppingGroupId);
        } else if (std::strcmp(memberKey, "name") == 0) {
            if (!readText(&group->wifiHoppingGroupName, memberKey, member)) {
                logPrint(0, "*%s: getStringOption failed at %s\n", name, memberKey);
                result = 1;
            }
            logVerboseText(verbose, name, "wifi hopping group name", group->wifiHoppingGroupName);
        } else if (std::strcmp(memberKey, "wifi_hopping_group_version") == 0) {
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: hopping group version is not an integer\n", name);
                result = 1;
            } else if (json_integer_value(member) == 0) {
                logPrint(0, "*%s: hopping group version is zero\n", name);
                result = 1;
            } else {
                group->wifiHoppingGroupVersion = static_cast<uint64_t>(json_integer_value(member));
            }
            if (verbose) {
                logPrint(0, "%s: version: %llu\n", name,
                         static_cast<unsigned long long>(group->wifiHoppingGroupVersion));
            }
        } else if (std::strcmp(memberKey, "interval_minutes") == 0) {
            if (json_is_null(member)) continue;
            if (!isIntegerValue(member)) {
                logPrint(0, "*%s: hopping group interval is not an integer\n", name);
                result = 1;
            } else {
                group->wifiHoppingGroupInterval = static_cast<int32_t>(json_integer_value(member));
            }
            logVerboseInt(verbose, name, "hopping groupd interval", group->wifiHoppingGroupInterval);
        } else if (std::strcmp(memberKey, "wifi_profiles") == 0) {
            if (!json_is_array(member)) continue;
            size_t index;
            json_t* element;
            json_array_foreach(member, index, element) {
                if (index >= static_cast<size_t>(WIFI_HOPPING_GROUP_PROFILES_MAX)) {
                    logPrint(0, "*%s: hopping group has more than the maximum (%d) wifi profiles\n", name,
                             WIFI_HOPPING_GROUP_PROFILES_MAX);
                    result = 1;
                    break;
                }
                ++group->profileCount;
                if (!json_is_object(element) && !json_is_null(element)) {
                    logPrint(0, "*%s: invalid json object\n", "getWiFiProfileOptions");
                    logMemberDump("*%s: getWiFiProfileOptions failed: %s\n", name, member);
                    result = 1;
                    continue;
                }
                auto* profile = static_cast<WiFiProfileOptions*>(std::calloc(1, sizeof(WiFiProfileOptions)));
                if (profile == nullptr) {
                    logPrint(errno, "*getWiFiProfileOptions: calloc failed");
                    result = 1;
                    continue;
                }
                group->profiles[index] = profile;
                if (getWiFiProfileOptions(profile, key, verbose, element) != 0) {
                    logMemberDump("*%s: getWiFiProfileOptions failed: %s\n", name, element);
                    result = 1;
                }
            }
        }
    }
    return result;
}

int getConfigurationOptions(ConfigurationOptions* options, bool verbose, const char* configurationJsonString) {
    const char* name = "getConfigurationOptions";
    *options = ConfigurationOptions{};
    options->bringUp = 1;
    json_error_t error;
    json_t* root = json_loads(configurationJsonString != nullptr ? configurationJsonString : "", 0, &error);
    if (root == nullptr) {
        char* masked = maskConfigurationSecrets(configurationJsonString != nullptr ? configurationJsonString : "");
        logPrint(0, "*%s: json_loads failed: (line %d: %s, configurationJsonString: %s)\n", name, error.line,
                 error.text, masked != nullptr ? masked : "");
        std::free(masked);
        return 1;
    }
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        json_decref(root);
        return 1;
    }
    if (verbose) {
        json_t* masked = maskedCopy(root);
        char* text = masked != nullptr ? json_dumps(masked, JSON_COMPACT | JSON_PRESERVE_ORDER) : nullptr;
        logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, text != nullptr ? text : "");
        std::free(text);
        json_decref(masked);
    }
    const json_t* keyValue = json_object_get(root, "key");
    if (keyValue == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "*%s: json_object_get failed to get key\n", name);
        json_decref(root);
        return 1;
    }
    if (!readText(&options->key, "key", keyValue)) {
        logPrint(0, "*%s: getStringOption failed: %s\n", name, "key");
        json_decref(root);
        return 1;
    }
    logVerboseText(verbose, name, "key", options->key);
    int result = 0;
    const char* memberKey;
    json_t* member;
    json_object_foreach(root, memberKey, member) {
        if (std::strcmp(memberKey, "ip_settings") == 0) {
            if (!json_is_object(member)) {
                logPrint(0, "*%s: ip_settings value is not an object\n", name);
                result = 1;
                continue;
            }
            freeIPSettings(&options->IPSettings);
            if (getIPSettings(&options->IPSettings, options->key, verbose, member) != 0) {
                logMemberDump("*%s: getIPSettings failed: %s\n", name, member);
                result = 1;
            }
        } else if (std::strcmp(memberKey, "wifi_profile") == 0) {
            if (!json_is_object(member) && !json_is_null(member)) {
                logPrint(0, "*%s: wifi_profile value is not an object or null\n", name);
                result = 1;
                continue;
            }
            if (json_is_null(member)) options->bringUp = 0;
            freeWiFiProfileOptions(&options->wifiProfile);
            options->wifiProfile = static_cast<WiFiProfileOptions*>(std::calloc(1, sizeof(WiFiProfileOptions)));
            if (options->wifiProfile == nullptr) {
                logPrint(errno, "*getConfigurationOptions: calloc failed");
                result = 1;
            } else if (getWiFiProfileOptions(options->wifiProfile, options->key, verbose, member) != 0) {
                logMemberDump("*%s: getWiFiProfileOptions failed: %s\n", name, member);
                result = 1;
            }
        } else if (std::strcmp(memberKey, "access_point") == 0) {
            if (!json_is_object(member) && !json_is_null(member)) continue;
            if (json_is_null(member)) options->bringUp = 0;
            freeAccessPointOptions(&options->accessPoint);
            options->accessPoint = static_cast<AccessPointOptions*>(std::calloc(1, sizeof(AccessPointOptions)));
            if (options->accessPoint == nullptr) {
                logPrint(errno, "*getConfigurationOptions: calloc failed");
                result = 1;
            } else if (getAccessPointOptions(options->accessPoint, verbose, member) != 0) {
                logMemberDump("*%s: getAccessPointOptions failed: %s\n", name, member);
                result = 1;
            }
        } else if (std::strcmp(memberKey, "wifi_hopping_group") == 0) {
            if (!json_is_object(member) && !json_is_null(member)) {
                logPrint(0, "%s: wifi_hopping_group value is not an object\n", name);
                result = 1;
                continue;
            }
            if (json_is_null(member)) options->bringUp = 0;
            if (getWiFiHoppingGroupOptions(&options->wifiHoppingGroup, options->key, verbose, member) != 0) {
                logMemberDump("*%s: getWiFiHoppingGroupOptions failed: %s\n", name, member);
                result = 1;
            }
        }
    }
    json_decref(root);
    return result;
}

// ---- The stored WiFi command.

int initializeConfigurationOptionsFromPath(ConfigurationOptions** slot, bool verbose,
                                           GlobalThreadState* globalThreadState, const char* path) {
    const char* name = "initializeConfigurationOptionsFromFile";
    if (!fileExists(path)) return -1;
    if (verbose) logPrint(0, "%s: %s file found. Initializing wifi hopping groups\n", name, path);
    json_t* root = nullptr;
    json_error_t error;
    {
        LockGuard guard(&globalThreadState->interfaceConfigurationMutex, agentStopCheck(globalThreadState, name), name,
                        __LINE__, MUTEX_NAME);
        if (!guard.held()) return -2;
        root = loadJsonStateFile(path, name, &error);
        if (guard.unlock() != 0) {
            json_decref(root);
            return -2;
        }
    }
    if (root == nullptr) {
        logPrint(0, "*%s: error line %d: %s\n", name, error.line, error.text);
        logPrint(0, "*%s: json_load_file failed\n", name);
        return -2;
    }
    char* text = json_dumps(root, JSON_COMPACT | JSON_ENCODE_ANY | JSON_PRESERVE_ORDER);
    json_decref(root);
    if (text == nullptr) {
        logPrint(0, "*%s: json_dumps failed\n", name);
        return -2;
    }
    auto* options = static_cast<ConfigurationOptions*>(std::calloc(1, sizeof(ConfigurationOptions)));
    if (options == nullptr) {
        logPrint(errno, "*initializeConfigurationOptionsFromFile: malloc failed");
        std::free(text);
        return -2;
    }
    *slot = options;
    if (getConfigurationOptions(options, verbose, text) != 0) {
        logPrint(LOG_LEVEL_VERBOSE, "*%s: getConfigurationOptions failed\n", name);
    }
    std::free(text);
    return 0;
}

int initializeConfigurationOptionsFromFile(ConfigurationOptions** slot, bool verbose,
                                           GlobalThreadState* globalThreadState) {
    return initializeConfigurationOptionsFromPath(slot, verbose, globalThreadState,
                                                  systemFilePath(WIFI_HOPPING_GROUP_FILE).c_str());
}

void printHoppingGroupOptions(const WiFiHoppingGroupOptions* group) {
    if (group == nullptr) return;
    const char* name = "printHoppingGroupOptions";
    logPrint(0, "%s: wifiHoppingGroupId:       %d\n", name, group->wifiHoppingGroupId);
    logPrint(0, "%s: wifiHoppingGroupName:     %s\n", name, shownOrEmpty(group->wifiHoppingGroupName));
    logPrint(0, "%s: wifiHoppingGroupVesion:   %llu\n", name,
             static_cast<unsigned long long>(group->wifiHoppingGroupVersion));
    logPrint(0, "%s: wifiHoppingGroupInterval: %d\n", name, group->wifiHoppingGroupInterval);
    for (const WiFiProfileOptions* profile : group->profiles) {
        if (profile == nullptr) break;
        logPrint(0, "%s: wifiProfileId: %d\n", "printWiFiProfileOptions", profile->wifiProfileId);
        logPrint(0, "%s: wifiProfileVersion: %llu\n", "printWiFiProfileOptions",
                 static_cast<unsigned long long>(profile->wifiProfileVersion));
        logPrint(0, "%s: ssid: %s\n", "printWiFiProfileOptions", shownOrEmpty(profile->ssid));
    }
}

// ---- Release.

void freeAccessPointOptions(AccessPointOptions** accessPoint) {
    if (accessPoint == nullptr || *accessPoint == nullptr) return;
    std::free((*accessPoint)->bssid);
    std::free((*accessPoint)->band);
    std::free(*accessPoint);
    *accessPoint = nullptr;
}

void freeIPSettings(IPSettings** settings) {
    if (settings == nullptr || *settings == nullptr) return;
    IPSettings* s = *settings;
    for (char* text : {s->key, s->address, s->netmask, s->gateway, s->speed, s->duplex, s->dnsServer1, s->dnsServer2,
                       s->mac}) {
        std::free(text);
    }
    std::free(s);
    *settings = nullptr;
}

void freeWiFiProfileOptions(WiFiProfileOptions** profile) {
    if (profile == nullptr || *profile == nullptr) return;
    WiFiProfileOptions* p = *profile;
    for (char* text : {p->key, p->ssid, p->authenticationMethod, p->encryptionMethod, p->wepKey0, p->psk, p->eap,
                       p->identity, p->password, p->caCert, p->clientCert, p->privateKey, p->privateKeyPassword,
                       p->phase2, p->pmf, p->networkVerificationTarget}) {
        std::free(text);
    }
    freeAccessPointOptions(&p->accessPoint);
    std::free(p);
    *profile = nullptr;
}

namespace {
void freeHoppingGroup(WiFiHoppingGroupOptions** group) {
    if (*group == nullptr) return;
    std::free((*group)->wifiHoppingGroupName);
    for (WiFiProfileOptions*& profile : (*group)->profiles) freeWiFiProfileOptions(&profile);
    std::free(*group);
    *group = nullptr;
}
}  // namespace

void freeConfigurationOptions(ConfigurationOptions** options) {
    if (options == nullptr || *options == nullptr) return;
    ConfigurationOptions* o = *options;
    std::free(o->key);
    freeIPSettings(&o->IPSettings);
    freeWiFiProfileOptions(&o->wifiProfile);
    freeAccessPointOptions(&o->accessPoint);
    freeHoppingGroup(&o->wifiHoppingGroup);
    std::free(o);
    *options = nullptr;
}
