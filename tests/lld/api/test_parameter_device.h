// A simulated scanner opened through the driver for the parameter, gamma, hardware-process and NVM
// export tests: attached to the simulated bus, the driver started in a temporary machine root with its
// log at level 1, and the device opened with TLInitializeDevice.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/device/DeviceList.h"
#include "lld/device/Log.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "platform/usb/Simulated.h"
#include "sim/ScanSim.h"
#include "tests/support/TempRoot.h"

namespace paramtest {

inline constexpr uint32_t kCallerId = 0x00005151;

// A scanner with the simulator's default model and NVM of the given format.
inline scansim::Config ModelConfig(int nvmFormat = 2)
{
    scansim::Config config;
    config.vendorId = kSupportedVendorId;
    config.productId = kSupportedProductId;
    config.serialNumber = "PARAM01";
    config.model = scansim::ScannerModel{};
    config.nvmFormat = nvmFormat;
    return config;
}

// Big-endian helpers for bytes written out by hand.
inline void PutBe16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t GetBe16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at] << 8 | b[at + 1]);
}

class OpenedScanner {
public:
    // One at a time: starting the driver again would drop the device of the first.
    explicit OpenedScanner(const scansim::Config& config)
    {
        EXPECT_FALSE(Live()) << "opened scanners must not overlap";
        Live() = true;
        SetCpuClockCalibrationIntervalMs(1);
        namespace reg = platform::registry;
        logFolder_ = root_ / "logs";
        std::filesystem::create_directories(logFolder_);
        const char* key = "Software\\QuorData\\TWAIN";
        EXPECT_TRUE(reg::SetString(reg::Hive::LocalMachine, key, "SAVEPATH", logFolder_));
        EXPECT_TRUE(reg::SetDword(reg::Hive::LocalMachine, key, "DRIVERLEVEL", 1));
        EXPECT_TRUE(reg::SetDword(reg::Hive::LocalMachine, key, "BUFFERED_LOG", 0));
        // The scanner is on the (simulated) bus before the driver enumerates it.
        sim_ = std::make_shared<scansim::ScanSim>(config);
        platform::usb::AttachSimulated(sim_, config.serialNumber);
        started_ = TLInitializeDriver(kCallerId) == TL_OK;
        EXPECT_TRUE(started_);
        if (!started_)
            return;
        const int32_t status = TLInitializeDevice(kCallerId, nullptr, &handle_);
        EXPECT_EQ(status, TL_OK) << "TLInitializeDevice";
        context_ = DriverDeviceList()->FindByHandle(handle_);
        opened_ = status == TL_OK && context_ != nullptr;
    }

    ~OpenedScanner()
    {
        if (started_)
            TLTerminateDriver(kCallerId);
        platform::usb::DetachAll();
        Live() = false;
    }

    OpenedScanner(const OpenedScanner&) = delete;
    OpenedScanner& operator=(const OpenedScanner&) = delete;

    bool Opened() const { return opened_; }
    int32_t* Handle() { return &handle_; }
    DeviceContext& Context() { return *context_; }
    scansim::ScanSim& Sim() { return *sim_; }

    std::string Log() const { return platform::fs::ReadFile(logFolder_ + "/TLDrv.txt").value_or(""); }
    // The log from this mark on.
    size_t LogMark() const { return Log().size(); }
    std::string LogSince(size_t mark) const
    {
        const std::string log = Log();
        return mark < log.size() ? log.substr(mark) : std::string();
    }

    // Command blocks the device received since the transcript was last cleared.
    std::vector<std::vector<uint8_t>> Commands() const
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (const auto& t : sim_->transcript())
            if (t.kind == scansim::PipeKind::Control && t.direction == scansim::Direction::Out &&
                t.bytes.size() == scansim::kCommandBlockSize)
                blocks.push_back(t.bytes);
        return blocks;
    }
    // Bulk-out data phases since the transcript was last cleared.
    std::vector<std::vector<uint8_t>> BulkOut() const
    {
        std::vector<std::vector<uint8_t>> data;
        for (const auto& t : sim_->transcript())
            if (t.kind == scansim::PipeKind::Bulk && t.direction == scansim::Direction::Out)
                data.push_back(t.bytes);
        return data;
    }

private:
    static bool& Live()
    {
        static bool live = false;
        return live;
    }

    testsupport::TempRoot root_;
    std::string logFolder_;
    std::shared_ptr<scansim::ScanSim> sim_;
    DeviceContext* context_ = nullptr;
    int32_t handle_ = 0;
    bool started_ = false;
    bool opened_ = false;
};

}  // namespace paramtest
