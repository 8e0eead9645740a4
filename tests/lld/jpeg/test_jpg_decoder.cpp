// Own baseline decoder against libjpeg-turbo: coefficients, pixels, strips, and the parser's cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "lld/jpeg/JPGDecoder.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

namespace {

using jpgtest::TurboCoefficients;
using jpgtest::TurboEncodeOptions;

// Carries the state that jpgDecodeMCURowCoefficients passes back to Collect through its untyped
// user pointer. The callback is told only the MCU column, so the row is held here and
// OwnCoefficients builds a new Collector for each MCU row. It owns nothing, and out->blocks must
// already have its full size because Collect writes without a bounds check.
struct Collector {
    const JPGImageContext* ctx;
    int row;
    TurboCoefficients* out;
};

// Takes the blocks of one MCU in stream order: component by component, and within a component row
// by row. With factors 2x2, 1x1 and 1x1, blocks 0 to 3 go to component 0, block 4 to component 1
// and block 5 to component 2, so b has to run on across the components.
void Collect(void* user, int32_t col, JPGMCUBlocks& blocks)
{
    auto* c = static_cast<Collector*>(user);
    int b = 0;
    for (int comp = 0; comp < c->ctx->lComponents; ++comp) {
        for (int by = 0; by < c->ctx->byVFactor[comp]; ++by) {
            for (int bx = 0; bx < c->ctx->byHFactor[comp]; ++bx, ++b) {
                // Coordinates in the component's own block grid, not in pixels. For a 2x2
                // component at MCU column 3 and row 1, x is 6 or 7 and y is 2 or 3.
                const int x = col * c->ctx->byHFactor[comp] + bx;
                const int y = c->row * c->ctx->byVFactor[comp] + by;
                // Blocks lie row by row with 64 coefficients each. The cast comes before the
                // multiplication so that the offset is computed in size_t rather than int.
                int16_t* dst = c->out->blocks[comp].data() + (static_cast<size_t>(y) * c->out->widthInBlocks[comp] + x) * 64;
                std::memcpy(dst, blocks[b], 64 * sizeof(int16_t));
            }
        }
    }
}

// Quantised coefficients as the own decoder reads them, laid out like the reference's.
int32_t OwnCoefficients(const std::vector<uint8_t>& jpeg, TurboCoefficients* out)
{
    int32_t id = 0;
    // With 0 as the fourth argument and a place for the id, the call keeps a context for decoding.
    // The tests that pass 1 and no id only read information.
    int32_t msg = LWJPGWriteJFIF(&id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Nothing needs releasing here, as a failed parse leaves no id; DamagedHeadersGiveTheirCodes
    // checks that.
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    JPGImageContext* ctx = jpgGetContext(id);
    // Rounded up, because a partly covered MCU is still coded in full. A 61 x 45 image with 16 x
    // 16 MCUs has 4 per row and 3 rows, so a 2x2 component gets 8 x 6 blocks, padding included.
    const int mcusPerRow = (ctx->lWidth + ctx->lMCUWidth - 1) / ctx->lMCUWidth;
    const int mcuRows = (ctx->lHeight + ctx->lMCUHeight - 1) / ctx->lMCUHeight;
    out->components = ctx->lComponents;
    for (int c = 0; c < ctx->lComponents; ++c) {
        out->widthInBlocks[c] = mcusPerRow * ctx->byHFactor[c];
        out->heightInBlocks[c] = mcuRows * ctx->byVFactor[c];
        // The buffers must be sized before the first row is decoded, since Collect copies straight
        // into them.
        out->blocks[c].assign(static_cast<size_t>(out->widthInBlocks[c]) * out->heightInBlocks[c] * 64, 0);
    }
    // The row call takes no row number, so the context moves on by itself and the rows have to be
    // requested once each, from the top. The loop ends at the first error, which is then the
    // result.
    for (int row = 0; row < mcuRows && msg == JPGMsg_Ok; ++row) {
        Collector collector{ctx, row, out};
        msg = jpgDecodeMCURowCoefficients(ctx, Collect, &collector);
    }
    // Reached after a decoding error as well, so the context is released on both outcomes.
    LWJPGResetJpeg(&id);
    return msg;
}

// Decodes a whole JFIF through the strip API in strips of the given height.
int32_t OwnDecode(const std::vector<uint8_t>& jpeg, int bits, uint32_t seq, int strip, std::vector<uint8_t>* pixels,
                  int* width, int* height, uint8_t fill = 0)
{
    // The caller's width and height are set only after a successful parse; on a refused stream
    // they keep their old values.
    int32_t id = 0, bpp = 0, w = 0, h = 0;
    int32_t msg = LWJPGWriteJFIF(&id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, &bpp, &w, &h, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    *width = w;
    *height = h;
    // Rows are packed without padding: 61 pixels at 24 bits take 183 bytes. The tests rely on this
    // when they index pixels by i alone.
    const int stride = w * bits / 8;
    // The fill value stays visible in bytes the decoder does not write, which
    // LayoutsAndTheFourthByte uses.
    pixels->assign(static_cast<size_t>(stride) * h, fill);
    // Strips are requested from top to bottom without gaps, and the last one is cut to the lines
    // that remain: 45 lines in strips of 16 become 16, 16 and 13.
    for (int y = 0; y < h && msg == JPGMsg_Ok; y += strip) {
        msg = LWJPGJpegDecoderStrip(&id, pixels->data() + static_cast<size_t>(y) * stride, bits, seq, y,
                                    std::min(strip, h - y), stride);
    }
    LWJPGResetJpeg(&id);
    return msg;
}

// One encoder setting for TurboMatrix. h and v are the sampling factors passed to the encoder, and
// restart is its restart interval, with 0 in the cases that have no restart in their name.
struct MatrixCase {
    const char* name;
    int components;
    int h, v;
    int restart;
    int width, height;
};

class TurboMatrix : public ::testing::TestWithParam<MatrixCase> {};

// Both matrix tests build their stream here, so a new field in MatrixCase takes effect in them
// only once it is copied into the options.
std::vector<uint8_t> TurboFor(const MatrixCase& c)
{
    TurboEncodeOptions o;
    o.components = c.components;
    o.hFactor = c.h;
    o.vFactor = c.v;
    o.restartInterval = c.restart;
    const auto pixels = jpgtest::TestImage(c.width, c.height, c.components, 7 + c.width);
    return jpgtest::TurboEncode(pixels, c.width, c.height, o);
}

// Compares before dequantisation and the inverse transform, so a mismatch points at entropy
// decoding, DC prediction or block placement rather than at rounding.
TEST_P(TurboMatrix, CoefficientsEqualReference)
{
    const MatrixCase& c = GetParam();
    const auto jpeg = TurboFor(c);
    ASSERT_FALSE(jpeg.empty());
    TurboCoefficients ref, own;
    ASSERT_TRUE(jpgtest::TurboReadCoefficients(jpeg, &ref));
    ASSERT_EQ(OwnCoefficients(jpeg, &own), JPGMsg_Ok);
    // Component count and block dimensions are asserted first because the loop below indexes both
    // buffers with the reference's size.
    ASSERT_EQ(own.components, ref.components);
    for (int comp = 0; comp < ref.components; ++comp) {
        ASSERT_EQ(own.widthInBlocks[comp], ref.widthInBlocks[comp]) << comp;
        ASSERT_EQ(own.heightInBlocks[comp], ref.heightInBlocks[comp]) << comp;
        for (size_t i = 0; i < ref.blocks[comp].size(); ++i) {
            // The index splits into block and position: i = 130 is block 2, coefficient 2.
            ASSERT_EQ(own.blocks[comp][i], ref.blocks[comp][i]) << "component " << comp << " block " << i / 64
                                                                << " coefficient " << i % 64;
        }
    }
}

// Runs the whole path through the strip API. The reference is taken as raw components and
// converted by ConvertPixel, so the library's own colour conversion is not part of the comparison.
TEST_P(TurboMatrix, PixelsWithinOneOfReference)
{
    const MatrixCase& c = GetParam();
    const auto jpeg = TurboFor(c);
    int rw = 0, rh = 0, rc = 0;
    const auto ref = jpgtest::TurboDecodeRaw(jpeg, &rw, &rh, &rc);
    ASSERT_FALSE(ref.empty());
    std::vector<uint8_t> own;
    int w = 0, h = 0;
    const int bits = c.components == 1 ? 8 : 24;
    // Strips of 16 lines cover one MCU row when v is 2 and two when v is 1.
    ASSERT_EQ(OwnDecode(jpeg, bits, 1, 16, &own, &w, &h), JPGMsg_Ok);
    ASSERT_EQ(w, rw);
    ASSERT_EQ(h, rh);
    // Keeps the largest deviation over all channels, so a failure reports how far off the image is
    // instead of stopping at the first pixel.
    int worst = 0;
    for (int i = 0; i < w * h; ++i) {
        uint8_t expect[3];
        // Gray data fills only expect[0], which is enough because the loop over k then runs once.
        if (c.components == 1) {
            expect[0] = ref[i];
        } else {
            jpgtest::ConvertPixel(ref[3 * i], ref[3 * i + 1], ref[3 * i + 2], expect);
        }
        for (int k = 0; k < c.components; ++k) {
            worst = std::max(worst, std::abs(own[static_cast<size_t>(i) * c.components + k] - expect[k]));
        }
    }
    EXPECT_LE(worst, 1);
}

// Many sizes are no multiple of the MCU, which exercises partial MCUs at the right and bottom
// edges. The restart intervals differ in how they meet the rows: Full444OddRestart has 5 MCUs a
// row and an interval of 7, so intervals cross row ends, while H2V2Restart has 4 of each and
// restarts at every row start. The names become test names and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sampling, TurboMatrix,
    ::testing::Values(MatrixCase{"Gray", 1, 1, 1, 0, 64, 48}, MatrixCase{"GrayOdd", 1, 1, 1, 0, 37, 29},
                      MatrixCase{"GrayLargeHardEdges", 1, 1, 1, 0, 400, 300},
                      MatrixCase{"ColourLargeHardEdges", 3, 2, 2, 0, 300, 200},
                      MatrixCase{"GrayRestart", 1, 1, 1, 5, 70, 40}, MatrixCase{"Full444", 3, 1, 1, 0, 40, 24},
                      MatrixCase{"Full444OddRestart", 3, 1, 1, 7, 33, 17}, MatrixCase{"H2V1", 3, 2, 1, 0, 50, 30},
                      MatrixCase{"H2V1Restart", 3, 2, 1, 3, 50, 30}, MatrixCase{"H2V2", 3, 2, 2, 0, 61, 45},
                      MatrixCase{"H2V2Restart", 3, 2, 2, 4, 61, 45}, MatrixCase{"H1V2", 3, 1, 2, 0, 45, 37},
                      MatrixCase{"H1V2Restart", 3, 1, 2, 2, 45, 37}, MatrixCase{"H2V2Restart1", 3, 2, 2, 1, 35, 33}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

using Bytes = std::vector<uint8_t>;

// Builds a marker segment with its big-endian length. The length counts its own two bytes but not
// the marker: a 65-byte table payload gives 67, stored as 00 43h. A payload above 65533 bytes
// would not fit the field.
Bytes Segment(uint8_t marker, const Bytes& payload)
{
    Bytes out(payload.size() + 4);
    out[0] = 0xFF;
    out[1] = marker;
    out[2] = static_cast<uint8_t>((payload.size() + 2) >> 8);
    out[3] = static_cast<uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A gray 8 x 8 JFIF with one-code tables: DC "0" -> dcSymbol, AC "0" -> acSymbol, entropy data of zeros.
Bytes OneCodeJpeg(uint8_t dcSymbol, uint8_t acSymbol)
{
    Bytes bits(16, 0);
    // One code of length 1 and none longer, so the only code is the single bit 0. Entropy data of
    // zero bits therefore always decodes to the one symbol in the table.
    bits[0] = 1;
    // The quantisation values are all 1 and the frame has one component with 1x1 sampling, so the
    // image is a single block. Both table selectors in the scan are 0, matching the DC table 00h
    // and the AC table 10h.
    return Cat({{0xFF, 0xD8}, Segment(0xDB, Cat({{0}, Bytes(64, 1)})), Segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}),
                Segment(0xC4, Cat({{0x00}, bits, {dcSymbol}})), Segment(0xC4, Cat({{0x10}, bits, {acSymbol}})),
                Segment(0xDA, {1, 1, 0x00, 0, 63, 0}), {0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9}});
}

// Returns the first error from either the parse or the strip decoding and drops the pixels. The
// default of 8 bits suits the gray streams built by hand here.
int32_t DecodeAll(const Bytes& jpeg, int bits = 8)
{
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    return OwnDecode(jpeg, bits, 1, 16, &pixels, &w, &h);
}

// In the first case the DC code takes one bit and each F1h two, its code and one value bit. The
// coefficients fall on positions 16, 32, 48 and then 64, after 9 of the 32 bits, so the error
// comes from the position and not from running out of data.
TEST(DecoderEntropy, DamagedDataGivesTheEntropyCode)
{
    // Symbol F1h (run 15, size 1) four times runs past zig-zag position 63.
    EXPECT_EQ(DecodeAll(OneCodeJpeg(0, 0xF1)), JPGMsg_BadEntropyData);
    // A DC size above 15 cannot be read.
    EXPECT_EQ(DecodeAll(OneCodeJpeg(16, 0x00)), JPGMsg_BadEntropyData);
    // The same stream with an end of block decodes.
    EXPECT_EQ(DecodeAll(OneCodeJpeg(0, 0x00)), JPGMsg_Ok);
}

// The first MCU needs only two bits of the single 00h byte, one for DC size 0 and one for end of
// block. The EOI follows where the restart marker and the second MCU would be.
TEST(DecoderEntropy, MissingRestartChunkGivesTheEntropyCode)
{
    // Restart interval of 1 MCU for a 16 x 8 image: the second interval has no data.
    Bytes bits(16, 0);
    bits[0] = 1;
    const Bytes jpeg = Cat({{0xFF, 0xD8}, Segment(0xDB, Cat({{0}, Bytes(64, 1)})),
                            Segment(0xC0, {8, 0, 8, 0, 16, 1, 1, 0x11, 0}), Segment(0xC4, Cat({{0x00}, bits, {0}})),
                            Segment(0xC4, Cat({{0x10}, bits, {0}})), Segment(0xDD, {0, 1}),
                            Segment(0xDA, {1, 1, 0x00, 0, 63, 0}), {0x00, 0xFF, 0xD9}});
    EXPECT_EQ(DecodeAll(jpeg), JPGMsg_BadEntropyData);
}

// A stream and the code expected from LWJPGWriteJFIF alone; no pixels are decoded for these cases.
// The text in what identifies the case when a check fails.
struct DamageCase {
    const char* what;
    Bytes jpeg;
    int32_t expect;
};

// Builds a small valid gray stream from named segments, then derives each case by replacing,
// dropping, cutting or adding a piece. The "valid" entry guards the others: if the shared segments
// were wrong, it would fail too.
std::vector<DamageCase> DamageCases()
{
    Bytes bits(16, 0);
    bits[0] = 1;
    const Bytes soi = {0xFF, 0xD8};
    const Bytes dqt = Segment(0xDB, Cat({{0}, Bytes(64, 1)}));
    const Bytes sof = Segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    const Bytes dhtDC = Segment(0xC4, Cat({{0x00}, bits, {0}}));
    const Bytes dhtAC = Segment(0xC4, Cat({{0x10}, bits, {0}}));
    const Bytes sos = Segment(0xDA, {1, 1, 0x00, 0, 63, 0});
    const Bytes data = {0x00, 0x00, 0xFF, 0xD9};
    // The cut at 30 bytes in the table below relies on this order: SOI takes 2 bytes and DQT the
    // next 69, so the cut lies within DQT.
    const Bytes good = Cat({soi, dqt, sof, dhtDC, dhtAC, sos, data});
    Bytes overfull(16, 0);
    // Only two different codes of length 1 exist, so three cannot form a prefix code.
    overfull[0] = 3;
    Bytes manySymbols(16, 0);
    // Together with the next line this announces 510 symbols, while the case supplies one. The
    // lengths themselves would fit a prefix code, so the count is what is wrong.
    manySymbols[15] = 255;
    manySymbols[14] = 255;
    // Coding forms outside the decoder's range, such as 12-bit samples, four components or
    // arithmetic coding, expect Unsupported, while broken lengths, slots and missing tables expect
    // BadHeader. A scan before the frame also expects Unsupported. In the restart case the 8 x 8
    // image has one MCU and so one interval, yet three restart markers split the data into four
    // chunks.
    return {
        {"valid", good, JPGMsg_Ok},
        {"no EOI: the data ends first", Cat({soi, dqt, sof, dhtDC, dhtAC, sos, {0x00, 0x00}}), JPGMsg_BadHeader},
        {"cut inside a segment", Bytes(good.begin(), good.begin() + 30), JPGMsg_BadHeader},
        {"segment length past the end", Cat({soi, {0xFF, 0xDB, 0x40, 0x00, 0x00}}), JPGMsg_BadHeader},
        {"segment length below 2", Cat({soi, {0xFF, 0xDB, 0x00, 0x01}, sof}), JPGMsg_BadHeader},
        {"three codes of length 1", Cat({soi, dqt, sof, Segment(0xC4, Cat({{0x00}, overfull, {0, 1, 2}}))}), JPGMsg_BadHeader},
        {"BITS count above the segment", Cat({soi, dqt, sof, Segment(0xC4, Cat({{0x00}, manySymbols, {0}}))}), JPGMsg_BadHeader},
        {"Huffman slot 5", Cat({soi, dqt, sof, Segment(0xC4, Cat({{0x05}, bits, {0}})), dhtAC, sos, data}), JPGMsg_BadHeader},
        {"DHT shorter than its BITS", Cat({soi, Segment(0xC4, {0x00, 1, 0, 0})}), JPGMsg_BadHeader},
        {"quantisation slot 4", Cat({soi, Segment(0xDB, Cat({{4}, Bytes(64, 1)})), sof}), JPGMsg_BadHeader},
        {"16-bit quantisation", Cat({soi, Segment(0xDB, Cat({{0x10}, Bytes(64, 1)})), sof}), JPGMsg_Unsupported},
        {"DQT length no multiple of 65", Cat({soi, Segment(0xDB, Bytes(30, 1)), sof}), JPGMsg_BadHeader},
        {"four components", Cat({soi, dqt, Segment(0xC0, {8, 0, 8, 0, 8, 4, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0})}),
         JPGMsg_Unsupported},
        {"12-bit precision", Cat({soi, dqt, Segment(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11, 0})}), JPGMsg_Unsupported},
        {"sampling factor 3", Cat({soi, dqt, Segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x31, 0, 2, 0x11, 0, 3, 0x11, 0})}),
         JPGMsg_Unsupported},
        {"sampling factor 0", Cat({soi, dqt, Segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x01, 0, 2, 0x11, 0, 3, 0x11, 0})}),
         JPGMsg_BadHeader},
        {"frame quantisation selector 4", Cat({soi, dqt, Segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 4})}), JPGMsg_BadHeader},
        {"frame shorter than its components", Cat({soi, dqt, Segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11})}), JPGMsg_BadHeader},
        {"scan before frame", Cat({soi, dqt, dhtDC, dhtAC, sos, data}), JPGMsg_Unsupported},
        {"scan with other component count", Cat({soi, dqt, sof, dhtDC, dhtAC, Segment(0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 63, 0}), data}),
         JPGMsg_Unsupported},
        {"scan table selector 4", Cat({soi, dqt, sof, dhtDC, dhtAC, Segment(0xDA, {1, 1, 0x40, 0, 63, 0}), data}), JPGMsg_BadHeader},
        {"spectral selection 1..63", Cat({soi, dqt, sof, dhtDC, dhtAC, Segment(0xDA, {1, 1, 0x00, 1, 63, 0}), data}),
         JPGMsg_Unsupported},
        {"a marker inside the entropy data is only logged and kept as data",
         Cat({soi, dqt, sof, dhtDC, dhtAC, sos, {0x00, 0x00}, Segment(0xDA, {1, 1, 0, 0, 63, 0}), data}), JPGMsg_Ok},
        {"frame after the scan", Cat({soi, dqt, sof, dhtDC, dhtAC, sos, {0x00, 0xFF, 0xDC, 0x00, 0x04, 0x00, 0x08}, sof, data}),
         JPGMsg_BadHeader},
        {"missing AC table", Cat({soi, dqt, sof, dhtDC, sos, data}), JPGMsg_BadHeader},
        {"missing quantisation table", Cat({soi, sof, dhtDC, dhtAC, sos, data}), JPGMsg_BadHeader},
        {"no entropy data", Cat({soi, dqt, sof, dhtDC, dhtAC, sos, {0xFF, 0xD9}}), JPGMsg_BadHeader},
        {"arithmetic coding", Cat({soi, dqt, Segment(0xC9, {8, 0, 8, 0, 8, 1, 1, 0x11, 0})}), JPGMsg_Unsupported},
        {"height 0 and no DNL", Cat({soi, dqt, Segment(0xC0, {8, 0, 0, 0, 8, 1, 1, 0x11, 0}), dhtDC, dhtAC, sos, data}),
         JPGMsg_BadHeader},
        {"restart markers beyond the MCUs",
         Cat({soi, dqt, sof, dhtDC, dhtAC, Segment(0xDD, {0, 1}), sos,
              {0x00, 0xFF, 0xD0, 0x01, 0xFF, 0xD1, 0x02, 0xFF, 0xD2, 0x03, 0xFF, 0xD9}}),
         JPGMsg_BadHeader},
        {"COM holding marker bytes is skipped by its length",
         Cat({soi, Segment(0xFE, {0xFF, 0xD9, 0xFF, 0xC2}), dqt, sof, dhtDC, dhtAC, sos, data}), JPGMsg_Ok},
        {"XMP APP1 is only logged", Cat({soi, Segment(0xE1, {'h', 't', 't', 'p', 0}), dqt, sof, dhtDC, dhtAC, sos, data}),
         JPGMsg_Ok},
    };
}

