// The status of an exchange that the host left early: kept for the transport to resynchronise on, or dropped.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

// Apart from the policy the device has its default settings, which include a format-1 NVM record:
// the header reads below expect 01 84.
ScanSim makeSim(PendingStatus policy)
{
    Config c;
    c.pendingStatus = policy;
    return ScanSim(c);
}

// It asks for four bytes, so a read of two leaves its data phase half done.
const Block kUnsupportedRead{0xA8, 0x12, 0x34, 0x00, 0x47, 0, 0, 0, 0, 0, 4, 0};  // answers check condition
const Block kUnknownOpcode{0x55, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};           // no data, check condition
const Block kReserve{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2};                 // no data, good
const Block kNvmHeader{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0};

// What the bulk-in pipe hands out, read by read, until it has nothing left.
std::vector<std::string> drain(ScanSim& sim)
{
    std::vector<std::string> reads;
    // The cases expect three reads at most; the limit of eight stops the loop if the pipe never
    // runs dry.
    for (int i = 0; i < 8; ++i) {
        Result result = Result::Ok;
        // 64 bytes is more than any transfer expected here, so one read returns one transfer. Two
        // transfers wrongly joined would show up as a single longer string.
        const Bytes b = readBulk(sim, 64, &result);
        if (result != Result::Ok)
            break;
        reads.push_back(hex(b));
    }
    return reads;
}

using Reads = std::vector<std::string>;

struct Case {
    const char* name;
    // A plain function pointer, which the lambdas in the table can convert to because they capture
    // nothing.
    void (*leave)(ScanSim&);  // starts an exchange and leaves it early
    Block next;
    Reads keep;     // bulk-in reads after `next` under PendingStatus::Keep
    Reads discard;  // and under PendingStatus::Discard
    const char* catches;
};

// A status is the control ID and one status byte: 123402 is check condition and 123400 is good. In
// the first row two of four data bytes are read before the next command. Under Keep the old 123402
// still comes out ahead of the new 123400; under Discard only the new one does.
const Case kCases[] = {
    {"data_phase_cut",
     [](ScanSim& sim) {
         sendBlock(sim, kUnsupportedRead);
         readBulk(sim, 2);
     },
     kReserve, {"123402", "123400"}, {"123400"},
     "the rest of the cut data phase still on the pipe, or the old status lost under Keep"},
    {"data_phase_unread",
     [](ScanSim& sim) { sendBlock(sim, kUnsupportedRead); },
     kReserve, {"123402", "123400"}, {"123400"}, "an untouched data phase not ended by the next command block"},
    {"status_unread",
     [](ScanSim& sim) { sendBlock(sim, kUnknownOpcode); },
     kReserve, {"123402", "123400"}, {"123400"}, "an unread status not kept, or kept under Discard"},
    {"status_half_read",
     [](ScanSim& sim) {
         // One byte of 12 34 02 has been read when the next command arrives, so Keep may hand out
         // just the remaining 34 02.
         sendBlock(sim, kUnknownOpcode);
         readBulk(sim, 1);
     },
     kReserve, {"3402", "123400"}, {"123400"}, "the already-read part of a status sent again"},
    {"stale_status_ahead_of_data",
     [](ScanSim& sim) { sendBlock(sim, kUnknownOpcode); },
     kNvmHeader, {"123402", "1234018400", "123400"}, {"1234018400", "123400"},
     "a kept status merged into the next exchange's data transfer"},
    {"two_left_in_a_row",
     [](ScanSim& sim) {
         // Two exchanges are left unread before the third command. Keep must return their statuses
         // in the order of the commands, 02 then 00, followed by the third one's 02.
         sendBlock(sim, kUnknownOpcode);
         sendBlock(sim, kReserve);
     },
     kUnknownOpcode, {"123402", "123400", "123402"}, {"123402"}, "kept statuses out of order"},
};

// Six cases under both policies make twelve tests.
class PendingStatusTest : public ::testing::TestWithParam<std::tuple<Case, PendingStatus>> {};

