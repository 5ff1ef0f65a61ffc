#include "core/global_thread_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/json_options.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "interfaces/wifi_timing.h"

namespace {

// Runs `body` under `lock`. 0, or -1 when the lock or its release failed (logged).
// A body that ran stays done even when the release fails.
template <class Body>
int underLock(pthread_mutex_t* lock, bool, const LockTexts& texts, const char* name, int line, Body body) {
    LockGuard guard(lock, name, line, texts);
    if (!guard.held()) return -1;
    body();
    return guard.unlock();
}

template <class Body>
int underLock(pthread_rwlock_t* lock, bool write, const LockTexts& texts, const char* name, int line, Body body) {
    LockGuard guard(lock, write ? LockMode::Write : LockMode::Read, name, line, texts);
    if (!guard.held()) return -1;
    body();
    return guard.unlock();
}

template <class Lock, class T>
int getValue(Lock* lock, const T& field, const LockTexts& texts, const char* name, int line, int failure) {
    T copy{};
    if (underLock(lock, false, texts, name, line, [&] { copy = field; }) != 0) return failure;
    return static_cast<int>(copy);
}

template <class Lock, class T>
int setValue(Lock* lock, T& field, T value, const LockTexts& texts, const char* name, int line, int failure) {
    return underLock(lock, true, texts, name, line, [&] { field = value; }) == 0 ? 0 : failure;
}

// Logs "*<name>: globalThreadState == NULL" (with a line end unless `bare`) for a
// missing record.
bool recordMissing(GlobalThreadState* record, const char* name, bool bare = false) {
    if (record != nullptr) return false;
    if (bare) {
        logPrint(0, "*%s: globalThreadState == NULL", name);
    } else {
        logPrint(0, "*%s: globalThreadState == NULL\n", name);
    }
    return true;
}

// The record's synchronisation members in declaration order, for creation and release.
struct LockEntry {
    enum Kind { Mutex, RwLock } kind;
    void* lock;
};

constexpr int LOCK_COUNT = 20;

void lockList(GlobalThreadState* s, LockEntry (&list)[LOCK_COUNT]) {
    LockEntry entries[LOCK_COUNT] = {
        {LockEntry::RwLock, &s->globalThreadStateLock},
        {LockEntry::RwLock, &s->globalTestStatePauseAllLock},
        {LockEntry::RwLock, &s->activeHoppingProfileIdLock},
        {LockEntry::Mutex, &s->globalConnectionStateMutex},
        {LockEntry::Mutex, &s->globalControlChannelStateMutex},
        {LockEntry::Mutex, &s->globalSocketStateMutex},
        {LockEntry::Mutex, &s->globalConnectionMethodMutex},
        {LockEntry::Mutex, &s->globalAgentRegisteredMutex},
        {LockEntry::RwLock, &s->globalAgentUIDLock},
        {LockEntry::Mutex, &s->globalLostIntervalMutex},
        {LockEntry::Mutex, &s->globalThreadCountMutex},
        {LockEntry::Mutex, &s->scanCommandTimestampMutex},
        {LockEntry::Mutex, &s->wifiDeauthenticationReasonMutex},
        {LockEntry::Mutex, &s->interfaceConfigurationMutex},
        {LockEntry::RwLock, &s->globalDisconnectionReasonLock},
        {LockEntry::RwLock, &s->WiFiTimingLock},
        {LockEntry::Mutex, &s->captureMutex},
        {LockEntry::RwLock, &s->reconnectionDelayLock},
        {LockEntry::Mutex, &s->globalPATestCountMutex},
        {LockEntry::Mutex, &s->tcpFallbackMutex},
    };
    std::memcpy(list, entries, sizeof entries);
}

constexpr int THREAD_STATE_LOCK = 0;
constexpr int PA_TEST_COUNT_LOCK = 18;
constexpr int TCP_FALLBACK_LOCK = 19;

const char* const INIT = "globalThreadStateInit";
const char* const DESTROY = "globalThreadStateDestroy";

bool initLock(const LockEntry& entry) {
    if (entry.kind == LockEntry::Mutex) {
        int rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(entry.lock), nullptr);
        if (rc != 0) logPrint(0, "*%s:%d: pthread_mutex_init failed: %s\n", INIT, __LINE__, std::strerror(rc));
        return rc == 0;
    }
    int rc = pthread_rwlock_init(static_cast<pthread_rwlock_t*>(entry.lock), nullptr);
    if (rc != 0) logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", INIT, __LINE__, std::strerror(rc));
    return rc == 0;
}

