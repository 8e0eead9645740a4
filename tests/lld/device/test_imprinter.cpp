// The imprinter object: status and head detection, head and motor commands, the information block,
// and the print settings sent in their order, byte for byte.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "lld/device/DeviceList.h"
#include "lld/device/Imprinter.h"
#include "platform/clock/Clock.h"
#include "test_io_script.h"

namespace {

using devtest::Exchange;
using devtest::Outcome;
using devtest::ScriptTransport;
using Bytes = std::vector<uint8_t>;

// Runs an Imprinter over a scripted transport and compares the commands it sends with the expected
// bytes. A test queues outcomes in script before a call and reads what was sent from exchanges
// afterwards; calls without a queued outcome succeed. Each command is a 12-byte block with the
// control ID 42h in byte 2, the data type in bytes 3 and 4 and the length in byte 10. Tests set
// the object's fields directly. Destroying an object with a present unit sends one more command,
// so the tests clear byImprinterStatus first where that would disturb them.
class ImprinterTest : public ::testing::Test {
protected:
    // The transport takes the control ID when it is made.
    void SetUp() override
    {
        SetDriverControlId(0x0042);
        io_ = std::make_unique<ScriptTransport>();
    }
    // The control ID is set through a free function and outlives the fixture, so it is put back to
    // 0 for the tests that follow.
    void TearDown() override { SetDriverControlId(0); }

    // A status reply with byte 7 as given.
    static Outcome Status(uint8_t flags)
    {
        // 71 bytes is the length that the status command asks for. In the flags, 01h means a unit
        // is present and 02h that its head is installed.
        Bytes reply(71, 0);
        reply[1] = 0x42;
        reply[7] = flags;
        return Outcome(0, 0, reply);
    }

    // The data type of an exchange (bytes 3-4 of its block).
    static uint16_t TypeOf(const Exchange& e) { return static_cast<uint16_t>(e.block[3] << 8 | e.block[4]); }

    // Lists the commands since exchanges was last cleared, in the order sent.
    std::vector<uint16_t> SentTypes() const
    {
        std::vector<uint16_t> types;
        for (const Exchange& e : io_->exchanges)
            types.push_back(TypeOf(e));
        return types;
    }

    // An object over the transport that reports a present unit.
    std::unique_ptr<Imprinter> Present()
    {
        auto imprinter = std::make_unique<Imprinter>(io_.get());
        // Must be queued before FindImprinter, which takes it as its reply. The exchange is then
        // cleared, so that a test sees only the commands it causes itself.
        io_->script.push_back(Status(0x03));
        EXPECT_TRUE(imprinter->FindImprinter());
        io_->exchanges.clear();
        return imprinter;
    }

