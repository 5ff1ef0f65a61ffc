#include "interfaces/check_net.h"

#include <cerrno>
#include <cstring>

#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/configuration_state.h"
#include "interfaces/wifi_timing.h"

namespace {

constexpr const char* NAME = "checkNetThread";

const char* yesNo(uint8_t flag) { return flag != 0 ? "yes" : "no"; }

bool isUp(const char* interfaceName) { return interfaceUpLinux(interfaceName, NAME, __LINE__) == 1; }

// Refreshes the table and takes this turn's copy; the copy's up flags are tested here
// (the table's copy-out leaves them out), once per turn.
void refreshTable(CheckNetState* state, GlobalThreadState* gts) {
    if (updateInterfacesInfo(gts) != 0) logPrint(0, "*%s: updateInterfacesInfo failed\n", NAME);
    resetInterfacesInfo(state->interfaces);
    if (getInterfacesInfo(state->interfaces, gts) != 0) logPrint(0, "*%s: getInterfacesInfo failed\n", NAME);
    for (InterfaceInfo& info : state->interfaces) {
        if (info.name[0] != '\0') info.up = isUp(info.name) ? 1 : 0;
    }
}

void logSlot(const CheckNetState* state, int slot) {
    const InterfaceInfo& info = state->interfaces[slot];
    logPrint(0, "%s: ifname %d: \"%5s\", up: %3s, wireless: %3s, test interface: %3s, control interface: %3s\n", NAME,
             slot, info.name, yesNo(info.up), yesNo(info.wireless), yesNo(info.test), yesNo(info.control));
}

void setChannel(CheckNetState* state, GlobalThreadState* gts, const char* interfaceName, uint8_t value) {
    if (setGlobalControlChannelState(gts, value) != 0) {
        logPrint(0, "*%s: setGlobalControlChannelState failed for interface \"%s\"\n", NAME, interfaceName);
        return;
    }
    state->channelClosed = value == SERVER_CONTROL_CHANNEL_CLOSED ? 1 : 0;
}

// Reports an interface's configuration state while the agent knows its UID.
void reportInterface(SharedBuffer* outputBuffer, GlobalThreadState* gts, const char* interfaceName) {
    if (getGlobalAgentUID(gts) < 0) return;
    if (sendConfigurationState(outputBuffer, interfaceName, gts) != 0) {
        logPrint(0, "*%s: sendConfigurationState failed for interface \"%s\"\n", NAME, interfaceName);
    }
}

// Remembers the table's BSSID of `slot` when it differs from the one last reported;
// true when it changed.
bool bssidChanged(CheckNetState* state, int slot, const char* which) {
    const InterfaceInfo& info = state->interfaces[slot];
    if (std::strcmp(info.bssid, state->lastBSSID[slot]) == 0) return false;
    logPrint(0, "%s: %s changed on \"%s\" from \"%s\" to \"%s\"\n", NAME, which, info.name, state->lastBSSID[slot],
             info.bssid);
    (void)Strncpy(state->lastBSSID[slot], info.bssid, sizeof state->lastBSSID[slot], NAME);  // same size as the table's
    return true;
}

}  // namespace

CheckNetThreadData* checkNetThreadDataInit(SharedBuffer* outputBuffer, TestStateList* testStateList,
                                           GlobalThreadState* globalThreadState) {
    return newListThreadRecord<CheckNetThreadData>("*checkNetThreadDataInit: malloc failed", outputBuffer, testStateList,
                                    globalThreadState);
}

void checkNetSetUp(CheckNetState* state, GlobalThreadState* gts) {
    std::memset(state, 0, sizeof *state);
    state->channelClosed = 1;
    refreshTable(state, gts);
    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        if (state->interfaces[slot].name[0] != '\0') logSlot(state, slot);
    }
    if (getControlInterface(state->controlInterface, gts) != 0) logPrint(0, "*%s: getControlInterface failed\n", NAME);
    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        const InterfaceInfo& info = state->interfaces[slot];
        if (info.name[0] == '\0') continue;
        logSlot(state, slot);
        bool up = info.up != 0;
        state->wasUp[slot] = up ? 1 : 0;
        if (info.control == 0) continue;
        if (up) {
            logPrint(0,
                     "%s: control interface \"%s\" is up. globalControlChannelState changed to "
                     "SERVER_CONTROL_CHANNEL_OPEN\n",
                     NAME, info.name);
            setChannel(state, gts, info.name, SERVER_CONTROL_CHANNEL_OPEN);
        } else {
            logPrint(0,
                     "%s: control interface \"%s\" is down. globalControlChannelState changed to "
                     "SERVER_CONTROL_CHANNEL_CLOSED\n",
                     NAME, info.name);
            setChannel(state, gts, info.name, SERVER_CONTROL_CHANNEL_CLOSED);
        }
    }
}