bool destroyLock(const LockEntry& entry) {
    if (entry.kind == LockEntry::Mutex) {
        int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t*>(entry.lock));
        if (rc != 0) logPrint(0, "*%s:%d: pthread_mutex_destroy failed: %s\n", DESTROY, __LINE__, std::strerror(rc));
        return rc == 0;
    }
    int rc = pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(entry.lock));
    if (rc != 0) logPrint(0, "*%s:%d: pthread_rwlock_destroy failed: %s\n", DESTROY, __LINE__, std::strerror(rc));
    return rc == 0;
}

// Undoes a creation that failed part-way: destroys what was initialised and frees the record.
GlobalThreadState* abandonRecord(GlobalThreadState* s, const bool (&initialised)[LOCK_COUNT], bool condition,
                                 bool interfaceTable = false) {
    LockEntry list[LOCK_COUNT];
    lockList(s, list);
    if (condition) pthread_cond_destroy(&s->tcpFallbackCondition);
    if (interfaceTable) interfaceTableDestroy(s, DESTROY);
    for (int i = 0; i < LOCK_COUNT; ++i) {
        if (initialised[i]) destroyLock(list[i]);
    }
    if (s->WiFiTiming != nullptr) json_decref(s->WiFiTiming);
    std::free(s);
    return nullptr;
}

}  // namespace

GlobalThreadState* globalThreadStateInit() {
    auto* s = static_cast<GlobalThreadState*>(std::calloc(1, sizeof(GlobalThreadState)));
    if (s == nullptr) {
        logPrint(errno, "*globalThreadStateInit: malloc failed");
        return nullptr;
    }
    LockEntry list[LOCK_COUNT];
    lockList(s, list);
    bool initialised[LOCK_COUNT] = {};

    initialised[THREAD_STATE_LOCK] = initLock(list[THREAD_STATE_LOCK]);
    if (!initialised[THREAD_STATE_LOCK]) return abandonRecord(s, initialised, false);
    if (setGlobalThreadState(s, 0) != 0) {
        logPrint(0, "*%s: setGlobalThreadState failed\n", INIT);
        return abandonRecord(s, initialised, false);
    }

    s->globalTestStatePauseAll = 201;
    s->activeHoppingProfileId = -1;
    s->globalConnectionState = CONNECTION_STATE_DISCONNECTED;
    s->globalControlChannelState = SERVER_CONTROL_CHANNEL_CLOSED;
    s->globalSocketState = SOCKET_STATE_CLOSED;
    s->globalConnectionMethod = 0;
    s->globalAgentRegistered = 0;
    s->globalAgentUID = -1;
    s->globalLostInterval = 0;
    s->globalThreadCount = 0;
    s->globalDisconnectionReason = 1;
    s->reconnectionDelay = 10;
    s->globalPATestCount = 0;
    s->scanCommandTimestamp = 0;
    s->wifiDeauthenticationReason = 0;
    s->tcpFallback = 0;

    int rc = pthread_cond_init(&s->tcpFallbackCondition, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_init failed: %s\n", INIT, __LINE__, std::strerror(rc));
        return abandonRecord(s, initialised, false);
    }

    s->WiFiTiming = json_object();
    if (s->WiFiTiming == nullptr) logPrint(0, "*%s: json_object failed\n", INIT);

    if (!interfaceTableInit(s, INIT)) return abandonRecord(s, initialised, true);

    // The remaining locks go in before discovery runs, so that nothing it calls can
    // meet an uninitialised lock.
    for (int i = 0; i < LOCK_COUNT; ++i) {
        if (initialised[i]) continue;
        if (i == TCP_FALLBACK_LOCK && resetWiFiTimingValueJson(s) != 0) {
            logPrint(0, "*%s: resetWiFiTimingValueJson failed\n", INIT);
        }
        initialised[i] = initLock(list[i]);
        if (!initialised[i]) return abandonRecord(s, initialised, true, true);
    }

    if (updateInterfacesInfo(s) != 0) {
        logPrint(0, "*%s: updateInterfacesInfo failed\n", INIT);
        return abandonRecord(s, initialised, true, true);
    }
    return s;
}