    // A member, so it is destroyed after an Imprinter local to a test, whose destructor may still
    // send through it.
    std::unique_ptr<ScriptTransport> io_;
};

TEST_F(ImprinterTest, FindReadsTheStatusBlock)
{
    // The result tells whether the read worked, not whether a unit was found: flags 02h give true
    // with a present value of 0.
    struct Case {
        const char* what;
        Outcome reply;
        bool result;
        uint8_t present;
    } cases[] = {
        {"present and head", Status(0x03), true, 1},
        {"present without head", Status(0x01), true, 1},
        {"only the head bit is no unit", Status(0x02), true, 0},
        {"a failed read leaves no unit", Outcome(-2005), false, 0},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        Imprinter imprinter(&io);
        // Starts at 1, so that the cases expecting 0 show that the call really cleared it, also
        // after a failed read.
        imprinter.byImprinterStatus = 1;
        io.script.push_back(c.reply);
        EXPECT_EQ(imprinter.FindImprinter(), c.result) << c.what;
        EXPECT_EQ(imprinter.byImprinterStatus, c.present) << c.what;
        ASSERT_EQ(io.exchanges.size(), 1u);
        EXPECT_EQ(io.exchanges[0].block, (Bytes{0xA8, 0x00, 0x42, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0x00}))
            << c.what;
        EXPECT_EQ(io.exchanges[0].readLength, 71u);
        imprinter.byImprinterStatus = 0;  // the destructor sends nothing for an absent unit
        io.exchanges.clear();
    }
}

TEST_F(ImprinterTest, HeadIsReadOnlyForAPresentUnit)
{
    // Where the head status should change, headBefore holds the opposite value. Unlike
    // FindImprinter, which clears the present flag after a failed read, this call keeps the old
    // head status then.
    struct Case {
        const char* what;
        uint8_t present;
        uint8_t headBefore;
        std::vector<Outcome> replies;
        bool result;
        uint8_t head;
        size_t reads;
    } cases[] = {
        {"head installed", 1, 0, {Status(0x03)}, true, 1, 1},
        {"head missing", 1, 1, {Status(0x01)}, true, 0, 1},
        {"a failed read keeps the head status", 1, 1, {Outcome(-2009)}, false, 1, 1},
        {"no unit: no head, no command", 0, 1, {}, true, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        Imprinter imprinter(&io);
        imprinter.byImprinterStatus = c.present;
        imprinter.byHeadStatus = c.headBefore;
        for (const Outcome& o : c.replies)
            io.script.push_back(o);
        EXPECT_EQ(imprinter.CheckImprinterHead(), c.result) << c.what;
        EXPECT_EQ(imprinter.byHeadStatus, c.head) << c.what;
        EXPECT_EQ(io.exchanges.size(), c.reads) << c.what;
        if (c.reads) {
            EXPECT_EQ(TypeOf(io.exchanges[0]), 0x0200) << c.what;
        }
        // Keeps the destructor from sending through the transport.
        imprinter.byImprinterStatus = 0;
    }
}

TEST_F(ImprinterTest, HeadAndMotorBlocks)
{
    // Start takes any non-zero argument as prefire, so 7 gives 01h just as 1 does. Stop asks for
    // the check only when the argument is exactly 1, so 2 gives 00h.
    struct Case {
        const char* what;
        int op;  // 0 head on, 1 head off, 2 start, 3 stop
        uint8_t argument;
        uint16_t type;
        uint8_t value;
    } cases[] = {
        {"head on", 0, 0, 0x020C, 0x01},
        {"head off", 1, 0, 0x020C, 0x00},
        {"motor start with prefire", 2, 1, 0x020D, 0x01},
        {"motor start with any prefire", 2, 7, 0x020D, 0x01},
        {"motor start without prefire", 2, 0, 0x020D, 0x05},
        {"motor stop with check", 3, 1, 0x020D, 0x02},
        {"motor stop, NeedCheck 2 is no check", 3, 2, 0x020D, 0x00},
        {"motor stop", 3, 0, 0x020D, 0x00},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        // No unit has been looked for here, and the commands are sent all the same: the head and
        // motor methods do not depend on byImprinterStatus.
        Imprinter imprinter(&io);
        // A stop is sent only for a running motor and a start only for a stopped one, so the flag
        // has to suit the operation.
        imprinter.byMotorRunning = c.op == 3 ? 1 : 0;
        bool ok = false;
        switch (c.op) {
        case 0:
            ok = imprinter.EnableImprinterHead();
            break;
        case 1:
            ok = imprinter.DisableImprinterHead();
            break;
        case 2:
            ok = imprinter.StartImprinterMotor(c.argument);
            break;
        default:
            ok = imprinter.StopImprinterMotor(c.argument);
            break;
        }
        EXPECT_TRUE(ok) << c.what;
        ASSERT_EQ(io.exchanges.size(), 1u) << c.what;
        const Exchange& e = io.exchanges[0];
        // The length 08h in byte 10 covers the 7 header bytes and the one value byte of the data.
        EXPECT_EQ(e.block, (Bytes{0xAA, 0x00, 0x42, static_cast<uint8_t>(c.type >> 8), static_cast<uint8_t>(c.type),
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}))
            << c.what;
        EXPECT_EQ(e.written, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, c.value})) << c.what;
    }
}

TEST_F(ImprinterTest, MotorFlagRules)
{
    struct Case {
        const char* what;
        bool start;
        uint8_t runningBefore;
        int32_t sendError;
        bool result;
        size_t commands;
        uint8_t runningAfter;
    } cases[] = {
        {"start while running: true without a command", true, 1, 0, true, 0, 1},
        {"stop while stopped: true without a command", false, 0, 0, true, 0, 0},
        {"a started motor runs", true, 0, 0, true, 1, 1},
        {"a failed start leaves it stopped", true, 0, -2009, false, 1, 0},
        {"a failed stop still clears the flag", false, 1, -2009, false, 1, 0},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        Imprinter imprinter(&io);
        imprinter.byMotorRunning = c.runningBefore;
        // Queued in every case. Where the flag makes the call return without a command, the
        // outcome simply stays unused in this case's own transport.
        io.script.push_back(Outcome(c.sendError));
        const bool ok = c.start ? imprinter.StartImprinterMotor(1) : imprinter.StopImprinterMotor(1);
        EXPECT_EQ(ok, c.result) << c.what;
        EXPECT_EQ(io.exchanges.size(), c.commands) << c.what;
        // After a failed start a new start is tried again, since the flag is still 0. After a
        // failed stop the flag is 0 as well, so a second stop would return true and send nothing.
        EXPECT_EQ(imprinter.byMotorRunning, c.runningAfter) << c.what;
        if (!c.result) {
            EXPECT_EQ(io.lLastError, c.sendError) << c.what << ": the command's error stays with the IoObject";
        }
    }
}

