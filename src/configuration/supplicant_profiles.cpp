#include "configuration/supplicant_profiles.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "core/file_rewrite.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"

namespace {

constexpr const char* BAND_2_4 = "2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484";
constexpr const char* BAND_5_0 =
    "5180 5200 5220 5240 5260 5280 5300 5320 5500 5520 5540 5560 5580 5600 5620 5640 5660 5680 5700 5720 5745 5765 "
    "5785 5805 5825";
constexpr int BAND_6_0_FIRST = 5955;
constexpr int BAND_6_0_LAST = 7115;
constexpr int BAND_6_0_STEP = 20;
constexpr int PSK_ROUNDS = 4096;
constexpr int PSK_BYTES = 32;

bool present(const char* text) { return text != nullptr && text[0] != '\0'; }

bool isMethod(const char* method, const char* expected) { return method != nullptr && std::strcmp(method, expected) == 0; }

std::string hexOf(const unsigned char* bytes, size_t length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(DIGITS[bytes[i] >> 4]);
        hex.push_back(DIGITS[bytes[i] & 0x0f]);
    }
    return hex;
}

bool needsHexForm(const char* value) { return value != nullptr && (std::strchr(value, '"') != nullptr || hasControlBytes(value)); }

std::string band6Frequencies() {
    std::string list;
    for (int frequency = BAND_6_0_FIRST; frequency <= BAND_6_0_LAST; frequency += BAND_6_0_STEP) {
        if (!list.empty()) list.push_back(' ');
        list += std::to_string(frequency);
    }
    return list;
}

// Builds one line into `newLine`; `shownLine` is what the log may show of it.
int buildLine(char* newLine, const char* token, const char* value, bool quote, const char* callerName,
              bool secret) {
    const char* text = value != nullptr ? value : "";
    int length = quote ? std::snprintf(newLine, NEW_LINE_SIZE, "%s\"%s\"", token, text)
                       : std::snprintf(newLine, NEW_LINE_SIZE, "%s%s", token, text);
    if (length < 0) {
        logPrint(0, "*%s: snprintf failed writing newLine on %s\n", callerName, token);
        return 1;
    }
    if (length > FILE_LINE_MAX_LENGTH) {
        std::string shown = secret ? std::string(token) + NOT_PRINTED : std::string(newLine);
        logPrint(0,
                 "*%s: snprintf tried to write line \"%s\" (length: %d > FILE_LINE_MAX_LENGTH:%d) bytes to newLine for "
                 "token \"%s\"\n",
                 callerName, shown.c_str(), length, static_cast<int>(NEW_LINE_SIZE), token);
        newLine[0] = '\0';
        return 1;
    }
    return 0;
}

int appendLine(std::string* file, const char* token, const char* value, bool quote, const char* callerName,
               bool secret) {
    char newLine[NEW_LINE_SIZE];
    if (buildLine(newLine, token, value, quote, callerName, secret) != 0) return 1;
    file->append(newLine).push_back('\n');
    return 0;
}

}  // namespace

bool ssidWritable(const char* ssid, const char* callerName) {
    if (ssid == nullptr || std::strlen(ssid) <= SSID_BYTES_MAX) return true;
    logPrint(0, "*%s: ssid refused: longer than %d bytes\n", callerName, static_cast<int>(SSID_BYTES_MAX));
    return false;
}

int fileWriteLinePsk(std::string* file, const WiFiProfileOptions* profile, bool sae) {
    const char* name = "modifyWiFiProfile";
    const char* psk = profile->psk;
    if (hasControlBytes(psk)) {
        logPrint(0, "*%s: psk refused: control characters\n", name);
        return 1;
    }
    if (!isPskLength(psk, !sae)) {
        logPrint(0, "*%s: psk refused: a length the supplicant does not take\n", name);
        return 1;
    }
    // 64 hex digits are the key itself, which the supplicant reads only unquoted.
    if (isHexPsk(psk)) return appendLine(file, "psk=", psk, false, "getNewLineStr", true);
    if (psk != nullptr && std::strchr(psk, '"') != nullptr && std::strchr(psk, '#') != nullptr) {
        if (sae) {
            logPrint(0, "*%s: psk refused for SAE: quote and comment characters\n", name);
            return 1;
        }
        const char* ssid = profile->ssid != nullptr ? profile->ssid : "";
        unsigned char key[PSK_BYTES];
        if (PKCS5_PBKDF2_HMAC_SHA1(psk, static_cast<int>(std::strlen(psk)), reinterpret_cast<const unsigned char*>(ssid),
                                   static_cast<int>(std::strlen(ssid)), PSK_ROUNDS, PSK_BYTES, key) != 1) {
            logPrint(0, "*%s: psk derivation failed\n", name);
            return 1;
        }
        return appendLine(file, "psk=", hexOf(key, sizeof key).c_str(), false, "fileWriteLineStr", true);
    }
    return appendLine(file, "psk=", psk, true, "getNewLineStr", true);
}

