#include "core/file_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent_info.h"
#include "core/lost_results.h"
#include "core/utilities.h"
#include "temp_dir.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr uid_t SOME_USER = 4321;
constexpr gid_t SOME_GROUP = 1234;

// What stands at the file's place before it is rewritten, in a directory of root's that
// anyone may write (sticky, as /tmp) unless the case gives the directory to a user (as a
// user's own ~/.ssh) or another mode: whether the new file takes its mode and owner.
struct OwnerCase {
    const char* name;
    std::function<bool(const std::string& path)> plant;  // false: the set-up failed
    bool inherits;  // the new file takes the old file's mode, owner and group
};

bool regularFile(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "old\n";
    return chown(path.c_str(), owner, group) == 0 && chmod(path.c_str(), mode) == 0;
}

// Gives the directory holding `path` to `owner`, closed to everyone else (as ~/.ssh).
bool giveDirectoryTo(const std::string& path, uid_t owner) {
    std::string directory = path.substr(0, path.rfind('/'));
    return chown(directory.c_str(), owner, owner) == 0 && chmod(directory.c_str(), 0700) == 0;
}

// Leaves the directory holding `path` to root (the tests run as root) with `mode`.
bool closeRootsDirectory(const std::string& path, mode_t mode) {
    std::string directory = path.substr(0, path.rfind('/'));
    return chown(directory.c_str(), 0, 0) == 0 && chmod(directory.c_str(), mode) == 0;
}

// Plants another user's file of `mode` in a directory of root's with `directoryMode`.
std::function<bool(const std::string&)> usersFileInRootsDirectory(mode_t mode, mode_t directoryMode) {
    return [=](const std::string& p) {
        return closeRootsDirectory(p, directoryMode) && regularFile(p, mode, NOBODY, SOME_GROUP);
    };
}

// A link of a user's at `path` to a 0600 file of the same user's.
bool usersLink(const std::string& path) {
    std::string target = path + ".target";
    return regularFile(target, 0600, NOBODY, NOBODY) && symlink(target.c_str(), path.c_str()) == 0 &&
           lchown(path.c_str(), NOBODY, NOBODY) == 0;
}

