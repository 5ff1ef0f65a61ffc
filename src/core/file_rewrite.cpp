#include "core/file_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/logging.h"
#include "core/utilities.h"

namespace {

pthread_mutex_t g_systemFileWriterMutex = PTHREAD_MUTEX_INITIALIZER;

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

RewriteResult writeTemporaryFile(const char* path, std::string_view content, const char* callerName,
                                 const RewriteMode& mode) {
    std::string temporary = temporaryPath(path);
    unlink(temporary.c_str());  // a leftover of an interrupted rewrite
    mode_t created = mode.secret ? 0600 : 0644;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, created);
    if (fd < 0) {
        int error = errno;
        logPrint(error, "*%s: open failed for \"%s\"", callerName, temporary.c_str());
        errno = error;
        return RewriteResult::OpenFailed;
    }
    RewriteResult result = RewriteResult::Done;
    if (!writeAll(fd, content) || fsync(fd) != 0) {
        logPrint(errno, "*%s: write failed for \"%s\"", callerName, temporary.c_str());
        result = RewriteResult::WriteFailed;
    }
    if (close(fd) != 0 && result == RewriteResult::Done) {
        logPrint(errno, "*%s: close failed for \"%s\"", callerName, temporary.c_str());
        result = RewriteResult::CloseFailed;
    }
    struct stat like;
    // Only a regular file that nobody else could have put there or can write hands on its
    // mode and owner: a link at `path` is replaced, never followed, and a file someone
    // else could have planted keeps the new file's defaults.
    if (result == RewriteResult::Done && lstat(path, &like) == 0 && passesModeAndOwner(path, like)) {
        if (mode.secret) like.st_mode = (like.st_mode & ~07777) | 0600;
        if (!settleTemporary(temporary.c_str(), like, callerName)) result = RewriteResult::CloseFailed;
    }
    if (result != RewriteResult::Done) discardTemporaryFile(path);
    return result;
}

bool commitTemporaryFile(const char* path, const char* callerName) {
    std::string temporary = temporaryPath(path);
    if (rename(temporary.c_str(), path) == 0) return true;
    logPrint(errno, "*%s: rename failed for \"%s\"", callerName, path);
    return false;
}

void discardTemporaryFile(const char* path) {
    int error = errno;  // the caller logs its failure with it
    unlink(temporaryPath(path).c_str());
    errno = error;
}

RewriteResult rewriteFile(const char* path, std::string_view content, const char* callerName,
                          const RewriteMode& mode) {
    RewriteResult result = writeTemporaryFile(path, content, callerName, mode);
    if (result != RewriteResult::Done) return result;
    if (!commitTemporaryFile(path, callerName)) {
        discardTemporaryFile(path);
        return RewriteResult::CloseFailed;
    }
    return RewriteResult::Done;
}

RewriteResult replaceWithLink(const char* path, const char* target) {
    std::string temporary = temporaryPath(path);
    unlink(temporary.c_str());  // a leftover of an interrupted replacement
    if (symlink(target, temporary.c_str()) != 0) return RewriteResult::OpenFailed;
    if (rename(temporary.c_str(), path) != 0) {
        discardTemporaryFile(path);
        return RewriteResult::CloseFailed;
    }
    return RewriteResult::Done;
}
