// Tests of the stage pipeline with plans written out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/ImageProcessPipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds hand-written plans to ImageProcessPipeline and compares the output bytes with values
// worked out by hand. A test fills parameter records, lists them in plan entries and gives the
// plan to Build. Start then begins a page, and Run sends one block through the stages in plan
// order. Run hands back a pointer and a size instead of filling a caller's buffer, so RunBlock
// copies the result before the next run can change it. Refusals show as false plus GetError,
// except that an unknown stage id makes Build throw the status.
Bytes RunBlock(ImageProcessPipeline& pipeline, const Bytes& input)
{
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(pipeline.Run(input.data(), static_cast<uint32_t>(input.size()), &out, &size));
    return out == nullptr ? Bytes{} : Bytes(out, out + size);
}

TEST(Pipeline, WithoutStagesTheInputComesBackUnchanged)
{
    const Bytes block = {1, 2, 3};
    ImageProcessPipeline unbuilt;
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    // With no stages Run hands back the caller's own pointer, so the result is valid only as long
    // as the input block is.
    EXPECT_TRUE(unbuilt.Run(block.data(), 3, &out, &size));
    EXPECT_EQ(out, block.data());
    EXPECT_EQ(size, 3u);

    ImageProcessPipeline empty;
    // A null list is accepted here because the count is 0; RefusedPlans checks that a count of 2
    // without a list fails.
    EXPECT_TRUE(empty.Build(0, nullptr));
    EXPECT_TRUE(empty.Start());
    EXPECT_TRUE(empty.Run(block.data(), 3, &out, &size));
    EXPECT_EQ(out, block.data());
    EXPECT_EQ(size, 3u);
}

TEST(Pipeline, UnknownStageIdThrowsInvalid)
{
    StageParamPixel pixel{2};
    // The first entry is valid, so the throw can only come from id 27.
    const ImageProcessPlanEntry plan[] = {{kStageNoProcessing, &pixel}, {27, &pixel}};
    ImageProcessPipeline pipeline;
    try {
        pipeline.Build(2, plan);
        ADD_FAILURE() << "Build must throw for id 27";
    } catch (int32_t status) {
        EXPECT_EQ(status, TL_ERR_INVALID);
    }
    EXPECT_EQ(pipeline.GetError(), TL_ERR_INVALID) << "the error is set before the throw";
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    const uint8_t block[2] = {1, 2};
    EXPECT_FALSE(pipeline.Run(block, 2, &out, &size));
}

TEST(Pipeline, RefusedPlans)
{
    StageParamPixel pixel{2};
    StageParamMirror noPixels{0, 1};
    // One entry more than the bound, each valid by itself, so only the count can cause the
    // refusal.
    std::vector<ImageProcessPlanEntry> tooMany(kMaxPipelineStages + 1, {kStageNoProcessing, &pixel});
    const ImageProcessPlanEntry nullParam[] = {{kStageNoProcessing, nullptr}};
    // The bad stage comes second, which shows that one refused init fails the whole Build even
    // after a good stage.
    const ImageProcessPlanEntry badInit[] = {{kStageNoProcessing, &pixel}, {kStageHorizontalMirror, &noPixels}};
    struct {
        const char* fault;
        uint32_t count;
        const ImageProcessPlanEntry* list;
    } cases[] = {
        {"more stages than the bound", static_cast<uint32_t>(tooMany.size()), tooMany.data()},
        {"a count without a list", 2, nullptr},
        {"a stage without its parameter record", 1, nullParam},
        {"an init that refuses its parameters", 2, badInit},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh pipeline, because an error stays set and would hide whether the
        // next plan was refused for its own fault.
        ImageProcessPipeline pipeline;
        EXPECT_FALSE(pipeline.Build(c.count, c.list)) << c.fault;
        EXPECT_EQ(pipeline.GetError(), TL_ERR_INVALID) << c.fault;
        EXPECT_FALSE(pipeline.Start()) << c.fault;
    }
}

