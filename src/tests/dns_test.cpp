#include "tests/dns_test.h"

#include <jansson.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_TIMEOUT = 5;
constexpr int DEFAULT_DNS_TYPE = 1;
// Room to build a line in before its length is checked against DNS_COMMAND_SIZE.
constexpr size_t COMMAND_WORK_SIZE = 1024;
constexpr const char* DISCARDED_STDERR = "2>/dev/null";
constexpr const char* COOKIE_PROBE = "dig -h | grep cookie";
constexpr int COOKIE_PROBE_TIMEOUT = 5;
// How long a dig that closed its output is given to exit.
constexpr int EXIT_WAIT_SECONDS = 2;
constexpr size_t ERRORS_LIMIT = 4096;

struct ErrorLine {
    const char* text;
    int code;
    const char* message;
};

const ErrorLine ERROR_LINES[] = {
    {"no servers could be reached", DNS_SERVER_UNREACHABLE, "DNS server couldn't be reached"},
    {"couldn't get address for", DNS_INVALID_SERVER_ADDRESS, "DNS invalid server address"},
    {"sh: 1:", DNS_COMMAND_NOT_FOUND, "DNS command not found"},
    {"Cannot fork", DNS_CANNOT_FORK, "DNS command cannot fork"},
};

// The numbers of a test command that both the parser and the change handler take.
struct DnsNumbers {
    IntervalTimeout times;
    long long dnsType;
};

// The defaults for numbers below their bounds; false when a value is beyond what is accepted.
bool boundNumbers(DnsNumbers* n) {
    if (n->dnsType == 0 || n->dnsType < INT_MIN || n->dnsType > INT_MAX) n->dnsType = DEFAULT_DNS_TYPE;
    return boundIntervalTimeout(&n->times, {DEFAULT_INTERVAL, DEFAULT_TIMEOUT}, {DNS_INTERVAL_MAX, DNS_TIMEOUT_MAX});
}

void storeNumbers(dnsOptions_t* o, const DnsNumbers& n) {
    storeIntervalTimeout(n.times, &o->interval, &o->timeout);
    o->dnsType = static_cast<int>(n.dnsType);
}

void resetDNSOptions(dnsOptions_t* o) {
    std::free(o->target);
    std::free(o->dnsServer);
    std::free(o->interfaceType);
    *o = dnsOptions_t{};
    o->testId = 1;
    o->interval = DEFAULT_INTERVAL;
    o->timeout = DEFAULT_TIMEOUT;
    o->dnsType = DEFAULT_DNS_TYPE;
}

// A copy of a non-empty "dns_server" string into `server`; 0, or 1 when it cannot be
// allocated. Another type is logged and leaves `server`.
int readServer(const json_t* root, char** server, const char* name, const char* mallocFailed) {
    json_t* member = json_object_get(root, "dns_server");
    if (member == nullptr) return 0;
    if (!json_is_string(member)) {
        logPrint(0, "*%s: dns_server value is not a string\n", name);
        return 0;
    }
    const char* text = json_string_value(member);
    if (text[0] == '\0') return 0;
    char* copy = strdup(text);
    if (copy == nullptr) {
        logPrint(0, "%s", mallocFailed);
        return 1;
    }
    std::free(*server);
    *server = copy;
    return 0;
}

// The decimal number that follows `marker` in `line` (blanks skipped); false when none.
bool numberAfter(std::string_view line, std::string_view marker, double* value) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return false;
    std::string rest(line.substr(at + marker.size(), 64));
    char* end = nullptr;
    double v = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str() || !(v == v) || v > 1e12 || v < 0) return false;
    *value = v;
    return true;
}

std::string formatTime(double milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", milliseconds);
    return text;
}

}  // namespace

// ---- Options.

int getDNSOptions(dnsOptions_t* options, const char* testJsonString) {
    const char* name = "getDNSOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: \"%s\"\n", name, text);
        resetDNSOptions(options);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text, text);
        return 1;
    }
    int result = getDNSOptionsOf(options, root);
    json_decref(root);
    return result;
}

