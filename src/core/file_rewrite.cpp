#include "core/file_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/logging.h"
#include "core/utilities.h"

namespace {

pthread_mutex_t g_systemFileWriterMutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<void (*)(int)> temporaryWrittenHook{nullptr};

// A temporary's mode until it is written and settled.
constexpr mode_t WHILE_WRITTEN_MODE = 0600;

// The process's file creation mask, read without changing it (umask() would change it
// for every thread for a moment).
mode_t processUmask() {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re"); status != nullptr) {
        char line[128];
        unsigned int value = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value) & 0777;
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

pthread_mutex_t* systemFileWriterMutex() { return &g_systemFileWriterMutex; }

std::string temporaryPath(const char* path) { return std::string(path) + ".temp"; }

TemporaryFile::~TemporaryFile() {
    if (fd >= 0) close(fd);
}

PathWalk openTemporaryDirectory(const char* path, TemporaryFile* temporary, const char* callerName) {
    temporary->path = temporaryPath(path);
    PathWalk walk = openFileDirectory(path, &temporary->directory, callerName);
    if (walk == PathWalk::Opened) temporary->name = temporary->directory.name + ".temp";
    return walk;
}

bool createTemporaryFile(TemporaryFile* temporary) {
    int directory = temporary->directory.fd;
    const char* name = temporary->name.c_str();
    unlinkat(directory, name, 0);  // a leftover of an interrupted rewrite
    // Closed to everyone but the agent's user while it fills: a secret file's new content
    // must not be open to others before it has the file's own mode.
    temporary->fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, WHILE_WRITTEN_MODE);
    return temporary->fd >= 0;
}

FILE* temporaryStream(const TemporaryFile& temporary) {
    int fd = dup(temporary.fd);
    FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr && fd >= 0) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return fp;
}

bool settleTemporaryFile(const TemporaryFile& temporary, const FileDirectory& model, bool secret,
                         const char* callerName) {
    if (auto hook = temporaryWrittenHook.load(); hook != nullptr) hook(temporary.fd);
    const char* name = temporary.path.c_str();
    struct stat like;
    // Only a regular file that nobody else could have put there or can write hands on its
    // mode and owner: a link at the file's place is replaced, never followed, and a file
    // someone else could have planted leaves the new file the agent's user and the
    // defaults. The owner goes first, while the temporary is still closed to others.
    mode_t mode = (secret ? 0600 : 0644) & ~processUmask();
    if (modeAndOwnerToKeep(model, &like)) {
        mode = secret ? 0600 : like.st_mode & 07777;
        if (fchown(temporary.fd, like.st_uid, like.st_gid) != 0 && geteuid() == 0) {
            // Only root may give a file away; anyone else keeps the files it owns.
            logPrint(errno, "*%s: fchown failed for \"%s\"", callerName, name);
            return false;
        }
    }
    if (fchmod(temporary.fd, mode) != 0) {
        logPrint(errno, "*%s: fchmod failed for \"%s\"", callerName, name);
        return false;
    }
    if (fsync(temporary.fd) != 0) {
        logPrint(errno, "*%s: fsync failed for \"%s\"", callerName, name);
        return false;
    }
    return true;
}

void setTemporaryWrittenHook(void (*hook)(int fd)) { temporaryWrittenHook.store(hook); }

bool closeTemporaryFile(TemporaryFile* temporary) {
    int fd = temporary->fd;
    temporary->fd = -1;
    return fd < 0 || close(fd) == 0;
}

bool renameTemporaryFile(const TemporaryFile& temporary) {
    int directory = temporary.directory.fd;
    return renameat(directory, temporary.name.c_str(), directory, temporary.directory.name.c_str()) == 0;
}

void removeTemporaryFile(TemporaryFile* temporary) {
    int error = errno;  // the caller logs its failure with it
    closeTemporaryFile(temporary);
    if (temporary->directory.fd >= 0 && !temporary->name.empty()) {
        unlinkat(temporary->directory.fd, temporary->name.c_str(), 0);
    }
    errno = error;
}

