#include "communication/registration.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "communication/tls.h"
#include "communication/wire_protocol.h"
#include "core/agent_info.h"
#include "core/build_info.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "core/thread_scratch.h"
#include "interfaces/configuration_state.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/platform_mac.h"

void getOpenSslVersion(int* major, int* minor) {
    const char* versionText = OpenSSL_version(OPENSSL_VERSION);
    logPrint(LOG_LEVEL_VERBOSE, "%s: OpenSSL version: %s\n", "getOpenSslVersion", versionText);
    int maj = 0;
    int min = 0;
    char patch[5];
    char word[20];
    if (versionText == nullptr || std::sscanf(versionText, "OpenSSL %4d.%4d.%4s %19s", &maj, &min, patch, word) != 4) {
        logPrint(0, "*%s: SSLeay_version failed\n", "getOpenSslVersion");
        *major = 0;
        *minor = 0;
        return;
    }
    *major = maj;
    *minor = min;
}

// ---------------------------------------------------------------------------
// The registration message
// ---------------------------------------------------------------------------

namespace {

constexpr size_t INTERFACE_LIST_SIZE = 2000;
constexpr size_t AGENT_UUID_SIZE = 40;
constexpr const char* OS_VERSION_COMMAND = "lsb_release -d | cut -d: -f2 | awk '{$1=$1};1'";
constexpr const char* NO_INTERFACES =
    "[{\"key\":\"unknown\",\"mac\":\"00:00:00:00:00:00\",\"interface_type\":\"wired\",\"vendor\":\"unknown\","
    "\"model\":\"unknown\"}]";

// Appends to a bounded text; false (nothing appended) when it would not fit.
struct Text {
    char* data;
    size_t size;
    size_t length;
    bool cut;
};

bool append(Text* text, const char* piece) {
    size_t n = std::strlen(piece);
    if (text->length + n >= text->size) {
        text->cut = true;
        return false;
    }
    std::memcpy(text->data + text->length, piece, n + 1);
    text->length += n;
    return true;
}

// ,"name":"value" (without the comma for the first member of an object), the value
// JSON-escaped.
bool appendMember(Text* text, const char* name, const char* value, bool comma) {
    size_t appended = copy2InterfaceStr(text->data, text->size, name, value != nullptr ? value : "", comma);
    if (appended == 0) {
        text->cut = true;
        return false;
    }
    text->length += appended;
    return true;
}

// The object of one interface of the table.
bool appendInterface(Text* list, const InterfaceInfo& slot) {
    const char* name = "getInterfacesRegistrationInfoLinux";
    char mac[PLATFORM_MAC_SIZE] = {};
    if (getPlatformMAC(mac, slot.name) != 0) {
        logPrint(0, "*%s: getPlatformMAC failed for interface \"%s\"\n", name, slot.name);
    }
    char vendor[INTERFACE_VENDOR_SIZE] = {};
    char model[INTERFACE_MODEL_SIZE] = {};
    if (getInterfaceVendor(vendor, model, slot.name, slot.type) != 0) {
        logPrint(0, "*%s: getInterfaceVendor failed for interface \"%s\"\n", name, slot.name);
    }
    bool wireless = std::strstr(slot.type, INTERFACE_TYPE_WIRELESS) != nullptr;
    return appendMember(list, "key", slot.name, false) && appendMember(list, "mac", mac, true) &&
           appendMember(list, "vendor", vendor, true) &&
           appendMember(list, "model", wireless ? model : slot.type, true) &&
           appendMember(list, "interface_type", slot.type, true);
}

// The interface list: 0 with the list in `list`, -1 when it cannot be built or is
// longer than INTERFACE_LIST_SIZE characters (logged).
int buildInterfaceList(char* list) {
    char model[AGENT_MODEL_SIZE] = {};
    if (getAgentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", "getInterfacesRegistrationInfoLinux");
        logPrint(0, "*%s: getInterfacesRegistrationInfo failed\n", "buildJsonRegistration");
        return -1;
    }
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    resetInterfacesInfo(slots);
    if (getInterfaces(slots) != 0) {
        logPrint(0, "*%s: getInterfaces failed\n", "getInterfacesRegistrationInfoLinux");
        logPrint(0, "*%s: getInterfacesRegistrationInfo failed\n", "buildJsonRegistration");
        return -1;
    }
    // Built with room to spare, so that an over-long list is measured and reported.
    auto* workBuffer = threadScratch<4 * INTERFACE_LIST_SIZE, struct InterfaceListScratch>();
    if (workBuffer == nullptr) {
        logPrint(0, "*%s: getInterfacesRegistrationInfo failed\n", "buildJsonRegistration");
        return -1;
    }
    auto& work = *workBuffer;
    Text text = {work, sizeof work, 0, false};
    work[0] = '\0';
    bool first = slots[0].name[0] != '\0';
    bool second = slots[1].name[0] != '\0';
    if (!first && !second) {
        append(&text, NO_INTERFACES);
    } else {
        append(&text, "[{");
        if (first) appendInterface(&text, slots[0]);
        if (second) {
            if (first) append(&text, "},{");
            appendInterface(&text, slots[1]);
        }
        append(&text, "}]");
    }
    if (text.cut || text.length > INTERFACE_LIST_SIZE) {
        logPrint(0, "%s: interfaces string length (%zu) > 2000\n", "buildJsonRegistration",
                 text.cut ? sizeof work : text.length);
        return -1;
    }
    std::memcpy(list, work, text.length + 1);
    return 0;
}

}  // namespace

