// The background reference on a scripted transport: which reads go out (sizes, sides, transfer
// modes), when a read is skipped or repeated, what the background plans make of the lines, and the
// padding colours from the lines or from the gamma tables, all against values worked out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/engine/Background.h"
#include "platform/registry/Registry.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/test_engine_device.h"

namespace {

using enginetest::Bytes;
using enginetest::ExpectTyped;
using enginetest::kReadOp;
using enginetest::ScriptedDevice;

// Each read that a test checks with ExpectTyped carries this type, whichever side it brings; front
// and rear differ only in the order of the reads or of the bytes within one read.
constexpr uint16_t kBackgroundType = 0x009B;
// With this capability the device sends lines of the caller's width, so a script can hold exactly
// the caller's pixels. The first scaling case leaves it out to get a line wider than the caller's.
constexpr uint8_t kAtWindowWidth = 19;
// Swaps the two bilevel padding colours: a white level of 220 gives FFh with it and 0 without it.
constexpr uint8_t kInvertedBilevel = 59;

// Pixel bounds of 1 for every raw image type, so that the window width is the read width.
devtest::InquiryPage Inquiry(uint32_t widestScan300 = 2550)
{
    devtest::InquiryPage page;
    // Only the raw types get a bound of 1 here. The JPEG bound is not among these bytes, so the
    // 48-bit JPEG case below still reads a multiple of 16 pixels.
    for (size_t offset = 70; offset <= 75; ++offset)
        page.Set(offset, 1);
    // The width is in 1/300 inch and stored high byte first: 2550 becomes 00h, 09h, F6h, which is
    // 8.5 inches.
    page.SetBytes(24, {static_cast<uint8_t>(widestScan300 >> 16), static_cast<uint8_t>(widestScan300 >> 8),
                       static_cast<uint8_t>(widestScan300)});
    return page;
}

// Builds one parameter set from the values the tests vary. In these tests method 1 scans one side,
// 4 scans both sides, and 5 is a caller who wants the rear only.
ScanParameter Caller(uint32_t scanMode, uint8_t bits, uint32_t pixels, uint16_t method, uint8_t lines)
{
    // Zeroing first leaves every field not named below at 0, among them ColorFilter, so a case
    // that needs a filter must set it afterwards.
    ScanParameter p{};
    p.Version = 200;
    p.XRes = p.YRes = 300;
    p.Width = static_cast<int32_t>(pixels);
    p.Length = 100;
    p.PixelNum = pixels;
    p.LineNum = 100;
    p.BitsPerPixel = bits;
    // The bits count the whole pixel, not one channel: 4 pixels of 24 bits make 12 bytes, 8 pixels
    // of 1 bit make 1. The division drops a remainder, so bilevel widths should be multiples of 8.
    p.BytesPerLine = pixels * bits / 8;
    p.ScanMode = scanMode;
    p.ScanMethod = method;
    // Sets the height of the background read independently of LineNum: with 2 here, eight gray
    // pixels make a read of 16 bytes although the image has 100 lines.
    p.byBackgroundLines = lines;
    return p;
}

// A model whose duplex block the test chooses (the base model reports none).
class BlockScanner : public devtest::TestScanner {
public:
    using TestScanner::TestScanner;
    // Transfer mode 1 needs a valid block size to cut its single read into front and rear pieces.
    // With one line per block and 12 bytes per line, a 48-byte read is front, rear, front, rear.
    void GetDuplexBlockSize(bool* valid, uint32_t* lines) const override
    {
        *valid = true;
        *lines = dwDuplexBlockSize;
    }
};

// Copies one side's background out of the context. A side without a part gives an empty result, so
// a comparison with expected bytes fails cleanly instead of reading through a null pointer.
Bytes Part(const DeviceContext& context, bool rear)
{
    const uint8_t* part = rear ? context.pBackgroundRear : context.pBackgroundBuffer.get();
    if (part == nullptr)
        return {};
    // Both sides share one size, so the same count serves the front and the rear part.
    return Bytes(part, part + context.qwBackgroundSideSize);
}

Bytes Colour(const DeviceContext& context, bool rear)
{
    // Three bytes are copied in every mode. Gray uses only the first and the tests expect the
    // other two to be 0, so a stray write there is caught too.
    const uint8_t* c = BackgroundColor(context, rear);
    return Bytes(c, c + 3);
}

// The first argument is taken by value and extended, so the shared pixel constants stay unchanged
// when they are passed in.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two gray lines of eight pixels; the middle halves (pixels 2-5) of line 0 sum to 100.
const Bytes kGrayLines = {0, 0, 10, 20, 30, 40, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};

// Four colour pixels per side, interleaved as the device sends them. The planes' middle halves
// (pixels 1 and 2): front R (100 + 200) / 2 = 150, G 160, B 170; rear R 60, G 70, B 80.
const Bytes kFrontPixels = {10, 20, 30, 100, 110, 120, 200, 210, 220, 5, 5, 5};
// No sample of the two middle pixels matches one of the front side's, so swapped sides change both
// the parts and the colours.
const Bytes kRearPixels = {1, 2, 3, 40, 50, 60, 80, 90, 100, 9, 9, 9};
// Byte p of plane c is byte 3p + c of the pixels: plane 0 takes bytes 0, 3, 6 and 9, which are 10,
// 100, 200 and 5.
const Bytes kFrontPlanes = {10, 100, 200, 5, 20, 110, 210, 5, 30, 120, 220, 5};
// The mean of each plane's bytes 1 and 2 is the rear colour, for example (40 + 80) / 2 = 60 for
// red.
const Bytes kRearPlanes = {1, 40, 80, 9, 2, 50, 90, 9, 3, 60, 100, 9};

TEST(ReadBackground, GraySimplexReadsOnceAndGivesTheMiddleMean)
{
    ScriptedDevice device({kAtWindowWidth}, Inquiry());
    device.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 1, 2));
    device.io->script = {{TL_OK, 0, kGrayLines}};
    EXPECT_EQ(ReadBackground(device.context), TL_OK);
    ASSERT_EQ(device.io->exchanges.size(), 1u);
    ExpectTyped(device.io->exchanges[0], kReadOp, kBackgroundType, 16, "two lines of eight pixels");
    EXPECT_EQ(Part(device.context, false), kGrayLines) << "no plan: the lines as read";
    EXPECT_EQ(device.context.pBackgroundRear, nullptr) << "a simplex scan has no rear part";
    EXPECT_EQ(GetBackgroundColor(device.context), TL_OK);
    EXPECT_EQ(Colour(device.context, false), (Bytes{25, 0, 0})) << "100 / 4 bytes in the gray byte";
    // The context keeps the resolution, scan mode, method and background lines of the read, in
    // this order. The next test shows that a change of resolution, lines or method makes
    // ReadBackground read again.
    EXPECT_EQ(device.context.alBackgroundValue[0], 300);
    EXPECT_EQ(device.context.alBackgroundValue[1], static_cast<int32_t>(TL_SCANMODE_GRAY));
    EXPECT_EQ(device.context.alBackgroundValue[2], 1);
    EXPECT_EQ(device.context.alBackgroundValue[3], 2);
}

