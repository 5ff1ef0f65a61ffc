#pragma once

#include <pthread.h>
#include <sys/sysinfo.h>

#include <cstddef>
#include <cstdint>

#include "core/performance_metrics.h"
#include "interfaces/wifi_link.h"

enum class DutyTurn;

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

// Seconds of silence from the server, while the socket is open, that end the link.
constexpr int SERVER_HEARTBEAT_LIMIT_SECONDS = 10;
// Seconds between two heartbeats (after the gathering of their figures).
constexpr int HEARTBEAT_PERIOD_SECONDS = 2;
// Heartbeats in a row with an unchanged byte count after which a WiFi link is restarted.
constexpr int HEARTBEAT_STALL_LIMIT = 10;
// Shortest time between two restarts of a stalled WiFi link (and after the thread starts).
constexpr uint64_t HEARTBEAT_RESET_INTERVAL_MS = 1800000;
// Room for one interface object of the heartbeat.
constexpr size_t HEARTBEAT_INTERFACE_TEXT_SIZE = 500;

// The server-silence watchdog's record. main keeps it to reset the counter and frees it
// only after the duty grid has ended.
struct ServerHeartbeatData {
    GlobalThreadState* globalThreadState;
    int seconds;
    pthread_mutex_t mutex;
    uint64_t link;    // the link the count belongs to (serverHeartbeatNewLink)
    bool linkEnded;   // the count reached the limit and ended that link
    int64_t silenceSince;  // monotonic nanoseconds of the last reset (the watchdog's deadline)
};

// A new link to the server begins: its silence count starts at 0, whatever the
// watchdog's turns saw of the gap since the last one. Called before the transport marks
// the new link's socket open.
void serverHeartbeatNewLink();

ServerHeartbeatData* serverHeartbeatDataInit(GlobalThreadState* globalThreadState);
void serverHeartbeatDataDestroy(ServerHeartbeatData* data);
int resetServerHeartbeatTimer(ServerHeartbeatData* data);
// The server-silence watchdog as a duty of the grid, once a second, `arg` being the
// record (which stays main's).
DutyTurn serverHeartbeatDutyTurn(void* arg);
void serverHeartbeatDutyEnd(void* arg);

// One look of the watchdog: while the socket is open, ends the current link once the
// server has been silent for the limit since its last message or the link's start (the
// moment at which the counting turns reached it), holds the count at 0 while the socket is
// closed. The milliseconds until the deadline it knows (a server message only moves it
// later), or -1 when the watchdog must end.
long serverHeartbeatWatch(ServerHeartbeatData* data);

// One second of the watchdog: counts while the socket is open, holds the counter at 0
// while it is closed. A count at or beyond the limit ends the current link, once per link
// (or per silence after a server message). False when the loop must end.
bool serverHeartbeatTurn(ServerHeartbeatData* data);

// The agent's heartbeat thread's record, made at the first registration reply; the
// thread takes the three pointers and frees the record.
struct HeartbeatData {
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

HeartbeatData* heartbeatDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                 GlobalThreadState* globalThreadState);
// Sends the agent's heartbeat until the agent stops, on a duty grid of its own; counted
// by its creator, joined by main at shutdown.
void* heartbeat(void* arg);

// The heartbeat as a duty of a grid with 1 s ticks: gathering and the start of the first
// CPU sample at one tick, the two samples' ends at the next two (the heartbeat goes after
// the second), then HEARTBEAT_PERIOD_SECONDS to the next gathering. Its record does
// nothing until startHeartbeatDuty gives it the heartbeat's record (which it frees). The
// long work restarts stalled interfaces; the end logs the heartbeat's end when it ran.
void* heartbeatDutyInit();
void startHeartbeatDuty(void* duty, HeartbeatData* data);
DutyTurn heartbeatTurn(void* duty);
void heartbeatRestarts(void* duty);
void heartbeatEnd(void* duty);

// The heartbeat's view of one interface-table slot, kept for the thread's whole life.
struct HeartbeatInterfaceStats {
    char name[257];             // empty: slot unused this turn
    uint8_t wireless;
    double rxPrevious;          // receive byte count at the last reading
    double rxRate;              // bit/s over the last interval
    double txPrevious;
    double txRate;
    uint64_t rxTime;            // monotonic ms of the last receive reading
    uint64_t txTime;
    int rxStallCount;           // heartbeats in a row with an unchanged receive count
    int txStallCount;
    double rxLast;              // receive count seen at the previous heartbeat
    double txLast;
};

// The WiFi facts of one wireless slot, when they could be read.
struct HeartbeatWiFiFacts {
    double signalLevel;
    char linkQuality[WIFI_LINK_QUALITY_SIZE];
    int channel;
    double bitRate;
};

// One "network_interfaces" object into `text` (HEARTBEAT_INTERFACE_TEXT_SIZE bytes):
// key and rates, and for a wireless slot the hopping profile id (-1: null) and, when
// `wifi` is given, its facts. The length, or -1 when it does not fit.
int formatHeartbeatInterface(char* text, const HeartbeatInterfaceStats& entry, int profileId,
                             const HeartbeatWiFiFacts* wifi);

// The whole heartbeat message into `buffer` (`size` bytes) from its figures and the
// interface objects already printed (`objectCount` of them). The sum of the printed
// lengths (as snprintf counts them), or -1 when a piece cannot be formatted.
int formatHeartbeatMessage(char* buffer, size_t size, int agentUID, int threadCount, int testCount,
                           const struct sysinfo& system, const PerformanceMetrics& metrics, uint64_t timestamp,
                           const char* const* objects, int objectCount);

// Builds the heartbeat for the two slots of `stats` and queues it. 0 when queued, 1
// otherwise.
int sendHeartbeat(SharedBuffer* outputBuffer, int agentUID, int threadCount, int testCount,
                  const HeartbeatInterfaceStats* stats, const PerformanceMetrics* metrics,
                  GlobalThreadState* globalThreadState);

// The stall check of a wireless slot that is up with an IPv4 address: updates the stall
// counts and last counts of `entry`; true when a restart is due (logged).
bool heartbeatStallCheck(HeartbeatInterfaceStats* entry);
