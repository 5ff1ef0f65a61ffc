#pragma once

// The speed test: one run of one of four speed tools (speedtest-cli, ndt7-client, qvfast,
// mach, chosen by "speedtest_type") and at most one result (1311, test type 7) with the
// upload and download throughput and the latency the tool measured.

#include <jansson.h>

#include <cstddef>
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

constexpr size_t SPEED_COMMAND_LENGTH_MAX = 16384;  // the command line and its terminator
constexpr size_t SPEED_MESSAGE_SIZE = 256;          // a result message and its terminator
constexpr size_t SPEED_READ_SIZE = 511;             // bytes read from the tool at a time
constexpr size_t SPEED_JSON_SCAN_MAX = 512;         // characters of a mach line scanned for its object

constexpr int SPEED_TOOL_OOKLA = 1;
constexpr int SPEED_TOOL_NDT = 2;
constexpr int SPEED_TOOL_FAST = 3;
constexpr int SPEED_TOOL_CLOUDFLARE = 4;

// Bounds of the server's numbers beyond which the options are invalid.
constexpr int SPEED_INTERVAL_MAX = 86400;
constexpr int SPEED_TIMEOUT_MAX = 3600;

// The file whose presence holds every speed test back.
inline constexpr const char* SPEED_UPGRADE_MARKER = "/usr/local/quorvia/os_upgrade_ongoing";

// Result codes of the speed test.
constexpr int SPEED_RESULT_OK = 700;
constexpr int SPEED_JSON_ERROR = 774;
constexpr int SPEED_INTERFACE_DOWN = 775;
constexpr int SPEED_UPGRADE_ONGOING = 776;
constexpr int SPEED_SET_COMMAND_FAILED = 777;
constexpr int SPEED_OPTIONS_INVALID = 778;
constexpr int SPEED_TOO_MANY_REQUESTS = 779;
constexpr int SPEED_ZEROES = 780;
constexpr int SPEED_NDT_SOCKET = 781;
constexpr int SPEED_NDT_NO_HOST = 786;
constexpr int SPEED_TOOL_ERROR = 788;
constexpr int SPEED_KILLED = 789;
constexpr int SPEED_MINI_URL = 790;
constexpr int SPEED_BUFFER_OVERFLOW = 791;
constexpr int SPEED_NO_CONFIGURATION = 792;
constexpr int SPEED_BAD_CONFIGURATION = 793;
constexpr int SPEED_NO_SERVER_LIST = 794;
constexpr int SPEED_CANNOT_RETRIEVE = 795;
constexpr int SPEED_INVALID_SERVER = 796;
constexpr int SPEED_TIME_OUT = 797;
constexpr int SPEED_NOT_FOUND = 798;
constexpr int SPEED_CANNOT_FORK = 799;

// The figures a run's lines gave (`SpeedRun::figures`): a run completes only when its
// tool exits normally after printing every figure it measures.
constexpr unsigned SPEED_FIGURE_DOWNLOAD = 1;
constexpr unsigned SPEED_FIGURE_UPLOAD = 2;

// The test's executor; 0.
int executeSpeed(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object, a text member cannot be copied, or a number lies beyond its bound.
int getSpeedOptions(speedOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getSpeedOptionsOf(speedOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freeSpeedOptions(speedOptions_t* options);
// The tool's label in the log ("Ookla", "NDT", "Fast", "Cloudflare").
const char* speedToolLabel(int toolType);

// 1 when `text` may stand on the command line as a mini server URL: 1-2048 characters
// without blanks, control characters or quotes, not starting with "-"; else 0.
int isSpeedURL(const char* text);

// Writes the tool's command line into `speedCommand` (SPEED_COMMAND_LENGTH_MAX bytes).
// 0, or 1 when a server text is refused or too long for its piece, a piece does not fit,
// or the tool type is none of 1 to 4 (the buffer is then empty).
int setSpeedCommand(char* speedCommand, speedOptions_t* options, GlobalThreadState* globalThreadState);
// Takes "server", "mini_server", "interval", "timeout" and "secure" from the node's latest
// command into `options` (with the parser's bounds) and the outputs, and rebuilds the
// line. 0, or 1 when the command cannot be read or the line cannot be built.
int changeSpeedCommand(char* speedCommand, int* interval, int* timeout, speedOptions_t* options,
                       TestStateListNode* node, GlobalThreadState* globalThreadState);
// The argument vector that runs `speedCommand`: the program of the line and its words
// without a shell, or "sh -c <line>" for the mach pipeline. `merged` tells whether the
// tool's stderr joins its output.
std::vector<std::string> speedCommandArgv(const char* speedCommand, int toolType, bool* merged);

// What one run found.
struct SpeedRun {
    double latency = 0.0;
    double upload = 0.0;
    double download = 0.0;
    int code = SPEED_RESULT_OK;
    char message[SPEED_MESSAGE_SIZE] = "";
    unsigned char stopped = 0;
    unsigned figures = 0;  // SPEED_FIGURE_* the tool printed a number for
};

// Interprets one line of the tool's output. 1 to go on reading, 0 when the line set an
// error code. `figures`, when given, receives the SPEED_FIGURE_* whose number the line
// gave.
int parseSpeedtestOutput(double* latency, double* upload, double* download, int* code, char* message, int toolType,
                         const char* line, unsigned* figures = nullptr);

// Hands the lines of one read of the tool (`bytes`, cut at "\n" and "\r") to the parser;
// a line cut at the end of the read waits in `tail` for the next. 1 to go on reading, 0
// when the last line of the read set an error code.
int speedHandleRead(SpeedRun* run, std::string* tail, std::string_view bytes, int toolType);
// The end of the output: the line left in `tail`, then the run's code from what the
// lines left and the tool's exit status (127: not run; 137: ended by its run limit).
// Without an error line, a run whose tool exited with another status than 0, or whose
// output lacks a figure the tool measures (download and upload; qvfast measures the
// download only), did not complete: 780, as a run that measured nothing.
void speedHandleEnd(SpeedRun* run, std::string* tail, int toolType, int exitStatus);

// Runs `speedCommand` once and reads its output, waiting at most `waitSeconds` for each
// piece. `stop` (asked at least once a second) ends the run with `stopped` set;
// `interfaceDown` (asked when output arrives) ends it as a run that did not complete
// (780, unless a line already set an error). The tool's
// process group is ended whenever reading stops before the tool. 0, or -1 when the tool
// could not be started.
int runSpeedtestCommand(SpeedRun* run, int waitSeconds, int toolType, const char* speedCommand,
                        const std::function<bool()>& stop, const std::function<bool()>& interfaceDown);

// Queues one 1311 of the speed test. 0 queued, 1 not.
int sendSpeedResultCommand(SharedBuffer* outputBuffer, int testID, int templateID, int agentID, double upload,
                           double download, double latency, int sequence, int runID, uint64_t timestamp, int code,
                           const char* message);
