// Strip conversion JPGTLJpegCropStrip of pages held as several nodes, against whole-page conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"
#include "tests/lld/jpeg/test_jpg_own_crop_util.h"

namespace {

using owncrop::Bytes;
using owncrop::CropPage;
using owncrop::Image;
using owncrop::Strip;

// Whole-page raw to JPEG through JPGTLJpegCrop, the reference of the strip conversions.
Bytes WholeJpeg(const Image& page, int quality)
{
    // A null des asks the call to supply the output buffer, which then belongs to this function:
    // it is copied into a Bytes and given back through FreeMemory.
    uint8_t* des = nullptr;
    uint32_t size = 0;
    int32_t w = 0, h = 0, bpl = 0, status = 0;
    EXPECT_EQ(JPGTLJpegCrop(page.bytes * 8, 0, 0, 0, page.data.data(), page.seq, page.width, page.height, page.stride,
                            200, 200, 1, quality, &des, &size, 0, &w, &h, &bpl, &status),
              JPG_OK);
    // The check above is an EXPECT, because gtest's ASSERT macros cannot be used in a function
    // that returns a value. After a failed conversion the code therefore still gets here, and a
    // null des becomes an empty result.
    Bytes out = des ? Bytes(des, des + size) : Bytes{};
    FreeMemory(des);
    return out;
}

// Decoded lines of the strips stacked into one image.
Image Stack(const std::vector<Strip>& strips, bool jpeg, int bytes, int seq)
{
    // With jpeg set, only the data of a strip is read and bytes and seq are ignored, so callers
    // may pass 0 for both. Raw strips need their width, lines and stride filled in as well.
    Image all;
    for (const Strip& s : strips) {
        const Image part = jpeg ? owncrop::TurboDecode(s.data)
                                : owncrop::RawImage(s.data.data(), s.width, s.lines, s.bytesPerLine, bytes, seq);
        // The first part is taken over whole because it brings the width, stride and pixel layout.
        // Later parts add only their bytes and height, so they have to share that layout for the
        // stacked image to make sense.
        if (all.data.empty()) {
            all = part;
            continue;
        }
        all.data.insert(all.data.end(), part.data.begin(), part.data.end());
        all.height += part.height;
    }
    return all;
}

// Checks a complete run of strips for a page of the given height. A failed ASSERT in here leaves
// only this helper, not the calling test, so tests that index into the strips check the count
// themselves.
void ExpectStripStatuses(const std::vector<Strip>& strips, int height)
{
    ASSERT_FALSE(strips.empty());
    int lines = 0;
    for (size_t i = 0; i < strips.size(); ++i) {
        const Strip& s = strips[i];
        ASSERT_EQ(s.result, JPG_OK) << "strip " << i << " status " << s.status;
        // The comparison is written as i + 1 < size, which has no subtraction that could wrap in
        // an unsigned type. Of three strips, 0 and 1 must announce more and strip 2 must not.
        EXPECT_EQ(s.status, i + 1 < strips.size() ? JPG_STATUS_MORE_STRIPS : JPG_STATUS_NONE) << "strip " << i;
        EXPECT_EQ(s.height, height) << "the output covers the whole page";
        EXPECT_GT(s.lines, 0);
        lines += s.lines;
    }
    EXPECT_EQ(lines, height) << "the strips hand out every line once";
}

// A raw page of several nodes of the given heights.
void AddRawNodes(CropPage& page, const Image& img, std::initializer_list<int> heights)
{
    int y = 0;
    for (int h : heights) {
        page.AddRaw(img, y, h);
        y += h;
    }
}

// A JPEG page: each node is the JFIF of its lines.
void AddJpegNodes(CropPage& page, const Image& img, std::initializer_list<int> heights, uint8_t quality)
{
    int y = 0;
    for (int h : heights) {
        // The lines are cut out before encoding, so a node is a complete JPEG with a frame height
        // of h, and the same h is recorded as its line count.
        page.Add(owncrop::Encode(owncrop::Slice(img, y, h), quality), h);
        y += h;
    }
}

TEST(CropStrip, RawNodesToJpegMatchTheWholePage)
{
    // The width of 83 is no multiple of 8, so the right edge ends in a partly filled block. The
    // first two node heights are multiples of 16, so a strip can end exactly where its node ends.
    const Image img = owncrop::MakeImage(83, 300, 3, 1, 40, 4);
    CropPage page(false, 3, 1, 83, img.stride);
    AddRawNodes(page, img, {128, 96, 76});
    const auto strips = owncrop::AllStrips(page.get(), false, true, 0x1C, 0);
    ExpectStripStatuses(strips, 300);
    ASSERT_EQ(strips.size(), 3u) << "one strip a node";
    EXPECT_EQ(strips[0].lines, 128);
    EXPECT_EQ(strips[1].lines, 96);
    EXPECT_EQ(strips[2].lines, 76);
    for (const Strip& s : strips) {
        // JPEG output has no line stride and reports its size in jpegSize. Raw output is the other
        // way round: a stride, and a jpegSize of 0.
        EXPECT_EQ(s.bytesPerLine, 0);
        EXPECT_EQ(s.jpegSize, s.data.size());
    }
    // The comparison is made on decoded pixels, not on files, since three separate JPEG strips
    // cannot equal one whole-page JPEG byte for byte. The tolerance of 1 covers rounding.
    const Image whole = owncrop::TurboDecode(WholeJpeg(img, 0x1C));
    const owncrop::Difference d = owncrop::Compare(Stack(strips, true, 3, 1), whole);
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_LE(d.worst, 1);
    // The position counts the lines handed out so far, so it equals the page height once the last
    // strip is delivered.
    EXPECT_EQ(page.get()->nNowPosOfImage, 300);
}

TEST(CropStrip, JpegNodesToRawMatchTheirDecode)
{
    // A width of 65 leaves one pixel in the last block, and the second node's 100 lines are not a
    // multiple of 8. Raw output still has to give one strip for each node, since it has no MCU
    // rows to respect.
    const Image img = owncrop::MakeImage(65, 250, 3, 1, 41);
    CropPage page(true, 3, 1, 65, 65 * 3);
    AddJpegNodes(page, img, {112, 100, 38}, 0x0C);
    // The reference: each node decoded whole by the own decoder.
    Image ref;
    for (JPGCropNode* n = page.get()->pFirst; n; n = n->pNext) {
        uint8_t id = 0;
        uint8_t* out = nullptr;
        int32_t bits = 0, w = 0, h = 0, bpl = 0, x = 0, y = 0, status = 0;
        ASSERT_EQ(jpgDecoder(n->pMemory, &id, &out, static_cast<uint32_t>(n->nImageSize), 0, 0, 4, &bits, &w, &h, &bpl,
                             &x, &y, &status),
                  JPG_OK);
        // The pixels have to be in part before the decoder's buffer is released on the next line,
        // because part is read again below when the reference grows.
        const Image part = owncrop::RawImage(out, w, h, bpl, 4, 4);
        FreeMemory(out);
        if (ref.data.empty()) {
            ref = part;
        } else {
            ref.data.insert(ref.data.end(), part.data.begin(), part.data.end());
            ref.height += h;
        }
    }
    const auto strips = owncrop::AllStrips(page.get(), true, false, 0, 4);
    ExpectStripStatuses(strips, 250);
    ASSERT_EQ(strips.size(), 3u);
    for (const Strip& s : strips) {
        EXPECT_EQ(s.bytesPerLine, 65 * 4) << "sequence 4 gives 4-byte pixels";
        EXPECT_EQ(s.jpegSize, 0u);
    }
    const Image stacked = Stack(strips, false, 4, 4);
    EXPECT_EQ(stacked.data, ref.data) << "the same bytes, the fourth byte included";
}

// A page layout, the output sequence asked for, and the layout expected back. The last two are
// separate from desSeq because the request is not always met literally: ArgbToBgrKeepsFour asks
// for sequence 3 on a 4-channel page and still expects 4 bytes a pixel, and GrayRaw asks for 5 but
// stays at 1 byte with sequence 0.
struct PixelCase {
    const char* name;
    int channels, seq;
    bool inJpeg;
    int desSeq, outBytes, outSeq;
};

class CropStripRaw : public ::testing::TestWithParam<PixelCase> {};

// Raw output strips take the requested layout; raw input moves its colour bytes exactly.
TEST_P(CropStripRaw, LayoutOfOutputStrips)
{
    const PixelCase& p = GetParam();
    const Image img = owncrop::MakeImage(30, 90, p.channels, p.seq, 3, p.inJpeg ? 0 : 2);
    CropPage page(p.inJpeg, p.channels, p.seq, 30, img.stride);
    if (p.inJpeg) {
        AddJpegNodes(page, img, {48, 42}, 0x1F);
    } else {
        AddRawNodes(page, img, {48, 42});
    }
    const auto strips = owncrop::AllStrips(page.get(), p.inJpeg, false, 0, p.desSeq);
    ExpectStripStatuses(strips, 90);
    for (const Strip& s : strips) {
        // Output lines carry no padding, whatever the stride of the input. At 30 pixels that is 30
        // bytes for gray, 90 for 3-byte pixels and 120 for 4-byte pixels.
        EXPECT_EQ(s.bytesPerLine, 30 * p.outBytes);
    }
    // Raw nodes move their bytes exactly; JPEG nodes give what libjpeg-turbo reads from them.
    Image ref = img;
    if (p.inJpeg) {
        // The node files are wrapped as strips so that Stack can decode and join them. The size of
        // 2 matches the two node heights added above; k indexes this vector without a check, so a
        // third node would need a larger one.
        std::vector<Strip> nodes(2);
        int k = 0;
        for (JPGCropNode* n = page.get()->pFirst; n; n = n->pNext, ++k) {
            nodes[k].data.assign(n->pMemory, n->pMemory + n->nImageSize);
        }
        ref = Stack(nodes, true, 0, 0);
    }
    // Both sides are described by their own pixel size and sequence, so images of different
    // layouts can be compared. Raw input allows no deviation, while JPEG input allows 1 because
    // two different decoders are involved.
    const owncrop::Difference d = owncrop::Compare(Stack(strips, false, p.outBytes, p.outSeq), ref);
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_LE(d.worst, p.inJpeg ? 1 : 0);
}

// The last argument turns the name field into the test name, so names must be unique and made of
// letters and digits, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CropStripRaw,
    ::testing::Values(PixelCase{"GrayRaw", 1, 0, false, 5, 1, 0}, PixelCase{"RgbToArgb", 3, 1, false, 5, 4, 5},
                      PixelCase{"RgbToBgr", 3, 1, false, 3, 3, 3}, PixelCase{"ArgbToBgrKeepsFour", 4, 5, false, 3, 4, 3},
                      PixelCase{"RgbaKept", 4, 2, false, 2, 4, 2}, PixelCase{"GrayJpeg", 1, 0, true, 0, 1, 0},
                      PixelCase{"JpegToBgra", 3, 1, true, 4, 4, 4},
                      // Compact 32-bit input stored as JPEG keeps its 4 channels and sequence.
                      PixelCase{"FourChannelJpegToRgba", 4, 2, true, 2, 4, 2},
                      PixelCase{"FourChannelJpegToBgr", 4, 5, true, 3, 4, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CropStrip, JpegToJpegWithANewPixelSizeMatchesTheWholePage)
{
    // Nodes stored from 4-byte ARGB lines, handed out as 4:2:0 JPEG strips.
    const Image img = owncrop::MakeImage(70, 200, 4, 5, 9);
    CropPage page(true, 4, 5, 70, 70 * 4);
    // Nodes of 64 and 80 lines end on 16-line MCU rows of the 4:2:0 output, so no strip has to
    // reach into the next node.
    AddJpegNodes(page, img, {64, 80, 56}, 0x1F);
    const auto strips = owncrop::AllStrips(page.get(), true, true, 0x3A, 0);
    ExpectStripStatuses(strips, 200);
    // The reference: the page decoded from its nodes, then converted whole.
    page.get()->nNowPosOfImage = 0;
    // With the position set back to 0, the same nodes are handed out a second time, now as raw
    // lines in the page's own sequence 5. Taking these lines as the reference, and not img, keeps
    // the loss of the first encoding out of the comparison.
    const auto raw = owncrop::AllStrips(page.get(), true, false, 0, 5);
    Image lines = Stack(raw, false, 4, 5);
    const Image whole = owncrop::TurboDecode(WholeJpeg(lines, 0x3A));
    const owncrop::Difference d = owncrop::Compare(Stack(strips, true, 3, 1), whole);
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_LE(d.worst, 1) << "a re-encode intervenes";
}

TEST(CropStrip, LineLimitSplitsANode)
{
    const Image img = owncrop::MakeImage(40, 3000, 1, 0, 2, 0, 0);
    struct Case {
        const char* catches;
        bool outJpeg;
        int limit;
        std::vector<int> lines;
    };
    // With gray JPEG output an MCU row is 8 lines. A limit of 1001 gives 125 whole rows, or 1000
    // lines, so 3000 lines make three strips. A limit of 3 would round down to 0 and is raised to
    // 8, giving 3000 / 8 = 375 strips. A limit of 1024 is already 128 rows and leaves 3000 - 2048
    // = 952 lines.
    const Case cases[] = {
        {"JPEG output without a limit: one strip", true, 0, {3000}},
        {"a limit of 1024", true, 1024, {1024, 1024, 952}},
        {"raw output without a limit", false, 0, {3000}},
        {"raw output with a limit", false, 1024, {1024, 1024, 952}},
        {"JPEG limits are rounded down to whole MCU rows", true, 1001, {1000, 1000, 1000}},
        {"a limit below one MCU row is one MCU row", true, 3, std::vector<int>(375, 8)},
    };
    for (const Case& c : cases) {
        // A conversion moves the position stored in the page, so a new page is built for each case
        // to start at the first line.
        CropPage page(false, 1, 0, 40, 40);
        page.AddRaw(img, 0, 3000);
        const auto strips = owncrop::AllStrips(page.get(), false, c.outJpeg, 0x1A, 0, c.limit);
        ExpectStripStatuses(strips, 3000);
        std::vector<int> got;
        for (const Strip& s : strips) {
            got.push_back(s.lines);
        }
        EXPECT_EQ(got, c.lines) << c.catches;
    }
}

TEST(CropStrip, TallPagesStayWithinWhatLibjpegReads)
{
    // 70000 lines of one pixel in one node: no JPEG strip exceeds 65500 lines.
    const Image img = owncrop::MakeImage(1, 70000, 1, 0, 1, 0, 0);
    CropPage page(false, 1, 0, 1, 1);
    page.AddRaw(img, 0, 70000);
    struct Case {
        const char* catches;
        bool outJpeg;
        int limit;
        std::vector<int> lines;
    };
    // 65500 lines hold 8187 whole rows of 8, which is 65496 lines, and 70000 - 65496 leaves 4504.
    // Raw output has no rows to keep, so a limit above the maximum is cut to 65500 exactly and
    // leaves 4500. Without a limit raw output is not capped at all.
    const Case cases[] = {
        {"JPEG output: at most 65500 lines, whole MCU rows", true, 70000, {65496, 4504}},
        {"JPEG output without a limit", true, 0, {65496, 4504}},
        {"raw output with a limit above 65500", false, 100000, {65500, 4500}},
        {"raw output without a limit", false, 0, {70000}},
    };
    for (const Case& c : cases) {
        // All cases share one page, so the position left at 70000 by the case before must be
        // reset, or the next call would find the page finished.
        page.get()->nNowPosOfImage = 0;
        const auto strips = owncrop::AllStrips(page.get(), false, c.outJpeg, 0x1A, 0, c.limit);
        ExpectStripStatuses(strips, 70000);
        std::vector<int> got;
        for (const Strip& s : strips) {
            got.push_back(s.lines);
            if (c.outJpeg) {
                // The height in the JPEG frame must be that of the strip, not of the page, for the
                // strip to be readable by itself.
                EXPECT_EQ(owncrop::TurboDecode(s.data).height, s.lines) << c.catches << ": libjpeg reads the strip";
            }
        }
        EXPECT_EQ(got, c.lines) << c.catches;
    }
}

// With 4:2:0 output every strip but the last is whole 16-line MCU rows, also where the nodes end
// elsewhere, so strips joined into one JFIF neither shift nor lose lines.
TEST(CropStrip, SubsampledStripsJoinWithoutShifting)
{
    const Image img = owncrop::MakeImage(48, 256, 3, 1, 13);
    CropPage page(false, 3, 1, 48, 48 * 3);
    AddRawNodes(page, img, {100, 100, 56});
    const auto strips = owncrop::AllStrips(page.get(), false, true, 0x3C, 0);
    ExpectStripStatuses(strips, 256);
    for (size_t i = 0; i + 1 < strips.size(); ++i) {
        EXPECT_EQ(strips[i].lines % 16, 0) << "strip " << i;
    }
    const Image whole = owncrop::TurboDecode(WholeJpeg(img, 0x3C));
    EXPECT_LE(owncrop::Compare(Stack(strips, true, 3, 1), whole).worst, 1);

    // Strips of one height (a limit) joined with restart markers decode as the whole page.
    CropPage evenPage(false, 3, 1, 48, 48 * 3);
    // The limit of 40 becomes 32 lines, and 128 is 4 times 32, so the node boundary does not force
    // a shorter strip. Equal heights matter here because the restart interval of the joined file
    // has to fit every strip.
    AddRawNodes(evenPage, img, {128, 128});
    const auto even = owncrop::AllStrips(evenPage.get(), false, true, 0x3C, 0, 40);
    ExpectStripStatuses(even, 256);
    EXPECT_EQ(even[0].lines, 32) << "40 lines rounded down to whole MCU rows";
    // The record describes the finished page of 48 by 256, not a strip, and the same record goes
    // through all the write calls. The strips must be written from top to bottom.
    JPGJFIF join{};
    join.lWidth = 48;
    join.lHeight = 256;
    join.lXResolution = 200;
    join.lYResolution = 200;
    join.lRestartInterval = -1;
    for (const Strip& s : even) {
        ASSERT_EQ(jpgJFIFWrite(s.data.data(), &join, static_cast<int32_t>(s.data.size()), 0), JPGMsg_Ok);
    }
    // This closing call passes no data and sets the last argument to 1. It has to come before
    // pJFIF and lSize are read.
    ASSERT_EQ(jpgJFIFWrite(nullptr, &join, 0, 1), JPGMsg_Ok);
    const Image joined = owncrop::TurboDecode(join.pJFIF, static_cast<size_t>(join.lSize));
    // The joined file is released only after it has been decoded; the comparison below uses the
    // decoded image.
    jpgJFIFFree(&join);
    const owncrop::Difference d = owncrop::Compare(joined, whole);
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_LE(d.worst, 1);
}

TEST(CropStrip, CallAtTheEndOfThePage)
{
    const Image img = owncrop::MakeImage(16, 32, 1, 0, 1);
    CropPage page(false, 1, 0, 16, 16);
    page.AddRaw(img, 0, 32);
    page.get()->nNowPosOfImage = 40;
    const Strip s = owncrop::NextStrip(page.get(), false, false, 0, 0);
    EXPECT_EQ(s.result, JPG_OK);
    EXPECT_EQ(s.status, JPG_STATUS_NONE);
    EXPECT_EQ(s.lines, 0);
    EXPECT_TRUE(s.data.empty()) << "nothing handed out";
    EXPECT_EQ(page.get()->nNowPosOfImage, 32);
    page.get()->nNowPosOfImage = -5;
    const Strip first = owncrop::NextStrip(page.get(), false, false, 0, 0);
    EXPECT_EQ(first.result, JPG_OK) << "a position below 1 is the first call";
    EXPECT_EQ(first.lines, 32);
    EXPECT_EQ(page.get()->nOutRight, 16) << "the range is the whole page";
    EXPECT_EQ(page.get()->nOutBottom, 32);
}

// These return true for a request that shall fail. The comparison is strict, so a request of
// exactly the limit still succeeds.
bool g_failAbove3MB(uint32_t size) { return size > 3000000; }
bool g_failAbove1MB(uint32_t size) { return size > 1000000; }

TEST(CropStrip, RawStripsShortenWhileMemoryIsShort)
{
    // The clock is declared before the object that installs it, so it is destroyed after that
    // object.
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock scoped(clock);
    const Image img = owncrop::MakeImage(1000, 5000, 1, 0, 5, 0, 0);
    CropPage page(false, 1, 0, 1000, 1000);
    page.AddRaw(img, 0, 5000);
    jpgSetAllocationFault(g_failAbove3MB);
    const auto strips = owncrop::AllStrips(page.get(), false, false, 0, 0);
    // The hook is removed before any check, because a failed ASSERT leaves the test at once and
    // would otherwise leave it set for the tests that follow.
    jpgSetAllocationFault(nullptr);
    ExpectStripStatuses(strips, 5000);
    // Lines are 1000 bytes, so 5000 lines exceed the 3000000 bytes allowed. Four steps of 512
    // bring 5000 down to 2952, which rounds down to 2944, or 184 times 16, and fits. The remaining
    // 2056 lines fit at the first try.
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0].lines, 2944) << "shortened in 512-line steps to multiples of 16";
    EXPECT_EQ(strips[1].lines, 2056);
    EXPECT_EQ(owncrop::Compare(Stack(strips, false, 1, 0), img).worst, 0);

