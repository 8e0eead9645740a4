// The device-input packet streams of the device reader for simplex, rear-only and each duplex
// transfer mode, with each side's bytes checked against the software scanner's pattern.
#include <gtest/gtest.h>

#include <thread>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderJob;
using readertest::Shape;
using scansim::Side;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint32_t kPixels = 64;  // 8-bit gray: 64 bytes a line

Bytes Side_(uint32_t sheet, Side side, uint32_t lines) { return scansim::patternImage(sheet, side, lines, kPixels); }

// Modes 1 to 3: blocks of `blockLines` lines of the front, then the same lines of the rear.
Bytes Interleaved(uint32_t sheet, uint32_t lines, uint32_t blockLines)
{
    const Bytes f = Side_(sheet, Side::Front, lines);
    const Bytes r = Side_(sheet, Side::Rear, lines);
    const size_t block = size_t{blockLines} * kPixels;
    Bytes out;
    for (size_t at = 0; at < f.size(); at += block) {
        const size_t n = std::min(block, f.size() - at);
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.insert(out.end(), r.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One sheet of 40 lines (or as many as the case says) read in blocks of 1024 bytes; its packets in
// the front and rear device-input pipes.
TEST(IOThreadStreams, EachTransferModeWritesEachSideInOrder)
{
    struct Case {
        const char* what;
        uint16_t scanMethod;
        uint8_t mode;
        uint32_t sheets;
        std::string front;
        std::string rear;  // empty: nothing in the rear pipe
        Bytes frontBytes;
        Bytes rearBytes;
    } cases[] = {
        {"simplex", 1, 0, 2, "DDdI3EDDdI3J", "", Join({Side_(1, Side::Front, 40), Side_(2, Side::Front, 40)}), {}},
        {"rear only: the rear side through the front pipe", 5, 0, 1, "DDdI3J", "", Side_(1, Side::Rear, 40), {}},
        {"mode 0: each header's bytes of both sides, the rear without a header", 4, 0, 1, "DDdI3J", "",
         Side_(1, Side::Front, 40), Side_(1, Side::Rear, 40)},
        {"mode 1: the interleaved sheet through the front pipe", 4, 1, 1, "DDDDdI3J", "", Interleaved(1, 40, 8), {}},
        {"mode 2", 4, 2, 1, "DDDDdI3J", "", Interleaved(1, 40, 8), {}},
        {"mode 3", 4, 3, 1, "DDDDdI3J", "", Interleaved(1, 40, 8), {}},
        {"mode 4: two passes a sheet, both through the front pipe", 4, 4, 2, "DDdI3EDDdI3E" "DDdI3EDDdI3J", "",
         Join({Side_(1, Side::Front, 40), Side_(1, Side::Rear, 40), Side_(2, Side::Front, 40), Side_(2, Side::Rear, 40)}),
         {}},
        {"mode 5: as mode 4, the unit kept between the passes", 4, 5, 1, "DDdI3EDDdI3J", "",
         Join({Side_(1, Side::Front, 40), Side_(1, Side::Rear, 40)}), {}},
        {"mode 6: the front image ends with an end of image, the rear has its own headers", 4, 6, 2,
         "DDdI1E" "DDdI1J", "DDdI3E" "DDdI3J", Join({Side_(1, Side::Front, 40), Side_(2, Side::Front, 40)}),
         Join({Side_(1, Side::Rear, 40), Side_(2, Side::Rear, 40)})},
        {"mode 7: blocks alternate, each side to its pipe", 4, 7, 2, "DDdI3E" "DDdI3J", "DDdI3E" "DDdI3J",
         Join({Side_(1, Side::Front, 40), Side_(2, Side::Front, 40)}),
         Join({Side_(1, Side::Rear, 40), Side_(2, Side::Rear, 40)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec;
        spec.scanMethod = c.scanMethod;
        spec.duplexMode = c.mode;
        ReaderJob job(spec);
        for (uint32_t n = 1; n <= c.sheets; ++n) {
            scansim::Sheet sheet;
            sheet.number = n;
            job.sim->queueSheet(sheet);
        }
        job.Run();
        const auto front = job.Front();
        EXPECT_EQ(Shape(front), c.front);
        EXPECT_EQ(readertest::DataBytes(front), c.frontBytes);
        if (c.scanMethod == 4 && c.mode == 0) {
            EXPECT_EQ(readertest::DataBytes(front, true), c.rearBytes);
            EXPECT_EQ(job.rearPipe->GetData(), 0u) << "every rear byte belongs to a front header";
        }
        if (!c.rear.empty()) {
            const auto rear = job.Rear();
            EXPECT_EQ(Shape(rear), c.rear);
            EXPECT_EQ(readertest::DataBytes(rear), c.rearBytes);
        } else if (!(c.scanMethod == 4 && c.mode == 0)) {
            EXPECT_EQ(job.rearPipe->GetData(), 0u);
        }
        EXPECT_EQ(job.sim->sheetsInFeeder(), 0u);
    }
}

// Duplex mode 0, one sheet: each block is a front read and a rear read; the last pair ends both
// sides with their end of page.
TEST(IOThreadStreams, DuplexModeZeroTranscript)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "duplex mode 0 transcript");
    JobSpec spec;
    spec.scanMethod = 4;
    ReaderJob job(spec);
    job.sim->queueSheet(scansim::Sheet{});
    job.Run();
    const Lines gamma(3, "send 0081 length 264");
    Lines expected = gamma;
    for (const char* line : {"reserve 0", "read 0000 length 1024", "read 0000 length 1024", "read 0000 length 1024",
                             "read 0000 length 1024", "read 0000 length 512", "sense length 44",
                             "read 0000 length 512", "sense length 44", "release 0", "media 0 length 5"})
        expected.push_back(line);
    EXPECT_EQ(job.Commands(), expected);
    const auto front = job.Front();
    ASSERT_EQ(Shape(front), "DDdI3J");
    EXPECT_EQ(front[2].header.dwSize, 512u);
    EXPECT_EQ(front[2].header.dwEffectiveSize, 512u);
}

// Modes 2 and 3 write the block that ends a page whole, with its valid bytes as effective size; mode
// 1 writes only the valid bytes. A sheet of unknown length (36 lines) is not cut to a page size.
TEST(IOThreadStreams, ModesTwoAndThreeEndThePageWithTheWholeBlock)
{
    struct Case {
        uint8_t mode;
        uint32_t lastSize;
    } cases[] = {{1, 1024}, {2, 1024}, {3, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        test_support::Watchdog watchdog(std::chrono::seconds(60), "whole-block end");
        JobSpec spec;
        spec.scanMethod = 4;
        spec.duplexMode = c.mode;
        spec.lineNum = -1;
        ReaderJob job(spec);
        scansim::Sheet sheet;
        sheet.length = 36;
        job.sim->queueSheet(sheet);
        job.Run();
        const auto front = job.Front();
        ASSERT_EQ(Shape(front), "DDDDdI3J");
        const ImagePacket& last = front[4].header;
        if (c.mode == 1) {
            // Mode 1 fills the short last pair up to whole blocks.
            EXPECT_EQ(last.dwSize, 1024u);
            EXPECT_EQ(last.dwEffectiveSize, 1024u);
        } else {
            EXPECT_EQ(last.dwSize, 1024u);
            EXPECT_EQ(last.dwEffectiveSize, 512u) << "the valid bytes the device counted";
        }
    }
}

}  // namespace

namespace {

// Mode 7 with a front side that ends after 16 of its 40 lines: the front's end comes early, and the
// rest of the sheet is rear blocks only, all in the rear pipe. Each side counts its own bytes, so the
// front's early end is not its last packet by count.
TEST(IOThreadStreams, ModeSevenFrontEndingEarlyContinuesWithRearBlocks)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "mode 7 short front");
    JobSpec spec;
    spec.scanMethod = 4;
    spec.duplexMode = 7;
    ReaderJob job(spec);
    scansim::Sheet sheet;
    sheet.front.lines = 16;
    job.sim->queueSheet(sheet);
    job.Run();
    const auto front = job.Front();
    const auto rear = job.Rear();
    EXPECT_EQ(Shape(front), "DI3J");
    EXPECT_EQ(Shape(rear), "DDdI3J");
    EXPECT_EQ(readertest::DataBytes(front), Side_(1, Side::Front, 16));
    EXPECT_EQ(readertest::DataBytes(rear), Side_(1, Side::Rear, 40));
    const Lines commands = job.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "read 0000 length 1024"), 3);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "read 0000 length 512"), 1);
}

