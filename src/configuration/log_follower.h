#pragma once

// Follows a growing log file line by line through a `tail` child process, for the log
// watcher threads. A watcher repeats runs: logFollowerStart, then logFollowerWait until
// it says the run is over (the watcher's own checks on LOG_FOLLOWER_QUIET may end it
// too), then logFollowerEndRun, a pause, and the next run.
//
// Runs lose no line: the first run starts the way the watcher's vector says ("-n1": the
// last line of the file); every later run starts at the first line not yet certainly
// handed out, as "-c +N" in place of "-n1". A byte counts as handed out once a wait of
// the full length passed without output after the file held it (tail had the time to
// pass it on). A run therefore resumes at the file's size as the last quiet wait began,
// moved back to the start of the line holding that byte; at 0 when the file at the
// path is another one by then (renamed, replaced) or shorter (cut).
// Lines may come twice after a restart; none is lost.
//
// Lines are cut at newlines; empty lines are skipped. One read takes at most
// LOG_FOLLOWER_READ_MAX bytes; a line cut by the end of a read is completed by the next
// one, and only a line longer than LOG_FOLLOWER_READ_MAX is handed out in pieces.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/command_runner.h"

constexpr size_t LOG_FOLLOWER_READ_MAX = 32767;
// A wait without output this long ends with LOG_FOLLOWER_QUIET.
constexpr int LOG_FOLLOWER_WAIT_MS = 5000;
// The option of the watcher's vector that the later runs replace.
constexpr const char* LOG_FOLLOWER_FIRST_RUN_OPTION = "-n1";

// A file as a quiet check saw it: inode -1 when it was missing or could not be examined.
struct LogFilePoint {
    long inode = -1;
    uint64_t size = 0;
};

struct LogFollower {
    // Set by logFollowerInit.
    const char* threadName = "";         // begins the follower's log texts
    const char* closeFailureText = "";   // logged when the pipe cannot be closed
    int waitMs = LOG_FOLLOWER_WAIT_MS;   // tests shorten it
    // Kept over the runs.
    bool started = false;        // a run was made: the next one resumes
    LogFilePoint handedOut;      // every byte of this file before size was handed out
    uint64_t lastSize = 0;       // the size at the last quiet check
    long irregularInode = -1;    // the last file at the path found not regular (logged once)
    // Per run.
    std::string path;            // the followed file
    ChildProcess child;          // the tail
    long inode = -1;             // the file's inode remembered for the run (-1 unknown)
    LogFilePoint lastCheck;      // the file at the last quiet check (or the run's start)
    LogFilePoint quietPoint;     // the file as the last wait without output began
    std::string carried;         // the unfinished line of the last read
};

// What one logFollowerWait ended with.
enum LogFollowerEvent {
    LOG_FOLLOWER_LINES,  // output was read and its finished lines handed to the handler
    LOG_FOLLOWER_QUIET,  // a whole wait passed without output: the watcher checks the file
    LOG_FOLLOWER_STOP,   // the stop check asked to end (the run is still to be ended)
    LOG_FOLLOWER_END,    // the run is over: tail ended, or the wait or read failed (logged)
};

// One line, NUL-terminated, without its newline; the handler may change it in place.
using LogLineHandler = std::function<void(char* line)>;

// A follower that has made no run yet. `closeFailureText` is logged verbatim.
void logFollowerInit(LogFollower* follower, const char* threadName, const char* closeFailureText);

// The file's inode, -1 when it is missing or stat fails ("*getFileINode stat failed"
// with the error and "*<threadName>: getFileINode failed").
long logFileInode(const char* path, const char* threadName);

// The vector a run on `path` starts with: `argv` as given for the first run; later runs
// with its "-n1" replaced by "-c" and "+N" (see above; the file is read back to find the
// start of the line). Sets the point the run starts from.
std::vector<std::string> logFollowerRunCommand(LogFollower* follower, const std::vector<std::string>& argv,
                                               const std::string& path);

// Starts a run of `argv` (through logFollowerRunCommand) on `path`: remembers the file's
// inode (`inodePath`: the path to examine, "" for unknown), starts the child with its
// output and error output on one close-on-exec pipe, in its own process group. 0, or -1
// when no child could be made ("*<threadName>: pipe2 failed" / "fork failed" logged);
// a program that cannot be run is logged and gives a run that ends at once.
int logFollowerStart(LogFollower* follower, const std::vector<std::string>& argv, const std::string& path,
                     const std::string& inodePath);

// Waits up to waitMs for output, asking `stop` at least once a second, and reads once.
// Finished lines go to `onLine` in order. Logs "*<threadName>: select() error" or
// "*<threadName>: read failed" when the run must end.
LogFollowerEvent logFollowerWait(LogFollower* follower, const StopCheck& stop, const LogLineHandler& onLine);

// The quiet check of the file's identity: reads its inode and size (lastSize). An
// unknown remembered inode takes the current one. 1 when the file at the path is no
// longer the remembered one (logged "*<threadName>: inodeNew (%d) != inode (%d)"): the
// run must end; else 0.
int logFollowerCheckFile(LogFollower* follower);

// Ends the run: SIGKILL to the tail's group ("<threadName>: kill failed (tailPid: %d)"),
// waits for it ("<threadName>: process (tailPid: %d) exited with code %d" at level 1),
// closes the pipe. The unfinished line is dropped: the next run reads it again.
void logFollowerEndRun(LogFollower* follower);
