// Tests of the debug log as the library uses it: settings from the registry hive, the header, the
// line format, thread slots, expiry, the plain append, dumps, and logging from many threads.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lld/device/Log.h"
#include "lld/device/LogWriter.h"
#include "lld/device/OsWrap.h"
#include "lld/device/SystemInfo.h"
#include "platform/clock/Clock.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"

namespace {

using namespace std::chrono_literals;
using platform::registry::Hive;
using test_support::ReadAll;
using test_support::SplitCrLf;
using test_support::Watchdog;

// The fixture writes its settings to this key in the local machine hive, and InitDebugLog has to
// read the same key to see them.
constexpr const char* kKey = "Software\\QuorData\\TWAIN";

// The parts of one log line that the tests compare. The time stamp is checked for its form in
// ParseLine but not kept.
struct Line {
    uint32_t pid = 0;
    uint32_t tid = 0;
    size_t indent = 0;
    std::string text;
};

// Returns nullopt for text without the prefix. That is a normal case too: lines logged after
// TermDebugLog are bare text, so callers decide whether a failed parse is an error.
std::optional<Line> ParseLine(const std::string& s)
{
    // The space group is greedy, so it takes the whole indentation: a prefix followed by 12 spaces
    // and "worker line" gives indent 12. A message that itself starts with spaces would be counted
    // as indented. The pattern is static because building a regex for each of thousands of lines
    // is slow.
    static const std::regex format("([0-9a-f]+)-([0-9a-f]+):[0-9]+\\.[0-9]{3} : ( *)(.*)");
    std::smatch m;
    if (!std::regex_match(s, m, format))
        return std::nullopt;
    Line line;
    // Both ids are printed in hexadecimal without 0x, so base 16 must be given: "1a2f" is 6703.
    line.pid = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    line.tid = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
    line.indent = m[3].length();
    line.text = m[4].str();
    return line;
}

class LogTest : public ::testing::Test {
protected:
    // The short calibration interval keeps each log start quick. The ring size is set back because
    // some tests shrink it through a free function, and that setting is not tied to one log or one
    // fixture.
    void SetUp() override
    {
        SetCpuClockCalibrationIntervalMs(1);
        SetLogRingSize(LogWriter::kRingSize);
        std::filesystem::create_directories(LogFolder());
    }
    // Closes a log that the test left open, also when an ASSERT ended the test early. Many tests
    // have closed it by then, so a second close must do no harm. It runs before root is destroyed,
    // so the log is shut while its folder still exists.
    void TearDown() override { TermDebugLog(); }

    void SetDword(const char* name, uint32_t value)
    {
        // A failed ASSERT in a helper returns from the helper alone. The failure is recorded, but
        // the calling test goes on.
        ASSERT_TRUE(platform::registry::SetDword(Hive::LocalMachine, kKey, name, value));
    }
    void SetString(const char* name, const std::string& value)
    {
        ASSERT_TRUE(platform::registry::SetString(Hive::LocalMachine, kKey, name, value));
    }
    // Drive C: of the tested paths is the folder C below the temporary root, so "C:\\Logs" in
    // SAVEPATH means this folder.
    std::string LogFolder() const { return root.Path() + "/C/Logs"; }
    std::string LogFile() const { return LogFolder() + "/TLDrv.txt"; }
    // Settings must be in the registry before InitDebugLog, which reads them at the start.
    // BUFFERED_LOG is written only for an unbuffered start, so a test that later wants buffering
    // again has to reset the value itself.
    void StartLog(uint32_t level = 1, bool buffered = true)
    {
        SetString("SAVEPATH", "C:\\Logs");
        SetDword("DRIVERLEVEL", level);
        if (!buffered)
            SetDword("BUFFERED_LOG", 0);
        InitDebugLog();
    }
    std::vector<std::string> Lines() const { return SplitCrLf(ReadAll(LogFile())); }
    // The texts of the lines after the header.
    std::vector<std::string> BodyTexts() const
    {
        // Lines that do not parse are kept as they are, so that damaged or bare lines show up in
        // the comparisons instead of vanishing.
        std::vector<std::string> texts;
        for (const auto& raw : Lines()) {
            auto line = ParseLine(raw);
            texts.push_back(line ? line->text : raw);
        }
        // start ends up one past the last header marker. With a CPU name line the header has 4 + 8
        // + 5 = 17 lines, the markers sit at 15 and 16, and start becomes 17. Without any marker
        // it stays 0 and the whole file is returned.
        size_t start = 0;
        for (size_t i = 0; i < texts.size() && i < 30; ++i)
            if (texts[i].rfind("CPU frequency : ", 0) == 0 || texts[i].rfind("Driver dll (", 0) == 0)
                start = i + 1;
        return {texts.begin() + static_cast<std::ptrdiff_t>(start), texts.end()};
    }

