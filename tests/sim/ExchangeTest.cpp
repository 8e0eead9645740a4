// Command exchanges of the software scanner checked against hand-written bytes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

Config baseConfig()
{
    Config c;
    c.selectionNumber = 7;
    return c;
}

// readLength repeats the length the block itself asks for: in the selection check, 24h in byte 10
// is 36. The data must have that length even when the command is refused.
struct InCase {
    const char* name;
    Block block;
    std::size_t readLength;
    Bytes data;
    Bytes status;
    Bytes sense;  // what request sense reports afterwards
    const char* catches;
};

const Bytes kNoSense = senseBytes(0, 0, 0);

// Two rules run through the table. A refused command still runs the data phase it asked for,
// filled with zeros. The control ID replaces the first two data bytes when block bytes 3-4 are not
// zero: type 0047h answers 12 34 00 00, while image type 0000h answers four zeros.
const InCase kInCases[] = {
    {"reserve", {0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 0, {}, kGood, kNoSense,
     "status without the block's control ID, or a data phase where none is named"},
    {"release", {0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0, {}, kGood, kNoSense,
     "release refused or answered with data"},
    {"media_check_no_paper", {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0}, 5, {0, 0, 0, 0, 0x00}, kGood,
     kNoSense, "paper bit set in byte 4 with an empty feeder"},
    {"media_check_selection", {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 36,
     {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     kGood, kNoSense, "selection number not in byte 4, or the 36-byte answer cut to the 8-byte status"},
    {"media_check_bad_mode", {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x07, 0x05, 0}, 5, {0, 0, 0, 0, 0}, kCheck,
     senseBytes(5, 0x26, 0x00), "an unknown mode accepted, or its data phase skipped"},
    {"inquiry_default_page0", {0xE2, 0x12, 0x34, 0, 0x00, 0, 0, 0, 0, 0, 0x05, 0}, 5, {0, 0, 0, 0, 0}, kGood,
     kNoSense, "an unset page not answered as zeros of the requested length"},
    {"inquiry_page1_echoes_id", {0xE2, 0x12, 0x34, 0, 0x01, 0, 0, 0, 0, 0, 0x06, 0}, 6,
     {0x12, 0x34, 0, 0, 0, 0}, kGood, kNoSense,
     "no control ID in data whose block bytes 3-4 are not zero (the host checks it there)"},
    {"nvm_header", {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0x00, 0x00, 0x00, 0x05, 0}, 5,
     {0x12, 0x34, 0x01, 0x84, 0x00}, kGood, kNoSense, "NVM read without control ID, format or size"},
    {"read_zero_length", {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0x00, 0x00, 0x00, 0x00, 0}, 0, {}, kGood, kNoSense,
     "a zero-length read that still sends data"},
    {"read_unsupported_type", {0xA8, 0x12, 0x34, 0x00, 0x47, 0, 0, 0x00, 0x00, 0x00, 0x04, 0}, 4,
     {0x12, 0x34, 0, 0}, kCheck, senseBytes(5, 0x26, 0x00),
     "an unknown data type answered as good, or without its data phase"},
    {"read_image_without_data", {0xA8, 0x12, 0x34, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x00, 0x04, 0}, 4, {0, 0, 0, 0},
     kCheck, senseBytes(5, 0x2C, 0x00), "the control ID stamped into image data, or an image read before a window"},
    {"unknown_opcode", {0x55, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, kCheck, senseBytes(5, 0x20, 0x00),
     "an unknown command answered as good"},
};

class InExchange : public ::testing::TestWithParam<InCase> {};

// Request sense comes last because reading it clears what the command left behind. For a good
// command it must answer no sense, so those rows also prove that nothing is held by mistake.
TEST_P(InExchange, DataStatusAndSense)
{
    const InCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim(baseConfig());
    const Reply r = runIn(sim, c.block, c.readLength);
    EXPECT_EQ(r.command.result, Result::Ok);
    EXPECT_EQ(r.command.count, kCommandBlockSize);
    EXPECT_EQ(hex(r.data), hex(c.data));
    EXPECT_EQ(hex(r.status), hex(c.status));
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
}

// The case names become GoogleTest names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Commands, InExchange, ::testing::ValuesIn(kInCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutCase {
    const char* name;
    Block block;
    Bytes data;
    Bytes status;
    Bytes sense;
    const char* catches;
};

// The rows send their data in full, also the two that are refused, so the device has to take the
// bytes before it answers. Set window has its length in bytes 8-10; the media check has its mode
// in byte 9 and its length in byte 10.
const OutCase kOutCases[] = {
    {"media_check_send", {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0}, {0xAA, 0xBB, 0xCC}, kGood, kNoSense,
     "mode 2 not taken as a data-out phase"},
    {"send_unsupported_type", {0xAA, 0x12, 0x34, 0x00, 0x47, 0, 0, 0x00, 0x00, 0x00, 0x04, 0}, {0x12, 0x34, 1, 2},
     kCheck, senseBytes(5, 0x26, 0x00), "an unknown send type accepted, or its data left on the pipe"},
    {"set_window_too_short", {0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0}, {1, 2, 3, 4}, kCheck,
     senseBytes(5, 0x1A, 0x00), "the 24-bit length of set window not followed, or a 4-byte window taken"},
};

class OutExchange : public ::testing::TestWithParam<OutCase> {};

TEST_P(OutExchange, TakesDataThenAnswers)
{
    const OutCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim(baseConfig());
    ASSERT_EQ(sendBlock(sim, c.block).result, Result::Ok);
    const Transfer w = sim.bulkOut(c.data);
    EXPECT_EQ(w.result, Result::Ok);
    EXPECT_EQ(w.count, c.data.size());
    EXPECT_EQ(hex(readBulk(sim, 3)), hex(c.status));
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
}

INSTANTIATE_TEST_SUITE_P(Commands, OutExchange, ::testing::ValuesIn(kOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MediaCheck, PaperBitFollowsTheFeeder)
{
    ScanSim sim(baseConfig());
    const Block check{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0};
    sim.setPaperPresent(true);
    EXPECT_EQ(hex(runIn(sim, check, 8).data), "0000000001000000");
    sim.setPaperPresent(false);
    EXPECT_EQ(hex(runIn(sim, check, 8).data), "0000000000000000");
}

TEST(RequestSense, ReportsHeldSenseOnceThenNoSense)
{
    ScanSim sim;
    Fault f;
    f.opcode = 0xE6;
    f.sense = Sense{0x70, 0x0B, 0x80, 0x05, 0x01020304, {}};
    sim.addFault(f);
    EXPECT_EQ(hex(runIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0).status), hex(kCheck));
    const Reply sense = runIn(sim, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0}, kSenseSize);
    // The answer is 44 bytes (2Ch): four zeros, 70h at byte 4, the key at 5, ASC and ASCQ at 7 and
    // 8, the info count at 9-12 with its high byte first, and the image fields from byte 19.
    EXPECT_EQ(hex(sense.data), "0000000070" "0b" "00" "8005" "01020304" "000000000000" "00000000" "00000000"
                               "00000000" "0000" "00000000" "00000000" "000000");
    EXPECT_EQ(hex(sense.status), hex(kGood)) << "request sense itself answers good";
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(0, 0, 0))) << "sense not cleared by reading it";
}

// Held sense and state sense are separate sources. Held sense is used up by one request, while the
// state set here is reported again on later mode 1 requests when nothing is held.
TEST(RequestSense, ModeOneReportsTheStateWhenNothingIsHeld)
{
    ScanSim sim;
    sim.setStateSense(sense::of(2, 0x04, 0x01));
    EXPECT_EQ(hex(requestSense(sim, 1)), hex(senseBytes(2, 0x04, 0x01)));
    EXPECT_EQ(hex(requestSense(sim, 0)), hex(senseBytes(0, 0, 0))) << "mode 0 reports only held sense";

    runIn(sim, Block{0x55, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(hex(requestSense(sim, 1)), hex(senseBytes(5, 0x20, 0x00))) << "held sense comes first in mode 1";
    EXPECT_EQ(hex(requestSense(sim, 1)), hex(senseBytes(2, 0x04, 0x01)));
}

// The length in the block decides the size of the answer, not the 44 bytes of the sense: 18 cuts
// it and 60 adds 16 zeros, both with good status.
TEST(RequestSense, FillsExactlyTheRequestedLength)
{
    ScanSim sim;
    runIn(sim, Block{0x55, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    const Reply shortRead = runIn(sim, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 18, 0}, 18);
    Bytes cut = senseBytes(5, 0x20, 0);
    cut.resize(18);
    EXPECT_EQ(hex(shortRead.data), hex(cut));
    EXPECT_EQ(hex(shortRead.status), hex(kGood));

    // No sense is expected now, because the short read above cleared the held one although it
    // returned only part of it.
    Bytes padded = senseBytes(0, 0, 0);
    padded.resize(60, 0);
    const Reply longRead = runIn(sim, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 60, 0}, 60);
    EXPECT_EQ(hex(longRead.data), hex(padded));
    EXPECT_EQ(hex(longRead.status), hex(kGood));
}

struct EndCase {
    DataEnd end;
    uint8_t ascq;
    const char* catches;
};

class DataEndTest : public ::testing::TestWithParam<EndCase> {};

// Ten bytes are queued and read as 4 and 8. The first read is good; the second finds 6 bytes, pads
// 2 zeros and answers with a check whose info count is 6. The host needs that count to tell data
// from padding.
TEST_P(DataEndTest, PadsAndReportsTheValidCount)
{
    const EndCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    sim.queueReadData(0x0000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, c.end,
                      SenseImage{0x100, 0x200, 0x300, 0x0010, 0x40, 0x05});
    const Block read4{0xA8, 0x12, 0x34, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x00, 0x04, 0};
    const Block read8{0xA8, 0x12, 0x34, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x00, 0x08, 0};

    Reply r = runIn(sim, read4, 4);
    EXPECT_EQ(hex(r.data), "01020304");
    EXPECT_EQ(hex(r.status), hex(kGood));

    r = runIn(sim, read8, 8);
    EXPECT_EQ(hex(r.data), "05060708090a0000") << "the end read must still fill the whole length";
    EXPECT_EQ(hex(r.status), hex(kCheck));
    Bytes expected = senseBytes(0, 0x80, c.ascq, 6);
    const Bytes image{0x00, 0x00, 0x01, 0x00,  // width, bytes 19-22
                      0x00, 0x00, 0x02, 0x00,  // height
                      0x00, 0x00, 0x03, 0x00,  // size
                      0x00, 0x10,              // JPEG restart interval, bytes 31-32
                      0x00, 0x00, 0x00, 0x40,  // bytes per line
                      0x00, 0x00, 0x00, 0x05}; // scan mode, bytes 37-40
    // The image fields take 4 + 4 + 4 + 2 + 4 + 4 = 22 bytes, so they cover bytes 19-40 of the 44.
    std::copy(image.begin(), image.end(), expected.begin() + 19);
    EXPECT_EQ(hex(requestSense(sim)), hex(expected));

    r = runIn(sim, read4, 4);
    EXPECT_EQ(hex(r.status), hex(kCheck)) << "data served again after its end";
}

INSTANTIATE_TEST_SUITE_P(Ends, DataEndTest,
                         ::testing::Values(EndCase{DataEnd::Page, 0x04, "end of page not 80h/04h"},
                                           EndCase{DataEnd::Image, 0x22, "end of image not 80h/22h"},
                                           EndCase{DataEnd::Scan, 0x26, "end of scan not 80h/26h"}),
                         [](const auto& info) {
                             // EndCase has no name field, and catches holds spaces and slashes,
                             // which GoogleTest does not accept in a test name, so the name is
                             // made from the end.
                             return info.param.end == DataEnd::Page ? "page" : info.param.end == DataEnd::Image ? "image" : "scan";
                         });

// The end is reported with the read that takes the last byte, not by one more empty read, so the
// info count equals the requested 4.
TEST(QueuedData, ExactFitReportsTheEndWithTheFullCount)
{
    ScanSim sim;
    sim.queueReadData(0x0000, {1, 2, 3, 4}, DataEnd::Page);
    const Reply r = runIn(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x00, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ(hex(r.data), "01020304");
    EXPECT_EQ(hex(r.status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(0, 0x80, 0x04, 4)));
}

// A read stops at the end of its queued block even when another follows. The control ID overwrites
// data instead of moving it: AA BB CC DD arrives as 12 34 CC DD. The overwritten bytes still
// count, so the second block reports 3 valid bytes though only 11h is its own.
TEST(QueuedData, BlocksFollowEachOtherAndCheckedTypesCarryTheControlId)
{
    ScanSim sim;
    sim.queueReadData(0x0061, {0xAA, 0xBB, 0xCC, 0xDD}, DataEnd::Page);
    sim.queueReadData(0x0061, {0xEE, 0xFF, 0x11}, DataEnd::Scan);
    const Block read{0xA8, 0x12, 0x34, 0x00, 0x61, 0, 0, 0, 0, 0, 4, 0};
    Reply r = runIn(sim, read, 4);
    EXPECT_EQ(hex(r.data), "1234ccdd");
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(0, 0x80, 0x04, 4)));
    r = runIn(sim, read, 4);
    EXPECT_EQ(hex(r.data), "12341100");
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(0, 0x80, 0x26, 3)));
}

