#include "tests/http_test.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces/interface_options.h"
#include "interfaces/tool_output.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

constexpr int DEFAULT_INTERVAL = 5;
constexpr int DEFAULT_TIMEOUT = 5;
constexpr const char* NOT_PRINTED = "(Not printed)";
// The room the command line has besides the target, the authentication and the proxy.
constexpr size_t COMMAND_ROOM = 447;
// The interface piece " --interface <name> " with its terminator.
constexpr size_t INTERFACE_PIECE_SIZE = 60;
// Seconds curl may run beyond its own whole-transfer limit before it is ended.
constexpr int CURL_GRACE_SECONDS = 10;

constexpr const char* USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/103.0.5060.53 Safari/537.36";
constexpr const char* WRITE_OUT =
    "1: %{time_namelookup}\n2: %{time_connect}\n3: %{time_appconnect}\n4: %{time_pretransfer}\n"
    "5: %{time_redirect}\n6: %{time_starttransfer}\n7: %{time_total}\n";

// The arguments that start every curl command line, and the text they stand for.
const std::vector<std::string>& curlStart() {
    static const std::vector<std::string> start = {
        HTTP_TOOL, "--user-agent", USER_AGENT, "--fail", "--silent", "--show-error", "--output", "/dev/null",
        std::string("-w") + WRITE_OUT};
    return start;
}
std::string curlStartText() {
    return std::string("curl --user-agent \"") + USER_AGENT +
           "\" --fail --silent --show-error --output /dev/null -w\"" + WRITE_OUT + "\" ";
}

// The arguments after the start that keep curl to the one URL it is given: "--globoff"
// takes "[", "]", "{" and "}" as the URL's own characters (never ranges or lists that
// expand into more transfers), and the protocol lists let it fetch and follow only
// HTTP and HTTPS.
const std::vector<std::string>& curlGuards() {
    static const std::vector<std::string> guards = {"--globoff", "--proto", "=http,https", "--proto-redir",
                                                    "=http,https"};
    return guards;
}
std::string curlGuardsText() {
    std::string text;
    for (const std::string& word : curlGuards()) text += word + " ";
    return text;
}

// The scheme `url` names: a letter, then letters, digits, "+", "-" and ".", ended by a
// ":" that starts neither a port ("host:8080/") nor a password ("user:pw@host/"), which
// are the URL's authority. Empty when it names none: curl reads such a URL as HTTP.
std::string_view urlScheme(std::string_view url) {
    auto isSchemeCharacter = [](char c, bool first) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };
    size_t colon = 0;
    while (colon < url.size() && isSchemeCharacter(url[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= url.size() || url[colon] != ':') return {};
    std::string_view rest = url.substr(colon + 1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    bool port = authority.find_first_not_of("0123456789") == std::string_view::npos;
    bool password = authority.find('@') != std::string_view::npos;
    if (rest.empty() || (rest[0] != '/' && (port || password))) return {};
    return url.substr(0, colon);
}

bool isScheme(std::string_view scheme, const char* name) {
    return scheme.size() == std::strlen(name) && strncasecmp(scheme.data(), name, scheme.size()) == 0;
}

// The defaults for the times below their bounds; false when a value is beyond what is accepted.
bool boundNumbers(IntervalTimeout* n) {
    return boundIntervalTimeout(n, {DEFAULT_INTERVAL, DEFAULT_TIMEOUT}, {HTTP_INTERVAL_MAX, HTTP_TIMEOUT_MAX});
}

// A copy of a string member into `text` (the old text freed); an empty text counts as
// absent. Logs a failed copy with `name`.
void takeText(char** text, const char* key, json_t* value, const char* name) {
    char* copy = nullptr;
    if (getStringOption(&copy, key, value) != 0) {
        logPrint(0, "*%s: getStringOption failed\n", name);
        return;
    }
    if (copy != nullptr && copy[0] == '\0') {
        std::free(copy);
        copy = nullptr;
    }
    std::free(*text);
    *text = copy;
}

const char* orNull(const char* text) { return text != nullptr ? text : "null"; }

}  // namespace

// ---- Options.

void initializeHTTPOptions(httpOptions_t* o) {
    *o = httpOptions_t{};
    o->testId = 1;
    o->interval = DEFAULT_INTERVAL;
    o->insecure = 1;
    o->timeout = DEFAULT_TIMEOUT;
}

int getHTTPOptions(httpOptions_t* o, const char* testJsonString) {
    const char* name = "getHTTPOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    char* masked = nullptr;
    const char* shown = loggableText(text, &masked);
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, shown);
    initializeHTTPOptions(o);
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text,
                 shown);
    }
    std::free(masked);
    if (root == nullptr) return 1;
    int result = getHTTPOptionsOf(o, root);
    json_decref(root);
    return result;
}