    // gtest builds a new fixture for each test, so files and logs of one test are not seen by the
    // next.
    test_support::TempRoot root;
};

// Rebuilds the version line from uname, since the kernel release differs between machines. The
// branch for a failed uname gives zeros and an empty suffix.
std::string ExpectedVersionLine()
{
    utsname u{};
    if (::uname(&u) != 0)
        return "Windows: Version 0.0 build 0 ";
    std::smatch m;
    // The match results hold iterators into this string, so it must be a named object that lives
    // as long as m is used.
    std::string release = u.release;
    // "6.8.0-45-generic" gives version 6.8, build 0 and the suffix "-45-generic". The third number
    // is optional and counts as 0 when absent.
    std::regex_search(release, m, std::regex("^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?"));
    std::string build = m[4].matched ? std::to_string(std::stoi(m[4].str())) : "0";
    return "Windows: Version " + m[1].str() + "." + m[2].str() + " build " + build + " " + m.suffix().str();
}

TEST_F(LogTest, HeaderAndLinesReachTheSaveFolder)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The base is midnight UTC on 1 January 2026; 13 h, 5 min and 9 s on top give the expected
    // "2026/1/1 13:05:09". That holds only because TZ was set to UTC first.
    platform::clock::VirtualClock clock(1767225600 + 13 * 3600 + 5 * 60 + 9);
    platform::clock::ScopedClock useClock(clock);
    StartLog(1);
    EXPECT_EQ(LogPrintf(1, "=> %s ", "TLInitializeDriver") > 0, true);
    TermDebugLog();

    std::string text = ReadAll(LogFile());
    ASSERT_FALSE(text.empty()) << "no log in " << LogFile();
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a line ends without CR LF at byte " << i;
        }
    }

    std::vector<std::string> texts;
    for (const auto& raw : SplitCrLf(text)) {
        // The header is written by the thread that calls InitDebugLog, so its lines must carry the
        // same ids as the test's own line.
        auto line = ParseLine(raw);
        ASSERT_TRUE(line) << "not in the line format: " << raw;
        EXPECT_EQ(line->pid, static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(line->tid, static_cast<uint32_t>(::gettid()));
        EXPECT_EQ(line->indent, 0u) << "the thread that started the log is not indented";
        texts.push_back(line->text);
    }
    char pid[32];
    std::snprintf(pid, sizeof pid, "Process ID: %x", static_cast<unsigned>(::getpid()));
    std::vector<std::string> expected = {
        "============Debug Start============",
        "Date: 2026/1/1 13:05:09",
        pid,
        ExpectedVersionLine(),
    };
    const char* memory[] = {"dwMemoryLoad", "ullTotalPhys", "ullAvailPhys", "ullTotalPageFile", "ullAvailPageFile",
                            "ullTotalVirtual", "ullAvailVirtual", "ullAvailExtendedVirtual"};
    // Four fixed lines, eight memory lines and at least five more: family, count, frequency,
    // driver and the test's own line. This guards the indexing below, where i moves forward
    // without further bounds checks.
    ASSERT_GE(texts.size(), expected.size() + 8 + 5);
    size_t i = 0;
    for (; i < expected.size(); ++i)
        EXPECT_EQ(texts[i], expected[i]);
    for (const char* name : memory) {
        EXPECT_TRUE(std::regex_match(texts[i], std::regex(std::string("MemoryStatus\\.") + name + " : [0-9]+")))
            << texts[i];
        ++i;
    }
    // The name line may be absent, so i moves past it only when it is there. The lines after it
    // are then found at either position.
    if (texts[i].rfind("CPU Name String : ", 0) == 0)
        ++i;
    EXPECT_TRUE(std::regex_match(texts[i++], std::regex("CPU Family [0-9]+ Model [0-9]+ Stepping [0-9]+")));
    EXPECT_TRUE(std::regex_match(texts[i++], std::regex("CPU count : [1-4]")));
    std::smatch mhz;
    ASSERT_TRUE(std::regex_match(texts[i], mhz, std::regex("CPU frequency : ([0-9]+\\.[0-9]{3}) Mhz"))) << texts[i];
    EXPECT_GT(std::stod(mhz[1].str()), 0.0) << "the clock was not measured";
    ++i;
    char version[64];
    std::snprintf(version, sizeof version, ") version = %d.%d.%d.%d", K410_VERSION_MAJOR, K410_VERSION_MINOR,
                  K410_VERSION_PATCH, K410_VERSION_BUILD);
    // The length check wants more than the line would have with empty parentheses and one-digit
    // version numbers, so that a missing driver path is noticed.
    EXPECT_TRUE(texts[i].rfind("Driver dll (", 0) == 0 && texts[i].find(version) != std::string::npos &&
                texts[i].size() > std::string("Driver dll () version = 1.0.0.0").size())
        << texts[i];
    ++i;
    // Exactly one line may follow the header. An extra line anywhere would shift the count and
    // fail here.
    ASSERT_EQ(texts.size(), i + 1);
    EXPECT_EQ(texts[i], "=> TLInitializeDriver ");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogTest, StartNeitherPinsNorRaisesTheThread)
{
    // A real-time spin in every test's log start would stall CI, which runs as root.
    cpu_set_t before, after;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int policyBefore = sched_getscheduler(0);
    StartLog(1);
    // The state is compared with the one before the start, since the runner may already limit the
    // CPUs. Id 0 means the calling thread, which is the one StartLog ran on.
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "the calling thread's affinity changed";
    EXPECT_EQ(sched_getscheduler(0), policyBefore);
    // The comparison above would also pass if the thread had been real-time from the beginning;
    // this check excludes that.
    EXPECT_NE(sched_getscheduler(0), SCHED_FIFO);
}

