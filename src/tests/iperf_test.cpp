#include "tests/iperf_test.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_options.h"
#include "interfaces/interface_table.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr const char* MERGED_STDERR = "2>&1";
constexpr size_t COMMAND_WORK_SIZE = 1024;  // room to build a line in before its length is checked
constexpr int EXIT_WAIT_SECONDS = 5;         // how long a tool that closed its output is given to exit
constexpr double VIRTUAL_LIMIT = 20000;
constexpr double WIRELESS_LIMIT = 480;
constexpr double TCP_LIMIT_FACTOR = 1.1;
constexpr double UDP_LIMIT_FACTOR = 2.0;
constexpr double V3_SMALL_UDP_BANDWIDTH = 0.66;
constexpr const char* TCP_ZERO_VALUE = "{\"bw\":0.0}";
constexpr const char* UDP_ZERO_VALUE = "{\"bw\":0.0,\"jitter\":0.0,\"packets_lost\":0,\"packets_sent\":0}";

bool contains(const std::string_view text, const char* piece) { return text.find(piece) != std::string_view::npos; }

// A number from the server in the range of an int, else `fallback`.
int intOr(long long value, int fallback) { return value < INT_MIN || value > INT_MAX ? fallback : static_cast<int>(value); }

void resetIperfOptions(iperfOptions_t* o) {
    *o = iperfOptions_t{};
    o->testId = 1;
    o->interval = 1;
    o->adHoc = 1;
    o->templateId = -1;
    o->duration = IPERF_DEFAULT_DURATION;
    o->timeout = IPERF_TIMEOUT_MIN;
    o->runId = -1;
    o->protocol = IPERF_PROTOCOL_TCP;
    o->version = 2;
    o->iperfClient = 1;
    o->port = IPERF_DEFAULT_PORT;
    o->tcpWindow = -1;
    o->bandwidth = -1;
    o->ttl = 1;
    o->tos = -1;
    o->parallelStreams = 1;
}

// A trimmed text member; false (logged) when it is present but cannot be copied.
bool readText(const json_t* root, const char* key, char** out, const char* name) {
    if (readTextMember(root, key, out)) return true;
    logPrint(0, "*%s: getStringOption failed\n", name);
    return false;
}

// The duration with its bound and the time-out it gives; false when the time-out passes its bound.
bool boundDuration(long long duration, int* outDuration, int* outTimeout) {
    if (duration < 1) {
        *outDuration = IPERF_DEFAULT_DURATION;
        *outTimeout = IPERF_TIMEOUT_MIN;
        return true;
    }
    long long timeout = duration + IPERF_TIMEOUT_EXTRA;
    if (timeout > IPERF_TIMEOUT_MAX) return false;
    *outDuration = static_cast<int>(duration);
    *outTimeout = static_cast<int>(timeout < IPERF_TIMEOUT_MIN ? IPERF_TIMEOUT_MIN : timeout);
    return true;
}

// Appends a formatted piece; false when it does not fit (the line is then refused).
bool appendf(std::string* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool appendf(std::string* line, const char* format, ...) {
    char piece[COMMAND_WORK_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof piece) {
        logPrint(0, "*%s:%d: snprintf failed\n", "setIperfCommand", __LINE__);
        return false;
    }
    *line += piece;
    return true;
}

// The longest report interval of an ad hoc run the tool of `version` takes (any version
// but 2 runs iperf3).
int reportIntervalMax(int version) {
    return version == 2 ? IPERF2_REPORT_INTERVAL_MAX : IPERF3_REPORT_INTERVAL_MAX;
}

// True when the report interval of an ad hoc run lies within what its tool takes (logged
// when not). A run that is not ad hoc has no report interval of its own.
bool reportIntervalTaken(const iperfOptions_t* o, long long interval, const char* name) {
    if (o->adHoc == 0 || interval <= reportIntervalMax(o->version)) return true;
    logPrint(0, "*%s: interval (%lld) > %d, the longest report interval of iperf %d\n", name, interval,
             reportIntervalMax(o->version), o->version);
    return false;
}

// The least positive bandwidth the run's tool paces as asked.
double bandwidthMin(const iperfOptions_t* o) {
    if (o->version != 2) return IPERF3_BANDWIDTH_MIN;
    return o->protocol == IPERF_PROTOCOL_UDP ? IPERF2_UDP_BANDWIDTH_MIN : IPERF2_TCP_BANDWIDTH_MIN;
}

// True when a number that reaches the tool's command line lies within [low, high]
// (logged as "<key> (<value>) not within <low>..<high>" when not).
bool withinTool(long long value, long long low, long long high, const char* key, const char* name) {
    if (value >= low && value <= high) return true;
    logPrint(0, "*%s: %s (%lld) not within %lld..%lld\n", name, key, value, low, high);
    return false;
}

// The values of the command line that the tools take only within their own ranges (the
// client's own pieces are not on a server's command line).
bool toolTakesValues(const iperfOptions_t* o, long long port, long long tos, long long ttl, long long window,
                     const char* name) {
    bool taken = port < 1 || withinTool(port, 1, IPERF_PORT_MAX, "iperf_port", name);
    if (o->iperfClient != 1) return taken;
    taken = (tos < 0 || withinTool(tos, 0, IPERF_TOS_MAX, "tos", name)) && taken;
    taken = (o->multicast == 0 || withinTool(ttl, 0, IPERF_TTL_MAX, "ttl", name)) && taken;
    taken = (window < 1 || withinTool(window, 1, IPERF_TCP_WINDOW_MAX, "tcp_window", name)) && taken;
    if (o->bandwidth > 0 && o->bandwidth < bandwidthMin(o)) {
        logPrint(0, "*%s: bandwidth (%g) below %f, the least rate iperf %d paces\n", name, o->bandwidth,
                 bandwidthMin(o), o->version);
        taken = false;
    }
    return taken;
}

}  // namespace

// ---- Options.