int getHTTPOptionsOf(httpOptions_t* o, const json_t* root) {
    const char* name = "getHTTPOptions";
    initializeHTTPOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    TestCounters counters;
    IntervalTimeout n{DEFAULT_INTERVAL, DEFAULT_TIMEOUT};
    readIntegerMember(root, "qv_test_id", &counters.testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "interval", &n.interval, "*%s: interval value is not an integer\n", name);
    readIntegerMember(root, "count", &counters.count, "*%s: count value is not an integer\n", name);
    readBooleanMember(root, "redirection", &o->redirection, "*%s: redirections value is not a boolean\n", name);
    readBooleanMember(root, "insecure", &o->insecure, "*%s: insecure value is not a boolean\n", name);
    readBooleanMember(root, "ad_hoc", &o->adHoc, "*%s: ad_hoc value is not a boolean\n", name);
    readIntegerMember(root, "last_sequence", &counters.lastSequence, "*%s: last_sequence value is not an integer\n",
                      name);
    readIntegerMember(root, "timeout", &n.timeout, "*%s: timeout value is not an integer\n", name);
    json_t* target = json_object_get(root, "target");
    if (target != nullptr) takeText(&o->target, "target", target, name);
    struct {
        const char* key;
        char** text;
    } texts[] = {{"proxy", &o->proxy},
                 {"authentication_type", &o->authenticationType},
                 {"authentication_username", &o->authenticationUsername},
                 {"authentication_password", &o->authenticationPassword}};
    for (auto& t : texts) {
        json_t* value = json_object_get(root, t.key);
        if (value != nullptr && json_is_string(value)) takeText(t.text, t.key, value, name);
    }
    readInterfaceType(root, &o->interfaceType);

    int result = boundNumbers(&n) ? 0 : 1;
    if (!storeTestCounters(counters, &o->testId, &o->count, &o->sequence)) result = 1;
    storeIntervalTimeout(n, &o->interval, &o->timeout);
    return result;
}

void freeHTTPOptions(httpOptions_t* o) {
    if (o == nullptr) return;
    std::free(o->target);
    std::free(o->proxy);
    std::free(o->authenticationType);
    std::free(o->authenticationUsername);
    std::free(o->authenticationPassword);
    std::free(o->interfaceType);
    std::free(o);
}

int isHTTPLocation(const char* text) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-') return 0;
    for (const char* c = text; *c != '\0'; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) return 0;
    }
    return 1;
}

int isHTTPTarget(const char* text) {
    if (isHTTPLocation(text) == 0) return 0;
    std::string_view scheme = urlScheme(text);
    return scheme.empty() || isScheme(scheme, "http") || isScheme(scheme, "https") ? 1 : 0;
}

// ---- The command.

