#pragma once

// The port test: once per interval one probe of a TCP port of the target, with hping3
// ("ping_type" 3) or port_test ("ping_type" 4), and one result (1311, test type 1) per
// run: the round-trip or connection time, or an error code of the port hundred.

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

constexpr size_t PORT_COMMAND_SIZE = 200;  // the command line and its terminator
constexpr int PORT_PING_TYPE_HPING = 3;
constexpr int PORT_PING_TYPE_PORT_TOOL = 4;
constexpr size_t PORT_ERROR_MESSAGE_MAX = 255;
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int PORT_INTERVAL_MAX = 86400;
constexpr int PORT_TIMEOUT_MAX = 3600;
constexpr int PORT_DATA_SIZE_MAX = 65535;
constexpr int PORT_NUMBER_MAX = 65535;
constexpr int PORT_TOS_MAX = 255;
// hping3 takes "data_size" as the MTU it splits its probe (a 20-byte TCP header) at; a
// split that is not at a multiple of 8 bytes gives fragments no host puts together.
constexpr int HPING_PROBE_SIZE = 20;
constexpr int HPING_FRAGMENT_UNIT = 8;

// Result codes of the port test.
constexpr int PORT_RESULT_OK = 100;
constexpr int PORT_INTERFACE_DOWN = 139;
constexpr int PORT_SET_COMMAND_FAILED = 140;
constexpr int PORT_OPTIONS_INVALID = 141;
constexpr int PORT_TOOL_ERROR = 142;
constexpr int PORT_HOST_UNRESPONSIVE = 144;
constexpr int PORT_HOST_UNRESOLVABLE = 145;
constexpr int PORT_CLOSED = 146;
constexpr int PORT_TIME_OUT = 147;
constexpr int PORT_COMMAND_NOT_FOUND = 148;
constexpr int PORT_CANNOT_FORK = 149;

// The test's executor; 0.
int executePort(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object, "target" or "flags" cannot be copied, or a number lies beyond its bound.
int getPortOptions(portOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getPortOptionsOf(portOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freePortOptions(portOptions_t* options);

// 1 when `flags` holds only hping3's TCP flag options (-S -A -F -R -P -U -X -Y)
// separated by blanks (or nothing at all), else 0.
int isPortFlags(const char* flags);

// Writes the tool's command line into `portCommand` (PORT_COMMAND_SIZE bytes). 0, or -1
// without a target, with a target that is not a host name or an address, with flags
// other than the TCP flags, with a ping type other than 3 and 4, or when the line does
// not fit (the buffer is then empty).
int setPortCommand(char* portCommand, portOptions_t* options, GlobalThreadState* globalThreadState);
// Takes "interval" and "timeout" from the node's latest command (with the parser's
// bounds) into `options` and the outputs, and rebuilds the command line. 0, or 1 when
// the command cannot be read or the line cannot be built (the buffer is then empty).
int changePortCommand(char* portCommand, int* interval, int* timeout, portOptions_t* options,
                      TestStateListNode* node, GlobalThreadState* globalThreadState);

// Queues one 1311 of the port test (test type 1). 0 queued, 1 not.
int sendPortResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, int code, const char* message);

// ---- The tool's lines, as a pure reader.

// The result a run produced.
struct PortResult {
    int code = 0;
    std::string message;
    std::string value;   // "%.2f" of the time, or "0.0"
    bool now = false;    // the timestamp is the time of the line, not the run's start
};

// What the reader keeps over one run of the tool.
struct PortLineReader {
    int pingType = PORT_PING_TYPE_HPING;
    int timeout = 5;              // seconds: this many "{.}" lines are a time-out
    int waits = 0;                // "{.}" lines seen
    bool answered = false;        // "flags=SA" or "flags=RA" seen
    bool total = false;           // a "Total:" line seen
    std::string totalValue;       // its value, "%.2f"
    bool failedToRun = false;     // a "failed to run command" line seen
    bool ended = false;           // a line ended the run
    int testID = 0;               // for the log
};

void portLineReaderInit(PortLineReader* reader, int pingType, int timeout, int testID);
// Handles one line of the tool (without its newline). A line that ends the run sets
// `ended` and gives its result; true when a result was given.
bool portHandleLine(PortLineReader* reader, std::string_view line, PortResult* result);
// The result at the end of the output, from what the lines left and the tool's exit
// status (127: the tool could not be run).
PortResult portHandleEnd(const PortLineReader* reader, int exitStatus);
