#include "core/utilities.h"

#include <cstdio>
#include <cstring>

#include "core/logging.h"

int Strncpy(char* destination, const char* source, size_t size, const char* callerName) {
    if (destination == nullptr) {
        logPrint(0, "*%s: destination is NULL\n", callerName);
        return -1;
    }
    if (source == nullptr) {
        logPrint(0, "*%s: source is NULL\n", callerName);
        return -1;
    }
    int bytes = std::snprintf(destination, size, "%s", source);
    if (bytes < 0) {
        logPrint(0, "*%s: Strncpy failed\n", callerName);
        return -1;
    }
    if (static_cast<size_t>(bytes) >= size) {
        logPrint(0, "*%s: Strncpy failed (bytes = %d >= strlen(\"%s\") = %zu))\n", callerName, bytes, source,
                 std::strlen(source));
        return -1;
    }
    return 0;
}
