#include "core/utilities.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "interfaces/interface_system.h"

namespace {

constexpr const char* CONTAINER_MODEL_VARIABLE = "MODEL";
constexpr const char* CONTAINER_MODEL = "container";
constexpr const char* ROOT_PATH = "/";
constexpr const char* TRIMMED_CHARACTERS = " \t\r\n";

// The scanner prints a quotation mark's UTF-8 bytes as text; an escape starts with this
// and spans ENCODED_QUOTE_LENGTH characters.
constexpr const char* ENCODED_QUOTE_START = "\\xE2\\x8";
constexpr size_t ENCODED_QUOTE_LENGTH = 12;
constexpr const char* ENCODED_QUOTES[] = {
    "\\xE2\\x80\\x98", "\\xE2\\x80\\x99", "\\xE2\\x80\\x9B", "\\xE2\\x80\\xB2", "\\xE2\\x80\\xB3",
    "\\xE2\\x80\\xB4", "\\xE2\\x80\\xB5", "\\xE2\\x80\\xB6", "\\xE2\\x80\\xB7",
};

std::atomic<void (*)()> exitOnFailureCleanup{nullptr};

// Drops one trailing line feed.
void chopNewline(char* line) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
}

// `path` opened for writing from its start, never through a link, and never waiting: a
// pipe without a reader fails to open (ENXIO) instead of holding the caller.
FILE* openForWriting(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return fp;
}

// How the directories on the way to a rewritten file are opened: never through a link.
constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Links followed on the way to one file's directory, at most (as the kernel's own bound).
constexpr int LINKS_FOLLOWED_MAX = 40;

std::atomic<void (*)(const char*)> fileDirectoryOpenedHook{nullptr};

// Puts the parts of `path` between its slashes (none empty, no ".") in front of `parts`.
void prependParts(std::deque<std::string>* parts, const std::string& path) {
    std::deque<std::string> found;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") found.push_back(std::move(part));
        start = end + 1;
    }
    parts->insert(parts->begin(), found.begin(), found.end());
}

enum class LinkAt {
    NotALink,
    Roots,   // a link root owns: its target is given
    Others,  // a link someone else owns
    Failed,  // errno tells why
};

// What `name` in the open directory `fd` is. The link is looked at and read through one
// descriptor of its own, so that its owner and its target are those of the same link.
LinkAt linkAt(int fd, const char* name, std::string* target) {
    int link = openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) return LinkAt::Failed;
    struct stat st;
    LinkAt found = LinkAt::Failed;
    if (fstat(link, &st) != 0) {
        // errno tells why
    } else if (!S_ISLNK(st.st_mode)) {
        found = LinkAt::NotALink;
    } else if (st.st_uid != 0) {
        found = LinkAt::Others;
    } else {
        std::string buffer(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t length = readlinkat(link, "", buffer.data(), buffer.size());
        if (length > 0 && static_cast<size_t>(length) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(length));
            found = LinkAt::Roots;
        } else if (length >= 0) {
            errno = ENOENT;  // an empty target, or one longer than the link said
        }
    }
    int error = errno;
    close(link);
    errno = error;
    return found;
}

// getline into a growing buffer, without the line feed; -1 at the end or on an error.
ssize_t readLine(char** line, size_t* capacity, FILE* fp) {
    ssize_t length = getline(line, capacity, fp);
    if (length > 0 && (*line)[length - 1] == '\n') (*line)[--length] = '\0';
    return length;
}

}  // namespace

// ---- Command runners.

