#include "communication/wire_protocol.h"

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"
#include "core/thread_scratch.h"
#include "tests/test_commands.h"

namespace {

// ---- A small scanner over JSON text, used where the parsed object cannot tell: the
// order of duplicate members, and where a member's value lies in the text.

const char* skipSpace(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return p;
}

// `p` at an opening quotation mark; returns the character after the closing one (or the
// end of the text when the string is not closed).
const char* skipString(const char* p) {
    ++p;
    while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') ++p;
        ++p;
    }
    return *p == '"' ? p + 1 : p;
}

// Skips one value of any kind; stops at the end of the text on broken input.
const char* skipValue(const char* p) {
    if (*p == '"') return skipString(p);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (*p != '\0') {
            if (*p == '"') {
                p = skipString(p);
                continue;
            }
            if (*p == '{' || *p == '[') ++depth;
            if (*p == '}' || *p == ']') {
                --depth;
                if (depth == 0) return p + 1;
            }
            ++p;
        }
        return p;
    }
    while (*p != '\0' && std::strchr(",}] \t\n\r", *p) == nullptr) ++p;
    return p;
}

// True when the quoted key at [start, end) names `wanted`; escaped keys are decoded.
bool keyEquals(const char* start, const char* end, const char* wanted) {
    size_t wantedLength = std::strlen(wanted);
    if (std::memchr(start, '\\', static_cast<size_t>(end - start)) == nullptr) {
        size_t length = static_cast<size_t>(end - start);
        return length == wantedLength + 2 && std::memcmp(start + 1, wanted, wantedLength) == 0;
    }
    json_error_t error;
    json_t* key = json_loadb(start, static_cast<size_t>(end - start), JSON_DECODE_ANY, &error);
    bool equal = key != nullptr && json_is_string(key) && json_string_length(key) == wantedLength &&
                 std::memcmp(json_string_value(key), wanted, wantedLength) == 0;
    json_decref(key);
    return equal;
}

// The value at [start, end) when it is a JSON integer (the text has parsed already, so
// an integer token is in range).
bool integerToken(const char* start, const char* end, long long* value) {
    const char* p = start;
    if (*p == '-') ++p;
    if (p == end) return false;
    for (const char* q = p; q < end; ++q) {
        if (*q < '0' || *q > '9') return false;
    }
    *value = std::strtoll(start, nullptr, 10);
    return true;
}

// Calls `visit` for each member of the object that starts the (valid) text.
template <class Visit>
void forEachMember(const char* text, Visit visit) {
    const char* p = skipSpace(text);
    if (*p != '{') return;
    p = skipSpace(p + 1);
    while (*p == '"') {
        const char* keyStart = p;
        const char* keyEnd = skipString(p);
        p = skipSpace(keyEnd);
        if (*p != ':') return;
        p = skipSpace(p + 1);
        const char* valueStart = p;
        p = skipValue(p);
        visit(keyStart, keyEnd, valueStart, p);
        p = skipSpace(p);
        if (*p != ',') return;
        p = skipSpace(p + 1);
    }
}

// ---- Secrets.

constexpr const char* SECRET_KEYS[] = {"wep_key0",    "psk",         "password",
                                       "ca_cert",     "client_cert", "private_key",
                                       "private_key_password", "authentication_password"};
constexpr const char* NOT_PRINTED_VALUE = "\"(Not printed)\"";

bool isSecretKey(const char* start, const char* end) {
    for (const char* key : SECRET_KEYS) {
        if (keyEquals(start, end, key)) return true;
    }
    return false;
}

// ---- UTF-8.

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, above U+10FFFF or
// cut short).
size_t utf8SequenceLength(const unsigned char* p) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned int lowest = 0;
    unsigned int code = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
        code = c & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

CommandNumber splitCommand(int number) {
    CommandNumber split;
    split.version = number / 1000;
    split.destination = (number % 1000) / 100;
    split.code = number - 1000 * split.version - 100 * split.destination;
    return split;
}

