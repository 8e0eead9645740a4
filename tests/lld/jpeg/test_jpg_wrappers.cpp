// Own-codec wrappers (ids, encoder, strip decoder, JFIF parameter reader) against libjpeg-turbo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"
#include "tests/lld/jpeg/test_jpg_own_crop_util.h"

namespace {

using owncrop::Bytes;
using owncrop::Image;

// The hook receives an id and no context pointer, so its calls are recorded in a global that the
// fixture clears.
std::vector<int32_t> g_bridgeResets;

void RecordBridgeReset(int32_t id) { g_bridgeResets.push_back(id); }

// Ids are process-wide state, so a test starts and ends with the own codec's ids released. That is
// what lets the tests predict which id comes next.
class JpgIds : public ::testing::Test {
protected:
    void SetUp() override
    {
        // -1 stands for all ids. The function takes a pointer, hence the local variable.
        int32_t all = -1;
        LWJPGResetJpeg(&all);
        g_bridgeResets.clear();
        jpgSetBridgeReset(RecordBridgeReset);
    }
    void TearDown() override
    {
        // The hook is removed so that tests outside this fixture do not add to the record.
        jpgSetBridgeReset(nullptr);
        int32_t all = -1;
        LWJPGResetJpeg(&all);
    }
};

TEST_F(JpgIds, ResetReachesBothBackEnds)
{
    uint8_t id = 0;
    int32_t status = 1;
    ASSERT_EQ(jpgAssign(&id, &status), JPG_OK);
    ASSERT_EQ(status, JPG_STATUS_NONE);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kJPGMaxImageId);
    // jpgAssign may reset ids itself, so the record is emptied to hold just what jpgReset does.
    g_bridgeResets.clear();

    // Copied because jpgReset sets the byte to 0, and the old value is needed for the comparisons.
    const uint8_t held = id;
    EXPECT_EQ(jpgReset(&id, 0), JPG_OK);
    EXPECT_EQ(id, 0) << "the byte is cleared";
    EXPECT_EQ(g_bridgeResets, std::vector<int32_t>{held}) << "the bridge resets the same id";
    int32_t fresh = 0;
    // Assignment hands out the lowest free id. Getting the held one again proves that the own
    // codec released it and not just the bridge.
    ASSERT_EQ(jpgAssignImageId(&fresh), JPGMsg_Ok);
    EXPECT_EQ(fresh, held) << "the own codec freed the id";
    LWJPGResetJpeg(&fresh);

    g_bridgeResets.clear();
    EXPECT_EQ(jpgReset(nullptr, 0), JPG_OK);
    EXPECT_TRUE(g_bridgeResets.empty()) << "a null byte without the all flag does nothing";

    uint8_t a = 0, b = 0;
    ASSERT_EQ(jpgAssign(&a, &status), JPG_OK);
    ASSERT_EQ(jpgAssign(&b, &status), JPG_OK);
    EXPECT_NE(a, b);
    g_bridgeResets.clear();
    // Two ids are in use here and neither is passed in, so the all flag alone has to release them.
    EXPECT_EQ(jpgReset(nullptr, 1), JPG_OK);
    EXPECT_EQ(g_bridgeResets, std::vector<int32_t>{-1}) << "all ids of the bridge";
    ASSERT_EQ(jpgAssignImageId(&fresh), JPGMsg_Ok);
    EXPECT_EQ(fresh, 1) << "every own-codec id is free again";
    LWJPGResetJpeg(&fresh);

    // This 7 was not assigned in the test. With the all flag its value is not used for the reset,
    // but the byte is still cleared.
    uint8_t c = 7;
    g_bridgeResets.clear();
    EXPECT_EQ(jpgReset(&c, 1), JPG_OK);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(g_bridgeResets, std::vector<int32_t>{-1}) << "the all flag wins over the byte";
}

TEST_F(JpgIds, AssignResetsTheOldIdFirst)
{
    uint8_t id = 0;
    int32_t status = 0;
    ASSERT_EQ(jpgAssign(&id, &status), JPG_OK);
    const uint8_t first = id;
    g_bridgeResets.clear();
    // The byte still holds an id at this call. If it were not released first, it would stay taken
    // and the second assignment would return a different one.
    ASSERT_EQ(jpgAssign(&id, &status), JPG_OK);
    EXPECT_EQ(g_bridgeResets, std::vector<int32_t>{first}) << "the held id goes back first";
    EXPECT_EQ(id, first) << "so the lowest free id is the same one";
    jpgReset(&id, 0);
}

TEST_F(JpgIds, AssignArgumentsAndExhaustion)
{
    uint8_t id = 0;
    EXPECT_EQ(jpgAssign(&id, nullptr), JPG_ERR_BAD_VALUE) << "no status pointer";
    EXPECT_EQ(id, 0);
    int32_t status = 5;
    // The status is still written without an id pointer: it goes from 5 to JPG_STATUS_NONE.
    EXPECT_EQ(jpgAssign(nullptr, &status), JPG_OK) << "no id pointer: nothing assigned, no failure";
    EXPECT_EQ(status, JPG_STATUS_NONE);

    // One byte for each id the codec has, so the loop uses up the whole supply and the next
    // request must fail.
    uint8_t ids[kJPGMaxImageId] = {};
    for (uint8_t& i : ids) {
        ASSERT_EQ(jpgAssign(&i, &status), JPG_OK);
    }
    uint8_t extra = 0;
    EXPECT_EQ(jpgAssign(&extra, &status), JPG_ERR_GENERAL) << "no free id (-8) is a general failure";
    EXPECT_EQ(status, JPG_STATUS_BAD_VALUE);
    EXPECT_EQ(extra, 0);
    for (uint8_t& i : ids) {
        jpgReset(&i, 0);
    }
}

