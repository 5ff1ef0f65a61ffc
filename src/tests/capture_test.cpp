#include "tests/capture_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "communication/wire_protocol.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_table.h"
#include "tests/test_commands.h"
#include "tests/test_engine.h"
#include "tests/test_list.h"

namespace {

constexpr int DEFAULT_DURATION = 60;
constexpr int DEFAULT_HOPPING_INTERVAL = 30;
constexpr int DEFAULT_CHANNEL_WIDTH = 20;
constexpr int FIRST_6GHZ_FREQUENCY = 5955;
constexpr size_t CHANNEL_LIST_SIZE = 305;
constexpr int TOOL_TIMEOUT_SECONDS = 10;      // an iw query
constexpr int CAPTURE_END_GRACE_SECONDS = 10;  // past the run limit's SIGKILL before the pipeline is ended
constexpr int STOP_FLUSH_SECONDS = 5;          // tcpdump's and base64's last writes after a stop
constexpr double MEGA = 1000000.0;
constexpr double RAW_SHARE = 0.75;  // raw bytes per base64 byte

inline constexpr const char* TOOL_IW = "iw";
inline constexpr const char* TOOL_IFCONFIG = "ifconfig";
inline constexpr const char* SYSFS_NET = "/sys/class/net/";

// Words a shell would act on in a free-form text.
bool holdsShellCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c == ';' || c == '`' || c == '$' || c == '\'' || c == '"' || c == '\\') return true;
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// tcpdump's short options that take a value (the rest of their word, or the next word).
bool takesValue(char option) { return std::strchr("BcCEFGijmMrsTwWyzZQ", option) != nullptr; }
// The short options the capture decides itself.
bool refusedShort(char option) { return std::strchr("zZwWGCrFVi", option) != nullptr; }

// A long option (without its "--" and any "=value") that getopt_long could take for
// one the capture decides itself (an unambiguous prefix is enough).
bool refusedLong(std::string_view name) {
    if (name.empty()) return false;
    for (std::string_view full : {"interface", "relinquish-privileges"}) {
        if (full.substr(0, name.size()) == name) return true;
    }
    return false;
}

bool refusedWord(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    if (word[1] == '-') {
        std::string_view name = word.substr(2);
        return refusedLong(name.substr(0, name.find('=')));
    }
    for (size_t i = 1; i < word.size(); ++i) {
        if (refusedShort(word[i])) return true;
        if (takesValue(word[i])) break;
    }
    return false;
}

// The last non-empty line of a tool's output, cut to what a message keeps.
std::string lastLine(const std::string& output) {
    size_t end = output.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    size_t start = output.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, std::min(end + 1 - start, CAPTURE_TOOL_OUTPUT_MAX));
}

int clampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// One of the two arrays of channels or frequencies into its slots.
void readCaptureArray(const json_t* array, bool channels, int* slots, int (*supports6GHz)(uint8_t*),
                      const char* name) {
    uint8_t sixGHz = 0;
    if (supports6GHz(&sixGHz) != 0) logPrint(0, "*%s: interfaceSupports6GHz failed\n", name);
    size_t count = json_array_size(array);
    if (count > static_cast<size_t>(CAPTURE_CHANNELS)) {
        logPrint(0, channels ? "*%s: number of channel higher than %d\n" : "*%s: number of frequencies higher than %d\n",
                 name, CAPTURE_CHANNELS);
        count = CAPTURE_CHANNELS;
    }
    for (size_t i = 0; i < count; ++i) {
        const json_t* element = json_array_get(array, i);
        if (!json_is_integer(element)) {
            logPrint(0, channels ? "*%s: channel value is not an integer\n" : "*%s: frequency value is not an integer\n",
                     name);
            continue;
        }
        int value = clampToInt(json_integer_value(element));
        if (channels) {
            int frequency = 0;
            if (getFrequencyFromChannel(value, &frequency) != 0) {
                logPrint(0, "*%s: getFrequencyFromChannel failed\n", name);
                continue;
            }
            if (frequency >= FIRST_6GHZ_FREQUENCY && sixGHz == 0) {
                logPrint(0, "*%s: ignoring channel %d (%d MHz) (interface doesn't support it).\n", name, value,
                         frequency);
                continue;
            }
        } else if (value >= FIRST_6GHZ_FREQUENCY && sixGHz == 0) {
            logPrint(0, "*%s: ignoring frequency %d (interface doesn't support it).\n", name, value);
            continue;
        }
        slots[i] = value;
    }
}

}  // namespace

// ---- Options.

