// The imprinter unit over the pipes: status, information and NVM blocks, the blocks that set what it
// prints, and the malformed ones it refuses.
#include <gtest/gtest.h>

#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// Each value filled in here has bytes that differ from their neighbours, so a swapped or shifted
// byte shows up in the comparisons. kStatus and kInfo spell out the same values by hand; change
// one side and the other must follow.
ScannerModel imprinterModel()
{
    ScannerModel m = withImprinter();
    m.imprinter.statusBytes14 = {0xA1, 0xA2, 0xA3, 0xA4};
    m.imprinter.statusBytes18 = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    m.imprinter.information = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    // 0100h is 256 bytes, so the block read as type 020Bh is 256 + 7 = 263 bytes long. That needs
    // two bytes of the length field (01h 07h), which the shorter blocks do not exercise.
    m.imprinter.nvmLength = 0x0100;
    return m;
}

// Byte 6 is the block's own length, 47h = 71, and byte 7 is 03h because unit and head are both
// there. The model's four bytes fill 14 to 17 and its sixteen bytes follow at 18 to 33.
const Bytes kStatus = patched(71, {{0, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x47, 0x03}},
                                   {14, {0xa1, 0xa2, 0xa3, 0xa4}},
                                   {18, {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                         0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf}}});

// Length 4Ah = 74. The four 32-bit values take bytes 7 to 22, high byte first, and the NVM length
// 0100h follows directly at 23 and 24.
const Bytes kInfo = patched(74, {{0, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x4a}},
                                 {7, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}},
                                 {23, {0x01, 0x00}}});

// The unit's NVM block as it comes out of a fresh device: 263 bytes (the information's 0100h + 7).
const Bytes kFreshNvm = patched(263, {{0, {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x07}}});

// No call sets up the unit's presence: a device made from this model starts with unit and head in
// place, which is what the 03h in kStatus relies on. Each read names the exact block length, since
// other lengths are refused (see read_status_short and read_nvm_long).
TEST(Imprinter, ReadsGiveTheHandWrittenBlocks)
{
    ScanSim sim(modelConfig(imprinterModel()));
    Reply r = runIn(sim, readCmd(0x0200, 71), 71);
    EXPECT_EQ(hex(r.data), hex(kStatus));
    EXPECT_EQ(hex(r.status), hex(kGood));
    r = runIn(sim, readCmd(0x0201, 74), 74);
    EXPECT_EQ(hex(r.data), hex(kInfo)) << "values at 7, 11, 15, 19 and the NVM length at 23 big-endian";
    EXPECT_EQ(hex(r.status), hex(kGood));
    r = runIn(sim, readCmd(0x020B, 263), 263);
    EXPECT_EQ(hex(r.data), hex(kFreshNvm));
    EXPECT_EQ(hex(r.status), hex(kGood));
}

// The first two fields are the arguments for setImprinterPresent, statusByte7 is the value
// expected back from the status block, and catches names the mistake a failing row points to.
struct PresenceCase {
    bool present;
    bool head;
    uint8_t statusByte7;
    const char* catches;
};

// Bit 0 stands for the unit and bit 1 for its head, and the head counts only with its unit. So
// {false, true} expects 00h, not 02h.
const PresenceCase kPresence[] = {
    {true, true, 0x03, "head bit not bit 1 beside the present bit"},
    {true, false, 0x01, "a missing head still reported"},
    {false, true, 0x00, "a head reported without its unit"},
    {false, false, 0x00, "an absent unit reported present"},
};

class ImprinterPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(ImprinterPresence, StatusByteSevenFollowsTheUnit)
{
    const PresenceCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim(modelConfig(imprinterModel()));
    // Presence is changed on the running device, after construction, so the status block has to be
    // made from the current state and not from the model alone.
    sim.setImprinterPresent(c.present, c.head);
    const Reply r = runIn(sim, readCmd(0x0200, 71), 71);
    // The size is asserted, not just expected, because the next line indexes byte 7 and a short
    // reply would be read past its end.
    ASSERT_EQ(r.data.size(), 71u);
    EXPECT_EQ(r.data[7], c.statusByte7);
    EXPECT_EQ(hex(r.status), hex(kGood)) << "the status read answers whether or not the unit is there";
    EXPECT_EQ(sim.imprinter().present, c.present);
    EXPECT_EQ(sim.imprinter().headPresent, c.present && c.head) << "a head reported without its unit";
}

