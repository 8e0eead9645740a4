// The device start-up against the software scanner: the command blocks in their order, byte for byte,
// what the start-up keeps (inquiry, ASIC flag, NVM block, gamma tables, imprinter), and how it fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lld/device/CQM870.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceStartup.h"
#include "lld/device/Imprinter.h"
#include "SimTransport.h"
#include "sim/ScannerModel.h"
#include "test_scanner_model.h"
#include "tests/support/TempRoot.h"

namespace {

using devtest::SimRecord;
using devtest::SimTransport;
using devtest::TestScanner;
using Lines = std::vector<std::string>;

// The command blocks of the start-up, written out from the command tables (control ID 0042h).
const std::string kInquiryHeader = "e20042000000000000000500";
// The transfer length sits in bytes 9 and 10, high byte first. 265 is 0109h, yet the inquiry block
// carries just 09h and leaves byte 9 at 0, unlike kNVMFormat2, which carries 01 05.
const std::string kInquiryPage = "e20042000000000000000900";  // 265 bytes: the low byte 09h
// Bytes 1 and 2 hold the control ID, bytes 3 and 4 the data type: 0069h here, 0200h to 0203h for
// the imprinter blocks below. FailuresCarryTheirCode picks its faults by the same numbers.
const std::string kNVMHeader = "a80042006900000000000500";
const std::string kNVMFormat1 = "a80042006900000000008400";   // 132 bytes
const std::string kNVMFormat2 = "a80042006900000000010500";   // 261 bytes
const std::string kImprinterStatus = "a80042020000000000004700";  // 71 bytes
const std::string kImprinterInfo = "a80042020100000000004a00";    // 74 bytes
const std::string kPrintModeOff = "aa0042020300000000000800";

// A model that announces only the abilities given.
scansim::ScannerModel ModelWith(std::initializer_list<scansim::Ability> abilities)
{
    scansim::ScannerModel model;
    // A default model may announce abilities of its own. Clearing the set first leaves just those
    // in the list, so the expected command lists hold.
    model.abilities = scansim::AbilitySet{};
    for (scansim::Ability a : abilities)
        model.abilities.set(a);
    return model;
}

// Fixture that runs the start-up over a simulated scanner. A test calls Make, may then change sim_
// (faults, pages), runs the start-up, and reads the result from the context and from Commands().
class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both settings are global to the driver, so TearDown puts them back for later tests. The
        // control ID must be 0042h because the expected blocks above contain it.
        SetDriverControlId(0x0042);
        // A test that meets a held lock has to wait this timeout out, so it is kept short.
        SetIoLockTimeoutMs(150);
    }
    void TearDown() override
    {
        // The context owns a transport that was built on a reference to *sim_, so it must be gone
        // before the simulator is.
        context_.reset();
        sim_.reset();
        SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
        SetDriverControlId(0);
    }

    // A device context over a simulated device of the model, with the scanner object given.
    DeviceContext& Make(const scansim::ScannerModel& model, std::unique_ptr<CScanner> scanner = nullptr, int nvmFormat = 1)
    {
        scansim::Config config;
        // The same two IDs appear in the device record below, both in its path and as numbers;
        // change them together.
        config.vendorId = 0x1A2B;
        config.productId = 0x3C4D;
        config.nvmFormat = nvmFormat;
        config.model = model;
        // The old device's objects talk to the old scanner: they go first.
        context_.reset();
        sim_ = std::make_unique<scansim::ScanSim>(config);
        context_ = std::make_unique<DeviceContext>();
        auto io = std::make_unique<SimTransport>(*sim_);
        DeviceRecord record = SimRecord("\\\\?\\usb#vid_1a2b&pid_3c4d#S1#{x}", 0x1A2B, 0x3C4D, "S1");
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(io->InitializeDevice(record));
        context_->pIoObject = std::move(io);
        // Without a scanner from the caller the context gets a CQM870. A scanner that was passed
        // in is moved, so ownership goes to the context.
        context_->pScanner = scanner ? std::move(scanner) : std::make_unique<CQM870>();
        // Traffic from opening the device is dropped here, so Commands() begins with the first
        // block of the start-up.
        sim_->clearTranscript();
        // The reference is good until the next Make or TearDown, both of which destroy the
        // context.
        return *context_;
    }

    // The command blocks that reached the device, as hex.
    Lines Commands() const
    {
        Lines blocks;
        // Only transcript lines with this prefix count as command blocks. The last 24 characters
        // of such a line are the 12 bytes of the block in hex.
        const std::string prefix = "OUT CTRL 40 04 ";
        for (const std::string& line : sim_->transcriptLines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                blocks.push_back(line.substr(line.size() - 24));
        return blocks;
    }

    testsupport::TempRoot root_;
    // Declared before context_, because members are destroyed in reverse order and the context has
    // to go first.
    std::unique_ptr<scansim::ScanSim> sim_;
    std::unique_ptr<DeviceContext> context_;
};

