// Allocation with retries on virtual time, and the channel-sequence byte positions.
#include <gtest/gtest.h>

#include <atomic>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"

namespace {

// Checks how often and how long the codec retries a failed allocation, and which byte positions it
// gives for a channel code. CountingFault is installed as the allocation fault: it counts the
// tries in g_attempts and fails them until g_failFirst is reached. Waits are read from a virtual
// clock, so they compare exactly.
std::atomic<int> g_attempts{0};
std::atomic<int> g_failFirst{0};

bool CountingFault(uint32_t)
{
    // fetch_add returns the count before this try. With g_failFirst at 3, the tries that see 0, 1
    // and 2 fail and the fourth sees 3 and succeeds.
    return g_attempts.fetch_add(1) < g_failFirst.load();
}

class JpgAllocateRetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_attempts = 0;
        jpgSetAllocationFault(CountingFault);
    }
    void TearDown() override { jpgSetAllocationFault(nullptr); }
    platform::clock::VirtualClock clock_;
    platform::clock::ScopedClock scoped_{clock_};
};

struct RetryCase {
    uint32_t size;
    int failFirst;
    bool ext;
    int attempts;
    uint64_t waitedMs;
    bool succeeds;
    const char* catches;
};

TEST_F(JpgAllocateRetry, TriesAndWaitsByBlockSize)
{
    // A failFirst of 1000 exceeds the number of tries, so the allocation fails to the end. The
    // times are waits times length: 50 x 50 = 2500 ms for small blocks and 10 x 200 = 2000 ms from
    // 4121440 bytes on.
    const RetryCase cases[] = {
        {1u << 20, 1000, false, 51, 2500, false, "a small block: 50 waits of 50 ms, then one last try"},
        {1u << 20, 1000, true, 51, 2500, false, "the Ext variant waits the same"},
        {4121439, 1000, false, 51, 2500, false, "just below the large-block size"},
        {4121440, 1000, false, 11, 2000, false, "a large block: 10 waits of 200 ms"},
        {64u << 20, 1000, true, 11, 2000, false, "a large block through the Ext variant"},
        {1000, 0, false, 1, 0, true, "success at once does not wait"},
        {1000, 3, false, 4, 150, true, "success after three failures"},
        {1000, 50, true, 51, 2500, true, "the try after the last wait counts"},
        {8u << 20, 10, false, 11, 2000, true, "the last try of a large block counts"},
    };
    for (const RetryCase& c : cases) {
        // Both counters are set again for each case, as the fixture resets only the tries and only
        // once per test.
        g_attempts = 0;
        g_failFirst = c.failFirst;
        const uint64_t start = clock_.TickMs();
        void* p = c.ext ? jpgAllocateRetryExt(c.size) : jpgAllocateRetry(c.size);
        EXPECT_EQ(p != nullptr, c.succeeds) << c.catches;
        EXPECT_EQ(g_attempts.load(), c.attempts) << c.catches;
        EXPECT_EQ(clock_.TickMs() - start, c.waitedMs) << c.catches;
        FreeMemory(p);
    }
}

struct SequenceCase {
    int32_t components;
    int32_t code;
    int32_t result;
    int32_t r, g, b, fourth;
    const char* layout;
};

TEST(JpgChannelSequence, PositionsByCode)
{
    const SequenceCase cases[] = {
        {3, 0, 1, 0, 1, 2, 0, "RGB (untransformed in the encoder)"},
        {3, 1, 1, 0, 1, 2, 0, "RGB"},
        {4, 2, 1, 0, 1, 2, 3, "RGBA"},
        {3, 3, 1, 2, 1, 0, 0, "BGR"},
        {4, 4, 1, 2, 1, 0, 3, "BGRA"},
        {4, 5, 1, 1, 2, 3, 0, "ARGB"},
        {1, 4, 1, 0, 0, 0, 0, "one component has everything at 0"},
        {4, 6, -2, -9, -9, -9, -9, "code above 5"},
        {4, -1, -2, -9, -9, -9, -9, "negative code"},
        {2, 1, -2, -9, -9, -9, -9, "two components"},
        {0, 1, -2, -9, -9, -9, -9, "no components"},
    };
    for (const SequenceCase& c : cases) {
        // The value -9 is no valid position, so it shows that a refused call leaves the array
        // alone. Accepted three-byte layouts do write the fourth entry, as 0.
        int32_t pos[4] = {-9, -9, -9, -9};
        EXPECT_EQ(jpgGetRGBChannelSequence(pos, c.components, c.code), c.result) << c.layout;
        EXPECT_EQ(pos[0], c.r) << c.layout;
        EXPECT_EQ(pos[1], c.g) << c.layout;
        EXPECT_EQ(pos[2], c.b) << c.layout;
        EXPECT_EQ(pos[3], c.fourth) << c.layout;
    }
    EXPECT_EQ(jpgGetRGBChannelSequence(nullptr, 3, 1), -2);
}

}  // namespace
