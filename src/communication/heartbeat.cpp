#include "communication/heartbeat.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "communication/wire_protocol.h"
#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "core/thread_scratch.h"
#include "interfaces/interface_control.h"
#include "interfaces/interfaces_info.h"
#include "tests/test_list.h"

namespace {

// A double as the message may carry it: a value that is not finite goes out as 0.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

// Appends formatted text to a buffer, counting what each piece would take whole.
class PieceWriter {
public:
    PieceWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {
        if (size_ > 0) buffer_[0] = '\0';
    }

    // The piece's length, or -1 when it cannot be formatted.
    int add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        size_t offset = used_ < size_ ? used_ : (size_ > 0 ? size_ - 1 : 0);
        va_list arguments;
        va_start(arguments, format);
        int written = std::vsnprintf(buffer_ + offset, size_ - offset, format, arguments);
        va_end(arguments);
        if (written < 0) return -1;
        used_ += static_cast<size_t>(written);
        return written;
    }

    size_t used() const { return used_; }

private:
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
};

// Links begun since the start; each one's silence is counted from 0.
std::atomic<uint64_t> g_linksBegun{0};

// Takes the counter's value and adds one to it; a link begun since the last turn starts
// from 0. *due: the value reached the limit and the link has not been ended for it yet
// (it is marked ended now). 0, or -1 on a lock failure.
int takeAndIncrementServerHeartbeatTimer(ServerHeartbeatData* data, int* value, bool* due) {
    LockGuard guard(&data->mutex, "takeAndIncrementServerHeartbeatTimer", __LINE__, LOCK_SILENT);
    if (!guard.held()) return -1;
    uint64_t link = g_linksBegun.load();
    if (data->link != link) {
        data->link = link;
        data->seconds = 0;
        data->linkEnded = false;
    }
    *value = data->seconds;
    if (data->seconds < SERVER_HEARTBEAT_LIMIT_SECONDS + 1) ++data->seconds;
    *due = *value >= SERVER_HEARTBEAT_LIMIT_SECONDS && !data->linkEnded;
    if (*due) data->linkEnded = true;
    return guard.unlock();
}

std::atomic<int64_t> g_linkBegunAt{0};  // monotonic nanoseconds of the last link's start

int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void serverHeartbeatNewLink() {
    g_linkBegunAt.store(monotonicNanoseconds());
    g_linksBegun.fetch_add(1);
}

namespace {

// Ends the link the server has been silent on; false when the state cannot be set.
bool endSilentLink(GlobalThreadState* gts, int socketState) {
    constexpr const char* NAME = "serverHeartbeat";
    logPrint(0, "*%s: heartbeat hasn't been received from server for %d seconds (limit: %d, socketState: %d).\n", NAME,
             SERVER_HEARTBEAT_LIMIT_SECONDS, SERVER_HEARTBEAT_LIMIT_SECONDS, socketState);
    if (setGlobalConnectionState(gts, CONNECTION_STATE_DISCONNECTED) != 0) {
        logPrint(0, "*%s: setGlobalConnectionState failed\n", NAME);
        return false;
    }
    return true;
}

}  // namespace

ServerHeartbeatData* serverHeartbeatDataInit(GlobalThreadState* globalThreadState) {
    auto* data = newLockedRecord<ServerHeartbeatData>("serverHeartbeatDataInit");
    if (data == nullptr) return nullptr;
    data->globalThreadState = globalThreadState;
    data->link = g_linksBegun.load();
    data->silenceSince = monotonicNanoseconds();
    return data;
}

void serverHeartbeatDataDestroy(ServerHeartbeatData* data) {
    if (data == nullptr) return;
    pthread_mutex_destroy(&data->mutex);
    std::free(data);
}

