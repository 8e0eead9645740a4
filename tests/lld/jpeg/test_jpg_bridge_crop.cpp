// The bridge's page conversions: whole pages and crop-context strips between raw and JPEG, checked
// against libjpeg-turbo (a joined JFIF decodes as its separately encoded chunks do).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "lld/jpeg/JPGIJL.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_bridge_turbo.h"

namespace pj = platform::jpeg;

namespace {

// Owns the memory a bridge call hands back and returns it through the library's own FreeMemory,
// even when a failed ASSERT leaves the test early. The pointer has to start as null, because the
// bridge is expected to refuse an output pointer that is already set (-4007 in
// ArgumentsAreChecked).
struct LibBuffer {
    uint8_t* p = nullptr;
    ~LibBuffer() { FreeMemory(p); }
};

int32_t FailEveryWrite(JpgIJLCall call, const pj::Properties*) { return call == JpgIJLCall::Write ? -1 : 0; }

// Counts Write calls across the whole process, so a test that relies on it must set it back to 0
// before installing the hook.
std::atomic<int> g_writes{0};
int32_t FailSecondPageWrites(JpgIJLCall call, const pj::Properties*)
{
    // The && keeps calls other than Write out of the count. The first Write gives 1 > 1, which is
    // false, and passes; the second and later ones return -1.
    return call == JpgIJLCall::Write && ++g_writes > 1 ? -1 : 0;
}

// R, G, B (or gray) of a raw image in any layout.
std::vector<uint8_t> ToRgb(const std::vector<uint8_t>& image, int width, int height, int bytes, int seq)
{
    // Gray has no colour order, so the sequence is ignored and the picture comes back as it is.
    if (bytes == 1) {
        return image;
    }
    // pos[k] is the byte offset of colour k (R, G, B) inside one pixel. Sequences 3 and 4 start
    // with blue, and sequence 5 has a leading alpha byte that is skipped. The rest keep 0, 1, 2,
    // which also drops the fourth byte of RGBA.
    int pos[3] = {0, 1, 2};
    if (seq == 3 || seq == 4) {
        pos[0] = 2;
        pos[2] = 0;
    } else if (seq == 5) {
        pos[0] = 1;
        pos[1] = 2;
        pos[2] = 3;
    }
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        for (int k = 0; k < 3; ++k) {
            // For ARGB the second pixel (i = 1, bytes = 4) takes red from image[1 * 4 + 1], which
            // is byte 5.
            out[i * 3 + k] = image[i * bytes + pos[k]];
        }
    }
    return out;
}

