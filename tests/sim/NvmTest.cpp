// The NVM record in both device formats, read and written over the pipes, against bytes written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

// Copies the characters without their terminator into a zeroed array, so "FORMAL" in a 16-byte
// field is six letters and ten zeros. The copy has no bound of its own: the text must not be
// longer than N, and one of exactly N characters fills the field with no zero at its end.
template <std::size_t N>
std::array<char, N> text(const char* s)
{
    std::array<char, N> a{};
    std::memcpy(a.data(), s, std::strlen(s));
    return a;
}

// Every field a different value, so that a field at a wrong offset or width shows.
NvmRecord sampleRecord()
{
    NvmRecord r;
    r.padScanCount = 0x01020304;
    r.adfSingleScanCount = 0x05060708;
    r.adfDuplexScanCount = 0x090A0B0C;
    r.flatbedScanCount = 0x0D0E0F10;
    // Negative so that the sign is covered too: -10 is stored as the 16-bit value FFF6h, bytes 20
    // and 21 of the format-1 table, and the -2 further down as FFFEh at bytes 28 and 29.
    r.leadingEdgeFlatbed = -10;
    r.sideEdgeFlatbed = 0x1112;
    r.leadingEdgeAdfFront = 0x1314;
    r.sideEdgeAdfFront = 0x1516;
    r.leadingEdgeAdfRear = -2;
    r.sideEdgeAdfRear = 0x1718;
    // Dates take 16 bits for each part, so month 12 becomes 00 0c and the year 2006 becomes 07 d6.
    r.bornMonth = 12;
    r.bornDay = 31;
    r.bornYear = 2006;
    r.firstScanMonth = 1;
    r.firstScanDay = 2;
    r.firstScanYear = 2007;
    r.verticalMagnification = 1000;
    r.horizontalMagnification = 1001;
    r.ccdType = 0x21;
    r.scanSpeed = 0x22;
    r.serialNumber = text<24>("SN0123456789");
    r.powerSavingTime = 15;
    r.rollerCount = 0x23242526;
    r.multifeedCount = 0x27282930;
    r.jamCount = 0x31323334;
    r.identifyInfo = text<16>("IDENT");
    r.formalName = text<16>("FORMAL");
    r.serviceByte = 0x35;
    r.preFeed = 0x36;
    r.preFeedTime = 0x37;
    r.functionIndex = 0x38;
    r.powerOffTime = 0x3940;
    r.powerOnTime = 0x41424344;
    // From this field to the end the values appear in the format-2 table alone; format 1 stops
    // after powerOnTime, whose four bytes start at 128.
    r.reverseRollerCount = 0x45464748;
    r.pickupRollerCount = 0x494A4B4C;
    r.padLife = 0x4D4E4F50;
    r.reverseRollerLife = 0x51525354;
    r.pickupRollerLife = 0x55565758;
    r.erpSettingTime = 0x595A;
    r.adfRollerLife = 0x5B5C5D5E;
    r.frictionRollerCount = 0x5F606162;
    r.frictionRollerLife = 0x63646566;
    r.lowInkCartridgeWarning = 0x67;
    r.cleanCounter = 0x68696A6B;
    return r;
}

// The sample record as a format-1 device sends it to control ID 1234h.
const Bytes kFormat1 = {
    0x12, 0x34, 0x01, 0x84, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,  //   0 id, 1, 132, counts
    0x0d, 0x0e, 0x0f, 0x10, 0xff, 0xf6, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xff, 0xfe, 0x17, 0x18,  //  16 flatbed, edges
    0x00, 0x0c, 0x00, 0x1f, 0x07, 0xd6, 0x00, 0x01, 0x00, 0x02, 0x07, 0xd7, 0x03, 0xe8, 0x03, 0xe9,  //  32 dates, magnifications
    0x21, 0x22, 0x53, 0x4e, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00, 0x00,  //  48 CCD, speed, SN at 50
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x23, 0x24, 0x25,  //  64 power saving at 74, roller at 77
    0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 0x32, 0x33, 0x34, 0x00, 0x49, 0x44, 0x45, 0x4e, 0x54, 0x00,  //  80 multifeed 81, jam 85, ident 90
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x4f, 0x52, 0x4d, 0x41, 0x4c,  //  96 formal name at 106
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35, 0x36, 0x37, 0x38, 0x39, 0x40,  // 112 bytes 122-125, power off 126
    0x41, 0x42, 0x43, 0x44,                                                                          // 128 power on
};

