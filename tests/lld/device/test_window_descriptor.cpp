// The set-window descriptor: whole descriptors and single fields against bytes written out by hand,
// the device's copy behind BuildWindowDescriptor, and the multi-feed filter the descriptor arms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/WindowDescriptor.h"
#include "tests/lld/device/test_io_script.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how scan parameters become the 96 bytes that are sent to the device as its window. Four
// complete parameter sets are compared byte by byte, then a table of small changes to the gray A4
// set checks one field at a time. Both go through Descriptor, which calls the builder directly
// with the parameters given. The last tests cover the route through the scanner's own copy, and
// the effect of the finished bytes on a scripted transport. The control ID is driver-wide state
// that SetUp sets before a build and TearDown puts back to 0.
class WindowDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override { SetDriverControlId(0x1234); }
    void TearDown() override { SetDriverControlId(0); }

    Bytes Descriptor(const ScanParameter& p)
    {
        WindowDescriptor d;
        std::memset(&d, 0xCC, sizeof d);  // every byte the builder leaves would show
        scanner.GetWindowDescriptor(context, d, p);
        // Viewing the structure as raw bytes makes the offsets in the tables the offsets in the
        // data that SetWindow writes, with no dependence on field names.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
        return Bytes(bytes, bytes + sizeof d);
    }

    DeviceContext context;
    CQM870 scanner;
};

// A4 gray at 300 dpi, page by page from the feeder, with neutral settings.
ScanParameter GrayA4()
{
    // Value initialisation zeroes the fields not set below, so the expected bytes depend on
    // nothing left undefined.
    ScanParameter p{};
    p.Version = 200;
    p.Size = sizeof(ScanParameter);
    // A4 is 210 by 297 mm, which at 300 dpi is 2480 by 3508 pixels. Window and pixel sizes agree
    // here because bytes 5-6 give the unit as 300 to the inch, the same as the resolution.
    p.Width = 2480;
    p.Length = 3508;
    p.XRes = 300;
    p.YRes = 300;
    p.PixelNum = 2480;
    p.LineNum = 3508;
    p.BytesPerLine = 2500;  // not what the device is told
    p.ScanMode = TL_SCANMODE_GRAY;
    p.ScanMethod = 1;
    p.BitsPerPixel = 8;
    // Contrast and brightness are taken as unsigned bytes with 128 as the middle, and 128 is
    // subtracted for the device: 128 is sent as 0, 0 as 0x80 and 255 as 0x7F. The cast is needed
    // because the fields are signed.
    p.Contrast = static_cast<int8_t>(128);
    p.Brightness = static_cast<int8_t>(128);
    p.Highlight = 255;
    p.byBackgroundLines = 1;
    p.Threshold = 128;
    return p;
}

// Duplex JPEG colour of fixed length with every option bit that has a meaning.
ScanParameter JpegDuplex()
{
    ScanParameter p{};
    p.Left = 75;
    p.Top = -30;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 200;
    p.YRes = 600;
    // The window is in 1/300 inch and the pixels follow the resolution: 2550 * 200 / 300 = 1700
    // across and 3300 * 600 / 300 = 6600 down. Unequal resolutions would expose a mix-up of the
    // two axes.
    p.PixelNum = 1700;
    p.LineNum = 6600;
    // The top byte selects the transfer form and the low part the image type. Form 4 with colour
    // is JPEG 2, and the fixed-length bit in CtrlMode raises the form byte sent from 3 to 4.
    p.ScanMode = 0x04000004;
    p.ScanMethod = 4;
    // Only the low byte, 0x50, is sent as the quality.
    p.Compression = 0x0150;
    p.BitsPerPixel = 24;
    // Speed, filter and invert share byte 55: 5 in the top three bits gives 0xA0, the low four
    // bits of filter 0x13 moved up by one give 0x06, and a nonzero invert gives 0x01, together
    // 0xA7.
    p.SpeedMode = 5;
    p.Contrast = 0;
    p.Brightness = static_cast<int8_t>(200);
    p.DitherIndex = 3;
    p.Highlight = 230;
    p.Shadow = 10;
    p.ColorFilter = 0x13;
    p.Invert = 2;
    p.CtrlMode = 0x2;
    // Duplex counts sheets, not pages, and rounds up: 3 pages need 2 sheets.
    p.JobPages = 3;
    // What is sent is the excess over the window length: 3500 - 3300 = 200.
    p.DetectFeedLength = 3500;
    p.Threshold = 0x7F;
    p.wWindowValue82 = 0xA55A;
    // Eject 5, bits 6-8 = 2, bits 4-5 = 2, bits 3, 10, 11, 13, 15 and 16.
    p.ExtParam0 = 0x1ACAD;
    return p;
}

