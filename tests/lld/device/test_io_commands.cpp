// Command blocks of every operation against bytes written out by hand, the lengths of their data
// phases, and the bounds on caller and device sizes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lld/device/DeviceList.h"
#include "test_io_script.h"

namespace {

using devtest::Outcome;
using devtest::ScriptTransport;
using Bytes = std::vector<uint8_t>;

// The fixture fixes the control ID at 0x1234, so the hand-written blocks can carry it as the
// literal bytes 0x12, 0x34 at offsets 1 and 2.
class IoCommands : public ::testing::Test {
protected:
    // This has to happen before a test builds its ScriptTransport, because a transport takes the
    // control ID at construction and does not follow later changes.
    void SetUp() override { SetDriverControlId(0x1234); }
    // The ID is set through a free function, not on an object, so it would outlast the test;
    // putting it back to 0 keeps it from reaching tests of other fixtures.
    void TearDown() override { SetDriverControlId(0); }
};

// One exchange as the transport should record it. The direction that carries no data is given as
// 0, and a command without a data phase, such as reserve unit, has 0 in both.
struct ExpectedExchange {
    Bytes block;
    uint32_t readLength;
    uint32_t writeLength;
};

// The script holds one outcome for each expected exchange, in the order the exchanges happen; an
// empty pair of braces stands for a default Outcome. The run function gets the buffer by reference
// so that a case can enlarge it.
struct CommandCase {
    const char* what;  // the fault the case would catch
    std::function<bool(ScriptTransport&, std::vector<uint8_t>&)> run;
    std::vector<Outcome> script;
    std::vector<ExpectedExchange> expected;
};

// Each case runs one lambda against a scripted transport and compares every recorded exchange with
// bytes typed in by hand, so an error in building a block cannot also slip into the expected
// value.
TEST_F(IoCommands, BlocksMatchTheHandWrittenLayouts)
{
    // The length 0x0024 counts the 5 header bytes too: the second exchange asks for all 36 bytes,
    // not for the 31 that follow the header.
    const Bytes header36 = {0x00, 0x00, 0x07, 0x00, 0x24};  // bytes 3-4: the page is 36 bytes long
    // In the case with the 300-byte buffer the header announces 0x0258 = 600 bytes, so the read is
    // cut to 300. That is 0x012C, of which the block holds only the low byte 0x2C, while the data
    // phase must still be the full 300.
    const std::vector<CommandCase> cases = {
        {"inquiry: page in byte 4, low 8 bits of the length in byte 10, header then page",
         [](ScriptTransport& io, Bytes& buf) { return io.Inquiry(buf.data(), 512, 0xF0); },
         {{TL_OK, 0, header36}, {}},
         {{{0xE2, 0x12, 0x34, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 5, 0},
          {{0xE2, 0x12, 0x34, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00}, 36, 0}}},
        {"basic inquiry is page 0",
         [](ScriptTransport& io, Bytes& buf) { return io.InquiryBasic(buf.data(), 512); },
         {{TL_OK, 0, header36}, {}},
         {{{0xE2, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 5, 0},
          {{0xE2, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00}, 36, 0}}},
        {"a page longer than the buffer is read only as far as the buffer goes",
         [](ScriptTransport& io, Bytes& buf) { return io.Inquiry(buf.data(), 300, 0x01); },
         {{TL_OK, 0, {0x00, 0x00, 0x07, 0x02, 0x58}}, {}},
         {{{0xE2, 0x12, 0x34, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 5, 0},
          {{0xE2, 0x12, 0x34, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00}, 300, 0}}},
        {"request sense after a check condition: 44 bytes, mode 0 in byte 11",
         [](ScriptTransport& io, Bytes& buf) {
             (void)buf;
             // The sense read takes no caller buffer, yet the exchange still has a 44-byte (0x2C)
             // data phase.
             return io.RequestSense(0);
         },
         {{TL_OK, 0, Bytes{0, 0, 0, 0, 0x70}}},
         {{{0xE3, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00}, 44, 0}}},
        {"request sense for the device's state: mode 1",
         [](ScriptTransport& io, Bytes& buf) {
             (void)buf;
             // Only byte 11 differs from the block of the previous case.
             return io.RequestSense(1);
         },
         {{TL_OK, 0, Bytes{0, 0, 0, 0, 0x70}}},
         {{{0xE3, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x01}, 44, 0}}},
        {"set window: 24-bit length in bytes 8-10, descriptor sent",
         [](ScriptTransport& io, Bytes& buf) { return io.SetWindow(buf.data(), 96); },
         {{}},
         {{{0xE4, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00}, 0, 96}}},
        {"set window: all three length bytes in big-endian order",
         [](ScriptTransport& io, Bytes& buf) {
             // 0x011170 is 70000 bytes, far more than the 512 the loop provides. The resize must
             // come before data() is called, since it can move the storage. The three length bytes
             // 01, 11 and 70 all differ, so a swapped order shows.
             buf.resize(0x011170);
             return io.SetWindow(buf.data(), 0x011170);
         },
         {{}},
         {{{0xE4, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70, 0x00}, 0, 0x011170}}},
        {"reserve unit: parameter in byte 11, no data",
         [](ScriptTransport& io, Bytes&) { return io.ReserveUnit(2); },
         {{}},
         {{{0xE6, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, 0, 0}}},
        {"release unit: control link in byte 11",
         [](ScriptTransport& io, Bytes&) { return io.ReleaseUnit(3); },
         {{}},
         {{{0xE7, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, 0, 0}}},
        {"media check read: mode 0 in byte 9, length in byte 10, data read",
         [](ScriptTransport& io, Bytes& buf) { return io.MediaCheck(buf.data(), 5, 0); },
         {{}},
         {{{0xE8, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 5, 0}}},
        {"media check send: mode 2 sends the bytes",
         [](ScriptTransport& io, Bytes& buf) { return io.MediaCheck(buf.data(), 8, 2); },
         {{}},
         {{{0xE8, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00}, 0, 8}}},
        {"read data: type in bytes 3-4, 32-bit length in bytes 7-10, byte 11 zero",
         [](ScriptTransport& io, Bytes& buf) {
             // The buffer must really hold the 74565 bytes that are asked for, and 01, 23, 45 make
             // any mix-up in the byte order visible.
             buf.resize(0x012345);
             return io.ReadData(buf.data(), 0x012345, 0x0069);
         },
         {{}},
         {{{0xA8, 0x12, 0x34, 0x00, 0x69, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x00}, 0x012345, 0}}},
        {"read data ex: the extra byte in byte 11 for that one call only",
         [](ScriptTransport& io, Bytes& buf) {
             // The plain read follows on the same transport, so an extra byte left over from the
             // first call would appear in its byte 11. If the first read failed, the second would
             // not run and the exchange count would be 1.
             return io.ReadDataEx(buf.data(), 0x100, 0x009A, 0x5A) && io.ReadData(buf.data(), 0x100, 0x009A);
         },
         {{}, {}},
         {{{0xA8, 0x12, 0x34, 0x00, 0x9A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A}, 0x100, 0},
          {{0xA8, 0x12, 0x34, 0x00, 0x9A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 0x100, 0}}},
        {"send data: type in bytes 3-4, length in bytes 7-10, data sent",
         [](ScriptTransport& io, Bytes& buf) { return io.SendData(buf.data(), 68, 0x0098); },
         {{}},
         {{{0xAA, 0x12, 0x34, 0x00, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x00}, 0, 68}}},
        {"send data: a two-byte data type keeps both bytes",
         [](ScriptTransport& io, Bytes& buf) { return io.SendData(buf.data(), 5, 0x0207); },
         {{}},
         {{{0xAA, 0x12, 0x34, 0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 0, 5}}},
    };
    for (const CommandCase& c : cases) {
        // A new transport for each case keeps errors, recorded exchanges and unused outcomes from
        // reaching the next one.
        ScriptTransport io;
        io.script.assign(c.script.begin(), c.script.end());
        // 512 bytes matches the largest inquiry in the table; cases that need more resize it
        // themselves.
        Bytes buffer(512, 0);
        EXPECT_TRUE(c.run(io, buffer)) << c.what;
        // The loop below indexes both lists, so a differing count has to stop the test here; the
        // remaining cases are then not run.
        ASSERT_EQ(io.exchanges.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // Comparing whole vectors checks the block's length of 12 bytes as well as its
            // contents.
            EXPECT_EQ(io.exchanges[i].block, c.expected[i].block) << c.what << " (exchange " << i << ")";
            // The data phase is checked apart from the block because a block can hold a shortened
            // length, as in the 300-byte inquiry.
            EXPECT_EQ(io.exchanges[i].readLength, c.expected[i].readLength) << c.what;
            EXPECT_EQ(io.exchanges[i].writeLength, c.expected[i].writeLength) << c.what;
        }
    }
}

// The driver's ID is changed after the transport exists, to tell a copy taken at construction from
// a lookup made at each command.
TEST_F(IoCommands, ControlIdComesFromTheDriverAtConstruction)
{
    SetDriverControlId(0xA55A);
    ScriptTransport io;
    // Were the ID looked up when the command is sent, bytes 1 and 2 would be 00 01 instead of A5
    // 5A.
    SetDriverControlId(0x0001);
    // The result is ignored, since only the recorded block matters here.
    io.ReserveUnit(0);
    ASSERT_EQ(io.exchanges.size(), 1u);
    EXPECT_EQ(io.exchanges[0].block[1], 0xA5) << "control ID high byte first";
    EXPECT_EQ(io.exchanges[0].block[2], 0x5A);
    ControlId id = 0;
    EXPECT_TRUE(io.GetControlId(&id));
    EXPECT_EQ(id, 0xA55A);
}

// The sizes sit just past their limits: 256 needs nine bits, 0x01000000 is one more than 24 bits
// can hold, and 4 is one byte short of the 5-byte inquiry header.
TEST_F(IoCommands, SizesAreBoundedBeforeUse)
{
    struct Case {
        const char* what;
        std::function<bool(ScriptTransport&, Bytes&)> run;
        // Empty for calls that must be refused before anything is sent; the cases that reach the
        // device script their single header read.
        std::vector<Outcome> script;
        int32_t expectedError;
        // Zero shows that the refusal came before any command went out. One shows that the inquiry
        // stopped after its header and did not go on to the page.
        size_t expectedExchanges;
    } cases[] = {
        {"a media check longer than its 8-bit length field is refused, not sent with a cut length",
         [](ScriptTransport& io, Bytes& b) { return io.MediaCheck(b.data(), 256, 0); }, {}, TL_ERR_INVALID, 0},
        {"an inquiry buffer without room for the header is refused",
         [](ScriptTransport& io, Bytes& b) { return io.Inquiry(b.data(), 4, 0); }, {}, TL_ERR_INVALID, 0},
        {"a page length shorter than its own header is a device error, not a read of nothing",
         [](ScriptTransport& io, Bytes& b) { return io.Inquiry(b.data(), 512, 0); },
         {{TL_OK, 0, {0, 0, 7, 0x00, 0x03}}}, TL_ERR_DEVICE, 1},
        {"a descriptor longer than the 24-bit length field is refused",
         [](ScriptTransport& io, Bytes& b) { return io.SetWindow(b.data(), 0x01000000); }, {}, TL_ERR_INVALID, 0},
        {"a read without a buffer is refused",
         [](ScriptTransport& io, Bytes&) { return io.ReadData(nullptr, 16, 0x0069); }, {}, TL_ERR_INVALID, 0},
        {"a send without a buffer is refused",
         [](ScriptTransport& io, Bytes&) { return io.SendData(nullptr, 16, 0x0098); }, {}, TL_ERR_INVALID, 0},
        {"a failed header read fails the inquiry with the transport's code",
         [](ScriptTransport& io, Bytes& b) { return io.Inquiry(b.data(), 512, 0); }, {{TL_ERR_SYSTEM, 0, {}}},
         TL_ERR_SYSTEM, 1},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        io.script.assign(c.script.begin(), c.script.end());
        // The buffer is smaller than some lengths passed with it, 0x01000000 for one, so these
        // calls rely on being refused before the data is touched.
        Bytes buffer(512, 0);
        EXPECT_FALSE(c.run(io, buffer)) << c.what;
        EXPECT_EQ(io.lLastError, c.expectedError) << c.what;
        EXPECT_EQ(io.exchanges.size(), c.expectedExchanges) << c.what;
    }
}

// A new transport must start without an error, with placeholder port names and with its lock free.
TEST_F(IoCommands, ConstructionDefaults)
{
    ScriptTransport io;
    EXPECT_EQ(io.lLastError, 0);
    EXPECT_STREQ(io.szPortType, "Unknown");
    EXPECT_STREQ(io.szPortAddress, "Unknown");
    EXPECT_FALSE(io.IoLockHeld());
    EXPECT_TRUE(io.exchanges.empty()) << "construction sends nothing";
}

}  // namespace
