// The remount of a file system around writes of system files. The root file system is
// shared by every writer in the process, so its read-write state is counted: only the
// first writer remounts it read-write and only the last returns it to read-only, never
// in the middle of another thread's write.
#include "core/remount.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/agent_info.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/platform_mac.h"

namespace {

constexpr const char* ROOT_PATH = "/";
constexpr const char* BOARD_INTERFACE = "eth0";
constexpr const char* RPI_MODEL_MARK = "rpi";
constexpr const char* MODE_READ_WRITE = "rw";
constexpr const char* MODE_READ_ONLY = "ro";
constexpr const char* REMOUNT_COMMAND = "mount -o remount,%s %s || echo \"fail\"";
constexpr const char* REMOUNT_FAILURE_MARK = "fail";
constexpr size_t REMOUNT_COMMAND_SIZE = 2048;
constexpr size_t REMOUNT_OUTPUT_SIZE = 512;
// Mount points reach the command line unquoted, so only plain path characters pass.
constexpr const char* PATH_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-";

// The board maker's prefixes of the Raspberry Pi.
constexpr const char* RPI_MAC_PREFIXES[] = {"B8:27:EB", "DC:A6:32", "E4:5F:01", "D8:3A:DD", "28:CD:C1", "2C:CF:67"};
constexpr size_t RPI_MAC_PREFIX_LENGTH = 8;

struct RootWriters {
    // Recursive: the model lookup inside a remount may one day write a file itself.
    std::recursive_mutex mutex;
    int count = 0;
};

RootWriters rootWriters;

// 1 when "/" is mounted read-only, 0 when writable, -1 when statvfs fails (errno kept).
int rootReadOnlyNow() {
    struct statvfs st;
    if (statvfs(ROOT_PATH, &st) != 0) return -1;
    return (st.f_flag & ST_RDONLY) != 0 ? 1 : 0;
}

void remountNow(const char* path, const char* mode, const char* callerName);

RootRemountHooks activeHooks = {rootReadOnlyNow, remountNow};

bool isMode(const char* mode, const char* expected) { return mode != nullptr && std::strcmp(mode, expected) == 0; }

// The remount itself, with its checks.
void remountNow(const char* path, const char* mode, const char* callerName) {
    static constexpr const char* self = "partitionRemount";
    char mac[PLATFORM_MAC_SIZE] = "";
    if (getPlatformMAC(mac, BOARD_INTERFACE) != 0) {
        logPrint(0, "*%s: getPlatformMAC failed for %s\n", self, BOARD_INTERFACE);
        return;
    }
    char model[AGENT_MODEL_SIZE] = "";
    if (getAgentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", self);
        return;
    }
    if (std::strstr(model, RPI_MODEL_MARK) != nullptr) {
        if (mac[0] == '\0') {
            logPrint(0, "*%s: MAC is empty. No partition remounting\n", self);
            return;
        }
        if (!isRaspberryPiMAC(mac)) {
            logPrint(0, "*%s: Non RPi MAC (%s). No partition remounting\n", self, mac);
            return;
        }
    }
    if (!isMode(mode, MODE_READ_WRITE) && !isMode(mode, MODE_READ_ONLY)) {
        logPrint(0, "*%s: wrong partition parameter: %s. Accepted valus are \"rw\" and \"ro\".\n", self,
                 mode != nullptr ? mode : "");
        return;
    }
    if (path == nullptr || path[0] == '\0' || path[0] == '-' || path[std::strspn(path, PATH_CHARACTERS)] != '\0') {
        logPrint(0, "*%s: path not accepted for remounting: \"%s\"\n", self, path != nullptr ? path : "");
        return;
    }
    char command[REMOUNT_COMMAND_SIZE];
    int length = std::snprintf(command, sizeof command, REMOUNT_COMMAND, mode, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof command) {
        logPrint(0, "*%s: snprintf failed with command \"mount -o remount,%s %s || echo \"fail\"\n", self, mode, path);
        return;
    }
    logPrint(0, "%s (%s): remounting %s as %s\n", self, callerName, path, mode);
    char output[REMOUNT_OUTPUT_SIZE] = "";
    if (commandExecuteGetResultLength(command, output, sizeof output) != 0) {
        logPrint(0, "*%s: commandExecuteGetResultLength failed with command: %s\n", self, command);
        return;
    }
    if (std::strstr(output, REMOUNT_FAILURE_MARK) != nullptr) {
        logPrint(0, "*%s: \"%s\" failed: %s\n", self, command, output);
    }
}

}  // namespace

bool isRaspberryPiMAC(const char* mac) {
    if (mac == nullptr || std::strlen(mac) < RPI_MAC_PREFIX_LENGTH) return false;
    return std::any_of(std::begin(RPI_MAC_PREFIXES), std::end(RPI_MAC_PREFIXES),
                       [mac](const char* prefix) { return strncasecmp(mac, prefix, RPI_MAC_PREFIX_LENGTH) == 0; });
}

void partitionRemount(const char* path, const char* mode, const char* callerName) {
    bool root = path != nullptr && std::strcmp(path, ROOT_PATH) == 0;
    if (root && (isMode(mode, MODE_READ_WRITE) || isMode(mode, MODE_READ_ONLY))) {
        // Held through the mount so that a "ro" can never overtake the "rw" it follows.
        std::lock_guard<std::recursive_mutex> hold(rootWriters.mutex);
        if (isMode(mode, MODE_READ_WRITE)) {
            if (rootWriters.count++ > 0) return;
        } else if (rootWriters.count > 0 && --rootWriters.count > 0) {
            return;
        }
        activeHooks.remount(path, mode, callerName);
        return;
    }
    activeHooks.remount(path, mode, callerName);
}

RootWriteState remountRootReadWrite(const char* callerName) {
    std::lock_guard<std::recursive_mutex> hold(rootWriters.mutex);
    if (rootWriters.count > 0) {
        ++rootWriters.count;
        return ROOT_SHARED;
    }
    int readOnly = activeHooks.rootIsReadOnly();
    if (readOnly < 0) return ROOT_STATE_UNKNOWN;
    if (readOnly == 0) return ROOT_WRITABLE;
    rootWriters.count = 1;
    activeHooks.remount(ROOT_PATH, MODE_READ_WRITE, callerName);
    return ROOT_REMOUNTED;
}

void setRootRemountHooks(const RootRemountHooks* hooks) {
    std::lock_guard<std::recursive_mutex> hold(rootWriters.mutex);
    activeHooks = hooks != nullptr ? *hooks : RootRemountHooks{rootReadOnlyNow, remountNow};
    rootWriters.count = 0;
}

void remountRootReadOnly(const char* callerName) { partitionRemount(ROOT_PATH, MODE_READ_ONLY, callerName); }
