#pragma once

// Readers of the metadata lines ("#id:", "#network_verification_type:", ...) that the
// agent writes into the live supplicant file.

inline constexpr const char* FILE_WPA_SUPPLICANT_CONF = "/etc/wpa_supplicant/wpa_supplicant.conf";

// The "#id:" of the live profile; -1 when the line is absent, -2 when it cannot be read
// as a 32-bit number.
int getWiFiProfileId();

// "#network_verification_type:" into *type: 0, -1 when the line is absent, -2 when it
// cannot be read as a 32-bit number.
int getNetworkVerificationType(int* type);

// The text after the first colon of the "#network_verification_target:" line, as a new
// text the caller frees: 0, -1 when the line is absent, -2 when the copy fails.
int getNetworkVerificationTarget(char** target);
