#include "configuration/log_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/logging.h"

namespace {

constexpr int STOP_SLICE_MS = 1000;

// The file at `path` as stat sees it; inode -1 when it is missing or stat fails (logged
// unless it is missing).
LogFilePoint examineFile(const char* path, const char* threadName) {
    LogFilePoint point;
    if (path == nullptr || path[0] == '\0') return point;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            logPrint(errno, "*getFileINode stat failed");
            logPrint(0, "*%s: getFileINode failed\n", threadName);
        }
        return point;
    }
    point.inode = static_cast<long>(st.st_ino);
    point.size = static_cast<uint64_t>(st.st_size);
    return point;
}

// Where a run resumes in the file at `path` so that it starts with the line holding the
// byte at `handedOut.size`: after the last newline before it (searched back at most
// LOG_FOLLOWER_READ_MAX bytes, the longest line handed out whole). 0 when the file is
// another one or shorter. `*file` receives the file as it was opened. The log is written
// by other programs, whoever owns it, but its open never waits (a FIFO in its place) and
// only a regular file is read back: anything else is logged once and taken as unreadable.
uint64_t resumeOffset(LogFollower* follower, const std::string& path, const LogFilePoint& handedOut,
                      LogFilePoint* file) {
    *file = LogFilePoint{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat st;
    uint64_t offset = 0;
    bool examined = fstat(fd, &st) == 0;
    if (examined && !S_ISREG(st.st_mode)) {
        if (follower->irregularInode != static_cast<long>(st.st_ino)) {
            follower->irregularInode = static_cast<long>(st.st_ino);
            logPrint(0, "*%s: %s is not a regular file: not read\n", follower->threadName, path.c_str());
        }
    } else if (examined) {
        file->inode = static_cast<long>(st.st_ino);
        file->size = static_cast<uint64_t>(st.st_size);
        if (handedOut.inode >= 0 && file->inode == handedOut.inode && file->size >= handedOut.size &&
            handedOut.size > 0) {
            uint64_t window = std::min<uint64_t>(handedOut.size, LOG_FOLLOWER_READ_MAX);
            std::string before(window, '\0');
            ssize_t count = pread(fd, before.data(), window, static_cast<off_t>(handedOut.size - window));
            if (count == static_cast<ssize_t>(window)) {
                size_t newline = before.rfind('\n');
                offset = newline == std::string::npos ? handedOut.size - window
                                                      : handedOut.size - window + newline + 1;
            }
        }
    }
    close(fd);
    return offset;
}

}  // namespace

void logFollowerInit(LogFollower* follower, const char* threadName, const char* closeFailureText) {
    *follower = LogFollower{};
    follower->threadName = threadName;
    follower->closeFailureText = closeFailureText;
}

long logFileInode(const char* path, const char* threadName) { return examineFile(path, threadName).inode; }

std::vector<std::string> logFollowerRunCommand(LogFollower* follower, const std::vector<std::string>& argv,
                                               const std::string& path) {
    auto firstRunOption = std::find(argv.begin(), argv.end(), LOG_FOLLOWER_FIRST_RUN_OPTION);
    if (!follower->started || firstRunOption == argv.end()) {
        // The first run hands out only what the file gets from now on (and its last line).
        follower->lastCheck = examineFile(path.c_str(), follower->threadName);
        follower->handedOut = follower->lastCheck;
        return argv;
    }
    LogFilePoint file;
    uint64_t offset = resumeOffset(follower, path, follower->handedOut, &file);
    follower->lastCheck = LogFilePoint{file.inode, offset};
    follower->handedOut = follower->lastCheck;
    std::vector<std::string> command(argv.begin(), firstRunOption);
    command.push_back("-c");
    // Appended, not "+" + std::to_string: GCC 12 at -O3 warns falsely (-Wrestrict, bug 105651).
    command.push_back(std::string(1, '+').append(std::to_string(offset + 1)));
    command.insert(command.end(), firstRunOption + 1, argv.end());
    logPrint(LOG_LEVEL_VERBOSE, "%s: following \"%s\" from byte %llu\n", follower->threadName, path.c_str(),
             static_cast<unsigned long long>(offset));
    return command;
}

