#pragma once

// Files the agent runs, or whose content decides where it connects, are used only when
// nobody but root can have written them: a regular file owned by root and not writable
// by group or others, in a directory with the same properties, whose parent directories
// up to "/" are owned by root and not writable by group or others either (a sticky one,
// such as /tmp, may be writable: nobody else can rename root's entries in it). The
// checks are made on opened descriptors, and the last component is never followed when
// it is a link. A file the agent runs by path after the check cannot be swapped before
// the exec, since only root can change any directory on its way. Files owned by the
// user the agent runs as count as root's (the same user on a device).
//
// A refused file is logged as "*<caller>: <path> is not owned by root or is writable by
// others: ignored" and the caller behaves as if it were absent. A file that cannot be
// opened for a reason that says nothing about who wrote it (no permission, no descriptor
// or memory left, an I/O error) is not refused: "*<caller>: <path>: <error>" is logged
// and it counts as unreadable.

#include <cstddef>
#include <cstdio>
#include <string>

enum class TrustedFile {
    Trusted,
    Absent,   // no such file (or directory); nothing logged
    Refused,  // a link, not a regular file, or writable by someone else (logged)
    Unreadable,  // it or a directory on its way could not be opened or looked at (logged)
};

// Opens `path` for reading when it is trusted: the descriptor (close-on-exec), or -1
// with `verdict` telling why not.
int openTrustedFile(const char* path, const char* callerName, TrustedFile* verdict);

// The verdict on `path` (the file is not kept open): for a program run by its path.
TrustedFile checkTrustedFile(const char* path, const char* callerName);

// What reading the first line of a trusted file gave.
enum class TrustedRead {
    Read,     // the line is in the buffer (an empty file leaves the buffer as it was)
    Absent,   // no such file
    Refused,  // not trusted (logged)
    Failed,   // it could not be opened, read or closed (logged)
};

// Copies the first line of the trusted file at `path` (without its newline, cut to
// size - 1 characters) into `buffer`.
TrustedRead getTrustedFileLine(char* buffer, size_t size, const char* path, const char* callerName);

// Files of the agent's own state and settings (its configuration, name, model, level,
// records and CA files, the interfaces and supplicant files it reads back) are opened
// the same way, without blocking, and used only when they are regular files; their owner
// is not looked at and a link to them is followed. Anything else (a pipe, a device, a
// directory) is logged as "*<caller>: <path> is not a regular file: not read" and counts
// as a file that could not be opened.

// The descriptor of the state file at `path` (close-on-exec, non-blocking), or -1 with
// errno set as by open (ENOENT when there is no such file), EINVAL when it is not a
// regular file (logged).
int openStateFile(const char* path, const char* callerName);

// The same as a stream for reading, as fopen(path, "r") gives it; null with errno set.
FILE* openStateStream(const char* path, const char* callerName);

// The whole content of the state file at `path` (zero bytes kept): true, or false with
// errno set when it could not be opened or read (only "not a regular file" is logged).
bool readStateFile(const char* path, const char* callerName, std::string* content);
