// The codec debug log: line format, level filter, where the file may be created, size reset, threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"

namespace fs = std::filesystem;

namespace {

// Drives the codec's debug log from outside: a test sets mask and folder, logs a line, then reads
// the file back and checks its text, size or absence. The fixture gives each test a new temporary
// folder, UTC as time zone and a virtual clock standing at 1234 ms, so time stamps can be compared
// exactly. Mask and folder are process-wide, so they are cleared after a test, before its folder
// is removed.
std::string ReadFile(const fs::path& p)
{
    // A file that cannot be opened gives an empty string, so a missing log reads like an empty
    // one.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap, since the search resumes behind the last match. The searched
// text must not be empty: the position would not advance and the loop would not end.
int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

class JpgLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The start line and the stamps are compared as text, so the machine's own zone must not
        // shift them. tzset makes the C library read the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string pattern = (fs::temp_directory_path() / "jpglogXXXXXX").string();
        // mkdtemp replaces the six X in place, hence the writable string, and creates the folder
        // for its owner alone, which the log accepts.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        clock_.Advance(1234);
        jpgSetLogFolder(dir_.c_str());
    }
    void TearDown() override
    {
        jpgSetDebugMask(0);
        jpgSetLogFolder(nullptr);
        std::error_code ec;
        // RefusesAWorldWritableFolder changes the mode of the folder, so the owner's rights are
        // put back before the removal. The error code keeps a failure here from throwing.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path LogPath() const { return dir_ / "LWJPGDebugLog.Log"; }

    fs::path dir_;
    platform::clock::VirtualClock clock_;  // 2026-01-01 00:00:00 UTC, a Thursday
    // Declared after clock_ so that it is built from a living clock and destroyed before it.
    platform::clock::ScopedClock scoped_{clock_};
};

TEST_F(JpgLog, LineFormatAndLocation)
{
    jpgSetDebugMask(0x80000000u);
    // Must stay directly above the log call, because the expected text contains that call's line
    // number.
    const int line = __LINE__ + 1;
    JPG_LOG(1, "[%s:%d] %s hello %d\n", 42);
    // The tick 1234 appears as it is, while the stamp shows it as second 1. TestBody is the method
    // gtest generates for a test, so it is the function name in the line.
    const std::string expected = "\n1234=> Start time:\tThu Jan  1 00:00:01 2026\n\n"
                                 "2026-01-01, 00:00:01:0000,        1234 => [test_jpg_common_log.cpp:" +
                                 std::to_string(line) + "] TestBody hello 42\n";
    EXPECT_EQ(ReadFile(LogPath()), expected);

    // 1234 + 61000 = 62234 ms, which is 00:01:02 after midnight.
    clock_.Advance(61000);
    JPG_LOG(2, "[%s:%d] %s again\n");
    const std::string text = ReadFile(LogPath());
    EXPECT_EQ(CountOf(text, "Start time"), 1) << "the start line is written once per file and process";
    EXPECT_NE(text.find("2026-01-01, 00:01:02:0000,       62234 => [test_jpg_common_log.cpp:"), std::string::npos);

    struct stat st{};
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is private to the driver's user";
}

struct LevelCase {
    uint32_t mask;
    uint32_t level;
    bool written;
    const char* rule;
};

TEST_F(JpgLog, LevelFilter)
{
    // With mask 0x20000005 the memory bit is set aside and 5 remains as the limit: level 5 is
    // written and level 6 is dropped.
    const LevelCase cases[] = {
        {3, JPG_DEBUG_ALWAYS | 1, true, "mask 3 writes level 1"},
        {3, JPG_DEBUG_ALWAYS | 3, true, "mask 3 writes level 3"},
        {3, JPG_DEBUG_ALWAYS | 4, false, "mask 3 drops level 4"},
        {0x80000000u, JPG_DEBUG_ALWAYS | 9, true, "bit 31 in both lets every line through"},
        {0x80000000u, 2, false, "a line without bit 31 is filtered by level alone"},
        {0x20000005u, JPG_DEBUG_ALWAYS | 5, true, "the memory bit is not part of the level"},
        {0x20000005u, JPG_DEBUG_ALWAYS | 6, false, "the memory bit does not raise the level"},
        {0, JPG_DEBUG_ALWAYS | 1, false, "mask 0 writes nothing"},
    };
    // The cases share one growing file, so each rule text has to be unique to be found for its own
    // case. Four of the eight cases write, and the count at the end confirms that nothing else
    // slipped in.
    int expectedLines = 0;
    for (const LevelCase& c : cases) {
        jpgSetDebugMask(c.mask);
        jpgDebugPrint("", c.level, "", "[%s:%d] %s case %s\n", "f.cpp", 1, "Fn", c.rule);
        expectedLines += c.written ? 1 : 0;
        const std::string text = ReadFile(LogPath());
        EXPECT_EQ(text.find(c.rule) != std::string::npos, c.written) << c.rule;
    }
    EXPECT_EQ(CountOf(ReadFile(LogPath()), "[f.cpp:1] Fn case"), expectedLines);
}

TEST_F(JpgLog, LineWithoutBit31HasNoTimeStamp)
{
    jpgSetDebugMask(3);
    jpgDebugPrint("", 2, "pre: ", "[%s:%d] %s plain\n", "f.cpp", 7, "Fn");
    const std::string text = ReadFile(LogPath());
    // The caller's prefix stands where the stamp would be, directly after the blank line that ends
    // the start header.
    EXPECT_NE(text.find("\n\npre: [f.cpp:7] Fn plain\n"), std::string::npos) << text;
}

TEST_F(JpgLog, NothingWithoutAFolder)
{
    jpgSetDebugMask(0x80000000u);
    jpgSetLogFolder("");
    const fs::path cwd = fs::current_path();
    // A log opened by a relative name would land in the current folder, so the test moves into its
    // empty folder to catch it. It moves back before the checks because TearDown deletes that
    // folder.
    fs::current_path(dir_);
    JPG_LOG(1, "[%s:%d] %s no folder\n");
    jpgSetLogFolder(nullptr);
    JPG_LOG(1, "[%s:%d] %s no folder\n");
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir_)) << "no log in the current folder or anywhere under a fixed name";
}