// Lineart with dynamic threshold, length unknown, continuous feeding.
ScanParameter DynamicLineart()
{
    ScanParameter p{};
    p.Left = 150;
    p.Top = 300;
    p.Width = 2481;
    // -1 stands for an unknown length and goes out unchanged as FF FF FF FF, both here and for
    // LineNum.
    p.Length = -1;
    p.XRes = 300;
    p.YRes = 300;
    // At one bit per pixel 2481 pixels fill 310 bytes and one bit; the remainder is dropped, so
    // 310 is sent.
    p.PixelNum = 2481;
    p.LineNum = -1;
    p.ScanMode = TL_SCANMODE_LINEART_DYNAMIC;
    p.ScanMethod = 1;
    // This mode has no transfer form, so the value must not show up in the quality byte, which
    // stays 0.
    p.Compression = 0x77;
    p.BitsPerPixel = 1;
    p.SpeedMode = 7;
    p.Contrast = 127;
    p.Brightness = static_cast<int8_t>(129);
    p.ColorFilter = 0x0F;
    p.CtrlMode = 0x4;
    p.JobPages = 3;
    // With the length at -1 the subtraction still takes place and gives 100 - (-1) = 101, the 0x65
    // in byte 61.
    p.DetectFeedLength = 100;
    p.byBackgroundLines = 100;
    p.Threshold = 0x90;
    p.wWindowValue82 = 0x0102;
    // Eject 7, bits 6-8 = 1, bits 4-5 = 1, bits 9 and 12.
    p.ExtParam0 = 0x1257;
    return p;
}

// YCC colour, page mode of fixed length, duplex of ten pages.
ScanParameter YccDuplex()
{
    // Starting from the gray set keeps contrast, brightness, highlight and threshold neutral, so
    // the bytes that differ come from the fields set below.
    ScanParameter p = GrayA4();
    p.ScanMode = 0x02000004;
    p.ScanMethod = 4;
    p.Compression = 0x33;  // not a JPEG form: not sent
    p.BitsPerPixel = 24;
    // Bit 0 is page mode and bit 1 fixed length. Fixed length turns YCC form 1 into 2, and page
    // mode keeps bit 0 of bytes 62 and 63 clear.
    p.CtrlMode = 0x3;
    p.JobPages = 10;
    p.byBackgroundLines = 2;
    // Bits 6-8 = 5, bits 4-5 = 3: the first alone sets bit 7, the second nothing.
    p.ExtParam0 = 0x170;
    return p;
}

struct WholeCase {
    const char* name;
    // A function and not a stored record, so the parameters are built afresh when the case runs.
    ScanParameter (*parameters)();
    Bytes expected;
};