void checkNetTurn(CheckNetState* state, SharedBuffer* outputBuffer, GlobalThreadState* gts) {
    refreshTable(state, gts);

    bool controlChanged = false;
    char previousControl[INTERFACE_NAME_SIZE];
    std::memcpy(previousControl, state->controlInterface, sizeof previousControl);
    char control[INTERFACE_NAME_SIZE] = {};
    if (getControlInterface(control, gts) != 0) {
        logPrint(0, "*%s: getControlInterface failed\n", NAME);
    } else if (std::strcmp(control, state->controlInterface) != 0) {
        // The link is bound to the old interface: have it closed and built again.
        logPrint(0,
                 "*%s: control interface changed from \"%s\" to \"%s\": the server link is closed and built "
                 "again\n",
                 NAME, state->controlInterface, control);
        (void)Strncpy(state->controlInterface, control, sizeof state->controlInterface, NAME);  // same size
        controlChanged = true;
        if (setGlobalConnectionState(gts, CONNECTION_STATE_DISCONNECTED) != 0) {
            logPrint(0, "*%s: setGlobalConnectionState failed\n", NAME);
        }
    }

    for (int slot = 0; slot < INTERFACE_NUM_MAX; ++slot) {
        const InterfaceInfo& info = state->interfaces[slot];
        if (info.name[0] == '\0') continue;
        if (controlChanged) {
            logPrint(0,
                     "%s: ifname %d: \"%5s\", up: %3s, wireless: %3s, bssid: \"%17s\", test interface: \"%3s\", "
                     "control interface: \"%3s\"\n",
                     NAME, slot, info.name, yesNo(info.up), yesNo(info.wireless), info.bssid, yesNo(info.test),
                     yesNo(info.control));
        }
        bool up = info.up != 0;
        if (up) {
            if (state->wasUp[slot] == 0) {
                bssidChanged(state, slot, "BSSID2");
                reportInterface(outputBuffer, gts, info.name);
                state->wasUp[slot] = 1;
            } else if (info.wireless != 0 && bssidChanged(state, slot, "BSSID1")) {
                reportInterface(outputBuffer, gts, info.name);
            }
            // Also when the control interface moved to one that was already up: the
            // channel must not stay closed behind an interface that carries the link.
            if (info.control != 0 && state->channelClosed != 0) {
                logPrint(0,
                         "%s: \"%s\" control interface up. globalControlChannelState changed to "
                         "SERVER_CONTROL_CHANNEL_OPEN\n",
                         NAME, info.name);
                setChannel(state, gts, info.name, SERVER_CONTROL_CHANNEL_OPEN);
            }
        } else if (state->wasUp[slot] != 0) {
            if (info.wireless != 0 && recordWiFiDisconnection(info.name, outputBuffer, gts) != 0) {
                logPrint(0, "*%s: setWiFiTimingValueJson failed for interface \"%s\"\n", NAME, info.name);
            }
            state->wasUp[slot] = 0;
            // A control interface that went down has already lost its control flag in
            // the table, so the control interface of the previous turn decides, unless
            // another interface (up, or it would not be chosen) has taken over.
            bool wasControl = info.control != 0 || std::strcmp(info.name, previousControl) == 0;
            bool controlElsewhere = control[0] != '\0' && std::strcmp(control, info.name) != 0;
            if (wasControl && !controlElsewhere && state->channelClosed == 0) {
                logPrint(0,
                         "%s: \"%s\" control interface down. globalControlChannelState changed to "
                         "SERVER_CONTROL_CHANNEL_CLOSED\n",
                         NAME, info.name);
                setChannel(state, gts, info.name, SERVER_CONTROL_CHANNEL_CLOSED);
            }
        }
    }
}

namespace {

struct CheckNetDuty {
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
    CheckNetState state;
    bool started;
};

}  // namespace

void* checkNetDutyInit(CheckNetThreadData* data) {
    auto* duty = newThreadRecord<CheckNetDuty>("*checkNetThreadDataInit: malloc failed");
    if (duty != nullptr) {
        duty->outputBuffer = data->outputBuffer;
        duty->globalThreadState = data->globalThreadState;
    }
    std::free(data);
    return duty;
}

DutyTurn checkNetDutyTurn(void* arg) {
    auto* duty = static_cast<CheckNetDuty*>(arg);
    if (!duty->started) {
        duty->started = true;
        logPrint(LOG_LEVEL_VERBOSE, "%s started!!\n", NAME);
        checkNetSetUp(&duty->state, duty->globalThreadState);
    }
    checkNetTurn(&duty->state, duty->outputBuffer, duty->globalThreadState);
    return DutyTurn::Done;
}

void checkNetDutyEnd(void* arg) {
    (void)arg;
    logPrint(LOG_LEVEL_VERBOSE, "%s: exiting...\n", NAME);
}
