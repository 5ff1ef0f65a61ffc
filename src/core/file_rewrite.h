#pragma once

#include <pthread.h>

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

// Replaces the content of `path` by `content` (a new file gets the process's default
// mode). Failures are logged with the system's error under `callerName`, and errno
// keeps that error for the caller's own line.
RewriteResult rewriteFile(const char* path, std::string_view content, const char* callerName);
