#include "interfaces/interfaces_info.h"

#include <cstring>

#include "core/global_thread_state.h"

void resetInterfacesInfo(InterfaceInfo* interfacesInfo) {
    std::memset(interfacesInfo, 0, sizeof(InterfaceInfo) * INTERFACE_NUM_MAX);
}

int updateInterfacesInfo(GlobalThreadState* globalThreadState) {
    // Discovery of the control and test interfaces comes with the interface table;
    // until then the table stays empty.
    return globalThreadState == nullptr ? -1 : 0;
}
