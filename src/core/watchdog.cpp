#include "core/watchdog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configuration/configuration_resets.h"
#include "core/duty_grid.h"
#include "core/command_runner.h"
#include "core/file_rewrite.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/interface_system.h"

#ifndef QV_SUPPORT_KEY
#error "QV_SUPPORT_KEY (the support-access key) comes from the build"
#endif

namespace {

// How long one run of a detect program may take: it answers at once when it is sound, so
// one that is still running after this long has hung and is ended.
constexpr int DETECT_PROGRAM_LIMIT_SECONDS = 60;
constexpr int MOUSE_FILES_RESET_POLL = 6;  // the seventh poll with a mouse
constexpr int REBOOT_ATTEMPTS = 10;
constexpr long REBOOT_RETRY_SECONDS = 5;
// How long the reboot command may take to hand its request over before it is ended.
constexpr int REBOOT_WAIT_SECONDS = 120;

constexpr const char* WATCHDOG_FILE_PROD = "/var/log/quorvia/qvagent_watchdog_prod.log";
constexpr const char* WATCHDOG_FILE = "/var/log/quorvia/qvagent_watchdog.log";
constexpr const char* DETECT_SCRIPT = "/usr/local/quorvia/detect_device.sh";
constexpr const char* DETECT_PROGRAM = "/qvdetect_device";
constexpr const char* INFO_FILE = "/usr/local/quorvia/qvagent_info.txt";
constexpr const char* INFO_FILE_PROD = "/usr/local/quorvia/qvagent_info_prod.txt";
constexpr const char* INFO_FILE_DEB = "/etc/quorvia/quorvia-agent.conf";
constexpr const char* NOT_LINKED_MARKER = "{\"code\":101,\"message\":\"agent is not linked-usb reset\"}";
constexpr const char* REBOOT_COMMAND = "reboot";

bool isProd(const char* environment) { return std::strcmp(environment, "prod") == 0; }

// Copies the environment out of the record of a thread main started.
void startThreadOf(const char* name, const char* recordEnvironment, char (&environment)[30]) {
    logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", name);
    (void)Strncpy(environment, recordEnvironment, sizeof environment, name);  // same size as the record's
    if (environment[0] == '\0') logPrint(0, "*%s: threadData->environment is empty\n", name);
}

void endThreadOf(GlobalThreadState* globalThreadState, const char* name) {
    leaveCountedThread(globalThreadState, name);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", name);
}

// Makes "/" writable for the resets: what to undo afterwards.
RootWriteState makeRootWritable(const char* statvfsFailure) {
    RootWriteState root = remountRootReadWrite("detectDevice");
    if (root == ROOT_STATE_UNKNOWN) {
        logPrint(errno, "%s", statvfsFailure);
    } else if (root == ROOT_WRITABLE) {
        logPrint(0, "%s: partition \"%s\" is RW\n", "detectDevice", "/");
    }
    return root;
}

void restoreRoot(RootWriteState root) {
    if (rootWriteNeedsUndo(root)) remountRootReadOnly("detectDevice");
}

void resetFiles(const DetectDeviceContext& context, const char* name) {
    if (context.operations->resetWiFiInformation(context.globalThreadState) != 0) {
        logPrint(0, "*%s: resetWiFiInformation failed\n", name);
    }
    if (context.operations->resetWiredDot1xInformation(context.globalThreadState) != 0) {
        logPrint(0, "*%s: resetWiredDot1xInformation failed\n", name);
    }
}

void resetInterfaces(const DetectDeviceContext& context, const char* name) {
    if (context.operations->setInterfaces2DHCP(context.environment, context.globalThreadState) != 0) {
        logPrint(0, "*%s: setInterfaces2DHCP failed\n", name);
    }
}

// Starts a detect program with no arguments; a script without a "#!" line runs under
// /bin/sh, as the shell would run it.
int startDetectProgram(ChildProcess* child, const char* program) {
    int started = childStart(child, {program}, false);
    if (started != 0 || child->execError != ENOEXEC) return started;
    childRelease(child);
    *child = ChildProcess{};
    return childStart(child, {"/bin/sh", program}, false);
}

// Runs a detect program and leaves the last line it printed in `answer`: COMMAND_STOPPED
// when the stop ended it or came first (nothing is started then), COMMAND_TIMED_OUT,
// COMMAND_FAILED or COMMAND_NOT_FOUND when it did not answer, else 0. Its exit status is
// not looked at.
int runDetectProgram(const char* program, std::string* answer, const StopCheck& stop) {
    answer->clear();
    if (stop && stop()) return COMMAND_STOPPED;
    ChildProcess child;
    if (startDetectProgram(&child, program) != 0) return COMMAND_FAILED;
    if (child.execError != 0) {
        childRelease(&child);
        return COMMAND_NOT_FOUND;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DETECT_PROGRAM_LIMIT_SECONDS);
    int result = 0;
    std::string line;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result = COMMAND_TIMED_OUT;
            break;
        }
        int read = childReadLine(&child, &line, static_cast<int>(left), stop);
        if (read == 1) {
            *answer = lastResultPiece(line);
            continue;
        }
        if (read == 0) {
            left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
            int status = left > 0 ? childWait(&child, static_cast<int>(left), stop) : COMMAND_TIMED_OUT;
            if (status < 0) result = status;
        } else {
            result = read;
        }
        break;
    }
    childRelease(&child);  // ends the program's process group when it still runs
    // A stop that came while the program answered: its answer starts no reset.
    if (result == 0 && stop && stop()) result = COMMAND_STOPPED;
    if (result != 0) answer->clear();
    return result;
}