// The sample record as a format-2 device sends it to control ID 1234h.
const Bytes kFormat2 = {
    0x12, 0x34, 0x02, 0x01, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,  //   0 id, 2, 261, counts at 5
    0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0xff, 0xf6, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xff, 0xfe, 0x17,  //  16 flatbed 17, edges 21
    0x18, 0x00, 0x0c, 0x00, 0x1f, 0x07, 0xd6, 0x00, 0x01, 0x00, 0x02, 0x07, 0xd7, 0x03, 0xe8, 0x03,  //  32 dates 33, magnifications 45
    0xe9, 0x21, 0x22, 0x53, 0x4e, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00,  //  48 CCD 49, speed 50, SN 51
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x23, 0x24,  //  64 power saving 75, roller 78
    0x25, 0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 0x32, 0x33, 0x34, 0x00, 0x49, 0x44, 0x45, 0x4e, 0x54,  //  80 multifeed 82, jam 86, ident 91
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x4f, 0x52, 0x4d, 0x41,  //  96 formal name 107
    0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35, 0x36, 0x37, 0x38, 0x39,  // 112 bytes 123-126, power off 127
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,  // 128 power on 129, rollers 133, 137, pad 141
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,  // 144 lives 145, 149, ERP 153, ADF 155, friction 159
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x00, 0x00, 0x00, 0x00,  // 160 friction life 163, ink 167, clean 168
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 176
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 192
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 208
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 224
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 240
    0, 0, 0, 0, 0,                                                                                   // 256
};

// A 12-byte command block with the control ID in bytes 1 and 2, which the reply repeats in front.
// The length goes into byte 10 alone, so this form reaches 255 bytes at most; the 261-byte record
// needs readNvm16.
Block readNvm(uint8_t length) { return Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0x00, length, 0}; }

Block readNvm16(uint16_t length)
{
    // The length is big-endian across bytes 9 and 10: 261 becomes 01 05.
    return Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length), 0};
}

// The length here is that of the write block, which is two bytes more than the record: 134 for a
// 132-byte record and 263 for a 261-byte one.
Block writeNvm(uint16_t length)
{
    return Block{0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length), 0};
}

// Without a record the device starts from a default NvmRecord. The write tests rely on this:
// sample bytes read back afterwards can only have come from the write.
ScanSim deviceWith(int format, const NvmRecord& record = {})
{
    Config c;
    c.nvmFormat = format;
    c.nvm = record;
    return ScanSim(c);
}

struct FormatCase {
    int format;
    // Points at one of the tables above. They live as long as the program, so copying the case
    // into the test parameter is harmless.
    const Bytes* bytes;
    // The first five bytes of the reply in hex. In format 1 these are the 4-byte header and the
    // first record byte (12 34 01 84, then 01); in format 2 they are exactly the 5-byte header,
    // since its length takes two bytes (01 05).
    std::string header;
};

class NvmFormat : public ::testing::TestWithParam<FormatCase> {};

// Reads in two steps: five bytes, enough to learn the format and the length in either layout, then
// the whole record with the length that the table has.
TEST_P(NvmFormat, ReadAsTheHostDoesGivesTheHandWrittenBytes)
{
    const FormatCase& c = GetParam();
    ScanSim sim = deviceWith(c.format, sampleRecord());
    Reply r = runIn(sim, readNvm(5), 5);
    EXPECT_EQ(hex(r.data), c.header);
    EXPECT_EQ(hex(r.status), hex(kGood));
    r = runIn(sim, readNvm16(static_cast<uint16_t>(c.bytes->size())), c.bytes->size());
    EXPECT_EQ(hex(r.data), hex(*c.bytes)) << "the second read starts again at the record's first byte";
    EXPECT_EQ(hex(r.status), hex(kGood));
}

