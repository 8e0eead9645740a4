// Own baseline encoder: quality curve, block coding bit by bit, set-up checks, and the quantised
// coefficients that libjpeg-turbo reads back from its JFIF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGEncoder.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

namespace {

using jpgtest::TurboCoefficients;

// Encodes rows through the strip API in strips of the given height. Empty on failure; *pMsg the code.
std::vector<uint8_t> OwnEncode(const std::vector<uint8_t>& pixels, int width, int height, int bits, int seq,
                               int sampling, int quality, int strip, int32_t* pMsg = nullptr)
{
    int32_t id = 0;
    // The densities 300 and 200 differ on purpose of the header check:
    // ChannelSequenceZeroWritesAdobeAndNoConversion finds them as 0x012C and 0x00C8.
    int32_t msg = LWJPGJpegEncoder(&id, 0, sampling, quality, bits, seq, width, height, 300, 200);
    const int stride = width * bits / 8;
    uint32_t size = 0;
    for (int y = 0; y < height && msg == JPGMsg_Ok; y += strip) {
        msg = LWJPGWriteStrip(&id, pixels.data() + static_cast<size_t>(y) * stride, y, strip, stride, &size);
    }
    std::vector<uint8_t> jfif;
    // size comes from the call that completed the image, and the buffer is made exactly that
    // large, since LWJPGReadJFIF refuses one that is a byte short.
    if (msg == JPGMsg_Ok) {
        jfif.resize(size);
        msg = LWJPGReadJFIF(&id, jfif.data(), size);
    }
    LWJPGResetJpeg(&id);
    if (pMsg) {
        *pMsg = msg;
    }
    return msg == JPGMsg_Ok ? jfif : std::vector<uint8_t>{};
}

// The coefficients the encoder must have written, computed from its building blocks over the image
// padded as a JPEG encoder pads (last pixel and last line repeated to whole MCUs).
TurboCoefficients ExpectedCoefficients(const std::vector<uint8_t>& pixels, int width, int height, int bits, int seq,
                                       int sampling, int quality)
{
    // The encoder is set up only to obtain its derived values: MCU size, factors and scaled
    // quantisation tables. No strip is written to it.
    int32_t id = 0;
    EXPECT_EQ(LWJPGJpegEncoder(&id, 0, sampling, quality, bits, seq, width, height, 72, 72), JPGMsg_Ok);
    // The copy is shallow and still uses the context's pQuant pointers, so the id is reset only
    // after the last block is computed.
    const JPGImageContext ctx = *jpgGetContext(id);
    const int bpp = bits / 8;
    // Rounds up to whole MCUs: 61 x 45 with a 16 x 16 MCU gives 4 x 3 MCUs, so a padded image of
    // 64 x 48.
    const int mcusPerRow = (width + ctx.lMCUWidth - 1) / ctx.lMCUWidth;
    const int mcuRows = (height + ctx.lMCUHeight - 1) / ctx.lMCUHeight;
    const int pw = mcusPerRow * ctx.lMCUWidth, ph = mcuRows * ctx.lMCUHeight;
    std::vector<uint8_t> padded(static_cast<size_t>(pw) * ph * bpp);
    for (int y = 0; y < ph; ++y) {
        for (int x = 0; x < pw; ++x) {
            // Clamping the source position repeats the edge: with width 61, columns 61 to 63 take
            // pixel 60, and lines past the end take the last line in the same way.
            const int sx = std::min(x, width - 1), sy = std::min(y, height - 1);
            std::memcpy(&padded[(static_cast<size_t>(y) * pw + x) * bpp],
                        &pixels[(static_cast<size_t>(sy) * width + sx) * bpp], static_cast<size_t>(bpp));
        }
    }
    int32_t positions[4] = {};
    EXPECT_EQ(jpgGetRGBChannelSequence(positions, bpp, seq), JPGMsg_Ok);
    TurboCoefficients out;
    out.components = ctx.lComponents;
    for (int c = 0; c < ctx.lComponents; ++c) {
        out.widthInBlocks[c] = mcusPerRow * ctx.byHFactor[c];
        out.heightInBlocks[c] = mcuRows * ctx.byVFactor[c];
        out.blocks[c].assign(static_cast<size_t>(out.widthInBlocks[c]) * out.heightInBlocks[c] * 64, 0);
    }
    JPGBlockArea area;
    for (int row = 0; row < mcuRows; ++row) {
        for (int col = 0; col < mcusPerRow; ++col) {
            // Points at the top left pixel of this MCU. Thanks to the padding the builders can
            // read a full MCU here, at the right and lower edges as well.
            JPGMCUSource src{&padded[(static_cast<size_t>(row) * ctx.lMCUHeight * pw + col * ctx.lMCUWidth) * bpp],
                             pw * bpp, bpp, {positions[0], positions[1], positions[2], positions[3]}};
            if (ctx.lComponents == 1) {
                jpgBuildGrayMCU(src, ctx, &area);
            } else {
                jpgBuildColorMCU(src, ctx, jpgBuildYCbCrTables(), &area);
            }
            for (int c = 0; c < ctx.lComponents; ++c) {
                for (int b = 0; b < area.comp[c].lBlockCount; ++b) {
                    int32_t* block = area.comp[c].lBlock[b];
                    // Works in place: the samples in block are replaced by their quantised
                    // coefficients. The table is the one the context selects for this component.
                    jpgForwardDCTQuantScalar(block, ctx.pQuant[ctx.byQuantSel[c]]->lScaled);
                    // The blocks of a component run left to right, then down, inside the MCU. With
                    // 2 x 2 factors, block 3 of the MCU at column 1, row 0 lands at bx = 2 + 1 = 3
                    // and by = 0 + 1 = 1.
                    const int bx = col * ctx.byHFactor[c] + b % ctx.byHFactor[c];
                    const int by = row * ctx.byVFactor[c] + b / ctx.byHFactor[c];
                    int16_t* dst = out.blocks[c].data() + (static_cast<size_t>(by) * out.widthInBlocks[c] + bx) * 64;
                    for (int i = 0; i < 64; ++i) {
                        // Baseline coding has at most 10 value bits for an AC coefficient, hence
                        // 1023 either way; DC may also reach -1024. Without the same limits here,
                        // high qualities could differ from what was written.
                        dst[i] = static_cast<int16_t>(std::clamp(block[i], i ? -1023 : -1024, 1023));
                    }
                }
            }
        }
    }
    LWJPGResetJpeg(&id);
    return out;
}

// One row of the matrix. The name becomes part of the test name, so it must be unique and hold
// only letters, digits and underscores. In the rows below, sampling 0 goes with factors 1 x 1, 16
// with 1 x 2, 32 with 2 x 1 and 48 with 2 x 2.
struct EncodeCase {
    const char* name;
    int bits, seq, sampling, quality;
    int width, height, strip;
    int hFactor, vFactor;   // luminance factors the frame header must state
};

class EncoderMatrix : public ::testing::TestWithParam<EncodeCase> {};

// The expected side uses the encoder's own MCU builders, DCT and quantiser. A difference therefore
// points at the headers, the entropy coding, the padding or the strip walk; an error in the shared
// DCT would appear on both sides.
TEST_P(EncoderMatrix, ReferenceReadsTheCoefficientsWritten)
{
    const EncodeCase& c = GetParam();
    const auto pixels = jpgtest::TestImage(c.width, c.height, c.bits / 8, 11 + c.width);
    const auto jfif = OwnEncode(pixels, c.width, c.height, c.bits, c.seq, c.sampling, c.quality, c.strip);
    ASSERT_FALSE(jfif.empty());
    TurboCoefficients read;
    ASSERT_TRUE(jpgtest::TurboReadCoefficients(jfif, &read));
    const TurboCoefficients expected =
        ExpectedCoefficients(pixels, c.width, c.height, c.bits, c.seq, c.sampling, c.quality);
    // Component count and block dimensions are asserted before the values, because the loop
    // indexes read.blocks by the size of the expected blocks.
    ASSERT_EQ(read.components, expected.components);
    // Gray is left out because TurboReadCoefficients reports 1 x 1 for a single component,
    // whatever the frame header says.
    if (read.components == 3) {
        EXPECT_EQ(read.hFactor[0], c.hFactor);
        EXPECT_EQ(read.vFactor[0], c.vFactor);
    }
    for (int comp = 0; comp < read.components; ++comp) {
        ASSERT_EQ(read.widthInBlocks[comp], expected.widthInBlocks[comp]);
        ASSERT_EQ(read.heightInBlocks[comp], expected.heightInBlocks[comp]);
        for (size_t i = 0; i < expected.blocks[comp].size(); ++i) {
            ASSERT_EQ(read.blocks[comp][i], expected.blocks[comp][i])
                << "component " << comp << " block " << i / 64 << " coefficient " << i % 64;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncoderMatrix,
    ::testing::Values(
        // Each case: a layout or an edge the MCU builders, padding or strip walk could get wrong.
        EncodeCase{"Gray", 8, 0, 0, 75, 64, 48, 16, 1, 1}, EncodeCase{"GrayOddEdges", 8, 0, 0, 90, 37, 29, 16, 1, 1},
        EncodeCase{"Rgb444", 24, 1, 0, 80, 40, 32, 16, 1, 1},
        EncodeCase{"Rgb2x1", 24, 1, 32, 72, 50, 30, 16, 2, 1},
        EncodeCase{"Rgb1x2", 24, 1, 16, 72, 45, 37, 32, 1, 2},
        EncodeCase{"Rgb2x2", 24, 1, 48, 50, 61, 45, 16, 2, 2},
        EncodeCase{"Bgr2x2", 24, 3, 48, 60, 33, 17, 16, 2, 2},
        EncodeCase{"Untransformed", 24, 0, 0, 85, 24, 24, 16, 1, 1},
        EncodeCase{"Rgba2x1", 32, 2, 32, 90, 35, 21, 16, 2, 1},
        EncodeCase{"Argb1x2", 32, 5, 16, 98, 20, 35, 16, 1, 2},
        EncodeCase{"Quality100", 24, 1, 48, 100, 48, 48, 48, 2, 2},
        EncodeCase{"Quality0", 8, 0, 0, 0, 16, 16, 16, 1, 1},
        EncodeCase{"OnePixel", 24, 1, 48, 75, 1, 1, 1, 2, 2},
        EncodeCase{"BgraWholeImageStrip", 32, 4, 0, 75, 70, 50, 50, 1, 1}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(EncoderFormat, ChannelSequenceZeroWritesAdobeAndNoConversion)
{
    const auto pixels = jpgtest::TestImage(16, 16, 3, 1);
    const auto rgb = OwnEncode(pixels, 16, 16, 24, 0, 0, 75, 16);
    const auto ycc = OwnEncode(pixels, 16, 16, 24, 1, 0, 75, 16);
    ASSERT_FALSE(rgb.empty());
    ASSERT_FALSE(ycc.empty());
    // An APP14 segment right after the start marker. Its last byte, the transform, is 0, which
    // tells a decoder that the components are not YCbCr.
    const uint8_t adobe[] = {0xFF, 0xD8, 0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
    // An APP0 segment with density unit 1 (dots per inch), then 300 and 200 from OwnEncode. As the
    // two differ, exchanged densities would be noticed.
    const uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1, 0x01, 0x2C, 0x00, 0xC8, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + sizeof(adobe)),
              std::vector<uint8_t>(adobe, adobe + sizeof(adobe)));
    EXPECT_EQ(std::vector<uint8_t>(ycc.begin(), ycc.begin() + sizeof(jfif)),
              std::vector<uint8_t>(jfif, jfif + sizeof(jfif)));
}

TEST(EncoderFormat, SamplingCode16IsOneByTwoHere)
{
    // The own encoder reads bit 0x10 as vertical doubling, so the luminance factor byte is 12h; the
    // JFIF assembler's record reads 16 as 2 x 1 (21h): each record keeps its own convention.
    const auto pixels = jpgtest::TestImage(32, 32, 3, 2);
    const auto jfif = OwnEncode(pixels, 32, 32, 24, 1, 16, 75, 32);
    ASSERT_FALSE(jfif.empty());
    // The frame header of a 32 x 32 image: length 0x11 = 8 + 3 x 3 for three components, then
    // precision, height, width, count, and the first component with its factor byte 12h.
    const uint8_t sofStart[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x20, 0x00, 0x20, 0x03, 0x01, 0x12, 0x00};
    // Searches for the two marker bytes alone, so that a wrong field further on shows up in the
    // comparison below and not as a marker that was not found.
    auto at = std::search(jfif.begin(), jfif.end(), sofStart, sofStart + 2);
    ASSERT_NE(at, jfif.end());
    EXPECT_EQ(std::vector<uint8_t>(at, at + sizeof(sofStart)), std::vector<uint8_t>(sofStart, sofStart + sizeof(sofStart)));

    JPGJFIF join{};
    join.lBitsPerPixel = 24;
    join.lWidth = 32;
    join.lHeight = 16;
    join.lSampling = 16;
    join.pLumTable = jpgStdLumQuant;
    const uint8_t data[] = {0x12, 0x34};
    ASSERT_EQ(jpgJFIFWrite(data, &join, 2, 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(nullptr, &join, 0, 1), JPGMsg_Ok);
    std::vector<uint8_t> joined(join.pJFIF, join.pJFIF + join.lSize);
    auto sof = std::search(joined.begin(), joined.end(), sofStart, sofStart + 2);
    ASSERT_NE(sof, joined.end());
    // Offset 11 is the factor byte of the first component: marker 2, length 2, precision 1, height
    // 2, width 2, count 1 and component id 1 come before it.
    EXPECT_EQ(sof[11], 0x21);
    jpgJFIFFree(&join);
}

// Codes written for one block, as bits "0"/"1".
std::string CodeBlock(const int32_t* coef, int32_t pred = 0)
{
    // Only one DC and one AC table are supplied; the null second entries leave out the other pair.
    // These are the luminance tables whose codes the block test lists.
    JPGHuffTable dc{}, ac{};
    JPGHuffTable* dcs[2] = {&dc, nullptr};
    JPGHuffTable* acs[2] = {&ac, nullptr};
    jpgInitBaselineDCTHuffmanTb(dcs, acs);
    jpgBuildHuffTb(&dc);
    jpgBuildHuffTb(&ac);
    // The chunk is declared as 400 of the 512 bytes, which leaves room behind its stated end.
    // Stuffing is added later by jpgWriteJFIFInfo, so the bits read back here are plain codes.
    uint8_t buffer[512] = {};
    EcsNode chunk{};
    chunk.pData = buffer;
    chunk.ulSize = 400;
    JPGBitWriter w;
    jpgBeginBits(&w, &chunk);
    jpgEncodeBlock(coef, &pred, dc, ac, &w);
    jpgEndBits(&w, &chunk);
    std::string bits;
    // lBytePos counts full bytes and lBitPos the bits used in the next one. Bits are read from the
    // top: bit 10 is in byte 1, shifted down by 5.
    const int total = chunk.lBytePos * 8 + chunk.lBitPos;
    for (int i = 0; i < total; ++i) {
        bits += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    }
    return bits;
}

TEST(EncoderBlock, CodesAsTheStandardTablesSay)
{
    // Luminance codes: DC size 0 "00", size 1 "010", size 2 "011"; AC 0x01 "00", 0x02 "01", 0x04 "1011",
    // EOB "1010", ZRL "11111111001", 0x41 "111011".
    struct Case {
        const char* what;
        int zz;          // zig-zag position of one value
        int value;
        int zz2;         // second value or 0
        int value2;
        const char* bits;
    };
    // The literals are split by meaning: DC code, AC code with its value bits, EOB. Negative
    // values are coded as value + 2^size - 1, so -2 in size 2 becomes 1, "01". Position 21 has 20
    // zeros before it: 16 go into ZRL, and the other 4 into code 0x41.
    const Case cases[] = {
        {"AC -1 is size 1 with bit 0", 1, -1, 0, 0, "00" "000" "1010"},
        {"AC -2 is size 2 with bits 01", 1, -2, 0, 0, "00" "0101" "1010"},
        {"AC +3 is size 2 with bits 11", 1, 3, 0, 0, "00" "0111" "1010"},
        {"a run of 20 zeros codes ZRL then run 4", 21, 1, 0, 0, "00" "11111111001" "111011" "1" "1010"},
    };
    for (const Case& c : cases) {
        int32_t coef[64] = {};
        // The encoder takes natural order, so the zig-zag position is translated first.
        coef[jpgZigZagOrder[c.zz]] = c.value;
        if (c.zz2) {
            coef[jpgZigZagOrder[c.zz2]] = c.value2;
        }
        EXPECT_EQ(CodeBlock(coef), c.bits) << c.what;
    }
    int32_t full[64];
    std::string expect = "00";
    for (int i = 0; i < 64; ++i) {
        full[i] = i ? 1 : 0;
        // Each of the 63 AC values is run 0, size 1: code "00" and value bit "1". With the DC code
        // that makes 2 + 63 x 3 = 191 bits.
        expect += i ? "001" : "";
    }
    EXPECT_EQ(CodeBlock(full), expect) << "a value at position 63 ends the block without EOB";
    int32_t dcOnly[64] = {};
    dcOnly[0] = -1;
    EXPECT_EQ(CodeBlock(dcOnly, 0), "010" "0" "1010") << "DC difference -1";
    dcOnly[0] = 5;
    EXPECT_EQ(CodeBlock(dcOnly, 5), "00" "1010") << "DC equal to the predictor";
}

TEST(EncoderQuality, CurveKeepsItsShape)
{
    // The same two tables pass through each quality in turn, so a checked entry that a call failed
    // to rewrite would still hold the value of the quality before.
    JPGQuantTable lum{}, chrom{};
    JPGQuantTable* tables[2] = {&lum, &chrom};
    // Quality 100: a = 110.64, c = 109: row 0 becomes 1 1 1 1 1 1 1 1 and stays 1 after the factors.
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, 100), JPGMsg_Ok);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(lum.byQuant[i], 1) << i;
    }
    // (99 + 109) / 110.64 = 1.88 -> 1 for the chrominance corner.
    EXPECT_EQ(chrom.byQuant[63], 1);
    // Quality 0: a = 0.032f squared, every entry 255.
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, 0), JPGMsg_Ok);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(lum.byQuant[i], 255);
        EXPECT_EQ(chrom.byQuant[i], 255);
    }
    // Quality 49: a = 2.56, c = 1. Z is looked up at the natural position. Entry 0 (Z 0, x 0.9):
    // 17 / 2.56 = 6 -> 5.9 -> 5; entry 1 (Z 1): 12 / 2.56 = 4 -> 4.1 -> 4; entry 7 (Z 10, x 0.95):
    // 62 / 2.56 = 24 -> 23.3 -> 23; entry 8 (Z 17, kept): 13 / 2.56 = 5; entry 11 (Z 25): 20 / 2.56 = 7.
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, 49), JPGMsg_Ok);
    EXPECT_EQ(lum.byQuant[0], 5);
    EXPECT_EQ(lum.byQuant[1], 4);
    EXPECT_EQ(lum.byQuant[7], 23);
    EXPECT_EQ(lum.byQuant[8], 5);
    EXPECT_EQ(lum.byQuant[11], 7);
    // Quality 50: a = 1.0576, c = 0: 16 / 1.0576 = 15.1 -> 15 x 0.9 + 0.5 = 14.
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(tables, 50), JPGMsg_Ok);
    EXPECT_EQ(lum.byQuant[0], 14);
    // Index rule: natural position 9 has Z[9] = 24 (kept): 12 / 1.0576 = 11.3 -> 11; position 4 has
    // Z[4] = 9 (0.95): 24 / 1.0576 = 22.7 -> 22 x 0.95 + 0.5 = 21.4 -> 21.
    EXPECT_EQ(lum.byQuant[9], 11);
    EXPECT_EQ(lum.byQuant[4], 21);
    EXPECT_EQ(jpgInitBaselineDCTQuantTb(nullptr, 50), JPGMsg_BadArgument);
}

