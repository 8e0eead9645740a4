// Crop contexts: ids, storing raw and JPEG strips, joining JPEG strips into JFIF nodes, compressing raw
// pages, and converting whole pages and strips on the way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "lld/jpeg/Interface.h"
#include "lld/jpeg/JPGLWJpegCrop.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"
#include "tests/lld/jpeg/test_jpg_bridge_turbo.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

namespace {

// Packed Ni fields are compared by value (unary +): no reference may bind to them.

struct LibBuffer {
    // Starts as null because jpgLWJpegCrop refuses an output pointer that is already set. Loops
    // declare the buffer inside the body, so each strip gets a new one and the last is freed.
    uint8_t* p = nullptr;
    ~LibBuffer() { FreeMemory(p); }
};

class CropContextTest : public ::testing::Test {
protected:
    // The contexts are process-wide. Resetting them all before and after a test lets the ids start
    // at 1 again, whatever ran before.
    void SetUp() override { jpgLWReset(nullptr, 1); }
    void TearDown() override { jpgLWReset(nullptr, 1); }

    uint8_t Assign()
    {
        uint8_t id = 0;
        // Starts at a value other than 0, so a call that forgets to write the status is noticed.
        int32_t status = 1;
        EXPECT_EQ(jpgLWAssignedImageId(&id, &status), 0);
        EXPECT_EQ(status, 0);
        return id;
    }

    // Passes the byte size and leaves the raw geometry at 0; the lines of a JPEG strip come from
    // its own header. The id goes by pointer because a refused strip sets it to 0.
    int32_t StoreJpeg(uint8_t* id, const std::vector<uint8_t>& jpeg, int32_t* status, int compact = 0)
    {
        return jpgLWSetInput(id, 0, 1, 0, compact, 1, 0x0A, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, 1, 0,
                             0, 0, 0, 0, status);
    }