int prependLength(char* buffer, size_t size) {
    if (buffer == nullptr) {
        logPrint(0, "*%s: string is NULL", "prependLength");
        return 1;
    }
    size_t length = std::strlen(buffer);
    if (length > static_cast<size_t>(MESSAGE_LENGTH_MAX)) {
        logPrint(0, "*%s: string length (%d) too long", "prependLength", static_cast<int>(length));
        return 1;
    }
    auto* workBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct PrependLengthScratch>();
    if (workBuffer == nullptr) {
        logPrint(0, "*%s:%d: snprintf failed\n", "prependLength", __LINE__);
        return 1;
    }
    auto& work = *workBuffer;
    int written = std::snprintf(work, sizeof work, "%06d%s", static_cast<int>(length), buffer);
    if (written < 0 || static_cast<size_t>(written) >= sizeof work) {
        logPrint(0, "*%s:%d: snprintf failed\n", "prependLength", __LINE__);
        return 1;
    }
    // A frame cut to the caller's buffer would announce more than it carries.
    if (static_cast<size_t>(written) >= size) {
        logPrint(0, "*%s: string length (%d) too long", "prependLength", static_cast<int>(length));
        return 1;
    }
    std::memcpy(buffer, work, static_cast<size_t>(written) + 1);
    return 0;
}

