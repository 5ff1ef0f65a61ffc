#include "configuration/network_verification.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configuration/wifi_profile_file.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/wifi_timing.h"
#include "tests/http_test.h"
#include "tests/ping_test.h"

namespace {

constexpr int PING_VERIFICATION_COUNT = 5;
constexpr int PING_VERIFICATION_TIMEOUT = 5;
constexpr int PING_VERIFICATION_DATA_SIZE = 56;
constexpr int PING_VERIFICATION_RESTART_INTERVAL = 120000;

// A verification URL also keeps clear of the characters a shell or a log reader would
// take as syntax: the profile is written from server values.
bool acceptableURL(const char* target) {
    return isHTTPLocation(target) == 1 && std::strpbrk(target, " $;|&<>`'\"\\") == nullptr;
}

}  // namespace

int networkVerificationTestPing(int* connectivity, char* errorText, const char* target,
                                GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "networkVerificationTestPing";
    *connectivity = 0;
    if (target == nullptr || target[0] == '\0') {
        logPrint(0, "*%s: target is NULL\n", NAME);
        return -1;
    }
    auto* options = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    char* copy = strdup(target);
    if (options == nullptr || copy == nullptr) {
        logPrint(errno, "*%s: malloc failed", NAME);
        exitOnFailure(NAME, __LINE__);
    }
    options->target = copy;
    options->testId = 1;
    options->count = PING_VERIFICATION_COUNT;
    options->timeout = PING_VERIFICATION_TIMEOUT;
    options->dataSize = PING_VERIFICATION_DATA_SIZE;
    options->tos = -1;
    options->interval = 1;
    options->pingRestart = 1;
    options->pingRestartAlways = 1;
    options->restartInterval = PING_VERIFICATION_RESTART_INTERVAL;
    options->verificationMode = 1;

    std::vector<std::string> command;
    command.reserve(PING_COMMAND_ENTRIES);
    if (setPingCommandV(&command, options, 0, globalThreadState) != 0) {
        logPrint(0, "*%s: setPingCommandV failed\n", NAME);
        freePingOptions(options);
        return 0;
    }
    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID < 0) logPrint(0, "*%s: getGlobalAgentUID failed\n", NAME);
    int sequence = 0;
    unsigned char stop = 0;
    int lastResultCode = 0;
    char pingError[PING_ERROR_TEXT_SIZE] = "";
    if (runPingCommand(options, nullptr, agentUID, &sequence, &stop, &command, nullptr, &lastResultCode, pingError,
                       globalThreadState) != 0) {
        logPrint(0, "*%s: runPingCommand failed\n", NAME);
    }
    if (lastResultCode == PING_RESULT_OK) {
        *connectivity = 1;
        logPrint(LOG_LEVEL_VERBOSE, "%s: Ping network connectivity test succeeded\n", NAME);
    } else {
        std::snprintf(errorText, VERIFICATION_ERROR_SIZE, "%s", pingError);
        logPrint(0, "%s: Ping network connectivity test failed: error: %d, errorMsg: \"%s\"\n", NAME, lastResultCode,
                 errorText);
    }
    freePingOptions(options);
    return 0;
}

int networkVerificationTestHTTP(int* connectivity, char* errorText, const char* target,
                                GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "networkVerificationTestHTTP";
    *connectivity = 0;
    if (target == nullptr || target[0] == '\0') {
        logPrint(0, "*%s: target is NULL\n", NAME);
        return -1;
    }
    if (!acceptableURL(target)) {
        logPrint(0, "*%s: refused target \"%s\"\n", NAME, target);
        return 0;
    }
    auto* options = static_cast<httpOptions_t*>(std::calloc(1, sizeof(httpOptions_t)));
    if (options == nullptr) {
        logPrint(errno, "networkVerificationTestHTTP: malloc failed");
        exitOnFailure(NAME, __LINE__);
    }
    initializeHTTPOptions(options);
    options->target = strdup(target);
    if (options->target == nullptr) {
        logPrint(errno, "*networkVerificationTestHTTP: calloc failed");
        exitOnFailure(NAME, __LINE__);
    }
    std::vector<std::string> command;
    if (setHTTPCommand(&command, options, globalThreadState) != 0) {
        // Only a target curl must not see gets here: refused, nothing runs.
        logPrint(0, "*%s: setHTTPCommand failed\n", NAME);
        freeHTTPOptions(options);
        return 0;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: Running HTTP network connectivity test with target \"%s\"\n", NAME, target);
    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE] = "";
    if (runHTTPCommand(times, &code, message, command) != 0) logPrint(0, "*%s: runHTTPCommand failed\n", NAME);
    if (code == 0) {
        *connectivity = 1;
        logPrint(0, "%s: HTTP network connectivity test succeeded\n", NAME);
    } else {
        std::snprintf(errorText, VERIFICATION_ERROR_SIZE, "%s", message);
        logPrint(0, "%s: HTTP network connectivity test failed: error: %d, errorMsg: \"%s\"\n", NAME, code, message);
    }
    freeHTTPOptions(options);
    return 0;
}

int networkVerificationTest(SharedBuffer* outputBuffer, const char* interfaceName,
                            GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "networkVerificationTest";
    int type = VERIFICATION_NONE;
    int rc = getNetworkVerificationType(&type);
    if (rc == -2) {
        logPrint(0, "*%s: getNetworkVerificationType failed (%d)\n", NAME, rc);
        return -2;
    }
    if (rc == -1 || type == VERIFICATION_NONE) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: networkVerification: NONE\n", NAME);
        return -1;
    }
    int connectivity = 0;
    char errorText[VERIFICATION_ERROR_SIZE] = "";
    int result = 0;
    char* target = nullptr;
    rc = getNetworkVerificationTarget(&target);
    if (rc == -2) {
        logPrint(0, "*%s: getWiFiNetworkVerificationTarget failed\n", NAME);
        result = -2;
    } else if (target == nullptr || target[0] == '\0') {
        logPrint(0, "%s: (NULL target)\n", NAME);
        result = -2;
    } else if (type == VERIFICATION_HTTP) {
        if (networkVerificationTestHTTP(&connectivity, errorText, target, globalThreadState) != 0) {
            logPrint(0, "*%s: networkVerificationTestHTTP failed\n", NAME);
            result = -2;
        }
    } else if (type == VERIFICATION_PING) {
        if (networkVerificationTestPing(&connectivity, errorText, target, globalThreadState) != 0) {
            logPrint(0, "*%s: networkVerificationTestPing failed\n", NAME);
            result = -2;
        }
    }
    std::free(target);
    if (setWiFiTimingValueJson(0, nullptr, 0, nullptr, nullptr, nullptr, errorText[0] != '\0' ? errorText : nullptr,
                               connectivity, interfaceName, outputBuffer, globalThreadState) != 0) {
        logPrint(0, "*%s: setWiFiTimingValue failed\n", NAME);
    }
    return result;
}