TEST(EncoderSetup, ArgumentChecksInOrder)
{
    struct Case {
        const char* what;
        int sampling, quality, bits, seq, width, height;
        int32_t expect;
    };
    // The refused rows each have one bad value or one bad combination, so the code can be tied to
    // a single check. A value out of its range gives JPGMsg_BadArgument, while a pixel layout or
    // width the encoder does not handle gives JPGMsg_Unsupported.
    const Case cases[] = {
        {"sampling 8", 8, 50, 24, 1, 10, 10, JPGMsg_BadArgument},
        {"quality 101", 0, 101, 24, 1, 10, 10, JPGMsg_BadArgument},
        {"negative quality compares unsigned", 0, -1, 24, 1, 10, 10, JPGMsg_BadArgument},
        {"16 bits per pixel", 0, 50, 16, 1, 10, 10, JPGMsg_Unsupported},
        {"channel sequence 6", 0, 50, 24, 6, 10, 10, JPGMsg_Unsupported},
        {"3-byte pixels in sequence 5 would read past the line", 0, 50, 24, 5, 10, 10, JPGMsg_Unsupported},
        {"width 65536", 0, 50, 24, 1, 65536, 10, JPGMsg_Unsupported},
        {"width 0", 0, 50, 24, 1, 0, 10, JPGMsg_BadArgument},
        {"height -1", 0, 50, 24, 1, 10, -1, JPGMsg_BadArgument},
        {"valid", 48, 50, 32, 5, 10, 10, JPGMsg_Ok},
    };
    for (const Case& c : cases) {
        int32_t id = 0;
        EXPECT_EQ(LWJPGJpegEncoder(&id, 0, c.sampling, c.quality, c.bits, c.seq, c.width, c.height, 72, 72), c.expect)
            << c.what;
        // The id is handed out on success alone; after a refusal it must still be 0.
        EXPECT_EQ(id != 0, c.expect == JPGMsg_Ok) << c.what;
        LWJPGResetJpeg(&id);
    }
    EXPECT_EQ(LWJPGJpegEncoder(nullptr, 0, 0, 50, 8, 0, 10, 10, 72, 72), JPGMsg_BadArgument);
}

