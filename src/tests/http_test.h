#pragma once

// The HTTP test: curl fetches one URL once per run through the test interface and the
// seven phase times it prints become one test result (1311). The options record, the
// command builder and the runner also serve callers without a test node.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateListNode;
struct TestThreadData;

constexpr int TARGET_LENGTH_MAX = 2048;
constexpr size_t HTTP_MESSAGE_SIZE = 200;
constexpr int HTTP_TIMES = 7;  // lookup, connect, appconnect, pretransfer, redirect, starttransfer, total
inline constexpr const char* HTTP_TOOL = "curl";
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int HTTP_INTERVAL_MAX = 86400;
constexpr int HTTP_TIMEOUT_MAX = 3600;

// Result codes (the error codes of curl lie in between as 300 plus curl's code).
constexpr int HTTP_RESULT_OK = 300;
constexpr int HTTP_INTERFACE_DOWN = 393;
constexpr int HTTP_SET_COMMAND_FAILED = 394;
constexpr int HTTP_OPTIONS_INVALID = 395;
constexpr int HTTP_COMMAND_NOT_FOUND = 397;
constexpr int HTTP_CANNOT_FORK = 398;
constexpr int HTTP_UNKNOWN_ERROR = 399;

// runHTTPCommand's result when the stop check ended curl: nothing was measured.
constexpr int HTTP_RUN_STOPPED = 2;

// The test's executor; 0.
int executeHTTP(TestThreadData* data);

// The defaults: all texts null, interval and time-out 5, insecure.
void initializeHTTPOptions(httpOptions_t* options);
// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object or a number lies beyond its bound.
int getHTTPOptions(httpOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getHTTPOptionsOf(httpOptions_t* options, const json_t* command);
// Frees the six texts and the record; null is ignored.
void freeHTTPOptions(httpOptions_t* options);

// 1 when `text` may go to curl as a URL or a proxy: not empty, not starting with "-",
// and without control characters.
int isHTTPLocation(const char* text);
// 1 when `text` may go to curl as the target: an HTTP location whose scheme, if it names
// one, is "http" or "https" in any case (a target without a scheme curl reads as HTTP).
int isHTTPTarget(const char* text);

// Builds curl's argument vector into `command` (cleared first) and logs it as the
// shell line it stands for, the password printed as "(Not printed)". curl gets only
// the target (no URL globbing) and only over HTTP and HTTPS, redirections included.
// 0, or -1 when there is no target, the target or proxy is refused, or the line would
// be too long.
int setHTTPCommand(std::vector<std::string>* command, httpOptions_t* options, GlobalThreadState* globalThreadState);
// The shell line `command` stands for, with `password` (when given) printed as "(Not
// printed)".
std::string httpCommandText(const std::vector<std::string>& command, const char* password);

// Takes the changeable options from the node's latest command (under the node's lock),
// with the parser's bounds, and rebuilds the command; the interval also into `interval`.
// 0, or 1 when the command cannot be read, a number is beyond its bound (the old values
// stay) or the command cannot be built (`command` is then empty).
int changeHTTPCommand(std::vector<std::string>* command, int* interval, httpOptions_t* options,
                      TestStateListNode* node, GlobalThreadState* globalThreadState);

// Runs curl and reads its output: `times` (HTTP_TIMES) receive the time lines, `code`
// (set to 0 by the caller) curl's error code and `message` (HTTP_MESSAGE_SIZE bytes,
// cleared here) its text. 0; HTTP_RUN_STOPPED when `stop` ended curl.
int runHTTPCommand(double* times, int* code, char* message, const std::vector<std::string>& command,
                   const StopCheck& stop = {});

// Queues one 1311 of the HTTP test. 0 queued, 1 not.
int sendHTTPResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, const double* times,
                          uint64_t timestamp, int code, const char* message);

// ---- curl's output, as a pure reader.

// Handles one line of curl's output (without its newline). false when the reading ends
// after it (an error line).
bool httpHandleLine(std::string_view line, double* times, int* code, char* message);
// What the exit status adds once curl has ended: a program that could not be run gives
// 97, an error without its code curl's exit status (99 when that is 0 or above 99).
// `errorLine` tells whether an error line was read.
void httpApplyStatus(int status, bool errorLine, int* code, char* message);