int buildJsonRegistration(char* buffer, int agentUID, const char* environment) {
    const char* name = "buildJsonRegistration";
    uint64_t now = getEpoch();
    struct utsname system = {};
    if (uname(&system) != 0) logPrint(errno, "*buildJsonRegistration: uname failed");
    char osVersion[COMMAND_RESULT_SIZE] = {};
    if (commandExecuteGetResult(OS_VERSION_COMMAND, osVersion) != 0) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", name, OS_VERSION_COMMAND);
    }
    if (osVersion[0] == '\0') (void)Strncpy(osVersion, "unknown", sizeof osVersion, name);  // a constant that fits
    char model[AGENT_MODEL_SIZE] = {};
    if (detectAgentModel(model) != 0) {
        logPrint(0, "*%s: detectAgentModel failed\n", name);
        model[0] = '\0';
    }

    Text text = {buffer, MESSAGE_BUFFER_SIZE, 0, false};
    buffer[0] = '\0';
    char head[64];
    std::snprintf(head, sizeof head, "{\"command\":%d%d%02d", COMMAND_VERSION, DESTINATION_SERVER, CODE_REGISTRATION);
    append(&text, head);
    appendMember(&text, "agent_build_date", builddate, true);
    appendMember(&text, "software_version", version, true);
    appendMember(&text, "type_name", model, true);
    appendMember(&text, "sys_name", system.sysname, true);
    appendMember(&text, "node_name", system.nodename, true);
    appendMember(&text, "logged_in_user", "", true);
    appendMember(&text, "kernel_release", system.release, true);
    appendMember(&text, "kernel_version", system.version, true);
    appendMember(&text, "os_version", osVersion, true);
    appendMember(&text, "machine", system.machine, true);
    char number[48];
    std::snprintf(number, sizeof number, ",\"timestamp\":%llu", static_cast<unsigned long long>(now));
    append(&text, number);

    char list[INTERFACE_LIST_SIZE + 1];
    if (buildInterfaceList(list) == 0) {
        append(&text, ",\"network_interfaces\":");
        append(&text, list);
    }

    char agentName[AGENT_NAME_SIZE] = {};
    if (getAgentName(agentName) != 0) logPrint(0, "*%s: getAgentName failed\n", name);
    if (agentName[0] != '\0') appendMember(&text, "name", agentName, true);

    char uuid[AGENT_UUID_SIZE] = {};
    if (getAgentInfo(uuid, "agent_uuid", sizeof uuid, environment, true) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, "agent_uuid");
    }
    if (uuid[0] != '\0') {
        appendMember(&text, "uuid", uuid, true);
    } else {
        logPrint(0, "*%s: UUID not found\n", name);
    }

    if (agentUID >= 0) {
        std::snprintf(number, sizeof number, ",\"agent_id\":%d", agentUID);
        append(&text, number);
    }
    append(&text, "}");

    if (text.cut || text.length > static_cast<size_t>(MESSAGE_LENGTH_MAX)) {
        logPrint(0, "*%s: message too long (length: %d)\n", name, static_cast<int>(text.cut ? MESSAGE_BUFFER_SIZE : text.length));
        buffer[0] = '\0';
        return 1;
    }
    return 0;
}

