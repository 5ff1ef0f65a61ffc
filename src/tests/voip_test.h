#pragma once

// The VoIP test: one simulated call with the qvvoip tool, the agent calling a peer
// ("voip_client" 1) or answering one (0), and at most one result (1311, test type 8) with
// the call's jitter, packets, bit rate, latency and mean opinion score.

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

constexpr size_t VOIP_COMMAND_SIZE = 200;  // the command line and its terminator
constexpr size_t VOIP_ERROR_TEXT_SIZE = 100;
constexpr size_t VOIP_VALUE_SIZE = 150;
constexpr int VOIP_CALL_TIME_MAX = 3600;  // beyond it the options are invalid
constexpr int VOIP_INTERVAL_MAX = 86400;

// The answering side's pid file is made from this pattern.
inline constexpr const char* VOIP_PID_FILE_PATTERN = "/var/run/iperfXXXXXX";

// Result codes of the VoIP test.
constexpr int VOIP_RESULT_OK = 800;
constexpr int VOIP_SET_COMMAND_FAILED = 879;
constexpr int VOIP_OPTIONS_INVALID = 880;
constexpr int VOIP_INTERFACE_DOWN = 882;
constexpr int VOIP_CLIENT_CLOSED = 883;
constexpr int VOIP_CLIENT_TERMINATED = 884;
constexpr int VOIP_CONTROL_CLOSED = 885;
constexpr int VOIP_SERVER_INTERRUPTED = 886;
constexpr int VOIP_MOS_ERROR = 887;
constexpr int VOIP_BUFFER_OVERFLOW = 888;
constexpr int VOIP_LATENCY_ERROR = 889;
constexpr int VOIP_STREAM_ERROR = 890;
constexpr int VOIP_BOTH_ERRORS = 891;
constexpr int VOIP_NO_ROUTE = 892;
constexpr int VOIP_REFUSED = 893;
constexpr int VOIP_ADDRESS_IN_USE = 894;
constexpr int VOIP_TIME_OUT = 895;
constexpr int VOIP_NOT_FOUND = 897;
constexpr int VOIP_CANNOT_FORK = 898;

inline constexpr const char* VOIP_ZERO_VALUE =
    "{\"mos\":0.0,\"jitter\":0.0,\"packets_sent\":0,\"packets_lost\":0,\"bps\":0.0,\"latency\":0.0}";

// The test's executor; 0.
int executeVoip(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object, a text member cannot be copied, or a number lies beyond its bound.
int getVoipOptions(voipOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getVoipOptionsOf(voipOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freeVoipOptions(voipOptions_t* options);

// 1 when `text` may stand on the command line as a codec: 1-64 characters of letters,
// digits and "._+-", not starting with "-"; else 0.
int isVoipCodec(const char* text);

// Builds the tool's command line into `voipCommand` (VOIP_COMMAND_SIZE bytes). 0; -1 on
// failure (no or a refused target or codec, an unknown side, a line that does not fit:
// the buffer is then empty); -2 when the line was built but the test interface is down.
int setVoipCommand(char* voipCommand, voipOptions_t* options, GlobalThreadState* globalThreadState);
// Takes "interval" and "voip_time" from the node's latest command (the time-out follows
// the call time) and rebuilds the line. 0, or 1.
int changeVoipCommand(char* voipCommand, int* interval, int* callTime, voipOptions_t* options,
                      TestStateListNode* node, GlobalThreadState* globalThreadState);

// The mean opinion score of the rating factor R.
double voipMos(double r);
// Checks the figures and computes the MOS into `mos` (0 on entry). 1 valid, 0 not.
int validateVoipResults(double* mos, int packetsSent, int packetsLost, double jitter, double bps, double latency);

// What the tool's lines left over one run.
struct VoipReader {
    double jitter = 0.0;
    double bps = 0.0;
    double latency = 0.0;
    int packetsSent = 0;
    int packetsLost = 0;
    bool latencyErrorSet = false;
    bool streamErrorSet = false;
    std::string latencyError;
    std::string streamError;
    bool adHoc = false;  // lines are also logged at the normal level
};

// A result to send; `send` false when the run has none.
struct VoipResult {
    bool send = false;
    int code = 0;
    std::string message;
    std::string value = VOIP_ZERO_VALUE;
};

// Handles one line of the tool. True when the line is an error that ends the run (its
// result in `result`).
bool voipHandleLine(VoipReader* reader, std::string_view line, VoipResult* result);
// The result at the end of the output, from what the lines left, the side and the tool's
// exit status (127: the tool could not be run).
VoipResult voipHandleEnd(const VoipReader* reader, int voipClient, int exitStatus);

// How a run of the tool ended.
enum class VoipRunEnd { Result, NoResult, Stopped };

// Runs `voipCommand` once, waiting at most `waitSeconds` for each line. `stop` (asked at
// least once a second) ends it as stopped; `interfaceDown` (asked at each line) without a
// result. On a time-out the answering side kills its tool through the pid file and
// removes the file. The tool's process group is ended whenever reading stops first.
VoipRunEnd runVoipCommand(const char* voipCommand, const voipOptions_t* options, int waitSeconds,
                          const std::function<bool()>& stop, const std::function<bool()>& interfaceDown,
                          VoipResult* result);

// Queues one 1311 of the VoIP test. 0 queued, 1 not.
int sendVoipResultCommand(SharedBuffer* outputBuffer, int testID, int templateID, int agentID, int sequence, int runID,
                          uint64_t timestamp, const char* value, int code, const char* message);
