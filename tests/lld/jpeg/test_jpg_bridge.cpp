// The bridge to the platform codec: its code map, the smoothing of decoded colour, and whole-image
// encode and whole or strip decode compared with libjpeg-turbo called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lld/jpeg/JPGIJL.h"
#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_bridge_turbo.h"

namespace pj = platform::jpeg;

namespace {

// Makes the n-th call of one kind into the platform return a code instead of running.
struct FaultPlan {
    // Only calls of this kind are counted and faulted; the others run as usual.
    JpgIJLCall call = JpgIJLCall::Read;
    int nth = 0;            // 1-based; 0: every call
    // This is what the platform call appears to return; 0 lets the call run, so a default plan
    // changes nothing.
    int32_t code = 0;
};
// The hook is a plain function without a context argument, so the plan it obeys has to live at
// namespace scope.
FaultPlan g_plan;
std::atomic<int> g_calls{0};

// Has the signature the bridge expects of a fault hook. Returning 0 lets the real platform call
// run, and another value takes the place of its result.
int32_t PlannedFault(JpgIJLCall call, const pj::Properties*)
{
    // This test comes before the counter, so that nth counts calls of the planned kind alone. A
    // Read plan with nth 2 means the second Read, however many Init calls came before it.
    if (call != g_plan.call) {
        return 0;
    }
    // The increment comes before the value is taken, so the first call is number 1. With nth 2 and
    // code -21 the three first calls give 0, -21 and 0; with nth 0 each of them gives -21.
    const int n = ++g_calls;
    return g_plan.nth == 0 || n == g_plan.nth ? g_plan.code : 0;
}

// Installs a fault for one scope. There is one plan and one counter, and the destructor removes
// the hook instead of restoring an earlier one, so two of these must not overlap.
class ScopedFault {
public:
    ScopedFault(JpgIJLCall call, int nth, int32_t code)
    {
        // Plan and counter are set before the hook is installed, so the hook cannot run with the
        // plan or the count of an earlier test.
        g_plan = FaultPlan{call, nth, code};
        g_calls = 0;
        jpgSetIJLFault(PlannedFault);
    }
    // Without this the fault would stay active for the tests that run afterwards in the same
    // process.
    ~ScopedFault() { jpgSetIJLFault(nullptr); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

// Frees a library buffer at scope end.
struct LibBuffer {
    // Null asks the bridge to allocate. The tests hand the address of this pointer to the bridge,
    // which stores its buffer here. A copy of the holder would free the same buffer twice, so
    // helpers take it by pointer.
    uint8_t* p = nullptr;
    // This also runs after failed calls, where the pointer is still null.
    ~LibBuffer() { FreeMemory(p); }
};

// One row of the mapping: the platform's code goes in, the result is the return value, and the
// status comes back through the pointer.
struct MapCase {
    int32_t code;
    int32_t result;
    int32_t status;
    const char* fault;  // what a wrong row would break
};

// The rows hold non-negative codes, which are all successes, then negative ones, and last two
// codes that have no entry of their own. Those two must give the general pair -4005 and -1015.
TEST(BridgeCodeMap, EveryPlatformCodeMapsToItsResultAndStatus)
{
    const MapCase cases[] = {
        {0, 0, 0, "done must be success"},
        {1, 0, 0, "an interrupted call is progress, not a failure"},
        {2, 0, 0, "region done is success"},
        {-1, -4004, -1015, "the exception must reach the callers as -4004, their switch to the own codec"},
        {-2, -4005, -1015, "invalid encoder"},
        {-3, -4002, -1014, "unsupported subsampling"},
        {-4, -4002, -1014, "unsupported bytes per pixel"},
        {-5, -4005, -1011, "memory error inside the platform keeps its own status"},
        {-6, -4003, -1007, "bad Huffman table is damaged data"},
        {-8, -4003, -1007, "invalid properties"},
        {-9, -4005, -1015, "close file"},
        {-11, -4003, -1007, "end of data inside the headers"},
        {-12, -4002, -1014, "not supported"},
        {-13, -4003, -1007, "not JPEG"},
        {-15, -4005, -1015, "SOF error"},
        {-20, -4005, -1015, "multiple frames"},
        {-21, -4003, -1007, "damaged entropy data"},
        {-22, -4003, -1007, "no image"},
        {-25, -4005, -1015, "bad RST marker"},
        {-28, -4001, -1023, "output buffer too small is a memory result with its own status"},
        {-29, -4003, -1007, "unsupported frame"},
        {-30, -4005, -1015, "an unknown code must not look like success"},
        {-1000, -4005, -1015, "far out of the table"},
    };
    for (const MapCase& c : cases) {
        // No row expects 12345, so a mapping that returns the right result but forgets to write
        // the status fails here.
        int32_t status = 12345;
        EXPECT_EQ(jpgIJLMsgToResult(c.code, &status), c.result) << c.code << ": " << c.fault;
        EXPECT_EQ(status, c.status) << c.code << ": " << c.fault;
    }
    EXPECT_EQ(jpgIJLMsgToResult(-28, nullptr), -4001) << "a null status pointer is only not written";
}

// One 3 x 8 pixel column block: rows 0..7 of one pixel each, 3 bytes a pixel.
struct CompensationCase {
    // The image is one pixel wide and has 16 rows, so row r starts at byte 3 x r. Row 11 is row 3
    // of the second block of 8.
    int row;                 // the row that is checked
    uint8_t pixel[3];        // its value
    int refRow;              // where its reference is put
    uint8_t ref[3];
    uint8_t expected[3];
    const char* fault;
};

// Takes each rule just at its limit and just beyond it. With pixel 30 30 30 and reference 33 27 30
// the differences are 3, 3 and 0, too many for a plain copy, and the rounded-up averages are (30 +
// 33 + 1) / 2 = 32 and (30 + 27 + 1) / 2 = 29. Reference 34 26 30 has the sum 4 + 4 + 0 = 8 and
// still averages, while 34 26 31 has 9 and does not.
TEST(BridgeCompensation, DarkFlatPixelsMoveToTheirReferenceRow)
{
    const CompensationCase cases[] = {
        {3, {30, 30, 30}, 2, {31, 29, 30}, {31, 29, 30}, "differences of 2 or less take the reference"},
        {3, {30, 30, 30}, 2, {33, 27, 30}, {32, 29, 30}, "differences of 4 or less averaging up"},
        {3, {30, 30, 30}, 2, {40, 30, 30}, {30, 30, 30}, "a difference above 4 leaves the pixel"},
        {3, {30, 30, 30}, 2, {34, 26, 30}, {32, 28, 30}, "a sum of exactly 8 still averages"},
        {3, {30, 30, 30}, 2, {34, 26, 31}, {30, 30, 30}, "a sum above 8 leaves the pixel"},
        {3, {113, 30, 30}, 2, {114, 30, 30}, {113, 30, 30}, "a byte above 112 is not dark"},
        {4, {30, 30, 30}, 5, {31, 31, 31}, {31, 31, 31}, "row 4 looks at the row below"},
        {4, {30, 30, 30}, 3, {31, 31, 31}, {30, 30, 30}, "row 4 must not look above"},
        {2, {30, 30, 30}, 1, {31, 31, 31}, {30, 30, 30}, "rows other than 3 and 4 stay"},
        {11, {30, 30, 30}, 10, {31, 31, 31}, {31, 31, 31}, "every block of 8 rows, not only the first"},
    };
    for (const CompensationCase& c : cases) {
        // The filling of 60 is 30 away from the tested pixels, far above the limit of 4. A row
        // that wrongly looked at its other neighbour would therefore stay unchanged and fail the
        // cases that expect a move.
        std::vector<uint8_t> image(3 * 16, 60);
        std::memcpy(&image[3 * c.row], c.pixel, 3);
        std::memcpy(&image[3 * c.refRow], c.ref, 3);
        int32_t status = 1;
        // Source and destination are the same buffer here, so this is smoothing in place. The
        // status starts as 1 to show that success writes 0.
        ASSERT_EQ(jpgCompensateIJLOutput(image.data(), 1, image.data(), 24, 1, 16, 3, 3, &status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(0, std::memcmp(&image[3 * c.row], c.expected, 3)) << c.fault;
    }
}

// Covers what the one-pixel table leaves out: images shorter than a block, pixels with a fourth
// byte, and a destination with a stride of its own.
TEST(BridgeCompensation, EdgesOfTheImageAndPixelSizes)
{
    // Rows from height - 2 on are never smoothed: a 5-line image has only row 3 and not row 4... and a
    // 1-line image none at all.
    std::vector<uint8_t> one = {30, 30, 30};
    int32_t status = 1;
    ASSERT_EQ(jpgCompensateIJLOutput(one.data(), 1, one.data(), 24, 1, 1, 3, 3, &status), 0);
    EXPECT_EQ(one, (std::vector<uint8_t>{30, 30, 30}));

    std::vector<uint8_t> five(3 * 5, 60);
    // Row 3 begins at byte 9 and differs from row 2 by 1 in each colour, which would normally make
    // it 31. With 5 lines the limit is 5 - 2 = 3, so row 3 is already excluded and keeps its 30.
    five[3 * 3] = five[3 * 3 + 1] = five[3 * 3 + 2] = 30;
    five[3 * 2] = five[3 * 2 + 1] = five[3 * 2 + 2] = 31;
    ASSERT_EQ(jpgCompensateIJLOutput(five.data(), 1, five.data(), 24, 1, 5, 3, 3, &status), 0);
    EXPECT_EQ(five[9], 30) << "row 3 of a 5-line image lies past height - 3";

    // 32-bit pixels: the colour bytes move, the fourth never.
    std::vector<uint8_t> wide(4 * 8, 60);
    // The fourth bytes, 7 and 200, differ on purpose: if the smoothing copied whole 4-byte pixels,
    // byte 15 would become 7.
    const uint8_t ref[4] = {31, 29, 30, 7};
    const uint8_t px[4] = {30, 30, 30, 200};
    std::memcpy(&wide[4 * 2], ref, 4);
    std::memcpy(&wide[4 * 3], px, 4);
    ASSERT_EQ(jpgCompensateIJLOutput(wide.data(), 1, wide.data(), 32, 1, 8, 4, 4, &status), 0);
    EXPECT_EQ(wide[12], 31);
    EXPECT_EQ(wide[13], 29);
    EXPECT_EQ(wide[15], 200) << "the fourth byte is not a colour";

    // A separate destination receives every line first.
    std::vector<uint8_t> src(3 * 8, 60);
    // Only the first three bytes of ref and px are used, since these lines hold 24-bit pixels.
    std::memcpy(&src[3 * 2], ref, 3);
    std::memcpy(&src[3 * 3], px, 3);
    // Lines are 5 bytes apart but hold 3 bytes of pixel, so bytes 3 and 4 of a line are padding.
    // The fill value 0xEE makes a write there visible.
    std::vector<uint8_t> des(5 * 8, 0xEE);
    ASSERT_EQ(jpgCompensateIJLOutput(src.data(), 1, des.data(), 24, 1, 8, 3, 5, &status), 0);
    // Row 3 shows the smoothed value in the destination, and row 7, which is never smoothed, shows
    // that ordinary lines are copied too.
    EXPECT_EQ(des[5 * 3], 31);
    EXPECT_EQ(des[5 * 7], 60);
    EXPECT_EQ(des[5 * 7 + 3], 0xEE) << "bytes past a line's pixels are not written";
    EXPECT_EQ(src[9], 30) << "the source stays";
}

// Each refusal has its own pair of result and status, so both are compared.
TEST(BridgeCompensation, ArgumentsAreChecked)
{
    uint8_t b[64] = {};
    int32_t status = 0;
    // A null status pointer is itself an error here, unlike in jpgIJLMsgToResult, which accepts
    // it.
    EXPECT_EQ(jpgCompensateIJLOutput(b, 1, b, 24, 1, 1, 3, 3, nullptr), -4003);
    EXPECT_EQ(jpgCompensateIJLOutput(b, 1, b, 24, 1, 0, 3, 3, &status), 0) << "no lines: nothing to do";
    EXPECT_EQ(jpgCompensateIJLOutput(nullptr, 1, b, 24, 1, 1, 3, 3, &status), -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(jpgCompensateIJLOutput(b, 1, b, 16, 1, 1, 3, 3, &status), -4002);
    EXPECT_EQ(status, -1008);
    EXPECT_EQ(jpgCompensateIJLOutput(b, 1, b, 24, 0, 1, 3, 3, &status), -4003);
    EXPECT_EQ(status, -1007);
    // Two 24-bit pixels need 6 bytes a line. The source stride of 5 is too short while the
    // destination stride of 6 is enough, so the refusal comes from the source side.
    EXPECT_EQ(jpgCompensateIJLOutput(b, 1, b, 24, 2, 2, 5, 6, &status), -4003)
        << "a stride shorter than a line would read past the buffer";
}

// --- Encoder -------------------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    int bits;
    int seq;
    // The low four bits are the quality level and the bits above them the subsampling selector.
    // For 0x25 the level is 5, giving 20 + 80 x 5 / 15 = 46 in whole numbers, and the selector is
    // 2.
    int quality;      // quality code
    int width;
    int height;
    int pad;          // bytes beyond each line
    bridgetest::EncodeSettings ref;
};

// The reference input for a case: the case's pixels rearranged as the reference encoder takes them.
std::vector<uint8_t> ReferencePixels(const EncodeCase& c, const std::vector<uint8_t>& image, size_t stride)
{
    // The result is packed without padding between lines, whatever stride the input has. When the
    // reference takes 4 channels, the fourth byte of each pixel keeps the 0 it was created with.
    const int bytes = c.bits / 8;
    const int outBytes = c.ref.inChannels;
    std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height * outBytes);
    // Entry k is the offset within a source pixel of colour k, in the order red, green, blue. The
    // default suits sequences that begin with red.
    int pos[3] = {0, 1, 2};
    if (c.seq == 3 || c.seq == 4) {
        // Sequences 3 and 4 store blue first, so red is read from offset 2 and blue from offset 0.
        pos[0] = 2;
        pos[2] = 0;
    } else if (c.seq == 5) {
        // In sequence 5 the alpha byte comes first and the colours follow at offsets 1 to 3.
        pos[0] = 1;
        pos[1] = 2;
        pos[2] = 3;
    }
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const uint8_t* s = image.data() + y * stride + static_cast<size_t>(x) * bytes;
            uint8_t* d = out.data() + (static_cast<size_t>(y) * c.width + x) * outBytes;
            // Gray has no colour order, and the loop below would read two bytes beyond the pixel.
            if (bytes == 1) {
                d[0] = s[0];
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                d[k] = s[pos[k]];
            }
        }
    }
    return out;
}

// Each case encodes the same pixels twice, through the bridge and through libjpeg with spelled-out
// settings. The files are compared byte for byte, so headers and tables count as well as image
// data.
TEST(BridgeEncoder, OutputEqualsLibjpegWithThePlatformSettings)
{
    // quality = 20 + 80 x level / 15; selectors: 0 and 2 give 2 x 1, 3 gives 2 x 2, others none.
    const EncodeCase cases[] = {
        {"gray level 10", 8, 0, 0x0A, 64, 40, 0, {1, false, 1, 1, 73}},
        {"24 bits, selector 0 is 2x1", 24, 1, 0x0A, 57, 33, 3, {3, false, 2, 1, 73}},
        {"24 bits, selector 3 is 2x2", 24, 1, 0x3F, 64, 48, 0, {3, false, 2, 2, 100}},
        {"24 bits, selector 1 no subsampling", 24, 1, 0x10, 33, 17, 0, {3, false, 1, 1, 20}},
        {"24 bits, selector 2 is 2x1 on the platform", 24, 1, 0x25, 40, 24, 0, {3, false, 2, 1, 46}},
        {"selectors 4 to 7 mean no subsampling", 24, 1, 0x7A, 40, 24, 0, {3, false, 1, 1, 73}},
        {"sequence 0 stores untransformed RGB", 24, 0, 0x1A, 40, 24, 0, {3, true, 1, 1, 73}},
        {"24-bit BGR is read in its order", 24, 3, 0x1A, 40, 24, 0, {3, false, 1, 1, 73}},
        {"32 bits in sequence 1 as 4 channels", 32, 1, 0x1A, 40, 24, 0, {4, false, 1, 1, 73}},
        {"32 bits in sequence 2 (RGBA)", 32, 2, 0x3A, 41, 23, 4, {3, false, 2, 2, 73}},
        {"32 bits in sequence 5 (ARGB)", 32, 5, 0x0A, 40, 24, 0, {3, false, 2, 1, 73}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytes = c.bits / 8;
        const size_t stride = static_cast<size_t>(c.width) * bytes + c.pad;
        // The picture is made wider than a line with its padding and then cut to the exact size,
        // so the padding holds picture bytes too. With 57 pixels of 24 bits and a pad of 3 the
        // stride is 174; the picture is 59 pixels or 177 bytes wide, and the resize drops the
        // surplus. An encoder that read padding as pixels would give a different file.
        std::vector<uint8_t> image = bridgetest::Picture(static_cast<int>(stride / bytes) + 1, c.height, bytes, 7);
        image.resize(stride * c.height);
        const std::vector<uint8_t> refPixels = ReferencePixels(c, image, stride);
        // ReferencePixels packs its lines, so the reference stride has no pad.
        const size_t refStride = static_cast<size_t>(c.width) * c.ref.inChannels;
        const std::vector<uint8_t> expected = bridgetest::Encode(refPixels.data(), c.width, c.height, refStride, c.ref);
        ASSERT_FALSE(expected.empty());

        LibBuffer out;
        uint32_t size = 0;
        int32_t status = 1;
        // The 300 by 300 density is part of the compared bytes and has to agree with what the
        // reference encoder writes.
        ASSERT_EQ(jpgEncoderIJL(c.quality, &out.p, image.data(), c.bits, c.seq, c.width, c.height,
                                static_cast<int32_t>(stride), 300, 300, &size, &status),
                  0);
        EXPECT_EQ(status, 0);
        ASSERT_NE(out.p, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out.p, out.p + size), expected);
    }
}

// A gray image of 4096 x 2600 has 10649600 bytes, and noise at full quality barely shrinks, so the
// output passes the 8388608 bytes of 8 MiB.
TEST(BridgeEncoder, AJfifLargerThanTheEstimateGrowsItsBuffer)
{
    // Noise at quality 100 needs more than the 8 MiB that the estimate allows at most.
    const int width = 4096, height = 2600;
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    // A fixed seed makes the noise the same on each run. The top byte is taken because the low
    // bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (uint8_t& v : image) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 24);
    }
    LibBuffer out;
    uint32_t size = 0;
    int32_t status = 0;
    // Quality code 0x1F is level 15, which is quality 100, with selector 1.
    ASSERT_EQ(jpgEncoderIJL(0x1F, &out.p, image.data(), 8, 0, width, height, width, 200, 200, &size, &status), 0);
    ASSERT_GT(size, 8u << 20) << "the case must outgrow the first buffer";
    // The grown file is only checked for being decodable; equality with libjpeg is covered by the
    // test above.
    EXPECT_TRUE(bridgetest::DecodesCleanly(std::vector<uint8_t>(out.p, out.p + size)));
}

// Passing the image itself as the output asks the bridge to write the JFIF over the pixels, with
// the image's own size as the room it has.
TEST(BridgeEncoder, InPlaceOutputReplacesTheImageWhenItFits)
{
    const int width = 64, height = 64;
    std::vector<uint8_t> image = bridgetest::Picture(width, height, 3, 3);
    // The first call destroys the pixels, so the comparison encode needs a copy made before it.
    const std::vector<uint8_t> original = image;
    // This is a bare pointer and not a LibBuffer, because the memory belongs to the vector and
    // must not be freed through the library.
    uint8_t* target = image.data();
    uint32_t size = 0;
    int32_t status = 0;
    ASSERT_EQ(jpgEncoderIJL(0x1A, &target, image.data(), 24, 1, width, height, width * 3, 300, 300, &size, &status), 0);
    EXPECT_EQ(target, image.data());
    LibBuffer other;
    uint32_t otherSize = 0;
    // Encoding the untouched copy into a fresh buffer gives the bytes and the size that the
    // in-place call must have produced.
    ASSERT_EQ(jpgEncoderIJL(0x1A, &other.p, const_cast<uint8_t*>(original.data()), 24, 1, width, height, width * 3,
                            300, 300, &otherSize, &status),
              0);
    ASSERT_EQ(size, otherSize);
    EXPECT_EQ(0, std::memcmp(image.data(), other.p, size));

    // Noise does not compress into a 2-line image's own bytes.
    std::vector<uint8_t> noise(16 * 2 * 3);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>(i * 97);
    }
    uint8_t* self = noise.data();
    // The room is 16 x 2 x 3 = 96 bytes. The failure gives the same pair as platform code -28 in
    // the code map, and the size left from the earlier success must return to 0.
    EXPECT_EQ(jpgEncoderIJL(0x1F, &self, noise.data(), 24, 1, 16, 2, 48, 300, 300, &size, &status), -4001);
    EXPECT_EQ(status, -1023);
    EXPECT_EQ(size, 0u);
}