void initializeCaptureOptions(captureOptions_t* o) {
    *o = captureOptions_t{};
    o->testId = -1;
    o->duration = DEFAULT_DURATION;
    o->hoppingInterval = DEFAULT_HOPPING_INTERVAL;
    o->channelWidth = DEFAULT_CHANNEL_WIDTH;
    o->timeout = DEFAULT_DURATION + CAPTURE_TIMEOUT_EXTRA;
    int n = std::snprintf(o->captureFileName, sizeof o->captureFileName, "%s_%llu.txt", CAPTURE_FILE_PREFIX,
                          static_cast<unsigned long long>(getEpoch()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof o->captureFileName) {
        logPrint(0, "*%s: sprintf failed\n", "initializeCaptureOptions");
        o->captureFileName[0] = '\0';
    }
}

int getCaptureOptions(captureOptions_t* o, const char* testJsonString) {
    const char* name = "getCaptureOptions";
    const char* text = testJsonString != nullptr ? testJsonString : "";
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    if (root == nullptr) {
        initializeCaptureOptions(o);
        logPrint(0, "*%s: json_loads failed: (line %d: %s, testJsonString: %s)\n", name, error.line, error.text, text);
        return 1;
    }
    int result = getCaptureOptionsOf(o, root, interfaceSupports6GHz);
    json_decref(root);
    return result;
}

int getCaptureOptionsOf(captureOptions_t* o, const json_t* root, int (*supports6GHz)(uint8_t*)) {
    const char* name = "getCaptureOptions";
    initializeCaptureOptions(o);
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", name);
        return 1;
    }
    char* shown = json_dumps(root, JSON_COMPACT);
    logPrint(LOG_LEVEL_VERBOSE, "%s: jsonString: %s\n", name, shown != nullptr ? shown : "");
    std::free(shown);
    int result = 0;
    long long testId = -1, duration = DEFAULT_DURATION, interval = DEFAULT_HOPPING_INTERVAL,
              width = DEFAULT_CHANNEL_WIDTH;
    readIntegerMember(root, "qv_test_id", &testId, "*%s: qv_test_id value is not an integer\n", name);
    readIntegerMember(root, "duration", &duration, "*%s: duration value is not an integer\n", name);
    readIntegerMember(root, "channel_hopping_interval", &interval,
                      "*%s: channel_hopping_interval value is not an integer\n", name);
    readIntegerMember(root, "channel_width_mhz", &width, "*%s: channel_width value is not an integer\n", name);
    o->duration = clampToInt(duration);
    o->hoppingInterval = clampToInt(interval);
    o->channelWidth = clampToInt(width);

    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(const_cast<json_t*>(root), key, value) {
        bool channels = std::strcmp(key, "channels") == 0;
        if (!channels && std::strcmp(key, "frequencies") != 0) continue;
        if (!json_is_array(value)) {
            logPrint(0, channels ? "*%s: channels value is not an array\n" : "*%s: frequencies value is not an array\n",
                     name);
            continue;
        }
        readCaptureArray(value, channels, channels ? o->channels : o->frequencies, supports6GHz, name);
    }

    const json_t* extra = json_object_get(root, "cli_options");
    if (extra != nullptr && !json_is_null(extra)) {
        char* copy = nullptr;
        if (getStringOption(&copy, "cli_options", extra) != 0) {
            logPrint(0, "*%s: getStringOption failed\n", name);
            result = 1;
        } else {
            o->cliOptions = copy;
            std::vector<std::string> words;
            if (copy != nullptr && !captureOptionsAccepted(copy, &words)) {
                logPrint(0, "*%s: cli_options refused: %s\n", name, copy);
                result = 1;
            }
        }
    }

    o->timeout = clampToInt(static_cast<long long>(o->duration) + CAPTURE_TIMEOUT_EXTRA);
    // tcpdump takes -G from 0 to INT_MAX seconds and refuses anything else.
    if (duration < 0 || duration > INT_MAX) {
        logPrint(0, "*%s: duration (%lld) not within 0..%d\n", name, duration, INT_MAX);
        result = 1;
    }
    o->testId = testIdOf(testId);
    // A test without an id of its own (none, or a negative one) does not run.
    if (o->testId < 0) return 1;
    return result;
}

void freeCaptureOptions(captureOptions_t* o) {
    if (o == nullptr) return;
    std::free(o->cliOptions);
    std::free(o);
}

int getFrequencyFromChannel(int channel, int* frequency) {
    if (channel >= 1 && channel <= 13) {
        *frequency = 2407 + 5 * channel;
    } else if (channel == 14) {
        *frequency = 2484;
    } else if (channel % 4 == 0 && ((channel >= 36 && channel <= 64) || (channel >= 100 && channel <= 144))) {
        *frequency = 5000 + 5 * channel;
    } else if (channel % 4 == 1 && channel >= 149 && channel <= 165) {
        *frequency = 5000 + 5 * channel;
    } else if (channel % 4 == 1 && ((channel >= 17 && channel <= 145) || (channel >= 169 && channel <= 233))) {
        *frequency = 5950 + 5 * channel;
    } else {
        return 1;
    }
    return 0;
}

int interfaceSupports6GHz(uint8_t* flag) {
    *flag = 0;
    std::string output;
    CommandOptions options;
    options.timeoutSeconds = TOOL_TIMEOUT_SECONDS;
    int status = runCommand({TOOL_IW, "list"}, options, &output);
    if (status == COMMAND_FAILED || status == COMMAND_NOT_FOUND || status == COMMAND_TIMED_OUT) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", "interfaceSupports6GHz",
                 "iw list | grep \"Band 4\"");
        return -2;
    }
    if (output.find("Band 4") != std::string::npos) *flag = 1;
    return 0;
}

bool captureOptionsAccepted(std::string_view text, std::vector<std::string>* words) {
    words->clear();
    if (holdsShellCharacter(text)) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", start);
        std::string_view word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (refusedWord(word)) return false;
        words->emplace_back(word);
        at = end == std::string_view::npos ? text.size() : end;
    }
    return true;
}

// ---- Command lines.