int parseFrameLength(const char* text, size_t position) {
    int value = 0;
    for (size_t i = 0; i < 5; ++i) {
        char c = text[position + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int readIntegerMembers(const char* jsonString, const char* const* keys, long long* values, bool* found, int count,
                       JsonReadFailure* failure) {
    for (int i = 0; i < count; ++i) found[i] = false;
    json_error_t error;
    json_t* root = json_loads(jsonString != nullptr ? jsonString : "", 0, &error);
    if (root == nullptr) {
        failure->line = error.line;
        std::snprintf(failure->text, sizeof failure->text, "%s", error.text);
        failure->notObject = false;
        return 1;
    }
    int result = readIntegerMembersOf(root, jsonString, keys, values, found, count, failure);
    json_decref(root);
    return result;
}

int readIntegerMembersOf(const json_t* root, const char* jsonString, const char* const* keys, long long* values,
                         bool* found, int count, JsonReadFailure* failure) {
    for (int i = 0; i < count; ++i) found[i] = false;
    if (!json_is_object(root) || jsonString == nullptr) {
        failure->line = 0;
        failure->text[0] = '\0';
        failure->notObject = true;
        return 1;
    }
    forEachMember(jsonString, [&](const char* keyStart, const char* keyEnd, const char* valueStart,
                                  const char* valueEnd) {
        long long value = 0;
        if (!integerToken(valueStart, valueEnd, &value)) return;
        for (int i = 0; i < count; ++i) {
            if (keyEquals(keyStart, keyEnd, keys[i])) {
                values[i] = value;
                found[i] = true;
            }
        }
    });
    return 0;
}

namespace {

// How a reader reports a text it cannot use.
struct ReaderTexts {
    const char* name;
    int parseFailureLevel;   // code of the json_loads line
    bool textWhenNotObject;  // the not-an-object line shows the text
};

void logReadFailure(const JsonReadFailure& failure, const char* jsonString, const ReaderTexts& reader) {
    char* masked = nullptr;
    const char* shown = loggableText(jsonString != nullptr ? jsonString : "", &masked);
    if (!failure.notObject) {
        logPrint(reader.parseFailureLevel, "*%s: json_loads failed: (line %d: %s, jsonString: %s)\n", reader.name,
                 failure.line, failure.text, shown);
    } else if (reader.textWhenNotObject) {
        logPrint(0, "*%s: test string is not a json object: %s\n", reader.name, shown);
    } else {
        logPrint(0, "*%s: test string is not a json object\n", reader.name);
    }
    std::free(masked);
}

// One integer member: 0 with `*found` telling whether it was there, or 1 (logged).
int readOneMember(long long* value, bool* found, const char* key, const char* jsonString, const ReaderTexts& reader) {
    const char* keys[] = {key};
    JsonReadFailure failure;
    if (readIntegerMembers(jsonString, keys, value, found, 1, &failure) == 0) return 0;
    logReadFailure(failure, jsonString, reader);
    return 1;
}

}  // namespace

int getCommand(int* command, const char* jsonString) {
    long long value = 0;
    bool found = false;
    if (readOneMember(&value, &found, "command", jsonString, {"getCommand", 0, false}) != 0) return 1;
    if (found) *command = static_cast<int>(static_cast<unsigned int>(value));
    return 0;
}

int getSessionIDJson(uint64_t* sessionID, const char* jsonString) {
    long long value = 0;
    bool found = false;
    if (readOneMember(&value, &found, "session_id", jsonString, {"getSessionIDJson", LOG_LEVEL_VERBOSE, true}) != 0) {
        return 1;
    }
    if (found) *sessionID = static_cast<uint64_t>(value);
    return 0;
}

int getTimestampJson(uint64_t* timestamp, const char* jsonString) {
    const char* text = jsonString != nullptr ? jsonString : "";
    size_t length = std::strlen(text);
    const char* keys[] = {"timestamp"};
    // After a five-digit prefix, after a six-digit prefix, then the text as it is.
    static const size_t starts[] = {5, 6, 0};
    JsonReadFailure failure = {};
    for (size_t start : starts) {
        if (start > length) continue;
        long long value = 0;
        bool found = false;
        if (readIntegerMembers(text + start, keys, &value, &found, 1, &failure) == 0) {
            if (found) *timestamp = static_cast<uint64_t>(value);
            return 0;
        }
        if (failure.notObject) break;
    }
    logReadFailure(failure, text, {"getTimestampJson", 0, false});
    return 1;
}

char* jsonEscapeText(const char* text) {
    if (text == nullptr) text = "";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // Every byte becomes at most six characters (\u00XX).
    size_t length = std::strlen(text);
    auto* escaped = static_cast<char*>(std::malloc(length * 6 + 1));
    if (escaped == nullptr) {
        logPrint(errno, "*jsonEscapeText: malloc failed");
        return nullptr;
    }
    char* out = escaped;
    size_t i = 0;
    while (i < length) {
        unsigned char c = bytes[i];
        const char* shortForm = nullptr;
        switch (c) {
            case '"': shortForm = "\\\""; break;
            case '\\': shortForm = "\\\\"; break;
            case '\b': shortForm = "\\b"; break;
            case '\f': shortForm = "\\f"; break;
            case '\n': shortForm = "\\n"; break;
            case '\r': shortForm = "\\r"; break;
            case '\t': shortForm = "\\t"; break;
            default: break;
        }
        if (shortForm != nullptr) {
            *out++ = shortForm[0];
            *out++ = shortForm[1];
            ++i;
            continue;
        }
        size_t sequence = c < 0x20 ? 0 : utf8SequenceLength(bytes + i);
        if (sequence == 0) {
            std::snprintf(out, 7, "\\u%04X", static_cast<unsigned int>(c));
            out += 6;
            ++i;
            continue;
        }
        std::memcpy(out, text + i, sequence);
        out += sequence;
        i += sequence;
    }
    *out = '\0';
    return escaped;
}

char* maskSecretMembers(const char* text, const char* extraKey) {
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    // A masked member takes at least six characters of the text ("psk":) and grows by
    // at most fifteen, so four times the text always holds the copy.
    auto* masked = static_cast<char*>(std::malloc(length * 4 + 16));
    if (masked == nullptr) {
        logPrint(errno, "*maskSecretMembers: malloc failed");
        return nullptr;
    }
    char* out = masked;
    const char* copied = text;  // everything before this is in `out`
    bool changed = false;
    const char* p = text;
    while (*p != '\0') {
        if (*p != '"') {
            ++p;
            continue;
        }
        const char* keyStart = p;
        const char* keyEnd = skipString(p);
        const char* colon = skipSpace(keyEnd);
        p = keyEnd;
        if (*colon != ':' ||
            !(isSecretKey(keyStart, keyEnd) || (extraKey != nullptr && keyEquals(keyStart, keyEnd, extraKey)))) {
            continue;
        }
        const char* valueStart = skipSpace(colon + 1);
        const char* valueEnd = skipValue(valueStart);
        std::memcpy(out, copied, static_cast<size_t>(valueStart - copied));
        out += valueStart - copied;
        std::memcpy(out, NOT_PRINTED_VALUE, std::strlen(NOT_PRINTED_VALUE));
        out += std::strlen(NOT_PRINTED_VALUE);
        copied = valueEnd;
        p = valueEnd;
        changed = true;
    }
    if (!changed) {
        std::free(masked);
        return nullptr;
    }
    std::memcpy(out, copied, std::strlen(copied) + 1);
    return masked;
}

const char* loggableText(const char* text, char** masked, const char* extraKey) {
    *masked = maskSecretMembers(text, extraKey);
    return *masked != nullptr ? *masked : text;
}

int getCommandTimestampTestTypeJson(int* command, uint64_t* timestamp, int* testType, const char* message) {
    const char* start = message != nullptr ? std::strchr(message, '{') : nullptr;
    if (start == nullptr) return 1;
    static const char* const keys[] = {"command", "timestamp", "test_type"};
    long long values[3] = {};
    bool found[3] = {};
    JsonReadFailure failure;
    if (readIntegerMembers(start, keys, values, found, 3, &failure) != 0) {
        if (failure.notObject) {
            logPrint(0, "*%s: test string is not a json object: %s\n", "getCommandTimestampTestTypeJson", message);
        }
        return 1;
    }
    if (found[0]) *command = static_cast<int>(static_cast<unsigned int>(values[0]));
    if (found[1]) *timestamp = static_cast<uint64_t>(values[1]);
    if (found[2]) *testType = static_cast<int>(static_cast<unsigned int>(values[2]));
    return 0;
}

int validateTimestamp(uint64_t seconds, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState) {
    const char* name = "validateTimestamp";
    if (seconds >= SERVER_TIME_MIN_SECONDS && seconds <= SERVER_TIME_MAX_SECONDS) return 0;
    char text[VALIDATION_TEXT_SIZE];
    auto value = static_cast<unsigned long long>(seconds);
    int n = std::snprintf(text, sizeof text, "*%s: Invalid timestamp: %llu", name, value);
    bool formatted = n >= 0 && static_cast<size_t>(n) < sizeof text;
    if (sendAgentError(formatted ? text : "Invalid timestamp", outputBuffer, globalThreadState) != 0) {
        logPrint(0, "*%s:%d: sendAgentError failed\n", "validateTimestamp", __LINE__);
    }
    if (formatted) {
        logPrint(0, "%s\n", text);
    } else {
        logPrint(0, "*%s: Invalid timestamp: %llu\n", name, value);
    }
    return -1;
}

size_t escapedTextCut(const char* text, size_t length, size_t limit, char escape) {
    size_t cut = 0;
    while (cut < length) {
        auto c = static_cast<unsigned char>(text[cut]);
        size_t step = 1;
        if (text[cut] == escape) {
            step = escape == '%' ? 3 : (cut + 1 < length && text[cut + 1] == 'u' ? 6 : 2);
        } else if (c >= 0xC0) {
            while (cut + step < length && (static_cast<unsigned char>(text[cut + step]) & 0xC0) == 0x80 && step < 4) {
                ++step;
            }
        }
        step = std::min(step, length - cut);
        if (cut + step > limit) break;
        cut += step;
    }
    return cut;
}
