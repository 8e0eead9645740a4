// The JFIF writer against bytes written out by hand: headers for 8 and 24 bits, JBIG, strip joining,
// inputs with their own header, calling sequence and failures, buffer sizes, allocation retries,
// the restart interval and the device quantisation tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lld/device/DeviceContext.h"
#include "lld/engine/TLJFIFWriter.h"
#include "platform/clock/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kMiB = 1024 * 1024;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Leaves out the terminating zero, so the length is that of the visible text.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The finished file, or the collected data behind the head room.
Bytes FileOf(const TLJFIFContext& c) { return Bytes(c.pJFIF, c.pJFIF + c.nJFIFSize); }
Bytes CollectedOf(const TLJFIFContext& c)
{
    // Valid before the finish, while pJFIF is still the start of the buffer and nJFIFSize includes
    // the head room. Finishing moves pJFIF to the first header byte, and from then on FileOf
    // applies.
    return Bytes(c.pJFIF + kTLJFIFHeadRoom, c.pJFIF + c.nJFIFSize);
}

// Frees the writer's buffer at the end of each test.
struct Context : TLJFIFContext {
    // Zeroing the base gives the empty context the writer starts from. The tests set just the
    // fields they need, so nDRI, nSampling, nZigzagTables and nAdobe are 0 unless a test says
    // otherwise.
    Context() : TLJFIFContext{} {}
    ~Context() { TLJFIFFree(this); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// With finish = 1 the data is collected and the header written in the same call, so no later Put
// is accepted.
int32_t Put(TLJFIFContext& c, const Bytes& data, int32_t finish = 0)
{
    return TLJFIFWrite(&c, data.data(), static_cast<int32_t>(data.size()), finish);
}

int32_t Finish(TLJFIFContext& c) { return TLJFIFWrite(&c, nullptr, 0, 1); }

// Natural-order tables whose zigzag reading is easy to write out: entry i holds base + i.
struct Tables {
    uint8_t luma[64];
    uint8_t chroma[64];
    Tables()
    {
        // Luma runs from 1 to 64 and chroma from 101 to 164. The ranges do not overlap, so a
        // swapped table or a wrong order shows in the bytes.
        for (int i = 0; i < 64; ++i) {
            luma[i] = static_cast<uint8_t>(1 + i);
            chroma[i] = static_cast<uint8_t>(101 + i);
        }
    }
};

// Natural index of each zigzag position, plus the table's base.
Bytes Zigzag(uint8_t base)
{
    // Position 2 reads natural index 8, so Zigzag(1) begins 1, 2, 9, 17, 10, 3.
    const int order[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                           41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                           30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    Bytes out;
    for (int k : order) {
        out.push_back(static_cast<uint8_t>(base + k));
    }
    return out;
}

const Bytes kSOI = {0xFF, 0xD8};
const Bytes kEOI = {0xFF, 0xD9};
// APP0 at 300 x 200 dpi.
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x01,
                     0x01, 0x2C, 0x00, 0xC8, 0x00, 0x00};
// The last byte is the colour transform, 0 for raw data; App14KeepsItsTransformByte covers input
// that brings its own.
const Bytes kApp14 = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
// The length 0x44 is 68: two bytes for itself and 66 characters of text. Changing the text means
// changing this byte too.
const Bytes kCom = Cat({{0xFF, 0xFE, 0x00, 0x44},
                        Text("Baseline JFIF assembled by the scan engine from the JPEG page data")});

// ITU-T T.81 Annex K: K.3 (DC luminance), K.4 (DC chrominance), K.5 (AC luminance), K.6 (AC
// chrominance), each as one DHT segment.
const Bytes kDhtDcLuma = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                          0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The length 0x1F is 31: 2 for itself, 1 for class and table number, 16 code counts and 12
// symbols. The fifth byte, 0x01, names DC table 1.
const Bytes kDhtDcChroma = {0xFF, 0xC4, 0x00, 0x1F, 0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The length 0xB5 is 181: 2 + 1 + 16 counts + 162 symbols. In the fifth byte the high digit 1
// marks an AC table and the low digit is its number.
const Bytes kDhtAcLuma = {
    0xFF, 0xC4, 0x00, 0xB5, 0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA};
const Bytes kDhtAcChroma = {
    0xFF, 0xC4, 0x00, 0xB5, 0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA};

// The two resolutions differ so that an exchange of X and Y shows in APP0. The context keeps
// pointers into t, which must live until the file is finished.
void SetRaw(TLJFIFContext& c, const Tables& t, int32_t bits, int32_t width, int32_t height, int32_t strip)
{
    c.nBitPerPixel = bits;
    c.nWidth = width;
    c.nHeight = height;
    c.nHeightStrip = strip;
    c.nResolutionX = 300;
    c.nResolutionY = 200;
    c.pLumaTable = t.luma;
    c.pChromaTable = t.chroma;
}

TEST(JfifWriterHeader, EightBitsWithRestartInterval)
{
    const Tables t;
    Context c;
    // Two strips of 16 lines make up the 32 lines. The frame header holds height before width:
    // 0x0020, then 0x0018 for 24.
    SetRaw(c, t, 8, 24, 32, 16);
    c.nDRI = -1;
    // The strip bytes are arbitrary, because the writer joins entropy-coded data without decoding
    // it.
    ASSERT_EQ(Put(c, {0x12, 0x34}), 1);
    ASSERT_EQ(Put(c, {0x56}), 1);
    ASSERT_EQ(Finish(c), 1);
    const Bytes expected = Cat({
        kSOI, kApp0, kCom,
        Cat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, Zigzag(1)}),
        {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x20, 0x00, 0x18, 0x01, 0x01, 0x11, 0x00},
        kDhtDcLuma, kDhtAcLuma,
        // 16 / 8 block rows x 24 / 8 blocks = 6 MCUs per strip.
        {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x06},
        {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00},
        {0x12, 0x34, 0xFF, 0xD0, 0x56}, kEOI,
    });
    EXPECT_EQ(FileOf(c), expected);
    // The -1 that asked for a computed interval has been replaced by the result.
    EXPECT_EQ(c.nDRI, 6);
    // The header ends where the collected data begins.
    EXPECT_EQ(c.pJFIF, c.in.pJFIFMem + kTLJFIFHeadRoom - (expected.size() - 5 - 2));
}

TEST(JfifWriterHeader, TwentyFourBitsWithBothTables)
{
    const Tables t;
    Context c;
    SetRaw(c, t, 24, 40, 48, 16);
    c.nSampling = 3;  // 2 x 2: MCUs of 16 x 16
    c.nDRI = -1;
    // One strip of 16 lines is given although nHeight is 48, and the frame header still says 0x30:
    // the height comes from the field, not from counting raw strips.
    ASSERT_EQ(Put(c, {0xAB, 0xCD}, 1), 1);
    const Bytes expected = Cat({
        kSOI, kApp0, kCom,
        Cat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, Zigzag(1)}),
        Cat({{0xFF, 0xDB, 0x00, 0x43, 0x01}, Zigzag(101)}),
        {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x28, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
         0x01},
        kDhtDcLuma, kDhtAcLuma, kDhtDcChroma, kDhtAcChroma,
        // 16 / 16 MCU rows x ceil(40 / 16) = 3 MCUs.
        {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x03},
        {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00},
        {0xAB, 0xCD}, kEOI,
    });
    EXPECT_EQ(FileOf(c), expected);
}

