#pragma once

#include <sys/stat.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// ---- Command runners (shell command lines from internal callers with fixed texts).
// Anything that carries a value from the server, a file or a tool goes through the
// argument-vector runner of core/command_runner.h instead.

// Smallest buffer commandExecuteGetResult writes into.
constexpr size_t COMMAND_RESULT_SIZE = 512;

// The last piece of `line` that a reader of COMMAND_RESULT_SIZE - 1 characters at a
// time would be left with (the line itself when it fits).
std::string lastResultPiece(const std::string& line);

// Each of the two runs `command` through the shell; the agent's stop ends the shell's
// process group (and none starts once the agent is stopping), which counts as a failure.
// Runs `command` through the shell and leaves its last output line (at most 511
// characters, without the newline) in `buffer` (at least COMMAND_RESULT_SIZE bytes);
// no output empties the buffer. 0, or 1 when the command cannot be started or its
// stream cannot be closed. The exit status is not looked at.
int commandExecuteGetResult(const char* command, char* buffer);

// Runs `command` through the shell and copies the first line of its output (at most
// size - 1 characters, without the newline) into `buffer`; no output leaves the buffer
// as it was. 0, or 1 on a failure to start, allocate, close or copy.
int commandExecuteGetResultLength(const char* command, char* buffer, size_t size);

// ---- Strings.

// Copies `source` into `destination` of `size` bytes. 0 when it fits; -1 when an
// argument is missing, the copy fails or the text had to be cut (which is logged).
// The result must be looked at: a cut text may name something else.
[[nodiscard]] int Strncpy(char* destination, const char* source, size_t size, const char* callerName);

// Reads the whole of `text` as a decimal integer (an optional "-", then digits; no
// blanks, no sign "+", nothing after it) within [minimum, maximum] into `value`. False,
// with `value` untouched, for an empty text, any other character, or a number outside
// the bounds (however many digits it has). For numbers in outside text (tool output,
// files): garbage and overflow are refused instead of read as 0 or wrapped.
bool parseInteger(std::string_view text, long long minimum, long long maximum, long long* value);

// strcmp that accepts absent texts: two absent texts are equal, an absent one is less.
int compareStrings(const char* a, const char* b);

// Removes leading and trailing blanks, tabs, carriage returns and line feeds in place;
// returns `text`.
char* trimString(char* text);

// Copies `source` into `destination` of `size` bytes with the quotation-mark escapes
// that the WiFi scanner prints as text ("\xE2\x80\x99" as twelve characters) turned
// into apostrophes. An escape it cannot place leaves the text unchanged. 0, or -1 when
// the copy into `destination` failed or was cut.
int replaceEncodedChars(char* destination, const char* source, size_t size, const char* callerName);

// True for a literal IPv4 or IPv6 address; false for an absent text.
bool isIPv4OrIPv6Address(const char* text);
// True for a literal IPv4 address, or for a literal IPv6 address; false for an absent text.
bool isIPv4Address(const char* text);
bool isIPv6Address(const char* text);

// True when the environment variable MODEL is exactly "container".
bool isContainer();

// ---- Files and partitions.

bool fileExists(const char* path);

// 0 with the size in `size`; 0 with `size` untouched when the file does not exist;
// -1 when stat fails.
int getFileSize(const char* path, uint32_t* size);
// The same with the whole 64-bit size (files past 4 GiB).
int getFileSize64(const char* path, uint64_t* size);

// Copies the first line of the file at `path` (without its newline, cut to size - 1)
// into `buffer`; an empty file leaves the buffer as it was. 0, or -1 when the file is
// missing or cannot be opened or closed.
int getFileLine(char* buffer, size_t size, const char* path);
// The same for the file open as `fp` (named `path` in the log), which it closes.
int getStreamLine(char* buffer, size_t size, FILE* fp, const char* path);

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const char* path);

// The directory that holds a file about to be replaced whole, open, and the file's name
// in it. The descriptor closes with the record.
struct FileDirectory {
    int fd = -1;
    std::string name;

    FileDirectory() = default;
    FileDirectory(const FileDirectory&) = delete;
    FileDirectory& operator=(const FileDirectory&) = delete;
    ~FileDirectory();
};

// How the way to a file's directory went.
enum class PathWalk {
    Opened,   // the directory is open
    Failed,   // a directory on the way could not be opened (errno tells why; not logged)
    Refused,  // a link on the way that root did not make, or too many links (logged; ELOOP)
};

// Opens the directory of `path` one directory at a time from "/" (from the working
// directory for a relative path), each without following a symbolic link. A link on the
// way is followed only when root owns it (an image may keep homes behind a link root
// made); one anyone else owns could point a rewrite by root at any file, and is refused
// with one line under `callerName` naming the path and the link. The last part of the
// path is the file's name: it is not looked at here. Whatever is done to the path
// afterwards, the file is then reached only through the open directory.
PathWalk openFileDirectory(const char* path, FileDirectory* directory, const char* callerName);

// For tests: `hook` runs with the path each time openFileDirectory has opened a file's
// directory, before the caller does anything in it; nullptr removes it.
void setFileDirectoryOpenedHook(void (*hook)(const char* path));

// True when the file which `st` describes (from lstat), in the directory which
// `directory` describes, may hand its mode and owner on to the file that replaces it: a
// regular file (a link is replaced, never followed) that neither group nor others can
// write, and owned by the agent's effective uid, or by the owner of the directory holding
// it (a user's own file in the user's own directory, as ~/.ssh/authorized_keys), or held
// in a directory of the agent's effective uid that neither group nor others can write (a
// file root gave to a user in root's own 0755 directory). Anything else (a file owned by
// someone other than its directory's owner in a directory others may write, as one
// planted in root's sticky /tmp, or another user's file in a third user's directory) may
// have been planted by someone else, whose owner the agent's file must not take: it gets
// the defaults.
bool passesModeAndOwner(const struct stat& st, const struct stat& directory);
// The same for the file at `path`, whose directory is reached as openFileDirectory
// reaches it (a refused way hands nothing on).
bool passesModeAndOwner(const char* path, const struct stat& st);

