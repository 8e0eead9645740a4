// The NVM exports against the software scanner: whole records and single tags read and written in
// both formats, the memory test with its restore, and the initialisation of the record and of the
// imprinter's copy, each checked against device bytes written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/device/IoLock.h"
#include "platform/clock/Clock.h"
#include "test_parameter_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using paramtest::GetBe16;
using paramtest::OpenedScanner;
using paramtest::PutBe16;
using paramtest::PutBe32;

// The low 16 bits of the caller's id, the width of a record's CtrlID field. The tests expect it in
// CtrlID after a read and, high byte first, in the two leading bytes of each tag block sent.
constexpr uint16_t kControlId = paramtest::kCallerId & 0xFFFF;

// Copies the characters without their terminating zero, so a shorter text ends properly only
// because the buffers were zero-filled first. A text as long as its field, like the 24-character
// serial number in InitialRecord, fills it with no terminator. The caller must leave room for the
// text, as nothing checks the end of b.
void Text(Bytes& b, size_t at, const char* text) { std::memcpy(&b[at], text, std::strlen(text)); }

// A format-1 record as the device holds it, every field its own value.
Bytes DeviceFormat1()
{
    // Bytes 0 and 1 stay zero here although they are the place of CtrlID. A read still has to
    // deliver the caller's id there, and comparisons of whole records start after the header for
    // this format.
    Bytes b(132, 0);
    b[2] = 1;
    b[3] = 132;
    PutBe32(b, 4, 0x01020304);
    PutBe32(b, 8, 0x10);
    PutBe32(b, 12, 0x20);
    PutBe32(b, 16, 0x30);
    // The edge fields are signed 16-bit values. FFF6h is 65526 unsigned and 65526 - 65536 = -10
    // signed, while 8000h and 7FFFh below are the two ends of the range, -32768 and 32767. A
    // conversion that lost the sign or swapped bytes wrongly would show at once.
    PutBe16(b, 20, 0xFFF6);
    PutBe16(b, 22, 5);
    PutBe16(b, 24, 0xFFFF);
    PutBe16(b, 26, 0x0102);
    PutBe16(b, 28, 0x8000);
    PutBe16(b, 30, 0x7FFF);
    PutBe16(b, 32, 12);
    PutBe16(b, 34, 31);
    PutBe16(b, 36, 2025);
    PutBe16(b, 38, 1);
    PutBe16(b, 40, 2);
    PutBe16(b, 42, 2026);
    PutBe16(b, 44, 1000);
    PutBe16(b, 46, 1001);
    b[48] = 0x02;
    b[49] = 0x3C;
    Text(b, 50, "SN-ONE");
    PutBe16(b, 74, 30);
    b[76] = 0xEE;
    // From here 32-bit fields lie at odd offsets (77, 81, 85), because the record is packed. Code
    // that handles it must copy bytes or use the packed structure and cannot count on alignment.
    PutBe32(b, 77, 0x00ABCDEF);
    PutBe32(b, 81, 7);
    PutBe32(b, 85, 9);
    b[89] = 0xDD;
    Text(b, 90, "IDENT-ONE");
    Text(b, 106, "FORMAL-ONE");
    b[122] = 0x11;
    b[123] = 0x01;
    b[124] = 0x05;
    b[125] = 0x03;
    PutBe16(b, 126, 0x00F0);
    PutBe32(b, 128, 0x12345678);
    return b;
}

// Format 2 starts like format 1 but goes on past its end. The size can be raised to model a device
// that reports a longer record; it must be at least 201, since byte 200 is written below.
Bytes DeviceFormat2(uint16_t size = 261)
{
    Bytes b(size, 0);
    b[2] = 2;
    // Size takes two bytes here and one in format 1, so the fields the formats share sit one byte
    // further on: the flatbed count is at 16 there and at 17 here. The tests express this as
    // header lengths of 4 and 5.
    PutBe16(b, 3, size);
    PutBe32(b, 5, 0x01020304);
    PutBe32(b, 9, 0x11);
    PutBe32(b, 13, 0x22);
    PutBe32(b, 17, 0x33);
    PutBe16(b, 21, 0xFFF6);
    PutBe16(b, 23, 6);
    PutBe16(b, 25, 0xFFFE);
    PutBe16(b, 27, 0x0203);
    PutBe16(b, 29, 0x8001);
    PutBe16(b, 31, 0x7FFE);
    PutBe16(b, 33, 11);
    PutBe16(b, 35, 30);
    PutBe16(b, 37, 2024);
    PutBe16(b, 39, 3);
    PutBe16(b, 41, 4);
    PutBe16(b, 43, 2025);
    PutBe16(b, 45, 999);
    PutBe16(b, 47, 998);
    b[49] = 0x04;
    b[50] = 0x50;
    Text(b, 51, "SN-TWO");
    PutBe16(b, 75, 45);
    b[77] = 0xEE;
    PutBe32(b, 78, 0x00010203);
    PutBe32(b, 82, 8);
    PutBe32(b, 86, 10);
    b[90] = 0xDD;
    Text(b, 91, "IDENT-TWO");
    Text(b, 107, "FORMAL-TWO");
    b[123] = 0x22;
    b[124] = 0x01;
    b[125] = 0x06;
    b[126] = 0x04;
    PutBe16(b, 127, 0x0120);
    PutBe32(b, 129, 0x23456789);
    PutBe32(b, 133, 0x1001);
    PutBe32(b, 137, 0x1002);
    PutBe32(b, 141, 0x1003);
    PutBe32(b, 145, 0x1004);
    PutBe32(b, 149, 0x1005);
    PutBe16(b, 153, 0x0A0B);
    PutBe32(b, 155, 0x1006);
    PutBe32(b, 159, 0x1007);
    PutBe32(b, 163, 0x1008);
    b[167] = 0x01;
    PutBe32(b, 168, 0xCAFEF00D);
    // A marker inside the reserved area that starts at byte 172, at index 200 - 172 = 28 of
    // abyReserved172. It shows that uninterpreted bytes are passed on and not cleared.
    b[200] = 0x77;
    return b;
}