// A refused call must leave the output pointer null, so one pointer serves all rows of the table.
TEST(BridgeEncoder, ArgumentsAreChecked)
{
    // These 16384 bytes are fewer than the 65536 that the last row of the table claims, so that
    // row must be refused before its pixels are read.
    std::vector<uint8_t> image(64 * 64 * 4, 100);
    uint8_t* none = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    struct Case {
        int bits, seq, width, height, bpl;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {24, 1, 0, 8, 192, -4003, -1007, "a width of 0"},
        {24, 1, 8, 0, 192, -4003, -1007, "a height of 0"},
        {24, 1, 64, 8, 191, -4003, -1007, "a stride shorter than a line would read past it"},
        {16, 1, 8, 8, 16, -4002, -1006, "16 bits per pixel"},
        {32, 0, 8, 8, 32, -4003, -1007, "32 bits need a colour sequence"},
        {24, 5, 8, 8, 24, -4003, -1007, "3-byte pixels cannot hold ARGB"},
        {24, 6, 8, 8, 24, -4003, -1007, "no sequence 6"},
        {8, 0, 65536, 1, 65536, -4003, -1007, "no JFIF is wider than 65535: refused before the platform sees it"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jpgEncoderIJL(0x0A, &none, image.data(), c.bits, c.seq, c.width, c.height, c.bpl, 300, 300, &size,
                                &status),
                  c.result)
            << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        EXPECT_EQ(none, nullptr) << c.fault;
    }
    // A missing image has a status of its own, -1013, apart from the -1007 that bad dimensions
    // give.
    EXPECT_EQ(jpgEncoderIJL(0x0A, &none, nullptr, 8, 0, 8, 8, 8, 300, 300, &size, &status), -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(jpgEncoderIJL(0x0A, &none, image.data(), 8, 0, 8, 8, 8, 300, 300, nullptr, &status), -4003);
    uint8_t foreign[16];
    // The output pointer is neither null nor the image, the two forms the encoder accepts. Nothing
    // tells the bridge that only 16 bytes lie behind it.
    uint8_t* given = foreign;
    EXPECT_EQ(jpgEncoderIJL(0x0A, &given, image.data(), 8, 0, 8, 8, 8, 300, 300, &size, &status), -4007)
        << "a buffer of unknown size is never written";
    EXPECT_EQ(status, -1018);
}

// Each row makes every call of one kind fail. The row for Free shows that a failed release also
// counts as a failed encode, and its code -24 is mapped like a code without an entry of its own.
TEST(BridgeEncoder, PlatformFailuresAreMappedAndNothingIsHandedOut)
{
    std::vector<uint8_t> image(32 * 32 * 3, 80);
    struct Case {
        JpgIJLCall call;
        int32_t code, result, status;
    } cases[] = {
        {JpgIJLCall::Write, -1, -4004, -1015},
        {JpgIJLCall::Write, -28, -4001, -1023},
        {JpgIJLCall::Init, -5, -4005, -1011},
        {JpgIJLCall::Free, -24, -4005, -1015},
    };
    for (const Case& c : cases) {
        ScopedFault fault(c.call, 0, c.code);
        uint8_t* out = nullptr;
        // Output size and status start with values that no row expects, so the test sees that a
        // failure writes both.
        uint32_t size = 99;
        int32_t status = 0;
        EXPECT_EQ(jpgEncoderIJL(0x0A, &out, image.data(), 24, 1, 32, 32, 96, 300, 300, &size, &status), c.result)
            << c.code;
        EXPECT_EQ(status, c.status) << c.code;
        EXPECT_EQ(out, nullptr) << c.code;
        EXPECT_EQ(size, 0u) << c.code;
    }
}

// --- Decoder -------------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    int components;     // 1 or 3
    bool rgbJpeg;
    int h, v;           // luminance factors
    int width, height;
    // This is both the number of lines asked for in each call and the distance between calls.
    int strip;          // 0: whole image
    int seq;            // requested output sequence
};

