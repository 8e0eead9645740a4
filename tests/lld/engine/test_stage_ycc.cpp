// Tests of the YCC stages with the weights 0.299, 0.587 and 0.114 (coefficients 2804, -1428, -688
// and 3544 at scale 2000), outputs worked out by hand.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

StageParamYccToColor YccParam(uint32_t pixel, bool gamma)
{
    StageParamYccToColor p{};
    p.Pixel = pixel;
    p.fYCCRPart = 0.299;
    p.fYCCGPart = 0.587;
    p.fYCCBPart = 0.114;
    p.blApplyGamma = gamma ? 1 : 0;
    for (int v = 0; v < 256; ++v) {
        p.bUnusedTable[v] = 0xEE;
        p.bRedTable[v] = static_cast<uint8_t>(255 - v);
        p.bGreenTable[v] = static_cast<uint8_t>(v / 2);
        p.bBlueTable[v] = static_cast<uint8_t>(v + 1);
    }
    return p;
}

// Y 100 150 200 250 with Cr 200 and Cb 60 (dr 72, db -68):
//   Y 100: R (200000 + 201888) / 2000 = 200, G (200000 - 102816 + 46784) / 2000 = 71,
//          B (200000 - 240992) / 2000 = -20 -> 0
//   Y 150: 250, 121, 29     Y 200: 300 -> 255, 171, 79     Y 250: 350 -> 255, 221, 129
const Bytes kK9Group = {100, 150, 200, 250, 200, 60};
const Bytes kK9Line1 = {200, 71, 0, 255, 171, 79};
const Bytes kK9Line2 = {250, 121, 29, 255, 221, 129};

TEST(StageK9YccToColor, GroupGivesTwoLinesOfTwoPixels)
{
    StageHarness stage(kStageK9YccToColor24, YccParam(2, false));
    EXPECT_EQ(stage.Run(kK9Group), Join({kK9Line1, kK9Line2}))
        << "Y order (line 1 col 0, line 2 col 0, line 1 col 1, line 2 col 1), red above 255 gives 255";
}

TEST(StageK9YccToColor, GammaTablesAfterClamping)
{
    StageHarness stage(kStageK9YccToColor24, YccParam(2, true));
    EXPECT_EQ(stage.Run(kK9Group), (Bytes{55, 35, 1, 0, 85, 80, 5, 60, 30, 0, 110, 130}))
        << "red, green and blue tables (not the unused first one) applied to the clamped values";
}

TEST(StageK9YccToColor, TwoLinePairsAndRefusals)
{
    StageHarness stage(kStageK9YccToColor24, YccParam(2, false));
    EXPECT_EQ(stage.Run(Join({kK9Group, Bytes{0, 0, 255, 255, 128, 128}})),
              Join({kK9Line1, kK9Line2, Bytes{0, 0, 0, 255, 255, 255}, Bytes{0, 0, 0, 255, 255, 255}}));
    EXPECT_TRUE(stage.Run({1, 2, 3}).empty());
    EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << "half a group";

    StageHarness odd(kStageK9YccToColor24, YccParam(3, false));
    EXPECT_EQ(odd.Error(), TL_ERR_INVALID) << "2x2 groups need an even width";
    StageParamYccToColor noGreen = YccParam(2, false);
    noGreen.fYCCGPart = 0.0;
    StageHarness zero(kStageK9YccToColor24, noGreen);
    EXPECT_EQ(zero.Error(), TL_ERR_INVALID) << "green weight 0 would divide by zero";
}

StageParamColorToYcc ToYccParam(uint32_t pixel)
{
    return StageParamColorToYcc{pixel, 0.299, 0.587, 0.114};
}

TEST(StageColorToK9Ycc, BlocksByHand)
{
    // Block A: line 1 red, blue; line 2 white, black.
    //   red:   Y trunc(76.245) = 76, Cr trunc(179 / 1.402 - 128) = 0 -> clamped 255, Cb -170 -> 86
    //   blue:  Y 29, Cr -148 -> 108, Cb trunc(226 / 1.772 - 128) = 0 -> clamped 255
    //   white: Y 255, Cr 128, Cb 128    black: Y 0, Cr 128, Cb 128
    //   Cr (255 + 128 + 108 + 128) / 4 = 154, Cb (86 + 128 + 255 + 128) / 4 = 149
    // Block B: (10,200,30) (90,80,70) over (1,2,3) (250,128,6):
    //   Y 123, 1, 81, 150; Cr 48, 128, 135, 200 -> 127; Cb 76, 130, 122, 47 -> 93
    StageHarness stage(kStageColor24ToK9Ycc, ToYccParam(4));
    const Bytes line1 = {255, 0, 0, 0, 0, 255, 10, 200, 30, 90, 80, 70};
    const Bytes line2 = {255, 255, 255, 0, 0, 0, 1, 2, 3, 250, 128, 6};
    const Bytes expected = {76, 255, 29, 0, 154, 149, 123, 1, 81, 150, 127, 93};
    EXPECT_EQ(stage.Run(Join({line1, line2})), expected);
    EXPECT_EQ(stage.Run(Join({line1, line2, line1})), expected) << "an odd last line makes no block";
    EXPECT_EQ(stage.Run(line1), Bytes{}) << "one line makes no block";
}

