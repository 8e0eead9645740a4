// A device start-up played against models, and the transcript's command lines it leaves.
#include <gtest/gtest.h>

#include "sim/CommandLog.h"
#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// The host's start-up as the protocol describes it: the inquiry page in two reads (at most 512 bytes),
// the NVM record when byte 89 bit 4 announces it, the imprinter when byte 97 bit 2 does.
struct StartUp {
    Bytes page;
    // Stays empty when the page does not announce the record.
    Bytes nvm;
    bool imprinterPresent = false;
    // Filled only when the status read reports the unit as present.
    Bytes imprinterInfo;
};

// Each step depends on the reply before it: the head gives the page length, the page decides which
// units are read, and the NVM header gives the record size. The short replies are indexed
// directly, so the simulator must answer them in full.
StartUp startUp(ScanSim& sim)
{
    StartUp s;
    const Bytes head = runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5).data;
    // Bytes 3 and 4 hold the length, high byte first: 01 09 gives 265, which is below the cap of
    // 512.
    const std::size_t length = std::min<std::size_t>((std::size_t{head[3]} << 8) | head[4], 512);
    // The command carries only the low byte of the length, so a 265-byte page appears in the
    // transcript as length 9, while the bulk read still asks for all 265 bytes.
    s.page = runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(length), 0}, length).data;
    // Tests for more than 97 bytes although it reads byte 89, so a page too short for the later
    // imprinter check skips both units.
    if (s.page.size() > 97 && (s.page[89] & 0x10)) {
        const Bytes header = runIn(sim, readCmd(0x0069, 5), 5).data;
        // Byte 2 is the record format. Format 1 has its size in byte 3 alone, so 84 is 132;
        // otherwise bytes 3 and 4 form a 16-bit size, so 01 05 is 261.
        const std::size_t size = header[2] == 1 ? header[3] : (std::size_t{header[3]} << 8) | header[4];
        // The second read starts again at the header, because the size counts the whole record and
        // not just the rest of it.
        s.nvm = runIn(sim, readCmd(0x0069, static_cast<uint32_t>(size)), size).data;
    }
    if (s.page.size() > 97 && (s.page[97] & 0x04)) {
        s.imprinterPresent = runIn(sim, readCmd(0x0200, 71), 71).data[7] & 0x01;
        if (s.imprinterPresent) {
            // The reply is dropped, but the read must stay: the expected lines have 0200 twice for
            // a present unit and once for an absent one.
            runIn(sim, readCmd(0x0200, 71), 71);
            s.imprinterInfo = runIn(sim, readCmd(0x0201, 74), 74).data;
        }
    }
    return s;
}

// The format and the imprinter's presence are kept beside the model because the test applies them
// itself when it builds the simulator.
struct StartUpCase {
    const char* name;
    ScannerModel model;
    int nvmFormat;
    bool imprinterPresent;
    std::vector<std::string> lines;
    const char* catches;
};

// The default model announces the NVM record, so the ability has to be cleared explicitly.
ScannerModel noNvm()
{
    ScannerModel m;
    m.abilities.set(ability::kReadNvmRecord, false);
    return m;
}

const StartUpCase kStartUps[] = {
    {"default_format1", {}, 1, true,
     {"inquiry page 0 length 5", "inquiry page 0 length 9", "read 0069 length 5", "read 0069 length 132"},
     "the NVM record not announced, or not of format 1's size"},
    {"default_format2", {}, 2, true,
     {"inquiry page 0 length 5", "inquiry page 0 length 9", "read 0069 length 5", "read 0069 length 261"},
     "format 2's 16-bit size not served"},
    {"imprinter", withImprinter(), 2, true,
     {"inquiry page 0 length 5", "inquiry page 0 length 9", "read 0069 length 5", "read 0069 length 261",
      "read 0200 length 71", "read 0200 length 71", "read 0201 length 74"},
     "an imprinter that does not answer the start-up's status and information reads"},
    {"imprinter_absent", withImprinter(), 1, false,
     {"inquiry page 0 length 5", "inquiry page 0 length 9", "read 0069 length 5", "read 0069 length 132",
      "read 0200 length 71"},
     "an absent unit reported present"},
    {"no_nvm", noNvm(), 1, true, {"inquiry page 0 length 5", "inquiry page 0 length 9"},
     "the NVM read announced by a model that clears it"},
};

