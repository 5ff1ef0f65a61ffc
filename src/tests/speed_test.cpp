#include "tests/speed_test.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interface_options.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 120;
constexpr int TIMEOUT_EXTRA = 180;
constexpr int DEFAULT_TOOL_TYPE = SPEED_TOOL_NDT;
constexpr size_t SERVER_PIECE_SIZE = 40;
constexpr size_t MINI_SERVER_PIECE_SIZE = 200;
constexpr size_t NDT_TEXT_EXTRA = 8254;
constexpr size_t NDT_TEXT_EXTRA_NO_SERVER = 8244;
constexpr size_t MACH_TEXT_SIZE = 8232;
constexpr size_t SPEED_URL_LENGTH_MAX = 2048;
constexpr size_t VALUE_TEXT_SIZE = 150;
// A line longer than this without a line end is handed to the parser as it stands.
constexpr size_t TAIL_LIMIT = SPEED_COMMAND_LENGTH_MAX;
// How long a tool that closed its output is given to exit.
constexpr int EXIT_WAIT_SECONDS = 5;
constexpr int POLL_SLICE_MS = 1000;
constexpr int STATUS_KILLED = 128 + SIGKILL;
constexpr const char* MERGED_STDERR = "2>&1";
// The speed service's web domain, as the configuration errors of speedtest-cli name it.
constexpr const char* SPEED_SERVICE_DOMAIN = "speedtest.net";
constexpr const char* ZERO_VALUE = "{\"up\":0.0,\"down\":0.0,\"latency\":0.0}";

// The numbers of a test command that both the parser and the change handler take.
struct SpeedNumbers {
    long long interval, timeout;  // timeout: the server's value, before the extra
};

void boundInterval(long long* interval) {
    if (*interval < 1) *interval = DEFAULT_INTERVAL;
}
// The time-out field from the server's "timeout": the value plus 180, at least 1.
long long timeoutField(long long timeout) {
    long long field = timeout + TIMEOUT_EXTRA;
    return field < 1 ? TIMEOUT_EXTRA : field;
}
bool numbersInBounds(const SpeedNumbers& n) {
    return n.interval <= SPEED_INTERVAL_MAX && n.timeout <= SPEED_TIMEOUT_MAX;
}

void resetSpeedOptions(speedOptions_t* o) {
    std::free(o->server);
    std::free(o->miniServer);
    std::free(o->scheduleType);
    *o = speedOptions_t{};
    o->testId = 1;
    o->toolType = DEFAULT_TOOL_TYPE;
    o->interval = DEFAULT_INTERVAL;
    o->secure = 1;
    o->templateId = -1;
    o->runId = -1;
    o->timeout = TIMEOUT_EXTRA;
}

// Copies a text member (trimmed; an empty text counts as absent). False when the copy failed.

int clampInt(long long value, int fallback) { return value < INT_MIN || value > INT_MAX ? fallback : static_cast<int>(value); }

// Appends `piece` while the line stays below the buffer's size; else logs `overflow` (a
// format with the function's name and a line) and leaves the line as it is.
bool appendPiece(char* command, const char* piece, const char* overflow, int line) {
    size_t used = std::strlen(command);
    size_t length = std::strlen(piece);
    if (used + length >= SPEED_COMMAND_LENGTH_MAX) {
        logPrint(0, overflow, "setSpeedCommand", line);
        return false;
    }
    std::memcpy(command + used, piece, length + 1);
    return true;
}

// Appends a separately built text; logs both texts when it does not fit.
bool appendText(char* command, const char* text) {
    const char* name = "setSpeedCommand";
    size_t used = std::strlen(command);
    size_t length = std::strlen(text);
    if (used + length >= SPEED_COMMAND_LENGTH_MAX) {
        logPrint(0, "*%s: strlen(speedCommand) + strlen(commandTemp) = %zu + %zu >= SPEED_COMMAND_LENGTH_MAX = %d\n",
                 name, used, length, static_cast<int>(SPEED_COMMAND_LENGTH_MAX));
        logPrint(0, "*%s: speedCommand: \"%s\", commandTemp: \"%s\"\n", name, command, text);
        return false;
    }
    std::memcpy(command + used, text, length + 1);
    return true;
}

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

// Stores the number strtod reads at `text` (leading blanks skipped) in `value`, 0 for
// none or a value that is not finite; true when a number was read.
bool readNumberAt(const char* text, double* value) {
    char* end = nullptr;
    double number = std::strtod(text, &end);
    bool read = end != text && std::isfinite(number);
    *value = read ? number : 0.0;
    return read;
}

int setError(int* code, char* message, int value, const char* text) {
    *code = value;
    std::snprintf(message, SPEED_MESSAGE_SIZE, "%s", text);
    return 0;
}