TEST(StageColorToK9Ycc, GrayRoundTripsThroughK9Ycc)
{
    // Gray whose weighted sum is exact keeps Cr and Cb at 128, so the way back gives each Y as R = G = B.
    StageHarness toYcc(kStageColor24ToK9Ycc, ToYccParam(2));
    StageHarness toRgb(kStageK9YccToColor24, YccParam(2, false));
    const Bytes gray = {0, 0, 0, 77, 77, 77, 200, 200, 200, 255, 255, 255};
    const Bytes ycc = toYcc.Run(gray);
    EXPECT_EQ(ycc, (Bytes{0, 200, 77, 255, 128, 128}));
    EXPECT_EQ(toRgb.Run(ycc), gray);
}

TEST(StageColorToK9Ycc, WeightedSumIsTruncatedInDouble)
{
    // 128 x 0.299 + 128 x 0.587 + 128 x 0.114 is 127.99999999999999 in double: Y 127, and the
    // difference of 1 gives Cr trunc(1 / 1.402 - 128) = -127 -> 129, Cb likewise 129.
    StageHarness stage(kStageColor24ToK9Ycc, ToYccParam(2));
    EXPECT_EQ(stage.Run(Repeat(128, 12)), (Bytes{127, 127, 127, 127, 129, 129}));
}

TEST(StageColorToK9Ycc, RefusesWeightsThatDivideByZero)
{
    StageParamColorToYcc p = ToYccParam(2);
    p.fYCCRPart = 1.0;
    StageHarness stage(kStageColor24ToK9Ycc, p);
    EXPECT_EQ(stage.Error(), TL_ERR_INVALID);
}

TEST(StageLantoYccToColor, PlanesToTwoRgbLines)
{
    // Column 0: Cb 60, Cr 200 (as the K9 group); column 1: Cb 255, Cr 0 (dr -128, db 127):
    //   Y 128: R (256000 - 358912) / 2000 = -51 -> 0, G (256000 + 182784 - 87376) / 2000 = 175,
    //          B (256000 + 450088) / 2000 = 353 -> 255
    //   Y 255: 75, 302 -> 255, 480 -> 255
    StageHarness stage(kStageLantoYcc422ToColor24, YccParam(2, false));
    const Bytes planes = {100, 128, 150, 255, 60, 255, 200, 0};  // Y1, Y2, Cb, Cr
    EXPECT_EQ(stage.Run(planes), (Bytes{200, 71, 0, 0, 175, 255, 250, 121, 29, 75, 255, 255}))
        << "Cb plane before the Cr plane, chroma shared by both lines";
}

TEST(StageLantoYccToColor, GammaTablesHoldTheClampedEnds)
{
    StageHarness stage(kStageLantoYcc422ToColor24, YccParam(2, true));
    const Bytes planes = {100, 128, 150, 255, 60, 255, 200, 0};
    EXPECT_EQ(stage.Run(planes), (Bytes{55, 35, 1, 255, 87, 0, 5, 60, 30, 180, 127, 0}))
        << "values below 0 take entry 0, above 255 entry 255";
}

TEST(StageLantoYccToColor, OddWidthAndPartialBlocks)
{
    StageHarness stage(kStageLantoYcc422ToColor24, YccParam(1, false));
    EXPECT_EQ(stage.Run({128, 128, 128, 128}), (Bytes{128, 128, 128, 128, 128, 128}));
    EXPECT_TRUE(stage.Run({1, 2, 3}).empty());
    EXPECT_EQ(stage.Error(), TL_ERR_INVALID);
}

TEST(StageLantoYccToGray, WritesTheTwoLumaPlanes)
{
    StageParamYccToGray p{};
    p.Pixel = 2;
    for (int v = 0; v < 256; ++v)
        p.bTable[v] = static_cast<uint8_t>(255 - v);
    const Bytes planes = {1, 2, 3, 4, 50, 60, 70, 80, 5, 6, 7, 8, 90, 91, 92, 93};
    StageHarness plain(kStageLantoYcc422ToTrueGray, p);
    EXPECT_EQ(plain.Run(planes), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    p.blApplyGamma = 1;
    StageHarness gamma(kStageLantoYcc422ToTrueGray, p);
    EXPECT_EQ(gamma.Run(planes), (Bytes{254, 253, 252, 251, 250, 249, 248, 247}));
}

}  // namespace
