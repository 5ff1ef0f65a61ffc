#pragma once

// The traceroute test: traceroute (or /usr/bin/qvtraceroute where it exists) records
// the path to a target hop by hop once per run, under a run limit of its own. Its hop
// lines become test results (1311): one per hop line as they arrive, or one per run
// holding the whole path. All results of one run carry the run's sequence number.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateListNode;
struct TestThreadData;

inline constexpr const char* TRACERT_TOOL = "/usr/bin/qvtraceroute";
inline constexpr const char* TRACERT_TOOL_FALLBACK = "traceroute";
constexpr int TRACERT_HOPS_MAX = 30;
constexpr int TRACERT_QUERIES_MAX = 5;
constexpr int TRACERT_HOP_NUMBER_MAX = 255;  // traceroute counts at most 255 hops
constexpr int TRACERT_MTU_MAX = 65535;       // the largest packet an IP header describes
constexpr size_t TRACERT_ADDRESS_SIZE = 46;
constexpr size_t TRACERT_HOST_SIZE = 128;
constexpr size_t TRACERT_FLAG_SIZE = 10;
constexpr size_t TRACERT_LINE_MAX = 511;  // characters of a command line, an output line and a read
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int TRACERT_INTERVAL_MAX = 86400;
constexpr int TRACERT_HOP_TIMEOUT_MAX = 60;
constexpr int TRACERT_TOS_MAX = 255;
constexpr int TRACERT_PORT_MAX = 65535;

// Result codes of the traceroute test.
constexpr int TRACERT_RESULT_OK = 400;
constexpr int TRACERT_PARSING_ERROR = 485;
constexpr int TRACERT_INTERFACE_DOWN = 487;
constexpr int TRACERT_NETWORK_UNREACHABLE = 488;
constexpr int TRACERT_SET_COMMAND_FAILED = 489;
constexpr int TRACERT_OPTIONS_INVALID = 490;
constexpr int TRACERT_NO_PRIVILEGES = 492;
constexpr int TRACERT_KILLED = 493;
constexpr int TRACERT_MAX_HOPS = 494;
constexpr int TRACERT_SEGFAULT = 495;
constexpr int TRACERT_HOST_NOT_FOUND = 497;
constexpr int TRACERT_COMMAND_NOT_FOUND = 498;
constexpr int TRACERT_CANNOT_FORK = 499;

// One hop of the path: per query the responding address ("*" for a query without
// answer), the name printed before it, the round-trip time in milliseconds, the path
// MTU ("F=") and the flag holding "!" that follows it.
struct TracertHop {
    int hop;
    char address[TRACERT_QUERIES_MAX][TRACERT_ADDRESS_SIZE];
    char host[TRACERT_QUERIES_MAX][TRACERT_HOST_SIZE];
    double rtt[TRACERT_QUERIES_MAX];
    int mtu[TRACERT_QUERIES_MAX];
    char errorFlag[TRACERT_QUERIES_MAX][TRACERT_FLAG_SIZE];
};

// The test's executor; 0.
int executeTracert(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object or a number lies beyond its bound.
int getTracertOptions(tracertOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getTracertOptionsOf(tracertOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freeTracertOptions(tracertOptions_t* options);

// The run limit: hop time-out x hop max x queries + 60 seconds.
long long tracertRunLimit(const tracertOptions_t* options);

// Builds the tool's argument vector (the run limit's "timeout -s 9 -k 5 N" first) into
// `command` and logs it as the command line it stands for. 0, or -1 when there is no
// target, the target is not a host name or an address, or the line would pass
// TRACERT_LINE_MAX characters (`command` is then empty).
int setTracertCommand(std::vector<std::string>* command, tracertOptions_t* options,
                      GlobalThreadState* globalThreadState);
// The command line `command` stands for.
std::string tracertCommandText(const std::vector<std::string>& command);

// Takes the changeable options from the node's latest command (under the node's lock),
// with the parser's bounds, into `options` and the outputs, and rebuilds the command.
// 0, or 1 when the command cannot be read, a number is beyond its bound (the old values
// stay) or the command cannot be built.
int changeTracertCommand(std::vector<std::string>* command, int* interval, int* hopTimeout, int* hopMax,
                         int* queries, tracertOptions_t* options, TestStateListNode* node,
                         GlobalThreadState* globalThreadState);

// Fills the zeroed `hop` from one hop line; at most `queries` (1 to 5) queries. 1, or 0
// for a corrupt line: a hop number or an MTU that is not a number within its bounds.
int parseTracrtLine(TracertHop* hop, const char* line, int queries);
// True when `text`, or its part between a leading "(" and the next ")", is a dotted
// IPv4 address.
bool isValidIpAddress(const char* text);

// Queues one 1311 holding `hopCount` hops of `queries` queries each. 0 queued, 1 not.
int sendTracertResultCommand(SharedBuffer* outputBuffer, int testType, int testID, int agentID, int sequence,
                             uint64_t timestamp, const TracertHop* hops, int queries, int hopCount, int code,
                             const char* message);

// ---- The tool's output, as a pure reader.

struct TracertResult {
    int code;
    std::string message;
    std::vector<TracertHop> hops;
};

// What the reader keeps over one run of the tool.
struct TracertReader {
    int queries = 3;
    int hopMax = TRACERT_HOPS_MAX;
    bool accumulating = false;  // one result per run, else one per hop line
    int testID = 0;             // for the log
    std::vector<TracertHop> hops;  // the hop lines read (accumulating) or the last one
    int hopLines = 0;
    char targetAddress[TRACERT_ADDRESS_SIZE] = "";
    std::string partial;  // the unfinished end of the last read
    bool ended = false;   // a rule ended the reading: what follows is not read
    bool reported = false;
    bool failedToRun = false;  // the run limit's wrapper could not start the tool
};

void tracertReaderInit(TracertReader* reader, int queries, int hopMax, bool accumulating, int testID);
// Handles one read of the tool's output (at most TRACERT_LINE_MAX bytes): its complete
// lines after what an earlier read left unfinished, appending their results. Sets
// `ended` when the reading ends after this read.
void tracertHandleRead(TracertReader* reader, std::string_view data, std::vector<TracertResult>* results);
// The end of the output, with the tool's exit status (137: ended by the run limit; 127:
// could not be run): the path of an accumulating run, or what an empty run reports.
void tracertHandleEnd(TracertReader* reader, int status, std::vector<TracertResult>* results);
