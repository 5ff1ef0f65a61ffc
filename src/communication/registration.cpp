#include "communication/registration.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "core/global_thread_state.h"
#include "core/logging.h"

int validatePort(const char* port) {
    if (port == nullptr) port = "";
    // Every character must be a digit, not just the first ten: a longer text is never a
    // port, and converting it must not overflow.
    size_t length = std::strlen(port);
    for (size_t i = 0; i < length; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
            logPrint(0, "*%s: port value contains non-digits (%s)\n", "validatePort", port);
            return -1;
        }
    }
    long long value = 0;  // saturates at INT_MAX for the log line
    for (size_t i = 0; i < length; ++i) {
        value = std::min<long long>(value * 10 + (port[i] - '0'), INT_MAX);
    }
    if (value > 65535) {
        logPrint(0, "*%s: port value is out of range (%d)\n", "validatePort", static_cast<int>(value));
        return -1;
    }
    return 0;
}

void getOpenSslVersion(int* major, int* minor) {
    const char* versionText = OpenSSL_version(OPENSSL_VERSION);
    logPrint(LOG_LEVEL_VERBOSE, "%s: OpenSSL version: %s\n", "getOpenSslVersion", versionText);
    int maj = 0;
    int min = 0;
    char patch[5];
    char word[20];
    if (versionText == nullptr || std::sscanf(versionText, "OpenSSL %4d.%4d.%4s %19s", &maj, &min, patch, word) != 4) {
        logPrint(0, "*%s: SSLeay_version failed\n", "getOpenSslVersion");
        *major = 0;
        *minor = 0;
        return;
    }
    *major = maj;
    *minor = min;
}

int setSystemTime(int agentUID, const char* jsonString, SharedBuffer* outputBuffer,
                  GlobalThreadState* globalThreadState) {
    (void)jsonString;
    (void)outputBuffer;
    (void)globalThreadState;
    // The clock check comes with the server link; until then the clock is left alone.
    if (agentUID >= 0) logPrint(LOG_LEVEL_VERBOSE, "%s: clock check not available in this build\n", "setSystemTime");
    return 0;
}

int getReconnectionDelay(GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    int rc = pthread_rwlock_rdlock(&globalThreadState->reconnectionDelayLock);
    if (rc != 0) {
        logPrint(rc, "*getReconnectionDelay: pthread_rwlock_rdlock failed");
        return -1;
    }
    int delay = globalThreadState->reconnectionDelay;
    if (pthread_rwlock_unlock(&globalThreadState->reconnectionDelayLock) != 0) return -1;
    return delay;
}

int setReconnectionDelay(int seconds, GlobalThreadState* globalThreadState) {
    if (globalThreadState == nullptr) return -1;
    int rc = pthread_rwlock_wrlock(&globalThreadState->reconnectionDelayLock);
    if (rc != 0) {
        logPrint(rc, "*setReconnectionDelay: pthread_rwlock_wrlock failed");
        return -1;
    }
    globalThreadState->reconnectionDelay = seconds;
    rc = pthread_rwlock_unlock(&globalThreadState->reconnectionDelayLock);
    if (rc != 0) {
        logPrint(rc, "*setReconnectionDelay: pthread_rwlock_unlock failed");
        return -1;
    }
    return 0;
}
