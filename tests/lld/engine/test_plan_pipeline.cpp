// Pipelines built from the plans the scanner model hands out, run on blocks of lines: the model's
// records must be what the stages take, and each side's output what the caller and the background
// reference expect.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/engine/ImageProcessPipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case sets up a scanner model, takes the page plan and the background plan it hands out,
// builds a pipeline from each and pushes blocks of generated lines through it. The input is a
// formula of line and byte position, so the check of an output line can tell which source line and
// column a byte came from. Line numbers run on over the blocks of a page. The model needs its
// calls in order: inquiry, caller's parameters, preparation, and only then the lists. A last test
// shows that a built pipeline does not depend on the model's later plans.
constexpr uint32_t kPageSide = 0;
constexpr uint32_t kBackgroundSide = 2;

// A version 2 inquiry page with a pixel bound of 8 for every image type.
Bytes Inquiry()
{
    Bytes page(265, 0);
    page[2] = 2;
    page[3] = 0x01;
    page[4] = 0x09;
    // Offsets 70 to 75 inclusive, six bytes in all. The background widths expected below follow
    // from this 8: 2550 pixels hold 318 whole groups of 8, so 2544 remain, while 2480 is already a
    // multiple and stays.
    for (size_t offset = 70; offset <= 75; ++offset)
        page[offset] = 8;
    return page;
}

// Pixels and bytes per line are given separately so that a case can ask for lines longer or
// shorter than its pixels fill. Fields not set here stay 0, among them byBackgroundLines, which a
// case sets itself when it needs background lines.
ScanParameter Caller(uint32_t mode, uint8_t bits, uint32_t pixels, uint32_t bytesPerLine)
{
    ScanParameter p{};
    p.Version = 200;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 300;
    p.YRes = 300;
    p.PixelNum = pixels;
    p.LineNum = 3300;
    p.BytesPerLine = bytesPerLine;
    p.ScanMode = mode;
    p.ScanMethod = 4;
    p.BitsPerPixel = bits;
    return p;
}

// What one side's pipeline must make of blocks of lines.
struct SideRun {
    // Exact number of records the plan must hold; 0 means the lines must come out of the pipeline
    // as they went in.
    uint32_t stages;
    uint64_t inLineBytes;
    uint64_t outLineBytes;
    // Input byte x of line y.
    std::function<uint8_t(uint64_t y, uint64_t x)> input;
    // Empty when it holds, else what is wrong with the output of one line.
    std::function<std::string(uint64_t y, const uint8_t* in, const uint8_t* out)> check;
};

// The fault text says what has gone wrong when the case fails, not what is expected. Both sides
// are run with the same blocks.
struct PlanRunCase {
    const char* fault;
    ScanParameter caller;
    std::vector<uint64_t> blocks;  // lines of each block of a page
    SideRun page;
    SideRun background;
};

// The x >> 8 term keeps columns 256 apart from being equal: x * 7 alone repeats every 256 bytes,
// so a line shifted by 256 would pass unseen. The y term tells neighbouring lines apart.
uint8_t Mixed(uint64_t y, uint64_t x) { return static_cast<uint8_t>(x * 7 + y * 13 + (x >> 8)); }

// Compares only the first given bytes, so it also serves for lines that are cut: 300 is passed
// where the input has 310.
std::string SameLine(uint64_t, const uint8_t* in, const uint8_t* out, uint64_t bytes)
{
    return std::memcmp(in, out, bytes) == 0 ? "" : "the line changed";
}

// Colour pixels numbered by their column, red and green the column's low and high byte, blue 5Ah.
uint8_t NumberedPixel(uint64_t, uint64_t x)
{
    // One byte cannot number 2544 columns, hence two: column 2543 is 09EFh, giving red EFh and
    // green 09h. The line number is ignored, so all lines are alike.
    const uint64_t column = x / 3;
    switch (x % 3) {
    case 0:
        return static_cast<uint8_t>(column);
    case 1:
        return static_cast<uint8_t>(column >> 8);
    default:
        return 0x5A;
    }
}

