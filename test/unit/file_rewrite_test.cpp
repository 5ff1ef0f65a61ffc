#include "core/file_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "core/lost_results.h"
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

}  // namespace
