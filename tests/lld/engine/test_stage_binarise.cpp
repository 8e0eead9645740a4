// Tests of threshold, halftone and error diffusion: hand-computed bits and golden bytes.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

TEST(StageThreshold, BlackUnlessAboveThreshold)
{
    StageHarness stage(kStageGray8ToLineart, StageParamThreshold{8, 128});
    // 0 and 128 stay black (not above), 129 turns white; the ninth byte makes no whole byte of bits.
    EXPECT_EQ(stage.Run({0, 128, 129, 255, 127, 200, 50, 129, 0}), Bytes{0xCA});
    StageHarness all(kStageGray8ToLineart, StageParamThreshold{8, 255});
    EXPECT_EQ(all.Run(Repeat(255, 8)), Bytes{0xFF}) << "nothing is above 255";
}

StageParamHalftone BuiltIn(uint8_t index, uint32_t pixel = 8)
{
    StageParamHalftone p{};
    p.Pixel = pixel;
    p.bTableIndex = index;
    return p;
}

TEST(StageHalftone, BuiltInMatricesCaseTable)
{
    // First rows at value 130: a pixel above its threshold is white.
    // 0 and 12: 127 201 174 147 120 46 73 100; 1: 127 140 130 144 134 147 124 137;
    // 15: 6 238 62 222 10 226 50 210.
    struct {
        const char* fault;
        uint8_t index;
        uint8_t bits;
    } cases[] = {
        {"matrix 0", 0, 0x70},         {"matrix 1, equal threshold stays black", 1, 0x7D},
        {"matrix 12 is matrix 0", 12, 0x70}, {"matrix 15", 15, 0x55},
        {"index 16 selects matrix 0", 16, 0x70}, {"index 255 selects matrix 0", 255, 0x70},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageGray8ToHalftone, BuiltIn(c.index));
        EXPECT_EQ(stage.Run(Repeat(130, 8)), Bytes{c.bits}) << c.fault;
    }
}

// Rows 0 to 3 chosen so that the column and the row of each pixel show; rows 4 to 7 all black.
StageParamHalftone Custom(uint32_t pixel)
{
    StageParamHalftone p{};
    p.Pixel = pixel;
    p.blCustomHalftoneTable = 1;
    p.bTableIndex = 3;
    const uint8_t rows[4][8] = {
        {0, 0, 0, 0, 255, 255, 255, 255},
        {255, 255, 255, 255, 0, 0, 0, 0},
        {0, 255, 0, 255, 0, 255, 0, 255},
        {255, 0, 255, 0, 255, 0, 255, 0},
    };
    std::memset(p.bCustomTable, 255, sizeof p.bCustomTable);
    std::memcpy(p.bCustomTable, rows, sizeof rows);
    return p;
}

TEST(StageHalftone, ColumnCountsFromTheBlockStartNotTheLine)
{
    // Lines of 4 pixels: line 1 sits in columns 4 to 7 of row 1 (white); restarting the column at
    // each line would read its columns 0 to 3 (black) and give 0x0F.
    StageHarness stage(kStageGray8ToHalftone, Custom(4));
    EXPECT_EQ(stage.Run(Repeat(100, 16)), (Bytes{0x00, 0x5A}));
}

TEST(StageHalftone, LineCounterRunsAcrossBlocksAndRestartsPerPage)
{
    StageHarness stage(kStageGray8ToHalftone, Custom(4));
    EXPECT_EQ(stage.Run(Repeat(100, 8)), Bytes{0x00}) << "rows 0 and 1";
    EXPECT_EQ(stage.Run(Repeat(100, 8)), Bytes{0x5A}) << "rows 2 and 3: the counter kept counting";
    EXPECT_EQ(stage.Run(Repeat(100, 8)), Bytes{0xFF}) << "rows 4 and 5";
    stage.Start();
    EXPECT_EQ(stage.Run(Repeat(100, 8)), Bytes{0x00}) << "a new page starts at row 0";
}

