#include "tests/path_test.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interface_options.h"
#include "interfaces/tool_output.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_DESTINATION_PORT = 33434;
constexpr int DEFAULT_SOURCE_PORT = 12345;
constexpr int DEFAULT_INTERVAL = 60;
constexpr int DEFAULT_FLOWS = 20;
constexpr int DEFAULT_MIN_TTL = 1;
constexpr int DEFAULT_MAX_TTL = 30;
constexpr int DEFAULT_DELAY = 20;
constexpr int TIMEOUT_EXTRA = 120;
constexpr uint64_t LATE_RUN_MS = 27000;  // a run this late after its interval waits for its stagger
constexpr const char* RUN_LIMIT_FORMAT = "timeout -s 9 -k 5 %d ";

// The members of a test command that both the parser and the change handler take.
struct PathNumbers {
    long long destinationPort, sourcePort, interval, flows, minTtl, maxTtl, delay;
};

// The defaults for numbers below their bounds; false when a value is beyond what is accepted.
bool boundNumbers(PathNumbers* n) {
    if (n->destinationPort < 1) n->destinationPort = DEFAULT_DESTINATION_PORT;
    if (n->sourcePort < 1) n->sourcePort = DEFAULT_SOURCE_PORT;
    if (n->interval < 1) n->interval = DEFAULT_INTERVAL;
    if (n->flows < 1) n->flows = DEFAULT_FLOWS;
    if (n->minTtl < 1) n->minTtl = DEFAULT_MIN_TTL;
    if (n->maxTtl < 1) n->maxTtl = DEFAULT_MAX_TTL;
    if (n->delay < 0) n->delay = DEFAULT_DELAY;
    // The flows probe the destination ports from the given one upwards.
    return n->interval <= PATH_INTERVAL_MAX && n->destinationPort <= PATH_PORT_MAX &&
           n->sourcePort <= PATH_PORT_MAX && n->flows <= PATH_PORT_MAX - n->destinationPort + 1 &&
           n->maxTtl <= PATH_TTL_MAX && n->minTtl <= n->maxTtl && n->delay <= PATH_DELAY_MAX;
}

void readNumbers(const json_t* root, PathNumbers* n, const char* name) {
    readIntegerMember(root, "destination_port", &n->destinationPort, "*%s: destination port value is not an integer\n",
                      name);
    readIntegerMember(root, "source_port", &n->sourcePort, "*%s: source port value is not an integer\n", name);
    readIntegerMember(root, "interval", &n->interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "num_flows", &n->flows, "*%s: number of flows value is not an integer\n", name);
    readIntegerMember(root, "min_ttl", &n->minTtl, "*%s: min TTL value is not an integer\n", name);
    readIntegerMember(root, "max_ttl", &n->maxTtl, "*%s: max TTL value is not an integer\n", name);
    readIntegerMember(root, "inter_packet_delay", &n->delay, "*%s: inter-packet delay value is not an integer\n",
                      name);
}

// Stores numbers that passed boundNumbers (each then fits an int).
void storeNumbers(pathOptions_t* o, const PathNumbers& n) {
    o->destinationPort = static_cast<int>(n.destinationPort);
    o->sourcePort = static_cast<int>(n.sourcePort);
    o->interval = static_cast<int>(n.interval);
    o->numFlows = static_cast<int>(n.flows);
    o->minTtl = static_cast<int>(n.minTtl);
    o->maxTtl = static_cast<int>(n.maxTtl);
    o->interPacketDelay = static_cast<int>(n.delay);
}

// Numbers that failed boundNumbers, kept as far as they fit (the test reports its
// invalid options at every run, at an interval within bounds).
void storeRefusedNumbers(pathOptions_t* o, PathNumbers n) {
    if (n.interval > PATH_INTERVAL_MAX) n.interval = DEFAULT_INTERVAL;
    for (long long* value : {&n.destinationPort, &n.sourcePort, &n.flows, &n.minTtl, &n.maxTtl, &n.delay}) {
        if (*value > INT_MAX) *value = INT_MAX;
    }
    storeNumbers(o, n);
}