// The names are built from the two flags, for example absent_head. GoogleTest needs unique names
// within a suite, so a second row with the same pair of flags would need a different naming
// scheme.
INSTANTIATE_TEST_SUITE_P(Units, ImprinterPresence, ::testing::ValuesIn(kPresence), [](const auto& info) {
    return std::string(info.param.present ? "present" : "absent") + (info.param.head ? "_head" : "_no_head");
});

// Counter block: direction 0, digit d has code 30h + d and a glyph of 1 unit (2 bytes).
Bytes counterBlock()
{
    // Byte 6 declares 31h = 49 bytes: 9 of header, 10 pairs of code and length (20 bytes) and 20
    // bytes of glyph data. Byte 8 has to stay 0; the counter_byte_8 row sets it to 1 and expects a
    // refusal.
    Bytes b{0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00};
    // Digit d has its code at 9 + 2d and its glyph length at 10 + 2d. The counter_glyphs row
    // relies on this when it patches offset 10, the length of digit 0.
    for (uint8_t d = 0; d < 10; ++d) {
        b.push_back(static_cast<uint8_t>(0x30 + d));
        b.push_back(0x01);
    }
    // Ten glyphs of 2 bytes make 20. The unit checks this sum against the block, so the count here
    // must change together with the lengths above.
    for (uint8_t i = 0; i < 20; ++i)
        b.push_back(static_cast<uint8_t>(0xC0 + i));
    return b;
}

// Date-time glyph block: direction 1, six symbols of 1 unit each.
Bytes dateTimeBlock()
{
    // Declared length 21h = 33: 9 bytes of header, 6 pairs (12 bytes) and 6 glyphs of 2 bytes (12
    // bytes).
    Bytes b{0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x21, 0x01, 0x00};
    // The symbol codes run from 2Dh to 32h.
    for (uint8_t k = 0; k < 6; ++k) {
        b.push_back(static_cast<uint8_t>(0x2D + k));
        b.push_back(0x01);
    }
    for (uint8_t i = 0; i < 12; ++i)
        b.push_back(static_cast<uint8_t>(0xD0 + i));
    return b;
}