int iperfTimeout(int duration) {
    int timeout = IPERF_TIMEOUT_MIN;
    boundDuration(duration, &duration, &timeout);
    return timeout;
}

int getIperfOptions(iperfOptions_t* o, const char* testJsonString) {
    const char* name = "getIperfOptions";
    json_error_t error;
    json_t* root = json_loads(testJsonString != nullptr ? testJsonString : "", 0, &error);
    if (root == nullptr) {
        resetIperfOptions(o);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text,
                 testJsonString != nullptr ? testJsonString : "");
        return 1;
    }
    if (!json_is_object(root)) {
        resetIperfOptions(o);
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, testJsonString);
        json_decref(root);
        return 1;
    }
    int result = getIperfOptionsOf(o, root);
    json_decref(root);
    return result;
}

int getIperfOptionsOf(iperfOptions_t* o, const json_t* root) {
    const char* name = "getIperfOptions";
    resetIperfOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, "(configuration string not printed)");
        return 1;
    }
    int result = 0;
    long long testId = 1, interval = 1, templateId = -1, duration = IPERF_DEFAULT_DURATION, lastSequence = -1;
    long long runId = -1, protocol = IPERF_PROTOCOL_TCP, version = 2, client = 1, port = IPERF_DEFAULT_PORT;
    long long tcpWindow = -1, segmentPrint = 0, ttl = 1, tos = -1, streams = 1;
    readIntegerMember(root, "qv_test_id", &testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "interval", &interval, "*%s: interval value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    readIntegerMember(root, "scheduled_qv_test_template_id", &templateId,
                      "*%s: schedule_qv_test_template_id value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &lastSequence, "*%s: last_sequence value is not an integer\n", name);
    readIntegerMember(root, "run_id", &runId, "*%s: run_id value is not an integer\n", name);
    readIntegerMember(root, "iperf_time", &duration, "*%s: time value is not an integer\n", name);
    readIntegerMember(root, "iperf_type", &protocol, "*%s: iperf_type value is not an integer\n", name);
    readIntegerMember(root, "iperf_version", &version, "*%s: iperf_version value is not an integer\n", name);
    readIntegerMember(root, "iperf_client", &client, "*%s: iperf_client value is not an integer\n", name);
    readIntegerMember(root, "iperf_port", &port, "*%s: iperf_port value is not an integer\n", name);
    readIntegerMember(root, "tcp_window", &tcpWindow, "*%s: tcp_window_size value is not an integer\n", name);
    readIntegerMember(root, "segment_size_max_print", &segmentPrint,
                      "*%s: segment_size_max_print value is not an integer\n", name);
    json_t* bandwidth = json_object_get(root, "bandwidth");
    if (bandwidth != nullptr) {
        if (json_is_number(bandwidth)) {
            o->bandwidth = json_number_value(bandwidth);
        } else {
            logPrint(0, "*%s: udp_bandwidth value is not a real or an integer\n", name);
        }
    }
    readBooleanMember(root, "multicast", &o->multicast, "*%s: iperf_multicast value is not a boolean\n", name);
    readIntegerMember(root, "ttl", &ttl, "*%s: ttl value is not an integer\n", name);
    readIntegerMember(root, "tos", &tos, "*%s: tos value is not an integer\n", name);
    readIntegerMember(root, "parallel_streams", &streams, "*%s: parallel_streams value is not an integer\n", name);
    readBooleanMember(root, "reverse", &o->reverse, "*%s: iperf_reverse value is not a boolean\n", name);
    if (!readText(root, "target", &o->target, name)) result = 1;
    if (!readText(root, "schedule_type", &o->scheduleType, name)) result = 1;
    if (!readText(root, "multicast_ip", &o->multicastAddress, name)) result = 1;

    o->testId = testIdOf(testId);
    if (interval < 1) interval = 1;
    if (interval > IPERF_INTERVAL_MAX) {
        logPrint(0, "*%s: interval (%lld) > %d\n", name, interval, IPERF_INTERVAL_MAX);
        result = 1;
        interval = 1;
    }
    o->interval = static_cast<int>(interval);
    if (!boundDuration(duration, &o->duration, &o->timeout)) {
        logPrint(0, "*%s: iperf time (%lld) gives a time-out beyond %d s\n", name, duration, IPERF_TIMEOUT_MAX);
        result = 1;
    }
    if (lastSequence >= INT_MAX) result = 1;
    long long sequence = lastSequence + 1;
    o->sequence = sequence < 0 || sequence > INT_MAX ? 0 : static_cast<int>(sequence);
    o->templateId = intOr(templateId, -1);
    o->runId = intOr(runId, -1);
    o->protocol = intOr(protocol, IPERF_PROTOCOL_TCP);
    o->version = intOr(version, 2);
    o->iperfClient = intOr(client, 1);
    o->port = intOr(port, IPERF_DEFAULT_PORT);
    o->tcpWindow = intOr(tcpWindow, -1);
    o->segmentSizeMaxPrint = intOr(segmentPrint, 0);
    o->ttl = intOr(ttl, 1);
    o->tos = intOr(tos, -1);
    o->parallelStreams = intOr(streams, 0);
    if (!std::isfinite(o->bandwidth)) o->bandwidth = -1;

    if (o->parallelStreams < 1) {
        logPrint(0, "%s: parallel streams options (%d) <= 0\n", name, o->parallelStreams);
        result = 1;
    } else if (!withinTool(streams, 1, IPERF_STREAMS_MAX, "parallel_streams", name)) {
        result = 1;
    }
    if (!toolTakesValues(o, port, tos, ttl, tcpWindow, name)) result = 1;
    if (o->multicast != 0 && o->multicastAddress == nullptr) {
        logPrint(0, "*%s: multicast IP is empty", name);
        result = 1;
    }
    if (o->multicast != 0 && o->protocol == IPERF_PROTOCOL_TCP) {
        logPrint(0, "*%s: multicast error. Multicast works only with UDP", name);
        result = 1;
    }
    resolveAdHocSchedule(&o->adHoc, o->scheduleType, name);
    if (!reportIntervalTaken(o, o->interval, name)) result = 1;
    if (o->reverse != 0 && o->version != 3) {
        logPrint(0, "*%s: iperf reverse flag is true, but iperf version is %d", name, o->version);
        return 1;
    }
    return result;
}