TEST_F(JpgLog, NothingWithMaskZero)
{
    jpgSetDebugMask(0);
    JPG_LOG(1, "[%s:%d] %s silent\n");
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(JpgLog, RefusesAWorldWritableFolder)
{
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    jpgSetDebugMask(0x80000000u);
    JPG_LOG(1, "[%s:%d] %s shared folder\n");
    EXPECT_FALSE(fs::exists(LogPath())) << "a folder anyone may write to could hold a planted link";
}

TEST_F(JpgLog, DoesNotFollowALinkAtTheLogName)
{
    const fs::path target = dir_ / "victim";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // link is made.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, LogPath());
    jpgSetDebugMask(0x80000000u);
    JPG_LOG(1, "[%s:%d] %s through link\n");
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(JpgLog, UnsafeOrLongNamesWriteNothing)
{
    jpgSetDebugMask(0x80000000u);
    jpgDebugPrint("../escape.log", JPG_DEBUG_ALWAYS | 1, "", "[%s:%d] %s x\n", "f.cpp", 1, "Fn");
    jpgDebugPrint(std::string(51, 'n').c_str(), JPG_DEBUG_ALWAYS | 1, "", "[%s:%d] %s x\n", "f.cpp", 1, "Fn");
    EXPECT_TRUE(fs::is_empty(dir_));
    // The folder check cannot see a file written one level up, so the parent is checked on its
    // own.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.log"));
    // A plain name is written with the same mask and folder, which shows that the two calls above
    // were refused for their names.
    jpgDebugPrint("Other.Log", JPG_DEBUG_ALWAYS | 1, "", "[%s:%d] %s named\n", "f.cpp", 1, "Fn");
    EXPECT_NE(ReadFile(dir_ / "Other.Log").find("named"), std::string::npos);
}

struct SizeCase {
    uintmax_t size;
    bool emptied;
    const char* rule;
};

TEST_F(JpgLog, OversizedLogIsEmptiedAtFirstUse)
{
    const SizeCase cases[] = {
        {0x10000000u, false, "exactly 256 MiB is kept"},
        {0x10000001u, true, "beyond 256 MiB the previous data is deleted"},
    };
    for (const SizeCase& c : cases) {
        // A new folder is a new log: the size is checked again at its first line.
        jpgSetLogFolder(nullptr);
        { std::ofstream(LogPath()) << ""; }
        // Growing the file by its size avoids writing 256 MiB of data; the added part reads as
        // zeros.
        fs::resize_file(LogPath(), c.size);
        jpgSetLogFolder(dir_.c_str());
        jpgSetDebugMask(0x80000000u);
        JPG_LOG(1, "[%s:%d] %s first\n");
        const uintmax_t size = fs::file_size(LogPath());
        if (c.emptied) {
            const std::string text = ReadFile(LogPath());
            // rfind with position 0 matches at the very start only, so nothing may stand before
            // the deletion notice.
            EXPECT_EQ(text.rfind("Delete the previous log data.\n\n1234=> Start time:", 0), 0u) << c.rule;
            EXPECT_LT(size, 1000u) << c.rule;
        } else {
            EXPECT_GT(size, c.size) << c.rule;
        }
        fs::remove(LogPath());
    }
}

TEST_F(JpgLog, RetryWaitsAreLogged)
{
    jpgSetDebugMask(1);
    jpgSetAllocationFault([](uint32_t) { return true; });
    EXPECT_EQ(jpgAllocateRetry(1u << 20), nullptr);
    // The fixture does not clear the fault, so it has to go here or allocations in later tests
    // would fail too.
    jpgSetAllocationFault(nullptr);
    // One line is written per wait, not per try: 50 waits lie between 51 tries, and 1 << 20 is
    // 1048576.
    EXPECT_EQ(CountOf(ReadFile(LogPath()), "Sleep waiting for memory allocation, MemorySize = 1048576.\n"), 50);
}

// The engine's JPEG threads log at the same time: every line arrives whole.
TEST_F(JpgLog, ConcurrentLinesStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    jpgSetDebugMask(0x80000000u);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Inside a lambda the function name is operator(), which the search below relies
                // on.
                JPG_LOG(2, "[%s:%d] %s thread %d line %d of a longer text to widen the window\n", t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream text(ReadFile(LogPath()));
    const std::string head = "2026-01-01, 00:00:01:0000,        1234 => [test_jpg_common_log.cpp:";
    const std::string tail = " of a longer text to widen the window";
    int lines = 0;
    for (std::string line; std::getline(text, line);) {
        if (line.find("thread") == std::string::npos) {
            // The start header shares the file and carries no thread text, so it is passed over.
            continue;
        }
        ++lines;
        int t = -1;
        int i = -1;
        const size_t body = line.find("] operator() thread ");
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        ASSERT_NE(body, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + body, "] operator() thread %d line %d", &t, &i), 2) << line;
        EXPECT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
        // The head was asserted first and is longer than the tail, so the subtraction cannot go
        // below zero.
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
    // 4 threads of 200 lines make 800; a lost or merged line changes the count. The order between
    // threads is left open.
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
