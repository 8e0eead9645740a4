// The export tests' scanner: software scanners attached in-process on the USB seam, found by the
// driver's own device list through the USB transport, and their transcripts as command blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/api/DeviceListRecords.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceTable.h"
#include "lld/device/IoLock.h"
#include "platform/usb/Simulated.h"
#include "sim/ScanSim.h"
#include "sim/ScannerModel.h"
#include "tests/support/TempRoot.h"

namespace apitest {

using Lines = std::vector<std::string>;

// The model of the export tests: NVM record and imprinter announced; the other settings the
// simulator's defaults.
inline scansim::ScannerModel OpenModel()
{
    scansim::ScannerModel model;
    model.abilities.set(scansim::ability::kImprinter);
    return model;
}

inline scansim::Config SimConfig(const std::string& serial, const scansim::ScannerModel& model = OpenModel())
{
    scansim::Config config;
    config.vendorId = kSupportedVendorId;
    config.productId = kSupportedProductId;
    config.serialNumber = serial;
    config.vendorName = "QuorData";
    config.modelName = "QM-870";
    config.model = model;
    return config;
}

// "usb:0x%04X:0x%04X" with the supported ids, and ":" and the serial number when there is one.
inline std::string AddressOf(const std::string& serial)
{
    char text[64];
    std::snprintf(text, sizeof text, "usb:0x%04X:0x%04X", kSupportedVendorId, kSupportedProductId);
    return serial.empty() ? std::string(text) : std::string(text) + ":" + serial;
}

// The command blocks that reached the device, as hex, in order.
inline Lines Commands(const scansim::ScanSim& sim)
{
    Lines blocks;
    const std::string prefix = "OUT CTRL 40 04 ";
    for (const std::string& line : sim.transcriptLines())
        if (line.compare(0, prefix.size(), prefix) == 0 && line.size() >= prefix.size() + 24)
            blocks.push_back(line.substr(line.size() - 24));
    return blocks;
}

// The command blocks of the start-up and of the re-initialisation, written out from the command
// tables for the driver's control ID 0042h.
inline const std::string kInquiryHeader = "e20042000000000000000500";
inline const std::string kInquiryPage = "e20042000000000000000900";  // 265 bytes: the low byte 09h
inline const std::string kNVMHeader = "a80042006900000000000500";
inline const std::string kNVMFormat1 = "a80042006900000000008400";  // 132 bytes
inline const std::string kImprinterStatus = "a80042020000000000004700";  // 71 bytes
inline const std::string kImprinterInfo = "a80042020100000000004a00";    // 74 bytes
inline const std::string kPrintModeOff = "aa0042020300000000000800";
inline const std::string kReinitialize = "aa004200ff00000000000c00";      // 12 bytes of 00FFh
inline const std::string kRequestSense = "e30042000000000000002c00";      // 44 bytes after a check condition

inline const Lines kStartUp = {kInquiryHeader,   kInquiryPage,     kNVMHeader,    kNVMFormat1,
                               kImprinterStatus, kImprinterStatus, kImprinterInfo};

constexpr uint32_t kCallerId = 0x0042;

// Caller blocks that run out after a given number of allocations, and count what is still held.
class LimitedBlocks final : public CallerBlocks {
public:
    explicit LimitedBlocks(size_t allowed) : allowed_(allowed) {}
    ~LimitedBlocks() override
    {
        for (void* block : live_)
            std::free(block);
    }
    void* Allocate(size_t size) override
    {
        if (allowed_ == 0)
            return nullptr;
        --allowed_;
        void* block = std::malloc(size);
        live_.insert(block);
        return block;
    }
    void Free(void* block) override
    {
        if (live_.erase(block))
            std::free(block);
    }
    size_t Live() const { return live_.size(); }

private:
    size_t allowed_;
    std::set<void*> live_;
};

// A started driver with the scanners attached before it started; everything undone at the end.
class SimDriver : public ::testing::Test {
protected:
    void SetUp() override { SetIoLockTimeoutMs(200); }
    void TearDown() override
    {
        TLTerminateDriver(0);
        platform::usb::DetachAll();
        SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
    }

    // Attaches a scanner under its serial number.
    std::shared_ptr<scansim::ScanSim> Attach(const scansim::Config& config)
    {
        auto sim = std::make_shared<scansim::ScanSim>(config);
        platform::usb::AttachSimulated(sim, config.serialNumber.empty() ? "NOSERIAL" : config.serialNumber);
        sims_.push_back(sim);
        return sim;
    }
    std::shared_ptr<scansim::ScanSim> Attach(const std::string& serial = "APISIM01") { return Attach(SimConfig(serial)); }

    void StartDriver() { ASSERT_EQ(TLInitializeDriver(kCallerId), 0); }

    // Opens the first device and returns its handle.
    int32_t Open()
    {
        int32_t handle = 0;
        EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), 0);
        return handle;
    }

    DeviceContext* Context(int32_t handle) const
    {
        return DriverDeviceList() ? DriverDeviceList()->FindByHandle(handle) : nullptr;
    }

    size_t Records() const { return DriverCallerMemory() ? DriverCallerMemory()->Count() : 0; }

    testsupport::TempRoot root_;
    std::vector<std::shared_ptr<scansim::ScanSim>> sims_;
};

}  // namespace apitest
