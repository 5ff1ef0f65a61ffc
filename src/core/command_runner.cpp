#include "core/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/logging.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The standard system directories, in their order: what the agent's PATH is completed
// with at start, and what is searched should it have none.
constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* NULL_DEVICE = "/dev/null";
constexpr const char* SHELL = "/bin/sh";
constexpr const char* PROC_DIRECTORY = "/proc";
// Dispositions the agent may have changed that a tool expects at their defaults.
constexpr int RESET_SIGNALS[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
constexpr int WAIT_SLICE_MS = 1000;
// Without a pidfd the end of a child is polled this often.
constexpr int EXIT_POLL_MS = 50;
// How long a stop waits for the rest of a killed group to die once its leader is reaped.
constexpr int KILLED_GROUP_MS = 5000;
constexpr size_t READ_CHUNK = 4096;

// Everything the child needs, made before fork: after it only async-signal-safe calls.
struct ExecPlan {
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<std::string> candidates;
    std::vector<const char*> candidatePointers;
};

// The directories of a PATH value, in its order ("" for an empty entry).
std::vector<std::string_view> searchDirectories(std::string_view path) {
    std::vector<std::string_view> directories;
    for (;;) {
        size_t colon = path.find(':');
        directories.push_back(path.substr(0, colon));
        if (colon == std::string_view::npos) return directories;
        path.remove_prefix(colon + 1);
    }
}

// The paths execvp would try, in its order.
std::vector<std::string> programCandidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* searchPath = std::getenv("PATH");
    if (searchPath == nullptr || searchPath[0] == '\0') searchPath = DEFAULT_SEARCH_PATH;
    std::vector<std::string> candidates;
    for (std::string_view directory : searchDirectories(searchPath)) {
        std::string candidate(directory.empty() ? "." : directory);
        candidate += '/';
        candidate += program;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

void makePlan(ExecPlan* plan, const std::vector<std::string>& argv) {
    for (const std::string& argument : argv) plan->argv.push_back(const_cast<char*>(argument.c_str()));
    plan->argv.push_back(nullptr);
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        plan->envp.push_back(*variable);
    }
    plan->envp.push_back(nullptr);
    plan->candidates = programCandidates(argv[0]);
    for (const std::string& candidate : plan->candidates) plan->candidatePointers.push_back(candidate.c_str());
}

void closeIfOpen(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Tries each candidate of the plan in turn; returns the errno of the last failure that
// counts (ENOENT when no candidate exists). Async-signal-safe.
int execCandidates(const ExecPlan& plan) {
    int error = ENOENT;
    bool denied = false;
    for (const char* candidate : plan.candidatePointers) {
        execve(candidate, plan.argv.data(), plan.envp.data());
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            break;
        }
    }
    if (denied && error == ENOENT) error = EACCES;
    return error;
}

[[noreturn]] void reportExecError(int statusFd, int error) {
    ssize_t ignored = write(statusFd, &error, sizeof error);
    (void)ignored;
    _exit(COMMAND_NOT_FOUND);
}

// The producer of a pipeline, forked by its consumer (the session leader) before the
// consumer's exec: its stdout goes into the pipe, its stderr where the leader's goes.
[[noreturn]] void execProducer(const ExecPlan& producer, pid_t leader, int nullFd, int pipeWrite, int errorFd,
                               int statusFd) {
    childPrepareExec(leader);
    int error = 0;
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(pipeWrite, STDOUT_FILENO) < 0 || dup2(errorFd, STDERR_FILENO) < 0) {
        error = errno;
    } else {
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        error = execCandidates(producer);
    }
    reportExecError(statusFd, error);
}

// The child between fork and exec. With a producer (a pipeline into `fileFd`), the child
// first forks the producer, then runs the plan with the pipe as its stdin.
[[noreturn]] void execChild(const ExecPlan& plan, pid_t parent, int nullFd, int outputFd, bool mergeStderr,
                            int errorFd, int statusFd, bool newSession, int fileFd, const ExecPlan* producer,
                            const int* pipeline) {
    if (newSession) {
        setsid();
    } else {
        setpgid(0, 0);
    }
    childPrepareExec(parent);
    int inputFd = nullFd;
    if (producer != nullptr) {
        pid_t leader = getpid();
        pid_t pid = fork();
        if (pid == 0) execProducer(*producer, leader, nullFd, pipeline[1], outputFd, statusFd);
        if (pid < 0) reportExecError(statusFd, errno);
        inputFd = pipeline[0];
    }
    int error = 0;
    // With a file for its output, the child's stderr is what the output pipe carries.
    bool stderrToPipe = mergeStderr || fileFd >= 0;
    if (dup2(inputFd, STDIN_FILENO) < 0 || dup2(fileFd >= 0 ? fileFd : outputFd, STDOUT_FILENO) < 0 ||
        (stderrToPipe && dup2(outputFd, STDERR_FILENO) < 0) || (errorFd >= 0 && dup2(errorFd, STDERR_FILENO) < 0)) {
        error = errno;
    } else {
        // Sockets and files the agent opened without close-on-exec stay out of the tool.
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        error = execCandidates(plan);
    }
    reportExecError(statusFd, error);
}

int decodeStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return COMMAND_FAILED;
}

void markReaped(ChildProcess* child, int status, int waitStatus = 0) {
    child->status = status;
    child->termSignal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    child->pid = -1;
    closeIfOpen(&child->exitFd);
}

// Reaps the child when it has ended; true once it is reaped.
bool reapIfEnded(ChildProcess* child) {
    if (child->pid < 0) return true;
    int waitStatus = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child->pid, &waitStatus, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return false;
    if (reaped < 0) {
        logPrint(errno, "*childWait: waitpid failed");
        markReaped(child, COMMAND_FAILED);
        return true;
    }
    markReaped(child, decodeStatus(waitStatus), waitStatus);
    return true;
}

void reapBlocking(ChildProcess* child) {
    if (child->pid < 0) return;
    int waitStatus = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child->pid, &waitStatus, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) logPrint(errno, "*childStop: waitpid failed");
    markReaped(child, reaped < 0 ? COMMAND_FAILED : decodeStatus(waitStatus), reaped < 0 ? 0 : waitStatus);
}

Clock::time_point deadlineAfter(int timeoutSeconds) {
    return timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(timeoutSeconds) : Clock::time_point::max();
}

// Milliseconds to wait next: at most a slice, never past the deadline; 0 once it passed.
int nextSliceMs(Clock::time_point deadline, int sliceMs) {
    if (deadline == Clock::time_point::max()) return sliceMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, sliceMs));
}

// A short pause (at most EXIT_POLL_MS) between looks at a child that has no pidfd, and
// in the kill grace period. Not cut short by a shutdown: the callers ask their stop
// check between pauses, and the grace period must run its whole length before SIGKILL.
void sleepMs(int milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Waits until the child may have ended, at most `milliseconds`.
void waitForEnd(ChildProcess* child, int milliseconds) {
    if (child->exitFd < 0) {
        sleepMs(std::min(milliseconds, EXIT_POLL_MS));
        return;
    }
    struct pollfd exitPoll = {child->exitFd, POLLIN, 0};
    poll(&exitPoll, 1, milliseconds);
}

bool groupExists(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

// The session of process `pid` from /proc/<pid>/stat; -1 when it cannot be read or the
// process is a zombie (nothing left to end). `group`, when given, receives its process group.
pid_t liveSessionOf(const char* pid, pid_t* group = nullptr) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%s/stat", PROC_DIRECTORY, pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t count = read(fd, text, sizeof text - 1);
    close(fd);
    if (count <= 0) return -1;
    text[count] = '\0';
    // The name between parentheses may hold anything: the fields follow the last ')'.
    const char* end = std::strrchr(text, ')');
    char state = 0;
    long parent = 0, processGroup = 0, session = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %ld %ld %ld", &state, &parent, &processGroup, &session) != 4) {
        return -1;
    }
    if (group != nullptr) *group = static_cast<pid_t>(processGroup);
    return state == 'Z' ? -1 : static_cast<pid_t>(session);
}

// True while a process of `group` has not ended. A member that has ended stays a zombie
// until its new parent reaps it, which some inits do only every second or two; nothing
// is left of it to stop.
bool groupHasLiveMember(pid_t group) {
    if (!groupExists(group)) return false;
    DIR* directory = opendir(PROC_DIRECTORY);
    if (directory == nullptr) return true;
    bool found = false;
    while (!found) {
        dirent* entry = readdir(directory);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        pid_t memberGroup = 0;
        found = liveSessionOf(entry->d_name, &memberGroup) >= 0 && memberGroup == group;
    }
    closedir(directory);
    return found;
}

