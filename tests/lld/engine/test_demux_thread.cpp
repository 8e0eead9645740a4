// Tests of DeMuxThread between real pipes: interleaved duplex packets written by hand in, the front
// packets and the headerless rear stream checked byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "lld/engine/DeMuxThread.h"
#include "lld/engine/Pipe.h"
#include "test_worker_streams.h"
#include "tests/lld/device/TestSupport.h"

namespace {

using namespace workertest;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 0x100000;

// 150 bytes that repeat A0 to AF. The front output must carry them unchanged.
Bytes InfoPayload()
{
    Bytes info(150, 0);
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<uint8_t>(0xA0 + i % 16);
    return info;
}

// The packets that close a page and the job, as the device reader writes them.
void AppendPageEnd(Bytes& stream, uint8_t finished)
{
    Append(stream, Typed(6, 150), InfoPayload());
    Append(stream, Typed(3));
    // The one packet of the three that carries the finished flag; with 1 the thread ends after it.
    Append(stream, Typed(4, 0, finished));
}

// The same three packets as AppendPageEnd writes, in the form Packets returns. They are expected
// in the front output alone, since the rear stream has no headers; a change to one function needs
// the same change in the other.
std::vector<Packet> PageEndPackets(uint8_t finished)
{
    return {{Typed(6, 150), InfoPayload()}, {Typed(3), {}}, {Typed(4, 0, finished), {}}};
}

struct Fixture {
    // The rear pipe's size and limits can be set alone because growth and blocking are tested
    // there. A rearMaximum of 1 gives the smallest ring, two blocks of 2 MiB.
    explicit Fixture(uint64_t rearMaximum = 8 * kMiB, PipeLimits rearLimits = Memory())
        : input(Memory(), 16 * kMiB, 16 * kMiB),
          front(Memory(), 16 * kMiB, 16 * kMiB),
          rear(rearLimits, rearMaximum, rearMaximum)
    {
        // The job points into this object, so the Fixture must stay in place and outlive the
        // thread.
        job.pInput = &input;
        job.pFrontOutput = &front;
        job.pRearOutput = &rear;
    }
    Pipe input;
    Pipe front;
    Pipe rear;
    DeMuxJob job;
};

struct SplitCase {
    const char* name;  // what a failure of the row would mean
    // The modes differ in where a short last pair keeps its rear part. With block 4 and 12
    // effective bytes, 8 form a whole pair and the other 4 split 2 and 2: the front part is at
    // offset 8 in both modes, the rear part at 10 in mode 2 and at 12, one block after the front
    // part, in mode 3.
    uint32_t mode;
    // Length of one side's run, so a whole pair takes twice this: block 3 makes 12 bytes two
    // pairs.
    uint32_t block;
    std::vector<Packet> in;
    // Expected data packets without the page end, which the test adds. Their sizes are half the
    // effective size: Data(16, 12) becomes Data(6, 6).
    std::vector<Packet> front;
    // Bare bytes, as the rear stream has no headers. Where the layout points past the payload, a
    // zero stands in: 10 effective bytes in mode 3 with block 4 put the last rear byte at offset
    // 12, beyond the 10 bytes received.
    Bytes rear;
};

// Front bytes are 1x, rear bytes 2x, bytes that belong to no side EE.
const std::vector<SplitCase> kSplitCases = {
    {"mode 1: each packet holds whole block pairs, front block first",
     1, 3,
     {{Data(12, 12), {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x14, 0x15, 0x16, 0x24, 0x25, 0x26}},
      {Data(6, 6, 1), {0x17, 0x18, 0x19, 0x27, 0x28, 0x29}}},
     {{Data(6, 6), {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}, {Data(3, 3, 1), {0x17, 0x18, 0x19}}},
     {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29}},
    {"mode 2: the short last pair's rear part follows its front part directly",
     2, 4,
     {{Data(16, 12, 1), {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x15, 0x16, 0x25, 0x26, 0xEE, 0xEE, 0xEE, 0xEE}}},
     {{Data(6, 6, 1), {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}},
     {0x21, 0x22, 0x23, 0x24, 0x25, 0x26}},
    {"mode 3: the short last pair's rear part starts a block after its front part",
     3, 4,
     {{Data(16, 12, 1), {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x15, 0x16, 0xEE, 0xEE, 0x25, 0x26, 0xEE, 0xEE}}},
     {{Data(6, 6, 1), {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}},
     {0x21, 0x22, 0x23, 0x24, 0x25, 0x26}},
    {"mode 2: the remainder rule holds only for the last packet of an image",
     2, 4,
     {{Data(16, 12), {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x15, 0x16, 0xEE, 0xEE, 0x25, 0x26, 0xEE, 0xEE}},
      {Data(8, 8, 1), {0x17, 0x18, 0x19, 0x1A, 0x27, 0x28, 0x29, 0x2A}}},
     {{Data(6, 6), {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}, {Data(4, 4, 1), {0x17, 0x18, 0x19, 0x1A}}},
     {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A}},
    {"mode 3: rear bytes that would lie past the payload are zeros, and the next packet still parses",
     3, 4,
     {{Data(10, 10, 1), {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x15, 0xEE}},
      {Data(8, 8, 1), {0x16, 0x17, 0x18, 0x19, 0x25, 0x26, 0x27, 0x28}}},
     {{Data(5, 5, 1), {0x11, 0x12, 0x13, 0x14, 0x15}}, {Data(4, 4, 1), {0x16, 0x17, 0x18, 0x19}}},
     {0x21, 0x22, 0x23, 0x24, 0x00, 0x25, 0x26, 0x27, 0x28}},
    {"an effective size above dwSize is cut to the payload, and the next packet still parses",
     1, 2,
     {{Data(4, 40), {0x11, 0x12, 0x21, 0x22}}, {Data(4, 4, 1), {0x13, 0x14, 0x23, 0x24}}},
     {{Data(2, 2), {0x11, 0x12}}, {Data(2, 2, 1), {0x13, 0x14}}},
     {0x21, 0x22, 0x23, 0x24}},
    {"bytes after the effective size are dropped; feeder status, status and message pass",
     1, 2,
     {{[] { Head h = Data(6, 4, 1); h.adf = 1; h.status = -2033; h.message = -3101; return h; }(),
       {0x11, 0x12, 0x21, 0x22, 0xEE, 0xEE}}},
     {{[] { Head h = Data(2, 2, 1); h.adf = 1; h.status = -2033; h.message = -3101; return h; }(), {0x11, 0x12}}},
     {0x21, 0x22}},
    {"packets other than data pass whole: a status packet and a MICR record of 92 bytes",
     1, 2,
     {{[] { Head h = Data(0, 0); h.status = -2010; return h; }(), {}},
      {Typed(7), Bytes(92, 0x5A)},
      {Typed(1), {}}},
     {{[] { Head h = Data(0, 0); h.status = -2010; return h; }(), {}},
      {Typed(7), Bytes(92, 0x5A)},
      {Typed(1), {}}},
     {}},
};

TEST(DeMuxThread, SplitsInterleavedBlocksByTransferMode)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread split table");
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.name);
        // A new set of pipes for each row, so bytes left by a failed row cannot disturb the next
        // one.
        Fixture f;
        f.job.dwDuplexTransferMode = c.mode;
        f.job.dwDuplexBlockSize = c.block;
        Bytes stream;
        for (const Packet& p : c.in)
            Append(stream, p.head, p.payload);
        AppendPageEnd(stream, 1);
        Feed(f.input, stream);
        WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
        ASSERT_TRUE(run.Ends());
        // A copy, because the table is const and the page end still has to be added.
        std::vector<Packet> expected = c.front;
        for (Packet& p : PageEndPackets(1))
            expected.push_back(p);
        EXPECT_EQ(Packets(Drain(f.front)), expected);
        EXPECT_EQ(Drain(f.rear), c.rear);
        // An empty input shows that the payload sizes were followed exactly, also in the row whose
        // effective size of 40 exceeds its 4 payload bytes.
        EXPECT_EQ(f.input.GetData(), 0u);
    }
}

TEST(DeMuxThread, PageEndsMoveThePageCountAndTheJobGoesOnAfterASegment)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread pages");
    Fixture f;
    f.job.dwDuplexTransferMode = 1;
    f.job.dwDuplexBlockSize = 2;
    Bytes stream;
    for (int page = 0; page < 2; ++page) {
        Append(stream, Data(4, 4, 1), {0x11, 0x12, 0x21, 0x22});
        // Finished is set on the second page alone; the segment end of the first must leave the
        // thread running.
        AppendPageEnd(stream, page == 1);
        f.input.IncreasePageCount();
    }
    // A page that ends without data (a cancelled wait) is no page of the output.
    Append(stream, Typed(3));
    // The third page counted by hand. The thread handles two, so one remains at the end.
    f.input.IncreasePageCount();
    Feed(f.input, stream);
    // The job-finished packet ended the thread; what follows stays unread.
    WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
    ASSERT_TRUE(run.Ends());
    EXPECT_EQ(f.front.GetPageCount(), 2u);
    EXPECT_EQ(f.input.GetPageCount(), 1u);
    // The one unread packet is a page end without payload, so 28 bytes is the length of a bare
    // header.
    EXPECT_EQ(f.input.GetData(), 28u);
    const auto packets = Packets(Drain(f.front));
    // Four packets a page: data, information, page end, segment end. The segment ends are
    // therefore at 3 and 7.
    ASSERT_EQ(packets.size(), 8u);
    EXPECT_EQ(packets[3].head, Typed(4, 0, 0));
    EXPECT_EQ(packets[7].head, Typed(4, 0, 1));
    // The two pages follow each other in the rear stream with nothing between them.
    EXPECT_EQ(Drain(f.rear), (Bytes{0x21, 0x22, 0x21, 0x22}));
}

TEST(DeMuxThread, AfterACancelledSegmentDataIsDroppedButOtherPacketsPass)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread cancel");
    Fixture f;
    f.job.dwDuplexTransferMode = 1;
    f.job.dwDuplexBlockSize = 2;
    // Atomic because the worker thread counts while this thread reads. The callback holds a
    // reference to it, so it is declared before the WorkerRun and outlives it.
    std::atomic<int> reads{0};
    f.job.readCancel = [&] {
        ++reads;
        return true;
    };
    Bytes stream;
    Append(stream, Data(4, 4, 1), {0x11, 0x12, 0x21, 0x22});
    AppendPageEnd(stream, 0);
    Append(stream, Data(4, 4, 1), {0x13, 0x14, 0x23, 0x24});
    AppendPageEnd(stream, 1);
    Feed(f.input, stream);
    WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
    ASSERT_TRUE(run.Ends());
    // The first page's data passes although cancel is already reported, since the flag is read at
    // a segment end. From the second page just the closing packets remain.
    std::vector<Packet> expected = {{Data(2, 2, 1), {0x11, 0x12}}};
    for (Packet& p : PageEndPackets(0))
        expected.push_back(p);
    for (Packet& p : PageEndPackets(1))
        expected.push_back(p);
    EXPECT_EQ(Packets(Drain(f.front)), expected);
    EXPECT_EQ(Drain(f.rear), (Bytes{0x21, 0x22}));
    // One read for each of the two segment ends, none per packet.
    EXPECT_EQ(reads.load(), 2);
}

