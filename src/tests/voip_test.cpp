#include "tests/voip_test.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_CALL_TIME = 30;
constexpr int TIMEOUT_EXTRA = 35;
constexpr int TIMEOUT_MIN = 120;
constexpr int TOOL_TIMEOUT_EXTRA = 20;
constexpr int DEFAULT_PORT = 12001;
constexpr int DEFAULT_TOS = 46;
constexpr size_t CODEC_LENGTH_MAX = 64;
// Room to build a line in before its length is checked against VOIP_COMMAND_SIZE.
constexpr size_t COMMAND_WORK_SIZE = 1024;
constexpr size_t FIELD_SIZE = 100;
constexpr size_t NUMBER_FIELD_SIZE = 20;
constexpr size_t BOTH_ERRORS_SIZE = 200;
// How long a tool that closed its output is given to exit.
constexpr int EXIT_WAIT_SECONDS = 5;
constexpr const char* TOOL = "qvvoip";
constexpr const char* MERGED_STDERR = "2>&1";

struct VoipNumbers {
    long long interval, callTime;
};

void boundNumbers(VoipNumbers* n) {
    if (n->interval < 1) n->interval = DEFAULT_INTERVAL;
    if (n->callTime < 1) n->callTime = DEFAULT_CALL_TIME;
}
bool numbersInBounds(const VoipNumbers& n) { return n.interval <= VOIP_INTERVAL_MAX && n.callTime <= VOIP_CALL_TIME_MAX; }
int timeoutOf(int callTime) { return callTime + TIMEOUT_EXTRA < TIMEOUT_MIN ? TIMEOUT_MIN : callTime + TIMEOUT_EXTRA; }

void resetVoipOptions(voipOptions_t* o) {
    std::free(o->target);
    std::free(o->scheduleType);
    std::free(o->codec);
    *o = voipOptions_t{};
    o->testId = 1;
    o->interval = DEFAULT_INTERVAL;
    o->templateId = -1;
    o->callTime = DEFAULT_CALL_TIME;
    o->timeout = TIMEOUT_MIN;
    o->runId = -1;
    o->voipClient = 1;
    o->port = DEFAULT_PORT;
    o->tos = DEFAULT_TOS;
}

// Copies a text member (trimmed; an empty text counts as absent). False when the copy failed.

int clampInt(long long value, int fallback) {
    return value < INT_MIN || value > INT_MAX ? fallback : static_cast<int>(value);
}

// Appends to a command line built in a buffer of COMMAND_WORK_SIZE bytes.
[[nodiscard]] bool append(char* work, const char* piece) { return appendCommandPiece(work, COMMAND_WORK_SIZE, piece); }

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// The number strtod reads after `key` in `line`; 0 for none or a value that is not finite.
double numberAfter(std::string_view line, std::string_view key) {
    std::string rest(line.substr(line.find(key) + key.size()));
    char* end = nullptr;
    double value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str() || !std::isfinite(value)) return 0.0;
    return value;
}
int countAfter(std::string_view line, std::string_view key) {
    double value = numberAfter(line, key);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The rest of the line after `key`, at most 99 characters.
std::string textAfter(std::string_view line, std::string_view key) {
    return std::string(line.substr(line.find(key) + key.size(), VOIP_ERROR_TEXT_SIZE - 1));
}

struct ErrorRow {
    const char* text;
    int code;
    const char* message;
};

const ErrorRow ERROR_ROWS[] = {
    {"sh: 1:", VOIP_NOT_FOUND, "Error: VoIP command not found"},
    {"the server has terminated", VOIP_SERVER_INTERRUPTED, "Error: The server has been interrupted"},
    {"the client has terminated", VOIP_CLIENT_TERMINATED, "Error: The client has terminated"},
    {"control socket has closed unexpectedly", VOIP_CONTROL_CLOSED, "Error: Control socket has closed unexpectedly"},
    {"client has unexpectedly closed the connection", VOIP_CLIENT_CLOSED,
     "Error: Client has unexpectedly closed the connection"},
    {"Cannot fork", VOIP_CANNOT_FORK, "Error: VoIP command cannot fork"},
    {"already in use", VOIP_ADDRESS_IN_USE, "Error: Address already in use"},
    {"No route to host", VOIP_NO_ROUTE, "Error: No route to host (check if VoIP server is online)"},
    {"did not receive ack", VOIP_NO_ROUTE, "Error: No route to host (check if VoIP server is online)"},
    {"Connection refused", VOIP_REFUSED, "Error: Connection refused by server (check if VoIP server is running)"},
};

}  // namespace