// Libjpeg's decode with the smoothing, laid out in the requested sequence: the expected output.
std::vector<uint8_t> ExpectedOutput(const std::vector<uint8_t>& jpeg, const DecodeCase& c, int* outBytes)
{
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> rgb = bridgetest::Decode(jpeg, &w, &h, &ch);
    // Smoothing applies to colour that was stored transformed. Gray and RGB stored as it is pass
    // through unchanged.
    if (ch == 3 && !c.rgbJpeg) {
        bridgetest::Compensate(rgb.data(), w, h, static_cast<size_t>(w) * 3, 3);
    }
    if (ch == 1) {
        *outBytes = 1;
        return rgb;
    }
    // Sequences 2, 4 and 5 have a fourth byte in each pixel, the rest have three.
    const bool wide = c.seq == 2 || c.seq == 4 || c.seq == 5;
    *outBytes = wide ? 4 : 3;
    int pos[3] = {0, 1, 2};
    if (c.seq == 3 || c.seq == 4) {
        pos[0] = 2;
        pos[2] = 0;
    } else if (c.seq == 5) {
        pos[0] = 1;
        pos[1] = 2;
        pos[2] = 3;
    }
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * *outBytes, 0);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        for (int k = 0; k < 3; ++k) {
            // The table is used the other way round than in ReferencePixels: here it gives the
            // place in the output pixel where a colour goes. In sequence 5 red, green and blue
            // land at offsets 1, 2 and 3, and offset 0 keeps its 0.
            out[i * *outBytes + pos[k]] = rgb[i * 3 + k];
        }
    }
    return out;
}

