#include "configuration/wired_dot1x.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "configuration/interfaces_file.h"
#include "configuration/supplicant_profiles.h"
#include "core/file_rewrite.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"

namespace {

bool isMethod(const char* method, const char* expected) { return method != nullptr && std::strcmp(method, expected) == 0; }

// The four wired file names of `wired`; false (logged) when one is too long.
bool wiredNames(SupplicantFileSet* files, const char* wired, const char* callerName) {
    return supplicantFileNames(files, (std::string("-") + wired).c_str(), callerName);
}

}  // namespace

int modifyWiredDot1xProfile(const char* wired, const WiFiProfileOptions* profile) {
    const char* name = "modifyWiredDot1xProfile";
    SupplicantFileSet files;
    if (!acceptInterfaceName(wired, name) || !wiredNames(&files, wired, name)) return 1;
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*modifyWiredDot1xProfile: statvfs failed");
    int failed = 0;
    std::string file;
    LockGuard guard(systemFileWriterMutex(), name, __LINE__);
    if (!guard.held()) {
        failed = 1;
    } else {
        failed |= fileWriteLineStr(&file, "ctrl_interface=DIR=/var/run/wpa_supplicant", "", false);
        failed |= fileWriteLineStr(&file, "eapol_version=2", "", false);
        failed |= fileWriteLineStr(&file, "ap_scan=0", "", false);
        failed |= fileWriteLineStr(&file, "update_config=1", "", false);
        if (profile->ssid != nullptr) {
            if (profile->wifiProfileId >= 0) {
                failed |= fileWriteLineInt(&file, "#id:", profile->wifiProfileId);
            } else {
                logPrint(0, "*%s: id value is negative (%d)\n", name, profile->wifiProfileId);
            }
            failed |= fileWriteLineStr(&file, "network={", "", false);
        }
        const char* method = profile->encryptionMethod;
        if (!ssidWritable(profile->ssid, name)) failed = 1;
        if (isMethod(method, "open") || isMethod(method, "wpa-psk") || isMethod(method, "wpa-eap")) {
            failed |= fileWriteLineText(&file, "ssid=", profile->ssid, false);
            failed |= fileWriteLineStr(&file, "key_mgmt=", "IEEE8021X", false);
            if (isMethod(method, "wpa-psk")) failed |= fileWriteLinePsk(&file, profile, false);
            if (isMethod(method, "wpa-eap")) failed |= writeEapLines(&file, profile, &files, name);
        } else {
            logPrint(0, "*%s: wrong configuration options\n", name);
            failed = 1;
        }
        failed |= fileWriteLineStr(&file, "}", "", false);
        failed |= commitSupplicantFiles(file, &files, failed != 0, name);
    }
    guard.unlock();
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return failed != 0 ? 1 : 0;
}

std::string wiredDot1xEnvText(const std::string& text, bool enable) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (!enable && line.find(DOT1X_WIRED_MARKER) != std::string::npos) continue;
        out += line + "\n";
    }
    if (enable) out += std::string(DOT1X_WIRED_MARKER) + "\n";
    return out;
}

int isWiredDot1xAssigned(int* assigned) {
    std::string path = systemFilePath(FILE_DHCPCD_CONF);
    std::string text;
    if (!readWholeFile(path.c_str(), &text)) {
        logPrint(0, "*%s: readInterfaceFile failed: %s\n", "isWiredDot1xAssigned", path.c_str());
        return 1;
    }
    if (text.find(DOT1X_WIRED_MARKER) != std::string::npos) *assigned = 1;
    return 0;
}