    // The counterpart for raw lines: the JPEG size is 0 and depth, channel code, width, height and
    // stride describe the data instead. One resolution is passed for both directions. The id may
    // come back changed when the page crosses into compression.
    int32_t StoreRaw(uint8_t* id, const uint8_t* lines, int bits, int seq, int width, int height, int stride, int yres,
                     int compact, int jpegOut, uint8_t quality, int32_t* status)
    {
        return jpgLWSetInput(id, 0, 0, 0, compact, jpegOut, quality, lines, 0, bits, seq, width, height, stride, yres,
                             yres, status);
    }
};

// Strips made here share sampling and quality, hence their quantisation tables, and differ only in
// content and height. That is what lets them join.
std::vector<uint8_t> GrayStrip(int width, int lines, unsigned seed)
{
    const std::vector<uint8_t> pixels = bridgetest::Picture(width, lines, 1, seed);
    bridgetest::EncodeSettings s;
    s.inChannels = 1;
    return bridgetest::Encode(pixels.data(), width, lines, width, s);
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Offsets of the markers FF xx after the scan header.
std::vector<uint8_t> MarkersInScan(const uint8_t* data, int32_t size)
{
    std::vector<uint8_t> markers;
    int32_t i = 2;
    while (i + 4 <= size && !(data[i] == 0xFF && data[i + 1] == 0xDA)) {
        // A segment's length counts its own two bytes but not the marker, so a segment of length
        // 16 moves the position by 18.
        i += 2 + Be16(data + i + 2);
    }
    for (i += 2 + Be16(data + i + 2); i + 1 < size; ++i) {
        // In entropy-coded data a real FF byte is followed by a stuffed 00, so FF with any other
        // byte is taken as a marker. Its second byte is what gets collected.
        if (data[i] == 0xFF && data[i + 1] != 0x00) {
            markers.push_back(data[i + 1]);
        }
    }
    return markers;
}

// Walks the header segments up to the scan. The interval follows the FF DD marker and its two
// length bytes, hence the offset 4; without such a segment the result is 0.
int32_t RestartInterval(const uint8_t* data, int32_t size)
{
    for (int32_t i = 2; i + 4 <= size && data[i] == 0xFF && data[i + 1] != 0xDA; i += 2 + Be16(data + i + 2)) {
        if (data[i + 1] == 0xDD) {
            return Be16(data + i + 4);
        }
    }
    return 0;
}

std::vector<uint8_t> NodeBytes(const JPGCropNode* node)
{
    // Copies the bytes, so a test can keep them after later calls change or free the node.
    return std::vector<uint8_t>(node->pMemory, node->pMemory + node->nImageSize);
}

TEST_F(CropContextTest, IdsRunFromOneToEightAndANinthIsRefused)
{
    uint8_t ids[8] = {};
    for (int i = 0; i < 8; ++i) {
        ids[i] = Assign();
        EXPECT_EQ(ids[i], i + 1) << "the lowest free id";
    }
    uint8_t ninth = 0;
    int32_t status = 0;
    // With all eight ids held the call fails and leaves the byte at 0, so the caller cannot
    // mistake it for an assigned id.
    EXPECT_EQ(jpgLWAssignedImageId(&ninth, &status), -4000);
    EXPECT_EQ(status, -1015);
    EXPECT_EQ(ninth, 0);
    // Frees only id 4 while the other seven stay taken, so the next assignment has exactly one id
    // to find.
    jpgLWReset(&ids[3], 0);
    EXPECT_EQ(ids[3], 0);
    EXPECT_EQ(Assign(), 4) << "a freed id is taken again";
    EXPECT_EQ(jpgLWAssignedImageId(nullptr, &status), -4007);
    EXPECT_EQ(status, -1013);
    uint8_t above = 9;
    jpgLWReset(&above, 0);
    EXPECT_EQ(above, 0) << "an id above 8 is left alone and the byte cleared";
}

TEST_F(CropContextTest, IdsTakenAtTheSameTimeAreNeverShared)
{
    // One counter per id, indexed by the id itself, so entry 0 stays unused.
    std::atomic<int> owners[kJPGMaxCropId + 1] = {};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    // Six threads hold at most one id each, fewer than the eight there are, so the contention is
    // about the same low ids and not about running out.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                uint8_t id = 0;
                int32_t status = 0;
                if (jpgLWAssignedImageId(&id, &status) != 0) {
                    continue;
                }
                // The value before the addition is the number of other holders; anything but 0
                // means that two threads own the id at once.
                if (owners[id].fetch_add(1) != 0) {
                    shared = true;
                }
                // The counter has to fall before the id is released. In the other order a thread
                // could take the freed id, still see 1 and report sharing that did not happen.
                owners[id].fetch_sub(1);
                jpgLWReset(&id, 0);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(shared);
}

TEST_F(CropContextTest, JpegStripsJoinIntoOneNodeWithARestartIntervalAStrip)
{
    uint8_t id = Assign();
    const int width = 64;
    std::vector<std::vector<uint8_t>> strips;
    for (int k = 0; k < 4; ++k) {
        strips.push_back(GrayStrip(width, 128, static_cast<unsigned>(k)));
    }
    // The page is 4 x 128 + 40 = 552 lines. A short strip has fewer MCUs than the restart
    // interval, which JPEG allows only at the end of the scan.
    strips.push_back(GrayStrip(width, 40, 9));
    int32_t status = 0;
    for (const auto& strip : strips) {
        ASSERT_EQ(StoreJpeg(&id, strip, &status), 0);
    }
    const JPGCrop* crop = jpgLWGetCrop(id);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->nIsJpeg, 1);
    EXPECT_EQ(crop->nImageHeight, 552);
    EXPECT_EQ(crop->nImageStripNum, 1);
    const JPGCropNode* node = crop->pFirst;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->pNext, nullptr);
    EXPECT_EQ(node->nJoined, 5);
    EXPECT_EQ(node->nLines, 552);
    EXPECT_EQ(node->nFirstLines, 128);
    EXPECT_EQ(node->nClosed, 1) << "the shorter last strip closes its node";
    const std::vector<uint8_t> jfif = NodeBytes(node);
    // The height in the frame header has to follow the joined lines, or a decoder would stop after
    // the first strip.
    EXPECT_EQ(Be16(jfif.data() + node->nHeightPos), 552);
    // A gray MCU is 8 x 8, so 64 pixels give 8 MCUs a row and 128 lines give 16 rows: 128 MCUs
    // between restart markers.
    EXPECT_EQ(RestartInterval(jfif.data(), node->nImageSize), 8 * 16) << "MCUs of one 128-line strip";
    // Five strips have four seams, so RST0 to RST3 appear in order, followed by the end marker D9.
    EXPECT_EQ(MarkersInScan(jfif.data(), node->nImageSize), (std::vector<uint8_t>{0xD0, 0xD1, 0xD2, 0xD3, 0xD9}));
    ASSERT_TRUE(bridgetest::DecodesCleanly(jfif));
    int w = 0, h = 0, c = 0;
    std::vector<uint8_t> want;
    for (const auto& strip : strips) {
        const std::vector<uint8_t> part = bridgetest::Decode(strip, &w, &h, &c);
        // All strips have the same width and one byte a pixel, so appending the decoded parts
        // gives the page in line order.
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(bridgetest::Decode(jfif, &w, &h, &c) == want) << "the joined node decodes as its strips";

    ASSERT_EQ(StoreJpeg(&id, strips[0], &status), 0);
    EXPECT_EQ(jpgLWGetCrop(id)->nImageStripNum, 2) << "a closed node takes no more strips";
}

TEST_F(CropContextTest, StripsThatCannotJoinTakeTheirOwnNode)
{
    const int width = 48;
    const std::vector<uint8_t> pixels = bridgetest::Picture(width, 128, 1, 3);
    bridgetest::EncodeSettings other;
    other.inChannels = 1;
    other.quality = 40;
    jpgtest::TurboEncodeOptions restarts;
    restarts.components = 1;
    // One marker per MCU row, as 48 pixels are 6 blocks. Such a strip brings markers and an
    // interval of its own, which do not fit the one marker per strip of a joined node.
    restarts.restartInterval = 6;
    struct Case {
        std::vector<uint8_t> second;
        int nodes;
        const char* fault;
    } cases[] = {
        {GrayStrip(width, 128, 4), 1, "a strip like the first joins"},
        {bridgetest::Encode(pixels.data(), width, 128, width, other), 2, "other quantisation tables"},
        {GrayStrip(width, 256, 4), 2, "a strip taller than the node's strips"},
        {jpgtest::TurboEncode(pixels, width, 128, restarts), 2, "a strip with its own restart markers"},
    };
    for (const Case& c : cases) {
        uint8_t id = Assign();
        int32_t status = 0;
        // The first strip is the same in all cases, so the node count depends on the second strip
        // alone.
        ASSERT_EQ(StoreJpeg(&id, GrayStrip(width, 128, 1), &status), 0) << c.fault;
        ASSERT_EQ(StoreJpeg(&id, c.second, &status), 0) << c.fault;
        const JPGCrop* crop = jpgLWGetCrop(id);
        EXPECT_EQ(crop->nImageStripNum, c.nodes) << c.fault;
        for (const JPGCropNode* node = crop->pFirst; node; node = node->pNext) {
            // Whether the strips joined or not, each node must be a complete JFIF of its own.
            EXPECT_TRUE(bridgetest::DecodesCleanly(NodeBytes(node))) << c.fault;
        }
        jpgLWReset(&id, 0);
    }
}

TEST_F(CropContextTest, NoNodeGrowsPastWhatLibjpegReads)
{
    uint8_t id = Assign();
    int32_t status = 0;
    // Four strips make 64000 lines, and a fifth would make 80000, above the 65500 that libjpeg
    // accepts as a dimension. So the fifth opens a second node.
    const std::vector<uint8_t> strip = GrayStrip(8, 16000, 2);
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(StoreJpeg(&id, strip, &status), 0);
    }
    const JPGCrop* crop = jpgLWGetCrop(id);
    EXPECT_EQ(crop->nImageHeight, 80000);
    int nodes = 0;
    for (const JPGCropNode* node = crop->pFirst; node; node = node->pNext, ++nodes) {
        EXPECT_LE(node->nLines, 65500);
        EXPECT_TRUE(bridgetest::DecodesCleanly(NodeBytes(node)));
    }
    EXPECT_EQ(nodes, 2);
}

