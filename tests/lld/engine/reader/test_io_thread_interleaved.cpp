// Interleaved duplex (transfer modes 1 to 3) through the job start, the device reader and the
// de-multiplexer when a page's lines are not a whole number of duplex blocks: every byte of both
// sides reaches the page reader's pipes, page by page, and the next sheet starts clean.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "lld/engine/JobLayout.h"
#include "lld/engine/JobStop.h"
#include "lld/engine/StartJob.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderEnded;
using readertest::Packet;
using readertest::ReaderJob;
using Bytes = std::vector<uint8_t>;

// The valid bytes of each page (up to its end-of-page packet), front or the headerless rear.
std::vector<Bytes> Pages(const std::vector<Packet>& packets, bool rear)
{
    std::vector<Bytes> pages(1);
    for (const Packet& p : packets) {
        if (p.header.ImagePacketType == kPacketEndOfPage) {
            pages.emplace_back();
            continue;
        }
        if (p.header.ImagePacketType != kPacketData)
            continue;
        const Bytes& from = rear ? p.rearPayload : p.payload;
        const size_t n = std::min<size_t>(p.header.dwEffectiveSize, from.size());
        pages.back().insert(pages.back().end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (pages.back().empty())
        pages.pop_back();
    return pages;
}

// One side of a sheet as the page reader should get it: the pattern's lines, then the lines of
// filler that the device declares valid (mode 1 fills its short last block pair up).
Bytes Expected(uint32_t sheet, scansim::Side side, uint32_t lines, uint32_t fillLines, uint32_t bytesPerLine)
{
    Bytes bytes = scansim::patternImage(sheet, side, lines, bytesPerLine);
    bytes.insert(bytes.end(), uint64_t{fillLines} * bytesPerLine, 0);
    return bytes;
}

// Empty when equal; otherwise the sizes and the first offset that differs.
std::string Difference(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return {};
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// The bytes the device sends for one interleaved sheet, worked out by hand from the block layout.
TEST(IOThreadInterleaved, PageBytesCountTheShortPairAsTheDeviceSendsIt)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* what;
        uint64_t pageBytes;
        uint64_t block;
        uint32_t mode;
        uint64_t bytes;
    } cases[] = {
        // 44 lines of 64 bytes, blocks of 512: five whole pairs and a short part of 256 bytes.
        {"mode 1 fills the short pair to two whole blocks", 2816, 512, 1, 12 * 512},
        {"mode 2 sends the short parts back to back", 2816, 512, 2, 2 * 2816},
        {"mode 3 keeps the gap between the short parts", 2816, 512, 3, 2 * 2816 + 256},
        // 314 lines of 256 bytes, blocks of 3072: 26 whole pairs and a short part of 512 bytes.
        {"mode 1, a larger page", 80384, 3072, 1, 54 * 3072},
        {"mode 3, a larger page", 80384, 3072, 3, 2 * 80384 + 2560},
        {"whole blocks: twice the page in mode 1", 2560, 512, 1, 5120},
        {"whole blocks: twice the page in mode 3", 2560, 512, 3, 5120},
        {"no block size known", 2816, 0, 3, 5632},
        {"an empty page", 0, 512, 1, 0},
        {"a page too large saturates instead of wrapping", kMax / 2 + 1, 3, 3, kMax},
        {"the gap does not wrap the sum", kMax / 2, 4, 1, kMax},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InterleavedPageBytes(c.pageBytes, c.block, c.mode), c.bytes) << c.what;
}

TEST(IOThreadInterleaved, ShortLastBlockPairReachesBothSides)
{
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t pixelNum;
        int32_t lines;
        uint16_t blockLines;
        uint32_t fillLines;  // per side, after the page's lines
    } cases[] = {
        // 44 lines of 64 bytes in blocks of 8 lines: five whole pairs and a pair of 4 lines, one read.
        {"mode 1, one read, fills its last pair", 1, 64, 44, 8, 4},
        {"mode 2, one read, short pair side by side", 2, 64, 44, 8, 0},
        {"mode 3, one read, rear of the short pair a block after its front", 3, 64, 44, 8, 0},
        // 314 lines of 256 bytes in blocks of 12 lines, read three pairs at a time (the job's image
        // block of 18432 bytes): several reads, the last with two whole pairs before the pair of 2
        // lines.
        {"mode 1, several reads", 1, 256, 314, 12, 10},
        {"mode 2, several reads", 2, 256, 314, 12, 0},
        {"mode 3, several reads", 3, 256, 314, 12, 0},
        // Whole pairs stay as they were.
        {"mode 3, whole pairs", 3, 64, 48, 8, 0},
        {"mode 1, whole pairs", 1, 64, 48, 8, 0},
    };
    constexpr uint32_t kSheets = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        SetJobJoinTimeoutMs(10000);
        JobSpec spec;
        spec.scanMethod = 4;
        spec.duplexMode = c.mode;
        spec.pixelNum = c.pixelNum;
        spec.lineNum = c.lines;
        spec.duplexBlockLines = c.blockLines;
        ReaderJob job(spec);
        for (uint32_t n = 1; n <= kSheets; ++n) {
            scansim::Sheet sheet;
            sheet.number = n;
            job.sim->queueSheet(sheet);
        }
        int32_t status = TL_OK;
        ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
        ASSERT_NE(job.ctx.pFrontReadPipe, nullptr);
        ASSERT_NE(job.ctx.pRearReadPipe, nullptr);
        const auto packets = job.Packets(*job.ctx.pFrontReadPipe, job.ctx.pRearReadPipe, true);
        ASSERT_TRUE(ReaderEnded(job.ctx));
        ASSERT_TRUE(StopJobThreads(job.ctx, false));
        for (const Packet& p : packets)
            EXPECT_EQ(p.header.lStatusLong, TL_OK) << "packet type " << p.header.ImagePacketType;
        const auto front = Pages(packets, false);
        const auto rear = Pages(packets, true);
        ASSERT_EQ(front.size(), kSheets);
        ASSERT_EQ(rear.size(), kSheets);
        const uint32_t bpl = c.pixelNum;  // 8-bit gray
        for (uint32_t n = 1; n <= kSheets; ++n) {
            SCOPED_TRACE(n);
            const auto lines = static_cast<uint32_t>(c.lines);
            EXPECT_EQ(Difference(front[n - 1], Expected(n, scansim::Side::Front, lines, c.fillLines, bpl)), "");
            EXPECT_EQ(Difference(rear[n - 1], Expected(n, scansim::Side::Rear, lines, c.fillLines, bpl)), "");
        }
        EXPECT_TRUE(UndoJobStart(job.ctx));
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
    }
}

}  // namespace