TEST(DecoderHeader, DamagedHeadersGiveTheirCodes)
{
    for (const DamageCase& c : DamageCases()) {
        // Starts at 0 for each case, so a non-zero value afterwards can only come from this call.
        int32_t id = 0;
        const int32_t msg = LWJPGWriteJFIF(&id, c.jpeg.data(), static_cast<uint32_t>(c.jpeg.size()), 0, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(msg, c.expect) << c.what;
        // A failed parse leaves no id behind.
        EXPECT_EQ(id != 0, msg == JPGMsg_Ok) << c.what;
        // Also runs with id 0 after a refused parse, so the reset has to accept an id that names
        // no context.
        LWJPGResetJpeg(&id);
    }
}

TEST(DecoderHeader, RandomDamageNeverEscapesTheCodes)
{
    // Flips, cuts and byte runs over real streams: every call ends with one of the library's codes
    // (under AddressSanitizer also without a bad access).
    const auto pixels = jpgtest::TestImage(48, 40, 3, 9);
    std::vector<Bytes> sources;
    // Three different structures: 2x2 sampling without restarts, 1x1 with an interval of 2, and
    // 1x2 with an interval of 1.
    for (const auto& [h, v, restart] : {std::tuple{2, 2, 0}, std::tuple{1, 1, 2}, std::tuple{1, 2, 1}}) {
        TurboEncodeOptions o;
        o.hFactor = h;
        o.vFactor = v;
        o.restartInterval = restart;
        sources.push_back(jpgtest::TurboEncode(pixels, 48, 40, o));
    }
    // The fixed seed and the plain modulo draws give the same damage on each run, so the round
    // number in a failure message is enough to find the stream again. Adding or removing a draw
    // changes all later rounds.
    std::mt19937 rng(8);
    // Ok belongs in the list because some damage, such as a flipped bit in the entropy data, can
    // leave a decodable stream.
    const int32_t allowed[] = {JPGMsg_Ok, JPGMsg_BadArgument, JPGMsg_Unsupported, JPGMsg_NoContext,
                               JPGMsg_BadEntropyData, JPGMsg_BadHeader};
    for (int round = 0; round < 3000; ++round) {
        Bytes jpeg = sources[round % sources.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // Drawn anew for each edit, since an earlier cut may have shortened the stream.
            const size_t at = rng() % jpeg.size();
            switch (rng() % 4) {
            case 0: jpeg[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: jpeg[at] = static_cast<uint8_t>(rng()); break;
            // At least one byte is kept, otherwise the next edit would compute a remainder by
            // zero.
            case 2: jpeg.resize(std::max<size_t>(at, 1)); break;
            // Writes 1 to 40 bytes of FFh, the marker prefix, and clips the run at the end of the
            // stream.
            default: std::fill(jpeg.begin() + at, jpeg.begin() + std::min(jpeg.size(), at + 1 + rng() % 40), 0xFF); break;
            }
        }
        std::vector<uint8_t> out;
        int w = 0, h = 0;
        // Source, depth and sequence all depend on round, so they are paired: the 2x2 source is
        // decoded at 32 bits with sequence 0 or 3, and the other two at 24 bits with sequence 1 or
        // 4 and 2 or 5. A different number of sources changes these pairs.
        const int bits = round % 3 == 0 ? 32 : 24;
        const int32_t msg = OwnDecode(jpeg, bits, static_cast<uint32_t>(round % 6), 16, &out, &w, &h);
        ASSERT_NE(std::find(std::begin(allowed), std::end(allowed), msg), std::end(allowed)) << "round " << round;
    }
}

// The same stream gets two answers: refused when a context for decoding is asked for, accepted
// when only the information is read.
TEST(DecoderHeader, ProgressiveIsRefusedExceptForThePlatformInfoRead)
{
    const auto pixels = jpgtest::TestImage(40, 30, 3, 1);
    TurboEncodeOptions o;
    o.progressive = true;
    const auto jpeg = jpgtest::TurboEncode(pixels, 40, 30, o);
    int32_t id = 0;
    EXPECT_EQ(LWJPGWriteJFIF(&id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              JPGMsg_Unsupported);
    EXPECT_EQ(id, 0);
    // The platform codec path is on at load, so an information-only read takes the frame's size.
    ASSERT_TRUE(jpgIsRunIntelJpeg());
    int32_t bits = 0, w = 0, h = 0;
    EXPECT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 1, &bits, &w, &h, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              JPGMsg_Ok);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
}

// A skip that returned to the scan marker at offset 10 would repeat forever, so a regression shows
// up as a hanging test and not as a wrong code.
TEST(DecoderHeader, PlatformInfoReadOfALateScanEnds)
{
    // A scan without a baseline frame in the last 8 bytes: the information-only read of the platform
    // path skips towards the end and must not come back to the same scan.
    const Bytes jpeg = {0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xDD, 0x00, 0x03, 0xF9, 0x01, 0xFF, 0xDA, 0x00, 0x03, 0x01, 0xFF};
    ASSERT_TRUE(jpgIsRunIntelJpeg());
    EXPECT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 1, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              JPGMsg_BadHeader);
}

TEST(DecoderHeader, HeightFromDNL)
{
    const auto pixels = jpgtest::TestImage(24, 40, 1, 2);
    TurboEncodeOptions o;
    o.components = 1;
    Bytes jpeg = jpgtest::TurboEncode(pixels, 24, 40, o);
    // Decoded before the stream is edited, to serve as the reference for the patched copy.
    std::vector<uint8_t> expected;
    int w = 0, h = 0;
    ASSERT_EQ(OwnDecode(jpeg, 8, 0, 16, &expected, &w, &h), JPGMsg_Ok);
    // Height 0 in the frame, and a DNL with 40 behind the scan.
    const uint8_t marker[] = {0xFF, 0xC0};
    auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(marker), std::end(marker));
    ASSERT_NE(sof, jpeg.end());
    // Counted from the marker: two bytes of marker, two of length and one of precision come first,
    // so the height is in bytes 5 and 6.
    sof[5] = 0;
    sof[6] = 0;
    // Inserted before the last two bytes, the EOI. The segment has length 4 and a two-byte line
    // count of 40.
    jpeg.insert(jpeg.end() - 2, {0xFF, 0xDC, 0x00, 0x04, 0x00, 40});
    std::vector<uint8_t> out;
    ASSERT_EQ(OwnDecode(jpeg, 8, 0, 16, &out, &w, &h), JPGMsg_Ok);
    EXPECT_EQ(h, 40);
    // Only the place of the height changed and the entropy data did not, so the pixels must match
    // exactly.
    EXPECT_EQ(out, expected);
}