// Compares the colour bytes (a fourth byte is not the decoder's to write).
void ExpectSamePixels(const uint8_t* got, const std::vector<uint8_t>& want, int width, int lines, int firstLine,
                      int outBytes, int seq, const char* name)
{
    // The byte left out is the first of a pixel in sequence 5 and the last in the other 4-byte
    // sequences. With 3-byte pixels it is -1 and every byte is compared.
    const int skip = outBytes == 4 ? (seq == 5 ? 0 : 3) : -1;
    int mismatches = 0;
    for (int y = 0; y < lines; ++y) {
        for (int x = 0; x < width * outBytes; ++x) {
            if (x % 4 == skip && outBytes == 4) {
                continue;
            }
            const uint8_t g = got[static_cast<size_t>(y) * width * outBytes + x];
            const uint8_t w = want[(static_cast<size_t>(firstLine) + y) * width * outBytes + x];
            // Every mismatch is counted but only the first three are printed, so a shifted image
            // does not flood the log; the total appears at the end.
            if (g != w && ++mismatches < 4) {
                ADD_FAILURE() << name << ": line " << firstLine + y << " byte " << x << ": " << int(g) << " != " << int(w);
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << name;
}

// The expected image is smoothed as a whole and the bridge is asked for strips. Both agree because
// rows 3 and 4 of a block take their references from rows 2 and 5 of the same block, and the
// strips here start at multiples of 8.
TEST(BridgeDecoder, OutputEqualsLibjpegPlusTheSmoothing)
{
    const DecodeCase cases[] = {
        {"gray whole", 1, false, 1, 1, 61, 37, 0, 0},
        {"gray strips of 16", 1, false, 1, 1, 61, 37, 16, 0},
        {"4:4:4 whole in sequence 1", 3, false, 1, 1, 48, 40, 0, 1},
        {"4:2:0 strips of 32", 3, false, 2, 2, 75, 70, 32, 1},
        {"4:2:0 strips of 16 cut an MCU row in two calls", 3, false, 2, 2, 50, 64, 16, 1},
        {"4:2:2 strips of 48", 3, false, 2, 1, 37, 100, 48, 1},
        {"sequence 0 asks for RGB", 3, false, 2, 2, 33, 33, 16, 0},
        {"untransformed RGB is not smoothed", 3, true, 1, 1, 40, 24, 0, 1},
        {"RGBA output", 3, false, 2, 2, 45, 35, 16, 2},
        {"BGR output", 3, false, 2, 2, 45, 35, 0, 3},
        {"BGRA output", 3, false, 1, 1, 45, 35, 32, 4},
        {"ARGB output", 3, false, 2, 1, 45, 35, 16, 5},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> source = bridgetest::Picture(c.width, c.height, c.components, 11);
        bridgetest::EncodeSettings s;
        s.inChannels = c.components;
        s.rgbJpeg = c.rgbJpeg;
        s.hFactor = c.h;
        s.vFactor = c.v;
        s.quality = 80;
        const std::vector<uint8_t> jpeg =
            bridgetest::Encode(source.data(), c.width, c.height, static_cast<size_t>(c.width) * c.components, s);
        int outBytes = 0;
        const std::vector<uint8_t> want = ExpectedOutput(jpeg, c, &outBytes);
        if (c.components == 3 && !c.rgbJpeg) {
            int w = 0, h = 0, ch = 0;
            const std::vector<uint8_t> plain = bridgetest::Decode(jpeg, &w, &h, &ch);
            std::vector<uint8_t> smoothed = plain;
            bridgetest::Compensate(smoothed.data(), w, h, static_cast<size_t>(w) * 3, 3);
            // If the smoothing changed nothing, a bridge that skipped it would pass, so the
            // picture has to prove itself first.
            EXPECT_NE(plain, smoothed) << "the picture must have pixels that the smoothing changes";
        }
        // An id of 0 means that no decoder is kept. The bridge writes the id, and the loop hands
        // it back unchanged so that the next strip continues with the same decoder.
        uint8_t id = 0;
        // A strip of 0 asks for the whole image, and a step of the full height then makes the loop
        // run once.
        const int step = c.strip ? c.strip : c.height;
        for (int y = 0; y < c.height; y += step) {
            // Each strip needs a new null pointer, because the decoder allocates the output of
            // each call.
            LibBuffer out;
            int32_t bits = 0, width = 0, height = 0, bpl = 0, xres = 0, yres = 0, status = 7;
            ASSERT_EQ(jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), &id, jpeg.data(), &out.p, 0, y, c.strip, c.seq,
                                    &bits, &width, &height, &bpl, &xres, &yres, &status),
                      0)
                << "line " << y;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(bits, outBytes * 8);
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
            EXPECT_EQ(bpl, c.width * outBytes);
            EXPECT_EQ(xres, c.rgbJpeg ? 0 : 300) << "untransformed RGB carries no JFIF density";
            EXPECT_EQ(yres, c.rgbJpeg ? 0 : 300);
            // The last strip may be cut off: 70 lines in strips of 32 give calls at 0, 32 and 64,
            // and the last one has 6 lines to compare.
            const int lines = std::min(step, c.height - y);
            ExpectSamePixels(out.p, want, c.width, lines, y, outBytes, c.seq, c.name);
            if (y + step < c.height) {
                EXPECT_NE(id, 0) << "the decoder stays under its id between strips";
            }
        }
        EXPECT_EQ(id, 0) << "the strip that reaches the last line releases the id";
    }
}

// Each thread keeps a decoder of its own alive over six calls, so the bridge holds several ids at
// once. If strips of one page continued with another page's decoder, their lines would differ from
// the whole decode.
TEST(BridgeDecoder, ThreadsDecodeTheirOwnPagesAtOnce)
{
    const std::vector<uint8_t> source = bridgetest::Picture(64, 96, 3, 13);
    bridgetest::EncodeSettings s;
    s.hFactor = 2;
    s.vFactor = 2;
    const std::vector<uint8_t> jpeg = bridgetest::Encode(source.data(), 64, 96, 192, s);
    // The yardstick is the bridge's own decode on one thread; its equality with libjpeg is tested
    // above.
    uint8_t wholeId = 0;
    LibBuffer whole;
    int32_t bits = 0, width = 0, height = 0, bpl = 0, xres = 0, yres = 0, status = 0;
    ASSERT_EQ(jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), &wholeId, jpeg.data(), &whole.p, 0, 0, 0, 1, &bits,
                            &width, &height, &bpl, &xres, &yres, &status),
              0);
    // The threads only count, and the one assertion runs on the main thread after the joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The captured JFIF and whole image are only read, and the threads are joined before these
        // locals go out of scope.
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                uint8_t id = 0;
                for (int y = 0; y < 96; y += 16) {
                    uint8_t* strip = nullptr;
                    int32_t b = 0, w = 0, h = 0, l = 0, xr = 0, yr = 0, st = 0;
                    // The order matters: if the decode fails, the comparison is skipped and a null
                    // strip is never read.
                    if (jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), &id, jpeg.data(), &strip, 0, y, 16, 1, &b, &w,
                                      &h, &l, &xr, &yr, &st) != 0 ||
                        std::memcmp(strip, whole.p + y * 192, 16 * 192) != 0) {
                        ++mismatches;
                    }
                    FreeMemory(strip);
                }
                if (id != 0) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches, 0);
}

