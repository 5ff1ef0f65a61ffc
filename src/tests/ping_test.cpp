#include "tests/ping_test.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "communication/server_lookup.h"
#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_options.h"
#include "interfaces/interfaces_info.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_TIMEOUT = 5;
constexpr int DEFAULT_DATA_SIZE = 56;
constexpr int DEFAULT_RESTART_INTERVAL = 120000;

bool isAddressLiteral(const char* text, int family) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(family, text, buffer) == 1;
}

// The members of a test command that both the parser and the change handler take.
struct PingNumbers {
    long long interval, timeout, dataSize, tos, restartInterval;
    unsigned char dontFragment, pingRestart, pingRestartAlways;
};

// The bounds every numeric option takes; false when a value is beyond what is accepted.
bool boundNumbers(PingNumbers* n) {
    if (n->interval < 1) n->interval = DEFAULT_INTERVAL;
    if (n->timeout < 1) n->timeout = DEFAULT_TIMEOUT;
    if (n->dataSize < 0) n->dataSize = DEFAULT_DATA_SIZE;
    if (n->restartInterval < 0) n->restartInterval = DEFAULT_RESTART_INTERVAL;
    return n->interval <= PING_INTERVAL_MAX && n->timeout <= PING_TIMEOUT_MAX && n->dataSize <= 65000 &&
           n->tos <= 255 && n->tos >= INT_MIN && n->restartInterval <= INT_MAX;
}

// Waits `seconds` in 1-s turns; ends early when the agent stops or the test ends.
void sleepInterval(int seconds, TestStateListNode* node, GlobalThreadState* globalThreadState) {
    for (int i = 0; i < seconds; i++) {
        if (node != nullptr && getTestState(node) == STATE_STOPPED) return;
        if (waitUnlessStopping(globalThreadState, "runPingCommand", 1)) return;
    }
}

bool parseUnsigned(std::string_view text, size_t* at, uint64_t* value) {
    size_t start = *at;
    uint64_t v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(text[*at] - '0');
        (*at)++;
    }
    *value = v;
    return *at > start;
}

constexpr int ICMP_TYPE_MAX = 255;

bool parseSigned(std::string_view text, size_t* at, int* value) {
    bool negative = *at < text.size() && text[*at] == '-';
    if (negative) (*at)++;
    uint64_t v = 0;
    if (!parseUnsigned(text, at, &v) || v > INT_MAX) return false;
    *value = negative ? -static_cast<int>(v) : static_cast<int>(v);
    return true;
}

bool expect(std::string_view text, size_t* at, char c) {
    if (*at >= text.size() || text[*at] != c) return false;
    (*at)++;
    return true;
}

bool endsWithBar(std::string_view line) { return line.size() >= 2 && line.substr(line.size() - 2) == "|}"; }

PingResult errorResult(int code, std::string message) {
    return PingResult{code, 0, std::move(message), "0.0", false, 0, 0, true};
}

void handleProbeLine(PingLineReader* r, std::string_view line, std::vector<PingResult>* results) {
    const char* name = "runPingCommand";
    size_t at = 4;
    uint64_t seq = 0, sec = 0, usec = 0;
    bool ok = parseUnsigned(line, &at, &seq) && expect(line, &at, '|') && parseUnsigned(line, &at, &sec) &&
              expect(line, &at, '|') && parseUnsigned(line, &at, &usec) && expect(line, &at, '|') &&
              at == line.size() - 1;
    if (!ok) {
        std::string text(line);
        logPrint(0,
                 "*%s:%d: corrupt fping output, testID: %d, (readBytes: %d, readBuffer: \"%s\", line:\"%s\", seq: "
                 "%llu, currentSec: %llu, currentUSec: %llu), \n",
                 name, __LINE__, r->testID, static_cast<int>(text.size()), text.c_str(), text.c_str(),
                 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(sec),
                 static_cast<unsigned long long>(usec));
        return;
    }
    if (r->active < r->table.size()) {
        PingProbe& slot = r->table[r->next];
        slot = PingProbe{seq, sec, usec, true};
        r->active++;
        r->next = (r->next + 1) % r->table.size();
    }
    // Every probe pending for at least the time-out is reported as timed out.
    for (PingProbe& probe : r->table) {
        if (!probe.active || sec < probe.seconds) continue;
        uint64_t elapsed = sec - probe.seconds;
        if (usec < probe.microseconds && elapsed > 0) elapsed--;
        if (elapsed < static_cast<uint64_t>(r->timeout)) continue;
        probe.active = false;
        r->active--;
        results->push_back(PingResult{PING_TIME_OUT, 0, "Time out", "0.0", true, probe.sequence,
                                      probe.seconds * 1000 + probe.microseconds / 1000, false});
    }
}

