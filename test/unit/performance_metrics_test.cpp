#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/performance_metrics.h"

#include <chrono>
#include <thread>

#include "core/global_thread_state.h"

namespace {

// The fixture files next to this source: texts of /proc/stat and /proc/meminfo taken
// on an idle and on a busy machine.
std::string fixture(const char* name) {
    std::string source = __FILE__;
    std::string path = source.substr(0, source.rfind('/') + 1) + "fixtures/" + name;
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CpuCase {
    const char* name;
    const char* before;
    const char* after;
    double utilization;
};

class CpuFromProcStat : public ::testing::TestWithParam<CpuCase> {};

// Utilisation counts idle alone as idle (iowait is busy time, as top counts it) over
// user to steal; the guest fields that follow are already inside user and nice.
TEST_P(CpuFromProcStat, UtilisationBetweenTwoSamples) {
    std::string before = fixture(GetParam().before);
    std::string after = fixture(GetParam().after);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    CpuTimes first{};
    CpuTimes second{};
    ASSERT_EQ(parseProcStat(before.c_str(), &first), 0);
    ASSERT_EQ(parseProcStat(after.c_str(), &second), 0);
    EXPECT_NEAR(cpuUtilization(first, second), GetParam().utilization, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Samples, CpuFromProcStat,
                         ::testing::Values(CpuCase{"Idle", "proc_stat_idle_before", "proc_stat_idle_after", 1.0},
                                           CpuCase{"Busy", "proc_stat_busy_before", "proc_stat_busy_after",
                                                   100.0 - 100.0 * 100.0 / 440.0}),
                         [](const ::testing::TestParamInfo<CpuCase>& info) { return std::string(info.param.name); });

struct StatLineCase {
    const char* text;
    int result;
    uint64_t idle;
    uint64_t total;
};

class ProcStatLine : public ::testing::TestWithParam<StatLineCase> {};

TEST_P(ProcStatLine, ReadsTheAggregateLine) {
    CpuTimes times{7, 7};
    EXPECT_EQ(parseProcStat(GetParam().text, &times), GetParam().result);
    EXPECT_EQ(times.idle, GetParam().idle);
    EXPECT_EQ(times.total, GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProcStatLine,
    ::testing::Values(StatLineCase{"cpu  1 2 3 4 5 6 7 8 9 10\n", 0, 4, 36},
                      StatLineCase{"cpu 1 2 3 4\n", 0, 4, 10},  // an old kernel's four fields
                      StatLineCase{"cpu  1 2 3\n", -1, 7, 7}, StatLineCase{"cpu0 1 2 3 4 5 6 7 8\n", -1, 7, 7},
                      StatLineCase{"intr 1\ncpu  1 2 3 4 5 6 7 8\n", 0, 4, 36},
                      StatLineCase{"cpu  a b c d\n", -1, 7, 7}, StatLineCase{"", -1, 7, 7},
                      StatLineCase{"cpu  1 2 3 99999999999999999999999 5\n", -1, 7, 7}));

struct WindowCase {
    CpuTimes first;
    CpuTimes second;
    double utilization;
};

class CpuWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CpuWindow, StaysWithinZeroAndHundred) {
    EXPECT_DOUBLE_EQ(cpuUtilization(GetParam().first, GetParam().second), GetParam().utilization);
}

INSTANTIATE_TEST_SUITE_P(Windows, CpuWindow,
                         ::testing::Values(WindowCase{{100, 200}, {200, 300}, 0.0},     // all idle
                                           WindowCase{{100, 200}, {100, 300}, 100.0},   // no idle at all
                                           WindowCase{{100, 200}, {150, 300}, 50.0},
                                           WindowCase{{100, 200}, {100, 200}, 0.0},     // no time passed
                                           WindowCase{{100, 200}, {50, 100}, 0.0}));    // counters went back

struct MemCase {
    const char* name;
    std::string text;
    int result;
    double utilization;
};

class MemInfo : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemInfo, UsedIsTotalLessAvailable) {
    double utilization = -1;
    EXPECT_EQ(parseMemInfo(GetParam().text.c_str(), &utilization), GetParam().result);
    EXPECT_DOUBLE_EQ(utilization, GetParam().utilization);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MemInfo,
    ::testing::Values(MemCase{"Idle", fixture("meminfo_idle"), 0, 12.5},
                      MemCase{"Busy", fixture("meminfo_busy"), 0, 87.5},
                      MemCase{"NoAvailable", "MemTotal: 1000 kB\nMemFree: 500 kB\n", -1, -1},
                      MemCase{"NoTotal", "MemFree: 500 kB\nMemAvailable: 500 kB\n", -1, -1},
                      MemCase{"ZeroTotal", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", -1, -1},
                      MemCase{"LabelMustStartTheLine", "XMemTotal: 1000 kB\nMemAvailable: 500 kB\n", -1, -1},
                      MemCase{"AvailableAboveTotal", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0, 0}),
    [](const ::testing::TestParamInfo<MemCase>& info) { return std::string(info.param.name); });

struct DiskCase {
    uint64_t blocks;
    uint64_t freeBlocks;
    uint64_t available;
    double utilization;
};

class DiskUse : public ::testing::TestWithParam<DiskCase> {};

// As df's Use%: the reserved blocks count neither as used nor as available, and the
// percentage is rounded up.
TEST_P(DiskUse, RoundsUpLikeDf) {
    EXPECT_DOUBLE_EQ(diskUtilization(GetParam().blocks, GetParam().freeBlocks, GetParam().available),
                     GetParam().utilization);
}

INSTANTIATE_TEST_SUITE_P(Counts, DiskUse,
                         ::testing::Values(DiskCase{100, 50, 50, 50}, DiskCase{100, 50, 40, 56},
                                           DiskCase{1000, 999, 999, 1}, DiskCase{1000, 1000, 950, 0},
                                           DiskCase{100, 5, 0, 100}, DiskCase{0, 0, 0, 0},
                                           DiskCase{7630885, 2000000, 1610000, 78},
                                           DiskCase{UINT64_MAX / 2, UINT64_MAX / 4, UINT64_MAX / 4, 51}));

// Samples shorter than the heartbeat's second, where the length does not matter.
constexpr long SHORT_SAMPLE_MS = 100;

TEST(PerformanceMetrics, MeasuresThisMachine) {
    PerformanceMetrics metrics{-1, -1, -1};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getPerformanceMetrics(&metrics, nullptr, SHORT_SAMPLE_MS), 0);
    // Both samples last their whole length.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * SHORT_SAMPLE_MS));
    for (double figure : {metrics.cpuUtilization, metrics.memoryUtilization, metrics.diskUtilization}) {
        EXPECT_GE(figure, 0.0);
        EXPECT_LE(figure, 100.0);
    }
    EXPECT_GT(metrics.memoryUtilization, 0.0);  // a running system uses some memory
}

// The heartbeat measures with its thread state: a stop during either CPU sample ends
// the measurement at once, and without a stop it measures as before. Samples of 5 s here:
// a measurement that missed the stop would go on for the rest of its sample, 4.7 s at
// least after the stop, well apart from the moment a stop-aware wait takes.
constexpr long LONG_SAMPLE_MS = 5000;

TEST(PerformanceMetrics, AStopEndsTheMeasurementAtOnce) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    PerformanceMetrics metrics{-1, -1, -1};
    EXPECT_EQ(getPerformanceMetrics(&metrics, state, SHORT_SAMPLE_MS), 0);
    EXPECT_GT(metrics.memoryUtilization, 0.0);

    for (long stopAfterMs : {0L, 300L, LONG_SAMPLE_MS + 300}) {
        SCOPED_TRACE(stopAfterMs);
        ASSERT_EQ(setGlobalThreadState(state, 0), 0);
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
            stopped = std::chrono::steady_clock::now();
            setGlobalThreadState(state, 1);
        });
        EXPECT_EQ(getPerformanceMetrics(&metrics, state, LONG_SAMPLE_MS), PERFORMANCE_METRICS_STOPPED);
        auto ended = std::chrono::steady_clock::now();
        stopper.join();
        // From the stop: midway to the rest of the sample a stop-blind wait would take.
        EXPECT_LT(ended - stopped, std::chrono::milliseconds(2000));
    }
    globalThreadStateDestroy(state);
}

}  // namespace