// ---- Options.

int getVoipOptions(voipOptions_t* options, const char* testJsonString) {
    const char* name = "getVoipOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        resetVoipOptions(options);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text, text);
        return 1;
    }
    if (!json_is_object(root)) {
        resetVoipOptions(options);
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, text);
        json_decref(root);
        return 1;
    }
    int result = getVoipOptionsOf(options, root);
    json_decref(root);
    return result;
}

int getVoipOptionsOf(voipOptions_t* o, const json_t* root) {
    const char* name = "getVoipOptions";
    resetVoipOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, "");
        return 1;
    }
    int result = 0;
    long long testId = 1, templateId = -1, lastSequence = -1, runId = -1, voipClient = 1;
    long long port = DEFAULT_PORT, tos = DEFAULT_TOS;
    VoipNumbers n{DEFAULT_INTERVAL, DEFAULT_CALL_TIME};
    readIntegerMember(root, "qv_test_id", &testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    readIntegerMember(root, "scheduled_qv_test_template_id", &templateId,
                      "*%s: schedule_qv_test_template_id value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &lastSequence, "*%s: last_sequence value is not an integer\n", name);
    readIntegerMember(root, "run_id", &runId, "*%s: run_id value is not an integer\n", name);
    readIntegerMember(root, "voip_time", &n.callTime, "*%s: time value is not an integer\n", name);
    readIntegerMember(root, "voip_client", &voipClient, "*%s: voip_client value is not an integer\n", name);
    readIntegerMember(root, "voip_port", &port, "*%s: voip_port value is not an integer\n", name);
    readIntegerMember(root, "tos", &tos, "*%s: voip_tos value is not an integer\n", name);
    for (const char* key : {"target", "schedule_type", "codec"}) {
        char** field = std::strcmp(key, "target") == 0 ? &o->target
                       : std::strcmp(key, "codec") == 0 ? &o->codec
                                                        : &o->scheduleType;
        if (!readTextMember(root, key, field)) {
            logPrint(0, "*%s: getStringOption failed\n", name);
            result = 1;
        }
    }

    boundNumbers(&n);
    if (!numbersInBounds(n)) result = 1;
    if (lastSequence >= INT_MAX) result = 1;
    long long sequence = lastSequence + 1;
    o->testId = testIdOf(testId);
    o->interval = n.interval > VOIP_INTERVAL_MAX ? DEFAULT_INTERVAL : static_cast<int>(n.interval);
    o->templateId = clampInt(templateId, -1);
    o->callTime = n.callTime > VOIP_CALL_TIME_MAX ? DEFAULT_CALL_TIME : static_cast<int>(n.callTime);
    o->timeout = timeoutOf(o->callTime);
    o->sequence = sequence < 0 || sequence > INT_MAX ? 0 : static_cast<int>(sequence);
    o->runId = clampInt(runId, -1);
    o->voipClient = clampInt(voipClient, -1);
    // The VoIP tool takes a port up to 65535 and a TOS up to 255.
    if (port > 65535 || tos > 255) {
        logPrint(0, "*%s: voip_port (%lld) or tos (%lld) beyond what the VoIP tool takes\n", name, port, tos);
        result = 1;
    }
    o->port = port > 65535 ? 0 : clampInt(port, 0);
    o->tos = tos > 255 ? 0 : clampInt(tos, 0);
    resolveAdHocSchedule(&o->adHoc, o->scheduleType, name);
    return result;
}

void freeVoipOptions(voipOptions_t* options) {
    if (options == nullptr) return;
    std::free(options->target);
    std::free(options->scheduleType);
    std::free(options->codec);
    std::free(options);
}

int isVoipCodec(const char* text) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-') return 0;
    size_t length = 0;
    for (const char* c = text; *c != '\0'; c++, length++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                  std::strchr("._+-", *c) != nullptr;
        if (!ok) return 0;
    }
    return length <= CODEC_LENGTH_MAX ? 1 : 0;
}

// ---- The command.