// One variable-length page: packets of `packetSize` payload bytes, each half front and half rear.
Bytes VariablePage(uint32_t packets, uint32_t packetSize, uint32_t block)
{
    Bytes stream;
    Bytes payload(packetSize);
    for (uint32_t p = 0; p < packets; ++p) {
        for (uint32_t i = 0; i < packetSize; ++i) {
            const bool rear = (i / block) % 2 == 1;
            // Position within the side's own stream: earlier packets, then earlier pairs, then the
            // offset in the block. With 0x100000-byte packets and block 0x1000, byte 0x3005 of
            // packet 1 is a rear byte at 0x80000 + 0x1000 + 5 = 0x81005.
            const uint32_t sideIndex = p * (packetSize / 2) + (i / (2 * block)) * block + i % block;
            // The top bit names the side, so a byte that went to the wrong stream shows at once.
            // The low seven bits come from the position; the division by 251 keeps them from
            // simply repeating after 128 bytes.
            payload[i] = static_cast<uint8_t>((rear ? 0x80 : 0) | (sideIndex * 7 + sideIndex / 251) % 128);
        }
        Append(stream, Data(packetSize, packetSize, p + 1 == packets), payload);
    }
    AppendPageEnd(stream, 1);
    return stream;
}

// Repeats the formula of VariablePage from position 0, so the two must change together. Empty
// input returns true, which is why the tests check sizes as well.
bool SideBytesInOrder(const Bytes& bytes, bool rear)
{
    for (uint32_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != static_cast<uint8_t>((rear ? 0x80 : 0) | (i * 7 + i / 251) % 128))
            return false;
    return true;
}

