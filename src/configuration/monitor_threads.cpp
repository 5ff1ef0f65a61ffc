#include "configuration/monitor_threads.h"

#include "core/thread_record.h"
#include "core/thread_support.h"

void* hopInterface(void* arg) {
    runIdleThreadLoop(takeThreadRecord<HopInterfaceThreadData>(arg), "hopInterface", 5);
    return nullptr;
}

void* dhcpLogs(void* arg) {
    runIdleThreadLoop(takeThreadRecord<DhcpLogThreadData>(arg), "dhcpLogs", 5);
    return nullptr;
}
