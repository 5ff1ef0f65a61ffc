#include "configuration/log_follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

constexpr int TEST_WAIT_MS = 200;
// A pipe written before the wait holds its bytes already: a quiet wait only ends the reads.
constexpr int PIPE_WAIT_MS = 20;

// True when `expected` appears in `lines` in its order (other lines may come between).
bool holdsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < expected.size() && line == expected[next]) next++;
    }
    return next == expected.size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "[" + line + "]";
    return text;
}

// A follower of a temporary file through the real tail, driven the way a watcher does.
struct FollowedFile {
    TempDir dir;
    std::string path = dir.file("followed.log");
    LogFollower follower;
    std::vector<std::string> lines;

    explicit FollowedFile(const std::string& content) {
        dir.write("followed.log", content);
        logFollowerInit(&follower, "followerTest", "*followerTest: close failed");
        follower.waitMs = TEST_WAIT_MS;
    }
    ~FollowedFile() { logFollowerEndRun(&follower); }

    void start() {
        std::vector<std::string> argv = {"/usr/bin/tail", "-F", path, "-n1"};
        ASSERT_EQ(0, logFollowerStart(&follower, argv, path, path));
    }
    void append(const std::string& text) const { std::ofstream(path, std::ios::app | std::ios::binary) << text; }
    // Waits until `expected` arrived or 40 waits without output passed; the last event.
    LogFollowerEvent pumpUntil(const std::vector<std::string>& expected) {
        LogFollowerEvent event = LOG_FOLLOWER_QUIET;
        for (int quiet = 0; quiet < 40 && !holdsInOrder(lines, expected);) {
            event = logFollowerWait(&follower, {}, [this](char* line) { lines.emplace_back(line); });
            if (event == LOG_FOLLOWER_END) return event;
            if (event == LOG_FOLLOWER_QUIET) quiet++;
        }
        return event;
    }
    // Waits through `count` quiet waits, taking what comes, each followed by the file check.
    int quietChecks(int count) {
        int replaced = 0;
        for (int quiet = 0; quiet < count;) {
            LogFollowerEvent event = logFollowerWait(&follower, {}, [this](char* line) { lines.emplace_back(line); });
            if (event == LOG_FOLLOWER_END) return -1;
            if (event != LOG_FOLLOWER_QUIET) continue;
            quiet++;
            replaced |= logFollowerCheckFile(&follower);
        }
        return replaced;
    }
};

TEST(LogFollower, TheFirstRunStartsWithTheLastLineAndFollowsGrowth) {
    FollowedFile file("old 1\nold 2\n");
    file.start();
    file.pumpUntil({"old 2"});
    file.append("new 1\nnew 2\n");
    file.pumpUntil({"old 2", "new 1", "new 2"});
    EXPECT_EQ(file.lines, (std::vector<std::string>{"old 2", "new 1", "new 2"}));
}

TEST(LogFollower, ALineWrittenInTwoPiecesComesAsOneLine) {
    FollowedFile file("");
    file.start();
    file.quietChecks(1);
    file.append("hello wo");
    file.quietChecks(2);
    file.append("rld\nnext\n");
    file.pumpUntil({"hello world", "next"});
    EXPECT_EQ(file.lines, (std::vector<std::string>{"hello world", "next"}));
}

// What happens to the file (and the tail) between the lines seen before and after.
struct RestartCase {
    const char* what;
    // Acts on the file; true when the run must be ended and a new one started.
    std::function<bool(FollowedFile&)> between;
};

const RestartCase RESTART_CASES[] = {
    {"lines written while no run follows the file",
     [](FollowedFile& f) {
         logFollowerEndRun(&f.follower);
         f.append("later 1\nlater 2\n");
         return true;
     }},
    {"the file renamed and a new one written",
     [](FollowedFile& f) {
         std::filesystem::rename(f.path, f.path + ".1");
         f.append("later 1\n");
         EXPECT_EQ(1, f.quietChecks(1));
         logFollowerEndRun(&f.follower);
         f.append("later 2\n");
         return true;
     }},
    {"the file copied and cut to nothing while followed",
     [](FollowedFile& f) {
         std::filesystem::copy_file(f.path, f.path + ".1");
         std::filesystem::resize_file(f.path, 0);
         f.append("later 1\nlater 2\n");
         return false;
     }},
    {"the file cut to nothing between runs",
     [](FollowedFile& f) {
         logFollowerEndRun(&f.follower);
         std::filesystem::resize_file(f.path, 0);
         f.append("later 1\nlater 2\n");
         return true;
     }},
    {"the tail killed",
     [](FollowedFile& f) {
         kill(f.follower.child.pid, SIGKILL);
         f.append("later 1\nlater 2\n");
         EXPECT_EQ(LOG_FOLLOWER_END, f.pumpUntil({"never"}));
         logFollowerEndRun(&f.follower);
         return true;
     }},
    {"the run ended while the writer is in the middle of a line",
     [](FollowedFile& f) {
         f.append("later ");
         f.quietChecks(2);
         logFollowerEndRun(&f.follower);
         f.append("1\nlater 2\n");
         return true;
     }},
};