// Each case reads once, applies one change and calls ReadBackground again; the number of exchanges
// in the second call tells whether the kept lines were reused.
TEST(ReadBackground, ReadAgainOnlyWhenSomethingChanged)
{
    struct {
        const char* fault;
        // A plain function pointer is enough because the lambdas capture nothing; each one gets
        // the device of its own case.
        void (*change)(ScriptedDevice&);
        bool reads;
    } cases[] = {
        {"the same parameters must not read again", [](ScriptedDevice&) {}, false},
        {"a gamma change must read again", [](ScriptedDevice& d) { d.context.blGammaChanged = true; }, true},
        {"a reset must read again", [](ScriptedDevice& d) { ResetBackground(d.context); }, true},
        {"another resolution must read again",
         [](ScriptedDevice& d) {
             ScanParameter p = Caller(TL_SCANMODE_GRAY, 8, 8, 1, 2);
             // Only XRes changes and YRes stays 300, so the horizontal resolution alone must be
             // enough to cause a new read.
             p.XRes = 200;
             d.SetParameters(p);
         },
         true},
        {"other background lines must read again",
         [](ScriptedDevice& d) { d.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 1, 1)); }, true},
        {"another width must read again", [](ScriptedDevice& d) { d.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 4, 1, 2)); },
         true},
        {"another method must read again", [](ScriptedDevice& d) { d.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 2, 2)); },
         true},
    };
    for (const auto& c : cases) {
        // A new device per case keeps one case's change and kept lines from deciding the next
        // case.
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        device.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 1, 2));
        device.io->script = {{TL_OK, 0, kGrayLines}};
        ReadBackground(device.context);
        c.change(device);
        // Drops the exchange of the first read, so the count below covers the second call only.
        device.io->exchanges.clear();
        device.io->script = {{TL_OK, 0, kGrayLines}};
        EXPECT_EQ(ReadBackground(device.context), TL_OK) << c.fault;
        EXPECT_EQ(device.io->exchanges.size(), c.reads ? 1u : 0u) << c.fault;
        // The flag must be down after the call; if it stayed set, each later call would see a
        // gamma change and read again.
        EXPECT_FALSE(device.context.blGammaChanged) << c.fault << ": the gamma change was taken";
        EXPECT_FALSE(device.context.blBackgroundChanged) << c.fault;
    }
}