// A nearest-neighbour widening to planes: columns rise by at most one from 0 to the last source
// column, and the blue plane keeps its value.
std::string WidenedPlanes(const uint8_t* out, uint64_t sourceWidth, uint64_t width)
{
    // Each plane takes width bytes, one per pixel, so a line is 3 * width bytes long.
    const uint8_t* red = out;
    const uint8_t* green = out + width;
    const uint8_t* blue = out + 2 * width;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < width; ++i) {
        const uint64_t column = red[i] | uint64_t{green[i]} << 8;
        if (blue[i] != 0x5A)
            return "channels mixed at pixel " + std::to_string(i);
        // The first pixel needs its own test: previous starts at 0, so a line starting at column 1
        // would pass the step test. Going from 2544 to 2550 pixels, six columns must appear twice.
        if (column < previous || column > previous + 1 || (i == 0 && column != 0))
            return "column " + std::to_string(column) + " at pixel " + std::to_string(i);
        previous = column;
    }
    // As no step is larger than one, ending at the last source column proves that no column in
    // between was skipped.
    return previous == sourceWidth - 1 ? "" : "the last source column is missing";
}

std::vector<PlanRunCase> Cases()
{
    std::vector<PlanRunCase> cases;
    {
        PlanRunCase c{"gray lines not padded to the caller's length", Caller(TL_SCANMODE_GRAY, 8, 2480, 2500), {5, 3},
                      {}, {}};
        // 2480 pixels of 8 bits fill 2480 bytes; the single stage must add 20 zero bytes to reach
        // the 2500 the caller asked for.
        c.page = {1, 2480, 2500, Mixed, [](uint64_t, const uint8_t* in, const uint8_t* out) -> std::string {
                      if (std::memcmp(in, out, 2480) != 0)
                          return "the pixels changed";
                      for (int i = 2480; i < 2500; ++i)
                          if (out[i] != 0)
                              return "padding not 0";
                      return "";
                  }};
        // The caller's line length applies to the page only: the background keeps 2480 bytes and
        // needs no stage.
        c.background = {0, 2480, 2480, Mixed,
                        [](uint64_t y, const uint8_t* in, const uint8_t* out) { return SameLine(y, in, out, 2480); }};
        cases.push_back(c);
    }
    {
        PlanRunCase c{"lineart lines not cut to the caller's length", Caller(TL_SCANMODE_LINEART, 1, 2480, 300), {7},
                      {}, {}};
        // 2480 pixels of one bit are 310 bytes, and the page loses the last 10 of them. The
        // background below keeps all 310.
        c.page = {1, 310, 300, Mixed,
                  [](uint64_t y, const uint8_t* in, const uint8_t* out) { return SameLine(y, in, out, 300); }};
        c.background = {0, 310, 310, Mixed,
                        [](uint64_t y, const uint8_t* in, const uint8_t* out) { return SameLine(y, in, out, 310); }};
        cases.push_back(c);
    }
    {
        // The background arrives 2544 pixels wide (2550 at the bound of 8) in 4 lines.
        PlanRunCase c{"the background not widened to the caller's pixels and split into planes",
                      Caller(TL_SCANMODE_COLOR, 24, 2550, 7660), {4}, {}, {}};
        // Matches the single block of 4 lines, so the scaler has as many lines coming in as it is
        // to give out.
        c.caller.byBackgroundLines = 4;
        c.page = {1, 7650, 7660, Mixed, [](uint64_t, const uint8_t* in, const uint8_t* out) -> std::string {
                      if (std::memcmp(in, out, 7650) != 0)
                          return "the pixels changed";
                      return out[7650] == 0 && out[7659] == 0 ? "" : "padding not 0";
                  }};
        // Two stages here, as the lines must be both widened and split; the JPEG cases below
        // expect one stage and pixels that stay interleaved.
        c.background = {2, 3 * 2544, 3 * 2550, NumberedPixel,
                        [](uint64_t, const uint8_t*, const uint8_t* out) { return WidenedPlanes(out, 2544, 2550); }};
        cases.push_back(c);
    }
    {
        // A JPEG form has no background lines: the scaler keeps every block's line count.
        PlanRunCase c{"a scaler without background lines changed the line count or divided by zero",
                      Caller(0x04000004, 24, 2600, 7800), {16, 5, 1}, {}, {}};
        c.page = {0, 7800, 7800, Mixed,
                  [](uint64_t y, const uint8_t* in, const uint8_t* out) { return SameLine(y, in, out, 7800); }};
        // The first byte of each pixel holds the line number, so a line repeated, dropped or taken
        // from a neighbour shows. The columns are not numbered here; the 48-bit case checks those.
        c.background = {1, 3 * 2592, 3 * 2600,
                        [](uint64_t y, uint64_t x) { return static_cast<uint8_t>(x % 3 == 0 ? y : 0x5A); },
                        [](uint64_t y, const uint8_t*, const uint8_t* out) -> std::string {
                            for (uint64_t i = 0; i < 3 * 2600; ++i)
                                if (out[i] != (i % 3 == 0 ? static_cast<uint8_t>(y) : 0x5A))
                                    return "byte " + std::to_string(i) + " not from its own line and channel";
                            return "";
                        }};
        cases.push_back(c);
    }
    {
        // 48-bit JPEG colour (CQM870's image type bit 12): the pixel bound of the JPEG form is 16, so
        // 2592 device pixels are widened to 2600 six-byte pixels, each copied whole.
        PlanRunCase c{"a 48-bit background plan refused or its pixels split", Caller(0x04000004, 48, 2600, 15600),
                      {16, 3}, {}, {}};
        c.page = {0, 15600, 15600, Mixed,
                  [](uint64_t y, const uint8_t* in, const uint8_t* out) { return SameLine(y, in, out, 15600); }};
        // Each six-byte pixel carries its column in bytes 0 and 1, its line in byte 2 and the
        // constants A3h, A4h and A5h in bytes 3 to 5. A scaler that took the pixels for three-byte
        // ones would break this pattern.
        c.background = {1, 6 * 2592, 6 * 2600,
                        [](uint64_t y, uint64_t x) {
                            const uint64_t column = x / 6;
                            switch (x % 6) {
                            case 0:
                                return static_cast<uint8_t>(column);
                            case 1:
                                return static_cast<uint8_t>(column >> 8);
                            case 2:
                                return static_cast<uint8_t>(y);
                            default:
                                return static_cast<uint8_t>(0xA0 + x % 6);
                            }
                        },
                        [](uint64_t y, const uint8_t*, const uint8_t* out) -> std::string {
                            uint64_t previous = 0;
                            for (uint64_t i = 0; i < 2600; ++i) {
                                const uint8_t* pixel = out + 6 * i;
                                const uint64_t column = pixel[0] | uint64_t{pixel[1]} << 8;
                                if (pixel[2] != static_cast<uint8_t>(y) || pixel[3] != 0xA3 || pixel[4] != 0xA4 ||
                                    pixel[5] != 0xA5)
                                    return "pixel " + std::to_string(i) + " not copied whole from its own line";
                                // Same rule as in WidenedPlanes, read from whole pixels instead of
                                // planes.
                                if (column < previous || column > previous + 1 || (i == 0 && column != 0))
                                    return "column " + std::to_string(column) + " at pixel " + std::to_string(i);
                                previous = column;
                            }
                            return previous == 2591 ? "" : "the last source column is missing";
                        }};
        cases.push_back(c);
    }
    return cases;
}

