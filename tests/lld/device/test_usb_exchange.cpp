// The USB transport's command exchange against the software scanner: golden transcripts of the four
// exchange shapes, the control ID in data and status, resynchronisation after a short or failed data
// phase, the permission check, refused data phases and chunked reads by bus speed.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "include/TLDrv.h"
#include "test_usb_support.h"

namespace {

using Lines = std::vector<std::string>;
using usbtest::kControlId;
using usbtest::SupportedConfig;

// Vendor request 04h asks for permission with the control ID 0042h in the index field. The three
// bytes of the answer are the control ID, high byte first, and a status of 0.
constexpr const char* kPermissionOk = "IN CTRL c0 04 0000 0042 004200";
// Each exchange ends with three status bytes: the control ID, high byte first, then the status,
// where 0 is good and 2 is a check condition.
constexpr const char* kStatusGood = "IN BULK 004200";

class UsbExchange : public usbtest::UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        sim_ = Attach(SupportedConfig(), "SN0001");
        io_ = Open();
        // Drops whatever opening the device has recorded, so that the transcripts hold only the
        // traffic of the test.
        sim_->clearTranscript();
    }

    // Reading also clears the transcript, so a second call shows only what was sent since the
    // first.
    Lines Transcript()
    {
        Lines lines = sim_->transcriptLines();
        sim_->clearTranscript();
        return lines;
    }

    // Sets only what all faults need. Callers that want a wrong control ID, a byte count or a
    // sense add it to the returned value.
    static scansim::Fault FaultOn(uint8_t op, scansim::FaultKind kind, scansim::FaultPhase phase)
    {
        scansim::Fault f;
        f.opcode = op;
        f.kind = kind;
        f.phase = phase;
        return f;
    }

    std::shared_ptr<scansim::ScanSim> sim_;
    std::unique_ptr<CUsbIO> io_;
};

TEST_F(UsbExchange, CommandWithoutData)
{
    ASSERT_TRUE(io_->ReserveUnit(2));
    // The command block is 12 bytes: the opcode e6, the control ID 0042 in bytes 1 and 2, and here
    // the argument 2 in the last byte.
    EXPECT_EQ(Transcript(), (Lines{kPermissionOk, "OUT CTRL 40 04 0000 0000 e60042000000000000000002", kStatusGood}));
    EXPECT_EQ(sim_->reservedBy(), kControlId);
}

