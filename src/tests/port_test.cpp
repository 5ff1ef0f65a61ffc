#include "tests/port_test.h"

#include <jansson.h>

#include <climits>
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
#include "interfaces/interfaces_info.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_TIMEOUT = 5;
constexpr int DEFAULT_PORT = 80;
constexpr int DEFAULT_DATA_SIZE = 56;
// Room to build a line in before its length is checked against PORT_COMMAND_SIZE.
constexpr size_t COMMAND_WORK_SIZE = 1024;
// The seconds the runner waits for output beyond the test's time-out.
constexpr int HPING_WAIT_EXTRA = 1;
constexpr int PORT_TOOL_WAIT_EXTRA = 2;
// How long a tool that closed its output is given to exit.
constexpr int EXIT_WAIT_SECONDS = 2;
constexpr const char* MERGED_STDERR = "2>&1";
constexpr const char* TOOL_NOT_RUN = "failed to run command";
constexpr const char* PORT_FLAGS[] = {"-S", "-A", "-F", "-R", "-P", "-U", "-X", "-Y"};

// The defaults for times below their bounds; false when a value is beyond what is accepted.
bool boundTimes(IntervalTimeout* n) {
    return boundIntervalTimeout(n, {DEFAULT_INTERVAL, DEFAULT_TIMEOUT}, {PORT_INTERVAL_MAX, PORT_TIMEOUT_MAX});
}

void resetPortOptions(portOptions_t* o) {
    std::free(o->target);
    std::free(o->flags);
    std::free(o->interfaceType);
    *o = portOptions_t{};
    o->testId = 1;
    o->interval = DEFAULT_INTERVAL;
    o->pingType = -1;
    o->port = DEFAULT_PORT;
    o->timeout = DEFAULT_TIMEOUT;
    o->dataSize = DEFAULT_DATA_SIZE;
    o->tos = -1;
}

// The number that follows `marker` in `line` as "%.2f" ("0.00" when none).
std::string numberAfter(std::string_view line, std::string_view marker) {
    size_t at = line.find(marker);
    double value = 0.0;
    if (at != std::string_view::npos) {
        std::string rest(line.substr(at + marker.size(), 64));
        char* end = nullptr;
        value = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str() || !(value == value) || value > 1e15 || value < -1e15) value = 0.0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

}  // namespace

// ---- Options.

int getPortOptions(portOptions_t* options, const char* testJsonString) {
    const char* name = "getPortOptions";
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, testJsonString != nullptr ? testJsonString : "");
    json_error_t error;
    json_t* root = json_loads(testJsonString != nullptr ? testJsonString : "", 0, &error);
    if (root == nullptr) {
        resetPortOptions(options);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text,
                 testJsonString != nullptr ? testJsonString : "");
        return 1;
    }
    int result = getPortOptionsOf(options, root);
    json_decref(root);
    return result;
}

int getPortOptionsOf(portOptions_t* o, const json_t* root) {
    const char* name = "getPortOptions";
    resetPortOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    int result = 0;
    TestCounters counters;
    long long pingType = -1, port = DEFAULT_PORT, dataSize = DEFAULT_DATA_SIZE, tos = -1;
    IntervalTimeout n{DEFAULT_INTERVAL, DEFAULT_TIMEOUT};
    readIntegerMember(root, "qv_test_id", &counters.testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "ping_type", &pingType, "*%s: ping_type value is not an integer\n", name);
    readIntegerMember(root, "port", &port, "*%s: port value is not an integer\n", name);
    readIntegerMember(root, "count", &counters.count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &counters.lastSequence, "*%s: last_sequence value is not an integer\n",
                      name);
    readIntegerMember(root, "timeout", &n.timeout, "*%s: timeout value is not an integer\n", name);
    readIntegerMember(root, "data_size", &dataSize, "*%s: data_size value is not an integer\n", name);
    readBooleanMember(root, "dont_fragment", &o->dontFragment, "*%s: df value is not boolean\n", name);
    readIntegerMember(root, "tos", &tos, "*%s: tos value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not boolean\n", name);
    for (const char* key : {"target", "flags"}) {
        json_t* member = json_object_get(root, key);
        if (member == nullptr || json_is_null(member)) continue;
        char** field = std::strcmp(key, "target") == 0 ? &o->target : &o->flags;
        if (getStringOption(field, key, member) != 0) {
            logPrint(0, "*%s: getStringOption failed\n", name);
            result = 1;
        }
    }
    readInterfaceType(root, &o->interfaceType);

    if (!boundTimes(&n)) result = 1;
    if (!storeTestCounters(counters, &o->testId, &o->count, &o->sequence)) result = 1;
    storeIntervalTimeout(n, &o->interval, &o->timeout);
    if (pingType < 1 || pingType > INT_MAX) pingType = -1;
    if (port < 1) port = DEFAULT_PORT;
    if (port > PORT_NUMBER_MAX) result = 1;
    if (dataSize < 0) dataSize = DEFAULT_DATA_SIZE;
    if (dataSize > PORT_DATA_SIZE_MAX) result = 1;
    if (tos > PORT_TOS_MAX) result = 1;
    if (pingType == PORT_PING_TYPE_HPING && dataSize > 0 && dataSize < HPING_PROBE_SIZE &&
        dataSize % HPING_FRAGMENT_UNIT != 0) {
        logPrint(0, "*%s: data_size (%lld) splits the probe into fragments no host joins\n", name, dataSize);
        result = 1;
    }
    o->pingType = static_cast<int>(pingType);
    o->port = static_cast<int>(port > PORT_NUMBER_MAX ? DEFAULT_PORT : port);
    o->dataSize = static_cast<int>(dataSize > PORT_DATA_SIZE_MAX ? DEFAULT_DATA_SIZE : dataSize);
    o->tos = static_cast<int>(tos < 0 || tos > PORT_TOS_MAX ? -1 : tos);
    return result;
}

