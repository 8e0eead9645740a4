// k410-scan: drives K410.so through its TL interface alone. At this stage it starts and ends the
// driver and says where the debug log went.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/root/Root.h"

namespace {

using InitFn = int32_t (*)(uint32_t);
using TermFn = int32_t (*)(uint32_t);

constexpr uint32_t kCallerId = 0x4b41;

// Closes the library handle when the program leaves.
class Library {
public:
    explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle_)
            dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    void* Symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_;
};

void Usage()
{
    std::fprintf(stderr,
                 "usage: k410-scan [--library PATH]\n"
                 "  Starts and ends the driver; the machine root is $SCANDRV_ROOT.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string root = platform::root::MachineRoot();
    std::string library = root + "/" + std::string(platform::root::kLibraryDir) + "/K410.so";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    Library lib(library);
    if (!lib) {
        std::fprintf(stderr, "k410-scan: cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    auto init = reinterpret_cast<InitFn>(lib.Symbol("TLInitializeDriver"));
    auto term = reinterpret_cast<TermFn>(lib.Symbol("TLTerminateDriver"));
    if (!init || !term) {
        std::fprintf(stderr, "k410-scan: %s lacks the TL driver functions\n", library.c_str());
        return 1;
    }
    int32_t status = init(kCallerId);
    std::printf("TLInitializeDriver: %d\n", status);
    int32_t endStatus = term(kCallerId);
    std::printf("TLTerminateDriver: %d\n", endStatus);

    std::string savePath = "C:\\";
    if (auto key = platform::registry::Key::Open(platform::registry::Hive::LocalMachine, "Software\\QuorData\\TWAIN"))
        savePath = key->GetString("SAVEPATH").value_or(savePath);
    std::printf("debug log: %sTLDrv.txt\n", platform::root::MapPath(savePath).c_str());
    return status == 0 && endStatus == 0 ? 0 : 1;
}