// Chooses the simulated model by the record's own format byte, so the device and the bytes it
// holds agree. The record must therefore have at least three bytes.
scansim::Config NvmConfig(const Bytes& nvm)
{
    scansim::Config config = paramtest::ModelConfig(nvm[2]);
    config.nvmBytes = nvm;
    return config;
}

// Read-data (A8h) and send-data (AAh) blocks since the transcript was cleared, as (opcode, type,
// length).
struct Command {
    uint8_t opcode;
    uint16_t type;
    uint32_t length;
    // The defaulted comparison lets a test compare a whole vector of commands in one expectation,
    // which checks number, order and contents together.
    bool operator==(const Command&) const = default;
};

// Keeps only the data transfers, so other commands an export may issue do not disturb the expected
// lists. The type is big-endian at bytes 3 and 4 and the length big-endian at bytes 7 to 10: 00 00
// 01 07 gives 263. Byte 7 is widened to unsigned before its shift by 24, which could otherwise
// reach the sign bit of an int.
std::vector<Command> DataCommands(const OpenedScanner& s)
{
    std::vector<Command> out;
    for (const Bytes& b : s.Commands())
        if (b[0] == 0xA8 || b[0] == 0xAA)
            out.push_back({b[0], static_cast<uint16_t>(GetBe16(b, 3)),
                           static_cast<uint32_t>(b[7]) << 24 | b[8] << 16 | b[9] << 8 | b[10]});
    return out;
}

// What *record holds on entry decides who owns the result: null makes the export allocate a block,
// to be released with TLMemFree, and any other pointer is taken as the caller's own buffer and
// filled in place.
int32_t Read(OpenedScanner& s, void** record, uint32_t tag)
{
    return TLReadNVMData(paramtest::kCallerId, s.Handle(), record, tag, 0);
}

// toDevice defaults to 1, but the tag write test shows that 0 sends the value just the same. The
// type matters for single tags; the whole-record writes that succeed here pass 0.
int32_t Write(OpenedScanner& s, uint32_t tag, int32_t type, const void* data, int32_t toDevice = 1)
{
    return TLWriteNVMData(paramtest::kCallerId, s.Handle(), tag, type, data, toDevice);
}

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

}  // namespace

TEST(NVMExport, WholeRecordOfFormat1)
{
    OpenedScanner s(NvmConfig(DeviceFormat1()));
    ASSERT_TRUE(s.Opened());
    // Taken before the first read, so that the count can be seen to rise by one for an allocated
    // block and to be back at this value after TLMemFree and a read into the caller's own buffer.
    const size_t listed = DriverCallerMemory()->Count();
    void* block = nullptr;
    ASSERT_EQ(Read(s, &block, TL_NVM_TAG_RECORD), TL_OK);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(DriverCallerMemory()->Count(), listed + 1) << "allocated for the caller";
    NVMData r;
    std::memcpy(&r, block, sizeof r);
    // The unary plus makes a temporary copy of the field. The test macros take their arguments by
    // reference, which cannot bind to a misaligned packed member, and the promotion also prints
    // 8-bit fields as numbers instead of characters.
    EXPECT_EQ(+r.CtrlID, kControlId);
    // The caller sees a version of one hundred times the device's format byte: 1 becomes 100 here
    // and 2 becomes 200 for format 2. A whole-record write expects the same numbering back.
    EXPECT_EQ(+r.Version, 100);
    EXPECT_EQ(+r.Size, 132);
    EXPECT_EQ(+r.PadScanCount, 0x01020304u);
    EXPECT_EQ(+r.FlatbedScanCount, 0x30u);
    EXPECT_EQ(+r.LeadingEdgeFletbed, -10);
    EXPECT_EQ(+r.LeadingEdgeADFRearPage, -32768);
    EXPECT_EQ(+r.SideEdgeADFRearPage, 32767);
    EXPECT_EQ(+r.BornYear, 2025);
    EXPECT_EQ(+r.FirstScanYear, 2026);
    EXPECT_EQ(+r.HorizontalMagnification, 1001);
    EXPECT_EQ(+r.ScanSpeed, 0x3C);
    EXPECT_STREQ(r.SN, "SN-ONE");
    EXPECT_EQ(+r.PowerSavingTime, 30);
    EXPECT_EQ(+r.RollerCount, 0x00ABCDEFu);
    EXPECT_EQ(+r.JamCount, 9u);
    EXPECT_STREQ(r.FormalName, "FORMAL-ONE");
    EXPECT_EQ(+r.FunctionIndex, 3);
    EXPECT_EQ(+r.PowerOffTime, 0xF0);
    EXPECT_EQ(+r.PowerOnTime, 0x12345678u);
    EXPECT_EQ(TLMemFree(paramtest::kCallerId, block), 0);

    // Into the caller's own record: nothing allocated, nothing written past it.
    Bytes own(200, 0xEE);
    void* mine = own.data();
    ASSERT_EQ(Read(s, &mine, TL_NVM_TAG_RECORD), TL_OK);
    EXPECT_EQ(mine, own.data());
    EXPECT_EQ(DriverCallerMemory()->Count(), listed);
    EXPECT_EQ(own[2], 100);
    EXPECT_EQ(own[131], 0x12) << "PowerOnTime's last byte, host order";
    EXPECT_EQ(own[132], 0xEE);
}

