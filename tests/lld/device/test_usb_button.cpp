// The push-button report over the interrupt pipe: a waiting report is delivered at once, a read
// without a report stays pending for the next call, a lost device is found again or reported, and
// ending the device ends a raw interrupt read that has no time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "include/TLDrv.h"
#include "TestSupport.h"
#include "test_usb_support.h"

namespace {

using Report = std::vector<uint8_t>;

// Each test starts with one supported device attached and already opened through io_.
class UsbButton : public usbtest::UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        sim_ = Attach(usbtest::SupportedConfig(), "SN0001");
        io_ = Open();
    }

    // The buffer is filled with 0xEE first, so a result equal to kEmpty shows that the call itself
    // wrote zeros to all eight bytes.
    Report Read(bool expectOk = true)
    {
        uint8_t report[8];
        std::memset(report, 0xEE, sizeof report);
        EXPECT_EQ(io_->GetButtonStatus(report), expectOk) << io_->lLastError;
        return Report(report, report + 8);
    }

    // Kept by the test so that it can queue reports and attach the same device again under another
    // path.
    std::shared_ptr<scansim::ScanSim> sim_;
    std::unique_ptr<CUsbIO> io_;
};

const Report kEmpty(8, 0);
const Report kPressed{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST_F(UsbButton, AReportAlreadyWaitingIsDelivered)
{
    sim_->pushInterruptReport(kPressed);
    EXPECT_EQ(Read(), kPressed) << "a read that completes at its start is a report, not a failure";
    EXPECT_EQ(Read(), kEmpty);
}

TEST_F(UsbButton, AReadWithoutReportStaysPendingForTheNextCall)
{
    const uint64_t start = clock_.TickMs();
    EXPECT_EQ(Read(), kEmpty);
    EXPECT_EQ(clock_.TickMs() - start, kUsbButtonWaitMs) << "the call waits 70 ms and no longer";
    // The report arrives only after the first call has returned empty, so the second call must
    // collect it.
    sim_->pushInterruptReport(kPressed);
    EXPECT_EQ(Read(), kPressed);
}

TEST_F(UsbButton, ADeviceThatLeftEndsThePendingReadAndIsReportedOnTheNextCall)
{
    // This first read finds no report and leaves one pending, which the detach below then ends.
    EXPECT_EQ(Read(), kEmpty);
    platform::usb::DetachAll();
    EXPECT_EQ(Read(), kEmpty) << "the pending read ends with the device";
    Read(false);
    EXPECT_EQ(io_->lLastError, TL_ERR_NO_DEVICE) << "not found again";
}

TEST_F(UsbButton, ADeviceThatCameBackUnderANewPathIsFoundThroughTheLock)
{
    platform::usb::DetachAll();
    platform::usb::SimulatedPort port;
    const std::string moved = platform::usb::AttachSimulated(sim_, "PORT2", port);
    // The report is queued on the same simulator object, so it is there to read at the new path.
    sim_->pushInterruptReport(kPressed);
    EXPECT_EQ(Read(), kPressed);
    EXPECT_EQ(io_->GetDevicePath(), moved);
}

TEST_F(UsbButton, TerminateDeviceEndsARawInterruptReadWithoutTimeout)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "raw interrupt read");
    std::atomic<bool> done{false};
    // A plain bool is enough: the reader writes it before it ends, and the test reads it only
    // after join().
    bool ok = true;
    std::thread reader([&] {
        uint8_t data[8];
        uint32_t returned = 0;
        ok = io_->DoIoPass(kIoPassInterruptIn, data, sizeof data, &returned, 0);
        done = true;
    });
    // TerminateDevice is repeated on each poll because the reader thread may not have entered its
    // read yet when the first call comes; a single early call could miss it.
    EXPECT_TRUE(test_support::WaitFor([&] {
        io_->TerminateDevice();
        return done.load();
    }));
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(io_->lLastError, TL_ERR_SYSTEM);
}

TEST_F(UsbButton, RawInterruptReadReturnsTheReport)
{
    sim_->pushInterruptReport(kPressed);
    uint8_t data[8] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(io_->DoIoPass(kIoPassInterruptIn, data, sizeof data, &returned, 1));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(Report(data, data + 8), kPressed);
}

}  // namespace