std::string httpCommandText(const std::vector<std::string>& command, const char* password) {
    // The arguments after the start and the guards:
    // [auth...] target --max-time N [-L] [-k] [--interface X] [--proxy P].
    std::string auth = " ";
    size_t at = curlStart().size() + curlGuards().size();
    auto next = [&](const char* word) { return at < command.size() && command[at] == word; };
    auto shown = [&](const std::string& credentials) {
        if (password == nullptr || password[0] == '\0') return credentials;
        size_t colon = credentials.find(':');
        return credentials.substr(0, colon == std::string::npos ? credentials.size() : colon + 1) + NOT_PRINTED;
    };
    if (next("--ntlm") && at + 2 < command.size()) {
        auth = "--ntlm -u " + shown(command[at + 2]);
        at += 3;
    } else if (next("-u") && at + 1 < command.size()) {
        auth = "-u " + shown(command[at + 1]);
        at += 2;
    }
    std::string target = at < command.size() ? command[at++] : "";
    std::string maxTime;
    if (next("--max-time") && at + 1 < command.size()) {
        maxTime = command[at + 1];
        at += 2;
    }
    std::string redirect = next("-L") ? (at++, "-L") : "";
    std::string insecure = next("-k") ? (at++, "-k") : "";
    std::string interface;
    if (next("--interface") && at + 1 < command.size()) {
        interface = " --interface " + command[at + 1] + " ";
        at += 2;
    }
    std::string text = curlStartText() + curlGuardsText() + " " + auth + " '" + target + "' --max-time " + maxTime +
                       " " + redirect + " " + insecure + " " + interface;
    if (next("--proxy") && at + 1 < command.size()) text += " --proxy " + command[at + 1];
    return text + " 2>&1";
}

int setHTTPCommand(std::vector<std::string>* command, httpOptions_t* o, GlobalThreadState* globalThreadState) {
    const char* name = "setHTTPCommand";
    if (command == nullptr) return -1;
    command->clear();
    if (o->target == nullptr || o->target[0] == '\0') {
        logPrint(0, "*%s: target was empty\n", name);
        return -1;
    }
    size_t targetLength = std::strlen(o->target);
    if (targetLength > static_cast<size_t>(TARGET_LENGTH_MAX)) {
        logPrint(0, "*%s: targetLength (%zu) > TARGET_LENGTH_MAX (%d)", name, targetLength, TARGET_LENGTH_MAX);
        return -1;
    }
    if (isHTTPTarget(o->target) == 0) {
        logPrint(0, "*%s: target \"%s\" is not an HTTP or HTTPS URL curl may be given\n", name, o->target);
        return -1;
    }
    if (o->proxy != nullptr && isHTTPLocation(o->proxy) == 0) {
        logPrint(0, "*%s: proxy \"%s\" is not a URL curl may be given\n", name, o->proxy);
        return -1;
    }

    // The authentication piece and the room the line has for it.
    bool credentials = o->authenticationType != nullptr && o->authenticationUsername != nullptr &&
                       o->authenticationPassword != nullptr;
    bool basic = credentials && std::strcmp(o->authenticationType, "basic") == 0;
    bool ntlm = credentials && std::strcmp(o->authenticationType, "ntlm") == 0;
    size_t authLength = 1;  // a single space
    size_t authBufferLength = 10;
    std::string userPassword;
    if (basic || ntlm) {
        userPassword = std::string(o->authenticationUsername) + ":" + o->authenticationPassword;
        authLength = (ntlm ? std::strlen("--ntlm -u ") : std::strlen("-u ")) + userPassword.size();
        authBufferLength = std::strlen(o->authenticationUsername) + std::strlen(o->authenticationPassword) +
                           (ntlm ? 23 : 16);
    }
    if (authLength >= authBufferLength) {
        logPrint(0, "*%s: httpAuthBytesWritten: %d, authBufferLength: %d\n", name, static_cast<int>(authLength),
                 static_cast<int>(authBufferLength));
        return -1;
    }

    // The interface piece, on an agent with a WiFi interface.
    char piece[INTERFACE_PIECE_SIZE] = "";
    if (addInterfaceNameOption(piece, sizeof piece, "--interface", sizeof "--interface", o->interfaceType, AF_INET,
                               globalThreadState) != 0) {
        logPrint(0, "*%s: snprintf failed to write \"--interface %s\"\n", name, orNull(o->interfaceType));
        piece[0] = '\0';
    }
    std::vector<std::string> interface = blankFields(piece);

    *command = curlStart();
    command->insert(command->end(), curlGuards().begin(), curlGuards().end());
    if (basic || ntlm) {
        if (ntlm) command->push_back("--ntlm");
        command->push_back("-u");
        command->push_back(userPassword);
    }
    command->push_back(o->target);
    command->push_back("--max-time");
    command->push_back(std::to_string(o->timeout));
    if (o->redirection != 0) command->push_back("-L");
    if (o->insecure != 0) command->push_back("-k");
    if (interface.size() == 2) command->insert(command->end(), interface.begin(), interface.end());
    if (o->proxy != nullptr) {
        command->push_back("--proxy");
        command->push_back(o->proxy);
    }

    std::string text = httpCommandText(*command, o->authenticationPassword);
    size_t bufferLength = targetLength + COMMAND_ROOM + authBufferLength + (o->proxy != nullptr ? std::strlen(o->proxy) : 0);
    size_t commandLength = text.size() - (userPassword.empty() ? 0 : std::strlen(NOT_PRINTED)) +
                           (userPassword.empty() ? 0 : std::strlen(o->authenticationPassword));
    if (commandLength >= bufferLength) {
        logPrint(0, "*%s: commandLength: %d, bufferLength: %d\n", name, static_cast<int>(commandLength),
                 static_cast<int>(bufferLength));
        command->clear();
        return -1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d) httpCommand: %s\n", name, o->testId, text.c_str());
    return 0;
}