int globalThreadStateDestroy(GlobalThreadState* s) {
    if (s == nullptr) return 0;
    int result = 0;
    int rc = pthread_cond_destroy(&s->tcpFallbackCondition);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_cond_destroy failed: %s\n", DESTROY, __LINE__, std::strerror(rc));
        result = 1;
    }
    LockEntry list[LOCK_COUNT];
    lockList(s, list);
    for (int i = 0; i <= PA_TEST_COUNT_LOCK; ++i) {
        if (!destroyLock(list[i])) result = 1;
    }
    if (!interfaceTableDestroy(s, DESTROY)) result = 1;
    if (s->WiFiTiming != nullptr) json_decref(s->WiFiTiming);
    if (!destroyLock(list[TCP_FALLBACK_LOCK])) result = 1;
    std::free(s);
    return result;
}

int getGlobalThreadState(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalThreadState")) return -1;
    return getValue(&s->globalThreadStateLock, s->globalThreadState, RW_READ_LINE_TEXT, "getGlobalThreadState", __LINE__,
                    -1);
}

int setGlobalThreadState(GlobalThreadState* s, uint8_t value) {
    if (recordMissing(s, "setGlobalThreadState")) return -1;
    int rc = setValue(&s->globalThreadStateLock, s->globalThreadState, value, RW_WRITE_LINE_TEXT, "setGlobalThreadState",
                      __LINE__, -1);
    if (rc == 0 && value == 1) wakeStopWaiters();
    return rc;
}

int setAgentStopping(GlobalThreadState* s) {
    if (recordMissing(s, "setAgentStopping")) return -1;
    int rc = setValue(&s->globalThreadStateLock, s->agentStopping, static_cast<uint8_t>(1), RW_WRITE_LINE_TEXT,
                      "setAgentStopping", __LINE__, -1);
    // The waits that end at the shutdown's beginning see it now.
    if (rc == 0) wakeStopWaiters();
    return rc;
}

int getAgentStopping(GlobalThreadState* s) {
    if (recordMissing(s, "getAgentStopping")) return -1;
    int stopping = 0;
    if (underLock(&s->globalThreadStateLock, false, RW_READ_LINE_TEXT, "getAgentStopping", __LINE__,
                  [&] { stopping = s->agentStopping != 0 || s->globalThreadState == 1 ? 1 : 0; }) != 0) {
        return -1;
    }
    return stopping;
}

int getGlobalTestStatePauseAll(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalTestStatePauseAll")) return -1;
    return getValue(&s->globalTestStatePauseAllLock, s->globalTestStatePauseAll, RW_READ_LINE_TEXT,
                    "getGlobalTestStatePauseAll", __LINE__, -1);
}

int setGlobalTestStatePauseAll(GlobalThreadState* s, int value) {
    if (recordMissing(s, "setGlobalTestStatePauseAll")) return -1;
    return setValue(&s->globalTestStatePauseAllLock, s->globalTestStatePauseAll, value, RW_WRITE_LINE_TEXT,
                    "setGlobalTestStatePauseAll", __LINE__, -1);
}

int getGlobalActiveHoppingProfileId(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*getGlobalActiveHoppingProfileId: pthread_rwlock_rdlock failed",
                                        "*getGlobalActiveHoppingProfileId: pthread_rwlock_unlock failed\n"};
    if (recordMissing(s, "getGlobalActiveHoppingProfileId")) return -1;
    return getValue(&s->activeHoppingProfileIdLock, s->activeHoppingProfileId, texts, "", 0, -1);
}

int setGlobalActiveHoppingProfileId(GlobalThreadState* s, int value) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*setGlobalActiveHoppingProfileId: pthread_rwlock_wrlock failed",
                                        "*setGlobalActiveHoppingProfileId: pthread_rwlock_unlock failed"};
    if (recordMissing(s, "setGlobalActiveHoppingProfileId")) return -1;
    return setValue(&s->activeHoppingProfileIdLock, s->activeHoppingProfileId, value, texts, "", 0, -1);
}

