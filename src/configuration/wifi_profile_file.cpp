#include "configuration/wifi_profile_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"
#include "core/trusted_file.h"

namespace {

const char* g_profilePath = nullptr;
bool (*g_profileReader)(std::string* text) = nullptr;

// Largest profile file read; the metadata lines open the file.
constexpr size_t PROFILE_FILE_READ_MAX = 1 << 20;

constexpr const char* KEY_ID = "id";
constexpr const char* KEY_VERSION = "version";
constexpr const char* KEY_GROUP_VERSION = "wifi_hopping_group_version";
constexpr const char* KEY_GROUP_ID = "wifi_hopping_group_id";
constexpr const char* KEY_VERIFICATION_TYPE = "network_verification_type";
constexpr const char* KEY_VERIFICATION_TARGET = "network_verification_target";

// The whole profile file into `text`: true; also true with an empty text when there is
// no file (no metadata then); false when it cannot be read.
bool readProfileFile(std::string* text) {
    text->clear();
    if (g_profileReader != nullptr) return g_profileReader(text);
    FILE* file = openStateStream(wifiProfileFilePath(), "readProfileFile");
    if (file == nullptr) return errno == ENOENT;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text->size() < PROFILE_FILE_READ_MAX) {
        text->append(chunk, n);
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

// The value of `key` in the live profile, logged under `callerName` when the file cannot
// be read or the value is too long (both errors).
enum class Lookup { Found, Absent, Error };

Lookup lookUp(const char* key, bool wholeRest, const char* callerName, const char* runnerText, std::string* value) {
    std::string text;
    if (!readProfileFile(&text)) {
        logPrint(0, runnerText, callerName, wifiProfileFilePath());
        return Lookup::Error;
    }
    switch (profileMetadataValue(text, key, wholeRest, value)) {
        case ProfileValue::Found:
            return Lookup::Found;
        case ProfileValue::Absent:
            return Lookup::Absent;
        case ProfileValue::TooLong:
            break;
    }
    logPrint(0, "*%s: \"#%s:\" value longer than %d characters in %s\n", callerName, key,
             static_cast<int>(WIFI_PROFILE_VALUE_MAX), wifiProfileFilePath());
    return Lookup::Error;
}

constexpr const char* RUNNER_FAILED = "*%s: commandExecuteGetResultLength failed with command: cat %s\n";

// A 32-bit decimal value: the value, -1 when absent, -2 on an error. Values at or
// beyond the 32-bit limits and texts without digits are errors.
int readSigned(const char* key, const char* callerName, const char* runnerText, const char* parseFailed) {
    std::string value;
    Lookup found = lookUp(key, false, callerName, runnerText, &value);
    if (found == Lookup::Absent) return -1;
    if (found == Lookup::Error) return -2;
    const char* start = value.c_str();
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || parsed >= INT_MAX || parsed <= INT_MIN) {
        logPrint(0, "%s", parseFailed);
        return -2;
    }
    return static_cast<int>(parsed);
}

// An unsigned 64-bit decimal value; 0 when absent or on an error.
uint64_t readUnsigned(const char* key, const char* callerName, const char* parseFailed) {
    std::string value;
    if (lookUp(key, false, callerName, RUNNER_FAILED, &value) != Lookup::Found) return 0;
    const char* start = value.c_str();
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '-') {
        logPrint(0, "%s", parseFailed);
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(start, &end, 10);
    if (end == start) return 0;
    if (errno == ERANGE || parsed == ULLONG_MAX) {
        logPrint(0, "%s", parseFailed);
        return 0;
    }
    return parsed;
}

}  // namespace

const char* wifiProfileFilePath() { return g_profilePath != nullptr ? g_profilePath : FILE_WPA_SUPPLICANT_CONF; }

void setWiFiProfileFilePath(const char* path) { g_profilePath = path; }

void setWiFiProfileReader(bool (*reader)(std::string* text)) { g_profileReader = reader; }

ProfileValue profileMetadataValue(std::string_view fileText, std::string_view key, bool wholeRest,
                                  std::string* value) {
    size_t position = 0;
    while (position < fileText.size()) {
        size_t end = fileText.find('\n', position);
        if (end == std::string_view::npos) end = fileText.size();
        std::string_view line = fileText.substr(position, end - position);
        position = end + 1;
        if (line.size() < key.size() + 2 || line[0] != '#' || line.substr(1, key.size()) != key ||
            line[key.size() + 1] != ':') {
            continue;
        }
        std::string_view rest = line.substr(key.size() + 2);
        if (!wholeRest) rest = rest.substr(0, rest.find(':'));
        if (rest.size() > WIFI_PROFILE_VALUE_MAX) return ProfileValue::TooLong;
        value->assign(rest);
        return ProfileValue::Found;
    }
    return ProfileValue::Absent;
}

int getWiFiProfileId() {
    return readSigned(KEY_ID, "getWiFiProfileId", RUNNER_FAILED, "*getWiFiProfileId: strtol failed\n");
}

int getHoppingGroupId() {
    return readSigned(KEY_GROUP_ID, "getHoppingGroupId",
                      "*%s: commandExecuteGetResultLengthLength failed with command: cat %s\n",
                      "*getHoppingGroupId: strtol failed\n");
}

uint64_t getWiFiProfileVersion() {
    return readUnsigned(KEY_VERSION, "getWiFiProfileVersion", "*getWiFiProfileVersion: strtoull failed\n");
}

uint64_t getWiFiHoppingGroupVersion() {
    return readUnsigned(KEY_GROUP_VERSION, "getWiFiHoppingGroupVersion",
                        "*getWiFiHoppingGroupVersion: strtoull failed\n");
}

int getNetworkVerificationType(int* type) {
    if (type == nullptr) return -2;
    int value = readSigned(KEY_VERIFICATION_TYPE, "getNetworkVerificationType", RUNNER_FAILED,
                           "*getNetworkVerificationType: strtol failed\n");
    if (value == -1 || value == -2) return value;
    *type = value;
    return 0;
}

int getNetworkVerificationTarget(char** target) {
    const char* name = "getNetworkVerificationTarget";
    if (target == nullptr) return -2;
    std::string value;
    Lookup found = lookUp(KEY_VERIFICATION_TARGET, true, name, RUNNER_FAILED, &value);
    if (found == Lookup::Absent) return -1;
    if (found == Lookup::Error) return -2;
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy == nullptr) {
        logPrint(errno, "*getNetworkVerificationTarget: malloc failed");
        return -2;
    }
    std::memcpy(copy, value.c_str(), value.size() + 1);
    *target = copy;
    return 0;
}