// Returns nothing because the ASSERT macros need a void function. They leave only this function,
// so after a failure the caller still goes on to the other side and the next cases.
void RunSide(const char* fault, const char* sideName, const CScanner& scanner, uint32_t side, const SideRun& run,
             const std::vector<uint64_t>& blocks)
{
    SCOPED_TRACE(std::string(fault) + ", " + sideName);
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    scanner.GetImageProcessList(side, &count, &list);
    // Checked before building, so that a plan with a stage too many or too few is reported as such
    // and not as wrong bytes.
    ASSERT_EQ(count, run.stages);
    ImageProcessPipeline pipeline;
    ASSERT_TRUE(pipeline.Build(count, list)) << "error " << pipeline.GetError();
    ASSERT_TRUE(pipeline.Start());
    uint64_t y0 = 0;
    for (uint64_t lines : blocks) {
        Bytes block(lines * run.inLineBytes);
        for (uint64_t y = 0; y < lines; ++y)
            for (uint64_t x = 0; x < run.inLineBytes; ++x)
                block[y * run.inLineBytes + x] = run.input(y0 + y, x);
        const uint8_t* out = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(pipeline.Run(block.data(), static_cast<uint32_t>(block.size()), &out, &size))
            << "error " << pipeline.GetError();
        // Must come before the loop below, which reads out up to this size; a shorter result would
        // be read past its end.
        ASSERT_EQ(size, lines * run.outLineBytes) << "a block of " << lines << " lines";
        for (uint64_t y = 0; y < lines; ++y) {
            const std::string wrong =
                run.check(y0 + y, block.data() + y * run.inLineBytes, out + y * run.outLineBytes);
            ASSERT_EQ(wrong, "") << "line " << y0 + y;
        }
        y0 += lines;
    }
}

