#pragma once

// Runs one program without a shell: every argument reaches it literally, whatever it
// holds. The child gets its own process group, so that a time-out or a stop ends the
// tool and everything it started.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Results besides an exit status (0-255; 128 + N when signal N ended the child).
constexpr int COMMAND_FAILED = -1;     // pipe, fork or wait failed (logged)
constexpr int COMMAND_TIMED_OUT = -2;  // the time-out passed
constexpr int COMMAND_STOPPED = -3;    // the stop check asked to end
constexpr int COMMAND_NOT_FOUND = 127; // exit status of a program that could not be run

// Seconds between SIGTERM and SIGKILL when a child is stopped.
constexpr int COMMAND_KILL_GRACE_SECONDS = 5;
constexpr int COMMAND_KILL_GRACE_MS = 1000 * COMMAND_KILL_GRACE_SECONDS;

// childReadLine hands out a longer line in pieces of this many characters.
constexpr size_t COMMAND_LINE_LIMIT = 65536;

// Asked at least once a second while waiting; true ends the wait.
using StopCheck = std::function<bool()>;

struct CommandOptions {
    bool mergeStderr = false;     // the child's stderr goes to the output pipe too ("2>&1")
    int timeoutSeconds = 0;       // whole run, for runCommand; 0 for none
    StopCheck stop;               // optional
    size_t outputLimit = 65536;   // bytes runCommand keeps; the rest is read and dropped
};

// A started child. Plain record: release it with childRelease on every path.
struct ChildProcess {
    pid_t pid = -1;        // process and process-group id; -1 once reaped
    int output = -1;       // read end of the child's stdout (and stderr when merged)
    int status = -1;       // exit status once reaped (see above)
    int termSignal = 0;    // the signal that ended the child once reaped; 0 when it exited
    int execError = 0;     // errno of a failed exec; status is then 127
    int exitFd = -1;       // pidfd: readable once the child has ended (-1 when unavailable)
    std::string pending;   // output read past the last line handed out
    int killGraceMs = COMMAND_KILL_GRACE_MS;  // SIGTERM to SIGKILL in childStop (tests shorten it)
    int errors = -1;       // read end of the child's stderr when it is read apart
    pid_t session = 0;     // the session the child leads (childStartSession); 0 for none
};

// Starts argv[0] (searched in PATH when it has no '/') with argv. 0 when the child was
// started or its program could not be run (execError set, status 127, already reaped);
// COMMAND_FAILED when no child could be made (logged; errno kept). The child's stdin
// is /dev/null; descriptors other than 0-2 are not inherited.
int childStart(ChildProcess* child, const std::vector<std::string>& argv, bool mergeStderr);

// Starts argv as childStart does, with the child leading a session of its own (`session`),
// so that stopping it also reaches the process groups that its programs make for
// themselves (timeout(1) does): childStop and childRelease signal every process of the
// session. For a tool that may run such programs.
int childStartSession(ChildProcess* child, const std::vector<std::string>& argv, bool mergeStderr);

// Starts `line` under "/bin/sh -c" in a session of its own (childStartSession), for the
// few command lines that must stay shell pipelines (every outside value in it quoted
// with shellQuote). Returns as childStart.
int childStartShell(ChildProcess* child, const std::string& line, bool mergeStderr);

// The same with the child's stderr on a pipe of its own (`errors`), read apart from its
// output with childTakeErrors.
int childStartErrorsApart(ChildProcess* child, const std::vector<std::string>& argv);
// What the child's stderr holds now, at most `limit` bytes, without waiting (the pipe
// is emptied). Meant for a tool that writes little there, once its output has ended.
std::string childTakeErrors(ChildProcess* child, size_t limit);

// Starts `line` as childStartShell does, with the line's output going into `file` (a
// descriptor the caller opened and still owns) and its stderr to the output pipe.
int childStartShellToFile(ChildProcess* child, const std::string& line, int file);

