#include "interfaces/interface_options.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interfaces_info.h"

namespace {

constexpr const char* WIRELESS_TEST_INTERFACE = "wlan0";
constexpr const char* WIRED_TEST_INTERFACE = "eth0";
constexpr const char* TYPE_WIRELESS = "wireless";
constexpr const char* TYPE_WIRED = "wired";
// Room the option builders add to the option's size for the name or address.
constexpr size_t NAME_OPTION_EXTRA = 260;
constexpr size_t IP_OPTION_EXTRA = 49;

bool hasIPv4Address(const char* name) {
    char ip[INTERFACE_IP_SIZE] = "";
    return getIPSystem(ip, nullptr, name, AF_INET) == 0;
}

// Prints one option into a fresh work buffer and appends it to the command line.
// 0, or -1 when it does not fit (nothing is appended then).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int appendOption(char* command, size_t size, char* work, size_t workSize, const char* self, const char* format,
                 const char* optionName, const char* value) {
    int length = value != nullptr ? std::snprintf(work, workSize, format, optionName, value)
                                  : std::snprintf(work, workSize, format, optionName);
    size_t used = strnlen(command, size);
    if (length < 0 || static_cast<size_t>(length) >= workSize || used + static_cast<size_t>(length) >= size) {
        logPrint(0, "*%s: the interface option does not fit the command line (%zu + %d >= %zu)\n", self, used,
                 length, size);
        return -1;
    }
    std::memcpy(command + used, work, static_cast<size_t>(length) + 1);
    return 0;
}
#pragma GCC diagnostic pop

int addInterfaceOption(bool withAddress, const char* self, char* command, size_t size, const char* optionName,
                       size_t optionSize, const char* interfaceType, int family,
                       GlobalThreadState* globalThreadState) {
    if (command == nullptr) {
        logPrint(0, "*%s: command == NULL\n", self);
        return -1;
    }
    if (optionName == nullptr) {
        logPrint(0, "*%s: optionName == NULL\n", self);
        return -1;
    }
    if (family != 0 && family != AF_INET && family != AF_INET6) {
        logPrint(0, "*%s: invalid family: %d\n", self, family);
        return -1;
    }
    if (getIsWirelessAgent(globalThreadState) == 0) return 0;

    char name[INTERFACE_NAME_SIZE] = "";
    char address[INTERFACE_IP_SIZE] = "";
    if (interfaceType != nullptr && interfaceType[0] != '\0') {
        if (std::strcmp(interfaceType, TYPE_WIRELESS) == 0) {
            std::memcpy(name, WIRELESS_TEST_INTERFACE, std::strlen(WIRELESS_TEST_INTERFACE) + 1);
        } else if (std::strcmp(interfaceType, TYPE_WIRED) == 0) {
            std::memcpy(name, WIRED_TEST_INTERFACE, std::strlen(WIRED_TEST_INTERFACE) + 1);
        } else {
            logPrint(0, "*%s: Testing interface type \"%s\" not supported\n", self, interfaceType);
        }
    } else if (getTestInterfaceNameIP(name, withAddress ? address : nullptr, family, globalThreadState) != 0) {
        logPrint(0, "*%s: getTestInterfaceNameIP failed\n", self);
        return -1;
    }
    if (name[0] == '\0') return 0;
    if (!acceptInterfaceName(name, self)) return -1;

    size_t workSize = optionSize + (withAddress ? IP_OPTION_EXTRA : NAME_OPTION_EXTRA);
    auto* work = static_cast<char*>(std::calloc(workSize, 1));
    if (work == nullptr) {
        logPrint(errno, withAddress ? "*addInterfaceIPOption: calloc failed" : "*addInterfaceNameOption: calloc failed");
        exitOnFailure(self, __LINE__);
    }
    int result = 0;
    if (!withAddress) {
        result = appendOption(command, size, work, workSize, self, " %s %s ", optionName, name);
    } else {
        const char* placeholder = family == AF_INET6 ? INTERFACE_DOWN_IPV6_OPTION : INTERFACE_DOWN_IPV4_OPTION;
        if (interfaceUpSystem(name, self, __LINE__) != 1 || !hasIPv4Address(name)) {
            result = INTERFACE_OPTION_DOWN;
        } else if (address[0] == '\0' && getIP(address, name, family) != 0) {
            result = INTERFACE_OPTION_NO_ADDRESS;
        }
        int appended = result == 0 ? appendOption(command, size, work, workSize, self, " %s %s ", optionName, address)
                                   : appendOption(command, size, work, workSize, self, placeholder, optionName, nullptr);
        if (appended != 0) result = -1;
    }
    std::free(work);
    return result;
}

}  // namespace

int getTestInterfaceNameIP(char* name, char* ip, int family, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getTestInterfaceNameIP";
    if (globalThreadState == nullptr) {
        logPrint(0, "*%s: globalThreadState == NULL\n", NAME);
        return 1;
    }
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    int copied = copyInterfaceTable(slots, globalThreadState, NAME, __LINE__);
    if (copied == INTERFACE_TABLE_NOT_READ) return 1;
    const InterfaceInfo* test = nullptr;
    for (const InterfaceInfo& slot : slots) {
        if (slot.name[0] != '\0' && slot.test == 1) {
            test = &slot;
            break;
        }
    }
    int result = copied == INTERFACE_TABLE_COPIED ? 0 : 1;
    if (test != nullptr) {
        if (name != nullptr && Strncpy(name, test->name, INTERFACE_NAME_SIZE, NAME) != 0) {
            logPrint(0, "*%s: Strncpy failed\n", NAME);
            result = 1;
        }
        if (ip != nullptr && interfaceUpSystem(test->name, NAME, __LINE__) == 1 && hasIPv4Address(test->name) &&
            getIP(ip, test->name, family) != 0) {
            logPrint(0, "*%s: getIP failed for interface \"%s\" and family %d\n", NAME, test->name, family);
            result = 1;
        }
    }
    return result;
}

int addInterfaceNameOption(char* command, size_t size, const char* optionName, size_t optionSize,
                           const char* interfaceType, int family, GlobalThreadState* globalThreadState) {
    return addInterfaceOption(false, "addInterfaceNameOption", command, size, optionName, optionSize, interfaceType,
                              family, globalThreadState);
}

int addInterfaceIPOption(char* command, size_t size, const char* optionName, size_t optionSize,
                         const char* interfaceType, int family, GlobalThreadState* globalThreadState) {
    return addInterfaceOption(true, "addInterfaceIPOption", command, size, optionName, optionSize, interfaceType,
                              family, globalThreadState);
}
