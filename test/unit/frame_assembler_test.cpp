#include "communication/frame_assembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Delivered {
    std::string text;
    int path;
};

int collect(void* context, const char* text, int length, int path) {
    EXPECT_EQ(static_cast<int>(std::string(text).size()), length);
    static_cast<std::vector<Delivered>*>(context)->push_back({std::string(text, static_cast<size_t>(length)), path});
    return 0;
}

std::string framed(const std::string& text) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%05zu", text.size());
    return prefix + text;
}

// Feeds `reads` one after the other; the frames delivered and the last result.
struct Fed {
    std::vector<Delivered> frames;
    FrameFeedResult result = FRAME_FEED_OK;
};

Fed feed(const std::vector<std::string>& reads) {
    auto assembler = std::make_unique<FrameAssembler>();
    frameAssemblerReset(assembler.get());
    Fed run;
    for (const auto& data : reads) {
        run.result = frameAssemblerFeed(assembler.get(), data.data(), static_cast<int>(data.size()), collect,
                                        &run.frames, "test");
        if (run.result != FRAME_FEED_OK) break;
    }
    return run;
}

std::vector<std::string> texts(const Fed& run) {
    std::vector<std::string> out;
    for (const auto& d : run.frames) out.push_back(d.text);
    return out;
}

std::vector<std::string> pieces(const std::string& stream, size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < stream.size(); i += size) out.push_back(stream.substr(i, size));
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    std::vector<int> paths;  // empty: not checked
    FrameFeedResult result;
};

const std::string A = R"({"command":1101})";
const std::string B = R"({"command":1150,"x":"y"})";
const std::string C = R"({"command":1142})";

class FrameReassembly : public ::testing::TestWithParam<Case> {};

TEST_P(FrameReassembly, DeliversTheFramesOfTheStream) {
    const Case& c = GetParam();
    Fed run = feed(c.reads);
    EXPECT_EQ(texts(run), c.frames);
    EXPECT_EQ(run.result, c.result);
    if (!c.paths.empty()) {
        std::vector<int> paths;
        for (const auto& d : run.frames) paths.push_back(d.path);
        EXPECT_EQ(paths, c.paths);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameReassembly,
    ::testing::Values(
        Case{"SeveralFramesInOneRead", {framed(A) + framed(B) + framed(C)}, {A, B, C}, {3, 3, 3}, FRAME_FEED_OK},
        Case{"EmptyFrame", {"00000" + framed(A)}, {"", A}, {3, 3}, FRAME_FEED_OK},
        Case{"TwoFramesAndThreePrefixCharacters",
             {framed(A) + framed(B) + framed(C).substr(0, 3), framed(C).substr(3)},
             {A, B, C},
             {3, 3, 2},
             FRAME_FEED_OK},
        Case{"ReadEndsRightAfterAPrefix", {framed(A).substr(0, 5), A}, {A}, {2}, FRAME_FEED_OK},
        Case{"PrefixInPiecesOfTwoTwoAndOne",
             {framed(A).substr(0, 2), framed(A).substr(2, 2), framed(A).substr(4)},
             {A},
             {2},
             FRAME_FEED_OK},
        Case{"FrameCompletedMidReadThenFourPrefixCharacters",
             {framed(A).substr(0, 9), framed(A).substr(9) + framed(B).substr(0, 4), framed(B).substr(4)},
             {A, B},
             {1, 2},
             FRAME_FEED_OK},
        Case{"OversizedFrameIsSkippedAcrossReads",
             pieces("40000" + std::string(40000, 'z') + framed(A), 511),
             {A},
             {},
             FRAME_FEED_OK},
        Case{"OversizedFrameEndingTheReadThenAValidOne",
             {"32763" + std::string(32763, '{'), framed(B)},
             {B},
             {3},
             FRAME_FEED_OK},
        Case{"NonDigitPrefixStopsTheStreamAfterTheFramesBeforeIt",
             {framed(A) + "00a12" + framed(B), framed(C)},
             {A},
             {3},
             FRAME_FEED_BAD_PREFIX},
        Case{"NonDigitInAHeldPrefix", {"000", "1:" + framed(B)}, {}, {}, FRAME_FEED_BAD_PREFIX},
        Case{"NulInAPrefix", {std::string("00\0" "12", 5) + A}, {}, {}, FRAME_FEED_BAD_PREFIX}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A frame of the largest length, in reads of 511 bytes as the link makes them.
TEST(FrameReassemblyLimits, LargestFrameArrivesOnceWholeFromSixtyFiveReads) {
    std::string payload(FRAME_LENGTH_MAX, 'p');
    payload.front() = '{';
    payload.back() = '}';
    auto reads = pieces(framed(payload), 511);
    ASSERT_EQ(reads.size(), 65u);
    Fed run = feed(reads);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].text, payload);
    EXPECT_EQ(run.frames[0].path, 1);
}

// Every way of cutting a stream into two reads, and into single bytes, gives the same
// frames: the cut may fall inside a prefix, at a boundary, or inside a payload.
TEST(FrameReassemblyLimits, SplitAtEveryByteGivesTheSameFrames) {
    const std::string stream = framed(A) + "00000" + framed(B) + framed(C);
    const std::vector<std::string> expected = {A, "", B, C};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Fed run = feed({stream.substr(0, cut), stream.substr(cut)});
        ASSERT_EQ(texts(run), expected) << "cut at " << cut;
        for (size_t second = cut; second <= stream.size(); second += 7) {
            Fed three = feed({stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)});
            ASSERT_EQ(texts(three), expected) << "cuts at " << cut << " and " << second;
        }
    }
    EXPECT_EQ(texts(feed(pieces(stream, 1))), expected);
}

// The assembler carries its state across reads and nothing else: a reset between
// sessions drops what was held.
TEST(FrameReassemblyLimits, ResetDropsAHeldPartOfAFrame) {
    auto assembler = std::make_unique<FrameAssembler>();
    frameAssemblerReset(assembler.get());
    std::vector<Delivered> frames;
    std::string first = framed(A).substr(0, 8);
    frameAssemblerFeed(assembler.get(), first.data(), static_cast<int>(first.size()), collect, &frames, "test");
    frameAssemblerReset(assembler.get());
    std::string next = framed(B);
    frameAssemblerFeed(assembler.get(), next.data(), static_cast<int>(next.size()), collect, &frames, "test");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, B);
}

}  // namespace
