#include "configuration/monitor_threads.h"

#include "core/thread_record.h"
#include "core/thread_support.h"

void* wpaSupplicant(void* arg) {
    runIdleThreadLoop(takeThreadRecord<WpaSupplicantThreadData>(arg), "wpaSupplicant", 5);
    return nullptr;
}

void* dhcpLogs(void* arg) {
    runIdleThreadLoop(takeThreadRecord<DhcpLogThreadData>(arg), "dhcpLogs", 5);
    return nullptr;
}