// Covers the fields format 1 lacks as well as the shared ones, which sit one byte later. A mix-up
// of the two layouts would give wrong values in nearly every field, since each was given its own
// value.
TEST(NVMExport, WholeRecordOfFormat2)
{
    OpenedScanner s(NvmConfig(DeviceFormat2()));
    ASSERT_TRUE(s.Opened());
    void* block = nullptr;
    ASSERT_EQ(Read(s, &block, TL_NVM_TAG_RECORD), TL_OK);
    NVMData2 r;
    std::memcpy(&r, block, sizeof r);
    EXPECT_EQ(+r.Version, 200);
    EXPECT_EQ(+r.Size, 261);
    EXPECT_EQ(+r.ADFSingleModeScanCount, 0x11u);
    EXPECT_EQ(+r.LeadingEdgeFletbed, -10) << "FFF6h on the device";
    EXPECT_EQ(+r.SideEdgeADFRearPage, 32766);
    EXPECT_EQ(+r.BornMonth, 11);
    EXPECT_EQ(+r.FirstScanDay, 4);
    EXPECT_EQ(+r.CCDType, 4);
    EXPECT_STREQ(r.SN, "SN-TWO");
    EXPECT_EQ(+r.PowerSavingTime, 45);
    EXPECT_STREQ(r.IdentifyInfo, "IDENT-TWO");
    EXPECT_EQ(+r.byte123, 0x22);
    EXPECT_EQ(+r.PowerOffTime, 0x0120);
    EXPECT_EQ(+r.PickupRollerCount, 0x1002u);
    EXPECT_EQ(+r.ERPSettingTime, 0x0A0B);
    EXPECT_EQ(+r.FrictionRollerLife, 0x1008u);
    EXPECT_EQ(+r.LowInkCartridgeWarning, 1);
    EXPECT_EQ(+r.CleanCounter, 0xCAFEF00Du);
    EXPECT_EQ(r.abyReserved172[200 - 172], 0x77) << "bytes the record does not interpret come as they are";
}

TEST(NVMExport, LongerRecordIsCutToTheFormat)
{
    // The caller can only size its record by the format, so a longer device record must not overrun it.
    OpenedScanner s(NvmConfig(DeviceFormat2(300)));
    ASSERT_TRUE(s.Opened());
    Bytes own(320, 0xEE);
    void* mine = own.data();
    ASSERT_EQ(Read(s, &mine, TL_NVM_TAG_RECORD), TL_OK);
    // 300 is 012Ch, stored low byte first as 2C 01 in the caller's record. GetBe16 reads these
    // bytes high byte first, hence 2C01h.
    EXPECT_EQ(GetBe16(own, 3), 0x2C01u) << "Size says what the device reported (300, host order)";
    // Byte 260 is the last of the 261-byte format and was overwritten with the device's zero. Byte
    // 261 keeps its filler, although the device had 39 more bytes to give.
    EXPECT_EQ(own[260], 0x00);
    EXPECT_EQ(own[261], 0xEE);
}

// Each tag is read twice, first into a caller's buffer and then with a null pointer, so both ways
// of returning a value must deliver the same bytes. The values are the fields of DeviceFormat2
// with each number turned to host order: the year 2025 is 07E9h and arrives as E9 07.
TEST(NVMExport, SingleTagsReturnTheValueInHostOrder)
{
    Bytes nvm = DeviceFormat2();
    struct Case {
        const char* what;
        uint32_t tag;
        Bytes value;  // what the caller gets
    } cases[] = {
        {"first-scan date: month, day, year", 3, {3, 0, 4, 0, 0xE9, 0x07}},
        {"power-saving time", 6, {45, 0}},
        {"identify info (the device's tag 1)", 1, {'I', 'D', 'E', 'N', 'T', '-', 'T', 'W', 'O', 0, 0, 0, 0, 0, 0, 0}},
        {"a 32-bit tag (the device's clean counter)", 21, {0x0D, 0xF0, 0xFE, 0xCA}},
        {"an 8-bit tag (the device's pre-feed)", 8, {0x01}},
    };
    OpenedScanner s(NvmConfig(nvm));
    ASSERT_TRUE(s.Opened());
    for (const Case& c : cases) {
        // Cleared for each tag, so that the expected list holds the one command of the first read.
        // The second, allocating read comes after the list has been checked.
        s.Sim().clearTranscript();
        Bytes own(32, 0xEE);
        void* mine = own.data();
        ASSERT_EQ(Read(s, &mine, c.tag), TL_OK) << c.what;
        EXPECT_EQ(Bytes(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(c.value.size())), c.value) << c.what;
        EXPECT_EQ(own[c.value.size()], 0xEE) << c.what << ": only the value is written";
        // The caller's tags count from 1 and the device's types from 0100h, so tag 6 is read as
        // type 0105h. The length adds a four-byte header to the value: 4 + 2 = 6 bytes for tag 6.
        // That header must not reach the caller's buffer.
        const std::vector<Command> expected = {
            {0xA8, static_cast<uint16_t>(0x0100 + c.tag - 1), static_cast<uint32_t>(4 + c.value.size())}};
        EXPECT_EQ(DataCommands(s), expected) << c.what;

        void* block = nullptr;
        ASSERT_EQ(Read(s, &block, c.tag), TL_OK) << c.what;
        EXPECT_EQ(std::memcmp(block, c.value.data(), c.value.size()), 0) << c.what << ": allocated for the caller";
        TLMemFree(paramtest::kCallerId, block);
    }
}

