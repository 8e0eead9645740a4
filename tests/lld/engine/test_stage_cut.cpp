// Tests of the cut and line-difference stages over pages cut into blocks.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

// Runs small pages through the cut stage and the line-difference stage and compares the output
// bytes with values worked out by hand. A test fills a parameter record and builds a StageHarness,
// which runs init and starts the first page; the test then calls Run for each block, while the
// refusal tests only read Error(). The stages carry state from one Run to the next, so the order
// of the calls matters, and Start begins a new page. Input bytes encode their line or position, so
// an output byte shows where it came from.
StageParamCut Cut(uint8_t color, uint8_t delay, uint32_t pixel, uint32_t left, uint32_t right, uint32_t top)
{
    StageParamCut p{};
    p.blColor = color;
    p.blDelayCutTop = delay;
    p.Pixel = pixel;
    p.dwCutLeft = left;
    p.dwCutRight = right;
    p.dwCutTop = top;
    return p;
}

// Lines of one byte whose value is the line number.
Bytes Lines(uint32_t first, uint32_t count)
{
    Bytes block;
    for (uint32_t y = 0; y < count; ++y)
        block.push_back(static_cast<uint8_t>(first + y));
    return block;
}

TEST(StageCutImage, CutsLeftAndRightOfEveryLine)
{
    StageHarness gray(kStageCutImage, Cut(0, 0, 5, 1, 2, 0));
    // Two lines of 5 pixels each keep 5 - 1 - 2 = 2 pixels.
    EXPECT_EQ(gray.Run({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (Bytes{2, 3, 7, 8}));
    StageHarness color(kStageCutImage, Cut(1, 0, 3, 1, 1, 0));
    EXPECT_EQ(color.Run({1, 2, 3, 4, 5, 6, 7, 8, 9}), (Bytes{4, 5, 6})) << "cuts count pixels of 3 bytes";
}

TEST(StageCutImage, TopLinesOfThePageAreDropped)
{
    StageHarness stage(kStageCutImage, Cut(0, 0, 1, 0, 0, 3));
    EXPECT_EQ(stage.Run(Lines(0, 2)), Bytes{}) << "lines 0 and 1";
    // The first block used up two of the three lines to drop, so only one goes here. Run also
    // returns nothing after an error, and the error would stick, so this output proves that the
    // empty result before was a normal one.
    EXPECT_EQ(stage.Run(Lines(2, 3)), (Bytes{3, 4})) << "line 2 is the last dropped";
    stage.Start();
    EXPECT_EQ(stage.Run(Lines(10, 4)), Bytes{13}) << "a new page drops its own top";
}

TEST(StageCutImage, DelayedTopCutKeepsThePageStartAndDropsItsEnd)
{
    // 100 lines in blocks of 7 with a delay of 10: 90 lines, equal to the first 90 input lines.
    StageHarness stage(kStageCutImage, Cut(0, 1, 1, 0, 0, 10));
    Bytes out;
    for (uint32_t first = 0; first < 100; first += 7) {
        // The last block has 2 lines, as 14 x 7 = 98. Joining the parts keeps the check
        // independent of how many lines each block yields.
        const Bytes part = stage.Run(Lines(first, std::min(7u, 100 - first)));
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(out, Lines(0, 90));
    stage.Start();
    EXPECT_EQ(stage.Run(Lines(200, 11)), Bytes{200}) << "a new page starts with an empty ring";
}

TEST(StageCutImage, RefusesCutsThatLeaveNothing)
{
    // The cuts take the whole width in the first case. In the second, 0xFFFFFFFF + 2 wraps to 1 in
    // 32 bits and would seem to fit into 4 pixels. The third has no width at all.
    for (const StageParamCut& p : {Cut(0, 0, 4, 2, 2, 0), Cut(0, 0, 4, 0xFFFFFFFFu, 2, 0), Cut(0, 0, 0, 0, 0, 0)}) {
        StageHarness stage(kStageCutImage, p);
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << p.Pixel << " pixels less " << p.dwCutLeft << " and " << p.dwCutRight;
    }
}

// Lines of one RGB pixel: (y, 100 + y, 200 + y).
Bytes RgbLines(uint32_t first, uint32_t count)
{
    Bytes block;
    for (uint32_t y = first; y < first + count; ++y) {
        block.push_back(static_cast<uint8_t>(y));
        block.push_back(static_cast<uint8_t>(100 + y));
        block.push_back(static_cast<uint8_t>(200 + y));
    }
    return block;
}

TEST(StageLineDifference, AlignsChannelsReadOnDifferentLines)
{
    // Skips (0, 4, 8): nothing for 8 lines; then red comes 8 lines late and green 4, so line k of
    // the output holds (k, 104 + k, 208 + k).
    StageParamLineDifference p{1, {0, 4, 8}};
    StageHarness stage(kStageLineDifference, p);
    EXPECT_EQ(stage.Run(RgbLines(0, 5)), Bytes{});
    EXPECT_EQ(stage.Run(RgbLines(5, 3)), Bytes{}) << "line 7 is the last without output";
    EXPECT_EQ(stage.Run(RgbLines(8, 3)), (Bytes{0, 104, 208, 1, 105, 209, 2, 106, 210}));
    stage.Start();
    EXPECT_EQ(stage.Run(RgbLines(0, 9)), (Bytes{0, 104, 208})) << "a new page waits again";
}

TEST(StageLineDifference, CaseTable)
{
    struct {
        const char* fault;
        StageParamLineDifference param;
        uint32_t lines;
        Bytes out;
    } cases[] = {
        {"no skips pass lines through", {1, {0, 0, 0}}, 2, {0, 100, 200, 1, 101, 201}},
        {"equal skips drop the first lines only", {1, {2, 2, 2}}, 4, {2, 102, 202, 3, 103, 203}},
        {"green and blue wait for the red read two lines later", {1, {2, 0, 0}}, 4, {2, 100, 200, 3, 101, 201}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageLineDifference, c.param);
        EXPECT_EQ(stage.Run(RgbLines(0, c.lines)), c.out) << c.fault;
    }
}

TEST(StageLineDifference, TwoPixelLines)
{
    // Skips (0, 1, 0): red and blue wait one line in their rings, green passes.
    StageParamLineDifference p{2, {0, 1, 0}};
    StageHarness stage(kStageLineDifference, p);
    // Three lines of 6 bytes, with the line number in the tens. The first output line takes its
    // greens, 12 and 15, from the second line, and the third line gives only greens.
    const Bytes in = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26};
    EXPECT_EQ(stage.Run(in), (Bytes{1, 12, 3, 4, 15, 6, 11, 22, 13, 14, 25, 16}));
}

TEST(StageLineDifference, RefusesRingsBeyondTheLimit)
{
    // Red and green would each wait 100000 lines of 65536 bytes, 6553600000 bytes per channel,
    // which is more than 32 bits can count.
    StageParamLineDifference p{65536, {0, 0, 100000}};
    StageHarness stage(kStageLineDifference, p);
    EXPECT_EQ(stage.Error(), TL_ERR_INVALID);
}

}  // namespace
