// Working tables of the own codec and the JFIF assembler, against values and bytes written out by hand
// and against libjpeg-turbo's standard tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/Public.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The expected entry is a 14-bit fixed-point product of two cosine factors, s(0) = 1 and s(k) =
// sqrt(2) x cos(k x pi / 16). Entry 1 is 16384 x 1.38704 = 22725 and entry 63 is 16384 x 0.2759 x
// 0.2759 = 1247, the two factors the quantisation test works with.
TEST(Tables, ScaleFactorsAreRoundedProducts)
{
    const double pi = std::acos(-1.0);
    auto s = [&](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16); };
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            // The product is symmetric in u and v, so a table stored by rows or by columns passes
            // alike.
            EXPECT_EQ(jpgAANScale[8 * u + v], std::lround(16384 * s(u) * s(v))) << u << "," << v;
        }
    }
}

// jpgBuildQuantTb multiplies a quantiser by its jpgAANScale entry, adds half of the divisor and
// shifts right by its first argument. Without the added half the results would be cut off instead
// of rounded: 11 x 22725 / 2048 is 122.06, but 99 x 1247 / 2048 is 60.28 and rounding has to be
// right for both.
TEST(Tables, ScaledQuantisation)
{
    // Zero-initialised, so the quantisers not set below are 0; the check of entry 2 relies on
    // that.
    JPGQuantTable t{};
    t.byQuant[0] = 16;
    t.byQuant[1] = 11;
    t.byQuant[63] = 99;
    ASSERT_EQ(jpgBuildQuantTb(11, 1, &t), JPGMsg_Ok);
    // (16 x 16384 + 1024) >> 11 = 128; (11 x 22725 + 1024) >> 11 = 122; (99 x 1247 + 1024) >> 11 = 60.
    EXPECT_EQ(t.lScaled[0], 128);
    EXPECT_EQ(t.lScaled[1], 122);
    EXPECT_EQ(t.lScaled[63], 60);
    // The same table is built a second time from the unchanged byQuant values. One more bit of
    // shift halves the results, 128 to 64 and 60 to 30, which shows that lScaled is overwritten
    // and not accumulated.
    ASSERT_EQ(jpgBuildQuantTb(12, 0, &t), JPGMsg_Ok);
    // (16 x 16384 + 2048) >> 12 = 64; (11 x 22725 + 2048) >> 12 = 61; (99 x 1247 + 2048) >> 12 = 30.
    EXPECT_EQ(t.lScaled[0], 64);
    EXPECT_EQ(t.lScaled[1], 61);
    EXPECT_EQ(t.lScaled[63], 30);
    // With quantiser 0 just the rounding term is left, and 2048 >> 12 = 0.
    EXPECT_EQ(t.lScaled[2], 0);
    EXPECT_EQ(jpgBuildQuantTb(12, 0, nullptr), JPGMsg_BadArgument);
}

// libjpeg-turbo fills its standard tables while its defaults are being set, so a compressor object
// is enough; no destination is attached and no image is compressed.
TEST(Tables, StandardTablesEqualTheReference)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, because that call already
    // reports failures through cinfo.err.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // jpeg_set_defaults picks the JPEG colour space from in_color_space, so the input format must
    // be set before it runs.
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // Quality 50 keeps the base tables unscaled.
    jpeg_set_quality(&cinfo, 50, TRUE);
    // Slot 0 holds the luminance quantisers and slot 1 the chrominance ones. libjpeg keeps
    // quantval in natural order, so the equality also fixes the order of jpgStdLumQuant and
    // jpgStdChromQuant.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[i], jpgStdLumQuant[i]) << i;
        EXPECT_EQ(cinfo.quant_tbl_ptrs[1]->quantval[i], jpgStdChromQuant[i]) << i;
    }
    // The two arrays run in parallel: index t must name the same table in both, in the order DC
    // luminance, AC luminance, DC chrominance, AC chrominance.
    const JPGStdHuffman* ours[4] = {&jpgStdDCLum, &jpgStdACLum, &jpgStdDCChrom, &jpgStdACChrom};
    JHUFF_TBL* refs[4] = {cinfo.dc_huff_tbl_ptrs[0], cinfo.ac_huff_tbl_ptrs[0], cinfo.dc_huff_tbl_ptrs[1],
                          cinfo.ac_huff_tbl_ptrs[1]};
    for (int t = 0; t < 4; ++t) {
        int count = 0;
        for (int len = 1; len <= 16; ++len) {
            // libjpeg indexes bits by code length and leaves bits[0] unused, while pBits starts
            // with length 1. Length 16 is therefore bits[16] against pBits[15].
            EXPECT_EQ(refs[t]->bits[len], ours[t]->pBits[len - 1]) << t << " length " << len;
            count += refs[t]->bits[len];
        }
        // The count has to agree before the symbols are compared, since it bounds the reads from
        // pHuffVal in the next loop.
        ASSERT_EQ(count, ours[t]->lCount);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(refs[t]->huffval[i], ours[t]->pHuffVal[i]) << t << " symbol " << i;
        }
    }
    jpeg_destroy_compress(&cinfo);
}

