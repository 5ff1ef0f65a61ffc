#pragma once

// The iperf test: iperf (version 2) or qviperf3 (version 3, line-buffered through
// "stdbuf -o L") measures throughput once per test command, as a client towards a peer
// or as a server for one. Each output line is classified: tool errors become error
// results, the run's summary line becomes the result ({"bw","retries"} for TCP,
// {"bw","jitter","packets_lost","packets_sent"} for UDP, in Mbit/s). An ad hoc test also
// streams every output line to the server as it arrives.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateListNode;
struct TestThreadData;
struct ExecutorCycle;

constexpr size_t IPERF_COMMAND_SIZE = 200;       // the command line and its terminator
constexpr size_t IPERF_READ_BUFFER_SIZE = 4096;  // one read of the tool's output and its terminator
constexpr size_t IPERF_VALUE_SIZE = 100;         // a result value or a composed message
constexpr size_t IPERF_MULTICAST_SIZE = 100;     // a multicast address must be shorter
constexpr int IPERF_PROTOCOL_TCP = 1;
constexpr int IPERF_PROTOCOL_UDP = 2;
constexpr int IPERF_DEFAULT_PORT = 5001;
constexpr int IPERF_DEFAULT_DURATION = 10;
constexpr int IPERF_TIMEOUT_MIN = 120;
constexpr int IPERF_TIMEOUT_EXTRA = 35;     // the time-out over the duration
constexpr int IPERF_RUN_LIMIT_EXTRA = 20;   // the tool's run limit over the time-out
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int IPERF_INTERVAL_MAX = 86400;
constexpr int IPERF_TIMEOUT_MAX = 3600;
// What the tools take on their command lines; beyond it the options are invalid too.
constexpr int IPERF3_REPORT_INTERVAL_MAX = 60;    // -i of an ad hoc run, seconds
constexpr int IPERF2_REPORT_INTERVAL_MAX = 4294;  // iperf 2 counts -i in microseconds of 32 bits
constexpr int IPERF_STREAMS_MAX = 128;            // -P
constexpr int IPERF_PORT_MAX = 65535;             // -p
constexpr int IPERF_TOS_MAX = 255;                // -S
constexpr int IPERF_TTL_MAX = 255;                // -T of a multicast run
constexpr int IPERF_TCP_WINDOW_MAX = 512;         // -w, MBytes
// The least positive "bandwidth" (Mbit/s, printed with six decimals) each tool paces as
// asked: iperf3 counts whole bits per second; iperf 2 reads "M" as 2^20 bits, waits at
// most 60 s between two 1470-byte UDP datagrams, and paces TCP in writes of 128 KBytes.
constexpr double IPERF3_BANDWIDTH_MIN = 0.000001;
constexpr double IPERF2_UDP_BANDWIDTH_MIN = 0.000187;
constexpr double IPERF2_TCP_BANDWIDTH_MIN = 1.0;
// The largest "bandwidth" whose bits per second the tools still count (2^64 bits/s).
constexpr double IPERF_BANDWIDTH_MAX = 1.7e13;

inline constexpr const char* IPERF2_TOOL = "iperf";
inline constexpr const char* IPERF3_TOOL = "qviperf3";

// Result codes of the iperf test.
constexpr int IPERF_RESULT_OK = 500;
constexpr int IPERF_SET_COMMAND_FAILED = 584;
constexpr int IPERF_OPTIONS_INVALID = 585;
constexpr int IPERF_TOOL_ERROR = 586;
constexpr int IPERF_INTERFACE_DOWN = 587;
constexpr int IPERF3_ERROR = 588;
constexpr int IPERF_CONTROL_SOCKET_CLOSED = 589;
constexpr int IPERF_PARSE_FAILED = 590;
constexpr int IPERF_INVALID_TYPE = 591;
constexpr int IPERF_NO_ROUTE = 592;
constexpr int IPERF_CONNECTION_REFUSED = 593;
constexpr int IPERF_ADDRESS_IN_USE = 594;
constexpr int IPERF_TIME_OUT = 595;
constexpr int IPERF_COMMAND_NOT_FOUND = 597;
constexpr int IPERF_CANNOT_FORK = 598;

inline constexpr const char* IPERF_CONNECTION_REFUSED_MESSAGE =
    "ERROR: Connection refused by server (check if Iperf server is running/crashed)";
inline constexpr const char* IPERF_PARSE_FAILED_MESSAGE = "ERROR: Failed to parse Iperf output";