void handleReplyLine(PingLineReader* r, std::string_view line, std::vector<PingResult>* results) {
    const char* name = "runPingCommand";
    size_t at = 4;
    int code = 0, aux = 0;
    uint64_t seq = 0, sec = 0, usec = 0;
    double value = 0;
    std::string message;
    // The code is the ICMP type of the answer (0 an echo reply); the result code is 100 more.
    bool ok = parseSigned(line, &at, &code) && code >= 0 && code <= ICMP_TYPE_MAX && expect(line, &at, '|') &&
              parseSigned(line, &at, &aux) && expect(line, &at, '|');
    if (ok) {
        while (at < line.size() && line[at] == '|') at++;
        size_t end = line.find('|', at);
        ok = end != std::string_view::npos;
        if (ok) {
            message = std::string(line.substr(at, end - at));
            at = end + 2;  // the closing bar and the character after it
            ok = at < line.size() && parseUnsigned(line, &at, &seq) && expect(line, &at, '|') &&
                 parseUnsigned(line, &at, &sec) && expect(line, &at, '|') && parseUnsigned(line, &at, &usec) &&
                 expect(line, &at, '|');
        }
        if (ok) {
            size_t end = line.find('|', at);
            std::string number(line.substr(at, end == std::string_view::npos ? 0 : end - at));
            char* stop = nullptr;
            value = std::strtod(number.c_str(), &stop);
            ok = !number.empty() && stop != nullptr && *stop == '\0' && end == line.size() - 2;
        }
    }
    if (!ok) {
        std::string text(line);
        logPrint(0,
                 "*%s:%d: corrupt fping output, testID: %d, (readBytes: %d, readBuffer: %s, errorCode: %d, "
                 "errorCodeAux: %d, errorMsg: %s, seq: %llu, secs: %llu, usecs: %llu, value: %f): line: %s\n",
                 name, __LINE__, r->testID, static_cast<int>(text.size()), text.c_str(), code, aux, message.c_str(),
                 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(sec),
                 static_cast<unsigned long long>(usec), value, text.c_str());
        return;
    }
    uint64_t timestamp = sec * 1000 + usec / 1000;
    for (PingProbe& probe : r->table) {
        if (!probe.active || probe.sequence != seq) continue;
        probe.active = false;
        r->active--;
        if (value < static_cast<double>(r->timeout) * 1000.0) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f", value);
            results->push_back(PingResult{code + 100, code == 0 ? 0 : aux, code == 0 ? "" : message, text, true, seq,
                                          timestamp, false});
        } else {
            results->push_back(PingResult{PING_TIME_OUT, 0, "Time out", "0.0", true, seq, timestamp, false});
        }
    }
}

void handleErrorLine(PingLineReader* r, std::string_view line, std::vector<PingResult>* results) {
    const char* name = "runPingCommand";
    std::string text(line);
    struct Match {
        const char* needle;
        int code;
        const char* message;
        bool verbose;
    };
    static const Match matches[] = {
        {"duplicate", PING_DUPLICATE, "ICMP duplicate packet received", false},
        {"too short", PING_TOO_SHORT, "ICMP too short packet received", false},
        {"address not found", PING_HOST_NOT_FOUND, "host not found", true},
        {"Network is unreachable", PING_NETWORK_UNREACHABLE, "Network is unreachable", true},
        {"sh: 1:", PING_COMMAND_NOT_FOUND, "ping command not found", false},
        {"Cannot fork", PING_CANNOT_FORK, "ping command cannot fork", false},
        {"Message too long", PING_MESSAGE_TOO_LONG, "Message too long (check MTU)", false},
    };
    for (const Match& m : matches) {
        if (text.find(m.needle) == std::string::npos) continue;
        if (m.code != PING_DUPLICATE) {
            logPrint(m.verbose ? LOG_LEVEL_VERBOSE : 0, "*%s: line: %s\n", name, text.c_str());
            r->restart = true;
        }
        results->push_back(errorResult(m.code, m.message));
        return;
    }
    r->restart = true;
    size_t error = text.find("ERROR: ");
    if (error != std::string::npos) {
        logPrint(0, "*%s: line: %s\n", name, text.c_str());
        results->push_back(errorResult(PING_TOOL_ERROR, text.substr(error + 7)));
        return;
    }
    logPrint(0, "*%s: unknown error line: \"%s\"\n", name, text.c_str());
    results->push_back(errorResult(PING_UNKNOWN_ERROR, text));
}

}  // namespace

// ---- Lines.