TEST(Tables, HuffmanCodesFollowAnnexC)
{
    // One code of length 1, none of length 2, three of length 3: 0, then 100, 101, 110.
    JPGHuffTable t{};
    // byBits[n] counts the codes of length n + 1, so index 0 stands for length 1 and index 2 for
    // length 3.
    t.byBits[0] = 1;
    t.byBits[2] = 3;
    const uint8_t vals[] = {7, 8, 9, 10};
    std::memcpy(t.byHuffVal, vals, 4);
    ASSERT_EQ(jpgBuildHuffTb(&t), JPGMsg_Ok);
    EXPECT_EQ(t.lCount, 4);
    const uint16_t codes[] = {0b0, 0b100, 0b101, 0b110};
    const uint8_t sizes[] = {1, 3, 3, 3};
    for (int i = 0; i < 4; ++i) {
        // Codes are canonical: add 1 after a code and append zeros when the length grows. After 0
        // comes 1, two lengths later that is 100, then 101 and 110.
        EXPECT_EQ(t.wCodes[i], codes[i]) << i;
        EXPECT_EQ(t.bySizes[i], sizes[i]) << i;
    }
    // The four codes fit into the 8 bits that index byPrefix and wFastLookup, so they count as
    // short. The next test has a 9-bit code that is left out of this count.
    EXPECT_EQ(t.lShortCount, 4);
    // Leading ones: code 0 has none, 100 and 101 one, 110 two; entries never met keep the count.
    EXPECT_EQ(t.wFirstIndexByOnes[0], 0);
    // Among the codes with one leading 1 the lowest index is stored: 100 at index 1, not 101 at
    // index 2.
    EXPECT_EQ(t.wFirstIndexByOnes[1], 1);
    EXPECT_EQ(t.wFirstIndexByOnes[2], 3);
    EXPECT_EQ(t.wFirstIndexByOnes[3], 4);
    EXPECT_EQ(t.wFirstIndexByOnes[16], 4);
    // Prefix table: 0xxxxxxx -> 0, 100xxxxx -> 1, 101xxxxx -> 2, 110xxxxx -> 3, 111xxxxx -> none.
    EXPECT_EQ(t.byPrefix[0x00], 0);
    EXPECT_EQ(t.byPrefix[0x7F], 0);
    EXPECT_EQ(t.byPrefix[0x80], 1);
    EXPECT_EQ(t.byPrefix[0x9F], 1);
    EXPECT_EQ(t.byPrefix[0xA0], 2);
    EXPECT_EQ(t.byPrefix[0xC5], 3);
    EXPECT_EQ(t.byPrefix[0xE0], 255);
    EXPECT_EQ(t.byPrefix[0xFF], 255);
    // 0xA3 is 10100011, which begins with code 101 of index 2. The entry packs the code length 3
    // into the high byte and the symbol 9 into the low byte.
    EXPECT_EQ(t.wFastLookup[0xA3], (3 << 8) | 9);
    // 0xE0 begins with 111, which is no code here. 0 can mark that because a real entry has a
    // length of at least 1 in its high byte.
    EXPECT_EQ(t.wFastLookup[0xE0], 0);
}

