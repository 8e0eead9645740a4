// Memory-mode pipes on one thread: sizing, ring growth and wrap, page counting, flow-control figures,
// growth past the maximum, and 64-bit sizes.
#include <gtest/gtest.h>

#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/Pipe.h"
#include "tests/lld/engine/test_pipe_support.h"

namespace {

using namespace pipetest;

// Writes the next bytes of the stream and checks what comes out, keeping both positions.
struct StreamChecker {
    Pipe& pipe;
    uint64_t written = 0;
    uint64_t read = 0;

    bool Put(uint64_t size)
    {
        auto bytes = StreamBytes(written, size);
        written += size;
        return pipe.Write(static_cast<uint32_t>(size), bytes.data());
    }
    // The offset of the first wrong byte, -1 when all are right, -2 when the read failed.
    int64_t Take(uint64_t size)
    {
        std::vector<uint8_t> bytes(size);
        if (!pipe.Read(static_cast<uint32_t>(size), bytes.data()))
            return -2;
        int64_t wrong = FirstWrongByte(bytes, read);
        read += size;
        return wrong;
    }
};

TEST(PipeSizing, RoundAllocateSize)
{
    struct Case {
        uint64_t size;
        uint64_t rounded;
        const char* fault;
    };
    const Case cases[] = {
        {0, 2 * kMiB, "a zero size must still give one block"},
        {1, 2 * kMiB, "rounding down to nothing"},
        {2 * kMiB - 1, 2 * kMiB, "rounding up past the next block"},
        {2 * kMiB, 4 * kMiB, "a multiple of the block must gain one more block"},
        {0xFFFFFFFFull, 0x100000000ull, "32-bit truncation just below 4 GiB"},
        {0x100000000ull, 0x100200000ull, "32-bit truncation at 4 GiB"},
        {150000000000ull, 150000893952ull, "the largest device page the job start allows"},
        {~0ull, Pipe::kSizeCeiling + 2 * kMiB, "overflow of the rounding"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pipe::RoundAllocateSize(c.size), c.rounded) << c.fault;
}

TEST(PipeSizing, ComputeMemoryLimit)
{
    struct Case {
        uint64_t available;
        uint32_t divider;
        uint64_t hardLimit;
        uint64_t limit;
        const char* fault;
    };
    const Case cases[] = {
        {8ull << 30, 2, 0x8000000, 0x8000000, "the hard limit must cap the share"},
        {8ull << 30, 4, 16ull << 30, 2ull << 30, "the share of memory above 4 GiB"},
        {100, 3, 1000, 33, "integer division"},
        {100, 0, 1000, 100, "a divider of 0 must not divide by zero"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pipe::ComputeMemoryLimit(c.available, c.divider, c.hardLimit), c.limit) << c.fault;
}

TEST(PipeSizing, ConstructionTable)
{
    struct Case {
        uint64_t minimum, maximum;
        uint64_t minimize, maximize, total;
        const char* fault;
    };
    const Case cases[] = {
        {0, 0, 2 * kMiB, 2 * kMiB, 4 * kMiB, "a ring has at least two blocks"},
        {5 * kMiB, 1 * kMiB, 6 * kMiB, 6 * kMiB, 6 * kMiB, "a maximum below the minimum is raised to it"},
        {6 * kMiB, 10 * kMiB, 8 * kMiB, 12 * kMiB, 8 * kMiB, "the ring starts at the rounded minimum"},
    };
    for (const Case& c : cases) {
        Pipe pipe(MemoryLimits(), c.minimum, c.maximum);
        EXPECT_FALSE(pipe.IsDiskMode()) << c.fault;
        EXPECT_EQ(pipe.GetMinimizeAllocateSize(), c.minimize) << c.fault;
        EXPECT_EQ(pipe.GetMaximumAllocateSize(), c.maximize) << c.fault;
        EXPECT_EQ(pipe.GetTotalBufferSize(), c.total) << c.fault;
        EXPECT_EQ(pipe.GetFree(), c.total) << c.fault;
        EXPECT_EQ(pipe.GetData(), 0u) << c.fault;
        EXPECT_EQ(pipe.GetBlockCount(), c.total / kBlock) << c.fault;
        EXPECT_EQ(pipe.GetBlockSize(), kBlock) << c.fault;
    }
}

TEST(PipeSizing, ModeIsChosenAgainstTheMemoryLimit)
{
    TempFolder folder;
    struct Case {
        uint64_t hardLimit;
        bool disk;
        const char* fault;
    };
    // Minimum 3 MiB rounds to 4 MiB.
    const Case cases[] = {
        {4 * kMiB, false, "a limit equal to the rounded minimum still fits in memory"},
        {4 * kMiB - 1, true, "a limit below the rounded minimum must go to disk"},
    };
    for (const Case& c : cases) {
        PipeLimits limits = MemoryLimits();
        limits.PipeDiskModeHardLimit = c.hardLimit;
        limits.tempFolder = folder.Path();
        Pipe pipe(limits, 3 * kMiB, 9 * kMiB);
        EXPECT_EQ(pipe.GetMemoryLimit(), c.hardLimit);
        EXPECT_EQ(pipe.IsDiskMode(), c.disk) << c.fault;
        // Memory mode caps the maximum at the memory limit; disk mode sizes everything to the file.
        EXPECT_EQ(pipe.GetMaximumAllocateSize(), c.disk ? 10 * kMiB : 4 * kMiB) << c.fault;
        EXPECT_EQ(pipe.GetMinimizeAllocateSize(), c.disk ? 10 * kMiB : 4 * kMiB) << c.fault;
    }
}

TEST(PipeSizing, SizesBeyond4GiBWithoutAllocatingThem)
{
    PipeLimits limits = MemoryLimits(64ull << 30);
    limits.PipeDiskModeHardLimit = 16ull << 30;
    {
        Pipe pipe(limits, 0, 6ull << 30);
        EXPECT_EQ(pipe.GetMemoryLimit(), 16ull << 30);
        EXPECT_EQ(pipe.GetMaximumAllocateSize(), (6ull << 30) + 2 * kMiB);
        EXPECT_EQ(pipe.GetTotalBufferSize(), 4 * kMiB) << "only the minimum may be allocated";
        // The room that growth can still reach is far above the minimum: a 32-bit sum would wrap.
        EXPECT_FALSE(pipe.IsHighUsage());
        EXPECT_TRUE(pipe.WaitLowUsage());
    }
    {
        Pipe pipe(limits, 0, 20ull << 30);
        EXPECT_EQ(pipe.GetMaximumAllocateSize(), 16ull << 30) << "growth is capped at the memory limit";
    }
}

TEST(PipeRing, GrowsOnlyWhenTheWriterWouldWaitAndWrapsIntact)
{
    Pipe pipe(MemoryLimits(), 0, 8 * kMiB);  // 2 blocks now, up to 10 MiB
    StreamChecker s{pipe};

    ASSERT_TRUE(s.Put(3 * kMiB));
    EXPECT_EQ(pipe.GetTotalBufferSize(), 4 * kMiB) << "3 MiB fit without growth";
    // The writer is in the block before the reader's; 1 MiB left there is not more than 2 MiB.
    ASSERT_TRUE(s.Put(2 * kMiB));
    EXPECT_EQ(pipe.GetTotalBufferSize(), 6 * kMiB);
    EXPECT_EQ(pipe.GetData(), 5 * kMiB);
    EXPECT_EQ(pipe.GetFree(), 1 * kMiB);

    EXPECT_EQ(s.Take(4 * kMiB), -1);
    // Round the ring several times; reads and writes of odd sizes cross every block border.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(s.Put(kMiB + 12345 * i));
        EXPECT_EQ(s.Take(kMiB + 12345 * i), -1) << "round " << i;
    }
    EXPECT_EQ(s.Take(kMiB), -1);
    EXPECT_EQ(pipe.GetData(), 0u);
    EXPECT_EQ(pipe.GetFree(), pipe.GetTotalBufferSize());
    EXPECT_LE(pipe.GetTotalBufferSize(), 10 * kMiB);
}

TEST(PipeRing, GrowthStopsAtTheMaximum)
{
    Pipe pipe(MemoryLimits(), 0, 8 * kMiB);
    StreamChecker s{pipe};
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(s.Put(kMiB + 1));
    EXPECT_EQ(pipe.GetTotalBufferSize(), 10 * kMiB);
    EXPECT_TRUE(pipe.IsBufferFull(kMiB + 1));
    EXPECT_FALSE(pipe.IsBufferFull(pipe.GetFree()));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(s.Take(kMiB + 1), -1);
}

TEST(PipeRing, NullSourceAndDestinationMoveLikeCopies)
{
    Pipe pipe(MemoryLimits(), 0, 0);
    StreamChecker s{pipe};
    ASSERT_TRUE(s.Put(700000));
    ASSERT_TRUE(pipe.Write(2500000, nullptr));  // crosses a block border
    s.written += 2500000;
    ASSERT_TRUE(s.Put(300000));
    EXPECT_EQ(pipe.GetData(), 3500000u);
    EXPECT_EQ(pipe.GetFree(), 4 * kMiB - 3500000u);

    EXPECT_EQ(s.Take(700000), -1);
    ASSERT_TRUE(pipe.Read(2500000, nullptr));
    s.read += 2500000;
    EXPECT_EQ(pipe.GetData(), 300000u);
    EXPECT_EQ(s.Take(300000), -1) << "a skip must move the read position exactly";
}

TEST(PipeRing, NoWaitReadFailsWithoutConsuming)
{
    Pipe pipe(MemoryLimits(), 0, 0);
    StreamChecker s{pipe};
    ASSERT_TRUE(s.Put(20));
    pipe.SetNoWait(true);
    EXPECT_FALSE(pipe.Read(28, nullptr));
    EXPECT_EQ(pipe.GetData(), 20u) << "a failed no-wait read must leave the bytes";
    EXPECT_EQ(pipe.Status(), 0) << "a short no-wait read is not a failure of the pipe";
    ASSERT_TRUE(s.Put(8));
    EXPECT_EQ(s.Take(28), -1);
}

TEST(PipeRing, PageCounting)
{
    Pipe pipe(MemoryLimits(), 0, 0);
    pipe.SetMaximumPageCount(2);
    EXPECT_FALSE(pipe.IsHighUsage());
    pipe.IncreasePageCount();
    EXPECT_FALSE(pipe.IsHighUsage());
    pipe.IncreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 2u);
    EXPECT_TRUE(pipe.IsHighUsage()) << "the page limit is reached";
    pipe.DecreasePageCount();
    EXPECT_FALSE(pipe.IsHighUsage());
    pipe.DecreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 0u);