// The JSON object of a mach line, read into the three values.
int parseMachJson(double* latency, double* upload, double* download, int* code, char* message, const char* line) {
    const char* name = "parseSpeedtestOutput";
    const char* start = std::strchr(line, '{');
    std::string text = line;
    if (start != nullptr) {
        int depth = 1;
        bool inString = false;
        bool escape = false;
        size_t scanned = 0;
        const char* p = start + 1;
        while (*p != '\0' && depth > 0 && scanned < SPEED_JSON_SCAN_MAX) {
            char c = *p++;
            scanned++;
            if (c == '\r') continue;
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inString = !inString;
            } else if (!inString && c == '{') {
                depth++;
            } else if (!inString && c == '}') {
                depth--;
            }
        }
        if (depth == 0) {
            if (scanned == SPEED_JSON_SCAN_MAX) {
                logPrint(LOG_LEVEL_VERBOSE, "%s: Hit iteration limit while parsing JSON. Original string: \"%s\"\n",
                         name, line);
                logPrint(LOG_LEVEL_VERBOSE, "%s: Found valid JSON before hitting limit, will use truncated JSON\n",
                         name);
            }
            text.assign(start, static_cast<size_t>(p - start));
            const char* after = p;
            while (*after == ' ' || *after == '\t' || *after == '\r' || *after == '\n') after++;
            if (*after != '\0') {
                logPrint(LOG_LEVEL_VERBOSE, "%s: Cleaned JSON: \"%s\"\n", name, text.c_str());
                logPrint(LOG_LEVEL_VERBOSE, "%s: Detected additional content after JSON: \"%s\"\n", name, p);
            }
        } else if (scanned >= SPEED_JSON_SCAN_MAX) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: Hit iteration limit while parsing JSON. Original string: \"%s\"\n", name,
                     line);
            logPrint(LOG_LEVEL_VERBOSE, "%s: No valid JSON found before limit - likely malformed input\n", name);
        }
    }
    json_error_t error;
    json_t* root = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line/column %d/%d: %s, line: %s)\n", name, error.line, error.column,
                 error.text, line);
        return setError(code, message, SPEED_JSON_ERROR, "ERROR: Invalid json");
    }
    bool ok = true;
    auto fail = [&](int at, const char* text) {
        logPrint(0, "*%s:%d: %s\n", name, at, text);
        *code = SPEED_JSON_ERROR;
        std::snprintf(message, SPEED_MESSAGE_SIZE, "ERROR: %s", text);
        ok = false;
    };
    double readLatency = 0.0;
    json_t* latencyValue = json_is_object(root) ? json_object_get(root, "unloaded_latency_ms") : nullptr;
    if (json_is_integer(latencyValue) || json_is_real(latencyValue)) {
        readLatency = json_number_value(latencyValue);
    } else {
        fail(__LINE__, "unloaded_latency_ms value is not real or integer");
    }
    double readThroughput[2] = {0.0, 0.0};
    const char* directions[2] = {"download", "upload"};
    const char* objectErrors[2] = {"Invalid json download object", "Invalid json upload object"};
    const char* valueErrors[2] = {"download throughput value is not an integer",
                                  "upload throughput value is not an integer"};
    for (int i = 0; i < 2; i++) {
        json_t* object = json_is_object(root) ? json_object_get(root, directions[i]) : nullptr;
        if (!json_is_object(object)) {
            fail(__LINE__, objectErrors[i]);
            continue;
        }
        json_t* throughput = json_object_get(object, "throughput");
        if (!json_is_integer(throughput)) {
            fail(__LINE__, valueErrors[i]);
            continue;
        }
        readThroughput[i] = static_cast<double>(json_integer_value(throughput)) / 1024 / 1024;
    }
    json_decref(root);
    if (!ok) return 0;
    *latency = std::isfinite(readLatency) ? readLatency : 0.0;
    *download = readThroughput[0];
    *upload = readThroughput[1];
    return 1;
}

// The figures a complete run of the tool prints: qvfast measures the download only.
unsigned figuresMeasured(int toolType) {
    return toolType == SPEED_TOOL_FAST ? SPEED_FIGURE_DOWNLOAD : SPEED_FIGURE_DOWNLOAD | SPEED_FIGURE_UPLOAD;
}

// Ends a run that no error line ended. `incomplete` says why the tool did not complete
// its run (null when it did): such a run gives 780 as one that measured nothing does,
// never "No error" with the values of a measurement cut short.
void settleRun(SpeedRun* run, const char* incomplete) {
    if (run->code != SPEED_RESULT_OK) return;
    if (run->latency == 0.0 && run->upload == 0.0 && run->download == 0.0) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: speed command results all zeroes\n", "runSpeedtestCommand");
    } else if (incomplete != nullptr) {
        logPrint(0, "*%s: speed command did not complete its run (%s)\n", "runSpeedtestCommand", incomplete);
    } else {
        std::snprintf(run->message, sizeof run->message, "%s", "No error");
        return;
    }
    setError(&run->code, run->message, SPEED_ZEROES, "Speedtest returned zeroes");
}

}  // namespace