TEST(LogFollower, RestartsAndRotationsLoseNoLine) {
    for (const RestartCase& c : RESTART_CASES) {
        SCOPED_TRACE(c.what);
        FollowedFile file("first\n");
        file.start();
        file.pumpUntil({"first"});
        file.append("early 1\nearly 2\n");
        file.pumpUntil({"first", "early 1", "early 2"});
        file.quietChecks(2);
        if (c.between(file)) file.start();
        file.append("last\n");
        file.pumpUntil({"later 1", "later 2", "last"});
        EXPECT_TRUE(holdsInOrder(file.lines, {"first", "early 1", "early 2", "later 1", "later 2", "last"}))
            << joined(file.lines);
        for (const std::string& line : file.lines) EXPECT_NE(line, "1") << "a line was cut: " << joined(file.lines);
    }
}

TEST(LogFollower, ARestartResumesAtTheFirstLineNotHandedOut) {
    FollowedFile file("a\nb\n");
    file.start();
    file.pumpUntil({"b"});
    file.append("c\n");
    file.quietChecks(3);
    logFollowerEndRun(&file.follower);
    std::vector<std::string> argv = {"/usr/bin/tail", "-F", file.path, "-n1"};
    EXPECT_EQ(logFollowerRunCommand(&file.follower, argv, file.path),
              (std::vector<std::string>{"/usr/bin/tail", "-F", file.path, "-c", "+7"}));
    // A shorter file is read from its start.
    std::filesystem::resize_file(file.path, 2);
    file.follower.handedOut = {file.follower.handedOut.inode, 6};
    EXPECT_EQ(logFollowerRunCommand(&file.follower, argv, file.path).back(), "+1");
}

// Reads through a pipe written in the given pieces: the lines as handed out.
std::vector<std::string> linesOfPieces(const std::vector<std::string>& pieces) {
    int ends[2];
    EXPECT_EQ(0, pipe(ends));
    LogFollower follower;
    logFollowerInit(&follower, "followerTest", "*followerTest: close failed");
    follower.waitMs = PIPE_WAIT_MS;
    follower.child.output = ends[0];
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
        EXPECT_EQ(static_cast<ssize_t>(piece.size()), write(ends[1], piece.data(), piece.size()));
        while (logFollowerWait(&follower, {}, [&](char* line) { lines.emplace_back(line); }) == LOG_FOLLOWER_LINES) {
        }
    }
    close(ends[1]);
    EXPECT_EQ(LOG_FOLLOWER_END, logFollowerWait(&follower, {}, [&](char* line) { lines.emplace_back(line); }));
    logFollowerEndRun(&follower);
    return lines;
}

TEST(LogFollower, ReadsAreCutIntoLines) {
    std::string longLine(40000, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty lines skipped", {"\n\n\nmsg1\nmsg2\n"}, {"msg1", "msg2"}},
        {"a line cut by a read", {"1700000000.1: wlan0: State: DISC", "ONNECTED -> SCANNING\nnext\n"},
         {"1700000000.1: wlan0: State: DISCONNECTED -> SCANNING", "next"}},
        {"a line in three reads", {"a", "b", "c\n"}, {"abc"}},
        {"a line longer than a read", {longLine + "\nafter\n"},
         {longLine.substr(0, LOG_FOLLOWER_READ_MAX), longLine.substr(LOG_FOLLOWER_READ_MAX), "after"}},
        {"an unfinished last line is dropped at the end", {"done\nhalf"}, {"done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(linesOfPieces(c.pieces), c.lines);
    }
}

TEST(LogFollower, AStopEndsTheWaitWithinASecond) {
    FollowedFile file("x\n");
    file.follower.waitMs = 60000;
    file.start();
    file.pumpUntil({"x"});
    EXPECT_EQ(LOG_FOLLOWER_STOP, logFollowerWait(&file.follower, [] { return true; }, [](char*) {}));
}

TEST(LogFollower, AProgramThatCannotRunEndsTheRunAtOnce) {
    FollowedFile file("x\n");
    ASSERT_EQ(0, logFollowerStart(&file.follower, {"/nonexistent/tail", file.path}, file.path, file.path));
    EXPECT_EQ(LOG_FOLLOWER_END, logFollowerWait(&file.follower, {}, [](char*) {}));
}

}  // namespace
