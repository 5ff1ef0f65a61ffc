#pragma once

#include <cstdint>
#include <jansson.h>
#include <pthread.h>

#include "interfaces/interfaces_info.h"

constexpr uint8_t CONNECTION_STATE_CONNECTED = 0;
constexpr uint8_t CONNECTION_STATE_DISCONNECTED = 1;
constexpr uint8_t SERVER_CONTROL_CHANNEL_OPEN = 0;
constexpr uint8_t SERVER_CONTROL_CHANNEL_CLOSED = 1;
constexpr uint8_t SOCKET_STATE_OPEN = 0;
constexpr uint8_t SOCKET_STATE_CLOSED = 1;

// The one process-wide state record. Every value has a lock of its own, taken only
// inside that value's accessors; interfaceConfigurationMutex and captureMutex carry no
// value and serialise whole activities (they are always taken before any value lock).
struct GlobalThreadState {
    uint8_t globalThreadState;            // 1 = every thread must leave its loop
    int globalTestStatePauseAll;
    int activeHoppingProfileId;
    uint8_t globalConnectionState;
    uint8_t globalControlChannelState;
    uint8_t globalSocketState;
    int globalConnectionMethod;
    uint8_t globalAgentRegistered;
    int globalAgentUID;
    int globalLostInterval;
    int globalThreadCount;
    InterfaceInfo interfacesInfo[INTERFACE_NUM_MAX];  // the interface table's (interface_table.h)
    int globalDisconnectionReason;
    json_t* WiFiTiming;
    uint64_t WiFiTimingStartMonotonic;  // where "ts_start" falls on the monotonic clock (under WiFiTimingLock)
    int reconnectionDelay;
    int globalPATestCount;
    uint64_t scanCommandTimestamp;
    int wifiDeauthenticationReason;
    uint8_t tcpFallback;
    uint8_t agentStopping;                // the orderly shutdown has begun (under globalThreadStateLock)

    pthread_cond_t tcpFallbackCondition;
    pthread_rwlock_t globalThreadStateLock;
    pthread_rwlock_t globalTestStatePauseAllLock;
    pthread_rwlock_t activeHoppingProfileIdLock;
    pthread_mutex_t globalConnectionStateMutex;
    pthread_mutex_t globalControlChannelStateMutex;
    pthread_mutex_t globalSocketStateMutex;
    pthread_mutex_t globalConnectionMethodMutex;
    pthread_mutex_t globalAgentRegisteredMutex;
    pthread_rwlock_t globalAgentUIDLock;
    pthread_mutex_t globalLostIntervalMutex;
    pthread_mutex_t globalThreadCountMutex;
    pthread_rwlock_t interfacesInfoLock;  // taken by interface_table.cpp only
    pthread_mutex_t scanCommandTimestampMutex;
    pthread_mutex_t wifiDeauthenticationReasonMutex;
    pthread_mutex_t interfaceConfigurationMutex;
    pthread_rwlock_t globalDisconnectionReasonLock;
    pthread_rwlock_t WiFiTimingLock;
    pthread_mutex_t captureMutex;
    pthread_rwlock_t reconnectionDelayLock;
    pthread_mutex_t globalPATestCountMutex;
    pthread_mutex_t tcpFallbackMutex;
};

GlobalThreadState* globalThreadStateInit();
int globalThreadStateDestroy(GlobalThreadState* globalThreadState);

int getGlobalThreadState(GlobalThreadState* globalThreadState);
int setGlobalThreadState(GlobalThreadState* globalThreadState, uint8_t value);
// The orderly shutdown has begun: it stops every test first and sets the global thread
// state only once none is left, so a test that must end early at shutdown (and not on a
// server's stop) asks this. setAgentStopping marks it; getAgentStopping gives 1 once it
// is marked or the global thread state is 1, else 0 (-1 on a lock failure).
int setAgentStopping(GlobalThreadState* globalThreadState);
int getAgentStopping(GlobalThreadState* globalThreadState);
int getGlobalTestStatePauseAll(GlobalThreadState* globalThreadState);
int setGlobalTestStatePauseAll(GlobalThreadState* globalThreadState, int value);
int getGlobalActiveHoppingProfileId(GlobalThreadState* globalThreadState);
int setGlobalActiveHoppingProfileId(GlobalThreadState* globalThreadState, int value);
int getGlobalConnectionState(GlobalThreadState* globalThreadState);
int setGlobalConnectionState(GlobalThreadState* globalThreadState, uint8_t value);
int getGlobalControlChannelState(GlobalThreadState* globalThreadState);
int setGlobalControlChannelState(GlobalThreadState* globalThreadState, uint8_t value);
int getGlobalSocketState(GlobalThreadState* globalThreadState);
int setGlobalWebsocketConnection(GlobalThreadState* globalThreadState, uint8_t value);
int getGlobalConnectionMethod(GlobalThreadState* globalThreadState);
int setGlobalConnectionMethod(GlobalThreadState* globalThreadState, int value);
int getGlobalAgentRegistered(GlobalThreadState* globalThreadState);
int setGlobalAgentRegistered(GlobalThreadState* globalThreadState, uint8_t value);
int getGlobalAgentUID(GlobalThreadState* globalThreadState);
int setGlobalAgentUID(GlobalThreadState* globalThreadState, int value);
int getGlobalLostInterval(GlobalThreadState* globalThreadState);
// Stores "lost_interval" of a registration reply: 100 when absent, 0 when unusable.
int setGlobalLostInterval(GlobalThreadState* globalThreadState, const char* jsonString);
int incrementThreadCount(GlobalThreadState* globalThreadState);
int decrementThreadCount(GlobalThreadState* globalThreadState);
int getGlobalThreadCount(GlobalThreadState* globalThreadState);
int getResetGlobalDisconnectionReason(GlobalThreadState* globalThreadState);
int setGlobalDisconnectionReason(GlobalThreadState* globalThreadState, int value);
// The reason of the last WiFi deauthentication (0: none) into *reason, cleared to 0.
// 0, or -1 on a lock failure.
int getResetWiFiDeauthenticationReason(GlobalThreadState* globalThreadState, int* reason);
// Stores `reason` as the last WiFi deauthentication's unless one is stored already.
// 0, or -1 on a lock failure.
int setWiFiDeauthenticationReason(GlobalThreadState* globalThreadState, int reason);