// A line is written when its level is not above the larger of the two settings, compared as
// unsigned, and that larger value is not 0.
struct LevelCase {
    uint32_t debugLevel;
    uint32_t driverLevel;
    uint32_t lineLevel;
    bool written;
    const char* catches;
};

class LogLevel : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevel, LargerOfTheTwoValuesDecides)
{
    const LevelCase& c = GetParam();
    SetString("SAVEPATH", "C:\\Logs");
    SetDword("DEBUGLEVEL", c.debugLevel);
    SetDword("DRIVERLEVEL", c.driverLevel);
    InitDebugLog();
    EXPECT_EQ(GetDebugLevel(), std::max(c.debugLevel, c.driverLevel));
    // The return value and the file are checked separately: a line could be reported as written
    // and still be missing from the file.
    int n = LogPrintf(c.lineLevel, "marker line");
    EXPECT_EQ(n > 0, c.written) << c.catches;
    TermDebugLog();
    bool present = ReadAll(LogFile()).find("marker line") != std::string::npos;
    EXPECT_EQ(present, c.written) << c.catches;
    if (c.debugLevel == 0 && c.driverLevel == 0) {
        EXPECT_FALSE(platform::fs::FileExists(LogFile())) << "level 0 must write no file, not even a header";
    }
}

// Two rows need care. With 0x80000000 read as signed, the maximum would be 1 and the line at
// 0x7FFFFFFF would be dropped. In the row of three zeros a plain "line level <= debug level" would
// be true, so level 0 needs its own test for being off.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLevel,
    ::testing::Values(LevelCase{1, 3, 2, true, "DRIVERLEVEL ignored when larger"},
                      LevelCase{3, 1, 3, true, "DEBUGLEVEL ignored when larger"},
                      LevelCase{1, 0, 2, false, "a line above the level written"},
                      LevelCase{0, 0, 1, false, "level 0 wrote"},
                      LevelCase{0, 0, 0, false, "a level-0 line written while the log is off"},
                      LevelCase{0x80000000u, 1, 0x7FFFFFFFu, true, "levels compared as signed"},
                      LevelCase{2, 2, 1, true, "a line below the level dropped"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) {
        // gtest wants unique names of letters and digits here, so the levels are spelled out in
        // decimal.
        return "debug" + std::to_string(info.param.debugLevel) + "_driver" + std::to_string(info.param.driverLevel) +
               "_line" + std::to_string(info.param.lineLevel);
    });

struct FolderCase {
    const char* name;
    std::string savePath;       // "" = value missing; "<root>" is replaced by the machine root
    std::string expectedFolder;
    std::string expectedFile;   // below the machine root
    const char* catches;
};

