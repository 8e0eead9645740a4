// The NVM record: both formats from and to bytes written out by hand from their tables, and the read
// from the software scanner with its bounds on the format and the size the device reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/NVMRecord.h"
#include "SimTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the value high byte first, the device's order, so 0x1234 at offset 0 becomes 12h at b[0]
// and 34h at b[1]. The offsets are not range-checked; the caller's vector must already reach at +
// 1.
void Be16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The 32-bit counterpart of Be16. It works by shifts, so the bytes come out the same whatever the
// host's byte order: 0x01020304 is stored as 01 02 03 04. The four bytes from at must lie inside
// the vector.
void Be32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

// Copies the characters without their terminating zero. The records are zero-filled first, and
// that fill ends the string, so a text must stay shorter than its field for the string comparisons
// in the tests to stop where they should.
void Text(Bytes& b, size_t at, const char* text) { std::memcpy(&b[at], text, std::strlen(text)); }

// A format-1 record as the device holds it, field by field at the table's offsets.
Bytes DeviceFormat1()
{
    // Zero fill matters here: bytes that no line below sets, such as the tails of the text fields,
    // must read as 0.
    Bytes b(132, 0);
    Be16(b, 0, 0x1234);
    // The device holds the plain format number, 1. Reading turns it into 100, and the code that
    // builds a write block recognises a record by that converted value.
    b[2] = 1;
    // In format 1 the size is a single byte at offset 3, so the first counter follows at offset 4.
    b[3] = 132;
    Be32(b, 4, 0x01020304);
    Be32(b, 8, 0x00000010);
    Be32(b, 12, 0x00000020);
    Be32(b, 16, 0x00000030);
    // Signed fields are written as their two's complement bits: FFF6h is 65526 - 65536 = -10. The
    // six edge values mix small, negative and extreme numbers, so that a missed swap or a lost
    // sign shows.
    Be16(b, 20, 0xFFF6);
    Be16(b, 22, 0x0005);
    Be16(b, 24, 0xFFFF);
    Be16(b, 26, 0x0102);
    Be16(b, 28, 0x8000);
    Be16(b, 30, 0x7FFF);
    Be16(b, 32, 12);
    Be16(b, 34, 31);
    Be16(b, 36, 2025);
    Be16(b, 38, 1);
    Be16(b, 40, 2);
    Be16(b, 42, 2026);
    Be16(b, 44, 1000);
    Be16(b, 46, 1001);
    b[48] = 0x02;
    b[49] = 0x3C;
    Text(b, 50, "SN-0042");
    Be16(b, 74, 15);
    // Bytes 76 and 89 are set to marks that do not belong to a field compared below; the test
    // checks that the conversion leaves both alone.
    b[76] = 0xEE;
    // From here on 32-bit values sit at odd offsets such as 77, 81 and 85, which is why they are
    // written byte by byte.
    Be32(b, 77, 0x00ABCDEF);
    Be32(b, 81, 7);
    Be32(b, 85, 9);
    b[89] = 0xDD;
    Text(b, 90, "IDENT");
    Text(b, 106, "FORMAL");
    b[122] = 0x11;
    b[123] = 0x01;
    b[124] = 0x05;
    b[125] = 0x03;
    Be16(b, 126, 0x00F0);
    Be32(b, 128, 0x12345678);
    return b;
}