namespace {

void removeTemporary(const std::string& finalName, const char* failureText) {
    std::string temporary = temporaryPath(systemFilePath(finalName.c_str()).c_str());
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) logPrint(errno, "%s", failureText);
}

}  // namespace

bool supplicantFileNames(SupplicantFileSet* files, const char* infix, const char* callerName) {
    struct Name {
        std::string* target;
        const char* base;
        const char* extension;
    };
    const Name names[] = {{&files->profile, FILE_WPA_SUPPLICANT_BASE, "conf"},
                          {&files->caCert, FILE_WPA_SUPPLICANT_CA_CERT, "pem"},
                          {&files->clientCert, FILE_WPA_SUPPLICANT_CLIENT_CERT, "pem"},
                          {&files->privateKey, FILE_WPA_SUPPLICANT_PRIVATE_KEY, "key"}};
    for (const Name& n : names) {
        *n.target = std::string(n.base) + infix + "." + n.extension;
        // The temporary's name is the longest: it must fit as well.
        size_t length = n.target->size() + std::strlen(".temp");
        if (length >= FILE_NAME_SIZE) {
            logPrint(0, "*%s: snprintf tried to write %d bytes to \"%s%s.%s\" file name\n", callerName,
                     static_cast<int>(length), n.base, infix, n.extension);
            return false;
        }
    }
    return true;
}

int getNewLineStr(char* newLine, const char* token, const char* value, bool quote) {
    return buildLine(newLine, token, value, quote, "getNewLineStr", false);
}

int fileWriteLineStr(std::string* file, const char* token, const char* value, bool quote) {
    return appendLine(file, token, value, quote, "getNewLineStr", false);
}

int fileWriteLineInt(std::string* file, const char* token, int32_t value) {
    return appendLine(file, token, std::to_string(value).c_str(), false, "getNewLineInt", false);
}

int fileWriteLineUint64(std::string* file, const char* token, uint64_t value) {
    return appendLine(file, token, std::to_string(value).c_str(), false, "getNewLineUint64", false);
}

int fileWriteLineText(std::string* file, const char* token, const char* value, bool secret) {
    if (needsHexForm(value)) {
        std::string hex = hexOf(reinterpret_cast<const unsigned char*>(value), std::strlen(value));
        return appendLine(file, token, hex.c_str(), false, "getNewLineStr", secret);
    }
    return appendLine(file, token, value, true, "getNewLineStr", secret);
}

int getFileExtension(char* extension, int index) {
    const char* name = "getFileExtension";
    if (index < 0) {
        logPrint(0, "*%s: invalid count: %d (< 0)\n", name, index);
        return 1;
    }
    int length = std::snprintf(extension, FILE_EXTENSION_SIZE, "_%02d", index);
    if (length < 0) {
        logPrint(0, "*%s: snprintf failed writing .temp file\n", name);
        return 1;
    }
    if (length > 3) {
        logPrint(0, "*%s: snprintf tried to write %d bytes to extension \"_%02d\"\n", name, length, index);
        return 1;
    }
    return 0;
}

int modifyWpaCertificateFile(const char* pem, const char* base, char* temporaryName, const char* extension,
                             const char* suffix) {
    const char* name = "modifyWpaCertificateFile";
    int length = std::snprintf(temporaryName, FILE_NAME_SIZE, "%s%s.%s.temp", base, suffix, extension);
    if (length < 0) {
        logPrint(0, "*%s: snprintf failed writing \"%s%s.%s.temp\" file\n", name, base, suffix, extension);
        return 1;
    }
    if (static_cast<size_t>(length) >= FILE_NAME_SIZE) {
        logPrint(0, "*%s: snprintf tried to write %d bytes to \"%s%s.%s.temp\" file name\n", name, length, base,
                 suffix, extension);
        return 1;
    }
    std::string finalName = std::string(base) + suffix + "." + extension;
    std::string path = systemFilePath(finalName.c_str());
    switch (writeTemporaryFile(path.c_str(), pem != nullptr ? pem : "", name, RewriteMode{true})) {
        case RewriteResult::Done:
            return 0;
        case RewriteResult::OpenFailed:
            logPrint(errno, "*modifyWpaCertificateFile: fopen failed");
            return 1;
        case RewriteResult::WriteFailed:
            logPrint(0, "*%s: error in writing cert: %s\n", name, finalName.c_str());
            return 1;
        default:
            logPrint(errno, "*modifyWpaCertificateFile: fclose failed");
            return 1;
    }
}

