// Tests of the three scalers: column maps, row choice, line counts across blocks and the fixed-point
// bilinear weights, all worked out by hand.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

StageParamScale Scale(uint32_t srcW, uint32_t srcL, uint32_t destW, uint32_t destL, uint32_t bits,
                      uint8_t yRate = 0, uint32_t num = 0, uint32_t den = 0)
{
    StageParamScale p{};
    p.dwSrcWidth = srcW;
    p.dwSrcLength = srcL;
    p.dwDestWidth = destW;
    p.dwDestLength = destL;
    p.dwYRateFraction[0] = num;
    p.dwYRateFraction[1] = den;
    p.dwBitsPerPixel = bits;
    p.blYRateMode = yRate;
    return p;
}

// Gray lines whose every byte is the line number, so the chosen source line shows.
Bytes NumberedLines(uint32_t width, uint32_t lines, uint32_t first = 0)
{
    Bytes block;
    for (uint32_t y = 0; y < lines; ++y)
        block.insert(block.end(), width, static_cast<uint8_t>(first + y));
    return block;
}

// The first byte of each output line.
Bytes LineStarts(const Bytes& block, size_t width)
{
    Bytes starts;
    for (size_t i = 0; i < block.size(); i += width)
        starts.push_back(block[i]);
    return starts;
}

TEST(StageNearestScale, UnknownLengthHalvedTakesEverySecondLine)
{
    StageHarness stage(kStageNearestScale, Scale(4, 0, 4, 0, 8, 1, 300, 600));
    EXPECT_EQ(LineStarts(stage.Run(NumberedLines(4, 10)), 4), (Bytes{0, 2, 4, 6, 8}));
    EXPECT_EQ(LineStarts(stage.Run(NumberedLines(4, 6, 10)), 4), (Bytes{10, 12, 14}))
        << "rows count from each block's start";
}

TEST(StageNearestScale, ColumnMapIsSinglePrecision)
{
    // 3 / 74 in float times 37 is 1.4999999 and rounds to column 1 (double: 1.5, column 2);
    // 3 / 94 times 47 is 1.5 in float and rounds to column 2 (double: 1.4999999999999998, column 1).
    const Bytes source = {10, 20, 30};
    StageHarness narrow(kStageNearestScale, Scale(3, 1, 74, 1, 8));
    const Bytes out74 = narrow.Run(source);
    ASSERT_EQ(out74.size(), 74u);
    EXPECT_EQ(out74[36], 20);
    EXPECT_EQ(out74[37], 20);
    EXPECT_EQ(out74[38], 30);
    StageHarness wide(kStageNearestScale, Scale(3, 1, 94, 1, 8));
    const Bytes out94 = wide.Run(source);
    ASSERT_EQ(out94.size(), 94u);
    EXPECT_EQ(out94[46], 20);
    EXPECT_EQ(out94[47], 30);
}

TEST(StageNearestScale, ColumnsCaseTable)
{
    struct {
        const char* fault;
        StageParamScale param;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"upscale: entries round(i x 3/7), beyond the last column stay on it", Scale(3, 1, 7, 1, 8), {1, 2, 3},
         {1, 1, 2, 2, 3, 3, 3}},
        {"downscale by two takes even columns", Scale(6, 1, 3, 1, 8), {1, 2, 3, 4, 5, 6}, {1, 3, 5}},
        {"24 bits map whole pixels, channels in place", Scale(2, 1, 3, 1, 24), {1, 2, 3, 4, 5, 6},
         {1, 2, 3, 4, 5, 6, 4, 5, 6}},
        // Map 0 1 1 2 2 3 3 4 4 5 5 6 6 7 7 7 over the bits 1 0 1 1 0 0 1 0.
        {"1-bit pixels are taken and set as bits", Scale(8, 1, 16, 1, 1), {0xB2}, {0x9E, 0x18}},
        {"1-bit lines round up to whole bytes, padding bits clear", Scale(8, 1, 4, 1, 1), {0xFF}, {0xF0}},
        // Map round(i x 2/3): 0, 1, 1; two-byte pixels copied whole.
        {"16 bits map whole two-byte pixels", Scale(2, 1, 3, 1, 16), {1, 2, 3, 4}, {1, 2, 3, 4, 3, 4}},
        // Map round(i x 1.5): 0, 2; six-byte pixels copied whole.
        {"48 bits map whole six-byte pixels", Scale(3, 1, 2, 1, 48),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17, 18}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageNearestScale, c.param);
        EXPECT_EQ(stage.Run(c.in), c.out) << c.fault;
    }
}

