#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdio>

#include <string>
#include <string_view>

#include "core/utilities.h"

// Whole-file rewrites that a reader never sees half done: the new content goes into the
// sibling "<path>.temp", is flushed to the disk, takes the old file's mode and owner and
// is renamed over the file. On any failure the temporary file goes and the old file
// stays as it was. The file's directory is reached without following a link on the way
// that root did not make (openFileDirectory), and everything after is done in that open
// directory: a file refused that way stays untouched and the rewrite fails as one that
// cannot be opened.

// The one process-wide lock held around every write of a system or stored
// configuration file (taken after interfaceConfigurationMutex when both are needed).
pthread_mutex_t* systemFileWriterMutex();

// Where a rewrite failed.
enum class RewriteResult {
    Done,
    OpenFailed,   // the temporary file could not be made
    WriteFailed,  // the content could not be written or flushed
    CloseFailed,  // closing, settling or renaming failed
};

// How the new file is created: secret files are readable by their owner only.
struct RewriteMode {
    bool secret = false;  // 0600 whatever the old file's mode
};

// Replaces the content of `path` by `content` (a new file gets mode 0644, or 0600 when
// secret). Failures are logged with the system's error under `callerName`, and errno
// keeps that error for the caller's own line.
RewriteResult rewriteFile(const char* path, std::string_view content, const char* callerName,
                          const RewriteMode& mode = {});

// The two halves of rewriteFile, for a set of files replaced together: every temporary
// is written first, then each is renamed. The temporary of `path`: "<path>.temp".
std::string temporaryPath(const char* path);
// Writes and settles the temporary of `path`; on failure it is removed.
RewriteResult writeTemporaryFile(const char* path, std::string_view content, const char* callerName,
                                 const RewriteMode& mode = {});
// Renames the temporary over `path`, in the directory reached again as for writing it;
// false (logged) on failure, the temporary kept.
bool commitTemporaryFile(const char* path, const char* callerName);

// Overwrites the existing file `path` in place with `content`: one write at its start,
// never truncated first, so that it needs no new block where the file already holds as
// many bytes (a file system with none free); whatever lies past the new content is cut
// off afterwards. The file is reached as a rewrite reaches its directory, and only a
// regular file of one link that may hand on its mode and owner (passesModeAndOwner) is
// written: nobody else's planted file or link is written through. False, with errno,
// on any failure; nothing is logged but a refused way (under `callerName`).
bool overwriteFileInPlace(const char* path, std::string_view content, const char* callerName);

// ---- The steps of a rewrite, for writers that log their failures in their own words.

// The temporary "<name>.temp" of a file being replaced, made in the file's directory as
// that was opened: whatever is done to the path meanwhile, the temporary is created,
// settled and renamed there, and its mode and owner are set on the descriptor that
// created it. The descriptors close with the record.
struct TemporaryFile {
    FileDirectory directory;  // the file's directory and the file's name in it
    std::string name;         // the temporary's name in it
    std::string path;         // "<path>.temp", for the log
    int fd = -1;              // the temporary, while it is written

    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();
};

// Opens the directory of `path` for its temporary (openFileDirectory; a refused way is
// logged under `callerName`).
PathWalk openTemporaryDirectory(const char* path, TemporaryFile* temporary, const char* callerName);
// Creates the temporary in its open directory, never through a name already there (a
// leftover of an interrupted rewrite goes first), owned by the agent's user and open to
// that user only (0600) until settleTemporaryFile gives it its final mode: while it is
// written, and when a kill leaves it behind, it is never more open than the file it
// replaces. False with errno.
bool createTemporaryFile(TemporaryFile* temporary);
// A stream that writes into the created temporary through a descriptor of its own (the
// temporary's stays open for settling); nullptr with errno.
FILE* temporaryStream(const TemporaryFile& temporary);
// Gives the written temporary, on its descriptor, the owner and then the mode of `model`
// (the file it replaces, in temporary.directory, unless the caller names another) when
// that file may hand them on (modeAndOwnerToKeep; of its mode only 0600 when `secret`),
// else the defaults (0644, or 0600 when `secret`, less the process's umask), and flushes
// it to the disk. False, logged, on any failure.
bool settleTemporaryFile(const TemporaryFile& temporary, const FileDirectory& model, bool secret,
                         const char* callerName);
// For tests: `hook` runs with the temporary's descriptor each time settleTemporaryFile
// begins, when the content is written and the temporary has not yet been given its mode
// and owner; nullptr removes it.
void setTemporaryWrittenHook(void (*hook)(int fd));
// Closes the temporary's descriptor; false with errno.
bool closeTemporaryFile(TemporaryFile* temporary);
// Renames the temporary over the file in their directory; false with errno.
bool renameTemporaryFile(const TemporaryFile& temporary);
// Closes and removes the temporary; errno is kept.
void removeTemporaryFile(TemporaryFile* temporary);

// Makes `path` a symbolic link to `target`, replacing whatever is there in one rename of
// a link made as its temporary: OpenFailed when that link cannot be made, CloseFailed
// when the rename fails (the temporary then goes). Nothing is logged; errno keeps the
// error for the caller's own line.
RewriteResult replaceWithLink(const char* path, const char* target);
