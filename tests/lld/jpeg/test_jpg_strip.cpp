// Image ids, codec contexts and the strip API of the own codec: id table, calling order, strips.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

namespace {

// The seed is fixed at 3, so two calls with the same size give the same page. With one component,
// an 8-bit output line takes exactly width bytes, which is why the tests below use the width as
// stride.
std::vector<uint8_t> GrayJpeg(int width, int height)
{
    jpgtest::TurboEncodeOptions o;
    o.components = 1;
    return jpgtest::TurboEncode(jpgtest::TestImage(width, height, 1, 3), width, height, o);
}

// Opens a decoding context: the 0 after the size asks for a kept context rather than information
// only, and the optional outputs are all null. The id must end up released, by the last strip, by
// a refused strip call or by LWJPGResetJpeg, because the id table is shared by all tests in the
// process.
int32_t Open(const std::vector<uint8_t>& jpeg, int32_t* id)
{
    return LWJPGWriteJFIF(id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Expects an empty table at the start: an id still held by an earlier test would break the check
// that ids come out as 1, 2, 3 and so on.
TEST(ImageIds, SixtyFourIdsThenBusy)
{
    int32_t ids[kJPGMaxImageId] = {};
    for (int i = 0; i < kJPGMaxImageId; ++i) {
        ASSERT_EQ(jpgAssignImageId(&ids[i]), JPGMsg_Ok);
        EXPECT_EQ(ids[i], i + 1) << "the lowest free id is taken";
    }
    int32_t extra = 0;
    EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_NoFreeId);
    EXPECT_EQ(extra, 0);
    // The value -1 releases every id at once, so the numbers left in ids are stale from here on.
    int32_t all = -1;
    EXPECT_EQ(LWJPGResetJpeg(&all), JPGMsg_Ok);
    EXPECT_EQ(all, 0);
    ASSERT_EQ(jpgAssignImageId(&extra), JPGMsg_Ok);
    EXPECT_EQ(extra, 1) << "every id is free again";
    LWJPGResetJpeg(&extra);
    EXPECT_EQ(jpgAssignImageId(nullptr), JPGMsg_BadArgument);
    EXPECT_EQ(LWJPGResetJpeg(nullptr), JPGMsg_Ok);
    // An id outside the table is not an error for the reset; it is just set to 0.
    int32_t outside = 65;
    EXPECT_EQ(LWJPGResetJpeg(&outside), JPGMsg_Ok);
    EXPECT_EQ(outside, 0);
}

// Each thread raises a counter for the id it was given and lowers it before giving the id back. A
// previous value other than 0 means that two threads held the same id at once. The counters have
// one spare element because ids start at 1.
TEST(ImageIds, ThreadsTakeDistinctIds)
{
    std::atomic<int> owners[kJPGMaxImageId + 1] = {};
    std::atomic<bool> clash{false};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            int32_t id = 0;
            if (jpgAssignImageId(&id) != JPGMsg_Ok) {
                continue;
            }
            if (owners[id].fetch_add(1) != 0) {
                clash = true;
            }
            // The counter must drop before the reset: once the id is free, another thread may take
            // it at once and would see the old count as a clash.
            owners[id].fetch_sub(1);
            LWJPGResetJpeg(&id);
        }
    };
    std::vector<std::future<void>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, worker));
    }
    for (auto& f : threads) {
        // The limit turns a deadlock in the id table into a reported failure.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "id table hangs";
    }
    EXPECT_FALSE(clash);
}