TEST_F(ImprinterTest, InformationIsConvertedToHostOrder)
{
    // 74 bytes, the 4Ah in byte 10 of the command block checked below.
    Bytes reply(74, 0);
    reply[1] = 0x42;
    reply[2] = 0x77;
    // 32-bit values at 3, 7, 11, 15, 19, 26, 30, 34, 38 and 16-bit values at 23, 42, 44, big-endian.
    const uint8_t be32[9][4] = {{0x00, 0x00, 0x00, 0x01}, {0x01, 0x02, 0x03, 0x04}, {0x00, 0x00, 0x10, 0x00},
                                {0xFF, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x05}, {0x00, 0x01, 0x00, 0x00},
                                {0x12, 0x34, 0x56, 0x78}, {0x00, 0x00, 0x00, 0x09}, {0x80, 0x00, 0x00, 0x01}};
    // The fields leave byte 25 out between the 16-bit value at 23 and the 32-bit value at 26, so
    // the offsets are not a plain series of fours.
    const size_t at32[9] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
    for (int i = 0; i < 9; ++i)
        std::copy(be32[i], be32[i] + 4, reply.begin() + static_cast<long>(at32[i]));
    reply[23] = 0x01;  // 0100h: the unit's NVM block less 7
    reply[24] = 0x00;
    reply[42] = 0xAB;
    reply[43] = 0xCD;
    reply[44] = 0x00;
    reply[45] = 0x02;
    // Non-zero marks outside the converted fields: a conversion that ran over a field's edge would
    // move or change them.
    reply[25] = 0x99;  // bytes outside the fields stay as received
    reply[73] = 0x5A;
    io_->script.push_back(Outcome(0, 0, reply));

    Imprinter imprinter(io_.get());
    uint8_t out[74] = {};
    ASSERT_TRUE(imprinter.GetImprinterInfo(out));
    ASSERT_EQ(io_->exchanges.size(), 1u);
    EXPECT_EQ(io_->exchanges[0].block, (Bytes{0xA8, 0x00, 0x42, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x00}));
    // The same values as a little-endian host stores them: 12h 34h 56h 78h becomes 78h 56h 34h
    // 12h.
    const Bytes expected32[9] = {{0x01, 0x00, 0x00, 0x00}, {0x04, 0x03, 0x02, 0x01}, {0x00, 0x10, 0x00, 0x00},
                                 {0x00, 0x00, 0x00, 0xFF}, {0x05, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00},
                                 {0x78, 0x56, 0x34, 0x12}, {0x09, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x80}};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(Bytes(out + at32[i], out + at32[i] + 4), expected32[i]) << "field at " << at32[i];
    EXPECT_EQ(Bytes(out + 23, out + 25), (Bytes{0x00, 0x01}));
    EXPECT_EQ(Bytes(out + 42, out + 46), (Bytes{0xCD, 0xAB, 0x02, 0x00}));
    EXPECT_EQ(out[2], 0x77);
    EXPECT_EQ(out[25], 0x99);
    EXPECT_EQ(out[73], 0x5A);
    // The kept copy is the converted one, so later readers of InfoBlock must not swap the bytes
    // again.
    EXPECT_EQ(Bytes(imprinter.InfoBlock(), imprinter.InfoBlock() + 74), Bytes(out, out + 74)) << "the object keeps it";

    uint32_t size = 0;
    EXPECT_TRUE(imprinter.GetNVMBlockSize(&size));
    EXPECT_EQ(size, 263u) << "length field 0100h gives a block of 263 bytes";

    io_->script.push_back(Outcome(0, 0, reply));
    EXPECT_TRUE(imprinter.GetImprinterInfo(nullptr)) << "no output wanted";
    io_->script.push_back(Outcome(-2009));
    uint8_t untouched[74] = {};
    EXPECT_FALSE(imprinter.GetImprinterInfo(untouched));
    // Byte 7 is 04h in the block kept from the earlier reads, so a 0 here rules out that old
    // information was handed out as well.
    EXPECT_EQ(untouched[7], 0) << "a failed read copies nothing out";
}

