#include "tests/test_result.h"

#include <cstdio>
#include <cstdlib>

#include "communication/wire_protocol.h"
#include "core/logging.h"
#include "core/shared_buffer.h"

std::string resultMessageHead(const ResultHead& h) {
    char command[16];
    std::snprintf(command, sizeof command, "%d%d%02d", COMMAND_VERSION, DESTINATION_SERVER, CODE_TEST_RESULT);
    std::string text = std::string("{\"command\":") + command + ",\"test_type\":" + std::to_string(h.testType) +
                       ",\"qv_test_id\":" + std::to_string(h.testID);
    if (h.scheduled) text += ",\"scheduled_qv_test_template_id\":" + std::to_string(h.templateID);
    text += ",\"agent_id\":" + std::to_string(h.agentID);
    if (h.sequenced) text += ",\"sequence_number\":" + std::to_string(h.sequence);
    if (h.scheduled) text += ",\"run_id\":" + std::to_string(h.runID);
    text += ",\"timestamp\":" + std::to_string(h.timestamp);
    return text;
}

bool appendResultError(std::string* text, int code, const char* message, const int* aux) {
    char* escaped = jsonEscapeText(message);
    if (escaped == nullptr) return false;
    *text += ",\"error_code\":" + std::to_string(code);
    if (aux != nullptr) *text += ",\"error_code_aux\":" + std::to_string(*aux);
    *text += ",\"error_message\":\"";
    *text += escaped;
    *text += '"';
    std::free(escaped);
    return true;
}

void appendResultErrorOrEmpty(std::string* text, int code, const char* message) {
    if (!appendResultError(text, code, message)) {
        *text += ",\"error_code\":" + std::to_string(code) + ",\"error_message\":\"\"";
    }
}

void appendResultEnd(std::string* text) { *text += ",\"lost\":0}"; }

int queueResultMessage(SharedBuffer* outputBuffer, const std::string& text, const ResultLog& log) {
    if (log.checkBuffer && outputBuffer == nullptr) {
        logPrint(0, "*%s: outputBuffer is NULL\n", log.name);
        return 1;
    }
    if (text.size() > static_cast<size_t>(MESSAGE_LENGTH_MAX)) {
        int length = static_cast<int>(text.size());
        std::string shown = log.cutShownText ? text.substr(0, MESSAGE_BUFFER_SIZE - 1) : text;
        switch (log.tooLong) {
            case TooLongLine::Plain:
                logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", log.name, 6,
                         length, shown.c_str());
                break;
            case TooLongLine::Quoted:
                logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): \"%s\"\n", log.name,
                         6, length, shown.c_str());
                break;
            case TooLongLine::LengthOnly:
                logPrint(0, "*%s: message too long (length: %d)\n", log.name, length);
                break;
            case TooLongLine::FiveWords:
                logPrint(0, "*%s: message too long to fit the five length characters (length: %d): %s\n", log.name,
                         length, shown.c_str());
                break;
        }
        return 1;
    }
    int queued =
        log.waitForRoom ? insertDataWaiting(outputBuffer, text.c_str()) : insertData(outputBuffer, text.c_str());
    if (queued != 0) {
        logPrint(0, "*%s: insertData failed\n", log.name);
        return 1;
    }
    return 0;
}

bool testResultText(const TestResult& r, std::string* text) {
    *text = resultMessageHead(r.head);
    *text += ",\"value\":";
    const char* value = !r.ok && r.errorValue != nullptr ? r.errorValue : r.value;
    *text += value != nullptr ? value : "(null)";
    if (!r.ok && !appendResultError(text, r.code, r.message, r.aux)) return false;
    appendResultEnd(text);
    return true;
}

int sendTestResult(SharedBuffer* outputBuffer, const TestResult& result, const ResultLog& log) {
    if (log.checkBuffer && outputBuffer == nullptr) {
        logPrint(0, "*%s: outputBuffer is NULL\n", log.name);
        return 1;
    }
    static thread_local std::string text;
    if (!testResultText(result, &text)) {
        logPrint(0, log.escapeFailedFormat, log.name, log.line);
        return 1;
    }
    return queueResultMessage(outputBuffer, text, log);
}
