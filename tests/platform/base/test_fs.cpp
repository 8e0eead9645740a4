// Files: safe name components, appends that never follow links, temp files, creation dates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/Fs.h"
#include "tests/support/TempRoot.h"

namespace fs = platform::fs;

// Runs the file helpers against real files under a temporary root and checks them by reading back
// or listing the folder. Refusal is reported through the result, so the tests look at both that
// result and what is left on disk. Each test that touches the disk makes its own root.
TEST(Fs, SafeComponentTable)
{
    // Separators, spaces, colons and NUL each become one underscore, so the seven characters of "a
    // b\c:d" stay seven. Dots survive inside a longer name, where they cannot climb without a
    // separator, but a name that is just "." or ".." is replaced whole.
    struct Case {
        std::string in;
        std::string out;
        const char* fault;
    } cases[] = {
        {"SN12345", "SN12345", "plain serials must stay readable"},
        {"../../etc/passwd", ".._.._etc_passwd", "a path escapes the folder"},
        {"..", "_", "a parent reference"},
        {".", "_", "the folder itself"},
        {"", "_", "an empty name"},
        {std::string("A\0B", 3), "A_B", "an embedded NUL cuts the name"},
        {"a b\\c:d", "a_b_c_d", "separators and drive colons"},
        {std::string(100, 'x'), std::string(64, 'x'), "an unbounded name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fs::SafeComponent(c.in), c.out) << c.fault;
}

TEST(Fs, AppendCreatesAndAppends)
{
    testsupport::TempRoot root;
    std::string path = root / "log.txt";
    ASSERT_TRUE(fs::AppendToFile(path, "ab", 2));
    ASSERT_TRUE(fs::AppendToFile(path, "cd", 2));
    EXPECT_EQ(fs::ReadFile(path), "abcd");
    auto created = fs::CreationTime(path);
    ASSERT_TRUE(created);
    EXPECT_LE(std::llabs(static_cast<long long>(*created - std::time(nullptr))), 5);
}

TEST(Fs, AppendNeverFollowsALink)
{
    testsupport::TempRoot root;
    std::string target = root / "target.txt";
    ASSERT_TRUE(fs::AppendToFile(target, "keep", 4));
    ASSERT_EQ(::symlink(target.c_str(), (root / "link.txt").c_str()), 0);
    // The target exists and is writable, so an append that followed the link would succeed and
    // change it.
    EXPECT_FALSE(fs::AppendToFile(root / "link.txt", "evil", 4));
    EXPECT_EQ(fs::ReadFile(target), "keep");
}

TEST(Fs, TempFileLeavesNoName)
{
    testsupport::TempRoot root;
    {
        fs::File f = fs::CreateTempFile(root.Path());
        ASSERT_TRUE(f.IsOpen());
        ASSERT_TRUE(f.WriteAt("hello", 5, 1000));
        char buf[5];
        EXPECT_EQ(f.ReadAt(buf, 5, 1000), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        // The handle is still open here, yet the folder lists nothing: the name is gone before the
        // file is closed.
        EXPECT_TRUE(std::filesystem::is_empty(root.Path()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.Path()));
}

TEST(Fs, AtomicWriteReplacesWhole)
{
    testsupport::TempRoot root;
    std::string path = root / "x.ini";
    ASSERT_TRUE(fs::WriteFileAtomic(path, "first"));
    ASSERT_TRUE(fs::WriteFileAtomic(path, "second"));
    EXPECT_EQ(fs::ReadFile(path), "second");
    EXPECT_FALSE(fs::WriteFileAtomic(root / "missing/dir/x", "y"));
}

TEST(Fs, ReadFileIsBounded)
{
    testsupport::TempRoot root;
    ASSERT_TRUE(fs::WriteFileAtomic(root / "big", std::string(100, 'x')));
    // The limit is inclusive, and a longer file is refused, not cut.
    EXPECT_FALSE(fs::ReadFile(root / "big", 99));
    EXPECT_TRUE(fs::ReadFile(root / "big", 100));
}

TEST(Fs, MakeDirs)
{
    testsupport::TempRoot root;
    EXPECT_TRUE(fs::MakeDirs(root / "a/b/c"));
    EXPECT_TRUE(fs::MakeDirs(root / "a/b/c"));
    ASSERT_TRUE(fs::WriteFileAtomic(root / "file", "x"));
    EXPECT_FALSE(fs::MakeDirs(root / "file"));
}
