#pragma once

// The test interface on a test's command line.

#include <cstddef>

struct GlobalThreadState;

// Results of addInterfaceIPOption besides 0 and -1.
constexpr int INTERFACE_OPTION_DOWN = -2;        // down or without IPv4: a placeholder went in
constexpr int INTERFACE_OPTION_NO_ADDRESS = -3;  // its address could not be read: a placeholder went in

// The placeholders that stand for the address of an interface that is down.
inline constexpr const char* INTERFACE_DOWN_IPV4_OPTION = " %s 169.254.255.0 ";
inline constexpr const char* INTERFACE_DOWN_IPV6_OPTION = " %s fe80::1 ";

// The test interface's name (INTERFACE_NAME_SIZE bytes) and, when it is up with an
// IPv4 address, its address of `family` (INTERFACE_IP_SIZE bytes); either output may
// be null. Nothing is written without a test interface. 0, or 1 when a copy, the
// address lookup or a lock operation failed.
int getTestInterfaceNameIP(char* name, char* ip, int family, GlobalThreadState* globalThreadState);

// Appends " <option> <interface name> " to `command` (of `size` bytes) on an agent
// with a WiFi interface: "wlan0" for the type "wireless", "eth0" for "wired", the test
// interface without a type. `optionSize` is the option's size with its terminator;
// `family` is 0, AF_INET or AF_INET6. 0 (appended, or nothing to append); -1 on a bad
// argument, a failed lookup or when the text does not fit the command line.
int addInterfaceNameOption(char* command, size_t size, const char* optionName, size_t optionSize,
                           const char* interfaceType, int family, GlobalThreadState* globalThreadState);

// The same with the interface's address; an interface that is down or has no IPv4
// address gives a placeholder address and INTERFACE_OPTION_DOWN, an address that
// cannot be read the placeholder and INTERFACE_OPTION_NO_ADDRESS.
int addInterfaceIPOption(char* command, size_t size, const char* optionName, size_t optionSize,
                         const char* interfaceType, int family, GlobalThreadState* globalThreadState);
