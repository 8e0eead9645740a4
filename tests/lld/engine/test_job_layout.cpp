// The job start's arithmetic: flags, thread plan numbers, sizing values, block, page and pipe sizes,
// read buffer and the layout table, each against values worked out by hand.
#include <gtest/gtest.h>

#include <string>

#include "lld/engine/JobLayout.h"

namespace {

// Keeps BytesPerLine in step with the other fields: 2480 pixels of 24 bits give 7440. The product
// is formed in 32 bits, so a test with extreme values sets the field itself. The 300 dpi matter
// where continuous feed turns inches into lines.
ScanParameter Params(uint32_t pixels, int32_t lines, uint8_t bits, uint32_t scanMode = 0)
{
    ScanParameter p{};
    p.PixelNum = pixels;
    p.LineNum = lines;
    p.BitsPerPixel = bits;
    p.ScanMode = scanMode;
    p.BytesPerLine = pixels * bits / 8;
    p.XRes = p.YRes = 300;
    return p;
}

// The flags come from the parameters as the device gets them; the caller's mode and capability 65
// matter only for decode-only. The form is the top byte of ScanMode, so 08000000h is form 8.
// Stop-and-eject needs bit 4 of ExtParam0 set and bit 5 clear: 10h ejects, 30h does not. A skew
// message needs bit 6 without bits 7 and 8: 40h gives it, C0h and 140h do not.
TEST(JobLayoutFlags, ParameterFlagsFollowTheDeviceCopy)
{
    struct Case {
        const char* what;
        uint16_t ctrlMode;
        int32_t lineNum;
        uint32_t ext0;
        uint32_t deviceMode;
        uint32_t callerMode;
        bool cap65;
        // Filled by position in the rows below, so a change in the field order of
        // JobParameterFlags would silently shift the expected values.
        JobParameterFlags want;
    };
    // Fields of want: continuous, variable, multi-feed msg, skew msg, IR/UV, JPEG, decode-only, eject.
    const Case cases[] = {
        {"plain batch: multi-feed is a message, skew an error", 0, 100, 0, 0, 0, false,
         {false, false, true, false, false, false, false, false}},
        {"continuous needs bit 2 without page mode", 4, 100, 0, 0, 0, false,
         {true, false, true, false, false, false, false, false}},
        {"page mode wins over continuous", 5, 100, 0, 0, 0, false, {false, false, true, false, false, false, false, false}},
        {"length -1 is variable", 0, -1, 0, 0, 0, false, {false, true, true, false, false, false, false, false}},
        {"bit 4 makes multi-feed an error and stop-and-eject", 0, 1, 0x10, 0, 0, false,
         {false, false, false, false, false, false, false, true}},
        {"bits 4 and 5: error, no eject", 0, 1, 0x30, 0, 0, false,
         {false, false, false, false, false, false, false, false}},
        {"bit 6 alone makes skew a message", 0, 1, 0x40, 0, 0, false,
         {false, false, true, true, false, false, false, false}},
        {"bit 7 takes the skew message back", 0, 1, 0xC0, 0, 0, false,
         {false, false, true, false, false, false, false, false}},
        {"bit 8 takes the skew message back", 0, 1, 0x140, 0, 0, false,
         {false, false, true, false, false, false, false, false}},
        {"form 8 is IR capture", 0, 1, 0, 0x08000000, 0, false, {false, false, true, false, true, false, false, false}},
        {"form 10 is IR+UV capture", 0, 1, 0, 0x0A000000, 0, false,
         {false, false, true, false, true, false, false, false}},
        {"form 11 is neither", 0, 1, 0, 0x0B000000, 0, false, {false, false, true, false, false, false, false, false}},
        {"form 3 is JPEG; caller JPEG too: no decode-only", 0, 1, 0, 0x03000004, 0x03000004, true,
         {false, false, true, false, false, true, false, false}},
        {"form 6 JPEG for a raw caller with 65: decode-only", 0, 1, 0, 0x06000002, 2, true,
         {false, false, true, false, false, true, true, false}},
        {"decode-only needs capability 65", 0, 1, 0, 0x06000002, 2, false,
         {false, false, true, false, false, true, false, false}},
        {"form 7 is not JPEG transfer", 0, 1, 0, 0x07000000, 0, true,
         {false, false, true, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        // Starts from zero in each round, so a case sets only the four device fields its row
        // names. Comparing field by field lets a failure name the flag that is wrong.
        ScanParameter d{};
        d.CtrlMode = c.ctrlMode;
        d.LineNum = c.lineNum;
        d.ExtParam0 = c.ext0;
        d.ScanMode = c.deviceMode;
        const JobParameterFlags f = ComputeParameterFlags(d, c.callerMode, c.cap65);
        EXPECT_EQ(f.blContinuousFeed, c.want.blContinuousFeed) << c.what;
        EXPECT_EQ(f.blVariableLength, c.want.blVariableLength) << c.what;
        EXPECT_EQ(f.blMultiFeedAsMessage, c.want.blMultiFeedAsMessage) << c.what;
        EXPECT_EQ(f.blSkewAsMessage, c.want.blSkewAsMessage) << c.what;
        EXPECT_EQ(f.blIRUVCapture, c.want.blIRUVCapture) << c.what;
        EXPECT_EQ(f.blJpegTransfer, c.want.blJpegTransfer) << c.what;
        EXPECT_EQ(f.blJpegDecodeOnly, c.want.blJpegDecodeOnly) << c.what;
        EXPECT_EQ(f.blStopAndEject, c.want.blStopAndEject) << c.what;
    }
}

// Modes 0 to 7 are valid and anything above is refused with the flags clear. Modes 4 and 5 have no
// rear side; modes 1 to 3 interleave the sides, 6 alternates by page and 7 by block. At most one
// of these three arrangements is set for a mode.
TEST(JobLayoutFlags, DuplexModesSetTheSideFlags)
{
    struct Case {
        uint32_t mode;
        bool valid, rear, interleaved, pageAlt, blockAlt;
        // -1 means the mode forces no duplex option. Only modes 2 and 3 force one, to 1 and 0, so
        // 0 is a real value here and cannot serve as "none".
        int option;
    };
    const Case cases[] = {
        {0, true, true, false, false, false, -1}, {1, true, true, true, false, false, -1},
        {2, true, true, true, false, false, 1},   {3, true, true, true, false, false, 0},
        {4, true, false, false, false, false, -1}, {5, true, false, false, false, false, -1},
        {6, true, true, false, true, false, -1},  {7, true, true, false, false, true, -1},
        {8, false, false, false, false, false, -1}, {0xFF, false, false, false, false, false, -1},
    };
    for (const Case& c : cases) {
        const DuplexModeFlags f = DuplexFlagsForMode(c.mode);
        EXPECT_EQ(f.valid, c.valid) << c.mode;
        EXPECT_EQ(f.blRearSide, c.rear) << c.mode;
        EXPECT_EQ(f.blInterleaved, c.interleaved) << c.mode;
        EXPECT_EQ(f.blPageAlternate, c.pageAlt) << c.mode;
        EXPECT_EQ(f.blBlockAlternate, c.blockAlt) << c.mode;
        EXPECT_EQ(f.forcedDuplexOption, c.option) << c.mode;
    }
}

// Each flag owns one bit, in the order of the initialiser: the first is 01h, the eighth 80h.
// LayoutForPlan takes this number as its key, so moving a flag would select other pipes and
// threads for the same job.
TEST(JobLayoutFlags, ThreadPlanNumberIsTheBitSet)
{
    EXPECT_EQ(ThreadPlanNumber({}), 0u);
    EXPECT_EQ(ThreadPlanNumber({true, false, false, false, false, false, false, false}), 0x01u);
    EXPECT_EQ(ThreadPlanNumber({false, true, false, false, false, false, false, false}), 0x02u);
    EXPECT_EQ(ThreadPlanNumber({false, false, true, false, false, false, false, false}), 0x04u);
    EXPECT_EQ(ThreadPlanNumber({false, false, false, true, false, false, false, false}), 0x08u);
    EXPECT_EQ(ThreadPlanNumber({false, false, false, false, true, false, false, false}), 0x10u);
    EXPECT_EQ(ThreadPlanNumber({false, false, false, false, false, true, false, false}), 0x20u);
    EXPECT_EQ(ThreadPlanNumber({false, false, false, false, false, false, true, false}), 0x40u);
    EXPECT_EQ(ThreadPlanNumber({false, false, false, false, false, false, false, true}), 0x80u);
    // 1 + 4 + 32 + 128 = 165, a number that also has a row in the layout table below.
    EXPECT_EQ(ThreadPlanNumber({true, false, true, false, false, true, false, true}), 165u);
}

// The limit is the cache size, or 128 MiB when that size is 0, above 512 MiB or set aside by cache
// mode 1. A rear side halves a configured size but leaves the default alone. The threshold lies 1
// MiB below the limit: 4000000h gives 3F00000h. A limit of 1 MiB or less is its own threshold,
// since the subtraction would leave nothing or wrap.
TEST(JobLayoutSizes, PipeSizingValues)
{
    struct Case {
        const char* what;
        bool rear;
        uint8_t cacheMode;
        uint32_t cacheSize;
        uint32_t divider;
        uint64_t limit, threshold;
    };
    const Case cases[] = {
        {"no cache size: 128 MiB", false, 0, 0, 2, 0x8000000, 0x7F00000},
        {"rear side: divider 4, default limit not halved", true, 0, 0, 4, 0x8000000, 0x7F00000},
        {"cache size is the limit", false, 0, 0x4000000, 2, 0x4000000, 0x3F00000},
        {"cache size halved with a rear side", true, 0, 0x4000000, 4, 0x2000000, 0x1F00000},
        {"cache mode 1: default limit", false, 1, 0x4000000, 2, 0x8000000, 0x7F00000},
        {"512 MiB is still taken", false, 0, 0x20000000, 2, 0x20000000, 0x1FF00000},
        {"above 512 MiB: default limit", false, 0, 0x20000001, 2, 0x8000000, 0x7F00000},
        {"limit of 1 MiB is its own threshold", true, 0, 0x200000, 4, 0x100000, 0x100000},
        {"small limit is its own threshold", false, 0, 0x80000, 2, 0x80000, 0x80000},
    };
    for (const Case& c : cases) {
        // The divider depends on the rear side alone, 4 with it and 2 without, while the batch
        // pages stay 2 and 4 in each case.
        const PipeSizingValues v = ComputePipeSizingValues(c.rear, c.cacheMode, c.cacheSize);
        EXPECT_EQ(v.dwPipeMemoryDivider, c.divider) << c.what;
        EXPECT_EQ(v.qwDiskModeHardLimit, c.limit) << c.what;
        EXPECT_EQ(v.qwBatchDisableThreshold, c.threshold) << c.what;
        EXPECT_EQ(v.dwBatchFirstPage, 2u) << c.what;
        EXPECT_EQ(v.dwBatchLastPage, 4u) << c.what;
    }
}

// The device's and the caller's page are sized separately, because the caller may ask for another
// depth than the device delivers. Here 2480 x 3 bytes x 3508 lines = 26099520.
TEST(JobLayoutSizes, PageBytes)
{
    const ScanParameter a4 = Params(2480, 3508, 24);
    PageBytes p = ComputePageBytes(a4, a4, false, false);
    EXPECT_EQ(p.qwPageBytes, 26099520u);
    EXPECT_EQ(p.qwCallerPageBytes, 26099520u);

    // The caller's own size: 8-bit gray of the same window.
    const ScanParameter gray = Params(2480, 3508, 8);
    p = ComputePageBytes(a4, gray, false, false);
    EXPECT_EQ(p.qwCallerPageBytes, 8699840u);

    // IR capture: one more byte a pixel; continuous feed: 14 inches of lines at YRes.
    const ScanParameter ir = Params(100, 50, 24, 0x08000000);
    EXPECT_EQ(ComputePageBytes(ir, ir, false, false).qwPageBytes, 400u * 50);
    // Continuous feed has no page length, so 50 lines are ignored in favour of 300 x 14 = 4200.
    // The caller's size then follows the device's 400 bytes a line, although the caller's
    // parameters are for 8-bit gray.
    p = ComputePageBytes(ir, gray, true, false);
    EXPECT_EQ(p.qwPageBytes, 400u * 300 * 14);
    EXPECT_EQ(p.qwCallerPageBytes, 400u * 300 * 14);

    // Unknown length: 4 MiB for both.
    p = ComputePageBytes(a4, a4, false, true);
    EXPECT_EQ(p.qwPageBytes, 0x400000u);
    EXPECT_EQ(p.qwCallerPageBytes, 0x400000u);

    // 64-bit: a page above 4 GiB does not wrap.
    const ScanParameter huge = Params(60000, 30000, 48);
    EXPECT_EQ(ComputePageBytes(huge, huge, false, false).qwPageBytes, 10800000000ull);

    // Past 64 bits the size stays the largest one, which no pipe takes, instead of wrapping.
    ScanParameter absurd = Params(0xFFFFFFFFu, 0x7FFFFFFF, 255, 0x08000000);
    // The tiny value shows that the size is worked out from pixels, depth and lines. Built on this
    // field it would stay below 2^63 even with the extra IR byte for each pixel, and nothing would
    // saturate.
    absurd.BytesPerLine = 1;
    const PageBytes a = ComputePageBytes(absurd, absurd, false, false);
    EXPECT_EQ(a.qwPageBytes, UINT64_MAX);
    EXPECT_EQ(a.qwCallerPageBytes, UINT64_MAX);
    // UINT64_MAX works as a refusal: it is above the bound of PageTooLarge, so an overflowed size
    // is turned down like an oversized one.
    EXPECT_TRUE(PageTooLarge(a.qwCallerPageBytes, false, false, false, false));
}

// The image block is the largest whole number of line units that fits the transfer block, so that
// no block ends inside a line group: 262144 / 7440 is 35 and a rest, and 35 x 7440 = 260400. If
// not even one unit fits, both blocks grow to the unit, as with 40 x 7440 = 297600.
TEST(JobLayoutSizes, BlockSizes)
{
    struct Case {
        const char* what;
        BlockSizeInput in;
        uint64_t lineUnit, imageBlock, transfer;
    };
    // Sets only what the cases share; the other fields keep the defaults of BlockSizeInput, and
    // each case below changes just the ones it is about.
    auto in = [](uint64_t bpl, uint64_t align = 1) {
        BlockSizeInput b;
        b.qwTransferBlockSize = 262144;
        b.qwLineAlignment = align;
        b.qwBytesPerLine = bpl;
        return b;
    };
    // Form 1 is a packed form. Alignment 3 becomes Lcm(3, 2) = 6 lines, so the unit is 6 x 310 =
    // 1860 bytes and 140 of them make the block of 260400.
    BlockSizeInput packed = in(310, 3);
    packed.dwDeviceScanMode = 0x01000000;
    BlockSizeInput jpeg = in(7440);
    jpeg.dwDeviceScanMode = 0x03000004;
    jpeg.blJpegTransfer = true;
    // This unit replaces the one made from the line length. 262144 is a multiple of 8, so the
    // image block fills the whole transfer block.
    jpeg.qwJpegLineUnit = 8;
    // One side's block holds 16 lines, 119040 bytes. The unit is the pair, 238080, because a block
    // has to carry both sides; a second pair would no longer fit into 262144.
    BlockSizeInput inter = in(7440);
    inter.blInterleaved = true;
    inter.qwDuplexBlockSize = 16 * 7440;
    inter.dwDeviceScanMethod = 4;
    inter.dwDuplexTransferMode = 1;
    // Mode 3 keeps the single line as its unit and takes the block size from the pair. 238080 is
    // already a multiple of 7440, so the Lcm without capability 48 and the plain pair with it come
    // to the same figure.
    BlockSizeInput mode3 = inter;
    mode3.dwDuplexTransferMode = 3;
    BlockSizeInput mode3cap = mode3;
    mode3cap.capability48 = true;
    // Two blocks of 200000 exceed the transfer block of 262144, so the transfer block has to
    // follow the pair up to 400000.
    BlockSizeInput bigPair = in(8000);
    bigPair.blInterleaved = true;
    bigPair.qwDuplexBlockSize = 200000;
    bigPair.dwDeviceScanMethod = 4;
    bigPair.dwDuplexTransferMode = 2;

    const Case cases[] = {
        {"A4 300 dpi 24 bits, alignment 1", in(7440), 7440, 260400, 262144},
        {"alignment 4: whole groups of 4 lines", in(7440, 4), 29760, 238080, 262144},
        {"a line unit above the transfer block raises it", in(7440, 40), 297600, 297600, 297600},
        {"packed forms align to Lcm(alignment, 2) lines", packed, 1860, 260400, 262144},
        {"JPEG takes the model's line unit", jpeg, 8, 262144, 262144},
        {"interleaved: twice the block pair", inter, 238080, 238080, 262144},
        {"mode 3 without 48: Lcm(2 blocks, line)", mode3, 7440, 238080, 262144},
        {"mode 3 with 48: two blocks", mode3cap, 7440, 238080, 262144},
        {"block pair above the transfer block raises it", bigPair, 400000, 400000, 400000},
    };
    // A line unit past 64 bits saturates: the start then refuses the block instead of a wrapped one.
    BlockSizeInput wide = in(0xFFFFFFFFull * 255 / 8, 0xFFFFFFFFull);
    wide.blInterleaved = true;
    wide.qwDuplexBlockSize = 0x7FFFFF;
    EXPECT_EQ(ComputeBlockSizes(wide).qwImageBlockSize, UINT64_MAX);

    for (const Case& c : cases) {
        const BlockSizes b = ComputeBlockSizes(c.in);
        EXPECT_EQ(b.qwLineUnit, c.lineUnit) << c.what;
        EXPECT_EQ(b.qwImageBlockSize, c.imageBlock) << c.what;
        EXPECT_EQ(b.qwTransferBlockSize, c.transfer) << c.what;
    }
}

// The device minimum is the page plus 28 bytes for each whole transfer block and a fixed 578: A4
// holds 99 blocks, so 26099520 + 99 x 28 + 578 = 26102870. The batch maximum is four times that,
// cut to the threshold but not below one page. The rear size is one and a half caller pages,
// 39149280. Sizes beyond 150000000000 are cut to that value.
TEST(JobLayoutSizes, PipeSizes)
{
    struct Case {
        const char* what;
        PipeSizeInput in;
        uint64_t deviceMin, deviceMax, rearPage;
    };
    auto in = [](uint64_t page, uint64_t caller, uint64_t threshold = 0x7F00000) {
        PipeSizeInput p;
        p.qwPageBytes = page;
        p.qwCallerPageBytes = caller;
        p.qwTransferBlockSize = 262144;
        p.qwBatchDisableThreshold = threshold;
        return p;
    };
    PipeSizeInput page = in(26099520, 26099520);
    // Page mode caches no pages, so the maximum is the larger of the device minimum and the rear
    // size instead of four pages.
    page.blPageMode = true;
    PipeSizeInput variable = in(0x400000, 0x400000);
    variable.blVariableLength = true;
    // Both sides share one pipe, so minimum and maximum double. 2 x 104411480 is above the
    // threshold, and the maximum becomes 7F00000h = 133169152.
    PipeSizeInput inter = in(26099520, 26099520);
    inter.blInterleaved = true;

    const Case cases[] = {
        {"A4 simplex batch: four pages", in(26099520, 26099520), 26102870, 104411480, 39149280},
        {"page mode: one page or the rear size", page, 26102870, 39149280, 39149280},
        {"variable length: 4 MiB pages", variable, 4194304 + 16 * 28 + 578, 6291456, 6291456},
        {"interleaved doubles both, the threshold caps", inter, 52205740, 133169152, 39149280},
        {"threshold below 4 pages caps the maximum", in(26099520, 26099520, 0x3F00000), 26102870, 66060288, 39149280},
        {"threshold below one page: the page", in(26099520, 26099520, 0x100000), 26102870, 26102870, 39149280},
        {"above 7FFFFFFFh / 4: one page", in(600000000, 1000), 600064642, 600064642, 1500},
        {"above 150e9: capped", in(200000000000ull, 200000000000ull), 150000000000ull, 150000000000ull,
         150000000000ull},
    };
    for (const Case& c : cases) {
        // The small pipes do not depend on the page: 3 MiB and 5 MiB plus 28 bytes for each
        // transfer block in them, 12 x 28 = 336 and 20 x 28 = 560.
        const PipeSizes s = ComputePipeSizes(c.in);
        EXPECT_EQ(s.qwDeviceMin, c.deviceMin) << c.what;
        EXPECT_EQ(s.qwDeviceMax, c.deviceMax) << c.what;
        EXPECT_EQ(s.qwRearPage, c.rearPage) << c.what;
        EXPECT_EQ(s.qwSmallMin, 3146064u) << c.what;
        EXPECT_EQ(s.qwSmallMax, 5243440u) << c.what;
    }
    EXPECT_EQ(ComputePipeSizes(in(26099520, 26099520)).dwCachePages, 4u);
    EXPECT_EQ(ComputePipeSizes(page).dwCachePages, 0u);
}

// After the size the arguments are continuous feed, rear side, pair mode and variable length. The
// bound itself still passes; one byte more is refused where the length is known, or where it is
// variable with a rear side outside pair mode. It is the same figure at which ComputePipeSizes
// cuts its sizes.
TEST(JobLayoutSizes, PageTooLargeOnlyWhereAPipeMustHoldIt)
{
    const uint64_t big = 150000000001ull;
    EXPECT_TRUE(PageTooLarge(big, false, false, false, false)) << "known length";
    EXPECT_FALSE(PageTooLarge(150000000000ull, false, false, false, false)) << "at the bound";
    EXPECT_FALSE(PageTooLarge(big, true, true, false, false)) << "continuous feed";
    EXPECT_FALSE(PageTooLarge(big, false, false, false, true)) << "variable simplex";
    EXPECT_TRUE(PageTooLarge(big, false, true, false, true)) << "variable with a rear side";
    EXPECT_FALSE(PageTooLarge(big, false, true, true, true)) << "variable pair mode";
}

// The read buffer is the caller's page, or the block size given to the start when that is not 0.
// From 50 MiB on it is cut to whole lines and fixed: 52428800 / 7440 is 7046 and a rest, and 7046
// x 7440 = 52422240.
TEST(JobLayoutSizes, ReadBuffer)
{
    ReadBufferPlan r = PlanReadBuffer(26099520, 0, 7440);
    EXPECT_EQ(r.qwBufferSize, 26099520u);
    EXPECT_FALSE(r.blFixed);
    // The given size is taken as it is, though 65536 is not a multiple of the 7440-byte line.
    r = PlanReadBuffer(26099520, 65536, 7440);
    EXPECT_EQ(r.qwBufferSize, 65536u) << "TLStartScan's block size";
    EXPECT_FALSE(r.blFixed);
    r = PlanReadBuffer(52428799, 0, 7440);
    EXPECT_FALSE(r.blCut) << "just below 50 MiB";
    r = PlanReadBuffer(52428800, 0, 7440);
    EXPECT_TRUE(r.blCut);
    EXPECT_TRUE(r.blFixed);
    EXPECT_EQ(r.qwBufferSize, 52422240u) << "7046 whole lines";
    EXPECT_EQ(r.dwReadBlockSize, 52422240u);
    // 60 MiB ends at the same size as 50 MiB, so the cut goes to the bound and does not scale with
    // the page.
    r = PlanReadBuffer(62914560, 0, 7440);
    EXPECT_EQ(r.qwBufferSize, 52422240u);

    // The fallback rounds the block down to whole caller lines, 37 x 7000 = 259000. The multiple
    // of 16 is taken only when both flags are set, 16 x 16187 = 258992, and is then no longer a
    // whole number of lines. A line longer than the block wins over it, since otherwise the size
    // would be 0.
    EXPECT_EQ(FallbackReadBlockSize(260400, 0x01000000, 7000, false, false), 260400u) << "packed: the block";
    EXPECT_EQ(FallbackReadBlockSize(260400, 0, 7000, false, false), 259000u) << "whole caller lines";
    EXPECT_EQ(FallbackReadBlockSize(260400, 0, 7000, true, true), 258992u) << "and a multiple of 16";
    EXPECT_EQ(FallbackReadBlockSize(260400, 0, 7000, true, false), 259000u);
    EXPECT_EQ(FallbackReadBlockSize(260400, 0, 300000, false, false), 300000u) << "at least one line";
}

// A layout as text: "name:size:slotA>slotB" per pipe, then "|" and the threads.
std::string Describe(const JobLayout& l)
{
    // The three name tables are indexed by the numeric value of their enumerators. They must keep
    // the order of the enums, or the texts would name the wrong slot, size or thread.
    static const char* const kSlots[] = {"FDI", "RDI", "FDO", "RDO", "FEO", "REO", "FMX", "RMX", "SN",
                                         "SIR", "SUV", "FPI", "RPI", "FPO", "RPO", "FR",  "RR",  "-"};
    static const char* const kSizes[] = {"dev", "small", "rear", "small-B"};
    static const char* const kThreads[] = {"Enc", "Proc", "Dec", "IRUV", "DeMux", "IO"};
    std::string s;
    for (uint32_t i = 0; i < l.dwPipeCount; ++i) {
        const PipeSpec& p = l.aPipes[i];
        s += std::string(p.name) + ":" + kSizes[static_cast<int>(p.size)] + ":" + kSlots[static_cast<int>(p.slotA)];
        // A pipe that sits in one slot only prints no arrow, which tells "FDI" from "FDI>FR" in
        // the rows.
        if (p.slotB != PipeSlot::None)
            s += std::string(">") + kSlots[static_cast<int>(p.slotB)];
        s += "; ";
    }
    s += "|";
    for (uint32_t i = 0; i < l.dwThreadCount; ++i)
        s += std::string(" ") + kThreads[static_cast<int>(l.aThreads[i])];
    // The buffer marks come after the threads in a fixed order, so one string comparison covers
    // the whole layout.
    if (l.blSeparatorBuffers)
        s += " +sep";
    if (l.blDecodeBuffer)
        s += " +dec";
    if (l.blEncodeBuffer)
        s += " +enc";
    return s;
}

// The plan number is a sum of bits. In these rows 1 adds the Proc thread, 2 the DeMux thread, 4
// the rear pipes and 16 the IRUV thread with its separator buffers. Bit 8 changes no threads, only
// the size of a rear pipe: plan 4 has "rear" where plan 12 has "dev". Bit 128 leaves out the
// encoder, so 33 runs Enc, Proc and Dec but 161 = 33 + 128 only Proc and Dec.
TEST(JobLayoutTable, EveryPlanOfTheTable)
{
    struct Row {
        uint32_t plan;
        const char* layout;
    };
    // A pipe with two slots links two stages. In plan 1 the IO pipe sits in FDI and FPI and the
    // read pipe in FPO and FR, with the Proc thread between them. Plans 128 and 192 share one
    // layout, as do 132 and 196: with bit 128 set, bit 64 changes nothing.
    const Row rows[] = {
        {0, "Front IO pipe:dev:FDI>FR; | IO"},
        {1, "Front IO pipe:dev:FDI>FPI; Front Read pipe:small:FPO>FR; | Proc IO"},
        {4, "Front IO pipe:dev:FDI>FR; Rear IO pipe:rear:RDI>RR; | IO"},
        {5, "Front IO pipe:dev:FDI>FPI; Front Read pipe:small:FPO>FR; Rear IO pipe:dev:RDI>RPI; "
            "Rear Read pipe:rear:RPO>RR; | Proc IO"},
        {6, "Front IO pipe:dev:FDI; Front Read pipe:small:FMX>FR; Rear Read pipe:rear:RMX>RR; | DeMux IO"},
        {7, "Front IO pipe:dev:FDI; Front DeDuplex output pipe:small:FMX>FPI; Rear DeDuplex output pipe:small:RMX>RPI; "
            "Front Read pipe:small:FPO>FR; Rear Read pipe:rear:RPO>RR; | Proc DeMux IO"},
        {12, "Front IO pipe:dev:FDI>FR; Rear IO pipe:dev:RDI>RR; | IO"},
        {13, "Front IO pipe:dev:FDI>FPI; Front Read pipe:small:FPO>FR; Rear IO pipe:dev:RDI>RPI; "
             "Rear Read pipe:small:RPO>RR; | Proc IO"},
        {14, "Front IO pipe:dev:FDI; Front Read pipe:small:FMX>FR; Rear Read pipe:small:RMX>RR; | DeMux IO"},
        {15, "Front IO pipe:dev:FDI; Front DeDuplex output pipe:small:FMX>FPI; Rear DeDuplex output pipe:small:RMX>RPI; "
             "Front Read pipe:small:FPO>FR; Rear Read pipe:small-B:RPO>RR; | Proc DeMux IO"},
        {16, "Front IO pipe:dev:FDI; Front Read pipe:small:SN>FR; DeIRUV output pipe IR:dev:SIR; "
             "DeIRUV output pipe UV:dev:SUV; | IRUV IO +sep"},
        {17, "Front IO pipe:dev:FDI; Image process input pipe:small:SN>FPI; Front Read pipe:small:FPO>FR; "
             "DeIRUV output pipe IR:dev:SIR; DeIRUV output pipe UV:dev:SUV; | Proc IRUV IO +sep"},
        {33, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO>FPI; Front Jpeg encode input pipe:small:FPO; "
             "Front Read pipe:small:FEO>FR; | Enc Proc Dec IO +dec +enc"},
        {37, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO>FPI; Front Jpeg encode input pipe:small:FPO; "
             "Front Read pipe:small:FEO>FR; Rear IO pipe:dev:RDI; Rear Jpeg decode output pipe:small:RDO>RPI; "
             "Rear Jpeg encode input pipe:small:RPO; Rear Read pipe:small:REO>RR; | Enc Proc Dec IO +dec +enc"},
        {64, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO; Front Read pipe:small:FEO>FR; "
             "| Enc Dec IO +dec +enc"},
        {68, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO; Front Read pipe:small:FEO>FR; "
             "Rear IO pipe:dev:RDI; Rear Jpeg decode output pipe:small:RDO; Rear Read pipe:small:REO>RR; "
             "| Enc Dec IO +dec +enc"},
        {128, "Front IO pipe:dev:FDI; Front Read pipe:small:FDO>FR; | Dec IO +dec"},
        {192, "Front IO pipe:dev:FDI; Front Read pipe:small:FDO>FR; | Dec IO +dec"},
        {132, "Front IO pipe:dev:FDI; Front Read pipe:small:FDO>FR; Rear IO pipe:dev:RDI; Rear Read pipe:small:RDO>RR; "
              "| Dec IO +dec"},
        {196, "Front IO pipe:dev:FDI; Front Read pipe:small:FDO>FR; Rear IO pipe:dev:RDI; Rear Read pipe:small:RDO>RR; "
              "| Dec IO +dec"},
        {161, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO>FPI; Front Read pipe:small:FPO>FR; "
              "| Proc Dec IO +dec"},
        {165, "Front IO pipe:dev:FDI; Front Jpeg decode output pipe:small:FDO>FPI; Front Read pipe:small:FPO>FR; "
              "Rear IO pipe:dev:RDI; Rear Jpeg decode output pipe:small:RDO>RPI; Rear Read pipe:small:RPO>RR; "
              "| Proc Dec IO +dec"},
    };
    for (const Row& r : rows) {
        const JobLayout l = LayoutForPlan(r.plan);
        // Checked first because an invalid layout has no text worth comparing; the plan number
        // then tells which row failed.
        ASSERT_TRUE(l.valid) << r.plan;
        EXPECT_EQ(Describe(l), r.layout) << "plan " << r.plan;
    }
}

// Bits that depend on another one are refused alone: 2, 3 and 8 lack the rear bit 4 that plans 6,
// 7 and 12 have. 20 and 21 join IR/UV with a rear side, and 34, 38, 66 and 130 join the DeMux bit
// with JPEG.
TEST(JobLayoutTable, PlansWithoutALayout)
{
    // IR/UV with a rear side, interleaved JPEG, a pipeline-less JPEG plan with the encode bit only.
    for (uint32_t plan : {2u, 3u, 8u, 20u, 21u, 34u, 38u, 66u, 130u, 32u, 129u, 255u})
        EXPECT_FALSE(LayoutForPlan(plan).valid) << plan;
}

// A decoder alone is enough, as in plan 128; plan 33 has encoder and decoder. Plans 7 and 17 run
// other worker threads, which do not count.
TEST(JobLayoutTable, JpegThreadsAreNamed)
{
    EXPECT_FALSE(LayoutNeedsJpegThread(LayoutForPlan(7)));
    EXPECT_FALSE(LayoutNeedsJpegThread(LayoutForPlan(17)));
    EXPECT_TRUE(LayoutNeedsJpegThread(LayoutForPlan(128)));
    EXPECT_TRUE(LayoutNeedsJpegThread(LayoutForPlan(33)));
}

// Runs the helpers in the order in which their results feed each other: sizing values, page bytes,
// block sizes, then pipe sizes. The other tests give each helper its inputs by hand; this one
// shows that the outputs fit together.
TEST(JobLayoutTable, DoneWhenFigure)
{
    // A4 300 dpi 24-bit simplex batch, line alignment 1, CacheSize 0.
    const ScanParameter a4 = Params(2480, 3508, 24);
    const PipeSizingValues v = ComputePipeSizingValues(false, 0, 0);
    const PageBytes p = ComputePageBytes(a4, a4, false, false);
    BlockSizeInput bi;
    bi.qwTransferBlockSize = 262144;
    // 2480 pixels of 24 bits make the 7440 bytes that lead to the 260400-byte image block.
    bi.qwBytesPerLine = DeviceBytesPerLine(a4);
    const BlockSizes b = ComputeBlockSizes(bi);
    PipeSizeInput pi;
    pi.qwPageBytes = p.qwPageBytes;
    pi.qwCallerPageBytes = p.qwCallerPageBytes;
    pi.qwTransferBlockSize = b.qwTransferBlockSize;
    pi.qwBatchDisableThreshold = v.qwBatchDisableThreshold;
    pi.dwBatchLastPage = v.dwBatchLastPage;
    // Four pages, 104411480 bytes, stay under the threshold of 133169152, so nothing is cut here.
    const PipeSizes s = ComputePipeSizes(pi);
    EXPECT_EQ(b.qwImageBlockSize, 260400u);
    EXPECT_EQ(s.qwDeviceMin, 26102870u);
    EXPECT_EQ(s.qwDeviceMax, 104411480u);
    EXPECT_EQ(ThreadPlanNumber({}), 0u);
    EXPECT_EQ(LayoutForPlan(0).aPipes[0].size, PipeSize::Device);
}

}  // namespace
