#include <gtest/gtest.h>
#include <jansson.h>
#include <pthread.h>

#include <climits>
#include <string>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/json_options.h"
#include "core/shared_buffer.h"
#include "test_list_fixture.h"
#include "tests/dns_test.h"
#include "tests/test_engine.h"
#include "tests/test_kinds.h"
#include "tests/test_list.h"
#include "tests/test_options_change.h"
#include "tests/test_result.h"

namespace {

// ---- The result message.

struct ResultCase {
    const char* label;
    TestResult result;
    const char* expected;
};

const int AUX = 7;

const ResultCase RESULT_CASES[] = {
    {"Normal", {{2, 15, 42, 3, 1700000000123ULL}, "12.50", true, 200, "No error"},
     "{\"command\":1311,\"test_type\":2,\"qv_test_id\":15,\"agent_id\":42,\"sequence_number\":3,"
     "\"timestamp\":1700000000123,\"value\":12.50,\"lost\":0}"},
    {"Error", {{2, 15, 42, 3, 5}, "0.0", false, 296, "Time out"},
     "{\"command\":1311,\"test_type\":2,\"qv_test_id\":15,\"agent_id\":42,\"sequence_number\":3,"
     "\"timestamp\":5,\"value\":0.0,\"error_code\":296,\"error_message\":\"Time out\",\"lost\":0}"},
    {"ErrorWithAux", {{1, 1, 2, 0, 5}, "0.0", false, 191, "Message too long", &AUX},
     "{\"command\":1311,\"test_type\":1,\"qv_test_id\":1,\"agent_id\":2,\"sequence_number\":0,"
     "\"timestamp\":5,\"value\":0.0,\"error_code\":191,\"error_code_aux\":7,\"error_message\":\"Message too long\","
     "\"lost\":0}"},
    {"MessageEscaped", {{2, 1, 2, 0, 5}, "0.0", false, 299, "say \"no\"\\\n\x01"},
     "{\"command\":1311,\"test_type\":2,\"qv_test_id\":1,\"agent_id\":2,\"sequence_number\":0,"
     "\"timestamp\":5,\"value\":0.0,\"error_code\":299,\"error_message\":\"say \\\"no\\\"\\\\\\n\\u0001\",\"lost\":0}"},
    {"ScheduledNormal", {{8, 4, 42, 1, 5, true, 77, 9}, "{\"up\":1.00}", true, 200, "No error"},
     "{\"command\":1311,\"test_type\":8,\"qv_test_id\":4,\"scheduled_qv_test_template_id\":77,\"agent_id\":42,"
     "\"sequence_number\":1,\"run_id\":9,\"timestamp\":5,\"value\":{\"up\":1.00},\"lost\":0}"},
    {"ScheduledErrorValue", {{8, 4, 42, 1, 5, true, 77, 9}, "{\"up\":1.00}", false, 500, "bad", nullptr, "{}"},
     "{\"command\":1311,\"test_type\":8,\"qv_test_id\":4,\"scheduled_qv_test_template_id\":77,\"agent_id\":42,"
     "\"sequence_number\":1,\"run_id\":9,\"timestamp\":5,\"value\":{},\"error_code\":500,\"error_message\":\"bad\","
     "\"lost\":0}"},
    {"Unsequenced", {{10, 3, 42, 0, 5, false, 0, 0, false}, "\"\"", false, 1087, "none"},
     "{\"command\":1311,\"test_type\":10,\"qv_test_id\":3,\"agent_id\":42,\"timestamp\":5,\"value\":\"\","
     "\"error_code\":1087,\"error_message\":\"none\",\"lost\":0}"},
    {"NullMessage", {{2, 1, 2, 0, 5}, "0.0", false, 297, nullptr},
     "{\"command\":1311,\"test_type\":2,\"qv_test_id\":1,\"agent_id\":2,\"sequence_number\":0,"
     "\"timestamp\":5,\"value\":0.0,\"error_code\":297,\"error_message\":\"\",\"lost\":0}"},
};

class ResultMessageBytes : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultMessageBytes, QueuedAsExpected) {
    const ResultCase& c = GetParam();
    std::string text;
    ASSERT_TRUE(testResultText(c.result, &text));
    EXPECT_EQ(text, c.expected);
    json_error_t error;
    json_t* parsed = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(parsed, nullptr) << error.text;
    json_decref(parsed);

    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendTestResult(buffer, c.result, ResultLog{"sender"}), 0);
    EXPECT_EQ(takeQueuedMessages(buffer), std::vector<std::string>{c.expected});
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultMessageBytes, ::testing::ValuesIn(RESULT_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ResultMessage, NothingQueuedForANullBufferOrATooLongMessage) {
    std::string longValue = "\"" + std::string(MESSAGE_LENGTH_MAX, 'a') + "\"";
    TestResult tooLong{{2, 1, 2, 0, 5}, longValue.c_str(), true, 200, "No error"};
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendTestResult(buffer, tooLong, ResultLog{"sender"}), 1);
    EXPECT_EQ(sendTestResult(nullptr, RESULT_CASES[0].result, ResultLog{"sender"}), 1);
    ResultLog unchecked{"sender"};
    unchecked.checkBuffer = false;  // insertData refuses the null buffer
    EXPECT_EQ(sendTestResult(nullptr, RESULT_CASES[0].result, unchecked), 1);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());

    // The longest message that fits is queued.
    std::string text;
    ASSERT_TRUE(testResultText(RESULT_CASES[0].result, &text));
    std::string fitting(MESSAGE_LENGTH_MAX - (text.size() - 5) - 2, 'b');
    std::string fittingValue = "\"" + fitting + "\"";
    TestResult longest{{2, 15, 42, 3, 1700000000123ULL}, fittingValue.c_str(), true, 200, "No error"};
    ASSERT_TRUE(testResultText(longest, &text));
    ASSERT_EQ(text.size(), static_cast<size_t>(MESSAGE_LENGTH_MAX));
    EXPECT_EQ(queueResultMessage(buffer, text, ResultLog{"sender"}), 0);
    text.insert(text.size() - 2, "c");
    EXPECT_EQ(queueResultMessage(buffer, text, ResultLog{"sender"}), 1);
    EXPECT_EQ(takeQueuedMessages(buffer).size(), 1u);
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

TEST(ResultMessage, PiecesOfAMessageOfItsOwnForm) {
    std::string text = resultMessageHead(ResultHead{5, 1, 2, 3, 4});
    EXPECT_EQ(text, "{\"command\":1311,\"test_type\":5,\"qv_test_id\":1,\"agent_id\":2,\"sequence_number\":3,"
                    "\"timestamp\":4");
    appendResultErrorOrEmpty(&text, 596, "a\tb");
    appendResultEnd(&text);
    EXPECT_EQ(text.substr(text.find(",\"error")), ",\"error_code\":596,\"error_message\":\"a\\tb\",\"lost\":0}");
}

// ---- The options change.

struct ChangeCase {
    const char* label;
    const char* command;  // the node's latest command text
    bool dropParsed;      // the node holds the text only
    bool parseText;
    int applyResult;
    int rebuildResult;
    int expected;
    bool applied;   // `apply` was called
    bool rebuilt;   // `rebuild` was called
    long long interval;  // the value seen by `apply`
};

const ChangeCase CHANGE_CASES[] = {
    {"Applied", "{\"interval\":7}", false, false, 0, 0, 0, true, true, 7},
    {"ValueRefused", "{\"interval\":7}", false, false, 1, 0, 1, true, true, 7},
    {"RebuildFailed", "{\"interval\":7}", false, false, 0, -1, 1, true, true, 7},
    {"NotAnObject", "[1,2]", false, false, 0, 0, 1, false, false, 0},
    {"NoJson", "interval 7", false, false, 0, 0, 1, false, false, 0},
    {"TextParsed", "{\"interval\":9}", true, true, 0, 0, 0, true, true, 9},
    {"TextNotParsedWithoutTheFlag", "{\"interval\":9}", true, false, 0, 0, 1, false, false, 0},
    {"TextNoJson", "interval 9", true, true, 0, 0, 1, false, false, 0},
    {"TextNotAnObject", "\"text\"", true, true, 0, 0, 1, false, false, 0},
};

class OptionsChangeTable : public TestListFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(OptionsChangeTable, Outcome) {
    const ChangeCase& c = GetParam();
    TestStateListNode* node = addNode(c.command);
    ASSERT_NE(node, nullptr);
    if (c.dropParsed) {
        json_decref(node->testJson);
        node->testJson = nullptr;
    }
    bool applied = false;
    bool rebuilt = false;
    long long interval = 0;
    TestOptionsChange change{"changeSomething"};
    change.parseText = c.parseText;
    change.maskSecrets = true;
    change.apply = [&](const json_t* root) {
        applied = true;
        EXPECT_NE(pthread_rwlock_tryrdlock(&node->lock), 0);  // read under the write lock
        readIntegerMember(root, "interval", &interval, "*%s: interval value is not an integer\n", change.name);
        return c.applyResult;
    };
    change.rebuildName = "setSomething";
    change.rebuild = [&] {
        rebuilt = true;
        return c.rebuildResult;
    };
    EXPECT_EQ(changeTestOptions(node, change), c.expected);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(rebuilt, c.rebuilt);
    EXPECT_EQ(interval, c.interval);
    // The node's lock is free again.
    EXPECT_EQ(pthread_rwlock_trywrlock(&node->lock), 0);
    pthread_rwlock_unlock(&node->lock);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionsChangeTable, ::testing::ValuesIn(CHANGE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(OptionsChangeBounds, StoredOnlyWithinBounds) {
    int stored = 0;
    EXPECT_EQ(storeIfInBounds("changeSomething", true, [&] { stored = 1; }), 0);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(storeIfInBounds("changeSomething", false, [&] { stored = 2; }), 1);
    EXPECT_EQ(stored, 1);
}

// The counters every test command carries, at the edges of what an int holds (a
// "last_sequence" at the end of the 64-bit range has no next value to compute).
struct CountersCase {
    const char* label;
    TestCounters read;
    bool stored;
    int testId, count, sequence;
};

const CountersCase COUNTERS_CASES[] = {
    {"Defaults", {}, true, 1, 0, 0},
    {"Plain", {42, 3, 6}, true, 42, 3, 7},
    // The id keeps its low 32 bits, as the router holds it.
    {"NegativeIdAndCount", {-5, -1, -1}, true, -5, 0, 0},
    {"BeyondAnInt", {2147483648LL, 2147483648LL, 2147483646LL}, true, INT_MIN, 0, 2147483647},
    {"IdPast32Bits", {4294967301LL, 1, 1}, true, 5, 1, 2},
    {"LastSequenceAtIntMax", {7, 1, 2147483647LL}, false, 7, 1, 0},
    {"LastSequenceAtLongLongMax", {7, 1, LLONG_MAX}, false, 7, 1, 0},
    {"LastSequenceAtLongLongMin", {7, 1, LLONG_MIN}, true, 7, 1, 0},
};

class CountersTable : public ::testing::TestWithParam<CountersCase> {};

TEST_P(CountersTable, Stored) {
    const CountersCase& c = GetParam();
    int testId = -9, count = -9, sequence = -9;
    EXPECT_EQ(storeTestCounters(c.read, &testId, &count, &sequence), c.stored);
    EXPECT_EQ(testId, c.testId);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(sequence, c.sequence);
}

INSTANTIATE_TEST_SUITE_P(Table, CountersTable, ::testing::ValuesIn(COUNTERS_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A command line is built in pieces up to the last byte of its buffer and stored only whole.
TEST(CommandLinePieces, FitUpToTheLastByteOnly) {
    char work[8] = "ab";
    EXPECT_TRUE(appendCommandPiece(work, sizeof work, "cdefg"));  // 7 characters and the end
    EXPECT_STREQ(work, "abcdefg");
    EXPECT_FALSE(appendCommandPiece(work, sizeof work, "h"));
    EXPECT_STREQ(work, "abcdefg");
    char command[8] = "old";
    EXPECT_FALSE(storeCommandLine(command, sizeof command, "12345678", "setSomething"));
    EXPECT_STREQ(command, "old");
    EXPECT_TRUE(storeCommandLine(command, sizeof command, "1234567", "setSomething"));
    EXPECT_STREQ(command, "1234567");
}

TEST(IntervalTimeoutBounds, DefaultsBelowOneAndMaximaAbove) {
    const IntervalTimeout defaults{5, 6}, maxima{100, 50};
    IntervalTimeout low{0, -3};
    EXPECT_TRUE(boundIntervalTimeout(&low, defaults, maxima));
    EXPECT_EQ(low.interval, 5);
    EXPECT_EQ(low.timeout, 6);
    IntervalTimeout edge{100, 50};
    EXPECT_TRUE(boundIntervalTimeout(&edge, defaults, maxima));
    IntervalTimeout over{100, 51};
    EXPECT_FALSE(boundIntervalTimeout(&over, defaults, maxima));
    EXPECT_EQ(over.timeout, 51);
}

}  // namespace

// ---- The executor's options record.

namespace {

struct StartCase {
    const char* label;
    const char* command;
    bool dropParsed;  // the thread data holds the text only
    bool valid;
    int interval;
};

const StartCase START_CASES[] = {
    {"ParsedValue", "{\"command\":1110,\"test_type\":2,\"qv_test_id\":3,\"target\":\"a.example\",\"interval\":9}",
     false, true, 9},
    {"TextOnly", "{\"command\":1110,\"test_type\":2,\"qv_test_id\":3,\"target\":\"a.example\",\"interval\":8}", true,
     true, 8},
    {"InvalidValue", "{\"command\":1110,\"test_type\":2,\"qv_test_id\":3,\"last_sequence\":2147483647}", false,
     false, 5},
    {"InvalidText", "{\"command\":1110,\"test_type\":2,", true, false, 5},
};

class ExecutorOptionsStart : public TestListFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ExecutorOptionsStart, ParsedAndAttached) {
    const StartCase& c = GetParam();
    TestStateListNode* node = addNode(c.command);
    ASSERT_NE(node, nullptr);
    TestThreadData* data = records.back();
    if (c.dropParsed) {
        json_decref(data->testJson);
        data->testJson = nullptr;
    }
    ExecutorCycle cycle = executorCycleBegin(data, "executeDNS", TEST_TYPE_DNS);
    bool valid = !c.valid;
    dnsOptions_t* options = executorOptionsBegin(&cycle, getDNSOptionsOf, getDNSOptions,
                                                 "*executeDNS: malloc failed. Exiting...\n", "*%s: invalid: %s\n", &valid);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(options->interval, c.interval);
    EXPECT_EQ(cycle.options, options);
    EXPECT_EQ(node->testOptions, options);
    freeDNSOptions(static_cast<dnsOptions_t*>(executorEnd(&cycle)));
    EXPECT_EQ(node->testOptions, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ExecutorOptionsStart, ::testing::ValuesIn(START_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
