// Platform JPEG codec: interrupt mode (one MCU a call), strip windows, and damaged data reported as
// the data error at the MCU where it occurs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/jpeg/Jpeg.h"
#include "tests/platform/jpeg/JpegTestUtil.h"

using namespace platform::jpeg;

namespace {

// Checks that interrupt mode decodes one MCU for each Read call, into a whole image or into
// strips, and reports damage at the call that meets it. The tests encode a gradient, take
// Properties from DecodeProps, set interrupt and call Read repeatedly on the same Properties,
// whose session keeps the position until Free. Calls before the last return kInterrupted and the
// last returns kOk, unless damage gives kDataError. Decoded pixels are compared with libjpeg's own
// output and untouched ones with kSentinel, which must equal the byte DecodeProps fills with.
constexpr uint8_t kSentinel = 0xAB;

// mcuWidth and mcuHeight are the values the codec is expected to report, not inputs to the
// encoder.
struct Geometry {
    int channels;
    int width;
    int height;
    int mcuWidth;
    int mcuHeight;
    const char* catches;
};

class InterruptGeometry : public ::testing::TestWithParam<Geometry> {};

// After k calls exactly the first k MCUs (in row order) are in the DIB; the last call returns kOk.
TEST_P(InterruptGeometry, OneMcuPerCall)
{
    const Geometry& g = GetParam();
    const std::vector<uint8_t> pixels = jpegtest::Gradient(g.width, g.height, g.channels);
    const DibColor color = g.channels == 1 ? DibColor::Gray : DibColor::RGB;
    const jpegtest::Encoded jpeg = jpegtest::Encode(pixels, g.width, g.height, g.channels, color,
                                                    g.channels == 1 ? JpegColor::Gray : JpegColor::YCbCr,
                                                    Subsampling::H2V2, 90);
    ASSERT_EQ(jpeg.code, kOk);
    const std::vector<uint8_t> whole = jpegtest::ReferenceDecode(jpeg.bytes, g.channels);

    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(jpeg.bytes, out, g.width, g.height, g.channels, color);
    // Reading the parameters first fills in the MCU size and the MCUs per row, which are checked
    // before any pixel is decoded.
    ASSERT_EQ(Read(&props, ReadMode::Params), kOk);
    ASSERT_EQ(props.mcuWidth, g.mcuWidth) << g.catches;
    ASSERT_EQ(props.mcuHeight, g.mcuHeight) << g.catches;
    // Rounded up, since a partly covered MCU still costs a call: 40 x 20 pixels in 16 x 16 MCUs
    // give 3 a row and 2 rows, so 6 calls.
    const int perRow = (g.width + g.mcuWidth - 1) / g.mcuWidth;
    const int rows = (g.height + g.mcuHeight - 1) / g.mcuHeight;
    ASSERT_EQ(props.mcusPerRow, perRow);

    props.interrupt = 1;
    const int total = perRow * rows;
    for (int k = 1; k <= total; ++k) {
        ASSERT_EQ(Read(&props, ReadMode::Image), k < total ? kInterrupted : kOk) << "call " << k;
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.width; ++x) {
                // The 1-based number of the MCU that covers the pixel. In the 40 x 20 image, pixel
                // x = 17, y = 16 lies in MCU 1 * 3 + 1 + 1 = 5.
                const int unit = (y / g.mcuHeight) * perRow + x / g.mcuWidth + 1;
                const size_t at = (static_cast<size_t>(y) * g.width + x) * g.channels;
                // Only the first channel is compared inside the loop; the comparison of out with
                // whole at the end covers the others.
                if (unit <= k) {
                    ASSERT_EQ(out[at], whole[at]) << "MCU " << unit << " after call " << k << ": " << g.catches;
                } else {
                    ASSERT_EQ(out[at], kSentinel) << "MCU " << unit << " written early, call " << k;
                }
            }
        }
    }
    EXPECT_EQ(Read(&props, ReadMode::Image), kOk) << "calls after the last MCU change nothing";
    EXPECT_EQ(out, whole);
    Free(&props);
}

