#pragma once

#include <cstdint>

// The heartbeat's performance figures, each a percentage.
struct PerformanceMetrics {
    double cpuUtilization;
    double memoryUtilization;
    double diskUtilization;
};

struct GlobalThreadState;

// What a measurement cut short by a stop returns.
constexpr int PERFORMANCE_METRICS_STOPPED = 2;

// How long one CPU sample lasts in the heartbeat's measurement.
constexpr long PERFORMANCE_CPU_SAMPLE_MS = 1000;

// Measures the three figures (two CPU and memory samples, each CPU sample over
// `sampleMs`). 0; a figure that cannot be measured is 0. With `stopper`, a stop of its
// threads during a CPU sample ends the measurement at once with
// PERFORMANCE_METRICS_STOPPED (the figures are then of no use).
int getPerformanceMetricsLinux(PerformanceMetrics* metrics, GlobalThreadState* stopper = nullptr,
                               long sampleMs = PERFORMANCE_CPU_SAMPLE_MS);

// getPerformanceMetricsLinux, logging a failure. 0, 1, or PERFORMANCE_METRICS_STOPPED.
int getPerformanceMetrics(PerformanceMetrics* metrics, GlobalThreadState* stopper = nullptr,
                          long sampleMs = PERFORMANCE_CPU_SAMPLE_MS);

// Parsing of the kernel's texts, kept apart from the reading of the files.

// The CPU counters of the "cpu" line of /proc/stat: idle (the fourth field) and total
// (the sum of the first eight: user, nice, system, idle, iowait, irq, softirq, steal).
struct CpuTimes {
    uint64_t idle;
    uint64_t total;
};

// Parses the aggregate "cpu" line of a /proc/stat text. 0, or -1 when it is missing
// or malformed.
int parseProcStat(const char* text, CpuTimes* times);

// Utilisation between two samples: 100 - 100 * Δidle / Δtotal; 0 when no time passed
// or the counters went back.
double cpuUtilization(const CpuTimes& first, const CpuTimes& second);

// Memory utilisation from a /proc/meminfo text: 100 * (MemTotal - MemAvailable) /
// MemTotal. 0, or -1 when either figure is missing or MemTotal is 0.
int parseMemInfo(const char* text, double* utilization);

// df's Use% from statvfs block counts: ⌈100 * used / (used + available)⌉ with used =
// blocks - free; 0 for an empty file system.
double diskUtilization(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks);

// The same measurement in steps, for a caller that keeps its own pace: Begin reads the
// CPU counters where the first sample starts; each Take, one sample's length later, ends
// a CPU sample there (the next one starts there) and takes a memory sample; Finish, after
// PERFORMANCE_SAMPLES of them, gives the means and the disk figure.
constexpr int PERFORMANCE_SAMPLES = 2;
struct PerformanceSampling {
    CpuTimes previous;
    bool havePrevious;
    int samples;
    double cpu[PERFORMANCE_SAMPLES];
    double memory[PERFORMANCE_SAMPLES];
};
void performanceSamplingBegin(PerformanceSampling* sampling);
void performanceSamplingTake(PerformanceSampling* sampling);
void performanceSamplingFinish(const PerformanceSampling* sampling, PerformanceMetrics* metrics);