// Format 2 widens the size to two bytes, so each field that it shares with format 1 sits one byte
// later: the pad counter at 5 instead of 4, the jam counter at 86 instead of 85. Values differ
// from those of format 1 in most fields, so that a mixed-up format is noticed.
Bytes DeviceFormat2()
{
    Bytes b(261, 0);
    Be16(b, 0, 0x1234);
    b[2] = 2;
    // 261 is 0105h and does not fit in one byte; its high byte 01h lands at offset 3 and its low
    // byte 05h at offset 4.
    Be16(b, 3, 261);
    Be32(b, 5, 0x01020304);
    Be32(b, 9, 0x11);
    Be32(b, 13, 0x22);
    Be32(b, 17, 0x33);
    Be16(b, 21, 0xFFF6);
    Be16(b, 23, 0x0006);
    Be16(b, 25, 0xFFFE);
    Be16(b, 27, 0x0203);
    Be16(b, 29, 0x8001);
    Be16(b, 31, 0x7FFE);
    Be16(b, 33, 11);
    Be16(b, 35, 30);
    Be16(b, 37, 2024);
    Be16(b, 39, 3);
    Be16(b, 41, 4);
    Be16(b, 43, 2025);
    Be16(b, 45, 999);
    Be16(b, 47, 998);
    b[49] = 0x04;
    b[50] = 0x50;
    Text(b, 51, "SN-2");
    Be16(b, 75, 30);
    b[77] = 0xEE;
    Be32(b, 78, 0x00010203);
    Be32(b, 82, 8);
    Be32(b, 86, 10);
    b[90] = 0xDD;
    Text(b, 91, "ID2");
    Text(b, 107, "NAME2");
    b[123] = 0x22;
    b[124] = 0x01;
    b[125] = 0x06;
    b[126] = 0x04;
    Be16(b, 127, 0x0120);
    Be32(b, 129, 0x23456789);
    // The fields from offset 133 on have no counterpart in format 1, whose record ends at 132. The
    // counters run from 1001h to 1008h so that two exchanged fields give a wrong number.
    Be32(b, 133, 0x1001);
    Be32(b, 137, 0x1002);
    Be32(b, 141, 0x1003);
    Be32(b, 145, 0x1004);
    Be32(b, 149, 0x1005);
    Be16(b, 153, 0x0A0B);
    Be32(b, 155, 0x1006);
    Be32(b, 159, 0x1007);
    Be32(b, 163, 0x1008);
    b[167] = 0x01;
    Be32(b, 168, 0xCAFEF00D);
    b[200] = 0x77;  // not interpreted, kept as it is
    return b;
}

// Packed fields are compared by value (unary +): a reference to one may be misaligned.
TEST(NVMRecord, Format1FromDeviceBytes)
{
    Bytes b = DeviceFormat1();
    // The conversion works in place on the vector and is told the format by its last argument,
    // here the plain 1 rather than 100.
    ASSERT_TRUE(ConvertNVMFromDevice(b.data(), b.size(), 1));
    NVMDataFormat1 r;
    // The converted bytes are copied into a local record instead of being read through a cast
    // pointer, which keeps the access valid whatever the vector's alignment.
    std::memcpy(&r, b.data(), sizeof r);
    EXPECT_EQ(+r.CtrlID, 0x1234);
    EXPECT_EQ(+r.Version, 100) << "format x 100 after reading";
    EXPECT_EQ(+r.Size, 132);
    EXPECT_EQ(+r.PadScanCount, 0x01020304u);
    EXPECT_EQ(+r.ADFSingleModeScanCount, 0x10u);
    EXPECT_EQ(+r.ADFDuplexModeScanCount, 0x20u);
    EXPECT_EQ(+r.FlatbedScanCount, 0x30u);
    EXPECT_EQ(+r.LeadingEdgeFletbed, -10);
    EXPECT_EQ(+r.SideEdgeFletbed, 5);
    EXPECT_EQ(+r.LeadingEgdeADFFrontPage, -1);
    EXPECT_EQ(+r.SideEdgeADFFrontPage, 0x0102);
    EXPECT_EQ(+r.LeadingEdgeADFRearPage, -32768);
    EXPECT_EQ(+r.SideEdgeADFRearPage, 32767);
    EXPECT_EQ(+r.BornMonth, 12);
    EXPECT_EQ(+r.BornDay, 31);
    EXPECT_EQ(+r.BornYear, 2025);
    EXPECT_EQ(+r.FirstScanMonth, 1);
    EXPECT_EQ(+r.FirstScanDay, 2);
    EXPECT_EQ(+r.FirstScanYear, 2026);
    EXPECT_EQ(+r.VerticalMagnification, 1000);
    EXPECT_EQ(+r.HorizontalMagnification, 1001);
    EXPECT_EQ(+r.CCDType, 0x02);
    EXPECT_EQ(+r.ScanSpeed, 0x3C);
    EXPECT_STREQ(r.SN, "SN-0042");
    EXPECT_EQ(+r.PowerSavingTime, 15);
    EXPECT_EQ(+r.RollerCount, 0x00ABCDEFu);
    EXPECT_EQ(+r.MultifeedCount, 7u);
    EXPECT_EQ(+r.JamCount, 9u);
    EXPECT_STREQ(r.IdentifyInfo, "IDENT");
    EXPECT_STREQ(r.FormalName, "FORMAL");
    EXPECT_EQ(+r.byte122, 0x11);
    EXPECT_EQ(+r.PreFeed, 1);
    EXPECT_EQ(+r.PreFeedTime, 5);
    EXPECT_EQ(+r.FunctionIndex, 3);
    EXPECT_EQ(+r.PowerOffTime, 0x00F0);
    EXPECT_EQ(+r.PowerOnTime, 0x12345678u);
    // These two are looked up in the byte vector, at the offsets where the device bytes put the
    // marks.
    EXPECT_EQ(b[76], 0xEE);
    EXPECT_EQ(b[89], 0xDD);
}

