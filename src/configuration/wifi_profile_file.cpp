#include "configuration/wifi_profile_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/logging.h"
#include "interfaces/interface_system.h"

namespace {

// The first line of the live supplicant file that holds `mark`: true with it.
bool findMarkedLine(const char* mark, std::string* found) {
    FILE* file = interfaceSystem().openFile(FILE_WPA_SUPPLICANT_CONF);
    if (file == nullptr) return false;
    char* line = nullptr;
    size_t capacity = 0;
    bool seen = false;
    ssize_t length;
    while (!seen && (length = getline(&line, &capacity, file)) >= 0) {
        std::string text(line, static_cast<size_t>(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.find(mark) != std::string::npos) {
            *found = text;
            seen = true;
        }
    }
    std::free(line);
    std::fclose(file);
    return seen;
}

// The decimal number of the second ":"-field of the line that holds `mark`: 0 with it,
// -1 when absent, -2 when it is not a 32-bit number (logged with `failureText`).
int readNumberLine(const char* mark, int* value, const char* failureText) {
    std::string line;
    if (!findMarkedLine(mark, &line)) return -1;
    size_t colon = line.find(':');
    std::string field = line.substr(colon + 1);
    field = field.substr(0, field.find(':'));
    if (field.find_first_not_of(" \t") == std::string::npos) return -1;
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(field.c_str(), &end, 10);
    if (errno == ERANGE || number >= INT_MAX || number <= INT_MIN) {
        logPrint(errno, "%s", failureText);
        return -2;
    }
    *value = static_cast<int>(number);
    return 0;
}

}  // namespace

int getWiFiProfileId() {
    int id = -1;
    int rc = readNumberLine("#id:", &id, "*getWiFiProfileId: strtol failed");
    return rc == 0 ? id : rc;
}

int getNetworkVerificationType(int* type) {
    return readNumberLine("#network_verification_type:", type, "*getNetworkVerificationType: strtol failed");
}

int getNetworkVerificationTarget(char** target) {
    *target = nullptr;
    std::string line;
    if (!findMarkedLine("#network_verification_target:", &line)) return -1;
    std::string value = line.substr(line.find(':') + 1);
    *target = strdup(value.c_str());
    if (*target == nullptr) {
        logPrint(errno, "*getNetworkVerificationTarget: malloc failed");
        return -2;
    }
    return 0;
}