int setTcpdumpCommand(std::string* monitorCommand, std::string* tcpdumpCommand, const char* interfaceName,
                      const captureOptions_t* o, CapturePipeline* pipeline) {
    const char* name = "setTcpdumpCommand";
    int result = 0;
    if (interfaceName == nullptr || interfaceName[0] == '\0') {
        logPrint(0, "*%s: WiFi interface not found\n", name);
        result = -1;
    } else if (!acceptInterfaceName(interfaceName, name)) {
        result = -1;
    }
    std::vector<std::string> words;
    if (result == 0 && o->cliOptions != nullptr && !captureOptionsAccepted(o->cliOptions, &words)) {
        logPrint(0, "*%s: cli_options refused: %s\n", name, o->cliOptions);
        result = -1;
    }
    if (result == 0) {
        std::string extra;
        for (const std::string& word : words) {
            // Appended, not " " + std::string: GCC 12 at -O3 warns falsely (-Wrestrict, bug 105651).
            if (!extra.empty()) extra += ' ';
            extra += shellQuote(word);
        }
        std::string quotedName = shellQuote(interfaceName);
        char line[CAPTURE_COMMAND_SIZE + 1];
        // What runs is the line up to its redirection, without a shell, with the
        // capture's own descriptor of the file as its output (see runCapture).
        int run = std::snprintf(line, sizeof line,
                                "timeout -s 9 -k 5 %d tcpdump -i %s -W 1 -G %d -l %s -w - | base64 -w %d", o->timeout,
                                quotedName.c_str(), o->duration, extra.c_str(), CAPTURE_LINE_LENGTH);
        std::string redirection = " > ";
        redirection += shellQuote(o->captureFileName);
        int n = run < 0 ? run : run + static_cast<int>(redirection.size());
        if (n < 0) {
            logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
            result = -1;
        } else if (static_cast<size_t>(n) >= CAPTURE_COMMAND_SIZE) {
            logPrint(0, "*%s: tcpdump command too long (length: %d > %d)\n", name, n,
                     static_cast<int>(CAPTURE_COMMAND_SIZE));
            result = -1;
        } else {
            if (pipeline != nullptr) {
                pipeline->producer = {"timeout", "-s", "9", "-k", "5", std::to_string(o->timeout), "tcpdump", "-i",
                                      interfaceName, "-W", "1", "-G", std::to_string(o->duration), "-l"};
                pipeline->producer.insert(pipeline->producer.end(), words.begin(), words.end());
                pipeline->producer.insert(pipeline->producer.end(), {"-w", "-"});
                pipeline->consumer = {"base64", "-w", std::to_string(CAPTURE_LINE_LENGTH)};
            }
            *tcpdumpCommand = line;
            *tcpdumpCommand += redirection;
        }
        n = std::snprintf(line, sizeof line,
                          "timeout -s 9 -k 5 %d iw dev %s set type monitor 2>&1 && timeout -s 9 -k 5 %d ifconfig %s "
                          "up 2>&1",
                          o->timeout, quotedName.c_str(), o->timeout, quotedName.c_str());
        if (n < 0) {
            logPrint(0, "*%s:%d: snprintf failed\n", name, __LINE__);
            result = -1;
        } else if (static_cast<size_t>(n) >= CAPTURE_COMMAND_SIZE) {
            logPrint(0, "*%s: interface monitor set up command too long (length: %d > %d)\n", name, n,
                     static_cast<int>(CAPTURE_COMMAND_SIZE));
            result = -1;
        } else {
            *monitorCommand = line;
        }
    }
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), monitorCommand: %s\n", name, o->testId, monitorCommand->c_str());
    logPrint(LOG_LEVEL_VERBOSE, "%s: (testID: %d), tcpdumpCommand: %s\n", name, o->testId, tcpdumpCommand->c_str());
    return result;
}

// ---- Tool output.

bool phyInfoSupportsMonitor(std::string_view info) {
    bool inModes = false;
    while (!info.empty()) {
        size_t newline = info.find('\n');
        std::string_view line = info.substr(0, newline);
        info.remove_prefix(newline == std::string_view::npos ? info.size() : newline + 1);
        if (!inModes) {
            inModes = line.find("Supported interface modes:") != std::string_view::npos;
            if (!inModes) continue;
        } else if (line.find("Band") != std::string_view::npos) {
            // The section ends at the next line naming a band (that line is still printed).
            return line.find("* monitor") != std::string_view::npos;
        }
        if (line.find("* monitor") != std::string_view::npos) return true;
    }
    return false;
}

std::string interfacePhyName(const char* interfaceName) {
    std::string link = std::string(SYSFS_NET) + interfaceName + "/phy80211";
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    std::string text(target, static_cast<size_t>(n));
    size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

int isInMonitorMode(const char* interfaceName) {
    const char* name = "isInMonitorMode";
    std::string output;
    CommandOptions options;
    options.mergeStderr = true;
    options.timeoutSeconds = TOOL_TIMEOUT_SECONDS;
    int status = runCommand({TOOL_IW, interfaceName, "info"}, options, &output);
    if (status == COMMAND_FAILED || status == COMMAND_TIMED_OUT || status == COMMAND_NOT_FOUND) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command \"iw %s info | grep \\\"type monitor\\\"\"\n",
                 name, __LINE__, interfaceName);
        return 0;
    }
    return output.find("type monitor") != std::string::npos ? 1 : 0;
}

namespace {

// An info or error result with an empty value at the current time; logged on failure.
void sendCaptureMessage(SharedBuffer* outputBuffer, int testID, int agentID, int code, const char* message,
                        const char* caller) {
    if (sendCaptureResult(outputBuffer, testID, agentID, code, message) != 0) {
        logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", caller, __LINE__);
    }
}

bool agentStopping(GlobalThreadState* g, const char* name) {
    int stopping = getAgentStopping(g);
    if (stopping < 0) logPrint(0, "*%s: getGlobalThreadState3 failed\n", name);
    return stopping == 1;
}

// The lines of the open file `fd`, read from its start whatever its offset (the capture
// pipeline shared it): one at a time, the file is never held whole.
struct FileLines {
    int fd = -1;
    off_t offset = 0;
    std::string pending;
    bool ended = false;
    char chunk[16384];
};

// The next line with its line end, as it stands in the file; false at the end of the file
// (or on a read error, logged).
bool nextLine(FileLines* in, std::string* line) {
    for (;;) {
        size_t end = in->pending.find('\n');
        if (end != std::string::npos) {
            line->assign(in->pending, 0, end + 1);
            in->pending.erase(0, end + 1);
            return true;
        }
        if (in->ended) {
            if (in->pending.empty()) return false;
            line->swap(in->pending);
            in->pending.clear();
            return true;
        }
        ssize_t n = pread(in->fd, in->chunk, sizeof in->chunk, in->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) logPrint(errno, "*uploadCaptureFile: read failed");
        if (n <= 0) {
            in->ended = true;
            continue;
        }
        in->offset += n;
        in->pending.append(in->chunk, static_cast<size_t>(n));
    }
}

}  // namespace

