#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "configuration/configuration_options.h"
#include "configuration/configure_command.h"
#include "configuration_fixture.h"
#include "interfaces/interface_names.h"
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

// The record of an interface stopped for a configuration change.
using StoppedInterfaceRecord = ConfigurationRoot;

TEST_F(StoppedInterfaceRecord, HoldsTheNameUntilForgotten) {
    char name[INTERFACE_NAME_SIZE] = "";
    EXPECT_EQ(readStoppedInterface(name), StoppedInterface::None);
    ASSERT_EQ(recordStoppedInterface("eth0"), 0);
    EXPECT_EQ(read(STOPPED_INTERFACE_FILE), "eth0\n");
    EXPECT_EQ(readStoppedInterface(name), StoppedInterface::Named);
    EXPECT_STREQ(name, "eth0");
    forgetStoppedInterface();
    EXPECT_FALSE(exists(STOPPED_INTERFACE_FILE));
    EXPECT_EQ(readStoppedInterface(name), StoppedInterface::None);
    forgetStoppedInterface();  // nothing to remove is no failure
}

struct RecordCase {
    const char* content;
    StoppedInterface found;
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const RecordCase& c) { return out << '"' << c.content << '"'; }

class StoppedInterfaceContent : public ConfigurationRoot, public ::testing::WithParamInterface<RecordCase> {};

// A record is a file like any other: only a valid interface name is ever started.
TEST_P(StoppedInterfaceContent, OnlyAValidNameIsTaken) {
    write(STOPPED_INTERFACE_FILE, GetParam().content);
    char name[INTERFACE_NAME_SIZE] = "";
    EXPECT_EQ(readStoppedInterface(name), GetParam().found);
    if (GetParam().found == StoppedInterface::Named) {
        EXPECT_STREQ(name, GetParam().name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, StoppedInterfaceContent,
    ::testing::Values(RecordCase{"eth0\n", StoppedInterface::Named, "eth0"},
                      RecordCase{"enx001122334455\n", StoppedInterface::Named, "enx001122334455"},
                      RecordCase{"eth0.100", StoppedInterface::Named, "eth0.100"},
                      RecordCase{"eth0\nwlan0\n", StoppedInterface::Named, "eth0"},
                      RecordCase{"", StoppedInterface::Invalid, ""},
                      RecordCase{"\n", StoppedInterface::Invalid, ""},
                      RecordCase{"eth0;touch /x\n", StoppedInterface::Invalid, ""},
                      RecordCase{"eth0 up\n", StoppedInterface::Invalid, ""},
                      RecordCase{"-eth0\n", StoppedInterface::Invalid, ""},
                      RecordCase{"..\n", StoppedInterface::Invalid, ""},
                      RecordCase{"enx0011223344556\n", StoppedInterface::Invalid, ""},
                      RecordCase{"eth0\r\n", StoppedInterface::Invalid, ""}));

}  // namespace