TEST(ReadBackground, AFailedReadLeavesBlackAndIsRepeated)
{
    ScriptedDevice device({kAtWindowWidth}, Inquiry());
    device.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 1, 2));
    // A good read comes first, so the part holds nonzero lines and stale data would show after the
    // failure.
    device.io->script = {{TL_OK, 0, kGrayLines}};
    ReadBackground(device.context);
    device.io->script = {{TL_ERR_DEVICE_SENSE}};
    // Without a change the second call would reuse the lines, and the scripted error would never
    // be reached.
    device.context.blGammaChanged = true;
    EXPECT_EQ(ReadBackground(device.context), TL_OK) << "a failed read never fails the job";
    EXPECT_TRUE(device.context.blBackgroundReadFailed);
    EXPECT_EQ(Part(device.context, false), Bytes(16, 0)) << "the old lines are not kept";
    // The colour is taken from the zeroed lines, so the failed read ends in black padding.
    GetBackgroundColor(device.context);
    EXPECT_EQ(Colour(device.context, false), (Bytes{0, 0, 0}));

    // Nothing in the parameters or the gamma flag changes before this call, so only the recorded
    // failure can cause the repeat.
    device.io->exchanges.clear();
    device.io->script = {{TL_OK, 0, kGrayLines}};
    ReadBackground(device.context);
    EXPECT_EQ(device.io->exchanges.size(), 1u) << "the same parameters after a failure read again";
    EXPECT_FALSE(device.context.blBackgroundReadFailed);
    EXPECT_EQ(Part(device.context, false), kGrayLines);
}

