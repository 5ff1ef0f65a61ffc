// Times updateInterfacesInfo, the once-a-second refresh of the interface table, on the
// machine it runs on, counts the processes each call starts, and measures how long each
// refresh holds the table's write lock (the time every reader of the table may wait).
//
//   qvagent-bench-interfaces LABEL [CALLS]
//
// Processes are counted through the last process id the kernel handed out in this pid
// namespace (/proc/loadavg): run it where nothing else starts processes (bench/interfaces
// runs it in the test sandbox). The write lock's hold time is seen by a probe thread that
// tries the read lock without waiting, over and over: a stretch of refusals is a stretch
// in which a writer held the lock, and its length is summed per refresh. It prints
// figures; it is not a test.

#include <pthread.h>

#include <algorithm>
#include <atomic>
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

// The probe: write-lock stretches as (refresh index, microseconds), and how many tries
// it made (for its resolution).
struct LockProbe {
    pthread_rwlock_t* lock;
    std::atomic<int> refresh{-1};  // the refresh running now; -1 before the first
    std::atomic<bool> done{false};
    std::vector<std::pair<int, double>> stretches;
    long tries = 0;
    double seconds = 0;
};

void* probeLock(void* arg) {
    auto* probe = static_cast<LockProbe*>(arg);
    Clock::time_point begin = Clock::now();
    Clock::time_point busySince{};
    int busyRefresh = -1;
    bool busy = false;
    while (!probe->done.load(std::memory_order_relaxed)) {
        ++probe->tries;
        if (pthread_rwlock_tryrdlock(probe->lock) == 0) {
            pthread_rwlock_unlock(probe->lock);
            if (busy) {
                double held = std::chrono::duration<double, std::micro>(Clock::now() - busySince).count();
                probe->stretches.emplace_back(busyRefresh, held);
                busy = false;
            }
        } else if (!busy) {
            busySince = Clock::now();
            busyRefresh = probe->refresh.load(std::memory_order_relaxed);
            busy = true;
        }
    }
    probe->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return nullptr;
}

// Runs `calls` refreshes under the probe and prints the write lock's hold time per
// refresh (the sum of its stretches).
void measureLockHold(GlobalThreadState* state, int calls) {
    LockProbe probe;
    probe.lock = &state->interfacesInfoLock;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, probeLock, &probe) != 0) {
        std::printf("   write lock held per refresh: unknown (no probe thread)\n");
        return;
    }
    for (int i = 0; i < calls; ++i) {
        probe.refresh.store(i, std::memory_order_relaxed);
        updateInterfacesInfo(state);
    }
    probe.done.store(true);
    pthread_join(thread, nullptr);
    std::vector<double> held(static_cast<size_t>(calls), 0.0);
    for (const auto& stretch : probe.stretches) {
        if (stretch.first >= 0 && stretch.first < calls) held[static_cast<size_t>(stretch.first)] += stretch.second;
    }
    long seen = std::count_if(held.begin(), held.end(), [](double v) { return v > 0; });
    double resolution = probe.tries > 0 ? probe.seconds * 1e6 / static_cast<double>(probe.tries) : 0;
    std::printf("   write lock held per refresh: min %.2f us, median %.2f us, max %.2f us "
                "(seen in %ld of %d refreshes; probe resolution %.3f us)\n",
                percentile(held, 0.0), percentile(held, 0.5), percentile(held, 1.0), seen, calls, resolution);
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
    measureLockHold(state, calls);
    globalThreadStateDestroy(state);
    return 0;
}
