// Driver start and end through the exports, with the debug log in the folder the registry names.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/device/Log.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "tests/support/TempRoot.h"

namespace reg = platform::registry;

namespace {

// Keeps the log header's processor-clock measurement short.
const bool g_shortCalibration = [] {
    // Runs while static objects are initialised, before the tests, so no test in this file has to
    // make the call itself.
    SetCpuClockCalibrationIntervalMs(1);
    return true;
}();

// Call it before TLInitializeDriver, with a folder below the test's TempRoot. Here the save folder
// is a host path, used unchanged both to create the folder and as the registry value.
void ConfigureLog(const testsupport::TempRoot& root, const std::string& saveFolder, uint32_t level)
{
    std::filesystem::create_directories(saveFolder);
    ASSERT_TRUE(reg::SetString(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "SAVEPATH", saveFolder));
    ASSERT_TRUE(reg::SetDword(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "DRIVERLEVEL", level));
    ASSERT_TRUE(reg::SetDword(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "BUFFERED_LOG", 0));
    (void)root;
}

// A log that cannot be read comes back as an empty string, so a search in it yields npos and the
// check fails with a message.
std::string ReadLog(const std::string& folder)
{
    return platform::fs::ReadFile(folder + "/TLDrv.txt").value_or("");
}

}  // namespace

TEST(DriverLifecycle, TerminateIsSafeBeforeStartAndTwice)
{
    testsupport::TempRoot root;
    EXPECT_EQ(TLTerminateDriver(0), 0);
    EXPECT_EQ(TLTerminateDriver(0), 0);
    EXPECT_EQ(TLMemFree(0, nullptr), 0);
    // The variable lives on the stack and was not handed out by the driver, so an attempt to free
    // it would be an error. The call has to return 0 without touching it.
    int x = 0;
    EXPECT_EQ(TLMemFree(0, &x), 0) << "without an allocator nothing is freed";
}

TEST(DriverLifecycle, InitializeLogsHeaderAndFrameLines)
{
    testsupport::TempRoot root;
    std::string folder = root / "logs";
    ConfigureLog(root, folder, 1);
    ASSERT_EQ(TLInitializeDriver(0x10000), 0);
    // The caller ID differs from the one given at the start, and the driver still has to end with
    // 0.
    ASSERT_EQ(TLTerminateDriver(0), 0);
    // Read only after the terminate, whose return line is among those expected.
    std::string log = ReadLog(folder);
    EXPECT_NE(log.find("============Debug Start============\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": => TLInitializeDriver \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": <= TLInitializeDriver ret=0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": <= TLTerminateDriver ret=0\r\n"), std::string::npos) << log;
    size_t pos = 0, lines = 0;
    // Each pass finds the next line feed and looks at the character before it. The step past the
    // line feed is needed, as the search would otherwise find the same one again and not end.
    while ((pos = log.find('\n', pos)) != std::string::npos) {
        EXPECT_EQ(log[pos - 1], '\r') << "every line ends in CR LF";
        ++pos;
        ++lines;
    }
    // An empty log has no line ending to get wrong, so the loop alone would accept it.
    EXPECT_GT(lines, 5u);
}

TEST(DriverLifecycle, SecondInitializeKeepsRecordsFreeable)
{
    testsupport::TempRoot root;
    ASSERT_EQ(TLInitializeDriver(1), 0);
    CallerMemoryList* first = DriverCallerMemory();
    ASSERT_NE(first, nullptr);
    void* record = first->Allocate(64);
    ASSERT_NE(record, nullptr);
    // The second start comes without a terminate while the record is still out. A new list here
    // would not know the record, and TLMemFree could not take it off the count.
    ASSERT_EQ(TLInitializeDriver(1), 0);
    ASSERT_EQ(DriverCallerMemory(), first) << "a record handed out before must stay freeable";
    EXPECT_EQ(TLMemFree(1, record), 0);
    EXPECT_EQ(first->Count(), 0u);
    // This record is left unfreed on purpose, so that the terminate finds one to release.
    first->Allocate(64);
    EXPECT_EQ(TLTerminateDriver(1), 0);
    EXPECT_EQ(DriverCallerMemory(), nullptr) << "terminate frees the records that remain";
}

TEST(DriverLifecycle, LibraryExportsAndUnloadAfterTerminateLogsNothing)
{
    testsupport::TempRoot root;
    std::string folder = root / "logs";
    ConfigureLog(root, folder, 1);
    // The path of the built library depends on this environment variable, so the test fails here
    // when it is run without it.
    const char* buildRoot = std::getenv("SCANDRV_BUILD_ROOT");
    ASSERT_NE(buildRoot, nullptr);
    std::string path = std::string(buildRoot) + "/Windows/RUROZAZ/SCANDRV/K410/K410.so";
    // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps its symbols out of the global scope, which is why the exports
    // are fetched with dlsym.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "TLInitializeDriver"));
    auto term = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "TLTerminateDriver"));
    ASSERT_TRUE(init && term);
    EXPECT_EQ(dlsym(lib, "LogPrintf"), nullptr) << "only TL functions are exported";
    EXPECT_EQ(dlsym(lib, "InitDebugLog"), nullptr);
    ASSERT_EQ(init(7), 0);
    ASSERT_EQ(term(7), 0);
    std::string before = ReadLog(folder);
    dlclose(lib);
    EXPECT_EQ(ReadLog(folder), before) << "unload after a terminate must not log again";

    // After dlclose the old function addresses are no longer valid, so the start function is
    // looked up again in the newly loaded library.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    init = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "TLInitializeDriver"));
    ASSERT_EQ(init(7), 0);
    // No terminate is called this time: the unload itself has to end the started driver and log
    // it.
    dlclose(lib);
    std::string after = ReadLog(folder);
    // The last terminate line is searched in both texts. A different position is taken as the sign
    // that the second run wrote one of its own.
    EXPECT_NE(after.rfind("<= TLTerminateDriver ret=0"), before.rfind("<= TLTerminateDriver ret=0"))
        << "unload of a started driver terminates it";
}