// Three ranges are told apart. Tags up to 10 work on a format-1 device, tag 11 needs format 2 and
// tag 22 is beyond both formats. Each refusal must come before a command goes out and has its own
// log line.
TEST(NVMExport, TagsAFormat1DeviceDoesNotKnow)
{
    OpenedScanner s(NvmConfig(DeviceFormat1()));
    ASSERT_TRUE(s.Opened());
    s.Sim().clearTranscript();
    Bytes own(32, 0);
    void* mine = own.data();
    uint32_t value = 1;
    size_t mark = s.LogMark();
    EXPECT_EQ(Read(s, &mine, 11), TL_ERR_INVALID);
    EXPECT_EQ(Write(s, 11, 3, &value), TL_ERR_INVALID);
    EXPECT_EQ(DataCommands(s).size(), 0u) << "refused without a device command";
    EXPECT_TRUE(Contains(s.LogSince(mark), "Not support version 2 tag.\r\n"));
    EXPECT_EQ(Read(s, &mine, 10), TL_OK) << "tag 10 is the last of format 1";

    mark = s.LogMark();
    // The successful read of tag 10 just above did send a command, so the transcript has to be
    // emptied before the next refusals are checked for having sent none.
    s.Sim().clearTranscript();
    EXPECT_EQ(Read(s, &mine, 22), TL_ERR_INVALID);
    EXPECT_EQ(Write(s, 22, 3, &value), TL_ERR_INVALID);
    EXPECT_EQ(Read(s, &mine, 0xFFFFFFFFu), TL_ERR_INVALID);
    EXPECT_TRUE(Contains(s.LogSince(mark), " Tag=22\r\n"));
    EXPECT_TRUE(Contains(s.LogSince(mark), "Unknow Tag.\r\n"));
    EXPECT_TRUE(Contains(s.LogSince(mark), " Tag=-1\r\n")) << "the tag is logged as the 32-bit value it is";
    EXPECT_EQ(DataCommands(s).size(), 0u);
}

// Each row takes away one ability and leaves the others, so the log line must name exactly the
// operation that was blocked. The check has to come before any data transfer.
TEST(NVMExport, AbilitiesTheInquiryLacks)
{
    struct Case {
        const char* what;
        scansim::Ability missing;
        uint32_t tag;
        bool write;
        const char* line;
    } cases[] = {
        {"whole read", scansim::ability::kReadNvmRecord, 0, false, " Not support read whole NVRAM.\r\n"},
        {"tag read", scansim::ability::kReadNvmTags, 6, false, " Not support read specific tag NVRAM.\r\n"},
        {"whole write", scansim::ability::kWriteNvmRecord, 0, true, " Not support write whole NVRAM.\r\n"},
        {"tag write", scansim::ability::kWriteNvmTags, 6, true, " Not support write specific tag NVRAM.\r\n"},
    };
    for (const Case& c : cases) {
        scansim::Config config = NvmConfig(DeviceFormat2());
        config.model->abilities.set(c.missing, false);
        OpenedScanner s(config);
        ASSERT_TRUE(s.Opened()) << c.what;
        s.Sim().clearTranscript();
        Bytes record(512, 0);
        // Gives the record the version that fits a format-2 device, so a whole write cannot be
        // turned away for its version when the test is about the ability.
        record[2] = 200;
        void* mine = record.data();
        const size_t mark = s.LogMark();
        const int32_t r = c.write ? Write(s, c.tag, 2, record.data()) : Read(s, &mine, c.tag);
        EXPECT_EQ(r, TL_ERR_INVALID) << c.what;
        EXPECT_TRUE(Contains(s.LogSince(mark), c.line)) << c.what << "\n" << s.LogSince(mark);
        EXPECT_EQ(DataCommands(s).size(), 0u) << c.what;
    }
}

// In the rows, types 1, 2 and 3 go with values of one, two and four bytes, and type 6 with a date
// of three 16-bit numbers. On the wire the value follows the control id, a byte 01h and its length
// in bytes. A time of 15 is therefore sent as the id and then 01 02 00 0F.
TEST(NVMExport, TagWritesSendTheValueBigEndian)
{
    struct Case {
        const char* what;
        uint32_t tag;
        int32_t type;
        Bytes value;  // host order, as the caller gives it
        Bytes block;  // bytes 2 on of the block on the wire
        size_t at;    // where the device keeps the value in its format-2 record
    } cases[] = {
        {"power-saving time 15", 6, 2, {15, 0}, {0x01, 0x02, 0x00, 0x0F}, 75},
        {"first-scan date 24 December 2026",
         3,
         6,
         {12, 0, 24, 0, 0xEA, 0x07},
         {0x01, 0x06, 0x00, 0x0C, 0x00, 0x18, 0x07, 0xEA},
         39},
        {"a 32-bit tag", 21, 3, {0x04, 0x03, 0x02, 0x01}, {0x01, 0x04, 0x01, 0x02, 0x03, 0x04}, 168},
        {"an 8-bit tag", 8, 1, {0x07}, {0x01, 0x01, 0x07}, 124},
    };
    for (int32_t toDevice : {1, 0}) {
        // A fresh device for each value of WriteToDevice starts from the old record again.
        // Otherwise the second pass would find the values already there and prove nothing about
        // its own writes.
        OpenedScanner s(NvmConfig(DeviceFormat2()));
        ASSERT_TRUE(s.Opened());
        for (const Case& c : cases) {
            s.Sim().clearTranscript();
            const size_t mark = s.LogMark();
            ASSERT_EQ(Write(s, c.tag, c.type, c.value.data(), toDevice), TL_OK) << c.what;
            EXPECT_TRUE(Contains(s.LogSince(mark), " Tag=" + std::to_string(c.tag) + " Type=" + std::to_string(c.type) +
                                                       " WriteToDevice=" + std::to_string(toDevice) + "\r\n"));
            // The block in the table leaves out the two id bytes, so 2 is added for the length:
            // tag 6 has four bytes listed and sends six, to type 0105h.
            const std::vector<Command> commands = {
                {0xAA, static_cast<uint16_t>(0x0100 + c.tag - 1), static_cast<uint32_t>(c.block.size() + 2)}};
            EXPECT_EQ(DataCommands(s), commands) << c.what << ": WriteToDevice " << toDevice << " writes all the same";
            Bytes expected(c.block.size() + 2);
            expected[0] = static_cast<uint8_t>(kControlId >> 8);
            expected[1] = static_cast<uint8_t>(kControlId);
            std::copy(c.block.begin(), c.block.end(), expected.begin() + 2);
            const auto out = s.BulkOut();
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0], expected) << c.what;
            const Bytes nvm = s.Sim().nvmBytes();
            // Drops the first two bytes of the listed block, 01h and the length, and compares the
            // rest with the device's record. For the date, 8 - 2 = 6 bytes are compared from
            // offset 39.
            EXPECT_EQ(Bytes(nvm.begin() + static_cast<std::ptrdiff_t>(c.at),
                            nvm.begin() + static_cast<std::ptrdiff_t>(c.at + c.block.size() - 2)),
                      Bytes(c.block.begin() + 2, c.block.end()))
                << c.what << ": the device took the value";
        }
    }
}