TEST_P(NvmFormat, EncodeMatchesTheTableAndDecodeInvertsIt)
{
    const FormatCase& c = GetParam();
    Bytes expected = *c.bytes;
    // The encoder leaves the two control ID bytes zero. The device fills them in from the command
    // when it replies, so the table's 12 34 has to be cleared before comparing.
    expected[0] = expected[1] = 0;
    EXPECT_EQ(hex(encodeNvm(sampleRecord(), c.format)), hex(expected));

    // The table goes in with 12 34 still in its first two bytes, so decoding must not depend on
    // them.
    NvmRecord back = decodeNvm(*c.bytes, c.format);
    NvmRecord want = sampleRecord();
    if (c.format == 1) {
        // Format 1 has none of the roller, pad and cleaning fields.
        want.reverseRollerCount = want.pickupRollerCount = want.padLife = 0;
        want.reverseRollerLife = want.pickupRollerLife = want.adfRollerLife = 0;
        want.frictionRollerCount = want.frictionRollerLife = want.cleanCounter = 0;
        want.erpSettingTime = 0;
        want.lowInkCartridgeWarning = 0;
    }
    EXPECT_EQ(back, want);
    EXPECT_EQ(back.leadingEdgeFlatbed, -10) << "FFF6h on the device reads as -10";
}

// Builds a write block from the table and sends it to a device with a default record, then reads
// the record back. The reply must carry the record's own header again: in format 1 its length byte
// is 84h (132), although the write block said 86h (134).
TEST_P(NvmFormat, HandWrittenWriteBlockReplacesTheRecord)
{
    const FormatCase& c = GetParam();
    ScanSim sim = deviceWith(c.format);
    // Header of the write block, then the record's bytes after its own header.
    Bytes block = c.format == 1 ? Bytes{0x12, 0x34, 0x01, 0x86, 0x00, 0x14}
                                : Bytes{0x12, 0x34, 0x02, 0x01, 0x07, 0x00, 0x14};
    // How many table bytes to skip: ID, format and a one-byte length make 4, and the two-byte
    // length of format 2 makes 5. The write header replaces them and adds the two bytes 00 14.
    const std::size_t recordHeader = c.format == 1 ? 4 : 5;
    block.insert(block.end(), c.bytes->begin() + static_cast<std::ptrdiff_t>(recordHeader), c.bytes->end());
    // Format 1 gives 6 + 132 - 4 = 134 and format 2 gives 7 + 261 - 5 = 263, the same lengths as
    // the 86h and 0107h in the headers above. A mismatch here would be a mistake in the test's own
    // block, so it stops before sending.
    ASSERT_EQ(block.size(), c.format == 1 ? 134u : 263u);

    const Reply w = runOut(sim, writeNvm(static_cast<uint16_t>(block.size())), block);
    EXPECT_EQ(hex(w.status), hex(kGood));
    const Reply r = runIn(sim, readNvm16(static_cast<uint16_t>(c.bytes->size())), c.bytes->size());
    EXPECT_EQ(hex(r.data), hex(*c.bytes));
}

// The tables are passed by address, and the name function gives the suffixes format1 and format2.
INSTANTIATE_TEST_SUITE_P(Formats, NvmFormat,
                         ::testing::Values(FormatCase{1, &kFormat1, "1234018401"},
                                           FormatCase{2, &kFormat2, "1234020105"}),
                         [](const auto& info) { return "format" + std::to_string(info.param.format); });

// One way to spoil a good format-1 write block. A row either changes a single byte or shortens the
// block, and names the sense the device must then report.
struct BadWrite {
    const char* name;
    std::size_t at;  // byte of the good format-1 block to change, or the named length when `length` is set
    // Not used by a row that sets `length`.
    uint8_t value;
    bool length;
    Bytes sense;
    // Added to the failure message, to tell what went wrong in the device when the row fails.
    const char* catches;
};

