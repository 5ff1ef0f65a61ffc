// qvagent: the network-monitoring agent daemon.
#include <bsd/libutil.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "communication/communication.h"
#include "communication/heartbeat.h"
#include "communication/registration.h"
#include "communication/socket.h"
#include "communication/tcp.h"
#include "configuration/configure_command.h"
#include "configuration/dhcp_log.h"
#include "configuration/monitor_threads.h"
#include "configuration/profile_hopping.h"
#include "configuration/supplicant_log_watcher.h"
#include "configuration/wifi_watchdog.h"
#include "core/agent_info.h"
#include "core/build_info.h"
#include "core/command_runner.h"
#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/router.h"
#include "core/shared_buffer.h"
#include "core/stop_signal.h"
#include "core/terminal_sessions.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "core/watchdog.h"
#include "interfaces/check_net.h"
#include "interfaces/interface_control.h"
#include "interfaces/interface_system.h"
#include "tests/capture_test.h"
#include "tests/test_list.h"

namespace {

constexpr int MAX_ARGUMENTS = 4;
constexpr int SHUTDOWN_THREAD_POLLS = 20;
constexpr int SHUTDOWN_TRIAL_MS = 1000;
constexpr int SHUTDOWN_LOOK_MS = 10;
constexpr int TEST_STATE_STOPPED = 301;
constexpr const char* PROD = "prod";
constexpr const char* PROD_TCP_PORT = "20019";

// One of the long-running threads that main joins at shutdown.
struct JoinedThread {
    pthread_t handle;
    bool started;
};

// Everything main owns for the life of the process.
struct Agent {
    const char* programName;
    char environment[ENVIRONMENT_SIZE];
    char server[SERVER_NAME_SIZE];
    char tcpPort[PORT_SIZE];
    char tcpSecurePort[PORT_SIZE];
    char wsPort[PORT_SIZE];
    struct pidfh* pidFile;
    GlobalThreadState* globalThreadState;
    TestStateList* testStateList;
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    PtyList* ptyList;
    ServerHeartbeatData* serverHeartbeatData;
    JoinedThread link;  // connectionStart or tcpRead
    JoinedThread dutyGridThread;
    DutyGrid dutyGrid;  // kept until every thread has ended: the duties' long work points into it
    RouterContext router;
};

Agent agent;

// Ends the process without running static destructors beside threads that may still run.
[[noreturn]] void endProcess(int status) {
    closelog();
    _exit(status);
}

void printVersion() {
    std::printf("Version:%s\n", version);
    std::printf("Build date:%s\n", builddate);
    std::printf("Commit date:%s\n", gitCommitDate);
    std::printf("Hash:%s\n", gitCommitShortHash);
    std::printf("Debug:%s\n", debugBuild);
    std::printf("Daemon:%s\n", daemonBuild);
    std::fflush(stdout);
}

void chooseEnvironment(int arguments, char** argv) {
    const char* environment = "";
    if (arguments == 0) {
        environment = PROD;
    } else if (arguments == 1) {
        environment = std::strcmp(argv[1], PROD) == 0 ? PROD : "default";
    } else if (arguments <= MAX_ARGUMENTS) {
        environment = std::strcmp(argv[2], PROD_TCP_PORT) == 0 ? PROD : "default";
    }
    (void)Strncpy(agent.environment, environment, sizeof agent.environment, "main");  // "prod" or "default"
}

// Makes sure that descriptors 0, 1 and 2 are open, on /dev/null where they are not, so
// that nothing the agent opens later (the log socket, the pid file) lands on them:
// daemon() puts /dev/null over all three, which would close such a descriptor under its
// owner. They are taken in order, so the lowest free descriptor is the one missing.
void openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) < 0) return;  // nothing else can stand in for it
    }
}

void openSystemLog() {
    bool prod = std::strcmp(agent.environment, PROD) == 0;
    openlog(prod ? "qvagent_prod" : "qvagent", LOG_PID | LOG_NDELAY, prod ? LOG_LOCAL1 : LOG_LOCAL0);
}

// Opens the pid file, becomes a daemon and writes the pid file. The handle stays open
// (and the file locked) until the shutdown removes it.
void becomeDaemon() {
    pid_t otherPid = 0;
    agent.pidFile = pidfile_open(nullptr, 0644, &otherPid);
    if (agent.pidFile == nullptr) {
        if (errno == EEXIST) {
            logPrint(errno, "*main: daemon already running");
        } else {
            logPrint(0, "*%s: cannot open or create pidfile\n", "main");
        }
    }
    if (daemon(0, 0) != 0) logPrint(errno, "*main: daemon failed");
    if (agent.pidFile != nullptr && pidfile_write(agent.pidFile) != 0) logPrint(errno, "*main: pidfile_write failed");
}

