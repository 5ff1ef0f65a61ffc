#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

// What travels between the agent and its server: the command number of every message,
// the length-prefixed frames of the TCP and TLS links, small readers of single members
// of a message, and the text helpers every message builder uses.

// Every message is built in a buffer of this size: a six-digit prefix, at most
// MESSAGE_LENGTH_MAX characters of JSON and the terminating NUL.
constexpr size_t MESSAGE_BUFFER_SIZE = 32768;
constexpr int MESSAGE_LENGTH_MAX = 32761;
// The longest JSON text the server may announce in a five-digit prefix.
constexpr int SERVER_FRAME_LENGTH_MAX = 32762;

// The digits of a command number, printed with "%d%d%02d" (version, destination, code).
constexpr int COMMAND_VERSION = 1;
constexpr int DESTINATION_SERVER = 3;
constexpr int DESTINATION_AGENT = 1;

// Codes of the messages the agent sends (destination 3).
constexpr int CODE_REGISTRATION = 0;            // 1300
constexpr int CODE_HEARTBEAT = 1;               // 1301
constexpr int CODE_TEST_STATE = 10;             // 1310
constexpr int CODE_TEST_RESULT = 11;            // 1311
constexpr int CODE_CONFIGURATION_STATE = 12;    // 1312
constexpr int CODE_SYSTEM_COMMAND_OUTPUT = 13;  // 1313
constexpr int CODE_TERMINAL_OUTPUT = 14;        // 1314
constexpr int CODE_LOG_EVENT = 15;              // 1315
constexpr int CODE_ACCESS_POINTS = 20;          // 1320
constexpr int CODE_AGENT_ERROR = 50;            // 1350

// Codes of the messages the server sends (destination 1).
constexpr int CODE_REGISTRATION_REPLY = 0;  // 1100
constexpr int CODE_SERVER_HEARTBEAT = 1;    // 1101
constexpr int CODE_TEST_COMMAND = 10;       // 1110
constexpr int CODE_CONFIGURE = 12;          // 3112
constexpr int CODE_SYSTEM_COMMAND = 13;     // 1113
constexpr int CODE_TERMINAL_DATA = 14;      // 1114
constexpr int CODE_ACCESS_POINT_SCAN = 20;  // 1120
constexpr int CODE_RESTART = 40;            // 1140
constexpr int CODE_STOP_ALL_TESTS = 41;     // 1141
constexpr int CODE_TERMINATE = 42;          // 1142
constexpr int CODE_SERVER_ERROR = 50;       // 1150

struct CommandNumber {
    int version;
    int destination;
    int code;
};

// Splits a received "command" value (integer division truncating toward zero).
CommandNumber splitCommand(int number);

// Rewrites the JSON text in `buffer` (of `size` bytes) in place as one agent-to-server
// frame: six zero-padded digits of its length, then the text. 0, or 1 with the buffer
// unchanged when the text is missing, longer than MESSAGE_LENGTH_MAX or the frame would
// not fit `size`.
int prependLength(char* buffer, size_t size);

// The value of the five decimal digits at `position` of `text`, or -1 when one of them
// is not a digit (a NUL included; nothing after a non-digit is read). The caller
// applies the SERVER_FRAME_LENGTH_MAX bound.
int parseFrameLength(const char* text, size_t position);

// Readers of one integer member of a message. Each takes the member only when its value
// is an integer (a later duplicate key overriding an earlier one) and otherwise leaves
// the caller's variable as it was. 0, or 1 when the text is not JSON or not an object.
int getCommand(int* command, const char* jsonString);
int getSessionIDJson(uint64_t* sessionID, const char* jsonString);
// Accepts a text framed with five or six digits as well as an unframed one.
int getTimestampJson(uint64_t* timestamp, const char* jsonString);

// Why readIntegerMembers found no object: the parser's line and text, or `notObject`
// when the text parsed as something else.
struct JsonReadFailure {
    int line;
    char text[160];
    bool notObject;
};

// Reads the integer members `keys[0..count)` of the JSON object text `jsonString` the
// way the readers above do: member by member in the order of the text, a member whose
// value is not an integer skipped, a later duplicate overriding an earlier one. Only
// the members found are written into `values`, and `found[i]` tells which. 0, or 1
// with `failure` filled in.
int readIntegerMembers(const char* jsonString, const char* const* keys, long long* values, bool* found, int count,
                       JsonReadFailure* failure);
// The same for a text parsed already: `root` is the value of `jsonString` (the text is
// still scanned for the order of duplicate members, never parsed again).
int readIntegerMembersOf(const json_t* root, const char* jsonString, const char* const* keys, long long* values,
                         bool* found, int count, JsonReadFailure* failure);

// "command", "timestamp" and "test_type" of an outgoing message, read from its first
// "{" (the message may carry its length prefix). 0, or 1 when there is no object there.
int getCommandTimestampTestTypeJson(int* command, uint64_t* timestamp, int* testType, const char* message);

// The server's clock must lie in [SERVER_TIME_MIN_SECONDS, SERVER_TIME_MAX_SECONDS]:
// 0, or -1 after one agent error and its log line.
constexpr uint64_t SERVER_TIME_MIN_SECONDS = 1732708801;  // 2024-11-27 12:00:01 UTC
constexpr uint64_t SERVER_TIME_MAX_SECONDS = 2147483646;  // 2038-01-19 03:14:06 UTC
int validateTimestamp(uint64_t seconds, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// `text` as the inside of a JSON string: quotation mark and backslash escaped, control
// characters as \b \f \n \r \t or \u00XX, and every byte that is not part of valid UTF-8
// as \u00XX. A null text gives "". A new text the caller frees; null when out of memory.
char* jsonEscapeText(const char* text);

// The longest prefix of the escaped text `text`, at most `limit` characters, that ends
// between two characters of the original: never inside an escape begun by `escape`
// ('\\' for JSON texts: two characters, six for "\\uXXXX"; '%' for URI-escaped texts:
// three) nor inside a UTF-8 sequence. 0 only when the first character is longer than
// `limit`, so that a long text always goes out in pieces that fit.
size_t escapedTextCut(const char* text, size_t length, size_t limit, char escape);

// A copy of `text` in which the value of every member named like a secret (pre-shared
// keys, passwords, certificates and private keys) is replaced by "(Not printed)", for
// log lines that show a whole message. Null when `text` holds no such member (log the
// text itself then) or when out of memory. The caller frees the copy.
// `extraKey` (may be null) names one more member to mask, for a message whose members
// are secret only there (the keys typed into a terminal).
char* maskSecretMembers(const char* text, const char* extraKey = nullptr);

// The text to log for a whole message: the masked copy when there is one (kept in
// `*masked` for the caller to free; null otherwise), else the message itself.
const char* loggableText(const char* text, char** masked, const char* extraKey = nullptr);
