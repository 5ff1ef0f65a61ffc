#pragma once

// The two helper threads of a WiFi packet capture. The frequency hopper tunes the
// monitor-mode WiFi interface to each requested frequency in turn and reports the channel
// it captures on; the size watchdog follows the capture file once a turn, reports its
// growth, and ends tcpdump (by its process group) before the capture fills the disk.
//
// Both threads are joinable and counted: the capture thread starts them with
// startCountedThread, sets their ChildThreadExit flag on every path once tcpdump has
// ended (or the capture gives up), and joins both before it frees the options they read.
// Each thread frees its own record and lowers the thread count as its last action; when
// pthread_create fails, the starter frees the record. Both also end when the agent stops
// (the global thread state).

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/test_options.h"

struct ChildThreadExit;
struct GlobalThreadState;
struct SharedBuffer;

// Result codes the capture threads send.
constexpr int CAPTURE_RESULT_INFO = 1070;
constexpr int CAPTURE_RESULT_PROGRESS = 1071;
constexpr int CAPTURE_RESULT_OPTIONS_INVALID = 1086;
constexpr int CAPTURE_RESULT_DISK_LIMIT = 1089;
constexpr int CAPTURE_RESULT_INTERFACE_NOT_FOUND = 1096;
constexpr int CAPTURE_RESULT_COMMAND_ERROR = 1099;

// The file system whose free space bounds a capture, and the room left free on it.
inline constexpr const char* CAPTURE_FREE_SPACE_PATH = "/var/";
constexpr int64_t CAPTURE_DISK_RESERVE = 100000000;
// Growth of the captured size that is reported at once.
constexpr double CAPTURE_PROGRESS_STEP = 10000000.0;
// Characters of a tool's output kept for a message.
constexpr size_t CAPTURE_TOOL_OUTPUT_MAX = 99;
// The iw command line as logged and reported, terminator included.
constexpr size_t CAPTURE_IW_LINE_SIZE = 200;

// Free space of a file system: 0 with the bytes, or -1. The watchdog's query, which a
// test replaces.
using CaptureFreeSpaceQuery = int (*)(uint64_t* bytes, const char* path);

// Timing of the watchdog: the length of a turn and the grace between the SIGTERM and the
// SIGKILL that end tcpdump.
struct CaptureWatchSettings {
    int turnMs = 1000;
    int killGraceMs = 5000;
    CaptureFreeSpaceQuery freeSpace = nullptr;  // nullptr: getPartitionFreeSpace
};

// The running capture line, shared by the capture thread (which starts and reaps it) and
// the watchdog (which may end tcpdump). `session` is the pid of base64, started with
// childStartPipeToFile: it leads a session and a process group of its own; tcpdump runs
// in the group that timeout(1) makes inside that session, base64 in its own group.
struct TcpdumpProcess {
    pthread_mutex_t mutex;
    pid_t session;             // 0 while no capture line runs
    unsigned char stopped;     // 1 once the watchdog ended tcpdump
};

// A new record (session 0), or nullptr (logged).
TcpdumpProcess* tcpdumpProcessInit();
// 0 (also for no record), or 1 when its mutex cannot be destroyed (then not freed).
int tcpdumpProcessDestroy(TcpdumpProcess* process);
// The capture thread publishes the shell once the capture line runs (`session` its pid)
// and withdraws it (0) as soon as the child has been waited for. 0, or -1 on a lock
// failure.
int setTcpdumpSession(TcpdumpProcess* process, pid_t session);
// 1 once the watchdog ended tcpdump, 0 if not, -1 on a lock failure.
int getTcpdumpStopped(TcpdumpProcess* process);

// The frequency hopper's record (made by the capture thread, freed by the hopper).
struct FrequencyHoppingThreadData {
    captureOptions_t* options;             // owned by the capture test; read only
    SharedBuffer* outputBuffer;
    int agentId;
    ChildThreadExit* exitFlag;             // 1: the hopper ends
    GlobalThreadState* globalThreadState;
};