TEST(Tables, LongCodesGetMaxCodePerLength)
{
    // Lengths 2 x 2 ("00", "01"), then 1 x 9 bits: 100000000.
    JPGHuffTable t{};
    // Index 1 is length 2 and index 8 is length 9. After 00 and 01 the next code is 10, and seven
    // more zeros bring it to 9 bits.
    t.byBits[1] = 2;
    t.byBits[8] = 1;
    const uint8_t vals[] = {1, 2, 3};
    std::memcpy(t.byHuffVal, vals, 3);
    jpgBuildHuffTb(&t);
    EXPECT_EQ(t.lShortCount, 2);
    EXPECT_EQ(t.wCodes[2], 0b100000000);
    // The largest code of a length is also its last one; with a single 9-bit code that is the code
    // itself, 256.
    EXPECT_EQ(t.lMaxCode[9], 0b100000000);
    // The offset turns a code into its symbol index by one addition: the first 9-bit code has
    // index 2, so the offset is 2 - 256 = -254.
    EXPECT_EQ(t.lValOffset[9] + 0b100000000, 2);
    // A length without codes gets -1, which is below any code value, so a comparison "code <=
    // maximum" cannot succeed there.
    EXPECT_EQ(t.lMaxCode[3], -1);
    // 0x80 holds the first 8 bits of the 9-bit code. No short code matches it, so the entry is 0
    // as for an unused prefix.
    EXPECT_EQ(t.wFastLookup[0x80], 0);
}

// Two limits apply: the codes must fit into a binary tree, where a code of length n takes 1 / 2^n
// of it, and there may be at most 256 symbols. Two codes of length 1 take the whole tree, three
// would take 1.5 of it.
TEST(Tables, HuffmanBitsValidity)
{
    struct Case {
        const char* what;
        int length, count;
        bool valid;
    };
    const Case cases[] = {
        {"two codes of length 1 fill the tree", 1, 2, true},
        {"three codes of length 1 overflow", 1, 3, false},
        {"255 codes of length 8", 8, 255, true},
        {"nothing", 4, 0, true},
    };
    for (const Case& c : cases) {
        uint8_t bits[16] = {};
        // One length is filled per case and the others stay 0, so the result depends on that count
        // alone.
        bits[c.length - 1] = static_cast<uint8_t>(c.count);
        EXPECT_EQ(jpgHuffBitsValid(bits), c.valid) << c.what;
    }
    uint8_t fits[16] = {};
    // 255 / 256 + 2 / 512 = 1, so the tree is exactly full and the symbol count is the one limit
    // that is broken.
    fits[7] = 255;
    fits[8] = 2;
    EXPECT_FALSE(jpgHuffBitsValid(fits)) << "257 codes fit the tree but not the 256 symbols";
    uint8_t many[16];
    // 16 x 255 = 4080 codes; the 255 codes of length 1 overflow the tree as well.
    std::memset(many, 255, sizeof(many));
    EXPECT_FALSE(jpgHuffBitsValid(many)) << "more than 256 symbols";
}

// An entry is the position of the first 0 bit from the top, which equals the number of leading
// ones: 191 is 10111111 and gives 1, 254 is 11111110 and gives 7. 255 has no 0 bit, so its entry
// is the out-of-range value 255.
TEST(Tables, ZeroPositionTable)
{
    uint8_t t[256];
    jpgBuildZeroPositionTable(t);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[127], 0);
    EXPECT_EQ(t[128], 1);
    EXPECT_EQ(t[191], 1);
    EXPECT_EQ(t[192], 2);
    EXPECT_EQ(t[0xF0], 4);
    EXPECT_EQ(t[254], 7);
    EXPECT_EQ(t[255], 255);
}

// The restart interval is the number of MCUs in one strip: width / MCU width rounded up, times
// strip height / MCU height. 100 pixels in 8-wide MCUs are 13 across and 32 lines are 4 down,
// together 52.
TEST(Tables, RestartIntervalOfAStrip)
{
    struct Case {
        const char* what;
        int sampling, bits, width, strip;
        int32_t msg, dri;
    };
    // 120 lines are refused although the 8-line MCUs of a gray image would divide them, so the
    // rule of 16 holds regardless of the MCU size. The last case has 8192 x 128 = 1048576 MCUs,
    // too many for the 16-bit field of a DRI segment.
    const Case cases[] = {
        {"gray 8 x 8 MCUs", 0, 8, 100, 32, JPGMsg_Ok, 13 * 4},
        {"colour 2 x 1: 16 wide", 16, 24, 100, 32, JPGMsg_Ok, 7 * 4},
        {"colour 1 x 2: 16 high", 32, 24, 100, 32, JPGMsg_Ok, 13 * 2},
        {"colour 2 x 2", 48, 24, 100, 32, JPGMsg_Ok, 7 * 2},
        {"gray ignores sampling", 48, 8, 100, 32, JPGMsg_Ok, 13 * 4},
        {"120 lines is no multiple of 16", 0, 8, 100, 120, JPGMsg_BadArgument, -1},
        {"1 bit per pixel", 0, 1, 100, 32, JPGMsg_Unsupported, -1},
        {"unknown sampling", 8, 24, 100, 32, JPGMsg_BadArgument, -1},
        {"above 65535 MCUs", 0, 8, 65535, 1024, JPGMsg_BadArgument, -1},
    };
    for (const Case& c : cases) {
        // Preset to -1 so that the refused cases also show that the output is left untouched.
        int32_t dri = -1;
        EXPECT_EQ(jpgJFIFGetDRI(c.sampling, c.bits, c.width, c.strip, &dri), c.msg) << c.what;
        EXPECT_EQ(dri, c.dri) << c.what;
    }
    EXPECT_EQ(jpgJFIFGetDRI(0, 8, 16, 16, nullptr), JPGMsg_BadArgument);
}