TEST(StageNearestScale, LineCountFollowsThePageTotal)
{
    // 3 source lines to 2: totals 1, 2, 3, 4, 5, 6 give 1 (at least one), 1, 2, 2, 3, 4 lines.
    StageHarness stage(kStageNearestScale, Scale(1, 3, 1, 2, 8));
    const size_t expected[] = {1, 0, 1, 0, 1, 1};
    for (size_t block = 0; block < 6; ++block)
        EXPECT_EQ(stage.Run(NumberedLines(1, 1, static_cast<uint32_t>(block))).size(), expected[block])
            << "block " << block;
    stage.Start();
    EXPECT_EQ(stage.Run(NumberedLines(1, 1)).size(), 1u) << "a new page restarts the totals";
}

TEST(StageNearestScale, RowsCaseTable)
{
    struct {
        const char* fault;
        StageParamScale param;
        uint32_t lines;
        Bytes rows;
    } cases[] = {
        {"downscale rows trunc(i x 4/2 + 0.5)", Scale(1, 4, 1, 2, 8), 4, {0, 2}},
        {"downscale rows trunc(i x 3/2 + 0.5)", Scale(1, 3, 1, 2, 8), 6, {0, 2, 3, 5}},
        {"upscale rows (i x in) / out repeat lines", Scale(1, 0, 1, 0, 8, 1, 5, 2), 2, {0, 0, 0, 1, 1}},
        {"lengths 0 and 0 keep the line count", Scale(2, 0, 1, 0, 8), 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageNearestScale, c.param);
        EXPECT_EQ(LineStarts(stage.Run(NumberedLines(c.param.dwSrcWidth, c.lines)), c.param.dwDestWidth), c.rows)
            << c.fault;
    }
}

TEST(StageScale, RefusesParameterBlocks)
{
    struct {
        const char* fault;
        uint32_t id;
        StageParamScale param;
    } cases[] = {
        {"zero source width", kStageNearestScale, Scale(0, 1, 1, 1, 8)},
        {"zero destination width", kStageBilinearScale, Scale(1, 1, 0, 1, 8)},
        {"12 bits per pixel", kStageNearestScale, Scale(1, 1, 1, 1, 12)},
        {"16 bits per pixel to the bilinear scaler, which weighs bytes", kStageBilinearScale, Scale(1, 1, 1, 1, 16)},
        {"48 bits per pixel to the pixel repeat", kStageHighQualityScaleUp, Scale(1, 1, 1, 1, 48)},
        {"bilinear of bilevel pixels", kStageBilinearScale, Scale(8, 1, 8, 1, 1)},
        {"pixel repeat of bilevel pixels", kStageHighQualityScaleUp, Scale(8, 1, 8, 1, 1)},
        {"a source length of 0 with a destination length", kStageNearestScale, Scale(1, 0, 1, 5, 8)},
        {"a fraction with denominator 0", kStageBilinearScale, Scale(1, 0, 1, 0, 8, 1, 1, 0)},
        {"a fraction with numerator 0", kStageNearestScale, Scale(1, 0, 1, 0, 8, 1, 0, 1)},
        {"a history beyond the private limit", kStageBilinearScale, Scale(100000, 4000000000u, 1, 1, 24)},
    };
    for (const auto& c : cases) {
        StageHarness stage(c.id, c.param);
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << c.fault;
    }
}

