// The device reader's raw dump names at debug level 3 beyond one file a page: the IR/UV capture
// page's own name, and the names a dump is moved to after an end of image or an earlier end of scan.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "lld/device/Log.h"
#include "lld/engine/JobStop.h"
#include "lld/engine/StartJob.h"
#include "platform/registry/Registry.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::registry::Hive;
using readertest::JobSpec;
using readertest::ReaderEnded;
using readertest::ReaderJob;
using scansim::Side;
using Bytes = std::vector<uint8_t>;

constexpr const char* kLogKey = "Software\\QuorData\\TWAIN";
constexpr uint32_t kPixels = 64;
constexpr uint32_t kLines = 40;

class IOThreadDumpNames : public ::testing::Test {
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

    std::string Folder() const { return root_.Path() + "/C/Logs"; }
    // The reader's raw dumps in the save folder (the separator's have names of their own).
    std::set<std::string> RawDumps() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
            const std::string name = entry.path().filename().string();
            if (name.find("-IORaw") != std::string::npos)
                names.insert(name);
        }
        return names;
    }
    Bytes File(const std::string& name) const
    {
        const std::string text = test_support::ReadAll(Folder() + "/" + name);
        return Bytes(text.begin(), text.end());
    }
    void Clear()
    {
        std::filesystem::remove_all(Folder());
        std::filesystem::create_directories(Folder());
    }

    test_support::TempRoot root_;
};

Bytes Front(uint32_t sheet, uint32_t bytesPerLine = kPixels) { return scansim::patternImage(sheet, Side::Front, kLines, bytesPerLine); }

// An IR and UV job of two sheets through the job start: odd pages hold the normal image, even pages
// the 3-byte capture under the "_IRUV" name; after an end of scan each later page's dump moves to
// its "_EOS" name with the count of ends of scan.
TEST_F(IOThreadDumpNames, CapturePagesAndPagesAfterAnEndOfScan)
{
    struct Case {
        const char* what;
        bool endOfScanFirst;  // the first sheet's capture ends with an end of scan
        std::map<std::string, Bytes> files;
    } cases[] = {
        {"captures on the even pages",
         false,
         {{"IRDUMP-IORawFront001.raw", Front(1)},
          {"IRDUMP-IORawFront002_IRUV.raw", Front(1, 3 * kPixels)},
          {"IRDUMP-IORawFront003.raw", Front(2)},
          {"IRDUMP-IORawFront004_IRUV.raw", Front(2, 3 * kPixels)}}},
        {"the pages after an end of scan move to their end-of-scan names",
         true,
         {{"IRDUMP-IORawFront001.raw", Front(1)},
          {"IRDUMP-IORawFront002_IRUV.raw", Front(1, 3 * kPixels)},
          {"IRDUMP-IORawFront003_EOS001.raw", Front(2)},
          {"IRDUMP-IORawFront004_EOS001.raw", Front(2, 3 * kPixels)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        SetJobJoinTimeoutMs(10000);
        JobSpec spec;
        spec.scanMode = 0x0A000002;
        spec.capabilities = {42, 63};
        scansim::Config config;
        config.serialNumber = "IRDUMP";
        ReaderJob job(spec, config);
        scansim::Sheet first = readertest::SimplexSheet(1);
        first.endOfScan = c.endOfScanFirst;
        job.sim->queueSheet(first);
        job.sim->queueSheet(readertest::SimplexSheet(2));
        int32_t status = TL_OK;
        ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
        // The dumps are the device reader's own: they are complete once it has ended.
        ASSERT_TRUE(ReaderEnded(job.ctx));
        ASSERT_TRUE(StopJobThreads(job.ctx, false));
        std::set<std::string> names;
        for (const auto& [name, bytes] : c.files) {
            names.insert(name);
            EXPECT_EQ(File(name), bytes) << name;
        }
        EXPECT_EQ(RawDumps(), names);
        EXPECT_TRUE(UndoJobStart(job.ctx));
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
        Clear();
    }
}

// The end-of-image flow: in page-alternate duplex (mode 6) the front image ends with an end of image
// and the rear image follows on the same page; each image's dump moves to its "_EOF" name with the
// image count, so the rear image never overwrites the front one's file.
TEST_F(IOThreadDumpNames, EndOfImageFlowMovesEachImagesDump)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "mode 6 dumps");
    JobSpec spec;
    spec.scanMethod = 4;
    spec.duplexMode = 6;
    scansim::Config config;
    config.serialNumber = "EOFDUMP";
    ReaderJob job(spec, config);
    job.sim->queueSheet(scansim::Sheet{});
    job.Run();
    const std::map<std::string, Bytes> files = {
        {"EOFDUMP-IORawFront001_EOF001.raw", Front(1)},
        {"EOFDUMP-IORawRear001_EOF001.raw", scansim::patternImage(1, Side::Rear, kLines, kPixels)},
    };
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.insert(name);
        EXPECT_EQ(File(name), bytes) << name;
    }
    EXPECT_EQ(RawDumps(), names);
}

}  // namespace
