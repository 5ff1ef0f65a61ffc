#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "core/agent_info.h"

namespace {


std::optional<std::string> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

constexpr const char* KEPT = "kept";

// ---- Reading one member of the configuration file

const std::string INFO =
    "{\n"
    "  \"host\": \"  10.77.1.1 \\t\",\n"
    "  \"port\": 20019,\n"
    "  \"secure_port\": \"20020\",\n"
    "  \"empty\": \"\",\n"
    "  \"blank\": \"   \",\n"
    "  \"nothing\": null,\n"
    "  \"flag\": true,\n"
    "  \"list\": [\"eth0\"],\n"
    "  \"long\": \"123456789\",\n"
    "  \"big\": 4294967296\n"
    "}\n";

struct InfoCase {
    const char* key;
    size_t size;
    int result;
    const char* value;
};

class ReadAgentInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ReadAgentInfo, ReadsOneMember) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("qvagent_info.txt", INFO);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", KEPT);
    const InfoCase& c = GetParam();
    EXPECT_EQ(readAgentInfoFile(buffer, c.key, c.size, path.c_str(), "test", true), c.result);
    EXPECT_STREQ(buffer, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Members, ReadAgentInfo,
    ::testing::Values(InfoCase{"host", 253, 0, "10.77.1.1"}, InfoCase{"port", 10, 0, "20019"},
                      InfoCase{"secure_port", 10, 0, "20020"}, InfoCase{"agent_uuid", 40, 0, KEPT},
                      InfoCase{"empty", 10, -5, KEPT}, InfoCase{"blank", 10, 0, ""},
                      InfoCase{"nothing", 10, -6, KEPT}, InfoCase{"flag", 10, -6, KEPT},
                      InfoCase{"list", 10, -6, KEPT},
                      // a value that would be cut is refused, not shortened
                      InfoCase{"long", 10, 0, "123456789"}, InfoCase{"long", 9, -5, KEPT},
                      InfoCase{"port", 5, -5, KEPT}, InfoCase{"big", 11, 0, "4294967296"}));

struct FileCase {
    const char* name;
    const char* content;  // nullptr: no file
    int result;
};

class ReadAgentInfoFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReadAgentInfoFile, TellsWhyTheFileIsUnusable) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = GetParam().content == nullptr ? dir.file("absent") : dir.write("info", GetParam().content);
    char buffer[32] = "kept";
    EXPECT_EQ(readAgentInfoFile(buffer, "host", sizeof buffer, path.c_str(), "test", false), GetParam().result);
    EXPECT_STREQ(buffer, KEPT);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadAgentInfoFile,
                         ::testing::Values(FileCase{"Missing", nullptr, -2}, FileCase{"Empty", "", -2},
                                           FileCase{"NotJson", "host=10.0.0.1\n", -2},
                                           FileCase{"Truncated", "{\"host\": \"10.0", -2},
                                           FileCase{"Array", "[\"host\"]", -3},
                                           // a bare value is no JSON document to the parser
                                           FileCase{"String", "\"host\"", -2},
                                           FileCase{"NoHost", "{\"port\": 1}", 0}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---- Reading an array member

struct ArrayCase {
    const char* name;
    const char* content;
    int lengthLimit;
    int elementLimit;
    int result;
    std::vector<const char*> slots;  // nullptr: slot left empty
};

class ReadAgentInfoArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ReadAgentInfoArray, CopiesTheStringsThatFit) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const ArrayCase& c = GetParam();
    std::string path = dir.write("info", c.content);
    char* slots[4] = {};
    EXPECT_EQ(readAgentInfoArrayFile(slots, "interfaces", c.lengthLimit, c.elementLimit, path.c_str(), true), c.result);
    for (size_t i = 0; i < 4; ++i) {
        const char* expected = i < c.slots.size() ? c.slots[i] : nullptr;
        if (expected == nullptr) {
            EXPECT_EQ(slots[i], nullptr) << "slot " << i;
        } else {
            ASSERT_NE(slots[i], nullptr) << "slot " << i;
            EXPECT_STREQ(slots[i], expected);
        }
        std::free(slots[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, ReadAgentInfoArray,
    ::testing::Values(
        ArrayCase{"Two", "{\"interfaces\": [\"eth0\", \"wlan0\"]}", 257, 2, 0, {"eth0", "wlan0"}},
        ArrayCase{"Untrimmed", "{\"interfaces\": [\" eth0\"]}", 257, 2, 0, {" eth0"}},
        ArrayCase{"StopsAtTheElementLimit", "{\"interfaces\": [\"a\", \"b\", \"c\"]}", 257, 2, 0, {"a", "b"}},
        ArrayCase{"SkipsTooLong", "{\"interfaces\": [\"abcd\", \"abc\"]}", 4, 2, 0, {nullptr, "abc"}},
        ArrayCase{"SkipsNonStrings", "{\"interfaces\": [1, null, \"eth0\"]}", 257, 3, 0, {nullptr, nullptr, "eth0"}},
        ArrayCase{"NotAnArray", "{\"interfaces\": \"eth0\"}", 257, 2, 0, {}},
        ArrayCase{"Absent", "{\"host\": \"x\"}", 257, 2, 0, {}},
        ArrayCase{"NotAnObject", "[\"eth0\"]", 257, 2, -3, {}},
        ArrayCase{"NotJson", "interfaces", 257, 2, -2, {}}),
    [](const ::testing::TestParamInfo<ArrayCase>& info) { return std::string(info.param.name); });

// ---- The configuration file and its backup

const std::string GOOD = "{\n  \"host\": \"mon.test.lan\",\n  \"port\": 20019\n}\n";
const std::string OTHER_GOOD = "{\n  \"host\": \"10.77.1.1\",\n  \"port\": 20019\n}\n";
const std::string NO_HOST = "{\n  \"port\": 20019\n}\n";
const std::string BROKEN = "{\n  \"host\": \"mon.test.lan\",\n  \"port\": 200";
const std::string EMPTY_HOST = "{\n  \"host\": \"\",\n  \"port\": 20019\n}\n";

struct RestoreCase {
    const char* name;
    std::optional<std::string> file;    // before
    std::optional<std::string> backup;  // before
    int result;
    std::optional<std::string> fileAfter;
    std::optional<std::string> backupAfter;
};

class CheckRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(CheckRestore, KeepsFileAndBackupInStep) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const RestoreCase& c = GetParam();
    std::string file = dir.file("qvagent_info_prod.txt");
    std::string backup = file + ".bak";
    if (c.file) dir.write("qvagent_info_prod.txt", *c.file);
    if (c.backup) dir.write("qvagent_info_prod.txt.bak", *c.backup);

    EXPECT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), c.result);
    EXPECT_EQ(readAll(file), c.fileAfter);
    EXPECT_EQ(readAll(backup), c.backupAfter);
    // nothing but the two files: no temporary copy is left behind
    for (const std::string& entry : dir.entries()) {
        EXPECT_TRUE(entry == "qvagent_info_prod.txt" || entry == "qvagent_info_prod.txt.bak") << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckRestore,
    ::testing::Values(
        RestoreCase{"GoodFileCreatesBackup", GOOD, std::nullopt, 0, GOOD, GOOD},
        RestoreCase{"FileWithoutHostIsGood", NO_HOST, std::nullopt, 0, NO_HOST, NO_HOST},
        RestoreCase{"EqualBackupStays", GOOD, GOOD, 0, GOOD, GOOD},
        RestoreCase{"ChangedFileRefreshesBackup", OTHER_GOOD, GOOD, 0, OTHER_GOOD, OTHER_GOOD},
        RestoreCase{"BrokenBackupOfGoodFileIsReplaced", GOOD, BROKEN + "0\n", 0, GOOD, GOOD},
        // lines added at the end of the file count as equal: the backup stays as it is
        RestoreCase{"AddedLinesCountAsEqual", GOOD + "\n", GOOD, 0, GOOD + "\n", GOOD},
        RestoreCase{"BrokenFileRestored", BROKEN, GOOD, 0, GOOD, GOOD},
        RestoreCase{"EmptyHostRestored", EMPTY_HOST, GOOD, 0, GOOD, GOOD},
        RestoreCase{"EmptyFileRestored", std::string(), GOOD, 0, GOOD, GOOD},
        RestoreCase{"MissingFileRestored", std::nullopt, GOOD, 0, GOOD, GOOD},
        RestoreCase{"BrokenFileWithoutBackupStays", BROKEN, std::nullopt, 0, BROKEN, std::nullopt},
        RestoreCase{"NothingAtAll", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
        RestoreCase{"BrokenBackupCannotRestore", BROKEN, EMPTY_HOST, -1, EMPTY_HOST, EMPTY_HOST}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

TEST(CheckRestore, CopiesKeepTheModeOfTheFileTheyReplace) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.write("info", BROKEN);
    std::string backup = dir.write("info.bak", GOOD);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(chmod(backup.c_str(), 0600), 0);

    ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // restore
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(readAll(file), GOOD);

    dir.write("info", OTHER_GOOD);
    ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // refresh
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_EQ(readAll(backup), OTHER_GOOD);

    ASSERT_EQ(unlink(backup.c_str()), 0);
    ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // a new backup takes the file's mode
    EXPECT_EQ(modeOf(backup), 0640u);
}

// A backup someone else owns or may write hands on neither its owner nor its mode: the
// copy written over it keeps the agent's own defaults. A user's own backup in the user's
// own directory, or one root gave a user in a directory only root can write, which nobody
// else could have planted, keeps its owner and mode.
TEST(CheckRestore, CopiesTakeNoOwnerOrModeFromAFileOthersCouldHavePlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        uid_t owner;
        mode_t mode;
        uid_t directoryOwner;
        mode_t directoryMode;
        bool kept;
    };
    for (const Case& c : {Case{65534, 0600, 0, 01777, false}, Case{0, 0664, 0, 0700, false},
                          Case{0, 0646, 0, 0700, false}, Case{65534, 0600, 0, 0755, true},
                          Case{65534, 0600, 0, 0775, false}, Case{65534, 0660, 0, 0755, false},
                          Case{65534, 0600, 65534, 0700, true}, Case{65534, 0640, 65534, 0700, true},
                          Case{65534, 0620, 65534, 0700, false}, Case{4321, 0600, 65534, 0700, false}}) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string file = dir.write("info", OTHER_GOOD);
        std::string backup = dir.write("info.bak", GOOD);
        ASSERT_EQ(chown(dir.path().c_str(), c.directoryOwner, c.directoryOwner), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.directoryMode), 0);
        ASSERT_EQ(chown(backup.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(backup.c_str(), c.mode), 0);

        ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // refresh
        struct stat st;
        ASSERT_EQ(stat(backup.c_str(), &st), 0);
        std::ostringstream what;
        what << c.owner << " " << std::oct << c.mode << " in " << std::dec << c.directoryOwner << "'s " << std::oct
             << c.directoryMode << " directory";
        EXPECT_EQ(st.st_uid, c.kept ? c.owner : 0u) << what.str();
        EXPECT_EQ(st.st_gid, c.kept ? c.owner : 0u) << what.str();
        if (c.kept) {
            EXPECT_EQ(st.st_mode & 07777, c.mode) << what.str();
        } else {
            EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << what.str();
        }
        EXPECT_EQ(readAll(backup), OTHER_GOOD);
    }
}

