#pragma once

// The path analysis test: dublin-traceroute probes several flows to a target at once,
// under a run limit of its own; the command's own pipeline compresses its whole report
// with gzip and encodes it in base64, and the agent sends that text unread as one
// result (1311) per run. Path analysis tests started together are staggered: each waits
// 27 s more than the one before it (up to ten of them, then from 0 again) before its
// first run, so that their probes do not leave at the same moment.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateListNode;
struct TestThreadData;

inline constexpr const char* PATH_TOOL = "dublin-traceroute";
constexpr size_t PATH_COMMAND_SIZE = 512;  // the command line and its terminator
constexpr size_t PATH_READ_SIZE = 32767;   // bytes of one read of the encoded report
constexpr size_t PATH_REPORT_MAX = 32766;  // characters of the encoded report kept
constexpr int PATH_STAGGER_STEP = 27;      // seconds between tests started together
constexpr int PATH_STAGGER_SPAN = 270;     // the stagger starts again after ten tests
// Bounds beyond which the options are invalid.
constexpr int PATH_INTERVAL_MAX = 86400;
constexpr int PATH_PORT_MAX = 65535;
constexpr int PATH_TTL_MAX = 255;
constexpr int PATH_DELAY_MAX = 1000;  // dublin-traceroute's longest inter-packet delay, ms

// Result codes of the path analysis test.
constexpr int PATH_RESULT_OK = 900;
constexpr int PATH_INTERFACE_DOWN = 990;
constexpr int PATH_SET_COMMAND_FAILED = 991;
constexpr int PATH_OPTIONS_INVALID = 992;
constexpr int PATH_HOST_UNRESOLVABLE = 994;
constexpr int PATH_HOST_UNRESPONSIVE = 996;
constexpr int PATH_TIME_OUT = 997;
constexpr int PATH_UNKNOWN_ERROR = 999;

// The test's executor; 0.
int executePath(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object or a number lies beyond its bound (a minimum TTL above the maximum, flows
// past the last port).
int getPathOptions(pathOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getPathOptionsOf(pathOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freePathOptions(pathOptions_t* options);

// The run limit in seconds: 2 x flows x (maximum TTL - minimum TTL) + 120.
long long pathTimeout(long long flows, long long minTtl, long long maxTtl);

// Builds the shell line that runs the tool under its run limit, the test interface's
// "-I" option, and compresses and encodes its report (" | gzip | base64"); the target
// and the interface name single-quoted. 0, or -1 when there is no target, the target is
// not a host name or an address, or the line would pass 511 characters (`command` is
// then left as it was).
int setPathCommand(std::string* command, pathOptions_t* options, GlobalThreadState* globalThreadState);

// Takes "interval" and "num_flows" from the node's latest command (under the node's
// lock), with the parser's bounds, into `options` and `interval`, and rebuilds the
// line; the run limit keeps its value. 0, or 1 when the command cannot be read, a
// number is beyond its bound (the old values stay) or the line cannot be built.
int changePathCommand(std::string* command, int* interval, pathOptions_t* options, TestStateListNode* node,
                      GlobalThreadState* globalThreadState);

// The 1311 of one run: with code 900 `value` is the encoded report, else the value is
// null and the error code and message follow.
std::string pathResultText(int testID, int agentID, int sequence, uint64_t timestamp, const char* value,
                           unsigned char compression, int code, const char* message);
// Queues that message. 0, or 1 when nothing was queued (it would pass the frame's
// length, or the buffer refused it).
int sendPathResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                          const char* value, unsigned char compression, int code, const char* message);

// ---- The encoded report, as a pure reader.

struct PathReader {
    std::string report;     // the lines read, without their line ends
    size_t lines = 0;       // non-empty lines, the unfinished last one included
    bool lineOpen = false;  // the last read ended inside a line
    bool overflow = false;  // the report passed PATH_REPORT_MAX characters
};

struct PathOutcome {
    int code;
    const char* message;
};

void pathReaderInit(PathReader* reader);
// Takes one read of the pipeline's output.
void pathHandleRead(PathReader* reader, std::string_view data);
// What the output read up to its end gives: 900 with the report, or the error a lone
// line of a telling length stands for (28 or 29: 997, 52: 999, 56: 994), 996 for no
// output, 999 for a report too long to keep.
PathOutcome pathHandleEnd(const PathReader* reader);
// The message of a result code of the test.
const char* pathResultMessage(int code);

// ---- The schedule: the stagger, the run decision and the turns of the interval wait.

struct PathSchedule {
    int offset = 0;               // the stagger in one-second turns
    bool staggerPending = false;  // no run until the counter reaches the offset
    int staggerCounter = 0;
    uint64_t lastRunStartMs = 0;  // monotonic; 0 when none counts
};

// The stagger of a test started while `runningTests` path analysis tests ran:
// (27 x n) mod 270 seconds (0 for a count below 0).
int pathStaggerOffset(int runningTests);

// The stagger of a test that starts now: the count of running path analysis tests is read
// and raised in one step, so tests started together each get their own offset, in the
// order they took the count. The caller lowers the count when the test ends.
int takePathStaggerOffset(GlobalThreadState* globalThreadState, const char* name);

enum class PathDecision { RUN, REPORT_RUNNING, WAIT };
// The run decision; `reportedRunning` tells whether 201 was the last state reported.
// REPORT_RUNNING: the caller reports 201 and does not run.
PathDecision pathRunDecision(PathSchedule* schedule, bool reportedRunning);

// What a turn of the interval wait leads to.
enum class PathTurn {
    NEXT_TURN,                 // sleep a second and take the next turn
    DECIDE,                    // go to the run decision at once
    DECIDE_AFTER_SECOND,       // sleep a second, then the run decision
    REPORT_DECIDE_AFTER_SECOND // report 201, sleep a second, then the run decision
};
struct PathTurnInput {
    uint64_t nowMs;         // monotonic
    int interval;           // seconds
    bool waitedInPause;     // the turn had to wait in a pause
    bool changed;           // an options change was applied (206 sent)
    bool reportedRunning;   // 201 was the last state reported
};
PathTurn pathIntervalTurn(PathSchedule* schedule, const PathTurnInput& input);

// What the cycle asks of the executor (and a test of its clock).
struct PathTurnWaits {
    bool stop = false;     // the test must end
    bool waited = false;   // a pause was waited out
    bool changed = false;  // an options change was applied
};
struct PathCycleHooks {
    std::function<uint64_t()> nowMs;               // the monotonic clock in milliseconds
    std::function<bool()> sleepSecond;             // false when the test must end
    std::function<PathTurnWaits()> pauseWaits;     // the pauses of one turn
    std::function<bool()> reportedRunning;         // 201 was the last state reported
    std::function<void()> reportRunning;           // sets and reports 201
    std::function<bool()> run;                     // one run; false when the test must end
};
// Runs the decisions and interval waits from the first decision until the count is
// reached (`*sequence` at `count` or above, when `count` is above 0) or a hook says
// the test must end. `interval` and `sequence` are read as they change.
void pathCycle(PathSchedule* schedule, const PathCycleHooks& hooks, const int* interval, const int* sequence,
               int count);
