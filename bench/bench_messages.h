#pragma once

#include <cstdio>
#include <string>

#include "core/utilities.h"

// A test result of the benchmarks' traffic, padded to `size` bytes.
inline std::string benchResult(int index, size_t size) {
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "{\"command\":1311,\"agent_id\":4242,\"qv_test_id\":%d,\"test_type\":1,\"timestamp\":%llu,"
                          "\"result_code\":100,\"target\":\"10.77.1.1\",\"value\":\"",
                          1000 + index % 50, static_cast<unsigned long long>(getEpoch()));
    std::string message(head, static_cast<size_t>(n));
    const std::string tail = "\",\"lost\":0}";
    if (message.size() + tail.size() < size) message.append(size - message.size() - tail.size(), '7');
    return message + tail;
}
