// The connectivity check: the control channel follows the control interface, a new
// control interface makes the link reconnect, and interfaces are tracked as they come
// and go; the kernel is played by the fake interface system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/check_net.h"
#include "interfaces_fake_system.h"

namespace {

struct CheckNetFixture : ::testing::Test {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = sharedBufferInit();
    CheckNetState check{};

    void start() {
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(getGlobalControlChannelState(state), SERVER_CONTROL_CHANNEL_CLOSED);
        checkNetSetUp(&check, state);
        markConnected();
    }
    void TearDown() override {
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        if (state != nullptr) {
            EXPECT_EQ(globalThreadStateDestroy(state), 0);
        }
    }
    void markConnected() { ASSERT_EQ(setGlobalConnectionState(state, 0), 0); }
    void setRunning(const std::string& name, bool running) {
        auto* link = fake.link(name);
        ASSERT_NE(link, nullptr);
        if (running) {
            link->flags |= IFF_RUNNING;
        } else {
            link->flags &= ~static_cast<unsigned>(IFF_RUNNING);
        }
    }
    void turn() { checkNetTurn(&check, output, state); }
    int channel() { return getGlobalControlChannelState(state); }
    int connection() { return getGlobalConnectionState(state); }
};

TEST_F(CheckNetFixture, TheChannelOpensAtOnceWhenTheControlInterfaceIsUpAtStart) {
    fake.addInterface("eth0", false, true, "10.0.0.2");
    start();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);
    EXPECT_STREQ(check.controlInterface, "eth0");
    EXPECT_EQ(check.wasUp[0], 1);
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);
    EXPECT_EQ(connection(), 0) << "a steady control interface must not make the link reconnect";
}

TEST_F(CheckNetFixture, TheChannelStaysClosedWhileTheOnlyInterfaceIsDown) {
    fake.addInterface("eth0", false, false, "10.0.0.2");
    start();
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_CLOSED);
    EXPECT_EQ(check.wasUp[0], 0);
}

TEST_F(CheckNetFixture, TheChannelFollowsTheOnlyInterfaceDownAndUpAgain) {
    fake.addInterface("eth0", false, true, "10.0.0.2");
    start();

    setRunning("eth0", false);
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_CLOSED) << "the heartbeat must stop with the control interface";
    EXPECT_EQ(connection(), CONNECTION_STATE_DISCONNECTED) << "losing the control interface is a change of it";

    markConnected();
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_CLOSED);
    EXPECT_EQ(connection(), 0) << "still no control interface: no new change";

    setRunning("eth0", true);
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);
    EXPECT_EQ(connection(), CONNECTION_STATE_DISCONNECTED) << "the link is rebuilt through the returning interface";
}

TEST_F(CheckNetFixture, ANewControlInterfaceThatIsAlreadyUpKeepsTheChannelOpenAndReconnects) {
    // Both slot orders: the interface taking over may be checked before or after the
    // one that went down.
    for (bool wirelessFirst : {false, true}) {
        SCOPED_TRACE(wirelessFirst ? "wlan0 listed first" : "eth0 listed first");
        fake.links.clear();
        fake.addresses.clear();
        fake.wireless.clear();
        if (state != nullptr) {
            ASSERT_EQ(globalThreadStateDestroy(state), 0);
        }
        if (wirelessFirst) fake.addInterface("wlan0", true, true, "10.0.1.2");
        fake.addInterface("eth0", false, true, "10.0.0.2");
        if (!wirelessFirst) fake.addInterface("wlan0", true, true, "10.0.1.2");
        start();
        ASSERT_STREQ(check.controlInterface, "eth0");
        ASSERT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);

        setRunning("eth0", false);
        turn();
        EXPECT_STREQ(check.controlInterface, "wlan0");
        EXPECT_EQ(connection(), CONNECTION_STATE_DISCONNECTED);
        EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN) << "wlan0 carries the link now";

        markConnected();
        setRunning("eth0", true);
        turn();
        EXPECT_STREQ(check.controlInterface, "eth0");
        EXPECT_EQ(connection(), CONNECTION_STATE_DISCONNECTED);
        EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);
    }
}

TEST_F(CheckNetFixture, AClosedChannelReopensWhenAnotherInterfaceTakesOver) {
    fake.addInterface("eth0", false, true, "10.0.0.2");
    fake.addInterface("wlan0", true, false, "10.0.1.2");
    start();

    setRunning("eth0", false);
    turn();
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_CLOSED);

    setRunning("wlan0", true);
    turn();
    EXPECT_STREQ(check.controlInterface, "wlan0");
    EXPECT_EQ(channel(), SERVER_CONTROL_CHANNEL_OPEN);
}

TEST_F(CheckNetFixture, InterfacesComingUpBeforeRegistrationQueueNothing) {
    fake.addInterface("eth0", false, false, "10.0.0.2");
    start();
    ASSERT_LT(getGlobalAgentUID(state), 0);
    setRunning("eth0", true);
    turn();
    EXPECT_EQ(check.wasUp[0], 1);
    EXPECT_EQ(output->count, 0);
}

}  // namespace
