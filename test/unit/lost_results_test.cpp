#include "core/lost_results.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TimestampFileCase {
    const char* name;
    const char* content;  // null: no file
    int result;
    uint64_t value;       // what a read gives (the preset stays on failure)
};

class TimestampFileRead : public ::testing::TestWithParam<TimestampFileCase> {};

TEST_P(TimestampFileRead, ReadsTheFirstLine) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("stamp.txt");
    if (GetParam().content != nullptr) dir.write("stamp.txt", GetParam().content);
    TimestampFile* file = timestampFileInit(path.c_str());
    ASSERT_NE(file, nullptr);
    uint64_t value = 77;
    EXPECT_EQ(readTimestampFile(file, &value), GetParam().result);
    EXPECT_EQ(value, GetParam().value);
    EXPECT_EQ(timestampFileDestroy(file), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TimestampFileRead,
                         ::testing::Values(TimestampFileCase{"Empty", "", 0, 0},
                                           TimestampFileCase{"Milliseconds", "1797100396913\n", 0, 1797100396913ULL},
                                           TimestampFileCase{"Zero", "0\n", 0, 0},
                                           TimestampFileCase{"Missing", nullptr, 1, 77}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampFileWrite, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("stop.txt", "99999999999999999\nold second line\n");
    TimestampFile* file = timestampFileInit(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(writeTimestampFile(file, 1797100396913ULL), 0);
    EXPECT_EQ(contents(path), "1797100396913\n");
    uint64_t value = 0;
    ASSERT_EQ(readTimestampFile(file, &value), 0);
    EXPECT_EQ(value, 1797100396913ULL);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"stop.txt"});
    EXPECT_EQ(timestampFileDestroy(file), 0);
}

TEST(TimestampFileWrite, FailsWithoutTouchingAnythingWhenTheDirectoryIsMissing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    TimestampFile* file = timestampFileInit(dir.file("missing/stop.txt").c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writeTimestampFile(file, 5), 1);
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(timestampFileDestroy(file), 0);
    EXPECT_EQ(writeTimestampFile(nullptr, 5), -1);
    uint64_t value = 0;
    EXPECT_EQ(readTimestampFile(nullptr, &value), -1);
}

TEST(LostStringsRing, EntryNGoesToSlotNModulo500) {
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    for (int n = 0; n < LOST_STRINGS_ENTRIES + 3; ++n) {
        std::string message = "{\"command\":1311,\"n\":" + std::to_string(n) + "}";
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "agent2serverWrite", n % 7, message.c_str()),
                  0);
    }
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    ASSERT_EQ(copyLostStringsEntry(ring, 2, copy.get()), 0);
    EXPECT_STREQ(copy.get(), "agent2serverWrite: (bufferCount3: 5) {\"command\":1311,\"n\":502}");
    ASSERT_EQ(copyLostStringsEntry(ring, 3, copy.get()), 0);
    EXPECT_STREQ(copy.get(), "agent2serverWrite: (bufferCount3: 3) {\"command\":1311,\"n\":3}");
    EXPECT_EQ(copyLostStringsEntry(ring, LOST_STRINGS_ENTRIES, copy.get()), -1);
    lostStringsBufferDestroy(ring);
}

TEST(LostStringsRing, LongMessageIsCutToTheEntrySize) {
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    std::string message(40000, 'm');
    ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount8: %d) %s", "tcpWrite", 0, message.c_str()), 0);
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    ASSERT_EQ(copyLostStringsEntry(ring, 0, copy.get()), 0);
    EXPECT_EQ(std::string(copy.get()).size(), LOST_STRINGS_ENTRY_SIZE - 1);
    lostStringsBufferDestroy(ring);
}

TEST(LostStringsThreadCounter, NeverGoesBelowZero) {
    LostStringsThreadCounter* counter = lostStringsThreadCounterInit();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(decrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(getLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(incrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(incrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(decrementLostStringsThreadCounter(counter), 0);
    EXPECT_EQ(getLostStringsThreadCounter(counter), 1);
    EXPECT_EQ(lostStringsThreadCounterDestroy(counter), 0);
}

}  // namespace
