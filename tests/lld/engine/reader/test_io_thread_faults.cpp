// The device reader's failure paths: a fault at each stage, a failing image read or release, and
// the cancels (user, hardware button, at the StartScan handshake).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::Packet;
using readertest::ReaderJob;
using readertest::Shape;
using Lines = std::vector<std::string>;

// Not ready: a code no other step of these jobs produces.
constexpr scansim::Sense kNotReady = scansim::sense::of(2, 0x00, 0x00);
constexpr int32_t kNotReadyCode = TL_ERR_NOT_READY;

scansim::Fault CheckOn(uint8_t opcode, std::optional<uint16_t> dataType = std::nullopt, uint32_t skip = 0)
{
    scansim::Fault f;
    f.opcode = opcode;
    f.dataType = dataType;
    f.kind = scansim::FaultKind::CheckCondition;
    f.sense = kNotReady;
    f.skip = skip;
    return f;
}

Lines Tail(const Lines& all, size_t n) { return Lines(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()); }

// The failure path: release 0, then a status packet with the failure's code, an end of page and the
// end of the job.
void ExpectFailurePath(const std::vector<Packet>& packets, int32_t code)
{
    ASSERT_GE(packets.size(), 3u);
    const auto n = packets.size();
    EXPECT_EQ(Shape({packets[n - 3], packets[n - 2], packets[n - 1]}), "S3J");
    EXPECT_EQ(packets[n - 3].header.lStatusLong, code);
    EXPECT_NE(packets[n - 3].header.lStatusLong, 0);
    EXPECT_EQ(packets[n - 1].header.lStatusLong, 0);
}

TEST(IOThreadFaults, AFaultAtEachStageTakesTheFailurePath)
{
    struct Case {
        const char* what;
        JobSpec spec;
        scansim::Fault fault;
        std::string shapeBefore;  // packets before the failure path's three
        Lines tail;               // the last commands
    };
    JobSpec continuous;
    continuous.ctrlMode = 4;
    continuous.blockSize = 512;
    JobSpec continuousEach = continuous;
    continuousEach.capabilities = {42, 11};
    const Case cases[] = {
        {"stage 0: the gamma send fails", JobSpec{}, CheckOn(scansim::opcode::kSendData, 0x81), "",
         {"send 0081 length 264", "sense length 44", "release 0"}},
        {"stage 1: the window resent for sheet 2 fails", JobSpec{}, CheckOn(scansim::opcode::kSetWindow), "DDdI3E",
         {"media 0 length 5", "window length 96", "sense length 44", "release 0"}},
        {"stage 2: a continuous-feed media check at the end of page fails", continuous,
         CheckOn(scansim::opcode::kMediaCheck), "DDDDd", {"media 0 length 5", "sense length 44", "release 0"}},
        {"stage 3: the continuous-feed release at the end of page fails", continuousEach,
         CheckOn(scansim::opcode::kReleaseUnit), "DDDDd", {"release 0", "sense length 44", "release 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(c.spec);
        job.sim->queueSheet(readertest::SimplexSheet(1), 2);
        job.StartDevice();
        job.sim->addFault(c.fault);
        job.Start();
        ASSERT_TRUE(job.Join());
        const auto front = job.Front();
        ExpectFailurePath(front, kNotReadyCode);
        EXPECT_EQ(Shape(front).substr(0, Shape(front).size() - 3), c.shapeBefore);
        EXPECT_EQ(Tail(job.Commands(), c.tail.size()), c.tail);
        EXPECT_EQ(job.sim->jobLog().releases.back(), 0);
        EXPECT_TRUE(job.ctx.blReaderEnded);
    }
}

// A failing image read writes a status packet and ends the job after the release with the code; a
// failing release after a good sheet ends it with "Have Error (After Release)" and the code.
TEST(IOThreadFaults, FailingReadOrReleaseEndsTheJobWithTheCode)
{
    struct Case {
        const char* what;
        scansim::Fault fault;
        std::string shape;
        std::vector<uint8_t> releases;  // as the device took them: a failed release has no effect
    } cases[] = {
        {"the second block's read fails", CheckOn(scansim::opcode::kReadData, 0x0000, 1), "DS3J", {0}},
        {"the release after the sheet fails", CheckOn(scansim::opcode::kReleaseUnit), "DDdI3J", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(JobSpec{});
        job.sim->queueSheet(readertest::SimplexSheet(1), 2);
        job.StartDevice();
        job.sim->addFault(c.fault);
        job.Start();
        ASSERT_TRUE(job.Join());
        const auto front = job.Front();
        EXPECT_EQ(Shape(front), c.shape);
        EXPECT_EQ(front.back().header.lStatusLong, kNotReadyCode) << "the segment end carries the code";
        EXPECT_EQ(front.back().header.blJobFinished, 1);
        const Lines commands = job.Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "media 0 length 5"), 0) << "no check after an error";
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "release 0"), 1);
        EXPECT_EQ(job.sim->jobLog().releases, c.releases);
        EXPECT_EQ(job.sim->sheetsInFeeder(), 1u);
    }
}