namespace {

// Runs `command` through the shell and hands each line of its output, without the
// newline (an overlong one in pieces), to `take`. The agent's stop ends the shell's
// process group, and once the agent is stopping no shell starts; otherwise the command
// runs as long as it needs. 0 when the output was read to its end and the shell reaped,
// COMMAND_STOPPED, or COMMAND_FAILED (errno tells why a start failed).
int runShellLines(const char* command, const std::function<void(const std::string&)>& take) {
    StopCheck stop = toolStopCheck();
    if (stop && stop()) return COMMAND_STOPPED;
    ChildProcess child;
    if (childStart(&child, {"/bin/sh", "-c", command}, false) != 0) return COMMAND_FAILED;
    std::string line;
    int read;
    while ((read = childReadLine(&child, &line, 0, stop)) == 1) take(line);
    int result = read;
    if (read == 0) {
        int status = childWait(&child, 0, stop);
        if (status < 0) result = status;
    }
    childRelease(&child);  // ends the shell's process group when it still runs
    return result;
}

void logShellFailure(int result, const char* name, const char* command) {
    if (result == COMMAND_STOPPED) {
        logPrint(0, "*%s: the agent is stopping: command ended or not run: %s\n", name, command);
    } else {
        logPrint(errno, "*%s: Popen failed", name);
    }
}

}  // namespace

std::string lastResultPiece(const std::string& line) {
    constexpr size_t piece = COMMAND_RESULT_SIZE - 1;
    if (line.size() <= piece) return line;
    return line.substr((line.size() - 1) / piece * piece);
}

int commandExecuteGetResult(const char* command, char* buffer) {
    constexpr const char* NAME = "commandExecuteGetResult";
    if (command == nullptr) {
        logPrint(EINVAL, "*%s: Popen failed", NAME);
        return 1;
    }
    std::string last;
    // Every line (the last piece of a longer one) replaces the one before.
    int result = runShellLines(command, [&last](const std::string& line) { last = lastResultPiece(line); });
    if (result != 0) {
        logShellFailure(result, NAME, command);
        return 1;
    }
    std::memcpy(buffer, last.c_str(), last.size() + 1);
    return 0;
}

int commandExecuteGetResultLength(const char* command, char* buffer, size_t size) {
    constexpr const char* NAME = "commandExecuteGetResultLength";
    if (buffer == nullptr || size == 0 || size > INT32_MAX) {
        logPrint(0, "*%s: no room for the result\n", NAME);
        return 1;
    }
    if (command == nullptr) {
        logPrint(EINVAL, "*%s: Popen failed", NAME);
        return 1;
    }
    // The rest of the output is read as well, so that the command runs to its end
    // instead of dying on a closed pipe half-way through what it was asked to do.
    bool gotOutput = false;
    std::string first;
    int result = runShellLines(command, [&](const std::string& line) {
        if (gotOutput) return;
        gotOutput = true;
        first = line.substr(0, size - 1);
    });
    if (result != 0) {
        logShellFailure(result, NAME, command);
        return 1;
    }
    if (gotOutput && Strncpy(buffer, first.c_str(), size, NAME) != 0) return 1;
    return 0;
}

// ---- Strings.

int Strncpy(char* destination, const char* source, size_t size, const char* callerName) {
    if (destination == nullptr) {
        logPrint(0, "*%s: destination is NULL\n", callerName);
        return -1;
    }
    if (source == nullptr) {
        logPrint(0, "*%s: source is NULL\n", callerName);
        return -1;
    }
    int bytes = std::snprintf(destination, size, "%s", source);
    if (bytes < 0) {
        logPrint(0, "*%s: Strncpy failed\n", callerName);
        return -1;
    }
    if (static_cast<size_t>(bytes) >= size) {
        logPrint(0, "*%s: Strncpy failed (bytes = %d >= strlen(\"%s\") = %zu))\n", callerName, bytes, source,
                 std::strlen(source));
        return -1;
    }
    return 0;
}

