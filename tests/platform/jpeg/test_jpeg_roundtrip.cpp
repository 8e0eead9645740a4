// Platform JPEG codec: round trips through every pixel layout, header fields and the coding choices
// that strip joining relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/jpeg/Jpeg.h"
#include "tests/platform/jpeg/JpegTestUtil.h"

using namespace platform::jpeg;

namespace {

// Encodes a gradient image with the codec's Write, reads it back with Read and compares the
// pixels, within a tolerance against the source or exactly against a reference decode. ToLayout
// and FromLayout convert between packed RGB and the layout under test, both through Offsets, so a
// case can encode in one layout and decode in another. The remaining tests look at the encoded
// bytes themselves, the header fields read back from them, and the growth of the output buffer. A
// Read in Params mode needs only the JPEG buffer, while Image mode also needs a destination for
// the pixels.
constexpr int kWidth = 61;   // not a multiple of any MCU width
// With 16-pixel MCUs, 61 is 3 * 16 + 13 and 37 is 2 * 16 + 5, so the last column and the last row
// of MCUs are both partly filled.
constexpr int kHeight = 37;  // nor of any MCU height

// The colour gives the byte order and channels the pixel size, so {RGB, 4} is RGB followed by one
// extra byte.
struct Layout {
    DibColor color;
    int channels;
};

// Byte offsets of R, G, B in a pixel of the layout.
void Offsets(Layout l, int off[3])
{
    if (l.color == DibColor::BGR) {
        off[0] = 2, off[1] = 1, off[2] = 0;
    } else if (l.color == DibColor::XRGB) {
        // XRGB keeps its extra byte in front, so it needs 4 channels; with 3, offset 3 would land
        // in the next pixel.
        off[0] = 1, off[1] = 2, off[2] = 3;
    } else {
        // Everything that is neither BGR nor XRGB is taken as R, G, B from byte 0.
        off[0] = 0, off[1] = 1, off[2] = 2;
    }
}

std::vector<uint8_t> ToLayout(const std::vector<uint8_t>& rgb, Layout l)
{
    // The extra byte of a 4-byte pixel keeps 0x5A, a value unlike the 0xFF that the round trip
    // expects after decoding, so an input byte passed straight through would be noticed.
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * l.channels, 0x5A);
    int off[3];
    Offsets(l, off);
    for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
        for (int c = 0; c < 3; ++c) {
            // For XRGB, pixel 1 has its red at 1 * 4 + 1 = 5, taken from rgb[3].
            out[i * l.channels + off[c]] = rgb[i * 3 + c];
        }
    }
    return out;
}

// The inverse of ToLayout. It drops the extra byte of a 4-byte pixel, so a caller that cares about
// that byte has to look at it in the unconverted pixels.
std::vector<uint8_t> FromLayout(const std::vector<uint8_t>& pixels, Layout l)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    int off[3];
    Offsets(l, off);
    for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
        for (int c = 0; c < 3; ++c) {
            rgb[i * 3 + c] = pixels[i * l.channels + off[c]];
        }
    }
    return rgb;
}

struct RoundTrip {
    const char* name;
    Layout encodeAs;
    JpegColor jpegColor;
    Subsampling sampling;
    Layout decodeAs;
    // Largest difference allowed for a single byte: 8 in the cases with chroma subsampling, which
    // loses colour detail, and 4 in the others.
    int tolerance;
    // Printed when the case fails, to name the fault that the case is there to expose.
    const char* catches;
};

class ColourRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Checks the header first with a Params read and then the pixels with a separate Image read, so a
// wrong header field is told apart from a wrong decode.
TEST_P(ColourRoundTrip, DecodesWhatWasEncoded)
{
    const RoundTrip& c = GetParam();
    const std::vector<uint8_t> rgb = jpegtest::Gradient(kWidth, kHeight, 3);
    const std::vector<uint8_t> dib = ToLayout(rgb, c.encodeAs);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(dib, kWidth, kHeight, c.encodeAs.channels, c.encodeAs.color, c.jpegColor, c.sampling);
    ASSERT_EQ(jpeg.code, kOk) << c.catches;

    Properties params{};
    Init(&params);
    // The field is not const because Write uses the same one for its output; here it is only the
    // source of a Read.
    params.jpegBytes = const_cast<uint8_t*>(jpeg.bytes.data());
    params.jpegBufferSize = static_cast<uint32_t>(jpeg.bytes.size());
    ASSERT_EQ(Read(&params, ReadMode::Params), kOk);
    EXPECT_EQ(params.jpegWidth, kWidth);
    EXPECT_EQ(params.jpegHeight, kHeight);
    EXPECT_EQ(params.jpegChannels, 3) << "a 4-byte DIB is written as a 3-component JPEG: " << c.catches;
    EXPECT_EQ(params.jpegColor, c.jpegColor) << c.catches;
    EXPECT_EQ(params.jpegSubsampling, c.sampling) << c.catches;

    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(jpeg.bytes, out, kWidth, kHeight, c.decodeAs.channels, c.decodeAs.color);
    ASSERT_EQ(Read(&props, ReadMode::Image), kOk) << c.catches;
    EXPECT_LE(jpegtest::MaxDifference(FromLayout(out, c.decodeAs), rgb), c.tolerance) << c.catches;
    if (c.decodeAs.channels == 4) {
        int off[3];
        Offsets(c.decodeAs, off);
        // The four byte offsets 0 to 3 add up to 6, so taking away the three colour offsets leaves
        // the extra byte: BGR gives 6 - 2 - 1 - 0 = 3 and XRGB gives 6 - 1 - 2 - 3 = 0.
        const int fourth = 6 - off[0] - off[1] - off[2];
        for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
            ASSERT_EQ(out[i * 4 + fourth], 0xFF) << "the fourth byte of a 4-byte pixel is opaque";
        }
    }
    Free(&props);
}

