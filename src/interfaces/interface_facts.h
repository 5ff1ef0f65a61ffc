#pragma once

// Facts about one interface, read from the system on demand. Each comes as a worker
// whose name ends in Linux and, where callers want it logged, a wrapper of the short
// name that logs the worker's failure. Address outputs are INTERFACE_IP_SIZE bytes,
// ethtool facts INTERFACE_ETHTOOL_SIZE bytes (interfaces/interface_names.h).

#include <cstddef>

#include "interfaces/interface_names.h"

constexpr size_t INTERFACE_VENDOR_SIZE = 100;
constexpr size_t INTERFACE_MODEL_SIZE = 512;

// The interface's address of `family`: AF_INET (first the interface's own key in the
// configuration file, then the system), AF_INET6, or 0 for the IPv4 address from the
// system. 0; -1 on failure; 0 with `ip` untouched for another family.
int getIP(char* ip, const char* name, int family);

// The netmask of the interface's first address of `family` (AF_INET or AF_INET6).
// 0, or -1 when not found or on error.
int getNetmaskLinux(char* netmask, const char* name, int family);
int getNetmask(char* netmask, const char* name, int family);

// The default gateway of the interface: from the DHCP lease (`dhcp` set) or the
// interfaces file, else from the routing table. getGatewayLinux takes AF_INET or
// AF_INET6, getGateway also 0 (IPv4, else IPv6). 0 (an empty gateway when there is
// none), or 1.
int getGatewayLinux(char* gateway, const char* name, int dhcp, int family);
int getGateway(char* gateway, const char* name, int dhcp, int family);

// The public IPv4 address seen from outside through the interface. 0, or 1.
int getExternalIp(char* externalIp, const char* name);

// The first and second DNS servers (systemd-networkd's settings for the interface, or
// /etc/resolv.conf). 0, or 1.
int getDNSServerLinux(char* dns1, char* dns2, const char* name);
int getDNSServer(char* dns1, char* dns2, const char* name);

// Link speed in Mb/s as text: "10000", "1000", "100" or "10". 0, or 1.
int getSpeedLinux(char* speed, const char* name);
int getSpeed(char* speed, const char* name);

// "half" or "full". 0, or 1.
int getDuplexLinux(char* duplex, const char* name);
int getDuplex(char* duplex, const char* name);

// *autoNegotiation: 1 when auto-negotiation is on, else 0. 0, or 1.
int getSpeedDuplexAuto(int* autoNegotiation, const char* name);

// The interface's MTU (0 when it cannot be asked). 0, or 1.
int getMTULinux(int* mtu, const char* name);
int getMTU(int* mtu, const char* name);

// *dhcp: 1 when the interface is configured for DHCP, 0 for a static address. 0, or -1.
int getDHCPLinux(int* dhcp, const char* name);
int getDHCP(int* dhcp, const char* name);

// The address, netmask and DNS servers written for the interface in
// /etc/network/interfaces. 0, or 1.
int getIPFromFile(char* ip, const char* name);
int getNetmaskFromFile(char* netmask, const char* name);
int getDNSServerFromFile(char* dns1, char* dns2, const char* name);

// The vendor (INTERFACE_VENDOR_SIZE bytes) and adapter model (INTERFACE_MODEL_SIZE
// bytes) of an interface of type `type`; outputs without an answer are left alone.
// `name` is not used. Always 0.
int getInterfaceVendor(char* vendor, char* model, const char* name, const char* type);

// Prefix length (0 to 32) of a dotted IPv4 netmask.
int getNetmaskPrefixlen(const char* netmask);