// The first four cases ask for two lines of eight pixels, so the bilevel scan mode alone must stop
// the read. The last two are gray and fail on a zero line count or a zero width.
TEST(ReadBackground, NothingToReadCaseTable)
{
    struct {
        const char* fault;
        ScanParameter caller;
    } cases[] = {
        {"lineart", Caller(TL_SCANMODE_LINEART, 1, 8, 1, 2)},
        {"halftone", Caller(TL_SCANMODE_HALFTONE, 1, 8, 1, 2)},
        {"dynamic threshold", Caller(TL_SCANMODE_LINEART_DYNAMIC, 1, 8, 1, 2)},
        {"error diffusion", Caller(TL_SCANMODE_ERROR_DIFFUSION, 1, 8, 1, 2)},
        {"no background lines", Caller(TL_SCANMODE_GRAY, 8, 8, 1, 0)},
        {"no pixels", Caller(TL_SCANMODE_GRAY, 8, 0, 1, 2)},
    };
    for (const auto& c : cases) {
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        device.SetParameters(c.caller);
        EXPECT_EQ(ReadBackground(device.context), TL_OK) << c.fault;
        EXPECT_TRUE(device.io->exchanges.empty()) << c.fault;
        // No buffer is allocated either, unlike after a failed read, which leaves a part filled
        // with zeros.
        EXPECT_FALSE(device.context.pBackgroundBuffer) << c.fault;
    }
}

// Duplex colour: every transfer mode brings the front pixels to the front part and the rear pixels
// to the rear part, split into planes by the background plan.
TEST(ReadBackground, DuplexTransferModesCaseTable)
{
    // Two lines per side for the block modes: line 1 of each side repeats line 0 + 1.
    auto plus1 = [](Bytes b) {
        // The largest sample is 220, so adding 1 never wraps a byte.
        for (auto& v : b)
            ++v;
        return b;
    };
    const Bytes front2 = Concat(kFrontPixels, plus1(kFrontPixels));
    const Bytes rear2 = Concat(kRearPixels, plus1(kRearPixels));
    const Bytes frontPart = Concat(kFrontPlanes, plus1(kFrontPlanes));
    const Bytes rearPart = Concat(kRearPlanes, plus1(kRearPlanes));
    struct {
        const char* fault;
        uint32_t mode;
        std::vector<devtest::Outcome> script;
        std::vector<uint32_t> reads;
    } cases[] = {
        {"mode 0: a read per side", 0, {{TL_OK, 0, front2}, {TL_OK, 0, rear2}}, {24, 24}},
        {"mode 4: a read per side", 4, {{TL_OK, 0, front2}, {TL_OK, 0, rear2}}, {24, 24}},
        {"mode 6 reads like mode 0", 6, {{TL_OK, 0, front2}, {TL_OK, 0, rear2}}, {24, 24}},
        {"mode 7: a read per side", 7, {{TL_OK, 0, front2}, {TL_OK, 0, rear2}}, {24, 24}},
        {"mode 2: one read, the front side then the rear side", 2, {{TL_OK, 0, Concat(front2, rear2)}}, {48}},
        {"mode 3: one read, the front side then the rear side", 3, {{TL_OK, 0, Concat(front2, rear2)}}, {48}},
        {"mode 5: one read, the front side then the rear side", 5, {{TL_OK, 0, Concat(front2, rear2)}}, {48}},
        {"mode 1: one read in blocks of the duplex block's line, front first", 1,
         {{TL_OK, 0,
           Concat(Concat(kFrontPixels, kRearPixels), Concat(plus1(kFrontPixels), plus1(kRearPixels)))}},
         {48}},
    };
    for (const auto& c : cases) {
        // A scanner with a block size is used for every mode, so one loop body serves the whole
        // table.
        ScriptedDevice device(std::make_unique<BlockScanner>(std::initializer_list<uint8_t>{kAtWindowWidth}), Inquiry());
        device.scanner->SetDuplexTransferMode(c.mode);
        // The size is set in all cases, but the expected parts show that only mode 1 cuts its read
        // by it: modes 2, 3 and 5 still take 24 front bytes followed by 24 rear bytes.
        device.scanner->SetDuplexBlockSize(1);
        device.SetParameters(Caller(TL_SCANMODE_COLOR, 24, 4, 4, 2));
        device.io->script.assign(c.script.begin(), c.script.end());
        EXPECT_EQ(ReadBackground(device.context), TL_OK) << c.fault;
        // Stops the test on a wrong count, because the loop below indexes the exchanges by the
        // expected reads.
        ASSERT_EQ(device.io->exchanges.size(), c.reads.size()) << c.fault;
        for (size_t i = 0; i < c.reads.size(); ++i)
            ExpectTyped(device.io->exchanges[i], kReadOp, kBackgroundType, c.reads[i], c.fault);
        EXPECT_FALSE(device.context.blBackgroundReadFailed) << c.fault;
        EXPECT_EQ(Part(device.context, false), frontPart) << c.fault;
        EXPECT_EQ(Part(device.context, true), rearPart) << c.fault;
        GetBackgroundColor(device.context);
        EXPECT_EQ(Colour(device.context, false), (Bytes{150, 160, 170})) << c.fault;
        EXPECT_EQ(Colour(device.context, true), (Bytes{60, 70, 80})) << c.fault;
    }
}

