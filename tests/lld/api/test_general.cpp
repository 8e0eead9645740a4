// The general tag operation through the export, over the USB transport and the software scanner:
// write tag 16404 in its three forms, the refusal of every tag not built, and the frame's results.
#include <array>
#include <cstring>

#include "lld/device/DeviceContext.h"
#include "lld/device/Imprinter.h"
#include "test_device_open_sim.h"

namespace {

using apitest::Commands;
using apitest::kCallerId;
using apitest::Lines;

// Each test opens a device with OpenOn, sends operations through the export and then compares the
// commands that the simulator recorded. Write covers the usual case; tests with a null pointer or
// another operation call the export themselves.
class General : public apitest::SimDriver {
protected:
    // The simulator has to be attached before the driver starts and opens the device. The
    // transcript is cleared last, so the tests see only the commands sent after the opening.
    int32_t OpenOn(const scansim::ScannerModel& model)
    {
        sim_ = Attach(apitest::SimConfig("APISIM01", model));
        StartDriver();
        const int32_t handle = Open();
        sim_->clearTranscript();
        return handle;
    }

    // The export takes a pointer to the handle. The handle comes in by value, so the pointer is to
    // a local copy and the caller's own stays as it is.
    int32_t Write(int32_t handle, uint32_t tag, uint32_t dataType, uint32_t count, void* data)
    {
        return TLGeneralOperation(kCallerId, &handle, TL_GENERAL_WRITE, tag, dataType, count, data);
    }

    // Replaced by each OpenOn. A test that opens in a loop must first end the driver and detach
    // the old simulator, as the loops below do at the end of a pass.
    std::shared_ptr<scansim::ScanSim> sim_;
};

TEST_F(General, FullReinitialisationOfAStartedDevice)
{
    const int32_t handle = OpenOn(apitest::OpenModel());
    DeviceContext* device = Context(handle);
    // Fills one table with 44h so that its rebuilding can be seen: byte 5 is 44h now and must be 5
    // afterwards.
    std::memset(device->GammaTable(2, 1), 0x44, device->GammaTableSize());
    Imprinter* before = device->pImprinter.get();
    ASSERT_NE(before, nullptr);

    // Byte 0 picks the form of the reset: 0 is the full one. The count of 8 with data type 6 makes
    // up the eight bytes this form needs.
    uint8_t data[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    ASSERT_EQ(Write(handle, 16404, 6, 8, data), 0);
    // The order matters here: first the old imprinter is released, then the start-up sequence
    // runs, and the block goes out last, when everything before it has succeeded.
    Lines expected = {apitest::kPrintModeOff};  // the old imprinter goes, printing off
    expected.insert(expected.end(), apitest::kStartUp.begin(), apitest::kStartUp.end());
    expected.push_back(apitest::kReinitialize);
    EXPECT_EQ(Commands(*sim_), expected);
    EXPECT_EQ(sim_->softResets().last, (std::array<uint8_t, 8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}))
        << "bytes 4-11 are the caller's eight bytes";
    ASSERT_NE(device->pImprinter, nullptr);
    EXPECT_EQ(device->GammaTable(2, 1)[5], 5) << "the gamma tables are identity again";
    // The operation must give the I/O lock back at its end, or the next command to this device
    // would find it held.
    EXPECT_FALSE(device->pIoObject->IoLockHeld());
}

TEST_F(General, TheBlockAsItCrossesThePipe)
{
    const int32_t handle = OpenOn(apitest::OpenModel());
    uint8_t data[8] = {0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    ASSERT_EQ(Write(handle, 16404, 6, 8, data), 0);
    // The data phase right after the 00FFh command block: control ID, 1, 12, the caller's bytes.
    const std::vector<std::string> lines = sim_->transcriptLines();
    bool found = false;
    // Written as i + 1 < size, since size - 1 would wrap to a huge number for an empty transcript.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // The command block is the last 24 characters of its line, two hex digits for each of 12
        // bytes. The length is tested first, because substr would otherwise start from a wrapped
        // position and throw.
        if (lines[i].size() >= 24 && lines[i].substr(lines[i].size() - 24) == apitest::kReinitialize) {
            for (size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].rfind("OUT BULK ", 0) == 0) {
                    // Read in bytes this is 00 42, 01, 0c and the caller's eight: 2 + 1 + 1 + 8 =
                    // 12, the value of the fourth byte.
                    EXPECT_EQ(lines[j], "OUT BULK 0042010c00a1a2a3a4a5a6a7");
                    found = true;
                    break;
                }
            }
            break;
        }
    }
    // Without this check the test would pass when the command or its data phase is missing from
    // the transcript.
    EXPECT_TRUE(found);
}

