#pragma once

// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input),
// quiet logging, a reader of the input's bytes, a reader of a tool's lines, the drain
// of the messages a run queued, a temporary file per run for the readers that take a
// path, and an interface system whose files and tool answers are pieces of the input
// (nothing of the real machine is read or run).

#include <fcntl.h>
#include <jansson.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_info.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "interfaces/interface_system.h"

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// Every log line is dropped: the targets run millions of times.
inline void fuzzQuietLogging() {
    static const bool done = [] {
        g_LoggingLevel = loggingLevelTypeInit();
        setLoggingLevel(-1);
        return true;
    }();
    (void)done;
}

// The input taken from the front: single bytes for choices, the rest as text.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The next byte, 0 when the input is used up.
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::string_view rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    const uint8_t* data_;
    size_t size_;
};

// `text` cut at every NUL: the pieces of an input that stands for several texts.
inline std::vector<std::string> fuzzPieces(std::string_view text) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        size_t end = text.find('\0', from);
        pieces.emplace_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return pieces;
}

// Hands `handle` the lines of `output` (without their newlines) one by one until it
// returns true, as a test's line reader is fed; true when one did.
template <class Handle>
bool fuzzEachLine(std::string_view output, Handle handle) {
    size_t from = 0;
    while (from < output.size()) {
        size_t newline = output.find('\n', from);
        size_t to = newline == std::string_view::npos ? output.size() : newline;
        if (handle(output.substr(from, to - from))) return true;
        from = to + 1;
    }
    return false;
}

// Takes every message queued on `buffer`, oldest first, handing each text to `take`.
template <class Take>
void fuzzDrainMessages(SharedBuffer* buffer, Take take) {
    pthread_mutex_lock(&buffer->mutex);
    while (buffer->count > 0) {
        take(static_cast<const char*>(sharedBufferTake(buffer)));
        sharedBufferRelease(buffer);
    }
    pthread_mutex_unlock(&buffer->mutex);
}

// Takes every message queued on `buffer`; each must parse as JSON.
inline void fuzzCheckQueuedJson(SharedBuffer* buffer) {
    fuzzDrainMessages(buffer, [](const char* message) {
        json_error_t error;
        json_t* parsed = json_loads(message, 0, &error);
        FUZZ_CHECK(parsed != nullptr);
        json_decref(parsed);
    });
}

// True when `text` ends within `size` bytes.
inline bool fuzzTerminated(const char* text, size_t size) { return strnlen(text, size) < size; }

// A buffer of `size` bytes (at most Capacity) followed by guard bytes that must stay as
// they are: an output that must end within `size`.
template <size_t Capacity>
struct FuzzGuarded {
    static constexpr size_t GUARD = 8;
    char bytes[Capacity + GUARD];
    size_t size;
    explicit FuzzGuarded(size_t n = Capacity) : size(n) {
        std::memset(bytes, 'K', sizeof bytes);
        bytes[0] = '\0';
    }
    void check() const {
        FUZZ_CHECK(fuzzTerminated(bytes, size));
        for (size_t i = size; i < size + GUARD; ++i) FUZZ_CHECK(bytes[i] == 'K');
    }
};