// True while some of the child's process group, or of its session, has not ended.
bool childRemains(ChildProcess* child, pid_t group) {
    if (child->session > 0) return signalSessionProcesses(child->session, 0, false);
    return groupHasLiveMember(group);
}

// Sends `signalNumber` to the child's process group and, for a session, to every
// process of the session (the groups its programs made too).
void signalChild(ChildProcess* child, pid_t group, int signalNumber) {
    if (group > 0) kill(-group, signalNumber);
    if (child->session > 0) signalSessionProcesses(child->session, signalNumber, false);
}

int waitUntil(ChildProcess* child, Clock::time_point deadline, const StopCheck& stop) {
    for (;;) {
        if (reapIfEnded(child)) return child->status;
        if (stop && stop()) {
            childStop(child);
            return COMMAND_STOPPED;
        }
        int slice = nextSliceMs(deadline, WAIT_SLICE_MS);
        if (slice == 0) {
            childStop(child);
            return COMMAND_TIMED_OUT;
        }
        waitForEnd(child, slice);
    }
}

// Reads what the output pipe holds into `pending`, waiting at most `milliseconds`, or
// until the child ends when `wakeAtEnd`. 0 after a read or a wait, 1 at the end of the
// output, COMMAND_FAILED.
int readSome(ChildProcess* child, std::string* pending, size_t keep, int milliseconds, bool wakeAtEnd = false) {
    struct pollfd polls[2] = {{child->output, POLLIN, 0}, {wakeAtEnd ? child->exitFd : -1, POLLIN, 0}};
    int ready = poll(polls, 2, milliseconds);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        logPrint(errno, "*childRead: poll failed");
        return COMMAND_FAILED;
    }
    if (polls[0].revents == 0) return 0;
    char chunk[READ_CHUNK];
    ssize_t count = read(child->output, chunk, sizeof chunk);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        logPrint(errno, "*childRead: read failed");
        return COMMAND_FAILED;
    }
    if (count == 0) {
        closeIfOpen(&child->output);
        return 1;
    }
    if (pending != nullptr && pending->size() < keep) {
        pending->append(chunk, std::min(static_cast<size_t>(count), keep - pending->size()));
    }
    return 0;
}

}  // namespace

