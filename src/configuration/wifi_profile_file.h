#pragma once

// Readers of the metadata comment lines ("#id:", "#version:", ...) that open the live
// WiFi supplicant profile file. Each reader takes the first line that starts with its
// key, as the profile writer puts them, and reads the text after the key's colon.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "configuration/configuration_platform.h"  // FILE_WPA_SUPPLICANT_CONF, the live profile file

// Longest value a metadata line gives (its reader's 512-byte result less the terminator).
constexpr size_t WIFI_PROFILE_VALUE_MAX = 511;

// The file the readers read: FILE_WPA_SUPPLICANT_CONF unless replaced. nullptr puts it
// back; meant for tests, before any thread reads a profile.
const char* wifiProfileFilePath();
void setWiFiProfileFilePath(const char* path);
// Replaces the reading of that file with `reader`, which puts the whole text into *text
// and returns false when it cannot be read (a missing file reads as an empty text).
// nullptr puts the file back; meant for tests and fuzzing, as above.
void setWiFiProfileReader(bool (*reader)(std::string* text));

// How looking up one metadata line went.
enum class ProfileValue {
    Found,    // *value holds the text after the key's colon
    Absent,   // no line starts with the key
    TooLong,  // the value is longer than WIFI_PROFILE_VALUE_MAX characters
};

// The value of the first line of `fileText` that starts with "#<key>:": for the
// verification target everything after the first colon (colons kept), for the other
// keys the text up to the next colon.
ProfileValue profileMetadataValue(std::string_view fileText, std::string_view key, bool wholeRest,
                                  std::string* value);

// The profile id / hopping group id: the value, -1 when the line is absent, -2 on an
// error (unreadable file, a value that is no 32-bit decimal).
int getWiFiProfileId();
int getHoppingGroupId();

// The profile version / hopping group version: the value, or 0 when the line is absent
// or on an error.
uint64_t getWiFiProfileVersion();
uint64_t getWiFiHoppingGroupVersion();

// The network verification type and target: 0 with the value stored, -1 when the line
// is absent, -2 on an error. The target is a new text that the caller frees.
int getNetworkVerificationType(int* type);
int getNetworkVerificationTarget(char** target);