class DeviceStartUp : public ::testing::TestWithParam<StartUpCase> {};

TEST_P(DeviceStartUp, EveryCommandIsAnsweredAndTheLinesMatch)
{
    const StartUpCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    // The table is const, so the presence is set on a copy. That same copy later builds the
    // expected page and command lines.
    ScannerModel model = c.model;
    model.imprinter.present = c.imprinterPresent;
    ScanSim sim(modelConfig(model, c.nvmFormat));
    const StartUp s = startUp(sim);

    EXPECT_EQ(hex(s.page), hex(buildInquiryPage(model)));
    EXPECT_EQ(s.nvm.size(), model.abilities.test(ability::kReadNvmRecord) ? nvmRecordSize(c.nvmFormat) : 0);
    // The default cases have the unit present but not the ability, so the host never asks for it
    // and must report it absent.
    EXPECT_EQ(s.imprinterPresent, c.imprinterPresent && model.abilities.test(ability::kImprinter));
    EXPECT_EQ(commandLines(sim.transcript()), c.lines);
    // The predicted commands are held to the same list as the recorded ones, so neither can drift
    // from the other unnoticed.
    EXPECT_EQ(startUpCommands(model, c.nvmFormat), c.lines);
    // Every data phase here is longer than a status, so each 3-byte read is one.
    for (const TranscriptRecord& r : sim.transcript()) {
        if (r.kind == PipeKind::Bulk && r.direction == Direction::In && r.length == kStatusSize) {
            EXPECT_EQ(hex(r.bytes), hex(kGood)) << "a start-up command answered with check condition";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceStartUp, ::testing::ValuesIn(kStartUps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLines, NameEachCommandOfTheSet)
{
    Config c;
    c.transcriptDataLimit = 64;
    ScanSim sim(c);
    // The numbers in the expected lines come from these bytes, high byte first: the window's 01 00
    // 60 is 65632, and the send length 01020304 is 16909060.
    const Block blocks[] = {
        {0xE2, 0x12, 0x34, 0, 0x02, 0, 0, 0, 0, 0, 0x24, 0},
        {0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0},
        {0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0x01, 0x00, 0x60, 0},
        {0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0},
        readCmd(0x0069, 261),
        sendCmd(0x00FF, 0x01020304),
        {0x55, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Block& b : blocks) {
        sendBlock(sim, b);
        // The loop runs no data or status phase, so both bulk pipes are reset before the next
        // command. The resets are control transfers too, but they give no command line.
        sim.resetPipe(Endpoint::BulkIn);
        sim.resetPipe(Endpoint::BulkOut);
    }
    // Added only after the loop, so the first reserve is recorded as normal and the repeated one
    // is marked STALL.
    Fault stall;
    stall.opcode = 0xE6;
    stall.kind = FaultKind::Stall;
    stall.phase = FaultPhase::Command;
    sim.addFault(stall);
    sendBlock(sim, blocks[3]);
    sim.controlOut(kCommandSetup, Bytes(11, 0xE6));
    // Detaching comes last, since a command sent afterwards is still recorded but marked GONE.
    sim.detach();
    sendBlock(sim, blocks[4]);

    const std::vector<std::string> expected{
        "inquiry page 2 length 36", "sense length 44", "window length 65632", "reserve 2", "release 0",
        "media 3 length 36", "read 0069 length 261", "send 00FF length 16909060", "command 55",
        "reserve 2 STALL", "release 0 GONE",
    };
    EXPECT_EQ(commandLines(sim.transcript()), expected)
        << "an 11-byte control request is no command block; stalled and lost ones are marked";
}

TEST(CommandLines, StartUpOfAnUnknownFormatIsRefused)
{
    EXPECT_THROW(startUpCommands(ScannerModel{}, 3), std::invalid_argument);
}

}  // namespace
}  // namespace scansim::test