int removeCaptureFile(const char* fileName, int file) {
    struct stat own {}, named {};
    if (fstat(file, &own) != 0) return -1;
    if (lstat(fileName, &named) != 0) return errno == ENOENT ? 1 : -1;
    if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return 1;
    return unlink(fileName) == 0 ? 0 : -1;
}

int removeLeftoverCaptureFiles(const char* prefix) {
    const char* name = "removeLeftoverCaptureFiles";
    std::string_view path(prefix);
    size_t slash = path.rfind('/');
    std::string directory(slash == std::string_view::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
    std::string stem(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    stem += '_';
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        if (errno != ENOENT) logPrint(errno, "*removeLeftoverCaptureFiles: opendir failed");
        return 0;
    }
    int removed = 0;
    while (dirent* entry = readdir(listing)) {
        std::string_view file(entry->d_name);
        constexpr std::string_view SUFFIX = ".txt";
        if (file.size() <= stem.size() + SUFFIX.size() || !file.starts_with(stem) || !file.ends_with(SUFFIX)) continue;
        std::string_view stamp = file.substr(stem.size(), file.size() - stem.size() - SUFFIX.size());
        if (stamp.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (unlinkat(dirfd(listing), entry->d_name, 0) != 0) {
            logPrint(errno, "*removeLeftoverCaptureFiles: unlink failed");
            continue;
        }
        ++removed;
        logPrint(0, "%s: removed the capture file \"%s/%s\" left by an earlier run\n", name, directory.c_str(),
                 entry->d_name);
    }
    closedir(listing);
    return removed;
}

int uploadCaptureFile(const captureOptions_t* o, int agentID, SharedBuffer* outputBuffer, GlobalThreadState* g,
                      int file) {
    const char* name = "uploadCaptureFile";
    const char* fileName = o->captureFileName;
    int result = 0;
    char text[512];
    if (agentStopping(g, name)) {
        // The agent is stopping: nothing is sent, the file goes.
    } else if (file < 0) {
        const char* message =
            "ERROR: capture file doesn't exit (nothing to upload). Check the tcpdump command syntax ('Optional cli "
            "parameters')";
        sendCaptureMessage(outputBuffer, o->testId, agentID, CAPTURE_RESULT_COMMAND_ERROR, message, name);
        logPrint(0, "%s: %s\n", name, message);
        result = -1;
    } else {
        struct stat st {};
        if (fstat(file, &st) != 0) {
            logPrint(errno, "*getFileSize: stat failed");
            logPrint(0, "%s: getFileSize failed\n", name);
            st.st_size = 0;
        }
        int64_t size = st.st_size < 0 ? 0 : static_cast<int64_t>(st.st_size);
        std::snprintf(text, sizeof text, "INFO: capture file size: %f MB (base64: %f MB (%lld bytes))",
                      static_cast<double>(size) * RAW_SHARE / MEGA, static_cast<double>(size) / MEGA,
                      static_cast<long long>(size));
        logPrint(0, "%s: %s\n", name, text);
        if (sendTcpdumpResultCommand(outputBuffer, o->testId, agentID, getEpoch(), "", size, CAPTURE_RESULT_OK, "") !=
            0) {
            logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
        }
        if (size == 0) {
            const char* message =
                "INFO: capture file size is 0 bytes (nothing to upload). Check the tcpdump command syntax ('Optional "
                "cli parameters')";
            sendCaptureMessage(outputBuffer, o->testId, agentID, CAPTURE_RESULT_INFO, message, name);
            logPrint(0, "%s: %s\n", name, message);
        } else {
            FileLines in;
            in.fd = file;
            std::string line;
            int64_t bytes = 0;
            int64_t noted = 0;
            long long lines = 0;
            while (nextLine(&in, &line)) {
                bytes += static_cast<int64_t>(line.size());
                if (!line.empty() && line.back() == '\n') line.pop_back();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (sendTcpdumpResultCommand(outputBuffer, o->testId, agentID, getEpoch(), line.c_str(), -1,
                                             CAPTURE_RESULT_OK, "") != 0) {
                    logPrint(0, "*%s:%d: sendTcpdumpResultCommand failed\n", name, __LINE__);
                }
                ++lines;
                if (static_cast<double>(bytes - noted) * RAW_SHARE > CAPTURE_PROGRESS_STEP) {
                    noted = bytes;
                    std::snprintf(text, sizeof text, "INFO: uploaded file size: %f MB (base64: %f)",
                                  static_cast<double>(bytes) * RAW_SHARE / MEGA, static_cast<double>(bytes) / MEGA);
                    logPrint(0, "%s: %s\n", name, text);
                }
                if ((lines - 1) % CAPTURE_UPLOAD_STATE_LINES == 0 && agentStopping(g, name)) {
                    logPrint(0, "%s: the agent is stopping: upload ended after %lld lines\n", name, lines);
                    break;
                }
                waitUnlessStoppingMs(g, name, CAPTURE_UPLOAD_PACING_MS);
            }
            std::snprintf(text, sizeof text, "INFO: finished uploading file size: %f MB (base64: %f (%lld bytes))",
                          static_cast<double>(bytes) * RAW_SHARE / MEGA, static_cast<double>(bytes) / MEGA,
                          static_cast<long long>(bytes));
            logPrint(0, "%s: %s\n", name, text);
        }
    }
    // The name goes only while it still leads to this capture's own file: whatever else
    // stands there now is someone else's.
    int removed = file >= 0 ? removeCaptureFile(fileName, file) : 1;
    if (removed < 0) {
        logPrint(errno, "*uploadCaptureFile: failed to remove capture file");
        logPrint(0, "*%s: failed to remove capture file \"%s\"\n", name, fileName);
        sendCaptureMessage(outputBuffer, o->testId, agentID, CAPTURE_REMOVE_FAILED,
                           "ERROR: failed to remove capture file from disk.", name);
        result = -1;
    } else if (removed > 0 && file >= 0) {
        logPrint(0, "*%s: \"%s\" is no longer the capture file: left in place\n", name, fileName);
    }
    return result;
}

// ---- The capture thread.

namespace {

// The interface to monitor mode and up: "iw dev <if> set type monitor", then, when it
// succeeded, "ifconfig <if> up", each under the run limit. 0, or the code sent.
int setMonitorMode(const char* interfaceName, const captureOptions_t* o, const std::string& monitorLine,
                   SharedBuffer* outputBuffer, int agentID, GlobalThreadState* g) {
    const char* name = "executeTcpdump";
    std::string limit = std::to_string(o->timeout);
    CommandOptions options;
    options.mergeStderr = true;
    options.stop = [g, name] { return agentStopping(g, name); };
    std::string output;
    int status = runCommand({"timeout", "-s", "9", "-k", "5", limit, TOOL_IW, "dev", interfaceName, "set", "type",
                             "monitor"},
                            options, &output);
    if (status == 0) {
        std::string up;
        status = runCommand({"timeout", "-s", "9", "-k", "5", limit, TOOL_IFCONFIG, interfaceName, "up"}, options, &up);
        output += up;
    }
    if (status == COMMAND_STOPPED) {
        logPrint(0, "%s: the agent is stopping: monitor mode not set\n", name);
        return CAPTURE_MONITOR_FAILED;
    }
    std::string shown = lastLine(output);
    if (status == COMMAND_FAILED || status == COMMAND_NOT_FOUND) {
        logPrint(0, "*%s:%d: commandExecuteGetResult failed with command \"%s\" and error \"%s\"\n", name, __LINE__,
                 monitorLine.c_str(), shown.c_str());
        sendCaptureMessage(outputBuffer, o->testId, agentID, CAPTURE_MONITOR_FAILED, shown.c_str(), name);
        return CAPTURE_MONITOR_FAILED;
    }
    if (isInMonitorMode(interfaceName) == 0) {
        logPrint(0, "*%s: isInMonitorMode failed for interface \"%s\"\n", name, interfaceName);
        sendCaptureMessage(outputBuffer, o->testId, agentID, CAPTURE_MONITOR_FAILED,
                           "ERROR: failed to set the interface to minotor mode", name);
        return CAPTURE_MONITOR_FAILED;
    }
    return 0;
}

// Reads what the capture line prints until its end: tcpdump ends itself after the
// duration (at its first packet after it), the run limit ends it at the latest. When
// the agent begins to stop, tcpdump's group is asked to end (SIGTERM, so that it writes
// out what it holds and base64 its last line) and the pipeline is given a few seconds
// to finish. The pipeline is gone on return and withdrawn from `process`.
void waitForCapture(ChildProcess* child, const captureOptions_t* o, GlobalThreadState* g, TcpdumpProcess* process) {
    const char* name = "executeTcpdump";
    uint64_t limit = static_cast<uint64_t>(o->timeout > 0 ? o->timeout : 0) + COMMAND_KILL_GRACE_SECONDS +
                     CAPTURE_END_GRACE_SECONDS;
    uint64_t deadline = getMonotonicMs() + limit * 1000;
    uint64_t stopAt = 0;
    std::string line;
    for (;;) {
        int rc = childReadLine(child, &line, 1);
        if (rc == 1) {
            if (!line.empty()) logPrint(LOG_LEVEL_VERBOSE, "%s: %s\n", name, line.c_str());
            continue;
        }
        if (rc == 0 || rc == COMMAND_FAILED) break;
        uint64_t now = getMonotonicMs();
        if (stopAt == 0 && agentStopping(g, name)) {
            logPrint(0, "%s: the agent is stopping: ending tcpdump\n", name);
            stopAt = now;
            signalSessionProcesses(child->session, SIGTERM, true);
        }
        if (stopAt != 0 && now - stopAt > static_cast<uint64_t>(STOP_FLUSH_SECONDS) * 1000) break;
        if (now > deadline) {
            logPrint(0, "*%s: the capture pipeline outlived its run limit\n", name);
            break;
        }
    }
    if (setTcpdumpSession(process, 0) != 0) logPrint(0, "*%s: setTcpdumpSession failed\n", name);
    if (child->pid >= 0) childWait(child, STOP_FLUSH_SECONDS);
    childRelease(child);
}

// Starts the frequency hopper and the size watchdog; the flags tell which started.
void startHelpers(TcpdumpThreadData* t, pthread_t* hopper, bool* hopperStarted, pthread_t* watchdog,
                  bool* watchdogStarted) {
    const char* name = "executeTcpdump";
    GlobalThreadState* g = t->globalThreadState;
    FrequencyHoppingThreadData* hopping =
        frequencyHoppingThreadDataInit(t->options, t->outputBuffer, t->agentId, t->exitFlag, g);
    if (hopping == nullptr) {
        logPrint(0, "*%s: frequencyHoppingThreadDataInit failed\n", name);
        return;
    }
    if (startCountedThread(g, hopper, executeFrequencyHopping, hopping, "executeFrequencyHopping") != 0) {
        logPrint(0, "*executeTcpdump: frequencyHoppingThread pthread_create failed");
        frequencyHoppingThreadDataDestroy(hopping);
        return;
    }
    *hopperStarted = true;
    TcpdumpThreadData* copy = tcpdumpThreadDataCopy(t);
    if (copy == nullptr) return;
    if (startCountedThread(g, watchdog, monitorTcpdumpFileSize, copy, "monitorTcpdumpFileSize") != 0) {
        logPrint(0, "*executeTcpdump: monitorTcpdumpFileSize pthread_create failed");
        tcpdumpThreadDataDestroy(copy);
        return;
    }
    *watchdogStarted = true;
}

// Creates the capture file that the pipeline writes into. Its directory may be open to
// others: a name that is already there (a planted file or link) is neither used nor
// followed, and the capture fails. The descriptor (open for reading and writing: the
// upload reads the file back through it), or -1 (logged and reported).
int createCaptureFile(const TcpdumpThreadData* t) {
    const char* name = "executeTcpdump";
    const captureOptions_t* o = t->options;
    int fd = open(o->captureFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CAPTURE_FILE_MODE);
    if (fd >= 0) return fd;
    int error = errno;
    logPrint(error, "*executeTcpdump: open failed for capture file %s", o->captureFileName);
    sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_RUN_FAILED, std::strerror(error), name);
    return -1;
}

// Removes the capture file of a capture that did not run and closes it.
void discardCaptureFile(const TcpdumpThreadData* t, int file) {
    if (removeCaptureFile(t->options->captureFileName, file) < 0) {
        logPrint(errno, "*executeTcpdump: failed to remove capture file %s", t->options->captureFileName);
    }
    close(file);
}

// Runs the capture pipeline (`pipeline`; logged and reported as `captureLine`) into a
// new capture file with the helper threads beside it, and joins them once it has ended.
// The interface is in monitor mode and interfaceConfigurationMutex is held. The capture
// file's descriptor once the pipeline was run (the caller uploads and closes it), or -1
// when it was not: a capture file made for it is gone again.
int runCapture(TcpdumpThreadData* t, const std::string& captureLine, const CapturePipeline& pipeline,
               int64_t freeSpace) {
    const char* name = "executeTcpdump";
    const captureOptions_t* o = t->options;
    int file = createCaptureFile(t);
    if (file < 0) return -1;
    ChildThreadExit* exitRecord = childThreadExitInit();
    if (exitRecord == nullptr) {
        logPrint(0, "*%s: childThreadExitInit failed\n", name);
        discardCaptureFile(t, file);
        return -1;
    }
    if (setChildThreadExit(exitRecord, 0) != 0) logPrint(0, "*%s: setChildThreadExit failed\n", name);
    TcpdumpProcess* process = tcpdumpProcessInit();
    if (process == nullptr) {
        childThreadExitDestroy(exitRecord);
        discardCaptureFile(t, file);
        return -1;
    }
    t->exitFlag = exitRecord;
    t->tcpdump = process;
    t->captureFile = file;

    pthread_t hopper{}, watchdog{};
    bool hopperStarted = false, watchdogStarted = false;
    bool ran = false;
    startHelpers(t, &hopper, &hopperStarted, &watchdog, &watchdogStarted);
    if (hopperStarted && watchdogStarted) {
        ran = true;
        double limit = static_cast<double>(freeSpace - CAPTURE_DISK_RESERVE);
        std::vector<char> text(captureLine.size() + 256);
        std::snprintf(text.data(), text.size(),
                      "INFO: launched tcpdump command: '%s' (maximum capture file size %f MB (base64: %f))",
                      captureLine.c_str(), limit * RAW_SHARE / MEGA, limit / MEGA);
        logPrint(0, "%s: %s\n", name, text.data());
        sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_RESULT_INFO, text.data(), name);

        ChildProcess child;
        int started = childStartPipeToFile(&child, pipeline.producer, pipeline.consumer, file);
        if (started != 0 || child.execError != 0) {
            std::string error = std::strerror(child.execError != 0 ? child.execError : errno);
            logPrint(0, "*%s:%d: commandExecuteGetResult failed with command \"%s\" and error \"%s\"\n", name,
                     __LINE__, captureLine.c_str(), error.c_str());
            sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_RUN_FAILED, error.c_str(), name);
            childRelease(&child);
        } else {
            if (setTcpdumpSession(process, child.pid) != 0) logPrint(0, "*%s: setTcpdumpSession failed\n", name);
            waitForCapture(&child, o, t->globalThreadState, process);
        }
    }
    // Every path ends the helpers, and both are gone before the options can go.
    if (setChildThreadExit(exitRecord, 1) != 0) logPrint(0, "*%s: setChildThreadExit failed\n", name);
    if (hopperStarted) pthread_join(hopper, nullptr);
    if (watchdogStarted) pthread_join(watchdog, nullptr);
    t->exitFlag = nullptr;
    t->tcpdump = nullptr;
    t->captureFile = -1;
    tcpdumpProcessDestroy(process);
    childThreadExitDestroy(exitRecord);
    if (ran) return file;
    discardCaptureFile(t, file);
    return -1;
}

}  // namespace

