#include "tests/test_result.h"

#include <cstdio>
#include <cstdlib>

#include "communication/wire_protocol.h"
#include "core/logging.h"
#include "core/shared_buffer.h"

std::string resultMessageHead(const ResultHead& h) {
    char text[320];
    if (h.scheduled) {
        std::snprintf(text, sizeof text,
                      "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%llu",
                      "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_TEST_RESULT, "test_type", h.testType,
                      "qv_test_id", h.testID, "scheduled_qv_test_template_id", h.templateID, "agent_id", h.agentID,
                      "sequence_number", h.sequence, "run_id", h.runID, "timestamp",
                      static_cast<unsigned long long>(h.timestamp));
    } else {
        std::snprintf(text, sizeof text, "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":%llu",
                      "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_TEST_RESULT, "test_type", h.testType,
                      "qv_test_id", h.testID, "agent_id", h.agentID, "sequence_number", h.sequence, "timestamp",
                      static_cast<unsigned long long>(h.timestamp));
    }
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
        }
        return 1;
    }
    if (insertData(outputBuffer, text.c_str()) != 0) {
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