bool parseInteger(std::string_view text, long long minimum, long long maximum, long long* value) {
    if (text.empty() || value == nullptr) return false;
    long long parsed = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc() || stop != end || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

int compareStrings(const char* a, const char* b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return std::strcmp(a, b);
}

char* trimString(char* text) {
    if (text == nullptr) return nullptr;
    size_t start = std::strspn(text, TRIMMED_CHARACTERS);
    size_t end = std::strlen(text);
    while (end > start && std::strchr(TRIMMED_CHARACTERS, text[end - 1]) != nullptr) --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

int replaceEncodedChars(char* destination, const char* source, size_t size, const char* callerName) {
    if (source == nullptr) return Strncpy(destination, source, size, callerName);
    // The whole printed text is decoded before it is cut to the destination: cut first,
    // an escape could be split and a text that fits once decoded would be lost.
    size_t length = std::strlen(source);
    auto* work = static_cast<char*>(std::malloc(length + 1));
    if (work == nullptr) {
        logPrint(errno, "*replaceEncodedChars: malloc failed");
        return Strncpy(destination, source, size, callerName);
    }
    std::memcpy(work, source, length + 1);
    // Each pass turns the first escape into an apostrophe; the text only shrinks.
    for (char* found = std::strstr(work, ENCODED_QUOTE_START); found != nullptr;
         found = std::strstr(work, ENCODED_QUOTE_START)) {
        bool known = std::any_of(std::begin(ENCODED_QUOTES), std::end(ENCODED_QUOTES),
                                 [found](const char* quote) { return std::strstr(found, quote) != nullptr; });
        if (!known) {
            logPrint(0, "%s: replaceEncodedChars: unable to replace encoding for string \"%s\"\n", callerName,
                     source);
            std::free(work);
            return Strncpy(destination, source, size, callerName);
        }
        // A listed escape lies at or after `found`, so twelve characters are there.
        found[0] = '\'';
        std::memmove(found + 1, found + ENCODED_QUOTE_LENGTH, std::strlen(found + ENCODED_QUOTE_LENGTH) + 1);
    }
    int result = Strncpy(destination, work, size, callerName);
    std::free(work);
    return result;
}

bool isIPv4OrIPv6Address(const char* text) {
    if (text == nullptr) return false;
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

bool isIPv4Address(const char* text) {
    if (text == nullptr) return false;
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

bool isIPv6Address(const char* text) {
    if (text == nullptr) return false;
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, text, address) == 1;
}

bool isContainer() {
    const char* model = std::getenv(CONTAINER_MODEL_VARIABLE);
    return model != nullptr && std::strcmp(model, CONTAINER_MODEL) == 0;
}

// ---- Files and partitions.

bool fileExists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

int getFileSize(const char* path, uint32_t* size) {
    uint64_t whole = UINT64_MAX;  // no file has this size: it stays when there is no file
    int rc = getFileSize64(path, &whole);
    if (rc == 0 && whole != UINT64_MAX) *size = static_cast<uint32_t>(whole);
    return rc;
}

int getFileSize64(const char* path, uint64_t* size) {
    if (!fileExists(path)) return 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        logPrint(errno, "*getFileSize: stat failed");
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int getFileLine(char* buffer, size_t size, const char* path) {
    if (!fileExists(path)) return -1;
    FILE* fp = openStateStream(path, "getFileLine");
    if (fp == nullptr) {
        logPrint(errno, "*getFileLine: fopen failed while opening %s", path);
        return -1;
    }
    return getStreamLine(buffer, size, fp, path);
}

int getStreamLine(char* buffer, size_t size, FILE* fp, const char* path) {
    int capacity = static_cast<int>(std::min<size_t>(size, INT32_MAX));
    if (capacity > 1 && std::fgets(buffer, capacity, fp) != nullptr) chopNewline(buffer);
    if (std::fclose(fp) != 0) {
        logPrint(0, "*%s: fclose failed while closing %s\n", "getFileLine", path);
        return -1;
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: read server IP \"%s\" from file \"%s\"\n", "getFileLine", buffer, path);
    return 0;
}

std::string directoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

FileDirectory::~FileDirectory() {
    if (fd >= 0) close(fd);
}

PathWalk openFileDirectory(const char* path, FileDirectory* directory, const char* callerName) {
    if (directory->fd >= 0) close(directory->fd);
    directory->fd = -1;
    std::string whole = path != nullptr ? path : "";
    size_t slash = whole.rfind('/');
    std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = whole.empty() ? ENOENT : EISDIR;
        return PathWalk::Failed;
    }
    std::deque<std::string> parts;
    if (slash != std::string::npos) prependParts(&parts, whole.substr(0, slash));
    bool absolute = whole[0] == '/';
    int fd = open(absolute ? ROOT_PATH : ".", WALK_FLAGS);
    std::string way = absolute ? "" : ".";  // the directories passed so far, for the log
    int linksFollowed = 0;
    while (fd >= 0 && !parts.empty()) {
        std::string part = std::move(parts.front());
        parts.pop_front();
        int next = openat(fd, part.c_str(), WALK_FLAGS);
        if (next >= 0) {
            close(fd);
            fd = next;
            way += "/" + part;
            continue;
        }
        int error = errno;
        std::string target;
        LinkAt found = error == ELOOP || error == ENOTDIR ? linkAt(fd, part.c_str(), &target) : LinkAt::NotALink;
        if (found == LinkAt::Failed) error = errno;
        if (found == LinkAt::Others || (found == LinkAt::Roots && ++linksFollowed > LINKS_FOLLOWED_MAX)) {
            if (found == LinkAt::Others) {
                logPrint(0, "*%s: \"%s\" refused: the link \"%s/%s\" on its way is not root's\n", callerName, path,
                         way.c_str(), part.c_str());
            } else {
                logPrint(0, "*%s: \"%s\" refused: more than %d links on its way\n", callerName, path,
                         LINKS_FOLLOWED_MAX);
            }
            close(fd);
            errno = ELOOP;
            return PathWalk::Refused;
        }
        if (found != LinkAt::Roots) {
            close(fd);  // not there, not a directory or not to be opened: the caller's failure
            errno = error;
            return PathWalk::Failed;
        }
        // The link's target takes its place, read from the directory that holds it.
        prependParts(&parts, target);
        if (target[0] == '/') {
            close(fd);
            fd = open(ROOT_PATH, WALK_FLAGS);
            way.clear();
        }
    }
    if (fd < 0) return PathWalk::Failed;
    directory->fd = fd;
    directory->name = name;
    if (auto hook = fileDirectoryOpenedHook.load(); hook != nullptr) hook(path);
    return PathWalk::Opened;
}

void setFileDirectoryOpenedHook(void (*hook)(const char* path)) { fileDirectoryOpenedHook.store(hook); }

bool passesModeAndOwner(const struct stat& st, const struct stat& directory) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (st.st_uid == geteuid()) return true;
    // The directory's owner may replace any file in it anyway, so a file of the same
    // owner gives nobody anything they did not have.
    if (directory.st_uid == st.st_uid) return true;
    // Only the agent's own user adds entries to a directory of its own that neither group
    // nor others can write: whoever owns a file there was given it by that user.
    return directory.st_uid == geteuid() && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool passesModeAndOwner(const char* path, const struct stat& st) {
    FileDirectory directory;
    struct stat directoryStat;
    return openFileDirectory(path, &directory, "passesModeAndOwner") == PathWalk::Opened &&
           fstat(directory.fd, &directoryStat) == 0 && passesModeAndOwner(st, directoryStat);
}

bool modeAndOwnerToKeep(const FileDirectory& directory, struct stat* like) {
    struct stat directoryStat;
    return fstatat(directory.fd, directory.name.c_str(), like, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(directory.fd, &directoryStat) == 0 && passesModeAndOwner(*like, directoryStat);
}

int copyFile(const char* destination, const char* source) {
    return copyFileInto(destination, source, [destination] { return openForWriting(destination); });
}

int copyFileInto(const char* destination, const char* source, const std::function<FILE*()>& openDestination) {
    RootWriteState root = remountRootReadWrite("copyFile");
    if (root == ROOT_STATE_UNKNOWN) {
        logPrint(errno, "*copyFile: statvfs failed");
    } else if (root != ROOT_REMOUNTED) {
        logPrint(0, "%s: partition \"%s\" is RW\n", "copyFile", ROOT_PATH);
    }
    int result = 0;
    FILE* sourceFp = openStateStream(source, "copyFile");
    FILE* destinationFp = nullptr;
    if (sourceFp == nullptr) {
        int error = errno;
        logPrint(error, "*copyFile: fopen for source file failed");
        logPrint(error, "*%s: sourceFile: \"%s\"", "copyFile", source);
        result = -1;
    } else if ((destinationFp = openDestination()) == nullptr) {
        int error = errno;
        logPrint(error, "*copyFile: fopen for destination file failed");
        logPrint(error, "*%s: destinationFile: \"%s\"", "copyFile", destination);
        if (std::fclose(sourceFp) != 0) logPrint(errno, "*copyFile: fclose failed for sourceFp");
        result = -1;
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, sourceFp)) != -1) {
            if (std::fwrite(line, 1, static_cast<size_t>(length), destinationFp) != static_cast<size_t>(length)) {
                logPrint(0, "*%s: error in writing line: %s\n", "copyFile", line);
                // The copy goes on as before, but an incomplete copy is not a success.
                result = -1;
            }
        }
        if (std::ferror(sourceFp)) {
            logPrint(errno, "*%s: reading failed for sourceFile: \"%s\"", "copyFile", source);
            result = -1;
        }
        std::free(line);
        if (std::fclose(sourceFp) != 0) {
            int error = errno;
            logPrint(error, "*copyFile: fclose failed for sourceFp");
            logPrint(error, "*%s: sourceFile: \"%s\"", "copyFile", source);
            result = -1;
        }
        if (std::fclose(destinationFp) != 0) {
            int error = errno;
            logPrint(error, "*copyFile: fclose failed for destinationFp");
            logPrint(error, "*%s: destinationFile: \"%s\"", "copyFile", destination);
            result = -1;
        }
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly("copyFile");
    return result;
}

int compareFiles(int* difference, const char* first, const char* second) {
    *difference = 0;
    FILE* file1Fp = openStateStream(first, "compareFiles");
    if (file1Fp == nullptr) {
        int error = errno;
        logPrint(error, "*compareFiles: fopen for file1 failed");
        logPrint(error, "*%s: file1: \"%s\"", "compareFiles", first);
        return -1;
    }
    FILE* file2Fp = openStateStream(second, "compareFiles");
    if (file2Fp == nullptr) {
        int error = errno;
        logPrint(error, "*compareFiles: fopen for file2 failed");
        logPrint(error, "*%s: file2: \"%s\"", "compareFiles", second);
        if (std::fclose(file1Fp) != 0) {
            error = errno;
            logPrint(error, "*compareFiles: fclose failed for file1Fp");
            logPrint(error, "*%s: file1: \"%s\"", "compareFiles", first);
        }
        return -1;
    }
    char* line1 = nullptr;
    char* line2 = nullptr;
    size_t capacity1 = 0;
    size_t capacity2 = 0;
    // Only as far as both files go: lines added at the end of one are not compared.
    while (readLine(&line1, &capacity1, file1Fp) != -1 && readLine(&line2, &capacity2, file2Fp) != -1) {
        if (std::strcmp(line1, line2) != 0) {
            logPrint(0, "*%s: Difference found in line1:\"%s\"\n", "compareFiles", line1);
            logPrint(0, "*%s:                     line2:\"%s\"\n", "compareFiles", line2);
            *difference = 1;
            break;
        }
    }
    std::free(line1);
    std::free(line2);
    int result = 0;
    if (std::fclose(file1Fp) != 0) {
        int error = errno;
        logPrint(error, "*compareFiles: fclose failed for file1Fp");
        logPrint(error, "*%s: file1: \"%s\"", "compareFiles", first);
        result = -1;
    }
    if (std::fclose(file2Fp) != 0) {
        int error = errno;
        logPrint(error, "*compareFiles: fclose failed for file2Fp");
        logPrint(error, "*%s: file2: \"%s\"", "compareFiles", second);
        result = -1;
    }
    return result;
}

int getPartitionFreeSpace(uint64_t* bytes, const char* path) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) {
        logPrint(errno, "*getPartitionFreeSpace: statvfs failed");
        return -1;
    }
    *bytes = static_cast<uint64_t>(st.f_frsize) * static_cast<uint64_t>(st.f_bavail);
    return 0;
}