// What a JFIF joined from chunks decodes to: each chunk encoded on its own with the crop quality and
// decoded, the chunks one below the other.
std::vector<uint8_t> ChunkedReference(const std::vector<uint8_t>& rgb, int width, int height, int channels,
                                      int qualityCode, int chunk)
{
    bridgetest::EncodeSettings s;
    s.inChannels = channels;
    // The low four bits of the code select the quality in steps of 5: 0x0A gives 25 + 5 * 10 = 75,
    // and 0x35 gives 25 + 5 * 5 = 50.
    s.quality = 25 + 5 * (qualityCode & 15);
    // Bits 4 to 6 select the chroma subsampling, which matters for colour alone. 0x0C has selector
    // 0 and halves chroma across, 0x3A has selector 3 and halves it both ways, and 0x18 has
    // selector 1 and leaves the factors of EncodeSettings as they are.
    const int selector = (qualityCode >> 4) & 7;
    if (channels == 3 && (selector == 0 || selector == 2)) {
        s.hFactor = 2;
    } else if (channels == 3 && selector == 3) {
        s.hFactor = 2;
        s.vFactor = 2;
    }
    const size_t stride = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> out;
    // The last chunk takes what is left: 300 lines in chunks of 128 become 128, 128 and 44.
    for (int y = 0; y < height; y += chunk) {
        const int lines = std::min(chunk, height - y);
        const std::vector<uint8_t> jpeg = bridgetest::Encode(rgb.data() + y * stride, width, lines, stride, s);
        int w = 0, h = 0, c = 0;
        const std::vector<uint8_t> part = bridgetest::Decode(jpeg, &w, &h, &c);
        // The decoded size is not looked at here. A chunk that fails to decode adds nothing, so
        // the reference ends up too short and the caller's comparison fails.
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Looks for the DRI marker (FF DD) and gives up at the start of scan (FF DA), since the interval
// has to be defined before the entropy-coded data it applies to. Writing the bound as i + 1 < size
// keeps the two-byte read inside the buffer and handles a size of 0 without wrapping below zero.
bool HasRestartInterval(const uint8_t* jfif, uint32_t size)
{
    for (uint32_t i = 0; i + 1 < size; ++i) {
        if (jfif[i] == 0xFF && jfif[i + 1] == 0xDD) {
            return true;
        }
        if (jfif[i] == 0xFF && jfif[i + 1] == 0xDA) {
            return false;
        }
    }
    return false;
}

// One raw page and the packed quality code to encode it with. The code is passed unchanged to both
// the bridge and ChunkedReference, so the two must read its bits alike.
struct RawToJpegCase {
    const char* name;
    int bits;
    int seq;
    int quality;
    int width;
    int height;
};

TEST(BridgeCrop, RawToJpegDecodesAsItsChunksDo)
{
    const RawToJpegCase cases[] = {
        {"gray, three chunks and a part", 8, 0, 0x0A, 70, 300},
        {"4:2:0 colour", 24, 1, 0x3A, 61, 300},
        {"2x1 colour from ARGB pixels", 32, 5, 0x0C, 48, 200},
        {"BGR pixels, no subsampling", 24, 3, 0x18, 40, 140},
        {"one chunk: no restart interval", 24, 1, 0x3A, 40, 100},
    };
    for (const RawToJpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytes = c.bits / 8;
        const std::vector<uint8_t> image = bridgetest::Picture(c.width, c.height, bytes, 21);
        LibBuffer out;
        uint32_t size = 0;
        // Stride and status start at values that are wrong for this call, so the checks for 0
        // below show that the bridge wrote them.
        int32_t width = 0, height = 0, bpl = 7, status = 5;
        ASSERT_EQ(JPGIJLJpegCrop(c.bits, 0, 0, 0, image.data(), c.seq, c.width, c.height, c.width * bytes, 300, 200, 1,
                                 c.quality, &out.p, &size, 1, &width, &height, &bpl, &status),
                  0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(bpl, 0) << "JPEG output has no stride";
        const std::vector<uint8_t> jfif(out.p, out.p + size);
        EXPECT_TRUE(bridgetest::DecodesCleanly(jfif));
        // Pages of 300, 200 and 140 lines need more than one 128-line chunk and so a restart
        // interval; the page of 100 lines fits in one chunk and must not have any.
        EXPECT_EQ(HasRestartInterval(out.p, size), c.height > 128) << "one restart interval a chunk";
        int w = 0, h = 0, ch = 0;
        const std::vector<uint8_t> got = bridgetest::Decode(jfif, &w, &h, &ch);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        const int channels = bytes == 1 ? 1 : 3;
        // The reference is built from plain RGB, so a wrong channel order in the bridge shows up
        // as different pixels. ARGB input therefore counts as 3 channels here, not 4.
        const std::vector<uint8_t> want =
            ChunkedReference(ToRgb(image, c.width, c.height, bytes, c.seq), c.width, c.height, channels, c.quality, 128);
        EXPECT_TRUE(got == want) << "the joined chunks must keep their lines";
    }
}

TEST(BridgeCrop, WidePagesUseChunksThatFitTheRestartInterval)
{
    // 40000 gray pixels make 5000 MCUs a row: 128 lines would need an interval of 80000 MCUs.
    const int width = 40000, height = 200;
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < image.size(); ++i) {
        // A slow ramp across (0 to 249) plus the line number, wrapping at 256, so neighbouring
        // lines differ and a chunk put in the wrong place would change the picture.
        image[i] = static_cast<uint8_t>((i % width) / 160 + (i / width));
    }
    LibBuffer out;
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    ASSERT_EQ(JPGIJLJpegCrop(8, 0, 0, 0, image.data(), 0, width, height, width, 300, 300, 1, 0x0A, &out.p, &size, 0, &w,
                             &h, &bpl, &status),
              0);
    const std::vector<uint8_t> jfif(out.p, out.p + size);
    // A misplaced restart marker may merely raise a libjpeg warning while the decode carries on,
    // so warnings are checked before the pixels are compared.
    ASSERT_TRUE(bridgetest::DecodesCleanly(jfif));
    int dw = 0, dh = 0, dc = 0;
    const std::vector<uint8_t> got = bridgetest::Decode(jfif, &dw, &dh, &dc);
    // 96 lines are 12 block rows, and 12 * 5000 = 60000 MCUs fits the 16-bit restart interval,
    // whose maximum is 65535. The 200 lines split into 96, 96 and 8.
    EXPECT_EQ(got, ChunkedReference(image, width, height, 1, 0x0A, 96));
}

// A requested output sequence and the bytes per pixel it must produce. Sequences 2, 4 and 5 carry
// a fourth byte; 0, 1 and 3 do not.
struct JpegToRawCase {
    int seq;
    int outBytes;
    const char* fault;
};

TEST(BridgeCrop, JpegToRawIsLibjpegPlusTheSmoothing)
{
    const int width = 53, height = 150;
    const std::vector<uint8_t> source = bridgetest::Picture(width, height, 3, 9);
    bridgetest::EncodeSettings s;
    s.hFactor = 2;
    s.vFactor = 2;
    s.xDensity = 240;
    s.yDensity = 120;
    const std::vector<uint8_t> jpeg = bridgetest::Encode(source.data(), width, height, width * 3, s);
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> rgb = bridgetest::Decode(jpeg, &w, &h, &ch);
    // The bridge smooths dark colour after decoding, so the plain libjpeg result needs the same
    // treatment before it can serve as the reference.
    bridgetest::Compensate(rgb.data(), w, h, static_cast<size_t>(w) * 3, 3);
    const JpegToRawCase cases[] = {
        {0, 3, "sequence 0 keeps 3 bytes"},
        {1, 3, "RGB"},
        {2, 4, "RGBA"},
        {3, 3, "BGR"},
        {4, 4, "BGRA"},
        {5, 4, "ARGB"},
    };
    for (const JpegToRawCase& c : cases) {
        LibBuffer out;
        // Raw output reports a size of 0, and starting at 9 proves that the call sets it. The
        // buffer length has to be worked out as stride times height instead.
        uint32_t size = 9;
        int32_t ow = 0, oh = 0, bpl = 0, status = 0;
        // Width, height, stride and resolution are passed as 0 because the input is a JPEG: the
        // dimensions come from its header and are reported through ow and oh.
        ASSERT_EQ(JPGIJLJpegCrop(0, static_cast<uint32_t>(jpeg.size()), 0, 1, jpeg.data(), 0, 0, 0, 0, 0, 0, 0, 0,
                                 &out.p, &size, c.seq, &ow, &oh, &bpl, &status),
                  0)
            << c.fault;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(ow, width);
        EXPECT_EQ(oh, height);
        // This has to be an ASSERT, since the next statement reads bpl * height bytes from the
        // buffer. Lines are packed without padding: 53 pixels give 159 bytes for RGB and 212 for
        // RGBA.
        ASSERT_EQ(bpl, width * c.outBytes) << c.fault;
        // All layouts are brought back to RGB, so one reference serves every case. The value of
        // the alpha byte is not compared.
        const std::vector<uint8_t> back = ToRgb(std::vector<uint8_t>(out.p, out.p + static_cast<size_t>(bpl) * height),
                                                width, height, c.outBytes, c.seq);
        EXPECT_TRUE(back == rgb) << c.fault;
    }
}

TEST(BridgeCrop, JpegToJpegReencodesTheDecodedLines)
{
    const int width = 45, height = 260;
    const std::vector<uint8_t> source = bridgetest::Picture(width, height, 3, 4);
    const std::vector<uint8_t> jpeg = bridgetest::Encode(source.data(), width, height, width * 3, {});
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> rgb = bridgetest::Decode(jpeg, &w, &h, &ch);
    // The order matters: the reference is decoded, smoothed and then encoded again in chunks.
    // Smoothing after the second encoding would give different pixels.
    bridgetest::Compensate(rgb.data(), w, h, static_cast<size_t>(w) * 3, 3);
    LibBuffer out;
    uint32_t size = 0;
    int32_t ow = 0, oh = 0, bpl = 0, status = 0;
    // Code 0x35 means quality 50 with chroma halved both ways. The 260 lines make chunks of 128,
    // 128 and 4, so the last chunk is shorter than one 16-line MCU row.
    ASSERT_EQ(JPGIJLJpegCrop(24, static_cast<uint32_t>(jpeg.size()), 0, 1, jpeg.data(), 1, 0, 0, 0, 0, 0, 1, 0x35,
                             &out.p, &size, 0, &ow, &oh, &bpl, &status),
              0);
    const std::vector<uint8_t> got = bridgetest::Decode(std::vector<uint8_t>(out.p, out.p + size), &w, &h, &ch);
    EXPECT_TRUE(got == ChunkedReference(rgb, width, height, 3, 0x35, 128));
}

TEST(BridgeCrop, RawToRawMovesTheColourBytes)
{
    const int width = 7, height = 3;
    const std::vector<uint8_t> image = bridgetest::Picture(width, height, 3, 2);
    LibBuffer out;
    uint32_t size = 0;
    int32_t ow = 0, oh = 0, bpl = 0, status = 0;
    ASSERT_EQ(JPGIJLJpegCrop(24, 0, 0, 0, image.data(), 1, width, height, width * 3, 300, 300, 0, 0, &out.p, &size, 5,
                             &ow, &oh, &bpl, &status),
              0);
    ASSERT_EQ(bpl, width * 4);
    for (int i = 0; i < width * height; ++i) {
        // Output sequence 5 puts alpha in byte 0, so red, green and blue move up by one. Byte 0
        // itself is not checked.
        EXPECT_EQ(out.p[i * 4 + 1], image[i * 3 + 0]);
        EXPECT_EQ(out.p[i * 4 + 2], image[i * 3 + 1]);
        EXPECT_EQ(out.p[i * 4 + 3], image[i * 3 + 2]);
    }
    LibBuffer gray;
    // The gray input has 12 bytes a line of which 7 are pixels. The output stride of 7 expected
    // below shows that the padding is dropped.
    const std::vector<uint8_t> g = bridgetest::Picture(width + 5, height, 1, 2);
    ASSERT_EQ(JPGIJLJpegCrop(8, 0, 0, 0, g.data(), 0, width, height, width + 5, 300, 300, 0, 0, &gray.p, &size, 5, &ow,
                             &oh, &bpl, &status),
              0);
    EXPECT_EQ(bpl, width) << "gray stays one byte a pixel whatever sequence is asked";
}

TEST(BridgeCrop, ArgumentsAreChecked)
{
    // Larger than any 8 x 8 case below needs, so a case that slipped past the checks would still
    // read inside the buffer.
    const std::vector<uint8_t> image(64 * 64 * 3, 90);
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    // Each row breaks one rule. The return value gives the broad class of error and status the
    // detail: a missing width and a short stride share -4003 and -1007, while both sequence errors
    // give -4002 and -1006.
    struct Case {
        int bits, seq, width, height, bpl, jpegOut, desSeq;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {16, 0, 8, 8, 16, 0, 0, -4002, -1008, "16-bit raw input"},
        {24, 1, 0, 8, 24, 0, 0, -4003, -1007, "no width"},
        {24, 1, 8, 8, 23, 0, 0, -4003, -1007, "a stride shorter than a line"},
        {24, 1, 8, 8, 24, 0, 6, -4002, -1006, "no output sequence 6"},
        {24, 5, 8, 8, 24, 0, 1, -4002, -1006, "3-byte pixels cannot hold ARGB"},
    };
    for (const Case& c : cases) {
        uint8_t* out = nullptr;
        EXPECT_EQ(JPGIJLJpegCrop(c.bits, 0, 0, 0, image.data(), c.seq, c.width, c.height, c.bpl, 300, 300, c.jpegOut,
                                 0x0A, &out, &size, c.desSeq, &w, &h, &bpl, &status),
                  c.result)
            << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        EXPECT_EQ(out, nullptr) << c.fault;
    }
    uint8_t* out = nullptr;
    // With no status pointer the return value is the sole way to report the error.
    EXPECT_EQ(JPGIJLJpegCrop(24, 0, 0, 0, image.data(), 1, 8, 8, 24, 300, 300, 0, 0, &out, &size, 1, &w, &h, &bpl,
                             nullptr),
              -4003);
    // A missing size pointer can still be explained through status, which reads -1013, the same
    // code the strip call gives for a null crop context.
    EXPECT_EQ(JPGIJLJpegCrop(24, 0, 0, 0, image.data(), 1, 8, 8, 24, 300, 300, 0, 0, &out, nullptr, 1, &w, &h, &bpl,
                             &status),
              -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(JPGIJLJpegCrop(0, 0, 0, 1, image.data(), 1, 8, 8, 24, 300, 300, 0, 0, &out, &size, 1, &w, &h, &bpl,
                             &status),
              -4003)
        << "a JPEG of no bytes";
    EXPECT_EQ(status, -1007);
    // Any non-null address will do here. The call must refuse it before writing, since it points
    // into the const picture.
    uint8_t* given = const_cast<uint8_t*>(image.data());
    EXPECT_EQ(JPGIJLJpegCrop(24, 0, 0, 0, image.data(), 1, 8, 8, 24, 300, 300, 0, 0, &given, &size, 1, &w, &h, &bpl,
                             &status),
              -4007)
        << "the output always comes from the library";
    EXPECT_EQ(status, -1018);
    // One line more than the 65500 that libjpeg accepts as a dimension.
    const std::vector<uint8_t> tall(65501, 128);
    EXPECT_EQ(JPGIJLJpegCrop(8, 0, 0, 0, tall.data(), 0, 1, 65501, 1, 300, 300, 1, 0x0A, &out, &size, 0, &w, &h, &bpl,
                             &status),
              -4003)
        << "no JFIF taller than libjpeg reads";
    EXPECT_EQ(status, -1007);
    // One more than the 16-bit width field of a JPEG frame header can hold.
    const std::vector<uint8_t> wide(65536, 128);
    EXPECT_EQ(JPGIJLJpegCrop(8, 0, 0, 0, wide.data(), 0, 65536, 1, 65536, 300, 300, 1, 0x0A, &out, &size, 0, &w, &h,
                             &bpl, &status),
              -4003)
        << "no JFIF wider than 65535";
    EXPECT_EQ(status, -1007);
}

TEST(BridgeCrop, APlatformExceptionReachesTheCallerAsMinus4004)
{
    const std::vector<uint8_t> image(32 * 32 * 3, 90);
    jpgSetIJLFault(FailEveryWrite);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    EXPECT_EQ(JPGIJLJpegCrop(24, 0, 0, 0, image.data(), 1, 32, 32, 96, 300, 300, 1, 0x0A, &out, &size, 1, &w, &h, &bpl,
                             &status),
              -4004);
    // The hook is global and would make later tests fail. The check before it is an EXPECT, not an
    // ASSERT, so this line is reached even when the check fails.
    jpgSetIJLFault(nullptr);
    EXPECT_EQ(status, -1015);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

// --- Crop-context strips -------------------------------------------------------------------------

// A crop context whose nodes live in the test.
struct TestCrop {
    JPGCrop crop{};
    // Owns the bytes the nodes point to. Growing the outer vector moves the inner ones, which
    // keeps their heap buffers, so earlier pMemory pointers stay valid.
    std::vector<std::vector<uint8_t>> data;
    std::vector<JPGCropNode> nodes;

    TestCrop(int isJpeg, int channels, int seq, int width, int step)
    {
        crop.nIsJpeg = isJpeg;
        crop.nChannels = channels;
        crop.nDepth = 8;
        crop.nChannelSeq = seq;
        crop.nResolutionX = 300;
        crop.nResolutionY = 300;
        crop.nImageWidth = width;
        crop.nImageWidthStep = step;
        // Room for 8 nodes keeps their addresses fixed while they are added; the tests here use at
        // most two.
        nodes.reserve(8);
    }
    void Add(std::vector<uint8_t> bytes, int lines)
    {
        data.push_back(std::move(bytes));
        JPGCropNode node{};
        // The address is taken after the move into data, since the parameter no longer owns the
        // bytes by then.
        node.pMemory = data.back().data();
        node.nImageSize = static_cast<int32_t>(data.back().size());
        node.nMemorySize = node.nImageSize;
        node.nLines = lines;
        node.nJoined = 1;
        nodes.push_back(node);
        // Links the whole list again after each addition. The newest node keeps the null pNext
        // from its zeroed start, which ends the list.
        for (size_t i = 0; i + 1 < nodes.size(); ++i) {
            nodes[i].pNext = &nodes[i + 1];
        }
        crop.pFirst = &nodes[0];
        // The page height is the sum over the nodes: strips of 64 and 40 lines make a page of 104.
        crop.nImageHeight += lines;
        ++crop.nImageStripNum;
    }
};

struct StripOut {
    int32_t result, status, lines, width, height, bpl;
    uint32_t size;
    std::vector<uint8_t> bytes;
};

// Asks for the next strip and copies the result out before the library's buffer is freed. The
// reading position lives in the crop context, so repeated calls with the same TestCrop walk down
// the page.
StripOut NextStrip(TestCrop& t, int limit, int jpegOut, int quality, int seq)
{
    LibBuffer out;
    StripOut r{};
    r.result = JPGIJLJpegCropStrip(limit, 0, t.crop.nIsJpeg, &t.crop, jpegOut, quality, &out.p, &r.size, seq, &r.lines,
                                   &r.width, &r.height, &r.bpl, &r.status);
    // Without a buffer, bytes stays empty; the failure test relies on that to see that nothing was
    // handed out.
    if (out.p) {
        // Size is filled in for JPEG output alone. For raw strips it is 0, so the length comes
        // from the stride and the line count.
        const size_t n = jpegOut ? r.size : static_cast<size_t>(r.bpl) * r.lines;
        r.bytes.assign(out.p, out.p + n);
    }
    return r;
}

TEST(BridgeCropStrip, ALineLimitSplitsANodeIntoStrips)
{
    const int width = 24, height = 3000;
    const std::vector<uint8_t> image = bridgetest::Picture(width, height, 1, 8);
    struct Case {
        int limit;
        std::vector<int> lines;
        const char* fault;
    } cases[] = {
        {1024, {1024, 1024, 952}, "each strip is at most the limit; the rest goes last"},
        {0, {3000}, "JPEG output without a limit: at most 65500 lines"},
        {1020, {1016, 1016, 968}, "a limit is rounded down to whole MCU rows"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh context, because the position left by the previous one is
        // already at the end of its page.
        TestCrop t(0, 1, 0, width, width);
        t.Add(image, height);
        int start = 0;
        for (size_t k = 0; k < c.lines.size(); ++k) {
            const StripOut s = NextStrip(t, c.limit, 1, 0x0A, 0);
            ASSERT_EQ(s.result, 0) << c.fault;
            EXPECT_EQ(s.lines, c.lines[k]) << c.fault;
            // -1036 means that more strips follow, and 0 marks the last one. With three strips the
            // sequence is -1036, -1036, 0.
            EXPECT_EQ(s.status, k + 1 < c.lines.size() ? -1036 : 0) << c.fault;
            EXPECT_EQ(s.width, width);
            // The reported height is that of the whole page; the lines of this strip come back
            // separately.
            EXPECT_EQ(s.height, height);
            int w = 0, h = 0, ch = 0;
            const std::vector<uint8_t> got = bridgetest::Decode(s.bytes, &w, &h, &ch);
            const std::vector<uint8_t> part(image.begin() + start * width, image.begin() + (start + s.lines) * width);
            // Chunks are counted from the top of the strip, not of the page: a strip of 952 lines
            // has seven chunks of 128 and one of 56.
            EXPECT_TRUE(got == ChunkedReference(part, width, s.lines, 1, 0x0A, 128)) << c.fault << " strip " << k;
            start += s.lines;
        }
        EXPECT_EQ(t.crop.nNowPosOfImage, height);
        const StripOut after = NextStrip(t, c.limit, 1, 0x0A, 0);
        EXPECT_EQ(after.result, 0);
        EXPECT_EQ(after.status, 0);
        EXPECT_EQ(after.lines, 0) << "a page handed out gives nothing more";
    }
}

TEST(BridgeCropStrip, JpegNodesGoOutAsRawStripsOnePerNode)
{
    const int width = 37;
    TestCrop t(1, 3, 1, width, width * 3);
    std::vector<std::vector<uint8_t>> expected;
    for (int lines : {64, 40}) {
        const std::vector<uint8_t> src = bridgetest::Picture(width, lines, 3, static_cast<unsigned>(lines));
        std::vector<uint8_t> jpeg = bridgetest::Encode(src.data(), width, lines, width * 3, {});
        int w = 0, h = 0, ch = 0;
        std::vector<uint8_t> rgb = bridgetest::Decode(jpeg, &w, &h, &ch);
        bridgetest::Compensate(rgb.data(), w, h, static_cast<size_t>(w) * 3, 3);
        expected.push_back(rgb);
        // Must come last in the loop body, because it moves the JPEG bytes away after the
        // reference has been decoded from them.
        t.Add(std::move(jpeg), lines);
    }
    for (size_t k = 0; k < 2; ++k) {
        // A limit of 0 leaves the node borders as the sole division, so the strips are 64 and then
        // 40 lines.
        const StripOut s = NextStrip(t, 0, 0, 0, 2);
        ASSERT_EQ(s.result, 0);
        EXPECT_EQ(s.status, k == 0 ? -1036 : 0);
        EXPECT_EQ(s.bpl, width * 4);
        EXPECT_EQ(s.size, 0u);
        EXPECT_TRUE(ToRgb(s.bytes, width, s.lines, 4, 2) == expected[k]) << k;
    }
}

TEST(BridgeCropStrip, AFailedStripLeavesThePositionForARetry)
{
    const int width = 16, height = 200;
    const std::vector<uint8_t> image = bridgetest::Picture(width, height, 1, 1);
    TestCrop t(0, 1, 0, width, width);
    t.Add(image, 100);
    t.Add(std::vector<uint8_t>(image.begin() + 100 * width, image.end()), 100);
    // The hook lets one Write through, which the first strip uses up; the second strip then fails
    // on its own first Write. A count left over from earlier would fail the first strip already.
    g_writes = 0;
    jpgSetIJLFault(FailSecondPageWrites);
    const StripOut first = NextStrip(t, 0, 1, 0x0A, 0);
    const StripOut second = NextStrip(t, 0, 1, 0x0A, 0);
    // Removed before the ASSERT below, which could otherwise leave the test with the hook still
    // installed.
    jpgSetIJLFault(nullptr);
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.lines, 100) << "a strip never spans two nodes";
    EXPECT_EQ(first.status, -1036);
    EXPECT_EQ(second.result, -4004);
    EXPECT_TRUE(second.bytes.empty());
    // The position moves on after success alone, so it still stands at the start of the second
    // node.
    EXPECT_EQ(t.crop.nNowPosOfImage, 100);
    // Called again on the same context without resetting anything, as a caller would after a
    // passing fault.
    const StripOut retry = NextStrip(t, 0, 1, 0x0A, 0);
    EXPECT_EQ(retry.result, 0);
    EXPECT_EQ(retry.lines, 100);
    EXPECT_EQ(retry.status, 0);
}

TEST(BridgeCropStrip, RawNodesGoOutRawInTheAskedLayout)
{
    const int width = 5;
    const std::vector<uint8_t> image = bridgetest::Picture(width, 6, 4, 3);
    TestCrop t(0, 4, 2, width, width * 4);
    t.Add(image, 6);
    const StripOut s = NextStrip(t, 0, 0, 0, 3);
    ASSERT_EQ(s.result, 0);
    ASSERT_EQ(s.bpl, width * 4) << "strips keep the input's pixel size; sequence 3 reorders within it";
    for (int i = 0; i < width * 6; ++i) {
        // Going from RGBA to sequence 3 swaps bytes 0 and 2 and leaves green in place. The fourth
        // byte is not compared.
        EXPECT_EQ(s.bytes[i * 4 + 0], image[i * 4 + 2]);
        EXPECT_EQ(s.bytes[i * 4 + 1], image[i * 4 + 1]);
        EXPECT_EQ(s.bytes[i * 4 + 2], image[i * 4 + 0]);
    }
    uint8_t* given = reinterpret_cast<uint8_t*>(&t);
    uint32_t size = 0;
    int32_t lines = 0, w = 0, h = 0, bpl = 0, status = 0;
    // The strip above used up the page, and a finished page returns 0 with no lines. Going back to
    // the top gives the next call a strip to deliver, so its refusal comes from the preset output
    // pointer.
    t.crop.nNowPosOfImage = 0;
    EXPECT_EQ(JPGIJLJpegCropStrip(0, 0, 0, &t.crop, 0, 0, &given, &size, 1, &lines, &w, &h, &bpl, &status), -4007);
    // Both the context and the output pointer are unacceptable here; the result shows that the
    // missing context is reported first.
    EXPECT_EQ(JPGIJLJpegCropStrip(0, 0, 0, nullptr, 0, 0, &given, &size, 1, &lines, &w, &h, &bpl, &status), -4003);
    EXPECT_EQ(status, -1013);
}

}  // namespace