void pingLineReaderInit(PingLineReader* reader, int timeout, int testID, const char* target) {
    reader->timeout = timeout < 1 ? 1 : timeout;
    reader->table.assign(static_cast<size_t>(reader->timeout) + 6, PingProbe{0, 0, 0, false});
    reader->active = 0;
    reader->next = 0;
    reader->pingIP[0] = '\0';
    reader->pingIPValid = false;
    reader->restart = false;
    reader->partial.clear();
    reader->testID = testID;
    reader->target = target != nullptr ? target : "";
}

void pingHandleLine(PingLineReader* r, std::string_view line, std::vector<PingResult>* results) {
    const char* name = "runPingCommand";
    if (line.empty()) return;
    if (line.substr(0, 4) == "{ip:") {
        std::string_view rest = line.substr(4);
        while (!rest.empty() && rest.front() == '}') rest.remove_prefix(1);
        std::string address(rest.substr(0, rest.find('}')));
        if (address.size() < sizeof r->pingIP &&
            (isAddressLiteral(address.c_str(), AF_INET) || isAddressLiteral(address.c_str(), AF_INET6))) {
            (void)Strncpy(r->pingIP, address.c_str(), sizeof r->pingIP, name);  // its length is checked above
            r->pingIPValid = true;
            logPrint(LOG_LEVEL_VERBOSE, "%s: ping %s (testID: %d): pingIP: %s\n", name, r->target.c_str(), r->testID,
                     r->pingIP);
        } else {
            r->pingIPValid = false;
            logPrint(LOG_LEVEL_VERBOSE, "*%s: ping %s (testID: %d): invalid pingIP: %s\n", name, r->target.c_str(),
                     r->testID, address.c_str());
        }
        return;
    }
    if (line.substr(0, 4) == "{|0|" && endsWithBar(line)) return handleProbeLine(r, line, results);
    if (line.substr(0, 4) == "{|1|" && endsWithBar(line)) return handleReplyLine(r, line, results);
    if (line.substr(0, 3) == "{|.") return;
    handleErrorLine(r, line, results);
}

void pingHandleRead(PingLineReader* reader, std::string_view data, std::vector<PingResult>* results) {
    reader->partial.append(data);
    size_t start = 0;
    size_t end;
    std::string text;
    text.swap(reader->partial);
    while ((end = text.find('\n', start)) != std::string::npos) {
        pingHandleLine(reader, std::string_view(text).substr(start, end - start), results);
        start = end + 1;
    }
    reader->partial = text.substr(start);
}

// ---- Options.

namespace {

void resetPingOptions(pingOptions_t* o) {
    std::free(o->target);
    std::free(o->interfaceType);
    *o = pingOptions_t{};
    o->testId = 1;
    o->interval = DEFAULT_INTERVAL;
    o->timeout = DEFAULT_TIMEOUT;
    o->dataSize = DEFAULT_DATA_SIZE;
    o->tos = -1;
    o->pingRestart = 1;
    o->pingRestartAlways = 1;
    o->restartInterval = DEFAULT_RESTART_INTERVAL;
}

}  // namespace

int getPingOptions(pingOptions_t* o, const char* testJsonString) {
    const char* name = "getPingOptions";
    resetPingOptions(o);
    json_error_t error;
    json_t* root = json_loads(testJsonString != nullptr ? testJsonString : "", 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text,
                 testJsonString != nullptr ? testJsonString : "");
        return 1;
    }
    int result = 1;
    if (!json_is_object(root)) {
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, testJsonString);
    } else {
        result = getPingOptionsOf(o, root);
    }
    json_decref(root);
    return result;
}