void freeIperfOptions(iperfOptions_t* o) {
    if (o == nullptr) return;
    std::free(o->target);
    std::free(o->scheduleType);
    std::free(o->multicastAddress);
    std::free(o);
}

// ---- The command.

int setIperfCommand(char* command, iperfOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setIperfCommand";
    command[0] = '\0';
    if (o->iperfClient != 0 && o->iperfClient != 1) {
        logPrint(0, "*%s: invalid value of iperfOptions->iperfClient: %d", name, o->iperfClient);
        return -1;
    }
    bool v2 = o->version == 2;
    const char* prefix = v2 ? "" : "stdbuf -o L";
    const char* tool = v2 ? IPERF2_TOOL : IPERF3_TOOL;
    int runLimit = o->timeout + IPERF_RUN_LIMIT_EXTRA;
    bool udp = o->protocol == IPERF_PROTOCOL_UDP;
    if (o->multicast != 0 && o->multicastAddress != nullptr && isPingTarget(o->multicastAddress) == 0) {
        logPrint(0, "*%s: multicast IP \"%s\" is not an address\n", name, o->multicastAddress);
        return -1;
    }
    if (o->bandwidth > IPERF_BANDWIDTH_MAX) {
        logPrint(0, "*%s: bandwidth (%g) beyond what iperf counts\n", name, o->bandwidth);
        return -1;
    }
    std::string line;
    bool ok = true;
    if (o->iperfClient == 1) {
        if (o->target == nullptr && (o->multicast == 0 || o->multicastAddress == nullptr)) {
            logPrint(0, "*%s: target and multicast IP are empty\n", name);
            return -1;
        }
        ok = appendf(&line, "timeout -s 9 -k 5 %d %s %s -f m ", runLimit, prefix, tool);
        if (o->multicast != 0 && o->multicastAddress != nullptr) {
            ok = ok && appendf(&line, " -c %s -T %d ", o->multicastAddress, o->ttl);
        } else {
            if (isPingTarget(o->target) == 0) {
                logPrint(0, "*%s: target \"%s\" is not a host name or an address\n", name, o->target);
                return -1;
            }
            ok = ok && appendf(&line, " -c %s ", o->target);
        }
        ok = ok && appendf(&line, " -t %d ", o->duration);
        ok = ok && appendf(&line, " -P %d ", o->parallelStreams);
        if (o->adHoc != 0) {
            ok = ok && appendf(&line, " -i %d ", o->interval);
        } else if (!v2) {
            ok = ok && appendf(&line, " -i 60 ");
        }
        if (udp) ok = ok && appendf(&line, " -u ");
        if (o->bandwidth > 0) {
            if (!udp || v2 || o->bandwidth > V3_SMALL_UDP_BANDWIDTH) {
                ok = ok && appendf(&line, " -b %fM ", o->bandwidth);
            } else if (o->version == 3) {
                ok = ok && appendf(&line, " -b %fM -l 1K", o->bandwidth);
            }
        }
        if (o->port > 0) ok = ok && appendf(&line, " -p %d ", o->port);
        if (!udp && o->tcpWindow > 0) ok = ok && appendf(&line, " -w %dM ", o->tcpWindow);
        if (v2 && !udp && o->segmentSizeMaxPrint > 0) ok = ok && appendf(&line, " -m ");
        if (o->tos >= 0) ok = ok && appendf(&line, " -S %d ", o->tos);
        if (o->reverse != 0 && o->version == 3) ok = ok && appendf(&line, " -R ");
    } else {
        ok = appendf(&line, "timeout -s 9 -k 5 %d %s %s -f m -s ", runLimit, prefix, tool);
        if (o->adHoc != 0) {
            ok = ok && appendf(&line, " -i %d ", o->interval);
        } else if (!v2) {
            ok = ok && appendf(&line, " -i 60 ");
        }
        if (v2) {
            if (udp) ok = ok && appendf(&line, " -u ");
            ok = ok && appendf(&line, " -P %d ", o->parallelStreams);
        } else {
            ok = ok && appendf(&line, " -1 ");
        }
        if (o->multicast != 0) {
            if (o->multicastAddress == nullptr) {
                logPrint(0, "*%s: multicast IP is empty\n", name);
                return -1;
            }
            if (std::strlen(o->multicastAddress) >= IPERF_MULTICAST_SIZE) {
                logPrint(0, "*%s: iperf multicast IP too long", name);
                return -1;
            }
            ok = ok && appendf(&line, " -B %s ", o->multicastAddress);
        }
        if (o->port > 0) ok = ok && appendf(&line, " -p %d ", o->port);
    }
    char source[COMMAND_WORK_SIZE] = "";
    int added = addInterfaceIPOption(source, sizeof source, "-B", 3, nullptr, AF_INET, globalThreadState);
    if (added == -1) {
        logPrint(0, "*%s: addInterfaceIPOption failed\n", name);
        return -1;
    }
    line += source;
    line += " 2>&1";
    if (!ok || line.size() >= IPERF_COMMAND_SIZE) {
        logPrint(0, "*%s: the command line does not fit %d characters: %s\n", name,
                 static_cast<int>(IPERF_COMMAND_SIZE - 1), line.c_str());
        return -1;
    }
    std::memcpy(command, line.c_str(), line.size() + 1);
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d) iperfCommand: %s\n", name, o->testId, command);
    return added == INTERFACE_OPTION_DOWN ? -2 : 0;
}