int resetServerHeartbeatTimer(ServerHeartbeatData* data) {
    LockGuard guard(&data->mutex, "resetServerHeartbeatTimer", __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
    data->seconds = 0;
    data->linkEnded = false;
    data->silenceSince = monotonicNanoseconds();
    return guard.unlock();
}

long serverHeartbeatWatch(ServerHeartbeatData* data) {
    constexpr const char* NAME = "serverHeartbeat";
    constexpr int64_t LIMIT_NS = int64_t{SERVER_HEARTBEAT_LIMIT_SECONDS} * 1000000000;
    constexpr long LOOK_AGAIN_MS = 1000L * SERVER_HEARTBEAT_LIMIT_SECONDS;
    GlobalThreadState* gts = data->globalThreadState;
    int socketState = getGlobalSocketState(gts);
    if (socketState == SOCKET_STATE_CLOSED) {
        if (resetServerHeartbeatTimer(data) != 0) logPrint(0, "*%s: resetServerHeartbeatTimer failed\n", NAME);
        return LOOK_AGAIN_MS;  // a link that opens begins anew (serverHeartbeatNewLink)
    }
    if (socketState != SOCKET_STATE_OPEN) return 1000;
    bool due = false;
    long wait = LOOK_AGAIN_MS;
    {
        LockGuard guard(&data->mutex, "takeAndIncrementServerHeartbeatTimer", __LINE__, LOCK_SILENT);
        if (!guard.held()) {
            logPrint(0, "*%s: incrementServerHeartbeatTimer failed\n", NAME);
            return 1000;
        }
        uint64_t link = g_linksBegun.load();
        int64_t begun = g_linkBegunAt.load();
        if (data->link != link) {
            data->link = link;
            data->linkEnded = false;
            data->silenceSince = std::max(data->silenceSince, begun);
        }
        int64_t silent = monotonicNanoseconds() - data->silenceSince;
        // The count as the turns would have it, for whoever reads it.
        data->seconds = static_cast<int>(std::min<int64_t>(silent / 1000000000, SERVER_HEARTBEAT_LIMIT_SECONDS + 1));
        if (silent >= LIMIT_NS) {
            due = !data->linkEnded;
            data->linkEnded = true;
        } else {
            wait = static_cast<long>((LIMIT_NS - silent + 999999) / 1000000);
        }
        if (guard.unlock() != 0) {
            logPrint(0, "*%s: incrementServerHeartbeatTimer failed\n", NAME);
            return 1000;
        }
    }
    if (due && !endSilentLink(gts, socketState)) return -1;
    return wait;
}

bool serverHeartbeatTurn(ServerHeartbeatData* data) {
    constexpr const char* NAME = "serverHeartbeat";
    GlobalThreadState* gts = data->globalThreadState;
    int socketState = getGlobalSocketState(gts);
    if (socketState == SOCKET_STATE_OPEN) {
        int seconds = 0;
        bool due = false;
        if (takeAndIncrementServerHeartbeatTimer(data, &seconds, &due) != 0) {
            logPrint(0, "*%s: incrementServerHeartbeatTimer failed\n", NAME);
        } else if (due && !endSilentLink(gts, socketState)) {
            return false;
        }
    } else if (socketState == SOCKET_STATE_CLOSED) {
        if (resetServerHeartbeatTimer(data) != 0) logPrint(0, "*%s: resetServerHeartbeatTimer failed\n", NAME);
    }
    return true;
}

DutyTurn serverHeartbeatDutyTurn(void* arg) {
    auto* data = static_cast<ServerHeartbeatData*>(arg);
    // The look at the deadline costs nothing: done on the grid's second, a silent link ends
    // within the second after the limit, as the counting turns had it.
    return serverHeartbeatWatch(data) < 0 ? DutyTurn::End : DutyTurn::Done;
}

void serverHeartbeatDutyEnd(void*) { logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", "serverHeartbeat"); }

HeartbeatData* heartbeatDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                 GlobalThreadState* globalThreadState) {
    return newListThreadRecord<HeartbeatData>("*heartbeatDataInit: malloc failed", outputBuffer, testStateList,
                                    globalThreadState);
}

int formatHeartbeatInterface(char* text, const HeartbeatInterfaceStats& entry, int profileId,
                             const HeartbeatWiFiFacts* wifi) {
    char* key = jsonEscapeText(entry.name);
    if (key == nullptr) return -1;
    PieceWriter out(text, HEARTBEAT_INTERFACE_TEXT_SIZE);
    bool failed = out.add("{\"key\":\"%s\",\"rx_rate\":%.2f,\"tx_rate\":%.2f", key, finiteOrZero(entry.rxRate),
                          finiteOrZero(entry.txRate)) < 0;
    std::free(key);
    if (entry.wireless != 0) {
        if (profileId == -1) {
            failed = failed || out.add(",\"wifi_profile_id\":null") < 0;
        } else {
            failed = failed || out.add(",\"wifi_profile_id\":%d", profileId) < 0;
        }
        if (wifi != nullptr) {
            char* quality = jsonEscapeText(wifi->linkQuality);
            if (quality == nullptr) return -1;
            failed = failed || out.add(",\"signal_level\":%.2f,\"link_quality\":\"%s\",\"channel\":%d,\"bit_rate\":%.2f",
                                       finiteOrZero(wifi->signalLevel), quality,
                                       wifi->linkQuality[0] == '\0' ? 0 : wifi->channel,
                                       finiteOrZero(wifi->bitRate)) < 0;
            std::free(quality);
        }
    }
    failed = failed || out.add("}") < 0;
    if (failed || out.used() >= HEARTBEAT_INTERFACE_TEXT_SIZE) return -1;
    return static_cast<int>(out.used());
}

int formatHeartbeatMessage(char* buffer, size_t size, int agentUID, int threadCount, int testCount,
                           const struct sysinfo& system, const PerformanceMetrics& metrics, uint64_t timestamp,
                           const char* const* objects, int objectCount) {
    constexpr const char* NAME = "sendHeartbeat";
    constexpr double LOAD_SCALE = 65536.0;  // the kernel's fixed-point load averages
    PieceWriter out(buffer, size);
    int total = 0;
    auto count = [&total](int written) {
        if (written < 0 || total < 0) {
            total = -1;
        } else {
            total += written;
        }
    };
    count(out.add("{\"command\":%d%d%02d,\"agent_id\":%d,\"thread_count\":%d,\"test_count\":%d,\"uptime\":%ld,"
                  "\"loads\":[%.2f,%.2f,%.2f],",
                  COMMAND_VERSION, DESTINATION_SERVER, CODE_HEARTBEAT, agentUID, threadCount, testCount,
                  static_cast<long>(system.uptime), system.loads[0] / LOAD_SCALE, system.loads[1] / LOAD_SCALE,
                  system.loads[2] / LOAD_SCALE));
    count(out.add("\"totalram\":%ld,\"freeram\":%ld,\"sharedram\":%ld,\"bufferram\":%ld,\"totalswap\":%ld,"
                  "\"freeswap\":%ld,\"procs\":%d,\"totalhigh\":%ld,\"freehigh\":%ld,\"mem_unit\":%d,",
                  static_cast<long>(system.totalram), static_cast<long>(system.freeram),
                  static_cast<long>(system.sharedram), static_cast<long>(system.bufferram),
                  static_cast<long>(system.totalswap), static_cast<long>(system.freeswap),
                  static_cast<int>(system.procs), static_cast<long>(system.totalhigh),
                  static_cast<long>(system.freehigh), static_cast<int>(system.mem_unit)));
    count(out.add("\"performance_metrics\":{\"cpu_utilization\":%.2f,\"memory_utilization\":%.2f,"
                  "\"disk_utilization\":%.2f},\"timestamp\":%llu,\"network_interfaces\":[",
                  finiteOrZero(metrics.cpuUtilization), finiteOrZero(metrics.memoryUtilization),
                  finiteOrZero(metrics.diskUtilization), static_cast<unsigned long long>(timestamp)));
    for (int i = 0; i < objectCount; ++i) count(out.add("%s%s", i == 0 ? "" : ",", objects[i]));
    int tail = out.add("],\"lost\":0}");
    if (tail < 0) {
        logPrint(0, "*%s: snprintf failed with bytes: %d\n", NAME, tail);
        count(out.add("}"));
    } else {
        count(tail);
    }
    return total;
}

int sendHeartbeat(SharedBuffer* outputBuffer, int agentUID, int threadCount, int testCount,
                  const HeartbeatInterfaceStats* stats, const PerformanceMetrics* metrics,
                  GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "sendHeartbeat";
    char objectTexts[INTERFACE_NUM_MAX][HEARTBEAT_INTERFACE_TEXT_SIZE];
    const char* objects[INTERFACE_NUM_MAX];
    int objectCount = 0;
    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        const HeartbeatInterfaceStats& entry = stats[slot];
        if (entry.name[0] == '\0') continue;
        int profileId = -1;
        HeartbeatWiFiFacts facts{};
        bool haveFacts = false;
        if (entry.wireless != 0) {
            // -1 stands both for no active profile and for a failed read; either prints null.
            profileId = getGlobalActiveHoppingProfileId(globalThreadState);
            if (profileId < -1) {
                logPrint(0, "*%s: getGlobalActiveHoppingProfileId failed\n", NAME);
                profileId = -1;
            }
            haveFacts = getWiFiStats(&facts.signalLevel, facts.linkQuality, &facts.bitRate, &facts.channel,
                                     entry.name) == 0;
            if (!haveFacts) logPrint(0, "*%s: getWiFiStats failed\n", NAME);
        }
        char* text = objectTexts[objectCount];
        if (formatHeartbeatInterface(text, entry, profileId, haveFacts ? &facts : nullptr) < 0) {
            logPrint(0, "*%s: interface \"%s\" left out: its object does not fit in %d bytes\n", NAME, entry.name,
                     static_cast<int>(HEARTBEAT_INTERFACE_TEXT_SIZE));
            continue;
        }
        objects[objectCount++] = text;
    }

    struct sysinfo system {};
    if (sysinfo(&system) != 0) {
        logPrint(errno, "*sendHeartBeat: sysinfo failed");
        system = {};
    }

    auto* messageBuffer = threadScratch<MESSAGE_BUFFER_SIZE, struct HeartbeatScratch>();
    if (messageBuffer == nullptr) {
        logPrint(0, "*%s: snprintf failed\n", NAME);
        return 1;
    }
    auto& message = *messageBuffer;
    int length = formatHeartbeatMessage(message, sizeof message, agentUID, threadCount, testCount, system, *metrics,
                                        getEpoch(), objects, objectCount);
    if (length < 0) {
        logPrint(0, "*%s: snprintf failed\n", NAME);
        return 1;
    }
    if (length > MESSAGE_LENGTH_MAX) {
        logPrint(0, "*%s: message too long to fit the %d length characters (length: %d): %s\n", NAME, 6, length,
                 message);
        return 1;
    }
    if (insertData(outputBuffer, message) != 0) {
        logPrint(0, "*%s: insertData failed\n", NAME);
        return 1;
    }
    return 0;
}