TEST(NVMExport, UnknownTypeSendsNothing)
{
    OpenedScanner s(NvmConfig(DeviceFormat2()));
    ASSERT_TRUE(s.Opened());
    s.Sim().clearTranscript();
    // Large enough for any of the value sizes used in these tests, so the refusal can come from
    // the type alone.
    const Bytes value(32, 1);
    for (int32_t type : {0, 7, -1}) {
        const size_t mark = s.LogMark();
        EXPECT_EQ(Write(s, 6, type, value.data()), TL_ERR_INVALID) << type;
        EXPECT_TRUE(Contains(s.LogSince(mark), "Unknow Type.\r\n")) << type;
    }
    EXPECT_EQ(DataCommands(s).size(), 0u);
    EXPECT_EQ(Write(s, 6, 2, nullptr), TL_ERR_INVALID) << "no value";
}

// Reads the record, changes one field and writes it back. The read also supplies the Version the
// write is checked against, so a caller who builds a record from nothing must set that field
// first.
TEST(NVMExport, WholeRecordWriteOfBothFormats)
{
    for (const Bytes& original : {DeviceFormat1(), DeviceFormat2()}) {
        const int format = original[2];
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        Bytes record(512, 0);
        void* mine = record.data();
        ASSERT_EQ(Read(s, &mine, TL_NVM_TAG_RECORD), TL_OK);
        // Change the jam count (host order) and write the record back.
        const size_t jam = format == 1 ? 85 : 86;
        // Four different bytes, so a wrong byte order cannot go unnoticed. In decimal the value is
        // 168496141, which is what the log must show; on the device it must lie as 0A 0B 0C 0D.
        const uint32_t jams = 0x0A0B0C0D;
        std::memcpy(&record[jam], &jams, sizeof jams);
        s.Sim().clearTranscript();
        const size_t mark = s.LogMark();
        ASSERT_EQ(Write(s, TL_NVM_TAG_RECORD, 0, record.data()), TL_OK) << "format " << format;
        // The transfer is two bytes longer than the record, 132 + 2 = 134 and 261 + 2 = 263,
        // because two bytes go ahead of it. This is why offsets in a sent block are two higher
        // than in the record.
        const std::vector<Command> commands = {{0xAA, 0x0085, format == 1 ? 134u : 263u}};
        EXPECT_EQ(DataCommands(s), commands);
        // The record's fields as the log walk shows them, in host order, from the first to the last
        // field of the format.
        const std::string log = s.LogSince(mark);
        const size_t first = log.find("NVMData.CtrlID = ");
        const size_t jamLine = log.find("NVMData.JamCount = 168496141\r\n");
        const size_t last = log.find(format == 1 ? "NVMData.PowerOnTime = " : "NVMData.CleanCounter = ");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_NE(jamLine, std::string::npos) << log;
        EXPECT_NE(last, std::string::npos) << log;
        EXPECT_LT(first, jamLine);
        EXPECT_LT(jamLine, last);
        EXPECT_EQ(log.find(format == 1 ? "NVMData.CleanCounter" : "NVMData.byte122"), std::string::npos)
            << "only the fields of the record's own format";

        Bytes expected = original;
        PutBe32(expected, jam, jams);
        const Bytes nvm = s.Sim().nvmBytes();
        ASSERT_EQ(nvm.size(), expected.size());
        // The comparison starts after id, version and size. The hand-written records hold zeros in
        // the id bytes, so the header is left out and all fields behind it must match.
        const size_t header = format == 1 ? 4 : 5;
        EXPECT_EQ(Bytes(nvm.begin() + header, nvm.end()), Bytes(expected.begin() + header, expected.end()))
            << "format " << format;
    }
}

TEST(NVMExport, WholeRecordOfTheWrongVersionIsRefused)
{
    Bytes record(512, 0);
    {
        OpenedScanner s(NvmConfig(DeviceFormat2()));
        ASSERT_TRUE(s.Opened());
        s.Sim().clearTranscript();
        // 100 is the version of a format-1 record and would be accepted by such a device, so the
        // refusal comes from comparing it with the format of the device at hand.
        record[2] = 100;
        const size_t mark = s.LogMark();
        EXPECT_EQ(Write(s, TL_NVM_TAG_RECORD, 0, record.data()), TL_ERR_INVALID);
        EXPECT_TRUE(Contains(s.LogSince(mark), " Version not match!\r\n"));
        EXPECT_TRUE(Contains(s.LogSince(mark), "<= CheckSendUserNVMData ret=0\r\n"));
        EXPECT_EQ(DataCommands(s).size(), 0u);
    }
    // A device whose record was never read (no whole-record read) has no format: no version fits.
    scansim::Config config = NvmConfig(DeviceFormat2());
    config.model->abilities.set(scansim::ability::kReadNvmRecord, false);
    OpenedScanner unread(config);
    ASSERT_TRUE(unread.Opened());
    // Version 0 is tried so that a format which was never learned cannot be matched by a record
    // whose version is zero.
    record[2] = 0;
    const size_t mark = unread.LogMark();
    EXPECT_EQ(Write(unread, TL_NVM_TAG_RECORD, 0, record.data()), TL_ERR_INVALID);
    EXPECT_TRUE(Contains(unread.LogSince(mark), "Not support user version = 0\r\n")) << unread.LogSince(mark);
}