TEST(PlanPipeline, EveryPlanTheModelHandsOutRuns)
{
    DeviceContext context;
    const Bytes inquiry = Inquiry();
    for (const PlanRunCase& c : Cases()) {
        // A new model for every case, so no plan or parameter is left over from the case before.
        // The device context is shared by all of them.
        CQM870 scanner;
        ASSERT_TRUE(scanner.ParseInquiry(inquiry.data(), inquiry.size()));
        scanner.SetAPScanParameter(c.caller);
        scanner.PrepareImageProcess(context);
        RunSide(c.fault, "page plan", scanner, kPageSide, c.page, c.blocks);
        RunSide(c.fault, "background plan", scanner, kBackgroundSide, c.background, c.blocks);
    }
}

// The pipeline copies the records at build: a model rebuilding its plans for the next job leaves the
// running pipeline as it was.
TEST(PlanPipeline, RebuiltPlansLeaveABuiltPipelineAlone)
{
    DeviceContext context;
    const Bytes inquiry = Inquiry();
    CQM870 scanner;
    ASSERT_TRUE(scanner.ParseInquiry(inquiry.data(), inquiry.size()));
    // 8 pixels in lines of 10 bytes: this plan adds two zero bytes.
    scanner.SetAPScanParameter(Caller(TL_SCANMODE_GRAY, 8, 8, 10));
    scanner.PrepareImageProcess(context);
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    scanner.GetImageProcessList(kPageSide, &count, &list);
    ImageProcessPipeline pipeline;
    // Building has to happen before the model prepares again, as that is what the test is about.
    // The list pointer is not used after this.
    ASSERT_TRUE(pipeline.Build(count, list));

    // The new job asks for 4 bytes per line. A pipeline still reading the model's records would no
    // longer give the 10 bytes expected at the end.
    scanner.SetAPScanParameter(Caller(TL_SCANMODE_GRAY, 8, 8, 4));
    scanner.PrepareImageProcess(context);
    const Bytes line = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(pipeline.Start());
    ASSERT_TRUE(pipeline.Run(line.data(), 8, &out, &size));
    EXPECT_EQ(Bytes(out, out + size), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
}

}  // namespace