PathNumbers defaultNumbers() {
    return {DEFAULT_DESTINATION_PORT, DEFAULT_SOURCE_PORT, DEFAULT_INTERVAL, DEFAULT_FLOWS,
            DEFAULT_MIN_TTL,          DEFAULT_MAX_TTL,     DEFAULT_DELAY};
}

}  // namespace

// ---- Options.

long long pathTimeout(long long flows, long long minTtl, long long maxTtl) {
    return 2 * flows * (maxTtl - minTtl) + TIMEOUT_EXTRA;
}

int getPathOptions(pathOptions_t* o, const char* testJsonString) {
    const char* name = "getPathOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, text);
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        getPathOptionsOf(o, nullptr);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text, text);
        return 1;
    }
    int result = getPathOptionsOf(o, root);
    json_decref(root);
    return result;
}

int getPathOptionsOf(pathOptions_t* o, const json_t* root) {
    const char* name = "getPathOptions";
    *o = pathOptions_t{};
    PathNumbers n = defaultNumbers();
    storeNumbers(o, n);
    o->testId = 1;
    o->compression = 1;
    o->timeout = static_cast<int>(pathTimeout(n.flows, n.minTtl, n.maxTtl));
    if (!json_is_object(root)) {
        if (root != nullptr) logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    long long testId = 1, count = 0, lastSequence = -1;
    readIntegerMember(root, "qv_test_id", &testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "count", &count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &lastSequence, "*%s: last_sequence value is not an integer\n", name);
    readNumbers(root, &n, name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    json_t* target = json_object_get(root, "target");
    if (target != nullptr && !json_is_null(target)) {
        char* copy = nullptr;
        if (getStringOption(&copy, "target", target) != 0) {
            logPrint(0, "*%s: getStringOption failed\n", name);
        } else if (copy != nullptr && copy[0] == '\0') {
            std::free(copy);
        } else {
            o->target = copy;
        }
    }
    int result = 0;
    if (boundNumbers(&n)) {
        storeNumbers(o, n);
        o->timeout = static_cast<int>(pathTimeout(n.flows, n.minTtl, n.maxTtl));
    } else {
        logPrint(0, "*%s: option values out of bounds\n", name);
        storeRefusedNumbers(o, n);
        result = 1;
    }
    if (!storeTestCounters(TestCounters{testId, count, lastSequence}, &o->testId, &o->count, &o->sequence)) result = 1;
    return result;
}

void freePathOptions(pathOptions_t* o) {
    if (o == nullptr) return;
    std::free(o->target);
    std::free(o);
}

// ---- The command line.

int setPathCommand(std::string* command, pathOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setPathCommand";
    if (!commandTargetUsable(o->target, name)) return -1;
    char prefix[PATH_COMMAND_SIZE];
    std::snprintf(prefix, sizeof prefix, RUN_LIMIT_FORMAT, o->timeout);
    char options[PATH_COMMAND_SIZE];
    std::snprintf(options, sizeof options, "-d %d -s %d -n %d -t %d -T %d -D %d ", o->destinationPort, o->sourcePort,
                  o->numFlows, o->minTtl, o->maxTtl, o->interPacketDelay);
    std::string line = std::string(prefix) + PATH_TOOL + " -4 -o \"-\" " + options + shellQuote(o->target);

    char piece[PATH_COMMAND_SIZE] = "";
    if (addInterfaceNameOption(piece, sizeof piece, "-I", 3, nullptr, AF_INET, globalThreadState) != 0) {
        logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
    }
    std::vector<std::string> interface = blankFields(piece);
    if (interface.size() == 2) line += " " + interface[0] + " " + shellQuote(interface[1]);
    line += " 2>/dev/null";
    if (o->compression != 0) line += " | gzip | base64";
    if (line.size() >= PATH_COMMAND_SIZE) {
        logPrint(0, "*%s: commandLength: %d, bufferLength: %d\n", name, static_cast<int>(line.size()),
                 static_cast<int>(PATH_COMMAND_SIZE));
        return -1;
    }
    *command = std::move(line);
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), pathCommand: %s\n", name, o->testId, command->c_str());
    return 0;
}

int changePathCommand(std::string* command, int* interval, pathOptions_t* o, TestStateListNode* node,
                      GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changePathCommand"};
    const char* name = change.name;
    change.commandLineFormat = "%s: jsonString: \"%s\"\n";
    change.apply = [&](const json_t* root) {
        int result = 0;
        PathNumbers n{o->destinationPort, o->sourcePort, o->interval,        o->numFlows,
                      o->minTtl,          o->maxTtl,     o->interPacketDelay};
        readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
        readIntegerMember(root, "num_flows", &n.flows, "*%s: numFlows value is not an integer\n", name);
        result |= storeIfInBounds(name, boundNumbers(&n), [&] { storeNumbers(o, n); });
        *interval = o->interval;
        return result;
    };
    change.rebuildName = "setPathCommand";
    change.rebuild = [&] { return setPathCommand(command, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- The result message.

std::string pathResultText(int testID, int agentID, int sequence, uint64_t timestamp, const char* value,
                           unsigned char compression, int code, const char* message) {
    (void)compression;  // the report is always compressed and encoded
    std::string text = resultMessageHead(ResultHead{TEST_TYPE_PATH, testID, agentID, sequence, timestamp});
    text += ",\"value\":";
    constexpr const char* FORM = ",\"compression\":\"gzip\",\"encoding\":\"base64\"";
    if (code == PATH_RESULT_OK) {
        // The report is base64 text, which holds nothing to escape; anything else is escaped all the same.
        char* escaped = jsonEscapeText(value);
        text += std::string("\"") + (escaped != nullptr ? escaped : "") + "\"" + FORM;
        std::free(escaped);
    } else {
        text += std::string("null") + FORM;
        appendResultErrorOrEmpty(&text, code, message);
    }
    appendResultEnd(&text);
    return text;
}

int sendPathResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, unsigned char compression, int code, const char* message) {
    ResultLog log{"sendPathResultCommand"};
    log.checkBuffer = false;
    log.cutShownText = false;
    return queueResultMessage(outputBuffer,
                              pathResultText(testID, agentID, sequence, timestamp, value, compression, code, message),
                              log);
}

// ---- The encoded report.

const char* pathResultMessage(int code) {
    switch (code) {
        case PATH_RESULT_OK:
            return "No error";
        case PATH_INTERFACE_DOWN:
            return "Path test interface disconnected";
        case PATH_SET_COMMAND_FAILED:
            return "Path set command failed";
        case PATH_OPTIONS_INVALID:
            return "Path options invalid";
        case PATH_HOST_UNRESOLVABLE:
            return "Path Analysis test host unresolvable";
        case PATH_HOST_UNRESPONSIVE:
            return "Path analysis test host unresponsive";
        case PATH_TIME_OUT:
            return "Time out";
        default:
            return "Path analysis test unknown error";
    }
}

void pathReaderInit(PathReader* r) { *r = PathReader{}; }

void pathHandleRead(PathReader* r, std::string_view data) {
    while (!data.empty()) {
        size_t newline = data.find('\n');
        std::string_view piece = data.substr(0, newline);
        if (!piece.empty()) {
            logPrint(LOG_LEVEL_VERBOSE, "*%s:%d: line: %.*s\n", "executePath", __LINE__, static_cast<int>(piece.size()),
                     piece.data());
            if (!r->lineOpen) r->lines++;
            if (r->overflow || r->report.size() + piece.size() > PATH_REPORT_MAX) {
                r->overflow = true;
            } else {
                r->report.append(piece);
            }
        }
        if (newline == std::string_view::npos) {
            r->lineOpen = r->lineOpen || !piece.empty();
            break;
        }
        r->lineOpen = false;
        data.remove_prefix(newline + 1);
    }
}

PathOutcome pathHandleEnd(const PathReader* r) {
    auto outcome = [](int code) { return PathOutcome{code, pathResultMessage(code)}; };
    if (r->lines == 0) return outcome(PATH_HOST_UNRESPONSIVE);
    if (r->overflow) return outcome(PATH_UNKNOWN_ERROR);
    // A lone line of these lengths is what the pipeline prints for a report that did
    // not come: the encoding of nothing (28, 29), or of the tool's short failures.
    if (r->lines == 1) {
        switch (r->report.size()) {
            case 28:
            case 29:
                return outcome(PATH_TIME_OUT);
            case 52:
                return outcome(PATH_UNKNOWN_ERROR);
            case 56:
                return outcome(PATH_HOST_UNRESOLVABLE);
            default:
                break;
        }
    }
    return outcome(PATH_RESULT_OK);
}

// ---- The schedule.

int pathStaggerOffset(int runningTests) {
    if (runningTests < 0) return 0;
    return static_cast<int>((static_cast<long long>(PATH_STAGGER_STEP) * runningTests) % PATH_STAGGER_SPAN);
}

PathDecision pathRunDecision(PathSchedule* s, bool reportedRunning) {
    if (s->staggerPending && s->staggerCounter >= s->offset) {
        s->staggerPending = false;
        s->staggerCounter = 0;
    }
    if (!reportedRunning) {
        if (!s->staggerPending) s->staggerCounter = 0;
        s->staggerPending = true;
        s->lastRunStartMs = 0;
        return PathDecision::REPORT_RUNNING;
    }
    if (s->staggerPending) {
        s->lastRunStartMs = 0;
        return PathDecision::WAIT;
    }
    return PathDecision::RUN;
}

PathTurn pathIntervalTurn(PathSchedule* s, const PathTurnInput& in) {
    // After a pause the interval counts again from its end.
    if (in.waitedInPause && !s->staggerPending) s->lastRunStartMs = in.nowMs;
    if (in.changed) return PathTurn::DECIDE;
    if (!in.reportedRunning) {
        s->staggerCounter = s->staggerPending ? s->staggerCounter + 1 : 1;
        s->staggerPending = true;
        return PathTurn::REPORT_DECIDE_AFTER_SECOND;
    }
    if (s->staggerPending) {
        s->staggerCounter++;
        return PathTurn::DECIDE_AFTER_SECOND;
    }
    uint64_t intervalMs = static_cast<uint64_t>(in.interval > 0 ? in.interval : 0) * 1000;
    uint64_t since = in.nowMs >= s->lastRunStartMs ? in.nowMs - s->lastRunStartMs : 0;
    if (since > intervalMs + LATE_RUN_MS) {
        s->staggerPending = true;
        s->staggerCounter = 0;
        return PathTurn::DECIDE;
    }
    if (since > intervalMs) return PathTurn::DECIDE;
    return PathTurn::NEXT_TURN;
}

void pathCycle(PathSchedule* s, const PathCycleHooks& h, const int* interval, const int* sequence, int count) {
    for (;;) {
        // A count already reached ends the test before any run.
        if (count > 0 && *sequence >= count) return;
        switch (pathRunDecision(s, h.reportedRunning())) {
            case PathDecision::REPORT_RUNNING:
                h.reportRunning();
                break;
            case PathDecision::RUN:
                s->lastRunStartMs = h.nowMs();
                if (!h.run()) return;
                break;
            case PathDecision::WAIT:
                break;
        }
        if (count > 0 && *sequence >= count) return;
        for (int turn = 0; turn < *interval;) {
            PathTurnWaits waits = h.pauseWaits();
            if (waits.stop) return;
            PathTurn next = pathIntervalTurn(s, {h.nowMs(), *interval, waits.waited, waits.changed,
                                                 h.reportedRunning()});
            if (next == PathTurn::DECIDE) break;
            if (next == PathTurn::REPORT_DECIDE_AFTER_SECOND) h.reportRunning();
            if (!h.sleepSecond()) return;
            if (next != PathTurn::NEXT_TURN) break;
            ++turn;
        }
    }
}

// ---- The executor.

namespace {

struct PathRun {
    ExecutorCycle* cycle;
    pathOptions_t* o;
    const std::string* command;
    bool optionsInvalid;
    bool commandFailed;
    int sequence;
    int timeout;
};

void sendResult(PathRun* run, uint64_t timestamp, const std::string& report, int code) {
    ExecutorCycle* cycle = run->cycle;
    // A report too long for one message goes out as the unknown error, never cut.
    if (code == PATH_RESULT_OK &&
        pathResultText(run->o->testId, cycle->agentID, run->sequence, timestamp, report.c_str(), run->o->compression,
                       code, pathResultMessage(code))
                .size() > static_cast<size_t>(MESSAGE_LENGTH_MAX)) {
        logPrint(0, "*%s: report too long for one message (%d characters)\n", cycle->name,
                 static_cast<int>(report.size()));
        code = PATH_UNKNOWN_ERROR;
    }
    if (sendPathResultCommand(cycle->data->outputBuffer, run->o->testId, cycle->agentID, run->sequence, timestamp,
                              report.c_str(), run->o->compression, code, pathResultMessage(code)) != 0) {
        logPrint(0, "*%s:%d: sendPathResultCommand failed\n", cycle->name, __LINE__);
    }
    if (run->sequence < INT_MAX) run->sequence++;
}

// One run of the pipeline. False when the test must end.
bool runPath(PathRun* run) {
    const char* name = "executePath";
    ExecutorCycle* cycle = run->cycle;
    TestThreadData* data = cycle->data;
    uint64_t timestamp = getEpoch();
    int refused = 0;
    if (run->optionsInvalid) {
        refused = PATH_OPTIONS_INVALID;
    } else if (run->commandFailed) {
        refused = PATH_SET_COMMAND_FAILED;
    } else if (run->o->adHoc != 0 && isTestInterfaceDown(data->node, data->globalThreadState) == 1) {
        refused = PATH_INTERFACE_DOWN;
    }
    if (refused != 0) {
        sendResult(run, timestamp, "", refused);
        return true;
    }

    ChildProcess child;
    if (childStartShell(&child, *run->command, false) != 0) {
        logPrint(0, "*executePath: Popen failed. Exiting...\n");
        exitOnFailure(name, __LINE__);
    }
    PathReader reader;
    pathReaderInit(&reader);
    bool timedOut = false;
    bool stopped = false;
    bool endOfOutput = child.output < 0;
    uint64_t deadline = getMonotonicMs() + static_cast<uint64_t>(run->timeout > 0 ? run->timeout : 0) * 1000;
    std::vector<char> buffer(PATH_READ_SIZE);
    while (!endOfOutput) {
        // The wait for output is at most the run limit, in 1-s slices that look for a stop.
        pollfd pfd{child.output, POLLIN, 0};
        int rc = poll(&pfd, 1, 1000);
        if (rc < 0 && errno == EINTR) {
            logPrint(0, "*executePath: select() error (errno == EINTR). Continuing...\n");
            continue;
        }
        if (rc < 0) {
            logPrint(errno, "*executePath: select() error");
            break;
        }
        if (executorMustStop(cycle)) {
            stopped = true;
            break;
        }
        if (rc == 0) {
            if (getMonotonicMs() >= deadline) {
                timedOut = true;
                break;
            }
            continue;
        }
        ssize_t n = read(child.output, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno != EINTR) logPrint(errno, "*executePath: read failed");
            continue;
        }
        if (n == 0) {
            endOfOutput = true;
            break;
        }
        pathHandleRead(&reader, std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    if (endOfOutput && !stopped) {
        int status = child.pid >= 0 ? childWait(&child, 0, executorStopCheck(cycle))
                                    : child.status;
        if (status == COMMAND_STOPPED) {
            stopped = true;
        } else if (status == COMMAND_FAILED) {
            logPrint(0, "*executePath: Pclose failed\n");
        }
    }
    // A stop or the run limit ends the whole pipeline, the tool's own process group too.
    childRelease(&child);
    if (stopped) return false;
    if (timedOut) {
        sendResult(run, timestamp, "", PATH_TIME_OUT);
    } else {
        PathOutcome outcome = pathHandleEnd(&reader);
        sendResult(run, timestamp, reader.report, outcome.code);
    }
    return true;
}

}  // namespace

int takePathStaggerOffset(GlobalThreadState* globalThreadState, const char* name) {
    int running = takePATestCount(globalThreadState);
    if (running < 0) {
        logPrint(0, "*%s: getGlobalPATestCount failed\n", name);
        logPrint(0, "*%s: incrementPATestCount failed\n", name);
    }
    return pathStaggerOffset(running);
}

int executePath(TestThreadData* data) {
    const char* name = "executePath";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_PATH);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getPathOptionsOf, getPathOptions,
                                         "executePath: malloc failed. Exiting...\n",
                                         "*%s: getPathOption failed\n", &valid);
    bool optionsInvalid = !valid;

    PathSchedule schedule;
    schedule.offset = takePathStaggerOffset(g, name);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s: Path started: id: %d, interval: %d, target: %s, count: %d, destination port: %d, source port: %d, "
             "number of flows: %d, min/max TTL: %d/%d, inter-packet delay: %d\n",
             name, options->testId, options->interval, options->target != nullptr ? options->target : "(null)",
             options->count, options->destinationPort, options->sourcePort, options->numFlows, options->minTtl,
             options->maxTtl, options->interPacketDelay);
    if (globalState == 1) cycle.stop = 1;

    std::string command;
    bool commandFailed = false;
    if (cycle.stop == 0) {
        commandFailed = setPathCommand(&command, options, g) != 0;
        if (commandFailed) logPrint(0, "*%s: setPathCommand failed\n", name);
        executorMustStop(&cycle);
    }
    int interval = options->interval;
    cycle.applyChange = [&] {
        int rc = changePathCommand(&command, &interval, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s:%d: changePathCommand failed\n", name, __LINE__);
        return rc;
    };
    if (cycle.stop == 0) executorLocalWait(&cycle);

    if (cycle.stop == 0) {
        schedule.staggerPending = true;
        schedule.staggerCounter = 0;
        PathRun run{&cycle, options, &command, optionsInvalid, commandFailed, options->sequence, options->timeout};
        PathCycleHooks hooks;
        hooks.nowMs = getMonotonicMs;
        hooks.sleepSecond = [&cycle] { return executorSleep(&cycle, 1) == 0; };
        hooks.pauseWaits = [&cycle] {
            PathTurnWaits waits;
            cycle.changed = 0;
            waits.waited = executorPauseAllWait(&cycle);
            if (cycle.stop == 0) waits.waited = executorLocalWait(&cycle) || waits.waited;
            waits.stop = cycle.stop != 0 || executorMustStop(&cycle) != 0;
            waits.changed = cycle.changed != 0;
            return waits;
        };
        hooks.reportedRunning = [&cycle] { return cycle.lastReportedState == STATE_RUNNING; };
        hooks.reportRunning = [&cycle] { executorReportRunning(&cycle); };
        hooks.run = [&run] { return runPath(&run); };
        pathCycle(&schedule, hooks, &interval, &run.sequence, options->count);
    }
    command.clear();
    void* record = executorEnd(&cycle);
    if (decrementPATestCount(g) != 0) logPrint(0, "*%s: decrementPATestCount failed\n", name);
    freePathOptions(static_cast<pathOptions_t*>(record));
    return 0;
}