    // The reader took the page's end before the writer counted it: the count must not fall below 0,
    // and the late increase must not leave a page counted that is gone.
    pipe.DecreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 0u);
    pipe.IncreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 0u);
    pipe.IncreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 1u);

    pipe.SetMaximumPageCount(0);
    for (int i = 0; i < 5; ++i)
        pipe.IncreasePageCount();
    EXPECT_FALSE(pipe.IsHighUsage()) << "0 means no page limit";
    pipe.Reset();
    EXPECT_EQ(pipe.GetPageCount(), 0u);
    pipe.DecreasePageCount();
    pipe.Reset();
    pipe.IncreasePageCount();
    EXPECT_EQ(pipe.GetPageCount(), 1u) << "a reset starts the count afresh";
}

TEST(PipeRing, HighUsageCountsTheRoomGrowthCanReach)
{
    Pipe pipe(MemoryLimits(), 4 * kMiB, 8 * kMiB);  // minimum 6, maximum 10, total 6
    StreamChecker s{pipe};
    ASSERT_TRUE(s.Put(4 * kMiB));
    EXPECT_FALSE(pipe.IsHighUsage()) << "2 MiB free + 4 MiB of growth is not below 6 MiB";
    ASSERT_TRUE(s.Put(kMiB));
    EXPECT_TRUE(pipe.IsHighUsage()) << "1 MiB free + 4 MiB of growth is below 6 MiB";
    // Past the maximum the room is what is free, not a difference that wraps below zero.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pipe.Enlarge());
    EXPECT_EQ(pipe.GetTotalBufferSize(), 14 * kMiB);
    EXPECT_EQ(pipe.GetFree(), 9 * kMiB);
    EXPECT_FALSE(pipe.IsHighUsage());
    EXPECT_EQ(s.Take(5 * kMiB), -1);
}