void copyPort(char* field, const char* port) {
    if (std::snprintf(field, PORT_SIZE, "%s", port) < 0) logPrint(0, "*%s: snprintf failed\n", "main");
}

// Checks and copies one port; an invalid one ends the process with status 1.
void takePort(char* field, const char* port, const char* failureFormat) {
    if (validatePort(port) != 0) {
        logPrint(0, failureFormat, "main", port);
        endProcess(1);
    }
    copyPort(field, port);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void takeServerAndPorts(int arguments, char** argv) {
    const char* server = argv[1];
    size_t length = std::strlen(server);
    if (length >= SERVER_NAME_SIZE) {
        logPrint(0, "%s: server name (%s) length (%zu) too long (server name length < %d). Exiting...\n", "main", server,
                 length, static_cast<int>(SERVER_NAME_SIZE));
        endProcess(1);
    }
    std::memcpy(agent.server, server, length + 1);

    static const char* const tcpPortFailure[] = {"*%s: validatePort failed (tcpPort: %s). Exiting...\n",
                                                 "*%s: validatePort failed (tcpPort: %s)\n",
                                                 "*%s: validatePort failed (TCP port: %s). Exiting...\n"};
    static const char* const securePortFailure[] = {nullptr, "*%s: validatePort failed (tcp secure port: %s). Exiting...\n",
                                                    "*%s: validatePort failed (TCP secure port: %s). Exiting...\n"};
    int form = arguments - 2;
    takePort(agent.tcpPort, argv[2], tcpPortFailure[form]);
    if (arguments >= 3) takePort(agent.tcpSecurePort, argv[3], securePortFailure[form]);
    if (arguments == 4) takePort(agent.wsPort, argv[4], "*%s: validatePort failed (websocket port: %s). Exiting...\n");
}
#pragma GCC diagnostic pop

void logThreadCreateFailure(const char* format, int line, int rc) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    logPrint(0, format, "main", line, std::strerror(rc));
#pragma GCC diagnostic pop
}

// Starts one counted thread that main joins at shutdown; false (after the log line) when
// it could not be created.
bool startJoinedThread(JoinedThread* joined, void* (*routine)(void*), void* record, const char* threadName,
                       const char* failureFormat, int line) {
    pthread_t handle;
    int rc = startCountedThread(agent.globalThreadState, &handle, routine, record, threadName);
    if (rc != 0) {
        logThreadCreateFailure(failureFormat, line, rc);
        return false;
    }
    joined->handle = handle;
    joined->started = true;
    return true;
}

// Starts one counted thread that nobody joins, detached by `detacher` only; false (after
// the log line) when it could not be created.
bool startThread(Detacher detacher, void* (*routine)(void*), void* record, const char* threadName,
                 const char* failureFormat, int line) {
    int rc = startUnjoinedThread(agent.globalThreadState, routine, record, detacher, threadName);
    if (rc != 0) {
        logThreadCreateFailure(failureFormat, line, rc);
        return false;
    }
    return true;
}

