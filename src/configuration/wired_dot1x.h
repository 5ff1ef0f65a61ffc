#pragma once

#include <string>

struct ConfigurationOptions;
struct GlobalThreadState;
struct WiFiProfileOptions;

// IEEE 802.1X on the wired interface: a wpa_supplicant file of the wired interface
// ("/etc/wpa_supplicant/wpa_supplicant-<wired>.conf") with its certificate and key
// files, the marker line "env dot1xwired=1" in /etc/dhcpcd.conf for the DHCP client's
// set-up, and a rebind of the interface by dhcpcd.

inline constexpr const char* DOT1X_WIRED_MARKER = "env dot1xwired=1";

// Writes the files of the command's first hopping-group profile for `wired`, adds the
// marker when missing and has dhcpcd rebind the interface. 0 or -1.
int modifyWiredDot1xConfiguration(const char* wired, const ConfigurationOptions* options);

// The content of the wired supplicant file of `profile` (certificate temporaries
// written on the way); 0 or 1.
int modifyWiredDot1xProfile(const char* wired, const WiFiProfileOptions* profile);

// Sets `*assigned` to 1 when a line of /etc/dhcpcd.conf holds the marker (untouched
// otherwise); 0, or 1 when the file cannot be read.
int isWiredDot1xAssigned(int* assigned);

// Rewrites /etc/dhcpcd.conf with the marker appended (enable) or every marker line left
// out (disable); empty lines are dropped. 0 or 1.
int modifyWiredDot1xEnv(bool enable);
// The rewrite itself over the file's text.
std::string wiredDot1xEnvText(const std::string& text, bool enable);

// Undoes the wired 802.1X set-up for a device reset: the marker, the four files, and
// the supplicant of the wired interface. 0 or -1.
int resetWiredDot1xInformation(GlobalThreadState* globalThreadState);