// One device takes the whole sequence, so the order matters: later checks depend on what earlier
// sends left behind, such as the print mode that must outlast the multi-page block.
TEST(Imprinter, SendsAreTakenAndChangeTheUnit)
{
    ScanSim sim(modelConfig(imprinterModel()));
    // Sends a block under its real size and checks both the status and the sense, so a command
    // that reports good but leaves an error behind is caught too. The type is streamed in hex to
    // tell the calls apart in a failure.
    auto send = [&](uint16_t type, const Bytes& block) {
        const Reply r = runOut(sim, sendCmd(type, static_cast<uint32_t>(block.size())), block);
        EXPECT_EQ(hex(r.status), hex(kGood)) << std::hex << type;
        EXPECT_EQ(hex(requestSense(sim)), hex(kSenseNone)) << std::hex << type;
    };

    send(0x020C, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01});
    EXPECT_TRUE(sim.imprinter().headEnabled);
    // Both start values (05h, 01h) and both stop values (02h, 00h) are sent in turn, so that each
    // one has to flip the running state left by the one before. The 03h between them is refused,
    // see motor_value.
    send(0x020D, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x05});
    EXPECT_TRUE(sim.imprinter().motorRunning) << "05h is a start without prefire";
    EXPECT_EQ(sim.imprinter().motorCommand, 0x05);
    send(0x020D, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x02});
    EXPECT_FALSE(sim.imprinter().motorRunning) << "02h is a stop with check";
    send(0x020D, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01});
    EXPECT_TRUE(sim.imprinter().motorRunning);
    send(0x020D, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00});
    EXPECT_FALSE(sim.imprinter().motorRunning);
    send(0x020C, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00});
    EXPECT_FALSE(sim.imprinter().headEnabled);

    // Unlike the other blocks, the mode block declares 1 in bytes 3 to 6, the count of bytes after
    // the 7-byte header, although the block is 8 bytes long.
    send(0x0203, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x01, 0x2E});
    EXPECT_EQ(sim.imprinter().printMode, 0x2E) << "counter and date-time type 2";
    EXPECT_FALSE(sim.imprinter().multiPage);
    // Same type as the mode block, told apart by the length field: 0Ah = 10 is the full size of
    // this block. An 8-byte block declaring 2 fits neither form and is refused, see mode_declared.
    send(0x0203, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x38});
    EXPECT_TRUE(sim.imprinter().multiPage) << "a block giving its own length is the multi-page block";
    EXPECT_EQ(sim.imprinter().printMode, 0x2E) << "the multi-page block is not a mode";

    const Bytes counter = counterBlock();
    // Guards the helper itself: 49 must equal the 31h written in its header, or the send would
    // fail for a reason that has nothing to do with the unit.
    ASSERT_EQ(counter.size(), 49u);
    send(0x0205, counter);
    const Bytes dateTime = dateTimeBlock();
    ASSERT_EQ(dateTime.size(), 33u);
    send(0x0204, dateTime);
    // 0Ch = 12 is the 7-byte header plus 5 bytes of image data.
    const Bytes image{0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x0C, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    send(0x0206, image);
    // The year is two bytes, high byte first: 07EAh = 2026. Month 0Ch, day 11h, hour 0Ah, minute
    // 05h and second 09h complete the 14 bytes declared as 0Eh.
    const Bytes clock{0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x07, 0xEA, 0x0C, 0x11, 0x0A, 0x05, 0x09};
    send(0x0207, clock);
    const Bytes parameters = patched(39, {{0, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x27}},
                                          {7, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06}},
                                          {15, {0x00, 0x00, 0x01, 0x00}}});
    send(0x0202, parameters);

    // One snapshot taken after all the sends, so the comparisons also show that a later block did
    // not disturb one stored under another type. The blocks are kept whole, header included, and
    // at() throws if a type was not stored.
    const ImprinterState state = sim.imprinter();
    EXPECT_EQ(hex(state.blocks.at(0x0205)), hex(counter));
    EXPECT_EQ(hex(state.blocks.at(0x0204)), hex(dateTime));
    EXPECT_EQ(hex(state.blocks.at(0x0206)), hex(image));
    EXPECT_EQ(hex(state.blocks.at(0x0207)), hex(clock)) << "17 December 2026, 10:05:09";
    EXPECT_EQ(hex(state.blocks.at(0x0202)), hex(parameters));
}

TEST(Imprinter, NvmBlockRoundTripsAndSurvivesReattach)
{
    ScanSim sim(modelConfig(imprinterModel()));
    // The block to write starts as the one just read, so its header and declared length are
    // already right for this unit.
    Bytes block = runIn(sim, readCmd(0x020B, 263), 263).data;
    // Must stop the test on a short reply: the copies below write at fixed offsets up to byte 118
    // without a bounds check.
    ASSERT_EQ(block.size(), 263u);
    // What a new device's initialisation puts in: counters, a constant, the serial number and a date.
    const Bytes changes[] = {
        {0x06, 0xB4, 0x9D, 0x20}, {0x53, 0x4E, 0x2D, 0x30, 0x30, 0x31}, {0x00, 0x0C, 0x00, 0x12, 0x07, 0xEA}};
    // Offsets count from the start of the block, not of the NVM. With the 7-byte header taken off,
    // 25, 89 and 113 are NVM bytes 18, 82 and 106.
    std::copy(changes[0].begin(), changes[0].end(), block.begin() + 25);
    std::copy(changes[1].begin(), changes[1].end(), block.begin() + 89);
    std::copy(changes[2].begin(), changes[2].end(), block.begin() + 113);
    const Reply w = runOut(sim, sendCmd(0x020B, 263), block);
    EXPECT_EQ(hex(w.status), hex(kGood));

    // Written out again by hand instead of reusing block, so a slip in the copies above cannot
    // hide itself in the comparison.
    const Bytes expected = patched(263, {{0, {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x07}},
                                         {25, {0x06, 0xb4, 0x9d, 0x20}},
                                         {89, {0x53, 0x4e, 0x2d, 0x30, 0x30, 0x31}},
                                         {113, {0x00, 0x0c, 0x00, 0x12, 0x07, 0xea}}});
    EXPECT_EQ(hex(runIn(sim, readCmd(0x020B, 263), 263).data), hex(expected));

    // The head is switched on first so that its reset on reattaching can be seen; without this the
    // check after attach would pass on a state that had not changed.
    runOut(sim, sendCmd(0x020C, 8), {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01});
    ASSERT_TRUE(sim.imprinter().headEnabled);
    sim.detach();
    sim.attach();
    EXPECT_FALSE(sim.imprinter().headEnabled) << "head state is volatile";
    EXPECT_TRUE(sim.imprinter().blocks.empty()) << "settings are volatile";
    EXPECT_EQ(hex(runIn(sim, readCmd(0x020B, 263), 263).data), hex(expected)) << "the unit's NVM is not";
}

