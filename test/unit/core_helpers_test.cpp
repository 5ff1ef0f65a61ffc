#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "communication/registration.h"
#include "communication/socket.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/utilities.h"

namespace {

struct PortCase {
    const char* port;
    int result;
};

class ValidatePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ValidatePort, DecidesByDigitsAndRange) { EXPECT_EQ(validatePort(GetParam().port), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(Ports, ValidatePort,
                         ::testing::Values(PortCase{"65535", 0}, PortCase{"0", 0}, PortCase{"", 0}, PortCase{"443", 0},
                                           PortCase{"00080", 0}, PortCase{"65536", -1}, PortCase{"80a", -1},
                                           PortCase{"-1", -1}, PortCase{" 80", -1}, PortCase{"1234567890123", -1},
                                           PortCase{"99999999999999999999999", -1}, PortCase{"0000000000080x", -1}));

TEST(Strncpy, CutsToSizeMinusOneAndReportsIt) {
    char small[4];
    EXPECT_EQ(Strncpy(small, "abcdef", sizeof small, "test"), -1);
    EXPECT_STREQ(small, "abc");
    char fits[7];
    EXPECT_EQ(Strncpy(fits, "abcdef", sizeof fits, "test"), 0);
    EXPECT_STREQ(fits, "abcdef");
    EXPECT_EQ(Strncpy(nullptr, "x", 4, "test"), -1);
    EXPECT_EQ(Strncpy(fits, nullptr, 4, "test"), -1);
}

struct CutCase {
    std::string format;
    size_t limit;
    size_t cut;
};

class FormatCut : public ::testing::TestWithParam<CutCase> {};

// A cut format must never end inside a conversion such as "%llu".
TEST_P(FormatCut, NeverSplitsAConversion) {
    EXPECT_EQ(safeFormatCut(GetParam().format.c_str(), GetParam().limit), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatCut,
    ::testing::Values(CutCase{"short %d", 128, 8}, CutCase{std::string(126, 'a') + "%llu", 128, 126},
                      CutCase{std::string(124, 'a') + "%llu tail", 128, 128}, CutCase{std::string(127, 'a') + "%%", 128, 127},
                      CutCase{std::string(126, 'a') + "%%x", 128, 128}, CutCase{std::string(200, 'b'), 128, 128}));

struct IntCase {
    const char* json;
    int result;
    int value;
};

class IntOption : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntOption, TellsMissingFromMalformed) {
    int value = -99;
    EXPECT_EQ(getIntOptionJson(&value, "n", GetParam().json), GetParam().result);
    EXPECT_EQ(value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Options, IntOption,
                         ::testing::Values(IntCase{"{\"n\":5}", 0, 5}, IntCase{"{\"m\":5}", -2, -99},
                                           IntCase{"{\"n\":\"5\"}", -1, -99}, IntCase{"{\"n\":true}", -1, -99},
                                           IntCase{"nonsense", -1, -99}, IntCase{"[5]", -1, -99},
                                           IntCase{"{\"n\":4294967301}", 0, 5}));

}  // namespace
