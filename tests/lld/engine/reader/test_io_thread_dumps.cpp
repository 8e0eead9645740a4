// The device reader's raw dumps at debug level 3: one file per page and side in the save folder,
// named after the serial number and the page, holding every payload the writers sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "lld/device/Log.h"
#include "platform/registry/Registry.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::registry::Hive;

constexpr const char* kLogKey = "Software\\QuorData\\TWAIN";

// The folder and both registry values have to exist before InitDebugLog runs. TearDown closes the
// log while root_ still exists, since members are destroyed only after it.
class IOThreadDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCpuClockCalibrationIntervalMs(1);
        std::filesystem::create_directories(Folder());
        ASSERT_TRUE(platform::registry::SetString(Hive::LocalMachine, kLogKey, "SAVEPATH", "C:\\Logs"));
        ASSERT_TRUE(platform::registry::SetDword(Hive::LocalMachine, kLogKey, "DEBUGLEVEL", 3));
        InitDebugLog();
        ASSERT_GE(GetDebugLevel(), 3u);
    }
    void TearDown() override { TermDebugLog(); }

    // The drive letter becomes a directory below the temporary root, so the SAVEPATH of C:\Logs
    // ends up in C/Logs there.
    std::string Folder() const { return root_.Path() + "/C/Logs"; }
    std::vector<uint8_t> File(const std::string& name) const
    {
        const std::string text = test_support::ReadAll(Folder() + "/" + name);
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    test_support::TempRoot root_;
};

TEST_F(IOThreadDumps, EachPageAndSideHasItsRawDump)
{
    struct Case {
        const char* what;
        uint16_t scanMethod;
        bool rearFile;
    } cases[] = {
        {"simplex: front files only", 1, false},
        {"duplex mode 0: both sides", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        readertest::JobSpec spec;
        spec.scanMethod = c.scanMethod;
        scansim::Config config;
        // The serial number is the prefix of each dump's name, which the checks below spell out
        // again.
        config.serialNumber = "DUMP01";
        readertest::ReaderJob job(spec, config);
        for (uint32_t n = 1; n <= 2; ++n) {
            scansim::Sheet sheet;
            sheet.number = n;
            job.sim->queueSheet(sheet);
        }
        job.Run();
        for (uint32_t page = 1; page <= 2; ++page) {
            char name[64];
            // The page number is padded to three digits: page 1 gives DUMP01-IORawFront001.raw.
            std::snprintf(name, sizeof name, "DUMP01-IORawFront%03u.raw", page);
            EXPECT_EQ(File(name), scansim::patternImage(page, scansim::Side::Front, 40, 64)) << name;
            std::snprintf(name, sizeof name, "DUMP01-IORawRear%03u.raw", page);
            if (c.rearFile) {
                EXPECT_EQ(File(name), scansim::patternImage(page, scansim::Side::Rear, 40, 64)) << name;
            } else {
                // A simplex job must not leave even an empty rear file.
                EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + name)) << name;
            }
        }
        // Both cases use the same serial number and page numbers, hence the same file names.
        // Without clearing, the front files of the simplex case could satisfy the duplex case. The
        // folder is created again because SetUp runs once per test, not once per case.
        std::filesystem::remove_all(Folder());
        std::filesystem::create_directories(Folder());
    }
}

}  // namespace
