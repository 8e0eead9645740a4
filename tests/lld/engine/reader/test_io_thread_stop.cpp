// The device reader against a stopping job and full pipes: an abort of its pipes ends it within one
// device exchange with the unit released, and a variable-length rear side grows its pipe instead of
// holding the reader (or fails the job with -2006 when the pipe cannot grow).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::Packet;
using readertest::ReaderJob;
using readertest::Shape;

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Nobody reads the pipes: the reader fills the front pipe and waits for room. The stop protocol's
// part that reaches the reader (cancel flag, end of the handshake wait, abort of the pipes) ends it,
// and the unit is still released.
TEST(IOThreadStop, AbortedPipesEndTheReaderWithTheUnitReleased)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "aborted pipes");
    JobSpec spec;
    spec.pixelNum = 1024;
    spec.lineNum = 256;  // 256 KiB a sheet
    spec.blockSize = 65536;
    spec.pipeMinimum = Pipe::kBlockSize / 2;
    spec.pipeMaximum = Pipe::kBlockSize / 2;  // one block of 2 MiB
    ReaderJob job(spec);
    job.sim->queueSheet(readertest::SimplexSheet(1), 20);
    job.StartDevice();
    job.Start();
    ASSERT_TRUE(WaitUntil([&] { return job.frontPipe->IsWriterWaiting(); })) << "the reader never waited for room";
    const size_t releasesBefore = job.sim->jobLog().releases.size();
    {
        std::lock_guard lock(job.ctx.csCancel);
        job.ctx.blCancel = true;
    }
    OsMutexWait(job.ctx.hStartScanMutex);
    job.ctx.blJobStopping = true;
    OsMutexRelease(job.ctx.hStartScanMutex);
    OsEventSetAll(job.ctx.hStartScanEvent);
    job.frontPipe->Abort();
    job.rearPipe->Abort();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(job.Join(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GT(job.sim->jobLog().releases.size(), releasesBefore) << "the unit was released";
    EXPECT_GT(job.sim->sheetsInFeeder(), 0u) << "the stack was not fed to its end";
    EXPECT_TRUE(job.ctx.blReaderEnded);
}

// The device goes away after the first sheet: the window resend fails with a code and the failure
// path still ends the job.
TEST(IOThreadStop, DeviceLostMidJobEndsTheJob)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "device lost");
    ReaderJob job(JobSpec{});
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    job.StartDevice();
    scansim::Fault lost;
    lost.opcode = scansim::opcode::kSetWindow;
    lost.kind = scansim::FaultKind::DeviceLost;
    lost.phase = scansim::FaultPhase::Command;
    job.sim->addFault(lost);
    job.Start();
    ASSERT_TRUE(job.Join());
    const auto front = job.Front();
    ASSERT_EQ(Shape(front), "DDdI3ES3J");
    EXPECT_NE(front[6].header.lStatusLong, 0);
    EXPECT_EQ(front.back().header.blJobFinished, 1);
}

// Reads the pipe's packets on a thread until its end of job (or an abort).
class PipeDrain {
public:
    explicit PipeDrain(Pipe& pipe) : pipe_(pipe), thread_([this] { Run(); }) {}
    ~PipeDrain()
    {
        pipe_.Abort();
        if (thread_.joinable())
            thread_.join();
    }
    void Wait() { thread_.join(); }
    std::vector<Packet> packets;

private:
    void Run()
    {
        for (;;) {
            Packet p;
            if (!pipe_.Read(sizeof p.header, &p.header) || p.header.dwSize > (64u << 20))
                return;
            p.payload.resize(p.header.dwSize);
            if (p.header.dwSize != 0 && !pipe_.Read(p.header.dwSize, p.payload.data()))
                return;
            const bool finished = p.header.ImagePacketType == kPacketEndOfJob && p.header.blJobFinished;
            packets.push_back(std::move(p));
            if (finished)
                return;
        }
    }
    Pipe& pipe_;
    std::thread thread_;
};

// Mode 6, a sheet of unknown length whose rear image is larger than the rear pipe: while the front
// is read, the reader grows the rear pipe instead of waiting for a reader that reads the rear only
// after the front; past the memory it may have, the job fails with -2006.
TEST(IOThreadStop, VariableLengthRearGrowsItsPipe)
{
    struct Case {
        const char* what;
        uint64_t rearMemory;
        bool grows;
    } cases[] = {
        {"the rear pipe grows past its maximum", 1ull << 34, true},
        {"growth fails: -2006 on the packets", 8ull << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec;
        spec.scanMethod = 4;
        spec.duplexMode = 6;
        spec.pixelNum = 1024;
        spec.lineNum = -1;
        spec.blockSize = 65536;
        spec.pipeMinimum = Pipe::kBlockSize / 2;
        spec.pipeMaximum = Pipe::kBlockSize / 2;
        spec.rearAvailableMemory = c.rearMemory;
        ReaderJob job(spec);
        scansim::Sheet sheet;
        sheet.length = 12000;  // 12000 lines of 1 KiB a side
        job.sim->queueSheet(sheet);
        job.StartDevice();
        {
            PipeDrain front(*job.frontPipe);
            job.Start();
            ASSERT_TRUE(job.Join());
            front.Wait();
            const auto rear = job.Rear();
            if (c.grows) {
                EXPECT_GT(job.rearPipe->GetTotalBufferSize(), 4 * Pipe::kBlockSize);
                EXPECT_EQ(Shape(rear).back(), 'J');
                EXPECT_EQ(readertest::DataBytes(rear), scansim::patternImage(1, scansim::Side::Rear, 12000, 1024));
                EXPECT_EQ(readertest::DataBytes(front.packets),
                          scansim::patternImage(1, scansim::Side::Front, 12000, 1024));
            } else {
                const std::string shape = Shape(front.packets);
                ASSERT_GE(shape.size(), 3u);
                EXPECT_EQ(shape.substr(shape.size() - 3), "S3J");
                EXPECT_EQ(front.packets[front.packets.size() - 3].header.lStatusLong, TL_ERR_NO_MEMORY);
                const std::string rearShape = Shape(rear);
                ASSERT_GE(rearShape.size(), 3u);
                EXPECT_EQ(rearShape.substr(rearShape.size() - 3), "S3J");
            }
        }
    }
}

}  // namespace