// Offsets in the Exif data count from the byte-order mark, not from the "Exif" prefix. In the
// Motorola block the IFD at 8 has a two-byte count and two 12-byte entries, ending at 34; four
// bytes for the next IFD follow, which puts the two rationals at 38 and 46.
TEST(DecoderHeader, ExifResolution)
{
    // Motorola order: IFD at 8 with two entries, XResolution 300/1 and YResolution 200/0.
    const Bytes mm = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2,
                      0x01, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 38,
                      0x01, 0x1B, 0, 5, 0, 0, 0, 1, 0, 0, 0, 46,
                      0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 1, 0, 0, 0, 200, 0, 0, 0, 0};
    // Intel order with a single entry, XResolution. The entry ends at 22 and the rational 600/2
    // starts right there, without a link to a next IFD in between. There is no YResolution, so 0
    // is expected for it.
    const Bytes ii = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                      0x1A, 0x01, 5, 0, 1, 0, 0, 0, 22, 0, 0, 0, 0x58, 0x02, 0, 0, 2, 0, 0, 0};
    const auto base = OneCodeJpeg(0, 0);
    struct Case {
        const char* what;
        Bytes app1;
        int32_t x, y;
    };
    const Case cases[] = {{"Motorola, denominator 0 keeps the numerator", mm, 300, 200},
                          {"Intel 600/2", ii, 300, 0}};
    for (const Case& c : cases) {
        // APP1 goes directly behind the SOI; the first two bytes of base are skipped because they
        // are its own SOI.
        Bytes jpeg = Cat({{0xFF, 0xD8}, Segment(0xE1, c.app1), Bytes(base.begin() + 2, base.end())});
        // Starting from -1 shows that the expected 0 for a missing YResolution was really written
        // by the call.
        int32_t x = -1, y = -1;
        EXPECT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 1, nullptr, nullptr, nullptr,
                                 &x, &y, nullptr, nullptr, nullptr, nullptr, nullptr),
                  JPGMsg_Ok)
            << c.what;
        EXPECT_EQ(x, c.x) << c.what;
        EXPECT_EQ(y, c.y) << c.what;
    }
}