TEST_F(CropContextTest, BrokenOrMixedInputResetsTheContext)
{
    int32_t status = 0;
    const std::vector<uint8_t> good = GrayStrip(32, 32, 1);
    jpgtest::TurboEncodeOptions progressive;
    progressive.components = 1;
    progressive.progressive = true;
    const std::vector<uint8_t> pixels = bridgetest::Picture(32, 32, 1, 1);
    std::vector<uint8_t> garbage(400, 0x55);
    struct Case {
        std::vector<uint8_t> data;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 255), -4003, -1007, "255 bytes are too few for a JFIF"},
        {jpgtest::TurboEncode(pixels, 32, 32, progressive), -4002, -1007, "a progressive strip cannot be joined"},
    };
    for (const Case& c : cases) {
        uint8_t id = Assign();
        // A good strip goes in first, so the refusal meets a context that already holds data and
        // has to drop it.
        ASSERT_EQ(StoreJpeg(&id, good, &status), 0);
        EXPECT_EQ(StoreJpeg(&id, c.data, &status), c.result) << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        EXPECT_EQ(id, 0) << c.fault << ": the context is reset";
    }
    uint8_t id = Assign();
    // Only the sign is checked, because any refusal will do for bytes that are no JPEG. The block
    // is longer than the 255 bytes refused above for their size.
    EXPECT_LT(StoreJpeg(&id, garbage, &status), 0);
    EXPECT_EQ(id, 0);

    id = Assign();
    ASSERT_EQ(StoreJpeg(&id, good, &status), 0);
    const std::vector<uint8_t> raw(32 * 16, 7);
    // The stride of 32 would be long enough for 31 pixels; the width differs from the 32 of the
    // stored strip, and that alone is the reason for the refusal.
    EXPECT_EQ(StoreRaw(&id, raw.data(), 8, 0, 31, 16, 32, 300, 0, 0, 0, &status), -4003)
        << "raw lines of another width cannot follow";
    EXPECT_EQ(status, -1009);
    EXPECT_EQ(id, 0);

    id = Assign();
    // The geometry fits, 16 pixels of 16 bits in 32 bytes, so it is the depth that is refused.
    EXPECT_EQ(StoreRaw(&id, raw.data(), 16, 0, 16, 16, 32, 300, 0, 0, 0, &status), -4002);
    id = Assign();
    EXPECT_EQ(StoreRaw(&id, raw.data(), 8, 0, 32, 16, 31, 300, 0, 0, 0, &status), -4003)
        << "a stride shorter than a line";
    EXPECT_EQ(status, -1007);
    // No more than one context is in use at a time in this test, so id 5 is in range but was not
    // assigned.
    uint8_t stale = 5;
    EXPECT_EQ(StoreJpeg(&stale, good, &status), -4000) << "an id that is not in use";
    EXPECT_EQ(status, -1015);
}

