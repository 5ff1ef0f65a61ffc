#pragma once

// What the log watcher threads (the supplicant's and the DHCP client's) share around
// their LogFollower: waiting for the WiFi interface, and the runs of `tail` with the
// pause between them.

#include <functional>
#include <string>
#include <vector>

#include "configuration/log_follower.h"

struct GlobalThreadState;

// How many times, once a second, a watcher looks for the WiFi interface before it ends.
constexpr int LOG_WATCH_INTERFACE_LOOKUPS = 300;

// Looks the WiFi interface up once a second, at most `lookups` times ("<threadName>:
// wifi interface found: ..." or "*<threadName>: wifi interface not found after N tries").
// Its name; "" when there is none or the agent stops.
std::string waitForWiFiInterface(GlobalThreadState* globalThreadState, const char* threadName,
                                 int lookups = LOG_WATCH_INTERFACE_LOOKUPS);

// The checks of a quiet wait (a whole wait without output); true when the run must end.
using LogQuietCheck = std::function<bool()>;

// One run of the follower (named by its threadName): starts `argv` on `path`
// (logFollowerStart), hands the lines to `onLine` and calls `onQuiet` after each quiet
// wait until the run is over, ends it, then pauses a second. True when another run is
// to follow; false when the thread is to end (the agent stops, or no child could be made).
bool logWatchRun(LogFollower* follower, GlobalThreadState* globalThreadState, const std::vector<std::string>& argv,
                 const std::string& path, const std::string& inodePath, const LogLineHandler& onLine,
                 const LogQuietCheck& onQuiet);