int setVoipCommand(char* voipCommand, voipOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setVoipCommand";
    voipCommand[0] = '\0';
    char work[COMMAND_WORK_SIZE] = "";
    char field[FIELD_SIZE];
    char number[NUMBER_FIELD_SIZE];
    auto format = [&](char* buffer, size_t size, const char* text, auto... values) {
        int n = std::snprintf(buffer, size, text, values...);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
            return false;
        }
        return true;
    };
    if (o->voipClient == 1) {
        if (o->target == nullptr) {
            logPrint(0, "*%s: target is empty\n", name);
            return -1;
        }
        if (o->codec == nullptr) {
            logPrint(0, "*%s: codec is empty\n", name);
            return -1;
        }
        if (isPingTarget(o->target) == 0) {
            logPrint(0, "*%s: target \"%s\" is not a host name or an address\n", name, o->target);
            return -1;
        }
        if (isVoipCodec(o->codec) == 0) {
            logPrint(0, "*%s: codec \"%s\" is not a codec name\n", name, o->codec);
            return -1;
        }
        std::snprintf(work, sizeof work, "%s --client --timeout=%d --target=%s ", TOOL, o->timeout + TOOL_TIMEOUT_EXTRA,
                      o->target);
        if (!format(field, sizeof field, " --time=%d ", o->callTime) || !append(work, field)) return -1;
        if (!format(field, sizeof field, " --codec=%s ", o->codec) || !append(work, field)) return -1;
        if (o->port > 0 && (!format(number, sizeof number, " --port=%d ", o->port) || !append(work, number))) return -1;
        if (o->tos > 0 && (!format(number, sizeof number, " --tos=%d ", o->tos) || !append(work, number))) return -1;
    } else if (o->voipClient == 0) {
        std::snprintf(o->pidFile, sizeof o->pidFile, "%s", VOIP_PID_FILE_PATTERN);
        int fd = mkstemp(o->pidFile);
        if (fd < 0) {
            logPrint(0, "*%s: mkstemp failed to create unique pid file for iperf3 (template: %s)\n", name,
                     VOIP_PID_FILE_PATTERN);
            o->pidFile[0] = '\0';
            return -1;
        }
        if (close(fd) != 0) {
            logPrint(errno, "*setVoipCommand: close failed");
            return -1;
        }
        std::snprintf(o->killCommand, sizeof o->killCommand, "pkill --signal 9 -F %s", o->pidFile);
        std::snprintf(work, sizeof work, "%s --server --pidfile=%s --timeout=%d", TOOL, o->pidFile,
                      o->timeout + TOOL_TIMEOUT_EXTRA);
        if (o->port > 0 && (!format(number, sizeof number, " --port=%d ", o->port) || !append(work, number))) return -1;
    } else {
        logPrint(0, "*%s: invalid value of voipOptions->voipClient = %d", name, o->voipClient);
        return -1;
    }
    int address = addInterfaceIPOption(work, sizeof work, "--interface-ip", sizeof "--interface-ip", nullptr, AF_INET,
                                       globalThreadState);
    if (addInterfaceNameOption(work, sizeof work, "--interface", sizeof "--interface", nullptr, AF_INET,
                               globalThreadState) != 0) {
        logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
    }
    if (!append(work, " 2>&1")) return -1;
    if (!storeCommandLine(voipCommand, VOIP_COMMAND_SIZE, work, name)) return -1;
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d) voipCommand: %s\n", name, o->testId, voipCommand);
    if (address == INTERFACE_OPTION_DOWN) return -2;
    if (address != 0) {
        logPrint(0, "*%s: addInterfaceIPOption failed\n", name);
        voipCommand[0] = '\0';
        return -1;
    }
    return 0;
}