// Inside this suite the class name hides LogTest::LogFolder(), so the test builds its paths from
// root instead of calling that method.
class LogFolder : public LogTest, public ::testing::WithParamInterface<FolderCase> {};

// The parameters are created before any fixture exists, so the temporary root is filled in while
// the test runs. Only the first "<root>" is replaced, and 6 is its length; text without it comes
// back unchanged.
std::string ReplaceRoot(std::string text, const std::string& root)
{
    size_t at = text.find("<root>");
    if (at != std::string::npos)
        text.replace(at, 6, root);
    return text;
}

TEST_P(LogFolder, SavePathNamesTheLogFolder)
{
    const FolderCase& c = GetParam();
    std::filesystem::create_directories(root.Path() + "/C");
    std::filesystem::create_directories(root.Path() + "/posix");
    // An empty path leaves the value unset rather than storing an empty string, so the default
    // folder is tested.
    if (!c.savePath.empty())
        SetString("SAVEPATH", ReplaceRoot(c.savePath, root.Path()));
    SetDword("DEBUGLEVEL", 1);
    InitDebugLog();
    // The reported folder keeps the form of the setting and ends in one backslash, even for a
    // POSIX path. The file check after the close shows where that folder really lies on disk.
    EXPECT_EQ(GetSaveFolder(), ReplaceRoot(c.expectedFolder, root.Path())) << c.catches;
    TermDebugLog();
    EXPECT_TRUE(platform::fs::FileExists(root.Path() + c.expectedFile)) << c.catches;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFolder,
    ::testing::Values(
        FolderCase{"NoTrailingBackslash", "C:\\Logs", "C:\\Logs\\", "/C/Logs/TLDrv.txt", "backslash not appended"},
        FolderCase{"TrailingBackslash", "C:\\Logs\\", "C:\\Logs\\", "/C/Logs/TLDrv.txt", "backslash doubled"},
        FolderCase{"Missing", "", "C:\\", "/C/TLDrv.txt", "default folder not C:\\"},
        FolderCase{"PosixPath", "<root>/posix", "<root>/posix\\", "/posix/TLDrv.txt", "POSIX folder not kept"},
        FolderCase{"RootedWithoutDrive", "\\Logs", "\\Logs\\", "/C/Logs/TLDrv.txt",
                   "a drive-relative folder escaped the machine root"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, MissingKeyLogsNothing)
{
    InitDebugLog();
    EXPECT_EQ(GetDebugLevel(), 0u);
    // With no key at all the folder is a bare backslash. That differs from a key without SAVEPATH,
    // where the default is "C:\\".
    EXPECT_EQ(GetSaveFolder(), "\\");
    EXPECT_EQ(LogPrintf(1, "nothing"), 0);
    EXPECT_EQ(LogAddThread(OsCurrentThreadId()), 0) << "a writer exists at level 0";
    TermDebugLog();
    EXPECT_FALSE(platform::fs::FileExists(root.Path() + "/C/TLDrv.txt"));
}

// deleted tells whether the old content must be gone after a start at the given age, DELETELOG
// value and level.
struct ExpiryCase {
    const char* name;
    uint32_t deleteLog;
    int64_t ageDays;
    uint32_t level;
    bool deleted;
    const char* catches;
};

class LogExpiry : public LogTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(LogExpiry, OldLogIsDeletedAtStart)
{
    const ExpiryCase& c = GetParam();
    const char old[] = "OLD CONTENT\r\n";
    ASSERT_TRUE(platform::fs::AppendToFile(LogFile(), old, sizeof old - 1));
    auto created = platform::fs::CreationTime(LogFile());
    ASSERT_TRUE(created);
    // The file gets its real creation time, so the clock is moved instead of the file: an age of 7
    // days puts it 7 * 86400 = 604800 seconds after creation. The clock must be in place before
    // InitDebugLog, which does the expiry.
    platform::clock::VirtualClock clock(*created + c.ageDays * 86400);
    platform::clock::ScopedClock useClock(clock);
    SetString("SAVEPATH", "C:\\Logs");
    SetDword("DRIVERLEVEL", c.level);
    SetDword("DELETELOG", c.deleteLog);
    InitDebugLog();
    LogPrintf(1, "new line");
    TermDebugLog();
    std::string text = ReadAll(LogFile());
    EXPECT_EQ(text.find("OLD CONTENT") == std::string::npos, c.deleted) << c.catches;
    // At offset 0 the old text still comes first, so the new lines were added behind it.
    if (!c.deleted && c.level) {
        EXPECT_EQ(text.rfind("OLD CONTENT", 0), 0u) << "a kept log must be appended to";
    }
}

// The limit is inclusive: at DELETELOG 7 an age of 7 days deletes and 6 days keeps. The age of -30
// days would turn into a huge number if it were computed as unsigned, and the log would be lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogExpiry,
    ::testing::Values(ExpiryCase{"SevenOfSeven", 7, 7, 1, true, "a log of exactly the age kept"},
                      ExpiryCase{"SixOfSeven", 7, 6, 1, false, "a younger log deleted"},
                      ExpiryCase{"Future", 7, -30, 1, false, "a creation date in the future counted as old"},
                      ExpiryCase{"ZeroKeeps", 0, 1000, 1, false, "DELETELOG 0 deleted"},
                      ExpiryCase{"LevelZero", 1, 10, 0, false, "expiry ran with the log off"},
                      ExpiryCase{"OneDay", 1, 1, 1, true, "day counting off by one"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, RegisteredThreadIsIndentedBySlot)
{
    Watchdog dog(30s);
    StartLog(1);
    // Slots 1 and 2 go to other threads, so the worker lands in slot 3.
    ASSERT_EQ(LogAddThread(0x7fff0001u), 1);
    // These ids belong to no thread of the test; registration goes by number. The opener holds
    // slot 0 and the two ids fill 1 and 2, so the worker gets slot 3 and 3 * 4 = 12 spaces.
    ASSERT_EQ(LogAddThread(0x7fff0002u), 1);
    uint32_t workerId = 0, strangerId = 0;
    std::thread worker([&] {
        // The id must be taken inside the new thread, since the call reports the thread that makes
        // it.
        workerId = OsCurrentThreadId();
        ASSERT_EQ(LogAddThread(workerId), 1);
        LogPrintf(1, "worker line");
        EXPECT_EQ(LogRemoveThread(workerId), 1);
        LogPrintf(1, "worker unregistered");
    });
    worker.join();
    std::thread stranger([&] {
        strangerId = OsCurrentThreadId();
        LogPrintf(1, "stranger line");
    });
    stranger.join();
    LogPrintf(1, "opener line");
    EXPECT_EQ(LogRemoveThread(0x7fff0099u), 0) << "removed an id that was never added";
    TermDebugLog();
    EXPECT_EQ(LogAddThread(0x7fff0003u), 0) << "registered without a writer";

    // Keyed by text, which works because each message in this test is logged once; a repeated text
    // would overwrite the earlier line.
    std::map<std::string, Line> byText;
    for (const auto& raw : Lines())
        if (auto line = ParseLine(raw))
            byText[line->text] = *line;
    ASSERT_TRUE(byText.count("worker line"));
    EXPECT_EQ(byText["worker line"].indent, 12u) << "slot 3 must give 12 spaces";
    EXPECT_EQ(byText["worker line"].tid, workerId) << "the line carries another thread's id";
    EXPECT_EQ(byText["worker unregistered"].indent, 0u);
    EXPECT_EQ(byText["stranger line"].indent, 0u) << "an unregistered thread was indented";
    EXPECT_EQ(byText["stranger line"].tid, strangerId);
    EXPECT_EQ(byText["opener line"].indent, 0u) << "the opening thread (slot 0) was indented";
}

TEST_F(LogTest, EightSlotsAtMost)
{
    StartLog(1);
    // The opening thread already holds slot 0, so seven more ids fill the table of eight.
    for (uint32_t id = 1; id <= 7; ++id)
        EXPECT_EQ(LogAddThread(0x7fff0000u + id), 1) << id;
    EXPECT_EQ(LogAddThread(0x7fff0100u), 0) << "a ninth thread registered";
    EXPECT_GT(LogPrintf(1, "still logging"), 0) << "a full slot table stopped logging";
}

TEST_F(LogTest, UnbufferedLineIsOnDiskAtReturn)
{
    StartLog(1, false);
    LogPrintf(1, "right now %d", 42);
    // The file is read with the log still open. Closing first would flush it and hide a line that
    // was written late.
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    auto last = ParseLine(lines.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "right now 42");
}

TEST_F(LogTest, BufferedLinesReachTheFileWhileRunning)
{
    StartLog(1);
    LogPrintf(1, "soon on disk");
    // The line is written by another thread at a time of its own, so the file is polled. A close
    // here would do the flush itself and prove nothing.
    EXPECT_TRUE(test_support::WaitFor([&] { return ReadAll(LogFile()).find("soon on disk") != std::string::npos; }))
        << "the flush thread does not flush";
}

TEST_F(LogTest, TermFlushesPendingLines)
{
    StartLog(1);
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i)
        LogPrintf(1, "pending %d", i);
    // The close follows the last line at once, so it has to write whatever is still waiting in the
    // ring. The exact count and the comparison by index reveal lost, doubled and swapped lines.
    TermDebugLog();
    auto texts = BodyTexts();
    ASSERT_EQ(texts.size(), size_t{kLines}) << "lines committed before the close were lost";
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(texts[i], "pending " + std::to_string(i));
}

TEST_F(LogTest, PlainAppendAfterTerm)
{
    StartLog(1);
    TermDebugLog();
    // The result counts the line end: "after 5" has 7 characters and CR LF adds 2, which makes 9.
    EXPECT_EQ(LogPrintf(1, "after %d", 5), 9);
    // A lone LF inside the text is also expected as CR LF, so this one call gives two lines.
    LogPrintf(1, "two\nparts");
    std::string text = ReadAll(LogFile());
    std::string tail = "after 5\r\ntwo\r\nparts\r\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "the plain append must write bare text and CR LF";
}

TEST_F(LogTest, LongLinesAreCutInEveryMode)
{
    std::string longText(3000, 'q');
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        StartLog(1, buffered);
        // The limit is 255 with the line end: 253 characters plus CR LF.
        EXPECT_EQ(LogPrintf(1, "%s", longText.c_str()), 255);
        LogPrintf(1, "after long");
        TermDebugLog();
        EXPECT_EQ(LogPrintf(1, "%s", longText.c_str()), 255) << "plain append";
        auto lines = Lines();
        ASSERT_GE(lines.size(), 3u);
        // The last three lines are the long one, "after long" and the plain append. In the open
        // log the prefix counts towards the 253, so fewer q's fit; the plain append has no prefix
        // and holds 253 of them.
        EXPECT_EQ(lines[lines.size() - 3].size(), 253u);
        auto next = ParseLine(lines[lines.size() - 2]);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->text, "after long");
        EXPECT_EQ(lines.back(), std::string(253, 'q'));
        // The next mode must start with an empty file and with buffering on again, because
        // StartLog never writes 1 itself.
        std::filesystem::remove(LogFile());
        SetDword("BUFFERED_LOG", 1);
    }
}

