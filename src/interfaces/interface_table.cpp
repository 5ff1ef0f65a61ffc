#include "interfaces/interface_table.h"

#include <cstring>

#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "interfaces/interfaces_info.h"

namespace {

constexpr LockTexts GET_WIFI_INTERFACE_TEXTS = {LockLog::ErrorNumber, "*getWiFiInterface: pthread_rwlock_rdlock failed",
                                                "*getWiFiInterface: pthread_rwlock_unlock failed failed"};

bool stateMissing(GlobalThreadState* state, const char* callerName) {
    if (state != nullptr) return false;
    logPrint(0, "*%s: globalThreadState == NULL\n", callerName);
    return true;
}

pthread_rwlock_t* tableLock(GlobalThreadState* state) { return &state->interfacesInfoLock; }

}  // namespace

bool interfaceSlotUsed(const InterfaceInfo& slot) { return slot.name[0] != '\0'; }

bool isWiredInterfaceType(const char* type) {
    return std::strcmp(type, INTERFACE_TYPE_GIGABIT) == 0 || std::strcmp(type, INTERFACE_TYPE_10_100) == 0;
}

void resetInterfacesInfo(InterfaceInfo* interfacesInfo) {
    std::memset(interfacesInfo, 0, sizeof(InterfaceInfo) * INTERFACE_NUM_MAX);
}

bool interfaceTableInit(GlobalThreadState* state, const char* callerName) {
    int rc = pthread_rwlock_init(tableLock(state), nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", callerName, __LINE__, std::strerror(rc));
        return false;
    }
    resetInterfacesInfo(state->interfacesInfo);
    return true;
}

bool interfaceTableDestroy(GlobalThreadState* state, const char* callerName) {
    int rc = pthread_rwlock_destroy(tableLock(state));
    if (rc != 0) logPrint(0, "*%s:%d: pthread_rwlock_destroy failed: %s\n", callerName, __LINE__, std::strerror(rc));
    return rc == 0;
}

namespace {

// The WiFi interface a table names, as getWiFiInterface gives it ("" for none).
void wifiInterfaceOf(const InterfaceInfo* table, char* name) {
    name[0] = '\0';
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        if (interfaceSlotUsed(table[i]) && table[i].wireless == 1) std::memcpy(name, table[i].name, INTERFACE_NAME_SIZE);
    }
}

}  // namespace

int updateInterfacesInfo(GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "updateInterfacesInfo";
    if (stateMissing(globalThreadState, NAME)) return -1;
    // The refresh is the table's only writer and runs in one thread at a time, so the
    // table it starts from is still the table in place when it puts its copy back.
    InterfaceInfo table[INTERFACE_NUM_MAX];
    if (copyInterfaceTable(table, globalThreadState, NAME, __LINE__) == INTERFACE_TABLE_NOT_READ) return -1;
    char wifiBefore[INTERFACE_NAME_SIZE];
    wifiInterfaceOf(table, wifiBefore);
    int result = refreshInterfaceSlots(table, NAME);
    LockGuard guard(tableLock(globalThreadState), LockMode::Write, NAME, __LINE__);
    if (!guard.held()) return -1;
    std::memcpy(globalThreadState->interfacesInfo, table, sizeof table);
    if (guard.unlock() != 0) return -1;
    // Who waits for the WiFi interface looks again only when the table names another.
    char wifiAfter[INTERFACE_NAME_SIZE];
    wifiInterfaceOf(table, wifiAfter);
    if (std::strcmp(wifiBefore, wifiAfter) != 0) signalWaitEvent(WaitEvent::WiFiInterface);
    return result;
}

int copyInterfaceTable(InterfaceInfo* slots, GlobalThreadState* globalThreadState, const char* callerName,
                       int callerLine) {
    LockGuard guard(tableLock(globalThreadState), LockMode::Read, callerName, callerLine);
    if (!guard.held()) return INTERFACE_TABLE_NOT_READ;
    std::memcpy(slots, globalThreadState->interfacesInfo, sizeof(InterfaceInfo) * INTERFACE_NUM_MAX);
    return guard.unlock() == 0 ? INTERFACE_TABLE_COPIED : INTERFACE_TABLE_RELEASE_FAILED;
}

