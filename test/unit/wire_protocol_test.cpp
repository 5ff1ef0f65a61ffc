#include "communication/wire_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A JSON object text of exactly `length` characters.
std::string jsonOfLength(size_t length) {
    const std::string head = "{\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// ---- Agent-to-server frames.

struct FrameCase {
    const char* name;
    std::string text;
    size_t bufferSize;
    int result;
    std::string expected;  // the buffer afterwards
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class PrependLength : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PrependLength, FramesOrLeavesTheBufferAsItWas) {
    const FrameCase& c = GetParam();
    std::vector<char> buffer(MESSAGE_BUFFER_SIZE + 16, '\0');
    std::memcpy(buffer.data(), c.text.c_str(), c.text.size() + 1);
    EXPECT_EQ(prependLength(buffer.data(), c.bufferSize), c.result);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PrependLength,
    ::testing::Values(FrameCase{"Short", "{\"command\":1301}", MESSAGE_BUFFER_SIZE, 0, "000016{\"command\":1301}"},
                      FrameCase{"Empty", "", MESSAGE_BUFFER_SIZE, 0, "000000"},
                      FrameCase{"Longest", jsonOfLength(32761), MESSAGE_BUFFER_SIZE, 0,
                                "032761" + jsonOfLength(32761)},
                      FrameCase{"OneTooLong", jsonOfLength(32762), MESSAGE_BUFFER_SIZE, 1, jsonOfLength(32762)},
                      // A frame that would be cut to the caller's buffer is refused whole.
                      FrameCase{"CallerBufferTooSmall", "{\"a\":1}", 13, 1, "{\"a\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrependLength, LongestFrameIs32767Characters) {
    std::vector<char> buffer(MESSAGE_BUFFER_SIZE, '\0');
    std::string text = jsonOfLength(32761);
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    ASSERT_EQ(prependLength(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(std::strlen(buffer.data()), 32767u);
}

TEST(PrependLength, MissingTextIsRefused) { EXPECT_EQ(prependLength(nullptr, MESSAGE_BUFFER_SIZE), 1); }

// ---- Server-to-agent length prefixes.

struct LengthCase {
    std::string text;
    size_t position;
    int value;
};

class ParseFrameLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ParseFrameLength, ReadsFiveDigitsOrNothing) {
    const LengthCase& c = GetParam();
    EXPECT_EQ(parseFrameLength(c.text.c_str(), c.position), c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, ParseFrameLength,
                         ::testing::Values(LengthCase{"00042{}", 0, 42}, LengthCase{"32762", 0, 32762},
                                           LengthCase{"99999", 0, 99999}, LengthCase{"00000", 0, 0},
                                           LengthCase{"{}00017", 2, 17},  // a frame after another
                                           LengthCase{"0004:", 0, -1}, LengthCase{":0004", 0, -1},
                                           LengthCase{"00a42", 0, -1}, LengthCase{"-0042", 0, -1},
                                           LengthCase{std::string("00\0" "42", 5), 0, -1},
                                           LengthCase{"0004", 0, -1}));  // a short remainder ends in NUL

// ---- Command numbers.

struct SplitCase {
    int number;
    int version;
    int destination;
    int code;
};

class SplitCommand : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommand, GivesVersionDestinationAndCode) {
    const SplitCase& c = GetParam();
    CommandNumber split = splitCommand(c.number);
    EXPECT_EQ(split.version, c.version) << c.number;
    EXPECT_EQ(split.destination, c.destination) << c.number;
    EXPECT_EQ(split.code, c.code) << c.number;
}

INSTANTIATE_TEST_SUITE_P(Numbers, SplitCommand,
                         ::testing::Values(SplitCase{1311, 1, 3, 11}, SplitCase{3112, 3, 1, 12}, SplitCase{1100, 1, 1, 0},
                                           SplitCase{1142, 1, 1, 42}, SplitCase{3101, 3, 1, 1},
                                           SplitCase{-1, 0, 0, -1}));  // an absent "command"

// ---- Readers of single members.

struct CommandCase {
    const char* json;
    int result;
    int command;  // 7: untouched
};

class GetCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(GetCommand, TakesOnlyIntegerMembers) {
    int command = 7;
    EXPECT_EQ(getCommand(&command, GetParam().json), GetParam().result) << GetParam().json;
    EXPECT_EQ(command, GetParam().command) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Members, GetCommand,
    ::testing::Values(CommandCase{"{\"command\":1101}", 0, 1101},
                      CommandCase{"{\"command\":1101,\"command\":1110}", 0, 1110},  // the later one holds
                      CommandCase{"{\"command\":1101,\"command\":\"1110\"}", 0, 1101},  // a text is no command
                      CommandCase{"{\"command\":\"1110\",\"command\":1142}", 0, 1142},
                      CommandCase{"{\"a\":{\"command\":1142}}", 0, 7},  // only top-level members count
                      CommandCase{"{\"comm\\u0061nd\":1141}", 0, 1141}, CommandCase{"{\"command\":11.5}", 0, 7},
                      CommandCase{"{\"command\":-1}", 0, -1}, CommandCase{"{}", 0, 7},
                      CommandCase{"[{\"command\":1101}]", 1, 7}, CommandCase{"not json", 1, 7},
                      CommandCase{"", 1, 7}));

TEST(GetTimestampJson, FramedAndUnframedTextsGiveTheSameValue) {
    const std::string text = "{\"command\":1301,\"timestamp\":1732708801123,\"agent_id\":5}";
    std::vector<char> framed(MESSAGE_BUFFER_SIZE, '\0');
    std::memcpy(framed.data(), text.c_str(), text.size() + 1);
    ASSERT_EQ(prependLength(framed.data(), framed.size()), 0);
    const std::string fiveDigitFrame = "00055" + text;

    for (const std::string& candidate : {text, std::string(framed.data()), fiveDigitFrame}) {
        uint64_t timestamp = 1;
        EXPECT_EQ(getTimestampJson(&timestamp, candidate.c_str()), 0) << candidate;
        EXPECT_EQ(timestamp, 1732708801123u) << candidate;
    }
}

struct TimestampCase {
    const char* json;
    int result;
    uint64_t timestamp;  // 1: untouched
};

class GetTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(GetTimestamp, KeepsTheCallersValueUnlessAnIntegerIsThere) {
    uint64_t timestamp = 1;
    EXPECT_EQ(getTimestampJson(&timestamp, GetParam().json), GetParam().result) << GetParam().json;
    EXPECT_EQ(timestamp, GetParam().timestamp) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Members, GetTimestamp,
    ::testing::Values(TimestampCase{"{\"timestamp\":\"1732708801000\"}", 0, 1},
                      TimestampCase{"{\"timestamp\":1732708801000.5}", 0, 1}, TimestampCase{"{\"a\":1}", 0, 1},
                      TimestampCase{"{\"timestamp\":4102444800000}", 0, 4102444800000u},
                      TimestampCase{"00002[]", 1, 1},  // the first text that parses is not an object
                      TimestampCase{"not json at all", 1, 1}, TimestampCase{"{}", 0, 1}, TimestampCase{"", 1, 1}));

TEST(GetSessionIDJson, ReadsSixtyFourBits) {
    uint64_t session = 0;
    EXPECT_EQ(getSessionIDJson(&session, "{\"command\":1114,\"session_id\":1099511627781}"), 0);
    EXPECT_EQ(session, 1099511627781u);
    EXPECT_EQ(getSessionIDJson(&session, "{\"session_id\":\"7\"}"), 0);
    EXPECT_EQ(session, 1099511627781u);
    EXPECT_EQ(getSessionIDJson(&session, "{\"session_id\":"), 1);
}

// ---- Text helpers.

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, GivesTheInsideOfAJsonString) {
    std::unique_ptr<char, decltype(&std::free)> escaped(jsonEscapeText(GetParam().text.c_str()), std::free);
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::string(escaped.get()), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscape,
    ::testing::Values(EscapeCase{"Ordinary", "8.8.8.8 www.example.com/a?b=c", "8.8.8.8 www.example.com/a?b=c"},
                      EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                      EscapeCase{"ShortControls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      EscapeCase{"OtherControls", "\x01x\x1f", "\\u0001x\\u001F"},
                      EscapeCase{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      EscapeCase{"StrayByte", "a\xff" "b", "a\\u00FFb"},
                      EscapeCase{"Overlong", "\xc0\x80", "\\u00C0\\u0080"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", "\\u00ED\\u00A0\\u0080"},
                      EscapeCase{"CutSequence", "x\xe2\x82", "x\\u00E2\\u0082"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonEscape, AbsentTextIsEmpty) {
    std::unique_ptr<char, decltype(&std::free)> escaped(jsonEscapeText(nullptr), std::free);
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped.get(), "");
}

struct MaskCase {
    const char* name;
    std::string text;
    std::string masked;  // empty: nothing to mask
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, HidesSecretValuesAndKeepsEverythingElse) {
    std::unique_ptr<char, decltype(&std::free)> masked(maskSecretMembers(GetParam().text.c_str()), std::free);
    if (GetParam().masked.empty()) {
        EXPECT_EQ(masked, nullptr);
    } else {
        ASSERT_NE(masked, nullptr);
        EXPECT_EQ(std::string(masked.get()), GetParam().masked);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MaskSecrets,
    ::testing::Values(
        MaskCase{"Configure",
                 "{\"command\":3112,\"key\":\"wlan0\",\"wifi_profile\":{\"ssid\":\"net\",\"psk\":\"s3cr\\\"et\"},"
                 "\"wifi_hopping_group\":[{\"password\": \"pw\" ,\"private_key\":\"-----BEGIN\\n\"}]}",
                 "{\"command\":3112,\"key\":\"wlan0\",\"wifi_profile\":{\"ssid\":\"net\",\"psk\":\"(Not printed)\"},"
                 "\"wifi_hopping_group\":[{\"password\": \"(Not printed)\" ,\"private_key\":\"(Not printed)\"}]}"},
        MaskCase{"HttpTest", "{\"command\":1110,\"authentication_password\":\"pw\",\"target\":\"x\"}",
                 "{\"command\":1110,\"authentication_password\":\"(Not printed)\",\"target\":\"x\"}"},
        MaskCase{"NonTextValue", "{\"psk\":{\"a\":[1,2]},\"wep_key0\":123}",
                 "{\"psk\":\"(Not printed)\",\"wep_key0\":\"(Not printed)\"}"},
        MaskCase{"EscapedKey", "{\"ps\\u006b\":\"x\"}", "{\"ps\\u006b\":\"(Not printed)\"}"},
        MaskCase{"KeyNameInsideAText", "{\"note\":\"\\\"psk\\\":\\\"x\\\"\",\"psk_hint\":\"y\"}", ""},
        MaskCase{"NoSecrets", "{\"command\":1110,\"test_state\":101,\"target\":\"password\"}", ""},
        MaskCase{"BrokenText", "{\"psk\":", "{\"psk\":\"(Not printed)\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