// Each case: what the variant changes in the header, and the bytes it must give.
TEST(JfifWriterHeader, VariantsOfTheRawHeader)
{
    const Tables t;
    struct Case {
        const char* what;
        int32_t sampling, zigzag, adobe, dri;
        bool chroma;
        Bytes expected;
    };
    // Stops just before the sampling byte of the first component, which each case inserts itself;
    // sofTail continues from there. The frame is 16 x 16.
    const Bytes sof24 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01};
    const Bytes sofTail = {0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const Bytes sos24 = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    // Holds 1 to 64 in plain order, the bytes expected when nZigzagTables says that no reordering
    // is needed.
    Bytes lumaAsGiven(t.luma, t.luma + 64);
    const Bytes dqtLuma = Cat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, Zigzag(1)});
    const Bytes dqtChroma = Cat({{0xFF, 0xDB, 0x00, 0x43, 0x01}, Zigzag(101)});
    const Bytes dhts = Cat({kDhtDcLuma, kDhtAcLuma, kDhtDcChroma, kDhtAcChroma});
    const Bytes tail = {0x77, 0xFF, 0xD9};
    // In the last case a strip of 16 x 16 pixels at 1 x 1 sampling has 2 x 2 = 4 MCUs, so the
    // given 99 gives way to 4. With an interval of 0 no DRI segment is written.
    const Case cases[] = {
        {"sampling 2x1 gives 21h, no restart interval", 1, 0, 0, 0, true,
         Cat({kSOI, kApp0, kCom, dqtLuma, dqtChroma, sof24, {0x21}, sofTail, dhts, sos24, tail})},
        {"sampling 1x2 gives 12h", 2, 0, 0, 0, true,
         Cat({kSOI, kApp0, kCom, dqtLuma, dqtChroma, sof24, {0x12}, sofTail, dhts, sos24, tail})},
        {"tables already in zigzag order are written as given", 0, 1, 0, 0, false,
         Cat({kSOI, kApp0, kCom, {0xFF, 0xDB, 0x00, 0x43, 0x00}, lumaAsGiven, sof24, {0x11}, sofTail, dhts, sos24,
              tail})},
        {"no chrominance table: one DQT", 0, 0, 0, 0, false,
         Cat({kSOI, kApp0, kCom, dqtLuma, sof24, {0x11}, sofTail, dhts, sos24, tail})},
        {"Adobe: APP14 instead of APP0", 0, 0, 1, 0, true,
         Cat({kSOI, kApp14, kCom, dqtLuma, dqtChroma, sof24, {0x11}, sofTail, dhts, sos24, tail})},
        {"a given interval is replaced by the strip's", 0, 0, 0, 99, true,
         Cat({kSOI, kApp0, kCom, dqtLuma, dqtChroma, sof24, {0x11}, sofTail, dhts,
              {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04}, sos24, tail})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        SetRaw(c, t, 24, 16, 16, 16);
        c.nSampling = k.sampling;
        c.nZigzagTables = k.zigzag;
        c.nAdobe = k.adobe;
        c.nDRI = k.dri;
        if (!k.chroma) {
            c.pChromaTable = nullptr;
        }
        ASSERT_EQ(Put(c, {0x77}, 1), 1);
        EXPECT_EQ(FileOf(c), k.expected);
    }
}

TEST(JfifWriterHeader, BilevelDataGetsAJbigHeader)
{
    // No quantisation tables are set, since a bilevel page does not need them.
    Context c;
    c.nBitPerPixel = 1;
    c.nWidth = 1728;
    c.nHeight = 2200;
    ASSERT_EQ(Put(c, {0x01, 0x02}), 1);
    ASSERT_EQ(Put(c, {0x03}), 1);
    ASSERT_EQ(Finish(c), 1);
    // The width 1728 is 0x06C0 and the height 2200 is 0x0898, each in four bytes. The chunks
    // follow one another directly, with neither restart marker between them nor EOI at the end.
    const Bytes expected = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xC0, 0x00, 0x00, 0x08, 0x98,
                            0x00, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x40, 0x01, 0x02, 0x03};
    EXPECT_EQ(FileOf(c), expected);
}