// The good block starts 12 34 01 86 00 14. The control_id row makes it name 1235h while the
// command still says 1234h; the size row puts 84h (132) where 86h (134) belongs; the marker row
// turns 20 into 21. A wrong field answers 26h/02h, a wrong overall length 1Ah/00h.
const BadWrite kBadWrites[] = {
    {"control_id", 1, 0x35, false, senseBytes(5, 0x26, 0x02), "a block for another caller taken"},
    {"format", 2, 0x02, false, senseBytes(5, 0x26, 0x02), "a format-2 block written into a format-1 record"},
    {"size", 3, 0x84, false, senseBytes(5, 0x26, 0x02), "a block naming the record size instead of its own"},
    {"marker", 5, 0x15, false, senseBytes(5, 0x26, 0x02), "the sub-header value 20 not checked"},
    {"length", 133, 0, true, senseBytes(5, 0x1A, 0x00), "a block of the wrong length taken"},
};

class NvmBadWrite : public ::testing::TestWithParam<BadWrite> {};

TEST_P(NvmBadWrite, RefusedAndRecordUnchanged)
{
    const BadWrite& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim = deviceWith(1);
    // Taken before the write, because a refusal must leave the whole record as it was and not just
    // report an error.
    const Bytes before = sim.nvmBytes();
    // The payload is A5h throughout, so that a block taken by mistake shows in the final
    // comparison.
    Bytes block(134, 0xA5);
    const uint8_t head[] = {0x12, 0x34, 0x01, 0x86, 0x00, 0x14};
    std::copy(std::begin(head), std::end(head), block.begin());
    // The length row cuts the block to 133 bytes and leaves its header saying 134.
    if (c.length)
        block.resize(c.at);
    else
        block[c.at] = c.value;
    // The command names the real size of the block, so in the length row the device still receives
    // all the data it was told to expect, and it is the size itself that gets refused.
    const Reply w = runOut(sim, writeNvm(static_cast<uint16_t>(block.size())), block);
    EXPECT_EQ(hex(w.status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
    EXPECT_EQ(sim.nvmBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Nvm, NvmBadWrite, ::testing::ValuesIn(kBadWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A device can be given its record as plain bytes instead of fields. The reply still gets the
// control ID over its first two bytes, so 00 00 03 04 AA reads as 12 34 03 04 aa. A write is
// refused with 26h/00h, unlike the 26h/02h for a bad field in a block.
TEST(Nvm, RawBytesAreServedAsGivenAndCannotBeWritten)
{
    Config c;
    c.nvmBytes = {0x00, 0x00, 0x03, 0x04, 0xAA, 0xBB};
    ScanSim sim(c);
    EXPECT_EQ(hex(runIn(sim, readNvm(5), 5).data), "12340304aa") << "an unknown format must still be played";
    const Reply w = runOut(sim, writeNvm(134), Bytes(134, 0));
    EXPECT_EQ(hex(w.status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(5, 0x26, 0x00)));
}

// Asks for 200 bytes of a 132-byte record: 68 zeros follow the record and the status is still
// good.
TEST(Nvm, ReadBeyondTheRecordPadsWithZeros)
{
    ScanSim sim = deviceWith(1, sampleRecord());
    Bytes expected = kFormat1;
    expected.resize(200, 0);
    const Reply r = runIn(sim, readNvm(200), 200);
    EXPECT_EQ(hex(r.data), hex(expected));
    EXPECT_EQ(hex(r.status), hex(kGood));
}

// 131 bytes is one short of a format-1 record. The 300 bytes are more than either format needs, so
// there it is the format 0 that is refused. nvmRecordSize does not throw for an unknown format but
// returns 0.
TEST(Nvm, CodecRefusesShapesItCannotHold)
{
    EXPECT_THROW(encodeNvm({}, 3), std::invalid_argument);
    EXPECT_THROW(decodeNvm(Bytes(131), 1), std::invalid_argument);
    EXPECT_THROW(decodeNvm(Bytes(300), 0), std::invalid_argument);
    EXPECT_EQ(nvmRecordSize(1), 132u);
    EXPECT_EQ(nvmRecordSize(2), 261u);
    EXPECT_EQ(nvmRecordSize(3), 0u);
}

}  // namespace
}  // namespace scansim::test