// ---- jpgEncoder ----

struct EncodeCall {
    // The high half of the byte selects the sampling and the low half the quality level from 0 to
    // 15, so 0x1F is selector 1 at the highest level. The defaults below form a valid call, 32
    // pixels of 3 bytes giving the stride of 96, and a case changes one part of it.
    uint8_t quality = 0x1F;
    const uint8_t* image = nullptr;
    bool outPointer = true;
    bool outPreset = false;
    int bits = 24, seq = 1, width = 32, height = 16, stride = 96;
    bool sizePointer = true, statusPointer = true;
};

// The flags replace the output pointers by null, while the caller keeps its own variables to
// inspect afterwards.
int32_t CallEncoder(const EncodeCall& c, int32_t* status, uint32_t* size, uint8_t** out)
{
    return jpgEncoder(c.quality, 0, c.image, c.outPointer ? out : nullptr, c.bits, c.seq, c.width, c.height, c.stride,
                      300, 300, c.sizePointer ? size : nullptr, c.statusPointer ? status : nullptr);
}

TEST(JpgEncoder, RefusesBadArguments)
{
    // The image has 4 bytes per pixel although the default call says 24 bits, so its 16 lines of
    // 128 bytes are more than the 96 per line the call describes.
    const Image img = owncrop::MakeImage(32, 16, 4, 2, 1);
    uint8_t preset = 0;
    struct Case {
        const char* catches;
        EncodeCall call;
        int32_t result, status;
    };
    // Starts from the valid call and applies a single change, so the expected code can be traced
    // to that change.
    auto with = [&](auto change) {
        EncodeCall c;
        c.image = img.data.data();
        change(c);
        return c;
    };
    const Case cases[] = {
        {"selector 4 is no sampling of the own codec", with([](EncodeCall& c) { c.quality = 0x4A; }), JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"a channel sequence above 5", with([](EncodeCall& c) { c.seq = 6; }), JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE},
        {"a negative channel sequence", with([](EncodeCall& c) { c.seq = -1; }), JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_MODE},
        {"no image", with([](EncodeCall& c) { c.image = nullptr; }), JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER},
        {"no output pointer", with([](EncodeCall& c) { c.outPointer = false; }), JPG_ERR_BAD_VALUE,
         JPG_STATUS_NULL_POINTER},
        {"an output buffer of unknown size", with([](EncodeCall& c) { c.outPreset = true; }), JPG_ERR_ILLEGAL_BUFFER,
         JPG_STATUS_ILLEGAL_INPUT},
        {"width 0", with([](EncodeCall& c) { c.width = 0; }), JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"height 0", with([](EncodeCall& c) { c.height = 0; }), JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a stride shorter than the line", with([](EncodeCall& c) { c.stride = 95; }), JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"more lines than libjpeg reads", with([](EncodeCall& c) { c.height = 65501; }), JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"a width above the frame limit", with([](EncodeCall& c) { c.width = 65536; }), JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"16 bits per pixel", with([](EncodeCall& c) { c.bits = 16; }), JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE},
        {"3-byte pixels with a 4-byte sequence", with([](EncodeCall& c) { c.seq = 2; }), JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        // Preset to 77, since a refused call has to set the size to 0 and not leave an old value.
        uint32_t size = 77;
        // A pointer that is already set means a buffer from the caller, whose size the encoder has
        // no argument for. It is refused and the pointer must come back unchanged.
        uint8_t* out = c.call.outPreset ? &preset : nullptr;
        EXPECT_EQ(CallEncoder(c.call, &status, &size, &out), c.result) << c.catches;
        EXPECT_EQ(status, c.status) << c.catches;
        EXPECT_EQ(size, 0u) << c.catches;
        EXPECT_EQ(out, c.call.outPreset ? &preset : nullptr) << c.catches << ": nothing handed out";
    }
    int32_t status = 0;
    uint32_t size = 0;
    uint8_t* out = nullptr;
    EncodeCall c = with([](EncodeCall&) {});
    // These two calls stand outside the table because the loop checks status and size after a
    // call, which needs both pointers.
    c.statusPointer = false;
    EXPECT_EQ(CallEncoder(c, &status, &size, &out), JPG_ERR_BAD_VALUE) << "no status pointer";
    c.statusPointer = true;
    c.sizePointer = false;
    EXPECT_EQ(CallEncoder(c, &status, &size, &out), JPG_ERR_BAD_VALUE) << "no size pointer";
    EXPECT_EQ(out, nullptr);
}

// Quantisation tables (DQT segments) of a JFIF, in file order.
Bytes QuantSegments(const Bytes& jfif)
{
    Bytes dqt;
    // The walk starts behind SOI and moves from marker to marker. It must stop at SOS, since the
    // entropy data behind it has no segment lengths to follow.
    for (size_t i = 2; i + 4 <= jfif.size() && jfif[i] == 0xFF && jfif[i + 1] != 0xDA;) {
        const size_t len = static_cast<size_t>(jfif[i + 2]) << 8 | jfif[i + 3];
        if (jfif[i + 1] == 0xDB) {
            // The segment is copied with its marker: a length field of 67 means 2 + 67 = 69 bytes.
            dqt.insert(dqt.end(), jfif.begin() + static_cast<std::ptrdiff_t>(i),
                       jfif.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        }
        i += 2 + len;
    }
    return dqt;
}

// A JFIF of the codec itself at the given sampling code and codec quality.
Bytes CodecJfif(const Image& img, int sampling, int quality)
{
    // The id ties the calls together: the encoder sets the parameters, writing the image
    // compresses it and reports the size, and reading copies the file out. The order is fixed
    // because the buffer can be sized only after the second step.
    int32_t id = 0;
    EXPECT_EQ(LWJPGJpegEncoder(&id, 0, sampling, quality, img.bytes * 8, img.seq, img.width, img.height, 300, 300),
              JPGMsg_Ok);
    uint32_t size = 0;
    EXPECT_EQ(LWJPGWriteImage(&id, &size, img.data.data(), img.stride), JPGMsg_Ok);
    Bytes jfif(size);
    EXPECT_EQ(LWJPGReadJFIF(&id, jfif.data(), size), JPGMsg_Ok);
    return jfif;
}

TEST(JpgEncoder, QualityCodeTenIsSamplingThirtyTwoAtSeventyTwo)
{
    const Image img = owncrop::MakeImage(48, 32, 3, 1, 2);
    // Code 10 is 0x0A, selector 0 and level 10. The level maps to codec quality 20 + 78 x 10 / 15
    // = 72.
    const Bytes jfif = owncrop::Encode(img, 10);
    ASSERT_FALSE(jfif.empty());
    jpgtest::TurboCoefficients coef;
    ASSERT_TRUE(jpgtest::TurboReadCoefficients(jfif, &coef));
    EXPECT_EQ(coef.hFactor[0], 2) << "sampling code 32 doubles the luminance across";
    EXPECT_EQ(coef.vFactor[0], 1);
    // The quantisation tables follow from the quality, so equal DQT segments show that both paths
    // used the same one.
    EXPECT_EQ(QuantSegments(jfif), QuantSegments(CodecJfif(img, 32, 72))) << "codec quality 20 + 78 x 10 / 15";
    // The highest level, 20 + 78 = 98.
    EXPECT_EQ(QuantSegments(owncrop::Encode(img, 0x1F)), QuantSegments(CodecJfif(img, 0, 98)));
}

// Describes a source layout by bytes per pixel and channel sequence, together with the quality
// code; the name becomes part of the test name.
struct RoundTrip {
    const char* name;
    int bytes, seq;
    uint8_t quality;
};

class JpgEncoderRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The encoder reads each layout's colour bytes where the sequence puts them; libjpeg-turbo reads its
// JFIF back close to the source, and the own strip decoder reads it as libjpeg-turbo does.
TEST_P(JpgEncoderRoundTrip, TurboReadsTheSource)
{
    const RoundTrip& p = GetParam();
    // 70 x 45 is no multiple of 8 in either direction, so the blocks at the right and bottom edges
    // are partly filled.
    const Image src = owncrop::MakeImage(70, 45, p.bytes, p.seq, 11, 6);
    const Bytes jfif = owncrop::Encode(src, p.quality, 300, 150);
    ASSERT_FALSE(jfif.empty());
    const Image ref = owncrop::TurboDecode(jfif);
    ASSERT_EQ(ref.bytes, p.bytes == 1 ? 1 : 3);
    const owncrop::Difference d = owncrop::Compare(src, ref);
    // The sizes must agree before the mean difference says anything.
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_LT(d.mean, 16.0) << "close to the source";
    // The colour bytes of every layout are read where its sequence puts them: the JFIF decodes as
    // that of the same pixels given as RGB.
    const Image rgb = owncrop::TurboDecode(owncrop::Encode(owncrop::AsRgb(src), p.quality, 300, 150));
    // An exact match is possible here, unlike against the source: equal pixels at equal quality
    // give the same file, so a single swapped channel would show up.
    EXPECT_EQ(owncrop::Compare(ref, rgb).worst, 0);

    int32_t bits = 0, w = 0, h = 0, x = 0, y = 0, status = 0;
    ASSERT_EQ(jpgGetJFIFImageInfo(static_cast<uint32_t>(jfif.size()), jfif.data(), &bits, &w, &h, &x, &y, nullptr,
                                  nullptr, nullptr, &status),
              JPG_OK);
    EXPECT_EQ(bits, p.bytes == 1 ? 8 : 24);
    EXPECT_EQ(w, 70);
    EXPECT_EQ(h, 45);
    // The two densities differ, 300 and 150, so values swapped on the way would be noticed.
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 150);

    uint8_t id = 0;
    uint8_t* out = nullptr;
    int32_t bpl = 0;
    ASSERT_EQ(jpgDecoder(jfif.data(), &id, &out, static_cast<uint32_t>(jfif.size()), 0, 0, p.seq, &bits, &w, &h, &bpl,
                         &x, &y, &status),
              JPG_OK);
    // The buffer now belongs to the caller, so it is handed to a holder before the checks that
    // follow.
    owncrop::LibBuffer own;
    own.p = out;
    const int outBytes = bits / 8;
    // The layout to read the result with depends on the output and not on the source. The 4-byte
    // source with sequence 1 comes back as 24-bit RGB; sequence 3 is BGR, a 4-byte result keeps
    // its sequence, and gray is 0.
    const Image decoded = owncrop::RawImage(out, w, h, bpl, outBytes, p.bytes == 1 ? 0 : (outBytes == 4 ? p.seq : (p.seq == 3 ? 3 : 1)));
    // Two decoders may round differently, so a difference of 1 per value is accepted.
    EXPECT_LE(owncrop::Compare(decoded, ref).worst, 1);
    EXPECT_EQ(id, 0) << "the whole image releases the id";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpgEncoderRoundTrip,
    ::testing::Values(RoundTrip{"Gray", 1, 0, 0x1F}, RoundTrip{"Rgb", 3, 1, 0x1F}, RoundTrip{"Bgr", 3, 3, 0x1F},
                      RoundTrip{"Rgba", 4, 2, 0x1F}, RoundTrip{"Bgra", 4, 4, 0x1F}, RoundTrip{"Argb", 4, 5, 0x1F},
                      RoundTrip{"FourByteRgb", 4, 1, 0x1F}, RoundTrip{"Argb420", 4, 5, 0x3F},
                      RoundTrip{"Gray422", 1, 0, 0x0F}),
    [](const auto& info) { return std::string(info.param.name); });

// Six tasks encode the same picture ten times each. If two of them shared an id, their parameters
// or data would mix and a result would differ from the one made beforehand on a single thread.
TEST(JpgEncoder, ConcurrentEncodesUseTheirOwnIds)
{
    const Image img = owncrop::MakeImage(64, 64, 3, 1, 5);
    const Bytes expected = owncrop::Encode(img, 0x1A);
    std::vector<std::future<Bytes>> runs;
    for (int t = 0; t < 6; ++t) {
        // The image is captured by reference and just read. It outlives the tasks even when an
        // assertion leaves early, because the futures of std::async wait for their tasks on
        // destruction and are destroyed before the image.
        runs.push_back(std::async(std::launch::async, [&img] {
            Bytes last;
            for (int i = 0; i < 10; ++i) {
                last = owncrop::Encode(img, 0x1A);
            }
            return last;
        }));
    }
    for (auto& r : runs) {
        // get() would block without limit, so the wait with a timeout comes first and turns a
        // blocked encoder into a message.
        ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "an encoder hangs";
        EXPECT_EQ(r.get(), expected);
    }
}

// ---- jpgDecoder ----

struct DecodeOut {
    // The flag allocated records that the decoder handed out a buffer, which an empty data vector
    // could not tell apart from a buffer without lines.
    int32_t result = 0, status = 0, bits = 0, width = 0, height = 0, bpl = 0, xRes = 0, yRes = 0;
    Bytes data;
    bool allocated = false;
};

DecodeOut Decode(const Bytes& jfif, uint8_t* id, int posY, int lines, int seq)
{
    DecodeOut d;
    uint8_t* out = nullptr;
    d.result = jpgDecoder(jfif.data(), id, &out, static_cast<uint32_t>(jfif.size()), posY, lines, seq, &d.bits,
                          &d.width, &d.height, &d.bpl, &d.xRes, &d.yRes, &d.status);
    if (out) {
        d.allocated = true;
        const int decoded = lines == 0 || lines >= d.height ? d.height : std::min(lines, d.height - posY);
        // Copied before the release, so callers can compare the pixels after the library's buffer
        // is gone.
        d.data.assign(out, out + static_cast<size_t>(decoded) * d.bpl);
    }
    FreeMemory(out);
    return d;
}

TEST(JpgDecoder, StripsOfAHundredLineImage)
{
    const Image img = owncrop::MakeImage(40, 100, 3, 1, 3);
    // 0x3C selects the sampling with 16-line MCUs, so a strip has to be a multiple of 16 lines
    // unless it reaches the end of the image.
    const Bytes jfif = owncrop::Encode(img, 0x3C);
    uint8_t id = 0;
    DecodeOut d = Decode(jfif, &id, 0, 20, 1);
    EXPECT_EQ(d.result, JPG_ERR_BAD_VALUE) << "20 lines that do not reach the end";
    EXPECT_EQ(d.status, JPG_STATUS_BAD_VALUE);
    EXPECT_FALSE(d.allocated);
    EXPECT_EQ(id, 0);

    const DecodeOut whole = Decode(jfif, &id, 0, 0, 1);
    ASSERT_EQ(whole.result, JPG_OK);
    EXPECT_EQ(id, 0);

    // 96 lines are six MCU rows. The image is not finished, so the decoder keeps its state under
    // the id and the next call has to pass the same one.
    const DecodeOut first = Decode(jfif, &id, 0, 96, 1);
    ASSERT_EQ(first.result, JPG_OK);
    EXPECT_GE(id, 1) << "the id is kept for the next strip";
    // 4 is no multiple of 16 but is allowed, because 96 + 4 is the full height.
    const DecodeOut last = Decode(jfif, &id, 96, 4, 1);
    ASSERT_EQ(last.result, JPG_OK);
    EXPECT_EQ(id, 0) << "the strip that reaches the end releases the id";
    Bytes joined = first.data;
    joined.insert(joined.end(), last.data.begin(), last.data.end());
    EXPECT_EQ(joined, whole.data) << "strips give the lines of the whole image";

    const DecodeOut second = Decode(jfif, &id, 0, 48, 1);
    ASSERT_EQ(second.result, JPG_OK);
    const DecodeOut clipped = Decode(jfif, &id, 48, 80, 1);
    ASSERT_EQ(clipped.result, JPG_OK) << "a strip past the end is clipped to the height";
    EXPECT_EQ(clipped.data.size(), static_cast<size_t>(52) * whole.bpl);
    EXPECT_EQ(id, 0);
}

TEST(JpgDecoder, LinesAtOrPastTheEndDecodeNothing)
{
    const Image img = owncrop::MakeImage(40, 100, 1, 0, 3);
    const Bytes jfif = owncrop::Encode(img, 0x1A);
    uint8_t id = 0;
    // 64 of 100 lines leave the image unfinished, so an id is held for the calls below.
    ASSERT_EQ(Decode(jfif, &id, 0, 64, 0).result, JPG_OK);
    const uint8_t held = id;
    const DecodeOut d = Decode(jfif, &id, 200, 16, 0);
    EXPECT_EQ(d.result, JPG_OK);
    EXPECT_FALSE(d.allocated);
    EXPECT_EQ(d.height, 100);
    EXPECT_EQ(id, held);
    jpgReset(&id, 0);
    const DecodeOut gone = Decode(jfif, &id, 64, 36, 0);
    EXPECT_EQ(gone.result, JPG_ERR_FAILED) << "a later strip without its id";
    EXPECT_EQ(gone.status, JPG_STATUS_FAILED);
}

// The requested sequence decides the pixel size: 2, 4 and 5 give 32 bits, the other values tried
// here 24. A gray file stays at 8 bits whatever is asked for.
TEST(JpgDecoder, OutputFormatFollowsTheRequestedSequence)
{
    const Image img = owncrop::MakeImage(21, 9, 3, 1, 4);
    const Bytes colour = owncrop::Encode(img, 0x1F);
    const Bytes gray = owncrop::Encode(owncrop::MakeImage(21, 9, 1, 0, 4), 0x1F);
    struct Case {
        const char* catches;
        bool gray;
        int seq, bits, outSeq;
    };
    const Case cases[] = {
        {"sequence 0 is RGB", false, 0, 24, 1},   {"sequence 1 is RGB", false, 1, 24, 1},
        {"sequence 2 is RGBA", false, 2, 32, 2},  {"sequence 3 is BGR", false, 3, 24, 3},
        {"sequence 4 is BGRA", false, 4, 32, 4},  {"sequence 5 is ARGB", false, 5, 32, 5},
        {"an unknown sequence is RGB", false, 9, 24, 1}, {"gray ignores the sequence", true, 2, 8, 0},
    };
    // One variable serves the whole loop, since decoding a whole image leaves no id behind.
    uint8_t id = 0;
    const DecodeOut rgb = Decode(colour, &id, 0, 0, 1);
    const Image ref = owncrop::RawImage(rgb.data.data(), 21, 9, rgb.bpl, 3, 1);
    for (const Case& c : cases) {
        const DecodeOut d = Decode(c.gray ? gray : colour, &id, 0, 0, c.seq);
        ASSERT_EQ(d.result, JPG_OK) << c.catches;
        EXPECT_EQ(d.bits, c.bits) << c.catches;
        // Lines are packed without padding: 21 pixels take 63 bytes at 24 bits, 84 at 32 and 21 at
        // 8.
        EXPECT_EQ(d.bpl, (c.bits * 21 + 7) / 8) << c.catches;
        if (c.gray) {
            continue;
        }
        const Image out = owncrop::RawImage(d.data.data(), 21, 9, d.bpl, c.bits / 8, c.outSeq);
        // The colours must match the RGB result exactly, as the sequence changes just the place of
        // the bytes.
        EXPECT_EQ(owncrop::Compare(out, ref).worst, 0) << c.catches;
        if (c.bits == 32) {
            // In ARGB the extra byte comes first, in RGBA and BGRA last.
            const int fourth = c.outSeq == 5 ? 0 : 3;
            for (int x = 0; x < 21; ++x) {
                EXPECT_EQ(out.Line(8)[x * 4 + fourth], 0) << c.catches << ": the fourth byte is defined";
            }
        }
    }
}

TEST(JpgDecoder, RefusesBadArguments)
{
    const Bytes jfif = owncrop::Encode(owncrop::MakeImage(16, 16, 1, 0, 1), 0x1A);
    int32_t v[7] = {};
    int32_t status = 0;
    uint8_t id = 0;
    uint8_t* out = nullptr;
    // Leaves open the arguments that the cases vary; the sequence is fixed at 1 and the remaining
    // outputs go into v.
    auto call = [&](const uint8_t* p, uint8_t* idp, uint8_t** o, uint32_t size, int posY, int lines, int32_t* bits,
                    int32_t* st) {
        return jpgDecoder(p, idp, o, size, posY, lines, 1, bits, &v[1], &v[2], &v[3], &v[4], &v[5], st);
    };
    const uint32_t size = static_cast<uint32_t>(jfif.size());
    EXPECT_EQ(call(jfif.data(), &id, &out, size, 0, 0, &v[0], nullptr), JPG_ERR_BAD_VALUE) << "no status pointer";
    struct Case {
        const char* catches;
        int32_t result, status;
        int32_t got;
    };
    uint8_t preset = 0;
    // Points at a real byte, so the decoder sees an output pointer that is already set.
    uint8_t* presetOut = &preset;
    // The calls run while this array is being filled, in the order written, and share one status
    // variable. Afterwards it holds the status of the last call alone, so the loop compares just
    // the return values.
    const Case cases[] = {
        {"no id pointer", JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER,
         call(jfif.data(), nullptr, &out, size, 0, 0, &v[0], &status)},
        {"no JFIF", JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER, call(nullptr, &id, &out, size, 0, 0, &v[0], &status)},
        {"no output pointer", JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER,
         call(jfif.data(), &id, nullptr, size, 0, 0, &v[0], &status)},
        {"no bits pointer", JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER,
         call(jfif.data(), &id, &out, size, 0, 0, nullptr, &status)},
        {"an output buffer of unknown size", JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT,
         call(jfif.data(), &id, &presetOut, size, 0, 0, &v[0], &status)},
        {"size 0", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE, call(jfif.data(), &id, &out, 0, 0, 0, &v[0], &status)},
        {"a negative first line", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE,
         call(jfif.data(), &id, &out, size, -1, 0, &v[0], &status)},
        {"negative lines", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE,
         call(jfif.data(), &id, &out, size, 0, -16, &v[0], &status)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.result) << c.catches;
    }
    // Each call's status, checked again one by one.
    EXPECT_EQ(call(nullptr, &id, &out, size, 0, 0, &v[0], &status), JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER);
    EXPECT_EQ(call(jfif.data(), &id, &presetOut, size, 0, 0, &v[0], &status), JPG_ERR_ILLEGAL_BUFFER);
    EXPECT_EQ(status, JPG_STATUS_ILLEGAL_INPUT);
    // The refused pointer comes back as it was, neither cleared nor replaced.
    EXPECT_EQ(presetOut, &preset);
    EXPECT_EQ(call(jfif.data(), &id, &out, size, 0, -16, &v[0], &status), JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_BAD_VALUE);
    EXPECT_EQ(out, nullptr);
}

// A copy of a JFIF with bytes of its entropy data overwritten from the given offset behind the SOS.
Bytes DamageEntropy(const Bytes& jfif, size_t offset, std::initializer_list<uint8_t> bytes)
{
    Bytes d = jfif;
    size_t sos = 2;
    // Follows the segment lengths from behind SOI to SOS; the size check keeps the length bytes
    // inside the data.
    while (sos + 4 <= d.size() && !(d[sos] == 0xFF && d[sos + 1] == 0xDA)) {
        sos += 2 + (static_cast<size_t>(d[sos + 2]) << 8 | d[sos + 3]);
    }
    // Skips the scan header as well, so offset 0 is the first entropy byte.
    size_t at = sos + 2 + (static_cast<size_t>(d[sos + 2]) << 8 | d[sos + 3]) + offset;
    for (uint8_t b : bytes) {
        // The last two bytes are the EOI marker and stay as they are; damage that would reach them
        // is dropped.
        if (at < d.size() - 2) {
            d[at++] = b;
        }
    }
    return d;
}

TEST(JpgDecoder, DamagedInputGivesCodes)
{
    const Image img = owncrop::MakeImage(64, 64, 3, 1, 9);
    const Bytes jfif = owncrop::Encode(img, 0x1C);
    // With failure set the decoder must return an error. Without it, an error or a partly decoded
    // image flagged by the status is accepted, since some entropy data can still be read.
    struct Case {
        const char* catches;
        Bytes data;
        bool failure;
    };
    Bytes truncated(jfif.begin(), jfif.begin() + static_cast<std::ptrdiff_t>(jfif.size() / 3));
    Bytes noFrame = {0xFF, 0xD8, 0xFF, 0xD9};
    Bytes garbage(300, 0x37);
    // The frame segment claims 65535 bytes while the data ends after 9, so the length has to be
    // checked before the segment is read.
    Bytes hugeSegment = {0xFF, 0xD8, 0xFF, 0xC0, 0xFF, 0xFF, 8, 0, 16};
    Bytes zeroHeight = jfif;
    for (size_t i = 2; i + 9 < zeroHeight.size(); ++i) {
        if (zeroHeight[i] == 0xFF && zeroHeight[i + 1] == 0xC0) {
            // Behind the marker come two length bytes and the precision, which puts the height at
            // offsets 5 and 6.
            zeroHeight[i + 5] = 0;
            zeroHeight[i + 6] = 0;
            break;
        }
    }
    const Case cases[] = {
        {"a JFIF cut after a third", truncated, false},
        {"markers without a frame", noFrame, true},
        {"no JFIF at all", garbage, true},
        {"a segment longer than the data", hugeSegment, true},
        {"a frame of height 0 without DNL", zeroHeight, true},
        {"entropy data turned to invalid codes", DamageEntropy(jfif, 40, {0xFF, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), false},
    };
    for (const Case& c : cases) {
        uint8_t id = 0;
        const DecodeOut d = Decode(c.data, &id, 0, 0, 1);
        // A failure must be consistent: a negative result, a status that is set and no buffer.
        const bool failed = d.result < 0 && d.status != JPG_STATUS_NONE && !d.allocated;
        // Damaged entropy data may also give the lines decoded so far, flagged by the status.
        const bool partial = d.result == JPG_OK && d.status == JPG_STATUS_BAD_VALUE && d.allocated;
        EXPECT_TRUE(failed || (!c.failure && partial)) << c.catches << ": " << d.result << "/" << d.status;
        // Callers do not release an id after a whole-image call, so one left behind by a failure
        // would stay taken.
        EXPECT_EQ(id, 0) << c.catches << ": no id is left behind";
    }
}

// ---- jpgGetJFIFImageInfo ----

Bytes Segment(uint8_t marker, const Bytes& body)
{
    // The length counts itself but not the marker: the body {0, 5} of a DRI segment gives FF DD 00
    // 04 00 05.
    Bytes s = {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8), static_cast<uint8_t>(body.size() + 2)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// Unlike a fixed dots-per-inch header, this one takes the density unit: 1 is dots per inch, 0
// means that the two values are just a ratio.
Bytes App0(int unit, int x, int y)
{
    return Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, static_cast<uint8_t>(unit), static_cast<uint8_t>(x >> 8),
                          static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y), 0, 0});
}

// A header written by hand: SOI, the given segments, a baseline frame and a scan, a few entropy bytes.
Bytes HandMade(const std::vector<Bytes>& before, int width, int height, int components, uint8_t lumFactors)
{
    Bytes j = {0xFF, 0xD8};
    for (const Bytes& s : before) {
        j.insert(j.end(), s.begin(), s.end());
    }
    // Two components borrow the tables of a three-component JPEG. The frame written below still
    // says two, which is the case the reader has to refuse.
    const int tableComponents = components == 1 ? 1 : 3;
    const Bytes frame = jpgtest::TurboEncode(jpgtest::TestImage(16, 16, tableComponents, 1), 16, 16, [&] {
        jpgtest::TurboEncodeOptions o;
        o.components = tableComponents;
        // The factors are packed as in a frame header, horizontal in the high half and vertical in
        // the low: 0x21 is 2 across and 1 down.
        o.hFactor = lumFactors >> 4;
        o.vFactor = lumFactors & 15;
        return o;
    }());
    // The tables of a real JPEG, then the hand-made frame and scan header.
    for (size_t i = 2; i + 4 <= frame.size() && frame[i] == 0xFF && frame[i + 1] != 0xDA;) {
        const size_t len = static_cast<size_t>(frame[i + 2]) << 8 | frame[i + 3];
        // Quantisation and Huffman tables are taken over and the other segments skipped, because
        // this function writes its own frame and scan header.
        if (frame[i + 1] == 0xDB || frame[i + 1] == 0xC4) {
            j.insert(j.end(), frame.begin() + static_cast<std::ptrdiff_t>(i),
                     frame.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        }
        i += 2 + len;
    }
    // Precision 8, then height before width, both big-endian, as a frame header orders them.
    Bytes sof = {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
                 static_cast<uint8_t>(width), static_cast<uint8_t>(components)};
    Bytes sos = {static_cast<uint8_t>(components)};
    for (int c = 0; c < components; ++c) {
        // Component ids count from 1. The first component has the given factors and quantisation
        // table 0, the others 1 x 1 sampling and table 1.
        sof.insert(sof.end(), {static_cast<uint8_t>(c + 1), c == 0 ? lumFactors : uint8_t{0x11}, uint8_t(c ? 1 : 0)});
        // The byte names the DC table in its high half and the AC table in its low half, so 0x11
        // means table 1 for both.
        sos.insert(sos.end(), {static_cast<uint8_t>(c + 1), uint8_t(c ? 0x11 : 0x00)});
    }
    // The baseline scan parameters: coefficients 0 to 63, no successive approximation.
    sos.insert(sos.end(), {0, 63, 0});
    const Bytes f = Segment(0xC0, sof), s = Segment(0xDA, sos);
    j.insert(j.end(), f.begin(), f.end());
    j.insert(j.end(), s.begin(), s.end());
    // Three bytes are not the data of a real picture. That is enough here because the function
    // under test reads parameters and does not decode.
    j.insert(j.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
    return j;
}

TEST(JpgGetJFIFImageInfo, HandMadeHeaders)
{
    struct Case {
        const char* catches;
        Bytes jfif;
        int bits, width, height, xRes, yRes, mcus, dri;
    };
    // The MCU count is the width and the height in MCUs, both rounded up. With factors 0x22 an MCU
    // is 16 x 16, so 100 x 50 gives 7 x 4 = 28; with 0x21 it is 16 x 8, so 64 x 16 gives 4 x 2.
    // The largest frame has 67108864 MCUs, which still fits into 32 bits.
    const Case cases[] = {
        {"densities in dots per inch", HandMade({App0(1, 300, 200)}, 100, 50, 3, 0x22), 24, 100, 50, 300, 200,
         7 * 4, 0},
        {"resolution 0: a JPEG without density", HandMade({App0(0, 0, 0)}, 100, 50, 3, 0x22), 24, 100, 50, 0, 0, 28, 0},
        {"no APP0 at all", HandMade({}, 17, 9, 1, 0x11), 8, 17, 9, 0, 0, 3 * 2, 0},
        {"a restart interval", HandMade({App0(1, 72, 72), Segment(0xDD, {0, 5})}, 64, 16, 3, 0x21), 24, 64, 16, 72, 72,
         4 * 2, 5},
        {"the largest frame", HandMade({App0(1, 1, 1)}, 65535, 65535, 1, 0x11), 8, 65535, 65535, 1, 1,
         8192 * 8192, 0},
    };
    for (const Case& c : cases) {
        // Preset to -1 so that an output the function forgets to write is noticed; 0 is a valid
        // result for the resolutions and the restart interval.
        int32_t v[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        int32_t status = 9;
        const int32_t r = jpgGetJFIFImageInfo(static_cast<uint32_t>(c.jfif.size()), c.jfif.data(), &v[0], &v[1], &v[2],
                                              &v[3], &v[4], &v[5], &v[6], &v[7], &status);
        ASSERT_EQ(r, JPG_OK) << c.catches;
        EXPECT_EQ(status, JPG_STATUS_NONE) << c.catches;
        EXPECT_EQ(v[0], c.bits) << c.catches;
        EXPECT_EQ(v[1], c.width) << c.catches;
        EXPECT_EQ(v[2], c.height) << c.catches;
        EXPECT_EQ(v[3], c.xRes) << c.catches;
        EXPECT_EQ(v[4], c.yRes) << c.catches;
        EXPECT_EQ(v[5], c.mcus) << c.catches;
        EXPECT_EQ(v[6], 1) << c.catches << ": one entropy-data chunk";
        EXPECT_EQ(v[7], c.dri) << c.catches;
        // Every output pointer may be null.
        EXPECT_EQ(jpgGetJFIFImageInfo(static_cast<uint32_t>(c.jfif.size()), c.jfif.data(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, &status),
                  JPG_OK)
            << c.catches;
    }
}

TEST(JpgGetJFIFImageInfo, RefusesAndReportsDamage)
{
    const Bytes good = HandMade({App0(1, 300, 300)}, 32, 32, 3, 0x22);
    // bits and width start at 5, so a value set to 0 can be told from one left alone.
    int32_t status = 0, bits = 5, width = 5;
    EXPECT_EQ(jpgGetJFIFImageInfo(static_cast<uint32_t>(good.size()), good.data(), &bits, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              JPG_ERR_BAD_VALUE)
        << "no status pointer";
    EXPECT_EQ(jpgGetJFIFImageInfo(10, nullptr, &bits, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER);
    EXPECT_EQ(jpgGetJFIFImageInfo(0, good.data(), &bits, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_BAD_VALUE);

    struct Case {
        const char* catches;
        Bytes jfif;
    };
    // The headers fail at different points: no frame at all, a frame with a precision or component
    // number that is not supported, and a segment that claims 0x4000 bytes where a few follow.
    const Case cases[] = {
        {"only SOI", {0xFF, 0xD8}},
        {"a frame of 12 bits", [] {
             Bytes j = HandMade({}, 8, 8, 1, 0x11);
             for (size_t i = 0; i + 4 < j.size(); ++i) {
                 if (j[i] == 0xFF && j[i + 1] == 0xC0) {
                     // The precision is the first byte behind the marker and the length, at offset
                     // 4.
                     j[i + 4] = 12;
                     break;
                 }
             }
             return j;
         }()},
        {"a segment length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 'J', 'F'}},
        {"two components", HandMade({}, 8, 8, 2, 0x11)},
    };
    for (const Case& c : cases) {
        // Set anew for each case, since the call before has cleared them and a leftover 0 would
        // pass the checks below.
        bits = width = 5;
        const int32_t r = jpgGetJFIFImageInfo(static_cast<uint32_t>(c.jfif.size()), c.jfif.data(), &bits, &width,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
        EXPECT_LT(r, 0) << c.catches;
        EXPECT_NE(status, JPG_STATUS_NONE) << c.catches;
        // In the 12-bit and the two-component case the width can be read from the frame before the
        // fault is known, so the outputs must be cleared on failure and not filled as parsing goes
        // on.
        EXPECT_EQ(bits, 0) << c.catches << ": no half-read values";
        EXPECT_EQ(width, 0) << c.catches;
    }
}

}  // namespace