TEST_F(LogTest, SecondStartDoesNothingAndRestartRereads)
{
    StartLog(1);
    // This call comes while the log is open and must change nothing. The count of "Debug Start" at
    // the end proves it: one for each real start makes 2, a repeated header would make 3.
    InitDebugLog();
    EXPECT_EQ(LogPrintf(2, "level two before"), 0);
    TermDebugLog();
    SetDword("DRIVERLEVEL", 2);
    InitDebugLog();
    EXPECT_GT(LogPrintf(2, "level two after"), 0) << "a restart did not read the registry again";
    TermDebugLog();
    std::string text = ReadAll(LogFile());
    size_t starts = 0;
    for (size_t at = text.find("Debug Start"); at != std::string::npos; at = text.find("Debug Start", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << "a second InitDebugLog while started wrote a header";
}

TEST_F(LogTest, HexDump)
{
    StartLog(1, false);
    unsigned char bytes[20];
    // Multiples of 17 give 00, 11, 22 up to ff for the first 16 bytes. Then 16 * 17 = 272 is cut
    // to 0x10, so the second row starts with 10 21 32 43.
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i * 17);
    LogHexDump(1, bytes, sizeof bytes);
    // Neither this dump, above the level, nor the next one, of size zero, may leave a line.
    LogHexDump(2, bytes, sizeof bytes);
    LogHexDump(1, bytes, 0);
    auto texts = BodyTexts();
    ASSERT_EQ(texts.size(), 2u) << "a dump above the level was written, or lines are missing";
    EXPECT_EQ(texts[0], "0000 : 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff ");
    EXPECT_EQ(texts[1], "0010 : 10 21 32 43 ");
}

TEST_F(LogTest, DumpFiles)
{
    StartLog(3);
    AppendDumpFile("SER1-IORawFront001.raw", "abc", 3);
    AppendDumpFile("SER1-IORawFront001.raw", "de", 2);
    EXPECT_EQ(ReadAll(LogFolder() + "/SER1-IORawFront001.raw"), "abcde");
    // Unlike GetSaveFolder, this gives the path on the host's file system, and it has to end in a
    // slash for the name to be joined directly.
    EXPECT_EQ(GetSaveFolderPath() + "SER1-IORawFront001.raw", LogFolder() + "/SER1-IORawFront001.raw");
    DeleteDumpFile("SER1-IORawFront001.raw");
    EXPECT_FALSE(platform::fs::FileExists(LogFolder() + "/SER1-IORawFront001.raw"));

    // Names that would leave the folder are refused.
    std::filesystem::create_directories(LogFolder() + "/sub");
    // The folder sub exists, so a nested name would succeed if separators were accepted. The last
    // three names stand for folders or for nothing, and deleting them must leave the log folder in
    // place.
    const char* bad[] = {"../escape.raw", "sub/inner.raw", "sub\\inner.raw", "..", ".", ""};
    for (const char* name : bad) {
        AppendDumpFile(name, "x", 1);
        DeleteDumpFile(name);
    }
    EXPECT_FALSE(platform::fs::FileExists(root.Path() + "/C/escape.raw"));
    EXPECT_FALSE(platform::fs::FileExists(LogFolder() + "/sub/inner.raw"));
    EXPECT_TRUE(std::filesystem::exists(LogFolder())) << "a bad name deleted the folder";

    // A planted link is not followed.
    std::string outside = root.Path() + "/outside.txt";
    ASSERT_TRUE(platform::fs::AppendToFile(outside, "keep", 4));
    std::filesystem::create_symlink(outside, LogFolder() + "/link.raw");
    AppendDumpFile("link.raw", "evil", 4);
    EXPECT_EQ(ReadAll(outside), "keep");
}

TEST_F(LogTest, TimeIsMonotonic)
{
    double a = GetTimeMs();
    // Two readings may be equal when the calls are close together, so the check allows that and
    // forbids only going back.
    double b = GetTimeMs();
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0.0);
}