int modifyWiredDot1xEnv(bool enable) {
    const char* name = "modifyWiredDot1xEnv";
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*modifyWiredDot1xEnv: statvfs failed");
    int result = 1;
    std::string path = systemFilePath(FILE_DHCPCD_CONF);
    {
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        std::string text;
        if (!guard.held()) {
            // logged by the guard
        } else if (fileBackup(path.c_str()) != 0) {
            logPrint(0, "*%s: fileBackup failed at file: %s\n", name, path.c_str());
        } else if (!readWholeFile(path.c_str(), &text)) {
            logPrint(0, "*%s: readInterfaceFile failed: %s\n", name, path.c_str());
        } else {
            switch (rewriteFile(path.c_str(), wiredDot1xEnvText(text, enable), name)) {
                case RewriteResult::Done:
                    result = 0;
                    break;
                case RewriteResult::OpenFailed:
                    logPrint(errno, "*modifyWiredDot1xEnv: fopen2 failed for interface.temp");
                    break;
                case RewriteResult::WriteFailed:
                    logPrint(errno, "*modifyWiredDot1xEnv: fclose1 failed");
                    break;
                default:
                    logPrint(errno, "*modifyWiredDot1xEnv: rename2 failed");
                    break;
            }
        }
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return result;
}

int modifyWiredDot1xConfiguration(const char* wired, const ConfigurationOptions* options) {
    const char* name = "modifyWiredDot1xConfiguration";
    logPrint(0, "%s: configure wired dot1x profile\n", name);
    logPrint(0, "%s: create wpa_supplicant wired conf file\n", name);
    if (!acceptInterfaceName(wired, name)) return -1;
    const WiFiHoppingGroupOptions* group = options != nullptr ? options->wifiHoppingGroup : nullptr;
    const WiFiProfileOptions* profile = group != nullptr ? group->profiles[0] : nullptr;
    if (profile != nullptr && modifyWiredDot1xProfile(wired, profile) != 0) {
        logPrint(0, "*%s: modifyWiredDot1xProfile failed\n", name);
        return -1;
    }
    logPrint(0, "%s: update dhcpcd.conf\n", name);
    if (!fileExists(systemFilePath(FILE_DHCPCD_CONF).c_str())) return 0;
    int assigned = 0;
    if (isWiredDot1xAssigned(&assigned) != 0) {
        logPrint(0, "%s: isWiredDot1xAssigned failed\n", name);
        return 0;
    }
    if (assigned == 0 && modifyWiredDot1xEnv(true) != 0) {
        logPrint(0, "*%s: modifyWiredDot1xEnv ENABLE failed\n", name);
        return -1;
    }
    logPrint(0, "%s: rebind wired interface \"%s\" for changes to take effect\n", name, wired);
    std::string output;
    int status = configurationPlatform().run({"dhcpcd", "--rebind", wired}, &output);
    if (status < 0) {
        logPrint(0, "*%s: commandExecuteGetResultLength failed with command: dhcpcd --rebind %s\n", name, wired);
        return -1;
    }
    return 0;
}

int resetWiredDot1xInformation(GlobalThreadState* globalThreadState) {
    const char* name = "resetWiredDot1xInformation";
    char wired[INTERFACE_NAME_SIZE] = "";
    if (getWiredInterface(wired, globalThreadState) != 0 || !acceptInterfaceName(wired, name)) {
        logPrint(0, "*%s: unable to find wired interface\n", name);
        return -1;
    }
    int result = 0;
    int assigned = 0;
    if (isWiredDot1xAssigned(&assigned) != 0) {
        logPrint(0, "*%s: isWiredDot1xAssigned failed\n", name);
        assigned = 0;
    }
    if (assigned != 0 && modifyWiredDot1xEnv(false) != 0) {
        logPrint(0, "*%s: modifyWiredDot1xEnv DISABLE failed\n", name);
        result = -1;
    }
    SupplicantFileSet files;
    if (!wiredNames(&files, wired, name)) {
        result = -1;
    } else {
        struct Removal {
            const std::string* path;
            const char* failure;
        };
        const Removal removals[] = {
            {&files.profile, "*resetWiredDot1xInformation: failed removing FILE_WPA_SUPPLICANT_CONF"},
            {&files.clientCert, "*resetWiredDot1xInformation: failed removing FILE_WPA_SUPPLICANT_CLIENT_CERT"},
            {&files.caCert, "*resetWiredDot1xInformation: failed removing FILE_WPA_SUPPLICANT_CA_CERT"},
            {&files.privateKey, "*resetWiredDot1xInformation: failed removing FILE_WPA_SUPPLICANT_PRIVATE_KEY"},
        };
        RootWriteState root = remountRootReadWrite(name);
        for (const Removal& removal : removals) {
            if (unlink(systemFilePath(removal.path->c_str()).c_str()) != 0 && errno != ENOENT) {
                logPrint(errno, "%s", removal.failure);
                result = -1;
            }
        }
        if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    }
    if (assigned != 0) {
        std::string output;
        if (configurationPlatform().run({"wpa_cli", "terminate", "-i", wired}, &output) < 0) {
            logPrint(0, "*%s: commandExecuteGetResultLength failed with command: wpa_cli terminate -i %s\n", name,
                     wired);
            return -1;
        }
    }
    return result;
}
