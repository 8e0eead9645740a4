// Pipes between threads: abort wakes every kind of waiter, flow-control waits release on their
// conditions, calls larger than the pipe never deadlock, and streams of packets arrive intact.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/Pipe.h"
#include "tests/lld/engine/test_pipe_support.h"

namespace {

using namespace pipetest;

enum class Mode { Memory, Disk };

// The mode follows from the limits alone, so it is checked here; otherwise a case could pass
// against the wrong kind of pipe. The folder must outlive the pipe, which is why callers declare
// it first.
std::unique_ptr<Pipe> MakePipe(Mode mode, const TempFolder& folder, uint64_t minimum, uint64_t maximum)
{
    auto pipe = std::make_unique<Pipe>(mode == Mode::Disk ? DiskLimits(folder.Path()) : MemoryLimits(), minimum,
                                       maximum);
    EXPECT_EQ(pipe->IsDiskMode(), mode == Mode::Disk);
    return pipe;
}

// What a blocked call waits for, and how the test brings it there.
struct AbortCase {
    const char* name;
    Mode mode;
    // Selects which waiting flag the test polls, so it must match the side that call blocks on.
    bool reader;  // the blocked call is on the reading side
    // Fills the pipe so that the call must wait; returns the call to run on the thread.
    std::function<bool(Pipe&)> call;
    // Runs on the test's own thread before call starts, so it must not block itself. Null leaves
    // the pipe empty.
    std::function<void(Pipe&)> prepare;
};

class PipeAbort : public testing::TestWithParam<AbortCase> {};

TEST_P(PipeAbort, WakesTheBlockedCallAndEndsThePipe)
{
    const AbortCase& c = GetParam();
    TempFolder folder;
    auto pipe = MakePipe(c.mode, folder, 0, 0);  // 4 MiB in memory, 2 MiB on disk
    if (c.prepare)
        c.prepare(*pipe);
    // Taken before the call starts, to show that neither the woken call nor the later refused ones
    // move bytes. With a partial header the 20 bytes must still be there after the abort.
    uint64_t dataBefore = pipe->GetData();

    // The future is declared after the pipe and so destroyed before it; a future from std::async
    // joins its thread on destruction, so the thread cannot outlive the pipe it uses.
    auto blocked = std::async(std::launch::async, [&] { return c.call(*pipe); });
    // Abort must come only after the call is seen waiting. Otherwise the call could find the pipe
    // already aborted and return false without any wake-up being tested.
    ASSERT_TRUE(Eventually([&] { return c.reader ? pipe->IsReaderWaiting() : pipe->IsWriterWaiting(); }))
        << "the call did not block";
    EXPECT_NE(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    pipe->Abort();
    ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready) << "Abort did not wake the waiter";
    EXPECT_FALSE(blocked.get()) << "a woken call must report that it did not complete";
    EXPECT_EQ(pipe->Status(), TL_ERR_ABORTED);
    EXPECT_EQ(pipe->GetData(), dataBefore);

    // After an abort reads fail and writes are dropped, at once.
    EXPECT_FALSE(pipe->Write(16, nullptr));
    EXPECT_FALSE(pipe->Read(1, nullptr));
    // In the empty-pipe cases the whole ring is free and the request is already met, yet the call
    // must still fail because of the abort.
    EXPECT_FALSE(pipe->WaitFree(pipe->GetTotalBufferSize()));
    EXPECT_EQ(pipe->GetData(), dataBefore);
}

// Writes exactly as many bytes as the pipe holds, so this write fits without waiting and the next
// byte does not. It returns void because the ASSERT macros need that.
void FillCompletely(Pipe& pipe)
{
    ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(pipe.GetTotalBufferSize()), nullptr));
}

// Three pages against the limit of 1 in waitPages: WaitFreeAndPageCount returns at once when
// either room or pages suffice, so both must be short for it to block.
void FillWithPages(Pipe& pipe)
{
    FillCompletely(pipe);
    for (int i = 0; i < 3; ++i)
        pipe.IncreasePageCount();
}