// Numbers of several bytes have the high byte first: 2480 is 00 00 09 B0. Bytes 71-95 are 0 in all
// four sets. Byte 62 gathers several options; in JpegDuplex it is 0xFA, made of 0xE0 for the value
// 2 in bits 6-8, 0x10 for bit 3, 0x08 for the value 2 in bits 4-5 and 0x02 for bit 16.
const WholeCase kWholeCases[] = {
    {"GrayA4", GrayA4,
     {
         0x12, 0x34, 0x02, 0x00, 0x60, 0x01, 0x2C,              // 0-6: control ID, type, length, unit
         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // 7-14: left, top
         0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4,        // 15-22: width, length
         0x01, 0x2C, 0x01, 0x2C,                                // 23-26: resolutions
         0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4,        // 27-34: pixels, lines
         0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x00, 0x10,        // 35-42: bytes per line, colour code
         0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              // 43-49: method, transfer form
         0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x80,              // 50-56
         0x00, 0x00, 0x01, 0x00, 0x00,                          // 57-61: pages, background, feed margin
         0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 62-70
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     }},
    {"JpegDuplex", JpegDuplex,
     {
         0x12, 0x34, 0x02, 0x00, 0x60, 0x01, 0x2C,              //
         0x00, 0x00, 0x00, 0x4B, 0xFF, 0xFF, 0xFF, 0xE2,        // left 75, top -30
         0x00, 0x00, 0x09, 0xF6, 0x00, 0x00, 0x0C, 0xE4,        // 2550, 3300
         0x00, 0xC8, 0x02, 0x58,                                // 200, 600 dpi
         0x00, 0x00, 0x06, 0xA4, 0x00, 0x00, 0x19, 0xC8,        // 1700, 6600
         0x00, 0x00, 0x13, 0xEC, 0x00, 0x00, 0x00, 0x80,        // 5100 bytes, colour 24
         0x00, 0x04, 0x04, 0x02, 0x50, 0x00, 0x00,              // duplex, fixed-length JPEG 2, quality
         0x80, 0x48, 0x03, 0xE6, 0x0A, 0xA7, 0x7F,              // 50-56
         0x00, 0x02, 0x00, 0x00, 0xC8,                          // 2 sheets, margin 200
         0xFA, 0xB5, 0xB0, 0x00, 0xA5, 0x5A, 0x00, 0x00, 0x00,  // 62-70
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     }},
    {"DynamicLineart", DynamicLineart,
     {
         0x12, 0x34, 0x02, 0x00, 0x60, 0x01, 0x2C,              //
         0x00, 0x00, 0x00, 0x96, 0x00, 0x00, 0x01, 0x2C,        // 150, 300
         0x00, 0x00, 0x09, 0xB1, 0xFF, 0xFF, 0xFF, 0xFF,        // 2481, -1
         0x01, 0x2C, 0x01, 0x2C,                                //
         0x00, 0x00, 0x09, 0xB1, 0xFF, 0xFF, 0xFF, 0xFF,        // 2481, -1
         0x00, 0x00, 0x01, 0x36, 0x00, 0x00, 0x00, 0x01,        // 310 bytes, lineart
         0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              //
         0xFF, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x90,              // 50-56
         0x00, 0x03, 0x64, 0x00, 0x65,                          // 3 pages, 100 lines, 100 - (-1)
         0xAD, 0xEC, 0x40, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01,  // 62-70: dynamic threshold
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     }},
    {"YccDuplex", YccDuplex,
     {
         0x12, 0x34, 0x02, 0x00, 0x60, 0x01, 0x2C,              //
         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        //
         0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4,        //
         0x01, 0x2C, 0x01, 0x2C,                                //
         0x00, 0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4,        //
         0x00, 0x00, 0x1D, 0x10, 0x00, 0x00, 0x00, 0x80,        // 7440 bytes, colour 24
         0x00, 0x04, 0x02, 0x02, 0x00, 0x00, 0x00,              // fixed-length YCC 2, no quality
         0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x80,              //
         0x00, 0x05, 0x02, 0x00, 0x00,                          // 5 sheets
         0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page mode: neither bit 0
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     }},
};

TEST_F(WindowDescriptorTest, WholeDescriptorsMatchTheTable)
{
    for (const WholeCase& c : kWholeCases) {
        // The expected bytes are a vector, so a missing byte would still compile. The size is
        // checked first because the loop below would otherwise read past its end.
        ASSERT_EQ(c.expected.size(), kWindowDescriptorSize) << c.name << ": the expected bytes are miscounted";
        const Bytes actual = Descriptor(c.parameters());
        for (size_t i = 0; i < kWindowDescriptorSize; ++i)
            EXPECT_EQ(actual[i], c.expected[i]) << c.name << ": byte " << i;
    }
}

// One field of the descriptor after one change to a base record.
struct FieldCase {
    // Shown when the case fails. Where it reads as a mistake, it names the one the case would
    // catch and not the result wanted: "simplex pages halved" expects 3 pages to stay 3.
    const char* fault;
    std::function<void(ScanParameter&)> change;
    // Where the compared run of bytes starts; its length is that of expected, so a case can check
    // one byte or a group of neighbours.
    size_t offset;
    Bytes expected;
};

// The colour code depends on mode and depth together, so cases set both. The whole mode word is
// replaced, including any transfer form in its top byte.
void Mode(ScanParameter& p, uint32_t mode, uint8_t bits)
{
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
}