TEST(ReadBackground, ModeOneWithoutABlockReadsNothing)
{
    // The base model reports no duplex block: nothing is read rather than a division by zero.
    ScriptedDevice device({kAtWindowWidth}, Inquiry());
    // This is the plain test scanner, not BlockScanner, so mode 1 finds no valid block size.
    device.scanner->SetDuplexTransferMode(1);
    device.SetParameters(Caller(TL_SCANMODE_COLOR, 24, 4, 4, 1));
    EXPECT_EQ(ReadBackground(device.context), TL_OK);
    EXPECT_TRUE(device.io->exchanges.empty());
    // The call returns TL_OK and the skipped read is recorded only in this flag. The parts still
    // exist and are black: 4 pixels x 3 bytes x 1 line = 12 zero bytes per side.
    EXPECT_TRUE(device.context.blBackgroundReadFailed);
    EXPECT_EQ(Part(device.context, true), Bytes(12, 0));
}

TEST(ReadBackground, RearOnlyScanTakesTheRearBackgroundForBothSides)
{
    ScriptedDevice device({kAtWindowWidth}, Inquiry());
    // The device's own set has method 4, both sides; the caller's set that follows has method 5
    // with the same size, so the two differ only in the sides wanted.
    device.SetParameters(Caller(TL_SCANMODE_COLOR, 24, 4, 4, 1));
    // The device scans both sides for a caller who wants the rear only.
    device.scanner->SetAPScanParameter(Caller(TL_SCANMODE_COLOR, 24, 4, 5, 1));
    // The front read comes first and must be taken off the script even though its pixels are not
    // kept; otherwise the front pixels would be handed over as the rear ones.
    device.io->script = {{TL_OK, 0, kFrontPixels}, {TL_OK, 0, kRearPixels}};
    EXPECT_EQ(ReadBackground(device.context), TL_OK);
    ASSERT_EQ(device.io->exchanges.size(), 2u);
    EXPECT_EQ(device.context.pBackgroundRear, nullptr) << "one part for one side";
    EXPECT_EQ(Part(device.context, false), kRearPlanes) << "the front part holds the rear background";
    GetBackgroundColor(device.context);
    EXPECT_EQ(Colour(device.context, false), (Bytes{60, 70, 80}));
    // With no separate rear part, asking for the rear colour gives the same bytes as asking for
    // the front.
    EXPECT_EQ(Colour(device.context, true), (Bytes{60, 70, 80}));
}