namespace {

// Starts the child with its stderr merged, apart (on a pipe of its own) or inherited.
// With `producerArgv`, the child is the consumer of a pipeline from that program (which
// it starts itself, in its session), writing into `fileFd`.
int startChild(ChildProcess* child, const std::vector<std::string>& argv, bool mergeStderr, bool errorsApart,
               bool newSession = false, int fileFd = -1, const std::vector<std::string>* producerArgv = nullptr) {
    if (argv.empty() || (producerArgv != nullptr && producerArgv->empty())) {
        logPrint(EINVAL, "*childStart: no program given");
        errno = EINVAL;
        return COMMAND_FAILED;
    }
    *child = ChildProcess{};
    ExecPlan plan;
    makePlan(&plan, argv);
    ExecPlan producer;
    if (producerArgv != nullptr) makePlan(&producer, *producerArgv);

    int outputPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    int pipeline[2] = {-1, -1};
    int nullFd = -1;
    if (pipe2(outputPipe, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0 ||
        (errorsApart && pipe2(errorPipe, O_CLOEXEC) != 0) ||
        (producerArgv != nullptr && pipe2(pipeline, O_CLOEXEC) != 0) ||
        (nullFd = open(NULL_DEVICE, O_RDONLY | O_CLOEXEC)) < 0) {
        int error = errno;
        logPrint(error, "*childStart: pipe failed");
        for (int* fd : {&outputPipe[0], &outputPipe[1], &statusPipe[0], &statusPipe[1], &errorPipe[0], &errorPipe[1],
                        &pipeline[0], &pipeline[1], &nullFd}) {
            closeIfOpen(fd);
        }
        errno = error;
        return COMMAND_FAILED;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        execChild(plan, parent, nullFd, outputPipe[1], mergeStderr, errorPipe[1], statusPipe[1], newSession, fileFd,
                  producerArgv != nullptr ? &producer : nullptr, pipeline);
    }
    int forkError = errno;
    for (int* fd : {&outputPipe[1], &statusPipe[1], &errorPipe[1], &pipeline[0], &pipeline[1], &nullFd}) {
        closeIfOpen(fd);
    }
    if (pid < 0) {
        logPrint(forkError, "*childStart: fork failed");
        closeIfOpen(&outputPipe[0]);
        closeIfOpen(&statusPipe[0]);
        closeIfOpen(&errorPipe[0]);
        errno = forkError;
        return COMMAND_FAILED;
    }
    // Also here, so that a signal to the group can never miss a child that has not run
    // yet. A session leader makes its group itself (a group leader could not call
    // setsid); it has done so once the status pipe below is closed.
    if (!newSession) setpgid(pid, pid);
    if (newSession) child->session = pid;

    child->pid = pid;
    child->output = outputPipe[0];
    child->errors = errorPipe[0];
    int execError = 0;
    ssize_t count;
    do {
        count = read(statusPipe[0], &execError, sizeof execError);
    } while (count < 0 && errno == EINTR);
    closeIfOpen(&statusPipe[0]);
    if (count == static_cast<ssize_t>(sizeof execError)) {
        child->execError = execError;
        reapBlocking(child);
        child->status = COMMAND_NOT_FOUND;
        return 0;
    }
    // Through syscall: the C library header of this release lacks C++ linkage.
    child->exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return 0;
}

}  // namespace

int childStart(ChildProcess* child, const std::vector<std::string>& argv, bool mergeStderr) {
    return startChild(child, argv, mergeStderr, false);
}

int childStartErrorsApart(ChildProcess* child, const std::vector<std::string>& argv) {
    return startChild(child, argv, false, true);
}

int childStartSession(ChildProcess* child, const std::vector<std::string>& argv, bool mergeStderr) {
    return startChild(child, argv, mergeStderr, false, true);
}

int childStartShell(ChildProcess* child, const std::string& line, bool mergeStderr) {
    return childStartSession(child, {SHELL, "-c", line}, mergeStderr);
}

int childStartShellToFile(ChildProcess* child, const std::string& line, int file) {
    return startChild(child, {SHELL, "-c", line}, false, false, true, file);
}

int childStartPipeToFile(ChildProcess* child, const std::vector<std::string>& producer,
                         const std::vector<std::string>& consumer, int file) {
    return startChild(child, consumer, false, false, true, file, &producer);
}

void childPrepareExec(pid_t parent) {
    // Ends the child with the thread that forked it, however that ends. A parent that
    // ended before the request took effect is no longer the parent: nothing would signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(128 + SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signalNumber : RESET_SIGNALS) sigaction(signalNumber, &byDefault, nullptr);
}

std::string childTakeErrors(ChildProcess* child, size_t limit) {
    std::string errors;
    while (child->errors >= 0) {
        struct pollfd ready = {child->errors, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0) break;
        char chunk[READ_CHUNK];
        ssize_t count = read(child->errors, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            closeIfOpen(&child->errors);
            break;
        }
        if (errors.size() < limit) errors.append(chunk, std::min(static_cast<size_t>(count), limit - errors.size()));
    }
    return errors;
}

int childReadLine(ChildProcess* child, std::string* line, int timeoutSeconds, const StopCheck& stop) {
    Clock::time_point deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        size_t newline = child->pending.find('\n');
        if (newline != std::string::npos || child->pending.size() >= COMMAND_LINE_LIMIT) {
            size_t length = std::min(newline, COMMAND_LINE_LIMIT);
            line->assign(child->pending, 0, length);
            child->pending.erase(0, length == newline ? length + 1 : length);
            return 1;
        }
        if (child->output < 0) {
            if (child->pending.empty()) return 0;
            *line = std::move(child->pending);
            child->pending.clear();
            return 1;
        }
        if (stop && stop()) return COMMAND_STOPPED;
        int slice = nextSliceMs(deadline, WAIT_SLICE_MS);
        if (slice == 0) return COMMAND_TIMED_OUT;
        // Nothing is dropped: what is pending stays below the limit plus one read.
        if (readSome(child, &child->pending, SIZE_MAX, slice) == COMMAND_FAILED) return COMMAND_FAILED;
    }
}

int childWait(ChildProcess* child, int timeoutSeconds, const StopCheck& stop) {
    return waitUntil(child, deadlineAfter(timeoutSeconds), stop);
}