namespace {

// Writes `content` into a new temporary of `path` and settles it; on failure the
// temporary goes.
RewriteResult writeTemporary(const char* path, std::string_view content, const char* callerName,
                             const RewriteMode& mode, TemporaryFile* temporary) {
    PathWalk walk = openTemporaryDirectory(path, temporary, callerName);
    if (walk != PathWalk::Opened || !createTemporaryFile(temporary)) {
        int error = errno;
        if (walk != PathWalk::Refused) {  // a refused way has its own line already
            logPrint(error, "*%s: open failed for \"%s\"", callerName, temporary->path.c_str());
        }
        errno = error;
        return RewriteResult::OpenFailed;
    }
    RewriteResult result = RewriteResult::Done;
    if (!writeAll(temporary->fd, content) || fsync(temporary->fd) != 0) {
        logPrint(errno, "*%s: write failed for \"%s\"", callerName, temporary->path.c_str());
        result = RewriteResult::WriteFailed;
    } else if (!settleTemporaryFile(*temporary, temporary->directory, mode.secret, callerName)) {
        result = RewriteResult::CloseFailed;
    }
    if (!closeTemporaryFile(temporary) && result == RewriteResult::Done) {
        logPrint(errno, "*%s: close failed for \"%s\"", callerName, temporary->path.c_str());
        result = RewriteResult::CloseFailed;
    }
    if (result != RewriteResult::Done) removeTemporaryFile(temporary);
    return result;
}

}  // namespace

RewriteResult writeTemporaryFile(const char* path, std::string_view content, const char* callerName,
                                 const RewriteMode& mode) {
    TemporaryFile temporary;
    return writeTemporary(path, content, callerName, mode, &temporary);
}

bool commitTemporaryFile(const char* path, const char* callerName) {
    TemporaryFile temporary;
    PathWalk walk = openTemporaryDirectory(path, &temporary, callerName);
    if (walk == PathWalk::Opened && renameTemporaryFile(temporary)) return true;
    if (walk != PathWalk::Refused) logPrint(errno, "*%s: rename failed for \"%s\"", callerName, path);
    return false;
}

RewriteResult rewriteFile(const char* path, std::string_view content, const char* callerName,
                          const RewriteMode& mode) {
    TemporaryFile temporary;
    RewriteResult result = writeTemporary(path, content, callerName, mode, &temporary);
    if (result != RewriteResult::Done) return result;
    if (!renameTemporaryFile(temporary)) {
        logPrint(errno, "*%s: rename failed for \"%s\"", callerName, path);
        removeTemporaryFile(&temporary);
        return RewriteResult::CloseFailed;
    }
    return RewriteResult::Done;
}

bool overwriteFileInPlace(const char* path, std::string_view content, const char* callerName) {
    FileDirectory directory;
    if (openFileDirectory(path, &directory, callerName) != PathWalk::Opened) return false;
    // Never through a link, and never held up by a pipe at the file's place.
    int fd = openat(directory.fd, directory.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    struct stat directoryStat;
    bool done = fstat(fd, &st) == 0 && fstat(directory.fd, &directoryStat) == 0;
    if (done && (st.st_nlink != 1 || !passesModeAndOwner(st, directoryStat))) {
        errno = EPERM;
        done = false;
    }
    if (done) {
        ssize_t written = -1;
        do {
            written = pwrite(fd, content.data(), content.size(), 0);
        } while (written < 0 && errno == EINTR);
        if (written >= 0 && static_cast<size_t>(written) != content.size()) errno = ENOSPC;
        done = written >= 0 && static_cast<size_t>(written) == content.size();
    }
    if (done && static_cast<uint64_t>(st.st_size) > content.size() &&
        ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        done = false;
    }
    done = done && fsync(fd) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return done;
}

RewriteResult replaceWithLink(const char* path, const char* target) {
    std::string temporary = temporaryPath(path);
    unlink(temporary.c_str());  // a leftover of an interrupted replacement
    if (symlink(target, temporary.c_str()) != 0) return RewriteResult::OpenFailed;
    if (rename(temporary.c_str(), path) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return RewriteResult::CloseFailed;
    }
    return RewriteResult::Done;
}