// The mean of each line of a decoded gray or colour image.
std::vector<double> LineMeans(const std::vector<uint8_t>& pixels, int width, int height, int bytes)
{
    // Averages over all channels as well as pixels. That is enough for BandedPage, which gives
    // every byte of a line the same value.
    std::vector<double> means(height);
    for (int y = 0; y < height; ++y) {
        double sum = 0;
        for (int x = 0; x < width * bytes; ++x) {
            sum += pixels[static_cast<size_t>(y) * width * bytes + x];
        }
        means[y] = sum / (width * bytes);
    }
    return means;
}

// A page whose lines differ from their neighbours 8 and 16 lines away: a shift shows.
double PageValue(int y) { return 128 + 90 * std::sin(2 * M_PI * y / 97.0); }

std::vector<uint8_t> BandedPage(int width, int height, int bytes)
{
    std::vector<uint8_t> page(static_cast<size_t>(width) * height * bytes);
    for (int y = 0; y < height; ++y) {
        // The values stay between 38 and 218, so they fit a byte without clamping and leave room
        // for coding errors.
        const uint8_t v = static_cast<uint8_t>(std::lround(PageValue(y)));
        std::fill(page.begin() + static_cast<ptrdiff_t>(y) * width * bytes,
                  page.begin() + static_cast<ptrdiff_t>(y + 1) * width * bytes, v);
    }
    return page;
}