TEST(ReadBackground, PlansScaleToTheCallersWidth)
{
    {
        // Without capability 19 the device reads its widest scan: 8/300 inch at 300 dpi = 8 pixels,
        // which the plan's nearest scaler brings to the caller's 4 (columns 0, 2, 4, 6).
        ScriptedDevice device({}, Inquiry(8));
        // The caller's four pixels against the device's eight give a step of 2, so output column i
        // takes source column 2i.
        device.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 4, 1, 1));
        device.io->script = {{TL_OK, 0, Bytes{0, 1, 2, 3, 4, 5, 6, 7}}};
        ReadBackground(device.context);
        ASSERT_EQ(device.io->exchanges.size(), 1u);
        ExpectTyped(device.io->exchanges[0], kReadOp, kBackgroundType, 8, "the widest scan");
        EXPECT_EQ(Part(device.context, false), (Bytes{0, 2, 4, 6}));
    }
    {
        // 48-bit JPEG colour: the JPEG form's pixel bound of 16 makes the device send 16 pixels of
        // six bytes; the plan widens them to 20, source pixel round(i x 0.8) each, copied whole.
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        // The caller's 20 pixels are cut down to the next lower multiple of 16, so the read has 16
        // x 6 = 96 bytes.
        device.SetParameters(Caller(0x04000004, 48, 20, 1, 1));
        Bytes line;
        // The pixel number stands in the first and last byte with fixed bytes between them, so a
        // copy that is shifted within a pixel or cuts one short shows up.
        for (uint8_t p = 0; p < 16; ++p)
            line.insert(line.end(), {p, 0xA1, 0xA2, 0xA3, 0xA4, p});
        device.io->script = {{TL_OK, 0, line}};
        ReadBackground(device.context);
        ASSERT_EQ(device.io->exchanges.size(), 1u);
        ExpectTyped(device.io->exchanges[0], kReadOp, kBackgroundType, 96, "16 six-byte pixels");
        // Worked through for a few columns: 2 x 0.8 = 1.6 gives 2, 3 x 0.8 = 2.4 also gives 2, and
        // 19 x 0.8 = 15.2 gives 15, the last source pixel.
        const uint8_t source[20] = {0, 1, 2, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 10, 11, 12, 13, 14, 14, 15};
        Bytes expected;
        for (uint8_t p : source)
            expected.insert(expected.end(), {p, 0xA1, 0xA2, 0xA3, 0xA4, p});
        EXPECT_FALSE(device.context.blBackgroundReadFailed);
        // The pixels stay interleaved here, whereas the raw colour cases expect them split into
        // planes.
        EXPECT_EQ(Part(device.context, false), expected);
    }
}

// Gamma tables whose entry at the white level (220, or 440 in 16-bit tables) is chosen per table.
void SetWhiteLevels(ScriptedDevice& device, uint32_t headSize, uint8_t all, uint8_t red, uint8_t green, uint8_t blue)
{
    // The order matches the table number k: 0 is the table for all channels, then red, green and
    // blue.
    const uint8_t levels[4] = {all, red, green, blue};
    const uint32_t index = headSize == kGammaHeadSize8 ? 220 : 440;
    // Every other entry is the low byte of its index, so a lookup at the wrong place gives a ramp
    // value: entry 220 of a 16-bit table holds 220, not the chosen level. The lambda refers to
    // locals, so it is valid only during this call.
    device.SetGammaTables(headSize, [&](uint32_t k, uint32_t i) {
        return i == index && k < 4 ? levels[k] : static_cast<uint8_t>(i);
    });
}

