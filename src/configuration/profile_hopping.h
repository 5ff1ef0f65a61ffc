#pragma once

// WiFi profile hopping: the hopping thread applies the stored configure command of the
// WiFi interface and switches the interface between the profiles of its hopping group
// on the UTC clock, pausing the tests bound to a hopping profile around each switch.
// The wireless supplicant reads FILE_WPA_SUPPLICANT_CONF, a link to
// /run/wpa_supplicant.conf, itself a link to the active profile file.

#include <cstdint>
#include <string>
#include <string_view>

struct AccessPointOptions;
struct ConfigurationOptions;
struct GlobalThreadState;
struct HopInterfaceThreadData;
struct TestStateList;
struct WiFiHoppingGroupOptions;

// The link the supplicant's profile file points at while hopping.
inline constexpr const char* FILE_WPA_SUPPLICANT_RUN_LINK = "/run/wpa_supplicant.conf";
// Present while the operating system is being upgraded: hopping holds.
inline constexpr const char* FILE_OS_UPGRADE_ONGOING = "/usr/local/quorvia/os_upgrade_ongoing";
// The stored command (timestamp and group version) for which a reboot was asked.
inline constexpr const char* FILE_WIFI_HOPPING_REBOOT = "/usr/local/quorvia/wifi_hopping_reboot.txt";

// Seconds between two turns of the hopping thread, and the waits of the test handshake.
constexpr int HOP_TURN_SECONDS = 5;
constexpr int HOP_HANDSHAKE_SETTLE_SECONDS = 15;
constexpr int HOP_POLL_SECONDS = 5;
constexpr int HOP_PAUSE_POLLS = 24;
constexpr int HOP_RESUME_POLLS = 5;

// What the hopping logic asks of the system: the clock and its waits, the interface and
// the reboot. Unit tests put in their own; nullptr restores the real ones.
struct HoppingPlatform {
    uint64_t (*nowMilliseconds)();  // getEpoch
    // Waits `seconds`; true when the threads are asked to stop (the wait then ends early).
    bool (*wait)(GlobalThreadState* globalThreadState, int seconds);
    int (*interfaceStop)(const char* name, GlobalThreadState* globalThreadState);
    int (*interfaceStart)(const char* name, GlobalThreadState* globalThreadState);
    int (*reboot)(const char* callerName);
    // 1 when an interface of exactly that name is among the detected ones, else 0.
    int (*interfaceExists)(const char* name);
    int (*configure)(const ConfigurationOptions* options, const char* environment);
    // The configured addressing of an interface (the interfaces file and the system).
    int (*dhcp)(int* dhcp, const char* name);
    int (*address)(char* ip, const char* name);
    int (*netmask)(char* netmask, const char* name);
    int (*gateway)(char* gateway, const char* name, int dhcp, int family);
    int (*dnsServers)(char* dns1, char* dns2, const char* name);
};

const HoppingPlatform& hoppingPlatform();
void setHoppingPlatform(const HoppingPlatform* platform);

// The thread's record: environment, test list and global state; nullptr (logged) when
// it cannot be allocated.
HopInterfaceThreadData* hopInterfaceThreadDataInit(const char* environment, TestStateList* testStateList,
                                                   GlobalThreadState* globalThreadState);

// The profile index active now: the UTC minute of the day divided by the interval,
// modulo the count; 0 when the interval or the count is below 1.
int getActiveProfile(int intervalMinutes, int profileCount);
// For a one-profile group with an interval of at least 1 minute: (minute of the day /
// interval) & 1, so that the profile is applied again once per interval; else -1.
int getSingleProfilePhase(int intervalMinutes, int profileCount);
// The id in slot `index`, -1 when the index is outside 0 to 5 or the slot is empty.
int getActiveProfileId(const WiFiHoppingGroupOptions* group, int index);

// 1 when the live supplicant file disagrees with the access-point settings of the
// group's profile at `activeIndex` (BSSID, band, channel frequency), else 0.
int accessPointUpdate(const ConfigurationOptions* options, int activeIndex);
// The same test of one profile's access-point settings against the text of a live
// supplicant file. Only lines that start with their key count: the band from the
// "freq_list=" line before "network={", the BSSID and the channel from the first block.
int accessPointTextUpdate(const AccessPointOptions* accessPoint, std::string_view liveFile);
// 1 when the configured addressing of the record's interface disagrees with its
// IP settings, else 0.
int IPSettingsUpdate(const ConfigurationOptions* options);
// Both tests: *changed when either found a difference, *ipChanged for the addressing.
void profileUpdate(const ConfigurationOptions* options, int activeIndex, int* changed, int* ipChanged);

// Points /run/wpa_supplicant.conf at the profile file of `index` (replaced in one
// rename) and makes FILE_WPA_SUPPLICANT_CONF a link to it. 0, or 1 on any failure.
int linkProfile(int index);

// The test handshake around a hop: every test bound to a hopping profile is asked to
// pause, then the tests of the new profile to resume; each waits for the answers.
// 0, or -1 when a lock or a node accessor failed.
int pauseHoppingProfileTestsAll(TestStateList* testStateList, GlobalThreadState* globalThreadState);
int resumeHoppingProfileTests(TestStateList* testStateList, int newActiveProfileId,
                              GlobalThreadState* globalThreadState);

// The applied state of the hopping thread.
struct AppliedHop {
    uint64_t version = 0;
    int groupId = -1;
    int index = -1;
    int profileId = -1;
    int phase = -1;
    // The stored command whose reboot was due but could not be recorded: its hop
    // started the interface instead, and its addressing is no reason to hop again.
    std::string unkeptRebootKey;
};

// The start-up pass: applies the stored command when there is one and returns the
// state it reached (the initial one without a stored command).
AppliedHop hopStartUp(const char* environment, GlobalThreadState* globalThreadState);
// One turn after the upgrade check: loads the stored command and hops when the group,
// the profile due or the live settings call for it. True when it hopped.
bool hopTurn(AppliedHop* applied, const char* environment, TestStateList* testStateList,
             GlobalThreadState* globalThreadState);
// The look of a turn: loads the stored command and tells whether the group, the profile
// due or the live settings call for a hop; then *options (which the caller frees) and
// *ipChanged are the hop's.
bool hopDue(AppliedHop* applied, ConfigurationOptions** options, bool* ipChanged,
            GlobalThreadState* globalThreadState);
// Whether the upgrade marker holds hopping, logging the pause when it first holds and the
// resumption when it no longer holds after a pause (`paused` carries that between looks).
bool upgradeHoldsHopping(bool* paused);
// Holds while the upgrade marker exists; true when the threads must stop.
bool holdDuringUpgrade(GlobalThreadState* globalThreadState);

enum class DutyTurn;
// Hopping every HOP_TURN_SECONDS on the duty grid: the duty's record made from `data`
// (which it frees), its turn (the upgrade check and hopDue; the first turn asks for the
// start-up pass), the long work (the start-up pass and first turn, or the hop that is
// due) and its end (which frees the record).
void* hopInterfaceDutyInit(HopInterfaceThreadData* data);
DutyTurn hopInterfaceTurn(void* duty);
void hopInterfaceWork(void* duty);
void hopInterfaceEnd(void* duty);