std::vector<std::string> iperfCommandArgv(const char* command) {
    std::vector<std::string> argv;
    for (std::string& word : commandWords(command != nullptr ? command : "")) {
        if (word != MERGED_STDERR) argv.push_back(std::move(word));
    }
    return argv;
}

int changeIperfCommand(char* command, int* interval, int* duration, iperfOptions_t* o, TestStateListNode* node,
                       GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeIperfCommand"};
    const char* name = change.name;
    change.apply = [&](const json_t* root) {
        int result = 0;
        long long newInterval = o->interval, newDuration = o->duration, streams = o->parallelStreams;
        readIntegerMember(root, "interval", &newInterval, "*%s: interval value is not an integer\n", name);
        readIntegerMember(root, "iperf_time", &newDuration, "*%s: iperf time value is not an integer\n", name);
        readIntegerMember(root, "parallel_streams", &streams, "*%s: parallel_streams value is not an integer\n", name);
        if (newInterval < 1) newInterval = 1;
        if (!reportIntervalTaken(o, newInterval, name)) {
            result = 1;
        } else if (newInterval <= IPERF_INTERVAL_MAX) {
            o->interval = static_cast<int>(newInterval);
        } else {
            logPrint(0, "*%s: interval (%lld) > %d; the old value stays\n", name, newInterval, IPERF_INTERVAL_MAX);
            result = 1;
        }
        int d = o->duration, t = o->timeout;
        if (boundDuration(newDuration, &d, &t)) {
            o->duration = d;
            o->timeout = t;
        } else {
            logPrint(0, "*%s: iperf time (%lld) beyond its bound; the old value stays\n", name, newDuration);
            result = 1;
        }
        if (streams >= 1 && streams <= IPERF_STREAMS_MAX) {
            o->parallelStreams = static_cast<int>(streams);
        } else {
            logPrint(0, "%s: parallel streams options (%lld) not within 1..%d\n", name, streams, IPERF_STREAMS_MAX);
            result = 1;
        }
        *interval = o->interval;
        *duration = o->duration;
        return result;
    };
    change.rebuildName = "setIperfCommand";
    change.rebuild = [&] { return setIperfCommand(command, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- Bandwidth limit.

double iperfBWLimitOf(const char* model, bool haveInterface, bool wireless, int speedResult, const char* speed) {
    const char* name = "getBWLimit";
    if (!haveInterface) return -1;
    if (model == nullptr) {
        logPrint(0, "*%s: getAgentModel failed\n", name);
        return -1;
    }
    if (std::strstr(model, "virtual") != nullptr) return VIRTUAL_LIMIT;
    if (wireless) return WIRELESS_LIMIT;
    if (speedResult != 0 || speed == nullptr || speed[0] == '\0') return -1;
    double value = std::strtod(speed, nullptr);
    if (value == 0 || !std::isfinite(value)) {
        logPrint(0, "*getBWLimit: strtod failed");
        return -1;
    }
    if (value < 0) logPrint(0, "*%s: getBWLimit failed\n", name);
    return value;
}

double getBWLimit(GlobalThreadState* globalThreadState) {
    const char* name = "getBWLimit";
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    const InterfaceInfo* test = nullptr;
    if (copyInterfaceTable(slots, globalThreadState, name, __LINE__) != INTERFACE_TABLE_NOT_READ) {
        for (const InterfaceInfo& slot : slots) {
            if (slot.name[0] != '\0' && slot.test == 1) {
                test = &slot;
                break;
            }
        }
    }
    if (test == nullptr) return iperfBWLimitOf("", false, false, 1, nullptr);
    char model[AGENT_MODEL_SIZE] = "";
    bool modelRead = getAgentModel(model) == 0;
    char speed[INTERFACE_ETHTOOL_SIZE] = "";
    int speedResult = 0;
    if (modelRead && std::strstr(model, "virtual") == nullptr && test->wireless == 0) {
        speedResult = getSpeed(speed, test->name);
        if (speedResult != 0) logPrint(0, "*%s: getSpeed failed for %s\n", name, test->name);
    }
    return iperfBWLimitOf(modelRead ? model : nullptr, true, test->wireless != 0, speedResult, speed);
}

// ---- Report lines.

namespace {

// The decimal number that starts at `text` (after blanks); false when there is none or
// it is out of range (logged by the caller).
bool numberAt(const char* text, double* value, bool* range) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    *range = errno == ERANGE || !std::isfinite(v);
    if (end == text) return false;
    *value = v;
    return true;
}

long integerAt(const char* text, const char** end) {
    char* stop = nullptr;
    errno = 0;
    long v = std::strtol(text, &stop, 10);
    if (errno == ERANGE) v = 0;
    if (end != nullptr) *end = stop;
    return v;
}

}  // namespace

int parseIperfTCPLine(char* value, double* bandwidth, const char* line) {
    const char* name = "parseIperfTCPLine";
    value[0] = '\0';
    if (line == nullptr || std::strstr(line, "Mbits/sec") == nullptr || std::strstr(line, "sec") == nullptr) return 1;
    const char* bytes = std::strstr(line, "Bytes");
    if (bytes == nullptr) {
        logPrint(0, "*%s: \"Bytes\" string not found in iperf output as expected (line: \"%s\")\n", name, line);
        return -1;
    }
    const char* at = bytes + std::strlen("Bytes");
    double bw = 0;
    bool range = false;
    numberAt(at, &bw, &range);
    if (range) {
        logPrint(0, "*parseIperfTCPLine: strtod failed");
        logPrint(0, "*%s: line: \"%s\"\n", name, line);
        return -1;
    }
    if (bw == 0) logPrint(0, "*%s: strtod failed (line: \"%s\")\n", name, line);
    int retries = 0;
    if (std::strstr(line, "sender") != nullptr) {
        const char* unit = std::strstr(at, "Mbits/sec");
        if (unit != nullptr) {
            long r = integerAt(unit + std::strlen("Mbits/sec"), nullptr);
            retries = r < 0 || r > INT_MAX ? 0 : static_cast<int>(r);
        }
    }
    int n = std::snprintf(value, IPERF_VALUE_SIZE, "{\"bw\":%f,\"retries\":%d}", bw, retries);
    if (n < 0 || static_cast<size_t>(n) >= IPERF_VALUE_SIZE) {
        logPrint(0, "*%s: snprintf string (%s) doesn't fit (length: %d >= bufferLength: %d)\n", name, value, n,
                 static_cast<int>(IPERF_VALUE_SIZE));
        value[0] = '\0';
        return -1;
    }
    *bandwidth = bw;
    return 1;
}

int parseIperfUDPLine(double* bandwidth, double* jitter, long* lost, long* sent, const char* line) {
    const char* name = "parseIperfUDPLine";
    if (line == nullptr) return 1;
    bool range = false;
    if (std::strstr(line, " ms ") != nullptr) {
        const char* bytes = std::strstr(line, "Bytes");
        if (bytes == nullptr) {
            logPrint(0, "*%s: \"Bytes\" string not found in iperf output as expected (line: \"%s\")\n", name, line);
            return -1;
        }
        const char* at = bytes + std::strlen("Bytes");
        double bw = 0;
        numberAt(at, &bw, &range);
        const char* unit = std::strstr(at, "Mbits/sec");
        if (unit == nullptr) {
            logPrint(0, "*%s: \"Mbits/sec\" string not found in iperf output as expected (line: \"%s\")\n", name,
                     line);
            return -1;
        }
        at = unit + std::strlen("Mbits/sec");
        double j = 0;
        numberAt(at, &j, &range);
        const char* ms = std::strstr(at, " ms ");
        if (ms == nullptr) {
            logPrint(0, "*%s: \"ms\" string not found in iperf output as expected (line: \"%s\")\n", name, line);
            return -1;
        }
        const char* end = nullptr;
        long l = integerAt(ms + std::strlen(" ms "), &end);
        long s = *end != '\0' ? integerAt(end + 1, nullptr) : 0;
        *bandwidth = std::isfinite(bw) ? bw : 0;
        *jitter = std::isfinite(j) ? j : 0;
        *lost = l < 0 ? 0 : l;
        *sent = s < 0 ? 0 : s;
        return 1;
    }
    if (std::strstr(line, "Mbits/sec") == nullptr) return 1;
    const char* at = nullptr;
    for (const char* unit : {"MBytes", "KBytes", "GBytes"}) {
        at = std::strstr(line, unit);
        if (at != nullptr) {
            at += std::strlen(unit);
            break;
        }
    }
    if (at == nullptr) {
        logPrint(0,
                 "*%s: \"Mbytes, KBytes, GBytes\" string not found in iperf output as expected (line: \"%s\")\n",
                 name, line);
        return -1;
    }
    double bw = 0;
    numberAt(at, &bw, &range);
    *bandwidth = std::isfinite(bw) ? bw : 0;
    return 1;
}

bool iperfWholeRunLine(const char* line, int duration) {
    if (line == nullptr) return false;
    const char* close = std::strchr(line, ']');
    if (close == nullptr) return false;
    const char* at = close + 1;
    char* end = nullptr;
    double from = std::strtod(at, &end);
    if (end == at || *end != '-') return false;
    at = end + 1;
    double to = std::strtod(at, &end);
    if (end == at || !std::isfinite(from) || !std::isfinite(to)) return false;
    while (*end == ' ') ++end;
    if (std::strncmp(end, "sec", 3) != 0) return false;
    return from == 0 && to >= duration - 0.5;
}

// ---- Results.

int sendIperfResultCommand(SharedBuffer* outputBuffer, int testId, int templateId, int agentId, int sequence,
                           int runId, uint64_t timestamp, const char* value, int code, const char* message) {
    const char* name = "sendIperfResultCommand";
    if (outputBuffer == nullptr) {
        logPrint(0, "*%s: outputBuffer is NULL\n", name);
        return 1;
    }
    // The members after "value" are added only while the text fits a message buffer.
    static thread_local std::string text;
    text = resultMessageHead(ResultHead{TEST_TYPE_IPERF, testId, agentId, sequence, timestamp, true, templateId, runId});
    text += ",\"value\":";
    text += value != nullptr ? value : "\"\"";
    if (text.size() < MESSAGE_BUFFER_SIZE && code != IPERF_RESULT_OK && !appendResultError(&text, code, message)) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return 1;
    }
    if (text.size() < MESSAGE_BUFFER_SIZE) appendResultEnd(&text);
    return queueResultMessage(outputBuffer, text, ResultLog{name});
}

namespace {

void sendResult(const IperfReport& report, IperfRun* run, const char* value, int code, const char* message) {
    if (sendIperfResultCommand(report.outputBuffer, report.testId, report.templateId, report.agentId, run->sequence,
                               report.runId, run->timestamp, value, code, message) != 0) {
        logPrint(0, "*%s:%d: sendIperfResultCommand failed\n", "parseIperfOutput", __LINE__);
    }
    if (run->sequence < INT_MAX) run->sequence++;
}

// `text` as a JSON string value.
std::string quoted(const char* text) {
    char* escaped = jsonEscapeText(text);
    std::string value = std::string("\"") + (escaped != nullptr ? escaped : "") + "\"";
    std::free(escaped);
    return value;
}

// "ERROR: <text>" in IPERF_VALUE_SIZE bytes, the first letter after "ERROR: " upper-cased.
std::string composedMessage(std::string_view text) {
    char message[IPERF_VALUE_SIZE];
    std::snprintf(message, sizeof message, "ERROR: %.*s", static_cast<int>(text.size()), text.data());
    size_t first = std::strlen("ERROR: ");
    if (std::isalpha(static_cast<unsigned char>(message[first])) != 0) {
        message[first] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[first])));
    }
    return message;
}