// The memory test saves the record, writes a block with test dates, reads it back and writes the
// saved record again. That gives two outgoing blocks, and the order matters: the restore has to be
// the last write or the dates would stay on the device.
TEST(NVMExport, TestNVMPutsTheRecordBack)
{
    for (const Bytes& original : {DeviceFormat1(), DeviceFormat2()}) {
        const int format = original[2];
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        const Bytes before = s.Sim().nvmBytes();
        s.Sim().clearTranscript();
        const size_t mark = s.LogMark();
        EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_OK) << "format " << format;
        EXPECT_TRUE(Contains(s.LogSince(mark), "=> TestNVM -------> HDevice = "));
        EXPECT_TRUE(Contains(s.LogSince(mark), "<= TestNVM ret=0\r\n"));
        EXPECT_EQ(s.Sim().nvmBytes(), before) << "format " << format;

        // The test block carries the dates 1 to 6 at the born and first-scan dates, two bytes on.
        const auto out = s.BulkOut();
        ASSERT_EQ(out.size(), 2u);
        // The dates start at 32 or 33 in the record, plus the two bytes ahead of it in the
        // transfer: 34 for format 1 and 35 for format 2. Six 16-bit values follow one another from
        // there, month, day and year of both dates.
        const size_t at = (format == 1 ? 32 : 33) + 2;
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(GetBe16(out[0], at + 2 * i), i + 1) << "format " << format << " value " << i;
        // The same shift applies to the restored block: the header of 4 or 5 bytes plus 2 gives 6
        // or 7 as the start of the part that must equal the original record.
        Bytes restored(original.begin() + (format == 1 ? 4 : 5), original.end());
        EXPECT_EQ(Bytes(out[1].begin() + (format == 1 ? 6 : 7), out[1].end()), restored);
    }
}

TEST(NVMExport, TestNVMFailures)
{
    const Bytes original = DeviceFormat2();
    // Sense key 2 is the SCSI code for a device that is not ready, which the exports must report
    // as TL_ERR_NOT_READY. The later cases copy this fault and change the command it hits or the
    // time at which it strikes.
    scansim::Fault notReady;
    notReady.opcode = 0xAA;
    notReady.dataType = 0x0085;
    notReady.kind = scansim::FaultKind::CheckCondition;
    notReady.sense = scansim::sense::of(2, 0, 0);
    {
        // The read-back differs: -2999, and the saved record still goes back.
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        Bytes served = original;
        PutBe16(served, 0, kControlId);
        Bytes readBack = served;
        PutBe16(readBack, 39, 9);  // first-scan month, not 4
        // A record read takes two transfers, the 5-byte header to learn the size and then the
        // whole record, so each of the two reads needs both pieces queued in this order. The first
        // pair is what the test saves; the second stands for the read-back and holds a 9 where the
        // test wrote 4.
        Bytes queue(served.begin(), served.begin() + 5);
        queue.insert(queue.end(), served.begin(), served.end());
        queue.insert(queue.end(), readBack.begin(), readBack.begin() + 5);
        queue.insert(queue.end(), readBack.begin(), readBack.end());
        queue.push_back(0);
        s.Sim().queueReadData(0x0069, queue, scansim::DataEnd::Page);
        s.Sim().clearTranscript();
        EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_ERR_DEVICE);
        EXPECT_EQ(s.BulkOut().size(), 2u) << "the restore runs";
        EXPECT_EQ(s.Sim().nvmBytes(), original);
    }
    {
        // The test write fails: its status, and the restore runs all the same.
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        s.Sim().addFault(notReady);
        s.Sim().clearTranscript();
        EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_ERR_NOT_READY);
        // The read commands are filtered out, leaving the record writes. Two of them show that a
        // failed test write does not end the test before the restore has been tried.
        std::vector<Command> sends;
        for (const Command& c : DataCommands(s))
            if (c.opcode == 0xAA)
                sends.push_back(c);
        EXPECT_EQ(sends.size(), 2u) << "test write and restore";
        EXPECT_EQ(s.Sim().nvmBytes(), original);
    }
    {
        // The test passed but the restore failed: the test dates stay on the device, so it is a failure.
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        scansim::Fault restore = notReady;
        // Lets the first matching write pass and strikes the second, which is the restore. Offset
        // 39 then holds 4, the fourth of the test dates, where the old record had 3.
        restore.skip = 1;
        s.Sim().addFault(restore);
        EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_ERR_NOT_READY);
        EXPECT_EQ(GetBe16(s.Sim().nvmBytes(), 39), 4u) << "test dates left on the device";
    }
    {
        // The first read fails: its status, nothing written.
        OpenedScanner s(NvmConfig(original));
        ASSERT_TRUE(s.Opened());
        // Moves the fault to the record read. With nothing saved there would be nothing to put
        // back, so the test must stop before its first write.
        scansim::Fault readFault = notReady;
        readFault.opcode = 0xA8;
        readFault.dataType = 0x0069;
        s.Sim().addFault(readFault);
        s.Sim().clearTranscript();
        EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_ERR_NOT_READY);
        EXPECT_EQ(s.BulkOut().size(), 0u);
        EXPECT_EQ(s.Context().lLastIoError.load(), TL_ERR_NOT_READY) << "the command's error is the device's";
    }
}

