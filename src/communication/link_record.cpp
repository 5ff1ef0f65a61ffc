#include "communication/link_record.h"

#include "core/logging.h"
#include "core/utilities.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void copyLinkText(char* field, size_t size, const char* text, const char* emptyFormat, const char* callerName) {
    if (text == nullptr || text[0] == '\0') {
        logPrint(LOG_LEVEL_VERBOSE, emptyFormat, callerName);
        field[0] = '\0';
        return;
    }
    (void)Strncpy(field, text, size, callerName);  // main bounds the server name and the ports
}