TEST(NVMRecord, Format2FromDeviceBytes)
{
    Bytes b = DeviceFormat2();
    ASSERT_TRUE(ConvertNVMFromDevice(b.data(), b.size(), 2));
    NVMDataFormat2 r;
    std::memcpy(&r, b.data(), sizeof r);
    EXPECT_EQ(+r.CtrlID, 0x1234);
    EXPECT_EQ(+r.Version, 200);
    EXPECT_EQ(+r.Size, 261);
    EXPECT_EQ(+r.PadScanCount, 0x01020304u);
    EXPECT_EQ(+r.ADFSingleModeScanCount, 0x11u);
    EXPECT_EQ(+r.ADFDuplexModeScanCount, 0x22u);
    EXPECT_EQ(+r.FlatbedScanCount, 0x33u);
    EXPECT_EQ(+r.LeadingEdgeFletbed, -10) << "FFF6h on the device reads as -10";
    EXPECT_EQ(+r.SideEdgeFletbed, 6);
    EXPECT_EQ(+r.LeadingEgdeADFFrontPage, -2);
    EXPECT_EQ(+r.SideEdgeADFFrontPage, 0x0203);
    EXPECT_EQ(+r.LeadingEdgeADFRearPage, -32767);
    EXPECT_EQ(+r.SideEdgeADFRearPage, 32766);
    EXPECT_EQ(+r.BornMonth, 11);
    EXPECT_EQ(+r.BornDay, 30);
    EXPECT_EQ(+r.BornYear, 2024);
    EXPECT_EQ(+r.FirstScanMonth, 3);
    EXPECT_EQ(+r.FirstScanDay, 4);
    EXPECT_EQ(+r.FirstScanYear, 2025);
    EXPECT_EQ(+r.VerticalMagnification, 999);
    EXPECT_EQ(+r.HorizontalMagnification, 998);
    EXPECT_EQ(+r.CCDType, 4);
    EXPECT_EQ(+r.ScanSpeed, 0x50);
    EXPECT_STREQ(r.SN, "SN-2");
    EXPECT_EQ(+r.PowerSavingTime, 30);
    EXPECT_EQ(+r.RollerCount, 0x00010203u);
    EXPECT_EQ(+r.MultifeedCount, 8u);
    EXPECT_EQ(+r.JamCount, 10u);
    EXPECT_STREQ(r.IdentifyInfo, "ID2");
    EXPECT_STREQ(r.FormalName, "NAME2");
    EXPECT_EQ(+r.byte123, 0x22);
    EXPECT_EQ(+r.PreFeed, 1);
    EXPECT_EQ(+r.PreFeedTime, 6);
    EXPECT_EQ(+r.FunctionIndex, 4);
    EXPECT_EQ(+r.PowerOffTime, 0x0120);
    EXPECT_EQ(+r.PowerOnTime, 0x23456789u);
    EXPECT_EQ(+r.ReverseRollerCount, 0x1001u);
    EXPECT_EQ(+r.PickupRollerCount, 0x1002u);
    EXPECT_EQ(+r.PadLife, 0x1003u);
    EXPECT_EQ(+r.ReverseRollerLife, 0x1004u);
    EXPECT_EQ(+r.PickupRollerLife, 0x1005u);
    EXPECT_EQ(+r.ERPSettingTime, 0x0A0B);
    EXPECT_EQ(+r.ADFRollerLife, 0x1006u);
    EXPECT_EQ(+r.FrictionRollerCount, 0x1007u);
    EXPECT_EQ(+r.FrictionRollerLife, 0x1008u);
    EXPECT_EQ(+r.LowInkCartridgeWarning, 1);
    EXPECT_EQ(+r.CleanCounter, 0xCAFEF00Du);
    // Byte 200 lies beyond the last field compared, which starts at 168, and must come through the
    // conversion unchanged.
    EXPECT_EQ(b[200], 0x77);
}