int getPingOptionsOf(pingOptions_t* o, const json_t* root) {
    const char* name = "getPingOptions";
    resetPingOptions(o);
    if (!json_is_object(root)) {
        // The value has no text of its own: its encoding stands in.
        char* text = root != nullptr ? json_dumps(root, JSON_ENCODE_ANY | JSON_COMPACT) : nullptr;
        logPrint(0, "*%s: testJsonString \"%s\" is not a json object\n", name, text != nullptr ? text : "");
        std::free(text);
        return 1;
    }
    int result = 0;
    TestCounters counters;
    PingNumbers n{DEFAULT_INTERVAL, DEFAULT_TIMEOUT, DEFAULT_DATA_SIZE, -1, DEFAULT_RESTART_INTERVAL, 0, 1, 1};
    readIntegerMember(root, "qv_test_id", &counters.testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "count", &counters.count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &counters.lastSequence, "*%s: last_sequence value is not an integer\n",
                      name);
    readIntegerMember(root, "timeout", &n.timeout, "*%s: timeout value is not an integer\n", name);
    readIntegerMember(root, "data_size", &n.dataSize, "*%s: data_size value is not an integer\n", name);
    readBooleanMember(root, "dont_fragment", &n.dontFragment, "*%s: df value is not boolean\n", name);
    readIntegerMember(root, "tos", &n.tos, "*%s: tos value is not an integer\n", name);
    readBooleanMember(root, "force_ipv6", &o->forceIpv6, "*%s: force_ipv6 value is not boolean\n", name);
    readBooleanMember(root, "ping_restart", &n.pingRestart, "*%s: ping_restart value is not boolean\n", name);
    readBooleanMember(root, "ping_restart_always", &n.pingRestartAlways, "*%s: ping_restart_always value is not boolean\n",
                name);
    readIntegerMember(root, "restart_interval", &n.restartInterval, "*%s: restart_interval value is not an integer\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not boolean\n", name);
    json_t* target = json_object_get(root, "target");
    if (target != nullptr && !json_is_null(target) && getStringOption(&o->target, "target", target) != 0) {
        logPrint(0, "*%s: getStringOption failed\n", name);
        result = 1;
    }
    readInterfaceType(root, &o->interfaceType);

    if (!boundNumbers(&n)) result = 1;
    if (!storeTestCounters(counters, &o->testId, &o->count, &o->sequence)) result = 1;
    o->interval = static_cast<int>(n.interval);
    o->timeout = static_cast<int>(n.timeout);
    o->dataSize = static_cast<int>(n.dataSize);
    o->dontFragment = n.dontFragment;
    o->tos = static_cast<int>(n.tos < -1 ? -1 : n.tos);
    o->pingRestart = n.pingRestart;
    o->pingRestartAlways = n.pingRestartAlways;
    o->restartInterval = static_cast<int>(n.restartInterval);
    o->gateway = o->target != nullptr && std::strcmp(o->target, PING_GATEWAY_TARGET) == 0;
    return result;
}

void freePingOptions(pingOptions_t* options) {
    if (options == nullptr) return;
    std::free(options->target);
    std::free(options->interfaceType);
    std::free(options);
}

int isPingTarget(const char* text) {
    if (text == nullptr) return 0;
    size_t length = std::strlen(text);
    if (length < 1 || length > 253 || text[0] == '-') return 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == ':' || c == '%' || c == '-';
        if (!allowed) return 0;
    }
    return 1;
}

// ---- The tool's command.

int setPingCommandV(std::vector<std::string>* v, pingOptions_t* o, int sequence, GlobalThreadState* globalThreadState) {
    const char* name = "setPingCommandV";
    if (v == nullptr) {
        logPrint(0, "*%s: ping command array NULL\n", name);
        return 1;
    }
    v->clear();
    if (!commandTargetUsable(o->target, name)) return -1;
    v->push_back(access(PING_TOOL, F_OK) == 0 ? PING_TOOL : PING_TOOL_FALLBACK);
    v->push_back("-l");
    v->push_back("-i");
    v->push_back(std::to_string(static_cast<long long>(o->interval) * 1000));
    v->push_back("-b");
    v->push_back(std::to_string(o->dataSize));
    if (sequence != 0) {
        v->push_back("-w");
        v->push_back(std::to_string(sequence));
    }
    if (o->dontFragment != 0) v->push_back("-M");
    if (o->tos >= 0) {
        v->push_back("-O");
        v->push_back(std::to_string(o->tos));
    }
    if (o->forceIpv6 != 0) v->push_back("-6");
    v->push_back("-A");
    v->push_back("-Q");
    v->push_back(std::to_string(o->restartInterval / 1000 + 10));
    if (getIsWirelessAgent(globalThreadState) == 1) {
        char interface[INTERFACE_NAME_SIZE] = "";
        if (o->interfaceType == nullptr) {
            if (getTestInterfaceNameIP(interface, nullptr, 0, globalThreadState) != 0) {
                logPrint(0, "*%s: getTestInterfaceNameIP failed\n", name);
                interface[0] = '\0';
            }
        } else if (std::strcmp(o->interfaceType, "wireless") == 0) {
            (void)Strncpy(interface, "wlan0", sizeof interface, name);  // a constant that fits
        } else if (std::strcmp(o->interfaceType, "wired") == 0) {
            (void)Strncpy(interface, "eth0", sizeof interface, name);  // a constant that fits
        } else {
            logPrint(0, "*%s: Testing interface type \"%s\" not supported\n", name, o->interfaceType);
        }
        if (interface[0] != '\0') {
            v->push_back("-I");
            v->push_back(interface);
        }
    }
    if (o->gateway != 0) {
        char gateway[GATEWAY_ADDRESS_SIZE] = "";
        if (getPingGateway(gateway, o, globalThreadState) != 0 || gateway[0] == '\0') {
            logPrint(0, "%s: getPingGateway failed (gateway: \"%s\")\n", name, gateway);
            v->clear();
            return 2;
        }
        (void)Strncpy(o->gatewayAddress, gateway, sizeof o->gatewayAddress, name);  // same size
        v->push_back(gateway);
    } else {
        v->push_back(o->target);
    }
    if (v->size() >= PING_COMMAND_ENTRIES) {
        logPrint(0, "*%s: ping command has too many arguments (> %d).\n", name, static_cast<int>(PING_COMMAND_ENTRIES));
        v->clear();
        return 1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d) pingCommand:\n", name, o->testId);
    for (size_t i = 0; i < v->size(); i++) {
        logPrint(LOG_LEVEL_VERBOSE, "pingCommandV[%d]: %s\n", static_cast<int>(i), (*v)[i].c_str());
    }
    return 0;
}