// Makes the records, lists and buffers and starts the long-running threads, after the
// thread state and the logging level are there. False when one of them failed (already
// logged): the caller goes to the shutdown.
bool startThreads(int arguments, char** argv) {
    GlobalThreadState* gts = agent.globalThreadState;

    // The short duties share the duty grid's thread, started once they are all there.
    DutyGrid* grid = &agent.dutyGrid;
    dutyGridInit(grid, gts);
    UpdateLoggingThreadData* logging = updateLoggingThreadDataInit(&agent.testStateList, gts);
    void* loggingDuty = logging == nullptr ? nullptr : updateLoggingLevelDutyInit(logging);
    if (loggingDuty == nullptr || !addDuty(grid, "updateLoggingLevel", LOGGING_TURN_SECONDS, updateLoggingLevelTurn,
                                           nullptr, updateLoggingLevelEnd, loggingDuty)) {
        return false;
    }

    if (arguments >= 2 && arguments <= MAX_ARGUMENTS) takeServerAndPorts(arguments, argv);
    logPrint(0, "%s: argc: %d, server: %s, TCP port: %s, TCP securePort: %s, WebSocket port: %s\n", "main",
             arguments + 1, agent.server, agent.tcpPort, agent.tcpSecurePort, agent.wsPort);

    agent.testStateList = testStateListInit();
    if (agent.testStateList == nullptr) return false;

    WatchdogFileThreadData* watchdog = watchdogFileThreadDataInit(agent.environment, gts);
    void* watchdogDuty = watchdog == nullptr ? nullptr : watchdogFileDutyInit(watchdog);
    if (watchdogDuty == nullptr || !addDuty(grid, "watchdogFileThread", WATCHDOG_TURN_SECONDS, watchdogFileTurn,
                                            nullptr, watchdogFileEnd, watchdogDuty)) {
        return false;
    }

    agent.inputBuffer = sharedBufferInit();
    if (agent.inputBuffer == nullptr) return false;
    agent.outputBuffer = sharedBufferInit();
    if (agent.outputBuffer == nullptr) return false;

    int major = 0;
    int minor = 0;
    getOpenSslVersion(&major, &minor);
    if (major > 1 || minor > 0) {
        ConnectionThreadData* link =
            connectionThreadDataInit(agent.inputBuffer, agent.outputBuffer, agent.server, agent.wsPort, agent.tcpPort,
                                     agent.tcpSecurePort, agent.environment, agent.testStateList, gts);
        if (link == nullptr ||
            !startJoinedThread(&agent.link, connectionStart, link, "connectionStart",
                               "*%s:%d: connectionStart pthread_create failed: %s\n", __LINE__)) {
            return false;
        }
    } else {
        logPrint(0, "%s: WebSocket not supported with this version of OpenSSL, only use TCP...\n", "main");
        TcpReadThreadData* link = tcpReadThreadDataInit(agent.inputBuffer, agent.outputBuffer, agent.server,
                                                        agent.tcpPort, agent.tcpSecurePort, agent.environment,
                                                        agent.testStateList, gts);
        if (link == nullptr ||
            !startJoinedThread(&agent.link, tcpRead, link, "tcpRead", "*%s:%d: tcpRead pthread_create failed: %s\n", __LINE__)) {
            return false;
        }
    }

    auto* checkNet = checkNetThreadDataInit(agent.outputBuffer, agent.testStateList, gts);
    void* checkNetDuty = checkNet == nullptr ? nullptr : checkNetDutyInit(checkNet);
    if (checkNetDuty == nullptr ||
        !addDuty(grid, "checkNetThread", 1, checkNetDutyTurn, nullptr, checkNetDutyEnd, checkNetDuty)) {
        return false;
    }

    // The heartbeat waits on the grid for the first registration reply.
    agent.router.heartbeatDuty = heartbeatDutyInit();
    if (agent.router.heartbeatDuty == nullptr ||
        !addDuty(grid, "heartbeat", 1, heartbeatTurn, heartbeatRestarts, heartbeatEnd, agent.router.heartbeatDuty)) {
        return false;
    }

    agent.serverHeartbeatData = serverHeartbeatDataInit(gts);
    if (agent.serverHeartbeatData == nullptr ||
        !addDuty(grid, "serverHeartbeat", 1, serverHeartbeatDutyTurn, nullptr, serverHeartbeatDutyEnd,
                 agent.serverHeartbeatData)) {
        return false;
    }

    agent.ptyList = ptyListInit();
    if (agent.ptyList == nullptr) return false;

    HopInterfaceThreadData* hop = hopInterfaceThreadDataInit(agent.environment, agent.testStateList, gts);
    void* hopDuty = hop == nullptr ? nullptr : hopInterfaceDutyInit(hop);
    if (hopDuty == nullptr || !addDuty(grid, "hopInterface", HOP_TURN_SECONDS, hopInterfaceTurn, hopInterfaceWork,
                                       hopInterfaceEnd, hopDuty)) {
        return false;
    }

    // A WiFi interface that does not come up after deauthentication reason 34 gets its
    // driver reloaded by the interface start.
    setWiFiDriverReload([](GlobalThreadState*) { wifiDriverReload(); });
    auto* wifi = wifiCheckThreadDataInit(gts);
    void* wifiDuty = wifi == nullptr ? nullptr : wifiCheckDutyInit(wifi);
    if (wifiDuty == nullptr || !addDuty(grid, "wifiCheck", WIFI_CHECK_TURN_SECONDS, wifiCheckDutyTurn,
                                        wifiCheckDutyWork, wifiCheckDutyEnd, wifiDuty)) {
        return false;
    }

    auto* wpa = wpaSupplicantThreadDataInit(agent.outputBuffer, gts);
    if (wpa == nullptr) return false;
    if (!startThread(Detacher::Thread, wpaSupplicant, wpa, "wpaSupplicant", "*%s:%d: wpaSupplicant pthread_create failed: %s\n",
                     __LINE__)) {
        return false;
    }

    DhcpLogThreadData* dhcp = dhcpLogThreadDataInit(agent.outputBuffer, gts);
    if (dhcp == nullptr) return false;
    if (!startThread(Detacher::Thread, dhcpLogs, dhcp, "dhcpLogs", "*%s:%d: dhcpLogs pthread_create failed: %s\n", __LINE__)) {
        return false;
    }

    DetectDeviceThreadData* detect = detectDeviceThreadDataInit(agent.inputBuffer, agent.environment, gts);
    void* detectDuty = detect == nullptr ? nullptr : detectDeviceDutyInit(detect);
    if (detectDuty == nullptr || !addDuty(grid, "detectDevice", DETECT_TURN_SECONDS, detectDeviceTurn,
                                          detectDevicePoll, detectDeviceEnd, detectDuty)) {
        return false;
    }
    return startJoinedThread(&agent.dutyGridThread, dutyGrid, grid, "dutyGrid",
                             "*%s:%d: dutyGrid pthread_create failed: %s\n", __LINE__);
}