// Builds a block from a converted record and compares it with the bytes the device started from.
// The length in the header counts the whole block: 86h is 134 = 132 + 2 for format 1, and 0107h is
// 263 = 261 + 2 for format 2. Summed by parts, that is 6 header bytes + 128 from offset 4, or 7 +
// 256 from offset 5.
TEST(NVMRecord, WriteBlocksOfBothFormats)
{
    struct Case {
        int format;
        Bytes device;
        Bytes header;  // the block's own bytes before the fields
        size_t fieldsFrom;
    } cases[] = {
        {1, DeviceFormat1(), {0x12, 0x34, 0x01, 0x86, 0x00, 0x14}, 4},
        {2, DeviceFormat2(), {0x12, 0x34, 0x02, 0x01, 0x07, 0x00, 0x14}, 5},
    };
    for (const Case& c : cases) {
        // Only the copy is converted. The case keeps the big-endian bytes, since the block has to
        // carry the fields in device order again.
        Bytes record = c.device;
        ASSERT_TRUE(ConvertNVMFromDevice(record.data(), record.size(), c.format));
        // The block: header, then the device's own bytes from the first counter on, two bytes later.
        Bytes expected = c.header;
        expected.insert(expected.end(), c.device.begin() + static_cast<std::ptrdiff_t>(c.fieldsFrom), c.device.end());
        // The buffer is larger than either block and filled with CCh, so the length must come from
        // the return value, and a byte the builder skips does not look like a zero field.
        Bytes block(300, 0xCC);
        const size_t n = BuildNVMWriteBlock(record.data(), record.size(), block.data(), block.size());
        ASSERT_EQ(n, expected.size()) << "format " << c.format;
        // Cutting the buffer to the returned length lets one vector comparison check every byte of
        // the block.
        block.resize(n);
        EXPECT_EQ(block, expected) << "format " << c.format;
    }
}

// A refused block is reported as length 0 and a refused conversion as false. The buffer of 134
// bytes is exactly what format 1 needs, so 133 and 131 are each one byte short of the block and of
// the record.
TEST(NVMRecord, WriteBlockRefusals)
{
    Bytes record = DeviceFormat1();
    ASSERT_TRUE(ConvertNVMFromDevice(record.data(), record.size(), 1));
    Bytes block(134);
    EXPECT_EQ(BuildNVMWriteBlock(record.data(), record.size(), block.data(), 133), 0u) << "block buffer too small";
    EXPECT_EQ(BuildNVMWriteBlock(record.data(), 131, block.data(), block.size()), 0u) << "record too short";
    // Puts the plain format number back in place of the converted 100. This comes after the two
    // size checks because they need a record that is otherwise acceptable.
    record[2] = 1;
    EXPECT_EQ(BuildNVMWriteBlock(record.data(), record.size(), block.data(), block.size()), 0u)
        << "a record that was not read (version 1, not 100) has no known format";
    // The length is sufficient here, so the format number 3 is what gets refused; the next line
    // has a known format and a record one byte short.
    EXPECT_FALSE(ConvertNVMFromDevice(record.data(), record.size(), 3));
    EXPECT_FALSE(ConvertNVMFromDevice(record.data(), 131, 1));
}

class NVMRead : public ::testing::Test {
protected:
    // The hand-written records begin with 1234h, but the reads below expect 0042h in the first two
    // bytes. The id set here is therefore the one a read returns.
    void SetUp() override { SetDriverControlId(0x0042); }
    // The id is set through a free function and not in the context, so it would outlast the test;
    // it is put back to 0.
    void TearDown() override { SetDriverControlId(0); }

