// The NVM of a device with a model: single tags read and written in both formats, whole records written
// as a new device's initialisation and a memory test do, and the abilities that gate each.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// Tests the NVM at two levels: single tags through types 0x0100 and up, and whole records read
// with 0x0069 and written with 0x0085. tagDevice builds a fresh simulator holding tagRecord's
// distinct values in the chosen format, so no case sees another's writes. Tables of cases drive
// the parameterised tests, each row naming in catches the mistake it would reveal. Comparing
// nvmBytes before and after shows that an accepted tag write changes just its own bytes and a
// refused one changes nothing.
template <std::size_t N>
std::array<char, N> text(const char* s)
{
    std::array<char, N> a{};
    std::memcpy(a.data(), s, std::strlen(s));
    return a;
}

// Distinct values in every field a tag addresses.
NvmRecord tagRecord()
{
    NvmRecord r;
    // The counters are runs of rising bytes, so a wrong byte order or a neighbouring field shows
    // in the reply: 0x23242526 must come back as 23 24 25 26.
    r.padScanCount = 0x01020304;
    r.firstScanMonth = 1;
    r.firstScanDay = 2;
    r.firstScanYear = 2007;
    r.powerSavingTime = 15;
    r.rollerCount = 0x23242526;
    r.identifyInfo = text<16>("IDENT");
    r.formalName = text<16>("FORMAL");
    r.preFeed = 0x36;
    r.preFeedTime = 0x37;
    r.powerOffTime = 0x3940;
    r.powerOnTime = 0x41424344;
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

// The record is set after modelConfig and before construction, so the device starts with it in the
// given format.
ScanSim tagDevice(int format, ScannerModel model = {})
{
    Config c = modelConfig(model, format);
    c.nvm = tagRecord();
    return ScanSim(c);
}

// reply is the full expected answer as hex text: 12 34 01, one byte for the value's length, then
// the value.
struct TagRead {
    int format;
    uint16_t type;
    std::string reply;
    const char* catches;
};

// Adjacent string literals join into one. In the first row 10h announces 16 bytes: the five
// letters of IDENT and eleven zeros. The date row reads 0001, 0002, 07d7, which is month 1, day 2,
// year 2007.
const TagRead kTagReads[] = {
    {1, 0x0100, "12340110" "4944454e54" "0000000000000000000000", "identify info not 16 bytes after the header"},
    {1, 0x0101, "12340110" "464f524d414c" "00000000000000000000", "formal name not tag 2"},
    {1, 0x0102, "12340106000100020" "7d7", "first-scan date not month, day, year big-endian"},
    {1, 0x0103, "1234010423242526", "roller count not tag 4"},
    {1, 0x0104, "1234010441424344", "power-on time not tag 5"},
    {1, 0x0105, "123401020" "00f", "power-saving time not tag 6"},
    {1, 0x0106, "1234010239" "40", "power-off time not tag 7"},
    {1, 0x0107, "1234010136", "pre-feed not one byte"},
    {1, 0x0108, "1234010137", "pre-feed time not tag 9"},
    {1, 0x0109, "1234010401020304", "pad scan count not tag 10"},
    {2, 0x0102, "12340106000100020" "7d7", "format-2 offsets not used for the date"},
    {2, 0x0105, "123401020" "00f", "format-2 power-saving time"},
    {2, 0x010A, "1234010445464748", "reverse roller count not tag 11"},
    {2, 0x010E, "1234010455565758", "pick-up roller life not tag 15"},
    {2, 0x010F, "12340102595a", "ERP time not the 16-bit tag 16"},
    {2, 0x0110, "123401045b5c5d5e", "feeder roller life not tag 17"},
    {2, 0x0112, "1234010463646566", "friction roller life not tag 19"},
    {2, 0x0113, "1234010167", "low-ink warning not the 1-byte tag 20"},
    {2, 0x0114, "1234010468696a6b", "clean counter not tag 21"},
};

class NvmTagRead : public ::testing::TestWithParam<TagRead> {};

TEST_P(NvmTagRead, ReplyIsHeaderAndBigEndianValue)
{
    const TagRead& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim = tagDevice(c.format);
    // Two hex digits make a byte, so the 20 digits of the date row ask for 10 bytes. The read
    // length must be exact, as the read_length refusal below shows.
    const std::size_t length = c.reply.size() / 2;
    const Reply r = runIn(sim, readCmd(c.type, static_cast<uint32_t>(length)), length);
    EXPECT_EQ(hex(r.data), c.reply);
    EXPECT_EQ(hex(r.status), hex(kGood));
}

// The format is part of the name because types such as 0x0105 appear in both formats, and test
// names must be unique.
INSTANTIATE_TEST_SUITE_P(Tags, NvmTagRead, ::testing::ValuesIn(kTagReads), [](const auto& info) {
    char name[32];
    std::snprintf(name, sizeof name, "format%d_%04X", info.param.format, info.param.type);
    return std::string(name);
});

// block has a 4-byte header before the value, whereas recordOffset counts from the start of the
// record, header included.
struct TagWrite {
    int format;
    uint16_t type;
    Bytes block;
    std::size_t recordOffset;  // where the value lands in the device's record
    const char* catches;
};

// Format-2 offsets here are one higher than format 1, as that record's header has five bytes
// instead of four: power saving sits at 75 rather than 74. The date value is 000C, 001F, 07EA,
// which is 31 December 2026.
const TagWrite kTagWrites[] = {
    {1, 0x0105, {0x12, 0x34, 0x01, 0x02, 0x00, 0x0F}, 74, "power-saving time written elsewhere"},
    {2, 0x0105, {0x12, 0x34, 0x01, 0x02, 0x00, 0x0F}, 75, "format-2 offset not used"},
    {1, 0x0102, {0x12, 0x34, 0x01, 0x06, 0x00, 0x0C, 0x00, 0x1F, 0x07, 0xEA}, 38, "first-scan date written elsewhere"},
    {2, 0x0102, {0x12, 0x34, 0x01, 0x06, 0x00, 0x0C, 0x00, 0x1F, 0x07, 0xEA}, 39, "format-2 date offset"},
    {1, 0x0107, {0x12, 0x34, 0x01, 0x01, 0x99}, 123, "a one-byte tag"},
    {2, 0x0114, {0x12, 0x34, 0x01, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, 168, "the last format-2 tag"},
};

class NvmTagWrite : public ::testing::TestWithParam<TagWrite> {};

TEST_P(NvmTagWrite, ValueLandsInTheRecordAndReadsBack)
{
    const TagWrite& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim = tagDevice(c.format);
    Bytes expected = sim.nvmBytes();
    // Skips the block's header and puts just the value into a copy taken before the write. For the
    // format-1 power-saving row, bytes 74 and 75 become 00 0F.
    std::copy(c.block.begin() + 4, c.block.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.recordOffset));

    const Reply w = runOut(sim, sendCmd(c.type, static_cast<uint32_t>(c.block.size())), c.block);
    EXPECT_EQ(hex(w.status), hex(kGood));
    // Comparing the whole record also catches a write that lands correctly but spills into a
    // neighbour.
    EXPECT_EQ(hex(sim.nvmBytes()), hex(expected)) << "only the tag's bytes may change";
    const Reply r = runIn(sim, readCmd(c.type, static_cast<uint32_t>(c.block.size())), c.block.size());
    EXPECT_EQ(hex(r.data), hex(c.block)) << "the reply has the write block's shape";
}

INSTANTIATE_TEST_SUITE_P(Tags, NvmTagWrite, ::testing::ValuesIn(kTagWrites), [](const auto& info) {
    char name[32];
    std::snprintf(name, sizeof name, "format%d_%04X", info.param.format, info.param.type);
    return std::string(name);
});

// A default model with one ability switched off. The requests used with it are otherwise well
// formed, so the refusal can be laid to the missing ability.
ScannerModel without(Ability a)
{
    ScannerModel m;
    m.abilities.set(a, false);
    return m;
}

struct NvmRefusal {
    // Becomes the test's name, so it must be unique and made of letters, digits and underscores.
    const char* name;
    int format;
    ScannerModel model;
    bool send;
    uint16_t type;
    Bytes block;      // sent; for a read only its size counts
    Bytes sense;
    const char* catches;
};

// A valid power-saving write of 15 minutes' worth of value bytes 00 0F, from which changed derives
// blocks wrong in a single byte. It stands above kRefusals because that table copies it during
// static initialisation, which follows the order of definition.
const Bytes kTag6{0x12, 0x34, 0x01, 0x02, 0x00, 0x0F};

// Takes the block by value, so kTag6 itself stays valid for the other rows.
Bytes changed(Bytes b, std::size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

Bytes format1WriteBlock()
{
    // Byte 3 holds the whole length, 86h = 134, and the first six bytes equal those of the
    // format-1 initialisation block. The refusal is thus not due to a malformed header.
    Bytes b(134, 0);
    b[0] = 0x12;
    b[1] = 0x34;
    b[2] = 0x01;
    b[3] = 0x86;
    b[5] = 0x14;
    return b;
}

// The rows separate two kinds of length fault. write_length sends seven bytes whose byte 3 agrees
// with them, but the tag takes two value bytes, so the answer is a length error.
// write_value_length sends the right six bytes with byte 3 claiming four value bytes, which is an
// invalid value instead.
const NvmRefusal kRefusals[] = {
    {"tag11_read_format1", 1, {}, false, 0x010A, Bytes(8), kInvalidField, "a format-2 tag read from a format-1 record"},
    {"tag11_write_format1", 1, {}, true, 0x010A, {0x12, 0x34, 0x01, 0x04, 1, 2, 3, 4}, kInvalidField,
     "a format-2 tag written into a format-1 record"},
    {"read_length", 1, {}, false, 0x0102, Bytes(12), kLengthError, "tag 3 read with the 12 bytes a caller gets"},
    {"write_length", 1, {}, true, 0x0105, {0x12, 0x34, 0x01, 0x03, 0x00, 0x0F, 0x00}, kLengthError,
     "a 16-bit tag written with three bytes"},
    {"write_value_length", 1, {}, true, 0x0105, changed(kTag6, 3, 0x04), kInvalidValue, "byte 3 not checked"},
    {"write_byte_2", 1, {}, true, 0x0105, changed(kTag6, 2, 0x00), kInvalidValue, "byte 2 not checked"},
    {"write_control_id", 1, {}, true, 0x0105, changed(kTag6, 0, 0x13), kInvalidValue, "another caller's value"},
    {"no_tag_reads", 1, without(ability::kReadNvmTags), false, 0x0105, Bytes(6), kInvalidField,
     "a tag read served that the page does not announce"},
    {"no_tag_writes", 1, without(ability::kWriteNvmTags), true, 0x0105, kTag6, kInvalidField,
     "a tag write taken that the page does not announce"},
    {"no_record_reads", 1, without(ability::kReadNvmRecord), false, 0x0069, Bytes(5), kInvalidField,
     "the record served that the page does not announce"},
    {"no_record_writes", 1, without(ability::kWriteNvmRecord), true, 0x0085, format1WriteBlock(), kInvalidField,
     "a record write taken that the page does not announce"},
    {"type_0115", 2, {}, false, 0x0115, Bytes(8), kInvalidField, "a tag past 21"},
};

class NvmModelRefusal : public ::testing::TestWithParam<NvmRefusal> {};

TEST_P(NvmModelRefusal, CheckConditionAndTheRecordStays)
{
    const NvmRefusal& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim = tagDevice(c.format, c.model);
    const Bytes before = sim.nvmBytes();
    const auto length = static_cast<uint32_t>(c.block.size());
    // For a read the block's size is the length asked for and its content is ignored. For a send
    // both the size and the content count.
    const Reply r =
        c.send ? runOut(sim, sendCmd(c.type, length), c.block) : runIn(sim, readCmd(c.type, length), length);
    EXPECT_EQ(hex(r.status), hex(kCheck));
    // The sense is fetched right after the refused exchange, with no other command in between, so
    // it explains that refusal.
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
    EXPECT_EQ(sim.nvmBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Nvm, NvmModelRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers two devices that must refuse tags for different reasons: one has a record but no model,
// the other has a model but a record whose format is unknown.
TEST(NvmModel, DevicesWithoutAModelOrARecordServeNoTags)
{
    ScanSim bare(Config{});
    EXPECT_EQ(hex(runIn(bare, readCmd(0x0105, 6), 6).status), hex(kCheck)) << "tags served without a model";
    // Shows that the refusal above concerns tags alone: the whole record is still served without a
    // model.
    EXPECT_EQ(hex(runIn(bare, readCmd(0x0069, 5), 5).status), hex(kGood)) << "the bare device lost its record";

    Config raw = modelConfig();
    // Byte 2 is 03h, neither of the two known formats, so no tag offsets can apply to this record.
    raw.nvmBytes = {0x00, 0x00, 0x03, 0x04, 0xAA, 0xBB};
    ScanSim odd(raw);
    EXPECT_EQ(hex(runIn(odd, readCmd(0x0105, 6), 6).status), hex(kCheck)) << "a tag read out of a record of no format";
    EXPECT_EQ(hex(requestSense(odd)), hex(kInvalidField));
}

// The write block is two bytes longer than the record, 134 against 132 and 263 against 261,
// because its header carries two extra bytes, 00 14. Each field therefore sits two bytes later in
// the block: the format-1 date is at 34 there and at 32 in the record. The header length differs
// too: format 1 has one byte, 86h = 134, and format 2 has two, 01 07 = 263.
struct RecordCase {
    int format;
    Bytes writeBlock;  // as a new device's initialisation sends it
    Bytes record;      // as the device then gives it back
};

// A new device's record: edges kept, born 18 December 2026, serial "SN-0001", CCD type 21h, function
// index 38h, power saving 15, power off 240, everything else zero.
const RecordCase kRecordCases[] = {
    {1,
     patched(134, {{0, {0x12, 0x34, 0x01, 0x86, 0x00, 0x14}},
                   {22, {0xff, 0xf6, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0xff, 0xfe, 0x00, 0x08}},
                   {34, {0x00, 0x0c, 0x00, 0x12, 0x07, 0xea}},
                   {50, {0x21}},
                   {52, {0x53, 0x4e, 0x2d, 0x30, 0x30, 0x30, 0x31}},
                   {76, {0x00, 0x0f}},
                   {127, {0x38, 0x00, 0xf0}}}),
     patched(132, {{0, {0x12, 0x34, 0x01, 0x84}},
                   {20, {0xff, 0xf6, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0xff, 0xfe, 0x00, 0x08}},
                   {32, {0x00, 0x0c, 0x00, 0x12, 0x07, 0xea}},
                   {48, {0x21}},
                   {50, {0x53, 0x4e, 0x2d, 0x30, 0x30, 0x30, 0x31}},
                   {74, {0x00, 0x0f}},
                   {125, {0x38, 0x00, 0xf0}}})},
    {2,
     patched(263, {{0, {0x12, 0x34, 0x02, 0x01, 0x07, 0x00, 0x14}},
                   {23, {0xff, 0xf6, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0xff, 0xfe, 0x00, 0x08}},
                   {35, {0x00, 0x0c, 0x00, 0x12, 0x07, 0xea}},
                   {51, {0x21}},
                   {53, {0x53, 0x4e, 0x2d, 0x30, 0x30, 0x30, 0x31}},
                   {77, {0x00, 0x0f}},
                   {128, {0x38, 0x00, 0xf0}}}),
     patched(261, {{0, {0x12, 0x34, 0x02, 0x01, 0x05}},
                   {21, {0xff, 0xf6, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0xff, 0xfe, 0x00, 0x08}},
                   {33, {0x00, 0x0c, 0x00, 0x12, 0x07, 0xea}},
                   {49, {0x21}},
                   {51, {0x53, 0x4e, 0x2d, 0x30, 0x30, 0x30, 0x31}},
                   {75, {0x00, 0x0f}},
                   {126, {0x38, 0x00, 0xf0}}})},
};

class NvmRecordWrite : public ::testing::TestWithParam<RecordCase> {};

// The device starts with tagRecord's values, so what reads back can be told apart from what was
// there before.
TEST_P(NvmRecordWrite, InitialisationRecordReadsBackAsWritten)
{
    const RecordCase& c = GetParam();
    ScanSim sim = tagDevice(c.format);
    const Reply w = runOut(sim, sendCmd(0x0085, static_cast<uint32_t>(c.writeBlock.size())), c.writeBlock);
    EXPECT_EQ(hex(w.status), hex(kGood));
    // A 5-byte read must return the start of the record. In format 2 that is the whole header, in
    // format 1 the 4-byte header and one byte more.
    EXPECT_EQ(hex(runIn(sim, readCmd(0x0069, 5), 5).data), hex(firstBytes(c.record, 5)));
    EXPECT_EQ(hex(runIn(sim, readCmd(0x0069, static_cast<uint32_t>(c.record.size())), c.record.size()).data),
              hex(c.record));
    // The values as the host's conversion of the record sees them.
    const NvmRecord back = decodeNvm(sim.nvmBytes(), c.format);
    // Stored as FF F6, so this holds only if the field is decoded as a signed 16-bit number.
    EXPECT_EQ(back.leadingEdgeFlatbed, -10);
    EXPECT_EQ(back.bornYear, 2026);
    EXPECT_EQ(back.powerOffTime, 240);
    // tagRecord had 0x23242526 here and the block sends zeros, so a write that skipped the
    // counters would fail.
    EXPECT_EQ(back.rollerCount, 0u) << "a counter not cleared by the write";
}

// Saves the record, writes a changed copy, reads it back and restores the first. writeBlock
// supplies just the header here; the content comes from the device's own record.
TEST_P(NvmRecordWrite, MemoryTestWritesReadsBackAndRestores)
{
    const RecordCase& c = GetParam();
    ScanSim sim = tagDevice(c.format);
    const std::size_t size = c.record.size();
    const Bytes saved = runIn(sim, readCmd(0x0069, static_cast<uint32_t>(size)), size).data;

    // The test copy: the saved record with the six dates 1 to 6, in write-block shape.
    auto toBlock = [&](const Bytes& record) {
        // Replaces the record's header with the write block's, which is two bytes longer. Format 1
        // gives 6 + 128 = 134 bytes and format 2 gives 7 + 256 = 263, matching the size + 2 named
        // in the sends below.
        const std::size_t header = c.format == 1 ? 4 : 5;
        Bytes block = firstBytes(c.writeBlock, header + 2);
        block.insert(block.end(), record.begin() + static_cast<std::ptrdiff_t>(header), record.end());
        return block;
    };
    Bytes test = saved;
    // The six dates are 16-bit numbers, 12 bytes from offset 32 in format 1 and from 33 in format
    // 2.
    const std::size_t dates = c.format == 1 ? 32 : 33;
    const Bytes oneToSix{0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06};
    std::copy(oneToSix.begin(), oneToSix.end(), test.begin() + static_cast<std::ptrdiff_t>(dates));
    EXPECT_EQ(hex(runOut(sim, sendCmd(0x0085, static_cast<uint32_t>(size + 2)), toBlock(test)).status), hex(kGood));
    const Bytes readBack = runIn(sim, readCmd(0x0069, static_cast<uint32_t>(size)), size).data;
    // Drops everything before the dates and then takes 12 bytes, so this check is about the dates
    // alone.
    EXPECT_EQ(hex(firstBytes(Bytes(readBack.begin() + static_cast<std::ptrdiff_t>(dates), readBack.end()), 12)),
              hex(oneToSix));
    EXPECT_EQ(hex(runOut(sim, sendCmd(0x0085, static_cast<uint32_t>(size + 2)), toBlock(saved)).status), hex(kGood));
    // Compares the full record, header included, so a restore that missed a field or left the test
    // dates behind would show.
    EXPECT_EQ(hex(runIn(sim, readCmd(0x0069, static_cast<uint32_t>(size)), size).data), hex(saved));
}

// Names the tests by format alone, which stays unique as long as kRecordCases has one case per
// format.
INSTANTIATE_TEST_SUITE_P(Formats, NvmRecordWrite, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return "format" + std::to_string(info.param.format); });

}  // namespace
}  // namespace scansim::test