// The capture thread's record; the watchdog gets a copy of its own (and frees it).
struct TcpdumpThreadData {
    captureOptions_t* options;             // owned by the capture test; read only
    SharedBuffer* outputBuffer;
    int agentId;
    GlobalThreadState* globalThreadState;
    ChildThreadExit* exitFlag;             // 1: the watchdog ends (tcpdump has ended)
    TcpdumpProcess* tcpdump;               // the capture line, for the watchdog to end
    CaptureWatchSettings settings;
    int captureFile = -1;                  // the capture file's own descriptor (-1: by its name)
};

// New records with the given fields; nullptr after "*<name>: malloc failed" is logged.
FrequencyHoppingThreadData* frequencyHoppingThreadDataInit(captureOptions_t* options, SharedBuffer* outputBuffer,
                                                           int agentId, ChildThreadExit* exitFlag,
                                                           GlobalThreadState* globalThreadState);
void frequencyHoppingThreadDataDestroy(FrequencyHoppingThreadData* data);
// The exit flag and the process record are left empty; the settings take their defaults.
TcpdumpThreadData* tcpdumpThreadDataInit(captureOptions_t* options, SharedBuffer* outputBuffer, int agentId,
                                         GlobalThreadState* globalThreadState);
// A copy of `data` for the watchdog; nullptr after its allocation failure is logged.
TcpdumpThreadData* tcpdumpThreadDataCopy(const TcpdumpThreadData* data);
void tcpdumpThreadDataDestroy(TcpdumpThreadData* data);

// Thread routines; `arg` is the record above, which the thread frees. Both return
// nullptr and lower the thread count last (startCountedThread raised it).
void* executeFrequencyHopping(void* arg);
void* monitorTcpdumpFileSize(void* arg);

// Tunes `interfaceName` to `frequency` MHz at `channelWidth` MHz ("iw dev <if> set freq
// <f> <width name>") and, with `report` set, sends 1070 "INFO: Capturing in ..." with the
// channel iw then reports. A failure is sent as 1099. `errorReported`, when given, makes
// the error of this frequency go out once: set, the error is only logged at the verbose
// level; sent, it is set. 0 when tuned or its error was reported, -1 otherwise (an
// unknown width, a refused name, a tool that could not be run, a result not queued).
int setChannelWidth(const char* interfaceName, int testId, int agentId, int frequency, int channelWidth,
                    unsigned char report, SharedBuffer* outputBuffer, unsigned char* errorReported = nullptr);

// ---- Pure parts, for the threads and their tests.

// iw's name of a channel width in MHz ("HT20", "HT40+", "80MHz", "160MHz"); nullptr for
// any other width.
const char* captureWidthName(int channelWidth);
// The dwell on one frequency for a hopping interval in milliseconds (0 for 0 or less).
struct timespec captureDwell(int hoppingInterval);
// The channel line of "iw <if> info" output: the last line holding "channel", its
// blank-separated fields joined by single blanks ("" when there is none).
std::string captureChannelLine(std::string_view iwInfo);
// The watchdog's limit on the capture file's size: free bytes less the reserve, signed
// (0 or less: no room at all).
int64_t captureDiskLimit(uint64_t freeBytes);
// Turns between progress reports for a capture of `duration` seconds: a tenth, at least 1.
int captureReportPeriod(int duration);
// Whether turn `turn` (from 1) reports a captured size `captured` (bytes): when it grew
// by more than CAPTURE_PROGRESS_STEP over `*lastReported` (which then becomes it), or
// else when the turn is a multiple of `period`.
bool captureProgressDue(int turn, int period, double captured, double* lastReported);

// Formats and queues one capture result (1311, test type 10): the metadata form when
// `dataLength` is not -1, the data form for code 1000, else the info/error form with the
// message escaped. 0, or 1 when nothing was queued.
int sendTcpdumpResultCommand(SharedBuffer* outputBuffer, int testId, int agentId, uint64_t timestamp,
                             const char* value, int64_t dataLength, int code, const char* message);
// An info or error result of the capture: an empty value, the time of sending. 0, or 1
// when nothing was queued.
int sendCaptureResult(SharedBuffer* outputBuffer, int testId, int agentId, int code, const char* message);
