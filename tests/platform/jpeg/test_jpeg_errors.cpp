// Platform JPEG codec: libjpeg errors become the platform's specific codes, and only the size limit
// becomes the exception code that sends the process to the own codec.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/jpeg/Jpeg.h"
#include "tests/platform/jpeg/JpegTestUtil.h"

using namespace platform::jpeg;

namespace {

// Checks that bad sizes, damaged streams and bad arguments each come back from the codec as their
// own return code. The two parameterised suites keep their cases as data: a Damage alters the
// bytes of a fresh SmallJpeg before its headers are read, and a BadProps alters otherwise valid
// Properties before Write. MarkerAt locates the segment to damage, and fixed offsets from that
// marker pick the field. EncodeGray covers the size limit with a flat image and gives the codec an
// allocator, so that running out of buffer cannot hide the code under test.
int32_t EncodeGray(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 128);
    std::vector<uint8_t> buffer(64 * 1024);
    Properties props{};
    Init(&props);
    props.dibBytes = pixels.data();
    props.dibWidth = props.jpegWidth = width;
    props.dibHeight = props.jpegHeight = height;
    props.dibChannels = props.jpegChannels = 1;
    props.dibColor = DibColor::Gray;
    props.jpegColor = JpegColor::Gray;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.quality = 50;
    props.allocate = [](uint32_t size) { return std::malloc(size); };
    props.release = [](void* p) -> int32_t {
        std::free(p);
        return 0;
    };
    const int32_t code = Write(&props);
    // A changed pointer means the codec moved the output to a block from allocate, which is
    // released here. The vector's own storage must never go to free.
    if (props.jpegBytes != buffer.data()) {
        props.release(props.jpegBytes);
    }
    return code;
}

// Width and height are tested separately, each at the limit and one past it, with the other side
// at 1 to keep the image small.
TEST(PlatformJpegLimit, EncodeBeyond65500IsTheExceptionCode)
{
    EXPECT_EQ(EncodeGray(65500, 1), kOk) << "the limit itself is still encodable";
    EXPECT_EQ(EncodeGray(1, 65500), kOk);
    EXPECT_EQ(EncodeGray(65501, 1), kException) << "too wide must fall back to the own codec";
    EXPECT_EQ(EncodeGray(1, 65501), kException) << "too tall must fall back to the own codec";
}

// With 4:2:0 sampling the 24 x 16 colour image is two MCUs wide and one high. It carries separate
// luma and chroma quantisation tables, which the missing-table test depends on. A failed encode is
// only recorded by EXPECT_EQ, since ASSERT_EQ cannot be used in a function that returns a value.
std::vector<uint8_t> SmallJpeg(int channels = 3)
{
    const std::vector<uint8_t> pixels = jpegtest::Gradient(24, 16, channels);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(pixels, 24, 16, channels, channels == 1 ? DibColor::Gray : DibColor::RGB,
                         channels == 1 ? JpegColor::Gray : JpegColor::YCbCr, Subsampling::H2V2, 90);
    EXPECT_EQ(jpeg.code, kOk);
    return jpeg.bytes;
}

// Offset of the first marker FF m at or after from.
size_t MarkerAt(const std::vector<uint8_t>& jpeg, uint8_t m, size_t from = 2)
{
    // The default start of 2 skips the FF D8 that opens the file. This is a plain byte search that
    // does not step from segment to segment.
    for (size_t i = from; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == m) {
            return i;
        }
    }
    // The callers add offsets to the result directly, so the marker they ask for must exist in the
    // stream.
    return std::string::npos;
}

// Takes the stream by value, so the pointer in props stays valid and writable for the call. No DIB
// is set, as only the headers are read.
int32_t ReadParamsOf(std::vector<uint8_t> jpeg)
{
    Properties props{};
    Init(&props);
    props.jpegBytes = jpeg.data();
    props.jpegBufferSize = static_cast<uint32_t>(jpeg.size());
    return Read(&props, ReadMode::Params);
}

// width and height describe the DIB the caller claims to have, not the size in the stream, so a
// test can make the two disagree.
int32_t DecodeOf(std::vector<uint8_t> jpeg, int width, int height)
{
    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(jpeg, out, width, height, 3, DibColor::RGB);
    return Read(&props, ReadMode::Image);
}