int logFollowerStart(LogFollower* follower, const std::vector<std::string>& argv, const std::string& path,
                     const std::string& inodePath) {
    follower->path = path;
    follower->carried.clear();
    follower->quietPoint = LogFilePoint{};
    std::vector<std::string> command = logFollowerRunCommand(follower, argv, path);
    follower->inode = logFileInode(inodePath.c_str(), follower->threadName);
    follower->started = true;
    if (childStart(&follower->child, command, true) != 0) {
        logPrint(errno, "*%s: pipe2 failed", follower->threadName);
        return -1;
    }
    if (follower->child.execError != 0) {
        logPrint(0, "*%s: execv failed. Exiting...", follower->threadName);
        logPrint(0, "*%s: error code: %d", follower->threadName, follower->child.execError);
    }
    return 0;
}

LogFollowerEvent logFollowerWait(LogFollower* follower, const StopCheck& stop, const LogLineHandler& onLine) {
    int fd = follower->child.output;
    if (fd < 0) return LOG_FOLLOWER_END;
    // What the file holds as the wait begins: all of it has been handed out once the wait
    // passes without output.
    LogFilePoint beforeWait = examineFile(follower->path.c_str(), follower->threadName);
    int waited = 0;
    for (;;) {
        int slice = std::min(STOP_SLICE_MS, follower->waitMs - waited);
        struct pollfd ready = {fd, POLLIN, 0};
        int count = poll(&ready, 1, slice);
        if (count < 0) {
            if (errno == EINTR) {
                logPrint(0, "*%s: select() error (errno == EINTR). Continuing...", follower->threadName);
                continue;
            }
            logPrint(errno, "*%s: select() error", follower->threadName);
            return LOG_FOLLOWER_END;
        }
        if (stop && stop()) return LOG_FOLLOWER_STOP;
        if (count > 0) break;
        waited += slice;
        if (waited >= follower->waitMs) {
            follower->quietPoint = beforeWait;
            return LOG_FOLLOWER_QUIET;
        }
    }

    char buffer[LOG_FOLLOWER_READ_MAX + 1];
    size_t carried = follower->carried.size();
    std::memcpy(buffer, follower->carried.data(), carried);
    ssize_t count;
    do {
        count = read(fd, buffer + carried, LOG_FOLLOWER_READ_MAX - carried);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        logPrint(errno, "*%s: read failed", follower->threadName);
        return LOG_FOLLOWER_END;
    }
    if (count == 0) {
        logPrint(LOG_LEVEL_VERBOSE, "%s: tail (tailPid: %d) closed its output\n", follower->threadName,
                 static_cast<int>(follower->child.pid));
        return LOG_FOLLOWER_END;
    }
    size_t total = carried + static_cast<size_t>(count);
    buffer[total] = '\0';
    size_t start = 0;
    for (size_t i = carried; i < total; ++i) {
        if (buffer[i] != '\n') continue;
        buffer[i] = '\0';
        if (i > start) onLine(buffer + start);
        start = i + 1;
    }
    if (total - start == LOG_FOLLOWER_READ_MAX) {
        // A line longer than a whole read: handed out in pieces.
        onLine(buffer);
        follower->carried.clear();
    } else {
        follower->carried.assign(buffer + start, total - start);
    }
    return LOG_FOLLOWER_LINES;
}

int logFollowerCheckFile(LogFollower* follower) {
    LogFilePoint now = examineFile(follower->path.c_str(), follower->threadName);
    // A whole wait passed without output: what the file held as it began has been handed
    // out (unless the file is another one by now, which the next run finds out).
    if (follower->quietPoint.inode >= 0) follower->handedOut = follower->quietPoint;
    follower->lastCheck = now;
    follower->lastSize = now.size;
    if (follower->inode == -1) {
        follower->inode = now.inode;
        return 0;
    }
    if (now.inode != follower->inode) {
        logPrint(0, "*%s: inodeNew (%d) != inode (%d)\n", follower->threadName, static_cast<int>(now.inode),
                 static_cast<int>(follower->inode));
        return 1;
    }
    return 0;
}

void logFollowerEndRun(LogFollower* follower) {
    ChildProcess* child = &follower->child;
    pid_t pid = child->pid;
    if (pid > 0) {
        if (kill(-pid, SIGKILL) != 0 && kill(pid, SIGKILL) != 0) {
            logPrint(0, "%s: kill failed (tailPid: %d)\n", follower->threadName, static_cast<int>(pid));
        }
        int status = childWait(child, 0);
        logPrint(LOG_LEVEL_VERBOSE, "%s: process (tailPid: %d) exited with code %d\n", follower->threadName,
                 static_cast<int>(pid), status);
    }
    if (child->output >= 0) {
        if (close(child->output) != 0) logPrint(errno, "%s", follower->closeFailureText);
        child->output = -1;
    }
    childRelease(child);
    follower->carried.clear();
}
