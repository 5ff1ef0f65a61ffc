#pragma once

struct GlobalThreadState;

// The returns of the network configuration to its defaults that a device reset asks
// for.

// Every interface of the table that is not on DHCP is stopped, written back to DHCP
// and started again, under interfaceConfigurationMutex. 0, or -1 when the table cannot
// be read or a rewrite or a start failed.
int setInterfaces2DHCP(const char* environment, GlobalThreadState* globalThreadState);
// The WiFi side back to its initial state: profile _00 linked, the stored command
// replaced by one with a null hopping group, the certificate and key files of every
// profile and the WiFi server-address and resolver files removed (each step attempted).
// 0, or -1 when a step failed.
int resetWiFiInformation(GlobalThreadState* globalThreadState);
// The wired 802.1X files back to none: declared with the wired 802.1X writer.
int resetWiredDot1xInformation(GlobalThreadState* globalThreadState);