TEST(EncoderStrip, StripRules)
{
    const auto pixels = jpgtest::TestImage(20, 100, 1, 3);
    int32_t id = 0;
    // Starts at 7 so that the 0 expected after the refusal proves the call wrote it.
    uint32_t size = 7;
    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 20, 100, 72, 72), JPGMsg_Ok);
    // 20 lines that do not reach the end are refused, and a refusal releases the id.
    EXPECT_EQ(LWJPGWriteStrip(&id, pixels.data(), 0, 20, 20, &size), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 20, 100, 72, 72), JPGMsg_Ok);
    // 80 lines are ten full rows of 8-line MCUs, so the strip is accepted without reaching the
    // end. The size stays 0 until the image is complete.
    ASSERT_EQ(LWJPGWriteStrip(&id, pixels.data(), 0, 80, 20, &size), JPGMsg_Ok);
    EXPECT_EQ(size, 0u);
    // A strip that does not continue the last one would read lines the caller did not give.
    const int32_t kept = id;
    EXPECT_EQ(LWJPGWriteStrip(&id, pixels.data(), 64, 16, 20, &size), JPGMsg_BadArgument);
    // The refusal sets id to 0, so the lookup needs the copy taken before the call.
    EXPECT_EQ(jpgGetContext(kept), nullptr);

    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 20, 100, 72, 72), JPGMsg_Ok);
    ASSERT_EQ(LWJPGWriteStrip(&id, pixels.data(), 0, 80, 20, &size), JPGMsg_Ok);
    // The same 20 lines as the last strip are accepted.
    ASSERT_EQ(LWJPGWriteStrip(&id, pixels.data() + 80 * 20, 80, 20, 20, &size), JPGMsg_Ok);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> jfif(size);
    // One byte short: refused, and the id is gone afterwards.
    EXPECT_EQ(LWJPGReadJFIF(&id, jfif.data(), size - 1), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
}

