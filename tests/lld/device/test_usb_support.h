// Helpers of the USB transport tests: a fixture with a private machine root, virtual time, the control
// ID 0042h and no simulated device left attached; attaching scanners of the supported model.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lld/device/CUsbIO.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceTable.h"
#include "platform/clock/Clock.h"
#include "platform/usb/Simulated.h"
#include "sim/ScanSim.h"
#include "tests/support/TempRoot.h"

namespace usbtest {

inline constexpr ControlId kControlId = 0x0042;

inline scansim::Config SupportedConfig(const std::string& serial = "SN0001", uint16_t release = 0x00C8)
{
    scansim::Config c;
    c.vendorId = kSupportedVendorId;
    c.productId = kSupportedProductId;
    c.deviceRelease = release;
    c.serialNumber = serial;
    c.vendorName = "QuorData";
    c.modelName = "Model K";
    c.transcriptDataLimit = 64;
    return c;
}

// The record that enumeration gives for the path; an empty record when it is not listed.
inline DeviceRecord EnumeratedRecord(const std::string& path)
{
    std::vector<DeviceRecord> records;
    CUsbIO::GetDeviceList(records);
    for (const DeviceRecord& r : records)
        if (FieldText(r.szDevicePath) == path)
            return r;
    return DeviceRecord{};
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::getenv("SCANSIM"), nullptr) << "run these tests without SCANSIM in the environment";
        platform::usb::DetachAll();
        SetDriverControlId(kControlId);
    }
    void TearDown() override
    {
        platform::usb::DetachAll();
        SetDriverControlId(0);
    }

    std::shared_ptr<scansim::ScanSim> Attach(const scansim::Config& config, const std::string& instance,
                                             platform::usb::Speed speed = platform::usb::Speed::High)
    {
        auto sim = std::make_shared<scansim::ScanSim>(config);
        platform::usb::SimulatedPort port;
        port.speed = speed;
        lastPath_ = platform::usb::AttachSimulated(sim, instance, port);
        return sim;
    }

    // A transport opened on the device attached last.
    std::unique_ptr<CUsbIO> Open()
    {
        DeviceRecord record = EnumeratedRecord(lastPath_);
        auto io = std::make_unique<CUsbIO>();
        EXPECT_TRUE(io->InitializeDevice(record)) << lastPath_;
        return io;
    }

    testsupport::TempRoot root_;
    platform::clock::VirtualClock clock_;
    platform::clock::ScopedClock scopedClock_{clock_};
    std::string lastPath_;
};

}  // namespace usbtest