TEST(DeMuxThread, VariableLengthRearGrowsPastItsMaximumWhileNobodyReadsIt)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread variable length");
    constexpr uint32_t kPacket = 0x100000;
    constexpr uint32_t kPackets = 12;  // 6 MiB of rear data against a 2 MiB rear pipe
    Fixture f(1);
    f.job.dwDuplexTransferMode = 1;
    f.job.dwDuplexBlockSize = 0x1000;
    f.job.blVariableLength = true;
    // Read before the thread runs, as the limit that the growth is compared with.
    const uint64_t maximum = f.rear.GetMaximumAllocateSize();
    // The 12 MiB page fits the 16 MiB input pipe, so it can be fed whole before a reader exists.
    Feed(f.input, VariablePage(kPackets, kPacket, 0x1000));
    WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
    // The front page is taken whole before anyone reads the rear.
    ASSERT_TRUE(run.Ends());
    EXPECT_GT(f.rear.GetTotalBufferSize(), maximum);
    // The ring must hold the full 6 MiB of rear data at once, as nothing is read from it during
    // the run.
    EXPECT_GE(f.rear.GetTotalBufferSize(), uint64_t{kPackets} * kPacket / 2);
    const auto packets = Packets(Drain(f.front));
    // 12 data packets and the three that close the page.
    ASSERT_EQ(packets.size(), kPackets + 3);
    Bytes frontSide;
    for (uint32_t i = 0; i < kPackets; ++i) {
        EXPECT_EQ(packets[i].head, Data(kPacket / 2, kPacket / 2, i + 1 == kPackets));
        // Joins the payloads because the pattern runs over the whole page and does not restart
        // with a packet.
        frontSide.insert(frontSide.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    EXPECT_TRUE(SideBytesInOrder(frontSide, false));
    const Bytes rearSide = Drain(f.rear);
    EXPECT_EQ(rearSide.size(), uint64_t{kPackets} * kPacket / 2);
    EXPECT_TRUE(SideBytesInOrder(rearSide, true));
}

// The counterpart of the variable-length test: blVariableLength stays unset, so the writer has to
// wait when 6 MiB of rear data meet a full ring.
TEST(DeMuxThread, FixedLengthRearWaitsForItsReaderUntilThePipeIsAborted)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread fixed length");
    Fixture f(1);
    f.job.dwDuplexTransferMode = 1;
    f.job.dwDuplexBlockSize = 0x1000;
    Feed(f.input, VariablePage(12, 0x100000, 0x1000));
    WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
    // The 20 s limit is below the watchdog's 60 s, so a thread that does not block is reported by
    // the check after the loop and not by the watchdog.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!f.rear.IsWriterWaiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(f.rear.IsWriterWaiting());
    // Still running after the wait was seen, so the block is lasting and not a short pause.
    EXPECT_FALSE(run.EndsWithin(50));
    // The smallest ring (two blocks) did not grow.
    EXPECT_EQ(f.rear.GetTotalBufferSize(), 2 * Pipe::kBlockSize);
    // Nobody drains the rear pipe here, so the abort is what releases the waiting writer and lets
    // the thread end.
    f.rear.Abort();
    EXPECT_TRUE(run.Ends());
}

