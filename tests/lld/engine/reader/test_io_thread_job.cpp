// Whole jobs through the job start and the device reader on the software scanner: the commands from
// the job's first block to the reader's last, and the packets that reach the page reader's pipe.
// A 64 x 40 gray page fits one transfer block, so each side is one read that ends the page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lld/engine/JobStop.h"
#include "lld/engine/StartJob.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderEnded;
using readertest::ReaderJob;
using readertest::Shape;
using Lines = std::vector<std::string>;

void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// The job start's blocks for a feeder job: reserve 2, the feeder check, the job status, the window;
// a duplex job then reads its duplex information.
Lines StartBlocks(bool duplex)
{
    Lines lines = {"reserve 2", "media 0 length 5", "read 00A0 length 5", "window length 96"};
    if (duplex)
        lines.push_back("read 00B2 length 7");
    return lines;
}

const Lines kGamma(3, "send 0081 length 264");

TEST(IOThreadJob, GoldenTranscripts)
{
    struct Case {
        const char* what;
        uint16_t scanMethod;
        uint32_t jobPages;
        uint32_t sheets;
        bool lastCheck;
        Lines sheetReads;
        std::string shape;
    } cases[] = {
        {"three simplex sheets, JobPages 0: the third check finds no paper", 1, 0, 3, true,
         {"read 0000 length 2560", "sense length 44"},
         "dI3EdI3EdI3J"},
        {"three simplex sheets, JobPages 3: no third check", 1, 3, 3, false,
         {"read 0000 length 2560", "sense length 44"},
         "dI3EdI3EdI3J"},
        {"one duplex sheet in mode 0", 4, 0, 1, true,
         {"read 0000 length 2560", "sense length 44", "read 0000 length 2560", "sense length 44"}, "dI3J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        SetJobJoinTimeoutMs(10000);
        JobSpec spec;
        spec.scanMethod = c.scanMethod;
        spec.jobPages = c.jobPages;
        ReaderJob job(spec);
        for (uint32_t n = 1; n <= c.sheets; ++n) {
            scansim::Sheet sheet;
            sheet.number = n;
            if (c.scanMethod != 4)
                sheet.rear.reset();
            job.sim->queueSheet(sheet);
        }
        job.sim->clearTranscript();
        int32_t status = TL_OK;
        ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
        ASSERT_TRUE(ReaderEnded(job.ctx));
        const Lines commands = job.Commands();

        Lines expected = StartBlocks(c.scanMethod == 4);
        Append(expected, kGamma);
        for (uint32_t n = 1; n <= c.sheets; ++n) {
            if (n > 1) {
                expected.push_back("window length 96");
                Append(expected, kGamma);
            }
            expected.push_back("reserve 0");
            Append(expected, c.sheetReads);
            expected.push_back("release 0");
            if (n < c.sheets || c.lastCheck)
                expected.push_back("media 0 length 5");
        }
        EXPECT_EQ(commands, expected);

        ASSERT_TRUE(StopJobThreads(job.ctx, false));
        ASSERT_NE(job.ctx.pFrontReadPipe, nullptr);
        const auto packets = job.Packets(*job.ctx.pFrontReadPipe);
        EXPECT_EQ(Shape(packets), c.shape);
        EXPECT_TRUE(UndoJobStart(job.ctx));
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
    }
}

}  // namespace

namespace {

// The job's stop protocol ends a reader that waits at the StartScan handshake within its bound, and
// the undo takes the job down.
TEST(IOThreadJob, StopProtocolEndsAReaderAtTheHandshake)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "stop at the handshake");
    SetJobJoinTimeoutMs(10000);
    JobSpec spec;
    spec.ctrlMode = 1;
    spec.capabilities = {42, 60};
    ReaderJob job(spec);
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    int32_t status = TL_OK;
    ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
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
    const size_t commands = job.Commands().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopJobThreads(job.ctx, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(job.Commands().size(), commands) << "the reader sent nothing after the wait";
    EXPECT_TRUE(job.ctx.blReaderEnded);
    EXPECT_TRUE(UndoJobStart(job.ctx));
    SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
}

}  // namespace

namespace {

// Duplex jobs through the job start: whatever the transfer mode, the page reader's front and rear
// pipes carry each side's bytes in order (the de-multiplexer splits modes 1 to 3).
TEST(IOThreadJob, EachDuplexModeReachesThePageReaderSideBySide)
{
    for (uint8_t mode : {0, 1, 2, 3, 6, 7}) {
        SCOPED_TRACE(static_cast<int>(mode));
        test_support::Watchdog watchdog(std::chrono::seconds(60), "duplex modes through the job start");
        SetJobJoinTimeoutMs(10000);
        JobSpec spec;
        spec.scanMethod = 4;
        spec.duplexMode = mode;
        ReaderJob job(spec);
        job.sim->queueSheet(scansim::Sheet{});
        int32_t status = TL_OK;
        ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
        ASSERT_NE(job.ctx.pFrontReadPipe, nullptr);
        ASSERT_NE(job.ctx.pRearReadPipe, nullptr);
        // Modes 0 to 3 hand the page reader the rear side by side, without headers: each front header
        // announces its bytes. Modes 6 and 7 give each side its own headers.
        const bool pair = mode <= 3;
        const auto front = job.Packets(*job.ctx.pFrontReadPipe, pair ? job.ctx.pRearReadPipe : nullptr, true);
        const auto rear = pair ? front : job.Packets(*job.ctx.pRearReadPipe, nullptr, true);
        ASSERT_TRUE(ReaderEnded(job.ctx));
        ASSERT_TRUE(StopJobThreads(job.ctx, false));
        EXPECT_EQ(readertest::DataBytes(front), scansim::patternImage(1, scansim::Side::Front, 40, 64));
        EXPECT_EQ(readertest::DataBytes(rear, pair), scansim::patternImage(1, scansim::Side::Rear, 40, 64));
        EXPECT_TRUE(UndoJobStart(job.ctx));
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
    }
}

}  // namespace
