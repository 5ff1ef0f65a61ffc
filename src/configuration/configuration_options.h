#pragma once

#include <jansson.h>

#include <cstdint>

struct GlobalThreadState;

// The records of one configure command (3112): how one interface is to be configured.
// Every text is an owned copy (malloc) trimmed of white space; an empty JSON string
// leaves it absent (nullptr). A value that cannot safely be written into a system
// configuration file (an address that is not a literal address, a netmask that is
// neither a dotted quad nor a prefix length, a psk with control bytes, a malformed
// BSSID, a verification target with control bytes) fails its member, so that a
// command holding one applies nothing.

// The stored configure command of the WiFi interface.
inline constexpr const char* WIFI_HOPPING_GROUP_FILE = "/usr/local/quorvia/wifi_hopping_group.txt";
// The interface a configuration change has stopped and not yet started again.
inline constexpr const char* STOPPED_INTERFACE_FILE = "/usr/local/quorvia/stopped_interface.txt";

// The most profiles a hopping group holds.
constexpr int WIFI_HOPPING_GROUP_PROFILES_MAX = 6;

// Printed in place of every secret.
inline constexpr const char* NOT_PRINTED = "(Not printed)";

struct IPSettings {
    char* key;
    char* address;
    char* netmask;
    char* gateway;
    char* speed;
    char* duplex;
    char* dnsServer1;
    char* dnsServer2;
    char* mac;
    int32_t speedDuplexAuto;  // -1 unknown; 0 forces speed and duplex
    int32_t dhcp;             // 0 static, 1 DHCP
    int32_t mtu;
};

struct AccessPointOptions {
    char* bssid;
    int32_t channelFrequency;  // MHz; -1 none
    char* band;                // "2_4", "5_0" or "6_0"
};

struct WiFiProfileOptions {
    int32_t wifiProfileId;
    uint64_t wifiProfileVersion;
    int32_t hoppingGroupId;
    uint64_t hoppingGroupVersion;
    char* key;
    char* ssid;
    uint8_t wiredDot1x;  // the ssid holds "_dot1xwired"
    char* authenticationMethod;
    char* encryptionMethod;
    char* wepKey0;
    char* psk;
    char* eap;
    char* identity;
    char* password;
    char* caCert;
    char* clientCert;
    char* privateKey;
    char* privateKeyPassword;
    char* phase2;
    char* pmf;
    AccessPointOptions* accessPoint;
    int32_t networkVerificationType;  // 0 none, 1 ping, 3 HTTP
    char* networkVerificationTarget;
};

struct WiFiHoppingGroupOptions {
    int32_t wifiHoppingGroupId;
    char* wifiHoppingGroupName;
    uint64_t wifiHoppingGroupVersion;
    int32_t wifiHoppingGroupInterval;  // minutes
    int32_t profileCount;              // array elements visited
    WiFiProfileOptions* profiles[WIFI_HOPPING_GROUP_PROFILES_MAX];
};

struct ConfigurationOptions {
    char* key;
    uint8_t bringUp;  // 0 when a WiFi member is JSON null
    struct IPSettings* IPSettings;
    WiFiProfileOptions* wifiProfile;
    AccessPointOptions* accessPoint;
    WiFiHoppingGroupOptions* wifiHoppingGroup;
};

// Parses the command text into `options` (allocated by the caller; every field is set).
// 0 when every member parsed, 1 otherwise; the record then holds what was parsed and the
// caller releases it. `verbose` logs every member read (secrets as "(Not printed)").
int getConfigurationOptions(ConfigurationOptions* options, bool verbose, const char* configurationJsonString);

// Fill one child record in its slot: 0, or 1 when a member failed.
int getIPSettings(IPSettings** slot, const char* key, bool verbose, const json_t* value);
int getWiFiProfileOptions(WiFiProfileOptions* profile, const char* key, bool verbose, const json_t* value);
int getAccessPointOptions(AccessPointOptions* accessPoint, bool verbose, const json_t* value);
int getWiFiHoppingGroupOptions(WiFiHoppingGroupOptions** slot, const char* key, bool verbose,
                               const json_t* value);

// The EAP method of a profile from its encryption and authentication methods, as a new
// text, or nullptr when none.
char* eap(const char* encryptionMethod, const char* authenticationMethod);

// Loads the stored WiFi command under interfaceConfigurationMutex and parses it into a
// new record in `slot`: -1 no file, -2 unreadable, 0 otherwise (also when the stored
// command no longer parses; the record holds what parsed).
int initializeConfigurationOptionsFromFile(ConfigurationOptions** slot, bool verbose,
                                           GlobalThreadState* globalThreadState);
// The same for a given file.
int initializeConfigurationOptionsFromPath(ConfigurationOptions** slot, bool verbose,
                                           GlobalThreadState* globalThreadState, const char* path);

// Logs a hopping group and its profiles.
void printHoppingGroupOptions(const WiFiHoppingGroupOptions* group);

// Release a record and all its children, and clear the pointer; absent is a no-op.
void freeConfigurationOptions(ConfigurationOptions** options);
void freeIPSettings(IPSettings** settings);
void freeWiFiProfileOptions(WiFiProfileOptions** profile);
void freeAccessPointOptions(AccessPointOptions** accessPoint);

// The command text with the string values of its secret members replaced by
// "(Not printed)"; works on text that does not parse as JSON too.
char* maskConfigurationSecrets(const char* text);

// True for a netmask that is a contiguous dotted quad or a prefix length (0-128).
bool isNetmaskText(const char* netmask);
// The prefix length of a dotted-quad netmask or of a prefix length given as a number;
// -1 when it is neither.
int netmaskPrefixLength(const char* netmask);
// True for "aa:bb:cc:dd:ee:ff" (six hex pairs separated by colons).
bool isBssidText(const char* bssid);
// True when `text` holds a byte below 0x20 or 0x7f.
bool hasControlBytes(const char* text);