// The test's executor; 0.
int executeIperf(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the options are
// invalid (not a JSON object, a text that cannot be copied, parallel streams below 1,
// multicast without an address or over TCP, reverse without version 3, a number beyond
// its bound).
int getIperfOptions(iperfOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getIperfOptionsOf(iperfOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freeIperfOptions(iperfOptions_t* options);

// The time-out of a run of `duration` seconds: the duration plus 35 s, at least 120 s.
int iperfTimeout(int duration);

// Writes the whole command line into `command` (IPERF_COMMAND_SIZE bytes). 0; -1 when it
// cannot (no target, a target or multicast address that is not a host name or an
// address, a line that does not fit); -2 when the test interface is down (the line is
// complete, with the placeholder source address).
int setIperfCommand(char* command, iperfOptions_t* options, GlobalThreadState* globalThreadState);
// The program and arguments a command line stands for ("2>&1" left out: the output
// pipe takes stderr too).
std::vector<std::string> iperfCommandArgv(const char* command);

// Re-reads "interval", "iperf_time" and "parallel_streams" from the node's latest
// command with the parser's bounds (the time-out follows the duration) and rebuilds the
// command. 0, or 1 when the command cannot be read or built.
int changeIperfCommand(char* command, int* interval, int* duration, iperfOptions_t* options, TestStateListNode* node,
                       GlobalThreadState* globalThreadState);

// The bandwidth limit (Mbit/s) of the test interface: 20000 on a "virtual" model, 480
// for a wireless interface, else its link speed; -1 when it cannot be found.
double getBWLimit(GlobalThreadState* globalThreadState);
// The same decision from its facts: the model (null when it could not be read), whether
// there is a test interface and whether it is wireless, and getSpeed's answer (its
// result and text).
double iperfBWLimitOf(const char* model, bool haveInterface, bool wireless, int speedResult, const char* speed);

// Fills {"bw":%f,"retries":%d} (IPERF_VALUE_SIZE bytes) and the bandwidth from a TCP
// report line. 1 (the text left empty when the line is no report line), -1 on failure.
int parseIperfTCPLine(char* value, double* bandwidth, const char* line);
// Reads a UDP stream report (bandwidth, jitter, lost and sent datagrams) or the
// bandwidth of a progress line. 1, or -1 when an expected piece is missing.
int parseIperfUDPLine(double* bandwidth, double* jitter, long* lost, long* sent, const char* line);

// True when the line's interval ("a-b sec" after "]") runs from 0 to at least the
// duration less half a second: the whole-run line of a version 2 report.
bool iperfWholeRunLine(const char* line, int duration);

// What one run keeps while its lines are classified.
struct IperfRun {
    int sequence = 0;  // of the next result
    uint64_t timestamp = 0;
    double bwLimit = -1;
    int streams = 0;  // UDP stream reports counted
    double bandwidthSum = 0;
    double jitterSum = 0;
    long lostSum = 0;
    long sentSum = 0;
    bool concluded = false;  // the run's result or an error was sent
};

// Where results go and what they carry.
struct IperfReport {
    SharedBuffer* outputBuffer;
    int testId;
    int templateId;
    int agentId;
    int runId;
};

// Classifies one output line and sends the results it calls for; 1.
int parseIperfOutput(const IperfReport& report, IperfRun* run, const iperfOptions_t* options, const char* line);

// Sends the error results of `code`: the message as a JSON string (ad hoc tests only),
// then the zero value of the protocol.
void sendIperfErrorTriple(const IperfReport& report, IperfRun* run, const iperfOptions_t* options, int code,
                          const char* message);

// Formats and queues one 1311. 0, or 1 when nothing was queued.
int sendIperfResultCommand(SharedBuffer* outputBuffer, int testId, int templateId, int agentId, int sequence,
                           int runId, uint64_t timestamp, const char* value, int code, const char* message);

// How a run of the tool ended: its output ended (or a time-out), the run must be
// repeated (the test interface went down, the wait failed), or the test must end.
enum class IperfRunEnd { Finished, Repeat, Stop };
// One run of `argv` (stderr merged): every output line classified until the output ends
// (then 590 when nothing concluded the run); 595 when no output came for `waitSeconds`.
// Any end before the tool's own ends the tool's process group.
IperfRunEnd runIperfCommand(ExecutorCycle* cycle, const IperfReport& report, IperfRun* run,
                            const iperfOptions_t* options, const std::vector<std::string>& argv, int waitSeconds);

// Cuts one read of the tool's output into lines after what `partial` kept of the last
// read; the unfinished end stays in `partial` (handed out when it would pass a read's
// size). Empty lines are skipped.
void iperfSplitLines(std::string* partial, const char* data, size_t size, std::vector<std::string>* lines);