bool heartbeatStallCheck(HeartbeatInterfaceStats* entry) {
    constexpr const char* NAME = "heartbeat";
    bool resetDue = false;
    if (entry->rxPrevious == entry->rxLast && entry->rxPrevious != 0) {
        ++entry->rxStallCount;
        if (entry->rxStallCount >= HEARTBEAT_STALL_LIMIT) {
            logPrint(0,
                     "%s: Interface \"%s\" has had no change in rxBytes (%f) for %d consecutive heartbeats. "
                     "Resetting interface...\n",
                     NAME, entry->name, entry->rxPrevious, entry->rxStallCount);
            resetDue = true;
        }
    } else {
        entry->rxStallCount = 0;
    }
    entry->rxLast = entry->rxPrevious;
    if (entry->txPrevious == entry->txLast && entry->txPrevious != 0) {
        ++entry->txStallCount;
        if (entry->txStallCount >= HEARTBEAT_STALL_LIMIT) {
            logPrint(0,
                     "%s: Interface \"%s\" has had no change in txBytes (%f) for %d consecutive heartbeats. "
                     "Resetting interface...\n",
                     NAME, entry->name, entry->txPrevious, entry->txStallCount);
            resetDue = true;
        }
    } else {
        entry->txStallCount = 0;
    }
    entry->txLast = entry->txPrevious;
    return resetDue;
}