struct ErrorRow {
    const char* texts[2];
    int code;
    const char* message;  // null: composed from the line
};

constexpr ErrorRow ERROR_ROWS[] = {
    {{"sh: 1:", "No such file or directory"}, IPERF_COMMAND_NOT_FOUND, "ERROR: Iperf command not found"},
    {{"Cannot fork", nullptr}, IPERF_CANNOT_FORK, "ERROR: Iperf command cannot fork"},
    {{"iperf3: error - ", nullptr}, IPERF3_ERROR, nullptr},
    {{"already in use", nullptr}, IPERF_ADDRESS_IN_USE, "ERROR: Address already in use"},
    {{"No route to host", "did not receive ack"}, IPERF_NO_ROUTE,
     "ERROR: No route to host (check if iperf server is online)"},
    {{"Connection refused", nullptr}, IPERF_CONNECTION_REFUSED, IPERF_CONNECTION_REFUSED_MESSAGE},
    {{"control socket has closed", nullptr}, IPERF_CONTROL_SOCKET_CLOSED, "ERROR: Control socket closed unexpectedly"},
    {{"error:", "failed"}, IPERF_TOOL_ERROR, nullptr},
};

// The error row a line matches, with its message; false for a data line.
bool errorRow(std::string_view line, int* code, std::string* message) {
    for (const ErrorRow& row : ERROR_ROWS) {
        bool match = false;
        for (const char* text : row.texts) match = match || (text != nullptr && contains(line, text));
        if (!match) continue;
        *code = row.code;
        if (row.message != nullptr) {
            *message = row.message;
        } else if (row.code == IPERF3_ERROR) {
            constexpr size_t FROM = 16;  // the line from its 17th character on
            *message = composedMessage(line.size() > FROM ? line.substr(FROM) : std::string_view());
        } else {
            constexpr size_t FROM = 7;  // the line from its 8th character on
            std::string_view rest = contains(line, "error:") ? (line.size() > FROM ? line.substr(FROM) : "") : line;
            *message = composedMessage(rest);
        }
        return true;
    }
    return false;
}

}  // namespace

