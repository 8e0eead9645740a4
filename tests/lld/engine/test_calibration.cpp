// Shading calibration on a scripted transport: format records and white lines written by hand, the
// gain blocks the device must receive worked out by hand from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/engine/Calibration.h"
#include "platform/registry/Registry.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/test_engine_device.h"

namespace {

using enginetest::Bytes;
using enginetest::ExpectTyped;
using enginetest::kReadOp;
using enginetest::kSendOp;
using enginetest::ScriptedDevice;

struct Format {
    uint16_t width;
    uint8_t bytesPerPixel;
    uint8_t lines;
    uint8_t method;
    uint8_t flags;
    uint16_t red, green, blue;
};

// The 36-byte format record: width at 4, bytes per pixel 6, lines 7, method 8, flags 9, targets at
// 13, 15, 17 (big-endian); the unused second targets at 19-24 hold junk that must not matter.
Bytes Record(const Format& f)
{
    Bytes r(36, 0);
    r[4] = static_cast<uint8_t>(f.width >> 8);
    r[5] = static_cast<uint8_t>(f.width);
    r[6] = f.bytesPerPixel;
    r[7] = f.lines;
    r[8] = f.method;
    r[9] = f.flags;
    const uint16_t targets[3] = {f.red, f.green, f.blue};
    for (int c = 0; c < 3; ++c) {
        r[13 + 2 * c] = static_cast<uint8_t>(targets[c] >> 8);
        r[14 + 2 * c] = static_cast<uint8_t>(targets[c]);
    }
    for (int i = 19; i < 25; ++i)
        r[i] = 0xEE;
    return r;
}

// White data: the 5-byte head, then the samples.
Bytes White(const Bytes& samples)
{
    Bytes w = {0x01, 0x02, 0x03, 0x04, 0x05};
    w.insert(w.end(), samples.begin(), samples.end());
    return w;
}

ScanParameter Mode(uint32_t scanMode, uint8_t colorFilter = 0)
{
    ScanParameter p{};
    p.Version = 200;
    p.XRes = p.YRes = 300;
    p.PixelNum = 16;
    p.LineNum = 16;
    p.BitsPerPixel = scanMode == TL_SCANMODE_COLOR ? 24 : 8;
    p.BytesPerLine = p.PixelNum * p.BitsPerPixel / 8;
    p.ScanMode = scanMode;
    p.ScanMethod = 1;
    p.ColorFilter = colorFilter;
    return p;
}

// The gain block head: six zero bytes and the high byte of the block's length.
Bytes Head(uint32_t blockBytes) { return Bytes{0, 0, 0, 0, 0, 0, static_cast<uint8_t>(blockBytes >> 8)}; }

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CalibrationRun {
    int32_t result;
    std::vector<devtest::Exchange> exchanges;
};

CalibrationRun Calibrate(std::initializer_list<uint8_t> capabilities, const ScanParameter& parameter,
              std::vector<devtest::Outcome> script)
{
    ScriptedDevice device(capabilities);
    device.SetParameters(parameter);
    device.io->script.assign(script.begin(), script.end());
    CalibrationRun run{DoCalibration(device.context), device.io->exchanges};
    return run;
}

// Colour pixels (R, G, B) over five columns, targets R 256, G 64, B 96; a one-byte sample b is
// b x 256, so gain = 4000h x target / b:
//   R 4194304 / (128, 64, 255, 200, 0)  = 8000h, FFFFh (clamped), 4040h, 51EBh, FFFFh (mean 0 -> 1)
//   G 1048576 / (48, 32, 64, 16, 100)   = 5555h, 8000h, 4000h, FFFFh, 4000h (floor)
//   B 1572864 / (64, 48, 96, 32, 24)    = 6000h, 8000h, 4000h, C000h, FFFFh
const Bytes kColourPixels = {128, 48, 64, 64, 32, 48, 255, 64, 96, 200, 16, 32, 0, 100, 24};
const Bytes kRedPlane = {0x00, 0x80, 0xFF, 0xFF, 0x40, 0x40, 0xEB, 0x51, 0xFF, 0xFF};

TEST(DoCalibration, ColourPlanesGolden)
{
    const Format f{5, 1, 3, 0, 0x01, 256, 64, 96};
    const CalibrationRun run = Calibrate({}, Mode(TL_SCANMODE_COLOR),
                              {{TL_OK, 0, Record(f)}, {TL_OK, 0, White(kColourPixels)}, {}, {}, {}});
    EXPECT_EQ(run.result, TL_OK);
    ASSERT_EQ(run.exchanges.size(), 5u);
    ExpectTyped(run.exchanges[0], kReadOp, 0x0060, 36, "format record");
    ExpectTyped(run.exchanges[1], kReadOp, 0x0062, 5 + 15, "colour white data");
    // n = 10: the red plane as a block of 17 bytes; green and blue put into the same block and sent
    // with 10 bytes: the head and the first three bytes of the plane.
    ExpectTyped(run.exchanges[2], kSendOp, 0x0082, 17, "red plane");
    EXPECT_EQ(run.exchanges[2].written, Concat(Head(17), kRedPlane));
    ExpectTyped(run.exchanges[3], kSendOp, 0x0082, 10, "green plane");
    EXPECT_EQ(run.exchanges[3].written, Concat(Head(17), {0x55, 0x55, 0x00}));
    ExpectTyped(run.exchanges[4], kSendOp, 0x0082, 10, "blue plane");
    EXPECT_EQ(run.exchanges[4].written, Concat(Head(17), {0x00, 0x60, 0x00}));
}

TEST(DoCalibration, OneBlockGoldens)
{
    // Monochrome, green target 200, three lines of four columns (plain means of three samples):
    // column 0 (90, 100, 110) mean 25600: 4000h x 200 x 256 / 25600 = 8000h; column 1 all 200:
    // 4000h; column 2 all 0: mean 1, FFFFh; column 3 all 255: 12850, the floor 4000h.
    const Bytes monoLines = {90, 200, 0, 255, 100, 200, 0, 255, 110, 200, 0, 255};
    struct {
        const char* fault;
        std::initializer_list<uint8_t> capabilities;
        ScanParameter parameter;
        Format format;
        Bytes white;
        uint16_t whiteType;
        Bytes block;
    } cases[] = {
        {"monochrome gains of the green target", {}, Mode(TL_SCANMODE_GRAY), {4, 1, 3, 0, 0, 1, 200, 1}, monoLines,
         0x0061, Concat(Head(15), {0x00, 0x80, 0x00, 0x40, 0xFF, 0xFF, 0x00, 0x40})},
        {"colour without the planes flag sends the red plane only", {}, Mode(TL_SCANMODE_COLOR),
         {5, 1, 3, 0, 0, 256, 64, 96}, kColourPixels, 0x0062, Concat(Head(17), kRedPlane)},
        {"a red target of 0 sends gains of 1, not stale memory", {}, Mode(TL_SCANMODE_COLOR),
         {5, 1, 3, 0, 0, 0, 64, 96}, kColourPixels, 0x0062,
         Concat(Head(17), {0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40})},
        // Two-byte samples are little-endian and unshifted: 8000h and 4000h give 4000h x 128 x 256 / s
        // = 4000h and 8000h.
        {"two-byte samples", {}, Mode(TL_SCANMODE_GRAY), {2, 2, 1, 0, 0, 0, 128, 0}, {0x00, 0x80, 0x00, 0x40},
         0x0061, Concat(Head(11), {0x00, 0x40, 0x00, 0x80})},
        // Four samples: t = 1, the largest of the first three (250) goes: (10 + 20 + 30) x 256 / 3 =
        // 5120; 4000h x 64 x 256 / 5120 = 52428.8 = CCCCh.
        {"the trimmed mean of a column", {}, Mode(TL_SCANMODE_GRAY), {1, 1, 4, 0, 0, 0, 64, 0}, {10, 250, 20, 30},
         0x0061, Concat(Head(9), {0xCC, 0xCC})},
        // 4000h x 1024 x 256 = 2^32: a 32-bit product would be 0 and give the floor.
        {"a target of 1024 needs the 64-bit product", {}, Mode(TL_SCANMODE_GRAY), {1, 1, 1, 0, 0, 0, 1024, 0},
         {255}, 0x0061, Concat(Head(9), {0xFF, 0xFF})},
        // One sample of 64 (16384): gain = 256 x target; red 80 = 5000h, green 128 = 8000h, blue 192 = C000h.
        {"filter 1 calibrates red", {}, Mode(TL_SCANMODE_GRAY, 1), {1, 1, 1, 0, 0, 80, 128, 192}, {64}, 0x0061,
         Concat(Head(9), {0x00, 0x50})},
        {"filter 2 calibrates green", {}, Mode(TL_SCANMODE_GRAY, 2), {1, 1, 1, 0, 0, 80, 128, 192}, {64}, 0x0061,
         Concat(Head(9), {0x00, 0x80})},
        {"filter 3 calibrates blue", {}, Mode(TL_SCANMODE_GRAY, 3), {1, 1, 1, 0, 0, 80, 128, 192}, {64}, 0x0061,
         Concat(Head(9), {0x00, 0xC0})},
        {"a gray scan with a filter stays monochrome under capability 26", {26}, Mode(TL_SCANMODE_GRAY, 3),
         {1, 1, 1, 0, 0, 80, 128, 192}, {64}, 0x0061, Concat(Head(9), {0x00, 0xC0})},
        {"capability 25 without flag bit 3 stays monochrome", {25}, Mode(TL_SCANMODE_GRAY),
         {1, 1, 1, 0, 0, 80, 128, 192}, {64}, 0x0061, Concat(Head(9), {0x00, 0x80})},
        // Colour from gray: one pixel R, G, B = 64, 64, 64 over three lines; the red plane 5000h.
        {"a gray scan without a filter is colour under capability 26", {26}, Mode(TL_SCANMODE_GRAY),
         {1, 1, 3, 0, 0, 80, 128, 192}, {64, 64, 64}, 0x0062, Concat(Head(9), {0x00, 0x50})},
        {"capability 25 with flag bit 3 is colour", {25}, Mode(TL_SCANMODE_GRAY), {1, 1, 3, 0, 0x08, 80, 128, 192},
         {64, 64, 64}, 0x0062, Concat(Head(9), {0x00, 0x50})},
    };
    for (const auto& c : cases) {
        const CalibrationRun run = Calibrate(c.capabilities, c.parameter, {{TL_OK, 0, Record(c.format)}, {TL_OK, 0, White(c.white)}, {}});
        EXPECT_EQ(run.result, TL_OK) << c.fault;
        ASSERT_EQ(run.exchanges.size(), 3u) << c.fault;
        ExpectTyped(run.exchanges[1], kReadOp, c.whiteType, static_cast<uint32_t>(5 + c.white.size()), c.fault);
        ExpectTyped(run.exchanges[2], kSendOp, 0x0082, static_cast<uint32_t>(c.block.size()), c.fault);
        EXPECT_EQ(run.exchanges[2].written, c.block) << c.fault;
    }
}

TEST(DoCalibration, LongBlockHeadCarriesTheLengthHighByte)
{
    // 200 columns: n + 7 = 407 = 0197h, byte 6 is 01h.
    const CalibrationRun run = Calibrate({}, Mode(TL_SCANMODE_GRAY),
                              {{TL_OK, 0, Record({200, 1, 1, 0, 0, 0, 64, 0})}, {TL_OK, 0, White(Bytes(200, 64))}, {}});
    EXPECT_EQ(run.result, TL_OK);
    ASSERT_EQ(run.exchanges.size(), 3u);
    ExpectTyped(run.exchanges[2], kSendOp, 0x0082, 407, "200 gains");
    Bytes expected = Head(407);
    EXPECT_EQ(expected[6], 0x01);
    for (int i = 0; i < 200; ++i)
        expected.insert(expected.end(), {0x00, 0x40});
    EXPECT_EQ(run.exchanges[2].written, expected);
}

TEST(DoCalibration, EndsCaseTable)
{
    const Bytes colourFormat = Record({5, 1, 3, 0, 0x01, 256, 64, 96});
    struct {
        const char* fault;
        std::vector<devtest::Outcome> script;
        int32_t result;
        size_t exchanges;
    } cases[] = {
        {"method 3 needs no calibration and sends nothing", {{TL_OK, 0, Record({5, 1, 3, 3, 0, 256, 64, 96})}}, TL_OK,
         1},
        {"three bytes per pixel cannot be read", {{TL_OK, 0, Record({5, 3, 3, 0, 0, 256, 64, 96})}}, TL_ERR_INVALID, 1},
        {"no bytes per pixel cannot be read", {{TL_OK, 0, Record({5, 0, 3, 0, 0, 256, 64, 96})}}, TL_ERR_INVALID, 1},
        {"a failed format read carries its code", {{TL_ERR_NO_DEVICE}}, TL_ERR_NO_DEVICE, 1},
        {"a failed white read carries its code", {{TL_OK, 0, colourFormat}, {TL_ERR_DEVICE_SENSE}}, TL_ERR_DEVICE_SENSE,
         2},
        {"a failed red send carries its code and ends the sends",
         {{TL_OK, 0, colourFormat}, {TL_OK, 0, White(kColourPixels)}, {TL_ERR_ABORTED}}, TL_ERR_ABORTED, 3},
        {"a failed green send ends the sends",
         {{TL_OK, 0, colourFormat}, {TL_OK, 0, White(kColourPixels)}, {}, {TL_ERR_ABORTED}}, TL_ERR_ABORTED, 4},
    };
    for (const auto& c : cases) {
        const CalibrationRun run = Calibrate({}, Mode(TL_SCANMODE_COLOR), c.script);
        EXPECT_EQ(run.result, c.result) << c.fault;
        EXPECT_EQ(run.exchanges.size(), c.exchanges) << c.fault;
    }
}

TEST(DoCalibration, ShortWhiteLinesGiveFullGains)
{
    // A colour calibration of two lines has no line per channel: every mean is 1 and every gain
    // FFFFh, without reading outside the white data.
    const CalibrationRun run = Calibrate({}, Mode(TL_SCANMODE_COLOR),
                              {{TL_OK, 0, Record({2, 1, 2, 0, 0, 256, 64, 96})}, {TL_OK, 0, White(Bytes(12, 200))}, {}});
    EXPECT_EQ(run.result, TL_OK);
    ASSERT_EQ(run.exchanges.size(), 3u);
    EXPECT_EQ(run.exchanges[2].written, Concat(Head(11), {0xFF, 0xFF, 0xFF, 0xFF}));
}

// The calibration dumps in the save folder at debug level 2.
class CalibrationDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCpuClockCalibrationIntervalMs(1);
        std::filesystem::create_directories(root_.Path() + "/C/Logs");
        const char* key = "Software\\QuorData\\TWAIN";
        ASSERT_TRUE(platform::registry::SetString(platform::registry::Hive::LocalMachine, key, "SAVEPATH", "C:\\Logs"));
        ASSERT_TRUE(platform::registry::SetDword(platform::registry::Hive::LocalMachine, key, "DRIVERLEVEL", 2));
        InitDebugLog();
        ASSERT_EQ(GetDebugLevel(), 2u);
    }
    void TearDown() override
    {
        TermDebugLog();
        LogReleaseState();
    }
    Bytes Dump(const char* name) const
    {
        const std::string text = test_support::ReadAll(root_.Path() + "/C/Logs/" + name);
        return Bytes(text.begin(), text.end());
    }
    // A 44-byte dump header: "CALI", then the little-endian fields at 4 to 23, zeros after.
    static Bytes Header(std::initializer_list<uint8_t> fields4to23)
    {
        Bytes h = {'C', 'A', 'L', 'I'};
        h.insert(h.end(), fields4to23);
        h.resize(44, 0);
        return h;
    }

    test_support::TempRoot root_;
};

