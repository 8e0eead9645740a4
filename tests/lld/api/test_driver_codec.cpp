// The JPEG codec library's start and stop with the driver: once per driver start, -2023 with nothing
// left behind when it does not start, its log in the save folder, and its stop after the devices'.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "include/TLDrv.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/engine/ImageLibrary.h"
#include "lld/jpeg/Interface.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "tests/lld/api/test_parameter_device.h"
#include "tests/support/TempRoot.h"

namespace reg = platform::registry;

namespace {

// Both the driver's settings and its log folder are read from this key, so values set under it
// take effect only if they are written before TLInitializeDriver.
constexpr const char* kKey = "Software\\QuorData\\TWAIN";

// An ASSERT in a helper returns from the helper alone. A registry write that fails therefore marks
// the test as failed, but the caller still goes on to start the driver.
void ConfigureLog(const std::string& saveFolder, uint32_t level)
{
    ASSERT_TRUE(reg::SetString(reg::Hive::LocalMachine, kKey, "SAVEPATH", saveFolder));
    ASSERT_TRUE(reg::SetDword(reg::Hive::LocalMachine, kKey, "DRIVERLEVEL", level));
    ASSERT_TRUE(reg::SetDword(reg::Hive::LocalMachine, kKey, "BUFFERED_LOG", 0));
}

TEST(DriverCodec, ALibraryThatDoesNotStartFailsTheStartAndLeavesNothingBehind)
{
    testsupport::TempRoot root;
    SetCpuClockCalibrationIntervalMs(1);
    ASSERT_EQ(jpgGetInitializeCount(), 0);
    // The library's own code, -4005, must not reach the caller: the start has to report it as
    // TL_ERR_SYSTEM.
    jpgSetInitializeFault([]() -> int32_t { return -4005; });
    EXPECT_EQ(TLInitializeDriver(1), TL_ERR_SYSTEM);
    // The start above is checked with EXPECT and not ASSERT, so this line runs even when that
    // check fails. A fault left set would also stop the second start below and the starts of later
    // tests.
    jpgSetInitializeFault(nullptr);
    EXPECT_EQ(DriverDeviceList(), nullptr);
    EXPECT_EQ(DriverCallerMemory(), nullptr);
    EXPECT_EQ(ImageLibrary::Current(), nullptr);
    EXPECT_FALSE(DriverStarted());
    EXPECT_EQ(jpgGetInitializeCount(), 0);

    ASSERT_EQ(TLInitializeDriver(1), TL_OK) << "a later start succeeds";
    EXPECT_EQ(jpgGetInitializeCount(), 1);
    EXPECT_EQ(TLTerminateDriver(1), TL_OK);
}

TEST(DriverCodec, TheLibraryStartsOncePerDriverStart)
{
    testsupport::TempRoot root;
    SetCpuClockCalibrationIntervalMs(1);
    ASSERT_EQ(TLInitializeDriver(1), TL_OK);
    ImageLibrary* wrapper = ImageLibrary::Current();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(jpgGetInitializeCount(), 1);
    ASSERT_EQ(TLInitializeDriver(1), TL_OK);
    EXPECT_EQ(ImageLibrary::Current(), wrapper) << "a second start keeps the running library";
    EXPECT_EQ(jpgGetInitializeCount(), 1) << "the library is not started a second time";
    // Starts are not counted. Two starts came before, yet this one terminate takes the wrapper
    // away and brings the library's count back to 0.
    ASSERT_EQ(TLTerminateDriver(1), TL_OK);
    EXPECT_EQ(ImageLibrary::Current(), nullptr);
    EXPECT_EQ(jpgGetInitializeCount(), 0);
    // With nothing running, a terminate still returns TL_OK and must not take the count below 0.
    EXPECT_EQ(TLTerminateDriver(1), TL_OK);
    EXPECT_EQ(jpgGetInitializeCount(), 0);
}

TEST(DriverCodec, FromLevelFiveTheCodecLogsInTheSaveFolder)
{
    struct Case {
        uint32_t level;
        bool codecLog;
        const char* fault;
    } cases[] = {
        {1, false, "below level 5 the codec's mask is 0"},
        {5, true, "level 5 becomes the codec's mask"},
    };
    for (const Case& c : cases) {
        // A fresh root for each pass keeps a codec log of one level from being found by the other.
        testsupport::TempRoot root;
        SetCpuClockCalibrationIntervalMs(1);
        // The registry holds the Windows path C:\scan, while the test reaches the same folder as
        // C/scan below the temporary root.
        std::filesystem::create_directories(root / "C/scan");
        ConfigureLog("C:\\scan", c.level);
        ASSERT_EQ(TLInitializeDriver(1), TL_OK) << c.fault;
        ASSERT_EQ(TLTerminateDriver(1), TL_OK) << c.fault;
        const auto log = platform::fs::ReadFile(root / "C/scan/LWJPGDebugLog.Log");
        EXPECT_EQ(log.has_value(), c.codecLog) << c.fault;
        if (log) {
            EXPECT_NE(log->find("JPG Library Version: 1.2.61.0\n"), std::string::npos) << *log;
        }
        SetDebugMode(0, "");
    }
}

TEST(DriverCodec, OpenedDevicesStopBeforeTheLibraryEnds)
{
    std::string log;
    {
        paramtest::OpenedScanner scanner(paramtest::ModelConfig());
        ASSERT_TRUE(scanner.Opened());
        ASSERT_EQ(TLTerminateDriver(paramtest::kCallerId), TL_OK);
        // The log is taken after the terminate, so it holds the stop lines, and while the scanner
        // object still exists.
        log = scanner.Log();
    }
    const size_t device = log.find("=> TLTerminateDevice");
    const size_t library = log.find("=> Lumen image - TerminateLib");
    // A line that is not found gives npos, the largest size_t. Without these two checks a missing
    // library line would pass the order check below, since every real position is smaller.
    ASSERT_NE(device, std::string::npos) << log;
    ASSERT_NE(library, std::string::npos) << log;
    EXPECT_LT(device, library) << "the devices' jobs may still call the library";
    // The library has to be up before TLInitializeDriver logs its return, so its start is part of
    // the driver's start and not put off until first use.
    EXPECT_LT(log.find("=> Lumen image - InitializeLib"), log.find("<= TLInitializeDriver ret=0"));
}

}  // namespace
