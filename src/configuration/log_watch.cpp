#include "configuration/log_watch.h"

#include <chrono>

#include "core/logging.h"
#include "core/thread_support.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"

std::string waitForWiFiInterface(GlobalThreadState* g, const char* threadName, int lookups) {
    // A lookup now and after each change of the table's WiFi interface, which checkNet's
    // refresh signals (at most once a second), within as many seconds as lookups.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lookups);
    for (int lookup = 0; lookup < lookups; ++lookup) {
        if (threadsMustStop(g, threadName)) return "";
        unsigned long seen = waitEventCount(WaitEvent::WiFiInterface);
        char name[INTERFACE_NAME_SIZE] = "";
        if (getWiFiInterface(name, g) != 0) {
            logPrint(0, "*%s: getWiFiInterface failed\n", threadName);
        } else if (name[0] != '\0') {
            logPrint(0, "%s: wifi interface found: \"%s\"\n", threadName, name);
            return name;
        }
        EventWait wait = waitForEventUnlessStopping(g, threadName, WaitEvent::WiFiInterface, seen, end);
        if (wait == EventWait::Stopping) return "";
        if (wait == EventWait::TimedOut) break;
    }
    logPrint(0, "*%s: wifi interface not found after %d tries\n", threadName, lookups);
    return "";
}

namespace {

// Follows a started run until it is over. True when the agent stops.
bool followRun(LogFollower* follower, GlobalThreadState* g, const LogLineHandler& onLine,
               const LogQuietCheck& onQuiet) {
    const char* threadName = follower->threadName;
    StopCheck stop = [g, threadName] { return threadsMustStop(g, threadName); };
    for (;;) {
        switch (logFollowerWait(follower, stop, onLine)) {
            case LOG_FOLLOWER_LINES:
                if (stop()) return true;
                break;
            case LOG_FOLLOWER_QUIET:
                if (stop()) return true;
                if (onQuiet()) return false;
                break;
            case LOG_FOLLOWER_STOP:
                return true;
            case LOG_FOLLOWER_END:
                return false;
        }
    }
}

}  // namespace

bool logWatchRun(LogFollower* follower, GlobalThreadState* g, const std::vector<std::string>& argv,
                 const std::string& path, const std::string& inodePath, const LogLineHandler& onLine,
                 const LogQuietCheck& onQuiet) {
    if (logFollowerStart(follower, argv, path, inodePath) != 0) return false;
    bool stopping = followRun(follower, g, onLine, onQuiet);
    logFollowerEndRun(follower);
    return !stopping && !waitUnlessStopping(g, follower->threadName, 1);
}