// Growth past the maximum in each shape the ring can have; the new room must come after the newest
// bytes and before the oldest, wherever they lie.
TEST(PipeEnlarge, AddsRoomWithoutDisturbingUnreadBytes)
{
    struct Case {
        const char* name;
        uint64_t readFirst;   // bytes written and read before, to move the read position
        uint64_t fill;        // then written without reading
    };
    // Ring of two 2 MiB blocks, maximum 2 MiB: Write never grows it.
    const Case cases[] = {
        {"empty ring at the start", 0, 0},
        {"writer behind the reader's block", 0, 3 * kMiB},
        {"full ring ending at a block border", 0, 4 * kMiB},
        {"writer wrapped into the reader's block", kMiB, 7 * kMiB / 2},
        {"full ring inside one block", kMiB, 4 * kMiB},
        {"reader at the end of its block, writer wrapped", 2 * kMiB, 3 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe(MemoryLimits(), 0, 0);
        StreamChecker s{pipe};
        if (c.readFirst) {
            ASSERT_TRUE(s.Put(c.readFirst));
            ASSERT_EQ(s.Take(c.readFirst), -1);
        }
        if (c.fill) {
            ASSERT_TRUE(s.Put(c.fill));
        }
        uint64_t freeBefore = pipe.GetFree();
        ASSERT_TRUE(pipe.Enlarge());
        EXPECT_EQ(pipe.GetTotalBufferSize(), 6 * kMiB);
        EXPECT_EQ(pipe.GetFree(), freeBefore + 2 * kMiB);
        EXPECT_EQ(pipe.GetData(), c.fill);
        // Fill the new room completely, then everything must come out in order.
        ASSERT_TRUE(s.Put(pipe.GetFree()));
        EXPECT_EQ(pipe.GetFree(), 0u);
        EXPECT_EQ(s.Take(6 * kMiB), -1);
        // And the ring keeps working round after round.
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(s.Put(5 * kMiB));
            ASSERT_EQ(s.Take(5 * kMiB), -1);
        }
    }
}

TEST(PipeEnlarge, StopsAtTheAvailableMemory)
{
    Pipe pipe(MemoryLimits(8 * kMiB), 0, 0);  // 4 MiB allocated of 8 MiB available
    EXPECT_TRUE(pipe.Enlarge());
    EXPECT_TRUE(pipe.Enlarge());
    EXPECT_FALSE(pipe.Enlarge()) << "growth past the machine's memory";
    EXPECT_EQ(pipe.GetTotalBufferSize(), 8 * kMiB);
    EXPECT_EQ(pipe.Status(), 0) << "a refused growth does not break the pipe";
}

}  // namespace
