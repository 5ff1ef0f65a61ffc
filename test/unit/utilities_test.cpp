#include "temp_dir.h"
#include "core/utilities.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/global_thread_state.h"
#include "core/remount.h"
#include "interfaces/interface_system.h"
#include "interfaces/platform_mac.h"
#include "poll_until.h"
#include "test_clocks.h"

namespace {

namespace fs = std::filesystem;


// ---- Strings.

struct StrncpyCase {
    const char* source;
    size_t size;
    int result;
    const char* copied;
};

class StrncpyTable : public ::testing::TestWithParam<StrncpyCase> {};

TEST_P(StrncpyTable, CopiesWhatFitsAndReportsACut) {
    char destination[16] = "untouched";
    EXPECT_EQ(Strncpy(destination, GetParam().source, GetParam().size, "test"), GetParam().result);
    EXPECT_STREQ(destination, GetParam().copied);
}

INSTANTIATE_TEST_SUITE_P(Copies, StrncpyTable,
                         ::testing::Values(StrncpyCase{"abcdef", 4, -1, "abc"}, StrncpyCase{"abcdef", 7, 0, "abcdef"},
                                           StrncpyCase{"abcdef", 6, -1, "abcde"}, StrncpyCase{"", 1, 0, ""},
                                           StrncpyCase{"a", 1, -1, ""}, StrncpyCase{nullptr, 8, -1, "untouched"}));

enum class Sign { Negative, Zero, Positive };

Sign signOf(int value) { return value < 0 ? Sign::Negative : value > 0 ? Sign::Positive : Sign::Zero; }

struct CompareCase {
    const char* a;
    const char* b;
    Sign sign;
};

class CompareStringsTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareStringsTable, OnlyIdenticalOrBothAbsentAreEqual) {
    EXPECT_EQ(signOf(compareStrings(GetParam().a, GetParam().b)), GetParam().sign);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CompareStringsTable,
    ::testing::Values(CompareCase{nullptr, nullptr, Sign::Zero}, CompareCase{nullptr, "", Sign::Negative},
                      CompareCase{"", nullptr, Sign::Positive}, CompareCase{"", "", Sign::Zero},
                      CompareCase{"abc", "abcd", Sign::Negative}, CompareCase{"abcd", "abc", Sign::Positive},
                      CompareCase{"abc", "abc", Sign::Zero}, CompareCase{"abc", "abd", Sign::Negative}));

struct TrimCase {
    const char* text;
    const char* trimmed;
};

class TrimStringTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimStringTable, RemovesOnlyOuterWhiteSpace) {
    std::string text = GetParam().text;
    EXPECT_EQ(trimString(text.data()), text.data());
    EXPECT_STREQ(text.c_str(), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimStringTable,
                         ::testing::Values(TrimCase{" \tword1 word2\r\n", "word1 word2"}, TrimCase{" \t\r\n ", ""},
                                           TrimCase{"", ""}, TrimCase{"x", "x"}, TrimCase{"\n\na\t b", "a\t b"},
                                           TrimCase{"kept\v", "kept\v"}, TrimCase{"a b \r", "a b"}));

struct EncodedCase {
    const char* source;
    size_t size;
    const char* result;
    int code;
};

class ReplaceEncodedCharsTable : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(ReplaceEncodedCharsTable, TurnsPrintedQuotesIntoApostrophes) {
    char destination[128] = "";
    EXPECT_EQ(replaceEncodedChars(destination, GetParam().source, GetParam().size, "test"), GetParam().code);
    EXPECT_STREQ(destination, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReplaceEncodedCharsTable,
    ::testing::Values(EncodedCase{R"(Joe\xE2\x80\x99s)", 128, "Joe's", 0},
                      EncodedCase{R"(a\xE2\x80\x98b\xE2\x80\xB7c)", 128, "a'b'c", 0},
                      EncodedCase{R"(\xE2\x80\x99)", 128, "'", 0},
                      // Unknown sequences are left exactly as printed.
                      EncodedCase{R"(a\xE2\x81\x80b)", 128, R"(a\xE2\x81\x80b)", 0},
                      EncodedCase{R"(a\xE2\x80\x99b\xE2\x8F)", 128, R"(a\xE2\x80\x99b\xE2\x8F)", 0},
                      // Kept as it has always been: a known escape later on lets an earlier unknown one go.
                      EncodedCase{R"(x\xE2\x81\x80y\xE2\x80\x99z)", 128, "x'y'z", 0},
                      EncodedCase{"plain text", 128, "plain text", 0}, EncodedCase{"", 128, "", 0},
                      EncodedCase{R"(ab\xE2\x80\x99cd)", 5, "ab'c", -1}));

struct AddressCase {
    const char* text;
    bool any;
    bool v6;
};

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, AcceptsOnlyLiteralAddresses) {
    EXPECT_EQ(isIPv4OrIPv6Address(GetParam().text), GetParam().any);
    EXPECT_EQ(isIPv6Address(GetParam().text), GetParam().v6);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTable,
    ::testing::Values(AddressCase{"192.168.1.1", true, false}, AddressCase{"0.0.0.0", true, false},
                      AddressCase{"::1", true, true}, AddressCase{"2001:db8::1", true, true},
                      AddressCase{"::ffff:10.0.0.1", true, true}, AddressCase{"256.1.1.1", false, false},
                      AddressCase{"1.2.3", false, false}, AddressCase{" 1.2.3.4", false, false},
                      AddressCase{"fe80::1%eth0", false, false}, AddressCase{"example.com", false, false},
                      AddressCase{"", false, false}, AddressCase{nullptr, false, false}));

// Sets or removes MODEL for one case and puts the old value back.
class ModelVariable {
public:
    explicit ModelVariable(const char* value) {
        if (const char* old = std::getenv("MODEL"); old != nullptr) old_ = old;
        if (value != nullptr) {
            setenv("MODEL", value, 1);
        } else {
            unsetenv("MODEL");
        }
    }
    ~ModelVariable() {
        if (old_) {
            setenv("MODEL", old_->c_str(), 1);
        } else {
            unsetenv("MODEL");
        }
    }

private:
    std::optional<std::string> old_;
};

struct ModelCase {
    const char* value;
    bool container;
};

class IsContainerTable : public ::testing::TestWithParam<ModelCase> {};

TEST_P(IsContainerTable, OnlyTheExactModelCounts) {
    ModelVariable model(GetParam().value);
    EXPECT_EQ(isContainer(), GetParam().container);
}

INSTANTIATE_TEST_SUITE_P(Models, IsContainerTable,
                         ::testing::Values(ModelCase{"container", true}, ModelCase{"containers", false},
                                           ModelCase{"containe", false}, ModelCase{"Container", false},
                                           ModelCase{"", false}, ModelCase{nullptr, false}));

struct MacCase {
    const char* mac;
    bool raspberryPi;
};

class RaspberryPiMacTable : public ::testing::TestWithParam<MacCase> {};

TEST_P(RaspberryPiMacTable, MatchesTheBoardMakersPrefixesInEitherCase) {
    EXPECT_EQ(isRaspberryPiMAC(GetParam().mac), GetParam().raspberryPi);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RaspberryPiMacTable,
    ::testing::Values(MacCase{"b8:27:eb:12:34:56", true}, MacCase{"B8:27:EB:12:34:56", true},
                      MacCase{"dc:a6:32:00:00:01", true}, MacCase{"e4:5f:01:aa:bb:cc", true},
                      MacCase{"D8:3a:dd:00:00:00", true}, MacCase{"28:cd:c1:00:00:00", true},
                      MacCase{"2c:cf:67:00:00:00", true}, MacCase{"b8:27:ec:12:34:56", false},
                      MacCase{"00:b8:27:eb:00:00", false}, MacCase{"b8:27", false}, MacCase{"", false},
                      MacCase{nullptr, false}));

// ---- Command lines run through the shell.

struct ShellCase {
    const char* command;
    const char* lastLine;   // commandExecuteGetResult
    const char* firstLine;  // commandExecuteGetResultLength with 512 bytes
};

class CommandExecuteTable : public ::testing::TestWithParam<ShellCase> {};

TEST_P(CommandExecuteTable, KeepsTheLastOrTheFirstLine) {
    char last[COMMAND_RESULT_SIZE] = "previous";
    EXPECT_EQ(commandExecuteGetResult(GetParam().command, last), 0);
    EXPECT_STREQ(last, GetParam().lastLine);
    char first[COMMAND_RESULT_SIZE] = "previous";
    EXPECT_EQ(commandExecuteGetResultLength(GetParam().command, first, sizeof first), 0);
    EXPECT_STREQ(first, GetParam().firstLine);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandExecuteTable,
    ::testing::Values(ShellCase{"printf 'one\\ntwo\\n'", "two", "one"},
                      ShellCase{"printf 'one\\ntwo'", "two", "one"},
                      // No output: the first runner empties its buffer, the second leaves it.
                      ShellCase{"true", "", "previous"}, ShellCase{"false", "", "previous"},
                      ShellCase{"exit 3", "", "previous"}, ShellCase{"echo only-on-stderr >&2", "", "previous"},
                      ShellCase{"qv-no-such-command-here 2>/dev/null", "", "previous"},
                      ShellCase{"printf '\\n'", "", ""}));

TEST(CommandExecute, LongLinesComeInPiecesOf511) {
    std::string command = "printf '%0600d\\n' 0";
    char last[COMMAND_RESULT_SIZE] = "";
    EXPECT_EQ(commandExecuteGetResult(command.c_str(), last), 0);
    EXPECT_EQ(std::string(last), std::string(600 - 511, '0'));
    char first[COMMAND_RESULT_SIZE] = "";
    EXPECT_EQ(commandExecuteGetResultLength(command.c_str(), first, sizeof first), 0);
    EXPECT_EQ(std::string(first), std::string(511, '0'));
    char small[4] = "";
    EXPECT_EQ(commandExecuteGetResultLength("printf 'abcdef\\nghi\\n'", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
}

// The rest of the output is still read: the command is not cut off half-way.
TEST(CommandExecute, FirstLineRunnerLetsTheCommandFinish) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string marker = dir.file("finished");
    std::string command = "echo first; seq 1 50000; touch '" + marker + "'";
    char first[COMMAND_RESULT_SIZE] = "";
    EXPECT_EQ(commandExecuteGetResultLength(command.c_str(), first, sizeof first), 0);
    EXPECT_STREQ(first, "first");
    EXPECT_TRUE(fileExists(marker.c_str()));
}

// The agent's stop ends a shell line and what it started; once the agent is stopping
// none starts. Each runs "sleep 30" in the background and waits for it, so a stop that
// ended only the shell would still wait out the sleep's 30 s. A stop during the line
// comes once the line has begun (its marker is there), however late a busy machine
// starts it, and the time is counted from the stop.
TEST(CommandExecute, TheAgentsStopEndsTheCommandAndStartsNoOther) {
    struct Case {
        const char* label;
        bool during;  // else stopping before the call
        double below;  // ten times the right figure (a turn), far below the 30 s of the sleep
    };
    for (const Case& c : {Case{"during", true, 10 * 1.0}, Case{"before", false, 5.0}}) {
        SCOPED_TRACE(c.label);
        GlobalThreadState* gts = globalThreadStateInit();
        ASSERT_NE(gts, nullptr);
        setFactToolStop(gts);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string marker = dir.file("started");
        std::string command = "touch '" + marker + "'; sleep 30 & wait; echo late";
        std::thread stopper;
        auto stopped = std::chrono::steady_clock::now();
        if (!c.during) {
            ASSERT_EQ(setAgentStopping(gts), 0);
        } else {
            stopper = std::thread([gts, &marker, &stopped] {
                pollUntil([&marker] { return fileExists(marker.c_str()); });
                stopped = std::chrono::steady_clock::now();
                setAgentStopping(gts);
            });
        }
        char last[COMMAND_RESULT_SIZE] = "previous";
        int result = commandExecuteGetResult(command.c_str(), last);
        auto ended = std::chrono::steady_clock::now();
        if (stopper.joinable()) stopper.join();
        double taken = std::chrono::duration<double>(ended - stopped).count();
        char first[COMMAND_RESULT_SIZE] = "previous";
        int firstResult = !c.during ? commandExecuteGetResultLength(command.c_str(), first, sizeof first) : 1;
        setFactToolStop(nullptr);
        globalThreadStateDestroy(gts);
        EXPECT_EQ(result, 1);
        EXPECT_LT(taken, c.below);
        EXPECT_STREQ(last, "previous");
        EXPECT_EQ(firstResult, 1);
        EXPECT_STREQ(first, "previous");
        EXPECT_EQ(fileExists(marker.c_str()), c.during);
    }
}

// ---- Files.

struct FileLineCase {
    std::optional<std::string> content;  // none: the file does not exist
    size_t size;
    int result;
    const char* line;
};

class GetFileLineTable : public ::testing::TestWithParam<FileLineCase> {};

TEST_P(GetFileLineTable, GivesTheFirstLineWithoutItsNewline) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = GetParam().content ? dir.write("line", *GetParam().content) : dir.file("missing");
    char buffer[64] = "untouched";
    EXPECT_EQ(getFileLine(buffer, GetParam().size, path.c_str()), GetParam().result);
    EXPECT_STREQ(buffer, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Files, GetFileLineTable,
                         ::testing::Values(FileLineCase{"10.0.0.1\n", 64, 0, "10.0.0.1"},
                                           FileLineCase{"10.0.0.1", 64, 0, "10.0.0.1"},
                                           FileLineCase{"server.example\nsecond\n", 64, 0, "server.example"},
                                           FileLineCase{"", 64, 0, "untouched"},
                                           FileLineCase{"abcdefgh\n", 5, 0, "abcd"},
                                           FileLineCase{std::nullopt, 64, -1, "untouched"}));

struct FileSizeCase {
    std::optional<size_t> bytes;
    uint32_t size;
};

class GetFileSizeTable : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(GetFileSizeTable, ReportsBytesAndLeavesAMissingFileAlone) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path =
        GetParam().bytes ? dir.write("sized", std::string(*GetParam().bytes, 'x')) : dir.file("missing");
    uint32_t size = 4242;
    EXPECT_EQ(getFileSize(path.c_str(), &size), 0);
    EXPECT_EQ(size, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Files, GetFileSizeTable,
                         ::testing::Values(FileSizeCase{0, 0}, FileSizeCase{5, 5}, FileSizeCase{70000, 70000},
                                           FileSizeCase{std::nullopt, 4242}));

struct CopyCase {
    const char* name;
    std::string content;
};

class CopyFileTable : public ::testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        // copyFile remounts "/" only when it is read-only; a unit test never mounts.
        struct statvfs root;
        ASSERT_EQ(statvfs("/", &root), 0);
        if ((root.f_flag & ST_RDONLY) != 0) GTEST_SKIP() << "\"/\" is read-only here";
        ASSERT_TRUE(dir.ok());
    }
    TempDir dir;
};

