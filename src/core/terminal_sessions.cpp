#include "core/terminal_sessions.h"

#include <fcntl.h>
#include <glib.h>
#include <jansson.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

extern char** environ;

namespace {

constexpr const char* SESSION_NAME = "executePty";
constexpr size_t READ_SIZE = 32767;
constexpr int WAIT_MS = 1000;  // a session's wait for output
constexpr int REAP_POLL_MS = 50;
// Characters the 1314 leaves as they are besides letters and digits.
constexpr const char* OUTPUT_UNESCAPED = "!'()*-._~";
constexpr const char* TERMINAL_TYPE = "TERM=xterm-color";
// Written by a child whose program cannot be run; it reaches the server as output.
constexpr char EXEC_FAILED_TEXT[] = "executePty: execlp in child failed. Exiting...\n";

unsigned long long now() { return static_cast<unsigned long long>(getEpoch()); }

// Every byte of the output as "%XX" except letters, digits and OUTPUT_UNESCAPED, NUL
// bytes included (GLib's escaper stops at the first NUL).
std::string uriEscape(const char* output, size_t length) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(output[i]);
        if (g_ascii_isalnum(c) || (c != '\0' && std::strchr(OUTPUT_UNESCAPED, c) != nullptr)) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += HEX[c >> 4];
            text += HEX[c & 0x0F];
        }
    }
    return text;
}

// Everything the shell's child needs, made before the fork.
struct ShellPlan {
    std::vector<char*> argv;
    std::vector<std::string> environment;
    std::vector<char*> envp;
};

void makeShellPlan(ShellPlan* plan, const std::vector<std::string>& argv) {
    for (const std::string& argument : argv) plan->argv.push_back(const_cast<char*>(argument.c_str()));
    plan->argv.push_back(nullptr);
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "TERM=", 5) != 0) plan->environment.emplace_back(*variable);
    }
    plan->environment.emplace_back(TERMINAL_TYPE);
    for (std::string& variable : plan->environment) plan->envp.push_back(variable.data());
    plan->envp.push_back(nullptr);
}

// The child between forkpty and exec: only async-signal-safe calls.
[[noreturn]] void execShell(const ShellPlan& plan, pid_t parent) {
    childPrepareExec(parent);
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ssize_t ignored = write(STDERR_FILENO, EXEC_FAILED_TEXT, sizeof EXEC_FAILED_TEXT - 1);
    (void)ignored;
    _exit(1);
}

// The terminal of a node, read under its lock; -1 on a lock failure.
int nodeTerminal(PtyListNode* node) {
    LockGuard guard(&node->lock, LockMode::Read, "findAndSendPtyData", __LINE__, RW_READ_LINE_TEXT);
    return guard.held() ? node->terminal : -1;
}

// Queues keys for the node's terminal and wakes its session's thread. A refusal is
// logged once until the input has drained.
void queueKeys(PtyListNode* node, const char* keys, size_t length) {
    PtyInputPut put;
    {
        LockGuard guard(&node->lock, LockMode::Write, "findAndSendPtyData", __LINE__, RW_WRITE_LINE_TEXT);
        if (!guard.held()) return;
        put = ptyInputPut(&node->input, keys, length);
    }
    if (put == PtyInputPut::Queued) {
        uint64_t one = 1;
        // Never blocks: the counter cannot reach its limit one key message at a time.
        ssize_t ignored = write(node->wake, &one, sizeof one);
        (void)ignored;
    } else if (put == PtyInputPut::Full) {
        logPrint(0, "*%s: terminal input full, keys refused until it drains (session: %llu)\n",
                 "findAndSendPtyData", static_cast<unsigned long long>(node->sessionID));
    }
}

// Clears a wake-up the session's thread has seen.
void clearWake(int wake) {
    uint64_t count = 0;
    ssize_t ignored = read(wake, &count, sizeof count);
    (void)ignored;
}

// Reaps the shell within `milliseconds`: true with its wait status.
bool reapWithin(pid_t pid, int milliseconds, int* waitStatus) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        pid_t reaped = waitpid(pid, waitStatus, WNOHANG);
        if (reaped == pid) return true;
        if (reaped < 0 && errno != EINTR) {
            *waitStatus = 0;
            return true;  // not ours any more: nothing to wait for
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(REAP_POLL_MS));
    }
}

int exitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Sends one output block; a block that cannot be sent is replaced by a line saying so.
void relayOutput(PtyThreadData* data, int agentUID, const char* block, size_t length) {
    if (sendPtyOutput(data->outputBuffer, agentUID, data->sessionID, block, length) == 0) return;
    logPrint(0, "*%s: sendPtyOutput failed\n", SESSION_NAME);
    const char* text = "sending output failed (line may be too long)";
    if (sendPtyOutput(data->outputBuffer, agentUID, data->sessionID, text, std::strlen(text)) != 0) {
        logPrint(0, "*%s: sendPtyOutput2 failed\n", SESSION_NAME);
    }
}

void sendExpiry(PtyThreadData* data, int agentUID) {
    const char* text = "Session expired due to inactivity.\n";
    if (sendPtyOutput(data->outputBuffer, agentUID, data->sessionID, text, std::strlen(text)) == 0) return;
    logPrint(0, "*%s: sendPtyOutput2 failed\n", SESSION_NAME);
    text = "(Error: sendPtyOutput failed at expiration)\n";
    if (sendPtyOutput(data->outputBuffer, agentUID, data->sessionID, text, std::strlen(text)) != 0) {
        logPrint(0, "*%s: sendPtyOutput3 failed\n", SESSION_NAME);
    }
}

// True when keys wait for the node's terminal.
bool inputWaiting(PtyListNode* node) {
    LockGuard guard(&node->lock, LockMode::Read, SESSION_NAME, __LINE__, RW_READ_LINE_TEXT);
    return guard.held() && node->input.length > 0;
}

enum class Relay { Go, End };