// The same for the file restored from its backup, and for a new backup, which takes the
// mode and owner of the file it copies.
TEST(CheckRestore, CopiesKeepTheOwnerOfAUsersOwnFileInTheUsersOwnDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    std::string file = dir.write("info", BROKEN);
    std::string backup = dir.write("info.bak", GOOD);
    for (const std::string& path : {file, backup}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }

    ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // restore
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(file), GOOD);

    ASSERT_EQ(unlink(backup.c_str()), 0);
    ASSERT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), 0);  // a new backup, from the file
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(backup), GOOD);
}

TEST(CheckRestore, FailedCopyLeavesTheFileAlone) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.write("info", BROKEN);
    // The "backup" is a directory: it exists but cannot be copied.
    std::string backup = dir.file("info.bak");
    ASSERT_EQ(mkdir(backup.c_str(), 0700), 0);
    EXPECT_EQ(checkRestoreFile(file.c_str(), backup.c_str()), -1);
    EXPECT_EQ(readAll(file), BROKEN);
    EXPECT_FALSE(readAll(file + ".temp"));
}

// ---- The agent id of a server command

struct UidCase {
    const char* json;
    int result;
    int uid;
};

class AgentUIDJson : public ::testing::TestWithParam<UidCase> {};

TEST_P(AgentUIDJson, AcceptsOnlyPositiveIds) {
    int uid = -7;
    EXPECT_EQ(getAgentUIDJson(&uid, GetParam().json), GetParam().result);
    EXPECT_EQ(uid, GetParam().uid);
}