void sendIperfErrorTriple(const IperfReport& report, IperfRun* run, const iperfOptions_t* o, int code,
                          const char* message) {
    if (o->adHoc != 0) {
        char text[IPERF_VALUE_SIZE];
        std::snprintf(text, sizeof text, "%s", message);
        sendResult(report, run, quoted(text).c_str(), code, message);
    }
    if (o->protocol == IPERF_PROTOCOL_TCP) sendResult(report, run, TCP_ZERO_VALUE, code, message);
    if (o->protocol == IPERF_PROTOCOL_UDP) sendResult(report, run, UDP_ZERO_VALUE, code, message);
    run->concluded = true;
}

int parseIperfOutput(const IperfReport& report, IperfRun* run, const iperfOptions_t* o, const char* text) {
    const char* name = "parseIperfOutput";
    const char* line = text != nullptr ? text : "";
    logPrint(o->adHoc != 0 ? 0 : LOG_LEVEL_VERBOSE, "%s: line: %s\n", name, line);
    int code = 0;
    std::string message;
    if (errorRow(line, &code, &message)) {
        logPrint(0, "*%s: line: %s\n", name, line);
        sendIperfErrorTriple(report, run, o, code, message.c_str());
        return 1;
    }
    bool v2 = o->version == 2;
    bool tcp = o->protocol == IPERF_PROTOCOL_TCP;
    bool udp = o->protocol == IPERF_PROTOCOL_UDP;
    bool sum = std::strstr(line, "[SUM]") != nullptr;
    if (!tcp && !udp) {
        std::string invalid = quoted("ERROR: Invalid Iperf type");
        sendResult(report, run, invalid.c_str(), IPERF_INVALID_TYPE, "ERROR: Invalid Iperf type");
        run->concluded = true;
        return 1;
    }
    if (o->adHoc != 0) {
        if (tcp && v2) {
            char value[IPERF_VALUE_SIZE];
            double bw = 0;
            if (parseIperfTCPLine(value, &bw, line) == -1) logPrint(0, "*%s: parseIperfTCPLine failed\n", name);
            if (run->bwLimit > 0 && bw > TCP_LIMIT_FACTOR * run->bwLimit) {
                sendResult(report, run, quoted(IPERF_CONNECTION_REFUSED_MESSAGE).c_str(), IPERF_CONNECTION_REFUSED,
                           IPERF_CONNECTION_REFUSED_MESSAGE);
                logPrint(0, "%s: Invalid TCP iperf result (bw (%f) > BWLimit (%f))\n", name, bw, run->bwLimit);
                run->concluded = true;
                return 1;
            }
        } else if (udp && v2) {
            double bw = 0, jitter = 0;
            long lost = 0, sent = 0;
            if (parseIperfUDPLine(&bw, &jitter, &lost, &sent, line) == -1) {
                logPrint(0, "*%s: parseIperfUDPLine failed (%s, iperf version: %d)", name, "ad hoc", o->version);
            }
            if (!sum && o->bandwidth > 0 && bw > UDP_LIMIT_FACTOR * o->bandwidth) {
                sendResult(report, run, quoted(IPERF_CONNECTION_REFUSED_MESSAGE).c_str(), IPERF_CONNECTION_REFUSED,
                           IPERF_CONNECTION_REFUSED_MESSAGE);
                logPrint(0, "%s: Invalid UDP iperf result (bw (%f) > BWLimit (%f))\n", name, bw,
                         UDP_LIMIT_FACTOR * o->bandwidth);
                run->concluded = true;
                return 1;
            }
        }
        sendResult(report, run, quoted(line).c_str(), IPERF_RESULT_OK, "");
    }
    bool client = o->iperfClient == 1;
    if (tcp) {
        char value[IPERF_VALUE_SIZE];
        double bw = 0;
        if (parseIperfTCPLine(value, &bw, line) == -1) {
            logPrint(0, "*%s: parseIperfTCPLine failed\n", name);
            return 1;
        }
        if (v2 && run->bwLimit > 0 && bw > TCP_LIMIT_FACTOR * run->bwLimit) {
            sendResult(report, run, TCP_ZERO_VALUE, IPERF_CONNECTION_REFUSED, IPERF_CONNECTION_REFUSED_MESSAGE);
            logPrint(0, "%s: Invalid TCP iperf result (bw (%f) > BWLimit (%f))\n", name, bw, run->bwLimit);
            run->concluded = true;
            return 1;
        }
        if (value[0] == '\0') return 1;
        bool several = o->parallelStreams >= 2;
        bool final = false;
        if (v2) {
            final = iperfWholeRunLine(line, o->duration) && (!several || sum);
        } else {
            final = std::strstr(line, client ? "sender" : "receiver") != nullptr && (!several || sum);
        }
        if (final && !run->concluded) {
            sendResult(report, run, value, IPERF_RESULT_OK, "");
            run->concluded = true;
        }
        return 1;
    }
    double bw = 0, jitter = 0;
    long lost = 0, sent = 0;
    if (parseIperfUDPLine(&bw, &jitter, &lost, &sent, line) == -1) {
        logPrint(0, "*%s: parseIperfUDPLine failed (%s, iperf version: %d)", name,
                 o->adHoc != 0 ? "ad hoc" : "scheduled", o->version);
        sendResult(report, run, UDP_ZERO_VALUE, IPERF_PARSE_FAILED, IPERF_PARSE_FAILED_MESSAGE);
        run->concluded = true;
        return 1;
    }
    if (v2 && !sum && o->bandwidth > 0 && bw > UDP_LIMIT_FACTOR * o->bandwidth) {
        sendResult(report, run, UDP_ZERO_VALUE, IPERF_CONNECTION_REFUSED, IPERF_CONNECTION_REFUSED_MESSAGE);
        logPrint(0, "%s: Invalid UDP iperf result (bw (%f) > BWLimit (%f))\n", name, bw,
                 UDP_LIMIT_FACTOR * o->bandwidth);
        run->concluded = true;
        return 1;
    }
    if (std::strstr(line, " ms ") == nullptr) return 1;
    // A stream's report: the receiver's figures, or a whole-run line that names neither side.
    if (sum || std::strstr(line, "sender") != nullptr) return 1;
    if (std::strstr(line, "receiver") == nullptr && !iperfWholeRunLine(line, o->duration)) return 1;
    if (run->streams >= o->parallelStreams) return 1;
    run->bandwidthSum += bw;
    run->jitterSum += jitter;
    run->lostSum += lost;
    run->sentSum += sent;
    logPrint(LOG_LEVEL_VERBOSE, "%s: Stream: %d, bw:     %f,  UDP BW Sum:     %f\n", name, run->streams, bw,
             run->bandwidthSum);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Stream: %d, jitter: %f,  UDP Jitter Sum: %f\n", name, run->streams, jitter,
             run->jitterSum);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Stream: %d, lost:   %ld, UDP lost   Sum: %ld\n", name, run->streams, lost,
             run->lostSum);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Stream: %d, Receiv: %ld, UDP recei  Sum: %ld\n", name, run->streams, sent,
             run->sentSum);
    run->streams++;
    if (run->streams < o->parallelStreams) return 1;
    double meanJitter = run->jitterSum > 0 ? run->jitterSum / run->streams : 0;
    char value[IPERF_VALUE_SIZE];
    int n = std::snprintf(value, sizeof value, "{\"bw\":%.2f,\"jitter\":%.4f,\"packets_lost\":%ld,\"packets_sent\":%ld}",
                          run->bandwidthSum, meanJitter, run->lostSum, run->sentSum);
    if (n < 0 || static_cast<size_t>(n) >= sizeof value) {
        logPrint(0, "*%s: snprintf string (%s) doesn't fit (length: %d >= bufferLength: %d)\n", name, value, n,
                 static_cast<int>(sizeof value));
        return 1;
    }
    if (!run->concluded) sendResult(report, run, value, IPERF_RESULT_OK, "");
    run->concluded = true;
    return 1;
}