TEST_P(CopyFileTable, CopiesEveryByte) {
    std::string source = dir.write("source", GetParam().content);
    // An older, longer destination must not leave a tail behind.
    std::string destination = dir.write("destination", std::string(20000, '#'));
    EXPECT_EQ(copyFile(destination.c_str(), source.c_str()), 0);
    EXPECT_EQ(fileContents(destination), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, CopyFileTable,
    ::testing::Values(CopyCase{"Empty", ""}, CopyCase{"OneLine", "auto lo\n"},
                      CopyCase{"NoFinalNewline", "a\nb"}, CopyCase{"EmptyLines", "\n\nx\n\n"},
                      CopyCase{"LongLine", std::string(10000, 'L') + "\nshort\n"},
                      CopyCase{"EmbeddedNul", std::string("before\0after\n", 13)}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

TEST_F(CopyFileTable, FailsWithoutSourceOrDestinationDirectory) {
    std::string source = dir.write("source", "line\n");
    std::string destination = dir.file("never-made");
    EXPECT_EQ(copyFile(destination.c_str(), dir.file("missing").c_str()), -1);
    EXPECT_FALSE(fileExists(destination.c_str()));
    EXPECT_EQ(copyFile(dir.file("no-such-dir/destination").c_str(), source.c_str()), -1);
}

struct CompareFilesCase {
    const char* name;
    std::optional<std::string> first;  // none: missing
    std::string second;
    int result;
    int difference;
};

class CompareFilesTable : public ::testing::TestWithParam<CompareFilesCase> {};

TEST_P(CompareFilesTable, ComparesAsFarAsBothFilesGo) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string first = GetParam().first ? dir.write("first", *GetParam().first) : dir.file("missing");
    std::string second = dir.write("second", GetParam().second);
    int difference = -7;
    EXPECT_EQ(compareFiles(&difference, first.c_str(), second.c_str()), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(difference, GetParam().difference);
    }
    // The order of the files does not matter.
    difference = -7;
    EXPECT_EQ(compareFiles(&difference, second.c_str(), first.c_str()), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(difference, GetParam().difference);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CompareFilesTable,
    ::testing::Values(CompareFilesCase{"Identical", "a\nb\n", "a\nb\n", 0, 0},
                      CompareFilesCase{"SecondLineDiffers", "a\nb\n", "a\nc\n", 0, 1},
                      CompareFilesCase{"FirstLineDiffers", "x\nb\n", "a\nb\n", 0, 1},
                      // Kept on purpose: lines added at the end are not compared.
                      CompareFilesCase{"ThirdLineAdded", "a\nb\n", "a\nb\nc\n", 0, 0},
                      CompareFilesCase{"EmptyAgainstText", "", "a\nb\n", 0, 0},
                      CompareFilesCase{"EmptyLinesAreEqual", "\n\na\n", "\n\na\n", 0, 0},
                      CompareFilesCase{"EmptyLineAgainstText", "\na\n", "b\na\n", 0, 1},
                      CompareFilesCase{"FinalNewlineOnly", "a\nb", "a\nb\n", 0, 0},
                      CompareFilesCase{"LongLinesDifferAtTheirEnd", std::string(5000, 'z') + "1\n",
                                       std::string(5000, 'z') + "2\n", 0, 1},
                      CompareFilesCase{"MissingFile", std::nullopt, "a\n", -1, 0}),
    [](const ::testing::TestParamInfo<CompareFilesCase>& info) { return info.param.name; });

TEST(Partition, SizeBoundsFreeSpaceAndAMissingPathFails) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    uint64_t total = 0;
    uint64_t available = 0;
    ASSERT_EQ(getPartitionSize(&total, dir.file("").c_str()), 0);
    ASSERT_EQ(getPartitionFreeSpace(&available, dir.file("").c_str()), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_EQ(getPartitionSize(&total, dir.file("missing/deeper").c_str()), -1);
    EXPECT_EQ(getPartitionFreeSpace(&available, dir.file("missing/deeper").c_str()), -1);
}

// ---- The counted remount of "/", with a pretend mount so that nothing is mounted.

struct PretendRoot {
    static inline std::atomic<bool> readOnly{true};
    static inline std::atomic<bool> statFails{false};
    static inline std::vector<std::string> actions;  // written under the remount lock

    static int isReadOnly() {
        if (statFails) {
            errno = EIO;
            return -1;
        }
        return readOnly ? 1 : 0;
    }
    static void remount(const char* path, const char* mode, const char* callerName) {
        actions.push_back(std::string(mode) + " " + path + " " + callerName);
        readOnly = std::strcmp(mode, "ro") == 0;
    }
};

class CountedRemount : public ::testing::Test {
protected:
    void SetUp() override {
        PretendRoot::readOnly = true;
        PretendRoot::statFails = false;
        PretendRoot::actions.clear();
        RootRemountHooks hooks = {PretendRoot::isReadOnly, PretendRoot::remount};
        setRootRemountHooks(&hooks);
    }
    void TearDown() override { setRootRemountHooks(nullptr); }
    using Actions = std::vector<std::string>;
};

TEST_F(CountedRemount, OnlyTheFirstAndTheLastWriterRemount) {
    RootWriteState first = remountRootReadWrite("first");
    RootWriteState second = remountRootReadWrite("second");
    EXPECT_EQ(first, ROOT_REMOUNTED);
    EXPECT_EQ(second, ROOT_SHARED);
    remountRootReadOnly("first");
    EXPECT_FALSE(PretendRoot::readOnly);
    EXPECT_EQ(remountRootReadWrite("third"), ROOT_SHARED);
    remountRootReadOnly("third");
    remountRootReadOnly("second");
    EXPECT_EQ(PretendRoot::actions, (Actions{"rw / first", "ro / second"}));
}

TEST_F(CountedRemount, DirectCallsOnTheRootAreCountedToo) {
    partitionRemount("/", "rw", "a");
    partitionRemount("/", "rw", "b");
    partitionRemount("/", "ro", "b");
    partitionRemount("/", "ro", "a");
    EXPECT_EQ(PretendRoot::actions, (Actions{"rw / a", "ro / a"}));
}

TEST_F(CountedRemount, NothingToUndoWhenWritableOrUnknown) {
    PretendRoot::readOnly = false;
    RootWriteState writable = remountRootReadWrite("writer");
    EXPECT_EQ(writable, ROOT_WRITABLE);
    EXPECT_FALSE(rootWriteNeedsUndo(writable));
    PretendRoot::statFails = true;
    RootWriteState unknown = remountRootReadWrite("writer");
    EXPECT_EQ(unknown, ROOT_STATE_UNKNOWN);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(rootWriteNeedsUndo(unknown));
    EXPECT_TRUE(PretendRoot::actions.empty());
}

// No writer ever finds "/" read-only while it is inside its bracket.
TEST_F(CountedRemount, ConcurrentWritersNeverLoseTheirWritableRoot) {
    std::atomic<int> readOnlyInside{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&readOnlyInside] {
            for (int turn = 0; turn < 200; ++turn) {
                RootWriteState state = remountRootReadWrite("writer");
                if (PretendRoot::readOnly) ++readOnlyInside;
                std::this_thread::yield();
                if (PretendRoot::readOnly) ++readOnlyInside;
                if (rootWriteNeedsUndo(state)) remountRootReadOnly("writer");
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(readOnlyInside, 0);
    EXPECT_TRUE(PretendRoot::readOnly);
    ASSERT_FALSE(PretendRoot::actions.empty());
    for (size_t i = 0; i < PretendRoot::actions.size(); ++i) {
        EXPECT_EQ(PretendRoot::actions[i].substr(0, 2), i % 2 == 0 ? "rw" : "ro") << "action " << i;
    }
}

TEST_F(CountedRemount, CopyFileMakesAReadOnlyRootWritableOnEveryPath) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string source = dir.write("source", "line\n");
    EXPECT_EQ(copyFile(dir.file("copy").c_str(), source.c_str()), 0);
    EXPECT_EQ(copyFile(dir.file("copy").c_str(), dir.file("missing").c_str()), -1);
    EXPECT_EQ(copyFile(dir.file("no-such-dir/copy").c_str(), source.c_str()), -1);
    EXPECT_EQ(PretendRoot::actions, (Actions{"rw / copyFile", "ro / copyFile", "rw / copyFile", "ro / copyFile",
                                             "rw / copyFile", "ro / copyFile"}));
    EXPECT_EQ(fileContents(dir.file("copy")), "line\n");
}

// ---- Whose mode and owner a rewritten file takes.

TEST(DirectoryOf, GivesTheDirectoryPartOfAPath) {
    EXPECT_EQ(directoryOf("/home/pi/.ssh/authorized_keys"), "/home/pi/.ssh");
    EXPECT_EQ(directoryOf("relative/file"), "relative");
    EXPECT_EQ(directoryOf("file"), ".");
    EXPECT_EQ(directoryOf("/file"), "/");
}

// A bare name is a file of the working directory: its owner is the directory's owner.
TEST(PassesModeAndOwner, ABareNameIsAFileOfTheWorkingDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.write("file", "x\n");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The directory is root's and anyone may write it: another user's file there could
    // have been planted.
    bool ofRoot = chmod(".", 01777) == 0 && passesModeAndOwner("file", st);
    bool ofUser = chown(".", 65534, 65534) == 0 && passesModeAndOwner("file", st);
    EXPECT_EQ(chdir(previous), 0);
    std::free(previous);
    EXPECT_FALSE(ofRoot);
    EXPECT_TRUE(ofUser);
    EXPECT_TRUE(passesModeAndOwner(file.c_str(), st));
}

// ---- Time, interfaces, threads and exit.

TEST(Time, EpochIsInMilliseconds) {
    auto nowMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    uint64_t before = nowMs();
    uint64_t epoch = getEpoch();
    uint64_t after = nowMs();
    EXPECT_GE(epoch, before);
    EXPECT_LE(epoch, after);
    long uptime = -1;
    EXPECT_EQ(getUptime(&uptime), 0);
    EXPECT_GT(uptime, 0);
}

struct MacLookupCase {
    const char* ifname;
    int result;
    const char* mac;
};

class PlatformMacTable : public ::testing::TestWithParam<MacLookupCase> {};

TEST_P(PlatformMacTable, ReadsTheHardwareAddressOfANamedInterface) {
    char mac[PLATFORM_MAC_SIZE] = "untouched";
    EXPECT_EQ(getPlatformMAC(mac, GetParam().ifname), GetParam().result);
    EXPECT_STREQ(mac, GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, PlatformMacTable,
                         ::testing::Values(MacLookupCase{"lo", 0, "00:00:00:00:00:00"},
                                           MacLookupCase{"qvnosuchif0", -1, "untouched"},
                                           // Cut to 15 characters it would name another interface.
                                           MacLookupCase{"lo_and_much_longer", -1, "untouched"},
                                           MacLookupCase{"", -1, "untouched"},
                                           MacLookupCase{nullptr, -1, "untouched"}));

TEST(ChildThreadExit, FlagIsSharedBetweenThreads) {
    ChildThreadExit* record = childThreadExitInit();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(getChildThreadExit(record), 0);
    std::thread([record] { EXPECT_EQ(setChildThreadExit(record, 1), 0); }).join();
    EXPECT_EQ(getChildThreadExit(record), 1);
    EXPECT_EQ(childThreadExitDestroy(record), 0);
    EXPECT_EQ(childThreadExitDestroy(nullptr), 0);
}

TEST(ExitOnFailureDeathTest, EndsWithStatusOneAfterTheCleanUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setExitOnFailureCleanup([] { std::fputs("cleanup ran\n", stderr); });
            std::atexit([] { std::fputs("atexit ran\n", stderr); });
            exitOnFailure("someFunction", 42);
        },
        ::testing::ExitedWithCode(1), "^cleanup ran\n$");
}

struct IntegerCase {
    const char* name;
    std::string text;
    long long minimum;
    long long maximum;
    bool read;
    long long value;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class ParseIntegerTable : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ParseIntegerTable, ReadsTheWholeTextWithinTheBounds) {
    const IntegerCase& c = GetParam();
    long long value = -7777;
    EXPECT_EQ(parseInteger(c.text, c.minimum, c.maximum, &value), c.read);
    EXPECT_EQ(value, c.read ? c.value : -7777);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseIntegerTable,
    ::testing::Values(IntegerCase{"Zero", "0", 0, 10, true, 0}, IntegerCase{"Upper", "10", 0, 10, true, 10},
                      IntegerCase{"Negative", "-5", -10, 10, true, -5},
                      IntegerCase{"LeadingZeros", "007", 0, 10, true, 7},
                      IntegerCase{"AboveTheBound", "11", 0, 10, false, 0},
                      IntegerCase{"BelowTheBound", "-1", 0, 10, false, 0},
                      IntegerCase{"Largest", "9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
                      IntegerCase{"Overflow", "9223372036854775808", 0, INT64_MAX, false, 0},
                      IntegerCase{"ManyDigits", std::string(400, '9'), 0, INT64_MAX, false, 0},
                      IntegerCase{"Empty", "", 0, 10, false, 0}, IntegerCase{"SignOnly", "-", -10, 10, false, 0},
                      IntegerCase{"PlusSign", "+5", 0, 10, false, 0},
                      IntegerCase{"LeadingBlank", " 5", 0, 10, false, 0},
                      IntegerCase{"TrailingBlank", "5 ", 0, 10, false, 0},
                      IntegerCase{"TrailingGarbage", "5x", 0, 10, false, 0},
                      IntegerCase{"Fraction", "5.0", 0, 10, false, 0}, IntegerCase{"Hex", "0x5", 0, 10, false, 0},
                      IntegerCase{"Word", "five", 0, 10, false, 0}),
    [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(ParseInteger, ReadsOnlyTheGivenPieceOfALongerText) {
    const char* line = "123456 rest";
    long long value = 0;
    EXPECT_TRUE(parseInteger(std::string_view(line, 3), 0, 1000, &value));
    EXPECT_EQ(value, 123);
    EXPECT_FALSE(parseInteger(std::string_view(line, 3), 0, 100, &value));
    EXPECT_EQ(value, 123);
}

}  // namespace

// A stamp placed on the monotonic clock: the span between two stamps converted apart is
// their stamps' difference to the fraction, though the two clocks' readings drift by a
// millisecond between conversions (whole-millisecond reads, the moment between them); a
// set of the wall clock between the stamps leaves the span what passed.
TEST(StampOnMonotonicClock, SpansAreTheStampsDifferenceAndIgnoreAClockSet) {
    for (const WallClockStep& row : WALL_CLOCK_STEPS) {
        SCOPED_TRACE(row.what);
        TestClocks clocks(5000000, 1797305120000ULL);
        double first = clocks.wall() - 250.375;  // read a quarter second after its stamp
        double firstAt = monotonicAtStampMs(first);
        EXPECT_DOUBLE_EQ(firstAt, clocks.monotonic() - 250.375);

        clocks.advance(750);
        clocks.step(1);  // the two reads a millisecond apart
        double second = first + 750.0;
        EXPECT_DOUBLE_EQ(monotonicAtStampMs(second) - firstAt, 750.0);
        clocks.step(-1);

        clocks.advance(2000);
        clocks.step(row.stepMs);
        double third = static_cast<double>(clocks.wall());  // stamped now, by the set clock
        EXPECT_DOUBLE_EQ(monotonicAtStampMs(third) - firstAt, 250.375 + 2750.0);
    }
}