void freePortOptions(portOptions_t* options) {
    if (options == nullptr) return;
    std::free(options->target);
    std::free(options->flags);
    std::free(options->interfaceType);
    std::free(options);
}

int isPortFlags(const char* flags) {
    if (flags == nullptr) return 1;
    for (const std::string& word : commandWords(flags)) {
        bool known = false;
        for (const char* flag : PORT_FLAGS) known = known || word == flag;
        if (!known) return 0;
    }
    // Only blanks may separate them: anything else would have made a word of its own.
    for (const char* c = flags; *c != '\0'; c++) {
        if (*c != ' ' && *c != '\t' && *c != '-' && std::strchr("SAFRPUXY", *c) == nullptr) return 0;
    }
    return 1;
}

// ---- The tool's command.

int setPortCommand(char* portCommand, portOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setPortCommand";
    portCommand[0] = '\0';
    if (!commandTargetUsable(o->target, name)) return -1;
    char work[COMMAND_WORK_SIZE] = "";
    if (o->pingType == PORT_PING_TYPE_HPING) {
        if (isPortFlags(o->flags) == 0) {
            logPrint(0, "*%s: flags \"%s\" are not TCP flags\n", name, o->flags);
            return -1;
        }
        char dataSize[32] = "";
        char tos[32] = "";
        if (o->dataSize != 0) std::snprintf(dataSize, sizeof dataSize, " -m %d ", o->dataSize);
        if (o->tos >= 0) std::snprintf(tos, sizeof tos, " -o %x ", static_cast<unsigned>(o->tos));
        std::snprintf(work, sizeof work, "hping3 -c 1 %s%s%s%s%s -p %d %s ", " ", dataSize,
                      o->dontFragment != 0 ? " -y " : "", tos, o->flags != nullptr ? o->flags : "", o->port, o->target);
        if (isContainer()) {
            char interface[INTERFACE_NAME_SIZE] = "";
            if (getTestInterfaceNameIP(interface, nullptr, 0, globalThreadState) != 0) {
                logPrint(0, "*%s: getTestInterfaceNameIP failed\n", name);
            } else if (interface[0] != '\0') {
                char piece[INTERFACE_NAME_SIZE + 8];
                std::snprintf(piece, sizeof piece, " -I %s ", interface);
                if (!appendCommandPiece(work, sizeof work, piece)) {
                    commandLineDoesNotFit(work, sizeof work, name);
                    return -1;
                }
            }
        } else if (addInterfaceNameOption(work, sizeof work, "-I", 3, o->interfaceType, 0, globalThreadState) == -1) {
            logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
        }
    } else if (o->pingType == PORT_PING_TYPE_PORT_TOOL) {
        std::snprintf(work, sizeof work, "stdbuf -o L port_test -h %s -p %d -t %d -o", o->target, o->port,
                      o->timeout);
        if (addInterfaceNameOption(work, sizeof work, "-i", 3, o->interfaceType, 0, globalThreadState) == -1) {
            logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
        }
    } else {
        logPrint(0, "*%s:%d: Unsupported ping type for tcp ping\n", name, o->pingType);
        return -1;
    }
    if (!appendCommandPiece(work, sizeof work, " 2>&1")) {
        commandLineDoesNotFit(work, sizeof work, name);
        return -1;
    }
    if (!storeCommandLine(portCommand, PORT_COMMAND_SIZE, work, name)) return -1;
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), portCommand: %s\n", name, o->testId, portCommand);
    return 0;
}