void ExpectEveryLine(const std::vector<uint8_t>& decoded, int width, int height, int bytes, int expectedHeight)
{
    // Ends this helper only, and keeps a wrong height from filling the log with line errors; the
    // calling test goes on.
    ASSERT_EQ(height, expectedHeight);
    const std::vector<double> means = LineMeans(decoded, width, height, bytes);
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        // A shift of 8 lines changes values by up to about 46, far above the tolerance of 6 left
        // for coding loss. All wrong lines are counted, but only the first three are printed.
        if (std::abs(means[y] - PageValue(y)) > 6 && ++wrong < 4) {
            ADD_FAILURE() << "line " << y << ": " << means[y] << " instead of " << PageValue(y);
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(CropContextTest, CompressedChunksOf420KeepEveryLine)
{
    // 2550 pixels: 8 x 8 blocks allow 1640 lines a chunk, which is not whole 16-line MCU rows.
    const int width = 2550, height = 3400, strip = 100;
    const std::vector<uint8_t> page = BandedPage(width, height, 3);
    uint8_t id = Assign();
    int32_t status = 0;
    // Strips of 100 lines do not divide the chunk size, so lines are carried across chunk ends. A
    // line lost or doubled there moves all lines after it.
    for (int y = 0; y < height; y += strip) {
        ASSERT_EQ(StoreRaw(&id, page.data() + static_cast<size_t>(y) * width * 3, 24, 1, width, strip, width * 3, 300,
                           1, 1, 0x3A, &status),
                  0)
            << y;
        const JPGCrop* crop = jpgLWGetCrop(id);
        ASSERT_NE(crop, nullptr);
        ASSERT_NE(crop->pLineBuffer, nullptr);
        // With 4:2:0 sampling an MCU covers 16 lines. 1640 lines are 102.5 MCU rows, and a chunk
        // ending in half a row would be padded, which would push the next chunk down when they
        // join.
        EXPECT_EQ(crop->nLineBufferCapacity % 16, 0) << "a compressed chunk ends on an MCU row";
    }
    // Compresses the lines still waiting in the buffer. Without this call the end of the page
    // would be absent from the nodes.
    ASSERT_EQ(jpgLWFinishInput(&id, 0, 1, 0x3A, &status), 0);
    const JPGCrop* crop = jpgLWGetCrop(id);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->pLineBuffer, nullptr);
    EXPECT_EQ(crop->nIsJpeg, 1);
    EXPECT_EQ(crop->nImageHeight, height);
    ASSERT_NE(crop->pFirst, nullptr);
    EXPECT_EQ(crop->pFirst->pNext, nullptr) << "the chunks join into one node";
    // 3400 lines do not fit into two chunks of about 1640, so at least three must have been
    // joined.
    EXPECT_GT(crop->pFirst->nJoined, 2);
    const std::vector<uint8_t> jfif = NodeBytes(crop->pFirst);
    ASSERT_TRUE(bridgetest::DecodesCleanly(jfif));
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> decoded = bridgetest::Decode(jfif, &w, &h, &c);
    ExpectEveryLine(decoded, w, h, c, height);
}

TEST_F(CropContextTest, CompressedThirtyTwoBitLinesKeepTheirFourBytesAndOrder)
{
    // 8000 pixels make chunks of 520 lines: the page is compressed in three chunks, the later ones
    // after the record already describes the first JFIF.
    const int width = 8000, height = 1100;
    // Red in ARGB order: byte 0 is not a colour.
    std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < argb.size(); i += 4) {
        // The four bytes all differ, so a wrong order or a step of three bytes shows: 0x11 would
        // turn up in a colour channel, where 200, 40 and 90 are expected.
        argb[i] = 0x11;
        argb[i + 1] = 200;
        argb[i + 2] = 40;
        argb[i + 3] = 90;
    }
    uint8_t id = Assign();
    int32_t status = 0;
    // Code 5 is ARGB. The 1100 lines arrive in one call and are split inside into 520, 520 and 60.
    ASSERT_EQ(StoreRaw(&id, argb.data(), 32, 5, width, height, width * 4, 300, 1, 0, 0, &status), 0);
    ASSERT_EQ(jpgLWFinishInput(&id, 0, 0, 0, &status), 0);
    const JPGCrop* crop = jpgLWGetCrop(id);
    ASSERT_NE(crop, nullptr);
    ASSERT_NE(crop->pFirst, nullptr);
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> rgb = bridgetest::Decode(NodeBytes(crop->pFirst), &w, &h, &c);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    ASSERT_EQ(c, 3);
    // Looks at every 97th pixel to save time. The step is a multiple of 3, so i stays on a red
    // byte, and as 97 does not divide the width, the columns change from line to line.
    for (size_t i = 0; i < rgb.size(); i += 3 * 97) {
        ASSERT_NEAR(rgb[i], 200, 4) << i;
        ASSERT_NEAR(rgb[i + 1], 40, 4) << i;
        ASSERT_NEAR(rgb[i + 2], 90, 4) << i;
    }
}

TEST_F(CropContextTest, ALongRawPageIsCompressedUnderAFreshId)
{
    // 200 dpi: 32 inches are 6400 lines.
    const int width = 64, strip = 1000;
    // Takes id 1 only to free it again once id 2 is held. The lowest free id is then below the
    // current one, which makes the later change from 2 to 1 visible.
    uint8_t low = Assign();
    uint8_t id = Assign();
    jpgLWReset(&low, 0);
    const std::vector<uint8_t> page = BandedPage(width, 7000, 1);
    int32_t status = 0;
    // Six strips of 1000 lines are 30 inches at 200 dpi, still under the limit; the seventh brings
    // the page to 35.
    for (int y = 0; y < 6000; y += strip) {
        ASSERT_EQ(StoreRaw(&id, page.data() + y * width, 8, 0, width, strip, width, 200, 0, 0, 0, &status), 0);
    }
    EXPECT_EQ(id, 2);
    EXPECT_EQ(jpgLWGetCrop(id)->nIsJpeg, 0) << "raw until the page reaches 32 inches";
    ASSERT_EQ(StoreRaw(&id, page.data() + 6000 * width, 8, 0, width, strip, width, 200, 0, 0, 0, &status), 0);
    EXPECT_EQ(id, 1) << "the context crosses into compression under a fresh id";
    ASSERT_EQ(jpgLWFinishInput(&id, 0, 0, 0, &status), 0);
    const JPGCrop* crop = jpgLWGetCrop(id);
    EXPECT_EQ(crop->nIsJpeg, 1);
    EXPECT_EQ(crop->nImageHeight, 7000);

    // Out as raw strips: every line where it was.
    std::vector<uint8_t> out;
    Ni ni{};
    ni.LWJPGImageId = id;
    // The guard ends the test if the last strip is not reported. Status -1036 means that more
    // strips follow and 0 marks the last one.
    for (int guard = 0; guard < 10; ++guard) {
        LibBuffer strip;
        uint32_t size = 0;
        int32_t lines = 0;
        ASSERT_EQ(jpgLWJpegCropStrip(&status, &lines, &size, &strip.p, &ni), 0);
        // Gray output has one byte a pixel and no padding, so lines times width is the size of the
        // strip; the size output is not used for raw data.
        out.insert(out.end(), strip.p, strip.p + static_cast<size_t>(lines) * width);
        if (status == 0) {
            break;
        }
        ASSERT_EQ(status, -1036);
    }
    // Fails when the guard ran out, as the status is then still -1036.
    EXPECT_EQ(status, 0);
    ExpectEveryLine(out, width, static_cast<int>(out.size() / width), 1, 7000);
}

