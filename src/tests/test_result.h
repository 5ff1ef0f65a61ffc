#pragma once

// The result message (1311) of the network tests and its queueing on the output buffer.
//
// Every 1311 starts with the same head:
//   {"command":1311,"test_type":T,"qv_test_id":I[,"scheduled_qv_test_template_id":M],
//    "agent_id":A[,"sequence_number":S][,"run_id":R],"timestamp":N
// followed by the test's own members, the error members when the result is an error
//   ,"error_code":C[,"error_code_aux":X],"error_message":"<escaped message>"
// and the end ,"lost":0}.
//
// A test whose message has the common form ("value" right after the head) builds and
// queues it with sendTestResult; a test with members of its own builds the text from
// resultMessageHead, appendResultError and appendResultEnd and queues it with
// queueResultMessage.

#include <cstddef>
#include <cstdint>
#include <string>

struct SharedBuffer;

struct ResultHead {
    int testType;
    int testID;
    int agentID;
    int sequence;
    uint64_t timestamp;
    // Scheduled tests (iperf, speed, VoIP) also carry their template and run ids.
    bool scheduled = false;
    int templateID = 0;
    int runID = 0;
    // A test outside the run cycle (the WiFi capture) sends no sequence number.
    bool sequenced = true;
};

// The head up to and with the "timestamp" member (no separator after it).
std::string resultMessageHead(const ResultHead& head);

// Appends the error members; `aux` adds "error_code_aux" when not null. False (nothing
// appended) when the message cannot be escaped.
bool appendResultError(std::string* text, int code, const char* message, const int* aux = nullptr);

// The same, with an empty "error_message" when the message cannot be escaped.
void appendResultErrorOrEmpty(std::string* text, int code, const char* message);

// Appends ,"lost":0 and the closing brace.
void appendResultEnd(std::string* text);

// How a sender's failures are logged.
enum class TooLongLine {
    Plain,       // "*<name>: message too long to fit the 6 length characters (length: L): <text>"
    Quoted,      // the same with the text in quotation marks
    LengthOnly,  // "*<name>: message too long (length: L)"
    FiveWords,   // "*<name>: message too long to fit the five length characters (length: L): <text>"
};
// How a sender queues its message and logs its failures.
struct ResultLog {
    const char* name;  // the sender, as its log lines name it
    // "*<name>: outputBuffer is NULL" for a null buffer; when false a null buffer is left
    // to insertData (which refuses it).
    bool checkBuffer = true;
    // The line of an error message that cannot be escaped; it is given the name and `line`.
    const char* escapeFailedFormat = "*%s: snprintf failed\n";
    int line = 0;
    TooLongLine tooLong = TooLongLine::Plain;
    // The text shown in the too-long line is cut to what a message buffer holds
    // (MESSAGE_BUFFER_SIZE - 1 characters); false shows it whole.
    bool cutShownText = true;
    // A result that must not be lost (a piece of an upload) waits for room in a full
    // buffer while its consumer is attached (insertDataWaiting) instead of being dropped.
    bool waitForRoom = false;
};

// Queues `text` on `outputBuffer`: 0, or 1 when the buffer is null (see ResultLog), the
// text is longer than MESSAGE_LENGTH_MAX, or insertData (insertDataWaiting) refuses it
// ("*<name>: insertData failed"); each logged.
int queueResultMessage(SharedBuffer* outputBuffer, const std::string& text, const ResultLog& log);

// A result of the common form: the head, "value" (a JSON text, written as it is), the
// error members unless `ok`, the end.
struct TestResult {
    ResultHead head;
    const char* value;
    bool ok;
    int code;
    const char* message;
    const int* aux = nullptr;          // "error_code_aux" of an error, when not null
    const char* errorValue = nullptr;  // "value" of an error in place of `value`, when not null
};

// The common form's text; false when the error message cannot be escaped.
bool testResultText(const TestResult& result, std::string* text);

// Builds and queues one result of the common form: 0 queued, 1 not (logged as in
// ResultLog; the buffer is checked before the text is built).
int sendTestResult(SharedBuffer* outputBuffer, const TestResult& result, const ResultLog& log);
