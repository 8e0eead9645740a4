// The one rule by which every tool finds the machine root and K410.so.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/common/DriverLocation.h"

namespace {

// Checks how a tool works out its root, library and build tree, and what it advises when the
// library is absent. LocateDriver gets all its inputs in one struct, including the file check, so
// the cases need no real files or environment. Its result has the same form that
// MissingLibraryHint takes, and the second test fills that in by hand.
constexpr const char* kBelow = "/Windows/RUROZAZ/SCANDRV/K410/K410.so";

TEST(DriverLocation, RootAndLibraryFollowOneOrder)
{
    // The only paths that exist for these cases. /x/root is there to show that a root beside the
    // program is not enough: the program must also be in a bin folder. The library paths are not
    // listed, so a location is returned whether or not the library is there.
    const std::set<std::string> present = {"/b/build/root", "/x/root"};
    struct Case {
        const char* what;
        // Null stands for an unset variable and "" for one set to nothing; both must lead to the
        // same result.
        const char* envRoot;
        const char* program;
        const char* library;
        const char* root;
        const char* libraryFound;
        // Reported even when the environment's root wins, because the hint needs it for its
        // install command. Empty means there is none.
        const char* buildTree;
    } cases[] = {
        {"the environment's root wins over the build tree", "/r", "/b/build/bin/k410-probe", "", "/r",
         "/r/Windows/RUROZAZ/SCANDRV/K410/K410.so", "/b/build"},
        {"trailing slashes of the environment's root are dropped", "/r//", "/b/build/bin/k410-scan", "", "/r",
         "/r/Windows/RUROZAZ/SCANDRV/K410/K410.so", "/b/build"},
        {"an empty environment value counts as unset", "", "/b/build/bin/k410-scan", "", "/b/build/root",
         "/b/build/root/Windows/RUROZAZ/SCANDRV/K410/K410.so", "/b/build"},
        {"a build-tree program takes the root beside its bin folder", nullptr, "/b/build/bin/k410-probe", "",
         "/b/build/root", "/b/build/root/Windows/RUROZAZ/SCANDRV/K410/K410.so", "/b/build"},
        {"a named library in a root's place names the root", nullptr, "/b/build/bin/k410-probe",
         "/lib/Windows/RUROZAZ/SCANDRV/K410/K410.so", "/lib", "/lib/Windows/RUROZAZ/SCANDRV/K410/K410.so",
         "/b/build"},
        {"a named library elsewhere leaves the root to the build tree", nullptr, "/b/build/bin/k410-probe",
         "/tmp/K410.so", "/b/build/root", "/tmp/K410.so", "/b/build"},
        {"a program outside a bin folder has no build tree", nullptr, "/x/k410-probe", "", ".",
         "./Windows/RUROZAZ/SCANDRV/K410/K410.so", ""},
        {"a bin folder without a root beside it is no build tree", nullptr, "/usr/bin/k410-probe", "", ".",
         "./Windows/RUROZAZ/SCANDRV/K410/K410.so", ""},
        {"an unknown program path", nullptr, "", "", ".", "./Windows/RUROZAZ/SCANDRV/K410/K410.so", ""},
    };
    for (const Case& c : cases) {
        tools::DriverLocationInputs in;
        in.envRoot = c.envRoot;
        in.programPath = c.program;
        in.library = c.library;
        // Stands in for the file system.
        in.exists = [&present](const std::string& path) { return present.count(path) != 0; };
        const tools::DriverLocation where = tools::LocateDriver(in);
        EXPECT_EQ(where.root, c.root) << c.what;
        EXPECT_EQ(where.library, c.libraryFound) << c.what;
        EXPECT_EQ(where.buildTree, c.buildTree) << c.what;
    }
}

TEST(DriverLocation, HintSaysHowToGetTheLibrary)
{
    struct Case {
        const char* what;
        // The values are root, library and build tree, in that order. A library path equal to the
        // root plus kBelow is the regular place; the last case has another path and so gets the
        // --library hint.
        tools::DriverLocation where;
        const char* hint;
    } cases[] = {
        {"another root is laid out from the build tree",
         {"/tmp/r", std::string("/tmp/r") + kBelow, "/b/build"},
         "lay out the root with: cmake --install /b/build --prefix /tmp/r"},
        {"without a known build tree the command names a placeholder",
         {"/tmp/r", std::string("/tmp/r") + kBelow, ""},
         "lay out the root with: cmake --install BUILD --prefix /tmp/r"},
        {"the build tree's own root is filled by building the library",
         {"/b/build/root", std::string("/b/build/root") + kBelow, "/b/build"},
         "build it with: cmake --build /b/build --target K410"},
        {"a library named by the user", {"/b/build/root", "/tmp/K410.so", "/b/build"},
         "the library named with --library is not there"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tools::MissingLibraryHint(c.where), c.hint) << c.what;
}

}  // namespace