TEST_F(UsbExchange, CommandWithDataInChecksTheControlId)
{
    // The queued AA BB never reaches the caller: the device puts the control ID 0042 over the
    // first two bytes of typed data. In the command block the type 0099 is in bytes 3 and 4 and
    // the length 6 in byte 10.
    sim_->queueReadData(0x0099, {0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, scansim::DataEnd::Page);
    uint8_t data[6] = {};
    ASSERT_TRUE(io_->ReadData(data, sizeof data, 0x0099));
    EXPECT_EQ(Transcript(), (Lines{kPermissionOk, "OUT CTRL 40 04 0000 0000 a80042009900000000000600",
                                   "IN BULK 004211223344", kStatusGood}));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), (std::vector<uint8_t>{0x00, 0x42, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(UsbExchange, CommandWithDataOut)
{
    uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
    // This command has no data type, so the buffer goes out exactly as given. Byte 9 of the block
    // holds the argument 2 and byte 10 the length 4.
    ASSERT_TRUE(io_->MediaCheck(data, sizeof data, 2));
    EXPECT_EQ(Transcript(), (Lines{kPermissionOk, "OUT CTRL 40 04 0000 0000 e80042000000000000020400",
                                   "OUT BULK 01020304", kStatusGood}));
    EXPECT_EQ(data[0], 0x01) << "untyped data keeps its first bytes";
}

TEST_F(UsbExchange, CheckConditionIsFollowedByRequestSenseAndItsCode)
{
    // The device refuses a send of type 0098h (invalid field): the data phase still runs.
    uint8_t data[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_FALSE(io_->SendData(data, sizeof data, 0x0098));
    EXPECT_EQ(io_->lLastError, TL_ERR_INVALID);
    // Status 02 makes the transport run a request sense of 44 bytes (2c in byte 10). That is a
    // complete exchange of its own, with its own permission request and status, and its sense
    // decides the error code.
    EXPECT_EQ(Transcript(), (Lines{
                                kPermissionOk,
                                "OUT CTRL 40 04 0000 0000 aa0042009800000000000400",
                                "OUT BULK 0042ccdd",
                                "IN BULK 004202",
                                kPermissionOk,
                                "OUT CTRL 40 04 0000 0000 e30042000000000000002c00",
                                "IN BULK 0000000070050026000000000000000000000000000000000000000000000000000000000000000000"
                                "000000",
                                kStatusGood,
                            }));
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[1], 0x42) << "typed data carries the control ID in its first two bytes";
}

TEST_F(UsbExchange, CheckConditionsMapToTheirCodes)
{
    struct Case {
        const char* what;
        scansim::Sense sense;
        bool ok;
        int32_t code;
    } cases[] = {
        {"not ready", scansim::sense::of(2, 0x00, 0x00), false, TL_ERR_NOT_READY},
        {"busy", scansim::sense::busy(), false, TL_ERR_BUSY},
        {"end of page", scansim::sense::endOfPage(), false, TL_END_OF_PAGE},
        {"a sense without error makes the exchange succeed", scansim::sense::none(), true, TL_OK},
    };
    // The fault sits in the status phase, so each row goes through the request sense and differs
    // only in the sense it finds there. End of page also returns false, so a caller must look at
    // lLastError to tell it from a failure.
    for (const Case& c : cases) {
        scansim::Fault f = FaultOn(opcode::kReserveUnit, scansim::FaultKind::CheckCondition, scansim::FaultPhase::Status);
        f.sense = c.sense;
        sim_->addFault(f);
        EXPECT_EQ(io_->ReserveUnit(2), c.ok) << c.what;
        EXPECT_EQ(io_->lLastError, c.code) << c.what;
        EXPECT_FALSE(sim_->heldSense()) << c.what << ": the sense was read";
    }
}

TEST_F(UsbExchange, StatusByteTwoOfRequestSenseItselfIsSuccess)
{
    // The check condition is put on the request sense itself. Answering it with another request
    // sense could go on without end, so status 2 must be accepted here.
    scansim::Fault f = FaultOn(opcode::kRequestSense, scansim::FaultKind::CheckCondition, scansim::FaultPhase::Status);
    f.sense = scansim::sense::none();
    sim_->addFault(f);
    // The block is built by hand, with the control ID in bytes 1 and 2 and 2Ch, which is 44, in
    // byte 10 to match the buffer.
    const CommandBlock block{{opcode::kRequestSense, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01}};
    uint8_t sense[44];
    EXPECT_TRUE(io_->DoIo(block, sense, sizeof sense, 0));
    const Lines lines = Transcript();
    // The four lines are the permission request, the command, the sense data and the status.
    ASSERT_EQ(lines.size(), 4u) << "no second request sense";
    EXPECT_EQ(lines[3], "IN BULK 004202");
}

// Both rows expect the same recovery. Request 01 of type 02 is the standard clear-halt request,
// here for endpoint 81h, the bulk-in pipe. The bulk read after it must time out, which shows that
// nothing of the broken exchange is left on the pipe.
TEST_F(UsbExchange, ControlIdMismatchFailsAndTheNextExchangeIsClean)
{
    struct Case {
        const char* what;
        scansim::Fault fault;
        bool readsData;
        Lines expected;
    } cases[] = {
        {"the data's first two bytes",
         [] {
             scansim::Fault f = FaultOn(opcode::kReadData, scansim::FaultKind::WrongControlId, scansim::FaultPhase::Data);
             f.controlId = 0x1234;
             return f;
         }(),
         true,
         {kPermissionOk, "OUT CTRL 40 04 0000 0000 a80042009900000000000600", "IN BULK 123411223344",
          "OUT CTRL 02 01 0000 0081", "IN BULK TIMEOUT"}},
        {"the status",
         [] {
             scansim::Fault f =
                 FaultOn(opcode::kReserveUnit, scansim::FaultKind::WrongControlId, scansim::FaultPhase::Status);
             f.controlId = 0x1234;
             return f;
         }(),
         false,
         {kPermissionOk, "OUT CTRL 40 04 0000 0000 e60042000000000000000002", "IN BULK 123400",
          "OUT CTRL 02 01 0000 0081", "IN BULK TIMEOUT"}},
    };
    for (const Case& c : cases) {
        sim_->addFault(c.fault);
        bool ok;
        // Only the read command has a data phase, so data is queued for that row alone.
        if (c.readsData) {
            sim_->queueReadData(0x0099, {0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, scansim::DataEnd::Page);
            uint8_t data[6] = {};
            ok = io_->ReadData(data, sizeof data, 0x0099);
        } else {
            ok = io_->ReserveUnit(2);
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(io_->lLastError, TL_ERR_SYSTEM) << c.what;
        EXPECT_EQ(Transcript(), c.expected) << c.what;
        // The next exchange must show no trace of the failure. The comparison above has emptied
        // the transcript, so the one below holds this command only.
        EXPECT_TRUE(io_->ReleaseUnit(0)) << c.what;
        EXPECT_EQ(Transcript(), (Lines{kPermissionOk, "OUT CTRL 40 04 0000 0000 e70042000000000000000000", kStatusGood}))
            << c.what;
    }
}

TEST_F(UsbExchange, ShortDataPhaseIsResynchronisedBeforeTheNextExchange)
{
    // With the status kept on the pipe, an exchange that followed without a resynchronisation would
    // read the earlier exchange's status as its own.
    scansim::Fault f = FaultOn(opcode::kReadData, scansim::FaultKind::ShortTransfer, scansim::FaultPhase::Data);
    // The device sends 3 of the 6 bytes, 00 42 11. The control ID is right, so the short length
    // alone makes the read fail.
    f.bytes = 3;
    sim_->addFault(f);
    sim_->queueReadData(0x0099, {0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, scansim::DataEnd::Page);
    uint8_t data[6] = {};
    EXPECT_FALSE(io_->ReadData(data, sizeof data, 0x0099));
    EXPECT_EQ(io_->lLastError, TL_ERR_SYSTEM);
    // The transcript below shows the clear-halt request and the draining read before this
    // command's permission request: the failed read cleans up after itself and does not leave that
    // to the next call.
    EXPECT_TRUE(io_->ReserveUnit(2));
    EXPECT_EQ(Transcript(), (Lines{
                                kPermissionOk,
                                "OUT CTRL 40 04 0000 0000 a80042009900000000000600",
                                "IN BULK 004211",
                                "OUT CTRL 02 01 0000 0081",
                                "IN BULK TIMEOUT",
                                kPermissionOk,
                                "OUT CTRL 40 04 0000 0000 e60042000000000000000002",
                                kStatusGood,
                            }));
}

TEST_F(UsbExchange, StalledDataPhaseIsClearedBeforeTheFailureIsReported)
{
    sim_->addFault(FaultOn(opcode::kReadData, scansim::FaultKind::Stall, scansim::FaultPhase::Data));
    sim_->queueReadData(0x0099, {0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, scansim::DataEnd::Page);
    uint8_t data[6] = {};
    EXPECT_FALSE(io_->ReadData(data, sizeof data, 0x0099));
    EXPECT_EQ(io_->lLastError, TL_ERR_SYSTEM);
    Lines lines = Transcript();
    // The indexes below need the lines to exist. The exact number is left open because only the
    // stall and the clearing right after it matter here.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "IN BULK STALL");
    EXPECT_EQ(lines[3], "OUT CTRL 02 01 0000 0081") << "the halt is cleared";
    EXPECT_TRUE(io_->ReserveUnit(2)) << "the pipe works again";
}

TEST_F(UsbExchange, PermissionCheckFollowsTheReleaseNumber)
{
    EXPECT_TRUE(io_->GetPermissionCheck());
    // Another caller holds the unit: the device answers with its control ID and status 2.
    const uint8_t reserve[12] = {0xE6, 0x00, 0x99};
    ASSERT_EQ(sim_->controlOut({0x40, 0x04, 0, 0}, reserve).result, scansim::Result::Ok);
    uint8_t status[3];
    // The status of this raw command must be taken off the pipe, or it would still be waiting
    // there for io_.
    ASSERT_EQ(sim_->bulkIn(status).count, 3u);
    sim_->clearTranscript();
    EXPECT_FALSE(io_->ReserveUnit(2));
    // The answer carries the holder's ID 0099h and not 0042h, yet it must be reported as busy and
    // not as a control ID mismatch, which would give TL_ERR_SYSTEM.
    EXPECT_EQ(io_->lLastError, TL_ERR_BUSY);
    EXPECT_EQ(Transcript(), (Lines{"IN CTRL c0 04 0000 0042 009902"})) << "nothing is sent to a device that is busy";

    platform::usb::DetachAll();
    auto plain = Attach(SupportedConfig("SN0002", 0x0100), "SN0002");
    auto io = Open();
    EXPECT_FALSE(io->GetPermissionCheck());
    plain->clearTranscript();
    uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(io->ReserveUnit(2));
    ASSERT_TRUE(io->MediaCheck(data, sizeof data, 2));
    // The search with position 0 can match only at the start of the line, so a result of 0 means
    // that the line is a permission request.
    for (const std::string& line : plain->transcriptLines())
        EXPECT_NE(line.rfind("IN CTRL c0 04", 0), 0u) << "no permission request to a device of release 0100h: " << line;
    // Two lines for the reserve (command, status) and three for the media check (command, data,
    // status). With permission requests there would be seven.
    EXPECT_EQ(plain->transcriptLines().size(), 5u);
}

TEST_F(UsbExchange, DataPhasesTooShortForTheControlIdAreRefused)
{
    // Typed data starts with the two-byte control ID, so one byte cannot hold it. Image data
    // carries no ID, so a single byte is a valid read.
    struct Case {
        const char* what;
        bool read;
        DataTypeCode type;
        bool refused;
    } cases[] = {
        {"a 1-byte read of typed data", true, 0x0099, true},
        {"a 1-byte send of typed data", false, 0x0098, true},
        {"a 1-byte read of image data has no control ID", true, kDataImage, false},
    };
    for (const Case& c : cases) {
        sim_->queueReadData(kDataImage, {0x5A, 0x5A}, scansim::DataEnd::Page);
        // A marker value: if a refused call had written a control ID into the buffer, it would be
        // gone.
        uint8_t data[1] = {0x77};
        const bool ok = c.read ? io_->ReadData(data, 1, c.type) : io_->SendData(data, 1, c.type);
        const Lines lines = Transcript();
        if (c.refused) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(io_->lLastError, TL_ERR_INVALID) << c.what;
            EXPECT_TRUE(lines.empty()) << c.what << ": nothing reaches the device";
            EXPECT_EQ(data[0], 0x77) << c.what << ": the buffer is left as it was";
        } else {
            EXPECT_TRUE(ok) << c.what;
            EXPECT_FALSE(lines.empty()) << c.what;
        }
    }
}

TEST_F(UsbExchange, ReadsAreChunkedOnlyOnSlowBuses)
{
    // With a chunk size of 204800, a read of 500000 bytes becomes 204800 + 204800 + 90400. The 3
    // that ends each list is the status read.
    constexpr uint32_t kLength = 500000;
    struct Case {
        const char* what;
        platform::usb::Speed speed;
        uint32_t busSpeed;
        std::vector<uint64_t> reads;
    } cases[] = {
        {"low speed", platform::usb::Speed::Low, 1, {204800, 204800, 90400, 3}},
        {"full speed", platform::usb::Speed::Full, 12, {204800, 204800, 90400, 3}},
        {"high speed: one read", platform::usb::Speed::High, 480, {kLength, 3}},
        {"super speed counts as high", platform::usb::Speed::Super, 480, {kLength, 3}},
    };
    int n = 0;
    for (const Case& c : cases) {
        platform::usb::DetachAll();
        const std::string name = "SPD" + std::to_string(++n);
        auto sim = Attach(SupportedConfig(name), name, c.speed);
        auto io = Open();
        EXPECT_EQ(io->GetBusSpeed(), c.busSpeed) << c.what;
        // The page is 1000 bytes longer than the read, so the requested length ends the transfer
        // and not the end of the data.
        std::vector<uint8_t> page(kLength + 1000);
        // The values wrap from 255 to 0, which gives a repeating pattern to compare with.
        std::iota(page.begin(), page.end(), uint8_t{0});
        sim->queueReadData(kDataImage, page, scansim::DataEnd::Page);
        sim->clearTranscript();
        std::vector<uint8_t> data(kLength);
        ASSERT_TRUE(io->ReadData(data.data(), kLength, kDataImage)) << c.what;
        // Image data has no control ID, so the first two bytes must match the page as well.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), page.begin())) << c.what;
        std::vector<uint64_t> reads;
        // Permission requests go over the control pipe and are left out, which leaves the data
        // chunks and the status read.
        for (const scansim::TranscriptRecord& r : sim->transcript())
            if (r.kind == scansim::PipeKind::Bulk && r.direction == scansim::Direction::In)
                reads.push_back(r.length);
        EXPECT_EQ(reads, c.reads) << c.what;
    }
}

}  // namespace
