#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "tests/test_list.h"

// A global state (agent UID 42), an output buffer and a test list; the test nodes a
// test makes through `addNode` are removed with everything else afterwards.
struct TestListFixture : ::testing::Test {
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    TestStateList* list = testStateListInit();
    std::vector<TestThreadData*> records;
    uint64_t since = getEpoch();

    void SetUp() override {
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(setGlobalAgentUID(state, 42), 0);
    }
    void TearDown() override {
        for (TestThreadData* record : records) EXPECT_EQ(deleteTestStateListNode(record), 0);
        EXPECT_EQ(testStateListDestroy(list), 0);
        EXPECT_EQ(sharedBufferDestroy(output), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }

    // Adds a node for the test command `commandText`; nullptr when it cannot be made.
    TestStateListNode* addNode(const std::string& commandText) {
        TestThreadData* record = testThreadDataInit(output, commandText.c_str(), list, state);
        if (record == nullptr) return nullptr;
        records.push_back(record);
        return record->node;
    }
};
