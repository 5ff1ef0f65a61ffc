// Interface start and stop: the commands chosen by interface type and agent model, the
// uptime guard for wireless interfaces, the "already configured" clean-up, the driver
// reload after deauthentication reason 34 and the disconnection reason of a stop; with
// the system played by a fake.

#include <gtest/gtest.h>
#include <syslog.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_system.h"
#include "interfaces_fake_system.h"
#include "poll_until.h"
#include "process_table.h"

namespace {

long g_uptime = 100000;
std::vector<int> g_sleeps;
int g_reloads = 0;

int fakeUptime(long* seconds) {
    *seconds = g_uptime;
    return 0;
}
void fakeSleep(int seconds) { g_sleeps.push_back(seconds); }
void countReload(GlobalThreadState*) { ++g_reloads; }

struct InterfaceControl : ::testing::Test {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = globalThreadStateInit();

    void SetUp() override {
        ASSERT_NE(state, nullptr);
        fake.silentToolStatus = 0;  // every tool is there and ran, printing nothing
        g_uptime = 100000;
        g_sleeps.clear();
        g_reloads = 0;
        setInterfaceControlClock(fakeUptime, fakeSleep);
        setWiFiDriverReload(countReload);
    }
    void TearDown() override {
        setInterfaceControlClock(nullptr, nullptr);
        setWiFiDriverReload(nullptr);
        globalThreadStateDestroy(state);
    }
    void deauthenticated(int reason) {
        pthread_mutex_lock(&state->wifiDeauthenticationReasonMutex);
        state->wifiDeauthenticationReason = reason;
        pthread_mutex_unlock(&state->wifiDeauthenticationReasonMutex);
    }
    int deauthenticationReason() {
        int reason = -1;
        EXPECT_EQ(getResetWiFiDeauthenticationReason(state, &reason), 0);
        return reason;
    }
};

TEST_F(InterfaceControl, CommandsByInterfaceTypeAndModel) {
    struct Case {
        const char* model;
        const char* name;
        bool wireless;
        const char* up;
        const char* down;
    };
    const Case cases[] = {
        {"rpi-model-b-plus", "eth0", false, "ip link set dev eth0 up", "ip link set dev eth0 down"},
        {"rpi-model-b", "eth0", false, "ip link set dev eth0 up", "ip link set dev eth0 down"},
        {"rpi-model-b-plus", "wlan0", true, "ifup wlan0", "ifdown --force wlan0"},
        {"virtual", "ens3", false, "ifup ens3", "ifdown --force ens3"},
        {"", "wlan1", true, "ifup wlan1", "ifdown --force wlan1"},
    };
    for (const Case& c : cases) {
        fake.links.clear();
        fake.wireless.clear();
        fake.addInterface(c.name, c.wireless, true, "192.168.1.20");
        fake.model = c.model;
        fake.toolCalls.clear();
        EXPECT_EQ(commandInterfaceStart(c.name, state), 0);
        EXPECT_EQ(commandInterfaceStop(c.name, state), 0);
        EXPECT_EQ(fake.toolCalls, (std::vector<std::string>{c.up, c.down})) << c.model << " " << c.name;
    }
    EXPECT_EQ(g_sleeps, (std::vector<int>(5, 5)));
}

TEST_F(InterfaceControl, WirelessInterfaceLeftAloneShortlyAfterBoot) {
    fake.addInterface("wlan0", true, false);
    fake.addInterface("eth0", false, false);
    g_uptime = 100;
    EXPECT_EQ(commandInterfaceStart("wlan0", state), 0);
    EXPECT_EQ(commandInterfaceStop("wlan0", state), 0);
    EXPECT_TRUE(fake.toolCalls.empty());
    EXPECT_TRUE(g_sleeps.empty());
    // A wired interface is not guarded.
    EXPECT_EQ(commandInterfaceStart("eth0", state), 0);
    EXPECT_EQ(fake.toolCalls, std::vector<std::string>{"ifup eth0"});
    g_uptime = 120;
    EXPECT_EQ(commandInterfaceStart("wlan0", state), 0);
    EXPECT_EQ(fake.toolCalls.back(), "ifup wlan0");
}

TEST_F(InterfaceControl, AlreadyConfiguredWithoutAddressRunsTheDownCommand) {
    fake.addInterface("wlan0", true, false);
    fake.toolOutput["ifup wlan0"] = "ifup: interface wlan0 already configured\n";
    EXPECT_EQ(commandInterfaceStart("wlan0", state), 0);
    EXPECT_EQ(fake.toolCalls, (std::vector<std::string>{"ifup wlan0", "ifdown --force wlan0"}));
    EXPECT_TRUE(g_sleeps.empty());

    // Only the last line counts.
    fake.toolCalls.clear();
    fake.toolOutput["ifup wlan0"] = "ifup: interface wlan0 already configured\nDHCPDISCOVER on wlan0\n";
    EXPECT_EQ(commandInterfaceStart("wlan0", state), 0);
    EXPECT_EQ(fake.toolCalls, std::vector<std::string>{"ifup wlan0"});
}

TEST_F(InterfaceControl, DriverReloadOnlyWhenTheStartFailedAfterReason34) {
    struct Case {
        bool upAfterStart;
        int reason;
        int reloads;
    };
    const Case cases[] = {{true, 34, 0}, {false, 34, 1}, {false, 3, 0}, {false, 0, 0}};
    for (const Case& c : cases) {
        fake.links.clear();
        fake.addresses.clear();
        fake.addInterface("wlan0", true, c.upAfterStart, c.upAfterStart ? "10.0.0.9" : "");
        g_reloads = 0;
        deauthenticated(c.reason);
        EXPECT_EQ(commandInterfaceStart("wlan0", state), 0);
        EXPECT_EQ(g_reloads, c.reloads) << c.upAfterStart << " " << c.reason;
        EXPECT_EQ(deauthenticationReason(), 0) << "read and cleared";
    }
}

TEST_F(InterfaceControl, StopMarksTheDisconnectionAsTheAgentsAndWaits) {
    fake.addInterface("eth0", false, true, "10.0.0.2");
    ASSERT_EQ(getResetGlobalDisconnectionReason(state), 1);
    EXPECT_EQ(commandInterfaceStop("eth0", state), 0);
    EXPECT_EQ(getResetGlobalDisconnectionReason(state), 0);
    EXPECT_EQ(g_sleeps, std::vector<int>{5});
}

// A tool that did not run (its program could not be run, or no child at all) fails the
// start and the stop, is logged as a failure and never as executed, and does not count
// as the agent's own disconnection.
TEST_F(InterfaceControl, ToolThatDidNotRunFailsAndIsLoggedAsAFailure) {
    struct Case {
        int status;
        const char* stopFailure;
        const char* startFailure;
    };
    const Case cases[] = {
        {COMMAND_NOT_FOUND, "*commandInterfaceStop: command could not be run: ifdown --force eth0 2>&1 | tee",
         "*commandInterfaceStart: command could not be run: ifup eth0 2>&1 | tee"},
        {COMMAND_FAILED, "*commandInterfaceStop: Popen failed", "*commandInterfaceStart: Popen failed"},
    };
    openlog("interface-control", LOG_PERROR, LOG_USER);  // a copy of each line on stderr
    for (const Case& c : cases) {
        fake.links.clear();
        fake.addInterface("eth0", false, true, "10.0.0.2");
        fake.silentToolStatus = c.status;
        fake.toolCalls.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(commandInterfaceStop("eth0", state), 1) << c.status;
        EXPECT_EQ(commandInterfaceStart("eth0", state), 1) << c.status;
        std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find(c.stopFailure), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.startFailure), std::string::npos) << logged;
        EXPECT_EQ(logged.find("executing"), std::string::npos) << logged;
        EXPECT_EQ(fake.toolCalls, (std::vector<std::string>{"ifdown --force eth0", "ifup eth0"}));
        EXPECT_EQ(getResetGlobalDisconnectionReason(state), 1) << "not stopped by the agent";
    }
    openlog(nullptr, 0, LOG_USER);  // the log's options as they were: no copy on stderr
    closelog();
    EXPECT_EQ(g_sleeps, (std::vector<int>{5, 5})) << "a stop waits whether or not its command ran";
}

// The stop's wait after the down command ends as soon as the agent begins to stop, the
// threads not yet asked to leave (the shutdown stops the tests first).
TEST_F(InterfaceControl, TheStopsWaitEndsAtTheShutdownsBeginning) {
    setInterfaceControlClock(fakeUptime, nullptr);  // the real wait
    fake.addInterface("eth0", false, true, "10.0.0.2");
    ASSERT_EQ(setAgentStopping(state), 0);
    auto start = std::chrono::steady_clock::now();
    commandInterfaceStop("eth0", state);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 2.5) << "not the 5 s wait";
}

// The real system's runTool has no bound of its own, but the shutdown's beginning ends
// the tool's process group, and once the agent is stopping it starts nothing. The stop
// comes once the tool has started its child (its pid is written), however late a busy
// machine runs it.
TEST(RunTool, TheShutdownsBeginningEndsTheToolAndStartsNoOther) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    setFactToolStop(state);
    char directory[] = "/tmp/run-tool-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string child = std::string(directory) + "/child", ran = std::string(directory) + "/ran";
    auto childPid = [&child] {
        std::ifstream pidFile(child);
        pid_t pid = 0;
        return pidFile >> pid ? pid : 0;
    };
    auto stopped = std::chrono::steady_clock::now();
    std::thread stopper([state, &childPid, &stopped] {
        pollUntil([&childPid] { return childPid() != 0; });
        stopped = std::chrono::steady_clock::now();
        setAgentStopping(state);
    });
    std::string output;
    int status = realInterfaceSystem().runTool(
        {"/bin/sh", "-c", "sleep 40 & echo $! >'" + child + "'; echo started; exec sleep 40"}, true, &output);
    auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(status, COMMAND_STOPPED);
    EXPECT_GE(ended, stopped) << "it ran until the stop";
    EXPECT_LT(std::chrono::duration<double>(ended - stopped).count(), 10.0) << "not the tool's 40 s";
    pid_t pid = childPid();
    ASSERT_NE(pid, 0);
    char childState = processStat("/proc/" + std::to_string(pid)).state;
    EXPECT_TRUE(childState == 0 || childState == 'Z') << "the tool's child is ended too (" << childState << ")";
    // Stopping: nothing starts.
    EXPECT_EQ(realInterfaceSystem().runTool({"/bin/sh", "-c", "touch '" + ran + "'"}, true, &output),
              COMMAND_STOPPED);
    EXPECT_NE(access(ran.c_str(), F_OK), 0);
    setFactToolStop(nullptr);
    unlink(child.c_str());
    rmdir(directory);
    globalThreadStateDestroy(state);
}

TEST_F(InterfaceControl, RefusedNamesRunNothing) {
    for (const char* name : {"eth0;reboot", "-eth0", "", "eth0 wlan0"}) {
        EXPECT_EQ(commandInterfaceStart(name, state), 1) << name;
        EXPECT_EQ(commandInterfaceStop(name, state), 1) << name;
    }
    EXPECT_EQ(commandInterfaceStart(nullptr, state), 1);
    EXPECT_TRUE(fake.toolCalls.empty());
    EXPECT_TRUE(g_sleeps.empty());
}

}  // namespace