INSTANTIATE_TEST_SUITE_P(Units, InterruptGeometry,
                         ::testing::Values(Geometry{1, 20, 12, 8, 8, "gray is decoded in 8 x 8 blocks"},
                                           Geometry{3, 40, 20, 16, 16, "4:2:0 colour in 16 x 16 MCUs"},
                                           Geometry{3, 16, 16, 16, 16, "a single MCU is the last call at once"}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return std::string(info.param.channels == 1 ? "gray_" : "colour_") +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// The bridge decodes a page strip by strip, each strip into its own buffer standing for its lines.
TEST(PlatformJpegInterrupt, StripWindowsAssembleThePage)
{
    constexpr int kW = 50;
    constexpr int kH = 70;
    // Two full MCU rows, so no MCU row is split between strips. The 70 lines give strips of 32, 32
    // and 6.
    constexpr int kStrip = 32;
    const std::vector<uint8_t> pixels = jpegtest::Gradient(kW, kH, 3);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(pixels, kW, kH, 3, DibColor::RGB, JpegColor::YCbCr, Subsampling::H2V2, 90);
    ASSERT_EQ(jpeg.code, kOk);
    const std::vector<uint8_t> whole = jpegtest::ReferenceDecode(jpeg.bytes, 3);

    std::vector<uint8_t> scratch;
    Properties props = jpegtest::DecodeProps(jpeg.bytes, scratch, kW, kH, 3, DibColor::RGB);
    ASSERT_EQ(Read(&props, ReadMode::Params), kOk);
    props.interrupt = 1;
    std::vector<uint8_t> page;
    int32_t last = kInterrupted;
    for (int top = 0; top < kH; top += kStrip) {
        const int lines = std::min(kStrip, kH - top);
        // Exactly the strip's bytes: a write outside the window is caught by the sanitizer build.
        std::vector<uint8_t> strip(static_cast<size_t>(kW) * 3 * lines, kSentinel);
        // The buffer changes while the session goes on. dibFirstLine tells the codec which page
        // line the first row of the new buffer stands for.
        props.dibBytes = strip.data();
        props.dibFirstLine = top;
        props.dibLines = lines;
        // One call for each MCU that touches the strip. At 50 pixels wide a row has 4 MCUs, so the
        // strips take 8, 8 and 4 calls.
        const int calls = (lines + props.mcuHeight - 1) / props.mcuHeight * props.mcusPerRow;
        for (int i = 0; i < calls; ++i) {
            last = Read(&props, ReadMode::Image);
            // Accepts both kInterrupted and kOk; the check after the loop requires the very last
            // call to return kOk.
            ASSERT_GE(last, 0);
        }
        // Copied before the strip goes out of scope. The next iteration points props at a new
        // buffer before Read runs again.
        page.insert(page.end(), strip.begin(), strip.end());
    }
    EXPECT_EQ(last, kOk);
    EXPECT_EQ(page, whole);
    Free(&props);
}

// The 40 x 40 image has 9 MCUs, so two calls leave the decode unfinished when Free drops the
// session. The same Properties must then be usable again without being rebuilt.
TEST(PlatformJpegInterrupt, FreeAbandonsAndRestarts)
{
    const std::vector<uint8_t> pixels = jpegtest::Gradient(40, 40, 3);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(pixels, 40, 40, 3, DibColor::RGB, JpegColor::YCbCr, Subsampling::H2V2, 90);
    ASSERT_EQ(jpeg.code, kOk);
    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(jpeg.bytes, out, 40, 40, 3, DibColor::RGB);
    props.interrupt = 1;
    ASSERT_EQ(Read(&props, ReadMode::Image), kInterrupted);
    ASSERT_EQ(Read(&props, ReadMode::Image), kInterrupted);
    ASSERT_NE(props.session, nullptr);
    EXPECT_EQ(Free(&props), kOk);
    EXPECT_EQ(props.session, nullptr);
    // Clears the pixels of the abandoned run, so the checks below see only what the new run
    // writes.
    out.assign(out.size(), kSentinel);
    ASSERT_EQ(Read(&props, ReadMode::Image), kInterrupted);
    EXPECT_EQ(out[0], jpegtest::ReferenceDecode(jpeg.bytes, 3)[0]) << "decoding starts again at the first MCU";
    // The first byte of pixel 16 in the top row, where the second MCU begins. It is still
    // untouched after one call, so the old position was not carried over.
    EXPECT_EQ(out[16 * 3], kSentinel);
    Free(&props);
}

// A gray page of 8 x 2 MCUs with a restart marker after every MCU, cut inside MCU k: MCU k's data ends
// early, so the data error belongs to call k.
std::vector<uint8_t> CutInsideMcu(const std::vector<uint8_t>& jpeg, int k)
{
    size_t cut;
    if (k == 1) {
        // No restart marker precedes the first MCU, so its data is found through the start-of-scan
        // marker FF DA.
        size_t sos = 2;
        while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) {
            ++sos;
        }
        // Skips the marker and the segment length, then keeps one byte of scan data. A gray scan
        // header has length 8, so the cut is 11 bytes after the marker's start.
        cut = sos + 2 + (static_cast<size_t>(jpeg[sos + 2]) << 8 | jpeg[sos + 3]) + 1;
    } else {
        // Marker 0 stands between MCUs 1 and 2, so MCU k follows marker k - 2. The 3 keeps the two
        // marker bytes and one byte of data.
        cut = static_cast<size_t>(jpegtest::RestartMarkerOffset(jpeg, k - 2)) + 3;
    }
    return std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
}

class DamagedMcu : public ::testing::TestWithParam<int> {};

TEST_P(DamagedMcu, ReportedAtItsCall)
{
    const int k = GetParam();
    constexpr int kW = 64;
    constexpr int kH = 16;
    const std::vector<uint8_t> pixels = jpegtest::Gradient(kW, kH, 1);
    const std::vector<uint8_t> intact = jpegtest::EncodeWithRestarts(pixels, kW, kH, 1);
    const std::vector<uint8_t> whole = jpegtest::ReferenceDecode(intact, 1);
    const std::vector<uint8_t> damaged = CutInsideMcu(intact, k);

    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(damaged, out, kW, kH, 1, DibColor::Gray);
    props.interrupt = 1;
    for (int call = 1; call < k; ++call) {
        ASSERT_EQ(Read(&props, ReadMode::Image), kInterrupted) << "undamaged MCU " << call;
    }
    EXPECT_EQ(Read(&props, ReadMode::Image), kDataError) << "damage in MCU " << k << " belongs to call " << k;
    // Damage must not reach back: the MCUs delivered by earlier calls still match the intact
    // image.
    for (int unit = 1; unit < k; ++unit) {
        // Turns the MCU number into its top left pixel with 8 blocks a row: MCU 10 starts at x = 9
        // % 8 * 8 = 8 and y = 9 / 8 * 8 = 8.
        const int x0 = (unit - 1) % 8 * 8;
        const int y0 = (unit - 1) / 8 * 8;
        for (int y = y0; y < y0 + 8; ++y) {
            for (int x = x0; x < x0 + 8; ++x) {
                ASSERT_EQ(out[static_cast<size_t>(y) * kW + x], whole[static_cast<size_t>(y) * kW + x])
                    << "MCU " << unit << " before the damage is decoded intact";
            }
        }
    }
    Free(&props);

    // DecodeProps fills out with the sentinel again and returns fresh Properties without interrupt
    // set, so one call covers the whole image.
    Properties all = jpegtest::DecodeProps(damaged, out, kW, kH, 1, DibColor::Gray);
    EXPECT_EQ(Read(&all, ReadMode::Image), kDataError) << "a whole-image decode reports the damage at its end";
}

// The first MCU, one inside the first row, the last of that row, one inside the second row and the
// last of the image.
INSTANTIATE_TEST_SUITE_P(Positions, DamagedMcu, ::testing::Values(1, 3, 8, 10, 16),
                         [](const ::testing::TestParamInfo<int>& info) { return "mcu_" + std::to_string(info.param); });

TEST(PlatformJpegInterrupt, TruncatedPageFromTheEncoder)
{
    constexpr int kW = 48;
    constexpr int kH = 48;
    const std::vector<uint8_t> pixels = jpegtest::Gradient(kW, kH, 3);
    const jpegtest::Encoded jpeg =
        jpegtest::Encode(pixels, kW, kH, 3, DibColor::RGB, JpegColor::YCbCr, Subsampling::H2V2, 90);
    ASSERT_EQ(jpeg.code, kOk);
    // Drops the last quarter of the stream. Without restart markers the MCU hit by the cut is not
    // known in advance, so the test accepts a range of calls.
    std::vector<uint8_t> cut(jpeg.bytes.begin(), jpeg.bytes.end() - static_cast<long>(jpeg.bytes.size() / 4));
    std::vector<uint8_t> out;
    Properties props = jpegtest::DecodeProps(cut, out, kW, kH, 3, DibColor::RGB);
    props.interrupt = 1;
    // Stays 0 if no call reports an error, and the check for more than 1 then fails.
    int firstError = 0;
    for (int call = 1; call <= 9; ++call) {
        const int32_t code = Read(&props, ReadMode::Image);
        if (code == kDataError) {
            firstError = call;
            break;
        }
        // Until the damage shows, the 9 MCUs of the 48 x 48 image must give the usual sequence of
        // codes, so any other error fails here.
        ASSERT_EQ(code, call < 9 ? kInterrupted : kOk);
    }
    EXPECT_GT(firstError, 1) << "the MCUs before the cut are delivered";
    EXPECT_LE(firstError, 9) << "the cut is reported";
    Free(&props);
}

}  // namespace
