// qvagent-wifi: runs one of the agent's WiFi link procedures that the log watchers call,
// for the system tests, and prints its outcome as one JSON object. Not installed.
//
//   qvagent-wifi verify INTERFACE   the network verification of the live profile:
//                                   {"result": N, "timing": {...}}
//   qvagent-wifi reload             the driver reload: {"result": N}
//
// The log goes to the system log as "qvagent-wifi" (level 1).

#include <jansson.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configuration/network_verification.h"
#include "configuration/wifi_watchdog.h"
#include "core/global_thread_state.h"
#include "core/logging.h"

int main(int argc, char** argv) {
    bool verify = argc == 3 && std::strcmp(argv[1], "verify") == 0;
    bool reload = argc == 2 && std::strcmp(argv[1], "reload") == 0;
    if (!verify && !reload) {
        std::fprintf(stderr, "usage: %s verify INTERFACE | reload\n", argv[0]);
        return 2;
    }
    openlog("qvagent-wifi", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();
    setLoggingLevel(1);
    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) {
        std::fprintf(stderr, "globalThreadStateInit failed\n");
        return 1;
    }
    json_t* out = json_object();
    if (verify) {
        json_object_set_new(out, "result", json_integer(networkVerificationTest(nullptr, argv[2], state)));
        json_object_set(out, "timing", state->WiFiTiming);
    } else {
        json_object_set_new(out, "result", json_integer(wifiDriverReload()));
    }
    char* text = json_dumps(out, JSON_COMPACT);
    std::printf("%s\n", text != nullptr ? text : "null");
    std::free(text);
    json_decref(out);
    globalThreadStateDestroy(state);
    return 0;
}