// BUFFERED_LOG_WAIT bounds a logging thread's wait for ring space: at 0 a line that finds the ring
// full is dropped at once, and the lost lines are told in the file.
TEST_F(LogTest, TheSpaceWaitIsASetting)
{
    Watchdog dog(60s, "TheSpaceWaitIsASetting");
    // The ring size and the wait must be set before StartLog, since both take effect when the log
    // starts.
    SetLogRingSize(LogWriter::kMinRingSize);
    SetDword("BUFFERED_LOG_WAIT", 0);
    StartLog(1);
    constexpr int kLines = 3000;
    // Each text has 7 + 200 = 207 characters, which leaves 46 for the prefix below the cut at 253.
    // A longer pad could be cut, and the line would then not be counted as kept.
    const std::string pad(200, 'p');
    for (int i = 0; i < kLines; ++i)
        LogPrintf(1, "L%05d %s", i, pad.c_str());
    TermDebugLog();

    int kept = 0;
    unsigned long long told = 0;
    for (const std::string& text : BodyTexts()) {
        unsigned long long n = 0;
        // Drops may be told in several notices, so their numbers are added up.
        if (std::sscanf(text.c_str(), "log lines dropped: %llu", &n) == 1)
            told += n;
        else if (text.size() == 7 + pad.size() && text[0] == 'L' && text.compare(7, pad.size(), pad) == 0)
            ++kept;
    }
    EXPECT_GT(told, 0u) << "a full ring never dropped a line without waiting";
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kLines);
    // This bounds the count from above only: kept and told may reach 3064 together, and a smaller
    // sum passes.
    EXPECT_LE(static_cast<unsigned long long>(kept) + told, static_cast<unsigned long long>(kLines) + 64)
        << "more lines told as dropped than were written";
}