    // Runs one complete read against a new simulator and counts the read commands it caused. The
    // vector's size is passed as the capacity. A caller that wants to look at the context
    // afterwards hands in its own through contextOut; otherwise a local one is used.
    int32_t Read(const Bytes& nvm, Bytes& buffer, int32_t* format, uint32_t* size, int* reads,
                 DeviceContext* contextOut = nullptr)
    {
        scansim::Config config;
        config.nvmBytes = nvm;
        scansim::ScanSim sim(config);
        DeviceContext local;
        DeviceContext& context = contextOut ? *contextOut : local;
        context.pIoObject = std::make_unique<devtest::SimTransport>(sim);
        // Faults have to be in the simulator before the read starts, or they would not act on its
        // commands.
        for (const auto& f : faults_)
            sim.addFault(f);
        const int32_t status = InternalReadNVMData_Full(context, buffer.data(), buffer.size(), format, size);
        *reads = 0;
        // A read command is recognised as a 12-byte control transfer that begins with A8h, the
        // opcode the fault test also uses. Data transfers and other commands in the transcript are
        // not counted.
        for (const auto& t : sim.transcript())
            if (t.kind == scansim::PipeKind::Control && t.bytes.size() == 12 && t.bytes[0] == 0xA8)
                ++*reads;
        // The transport was built on the local simulator, while the context may belong to the
        // caller and live longer. It is released here, before the simulator goes out of scope.
        context.pIoObject.reset();
        return status;
    }

    // Copied into each simulator that Read creates. The list is empty unless a test fills it, and
    // the test framework makes a new fixture for each test, so faults do not carry over.
    std::vector<scansim::Fault> faults_;
};

// The number of reads shows where a record was turned down: 2 when it was accepted and read in
// full, 1 when the first read was enough to refuse it.
TEST_F(NVMRead, FormatsAndSizes)
{
    // Changes the declared size alone; the vector keeps its 132 bytes, so the refusal rests on
    // what the device claims.
    auto withSize1 = [](uint8_t size) {
        Bytes b = DeviceFormat1();
        b[3] = size;
        return b;
    };
    // Grows the record when a larger size is declared but does not shrink it: for 300 the vector
    // gets 39 more zero bytes, for 200 it keeps its 261 and just declares less.
    auto withSize2 = [](uint16_t size) {
        Bytes b = DeviceFormat2();
        b.resize(std::max<size_t>(b.size(), size), 0);
        b[3] = static_cast<uint8_t>(size >> 8);
        b[4] = static_cast<uint8_t>(size);
        return b;
    };
    auto withFormat = [](uint8_t format) {
        Bytes b = DeviceFormat1();
        b[2] = format;
        return b;
    };
    // The format and size columns hold results of a successful read, with the format already
    // multiplied by 100. In the rows with status -2999 they are 0 and are not compared.
    struct Case {
        const char* what;
        Bytes nvm;
        size_t buffer;
        int32_t status;
        int32_t format;
        uint32_t size;
        int reads;
    } cases[] = {
        {"format 1 of 132 bytes", DeviceFormat1(), 512, 0, 100, 132, 2},
        {"format 2 of 261 bytes", DeviceFormat2(), 512, 0, 200, 261, 2},
        {"format 2 with a longer record within the buffer", withSize2(300), 512, 0, 200, 300, 2},
        {"format 2 filling the buffer exactly", withSize2(512), 512, 0, 200, 512, 2},
        {"unknown format 3 is a device error, not the last error of the good first read", withFormat(3), 512, -2999,
         0, 0, 1},
        {"format 0 likewise", withFormat(0), 512, -2999, 0, 0, 1},
        {"format 1 shorter than its record is refused before the second read", withSize1(100), 512, -2999, 0, 0, 1},
        {"format 2 shorter than its record", withSize2(200), 512, -2999, 0, 0, 1},
        {"format 2 above the 512-byte buffer", withSize2(513), 512, -2999, 0, 0, 1},
        {"format 2 above the buffer the caller gave", DeviceFormat2(), 260, -2999, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Bytes buffer(c.buffer, 0);
        // The starting values -1 and FFFFh are not expected in any row, so a successful read that
        // forgot to store its results would be caught.
        int32_t format = -1;
        uint32_t size = 0xFFFF;
        int reads = 0;
        EXPECT_EQ(Read(c.nvm, buffer, &format, &size, &reads), c.status) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(format, c.format) << c.what;
            EXPECT_EQ(size, c.size) << c.what;
            uint16_t ctrlId;
            std::memcpy(&ctrlId, buffer.data(), 2);
            EXPECT_EQ(ctrlId, 0x0042) << c.what << ": CtrlID is the device's stamp, in host order";
            uint32_t pad;
            // The first counter follows the size field, which takes one byte in format 1 and two
            // in format 2, hence offset 4 or 5.
            std::memcpy(&pad, buffer.data() + (c.format == 100 ? 4 : 5), 4);
            EXPECT_EQ(pad, 0x01020304u) << c.what;
        }
    }
}

