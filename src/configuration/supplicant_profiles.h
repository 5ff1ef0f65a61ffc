#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AccessPointOptions;
struct WiFiHoppingGroupOptions;
struct WiFiProfileOptions;

// The wpa_supplicant profile files of the WiFi interface, written from a profile record:
// the live profile (empty suffix) or one file per hopping-group slot ("_00" to "_05"),
// with the certificate and key files of EAP profiles. Every file is written whole into
// its ".temp" sibling, readable by root only, and renamed into place only when all of
// the set was written: certificates first, the profile last. A value that would leave
// its place in a line (a quote, a control byte) is written in wpa_supplicant's hex form.

// A line holds at most this many characters before its newline.
constexpr int FILE_LINE_MAX_LENGTH = 510;
constexpr size_t NEW_LINE_SIZE = 512;
constexpr size_t FILE_NAME_SIZE = 256;
constexpr size_t FILE_EXTENSION_SIZE = 4;

// Builds "<token><value>" or "<token>\"<value>\"" into `newLine` (NEW_LINE_SIZE bytes).
// An absent value is written as empty. 0, or 1 when the line would pass
// FILE_LINE_MAX_LENGTH.
int getNewLineStr(char* newLine, const char* token, const char* value, bool quote);

// Append one line (with its newline) to the file content being built; 0, or 1 when the
// line cannot be built (nothing is appended then).
int fileWriteLineStr(std::string* file, const char* token, const char* value, bool quote);
int fileWriteLineInt(std::string* file, const char* token, int32_t value);
int fileWriteLineUint64(std::string* file, const char* token, uint64_t value);
// A supplicant text value: quoted, or in hex form when it holds a quote or a control
// byte. `secret` keeps it out of the log.
int fileWriteLineText(std::string* file, const char* token, const char* value, bool secret);

// False (logged under `callerName`) for an SSID longer than the supplicant takes.
bool ssidWritable(const char* ssid, const char* callerName);

// The psk line: the passphrase quoted, or, when it holds both a quote and a comment
// character (which the quoted form cannot carry), the key derived from it and the ssid
// in hex (refused for SAE); a key of 64 hex digits unquoted (refused for SAE). A psk
// with control bytes, or of a length the supplicant does not take, is refused. 0 or 1.
int fileWriteLinePsk(std::string* file, const WiFiProfileOptions* profile, bool sae);

// Writes `pem` into the temporary of "<base><suffix>.<extension>" and leaves that
// temporary's name in `temporaryName` (FILE_NAME_SIZE bytes). 0 or 1 (nothing left).
int modifyWpaCertificateFile(const char* pem, const char* base, char* temporaryName, const char* extension,
                             const char* suffix);

// The frequency list the profile writer writes for a band ("2_4", "5_0" or "6_0"), or
// nullptr for any other text.
const char* bandFrequencyList(const char* band);

// "_%02d" of `index` into `extension` (FILE_EXTENSION_SIZE bytes); 0 or 1.
int getFileExtension(char* extension, int index);

// Writes the profile file of `suffix` and its certificate files; an absent profile or
// one without an ssid gives the header lines alone. 0, or 1 (the old files stay).
int modifyWiFiProfile(const WiFiProfileOptions* profile, const AccessPointOptions* accessPoint, const char* suffix);

// Writes the profile files of a hopping group, one per slot in order; each profile
// takes the group's id and version unless it has its own. 0, or 1 when one failed.
int modifyHoppingGroupProfile(const WiFiHoppingGroupOptions* group);

// True when the WiFi adapter supports WPA3 ("CCMP-256" in iw list, or a MediaTek USB
// adapter).
bool interfaceSupportsWPA3();

// The files of one supplicant profile: their final names (as the device sees them) and
// whether their temporary was written.
struct SupplicantFileSet {
    std::string profile;
    std::string caCert;
    std::string clientCert;
    std::string privateKey;
    bool caWritten = false;
    bool clientWritten = false;
    bool keyWritten = false;
};

// The four final names of a set: the base names with `infix` ("_00", "-eth0" or "")
// before their extensions. False (logged) when a name would be too long.
bool supplicantFileNames(SupplicantFileSet* files, const char* infix, const char* callerName);

// The EAP lines shared by WiFi and wired profiles (from "eap=" on), with the
// certificate temporaries written right after their lines while nothing has failed.
// 0, or 1 when a line or a certificate failed.
int writeEapLines(std::string* file, const WiFiProfileOptions* profile, SupplicantFileSet* files,
                  const char* callerName);

// Writes the profile's temporary, then renames the certificates and the profile into
// place; removes every temporary left. `failed` true only removes them. 0 or 1.
int commitSupplicantFiles(const std::string& content, SupplicantFileSet* files, bool failed,
                          const char* callerName);
