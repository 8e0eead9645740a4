// The device reader's own device blocks (tune lengths 95h/96h, JPEG tables 8Bh), written out by hand
// from their layouts, its table of transfer modes, and the blocks it sends in a job.
#include <gtest/gtest.h>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the block as a vector, so one comparison covers each byte and the length as well.
Bytes Tune(uint16_t first, uint16_t second, bool useFirst, bool useSecond)
{
    uint8_t block[kTuneLengthBlockSize];
    BuildTuneLengthBlock(block, first, second, useFirst, useSecond);
    return Bytes(block, block + sizeof block);
}

// Byte 5 holds the flags and bytes 6 to 9 the two values, high byte first with bit 15 cleared. For
// 0x8123 and 0x0456 the first value has bit 15 set, which gives flag 1. The XOR is 0x8577, whose
// bit 15 gives flag 2. Byte 5 is therefore 0x03, followed by 0x0123 and 0x0456.
TEST(IOThreadBlocks, TuneLengthBlocks)
{
    struct Case {
        const char* what;
        uint16_t first, second;
        // An unused value leaves its two bytes and its own flag at zero. In the last row the XOR
        // of 0x7FFF and 0xFFFF is 0x8000, yet byte 5 stays 0 because the second value is not used.
        bool useFirst, useSecond;
        Bytes bytes;
    } cases[] = {
        {"both values, bit 15 of the first and of the XOR as flags", 0x8123, 0x0456, true, true,
         {0x00, 0x00, 0x01, 0x0A, 0x00, 0x03, 0x01, 0x23, 0x04, 0x56}},
        {"equal sign bits: no XOR flag", 0x8123, 0x8456, true, true,
         {0x00, 0x00, 0x01, 0x0A, 0x00, 0x01, 0x01, 0x23, 0x04, 0x56}},
        {"first value only", 0x8123, 0x0456, true, false,
         {0x00, 0x00, 0x01, 0x0A, 0x00, 0x01, 0x01, 0x23, 0x00, 0x00}},
        {"second value only: its flag still compares with the first", 0x8123, 0x0456, false, true,
         {0x00, 0x00, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x04, 0x56}},
        {"neither", 0x7FFF, 0xFFFF, false, false, {0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tune(c.first, c.second, c.useFirst, c.useSecond), c.bytes) << c.what;
}

TEST(IOThreadBlocks, JpegTableBlockCarriesBothQuantisationTables)
{
    JpegTables tables = DefaultJpegTables();
    // Luminance runs from 1 up to 64 and chrominance from 200 down to 137. The ranges do not
    // overlap, so swapped, shifted or reversed tables fail the comparison.
    for (int i = 0; i < 64; ++i) {
        tables.abyLuminanceQuant[i] = static_cast<uint8_t>(i + 1);
        tables.abyChrominanceQuant[i] = static_cast<uint8_t>(200 - i);
    }
    uint8_t block[kJpegTableBlockSize];
    // 0xEE occurs nowhere in the expected block, so a byte the builder leaves unwritten shows up,
    // the zero bytes of the head included.
    std::memset(block, 0xEE, sizeof block);
    BuildJpegTableBlock(block, tables);
    // 0x84 is 132, the size of the whole block: 4 bytes of head and two tables of 64.
    Bytes expected = {0x00, 0x00, 0x01, 0x84};
    for (int i = 0; i < 64; ++i)
        expected.push_back(static_cast<uint8_t>(i + 1));
    for (int i = 0; i < 64; ++i)
        expected.push_back(static_cast<uint8_t>(200 - i));
    EXPECT_EQ(Bytes(block, block + sizeof block), expected);
}

TEST(IOThreadBlocks, TransferModeTable)
{
    // both, page-alt, block-alt, rear data, front dest, rear dest, rear into front, pair, double,
    // whole-block end, no remainder write, defined
    using Row = std::array<bool, 12>;
    // The order here must match the column list above, since the expected rows are bare ones and
    // zeros and a swapped pair would compile unnoticed.
    auto row = [](const IOTransferMode& m) {
        return Row{m.blBothSidesWrite, m.blPageAlternate, m.blBlockAlternate, m.blRearData, m.blFrontDestination,
                   m.blRearDestination, m.blRearIntoFront, m.blPairPage, m.blDoublePage, m.blWholeBlockEnd,
                   m.blNoRemainderWrite, m.blDefined};
    };
    struct Case {
        const char* what;
        // The same mode number gives different results by method: duplex mode 7 expects block
        // alternation, while the flatbed row also passes 7 and expects only the front destination.
        uint32_t method, mode;
        // The rows for methods 1 and 12 expect no remainder write with this set. Duplex modes 0
        // and 5 expect it clear although this is set, and modes 2 and 3 expect it although this is
        // not.
        bool cap37;
        Row expected;
    } cases[] = {
        {"duplex mode 0", 4, 0, true, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1}},
        {"duplex mode 1", 4, 1, false, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1}},
        {"duplex mode 2", 4, 2, false, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1}},
        {"duplex mode 3", 4, 3, false, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1}},
        {"duplex mode 4", 4, 4, false, {0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
        {"duplex mode 5", 4, 5, true, {0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
        {"duplex mode 6", 4, 6, false, {0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1}},
        {"duplex mode 7", 4, 7, false, {0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1}},
        {"duplex mode 8 is not defined", 4, 8, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rear only", 5, 0, false, {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1}},
        {"method 12 with capability 37", 12, 3, true, {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1}},
        {"simplex feeder with capability 37", 1, 0, true, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1}},
        {"flatbed", 0, 7, false, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row(GetIOTransferMode(c.method, c.mode, c.cap37)), c.expected) << c.what;
}

// With bits 0 and 1 of inquiry byte 91 a feeder job sends both tune-length blocks at its start and
// again with every window resent; the blocks carry the device copy's tune lengths.
TEST(IOThreadBlocks, TuneLengthsAtTheStartAndWithEachWindow)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "tune lengths");
    readertest::JobSpec spec;
    spec.inquiryBytes = {{91, 0x03}};
    // Exactly one value of each pair has bit 15 set, so both blocks get the XOR flag. Only block
    // 95h, whose first value is the bottom length, also gets flag 1.
    spec.tuneBottom = 0x8010;
    spec.tuneRight = 0x0020;
    spec.tuneTop = 0x0030;
    spec.tuneLeft = 0x8040;
    readertest::ReaderJob job(spec);
    // Two sheets are needed because the window is sent again only from the second sheet on.
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    job.Run();
    const auto commands = job.Commands();
    const std::vector<std::string> head(commands.begin(), commands.begin() + 2);
    EXPECT_EQ(head, (std::vector<std::string>{"send 0095 length 10", "send 0096 length 10"}));
    const auto window = std::find(commands.begin(), commands.end(), "window length 96");
    ASSERT_NE(window, commands.end());
    // Keeps the two reads behind the window inside the command list; a failed assertion ends the
    // test here.
    ASSERT_LT(window + 2, commands.end());
    EXPECT_EQ(*(window + 1), "send 0095 length 10");
    EXPECT_EQ(*(window + 2), "send 0096 length 10");
    const auto sent95 = job.sim->jobLog().sent(0x95);
    const auto sent96 = job.sim->jobLog().sent(0x96);
    // One block from the start of the job and one from the window of sheet 2.
    ASSERT_EQ(sent95.size(), 2u);
    ASSERT_EQ(sent96.size(), 2u);
    // Bytes 0-1 carry the control ID the transport writes.
    EXPECT_EQ(sent95[0], (Bytes{0x00, 0x42, 0x01, 0x0A, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20}));
    // The top length 0x0030 has bit 15 clear and the left length 0x8040 has it set, so byte 5 is
    // 0x02 and the left value is sent as 0x0040.
    EXPECT_EQ(sent96[0], (Bytes{0x00, 0x42, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x30, 0x00, 0x40}));
    EXPECT_EQ(sent95[1], sent95[0]);
}

}  // namespace