void* executeTcpdump(void* arg) {
    const char* name = "executeTcpdump";
    auto* t = static_cast<TcpdumpThreadData*>(arg);
    const captureOptions_t* o = t->options;
    GlobalThreadState* g = t->globalThreadState;
    char wifi[INTERFACE_NAME_SIZE] = "";
    if (getWiFiInterface(wifi, g) != 0) {
        logPrint(0, "*%s: getWiFiInterface failed\n", name);
        tcpdumpThreadDataDestroy(t);
        return nullptr;
    }
    if (wifi[0] == '\0') {
        logPrint(0, "*%s: WiFi interface not found\n", name);
        sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_RESULT_INTERFACE_NOT_FOUND,
                           "ERROR: WiFi interface not found", name);
        tcpdumpThreadDataDestroy(t);
        return nullptr;
    }

    uint64_t freeBytes = 0;
    if (getPartitionFreeSpace(&freeBytes, CAPTURE_FREE_SPACE_PATH) != 0) {
        logPrint(0, "*%s: getPartitionFreeSpace failed\n", name);
        freeBytes = 0;
    }
    int64_t freeSpace = freeBytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(freeBytes);
    if (freeSpace < CAPTURE_DISK_RESERVE) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "ERROR: tcpdump cant't launch because the free disk space (%f MB, base64: %f MB) is smaller "
                      "than the limit (%f MB, base64: %f MB)",
                      static_cast<double>(freeSpace) * RAW_SHARE / MEGA, static_cast<double>(freeSpace) / MEGA,
                      static_cast<double>(CAPTURE_DISK_RESERVE) * RAW_SHARE / MEGA,
                      static_cast<double>(CAPTURE_DISK_RESERVE) / MEGA);
        sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_RESULT_DISK_LIMIT, text, name);
        logPrint(0, "*%s: %s\n", name, text);
        tcpdumpThreadDataDestroy(t);
        return nullptr;
    }

    std::string monitorLine, captureLine;
    CapturePipeline pipeline;
    if (setTcpdumpCommand(&monitorLine, &captureLine, wifi, o, &pipeline) != 0) {
        logPrint(0, "*%s: setTcpdumpCommand failed\n", name);
        sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_SET_COMMAND_FAILED,
                           "ERROR: failed to set the tcpdump command", name);
        tcpdumpThreadDataDestroy(t);
        return nullptr;
    }

    constexpr LockTexts TEXTS = {LockLog::ErrorNumber, "*executeTcpdump: pthread_mutex_lock failed",
                                 "*executeTcpdump: pthread_mutex_unlock failed"};
    int file = -1;  // the capture file, once the capture ran
    // A configuration change may hold the interface for long: the wait ends at a stop,
    // and once the agent is stopping nothing of the capture begins.
    auto stopping = [g, name] { return agentStopping(g, name); };
    LockGuard configuration(&g->interfaceConfigurationMutex, stopping, name, __LINE__, TEXTS);
    if (!configuration.held()) {
        if (configuration.stopped()) logPrint(0, "%s: the agent is stopping: the capture does not begin\n", name);
        tcpdumpThreadDataDestroy(t);
        return nullptr;
    }
    if (commandInterfaceStop(wifi, g) != 0) {
        logPrint(0, "*%s: commandInterfaceStop failed on interface \"%s\"\n", name, wifi);
    } else if (stopping()) {
        logPrint(0, "%s: the agent is stopping: no monitor mode is set\n", name);
    } else if (setMonitorMode(wifi, o, monitorLine, t->outputBuffer, t->agentId, g) == 0) {
        if (stopping()) {
            logPrint(0, "%s: the agent is stopping: tcpdump is not launched\n", name);
        } else {
            file = runCapture(t, captureLine, pipeline, freeSpace);
        }
    }
    configuration.unlock();

    // The tests paused for this exclusive test go on.
    if (setGlobalTestStatePauseAll(g, STATE_RESUME) != 0) logPrint(0, "*%s: setGlobalTestStatePauseAll failed\n", name);
    if (uploadCaptureFile(o, t->agentId, t->outputBuffer, g, file) != 0) {
        logPrint(0, "*%s: uploadFile failed\n", name);
        sendCaptureMessage(t->outputBuffer, o->testId, t->agentId, CAPTURE_UPLOAD_FAILED,
                           "ERROR: failed to upload the capture file", name);
    }
    if (file >= 0) close(file);
    tcpdumpThreadDataDestroy(t);
    return nullptr;
}