int childStop(ChildProcess* child) {
    // A session may outlive its leader: what is left of it is ended too.
    if (child->pid < 0 && (child->session <= 0 || !childRemains(child, -1))) return child->status;
    pid_t group = child->pid >= 0 ? child->pid : child->session;
    signalChild(child, group, SIGTERM);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(child->killGraceMs);
    for (;;) {
        // The group is gone only once its leader is reaped: a zombie still counts.
        if (reapIfEnded(child) && !childRemains(child, group)) return child->status;
        int slice = nextSliceMs(deadline, WAIT_SLICE_MS);
        if (slice == 0) break;
        if (child->pid < 0) {
            sleepMs(std::min(slice, EXIT_POLL_MS));
        } else {
            waitForEnd(child, slice);
        }
    }
    signalChild(child, group, SIGKILL);
    reapBlocking(child);
    // A SIGKILL takes effect when its process next runs: on a busy machine the rest of the
    // group may still be running for a moment after its leader was reaped. A member that
    // forked between the look at the session and its own kill was not signalled: each turn
    // of the wait signals again what is left.
    Clock::time_point killed = Clock::now() + std::chrono::milliseconds(KILLED_GROUP_MS);
    while (childRemains(child, group) && Clock::now() < killed) {
        signalChild(child, group, SIGKILL);
        sleepMs(EXIT_POLL_MS);
    }
    return child->status;
}

void childRelease(ChildProcess* child) {
    if (child->pid >= 0 || child->session > 0) childStop(child);
    child->session = 0;
    closeIfOpen(&child->output);
    closeIfOpen(&child->exitFd);
    closeIfOpen(&child->errors);
    child->pending.clear();
}

int runCommand(const std::vector<std::string>& argv, const CommandOptions& options, std::string* output) {
    if (output != nullptr) output->clear();
    ChildProcess child;
    if (childStart(&child, argv, options.mergeStderr) != 0) return COMMAND_FAILED;
    Clock::time_point deadline = deadlineAfter(options.timeoutSeconds);
    int result = 0;
    bool decided = false;
    // Read until the end of the output; a child that has ended but left a descendant
    // holding the pipe is not waited for beyond what is already there.
    while (child.output >= 0 && !decided) {
        if (options.stop && options.stop()) {
            result = COMMAND_STOPPED;
            decided = true;
            break;
        }
        int slice = nextSliceMs(deadline, WAIT_SLICE_MS);
        if (slice == 0) {
            result = COMMAND_TIMED_OUT;
            decided = true;
            break;
        }
        if (child.exitFd < 0 && child.pid >= 0) slice = std::min(slice, EXIT_POLL_MS);
        int got = readSome(&child, output, options.outputLimit, slice, true);
        if (got == COMMAND_FAILED) {
            result = COMMAND_FAILED;
            decided = true;
        } else if (got == 0 && reapIfEnded(&child)) {
            // Only what is already in the pipe is still taken.
            struct pollfd more = {child.output, POLLIN, 0};
            while (child.output >= 0 && poll(&more, 1, 0) > 0 &&
                   readSome(&child, output, options.outputLimit, 0) == 0) {
            }
            break;
        }
    }
    if (decided) {
        childStop(&child);
    } else {
        result = waitUntil(&child, deadline, options.stop);
    }
    childRelease(&child);
    return result;
}

std::string findProgram(const std::string& program) {
    for (const std::string& candidate : programCandidates(program)) {
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string completedSearchPath(const char* path) {
    std::string_view given = path != nullptr ? path : "";
    std::vector<std::string_view> present;
    if (!given.empty()) present = searchDirectories(given);
    std::string completed(given);
    for (std::string_view directory : searchDirectories(DEFAULT_SEARCH_PATH)) {
        if (std::find(present.begin(), present.end(), directory) != present.end()) continue;
        if (!completed.empty()) completed += ':';
        completed += directory;
    }
    return completed;
}

int completeSearchPath() {
    std::string path = completedSearchPath(std::getenv("PATH"));
    return setenv("PATH", path.c_str(), 1);
}

std::vector<std::string> commandWords(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') at++;
        if (at > start) words.emplace_back(line.substr(start, at - start));
    }
    return words;
}

std::string shellQuote(std::string_view value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

bool signalSessionProcesses(pid_t session, int signal, bool otherGroupsOnly) {
    if (session <= 0) return false;
    DIR* directory = opendir(PROC_DIRECTORY);
    if (directory == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        pid_t group = 0;
        if (liveSessionOf(entry->d_name, &group) != session) continue;
        if (otherGroupsOnly && group == session) continue;
        found = true;
        if (signal != 0) kill(static_cast<pid_t>(std::atol(entry->d_name)), signal);
    }
    closedir(directory);
    return found;
}