TEST_F(General, QuickReinitialiseNeedsItsAbility)
{
    struct Case {
        const char* what;
        bool ability;
        int32_t expected;
        Lines commands;
    } cases[] = {
        {"with inquiry byte 120 bit 0: the block alone", true, 0, {apitest::kReinitialize}},
        {"without it: not supported, nothing sent", false, -2005, {}},
    };
    for (const Case& c : cases) {
        scansim::ScannerModel model = apitest::OpenModel();
        model.abilities.set(scansim::ability::kQuickReset, c.ability);
        const int32_t handle = OpenOn(model);
        // Byte 0 = 1 asks for the quick form, which sends the block without a new start-up and
        // needs the device's ability bit.
        uint8_t data[8] = {0x01, 0x09, 0, 0, 0, 0, 0, 0x0F};
        EXPECT_EQ(Write(handle, 16404, 6, 8, data), c.expected) << c.what;
        EXPECT_EQ(Commands(*sim_), c.commands) << c.what;
        if (c.ability) {
            EXPECT_EQ(sim_->softResets().last, (std::array<uint8_t, 8>{0x01, 0x09, 0, 0, 0, 0, 0, 0x0F})) << c.what;
        }
        EXPECT_NE(Context(handle)->pImprinter, nullptr) << c.what << ": no re-initialisation";
        // The next pass attaches another simulator under the same name, so the driver is ended and
        // the present one detached first.
        TLTerminateDriver(0);
        platform::usb::DetachAll();
    }
}

TEST_F(General, WritesThatSendNothing)
{
    const int32_t handle = OpenOn(apitest::OpenModel());
    // Every row must leave the transcript empty, the accepted ones too. For tag 16404 a byte 0 of
    // 5 or 255 succeeds without a command, and a single byte of data is then enough, while byte 0
    // = 0 is refused with fewer than eight.
    struct Case {
        const char* what;
        uint32_t tag;
        uint32_t dataType;
        uint32_t count;
        uint8_t first;
        int32_t expected;
    } cases[] = {
        {"16404 with byte 0 = 5 succeeds and sends nothing", 16404, 6, 8, 5, 0},
        {"16404 with byte 0 = 255", 16404, 2, 1, 255, 0},
        {"data type 1 has size 0", 16404, 1, 8, 0, -2005},
        {"a full re-initialisation needs eight bytes", 16404, 6, 4, 0, -2005},
        {"count 0", 16404, 6, 0, 0, -2005},
        {"a tag not built yet is refused, never done", 16402, 6, 4, 0, -2005},
        {"another unbuilt tag", 16395, 4, 4, 0, -2005},
        {"a tag outside the table is refused while the table is not built", 1, 6, 1, 0, -2005},
    };
    for (const Case& c : cases) {
        // The bytes after the first are set to 0 by the initialiser, so byte 0 is the only one
        // that differs between the rows.
        uint8_t data[16] = {c.first};
        EXPECT_EQ(Write(handle, c.tag, c.dataType, c.count, data), c.expected) << c.what;
        EXPECT_TRUE(Commands(*sim_).empty()) << c.what;
    }
    int32_t h = handle;
    EXPECT_EQ(TLGeneralOperation(kCallerId, &h, TL_GENERAL_WRITE, 16404, 6, 8, nullptr), -2005) << "no data";
    EXPECT_TRUE(Commands(*sim_).empty());
}