// The inquiry block has one length byte, but a page can be longer. The size 265 is 0109h, held in
// page bytes 3-4; a request for 09h matches its low byte and gets all 265 bytes, while a request
// for 5 gets only the first five.
TEST(Inquiry, LongPageGoesOutWholeWhenTheLowLengthByteMatches)
{
    Bytes page(265);
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 7);
    page[2] = 2;
    page[3] = 0x01;
    page[4] = 0x09;
    Config config;
    config.inquiryPages[0] = page;
    ScanSim sim(config);

    Reply r = runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0x00, 0, 0, 0, 0, 0, 0x05, 0}, 5);
    EXPECT_EQ(hex(r.data), "0007020109");
    EXPECT_EQ(hex(r.status), hex(kGood));

    sendBlock(sim, Block{0xE2, 0x12, 0x34, 0, 0x00, 0, 0, 0, 0, 0, 0x09, 0});
    const Bytes whole = readBulk(sim, 512);
    EXPECT_EQ(hex(whole), hex(page)) << "a 265-byte page asked for with length byte 09h";
    EXPECT_EQ(hex(readBulk(sim, 3)), hex(kGood));
}

// Page 0 is padded from 3 to 6 bytes and keeps its own first bytes. Page 2 makes block byte 4
// non-zero, so 12 34 replaces B1 B2.
TEST(Inquiry, ShortPagePadsAndOtherPagesCarryTheControlId)
{
    ScanSim sim;
    sim.setInquiryPage(0, {0xA1, 0xA2, 0xA3});
    sim.setInquiryPage(2, {0xB1, 0xB2, 0xB3, 0xB4});
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 6, 0}, 6).data), "a1a2a3000000");
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x12, 0x34, 0, 2, 0, 0, 0, 0, 0, 4, 0}, 4).data), "1234b3b4");
}

