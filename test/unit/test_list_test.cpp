#include "tests/test_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/global_thread_state.h"
#include "tests/test_options.h"

namespace {

std::string testCommand(int state, int id, int type, const std::string& extra = "") {
    return "{\"command\":1110,\"test_state\":" + std::to_string(state) + ",\"qv_test_id\":" + std::to_string(id) +
           ",\"test_type\":" + std::to_string(type) + extra + "}";
}

struct ListFixture : ::testing::Test {
    GlobalThreadState* state = globalThreadStateInit();
    TestStateList* list = testStateListInit();
    std::vector<TestThreadData*> records;

    void SetUp() override {
        ASSERT_NE(state, nullptr);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        for (TestThreadData* record : records) EXPECT_EQ(deleteTestStateListNode(record), 0);
        EXPECT_EQ(getTestStateListCount(list), 0);
        EXPECT_EQ(testStateListDestroy(list), 0);
        EXPECT_EQ(globalThreadStateDestroy(state), 0);
    }

    TestStateListNode* push(const std::string& command) {
        TestThreadData* record = testThreadDataInit(nullptr, command.c_str(), list, state);
        if (record == nullptr) return nullptr;
        records.push_back(record);
        return record->node;
    }
    void remove(TestStateListNode* node) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            if ((*it)->node == node) {
                EXPECT_EQ(deleteTestStateListNode(*it), 0);
                records.erase(it);
                return;
            }
        }
        ADD_FAILURE() << "no such node";
    }
    std::vector<int> idsFromHead() {
        std::vector<int> ids;
        for (TestStateListNode* node = list->head; node != nullptr; node = node->next) {
            if (node->next != nullptr) {
                EXPECT_EQ(node->next->previous, node);
            }
            ids.push_back(node->id);
        }
        if (list->head != nullptr) {
            EXPECT_EQ(list->head->previous, nullptr);
        }
        return ids;
    }
};

TEST_F(ListFixture, NodeTakesItsValuesFromTheCommand) {
    TestStateListNode* node = push(testCommand(101, 17, 3, ",\"interface_type\":\" wired \\n\",\"target\":\"x\""));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, 101);
    EXPECT_EQ(node->id, 17);
    EXPECT_EQ(node->type, 3);
    EXPECT_EQ(node->statePauseAll, 201);
    EXPECT_EQ(node->stateHopping, 201);
    EXPECT_STREQ(node->scheduledType, "periodic");
    EXPECT_EQ(node->hoppingProfileId, -1);
    ASSERT_NE(node->interfaceType, nullptr);
    EXPECT_STREQ(node->interfaceType, "wired");
    EXPECT_EQ(node->testOptions, nullptr);
    EXPECT_EQ(node->changeOptions, 0);
    EXPECT_EQ(std::string(node->testJsonString),
              testCommand(101, 17, 3, ",\"interface_type\":\" wired \\n\",\"target\":\"x\""));
    EXPECT_EQ(getTestStateListCount(list), 1);

    TestStateListNode* scheduled = push(testCommand(101, 18, 2, ",\"schedule_type\":\"scheduled\""));
    ASSERT_NE(scheduled, nullptr);
    EXPECT_STREQ(scheduled->scheduledType, "scheduled");
    EXPECT_EQ(scheduled->interfaceType, nullptr);
}

struct HoppingCase {
    int activeProfile;
    const char* profileMember;
    int stateHopping;
};

class NodeHopping : public ::testing::TestWithParam<HoppingCase> {};