namespace {

// Whether a stalled interface may be restarted now: at most once per
// HEARTBEAT_RESET_INTERVAL_MS. A restart that may go records its time; one that may not is
// logged and skipped.
bool takeStalledInterfaceRestart(uint64_t* lastReset) {
    constexpr const char* NAME = "heartbeat";
    uint64_t now = getMonotonicMs();
    if (now - *lastReset < HEARTBEAT_RESET_INTERVAL_MS) {
        logPrint(0, "*%s: last reset happened less than %d seconds ago. Skipping reset... \n", NAME,
                 static_cast<int>(HEARTBEAT_RESET_INTERVAL_MS / 1000));
        return false;
    }
    *lastReset = now;
    return true;
}

// Restarts a stalled WiFi interface whose restart takeStalledInterfaceRestart allowed.
void restartStalledInterface(const char* name, GlobalThreadState* gts) {
    constexpr const char* NAME = "heartbeat";
    // A failed release is not logged here.
    constexpr LockTexts texts = {LockLog::NameLineText, "*%s:%d: pthread_mutex_lock failed: %s\n", nullptr};
    LockGuard guard(&gts->interfaceConfigurationMutex, agentStopCheck(gts, NAME), NAME, __LINE__, texts);
    if (!guard.held()) return;
    if (commandInterfaceStop(name, gts) != 0) {
        logPrint(0, "*%s: commandInterfaceStop failed on interface: \"%s\"\n", NAME, name);
    } else {
        // Cut short at shutdown; the start then runs no tool (the agent is stopping).
        waitUnlessStopping(gts, NAME, 5);
        if (commandInterfaceStart(name, gts) != 0) {
            logPrint(0, "*%s: commandInterfaceStart failed for interface \"%s\"\n", NAME, name);
        }
    }
}

// Refreshes the two entries from a fresh copy of the interface table and runs the
// stall check of each used wireless slot: `restartDue` marks the slots to restart.
void updateHeartbeatInterfaces(HeartbeatInterfaceStats* stats, bool* restartDue, GlobalThreadState* gts) {
    constexpr const char* NAME = "heartbeat";
    InterfaceInfo table[INTERFACE_NUM_MAX];
    resetInterfacesInfo(table);
    if (getInterfacesInfo(table, gts) != 0) logPrint(0, "*%s: getInterfacesInfo failed\n", NAME);
    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        HeartbeatInterfaceStats& entry = stats[slot];
        restartDue[slot] = false;
        entry.name[0] = '\0';
        entry.wireless = 0;
        if (table[slot].name[0] == '\0') continue;
        size_t length = strnlen(table[slot].name, sizeof table[slot].name);
        if (length >= sizeof entry.name) length = sizeof entry.name - 1;
        std::memcpy(entry.name, table[slot].name, length);
        entry.name[length] = '\0';
        entry.wireless = table[slot].wireless;
        if (getInterfacesStats(&entry.rxRate, &entry.rxPrevious, &entry.rxTime, &entry.txRate, &entry.txPrevious,
                               &entry.txTime, entry.name) != 0) {
            logPrint(0, "*%s: getInterfacesStats failed for interface \"%s\"\n", NAME, entry.name);
            continue;
        }
        if (entry.wireless == 0 || interfaceUpLinux(entry.name, NAME, __LINE__) != 1) {
            entry.rxStallCount = 0;
            entry.txStallCount = 0;
            continue;
        }
        restartDue[slot] = heartbeatStallCheck(&entry);
    }
}

}  // namespace

