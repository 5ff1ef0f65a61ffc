// Times updateInterfacesInfo, the once-a-second refresh of the interface table, on the
// machine it runs on, counts the processes each call starts, and measures how long each
// refresh holds the table's write lock (the time every reader of the table may wait).
//
//   qvagent-bench-interfaces LABEL [CALLS]
//
// Processes are counted through the last process id the kernel handed out in this pid
// namespace (/proc/loadavg): run it where nothing else starts processes (bench/interfaces
// runs it in the test sandbox). The write lock's hold time is taken from the lock calls
// themselves (the program's own pthread_rwlock_wrlock/unlock pass them on to the C
// library). It prints figures; it is not a test.

#include <dlfcn.h>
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

// The table's write lock, watched through the bench's own pthread_rwlock_wrlock and
// pthread_rwlock_unlock (below), which stand in for the C library's in this program:
// each hold of the watched lock is added to the running refresh's total.
std::atomic<pthread_rwlock_t*> g_watched{nullptr};
thread_local Clock::time_point t_heldSince;
thread_local bool t_holding = false;
double g_heldMicros = 0;  // of the running refresh; written by the refreshing thread only

template <class Function>
Function nextSymbol(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Runs `calls` refreshes and prints how long each held the table's write lock.
void measureLockHold(GlobalThreadState* state, int calls) {
    std::vector<double> held;
    held.reserve(static_cast<size_t>(calls));
    g_watched.store(&state->interfacesInfoLock);
    for (int i = 0; i < calls; ++i) {
        g_heldMicros = 0;
        updateInterfacesInfo(state);
        held.push_back(g_heldMicros);
    }
    g_watched.store(nullptr);
    std::printf("   write lock held per refresh: min %.2f us, median %.2f us, p99 %.2f us, max %.2f us\n",
                percentile(held, 0.0), percentile(held, 0.5), percentile(held, 0.99), percentile(held, 1.0));
}

}  // namespace

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
    static auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    int rc = real(lock);
    if (rc == 0 && lock == g_watched.load(std::memory_order_relaxed)) {
        t_heldSince = Clock::now();
        t_holding = true;
    }
    return rc;
}

extern "C" int pthread_rwlock_unlock(pthread_rwlock_t* lock) noexcept {
    static auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_unlock");
    if (t_holding && lock == g_watched.load(std::memory_order_relaxed)) {
        g_heldMicros += std::chrono::duration<double, std::micro>(Clock::now() - t_heldSince).count();
        t_holding = false;
    }
    return real(lock);
}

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
