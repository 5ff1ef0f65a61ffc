#include "tests/capture_threads.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"
#include "interfaces/tool_output.h"
#include "tests/test_list.h"
#include "tests/test_result.h"

namespace {

constexpr const char* IW_TOOL = "iw";
constexpr int CAPTURE_RESULT_OK = 1000;
// Longest wait without looking at the exit flag.
constexpr long WAIT_SLICE_MS = 1000;
// How often the watchdog looks whether the capture line has ended during the grace.
constexpr int GRACE_LOOK_MS = 50;
// How often SIGTERM is repeated while tcpdump's group is still there.
constexpr int TERM_REPEAT_MS = 1000;
// How long the watchdog waits for the capture line to go after its SIGKILL.
constexpr int KILL_SETTLE_MS = 1000;

const char* const INVALID_OPTIONS_TEXT = "ERROR: Capture options invalid";
const char* const NO_INTERFACE_TEXT = "ERROR: WiFi interface not found";

// 1 when the capture thread asked its helpers to end, 0 if not (a failed read is logged
// and counts as not).
bool exitRequested(ChildThreadExit* exitFlag, const char* name) {
    if (exitFlag == nullptr) return false;
    int value = getChildThreadExit(exitFlag);
    if (value < 0) {
        logPrint(0, "*%s: getChildThreadExit failed\n", name);
        return false;
    }
    return value == 1;
}

// The global thread state is 1 (a failed read is logged under its numbered text).
bool agentStopping(GlobalThreadState* globalThreadState, const char* name) {
    int state = getGlobalThreadState(globalThreadState);
    if (state < 0) {
        logPrint(0, "*%s: getGlobalThreadState3 failed\n", name);
        return false;
    }
    return state == 1;
}

// Waits `milliseconds` in slices of at most a second; false as soon as the agent stops or
// the exit flag is set, true after the whole wait.
bool waitUnlessEnded(GlobalThreadState* globalThreadState, ChildThreadExit* exitFlag, long milliseconds,
                     const char* name) {
    while (milliseconds > 0) {
        long slice = std::min(milliseconds, WAIT_SLICE_MS);
        if (waitUnlessStoppingMs(globalThreadState, name, slice)) return false;
        if (exitRequested(exitFlag, name)) return false;
        milliseconds -= slice;
    }
    return true;
}

// The last output line of a tool, cut to what a message keeps.
std::string keptOutput(const std::string& output) {
    std::string line = lastLine(output);
    if (line.size() > CAPTURE_TOOL_OUTPUT_MAX) line.resize(CAPTURE_TOOL_OUTPUT_MAX);
    return line;
}

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...) {
    char text[SHARED_BUFFER_SLOT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return length < 0 ? std::string() : std::string(text);
}

}  // namespace

// ---- Pure parts.

const char* captureWidthName(int channelWidth) {
    switch (channelWidth) {
        case 20:
            return "HT20";
        case 40:
            return "HT40+";
        case 80:
            return "80MHz";
        case 160:
            return "160MHz";
        default:
            return nullptr;
    }
}

struct timespec captureDwell(int hoppingInterval) {
    struct timespec dwell = {0, 0};
    if (hoppingInterval <= 0) return dwell;
    if (hoppingInterval >= 1000) {
        dwell.tv_sec = hoppingInterval / 1000;
        dwell.tv_nsec = static_cast<long>(hoppingInterval % 1000) * 1000000L;
    } else {
        dwell.tv_nsec = static_cast<long>(hoppingInterval) * 1000000L;
    }
    return dwell;
}

std::string captureChannelLine(std::string_view iwInfo) {
    std::string found;
    for (const std::string& line : splitLines(iwInfo)) {
        if (line.find("channel") == std::string::npos) continue;
        found.clear();
        for (const std::string& field : blankFields(line)) {
            if (!found.empty()) found += ' ';
            found += field;
        }
    }
    if (found.size() > TOOL_LINE_MAX) found.resize(TOOL_LINE_MAX);
    return found;
}