// Waits one shutdown trial for `count()` (running tests or threads) to fall to 0: at
// most SHUTDOWN_TRIAL_MS, looking every SHUTDOWN_LOOK_MS, so that the shutdown goes on
// as soon as the last one has ended. A failed count (below 0) ends the wait too; the
// next trial reads and logs it.
template <class Count>
void waitTrialForNone(Count count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(SHUTDOWN_TRIAL_MS);
    while (count() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SHUTDOWN_LOOK_MS));
    }
}

void waitForTests(pid_t pid) {
    if (setTestStateAll(agent.testStateList, TEST_STATE_STOPPED) != 0) {
        logPrint(0, "*%s: setTestStateAll failed\n", "main");
        return;
    }
    for (;;) {
        int running = getTestStateListCount(agent.testStateList);
        if (running < 0) {
            logPrint(0, "*%s: getTestStateListCount failed\n", "main");
            return;
        }
        logPrint(0, "%s: Running tests (processID: %d): %d\n", "main", pid, running);
        if (running == 0) return;
        waitTrialForNone([] { return getTestStateListCount(agent.testStateList); });
    }
}

// True when every counted thread has ended within the bounded poll.
bool stopThreads(pid_t pid) {
    GlobalThreadState* gts = agent.globalThreadState;
    int count = getGlobalThreadCount(gts);
    if (count < 0) logPrint(0, "*%s: getGlobalThreadCount1 failed\n", "main");
    logPrint(0, "%s: Terminating all threads (processID: %d): %d\n", "main", pid, count);
    if (setGlobalThreadState(gts, 1) != 0) {
        logPrint(0, "*%s: setGlobalThreadState failed\n", "main");
        return false;
    }
    // The writer waits for messages, not for the stop: wake it so it sees the stop now.
    if (sharedBufferWakeConsumer(agent.outputBuffer) != 0) {
        logPrint(0, "*%s: sharedBufferWakeConsumer failed\n", "main");
    }
    for (int poll = 1; poll <= SHUTDOWN_THREAD_POLLS; ++poll) {
        count = getGlobalThreadCount(gts);
        if (count < 0) {
            logPrint(0, "*%s: getGlobalThreadCount2 failed\n", "main");
            return false;
        }
        logPrint(0, "%s: Running threads (processID: %d): %d\n", "main", pid, count);
        if (count == 0) return true;
        if (poll < SHUTDOWN_THREAD_POLLS) waitTrialForNone([gts] { return getGlobalThreadCount(gts); });
    }
    logPrint(0, "*%s: exiting after 20 failed trials to stop all threads and tests\n", "main");
    return false;
}

void joinIfStarted(JoinedThread* thread) {
    if (thread->started) pthread_join(thread->handle, nullptr);
}

void releaseRecords() {
    joinIfStarted(&agent.dutyGridThread);
    joinIfStarted(&agent.link);
    serverHeartbeatDataDestroy(agent.serverHeartbeatData);
    if (sharedBufferDestroy(agent.outputBuffer) != 0) logPrint(0, "*%s: sharedBufferDestroy(outputBuffer) failed\n", "main");
    if (sharedBufferDestroy(agent.inputBuffer) != 0) logPrint(0, "*%s: sharedBufferDestroy(inputBuffer) failed\n", "main");
    setFactToolStop(nullptr);
    if (globalThreadStateDestroy(agent.globalThreadState) != 0) {
        logPrint(0, "*%s: globalThreadStateDestroy failed\n", "main");
    }
    if (testStateListDestroy(agent.testStateList) != 0) logPrint(0, "*%s: globalStateListDestroy failed\n", "main");
    if (loggingLevelTypeDestroy(&g_LoggingLevel) != 0) {
        logPrint(0, "*%s: loggingLevelTypeDestroy(g_LoggingLevel) failed\n", "main");
    }
    if (ptyListDestroy(agent.ptyList) != 0) logPrint(0, "*%s: globalptyListDestroy failed\n", "main");
}