int changePortCommand(char* portCommand, int* interval, int* timeout, portOptions_t* o, TestStateListNode* node,
                      GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changePortCommand"};
    const char* name = change.name;
    change.echoFormat = "%s: testJsonString: %s\n";
    change.apply = [&](const json_t* root) {
        IntervalTimeout n{o->interval, o->timeout};
        readIntervalTimeout(root, &n, name);
        int result =
            storeIfInBounds(name, boundTimes(&n), [&] { storeIntervalTimeout(n, &o->interval, &o->timeout); });
        *interval = o->interval;
        *timeout = o->timeout;
        return result;
    };
    change.rebuildName = "setPortCommand";
    change.rebuild = [&] { return setPortCommand(portCommand, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- Results.

int sendPortResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, int code, const char* message) {
    // The port test reports under the ping test's type.
    ResultLog log{"sendPortResultCommand"};
    log.escapeFailedFormat = "*%s:%d: snprintf failed\n";
    log.line = __LINE__;
    return sendTestResult(outputBuffer,
                          TestResult{{TEST_TYPE_PING, testID, agentID, sequence, timestamp}, value,
                                     code == PORT_RESULT_OK, code, message},
                          log);
}

// ---- The tool's lines.

void portLineReaderInit(PortLineReader* reader, int pingType, int timeout, int testID) {
    *reader = PortLineReader{};
    reader->pingType = pingType;
    reader->timeout = timeout;
    reader->testID = testID;
}

bool portHandleLine(PortLineReader* r, std::string_view line, PortResult* result) {
    const char* name = "executePort";
    if (r->ended) return false;
    logPrint(LOG_LEVEL_VERBOSE, "%s: line: \"%.*s\"\n", name, static_cast<int>(line.size()), line.data());
    auto end = [&](int code, std::string message, std::string value, bool now) {
        r->ended = true;
        *result = PortResult{code, std::move(message), std::move(value), now};
        return true;
    };
    auto logged = [&] {
        logPrint(0, "*%s: line: %.*s\n", name, static_cast<int>(line.size()), line.data());
    };
    if (r->pingType == PORT_PING_TYPE_HPING) {
        if (contains(line, "flags=SA")) {
            r->answered = true;
            return end(PORT_RESULT_OK, "No error", numberAfter(line, "rtt="), false);
        }
        if (contains(line, "flags=RA")) {
            r->answered = true;
            return end(PORT_CLOSED, "Port closed", "0.0", false);
        }
        if (contains(line, "{.}")) {
            r->waits++;
            if (r->waits >= r->timeout) return end(PORT_TIME_OUT, "Time out", "0.0", false);
            return false;
        }
        if (contains(line, "Unable to resolve")) return end(PORT_HOST_UNRESOLVABLE, "Port test host unresolvable", "0.0", true);
        if (contains(line, "sh: 1:")) {
            logged();
            return end(PORT_COMMAND_NOT_FOUND, "Port command not found", "0.0", true);
        }
        if (contains(line, "Cannot fork")) {
            logged();
            return end(PORT_CANNOT_FORK, "Port command cannot fork", "0.0", true);
        }
        return false;
    }
    if (contains(line, "Total:")) {
        r->total = true;
        r->totalValue = numberAfter(line, "Total:");
        return false;
    }
    if (contains(line, "ERROR:")) {
        // The text after a leading "ERROR:" (from the line's seventh character).
        std::string_view message = line.size() > 6 ? line.substr(6, PORT_ERROR_MESSAGE_MAX) : std::string_view();
        return end(PORT_TOOL_ERROR, std::string(message), "0.0", false);
    }
    if (contains(line, TOOL_NOT_RUN)) r->failedToRun = true;
    return false;
}

PortResult portHandleEnd(const PortLineReader* r, int exitStatus) {
    if (r->pingType == PORT_PING_TYPE_HPING) {
        if (exitStatus == COMMAND_NOT_FOUND && !r->answered) {
            return PortResult{PORT_COMMAND_NOT_FOUND, "Port command not found", "0.0", true};
        }
        return PortResult{PORT_HOST_UNRESPONSIVE, "Port test host unresponsive", "0.0", false};
    }
    if (r->total) return PortResult{PORT_RESULT_OK, "No error", r->totalValue, false};
    if (r->failedToRun || exitStatus == COMMAND_NOT_FOUND) {
        return PortResult{PORT_COMMAND_NOT_FOUND, "Port command not found", "0.0", true};
    }
    return PortResult{PORT_HOST_UNRESPONSIVE, "Port test host unresponsive", "0.0", false};
}

// ---- One run and the executor.

namespace {

enum class RunEnd { Result, NoResult, Stop };

// Runs the command once; the result of the run in `result`.
RunEnd runPortCommand(const char* portCommand, const portOptions_t* o, int timeout, const StopCheck& stop,
                      PortResult* result) {
    std::vector<std::string> argv;
    bool merge = false;
    for (std::string& word : commandWords(portCommand)) {
        if (word == MERGED_STDERR) {
            merge = true;
        } else {
            argv.push_back(std::move(word));
        }
    }
    ChildProcess child;
    if (childStart(&child, argv, merge) != 0) {
        logPrint(0, "*executePort: Popen failed\n");
        exitOnFailure("executePort", __LINE__);
    }
    PortLineReader reader;
    portLineReaderInit(&reader, o->pingType, timeout, o->testId);
    int wait = timeout + (o->pingType == PORT_PING_TYPE_HPING ? HPING_WAIT_EXTRA : PORT_TOOL_WAIT_EXTRA);
    RunEnd how = RunEnd::Result;
    bool haveResult = false;
    for (;;) {
        std::string line;
        int got = childReadLine(&child, &line, wait, stop);
        if (got == 1) {
            if (portHandleLine(&reader, line, result)) {
                haveResult = true;
                break;
            }
            continue;
        }
        if (got == 0) break;
        if (got == COMMAND_STOPPED) {
            how = RunEnd::Stop;
        } else if (got == COMMAND_TIMED_OUT) {
            *result = PortResult{PORT_TIME_OUT, "Time out", "0.0", false};
            haveResult = true;
        } else {
            logPrint(0, "*executePort: select() error\n");
            how = RunEnd::NoResult;
        }
        break;
    }
    int status = child.status;
    if (how == RunEnd::Result && !haveResult) {
        // The end of the output: the tool's exit status tells a tool that could not run.
        status = childWait(&child, EXIT_WAIT_SECONDS, stop);
        if (status == COMMAND_STOPPED) {
            how = RunEnd::Stop;
        } else {
            *result = portHandleEnd(&reader, status);
        }
    }
    childRelease(&child);
    if (child.status < 0 && how == RunEnd::Result && !haveResult) logPrint(0, "*executePort: Pclose failed\n");
    return how;
}

}  // namespace

int executePort(TestThreadData* data) {
    const char* name = "executePort";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_PORT);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getPortOptionsOf, getPortOptions, "*executePort: malloc failed\n",
                                         "*%s: Invalid options\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Port started: id: %d, interval: %d, timeout: %d, target: %s\n", name,
             options->testId, options->interval, options->timeout, options->target != nullptr ? options->target : "");

    char portCommand[PORT_COMMAND_SIZE] = "";
    if (valid && setPortCommand(portCommand, options, g) != 0) logPrint(0, "*%s: portCommandSet failed\n", name);
    int sequence = options->sequence;
    int interval = options->interval;
    int timeout = options->timeout;
    cycle.applyChange = [&] {
        int rc = changePortCommand(portCommand, &interval, &timeout, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s:%d: changePortCommand failed\n", name, __LINE__);
        return rc;
    };
    StopCheck stop = executorStopCheck(&cycle);
    executorFirstWait(&cycle, globalState);

    while (cycle.stop == 0) {
        executorReportRunning(&cycle);
        uint64_t runStart = getEpoch();
        uint64_t runStartMs = getMonotonicMs();
        PortResult result;
        if (!valid) {
            result = PortResult{PORT_OPTIONS_INVALID, "Port options invalid", "0.0", false};
        } else if (portCommand[0] == '\0') {
            result = PortResult{PORT_SET_COMMAND_FAILED, "Port set command failed", "0.0", false};
        } else if (options->adHoc != 0 && isTestInterfaceDown(data->node, g) == 1) {
            result = PortResult{PORT_INTERFACE_DOWN, "Port test interface disconnected", "0.0", false};
        } else {
            RunEnd how = runPortCommand(portCommand, options, timeout, stop, &result);
            if (how == RunEnd::Stop) break;
            if (how == RunEnd::NoResult) result.code = 0;
        }
        if (result.code != 0) {
            if (sendPortResultCommand(data->outputBuffer, options->testId, cycle.agentID, sequence,
                                      result.now ? getEpoch() : runStart, result.value.c_str(), result.code,
                                      result.message.c_str()) != 0) {
                logPrint(0, "*%s:%d: sendPortResultCommand failed\n", name, __LINE__);
            }
            if (sequence < INT_MAX) sequence++;
        }
        if (options->count > 0 && sequence >= options->count) break;
        executorIntervalWait(&cycle, &interval, runStartMs, true);
    }
    void* record = executorEnd(&cycle);
    freePortOptions(static_cast<portOptions_t*>(record));
    return 0;
}
