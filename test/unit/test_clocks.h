#pragma once

// Clocks that a test puts in place of the agent's (setClocksForTest): a monotonic clock
// that the test moves by hand, and a wall clock that keeps pace with it and can be set
// like a real one (NTP, the agent's own clock set), while the monotonic one goes on.

#include <cstdint>

#include "core/utilities.h"

// The wall-clock settings every timing table is run under.
struct WallClockStep {
    const char* what;
    int64_t stepMs;
};

inline constexpr WallClockStep WALL_CLOCK_STEPS[] = {
    {"no step", 0},
    {"wall clock set back an hour", -3600LL * 1000},
    {"wall clock set forward a day", 86400LL * 1000},
};

namespace test_clocks {
inline uint64_t monotonicMs = 0;
inline int64_t wallOffsetMs = 0;  // wall minus monotonic
inline uint64_t monotonic() { return monotonicMs; }
inline uint64_t wall() { return static_cast<uint64_t>(static_cast<int64_t>(monotonicMs) + wallOffsetMs); }
}  // namespace test_clocks

// In place for its lifetime; the real clocks are back after it.
struct TestClocks {
    TestClocks(uint64_t monotonicMs, uint64_t wallMs) {
        test_clocks::monotonicMs = monotonicMs;
        test_clocks::wallOffsetMs = static_cast<int64_t>(wallMs) - static_cast<int64_t>(monotonicMs);
        setClocksForTest(test_clocks::wall, test_clocks::monotonic);
    }
    ~TestClocks() { setClocksForTest(nullptr, nullptr); }
    TestClocks(const TestClocks&) = delete;
    TestClocks& operator=(const TestClocks&) = delete;

    // Time passes: both clocks move on.
    void advance(uint64_t ms) { test_clocks::monotonicMs += ms; }
    // The wall clock is set: only it jumps.
    void step(int64_t ms) { test_clocks::wallOffsetMs += ms; }
    uint64_t monotonic() const { return test_clocks::monotonic(); }
    uint64_t wall() const { return test_clocks::wall(); }
};