TEST_F(StartUp, CommandBlocksInTheirOrder)
{
    struct Case {
        const char* what;
        scansim::ScannerModel model;
        int nvmFormat;
        Lines expected;
    } cases[] = {
        {"inquiry only", ModelWith({}), 1, {kInquiryHeader, kInquiryPage}},
        {"with the NVM record, format 1",
         ModelWith({scansim::ability::kReadNvmRecord}),
         1,
         {kInquiryHeader, kInquiryPage, kNVMHeader, kNVMFormat1}},
        {"with the NVM record, format 2",
         ModelWith({scansim::ability::kReadNvmRecord}),
         2,
         {kInquiryHeader, kInquiryPage, kNVMHeader, kNVMFormat2}},
        {"with an imprinter: status twice, then its information",
         ModelWith({scansim::ability::kReadNvmRecord, scansim::ability::kImprinter}),
         1,
         {kInquiryHeader, kInquiryPage, kNVMHeader, kNVMFormat1, kImprinterStatus, kImprinterStatus, kImprinterInfo}},
    };
    for (Case& c : cases) {
        // A new simulator and context for each case, so no command or error code carries over from
        // the case before.
        DeviceContext& device = Make(c.model, nullptr, c.nvmFormat);
        EXPECT_TRUE(DeviceStartUp(device)) << c.what;
        EXPECT_EQ(device.lLastIoError.load(), 0) << c.what;
        EXPECT_EQ(Commands(), c.expected) << c.what;
        EXPECT_FALSE(device.pIoObject->IoLockHeld()) << c.what << ": the lock is released";
    }
}

TEST_F(StartUp, KeepsTheInquiryAndTheNVMBlock)
{
    scansim::ScannerModel model = ModelWith({scansim::ability::kReadNvmRecord});
    // Format 2 is chosen here so that the longer, 261-byte block is the one stored and read back
    // through NVMBlock2().
    DeviceContext& device = Make(model, nullptr, 2);
    ASSERT_TRUE(DeviceStartUp(device));
    const CScanner& scanner = *device.pScanner;
    EXPECT_EQ(scanner.InquiryLength(), 265u);
    EXPECT_EQ(scanner.InquiryBE16(16), 300) << "the model's base resolution";
    EXPECT_EQ(scanner.InquiryByte(70), 8) << "the model's lineart bound";
    EXPECT_EQ(scanner.GetNVMFormat(), 2);
    EXPECT_EQ(scanner.NVMBlock2()[2], 200) << "the record in host order: version 200";
}

