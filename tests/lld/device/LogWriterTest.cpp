// Tests of the log writer on its own: prefix flags, cut lines, the ring under pressure, close.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lld/device/LogWriter.h"
#include "lld/device/OsWrap.h"

namespace {

using namespace std::chrono_literals;
using test_support::ReadAll;
using test_support::SplitCrLf;

// Drives a LogWriter from outside and checks what it lets through: which prefix fields appear,
// which levels pass, where a long line is cut, and what a full ring or a stalled write costs the
// caller. Write forwards its arguments to WriteLine; a result above 0 means the line was taken, 0
// that it was dropped. Where output is checked, it is read back from a temporary file, except in
// the two stall tests, which give the writer an append function that collects text in memory and
// can be held up. Buffered output is compared only after the writer was closed or destroyed.
int Write(LogWriter& w, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The format check is declared separately above because GCC does not accept an attribute after the
// parameter list of a definition.
int Write(LogWriter& w, uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = w.WriteLine(OsCurrentThreadId(), level, format, args);
    va_end(args);
    return n;
}

class LogWriterTest : public ::testing::Test {
protected:
    std::string File() const { return root.Path() + "/w.txt"; }
    test_support::TempRoot root;
};

TEST_F(LogWriterTest, MaskSelectsThePrefixFields)
{
    // The patterns fix the shape of the fields, not their values: two lower-case hex numbers for
    // the ids, and a number with exactly three decimals for the stamp.
    const std::string ids = "[0-9a-f]+-[0-9a-f]+:";
    const std::string stamp = "[0-9]+\\.[0-9]{3} : ";
    struct Case {
        uint32_t mask;
        std::string pattern;
        const char* catches;
    };
    // The last case sets both flags and pins the order, ids before stamp, which the single-flag
    // cases cannot show.
    const Case cases[] = {
        {0, "hello 7", "a prefix field written without its flag"},
        {LogWriter::kTimeStamp, stamp + "hello 7", "bit 0 not read as the time stamp"},
        {LogWriter::kThreadIds, ids + "hello 7", "bit 1 not read as the ids"},
        {LogWriter::kTimeStamp | LogWriter::kThreadIds, ids + stamp + "hello 7", "fields in the wrong order"},
    };
    for (const auto& c : cases) {
        // The cases share one path, so the file of the case before must go, or the count of one
        // line below would not speak for this case alone.
        std::remove(File().c_str());
        {
            LogWriter w;
            ASSERT_TRUE(w.Open(File(), c.mask, 1));
            EXPECT_GT(Write(w, 1, "hello %d", 7), 0);
            // Unbuffered: on disk when the call returns.
            auto lines = SplitCrLf(ReadAll(File()));
            ASSERT_EQ(lines.size(), 1u) << c.catches;
            // regex_match must cover the whole line, so with mask 0 a stray prefix in front of
            // "hello 7" fails the match.
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << c.catches << ": " << lines[0];
        }
    }
}

TEST_F(LogWriterTest, LevelAboveTheWritersIsDropped)
{
    LogWriter w;
    ASSERT_TRUE(w.Open(File(), 3, 2));
    // The writer's level is 2: level 3 lies above it and is dropped, while level 2 equals it and
    // is kept.
    EXPECT_EQ(Write(w, 3, "too verbose"), 0);
    EXPECT_GT(Write(w, 2, "kept"), 0);
    w.Close();
    EXPECT_EQ(ReadAll(File()).find("too verbose"), std::string::npos);
    EXPECT_NE(ReadAll(File()).find("kept"), std::string::npos);
}

TEST_F(LogWriterTest, LevelZeroSetsNothingUp)
{
    LogWriter w;
    ASSERT_TRUE(w.Open(File(), 7, 0));
    // Level 0 is not above the writer's own level 0, so the plain comparison would let this line
    // pass; a writer of level 0 has to refuse it all the same.
    EXPECT_EQ(Write(w, 0, "nothing"), 0);
    EXPECT_FALSE(w.AddThread(1234));
    w.Close();
    EXPECT_TRUE(ReadAll(File()).empty()) << "a writer of level 0 wrote";
}

// Long lines are cut to the 256-byte line (with CR LF and the zero) and never spill into the next.
class LogWriterLongLine : public LogWriterTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LogWriterLongLine, IsCutAndLeavesTheNextLineWhole)
{
    {
        LogWriter w;
        // The smallest ring makes the buffered mode wrap within a few cut lines, where a wrong
        // length would damage a neighbour.
        ASSERT_TRUE(w.Open(File(), GetParam(), 1, LogWriter::kMinRingSize));
        std::string longText(5000, 'a');
        int n = Write(w, 1, "%s", longText.c_str());
        // The 255 counts prefix, text and CR LF; the terminating zero is the 256th byte and is not
        // counted.
        EXPECT_EQ(n, 255) << "a line must fit 256 bytes with its terminating zero";
        EXPECT_GT(Write(w, 1, "next"), 0);
        for (int i = 0; i < 50; ++i)  // several wraps of the small ring with cut lines
            Write(w, 1, "%s", longText.c_str());
    }
    std::string text = ReadAll(File());
    auto lines = SplitCrLf(text);
    // One cut line, "next" and 50 more cut lines make 52. A cut line that had lost its CR LF would
    // join its neighbour and lower the count.
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9a-f]+-[0-9a-f]+:[0-9]+\\.[0-9]{3} : next"))) << lines[1];
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 1)
            continue;
        // 255 bytes written less the CR LF, which the split takes off, leave 253.
        ASSERT_EQ(lines[i].size(), 253u) << "line " << i;
        size_t at = lines[i].find(" : ");
        ASSERT_NE(at, std::string::npos);
        // Past the " : " that ends the prefix only the letter a may follow; another character
        // there would come from a different line.
        EXPECT_EQ(lines[i].find_first_not_of('a', at + 3), std::string::npos) << "line " << i << " damaged by a neighbour";
    }
}