TEST(StripApi, DecoderStripRulesAndRelease)
{
    const auto jpeg = GrayJpeg(30, 100);
    std::vector<uint8_t> whole(30 * 100), strips(30 * 100);
    int32_t id = 0;
    ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
    ASSERT_EQ(LWJPGJpegDecoderStrip(&id, whole.data(), 8, 0, 0, 100, 30), JPGMsg_Ok);
    EXPECT_EQ(id, 0) << "the last strip releases the id";

    ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
    // 20 lines that do not reach the end.
    EXPECT_EQ(LWJPGJpegDecoderStrip(&id, strips.data(), 8, 0, 0, 20, 30), JPGMsg_BadArgument);
    // A refused strip also gives up the context, so the file has to be opened again.
    EXPECT_EQ(id, 0);

    ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
    ASSERT_EQ(LWJPGJpegDecoderStrip(&id, strips.data(), 8, 0, 0, 96, 30), JPGMsg_Ok);
    // The last strip sets id to 0, so the number is copied now to try it again after its release.
    const int32_t kept = id;
    int32_t bits = 0, w = 0, h = 0;
    EXPECT_EQ(LWJPGGetJFIFInfo(&id, &bits, &w, &h, nullptr, nullptr), JPGMsg_Ok);
    EXPECT_EQ(h, 100);
    ASSERT_EQ(LWJPGJpegDecoderStrip(&id, strips.data() + 96 * 30, 8, 0, 96, 4, 30), JPGMsg_Ok);
    EXPECT_EQ(strips, whole);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(LWJPGGetJFIFInfo(&id, &bits, &w, &h, nullptr, nullptr), JPGMsg_NoContext);
    // A released number is a bad argument, while id 0 above means no context.
    int32_t old = kept;
    EXPECT_EQ(LWJPGGetJFIFInfo(&old, &bits, &w, &h, nullptr, nullptr), JPGMsg_BadArgument);
}

TEST(StripApi, DecoderSkipsAheadButNotBack)
{
    const auto jpeg = GrayJpeg(30, 100);
    std::vector<uint8_t> whole(30 * 100), part(30 * 16);
    int32_t id = 0;
    ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
    ASSERT_EQ(LWJPGJpegDecoderStrip(&id, whole.data(), 8, 0, 0, 100, 30), JPGMsg_Ok);
    ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
    // Lines 48..63 first: the rows above are decoded on the way and dropped.
    ASSERT_EQ(LWJPGJpegDecoderStrip(&id, part.data(), 8, 0, 48, 16, 30), JPGMsg_Ok);
    EXPECT_EQ(0, std::memcmp(part.data(), whole.data() + 48 * 30, part.size()));
    EXPECT_EQ(LWJPGJpegDecoderStrip(&id, part.data(), 8, 0, 16, 16, 30), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
}

TEST(StripApi, DecoderArgumentChecks)
{
    const auto jpeg = GrayJpeg(16, 16);
    std::vector<uint8_t> out(16 * 16);
    struct Case {
        const char* what;
        int bits;
        uint32_t seq;
        int posY, lines, stride;
        bool nullBuffer;
        int32_t expect;
    };
    const Case cases[] = {
        {"16 bits per pixel", 16, 0, 0, 16, 32, false, JPGMsg_BadArgument},
        {"channel sequence 6", 8, 6, 0, 16, 16, false, JPGMsg_BadArgument},
        {"3-byte pixels in a 4-byte sequence would write past the line", 24, 5, 0, 16, 48, false, JPGMsg_BadArgument},
        {"null buffer", 8, 0, 0, 16, 16, true, JPGMsg_BadArgument},
        {"stride too small", 8, 0, 0, 16, 15, false, JPGMsg_BadArgument},
        {"line past the image", 8, 0, 16, 16, 16, false, JPGMsg_BadArgument},
        {"negative line", 8, 0, -1, 16, 16, false, JPGMsg_BadArgument},
        {"more lines than the image", 8, 0, 0, 32, 16, false, JPGMsg_BadArgument},
        {"valid", 8, 0, 0, 16, 16, false, JPGMsg_Ok},
    };
    // Every case opens its own context, since both a refused call and a complete decode use it up.
    for (const Case& c : cases) {
        int32_t id = 0;
        ASSERT_EQ(Open(jpeg, &id), JPGMsg_Ok);
        EXPECT_EQ(LWJPGJpegDecoderStrip(&id, c.nullBuffer ? nullptr : out.data(), c.bits, c.seq, c.posY, c.lines, c.stride),
                  c.expect)
            << c.what;
        LWJPGResetJpeg(&id);
    }
    int32_t none = 0;
    EXPECT_EQ(LWJPGJpegDecoderStrip(&none, out.data(), 8, 0, 0, 16, 16), JPGMsg_NoContext);
    EXPECT_EQ(LWJPGJpegDecoderStrip(nullptr, out.data(), 8, 0, 0, 16, 16), JPGMsg_BadArgument);
}

TEST(StripApi, EachContextServesItsOwnDirection)
{
    const auto jpeg = GrayJpeg(16, 16);
    std::vector<uint8_t> lines(16 * 16, 0);
    uint32_t size = 0;
    int32_t decoder = 0, encoder = 0;
    ASSERT_EQ(Open(jpeg, &decoder), JPGMsg_Ok);
    EXPECT_EQ(LWJPGWriteStrip(&decoder, lines.data(), 0, 16, 16, &size), JPGMsg_NoContext);
    ASSERT_EQ(LWJPGJpegEncoder(&encoder, 0, 0, 50, 8, 0, 16, 16, 72, 72), JPGMsg_Ok);
    EXPECT_EQ(LWJPGJpegDecoderStrip(&encoder, lines.data(), 8, 0, 0, 16, 16), JPGMsg_NoContext);
    std::vector<uint8_t> jfif(64);
    EXPECT_EQ(LWJPGReadJFIF(&encoder, jfif.data(), 64), JPGMsg_NoContext) << "no JFIF before the last strip";
    EXPECT_EQ(encoder, 0);
}

TEST(StripApi, InfoOnlyKeepsNothing)
{
    const auto jpeg = GrayJpeg(40, 24);
    // The 5 is only a marker: no context was opened under it, and it must come back unchanged.
    int32_t id = 5;
    int32_t bits = 0, w = 0, h = 0;
    EXPECT_EQ(LWJPGWriteJFIF(&id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 1, &bits, &w, &h, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
              JPGMsg_Ok);
    EXPECT_EQ(id, 5) << "an information-only read leaves the caller's id alone";
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 24);
    EXPECT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), 0, 1, &bits, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              JPGMsg_BadArgument);
    // The data is valid here, but keeping a context needs somewhere to store its id, so a null id
    // is refused.
    EXPECT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, &bits, &w, &h, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              JPGMsg_BadArgument);
}