namespace {

// The record a new device gets, as the device holds it: zero but for the edges of the old record,
// the born date, serial number, CCD type, function index and power settings.
Bytes InitialRecord(const Bytes& old, const platform::clock::LocalTime& today, bool powerOffTimer)
{
    const int format = old[2];
    // Format 2 has one more header byte, so each format-1 offset below serves both formats by
    // adding 1: the born month is at 32 or at 33.
    const size_t shift = format == 1 ? 0 : 1;
    Bytes b(old.size(), 0);
    std::copy(old.begin(), old.begin() + (format == 1 ? 4 : 5), b.begin());
    // Twelve bytes, the six signed edge values, are carried over from the old record. They are the
    // one part behind the header that must survive; scan counts, jam count and first-scan date all
    // go back to zero.
    std::copy(old.begin() + 20 + shift, old.begin() + 32 + shift, b.begin() + 20 + shift);
    PutBe16(b, 32 + shift, static_cast<uint32_t>(today.month));
    PutBe16(b, 34 + shift, static_cast<uint32_t>(today.day));
    PutBe16(b, 36 + shift, static_cast<uint32_t>(today.year));
    b[48 + shift] = 0x5A;
    Text(b, 50 + shift, "NEW-SERIAL-0123456789ABC");
    PutBe16(b, 74 + shift, 15);
    b[125 + shift] = 0x07;
    // The power-off time is 240 only when the device has the power-off timer ability and 0
    // otherwise. The power-saving time of 15 above does not depend on it.
    PutBe16(b, 126 + shift, powerOffTimer ? 240 : 0);
    return b;
}

NVMInitParameter InitRecord()
{
    NVMInitParameter init;
    // Fills the whole structure with A5h first, so a field left unset here that found its way into
    // the device's record would show up against the expected zeros.
    std::memset(&init, 0xA5, sizeof init);
    // This is the version of the parameter structure and not of the device's record: 200 is
    // accepted for devices of both formats.
    init.Version = 200;
    std::memcpy(init.SN, "NEW-SERIAL-0123456789ABC", 24);
    init.CCDType = 0x5A;
    init.FunctionIndex = 0x07;
    return init;
}

}  // namespace

TEST(NVMExport, InitializeNVMBuildsTheRecordOfANewDevice)
{
    // The first number is midnight UTC on 1 January 2026; 40 days and 12 hours more give noon on
    // 10 February. The expected date goes through the same local-time conversion as the clock, so
    // it does not depend on the machine's time zone.
    platform::clock::VirtualClock clock(1767225600 + 40 * 86400 + 12 * 3600);
    const platform::clock::LocalTime today = platform::clock::ToLocal(clock.WallTime());
    struct Case {
        Bytes original;
        bool powerOffTimer;
    } cases[] = {{DeviceFormat1(), false}, {DeviceFormat2(), false}, {DeviceFormat2(), true}};
    for (const Case& c : cases) {
        scansim::Config config = NvmConfig(c.original);
        config.model->abilities.set(scansim::ability::kPowerOffTimer, c.powerOffTimer);
        OpenedScanner s(config);
        ASSERT_TRUE(s.Opened());
        const NVMInitParameter init = InitRecord();
        s.Sim().clearTranscript();
        int32_t r;
        {
            // The fixed clock is in force for this one call, so opening the device runs on the
            // usual clock and the born date must come from the time during the call.
            platform::clock::ScopedClock scoped(clock);
            r = TLInitializeNVM(paramtest::kCallerId, s.Handle(), &init);
        }
        EXPECT_EQ(r, TL_OK);
        const Bytes expected = InitialRecord(c.original, today, c.powerOffTimer);
        const Bytes nvm = s.Sim().nvmBytes();
        const size_t header = c.original[2] == 1 ? 4 : 5;
        EXPECT_EQ(Bytes(nvm.begin() + header, nvm.end()), Bytes(expected.begin() + header, expected.end()))
            << "format " << +c.original[2] << " power-off timer " << c.powerOffTimer;
    }
}

TEST(NVMExport, InitializeNVMRefreshesTheImprintersCopy)
{
    // 100 days and 12 hours after the start of 2026, noon UTC on 11 April, a date with different
    // month and day numbers, so swapped fields would be seen.
    platform::clock::VirtualClock clock(1767225600 + 100 * 86400 + 12 * 3600);
    const platform::clock::LocalTime today = platform::clock::ToLocal(clock.WallTime());
    scansim::Config config = NvmConfig(DeviceFormat2());
    config.model->abilities.set(scansim::ability::kImprinter);
    config.model->imprinter.nvmLength = 256;
    OpenedScanner s(config);
    ASSERT_TRUE(s.Opened());
    ASSERT_TRUE(s.Context().pImprinter);

    // Give the unit's block bytes of its own, which must come back as they were.
    Bytes block(263);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(0x80 + i);
    block[2] = 1;
    PutBe32(block, 3, 263);
    // Sent straight through the device's I/O object, bypassing the exports, so that the unit holds
    // known contents before the call under test.
    ASSERT_TRUE(s.Context().pIoObject->SendData(block.data(), static_cast<uint32_t>(block.size()), 0x020B));
    const Bytes before = s.Sim().imprinter().nvmBlock;
    ASSERT_EQ(before.size(), 263u);

    const NVMInitParameter init = InitRecord();
    s.Sim().clearTranscript();
    {
        platform::clock::ScopedClock scoped(clock);
        ASSERT_EQ(TLInitializeNVM(paramtest::kCallerId, s.Handle(), &init), TL_OK);
    }
    Bytes expected = before;
    // Apart from the listed ranges the block must come back unchanged, so the export has to read
    // it, alter it and write it back. Bytes 17 to 24 and 55 to 60 are cleared, and serial number
    // and date lie side by side: 89 + 24 = 113, the start of the month.
    std::fill(expected.begin() + 17, expected.begin() + 25, 0);
    PutBe32(expected, 25, 112500000);
    std::fill(expected.begin() + 55, expected.begin() + 61, 0);
    std::memcpy(&expected[89], "NEW-SERIAL-0123456789ABC", 24);
    PutBe16(expected, 113, static_cast<uint32_t>(today.month));
    PutBe16(expected, 115, static_cast<uint32_t>(today.day));
    PutBe16(expected, 117, static_cast<uint32_t>(today.year));
    const Bytes after = s.Sim().imprinter().nvmBlock;
    ASSERT_EQ(after.size(), expected.size());
    EXPECT_EQ(Bytes(after.begin() + 2, after.end()), Bytes(expected.begin() + 2, expected.end()));
    std::vector<Command> imprinterNvm;
    for (const Command& c : DataCommands(s))
        if (c.type == 0x020B)
            imprinterNvm.push_back(c);
    // The refresh takes exactly one read and one write of the full block, each 263 bytes, in that
    // order.
    const std::vector<Command> expectedCommands = {{0xA8, 0x020B, 263}, {0xAA, 0x020B, 263}};
    EXPECT_EQ(imprinterNvm, expectedCommands);
}

