// Times updateInterfacesInfo, the once-a-second refresh of the interface table, on the
// machine it runs on, and counts the processes each call starts.
//
//   qvagent-bench-interfaces LABEL [CALLS]
//
// Processes are counted through the last process id the kernel handed out in this pid
// namespace (/proc/loadavg): run it where nothing else starts processes (bench/interfaces
// runs it in the test sandbox). It prints figures; it is not a test.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "interfaces/interfaces_info.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WARM_UP_CALLS = 50;

// The last process id handed out in this pid namespace; -1 when unreadable.
long lastPid() {
    std::ifstream loadavg("/proc/loadavg");
    std::string a, b, c, tasks;
    long last = -1;
    if (!(loadavg >> a >> b >> c >> tasks >> last)) return -1;
    return last;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LABEL [CALLS]\n", argv[0]);
        return 2;
    }
    const char* label = argv[1];
    int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (calls <= 0) calls = 2000;

    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) {
        std::fprintf(stderr, "globalThreadStateInit failed\n");
        return 1;
    }
    std::printf("== %s\n", label);
    for (const InterfaceInfo& slot : state->interfacesInfo) {
        std::printf("   slot: name=%-8s type=%-8s wireless=%d test=%d control=%d up=%d\n", slot.name, slot.type,
                    slot.wireless, slot.test, slot.control, slot.up);
    }
    for (int i = 0; i < WARM_UP_CALLS; ++i) updateInterfacesInfo(state);

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(calls));
    int failures = 0;
    long pidBefore = lastPid();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        Clock::time_point before = Clock::now();
        if (updateInterfacesInfo(state) != 0) ++failures;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    double total = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    long pidAfter = lastPid();

    // What one child process looks like to the same count, so that the figure above
    // can be read.
    long checkBefore = lastPid();
    std::string ignored;
    runCommand({"true"}, CommandOptions{}, &ignored);
    long checkAfter = lastPid();

    std::printf("   calls: %d (failed: %d)\n", calls, failures);
    std::printf("   time per call: mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", total / calls,
                percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0));
    if (pidBefore < 0 || pidAfter < 0) {
        std::printf("   processes per call: unknown (/proc/loadavg unreadable)\n");
    } else {
        std::printf("   processes started: %ld in %d calls (%.3f per call); one child process counts %ld\n",
                    pidAfter - pidBefore, calls, static_cast<double>(pidAfter - pidBefore) / calls,
                    checkAfter - checkBefore);
    }
    globalThreadStateDestroy(state);
    return 0;
}