// The list is built on the first call and kept for the rest of the run, so the reference stays
// valid.
const std::vector<FieldCase>& FieldCases()
{
    // The limits worked out: 0xFFFFFFFF pixels of 48 bits need about 25.8 thousand million bytes,
    // so the largest 32-bit value is sent instead. A duplex count is cut to 16 bits before
    // halving, so 0x10003 becomes 3 and then 2 sheets. The rounding itself needs more than 16
    // bits, since 0xFFFF + 1 would otherwise wrap to 0 and not give 0x8000. A margin of 0x10005 -
    // 10 is 0xFFFB, and a detection length of 0 sends 0, not -5.
    static const std::vector<FieldCase> cases = {
        // Bytes per line: computed, truncating, saturating.
        {"bytes per line rounded up instead of truncated", [](ScanParameter& p) { Mode(p, 0, 1); p.PixelNum = 2481; }, 35,
         {0x00, 0x00, 0x01, 0x36}},
        {"the caller's BytesPerLine sent", [](ScanParameter& p) { p.BytesPerLine = 9999; }, 35, {0x00, 0x00, 0x09, 0xB0}},
        {"a line beyond 32 bits sent as its low bits",
         [](ScanParameter& p) { Mode(p, 4, 48); p.PixelNum = 0xFFFFFFFF; }, 35, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"48-bit line length", [](ScanParameter& p) { Mode(p, 4, 48); p.PixelNum = 3; }, 35, {0x00, 0x00, 0x00, 0x12}},
        // Colour codes.
        {"halftone code", [](ScanParameter& p) { Mode(p, 1, 1); }, 39, {0x00, 0x00, 0x00, 0x02}},
        {"gray 4 code", [](ScanParameter& p) { Mode(p, 2, 4); }, 39, {0x00, 0x00, 0x00, 0x08}},
        {"gray 16 code", [](ScanParameter& p) { Mode(p, 2, 16); }, 39, {0x00, 0x00, 0x00, 0x20}},
        {"gray of another depth not 0", [](ScanParameter& p) { Mode(p, 2, 12); }, 39, {0x00, 0x00, 0x00, 0x00}},
        {"colour 8 code", [](ScanParameter& p) { Mode(p, 4, 8); }, 39, {0x00, 0x00, 0x00, 0x40}},
        {"colour 32 code", [](ScanParameter& p) { Mode(p, 4, 32); }, 39, {0x00, 0x00, 0x01, 0x00}},
        {"colour 48 code", [](ScanParameter& p) { Mode(p, 4, 48); }, 39, {0x00, 0x00, 0x02, 0x00}},
        {"colour of another depth not 0", [](ScanParameter& p) { Mode(p, 4, 16); }, 39, {0x00, 0x00, 0x00, 0x00}},
        {"error diffusion code", [](ScanParameter& p) { Mode(p, 5, 1); }, 39, {0x00, 0x00, 0x00, 0x04}},
        {"IR code", [](ScanParameter& p) { Mode(p, 6, 8); }, 39, {0x00, 0x00, 0x04, 0x00}},
        {"UV code", [](ScanParameter& p) { Mode(p, 7, 8); }, 39, {0x00, 0x00, 0x08, 0x00}},
        {"image type 8 given a code", [](ScanParameter& p) { Mode(p, 8, 8); }, 39, {0x00, 0x00, 0x00, 0x00}},
        {"JPEG gray coded by the whole mode", [](ScanParameter& p) { Mode(p, 0x06000002, 8); }, 39,
         {0x00, 0x00, 0x00, 0x10}},
        // Transfer forms: form, sub-form, quality.
        {"YCC 1", [](ScanParameter& p) { p.ScanMode = 0x01000004; }, 45, {0x01, 0x01, 0x00}},
        {"YCC with another type", [](ScanParameter& p) { p.ScanMode = 0x01000002; }, 45, {0x01, 0x00, 0x00}},
        {"JPEG 1, quality from Compression",
         [](ScanParameter& p) { p.ScanMode = 0x03000004; p.Compression = 0x1234; }, 45, {0x03, 0x01, 0x34}},
        {"JPEG 3", [](ScanParameter& p) { p.ScanMode = 0x05000004; }, 45, {0x03, 0x03, 0x00}},
        {"JPEG gray of fixed length",
         [](ScanParameter& p) { p.ScanMode = 0x06000002; p.CtrlMode = 0x2; p.Compression = 80; }, 45,
         {0x04, 0x04, 0x50}},
        {"JPEG with another type", [](ScanParameter& p) { p.ScanMode = 0x06000004; p.Compression = 9; }, 45,
         {0x03, 0x00, 0x09}},
        {"JBIG", [](ScanParameter& p) { p.ScanMode = 0x07000000; p.Compression = 9; }, 45, {0x05, 0x00, 0x00}},
        {"JBIG of fixed length", [](ScanParameter& p) { p.ScanMode = 0x07000000; p.CtrlMode = 0x2; }, 45,
         {0x06, 0x00, 0x00}},
        {"unknown form given one", [](ScanParameter& p) { p.ScanMode = 0x08000004; p.CtrlMode = 0x2; }, 45,
         {0x00, 0x00, 0x00}},
        // Centred contrast and brightness.
        {"contrast 128 not neutral", [](ScanParameter& p) { p.Contrast = static_cast<int8_t>(128); }, 50, {0x00}},
        {"contrast 0 not lowest", [](ScanParameter& p) { p.Contrast = 0; }, 50, {0x80}},
        {"brightness 255", [](ScanParameter& p) { p.Brightness = static_cast<int8_t>(255); }, 51, {0x7F}},
        // Speed, filter and invert share byte 55.
        {"speed beyond 3 bits spills", [](ScanParameter& p) { p.SpeedMode = 0x0B; }, 55, {0x60}},
        {"filter beyond 4 bits spills", [](ScanParameter& p) { p.ColorFilter = 0xF2; }, 55, {0x04}},
        {"invert not a flag", [](ScanParameter& p) { p.Invert = 0x80; }, 55, {0x01}},
        // Page count.
        {"duplex pages not halved up", [](ScanParameter& p) { p.ScanMethod = 4; p.JobPages = 3; }, 57, {0x00, 0x02}},
        {"duplex even pages", [](ScanParameter& p) { p.ScanMethod = 4; p.JobPages = 10; }, 57, {0x00, 0x05}},
        {"simplex pages halved", [](ScanParameter& p) { p.ScanMethod = 1; p.JobPages = 3; }, 57, {0x00, 0x03}},
        {"duplex halved from 32 bits", [](ScanParameter& p) { p.ScanMethod = 4; p.JobPages = 0x10003; }, 57,
         {0x00, 0x02}},
        {"duplex of the largest count", [](ScanParameter& p) { p.ScanMethod = 4; p.JobPages = 0xFFFF; }, 57,
         {0x80, 0x00}},
        {"simplex count beyond 16 bits", [](ScanParameter& p) { p.JobPages = 0x12345; }, 57, {0x23, 0x45}},
        // Multi-feed detection length.
        {"margin without detection", [](ScanParameter& p) { p.DetectFeedLength = 0; p.Length = 5; }, 60, {0x00, 0x00}},
        {"margin in 16 bits", [](ScanParameter& p) { p.DetectFeedLength = 0x10005; p.Length = 10; }, 60,
         {0xFF, 0xFB}},
        // Option bytes.
        {"stop on multi-feed arms the filter", [](ScanParameter& p) { p.ExtParam0 = 0x20; }, 62, {0x08}},
        {"ultrasonic detection", [](ScanParameter& p) { p.ExtParam0 = 0x08; }, 62, {0x10}},
        {"bits 4-5 = 1", [](ScanParameter& p) { p.ExtParam0 = 0x10; }, 62, {0x0C}},
        {"bits 6-8 = 3", [](ScanParameter& p) { p.ExtParam0 = 0xC0; }, 62, {0xC0}},
        {"bits 6-8 = 7", [](ScanParameter& p) { p.ExtParam0 = 0x1C0; }, 62, {0x80}},
        {"bit 16", [](ScanParameter& p) { p.ExtParam0 = 0x10000; }, 62, {0x02}},
        {"continuous page mode", [](ScanParameter& p) { p.CtrlMode = 0x5; }, 62, {0x00, 0x04, 0x00}},
        {"batch without continuous", [](ScanParameter& p) { p.CtrlMode = 0x0; }, 62, {0x00, 0x05, 0x00}},
        {"eject direction and bits 9, 10",
         [](ScanParameter& p) { p.ExtParam0 = 0x603; }, 63, {0x7D, 0x00}},
        {"bits 11 to 15 of the third byte", [](ScanParameter& p) { p.ExtParam0 = 0xF800; }, 64, {0xF0}},
        {"bit 14 taken", [](ScanParameter& p) { p.ExtParam0 = 0x4000; }, 64, {0x00}},
        // Dynamic threshold flag.
        {"dynamic threshold of lineart", [](ScanParameter& p) { Mode(p, 0, 1); }, 70, {0x00}},
        {"dynamic threshold", [](ScanParameter& p) { Mode(p, 3, 1); }, 70, {0x01}},
    };
    return cases;
}

