#include "temp_dir.h"
#include "core/trusted_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uid_t NOBODY = 65534;

// A case: what is put at the path (inside the private directory `dir`, which is mode
// 0755), and the verdict.
struct TrustCase {
    const char* name;
    std::function<std::string(const TempDir& dir)> setup;  // the path to check
    TrustedFile verdict;
    bool needsRoot;  // the case gives a file away (chown)
};

void writeText(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string file(const TempDir& dir, const std::string& name, mode_t mode, const std::string& content = "x\n") {
    std::string path = dir.write(name, content);
    chmod(path.c_str(), mode);
    return path;
}

// A directory `name` in `dir` with `mode`, holding a trusted file; the file's path.
std::string inDirectory(const TempDir& dir, const std::string& name, mode_t mode) {
    std::string directory = dir.file(name);
    mkdir(directory.c_str(), 0755);
    std::string path = directory + "/program";
    writeText(path, "x\n");
    chmod(path.c_str(), 0755);
    chmod(directory.c_str(), mode);
    return path;
}

const TrustCase TRUST_CASES[] = {
    {"regular_0644", [](const TempDir& d) { return file(d, "f", 0644); }, TrustedFile::Trusted, false},
    {"program_0755", [](const TempDir& d) { return file(d, "f", 0755); }, TrustedFile::Trusted, false},
    {"read_only_0400", [](const TempDir& d) { return file(d, "f", 0400); }, TrustedFile::Trusted, false},
    {"absent", [](const TempDir& d) { return d.file("none"); }, TrustedFile::Absent, false},
    {"absent_directory", [](const TempDir& d) { return d.file("none/f"); }, TrustedFile::Absent, false},
    {"absent_in_open_directory",
     [](const TempDir& d) {
         std::string path = inDirectory(d, "open", 0777);
         unlink(path.c_str());
         return path;
     },
     TrustedFile::Absent, false},
    {"symlink_to_trusted_file",
     [](const TempDir& d) {
         std::string target = file(d, "target", 0644);
         symlink(target.c_str(), d.file("link").c_str());
         return d.file("link");
     },
     TrustedFile::Refused, false},
    {"dangling_symlink",
     [](const TempDir& d) {
         symlink(d.file("none").c_str(), d.file("link").c_str());
         return d.file("link");
     },
     TrustedFile::Refused, false},
    {"writable_by_others", [](const TempDir& d) { return file(d, "f", 0666); }, TrustedFile::Refused, false},
    {"writable_by_group", [](const TempDir& d) { return file(d, "f", 0664); }, TrustedFile::Refused, false},
    {"a_directory",
     [](const TempDir& d) {
         mkdir(d.file("sub").c_str(), 0755);
         return d.file("sub");
     },
     TrustedFile::Refused, false},
    {"a_pipe",
     [](const TempDir& d) {
         mkfifo(d.file("pipe").c_str(), 0644);
         return d.file("pipe");
     },
     TrustedFile::Refused, false},
    {"directory_writable_by_others", [](const TempDir& d) { return inDirectory(d, "open", 0777); },
     TrustedFile::Refused, false},
    {"directory_writable_by_group", [](const TempDir& d) { return inDirectory(d, "group", 0775); },
     TrustedFile::Refused, false},
    {"sticky_directory_writable_by_others", [](const TempDir& d) { return inDirectory(d, "sticky", 01777); },
     TrustedFile::Refused, false},
    {"parent_writable_by_others",
     [](const TempDir& d) {
         inDirectory(d, "outer", 0755);
         std::string inner = d.file("outer/inner");
         mkdir(inner.c_str(), 0755);
         writeText(inner + "/program", "x\n");
         chmod(d.file("outer").c_str(), 0777);
         return inner + "/program";
     },
     TrustedFile::Refused, false},
    {"directory_is_a_link",
     [](const TempDir& d) {
         inDirectory(d, "real", 0755);
         symlink(d.file("real").c_str(), d.file("linked").c_str());
         return d.file("linked/program");
     },
     TrustedFile::Refused, false},
    {"owned_by_another_user",
     [](const TempDir& d) {
         std::string path = file(d, "f", 0644);
         if (chown(path.c_str(), NOBODY, NOBODY) != 0) return std::string();
         return path;
     },
     TrustedFile::Refused, true},
    {"directory_owned_by_another_user",
     [](const TempDir& d) {
         std::string path = inDirectory(d, "theirs", 0755);
         if (chown(d.file("theirs").c_str(), NOBODY, NOBODY) != 0) return std::string();
         return path;
     },
     TrustedFile::Refused, true},
};

class TrustedFileTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustedFileTest, VerdictOnTheOpenedFileAndItsDirectories) {
    const TrustCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    chmod(dir.path().c_str(), 0755);
    std::string path = c.setup(dir);
    ASSERT_FALSE(path.empty()) << "set-up failed";