int64_t captureDiskLimit(uint64_t freeBytes) {
    int64_t free = freeBytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(freeBytes);
    return free - CAPTURE_DISK_RESERVE;
}

int captureReportPeriod(int duration) { return std::max(1, duration / 10); }

bool captureProgressDue(int turn, int period, double captured, double* lastReported) {
    if (captured - *lastReported > CAPTURE_PROGRESS_STEP) {
        *lastReported = captured;
        return true;
    }
    return period > 0 && turn % period == 0;
}

// ---- Records.

TcpdumpProcess* tcpdumpProcessInit() {
    TcpdumpProcess* process = new (std::nothrow) TcpdumpProcess;
    if (process == nullptr) {
        logPrint(errno, "*tcpdumpProcessInit: malloc failed");
        return nullptr;
    }
    process->session = 0;
    process->stopped = 0;
    int rc = pthread_mutex_init(&process->mutex, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_mutex_init failed: %s\n", "tcpdumpProcessInit", __LINE__, std::strerror(rc));
        delete process;
        return nullptr;
    }
    return process;
}

int tcpdumpProcessDestroy(TcpdumpProcess* process) {
    if (process == nullptr) return 0;
    int rc = pthread_mutex_destroy(&process->mutex);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_mutex_destroy failed: %s\n", "tcpdumpProcessDestroy", __LINE__,
                 std::strerror(rc));
        return 1;
    }
    delete process;
    return 0;
}

int setTcpdumpSession(TcpdumpProcess* process, pid_t session) {
    LockGuard guard(&process->mutex, "setTcpdumpSession", __LINE__);
    if (!guard.held()) return -1;
    process->session = session;
    return 0;
}

int getTcpdumpStopped(TcpdumpProcess* process) {
    LockGuard guard(&process->mutex, "getTcpdumpStopped", __LINE__);
    if (!guard.held()) return -1;
    return process->stopped;
}

FrequencyHoppingThreadData* frequencyHoppingThreadDataInit(captureOptions_t* options, SharedBuffer* outputBuffer,
                                                           int agentId, ChildThreadExit* exitFlag,
                                                           GlobalThreadState* globalThreadState) {
    FrequencyHoppingThreadData* data = new (std::nothrow) FrequencyHoppingThreadData;
    if (data == nullptr) {
        logPrint(errno, "*frequencyHoppingThreadDataInit: malloc failed");
        return nullptr;
    }
    *data = {options, outputBuffer, agentId, exitFlag, globalThreadState};
    return data;
}

void frequencyHoppingThreadDataDestroy(FrequencyHoppingThreadData* data) { delete data; }

TcpdumpThreadData* tcpdumpThreadDataInit(captureOptions_t* options, SharedBuffer* outputBuffer, int agentId,
                                         GlobalThreadState* globalThreadState) {
    TcpdumpThreadData* data = new (std::nothrow) TcpdumpThreadData;
    if (data == nullptr) {
        logPrint(errno, "*tcpdumpThreadDataInit: malloc failed");
        return nullptr;
    }
    data->options = options;
    data->outputBuffer = outputBuffer;
    data->agentId = agentId;
    data->globalThreadState = globalThreadState;
    data->exitFlag = nullptr;
    data->tcpdump = nullptr;
    data->settings = CaptureWatchSettings{};
    data->captureFile = -1;
    return data;
}

TcpdumpThreadData* tcpdumpThreadDataCopy(const TcpdumpThreadData* data) {
    TcpdumpThreadData* copy = new (std::nothrow) TcpdumpThreadData(*data);
    if (copy == nullptr) logPrint(errno, "*tcpdumpThreadDataInit: malloc failed");
    return copy;
}

void tcpdumpThreadDataDestroy(TcpdumpThreadData* data) { delete data; }

// ---- Tuning.

