#include "interfaces/check_net.h"

#include "core/thread_record.h"
#include "core/thread_support.h"

void* checkNetThread(void* arg) {
    runIdleThreadLoop(takeThreadRecord<CheckNetThreadData>(arg), "checkNetThread", 1);
    return nullptr;
}