int changeHTTPCommand(std::vector<std::string>* command, int* interval, httpOptions_t* o, TestStateListNode* node,
                      GlobalThreadState* globalThreadState) {
    TestOptionsChange change{"changeHTTPCommand"};
    const char* name = change.name;
    change.maskSecrets = true;
    change.apply = [&](const json_t* root) {
        int result = 0;
        IntervalTimeout n{o->interval, o->timeout};
        readIntervalTimeout(root, &n, name);
        readBooleanMember(root, "insecure", &o->insecure, "*%s: insecure value is not a boolean\n", name);
        result |= storeIfInBounds(name, boundNumbers(&n), [&] { storeIntervalTimeout(n, &o->interval, &o->timeout); });
        struct {
            const char* key;
            char** text;
        } texts[] = {{"proxy", &o->proxy},
                     {"authentication_type", &o->authenticationType},
                     {"authentication_username", &o->authenticationUsername},
                     {"authentication_password", &o->authenticationPassword}};
        for (auto& t : texts) {
            json_t* value = json_object_get(root, t.key);
            if (value == nullptr) continue;
            if (json_is_string(value)) {
                takeText(t.text, t.key, value, name);
            } else {
                std::free(*t.text);
                *t.text = nullptr;
            }
        }
        *interval = o->interval;
        return result;
    };
    change.rebuildName = "setHTTPCommand";
    change.rebuild = [&] { return setHTTPCommand(command, o, globalThreadState); };
    return changeTestOptions(node, change);
}

// ---- curl's output.

bool httpHandleLine(std::string_view line, double* times, int* code, char* message) {
    const char* name = "runHTTPCommand";
    if (!line.empty() && line[0] >= '1' && line[0] <= '7') {
        std::string number(line.size() > 2 ? line.substr(2) : std::string_view());
        double value = std::strtod(number.c_str(), nullptr);
        times[line[0] - '1'] = std::isfinite(value) ? value : 0.0;
        return true;
    }
    std::string text(line);
    if (text.find("not found") != std::string::npos) {
        *code = 97;
        std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP command not found");
        logPrint(0, "*%s: line: %s\n", name, text.c_str());
    } else if (text.find("Cannot fork") != std::string::npos) {
        *code = 98;
        std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP command cannot fork");
        logPrint(0, "*%s: line: %s\n", name, text.c_str());
    } else if (text.find("curl:") != std::string::npos) {
        size_t open = text.find('(');
        if (open != std::string::npos) {
            const char* digits = text.c_str() + open + 1;
            char* end = nullptr;
            errno = 0;
            long value = std::strtol(digits, &end, 10);
            if (end != digits && errno == 0 && value >= 0 && value <= INT_MAX) *code = static_cast<int>(value);
        }
        size_t close = text.find(')');
        if (close != std::string::npos) {
            size_t from = close + 2;
            while (from < text.size() && text[from] == '\n') ++from;
            std::string rest = from < text.size() ? text.substr(from) : std::string();
            rest = rest.substr(0, rest.find('\n'));
            std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", rest.c_str());
            if (rest.empty()) {
                *code = 99;
                std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP unknown error");
            }
        }
    } else {
        *code = 99;
        std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP unknown error");
        logPrint(0, "*%s: line: %s\n", name, text.c_str());
    }
    return false;
}