TEST(EncoderStrip, HeightZeroMeans65535Lines)
{
    int32_t id = 0;
    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 8, 0, 72, 72), JPGMsg_Ok);
    EXPECT_EQ(jpgGetContext(id)->lHeight, 65535);
    std::vector<uint8_t> lines(8 * 65535, 128);
    uint32_t size = 0;
    // 65520 is a multiple of 8, as a strip before the end must be. The 15 lines of the next call
    // complete 65535, and only then is a size reported.
    ASSERT_EQ(LWJPGWriteStrip(&id, lines.data(), 0, 65520, 8, &size), JPGMsg_Ok);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(LWJPGWriteStrip(&id, lines.data(), 65520, 15, 8, &size), JPGMsg_Ok);
    EXPECT_GT(size, 0u);
    LWJPGResetJpeg(&id);
}

TEST(EncoderChunk, GrowsBeyondTheFirstChunk)
{
    // Noise at quality 100 takes several times the first 2 MiB chunk.
    const int w = 1200, h = 1000;
    // Noise of up to 127 either way leaves little for the DCT to compress. The result has to pass
    // 4 MiB, twice the first chunk, so the scan data must have continued in further chunks.
    auto pixels = jpgtest::TestImage(w, h, 3, 5, 127);
    const auto jfif = OwnEncode(pixels, w, h, 24, 1, 0, 100, 128);
    ASSERT_GT(jfif.size(), 4u * 1024 * 1024);
    TurboCoefficients read;
    ASSERT_TRUE(jpgtest::TurboReadCoefficients(jfif, &read));
    const TurboCoefficients expected = ExpectedCoefficients(pixels, w, h, 24, 1, 0, 100);
    for (int comp = 0; comp < 3; ++comp) {
        ASSERT_EQ(read.blocks[comp], expected.blocks[comp]) << comp;
    }
}

