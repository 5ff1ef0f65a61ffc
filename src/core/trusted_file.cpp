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

// The directories above the open directory `fd`, up to "/": owned by root and not
// writable by others, or sticky.
bool parentsTrusted(int fd) {
    struct stat current;
    if (fstat(fd, &current) != 0) return false;
    int here = dup(fd);
    if (here < 0) return false;
    bool trusted = false;
    for (int depth = 0; depth < PARENTS_MAX; ++depth) {
        int parent = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(here);
        here = parent;
        struct stat st;
        if (parent < 0 || fstat(parent, &st) != 0) break;
        if (sameFile(st, current)) {
            trusted = true;  // "/" is its own parent
            break;
        }
        if (!ownedByRoot(st) || (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)) break;
        current = st;
    }
    if (here >= 0) close(here);
    return trusted;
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

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The open directory of `path` and its parents pass; -1 with the verdict otherwise.
int openTrustedDirectory(const std::string& directory, TrustedFile* verdict) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in place of the directory gives ENOTDIR here: the caller tells that
        // from a file that is not there.
        *verdict = errno == ENOENT ? TrustedFile::Absent : TrustedFile::Refused;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !ownedByRoot(st) || writableByOthers(st) || !parentsTrusted(fd)) {
        close(fd);
        *verdict = TrustedFile::Refused;
        return -1;
    }
    *verdict = TrustedFile::Trusted;
    return fd;
}

}  // namespace

int openTrustedFile(const char* path, const char* callerName, TrustedFile* verdict) {
    *verdict = TrustedFile::Absent;
    if (path == nullptr || path[0] == '\0') return -1;
    std::string directory, name;
    splitPath(path, &directory, &name);
    int directoryFd = openTrustedDirectory(directory, verdict);
    int fd = -1;
    if (directoryFd >= 0) {
        // Non-blocking: a planted pipe must not hold the caller (reads of a regular
        // file are not affected).
        fd = openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int error = errno;
        close(directoryFd);
        struct stat st;
        if (fd < 0) {
            *verdict = missing(error) ? TrustedFile::Absent : TrustedFile::Refused;
        } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByRoot(st) || writableByOthers(st)) {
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
    if (fd < 0) return verdict == TrustedFile::Absent ? TrustedRead::Absent : TrustedRead::Refused;
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        logPrint(errno, "*getFileLine: fopen failed while opening %s", path);
        close(fd);
        return TrustedRead::Failed;
    }
    return getStreamLine(buffer, size, fp, path) == 0 ? TrustedRead::Read : TrustedRead::Failed;
}