TEST(StageHalftone, CustomTableWinsOverTheIndex)
{
    StageParamHalftone p = Custom(8);
    StageHarness stage(kStageGray8ToHalftone, p);
    EXPECT_EQ(stage.Run(Repeat(100, 8)), Bytes{0x0F}) << "row 0 of the custom table, not matrix 3";
}

TEST(StageErrorDiffusion, WhiteAndBlackPages)
{
    StageHarness stage(kStageGray8ToErrorDiffusion, StageParamPixel{16});
    EXPECT_EQ(stage.Run(Repeat(255, 16 * 4)), Repeat(0x00, 8)) << "white page";
    stage.Start();
    EXPECT_EQ(stage.Run(Repeat(0, 16 * 4)), Repeat(0xFF, 8)) << "black page";
}

TEST(StageErrorDiffusion, FlatGrayByHand)
{
    // Line 0 reads -1 everywhere: pixel errors 126 -74 95 -87 89 -90 88 -91 give 01010101. Line 1 reads
    // them back (above-left, above, above-right) and gives 10101011.
    StageHarness stage(kStageGray8ToErrorDiffusion, StageParamPixel{8});
    EXPECT_EQ(stage.Run(Repeat(128, 16)), (Bytes{0x55, 0xAB}));
}

TEST(StageErrorDiffusion, GoldenBytes)
{
    struct {
        const char* fault;
        uint32_t pixel;
        Bytes image;
        Bytes bits;
    } cases[] = {
        {"pixel 0 of an even line must see the odd line's last error (not -1), and the division must "
         "truncate toward zero",
         8,
         {117, 107, 132, 130, 136, 111, 129, 119, 137, 104, 131, 125, 133, 132, 112, 128,
          107, 101, 116, 126, 149, 154, 101, 126},
         {173, 83, 170}},
        {"a third flat line", 8, Repeat(128, 24), {0x55, 0xAB, 0x54}},
        {"a smooth ramp has no edges",
         16,
         {0,  16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 5,   21,  37,  53,  69,  85,
          101, 117, 133, 149, 165, 181, 197, 213, 229, 245, 10,  26,  42,  58,  74, 90, 106, 122, 138, 154,
          170, 186, 202, 218, 234, 250, 15,  31,  47,  63,  79,  95,  111, 127, 143, 159, 175, 191, 207, 223,
          239, 255},
         {253, 64, 234, 168, 253, 64, 234, 144}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageGray8ToErrorDiffusion, StageParamPixel{c.pixel});
        EXPECT_EQ(stage.Run(c.image), c.bits) << c.fault;
    }
}

TEST(StageErrorDiffusion, ErrorsCarryAcrossBlocksOfAPage)
{
    // Line by line, the block's last line sees itself below; for a flat page that changes nothing.
    StageHarness stage(kStageGray8ToErrorDiffusion, StageParamPixel{8});
    EXPECT_EQ(stage.Run(Repeat(128, 8)), Bytes{0x55});
    EXPECT_EQ(stage.Run(Repeat(128, 8)), Bytes{0xAB});
    EXPECT_EQ(stage.Run(Repeat(128, 8)), Bytes{0x54});
    stage.Start();
    EXPECT_EQ(stage.Run(Repeat(128, 8)), Bytes{0x55}) << "a new page refills the errors";
}

TEST(StageBinarise, RefusesPartialLinesAndZeroWidth)
{
    StageHarness diffusion(kStageGray8ToErrorDiffusion, StageParamPixel{8});
    EXPECT_TRUE(diffusion.Run(Repeat(0, 12)).empty());
    EXPECT_EQ(diffusion.Error(), TL_ERR_INVALID);
    StageHarness zero(kStageGray8ToErrorDiffusion, StageParamPixel{0});
    EXPECT_EQ(zero.Error(), TL_ERR_INVALID);
    StageHarness halftone(kStageGray8ToHalftone, BuiltIn(0, 0));
    EXPECT_EQ(halftone.Error(), TL_ERR_INVALID);
}

}  // namespace