// No case has background lines and ReadBackground is not called, so the colour can come only from
// the gamma tables and the scan mode.
TEST(GetBackgroundColor, FromTheGammaTablesCaseTable)
{
    struct {
        const char* fault;
        std::initializer_list<uint8_t> capabilities;
        ScanParameter caller;
        uint32_t headSize;
        // The first level is 0 in every row, so a colour wrongly taken from the table for all
        // channels would come out as 0 where a channel value is expected.
        uint8_t levels[4];  // all, red, green, blue at the white level
        Bytes colour;
    } cases[] = {
        // d = (R + 3G + 2B) / 6 = (60 + 3 x 90 + 2 x 120) / 6 = 95.
        {"gray without lines: d", {}, Caller(TL_SCANMODE_GRAY, 8, 8, 1, 0), kGammaHeadSize8, {0, 60, 90, 120},
         {95, 0, 0}},
        {"gray with filter 3: the blue table", {}, [] {
             // The lambda is called on the spot, because Caller has no argument for the filter.
             auto p = Caller(TL_SCANMODE_GRAY, 8, 8, 1, 0);
             p.ColorFilter = 3;
             return p;
         }(),
         kGammaHeadSize8, {0, 60, 90, 120}, {120, 0, 0}},
        {"colour without lines: the three channel tables", {}, Caller(TL_SCANMODE_COLOR, 24, 8, 1, 0), kGammaHeadSize8,
         {0, 60, 90, 120}, {60, 90, 120}},
        {"IR: d, 128, 128", {}, Caller(TL_SCANMODE_IR, 8, 8, 1, 0), kGammaHeadSize8, {0, 60, 90, 120}, {95, 128, 128}},
        {"UV: black", {}, Caller(TL_SCANMODE_UV, 8, 8, 1, 0), kGammaHeadSize8, {0, 60, 90, 120}, {0, 0, 0}},
        {"JPEG colour: black", {}, Caller(0x04000004, 24, 8, 1, 0), kGammaHeadSize8, {0, 60, 90, 120}, {0, 0, 0}},
        // d = (220 + 660 + 440) / 6 = 220 > 128.
        {"lineart on white paper: 0", {}, Caller(TL_SCANMODE_LINEART, 1, 8, 1, 0), kGammaHeadSize8,
         {0, 220, 220, 220}, {0, 0, 0}},
        {"lineart inverted by capability 59: FFh", {kInvertedBilevel}, Caller(TL_SCANMODE_LINEART, 1, 8, 1, 0),
         kGammaHeadSize8, {0, 220, 220, 220}, {0xFF, 0xFF, 0xFF}},
        {"halftone with d = 128: FFh", {}, Caller(TL_SCANMODE_HALFTONE, 1, 8, 1, 0), kGammaHeadSize8,
         {0, 128, 128, 128}, {0xFF, 0xFF, 0xFF}},
        {"error diffusion with d = 129: 0", {}, Caller(TL_SCANMODE_ERROR_DIFFUSION, 1, 8, 1, 0), kGammaHeadSize8,
         {0, 129, 129, 129}, {0, 0, 0}},
        {"16-bit tables are read at 440", {}, Caller(TL_SCANMODE_COLOR, 24, 8, 1, 0), kGammaHeadSize16,
         {0, 61, 91, 121}, {61, 91, 121}},
    };
    // The bilevel rows pin the threshold: d = 128 still gives FFh and d = 129 gives 0, so the
    // comparison must be strictly greater than 128.
    for (const auto& c : cases) {
        ScriptedDevice device(c.capabilities, Inquiry());
        device.SetParameters(c.caller);
        SetWhiteLevels(device, c.headSize, c.levels[0], c.levels[1], c.levels[2], c.levels[3]);
        EXPECT_EQ(GetBackgroundColor(device.context), TL_OK) << c.fault;
        EXPECT_EQ(Colour(device.context, false), c.colour) << c.fault;
        EXPECT_EQ(Colour(device.context, true), c.colour) << c.fault << ": the rear takes the front colour";
    }
}