namespace {

// JPEG transfer: the job's tables are sent when the device copy's Compression is 132, else the
// device's own tables are read; the image information packets carry the tables of that block.
TEST(IOThreadBlocks, JpegTablesSentOrReadAtTheStart)
{
    struct Case {
        const char* what;
        uint16_t compression;
        const char* command;
    } cases[] = {
        {"the device's tables are read", 0, "read 008B length 132"},
        {"Compression 132 sends the job's tables", 132, "send 008B length 132"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        readertest::JobSpec spec;
        spec.scanMode = 0x04000004;  // JPEG colour
        spec.bitsPerPixel = 24;
        spec.lineNum = 48;
        spec.compression = c.compression;
        readertest::ReaderJob job(spec);
        // The tables must be in place before Run, as the reader sends them with its first command.
        // The ranges 1 to 64 and 101 to 164 keep the two apart.
        for (int i = 0; i < 64; ++i) {
            job.ctx.stJpegTables.abyLuminanceQuant[i] = static_cast<uint8_t>(i + 1);
            job.ctx.stJpegTables.abyChrominanceQuant[i] = static_cast<uint8_t>(i + 101);
        }
        job.sim->queueSheet(readertest::SimplexSheet(1));
        job.Run();
        const auto commands = job.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), c.command);
        Bytes tables;
        if (c.compression == 132) {
            const auto sent = job.sim->jobLog().sent(0x8B);
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(sent[0].size(), kJpegTableBlockSize);
            // Only bytes 2 and 3 of the head are compared, because the transport writes its
            // control ID into bytes 0 and 1.
            EXPECT_EQ(Bytes(sent[0].begin() + 2, sent[0].begin() + 4), (Bytes{0x01, 0x84}));
            // Dropping the 4-byte head leaves 128 bytes, so chrominance starts at index 64.
            tables.assign(sent[0].begin() + 4, sent[0].end());
            for (int i = 0; i < 64; ++i) {
                EXPECT_EQ(tables[i], i + 1);
                EXPECT_EQ(tables[64 + i], i + 101);
            }
        } else {
            // Here the expected tables are the simulator's defaults, so the patterns put into the
            // context above must not reach the packets.
            const auto device = scansim::JobSettings::defaultJpegTables();
            tables.assign(device.begin(), device.end());
        }
        const auto front = job.Front();
        const auto info = std::find_if(front.begin(), front.end(), [](const readertest::Packet& p) {
            return p.header.ImagePacketType == kPacketImageInformation;
        });
        ASSERT_NE(info, front.end());
        ASSERT_EQ(info->payload.size(), sizeof(ImagePacketImageInfo));
        // The tables fill the payload from byte 22 to its end. The vectors must also agree in
        // length, which makes the payload 22 + 128 = 150 bytes.
        EXPECT_EQ(Bytes(info->payload.begin() + 22, info->payload.end()), tables);
    }
}

}  // namespace
