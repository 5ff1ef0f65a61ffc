#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the network configuration writers ask of the system, in one place: where the
// system files live, and the few facts and tools they use. Unit tests put in their own
// root directory and answers; nullptr restores the real ones.

// System files the configuration writes.
inline constexpr const char* FILE_INTERFACES = "/etc/network/interfaces";
inline constexpr const char* FILE_DHCPCD_CONF = "/etc/dhcpcd.conf";
inline constexpr const char* FILE_WPA_SUPPLICANT_BASE = "/etc/wpa_supplicant/wpa_supplicant";
// The live supplicant profile file (a link to the active profile while hopping).
inline constexpr const char* FILE_WPA_SUPPLICANT_CONF = "/etc/wpa_supplicant/wpa_supplicant.conf";
inline constexpr const char* FILE_WPA_SUPPLICANT_CA_CERT = "/etc/ssl/certs/wpa_ca_cert";
inline constexpr const char* FILE_WPA_SUPPLICANT_CLIENT_CERT = "/etc/ssl/certs/wpa_client_cert";
inline constexpr const char* FILE_WPA_SUPPLICANT_PRIVATE_KEY = "/etc/ssl/private/wpa_private_key";
inline constexpr const char* FILE_WIRELESS_SERVER_IP = "/usr/local/quorvia/server_ip.txt";

struct ConfigurationPlatform {
    int (*agentModel)(char* model);                               // getAgentModel
    int (*interfaceType)(char* type, const char* name);           // getInterfaceType
    int (*wirelessAgent)(uint8_t* isWireless);                    // isWirelessAgent
    int (*serverIp)(char* address, const char* environment);      // getServerIp
    int (*shellResult)(const char* command, char* buffer);        // commandExecuteGetResult
    int (*run)(const std::vector<std::string>& argv, std::string* output);  // no shell
};

const ConfigurationPlatform& configurationPlatform();
void setConfigurationPlatform(const ConfigurationPlatform* platform);

// The path of system file `path` ("/etc/...") under the root in use ("" normally).
std::string systemFilePath(const char* path);
void setConfigurationRoot(const char* root);