bool interfaceSupportsWPA3() {
    const char* name = "interfaceSupportsWPA3";
    const ConfigurationPlatform& platform = configurationPlatform();
    char output[COMMAND_RESULT_SIZE] = "";
    const char* iwCommand = "iw list | grep \"CCMP-256\"";
    if (platform.shellResult(iwCommand, output) != 0) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command: %s\n", name, __LINE__, iwCommand);
        logPrint(0, "*%s: interfaceSupportsWPA3 failed\n", "modifyWiFiProfile");
        return false;
    }
    if (std::strstr(output, "CCMP-256") != nullptr) return true;
    const char* usbCommand = "lsusb | grep \"MediaTek\"";
    output[0] = '\0';
    if (platform.shellResult(usbCommand, output) != 0) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command: %s\n", name, __LINE__, usbCommand);
        logPrint(0, "*%s: interfaceSupportsWPA3 failed\n", "modifyWiFiProfile");
        return false;
    }
    return std::strstr(output, "MediaTek") != nullptr;
}

int writeEapLines(std::string* file, const WiFiProfileOptions* profile, SupplicantFileSet* files,
                  const char* callerName) {
    int failed = 0;
    failed |= fileWriteLineStr(file, "eap=", profile->eap, false);
    failed |= fileWriteLineText(file, "identity=", profile->identity, false);
    const char* method = profile->authenticationMethod;
    if (isMethod(method, "eap-ttls") || isMethod(method, "peap")) {
        failed |= fileWriteLineText(file, "password=", profile->password, true);
        failed |= fileWriteLineText(file, "phase2=", profile->phase2, false);
    }
    // Certificates are written under the suffix-free base names of the set.
    auto certificate = [&](const char* pem, const std::string& finalName, bool* written) {
        if (failed != 0) return;
        std::string base = finalName.substr(0, finalName.rfind('.'));
        std::string extension = finalName.substr(finalName.rfind('.') + 1);
        char temporary[FILE_NAME_SIZE];
        if (modifyWpaCertificateFile(pem, base.c_str(), temporary, extension.c_str(), "") != 0) {
            logPrint(0, "*%s: modifyWpaCertificateFile failed: %s\n", callerName, temporary);
            failed = 1;
            return;
        }
        *written = true;
    };
    if (present(profile->caCert)) {
        failed |= fileWriteLineStr(file, "ca_cert=", files->caCert.c_str(), true);
        certificate(profile->caCert, files->caCert, &files->caWritten);
    }
    if (isMethod(method, "eap-tls")) {
        failed |= fileWriteLineText(file, "private_key_passwd=", profile->privateKeyPassword, true);
        failed |= fileWriteLineStr(file, "client_cert=", files->clientCert.c_str(), true);
        certificate(profile->clientCert, files->clientCert, &files->clientWritten);
        failed |= fileWriteLineStr(file, "private_key=", files->privateKey.c_str(), true);
        certificate(profile->privateKey, files->privateKey, &files->keyWritten);
    }
    return failed != 0 ? 1 : 0;
}

