// Helpers of the USB seam tests: a fixture that unplugs what a test attached, hex text, temp folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb/Simulated.h"
#include "platform/usb/Usb.h"
#include "sim/ScanSim.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

// Supplies the USB tests with a simulated scanner of fixed ids: TestConfig describes it,
// NewScanner builds it, and OpenOk opens a path through the simulated backend. The fixture
// detaches all devices before and after a test, so one test's devices do not reach the next. Text
// and folder helpers serve tests that compare bytes or files.
inline constexpr uint16_t kVid = 0x1A2B;
inline constexpr uint16_t kPid = 0x3C4D;

inline scansim::Config TestConfig(const std::string& serial = "SN0001")
{
    scansim::Config c;
    c.vendorId = kVid;
    c.productId = kPid;
    c.serialNumber = serial;
    c.vendorName = "Maker";
    c.modelName = "Model";
    return c;
}

inline std::string Hex(const uint8_t* data, std::size_t n)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High digit first, so 0x1A becomes "1a".
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 0xF]);
    }
    return s;
}

inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A fresh folder for one test, removed after it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X in place, which is why it gets the string's own writable
        // buffer.
        std::string templ = (std::filesystem::temp_directory_path() / "scandrv-usb-XXXXXX").string();
        const char* made = ::mkdtemp(templ.data());
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Every test starts and ends with no simulated device attached; SCANSIM would add one of its own.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::getenv("SCANSIM"), nullptr) << "run these tests without SCANSIM in the environment";
        platform::usb::DetachAll();
    }
    void TearDown() override { platform::usb::DetachAll(); }

    // Only builds the scanner; attaching it is left to the test.
    std::shared_ptr<scansim::ScanSim> NewScanner(const std::string& serial = "SN0001")
    {
        return std::make_shared<scansim::ScanSim>(TestConfig(serial));
    }

    std::unique_ptr<platform::usb::Device> OpenOk(const std::string& path)
    {
        platform::usb::Opened opened = platform::usb::SimulatedBackend().Open(path);
        // ASSERT_EQ needs a void function, so a failure here does not stop the test and the caller
        // may get a null device.
        EXPECT_EQ(opened.status, platform::usb::Status::Ok) << path;
        return std::move(opened.device);
    }
};

}  // namespace usbtest