// Shares one JFIF of 40 x 100 pixels with 2 x 2 subsampling. Its MCUs are 16 lines high, so the
// last MCU row holds just 4 lines of the image, and a packed output line has 120 bytes.
class BridgeDecoderStrips : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = bridgetest::Picture(40, 100, 3, 5);
        bridgetest::EncodeSettings s;
        s.hFactor = 2;
        s.vFactor = 2;
        jpeg = bridgetest::Encode(source.data(), 40, 100, 120, s);
    }
    // Decodes from the shared JFIF in sequence 1 and passes the id, the buffer and the status
    // straight through, so a test can check what the bridge did to each. A bpl of 0 leaves the
    // stride to the bridge.
    int32_t Decode(uint8_t* id, int posY, int lines, LibBuffer* out, int32_t* status, int32_t bpl = 0,
                   int32_t* outBpl = nullptr)
    {
        int32_t bits = 0, width = 0, height = 0, bytes = 0, xres = 0, yres = 0;
        const int32_t r = jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), id, jpeg.data(), &out->p, bpl, posY, lines,
                                        1, &bits, &width, &height, &bytes, &xres, &yres, status);
        if (outBpl) {
            *outBpl = bytes;
        }
        return r;
    }
    std::vector<uint8_t> source;
    std::vector<uint8_t> jpeg;
};

