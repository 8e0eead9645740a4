// The per-command fault hook: each kind of fault at each phase, and which commands a fault strikes.
#include <gtest/gtest.h>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

const Block kNvmHeader{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0};
const Block kReserve{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// The 134 is the length of the data phase and must match the size of nvmWriteBlock.
const Block kNvmWrite{0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0, 0, 0, 134, 0};

Fault fault(uint8_t op, FaultKind kind, FaultPhase phase = FaultPhase::Data)
{
    Fault f;
    f.opcode = op;
    f.kind = kind;
    f.phase = phase;
    return f;
}

// A complete format 1 write for control ID 1234h; byte 3 is its own size, 86h = 134. The block has
// two bytes more in front than the stored record, so the AB at byte 6 is expected at byte 4 of
// nvmBytes().
Bytes nvmWriteBlock()
{
    Bytes b(kNvmFormat1WriteSize, 0);
    b[0] = 0x12;
    b[1] = 0x34;
    b[2] = 0x01;
    b[3] = 0x86;
    b[4] = 0x00;
    b[5] = 0x14;
    b[6] = 0xAB;  // first byte of the scan counter
    return b;
}

// The refused read shows the control ID over zeros. The repeated read proves that the fault is
// used up, and the same fault moved to the reserve proves that a struck command changes no state.
TEST(Fault, CheckConditionKeepsTheDataPhaseAndHasNoEffect)
{
    ScanSim sim;
    Fault f = fault(0xA8, FaultKind::CheckCondition);
    f.sense = sense::of(3, 0x44, 0x00);
    sim.addFault(f);
    Reply r = runIn(sim, kNvmHeader, 5);
    EXPECT_EQ(hex(r.data), "1234000000") << "a refused read still fills its length and carries the control ID";
    EXPECT_EQ(hex(r.status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(3, 0x44, 0x00)));
    r = runIn(sim, kNvmHeader, 5);
    EXPECT_EQ(hex(r.data), "1234018400") << "a one-shot fault struck twice";
    EXPECT_EQ(hex(r.status), hex(kGood));

    f.opcode = 0xE6;
    sim.addFault(f);
    runIn(sim, kReserve, 0);
    EXPECT_FALSE(sim.reservedBy().has_value()) << "a faulted reserve took the unit";
}

// Without an id the fault uses the complement of the caller's: 1234h becomes EDCBh. Data and
// status are hex text, so a row shows that the wrong ID lands in one phase and leaves the other as
// it was.
struct IdCase {
    const char* name;
    Block block;
    std::size_t readLength;
    FaultPhase phase;
    std::optional<uint16_t> id;
    std::string data;
    std::string status;
    const char* catches;
};

const IdCase kIdCases[] = {
    {"status_default", kReserve, 0, FaultPhase::Status, std::nullopt, "", "edcb00",
     "the default wrong ID is not the complement, or it landed elsewhere"},
    {"status_given", kNvmHeader, 5, FaultPhase::Status, 0x4321, "1234018400", "432100",
     "a wrong status ID that also spoils the data"},
    {"data_given", kNvmHeader, 5, FaultPhase::Data, 0x4321, "4321018400", "123400",
     "a wrong data ID that also spoils the status"},
    {"data_on_a_command_without_data", kReserve, 0, FaultPhase::Data, 0x4321, "", "432100",
     "a data fault on a command without data lost instead of striking its status"},
};

class WrongControlId : public ::testing::TestWithParam<IdCase> {};

TEST_P(WrongControlId, LandsWhereAsked)
{
    const IdCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    Fault f = fault(c.block[0], FaultKind::WrongControlId, c.phase);
    f.controlId = c.id;
    sim.addFault(f);
    const Reply r = runIn(sim, c.block, c.readLength);
    EXPECT_EQ(hex(r.data), c.data);
    EXPECT_EQ(hex(r.status), c.status);
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongControlId, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The data phase ends after 3 of 5 bytes. A host that reads on for the missing 2 gets the first
// two bytes of the status, 12 34, and the closing 00 is left for the next read.
TEST(Fault, ShortDataInEndsThePhaseAndTheStatusFollows)
{
    ScanSim sim;
    Fault f = fault(0xA8, FaultKind::ShortTransfer);
    f.bytes = 3;
    sim.addFault(f);
    sendBlock(sim, kNvmHeader);
    EXPECT_EQ(hex(readBulk(sim, 5)), "123401");
    EXPECT_EQ(hex(readBulk(sim, 2)), "1234") << "the host's read of the remainder meets the status";
    EXPECT_EQ(hex(readBulk(sim, 2)), "00");
}

// The two missing status bytes are dropped, not delayed, so the next read times out.
TEST(Fault, ShortStatus)
{
    ScanSim sim;
    Fault f = fault(0xE6, FaultKind::ShortTransfer, FaultPhase::Status);
    f.bytes = 1;
    sim.addFault(f);
    sendBlock(sim, kReserve);
    EXPECT_EQ(hex(readBulk(sim, 3)), "12");
    Result result = Result::Ok;
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Timeout);
}

// The device takes 100 of 134 bytes and then refuses the write as too short, with the same sense
// as a window of 4 bytes. The copy of the NVM taken beforehand proves that no part of it was
// stored.
TEST(Fault, ShortDataOutTakesOnlyPartOfTheWrite)
{
    ScanSim sim;
    const Bytes before = sim.nvmBytes();
    Fault f = fault(0xAA, FaultKind::ShortTransfer);
    f.bytes = 100;
    sim.addFault(f);
    sendBlock(sim, kNvmWrite);
    const Transfer w = sim.bulkOut(nvmWriteBlock());
    EXPECT_EQ(w.result, Result::Timeout);
    EXPECT_EQ(w.count, 100u);
    EXPECT_EQ(hex(readBulk(sim, 3)), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(senseBytes(5, 0x1A, 0x00)));
    EXPECT_EQ(sim.nvmBytes(), before) << "a partial write reached the NVM";
}

// A stall here means that the block was not accepted: no reservation, no status waiting, and no
// pipe to reset before the same block is sent again.
TEST(Fault, StallAtTheCommandRefusesTheBlock)
{
    ScanSim sim;
    sim.addFault(fault(0xE6, FaultKind::Stall, FaultPhase::Command));
    EXPECT_EQ(sendBlock(sim, kReserve).result, Result::Stall);
    EXPECT_FALSE(sim.reservedBy().has_value());
    Result result = Result::Ok;
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Timeout) << "a refused block left a status";
    EXPECT_EQ(hex(runIn(sim, kReserve, 0).status), hex(kGood));
}