// Page mode in duplex mode 4: the second pass of a sheet (its rear) never waits for a start; the
// first pass of the next sheet does.
TEST(IOThreadStreams, PairModeSecondPassDoesNotWaitForAStart)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "pair mode handshake");
    JobSpec spec;
    spec.scanMethod = 4;
    spec.duplexMode = 4;
    spec.ctrlMode = 1;
    spec.capabilities = {42, 60};
    ReaderJob job(spec);
    job.sim->queueSheet(scansim::Sheet{}, 2);
    job.StartDevice();
    job.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        OsMutexWait(job.ctx.hStartScanMutex);
        waiting = job.ctx.blReaderWaiting;
        OsMutexRelease(job.ctx.hStartScanMutex);
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    EXPECT_EQ(job.sim->sheetsInFeeder(), 1u) << "both passes of sheet 1 ran before the first wait";
    EXPECT_EQ(job.frontPipe->GetPageCount(), 2u);
    OsMutexWait(job.ctx.hStartScanMutex);
    ++job.ctx.dwPendingStarts;
    OsMutexRelease(job.ctx.hStartScanMutex);
    OsEventSet(job.ctx.hStartScanEvent);
    ASSERT_TRUE(job.Join());
    EXPECT_EQ(Shape(job.Front()), "DDdI3EDDdI3E" "DDdI3EDDdI3J");
}

}  // namespace