TEST_F(ImprinterTest, NVMBlockSizeIsBounded)
{
    // The field plus 7 must lie between 119 and 521. So 112 and 514 are the last good values at
    // either end, and 111 and 515 the first bad ones.
    struct Case {
        uint16_t field;
        bool ok;
    } cases[] = {{111, false}, {112, true}, {256, true}, {514, true}, {515, false}, {0, false}, {0xFFFF, false}};
    for (const Case& c : cases) {
        Bytes reply(74, 0);
        reply[1] = 0x42;
        reply[23] = static_cast<uint8_t>(c.field >> 8);
        reply[24] = static_cast<uint8_t>(c.field);
        ScriptTransport io;
        io.script.push_back(Outcome(0, 0, reply));
        Imprinter imprinter(&io);
        // The size is worked out from the information read here, so this call has to come first. A
        // null output is enough, since the object keeps its own copy.
        ASSERT_TRUE(imprinter.GetImprinterInfo(nullptr));
        uint32_t size = 0;
        EXPECT_EQ(imprinter.GetNVMBlockSize(&size), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(size, c.field + 7u);
        } else {
            EXPECT_EQ(io.lLastError, -2999) << c.field << ": a block outside 119 to 521 bytes is a device error";
            // The error is stored both in the transport and in the object.
            EXPECT_EQ(imprinter.lLastError, -2999);
        }
    }
}

TEST_F(ImprinterTest, PrintModeValue)
{
    // The mode is a sum of bits: 01h for the print image, 06h for the counter, 08h for the
    // date-time and its type times 10h. Counter with date-time type 2 is 06h + 08h + 20h = 2Eh.
    struct Case {
        const char* what;
        uint8_t counter, image, dateTime, type;
        uint8_t mode;
    } cases[] = {
        {"nothing on", 0, 0, 0, 0, 0x00},
        {"print image", 0, 1, 0, 0, 0x01},
        {"counter", 1, 0, 0, 0, 0x06},
        {"date-time, type 0", 0, 0, 1, 0, 0x08},
        {"counter and date-time type 2", 1, 0, 1, 2, 0x2E},
        {"all, type 3", 1, 1, 1, 3, 0x3F},
        {"the type counts only with the date-time", 1, 0, 0, 3, 0x06},
    };
    for (const Case& c : cases) {
        // Needs no transport: working out the mode sends nothing, and neither does the destructor
        // without a present unit.
        Imprinter imprinter(nullptr);
        imprinter.byCounterEnabled = c.counter;
        imprinter.byPrintImageEnabled = c.image;
        imprinter.byDateTimeEnabled = c.dateTime;
        imprinter.byDateTimeType = c.type;
        EXPECT_EQ(imprinter.PrintModeValue(), c.mode) << c.what;
    }
}