int getGlobalConnectionState(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalConnectionState")) return -1;
    return getValue(&s->globalConnectionStateMutex, s->globalConnectionState, MUTEX_NAME, "getGlobalConnectionState", 0,
                    -1);
}

int setGlobalConnectionState(GlobalThreadState* s, uint8_t value) {
    if (recordMissing(s, "setGlobalConnectionState")) return 1;
    int rc = setValue(&s->globalConnectionStateMutex, s->globalConnectionState, value, MUTEX_NAME,
                      "setGlobalConnectionState", 0, 1);
    // A disconnection request reaches a link waiting in its event loop at once (the link
    // event wakes it).
    if (rc == 0) signalWaitEvent(WaitEvent::Link);
    return rc;
}

int getGlobalControlChannelState(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalControlChannelState")) return -1;
    return getValue(&s->globalControlChannelStateMutex, s->globalControlChannelState, MUTEX_NAME,
                    "getGlobalControlChannelState", 0, -1);
}

int setGlobalControlChannelState(GlobalThreadState* s, uint8_t value) {
    if (recordMissing(s, "setGlobalControlChannelState")) return 1;
    return setValue(&s->globalControlChannelStateMutex, s->globalControlChannelState, value, MUTEX_NAME,
                    "setGlobalControlChannelState", 0, 1);
}

int getGlobalSocketState(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalSocketState")) return -1;
    return getValue(&s->globalSocketStateMutex, s->globalSocketState, MUTEX_NAME, "getGlobalSocketState", 0, -1);
}

int setGlobalWebsocketConnection(GlobalThreadState* s, uint8_t value) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*setGlobalWebsocketConnection: pthread_mutex_lock failed",
                                        "*setGlobalWebsocketConnection: pthread_mutex_unlock failed"};
    if (recordMissing(s, "setGlobalWebsocketConnection")) return -1;
    return setValue(&s->globalSocketStateMutex, s->globalSocketState, value, texts, "", 0, -1);
}

int getGlobalConnectionMethod(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*getGlobalConnectionMethod: pthread_mutex_lock failed",
                                        "*getGlobalConnectionMethod: pthread_mutex_unlock failed"};
    if (recordMissing(s, "getGlobalConnectionMethod")) return -1;
    return getValue(&s->globalConnectionMethodMutex, s->globalConnectionMethod, texts, "", 0, -1);
}

int setGlobalConnectionMethod(GlobalThreadState* s, int value) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*setGlobalConnectionMethod: pthread_mutex_lock failed",
                                        "*setGlobalConnectionMethod: pthread_mutex_unlock failed"};
    if (recordMissing(s, "setGlobalConnectionMethod")) return 1;
    int rc = setValue(&s->globalConnectionMethodMutex, s->globalConnectionMethod, value, texts, "", 0, 1);
    if (rc == 0) signalWaitEvent(WaitEvent::Link);
    return rc;
}

int getGlobalAgentRegistered(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalAgentRegistered")) return -1;
    return getValue(&s->globalAgentRegisteredMutex, s->globalAgentRegistered, MUTEX_NAME, "getGlobalAgentRegistered", 0,
                    -1);
}

int setGlobalAgentRegistered(GlobalThreadState* s, uint8_t value) {
    if (recordMissing(s, "setGlobalAgentRegistered")) return -1;
    return setValue(&s->globalAgentRegisteredMutex, s->globalAgentRegistered, value, MUTEX_NAME,
                    "setGlobalAgentRegistered", 0, -1);
}

int getGlobalAgentUID(GlobalThreadState* s) {
    if (recordMissing(s, "getGlobalAgentUID")) return -2;
    return getValue(&s->globalAgentUIDLock, s->globalAgentUID, RW_READ_NAME, "getGlobalAgentUID", 0, -2);
}

int setGlobalAgentUID(GlobalThreadState* s, int value) {
    if (recordMissing(s, "setGlobalAgentUID")) return -1;
    if (value < 0) {
        logPrint(0, "*%s: agentUID not set (%d < 0)\n", "setGlobalAgentUID", value);
        return 0;
    }
    return setValue(&s->globalAgentUIDLock, s->globalAgentUID, value, RW_WRITE_NAME, "setGlobalAgentUID", 0, -1);
}

