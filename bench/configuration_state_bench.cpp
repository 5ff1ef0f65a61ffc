// Times the configuration-state report (1312) of one interface on the machine it runs
// on and counts the processes each report starts, by program.
//
//   qvagent-bench-configuration-state INTERFACE [REPORTS]
//
// Processes are counted where the interface code starts its tools, and in all through
// the last process id the kernel handed out in this pid namespace (/proc/loadavg): run
// it where nothing else starts processes (bench/configuration-state runs it in the test
// sandbox). It prints figures; it is not a test.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/configuration_state.h"
#include "interfaces/interface_system.h"
#include "interfaces/interfaces_info.h"

namespace {

using Clock = std::chrono::steady_clock;

long lastPid() {
    std::ifstream loadavg("/proc/loadavg");
    std::string a, b, c, tasks;
    long last = -1;
    if (!(loadavg >> a >> b >> c >> tasks >> last)) return -1;
    return last;
}

std::map<std::string, long> g_started;

int countingRunTool(const std::vector<std::string>& argv, bool mergeStderr, std::string* output) {
    if (!argv.empty()) ++g_started[argv[0]];
    return realInterfaceSystem().runTool(argv, mergeStderr, output);
}

int countingRunFactTool(const std::vector<std::string>& argv, bool mergeStderr, int timeoutSeconds,
                        std::string* output) {
    if (!argv.empty()) ++g_started[argv[0]];
    return realInterfaceSystem().runFactTool(argv, mergeStderr, timeoutSeconds, output);
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INTERFACE [REPORTS]\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    int reports = argc > 2 ? std::atoi(argv[2]) : 100;
    if (reports < 1) reports = 1;
    static InterfaceSystem counting = realInterfaceSystem();
    counting.runTool = countingRunTool;
    counting.runFactTool = countingRunFactTool;
    setInterfaceSystem(&counting);

    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    if (state == nullptr || output == nullptr || updateInterfacesInfo(state) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    std::vector<double> millis;
    size_t bytes = 0;
    g_started.clear();
    long firstPid = lastPid();
    for (int i = 0; i < reports; ++i) {
        Clock::time_point start = Clock::now();
        int result = sendConfigurationStateReport(output, 4242, name, state);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (result != 0) {
            std::fprintf(stderr, "report %d failed\n", i);
            return 1;
        }
        pthread_mutex_lock(&output->mutex);
        bytes = std::strlen(sharedBufferTake(output));
        sharedBufferRelease(output);
        pthread_mutex_unlock(&output->mutex);
    }
    long processes = lastPid() - firstPid;
    std::printf("%s: %d reports of %zu bytes: median %.2f ms, p90 %.2f ms, max %.2f ms per report\n", name, reports,
                bytes, percentile(millis, 0.5), percentile(millis, 0.9), *std::max_element(millis.begin(), millis.end()));
    std::printf("%s: processes per report: %.2f in all;", name, static_cast<double>(processes) / reports);
    for (const auto& [program, count] : g_started) {
        std::printf(" %s %.2f", program.c_str(), static_cast<double>(count) / reports);
    }
    std::printf("\n");
    sharedBufferDestroy(output);
    globalThreadStateDestroy(state);
    return 0;
}
