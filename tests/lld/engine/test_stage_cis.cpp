// Tests of the contact-image-sensor unpackers: source positions worked out from the read-out order.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "tests/lld/engine/test_stage_harness.h"

namespace {

// A line whose byte at position x is x mod 251, so that every output byte names its source.
Bytes PositionLine(size_t bytes)
{
    Bytes line(bytes);
    for (size_t x = 0; x < bytes; ++x)
        line[x] = static_cast<uint8_t>(x % 251);
    return line;
}

TEST(StageLantoCisPack, SegmentsInterleavedPixelByPixel)
{
    // 300 dpi: segments of 860 pixels, pixel k of segment s at position 3k + s of a 2580-byte line.
    // Entries 858 and 859 are segment 0's last pixels (2574, 2577), 860 and 861 segment 1's first (1, 4).
    struct {
        const char* fault;
        StageParamLantoCis param;
        Bytes out;
    } cases[] = {
        {"segment boundary", {300, 1, 858, 4, 0}, {2574 % 251, 2577 % 251, 1, 4}},
        {"reversed table: entry e is entry 2579 - e", {300, 1, 858, 4, 1}, {5, 2, 2578 % 251, 2575 % 251}},
        {"first pixels", {300, 1, 0, 3, 0}, {0, 3, 6}},
    };
    for (const auto& c : cases) {
        StageHarness stage(kStageLantoCisPack, c.param);
        EXPECT_EQ(stage.Run(PositionLine(2580)), c.out) << c.fault;
    }
}

TEST(StageLantoCisPack, MultiBytePixelsAndResolution)
{
    // 600 dpi: segments of 1720 pixels. Two-byte pixels keep their byte order, also reversed.
    StageHarness stage(kStageLantoCisPack, StageParamLantoCis{600, 2, 1719, 2, 0});
    const Bytes line = PositionLine(3 * 1720 * 2);
    // Entry 1719 is segment 0's pixel 1719 (position 5157, bytes 10314, 10315); entry 1720 is
    // segment 1's pixel 0 (position 1, bytes 2 and 3).
    EXPECT_EQ(stage.Run(line), (Bytes{10314 % 251, 10315 % 251, 2, 3}));
    StageHarness reversed(kStageLantoCisPack, StageParamLantoCis{600, 2, 0, 1, 1});
    // Reversed entry 0 is the last pixel: segment 2's pixel 1719, position 5159, bytes 10318, 10319.
    EXPECT_EQ(reversed.Run(line), (Bytes{10318 % 251, 10319 % 251}));
}

TEST(StageLantoCisPack, RefusesAWindowBeyondTheTable)
{
    for (const StageParamLantoCis& p : {StageParamLantoCis{300, 1, 2000, 581, 0}, StageParamLantoCis{300, 0, 0, 1, 0},
                                        StageParamLantoCis{300, 1, 0xFFFFFFFFu, 2, 0}}) {
        StageHarness stage(kStageLantoCisPack, p);
        EXPECT_EQ(stage.Error(), TL_ERR_INVALID) << p.dwLeft << " + " << p.dwPixels;
    }
}

StageParamRgbCis Rgb(uint32_t perSection, uint32_t bytes, uint32_t left, uint32_t pixels)
{
    StageParamRgbCis p{};
    p.dwPixelsPerSection = perSection;
    p.dwBytesPerPixel = bytes;
    p.dwLeft = left;
    p.dwPixels = pixels;
    p.blNotReorderSection = 1;
    p.blNotCutUnUsedPixels = 1;
    return p;
}

TEST(StageRgbCisPack, CaseTable)
{
    // Two pixels per section: pixel k of section s at 4k + s, so the plain table is 0 4 1 5 2 6 3 7.
    StageParamRgbCis cut = Rgb(2, 1, 0, 8);
    cut.blNotCutUnUsedPixels = 0;
    cut.bCutSection[0][0] = 1;  // section 0 keeps pixel 1 only
    cut.bCutSection[3][1] = 1;  // section 3 keeps pixel 0 only
    cut.blNotReorderSection = 0;
    const uint8_t order[4] = {3, 2, 1, 0};
    std::memcpy(cut.bSectionOrder, order, 4);
    StageParamRgbCis reversed = cut;
    reversed.blReverse = 1;
    StageParamRgbCis unordered = Rgb(2, 1, 0, 8);
    unordered.blNotReorderSection = 0;
    const uint8_t same[4] = {0, 0, 3, 3};
    std::memcpy(unordered.bSectionOrder, same, 4);

    struct {
        const char* fault;
        StageParamRgbCis param;
        Bytes out;
    } cases[] = {
        {"plain order", Rgb(2, 1, 0, 8), {10, 14, 11, 15, 12, 16, 13, 17}},
        {"entries beyond the table are FFh", Rgb(2, 1, 6, 4), {13, 17, 0xFF, 0xFF}},
        {"a line starting beyond the table is all FFh", Rgb(2, 1, 9, 2), {0xFF, 0xFF}},
        {"cut and reordered sections: 3 2 6 1 5 4", cut, {13, 12, 16, 11, 15, 14, 0xFF, 0xFF}},
        {"reversed in pixels", reversed, {14, 15, 11, 16, 12, 13, 0xFF, 0xFF}},
        {"an order may repeat sections", unordered, {10, 14, 10, 14, 13, 17, 13, 17}},
    };
    const Bytes line = {10, 11, 12, 13, 14, 15, 16, 17};
    for (const auto& c : cases) {
        StageHarness stage(kStageRgbCisPack, c.param);
        EXPECT_EQ(stage.Run(line), c.out) << c.fault;
    }
}

TEST(StageRgbCisPack, ChannelPlanes)
{
    // Two bytes per pixel: plane 1 follows plane 0 (8 bytes each); pixel bytes are (4k + s, 8 + 4k + s).
    StageHarness stage(kStageRgbCisPack, Rgb(2, 2, 1, 2));
    const Bytes line = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105, 106, 107};
    EXPECT_EQ(stage.Run(Join({line, line})), (Bytes{4, 104, 1, 101, 4, 104, 1, 101}));
}

TEST(StageRgbCisPack, RefusesSectionsThatDoNotExist)
{
    StageParamRgbCis p = Rgb(2, 1, 0, 8);
    p.blNotReorderSection = 0;
    p.bSectionOrder[2] = 4;
    StageHarness stage(kStageRgbCisPack, p);
    EXPECT_EQ(stage.Error(), TL_ERR_INVALID);
    StageHarness zero(kStageRgbCisPack, Rgb(0, 1, 0, 8));
    EXPECT_EQ(zero.Error(), TL_ERR_INVALID);
}

}  // namespace