// ---- Options.

const char* speedToolLabel(int toolType) {
    switch (toolType) {
        case SPEED_TOOL_OOKLA: return "Ookla";
        case SPEED_TOOL_NDT: return "NDT";
        case SPEED_TOOL_FAST: return "Fast";
        default: return "Cloudflare";
    }
}

int getSpeedOptions(speedOptions_t* options, const char* testJsonString) {
    const char* name = "getSpeedOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        resetSpeedOptions(options);
        logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, text);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text, text);
        return 1;
    }
    int result = getSpeedOptionsOf(options, root);
    json_decref(root);
    return result;
}

int getSpeedOptionsOf(speedOptions_t* o, const json_t* root) {
    const char* name = "getSpeedOptions";
    resetSpeedOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    int result = 0;
    long long testId = 1, toolType = DEFAULT_TOOL_TYPE, templateId = -1, count = 0, lastSequence = -1, runId = -1;
    SpeedNumbers n{DEFAULT_INTERVAL, 0};
    readIntegerMember(root, "qv_test_id", &testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "speedtest_type", &toolType, "*%s: speedtest type value is not an integer\n", name);
    readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "scheduled_qv_test_template_id", &templateId,
                      "*%s: schedule_qv_test_template_id value is not an integer\n", name);
    readIntegerMember(root, "count", &count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &lastSequence, "*%s: last_sequence value is not an integer\n", name);
    readIntegerMember(root, "run_id", &runId, "*%s: run_id value is not an integer\n", name);
    readIntegerMember(root, "timeout", &n.timeout, "*%s: timeout value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    readBooleanMember(root, "secure", &o->secure, "*%s: secure value is not a boolean\n", name);
    if (!readTextMember(root, "server", &o->server) || !readTextMember(root, "mini_server", &o->miniServer)) {
        logPrint(0, "*%s: getStringOption failed\n", name);
        result = 1;
    }
    if (!readTextMember(root, "schedule_type", &o->scheduleType)) {
        logPrint(0, "*%s: getStringOption failed\n", name);
        result = 1;
    }

    boundInterval(&n.interval);
    if (!numbersInBounds(n)) result = 1;
    if (lastSequence >= INT_MAX) result = 1;
    long long sequence = lastSequence + 1;
    o->testId = testIdOf(testId);
    o->toolType = clampInt(toolType, -1);
    o->interval = n.interval > SPEED_INTERVAL_MAX ? DEFAULT_INTERVAL : static_cast<int>(n.interval);
    o->templateId = clampInt(templateId, -1);
    o->count = count < 0 || count > INT_MAX ? 0 : static_cast<int>(count);
    o->sequence = sequence < 0 || sequence > INT_MAX ? 0 : static_cast<int>(sequence);
    o->runId = clampInt(runId, -1);
    o->timeout = n.timeout > SPEED_TIMEOUT_MAX ? TIMEOUT_EXTRA : static_cast<int>(timeoutField(n.timeout));

    resolveAdHocSchedule(&o->adHoc, o->scheduleType, name);
    return result;
}

void freeSpeedOptions(speedOptions_t* options) {
    if (options == nullptr) return;
    std::free(options->server);
    std::free(options->miniServer);
    std::free(options->scheduleType);
    std::free(options);
}

int isSpeedURL(const char* text) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-') return 0;
    size_t length = 0;
    for (const char* c = text; *c != '\0'; c++, length++) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte <= ' ' || byte == 0x7f || byte == '"' || byte == '\'' || byte == '\\' || byte == '`') return 0;
    }
    return length <= SPEED_URL_LENGTH_MAX ? 1 : 0;
}

// ---- The command.