void iperfSplitLines(std::string* partial, const char* data, size_t size, std::vector<std::string>* lines) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            partial->append(rest);
            if (partial->size() >= IPERF_READ_BUFFER_SIZE - 1) {
                // Longer than a read: handed out as it is.
                lines->push_back(std::move(*partial));
                partial->clear();
            }
            return;
        }
        partial->append(rest.substr(0, newline));
        rest.remove_prefix(newline + 1);
        if (!partial->empty() && partial->back() == '\r') partial->pop_back();
        if (!partial->empty()) lines->push_back(std::move(*partial));
        partial->clear();
    }
}

// ---- The executor.

IperfRunEnd runIperfCommand(ExecutorCycle* cycle, const IperfReport& report, IperfRun* run, const iperfOptions_t* o,
                            const std::vector<std::string>& argv, int waitSeconds) {
    using RunEnd = IperfRunEnd;
    const char* name = "executeIperf";
    TestThreadData* data = cycle->data;
    ChildProcess child;
    if (childStart(&child, argv, true) != 0) {
        logPrint(0, "*executeIperf: Popen failed. Exiting...\n");
        exitOnFailure(name, __LINE__);
    }
    if (child.execError != 0) {
        // The program could not be run (the shell's "sh: 1: ...: not found").
        sendIperfErrorTriple(report, run, o, IPERF_COMMAND_NOT_FOUND, "ERROR: Iperf command not found");
        childRelease(&child);
        return RunEnd::Finished;
    }
    RunEnd how = RunEnd::Finished;
    std::string partial;
    std::vector<std::string> lines;
    char buffer[IPERF_READ_BUFFER_SIZE];
    bool ended = false;
    while (!ended) {
        // Wait for output at most the time-out, in 1-s slices that look for a stop.
        int rc = 0;
        for (int slice = 0; slice < waitSeconds && rc == 0; ++slice) {
            pollfd pfd{child.output, POLLIN, 0};
            rc = poll(&pfd, 1, 1000);
            if (rc < 0 && errno == EINTR) {
                logPrint(0, "*executeIperf: select() error (errno == EINTR). Continuing...\n");
                rc = 0;
                continue;
            }
            if (rc == 0 && executorMustStop(cycle)) break;
        }
        if (rc == 0) {
            if (cycle->stop == 0 && executorMustStop(cycle) == 0) {
                sendIperfErrorTriple(report, run, o, IPERF_TIME_OUT, "ERROR: Time out");
                how = RunEnd::Finished;
            } else {
                how = RunEnd::Stop;
            }
            break;
        }
        if (rc < 0) {
            logPrint(0, "*executeIperf: select() error\n");
            how = RunEnd::Repeat;
            break;
        }
        if (executorMustStop(cycle)) {
            how = RunEnd::Stop;
            break;
        }
        if (isTestInterfaceDown(data->node, data->globalThreadState) == 1) {
            logPrint(0, "%s: test interface down: the run repeats\n", name);
            how = RunEnd::Repeat;
            break;
        }
        ssize_t n = read(child.output, buffer, sizeof buffer - 1);
        if (n < 0) {
            if (errno != EINTR) logPrint(0, "*executeIperf: read failed");
            continue;
        }
        lines.clear();
        if (n == 0) {
            logPrint(LOG_LEVEL_VERBOSE, "%s: iperf command finished\n", name);
            if (!partial.empty()) lines.push_back(std::move(partial));
            ended = true;
        } else {
            buffer[n] = '\0';
            logPrint(LOG_LEVEL_VERBOSE, "%s: readBuffer: %s\n", name, buffer);
            if (static_cast<size_t>(n) >= sizeof buffer - 1) {
                logPrint(0, "*%s: Warning: iperf read buffer overflow (%d >= %d). Results might be wrong (readBuffer: \"%s\")\n",
                         name, static_cast<int>(n), static_cast<int>(sizeof buffer), buffer);
            }
            iperfSplitLines(&partial, buffer, static_cast<size_t>(n), &lines);
        }
        for (const std::string& line : lines) parseIperfOutput(report, run, o, line.c_str());
    }
    if (ended) {
        int status = childWait(&child, EXIT_WAIT_SECONDS, executorStopCheck(cycle));
        if (status == COMMAND_STOPPED) return childRelease(&child), RunEnd::Stop;
        if (status < 0) logPrint(0, "*executeIperf: Pclose failed\n");
        if (!run->concluded) {
            // The output ended without a result or an error line.
            sendIperfErrorTriple(report, run, o, IPERF_PARSE_FAILED, IPERF_PARSE_FAILED_MESSAGE);
        }
    }
    // A stop, a time-out, an interface that went down: the tool's process group ends.
    childRelease(&child);
    return how;
}

