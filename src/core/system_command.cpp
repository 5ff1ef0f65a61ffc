#include "core/system_command.h"

#include <jansson.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"

const SystemCommandWrappers SYSTEM_COMMAND_WRAPPERS = {
    "/usr/local/quorvia/system_command_wrapper.sh",
    "/usr/bin/qvsystem_command_wrapper",
    "/usr/local/quorvia/",
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* RUN_NAME = "runSystemCommand";
constexpr size_t READ_SIZE = 32767;
constexpr const char* HIDDEN_LINE_MARK = "{.}";
constexpr const char* SEND_FAILED_LINE = "sending output failed (line may be too long)";
constexpr int WAIT_SLICE_MS = 1000;

unsigned long long now() { return static_cast<unsigned long long>(getEpoch()); }

bool isHidden(std::string_view line) { return line.substr(0, 3) == HIDDEN_LINE_MARK; }

// `line` as the inside of a JSON string; NUL bytes, which end a C text, as \u0000.
std::string escapeLine(std::string_view line) {
    std::string escaped;
    size_t start = 0;
    for (;;) {
        size_t nul = line.find('\0', start);
        std::string piece(line.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        char* text = jsonEscapeText(piece.c_str());
        if (text == nullptr) return {};
        escaped += text;
        std::free(text);
        if (nul == std::string_view::npos) return escaped;
        escaped += "\\u0000";
        start = nul + 1;
    }
}

// Queues one formatted message: 0, or 1 (logged under `name`).
int queueMessage(SharedBuffer* outputBuffer, const std::string& message, const char* name) {
    int rc = insertDataWaiting(outputBuffer, message.c_str());
    if (rc != 0) {
        logPrint(0, rc > 0 ? "*%s: output buffer full, message dropped\n" : "*%s: insertData failed\n", name);
        return 1;
    }
    return 0;
}

// Sends one output line, logging a failure with the source line of the call.
void sendLine(SharedBuffer* outputBuffer, int agentUID, std::string_view line, int sourceLine) {
    if (sendSystemCommandOutput(outputBuffer, agentUID, line) == 0) return;
    logPrint(0, "*%s:%d: sendSystemCommandOutput failed\n", RUN_NAME, sourceLine);
    if (sendSystemCommandOutput(outputBuffer, agentUID, SEND_FAILED_LINE) != 0) {
        logPrint(0, "*%s:%d: sendSystemCommandOutput failed\n", RUN_NAME, sourceLine);
    }
}

void sendTimeOut(SharedBuffer* outputBuffer, int agentUID) {
    if (sendSystemCommandOutput(outputBuffer, agentUID, "Time out") == 0) return;
    logPrint(0, "*%s:%d: sendSystemCommandOutput failed\n", RUN_NAME, __LINE__);
    if (sendSystemCommandOutput(outputBuffer, agentUID, "sendSystemCommandOutput failed at time out") != 0) {
        logPrint(0, "*%s:%d: sendSystemCommandOutput failed\n", RUN_NAME, __LINE__);
    }
}

// Logs and sends what one read gave: its lines, cut at every newline and carriage
// return; empty lines vanish and lines marked "{.}" stay with the agent.
void relayOutput(SharedBuffer* outputBuffer, int agentUID, char* block, size_t length) {
    block[length] = '\0';
    logPrint(0, "%s: readBuffer: \"%s\"\n", RUN_NAME, block);
    if (!isHidden(std::string_view(block, length))) logPrint(0, "%s: readBuffer: %s\n", RUN_NAME, block);
    bool first = true;
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && block[end] != '\n' && block[end] != '\r') ++end;
        if (end > start) {
            std::string line(block + start, end - start);
            if (first) logPrint(0, "%s: line: \"%s\"\n", RUN_NAME, line.c_str());
            first = false;
            if (!isHidden(line)) {
                std::replace(line.begin(), line.end(), '\t', ' ');
                sendLine(outputBuffer, agentUID, line, __LINE__);
            }
        }
        start = end + 1;
    }
}