// Segment bytes: marker, big-endian length of the payload plus 2, payload.
Bytes Segment(uint8_t marker, const Bytes& payload)
{
    Bytes out(payload.size() + 4);
    out[0] = 0xFF;
    out[1] = marker;
    // The length field counts its own two bytes but not the marker. A payload of 65 bytes gives
    // 67, stored as 0x00 0x43.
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

// The explicit length of 56 leaves the terminating zero out of the COM payload.
const Bytes kComText = [] {
    const char* text = "TLJpeg Library 1.2.61.0: JFIF assembled from JPEG strips";
    return Bytes(text, text + 56);
}();

// Annex K.3 and K.5, written out.
const Bytes kDCLumBits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// 12 symbols, the sum of kDCLumBits; a DHT payload with another number of symbols would not match
// its counts.
const Bytes kDCVals = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to 162, the number of AC symbols copied from jpgStdACLum further down.
const Bytes kACLumBits = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};

// The payload holds version 1.0, unit 1 for dots per inch, both densities in big-endian order and
// a 0 x 0 thumbnail. A density of 300 is stored as 1, 44.
Bytes App0(int x, int y)
{
    return Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 0, 1, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x),
                          static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y), 0, 0});
}

// The last argument of jpgJFIFWrite chooses the step: 0 appends a strip, 1 finishes the file with
// its header. Finishing needs at least one strip, and jpgJFIFFree must cope with a record that got
// no buffer.
TEST(JfifJoin, HeaderBeforeAnyStripIsRefused)
{
    JPGJFIF r{};
    r.lBitsPerPixel = 8;
    r.lWidth = 16;
    EXPECT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_NoContext);
    jpgJFIFFree(&r);
    EXPECT_EQ(r.pLibBuffer, nullptr);
}

TEST(JfifJoin, WrongParameters)
{
    const uint8_t data[] = {1, 2};
    JPGJFIF r{};
    r.lWidth = 0;
    EXPECT_EQ(jpgJFIFWrite(data, &r, 2, 0), JPGMsg_BadArgument);
    // A wrong value is put right before the next one is set, so one fault at a time is tested.
    r.lWidth = 16;
    // The frame header stores the height in 16 bits, so 65535 is the largest possible value.
    r.lHeight = 65536;
    EXPECT_EQ(jpgJFIFWrite(data, &r, 2, 0), JPGMsg_BadArgument);
    // Height 0 is no fault; the Adobe test below finishes a file with it.
    r.lHeight = 0;
    // -1 asks for an interval worked out from the strip, as the later tests do; values below it
    // are refused.
    r.lRestartInterval = -2;
    EXPECT_EQ(jpgJFIFWrite(data, &r, 2, 0), JPGMsg_BadArgument);
    EXPECT_EQ(jpgJFIFWrite(data, nullptr, 2, 0), JPGMsg_BadArgument);
}