int setSpeedCommand(char* speedCommand, speedOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setSpeedCommand";
    speedCommand[0] = '\0';
    int result = 0;
    if (o->server != nullptr && isPingTarget(o->server) == 0) {
        logPrint(0, "*%s: server \"%s\" is not a host name or an address\n", name, o->server);
        return 1;
    }
    if (o->miniServer != nullptr && isSpeedURL(o->miniServer) == 0) {
        logPrint(0, "*%s: mini server \"%s\" is not a URL\n", name, o->miniServer);
        return 1;
    }
    if (std::snprintf(speedCommand, SPEED_COMMAND_LENGTH_MAX, "timeout -s 9 -k 5 %d ", o->timeout) < 0) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
    }
    switch (o->toolType) {
        case SPEED_TOOL_OOKLA: {
            if (!appendPiece(speedCommand, " speedtest-cli --simple --timeout 20 ",
                             "*%s:%d: Buffer would overflow when adding Linux command - skipping\n", __LINE__)) {
                result = 1;
            }
            if (o->server != nullptr) {
                char piece[SERVER_PIECE_SIZE];
                int n = std::snprintf(piece, sizeof piece, " --server %s ", o->server);
                // A server cut to its piece would name another server: refused.
                if (n < 0 || static_cast<size_t>(n) >= sizeof piece ||
                    !appendPiece(speedCommand, piece,
                                 "*%s:%d: Buffer would overflow when adding server option - skipping\n", __LINE__)) {
                    if (n >= 0 && static_cast<size_t>(n) >= sizeof piece) {
                        logPrint(0, "*%s:%d: Buffer would overflow when adding server option - skipping\n", name,
                                 __LINE__);
                    }
                    result = 1;
                }
            }
            if (o->miniServer != nullptr) {
                char piece[MINI_SERVER_PIECE_SIZE];
                int n = std::snprintf(piece, sizeof piece, " --mini %s ", o->miniServer);
                if (n < 0 || static_cast<size_t>(n) >= sizeof piece ||
                    !appendPiece(speedCommand, piece,
                                 "*%s:%d: Buffer would overflow when adding mini server option - skipping\n",
                                 __LINE__)) {
                    if (n >= 0 && static_cast<size_t>(n) >= sizeof piece) {
                        logPrint(0, "*%s:%d: Buffer would overflow when adding mini server option - skipping\n", name,
                                 __LINE__);
                    }
                    result = 1;
                }
            }
            if (o->secure != 0 &&
                !appendPiece(speedCommand, " --secure ",
                             "*%s:%d: Buffer would overflow when adding secure option - skipping\n", __LINE__)) {
                result = 1;
            }
            break;
        }
        case SPEED_TOOL_NDT: {
            size_t size = o->server != nullptr ? std::strlen(o->server) + NDT_TEXT_EXTRA : NDT_TEXT_EXTRA_NO_SERVER;
            std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
            if (!text) {
                logPrint(0, "*%s: malloc failed\n", name);
                exitOnFailure(name, __LINE__);
            }
            if (o->server != nullptr) {
                std::snprintf(text.get(), size, "\"%s\" -server %s -quiet", "ndt7-client", o->server);
            } else {
                std::snprintf(text.get(), size, "\"%s\" -quiet", "ndt7-client");
            }
            if (o->secure == 0) {
                size_t used = std::strlen(text.get());
                const char* noVerify = " -no-verify ";
                if (used + std::strlen(noVerify) < size) {
                    std::memcpy(text.get() + used, noVerify, std::strlen(noVerify) + 1);
                } else {
                    logPrint(0, "*%s:%d: Buffer would overflow when adding no-verify option - skipping\n", name,
                             __LINE__);
                }
            }
            if (!appendText(speedCommand, text.get())) result = 1;
            break;
        }
        case SPEED_TOOL_FAST:
            if (!appendPiece(speedCommand, " qvfast ",
                             "*%s:%d: Buffer would overflow when adding qvfast command - skipping\n", __LINE__)) {
                result = 1;
            }
            break;
        case SPEED_TOOL_CLOUDFLARE: {
            char text[MACH_TEXT_SIZE];
            std::snprintf(text, sizeof text, "\"%s\" --quiet 2>&1 | tr '\\n' ' '", "mach");
            if (!appendText(speedCommand, text)) result = 1;
            break;
        }
        default:
            logPrint(0, "*%s: Invalid speed test type: %d\n", name, o->toolType);
            speedCommand[0] = '\0';
            return 1;
    }
    if (o->toolType != SPEED_TOOL_NDT && o->toolType != SPEED_TOOL_CLOUDFLARE &&
        addInterfaceNameOption(speedCommand, SPEED_COMMAND_LENGTH_MAX, "-i", 3, nullptr, AF_INET, globalThreadState) !=
            0) {
        logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
    }
    if (!appendPiece(speedCommand, " 2>&1", "*%s:%d: Buffer would overflow when adding stderr redirect - skipping\n",
                     __LINE__)) {
        result = 1;
    }
    if (result != 0) {
        speedCommand[0] = '\0';
        return 1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), speedCommand: %s\n", name, o->testId, speedCommand);
    return 0;
}

std::vector<std::string> speedCommandArgv(const char* speedCommand, int toolType, bool* merged) {
    *merged = true;
    if (toolType == SPEED_TOOL_CLOUDFLARE) return {"sh", "-c", speedCommand};
    std::vector<std::string> argv;
    *merged = false;
    for (std::string& word : commandWords(speedCommand)) {
        if (word == MERGED_STDERR) {
            *merged = true;
            continue;
        }
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        argv.push_back(std::move(word));
    }
    return argv;
}