// How the command's run ended, as far as its output told.
enum class RunEnd { Output, TimedOut, Stopped, WaitFailed };

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Reads and relays the command's output until it ends, the time-out passes or the agent
// stops.
RunEnd relayUntilEnd(ChildProcess* child, int timeout, SharedBuffer* outputBuffer, int agentUID,
                     GlobalThreadState* globalThreadState) {
    std::vector<char> storage(READ_SIZE + 1);
    char* buffer = storage.data();
    Clock::time_point start = Clock::now();
    Clock::time_point turn = start;
    const long long limitMs = 1000LL * timeout;
    for (;;) {
        if (threadsMustStop(globalThreadState, RUN_NAME)) return RunEnd::Stopped;
        long long left = limitMs - elapsedMs(turn);
        if (left <= 0) return RunEnd::TimedOut;
        struct pollfd ready = {child->output, POLLIN, 0};
        int rc = poll(&ready, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        if (rc < 0) {
            if (errno == EINTR) {
                logPrint(errno, "*systemCommand: select() error (errno == EINTR). Continuing...");
                continue;
            }
            logPrint(errno, "*systemCommand: select() error");
            return RunEnd::WaitFailed;
        }
        if (rc == 0) continue;
        turn = Clock::now();
        ssize_t count = read(child->output, buffer, READ_SIZE);
        bool ended = false;
        if (count < 0) {
            if (errno != EINTR && errno != EAGAIN) logPrint(errno, "*systemCommand: read failed");
        } else if (count == 0) {
            ended = true;
        } else {
            relayOutput(outputBuffer, agentUID, buffer, static_cast<size_t>(count));
        }
        if (elapsedMs(start) / 1000 > timeout) return RunEnd::TimedOut;
        if (ended) return RunEnd::Output;
    }
}

}  // namespace

const char* systemCommandErrorText(int code) {
    switch (code) {
        case SYSTEM_COMMAND_FILENO_FAILED:
            return "fileno failed";
        case SYSTEM_COMMAND_CALLBACK_FAILED:
            return "execCmd callback failed";
        case SYSTEM_COMMAND_TIMED_OUT:
            return "command time out";
        case SYSTEM_COMMAND_MALLOC_FAILED:
            return "malloc failed";
        case SYSTEM_COMMAND_OPTIONS_FAILED:
            return "get options failed";
        case SYSTEM_COMMAND_START_FAILED:
            return "popen failed";
        case SYSTEM_COMMAND_SEND_FAILED:
            return "sending output failed (line may be too long)";
        case SYSTEM_COMMAND_CLOSE_FAILED:
            return "pclose failed";
        case SYSTEM_COMMAND_ABNORMAL_EXIT:
            return "abnormal exit";
        case SYSTEM_COMMAND_NONZERO_EXIT:
            return "nonzero exit";
        default:
            return "";
    }
}

SystemCommandThreadData* systemCommandThreadDataInit(SharedBuffer* outputBuffer, const char* systemCommandJsonString,
                                                     GlobalThreadState* globalThreadState) {
    const char* name = "systemCommandThreadDataInit";
    if (systemCommandJsonString == nullptr) {
        logPrint(0, "*%s: systemCommandJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<SystemCommandThreadData>("*systemCommandThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    if (Strncpy(data->systemCommandJsonString, systemCommandJsonString, sizeof data->systemCommandJsonString, name) !=
        0) {
        std::free(data);  // a cut command is not a command
        return nullptr;
    }
    data->globalThreadState = globalThreadState;
    return data;
}

int getSystemCommandOptions(SystemCommandOptions* options, const char* systemCommandJsonString) {
    const char* name = "getSystemCommandOptions";
    const char* text = systemCommandJsonString != nullptr ? systemCommandJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, systemCommandJsonString: %s)\n", name, error.line,
                 error.text, text);
        return 1;
    }
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        json_decref(root);
        return 1;
    }
    logPrint(0, "%s: jsonString: %s\n", name, text);
    options->command = nullptr;
    options->timeout = SYSTEM_COMMAND_DEFAULT_TIMEOUT;
    int result = 0;
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(root, key, value) {
        if (std::strcmp(key, "system_command") == 0) {
            char* command = nullptr;
            if (getStringOption(&command, key, value) != 0) {
                logPrint(0, "*%s: getStringOption failed\n", name);
                result = 1;
                continue;
            }
            if (command != nullptr && command[0] == '\0') {
                std::free(command);
                command = nullptr;
            }
            std::free(options->command);
            options->command = command;
            logPrint(0, "%s: command: \"%s\"\n", name, command != nullptr ? command : "empty (null)");
        } else if (std::strcmp(key, "timeout") == 0) {
            if (!json_is_integer(value)) {
                logPrint(0, "*%s: timeout value is not an integer\n", name);
                result = 1;
            } else {
                json_int_t seconds = json_integer_value(value);
                options->timeout = seconds < 1 ? SYSTEM_COMMAND_DEFAULT_TIMEOUT
                                               : static_cast<int32_t>(std::min<json_int_t>(seconds, INT32_MAX));
            }
            logPrint(0, "%s: timeout: %d\n", name, options->timeout);
        }
    }
    json_decref(root);
    return result;
}