// The values follow the field order of RoundTrip. The name becomes the test's suffix through the
// lambda at the end, so gtest needs it to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ColourRoundTrip,
    ::testing::Values(
        RoundTrip{"Rgb444", {DibColor::RGB, 3}, JpegColor::YCbCr, Subsampling::None, {DibColor::RGB, 3}, 4,
                  "plain colour path"},
        RoundTrip{"Rgb420", {DibColor::RGB, 3}, JpegColor::YCbCr, Subsampling::H2V2, {DibColor::RGB, 3}, 8,
                  "4:2:0 sampling factors or partial MCUs at the edges"},
        RoundTrip{"Rgb422", {DibColor::RGB, 3}, JpegColor::YCbCr, Subsampling::H2V1, {DibColor::RGB, 3}, 8,
                  "4:2:2 sampling factors"},
        RoundTrip{"RgbxIn", {DibColor::RGB, 4}, JpegColor::YCbCr, Subsampling::H2V2, {DibColor::RGB, 3}, 8,
                  "32-bit input in sequence 1 taken as RGBX, not as four components"},
        RoundTrip{"RgbxOut", {DibColor::RGB, 3}, JpegColor::YCbCr, Subsampling::None, {DibColor::RGB, 4}, 4,
                  "decoding into 4-byte RGBX pixels"},
        RoundTrip{"Bgr", {DibColor::BGR, 3}, JpegColor::YCbCr, Subsampling::None, {DibColor::RGB, 3}, 4,
                  "BGR input read in the wrong order"},
        RoundTrip{"BgrxOut", {DibColor::RGB, 3}, JpegColor::YCbCr, Subsampling::None, {DibColor::BGR, 4}, 4,
                  "BGRX output order"},
        RoundTrip{"Xrgb", {DibColor::XRGB, 4}, JpegColor::YCbCr, Subsampling::None, {DibColor::XRGB, 4}, 4,
                  "XRGB (ARGB sequence) both ways"},
        RoundTrip{"Untransformed", {DibColor::RGB, 3}, JpegColor::RGB, Subsampling::None, {DibColor::RGB, 3}, 4,
                  "RGB stored without colour transform must read back as RGB, not as YCbCr"}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(PlatformJpegRoundTrip, GrayWithPaddedStride)
{
    // Makes each row 61 + 3 = 64 bytes long.
    constexpr int kPad = 3;
    const std::vector<uint8_t> gray = jpegtest::Gradient(kWidth, kHeight, 1);
    // The padding holds 0xEE, so an encoder that ignored dibPadBytes would take it for pixels and
    // shift each later row by 3 more bytes.
    std::vector<uint8_t> padded(static_cast<size_t>(kWidth + kPad) * kHeight, 0xEE);
    for (int y = 0; y < kHeight; ++y) {
        std::memcpy(&padded[static_cast<size_t>(y) * (kWidth + kPad)], &gray[static_cast<size_t>(y) * kWidth], kWidth);
    }
    std::vector<uint8_t> buffer(64 * 1024);
    Properties props{};
    Init(&props);
    props.dibBytes = padded.data();
    props.dibWidth = kWidth;
    props.dibHeight = kHeight;
    props.dibPadBytes = kPad;
    props.dibChannels = 1;
    props.dibColor = DibColor::Gray;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.jpegWidth = kWidth;
    props.jpegHeight = kHeight;
    props.jpegChannels = 1;
    props.jpegColor = JpegColor::Gray;
    props.quality = 95;
    ASSERT_EQ(Write(&props), kOk);
    // Before Write the size field gives the room in the buffer, and jpegLength then gives the
    // bytes used; cutting to it keeps unused tail bytes away from the decoders below.
    buffer.resize(props.jpegLength);

    std::vector<uint8_t> out(static_cast<size_t>(kWidth + kPad) * kHeight, 0x11);
    Properties dec = jpegtest::DecodeProps(buffer, out, kWidth, kHeight, 1, DibColor::Gray);
    // DecodeProps is told nothing of the padding, so the buffer is laid out again at 64 bytes a
    // row. The pointer must be set after this, since assign may move the storage.
    out.assign(static_cast<size_t>(kWidth + kPad) * kHeight, 0x11);
    dec.dibBytes = out.data();
    dec.dibPadBytes = kPad;
    ASSERT_EQ(Read(&dec, ReadMode::Image), kOk);
    std::vector<uint8_t> unpadded(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        // Row y starts at y * 64 in the decoded buffer and at y * 61 in the packed copy.
        std::memcpy(&unpadded[static_cast<size_t>(y) * kWidth], &out[static_cast<size_t>(y) * (kWidth + kPad)], kWidth);
        for (int p = 0; p < kPad; ++p) {
            ASSERT_EQ(out[static_cast<size_t>(y) * (kWidth + kPad) + kWidth + p], 0x11) << "pad bytes are not written";
        }
    }
    EXPECT_LE(jpegtest::MaxDifference(unpadded, gray), 3);
    // Both decoders get the same stream, so the loss from encoding is already in it and the
    // results can be compared exactly, unlike the comparison with the source above.
    EXPECT_EQ(jpegtest::ReferenceDecode(buffer, 1), unpadded) << "decode differs from libjpeg itself";
}

TEST(PlatformJpegRoundTrip, WholeDecodeMatchesLibjpeg)
{
    const std::vector<uint8_t> rgb = jpegtest::Gradient(kWidth, kHeight, 3);
    // 4:2:0 brings chroma upsampling into the comparison as well as the inverse DCT, and no
    // tolerance is allowed for either.
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(rgb, kWidth, kHeight, 3, DibColor::RGB, JpegColor::YCbCr, Subsampling::H2V2, 80);
    ASSERT_EQ(jpeg.code, kOk);
    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(jpeg.bytes, out, kWidth, kHeight, 3, DibColor::RGB);
    ASSERT_EQ(Read(&props, ReadMode::Image), kOk);
    EXPECT_EQ(out, jpegtest::ReferenceDecode(jpeg.bytes, 3)) << "decode settings differ from the reference's";
}

// The APP0 segment as the JFIF format lays it out, written by hand.
TEST(PlatformJpegHeader, WritesJfifDensity)
{
    const std::vector<uint8_t> rgb = jpegtest::Gradient(16, 16, 3);
    std::vector<uint8_t> buffer(64 * 1024);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(rgb.data());
    props.dibWidth = props.jpegWidth = 16;
    props.dibHeight = props.jpegHeight = 16;
    props.dibChannels = props.jpegChannels = 3;
    props.dibColor = DibColor::RGB;
    props.jpegColor = JpegColor::YCbCr;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.quality = 80;
    props.jfifDetected = 1;
    // The high byte is the major version and the low byte the minor one, here 1.01.
    props.jfifVersion = 0x0101;
    props.densityUnit = 1;
    // 300 is 0x012C and 200 is 0x00C8, stored high byte first in the expected header. The two
    // differ so that swapped axes would show.
    props.xDensity = 300;
    props.yDensity = 200;
    ASSERT_EQ(Write(&props), kOk);
    const uint8_t expected[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F', 0x00,
                                0x01, 0x01, 0x01, 0x01, 0x2C, 0x00, 0xC8, 0x00, 0x00};
    // Must hold before the comparison, or memcmp would also look at buffer bytes that Write never
    // produced.
    ASSERT_GE(props.jpegLength, sizeof expected);
    EXPECT_EQ(0, std::memcmp(buffer.data(), expected, sizeof expected));

    buffer.resize(props.jpegLength);
    Properties params{};
    Init(&params);
    params.jpegBytes = buffer.data();
    params.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(Read(&params, ReadMode::Params), kOk);
    EXPECT_EQ(params.jfifDetected, 1);
    EXPECT_EQ(params.jfifVersion, 0x0101);
    EXPECT_EQ(params.densityUnit, 1);
    EXPECT_EQ(params.xDensity, 300);
    EXPECT_EQ(params.yDensity, 200);
    // An 8 by 8 MCU means no chroma subsampling. The test never sets jpegSubsampling, so this
    // rests on what Init leaves there; 16 pixels then make 16 / 8 = 2 MCUs a row.
    EXPECT_EQ(params.mcuWidth, 8);
    EXPECT_EQ(params.mcuHeight, 8);
    EXPECT_EQ(params.mcusPerRow, 2);
}

// A plain byte search that does not parse segments, so a match may lie anywhere in the stream.
bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Strips are joined by the codec library without re-encoding, which needs the standard tables of the
// JPEG standard's annex K, a baseline frame and no restart interval of the encoder's own.
TEST(PlatformJpegHeader, BaselineWithStandardHuffmanTables)
{
    const std::vector<uint8_t> rgb = jpegtest::Gradient(kWidth, kHeight, 3);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(rgb, kWidth, kHeight, 3, DibColor::RGB, JpegColor::YCbCr, Subsampling::H2V2, 80);
    ASSERT_EQ(jpeg.code, kOk);
    // This is a whole segment including its length, so the match also needs the table to have a
    // segment of its own; several tables merged into one segment would fail.
    const std::vector<uint8_t> dcLuminance = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01,
                                              0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    // The two AC patterns end after the 16 code-length counts; the symbols that follow are not
    // compared.
    const std::vector<uint8_t> acLuminanceCounts = {0xFF, 0xC4, 0x00, 0xB5, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02,
                                                    0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7D};
    const std::vector<uint8_t> acChrominanceCounts = {0xFF, 0xC4, 0x00, 0xB5, 0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04,
                                                      0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02, 0x77};
    EXPECT_TRUE(Contains(jpeg.bytes, dcLuminance)) << "optimised or non-standard DC table";
    EXPECT_TRUE(Contains(jpeg.bytes, acLuminanceCounts)) << "optimised or non-standard AC table";
    EXPECT_TRUE(Contains(jpeg.bytes, acChrominanceCounts)) << "optimised or non-standard chroma AC table";
    EXPECT_TRUE(Contains(jpeg.bytes, {0xFF, 0xC0})) << "not a baseline frame";
    // Scan data cannot fake this marker, because JPEG puts a 0x00 after each 0xFF that is coded
    // data.
    EXPECT_FALSE(Contains(jpeg.bytes, {0xFF, 0xDD})) << "the encoder must not set a restart interval";
    EXPECT_FALSE(Contains(jpeg.bytes, {0xFF, 0xC2})) << "progressive frame";
}

TEST(PlatformJpegWrite, GrowsTheDestinationThroughTheAllocator)
{
    // The lambdas below capture nothing, so the counters have to be static for them to reach.
    static int allocations;
    static int releases;
    // Statics outlive the test body, so a repeated run in the same process must start again from
    // zero.
    allocations = releases = 0;
    const std::vector<uint8_t> rgb = jpegtest::Gradient(kWidth, kHeight, 3);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(rgb.data());
    props.dibWidth = props.jpegWidth = kWidth;
    props.dibHeight = props.jpegHeight = kHeight;
    props.dibChannels = props.jpegChannels = 3;
    props.dibColor = DibColor::RGB;
    props.jpegColor = JpegColor::YCbCr;
    props.quality = 95;
    props.allocate = [](uint32_t size) -> void* {
        ++allocations;
        return std::malloc(size);
    };
    props.release = [](void* p) -> int32_t {
        ++releases;
        std::free(p);
        return 0;
    };
    // Far too small for the headers alone, so Write is forced to grow the buffer.
    props.jpegBufferSize = 64;
    // The first buffer comes from the same allocator because Write hands it to release once it is
    // outgrown. This call is the first of the two allocations counted.
    props.jpegBytes = static_cast<uint8_t*>(props.allocate(props.jpegBufferSize));
    ASSERT_EQ(Write(&props), kOk);
    EXPECT_EQ(allocations, 2) << "one initial buffer and one growth step";
    EXPECT_EQ(releases, 1) << "the outgrown buffer is given back";
    EXPECT_GT(props.jpegBufferSize, 64u);
    // Copies jpegLength bytes, not jpegBufferSize, which is the capacity after growth.
    std::vector<uint8_t> bytes(props.jpegBytes, props.jpegBytes + props.jpegLength);
    EXPECT_EQ(jpegtest::ReferenceDecode(bytes, 3).size(), rgb.size()) << "grown output is a complete JPEG";
    // The grown buffer belongs to the caller after Write. It is released after the count was
    // checked, so it does not disturb the expected 1.
    props.release(props.jpegBytes);
}

}  // namespace