TEST(JfifJoin, ThreeEntropyStripsGetRestartMarkersAndABuiltHeader)
{
    uint8_t quant[64];
    for (int i = 0; i < 64; ++i) {
        quant[i] = static_cast<uint8_t>(i + 1);  // natural order
    }
    JPGJFIF r{};
    r.lBitsPerPixel = 8;
    r.lWidth = 20;
    r.lHeight = 48;
    r.lStripHeight = 16;
    r.lXResolution = 300;
    r.lYResolution = 200;
    r.lRestartInterval = -1;
    r.pLumTable = quant;
    // The second strip ends in an EOI marker. It has to go, since a decoder would stop there and
    // lose the third strip.
    const Bytes strips[3] = {{0x11, 0x22}, {0x33, 0xFF, 0xD9}, {0x44}};
    for (const Bytes& s : strips) {
        ASSERT_EQ(jpgJFIFWrite(s.data(), &r, static_cast<int32_t>(s.size()), 0), JPGMsg_Ok);
    }
    ASSERT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_Ok);

    // DQT from natural into zig-zag order: entry k is natural position Z[k] + 1.
    const Bytes dqt = {0, 1, 2, 9, 17, 10, 3, 4, 11, 18, 25, 33, 26, 19, 12, 5, 6, 13, 20, 27, 34, 41, 49,
                       42, 35, 28, 21, 14, 7, 8, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30, 23, 16, 24,
                       31, 38, 45, 52, 59, 60, 53, 46, 39, 32, 40, 47, 54, 61, 62, 55, 48, 56, 63, 64};
    const Bytes acLumVals(jpgStdACLum.pHuffVal, jpgStdACLum.pHuffVal + 162);
    // Restart markers stand between strips and count up from 0xD0; behind the last strip comes EOI
    // instead. The frame carries the whole image of 48 lines, while the DRI value describes one
    // strip.
    const Bytes expected = Cat({
        {0xFF, 0xD8},
        App0(300, 200),
        Segment(0xFE, kComText),
        Segment(0xDB, dqt),
        Segment(0xC0, {8, 0, 48, 0, 20, 1, 1, 0x11, 0}),
        Segment(0xC4, Cat({{0x00}, kDCLumBits, kDCVals})),
        Segment(0xC4, Cat({{0x10}, kACLumBits, acLumVals})),
        // ceil(20 / 8) x (16 / 8) = 6 MCUs a strip.
        Segment(0xDD, {0, 6}),
        Segment(0xDA, {1, 1, 0x00, 0, 63, 0}),
        {0x11, 0x22, 0xFF, 0xD0, 0x33, 0xFF, 0xD1, 0x44, 0xFF, 0xD9},
    });
    EXPECT_EQ(Bytes(r.pJFIF, r.pJFIF + r.lSize), expected);
    // Nothing may follow the header.
    EXPECT_EQ(jpgJFIFWrite(strips[0].data(), &r, 2, 0), JPGMsg_NoContext);
    jpgJFIFFree(&r);
}