TEST_P(PendingStatusTest, NextExchangeSeesThePolicy)
{
    const auto& [c, policy] = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim = makeSim(policy);
    c.leave(sim);
    // The new command block must be accepted although the previous exchange was never finished.
    ASSERT_EQ(sendBlock(sim, c.next).result, Result::Ok);
    EXPECT_EQ(drain(sim), policy == PendingStatus::Keep ? c.keep : c.discard);
}

INSTANTIATE_TEST_SUITE_P(Policies, PendingStatusTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(PendingStatus::Keep, PendingStatus::Discard)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == PendingStatus::Keep ? "_keep" : "_discard");
                         });

// Leaves two statuses waiting, the kept 123402 and the 123400 of the reserve. The reset must drop
// both, after which a read times out instead of returning old bytes.
TEST(PendingStatus, ResetOfTheBulkInPipeDropsKeptStatuses)
{
    ScanSim sim = makeSim(PendingStatus::Keep);
    sendBlock(sim, kUnsupportedRead);
    readBulk(sim, 2);
    sendBlock(sim, kReserve);
    EXPECT_EQ(sim.resetPipe(Endpoint::BulkIn).result, Result::Ok);
    Result result = Result::Ok;
    EXPECT_TRUE(readBulk(sim, 64, &result).empty());
    EXPECT_EQ(result, Result::Timeout);
    EXPECT_EQ(hex(runIn(sim, kNvmHeader, 5).data), "1234018400") << "the device does not work after the reset";
}

TEST(PendingStatus, StandardClearFeatureRequestResetsThePipe)
{
    ScanSim sim = makeSim(PendingStatus::Keep);
    sendBlock(sim, kUnknownOpcode);
    sendBlock(sim, kReserve);
    // The standard USB form of the same reset: request type 02h addresses an endpoint, request 01h
    // is CLEAR_FEATURE, value 0 is the endpoint halt and index 81h is endpoint 1, direction in.
    EXPECT_EQ(sim.controlOut(ControlSetup{0x02, 0x01, 0x0000, 0x0081}, {}).result, Result::Ok);
    EXPECT_TRUE(drain(sim).empty());
}

// Stops after 10 of the 134 announced bytes. The write never got as far as a status, so even Keep
// has nothing to hand out but the status of the reserve.
TEST(PendingStatus, AbandonedDataOutPhaseLeavesNoStatusAndNoWrite)
{
    for (PendingStatus policy : {PendingStatus::Keep, PendingStatus::Discard}) {
        ScanSim sim = makeSim(policy);
        const Bytes before = sim.nvmBytes();
        sendBlock(sim, Block{0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0, 0, 0, 134, 0});
        sim.bulkOut(Bytes(10, 0x5A));
        sendBlock(sim, kReserve);
        EXPECT_EQ(drain(sim), Reads{"123400"});
        EXPECT_EQ(sim.nvmBytes(), before);

        // A whole write afterwards lands as sent, without the abandoned write's bytes in front.
        Bytes block{0x12, 0x34, 0x01, 0x86, 0x00, 0x14};
        block.resize(134, 0x3C);
        EXPECT_EQ(hex(runOut(sim, Block{0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0, 0, 0, 134, 0}, block).status),
                  "123400");
        const Bytes after = sim.nvmBytes();
        // The write block has 6 header bytes and 134 - 6 = 128 bytes of 3Ch. They must fill the
        // record from byte 4 to its end, 132 - 4 = 128.
        EXPECT_EQ(std::count(after.begin() + 4, after.end(), 0x3C), 128);
    }
}

// The second command fetches the 44-byte sense before the host has read the failed command's
// status. That status must come first on the pipe, and keeping it must not cost the sense data.
TEST(PendingStatus, KeptCheckConditionStillLeavesItsSense)
{
    ScanSim sim = makeSim(PendingStatus::Keep);
    sendBlock(sim, kUnknownOpcode);
    sendBlock(sim, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0});
    EXPECT_EQ(hex(readBulk(sim, 64)), "123402") << "kept status first";
    EXPECT_EQ(hex(readFull(sim, 44)), hex(senseBytes(5, 0x20, 0x00)));
    EXPECT_EQ(hex(readBulk(sim, 3)), "123400");
}

}  // namespace
}  // namespace scansim::test