struct StallCase {
    const char* name;
    FaultPhase phase;
    // What can still be read before the pipe halts: nothing for a stall in the data phase, the
    // full 5 bytes for one at the status.
    std::string dataBeforeStall;
    const char* catches;
};

class StallIn : public ::testing::TestWithParam<StallCase> {};

// The halt belongs to the bulk-in pipe, not to the command. A block sent meanwhile is accepted on
// the control pipe, but its status cannot be read. The reset ends the halt and also drops the
// pending exchange, so the next read times out instead of returning an old status.
TEST_P(StallIn, HaltsTheBulkInPipeUntilReset)
{
    const StallCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    sim.addFault(fault(0xA8, FaultKind::Stall, c.phase));
    ASSERT_EQ(sendBlock(sim, kNvmHeader).result, Result::Ok);
    if (!c.dataBeforeStall.empty()) {
        EXPECT_EQ(hex(readBulk(sim, 5)), c.dataBeforeStall);
    }
    Result result = Result::Ok;
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Stall);
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Stall) << "the halt cleared itself";
    EXPECT_EQ(sendBlock(sim, kReserve).result, Result::Ok) << "the control pipe must not halt";
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Stall);
    EXPECT_EQ(sim.resetPipe(Endpoint::BulkIn).result, Result::Ok);
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Timeout) << "the reset left the exchange on the pipe";
    EXPECT_EQ(hex(runIn(sim, kNvmHeader, 5).data), "1234018400");
}

