#pragma once

// Access-point scans: on the server's request the WiFi interface scans the air with
// iwlist (iw when that fails) and the access points it heard go to the server as one
// table (1320), strongest first. The time of the last scan is kept in the global state
// so that the WiFi watchers can ignore what a scan does to the link.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t WIFI_JSON_SIZE = 32768;

constexpr size_t AP_SSID_SIZE = 64;
constexpr size_t AP_BSSID_SIZE = 19;
constexpr size_t AP_QUALITY_SIZE = 9;
constexpr size_t SCAN_LINE_SIZE = 512;          // a longer output line is read in pieces
constexpr int SCAN_CELLS_MAX = 300;             // cells read from one scan
constexpr int SCAN_TABLE_ROWS_MAX = 100;        // rows after the header
constexpr int SCAN_COMMAND_SECONDS = 60;        // run limit of the scan tools
constexpr uint64_t SCAN_TIMED_OUT_SECONDS = 58; // a longer scan gets a "Scan timed out!" row
constexpr uint64_t SCAN_GUARD_MILLISECONDS = 60000;

// Scan statuses.
constexpr int SCAN_OK = 0;
constexpr int SCAN_FAILED = 1;
constexpr int SCAN_ABORTED = 2;
constexpr int SCAN_NOT_SUPPORTED = 3;
constexpr int SCAN_COMMAND_NOT_FOUND = 4;
constexpr int SCAN_RESOURCE_UNAVAILABLE = 5;
constexpr int SCAN_READ_FAILED = 6;
constexpr int SCAN_NO_DEVICE = 7;
constexpr int SCAN_DEVICE_BUSY = 8;
constexpr int SCAN_NO_RESULTS = 9;
constexpr int SCAN_STOPPED = 10;  // the agent began to stop: the scan ended (or never began), no table

// The record of one access-point scan request (code 20), made by the router, freed by
// the thread.
struct WifiAccessPointsThreadData {
    SharedBuffer* outputBuffer;
    char wifiJsonString[WIFI_JSON_SIZE];
    GlobalThreadState* globalThreadState;
};

// One access point heard; the list is ordered by descending signal level.
struct ApInfo {
    double frequency;     // GHz
    int32_t channel;      // 0 when unknown
    double signalLevel;   // dBm
    char ssid[AP_SSID_SIZE];
    char bssid[AP_BSSID_SIZE];
    char quality[AP_QUALITY_SIZE];
    ApInfo* next;
};

WifiAccessPointsThreadData* wifiAccessPointsThreadDataInit(SharedBuffer* outputBuffer, const char* wifiJsonString,
                                                           GlobalThreadState* globalThreadState);
// Scans for access points and reports them; a detached thread counted by its creator.
void* wifiAccessPoints(void* arg);

// The interface to scan ("key") of a request into a new text the caller frees. 0, or 1
// when the text is not a JSON object or has no string "key".
int getWifiAccessPointsOptions(char** key, const char* wifiJsonString);

// One scan of interface `name` with iwlist (with iw): the status; `table` receives the
// table text whenever the scan started.
int parseIwlistScan(std::string* table, const char* name, GlobalThreadState* globalThreadState);
int parseIwlistScanIW(std::string* table, const char* name, GlobalThreadState* globalThreadState);

// Puts a new node before the first one whose signal level is lower than or equal to its
// own; returns the new head, or nullptr when the node cannot be allocated (the list is
// left as it was).
ApInfo* insertApInfoList(ApInfo* list, const char* ssid, const char* bssid, const char* quality,
                         double signalLevel, double frequency, int32_t channel);
void freeApInfoList(ApInfo* list);

// 0 when interface `name` is up or was brought up, -1 otherwise.
int isInterfaceUp(const char* name);

// *guard: true while less than a minute has passed since the last scan started (a scan
// in progress is waited for). 0, or -1 on a lock failure.
int getScanCommandGuard(bool* guard, GlobalThreadState* globalThreadState);

// Queues the access-point message with `table` (nullptr: "access_points":null). 0 also
// when the agent UID is negative (nothing sent), 1 on failure.
int sendWifiAccessPoints(SharedBuffer* outputBuffer, int agentUID, const char* table);

// ---- The tools' output, as a pure reader.

enum class ScanTool { Iwlist, Iw };

struct ScanCell {
    bool open = false;
    bool associated = false;
    double frequency = 0;
    int32_t channel = 0;
    double signalLevel = 0;
    char ssid[AP_SSID_SIZE] = "";
    char bssid[AP_BSSID_SIZE] = "";
    char quality[AP_QUALITY_SIZE] = "";
};

struct ScanReader {
    ScanTool tool = ScanTool::Iwlist;
    bool percentageModel = false;  // iwlist: a level without "dBm" is a percentage
    std::string interfaceName;     // for the log
    std::string command;           // for the log
    int status = SCAN_OK;
    int cells = 0;
    bool done = false;             // the cell limit was reached
    ScanCell cell;
    ApInfo* list = nullptr;
};

void scanReaderInit(ScanReader* reader, ScanTool tool, bool percentageModel, const char* interfaceName,
                    const char* command);
// Reads one output line (without its line feed); false once reading must stop.
bool scanReadLine(ScanReader* reader, std::string_view line);
// Closes the open cell at the end of the output.
void scanReaderFinish(ScanReader* reader);
// The table text: header, a "Scan timed out!" row, a status row, then the list.
std::string scanTable(ScanTool tool, int status, bool timedOut, const ApInfo* list);
// The status row's text of a status.
const char* scanStatusText(ScanTool tool, int status);

// ---- What the scan runs, replaceable for tests.

// Runs argv (stderr joined to the output, at most `timeoutSeconds`, ended sooner when
// `stop` asks), handing each line to `onLine` until it returns false. The exit status
// or a negative COMMAND_* code (COMMAND_STOPPED after a stop).
using ScanLineRunner = int (*)(const std::vector<std::string>& argv, int timeoutSeconds, const StopCheck& stop,
                               const std::function<bool(std::string_view)>& onLine);
// The real runner: the tool's whole run, reading included, is bounded by
// `timeoutSeconds` on the monotonic clock and asks `stop` at least once a second; a run
// cut short ends the tool's process group.
int runScanLines(const std::vector<std::string>& argv, int timeoutSeconds, const StopCheck& stop,
                 const std::function<bool(std::string_view)>& onLine);
// nullptr puts the real runner back.
void setScanLineRunner(ScanLineRunner runner);