int getDNSOptionsOf(dnsOptions_t* o, const json_t* root) {
    const char* name = "getDNSOptions";
    {
        // The value has no text of its own: its encoding stands in.
        char* text = root != nullptr ? json_dumps(root, JSON_ENCODE_ANY | JSON_COMPACT) : nullptr;
        logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: \"%s\"\n", name, text != nullptr ? text : "");
        std::free(text);
    }
    resetDNSOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    int result = 0;
    TestCounters counters;
    DnsNumbers n{{DEFAULT_INTERVAL, DEFAULT_TIMEOUT}, DEFAULT_DNS_TYPE};
    readIntegerMember(root, "qv_test_id", &counters.testId, "*%s: qv_test_id value is not an integer\n", name);
    if (readServer(root, &o->dnsServer, name, "*getDNSOptions: malloc failed") != 0) result = 1;
    readIntegerMember(root, "interval", &n.times.interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "count", &counters.count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &counters.lastSequence, "*%s: last_sequence value is not an integer\n",
                      name);
    readIntegerMember(root, "timeout", &n.times.timeout, "*%s: timeout value is not an integer\n", name);
    readBooleanMember(root, "force_ipv6", &o->forceIpv6, "*%s: force_ipv6 value is not boolean\n", name);
    readBooleanMember(root, "check_quad_a", &o->checkQuadA, "*%s: check_quad_a value is not boolean\n", name);
    readIntegerMember(root, "dns_type", &n.dnsType, "*%s: dns_type value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    json_t* target = json_object_get(root, "target");
    if (target != nullptr && !json_is_null(target) && getStringOption(&o->target, "target", target) != 0) {
        logPrint(0, "*%s: getStringOption failed\n", name);
        result = 1;
    }
    if (o->target != nullptr && o->target[0] == '\0') {
        std::free(o->target);
        o->target = nullptr;
    }
    readInterfaceType(root, &o->interfaceType);

    if (!boundNumbers(&n)) result = 1;
    if (!storeTestCounters(counters, &o->testId, &o->count, &o->sequence)) result = 1;
    storeNumbers(o, n);
    return result;
}

void freeDNSOptions(dnsOptions_t* options) {
    if (options == nullptr) return;
    std::free(options->target);
    std::free(options->dnsServer);
    std::free(options->interfaceType);
    std::free(options);
}

// ---- The command line.

namespace {

// What dig's help said about cookies, for the dig file it was asked of: the probe runs
// again only when the installed dig changes.
struct CookieProbe {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool cookie = false;
};
pthread_mutex_t cookieProbeMutex = PTHREAD_MUTEX_INITIALIZER;
CookieProbe cookieProbe;

bool sameFile(const CookieProbe& probe, const struct stat& st) {
    return probe.known && probe.device == st.st_dev && probe.inode == st.st_ino && probe.size == st.st_size &&
           probe.modified.tv_sec == st.st_mtim.tv_sec && probe.modified.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

int addDNSCookieToCommand(char* dnsCommand, size_t size) {
    const char* name = "addDNSCookieToCommand";
    std::string dig = findProgram("dig");
    struct stat st{};
    if (dig.empty() || stat(dig.c_str(), &st) != 0) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: \"%s\"\n", name, COOKIE_PROBE);
        return 1;
    }
    bool cookie = false;
    bool cached = false;
    {
        LockGuard guard(&cookieProbeMutex, name, __LINE__);
        if (guard.held() && sameFile(cookieProbe, st)) {
            cached = true;
            cookie = cookieProbe.cookie;
        }
    }
    if (!cached) {
        CommandOptions options;
        options.mergeStderr = true;
        options.timeoutSeconds = COOKIE_PROBE_TIMEOUT;
        std::string help;
        int status = runCommand({dig, "-h"}, options, &help);
        if (status < 0 || status == COMMAND_NOT_FOUND) {
            logPrint(0, "*%s: commandExecuteGetResult failed with command: \"%s\"\n", name, COOKIE_PROBE);
            return 1;
        }
        cookie = help.find("cookie") != std::string::npos;
        LockGuard guard(&cookieProbeMutex, name, __LINE__);
        if (guard.held()) {
            cookieProbe = CookieProbe{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, cookie};
        }
    }
    if (cookie && !appendCommandPiece(dnsCommand, size, " +nocookie ")) return 1;
    return 0;
}