TEST(JfifJoin, CompleteJpegStripsKeepTheirTablesAndLoseTheirMarkers)
{
    // A first strip with APP0, COM, DQT, APP1, SOF0 and SOS: the APP and COM segments go, the rest
    // stays in order; later strips give only their entropy data.
    const Bytes dqt = Segment(0xDB, Bytes(65, 1));
    // Three components and luminance factors 0x22 are what the record must report after the first
    // strip as 24 bits and sampling 48. The frame height of 16 becomes the strip height.
    const Bytes sof = Segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    const Bytes sos = Segment(0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    const Bytes first = Cat({{0xFF, 0xD8}, App0(72, 72), Segment(0xFE, {'x'}), dqt, Segment(0xE1, {'E', 'x'}), sof,
                             sos, {0xAA, 0xBB, 0xFF, 0xD9}});
    // The entropy data holds a stuffed 0xFF 0x00, which is data and must survive; the EOI behind
    // it is cut.
    const Bytes second = Cat({{0xFF, 0xD8}, dqt, sof, sos, {0xCC, 0xFF, 0x00, 0xFF, 0xD9}});
    JPGJFIF r{};
    r.lWidth = 16;
    r.lHeight = 40;
    r.lXResolution = 300;
    r.lYResolution = 300;
    r.lRestartInterval = -1;
    ASSERT_EQ(jpgJFIFWrite(first.data(), &r, static_cast<int32_t>(first.size()), 0), JPGMsg_Ok);
    EXPECT_EQ(r.lBitsPerPixel, 24);
    EXPECT_EQ(r.lSampling, 48);
    EXPECT_EQ(r.lStripHeight, 16);
    ASSERT_EQ(jpgJFIFWrite(second.data(), &r, static_cast<int32_t>(second.size()), 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_Ok);
    // Just the two height bytes change, from 16 to 40. The value comes from lHeight of the record
    // and not from the strips, which add up to 32 lines.
    const Bytes patchedSof = Segment(0xC0, {8, 0, 40, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    const Bytes expected = Cat({
        {0xFF, 0xD8},
        App0(300, 300),
        Segment(0xFE, kComText),
        // 16 x 16 MCUs: ceil(16 / 16) x (16 / 16) = 1 a strip.
        Segment(0xDD, {0, 1}),
        dqt,
        patchedSof,
        sos,
        {0xAA, 0xBB, 0xFF, 0xD0, 0xCC, 0xFF, 0x00, 0xFF, 0xD9},
    });
    EXPECT_EQ(Bytes(r.pJFIF, r.pJFIF + r.lSize), expected);
    jpgJFIFFree(&r);
}

// An Adobe APP14 segment in the first strip makes the assembler open with APP14 instead of APP0.
// The segment is built anew: the source has 100 in its seventh byte, the result has 0.
TEST(JfifJoin, AdobeFirstStripGetsAdobeHeader)
{
    const Bytes adobe = Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
    const Bytes sof = Segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    const Bytes sos = Segment(0xDA, {1, 1, 0, 0, 63, 0});
    const Bytes strip = Cat({{0xFF, 0xD8}, adobe, sof, sos, {0x01, 0xFF, 0xD9}});
    JPGJFIF r{};
    // Height and restart interval stay 0, so the frame keeps its own 8 lines and no DRI segment is
    // written.
    r.lWidth = 8;
    ASSERT_EQ(jpgJFIFWrite(strip.data(), &r, static_cast<int32_t>(strip.size()), 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_Ok);
    const Bytes expected = Cat({{0xFF, 0xD8},
                                Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0}),
                                Segment(0xFE, kComText),
                                sof,
                                sos,
                                {0x01, 0xFF, 0xD9}});
    EXPECT_EQ(Bytes(r.pJFIF, r.pJFIF + r.lSize), expected);
    jpgJFIFFree(&r);
}

// The two strips have 210 bytes together and would fit into 1100, so the refusal shows that part
// of the buffer is held back from the strips. The refused strip does not spoil the record: the
// file can still be finished with the first one.
TEST(JfifJoin, CallersBufferMustHoldTheStrips)
{
    std::vector<uint8_t> buffer(1100);
    JPGJFIF r{};
    r.pJFIF = buffer.data();
    r.lCapacity = static_cast<int32_t>(buffer.size());
    r.lBitsPerPixel = 8;
    r.lWidth = 8;
    r.lHeight = 8;
    r.pLumTable = jpgStdLumQuant;
    const Bytes small(10, 0x55), large(200, 0x66);
    ASSERT_EQ(jpgJFIFWrite(small.data(), &r, 10, 0), JPGMsg_Ok);
    EXPECT_EQ(jpgJFIFWrite(large.data(), &r, 200, 0), JPGMsg_NoContext);
    ASSERT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_Ok);
    // The finished file starts at the first byte of the caller's buffer, with no new buffer put in
    // its place.
    EXPECT_EQ(r.pJFIF, buffer.data());
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0xD8);
    EXPECT_EQ(buffer[r.lSize - 2], 0xFF);
    EXPECT_EQ(buffer[r.lSize - 1], 0xD9);
    jpgJFIFFree(&r);
}

// With pJFIF null the library supplies the buffer and must enlarge it while keeping the strips
// already stored. The result is larger than the 10 MiB of data because header and EOI are added.
TEST(JfifJoin, LibraryBufferGrowsForLargeStrips)
{
    JPGJFIF r{};
    r.lBitsPerPixel = 8;
    r.lWidth = 8;
    r.lHeight = 8;
    r.pLumTable = jpgStdLumQuant;
    // The fill byte is not 0xFF, so nothing in the data can be taken for a marker.
    const Bytes big(5 * 1024 * 1024, 0x12);
    ASSERT_EQ(jpgJFIFWrite(big.data(), &r, static_cast<int32_t>(big.size()), 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(big.data(), &r, static_cast<int32_t>(big.size()), 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(nullptr, &r, 0, 1), JPGMsg_Ok);
    EXPECT_GT(r.lSize, 10 * 1024 * 1024);
    jpgJFIFFree(&r);
}

}  // namespace
