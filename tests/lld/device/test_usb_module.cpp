// SCANSIM and SCANSIM_TRANSCRIPT from the environment of a process that only loads K410.so: the test
// program starts itself again with the environment set, and that process loads the library, starts
// and ends the driver; its enumeration must reach the simulated scanner and write the transcript.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/Usb.h"
#include "tests/support/TempRoot.h"

namespace {

constexpr const char* kChildVariable = "K410_USB_MODULE_TEST_CHILD";

std::string BuildRoot()
{
    if (const char* root = std::getenv("SCANDRV_BUILD_ROOT"); root && *root)
        return root;
    // Run by hand: the build tree's root beside the test folders (build/tests/lld/device/...).
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../../root").lexically_normal();
}

std::string ModulePath() { return BuildRoot() + "/Windows/RUROZAZ/SCANDRV/K410/K410.so"; }

// The second process: loads the library the way its callers do and runs the driver's start and end.
int RunChild()
{
    void* module = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 10;
    }
    using Export = int32_t (*)(uint32_t);
    auto initialize = reinterpret_cast<Export>(::dlsym(module, "TLInitializeDriver"));
    auto terminate = reinterpret_cast<Export>(::dlsym(module, "TLTerminateDriver"));
    if (!initialize || !terminate)
        return 11;
    if (const int32_t status = initialize(0x00010042); status != 0) {
        std::fprintf(stderr, "TLInitializeDriver: %d\n", status);
        return 12;
    }
    if (const int32_t status = terminate(0x00010042); status != 0) {
        std::fprintf(stderr, "TLTerminateDriver: %d\n", status);
        return 13;
    }
    ::dlclose(module);
    return 0;
}

// Runs before main in the second process only, which never reaches the tests.
[[maybe_unused]] const int g_child = [] {
    if (std::getenv(kChildVariable))
        std::_Exit(RunChild());
    return 0;
}();

// Starts this program again with only the given environment; the exit code, or -1.
int RunSelf(const std::vector<std::string>& environment)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> argv{const_cast<char*>(self.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the second process did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Le16(uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x", v & 0xFF, v >> 8);
    return text;
}

TEST(UsbModule, ScanSimFromTheEnvironmentReachesTheLibrary)
{
    ASSERT_TRUE(std::filesystem::exists(ModulePath())) << ModulePath();
    testsupport::TempRoot root;
    const std::string transcript = root / "transcript.txt";
    const int code = RunSelf({std::string(kChildVariable) + "=1", "SCANSIM=1",
                              "SCANSIM_TRANSCRIPT=" + transcript, "SCANDRV_ROOT=" + root.Path(),
                              "SCANDRV_BUILD_ROOT=" + BuildRoot()});
    ASSERT_EQ(code, 0) << "10 dlopen, 11 exports missing, 12 start failed, 13 end failed";

    // The default SCANSIM device: the build's ids, release 00C8h, "QuorData", "SCANSIM", "SCANSIM0001".
    const platform::usb::UsbId id = platform::usb::ConfiguredIds()[0];
    const std::string device = "IN CTRL 80 06 0100 0000 1201000200000040" + Le16(id.vendorId) + Le16(id.productId) +
                               "c80001020301";
    const std::string vendor = "IN CTRL 80 06 0301 0409 1203510075006f0072004400610074006100";
    const std::string model = "IN CTRL 80 06 0302 0409 10035300430041004e00530049004d00";
    const std::string serial = "IN CTRL 80 06 0303 0409 18035300430041004e00530049004d003000300030003100";
    EXPECT_EQ(ReadLines(transcript), (std::vector<std::string>{
                                         // Enumeration reads the strings of the matched device,
                                         device, vendor, model, serial,
                                         // and opening it checks the serial number again.
                                         device, serial,
                                     }));
}

}  // namespace
