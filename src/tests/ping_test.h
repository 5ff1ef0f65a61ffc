#pragma once

// The ping test: one ping tool (qvping5) kept running for as long as the test runs; its
// lines are matched up (probe sent, reply or ICMP error, time-out) and every reply,
// time-out and error line becomes one test result (1311).

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateListNode;
struct TestThreadData;

inline constexpr const char* PING_TOOL = "/usr/bin/qvping5";
inline constexpr const char* PING_TOOL_FALLBACK = "/usr/bin/fping5";
inline constexpr const char* PING_GATEWAY_TARGET = "_gateway_";
constexpr size_t PING_COMMAND_ENTRIES = 20;  // arguments and the terminating null
constexpr size_t PING_READ_SIZE = 6099;
constexpr size_t PING_ERROR_TEXT_SIZE = 100;
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int PING_INTERVAL_MAX = 86400;
constexpr int PING_TIMEOUT_MAX = 3600;

// Result codes of the ping test.
constexpr int PING_RESULT_OK = 100;
constexpr int PING_INTERFACE_DOWN = 185;
constexpr int PING_SET_COMMAND_FAILED = 186;
constexpr int PING_OPTIONS_INVALID = 187;
constexpr int PING_GATEWAY_NOT_FOUND = 188;
constexpr int PING_TOOL_ERROR = 189;
constexpr int PING_SELECT_FAILED = 190;
constexpr int PING_MESSAGE_TOO_LONG = 191;
constexpr int PING_NETWORK_UNREACHABLE = 192;
constexpr int PING_TOO_SHORT = 193;
constexpr int PING_DUPLICATE = 194;
constexpr int PING_TIME_OUT = 195;
constexpr int PING_HOST_NOT_FOUND = 196;
constexpr int PING_COMMAND_NOT_FOUND = 197;
constexpr int PING_CANNOT_FORK = 198;
constexpr int PING_UNKNOWN_ERROR = 199;

// The test's executor; 0.
int executePing(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object, "target" cannot be read, or a number lies beyond its bound.
int getPingOptions(pingOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getPingOptionsOf(pingOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freePingOptions(pingOptions_t* options);

// 1 when `text` may be given to the tool as its target: 1-253 characters of letters,
// digits and "._:%-", not starting with "-".
int isPingTarget(const char* text);

// Builds the tool's argument vector. 0 built; -1 no target or a target that is not a
// host name or an address; 1 no vector or too many arguments; 2 the gateway of a
// "_gateway_" target was not found.
int setPingCommandV(std::vector<std::string>* pingCommandV, pingOptions_t* options, int sequence,
                    GlobalThreadState* globalThreadState);
// Takes the changeable options from the node's latest command into `options` (under the
// node's lock), with the bounds of getPingOptions; the interval and time-out also into
// the outputs. 0, or 1 when the command cannot be read or parsed.
int changePingCommandV(std::vector<std::string>* pingCommandV, int* interval, int* timeout, pingOptions_t* options,
                       TestStateListNode* node);

// Runs the tool once, until a restart or a stop is due; see the source for the rules.
// `errorText` (PING_ERROR_TEXT_SIZE bytes) may be null. 0.
int runPingCommand(pingOptions_t* options, TestStateListNode* node, int agentID, int* sequence, unsigned char* stop,
                   std::vector<std::string>* pingCommandV, SharedBuffer* outputBuffer, int* lastResultCode,
                   char* errorText, GlobalThreadState* globalThreadState);

// The gateway address of the options' interface type (GATEWAY_ADDRESS_SIZE bytes; empty
// when none). 0, or 1.
int getPingGateway(char* address, pingOptions_t* options, GlobalThreadState* globalThreadState);
// 1 when `target` still resolves to `address`, 0 when not, -1 when it does not resolve,
// CHECK_HOSTNAME_STOPPED when `stop` (asked while the lookup runs) abandoned the lookup.
constexpr int CHECK_HOSTNAME_STOPPED = -2;
int checkHostnameIP(const char* target, const char* address, const std::function<bool()>& stop = {});

// Queues one 1311 of the ping test. 0 queued, 1 not.
int sendPingResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, int code, int aux, const char* message);

// ---- The tool's lines, as a pure reader.

// One result produced by a line.
struct PingResult {
    int code;
    int aux;
    std::string message;
    std::string value;  // "%.2f" of the rtt, or "0.0"
    bool ofProbe;       // sequence and timestamp are the probe's (else the executor's, now)
    uint64_t sequence;
    uint64_t timestamp;  // milliseconds
    bool errorLine;      // an error line: the runner sleeps one interval after it
};

struct PingProbe {
    uint64_t sequence;
    uint64_t seconds;
    uint64_t microseconds;
    bool active;
};

// What the reader keeps over one run of the tool.
struct PingLineReader {
    int timeout = 5;               // seconds
    std::vector<PingProbe> table;  // timeout + 6 entries
    size_t active = 0;
    size_t next = 0;
    char pingIP[GATEWAY_ADDRESS_SIZE] = "";
    bool pingIPValid = false;
    bool restart = false;  // an error line asked for a restart
    std::string partial;   // the unterminated end of the last read
    int testID = 0;        // for the log
    std::string target;    // for the log
};

void pingLineReaderInit(PingLineReader* reader, int timeout, int testID, const char* target);
// Handles one line of the tool (without its newline), appending its results.
void pingHandleLine(PingLineReader* reader, std::string_view line, std::vector<PingResult>* results);
// Handles one read: the complete lines of `data` after what an earlier read left
// unterminated; an unterminated end waits for the next read.
void pingHandleRead(PingLineReader* reader, std::string_view data, std::vector<PingResult>* results);