[[noreturn]] void shutdownAgent() {
    pid_t pid = getpid();
    logPrint(0, "%s: Terminating all tests (processID: %d)\n", "main", pid);
    if (setAgentStopping(agent.globalThreadState) != 0) logPrint(0, "*%s: setAgentStopping failed\n", "main");
    waitForTests(pid);
    if (stopThreads(pid)) {
        // A heartbeat thread runs from the first registration reply; it is joined first.
        if (agent.router.heartbeatStarted && agent.router.heartbeatDuty == nullptr) {
            pthread_join(agent.router.heartbeatThread, nullptr);
        }
        releaseRecords();
    }
    logPrint(0, "%s: %s: exiting (processID: %d)...\n", "main", agent.programName, pid);
    closelog();
    if (agent.pidFile != nullptr) pidfile_remove(agent.pidFile);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    useOneHeapArena();
    int arguments = argc - 1;
    agent.programName = argv[0];

    if (arguments == 1 && (std::strstr(argv[1], "--version") != nullptr || std::strstr(argv[1], "-v") != nullptr)) {
        printVersion();
        return 0;
    }

    openStandardDescriptors();
    chooseEnvironment(arguments, argv);
    openSystemLog();
    becomeDaemon();
    // Before any thread exists: setenv is not safe beside threads that read the environment.
    if (completeSearchPath() != 0) logPrint(errno, "*main: completing PATH failed");
    // From here on SIGTERM and SIGINT mean the orderly shutdown (it runs once the router is up).
    if (installStopSignals() != 0) logPrint(errno, "*main: installing the stop signals failed");
    setExitOnFailureCleanup([] {
        if (agent.pidFile != nullptr) pidfile_remove(agent.pidFile);
    });
    logPrint(0,
             "%s: %s started with environment %s, version %s, build %s, process ID %d, git info -> author: %s, date: "
             "%s, hash: %s\n",
             "main", agent.programName, agent.environment, version, builddate, getpid(), gitCommitAuthor,
             gitCommitDate, gitCommitShortHash);

    if (checkRestoreConfigurationFile(PROD) != 0) logPrint(0, "*%s: checkRestoreConfigurationFile failed\n", "main");

    agent.globalThreadState = globalThreadStateInit();
    if (agent.globalThreadState == nullptr) shutdownAgent();
    // The tools that read interface facts end with the agent's stop.
    setFactToolStop(agent.globalThreadState);
    g_LoggingLevel = loggingLevelTypeInit();

    if (arguments > MAX_ARGUMENTS) {
        logPrint(0,
                 "Usage: \"%s <server name or IP> <TCP port number> <secure TCP port number> <WebSocket port "
                 "number>\" or \"%s prod\" or \"%s\"\n",
                 argv[0], argv[0], argv[0]);
        endProcess(1);
    }

    // What an earlier run left when it was ended without its shutdown: its capture
    // files, and an interface it had stopped for a configuration change. Only the agent
    // that holds the pid file's lock looks: beside a running agent they are its own.
    if (agent.pidFile != nullptr) {
        removeLeftoverCaptureFiles();
        restartStoppedInterface(agent.globalThreadState);
    }

    if (!startThreads(arguments, argv)) shutdownAgent();

    RouterContext* router = &agent.router;
    router->inputBuffer = agent.inputBuffer;
    router->outputBuffer = agent.outputBuffer;
    router->testStateList = agent.testStateList;
    router->ptyList = agent.ptyList;
    router->serverHeartbeatData = agent.serverHeartbeatData;
    router->globalThreadState = agent.globalThreadState;
    router->environment = agent.environment;
    // The router is entered with the input buffer's mutex held and returns with it
    // released; shutdownAgent never returns, so this guard never releases it again.
    LockGuard inputLock(&agent.inputBuffer->mutex, "main", __LINE__);
    router->storedAgentUID = -1;
    router->heartbeatStarted = false;
    if (startStopWatcher(router) != 0) logPrint(0, "*%s: stop watcher could not be started\n", "main");
    runRouter(router, inputLock.held());
    shutdownAgent();
}