int changePingCommandV(std::vector<std::string>* pingCommandV, int* interval, int* timeout, pingOptions_t* o,
                       TestStateListNode* node) {
    (void)pingCommandV;  // rebuilt from the options before the tool starts again
    TestOptionsChange change{"changePingCommandV"};
    const char* name = change.name;
    change.apply = [&](const json_t* root) {
        PingNumbers n{o->interval,        o->timeout,      o->dataSize,    o->tos,
                      o->restartInterval, o->dontFragment, o->pingRestart, o->pingRestartAlways};
        readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
        readIntegerMember(root, "timeout", &n.timeout, "*%s: timeout value is not an integer\n", name);
        readIntegerMember(root, "data_size", &n.dataSize, "*%s: date_size value is not an integer\n", name);
        readBooleanMember(root, "dont_fragment", &n.dontFragment, "*%s: df value is not boolean\n", name);
        readIntegerMember(root, "tos", &n.tos, "*%s: tos value is not an integer\n", name);
        readBooleanMember(root, "ping_restart", &n.pingRestart, "*%s: ping_restart value is not boolean\n", name);
        readBooleanMember(root, "ping_restart_always", &n.pingRestartAlways,
                          "*%s: ping_restart_always value is not boolean\n", name);
        readIntegerMember(root, "restart_interval", &n.restartInterval,
                          "*%s: restart_interval value is not an integer\n", name);
        int result = storeIfInBounds(name, boundNumbers(&n), [&] {
            o->interval = static_cast<int>(n.interval);
            o->timeout = static_cast<int>(n.timeout);
            o->dataSize = static_cast<int>(n.dataSize);
            o->tos = static_cast<int>(n.tos < -1 ? -1 : n.tos);
            o->dontFragment = n.dontFragment;
            o->pingRestart = n.pingRestart;
            o->pingRestartAlways = n.pingRestartAlways;
            o->restartInterval = static_cast<int>(n.restartInterval);
        });
        json_t* target = json_object_get(root, "target");
        char* newTarget = nullptr;
        if (target != nullptr && json_is_string(target) && getStringOption(&newTarget, "target", target) == 0 &&
            newTarget != nullptr) {
            std::free(o->target);
            o->target = newTarget;
            o->gateway = std::strcmp(o->target, PING_GATEWAY_TARGET) == 0;
        }
        *interval = o->interval;
        *timeout = o->timeout;
        return result;
    };
    return changeTestOptions(node, change);
}

// ---- Gateway and name checks.

int getPingGateway(char* address, pingOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "getPingGateway";
    address[0] = '\0';
    if (o->interfaceType == nullptr) return 0;
    char interface[INTERFACE_NAME_SIZE] = "";
    InterfaceInfo slots[INTERFACE_NUM_MAX];
    if (copyInterfaceTable(slots, globalThreadState, name, __LINE__) == INTERFACE_TABLE_NOT_READ) return 1;
    for (const InterfaceInfo& slot : slots) {
        if (slot.name[0] == '\0') continue;
        bool wired =
            std::strcmp(slot.type, INTERFACE_TYPE_GIGABIT) == 0 || std::strcmp(slot.type, INTERFACE_TYPE_10_100) == 0;
        bool wireless = std::strcmp(slot.type, INTERFACE_TYPE_WIRELESS) == 0;
        if ((std::strcmp(o->interfaceType, "wired") == 0 && wired) ||
            (std::strcmp(o->interfaceType, "wireless") == 0 && wireless)) {
            std::snprintf(interface, sizeof interface, "%s", slot.name);
            break;
        }
    }
    if (interface[0] == '\0') return 0;
    int dhcp = 0;
    if (getDHCP(&dhcp, interface) != 0) logPrint(0, "*%s: getDHCP failed for interface \"%s\"\n", name, interface);
    char gateway[INTERFACE_IP_SIZE] = "";
    if (getGateway(gateway, interface, dhcp, o->forceIpv6 != 0 ? AF_INET6 : 0) != 0) {
        logPrint(0, "*%s:%d: getGateway failed for interface \"%s\"\n", name, __LINE__, interface);
        return 1;
    }
    return Strncpy(address, gateway, GATEWAY_ADDRESS_SIZE, name) == 0 ? 0 : 1;
}