// A row is either a send of block or a read of length bytes, as send decides. Each row also names
// the sense data expected, because the kind of error matters as much as the refusal.
struct BadImprinter {
    const char* name;
    bool send;  // else a read of `length` bytes
    uint16_t type;
    Bytes block;
    uint32_t length;  // the length the command names; 0: the block's own
    Bytes sense;
    const char* catches;
};

// A valid block, used as the base for the head and motor rows. Most of those change a single byte
// of it, so the refusal can have only that one cause.
const Bytes kHeadOn{0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01};

// Takes its block by value, so the shared base stays as it was. The index is not checked, so at
// must lie inside the block.
Bytes with(Bytes b, std::size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// An unknown type or wrong direction gives kInvalidField, a wrong size kLengthError, wrong
// contents kInvalidValue. The zero-filled rows fix the order of the checks: Bytes(15, 0) has no
// valid header, yet a length error is expected, so size is judged before contents. In
// counter_glyphs, digit 0 claims 2 units, which asks for 22 glyph bytes where the block holds 20.
// The table has to stay below kHeadOn, which is initialised first only because it is defined
// first.
const BadImprinter kBadImprinter[] = {
    {"head_short", true, 0x020C, firstBytes(kHeadOn, 7), 0, kLengthError,
     "a 7-byte head block taken"},
    {"head_value", true, 0x020C, with(kHeadOn, 7, 0x02), 0, kInvalidValue, "a head command other than on or off"},
    {"head_control_id", true, 0x020C, with(kHeadOn, 1, 0x35), 0, kInvalidValue, "another caller's block taken"},
    {"head_byte_2", true, 0x020C, with(kHeadOn, 2, 0x00), 0, kInvalidValue, "byte 2 not checked"},
    {"head_declared", true, 0x020C, with(kHeadOn, 6, 0x09), 0, kInvalidValue, "bytes 3-6 not checked"},
    {"motor_value", true, 0x020D, with(kHeadOn, 7, 0x03), 0, kInvalidValue, "motor command 03h taken"},
    {"mode_declared", true, 0x0203, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01}, 0, kInvalidValue,
     "an 8-byte block that is neither mode nor multi-page"},
    {"multi_page_empty", true, 0x0203, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x07}, 0, kLengthError,
     "a multi-page block without settings"},
    {"counter_glyphs", true, 0x0205, with(counterBlock(), 10, 0x02), 0, kInvalidValue,
     "glyph lengths that do not add up to the block"},
    {"counter_byte_8", true, 0x0205, with(counterBlock(), 8, 0x01), 0, kInvalidValue, "byte 8 not checked"},
    {"counter_short", true, 0x0205, firstBytes(counterBlock(), 28), 0, kLengthError,
     "a counter block shorter than its header"},
    {"date_time_declared", true, 0x0204, with(dateTimeBlock(), 6, 0x22), 0, kInvalidValue,
     "a date-time block whose length field is wrong"},
    {"clock_month", true, 0x0207, {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x07, 0xEA, 0x0D, 0x11, 0x0A, 0x05, 0x09},
     0, kInvalidValue, "month 13 taken"},
    {"clock_long", true, 0x0207, Bytes(15, 0), 0, kLengthError, "a 15-byte clock block"},
    {"parameters_short", true, 0x0202, Bytes(38, 0), 0, kLengthError, "a 38-byte parameter block"},
    {"image_too_big", true, 0x0206, Bytes(kMaxImprinterBlock + 1, 0), 0, kLengthError,
     "a block beyond the bound held in memory"},
    {"nvm_short", true, 0x020B, Bytes(262, 0), 0, kLengthError, "an NVM block of another length taken"},
    {"send_status", true, 0x0200, Bytes(71, 0), 0, kInvalidField, "the read-only status written"},
    {"send_unknown_020e", true, 0x020E, Bytes(8, 0), 0, kInvalidField, "a type the unit does not have"},
    {"read_head", false, 0x020C, {}, 8, kInvalidField, "a send-only type read"},
    {"read_status_short", false, 0x0200, {}, 70, kLengthError, "a status read of the wrong length"},
    {"read_nvm_long", false, 0x020B, {}, 264, kLengthError, "an NVM read past the unit's block"},
};