// Returns true for a request that is to fail. Requests of up to 2,097,216 bytes still succeed, so
// small allocations are not disturbed.
bool FailLargeBlocks(uint32_t size) { return size > 2u * 1024 * 1024 + 64; }

TEST(EncoderChunk, FailedGrowthEndsTheEncodeWithMemoryCode)
{
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock scoped(clock);
    const int w = 1200, h = 1000;
    auto pixels = jpgtest::TestImage(w, h, 3, 5, 127);
    int32_t id = 0;
    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 100, 24, 1, w, h, 72, 72), JPGMsg_Ok);
    // Installed after the set-up, so that the encoder starts normally, and removed before the
    // first check, so that a failed expectation cannot leave it active for later tests.
    jpgSetAllocationFault(FailLargeBlocks);
    uint32_t size = 0;
    const int32_t msg = LWJPGWriteStrip(&id, pixels.data(), 0, h, w * 3, &size);
    jpgSetAllocationFault(nullptr);
    EXPECT_EQ(msg, JPGMsg_NoMemory);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(id, 0);
}

TEST(EncoderWriter, MakesRoomForEveryStuffedByte)
{
    int32_t id = 0;
    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 8, 8, 72, 72), JPGMsg_Ok);
    JPGImageContext* ctx = jpgGetContext(id);
    // A chunk of 3 MiB of 0xFF doubles when stuffed: far more than the room left for each chunk.
    const uint32_t n = 3u * 1024 * 1024;
    // The context owns this chunk and releases it in LWJPGResetJpeg. The old data is therefore
    // freed first, and the replacement comes from the library's allocator with the usual spare
    // bytes behind it.
    EcsNode* chunk = ctx->pFirstChunk;
    FreeGlobalMemory(chunk->pData);
    chunk->pData = static_cast<uint8_t*>(AllocateMemory(n + kJPGChunkSpare));
    std::memset(chunk->pData, 0xFF, n);
    chunk->ulSize = n;
    ASSERT_EQ(jpgWriteJFIFInfo(ctx), JPGMsg_Ok);
    const uint8_t* out = ctx->pJFIF;
    const uint32_t total = ctx->ulJFIFSize;
    const uint8_t sos[] = {0xFF, 0xDA};
    const uint8_t* scan = std::search(out, out + total, sos, sos + 2);
    // Skips the marker (2 bytes) and the scan header, which is 6 + 2 x 1 = 8 bytes long for one
    // component.
    const uint8_t* data = scan + 2 + 8;
    // Two bytes for each 0xFF plus the end marker: 2 x 3,145,728 + 2 = 6,291,458.
    ASSERT_EQ(static_cast<uint32_t>(out + total - data), 2 * n + 2);
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(data[2 * i], 0xFF);
        ASSERT_EQ(data[2 * i + 1], 0x00);
    }
    EXPECT_EQ(out[total - 2], 0xFF);
    EXPECT_EQ(out[total - 1], 0xD9);
    LWJPGResetJpeg(&id);
}

}  // namespace
