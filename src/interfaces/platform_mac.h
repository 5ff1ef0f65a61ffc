#pragma once

#include <cstddef>

// Size of a hardware address text "aa:bb:cc:dd:ee:ff" with its terminator, as callers
// allocate it.
constexpr size_t PLATFORM_MAC_SIZE = 19;

// Writes the hardware address of interface `ifname` into `mac` (PLATFORM_MAC_SIZE
// bytes) as six two-digit lower-case hexadecimal bytes joined by colons. 0 or -1.
int getPlatformMACLinux(char* mac, const char* ifname);

// getPlatformMACLinux for a name that must be given and not empty; failures logged.
int getPlatformMAC(char* mac, const char* ifname);