int setChannelWidth(const char* interfaceName, int testId, int agentId, int frequency, int channelWidth,
                    unsigned char report, SharedBuffer* outputBuffer, unsigned char* errorReported) {
    const char* name = "setChannelWidth";
    bool sendError = errorReported == nullptr || *errorReported == 0;
    // Sends (or, once sent for this frequency, only notes) one error; 0 when it is dealt with.
    auto reportError = [&](const std::string& text) {
        if (!sendError) {
            logPrint(LOG_LEVEL_VERBOSE, "*%s: %s\n", name, text.c_str());
            return 0;
        }
        logPrint(0, "*%s: %s\n", name, text.c_str());
        if (sendCaptureResult(outputBuffer, testId, agentId, CAPTURE_RESULT_COMMAND_ERROR, text.c_str()) != 0) {
            logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
            return -1;
        }
        if (errorReported != nullptr) *errorReported = 1;
        return 0;
    };

    const char* widthName = captureWidthName(channelWidth);
    if (widthName == nullptr) {
        reportError(formatText("ERROR: invalid channel width %d", channelWidth));
        return -1;
    }
    if (!acceptInterfaceName(interfaceName, name)) return -1;

    char line[CAPTURE_IW_LINE_SIZE];
    int length = std::snprintf(line, sizeof line, "iw dev %s set freq %d %s 2>&1", interfaceName, frequency,
                               widthName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return -1;
    }
    CommandOptions tuning;
    tuning.mergeStderr = true;
    std::string output;
    int status = runCommand({IW_TOOL, "dev", interfaceName, "set", "freq", std::to_string(frequency), widthName},
                            tuning, &output);
    if (toolFailed(status)) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command \"%s\"\n", name, __LINE__, line);
        return -1;
    }
    std::string kept = keptOutput(output);
    if (kept.empty() && status == COMMAND_NOT_FOUND) kept = std::strerror(ENOENT);
    if (!kept.empty()) {
        return reportError(
            formatText("ERROR: set channel command '%s' failed with error message: '%s'", line, kept.c_str()));
    }
    if (report == 0) return 0;

    char infoLine[CAPTURE_IW_LINE_SIZE];
    length = std::snprintf(infoLine, sizeof infoLine, "iw %s info | grep channel | awk '{$1=$1};1' 2>&1",
                           interfaceName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof infoLine) {
        logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
        return -1;
    }
    std::string info;
    status = runCommand({IW_TOOL, interfaceName, "info"}, CommandOptions{}, &info);
    if (toolFailed(status)) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command \"%s\"\n", name, __LINE__, infoLine);
        return -1;
    }
    std::string text = formatText("INFO: Capturing in %s", captureChannelLine(info).c_str());
    logPrint(0, "%s: %s\n", name, text.c_str());
    if (sendCaptureResult(outputBuffer, testId, agentId, CAPTURE_RESULT_INFO, text.c_str()) != 0) {
        logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
        return -1;
    }
    return 0;
}

// ---- The frequency hopper.

