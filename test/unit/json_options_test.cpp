#include <gtest/gtest.h>

#include <ftw.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_dir.h"
#include "core/json_options.h"

namespace {


// ---- getIntOptionJson beyond the cases of the shared helpers' tests.

TEST(IntOptionJson, NullAndNegativeMembers) {
    int value = 7;
    EXPECT_EQ(getIntOptionJson(&value, "n", "{\"n\":null}"), -1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(getIntOptionJson(&value, "n", "{\"n\":-3}"), 0);
    EXPECT_EQ(value, -3);
    EXPECT_EQ(getIntOptionJson(&value, "n", "{\"n\":2.5}"), -1);
    EXPECT_EQ(getIntOptionJson(&value, "n", ""), -1);
    EXPECT_EQ(getIntOptionJson(&value, "n", nullptr), -1);
    EXPECT_EQ(value, -3);
}

// ---- getBooleanOptionJson

struct BooleanCase {
    const char* json;
    int result;
    unsigned char value;  // 9: untouched
};

class BooleanOption : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanOption, ReadsOnlyBooleans) {
    unsigned char value = 9;
    EXPECT_EQ(getBooleanOptionJson(&value, "b", GetParam().json), GetParam().result);
    EXPECT_EQ(value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BooleanOption,
    ::testing::Values(BooleanCase{"{\"b\":true}", 0, 1}, BooleanCase{"{\"b\":false}", 0, 0},
                      BooleanCase{"{\"b\":1}", -1, 9}, BooleanCase{"{\"b\":\"true\"}", -1, 9},
                      BooleanCase{"{\"b\":null}", -1, 9}, BooleanCase{"{\"c\":true}", -2, 9},
                      BooleanCase{"{}", -2, 9}, BooleanCase{"not json", -1, 9}, BooleanCase{"[true]", -1, 9},
                      BooleanCase{"true", -1, 9}));

// ---- getStringOptionJson

constexpr const char* UNTOUCHED = "untouched";

enum class Out { Text, Absent, Kept };

struct StringJsonCase {
    const char* json;
    int result;
    Out out;
    const char* text;  // for Out::Text
};

class StringOptionJson : public ::testing::TestWithParam<StringJsonCase> {};

TEST_P(StringOptionJson, TrimsAndTellsFailures) {
    char marker[] = "untouched";
    char* value = marker;
    EXPECT_EQ(getStringOptionJson(&value, "s", GetParam().json), GetParam().result);
    switch (GetParam().out) {
        case Out::Kept:
            EXPECT_EQ(value, marker);
            break;
        case Out::Absent:
            EXPECT_EQ(value, nullptr);
            break;
        case Out::Text:
            ASSERT_NE(value, nullptr);
            ASSERT_NE(value, marker);
            EXPECT_STREQ(value, GetParam().text);
            std::free(value);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, StringOptionJson,
    ::testing::Values(StringJsonCase{"{\"s\":\"  eth0 \\n\"}", 0, Out::Text, "eth0"},
                      StringJsonCase{"{\"s\":\"a b\"}", 0, Out::Text, "a b"},
                      StringJsonCase{"{\"s\":\" \\t\\r\\n\"}", 0, Out::Text, ""},
                      StringJsonCase{"{\"s\":\"\"}", 0, Out::Absent, nullptr},
                      StringJsonCase{"{\"s\":null}", 0, Out::Kept, nullptr},
                      StringJsonCase{"{\"t\":\"x\"}", 0, Out::Kept, nullptr},
                      StringJsonCase{"{\"s\":5}", -1, Out::Kept, nullptr},
                      StringJsonCase{"{\"s\":[\"x\"]}", -1, Out::Kept, nullptr},
                      StringJsonCase{"{\"s\":", -1, Out::Kept, nullptr},
                      StringJsonCase{"[\"s\"]", -1, Out::Kept, nullptr}));

// ---- getStringOption

struct StringCase {
    const char* raw;  // the JSON string's value
    const char* trimmed;
};

class StringOption : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringOption, RemovesWhiteSpaceAtBothEndsOnly) {
    json_t* json = json_string(GetParam().raw);
    ASSERT_NE(json, nullptr);
    char* value = nullptr;
    EXPECT_EQ(getStringOption(&value, "key", json), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, GetParam().trimmed);
    std::free(value);
    json_decref(json);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringOption,
                         ::testing::Values(StringCase{"plain", "plain"}, StringCase{" \t\n\v\f\rx\r\f\v\n\t ", "x"},
                                           StringCase{"two  words", "two  words"},
                                           StringCase{"\t inner\tspace \n", "inner\tspace"},
                                           StringCase{"\n", ""}));

TEST(StringOption, RefusesWhatIsNotAString) {
    char marker[] = "m";
    char* value = marker;
    EXPECT_EQ(getStringOption(&value, "key", nullptr), 1);
    json_t* number = json_integer(3);
    json_t* null = json_null();
    EXPECT_EQ(getStringOption(&value, "key", number), 1);
    EXPECT_EQ(getStringOption(&value, "key", null), 1);
    EXPECT_EQ(value, marker);
    json_decref(number);
    json_decref(null);

    json_t* empty = json_string("");
    EXPECT_EQ(getStringOption(&value, "key", empty), 0);
    EXPECT_EQ(value, nullptr);
    json_decref(empty);
}

// ---- getStrOptionJsonFile

constexpr size_t FILE_BUFFER = 50;

struct FileCase {
    const char* name;
    std::string content;  // empty: no file at all
    int result;
    std::string value;    // what the buffer holds afterwards
};

class StrOptionJsonFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(StrOptionJsonFile, ReadsIntoABoundedBuffer) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string& content = GetParam().content;
    std::string path = content.empty() ? dir.file("missing.json") : dir.write("info.json", content);
    char buffer[FILE_BUFFER];
    std::snprintf(buffer, sizeof buffer, "%s", UNTOUCHED);
    EXPECT_EQ(getStrOptionJsonFile(buffer, "model", sizeof buffer, path.c_str()), GetParam().result);
    EXPECT_EQ(std::string(buffer), GetParam().value);
}

std::string modelJson(const std::string& value) {
    return "{\"model\": \"" + value + "\"}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StrOptionJsonFile,
    ::testing::Values(
        FileCase{"Plain", modelJson("rpi-model-b"), 0, "rpi-model-b"},
        FileCase{"Trimmed", modelJson(" \\tvirtual \\n"), 0, "virtual"},
        FileCase{"FortyNineCharacters", modelJson(std::string(49, 'm')), 0, std::string(49, 'm')},
        FileCase{"FiftyCharactersRefused", modelJson(std::string(50, 'm')), 0, UNTOUCHED},
        FileCase{"LengthCountsBeforeTrimming", modelJson(std::string(1, ' ').append(49, 'm')), 0, UNTOUCHED},
        FileCase{"Empty", modelJson(""), 0, ""},
        FileCase{"KeyMissing", "{\"name\": \"x\"}", -2, UNTOUCHED},
        FileCase{"NotAString", "{\"model\": 3}", -1, UNTOUCHED},
        FileCase{"Null", "{\"model\": null}", -1, UNTOUCHED},
        FileCase{"NotAnObject", "[\"model\"]", -1, UNTOUCHED},
        FileCase{"NotJson", "model = x\n", -1, UNTOUCHED},
        FileCase{"NoFile", "", -1, UNTOUCHED}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace

// An optional text option: a string replaces the field (blank ones give null), a missing
// or null member keeps it, anything else fails and keeps it.
TEST(TextMember, ReplacesKeepsOrRefuses) {
    struct Case {
        const char* json;
        bool ok;
        const char* field;  // afterwards; null for none
    } cases[] = {
        {R"({"k":"  new  "})", true, "new"}, {R"({"k":"   "})", true, nullptr}, {R"({"k":""})", true, nullptr},
        {R"({})", true, "old"},              {R"({"k":null})", true, "old"},   {R"({"k":7})", false, "old"},
        {R"({"k":["x"]})", false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        json_t* root = json_loads(c.json, 0, nullptr);
        ASSERT_NE(root, nullptr);
        char* field = strdup("old");
        EXPECT_EQ(readTextMember(root, "k", &field), c.ok);
        if (c.field == nullptr) {
            EXPECT_EQ(field, nullptr);
        } else {
            ASSERT_NE(field, nullptr);
            EXPECT_STREQ(field, c.field);
        }
        std::free(field);
        json_decref(root);
    }
}