// The done-when case: registered threads log while a small ring wraps many times. Every line must
// reach the file whole, in order per thread, indented by its thread's slot.
TEST_F(LogTest, ManyThreadsThroughAWrappingRing)
{
    Watchdog dog(120s, "ManyThreadsThroughAWrappingRing");
    SetLogRingSize(4096);
    StartLog(1);
    constexpr int kThreads = 5, kLines = 4000;
    std::vector<uint32_t> ids(kThreads, 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The id must be stored before ready is raised. The main thread reads ids after it has
            // seen the full count, and the atomic makes the stored values visible to it.
            ids[t] = OsCurrentThreadId();
            ++ready;
            // Threads wait here until they are all registered; a line logged earlier would have no
            // indentation and fail the slot check.
            while (!go)
                std::this_thread::yield();
            std::string pad(200, 'a' + t);
            // The filler length runs from 0 to 189, below the 200 characters of pad, so lines end
            // at varying places in the ring. For t = 1 and i = 5 it is 196 % 190 = 6. The longest
            // text is 10 + 189 + 1 = 200 characters.
            for (int i = 0; i < kLines; ++i)
                LogPrintf(1, "T%d L%05d %.*s|", t, i, (i * 37 + t * 11) % 190, pad.c_str());
        });
    ASSERT_TRUE(test_support::WaitFor([&] { return ready.load() == kThreads; }));
    // Registered in order, so thread t holds slot t + 1.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(LogAddThread(ids[t]), 1);
    go = true;
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(LogRemoveThread(ids[t]), 1);
    TermDebugLog();

    // The threads were all alive together, so their ids differ and can serve as keys.
    std::map<uint32_t, int> threadOf;
    for (int t = 0; t < kThreads; ++t)
        threadOf[ids[t]] = t;
    std::vector<int> next(kThreads, 0);
    uint64_t bytes = 0;
    static const std::regex body("T([0-9]) L([0-9]{5}) ([a-z]*)\\|");
    for (const auto& raw : Lines()) {
        // SplitCrLf takes the line ends off, so 2 bytes are added back for each line.
        bytes += raw.size() + 2;
        auto line = ParseLine(raw);
        ASSERT_TRUE(line) << "a damaged line: " << raw;
        if (line->text.rfind("T", 0) != 0 || !threadOf.count(line->tid))
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line->text, m, body)) << "a damaged line: " << raw;
        int t = std::stoi(m[1].str());
        int i = std::stoi(m[2].str());
        ASSERT_EQ(threadOf[line->tid], t) << "line carries another thread's id";
        // Lines of different threads may mix freely, but within one thread the numbers must rise
        // by one. That catches a lost, a doubled and a swapped line alike.
        ASSERT_EQ(i, next[t]) << "thread " << t << ": a line lost or out of order";
        // The filler is rebuilt with the formula used by the writer above; the two must be changed
        // together.
        ASSERT_EQ(m[3].str(), std::string(static_cast<size_t>((i * 37 + t * 11) % 190), static_cast<char>('a' + t)))
            << "text of line " << i << " damaged";
        ASSERT_EQ(line->indent, 4u * (t + 1)) << "indentation does not match the slot";
        ++next[t];
    }
    // A missing tail breaks no order in the loop above, so it shows only in these final counts.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t << " lost its last lines";
    // The 20,000 texts average about 105 characters, which is over 500 times the ring even without
    // prefixes, so 100 leaves ample room.
    EXPECT_GT(bytes / 4096, 100u) << "the ring did not wrap many times";
}

