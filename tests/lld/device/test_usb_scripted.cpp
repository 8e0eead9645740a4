// The USB transport over a scripted backend: an empty bulk read ends the exchange, the time-outs that
// each I/O time-out sets, and the bounds on finding a device again.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "test_usb_fake.h"
#include "test_usb_support.h"
#include "TestSupport.h"

namespace {

using usbtest::FakeBackend;
using usbtest::FakePath;
using usbtest::FakeScript;
using Status = platform::usb::Status;

// Runs the transport against a backend whose answers and failures are laid down in a FakeScript. A
// test fills in the script, calls the transport and then reads the counters and time-outs that the
// backend has recorded in the same script. Most tests start from OpenFake, which opens the device
// and resets the records, so a failure meant for the call under test is scripted after it. The
// search test opens the device itself, because the opening is what it examines.
const std::vector<uint8_t> kGoodStatus{0x00, 0x42, 0x00};

class UsbScripted : public usbtest::UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        script_.paths = {FakePath("FAKE1")};
    }

    // A transport opened on the scripted device; the counts start after the opening.
    std::unique_ptr<CUsbIO> OpenFake()
    {
        DeviceRecord record{};
        SetFieldText(record.szDevicePath, script_.paths.front());
        IoObject::GetLockName(script_.paths.front().c_str(), record.szLockName);
        record.lInterfaceType = kInterfaceUsb;
        SetRecordUsbIds(record, kSupportedVendorId, kSupportedProductId, 0x0100);
        auto io = std::make_unique<CUsbIO>(backend_);
        EXPECT_TRUE(io->InitializeDevice(record));
        // The opening uses the backend too, so its traffic is taken out of the counts.
        // bulkInResets is not cleared here, so an expected value for it includes whatever the
        // opening did.
        script_.enumerations = script_.opens = script_.bulkReadCalls = script_.probes = 0;
        script_.timeouts.clear();
        return io;
    }

    FakeScript script_;
    // Declared after script_, because it is constructed from it and works on that same object:
    // changes made to the script after construction take effect.
    FakeBackend backend_{script_};
};

TEST_F(UsbScripted, BulkReadWithoutBytesEndsTheExchangeAsATransferFailure)
{
    test_support::Watchdog watchdog(std::chrono::seconds(30), "empty bulk read");
    auto io = OpenFake();
    // The status is Ok although no byte arrives. A loop that checked the status alone would wait
    // for the 6 bytes without end, which is what the watchdog guards against.
    script_.bulkReads = {{Status::Ok, {}}};
    uint8_t data[6] = {};
    EXPECT_FALSE(io->ReadData(data, sizeof data, 0x0099));
    EXPECT_EQ(io->lLastError, TL_ERR_SYSTEM);
    EXPECT_EQ(script_.bulkInResets, 1) << "the pipe is resynchronised";
    EXPECT_EQ(script_.bulkReadCalls, 2) << "one data read and one drain read, no loop";
    EXPECT_EQ(script_.probes, 1) << "a transfer failure runs the liveness probe";
}

TEST_F(UsbScripted, IoTimeoutsMapAsTheRuleSays)
{
    struct Case {
        const char* what;
        int32_t ioTimeout;
        // 0 seconds stands for no time limit, which is why -1 maps to 0 and 0 does not.
        uint32_t seconds;
    } cases[] = {
        {"0 is the default of 30 s", 0, 30},
        {"-1 is no time-out", -1, 0},
        {"a positive value is taken as it is", 7, 7},
        {"other negative values fall back to the default", -5, 30},
    };
    auto io = OpenFake();
    for (const Case& c : cases) {
        // The mapping is checked by itself first, then through a real exchange, which shows that
        // the value given to SetIOTimeout reaches the backend.
        const platform::usb::Timeouts t = CUsbIO::IoTimeouts(c.ioTimeout);
        EXPECT_EQ(t.readSeconds, c.seconds) << c.what;
        EXPECT_EQ(t.writeSeconds, c.seconds) << c.what;
        EXPECT_EQ(t.eventSeconds, c.seconds) << c.what;

        io->SetIOTimeout(c.ioTimeout);
        script_.timeouts.clear();
        script_.bulkReads = {{Status::Ok, kGoodStatus}};
        ASSERT_TRUE(io->ReserveUnit(2)) << c.what;
        ASSERT_EQ(script_.timeouts.size(), 1u) << c.what;
        EXPECT_EQ(script_.timeouts[0].readSeconds, c.seconds) << c.what;
        EXPECT_EQ(script_.timeouts[0].writeSeconds, c.seconds) << c.what;
        EXPECT_EQ(script_.timeouts[0].eventSeconds, c.seconds) << c.what;
    }
}