// Where a stream read in pieces is cut: the next byte gives the number of cuts (0 to
// 15), the bytes after it where each falls in what is left of the input (sorted).
inline std::vector<size_t> fuzzCuts(FuzzInput& input) {
    int count = input.byte() % 16;
    std::vector<uint8_t> choices;
    for (int i = 0; i < count; ++i) choices.push_back(input.byte());
    size_t size = input.rest().size();
    std::vector<size_t> cuts;
    for (uint8_t choice : choices) cuts.push_back(size * choice / 255);
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// A temporary file holding `content`, removed with the object.
class FuzzTempFile {
public:
    explicit FuzzTempFile(std::string_view content) {
        // Memory-backed where the system has it: a run writes and reads a file each time.
        std::string name = "/dev/shm/qvfuzzXXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0) {
            name = "/tmp/qvfuzzXXXXXX";
            fd = mkstemp(name.data());
        }
        FUZZ_CHECK(fd >= 0);
        size_t done = 0;
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        close(fd);
        path_ = name;
    }
    ~FuzzTempFile() { unlink(path_.c_str()); }
    FuzzTempFile(const FuzzTempFile&) = delete;
    FuzzTempFile& operator=(const FuzzTempFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// The interface system of one run: tool answers are handed out in the order the tools
// are called, files by the number `fileIndex` gives their path; both cycle through
// `texts`. No link, address or configuration key exists.
struct FuzzSystem {
    std::vector<std::string> texts;
    size_t toolCalls = 0;
    const char* runningProcess = nullptr;  // the one process found running, if any
    const char* model = "unknown";          // the agent model
    uint64_t now = 1000000;                 // milliseconds, a second on at each look
    int (*fileIndex)(const char* path) = nullptr;

    static FuzzSystem*& current() {
        static FuzzSystem* system = nullptr;
        return system;
    }

    explicit FuzzSystem(std::vector<std::string> pieces) : texts(std::move(pieces)) {
        if (texts.empty()) texts.emplace_back();
        current() = this;
        setInterfaceSystem(&record());
    }
    ~FuzzSystem() {
        setInterfaceSystem(nullptr);
        current() = nullptr;
    }
    FuzzSystem(const FuzzSystem&) = delete;
    FuzzSystem& operator=(const FuzzSystem&) = delete;

    const std::string& text(size_t index) const { return texts[index % texts.size()]; }

    static const InterfaceSystem& record() {
        static const InterfaceSystem RECORD = [] {
            InterfaceSystem r = realInterfaceSystem();
            r.listLinks = [](KernelLink*, int) { return 0; };
            r.linkFlags = [](const char*, unsigned*) { return LINK_FLAGS_NOT_READ; };
            r.getAddresses = [](struct ifaddrs** addresses) {
                *addresses = nullptr;
                return 0;
            };
            r.freeAddresses = [](struct ifaddrs*) {};
            r.statPath = [](const char*, struct stat* status) {
                std::memset(status, 0, sizeof *status);
                status->st_mode = S_IFREG | 0644;
                return 0;
            };
            r.advertisesGigabit = [](const char*) { return 0; };
            r.linkMTU = [](const char*, int* mtu) {
                *mtu = 1500;
                return 0;
            };
            r.openFile = [](const char* path) -> FILE* {
                FuzzSystem* s = current();
                size_t index = s->fileIndex != nullptr ? static_cast<size_t>(s->fileIndex(path)) : 0;
                std::string& content = s->texts[index % s->texts.size()];
                if (content.empty()) return std::fopen("/dev/null", "re");
                return fmemopen(content.data(), content.size(), "r");
            };
            r.globFiles = [](const char*, std::vector<std::string>* paths) {
                paths->push_back("/etc/systemd/network/10-fuzz.network");
            };
            r.nowMilliseconds = [] { return current()->now += 1000; };
            r.processRunning = [](const char* text) {
                const char* running = current()->runningProcess;
                return running != nullptr && std::strstr(text, running) != nullptr ? 1 : 0;
            };
            r.runTool = [](const std::vector<std::string>&, bool, std::string* output) {
                FuzzSystem* s = current();
                *output = s->text(s->toolCalls++);
                return 0;
            };
            r.runFactTool = [](const std::vector<std::string>& argv, bool mergeStderr, int, std::string* output) {
                return record().runTool(argv, mergeStderr, output);
            };
            r.agentInfo = [](char*, const char*, size_t) { return -2; };
            r.agentInfoArray = [](char**, const char*, int, int) { return -2; };
            r.interfaceKeys = [](InterfaceKeys* keys) {
                std::memset(keys, 0, sizeof *keys);
                keys->controlResult = keys->testResult = keys->interfacesResult = -2;
            };
            r.agentModel = [](char* model) {
                std::snprintf(model, AGENT_MODEL_SIZE, "%s", current()->model);
                return 0;
            };
            r.accessPointBSSID = [](char*, const char*) { return -1; };
            // No interface exists: the WiFi facts go to the tools, whose answers are the input.
            r.linkIndex = [](const char*) { return 0u; };
            r.wirelessRequest = [](const char*, unsigned long, struct iwreq*) {
                errno = ENOTTY;
                return -1;
            };
            r.stationAttributes = [](const char*, std::vector<uint8_t>* attributes) {
                attributes->clear();
                errno = ENOENT;
                return -1;
            };
            return r;
        }();
        return RECORD;
    }
};