// Mode 3 has both prefix fields and is unbuffered; 7 adds buffering, so the same cut is checked
// with and without the ring.
INSTANTIATE_TEST_SUITE_P(Modes, LogWriterLongLine, ::testing::Values(3u, 7u),
                         [](const auto& info) { return std::string(info.param == 7 ? "Buffered" : "Unbuffered"); });

TEST_F(LogWriterTest, SmallRingLosesNothing)
{
    // A ring of two lines: every line has to wait for the flush thread.
    test_support::Watchdog dog(60s);
    constexpr int kLines = 3000;
    {
        LogWriter w;
        ASSERT_TRUE(w.Open(File(), 7, 1, LogWriter::kMinRingSize));
        for (int i = 0; i < kLines; ++i)
            Write(w, 1, "line %05d %.*s", i, i % 200, std::string(200, 'z').c_str());
    }
    auto lines = SplitCrLf(ReadAll(File()));
    ASSERT_EQ(lines.size(), size_t{kLines});
    for (int i = 0; i < kLines; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "line %05d ", i);
        size_t at = lines[i].find(" : ");
        ASSERT_NE(at, std::string::npos);
        std::string text = lines[i].substr(at + 3);
        // Number and filler are both compared, so a lost, swapped or partly overwritten line shows
        // up at its own index.
        ASSERT_EQ(text, expected + std::string(i % 200, 'z')) << "line " << i;
    }
}

// The flush thread's file writes, kept in memory; while stalled a write hangs (as on a hung network
// folder) until released. A stalled write gives up after a minute so that no test can hang on it.
class StallingFile {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the writer;
    // the tests declare it first for that reason.
    LogWriter::FileAppend Append()
    {
        return [this](const std::string&, const char* data, size_t size) {
            std::unique_lock lock(mutex_);
            ++calls_;
            cv_.notify_all();
            // Waiting gives the mutex up, which lets Release and WaitForWrite in while the write
            // hangs. After the minute the text is still appended and reported as written.
            cv_.wait_for(lock, std::chrono::minutes(1), [this] { return !stalled_; });
            text_.append(data, size);
            return true;
        };
    }
    void Stall()
    {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        cv_.notify_all();
    }
    // Waits until a write has started; false when none did within the deadline.
    bool WaitForWrite(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // calls_ is not reset, so this reports a write at whatever time it began. The tests stall
        // the file before they log their first line, so the write it finds is a stalled one.
        return cv_.wait_for(lock, limit, [this] { return calls_ != 0; });
    }
    std::string Text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stalled_ = false;
    int calls_ = 0;
    std::string text_;
};