TEST(NVMExport, ImprinterBlockOutsideItsBoundsIsADeviceError)
{
    // The fields set end at byte 118 and the buffer holds 521 bytes.
    for (uint16_t length : {uint16_t{111}, uint16_t{515}}) {
        scansim::Config config = NvmConfig(DeviceFormat2());
        config.model->abilities.set(scansim::ability::kImprinter);
        config.model->imprinter.nvmLength = length;
        OpenedScanner s(config);
        ASSERT_TRUE(s.Opened()) << length;
        ASSERT_TRUE(s.Context().pImprinter) << length;
        s.Sim().clearTranscript();
        const NVMInitParameter init = InitRecord();
        EXPECT_EQ(TLInitializeNVM(paramtest::kCallerId, s.Handle(), &init), TL_ERR_DEVICE) << length;
        for (const Command& c : DataCommands(s))
            EXPECT_NE(c.type, 0x020B) << length << ": the block is neither read nor written";
    }
    // The nearest lengths that fit: 112 + 7 = 119 bytes just covers byte 118, and 514 + 7 = 521
    // fills the buffer exactly. Together with the loop above this pins both limits to the byte.
    for (uint16_t length : {uint16_t{112}, uint16_t{514}}) {
        scansim::Config config = NvmConfig(DeviceFormat2());
        config.model->abilities.set(scansim::ability::kImprinter);
        config.model->imprinter.nvmLength = length;
        OpenedScanner s(config);
        ASSERT_TRUE(s.Opened()) << length;
        const NVMInitParameter init = InitRecord();
        EXPECT_EQ(TLInitializeNVM(paramtest::kCallerId, s.Handle(), &init), TL_OK) << length << " is within bounds";
    }
}

TEST(NVMExport, InitializeNVMRefusesAnotherVersion)
{
    OpenedScanner s(NvmConfig(DeviceFormat1()));
    ASSERT_TRUE(s.Opened());
    const Bytes before = s.Sim().nvmBytes();
    NVMInitParameter init = InitRecord();
    // One above the accepted version, so a check for a minimum would let it through. The refusal
    // must come before anything is sent, which the unchanged record and the empty list of outgoing
    // blocks confirm.
    init.Version = 201;
    s.Sim().clearTranscript();
    const size_t mark = s.LogMark();
    EXPECT_EQ(TLInitializeNVM(paramtest::kCallerId, s.Handle(), &init), TL_ERR_INVALID);
    EXPECT_TRUE(Contains(s.LogSince(mark), "=> InitializeNVM\r\n"));
    EXPECT_TRUE(Contains(s.LogSince(mark), "Not support version = 201\r\n"));
    EXPECT_TRUE(Contains(s.LogSince(mark), "<= InitializeNVM ret=-2005\r\n"));
    EXPECT_EQ(s.BulkOut().size(), 0u);
    EXPECT_EQ(s.Sim().nvmBytes(), before);
    EXPECT_EQ(TLInitializeNVM(paramtest::kCallerId, s.Handle(), nullptr), TL_ERR_INVALID);
}

TEST(NVMExport, FailedCommandsAndTheLock)
{
    OpenedScanner s(NvmConfig(DeviceFormat2()));
    ASSERT_TRUE(s.Opened());
    scansim::Fault f;
    f.opcode = 0xA8;
    // The device's type for the caller's tag 6, 0100h + 6 - 1. The fault is used up by the first
    // read, as the last line of this test reads the same tag with success.
    f.dataType = 0x0105;
    f.kind = scansim::FaultKind::CheckCondition;
    f.sense = scansim::sense::of(2, 0, 0);
    s.Sim().addFault(f);
    Bytes own(8, 0);
    void* mine = own.data();
    EXPECT_EQ(Read(s, &mine, 6), TL_ERR_NOT_READY);
    EXPECT_EQ(s.Context().lLastIoError.load(), TL_ERR_NOT_READY);

    // An address the driver did not hand out as a handle. The exports must find this out by
    // looking the handle up and answer that there is no such device.
    int32_t unknown = 90;
    EXPECT_EQ(TLReadNVMData(paramtest::kCallerId, &unknown, &mine, 6, 0), TL_ERR_NO_DEVICE);
    EXPECT_EQ(TLTestNVM(paramtest::kCallerId, &unknown), TL_ERR_NO_DEVICE);
    EXPECT_EQ(Read(s, nullptr, 6), TL_ERR_INVALID) << "no place for the record pointer";

    // While another holds the device (a job), the exports give up after the lock's time-out.
    SetIoLockTimeoutMs(50);
    DeviceContext& c = s.Context();
    // Holds the lock in the context the way a running job does. The exports must wait for it and
    // give up without releasing it, which is checked before the test lets go of it.
    c.JobLockHold = c.pIoObject->IoLockStart();
    ASSERT_TRUE(c.JobLockHold);
    const uint16_t v = 1;
    EXPECT_EQ(Read(s, &mine, 6), TL_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(Write(s, 6, 2, &v), TL_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(TLTestNVM(paramtest::kCallerId, s.Handle()), TL_ERR_LOCK_TIMEOUT);
    EXPECT_TRUE(c.JobLockHold.Held()) << "the job keeps its hold";
    c.JobLockHold.Release();
    SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
    // Shows that the time-outs left nothing behind: once the job's hold is released, the same read
    // works again.
    EXPECT_EQ(Read(s, &mine, 6), TL_OK);
}
