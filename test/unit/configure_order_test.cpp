#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "configuration/configure_command.h"
#include "core/global_thread_state.h"
#include "core/locking.h"

namespace {

// Commands take their turns in the order in which their records were made, whatever
// the order in which their threads start, and a record freed unused gives its turn up.
TEST(ConfigureOrder, TurnsFollowTheOrderOfArrival) {
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    std::vector<ConfigureThreadData*> records;
    for (int i = 0; i < 4; ++i) records.push_back(configureThreadDataInit(nullptr, "{}", "default", gts));
    configureThreadDataFree(records[1]);  // its thread never ran
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i : {3, 2, 0}) {
        threads.emplace_back([&, i] {
            LockGuard lock(&gts->interfaceConfigurationMutex, "test", __LINE__);
            lock.unlock();
            ASSERT_TRUE(waitConfigureTurn(records[i]->ticket, &lock, gts));
            order.push_back(i);  // under interfaceConfigurationMutex
            finishConfigureTurn(records[i]->ticket);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    for (int i : {0, 2, 3}) std::free(records[i]);
    globalThreadStateDestroy(gts);
}

}  // namespace