TEST_F(LogWriterTest, AStalledFileDropsLinesAfterTheWaitAndSaysSo)
{
    test_support::Watchdog dog(60s);
    constexpr uint32_t kWaitMs = 200;
    StallingFile file;
    auto w = std::make_unique<LogWriter>(file.Append());
    // With kBuffered alone there is no prefix, so the file's lines can be compared directly with
    // the texts in written.
    ASSERT_TRUE(w->Open(File(), LogWriter::kBuffered, 1, LogWriter::kMinRingSize, kWaitMs));
    file.Stall();
    ASSERT_GT(Write(*w, 1, "first"), 0);
    // Filling the ring starts only once the flush thread is inside its write; otherwise it could
    // still empty the ring and no line would be dropped.
    ASSERT_TRUE(file.WaitForWrite(20s)) << "the flush thread never wrote";

    // The flush thread hangs in its write: the ring fills, and the next line waits for the bound.
    std::vector<std::string> written = {"first"};
    const std::string filler(100, 'f');
    int dropped = 0;
    std::chrono::steady_clock::duration firstDropTook{};
    // The loop ends at the first drop. How many lines fit is left open; twenty of them, over 100
    // bytes long, must be more than the smallest ring holds.
    for (int i = 0; i < 20 && dropped == 0; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (Write(*w, 1, "fill %02d %s", i, filler.c_str()) > 0) {
            // Rebuilds what the format printed, with two digits: i = 7 gives "fill 07 ".
            written.push_back("fill " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " " + filler);
        } else {
            firstDropTook = std::chrono::steady_clock::now() - start;
            ++dropped;
        }
    }
    ASSERT_EQ(dropped, 1) << "a full ring never dropped a line";
    EXPECT_GE(firstDropTook, std::chrono::milliseconds(kWaitMs)) << "the line was dropped without waiting";
    EXPECT_LT(firstDropTook, std::chrono::milliseconds(kWaitMs) + 10s) << "the wait was not bounded";
    // While the ring stays full, later lines drop at once instead of each waiting again.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Write(*w, 1, "while stalled %d %s", i, filler.c_str()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
        ++dropped;
    }

    // Once space returns, the dropped lines are told in one line ahead of the next that fits.
    file.Release();
    int notices = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Space returns only when the flush thread has moved on, so early tries may still be dropped.
    // They are added to the same count that the notices must reach.
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (Write(*w, 1, "after %d", i) > 0) {
            written.push_back("after " + std::to_string(i));
            break;
        }
        ++dropped;
    }
    ASSERT_TRUE(w->Close());
    w.reset();

    const std::vector<std::string> lines = SplitCrLf(file.Text());
    int told = 0;
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "log lines dropped: %llu", &n) == 1) {
            // The counts are summed, as the drops may be told in more than one notice.
            told += static_cast<int>(n);
            ++notices;
        } else {
            kept.push_back(line);
        }
    }
    EXPECT_EQ(kept, written) << "every line that was taken reached the file, in order";
    EXPECT_EQ(told, dropped) << "the notices count every dropped line";
    EXPECT_GE(notices, 1);
    ASSERT_GE(lines.size(), written.size());
    // The last line is the accepted "after" line, so the notice must be the one just before it.
    EXPECT_EQ(lines[lines.size() - 2].rfind("log lines dropped: ", 0), 0u) << "the notice stands in the lost lines' place";
}

TEST_F(LogWriterTest, CloseGivesUpOnAStalledFlush)
{
    test_support::Watchdog dog(60s);
    StallingFile file;
    auto w = std::make_unique<LogWriter>(file.Append());
    ASSERT_TRUE(w->Open(File(), LogWriter::kBuffered, 1, LogWriter::kRingSize, 50));
    file.Stall();
    ASSERT_GT(Write(*w, 1, "one"), 0);
    ASSERT_TRUE(file.WaitForWrite(20s));
    ASSERT_GT(Write(*w, 1, "two"), 0) << "the ring has room: the stall costs the logging thread nothing";

    const auto start = std::chrono::steady_clock::now();
    // The limit is 100 ms and the write is still held, so Close has to report failure instead of
    // joining the thread.
    EXPECT_FALSE(w->Close(100)) << "Close waited out the stalled flush thread";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The writer stays alive for its flush thread, which ends once its write returns.
    file.Release();
    // A Close that timed out can be called again. This one succeeds, and the line "two", still in
    // the ring at the first call, reaches the file as well.
    EXPECT_TRUE(w->Close(20000));
    w.reset();
    EXPECT_EQ(SplitCrLf(file.Text()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogWriterTest, WriteAfterCloseIsDropped)
{
    LogWriter w;
    ASSERT_TRUE(w.Open(File(), 7, 1));
    Write(w, 1, "before");
    w.Close();
    // A second Close must do no harm, and the line written before the first must not appear twice.
    w.Close();
    EXPECT_EQ(Write(w, 1, "after"), 0);
    EXPECT_EQ(SplitCrLf(ReadAll(File())).size(), 1u);
}

TEST_F(LogWriterTest, SlotsAreClaimedFirstFree)
{
    LogWriter w;
    ASSERT_TRUE(w.Open(File(), 3, 1));
    // Slot 0 belongs to the opening thread; seven more are free.
    for (uint32_t id = 1; id <= 7; ++id)
        EXPECT_TRUE(w.AddThread(0x7fff0000u + id)) << id;
    EXPECT_FALSE(w.AddThread(0x7fff0100u)) << "a ninth thread got a slot";
    EXPECT_FALSE(w.RemoveThread(0x7fff0100u)) << "removed an id that was never added";
    EXPECT_TRUE(w.RemoveThread(0x7fff0003u));
    // The table was full before the removal, so this id can only get the slot just given up.
    EXPECT_TRUE(w.AddThread(0x7fff0200u)) << "a freed slot is not reused";
    EXPECT_FALSE(w.AddThread(0)) << "id 0 marks a free slot";
}

}  // namespace