int registrationConfirmation(int fd, SSL* session, int agentUID, const char* environment,
                             GlobalThreadState* globalThreadState) {
    const char* name = "registrationConfirmation";
    auto* messageBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct RegistrationScratch>();
    if (messageBuffer == nullptr) {
        logPrint(0, "*%s: buildJsonRegistration failed\n", name);
        return -1;
    }
    auto& message = *messageBuffer;
    std::memset(message, 0, sizeof message);
    if (buildJsonRegistration(message, agentUID, environment) != 0) {
        logPrint(0, "*%s: buildJsonRegistration failed\n", name);
        return -1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: sending registration string to server: %s\n", name, message);
    if (prependLength(message, sizeof message) != 0) {
        logPrint(0, "*%s: prependLength failed\n", name);
        return -1;
    }
    size_t length = std::strlen(message);

    // Nothing else may reach the new link before its registration.
    LockGuard guard(&globalThreadState->globalSocketStateMutex, name, __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    int result = -1;
    if (session == nullptr) {
        if (writen(fd, 0, message, length, globalThreadState) == static_cast<ssize_t>(length)) {
            result = 0;
        } else {
            logPrint(errno, "*registrationConfirmation: write failed");
            int socketError = 0;
            socklen_t size = sizeof socketError;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size) != 0) {
                logPrint(errno, "*registrationConfirmation: getsockopt failed");
            } else {
                logPrint(socketError & 0xff, "*registrationConfirmation: SO_ERROR was ");
            }
        }
    } else if (socketOpenLocked(globalThreadState)) {
        for (int attempt = 1; attempt <= LINK_ATTEMPTS && result != 0; ++attempt) {
            ERR_clear_error();
            int rc = SSL_write(session, message, static_cast<int>(length));
            if (rc > 0) {
                result = 0;
                break;
            }
            logPrint(0, "*%s: ret: %d, registrationCommand size: %zu, registrationCommand: %s\n", name, rc, length,
                     message);
            sslReportError(session, rc, "SSL_write", name);
            logPrint(0, "*%s: SSL_write OUT (fail), thread: %lu\n", name, static_cast<unsigned long>(pthread_self()));
            char reason[100];
            sslReasonText(reason, sizeof reason);
            logPrint(0, "*%s: SSL_write failed: %s\n", name, reason);
        }
    }
    if (result == 0) markLinkAnnouncedLocked();
    return result;
}

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

namespace {

int runClockCommandForReal(const std::vector<std::string>& argv, std::string* output) {
    CommandOptions options;
    options.timeoutSeconds = CLOCK_COMMAND_LIMIT_SECONDS;
    return runCommand(argv, options, output);
}

std::atomic<ClockCommandRunner> clockCommandRunner{runClockCommandForReal};

}  // namespace

void setClockCommandRunner(ClockCommandRunner runner) {
    clockCommandRunner.store(runner != nullptr ? runner : runClockCommandForReal);
}

bool clockDiffersTooMuch(uint64_t agentTime, uint64_t serverTime) {
    int64_t diff = static_cast<int64_t>(agentTime) - static_cast<int64_t>(serverTime);
    return diff < -CLOCK_TOLERANCE_MS || diff > CLOCK_TOLERANCE_MS;
}

int setSystemTime(int agentUID, const char* jsonString, SharedBuffer* outputBuffer,
                  GlobalThreadState* globalThreadState) {
    const char* name = "setSystemTime";
    if (agentUID < 0) return 0;
    uint64_t agentTime = getEpoch();
    uint64_t serverTime = 0;
    if (getTimestampJson(&serverTime, jsonString) != 0) {
        logPrint(0, "*%s: getTimestampJson failed\n", name);
        return 1;
    }
    if (validateTimestamp(serverTime / 1000, outputBuffer, globalThreadState) != 0) {
        logPrint(0, "*%s: validateTimestamp failed\n", name);
        return 1;
    }
    if (!clockDiffersTooMuch(agentTime, serverTime)) return 0;
    logPrint(0, "%s: agent time: %llu, server time: %llu, diff: %lli\n", name,
             static_cast<unsigned long long>(agentTime), static_cast<unsigned long long>(serverTime),
             static_cast<long long>(static_cast<int64_t>(agentTime) - static_cast<int64_t>(serverTime)));
    unsigned long long seconds = static_cast<unsigned long long>(serverTime / 1000);
    char command[CLOCK_COMMAND_SIZE];
    if (std::snprintf(command, sizeof command, "timeout -s 9 -k 3 3 date --set @%llu", seconds) < 0) {
        logPrint(0, "*%s: snprintf failed\n", name);
        return 1;
    }
    logPrint(0, "%s: %s\n", name, command);
    // The same program and arguments as the line above, run without a shell.
    // (Formatted rather than concatenated: GCC 12 at -O3 warns falsely about
    // "@" + std::to_string(), its -Wrestrict bug 105651.)
    char at[32];
    std::snprintf(at, sizeof at, "@%llu", seconds);
    std::vector<std::string> argv = {"timeout", "-s", "9", "-k", "3", "3", "date", "--set", at};
    std::string output;
    int status = clockCommandRunner.load()(argv, &output);
    if (status != 0) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", name, command);
        return 0;
    }
    std::string firstLine = output.substr(0, output.find('\n')).substr(0, COMMAND_RESULT_SIZE - 1);
    logPrint(0, "*%s: Date set to \"%s\"\n", name, firstLine.c_str());
    return 0;
}