// The answer of one detect program into `answer` (COMMAND_RESULT_SIZE bytes): true when
// it ran. The agent's stop ends the program (its process group) and leaves no answer;
// once the agent is stopping no program is started.
bool askDetectProgram(const char* program, char* answer, const char* name) {
    std::string text;
    int result = runDetectProgram(program, &text, toolStopCheck());
    std::snprintf(answer, COMMAND_RESULT_SIZE, "%s", text.c_str());
    if (result == 0) return true;
    if (result == COMMAND_STOPPED) {
        logPrint(0, "*%s: the agent is stopping: command ended or not run: %s\n", name, program);
    } else {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", name, program);
    }
    return false;
}

}  // namespace

const DeviceResetOperations DEVICE_RESETS = {setInterfaces2DHCP, resetWiFiInformation, resetWiredDot1xInformation,
                                             resetServerInformationFile, resetCredentials};

const CredentialFiles CREDENTIAL_FILES = {
    {"/home/quorvia/.ssh/authorized_keys", "/home/pi/.ssh/authorized_keys"},
    {"/etc/ssl/certs/quorvia.pem", "/etc/quorvia/quorvia-agent.pem"},
};

WatchdogFileThreadData* watchdogFileThreadDataInit(const char* environment, GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<WatchdogFileThreadData>("*watchdogFileThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    (void)Strncpy(data->environment, environment, sizeof data->environment, "watchdogFileThreadDataInit");  // fits
    data->globalThreadState = globalThreadState;
    return data;
}

DetectDeviceThreadData* detectDeviceThreadDataInit(SharedBuffer* inputBuffer, const char* environment,
                                                   GlobalThreadState* globalThreadState) {
    auto* data = newThreadRecord<DetectDeviceThreadData>("*detectDeviceThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->inputBuffer = inputBuffer;
    (void)Strncpy(data->environment, environment, sizeof data->environment, "detectDeviceThreadDataInit");  // fits
    data->globalThreadState = globalThreadState;
    return data;
}

// ---- The watchdog file.

const char* watchdogFilePath(const char* environment) {
    return isProd(environment) ? WATCHDOG_FILE_PROD : WATCHDOG_FILE;
}

int writeWatchdogFile(const char* path, uint64_t epoch) {
    const char* name = "watchdogFileThread";
    char content[32];
    std::snprintf(content, sizeof content, "%llu\n", static_cast<unsigned long long>(epoch));
    RewriteResult result = rewriteFile(path, content, name);
    // With no block free the temporary cannot take the stamp, but the stamp's own file
    // holds as many bytes already: it is overwritten where it is, so that an outside
    // watchdog does not take a full log partition for a dead agent.
    if (result != RewriteResult::Done && (errno == ENOSPC || errno == EDQUOT)) {
        int error = errno;
        if (overwriteFileInPlace(path, content, name)) return 0;
        errno = error;  // the rewrite's failure is the one logged
    }
    switch (result) {
        case RewriteResult::Done:
            return 0;
        case RewriteResult::OpenFailed:
            logPrint(errno, "*watchdogFileThread: fopen failed");
            return 1;
        default:
            logPrint(0, "*%s: close failed\n", name);
            return 1;
    }
}

namespace {

struct WatchdogFileDuty {
    char path[64];
    GlobalThreadState* globalThreadState;
};

}  // namespace

void* watchdogFileDutyInit(WatchdogFileThreadData* data) {
    const char* name = "watchdogFileThread";
    auto* duty = newThreadRecord<WatchdogFileDuty>("*watchdogFileThreadDataInit: malloc failed");
    if (duty != nullptr) {
        char environment[30] = "";
        startThreadOf(name, data->environment, environment);
        (void)Strncpy(duty->path, watchdogFilePath(environment), sizeof duty->path, name);  // both paths fit
        duty->globalThreadState = data->globalThreadState;
    }
    std::free(data);
    return duty;
}

DutyTurn watchdogFileTurn(void* arg) {
    writeWatchdogFile(static_cast<WatchdogFileDuty*>(arg)->path, getEpoch());
    return DutyTurn::Done;
}

void watchdogFileEnd(void* arg) {
    (void)arg;
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", "watchdogFileThread");
}

// ---- Device-triggered resets.

char deviceCode(const char* answer) {
    if (answer == nullptr) return 0;
    size_t length = std::strlen(answer);
    while (length > 0 && (answer[length - 1] == '\n' || answer[length - 1] == '\r')) --length;
    size_t start = length;
    while (start > 0 && answer[start - 1] != '\n' && answer[start - 1] != '\r') --start;
    return start < length ? answer[start] : 0;
}

void detectDeviceStep(DetectDeviceState* state, char code, const DetectDeviceContext& context) {
    const char* name = "detectDevice";
    switch (code) {
        case '1': {
            // After a USB reset a mouse does nothing until no device is seen.
            if (state->deviceSeen && state->mouseCount == 0) return;
            if (state->mouseCount == 0) {
                logPrint(0, "%s: mouse detected. Resetting interfaces to DHCP\n", name);
                resetInterfaces(context, name);
            } else if (state->mouseCount == MOUSE_FILES_RESET_POLL) {
                logPrint(0, "%s: mouse detected. Resetting WiFi and wired configuration files\n", name);
                RootWriteState root = makeRootWritable("*detectDevie: statvfs failed");
                resetFiles(context, name);
                restoreRoot(root);
            }
            if (state->mouseCount <= MOUSE_FILES_RESET_POLL) ++state->mouseCount;
            state->deviceSeen = true;
            return;
        }
        case '2': {
            if (state->deviceSeen) return;  // one reset per insertion
            logPrint(0,
                     "%s: USB detected. Resetting server information file, interfaces to DHCP, WiFi and wired "
                     "configuration files\n",
                     name);
            RootWriteState root = makeRootWritable("*detectDevice: statvfs failed");
            if (context.infoFile == nullptr || context.operations->resetServerInformationFile(context.infoFile) != 0) {
                logPrint(0, "*%s: resetServerInformationFile failed\n", name);
            }
            if (context.operations->resetCredentials() != 0) logPrint(0, "*%s: resetCredentials failed\n", name);
            resetFiles(context, name);
            resetInterfaces(context, name);
            restoreRoot(root);
            state->deviceSeen = true;
            return;
        }
        case '0':
            if (!state->deviceSeen) return;
            logPrint(0, "%s: device not detected\n", name);
            state->deviceSeen = false;
            state->mouseCount = 0;
            return;
        default:
            return;
    }
}

const char* resetInfoFilePath(const char* environment) {
    if (!isProd(environment)) return INFO_FILE;
    if (fileExists(INFO_FILE_PROD)) return INFO_FILE_PROD;
    if (fileExists(INFO_FILE_DEB)) return INFO_FILE_DEB;
    logPrint(0, "*%s: info file \"%s\" or \"%s\" not found\n", "detectDevice", INFO_FILE_PROD, INFO_FILE_DEB);
    return nullptr;
}

namespace {

struct DetectDeviceDuty {
    char environment[30];
    GlobalThreadState* globalThreadState;
    DetectDeviceContext context;
    DetectDeviceState state;
    bool started;
};

// True unless there is no such file: a file that is there but refused is looked at (and
// its refusal logged) by the poll itself.
bool pathPresent(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

void* detectDeviceDutyInit(DetectDeviceThreadData* data) {
    auto* duty = newThreadRecord<DetectDeviceDuty>("*detectDeviceThreadDataInit: malloc failed");
    if (duty != nullptr) {
        (void)Strncpy(duty->environment, data->environment, sizeof duty->environment, "detectDevice");  // same size
        duty->globalThreadState = data->globalThreadState;
    }
    std::free(data);
    return duty;
}

DutyTurn detectDeviceTurn(void* arg) {
    const char* name = "detectDevice";
    auto* duty = static_cast<DetectDeviceDuty*>(arg);
    if (!duty->started) {
        duty->started = true;
        char environment[30] = "";
        startThreadOf(name, duty->environment, environment);
        duty->context = {duty->environment, resetInfoFilePath(duty->environment), duty->globalThreadState,
                         &DEVICE_RESETS};
    }
    // Without a detect script or program a poll has no answer, and no answer does nothing.
    if (!pathPresent(DETECT_SCRIPT) && !pathPresent(DETECT_PROGRAM)) return DutyTurn::Done;
    return DutyTurn::LongWork;
}

void detectDevicePoll(void* arg) {
    const char* name = "detectDevice";
    auto* duty = static_cast<DetectDeviceDuty*>(arg);
    char answer[COMMAND_RESULT_SIZE] = "";
    bool answered = checkTrustedFile(DETECT_SCRIPT, name) == TrustedFile::Trusted &&
                    askDetectProgram(DETECT_SCRIPT, answer, name);
    // The program stands in for a script that is missing, refused or cannot be run.
    if (!answered && checkTrustedFile(DETECT_PROGRAM, name) == TrustedFile::Trusted) {
        askDetectProgram(DETECT_PROGRAM, answer, name);
    }
    detectDeviceStep(&duty->state, deviceCode(answer), duty->context);
}

void detectDeviceEnd(void* arg) {
    (void)arg;
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", "detectDevice");
}

int resetServerInformationFile(const char* path) {
    const char* name = "resetServerInformationFile";
    LockGuard guard(systemFileWriterMutex(), name, __LINE__);
    if (!guard.held()) return -1;
    std::string content = std::string(NOT_LINKED_MARKER) + "\n";
    switch (rewriteFile(path, content, name)) {
        case RewriteResult::Done:
            return 0;
        case RewriteResult::OpenFailed:
            logPrint(errno, "*resetServerInformationFile: fopen1 failed while opening %s", path);
            return -1;
        case RewriteResult::WriteFailed:
            logPrint(0, "*%s: fprintf failed with %s\n", name, NOT_LINKED_MARKER);
            return 1;
        default:
            logPrint(0, "*%s: fclose1 failed while closing %s\n", name, path);
            return -1;
    }
}

const char* supportAccessKey() { return QV_SUPPORT_KEY; }

int resetCredentialFiles(const CredentialFiles& files, const char* supportKey) {
    const char* name = "resetCredentials";
    int result = 0;
    std::string content = std::string(supportKey) + "\n";
    for (const char* path : files.authorizedKeys) {
        if (!fileExists(path)) continue;
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        if (!guard.held()) return -1;
        switch (rewriteFile(path, content, name)) {
            case RewriteResult::Done:
                break;
            case RewriteResult::OpenFailed:
                // A key file that cannot be reached (or is reached only through a link
                // someone else planted) must not keep the others and the CA files as
                // they are: the reset goes on and fails at its end.
                logPrint(errno, "*resetCredentials: fopen failed while opening %s", path);
                result = -1;
                break;
            case RewriteResult::WriteFailed:
                logPrint(0, "*%s: fprintf failed when writing %s\n", name, path);
                if (result == 0) result = 1;
                break;
            default:
                logPrint(0, "*%s: fclose1 failed while closing %s\n", name, path);
                result = -1;
                break;
        }
    }
    const char* failures[] = {"*resetCredentials: failed removing QUORVIA_CA_FILE_PATH",
                              "*resetCredentials: failed removing QUORVIA_CA_FILE_PATH_DEB"};
    for (int i = 0; i < 2; ++i) {
        if (unlink(files.caFiles[i]) != 0 && errno != ENOENT) {
            logPrint(errno, "%s", failures[i]);
            result = -1;
        }
    }
    return result;
}

int resetCredentials() { return resetCredentialFiles(CREDENTIAL_FILES, supportAccessKey()); }

// ---- Reboot.

namespace {

// Runs "reboot" and waits for it to hand the request to the system. False when it could
// not be started (errno tells why).
bool startReboot(const StopCheck& stop) {
    ChildProcess child;
    int started = childStart(&child, {REBOOT_COMMAND}, true);
    int error = started != 0 ? errno : child.execError;
    if (started != 0 || error != 0) {
        childRelease(&child);
        errno = error;
        return false;
    }
    // The output is read to its end so that the command never blocks on a full pipe.
    std::string line;
    // The agent's stop ends the wait (and the command, when it still runs).
    while (childReadLine(&child, &line, REBOOT_WAIT_SECONDS, stop) == 1) {
    }
    childWait(&child, REBOOT_WAIT_SECONDS, stop);
    childRelease(&child);
    return true;
}

}  // namespace

int rebootAgent(const char* callerName) {
    const char* name = "rebootAgent";
    if (geteuid() != 0) {
        logPrint(0, "*%s: User is not root\n", name);
        return -1;
    }
    long uptime = 0;
    if (getUptime(&uptime) != 0) {
        logPrint(0, "*%s: getUptime failed\n", name);
    } else if (uptime < REBOOT_UPTIME_MIN_SECONDS) {
        logPrint(0, "%s: uptime (%ld sec) < %d sec. Not rebooting...\n", name, uptime,
                 static_cast<int>(REBOOT_UPTIME_MIN_SECONDS));
        return 0;
    }
    // Once the agent is stopping no attempt begins, and the pause between two attempts
    // ends at the stop.
    StopCheck stop = toolStopCheck();
    for (int attempt = 0; attempt < REBOOT_ATTEMPTS; ++attempt) {
        if (stop && stop()) break;
        logPrint(0, "%s:************SYSTEM IS GOING DOWN FOR REBOOT************\n", callerName);
        if (startReboot(stop)) return 0;
        logPrint(errno, "*%s: Popen failed", name);
        if (waitUnlessStopCheckMs(stop, 1000L * REBOOT_RETRY_SECONDS)) break;
    }
    return 0;
}

void* restartClient(void* arg) {
    const char* name = "restartClient";
    auto* globalThreadState = static_cast<GlobalThreadState*>(arg);
    logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", name);
    int rc = pthread_detach(pthread_self());
    if (rc != 0) logPrint(0, "*%s: pthread_detach failed (error = %d)\n", name, rc);
    if (geteuid() != 0) logPrint(0, "*%s: non-root user tries to reboot\n", name);
    rebootAgent(name);
    endThreadOf(globalThreadState, name);
    return nullptr;
}