std::vector<AbortCase> AbortCases()
{
    auto read = [](Pipe& p) { return p.Read(28, nullptr); };
    auto write = [](Pipe& p) { return p.Write(28, nullptr); };
    // Asking for the whole ring means that a single unread byte is enough to keep the caller
    // waiting.
    auto waitFree = [](Pipe& p) { return p.WaitFree(p.GetTotalBufferSize()); };
    auto waitPages = [](Pipe& p) { return p.WaitFreeAndPageCount(p.GetTotalBufferSize(), 1); };
    // Leaves 20 of the 28 bytes that read asks for. The bool result is dropped when the lambda is
    // stored as a prepare function.
    auto partial = [](Pipe& p) { return p.Write(20, nullptr); };
    return {
        {"ReaderOnEmptyMemory", Mode::Memory, true, read, nullptr},
        {"ReaderOnEmptyDisk", Mode::Disk, true, read, nullptr},
        // A header half there: the reader waits for the rest.
        {"ReaderOnPartialHeader", Mode::Memory, true, read, partial},
        {"WriterOnFullMemory", Mode::Memory, false, write, FillCompletely},
        {"WriterOnFullDisk", Mode::Disk, false, write, FillCompletely},
        {"WaitFree", Mode::Memory, false, waitFree, FillCompletely},
        {"WaitFreeAndPageCount", Mode::Memory, false, waitPages, FillWithPages},
    };
}