TEST(IOThreadFaults, UserCancelReadsTheSheetToItsEndUnlessTheDeviceStops)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        std::string shape;
        uint8_t releaseLink;
        size_t reads;
    } cases[] = {
        {"without capability 61 the sheet is read to its end", {42}, "DDdI3SJ", 0, 3},
        {"with capability 61 the read stops and the release ejects with link 1", {42, 61}, "DS3J", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec;
        spec.capabilities = c.capabilities;
        ReaderJob job(spec);
        job.sim->queueSheet(readertest::SimplexSheet(1), 2);
        job.StartDevice();
        job.ctx.blCancel = true;
        job.Start();
        ASSERT_TRUE(job.Join());
        const auto front = job.Front();
        EXPECT_EQ(Shape(front), c.shape);
        const auto status = std::find_if(front.begin(), front.end(),
                                         [](const Packet& p) { return Shape({p}) == "S"; });
        ASSERT_NE(status, front.end());
        EXPECT_EQ(status->header.lStatusLong, TL_ERR_ABORTED);
        EXPECT_EQ(status->header.blJobFinished, 1);
        EXPECT_EQ(front.back().header.lStatusLong, 0);
        EXPECT_EQ(job.sim->jobLog().releases, std::vector<uint8_t>{c.releaseLink});
        const Lines commands = job.Commands();
        EXPECT_EQ(static_cast<size_t>(std::count_if(commands.begin(), commands.end(),
                                                    [](const std::string& l) { return l.rfind("read 0000", 0) == 0; })),
                  c.reads);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "media 0 length 5"), 0);
    }
}

TEST(IOThreadFaults, HardwareCancelOnAReadOrAMediaCheck)
{
    struct Case {
        const char* what;
        scansim::EventCommand on;
        std::string shape;
    } cases[] = {
        // The read's -2010 ends the page, then the job after the release.
        {"on the sheet's first read", scansim::EventCommand::Read, "SS3J"},
        // The check after sheet 1 reports it; the next page raises it and takes the failure path.
        {"on the media check before the sheet", scansim::EventCommand::MediaCheck, "DDdI3ES3J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(JobSpec{});
        scansim::Sheet first = readertest::SimplexSheet(1);
        scansim::Sheet second = readertest::SimplexSheet(2);
        if (c.on == scansim::EventCommand::Read)
            first.events.push_back({scansim::EventKind::Cancel, c.on});
        else
            second.events.push_back({scansim::EventKind::Cancel, c.on});
        job.sim->queueSheet(first);
        job.sim->queueSheet(second);
        job.Run();
        const auto front = job.Front();
        EXPECT_EQ(Shape(front), c.shape);
        for (const Packet& p : front) {
            if (Shape({p}) == "S") {
                EXPECT_EQ(p.header.lStatusLong, TL_ERR_ABORTED);
            }
        }
        if (c.on == scansim::EventCommand::Read) {
            EXPECT_EQ(front.back().header.lStatusLong, TL_ERR_ABORTED);
        }
        EXPECT_EQ(job.sim->jobLog().releases.back(), 0);
    }
}

// Waits until the device reader waits for StartScan; false after the deadline.
bool WaitForReaderWaiting(DeviceContext& ctx)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        OsMutexWait(ctx.hStartScanMutex);
        const bool waiting = ctx.blReaderWaiting;
        OsMutexRelease(ctx.hStartScanMutex);
        if (waiting)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

JobSpec PageMode()
{
    JobSpec spec;
    spec.ctrlMode = 1;
    spec.capabilities = {42, 60};
    return spec;
}

// Page mode: the first sheet never waits; the second waits for a start, which the test gives only
// after the first sheet's packets are all written.
TEST(IOThreadFaults, PageModesFirstSheetNeverWaits)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "page mode");
    ReaderJob job(PageMode());
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    job.StartDevice();
    job.Start();
    ASSERT_TRUE(WaitForReaderWaiting(job.ctx));
    EXPECT_EQ(job.ctx.dwPendingStarts, 0u);
    EXPECT_EQ(job.sim->sheetsInFeeder(), 1u) << "sheet 1 was read without a start";
    OsMutexWait(job.ctx.hStartScanMutex);
    ++job.ctx.dwPendingStarts;
    OsMutexRelease(job.ctx.hStartScanMutex);
    OsEventSet(job.ctx.hStartScanEvent);
    ASSERT_TRUE(job.Join());
    EXPECT_TRUE(job.ctx.blReaderAcknowledged);
    EXPECT_EQ(job.ctx.dwPendingStarts, 0u) << "the reader took the start";
    EXPECT_EQ(Shape(job.Front()), "DDdI3EDDdI3J");
}

// A cancel while the reader waits for StartScan ends the job with one end-of-job packet; nothing more
// reaches the device.
TEST(IOThreadFaults, CancelAtTheHandshakeWritesOneEndOfJobAndSendsNothing)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "cancel at the handshake");
    ReaderJob job(PageMode());
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    job.StartDevice();
    job.Start();
    ASSERT_TRUE(WaitForReaderWaiting(job.ctx));
    const size_t commandsBefore = job.Commands().size();
    {
        std::lock_guard lock(job.ctx.csCancel);
        job.ctx.blCancel = true;
    }
    OsEventSetAll(job.ctx.hStartScanEvent);
    ASSERT_TRUE(job.Join());
    EXPECT_EQ(job.Commands().size(), commandsBefore);
    const auto front = job.Front();
    EXPECT_EQ(Shape(front), "DDdI3EJ");
    EXPECT_EQ(front.back().header.lStatusLong, 0);
    EXPECT_EQ(front.back().header.lMessageStatusLong, 0);
    EXPECT_EQ(job.sim->jobLog().releases, std::vector<uint8_t>{0});
}

}  // namespace