int checkHostnameIP(const char* target, const char* address, const std::function<bool()>& stop) {
    const char* name = "checkHostnameIP";
    addrinfo hints{};
    bool v6 = isAddressLiteral(address, AF_INET6);
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_RAW;
    hints.ai_protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    addrinfo* result = nullptr;
    int lookupErrno = 0;
    int rc = lookupAddresses(target, nullptr, hints, &result, &lookupErrno, stop);
    if (rc == SERVER_LOOKUP_STOPPED) return CHECK_HOSTNAME_STOPPED;
    if (rc != 0) {
        logPrint(0, "*%s: getaddrinfo failed: %s: %s\n", name, target, gai_strerror(rc));
        return -1;
    }
    int found = 0;
    for (addrinfo* a = result; a != nullptr && found == 0; a = a->ai_next) {
        char host[46];
        rc = getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            logPrint(0, "*%s: getnameinfo failed: %s %s\n", name, target, gai_strerror(rc));
            continue;
        }
        if (std::strcmp(host, address) == 0) found = 1;
    }
    freeaddrinfo(result);
    return found;
}

// ---- Results.

int sendPingResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, int code, int aux, const char* message) {
    return sendTestResult(outputBuffer,
                          TestResult{{TEST_TYPE_PING, testID, agentID, sequence, timestamp}, value,
                                     code == PING_RESULT_OK, code, message, &aux},
                          ResultLog{"sendPingResultCommand"});
}

// ---- Running the tool.

namespace {

struct RunContext {
    pingOptions_t* o;
    TestStateListNode* node;
    int agentID;
    int* sequence;
    unsigned char* stop;
    SharedBuffer* outputBuffer;
    int* lastResultCode;
    char* errorText;
    GlobalThreadState* g;
};

// Sends one result and counts it; true when the count is reached.
bool emit(RunContext* c, const PingResult& r) {
    // A probe's number goes on from the executor's count and, like it, stops at INT_MAX.
    int sequence = r.ofProbe ? static_cast<int>(std::min<uint64_t>(r.sequence, INT_MAX)) : *c->sequence;
    uint64_t timestamp = r.ofProbe ? r.timestamp : getEpoch();
    if (c->o->verificationMode == 0 &&
        sendPingResultCommand(c->outputBuffer, c->o->testId, c->agentID, sequence, timestamp, r.value.c_str(), r.code,
                              r.aux, r.message.c_str()) != 0) {
        logPrint(0, "*%s:%d: sendPingResultCommand failed\n", "runPingCommand", __LINE__);
    }
    if (c->lastResultCode != nullptr) *c->lastResultCode = r.code;
    if (c->errorText != nullptr) std::snprintf(c->errorText, PING_ERROR_TEXT_SIZE, "%s", r.message.c_str());
    if (*c->sequence < INT_MAX) (*c->sequence)++;
    if (c->o->count > 0 && *c->sequence >= c->o->count) {
        *c->stop = 1;
        return true;
    }
    return false;
}

bool testMustStop(RunContext* c) {
    if (c->o->verificationMode != 0) return false;
    if (getGlobalThreadState(c->g) == 1 || getTestState(c->node) == STATE_STOPPED) {
        *c->stop = 1;
        return true;
    }
    return false;
}

enum class Check { Go, End };

// Before each run of the tool: a stop, an options change, the pauses and the interface.
Check checkTest(RunContext* c) {
    const char* name = "runPingCommand";
    if (c->o->verificationMode != 0) return Check::Go;
    if (testMustStop(c)) return Check::End;
    if (getTestChangeOptions(c->node) == 1) {
        int interval = 0, timeout = 0;
        if (changePingCommandV(nullptr, &interval, &timeout, c->o, c->node) != 0) {
            logPrint(0, "*%s:%d: changePingCommandV failed\n", name, __LINE__);
        }
        if (sendStateCommand(c->outputBuffer, TEST_TYPE_PING, c->o->testId, STATE_OPTIONS_CHANGED, c->agentID, c->o) !=
            0) {
            logPrint(0, "*%s:%d: sendStateCommand failed\n", name, __LINE__);
        }
        sleepInterval(c->o->interval, c->node, c->g);
        return Check::End;
    }
    int pauseAll = getGlobalTestStatePauseAll(c->g);
    if (pauseAll < 0)
        logPrint(0, "*%s: getGlobalTestStatePauseAll failed (globalTestStateSched: %d)\n", name, pauseAll);
    bool requester = false;
    if (pauseAll == STATE_PAUSE) {
        // The test that asked the others to pause runs on.
        requester = testAsksOthersToPause(c->node) == 1;
    }
    if ((pauseAll == STATE_PAUSE && !requester) || getTestState(c->node) == STATE_PAUSE ||
        getTestHoppingProfileState(c->node) == STATE_PAUSE || isTestInterfaceDown(c->node, c->g) == 1) {
        sleepInterval(c->o->interval, c->node, c->g);
        return Check::End;
    }
    return Check::Go;
}

}  // namespace