int getPartitionSize(uint64_t* bytes, const char* path) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) {
        logPrint(errno, "*getPartitionSize: statvfs failed");
        return -1;
    }
    *bytes = static_cast<uint64_t>(st.f_frsize) * static_cast<uint64_t>(st.f_blocks);
    return 0;
}

// ---- Time.

namespace {
std::atomic<uint64_t (*)()> wallClockForTest{nullptr};
std::atomic<uint64_t (*)()> monotonicClockForTest{nullptr};

// The wall clock less the monotonic clock (ms) as last found; `clocksDifferenceKnown`
// false until then. Below this change, a new reading keeps the difference found before.
std::atomic<int64_t> clocksDifference{0};
std::atomic<bool> clocksDifferenceKnown{false};
constexpr int64_t CLOCK_SET_MIN_MS = 500;
}  // namespace

void setClocksForTest(uint64_t (*wall)(), uint64_t (*monotonic)()) {
    wallClockForTest.store(wall);
    monotonicClockForTest.store(monotonic);
    clocksDifferenceKnown.store(false);
}

double monotonicAtStampMs(double stampMs) {
    int64_t monotonicNow = static_cast<int64_t>(getMonotonicMs());
    int64_t difference = static_cast<int64_t>(getEpoch()) - monotonicNow;
    int64_t known = clocksDifference.load();
    if (clocksDifferenceKnown.load() && std::llabs(difference - known) < CLOCK_SET_MIN_MS) {
        difference = known;
    } else {
        clocksDifference.store(difference);
        clocksDifferenceKnown.store(true);
    }
    return stampMs - static_cast<double>(difference);
}