namespace {

enum class HeartbeatPhase {
    Gather,    // the control channel, the counts and the interfaces; the CPU sample starts
    Begin,     // the CPU sample starts (after a restart of a stalled interface)
    Sampling,  // a CPU and memory sample ends at each turn; the heartbeat goes after the last
};

struct HeartbeatDuty {
    std::atomic<HeartbeatData*> data;  // given at the first registration reply
    bool started;
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
    HeartbeatInterfaceStats stats[INTERFACE_NUM_MAX];
    bool restartDue[INTERFACE_NUM_MAX];
    uint64_t lastReset;
    HeartbeatPhase phase;
    int pauseTurns;  // turns left of the pause between two heartbeats
    int threadCount;
    int testCount;
    PerformanceSampling sampling;
};

void sendGatheredHeartbeat(HeartbeatDuty* duty) {
    constexpr const char* NAME = "heartbeat";
    PerformanceMetrics metrics{};
    performanceSamplingFinish(&duty->sampling, &metrics);
    int agentUID = getGlobalAgentUID(duty->globalThreadState);
    if (sendHeartbeat(duty->outputBuffer, agentUID, duty->threadCount, duty->testCount, duty->stats, &metrics,
                      duty->globalThreadState) != 0) {
        logPrint(0, "*%s: sendHeartbeat failed\n", NAME);
    }
}

}  // namespace

void* heartbeatDutyInit() {
    auto* duty = new (std::nothrow) HeartbeatDuty{};
    if (duty == nullptr) logPrint(0, "*%s: malloc failed\n", "heartbeatDataInit");
    return duty;
}