int runPingCommand(pingOptions_t* o, TestStateListNode* node, int agentID, int* sequence, unsigned char* stop,
                   std::vector<std::string>* pingCommandV, SharedBuffer* outputBuffer, int* lastResultCode,
                   char* errorText, GlobalThreadState* globalThreadState) {
    const char* name = "runPingCommand";
    RunContext c{o, node, agentID, sequence, stop, outputBuffer, lastResultCode, errorText, globalThreadState};
    PingLineReader reader;
    pingLineReaderInit(&reader, o->timeout, o->testId, o->target);

    ChildProcess child;
    if (childStart(&child, *pingCommandV, true) != 0) {
        logPrint(0, "executePing: fork failed. Exiting...\n");
        exitOnFailure(name, __LINE__);
    }
    if (child.execError != 0) {
        // The tool could not be run: the server learns why, once per interval.
        emit(&c, errorResult(PING_COMMAND_NOT_FOUND, "ping command not found"));
        childRelease(&child);
        if (*stop == 0) sleepInterval(o->interval, node, globalThreadState);
        return 0;
    }
    uint64_t start = getMonotonicMs();
    uint64_t lastCheck = start;
    bool restart = false;
    while (!restart && *stop == 0) {
        if (checkTest(&c) == Check::End) break;
        // Wait for output at most `timeout` seconds, in 1-s slices.
        bool readable = false;
        for (int slice = 0; slice < o->timeout && !readable; slice++) {
            pollfd pfd{child.output, POLLIN, 0};
            int rc = poll(&pfd, 1, 1000);
            if (rc < 0 && errno == EINTR) {
                logPrint(0, "*executePing: select() error (errno == EINTR). Continuing...\n");
                continue;
            }
            if (rc < 0) {
                char text[PING_ERROR_TEXT_SIZE];
                std::snprintf(text, sizeof text, "%s", std::strerror(errno));
                logPrint(0, "*executePing: select() error\n");
                if (!emit(&c, PingResult{PING_SELECT_FAILED, 0, text, "0.0", false, 0, 0, true})) {
                    sleepInterval(o->interval, node, globalThreadState);
                }
                restart = true;
                break;
            }
            readable = rc > 0;
            if (!readable && testMustStop(&c)) break;
        }
        if (restart || *stop != 0) break;
        if (readable) {
            char buffer[PING_READ_SIZE];
            ssize_t n = read(child.output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                logPrint(0, n < 0 ? "*executePing: read failed\n" : "*executePing: read EOF\n");
                std::vector<PingResult> results;
                if (!reader.partial.empty()) pingHandleRead(&reader, "\n", &results);
                for (const PingResult& r : results) {
                    if (emit(&c, r)) break;
                }
                if (*stop == 0) sleepInterval(o->interval, node, globalThreadState);
                break;
            }
            std::vector<PingResult> results;
            pingHandleRead(&reader, std::string_view(buffer, static_cast<size_t>(n)), &results);
            for (const PingResult& r : results) {
                if (emit(&c, r)) break;
                if (r.errorLine) {
                    sleepInterval(o->interval, node, globalThreadState);
                    if (testMustStop(&c)) break;
                }
            }
            if (*stop != 0) break;
        }
        // The periodic restart.
        uint64_t now = getMonotonicMs();
        long long intervalMs = static_cast<long long>(o->interval) * 1000;
        long long restartAfter = o->restartInterval > intervalMs ? o->restartInterval : 3 * intervalMs;
        if (o->pingRestartAlways != 0 && static_cast<long long>(now - start) > restartAfter) break;
        // A name that no longer resolves to the pinged address, or a changed gateway, restarts the tool.
        bool ipv4Literal = o->target != nullptr && isAddressLiteral(o->target, AF_INET);
        if (!ipv4Literal && o->pingRestart != 0 && reader.pingIPValid) {
            if (static_cast<long long>(now - lastCheck) > o->restartInterval) {
                // The test's stop or the agent's abandons the lookup.
                int found = checkHostnameIP(o->target, reader.pingIP, [&c, globalThreadState, name] {
                    return testMustStop(&c) || agentIsStopping(globalThreadState, name);
                });
                if (found == CHECK_HOSTNAME_STOPPED) {
                    *stop = 1;
                    break;
                }
                if (found == -1) {
                    logPrint(0, "*%s: checkHostnameIP failed\n", name);
                } else if (found == 0) {
                    logPrint(LOG_LEVEL_VERBOSE,
                             "%s: ping %s (testID: %d): pingIP %s not found in resolving target. Restarting ping "
                             "process\n",
                             name, o->target, o->testId, reader.pingIP);
                    break;
                } else {
                    lastCheck = now;
                }
            }
        } else if (o->gateway != 0) {
            char gateway[GATEWAY_ADDRESS_SIZE] = "";
            if (getPingGateway(gateway, o, globalThreadState) != 0) {
                logPrint(0, "%s: getPingGateway failed (currentGateway: \"%s\")\n", name, gateway);
            } else if (std::strcmp(gateway, o->gatewayAddress) != 0) {
                break;
            }
        }
        if (reader.restart) restart = true;
    }
    pid_t pid = child.pid;
    childRelease(&child);
    logPrint(LOG_LEVEL_VERBOSE, "%s: process (pingPid: %d) exited with code %d\n", name, static_cast<int>(pid),
             child.status);
    return 0;
}