// A read with room for 64 bytes returns just the 5 of the data phase, and the status needs a read
// of its own. After that the exchange is over and a further read times out.
TEST(Framing, BulkReadEndsAtTheEndOfTheDataPhase)
{
    ScanSim sim;
    sendBlock(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0});
    EXPECT_EQ(hex(readBulk(sim, 64)), "1234018400") << "data and status merged into one read";
    EXPECT_EQ(hex(readBulk(sim, 64)), hex(kGood));
    Result result = Result::Ok;
    EXPECT_TRUE(readBulk(sim, 64, &result).empty());
    EXPECT_EQ(result, Result::Timeout);
}

// A block one byte short or long, or a setup with other values, must stall. The two timeouts at
// the end prove that no refused request opened an exchange, since a pending phase would have
// answered.
TEST(Framing, MalformedRequestsStallAndLeaveNothingPending)
{
    ScanSim sim;
    const Bytes eleven(11, 0xE6), thirteen(13, 0xE6);
    EXPECT_EQ(sim.controlOut(kCommandSetup, eleven).result, Result::Stall);
    EXPECT_EQ(sim.controlOut(kCommandSetup, thirteen).result, Result::Stall);
    EXPECT_EQ(sim.controlOut(ControlSetup{0x40, 0x05, 0, 0}, Bytes(12, 0)).result, Result::Stall);
    EXPECT_EQ(sim.controlOut(ControlSetup{0x40, 0x04, 1, 0}, Bytes(12, 0)).result, Result::Stall);
    Bytes buf(8);
    EXPECT_EQ(sim.controlIn(ControlSetup{0xC0, 0x0D, 0, 0}, buf).result, Result::Stall);
    EXPECT_EQ(sim.controlIn(ControlSetup{0x80, 0x06, 0x0100, 0}, buf).result, Result::Stall);
    EXPECT_EQ(sim.bulkIn(buf).result, Result::Timeout);
    EXPECT_EQ(sim.bulkOut(Bytes{1, 2}).result, Result::Timeout);
}

