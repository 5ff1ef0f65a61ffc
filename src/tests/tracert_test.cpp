#include "tests/tracert_test.h"

#include <arpa/inet.h>
#include <poll.h>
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
#include "interfaces/tool_output.h"
#include "tests/ping_test.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_HOP_TIMEOUT = 2;
constexpr int DEFAULT_QUERIES = 3;
constexpr int RUN_LIMIT_EXTRA = 60;
constexpr int KILLED_STATUS = 128 + 9;  // the run limit's wrapper after SIGKILL
constexpr size_t PREVIOUS_FIELD_MAX = 127;
constexpr size_t MESSAGE_LIMIT = 32767;

// The members of a test command that both the parser and the change handler take.
struct TracertNumbers {
    long long interval, hopTimeout, hopMax, queries, type, tos;
    long long mtuDiscover;
};

// The defaults for numbers outside their bounds; false when a value is beyond what is accepted.
bool boundNumbers(TracertNumbers* n) {
    if (n->interval <= 0) n->interval = DEFAULT_INTERVAL;
    if (n->hopTimeout <= 0) n->hopTimeout = DEFAULT_HOP_TIMEOUT;
    if (n->hopMax < 1 || n->hopMax > TRACERT_HOPS_MAX) n->hopMax = TRACERT_HOPS_MAX;
    if (n->queries < 1 || n->queries > TRACERT_QUERIES_MAX) n->queries = DEFAULT_QUERIES;
    if (n->type <= 0 || n->type > INT_MAX) n->type = 1;
    if (n->tos < -1) n->tos = -1;
    // traceroute takes any number for -t and keeps its low 8 bits: a larger one is refused.
    return n->interval <= TRACERT_INTERVAL_MAX && n->hopTimeout <= TRACERT_HOP_TIMEOUT_MAX &&
           n->tos <= TRACERT_TOS_MAX;
}

void readNumbers(const json_t* root, TracertNumbers* n, const char* name) {
    readIntegerMember(root, "interval", &n->interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "hop_timeout", &n->hopTimeout, "*%s: hop_timeout value is not an integer\n", name);
    readIntegerMember(root, "hop_max", &n->hopMax, "*%s: hop_max value is not an integer\n", name);
    readIntegerMember(root, "hop_queries", &n->queries, "*%s: hop_queries value is not an integer\n", name);
    readIntegerMember(root, "traceroute_type", &n->type, "*%s: traceroute_type value is not an integer\n", name);
    readIntegerMember(root, "mtu_discover", &n->mtuDiscover, "*%s: mtu value is not an integer\n", name);
    readIntegerMember(root, "tos", &n->tos, "*%s: tos value is not an integer\n", name);
}

void storeNumbers(tracertOptions_t* o, const TracertNumbers& n) {
    o->interval = static_cast<int>(n.interval);
    o->hopTimeout = static_cast<int>(n.hopTimeout);
    o->hopMax = static_cast<int>(n.hopMax);
    o->hopQueries = static_cast<int>(n.queries);
    o->tracerouteType = static_cast<int>(n.type);
    o->mtuDiscover = n.mtuDiscover != 0 ? 1 : 0;
    o->tos = static_cast<int>(n.tos);
}

int boundedQueries(int queries) {
    return queries < 1 ? 1 : (queries > TRACERT_QUERIES_MAX ? TRACERT_QUERIES_MAX : queries);
}

void copyText(char* destination, size_t size, std::string_view text) {
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

}  // namespace

// ---- Options.

int getTracertOptions(tracertOptions_t* o, const char* testJsonString) {
    const char* name = "getTracertOptions";
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, testJsonString != nullptr ? testJsonString : "");
    json_error_t error;
    json_t* root = json_loads(testJsonString != nullptr ? testJsonString : "", 0, &error);
    if (root == nullptr) {
        getTracertOptionsOf(o, nullptr);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text,
                 testJsonString != nullptr ? testJsonString : "");
        return 1;
    }
    int result = getTracertOptionsOf(o, root);
    json_decref(root);
    return result;
}