int executeIperf(TestThreadData* data) {
    const char* name = "executeIperf";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_IPERF);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getIperfOptionsOf, getIperfOptions,
                                         "*executeIperf: malloc failed. Exiting...",
                                         "*%s: getIperfOptions failed\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s: Iperf started: id: %d, templateId: %d, interval: %d, parallelStreams: %d, time: %d, target: %s\n",
             name, options->testId, options->templateId, options->interval, options->parallelStreams,
             options->duration, options->target != nullptr ? options->target : "(null)");

    char command[IPERF_COMMAND_SIZE] = "";
    int built = setIperfCommand(command, options, g);
    int interval = options->interval;
    int duration = options->duration;
    cycle.applyChange = [&] {
        int rc = changeIperfCommand(command, &interval, &duration, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s:%d: changeIperfCommand failed\n", name, __LINE__);
        return rc;
    };

    IperfReport report{data->outputBuffer, options->testId, options->templateId, cycle.agentID, options->runId};
    IperfRun run;
    run.sequence = options->sequence;
    bool runs = true;
    int code = 0;
    const char* message = nullptr;
    if (!valid) {
        logPrint(0, "*%s: setIperfCommand failed\n", name);
        code = IPERF_OPTIONS_INVALID;
        message = "ERROR: Iperf options invalid";
    } else if (built == -1) {
        logPrint(0, "*%s: setIperfCommand failed\n", name);
        code = IPERF_SET_COMMAND_FAILED;
        message = "ERROR: Iperf set command failed";
    } else if (built == -2 && options->adHoc != 0) {
        logPrint(0, "*%s: adhoc iperf skipped due to disconnected test interface\n", name);
        code = IPERF_INTERFACE_DOWN;
        message = "ERROR: Iperf test interface disconnected";
    } else if (built == -2) {
        runs = false;
    }
    if (code != 0) {
        run.timestamp = getEpoch();
        sendIperfErrorTriple(report, &run, options, code, message);
        runs = false;
    }
    if (globalState == 1) runs = false;
    if (runs) {
        run.bwLimit = getBWLimit(g);
        if (run.bwLimit == -1) logPrint(0, "*%s: getBWLimit failed\n", name);
    }
    while (runs) {
        executorLocalWait(&cycle);
        if (cycle.stop != 0 || executorMustStop(&cycle)) break;
        executorReportRunning(&cycle);
        run.timestamp = getEpoch();
        run.streams = 0;
        run.bandwidthSum = run.jitterSum = 0;
        run.lostSum = run.sentSum = 0;
        run.concluded = false;
        IperfRunEnd how = runIperfCommand(&cycle, report, &run, options, iperfCommandArgv(command), options->timeout);
        if (how != IperfRunEnd::Repeat) break;
        if (getTestState(data->node) == STATE_RUNNING && executorSleep(&cycle, interval) != 0) break;
    }
    void* record = executorEnd(&cycle);
    freeIperfOptions(static_cast<iperfOptions_t*>(record));
    return 0;
}