    EXPECT_EQ(checkTrustedFile(path.c_str(), "trustedFileTest"), c.verdict);
    TrustedFile verdict = TrustedFile::Trusted;
    int fd = openTrustedFile(path.c_str(), "trustedFileTest", &verdict);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(fd >= 0, c.verdict == TrustedFile::Trusted);
    if (fd >= 0) {
        char byte = 0;
        EXPECT_EQ(read(fd, &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFileTest, ::testing::ValuesIn(TRUST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrustedFileLine, TheFirstLineOfATrustedFileOnly) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    chmod(dir.path().c_str(), 0755);
    char line[16] = "kept";

    std::string empty = file(dir, "empty", 0644, "");
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, empty.c_str(), "test"), TrustedRead::Read);
    EXPECT_STREQ(line, "kept");

    std::string trusted = file(dir, "trusted", 0644, "10.77.1.1\nsecond\n");
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, trusted.c_str(), "test"), TrustedRead::Read);
    EXPECT_STREQ(line, "10.77.1.1");

    std::string longLine = file(dir, "long", 0644, "0123456789abcdefghij\n");
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, longLine.c_str(), "test"), TrustedRead::Read);
    EXPECT_STREQ(line, "0123456789abcde");

    std::strcpy(line, "kept");
    std::string open = file(dir, "open", 0666, "10.9.9.9\n");
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, open.c_str(), "test"), TrustedRead::Refused);
    symlink(trusted.c_str(), dir.file("link").c_str());
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, dir.file("link").c_str(), "test"), TrustedRead::Refused);
    EXPECT_EQ(getTrustedFileLine(line, sizeof line, dir.file("none").c_str(), "test"), TrustedRead::Absent);
    EXPECT_STREQ(line, "kept");
}

// A file that cannot be opened for a reason that says nothing about who made it is
// unreadable, not refused: its error is logged, never the refusal. Each case runs in a
// child process that first makes the failure happen: it gives up root, or is left with
// `freeDescriptors` descriptors below its limit.
struct ErrorCase {
    const char* name;
    std::function<std::string(const TempDir& dir)> setup;  // the path to read
    bool dropRoot;
    int freeDescriptors;  // -1: the limit is left alone
    int error;            // the error logged; 0 for the refusal of a link
};

const ErrorCase ERROR_CASES[] = {
    {"file_not_readable", [](const TempDir& d) { return file(d, "f", 0600); }, true, -1, EACCES},
    {"directory_not_readable", [](const TempDir& d) { return inDirectory(d, "closed", 0700); }, true, -1, EACCES},
    {"parent_not_readable",
     [](const TempDir& d) {
         inDirectory(d, "outer", 0755);
         std::string inner = d.file("outer/inner");
         mkdir(inner.c_str(), 0755);
         writeText(inner + "/program", "x\n");
         chmod(d.file("outer").c_str(), 0711);
         return inner + "/program";
     },
     true, -1, EACCES},
    {"no_descriptor_for_the_directory", [](const TempDir& d) { return file(d, "f", 0644); }, false, 0, EMFILE},
    {"no_descriptor_for_its_copy", [](const TempDir& d) { return file(d, "f", 0644); }, false, 1, EMFILE},
    {"no_descriptor_for_a_parent", [](const TempDir& d) { return file(d, "f", 0644); }, false, 2, EMFILE},
    {"link_stays_refused",
     [](const TempDir& d) {
         std::string target = file(d, "target", 0644);
         symlink(target.c_str(), d.file("link").c_str());
         return d.file("link");
     },
     false, -1, 0},
};

class TrustedFileErrors : public ::testing::TestWithParam<ErrorCase> {};

// What the child's read gave, as its exit status.
int readStatus(TrustedRead read) {
    switch (read) {
        case TrustedRead::Read:
            return 10;
        case TrustedRead::Absent:
            return 11;
        case TrustedRead::Refused:
            return 12;
        case TrustedRead::Failed:
            return 13;
    }
    return 14;
}

// Runs `body` in a child whose log lines (syslog with LOG_PERROR, as `ident`) go to a
// pipe; the child ends with what `body` returns. Gives the child's wait status and every
// line it logged. An alarm the body sets ends the child with a signal.
struct ChildRun {
    int status = -1;
    std::string logged;
};

ChildRun runLoggedChild(const char* ident, const std::function<int()>& body) {
    ChildRun run;
    int log[2];
    if (pipe(log) != 0) return run;
    pid_t child = fork();
    if (child < 0) {
        close(log[0]);
        close(log[1]);
        return run;
    }
    if (child == 0) {
        dup2(log[1], STDERR_FILENO);
        close(log[0]);
        close(log[1]);
        openlog(ident, LOG_PERROR, LOG_USER);
        _exit(body());
    }
    close(log[1]);
    char chunk[4096];
    ssize_t n;
    while ((n = read(log[0], chunk, sizeof chunk)) > 0) run.logged.append(chunk, static_cast<size_t>(n));
    close(log[0]);
    if (waitpid(child, &run.status, 0) != child) run.status = -1;
    return run;
}