TEST_F(WindowDescriptorTest, FieldsFollowTheirTables)
{
    for (const FieldCase& c : FieldCases()) {
        // A fresh base for each case, so that one change cannot carry over into the next.
        ScanParameter p = GrayA4();
        c.change(p);
        const Bytes actual = Descriptor(p);
        // Has to stop the test, because the slice below would form iterators past the end of the
        // bytes.
        ASSERT_LE(c.offset + c.expected.size(), actual.size()) << c.fault;
        EXPECT_EQ(Bytes(actual.begin() + static_cast<ptrdiff_t>(c.offset),
                        actual.begin() + static_cast<ptrdiff_t>(c.offset + c.expected.size())),
                  c.expected)
            << c.fault;
    }
}

TEST_F(WindowDescriptorTest, ControlIdIsTheDriverWideOne)
{
    // Changed after the scanner was constructed, which shows that the ID is looked up when the
    // descriptor is built. The high byte comes first.
    SetDriverControlId(0xA1B2);
    const Bytes actual = Descriptor(GrayA4());
    EXPECT_EQ(actual[0], 0xA1);
    EXPECT_EQ(actual[1], 0xB2);
}

TEST_F(WindowDescriptorTest, BuildDescribesTheDevicesCopy)
{
    // The device's copy gets 1 background line where the caller asked for none.
    ScanParameter p = GrayA4();
    p.byBackgroundLines = 0;
    // The order matters: the scanner must hold the parameters before it adjusts them, and the
    // descriptor is built from the adjusted copy.
    scanner.SetAPScanParameter(p);
    scanner.AdjustWindow();
    WindowDescriptor d{};
    scanner.BuildWindowDescriptor(context, d);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d)[59], 1) << "the caller's copy was described";
    // Building from the caller's record still gives 0, so the builder itself adds no background
    // line and the caller's record was left as it was.
    EXPECT_EQ(Descriptor(p)[59], 0);
}