TEST_F(StartUp, GammaTablesAreIdentity)
{
    struct Case {
        const char* what;
        bool wide;
        uint32_t tableSize;
    } cases[] = {{"8-bit tables", false, 256}, {"16-bit tables: 0 to 255 twice", true, 512}};
    for (const Case& c : cases) {
        scansim::ScannerModel model;
        model.wideGamma = c.wide;
        DeviceContext& device = Make(model);
        // Stale contents on purpose: 7 bytes of EEh and a head size of 99 would fail the checks
        // below if the start-up did not replace them.
        device.GammaTables.assign(7, 0xEE);
        device.dwGammaHeadSize = 99;
        ASSERT_TRUE(DeviceStartUp(device)) << c.what;
        EXPECT_EQ(device.GammaTableSize(), c.tableSize) << c.what;
        // Two heads with four filters each make 8 tables: 2048 bytes for 8-bit tables, 4096 for
        // 16-bit ones.
        EXPECT_EQ(device.GammaTables.size(), 8u * c.tableSize) << c.what;
        // Heads count from 1 and filters from 0, as the null checks after the loop confirm at the
        // edges.
        for (uint32_t head = 1; head <= 2; ++head) {
            for (uint32_t filter = 0; filter < 4; ++filter) {
                const uint8_t* table = device.GammaTable(head, filter);
                ASSERT_NE(table, nullptr) << c.what;
                // In a 512-byte table byte 255 is 255, byte 256 starts again at 0, and byte 511 is
                // 255.
                for (uint32_t i = 0; i < c.tableSize; ++i)
                    ASSERT_EQ(table[i], i % 256) << c.what << " head " << head << " filter " << filter << " byte " << i;
            }
        }
        EXPECT_EQ(device.GammaTable(0, 0), nullptr) << "head 0 is no table";
        EXPECT_EQ(device.GammaTable(3, 0), nullptr);
        EXPECT_EQ(device.GammaTable(1, 4), nullptr);
        // Table index is (head - 1) * 4 + filter, so head 2 filter 3 is table 7, at byte 1792 when
        // a table has 256 bytes.
        EXPECT_EQ(device.GammaTable(2, 3), device.GammaTable(1, 0) + 7 * c.tableSize) << "head 2 follows head 1";
    }
}

TEST_F(StartUp, ASICFlagFromTheHardwareProcessingBytes)
{
    struct Case {
        const char* what;
        // An initializer_list does not own its elements. They live as long as the cases array
        // because it is initialized in place; a Case copied somewhere longer-lived would dangle.
        std::initializer_list<scansim::Ability> bits;
        bool expected;
    } cases[] = {
        {"none", {}, false},
        {"byte 98", {scansim::abilityBit(98, 0)}, true},
        {"byte 99", {scansim::abilityBit(99, 7)}, true},
        {"byte 100", {scansim::abilityBit(100, 3)}, true},
        {"byte 101 of 3 is not enough", {scansim::abilityBit(101, 0), scansim::abilityBit(101, 1)}, false},
        {"byte 101 above 3", {scansim::abilityBit(101, 2)}, true},
    };
    for (const Case& c : cases) {
        DeviceContext& device = Make(ModelWith(c.bits));
        // Preset to the opposite of the expected value, so a start-up that left the flag alone
        // would fail in the false cases as well as the true ones.
        device.blImageProcessOnDevice = !c.expected;
        ASSERT_TRUE(DeviceStartUp(device)) << c.what;
        EXPECT_EQ(device.blImageProcessOnDevice, c.expected) << c.what;
    }
}

TEST_F(StartUp, ImprinterObject)
{
    struct Case {
        const char* what;
        bool announced;
        bool present;
        bool headPresent;
        bool made;
        uint8_t status;
        uint8_t head;
        // Two blocks are the inquiry. A present imprinter adds two status reads and the
        // information read, giving 5; an absent one stops after the first status read, giving 3.
        size_t commands;
    } cases[] = {
        {"not announced: no object", false, true, true, false, 0, 0, 2},
        {"present with its head", true, true, true, true, 1, 1, 5},
        {"present without a head", true, true, false, true, 1, 0, 5},
        {"announced but absent: no head read, no information", true, false, false, true, 0, 0, 3},
    };
    for (const Case& c : cases) {
        scansim::ScannerModel model = ModelWith({});
        if (c.announced)
            model.abilities.set(scansim::ability::kImprinter);
        // Set even when the ability is not announced: the first case has an imprinter in the model
        // and still expects no object, so the announced bit decides.
        model.imprinter.present = c.present;
        model.imprinter.headPresent = c.headPresent;
        DeviceContext& device = Make(model);
        ASSERT_TRUE(DeviceStartUp(device)) << c.what;
        // Fatal, because the checks below dereference the pointer when c.made is true.
        ASSERT_EQ(device.pImprinter != nullptr, c.made) << c.what;
        EXPECT_EQ(Commands().size(), c.commands) << c.what;
        if (c.made) {
            EXPECT_EQ(device.pImprinter->byImprinterStatus, c.status) << c.what;
            EXPECT_EQ(device.pImprinter->byHeadStatus, c.head) << c.what;
            // The imprinter works over the transport the context owns, so it must not be used
            // after pIoObject is gone.
            EXPECT_EQ(device.pImprinter->GetIoObject(), device.pIoObject.get());
        }
    }
}