INSTANTIATE_TEST_SUITE_P(Commands, AgentUIDJson,
                         ::testing::Values(UidCase{"{\"agent_id\":17}", 0, 17}, UidCase{"{\"agent_id\":0}", -1, 0},
                                           UidCase{"{\"agent_id\":-3}", -1, -3},
                                           UidCase{"{\"agent_id\":\"17\"}", -1, -7},
                                           UidCase{"{\"command\":1}", -1, -7}, UidCase{"no json", -1, -7}));

struct UidMacCase {
    const char* json;
    int result;
    int uid;
    const char* mac;
};

class AgentUidMac : public ::testing::TestWithParam<UidMacCase> {};

TEST_P(AgentUidMac, TakesIdAndAddress) {
    int uid = -1;
    char mac[AGENT_MAC_SIZE] = "none";
    EXPECT_EQ(getAgentUidMac(&uid, mac, GetParam().json), GetParam().result);
    EXPECT_EQ(uid, GetParam().uid);
    EXPECT_STREQ(mac, GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AgentUidMac,
    ::testing::Values(UidMacCase{"{\"agent_id\":42,\"mac\":\"b8:27:eb:51:00:01\"}", 0, 42, "b8:27:eb:51:00:01"},
                      UidMacCase{"{\"agent_id\":42}", 0, 42, "none"},
                      UidMacCase{"{\"mac\":\"b8:27:eb:51:00:01\"}", 0, -1, "b8:27:eb:51:00:01"},
                      UidMacCase{"{\"agent_id\":\"42\",\"mac\":7}", 0, -1, "none"},
                      UidMacCase{"{\"agent_id\":42,\"mac\":\"b8:27:eb:51:00:01:ff\"}", 1, -1, "none"},
                      UidMacCase{"{\"agent_id\":", 1, -1, "none"}, UidMacCase{"[42]", 1, -1, "none"}));

// ---- Model and name

struct BoardCase {
    const char* revision;
    const char* model;  // nullptr: no row matches
};

class BoardTable : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardTable, FirstRowContainedInTheRevision) {
    const char* model = boardModelFromRevision(GetParam().revision);
    if (GetParam().model == nullptr) {
        EXPECT_EQ(model, nullptr);
    } else {
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(model, GetParam().model);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Revisions, BoardTable,
    ::testing::Values(BoardCase{"0002", "rpi-model-b"}, BoardCase{"000e", "rpi-model-b"},
                      BoardCase{"000f", "rpi-model-b"},
                      BoardCase{"0007", "rpi-model-a"}, BoardCase{"0009", "rpi-model-a"},
                      BoardCase{"0010", "rpi-model-b-plus"}, BoardCase{"0013", "rpi-model-b-plus"},
                      BoardCase{"0012", "rpi-model-a-plus"}, BoardCase{"a21041", "rpi-model-b-plus-2"},
                      BoardCase{"a01041", "rpi-model-b-plus-2"}, BoardCase{"1000e", "rpi-model-b"},
                      // matched anywhere: a newer code holding "0002" reads as a model B
                      BoardCase{"900021", "rpi-model-b"}, BoardCase{"0011", nullptr}, BoardCase{"a02082", nullptr},
                      BoardCase{"000E", nullptr}, BoardCase{"", nullptr}));

struct ModelFileCase {
    const char* name;
    const char* content;  // nullptr: no file
    int result;
    std::string model;
};

class ModelFile : public ::testing::TestWithParam<ModelFileCase> {};

TEST_P(ModelFile, FirstLineOrUnknown) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = GetParam().content == nullptr ? dir.file("absent") : dir.write("model", GetParam().content);
    char model[AGENT_MODEL_SIZE] = "kept";
    EXPECT_EQ(readModelFile(model, path.c_str()), GetParam().result);
    EXPECT_EQ(std::string(model), GetParam().model);
}