    // Near 2048 lines no shorter strip is tried: one allocation of the current size, which fails.
    page.get()->nNowPosOfImage = 0;
    // Even 2048 lines would take 2048000 bytes, more than double what this hook lets through, so
    // shortening cannot rescue the strip.
    jpgSetAllocationFault(g_failAbove1MB);
    const Strip s = owncrop::NextStrip(page.get(), false, false, 0, 0);
    jpgSetAllocationFault(nullptr);
    EXPECT_EQ(s.result, JPG_ERR_MEMORY);
    EXPECT_EQ(s.status, JPG_STATUS_ALLOC_FAILED);
    EXPECT_EQ(page.get()->nNowPosOfImage, 0) << "the position is kept after a failure";
}

TEST(CropStrip, RefusesBadRecordsAndArguments)
{
    const Image img = owncrop::MakeImage(16, 32, 3, 1, 1);
    struct Case {
        const char* catches;
        void (*change)(JPGCrop*);
        bool inJpeg, outJpeg;
        int quality, desSeq;
        int32_t result, status;
    };
    // Each case starts from a valid page of 16 pixels by 32 lines, 3 bytes a pixel and 48 bytes a
    // line, and spoils one thing. A width step of 47 is thus one byte too short, and 100 bytes of
    // data hold little more than 2 of the 32 lines.
    const Case cases[] = {
        {"no nodes", [](JPGCrop* c) { c->pFirst = nullptr; }, false, false, 0, 0, JPG_ERR_BAD_VALUE,
         JPG_STATUS_NULL_POINTER},
        {"a first node without data", [](JPGCrop* c) { c->pFirst->pMemory = nullptr; }, false, false, 0, 0,
         JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER},
        {"2 channels", [](JPGCrop* c) { c->nChannels = 2; }, false, false, 0, 0, JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_DEPTH},
        {"16-bit samples", [](JPGCrop* c) { c->nDepth = 16; }, false, false, 0, 0, JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_DEPTH},
        {"width 0", [](JPGCrop* c) { c->nImageWidth = 0; }, false, false, 0, 0, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a width step shorter than a line", [](JPGCrop* c) { c->nImageWidthStep = 47; }, false, false, 0, 0,
         JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a 4-byte sequence for 3 channels", [](JPGCrop* c) { c->nChannelSeq = 5; }, false, false, 0, 0,
         JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE},
        {"an output sequence of 6", [](JPGCrop*) {}, false, false, 0, 6, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE},
        {"quality selector 5", [](JPGCrop*) {}, false, true, 0x5A, 0, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"nodes holding fewer lines than the page",
         [](JPGCrop* c) {
             // The height is raised together with the position. On the 32-line page, position 40
             // would count as the end of the page and succeed; at height 64 it is inside the page
             // but past the lines the node holds.
             c->nImageHeight = 64;
             c->nNowPosOfImage = 40;
         },
         false, false, 0, 0, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a node whose data is shorter than its lines", [](JPGCrop* c) { c->pFirst->nImageSize = 100; }, false, false,
         0, 0, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a node of 0 lines", [](JPGCrop* c) { c->pFirst->nLines = 0; }, false, false, 0, 0, JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"a node claiming more data than its buffer", [](JPGCrop* c) { c->pFirst->nImageSize = 1 << 30; }, false,
         false, 0, 0, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        CropPage page(false, 3, 1, 16, 48);
        page.AddRaw(img, 0, 32);
        c.change(page.get());
        // Read after the change and not before, since one of the cases sets the position itself.
        const int32_t entry = page.get()->nNowPosOfImage;
        const Strip s = owncrop::NextStrip(page.get(), c.inJpeg, c.outJpeg, c.quality, c.desSeq);
        EXPECT_EQ(s.result, c.result) << c.catches;
        EXPECT_EQ(s.status, c.status) << c.catches;
        EXPECT_TRUE(s.data.empty()) << c.catches;
        EXPECT_EQ(s.lines, 0) << c.catches;
        EXPECT_EQ(page.get()->nNowPosOfImage, entry) << c.catches << ": the position is kept";
    }

    CropPage page(false, 3, 1, 16, 48);
    page.AddRaw(img, 0, 32);
    uint8_t preset = 0;
    // des points at a real byte while size is 0, which tells the call that there is a buffer but
    // not how large it is.
    uint8_t* des = &preset;
    int32_t lines = 0, w = 0, h = 0, bpl = 0, status = 0;
    uint32_t size = 0;
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, page.get(), 0, 0, &des, &size, 0, &lines, &w, &h, &bpl, &status),
              JPG_ERR_ILLEGAL_BUFFER)
        << "an output buffer of unknown size";
    EXPECT_EQ(status, JPG_STATUS_ILLEGAL_INPUT);
    // From here on des is null again, so the buffer check no longer applies and each call below
    // fails for its own missing argument.
    des = nullptr;
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, nullptr, 0, 0, &des, &size, 0, &lines, &w, &h, &bpl, &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "no crop context";
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, page.get(), 0, 0, &des, &size, 0, &lines, &w, &h, &bpl, nullptr),
              JPG_ERR_BAD_VALUE)
        << "no status pointer";
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, page.get(), 1, 0x1A, &des, nullptr, 0, &lines, &w, &h, &bpl, &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "JPEG output needs the size pointer";
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, page.get(), 0, 0, &des, &size, 0, &lines, &w, &h, nullptr, &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "raw output needs the stride pointer";
    EXPECT_EQ(JPGTLJpegCropStrip(0, 0, 0, page.get(), 0, 0, nullptr, &size, 0, &lines, &w, &h, &bpl, &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "no output pointer";
    // None of the refused calls may have stored a buffer, as nobody would release it.
    EXPECT_EQ(des, nullptr);
}

TEST(CropStrip, DamagedJpegNodesGiveCodes)
{
    const Image img = owncrop::MakeImage(32, 96, 3, 1, 6);
    const Bytes good = owncrop::Encode(owncrop::Slice(img, 0, 48), 0x1F);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes scrambled = good;
    // In JPEG entropy data a 0xFF byte announces a marker unless a zero byte follows, so every
    // fifth byte of the second half is turned into a possible stray marker. The loop bound leaves
    // the last two bytes as they were.
    for (size_t i = good.size() / 2; i + 2 < good.size(); i += 5) {
        scrambled[i] = 0xFF;
    }
    const Bytes narrow = owncrop::Encode(owncrop::MakeImage(24, 48, 3, 1, 6), 0x1F);
    const Bytes gray = owncrop::Encode(owncrop::MakeImage(32, 48, 1, 0, 6), 0x1F);
    // The frame has 40 lines, but the node is added below as one of 48, so 8 lines are promised
    // that the file does not have.
    const Bytes shorter = owncrop::Encode(owncrop::Slice(img, 0, 40), 0x1F);
    struct Case {
        const char* catches;
        const Bytes* second;
        bool outJpeg;
    };
    const Case cases[] = {
        {"a node cut in half", &cut, false},
        {"stray markers in the entropy data", &scrambled, true},
        {"a node narrower than the page", &narrow, false},
        {"a gray node in a colour page", &gray, true},
        {"a node whose frame is shorter than its lines", &shorter, false},
        {"garbage", nullptr, false},
    };
    for (const Case& c : cases) {
        CropPage page(true, 3, 1, 32, 96);
        page.Add(good, 48);
        // A null second stands for 500 bytes that do not form a JPEG. The first node is intact in
        // all cases, so an intact strip may come before the failure, and the checks look at the
        // last strip.
        page.Add(c.second ? *c.second : Bytes(500, 0x11), 48);
        const auto strips = owncrop::AllStrips(page.get(), true, c.outJpeg, 0x1A, 1, 0);
        ASSERT_FALSE(strips.empty()) << c.catches;
        const Strip& last = strips.back();
        EXPECT_LT(last.result, 0) << c.catches;
        EXPECT_NE(last.status, JPG_STATUS_NONE) << c.catches;
        EXPECT_TRUE(last.data.empty()) << c.catches;
        EXPECT_LT(page.get()->nNowPosOfImage, 96) << c.catches << ": the page is not reported complete";
    }
}

TEST(CropStrip, PagesConvertConcurrently)
{
    const Image img = owncrop::MakeImage(120, 400, 3, 1, 17);
    // The image is shared between the threads and only read. The page is built inside the run
    // because its record holds the position, which every call moves.
    auto run = [&img]() {
        CropPage page(false, 3, 1, 120, 360);
        // The nodes end at 150 and 300, which round up to 152 and 304 in rows of 8 lines. The
        // strips are therefore 128, 24, 128, 24 and 96 lines high, 400 in total.
        AddRawNodes(page, img, {150, 150, 100});
        std::vector<Bytes> out;
        for (const Strip& s : owncrop::AllStrips(page.get(), false, true, 0x1A, 0, 128)) {
            // A failed strip becomes an empty entry, so a failure inside a thread shows up as a
            // difference from the expected list.
            out.push_back(s.result == JPG_OK ? s.data : Bytes{});
        }
        return out;
    };
    const auto expected = run();
    // 128-line strips, each node end rounded up to whole MCU rows: 0, 128, 152, 280, 304.
    ASSERT_EQ(expected.size(), 5u);
    std::vector<std::future<std::vector<Bytes>>> runs;
    for (int t = 0; t < 6; ++t) {
        runs.push_back(std::async(std::launch::async, run));
    }
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a conversion hangs";
        EXPECT_EQ(r.get(), expected);
    }
}