void systemCommandOptionsFree(SystemCommandOptions* options) {
    if (options == nullptr) return;
    std::free(options->command);
    options->command = nullptr;
}

bool buildSystemCommand(std::vector<std::string>* argv, std::string* shown, const char* command,
                        const SystemCommandWrappers& wrappers) {
    std::string text = command != nullptr ? command : "";
    // A wrapper is run by its path right after the check: only root can change it or
    // its directories (see core/trusted_file.h). A refused one counts as missing.
    if (checkTrustedFile(wrappers.first, "systemCommand") == TrustedFile::Trusted) {
        *argv = {wrappers.first, std::string("cd ") + wrappers.directory + " && " + text};
        *shown = std::string(wrappers.first) + " \"cd \"" + wrappers.directory + "\" && " + text + "\" 2>&1";
        return true;
    }
    if (checkTrustedFile(wrappers.second, "systemCommand") == TrustedFile::Trusted) {
        *argv = {wrappers.second, text};
        *shown = std::string(wrappers.second) + " \"" + text + "\" 2>&1";
        return true;
    }
    return false;
}

int sendSystemCommandOutput(SharedBuffer* outputBuffer, int agentUID, std::string_view line) {
    const char* name = "sendSystemCommandOutput";
    char head[160];
    int headLength = std::snprintf(head, sizeof head, "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%llu,\"%s\":\"", "command",
                                   COMMAND_VERSION, DESTINATION_SERVER, CODE_SYSTEM_COMMAND_OUTPUT, "agent_id",
                                   agentUID, "timestamp", now(), "command_output");
    if (headLength < 0 || static_cast<size_t>(headLength) >= sizeof head) {
        logPrint(0, "*%s: snprintf failed\n", name);
        return 1;
    }
    std::string escaped = escapeLine(line);
    if (escaped.empty() && !line.empty()) {
        logPrint(0, "*%s: snprintf failed\n", name);
        return 1;
    }
    // A line that does not fit one message goes out in pieces that each fit.
    const size_t room = static_cast<size_t>(MESSAGE_LENGTH_MAX) - static_cast<size_t>(headLength) - 2;
    size_t offset = 0;
    do {
        size_t cut = escapedTextCut(escaped.data() + offset, escaped.size() - offset, room, '\\');
        std::string message = head;
        message.append(escaped, offset, cut);
        message += "\"}";
        if (queueMessage(outputBuffer, message, name) != 0) return 1;
        offset += cut;
        if (cut == 0) break;
    } while (offset < escaped.size());
    return 0;
}

int sendSystemCommandState(SharedBuffer* outputBuffer, int agentUID, int state, int errorCode, int errorAux) {
    const char* name = "sendSystemCommandState";
    char message[MESSAGE_BUFFER_SIZE];
    int written = 0;
    if (errorCode == SYSTEM_COMMAND_OK) {
        written = std::snprintf(message, sizeof message, "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%d,\"%s\":%llu}",
                                "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_SYSTEM_COMMAND_OUTPUT,
                                "command_state", state, "agent_id", agentUID, "timestamp", now());
    } else {
        written = std::snprintf(message, sizeof message,
                                "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%d,\"%s\":%d,\"%s\":\"%s\",\"%s\":%d,\"%s\":%llu}",
                                "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_SYSTEM_COMMAND_OUTPUT,
                                "command_state", state, "error_code", errorCode, "error_code_aux", errorAux,
                                "error_message", systemCommandErrorText(errorCode), "agent_id", agentUID,
                                "timestamp", now());
    }
    if (written < 0) {
        logPrint(0, "*%s: snprintf failed\n", name);
        return 1;
    }
    if (written > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", name, 6, written,
                 message);
        return 1;
    }
    return queueMessage(outputBuffer, message, name);
}