int setDNSCommand(char* dnsCommand, dnsOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setDNSCommand";
    dnsCommand[0] = '\0';
    if (!commandTargetUsable(o->target, name, "*%s: target is empty\n")) return -1;
    if (o->dnsServer != nullptr && isPingTarget(o->dnsServer) == 0) {
        logPrint(0, "*%s: dns_server \"%s\" is not a host name or an address\n", name, o->dnsServer);
        return -1;
    }
    char work[COMMAND_WORK_SIZE] = "";
    std::snprintf(work, sizeof work, "%s",
                  o->dnsType == DNS_TYPE_TCP ? "dig +noall +search +stats +comments +tcp "
                                             : "dig +noall +search +stats +comments ");
    // Every piece goes in whole or the command is refused: a line without one of them
    // would ask another question.
    bool whole = true;
    if (o->dnsServer != nullptr) {
        char piece[COMMAND_WORK_SIZE];
        int length = std::snprintf(piece, sizeof piece, " @%s ", o->dnsServer);
        if (length < 0 || static_cast<size_t>(length) >= DNS_SERVER_PIECE_SIZE) {
            logPrint(0, "*%s: dns_server \"%s\" does not fit its %d characters\n", name, o->dnsServer,
                     static_cast<int>(DNS_SERVER_PIECE_SIZE - 1));
            return -1;
        }
        whole = appendCommandPiece(work, sizeof work, piece);
    }
    if (o->forceIpv6 != 0) whole = whole && appendCommandPiece(work, sizeof work, " -6 ");
    if (o->checkQuadA != 0) whole = whole && appendCommandPiece(work, sizeof work, " AAAA ");
    if (addInterfaceIPOption(work, sizeof work, "-b", 3, o->interfaceType, o->forceIpv6 != 0 ? AF_INET6 : 0,
                             globalThreadState) == -1) {
        logPrint(0, "*%s: addInterfaceIPOption failed\n", name);
    }
    if (addDNSCookieToCommand(work, sizeof work) != 0) logPrint(0, "*%s: addDNSCookieToCommand failed\n", name);
    whole = whole && appendCommandPiece(work, sizeof work, o->target);
    whole = whole && appendCommandPiece(work, sizeof work, " 2>/dev/null");
    if (!whole) {
        commandLineDoesNotFit(work, sizeof work, name);
        return -1;
    }
    if (!storeCommandLine(dnsCommand, DNS_COMMAND_SIZE, work, name)) return -1;
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), dnsCommand: \"%s\"\n", name, o->testId, dnsCommand);
    return 0;
}

