#include "core/performance_metrics.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/logging.h"
#include "core/thread_support.h"

namespace {

constexpr const char* PROC_STAT = "/proc/stat";
constexpr const char* PROC_MEMINFO = "/proc/meminfo";
constexpr const char* ROOT_PATH = "/";
constexpr size_t PROC_STAT_HEAD = 4096;  // the aggregate "cpu" line comes first
constexpr size_t PROC_MEMINFO_SIZE = 16384;
constexpr int CPU_FIELDS = 8;             // user nice system idle iowait irq softirq steal
constexpr int CPU_IDLE_FIELD = 3;
constexpr int CPU_MIN_FIELDS = 4;         // kernels before 2.6 stop at idle
constexpr const char* NAME = "getPerformanceMetricsLinux";

// Reads at most size - 1 bytes of the file at `path` into `buffer`, terminated.
bool readFileHead(const char* path, char* buffer, size_t size) {
    FILE* fp = std::fopen(path, "re");
    if (fp == nullptr) {
        logPrint(errno, "*%s: fopen failed for %s", NAME, path);
        return false;
    }
    size_t length = std::fread(buffer, 1, size - 1, fp);
    bool ok = !std::ferror(fp);
    if (!ok) logPrint(errno, "*%s: fread failed for %s", NAME, path);
    std::fclose(fp);
    buffer[length] = '\0';
    return ok;
}

bool readCpuTimes(CpuTimes* times) {
    char text[PROC_STAT_HEAD];
    return readFileHead(PROC_STAT, text, sizeof text) && parseProcStat(text, times) == 0;
}

// Waits one whole sample (`sampleMs`); a sleep cut short by a signal goes on with the
// rest. A CPU sample is only right over its whole length, so only a stop of `stopper`'s
// threads ends the wait early (false), and the sample is then abandoned.
bool waitOneSample(GlobalThreadState* stopper, long sampleMs) {
    if (stopper != nullptr) return !waitUnlessStoppingMs(stopper, NAME, sampleMs);
    struct timespec rest = {sampleMs / 1000, (sampleMs % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return true;
}

double sampleMemory() {
    char text[PROC_MEMINFO_SIZE];
    double utilization = 0;
    if (!readFileHead(PROC_MEMINFO, text, sizeof text) || parseMemInfo(text, &utilization) != 0) {
        logPrint(0, "*%s: memStr is empty\n", NAME);
        return 0;
    }
    return utilization;
}

// Skips blanks and tabs.
const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Parses one unsigned decimal number at `*p` (after blanks); false when there is none.
bool parseNumber(const char** p, uint64_t* value) {
    const char* start = skipBlanks(*p);
    if (*start < '0' || *start > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(start, &end, 10);
    if (errno == ERANGE) return false;
    *value = parsed;
    *p = end;
    return true;
}

// The start of the line of `text` that begins with `label`, or null.
const char* findLine(const char* text, const char* label) {
    size_t labelLength = std::strlen(label);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, label, labelLength) == 0) return line;
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return nullptr;
}

// The figure of the /proc/meminfo line `label` (in kB).
bool memInfoValue(const char* text, const char* label, uint64_t* value) {
    const char* line = findLine(text, label);
    if (line == nullptr) return false;
    const char* p = line + std::strlen(label);
    return parseNumber(&p, value);
}

}  // namespace

int parseProcStat(const char* text, CpuTimes* times) {
    if (text == nullptr) return -1;
    const char* line = findLine(text, "cpu ");
    if (line == nullptr) return -1;
    const char* p = line + 3;
    uint64_t fields[CPU_FIELDS] = {};
    int count = 0;
    while (count < CPU_FIELDS && parseNumber(&p, &fields[count])) ++count;
    if (count < CPU_MIN_FIELDS) return -1;
    uint64_t total = 0;
    for (uint64_t field : fields) total += field;
    times->idle = fields[CPU_IDLE_FIELD];
    times->total = total;
    return 0;
}

double cpuUtilization(const CpuTimes& first, const CpuTimes& second) {
    if (second.total <= first.total || second.idle < first.idle) return 0;
    uint64_t total = second.total - first.total;
    uint64_t idle = second.idle - first.idle;
    if (idle > total) return 0;
    return 100.0 - 100.0 * static_cast<double>(idle) / static_cast<double>(total);
}

int parseMemInfo(const char* text, double* utilization) {
    if (text == nullptr) return -1;
    uint64_t total = 0;
    uint64_t available = 0;
    if (!memInfoValue(text, "MemTotal:", &total) || !memInfoValue(text, "MemAvailable:", &available)) return -1;
    if (total == 0) return -1;
    uint64_t used = available < total ? total - available : 0;
    *utilization = 100.0 * static_cast<double>(used) / static_cast<double>(total);
    return 0;
}

double diskUtilization(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks) {
    uint64_t used = freeBlocks < blocks ? blocks - freeBlocks : 0;
    unsigned __int128 whole = static_cast<unsigned __int128>(used) + availableBlocks;
    if (whole == 0) return 0;
    unsigned __int128 percent = (static_cast<unsigned __int128>(used) * 100 + whole - 1) / whole;
    return static_cast<double>(percent);
}

void performanceSamplingBegin(PerformanceSampling* sampling) {
    *sampling = PerformanceSampling{};
    sampling->havePrevious = readCpuTimes(&sampling->previous);
}

void performanceSamplingTake(PerformanceSampling* sampling) {
    if (sampling->samples >= PERFORMANCE_SAMPLES) return;
    CpuTimes now{};
    bool haveNow = readCpuTimes(&now);
    double sample = 0;
    if (sampling->havePrevious && haveNow) {
        sample = cpuUtilization(sampling->previous, now);
    } else {
        logPrint(0, "*%s: cpuIdleStr is empty\n", NAME);
    }
    sampling->previous = now;
    sampling->havePrevious = haveNow;
    sampling->cpu[sampling->samples] = sample;
    sampling->memory[sampling->samples] = sampleMemory();
    ++sampling->samples;
}

void performanceSamplingFinish(const PerformanceSampling* sampling, PerformanceMetrics* metrics) {
    metrics->cpuUtilization = (sampling->cpu[0] + sampling->cpu[1]) / 2;
    metrics->memoryUtilization = (sampling->memory[0] + sampling->memory[1]) / 2;
    metrics->diskUtilization = 0;
    struct statvfs root;
    if (statvfs(ROOT_PATH, &root) != 0) {
        logPrint(errno, "*%s: statvfs failed for %s", NAME, ROOT_PATH);
        logPrint(0, "*%s: diskUsedStr is empty\n", NAME);
    } else {
        metrics->diskUtilization = diskUtilization(root.f_blocks, root.f_bfree, root.f_bavail);
    }
}

int getPerformanceMetricsLinux(PerformanceMetrics* metrics, GlobalThreadState* stopper, long sampleMs) {
    metrics->cpuUtilization = 0;
    metrics->memoryUtilization = 0;
    metrics->diskUtilization = 0;

    PerformanceSampling sampling;
    performanceSamplingBegin(&sampling);
    for (int sample = 0; sample < PERFORMANCE_SAMPLES; ++sample) {
        if (!waitOneSample(stopper, sampleMs)) return PERFORMANCE_METRICS_STOPPED;
        performanceSamplingTake(&sampling);
    }
    performanceSamplingFinish(&sampling, metrics);
    return 0;
}

int getPerformanceMetrics(PerformanceMetrics* metrics, GlobalThreadState* stopper, long sampleMs) {
    int rc = getPerformanceMetricsLinux(metrics, stopper, sampleMs);
    if (rc == PERFORMANCE_METRICS_STOPPED) return rc;
    if (rc != 0) {
        logPrint(0, "*%s: getPerformanceMetricsLinux failed\n", "getPerformanceMetrics");
        return 1;
    }
    return 0;
}
