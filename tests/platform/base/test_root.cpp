// Machine root and the mapping of Windows-style paths.
#include <gtest/gtest.h>

#include "platform/root/Root.h"
#include "tests/support/TempRoot.h"

using platform::root::MapPath;

// Checks that the machine root follows the environment, that Windows-style paths map below it, and
// that a library's own path can name the root. The mapping tests hold a TempRoot for their whole
// body, and its Path() is the root they expect back.
TEST(Root, EnvironmentNamesTheRoot)
{
    testsupport::TempRoot root;
    EXPECT_EQ(platform::root::MachineRoot(), root.Path());
    EXPECT_EQ(platform::root::WindowsDirectory(), root.Path() + "/Windows");
}

TEST(Root, MapPathTable)
{
    testsupport::TempRoot root;
    const std::string r = root.Path();
    // Each case carries its input, the expected result and the fault it guards against, which is
    // printed when the comparison fails.
    struct Case {
        const char* in;
        std::string out;
        const char* fault;
    } cases[] = {
        {"C:\\", r + "/C/", "the default save folder must land in the root, not in /"},
        {"C:\\Temp\\Logs\\", r + "/C/Temp/Logs/", "backslashes left in a path"},
        {"d:\\x", r + "/D/x", "a lower-case drive letter makes a second drive folder"},
        {"C:", r + "/C/", "a bare drive is the drive's top folder"},
        {"C:rel", r + "/C/rel", "a drive-relative name escapes the drive folder"},
        {"/var/tmp/logs/", "/var/tmp/logs/", "a POSIX absolute path must stay as it is"},
        {"sub\\file.txt", "sub/file.txt", "a relative path must stay relative"},
        {"", "", "an empty path maps to empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapPath(c.in), c.out) << c.in << ": " << c.fault;
}

TEST(Root, RootFromLibraryPath)
{
    EXPECT_EQ(platform::root::RootFromLibraryPath("/opt/scan/Windows/RUROZAZ/SCANDRV/K410/K410.so"), "/opt/scan");
    // Without a Windows folder in the path there is nothing to cut at, so the result is empty.
    EXPECT_EQ(platform::root::RootFromLibraryPath("/opt/scan/lib/K410.so"), "");
    // A relative path has no folder before Windows that could serve as the root, so this is empty
    // too.
    EXPECT_EQ(platform::root::RootFromLibraryPath("Windows/RUROZAZ/SCANDRV/K410/K410.so"), "");
}