// ---- The executor.

namespace {

// The WiFi interface's phy lists monitor among its interface modes. True also when the
// phy could not be asked (the check is then skipped).
bool supportsMonitorMode(const char* interfaceName) {
    const char* name = "executeCapture";
    if (interfaceName[0] == '\0') return false;
    std::string phy = interfacePhyName(interfaceName);
    std::string output;
    CommandOptions options;
    options.timeoutSeconds = TOOL_TIMEOUT_SECONDS;
    int status = runCommand({TOOL_IW, "phy", phy, "info"}, options, &output);
    if (status == COMMAND_FAILED || status == COMMAND_TIMED_OUT || status == COMMAND_NOT_FOUND) {
        logPrint(0,
                 "*%s:%d: commandExecuteGetResult failed with command \"iw phy \\\"$(basename \\\"$(readlink "
                 "/sys/class/net/%s/phy80211)\\\")\\\" info | awk '/Supported interface modes:/,/Band/ { print }' | "
                 "grep '\\\\* monitor'\"\n",
                 name, __LINE__, interfaceName);
        return true;
    }
    return phyInfoSupportsMonitor(output);
}

// The channels asked for, "%d" each and separated by ",", up to the first empty slot.
std::string channelList(const captureOptions_t* o) {
    std::string list;
    for (int i = 0; i < CAPTURE_CHANNELS && o->channels[i] >= 1; ++i) {
        // Appended, not "," + std::to_string: GCC 12 at -O3 warns falsely (-Wrestrict, bug 105651).
        std::string item = list.empty() ? "" : ",";
        item += std::to_string(o->channels[i]);
        if (list.size() + item.size() >= CHANNEL_LIST_SIZE) break;
        list += item;
    }
    return list;
}

// The capture itself under captureMutex, in a thread of its own that is joined.
// False when releasing the mutex failed.
bool captureUnderMutex(TestThreadData* data, captureOptions_t* o, int agentID) {
    const char* name = "executeCapture";
    GlobalThreadState* g = data->globalThreadState;
    if (getTestState(data->node) < 0) logPrint(0, "*%s: getTestState failed\n", name);
    // One capture records at a time: a capture waiting for another gives its wait up at
    // a stop, the shutdown's beginning included, and begins nothing then.
    LockGuard capture(&g->captureMutex, [g, name] { return agentStopping(g, name); }, name, __LINE__);
    if (!capture.held()) {
        if (capture.stopped()) logPrint(0, "%s: the agent is stopping: the capture does not begin\n", name);
        return true;
    }
    TcpdumpThreadData* t = tcpdumpThreadDataInit(o, data->outputBuffer, agentID, g);
    if (t == nullptr) {
        logPrint(0, "*%s: tcpdumpThreadDataInit failed\n", name);
    } else {
        pthread_t thread;
        int rc = startNamedThread(&thread, executeTcpdump, t, "executeTcpdump");
        if (rc != 0) {
            logPrint(rc, "*executeCapture: tcpdumpThread pthread_create failed");
            tcpdumpThreadDataDestroy(t);
        } else {
            pthread_join(thread, nullptr);
        }
    }
    capture.setLine(__LINE__);
    return capture.unlock() == 0;
}

}  // namespace