int changeDNSCommand(char* dnsCommand, int* interval, int* timeout, dnsOptions_t* o, TestStateListNode* node,
                     GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeDNSCommand"};
    const char* name = change.name;
    change.commandLineFormat = "%s: jsonString: \"%s\"\n";
    change.apply = [&](const json_t* root) {
        int result = readServer(root, &o->dnsServer, name, "*changeDNSCommand: malloc failed");
        DnsNumbers n{{o->interval, o->timeout}, o->dnsType};
        readIntervalTimeout(root, &n.times, name);
        readIntegerMember(root, "dns_type", &n.dnsType, "*%s: dns_type value is not an integer\n", name);
        result |= storeIfInBounds(name, boundNumbers(&n), [&] { storeNumbers(o, n); });
        *interval = o->interval;
        *timeout = o->timeout;
        return result;
    };
    change.rebuildName = "setDNSCommand";
    change.rebuild = [&] { return setDNSCommand(dnsCommand, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- Results.

int sendDNSResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                         const char* value, int code, const char* message) {
    ResultLog log{"sendDNSResultCommand"};
    log.tooLong = TooLongLine::Quoted;
    return sendTestResult(outputBuffer,
                          TestResult{{TEST_TYPE_DNS, testID, agentID, sequence, timestamp}, value,
                                     code == DNS_RESULT_OK, code, message},
                          log);
}

// ---- dig's report.

std::vector<DnsResult> dnsParseReport(std::string_view output, std::string_view errors, int exitStatus, int testID) {
    const char* name = "executeDNS";
    std::vector<DnsResult> results;
    long long answers = 0;
    bool answersSeen = false;
    double queryTime = 0.0;
    bool errorSeen = false;
    size_t from = 0;
    while (from < output.size()) {
        size_t newline = output.find('\n', from);
        size_t to = newline == std::string_view::npos ? output.size() : newline;
        std::string_view line = output.substr(from, to - from);
        from = to + 1;
        if (line.empty()) continue;
        logPrint(LOG_LEVEL_VERBOSE, "%s: line: \"%.*s\"\n", name, static_cast<int>(line.size()), line.data());
        // The first line with the answer count gives it.
        if (!answersSeen && line.find("ANSWER:") != std::string_view::npos) {
            answersSeen = true;
            double count = 0;
            if (numberAfter(line, "ANSWER:", &count)) answers = static_cast<long long>(count);
            continue;
        }
        if (answers == 0) {
            for (size_t i = 0; i < sizeof ERROR_LINES / sizeof ERROR_LINES[0]; i++) {
                const ErrorLine& e = ERROR_LINES[i];
                if (line.find(e.text) == std::string_view::npos) continue;
                results.push_back(DnsResult{e.code, e.message, "0.0", true});
                logPrint(i == 0 ? LOG_LEVEL_VERBOSE : 0, "*%s: line: \"%.*s\"\n", name, static_cast<int>(line.size()),
                         line.data());
                errorSeen = true;
                break;
            }
        } else {
            double time = 0;
            if (numberAfter(line, "time:", &time)) queryTime = time;
        }
    }
    if (errorSeen) return results;
    if (answers != 0) {
        results.push_back(DnsResult{DNS_RESULT_OK, "No error", formatTime(queryTime == 0.0 ? 0.1 : queryTime), false});
        return results;
    }
    bool emptyOutput = output.find_first_not_of("\n") == std::string_view::npos;
    if (emptyOutput && exitStatus == COMMAND_NOT_FOUND) {
        results.push_back(DnsResult{DNS_COMMAND_NOT_FOUND, "DNS command not found", "0.0", true});
    } else if (emptyOutput && errors.find("couldn't get address for") != std::string_view::npos) {
        logPrint(0, "*%s: testID: %d: %.*s\n", name, testID, static_cast<int>(errors.size()), errors.data());
        results.push_back(DnsResult{DNS_INVALID_SERVER_ADDRESS, "DNS invalid server address", "0.0", true});
    } else {
        results.push_back(DnsResult{DNS_NO_RESULTS, "DNS server returned no results", "0.0", false});
    }
    return results;
}

// ---- One run and the executor.

namespace {

enum class RunEnd { Report, NoResult, Stop };

// Runs dig once: its output, stderr and status, or a time-out (296) in `results`.
RunEnd runDNSCommand(const char* dnsCommand, int timeout, int testID, const StopCheck& stop,
                     std::vector<DnsResult>* results) {
    std::vector<std::string> argv;
    for (std::string& word : commandWords(dnsCommand)) {
        if (word != DISCARDED_STDERR) argv.push_back(std::move(word));
    }
    ChildProcess child;
    if (childStartErrorsApart(&child, argv) != 0) {
        logPrint(0, "*executeDNS: Popen failed. Exiting...\n");
        exitOnFailure("executeDNS", __LINE__);
    }
    std::string output;
    RunEnd how = RunEnd::Report;
    bool timedOut = false;
    uint64_t deadline = getMonotonicMs() + static_cast<uint64_t>(timeout) * 1000;
    for (;;) {
        uint64_t now = getMonotonicMs();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        int left = static_cast<int>((deadline - now + 999) / 1000);
        std::string line;
        int got = childReadLine(&child, &line, left, stop);
        if (got == 1) {
            output += line;
            output += '\n';
            continue;
        }
        if (got == 0) break;
        if (got == COMMAND_STOPPED) {
            how = RunEnd::Stop;
        } else if (got == COMMAND_TIMED_OUT) {
            timedOut = true;
        } else {
            logPrint(0, "*executeDNS: select() error\n");
            how = RunEnd::NoResult;
        }
        break;
    }
    if (timedOut) {
        results->push_back(DnsResult{DNS_TIME_OUT, "Time out", "0.0", false});
    } else if (how == RunEnd::Report) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: readBuffer: \"%s\"\n", "executeDNS", output.c_str());
        int status = childWait(&child, EXIT_WAIT_SECONDS, stop);
        if (status == COMMAND_STOPPED) {
            how = RunEnd::Stop;
        } else {
            if (status < 0) logPrint(0, "*executeDNS: Pclose failed\n");
            std::string errors = childTakeErrors(&child, ERRORS_LIMIT);
            *results = dnsParseReport(output, errors, status, testID);
        }
    }
    // A dig still running (a time-out or a stop) is ended with its group.
    childRelease(&child);
    return how;
}

}  // namespace