TEST_F(ImprinterTest, SettingsAreSentInTheirOrder)
{
    // The clock (0207h) goes first and the parameters (0202h) last. In between come the mode
    // (0203h), the counter block (0205h), the print image (0206h) and the date-time block (0204h).
    // The counter block is also sent when only the date-time is on, and the date-time block only
    // when it has data.
    struct Case {
        const char* what;
        uint8_t counter, image, dateTime, multiPage;
        bool multiPageBlock, dateTimeBlock;
        std::vector<uint16_t> types;
    } cases[] = {
        {"counter only", 1, 0, 0, 0, false, false, {0x0207, 0x0203, 0x0205, 0x0202}},
        {"print image only", 0, 1, 0, 0, false, false, {0x0207, 0x0203, 0x0206, 0x0202}},
        {"date-time with its block", 0, 0, 1, 0, false, true, {0x0207, 0x0203, 0x0205, 0x0204, 0x0202}},
        {"date-time without a block", 0, 0, 1, 0, false, false, {0x0207, 0x0203, 0x0205, 0x0202}},
        {"all", 1, 1, 1, 0, false, true, {0x0207, 0x0203, 0x0205, 0x0206, 0x0204, 0x0202}},
        {"multi-page with its block sends it as the mode", 1, 0, 0, 1, true, false, {0x0207, 0x0203, 0x0205, 0x0202}},
        {"multi-page without a block sends no mode at all", 1, 0, 0, 1, false, false, {0x0207, 0x0205, 0x0202}},
    };
    for (const Case& c : cases) {
        // A new transport for each case. The imprinter of the case before is already gone, as it
        // was local to the loop body.
        io_ = std::make_unique<ScriptTransport>();
        auto imprinter = Present();
        imprinter->byParameterSet = 1;
        imprinter->byCounterEnabled = c.counter;
        imprinter->byPrintImageEnabled = c.image;
        imprinter->byDateTimeEnabled = c.dateTime;
        imprinter->byMultiPageEnabled = c.multiPage;
        // Gives each block its own length and fill byte, so that the data sent shows which block
        // it came from.
        auto block = [](ImprinterBlock& b, size_t n, uint8_t fill) {
            b.pData = std::make_unique<uint8_t[]>(n);
            std::fill(b.pData.get(), b.pData.get() + n, fill);
            b.dwLength = static_cast<uint32_t>(n);
        };
        // The counter and print image blocks are filled in every case, so when one is not sent,
        // its switch is the reason and not missing data.
        block(imprinter->CounterBlock, 20, 0xC0);
        block(imprinter->PrintImageBlock, 30, 0x1A);
        if (c.multiPageBlock)
            block(imprinter->MultiPageBlock, 16, 0x3B);
        if (c.dateTimeBlock)
            block(imprinter->DateTimeBlock, 24, 0xD7);
        EXPECT_TRUE(imprinter->InternalSetImprinterParameter()) << c.what;
        EXPECT_EQ(SentTypes(), c.types) << c.what;
        for (const Exchange& e : io_->exchanges) {
            if (TypeOf(e) == 0x0203 && c.multiPageBlock) {
                // The ordinary mode data is 8 bytes long, so 16 bytes can only be the multi-page
                // block.
                EXPECT_EQ(e.written.size(), 16u) << c.what << ": the multi-page block in place of the mode";
            }
            if (TypeOf(e) == 0x0205) {
                // The block goes out exactly as stored, with no 7-byte header put in front of it.
                EXPECT_EQ(e.written, Bytes(20, 0xC0)) << c.what;
            }
        }
        imprinter->byImprinterStatus = 0;
    }
}

TEST_F(ImprinterTest, AFailedSendDoesNotStopTheSequence)
{
    auto imprinter = Present();
    imprinter->byParameterSet = 1;
    imprinter->byCounterEnabled = 1;
    // Only the first command gets this failure. The later ones succeed, yet the call as a whole
    // must still return false.
    io_->script.push_back(Outcome(-2009));  // the date and time
    EXPECT_FALSE(imprinter->InternalSetImprinterParameter());
    // The counter block is sent although no data was stored in CounterBlock; being enabled is
    // enough.
    EXPECT_EQ(SentTypes(), (std::vector<uint16_t>{0x0207, 0x0203, 0x0205, 0x0202}));
    imprinter->byImprinterStatus = 0;
}

TEST_F(ImprinterTest, NothingIsSentWithoutAUnit)
{
    // FindImprinter is not called, so the object has no present unit. The call counts as done and
    // returns true.
    Imprinter imprinter(io_.get());
    imprinter.byParameterSet = 1;
    imprinter.byCounterEnabled = 1;
    EXPECT_TRUE(imprinter.InternalSetImprinterParameter());
    EXPECT_TRUE(io_->exchanges.empty());
}

