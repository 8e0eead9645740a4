// Whole-page conversion JPGTLJpegCrop: formats, layouts, quality codes, in place, damaged input.
#include <gtest/gtest.h>

#include <string>

#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"
#include "tests/lld/jpeg/test_jpg_own_crop_util.h"

namespace {

using owncrop::Bytes;
using owncrop::Image;

// Everything one conversion returns. The output bytes are copied into data, so they stay readable
// after the library's buffer has been freed.
struct CropOut {
    int32_t result = 0, status = 0, width = 0, height = 0, bytesPerLine = 0;
    uint32_t jpegSize = 0;
    Bytes data;
};

// Arguments of one conversion, preset to a 24-bit raw page at 200 dpi with raw output. A test
// changes just the fields it is about; src is borrowed, never freed here.
struct CropIn {
    const uint8_t* src = nullptr;
    uint32_t jpegSize = 0;
    bool inJpeg = false;
    int bits = 24, seq = 1, width = 0, height = 0, stride = 0, xRes = 200, yRes = 200;
    bool outJpeg = false;
    int quality = 0x1F;
    int desSeq = 0;
};

// The result points into img's pixels, so img must outlive it and must not be resized before the
// call.
CropIn RawIn(const Image& img)
{
    CropIn in;
    in.src = img.data.data();
    in.bits = img.bytes * 8;
    in.seq = img.seq;
    in.width = img.width;
    in.height = img.height;
    in.stride = img.stride;
    return in;
}

// Width, height and stride stay 0, because a JPEG page brings its size in its own header. As with
// raw input, jfif must outlive the result.
CropIn JpegIn(const Bytes& jfif)
{
    CropIn in;
    in.src = jfif.data();
    in.jpegSize = static_cast<uint32_t>(jfif.size());
    in.inJpeg = true;
    return in;
}

// Runs the conversion and picks who owns the output. Without des, a null local pointer asks the
// library for a buffer, which is freed here after the copy. With des, its value goes in as it is:
// null asks for a buffer that the caller must free, and the source address asks for a conversion
// in place.
CropOut Crop(const CropIn& in, uint8_t** des = nullptr)
{
    CropOut o;
    uint8_t* local = nullptr;
    uint8_t** target = des ? des : &local;
    o.result = JPGTLJpegCrop(in.bits, in.jpegSize, 0, in.inJpeg ? 1 : 0, in.src, in.seq, in.width, in.height, in.stride,
                             in.xRes, in.yRes, in.outJpeg ? 1 : 0, in.quality, target, &o.jpegSize, in.desSeq, &o.width,
                             &o.height, &o.bytesPerLine, &o.status);
    if (*target) {
        // JPEG output is measured by its byte count, raw output by lines times line length. A
        // refused call leaves both at 0, so a preset pointer that is still set after a failure
        // copies nothing.
        const size_t size = in.outJpeg ? o.jpegSize : static_cast<size_t>(o.bytesPerLine) * o.height;
        o.data.assign(*target, *target + size);
    }
    if (!des) {
        FreeMemory(local);
    }
    return o;
}

Image RawOut(const CropOut& o, int bytes, int seq)
{
    return owncrop::RawImage(o.data.data(), o.width, o.height, o.bytesPerLine, bytes, seq);
}

// One layout change: desSeq is what the call asks for, outBytes and outSeq are how the result has
// to be read. They differ where the request does not decide the layout: a gray page asked for
// sequence 2 stays one byte per pixel, and sequence 0 keeps the input's pixel size, 3 or 4 bytes.
struct RawCase {
    const char* name;
    int inBytes, inSeq, desSeq, outBytes, outSeq;
};

class CropRawToRaw : public ::testing::TestWithParam<RawCase> {};

// A raw page changes only its layout: each colour byte lands where the output sequence puts it.
TEST_P(CropRawToRaw, MovesColourBytes)
{
    const RawCase& p = GetParam();
    const Image src = owncrop::MakeImage(37, 23, p.inBytes, p.inSeq, 21, 5);
    CropIn in = RawIn(src);
    in.desSeq = p.desSeq;
    const CropOut o = Crop(in);
    ASSERT_EQ(o.result, JPG_OK);
    EXPECT_EQ(o.status, JPG_STATUS_NONE);
    EXPECT_EQ(o.width, 37);
    EXPECT_EQ(o.height, 23);
    // The odd width makes padding visible: 37 x 3 = 111 bytes, where lines rounded up to four
    // bytes would take 112.
    EXPECT_EQ(o.bytesPerLine, 37 * p.outBytes) << "rows without padding";
    EXPECT_EQ(o.jpegSize, 0u);
    const owncrop::Difference d = owncrop::Compare(RawOut(o, p.outBytes, p.outSeq), src);
    ASSERT_TRUE(d.sizeMatches);
    EXPECT_EQ(d.worst, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CropRawToRaw,
    ::testing::Values(RawCase{"GrayStaysGray", 1, 0, 2, 1, 0}, RawCase{"RgbKept", 3, 1, 0, 3, 0},
                      RawCase{"RgbToBgr", 3, 1, 3, 3, 3}, RawCase{"RgbToRgba", 3, 1, 2, 4, 2},
                      RawCase{"BgrToArgb", 3, 3, 5, 4, 5}, RawCase{"ArgbKeepsFourBytes", 4, 5, 0, 4, 0},
                      RawCase{"ArgbToBgr", 4, 5, 3, 3, 3}, RawCase{"RgbaToBgra", 4, 2, 4, 4, 4},
                      RawCase{"BgraToRgb", 4, 4, 1, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CropWhole, FourByteOutputHasADefinedFourthByte)
{
    const Image src = owncrop::MakeImage(9, 4, 3, 1, 2);
    CropIn in = RawIn(src);
    in.desSeq = 5;
    const CropOut o = Crop(in);
    ASSERT_EQ(o.result, JPG_OK);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 9; ++x) {
            // The source has three bytes per pixel and so nothing to put here. Without a fixed
            // value the output would carry whatever the new buffer held. In sequence 5 the extra
            // byte comes first, at offset 4x of a 36-byte line.
            EXPECT_EQ(o.data[static_cast<size_t>(y) * o.bytesPerLine + x * 4], 0) << "ARGB: the byte before R";
        }
    }
}

struct JpegCase {
    const char* name;
    int inBytes, inSeq;
    int quality;
};

class CropRawToJpeg : public ::testing::TestWithParam<JpegCase> {};

// Raw pages of every layout become JPEG that libjpeg-turbo reads back close to the source, and a
// JPEG page read back into raw lines equals the own decoder's output.
TEST_P(CropRawToJpeg, TurboReadsTheSourceAndJpegInReadsBack)
{
    const JpegCase& p = GetParam();
    const Image src = owncrop::MakeImage(90, 61, p.inBytes, p.inSeq, 31, 3);
    CropIn in = RawIn(src);
    in.outJpeg = true;
    in.quality = p.quality;
    // Two different resolutions, so that a swap of x and y on the way into the JFIF is caught by
    // the check at the end.
    in.xRes = 240;
    in.yRes = 120;
    const CropOut o = Crop(in);
    ASSERT_EQ(o.result, JPG_OK);
    EXPECT_EQ(o.bytesPerLine, 0);
    EXPECT_EQ(o.width, 90);
    EXPECT_EQ(o.height, 61);
    ASSERT_EQ(o.jpegSize, o.data.size());
    const Image ref = owncrop::TurboDecode(o.data);
    const owncrop::Difference d = owncrop::Compare(src, ref);
    ASSERT_TRUE(d.sizeMatches);
    // The limit is wide because quantisation and subsampling both lose detail. It catches a wrong
    // picture, while the exact check of the byte order follows below.
    EXPECT_LT(d.mean, 16.0) << "close to the source";
    // The same picture as plain RGB, encoded with the same quality code, must decode to identical
    // pixels. The encoder's losses are then equal on both sides, so a difference of even 1 means
    // that a colour byte was taken from the wrong place.
    const Image rgbSrc = owncrop::AsRgb(src);
    CropIn rgbIn = RawIn(rgbSrc);
    rgbIn.outJpeg = true;
    rgbIn.quality = p.quality;
    EXPECT_EQ(owncrop::Compare(ref, owncrop::TurboDecode(Crop(rgbIn).data)).worst, 0)
        << "the colour bytes are read where the sequence puts them";

    // The way back: the new JPEG becomes the input and raw lines the output, in sequence 0 for
    // gray and 1 for colour. One level of difference is allowed, since two decoders may round
    // differently.
    CropIn back = JpegIn(o.data);
    back.desSeq = p.inBytes == 1 ? 0 : 1;
    const CropOut raw = Crop(back);
    ASSERT_EQ(raw.result, JPG_OK);
    const Image decoded = RawOut(raw, p.inBytes == 1 ? 1 : 3, p.inBytes == 1 ? 0 : 1);
    EXPECT_LE(owncrop::Compare(decoded, ref).worst, 1) << "the own decoder reads as libjpeg-turbo does";

    int32_t x = 0, y = 0, status = 0;
    ASSERT_EQ(jpgGetJFIFImageInfo(o.jpegSize, o.data.data(), nullptr, nullptr, nullptr, &x, &y, nullptr, nullptr,
                                  nullptr, &status),
              JPG_OK);
    EXPECT_EQ(x, 240) << "the page's resolutions go into the JFIF";
    EXPECT_EQ(y, 120);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CropRawToJpeg,
    ::testing::Values(JpegCase{"Gray", 1, 0, 0x1F}, JpegCase{"Rgb", 3, 1, 0x1F}, JpegCase{"Bgr", 3, 3, 0x1F},
                      JpegCase{"Rgba420", 4, 2, 0x3F}, JpegCase{"Argb", 4, 5, 0x1F}, JpegCase{"Bgra422", 4, 4, 0x0F}),
    [](const auto& info) { return std::string(info.param.name); });

// Quantisation tables of a JFIF.
Bytes QuantSegments(const Bytes& jfif)
{
    Bytes dqt;
    // Walks the marker segments from behind the two-byte SOI. It stops at SOS (0xDA), because the
    // entropy-coded data after it is not divided into segments with lengths.
    for (size_t i = 2; i + 4 <= jfif.size() && jfif[i] == 0xFF && jfif[i + 1] != 0xDA;) {
        // The length is big-endian and counts its own two bytes but not the marker. With 00 43 it
        // is 67, one 8-bit table, and the next segment begins 69 bytes on.
        const size_t len = static_cast<size_t>(jfif[i + 2]) << 8 | jfif[i + 3];
        if (jfif[i + 1] == 0xDB) {
            dqt.insert(dqt.end(), jfif.begin() + static_cast<std::ptrdiff_t>(i),
                       jfif.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        }
        i += 2 + len;
    }
    return dqt;
}

// Gives the reference tables by driving the codec directly with an explicit sampling and quality,
// past the crop's quality code. The order matters: the encoder call fills in the id, writing the
// image yields the size, and that size is needed for the buffer the JFIF is read into. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes CodecQuant(const Image& img, int sampling, int quality)
{
    int32_t id = 0;
    EXPECT_EQ(LWJPGJpegEncoder(&id, 0, sampling, quality, img.bytes * 8, img.seq, img.width, img.height, 200, 200),
              JPGMsg_Ok);
    uint32_t size = 0;
    EXPECT_EQ(LWJPGWriteImage(&id, &size, img.data.data(), img.stride), JPGMsg_Ok);
    Bytes jfif(size);
    EXPECT_EQ(LWJPGReadJFIF(&id, jfif.data(), size), JPGMsg_Ok);
    return QuantSegments(jfif);
}

TEST(CropWhole, QualityCodesOfTheCropCurve)
{
    const Image src = owncrop::MakeImage(48, 32, 3, 1, 8);
    struct Case {
        const char* catches;
        int quality, h, v, codecQuality, sampling;
    };
    // The low four bits n give the quality 25 + 5n, and the bits above them select the sampling: 0
    // is 32, 1 is 0, 2 is 16, 3 is 48. So 0x0A has selector 0 and n = 10, which makes 75. 0xB5
    // without bit 7 is 0x35 and must give the same result as the first case.
    const Case cases[] = {
        {"0x35: sampling 48 (2 x 2) at 25 + 5 x 5", 0x35, 2, 2, 50, 48},
        {"0x0A: sampling 32 (2 x 1) at 75", 0x0A, 2, 1, 75, 32},
        {"0x1F: no subsampling at 100", 0x1F, 1, 1, 100, 0},
        {"0x20: sampling 16 (1 x 2) at 25", 0x20, 1, 2, 25, 16},
        {"bit 7 is not part of the code", 0xB5, 2, 2, 50, 48},
    };
    for (const Case& c : cases) {
        CropIn in = RawIn(src);
        in.outJpeg = true;
        in.quality = c.quality;
        const CropOut o = Crop(in);
        ASSERT_EQ(o.result, JPG_OK) << c.catches;
        jpgtest::TurboCoefficients coef;
        ASSERT_TRUE(jpgtest::TurboReadCoefficients(o.data, &coef)) << c.catches;
        // The sampling factors of the first component prove the selector, and the equal
        // quantisation tables prove the quality. Neither needs a comparison of pixels.
        EXPECT_EQ(coef.hFactor[0], c.h) << c.catches;
        EXPECT_EQ(coef.vFactor[0], c.v) << c.catches;
        EXPECT_EQ(QuantSegments(o.data), CodecQuant(src, c.sampling, c.codecQuality)) << c.catches;
    }
}

TEST(CropWhole, JpegToJpegReencodes)
{
    const Image src = owncrop::MakeImage(77, 50, 3, 1, 12);
    const Bytes jfif = owncrop::Encode(src, 0x1F);
    CropIn in = JpegIn(jfif);
    in.outJpeg = true;
    in.quality = 0x35;
    const CropOut o = Crop(in);
    ASSERT_EQ(o.result, JPG_OK);
    // The output must not be the input handed through, although input and output are both JPEG.
    EXPECT_NE(o.data, jfif);
    jpgtest::TurboCoefficients coef;
    ASSERT_TRUE(jpgtest::TurboReadCoefficients(o.data, &coef));
    EXPECT_EQ(coef.vFactor[0], 2) << "the requested sampling, not the source's";
    // The same page re-encoded from its decoded lines gives the same JFIF.
    CropIn rawIn = JpegIn(jfif);
    // Second route to the same page: decode to RGB lines first, then encode those as a raw page
    // with the same code. Equal pixels show that the direct route loses nothing beyond this one
    // decoding and encoding.
    rawIn.desSeq = 1;
    const CropOut decoded = Crop(rawIn);
    ASSERT_EQ(decoded.result, JPG_OK);
    const Image lines = RawOut(decoded, 3, 1);
    CropIn again = RawIn(lines);
    again.outJpeg = true;
    again.quality = 0x35;
    const CropOut expect = Crop(again);
    ASSERT_EQ(expect.result, JPG_OK);
    EXPECT_EQ(owncrop::Compare(owncrop::TurboDecode(o.data), owncrop::TurboDecode(expect.data)).worst, 0);
}

TEST(CropWhole, RefusesBadArguments)
{
    const Image src = owncrop::MakeImage(16, 16, 3, 1, 1);
    const Bytes jfif = owncrop::Encode(src, 0x1F);
    uint8_t preset = 0;
    struct Case {
        const char* catches;
        CropIn in;
        bool presetOut;
        int32_t result, status;
    };
    // Applies one change to an otherwise valid 16 x 16 page, so the expected code can come from
    // that change alone.
    auto raw = [&](auto change) {
        CropIn in = RawIn(src);
        change(in);
        return in;
    };
    // The limits are hit closely where that matters: a line needs 16 x 3 = 48 bytes, so stride 47
    // is one short. The width of 70000 comes with its matching stride of 210000, which leaves the
    // width as the fault; a JPEG frame stores its size in 16 bits.
    const Case cases[] = {
        {"no source", raw([](CropIn& i) { i.src = nullptr; }), false, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER},
        {"an output buffer that is not the source", raw([](CropIn&) {}), true, JPG_ERR_ILLEGAL_BUFFER,
         JPG_STATUS_ILLEGAL_INPUT},
        {"JPEG input of size 0", [&] {
             CropIn i = JpegIn(jfif);
             i.jpegSize = 0;
             return i;
         }(), false, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"16-bit raw input", raw([](CropIn& i) { i.bits = 16; }), false, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_DEPTH},
        {"width 0", raw([](CropIn& i) { i.width = 0; }), false, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"height 0", raw([](CropIn& i) { i.height = 0; }), false, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a width beyond any frame", raw([](CropIn& i) { i.width = 70000; i.stride = 210000; }), false,
         JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"a stride shorter than a line", raw([](CropIn& i) { i.stride = 47; }), false, JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"an input sequence of 6", raw([](CropIn& i) { i.seq = 6; }), false, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE},
        {"3-byte input in a 4-byte sequence", raw([](CropIn& i) { i.seq = 5; }), false, JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_MODE},
        {"an output sequence of 6", raw([](CropIn& i) { i.desSeq = 6; }), false, JPG_ERR_UNSUPPORTED,
         JPG_STATUS_BAD_MODE},
        {"quality selector 4", raw([](CropIn& i) { i.outJpeg = true; i.quality = 0x45; }), false, JPG_ERR_BAD_VALUE,
         JPG_STATUS_BAD_VALUE},
        {"a quality code beyond a byte", raw([](CropIn& i) { i.outJpeg = true; i.quality = 0x135; }), false,
         JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
        {"more lines than libjpeg reads as JPEG output", raw([](CropIn& i) { i.outJpeg = true; i.height = 65501; i.stride = 0; i.width = 1; i.bits = 8; }),
         false, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE},
    };
    std::vector<uint8_t> tall;
    for (const Case& c : cases) {
        CropIn in = c.in;
        // The 16 x 16 source is far too small for this many lines, so the case gets a buffer of
        // its own with one byte per line. Height is then the only thing wrong: libjpeg's limit is
        // 65500.
        if (in.height == 65501) {
            tall.assign(65501, 0x80);
            in.src = tall.data();
            in.stride = 1;
        }
        // A preset pointer that is neither null nor the source is refused, and it must come back
        // unchanged. In the other cases the pointer starts as null and must stay null.
        uint8_t* des = c.presetOut ? &preset : nullptr;
        const CropOut o = Crop(in, &des);
        EXPECT_EQ(o.result, c.result) << c.catches;
        EXPECT_EQ(o.status, c.status) << c.catches;
        EXPECT_EQ(des, c.presetOut ? &preset : nullptr) << c.catches << ": nothing handed out";
        EXPECT_EQ(o.jpegSize, 0u) << c.catches;
        EXPECT_EQ(o.bytesPerLine, 0) << c.catches;
    }
    // The helper passes a valid address for each output, so the calls with a missing one are
    // written out here. Without a status pointer the return value is all that reports the error.
    int32_t status = 0, w = 0, h = 0, bpl = 0;
    uint32_t size = 0;
    uint8_t* des = nullptr;
    EXPECT_EQ(JPGTLJpegCrop(24, 0, 0, 0, src.data.data(), 1, 16, 16, 48, 200, 200, 0, 0, &des, &size, 0, &w, &h, &bpl,
                            nullptr),
              JPG_ERR_BAD_VALUE)
        << "no status pointer";
    EXPECT_EQ(JPGTLJpegCrop(24, 0, 0, 0, src.data.data(), 1, 16, 16, 48, 200, 200, 0, 0, &des, nullptr, 0, &w, &h, &bpl,
                            &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "no size pointer";
    EXPECT_EQ(JPGTLJpegCrop(24, 0, 0, 0, src.data.data(), 1, 16, 16, 48, 200, 200, 0, 0, nullptr, &size, 0, &w, &h,
                            &bpl, &status),
              JPG_ERR_BAD_VALUE);
    EXPECT_EQ(status, JPG_STATUS_NULL_POINTER) << "no output pointer";
}

TEST(CropWhole, DamagedJpegInputGivesCodes)
{
    const Image src = owncrop::MakeImage(64, 64, 3, 1, 4);
    const Bytes jfif = owncrop::Encode(src, 0x1F);
    Bytes cut(jfif.begin(), jfif.begin() + static_cast<std::ptrdiff_t>(jfif.size() / 2));
    Bytes garbage(1000, 0xA5);
    Bytes scrambled = jfif;
    // Sets every seventh byte of the second half to 0xFF, which begins a marker in entropy data.
    // The bound spares the last two bytes, so the file still ends in its EOI marker.
    for (size_t i = jfif.size() / 2; i + 2 < jfif.size(); i += 7) {
        scrambled[i] = 0xFF;
    }
    // SOI, then a scan header of length 8 for one component, one data byte and EOI. No frame
    // header says how large the picture is, so the scan cannot be decoded.
    Bytes noSof = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0x11, 0xFF, 0xD9};
    const Bytes* cases[] = {&cut, &garbage, &scrambled, &noSof};
    const char* names[] = {"cut in half", "no JPEG", "entropy data with stray markers", "a scan without a frame"};
    for (int i = 0; i < 4; ++i) {
        // Both outputs are tried, because a decoding error must also stop the call when the lines
        // would go on into an encoder.
        for (bool outJpeg : {false, true}) {
            CropIn in = JpegIn(*cases[i]);
            in.outJpeg = outJpeg;
            in.desSeq = 1;
            uint8_t* des = nullptr;
            const CropOut o = Crop(in, &des);
            EXPECT_LT(o.result, 0) << names[i];
            EXPECT_NE(o.status, JPG_STATUS_NONE) << names[i];
            EXPECT_EQ(des, nullptr) << names[i];
        }
    }
}

// A raw page converted in place is read from a copy; the output is written over the source.
TEST(CropInPlace, ShortRawPageIsCopied)
{
    Image src = owncrop::MakeImage(40, 30, 4, 5, 6, 8);
    // The call overwrites src, so the comparison needs a copy taken before it.
    const Image original = src;
    CropIn in = RawIn(src);
    in.desSeq = 3;
    // Passing the source address as the output asks for the conversion in place. It fits here:
    // lines shrink from 40 x 4 = 160 bytes to 40 x 3 = 120.
    uint8_t* des = src.data.data();
    const CropOut o = Crop(in, &des);
    ASSERT_EQ(o.result, JPG_OK);
    EXPECT_EQ(des, src.data.data()) << "the output is the source buffer";
    EXPECT_EQ(o.bytesPerLine, 120);
    const Image out = owncrop::RawImage(src.data.data(), 40, 30, 120, 3, 3);
    EXPECT_EQ(owncrop::Compare(out, original).worst, 0) << "every line read before it was overwritten";
}

TEST(CropInPlace, LongOrUndensePageGoesThroughJpeg)
{
    struct Case {
        const char* catches;
        int height, yRes;
        bool throughJpeg;
    };
    // The page goes through a temporary JPEG when height >= 32 x yRes. At 10 dpi the limit is 320
    // lines: 320 takes that way, 319 is copied. With yRes 0 the limit is 0, so even 50 lines take
    // it, and no division by zero can occur.
    const Case cases[] = {
        {"40 inches at 10 dpi", 400, 10, true},
        {"exactly 32 inches", 320, 10, true},
        {"just below 32 inches: copied", 319, 10, false},
        {"no resolution: compared by multiplication, never divided", 50, 0, true},
    };
    for (const Case& c : cases) {
        Image src = owncrop::MakeImage(48, c.height, 3, 1, 7);
        const Image original = src;
        // What the temporary JPEG holds: quality code 44 from the same lines.
        const Image viaJpeg = owncrop::TurboDecode(owncrop::Encode(src, 44));
        CropIn in = RawIn(src);
        in.yRes = c.yRes;
        in.desSeq = 1;
        uint8_t* des = src.data.data();
        const CropOut o = Crop(in, &des);
        ASSERT_EQ(o.result, JPG_OK) << c.catches;
        EXPECT_EQ(o.height, c.height) << c.catches;
        const Image out = owncrop::RawImage(src.data.data(), 48, c.height, 144, 3, 1);
        // The two ways are told apart by their losses. The copied page must equal the original
        // exactly. The other one must match the decoded temporary JPEG within one level of
        // rounding and must also differ from the original, or it never went through the JPEG.
        if (c.throughJpeg) {
            EXPECT_LE(owncrop::Compare(out, viaJpeg).worst, 1) << c.catches;
            EXPECT_GT(owncrop::Compare(out, original).worst, 0) << c.catches << ": the temporary JPEG is lossy";
        } else {
            EXPECT_EQ(owncrop::Compare(out, original).worst, 0) << c.catches;
        }
    }
}

TEST(CropInPlace, OutputKeepsTheCallersPixelSize)
{
    // 4-byte pixels in sequence 0 stay 4 bytes, although the temporary JPEG decodes to 3.
    Image src = owncrop::MakeImage(20, 400, 4, 2, 3);
    CropIn in = RawIn(src);
    // 400 lines at 10 dpi are 40 inches, beyond the limit of 32, so this page takes the way
    // through JPEG. A line must still have 20 x 4 = 80 bytes; with the decoder's three bytes per
    // pixel it would be 60.
    in.yRes = 10;
    in.desSeq = 0;
    uint8_t* des = src.data.data();
    const CropOut o = Crop(in, &des);
    ASSERT_EQ(o.result, JPG_OK);
    EXPECT_EQ(o.bytesPerLine, 80);
}

TEST(CropInPlace, OutputMustFitTheSource)
{
    struct Case {
        const char* catches;
        bool jpegIn, jpegOut;
        int desSeq;
    };
    // The output may not need more room than the source takes up. The raw page has 32 x 32 x 3 =
    // 3072 bytes and would need 4096. The JPEG would have to hold 3072 bytes of decoded lines in a
    // buffer of its own compressed size.
    const Case cases[] = {
        {"3-byte lines grown to 4 bytes", false, false, 2},
        {"a JPEG decoded over itself", true, false, 1},
    };
    for (const Case& c : cases) {
        Image src = owncrop::MakeImage(32, 32, 3, 1, 4);
        Bytes jfif = owncrop::Encode(src, 0x1A);
        CropIn in = c.jpegIn ? JpegIn(jfif) : RawIn(src);
        in.outJpeg = c.jpegOut;
        in.desSeq = c.desSeq;
        uint8_t* des = const_cast<uint8_t*>(in.src);
        // Taken before the call, to show that the refusal comes before the first byte is written.
        const Bytes before = c.jpegIn ? jfif : src.data;
        const CropOut o = Crop(in, &des);
        EXPECT_EQ(o.result, JPG_ERR_ILLEGAL_BUFFER) << c.catches;
        EXPECT_EQ(o.status, JPG_STATUS_ILLEGAL_INPUT) << c.catches;
        EXPECT_EQ(c.jpegIn ? jfif : src.data, before) << c.catches << ": the source is untouched";
    }
    // A JPEG re-encoded in place fits when the new one is smaller, and is the JPEG the same call
    // gives into a buffer of its own.
    const Image img = owncrop::MakeImage(64, 64, 3, 1, 4);
    Bytes jfif = owncrop::Encode(img, 0x1F);
    CropIn in = JpegIn(jfif);
    in.outJpeg = true;
    // Code 0x30 means 2 x 2 subsampling at quality 25, against no subsampling at 100 in the
    // source, so the new JPEG comes out smaller and fits.
    in.quality = 0x30;
    // This has to run first: the call in place overwrites the JPEG that both read.
    const CropOut separate = Crop(in);
    ASSERT_EQ(separate.result, JPG_OK);
    uint8_t* des = jfif.data();
    const CropOut o = Crop(in, &des);
    ASSERT_EQ(o.result, JPG_OK);
    ASSERT_LT(o.jpegSize, jfif.size());
    // Just the first jpegSize bytes belong to the new JPEG; the vector keeps its old, larger size.
    EXPECT_EQ(Bytes(jfif.begin(), jfif.begin() + o.jpegSize), separate.data);
}

// No page is cut to its content: a crop request converts the whole page as it is.
TEST(CropWhole, CropRequestKeepsTheWholePage)
{
    // A dark page with a light middle: a cut to content would lose the border.
    Image src = owncrop::MakeImage(64, 48, 1, 0, 2, 0, 0);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            src.data[static_cast<size_t>(y) * 64 + x] = (x > 20 && x < 40 && y > 10 && y < 30) ? 250 : 5;
        }
    }
    // The crop flag must make no difference: size and bytes equal the source with 0 and with 1.
    for (int doCrop : {0, 1}) {
        uint8_t* des = nullptr;
        uint32_t size = 0;
        int32_t w = 0, h = 0, bpl = 0, status = 0;
        ASSERT_EQ(JPGTLJpegCrop(8, 0, doCrop, 0, src.data.data(), 0, 64, 48, 64, 200, 200, 0, 0, &des, &size, 0, &w, &h,
                                &bpl, &status),
                  JPG_OK);
        EXPECT_EQ(w, 64) << doCrop;
        EXPECT_EQ(h, 48) << doCrop;
        EXPECT_EQ(Bytes(des, des + 64 * 48), src.data) << doCrop;
        FreeMemory(des);
    }
    // The same page once more through the strip interface, as a single strip of 48 lines. The
    // reported edges 0 and 64 span the full width, with the right one exclusive.
    owncrop::CropPage page(false, 1, 0, 64, 64);
    page.AddRaw(src, 0, 48);
    uint8_t* des = nullptr;
    uint32_t size = 0;
    int32_t lines = 0, w = 0, h = 0, bpl = 0, status = 0;
    ASSERT_EQ(JPGTLJpegCropStrip(0, 1, 0, page.get(), 0, 0, &des, &size, 0, &lines, &w, &h, &bpl, &status), JPG_OK);
    EXPECT_EQ(lines, 48);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(page.get()->nOutLeft, 0);
    EXPECT_EQ(page.get()->nOutRight, 64);
    EXPECT_EQ(Bytes(des, des + 64 * 48), src.data);
    FreeMemory(des);
}

// The limit lies below the output of the test that follows, 200 x 200 x 4 = 160000 bytes, so that
// request is refused while small ones still succeed.
bool FailLarge(uint32_t size) { return size > 100000; }

TEST(CropWhole, OutputAllocationFailureFreesEverything)
{
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock scoped(clock);
    const Image src = owncrop::MakeImage(200, 200, 3, 1, 4);
    jpgSetAllocationFault(FailLarge);
    CropIn in = RawIn(src);
    in.desSeq = 2;
    uint8_t* des = nullptr;
    const CropOut o = Crop(in, &des);
    // The hook comes out before the checks, as no fixture does it here and later tests need the
    // allocator to work. The output pointer must still be null after the failure, so the caller
    // has nothing to free.
    jpgSetAllocationFault(nullptr);
    EXPECT_EQ(o.result, JPG_ERR_MEMORY);
    EXPECT_EQ(o.status, JPG_STATUS_ALLOC_FAILED);
    EXPECT_EQ(des, nullptr);
}

}  // namespace