// The strip outputs describe restart intervals, not the pixel strips of LWJPGJpegDecoderStrip: 20
// MCUs at 4 per interval give 5. A single component has MCUs of 8 x 8, hence 10 per row in 2 rows.
TEST(DecoderHeader, RestartChunksAndInfoOutputs)
{
    // DRI 4 with 10 MCUs a row (80 x 16 gray): 20 MCUs in 5 chunks.
    const auto pixels = jpgtest::TestImage(80, 16, 1, 4);
    TurboEncodeOptions o;
    o.components = 1;
    o.restartInterval = 4;
    const auto jpeg = jpgtest::TurboEncode(pixels, 80, 16, o);
    int32_t bits, w, h, x, y, mcus, strips, stripMcus, mw, mh;
    ASSERT_EQ(LWJPGWriteJFIF(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 1, &bits, &w, &h, &x, &y, &mcus,
                             &strips, &stripMcus, &mw, &mh),
              JPGMsg_Ok);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(mcus, 20);
    EXPECT_EQ(strips, 5);
    EXPECT_EQ(stripMcus, 4);
    EXPECT_EQ(mw, 8);
    EXPECT_EQ(mh, 8);
}

TEST(DecoderHeader, ScanComponentsApplyByPosition)
{
    // The scan lists the components as 3, 2, 1 with the tables swapped accordingly: the first scan
    // entry still applies to the first frame component.
    const auto pixels = jpgtest::TestImage(16, 16, 3, 6);
    const auto jpeg = jpgtest::TurboEncode(pixels, 16, 16, TurboEncodeOptions{});
    Bytes renamed = jpeg;
    const uint8_t marker[] = {0xFF, 0xDA};
    auto sos = std::search(renamed.begin(), renamed.end(), std::begin(marker), std::end(marker));
    ASSERT_NE(sos, renamed.end());
    // From the marker, byte 4 is the component count and each entry is an id followed by its table
    // selectors. Only the ids at 5, 7 and 9 are changed; the selector bytes stay, so equal pixels
    // mean the ids do not decide which component an entry applies to.
    sos[5] = 3;
    sos[7] = 2;
    sos[9] = 1;
    std::vector<uint8_t> a, b;
    int w, h;
    ASSERT_EQ(OwnDecode(jpeg, 24, 1, 16, &a, &w, &h), JPGMsg_Ok);
    ASSERT_EQ(OwnDecode(renamed, 24, 1, 16, &b, &w, &h), JPGMsg_Ok);
    EXPECT_EQ(a, b);
}