// The flag is process-wide and only ever falls, so it is looked at in a fresh process. The own-codec
// functions convert the same whatever the flag; only the parameter reader follows it, reading a
// progressive frame for the platform codec while that codec is in use.
int CheckAtOneAndAtZero()
{
    const Image img = owncrop::MakeImage(40, 64, 3, 1, 2);
    jpgtest::TurboEncodeOptions o;
    o.progressive = true;
    const Bytes progressive = jpgtest::TurboEncode(jpgtest::TestImage(40, 30, 3, 1), 40, 30, o);
    // Returns the first strip, or nothing unless both strips came and the last ended with status
    // 0. The final check also demands a non-empty result, so two failed conversions do not pass as
    // equal.
    auto convert = [&img] {
        CropPage page(false, 3, 1, 40, 120);
        AddRawNodes(page, img, {32, 32});
        const auto strips = owncrop::AllStrips(page.get(), false, true, 0x1A, 0);
        return strips.size() == 2 && strips[1].status == 0 ? strips[0].data : Bytes{};
    };
    auto info = [&progressive] {
        int32_t bits = 0, status = 0;
        return jpgGetJFIFImageInfo(static_cast<uint32_t>(progressive.size()), progressive.data(), &bits,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
    };
    const bool atOne = jpgIsRunIntelJpeg();
    const Bytes before = convert();
    const int32_t infoAtOne = info();
    // Everything that needs the flag set has to run before this call, as the flag cannot be raised
    // again in this process.
    const int32_t cleared = jpgDoRunIntelJpeg();
    const bool atZero = !jpgIsRunIntelJpeg();
    const Bytes after = convert();
    const int32_t infoAtZero = info();
    // Each failed check sets its own bit of the exit code.
    return (atOne ? 0 : 1) | (atZero && cleared == JPG_OK ? 0 : 2) | (!before.empty() && before == after ? 0 : 4) |
           (infoAtOne == JPG_OK ? 0 : 8) | (infoAtZero == JPG_ERR_UNSUPPORTED ? 0 : 16);
}

TEST(RunIntelJpeg, OwnCodecFunctionsAtOneAndAtZero)
{
    // The threadsafe style runs the test program anew for the child instead of continuing from a
    // fork, so the child begins with the flag in its initial state, and clearing it there does not
    // reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement has to end the process, since a death test whose statement returns counts as
    // failed. A code other than 0 names the failed checks by its bits: 20 is 4 + 16, meaning the
    // conversion results were empty or differed and the progressive frame was not refused at zero.
    EXPECT_EXIT(std::exit(CheckAtOneAndAtZero()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