int runSystemCommand(int* errorCode, int* errorAux, const std::vector<std::string>& argv, const char* shown,
                     int agentUID, int timeout, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState,
                     int killGraceMs) {
    if (timeout < 1) timeout = SYSTEM_COMMAND_DEFAULT_TIMEOUT;
    ChildProcess child;
    if (childStart(&child, argv, true) != 0) {
        logPrint(errno, "*systemCommand: Popen failed");
        *errorCode = SYSTEM_COMMAND_START_FAILED;
        return 1;
    }
    child.killGraceMs = killGraceMs;
    logPrint(0, "%s: executing command: \"%s\"\n", RUN_NAME, shown);
    Clock::time_point start = Clock::now();
    RunEnd end = child.output >= 0 ? relayUntilEnd(&child, timeout, outputBuffer, agentUID, globalThreadState)
                                   : RunEnd::Output;
    StopCheck stop = [globalThreadState] { return threadsMustStop(globalThreadState, RUN_NAME); };
    int status = 0;
    if (end == RunEnd::Output || end == RunEnd::WaitFailed) {
        // The output has ended; the command still has what is left of its time.
        long long left = timeout - elapsedMs(start) / 1000;
        status = childWait(&child, static_cast<int>(std::max<long long>(left, 1)), stop);
        if (status == COMMAND_TIMED_OUT) end = RunEnd::TimedOut;
        if (status == COMMAND_STOPPED) end = RunEnd::Stopped;
    } else {
        childStop(&child);
    }
    int termSignal = child.termSignal;
    childRelease(&child);

    if (end == RunEnd::TimedOut) {
        sendTimeOut(outputBuffer, agentUID);
        *errorCode = SYSTEM_COMMAND_TIMED_OUT;
        return 1;
    }
    if (end == RunEnd::Stopped || termSignal != 0) {
        logPrint(0, "*%s: command \"%s\" didn't return normaly\n", RUN_NAME, shown);
        *errorCode = SYSTEM_COMMAND_ABNORMAL_EXIT;
        return 1;
    }
    if (status == COMMAND_FAILED) {
        logPrint(0, "*systemCommand: Pclose failed\n");
        *errorCode = SYSTEM_COMMAND_CLOSE_FAILED;
        return 1;
    }
    if (status != 0) {
        logPrint(0, "*%s: command \"%s\" returned with error (exit code: %d)\n", RUN_NAME, shown, status);
        *errorCode = SYSTEM_COMMAND_NONZERO_EXIT;
        *errorAux = status;
        return 1;
    }
    return 0;
}

void serveSystemCommand(SystemCommandThreadData* data, const SystemCommandWrappers& wrappers, int killGraceMs) {
    const char* name = "systemCommand";
    SharedBuffer* outputBuffer = data->outputBuffer;
    GlobalThreadState* globalThreadState = data->globalThreadState;
    int errorCode = SYSTEM_COMMAND_OK;
    int errorAux = 0;
    SystemCommandOptions options = {nullptr, SYSTEM_COMMAND_DEFAULT_TIMEOUT};

    int agentUID = getGlobalAgentUID(globalThreadState);
    if (agentUID == -2) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", name);
    } else {
        if (agentUID == -1) {
            char mac[AGENT_MAC_SIZE] = "";
            if (getAgentUidMac(&agentUID, mac, data->systemCommandJsonString) != 0) {
                logPrint(0, "*%s: getAgentUidMac failed\n", name);
            }
        }
        if (sendSystemCommandState(outputBuffer, agentUID, SYSTEM_COMMAND_STARTED, SYSTEM_COMMAND_OK, 0) != 0) {
            logPrint(0, "*%s: sendSystemCommandState failed\n", name);
        }
        std::vector<std::string> argv;
        std::string shown;
        if (getSystemCommandOptions(&options, data->systemCommandJsonString) != 0) {
            logPrint(0, "*%s: getSystemCommandOptions failed\n", name);
            errorCode = SYSTEM_COMMAND_OPTIONS_FAILED;
        } else if (options.command == nullptr) {
            logPrint(0, "*%s: systemCommandJsonString->command == NULL\n", name);
            errorCode = SYSTEM_COMMAND_OPTIONS_FAILED;
        } else if (!buildSystemCommand(&argv, &shown, options.command, wrappers)) {
            logPrint(0, "*%s: \"%s\" or \"%s\" not found\n", name, wrappers.first, wrappers.second);
            errorCode = SYSTEM_COMMAND_START_FAILED;
        } else {
            logPrint(0, "%s: Executing command: \"%s\"\n", name, shown.c_str());
            if (runSystemCommand(&errorCode, &errorAux, argv, shown.c_str(), agentUID, options.timeout, outputBuffer,
                                 globalThreadState, killGraceMs) != 0) {
                logPrint(0, "*%s: runSystemCommand failed\n", name);
            }
        }
    }
    std::free(data);
    systemCommandOptionsFree(&options);
    if (sendSystemCommandState(outputBuffer, agentUID, SYSTEM_COMMAND_ENDED, errorCode, errorAux) != 0) {
        logPrint(0, "*%s: sendSystemCommandState failed\n", name);
    }
    leaveCountedThread(globalThreadState, name);
    logPrint(0, "%s: exiting...\n", name);
}

void* systemCommand(void* arg) {
    const char* name = "systemCommand";
    logPrint(0, "%s: started!!\n", name);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", name, __LINE__, std::strerror(rc));
    serveSystemCommand(static_cast<SystemCommandThreadData*>(arg), SYSTEM_COMMAND_WRAPPERS);
    return nullptr;
}