TEST(JfifWriterJoin, RawStripsAreJoinedWithRestartMarkers)
{
    const Tables t;
    struct Case {
        const char* what;
        int32_t dri;
        std::vector<Bytes> strips;
        Bytes collected;
        int32_t rstCount;
    };
    // The writer ends the collected data with an EOI after each strip, and the next strip
    // overwrites it with a restart marker or, at interval 0, with its own data. The marker is 0xD0
    // plus the strips so far minus one, modulo 8: the tenth strip follows marker 8, which is 0xD0
    // again.
    const Case cases[] = {
        {"three strips: RST0 and RST1 in place of the first two EOIs", -1, {{0xAA, 0xBB}, {0xCC}, {0xDD}},
         {0xAA, 0xBB, 0xFF, 0xD0, 0xCC, 0xFF, 0xD1, 0xDD, 0xFF, 0xD9}, 3},
        {"without an interval the EOIs are removed", 0, {{0xAA, 0xBB}, {0xCC}, {0xDD}},
         {0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0xD9}, 0},
        {"a strip that ends with an EOI gets no second one", 4, {{0xAA, 0xFF, 0xD9}, {0xCC, 0xFF, 0xD9}},
         {0xAA, 0xFF, 0xD0, 0xCC, 0xFF, 0xD9}, 2},
        {"the marker number wraps after RST7", 2,
         {{0x00}, {0x01}, {0x02}, {0x03}, {0x04}, {0x05}, {0x06}, {0x07}, {0x08}, {0x09}},
         {0x00, 0xFF, 0xD0, 0x01, 0xFF, 0xD1, 0x02, 0xFF, 0xD2, 0x03, 0xFF, 0xD3, 0x04, 0xFF, 0xD4, 0x05,
          0xFF, 0xD5, 0x06, 0xFF, 0xD6, 0x07, 0xFF, 0xD7, 0x08, 0xFF, 0xD0, 0x09, 0xFF, 0xD9},
         10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        SetRaw(c, t, 8, 16, 16, 8);
        c.nDRI = k.dri;
        for (const Bytes& s : k.strips) {
            ASSERT_EQ(Put(c, s), 1);
        }
        EXPECT_EQ(CollectedOf(c), k.collected);
        // Counts the strips, not the markers between them: three strips give 3 with two markers.
        // At interval 0 it stays 0.
        EXPECT_EQ(c.in.nRSTCount, k.rstCount);
        // The head room stays clear until the header is written.
        EXPECT_EQ(Bytes(c.pJFIF, c.pJFIF + kTLJFIFHeadRoom), Bytes(kTLJFIFHeadRoom, 0));
        ASSERT_EQ(Finish(c), 1);
        const Bytes file = FileOf(c);
        ASSERT_GE(file.size(), k.collected.size());
        // Finishing adds bytes in front alone; the collected part, with its closing EOI, must come
        // out unchanged.
        EXPECT_EQ(Bytes(file.end() - static_cast<long>(k.collected.size()), file.end()), k.collected);
    }
}

// A complete JPEG file of the given frame height as a device would send it: SOI, APP0, DQT, APP1,
// SOF0, COM, DHT, [DRI], [APP14], SOS, entropy data, EOI, and some bytes after the EOI.
struct DeviceFile {
    // Any height works, while the width is fixed at 24 in InSof. driValue matters when dri is set,
    // and transform when adobe is set.
    uint16_t height = 16;
    bool dri = false;
    uint16_t driValue = 0;
    bool adobe = false;
    uint8_t transform = 1;
    // First byte of the entropy data, set differently per file so that the order of joined strips
    // can be read from the output.
    uint8_t entropy = 0x11;
};

// The DQT and DHT bodies are far shorter than real ones. That is enough here, because the writer
// is expected to carry these segments over whole, by their length.
const Bytes kInDqt = {0xFF, 0xDB, 0x00, 0x05, 0x00, 0x01, 0x02};
const Bytes kInDht = {0xFF, 0xC4, 0x00, 0x04, 0x00, 0x09};
const Bytes kInSos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};

Bytes InSof(uint16_t height)
{
    // One component at 1 x 1, 8 bits a sample. The height sits at offset 5, after marker, length
    // and precision.
    return {0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
            0x00, 0x18, 0x01, 0x01, 0x11, 0x00};
}