TEST_F(StartUp, ImprinterInformationIsKept)
{
    scansim::ScannerModel model = ModelWith({scansim::ability::kImprinter});
    // 0100h is 256, and the size expected below is 7 more than that, 263.
    model.imprinter.nvmLength = 0x0100;
    DeviceContext& device = Make(model);
    ASSERT_TRUE(DeviceStartUp(device));
    ASSERT_TRUE(device.pImprinter);
    uint32_t size = 0;
    EXPECT_TRUE(device.pImprinter->GetNVMBlockSize(&size));
    EXPECT_EQ(size, 263u);
}

// Builds a check condition for one opcode. The type narrows it to one data type, and nullopt is
// used for the inquiry, which has none. The skip count lets that many matching commands pass
// first: 1 spares the first imprinter status read and fails the second, the head read.
scansim::Fault CheckOn(uint8_t op, std::optional<uint16_t> type, scansim::Sense sense, uint32_t skip = 0)
{
    scansim::Fault f;
    f.opcode = op;
    f.dataType = type;
    f.kind = scansim::FaultKind::CheckCondition;
    f.sense = sense;
    f.skip = skip;
    return f;
}

TEST_F(StartUp, FailuresCarryTheirCode)
{
    // Sense key 2 is "not ready" in SCSI.
    const scansim::Sense notReady = scansim::sense::of(2, 0, 0);
    struct Case {
        const char* what;
        std::initializer_list<scansim::Ability> abilities;
        std::optional<scansim::Fault> fault;
        int32_t expected;
        bool imprinterKept;
    } cases[] = {
        {"inquiry fails", {}, CheckOn(0xE2, std::nullopt, notReady), -2009, false},
        {"the NVM read fails", {scansim::ability::kReadNvmRecord}, CheckOn(0xA8, 0x0069, notReady), -2009, false},
        {"the imprinter status fails", {scansim::ability::kImprinter}, CheckOn(0xA8, 0x0200, notReady), -2009, false},
        {"the imprinter head read fails",
         {scansim::ability::kImprinter},
         CheckOn(0xA8, 0x0200, notReady, 1),
         -2009,
         false},
        {"the imprinter information fails",
         {scansim::ability::kImprinter},
         CheckOn(0xA8, 0x0201, notReady),
         -2009,
         false},
    };
    for (const Case& c : cases) {
        // Make replaces sim_, so the fault has to be added after it.
        DeviceContext& device = Make(ModelWith(c.abilities));
        if (c.fault)
            sim_->addFault(*c.fault);
        EXPECT_FALSE(DeviceStartUp(device)) << c.what;
        EXPECT_EQ(device.lLastIoError.load(), c.expected) << c.what;
        // In the last two cases the first status read has already succeeded when the failure
        // comes, and still no imprinter object may remain.
        EXPECT_EQ(device.pImprinter != nullptr, c.imprinterKept) << c.what << ": a failed run keeps no imprinter";
        EXPECT_FALSE(device.pIoObject->IoLockHeld()) << c.what << ": the lock is released on failure too";
    }
}