void httpApplyStatus(int status, bool anyLine, int* code, char* message) {
    if (status == COMMAND_NOT_FOUND && *code == 0) {
        *code = 97;
        std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP command not found");
        return;
    }
    if (*code != 0 || (status == 0 && anyLine)) return;
    // An error without its code, or no output at all: curl's exit status tells.
    if (status >= 1 && status <= 99) {
        *code = status;
    } else {
        *code = 99;
        std::snprintf(message, HTTP_MESSAGE_SIZE, "%s", "HTTP unknown error");
    }
}

int runHTTPCommand(double* times, int* code, char* message, const std::vector<std::string>& command,
                   const StopCheck& stop) {
    message[0] = '\0';
    ChildProcess child;
    if (childStart(&child, command, true) != 0) {
        logPrint(0, "*executeHTTP: Popen failed. Exiting...\n");
        exitOnFailure("runHTTPCommand", __LINE__);
    }
    // curl ends itself after its "--max-time"; this only bounds a curl that does not.
    long long maxTime = 0;
    for (size_t i = 0; i + 1 < command.size(); ++i) {
        if (command[i] == "--max-time") maxTime = std::atoll(command[i + 1].c_str());
    }
    int limit = static_cast<int>(maxTime + CURL_GRACE_SECONDS);
    bool reading = true;
    bool anyLine = false;
    int result = 0;
    std::string line;
    while (child.execError == 0) {
        int rc = childReadLine(&child, &line, limit, stop);
        if (rc == 1) {
            anyLine = true;
            if (reading) reading = httpHandleLine(line, times, code, message);
            continue;
        }
        if (rc == COMMAND_STOPPED) result = HTTP_RUN_STOPPED;
        if (rc != 0) childStop(&child);
        break;
    }
    int status = child.status >= 0 ? child.status : childWait(&child, limit, stop);
    if (status == COMMAND_STOPPED) result = HTTP_RUN_STOPPED;
    childRelease(&child);
    httpApplyStatus(status, anyLine, code, message);
    return result;
}

// ---- Results.

int sendHTTPResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, const double* times,
                          uint64_t timestamp, int code, const char* message) {
    const char* name = "sendHTTPResultCommand";
    double shown[HTTP_TIMES] = {};
    if (code == HTTP_RESULT_OK) {
        for (int i = 0; i < HTTP_TIMES; ++i) shown[i] = std::isfinite(times[i]) ? times[i] : 0.0;
    }
    static thread_local std::string text;
    text = resultMessageHead(ResultHead{TEST_TYPE_HTTP, testID, agentID, sequence, timestamp});
    char members[4096];  // seven %f numbers of any size
    std::snprintf(members, sizeof members,
                  ",\"%s\":%f,\"%s\":%f,\"%s\":%f,\"%s\":%f,\"%s\":%f,\"%s\":%f,\"%s\":%f", "lookup", shown[0],
                  "connect", shown[1], "appconnect", shown[2], "pretransfer", shown[3], "redirect", shown[4],
                  "starttrasfer", shown[5], "value", shown[6]);
    text += members;
    // The members after the times are added only while the text fits a message buffer.
    if (text.size() < MESSAGE_BUFFER_SIZE && code != HTTP_RESULT_OK && !appendResultError(&text, code, message)) {
        logPrint(0, "*%s: snprintf failed with an encoding error. length: %d\n", name, static_cast<int>(text.size()));
        return 1;
    }
    if (text.size() < MESSAGE_BUFFER_SIZE) appendResultEnd(&text);
    ResultLog log{name};
    log.checkBuffer = false;
    log.tooLong = TooLongLine::LengthOnly;
    return queueResultMessage(outputBuffer, text, log);
}