TEST_F(CropContextTest, TwoRawNodesGoOutAsTwoStrips)
{
    const int width = 10;
    const std::vector<uint8_t> page = bridgetest::Picture(width, 250, 3, 6);
    uint8_t id = Assign();
    int32_t status = 0;
    ASSERT_EQ(StoreRaw(&id, page.data(), 24, 1, width, 100, width * 3, 300, 0, 0, 0, &status), 0);
    ASSERT_EQ(StoreRaw(&id, page.data() + 100 * width * 3, 24, 1, width, 150, width * 3, 300, 0, 0, 0, &status), 0);
    EXPECT_EQ(jpgLWGetCrop(id)->nImageStripNum, 2) << "a taller strip takes a new node";
    Ni ni{};
    ni.LWJPGImageId = id;
    ni.OutImage.OutMode = JPG_MODE_COLOR24;
    const int expected[2] = {100, 150};
    const int32_t statuses[2] = {-1036, 0};
    size_t at = 0;
    for (int k = 0; k < 2; ++k) {
        LibBuffer strip;
        // Starts at 1 to show that the call sets the size to 0 for raw output.
        uint32_t size = 1;
        int32_t lines = 0;
        ASSERT_EQ(jpgLWJpegCropStrip(&status, &lines, &size, &strip.p, &ni), 0);
        EXPECT_EQ(status, statuses[k]);
        EXPECT_EQ(lines, expected[k]);
        EXPECT_EQ(size, 0u);
        // Input and output are both RGB without padding, so the strips must match the page byte
        // for byte.
        EXPECT_EQ(0, std::memcmp(strip.p, page.data() + at, static_cast<size_t>(lines) * width * 3));
        at += static_cast<size_t>(lines) * width * 3;
        // The height reported in ni is that of the whole page with every strip, while the lines
        // output gives the strip's own height.
        EXPECT_EQ(+ni.OutImage.ImageHeight, 250);
    }
}

TEST_F(CropContextTest, JpegNodesAreConvertedToRawStripByStrip)
{
    const int width = 40;
    uint8_t id = Assign();
    int32_t status = 0;
    std::vector<std::vector<uint8_t>> strips;
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t> pixels = bridgetest::Picture(width, 64, 3, static_cast<unsigned>(k));
        bridgetest::EncodeSettings s;
        // Halves the chroma in both directions, so the comparison also covers how the colour is
        // scaled up again.
        s.hFactor = 2;
        s.vFactor = 2;
        s.quality = 60 + 10 * k;  // other tables: each strip its own node
        strips.push_back(bridgetest::Encode(pixels.data(), width, 64, width * 3, s));
        ASSERT_EQ(StoreJpeg(&id, strips.back(), &status), 0);
    }
    ASSERT_EQ(jpgLWGetCrop(id)->nImageStripNum, 3);
    Ni ni{};
    ni.LWJPGImageId = id;
    ni.OutImage.OutMode = JPG_MODE_COLOR32_RGBA;
    for (int k = 0; k < 3; ++k) {
        LibBuffer strip;
        uint32_t size = 0;
        int32_t lines = 0;
        ASSERT_EQ(jpgLWJpegCropStrip(&status, &lines, &size, &strip.p, &ni), 0);
        // The first two calls announce more strips and the third ends the page.
        EXPECT_EQ(status, k < 2 ? -1036 : 0);
        EXPECT_EQ(lines, 64);
        int w = 0, h = 0, c = 0;
        std::vector<uint8_t> rgb = bridgetest::Decode(strips[static_cast<size_t>(k)], &w, &h, &c);
        // The bridge smooths decoded colour, so the reference needs the same step or dark pixels
        // would differ even with an identical decoder.
        bridgetest::Compensate(rgb.data(), w, h, static_cast<size_t>(w) * 3, 3);
        int worst = 0;
        for (int i = 0; i < width * 64; ++i) {
            for (int b = 0; b < 3; ++b) {
                // The output has four bytes a pixel and the reference three. Only the colours are
                // compared; the fourth byte is not checked.
                worst = std::max(worst, std::abs(strip.p[i * 4 + b] - rgb[static_cast<size_t>(i) * 3 + b]));
            }
        }
        // Exact on the platform path; the own codec, once the process switched to it, rounds its own way.
        EXPECT_LE(worst, jpgIsRunIntelJpeg() ? 0 : 6) << "strip " << k;
    }
}