int executeDNS(TestThreadData* data) {
    const char* name = "executeDNS";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_DNS);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getDNSOptionsOf, getDNSOptions,
                                         "*executeDNS: malloc failed. Exiting...\n",
                                         "*%s: getDNSOptions failed. Invalid options: \"%s\"\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE, "%s: DNS started: id: %d, interval: %d, timeout: %d, target: \"%s\"\n", name,
             options->testId, options->interval, options->timeout, options->target != nullptr ? options->target : "");

    char dnsCommand[DNS_COMMAND_SIZE] = "";
    int sequence = options->sequence;
    int interval = options->interval;
    int timeout = options->timeout;
    cycle.applyChange = [&] {
        int rc = changeDNSCommand(dnsCommand, &interval, &timeout, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s: changeDNSCommand failed\n", name);
        return rc;
    };
    StopCheck stop = executorStopCheck(&cycle);
    executorFirstWait(&cycle, globalState);

    while (cycle.stop == 0) {
        executorReportRunning(&cycle);
        uint64_t runStart = getEpoch();
        dnsCommand[0] = '\0';
        std::vector<DnsResult> results;
        if (!valid) {
            results.push_back(DnsResult{DNS_OPTIONS_INVALID, "DNS options invalid", "0.0", false});
        } else if (setDNSCommand(dnsCommand, options, g) != 0) {
            logPrint(LOG_LEVEL_VERBOSE, "*%s: setDNSCommand failed\n", name);
            results.push_back(DnsResult{DNS_SET_COMMAND_FAILED, "DNS set command failed", "0.0", false});
        } else if (options->adHoc != 0 && isTestInterfaceDown(data->node, g) == 1) {
            results.push_back(DnsResult{DNS_INTERFACE_DOWN, "DNS test interface disconnected", "0.0", false});
        } else if (runDNSCommand(dnsCommand, timeout, options->testId, stop, &results) == RunEnd::Stop) {
            break;
        }
        for (const DnsResult& r : results) {
            if (sendDNSResultCommand(data->outputBuffer, options->testId, cycle.agentID, sequence,
                                     r.now ? getEpoch() : runStart, r.value.c_str(), r.code, r.message.c_str()) != 0) {
                logPrint(0, r.code == DNS_NO_RESULTS ? "*%s:%d: sendDNSResultCommand failed)\n"
                                                     : "*%s:%d: sendDNSResultCommand failed\n",
                         name, __LINE__);
            }
            if (sequence < INT_MAX) sequence++;
        }
        if (options->count > 0 && sequence >= options->count) break;
        executorIntervalWait(&cycle, &interval, 0, true);
    }
    void* record = executorEnd(&cycle);
    freeDNSOptions(static_cast<dnsOptions_t*>(record));
    return 0;
}