// One id runs through all the blocks, so each block must leave it at 0 for the next one to start a
// new decoder.
TEST_F(BridgeDecoderStrips, StripRulesAreChecked)
{
    uint8_t id = 0;
    int32_t status = 0;
    {
        LibBuffer out;
        EXPECT_EQ(Decode(&id, 0, 20, &out, &status), -4003) << "20 lines that do not reach the end";
        EXPECT_EQ(status, -1007);
        EXPECT_EQ(out.p, nullptr);
        EXPECT_EQ(id, 0);
    }
    {
        LibBuffer a, b, c;
        ASSERT_EQ(Decode(&id, 0, 32, &a, &status), 0);
        EXPECT_EQ(Decode(&id, 64, 32, &b, &status), -4003) << "a skipped strip would shift the lines";
        EXPECT_EQ(status, -1007);
        EXPECT_EQ(id, 0) << "a failed strip releases the id";
    }
    {
        LibBuffer a, b;
        ASSERT_EQ(Decode(&id, 0, 96, &a, &status), 0);
        EXPECT_EQ(Decode(&id, 96, 96, &b, &status), 0) << "the last strip may be shorter than asked";
        EXPECT_EQ(id, 0);
    }
    {
        LibBuffer out;
        EXPECT_EQ(Decode(&id, 0, 0, &out, &status), 0);
        LibBuffer late;
        uint8_t unknown = 33;
        EXPECT_EQ(Decode(&unknown, 16, 16, &late, &status), -4005) << "no decoder kept under that id";
        EXPECT_EQ(status, -1013);
    }
    {
        LibBuffer out;
        // The memory comes from the library's allocator because LibBuffer returns it with
        // FreeMemory.
        out.p = static_cast<uint8_t*>(AllocateMemory(16));
        uint8_t* given = out.p;
        EXPECT_EQ(Decode(&id, 0, 0, &out, &status), -4007) << "a buffer of unknown size is never written";
        // The refusal must leave the caller's pointer alone, since the caller still owns the
        // buffer and frees it.
        EXPECT_EQ(out.p, given);
    }
}