// The block asks for FFFFFFFFh bytes, of which one chunk of 1 MiB is read. The chunk starts out as
// EEh, so the zeros counted after the 132-byte record (84h in its header) must have been written
// by the device.
TEST(Framing, HugeReadLengthIsServedWithoutHoldingItInMemory)
{
    ScanSim sim;
    sim.setTranscriptEnabled(false);
    sendBlock(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    Bytes chunk(1 << 20, 0xEE);
    const Transfer t = sim.bulkIn(chunk);
    EXPECT_EQ(t.count, chunk.size());
    EXPECT_EQ(hex(Bytes(chunk.begin(), chunk.begin() + 5)), "1234018400");
    EXPECT_EQ(std::count(chunk.begin() + kNvmFormat1Size, chunk.end(), 0), static_cast<long>(chunk.size() - 132))
        << "padding beyond the record must be zeros";
    // Most of the data phase is still unread, so this also proves that a new command is accepted
    // over an unfinished exchange.
    const Reply next = runIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0);
    EXPECT_EQ(next.command.result, Result::Ok);
}

// The data phase is 3 bytes long. Of the 5 written, 3 are taken and counted and the rest time out,
// yet the command itself completes with good status.
TEST(Framing, WriteBeyondTheDataPhaseRunsIntoTimeout)
{
    ScanSim sim;
    sendBlock(sim, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0});
    const Transfer w = sim.bulkOut(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(w.result, Result::Timeout);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(hex(readBulk(sim, 3)), hex(kGood));
}