const std::string LONGEST_MODEL(AGENT_MODEL_SIZE - 1, 'm');
const std::string LONGEST_MODEL_LINE = LONGEST_MODEL + "\n";
const std::string TOO_LONG_MODEL_LINE = LONGEST_MODEL + "m\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ModelFile,
    ::testing::Values(ModelFileCase{"Line", "rpi-model-b-plus\n", 0, "rpi-model-b-plus"},
                      ModelFileCase{"NoNewline", "virtual", 0, "virtual"},
                      ModelFileCase{"FirstLineOnly", "cloud\nrpi\n", 0, "cloud"},
                      ModelFileCase{"Empty", "", 0, "unknown"}, ModelFileCase{"EmptyLine", "\nrpi\n", 0, "unknown"},
                      ModelFileCase{"Longest", LONGEST_MODEL_LINE.c_str(), 0, LONGEST_MODEL},
                      ModelFileCase{"TooLong", TOO_LONG_MODEL_LINE.c_str(), -1, "unknown"},
                      ModelFileCase{"Missing", nullptr, -1, "unknown"}),
    [](const ::testing::TestParamInfo<ModelFileCase>& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    const char* content;  // nullptr: no file
    int result;
    std::string agentName;
};

class NameFile : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameFile, FirstLineUpToTheLineEnd) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const char* content = GetParam().content;
    std::string path = content == nullptr ? dir.file("absent") : dir.write("agent-name.txt", content);
    char name[AGENT_NAME_SIZE] = "kept";
    EXPECT_EQ(readAgentNameFile(name, path.c_str()), GetParam().result);
    EXPECT_EQ(std::string(name), GetParam().agentName);
}

const std::string LONG_NAME(150, 'n');

INSTANTIATE_TEST_SUITE_P(
    Files, NameFile,
    ::testing::Values(NameCase{"Line", "Lab switch 3\n", 0, "Lab switch 3"},
                      NameCase{"CarriageReturn", "Lab\r\nsecond\n", 0, "Lab"},
                      NameCase{"CarriageReturnInside", "Lab\rtail\n", 0, "Lab"},
                      NameCase{"Empty", "", 0, "kept"}, NameCase{"EmptyLine", "\nname\n", 0, ""},
                      NameCase{"LongNameCut", LONG_NAME.c_str(), 0, std::string(AGENT_NAME_SIZE - 1, 'n')},
                      NameCase{"Missing", nullptr, -1, "kept"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

struct CloudCase {
    int probe;
    const char* answer;
    const char* model;  // nullptr: not this provider
};

class CloudAnswer : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudAnswer, MarkerNamesTheProvider) {
    const char* model = cloudModelFromAnswer(GetParam().probe, GetParam().answer);
    if (GetParam().model == nullptr) {
        EXPECT_EQ(model, nullptr);
    } else {
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(model, GetParam().model);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CloudAnswer,
    ::testing::Values(CloudCase{0, "ami-id\nami-launch-index\nhostname\n", "cloud-aws"},
                      CloudCase{1, "{\"compute\":{\"location\":\"westeurope\"},\"network\":{}}", "cloud-azure"},
                      CloudCase{2, "{\"attributes\":{},\"hostname\":\"vm.internal\"}", "cloud-gcp"},
                      CloudCase{0, "", nullptr}, CloudCase{0, "<html>404 Not Found</html>", nullptr},
                      // each probe knows only its own marker
                      CloudCase{1, "ami-id\n", nullptr}, CloudCase{2, "{\"compute\":{}}", nullptr},
                      CloudCase{3, "ami-id", nullptr}, CloudCase{-1, "ami-id", nullptr}));

}  // namespace
