// The codec library's entry points: counted start and stop, debug folders, encode, decode and the
// streaming conversion with their codes, and the one-way switch to the own codec.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lld/jpeg/Interface.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGIJL.h"
#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/JPGLWJpegCrop.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_bridge_turbo.h"
#include "tests/support/TempRoot.h"

namespace fs = std::filesystem;
namespace pj = platform::jpeg;

namespace {

// Packed Ni fields are compared by value (unary +): no reference may bind to them.

struct LibBuffer {
    // Owns a buffer that the library allocated and returns it through FreeMemory, also when an
    // ASSERT leaves the test early. It starts null because the calls refuse an output pointer that
    // is already set. It must not be copied, or two owners would free one buffer.
    uint8_t* p = nullptr;
    ~LibBuffer() { FreeMemory(p); }
};

// The start count belongs to the process, so an earlier test may have left it above 0. One stop is
// made for each open start.
void StopLibrary()
{
    while (jpgGetInitializeCount() > 0) {
        TerminateLib();
    }
}

// A file that does not exist gives an empty string, so a missing log shows up as text not found in
// the caller's check.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gray page with rows that differ from those 8 and 16 lines away, so that a shift shows.
double PageValue(int y) { return 128 + 90 * std::sin(2 * M_PI * y / 97.0); }

// Each line has one gray value between 38 and 218, so the average of a decoded line can be
// compared with PageValue for its position.
std::vector<uint8_t> BandedPage(int width, int height)
{
    std::vector<uint8_t> page(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::memset(page.data() + static_cast<size_t>(y) * width, static_cast<int>(std::lround(PageValue(y))),
                    static_cast<size_t>(width));
    }
    return page;
}

// Averaging over the line evens out coding noise, and 6 levels are allowed for the rest. At the
// steepest part of the wave a shift of 8 lines changes the value by about 46, far beyond that.
// gray must hold one byte per pixel.
bool EveryLineInPlace(const std::vector<uint8_t>& gray, int width, int height)
{
    for (int y = 0; y < height; ++y) {
        double sum = 0;
        for (int x = 0; x < width; ++x) {
            sum += gray[static_cast<size_t>(y) * width + x];
        }
        if (std::abs(sum / width - PageValue(y)) > 6) {
            return false;
        }
    }
    return true;
}

// A valid colour request that tests then alter. The stride is separate from the width so that the
// image can be a window in a wider source.
Ni ColourNi(int width, int height, int stride)
{
    Ni ni{};
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = JPG_MODE_COLOR24;
    ni.InImage.BitsPerPixel = 24;
    ni.InImage.SamplePerPixel = 3;
    ni.InImage.Pixel = width;
    ni.InImage.Line = height;
    ni.InImage.BytesPerLine = stride;
    ni.InImage.XRes = 300;
    ni.InImage.YRes = 300;
    ni.OutImage.Color.Compression = JPG_COMPRESSION_JPEG;
    ni.OutImage.Color.JPEGQuality = 0x3A;
    return ni;
}

// Line is the height of what one call passes in, so strip tests give the strip height here. The
// one resolution is used for both axes and, together with the line count, gives the length in
// inches.
Ni GrayNi(int width, int height, int yres)
{
    Ni ni{};
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = JPG_MODE_GRAY;
    ni.InImage.BitsPerPixel = 8;
    ni.InImage.SamplePerPixel = 1;
    ni.InImage.Pixel = width;
    ni.InImage.Line = height;
    ni.InImage.BytesPerLine = width;
    ni.InImage.XRes = static_cast<uint16_t>(yres);
    ni.InImage.YRes = static_cast<uint16_t>(yres);
    ni.OutImage.Gray.Compression = JPG_COMPRESSION_JPEG;
    ni.OutImage.Gray.JPEGQuality = 0x0A;
    return ni;
}

TEST(JpgLibraryLifecycle, StartsAndStopsAreCounted)
{
    // The counts below are absolute, so the test has to begin with a stopped library.
    StopLibrary();
    ASSERT_EQ(InitializeLib(), 0);
    ASSERT_EQ(InitializeLib(), 0);
    EXPECT_EQ(jpgGetInitializeCount(), 2);
    uint8_t id = 0;
    int32_t status = 0;
    // A crop context is taken as a witness: it must survive the first stop, which merely lowers
    // the count, and be gone after the last.
    ASSERT_EQ(jpgLWAssignedImageId(&id, &status), 0);
    ASSERT_EQ(TerminateLib(), 0);
    EXPECT_EQ(jpgGetInitializeCount(), 1);
    EXPECT_NE(jpgLWGetCrop(id), nullptr) << "the library still runs: nothing is reset";
    ASSERT_EQ(TerminateLib(), 0);
    EXPECT_EQ(jpgGetInitializeCount(), 0);
    EXPECT_EQ(jpgLWGetCrop(id), nullptr) << "the last stop resets every crop context";
    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(jpgGetInitializeCount(), 0) << "a stop without a start does not count below 0";
}

TEST(JpgLibraryLifecycle, TheLastStopReportsTheMemoryUsage)
{
    StopLibrary();
    testsupport::TempRoot root;
    const fs::path folder = fs::path(root.Path()) / "log";
    ASSERT_EQ(InitializeLib(), 0);
    // The memory report is requested by its own bit, combined with the level 3 in the mask. The
    // folder does not exist yet and has to be made for the log to appear.
    ASSERT_EQ(SetDebugMode(JPG_DEBUG_MEMORY_USAGE | 3, folder.c_str()), 0);
    void* a = AllocateMemory(100);
    void* b = AllocateMemory(200);
    FreeMemory(a);
    // Each block counts 12 bytes more than its size. With a freed, b counts 200 + 12 = 212; while
    // both were alive it was 112 + 212 = 324.
    EXPECT_EQ(MemoryUsage_Current(), 212u);
    EXPECT_EQ(MemoryUsage_Maximum(), 324u);
    // b is still allocated here, so the log must report 212 as current usage and not 0.
    ASSERT_EQ(TerminateLib(), 0);
    FreeMemory(b);
    // Turns logging off before the temporary root goes away, so that later tests do not write
    // below it.
    SetDebugMode(0, "");
    const std::string log = ReadText(folder / "LWJPGDebugLog.Log");
    EXPECT_NE(log.find("Out: Current memory usage: 212\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Out: Maximum memory usage: 324\n"), std::string::npos);
    EXPECT_NE(log.find("JPG Library Version: 1.2.61.0\n"), std::string::npos);
    EXPECT_EQ(MemoryUsage_Current(), 0u) << "the usage list is emptied";
}

TEST(JpgLibraryLifecycle, AFailedStartLeavesTheLibraryStopped)
{
    StopLibrary();
    // The fault makes the start end with -4005. InitializeLib has to pass that code on and leave
    // the count alone, or a later stop would be matched to a start that never succeeded.
    jpgSetInitializeFault([]() -> int32_t { return -4005; });
    EXPECT_EQ(InitializeLib(), -4005);
    jpgSetInitializeFault(nullptr);
    EXPECT_EQ(jpgGetInitializeCount(), 0);
}

TEST(JpgSetDebugMode, FoldersAreMappedOntoTheMachineRoot)
{
    testsupport::TempRoot root;
    const std::string r = root.Path();
    // A drive letter becomes a folder below the root, without its colon. A dot anywhere in a drive
    // path cuts at the last backslash: D:\a.b\c loses c, although the dot is in its parent.
    struct Case {
        std::string path;
        uint32_t mask;
        std::string logFolder;  // empty: no log anywhere
        const char* fault;
    } cases[] = {
        {"C:\\scan\\logs", 3, r + "/C/scan/logs", "a drive path lands below the root"},
        {"C:\\scan\\end\\", 3, r + "/C/scan/end", "a closing backslash is kept once"},
        {"C:\\scan\\trace.txt", 3, r + "/C/scan", "a path with a dot loses its last component"},
        {"D:\\a.b\\c", 3, r + "/D/a.b", "the cut is at the last backslash"},
        {r + "/posix/dir", 3, r + "/posix/dir", "a POSIX path stays"},
        {r + "/dot.ted/dir", 3, r + "/dot.ted/dir", "a POSIX path with a dot has no backslash to cut at"},
        {"C:\\" + std::string(150, 'x'), 3, "", "a folder that does not fit is no folder"},
        {"", 3, "", "an empty path is no folder, never the current one"},
        {"C:\\quiet", 0, "", "mask 0 writes nothing and makes no folder"},
    };
    // The test moves into an empty folder of its own, so that a log written to the current folder
    // by mistake can be found. The old folder is restored before the temporary root is removed.
    const fs::path cwd = fs::current_path();
    const fs::path here = fs::path(r) / "cwd";
    fs::create_directories(here);
    fs::current_path(here);
    for (const Case& c : cases) {
        ASSERT_EQ(SetDebugMode(c.mask, c.path.c_str()), 0) << c.fault;
        // The format and its argument both contain "probe", so finding "probe probe" shows that
        // the arguments were filled in and not just the format copied.
        jpgDebugPrint("", JPG_DEBUG_ALWAYS | 1, "", "[%s:%d] %s probe\n", "test", 1, "probe");
        // Rows without a folder cannot be checked here; the expectations after the loop look for
        // files and folders that must not exist.
        if (!c.logFolder.empty()) {
            EXPECT_NE(ReadText(fs::path(c.logFolder) / "LWJPGDebugLog.Log").find("probe probe\n"), std::string::npos)
                << c.fault;
        }
    }
    SetDebugMode(0, "");
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(here / "LWJPGDebugLog.Log")) << "nothing is written to the current folder";
    EXPECT_FALSE(fs::exists(fs::path(r) / "C" / "quiet")) << "mask 0 makes no folder";
    EXPECT_FALSE(fs::exists(fs::path(r) / "C" / std::string(150, 'x')));
}