// JPEG stores its 16-bit fields high byte first: 65501 is 0xFFDD and is written as FF, DD.
void PutBigEndian16(std::vector<uint8_t>& jpeg, size_t at, uint16_t v)
{
    jpeg[at] = static_cast<uint8_t>(v >> 8);
    jpeg[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

// One way to spoil a good stream. damage receives its own copy and returns the altered bytes, and
// catches is the message shown when the code differs from expected.
struct Damage {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
    int32_t expected;
    const char* catches;
};

class HeaderDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(HeaderDamage, GivesItsSpecificCode)
{
    const Damage& d = GetParam();
    EXPECT_EQ(ReadParamsOf(d.damage(SmallJpeg())), d.expected) << d.catches;
}

// The frame header is FF C0, length (2), precision (1), height (2), width (2), components (1), ...
INSTANTIATE_TEST_SUITE_P(
    Codes, HeaderDamage,
    ::testing::Values(
        Damage{"TruncatedInHeaders",
               [](std::vector<uint8_t> j) {
                   // Keeps six bytes from the marker on: FF C0, the length, the precision and the
                   // first height byte. The stream thus ends in the middle of the height.
                   j.resize(MarkerAt(j, 0xC0) + 6);
                   return j;
               },
               kErrorEof, "a file cut inside its headers is end of file, not an exception"},
        Damage{"NotAJpeg",
               [](std::vector<uint8_t>) {
                   // The intact stream is ignored. These bytes open with the PNG signature instead
                   // of the FF D8 every JPEG starts with.
                   return std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
               },
               kNotJpeg, "other file formats are reported as not JPEG"},
        Damage{"FramePrecision12",
               [](std::vector<uint8_t> j) {
                   // Offset 4 is the sample precision, which is 8 bits in the intact baseline
                   // stream.
                   j[MarkerAt(j, 0xC0) + 4] = 12;
                   return j;
               },
               kErrorSof, "an unsupported sample precision is a frame header error"},
        Damage{"FrameLength",
               [](std::vector<uint8_t> j) {
                   // A frame header takes 8 bytes plus 3 for each component, so three components
                   // need 17. A length of 9 contradicts the component count that is still in the
                   // segment.
                   PutBigEndian16(j, MarkerAt(j, 0xC0) + 2, 9);
                   return j;
               },
               kErrorSof, "a frame header of the wrong length is a frame header error"},
        Damage{"FrameWidthZero",
               [](std::vector<uint8_t> j) {
                   // Offset 7 is the width; the height stays valid, so one zero dimension is
                   // enough for the error.
                   PutBigEndian16(j, MarkerAt(j, 0xC0) + 7, 0);
                   return j;
               },
               kErrorSof, "an empty frame is a frame header error"},
        Damage{"LosslessFrame",
               [](std::vector<uint8_t> j) {
                   // Only the marker code changes: C3 announces a lossless frame while the rest of
                   // the header stays intact.
                   j[MarkerAt(j, 0xC0) + 1] = 0xC3;
                   return j;
               },
               kUnsupportedFrame, "an unsupported coding process"},
        Damage{"HuffmanTableCounts",
               [](std::vector<uint8_t> j) {
                   const size_t dht = MarkerAt(j, 0xC4);
                   for (int i = 0; i < 16; ++i) {
                       // The 16 code counts start after the marker, the length and the table id,
                       // at offset 5. All set to 255 they add up to 4080 codes, where a table can
                       // hold at most 256.
                       j[dht + 5 + i] = 0xFF;
                   }
                   return j;
               },
               kBadHuffmanTable, "a Huffman table with impossible counts"},
        Damage{"QuantTableIndex",
               [](std::vector<uint8_t> j) {
                   // Offset 4 holds the precision in its high half and the table id in its low
                   // half. 0x07 is an 8-bit table with id 7, while valid ids run from 0 to 3.
                   j[MarkerAt(j, 0xDB) + 4] = 0x07;
                   return j;
               },
               kBadQuantizationTable, "a quantisation table id out of range"},
        Damage{"FrameTallerThan65500",
               [](std::vector<uint8_t> j) {
                   // Offset 5 is the height, set here to one more than the limit.
                   PutBigEndian16(j, MarkerAt(j, 0xC0) + 5, 65501);
                   return j;
               },
               kException, "the size limit is the one error that is an exception"},
        Damage{"FrameWiderThan65500",
               [](std::vector<uint8_t> j) {
                   // The largest width the 16-bit field can express.
                   PutBigEndian16(j, MarkerAt(j, 0xC0) + 7, 65535);
                   return j;
               },
               kException, "the size limit is the one error that is an exception"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(PlatformJpegErrors, MissingQuantTableAtDecodeStart)
{
    std::vector<uint8_t> j = SmallJpeg();
    // The second search starts just past the first DQT marker, otherwise it would find the same
    // one again.
    const size_t second = MarkerAt(j, 0xDB, MarkerAt(j, 0xDB) + 2);
    // Both tables go under id 0, so the chroma components refer to a table that never came.
    j[second + 4] = 0x00;
    // Needs a full decode: the headers still parse, and libjpeg looks up each component's table
    // only when the scan starts.
    EXPECT_EQ(DecodeOf(j, 24, 16), kNoQuantizationTable);
}

// The image is 24 x 16. One DIB is a column too narrow and the other a line too tall, so even a
// DIB with room to spare is refused: the sizes must match exactly.
TEST(PlatformJpegErrors, DibOfAnotherSizeIsRefused)
{
    EXPECT_EQ(DecodeOf(SmallJpeg(), 23, 16), kInvalidProperties);
    EXPECT_EQ(DecodeOf(SmallJpeg(), 24, 17), kInvalidProperties);
}

TEST(PlatformJpegErrors, FixedOutputBufferTooSmall)
{
    const std::vector<uint8_t> pixels = jpegtest::Gradient(64, 64, 3);
    // No allocate function is set in this test, so these 300 bytes are all the output can use.
    std::vector<uint8_t> buffer(300);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(pixels.data());
    props.dibWidth = props.jpegWidth = 64;
    props.dibHeight = props.jpegHeight = 64;
    props.dibChannels = props.jpegChannels = 3;
    props.dibColor = DibColor::RGB;
    props.jpegColor = JpegColor::YCbCr;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.quality = 90;
    EXPECT_EQ(Write(&props), kOutputBufferTooSmall);
    // A failed write must not report a length for the partial output.
    EXPECT_EQ(props.jpegLength, 0u);
}

TEST(PlatformJpegErrors, GrowthFailureIsMemoryError)
{
    const std::vector<uint8_t> pixels = jpegtest::Gradient(64, 64, 3);
    std::vector<uint8_t> buffer(300);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(pixels.data());
    props.dibWidth = props.jpegWidth = 64;
    props.dibHeight = props.jpegHeight = 64;
    props.dibChannels = props.jpegChannels = 3;
    props.dibColor = DibColor::RGB;
    props.jpegColor = JpegColor::YCbCr;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.quality = 90;
    // Unlike the fixed-buffer test, growth is possible here but fails, and that must give a
    // different code. release does nothing because the only buffer belongs to the vector.
    props.allocate = [](uint32_t) -> void* { return nullptr; };
    props.release = [](void*) -> int32_t { return 0; };
    EXPECT_EQ(Write(&props), kMemoryError);
    EXPECT_EQ(props.jpegBytes, buffer.data()) << "the caller's buffer stays when growth fails";
}

// One change to otherwise valid properties and the code Write must return for it.
struct BadProps {
    const char* name;
    std::function<void(Properties&)> change;
    int32_t expected;
};

class WriteArguments : public ::testing::TestWithParam<BadProps> {};

TEST_P(WriteArguments, AreChecked)
{
    const std::vector<uint8_t> pixels = jpegtest::Gradient(16, 16, 3);
    std::vector<uint8_t> buffer(64 * 1024);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(pixels.data());
    props.dibWidth = props.jpegWidth = 16;
    props.dibHeight = props.jpegHeight = 16;
    props.dibChannels = props.jpegChannels = 3;
    props.dibColor = DibColor::RGB;
    props.jpegColor = JpegColor::YCbCr;
    props.jpegBytes = buffer.data();
    props.jpegBufferSize = static_cast<uint32_t>(buffer.size());
    props.quality = 90;
    // Applied last, so it overrides the valid values above. The Valid case changes nothing and
    // proves that this starting point is accepted, so the other cases fail through their change
    // alone.
    GetParam().change(props);
    EXPECT_EQ(Write(&props), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WriteArguments,
    ::testing::Values(BadProps{"Valid", [](Properties&) {}, kOk},
                      BadProps{"NullDib", [](Properties& p) { p.dibBytes = nullptr; }, kInvalidProperties},
                      BadProps{"NullJpeg", [](Properties& p) { p.jpegBytes = nullptr; }, kInvalidProperties},
                      BadProps{"QualityZero", [](Properties& p) { p.quality = 0; }, kInvalidProperties},
                      BadProps{"Quality101", [](Properties& p) { p.quality = 101; }, kInvalidProperties},
                      BadProps{"NegativePad", [](Properties& p) { p.dibPadBytes = -1; }, kInvalidProperties},
                      BadProps{"TwoChannels", [](Properties& p) { p.dibChannels = 2; }, kUnsupportedBytesPerPixel},
                      BadProps{"XrgbInThreeBytes", [](Properties& p) { p.dibColor = DibColor::XRGB; },
                               kUnsupportedBytesPerPixel},
                      BadProps{"OtherSampling", [](Properties& p) { p.jpegSubsampling = Subsampling::Other; },
                               kUnsupportedSubsampling},
                      BadProps{"SizeMismatch", [](Properties& p) { p.jpegWidth = 15; }, kInvalidProperties}),
    [](const ::testing::TestParamInfo<BadProps>& info) { return std::string(info.param.name); });

// Each entry point has to test the pointer before using it and answer with a code instead of
// crashing.
TEST(PlatformJpegErrors, NullProperties)
{
    EXPECT_EQ(Init(nullptr), kInvalidProperties);
    EXPECT_EQ(Free(nullptr), kInvalidProperties);
    EXPECT_EQ(Read(nullptr, ReadMode::Params), kInvalidProperties);
    EXPECT_EQ(Write(nullptr), kInvalidProperties);
}

}  // namespace