// A failure in either read must surface as the same code, both as the return value and in the
// context. Skip 0 makes the first matching command fail; skip 1 lets that one pass and hits the
// second.
TEST_F(NVMRead, FailedReadReturnsAndStoresTheDevicesError)
{
    for (uint32_t skip : {0u, 1u}) {
        scansim::Fault f;
        f.opcode = 0xA8;
        f.dataType = 0x0069;
        f.kind = scansim::FaultKind::CheckCondition;
        f.sense = scansim::sense::of(2, 0, 0);
        f.skip = skip;
        // Assigned and not appended, so each pass runs with a single fault.
        faults_ = {f};
        // A new context for each pass, so a -2009 stored by the first pass cannot satisfy the
        // check in the second.
        DeviceContext context;
        Bytes buffer(512, 0);
        int32_t format = 0;
        uint32_t size = 0;
        int reads = 0;
        EXPECT_EQ(Read(DeviceFormat1(), buffer, &format, &size, &reads, &context), -2009) << "read " << skip + 1;
        EXPECT_EQ(context.lLastIoError.load(), -2009) << "read " << skip + 1;
    }
}

// Does its own setup instead of calling Read, because the write and the second read must meet the
// same simulator that served the first read.
TEST_F(NVMRead, WriteBlockRoundTripsThroughTheDevice)
{
    for (const Bytes& original : {DeviceFormat1(), DeviceFormat2()}) {
        scansim::Config config;
        config.nvmBytes = original;
        scansim::ScanSim sim(config);
        DeviceContext context;
        context.pIoObject = std::make_unique<devtest::SimTransport>(sim);
        Bytes buffer(512, 0);
        int32_t format = 0;
        uint32_t size = 0;
        ASSERT_EQ(InternalReadNVMData_Full(context, buffer.data(), buffer.size(), &format, &size), 0);

        // Change counters in host order, write back, read again.
        const bool one = format == 100;
        const size_t jam = one ? 85 : 86;
        // Four different bytes, so a missed or doubled swap on the way out and back would give
        // another number.
        const uint32_t newJam = 0x01020304;
        std::memcpy(buffer.data() + jam, &newJam, 4);
        // 263 bytes hold the larger of the two blocks; for format 1 the builder uses 134 of them.
        Bytes block(263, 0);
        // The length passed is the record size the read reported, not the 512 bytes of the buffer.
        const size_t n = BuildNVMWriteBlock(buffer.data(), size, block.data(), block.size());
        ASSERT_EQ(n, one ? 134u : 263u);
        ASSERT_TRUE(context.pIoObject->SendData(block.data(), static_cast<uint32_t>(n), kDataNvmWrite))
            << context.pIoObject->lLastError;

        // Read into a separate zeroed buffer, so that the new counter can only come from the
        // device and not from the edited copy.
        Bytes again(512, 0);
        ASSERT_EQ(InternalReadNVMData_Full(context, again.data(), again.size(), &format, &size), 0);
        uint32_t jamRead;
        std::memcpy(&jamRead, again.data() + jam, 4);
        EXPECT_EQ(jamRead, newJam);
        context.pIoObject.reset();
    }
}

TEST_F(NVMRead, NoBufferOrNoDevice)
{
    DeviceContext context;
    uint8_t small[4];
    int32_t format = 0;
    uint32_t size = 0;
    // This buffer is too small as well, yet the result is -2019 and not -2005: a missing device is
    // reported ahead of an unusable buffer.
    EXPECT_EQ(InternalReadNVMData_Full(context, small, sizeof small, &format, &size), -2019) << "no I/O object";
    scansim::ScanSim sim;
    context.pIoObject = std::make_unique<devtest::SimTransport>(sim);
    EXPECT_EQ(InternalReadNVMData_Full(context, small, sizeof small, &format, &size), -2005);
    // A null buffer gives the same code as one that is too small, even though the length of 512
    // would be enough.
    EXPECT_EQ(InternalReadNVMData_Full(context, nullptr, 512, &format, &size), -2005);
    context.pIoObject.reset();
}

}  // namespace