class ImprinterRefusal : public ::testing::TestWithParam<BadImprinter> {};

TEST_P(ImprinterRefusal, CheckConditionWithSenseAndNoChange)
{
    const BadImprinter& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim(modelConfig(imprinterModel()));
    // A copy of the state, not a view of it, so the refused command cannot change what the result
    // is compared with.
    const ImprinterState before = sim.imprinter();
    Reply r;
    if (c.send)
        r = runOut(sim, sendCmd(c.type, c.length ? c.length : static_cast<uint32_t>(c.block.size())), c.block);
    else
        r = runIn(sim, readCmd(c.type, c.length), c.length);
    EXPECT_EQ(hex(r.status), hex(kCheck));
    // Sense is fetched straight after the refused command, with no other command between, so it
    // can only describe that refusal.
    EXPECT_EQ(hex(requestSense(sim)), hex(c.sense));
    const ImprinterState after = sim.imprinter();
    // A block must be checked completely before anything is stored; a unit that kept the block and
    // then refused it would fail here.
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.headEnabled, before.headEnabled);
    EXPECT_EQ(after.motorRunning, before.motorRunning);
    EXPECT_EQ(after.printMode, before.printMode);
    EXPECT_EQ(after.nvmBlock, before.nvmBlock);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ImprinterRefusal, ::testing::ValuesIn(kBadImprinter),
                         [](const auto& info) { return std::string(info.param.name); });

// present = true only means that the test leaves the unit as the configuration made it. The bare
// device has true here and still reports no imprinter.
struct Unserved {
    const char* name;
    Config config;
    bool present;
    Block block;
    Bytes data;  // sent after a send block
    const char* catches;
};

TEST(Imprinter, DevicesWithoutAUnitRefuseItsTypes)
{
    // The first two devices have no imprinter at all; the other three have one that is then taken
    // away. A status read is missing from the absent rows because it still answers in that case,
    // see StatusByteSevenFollowsTheUnit.
    const Unserved cases[] = {
        {"bare_device", Config{}, true, readCmd(0x0200, 71), {}, "a device without a model answering as an imprinter"},
        {"model_without_imprinter", modelConfig(), true, readCmd(0x0200, 71), {},
         "an imprinter served that the inquiry page does not announce"},
        {"absent_unit_info", modelConfig(imprinterModel()), false, readCmd(0x0201, 74), {},
         "information read from a unit that is not there"},
        {"absent_unit_nvm", modelConfig(imprinterModel()), false, readCmd(0x020B, 263), {},
         "the NVM block of a unit that is not there"},
        {"absent_unit_head", modelConfig(imprinterModel()), false, sendCmd(0x020C, 8), kHeadOn,
         "a head command taken by a unit that is not there"},
    };
    for (const Unserved& c : cases) {
        SCOPED_TRACE(c.catches);
        ScanSim sim(c.config);
        if (!c.present)
            sim.setImprinterPresent(false, false);
        // Operation code AAh marks a send, which carries data out. Any other block here is a read,
        // and the length to fetch is taken from the command itself.
        const Reply r = c.block[0] == 0xAA ? runOut(sim, c.block, c.data) : runIn(sim, c.block, namedLength(c.block));
        EXPECT_EQ(hex(r.status), hex(kCheck)) << c.name;
        // The same sense as for a type the unit does not have, so a host cannot tell an absent
        // unit from an unsupported type by the error alone.
        EXPECT_EQ(hex(requestSense(sim)), hex(kInvalidField)) << c.name;
        EXPECT_FALSE(sim.imprinter().headEnabled) << c.name;
        EXPECT_FALSE(sim.imprinter().present) << c.name;
    }
}

}  // namespace
}  // namespace scansim::test