TEST(GetBackgroundColor, JpegIgnoresABufferAndLinesStayInTheirPart)
{
    {
        // A JPEG scan after a gray one: the colour comes from the gamma tables, not the lines.
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        device.SetParameters(Caller(TL_SCANMODE_GRAY, 8, 8, 1, 2));
        device.io->script = {{TL_OK, 0, kGrayLines}};
        // Leaves gray lines in the context whose middle mean is 25, so a JPEG colour taken from
        // them would be easy to see.
        ReadBackground(device.context);
        // ReadBackground is not called for the JPEG set, so the old lines are still there when the
        // colour is worked out. Treating the mode as plain gray would give 95 from the tables
        // instead of 0.
        device.SetParameters(Caller(0x06000002, 8, 8, 1, 0));
        SetWhiteLevels(device, kGammaHeadSize8, 0, 60, 90, 120);
        GetBackgroundColor(device.context);
        EXPECT_EQ(Colour(device.context, false), (Bytes{0, 0, 0})) << "JPEG gray is a mode above 6";
    }
    {
        // IR takes three lines of one background line of eight bytes: only the first exists, the
        // others average no bytes instead of reading past the part.
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        device.SetParameters(Caller(TL_SCANMODE_IR, 8, 8, 1, 1));
        device.io->script = {{TL_OK, 0, Bytes{0, 0, 50, 50, 70, 70, 0, 0}}};
        ReadBackground(device.context);
        ASSERT_EQ(device.context.qwBackgroundSideSize, 8u);
        GetBackgroundColor(device.context);
        EXPECT_EQ(Colour(device.context, false), (Bytes{60, 0, 0}));
    }
}

TEST(ReadBackground, DumpsAboveDebugLevelTwo)
{
    test_support::TempRoot root;
    SetCpuClockCalibrationIntervalMs(1);
    // The registry value C:\Logs stands for this folder under the temporary root, where the dumps
    // are looked for below.
    std::filesystem::create_directories(root.Path() + "/C/Logs");
    const char* key = "Software\\QuorData\\TWAIN";
    ASSERT_TRUE(platform::registry::SetString(platform::registry::Hive::LocalMachine, key, "SAVEPATH", "C:\\Logs"));
    ASSERT_TRUE(platform::registry::SetDword(platform::registry::Hive::LocalMachine, key, "DRIVERLEVEL", 3));
    // The registry values must be in place before this call, since the level is checked to be 3
    // right after it.
    InitDebugLog();
    ASSERT_EQ(GetDebugLevel(), 3u);
    {
        // Duplex mode 2: one read of both sides, de-interleaved, then split into planes.
        ScriptedDevice device({kAtWindowWidth}, Inquiry());
        // One read for both sides makes the dump stages differ: 24 bytes as read, 12 per side once
        // separated, then 12 per side in planes.
        device.scanner->SetDuplexTransferMode(2);
        device.SetParameters(Caller(TL_SCANMODE_COLOR, 24, 4, 4, 1));
        device.io->script = {{TL_OK, 0, Concat(kFrontPixels, kRearPixels)}};
        ReadBackground(device.context);
    }
    // The log is ended before the files are checked, so it is closed whatever the comparisons
    // find.
    TermDebugLog();
    LogReleaseState();
    auto dump = [&root](const char* name) {
        const std::string text = test_support::ReadAll(root.Path() + "/C/Logs/" + name);
        return Bytes(text.begin(), text.end());
    };
    // The length leaves out the terminating zero, so the dump must hold exactly these characters,
    // with no line end after them.
    auto text = [](const char* t) { return Bytes(t, t + std::char_traits<char>::length(t)); };
    EXPECT_EQ(dump("ReadBackground_Front.raw"), Concat(kFrontPixels, kRearPixels)) << "the one read as it came";
    EXPECT_EQ(dump("ReadBackground.txt"), text("4 x 1")) << "read width x lines";
    // The separated sides are dumped before the plan runs, so the pixels are still interleaved.
    EXPECT_EQ(dump("ReadBackgroundDe_Front.raw"), kFrontPixels);
    EXPECT_EQ(dump("ReadBackgroundDe_Rear.raw"), kRearPixels);
    EXPECT_EQ(dump("ReadBackgroundOut_Front.raw"), kFrontPlanes);
    EXPECT_EQ(dump("ReadBackgroundOut_Rear.raw"), kRearPlanes);
    // The size equals the one in ReadBackground.txt because the device already read at the
    // caller's width and the plan did not scale.
    EXPECT_EQ(dump("ReadBackgroundOut.txt"), text("4 x 1")) << "PixelNum x lines";
}

}  // namespace
