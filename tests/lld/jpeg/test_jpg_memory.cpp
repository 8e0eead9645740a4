// Memory accounting of the codec library's allocator, and the map from codec messages to results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/Public.h"

namespace {

// The totals and the debug mask are process-wide, so each test starts from cleared totals before
// counting is switched on. TearDown switches counting off first and then clears, which leaves
// nothing behind for the next suite.
class JpgMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoryUsage_Clear();
        jpgSetDebugMask(JPG_DEBUG_MEMORY_USAGE);
    }
    void TearDown() override
    {
        jpgSetDebugMask(0);
        MemoryUsage_Clear();
    }
};

TEST_F(JpgMemory, AccountsEachBlockWithItsNode)
{
    void* a = AllocateMemory(100);
    void* b = AllocateMemory(200);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each counted block adds 12 bytes for its list node: 100 + 12 + 200 + 12 = 324. Freeing the
    // first takes its node along: 324 - 112 = 212.
    EXPECT_EQ(MemoryUsage_Current(), 324u);
    EXPECT_EQ(FreeMemory(a), 0);
    EXPECT_EQ(MemoryUsage_Current(), 212u);
    EXPECT_EQ(MemoryUsage_Maximum(), 324u) << "the maximum keeps the highest total";
    FreeMemory(b);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_EQ(MemoryUsage_Maximum(), 324u);
}

TEST_F(JpgMemory, BlockFromBeforeTheMaskBitIsFreedUncounted)
{
    // SetUp has switched counting on, so it goes off again to get a block without a list entry.
    // The later free must look the block up and not go by the mask: subtracting 500 + 12 from a
    // total of 62 would ruin it.
    jpgSetDebugMask(0);
    void* early = AllocateGlobalMemory(500);
    ASSERT_NE(early, nullptr);
    jpgSetDebugMask(JPG_DEBUG_MEMORY_USAGE);
    void* counted = AllocateGlobalMemory(50);
    EXPECT_EQ(MemoryUsage_Current(), 62u);
    EXPECT_EQ(FreeGlobalMemory(early), 0);
    EXPECT_EQ(MemoryUsage_Current(), 62u) << "a block the list never saw changes nothing";
    FreeGlobalMemory(counted);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST_F(JpgMemory, NothingIsCountedWithoutTheMaskBit)
{
    // Other bits are set here, so a nonzero mask alone must not start the counting.
    jpgSetDebugMask(0x80000005u);
    void* p = AllocateMemory(1000);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_EQ(MemoryUsage_Maximum(), 0u);
    FreeMemory(p);
}

TEST_F(JpgMemory, FreeOfNullDoesNothing)
{
    EXPECT_EQ(FreeMemory(nullptr), 0);
    EXPECT_EQ(FreeGlobalMemory(nullptr), 0);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST_F(JpgMemory, ClearEmptiesListAndTotals)
{
    void* p = AllocateMemory(10);
    MemoryUsage_Clear();
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_EQ(MemoryUsage_Maximum(), 0u);
    // The clear drops the bookkeeping, not the memory, so the block still has to be freed.
    FreeMemory(p);
    EXPECT_EQ(MemoryUsage_Current(), 0u) << "a block dropped from the list is no longer subtracted";
}

TEST_F(JpgMemory, FaultHookFailsAllocations)
{
    jpgSetAllocationFault([](uint32_t size) { return size > 1000; });
    EXPECT_EQ(AllocateMemory(1001), nullptr);
    // 1000 passes the hook, which shows that it is asked with the caller's size and not with 1012,
    // node included.
    void* p = AllocateMemory(1000);
    EXPECT_NE(p, nullptr);
    // The fixture does not reset the hook. Left in place, it would fail large allocations in later
    // tests.
    jpgSetAllocationFault(nullptr);
    FreeMemory(p);
    EXPECT_EQ(MemoryUsage_Current(), 0u) << "a failed allocation is not counted";
}

// The engine's JPEG threads allocate and free at the same time.
TEST_F(JpgMemory, ConcurrentThreadsKeepExactTotals)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failed, t] {
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                void* p = AllocateMemory(static_cast<uint32_t>(16 + t));
                if (!p) {
                    failed = true;
                    return;
                }
                held.push_back(p);
                if (held.size() > 8) {
                    FreeMemory(held.front());
                    held.erase(held.begin());
                }
            }
            for (void* p : held) {
                FreeMemory(p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    // The peak depends on how the threads interleave, so there is just a lower bound: a thread
    // holds nine blocks before it frees the oldest, and at the smallest size that is 9 x 28 = 252.
    EXPECT_GE(MemoryUsage_Maximum(), 9u * (16 + 12));
}

struct MsgCase {
    int32_t msg;
    int32_t result;
    int32_t status;
    const char* meaning;
};

TEST(JpgMsgToResult, MapsEveryMessage)
{
    // Message -301 is the one row with result 0 and a nonzero status: a caller that checks the
    // result alone would take a damaged page for a complete one.
    const MsgCase cases[] = {
        {1, 0, 0, "JPGMsg_Ok"},
        {0, 0, 0, "zero counts as success"},
        {5, 0, 0, "every positive code is success"},
        {-2, -4003, -1007, "invalid argument or state"},
        {-3, -4004, -1015, "exception: the caller switches codec"},
        {-4, -4002, -1007, "unsupported or out of range"},
        {-6, -4005, -1015, "no context for the id"},
        {-9, -4001, -1012, "memory exhausted"},
        {-10, -4003, -1013, "null pointer"},
        {-301, 0, -1007, "damaged entropy data keeps the lines decoded so far"},
        {-302, -4005, -1007, "damaged header"},
        {-1, -4000, -1007, "unlisted"},
        {-5, -4000, -1007, "unlisted"},
        {-7, -4000, -1007, "unlisted"},
        {-8, -4000, -1007, "no free id is a general failure"},
        {-303, -4000, -1007, "unlisted"},
    };
    for (const MsgCase& c : cases) {
        // No case expects this value, so a status left unwritten shows up.
        int32_t status = 12345;
        EXPECT_EQ(jpgMsgToResult(c.msg, &status), c.result) << c.msg << ": " << c.meaning;
        EXPECT_EQ(status, c.status) << c.msg << ": " << c.meaning;
    }
    EXPECT_EQ(jpgMsgToResult(1, nullptr), -4003) << "a null status pointer is itself a bad value";
}

TEST(JpgFlags, BridgeResetHookIsCalledOnceRegistered)
{
    static int32_t seen;
    seen = 99;
    jpgCallBridgeReset(3);
    EXPECT_EQ(seen, 99) << "no bridge registered: nothing is called";
    jpgSetBridgeReset([](int32_t id) { seen = id; });
    jpgCallBridgeReset(-1);
    EXPECT_EQ(seen, -1);
    jpgSetBridgeReset(nullptr);
}

// The flag is process-wide and only ever falls, so it is looked at in a fresh process.
TEST(JpgFlags, RunIntelJpegIsSetAtLoadAndStaysCleared)
{
    // The threadsafe style runs the test binary anew for the child, so the flag has its load value
    // there. A plain fork would inherit a flag that an earlier test may have cleared.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool atLoad = jpgIsRunIntelJpeg();
            jpgClearRunIntelJpeg();
            const bool after = jpgIsRunIntelJpeg();
            std::exit(atLoad && !after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