// Threads go on logging while the log closes, as they may during the library's unload: no line
// is lost or damaged, and each thread's lines stay in order across the switch to the plain append.
TEST_F(LogTest, CloseWhileThreadsLog)
{
    Watchdog dog(120s, "CloseWhileThreadsLog");
    SetLogRingSize(8192);
    StartLog(1);
    constexpr int kThreads = 4, kLines = 3000;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kLines; ++i)
                LogPrintf(1, "W%d N%05d", t, i);
        });
    // Each thread has begun before the close, so TermDebugLog can fall in the middle of their
    // 12,000 lines.
    ASSERT_TRUE(test_support::WaitFor([&] { return started.load() == kThreads; }));
    TermDebugLog();
    // TermDebugLog may return while the threads still append directly, so the file is complete
    // only after the joins.
    for (auto& th : threads)
        th.join();

    std::vector<int> next(kThreads, 0);
    static const std::regex body("W([0-9]) N([0-9]{5})");
    for (const auto& raw : Lines()) {
        auto line = ParseLine(raw);
        // Lines from before the close have the prefix and those after it are bare. Both give the
        // same text, such as "W2 N00150", so one numbering runs across the switch.
        std::string text = line ? line->text : raw;
        std::smatch m;
        // Header lines end up here and are skipped because they have the prefix. A bare line that
        // does not match can only be a torn one.
        if (!std::regex_match(text, m, body)) {
            ASSERT_TRUE(line) << "a damaged line: " << raw;
            continue;
        }
        int t = std::stoi(m[1].str());
        ASSERT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t << ": a line lost or out of order";
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