// Runs the pipeline "producer | consumer" without a shell, the consumer's output going
// into `file` (as childStartShellToFile) and both stderrs to the output pipe. The
// consumer is the child (`pid`, leading a session of its own); it starts the producer in
// its session before it runs, so that the producer ends with it, as it ends with the
// agent. A producer that cannot be run counts as a program that could not be run.
int childStartPipeToFile(ChildProcess* child, const std::vector<std::string>& producer,
                         const std::vector<std::string>& consumer, int file);

// Every child the agent forks calls this first after the fork, before any other set-up
// of its own: the child is killed (SIGKILL) when the thread that forked it ends, with
// the agent or alone, so that thread must outlive the child (it waits for it or stops
// it). `parent` is the forking process's pid, taken before the fork: a child whose parent
// ended before the request took effect exits at once. Then the signal mask and the
// dispositions the agent changed are reset for the program. Async-signal-safe.
void childPrepareExec(pid_t parent);

// Reads the next output line (without its newline) into `line`, waiting at most
// `timeoutSeconds` (0: no limit) in slices of at most a second that ask `stop`.
// 1 for a line (a last line without newline included; an overlong one in pieces of
// COMMAND_LINE_LIMIT), 0 at the end of the output,
// COMMAND_TIMED_OUT, COMMAND_STOPPED or COMMAND_FAILED. Never stops the child itself.
int childReadLine(ChildProcess* child, std::string* line, int timeoutSeconds, const StopCheck& stop = {});

// Waits for the child to end, at most `timeoutSeconds` (0: no limit), asking `stop`
// at least once a second. Returns the exit status; on a time-out or a stop the child
// is stopped (childStop) and COMMAND_TIMED_OUT or COMMAND_STOPPED is returned.
// Output left in the pipe is not read: a child that writes much must be read first.
int childWait(ChildProcess* child, int timeoutSeconds, const StopCheck& stop = {});

// Ends the child's process group (its whole session after childStartSession or
// childStartShell, through signalSessionProcesses): SIGTERM, SIGKILL after
// child->killGraceMs when some of it is still there, and reaps the child. Returns
// its exit status.
int childStop(ChildProcess* child);

// Sends `signal` to every live process of the session that a childStartSession or
// childStartShell child leads (`session`, its pid); with `otherGroupsOnly`, only to the
// processes outside the leader's own group, that is to the groups its programs made for
// themselves (timeout(1) does), leaving the line's other programs running. `signal` 0
// only asks. True when a process was found. The one way a session's processes are
// signalled: childStop uses it too, and a thread that holds only the session id (a
// watchdog) calls it directly.
bool signalSessionProcesses(pid_t session, int signal, bool otherGroupsOnly);

// Stops the child when it still runs and closes its descriptors. Safe to repeat.
void childRelease(ChildProcess* child);

// Runs argv to its end with the options and returns the exit status, COMMAND_TIMED_OUT,
// COMMAND_STOPPED or COMMAND_FAILED. `output` (may be nullptr) receives up to
// options.outputLimit bytes of what the child printed.
int runCommand(const std::vector<std::string>& argv, const CommandOptions& options, std::string* output);

// The path childStart would run for `program` (searched in PATH when it has no '/'): the
// first candidate that is an executable file; "" when there is none.
std::string findProgram(const std::string& program);

// `path` (a PATH value; nullptr when there is none) with each standard system directory
// (/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) that it lacks appended
// in that order after what it holds; its own directories keep their order. An empty
// value gets them all.
std::string completedSearchPath(const char* path);

// Sets the process's PATH to completedSearchPath of its own, so that the programs the
// agent runs and the shell lines it starts find the system tools however it was started
// (cron's "/usr/bin:/bin", an empty PATH, none). Called once at start, before any thread
// exists. 0, or -1 with errno set.
int completeSearchPath();

// The blank-separated words of a command line built from checked values (no quoting is
// understood: a value that holds a blank must not be in the line).
std::vector<std::string> commandWords(std::string_view line);

// `value` as one single-quoted shell word ("'" written as '\''), for the few command
// lines that must stay shell pipelines.
std::string shellQuote(std::string_view value);