// Reads one block of the shell's output and sends it; End when the shell has ended or
// the read failed.
Relay relayOneRead(PtyThreadData* data, int terminal, int agentUID, std::vector<char>* buffer) {
    ssize_t count = read(terminal, buffer->data(), buffer->size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return Relay::Go;
    // Once the shell has ended, the master side reads EIO.
    if (count == 0 || (count < 0 && errno == EIO)) {
        logPrint(0, "*%s: readBytes = 0\n", SESSION_NAME);
        return Relay::End;
    }
    if (count < 0) {
        logPrint(errno, "*executePty: read failed");
        return Relay::End;
    }
    relayOutput(data, agentUID, buffer->data(), static_cast<size_t>(count));
    return Relay::Go;
}

// Relays the shell's output and writes the keys queued for it as the terminal takes
// them, until the shell ends, stays idle too long or the agent stops. Every turn looks
// at the stop, so a busy shell cannot hold up the agent's shutdown.
void relayUntilEnd(PtyThreadData* data, int terminal, int agentUID, int idleLimit, int waitMs) {
    PtyListNode* node = data->node;
    std::vector<char> buffer(READ_SIZE);
    int idle = 0;
    for (;;) {
        short terminalEvents = POLLIN;
        if (inputWaiting(node)) terminalEvents |= POLLOUT;
        struct pollfd ready[2] = {{terminal, terminalEvents, 0}, {node->wake, POLLIN, 0}};
        int rc = poll(ready, 2, waitMs);
        if (rc < 0) {
            if (errno == EINTR) {
                logPrint(errno, "*executePty: select() error (errno == EINTR). Continuing...");
                continue;
            }
            logPrint(errno, "*executePty: select() error");
            return;
        }
        if ((ready[1].revents & POLLIN) != 0) clearWake(node->wake);
        bool output = (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (output) {
            if (relayOneRead(data, terminal, agentUID, &buffer) == Relay::End) return;
            idle = 0;
        }
        // New keys are tried at once; the terminal's room is then waited for with POLLOUT.
        if ((ready[0].revents & POLLOUT) != 0 || (ready[1].revents & POLLIN) != 0) writePtyInput(node, terminal);
        int state = getGlobalThreadState(data->globalThreadState);
        if (state < 0) logPrint(0, "*%s: getGlobalThreadState4 failed\n", SESSION_NAME);
        if (rc == 0 && idle >= idleLimit) {
            sendExpiry(data, agentUID);
            return;
        }
        if (state == 1) return;
        if (rc == 0) ++idle;
    }
}

// The agent UID for the session's messages; -2 when it cannot be read.
int sessionAgentUID(PtyThreadData* data) {
    int agentUID = getGlobalAgentUID(data->globalThreadState);
    if (agentUID == -2) {
        logPrint(0, "*%s: getGlobalAgentUID failed\n", SESSION_NAME);
        return agentUID;
    }
    if (agentUID == -1) {
        char mac[AGENT_MAC_SIZE] = "";
        if (getAgentUidMac(&agentUID, mac, data->ptyJsonString) != 0) {
            logPrint(0, "*%s: getAgentUidMac failed\n", SESSION_NAME);
        }
    }
    return agentUID;
}

// The first window size: 40 x 120 unless the opening message gives others; false when
// no size is to be set.
bool firstWindowSize(struct winsize* size, const char* ptyJsonString) {
    uint16_t rows = PTY_FIRST_ROWS;
    uint16_t cols = PTY_FIRST_COLUMNS;
    char* ignored = nullptr;  // the opening message's keys are not typed
    int rc = getPtyCommandData(&ignored, &rows, &cols, ptyJsonString);
    std::free(ignored);
    if (rc != 0) {
        logPrint(0, "*%s: getPtyCommandData failed\n", SESSION_NAME);
        return false;
    }
    *size = {rows, cols, 0, 0};
    return rows != 0 && cols != 0;
}

}  // namespace

PtySessionSettings ptySessionSettings() {
    return {PTY_IDLE_LIMIT, {"/usr/bin/sudo", "su", "-", "quorvia"}, COMMAND_KILL_GRACE_MS, WAIT_MS};
}

PtyList* ptyListInit() {
    auto* list = static_cast<PtyList*>(std::calloc(1, sizeof(PtyList)));
    if (list == nullptr) {
        logPrint(errno, "*ptyListInit: malloc failed");
        return nullptr;
    }
    if (pthread_rwlock_init(&list->lock, nullptr) != 0) {
        logPrint(0, "*%s: pthread_rwlock_init failed\n", "*ptyListInit: pthread_rwlock_init failed failed");
        std::free(list);
        return nullptr;
    }
    return list;
}

int ptyListDestroy(PtyList* list) {
    if (list == nullptr) return 0;
    int result = pthread_rwlock_destroy(&list->lock) == 0 ? 0 : 1;
    std::free(list);
    return result;
}

int getPtyCommandData(char** data, uint16_t* rows, uint16_t* cols, const char* ptyJsonString) {
    const char* name = "getPtyCommandData";
    const char* text = ptyJsonString != nullptr ? ptyJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr || !json_is_object(root)) {
        char* masked = nullptr;
        const char* shown = loggableText(text, &masked, "data");
        if (root == nullptr) {
            logPrint(LOG_LEVEL_VERBOSE, "*%s: json_loads failed: (line %d: %s, jsonString: %s)\n", name, error.line,
                     error.text, shown);
        } else {
            logPrint(0, "*%s: test string is not a json object: %s\n", name, shown);
        }
        std::free(masked);
        json_decref(root);
        return 1;
    }
    json_t* member = json_object_get(root, "data");
    if (member != nullptr && !json_is_null(member)) {
        char* value = nullptr;
        if (getStringOption(&value, "data", member) != 0) {
            logPrint(0, "*%s: getStringOption failed\n", name);
        } else if (value != nullptr && value[0] == '\0') {
            std::free(value);  // white space alone is no data either
        } else {
            *data = value;
        }
    }
    struct Size {
        const char* key;
        uint16_t* value;
        const char* failure;
    };
    for (const Size& size : {Size{"rows", rows, "*%s: row value is not an integer\n"},
                             Size{"cols", cols, "*%s: column value is not an integer\n"}}) {
        member = json_object_get(root, size.key);
        if (member == nullptr) continue;
        if (!json_is_integer(member)) {
            logPrint(0, size.failure, name);
            continue;
        }
        *size.value = static_cast<uint16_t>(std::clamp<json_int_t>(json_integer_value(member), 0, UINT16_MAX));
    }
    json_decref(root);
    return 0;
}

