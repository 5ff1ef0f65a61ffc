// The kernel's texts the performance metrics parse: the input is cut at its first NUL
// into two /proc/stat samples, and the first is also read as /proc/meminfo. Every
// utilisation lies in 0..100.

#include <cmath>
#include <string>

#include "core/performance_metrics.h"
#include "fuzz_support.h"

namespace {

bool percentage(double value) { return std::isfinite(value) && value >= 0 && value <= 100; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    std::vector<std::string> pieces = fuzzPieces(input.rest());
    const std::string& first = pieces.front();
    const std::string& second = pieces.size() > 1 ? pieces[1] : first;

    CpuTimes before{}, after{};
    int parsedBefore = parseProcStat(first.c_str(), &before);
    int parsedAfter = parseProcStat(second.c_str(), &after);
    FUZZ_CHECK(parsedBefore == 0 || parsedBefore == -1);
    if (parsedBefore == 0 && parsedAfter == 0) FUZZ_CHECK(percentage(cpuUtilization(before, after)));

    double memory = -1;
    int parsedMemory = parseMemInfo(first.c_str(), &memory);
    FUZZ_CHECK(parsedMemory == 0 || parsedMemory == -1);
    if (parsedMemory == 0) FUZZ_CHECK(percentage(memory));

    // Block counts of a file system (available <= free <= blocks, as statvfs gives
    // them) from the numbers of the two samples.
    if (parsedBefore == 0 && parsedAfter == 0 && before.idle <= before.total && after.idle <= before.idle) {
        FUZZ_CHECK(percentage(diskUtilization(before.total, before.idle, after.idle)));
    }
    return 0;
}