void* executeFrequencyHopping(void* arg) {
    const char* name = "executeFrequencyHopping";
    FrequencyHoppingThreadData* data = static_cast<FrequencyHoppingThreadData*>(arg);
    GlobalThreadState* gts = data->globalThreadState;
    const captureOptions_t* options = data->options;
    logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", name);

    struct timespec dwell = captureDwell(options->hoppingInterval);
    long dwellMs = static_cast<long>(dwell.tv_sec) * 1000L + dwell.tv_nsec / 1000000L;

    char interfaceName[INTERFACE_NAME_SIZE] = "";
    if (getWiFiInterface(interfaceName, gts) != 0) logPrint(0, "*%s: getWiFiInterface failed\n", name);

    // The frequencies asked for, in their order (empty slots left out).
    std::vector<int> frequencies;
    for (int slot = 0; slot < CAPTURE_CHANNELS; ++slot) {
        if (options->frequencies[slot] > 0) frequencies.push_back(options->frequencies[slot]);
    }

    if (interfaceName[0] == '\0' || !isValidInterfaceName(interfaceName)) {
        if (interfaceName[0] != '\0') acceptInterfaceName(interfaceName, name);
        logPrint(0, "*%s: WiFi interface not found\n", name);
        if (sendCaptureResult(data->outputBuffer, options->testId, data->agentId, CAPTURE_RESULT_INTERFACE_NOT_FOUND,
                              NO_INTERFACE_TEXT) != 0) {
            logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
        }
    } else if (frequencies.size() == 1) {
        if (setChannelWidth(interfaceName, options->testId, data->agentId, frequencies[0], options->channelWidth, 1,
                            data->outputBuffer) < 0) {
            logPrint(0, "*%s: setChannelWidth failed\n", name);
        }
    } else if (frequencies.size() >= 2 && options->hoppingInterval <= 0) {
        // Tunings without a pause between them would only load the radio and the link.
        logPrint(0, "*%s: %s (channel hopping interval: %d)\n", name, INVALID_OPTIONS_TEXT, options->hoppingInterval);
        if (sendCaptureResult(data->outputBuffer, options->testId, data->agentId, CAPTURE_RESULT_OPTIONS_INVALID,
                              INVALID_OPTIONS_TEXT) != 0) {
            logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
        }
    } else if (frequencies.size() >= 2) {
        // One error report per frequency and capture.
        std::vector<unsigned char> errorReported(frequencies.size(), 0);
        size_t slot = 0;
        bool firstPass = true;
        for (;;) {
            if (exitRequested(data->exitFlag, name) || agentStopping(gts, name)) break;
            size_t first = static_cast<size_t>(
                std::find(frequencies.begin(), frequencies.end(), frequencies[slot]) - frequencies.begin());
            bool reportedBefore = errorReported[first] != 0;
            if (setChannelWidth(interfaceName, options->testId, data->agentId, frequencies[slot],
                                options->channelWidth, firstPass ? 1 : 0, data->outputBuffer,
                                &errorReported[first]) < 0) {
                logPrint(reportedBefore ? LOG_LEVEL_VERBOSE : 0, "*%s: setChannelWidth failed\n", name);
            }
            if (++slot == frequencies.size()) {
                slot = 0;
                firstPass = false;
            }
            if (!waitUnlessEnded(gts, data->exitFlag, dwellMs, name)) break;
        }
    }

    frequencyHoppingThreadDataDestroy(data);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", name);
    leaveCountedThread(gts, name);
    return nullptr;
}

// ---- The size watchdog.