TEST(StripApi, PadStripLines)
{
    // Two 3-pixel lines of 2 bytes a pixel padded to 4 pixels and 3 lines.
    const uint8_t src[] = {1, 2, 3, 4, 5, 6, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE};
    uint8_t dst[3 * 8];
    std::memset(dst, 0, sizeof(dst));
    jpgPadStripLines(8, src, dst, 2, 3, 2, 7, 4, 3, 8);
    // Each line repeats its last pixel (5, 6 and 11, 12), and the third line repeats the second.
    // The 0xEE filler at the end of each 7-byte source line must not show up.
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 5, 6, 7, 8, 9, 10, 11, 12, 11, 12, 7, 8, 9, 10, 11, 12, 11, 12};
    EXPECT_EQ(0, std::memcmp(dst, expected, sizeof(dst)));
}

TEST(StripApi, GrowBuffer)
{
    uint32_t capacity = 0;
    uint8_t* b = jpgGrowBuffer(100, nullptr, 0, &capacity, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(capacity, 100u);
    // 50 filled bytes plus 49 make 99, below the capacity of 100, so the same pointer comes back.
    // With 50 more the sum is exactly 100, and that already makes the buffer grow.
    EXPECT_EQ(jpgGrowBuffer(100, b, 50, &capacity, 49), b) << "more room than needed: unchanged";
    b[0] = 0x42;
    b[50] = 0x43;
    uint8_t* grown = jpgGrowBuffer(100, b, 50, &capacity, 50);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(capacity, 150u);
    EXPECT_EQ(grown[0], 0x42);
    EXPECT_EQ(grown[50], 0x43) << "the filled bytes and one more are copied";
    FreeMemory(grown);
    capacity = 0;
    // The request of 1000 is far above the step of 16, so growing by a single step would not be
    // enough.
    uint8_t* big = jpgGrowBuffer(16, nullptr, 0, &capacity, 1000);
    ASSERT_NE(big, nullptr);
    EXPECT_GT(capacity, 1000u) << "a first buffer holds the room asked for";
    FreeMemory(big);
}

}  // namespace
