#pragma once

// The WiFi packet capture test: the agent's WiFi interface is stopped, switched to
// monitor mode and brought up again; tcpdump records on it for the test's duration,
// its raw capture encoded on the fly by base64 into a capture file under
// /var/log/quorvia/, while a hopping thread tunes the interface over the frequencies
// asked for and a watchdog keeps the file within the free disk space. The file is then
// uploaded as a series of results (1311), one per base64 line, and removed. One capture
// runs at a time (captureMutex); the interface stays in monitor mode afterwards.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/capture_threads.h"
#include "tests/test_options.h"

struct GlobalThreadState;
struct SharedBuffer;
struct TestThreadData;

inline constexpr const char* CAPTURE_FILE_PREFIX = "/var/log/quorvia/capture";
// Only the agent reads the capture file.
inline constexpr unsigned CAPTURE_FILE_MODE = 0600;
constexpr size_t CAPTURE_COMMAND_SIZE = 512;       // a command line and its terminator
constexpr int CAPTURE_LINE_LENGTH = 8192;          // characters of one base64 line of the file
constexpr int CAPTURE_TIMEOUT_EXTRA = 20;          // seconds the run limit adds to the duration
constexpr int CAPTURE_UPLOAD_PACING_MS = 20;       // between two data results
constexpr int CAPTURE_UPLOAD_STATE_LINES = 50;     // data results between two looks at the agent's state

// Result codes of the capture test besides those of tests/capture_threads.h.
constexpr int CAPTURE_RESULT_OK = 1000;
constexpr int CAPTURE_NO_MONITOR_MODE = 1085;
constexpr int CAPTURE_NO_CHANNELS = 1087;
constexpr int CAPTURE_WIFI_ONLY_AGENT = 1088;
constexpr int CAPTURE_REMOVE_FAILED = 1090;
constexpr int CAPTURE_UPLOAD_FAILED = 1092;
constexpr int CAPTURE_RUN_FAILED = 1093;
constexpr int CAPTURE_MONITOR_FAILED = 1094;
constexpr int CAPTURE_SET_COMMAND_FAILED = 1095;

// The executor of test type 10; 0, or -1 when releasing captureMutex failed.
int executeCapture(TestThreadData* data);

// The capture thread (its TcpdumpThreadData is freed here): the interface to monitor
// mode under interfaceConfigurationMutex, tcpdump with the frequency hopper and the size
// watchdog beside it (both joined once tcpdump has ended), then the upload. Returns null.
void* executeTcpdump(void* arg);

// ---- Options.

// Defaults, and the capture file's name from the time in milliseconds.
void initializeCaptureOptions(captureOptions_t* options);
// Fills `options` (defaults first) from a test command. 0, or 1 when the text is not a
// JSON object, "cli_options" cannot be copied or is refused (captureOptionsAccepted),
// or the test id is negative. Asks interfaceSupports6GHz once per array met.
int getCaptureOptions(captureOptions_t* options, const char* testJsonString);
// The same from the parsed command; `supports6GHz` answers as interfaceSupports6GHz.
int getCaptureOptionsOf(captureOptions_t* options, const json_t* command, int (*supports6GHz)(uint8_t* flag));
// Frees the extra options text and the record; null is ignored.
void freeCaptureOptions(captureOptions_t* options);

// The frequency in MHz of an IEEE 802.11 channel number: 0, or 1 for a number that is
// no channel (1-13 and 14 are 2.4 GHz, 36-64, 100-144 and 149-165 5 GHz, 17-145 and
// 169-233 6 GHz, the last two in steps of four).
int getFrequencyFromChannel(int channel, int* frequency);

// Sets *flag when "iw list" names "Band 4" (6 GHz). 0, or -2 when iw could not be run
// (*flag stays 0).
int interfaceSupports6GHz(uint8_t* flag);

// The words of "cli_options": split on blanks and tabs. False when the text holds a
// character a shell would act on (; ` $ quotes, control characters) or a word asks
// for what the capture decides itself: an output, rotation, input or file-list option
// (-z -Z -w -W -G -C -r -F -V) or another interface (-i), also inside a group of short
// options or as a long option. `words` then holds what was read up to the refusal.
bool captureOptionsAccepted(std::string_view text, std::vector<std::string>* words);

// ---- Command lines.

// The capture line as it runs: tcpdump under the run limit (`producer`), its output
// through base64 (`consumer`) into the capture file.
struct CapturePipeline {
    std::vector<std::string> producer;
    std::vector<std::string> consumer;
};

// Writes the monitor line (the interface to monitor mode, then up) and the capture
// line (tcpdump under the run limit, its output through base64 into the capture file)
// with every outside value single-quoted, and into `pipeline` (when given) the capture
// line's two programs with their arguments. 0, or -1 without an interface name, with
// extra options that are refused or a line of 512 characters or more.
int setTcpdumpCommand(std::string* monitorCommand, std::string* tcpdumpCommand, const char* interfaceName,
                      const captureOptions_t* options, CapturePipeline* pipeline = nullptr);

// ---- Tool output.

// 1 when "iw <interface> info" prints "type monitor", else 0 (failures logged, 0).
int isInMonitorMode(const char* interfaceName);
// The interface modes section of "iw phy <phy> info" (from "Supported interface
// modes:" up to the next line naming "Band") lists "* monitor".
bool phyInfoSupportsMonitor(std::string_view info);
// The phy of an interface from its sysfs "phy80211" link ("" when there is none).
std::string interfacePhyName(const char* interfaceName);

// ---- Results (sendTcpdumpResultCommand, tests/capture_threads.h).

// Sends the capture file (metadata, then one data result per line, paced) and removes
// it. 0, or -1 when there was no file, it could not be read or not be removed. When the
// agent is stopping nothing is sent, or the upload ends at the next look at its state.
// The file is reached through `file`, the descriptor that created it and that the
// caller closes afterwards (-1: the capture did not run, there is no file): it is sized
// and read from its start through it, and its name is removed only while the name still
// leads to it. Whatever else stands at the name is neither sent nor removed.
int uploadCaptureFile(const captureOptions_t* options, int agentID, SharedBuffer* outputBuffer,
                      GlobalThreadState* globalThreadState, int file);

// Removes `fileName` when it still names the open file `file` (same device and inode):
// 0 removed, 1 something else or nothing stands there (left alone), -1 failed (errno).
int removeCaptureFile(const char* fileName, int file);

// At start: removes the capture files ("<prefix>_<digits>.txt") that an earlier run of
// the agent left, one line logged for each. A tool of that run still writing to one
// writes to a removed file, whose space returns when the tool ends. Returns how many
// were removed.
int removeLeftoverCaptureFiles(const char* prefix = CAPTURE_FILE_PREFIX);
