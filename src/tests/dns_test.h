#pragma once

// The DNS test: once per interval one lookup with dig through the test interface, and
// its report read: the query time (1311, test type 2), or an error code of the DNS
// hundred, one per error line of the report.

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

constexpr size_t DNS_COMMAND_SIZE = 200;      // the command line and its terminator
constexpr size_t DNS_SERVER_PIECE_SIZE = 56;  // " @<server> " and its terminator
constexpr int DNS_TYPE_TCP = 3;
// Bounds of the server's numbers beyond which the options are invalid.
constexpr int DNS_INTERVAL_MAX = 86400;
constexpr int DNS_TIMEOUT_MAX = 3600;

// Result codes of the DNS test.
constexpr int DNS_RESULT_OK = 200;
constexpr int DNS_INTERFACE_DOWN = 290;
constexpr int DNS_SET_COMMAND_FAILED = 291;
constexpr int DNS_OPTIONS_INVALID = 292;
constexpr int DNS_SERVER_UNREACHABLE = 294;
constexpr int DNS_INVALID_SERVER_ADDRESS = 295;
constexpr int DNS_TIME_OUT = 296;
constexpr int DNS_NO_RESULTS = 297;
constexpr int DNS_COMMAND_NOT_FOUND = 298;
constexpr int DNS_CANNOT_FORK = 299;

// The test's executor; 0.
int executeDNS(TestThreadData* data);

// Fills `options` from a test command (defaults first). 0, or 1 when the text is not a
// JSON object, "target" cannot be copied, or a number lies beyond its bound.
int getDNSOptions(dnsOptions_t* options, const char* testJsonString);
// The same from the command's parsed value (`command`, which the caller keeps).
int getDNSOptionsOf(dnsOptions_t* options, const json_t* command);
// Frees the texts and the record; null is ignored.
void freeDNSOptions(dnsOptions_t* options);

// Writes the whole dig command line into `dnsCommand` (DNS_COMMAND_SIZE bytes). 0, or
// -1 without a target, with a target or server that is not a host name or an address,
// or when the server piece or the line does not fit (the buffer is then empty).
int setDNSCommand(char* dnsCommand, dnsOptions_t* options, GlobalThreadState* globalThreadState);
// Appends " +nocookie " to `dnsCommand` (of `size` bytes) when the installed dig knows
// cookies (its help is asked again whenever the dig file changes). 0, or 1 when dig's
// help could not be read or the piece does not fit (nothing appended).
int addDNSCookieToCommand(char* dnsCommand, size_t size);
// Takes "dns_server", "interval", "timeout" and "dns_type" from the node's latest
// command (with the parser's bounds) and rebuilds the command line. 0, or 1.
int changeDNSCommand(char* dnsCommand, int* interval, int* timeout, dnsOptions_t* options, TestStateListNode* node,
                     GlobalThreadState* globalThreadState);

// Queues one 1311 of the DNS test. 0 queued, 1 not.
int sendDNSResultCommand(SharedBuffer* outputBuffer, int testID, int agentID, int sequence, uint64_t timestamp,
                         const char* value, int code, const char* message);

// ---- dig's report, as a pure reader.

struct DnsResult {
    int code = 0;
    std::string message;
    std::string value;  // "%.2f" of the query time, or "0.0"
    bool now = false;   // the timestamp is the time of the line, not the run's start
};

// The results of one report: `output` is what dig printed on its output, `errors` on
// its stderr, `exitStatus` its status (127: it could not be run).
std::vector<DnsResult> dnsParseReport(std::string_view output, std::string_view errors, int exitStatus,
                                      int testID);
