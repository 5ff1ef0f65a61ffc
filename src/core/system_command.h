#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t SYSTEM_COMMAND_JSON_SIZE = 32768;

// The record of one system command (code 13), made by the router, freed by the thread.
struct SystemCommandThreadData {
    SharedBuffer* outputBuffer;
    char systemCommandJsonString[SYSTEM_COMMAND_JSON_SIZE];
    GlobalThreadState* globalThreadState;
};

// What a system command asks for.
struct SystemCommandOptions {
    char* command;    // owned; null when absent or empty
    int32_t timeout;  // seconds of silence before the command is ended
};

constexpr int32_t SYSTEM_COMMAND_DEFAULT_TIMEOUT = 120;

// "command_state" of a 1313.
constexpr int SYSTEM_COMMAND_STARTED = 201;
constexpr int SYSTEM_COMMAND_ENDED = 301;

// "error_code" of the final state; the texts are systemCommandErrorText's.
constexpr int SYSTEM_COMMAND_OK = 600;
constexpr int SYSTEM_COMMAND_FILENO_FAILED = 690;
constexpr int SYSTEM_COMMAND_CALLBACK_FAILED = 691;
constexpr int SYSTEM_COMMAND_TIMED_OUT = 692;
constexpr int SYSTEM_COMMAND_MALLOC_FAILED = 693;
constexpr int SYSTEM_COMMAND_OPTIONS_FAILED = 694;
constexpr int SYSTEM_COMMAND_START_FAILED = 695;
constexpr int SYSTEM_COMMAND_SEND_FAILED = 696;
constexpr int SYSTEM_COMMAND_CLOSE_FAILED = 697;
constexpr int SYSTEM_COMMAND_ABNORMAL_EXIT = 698;
constexpr int SYSTEM_COMMAND_NONZERO_EXIT = 699;

// The "error_message" of an error code; "" for 600 and unknown codes.
const char* systemCommandErrorText(int code);

// The wrapper programs that run a command, tried in this order, and the directory the
// first one changes to.
struct SystemCommandWrappers {
    const char* first;
    const char* second;
    const char* directory;
};
extern const SystemCommandWrappers SYSTEM_COMMAND_WRAPPERS;

SystemCommandThreadData* systemCommandThreadDataInit(SharedBuffer* outputBuffer, const char* systemCommandJsonString,
                                                     GlobalThreadState* globalThreadState);

// Reads "system_command" and "timeout" of the command text into `options` (whose
// command the caller frees with systemCommandOptionsFree). A "timeout" below 1 means
// the default. 0, or 1 when the text does not parse or a member has the wrong type.
int getSystemCommandOptions(SystemCommandOptions* options, const char* systemCommandJsonString);
void systemCommandOptionsFree(SystemCommandOptions* options);

// The argument vector that runs `command` through the first wrapper that exists and is
// trusted (core/trusted_file.h; a refused one is logged), and the command line logged
// for it. False when there is no such wrapper.
bool buildSystemCommand(std::vector<std::string>* argv, std::string* shown, const char* command,
                        const SystemCommandWrappers& wrappers);

// Runs `argv` (no shell) with its standard error joined to its output and sends every
// output line. After `timeout` seconds of silence, or `timeout` seconds of running, it
// sends "Time out" and ends the command's process group (SIGTERM, SIGKILL after
// `killGraceMs` milliseconds); the agent's shutdown ends it too. 0, or 1 with `*errorCode` (and
// `*errorAux` for a non-zero exit status) set.
int runSystemCommand(int* errorCode, int* errorAux, const std::vector<std::string>& argv, const char* shown,
                     int agentUID, int timeout, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState,
                     int killGraceMs = COMMAND_KILL_GRACE_MS);

// Queue one 1313: an output line (in several messages when it does not fit one), or a
// command state with its error fields unless `errorCode` is 600. 0, or 1 when it was not
// queued.
int sendSystemCommandOutput(SharedBuffer* outputBuffer, int agentUID, std::string_view line);
int sendSystemCommandState(SharedBuffer* outputBuffer, int agentUID, int state, int errorCode, int errorAux);

// Serves one system command from its record to its final state and frees the record;
// the thread body, with the wrappers to use.
void serveSystemCommand(SystemCommandThreadData* data, const SystemCommandWrappers& wrappers,
                        int killGraceMs = COMMAND_KILL_GRACE_MS);

// Runs one system command; a detached thread counted by its creator.
void* systemCommand(void* arg);