// The case name becomes part of the test name, so GoogleTest needs it unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Waiters, PipeAbort, testing::ValuesIn(AbortCases()),
                         [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

TEST(PipeFlow, WaitFreeAndPageCountNeedsBothRoomAndPages)
{
    Pipe pipe(MemoryLimits(), 0, 0);  // 4 MiB
    ASSERT_TRUE(pipe.Write(4 * kMiB, nullptr));
    for (int i = 0; i < 3; ++i)
        pipe.IncreasePageCount();

    // Room alone is not enough.
    auto waiter = std::async(std::launch::async, [&] { return pipe.WaitFreeAndPageCount(2 * kMiB, 1); });
    ASSERT_TRUE(Eventually([&] { return pipe.IsWriterWaiting(); }));
    // Now 3 MiB are free, more than the 2 MiB asked for, but the page count only goes from 3 to 2
    // and the limit is 1. The second decrease meets it.
    ASSERT_TRUE(pipe.Read(3 * kMiB, nullptr));
    pipe.DecreasePageCount();
    EXPECT_TRUE(pipe.IsWriterWaiting()) << "released with 2 pages left";
    pipe.DecreasePageCount();
    ASSERT_TRUE(FinishesInTime(waiter, {&pipe}));
    EXPECT_TRUE(waiter.get());

    // Pages alone are not enough either.
    ASSERT_TRUE(pipe.Write(3 * kMiB, nullptr));
    // The write used up the 3 MiB that were free, and one page was left over from the first half,
    // so this wait starts with no room and 3 pages.
    for (int i = 0; i < 2; ++i)
        pipe.IncreasePageCount();
    auto second = std::async(std::launch::async, [&] { return pipe.WaitFreeAndPageCount(2 * kMiB, 1); });
    ASSERT_TRUE(Eventually([&] { return pipe.IsWriterWaiting(); }));
    pipe.DecreasePageCount();
    pipe.DecreasePageCount();
    EXPECT_TRUE(pipe.IsWriterWaiting()) << "released with 0 free bytes";
    ASSERT_TRUE(pipe.Read(2 * kMiB, nullptr));
    ASSERT_TRUE(FinishesInTime(second, {&pipe}));
    EXPECT_TRUE(second.get());
}

// Each call runs on the test's own thread with nobody reading, so a call that waited would hang
// the test. Passing means that it returned at once.
TEST(PipeFlow, WaitFreeEntersOnlyWhenBothAreShort)
{
    Pipe pipe(MemoryLimits(), 0, 0);
    ASSERT_TRUE(pipe.Write(4 * kMiB, nullptr));
    pipe.IncreasePageCount();
    EXPECT_TRUE(pipe.WaitFreeAndPageCount(kMiB, 1)) << "one page is within the limit: no wait";
    ASSERT_TRUE(pipe.Read(2 * kMiB, nullptr));
    pipe.IncreasePageCount();
    pipe.IncreasePageCount();
    EXPECT_TRUE(pipe.WaitFreeAndPageCount(kMiB, 1)) << "enough room: no wait";
    ASSERT_TRUE(pipe.Read(2 * kMiB, nullptr));
    // The two reads have emptied the ring, so a request cut down to the ring size is already met;
    // 1 TiB taken literally could never be.
    EXPECT_TRUE(pipe.WaitFree(1ull << 40)) << "more than the ring holds waits only for the whole ring";
}

TEST(PipeFlow, WaitLowUsageReleasesWhenTheReaderDrains)
{
    Pipe pipe(MemoryLimits(), 0, 0);  // low size = min(max(2, 0), 4) = 2 MiB
    ASSERT_TRUE(pipe.Write(3 * kMiB, nullptr));
    auto waiter = std::async(std::launch::async, [&] { return pipe.WaitLowUsage(); });
    ASSERT_TRUE(Eventually([&] { return pipe.IsWriterWaiting(); }));
    ASSERT_TRUE(pipe.Read(kMiB / 2, nullptr));
    EXPECT_TRUE(pipe.IsWriterWaiting()) << "released with 1.5 MiB free";
    // Free room goes from 1 to 1.5 and now to exactly 2 MiB, so reaching the low size is enough to
    // release the writer.
    ASSERT_TRUE(pipe.Read(kMiB / 2, nullptr));
    ASSERT_TRUE(FinishesInTime(waiter, {&pipe}));
    EXPECT_TRUE(waiter.get());
}

TEST(PipeFlow, FlowControlWaitEndsWhenTheReaderStarves)
{
    // The writer waits for the whole ring to be free, but the reader waits for more than is there:
    // only the writer can move, so its wait must end.
    Pipe pipe(MemoryLimits(), 0, 0);
    ASSERT_TRUE(pipe.Write(100, nullptr));
    auto reader = std::async(std::launch::async, [&] { return pipe.Read(200, nullptr); });
    // The reader has to be starved before WaitFree is called, so that the writer meets exactly the
    // state where neither side could move.
    ASSERT_TRUE(Eventually([&] { return pipe.IsReaderWaiting(); }));
    auto writer = std::async(std::launch::async, [&] { return pipe.WaitFree(pipe.GetTotalBufferSize()); });
    ASSERT_TRUE(FinishesInTime(writer, {&pipe}));
    EXPECT_TRUE(writer.get());
    // Together with the first 100 bytes this makes the 200 that the blocked read asked for.
    ASSERT_TRUE(pipe.Write(100, nullptr));
    ASSERT_TRUE(FinishesInTime(reader, {&pipe}));
    EXPECT_TRUE(reader.get());
}

// Calls that the pipe can never hold at once, or two that together it cannot: each side moves what
// it can while the other waits, and the bytes stay in order.
struct OversizeCase {
    const char* name;
    Mode mode;
    uint32_t writeSize;
    uint32_t readSize;
    // Both loops step by their own size until they reach the total, so anything but a common
    // multiple would make the two sides move different amounts. For example, 30 MiB is 12 reads of
    // 2.5 MiB and 10 writes of 3 MiB.
    uint64_t total;  // a multiple of both
};

class PipeOversize : public testing::TestWithParam<OversizeCase> {};

TEST_P(PipeOversize, NeverDeadlocks)
{
    const OversizeCase& c = GetParam();
    TempFolder folder;
    auto pipe = MakePipe(c.mode, folder, 0, 0);
    const uint64_t total = c.total;
    // The threads report through their return value and leave the checks to the test's thread,
    // which first makes sure that they end.
    auto writer = std::async(std::launch::async, [&] {
        for (uint64_t at = 0; at < total; at += c.writeSize) {
            auto bytes = StreamBytes(at, c.writeSize);
            if (!pipe->Write(c.writeSize, bytes.data()))
                return false;
        }
        return true;
    });
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> bytes(c.readSize);
        for (uint64_t at = 0; at < total; at += c.readSize) {
            // The buffer is compared only after a successful read, and at is the position in the
            // whole stream, so a lost or repeated byte shows up even when the read itself
            // succeeds.
            if (!pipe->Read(c.readSize, bytes.data()) || FirstWrongByte(bytes, at) != -1)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(FinishesInTime(writer, {pipe.get()})) << "writer hung";
    ASSERT_TRUE(FinishesInTime(reader, {pipe.get()})) << "reader hung";
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(reader.get()) << "bytes lost or out of order";
    EXPECT_EQ(pipe->GetData(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipeOversize,
                         testing::Values(
                             // 4 MiB ring, 2 MiB maximum: no growth.
                             OversizeCase{"WriteLargerThanRing", Mode::Memory, 6 * kMiB, 1 * kMiB, 24 * kMiB},
                             OversizeCase{"ReadLargerThanRing", Mode::Memory, 1 * kMiB, 6 * kMiB, 24 * kMiB},
                             OversizeCase{"BothLargerThanRing", Mode::Memory, 8 * kMiB, 6 * kMiB, 24 * kMiB},
                             // 3 + 2.5 MiB: after a few rounds each waits for what the other holds.
                             OversizeCase{"TogetherLargerThanRing", Mode::Memory, 3 * kMiB, 5 * kMiB / 2, 30 * kMiB},
                             OversizeCase{"WriteLargerThanFile", Mode::Disk, 3 * kMiB, 1 * kMiB, 24 * kMiB}),
                         [](const testing::TestParamInfo<OversizeCase>& info) { return std::string(info.param.name); });

// A writer thread sends packets of random sizes with their payloads, as the engine's threads do; the
// reader checks every header and every payload byte.
struct StressCase {
    const char* name;
    Mode mode;
    uint64_t minimum, maximum;
    bool enlarge;  // the writer grows past the maximum instead of waiting, as the de-multiplexer does
};

class PipeStress : public testing::TestWithParam<StressCase> {};

TEST_P(PipeStress, PacketsArriveIntact)
{
    const StressCase& c = GetParam();
    TempFolder folder;
    PipeLimits limits = c.mode == Mode::Disk ? DiskLimits(folder.Path()) : MemoryLimits(64 * kMiB);
    Pipe pipe(limits, c.minimum, c.maximum);
    const int packets = 1500;

    auto writer = std::async(std::launch::async, [&] {
        // The fixed seed gives the same packet sizes on every run.
        std::mt19937 random(12345);
        uint64_t at = 0;
        for (int i = 0; i < packets; ++i) {
            ImagePacket header;
            // The last index, 1499, also ends in 9, but the end-of-job test comes first, so 149
            // page ends are sent and not 150.
            header.ImagePacketType = i + 1 == packets ? kPacketEndOfJob : (i % 10 == 9 ? kPacketEndOfPage : kPacketData);
            // About a third of the packets are empty, so zero-length writes and reads are covered
            // too; the others reach at most 98303 bytes.
            header.dwSize = random() % 3 == 0 ? 0 : random() % (96 * 1024);
            header.dwEffectiveSize = header.dwSize;
            // The status field serves as a sequence number, which lets the reader notice a lost,
            // repeated or misplaced header.
            header.lStatusLong = -i;
            header.blJobFinished = i + 1 == packets;
            if (c.enlarge) {
                // Header and payload are checked as one sum. This thread is the only writer, so
                // room found here cannot shrink before both writes. When Enlarge refuses at the 64
                // MiB of available memory, the loop ends and Write waits as usual.
                while (pipe.IsBufferFull(sizeof header + header.dwSize) && pipe.Enlarge()) {
                }
            }
            if (!pipe.Write(sizeof header, &header))
                return false;
            auto payload = StreamBytes(at, header.dwSize);
            at += header.dwSize;
            if (!pipe.Write(header.dwSize, payload.data()))
                return false;
            // The page is counted after its last byte is in the pipe, so the reader may take the
            // page and decrease first. The count must absorb that early decrease.
            if (header.ImagePacketType == kPacketEndOfPage)
                pipe.IncreasePageCount();
        }
        return true;
    });
    // Returns an empty string on success, otherwise the reason, so that the final comparison
    // prints what went wrong.
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        uint64_t at = 0;
        std::vector<uint8_t> payload;
        // The loop has no bound of its own: it ends at the end-of-job packet or at the first
        // error.
        for (int i = 0;; ++i) {
            ImagePacket header;
            if (!pipe.Read(sizeof header, &header))
                return "header read failed at packet " + std::to_string(i);
            if (header.lStatusLong != -i)
                return "packet " + std::to_string(i) + " arrived as " + std::to_string(-header.lStatusLong);
            payload.resize(header.dwSize);
            if (!pipe.Read(header.dwSize, payload.data()))
                return "payload read failed";
            if (FirstWrongByte(payload, at) != -1)
                return "payload of packet " + std::to_string(i) + " damaged";
            at += header.dwSize;
            if (header.ImagePacketType == kPacketEndOfPage)
                pipe.DecreasePageCount();
            // The position is checked too, so an end of job that arrives before packet 1500 counts
            // as an error.
            if (header.ImagePacketType == kPacketEndOfJob)
                return header.blJobFinished == 1 && i + 1 == packets ? "" : "early end of job";
        }
    });
    ASSERT_TRUE(FinishesInTime(writer, {&pipe})) << "writer hung";
    ASSERT_TRUE(FinishesInTime(reader, {&pipe})) << "reader hung";
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(reader.get(), "");
    EXPECT_EQ(pipe.GetData(), 0u);
    // Holds only if each increase is matched by one decrease, whichever of the two threads came
    // first for a page.
    EXPECT_EQ(pipe.GetPageCount(), 0u);
    EXPECT_EQ(pipe.Status(), 0);
    EXPECT_EQ(pipe.IsDiskMode(), c.mode == Mode::Disk);
}

// SmallRing never grows in Write, GrowingRing may grow from 4 to 10 MiB, and EnlargedRing has the
// same sizes as SmallRing but grows through Enlarge.
INSTANTIATE_TEST_SUITE_P(Pipes, PipeStress,
                         testing::Values(StressCase{"SmallRing", Mode::Memory, 0, 0, false},
                                         StressCase{"GrowingRing", Mode::Memory, 0, 8 * kMiB, false},
                                         StressCase{"EnlargedRing", Mode::Memory, 0, 0, true},
                                         StressCase{"DiskFile", Mode::Disk, 0, 2 * kMiB, false}),
                         [](const testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