TEST_F(CropContextTest, StoredJpegGoesOutAsItIsWhenDirectOutputIsAllowed)
{
    uint8_t id = Assign();
    int32_t status = 0;
    const std::vector<uint8_t> a = GrayStrip(32, 128, 1);
    const std::vector<uint8_t> b = GrayStrip(32, 128, 2);
    ASSERT_EQ(StoreJpeg(&id, a, &status, 1), 0);
    ASSERT_EQ(StoreJpeg(&id, b, &status, 1), 0);
    // Taller than the node's strips of 128 lines, so it takes a second node. The first holds a and
    // b, 256 lines, and both calls below report 256.
    ASSERT_EQ(StoreJpeg(&id, GrayStrip(32, 256, 3), &status, 1), 0);
    ASSERT_EQ(jpgLWGetCrop(id)->nDirectOut, 1);
    Ni ni{};
    ni.LWJPGImageId = id;
    ni.OutImage.Gray.Compression = JPG_COMPRESSION_JPEG;
    // The same quality byte that StoreJpeg passes, so the request asks for what is already stored.
    ni.OutImage.Gray.JPEGQuality = 0x0A;
    LibBuffer first;
    uint32_t size = 0;
    int32_t lines = 0;
    ASSERT_EQ(jpgLWJpegCropStrip(&status, &lines, &size, &first.p, &ni), 0);
    EXPECT_EQ(status, -1036);
    EXPECT_EQ(lines, 256);
    // Equal bytes show that the node went out without being decoded and encoded again.
    EXPECT_EQ(std::vector<uint8_t>(first.p, first.p + size), NodeBytes(jpgLWGetCrop(id)->pFirst));
    EXPECT_NE(+ni.OutImage.OutMode & JPG_MODE_JPEG, 0);
    LibBuffer second;
    ASSERT_EQ(jpgLWJpegCropStrip(&status, &lines, &size, &second.p, &ni), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, 256);
}

// Fails the one allocation of the given size: the short-page buffer.
std::atomic<uint32_t> g_failSize{0};
// Compares for the exact size, so other allocations go through and the strip conversion still gets
// its memory.
bool FailSize(uint32_t size) { return size == g_failSize.load(); }

