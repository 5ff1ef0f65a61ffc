#include "core/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/logging.h"
#include "core/utilities.h"

namespace {

// Directories above the file's own that are looked at, at most (a deeper path is refused).
constexpr int PARENTS_MAX = 64;

bool ownedByRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Errors of open and fstat that tell nothing about who made the file: it is unreadable,
// not refused. A link in the way (ELOOP) and anything else stay a refusal.
bool unreadable(int error) {
    return error == EACCES || error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

// The verdict on a failed open or fstat of `path` (errno `error`), logged when unreadable.
TrustedFile failedVerdict(int error, const char* path, const char* callerName) {
    if (missing(error)) return TrustedFile::Absent;
    if (!unreadable(error)) return TrustedFile::Refused;
    logPrint(0, "*%s: %s: %s\n", callerName, path, std::strerror(error));
    return TrustedFile::Unreadable;
}

// The directories above the open directory `fd`, up to "/": owned by root and not
// writable by others, or sticky. Refused, or Unreadable with `*error` set when one could
// not be opened or looked at for one of the reasons above.
TrustedFile parentsTrusted(int fd, int* error) {
    struct stat current;
    if (fstat(fd, &current) != 0 || (fd = dup(fd)) < 0) {
        *error = errno;
        return unreadable(*error) ? TrustedFile::Unreadable : TrustedFile::Refused;
    }
    int here = fd;
    TrustedFile verdict = TrustedFile::Refused;
    for (int depth = 0; depth < PARENTS_MAX; ++depth) {
        int parent = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(here);
        here = parent;
        struct stat st;
        if (parent < 0 || fstat(parent, &st) != 0) {
            *error = errno;
            if (unreadable(*error)) verdict = TrustedFile::Unreadable;
            break;
        }
        if (sameFile(st, current)) {
            verdict = TrustedFile::Trusted;  // "/" is its own parent
            break;
        }
        if (!ownedByRoot(st) || (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)) break;
        current = st;
    }
    if (here >= 0) close(here);
    return verdict;
}

// Opens `name` in `directory` (or a path) for reading without blocking: a pipe or device
// found there must not hold the caller (reads of a regular file are not affected). The
// descriptor and what fstat says of it, or -1 with errno set.
int openForReading(int directory, const char* name, int flags, struct stat* st) {
    int fd = openat(directory, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void splitPath(const char* path, std::string* directory, std::string* name) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        *directory = ".";
        *name = path;
    } else {
        *directory = slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
        *name = slash + 1;
    }
}

// The open directory of `path` and its parents pass; -1 with the verdict otherwise (an
// unreadable one logged).
int openTrustedDirectory(const std::string& directory, const char* path, const char* callerName,
                         TrustedFile* verdict) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in place of the directory gives ENOTDIR here: the caller tells that
        // from a file that is not there.
        int error = errno;
        if (error == ENOENT) {
            *verdict = TrustedFile::Absent;
        } else if (unreadable(error)) {
            *verdict = failedVerdict(error, path, callerName);
        } else {
            *verdict = TrustedFile::Refused;
        }
        return -1;
    }
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
        *verdict = unreadable(error) ? TrustedFile::Unreadable : TrustedFile::Refused;
    } else if (!ownedByRoot(st) || writableByOthers(st)) {
        *verdict = TrustedFile::Refused;
    } else {
        *verdict = parentsTrusted(fd, &error);
    }
    if (*verdict == TrustedFile::Trusted) return fd;
    close(fd);
    if (*verdict == TrustedFile::Unreadable) failedVerdict(error, path, callerName);
    return -1;
}

}  // namespace

int openTrustedFile(const char* path, const char* callerName, TrustedFile* verdict) {
    *verdict = TrustedFile::Absent;
    if (path == nullptr || path[0] == '\0') return -1;
    std::string directory, name;
    splitPath(path, &directory, &name);
    int directoryFd = openTrustedDirectory(directory, path, callerName, verdict);
    int fd = -1;
    if (directoryFd >= 0) {
        struct stat st;
        fd = openForReading(directoryFd, name.c_str(), O_NOFOLLOW, &st);
        int error = errno;
        close(directoryFd);
        if (fd < 0) {
            *verdict = failedVerdict(error, path, callerName);
        } else if (!S_ISREG(st.st_mode) || !ownedByRoot(st) || writableByOthers(st)) {
            *verdict = TrustedFile::Refused;
        }
    } else if (*verdict == TrustedFile::Refused) {
        // The file itself may not even be there: then there is nothing to refuse.
        struct stat st;
        if (lstat(path, &st) != 0 && missing(errno)) *verdict = TrustedFile::Absent;
    }
    if (*verdict == TrustedFile::Trusted) return fd;
    if (fd >= 0) close(fd);
    if (*verdict == TrustedFile::Refused) {
        logPrint(0, "*%s: %s is not owned by root or is writable by others: ignored\n", callerName, path);
    }
    return -1;
}

TrustedFile checkTrustedFile(const char* path, const char* callerName) {
    TrustedFile verdict = TrustedFile::Absent;
    int fd = openTrustedFile(path, callerName, &verdict);
    if (fd >= 0) close(fd);
    return verdict;
}

TrustedRead getTrustedFileLine(char* buffer, size_t size, const char* path, const char* callerName) {
    TrustedFile verdict = TrustedFile::Absent;
    int fd = openTrustedFile(path, callerName, &verdict);
    if (verdict == TrustedFile::Unreadable) return TrustedRead::Failed;
    if (fd < 0) return verdict == TrustedFile::Absent ? TrustedRead::Absent : TrustedRead::Refused;
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        logPrint(errno, "*getFileLine: fopen failed while opening %s", path);
        close(fd);
        return TrustedRead::Failed;
    }
    return getStreamLine(buffer, size, fp, path) == 0 ? TrustedRead::Read : TrustedRead::Failed;
}

int openStateFile(const char* path, const char* callerName) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    int fd = openForReading(AT_FDCWD, path, 0, &st);
    if (fd < 0 || S_ISREG(st.st_mode)) return fd;
    close(fd);
    logPrint(0, "*%s: %s is not a regular file: not read\n", callerName, path);
    errno = EINVAL;
    return -1;
}

FILE* openStateStream(const char* path, const char* callerName) {
    int fd = openStateFile(path, callerName);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

bool readStateFile(const char* path, const char* callerName, std::string* content) {
    content->clear();
    int fd = openStateFile(path, callerName);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) content->append(chunk, static_cast<size_t>(got));
    }
    int error = errno;
    close(fd);
    if (got == 0) return true;
    errno = error;
    return false;
}