const OwnerCase OWNER_CASES[] = {
    {"own_0640", [](const std::string& p) { return regularFile(p, 0640, geteuid(), SOME_GROUP); }, true},
    {"own_0600", [](const std::string& p) { return regularFile(p, 0600, geteuid(), SOME_GROUP); }, true},
    {"own_0444", [](const std::string& p) { return regularFile(p, 0444, geteuid(), SOME_GROUP); }, true},
    {"own_writable_by_group", [](const std::string& p) { return regularFile(p, 0660, geteuid(), SOME_GROUP); },
     false},
    {"own_writable_by_others", [](const std::string& p) { return regularFile(p, 0646, geteuid(), SOME_GROUP); },
     false},
    {"another_users_0644", [](const std::string& p) { return regularFile(p, 0644, NOBODY, NOBODY); }, false},
    {"another_users_0600", [](const std::string& p) { return regularFile(p, 0600, NOBODY, SOME_GROUP); }, false},
    {"another_users_0400_own_group", [](const std::string& p) { return regularFile(p, 0400, NOBODY, getegid()); },
     false},
    {"link_to_own_file",
     [](const std::string& p) {
         std::string target = p + ".target";
         return regularFile(target, 0600, geteuid(), SOME_GROUP) && symlink(target.c_str(), p.c_str()) == 0;
     },
     false},
    {"a_pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false},
    // A user's own file in the user's own directory, as ~/.ssh/authorized_keys.
    {"directory_owners_0600",
     [](const std::string& p) { return giveDirectoryTo(p, NOBODY) && regularFile(p, 0600, NOBODY, SOME_GROUP); }, true},
    {"directory_owners_0644",
     [](const std::string& p) { return giveDirectoryTo(p, NOBODY) && regularFile(p, 0644, NOBODY, NOBODY); }, true},
    {"directory_owners_writable_by_group",
     [](const std::string& p) { return giveDirectoryTo(p, NOBODY) && regularFile(p, 0660, NOBODY, SOME_GROUP); },
     false},
    {"another_users_in_a_users_directory",
     [](const std::string& p) { return giveDirectoryTo(p, NOBODY) && regularFile(p, 0600, SOME_USER, SOME_USER); },
     false},
    {"link_in_its_owners_directory", [](const std::string& p) { return giveDirectoryTo(p, NOBODY) && usersLink(p); },
     false},
    // A file root gave to a user in a directory only root can write, as a key file in a
    // .ssh a provisioning script made as root: nobody else could have put it there.
    {"another_users_0600_in_roots_0755_directory", usersFileInRootsDirectory(0600, 0755), true},
    {"another_users_0600_in_roots_0775_directory", usersFileInRootsDirectory(0600, 0775), false},
    {"another_users_0600_in_roots_1777_directory", usersFileInRootsDirectory(0600, 01777), false},
    {"another_users_0660_in_roots_0755_directory", usersFileInRootsDirectory(0660, 0755), false},
    {"link_in_roots_0755_directory", [](const std::string& p) { return closeRootsDirectory(p, 0755) && usersLink(p); },
     false},
    {"nothing", [](const std::string&) { return true; }, false},
};

// The two writers that replace a file by a rename of a new one.
enum class Writer { Rewrite, Timestamp };

struct OwnerParam {
    OwnerCase c;
    Writer writer;
};

void PrintTo(const OwnerParam& param, std::ostream* os) { *os << param.c.name; }

class RewriteOwnerTable : public ::testing::TestWithParam<OwnerParam> {};

TEST_P(RewriteOwnerTable, TakesModeAndOwnerOnlyFromAFileNobodyElseCouldHavePlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    const OwnerParam& param = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string path = dir.file("file");
    ASSERT_TRUE(param.c.plant(path));
    struct stat old {};
    lstat(path.c_str(), &old);

    if (param.writer == Writer::Rewrite) {
        ASSERT_EQ(rewriteFile(path.c_str(), "new\n", "test"), RewriteResult::Done);
        EXPECT_EQ(fileContents(path), "new\n");
    } else {
        TimestampFile* file = timestampFileInit(path.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(writeTimestampFile(file, 1797100396913ULL), 0);
        EXPECT_EQ(timestampFileDestroy(file), 0);
        EXPECT_EQ(fileContents(path), "1797100396913\n");
    }

    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    ASSERT_TRUE(S_ISREG(now.st_mode));
    if (param.c.inherits) {
        EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
        EXPECT_EQ(now.st_uid, old.st_uid);
        EXPECT_EQ(now.st_gid, old.st_gid);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(now.st_mode & 07777, 0644u & ~mask);
        EXPECT_EQ(now.st_uid, geteuid());
        EXPECT_EQ(now.st_gid, getegid());
    }
    // A link's target is never written through.
    if (std::string(param.c.name).find("link_") == 0) {
        EXPECT_EQ(fileContents(path + ".target"), "old\n");
    }
}

std::vector<OwnerParam> ownerParams() {
    std::vector<OwnerParam> params;
    for (Writer writer : {Writer::Rewrite, Writer::Timestamp}) {
        for (const OwnerCase& c : OWNER_CASES) params.push_back({c, writer});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteOwnerTable, ::testing::ValuesIn(ownerParams()),
                         [](const auto& info) {
                             return std::string(info.param.writer == Writer::Rewrite ? "rewrite_" : "timestamp_") +
                                    info.param.c.name;
                         });

// ---- The way to the file: the directories of its path, and the links on it.

// What stands on the way to the file (laid out under `base`, a directory of root's): the
// path written, whether the write goes through, where the new content lands (relative to
// `base`) with the owner and mode it then has, and a file that must keep "old\n".
struct WayCase {
    const char* name;
    std::function<bool(const std::string& base)> plant;  // false: the set-up failed
    const char* path;
    bool written;
    const char* lands;      // nullptr when nothing is written
    uid_t owner;            // of the landed file
    mode_t mode;            // of the landed file; 0: the writer's defaults
    const char* untouched;  // holds "old\n" afterwards, or nullptr
};

bool makeDirectory(const std::string& path, uid_t owner, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0;
}

// A link at `path` to `target`, owned by `owner`.
bool makeLink(const std::string& target, const std::string& path, uid_t owner) {
    return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, owner) == 0;
}

// A user's own home holding the user's own key directory "keys" with a 0600 key file, and
// root's link "ssh" beside it that leads there by `target` (as an image keeps homes).
bool usersKeysBehindRootsLink(const std::string& base, const std::string& target) {
    return makeDirectory(base + "/home", NOBODY, 0700) && makeDirectory(base + "/home/keys", NOBODY, 0700) &&
           regularFile(base + "/home/keys/file", 0600, NOBODY, NOBODY) &&
           makeLink(target, base + "/home/ssh", 0);
}

// Set by a case: the directory the hook moves away once it has been opened, to "b", and
// replaces by a new one holding a file of its own.
std::string g_movedAway;

void moveDirectoryAway(const char*) {
    if (g_movedAway.empty()) return;
    std::string from = g_movedAway;
    g_movedAway.clear();
    std::string to = from.substr(0, from.rfind('/')) + "/b";
    if (std::rename(from.c_str(), to.c_str()) == 0 && makeDirectory(from, 0, 0755)) {
        regularFile(from + "/file", 0644, 0, 0);
    }
}

const WayCase WAY_CASES[] = {
    // The user who owns a home replaces its .ssh by a link to root's own directory.
    {"users_link_to_roots_directory",
     [](const std::string& b) {
         return makeDirectory(b + "/roots", 0, 0700) && regularFile(b + "/roots/file", 0600, 0, 0) &&
                makeDirectory(b + "/home", NOBODY, 0700) && makeLink(b + "/roots", b + "/home/ssh", NOBODY);
     },
     "home/ssh/file", false, nullptr, 0, 0, "roots/file"},
    {"roots_link_to_a_users_directory",
     [](const std::string& b) { return usersKeysBehindRootsLink(b, b + "/home/keys"); }, "home/ssh/file", true,
     "home/keys/file", NOBODY, 0600, nullptr},
    {"roots_relative_link_to_a_users_directory",
     [](const std::string& b) { return usersKeysBehindRootsLink(b, "keys"); }, "home/ssh/file", true,
     "home/keys/file", NOBODY, 0600, nullptr},
    // A link at the file's own place is replaced, whoever made it.
    {"users_link_as_the_file",
     [](const std::string& b) {
         return makeDirectory(b + "/dir", 0, 0755) && regularFile(b + "/dir/target", 0600, 0, 0) &&
                makeLink(b + "/dir/target", b + "/dir/file", NOBODY);
     },
     "dir/file", true, "dir/file", 0, 0, "dir/target"},
    {"roots_links_in_a_loop", [](const std::string& b) { return makeLink("loop", b + "/loop", 0); }, "loop/file", false,
     nullptr, 0, 0, nullptr},
    // The directory is swapped for another after it was opened: the file is replaced in
    // the directory that was opened, never in the new one.
    {"directory_moved_away_once_opened",
     [](const std::string& b) {
         g_movedAway = b + "/a";
         return makeDirectory(b + "/a", 0, 0755) && regularFile(b + "/a/file", 0640, 0, SOME_GROUP);
     },
     "a/file", true, "b/file", 0, 0640, "a/file"},
};

// The writers that replace a file whole: the shared rewrite, the lost-window timestamp
// file and the configuration file's backup copy.
enum class WayWriter { Rewrite, Timestamp, Copy };

struct WayParam {
    WayCase c;
    WayWriter writer;
};

void PrintTo(const WayParam& param, std::ostream* os) { *os << param.c.name; }

const std::string GOOD_INFO = "{\"host\": \"mon.test.lan\"}\n";

// Writes `path` as `writer` does: true when it went through, with the content written.
bool writeAs(WayWriter writer, const std::string& path, const TempDir& scratch, std::string* content) {
    switch (writer) {
        case WayWriter::Rewrite:
            *content = "new\n";
            return rewriteFile(path.c_str(), *content, "test") == RewriteResult::Done;
        case WayWriter::Timestamp: {
            *content = "1797100396913\n";
            TimestampFile* file = timestampFileInit(path.c_str());
            bool written = file != nullptr && writeTimestampFile(file, 1797100396913ULL) == 0;
            timestampFileDestroy(file);
            return written;
        }
        case WayWriter::Copy:
            // The configuration file loads and differs from its backup: the backup is
            // replaced by a copy of it.
            *content = GOOD_INFO;
            return checkRestoreFile(scratch.write("info", GOOD_INFO).c_str(), path.c_str()) == 0;
    }
    return false;
}

// Every temporary file under `base`, links not followed.
std::vector<std::string> temporariesUnder(const std::string& base) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(base, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename().string().find(".temp") != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

class RewriteWayTable : public ::testing::TestWithParam<WayParam> {
protected:
    void TearDown() override {
        setFileDirectoryOpenedHook(nullptr);
        g_movedAway.clear();
    }
};

TEST_P(RewriteWayTable, FollowsOnlyRootsLinksAndWritesInTheDirectoryItOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make links and files of other users";
    const WayParam& param = GetParam();
    TempDir dir;
    TempDir scratch;
    ASSERT_TRUE(dir.ok() && scratch.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string& base = dir.path();
    ASSERT_TRUE(param.c.plant(base));
    setFileDirectoryOpenedHook(moveDirectoryAway);

    std::string content;
    bool written = writeAs(param.writer, base + "/" + param.c.path, scratch, &content);

    EXPECT_EQ(written, param.c.written);
    if (param.c.untouched != nullptr) {
        EXPECT_EQ(fileContents(base + "/" + param.c.untouched), "old\n");
    }
    if (param.c.lands != nullptr) {
        std::string landed = base + "/" + param.c.lands;
        EXPECT_EQ(fileContents(landed), content);
        struct stat st {};
        ASSERT_EQ(lstat(landed.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, param.c.owner);
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 07777, param.c.mode != 0 ? param.c.mode : 0644u & ~mask);
    }
    EXPECT_EQ(temporariesUnder(base), std::vector<std::string>{});
}

std::vector<WayParam> wayParams() {
    std::vector<WayParam> params;
    for (WayWriter writer : {WayWriter::Rewrite, WayWriter::Timestamp, WayWriter::Copy}) {
        for (const WayCase& c : WAY_CASES) params.push_back({c, writer});
    }
    return params;
}

std::string wayName(const ::testing::TestParamInfo<WayParam>& info) {
    static const char* const writers[] = {"rewrite_", "timestamp_", "copy_"};
    return writers[static_cast<int>(info.param.writer)] + std::string(info.param.c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteWayTable, ::testing::ValuesIn(wayParams()), wayName);

// ---- The temporary while it is written: closed to everyone but the agent's user,
// whatever mode the file it replaces has, until it is settled.

struct WhileWrittenCase {
    const char* name;
    WayWriter writer;
    mode_t original;  // the mode of the file replaced; 0: there is none
};

const WhileWrittenCase WHILE_WRITTEN_CASES[] = {
    {"rewrite_0600", WayWriter::Rewrite, 0600},     {"rewrite_0644", WayWriter::Rewrite, 0644},
    {"rewrite_new_file", WayWriter::Rewrite, 0},    {"timestamp_0600", WayWriter::Timestamp, 0600},
    {"timestamp_0644", WayWriter::Timestamp, 0644}, {"copy_0600", WayWriter::Copy, 0600},
    {"copy_0644", WayWriter::Copy, 0644},
};

void PrintTo(const WhileWrittenCase& c, std::ostream* os) { *os << c.name; }

// What the temporary was like each time a writer had written it.
std::vector<struct stat> g_whileWritten;

void recordWhileWritten(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) g_whileWritten.push_back(st);
}

class TemporaryWhileWritten : public ::testing::TestWithParam<WhileWrittenCase> {
protected:
    void SetUp() override { g_whileWritten.clear(); }
    void TearDown() override { setTemporaryWrittenHook(nullptr); }
};

TEST_P(TemporaryWhileWritten, IsOpenToTheAgentsUserOnlyUntilItTakesTheFilesMode) {
    const WhileWrittenCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    ASSERT_TRUE(dir.ok() && scratch.ok());
    std::string path = dir.file("file");
    if (c.original != 0) {
        ASSERT_TRUE(regularFile(path, c.original, geteuid(), getegid()));
    }
    setTemporaryWrittenHook(recordWhileWritten);

    std::string content;
    ASSERT_TRUE(writeAs(c.writer, path, scratch, &content));

    ASSERT_EQ(g_whileWritten.size(), 1u);
    const struct stat& written = g_whileWritten[0];
    EXPECT_EQ(static_cast<size_t>(written.st_size), content.size());  // the whole content is in
    EXPECT_EQ(written.st_mode & 077, 0u) << std::oct << (written.st_mode & 07777);
    EXPECT_EQ(written.st_uid, geteuid());
    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(now.st_mode & 07777, c.original != 0 ? c.original : 0644u & ~mask);
    EXPECT_EQ(fileContents(path), content);
    EXPECT_EQ(temporariesUnder(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryWhileWritten, ::testing::ValuesIn(WHILE_WRITTEN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The file overwritten in place (no block free for a temporary).

struct InPlaceCase {
    const char* name;
    std::function<bool(const std::string& path)> plant;  // false: the set-up failed
    bool written;
    const char* result;  // the file's content afterwards (the old one when not written)
};

const InPlaceCase IN_PLACE_CASES[] = {
    {"same_length", [](const std::string& p) { return regularFile(p, 0644, geteuid(), getegid()); }, true,
     "new\n"},
    {"longer_old_content",
     [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << "1797100396913\n";
         return chmod(p.c_str(), 0644) == 0;
     },
     true, "new\n"},
    {"missing", [](const std::string&) { return true; }, false, nullptr},
    {"link_to_own_file",
     [](const std::string& p) {
         return regularFile(p + ".target", 0644, geteuid(), getegid()) &&
                symlink((p + ".target").c_str(), p.c_str()) == 0;
     },
     false, nullptr},
    {"second_link_of_a_file",
     [](const std::string& p) {
         return regularFile(p + ".target", 0644, geteuid(), getegid()) && link((p + ".target").c_str(), p.c_str()) == 0;
     },
     false, "old\n"},
    {"writable_by_others", [](const std::string& p) { return regularFile(p, 0646, geteuid(), getegid()); }, false,
     "old\n"},
    {"a_pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false, nullptr},
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class OverwriteInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(OverwriteInPlace, WritesOnlyTheAgentsOwnPlainFileWhereItIs) {
    const InPlaceCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.file("file");
    ASSERT_TRUE(c.plant(path));
    struct stat before {};
    bool existed = lstat(path.c_str(), &before) == 0;

    EXPECT_EQ(overwriteFileInPlace(path.c_str(), "new\n", "test"), c.written);

    if (c.result != nullptr) {
        EXPECT_EQ(fileContents(path), c.result);
    }
    struct stat after {};
    if (existed) {
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, never replaced
    }
    if (std::filesystem::exists(path + ".target")) {
        EXPECT_EQ(fileContents(path + ".target"), "old\n");
    }
    EXPECT_EQ(temporariesUnder(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OverwriteInPlace, ::testing::ValuesIn(IN_PLACE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