PtyInputPut ptyInputPut(PtyInput* input, const char* keys, size_t length) {
    if (length > PTY_INPUT_SIZE - input->length) {
        bool first = !input->refusing;
        input->refusing = true;
        return first ? PtyInputPut::Full : PtyInputPut::StillFull;
    }
    size_t back = (input->front + input->length) % PTY_INPUT_SIZE;
    size_t first = std::min(length, PTY_INPUT_SIZE - back);
    std::memcpy(input->bytes + back, keys, first);
    std::memcpy(input->bytes, keys + first, length - first);
    input->length += length;
    return PtyInputPut::Queued;
}

size_t ptyInputFront(const PtyInput* input, const char** bytes) {
    *bytes = input->bytes + input->front;
    return std::min(input->length, PTY_INPUT_SIZE - input->front);
}

void ptyInputTake(PtyInput* input, size_t count) {
    count = std::min(count, input->length);
    input->front = (input->front + count) % PTY_INPUT_SIZE;
    input->length -= count;
    if (input->length == 0) {
        input->front = 0;
        input->refusing = false;
    }
}

int writePtyInput(PtyListNode* node, int terminal) {
    for (;;) {
        const char* bytes = nullptr;
        size_t length = 0;
        {
            LockGuard guard(&node->lock, LockMode::Read, SESSION_NAME, __LINE__, RW_READ_LINE_TEXT);
            if (!guard.held()) return -1;
            length = ptyInputFront(&node->input, &bytes);
        }
        if (length == 0) return 0;
        // Without the lock: the router only adds behind these bytes, and only this
        // thread takes them.
        ssize_t written = write(terminal, bytes, length);
        int error = errno;
        if (written < 0 && error == EINTR) continue;
        if (written < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return 0;
        LockGuard guard(&node->lock, LockMode::Write, SESSION_NAME, __LINE__, RW_WRITE_LINE_TEXT);
        if (!guard.held()) return -1;
        if (written < 0) {
            ptyInputTake(&node->input, node->input.length);
            logPrint(error, "*executePty: write failed");
            return -1;
        }
        ptyInputTake(&node->input, static_cast<size_t>(written));
        // A short write: the terminal is full for now.
        if (static_cast<size_t>(written) < length) return 0;
    }
}

int findAndSendPtyData(PtyList* list, uint64_t sessionID, const char* ptyJsonString) {
    const char* name = "findAndSendPtyData";
    LockGuard guard(&list->lock, LockMode::Read, name, __LINE__, RW_READ_LINE_TEXT);
    if (!guard.held()) return -1;
    if (list->head == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: No current pty running\n", name);
        return 0;
    }
    PtyListNode* node = list->head;
    while (node != nullptr && node->sessionID != sessionID) node = node->next;
    if (node == nullptr) return 0;
    int terminal = nodeTerminal(node);
    if (terminal < 0) {
        logPrint(0, "*%s: PTY master uninitialized\n", name);
        return -1;
    }
    char* data = nullptr;
    uint16_t rows = 0;
    uint16_t cols = 0;
    if (getPtyCommandData(&data, &rows, &cols, ptyJsonString) != 0) {
        logPrint(0, "*%s: getPtyCommandData failed\n", name);
        return -1;
    }
    // A message for an open session is its own, whatever it asks for.
    int result = 1;
    if (data != nullptr) {
        char* keys = g_uri_unescape_string(data, nullptr);
        if (keys == nullptr) {
            logPrint(0, "*%s: g_uri_unescape_string failed\n", name);
            result = -1;
        } else {
            queueKeys(node, keys, std::strlen(keys));
            g_free(keys);
        }
        std::free(data);
    }
    if (rows != 0 && cols != 0) {
        struct winsize size = {rows, cols, 0, 0};
        if (ioctl(terminal, TIOCSWINSZ, &size) != 0) logPrint(errno, "*findAndSendPtyData: ioctl failed");
        result = 1;
    }
    guard.setLine(__LINE__);
    if (guard.unlock() != 0) return -1;
    return result;
}

PtyListNode* pushPtyListNode(PtyList* list, uint64_t sessionID) {
    const char* name = "pushPtyListNode";
    auto* node = static_cast<PtyListNode*>(std::calloc(1, sizeof(PtyListNode)));
    if (node == nullptr) {
        logPrint(errno, "*pushPtyListNode: malloc failed");
        return nullptr;
    }
    if (pthread_rwlock_init(&node->lock, nullptr) != 0) {
        logPrint(0, "*%s: pthread_rwlock_init failed failed\n", name);
        std::free(node);
        return nullptr;
    }
    node->sessionID = sessionID;
    node->terminal = -1;
    node->shell = -1;
    node->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (node->wake < 0) logPrint(errno, "*pushPtyListNode: eventfd failed");
    LockGuard guard(&list->lock, LockMode::Write, name, __LINE__, RW_WRITE_NAME);
    if (node->wake < 0 || !guard.held()) {
        if (node->wake >= 0) close(node->wake);
        pthread_rwlock_destroy(&node->lock);
        std::free(node);
        return nullptr;
    }
    node->next = list->head;
    if (list->head != nullptr) list->head->previous = node;
    list->head = node;
    ++list->count;
    return node;
}

PtyThreadData* ptyThreadDataInit(SharedBuffer* outputBuffer, const char* ptyJsonString, uint64_t sessionID,
                                 PtyList* list, GlobalThreadState* globalThreadState) {
    const char* name = "ptyThreadDataInit";
    if (ptyJsonString == nullptr) {
        logPrint(0, "*%s: ptyJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<PtyThreadData>("*ptyDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->node = pushPtyListNode(list, sessionID);
    if (data->node == nullptr) {
        logPrint(0, "*%s: pushPtyListNode failed\n", name);
        std::free(data);
        return nullptr;
    }
    data->outputBuffer = outputBuffer;
    data->sessionID = sessionID;
    // A server message never exceeds its buffer slot, the field's size.
    (void)Strncpy(data->ptyJsonString, ptyJsonString, sizeof data->ptyJsonString, name);
    data->ptyList = list;
    data->globalThreadState = globalThreadState;
    return data;
}

int deletePtyListNode(PtyThreadData* data) {
    const char* name = "deletePtyListNode";
    PtyListNode* node = data->node;
    if (node == nullptr) return 0;
    PtyList* list = data->ptyList;
    {
        LockGuard guard(&list->lock, LockMode::Write, name, __LINE__, RW_WRITE_NAME);
        if (!guard.held()) return -1;
        if (node->previous != nullptr) node->previous->next = node->next;
        if (node->next != nullptr) node->next->previous = node->previous;
        if (list->head == node) list->head = node->next;
        --list->count;
    }
    // The router cannot reach the terminal or the wake-up any more.
    if (node->terminal >= 0) close(node->terminal);
    close(node->wake);
    data->node = nullptr;
    int result = pthread_rwlock_destroy(&node->lock) == 0 ? 0 : 1;
    std::free(node);
    return result;
}

int sendPtyOutput(SharedBuffer* outputBuffer, int agentUID, uint64_t sessionID, const char* output, size_t length) {
    const char* name = "sendPtyOutput";
    char head[200];
    int headLength = std::snprintf(head, sizeof head, "{\"%s\":%d%d%02d,\"%s\":%d,\"%s\":%llu,\"%s\":%llu,\"%s\":\"",
                                   "command", COMMAND_VERSION, DESTINATION_SERVER, CODE_TERMINAL_OUTPUT, "agent_id",
                                   agentUID, "session_id", static_cast<unsigned long long>(sessionID), "timestamp",
                                   now(), "data");
    if (headLength < 0 || static_cast<size_t>(headLength) >= sizeof head) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return 1;
    }
    std::string text = uriEscape(output, length);
    // Output that does not fit one message goes out in pieces that each fit.
    const size_t room = static_cast<size_t>(MESSAGE_LENGTH_MAX) - static_cast<size_t>(headLength) - 2;
    size_t offset = 0;
    do {
        size_t cut = escapedTextCut(text.data() + offset, text.size() - offset, room, '%');
        std::string message = head;
        message.append(text, offset, cut);
        message += "\"}";
        int rc = insertDataWaiting(outputBuffer, message.c_str());
        if (rc != 0) {
            logPrint(0, rc > 0 ? "*%s: output buffer full, message dropped\n" : "*%s: insertData failed\n", name);
            return 1;
        }
        offset += cut;
        if (cut == 0) break;
    } while (offset < text.size());
    return 0;
}

int ptyProcessDestroy(PtyThreadData* data, int killGraceMs) {
    const char* name = "ptyProcessDestroy";
    int result = 0;
    PtyListNode* node = data->node;
    pid_t shell = node != nullptr ? node->shell : -1;
    if (shell > 0) {
        // The shell leads its own session and process group.
        if (kill(-shell, SIGHUP) != 0 && kill(shell, SIGHUP) != 0) {
            logPrint(errno, "*ptyProcessDestroy: kill failed");
            logPrint(0, "*%s: kill failed (pid: %d)\n", name, shell);
            result = 1;
        }
        int waitStatus = 0;
        if (!reapWithin(shell, killGraceMs, &waitStatus)) {
            kill(-shell, SIGKILL);
            kill(shell, SIGKILL);
            reapWithin(shell, INT32_MAX, &waitStatus);
        }
        logPrint(0, "%s: process (pid: %d) exited with code %d\n", name, shell, exitCode(waitStatus));
    }
    if (deletePtyListNode(data) != 0) {
        logPrint(0, "*%s: deletePtyListNode failed\n", name);
        result = 1;
    }
    return result;
}

void runPtySession(PtyThreadData* data, const PtySessionSettings& settings) {
    GlobalThreadState* globalThreadState = data->globalThreadState;
    uint64_t sessionID = data->sessionID;
    int agentUID = sessionAgentUID(data);
    if (agentUID != -2 && !settings.argv.empty()) {
        struct winsize size = {};
        bool sized = firstWindowSize(&size, data->ptyJsonString);
        ShellPlan plan;
        makeShellPlan(&plan, settings.argv);
        int terminal = -1;
        pid_t parent = getpid();
        pid_t shell = forkpty(&terminal, nullptr, nullptr, sized ? &size : nullptr);
        if (shell == 0) execShell(plan, parent);
        if (shell < 0) {
            logPrint(errno, "*executePty: fork failed");
        } else {
            // Programs the agent starts later must not hold the session open; a terminal
            // that takes no more keys must not stop the session's thread.
            fcntl(terminal, F_SETFD, FD_CLOEXEC);
            int flags = fcntl(terminal, F_GETFL);
            if (flags < 0 || fcntl(terminal, F_SETFL, flags | O_NONBLOCK) != 0) {
                logPrint(errno, "*executePty: fcntl O_NONBLOCK failed");
            }
            data->node->shell = shell;
            bool stored = false;
            {
                LockGuard guard(&data->node->lock, LockMode::Write, SESSION_NAME, __LINE__, RW_WRITE_LINE_TEXT);
                if (guard.held()) {
                    data->node->terminal = terminal;
                    stored = true;
                }
            }
            if (stored) {
                relayUntilEnd(data, terminal, agentUID, settings.idleLimit, settings.waitMs);
            } else {
                close(terminal);
            }
        }
    }
    if (ptyProcessDestroy(data, settings.killGraceMs) != 0) {
        logPrint(0, "*%s: ptyProcessDestroy failed\n", SESSION_NAME);
    }
    std::free(data);
    leaveCountedThread(globalThreadState, SESSION_NAME);
    logPrint(0, "%s: pid: %d, exiting (sessionID:%llu)...\n", SESSION_NAME, getpid(),
             static_cast<unsigned long long>(sessionID));
}

void* executePty(void* arg) {
    logPrint(0, "%s: started!!\n", SESSION_NAME);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s:%d: pthread_detach failed: %s\n", SESSION_NAME, __LINE__, std::strerror(rc));
    runPtySession(static_cast<PtyThreadData*>(arg), ptySessionSettings());
    return nullptr;
}
