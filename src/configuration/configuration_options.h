#pragma once

#include <jansson.h>

#include <cstddef>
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

// The prefix length `netmask` gives `address`: a contiguous dotted quad (IPv4 only) or
// a decimal length without leading zeros (which ip would read as octal), at most 32 for
// IPv4 and 128 for IPv6. An absent address counts as IPv4. -1 for anything else.
int netmaskPrefixLength(const char* netmask, const char* address);
// True when the netmask and the address families of `settings` can be written as meant
// into the interfaces file and dhcpcd.conf; otherwise logs why under `name`. Both files
// hold IPv4 stanzas ("inet static", "static ip_address"), so static addressing and its
// gateway are IPv4 there.
bool addressingWritable(const IPSettings& settings, const char* name);

// The lengths wpa_supplicant takes: an SSID of 1-32 bytes; a passphrase of 8-63 bytes or
// a key of 64 hex digits; a WEP key of 5, 13 or 16 bytes or 10, 26 or 32 hex digits.
constexpr size_t SSID_BYTES_MAX = 32;
constexpr size_t PASSPHRASE_BYTES_MIN = 8;
constexpr size_t PASSPHRASE_BYTES_MAX = 63;
// True for a psk written as the key itself: 64 hex digits.
bool isHexPsk(const char* psk);
// True for a WEP key written as hex digits: 10, 26 or 32 of them.
bool isHexWepKey(const char* key);
// True for a WEP key of a length the supplicant takes (either form).
bool isWepKeyLength(const char* key);
// True for a psk of a length the supplicant takes: a passphrase, or a hex key when
// `hexAllowed` (SAE takes a passphrase only).
bool isPskLength(const char* psk, bool hexAllowed);
// True for "aa:bb:cc:dd:ee:ff" (six hex pairs separated by colons).
bool isBssidText(const char* bssid);
// True when `text` holds a byte below 0x20 or 0x7f.
bool hasControlBytes(const char* text);