// True, with `like` describing it, when the file of `directory` is there and may hand on
// its mode and owner (passesModeAndOwner), looked at in the open directory without
// following a link.
bool modeAndOwnerToKeep(const FileDirectory& directory, struct stat* like);

// Copies a text file line by line, making "/" writable for the copy when it is mounted
// read-only. 0, or -1 when a file cannot be opened, read, written or closed.
int copyFile(const char* destination, const char* source);
// The same into the stream `openDestination` gives (nullptr, with errno, when it cannot
// open one), which the log names `destination`.
int copyFileInto(const char* destination, const char* source, const std::function<FILE*()>& openDestination);

// Compares two text files line by line up to the end of the shorter one; `*difference`
// becomes 1 at the first differing line, else 0. 0, or -1 when a file cannot be opened
// or closed. A file that only adds lines at its end counts as equal.
int compareFiles(int* difference, const char* first, const char* second);

// Bytes available to unprivileged users / total bytes of the file system holding
// `path`. 0, or -1 when statvfs fails.
int getPartitionFreeSpace(uint64_t* bytes, const char* path);
int getPartitionSize(uint64_t* bytes, const char* path);

// Remounts the file system at `path` with `mode` "rw" or "ro" (refused on a model
// named "rpi" whose eth0 address is not a Raspberry Pi's). For "/" the remount is
// counted across the process: only the first "rw" and the last "ro" run the mount.
void partitionRemount(const char* path, const char* mode, const char* callerName);

// What remountRootReadWrite did; the caller undoes it with remountRootReadOnly exactly
// when rootWriteNeedsUndo says so.
enum RootWriteState {
    ROOT_STATE_UNKNOWN = -1,  // statvfs of "/" failed (errno kept): nothing remounted
    ROOT_WRITABLE = 0,        // "/" is writable on its own: nothing to undo
    ROOT_REMOUNTED = 1,       // this call made "/" writable
    ROOT_SHARED = 2,          // another writer already holds "/" writable; counted
};

// Makes "/" writable for a write of system files when it is mounted read-only, or joins
// the writers that already hold it writable. Logs nothing of its own besides the
// remount, so that each caller keeps its own "statvfs failed" and "is RW" texts.
RootWriteState remountRootReadWrite(const char* callerName);
inline bool rootWriteNeedsUndo(RootWriteState state) { return state == ROOT_REMOUNTED || state == ROOT_SHARED; }
// Leaves the writers of "/"; the last one returns it to read-only.
void remountRootReadOnly(const char* callerName);

// ---- Time.

// Milliseconds since the epoch; UINT64_MAX when the clock cannot be read. The wall clock
// moves (NTP, the agent's own clock set): it stamps what is reported, it never measures.
uint64_t getEpoch();

// Milliseconds on the monotonic clock, which no clock set moves: every span the agent
// measures and every deadline it waits for.
uint64_t getMonotonicMs();

// Where a wall-clock stamp (ms since the epoch: a log line's, a hook's, "ts_start") falls
// on the monotonic clock, as the clocks stand now. The stamps stay what is reported; every
// span between two of them is taken on the monotonic clock, so that a clock set in between
// neither stretches nor shrinks it (exact while no set came between a stamp and its
// conversion). Stamps converted between two sets of the clock share one difference of the
// clocks, so that the span between them is their stamps' difference to the fraction:
// readings that differ from the last difference by less than half a second (the moment
// between the two reads, a slewed clock) keep it.
double monotonicAtStampMs(double stampMs);

// Tests put their own clocks in place of the real ones (nullptr puts a real one back):
// `wall` answers getEpoch, `monotonic` getMonotonicMs.
void setClocksForTest(uint64_t (*wall)(), uint64_t (*monotonic)());

// 0 with the system uptime in seconds, or 1 when sysinfo fails.
int getUptime(long* seconds);

// ---- Memory.

// Hands the allocator's free memory back to the system: the free pages inside every
// arena as well as their free ends. A thread that came and went leaves its arena's
// freed blocks resident otherwise, each new one possibly in another arena. It walks
// every arena once: for work that ends now and then, not for every message.
void releaseFreeHeapMemory();

// Has every thread allocate from the one main heap instead of an arena of its own (each
// arena keeps its own free pages); called first in main, before any thread exists.
void useOneHeapArena();

// ---- Threads and exit.

// Logs the failure and ends the whole process with status 1 at once: no shutdown, no
// static destructors beside live threads. The clean-up registered below runs first.
[[noreturn]] void exitOnFailure(const char* functionName, int line);

// Registers what must still happen on exitOnFailure (the pid file's removal); main
// calls it once before any thread starts. It runs after closelog and must not log.
void setExitOnFailureCleanup(void (*cleanup)());

// Tells the threads started by its owner to end.
struct ChildThreadExit {
    unsigned char flag;  // 1: the threads must end
    pthread_mutex_t mutex;
};

// A new record with the flag 0, or nullptr (logged).
ChildThreadExit* childThreadExitInit();
// The flag, or -1 on a lock failure.
int getChildThreadExit(ChildThreadExit* record);
// 0, or -1 on a lock failure.
int setChildThreadExit(ChildThreadExit* record, unsigned char value);
// 0 (also for no record), or 1 when the mutex cannot be destroyed; the record is then
// still in use and is not freed.
int childThreadExitDestroy(ChildThreadExit* record);