TEST(StageHighQualityScaleUp, RepeatsPixelsWithinTheBlock)
{
    // Lines 3/2 of the block, rows i x 2/3 (0 0 1), columns j x 2/5 (0 0 0 1 1).
    StageHarness stage(kStageHighQualityScaleUp, Scale(2, 2, 5, 3, 8));
    EXPECT_EQ(stage.Run({10, 20, 30, 40}),
              (Bytes{10, 10, 10, 20, 20, 10, 10, 10, 20, 20, 30, 30, 30, 40, 40}));
    StageHarness rgb(kStageHighQualityScaleUp, Scale(1, 1, 2, 2, 24));
    EXPECT_EQ(rgb.Run({1, 2, 3}), (Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(StageBilinearScale, HorizontalWeightsByHand)
{
    // Step 0.6: positions 0, 0.6, 1.2, 1.8 (1.7999999999999998), 2.4 (beyond: last column). Second
    // weights trunc(fraction x 2^23) = 5033164, 1677721, 6710886, the first 2^23 less them:
    //   0.6: 100 x 5033164 >> 23 = 59;  1.2: (100 x 6710887 + 200 x 1677721) >> 23 = 119;
    //   1.8: (100 x 1677722 + 200 x 6710886) >> 23 = 179.
    StageHarness stage(kStageBilinearScale, Scale(3, 1, 5, 1, 8));
    EXPECT_EQ(stage.Run({0, 100, 200}), (Bytes{0, 59, 119, 179, 200}));
}

TEST(StageBilinearScale, FlatAreaKeepsItsValue)
{
    // The two weights of a tap sum to exactly 2^23, so white stays 255 between the columns.
    StageHarness stage(kStageBilinearScale, Scale(3, 2, 5, 3, 8));
    EXPECT_EQ(stage.Run(Repeat(255, 6)), Repeat(255, 15));
}

TEST(StageBilinearScale, UpscaleBeyondTheLastColumnKeepsEachChannel)
{
    // Positions 0, 0.5, 1.0 and 1.5: the last two take the last pixel's own red, green and blue.
    StageHarness stage(kStageBilinearScale, Scale(2, 1, 4, 1, 24));
    EXPECT_EQ(stage.Run({10, 20, 30, 50, 60, 70}), (Bytes{10, 20, 30, 30, 40, 50, 50, 60, 70, 50, 60, 70}));
}

TEST(StageBilinearScale, VerticalPositionsContinueAcrossBlocks)
{
    // 10 lines to 5 with step 9/4: positions 0, 2.25, 4.5, 6.75, 9 over lines of value 10 y:
    //   2.25: (20 x 6291456 + 30 x 2097152) >> 23 = 22; 4.5: 45; 6.75: 67; 9: 90.
    // However the page is cut into blocks, a position before a block's first line is read from the
    // kept history of the blocks before.
    const std::vector<std::vector<uint32_t>> splits = {{10}, {5, 5}, {3, 3, 4}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {4, 6}};
    for (const auto& split : splits) {
        StageHarness stage(kStageBilinearScale, Scale(1, 10, 1, 5, 8));
        Bytes out;
        uint32_t line = 0;
        for (uint32_t lines : split) {
            Bytes block;
            for (uint32_t y = 0; y < lines; ++y)
                block.push_back(static_cast<uint8_t>(10 * (line + y)));
            line += lines;
            const Bytes part = stage.Run(block);
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(out, (Bytes{0, 22, 45, 67, 90})) << "blocks of " << split.size();
    }
}

TEST(StageBilinearScale, PositionBeyondTheBlockRestartsTheNextBlock)
{
    // Fraction 2/1: step 0.5, two lines out per line in. Position 1.5 lies beyond the block's last
    // line: it takes that line, and the next block starts again at its own first line.
    StageHarness stage(kStageBilinearScale, Scale(1, 0, 1, 0, 8, 1, 2, 1));
    EXPECT_EQ(stage.Run({0, 100}), (Bytes{0, 50, 100, 100}));
    EXPECT_EQ(stage.Run({200, 250}), (Bytes{200, 225, 250, 250}));
}

TEST(StageBilinearScale, StartClearsTheCarriedPosition)
{
    StageHarness stage(kStageBilinearScale, Scale(1, 10, 1, 5, 8));
    EXPECT_EQ(stage.Run({0, 10, 20, 30, 40}), (Bytes{0, 22}));
    stage.Start();
    EXPECT_EQ(stage.Run({0, 10, 20, 30, 40}), (Bytes{0, 22})) << "not -0.5 from the page before";
}

}  // namespace
