// Tests of the per-byte and per-line conversion stages against hand-computed outputs and identities.
#include <gtest/gtest.h>

#include <limits>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

// Feeds small blocks to one conversion stage at a time and compares the result with bytes worked
// out by hand, or with the input after a stage and its inverse. A harness is made from a stage id
// and that stage's parameter record, and Run gives back the output block. Bad parameters are
// reported by Error without any Run, whereas a block of the wrong size is refused only when it is
// run, with an empty result. Several tests put two lines in a block to show that the work starts
// afresh on each line.
StageParamColorToGray GrayParam(uint8_t filter, double r = 0.212671, double g = 0.71516, double b = 0.072169)
{
    StageParamColorToGray p{};
    p.Pixel = 2;
    p.CofficientR = r;
    p.CofficientG = g;
    p.CofficientB = b;
    p.ColorFilter = filter;
    return p;
}

TEST(StageByteDoubling, EveryByteBecomesTwo)
{
    for (uint32_t id : {kStageColor24ToColor48, kStageGray8ToGray16}) {
        StageHarness stage(id, StageParamPixel{2});
        // Writing a byte twice multiplies it by 257, so 255 becomes the full 65535 and 0 stays 0
        // whatever the byte order.
        EXPECT_EQ(stage.Run({1, 2, 255, 0}), (Bytes{1, 1, 2, 2, 255, 255, 0, 0})) << "stage " << id;
        EXPECT_EQ(stage.Run({}), Bytes{}) << "an empty block gives nothing, stage " << id;
    }
}

// Shared by the 8-bit and the 16-bit test, so a row added to the table is run through both stages.
struct GrayCase {
    const char* fault;
    uint8_t filter;
    Bytes pixels;
    Bytes gray;
};

// Weights 2126, 7151 and 721 (each coefficient x 10000, truncated).
const GrayCase kGrayCases[] = {
    {"weights rounded instead of truncated, or a divisor other than 10000", 0, {255, 255, 255}, {254}},
    {"first byte not weighted by CofficientR", 0, {10, 20, 30}, {18}},
    {"red alone", 0, {100, 0, 0}, {21}},
    {"blue alone", 0, {0, 0, 100}, {7}},
    {"channel 1 is the first byte", 1, {11, 22, 33}, {11}},
    {"channel 2 is the second byte", 2, {11, 22, 33}, {22}},
    {"channel 3 is the third byte", 3, {11, 22, 33}, {33}},
    {"a partial pixel at the end is dropped", 0, {0, 0, 100, 9}, {7}},
    {"two pixels, in order", 2, {1, 2, 3, 4, 5, 6}, {2, 5}},
};

// Worked for 10, 20, 30: 21260 + 143020 + 21630 = 185910, and divided by 10000 that is 18. White
// gives 255 * 9998 / 10000 = 254; with rounded weights the sum would be 10001 and the result 255.
TEST(StageColorToGray, Gray8CaseTable)
{
    for (const GrayCase& c : kGrayCases) {
        StageHarness stage(kStageColor24ToGray8, GrayParam(c.filter));
        EXPECT_EQ(stage.Run(c.pixels), c.gray) << c.fault;
    }
}

TEST(StageColorToGray, Gray16WritesEachValueTwice)
{
    // The expected bytes are derived from the 8-bit results, so both stages must agree on weights,
    // filters and the dropped partial pixel.
    for (const GrayCase& c : kGrayCases) {
        StageHarness stage(kStageColor24ToGray16, GrayParam(c.filter));
        Bytes doubled;
        for (uint8_t v : c.gray) {
            doubled.push_back(v);
            doubled.push_back(v);
        }
        EXPECT_EQ(stage.Run(c.pixels), doubled) << c.fault;
    }
}

TEST(StageColorToGray, WeightsAboveOneSaturateInsteadOfWrapping)
{
    // White sums to 765, which would wrap to 253 in a byte; it must stop at 255. The second pixel
    // sums to 60 and is left alone. This also shows that a weight of exactly 1 is accepted.
    StageHarness stage(kStageColor24ToGray8, GrayParam(0, 1.0, 1.0, 1.0));
    EXPECT_EQ(stage.Run({255, 255, 255, 10, 20, 30}), (Bytes{255, 60}));
}