TEST_F(BridgeDecoderStrips, BytesPerLineAndParameterCalls)
{
    uint8_t id = 0;
    int32_t status = 0, bpl = 0;
    LibBuffer small;
    // 119 is one byte less than the 40 x 3 = 120 that a line needs.
    EXPECT_EQ(Decode(&id, 0, 0, &small, &status, 119, &bpl), -4003);
    EXPECT_EQ(status, -1007);
    LibBuffer padded;
    ASSERT_EQ(Decode(&id, 0, 0, &padded, &status, 128, &bpl), 0);
    EXPECT_EQ(bpl, 128) << "a larger stride is used";
    LibBuffer plain;
    ASSERT_EQ(Decode(&id, 0, 0, &plain, &status, 0, &bpl), 0);
    for (int y = 0; y < 100; ++y) {
        // Only the 120 pixel bytes of each line are compared; the 8 bytes of padding behind them
        // are not.
        ASSERT_EQ(0, std::memcmp(padded.p + y * 128, plain.p + y * 120, 120)) << y;
    }

    // A parameters-only call keeps the decoder for strips that follow without the JFIF.
    int32_t bits = 0, width = 0, height = 0, bytes = 0, xres = 0, yres = 0;
    // A null output address is what makes this a call for the parameters alone.
    ASSERT_EQ(jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), &id, jpeg.data(), nullptr, 0, 0, 0, 1, &bits, &width,
                            &height, &bytes, &xres, &yres, &status),
              0);
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 100);
    ASSERT_NE(id, 0);
    LibBuffer first;
    // Length 0 and a null JFIF are accepted because the id names a decoder that has already read
    // the headers.
    ASSERT_EQ(jpgDecoderIJL(0, &id, nullptr, &first.p, 0, 0, 64, 1, &bits, &width, &height, &bytes, &xres, &yres,
                            &status),
              0);
    EXPECT_EQ(0, std::memcmp(first.p, plain.p, 64 * 120));
    jpgReset(&id, 0);
    EXPECT_EQ(id, 0);

    // At or past the last line nothing is decoded.
    LibBuffer none;
    ASSERT_EQ(jpgDecoderIJL(static_cast<uint32_t>(jpeg.size()), &id, jpeg.data(), nullptr, 0, 0, 0, 1, &bits, &width,
                            &height, &bytes, &xres, &yres, &status),
              0);
    EXPECT_EQ(Decode(&id, 200, 16, &none, &status), 0);
    EXPECT_EQ(none.p, nullptr);
    jpgReset(&id, 0);
}