TEST_F(UsbScripted, RawTransfersSetTheGivenTimeout)
{
    struct Case {
        int32_t timeout;
        // Raw transfers do not follow the rule of IoTimeouts: here 0 means no time limit, not the
        // default of 30 s.
        uint32_t seconds;
    } cases[] = {{5, 5}, {0, 0}, {-1, 0}};
    auto io = OpenFake();
    for (const Case& c : cases) {
        script_.timeouts.clear();
        uint8_t data[4] = {1, 2, 3, 4};
        uint32_t returned = 0;
        ASSERT_TRUE(io->DoIoPass(kIoPassBulkOut, data, sizeof data, &returned, c.timeout));
        EXPECT_EQ(returned, 4u);
        ASSERT_EQ(script_.timeouts.size(), 1u);
        EXPECT_EQ(script_.timeouts[0].readSeconds, c.seconds) << c.timeout;
    }
    uint32_t returned = 0;
    EXPECT_FALSE(io->DoIoPass(9, nullptr, 0, &returned, 1)) << "an unknown operation";
    EXPECT_EQ(io->lLastError, TL_ERR_SYSTEM);
}

// Every exchange hands the backend the object's close flag, so that a transfer without a time-out
// ends once the device is closed.
TEST_F(UsbScripted, ExchangesCarryTheCloseFlagThatTerminateSets)
{
    auto io = OpenFake();
    // No time limit is written as -1 for commands and as 0 for the raw transfer below; both have
    // to carry the flag.
    io->SetIOTimeout(-1);
    script_.bulkReads = {{Status::Ok, kGoodStatus}};
    ASSERT_TRUE(io->ReserveUnit(2));
    uint8_t data[4] = {1, 2, 3, 4};
    uint32_t returned = 0;
    ASSERT_TRUE(io->DoIoPass(kIoPassBulkOut, data, sizeof data, &returned, 0));
    ASSERT_EQ(script_.timeouts.size(), 2u);
    // This points into the transport, so it may be read only while io exists. Comparing addresses
    // shows that both transfers watch one flag and not copies of it.
    const std::atomic<bool>* flag = script_.timeouts[0].cancel;
    ASSERT_NE(flag, nullptr) << "a command without a time-out could not be ended";
    EXPECT_EQ(script_.timeouts[1].cancel, flag) << "a raw transfer without a time-out could not be ended";
    EXPECT_FALSE(flag->load());
    io->TerminateDevice();
    EXPECT_TRUE(flag->load()) << "the close does not end a waiting transfer";

    DeviceRecord record{};
    SetFieldText(record.szDevicePath, script_.paths.front());
    record.lInterfaceType = kInterfaceUsb;
    SetRecordUsbIds(record, kSupportedVendorId, kSupportedProductId, 0x0100);
    ASSERT_TRUE(io->InitializeDevice(record));
    // A flag left set would end the transfers of the newly opened device.
    EXPECT_FALSE(flag->load()) << "a device opened again still counts as closed";
}

TEST_F(UsbScripted, FindingTheDeviceAgainRunsOnce)
{
    // The device is listed under a new path that opens for enumeration and then no more: the second
    // opening must not search again.
    const std::string moved = FakePath("FAKE2");
    script_.paths = {moved};
    script_.opensAllowed[moved] = 1;
    DeviceRecord record{};
    // FAKE1 is not in the script's list, so opening it fails and the search by ids begins.
    SetFieldText(record.szDevicePath, FakePath("FAKE1"));
    record.lInterfaceType = kInterfaceUsb;
    SetRecordUsbIds(record, kSupportedVendorId, kSupportedProductId, 0x0100);
    CUsbIO io(backend_);
    EXPECT_FALSE(io.InitializeDevice(record));
    EXPECT_EQ(io.lLastError, TL_ERR_NO_DEVICE);
    EXPECT_EQ(script_.enumerations, 1) << "one search, however often the device found fails";
    EXPECT_EQ(script_.opens, 3) << "the old path, enumeration, one opening of the new path";
    EXPECT_EQ(FieldText(record.szDevicePath), moved) << "the record was replaced by the device found";
}

TEST_F(UsbScripted, ButtonReadTakesTheLockOnceWhenThePathDoesNotOpen)
{
    uint8_t report[8];
    {
        // The path fails once: taking the lock finds the device there, and the second open succeeds.
        auto io = OpenFake();
        // Set after OpenFake, whose own opening would otherwise use up the single failure.
        script_.failNextOpens[script_.paths.front()] = 1;
        EXPECT_TRUE(io->GetButtonStatus(report)) << io->lLastError;
        EXPECT_EQ(script_.enumerations, 0) << "the device was there: nothing to find again";
    }
    {
        // The device is gone for good: one re-initialisation with one search, then the failure.
        auto io = OpenFake();
        script_.gone.insert(script_.paths.front());
        EXPECT_FALSE(io->GetButtonStatus(report));
        EXPECT_EQ(io->lLastError, TL_ERR_NO_DEVICE);
        EXPECT_EQ(script_.enumerations, 1);
    }
}

}  // namespace
