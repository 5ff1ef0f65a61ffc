#pragma once

#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;

struct WatchdogFileThreadData {
    char environment[30];
    GlobalThreadState* globalThreadState;
};

struct DetectDeviceThreadData {
    SharedBuffer* inputBuffer;  // handed over by main, not used
    char environment[30];
    GlobalThreadState* globalThreadState;
};

WatchdogFileThreadData* watchdogFileThreadDataInit(const char* environment, GlobalThreadState* globalThreadState);
DetectDeviceThreadData* detectDeviceThreadDataInit(SharedBuffer* inputBuffer, const char* environment,
                                                   GlobalThreadState* globalThreadState);

// ---- The watchdog file.

// Seconds between two rewrites of the watchdog file, and between two device polls.
constexpr int WATCHDOG_TURN_SECONDS = 10;
constexpr int DETECT_TURN_SECONDS = 10;

// The watchdog file of `environment`.
const char* watchdogFilePath(const char* environment);
// Replaces the file's content by "<epoch>\n"; when no space is left for a new file, the
// stamp is overwritten in place. 0, or 1 (logged).
int writeWatchdogFile(const char* path, uint64_t epoch);

enum class DutyTurn;
// Rewrites the watchdog file every 10 s on the duty grid: the duty's record made from
// `data` (which it frees), its turn and its end.
void* watchdogFileDutyInit(WatchdogFileThreadData* data);
DutyTurn watchdogFileTurn(void* duty);
void watchdogFileEnd(void* duty);

// ---- Device-triggered resets.

// The device code of a detect program's answer: the first character of its last line
// ('0' none, '1' a mouse, '2' USB storage); 0 for an empty answer.
char deviceCode(const char* answer);

// What detectDevice remembers between polls.
struct DetectDeviceState {
    int mouseCount;   // consecutive polls that saw a mouse (stops counting past the seventh)
    bool deviceSeen;  // a device acted since the last "0"
};

// The resets a detected device asks for; the real ones unless a test puts in its own.
struct DeviceResetOperations {
    int (*setInterfaces2DHCP)(const char* environment, GlobalThreadState* globalThreadState);
    int (*resetWiFiInformation)(GlobalThreadState* globalThreadState);
    int (*resetWiredDot1xInformation)(GlobalThreadState* globalThreadState);
    int (*resetServerInformationFile)(const char* path);
    int (*resetCredentials)();
};
extern const DeviceResetOperations DEVICE_RESETS;

struct DetectDeviceContext {
    const char* environment;
    const char* infoFile;  // the agent configuration file to reset; null when none exists
    GlobalThreadState* globalThreadState;
    const DeviceResetOperations* operations;
};

// One poll's answer applied: the mouse resets the interfaces at its first poll and the
// WiFi and wired files at its seventh; USB storage resets the device once per insertion;
// "0" forgets the device.
void detectDeviceStep(DetectDeviceState* state, char code, const DetectDeviceContext& context);

// The agent configuration file a USB reset rewrites for `environment`, or null.
const char* resetInfoFilePath(const char* environment);

// Polls for a device plugged in for a reset every 10 s on the duty grid: the duty's
// record made from `data` (which it frees), its turn (which asks for a poll when a
// detect script or program is there), the poll (its long work: the detect program runs)
// and its end.
void* detectDeviceDutyInit(DetectDeviceThreadData* data);
DutyTurn detectDeviceTurn(void* duty);
void detectDevicePoll(void* duty);
void detectDeviceEnd(void* duty);

// Replaces the agent configuration file `path` by the not-linked marker: 0, 1 when the
// marker could not be written, -1 when the file could not be opened or closed.
int resetServerInformationFile(const char* path);

// The files resetCredentials works on.
struct CredentialFiles {
    const char* authorizedKeys[2];  // each rewritten to the support key when it exists
    const char* caFiles[2];         // removed
};
extern const CredentialFiles CREDENTIAL_FILES;

// Gives support access back to the build's key and removes the server's CA files:
// 0, 1 when a key file could not be written, -1 when a file could not be opened, closed
// or removed. Every step is tried even when one failed: a key file that cannot be
// reached (as one behind a link root did not make) leaves the other key file and the CA
// files to their reset.
int resetCredentials();
int resetCredentialFiles(const CredentialFiles& files, const char* supportKey);

// The support-access key the build carries.
const char* supportAccessKey();

// ---- Reboot.

constexpr long REBOOT_UPTIME_MIN_SECONDS = 120;

// Reboots the device: -1 when the agent is not root, else 0 (also when it booted less
// than two minutes ago or no attempt could start the reboot).
int rebootAgent(const char* callerName);

// Reboots the device on the server's restart command; its argument is the global state
// record itself. A detached thread counted by its creator.
void* restartClient(void* arg);