Bytes MakeDeviceFile(const DeviceFile& f)
{
    // The segments to be dropped alternate with the ones to be kept, so a writer that cut one
    // continuous range would lose a table. The APP0 states 72 dpi, which must not reach the
    // finished file.
    Bytes out = Cat({kSOI, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 72, 0, 72, 0, 0}, kInDqt,
                     {0xFF, 0xE1, 0x00, 0x06, 'E', 'x', 'i', 'f'}, InSof(f.height),
                     {0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c'}, kInDht});
    if (f.dri) {
        out = Cat({out, {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(f.driValue >> 8),
                         static_cast<uint8_t>(f.driValue)}});
    }
    if (f.adobe) {
        out = Cat({out, {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, f.transform}});
    }
    // The two zeros behind the EOI stand for padding after the image, which the writer has to cut.
    return Cat({out, kInSos, {f.entropy, 0x22}, kEOI, {0x00, 0x00}});
}

TEST(JfifWriterOwnHeader, CollectedFileKeepsItsSoiAndLosesOnlyAppAndComSegments)
{
    Context c;
    c.nDRI = 0;
    ASSERT_EQ(Put(c, MakeDeviceFile({})), 1);
    // The context was empty apart from nDRI, so the four values that follow were read from the
    // input's frame header.
    EXPECT_EQ(c.in.nHasHeader, 1);
    EXPECT_EQ(c.nBitPerPixel, 8);
    EXPECT_EQ(c.nWidth, 24);
    EXPECT_EQ(c.nHeightStrip, 16);
    EXPECT_EQ(c.nHeight, 16);  // without an interval the first frame's height is the page's
    // The segment between the removed APP0 and APP1 is kept, the bytes after the EOI are cut, and the
    // collected data is a JPEG file of its own.
    EXPECT_EQ(CollectedOf(c), Cat({kSOI, kInDqt, InSof(16), kInDht, kInSos, {0x11, 0x22}, kEOI}));
    // Offset of the frame height in the buffer: SOI is 2 bytes, the kept DQT 7, and 5 more are the
    // marker, length and precision of SOF0. The writer needs it to rewrite the height when further
    // strips raise it.
    EXPECT_EQ(c.in.nHeightPos, kTLJFIFHeadRoom + 2 + 7 + 5);
    ASSERT_EQ(Finish(c), 1);
    // The new APP0 has resolution 0 x 0, from the context's unset fields rather than the 72 of the
    // input. APP0 and COM go in directly behind the SOI.
    EXPECT_EQ(FileOf(c), Cat({kSOI, Cat({{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}),
                              kCom, kInDqt, InSof(16), kInDht, kInSos, {0x11, 0x22}, kEOI}));
}

TEST(JfifWriterOwnHeader, StripFilesRaiseTheHeightOnlyWhenCounted)
{
    struct Case {
        const char* what;
        int32_t dri;
        DeviceFile first;
        int32_t height;       // nHeight after three strips
        Bytes headerDRI;      // the DRI segment put in front of the input's segments
        Bytes driInFile;      // the input's own DRI segment as finished
    };
    // driValue is still 0 in withDRI, so the first two variants are the same file and the name of
    // the second just states what matters.
    DeviceFile withDRI;
    withDRI.dri = true;
    DeviceFile withZeroDRI = withDRI;
    withZeroDRI.driValue = 0;
    DeviceFile withOwnValue = withDRI;
    withOwnValue.driValue = 5;
    // A non-zero nDRI turns on the counting, and each file then adds its 16 lines. In the last
    // case the input's 5 wins over the context's 7.
    const Case cases[] = {
        // 16 lines / 8 x 24 / 8 = 6 MCUs per strip.
        {"counted: 16 x 3 lines, interval computed, DRI added", -1, {}, 48, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x06}, {}},
        {"not counted: the first strip's height stays", 0, {}, 16, {}, {}},
        {"the input's DRI of 0 is computed and rewritten", -1, withZeroDRI, 48, {},
         {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x06}},
        {"the input's own interval is kept", 7, withOwnValue, 48, {}, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x05}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        c.nDRI = k.dri;
        // The second and third files have no DRI. Their headers are dropped, so the interval in
        // the result can come from the first file or from the writer.
        DeviceFile second;
        second.entropy = 0x33;
        DeviceFile third;
        third.entropy = 0x44;
        ASSERT_EQ(Put(c, MakeDeviceFile(k.first)), 1);
        ASSERT_EQ(Put(c, MakeDeviceFile(second)), 1);
        ASSERT_EQ(Put(c, MakeDeviceFile(third)), 1);
        EXPECT_EQ(c.nHeight, k.height);
        ASSERT_EQ(Finish(c), 1);
        // With an interval, RST0 and RST1 stand where the first two EOIs were; without one the
        // strips touch. The final EOI remains in both.
        const Bytes entropy = k.dri != 0 ? Bytes{0x11, 0x22, 0xFF, 0xD0, 0x33, 0x22, 0xFF, 0xD1, 0x44, 0x22, 0xFF, 0xD9}
                                         : Bytes{0x11, 0x22, 0x33, 0x22, 0x44, 0x22, 0xFF, 0xD9};
        // The frame header must show the raised height, 48 or 16, although each input file said
        // 16.
        const Bytes expected = Cat({kSOI,
                                    {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
                                    kCom, k.headerDRI, kInDqt, InSof(static_cast<uint16_t>(k.height)), kInDht,
                                    k.driInFile, kInSos, entropy});
        EXPECT_EQ(FileOf(c), expected);
    }
}

TEST(JfifWriterOwnHeader, App14KeepsItsTransformByte)
{
    for (uint8_t transform : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(transform);
        Context c;
        DeviceFile f;
        f.adobe = true;
        f.transform = transform;
        ASSERT_EQ(Put(c, MakeDeviceFile(f), 1), 1);
        EXPECT_EQ(c.nAdobe, 1);
        const Bytes file = FileOf(c);
        // Just the transform is carried over: the input had 100 in its version field, and the
        // written segment has 0 there.
        const Bytes app14 = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, transform};
        ASSERT_GE(file.size(), 2 + app14.size());
        EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 2 + static_cast<long>(app14.size())), app14);
    }
}