void startHeartbeatDuty(void* duty, HeartbeatData* data) { static_cast<HeartbeatDuty*>(duty)->data.store(data); }

DutyTurn heartbeatTurn(void* arg) {
    constexpr const char* NAME = "heartbeat";
    auto* duty = static_cast<HeartbeatDuty*>(arg);
    if (!duty->started) {
        HeartbeatData* data = duty->data.load();
        if (data == nullptr) return DutyTurn::Done;  // not registered yet
        duty->started = true;
        duty->outputBuffer = data->outputBuffer;
        duty->testStateList = data->testStateList;
        duty->globalThreadState = data->globalThreadState;
        std::free(data);
        logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", NAME);
        duty->lastReset = getMonotonicMs();
        duty->phase = HeartbeatPhase::Gather;
    }
    if (duty->pauseTurns > 0) {
        --duty->pauseTurns;
        return DutyTurn::Done;
    }
    GlobalThreadState* gts = duty->globalThreadState;
    switch (duty->phase) {
        case HeartbeatPhase::Gather: {
            int channelState = getGlobalControlChannelState(gts);
            if (channelState < 0) logPrint(0, "*%s: getGlobalControlChannelState failed\n", NAME);
            if (channelState == SERVER_CONTROL_CHANNEL_CLOSED) {
                duty->pauseTurns = HEARTBEAT_PERIOD_SECONDS - 1;
                return DutyTurn::Done;
            }
            duty->threadCount = getGlobalThreadCount(gts);
            if (duty->threadCount < 0) logPrint(0, "*%s: getGlobalThreadCount failed\n", NAME);
            duty->testCount = getTestStateListCount(duty->testStateList);
            if (duty->testCount < 0) logPrint(0, "*%s: getTestStateListCount failed\n", NAME);
            updateHeartbeatInterfaces(duty->stats, duty->restartDue, gts);
            // The guard between two restarts is asked here, slot by slot: a restart it
            // skips costs no thread and does not hold up the heartbeat.
            for (bool& due : duty->restartDue) {
                if (due) due = takeStalledInterfaceRestart(&duty->lastReset);
            }
            if (std::any_of(std::begin(duty->restartDue), std::end(duty->restartDue), [](bool due) { return due; })) {
                duty->phase = HeartbeatPhase::Begin;
                return DutyTurn::LongWork;
            }
            performanceSamplingBegin(&duty->sampling);
            duty->phase = HeartbeatPhase::Sampling;
            return DutyTurn::Done;
        }
        case HeartbeatPhase::Begin:
            performanceSamplingBegin(&duty->sampling);
            duty->phase = HeartbeatPhase::Sampling;
            return DutyTurn::Done;
        case HeartbeatPhase::Sampling:
            performanceSamplingTake(&duty->sampling);
            if (duty->sampling.samples < PERFORMANCE_SAMPLES) return DutyTurn::Done;
            sendGatheredHeartbeat(duty);
            duty->phase = HeartbeatPhase::Gather;
            duty->pauseTurns = HEARTBEAT_PERIOD_SECONDS - 1;
            return DutyTurn::Done;
    }
    return DutyTurn::Done;
}

void heartbeatRestarts(void* arg) {
    auto* duty = static_cast<HeartbeatDuty*>(arg);
    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        if (!duty->restartDue[slot]) continue;
        duty->restartDue[slot] = false;
        restartStalledInterface(duty->stats[slot].name, duty->globalThreadState);
    }
}

void heartbeatEnd(void* arg) {
    auto* duty = static_cast<HeartbeatDuty*>(arg);
    if (duty->started) logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", "heartbeat");
}

void* heartbeat(void* arg) {
    constexpr const char* NAME = "heartbeat";
    auto* data = static_cast<HeartbeatData*>(arg);
    GlobalThreadState* gts = data->globalThreadState;
    void* duty = heartbeatDutyInit();
    if (duty != nullptr) {
        startHeartbeatDuty(duty, data);
        DutyGrid grid;
        dutyGridInit(&grid, gts);
        if (addDuty(&grid, NAME, 1, heartbeatTurn, heartbeatRestarts, heartbeatEnd, duty)) runDutyGrid(&grid);
        delete static_cast<HeartbeatDuty*>(duty);
    } else {
        std::free(data);
    }
    leaveCountedThread(gts, NAME);
    return nullptr;
}