INSTANTIATE_TEST_SUITE_P(Faults, StallIn,
                         ::testing::Values(StallCase{"data", FaultPhase::Data, "", "stall at data not at first read"},
                                           StallCase{"status", FaultPhase::Status, "1234018400",
                                                     "stall at status struck the data"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The halt lasts over a second write until the pipe is reset. The same write then succeeds,
// because the fault strikes once, and its AB arrives at NVM byte 4.
TEST(Fault, StallOfTheDataOutPhaseHaltsTheBulkOutPipe)
{
    ScanSim sim;
    sim.addFault(fault(0xAA, FaultKind::Stall));
    sendBlock(sim, kNvmWrite);
    const Bytes block = nvmWriteBlock();
    EXPECT_EQ(sim.bulkOut(block).result, Result::Stall);
    EXPECT_EQ(sim.bulkOut(block).result, Result::Stall);
    EXPECT_EQ(sim.resetPipe(Endpoint::BulkOut).result, Result::Ok);
    const Reply r = runOut(sim, kNvmWrite, block);
    EXPECT_EQ(hex(r.status), hex(kGood));
    EXPECT_EQ(sim.nvmBytes()[4], 0xAB);
}

// Here command is the result of sending the block and data that of the first read. The later the
// phase, the more still works: a loss at the status lets the 5 data bytes through first.
struct LostCase {
    const char* name;
    FaultPhase phase;
    Result command;
    Result data;
    const char* catches;
};

class DeviceLost : public ::testing::TestWithParam<LostCase> {};

TEST_P(DeviceLost, GoneUntilAttachedAgain)
{
    const LostCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    // Reserving first gives the device a state to lose, which the check after attach needs.
    runIn(sim, kReserve, 0);
    sim.addFault(fault(0xA8, FaultKind::DeviceLost, c.phase));
    EXPECT_EQ(sendBlock(sim, kNvmHeader).result, c.command);
    Result result = Result::Ok;
    readBulk(sim, 5, &result);
    EXPECT_EQ(result, c.data);
    readBulk(sim, 3, &result);
    EXPECT_EQ(result, Result::Gone);
    EXPECT_FALSE(sim.attached());
    Bytes b(1);
    EXPECT_EQ(sim.controlIn(ControlSetup{0xC0, 0x0C, 0x008E, 0}, b).result, Result::Gone);
    EXPECT_EQ(sendBlock(sim, kReserve).result, Result::Gone);

    sim.attach();
    EXPECT_FALSE(sim.reservedBy().has_value()) << "the reservation survived the device's loss";
    EXPECT_EQ(hex(runIn(sim, kNvmHeader, 5).data), "1234018400");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceLost,
    ::testing::Values(LostCase{"command", FaultPhase::Command, Result::Gone, Result::Gone, "lost too late"},
                      LostCase{"data", FaultPhase::Data, Result::Ok, Result::Gone, "lost at the wrong phase"},
                      LostCase{"status", FaultPhase::Status, Result::Ok, Result::Ok, "data lost with the status"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
    const char* name;
    Fault fault;
    std::vector<Block> commands;
    std::string statusBytes;  // byte 2 of each command's status: 0 good, 2 struck
    const char* catches;
};

// A type limits the fault to one data type, skip lets that many commands of the opcode pass first,
// and persistent keeps the fault in place after it strikes.
Fault checkOn(uint8_t op, std::optional<uint16_t> type = std::nullopt, uint32_t skip = 0, bool persistent = false)
{
    Fault f = fault(op, FaultKind::CheckCondition);
    f.dataType = type;
    f.skip = skip;
    f.persistent = persistent;
    f.sense = sense::of(4, 0x44, 0x00);
    return f;
}

// Zero-length reads that answer good unless a fault strikes: NVM, and queued data of type 0061h.
const Block kRead61{0xA8, 0x12, 0x34, 0x00, 0x61, 0, 0, 0, 0, 0, 0, 0};
const Block kReadNvm0{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0, 0};

// The text has one digit per command. In type_selects the 0061h read and the reserve pass, the
// first 0069h read is struck and the second passes: 0020. With skip 2 the third reserve is struck.
// A reserve has no data type, so a fault typed 0000h must not match the zeros in its block bytes
// 3-4.
const MatchCase kMatchCases[] = {
    {"type_selects", checkOn(0xA8, 0x0069), {kRead61, kReserve, kReadNvm0, kReadNvm0}, "0020",
     "a typed fault striking another type or opcode, or striking twice"},
    {"untyped_any_type", checkOn(0xA8), {kRead61, kReadNvm0}, "20",
     "an untyped fault that does not strike the first read"},
    {"type_on_untyped_opcode", checkOn(0xE6, 0x0000), {kReserve, kReserve}, "00",
     "a data type matched against bytes 3-4 of a command that has none"},
    {"skip", checkOn(0xE6, std::nullopt, 2), {kReserve, kReserve, kReserve, kReserve}, "0020",
     "skip counted wrong"},
    {"persistent", checkOn(0xE6, std::nullopt, 0, true), {kReserve, kReserve, kReserve}, "222",
     "a persistent fault removed after striking"},
};

class FaultMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FaultMatch, StrikesTheCommandsItNames)
{
    const MatchCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    // With data of type 0061h waiting, its zero-length read answers good; a check for missing data
    // would look like a struck command.
    sim.queueReadData(0x0061, Bytes(16, 0x61), DataEnd::Page);
    sim.addFault(c.fault);
    std::string seen;
    for (const Block& block : c.commands) {
        const Reply r = runIn(sim, block, 0);
        ASSERT_EQ(r.status.size(), 3u);
        seen += static_cast<char>('0' + r.status[2]);
    }
    EXPECT_EQ(seen, c.statusBytes);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatch, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The persistent fault outlives its first strike, so the good second reserve can only come from
// clearFaults.
TEST(Fault, ClearFaultsRemovesPersistentOnes)
{
    ScanSim sim;
    sim.addFault(checkOn(0xE6, std::nullopt, 0, true));
    EXPECT_EQ(hex(runIn(sim, kReserve, 0).status), hex(kCheck));
    sim.clearFaults();
    EXPECT_EQ(hex(runIn(sim, kReserve, 0).status), hex(kGood));
}

}  // namespace
}  // namespace scansim::test