// ---- The executor.

int executeHTTP(TestThreadData* data) {
    const char* name = "executeHTTP";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_HTTP);
    int globalState = getGlobalThreadState(g);

    bool valid = false;
    auto* options = executorOptionsBegin(&cycle, getHTTPOptionsOf, getHTTPOptions,
                                         "executeHTTP: malloc failed. Exiting...\n",
                                         "*%s: error in getHTTPOptions\n", &valid);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s: HTTP started: id: %d, interval: %d, timeout: %d, testing interface: %s,target: %s, proxy: %s, "
             "authentication:%s<%s:%s>\n",
             name, options->testId, options->interval, options->timeout, orNull(options->interfaceType),
             orNull(options->target), orNull(options->proxy), orNull(options->authenticationType),
             orNull(options->authenticationUsername),
             options->authenticationPassword != nullptr ? NOT_PRINTED : "null");

    std::vector<std::string> command;
    bool setCommandFailed = setHTTPCommand(&command, options, g) != 0;
    if (setCommandFailed) logPrint(0, "*%s: setHTTPCommand failed. Exiting...\n", name);
    int sequence = options->sequence;
    int interval = options->interval;
    cycle.applyChange = [&] {
        int rc = changeHTTPCommand(&command, &interval, options, data->node, g);
        if (rc != 0) logPrint(0, "*%s: changeHTTPCommand failed\n", name);
        setCommandFailed = command.empty();
        return rc;
    };
    executorFirstWait(&cycle, globalState);
    StopCheck stopCheck = executorStopCheck(&cycle);

    while (cycle.stop == 0) {
        executorReportRunning(&cycle);
        if (executorMustStop(&cycle)) break;
        uint64_t start = getEpoch();
        double times[HTTP_TIMES] = {};
        int code = 0;
        char message[HTTP_MESSAGE_SIZE] = "";
        if (!valid) {
            code = HTTP_OPTIONS_INVALID - HTTP_RESULT_OK;
            std::snprintf(message, sizeof message, "%s", "HTTP options invalid");
        } else if (setCommandFailed) {
            code = HTTP_SET_COMMAND_FAILED - HTTP_RESULT_OK;
            std::snprintf(message, sizeof message, "%s", "HTTP set command failed");
        } else if (options->adHoc != 0 && isTestInterfaceDown(data->node, g) == 1) {
            code = HTTP_INTERFACE_DOWN - HTTP_RESULT_OK;
            std::snprintf(message, sizeof message, "%s", "HTTP test interface disconnected");
        } else if (runHTTPCommand(times, &code, message, command, stopCheck) == HTTP_RUN_STOPPED) {
            break;
        }
        if (code > 99) {
            code = 99;  // a code beyond curl's own
            std::snprintf(message, sizeof message, "%s", "HTTP unknown error");
        }
        if (sendHTTPResultCommand(data->outputBuffer, options->testId, cycle.agentID, sequence, times, start,
                                  code + HTTP_RESULT_OK, message) != 0) {
            logPrint(0, "*%s: sendHTTPResultCommand failed\n", name);
        }
        if (sequence < INT_MAX) sequence++;
        if (options->count > 0 && sequence >= options->count) break;
        // An options change during the wait is applied and the wait goes on to its end.
        executorIntervalWait(&cycle, &interval, 0, false);
    }
    command.clear();
    void* record = executorEnd(&cycle);
    freeHTTPOptions(static_cast<httpOptions_t*>(record));
    return 0;
}