namespace {

// True while the capture line's session has a live process.
bool sessionRuns(TcpdumpProcess* process, const char* name) {
    LockGuard guard(&process->mutex, name, __LINE__);
    if (!guard.held()) return false;
    return process->session > 0 && signalSessionProcesses(process->session, 0, false);
}

// Sends `signal` to the capture line: with `tcpdumpOnly`, to the groups of its session
// other than the shell's (timeout and tcpdump, not base64), else to all of it. 1 when
// something was signalled, 0 when nothing was (no capture line runs, or tcpdump has no
// group of its own yet), -1 on a lock failure. Marks the capture as stopped.
int signalCaptureLine(TcpdumpProcess* process, int signal, bool tcpdumpOnly, const char* name) {
    LockGuard guard(&process->mutex, name, __LINE__);
    if (!guard.held()) return -1;
    process->stopped = 1;
    if (process->session <= 0) return 0;
    return signalSessionProcesses(process->session, signal, tcpdumpOnly) ? 1 : 0;
}

// The capture line's session, 0 while none runs, -1 on a lock failure.
pid_t captureSession(TcpdumpProcess* process, const char* name) {
    LockGuard guard(&process->mutex, name, __LINE__);
    if (!guard.held()) return -1;
    return process->session;
}

// Sleeps `milliseconds` whatever the agent does: the end of tcpdump is not cut short.
void sleepMs(int milliseconds) {
    struct timespec pause = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Ends tcpdump: SIGTERM to its process group, so that it writes out what it holds and
// base64 then ends the file with a whole last line; SIGKILL to the whole capture line
// when some of it still runs after the grace. While the capture line has not started,
// waits for it (at most `waitTurns` turns) unless the capture thread ends the watchdog.
// "" when done (or nothing ran), else the failure's text.
std::string endTcpdump(TcpdumpThreadData* data, long long waitTurns, const char* name) {
    TcpdumpProcess* process = data->tcpdump;
    if (process == nullptr) return "no capture process";
    for (long long turn = 0;; ++turn) {
        pid_t session = captureSession(process, name);
        if (session < 0) return "lock failed";
        if (session > 0) break;
        signalCaptureLine(process, 0, false, name);  // marks the stop for the capture thread
        if (exitRequested(data->exitFlag, name) || turn >= waitTurns) return "";
        sleepMs(data->settings.turnMs);
    }
    // SIGTERM reaches tcpdump's group as soon as timeout(1) has made it, and again each
    // second, for a tcpdump that was still starting.
    int sinceTerm = -1;  // milliseconds since the last SIGTERM; -1 before the first
    for (int waited = 0; waited < data->settings.killGraceMs; waited += GRACE_LOOK_MS) {
        if (sinceTerm < 0 || sinceTerm >= TERM_REPEAT_MS) {
            int signalled = signalCaptureLine(process, SIGTERM, true, name);
            if (signalled < 0) return "lock failed";
            if (signalled > 0) sinceTerm = 0;
        }
        if (sinceTerm >= 0) sinceTerm += GRACE_LOOK_MS;
        if (!sessionRuns(process, name)) return "";
        sleepMs(GRACE_LOOK_MS);
    }
    if (!sessionRuns(process, name)) return "";
    logPrint(0, "%s: tcpdump still runs %d ms after SIGTERM: SIGKILL\n", name, data->settings.killGraceMs);
    if (signalCaptureLine(process, SIGKILL, false, name) < 0) return "lock failed";
    for (int waited = 0; waited < KILL_SETTLE_MS; waited += GRACE_LOOK_MS) {
        sleepMs(GRACE_LOOK_MS);
        if (!sessionRuns(process, name)) return "";
        // A process forked while the signal went round is caught by the next.
        if (signalCaptureLine(process, SIGKILL, false, name) < 0) return "lock failed";
    }
    return sessionRuns(process, name) ? "processes still running after SIGKILL" : "";
}

void sendWatchdogResult(TcpdumpThreadData* data, int code, const std::string& text, const char* name) {
    if (sendCaptureResult(data->outputBuffer, data->options->testId, data->agentId, code, text.c_str()) != 0) {
        logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
    }
}

}  // namespace

void* monitorTcpdumpFileSize(void* arg) {
    const char* name = "monitorTcpdumpFileSize";
    TcpdumpThreadData* data = static_cast<TcpdumpThreadData*>(arg);
    GlobalThreadState* gts = data->globalThreadState;
    const captureOptions_t* options = data->options;
    logPrint(LOG_LEVEL_VERBOSE, "%s: started!!\n", name);

    uint64_t freeBytes = 0;
    CaptureFreeSpaceQuery freeSpace = data->settings.freeSpace != nullptr ? data->settings.freeSpace
                                                                           : getPartitionFreeSpace;
    if (freeSpace(&freeBytes, CAPTURE_FREE_SPACE_PATH) != 0) {
        logPrint(0, "*%s: getFreeDiskspace failed\n", name);
        freeBytes = 0;
    }
    const int64_t limit = captureDiskLimit(freeBytes);
    const int period = captureReportPeriod(options->duration);
    // Turns the watchdog waits for a capture line that has not started yet.
    const long long waitTurns = static_cast<long long>(options->timeout) + 1;

    double lastReported = 0;
    uint64_t size = 0;
    bool overLimit = limit <= 0;
    bool stopping = false;
    for (long long turn = 1; !overLimit && turn <= options->duration; ++turn) {
        if (exitRequested(data->exitFlag, name)) break;
        size = 0;
        // Through the capture's own descriptor: the name may lead elsewhere by now.
        int sized;
        if (data->captureFile >= 0) {
            struct stat st {};
            sized = fstat(data->captureFile, &st);
            if (sized == 0) size = static_cast<uint64_t>(st.st_size);
        } else {
            sized = getFileSize64(options->captureFileName, &size);
        }
        if (sized != 0) {
            logPrint(0, "%s: getFileSize failed\n", name);
        } else {
            double captured = static_cast<double>(size) * 0.75;
            if (captureProgressDue(static_cast<int>(turn), period, captured, &lastReported)) {
                std::string text = formatText("INFO: captured file size: %f MB (base64: %f MB (%lld bytes))",
                                              captured / 1000000, static_cast<double>(size) / 1000000,
                                              static_cast<long long>(size));
                sendWatchdogResult(data, CAPTURE_RESULT_PROGRESS, text, name);
                logPrint(0, "%s: %s\n", name, text.c_str());
            }
            if (static_cast<uint64_t>(limit) < size) overLimit = true;
        }
        if (agentStopping(gts, name)) stopping = true;
        if (overLimit || stopping) break;
        if (waitUnlessStoppingMs(gts, name, data->settings.turnMs)) {
            stopping = true;
            break;
        }
    }

    if (overLimit || stopping) {
        if (overLimit) {
            std::string text = formatText(
                "ERROR: tcpdump terminated because the capture size (%f MB) is larger than the disk limit (%f MB)",
                static_cast<double>(size) * 0.75 / 1000000, static_cast<double>(freeBytes) * 0.75 / 1000000);
            sendWatchdogResult(data, CAPTURE_RESULT_DISK_LIMIT, text, name);
            logPrint(0, "*%s: %s\n", name, text.c_str());
        } else {
            logPrint(0, "%s: the agent is stopping: ending tcpdump\n", name);
        }
        std::string failure = endTcpdump(data, waitTurns, name);
        if (!failure.empty()) {
            std::string text = formatText(
                "ERROR: failed to terminated tcpdump due to the capture size (%f MB) growing larger than the disk "
                "limit (%f MB) (errorMessage: '%s')",
                static_cast<double>(size) * 0.75 / 1000000, static_cast<double>(freeBytes) * 0.75 / 1000000,
                failure.c_str());
            logPrint(0, "*%s: %s\n", name, text.c_str());
            if (overLimit) sendWatchdogResult(data, CAPTURE_RESULT_COMMAND_ERROR, text, name);
        }
    }

    tcpdumpThreadDataDestroy(data);
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", name);
    leaveCountedThread(gts, name);
    return nullptr;
}

// ---- The capture's result message.

int sendCaptureResult(SharedBuffer* outputBuffer, int testId, int agentId, int code, const char* message) {
    return sendTcpdumpResultCommand(outputBuffer, testId, agentId, getEpoch(), "\"\"", -1, code, message);
}

int sendTcpdumpResultCommand(SharedBuffer* outputBuffer, int testId, int agentId, uint64_t timestamp,
                             const char* value, int64_t dataLength, int code, const char* message) {
    const char* name = "sendTcpdumpResultCommand";
    ResultHead head{TEST_TYPE_CAPTURE, testId, agentId, 0, timestamp};
    head.sequenced = false;
    ResultLog log{name};
    log.checkBuffer = false;  // insertData refuses a null buffer
    log.tooLong = TooLongLine::FiveWords;
    log.cutShownText = false;
    static thread_local std::string shown;
    bool ok = true;
    if (dataLength != -1) {
        shown = "{\"metadata\":{\"data_length\":" + std::to_string(static_cast<long long>(dataLength)) + "}}";
    } else if (code == CAPTURE_RESULT_OK) {
        // A line of the capture file: its data, which waits for room rather than being dropped.
        char* escaped = jsonEscapeText(value);
        if (escaped == nullptr) {
            logPrint(0, "*%s: snprintf failed\n", name);
            return 1;
        }
        shown.assign(1, '"').append(escaped).append(1, '"');
        std::free(escaped);
        log.waitForRoom = true;
    } else {
        // The callers give an empty JSON text, or nothing for one.
        shown = value != nullptr && value[0] != '\0' ? value : "\"\"";
        ok = false;
    }
    return sendTestResult(outputBuffer, TestResult{head, shown.c_str(), ok, code, message}, log);
}
