#pragma once

#include <cstddef>

// Size of a BSSID text "aa:bb:cc:dd:ee:ff" with its terminator.
constexpr size_t WIFI_BSSID_MAX_LENGTH = 19;

// The BSSID of the access point interface `name` is associated with, as iwgetid
// prints it, into `bssid` (WIFI_BSSID_MAX_LENGTH bytes). An empty answer leaves the
// output untouched. 0, or -1.
int getAccessPointBSSIDLinux(char* bssid, const char* name);

// getAccessPointBSSIDLinux with its failure logged.
int getAccessPointBSSID(char* bssid, const char* name);