int getGlobalLostInterval(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*getGlobalLostInterval: pthread_mutex_lock failed",
                                        "*getGlobalLostInterval: pthread_mutex_unlock failed"};
    if (recordMissing(s, "getGlobalLostInterval", true)) return -1;
    return getValue(&s->globalLostIntervalMutex, s->globalLostInterval, texts, "", 0, -1);
}

int setGlobalLostInterval(GlobalThreadState* s, const char* jsonString) {
    if (recordMissing(s, "setGlobalLostInterval")) return -1;
    int lostInterval = 0;
    int rc = getIntOptionJson(&lostInterval, "lost_interval", jsonString);
    if (rc == -2) {
        lostInterval = 100;
    } else if (rc != 0) {
        logPrint(0, "*%s: getIntOption failed for %s (%d < %d)\n", "setGlobalLostInterval", "lost_interval", 0, 0);
        lostInterval = 0;
    }
    return setValue(&s->globalLostIntervalMutex, s->globalLostInterval, lostInterval, MUTEX_NAME,
                    "setGlobalLostInterval", 0, -1);
}

int incrementThreadCount(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*incrementThreadCount: pthread_mutex_lock failed",
                                        "*incrementThreadCount: pthread_mutex_unlock failed"};
    if (recordMissing(s, "incrementThreadCount")) return 1;
    return underLock(&s->globalThreadCountMutex, true, texts, "", 0, [&] { ++s->globalThreadCount; }) == 0 ? 0 : 1;
}

int decrementThreadCount(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*decrementThreadCount: pthread_mutex_lock failed",
                                        "*decrementThreadCount: pthread_mutex_unlock failed"};
    if (recordMissing(s, "decrementThreadCount")) return 1;
    return underLock(&s->globalThreadCountMutex, true, texts, "", 0, [&] {
               if (s->globalThreadCount > 0) --s->globalThreadCount;
           }) == 0
               ? 0
               : 1;
}

int getGlobalThreadCount(GlobalThreadState* s) {
    static constexpr LockTexts texts = {LockLog::ErrorNumber, "*getGlobalThreadCount: pthread_mutex_lock failed",
                                        "*getGlobalThreadCount: pthread_mutex_unlock failed"};
    if (recordMissing(s, "getGlobalThreadCount", true)) return -1;
    return getValue(&s->globalThreadCountMutex, s->globalThreadCount, texts, "", 0, -1);
}

int getResetGlobalDisconnectionReason(GlobalThreadState* s) {
    if (recordMissing(s, "getResetGlobalDisconnectionReason")) return -2;
    int reason = 0;
    int rc = underLock(&s->globalDisconnectionReasonLock, true, RW_WRITE_NAME, "getResetGlobalDisconnectionReason", 0,
                       [&] {
                           reason = s->globalDisconnectionReason;
                           s->globalDisconnectionReason = 1;
                       });
    return rc == 0 ? reason : -2;
}

int setGlobalDisconnectionReason(GlobalThreadState* s, int value) {
    if (recordMissing(s, "setGlobalDisconnectionReason")) return -1;
    return setValue(&s->globalDisconnectionReasonLock, s->globalDisconnectionReason, value, RW_WRITE_NAME,
                    "setGlobalDisconnectionReason", 0, -1);
}

int getResetWiFiDeauthenticationReason(GlobalThreadState* s, int* reason) {
    if (recordMissing(s, "getResetWiFiDeauthenticationReason")) return -1;
    return underLock(&s->wifiDeauthenticationReasonMutex, true, MUTEX_NAME, "getResetWiFiDeauthenticationReason", 0,
                     [&] {
                         *reason = s->wifiDeauthenticationReason;
                         s->wifiDeauthenticationReason = 0;
                     }) == 0
               ? 0
               : -1;
}

int setWiFiDeauthenticationReason(GlobalThreadState* s, int reason) {
    if (recordMissing(s, "setWiFiDeauthenticationReason")) return -1;
    return underLock(&s->wifiDeauthenticationReasonMutex, true, MUTEX_NAME, "setWiFiDeauthenticationReason", 0,
                     [&] {
                         if (s->wifiDeauthenticationReason == 0) s->wifiDeauthenticationReason = reason;
                     }) == 0
               ? 0
               : -1;
}