int getTracertOptionsOf(tracertOptions_t* o, const json_t* root) {
    const char* name = "getTracertOptions";
    *o = tracertOptions_t{};
    TracertNumbers n{DEFAULT_INTERVAL, DEFAULT_HOP_TIMEOUT, TRACERT_HOPS_MAX, DEFAULT_QUERIES, 1, -1, 1};
    TestCounters counters;
    long long port = -1;
    o->port = -1;
    storeNumbers(o, n);
    o->testId = 1;
    if (!json_is_object(root)) {
        if (root != nullptr) logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    readIntegerMember(root, "qv_test_id", &counters.testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "count", &counters.count, "*%s: count value is not an integer\n", name);
    readIntegerMember(root, "last_sequence", &counters.lastSequence, "*%s: last_sequence value is not an integer\n",
                      name);
    readIntegerMember(root, "port", &port, "*%s: port value is not an integer\n", name);
    readNumbers(root, &n, name);
    unsigned char adHoc = 0;
    json_t* adHocMember = json_object_get(root, "ad_hoc");
    readBooleanMember(root, "ad_hoc", &adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    if (adHocMember != nullptr && json_is_boolean(adHocMember)) {
        o->adHoc = adHoc;
        o->scheduled = adHoc != 0 ? 0 : 1;
    }
    json_t* target = json_object_get(root, "target");
    if (target != nullptr) {
        char* copy = nullptr;
        if (getStringOption(&copy, "target", target) != 0) {
            logPrint(0, "*%s: getStringOption failed\n", name);
        } else if (copy != nullptr && copy[0] == '\0') {
            std::free(copy);
        } else {
            o->target = copy;
        }
    }
    readInterfaceType(root, &o->interfaceType);
    int result = boundNumbers(&n) ? 0 : 1;
    storeNumbers(o, n);
    if (!storeTestCounters(counters, &o->testId, &o->count, &o->sequence)) result = 1;
    if (port < -1) port = -1;
    // Likewise for -p and the low 16 bits.
    if (port > TRACERT_PORT_MAX) {
        logPrint(0, "*%s: port (%lld) > %d\n", name, port, TRACERT_PORT_MAX);
        port = -1;
        result = 1;
    }
    o->port = static_cast<int>(port);
    return result;
}

void freeTracertOptions(tracertOptions_t* o) {
    if (o == nullptr) return;
    std::free(o->target);
    std::free(o->interfaceType);
    std::free(o);
}

long long tracertRunLimit(const tracertOptions_t* o) {
    return static_cast<long long>(o->hopTimeout) * o->hopMax * o->hopQueries + RUN_LIMIT_EXTRA;
}

// ---- The command.

std::string tracertCommandText(const std::vector<std::string>& command) {
    // timeout -s 9 -k 5 N tool target, then the pieces, each written as " <piece> ".
    constexpr size_t LEADING_WORDS = 8;
    std::string text;
    for (size_t i = 0; i < command.size() && i < LEADING_WORDS; ++i) text += command[i] + " ";
    for (size_t i = LEADING_WORDS; i < command.size(); ++i) {
        const std::string& word = command[i];
        bool withValue = word == "-w" || word == "-m" || word == "-q" || word == "-p" || word == "-t" || word == "-i";
        if (withValue && i + 1 < command.size()) {
            text += " " + word + " " + command[i + 1] + " ";
            ++i;
        } else {
            text += " " + word + " ";
        }
    }
    return text + " 2>&1";
}

int setTracertCommand(std::vector<std::string>* command, tracertOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setTracertCommand";
    command->clear();
    if (o->target == nullptr || o->target[0] == '\0') {
        logPrint(0, "*%s: target is empty\n", name);
        return -1;
    }
    if (isPingTarget(o->target) == 0) {
        logPrint(0, "*%s: target \"%s\" is not a host name or an address\n", name, o->target);
        return -1;
    }
    std::vector<std::string> v = {"timeout", "-s", "9", "-k", "5", std::to_string(tracertRunLimit(o))};
    v.push_back(fileExists(TRACERT_TOOL) ? TRACERT_TOOL : TRACERT_TOOL_FALLBACK);
    v.push_back(o->target);
    auto option = [&v](const char* word, int value) {
        v.push_back(word);
        v.push_back(std::to_string(value));
    };
    if (o->hopTimeout > 0) option("-w", o->hopTimeout);
    if (o->hopMax > 0) option("-m", o->hopMax);
    if (o->hopQueries > 0) option("-q", o->hopQueries);
    v.push_back(o->tracerouteType == 2 ? "-I" : (o->tracerouteType == 3 ? "-T" : "--udp"));
    if (o->port >= 0 && o->tracerouteType != 2) option("-p", o->port);
    if (o->mtuDiscover != 0) v.push_back("--mtu");
    if (o->tos >= 0) option("-t", o->tos);
    char piece[TRACERT_LINE_MAX + 1] = "";
    if (addInterfaceNameOption(piece, sizeof piece, "-i", 3, o->interfaceType, AF_INET, globalThreadState) != 0) {
        logPrint(0, "*%s: addInterfaceNameOption failed\n", name);
    }
    std::vector<std::string> interface = blankFields(piece);
    if (interface.size() == 2) v.insert(v.end(), interface.begin(), interface.end());
    std::string text = tracertCommandText(v);
    if (text.size() > TRACERT_LINE_MAX) {
        logPrint(0, "*%s: command line too long (%zu > %zu): %s\n", name, text.size(), TRACERT_LINE_MAX,
                 text.c_str());
        return -1;
    }
    *command = std::move(v);
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d) tracertCommand: %s\n", name, o->testId, text.c_str());
    return 0;
}

int changeTracertCommand(std::vector<std::string>* command, int* interval, int* hopTimeout, int* hopMax,
                         int* queries, tracertOptions_t* o, TestStateListNode* node,
                         GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeTracertCommand"};
    const char* name = change.name;
    change.apply = [&](const json_t* root) {
        int result = 0;
        TracertNumbers n{o->interval,       o->hopTimeout, o->hopMax, o->hopQueries,
                         o->tracerouteType, o->tos,        o->mtuDiscover};
        readNumbers(root, &n, name);
        result |= storeIfInBounds(name, boundNumbers(&n), [&] { storeNumbers(o, n); });
        *interval = o->interval;
        *hopTimeout = o->hopTimeout;
        *hopMax = o->hopMax;
        *queries = o->hopQueries;
        return result;
    };
    change.rebuildName = "setTracertCommand";
    change.rebuild = [&] { return setTracertCommand(command, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- Hop lines.

bool isValidIpAddress(const char* text) {
    if (text == nullptr) {
        logPrint(0, "*%s: ipAddress == NULL\n", "isValidIpAddress");
        return false;
    }
    size_t length = std::strlen(text);
    if (length > TRACERT_ADDRESS_SIZE - 1) return false;
    std::string address(text, length);
    if (!address.empty() && address[0] == '(') {
        size_t close = address.find(')');
        if (close == std::string::npos) return false;
        address = address.substr(1, close - 1);
    }
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

int parseTracrtLine(TracertHop* hop, const char* line, int queries) {
    const char* name = "parseTracrtLine";
    queries = boundedQueries(queries);
    std::string_view text(line != nullptr ? line : "");
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // The hop number is the first field when it starts with a digit (else the hop stays 0);
    // digits followed by anything else, or too many of them, make the line corrupt.
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        long long number = 0;
        if (!parseInteger(text.substr(at, end - at), 0, TRACERT_HOP_NUMBER_MAX, &number)) return 0;
        hop->hop = static_cast<int>(number);
        at = end;
    }

    int query = -1;  // index of the current query
    std::string previous;
    bool lastTimeOrStar = false;
    bool lastAddress = false;
    auto startQuery = [&](const char* which) {
        if (query + 2 > queries) {
            logPrint(0, "*%s: queries found%s (%d) > command queries (%d)", name, which, query + 2, queries);
            return false;
        }
        ++query;
        return true;
    };
    for (const std::string& field : blankFields(text.substr(at))) {
        size_t dots = 0;
        for (char c : field) dots += c == '.' ? 1 : 0;
        char* end = nullptr;
        double value = std::strtod(field.c_str(), &end);
        bool number = end != field.c_str() && *end == '\0' && std::isfinite(value) && value != 0;
        if (field[0] == '(' && isValidIpAddress(field.c_str())) {
            if (!startQuery("1")) break;
            size_t close = field.find(')');
            copyText(hop->address[query], TRACERT_ADDRESS_SIZE, std::string_view(field).substr(1, close - 1));
            copyText(hop->host[query], TRACERT_HOST_SIZE, previous);
            lastAddress = true;
            lastTimeOrStar = false;
        } else if (dots < 2 && !isValidIpAddress(field.c_str()) && number) {
            if ((lastTimeOrStar && !lastAddress) || query < 0) {
                if (!startQuery("2")) break;
            }
            hop->rtt[query] = value;
            lastTimeOrStar = true;
            lastAddress = false;
        } else if (field.find('*') != std::string::npos) {
            if (!startQuery("3")) break;
            copyText(hop->address[query], TRACERT_ADDRESS_SIZE, "*");
            lastTimeOrStar = true;
            lastAddress = false;
        } else if (query >= 0 && field.find("F=") != std::string::npos) {
            long long mtu = 0;
            if (!parseInteger(std::string_view(field).substr(field.find("F=") + 2), 0, TRACERT_MTU_MAX, &mtu)) return 0;
            hop->mtu[query] = static_cast<int>(mtu);
        } else if (query >= 0 && field.find('!') != std::string::npos) {
            copyText(hop->errorFlag[query], TRACERT_FLAG_SIZE, field);
        }
        previous = field.substr(0, PREVIOUS_FIELD_MAX);
    }
    return 1;
}

// ---- Results.

int sendTracertResultCommand(SharedBuffer* outputBuffer, int testType, int testID, int agentID, int sequence,
                             uint64_t timestamp, const TracertHop* hops, int queries, int hopCount, int code,
                             const char* message) {
    const char* name = "sendTracertResultCommand";
    queries = boundedQueries(queries);
    static thread_local std::string text;
    text = resultMessageHead(ResultHead{testType, testID, agentID, sequence, timestamp});
    text += ",\"lost\":0,\"value\":[";
    char piece[512];
    auto tooLong = [&]() {
        if (text.size() <= MESSAGE_LIMIT) return false;
        logPrint(0, "*%s message length (%d) > MESSAGE_BUFFER_LENGTH (%d)\n", name, static_cast<int>(text.size()),
                 static_cast<int>(MESSAGE_BUFFER_SIZE));
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", name, 6,
                 static_cast<int>(text.size()), text.c_str());
        return true;
    };
    if (code == TRACERT_RESULT_OK || code == TRACERT_MAX_HOPS) {
        for (int h = 0; h < hopCount && h < TRACERT_HOPS_MAX; ++h) {
            std::snprintf(piece, sizeof piece, "%s{\"%s\":%d,\"%s\":[", h > 0 ? "," : "", "hop", hops[h].hop, "query");
            text += piece;
            for (int q = 0; q < queries; ++q) {
                char* ip = jsonEscapeText(hops[h].address[q]);
                char* host = jsonEscapeText(hops[h].host[q]);
                char* flag = jsonEscapeText(hops[h].errorFlag[q]);
                double rtt = std::isfinite(hops[h].rtt[q]) ? hops[h].rtt[q] : 0.0;
                std::string query = std::string(q > 0 ? "," : "") + "{\"ip\":\"" + (ip != nullptr ? ip : "") +
                                    "\",\"host\":\"" + (host != nullptr ? host : "") + "\",\"rtt\":";
                std::snprintf(piece, sizeof piece, "%.2f,\"mtu\":%d,\"error_message\":\"", rtt, hops[h].mtu[q]);
                query += piece;
                query += std::string(flag != nullptr ? flag : "") + "\"}";
                std::free(ip);
                std::free(host);
                std::free(flag);
                text += query;
                if (tooLong()) return 1;
            }
            text += "]}";
            if (tooLong()) return 1;
        }
    }
    text += "]";
    if (code != TRACERT_RESULT_OK) {
        appendResultErrorOrEmpty(&text, code, message);
    }
    text += "}";
    ResultLog log{name};
    log.checkBuffer = false;
    log.cutShownText = false;
    return queueResultMessage(outputBuffer, text, log);
}

// ---- The tool's output.

namespace {

struct ErrorRow {
    const char* text;
    int code;
    const char* message;
};
constexpr ErrorRow ERROR_ROWS[] = {
    {"Name or service not known", TRACERT_HOST_NOT_FOUND, "Traceroute host not found"},
    {"sh: 1:", TRACERT_COMMAND_NOT_FOUND, "Traceroute command not found"},
    {"Cannot fork", TRACERT_CANNOT_FORK, "Traceroute command cannot fork"},
    {"Segmentation", TRACERT_SEGFAULT, "Traceroute bug (seg fault with --mtu option)"},
    {"You do not have enough privileges", TRACERT_NO_PRIVILEGES,
     "Traceroute doesn't have enough privileges to execute"},
    {"Network is unreachable", TRACERT_NETWORK_UNREACHABLE, "Traceroute network is unreachable"},
};

void report(TracertReader* r, std::vector<TracertResult>* results, int code, const char* message,
            std::vector<TracertHop> hops = {}) {
    results->push_back(TracertResult{code, message, std::move(hops)});
    r->reported = true;
}

// The path so far: 494 when the hop max was reached without reaching the target, else 400.
void reportPath(TracertReader* r, std::vector<TracertResult>* results) {
    bool atMax = r->hopLines >= r->hopMax && !r->hops.empty();
    bool reached = !r->hops.empty() && std::strcmp(r->hops.back().address[0], r->targetAddress) == 0;
    if (atMax && !reached) {
        report(r, results, TRACERT_MAX_HOPS, "Traceroute max hops reached", r->hops);
    } else {
        report(r, results, TRACERT_RESULT_OK, "", r->hops);
    }
}

void handleLine(TracertReader* r, const std::string& line, std::vector<TracertResult>* results) {
    const char* name = "executeTracert";
    logPrint(LOG_LEVEL_VERBOSE, "%s: line: %s\n", name, line.c_str());
    if (line.find("failed to run command") != std::string::npos) r->failedToRun = true;
    if (line.find("Killed") != std::string::npos) {
        report(r, results, TRACERT_KILLED, "Traceroute process killed");
        logPrint(0, "*%s: line: \"%s\"\n", name, line.c_str());
        r->ended = true;
    }
    if (line.size() > 1 && line[1] >= '0' && line[1] <= '9' && r->hopLines < TRACERT_HOPS_MAX) {
        TracertHop hop{};
        bool parsed = parseTracrtLine(&hop, line.c_str(), r->queries) == 1;
        r->hopLines++;
        if (!parsed) {
            // A corrupt hop line still counts towards the hop max but is not reported.
            logPrint(0, "*%s: parseTracrtLine failed: hop %d, line: \"%s\"\n", name, r->hopLines, line.c_str());
        } else if (r->accumulating) {
            r->hops.push_back(hop);
        } else {
            r->hops.assign(1, hop);
            report(r, results, TRACERT_RESULT_OK, "", r->hops);
        }
        if (r->hopLines >= r->hopMax) {
            r->ended = true;
            if (line.find('*') != std::string::npos) {
                report(r, results, TRACERT_MAX_HOPS, "Traceroute max hops reached", r->hops);
            } else if (r->accumulating) {
                reportPath(r, results);
            }
        }
        return;
    }
    if (line.find("traceroute to") != std::string::npos) {
        size_t open = line.find('(');
        size_t close = open == std::string::npos ? std::string::npos : line.find(')', open);
        std::string address = close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
        if (!address.empty() && isValidIpAddress(address.c_str())) {
            copyText(r->targetAddress, TRACERT_ADDRESS_SIZE, address);
        } else {
            logPrint(0, "*%s: target IP not a valid IP: \"%s\"\n", name, address.c_str());
        }
        return;
    }
    for (const ErrorRow& row : ERROR_ROWS) {
        if (line.find(row.text) == std::string::npos) continue;
        report(r, results, row.code, row.message);
        if (row.code != TRACERT_HOST_NOT_FOUND) logPrint(0, "*%s: line: %s\n", name, line.c_str());
        r->ended = true;
        return;
    }
}

}  // namespace

void tracertReaderInit(TracertReader* r, int queries, int hopMax, bool accumulating, int testID) {
    *r = TracertReader{};
    r->queries = boundedQueries(queries);
    r->hopMax = hopMax < 1 || hopMax > TRACERT_HOPS_MAX ? TRACERT_HOPS_MAX : hopMax;
    r->accumulating = accumulating;
    r->testID = testID;
    r->hops.reserve(TRACERT_HOPS_MAX);
}

void tracertHandleRead(TracertReader* r, std::string_view data, std::vector<TracertResult>* results) {
    const char* name = "executeTracert";
    while (!data.empty()) {
        size_t newline = data.find('\n');
        std::string_view piece = data.substr(0, newline);
        bool complete = newline != std::string_view::npos;
        data = complete ? data.substr(newline + 1) : std::string_view();
        if (r->partial.size() + piece.size() > TRACERT_LINE_MAX) {
            // Longer than a line may be: handled with what fits, and the reading ends.
            std::string line = r->partial + std::string(piece.substr(0, TRACERT_LINE_MAX - r->partial.size()));
            r->partial.clear();
            report(r, results, TRACERT_PARSING_ERROR, "Traceroute output parsing error");
            logPrint(0, "*%s: line (parsing error): \"%s\"\n", name, line.c_str());
            r->ended = true;
            handleLine(r, line, results);
            continue;
        }
        if (!complete) {
            r->partial += piece;
            break;
        }
        std::string line = r->partial + std::string(piece);
        r->partial.clear();
        handleLine(r, line, results);
    }
}

void tracertHandleEnd(TracertReader* r, int status, std::vector<TracertResult>* results) {
    if (r->ended) return;
    if (!r->partial.empty()) {
        std::string line = r->partial;
        r->partial.clear();
        handleLine(r, line, results);
        if (r->ended) return;
    }
    if (status == KILLED_STATUS) {
        report(r, results, TRACERT_KILLED, "Traceroute process killed");
        return;
    }
    if (r->hopLines == 0 && !r->reported) {
        // Nothing the tool printed tells what happened.
        if (status == COMMAND_NOT_FOUND || r->failedToRun) {
            report(r, results, TRACERT_COMMAND_NOT_FOUND, "Traceroute command not found");
        } else {
            report(r, results, TRACERT_PARSING_ERROR, "Traceroute output parsing error");
        }
        return;
    }
    if (r->accumulating) reportPath(r, results);
}

// ---- The executor.

namespace {

struct RunContext {
    ExecutorCycle* cycle;
    tracertOptions_t* o;
    int sequence;
    uint64_t start;
    int hopTimeout;
};

void send(RunContext* c, const TracertResult& r, int queries) {
    if (sendTracertResultCommand(c->cycle->data->outputBuffer, TEST_TYPE_TRACEROUTE, c->o->testId, c->cycle->agentID,
                                 c->sequence, c->start, r.hops.data(), queries, static_cast<int>(r.hops.size()),
                                 r.code, r.message.c_str()) != 0) {
        logPrint(0, "*%s:%d: sendTracertResultCommand failed\n", "executeTracert", __LINE__);
    }
}

// One run of the tool. False when the test must end.
bool runTracert(RunContext* c, const std::vector<std::string>& command, int queries, int hopMax) {
    const char* name = "executeTracert";
    ExecutorCycle* cycle = c->cycle;
    TestThreadData* data = cycle->data;
    bool accumulating = c->o->scheduled == 1 && queries == 1;
    TracertReader reader;
    tracertReaderInit(&reader, queries, hopMax, accumulating, c->o->testId);
    ChildProcess child;
    if (childStart(&child, command, true) != 0) {
        logPrint(0, "*executeTracert: Popen failed\n");
        exitOnFailure(name, __LINE__);
    }
    std::vector<TracertResult> results;
    bool endOfOutput = child.execError != 0;
    bool stopped = false;
    while (!endOfOutput) {
        // Wait for output up to the hop time-out plus 2 s, in 1-s slices that look for a stop.
        bool ready = false;
        for (int slice = 0; slice < c->hopTimeout + 2 && !ready; ++slice) {
            pollfd pfd{child.output, POLLIN, 0};
            int rc = poll(&pfd, 1, 1000);
            if (rc < 0 && errno == EINTR) {
                logPrint(0, "*executeTracert: select() error (errno == EINTR). Continuing...\n");
                continue;
            }
            if (rc < 0) {
                logPrint(0, "*executeTracert: select() error\n");
                endOfOutput = true;
                break;
            }
            ready = rc > 0;
            if (!ready && (executorMustStop(cycle) || cycle->testState == STATE_PAUSE)) break;
        }
        if (cycle->stop != 0) {
            stopped = true;
            break;
        }
        // A pause ends the run at once, whether or not the tool has printed its next hop.
        if (!ready && cycle->testState == STATE_PAUSE) break;
        if (!ready) continue;
        if (executorMustStop(cycle)) {
            stopped = true;
            break;
        }
        if (reader.ended) {
            // The reading has ended: what the tool still prints is read and dropped.
            char drop[TRACERT_LINE_MAX];
            ssize_t n = read(child.output, drop, sizeof drop);
            if (n == 0 || (n < 0 && errno != EINTR)) endOfOutput = true;
            continue;
        }
        if (isTestInterfaceDown(data->node, data->globalThreadState) == 1) {
            TracertResult down{TRACERT_INTERFACE_DOWN, "Traceroute test interface disconnected", {}};
            send(c, down, queries);
            break;
        }
        if (cycle->testState == STATE_PAUSE) break;
        char buffer[TRACERT_LINE_MAX];
        ssize_t n = read(child.output, buffer, sizeof buffer);
        if (n < 0) {
            if (errno != EINTR) logPrint(0, "*executeTracert: read failed\n");
            continue;
        }
        if (n == 0) {
            endOfOutput = true;
            break;
        }
        results.clear();
        tracertHandleRead(&reader, std::string_view(buffer, static_cast<size_t>(n)), &results);
        for (const TracertResult& r : results) send(c, r, queries);
    }
    if (endOfOutput && !stopped) {
        int status = child.status >= 0 ? child.status : childWait(&child, 0, executorStopCheck(cycle));
        if (status == COMMAND_STOPPED) {
            stopped = true;
        } else {
            results.clear();
            tracertHandleEnd(&reader, status, &results);
            for (const TracertResult& r : results) send(c, r, queries);
        }
    }
    // A stop, a pause or an interface that went down ends the tool's process group.
    childRelease(&child);
    return !stopped;
}

}  // namespace

int executeTracert(TestThreadData* data) {
    const char* name = "executeTracert";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_TRACEROUTE);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getTracertOptionsOf, getTracertOptions,
                                         "*executeTracert: calloc2 failed\n",
                                         "*%s: getTracertOptions failed\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE, "%s: Traceroute started: id: %d, interval: %d, hop timeout: %d, target: %s\n", name,
             options->testId, options->interval, options->hopTimeout,
             options->target != nullptr ? options->target : "(null)");

    std::vector<std::string> command;
    bool setCommandFailed = setTracertCommand(&command, options, g) != 0;
    if (setCommandFailed) logPrint(0, "*%s: setTracertCommand failed\n", name);
    int interval = options->interval;
    int hopTimeout = options->hopTimeout;
    int hopMax = options->hopMax;
    int queries = options->hopQueries;
    cycle.applyChange = [&] {
        int rc = changeTracertCommand(&command, &interval, &hopTimeout, &hopMax, &queries, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s:%d: changeTracertCommand failed\n", name, __LINE__);
        setCommandFailed = command.empty();
        return rc;
    };
    executorFirstWait(&cycle, globalState);

    RunContext run{&cycle, options, options->sequence, 0, hopTimeout};
    while (cycle.stop == 0) {
        executorReportRunning(&cycle);
        if (executorMustStop(&cycle)) break;
        run.start = getEpoch();
        uint64_t runStartMs = getMonotonicMs();
        run.hopTimeout = hopTimeout;
        const char* message = nullptr;
        int code = 0;
        if (!valid) {
            code = TRACERT_OPTIONS_INVALID;
            message = "Traceroute options invalid";
        } else if (setCommandFailed) {
            code = TRACERT_SET_COMMAND_FAILED;
            message = "Traceroute set command failed";
        } else if (options->adHoc != 0 && isTestInterfaceDown(data->node, g) == 1) {
            code = TRACERT_INTERFACE_DOWN;
            message = "Traceroute test interface disconnected";
        }
        if (code != 0) {
            send(&run, TracertResult{code, message, {}}, queries);
        } else if (!runTracert(&run, command, queries, hopMax)) {
            break;
        }
        if (run.sequence < INT_MAX) run.sequence++;
        if (options->count > 0 && run.sequence >= options->count) break;
        // The interval counts from the run's start; an options change starts the next run at once.
        executorIntervalWait(&cycle, &interval, runStartMs, true);
    }
    command.clear();
    void* record = executorEnd(&cycle);
    freeTracertOptions(static_cast<tracertOptions_t*>(record));
    return 0;
}