// The descriptor decides through the command layer whether a multi-feed waits for the page's
// first image read.
TEST_F(WindowDescriptorTest, StopOnMultifeedLeavesTheFilterUnarmed)
{
    // In ExtParam0, 0x20 is the value 2 in bits 4-5 and sets 0x08 in byte 62 of the descriptor.
    // 0x30 is the value 3, which sets nothing there and so must behave like a plain scan.
    struct {
        const char* fault;
        uint32_t extParam0;
        bool armed;
    } cases[] = {
        {"the filter armed although the device stops on a multi-feed", 0x20, false},
        {"the filter not armed for a plain scan", 0x00, true},
        {"bits 4-5 = 3 taken as disarming", 0x30, true},
    };
    for (const auto& c : cases) {
        ScanParameter p = GrayA4();
        p.ExtParam0 = c.extParam0;
        WindowDescriptor d{};
        scanner.GetWindowDescriptor(context, d, p);
        // A new transport for each case, so that a filter armed by one descriptor does not affect
        // the next. The transport learns of the setting from the descriptor bytes alone.
        devtest::ScriptTransport io;
        io.script.push_back({});
        ASSERT_TRUE(io.SetWindow(&d, sizeof d)) << c.fault;
        ASSERT_EQ(io.exchanges.size(), 1u);
        EXPECT_EQ(io.exchanges[0].written.size(), kWindowDescriptorSize) << c.fault;
        // The next exchange reports a multi-feed. With the filter armed the call still succeeds,
        // as the report is held back; unarmed, the call fails.
        io.script.push_back({TL_ERR_MULTIFEED, 0, {}});
        uint8_t data[10] = {};
        EXPECT_EQ(io.SendData(data, sizeof data, 0x0095), c.armed) << c.fault;
    }
}

}  // namespace