TEST_F(CropContextTest, AWholePageFallsBackToTheStripConversionWhenMemoryIsShort)
{
    const int width = 50, height = 80;
    const std::vector<uint8_t> pixels = bridgetest::Picture(width, height, 3, 12);
    const std::vector<uint8_t> jpeg = bridgetest::Encode(pixels.data(), width, height, width * 3, {});
    Ni ni{};
    ni.InImage.ScanMode = JPG_MODE_JPEG | JPG_MODE_COLOR24;
    ni.OutImage.OutMode = JPG_MODE_COLOR24;
    uint8_t id = Assign();
    ni.LWJPGImageId = id;
    LibBuffer normal;
    uint32_t size = 0;
    int32_t status = 0;
    ASSERT_EQ(jpgLWJpegCrop(&size, 0, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &normal.p, &ni, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(+ni.OutImage.ImageWidth, width);
    EXPECT_EQ(+ni.OutImage.ImageHeight, height);

    // The failing allocation is retried with waits; on the virtual clock they cost no real time.
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock useClock(clock);
    // The buffer has 16 lines more than the page: 50 x 3 x (80 + 16) = 14400 bytes. This must
    // equal the size the conversion asks for, or the fault does not strike and the status is not
    // -1035.
    g_failSize = static_cast<uint32_t>(width * 3 * (height + 16));
    jpgSetAllocationFault(FailSize);
    // A new record, because the first call wrote its results into the other one.
    Ni again{};
    again.InImage.ScanMode = JPG_MODE_JPEG | JPG_MODE_COLOR24;
    again.OutImage.OutMode = JPG_MODE_COLOR24;
    again.LWJPGImageId = id;
    LibBuffer fallback;
    const int32_t result =
        jpgLWJpegCrop(&size, 0, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &fallback.p, &again, &status);
    // Cleared before the assertion, which returns from the test on failure and would leave the
    // fault active for later tests.
    jpgSetAllocationFault(nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(status, -1035) << "done through the strip conversion";
    // The fallback has to give the same pixels as the normal way; only the status tells them
    // apart.
    EXPECT_EQ(0, std::memcmp(normal.p, fallback.p, static_cast<size_t>(width) * 3 * height));
}

TEST_F(CropContextTest, WholePageConversionsBetweenFormats)
{
    // A width of 33 is not a multiple of 8, so the last block of a row is partly padding that must
    // not reach the output.
    const int width = 33, height = 40;
    const std::vector<uint8_t> pixels = bridgetest::Picture(width, height, 3, 2);
    const std::vector<uint8_t> jpeg = bridgetest::Encode(pixels.data(), width, height, width * 3, {});
    // A JFIF without density: its resolution is 0 and nothing divides by it.
    bridgetest::EncodeSettings noDensity;
    noDensity.xDensity = 0;
    noDensity.yDensity = 0;
    const std::vector<uint8_t> bare = bridgetest::Encode(pixels.data(), width, height, width * 3, noDensity);
    struct Case {
        bool jpegIn;
        const std::vector<uint8_t>* src;
        bool jpegOut;
        int direct;
        uint16_t outMode;
        const char* fault;
    } cases[] = {
        {true, &jpeg, true, 1, 0, "JPEG to JPEG with direct output is a copy"},
        {true, &jpeg, true, 0, 0, "JPEG to JPEG without direct output is encoded again"},
        {true, &bare, false, 0, JPG_MODE_COLOR32_ARGB, "JPEG without density to raw"},
        {false, &pixels, true, 0, 0, "raw to JPEG"},
        {false, &pixels, false, 0, JPG_MODE_COLOR32_RGBA, "raw to raw in another layout"},
    };
    for (const Case& c : cases) {
        Ni ni{};
        ni.InImage.ScanMode = c.jpegIn ? JPG_MODE_JPEG | JPG_MODE_COLOR24 : JPG_MODE_COLOR24;
        ni.InImage.BitsPerPixel = 24;
        ni.InImage.Pixel = width;
        ni.InImage.Line = height;
        ni.InImage.BytesPerLine = width * 3;
        ni.InImage.XRes = 300;
        // The JPEG cases give no vertical resolution, so together with the file without density no
        // source offers one.
        ni.InImage.YRes = c.jpegIn ? 0 : 300;
        ni.OutImage.OutMode = c.outMode;
        if (c.jpegOut) {
            ni.OutImage.Color.Compression = JPG_COMPRESSION_JPEG;
            ni.OutImage.Color.JPEGQuality = 0x1A;
        }
        LibBuffer out;
        // Starts at 77, so the check for 0 after raw output cannot pass by accident.
        uint32_t size = 77;
        int32_t status = 1;
        ASSERT_EQ(jpgLWJpegCrop(&size, c.direct, c.src->data(), static_cast<uint32_t>(c.src->size()), &out.p, &ni,
                                &status),
                  0)
            << c.fault;
        EXPECT_EQ(status, 0) << c.fault;
        EXPECT_EQ(+ni.OutImage.ImageWidth, width) << c.fault;
        EXPECT_EQ(+ni.OutImage.ImageHeight, height) << c.fault;
        EXPECT_EQ((+ni.OutImage.OutMode & JPG_MODE_JPEG) != 0, c.jpegOut) << c.fault;
        if (c.jpegOut) {
            const std::vector<uint8_t> jfif(out.p, out.p + size);
            EXPECT_TRUE(bridgetest::DecodesCleanly(jfif)) << c.fault;
            if (c.direct) {
                // Direct output must return the source bytes unchanged; the case without it only
                // has to decode without a warning.
                EXPECT_EQ(jfif, jpeg) << c.fault;
            }
        } else {
            EXPECT_EQ(size, 0u) << c.fault;
        }
    }
    Ni ni{};
    ni.InImage.ScanMode = JPG_MODE_COLOR24;
    // Any pointer that is not null serves here. The cast is needed only for the type, as the call
    // is expected to refuse it without writing.
    uint8_t* given = const_cast<uint8_t*>(pixels.data());
    uint32_t size = 0;
    int32_t status = 0;
    EXPECT_EQ(jpgLWJpegCrop(&size, 0, pixels.data(), 0, &given, &ni, &status), -4007) << "the output is the library's";
    EXPECT_EQ(jpgLWJpegCrop(&size, 0, pixels.data(), 0, nullptr, nullptr, &status), -4003);
    ni.InImage.ScanMode = 1;
    // A null output again, so that the refusal comes from the scan mode and not from the pointer.
    uint8_t* none = nullptr;
    EXPECT_EQ(jpgLWJpegCrop(&size, 0, pixels.data(), 0, &none, &ni, &status), -4002) << "colour mode 1";
}

}  // namespace
