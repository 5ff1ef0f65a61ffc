#include "tests/test_kinds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "output_messages.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

namespace {

std::string rowName(const TestKindRow& row) { return "type " + std::to_string(row.type); }

TEST(TestKinds, EveryTypeHasOneRowFoundByItsType) {
    size_t count = 0;
    const TestKindRow* rows = testKindRows(&count);
    ASSERT_EQ(count, 10u);
    std::set<int> types;
    for (size_t i = 0; i < count; ++i) {
        const TestKindRow& row = rows[i];
        EXPECT_TRUE(types.insert(row.type).second) << rowName(row);
        EXPECT_EQ(testKindRow(row.type), &row) << rowName(row);
        // Every row runs something and says what failed; every row reports its state.
        EXPECT_NE(row.execute, nullptr) << rowName(row);
        EXPECT_NE(row.executeFailed, nullptr) << rowName(row);
        EXPECT_NE(row.stateExtras, nullptr) << rowName(row);
        EXPECT_GT(row.optionsSize, 0u) << rowName(row);
        EXPECT_EQ(row.readOptions == nullptr, row.releaseOptions == nullptr) << rowName(row);
        // The port test travels as type 1; every other type as itself.
        EXPECT_EQ(row.wireType, row.type == TEST_TYPE_PORT ? TEST_TYPE_PING : row.type) << rowName(row);
    }
    EXPECT_EQ(testKindRow(0), nullptr);
    EXPECT_EQ(testKindRow(11), nullptr);
}

struct NodeRowCase {
    int type;
    TestKind kind;
    int rowType;  // 0: no row
};

class NodeRow : public ::testing::TestWithParam<NodeRowCase> {};

TEST_P(NodeRow, TypeOneNodesAreToldApartByTheirKind) {
    const TestKindRow* row = testKindRowOfNode(GetParam().type, GetParam().kind);
    if (GetParam().rowType == 0) {
        EXPECT_EQ(row, nullptr);
    } else {
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->type, GetParam().rowType);
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeRow,
                         ::testing::Values(NodeRowCase{1, TEST_KIND_PING, 1}, NodeRowCase{1, TEST_KIND_PORT, 6},
                                           NodeRowCase{1, TEST_KIND_OTHER, 1}, NodeRowCase{6, TEST_KIND_PORT, 0},
                                           NodeRowCase{2, TEST_KIND_OTHER, 2}, NodeRowCase{10, TEST_KIND_OTHER, 10},
                                           NodeRowCase{11, TEST_KIND_OTHER, 0}, NodeRowCase{-1, TEST_KIND_OTHER, 0}));

TEST(TestKinds, OnlyTheExclusiveTypesRunThroughAPauseAll) {
    size_t count = 0;
    const TestKindRow* rows = testKindRows(&count);
    std::set<int> through;
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].runsThroughPauseAll) through.insert(rows[i].type);
    }
    EXPECT_EQ(through, (std::set<int>{TEST_TYPE_IPERF, TEST_TYPE_SPEED, TEST_TYPE_VOIP, TEST_TYPE_CAPTURE}));
}

TEST(TestKinds, TheRowsReaderFillsARecordItsReleaseFrees) {
    size_t count = 0;
    const TestKindRow* rows = testKindRows(&count);
    ParsedCommand command("{\"qv_test_id\":3,\"target\":\" example.com \",\"interval\":9,\"ad_hoc\":true}");
    ASSERT_NE(command.json, nullptr);
    for (size_t i = 0; i < count; ++i) {
        const TestKindRow& row = rows[i];
        if (row.readOptions == nullptr) continue;
        void* record = std::calloc(1, row.optionsSize);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(row.readOptions(record, command.json), 0) << rowName(row);
        // The speed test has no target of its own (its server is optional).
        if (row.type != TEST_TYPE_SPEED) {
            ASSERT_NE(row.target, nullptr);
            EXPECT_STREQ(row.target(record), "example.com") << rowName(row);
        }
        ASSERT_NE(row.adHoc, nullptr);
        EXPECT_TRUE(row.adHoc(record)) << rowName(row);
        row.releaseOptions(record);
    }
}

}  // namespace