int commitSupplicantFiles(const std::string& content, SupplicantFileSet* files, bool failed,
                          const char* callerName) {
    std::string profilePath = systemFilePath(files->profile.c_str());
    if (!failed) {
        switch (writeTemporaryFile(profilePath.c_str(), content, callerName, RewriteMode{true})) {
            case RewriteResult::Done:
                break;
            case RewriteResult::OpenFailed: {
                std::string text = std::string("*") + callerName + ": fopen failed for " +
                                   files->profile.substr(files->profile.rfind('/') + 1) + ".temp";
                logPrint(errno, "%s", text.c_str());
                failed = true;
                break;
            }
            default: {
                std::string text = std::string("*") + callerName + ": fclose1 failed";
                logPrint(errno, "%s", text.c_str());
                failed = true;
                break;
            }
        }
    }
    if (!failed) {
        // Certificates first, the profile last: a failure leaves the profile in force.
        struct Step {
            const std::string* finalName;
            bool written;
        };
        const Step steps[] = {{&files->caCert, files->caWritten},
                              {&files->clientCert, files->clientWritten},
                              {&files->privateKey, files->keyWritten},
                              {&files->profile, true}};
        for (const Step& step : steps) {
            if (!step.written) continue;
            std::string path = systemFilePath(step.finalName->c_str());
            if (!commitTemporaryFile(path.c_str(), callerName)) {
                std::string text = std::string("*") + callerName + ": renaming \"" + temporaryPath(step.finalName->c_str()) +
                                   "\" failed";
                logPrint(errno, "%s", text.c_str());
                failed = true;
                break;
            }
        }
    }
    std::string prefix = std::string("*") + callerName + ": removing ";
    removeTemporary(files->profile, (prefix + "fileWpaSupplicantTemp failed").c_str());
    removeTemporary(files->caCert, (prefix + "fileWpaCaCertTemp failed").c_str());
    removeTemporary(files->clientCert, (prefix + "fileWpaClientCertTemp failed").c_str());
    removeTemporary(files->privateKey, (prefix + "fileWpaPrivateKeyTemp failed").c_str());
    return failed ? 1 : 0;
}

const char* bandFrequencyList(const char* band) {
    static const std::string band6 = band6Frequencies();
    if (isMethod(band, "2_4")) return BAND_2_4;
    if (isMethod(band, "5_0")) return BAND_5_0;
    if (isMethod(band, "6_0")) return band6.c_str();
    return nullptr;
}