// Each case: a failing call and its result; the collected data and the writer's state stay as they were.
TEST(JfifWriterSequence, FailuresLeaveTheCollectedDataUnchanged)
{
    const Tables t;
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer. Each one
        // spoils a field after two strips have been collected successfully.
        void (*change)(TLJFIFContext&);
        Bytes data;
        int32_t finish;
        int32_t expected;
    };
    // The starting context has 8 bits, 16 x 16 pixels and strips of 16 lines. Wrong parameters or
    // data give -1, interval trouble -8. At width 65535 and strip height 128 there are 8192 x 16 =
    // 131072 MCUs, above the limit of 65535.
    const Case cases[] = {
        {"negative header flag", [](TLJFIFContext&) {}, {}, -1, -1},
        {"width above 65535", [](TLJFIFContext& c) { c.nWidth = 65536; }, {0x01}, 0, -1},
        {"negative height", [](TLJFIFContext& c) { c.nHeight = -1; }, {0x01}, 0, -1},
        {"interval below -1", [](TLJFIFContext& c) { c.nDRI = -2; }, {0x01}, 0, -8},
        {"interval above 65535", [](TLJFIFContext& c) { c.nDRI = 65536; }, {0x01}, 0, -8},
        {"no luminance table", [](TLJFIFContext& c) { c.pLumaTable = nullptr; }, {}, 1, -1},
        {"16 bits per pixel", [](TLJFIFContext& c) { c.nBitPerPixel = 16; }, {}, 1, -1},
        {"24 bits with sampling code 4", [](TLJFIFContext& c) { c.nBitPerPixel = 24; c.nSampling = 4; }, {}, 1, -1},
        {"strip height 12 with 8 x 8 MCUs", [](TLJFIFContext& c) { c.nHeightStrip = 12; }, {}, 1, -1},
        {"interval to compute without a strip height", [](TLJFIFContext& c) { c.nHeightStrip = 0; }, {}, 1, -8},
        {"interval beyond 65535 MCUs", [](TLJFIFContext& c) { c.nWidth = 65535; c.nHeightStrip = 128; }, {}, 1, -8},
        {"a later JPEG file without a scan", [](TLJFIFContext&) {},
         {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x05, 0x00, 0x01, 0x02, 0x55}, 0, -1},
        {"a later JPEG file whose segment runs past its end", [](TLJFIFContext&) {},
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x40, 0x08}, 0, -1},
        {"a null data pointer with a size", [](TLJFIFContext&) {}, {}, 0, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        c.nDRI = -1;
        ASSERT_EQ(Put(c, {0xAA, 0xBB}), 1);
        ASSERT_EQ(Put(c, {0xCC}), 1);
        // Taken from the start of the buffer, not from behind the head room, so a header begun
        // before the failure would show as well.
        const Bytes before = Bytes(c.pJFIF, c.pJFIF + c.nJFIFSize);
        // Copies just the base struct, which has no destructor that frees, so the snapshot never
        // owns the buffer. It is taken before the case changes a field.
        const TLJFIFContext state = c;
        k.change(c);
        int32_t ret;
        // The table cannot express this case, since empty data always goes in as null with size 0.
        // It is picked out by its text, so a change to that text must be made in both places.
        if (std::string(k.what) == "a null data pointer with a size") {
            ret = TLJFIFWrite(&c, nullptr, 5, 0);
        } else {
            ret = TLJFIFWrite(&c, k.data.empty() ? nullptr : k.data.data(), static_cast<int32_t>(k.data.size()),
                              k.finish);
        }
        EXPECT_EQ(ret, k.expected);
        EXPECT_EQ(c.pJFIF, state.pJFIF);
        EXPECT_EQ(c.nJFIFSize, state.nJFIFSize);
        EXPECT_EQ(c.in.nRSTCount, state.in.nRSTCount);
        // A failed finish must not count as finished, or the caller could not correct the field
        // and try again.
        EXPECT_EQ(c.in.nFinished, 0);
        EXPECT_EQ(Bytes(c.pJFIF, c.pJFIF + c.nJFIFSize), before);
    }
}

TEST(JfifWriterSequence, CallsOutOfOrder)
{
    const Tables t;
    EXPECT_EQ(TLJFIFWrite(nullptr, nullptr, 0, 0), -1);
    {
        SCOPED_TRACE("finishing an empty context");
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        EXPECT_EQ(Finish(c), -4);
        // Finishing does not allocate: an empty context stays without a buffer.
        EXPECT_EQ(c.pJFIF, nullptr);
    }
    {
        SCOPED_TRACE("finishing after a call without data: a buffer but no head room");
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        // A call without data succeeds and allocates, but collects nothing, so the size stays 0.
        ASSERT_EQ(TLJFIFWrite(&c, nullptr, 0, 0), 1);
        EXPECT_EQ(c.nJFIFMemSize, 6 * kMiB);
        EXPECT_EQ(c.nJFIFSize, 0);
        EXPECT_EQ(Finish(c), -4);
    }
    {
        SCOPED_TRACE("appending to or finishing a finished file");
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        ASSERT_EQ(Put(c, {0x01}, 1), 1);
        const Bytes file = FileOf(c);
        EXPECT_EQ(Put(c, {0x02}), -4);
        EXPECT_EQ(Finish(c), -4);
        EXPECT_EQ(FileOf(c), file);
    }
    {
        SCOPED_TRACE("a caller's buffer is never grown");
        // Room for 8 bytes behind the head room. Three data bytes and an EOI take 5; four more
        // bytes would need at least 3 + 4 + 2 = 9. own is declared before c, so it still exists
        // when c is freed.
        Bytes own(kTLJFIFHeadRoom + 8, 0xEE);
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        c.pJFIF = own.data();
        c.nJFIFMemSize = static_cast<int32_t>(own.size());
        ASSERT_EQ(Put(c, {0x01, 0x02, 0x03}), 1);
        EXPECT_EQ(Put(c, {0x04, 0x05, 0x06, 0x07}), -4);
        EXPECT_EQ(CollectedOf(c), (Bytes{0x01, 0x02, 0x03, 0xFF, 0xD9}));
        ASSERT_EQ(Finish(c), 1);
        EXPECT_GE(c.pJFIF, own.data());
        // The end of the file is still 5 bytes behind the head room, and the line above shows that
        // the header began inside the caller's buffer.
        EXPECT_EQ(c.pJFIF + c.nJFIFSize, own.data() + kTLJFIFHeadRoom + 5);
    }
    {
        SCOPED_TRACE("a collected size outside the buffer");
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        ASSERT_EQ(Put(c, {0x01}), 1);
        // Kept so that the real size can be restored before the context is freed.
        const int32_t size = c.nJFIFSize;
        c.nJFIFSize = c.nJFIFMemSize + 1;
        EXPECT_EQ(Put(c, {0x02}), -1);
        // Not empty, yet far inside the head room, where collected data can never end. The first
        // attempt tested the other side, one byte beyond the buffer.
        c.nJFIFSize = 17;
        EXPECT_EQ(Put(c, {0x02}), -1);
        c.nJFIFSize = size;
    }
}

