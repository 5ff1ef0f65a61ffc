#include "temp_dir.h"
#include "core/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool groupExists(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

// Members of a killed group other than the reaped child vanish once init has reaped
// them, which some inits do only every second or two.
bool groupGoneSoon(pid_t group) {
    for (int turn = 0; turn < 100 && groupExists(group); ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !groupExists(group);
}


// Releases a started child whatever way a test leaves, so that none outlives it.
struct StartedChild {
    ChildProcess child;
    ~StartedChild() { childRelease(&child); }
};

struct StatusCase {
    const char* name;
    std::vector<std::string> argv;
    int status;
};

class ExitStatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTable, PassesTheStatusThrough) {
    EXPECT_EQ(runCommand(GetParam().argv, {}, nullptr), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExitStatusTable,
    ::testing::Values(StatusCase{"Success", {"true"}, 0}, StatusCase{"Failure", {"false"}, 1},
                      StatusCase{"Three", {"sh", "-c", "exit 3"}, 3}, StatusCase{"Max", {"sh", "-c", "exit 255"}, 255},
                      StatusCase{"KilledByTerm", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
                      StatusCase{"ByFullPath", {"/bin/sh", "-c", "exit 7"}, 7},
                      StatusCase{"NotInPath", {"qv-no-such-program-here"}, COMMAND_NOT_FOUND},
                      StatusCase{"MissingPath", {"/nonexistent/qv-program"}, COMMAND_NOT_FOUND},
                      StatusCase{"EmptyName", {""}, COMMAND_NOT_FOUND}, StatusCase{"NoProgram", {}, COMMAND_FAILED}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(ChildStart, TellsWhyTheProgramCouldNotRun) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string notExecutable = dir.file("plain");
    std::ofstream(notExecutable) << "#!/bin/sh\necho never\n";

    StartedChild missing;
    ASSERT_EQ(childStart(&missing.child, {"qv-no-such-program-here"}, false), 0);
    EXPECT_EQ(missing.child.execError, ENOENT);
    EXPECT_EQ(childWait(&missing.child, 5), COMMAND_NOT_FOUND);

    StartedChild denied;
    ASSERT_EQ(childStart(&denied.child, {notExecutable}, false), 0);
    EXPECT_EQ(denied.child.execError, EACCES);
    EXPECT_EQ(childWait(&denied.child, 5), COMMAND_NOT_FOUND);
}

struct SearchPathCase {
    const char* name;
    const char* given;  // nullptr: no PATH at all
    const char* completed;
};

class SearchPathTable : public ::testing::TestWithParam<SearchPathCase> {};

// The standard system directories a PATH lacks come after its own, which keep their order.
TEST_P(SearchPathTable, GetsTheMissingSystemDirectoriesAppended) {
    EXPECT_EQ(completedSearchPath(GetParam().given), GetParam().completed);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SearchPathTable,
    ::testing::Values(
        SearchPathCase{"Usual", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                       "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        SearchPathCase{"Cron", "/usr/bin:/bin", "/usr/bin:/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin"},
        SearchPathCase{"Empty", "", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        SearchPathCase{"Unset", nullptr, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        SearchPathCase{"OwnOrderKept", "/bin:/opt/tools:/usr/sbin",
                       "/bin:/opt/tools:/usr/sbin:/usr/local/sbin:/usr/local/bin:/usr/bin:/sbin"},
        SearchPathCase{"OtherDirectoriesOnly", "/opt/a:/opt/b",
                       "/opt/a:/opt/b:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        SearchPathCase{"EmptyEntryKept", "/usr/bin::/bin",
                       "/usr/bin::/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin"},
        SearchPathCase{"Reversed", "/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin",
                       "/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin"}),
    [](const ::testing::TestParamInfo<SearchPathCase>& info) { return info.param.name; });

// Puts the process's PATH back as it was, whatever way a test leaves.
struct SavedPath {
    std::string value;
    bool set;
    SavedPath() : value(std::getenv("PATH") != nullptr ? std::getenv("PATH") : ""), set(std::getenv("PATH")) {}
    ~SavedPath() {
        if (set) {
            setenv("PATH", value.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
};

// Once completed, PATH finds a program that lives only in a system directory the start-up
// PATH lacked, both for the agent's own execs and inside the shell lines it runs.
TEST(SearchPath, CompletedPathReachesTheSystemDirectoriesForExecsAndShellLines) {
    SavedPath saved;
    for (const char* given : {"", "/usr/bin:/bin", "unset"}) {
        if (std::string(given) == "unset") {
            unsetenv("PATH");
        } else {
            setenv("PATH", given, 1);
        }
        ASSERT_EQ(completeSearchPath(), 0);
        const char* path = std::getenv("PATH");
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), completedSearchPath(std::string(given) == "unset" ? nullptr : given));
        std::string output;
        EXPECT_EQ(runCommand({"sh", "-c", "printf %s \"$PATH\""}, {}, &output), 0) << given;
        EXPECT_EQ(output, path) << given;
        // ldconfig lives in an sbin directory only.
        std::string found = findProgram("ldconfig");
        EXPECT_TRUE(found == "/usr/sbin/ldconfig" || found == "/sbin/ldconfig") << given << ": " << found;
        EXPECT_EQ(runCommand({"sh", "-c", "command -v ldconfig"}, {}, &output), 0) << given;
        EXPECT_EQ(output, found + "\n") << given;
    }
}

class LiteralArgumentTable : public ::testing::TestWithParam<std::string> {};

// Whatever an argument holds, the program receives it unchanged, as one argument.
TEST_P(LiteralArgumentTable, ReachesTheProgramAsOneArgument) {
    std::string output;
    EXPECT_EQ(runCommand({"printf", "[%s]", GetParam()}, {}, &output), 0);
    EXPECT_EQ(output, "[" + GetParam() + "]");
}

INSTANTIATE_TEST_SUITE_P(Arguments, LiteralArgumentTable,
                         ::testing::Values("two words", "it's", "\"double\"", "a;b", "x && y", "$(id)", "`id`",
                                           "$HOME", "*", "a|b", "> out", "", " leading", "new\nline", "back\\slash",
                                           "'\\''"));

// The same values through a shell pipeline stay literal once quoted.
TEST_P(LiteralArgumentTable, SurvivesAShellOnceQuoted) {
    std::string output;
    EXPECT_EQ(runCommand({"sh", "-c", "printf '[%s]' " + shellQuote(GetParam())}, {}, &output), 0);
    EXPECT_EQ(output, "[" + GetParam() + "]");
}

TEST(Runner, NoShellRunsInsideAnArgument) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string marker = dir.file("made");
    EXPECT_EQ(runCommand({"echo", "x; touch " + marker, "$(touch " + marker + ")"}, {}, nullptr), 0);
    EXPECT_FALSE(fs::exists(marker));
}

struct StderrCase {
    bool merge;
    std::string output;
};

class StderrTable : public ::testing::TestWithParam<StderrCase> {};

TEST_P(StderrTable, JoinsTheOutputOnlyOnRequest) {
    CommandOptions options;
    options.mergeStderr = GetParam().merge;
    std::string output;
    EXPECT_EQ(runCommand({"sh", "-c", "echo out; echo err >&2"}, options, &output), 0);
    EXPECT_EQ(output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Modes, StderrTable,
                         ::testing::Values(StderrCase{true, "out\nerr\n"}, StderrCase{false, "out\n"}));

TEST(Runner, ChildSeesNoAgentDescriptorsAndAnEmptyStdin) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    std::string output;
    CommandOptions options;
    options.timeoutSeconds = 10;
    std::string probe = "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo leaked; fi; cat";
    EXPECT_EQ(runCommand({"sh", "-c", probe}, options, &output), 0);
    EXPECT_EQ(output, "");
    close(leaked);
}

TEST(Runner, KeepsOnlyTheOutputLimitButReadsEverything) {
    CommandOptions options;
    options.outputLimit = 10;
    options.timeoutSeconds = 20;
    std::string output;
    // Far more than a pipe holds: a runner that stopped reading would never see the end.
    EXPECT_EQ(runCommand({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, options, &output), 0);
    EXPECT_EQ(output, std::string(10, 'x'));
}

// A tool that leaves a process behind holding its output must not hold up the run.
TEST(Runner, EndsWithTheChildNotWithWhatItLeftRunning) {
    CommandOptions options;
    options.timeoutSeconds = 20;
    std::string output;
    auto start = Clock::now();
    EXPECT_EQ(runCommand({"sh", "-c", "sleep 20 & echo $!"}, options, &output), 0);
    EXPECT_LT(secondsSince(start), 10.0);  // not the 20 s of what it left
    pid_t leftOver = static_cast<pid_t>(std::atoi(output.c_str()));
    ASSERT_GT(leftOver, 0);
    EXPECT_EQ(kill(leftOver, SIGKILL), 0);
}

// The end of the forking thread, here without any stop or release, ends its child: as it
// would end with the agent, however the agent ends.
struct ForkingThreadCase {
    const char* name;
    int (*start)(ChildProcess* child);
};

std::ostream& operator<<(std::ostream& out, const ForkingThreadCase& c) { return out << c.name; }

class ForkingThreadEnd : public ::testing::TestWithParam<ForkingThreadCase> {};

TEST_P(ForkingThreadEnd, KillsTheChild) {
    pid_t pid = -1;
    std::thread forking([&pid] {
        ChildProcess child;
        if (GetParam().start(&child) == 0) pid = child.pid;
        // No release: the record is dropped with the thread.
    });
    forking.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t reaped = 0;
    for (int turn = 0; turn < 200 && reaped == 0; ++turn) {
        reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child outlived the thread that started it by 10 s";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ForkingThreadEnd,
    ::testing::Values(
        ForkingThreadCase{"program", [](ChildProcess* child) { return childStart(child, {"sleep", "30"}, false); }},
        ForkingThreadCase{"session",
                          [](ChildProcess* child) { return childStartSession(child, {"sleep", "30"}, false); }},
        ForkingThreadCase{"shell line", [](ChildProcess* child) { return childStartShell(child, "sleep 30", false); }}),
    [](const ::testing::TestParamInfo<ForkingThreadCase>& info) {
        std::string name = info.param.name;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A pipeline without a shell: the producer's output reaches the consumer, whose output
// goes into the file; the producer runs in the consumer's session and ends with it.
TEST(Runner, PipelineIntoAFileRunsBothPrograms) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.path() + "/out";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    StartedChild started;
    ASSERT_EQ(childStartPipeToFile(&started.child, {"printf", "a b\\n"}, {"tr", "a-z", "A-Z"}, file), 0);
    close(file);
    EXPECT_EQ(childWait(&started.child, 20), 0);
    EXPECT_EQ(fileContents(path), "A B\n");
}

TEST(Runner, PipelineProducerEndsWithItsConsumer) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int file = open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    StartedChild started;
    // A producer that writes nothing and ignores SIGPIPE would run on without the signal.
    ASSERT_EQ(childStartPipeToFile(&started.child, {"sleep", "30"}, {"cat"}, file), 0);
    close(file);
    // Both programs run once the start has returned.
    pid_t session = started.child.session;
    ASSERT_GT(session, 0);
    ASSERT_EQ(kill(started.child.pid, SIGKILL), 0);
    EXPECT_EQ(childWait(&started.child, 20), 128 + SIGKILL);
    bool left = true;
    for (int turn = 0; turn < 200 && left; ++turn) {
        left = signalSessionProcesses(session, 0, false);
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    started.child.session = 0;  // nothing left to stop
    EXPECT_FALSE(left);
}

TEST(Runner, ChildLeadsItsOwnProcessGroup) {
    StartedChild started;
    ASSERT_EQ(childStart(&started.child, {"sleep", "30"}, false), 0);
    pid_t pid = started.child.pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(getpgid(pid), getpgrp());
    EXPECT_EQ(childStop(&started.child), 128 + SIGTERM);
    EXPECT_TRUE(groupGoneSoon(pid));
}

// timeout(1) makes a process group of its own: stopping a child that leads a session
// ends it, its tool and the rest of the pipeline all the same, whether the child is a
// shell line or a program started from its words.
struct SessionStart {
    const char* name;
    int (*start)(ChildProcess* child);
};

class SessionStop : public ::testing::TestWithParam<SessionStart> {};

TEST_P(SessionStop, ReachesTheGroupsItsProgramsMade) {
    StartedChild started;
    ASSERT_EQ(GetParam().start(&started.child), 0);
    pid_t shell = started.child.pid;
    ASSERT_GT(shell, 0);
    EXPECT_EQ(getsid(shell), shell);
    EXPECT_EQ(started.child.session, shell);
    std::string line;
    ASSERT_EQ(childReadLine(&started.child, &line, 10), 1);
    pid_t tool = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(tool, 0);
    pid_t toolGroup = getpgid(tool);
    EXPECT_NE(toolGroup, shell);  // out of the shell's group, in its session
    EXPECT_EQ(getsid(tool), shell);
    // A long grace: a TERM that missed a group would hold the stop for all of it.
    started.child.killGraceMs = 30000;
    auto start = Clock::now();
    childStop(&started.child);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(groupGoneSoon(toolGroup));
    EXPECT_TRUE(groupGoneSoon(shell));
    EXPECT_FALSE(signalSessionProcesses(shell, 0, false));
}

constexpr const char* TIMEOUT_PIPELINE = "timeout 30 sh -c 'echo $$; exec sleep 30' | cat";

INSTANTIATE_TEST_SUITE_P(
    Runner, SessionStop,
    ::testing::Values(
        SessionStart{"ShellLine",
                     [](ChildProcess* child) { return childStartShell(child, TIMEOUT_PIPELINE, false); }},
        SessionStart{"ProgramWords",
                     [](ChildProcess* child) {
                         return childStartSession(child, {"sh", "-c", TIMEOUT_PIPELINE}, false);
                     }}),
    [](const ::testing::TestParamInfo<SessionStart>& info) { return std::string(info.param.name); });

// With otherGroupsOnly the signal reaches the groups the line's programs made and leaves
// the shell's own group running.
TEST(Runner, SessionSignalCanSpareTheLeadersGroup) {
    StartedChild started;
    ASSERT_EQ(childStartShell(&started.child, TIMEOUT_PIPELINE, false), 0);
    pid_t shell = started.child.pid;
    ASSERT_GT(shell, 0);
    std::string line;
    ASSERT_EQ(childReadLine(&started.child, &line, 10), 1);
    pid_t toolGroup = getpgid(static_cast<pid_t>(std::atoi(line.c_str())));
    ASSERT_GT(toolGroup, 0);
    ASSERT_NE(toolGroup, shell);
    EXPECT_TRUE(signalSessionProcesses(shell, SIGTERM, true));
    EXPECT_TRUE(groupGoneSoon(toolGroup));
    // cat sees the end of its input and the shell then ends by itself.
    EXPECT_EQ(childWait(&started.child, 10), 0);
    EXPECT_FALSE(signalSessionProcesses(shell, 0, false));
    EXPECT_FALSE(signalSessionProcesses(0, 0, false));
}

TEST(Runner, ShellLineRunsItsPipelineToTheEnd) {
    StartedChild started;
    ASSERT_EQ(childStartShell(&started.child, "printf 'a b\\n' | tr ' ' '\\n' | wc -l", false), 0);
    std::string line;
    ASSERT_EQ(childReadLine(&started.child, &line, 10), 1);
    EXPECT_EQ(line, "2");
    EXPECT_EQ(childWait(&started.child, 10), 0);
}

TEST(Runner, ReadsLinesAsTheyCome) {
    StartedChild started;
    ASSERT_EQ(childStart(&started.child, {"sh", "-c", "echo one; sleep 0.2; printf 'two\\n\\nthree'"}, false), 0);
    std::vector<std::string> lines;
    std::string line;
    int got;
    while ((got = childReadLine(&started.child, &line, 10)) == 1) lines.push_back(line);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(childWait(&started.child, 10), 0);
}

TEST(Runner, OverlongLinesComeInPiecesWithoutLosingABite) {
    StartedChild started;
    // 150000 characters, then "end": pieces of the line limit, then the rest.
    ASSERT_EQ(childStart(&started.child, {"sh", "-c", "head -c 150000 /dev/zero | tr '\\0' y; echo; echo end"}, false),
              0);
    std::string line;
    std::string joined;
    std::vector<size_t> lengths;
    while (childReadLine(&started.child, &line, 10) == 1 && line != "end") {
        lengths.push_back(line.size());
        joined += line;
    }
    EXPECT_EQ(line, "end");
    EXPECT_EQ(joined, std::string(150000, 'y'));
    EXPECT_EQ(lengths, (std::vector<size_t>{COMMAND_LINE_LIMIT, COMMAND_LINE_LIMIT, 150000 - 2 * COMMAND_LINE_LIMIT}));
    EXPECT_EQ(childWait(&started.child, 10), 0);
}

TEST(Runner, ReadTimeOutLeavesTheChildRunning) {
    StartedChild started;
    ASSERT_EQ(childStart(&started.child, {"sleep", "30"}, false), 0);
    std::string line;
    auto start = Clock::now();
    EXPECT_EQ(childReadLine(&started.child, &line, 1), COMMAND_TIMED_OUT);
    EXPECT_LT(secondsSince(start), 10.0);  // not the 30 s of the tool
    EXPECT_TRUE(groupExists(started.child.pid));
}

// A tool that ignores SIGTERM (and a process it started) ends by SIGKILL once the grace
// (5 s unless set otherwise) has passed. The grace set here is longer than the 5 s: a
// kill after the usual grace, or at once, comes before the lower bound; a group never
// killed lasts the tool's 30 s, far above the upper one.
TEST(Runner, TimeOutKillsAGroupThatIgnoresTerm) {
    StartedChild started;
    ASSERT_EQ(childStart(&started.child, {"sh", "-c", "trap '' TERM; sleep 30; echo survived"}, false), 0);
    EXPECT_EQ(started.child.killGraceMs, 5000);
    started.child.killGraceMs = 8000;
    pid_t group = started.child.pid;
    auto start = Clock::now();
    EXPECT_EQ(childWait(&started.child, 1), COMMAND_TIMED_OUT);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 1.0 + 8.0 - 0.05);
    EXPECT_LT(elapsed, 1.0 + 8.0 + 10.0);
    EXPECT_EQ(started.child.status, 128 + SIGKILL);
    EXPECT_TRUE(groupGoneSoon(group));
}

// Members of the session that keep making new members (each in a group of its own, as
// a shell with job control does) while they are being killed: a member made between the
// look at the session and its maker's SIGKILL was not signalled then. The whole session is
// still gone when childStop returns, well within its wait for the killed group.
constexpr const char* FORKING_MEMBER = R"(
import os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
for forker in range(3):
    if os.fork() == 0:
        os.setpgid(0, 0)
        previous = 0
        for turn in range(1000000):
            pid = os.fork()
            if pid == 0:
                os.setpgid(0, 0)
                time.sleep(60)
                os._exit(0)
            if previous:
                os.kill(previous, signal.SIGKILL)
                os.waitpid(previous, 0)
            previous = pid
            if turn == 20 and forker == 2:
                print("forking", flush=True)
        os._exit(0)
time.sleep(60)
)";

TEST(Runner, StopEndsASessionWhoseMemberKeepsForking) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string script = dir.write("forker.py", FORKING_MEMBER);
    for (int round = 0; round < 4; ++round) {
        StartedChild started;
        ASSERT_EQ(childStartSession(&started.child, {"python3", script}, false), 0);
        started.child.killGraceMs = 300;
        pid_t session = started.child.session;
        ASSERT_GT(session, 0);
        std::string line;
        ASSERT_EQ(childReadLine(&started.child, &line, 20), 1);
        ASSERT_EQ(line, "forking");
        auto start = Clock::now();
        childStop(&started.child);
        double elapsed = secondsSince(start);
        bool left = signalSessionProcesses(session, 0, false);
        // Whatever a failing round left is not left behind.
        for (int turn = 0; turn < 100 && signalSessionProcesses(session, SIGKILL, false); ++turn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(left) << "round " << round << ": a member outlived the stop";
        EXPECT_LT(elapsed, 30.0) << "round " << round;  // not the 60 s the members sleep
    }
}

TEST(Runner, RunCommandTimesOut) {
    CommandOptions options;
    options.timeoutSeconds = 1;
    std::string output;
    auto start = Clock::now();
    EXPECT_EQ(runCommand({"sh", "-c", "echo started; exec sleep 30"}, options, &output), COMMAND_TIMED_OUT);
    EXPECT_LT(secondsSince(start), 10.0);  // not the 30 s of the tool
    EXPECT_EQ(output, "started\n");
}

// Each way of waiting gives up within about a second of the stop flag.
enum class WaitKind { Wait, ReadLine, Run };

class StopFlagTable : public ::testing::TestWithParam<WaitKind> {};

TEST_P(StopFlagTable, EndsTheWaitWithinASecond) {
    std::atomic<bool> stopping{false};
    StopCheck stop = [&stopping] { return stopping.load(); };
    std::thread setter([&stopping] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopping = true;
    });
    auto start = Clock::now();
    StartedChild started;
    int result = COMMAND_FAILED;
    std::string line;
    switch (GetParam()) {
        case WaitKind::Wait:
            ASSERT_EQ(childStart(&started.child, {"sleep", "30"}, false), 0);
            result = childWait(&started.child, 0, stop);
            break;
        case WaitKind::ReadLine:
            ASSERT_EQ(childStart(&started.child, {"sleep", "30"}, false), 0);
            result = childReadLine(&started.child, &line, 0, stop);
            break;
        case WaitKind::Run: {
            CommandOptions options;
            options.stop = stop;
            result = runCommand({"sleep", "30"}, options, nullptr);
            break;
        }
    }
    setter.join();
    EXPECT_EQ(result, COMMAND_STOPPED);
    // The flag is seen within a second's slice: ten times that, still far below the 30 s
    // of a wait that never looked at it.
    EXPECT_LT(secondsSince(start), 10 * (0.3 + 1.0));
}

INSTANTIATE_TEST_SUITE_P(Waits, StopFlagTable, ::testing::Values(WaitKind::Wait, WaitKind::ReadLine, WaitKind::Run));

struct QuoteCase {
    const char* value;
    const char* quoted;
};

class ShellQuoteTable : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoteTable, WritesOneSingleQuotedWord) { EXPECT_EQ(shellQuote(GetParam().value), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Values, ShellQuoteTable,
                         ::testing::Values(QuoteCase{"", "''"}, QuoteCase{"eth0", "'eth0'"},
                                           QuoteCase{"it's", R"('it'\''s')"}, QuoteCase{"''", R"(''\'''\''')"}));

}  // namespace
