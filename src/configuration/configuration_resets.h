#pragma once

struct GlobalThreadState;

// The returns of the network configuration to its defaults that a device reset asks
// for.

// Every interface of the table that is not on DHCP is stopped, written back to DHCP
// and started again, under interfaceConfigurationMutex. 0, or -1 when the table cannot
// be read or a rewrite or a start failed.
int setInterfaces2DHCP(const char* environment, GlobalThreadState* globalThreadState);
// The WiFi profiles back to none (logs the request and gives 0 in this build).
int resetWiFiInformation(GlobalThreadState* globalThreadState);
// The wired 802.1X files back to none: declared with the wired 802.1X writer.
int resetWiredDot1xInformation(GlobalThreadState* globalThreadState);
