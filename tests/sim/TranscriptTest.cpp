// The transcript of transfers and its one-line text form.
#include <gtest/gtest.h>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

using Lines = std::vector<std::string>;

// The transfers are of different kinds and directions, so the expected lines pin down both their
// order and the text form of each. A read length of 0 in runIn leaves out the data phase, so the
// reserve command adds two lines only.
TEST(Transcript, RecordsEveryTransferAsALine)
{
    ScanSim sim;
    Bytes answer(3);
    sim.controlIn(ControlSetup{0xC0, 0x04, 0, 0x1234}, answer);
    runIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 0);
    Bytes probe(1);
    sim.controlIn(ControlSetup{0xC0, 0x0C, 0x008E, 0}, probe);
    sendBlock(sim, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0});
    // The command announces three bytes and four are offered. The line shows the three that were
    // taken, and TIMEOUT for the rest.
    sim.bulkOut(Bytes{0xAA, 0xBB, 0xCC, 0xDD});
    readBulk(sim, 3);
    // The status was already taken by the read before, so this one finds nothing and times out.
    readBulk(sim, 3);
    sim.pushInterruptReport(Bytes{0x01, 0x80});
    Bytes report(8);
    sim.interruptIn(report);
    // A pipe reset is recorded as the standard USB clear-feature request for endpoint 81, the
    // bulk-in pipe.
    sim.resetPipe(Endpoint::BulkIn);

    EXPECT_EQ(sim.transcriptLines(), (Lines{
                                         "IN CTRL c0 04 0000 1234 123400",
                                         "OUT CTRL 40 04 0000 0000 e61234000000000000000002",
                                         "IN BULK 123400",
                                         "IN CTRL c0 0c 008e 0000 00",
                                         "OUT CTRL 40 04 0000 0000 e81234000000000000020300",
                                         "OUT BULK aabbcc TIMEOUT",
                                         "IN BULK 123400",
                                         "IN BULK TIMEOUT",
                                         "IN INT 0180",
                                         "OUT CTRL 02 01 0000 0081",
                                     }));
}

TEST(Transcript, RecordsCarryTheSetupAndTheResult)
{
    ScanSim sim;
    Fault f;
    f.opcode = 0xE6;
    f.kind = FaultKind::Stall;
    // With the fault in the command phase, the control transfer itself reports the stall, so a
    // single record is expected.
    f.phase = FaultPhase::Command;
    sim.addFault(f);
    sendBlock(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::vector<TranscriptRecord> t = sim.transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].direction, Direction::Out);
    EXPECT_EQ(t[0].kind, PipeKind::Control);
    EXPECT_EQ(t[0].setup.requestType, 0x40);
    EXPECT_EQ(t[0].setup.request, 0x04);
    EXPECT_EQ(t[0].result, Result::Stall);
    EXPECT_EQ(t[0].length, 12u) << "the host sent the block even though the device stalled";
    EXPECT_EQ(formatTranscriptLine(t[0]), "OUT CTRL 40 04 0000 0000 e61234000000000000000000 STALL");
}

TEST(Transcript, FailedTransfersShowTheirResult)
{
    ScanSim sim;
    Fault f;
    f.opcode = 0xA8;
    // No phase is set here, and the stall shows on the bulk read after the command, not on the
    // command itself.
    f.kind = FaultKind::Stall;
    sim.addFault(f);
    sendBlock(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0});
    readBulk(sim, 5);
    sim.detach();
    readBulk(sim, 5);
    const Lines lines = sim.transcriptLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "IN BULK STALL");
    EXPECT_EQ(lines[2], "IN BULK GONE");
}

TEST(Transcript, DataBeyondTheLimitIsCountedNotKept)
{
    Config c;
    // With a limit of 4, the 132-byte record (84 hex) keeps four bytes and prints +128, and the
    // 12-byte command block prints +8. The length field still holds the full size.
    c.transcriptDataLimit = 4;
    ScanSim sim(c);
    runIn(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x84, 0}, 132);
    const std::vector<TranscriptRecord> t = sim.transcript();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].length, 132u);
    EXPECT_EQ(t[1].bytes.size(), 4u);
    EXPECT_EQ(formatTranscriptLine(t[1]), "IN BULK 12340184..+128");
    EXPECT_EQ(formatTranscriptLine(t[0]), "OUT CTRL 40 04 0000 0000 a8123400..+8") << "the limit covers every record";
}

TEST(Transcript, CanBeSwitchedOffAndCleared)
{
    Config c;
    c.transcript = false;
    ScanSim sim(c);
    runIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_TRUE(sim.transcript().empty());
    sim.setTranscriptEnabled(true);
    runIn(sim, Block{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    // One record for the command and one for its status; the exchange made while recording was off
    // is not added later.
    EXPECT_EQ(sim.transcript().size(), 2u);
    sim.clearTranscript();
    EXPECT_TRUE(sim.transcript().empty());
}

}  // namespace
}  // namespace scansim::test
