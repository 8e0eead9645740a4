// Finds the machine root and maps the system's Windows-style paths onto it.
#include "platform/root/Root.h"

#include <dlfcn.h>

#include <cstdlib>

namespace platform::root {

// Works out the folder that stands for the machine and translates drive-letter paths into folders
// below it. MachineRoot tries the environment variable, then the location of the loaded library
// with its known suffix cut off, then the current directory. Nothing is cached, so each call
// evaluates this again.
std::string RootFromLibraryPath(std::string_view libraryPath)
{
    std::string suffix = "/" + std::string(kLibraryDir) + "/K410.so";
    if (libraryPath.size() <= suffix.size() || libraryPath.substr(libraryPath.size() - suffix.size()) != suffix)
        return {};
    return std::string(libraryPath.substr(0, libraryPath.size() - suffix.size()));
}

std::string MachineRoot()
{
    // An empty variable counts as unset. Trailing slashes go, but a lone "/" stays.
    if (const char* env = std::getenv("SCANDRV_ROOT"); env && *env) {
        std::string root = env;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root;
    }
    // The object that holds this function: K410.so when the layer is linked into it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&MachineRoot), &info) && info.dli_fname) {
        std::string root = RootFromLibraryPath(info.dli_fname);
        if (!root.empty())
            return root;
    }
    return ".";
}

std::string WindowsDirectory() { return MachineRoot() + "/Windows"; }

std::string MapPath(std::string_view path)
{
    std::string out;
    out.reserve(path.size() + 16);
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        // Clearing bit 0x20 turns a lower-case letter into upper case: 'c' (0x63) becomes 'C'
        // (0x43).
        char drive = static_cast<char>(path[0] & ~0x20);
        out = MachineRoot() + "/" + drive;
        start = 2;
        if (start == path.size())
            return out + "/";
        // "c:temp" has no separator, so one is added, giving <root>/C/temp.
        if (path[start] != '\\' && path[start] != '/')
            out += '/';
    }
    // Without a drive letter only the backslashes change, and no root is put in front.
    for (size_t i = start; i < path.size(); ++i)
        out += path[i] == '\\' ? '/' : path[i];
    return out;
}

}  // namespace platform::root
