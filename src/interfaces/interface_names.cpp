#include "interfaces/interface_names.h"

#include <cstring>

#include "core/logging.h"

namespace {

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

bool isValidInterfaceName(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
    size_t length = strnlen(name, INTERFACE_NAME_MAX_LENGTH + 1);
    if (length > static_cast<size_t>(INTERFACE_NAME_MAX_LENGTH)) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (!isNameCharacter(name[i])) return false;
    }
    return true;
}

bool acceptInterfaceName(const char* name, const char* callerName) {
    if (isValidInterfaceName(name)) return true;
    if (name == nullptr) {
        logPrint(0, "*%s: interface name refused: (null)\n", callerName);
        return false;
    }
    // The refused text may hold anything: only a printable, bounded form is logged.
    char shown[2 * INTERFACE_NAME_MAX_LENGTH + 2];
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof shown; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        shown[i] = (c >= 0x20 && c < 0x7f && c != '"') ? static_cast<char>(c) : '?';
    }
    shown[i] = '\0';
    logPrint(0, "*%s: interface name refused: \"%s%s\"\n", callerName, shown, name[i] != '\0' ? "..." : "");
    return false;
}