// Where the damage lies decides the outcome: at the first MCU of the image the decode fails, later
// it succeeds and reports the damage only in the status.
TEST_F(BridgeDecoderStrips, DamagedDataAfterTheFirstMcuIsToleratedWithEveryLineWritten)
{
    // A stray marker two thirds into the entropy data: the MCUs from there on are damaged.
    std::vector<uint8_t> cut = jpeg;
    // In entropy data a byte FF that belongs to the data is followed by 00, so FF D3 is read as a
    // restart marker in the wrong place.
    cut[cut.size() * 2 / 3] = 0xFF;
    cut[cut.size() * 2 / 3 + 1] = 0xD3;
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> want = bridgetest::Decode(cut, &w, &h, &ch);
    // Libjpeg must deliver all 100 lines in spite of the damage, or there would be nothing to
    // compare the later strips with.
    ASSERT_EQ(want.size(), 40u * 100 * 3);
    bridgetest::Compensate(want.data(), w, h, 120, 3);
    uint8_t id = 0;
    int32_t status = 0;
    bool damaged = false;
    for (int y = 0; y < 100; y += 32) {
        LibBuffer out;
        int32_t bits = 0, width = 0, height = 0, bytes = 0, xres = 0, yres = 0;
        ASSERT_EQ(jpgDecoderIJL(static_cast<uint32_t>(cut.size()), &id, cut.data(), &out.p, 0, y, 32, 1, &bits, &width,
                                &height, &bytes, &xres, &yres, &status),
                  0)
            << y;
        // Strips before the damage may report a good status, so it is enough that one of them
        // reports -1007.
        damaged = damaged || status == -1007;
        // Every line of every strip is written, as libjpeg decodes the damaged data.
        ExpectSamePixels(out.p, want, 40, std::min(32, 100 - y), y, 3, 1, "damaged strip");
    }
    EXPECT_TRUE(damaged);
    EXPECT_EQ(id, 0);

    // Whole-image decode of the same data.
    LibBuffer whole;
    int32_t bits = 0, width = 0, height = 0, bytes = 0, xres = 0, yres = 0;
    EXPECT_EQ(jpgDecoderIJL(static_cast<uint32_t>(cut.size()), &id, cut.data(), &whole.p, 0, 0, 0, 1, &bits, &width,
                            &height, &bytes, &xres, &yres, &status),
              0);
    EXPECT_EQ(status, -1007);

    // A marker right behind the scan header damages the first MCU of the image: a failure.
    std::vector<uint8_t> broken = jpeg;
    size_t sos = 0;
    for (size_t i = 2; i + 1 < broken.size(); ++i) {
        if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
            // The two bytes behind FF DA are the segment length, high byte first, and they count
            // themselves. With a length of 00 0C the entropy data starts at i + 2 + 12.
            sos = i + 2 + (broken[i + 2] << 8 | broken[i + 3]);
            break;
        }
    }
    ASSERT_GT(sos, 0u);
    // Overwriting the first two entropy bytes means that not even one MCU can be decoded before
    // the marker.
    broken[sos] = 0xFF;
    broken[sos + 1] = 0xD5;
    LibBuffer first;
    EXPECT_EQ(jpgDecoderIJL(static_cast<uint32_t>(broken.size()), &id, broken.data(), &first.p, 0, 0, 32, 1, &bits,
                            &width, &height, &bytes, &xres, &yres, &status),
              -4003);
    EXPECT_EQ(status, -1007);
    EXPECT_EQ(first.p, nullptr);
    EXPECT_EQ(id, 0);
}

TEST_F(BridgeDecoderStrips, PlatformFailuresInAStripAreMapped)
{
    struct Case {
        // Only this one Read is replaced and the calls after it run normally, so the tolerated
        // case can still finish its strip.
        int nth;          // failing Read call: 1 reads the parameters, 2 the first MCU
        int32_t code;
        int32_t result, status;
        const char* fault;
    } cases[] = {
        {2, -21, -4003, -1007, "damage at the first MCU of the image fails"},
        {4, -21, 0, -1007, "damage at a later MCU is tolerated"},
        {4, -1, -4004, -1015, "an exception reaches the caller as -4004"},
        {1, -13, -4003, -1007, "the header read fails"},
    };
    for (const Case& c : cases) {
        uint8_t id = 0;
        int32_t status = 0;
        LibBuffer out;
        // Constructing the fault also restarts the count, so Read number 1 is the first one of the
        // Decode call below.
        ScopedFault fault(JpgIJLCall::Read, c.nth, c.code);
        EXPECT_EQ(Decode(&id, 0, 32, &out, &status), c.result) << c.fault;
        EXPECT_EQ(status, c.status) << c.fault;
        // The tolerated row is left out here, because it rightly keeps both its buffer and its id.
        if (c.result != 0) {
            EXPECT_EQ(id, 0) << c.fault;
            EXPECT_EQ(out.p, nullptr) << c.fault;
        }
        // In the tolerated case 32 of 100 lines are done and the decoder is still kept, so it is
        // released before the next row.
        jpgReset(&id, 0);
    }
}

}  // namespace