TEST_P(TrustedFileErrors, AreLoggedAndUnreadableNotRefused) {
    const ErrorCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "the cases need root to give up";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    chmod(dir.path().c_str(), 0755);
    std::string path = c.setup(dir);
    ChildRun run = runLoggedChild("trusted", [&]() -> int {
        if (c.dropRoot && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) return 2;
        if (c.freeDescriptors >= 0) {
            struct rlimit limit = {256, 256};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
            std::vector<int> held;
            int fd;
            while ((fd = open("/dev/null", O_RDONLY)) >= 0) held.push_back(fd);
            if (errno != EMFILE) return 4;
            for (int i = 0; i < c.freeDescriptors && !held.empty(); ++i) {
                close(held.back());
                held.pop_back();
            }
        }
        char line[64] = "";
        return readStatus(getTrustedFileLine(line, sizeof line, path.c_str(), "test"));
    });
    const std::string& logged = run.logged;
    int status = run.status;
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    std::string refusal = "*test: " + path + " is not owned by root or is writable by others: ignored";
    if (c.error == 0) {
        EXPECT_EQ(WEXITSTATUS(status), readStatus(TrustedRead::Refused)) << logged;
        EXPECT_NE(logged.find(refusal), std::string::npos) << logged;
    } else {
        EXPECT_EQ(WEXITSTATUS(status), readStatus(TrustedRead::Failed)) << logged;
        EXPECT_NE(logged.find("*test: " + path + ": " + std::strerror(c.error)), std::string::npos) << logged;
        EXPECT_EQ(logged.find("is not owned by root"), std::string::npos) << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFileErrors, ::testing::ValuesIn(ERROR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Files of the agent's own state: read whole when they are regular files (a link to one
// is followed, zero bytes are kept); anything else is logged once by name and counts as
// a file that could not be opened, at once, without waiting for a writer. Each case
// runs in a child that an alarm ends, so a read that waits fails the case.
struct StateCase {
    const char* name;
    std::function<std::string(const TempDir& dir)> setup;  // the path to read
    bool read;
    std::string content;  // what is read
    int error;            // errno when not read
};

const StateCase STATE_CASES[] = {
    {"regular_with_zero_bytes", [](const TempDir& d) { return file(d, "f", 0600, std::string("a\0b\n", 4)); }, true,
     std::string("a\0b\n", 4), 0},
    {"empty", [](const TempDir& d) { return file(d, "f", 0644, ""); }, true, "", 0},
    {"open_to_others", [](const TempDir& d) { return file(d, "f", 0666, "{}\n"); }, true, "{}\n", 0},
    {"link_to_regular",
     [](const TempDir& d) {
         std::string target = file(d, "target", 0644, "name\n");
         symlink(target.c_str(), d.file("link").c_str());
         return d.file("link");
     },
     true, "name\n", 0},
    {"absent", [](const TempDir& d) { return d.file("none"); }, false, "", ENOENT},
    {"pipe",
     [](const TempDir& d) {
         mkfifo(d.file("pipe").c_str(), 0644);
         return d.file("pipe");
     },
     false, "", EINVAL},
    {"directory",
     [](const TempDir& d) {
         mkdir(d.file("dir").c_str(), 0755);
         return d.file("dir");
     },
     false, "", EINVAL},
    {"device", [](const TempDir&) { return std::string("/dev/zero"); }, false, "", EINVAL},
};

class StateFileRead : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateFileRead, RegularFilesOnlyAndNeverWaits) {
    const StateCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = c.setup(dir);
    ChildRun run = runLoggedChild("state", [&]() -> int {
        alarm(10);
        std::string content = "old";
        errno = 0;
        bool read = readStateFile(path.c_str(), "test", &content);
        if (read != c.read) return 20;
        if (read && content != c.content) return 21;
        if (!read && errno != c.error) return 22;
        // The descriptor and the stream take the same way.
        int fd = openStateFile(path.c_str(), "test");
        if ((fd >= 0) != c.read) return 23;
        if (fd >= 0) close(fd);
        FILE* stream = openStateStream(path.c_str(), "test");
        if ((stream != nullptr) != c.read) return 24;
        if (stream != nullptr) std::fclose(stream);
        return 10;
    });
    const std::string& logged = run.logged;
    int status = run.status;
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << "the read waited: " << logged;
    EXPECT_EQ(WEXITSTATUS(status), 10) << logged;
    std::string line = "*test: " + path + " is not a regular file: not read";
    size_t count = 0;
    for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
    // Logged once by each of the three reads above, nothing else.
    EXPECT_EQ(count, c.error == EINVAL ? 3u : 0u) << logged;
    if (c.error != EINVAL) {
        EXPECT_EQ(logged, "") << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateFileRead, ::testing::ValuesIn(STATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