TEST(DecoderOutput, LayoutsAndTheFourthByte)
{
    const auto pixels = jpgtest::TestImage(40, 24, 3, 3);
    const auto jpeg = jpgtest::TurboEncode(pixels, 40, 24, TurboEncodeOptions{});
    // Sequence 1 at 24 bits is the yardstick for the other layouts. Its own channel order is
    // checked against the reference in PixelsWithinOneOfReference.
    std::vector<uint8_t> rgb;
    int w, h;
    ASSERT_EQ(OwnDecode(jpeg, 24, 1, 16, &rgb, &w, &h), JPGMsg_Ok);
    struct Case {
        int bits;
        uint32_t seq;
        int r, g, b;   // byte positions
    };
    const Case cases[] = {{24, 0, 0, 1, 2}, {24, 3, 2, 1, 0}, {32, 2, 0, 1, 2}, {32, 4, 2, 1, 0}, {32, 5, 1, 2, 3}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        // The fill of 77h is neither 0 nor 255, so a decoder that wrote either of these into the
        // spare byte would be noticed.
        ASSERT_EQ(OwnDecode(jpeg, c.bits, c.seq, 16, &out, &w, &h, 0x77), JPGMsg_Ok);
        const int bpp = c.bits / 8;
        for (int i = 0; i < w * h; ++i) {
            const uint8_t* px = &out[static_cast<size_t>(i) * bpp];
            ASSERT_EQ(px[c.r], rgb[3 * i]);
            ASSERT_EQ(px[c.g], rgb[3 * i + 1]);
            ASSERT_EQ(px[c.b], rgb[3 * i + 2]);
            if (bpp == 4) {
                // The four positions add up to 6, so subtracting the three colour positions leaves
                // the spare one: byte 3 for 0, 1, 2 and byte 0 for 1, 2, 3.
                ASSERT_EQ(px[6 - c.r - c.g - c.b], 0x77) << "the fourth byte is left as it is";
            }
        }
    }
    // Gray data cannot become 24-bit pixels, nor colour data 8-bit ones.
    TurboEncodeOptions gray;
    gray.components = 1;
    const auto grayJpeg = jpgtest::TurboEncode(jpgtest::TestImage(16, 16, 1, 1), 16, 16, gray);
    // The parse never learns the requested depth, as OwnDecode passes bits only to the strip call,
    // so the refusal comes from there.
    EXPECT_EQ(DecodeAll(grayJpeg, 24), JPGMsg_Unsupported);
    EXPECT_EQ(DecodeAll(jpeg, 8), JPGMsg_Unsupported);
}