int executeCapture(TestThreadData* data) {
    const char* name = "executeCapture";
    GlobalThreadState* g = data->globalThreadState;
    ExecutorCycle cycle = executorCycleBegin(data, name, TEST_TYPE_CAPTURE);
    if (getGlobalThreadState(g) < 0) logPrint(0, "*%s: getGlobalThreadState failed\n", name);
    bool stopping = getAgentStopping(g) == 1;

    auto* o = static_cast<captureOptions_t*>(std::calloc(1, sizeof(captureOptions_t)));
    if (o == nullptr) {
        logPrint(0, "executeCapture: malloc failed");
        exitOnFailure(name, __LINE__);
    }
    bool invalid = (data->testJson != nullptr ? getCaptureOptionsOf(o, data->testJson, interfaceSupports6GHz)
                                              : getCaptureOptions(o, data->testJsonString)) != 0;
    if (invalid) logPrint(0, "*%s: getCaptureOptions failed\n", name);

    if (setTestState(data->node, STATE_RUNNING) != 0) {
        logPrint(0, "*%s: setTestState failed\n", name);
    } else {
        cycle.lastReportedState = STATE_RUNNING;
        if (sendStateCommand(data->outputBuffer, TEST_TYPE_CAPTURE, cycle.testID, STATE_RUNNING, cycle.agentID, o) !=
            0) {
            logPrint(0, "*%s: sendStateCommand failed\n", name);
        }
    }

    int refused = 0;
    const char* message = nullptr;
    if (invalid) {
        refused = CAPTURE_RESULT_OPTIONS_INVALID;
        message = "ERROR: Capture options invalid";
    } else {
        uint8_t control = 0;
        if (isWiFiControlInterface(&control, g) != 0) {
            logPrint(0, "*%s: isWiFiControlInterface failed\n", name);
            control = 0;
        }
        char wifi[INTERFACE_NAME_SIZE] = "";
        if (control != 0) {
            refused = CAPTURE_WIFI_ONLY_AGENT;
            message = "ERROR: WiFi only agent, capture can't start";
        } else if (getWiFiInterface(wifi, g) != 0) {
            logPrint(0, "*%s: getWiFiInterface failed\n", name);
        } else if (!supportsMonitorMode(wifi)) {
            refused = CAPTURE_NO_MONITOR_MODE;
            message = "ERROR: Interface doesn't support monitor mode";
        }
    }
    int result = 0;
    if (refused != 0) {
        sendCaptureMessage(data->outputBuffer, o->testId, cycle.agentID, refused, message, name);
        logPrint(0, "*%s: %s\n", name, message);
    } else {
        executorAttachOptions(&cycle, o);
        std::string channels = channelList(o);
        if (o->channels[0] < 1) {
            message = "ERROR: No capture frequencies/channels received";
            sendCaptureMessage(data->outputBuffer, o->testId, cycle.agentID, CAPTURE_NO_CHANNELS, message, name);
            logPrint(0, "*%s: %s\n", name, message);
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s: Capture frequencies empty (id: %d, duration: %d, channel width: %d, hopping interval: %d, "
                     "channels: %s). Exiting...\n",
                     name, o->testId, o->duration, o->channelWidth, o->hoppingInterval, channels.c_str());
        } else {
            logPrint(LOG_LEVEL_VERBOSE,
                     "%s: Capture started: id: %d, duration: %d, channel width: %d, hopping interval: %d, channels: "
                     "%s\n",
                     name, o->testId, o->duration, o->channelWidth, o->hoppingInterval, channels.c_str());
            if (!stopping && !captureUnderMutex(data, o, cycle.agentID)) result = -1;
        }
    }
    cycle.options = o;
    void* record = executorEnd(&cycle);
    freeCaptureOptions(static_cast<captureOptions_t*>(record));
    return result;
}