TEST_F(StartUp, InquiryIsTriedTwiceWithCapability41)
{
    struct Case {
        const char* what;
        // Move-only, so each case can hand its scanner to Make just once.
        std::unique_ptr<CScanner> scanner;
        bool ok;
        size_t inquiries;
    };
    Case cases[2] = {{"CQM870 tries once", std::make_unique<CQM870>(), false, 1},
                     {"capability 41 tries again", std::make_unique<TestScanner>(std::initializer_list<uint8_t>{41}), true, 3}};
    for (Case& c : cases) {
        DeviceContext& device = Make(ModelWith({}), std::move(c.scanner));
        // Fails the first inquiry block, the header read. The second case can succeed only because
        // the fault does not hit the repeat.
        sim_->addFault(CheckOn(0xE2, std::nullopt, scansim::sense::of(2, 0, 0)));
        EXPECT_EQ(DeviceStartUp(device), c.ok) << c.what;
        size_t inquiries = 0;
        for (const std::string& block : Commands())
            inquiries += block.compare(0, 2, "e2") == 0;
        // With capability 41 the three blocks are the failed header read, the header read again
        // and the page read. Without it the failed header read is the only one.
        EXPECT_EQ(inquiries, c.inquiries) << c.what;
    }
}

TEST_F(StartUp, AnInquiryOfAnotherVersionIsADeviceError)
{
    DeviceContext& device = Make(ModelWith({}));
    // Built from the same model the device has, so the version in byte 2 is the one difference
    // from a page the start-up accepts.
    std::vector<uint8_t> page = scansim::buildInquiryPage(ModelWith({}));
    page[2] = 3;
    sim_->setInquiryPage(0, page);
    EXPECT_FALSE(DeviceStartUp(device));
    EXPECT_EQ(device.lLastIoError.load(), -2999) << "never 0: a refused inquiry must not look like success";
    EXPECT_TRUE(device.GammaTables.empty()) << "the start-up stopped at the inquiry";
}

TEST_F(StartUp, ShortInquiryPagesAreReadAsFarAsTheyGo)
{
    DeviceContext& device = Make(ModelWith({}));
    std::vector<uint8_t> page = scansim::buildInquiryPage(ModelWith({}));
    page.resize(100);
    // Bytes 3 and 4 are the length field, high byte first. It must agree with the shortened page,
    // as the start-up asks for the header first and then for the page.
    page[3] = 0;
    page[4] = 100;
    sim_->setInquiryPage(0, page);
    ASSERT_TRUE(DeviceStartUp(device));
    EXPECT_EQ(device.pScanner->InquiryLength(), 100u);
    // Byte 120 lies past the 100 bytes sent.
    EXPECT_EQ(device.pScanner->InquiryByte(120), 0) << "bytes the device did not send read 0";
    EXPECT_EQ(device.GammaTableSize(), 256u);
}

TEST_F(StartUp, ALockHeldElsewhereIsALockError)
{
    DeviceContext& device = Make(ModelWith({}));
    // Taken on the same thread that then runs the start-up, so the lock must refuse a second hold
    // even from its own thread. It lasts until the end of the test.
    IoLockHold other = device.pIoObject->IoLockStart();
    ASSERT_TRUE(other.Held());
    EXPECT_FALSE(DeviceStartUp(device));
    EXPECT_EQ(device.lLastIoError.load(), -2000);
    // The lock comes before any traffic, so a refused start-up leaves the device untouched.
    EXPECT_TRUE(Commands().empty());
    // Releasing needs the lock too, since it may have to send the print-off command.
    EXPECT_FALSE(ReleaseDeviceResources(device));
    EXPECT_EQ(device.lLastIoError.load(), -2000);
    EXPECT_TRUE(other.Held()) << "the other hold is not ended";
}

TEST_F(StartUp, ReleaseEndsTheImprinterWithPrintingOff)
{
    DeviceContext& device = Make(ModelWith({scansim::ability::kImprinter}));
    ASSERT_TRUE(DeviceStartUp(device));
    ASSERT_TRUE(device.pImprinter);
    // Drops the start-up's own blocks, so the comparison below sees just what the release sends.
    sim_->clearTranscript();
    EXPECT_TRUE(ReleaseDeviceResources(device));
    EXPECT_EQ(device.pImprinter, nullptr);
    EXPECT_EQ(Commands(), (Lines{kPrintModeOff}));
    EXPECT_FALSE(device.GammaTables.empty()) << "the gamma area stays";
    EXPECT_FALSE(device.pIoObject->IoLockHeld());
}

}  // namespace
