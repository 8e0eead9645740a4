// Tests of the stage table: its rows, names and the stage-list dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lld/engine/ImageProcessStageTable.h"

namespace {

// Checks the table that gives each implemented stage its functions and parameter size, the lookup
// of stage names, and the text dump of a stage list. The table is both walked to its end marker
// and searched by id, so a missing, extra or resized row shows. Names are looked up apart from
// rows: ids 1, 24 and 27 have a name but no row. The dump is collected through a callback and
// compared as a whole, order included.
TEST(StageTable, RowsAndParameterSizes)
{
    // An odd size such as 29 or 1053 is possible only for a record packed to 1-byte alignment, so
    // a new field or lost packing changes the number. StageHarness compares the same row sizes
    // with sizeof.
    struct {
        uint32_t id;
        uint32_t size;
    } expected[] = {
        {4, 4},    {5, 29},   {6, 29},   {12, 4},   {13, 5},   {14, 70},  {15, 4},    {16, 1053}, {17, 28},
        {18, 4},   {19, 29},  {20, 29},  {21, 29},  {22, 18},  {23, 16},  {26, 4},    {28, 776},  {29, 1053},
        {30, 261}, {31, 17},  {32, 31},  {33, 8},   {34, 13},  {35, 9},   {0xFFFE, 4},
    };
    size_t rows = 0;
    for (const ImageProcessStageRow* row = ImageProcessStageTable; row->dwStageId != kStageTableEnd; ++row)
        ++rows;
    // The expected ids are distinct and each is looked up below, so an equal count also rules out
    // duplicate and unlisted rows.
    EXPECT_EQ(rows, std::size(expected)) << "one row per implemented stage, ended by FFFFh";
    for (const auto& e : expected) {
        const ImageProcessStageRow* row = FindImageProcessStage(e.id);
        // Stops the test here, because the next checks read through the pointer.
        ASSERT_NE(row, nullptr) << "stage " << e.id;
        EXPECT_EQ(row->dwParamSize, e.size) << "stage " << e.id;
        EXPECT_NE(row->pProcess, nullptr) << "stage " << e.id;
        EXPECT_NE(row->pOutputBound, nullptr) << "stage " << e.id;
    }
}

TEST(StageTable, IdsWithoutRows)
{
    // 0xFFFF is the id of the end marker, which the search must not return as a row.
    for (uint32_t id : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u, 24u, 25u, 27u, 36u, 0xFFFFu, 0x10000u})
        EXPECT_EQ(FindImageProcessStage(id), nullptr) << "stage " << id;
}

TEST(StageTable, Names)
{
    struct {
        uint32_t id;
        const char* name;
    } names[] = {
        {1, "Color 48 to Color 24"},  {4, "Color 24 to Color 48"},    {6, "Color 24 to Gray 8"},
        {16, "K9 YCC to Color 24"},   {18, "UM204 Color Pack"},       {24, "RZ318 Duplex to Face Down"},
        {27, "K9 Shift bug"},         {29, "Lanto YCC422 to C24"},    {32, "KP7100 RGB Cis Pack"},
        {35, "Modify Width"},         {0xFFFE, "No Processing"},
    };
    for (const auto& n : names)
        EXPECT_STREQ(GetImageProcessStageName(n.id), n.name) << "stage " << n.id;
    EXPECT_EQ(GetImageProcessStageName(0), nullptr);
    EXPECT_EQ(GetImageProcessStageName(36), nullptr);
    EXPECT_EQ(GetImageProcessStageName(0xFFFF), nullptr);
}

std::vector<std::string> Dump(uint32_t count, const ImageProcessPlanEntry* list)
{
    std::vector<std::string> lines;
    // Each line is copied into a string inside the callback, so the result does not depend on how
    // long the passed text lives.
    FormatImageProcessStages(count, list, [&](const char* line) { lines.emplace_back(line); });
    return lines;
}

TEST(StageTable, DumpPrintsEachStageWithItsParameters)
{
    StageParamColorToGray gray{2480, 0.212671, 0.71516, 0.072169, 0};
    StageParamScale scale{2544, 0, 2550, 0, {300, 600}, 24, 1};
    StageParamGamma gamma{};
    StageParamModifyWidth width{2480, 2500, 0};
    // Id 99 has no name and no parameters: it prints as "?" and still takes number 3, so the next
    // stage is 4. The gamma stage has a record but prints its title alone.
    const ImageProcessPlanEntry plan[] = {
        {kStageColor24ToGray8, &gray}, {kStageNearestScale, &scale}, {kStageSoftwareGamma, &gamma},
        {99, nullptr},                 {kStageModifyWidth, &width},
    };
    // Weights are rounded to three decimals, 0.212671 to 0.213, and the fraction 300/600 is
    // printed unreduced.
    const std::vector<std::string> expected = {
        "ImageProcess Stage 0 : Color 24 to Gray 8",
        " -> Pixel : 2480",
        " -> CofficientR : 0.213",
        " -> CofficientG : 0.715",
        " -> CofficientB : 0.072",
        " -> ColorFilter : 0",
        "ImageProcess Stage 1 : Nearest Scale",
        " -> dwSrcWidth : 2544",
        " -> dwSrcLength : 0",
        " -> dwDestWidth : 2550",
        " -> dwDestLength : 0",
        " -> dwYRateFraction : 300/600",
        " -> dwBitsPerPixel : 24",
        " -> blYRateMode : 1",
        "ImageProcess Stage 2 : Software gamma",
        "ImageProcess Stage 3 : ?",
        "ImageProcess Stage 4 : Modify Width",
        " -> dwSrcBytesPerLine : 2480",
        " -> dwDstBytesPerLine : 2500",
        " -> bPaddingValue : 0",
    };
    EXPECT_EQ(Dump(5, plan), expected);
    // The count of 3 must not make the dump read entries when the list is null.
    EXPECT_TRUE(Dump(3, nullptr).empty()) << "no list";
}

}  // namespace