// The setup's last value is the control ID that asks; the answer is an ID plus 00h for free or 02h
// for busy. While 1234h holds the unit, 5678h is told 12 34 02, but 1234h itself gets 12 34 00.
TEST(Reservation, OtherCallersAreRefusedAndThePermissionAnswerSaysBusy)
{
    ScanSim sim;
    Bytes answer(3);
    const ControlSetup askFor5678{0xC0, 0x04, 0, 0x5678};
    const ControlSetup askFor1234{0xC0, 0x04, 0, 0x1234};

    ASSERT_EQ(sim.controlIn(askFor5678, answer).count, 3u);
    EXPECT_EQ(hex(answer), "567800") << "a free device must answer the asking control ID with 00h";

    runIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0);
    EXPECT_EQ(sim.reservedBy(), 0x1234);
    sim.controlIn(askFor5678, answer);
    EXPECT_EQ(hex(answer), "123402");
    sim.controlIn(askFor1234, answer);
    EXPECT_EQ(hex(answer), "123400");

    // A refused caller still gets its data phase as zeros, and the status carries its own ID, not
    // the owner's. Request sense stays open to it, so it can fetch the reason.
    const Reply refused = runIn(sim, Block{0xE8, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5);
    EXPECT_EQ(hex(refused.data), "0000000000");
    EXPECT_EQ(hex(refused.status), "567802");
    EXPECT_EQ(hex(runIn(sim, Block{0xE3, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0}, 44).data),
              hex(senseBytes(2, 0x90, 0x00)));
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5).status), "567800")
        << "inquiry stays open to every caller";
    EXPECT_EQ(hex(runIn(sim, Block{0xE7, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status), "567802");
    EXPECT_EQ(sim.reservedBy(), 0x1234) << "another caller released the unit";

    runIn(sim, Block{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_FALSE(sim.reservedBy().has_value());
    sim.controlIn(askFor5678, answer);
    EXPECT_EQ(hex(answer), "567800");
}

// No reserve is sent here: an exchange whose data is still unread is enough to make the device
// busy for others. The one-byte buffer at the end receives only the first byte of the answer.
TEST(Reservation, PermissionIsBusyWhileAnotherCallersExchangeRuns)
{
    ScanSim sim;
    Bytes answer(3);
    sendBlock(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0});
    sim.controlIn(ControlSetup{0xC0, 0x04, 0, 0x5678}, answer);
    EXPECT_EQ(hex(answer), "123402");
    Bytes one(1);
    EXPECT_EQ(sim.controlIn(ControlSetup{0xC0, 0x04, 0, 0x1234}, one).count, 1u);
    EXPECT_EQ(hex(one), "12");
}

// A detached device must answer Gone on the control, bulk and interrupt pipes; Timeout would look
// like a device with nothing to say. The value of the probe's byte is not checked, only that one
// byte arrives.
TEST(Presence, ProbeAnswersWhileAttachedOnly)
{
    ScanSim sim;
    const ControlSetup probe{0xC0, 0x0C, 0x008E, 0};
    Bytes b(1, 0xFF);
    Transfer t = sim.controlIn(probe, b);
    EXPECT_EQ(t.result, Result::Ok);
    EXPECT_EQ(t.count, 1u);
    sim.detach();
    EXPECT_FALSE(sim.attached());
    EXPECT_EQ(sim.controlIn(probe, b).result, Result::Gone);
    EXPECT_EQ(sendBlock(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}).result, Result::Gone);
    EXPECT_EQ(sim.bulkIn(b).result, Result::Gone);
    EXPECT_EQ(sim.bulkOut(b).result, Result::Gone);
    EXPECT_EQ(sim.interruptIn(b).result, Result::Gone);
    sim.attach();
    EXPECT_EQ(sim.controlIn(probe, b).result, Result::Ok);
}

// Reports keep their own lengths and are not joined: a buffer of 8 gets the 8-byte report first,
// then the single 9. A report of 65 bytes is refused when it is pushed.
TEST(Interrupt, ReportsComeOutInOrderAndAnEmptyPipeTimesOut)
{
    ScanSim sim;
    Bytes b(8);
    EXPECT_EQ(sim.interruptIn(b).result, Result::Timeout);
    sim.pushInterruptReport(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    sim.pushInterruptReport(Bytes{9});
    EXPECT_EQ(sim.interruptIn(b).count, 8u);
    EXPECT_EQ(hex(b), "0102030405060708");
    EXPECT_EQ(sim.interruptIn(b).count, 1u);
    EXPECT_EQ(b[0], 9);
    EXPECT_THROW(sim.pushInterruptReport(Bytes(65)), std::invalid_argument);
}

// The constructor throws, so no device exists with such a configuration. A page of 10000h bytes is
// one more than the two-byte length in page bytes 3-4 can express.
TEST(Configuration, ShapesTheDeviceCannotHoldAreRefused)
{
    Config badFormat;
    badFormat.nvmFormat = 3;
    EXPECT_THROW(ScanSim{badFormat}, std::invalid_argument);
    Config bigPage;
    bigPage.inquiryPages[0] = Bytes(0x10000);
    EXPECT_THROW(ScanSim{bigPage}, std::invalid_argument);
    Config bigNvm;
    bigNvm.nvmBytes = Bytes(0x10005);
    EXPECT_THROW(ScanSim{bigNvm}, std::invalid_argument);
}

}  // namespace
}  // namespace scansim::test