TEST(StageColorToGray, RefusesFiltersAndWeightsOutOfRange)
{
    // The bad weights sit in a different channel each time, so all three must be checked. A NaN
    // compares false with everything, so it gets past a test for below 0 or above 1; only a test
    // for being inside the range catches it.
    struct {
        const char* fault;
        StageParamColorToGray param;
    } cases[] = {
        {"filter 4 names no channel", GrayParam(4)},
        {"a negative weight", GrayParam(0, -0.1)},
        {"a weight above 1", GrayParam(0, 0.2, 1.5)},
        {"a weight that is not a number", GrayParam(0, 0.2, 0.7, std::numeric_limits<double>::quiet_NaN())},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageColor24ToGray8, c.param);
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << c.fault;
    }
}

TEST(StageColorPlanes, PackInterleavesThreePlanes)
{
    // Two lines of 6 bytes, each with planes of 2 bytes: 1 2, then 10 20, then 100 200. The second
    // line must take its planes from byte 6 on.
    StageHarness pack(kStageColorPack, StageParamPixel{2});
    EXPECT_EQ(pack.Run({1, 2, 10, 20, 100, 200, 3, 4, 30, 40, 130, 140}),
              (Bytes{1, 10, 100, 2, 20, 200, 3, 30, 130, 4, 40, 140}));
}

TEST(StageColorPlanes, UnpackIsTheInverseOfPack)
{
    StageHarness unpack(kStageBackgroundColorUnpack, StageParamPixel{2});
    EXPECT_EQ(unpack.Run({1, 10, 100, 2, 20, 200}), (Bytes{1, 2, 10, 20, 100, 200}));

    // 60 bytes, that is 4 lines of 5 pixels. The values are all different, so any misplaced byte
    // shows.
    Bytes block;
    for (int i = 0; i < 3 * 5 * 4; ++i)
        block.push_back(static_cast<uint8_t>(i * 7 + 3));
    StageHarness pack(kStageColorPack, StageParamPixel{5});
    StageHarness unpack5(kStageBackgroundColorUnpack, StageParamPixel{5});
    EXPECT_EQ(unpack5.Run(pack.Run(block)), block) << "pack then unpack";
    EXPECT_EQ(pack.Run(unpack5.Run(block)), block) << "unpack then pack";
}

TEST(StageColorPlanes, RefusesPartialLinesAndZeroWidth)
{
    StageHarness pack(kStageColorPack, StageParamPixel{2});
    // A line is 6 bytes here, so 5 bytes hold no whole one.
    EXPECT_TRUE(pack.Run({1, 2, 3, 4, 5}).empty());
    EXPECT_EQ(pack.Error(), TL_ERR_INVALID) << "a block of a partial line";
    StageHarness zero(kStageBackgroundColorUnpack, StageParamPixel{0});
    EXPECT_EQ(zero.Error(), TL_ERR_INVALID) << "zero pixels per line";
}

// The three tables give different results for the inputs used, so a wrong choice shows: 10 becomes
// 245, 5 or 11. The channel count is passed on unchecked, which the refusal test relies on.
StageParamGamma GammaParam(uint32_t channels)
{
    StageParamGamma p{};
    p.dwChannels = channels;
    p.Pixel = 2;
    for (int v = 0; v < 256; ++v) {
        p.bTable[0][v] = static_cast<uint8_t>(255 - v);
        p.bTable[1][v] = static_cast<uint8_t>(v / 2);
        // The cast wraps, so 255 becomes 0 in table 2.
        p.bTable[2][v] = static_cast<uint8_t>(v + 1);
    }
    return p;
}

TEST(StageSoftwareGamma, EachChannelThroughItsTable)
{
    struct {
        const char* fault;
        uint32_t channels;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"gray uses table 0 for every byte", 1, {0, 10, 200}, {255, 245, 55}},
        {"colour uses tables 0, 1, 2 in turn", 3, {0, 10, 200, 255, 255, 255}, {255, 5, 201, 0, 127, 0}},
        {"two channels alternate tables 0 and 1", 2, {0, 10, 200, 100}, {255, 5, 55, 50}},
        {"a partial pixel at the block end keeps counting channels", 3, {0, 10}, {255, 5}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageSoftwareGamma, GammaParam(c.channels));
        EXPECT_EQ(stage.Run(c.in), c.out) << c.fault;
    }
    // There are tables for channels 0 to 2 only, so a count of 4 would read past them and 0 leaves
    // none to use.
    for (uint32_t channels : {0u, 4u}) {
        StageHarness stage(kStageSoftwareGamma, GammaParam(channels));
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << channels << " channels have no tables";
    }
}

