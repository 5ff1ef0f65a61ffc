#pragma once

#include <jansson.h>
#include <pthread.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "core/shared_buffer.h"
#include "core/utilities.h"

// Takes every message queued in `buffer` without waiting, oldest first.
inline std::vector<std::string> takeQueuedMessages(SharedBuffer* buffer) {
    std::vector<std::string> messages;
    pthread_mutex_lock(&buffer->mutex);
    while (buffer->count > 0) {
        messages.emplace_back(sharedBufferTake(buffer));
        sharedBufferRelease(buffer);
    }
    pthread_mutex_unlock(&buffer->mutex);
    return messages;
}

// The message with its "timestamp" value replaced by T, after checking that the value
// lies between `earliest` and `latest` (epoch milliseconds); "BAD" when it does not.
inline std::string withoutTimestamp(const std::string& message, uint64_t earliest, uint64_t latest) {
    static const std::regex timestamp("\"timestamp\":([0-9]+)");
    std::smatch match;
    if (!std::regex_search(message, match, timestamp)) return message;
    uint64_t value = std::stoull(match[1].str());
    if (value < earliest || value > latest) return "BAD timestamp in " + message;
    return std::regex_replace(message, timestamp, "\"timestamp\":T");
}

// Every queued message of `buffer` with its timestamp checked against [since, now].
inline std::vector<std::string> takeMessagesSince(SharedBuffer* buffer, uint64_t since) {
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    uint64_t now = getEpoch();
    for (std::string& message : messages) message = withoutTimestamp(message, since, now);
    return messages;
}

// The parsed value of a command text, for the calls that take one; released with it.
struct ParsedCommand {
    json_t* json;
    explicit ParsedCommand(const std::string& text) : json(json_loads(text.c_str(), 0, nullptr)) {}
    ~ParsedCommand() { json_decref(json); }
    ParsedCommand(const ParsedCommand&) = delete;
    ParsedCommand& operator=(const ParsedCommand&) = delete;
};