// The stream comes from the library's own encoder. The order matters: the strip call reports the
// size, the buffer is allocated with it, and only then does LWJPGReadJFIF fetch the finished JFIF.
TEST(DecoderOutput, UntransformedRgbIsPlacedWithoutConversion)
{
    const auto pixels = jpgtest::TestImage(24, 16, 3, 5);
    int32_t id = 0;
    ASSERT_EQ(LWJPGJpegEncoder(&id, 0, 0, 95, 24, 0, 24, 16, 72, 72), JPGMsg_Ok);
    uint32_t size = 0;
    ASSERT_EQ(LWJPGWriteStrip(&id, pixels.data(), 0, 16, 72, &size), JPGMsg_Ok);
    Bytes jpeg(size);
    ASSERT_EQ(LWJPGReadJFIF(&id, jpeg.data(), size), JPGMsg_Ok);
    std::vector<uint8_t> rgb, bgra;
    int w, h;
    ASSERT_EQ(OwnDecode(jpeg, 24, 0, 16, &rgb, &w, &h), JPGMsg_Ok);
    ASSERT_EQ(OwnDecode(jpeg, 32, 4, 16, &bgra, &w, &h), JPGMsg_Ok);
    int worst = 0;
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(rgb[3 * i + c] - pixels[3 * i + c]));
            // Two decodes of one stream must agree exactly, with channel c at byte 2 - c in the
            // blue-first layout. Only the comparison with the source pixels gets a tolerance,
            // because the encoding is lossy.
            ASSERT_EQ(bgra[4 * i + 2 - c], rgb[3 * i + c]);
        }
    }
    EXPECT_LE(worst, 32) << "R, G and B come back as they went in";
}

}  // namespace