TEST(StageHorizontalMirror, ReversesPixelsNotBytes)
{
    // Two lines of three pixels: the pixels change places, but the bytes 7 8 9 keep their order,
    // and nothing crosses from one line to the other.
    StageHarness rgb(kStageHorizontalMirror, StageParamMirror{3, 3});
    EXPECT_EQ(rgb.Run({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}),
              (Bytes{7, 8, 9, 4, 5, 6, 1, 2, 3, 16, 17, 18, 13, 14, 15, 10, 11, 12}));
    StageHarness gray(kStageHorizontalMirror, StageParamMirror{4, 1});
    EXPECT_EQ(gray.Run({1, 2, 3, 4}), (Bytes{4, 3, 2, 1}));
}

TEST(StageHorizontalMirror, MirrorTwiceIsIdentity)
{
    for (uint32_t bpp : {1u, 2u, 3u, 6u}) {
        StageHarness mirror(kStageHorizontalMirror, StageParamMirror{7, bpp});
        Bytes block;
        for (uint32_t i = 0; i < 7 * bpp * 3; ++i)
            block.push_back(static_cast<uint8_t>(i * 13 + 1));
        const Bytes once = mirror.Run(block);
        // Without this a stage that merely copied its input would pass the round trip.
        EXPECT_NE(once, block);
        EXPECT_EQ(mirror.Run(once), block) << bpp << " bytes per pixel";
    }
}

TEST(StageHorizontalMirror, RefusesZeroSizes)
{
    // The last entry has no zero in it: 9 bytes per pixel are refused as well, while the test
    // above needs 6 to work.
    for (StageParamMirror p : {StageParamMirror{0, 3}, StageParamMirror{3, 0}, StageParamMirror{3, 9}}) {
        StageHarness stage(kStageHorizontalMirror, p);
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << p.dwPixelPerLine << " x " << p.dwBytePerPixel;
    }
}

TEST(StageLeftRightPadding, PadsEveryLine)
{
    struct {
        const char* fault;
        StageParamPadding param;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"left and right on each line", {2, 1, 2, 9}, {1, 2, 3, 4}, {9, 1, 2, 9, 9, 9, 3, 4, 9, 9}},
        {"no padding copies", {2, 0, 0, 9}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"right only", {3, 0, 1, 0}, {1, 2, 3}, {1, 2, 3, 0}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageLeftRightPadding, c.param);
        EXPECT_EQ(stage.Run(c.in), c.out) << c.fault;
    }
    // 2 + 2 * FFFFFFFFh is 2 to the power of 33, which is 0 in 32 bits. The length must be checked
    // in a wider type, or the overflow would go unseen.
    StageHarness huge(kStageLeftRightPadding, StageParamPadding{2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0});
    EXPECT_EQ(huge.Error(), TL_ERR_INVALID) << "padding whose line length overflows 32 bits";
}

TEST(StageModifyWidth, CutsOrFillsEachLine)
{
    struct {
        const char* fault;
        StageParamModifyWidth param;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"fill up with the value", {2, 4, 7}, {1, 2, 3, 4}, {1, 2, 7, 7, 3, 4, 7, 7}},
        {"cut to the length", {3, 2, 7}, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
        {"same length copies", {2, 2, 7}, {1, 2}, {1, 2}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageModifyWidth, c.param);
        EXPECT_EQ(stage.Run(c.in), c.out) << c.fault;
    }
    // A block cannot be divided into lines of 0 bytes, so this has to be refused before any block
    // arrives.
    StageHarness zero(kStageModifyWidth, StageParamModifyWidth{0, 4, 0});
    EXPECT_EQ(zero.Error(), TL_ERR_INVALID) << "zero source length";
}

TEST(StageNoProcessing, CopiesTheBlock)
{
    // 4 bytes are no multiple of the 3 pixels given, and still all are copied: this stage does not
    // insist on whole lines.
    StageHarness stage(kStageNoProcessing, StageParamPixel{3});
    EXPECT_EQ(stage.Run({5, 6, 7, 8}), (Bytes{5, 6, 7, 8}));
}

}  // namespace
