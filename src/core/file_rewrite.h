#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

// Whole-file rewrites that a reader never sees half done: the new content goes into the
// sibling "<path>.temp", is flushed to the disk, takes the old file's mode and owner and
// is renamed over the file. On any failure the temporary file goes and the old file
// stays as it was.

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
// Renames the temporary over `path`; false (logged) on failure, the temporary kept.
bool commitTemporaryFile(const char* path, const char* callerName);
// Removes the temporary of `path` when it exists; errno is kept.
void discardTemporaryFile(const char* path);

// Makes `path` a symbolic link to `target`, replacing whatever is there in one rename of
// a link made as its temporary: OpenFailed when that link cannot be made, CloseFailed
// when the rename fails (the temporary then goes). Nothing is logged; errno keeps the
// error for the caller's own line.
RewriteResult replaceWithLink(const char* path, const char* target);