TEST(DeMuxThread, FailedRearGrowthReportsNoMemoryAndStopsRearWrites)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread growth failure");
    // 5 MiB of memory in all: the rear ring of two 2 MiB blocks cannot gain a third.
    Fixture f(1, Memory(5 * kMiB, 1));
    // The pipe has to be in memory for the 5 MiB limit to be what stops the growth.
    ASSERT_FALSE(f.rear.IsDiskMode());
    f.job.dwDuplexTransferMode = 1;
    f.job.dwDuplexBlockSize = 0x1000;
    f.job.blVariableLength = true;
    // Each 2 MiB packet gives 1 MiB to either side. The rear stream has no headers, so exactly
    // four such parts fill the 4 MiB ring, and the fifth needs the block that cannot be had.
    Feed(f.input, VariablePage(6, 0x200000, 0x1000));
    WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
    ASSERT_TRUE(run.Ends());
    const auto packets = Packets(Drain(f.front));
    ASSERT_EQ(packets.size(), 9u);
    // The no-memory status is set on the front packet whose rear part failed. The sixth packet has
    // status 0 again although its rear part is dropped too, so a reader must remember the failure.
    const int32_t statuses[] = {0, 0, 0, 0, -2006, 0};
    Bytes frontSide;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[i].head.status, statuses[i]) << "packet " << i;
        EXPECT_EQ(packets[i].head.size, 0x100000u);
        frontSide.insert(frontSide.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    // The front side stays complete through the failure, all six parts in order.
    EXPECT_TRUE(SideBytesInOrder(frontSide, false));
    const Bytes rearSide = Drain(f.rear);
    // Four parts of 1 MiB: nothing of the fifth was written in part, and nothing after it.
    EXPECT_EQ(rearSide.size(), 4 * 0x100000u);
    EXPECT_TRUE(SideBytesInOrder(rearSide, true));
}