int getInterfacesInfo(InterfaceInfo* interfacesInfo, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getInterfacesInfo";
    if (stateMissing(globalThreadState, NAME)) return -1;
    LockGuard guard(tableLock(globalThreadState), LockMode::Read, NAME, __LINE__);
    if (!guard.held()) return -1;
    for (int i = 0; i < INTERFACE_NUM_MAX; ++i) {
        const InterfaceInfo& slot = globalThreadState->interfacesInfo[i];
        if (!interfaceSlotUsed(slot)) continue;
        InterfaceInfo& copy = interfacesInfo[i];
        std::memcpy(copy.name, slot.name, sizeof copy.name);
        std::memcpy(copy.bssid, slot.bssid, sizeof copy.bssid);
        copy.wireless = slot.wireless;
        copy.test = slot.test;
        copy.control = slot.control;
    }
    return guard.unlock() == 0 ? 0 : -1;
}

int getControlInterface(char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getControlInterface";
    if (stateMissing(globalThreadState, NAME)) return 1;
    LockGuard guard(tableLock(globalThreadState), LockMode::Read, NAME, __LINE__);
    if (!guard.held()) return 1;
    for (const InterfaceInfo& slot : globalThreadState->interfacesInfo) {
        if (interfaceSlotUsed(slot) && slot.control == 1) {
            std::memcpy(name, slot.name, INTERFACE_NAME_SIZE);
            break;
        }
    }
    return guard.unlock() == 0 ? 0 : 1;
}

int getWiredInterface(char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getWiredInterface";
    if (stateMissing(globalThreadState, NAME)) return 1;
    LockGuard guard(tableLock(globalThreadState), LockMode::Read, NAME, __LINE__);
    if (!guard.held()) return 1;
    int result = -1;
    for (const InterfaceInfo& slot : globalThreadState->interfacesInfo) {
        if (interfaceSlotUsed(slot) && isWiredInterfaceType(slot.type)) {
            std::memcpy(name, slot.name, INTERFACE_NAME_SIZE);
            result = 0;
            break;
        }
    }
    return guard.unlock() == 0 ? result : 1;
}

int getWiFiInterface(char* name, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "getWiFiInterface";
    if (stateMissing(globalThreadState, NAME)) return -1;
    LockGuard guard(tableLock(globalThreadState), LockMode::Read, NAME, __LINE__, GET_WIFI_INTERFACE_TEXTS);
    if (!guard.held()) return -1;
    for (const InterfaceInfo& slot : globalThreadState->interfacesInfo) {
        if (interfaceSlotUsed(slot) && slot.wireless == 1) std::memcpy(name, slot.name, INTERFACE_NAME_SIZE);
    }
    return guard.unlock() == 0 ? 0 : -1;
}

int getIsWirelessAgent(GlobalThreadState* globalThreadState) {
    char name[INTERFACE_NAME_SIZE] = "";
    if (getWiFiInterface(name, globalThreadState) != 0) {
        logPrint(0, "*%s: getWiFiInterface failed\n", "getIsWirelessAgent");
        return 0;
    }
    return name[0] != '\0' ? 1 : 0;
}

int isWiFiControlInterface(uint8_t* isControl, GlobalThreadState* globalThreadState) {
    constexpr const char* NAME = "isWiFiControlInterface";
    char wifi[INTERFACE_NAME_SIZE] = "";
    if (getWiFiInterface(wifi, globalThreadState) != 0) {
        logPrint(0, "*%s: getWiFiInterface failed\n", NAME);
        return -1;
    }
    if (wifi[0] == '\0') return 0;
    char control[INTERFACE_NAME_SIZE] = "";
    if (getControlInterface(control, globalThreadState) != 0) {
        logPrint(0, "*%s: getControlInterface failed\n", NAME);
        return -1;
    }
    if (std::strcmp(control, wifi) == 0) *isControl = 1;
    return 0;
}