TEST(JfifWriterBuffer, FirstSizeAndGrowth)
{
    struct Case {
        const char* what;
        int32_t width, height, data;
        int32_t expected;
    };
    // The first buffer is the data size times (blocks / 135000 + 1), plus 2 MiB, but at least 4
    // MiB. 100 bytes would come to little more than 2 MiB and so get the minimum. Without a width
    // the factor is 8: 3/8 MiB becomes 3 MiB, plus 2.
    const Case cases[] = {
        {"small data: 4 MiB", 2480, 3508, 100, 4 * kMiB},
        // 1000 x 1000 blocks: 1.5 MiB x (1000000 / 135000 + 1 = 8) = 12 MiB, + 2 MiB.
        {"data scaled by the blocks", 8000, 8000, 3 * kMiB / 2, 14 * kMiB},
        // A height below 32 counts as 2048: 1000 x 256 blocks, factor 2.
        {"short page counted as 2048 lines", 8000, 16, 3 * kMiB / 2, 5 * kMiB},
        {"unknown width: data x 8", 0, 100, 3 * kMiB / 8, 5 * kMiB},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        c.nBitPerPixel = 8;
        c.nWidth = k.width;
        c.nHeight = k.height;
        const Bytes data(static_cast<size_t>(k.data), 0x5A);
        // No tables are set: collecting works without them, and they are not required until the
        // header is written.
        ASSERT_EQ(Put(c, data), 1);
        EXPECT_EQ(c.nJFIFMemSize, k.expected);
    }
    {
        SCOPED_TRACE("growth keeps the data and adds 1 MiB beyond the need");
        Context c;
        c.nBitPerPixel = 8;
        c.nWidth = 16;
        ASSERT_EQ(Put(c, {0x01, 0x02}), 1);
        ASSERT_EQ(c.nJFIFMemSize, 4 * kMiB);
        // As large as the whole buffer, so with the head room in front it cannot fit and the
        // buffer has to grow.
        const Bytes big(static_cast<size_t>(4 * kMiB), 0x33);
        ASSERT_EQ(Put(c, big), 1);
        // What was collected (head room, 2 bytes, EOI), the new data, 2 for its EOI, and 1 MiB more.
        EXPECT_EQ(c.nJFIFMemSize, kTLJFIFHeadRoom + 4 + 4 * kMiB + 2 + kMiB);
        // Two bytes less than the growth allowed for: the first EOI is overwritten because nDRI is
        // 0, while the calculation above still counted it.
        EXPECT_EQ(c.nJFIFSize, kTLJFIFHeadRoom + 2 + 4 * kMiB + 2);
        EXPECT_EQ(c.pJFIF[kTLJFIFHeadRoom], 0x01);
        EXPECT_EQ(c.pJFIF[kTLJFIFHeadRoom + 1], 0x02);
        EXPECT_EQ(c.pJFIF[kTLJFIFHeadRoom + 2], 0x33);
        EXPECT_EQ(c.pJFIF[c.nJFIFSize - 1], 0xD9);
    }
}

// Fails the first `failures` attempts and counts every attempt, on a virtual clock.
struct FailingAllocations {
    explicit FailingAllocations(int failures)
        : scoped(clock)
    {
        // Returning true makes the attempt fail. The count rises on successful attempts too, so 98
        // failures followed by a success leave it at 99.
        TLJFIFSetAllocationFailHook([this, failures](size_t) { return attempts++ < failures; });
    }
    // The hook holds a pointer to this object and must be removed before the object is gone.
    ~FailingAllocations() { TLJFIFSetAllocationFailHook({}); }
    // Declared before scoped, which is built from it and so must be destroyed first.
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock scoped;
    int attempts = 0;
};

TEST(JfifWriterBuffer, AllocationIsRetriedNinetyEightTimesTenMillisecondsApart)
{
    const Tables t;
    {
        SCOPED_TRACE("success at the last attempt");
        FailingAllocations failing(98);
        const uint64_t start = failing.clock.TickMs();
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        ASSERT_EQ(Put(c, {0x01}), 1);
        EXPECT_EQ(failing.attempts, 99);
        // 98 waits of 10 ms lie between 99 attempts. The failing block below expects the same 980,
        // so there is no wait after the last attempt.
        EXPECT_EQ(failing.clock.TickMs() - start, 980u);
    }
    {
        SCOPED_TRACE("every attempt fails: low memory, nothing made");
        FailingAllocations failing(1000);
        const uint64_t start = failing.clock.TickMs();
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        EXPECT_EQ(Put(c, {0x01}), -5);
        EXPECT_EQ(failing.attempts, 99);
        EXPECT_EQ(failing.clock.TickMs() - start, 980u);
        // A failed first allocation leaves the context empty, so the same call could be repeated
        // later.
        EXPECT_EQ(c.pJFIF, nullptr);
        EXPECT_EQ(c.in.pJFIFMem, nullptr);
        EXPECT_EQ(c.nJFIFSize, 0);
    }
    {
        SCOPED_TRACE("a failed growth keeps the collected data");
        Context c;
        SetRaw(c, t, 8, 16, 16, 16);
        c.nDRI = -1;
        ASSERT_EQ(Put(c, {0x01}), 1);
        const Bytes collected = CollectedOf(c);
        uint8_t* const buffer = c.pJFIF;
        // Installed after the first Put, so that the 4 MiB buffer is obtained normally and the
        // growth alone fails.
        FailingAllocations failing(1000);
        EXPECT_EQ(Put(c, Bytes(static_cast<size_t>(4 * kMiB), 0x22)), -5);
        EXPECT_EQ(c.pJFIF, buffer);
        EXPECT_EQ(CollectedOf(c), collected);
        // The strip that found no room must not be counted, or the next restart marker would skip
        // a number.
        EXPECT_EQ(c.in.nRSTCount, 1);
    }
}