// --- JpegEncoder ----------------------------------------------------------------------------------

TEST(JpegEncoderCalls, ArgumentsAreChecked)
{
    const std::vector<uint8_t> image(32 * 32 * 3, 100);
    struct Case {
        uint8_t scanMode, bits, grayCompression, colorCompression;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {1, 24, 0, 2, -4003, -1006, "colour mode 1 is no mode"},
        {4, 16, 0, 2, -4002, -1014, "16 bits per pixel"},
        {2, 8, 0, 0, -4003, -1006, "gray output must ask for JPEG"},
        {4, 24, 2, 0, -4003, -1006, "colour output must ask for JPEG"},
    };
    // Each row starts from a valid request and replaces the mode, depth and compression fields.
    // The return value is the general code and status the detailed one. The last row sets the gray
    // compression and still fails, since a colour image is judged by its colour field.
    for (const Case& c : cases) {
        Ni ni = ColourNi(32, 32, 96);
        ni.InImage.ScanMode = c.scanMode;
        ni.InImage.BitsPerPixel = c.bits;
        ni.OutImage.Gray.Compression = c.grayCompression;
        ni.OutImage.Color.Compression = c.colorCompression;
        uint8_t* out = nullptr;
        uint32_t size = 0;
        int32_t status = 0;
        EXPECT_EQ(JpegEncoder(image.data(), &out, &ni, &size, &status), c.result) << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        EXPECT_EQ(out, nullptr) << c.fault;
    }
    Ni ni = ColourNi(32, 32, 96);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    // A missing descriptor or size gives -4003 with status -1013, while a missing output address
    // gives -4007 with -1018.
    EXPECT_EQ(JpegEncoder(image.data(), &out, nullptr, &size, &status), -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(JpegEncoder(image.data(), &out, &ni, nullptr, &status), -4003);
    EXPECT_EQ(JpegEncoder(image.data(), nullptr, &ni, &size, &status), -4007);
    EXPECT_EQ(status, -1018);
    // Only a pointer that is not null is needed here. It refers to const data, which is harmless
    // as long as the call refuses it before writing.
    uint8_t* given = const_cast<uint8_t*>(image.data());
    EXPECT_EQ(JpegEncoder(image.data(), &given, &ni, &size, &status), -4007) << "the output is the library's";
    // 17 is just a value other than 0, so that the reset has something to clear.
    ni.LWJPGImageId = 17;
    EXPECT_EQ(JpegEncoder(nullptr, nullptr, &ni, &size, &status), 0) << "both null resets";
    EXPECT_EQ(ni.LWJPGImageId, 0);
}

TEST(JpegEncoderCalls, EncodesTheImageAtItsOriginInTheSource)
{
    const int width = 40, height = 30, stride = 64 * 3;
    // The source is 64 x 50 and the image a 40 x 30 window at (5, 7). The copy below takes line y
    // + 7 from byte 15 on, which gives the same pixels packed without gaps.
    const std::vector<uint8_t> big = bridgetest::Picture(64, 50, 3, 5);
    std::vector<uint8_t> cut(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        std::memcpy(&cut[static_cast<size_t>(y) * width * 3], &big[static_cast<size_t>(y + 7) * stride + 5 * 3],
                    static_cast<size_t>(width) * 3);
    }
    Ni ni = ColourNi(width, height, stride);
    ni.InImage.Left = 5;
    ni.InImage.Top = 7;
    LibBuffer a;
    uint32_t sizeA = 0;
    // Starts at 1 so that the 0 checked below must have been written by the call.
    int32_t status = 1;
    ASSERT_EQ(JpegEncoder(big.data(), &a.p, &ni, &sizeA, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(+ni.OutImage.OutMode & (JPG_MODE_JPEG | JPG_MODE_COLOR24), JPG_MODE_JPEG | JPG_MODE_COLOR24);
    EXPECT_EQ(+ni.OutImage.ImageWidth, width);
    EXPECT_EQ(+ni.OutImage.ImageHeight, height);
    Ni plain = ColourNi(width, height, width * 3);
    LibBuffer b;
    uint32_t sizeB = 0;
    ASSERT_EQ(JpegEncoder(cut.data(), &b.p, &plain, &sizeB, &status), 0);
    // Equal bytes mean that origin and stride do nothing but select pixels; a single wrong pixel
    // column or line would normally change the stream.
    EXPECT_EQ(std::vector<uint8_t>(a.p, a.p + sizeA), std::vector<uint8_t>(b.p, b.p + sizeB));
}

// --- JpegDecoder ----------------------------------------------------------------------------------

class JpegDecoderCalls : public ::testing::Test {
protected:
    // Width, height and the two densities are all different, so exchanged fields would be noticed.
    // With 2 x 2 sampling an MCU is 16 lines high, and 100 lines leave a last MCU row of 4.
    void SetUp() override
    {
        const std::vector<uint8_t> pixels = bridgetest::Picture(50, 100, 3, 8);
        bridgetest::EncodeSettings s;
        s.hFactor = 2;
        s.vFactor = 2;
        s.xDensity = 200;
        s.yDensity = 150;
        jpeg = bridgetest::Encode(pixels.data(), 50, 100, 150, s);
    }
    std::vector<uint8_t> jpeg;
};

TEST_F(JpegDecoderCalls, ArgumentsAreChecked)
{
    struct Case {
        uint16_t start, lines;
        bool withSource;
        uint32_t size;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {0, 24, true, 1, -4003, -1007, "strips are multiples of 16"},
        {64, 0, true, 1, -4003, -1007, "a later start needs a strip height"},
        {0, 0, false, 1, -4007, -1018, "no source"},
        {0, 0, true, 0, -4007, -1018, "a source of no bytes"},
    };
    for (const Case& c : cases) {
        Ni ni{};
        ni.Jpeg.JPEGDecodeStart = c.start;
        ni.Jpeg.JPEGDecodeLines = c.lines;
        uint8_t* out = nullptr;
        // The size column is a switch: 0 stays 0, and other values stand for the real length of
        // the stream.
        uint32_t size = c.size ? static_cast<uint32_t>(jpeg.size()) : 0;
        int32_t status = 0;
        EXPECT_EQ(JpegDecoder(c.withSource ? jpeg.data() : nullptr, &out, &ni, &size, &status), c.result) << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        EXPECT_EQ(out, nullptr) << c.fault;
    }
    Ni ni{};
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    int32_t status = 0;
    EXPECT_EQ(JpegDecoder(jpeg.data(), nullptr, nullptr, &size, &status), -4003);
    EXPECT_EQ(JpegDecoder(jpeg.data(), nullptr, &ni, nullptr, &status), -4003);
    EXPECT_EQ(status, -1013);
    LibBuffer given;
    given.p = static_cast<uint8_t*>(AllocateMemory(8));
    uint8_t* before = given.p;
    // The call has no way to learn the size of a buffer it is given, so it must refuse it and
    // leave the pointer alone. The 8 bytes remain the test's and are freed by LibBuffer.
    EXPECT_EQ(JpegDecoder(jpeg.data(), &given.p, &ni, &size, &status), -4007) << "a buffer of unknown size";
    EXPECT_EQ(given.p, before);
}

TEST_F(JpegDecoderCalls, WithoutAnOutputItReportsTheParameters)
{
    Ni ni{};
    // The JPEG bit is set beforehand to show that the call adds the colour mode and does not
    // overwrite the whole field.
    ni.InImage.ScanMode = JPG_MODE_JPEG;
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    int32_t status = 1;
    ASSERT_EQ(JpegDecoder(jpeg.data(), nullptr, &ni, &size, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ni.InImage.BitsPerPixel, 24);
    EXPECT_EQ(ni.InImage.SamplePerPixel, 3);
    EXPECT_EQ(ni.InImage.ScanMode, JPG_MODE_JPEG | JPG_MODE_COLOR24) << "bit 7 is kept";
    EXPECT_EQ(+ni.InImage.Pixel, 50);
    EXPECT_EQ(+ni.InImage.Line, 100);
    // 50 pixels x 3 bytes, with no padding at the end of the line.
    EXPECT_EQ(+ni.InImage.BytesPerLine, 150);
    EXPECT_EQ(+ni.InImage.XRes, 200);
    EXPECT_EQ(+ni.InImage.YRes, 150);
    EXPECT_EQ(+ni.OutImage.ImageWidth, 50);
    EXPECT_EQ(+ni.OutImage.ImageHeight, 100);
    EXPECT_EQ(ni.LWJPGImageId, 0) << "nothing is kept";
}

TEST_F(JpegDecoderCalls, StripsAddUpToTheWholeImage)
{
    Ni whole{};
    // The wanted pixel format goes in through OutMode, and the format delivered comes back in
    // InImage: here 32 bits, so 50 x 4 = 200 bytes per line.
    whole.OutImage.OutMode = JPG_MODE_COLOR32_ARGB;
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    int32_t status = 0;
    LibBuffer all;
    ASSERT_EQ(JpegDecoder(jpeg.data(), &all.p, &whole, &size, &status), 0);
    EXPECT_EQ(whole.InImage.BitsPerPixel, 32);
    EXPECT_EQ(whole.InImage.SamplePerPixel, 4);
    EXPECT_EQ(whole.InImage.ScanMode & JPG_MODE_MASK, JPG_MODE_COLOR32_ARGB);
    EXPECT_EQ(+whole.InImage.BytesPerLine, 200);

    Ni ni{};
    ni.OutImage.OutMode = JPG_MODE_COLOR32_ARGB;
    ni.Jpeg.JPEGDecodeLines = 32;
    // Starts at 0, 32, 64 and 96, so the last strip has only 4 lines. The same ni goes into each
    // call because its LWJPGImageId ties the strips to one decode.
    for (int y = 0; y < 100; y += 32) {
        ni.Jpeg.JPEGDecodeStart = static_cast<uint16_t>(y);
        // A new buffer for each strip: the output pointer must be null on entry.
        LibBuffer strip;
        ASSERT_EQ(JpegDecoder(jpeg.data(), &strip.p, &ni, &size, &status), 0) << y;
        const int lines = std::min(32, 100 - y);
        for (int l = 0; l < lines; ++l) {
            for (int x = 0; x < 50; ++x) {
                // Skips the first byte of each 4-byte pixel and compares the three colour bytes,
                // so the alpha value is not part of this check.
                ASSERT_EQ(0, std::memcmp(strip.p + l * 200 + x * 4 + 1, all.p + (y + l) * 200 + x * 4 + 1, 3))
                    << y + l << "," << x;
            }
        }
        // After the strip at 64 there are lines left (96 < 100), so the id stays. The strip at 96
        // reaches the end and clears it.
        EXPECT_EQ(ni.LWJPGImageId != 0, y + 32 < 100) << "the id lives until the last strip";
    }
    ni.Jpeg.JPEGDecodeStart = 0;
    LibBuffer first;
    ASSERT_EQ(JpegDecoder(jpeg.data(), &first.p, &ni, &size, &status), 0);
    EXPECT_NE(ni.LWJPGImageId, 0);
    // With neither source nor output the call is a reset, and then it does not need a size either.
    ASSERT_EQ(JpegDecoder(nullptr, nullptr, &ni, nullptr, &status), 0) << "a reset abandons the page";
    EXPECT_EQ(ni.LWJPGImageId, 0);
}

// --- JpegCropEx -----------------------------------------------------------------------------------

TEST(JpegCropExCalls, CompactStripsComeOutAsOneJpegAndTheContextIsFreed)
{
    // 14 strips of 50 lines. 50 is not a multiple of 8, so blocks of the joined image span two
    // strips, and a strip padded on its own would move the lines after it.
    const int width = 300, height = 700, strip = 50;
    const std::vector<uint8_t> page = BandedPage(width, height);
    Ni ni = GrayNi(width, strip, 300);
    ni.OutImage.OutMode = JPG_OUTMODE_COMPACT;
    // Three different values, so that options that were changed for the call and not restored, or
    // restored in the wrong order, show up below.
    ni.OutImage.CropMode = 5;
    ni.OutImage.DeskewMode = 6;
    ni.OutImage.EdgeCleanup = 7;
    int32_t status = 1;
    uint32_t size = 0;
    int32_t lines = 0;
    for (int y = 0; y < height; y += strip) {
        // A source without an output adds a strip to the page. The context made by the first call
        // is found again through ni.LWJPGImageId.
        ASSERT_EQ(JpegCropEx(page.data() + static_cast<size_t>(y) * width, nullptr, &ni, &size, &status, 0, &lines), 0);
        EXPECT_EQ(status, 0);
        EXPECT_NE(ni.LWJPGImageId, 0);
        EXPECT_EQ(ni.OutImage.CropMode, 5) << "the option bytes come back after the call";
        EXPECT_EQ(ni.OutImage.DeskewMode, 6);
        EXPECT_EQ(ni.OutImage.EdgeCleanup, 7);
    }
    LibBuffer out;
    // An output without a source asks for the finished page.
    ASSERT_EQ(JpegCropEx(nullptr, &out.p, &ni, &size, &status, 0, &lines), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, height);
    EXPECT_EQ(ni.LWJPGImageId, 0) << "a page handed out frees its context";
    EXPECT_NE(+ni.OutImage.OutMode & JPG_MODE_JPEG, 0);
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> gray = bridgetest::Decode(std::vector<uint8_t>(out.p, out.p + size), &w, &h, &c);
    ASSERT_EQ(h, height);
    // The height alone would not reveal lines that were lost in one place and repeated in another,
    // so the value of each line is checked too.
    EXPECT_TRUE(EveryLineInPlace(gray, w, h));
}

TEST(JpegCropExCalls, FrontAndRearPagesGoThroughAtTheSameTime)
{
    const int width = 200, height = 400, strip = 40;
    const std::vector<uint8_t> page = BandedPage(width, height);
    std::atomic<int> failures{0};
    // Runs in two threads, so problems are counted in an atomic and judged after both have joined.
    // Each side has its own ni and with it its own context; the page is shared but only read.
    auto side = [&](uint8_t scanType) {
        // Several rounds make contexts be taken and released on one side while the other side is
        // working.
        for (int round = 0; round < 3; ++round) {
            Ni ni = GrayNi(width, strip, 300);
            ni.InImage.ScanType = scanType;
            ni.OutImage.OutMode = JPG_OUTMODE_COMPACT;
            int32_t status = 0;
            uint32_t size = 0;
            int32_t lines = 0;
            for (int y = 0; y < height; y += strip) {
                if (JpegCropEx(page.data() + static_cast<size_t>(y) * width, nullptr, &ni, &size, &status, 0, &lines) !=
                    0) {
                    ++failures;
                }
            }
            uint8_t* out = nullptr;
            if (JpegCropEx(nullptr, &out, &ni, &size, &status, 0, &lines) != 0 || status != 0 || lines != height ||
                ni.LWJPGImageId != 0) {
                ++failures;
            }
            int w = 0, h = 0, c = 0;
            // Without an output nothing is decoded and h stays 0, so the height check below counts
            // the failure and short-circuits before any line is read.
            const std::vector<uint8_t> gray =
                out ? bridgetest::Decode(std::vector<uint8_t>(out, out + size), &w, &h, &c) : std::vector<uint8_t>{};
            if (h != height || !EveryLineInPlace(gray, w, h)) {
                ++failures;
            }
            // out is a plain pointer here, so it is released by hand at the end of each round.
            FreeMemory(out);
        }
    };
    std::thread front(side, 1);
    std::thread rear(side, 3);
    front.join();
    rear.join();
    EXPECT_EQ(failures, 0);
}

TEST(JpegCropExCalls, RawStripsComeOutStripByStripUntilStatusZero)
{
    const int width = 20;
    const int heights[3] = {50, 100, 150};  // each taller than the last: one node each
    const std::vector<uint8_t> page = bridgetest::Picture(width, 300, 1, 3);
    // The line count is left at 0 and set for each strip in the loop, as the strips differ in
    // height.
    Ni ni = GrayNi(width, 0, 300);
    // No JPEG is asked for, so the lines have to come back byte for byte.
    ni.OutImage.Gray.Compression = 0;
    int32_t status = 0;
    uint32_t size = 0;
    int32_t lines = 0;
    int y = 0;
    for (int h : heights) {
        ni.InImage.Line = h;
        ASSERT_EQ(JpegCropEx(page.data() + y * width, nullptr, &ni, &size, &status, 0, &lines), 0);
        y += h;
    }
    y = 0;
    for (int k = 0; k < 3; ++k) {
        LibBuffer out;
        ASSERT_EQ(JpegCropEx(nullptr, &out.p, &ni, &size, &status, 0, &lines), 0);
        // The call itself succeeds with 0. Status -1036 says that more strips are waiting, and
        // status 0 marks the last one, so a caller repeats the call until it sees 0.
        EXPECT_EQ(status, k < 2 ? -1036 : 0);
        EXPECT_EQ(lines, heights[k]);
        EXPECT_EQ(0, std::memcmp(out.p, page.data() + y * width, static_cast<size_t>(lines) * width));
        EXPECT_EQ(ni.LWJPGImageId != 0, k < 2) << "the context stays until the page is out";
        y += lines;
    }
}

TEST(JpegCropExCalls, AWholePageInOneCallIsConvertedAtOnce)
{
    const int width = 80, height = 120;
    // The source is 4 pixels wider and 3 lines taller than the image, which begins at (4, 3).
    const std::vector<uint8_t> page = bridgetest::Picture(width + 4, height + 3, 3, 4);
    Ni ni = ColourNi(width, height, (width + 4) * 3);
    ni.InImage.Left = 4;
    ni.InImage.Top = 3;
    LibBuffer out;
    uint32_t size = 0;
    int32_t lines = 0;
    int32_t status = 1;
    // With source and output in the same call there is no feeding phase, and no context is left
    // behind afterwards.
    ASSERT_EQ(JpegCropEx(page.data(), &out.p, &ni, &size, &status, 0, &lines), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, height);
    EXPECT_EQ(ni.LWJPGImageId, 0);
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> rgb = bridgetest::Decode(std::vector<uint8_t>(out.p, out.p + size), &w, &h, &c);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    // The page starts at its origin: compare a flat-ish area in the middle.
    const uint8_t* src = page.data() + (3 + 60) * (width + 4) * 3 + (4 + 60) * 3;
    // Pixel (60, 60) of the result is compared with (64, 63) of the source. The tolerance of 24
    // allows for JPEG loss.
    EXPECT_NEAR(rgb[(60 * width + 60) * 3], src[0], 24);
}

TEST(JpegCropExCalls, ResetsAndNullDescriptors)
{
    const std::vector<uint8_t> page(20 * 16, 50);
    Ni ni = GrayNi(20, 16, 300);
    int32_t status = 0;
    uint32_t size = 0;
    int32_t lines = 0;
    ASSERT_EQ(JpegCropEx(page.data(), nullptr, &ni, &size, &status, 0, &lines), 0);
    // The reset clears the id in ni, so a copy is kept to look the context up afterwards.
    const uint8_t id = ni.LWJPGImageId;
    ASSERT_NE(jpgLWGetCrop(id), nullptr);
    ASSERT_EQ(JpegCropEx(nullptr, nullptr, &ni, &size, &status, 0, &lines), 0);
    EXPECT_EQ(ni.LWJPGImageId, 0);
    EXPECT_EQ(jpgLWGetCrop(id), nullptr) << "an abandoned page frees its context";
    // Without a descriptor a reset has nothing to release and succeeds, while passing a page
    // without one is an error.
    EXPECT_EQ(JpegCropEx(nullptr, nullptr, nullptr, &size, &status, 0, &lines), 0);
    EXPECT_EQ(JpegCropEx(page.data(), nullptr, nullptr, &size, &status, 0, &lines), -4003);
    uint8_t* given = const_cast<uint8_t*>(page.data());
    EXPECT_EQ(JpegCropEx(nullptr, &given, &ni, &size, &status, 0, &lines), -4007);
    EXPECT_EQ(ni.LWJPGImageId, 0) << "a failure frees the context";
}

TEST(SetOutImageSizeCalls, CopiesTheInputSizeAndClearsTheBlock)
{
    Ni ni{};
    ni.InImage.Pixel = 123;
    ni.InImage.Line = 456;
    // Ten bytes longer than the block and filled with a pattern, so that both a short and a long
    // clear can be seen.
    std::vector<uint8_t> block(270, 0xAB);
    EXPECT_EQ(SetOutImageSize(&ni, block.data()), 0);
    EXPECT_EQ(+ni.OutImage.ImageWidth, 123);
    EXPECT_EQ(+ni.OutImage.ImageHeight, 456);
    EXPECT_EQ(std::count(block.begin(), block.begin() + 260, 0), 260);
    EXPECT_EQ(block[260], 0xAB) << "the block is 260 bytes";
    EXPECT_EQ(SetOutImageSize(nullptr, nullptr), 0);
}

// --- The switch to the own codec ------------------------------------------------------------------
// The switch holds for the whole process, so each case runs in a process of its own.

#define CHILD_CHECK(condition)                                                              \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition);                    \
            std::_Exit(1);                                                                  \
        }                                                                                   \
    } while (0)

std::atomic<int> g_platformCalls{0};
std::atomic<int> g_failFrom{0};  // the platform call from which on it raises its exception (0: never)
std::atomic<JpgIJLCall> g_failCall{JpgIJLCall::Write};

// Stands in for the platform codec's result: -1 raises its exception, 0 lets the call go on. Calls
// of both kinds raise the counter, but only the chosen kind can fail. With g_failFrom at 1 that
// kind fails from the first call on; with 0 the function just counts.
int32_t CountAndFail(JpgIJLCall call, const pj::Properties*)
{
    const int n = ++g_platformCalls;
    const int from = g_failFrom.load();
    return from != 0 && call == g_failCall.load() && n >= from ? -1 : 0;
}

// The counter and the limits are set before the hook is installed, so the first call already sees
// them. A fromCall of 0 turns the failure off and keeps the counting.
void FailPlatform(JpgIJLCall call, int fromCall)
{
    g_platformCalls = 0;
    g_failCall = call;
    g_failFrom = fromCall;
    jpgSetIJLFault(CountAndFail);
}

class PlatformException : public ::testing::Test {
protected:
    // In this style the test binary is started again for the child, instead of going on from a
    // fork of a process in which earlier tests may have used threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Feeds three raw strips of growing height (three nodes) and asks for JPEG: one output strip a node.
void FeedThreeNodes(Ni& ni, const std::vector<uint8_t>& page, int width)
{
    int32_t status = 0;
    uint32_t size = 0;
    int32_t lines = 0;
    int y = 0;
    // Together 288 lines, the height of the page the callers pass. The heights must grow: a strip
    // taller than the last one begins a new node. A failed check ends the process, so this is for
    // child processes only.
    for (int h : {48, 96, 144}) {
        ni.InImage.Line = h;
        CHILD_CHECK(JpegCropEx(page.data() + y * width, nullptr, &ni, &size, &status, 0, &lines) == 0);
        y += h;
    }
}

// Runs in the child process and leaves through _Exit(0), the code the parent test waits for; a
// failed CHILD_CHECK leaves with 1. The other functions ending in Child work in the same way.
[[noreturn]] void SwitchesTheProcessToTheOwnCodecForGoodChild()
{
    const std::vector<uint8_t> image = bridgetest::Picture(48, 32, 3, 1);
    FailPlatform(JpgIJLCall::Write, 1);
    Ni ni = ColourNi(48, 32, 144);
    LibBuffer out;
    uint32_t size = 0;
    int32_t status = 0;
    // Succeeds although the platform write fails from the first call on, because the image is
    // encoded again by the own codec.
    CHILD_CHECK(JpegEncoder(image.data(), &out.p, &ni, &size, &status) == 0);
    CHILD_CHECK(size > 0 && out.p);
    CHILD_CHECK(!jpgIsRunIntelJpeg());
    LibBuffer own;
    uint32_t ownSize = 0;
    // Encodes the same pixels with the own codec directly, with the quality byte and resolution
    // that ColourNi sets. Equal bytes prove which codec made the first result.
    CHILD_CHECK(jpgEncoder(0x3A, 0, image.data(), &own.p, 24, 1, 48, 32, 144, 300, 300, &ownSize, &status) == 0);
    CHILD_CHECK(ownSize == size && std::memcmp(own.p, out.p, size) == 0);

    // Removes the failure and sets the counter back to 0. The platform codec would work again now,
    // so a count that stays 0 shows that it is not even tried.
    FailPlatform(JpgIJLCall::Write, 0);
    Ni again = ColourNi(48, 32, 144);
    LibBuffer second;
    CHILD_CHECK(JpegEncoder(image.data(), &second.p, &again, &size, &status) == 0);
    Ni dec{};
    LibBuffer decoded;
    CHILD_CHECK(JpegDecoder(second.p, &decoded.p, &dec, &size, &status) == 0);
    CHILD_CHECK(g_platformCalls == 0);
    std::_Exit(0);
}

[[noreturn]] void AtTheFirstDecodeStripTheOwnCodecDecodesChild()
{
    const std::vector<uint8_t> pixels = bridgetest::Picture(40, 64, 3, 2);
    const std::vector<uint8_t> jpeg = bridgetest::Encode(pixels.data(), 40, 64, 120, {});
    FailPlatform(JpgIJLCall::Read, 1);
    Ni ni{};
    // Two strips of 32 lines for an image of 64, so a first strip with more to come can be told
    // from the last one.
    ni.Jpeg.JPEGDecodeLines = 32;
    LibBuffer out;
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    int32_t status = 0;
    CHILD_CHECK(JpegDecoder(jpeg.data(), &out.p, &ni, &size, &status) == 0);
    CHILD_CHECK(!jpgIsRunIntelJpeg());
    // Line is the height of the whole image, not of the strip. The id must be set, as the own
    // codec keeps a context for the second strip.
    CHILD_CHECK(out.p && ni.InImage.Line == 64 && ni.LWJPGImageId != 0);
    ni.Jpeg.JPEGDecodeStart = 32;
    LibBuffer rest;
    // The second strip continues with the codec that decoded the first one, and finishing the
    // image clears the id.
    CHILD_CHECK(JpegDecoder(jpeg.data(), &rest.p, &ni, &size, &status) == 0);
    CHILD_CHECK(ni.LWJPGImageId == 0);
    std::_Exit(0);
}

[[noreturn]] void AtALaterDecodeStripTheStripFailsAndTheSwitchStillHoldsChild()
{
    const std::vector<uint8_t> pixels = bridgetest::Picture(40, 64, 3, 2);
    const std::vector<uint8_t> jpeg = bridgetest::Encode(pixels.data(), 40, 64, 120, {});
    Ni ni{};
    ni.Jpeg.JPEGDecodeLines = 32;
    LibBuffer first;
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    int32_t status = 0;
    CHILD_CHECK(JpegDecoder(jpeg.data(), &first.p, &ni, &size, &status) == 0);
    // The first strip has to come from the platform codec, or the failure below would not happen
    // in the middle of an image.
    CHILD_CHECK(jpgIsRunIntelJpeg());
    FailPlatform(JpgIJLCall::Read, 1);
    ni.Jpeg.JPEGDecodeStart = 32;
    LibBuffer second;
    // Unlike at the first strip, the call does not start over with the own codec: the strip fails,
    // nothing is handed out and the id is cleared. A caller has to decode the image again from the
    // start, which then uses the own codec.
    CHILD_CHECK(JpegDecoder(jpeg.data(), &second.p, &ni, &size, &status) == -4004);
    CHILD_CHECK(status == -1015);
    CHILD_CHECK(second.p == nullptr && ni.LWJPGImageId == 0);
    CHILD_CHECK(!jpgIsRunIntelJpeg());
    std::_Exit(0);
}

[[noreturn]] void CropStripsSwitchAtTheFirstStripAndFailALaterOneChild1()
{
    const int width = 32;
    const std::vector<uint8_t> page = BandedPage(width, 288);
    Ni ni = GrayNi(width, 0, 300);
    // The nodes are fed before the failure is armed, so it can only strike when the first output
    // strip is encoded.
    FeedThreeNodes(ni, page, width);
    FailPlatform(JpgIJLCall::Write, 1);
    LibBuffer out;
    uint32_t size = 0;
    int32_t lines = 0;
    int32_t status = 0;
    CHILD_CHECK(JpegCropEx(nullptr, &out.p, &ni, &size, &status, 0, &lines) == 0);
    // The result is a normal first strip: the first node's 48 lines, with -1036 because two nodes
    // are left.
    CHILD_CHECK(status == -1036 && lines == 48 && size > 0);
    CHILD_CHECK(!jpgIsRunIntelJpeg());
    LibBuffer next;
    // The write failure is still armed, so this strip succeeds only because the platform codec is
    // no longer used.
    CHILD_CHECK(JpegCropEx(nullptr, &next.p, &ni, &size, &status, 0, &lines) == 0);
    CHILD_CHECK(status == -1036 && lines == 96);
    std::_Exit(0);
}

[[noreturn]] void CropStripsSwitchAtTheFirstStripAndFailALaterOneChild2()
{
    const int width = 32;
    const std::vector<uint8_t> page = BandedPage(width, 288);
    Ni ni = GrayNi(width, 0, 300);
    FeedThreeNodes(ni, page, width);
    LibBuffer out;
    uint32_t size = 0;
    int32_t lines = 0;
    int32_t status = 0;
    CHILD_CHECK(JpegCropEx(nullptr, &out.p, &ni, &size, &status, 0, &lines) == 0);
    // The first strip was written by the platform codec, so the page already has output from it
    // when the failure is armed.
    CHILD_CHECK(status == -1036 && jpgIsRunIntelJpeg());
    FailPlatform(JpgIJLCall::Write, 1);
    LibBuffer next;
    // A page that was begun with one codec is not continued with the other. The call fails and
    // frees the context, yet the switch holds for the pages after it.
    CHILD_CHECK(JpegCropEx(nullptr, &next.p, &ni, &size, &status, 0, &lines) == -4004);
    CHILD_CHECK(next.p == nullptr && ni.LWJPGImageId == 0);
    CHILD_CHECK(!jpgIsRunIntelJpeg());
    std::_Exit(0);
}

[[noreturn]] void ALongWholePageIsConvertedByTheOwnCodecChild()
{
    // 100 dpi: 4200 lines are 42 inches, converted through the page functions.
    const int width = 16, height = 4200;
    const std::vector<uint8_t> page = BandedPage(width, height);
    Ni ni = GrayNi(width, height, 100);
    FailPlatform(JpgIJLCall::Write, 1);
    LibBuffer out;
    uint32_t size = 0;
    int32_t lines = 0;
    int32_t status = 0;
    // The write failure arises inside a conversion made in a single call. No strip has been handed
    // out yet, so the whole page can still come from the own codec.
    CHILD_CHECK(JpegCropEx(page.data(), &out.p, &ni, &size, &status, 0, &lines) == 0);
    CHILD_CHECK(lines == height && !jpgIsRunIntelJpeg());
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> gray =
        bridgetest::Decode(std::vector<uint8_t>(out.p, out.p + size), &w, &h, &c);
    // The page is decoded and checked line by line, so lines lost or doubled when the conversion
    // started over would be found.
    CHILD_CHECK(h == height && EveryLineInPlace(gray, w, h));
    std::_Exit(0);
}

TEST_F(PlatformException, SwitchesTheProcessToTheOwnCodecForGood)
{
    // The child gets a process of its own, so the switch it causes does not reach the other tests.
    // The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(SwitchesTheProcessToTheOwnCodecForGoodChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformException, AtTheFirstDecodeStripTheOwnCodecDecodes)
{
    EXPECT_EXIT(AtTheFirstDecodeStripTheOwnCodecDecodesChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformException, AtALaterDecodeStripTheStripFailsAndTheSwitchStillHolds)
{
    EXPECT_EXIT(AtALaterDecodeStripTheStripFailsAndTheSwitchStillHoldsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformException, CropStripsSwitchAtTheFirstStripAndFailALaterOne)
{
    // Two children, because the second case needs a process in which the platform codec is still
    // in use, and the first case ends with it switched off.
    EXPECT_EXIT(CropStripsSwitchAtTheFirstStripAndFailALaterOneChild1(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(CropStripsSwitchAtTheFirstStripAndFailALaterOneChild2(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformException, ALongWholePageIsConvertedByTheOwnCodec)
{
    EXPECT_EXIT(ALongWholePageIsConvertedByTheOwnCodecChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