uint64_t getMonotonicMs() {
    if (auto clock = monotonicClockForTest.load(); clock != nullptr) return clock();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);   // cannot fail for this clock
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t getEpoch() {
    if (auto clock = wallClockForTest.load(); clock != nullptr) return clock();
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        logPrint(errno, "*getEpoch: gettimeofday failed");
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

int getUptime(long* seconds) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        logPrint(errno, "*getUptime: sysinfo failed");
        return 1;
    }
    *seconds = info.uptime;
    return 0;
}

// ---- Memory.

void releaseFreeHeapMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void useOneHeapArena() {
#ifdef __GLIBC__
    (void)mallopt(M_ARENA_MAX, 1);
#endif
}

// ---- Threads and exit.

void setExitOnFailureCleanup(void (*cleanup)()) { exitOnFailureCleanup.store(cleanup); }

void exitOnFailure(const char* functionName, int line) {
    constexpr int status = 1;
    logPrint(0, "*Failure in function \"%s\", line %d. Exiting process with code %d..\n", functionName, line, status);
    closelog();
    if (auto cleanup = exitOnFailureCleanup.load(); cleanup != nullptr) cleanup();
    // Other threads may still run: no exit handlers, no static destructors.
    _exit(status);
}

ChildThreadExit* childThreadExitInit() {
    auto* record = static_cast<ChildThreadExit*>(std::malloc(sizeof(ChildThreadExit)));
    if (record == nullptr) {
        logPrint(errno, "*childThreadExitInit: malloc failed");
        return nullptr;
    }
    record->flag = 0;
    int rc = pthread_mutex_init(&record->mutex, nullptr);
    if (rc != 0) {
        logPrint(rc, "*childThreadExitInit: pthread_mutex_init failed");
        std::free(record);
        return nullptr;
    }
    return record;
}

int getChildThreadExit(ChildThreadExit* record) {
    LockGuard guard(&record->mutex, "getChildThreadExit", __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    int flag = record->flag;
    return guard.unlock() == 0 ? flag : -1;
}

int setChildThreadExit(ChildThreadExit* record, unsigned char value) {
    LockGuard guard(&record->mutex, "setChildThreadExit", __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    record->flag = value;
    if (guard.unlock() != 0) return -1;
    signalWaitEvent(WaitEvent::Link);  // a reader waiting for its link looks at the flag
    return 0;
}

int childThreadExitDestroy(ChildThreadExit* record) {
    if (record == nullptr) return 0;
    int rc = pthread_mutex_destroy(&record->mutex);
    if (rc != 0) {
        logPrint(rc, "*childThreadExitDestroy: pthread_mutex_destroy failed");
        return 1;
    }
    std::free(record);
    return 0;
}