TEST_P(NodeHopping, TestOfAnotherProfileStartsPaused) {
    GlobalThreadState* state = globalThreadStateInit();
    TestStateList* list = testStateListInit();
    ASSERT_NE(state, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(setGlobalActiveHoppingProfileId(state, GetParam().activeProfile), 0);
    TestThreadData* record =
        testThreadDataInit(nullptr, testCommand(101, 1, 1, GetParam().profileMember).c_str(), list, state);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(getTestHoppingProfileState(record->node), GetParam().stateHopping);
    EXPECT_EQ(deleteTestStateListNode(record), 0);
    EXPECT_EQ(testStateListDestroy(list), 0);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, NodeHopping,
                         ::testing::Values(HoppingCase{5, ",\"wifi_profile_id\":3", 202},
                                           HoppingCase{3, ",\"wifi_profile_id\":3", 201},
                                           HoppingCase{-1, ",\"wifi_profile_id\":3", 201},
                                           HoppingCase{5, "", 201}));

struct KindCase {
    int type;
    const char* member;
    TestKind kind;
};

class NodeKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(NodeKind, TypeOneIsPingOrPortByItsFirstCommand) {
    std::string command = testCommand(101, 1, GetParam().type, GetParam().member);
    EXPECT_EQ(testKindOfCommand(GetParam().type, command.c_str()), GetParam().kind) << command;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NodeKind,
                         ::testing::Values(KindCase{1, "", TEST_KIND_PING}, KindCase{1, ",\"ping_type\":2", TEST_KIND_PING},
                                           KindCase{1, ",\"ping_type\":3", TEST_KIND_PORT},
                                           KindCase{1, ",\"ping_type\":4", TEST_KIND_PORT},
                                           KindCase{1, ",\"ping_type\":\"3\"", TEST_KIND_OTHER},
                                           KindCase{2, ",\"ping_type\":3", TEST_KIND_OTHER}));

TEST_F(ListFixture, ChangeOptionsFlagIsReadOnce) {
    TestStateListNode* node = push(testCommand(203, 1, 1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(getTestChangeOptions(node), 1);
    EXPECT_EQ(getTestChangeOptions(node), 0);
}

TEST_F(ListFixture, CommandOf203RaisesTheFlagAndKeepsTheState) {
    TestStateListNode* node = push(testCommand(201, 1, 1));
    ASSERT_NE(node, nullptr);
    std::string change = testCommand(203, 1, 1, ",\"interval\":9");
    ASSERT_EQ(setTestStateCommand(node, 203, change.c_str()), 0);
    EXPECT_EQ(getTestState(node), 201);
    EXPECT_EQ(getTestChangeOptions(node), 1);
    char copy[TEST_JSON_STRING_SIZE];
    ASSERT_EQ(getTestJsonString(node, copy), 0);
    EXPECT_EQ(std::string(copy), change);

    ASSERT_EQ(setTestStateCommand(node, 204, testCommand(204, 1, 1).c_str()), 0);
    EXPECT_EQ(getTestState(node), 204);
    EXPECT_EQ(getTestChangeOptions(node), 0);
}

TEST_F(ListFixture, StoppedIsFinalExceptForTheHoppingState) {
    TestStateListNode* node = push(testCommand(201, 4, 1));
    ASSERT_NE(node, nullptr);
    pingOptions_t options{};
    ASSERT_EQ(setTestStateOptions(node, &options), 0);
    ASSERT_EQ(setTestState(node, 301), 0);

    EXPECT_EQ(setTestState(node, 201), -1);
    EXPECT_EQ(setTestStatePauseAll(node, 202), -1);
    EXPECT_EQ(setTestStateCommand(node, 204, testCommand(204, 4, 1).c_str()), -1);
    EXPECT_EQ(setTestStateOptions(node, &options), -1);
    EXPECT_EQ(getTestState(node), 301);
    EXPECT_EQ(getTestStatePauseAll(node), 201);
    EXPECT_EQ(std::string(node->testJsonString), testCommand(201, 4, 1));

    EXPECT_EQ(setTestHoppingProfileState(node, 204), 0);
    EXPECT_EQ(getTestHoppingProfileState(node), 204);
    // Its owner can still take the options record off the node to free it.
    EXPECT_EQ(takeTestStateOptions(node), &options);
    EXPECT_EQ(node->testOptions, nullptr);
}

TEST_F(ListFixture, DeletingRelinksTheNeighbours) {
    TestStateListNode* first = push(testCommand(101, 1, 1));
    TestStateListNode* second = push(testCommand(101, 2, 1));
    TestStateListNode* third = push(testCommand(101, 3, 1));
    TestStateListNode* fourth = push(testCommand(101, 4, 1));
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(idsFromHead(), (std::vector<int>{4, 3, 2, 1}));

    remove(third);  // a middle node
    EXPECT_EQ(idsFromHead(), (std::vector<int>{4, 2, 1}));
    remove(fourth);  // the head
    EXPECT_EQ(idsFromHead(), (std::vector<int>{2, 1}));
    remove(first);  // the tail
    EXPECT_EQ(idsFromHead(), (std::vector<int>{2}));
    remove(second);  // the only node
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(getTestStateListCount(list), 0);
}

TEST_F(ListFixture, StopAllMarksEveryTestAndReportsARefusal) {
    TestStateListNode* stopped = push(testCommand(201, 1, 1));
    TestStateListNode* running = push(testCommand(201, 2, 2));
    TestStateListNode* paused = push(testCommand(202, 3, 3));
    ASSERT_TRUE(stopped && running && paused);
    EXPECT_EQ(setTestStateAll(list, 301), 0);
    EXPECT_EQ(getTestState(running), 301);
    EXPECT_EQ(getTestState(paused), 301);

    // A second stop-all meets tests that are already stopped: each refuses, none changes.
    EXPECT_EQ(setTestStateAll(list, 301), -1);
    EXPECT_EQ(getTestState(stopped), 301);

    EXPECT_EQ(setTestStateAll(nullptr, 301), 0);
}

TEST_F(ListFixture, EmptyListCountsZeroAndStopsNothing) {
    EXPECT_EQ(getTestStateListCount(list), 0);
    EXPECT_EQ(setTestStateAll(list, 301), 0);
    EXPECT_EQ(logTestState(list), 0);
    EXPECT_EQ(getTestStateListCount(nullptr), -1);
}

TEST_F(ListFixture, DiagnosticsReadEveryKindOfNode) {
    // Each node carries the record of its own executor; the dump must read each one as
    // what it is (a type-1 port node holds a port record).
    pingOptions_t ping{};
    portOptions_t port{};
    char portTarget[] = "10.0.0.1";
    port.target = portTarget;
    httpOptions_t http{};  // no target
    captureOptions_t capture{};
    TestStateListNode* pingNode = push(testCommand(201, 1, 1, ",\"authentication_password\":\"pw\""));
    TestStateListNode* portNode = push(testCommand(201, 2, 1, ",\"ping_type\":3"));
    TestStateListNode* httpNode = push(testCommand(201, 3, 3));
    TestStateListNode* captureNode = push(testCommand(201, 4, 10));
    TestStateListNode* bareNode = push(testCommand(201, 5, 5));
    ASSERT_TRUE(pingNode && portNode && httpNode && captureNode && bareNode);
    EXPECT_EQ(portNode->kind, TEST_KIND_PORT);
    setTestStateOptions(pingNode, &ping);
    setTestStateOptions(portNode, &port);
    setTestStateOptions(httpNode, &http);
    setTestStateOptions(captureNode, &capture);
    EXPECT_EQ(logTestState(list), 0);
}

TEST_F(ListFixture, ThreadRecordCarriesTheCommandAndTheNode) {
    std::string command = testCommand(101, 9, 4);
    TestThreadData* record = testThreadDataInit(nullptr, command.c_str(), list, state);
    ASSERT_NE(record, nullptr);
    records.push_back(record);
    EXPECT_EQ(std::string(record->testJsonString), command);
    EXPECT_EQ(record->node, list->head);
    EXPECT_EQ(record->testStateList, list);
    EXPECT_EQ(record->globalThreadState, state);

    EXPECT_EQ(testThreadDataInit(nullptr, nullptr, list, state), nullptr);
    EXPECT_EQ(getTestStateListCount(list), 1);  // no node left behind
}

// Test threads come and go while others stop-all, count and log the list: every node
// pushed is found and removed once, each thread's node keeps its own values, and the
// list ends empty and whole.
TEST_F(ListFixture, ConcurrentTestsComeAndGoWhileTheListIsWalked) {
    constexpr int workers = 4;
    constexpr int perWorker = 150;
    std::atomic<int> failures{0};
    std::atomic<int> workersDone{0};
    std::atomic<bool> walking{false};  // the workers start once the list is being walked
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            while (!walking.load()) std::this_thread::yield();
            for (int i = 0; i < perWorker; ++i) {
                int id = w * perWorker + i + 1;
                std::string command = testCommand(201, id, 1 + i % 3);
                TestThreadData* record = testThreadDataInit(nullptr, command.c_str(), list, state);
                if (record == nullptr) {
                    failures++;
                    continue;
                }
                TestStateListNode* node = record->node;
                if (node->id != id) failures++;
                if (setTestState(node, 202) != 0) failures++;
                int s = getTestState(node);
                if (s != 201 && s != 202) failures++;  // 201: a stop-all of 201 came in between
                if (setTestStateCommand(node, 203, command.c_str()) != 0) failures++;
                if (getTestChangeOptions(node) != 1) failures++;
                json_t* parsed = getTestCommandJson(node);
                if (parsed == nullptr || json_integer_value(json_object_get(parsed, "qv_test_id")) != id) failures++;
                json_decref(parsed);
                if (deleteTestStateListNode(record) != 0) failures++;
            }
            workersDone++;
        });
    }
    threads.emplace_back([&] {
        do {
            int count = getTestStateListCount(list);
            if (count < 0 || count > workers) failures++;
            if (setTestStateAll(list, 201) != 0) failures++;
            if (logTestState(list) != 0) failures++;
            walking.store(true);
        } while (workersDone.load() < workers);
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(getTestStateListCount(list), 0);
    EXPECT_EQ(list->head, nullptr);
}

}  // namespace
