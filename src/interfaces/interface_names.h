#pragma once

#include <cstddef>

// Field sizes of interface facts, terminator included.
constexpr size_t INTERFACE_NAME_SIZE = 257;
constexpr size_t INTERFACE_TYPE_SIZE = 30;
constexpr size_t INTERFACE_IP_SIZE = 46;
constexpr size_t INTERFACE_ETHTOOL_SIZE = 512;

constexpr int INTERFACE_NAME_MAX_LENGTH = 15;

// Slots of the interface table.
constexpr int INTERFACE_NUM_MAX = 2;

// An interface name that can safely reach a path or a command line: 1 to 15
// characters of [A-Za-z0-9_.-], not "." or "..", not starting with "-".
bool isValidInterfaceName(const char* name);

// isValidInterfaceName, with a refusal logged under `callerName`.
bool acceptInterfaceName(const char* name, const char* callerName);
