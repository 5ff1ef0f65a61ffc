#pragma once

struct GlobalThreadState;

// The returns of the network configuration to its defaults that a device reset asks
// for. This build changes no network configuration: each logs the request and gives 0.

// Every interface back to DHCP.
int setInterfaces2DHCP(const char* environment, GlobalThreadState* globalThreadState);
// The WiFi profiles back to none.
int resetWiFiInformation(GlobalThreadState* globalThreadState);
// The wired 802.1X files back to none.
int resetWiredDot1xInformation(GlobalThreadState* globalThreadState);