int changeVoipCommand(char* voipCommand, int* interval, int* callTime, voipOptions_t* o, TestStateListNode* node,
                      GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeVoipCommand"};
    const char* name = change.name;
    change.parseText = true;
    change.apply = [&](const json_t* root) {
        int result = 0;
        VoipNumbers n{o->interval, o->callTime};
        readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
        readIntegerMember(root, "voip_time", &n.callTime, "*%s: voip time value is not an integer\n", name);
        boundNumbers(&n);
        result |= storeIfInBounds(name, numbersInBounds(n), [&] {
            o->interval = static_cast<int>(n.interval);
            o->callTime = static_cast<int>(n.callTime);
            o->timeout = timeoutOf(o->callTime);
        });
        *interval = o->interval;
        *callTime = o->callTime;
        return result;
    };
    change.rebuildName = "setVoipCommand";
    change.rebuild = [&] { return setVoipCommand(voipCommand, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- The call's figures.

double voipMos(double r) {
    if (r < 0) return 1.0;
    if (r > 100) return 4.5;
    return 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
}

int validateVoipResults(double* mos, int packetsSent, int packetsLost, double jitter, double bps, double latency) {
    const char* name = "validateVoipResults";
    *mos = 0.0;
    bool valid = true;
    if (jitter < 0.0) {
        logPrint(0, "*%s: jitter (%f) < 0.0\n", name, jitter);
        valid = false;
    }
    if (packetsSent <= 0) {
        logPrint(0, "*%s: packets_sent (%d) <= 0\n", name, packetsSent);
        valid = false;
    }
    if (packetsLost < 0) {
        logPrint(0, "*%s: packets_lost (%d) < 0\n", name, packetsLost);
        valid = false;
    }
    if (packetsLost > packetsSent) {
        logPrint(0, "*%s: packets_lost (%d) > packets_set (%d)\n", name, packetsLost, packetsSent);
        valid = false;
    }
    if (bps <= 0.0) {
        logPrint(0, "*%s: bps (%f) <= 0.0\n", name, bps);
        valid = false;
    }
    if (latency < 0.0) {
        logPrint(0, "*%s: latency (%f) <= 0.0\n", name, latency);
        return 0;
    }
    if (!valid) return 0;
    double effective = latency + jitter + jitter + 10;
    double r = effective < 160 ? 93.2 - effective / 40 : 93.2 - (effective - 120) / 10;
    r -= (static_cast<double>(packetsLost) / static_cast<double>(packetsSent)) * 2.5 * 100;
    *mos = voipMos(r);
    if (*mos < 0) {
        logPrint(0, "*%s: mos (%f) < 0.0\n", name, *mos);
        return 0;
    }
    if (*mos > 5.0) {
        logPrint(0, "*%s: mos (%f) > 5.0\n", name, *mos);
        return 0;
    }
    return 1;
}

// ---- The tool's lines.

bool voipHandleLine(VoipReader* r, std::string_view line, VoipResult* result) {
    const char* name = "executeVoip";
    logPrint(LOG_LEVEL_VERBOSE, "%s: line: %.*s\n", name, static_cast<int>(line.size()), line.data());
    if (r->adHoc) logPrint(0, "%s: line: %.*s\n", name, static_cast<int>(line.size()), line.data());
    for (const ErrorRow& row : ERROR_ROWS) {
        if (!contains(line, row.text)) continue;
        *result = VoipResult{true, row.code, row.message, VOIP_ZERO_VALUE};
        logPrint(0, "*%s: line: %.*s\n", name, static_cast<int>(line.size()), line.data());
        return true;
    }
    if (contains(line, "latency_error:")) {
        r->latencyError = textAfter(line, "latency_error:");
        r->latencyErrorSet = true;
    } else if (contains(line, "stream_error:")) {
        r->streamError = textAfter(line, "stream_error:");
        r->streamErrorSet = true;
    } else if (contains(line, "latency:")) {
        r->latency = numberAfter(line, "latency:");
    } else if (contains(line, "bps:")) {
        r->bps = numberAfter(line, "bps:");
    } else if (contains(line, "jitter:")) {
        r->jitter = numberAfter(line, "jitter:");
    } else if (contains(line, "packets_sent:")) {
        r->packetsSent = countAfter(line, "packets_sent:");
    } else if (contains(line, "packets_lost:")) {
        r->packetsLost = countAfter(line, "packets_lost:");
    }
    return false;
}

VoipResult voipHandleEnd(const VoipReader* r, int voipClient, int exitStatus) {
    const char* name = "executeVoip";
    if (r->streamErrorSet) {
        if (r->latencyErrorSet) {
            char both[BOTH_ERRORS_SIZE];
            if (std::snprintf(both, sizeof both, "%s / %s", r->streamError.c_str(), r->latencyError.c_str()) < 0) {
                logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
            }
            return VoipResult{true, VOIP_BOTH_ERRORS, both, VOIP_ZERO_VALUE};
        }
        return VoipResult{true, VOIP_STREAM_ERROR, r->streamError, VOIP_ZERO_VALUE};
    }
    if (r->latencyErrorSet) return VoipResult{true, VOIP_LATENCY_ERROR, r->latencyError, VOIP_ZERO_VALUE};
    if (exitStatus == COMMAND_NOT_FOUND) {
        return VoipResult{true, VOIP_NOT_FOUND, "Error: VoIP command not found", VOIP_ZERO_VALUE};
    }
    if (voipClient != 1) return VoipResult{};
    logPrint(LOG_LEVEL_VERBOSE, "%s: voip command finished\n", name);
    double mos = 0.0;
    bool valid = validateVoipResults(&mos, r->packetsSent, r->packetsLost, r->jitter, r->bps, r->latency) == 1;
    char value[VOIP_VALUE_SIZE];
    int n = std::snprintf(value, sizeof value,
                          "{\"mos\":%.2f,\"jitter\":%.4f,\"packets_sent\":%d,\"packets_lost\":%d,\"bps\":%.2f,"
                          "\"latency\":%.2f}",
                          mos, r->jitter, r->packetsSent, r->packetsLost, r->bps, r->latency);
    if (n < 0) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return VoipResult{true, VOIP_BUFFER_OVERFLOW, "Error: Buffer overflow", VOIP_ZERO_VALUE};
    }
    if (static_cast<size_t>(n) >= sizeof value) {
        logPrint(0, "*%s:%d: snprintf string (%s) overflows (length: %d >= bufferLength: %d)\n", name, __LINE__, value,
                 n, static_cast<int>(VOIP_VALUE_SIZE));
        return VoipResult{true, VOIP_BUFFER_OVERFLOW, "Error: Buffer overflow", VOIP_ZERO_VALUE};
    }
    if (!valid) return VoipResult{true, VOIP_MOS_ERROR, "Error: MOS numerical parameter error", VOIP_ZERO_VALUE};
    return VoipResult{true, VOIP_RESULT_OK, "No error", value};
}

// ---- One run.

namespace {

// Ends the answering side's tool through its pid file and removes the file.
void killThroughPidFile(const voipOptions_t* o) {
    const char* name = "executeVoip";
    if (o->pidFile[0] == '\0') return;
    logPrint(LOG_LEVEL_VERBOSE, "*%s: voip timed out. Terminating (%s)...\n", name, o->killCommand);
    CommandOptions options;
    options.timeoutSeconds = EXIT_WAIT_SECONDS;
    int status = runCommand({"pkill", "--signal", "9", "-F", o->pidFile}, options, nullptr);
    if (status < 0 || status == COMMAND_NOT_FOUND) {
        logPrint(0, "*%s: commandExecuteGetResult failed for %s\n", name, o->killCommand);
    }
    if (fileExists(o->pidFile) && std::remove(o->pidFile) != 0) {
        logPrint(errno, "*executeVoip: remove failed for file /var/run/iperfXXXXXX");
    }
}

}  // namespace

VoipRunEnd runVoipCommand(const char* voipCommand, const voipOptions_t* o, int waitSeconds,
                          const std::function<bool()>& stop, const std::function<bool()>& interfaceDown,
                          VoipResult* result) {
    const char* name = "executeVoip";
    std::vector<std::string> argv;
    bool merged = false;
    for (std::string& word : commandWords(voipCommand)) {
        if (word == MERGED_STDERR) {
            merged = true;
        } else {
            argv.push_back(std::move(word));
        }
    }
    ChildProcess child;
    if (argv.empty() || childStart(&child, argv, merged) != 0) {
        logPrint(errno, "*executeVoip: Popen failed");
        exitOnFailure(name, __LINE__);
    }
    VoipReader reader;
    reader.adHoc = o->adHoc != 0;
    VoipRunEnd how = VoipRunEnd::NoResult;
    StopCheck stopCheck = [&] { return stop && stop(); };
    for (;;) {
        std::string line;
        int got = childReadLine(&child, &line, waitSeconds, stopCheck);
        if (got == 1) {
            if (interfaceDown && interfaceDown()) break;
            if (line.empty()) continue;
            if (voipHandleLine(&reader, line, result)) {
                how = VoipRunEnd::Result;
                break;
            }
            continue;
        }
        if (got == 0) {
            int status = childWait(&child, EXIT_WAIT_SECONDS, stopCheck);
            if (status == COMMAND_STOPPED) {
                how = VoipRunEnd::Stopped;
                break;
            }
            *result = voipHandleEnd(&reader, o->voipClient, status);
            how = result->send ? VoipRunEnd::Result : VoipRunEnd::NoResult;
            break;
        }
        if (got == COMMAND_STOPPED) {
            how = VoipRunEnd::Stopped;
        } else if (got == COMMAND_TIMED_OUT) {
            if (stopCheck()) {
                how = VoipRunEnd::Stopped;
            } else {
                if (o->voipClient == 0) killThroughPidFile(o);
                *result = VoipResult{true, VOIP_TIME_OUT, "Error: Time out", VOIP_ZERO_VALUE};
                how = VoipRunEnd::Result;
            }
        } else {
            logPrint(0, "*executeVoip: select() error\n");
        }
        break;
    }
    childRelease(&child);
    return how;
}

// ---- Results.

int sendVoipResultCommand(SharedBuffer* outputBuffer, int testID, int templateID, int agentID, int sequence, int runID,
                          uint64_t timestamp, const char* value, int code, const char* message) {
    ResultLog log{"sendVoipResultCommand"};
    log.escapeFailedFormat = "*%s:%d: snprintf failed\n";
    log.line = __LINE__;
    ResultHead head{TEST_TYPE_VOIP, testID, agentID, sequence, timestamp, true, templateID, runID};
    TestResult result{head, value, code == VOIP_RESULT_OK, code, message};
    result.errorValue = VOIP_ZERO_VALUE;
    return sendTestResult(outputBuffer, result, log);
}

// ---- The executor.

int executeVoip(TestThreadData* data) {
    const char* name = "executeVoip";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_VOIP);
    int globalState = getGlobalThreadState(g);
    if (globalState < 0) logPrint(0, "*%s: getGlobalThreadState failed\n", name);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getVoipOptionsOf, getVoipOptions, "*executeVoip: malloc failed\n",
                                         nullptr, &valid);
    auto send = [&](int code, const char* message, const char* value, uint64_t timestamp) {
        if (sendVoipResultCommand(data->outputBuffer, options->testId, options->templateId, cycle.agentID,
                                  options->sequence, options->runId, timestamp, value, code, message) != 0) {
            logPrint(0, "*%s:%d: sendVoipResultCommand failed\n", name, __LINE__);
        }
    };
    if (!valid) logPrint(0, "*%s: getVoipOptions failed\n", name);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Voip started: id: %d, templateId: %d, interval: %d, time: %d, target: %s\n", name,
             options->testId, options->templateId, options->interval, options->callTime,
             options->target != nullptr ? options->target : "");
    char command[VOIP_COMMAND_SIZE] = "";
    int interval = options->interval;
    int callTime = options->callTime;
    if (!valid) {
        send(VOIP_OPTIONS_INVALID, "Error: VoIP options invalid", VOIP_ZERO_VALUE, getEpoch());
    } else {
        int built = setVoipCommand(command, options, g);
        if (built == -1) {
            logPrint(0, "*%s: setVoipCommand failed\n", name);
            send(VOIP_SET_COMMAND_FAILED, "Error: VoIP set command failed", VOIP_ZERO_VALUE, getEpoch());
        } else if (built == -2) {
            if (options->adHoc != 0) {
                logPrint(0, "*%s: adhoc voip skipped due to disconnected test interface\n", name);
                send(VOIP_INTERFACE_DOWN, "Error: Test interface disconnected", VOIP_ZERO_VALUE, getEpoch());
            }
        } else if (globalState != 1) {
            cycle.applyChange = [&] {
                int rc = changeVoipCommand(command, &interval, &callTime, options, data->node, g);
                if (rc != 0) logPrint(0, "*%s:%d: changeVoipCommand failed\n", name, __LINE__);
                return rc;
            };
            executorLocalWait(&cycle);
            if (cycle.stop == 0 && !executorMustStop(&cycle)) {
                executorReportRunning(&cycle);
                uint64_t runStart = getEpoch();
                VoipResult result;
                if (command[0] == '\0') {
                    result = VoipResult{true, VOIP_SET_COMMAND_FAILED, "Error: VoIP set command failed",
                                        VOIP_ZERO_VALUE};
                } else {
                    VoipRunEnd how = runVoipCommand(
                        command, options, options->timeout, executorStopCheck(&cycle),
                        [&] { return isTestInterfaceDown(data->node, g) == 1; }, &result);
                    if (how != VoipRunEnd::Result) result.send = false;
                }
                if (result.send) send(result.code, result.message.c_str(), result.value.c_str(), runStart);
            }
        }
    }
    (void)interval;
    (void)callTime;
    void* record = executorEnd(&cycle);
    freeVoipOptions(static_cast<voipOptions_t*>(record));
    return 0;
}
