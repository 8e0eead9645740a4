// Finds the machine root and K410.so for a tool, from the environment and the program's own place.
#include "tools/common/DriverLocation.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/root/Root.h"

namespace tools {
namespace {

std::string LibraryBelow(const std::string& root)
{
    return root + "/" + std::string(platform::root::kLibraryDir) + "/K410.so";
}

std::string TrimSlashes(std::string path)
{
    // The size test keeps a bare "/" whole, while "/srv/root//" becomes "/srv/root".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string RootFor(const DriverLocationInputs& in, const std::string& buildTree)
{
    // A variable that is set but empty counts as unset and falls through to the next rule.
    if (in.envRoot && *in.envRoot)
        return TrimSlashes(in.envRoot);
    if (!in.library.empty()) {
        std::string root = platform::root::RootFromLibraryPath(in.library);
        if (!root.empty())
            return root;
    }
    if (!buildTree.empty())
        return buildTree + "/root";
    return std::string(".");
}

}  // namespace

DriverLocation LocateDriver(const DriverLocationInputs& in)
{
    DriverLocation where;
    if (!in.programPath.empty()) {
        const std::filesystem::path program(in.programPath);
        const std::filesystem::path bin = program.parent_path();
        // For "/b/bin/k410-probe" the build folder is "/b", and it is accepted only when "/b/root"
        // exists. Without an exists function no build tree is recognised.
        if (bin.filename() == "bin") {
            const std::string build = bin.parent_path().string();
            if (!build.empty() && in.exists && in.exists(build + "/root"))
                where.buildTree = build;
        }
    }

    where.root = RootFor(in, where.buildTree);
    where.library = in.library.empty() ? LibraryBelow(where.root) : std::string(in.library);
    return where;
}

DriverLocation LocateDriver(std::string_view library)
{
    std::error_code ec;
    // A failed read leaves the program path empty, which skips only the build-tree rule.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = ec ? std::string() : self.string();
    DriverLocationInputs in;
    in.envRoot = std::getenv("SCANDRV_ROOT");
    // This is a view, so the string program has to outlive the call to LocateDriver below.
    in.programPath = program;
    in.library = library;
    in.exists = [](const std::string& path) {
        std::error_code err;
        return std::filesystem::exists(path, err);
    };
    DriverLocation where = LocateDriver(in);
    // where.root is a copy by now, so replacing the variable cannot disturb it, although
    // in.envRoot pointed into the environment.
    setenv("SCANDRV_ROOT", where.root.c_str(), 1);
    return where;
}

std::string MissingLibraryHint(const DriverLocation& where)
{
    // A default path is built from this same root, so a difference means that the user named the
    // library.
    if (where.library != LibraryBelow(where.root))
        return "the library named with --library is not there";
    const std::string build = where.buildTree.empty() ? std::string("BUILD") : where.buildTree;
    // With build tree "/b", the root "/b/root" gets the build command, and a root "/srv" gets
    // "cmake --install /b --prefix /srv". BUILD stands in when no build tree was found.
    if (!where.buildTree.empty() && where.root == where.buildTree + "/root")
        return "build it with: cmake --build " + build + " --target K410";
    return "lay out the root with: cmake --install " + build + " --prefix " + where.root;
}

}  // namespace tools
