#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Looks at `done` every 10 ms until it holds or `bound` has passed on the monotonic clock
// (generous by default: a busy machine, a sanitizer); whether it held.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
