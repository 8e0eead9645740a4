// k410-scan: drives K410.so through its TL interface alone. At this stage it starts and ends the
// driver and says where the debug log went, or why there is none.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/registry/Registry.h"
#include "platform/root/Root.h"
#include "tools/common/CommandLine.h"
#include "tools/common/DriverLocation.h"

namespace {

using InitFn = int32_t (*)(uint32_t);
using TermFn = int32_t (*)(uint32_t);

// Both driver calls get the same value, so the end is made under the id that made the start.
constexpr uint32_t kCallerId = 0x4b41;
constexpr const char* kSettingsKey = "Software\\QuorData\\TWAIN";

// Closes the library handle when the program leaves.
class Library {
public:
    // With RTLD_NOW an unresolved function makes the load itself fail, which main sees through the
    // bool conversion.
    explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle_)
            dlclose(handle_);
    }
    // Two owners of one handle would close it twice.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    void* Symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_;
};

bool Exists(const std::string& path)
{
    // The error_code form does not throw; a path that cannot be examined counts as absent.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The line that says where the library's debug log went, from the settings it reads at start-up;
// a log is named only when its file is there.
std::string DebugLogLine()
{
    using namespace platform::registry;
    const std::string hive = HivePath(Hive::LocalMachine);
    const std::optional<Key> key = Key::Open(Hive::LocalMachine, kSettingsKey);
    // A failed open does not say why, so the causes are told apart in order: no hive file, a hive
    // that is no regular file or does not open, and last a missing key.
    if (!key) {
        if (!Exists(hive))
            return "no debug log: there is no registry hive " + hive;
        if (!std::filesystem::is_regular_file(hive) || !std::ifstream(hive))
            return "no debug log: the registry hive " + hive + " cannot be read";
        return "no debug log: the registry hive " + hive + " has no key [" + kSettingsKey + "]";
    }
    // Either setting alone is enough, as the larger one counts and a missing value is 0: no
    // DEBUGLEVEL with a DRIVERLEVEL of 3 gives 3.
    const uint32_t level = std::max(key->GetDword("DEBUGLEVEL").value_or(0), key->GetDword("DRIVERLEVEL").value_or(0));
    if (level == 0)
        return "no debug log: the log level is 0 (DEBUGLEVEL and DRIVERLEVEL in " + hive + ")";
    std::string savePath = key->GetString("SAVEPATH").value_or("C:\\");
    // The file name is appended directly, so "C:\Logs" must first become "C:\Logs\" to give
    // "C:\Logs\TLDrv.txt". The empty test comes first because back() is undefined on an empty
    // string.
    if (savePath.empty() || savePath.back() != '\\')
        savePath += '\\';
    const std::string folder = platform::root::MapPath(savePath);
    const std::string file = platform::root::MapPath(savePath + "TLDrv.txt");
    if (Exists(file))
        return "debug log: " + file;
    // Asked only once the file is known to be absent, to separate a missing folder from a log that
    // was not written.
    if (!Exists(folder))
        return "no debug log: the SAVEPATH folder " + folder + " does not exist";
    return "no debug log: " + file + " was not written";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Starts and ends the driver and says where its debug log went. The machine root is\n"
                 "$SCANDRV_ROOT, else the build tree's root.",
                 "k410-scan"};
    std::string libraryOption;
    app.add_option("--library", libraryOption, "K410.so to load instead of the root's")
        ->type_name("PATH")
        ->check(tools::NonEmpty());
    if (const std::optional<int> exitCode = tools::ParseCommandLine(app, argc, argv))
        return *exitCode;
    // Sets SCANDRV_ROOT, so it must precede both the loading of the library and the registry reads
    // in DebugLogLine.
    const tools::DriverLocation where = tools::LocateDriver(libraryOption);

    Library lib(where.library);
    if (!lib) {
        std::fprintf(stderr, "k410-scan: cannot load %s: %s (%s)\n", where.library.c_str(), dlerror(),
                     tools::MissingLibraryHint(where).c_str());
        return 1;
    }
    // The casts rely on the signatures declared above; no TL header is included here, so the
    // compiler cannot check them against the library.
    auto init = reinterpret_cast<InitFn>(lib.Symbol("TLInitializeDriver"));
    auto term = reinterpret_cast<TermFn>(lib.Symbol("TLTerminateDriver"));
    // Both are required before either is called, so a driver that could not be ended is never
    // started.
    if (!init || !term) {
        std::fprintf(stderr, "k410-scan: %s lacks the TL driver functions\n", where.library.c_str());
        return 1;
    }
    const int32_t status = init(kCallerId);
    std::printf("TLInitializeDriver: %d\n", status);
    // Called even when the start failed, so both statuses are printed; the exit code is 0 only
    // when both are 0.
    const int32_t endStatus = term(kCallerId);
    std::printf("TLTerminateDriver: %d\n", endStatus);
    // Comes after the driver's end, so a log file written during either call is already there to
    // be found.
    std::printf("%s\n", DebugLogLine().c_str());
    return status == 0 && endStatus == 0 ? 0 : 1;
}