TEST(DeMuxThread, AnAbortedPipeEndsTheThreadAndNothingIsForwarded)
{
    test_support::Watchdog watchdog(60s, "DeMuxThread abort");
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which == 0 ? "input aborted with packets in it"
                     : which == 1 ? "input aborted while the thread waits for a header"
                                  : "front output aborted");
        Fixture f;
        f.job.dwDuplexTransferMode = 1;
        f.job.dwDuplexBlockSize = 2;
        Bytes stream;
        Append(stream, Data(4, 4, 1), {0x11, 0x12, 0x21, 0x22});
        AppendPageEnd(stream, 1);
        // Case 1 keeps the input empty, so the thread blocks on a header until the abort below.
        if (which != 1)
            Feed(f.input, stream);
        if (which == 0)
            f.input.Abort();
        // Set before the thread starts, so its first write to the front meets the abort.
        if (which == 2)
            f.front.Abort();
        WorkerRun run(DeMuxThread, &f.job, {&f.input, &f.front, &f.rear});
        if (which == 1) {
            // Confirms the wait before the abort, so the case does test waking a blocked reader.
            EXPECT_FALSE(run.EndsWithin(50));
            f.input.Abort();
        }
        ASSERT_TRUE(run.Ends());
        EXPECT_EQ(f.front.GetData(), 0u);
        // The rear must stay empty too. When the front packet cannot be written, its rear bytes
        // must not appear without it.
        EXPECT_EQ(f.rear.GetData(), 0u);
    }
}

}  // namespace
