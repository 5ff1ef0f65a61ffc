#include "core/zero_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/lost_results.h"
#include "core/shared_buffer.h"

namespace {

// How many of the pages of [start, start + bytes) are resident.
size_t residentPages(void* start, size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((bytes + page - 1) / page);
    EXPECT_EQ(mincore(start, bytes, flags.data()), 0);
    size_t count = 0;
    for (unsigned char flag : flags) count += flag & 1;
    return count;
}

constexpr size_t SLOT = 32768;
constexpr size_t SLOTS_BYTES = static_cast<size_t>(SHARED_BUFFER_SLOTS) * SHARED_BUFFER_SLOT_SIZE;

long pageKiB() { return sysconf(_SC_PAGESIZE) / 1024; }

// Resident KiB of a buffer's slots (mincore: whatever the allocator or a sanitizer does
// with the rest of the process).
long residentKiB(SharedBuffer* buffer) {
    return static_cast<long>(residentPages(buffer->slots, SLOTS_BYTES) * sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ZeroPages, AShorterTextGivesBackTheLongerOnesPages) {
    auto* slot = static_cast<char*>(zeroPagesAllocate(SLOT));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(residentPages(slot, SLOT), 0u);

    std::memset(slot, 'x', 30000);
    slot[30000] = '\0';
    zeroPagesTrim(slot, 1, 30001);
    size_t longPages = residentPages(slot, SLOT);
    EXPECT_GE(longPages, 30000 / static_cast<size_t>(sysconf(_SC_PAGESIZE)));

    std::strcpy(slot, "short");
    zeroPagesTrim(slot, 30001, 6);
    EXPECT_EQ(residentPages(slot, SLOT), 1u);
    EXPECT_STREQ(slot, "short");
    EXPECT_EQ(slot[SLOT - 1], '\0');
    // Only whole pages past the text go: the rest of its own page is as it was.
    EXPECT_EQ(slot[6], 'x');
    zeroPagesRelease(slot, SLOT);
}

// A ring holds what its entries hold: nothing when new, whatever the allocator did with
// an old ring's memory, and an entry at its own length, cut to an entry's size.
TEST(ZeroPages, ARingHoldsOnlyItsEntriesAtTheirLength) {
    const size_t prefix = std::strlen("agent2serverWrite: (bufferCount3: 0) ");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        LostStringsBuffer* ring = lostStringsBufferInit("test");
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(lostStringsBufferBytes(ring), 0u);
        std::string message(20000, 'm');
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "agent2serverWrite", 0, message.c_str()), 0);
        EXPECT_EQ(lostStringsBufferBytes(ring), prefix + 20000 + 1);
        std::string tooLong(40000, 'l');
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "agent2serverWrite", 0, tooLong.c_str()), 0);
        EXPECT_EQ(lostStringsBufferBytes(ring), prefix + 20000 + 1 + LOST_STRINGS_ENTRY_SIZE);
        auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
        for (int slot = 0; slot < LOST_STRINGS_ENTRIES; ++slot) {
            ASSERT_EQ(copyLostStringsEntry(ring, slot, copy.get()), 0);
            size_t expected = slot == 0 ? prefix + 20000 : slot == 1 ? LOST_STRINGS_ENTRY_SIZE - 1 : 0;
            EXPECT_EQ(std::strlen(copy.get()), expected) << slot;
        }
        lostStringsBufferDestroy(ring);
    }
}

// Reused ring entries and buffer slots keep only what their current text needs.
TEST(ZeroPages, ReusedEntriesAndSlotsKeepOnlyTheirCurrentText) {
    std::string longMessage(30000, 'm');
    LostStringsBuffer* ring = lostStringsBufferInit("test");
    ASSERT_NE(ring, nullptr);
    for (int n = 0; n < LOST_STRINGS_ENTRIES; ++n) {
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "w", 0, longMessage.c_str()), 0);
    }
    EXPECT_GE(lostStringsBufferBytes(ring), LOST_STRINGS_ENTRIES * longMessage.size());
    for (int n = 0; n < LOST_STRINGS_ENTRIES; ++n) {
        ASSERT_EQ(addLostStringsEntry(ring, "%s: (bufferCount3: %d) %s", "w", 0, "{\"command\":1301}"), 0);
    }
    EXPECT_EQ(lostStringsBufferBytes(ring), LOST_STRINGS_ENTRIES * std::strlen("w: (bufferCount3: 0) {\"command\":1301}") + LOST_STRINGS_ENTRIES);
    auto copy = std::make_unique<char[]>(LOST_STRINGS_ENTRY_SIZE);
    ASSERT_EQ(copyLostStringsEntry(ring, 7, copy.get()), 0);
    EXPECT_STREQ(copy.get(), "w: (bufferCount3: 0) {\"command\":1301}");
    lostStringsBufferDestroy(ring);

    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    auto takeAndRelease = [buffer]() {
        pthread_mutex_lock(&buffer->mutex);
        std::string text = sharedBufferTake(buffer);
        sharedBufferRelease(buffer);
        pthread_mutex_unlock(&buffer->mutex);
        return text;
    };
    // Long messages queued all at once hold their pages until they are handled.
    for (int n = 0; n < SHARED_BUFFER_SLOTS; ++n) ASSERT_EQ(insertData(buffer, longMessage.c_str()), 0);
    long queued = residentKiB(buffer);
    EXPECT_GT(queued, 5 * 1024);
    for (int n = 0; n < SHARED_BUFFER_SLOTS; ++n) ASSERT_EQ(takeAndRelease(), longMessage);
    EXPECT_LE(residentKiB(buffer), SHARED_BUFFER_SLOTS * pageKiB());  // a page a slot
    // Sent one by one, messages keep to the first slot: a day of heartbeats costs a page.
    long before = residentKiB(buffer);
    for (int n = 0; n < 4 * SHARED_BUFFER_SLOTS; ++n) {
        ASSERT_EQ(insertData(buffer, "{\"command\":1301,\"cpu\":1.0}"), 0);
        ASSERT_EQ(takeAndRelease(), "{\"command\":1301,\"cpu\":1.0}");
    }
    EXPECT_LE(residentKiB(buffer), before);
    EXPECT_EQ(buffer->writeIndex, 0);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace
