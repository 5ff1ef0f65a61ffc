#include "tests/test_commands.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "test_list_fixture.h"
#include "tests/test_list.h"
#include "tests/test_options.h"

namespace {

std::string testCommand(int state, int id, int type, const std::string& extra = "") {
    return "{\"command\":1110,\"test_state\":" + std::to_string(state) + ",\"qv_test_id\":" + std::to_string(id) +
           ",\"test_type\":" + std::to_string(type) + extra + "}";
}

std::string agentError(int agentID, const std::string& text) {
    return "{\"command\":1350,\"agent_id\":" + std::to_string(agentID) +
           ",\"timestamp\":T,\"error_code\":500,\"error_message\":\"" + text + "\",\"lost\":0}";
}

std::string stateMessage(int type, int id, int state, int agentID, const std::string& extras = "") {
    return "{\"command\":1310,\"test_type\":" + std::to_string(type) + ",\"qv_test_id\":" + std::to_string(id) +
           ",\"test_state\":" + std::to_string(state) + ",\"agent_id\":" + std::to_string(agentID) +
           ",\"timestamp\":T" + extras + "}";
}

struct EngineFixture : TestListFixture {
    // A running test of `type` with `options` attached, in `testState`.
    TestStateListNode* running(int id, int type, void* options, int testState = 201, const std::string& extra = "") {
        TestStateListNode* node = addNode(testCommand(201, id, type, extra));
        if (node == nullptr) return nullptr;
        if (options != nullptr) setTestStateOptions(node, options);
        if (testState != 201) setTestState(node, testState);
        return node;
    }
    std::vector<std::string> sent() { return takeMessagesSince(output, since); }
    bool listUnlocked() {
        if (pthread_rwlock_trywrlock(&list->lock) != 0) return false;
        pthread_rwlock_unlock(&list->lock);
        return true;
    }
};

// ---- The test state message.

struct ExtrasCase {
    const char* name;
    int type;
    std::function<void*(void)> options;
    int wireType;
    std::string extras;
};

void PrintTo(const ExtrasCase& c, std::ostream* os) { *os << c.name; }

char TARGET[] = "www.example.com";
char QUOTED_TARGET[] = "a\"b\\c\n";
char FLAGS[] = "-S";

pingOptions_t pingRecord() {
    pingOptions_t o{};
    o.interval = 5;
    o.timeout = 2;
    o.target = TARGET;
    o.dataSize = 56;
    o.dontFragment = 1;
    return o;
}

class StateMessage : public EngineFixture, public ::testing::WithParamInterface<ExtrasCase> {};

TEST_P(StateMessage, CarriesTheOptionMembersOfItsType) {
    const ExtrasCase& c = GetParam();
    void* options = c.options();
    ASSERT_EQ(sendStateCommand(output, c.type, 12, 201, 42, options), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{stateMessage(c.wireType, 12, 201, 42, c.extras)});
}

INSTANTIATE_TEST_SUITE_P(
    Types, StateMessage,
    ::testing::Values(
        ExtrasCase{"Ping", 1, [] { static pingOptions_t o = pingRecord(); return static_cast<void*>(&o); }, 1,
                   ",\"interval\":5,\"timeout\":2,\"target\":\"www.example.com\",\"data_size\":56,\"dont_fragment\":1"},
        ExtrasCase{"PingWithoutTarget",
                   1,
                   [] {
                       static pingOptions_t o = pingRecord();
                       o.target = nullptr;
                       o.dontFragment = 0;
                       return static_cast<void*>(&o);
                   },
                   1, ",\"interval\":5,\"timeout\":2,\"target\":\"\",\"data_size\":56,\"dont_fragment\":0"},
        ExtrasCase{"Dns", 2,
                   [] {
                       static dnsOptions_t o{};
                       o.interval = 60;
                       o.timeout = 5;
                       o.target = QUOTED_TARGET;
                       return static_cast<void*>(&o);
                   },
                   2, ",\"interval\":60,\"timeout\":5,\"target\":\"a\\\"b\\\\c\\n\""},
        ExtrasCase{"Traceroute", 4,
                   [] {
                       static tracertOptions_t o{};
                       o.interval = 30;
                       o.hopTimeout = 2;
                       o.target = TARGET;
                       return static_cast<void*>(&o);
                   },
                   4, ",\"interval\":30,\"timeout\":2,\"target\":\"www.example.com\""},
        ExtrasCase{"Iperf", 5,
                   [] {
                       static iperfOptions_t o{};
                       o.interval = 1;
                       o.duration = 10;
                       o.timeout = 120;
                       o.target = TARGET;
                       return static_cast<void*>(&o);
                   },
                   5, ",\"interval\":1,\"timeout\":10,\"target\":\"www.example.com\""},
        ExtrasCase{"PortIsReportedAsTypeOne", 6,
                   [] {
                       static portOptions_t o{};
                       o.interval = 5;
                       o.timeout = 3;
                       o.target = TARGET;
                       o.flags = FLAGS;
                       o.port = 443;
                       return static_cast<void*>(&o);
                   },
                   1, ",\"interval\":5,\"timeout\":3,\"target\":\"www.example.com\""},
        ExtrasCase{"Speed", 7,
                   [] {
                       static speedOptions_t o{};
                       o.interval = 120;
                       o.timeout = 180;
                       o.server = TARGET;
                       return static_cast<void*>(&o);
                   },
                   7, ",\"interval\":120,\"timeout\":180,\"server\":\"www.example.com\""},
        ExtrasCase{"Voip", 8,
                   [] {
                       static voipOptions_t o{};
                       o.interval = 5;
                       o.callTime = 30;
                       o.timeout = 120;
                       return static_cast<void*>(&o);
                   },
                   8, ",\"interval\":5,\"timeout\":30,\"target\":\"\""},
        ExtrasCase{"Path", 9,
                   [] {
                       static pathOptions_t o{};
                       o.interval = 60;
                       o.numFlows = 20;
                       o.target = TARGET;
                       return static_cast<void*>(&o);
                   },
                   9, ",\"interval\":60,\"num_flows\":20,\"target\":\"www.example.com\""},
        ExtrasCase{"CaptureHasNone", 10,
                   [] {
                       static captureOptions_t o{};
                       o.duration = 60;
                       o.channels[0] = 1;
                       o.channels[5] = 36;
                       return static_cast<void*>(&o);
                   },
                   10, ""},
        ExtrasCase{"UnknownTypeHasNone", 11, [] { static pingOptions_t o = pingRecord(); return static_cast<void*>(&o); },
                   11, ""},
        ExtrasCase{"WithoutOptions", 3, [] { return static_cast<void*>(nullptr); }, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, StateMessageTooLongIsNotQueued) {
    std::string longTarget(32700, 'a');
    pingOptions_t options = pingRecord();
    options.target = longTarget.data();
    EXPECT_EQ(sendStateCommand(output, 1, 1, 201, 42, &options), 1);
    // Escaping makes a target that would fit too long.
    std::string quotes(20000, '"');
    options.target = quotes.data();
    EXPECT_EQ(sendStateCommand(output, 1, 1, 201, 42, &options), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sendStateCommand(nullptr, 1, 1, 201, 42, nullptr), 1);
}

// ---- The agent error.

TEST_F(EngineFixture, AgentErrorNeedsAKnownAgent) {
    GlobalThreadState* fresh = globalThreadStateInit();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(sendAgentError("text", output, fresh), 1);
    EXPECT_EQ(globalThreadStateDestroy(fresh), 0);
    EXPECT_TRUE(sent().empty());

    EXPECT_EQ(sendAgentError("bad \"value\"\t", output, state), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{agentError(42, "bad \\\"value\\\"\\t")});
}

// ---- Validators.

struct TransitionCase {
    int state;
    int id;
    int type;
    int result;
    std::vector<std::string> errors;
};

class Transition : public EngineFixture, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(Transition, EachBadFieldSendsItsOwnError) {
    const TransitionCase& c = GetParam();
    EXPECT_EQ(validateCommandStateTransition(c.state, c.id, c.type, output, state), c.result);
    std::vector<std::string> expected;
    for (const std::string& error : c.errors) expected.push_back(agentError(42, error));
    EXPECT_EQ(sent(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Transition,
    ::testing::Values(
        TransitionCase{101, 1, 1, 0, {}}, TransitionCase{299, 1, 10, 0, {}}, TransitionCase{301, 1, 1, 0, {}},
        TransitionCase{205, 1, 6, 0, {}},
        TransitionCase{206, 3, 1, -1, {"*validateCommandStateTransition: Missing/Invalid test state: 206 (testID: 3, testType: 1)"}},
        TransitionCase{7,
                       0,
                       11,
                       -1,
                       {"*validateCommandStateTransition: Missing/Invalid test state: 7 (testID: 0, testType: 11)",
                        "*validateCommandStateTransition: Missing/Invalid test ID: 0 (state: 7, testType: 11)",
                        "*validateCommandStateTransition: Missing/Invalid test type: 11 (testID: 0, state: 7)"}},
        TransitionCase{201, -1, 0, -1,
                       {"*validateCommandStateTransition: Missing/Invalid test ID: -1 (state: 201, testType: 0)",
                        "*validateCommandStateTransition: Missing/Invalid test type: 0 (testID: -1, state: 201)"}}));

struct TimestampCase {
    uint64_t seconds;
    int result;
};

class ServerTime : public EngineFixture, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(ServerTime, AcceptsBothBoundsOnly) {
    EXPECT_EQ(validateTimestamp(GetParam().seconds, output, state), GetParam().result);
    std::vector<std::string> expected;
    if (GetParam().result != 0) {
        expected.push_back(agentError(42, "*validateTimestamp: Invalid timestamp: " + std::to_string(GetParam().seconds)));
    }
    EXPECT_EQ(sent(), expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ServerTime,
                         ::testing::Values(TimestampCase{1732708801, 0}, TimestampCase{2147483646, 0},
                                           TimestampCase{1732708800, -1}, TimestampCase{2147483647, -1},
                                           TimestampCase{0, -1}));

TEST_F(EngineFixture, AgentUidMustBeAboveZero) {
    EXPECT_EQ(validateAgentUID(1, output, state), 0);
    EXPECT_EQ(validateAgentUID(0, output, state), -1);
    EXPECT_EQ(sent(), std::vector<std::string>{agentError(42, "*validateAgentUID: Missing/Invalid agent UID: 0")});
}

// ---- Options comparison.

struct CompareCase {
    const char* name;
    int type;
    std::string firstCommand;  // members of the command that made the node
    std::string command;       // members of the new command
    int result;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

char PROXY[] = "proxy.example.com:3128";

void* recordFor(int type, bool port) {
    static pingOptions_t ping = pingRecord();
    static portOptions_t portRecord = [] {
        portOptions_t o{};
        o.interval = 7;
        o.timeout = 8;
        return o;
    }();
    static dnsOptions_t dns = [] {
        dnsOptions_t o{};
        o.interval = 5;
        o.timeout = 5;
        o.dnsType = 1;
        return o;
    }();
    static httpOptions_t http = [] {
        httpOptions_t o{};
        o.interval = 5;
        o.timeout = 5;
        o.proxy = PROXY;
        o.insecure = 1;
        return o;
    }();
    static tracertOptions_t tracert = [] {
        tracertOptions_t o{};
        o.interval = 5;
        o.hopTimeout = 2;
        return o;
    }();
    static iperfOptions_t iperf = [] {
        iperfOptions_t o{};
        o.interval = 1;
        o.duration = 10;
        o.parallelStreams = 1;
        return o;
    }();
    static speedOptions_t speed = [] {
        speedOptions_t o{};
        o.interval = 120;
        o.timeout = 180;
        o.secure = 1;
        return o;
    }();
    static voipOptions_t voip = [] {
        voipOptions_t o{};
        o.interval = 5;
        o.callTime = 30;
        return o;
    }();
    static pathOptions_t path = [] {
        pathOptions_t o{};
        o.interval = 60;
        o.numFlows = 20;
        return o;
    }();
    static captureOptions_t capture{};
    // The record of each type's executor; type 1 holds the port record on a port node.
    const std::pair<int, void*> records[] = {{1, &ping}, {2, &dns},   {3, &http},  {4, &tracert},
                                             {5, &iperf}, {7, &speed}, {8, &voip}, {9, &path}};
    if (type == 1 && port) return &portRecord;
    for (const auto& [recordType, record] : records) {
        if (recordType == type) return record;
    }
    return &capture;
}

class OptionsChange : public EngineFixture, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(OptionsChange, ComparesTheKeysOfTheRunningExecutor) {
    const CompareCase& c = GetParam();
    bool port = c.firstCommand.find("\"ping_type\":3") != std::string::npos;
    TestStateListNode* node = running(5, c.type, recordFor(c.type, port), 201, c.firstCommand);
    ASSERT_NE(node, nullptr);
    std::string command = testCommand(101, 5, c.type, c.command);
    EXPECT_EQ(checkOptionsChange(node, command.c_str(), ParsedCommand(command).json), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Types, OptionsChange,
    ::testing::Values(
        CompareCase{"PingSame", 1, "", ",\"interval\":5,\"timeout\":2,\"target\":\"other\"", 0},
        CompareCase{"PingInterval", 1, "", ",\"interval\":6", 1},
        CompareCase{"PingTimeout", 1, "", ",\"ping_type\":2,\"timeout\":3", 1},
        CompareCase{"PingTypeAsText", 1, "", ",\"ping_type\":\"2\",\"interval\":5", -1},
        CompareCase{"IntervalAsText", 1, "", ",\"interval\":\"6\"", -1},
        // The node of a port test reads its own record even when the new command leaves
        // "ping_type" out.
        CompareCase{"PortSame", 1, ",\"ping_type\":3", ",\"interval\":7,\"timeout\":8", 0},
        CompareCase{"PortTimeout", 1, ",\"ping_type\":3", ",\"timeout\":9", 1},
        CompareCase{"DnsType", 2, "", ",\"interval\":5,\"timeout\":5,\"dns_type\":3", 1},
        CompareCase{"DnsSame", 2, "", ",\"dns_type\":1", 0},
        CompareCase{"HttpSameProxy", 3, "", ",\"proxy\":\" proxy.example.com:3128 \"", 0},
        CompareCase{"HttpOtherProxy", 3, "", ",\"proxy\":\"other:8080\"", 1},
        CompareCase{"HttpEmptyProxyIsNoChange", 3, "", ",\"proxy\":\"\"", 0},
        CompareCase{"HttpNullProxyIsNoChange", 3, "", ",\"proxy\":null", 0},
        CompareCase{"HttpNewUser", 3, "", ",\"authentication_username\":\"u\"", 1},
        CompareCase{"HttpInsecure", 3, "", ",\"insecure\":false", 1},
        CompareCase{"HttpInsecureAsNumber", 3, "", ",\"insecure\":0", -1},
        CompareCase{"HttpProxyAsNumber", 3, "", ",\"proxy\":5", -1},
        CompareCase{"TracerouteHopTimeout", 4, "", ",\"hop_timeout\":3", 1},
        CompareCase{"TracerouteTimeoutIsNotCompared", 4, "", ",\"timeout\":99", 0},
        CompareCase{"IperfStreams", 5, "", ",\"interval\":1,\"iperf_time\":10,\"parallel_streams\":4", 1},
        CompareCase{"SpeedSecure", 7, "", ",\"secure\":false", 1},
        CompareCase{"VoipTime", 8, "", ",\"voip_time\":60", 1},
        CompareCase{"PathFlows", 9, "", ",\"num_flows\":10", 1},
        CompareCase{"CaptureNeverChanges", 10, "", ",\"duration\":5", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, ComparisonNeedsTheExecutorsOptions) {
    TestStateListNode* node = running(5, 1, nullptr);
    ASSERT_NE(node, nullptr);
    std::string command = testCommand(101, 5, 1);
    EXPECT_EQ(checkOptionsChange(node, command.c_str(), ParsedCommand(command).json), -1);
    EXPECT_EQ(checkOptionsChange(nullptr, command.c_str(), ParsedCommand(command).json), -1);
}

// ---- Find operations: every way out releases the list lock.

struct FindCase {
    const char* name;
    std::function<int(EngineFixture&)> call;
    int result;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindReleasesTheLock : public EngineFixture, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindReleasesTheLock, OnEveryPath) {
    EXPECT_EQ(GetParam().call(*this), GetParam().result);
    EXPECT_TRUE(listUnlocked());
}

int sendFor(EngineFixture& f, int id, const std::string& extra) {
    std::string command = testCommand(101, id, 1, extra);
    return findAndSendTestState(f.list, id, 1, 42, command.c_str(), ParsedCommand(command).json, f.output, f.state);
}
int setFor(EngineFixture& f, int requested, int id, const std::string& extra) {
    std::string command = testCommand(requested, id, 1, extra);
    return findAndSetTestState(f.list, requested, id, 1, 42, command.c_str(), ParsedCommand(command).json, f.output,
                               f.state);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FindReleasesTheLock,
    ::testing::Values(
        FindCase{"SendEmptyList", [](EngineFixture& f) { return sendFor(f, 5, ""); }, 0},
        FindCase{"SendNoMatch", [](EngineFixture& f) { f.running(6, 1, recordFor(1, false)); return sendFor(f, 5, ""); }, 0},
        FindCase{"SendRepeat", [](EngineFixture& f) { f.running(5, 1, recordFor(1, false)); return sendFor(f, 5, ""); }, 1},
        FindCase{"SendChange",
                 [](EngineFixture& f) { f.running(5, 1, recordFor(1, false)); return sendFor(f, 5, ",\"interval\":9"); }, 1},
        FindCase{"SendNoOptions", [](EngineFixture& f) { f.running(5, 1, nullptr); return sendFor(f, 5, ""); }, -1},
        FindCase{"SendStopped",
                 [](EngineFixture& f) { f.running(5, 1, recordFor(1, false), 301); return sendFor(f, 5, ",\"interval\":9"); },
                 -1},
        FindCase{"SetEmptyList", [](EngineFixture& f) { return setFor(f, 204, 5, ""); }, 0},
        FindCase{"SetNoMatch", [](EngineFixture& f) { f.running(6, 1, recordFor(1, false)); return setFor(f, 204, 5, ""); }, 0},
        FindCase{"SetPause", [](EngineFixture& f) { f.running(5, 1, recordFor(1, false)); return setFor(f, 204, 5, ""); }, 1},
        FindCase{"SetRepeat",
                 [](EngineFixture& f) { f.running(5, 1, recordFor(1, false), 202); return setFor(f, 204, 5, ""); }, 1},
        FindCase{"SetNoOptions", [](EngineFixture& f) { f.running(5, 1, nullptr); return setFor(f, 203, 5, ""); }, -1},
        FindCase{"SetStopped",
                 [](EngineFixture& f) { f.running(5, 1, recordFor(1, false), 301); return setFor(f, 205, 5, ""); }, -1},
        FindCase{"StopEmptyList",
                 [](EngineFixture& f) { return findAndStopTestState(f.list, 5, 1, 42, f.output); }, -1},
        FindCase{"StopNoMatch",
                 [](EngineFixture& f) {
                     f.running(6, 1, nullptr);
                     return findAndStopTestState(f.list, 5, 1, 42, f.output);
                 },
                 0},
        FindCase{"StopMatch",
                 [](EngineFixture& f) {
                     f.running(5, 1, nullptr);
                     return findAndStopTestState(f.list, 5, 1, 42, f.output);
                 },
                 1},
        FindCase{"StopStopped",
                 [](EngineFixture& f) {
                     f.running(5, 1, nullptr, 301);
                     return findAndStopTestState(f.list, 5, 1, 42, f.output);
                 },
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Outgoing messages read back.

TEST(CommandTimestampTestType, ReadsFramedAndUnframedMessages) {
    const std::string message = "{\"command\":1311,\"test_type\":2,\"timestamp\":1732708801999,\"lost\":0}";
    for (const std::string& text : {message, "000065" + message}) {
        int command = -1;
        uint64_t timestamp = 0;
        int type = -1;
        EXPECT_EQ(getCommandTimestampTestTypeJson(&command, &timestamp, &type, text.c_str()), 0) << text;
        EXPECT_EQ(command, 1311);
        EXPECT_EQ(timestamp, 1732708801999u);
        EXPECT_EQ(type, 2);
    }
    int command = -1;
    uint64_t timestamp = 0;
    int type = -1;
    EXPECT_EQ(getCommandTimestampTestTypeJson(&command, &timestamp, &type, "000012no json"), 1);
    EXPECT_EQ(getCommandTimestampTestTypeJson(&command, &timestamp, &type, "{\"command\":"), 1);
    EXPECT_EQ(command, -1);
}

TEST(CommandStateTestIDTestType, KeepsTheCallersValuesForAbsentMembers) {
    int command = -1;
    int testState = -1;
    int id = -1;
    int type = -1;
    EXPECT_EQ(getCommandStateTestIDTestType("{\"command\":1110,\"qv_test_id\":9,\"test_type\":\"1\"}", &command,
                                            &testState, &id, &type),
              0);
    EXPECT_EQ(command, 1110);
    EXPECT_EQ(testState, -1);
    EXPECT_EQ(id, 9);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(getCommandStateTestIDTestType("[1110]", &command, &testState, &id, &type), 1);
}

// The router, the test list and every kind's option reader hold the same id for one
// command: its low 32 bits.
TEST(TestIdOf, KeepsTheLowThirtyTwoBitsLikeTheRouter) {
    for (long long value : {5LL, -4LL, 2147483647LL, 2147483648LL, 4294967301LL, -4294967291LL, 9223372036854775807LL}) {
        std::string text = "{\"qv_test_id\":" + std::to_string(value) + "}";
        int routed = 0;
        int command = 0, state = 0, type = 0;
        EXPECT_EQ(getCommandStateTestIDTestType(text.c_str(), &command, &state, &routed, &type), 0);
        int listed = 0;
        EXPECT_EQ(getTestID(&listed, text.c_str()), 0);
        EXPECT_EQ(routed, testIdOf(value)) << value;
        EXPECT_EQ(listed, testIdOf(value)) << value;
    }
    EXPECT_EQ(testIdOf(4294967301LL), 5);
    EXPECT_EQ(testIdOf(-4), -4);
    EXPECT_EQ(testIdOf(2147483648LL), INT_MIN);
}

}  // namespace