TEST_F(ImprinterTest, PrintingOffWhenNothingIsSet)
{
    auto imprinter = Present();
    // Even with no setting made, one command is needed: it sends mode 00h, so that a unit set up
    // earlier stops printing.
    EXPECT_TRUE(imprinter->InternalSetImprinterParameter());
    ASSERT_EQ(io_->exchanges.size(), 1u);
    EXPECT_EQ(io_->exchanges[0].block,
              (Bytes{0xAA, 0x00, 0x42, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}));
    // The length in the header is 01h here and counts the value alone, while the command block
    // says 08h for header and value together. The head and motor data carry 08h in both places.
    EXPECT_EQ(io_->exchanges[0].written, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
    io_->exchanges.clear();
    imprinter->byImprinterStatus = 0;
}

TEST_F(ImprinterTest, DateTimeAndParameterBlocks)
{
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 17;
    local.tm_hour = 10;
    local.tm_min = 5;
    local.tm_sec = 9;
    // Lets mktime find out whether summer time applies, so that the clock shows 10:05:09 local
    // time in whatever zone the test runs.
    local.tm_isdst = -1;
    platform::clock::VirtualClock clock(std::mktime(&local));
    // Puts the virtual clock in place until the end of the test. It is declared after clock and so
    // is taken out before clock is destroyed.
    platform::clock::ScopedClock use(clock);

    auto imprinter = Present();
    imprinter->byParameterSet = 1;
    imprinter->byCounterEnabled = 1;
    imprinter->byDateTimeEnabled = 1;
    imprinter->byDateTimeType = 2;
    // Each byte differs, so a wrong byte order would show in the parameter data.
    imprinter->dwCounterStart = 0x01020304;
    imprinter->dwCounterLength = 6;
    imprinter->dwCounterY = 0x0708;
    imprinter->dwPrintImageY = 99;  // the print image is off: sent as 0
    imprinter->dwDateTimeY = 0x0A0B0C0D;
    EXPECT_TRUE(imprinter->InternalSetImprinterParameter());
    ASSERT_EQ(SentTypes(), (std::vector<uint16_t>{0x0207, 0x0203, 0x0205, 0x0202}));

    const Exchange& clockBlock = io_->exchanges[0];
    EXPECT_EQ(clockBlock.block, (Bytes{0xAA, 0x00, 0x42, 0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00}));
    // After the 7 header bytes come the year in two bytes, high byte first (07EAh is 2026), then
    // month, day, hour, minute and second. The month counts from 1: tm_mon 11 is sent as 0Ch.
    EXPECT_EQ(clockBlock.written,
              (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x07, 0xEA, 0x0C, 0x11, 0x0A, 0x05, 0x09}));

    // 06h for the counter, 08h for the date-time and 20h for its type 2.
    EXPECT_EQ(io_->exchanges[1].written, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x2E}));

    const Exchange& parameters = io_->exchanges[3];
    EXPECT_EQ(parameters.block, (Bytes{0xAA, 0x00, 0x42, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00}));
    Bytes expected = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x27,  // header, length 39
                      0x01, 0x02, 0x03, 0x04,                    // counter start
                      0x00, 0x00, 0x00, 0x06,                    // counter length
                      0x00, 0x00, 0x07, 0x08,                    // counter Y
                      0x00, 0x00, 0x00, 0x00,                    // print image Y: off
                      0x0A, 0x0B, 0x0C, 0x0D};                   // date-time Y
    // Header and five values make 27 bytes; the other 12 up to the length of 39 (27h) are sent as
    // zero.
    expected.resize(39, 0);
    EXPECT_EQ(parameters.written, expected);
    imprinter->byImprinterStatus = 0;
}

TEST_F(ImprinterTest, DestructionSwitchesPrintingOff)
{
    {
        // The present flag is left set here, because the command sent by the destructor at the end
        // of this block is what the test looks at.
        auto imprinter = Present();
        imprinter->byParameterSet = 1;
        imprinter->byCounterEnabled = 1;
        imprinter->CounterBlock.pData = std::make_unique<uint8_t[]>(4);
        imprinter->CounterBlock.dwLength = 4;
    }
    ASSERT_EQ(SentTypes(), (std::vector<uint16_t>{0x0203})) << "the settings are cleared first: only the mode goes";
    // With the counter still enabled the mode would have been 06h.
    EXPECT_EQ(io_->exchanges[0].written.back(), 0x00);
}

TEST_F(ImprinterTest, FreeingBuffersEmptiesEveryBlock)
{
    Imprinter imprinter(nullptr);
    for (ImprinterBlock* b :
         {&imprinter.MultiPageBlock, &imprinter.CounterBlock, &imprinter.PrintImageBlock, &imprinter.DateTimeBlock}) {
        // Pointer and length belong together: a length left behind after freeing would describe
        // data that is no longer there.
        b->pData = std::make_unique<uint8_t[]>(3);
        b->dwLength = 3;
    }
    imprinter.FreeImprinterBuffers();
    // Each of the four blocks is checked, so that one forgotten in FreeImprinterBuffers is
    // noticed.
    for (const ImprinterBlock* b :
         {&imprinter.MultiPageBlock, &imprinter.CounterBlock, &imprinter.PrintImageBlock, &imprinter.DateTimeBlock}) {
        EXPECT_EQ(b->pData, nullptr);
        EXPECT_EQ(b->dwLength, 0u);
    }
}

}  // namespace