TEST_F(CalibrationDumps, MonochromeDumpsAsThreeChannels)
{
    const Bytes lines = {90, 200, 0, 255, 100, 200, 0, 255, 110, 200, 0, 255};
    const CalibrationRun run = Calibrate({}, Mode(TL_SCANMODE_GRAY),
                                         {{TL_OK, 0, Record({4, 1, 3, 0, 0, 1, 200, 1})}, {TL_OK, 0, White(lines)}, {}});
    ASSERT_EQ(run.result, TL_OK);
    const std::string text = "CaliRaw\nbyte per pixel = 1\nWidth = 4\nLength = 3\n";
    EXPECT_EQ(Dump("CaliRaw.txt"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(Dump("Cali.Raw"), lines);
    // Channels 3, bits 8, lines 3, width 4, 3 x 4 = 12, 4 bytes per line, 36 data bytes, flags 1;
    // then every byte three times.
    Bytes tripled;
    for (uint8_t b : lines)
        tripled.insert(tripled.end(), {b, b, b});
    EXPECT_EQ(Dump("CaliH.Raw"),
              Concat(Header({3, 0, 8, 0, 3, 0, 4, 0, 12, 0, 4, 0, 36, 0, 0, 0, 1, 0, 0, 0}), tripled));
    const Bytes gains = {0x00, 0x80, 0x00, 0x40, 0xFF, 0xFF, 0x00, 0x40};
    EXPECT_EQ(Dump("CaliR.Raw"), gains);
    // Channels 3, bits 16, 1 line, width 4, 6 x 4 = 24, 8 bytes per line, 24 bytes, flags 0; the
    // gains three times.
    EXPECT_EQ(Dump("CaliF.Raw"), Concat(Header({3, 0, 16, 0, 1, 0, 4, 0, 24, 0, 8, 0, 24, 0, 0, 0, 0, 0, 0, 0}),
                                        Concat(Concat(gains, gains), gains)));
}

TEST_F(CalibrationDumps, ColourPlanesDumpEachPlane)
{
    const CalibrationRun run =
        Calibrate({}, Mode(TL_SCANMODE_COLOR),
                  {{TL_OK, 0, Record({5, 1, 3, 0, 0x01, 256, 64, 96})}, {TL_OK, 0, White(kColourPixels)}, {}, {}, {}});
    ASSERT_EQ(run.result, TL_OK);
    // Channels 3, bits 8, 1 line per channel, width 5, 15, 5 bytes per line, 15 data bytes, flags 0.
    EXPECT_EQ(Dump("CaliH.Raw"),
              Concat(Header({3, 0, 8, 0, 1, 0, 5, 0, 15, 0, 5, 0, 15, 0, 0, 0, 0, 0, 0, 0}), kColourPixels));
    const Bytes green = {0x55, 0x55, 0x00, 0x80, 0x00, 0x40, 0xFF, 0xFF, 0x00, 0x40};
    const Bytes blue = {0x00, 0x60, 0x00, 0x80, 0x00, 0x40, 0x00, 0xC0, 0xFF, 0xFF};
    EXPECT_EQ(Dump("CaliR.Raw"), kRedPlane);
    EXPECT_EQ(Dump("CaliG.Raw"), green) << "the whole plane, not the n bytes sent";
    EXPECT_EQ(Dump("CaliB.Raw"), blue);
    // Channels 3, bits 16, 1 line, width 5, 3 x 5, 10 bytes per line, 30 bytes, flags 0; all gains.
    EXPECT_EQ(Dump("CaliF.Raw"), Concat(Header({3, 0, 16, 0, 1, 0, 5, 0, 15, 0, 10, 0, 30, 0, 0, 0, 0, 0, 0, 0}),
                                        Concat(Concat(kRedPlane, green), blue)));
}

}  // namespace