TEST(JfifWriterFree, ClearsTheContext)
{
    Context c;
    c.nBitPerPixel = 8;
    c.nWidth = 8;
    ASSERT_EQ(Put(c, {0x01}), 1);
    // The destructor of c frees it a second time, so a cleared context has to be acceptable to
    // TLJFIFFree.
    TLJFIFFree(&c);
    const TLJFIFContext zero{};
    // Compares the whole struct byte by byte, so a field added later is covered without being
    // named here.
    EXPECT_EQ(std::memcmp(static_cast<TLJFIFContext*>(&c), &zero, sizeof zero), 0);
    TLJFIFFree(nullptr);
}

TEST(JfifWriterDRI, MCUsPerStrip)
{
    struct Case {
        const char* what;
        int32_t sampling, bits, width, strip;
        int32_t ret, dri;
    };
    // The count is the width divided by the MCU width, rounded up, times the strip height divided
    // by the MCU height, which must come out even. At 2 x 2, 33 pixels are 3 MCUs and 32 lines are
    // 2 rows, giving 6. For the limit, 262144 / 8 = 32768 rows of 2 give 65536.
    const Case cases[] = {
        {"8 bits: 8 x 8 MCUs", 0, 8, 17, 16, 1, 6},
        {"8 bits ignore the sampling", 3, 8, 16, 16, 1, 4},
        {"24 bits 1x1", 0, 24, 17, 8, 1, 3},
        {"24 bits 2x1: 16 wide", 1, 24, 17, 8, 1, 2},
        {"24 bits 1x2: 16 high", 2, 24, 17, 16, 1, 3},
        {"24 bits 2x2", 3, 24, 33, 32, 1, 6},
        {"24 bits 1x2 with 8 lines", 2, 24, 16, 8, -1, 0},
        {"12 lines with 8 x 8 MCUs", 0, 8, 16, 12, -1, 0},
        {"sampling code 4", 4, 24, 16, 16, -1, 0},
        {"negative sampling code", -1, 24, 16, 16, -1, 0},
        {"bilevel", 0, 1, 16, 16, -3, 0},
        {"16 bits", 0, 16, 16, 16, -1, 0},
        {"width 0", 0, 8, 0, 16, -1, 0},
        {"strip height 0", 0, 8, 16, 0, -1, 0},
        {"negative strip height", 0, 8, 16, -8, -1, 0},
        {"exactly 65535 MCUs", 0, 8, 8, 524280, 1, 65535},
        {"65536 MCUs: stored, -8", 0, 8, 16, 262144, -8, 65536},
        {"a count beyond 32 bits is stored clamped", 0, 8, 65535, 0x7FFFFFF8, -8, 0x7FFFFFFF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // An arbitrary start value: the cases that expect 0 prove that a refused call stores 0
        // instead of leaving the variable alone.
        int32_t dri = 77;
        EXPECT_EQ(TLJFIFGetDRI(k.sampling, k.bits, k.width, k.strip, &dri), k.ret);
        EXPECT_EQ(dri, k.dri);
    }
    EXPECT_EQ(TLJFIFGetDRI(0, 8, 16, 16, nullptr), -1);
    // The bilevel answer comes before the check of the pointer; with 8 bits the null pointer
    // itself gives -1.
    EXPECT_EQ(TLJFIFGetDRI(0, 1, 16, 16, nullptr), -3);
}

TEST(JfifWriterQuant, DeviceTablesFromTheAnnexKTables)
{
    // ITU-T T.81 Tables K.1 and K.2, natural order.
    const Bytes k1 = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // The smallest entry of both tables is 10, so the lower limit of 4 has no effect while s is 1.
    const Bytes k2 = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    // s = 2: (K + 1) / 2, at least 4.
    const Bytes half1 = {8,  6,  5,  8,  12, 20, 26, 31, 6,  6,  7,  10, 13, 29, 30, 28,
                         7,  7,  8,  12, 20, 29, 35, 28, 7,  9,  11, 15, 26, 44, 40, 31,
                         9,  11, 19, 28, 34, 55, 52, 39, 12, 18, 28, 32, 41, 52, 57, 46,
                         25, 32, 39, 44, 52, 61, 60, 51, 36, 46, 48, 49, 56, 50, 52, 50};
    // For example 47 becomes 48 / 2 = 24 and 66 becomes 67 / 2 = 33, as the division drops the
    // remainder.
    const Bytes half2 = {9,  9,  12, 24, 50, 50, 50, 50, 9,  11, 13, 33, 50, 50, 50, 50,
                         12, 13, 28, 50, 50, 50, 50, 50, 24, 33, 50, 50, 50, 50, 50, 50,
                         50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50,
                         50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50};
    // s = 6: (K + 5) / 6, at least 4.
    const Bytes sixth1 = {4,  4,  4,  4,  4,  7,  9,  11, 4,  4,  4,  4,  5,  10, 10, 10,
                          4,  4,  4,  4,  7,  10, 12, 10, 4,  4,  4,  5,  9,  15, 14, 11,
                          4,  4,  7,  10, 12, 19, 18, 13, 4,  6,  10, 11, 14, 18, 19, 16,
                          9,  11, 13, 15, 18, 21, 20, 17, 12, 16, 16, 17, 19, 17, 18, 17};
    // For example 47 becomes 52 / 6 = 8 and 66 becomes 71 / 6 = 11, while 18 gives 23 / 6 = 3 and
    // is raised to 4.
    const Bytes sixth2 = {4,  4,  4,  8,  17, 17, 17, 17, 4,  4,  5,  11, 17, 17, 17, 17,
                          4,  5,  10, 17, 17, 17, 17, 17, 8,  11, 17, 17, 17, 17, 17, 17,
                          17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
                          17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};
    struct Case {
        const char* what;
        int32_t size, channels, sampling, width, height;
        Bytes luma, chroma;
    };
    // 3600 x 7200 pixels are 405000 blocks: s = f x 9 x 135000 / 405000 x size / 6 = f x 3 x size / 6.
    const Case cases[] = {
        {"one channel: factor 1, s = 2", 4, 1, 0, 3600, 7200, half1, half2},
        {"one channel ignores the sampling", 4, 1, 3, 3600, 7200, half1, half2},
        {"3 channels 1x1: factor 1", 4, 3, 0, 3600, 7200, half1, half2},
        {"3 channels 2x2: factor 3, s = 6", 4, 3, 3, 3600, 7200, sixth1, sixth2},
        {"s below 1 counts as 1: the tables themselves", 1, 1, 0, 65535, 65535, k1, k2},
        {"size 0 counts as 1", 0, 1, 0, 65535, 65535, k1, k2},
        {"s above 255 counts as 255: all 4", 255, 3, 3, 8, 8, Bytes(64, 4), Bytes(64, 4)},
        {"negative sizes count as the smallest page", 255, 3, 3, -800, -800, Bytes(64, 4), Bytes(64, 4)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uint8_t luma[64] = {}, chroma[64] = {};
        // Both output tables start as zeros, so the results cannot depend on what the caller's
        // arrays held before. With s = 255 even the largest entry gives (121 + 254) / 255 = 1,
        // raised to 4.
        ASSERT_EQ(TLJFIFGetQuantTb(k.size, k.channels, k.sampling, k.width, k.height, luma, chroma), 1);
        EXPECT_EQ(Bytes(luma, luma + 64), k.luma);
        EXPECT_EQ(Bytes(chroma, chroma + 64), k.chroma);
    }
    uint8_t luma[64], chroma[64];
    EXPECT_EQ(TLJFIFGetQuantTb(3, 3, 0, 100, 100, nullptr, chroma), -1);
    EXPECT_EQ(TLJFIFGetQuantTb(3, 3, 0, 100, 100, luma, nullptr), -1);
    EXPECT_EQ(TLJFIFGetQuantTb(3, 2, 0, 100, 100, luma, chroma), -1);
    EXPECT_EQ(TLJFIFGetQuantTb(3, 3, 4, 100, 100, luma, chroma), -1);
    EXPECT_EQ(TLJFIFGetQuantTb(3, 3, -1, 100, 100, luma, chroma), -1);
    // The sampling code is checked for three channels alone; with one channel even 9 is accepted.
    EXPECT_EQ(TLJFIFGetQuantTb(3, 1, 9, 100, 100, luma, chroma), 1);
}

TEST(JfifWriterQuant, JobTablesAreTheDeviceContextsAnnexKTablesUntilBuilt)
{
    const uint8_t k1Start[4] = {16, 11, 10, 16};
    const uint8_t k2Start[4] = {17, 18, 24, 47};
    // A new device context already holds the Annex K tables, so a job that never builds its own
    // still has usable ones. The call below overwrites them in place.
    DeviceContext device;
    EXPECT_EQ(std::memcmp(device.stJpegTables.abyLuminanceQuant, k1Start, 4), 0);
    EXPECT_EQ(std::memcmp(device.stJpegTables.abyChrominanceQuant, k2Start, 4), 0);
    // 3 channels 2x2 on 3600 x 7200 pixels at size 4: (K + 5) / 6.
    ASSERT_EQ(TLJFIFGetQuantTb(4, 3, 3, 3600, 7200, device.stJpegTables.abyLuminanceQuant,
                               device.stJpegTables.abyChrominanceQuant),
              1);
    const uint8_t lumaStart[8] = {4, 4, 4, 4, 4, 7, 9, 11};
    const uint8_t chromaStart[8] = {4, 4, 4, 8, 17, 17, 17, 17};
    EXPECT_EQ(std::memcmp(device.stJpegTables.abyLuminanceQuant, lumaStart, 8), 0);
    EXPECT_EQ(std::memcmp(device.stJpegTables.abyChrominanceQuant, chromaStart, 8), 0);
    // The Huffman tables behind them are untouched.
    EXPECT_EQ(device.stJpegTables.LuminanceAC.abyCodeCounts[15], 0x7D);
}

TEST(JfifWriterQuant, WordBigEndian)
{
    // The third byte is a guard: it must keep 0xEE, which shows that exactly two bytes are
    // written.
    uint8_t out[3] = {0, 0, 0xEE};
    WriteWordBE(0x1234, out);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0xEE);
}

}  // namespace
