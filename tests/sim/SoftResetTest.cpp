// The soft-reset block: taken and counted, the quick mode only where announced, malformed blocks refused.
#include <gtest/gtest.h>

#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// The block a host sends to re-initialise the device: eight zero bytes after the header.
const Bytes kFullReset{0x12, 0x34, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The first four bytes are the same as in the full reset, and byte 4 is 01 instead of 00. The
// seven bytes after it all differ, so a lost or shifted byte would show when the log is compared.
const Bytes kQuickReset{0x12, 0x34, 0x01, 0x0C, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// The command announces the block's own size, so a block of 11 or 13 bytes is refused for what it
// is and not for a mismatch between command and data.
Reply sendReset(ScanSim& sim, const Bytes& block)
{
    return runOut(sim, sendCmd(0x00FF, static_cast<uint32_t>(block.size())), block);
}

TEST(SoftReset, FullResetIsTakenAndCounted)
{
    ScanSim sim(modelConfig());
    EXPECT_EQ(sim.softResets().count, 0u);
    const Bytes nvm = sim.nvmBytes();
    EXPECT_EQ(hex(sendReset(sim, kFullReset).status), hex(kGood));
    EXPECT_EQ(hex(requestSense(sim)), hex(kSenseNone));
    EXPECT_EQ(hex(sendReset(sim, kFullReset).status), hex(kGood));
    const SoftResetLog log = sim.softResets();
    EXPECT_EQ(log.count, 2u);
    // The log keeps the eight bytes after the four-byte header, here all zero.
    EXPECT_EQ(hex(Bytes(log.last.begin(), log.last.end())), "0000000000000000");
    EXPECT_EQ(sim.nvmBytes(), nvm) << "a reset must not touch the NVM";

    sim.detach();
    sim.attach();
    EXPECT_EQ(sim.softResets().count, 2u) << "the count is for the test, not device state";
    // The last two bytes give the page length that a start-up reads next: 01 09 is 265.
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5).data), "0000020109")
        << "the device answers a start-up after its reset";
}

TEST(SoftReset, QuickResetOnlyWhereTheModelAnnouncesIt)
{
    ScanSim plain(modelConfig());
    EXPECT_EQ(hex(sendReset(plain, kQuickReset).status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(plain)), hex(kInvalidField));
    EXPECT_EQ(plain.softResets().count, 0u);

    // The ability has to be set before modelConfig takes the model, since the simulator is built
    // from that result.
    ScannerModel m;
    m.abilities.set(ability::kQuickReset);
    ScanSim quick(modelConfig(m));
    EXPECT_EQ(hex(sendReset(quick, kQuickReset).status), hex(kGood));
    const SoftResetLog log = quick.softResets();
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(hex(Bytes(log.last.begin(), log.last.end())), "01a1a2a3a4a5a6a7");

    ScanSim bare(Config{});
    EXPECT_EQ(hex(sendReset(bare, kFullReset).status), hex(kGood)) << "a device without a model resets too";
    EXPECT_EQ(hex(sendReset(bare, kQuickReset).status), hex(kGood));
    EXPECT_EQ(bare.softResets().count, 2u);
}

// The expected sense tells a block of the wrong size from one with a wrong byte; the status is
// check condition for both.
struct BadReset {
    const char* name;
    Bytes block;
    Bytes sense;
    const char* catches;
};

// Starts from a valid block, so the changed byte is the only reason for a refusal. The index must
// be below 12.
Bytes changedReset(std::size_t at, uint8_t value)
{
    Bytes b = kFullReset;
    b[at] = value;
    return b;
}

// Sizes 11 and 13 enclose the valid 12. The long block is all zeros, so its header is wrong too,
// yet a length error is expected: the size is judged before the content.
const BadReset kBadResets[] = {
    {"short", firstBytes(kFullReset, 11), kLengthError, "an 11-byte block taken"},
    {"long", Bytes(13, 0), kLengthError, "a 13-byte block taken"},
    {"size_byte", changedReset(3, 0x0B), kInvalidValue, "byte 3 not checked"},
    {"byte_2", changedReset(2, 0x00), kInvalidValue, "byte 2 not checked"},
    {"control_id", changedReset(1, 0x35), kInvalidValue, "another caller's reset taken"},
    {"mode_5", changedReset(4, 0x05), kInvalidValue, "a mode the host never sends taken as a reset"},
};

class SoftResetRefusal : public ::testing::TestWithParam<BadReset> {};

TEST_P(SoftResetRefusal, IsRefusedAndNotCounted)
{
    const BadReset& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim(modelConfig());
    EXPECT_EQ(hex(sendReset(sim, c.block).status), hex(kCheck));
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
    EXPECT_EQ(sim.softResets().count, 0u);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, SoftResetRefusal, ::testing::ValuesIn(kBadResets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scansim::test