int changeSpeedCommand(char* speedCommand, int* interval, int* timeout, speedOptions_t* o, TestStateListNode* node,
                       GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeSpeedCommand"};
    const char* name = change.name;
    change.parseText = true;
    change.apply = [&](const json_t* root) {
        int result = 0;
        const char* keys[2] = {"server", "mini_server"};
        char** fields[2] = {&o->server, &o->miniServer};
        const char* typeErrors[2] = {"*%s: server value is not a string\n", "*%s: mini server value is not a string\n"};
        const char* memoryErrors[2] = {"*changeSpeedCommand: malloc failed for server",
                                       "*changeSpeedCommand: malloc failed for miniServer"};
        for (int i = 0; i < 2; i++) {
            json_t* member = json_object_get(root, keys[i]);
            if (member == nullptr) continue;
            if (!json_is_string(member)) {
                logPrint(0, typeErrors[i], name);
                continue;
            }
            if (json_string_length(member) == 0) continue;
            char* copy = strdup(json_string_value(member));
            if (copy == nullptr) {
                logPrint(errno, "%s", memoryErrors[i]);
                result = 1;
                continue;
            }
            std::free(*fields[i]);
            *fields[i] = copy;
        }
        // Taken with the parser's bounds; out-of-bound values leave the old ones.
        long long newInterval = o->interval;
        long long newTimeout = LLONG_MIN;
        readIntegerMember(root, "interval", &newInterval, "*%s: interval value is not an integer\n", name);
        readIntegerMember(root, "timeout", &newTimeout, "*%s: timeout value is not an integer\n", name);
        boundInterval(&newInterval);
        if (newInterval <= SPEED_INTERVAL_MAX) {
            o->interval = static_cast<int>(newInterval);
        } else {
            logPrint(0, "*%s: interval value out of bounds; the old value stays\n", name);
            result = 1;
        }
        if (newTimeout != LLONG_MIN) {
            if (newTimeout <= SPEED_TIMEOUT_MAX) {
                o->timeout = static_cast<int>(timeoutField(newTimeout));
            } else {
                logPrint(0, "*%s: timeout value out of bounds; the old value stays\n", name);
                result = 1;
            }
        }
        readBooleanMember(root, "secure", &o->secure, "*%s: secure value is not a boolean\n", name);
        *interval = o->interval;
        *timeout = o->timeout;
        return result;
    };
    change.rebuildName = "setSpeedCommand";
    change.rebuild = [&] { return setSpeedCommand(speedCommand, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- The tool's lines.

int parseSpeedtestOutput(double* latency, double* upload, double* download, int* code, char* message, int toolType,
                         const char* line, unsigned* figures) {
    const char* name = "parseSpeedtestOutput";
    logPrint(LOG_LEVEL_VERBOSE, "%s: line: \"%s\"\n", name, line);
    // A value row: the number after `at` into `value`, counted as `figure` when there is one.
    auto valueRow = [&](double* value, const char* at, unsigned figure) {
        if (readNumberAt(at, value) && figures != nullptr) *figures |= figure;
        return 1;
    };
    auto afterKey = [&](const char* key) { return std::strstr(line, key) + std::strlen(key); };
    auto logged = [&] { logPrint(0, "*%s: line: %s\n", name, line); };
    auto loggedError = [&](int value, const char* text) {
        logged();
        return setError(code, message, value, text);
    };
    if (contains(line, "Killed")) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: speed command timed out (killed)\n", name);
        return setError(code, message, SPEED_KILLED, "Time out (killed)");
    }
    if (contains(line, "sh: 1:") || contains(line, "No such file or directory")) {
        return loggedError(SPEED_NOT_FOUND, "Speed command not found");
    }
    if (contains(line, "Cannot fork")) return loggedError(SPEED_CANNOT_FORK, "Speed command cannot fork");
    char text[SPEED_MESSAGE_SIZE];
    if (toolType == SPEED_TOOL_OOKLA) {
        if (contains(line, "ERROR:")) {
            logged();
            // The line from its seventh character: the text after a leading "ERROR:".
            const char* rest = std::strlen(line) > 6 ? line + 6 : "";
            *code = SPEED_TOOL_ERROR;
            std::snprintf(message, SPEED_MESSAGE_SIZE, "ERROR: %s", rest);
            return 0;
        }
        if (contains(line, "Could not retrieve")) {
            std::snprintf(text, sizeof text, "Could not retrieve %s configuration", SPEED_SERVICE_DOMAIN);
            return loggedError(SPEED_NO_CONFIGURATION, text);
        }
        if (contains(line, "Failed to parse")) {
            std::snprintf(text, sizeof text, "Failed to parse %s configuration", SPEED_SERVICE_DOMAIN);
            return loggedError(SPEED_BAD_CONFIGURATION, text);
        }
        if (contains(line, "Failed to retrieve")) {
            std::snprintf(text, sizeof text, "Failed to retrieve list of %s servers", SPEED_SERVICE_DOMAIN);
            return loggedError(SPEED_NO_SERVER_LIST, text);
        }
        if (contains(line, "Cannot retrieve speedtest")) {
            return loggedError(SPEED_CANNOT_RETRIEVE, "Cannot retrieve speedtest configuration");
        }
        if (contains(line, "Invalid server ID")) return loggedError(SPEED_INVALID_SERVER, "Invalid server ID");
        if (contains(line, "Invalid Speedtest Mini URL")) {
            return loggedError(SPEED_MINI_URL, "Invalid Speedtest Mini URL");
        }
        if (contains(line, "Ping:")) return valueRow(latency, afterKey("Ping:"), 0);
    }
    if (toolType == SPEED_TOOL_NDT) {
        if (contains(line, "no such host")) {
            return loggedError(SPEED_NDT_NO_HOST, "NDT server not found (check server URL)");
        }
        if (contains(line, "timeout")) return loggedError(SPEED_TIME_OUT, "Time out");
        if (contains(line, "websocket: bad handshake")) return loggedError(SPEED_NDT_SOCKET, "NDT socket failed error");
        if (contains(line, "Too many requests")) return loggedError(SPEED_TOO_MANY_REQUESTS, "Too many NDT test requests");
        if (contains(line, "failed:")) {
            *code = SPEED_TOOL_ERROR;
            std::snprintf(message, SPEED_MESSAGE_SIZE, "ERROR: %s", line);
            return 0;
        }
        if (contains(line, "Latency:")) return valueRow(latency, afterKey("Latency:"), 0);
    }
    if (toolType == SPEED_TOOL_OOKLA || toolType == SPEED_TOOL_NDT) {
        if (contains(line, "Upload:")) return valueRow(upload, afterKey("Upload:"), SPEED_FIGURE_UPLOAD);
        if (contains(line, "Download:")) return valueRow(download, afterKey("Download:"), SPEED_FIGURE_DOWNLOAD);
        return 1;
    }
    if (toolType == SPEED_TOOL_FAST) {
        if (contains(line, "[Errno ")) {
            *code = SPEED_TOOL_ERROR;
            std::snprintf(message, SPEED_MESSAGE_SIZE, "ERROR: %s", line);
            return 0;
        }
        if (contains(line, "Result:")) {
            // The number from the line's ninth character (after a leading "Result: ").
            size_t length = std::strlen(line);
            return valueRow(download, line + (length > 8 ? 8 : length), SPEED_FIGURE_DOWNLOAD);
        }
        return 1;
    }
    if (toolType == SPEED_TOOL_CLOUDFLARE) {
        if (contains(line, "Error:")) {
            *code = SPEED_TOOL_ERROR;
            std::snprintf(message, SPEED_MESSAGE_SIZE, "%s", line);
            return 0;
        }
        // The object is read only when it holds both throughputs.
        int rc = parseMachJson(latency, upload, download, code, message, line);
        if (rc == 1 && figures != nullptr) *figures |= SPEED_FIGURE_DOWNLOAD | SPEED_FIGURE_UPLOAD;
        return rc;
    }
    return 1;
}

int speedHandleRead(SpeedRun* run, std::string* tail, std::string_view bytes, int toolType) {
    int last = 1;
    auto parse = [&](const std::string& line) {
        last = parseSpeedtestOutput(&run->latency, &run->upload, &run->download, &run->code, run->message, toolType,
                                    line.c_str(), &run->figures);
        if (last == 0) logPrint(LOG_LEVEL_VERBOSE, "%s: speed command finished\n", "runSpeedtestCommand");
    };
    for (char c : bytes) {
        if (c == '\n' || c == '\r') {
            if (!tail->empty()) parse(*tail);
            tail->clear();
            continue;
        }
        if (c == '\0') c = ' ';
        tail->push_back(c);
        if (tail->size() >= TAIL_LIMIT) {
            parse(*tail);
            tail->clear();
        }
    }
    return last;
}

void speedHandleEnd(SpeedRun* run, std::string* tail, int toolType, int exitStatus) {
    if (!tail->empty()) {
        std::string line = std::move(*tail);
        tail->clear();
        parseSpeedtestOutput(&run->latency, &run->upload, &run->download, &run->code, run->message, toolType,
                             line.c_str(), &run->figures);
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: speed command finished\n", "runSpeedtestCommand");
    if (run->code != SPEED_RESULT_OK) return;
    if (exitStatus == COMMAND_NOT_FOUND) {
        setError(&run->code, run->message, SPEED_NOT_FOUND, "Speed command not found");
    } else if (exitStatus == STATUS_KILLED) {
        setError(&run->code, run->message, SPEED_KILLED, "Time out (killed)");
    } else {
        char why[64] = "";
        unsigned missing = figuresMeasured(toolType) & ~run->figures;
        if (exitStatus != 0) {
            std::snprintf(why, sizeof why, "exit status %d", exitStatus);
        } else if ((missing & SPEED_FIGURE_DOWNLOAD) != 0) {
            std::snprintf(why, sizeof why, "%s", "no download figure");
        } else if ((missing & SPEED_FIGURE_UPLOAD) != 0) {
            std::snprintf(why, sizeof why, "%s", "no upload figure");
        }
        settleRun(run, why[0] != '\0' ? why : nullptr);
    }
}

// ---- One run.

int runSpeedtestCommand(SpeedRun* run, int waitSeconds, int toolType, const char* speedCommand,
                        const std::function<bool()>& stop, const std::function<bool()>& interfaceDown) {
    const char* name = "runSpeedtestCommand";
    bool merged = true;
    std::vector<std::string> argv = speedCommandArgv(speedCommand, toolType, &merged);
    // The tool leads a session of its own: ending it also ends the groups it made (the
    // timeout(1) of a shell pipeline).
    ChildProcess child;
    if (argv.empty() || childStartSession(&child, argv, merged) != 0) {
        logPrint(errno, "*runSpeedtestCommand: Popen failed");
        setError(&run->code, run->message, SPEED_CANNOT_FORK, "Speed command cannot fork");
        return -1;
    }
    std::string tail;
    auto stopped = [&] {
        if (stop && stop()) {
            run->stopped = 1;
            return true;
        }
        return false;
    };
    for (;;) {
        // Wait for output up to the wait seconds, in slices that look for a stop.
        int ready = 0;
        bool failed = false;
        for (long long waited = 0; waited < static_cast<long long>(waitSeconds) * 1000 && ready == 0;) {
            pollfd pfd{child.output, POLLIN, 0};
            ready = poll(&pfd, 1, POLL_SLICE_MS);
            if (ready < 0 && errno == EINTR) {
                logPrint(0, "*runSpeedtestCommand: select() error (errno == EINTR). Continuing...\n");
                ready = 0;
                continue;
            }
            if (ready < 0) {
                logPrint(errno, "*runSpeedtestCommand: select() error");
                failed = true;
                break;
            }
            waited += POLL_SLICE_MS;
            if (ready == 0 && stopped()) break;
        }
        if (failed || run->stopped != 0) break;
        if (ready == 0) {
            if (!stopped()) setError(&run->code, run->message, SPEED_TIME_OUT, "Time out");
            break;
        }
        if (stopped()) break;
        if (interfaceDown && interfaceDown()) {
            settleRun(run, "test interface down");
            break;
        }
        char buffer[SPEED_READ_SIZE + 1];
        ssize_t n = read(child.output, buffer, SPEED_READ_SIZE);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) logPrint(errno, "*runSpeedtestCommand: read failed");
            continue;
        }
        if (n == 0) {
            int status = childWait(&child, EXIT_WAIT_SECONDS, [&] { return stopped(); });
            if (status == COMMAND_STOPPED) break;
            speedHandleEnd(run, &tail, toolType, status);
            break;
        }
        buffer[n] = '\0';
        logPrint(LOG_LEVEL_VERBOSE, "%s: readBuffer: \"%s\"\n", name, buffer);
        if (speedHandleRead(run, &tail, std::string_view(buffer, static_cast<size_t>(n)), toolType) == 0) break;
    }
    // Reading has ended: whatever of the tool still runs ends with it.
    childRelease(&child);
    return 0;
}

// ---- Results.

int sendSpeedResultCommand(SharedBuffer* outputBuffer, int testID, int templateID, int agentID, double upload,
                           double download, double latency, int sequence, int runID, uint64_t timestamp, int code,
                           const char* message) {
    const char* name = "sendSpeedResultCommand";
    if (outputBuffer == nullptr) {
        logPrint(0, "*%s: outputBuffer is NULL\n", name);
        return 1;
    }
    char value[VALUE_TEXT_SIZE];
    int valueLength = std::snprintf(value, sizeof value, "{\"up\":%.2f,\"down\":%.2f,\"latency\":%.4f}",
                                    std::isfinite(upload) ? upload : 0.0, std::isfinite(download) ? download : 0.0,
                                    std::isfinite(latency) ? latency : 0.0);
    if (valueLength < 0 || static_cast<size_t>(valueLength) >= sizeof value) {
        logPrint(0, "*%s: snprintf failed\n", name);
        code = SPEED_BUFFER_OVERFLOW;
        message = "ERROR: buffer overflow";
    }
    ResultHead head{TEST_TYPE_SPEED, testID, agentID, sequence, timestamp, true, templateID, runID};
    TestResult result{head, value, code == SPEED_RESULT_OK, code, message};
    result.errorValue = ZERO_VALUE;
    return sendTestResult(outputBuffer, result, ResultLog{name});
}

// ---- The executor.

namespace {

// True when the node's schedule type is "scheduled".
bool isScheduled(TestStateListNode* node) {
    LockGuard guard(&node->lock, LockMode::Read, "executeSpeed", __LINE__, LOCK_SILENT);
    if (!guard.held()) return false;
    return std::strcmp(node->scheduledType, "scheduled") == 0;
}

}  // namespace

int executeSpeed(TestThreadData* data) {
    const char* name = "executeSpeed";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_SPEED);
    int globalState = getGlobalThreadState(g);
    if (globalState < 0) logPrint(0, "*%s: getGlobalThreadState failed\n", name);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getSpeedOptionsOf, getSpeedOptions, "*executeSpeed: malloc failed\n",
                                         "*%s: getSpeedOptions failed\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s: Speed test started: id: %d, type: %s, templateId: %d, interval: %d, timeout: %d, server: %s, "
             "miniServer: %s\n",
             name, options->testId, speedToolLabel(options->toolType), options->templateId, options->interval,
             options->timeout, options->server != nullptr ? options->server : "(null)",
             options->miniServer != nullptr ? options->miniServer : "(null)");

    std::unique_ptr<char[]> command(new (std::nothrow) char[SPEED_COMMAND_LENGTH_MAX]);
    if (!command) {
        logPrint(0, "*executeSpeed: malloc failed\n");
        exitOnFailure(name, __LINE__);
    }
    command[0] = '\0';
    int interval = options->interval;
    int waitSeconds = options->timeout;
    auto send = [&](int code, const char* message, double upload, double download, double latency,
                    uint64_t timestamp) {
        if (sendSpeedResultCommand(data->outputBuffer, options->testId, options->templateId, cycle.agentID, upload,
                                   download, latency, options->sequence, options->runId, timestamp, code,
                                   message) != 0) {
            logPrint(0, "*%s:%d: sendSpeedResultCommand failed\n", name, __LINE__);
        }
    };

    if (globalState != 1) {
        bool setFailed = setSpeedCommand(command.get(), options, g) != 0;
        if (setFailed) logPrint(0, "*%s: setSpeedCommand failed\n", name);
        bool ended = true;
        if (!valid) {
            send(SPEED_OPTIONS_INVALID, "Speed options invalid", 0, 0, 0, getEpoch());
        } else if (setFailed) {
            send(SPEED_SET_COMMAND_FAILED, "Speed set command failed", 0, 0, 0, getEpoch());
        } else if (fileExists(SPEED_UPGRADE_MARKER)) {
            send(SPEED_UPGRADE_ONGOING, "Speed test skipped due to ongoing OS upgrade", 0, 0, 0, getEpoch());
            logPrint(0, "*%s: speedtest skipped due to ongoing OS upgrade (file present: \"%s\"\n", name,
                     SPEED_UPGRADE_MARKER);
        } else if (isTestInterfaceDown(data->node, g) == 1) {
            if (options->adHoc != 0) {
                logPrint(0, "*%s: adhoc speedtest skipped due to disconnected test interface\n", name);
                send(SPEED_INTERFACE_DOWN, "Speed test interface disconnected", 0, 0, 0, getEpoch());
            }
        } else {
            ended = false;
        }
        if (!ended) {
            cycle.applyChange = [&] {
                int rc = changeSpeedCommand(command.get(), &interval, &waitSeconds, options, data->node, g);
                if (rc != 0) logPrint(0, "*%s:%d: changeSpeedCommand failed\n", name, __LINE__);
                return rc;
            };
            executorLocalWait(&cycle);
            if (cycle.stop == 0 && !executorMustStop(&cycle)) {
                executorReportRunning(&cycle);
                SpeedRun run;
                if (command[0] == '\0') {
                    setError(&run.code, run.message, SPEED_SET_COMMAND_FAILED, "Speed set command failed");
                } else if (runSpeedtestCommand(&run, waitSeconds, options->toolType, command.get(),
                                               executorStopCheck(&cycle),
                                               [&] { return isTestInterfaceDown(data->node, g) == 1; }) < 0) {
                    logPrint(0, "*%s: runSpeedtestCommand failed\n", name);
                }
                if (run.stopped == 0 && (options->adHoc != 0 || isScheduled(data->node))) {
                    if (run.code == SPEED_RESULT_OK) {
                        send(run.code, "No error", run.upload, run.download, run.latency, getEpoch());
                    } else {
                        send(run.code, run.message, 0, 0, 0, getEpoch());
                    }
                }
            }
        }
    }
    (void)interval;
    void* record = executorEnd(&cycle);
    freeSpeedOptions(static_cast<speedOptions_t*>(record));
    return 0;
}