TEST_F(General, ReadsAndOtherOperations)
{
    const int32_t handle = OpenOn(apitest::OpenModel());
    DeviceContext* device = Context(handle);
    int32_t h = handle;
    uint8_t data[8] = {};
    EXPECT_EQ(TLGeneralOperation(kCallerId, &h, TL_GENERAL_READ, 1, 3, 1, data), -2005) << "reads are not built yet";

    // With both errors cleared, the failure has no stored code to report and falls back to -2999.
    // Setting the I/O error next shows that a stored code is passed on.
    device->lLastIoError = 0;
    device->lLastMessageError = 0;
    EXPECT_EQ(TLGeneralOperation(kCallerId, &h, 3, 16404, 6, 8, data), -2999)
        << "operation 3 fails with the device's last error, never 0";
    device->lLastIoError = -2009;
    EXPECT_EQ(TLGeneralOperation(kCallerId, &h, 3, 16404, 6, 8, data), -2009);
    EXPECT_EQ(TLGeneralOperation(kCallerId, &h, 0x103, 16404, 6, 8, data), -2009)
        << "only the low byte of the operation counts: 103h is 3";
    EXPECT_TRUE(Commands(*sim_).empty());

    // A handle that belongs to no device and a null handle pointer have different results, -2019
    // and -2005.
    int32_t unknown = 40;
    EXPECT_EQ(TLGeneralOperation(kCallerId, &unknown, TL_GENERAL_WRITE, 16404, 6, 8, data), -2019);
    EXPECT_EQ(TLGeneralOperation(kCallerId, nullptr, TL_GENERAL_WRITE, 16404, 6, 8, data), -2005);
}

TEST_F(General, TheFirstFailingStepEndsTheReinitialisation)
{
    struct Case {
        const char* what;
        uint8_t opcode;
        std::optional<uint16_t> type;
        Lines commands;
    } cases[] = {
        {"the inquiry fails: no start-up, no block",
         0xE2,
         std::nullopt,
         {apitest::kPrintModeOff, apitest::kInquiryHeader, apitest::kRequestSense}},
        {"the imprinter information fails: the new imprinter goes again, no block",
         0xA8,
         0x0201,
         {apitest::kPrintModeOff, apitest::kInquiryHeader, apitest::kInquiryPage, apitest::kNVMHeader,
          apitest::kNVMFormat1, apitest::kImprinterStatus, apitest::kImprinterStatus, apitest::kImprinterInfo,
          apitest::kRequestSense, apitest::kPrintModeOff}},
    };
    for (const Case& c : cases) {
        const int32_t handle = OpenOn(apitest::OpenModel());
        // Added only after the opening, which must succeed; the fault is then met by the
        // re-initialisation.
        scansim::Fault fault;
        fault.opcode = c.opcode;
        fault.dataType = c.type;
        // A check condition makes the driver ask for the sense data, so both expected lists have a
        // request sense right after the refused command.
        fault.kind = scansim::FaultKind::CheckCondition;
        fault.sense = scansim::sense::of(2, 0, 0);
        sim_->addFault(fault);
        uint8_t data[8] = {};
        EXPECT_EQ(Write(handle, 16404, 6, 8, data), -2009) << c.what;
        EXPECT_EQ(Commands(*sim_), c.commands) << c.what;
        EXPECT_EQ(sim_->softResets().count, 0u) << c.what;
        // The old imprinter goes in the first step, before the command that fails. In the second
        // case a new one has already been made and is removed again, hence the second print-off
        // command in its list.
        EXPECT_EQ(Context(handle)->pImprinter, nullptr) << c.what << ": the device is left without its imprinter";
        TLTerminateDriver(0);
        platform::usb::DetachAll();
    }
}

TEST_F(General, ALockHeldElsewhereStopsTheRelease)
{
    const int32_t handle = OpenOn(apitest::OpenModel());
    DeviceContext* device = Context(handle);
    // Releasing the old imprinter needs this lock. While it is held here, the write must give up
    // with -2000 before its first command, and the imprinter stays in place.
    IoLockHold other = device->pIoObject->IoLockStart();
    ASSERT_TRUE(other.Held());
    uint8_t data[8] = {};
    EXPECT_EQ(Write(handle, 16404, 6, 8, data), -2000);
    EXPECT_NE(device->pImprinter, nullptr);
    EXPECT_TRUE(other.Held()) << "the other hold is not ended";
    other.Release();
    EXPECT_TRUE(Commands(*sim_).empty());
}

}  // namespace