// ---- The executor.

int executePing(TestThreadData* data) {
    const char* name = "executePing";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_PING);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getPingOptionsOf, getPingOptions,
                                         "*executePing: malloc failed. Exiting...\n", "*%s: Invalid options\n", &valid);

    std::vector<std::string> pingCommandV;
    pingCommandV.reserve(PING_COMMAND_ENTRIES);
    int sequence = options->sequence;
    int interval = options->interval;
    int timeout = options->timeout;
    cycle.applyChange = [&] {
        int rc = changePingCommandV(&pingCommandV, &interval, &timeout, options, data->node);
        if (rc != 0) logPrint(0, "*%s:%d: changePingCommandV failed\n", name, __LINE__);
        return rc;
    };
    if (globalState == 1) cycle.stop = 1;

    while (cycle.stop == 0) {
        executorPauseAllWait(&cycle);
        if (cycle.stop != 0) break;
        executorLocalWait(&cycle);
        if (cycle.stop != 0) break;
        executorReportRunning(&cycle);
        {
            LockGuard guard(&data->node->lock, LockMode::Write, name, __LINE__, LOCK_SILENT);
            if (guard.held()) options->sequence = sequence;
        }
        int code = 0;
        const char* message = nullptr;
        int built = valid ? setPingCommandV(&pingCommandV, options, sequence, g) : 0;
        if (!valid) {
            code = PING_OPTIONS_INVALID;
            message = "Ping options invalid";
        } else if (built == 2) {
            code = PING_GATEWAY_NOT_FOUND;
            message = "Interface gateway not found";
        } else if (built != 0) {
            logPrint(0, "*%s:%d: setPingCommandV failed\n", name, __LINE__);
            code = PING_SET_COMMAND_FAILED;
            message = "Ping set command failed";
        } else if (options->adHoc != 0 && isTestInterfaceDown(data->node, g) == 1) {
            code = PING_INTERFACE_DOWN;
            message = "Ping test interface disconnected";
        }
        if (code == 0) {
            int lastResultCode = 0;
            runPingCommand(options, data->node, cycle.agentID, &sequence, &cycle.stop, &pingCommandV,
                           data->outputBuffer, &lastResultCode, nullptr, g);
            continue;
        }
        if (sendPingResultCommand(data->outputBuffer, options->testId, cycle.agentID, sequence, getEpoch(), "0.0", code,
                                  0, message) != 0) {
            logPrint(0, "*%s:%d: sendPingResultCommand failed\n", name, __LINE__);
        }
        if (sequence < INT_MAX) sequence++;
        if (options->count > 0 && sequence >= options->count) break;
        executorSleep(&cycle, options->interval);
    }
    pingCommandV.clear();
    void* record = executorEnd(&cycle);
    freePingOptions(static_cast<pingOptions_t*>(record));
    return 0;
}