int modifyWiFiProfile(const WiFiProfileOptions* profile, const AccessPointOptions* accessPoint, const char* suffix) {
    const char* name = "modifyWiFiProfile";
    SupplicantFileSet files;
    if (suffix == nullptr || !supplicantFileNames(&files, suffix, name)) return 1;
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*modifyWiFiProfile: statvfs failed");
    int failed = 0;
    std::string file;
    LockGuard guard(systemFileWriterMutex(), name, __LINE__);
    if (!guard.held()) {
        failed = 1;
    } else {
        failed |= fileWriteLineStr(&file, "ctrl_interface=DIR=/var/run/wpa_supplicant", "", false);
        failed |= fileWriteLineStr(&file, "update_config=1", "", false);
        failed |= fileWriteLineStr(&file, "bss_max_count=1000", "", false);
    }
    if (guard.held() && profile != nullptr && profile->ssid != nullptr) {
        if (profile->wifiProfileId >= 0) {
            failed |= fileWriteLineInt(&file, "#id:", profile->wifiProfileId);
        } else {
            logPrint(0, "*%s: id value is negative (%d)\n", name, profile->wifiProfileId);
        }
        if (profile->wifiProfileVersion != 0) failed |= fileWriteLineUint64(&file, "#version:", profile->wifiProfileVersion);
        if (profile->hoppingGroupVersion != 0) {
            failed |= fileWriteLineUint64(&file, "#wifi_hopping_group_version:", profile->hoppingGroupVersion);
        }
        if (profile->hoppingGroupId >= 0) failed |= fileWriteLineInt(&file, "#wifi_hopping_group_id:", profile->hoppingGroupId);
        if (profile->networkVerificationTarget != nullptr && profile->networkVerificationType != 0) {
            if (hasControlBytes(profile->networkVerificationTarget)) {
                logPrint(0, "*%s: network verification target refused: control characters\n", name);
                failed = 1;
            }
            failed |= fileWriteLineInt(&file, "#network_verification_type:", profile->networkVerificationType);
            failed |= fileWriteLineStr(&file, "#network_verification_target:", profile->networkVerificationTarget, false);
        }
        if (!ssidWritable(profile->ssid, name)) failed = 1;
        bool wpa3 = interfaceSupportsWPA3();
        const char* method = profile->encryptionMethod;
        if (wpa3 && isMethod(method, "wpa3-psk")) failed |= fileWriteLineStr(&file, "sae_pwe=2", "", false);
        const char* band = accessPoint != nullptr ? accessPoint->band : nullptr;
        if (bandFrequencyList(band) != nullptr) {
            failed |= fileWriteLineStr(&file, "freq_list=", bandFrequencyList(band), false);
        }
        failed |= fileWriteLineStr(&file, "network={", "", false);
        if (accessPoint != nullptr && present(accessPoint->bssid)) {
            if (!isBssidText(accessPoint->bssid)) {
                logPrint(0, "*%s: bssid refused: not six hex pairs\n", name);
                failed = 1;
            } else {
                failed |= fileWriteLineStr(&file, "bssid=", accessPoint->bssid, false);
            }
        }
        if (accessPoint != nullptr && accessPoint->channelFrequency > 0) {
            failed |= fileWriteLineInt(&file, "freq_list=", accessPoint->channelFrequency);
        }
        if (isMethod(profile->pmf, "required")) failed |= fileWriteLineStr(&file, "ieee80211w=2", "", false);
        if (isMethod(profile->pmf, "optional")) failed |= fileWriteLineStr(&file, "ieee80211w=1", "", false);
        if (isMethod(profile->pmf, "disabled")) failed |= fileWriteLineStr(&file, "ieee80211w=0", "", false);
        bool open = isMethod(method, "open") || (isMethod(method, "enhanced_open") && !wpa3);
        if (open) {
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", "NONE", false);
            failed |= fileWriteLineStr(&file, "scan_ssid=1", "", false);
        } else if (isMethod(method, "enhanced_open")) {
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", "OWE", false);
            failed |= fileWriteLineStr(&file, "ieee80211w=2", "", false);
            failed |= fileWriteLineStr(&file, "scan_ssid=1", "", false);
        } else if (isMethod(method, "wep-64") || isMethod(method, "wep-128") || isMethod(method, "wep-256")) {
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "scan_ssid=1", "", false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", "NONE", false);
            if (!isWepKeyLength(profile->wepKey0)) {
                logPrint(0, "*%s: wep_key0 refused: a length the supplicant does not take\n", name);
                failed = 1;
            } else if (isHexWepKey(profile->wepKey0)) {
                // Hex digits are the key's bytes, which the supplicant reads only unquoted.
                failed |= appendLine(&file, "wep_key0=", profile->wepKey0, false, "getNewLineStr", true);
            } else {
                failed |= fileWriteLineText(&file, "wep_key0=", profile->wepKey0, true);
            }
            failed |= fileWriteLineStr(&file, "wep_tx_keyidx=0", "", false);
        } else if (isMethod(method, "wpa-psk") || isMethod(method, "wpa3-psk")) {
            bool sae = isMethod(method, "wpa3-psk") && wpa3;
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "scan_ssid=1", "", false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", sae ? "SAE" : "WPA-PSK", false);
            failed |= fileWriteLinePsk(&file, profile, sae);
        } else if (isMethod(method, "wpa-eap") || isMethod(method, "wpa3-eap")) {
            bool sha256 = isMethod(method, "wpa3-eap") && wpa3;
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "scan_ssid=1", "", false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", sha256 ? "WPA-EAP-SHA256" : "WPA-EAP", false);
            // The certificate names of this suffix.
            failed |= writeEapLines(&file, profile, &files, name);
        } else {
            logPrint(0, "*%s: wrong configuration options\n", name);
            failed = 1;
        }
        failed |= fileWriteLineStr(&file, "}", "", false);
    }
    if (guard.held()) failed |= commitSupplicantFiles(file, &files, failed != 0, name);
    guard.unlock();
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return failed != 0 ? 1 : 0;
}

int modifyHoppingGroupProfile(const WiFiHoppingGroupOptions* group) {
    const char* name = "modifyHoppingGroupProfile";
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*modifyHoppingGroupProfile: statvfs failed");
    int result = 0;
    if (group == nullptr) {
        // nothing to write
    } else if (group->profiles[0] == nullptr) {
        if (modifyWiFiProfile(nullptr, nullptr, "_00") != 0) {
            logPrint(0, "*%s: modifyWiFiProfile failed\n", name);
            result = 1;
        }
    } else {
        for (int i = 0; i < WIFI_HOPPING_GROUP_PROFILES_MAX && group->profiles[i] != nullptr; ++i) {
            char extension[FILE_EXTENSION_SIZE] = "";
            if (getFileExtension(extension, i) != 0) {
                logPrint(0, "*%s: getFileExtension failed\n", name);
                result = 1;
                continue;
            }
            WiFiProfileOptions profile = *group->profiles[i];
            if (profile.hoppingGroupVersion == 0) profile.hoppingGroupVersion = group->wifiHoppingGroupVersion;
            if (profile.hoppingGroupId == -1) profile.hoppingGroupId = group->wifiHoppingGroupId;
            if (modifyWiFiProfile(&profile, profile.accessPoint, extension) != 0) {
                logPrint(0, "*%s: modifyWiFiProfile failed\n", name);
                result = 1;
            }
        }
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return result;
}