TEST(Pipeline, StagesRunInPlanOrder)
{
    // Lines of 3 bytes widened to 4 with 0, then mirrored, then copied.
    StageParamModifyWidth width{3, 4, 0};
    // The mirror works on lines of 4, the width that the stage before it puts out, not on the 3 of
    // the input.
    StageParamMirror mirror{4, 1};
    StageParamPixel copy{4};
    const ImageProcessPlanEntry plan[] = {
        {kStageModifyWidth, &width}, {kStageHorizontalMirror, &mirror}, {kStageNoProcessing, &copy}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(3, plan));
    ASSERT_TRUE(pipeline.Start());
    EXPECT_EQ(pipeline.GetStageCount(), 3u);
    EXPECT_EQ(RunBlock(pipeline, {1, 2, 3, 4, 5, 6}), (Bytes{0, 3, 2, 1, 0, 6, 5, 4}));

    uint32_t size = 0;
    const uint8_t* out = nullptr;
    ASSERT_TRUE(pipeline.GetStageOutput(0, &size, &out));
    EXPECT_EQ(Bytes(out, out + size), (Bytes{1, 2, 3, 0, 4, 5, 6, 0})) << "stage 0 keeps its own output";
    // Valid indexes are 0 to 2. An index past the end must also clear size and out, which still
    // hold stage 0's values from the call above.
    EXPECT_FALSE(pipeline.GetStageOutput(3, &size, &out));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(Pipeline, RearPlanOfScaleAndUnpack)
{
    // 4 colour pixels to 6 (map 0 1 1 2 3 3), then planes; source pixel c is (c, 10 + c, 20 + c).
    StageParamScale scale{4, 1, 6, 1, {0, 0}, 24, 0};
    // The unpack stage counts the 6 pixels that leave the scaler, not the 4 of the source.
    StageParamPixel unpack{6};
    const ImageProcessPlanEntry plan[] = {{kStageNearestScale, &scale}, {kStageBackgroundColorUnpack, &unpack}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(2, plan));
    ASSERT_TRUE(pipeline.Start());
    // Output pixel x takes the source pixel nearest to x * 4 / 6: x = 1 gives 0.67 and so pixel 1,
    // x = 4 gives 2.67 and so pixel 3. The 18 interleaved bytes then become three planes of 6.
    EXPECT_EQ(RunBlock(pipeline, {0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}),
              (Bytes{0, 1, 1, 2, 3, 3, 10, 11, 11, 12, 13, 13, 20, 21, 21, 22, 23, 23}));
}

TEST(Pipeline, ParameterRecordsAreCopiedAtBuild)
{
    StageParamModifyWidth width{2, 3, 7};
    const ImageProcessPlanEntry plan[] = {{kStageModifyWidth, &width}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(1, plan));
    // Changing the record after Build must have no effect: the line of 2 is still widened to 3
    // with padding 7. Callers may therefore build plans from local records.
    width.dwDstBytesPerLine = 1;
    width.bPaddingValue = 9;
    EXPECT_EQ(RunBlock(pipeline, {1, 2}), (Bytes{1, 2, 7}));
}

TEST(Pipeline, AFailingStageStopsTheRunAndKeepsTheFirstError)
{
    StageParamPixel pack{2};
    StageParamPixel copy{2};
    const ImageProcessPlanEntry plan[] = {{kStageNoProcessing, &copy}, {kStageColorPack, &pack}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(2, plan));
    const uint8_t partial[5] = {1, 2, 3, 4, 5};
    // Both results start out non-empty, so the checks below prove that a failed Run clears them.
    const uint8_t* out = partial;
    uint32_t size = 99;
    EXPECT_FALSE(pipeline.Run(partial, 5, &out, &size)) << "5 bytes are no whole line of 6";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(pipeline.GetError(), TL_ERR_INVALID);
    EXPECT_FALSE(pipeline.GetStageOutput(1, &size, &out)) << "the failed stage has no output";
    // The copy stage accepted the 5 bytes before the pack stage refused them, so its output can
    // still be read.
    EXPECT_TRUE(pipeline.GetStageOutput(0, &size, &out));
    // Two pixels in three planes make 6 bytes, a whole line for the pack stage, so only the
    // earlier error can refuse this block.
    const uint8_t line[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(pipeline.Run(line, 6, &out, &size)) << "a failed pipeline stays failed";
    EXPECT_FALSE(pipeline.Start());
}

TEST(Pipeline, NullInputWithASizeIsRefused)
{
    ImageProcessPipeline pipeline;
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(pipeline.Run(nullptr, 4, &out, &size));
    EXPECT_EQ(pipeline.GetError(), TL_ERR_INVALID);
}

TEST(Pipeline, StartBeginsEveryStageOnANewPage)
{
    // Halftone row 0 of matrix 0 at 130 gives 01110000; the third line (row 2: 53 19 26 90 194 228
    // 221 151) gives 00001111.
    StageParamHalftone halftone{};
    halftone.Pixel = 8;
    const ImageProcessPlanEntry plan[] = {{kStageGray8ToHalftone, &halftone}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(1, plan));
    ASSERT_TRUE(pipeline.Start());
    // 16 pixels are two lines of 8, so this run uses up matrix rows 0 and 1, and only the first
    // line's byte is checked.
    EXPECT_EQ(RunBlock(pipeline, Bytes(16, 130)).at(0), 0x70);
    // The row position carries over from one Run to the next, so this block gets row 2. A bit is 1
    // where the threshold is above 130: 53 19 26 90 give 0000, and 194 228 221 151 give 1111.
    EXPECT_EQ(RunBlock(pipeline, Bytes(8, 130)), Bytes{0x0F});
    ASSERT_TRUE(pipeline.Start());
    EXPECT_EQ(RunBlock(pipeline, Bytes(8, 130)), Bytes{0x70});
}

TEST(Pipeline, OutputsAreReservedOnceAtBuild)
{
    // Gray 8 to 16 doubles the block; the scaler adds at most one line per block.
    StageParamPixel doubling{100};
    // Set to 100 pixels of 8 bits, the scaler reads each doubled line of 200 bytes as two lines,
    // so a block of 50 lines reaches it as 100.
    StageParamScale scale{100, 3, 100, 4, {0, 0}, 8, 0};
    StageParamPadding padding{100, 10, 6, 0};
    const ImageProcessPlanEntry plan[] = {
        {kStageGray8ToGray16, &doubling}, {kStageNearestScale, &scale}, {kStageLeftRightPadding, &padding}};
    constexpr uint32_t kMaxBlock = 50 * 100;
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(3, plan, kMaxBlock));
    ASSERT_TRUE(pipeline.Start());
    std::vector<const uint8_t*> reserved;
    // The pointers are noted before the first Run, so the buffers must come from Build and not
    // from a block.
    for (uint32_t i = 0; i < 3; ++i) {
        const ImageProcessStage* stage = pipeline.GetStage(i);
        ASSERT_NE(stage, nullptr);
        EXPECT_NE(stage->pOutput, nullptr) << "stage " << i << " reserved at build";
        EXPECT_EQ(stage->dwCpuFlags, pipeline.GetCpuFlags());
        reserved.push_back(stage->pOutput);
    }
    EXPECT_EQ(pipeline.GetStage(0)->dwOutputCapacity, 2u * kMaxBlock + 32);
    // Full and small blocks alternate, and the 3 to 4 line ratio leaves a remainder on some of
    // them, so the output size varies while the buffers must stay where they are.
    for (uint32_t lines : {50u, 1u, 49u, 50u, 7u, 50u}) {
        const Bytes block(lines * 100, static_cast<uint8_t>(lines));
        const Bytes out = RunBlock(pipeline, block);
        // Each output line is 100 + 10 + 6 = 116 bytes, and a block must yield whole lines only.
        EXPECT_EQ(out.size() % 116, 0u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(pipeline.GetStage(i)->pOutput, reserved[i]) << "stage " << i << " reallocated at " << lines;
    }
}

TEST(Pipeline, ABlockAboveTheReservationStillRuns)
{
    StageParamPixel copy{1};
    const ImageProcessPlanEntry plan[] = {{kStageNoProcessing, &copy}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(1, plan, 4));
    // The 37 bytes exceed the announced 4 even with the 32 spare bytes that the test above finds
    // in a stage's capacity.
    const Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                         26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
    EXPECT_EQ(RunBlock(pipeline, block), block);
}

TEST(Pipeline, RebuildReplacesTheStages)
{
    StageParamPixel copy{1};
    StageParamMirror mirror{2, 1};
    const ImageProcessPlanEntry first[] = {{kStageNoProcessing, &copy}};
    const ImageProcessPlanEntry second[] = {{kStageHorizontalMirror, &mirror}};
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(1, first));
    EXPECT_EQ(RunBlock(pipeline, {1, 2}), (Bytes{1, 2}));
    ASSERT_TRUE(pipeline.Build(1, second));
    // Both plans have one stage, so {1, 2} here would mean that the first plan still runs.
    EXPECT_EQ(RunBlock(pipeline, {1, 2}), (Bytes{2, 1}));
}

TEST(Pipeline, ProcessorFeatures)
{
    // Only features that belong to the x86-64 baseline are checked, so the result does not depend
    // on the machine that runs the test.
    const uint32_t flags = DetectImageProcessCpuFlags();
    EXPECT_NE(flags & kCpuSse2, 0u) << "every x86-64 processor has SSE2";
    EXPECT_NE(flags & kCpuSse, 0u);
    EXPECT_NE(flags & kCpuMmx, 0u);
}

}  // namespace
