// The job's stop protocol: for every plan the job start builds and each way a job can end badly,
// the stop returns within its bound, and the undo then leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>

#include "lld/engine/IOThread.h"
#include "lld/engine/JobLayout.h"
#include "tests/lld/engine/start/test_start_fixture.h"

namespace starttest {
namespace {

using Clock = std::chrono::steady_clock;

// Serves both as the join timeout that Device() sets and as the limit a prompt stop must stay
// under, so an elapsed time below 500 ms shows that no join ran out.
constexpr uint32_t kBoundMs = 500;
// What a loaded machine may add to a bounded wait before the waiter runs again.
constexpr long long kSlackMs = 2000;

// Reads the steady clock, so a change of the system time cannot distort a measurement. The cast
// drops fractions: 499.9 ms counts as 499.
long long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct PlanCase {
    const char* what;
    JobSpec spec;
    // The dwThreadPlan that StartJob must choose for this spec, not an input to it.
    uint32_t plan;
};

// Each push_back copies the spec as it stands, so later changes to the same variable leave earlier
// cases alone but carry over into the following ones. The expected numbers add up: 1 for a
// differing line size, 2 for interleaved, 4 for duplex, 8 for continuous feed, 16 for IR and UV.
// Interleaved pair mode with a plan is thus 1 + 2 + 4 + 8 = 15.
std::vector<PlanCase> Plans()
{
    std::vector<PlanCase> plans;
    JobSpec s;
    plans.push_back({"plan 0: simplex", s, 0});
    // The default line is 64 pixels x 8 bits / 8 = 64 bytes. Asking for 68 makes the caller's line
    // differ from that, which turns each even plan into the odd one after it.
    s.bytesPerLine = 68;
    plans.push_back({"plan 1: simplex with a plan", s, 1});
    JobSpec d;
    d.scanMethod = 4;
    plans.push_back({"plan 4: side by side", d, 4});
    d.bytesPerLine = 68;
    plans.push_back({"plan 5: side by side with a plan", d, 5});
    JobSpec m;
    m.scanMethod = 4;
    m.duplexMode = 1;
    plans.push_back({"plan 6: interleaved", m, 6});
    m.bytesPerLine = 68;
    m.duplexMode = 2;
    plans.push_back({"plan 7: interleaved with a plan", m, 7});
    JobSpec a;
    a.scanMethod = 4;
    a.duplexMode = 7;
    a.bytesPerLine = 68;
    plans.push_back({"plan 5: block-alternate with a plan", a, 5});
    JobSpec pair;
    pair.scanMethod = 4;
    pair.ctrlMode = 4;  // continuous feed
    plans.push_back({"plan 12: pair mode", pair, 12});
    pair.bytesPerLine = 68;
    plans.push_back({"plan 13: pair mode with a plan", pair, 13});
    // Back to the default line size. With the 68 left from the case before, this one would expect
    // plan 15 instead of 14.
    pair.bytesPerLine = 0;
    pair.duplexMode = 1;
    plans.push_back({"plan 14: interleaved pair mode", pair, 14});
    pair.bytesPerLine = 68;
    pair.duplexMode = 2;
    plans.push_back({"plan 15: interleaved pair mode with a plan", pair, 15});
    JobSpec ir;
    ir.scanMode = 0x0A000004;
    ir.bitsPerPixel = 24;
    plans.push_back({"plan 16: IR and UV", ir, 16});
    // 24-bit pixels give 64 x 3 = 192 bytes per line, so the differing size here is 196 rather
    // than 68.
    ir.bytesPerLine = 64 * 3 + 4;
    plans.push_back({"plan 17: IR and UV with a plan", ir, 17});
    return plans;
}

// Returned by pointer because StartDevice can be neither copied nor moved: it has its own
// destructor and holds unique_ptr members.
std::unique_ptr<StartDevice> Device(const PlanCase& c)
{
    auto d = std::make_unique<StartDevice>(c.spec);
    d->scanner->blockValid = true;
    // Needed for every device, since the StartDevice destructor puts the default timeout back at
    // the end of each loop pass.
    SetJobJoinTimeoutMs(kBoundMs);
    return d;
}

// FinishedReader writes the end-of-job packet to each device-input pipe and returns, so the
// workers can run out by themselves and a normal stop has nothing to force.
TEST(JobStop, FinishedReaderEndsEveryPlanWithoutAbort)
{
    for (const PlanCase& c : Plans()) {
        // Declared before the device so that it is destroyed after it and also covers the stop in
        // the device's destructor.
        test_support::Watchdog watchdog(std::chrono::seconds(30), c.what);
        auto d = Device(c);
        ASSERT_EQ(d->Start(FinishedReader), 1) << c.what << " " << d->status;
        ASSERT_EQ(d->ctx.dwThreadPlan, c.plan) << c.what;
        const auto start = Clock::now();
        EXPECT_TRUE(StopJobThreads(d->ctx, false)) << c.what;
        EXPECT_LT(ElapsedMs(start), kBoundMs) << c.what << ": no join waited for its bound";
        // Every worker forwarded the end of the job, so the front read pipe ends with it (a
        // rear side that follows the front headers carries none of its own).
        {
            // Has to come between the stop and the undo: the stop has joined the writers, so
            // reading without waiting misses nothing, and the undo takes the pipe away.
            const auto headers = Headers(*d->ctx.pFrontReadPipe);
            ASSERT_FALSE(headers.empty()) << c.what;
            EXPECT_EQ(headers.back().ImagePacketType, kPacketEndOfJob) << c.what;
            EXPECT_EQ(headers.back().blJobFinished, 1) << c.what;
        }
        for (const JobOwned<Pipe>& pipe : d->ctx.JobPipes)
            if (pipe) {
                EXPECT_EQ(pipe->Status(), 0) << c.what << ": a normal end aborts nothing";
            }
        EXPECT_TRUE(UndoJobStart(d->ctx)) << c.what;
        d->ExpectNothingLeft(c.what);
    }
}

TEST(JobStop, AWorkerThatFailsToStartEndsTheOthers)
{
    for (const PlanCase& c : Plans()) {
        const uint32_t threads = LayoutForPlan(c.plan).dwThreadCount;
        // Counts from 1 up to the plan's thread count, so the failure falls on each start in turn,
        // with n - 1 threads started before it.
        for (uint32_t n = 1; n <= threads; ++n) {
            const std::string what = std::string(c.what) + ", start " + std::to_string(n) + " fails";
            test_support::Watchdog watchdog(std::chrono::seconds(30), what);
            auto d = Device(c);
            // Armed after the device is built, just before the start it is meant for; the
            // destructor disarms it with 0.
            OsThreadFailStart(n);
            EXPECT_EQ(d->Start(FinishedReader), 0) << what;
            EXPECT_EQ(d->status, TL_ERR_SYSTEM) << what;
            const auto start = Clock::now();
            EXPECT_TRUE(d->Stop(true)) << what;
            EXPECT_LT(ElapsedMs(start), kBoundMs) << what << ": the abort ends the started workers at once";
            d->ExpectNothingLeft(what.c_str());
        }
    }
}

// Nobody empties the front read pipe, so FloodingReader blocks in Write once the pipes are full. A
// normal stop first waits the whole 500 ms for it, then aborts; the refused Write ends the reader,
// and the stop still reports success.
TEST(JobStop, ConsumerGoneOverrunsTheJoinAndTheAbortEndsIt)
{
    for (const PlanCase& c : Plans()) {
        test_support::Watchdog watchdog(std::chrono::seconds(30), c.what);
        auto d = Device(c);
        ASSERT_EQ(d->Start(FloodingReader), 1) << c.what << " " << d->status;
        const auto start = Clock::now();
        EXPECT_TRUE(StopJobThreads(d->ctx, false)) << c.what;
        const long long ms = ElapsedMs(start);
        // The 10 ms allow for rounding and timer granularity, so 490 ms is enough. The upper limit
        // below is 2 x 500 + 2000 = 3000 ms.
        EXPECT_GE(ms, kBoundMs - 10) << c.what << ": the reader ends only on the abort";
        EXPECT_LT(ms, 2 * kBoundMs + kSlackMs) << c.what;
        EXPECT_TRUE(UndoJobStart(d->ctx)) << c.what;
        d->ExpectNothingLeft(c.what);
    }
}

// Same blocked reader as in the test before, but the abnormal stop aborts first, so even stop and
// undo together must take less than one join timeout.
TEST(JobStop, AbnormalEndAbortsBeforeItJoins)
{
    for (const PlanCase& c : Plans()) {
        test_support::Watchdog watchdog(std::chrono::seconds(30), c.what);
        auto d = Device(c);
        ASSERT_EQ(d->Start(FloodingReader), 1) << c.what;
        const auto start = Clock::now();
        EXPECT_TRUE(d->Stop(true)) << c.what;
        EXPECT_LT(ElapsedMs(start), kBoundMs) << c.what;
        d->ExpectNothingLeft(c.what);
    }
}

TEST(JobStop, AThreadThatNeverEndsKeepsWhatItUses)
{
    test_support::Watchdog watchdog(std::chrono::seconds(30), "stuck reader");
    JobSpec spec;
    spec.bytesPerLine = 68;
    StartDevice d(spec);
    SetJobJoinTimeoutMs(100);
    // The flag is global and stays true after a run of this test, so it must be reset before the
    // reader starts, or the reader would return at once.
    g_stuckRelease = false;
    ASSERT_EQ(d.Start(StuckReader), 1);
    const auto start = Clock::now();
    // StuckReader looks at no pipe, so the abort cannot reach it and it outlasts both waits of 100
    // ms; the stop has to report false.
    EXPECT_FALSE(StopJobThreads(d.ctx, true));
    EXPECT_LT(ElapsedMs(start), 2 * 100 + kSlackMs) << "two bounded waits";
    EXPECT_NE(d.ctx.hIOThread, 0u) << "the handle stays with the running thread";
    EXPECT_EQ(d.ctx.hImageProcessThread, 0u) << "the other threads were joined";
    EXPECT_FALSE(UndoJobStart(d.ctx));
    EXPECT_NE(d.PipeCount(), 0u) << "nothing the thread may use is freed";
    EXPECT_TRUE(d.ctx.JobLockHold.Held());
    // Cleared by hand so that the busy answer below comes from the thread still held and not from
    // this flag.
    d.ctx.blTransferRunning = false;
    int32_t status = 0;
    EXPECT_EQ(StartJob(d.ctx, &status), 0) << "no new job over the pipes of a running thread";
    EXPECT_EQ(status, TL_ERR_BUSY);
    g_stuckRelease = true;
    // The 100 ms bound was meant to expire; this stop must succeed, so the released reader gets
    // ample time to wake and return.
    SetJobJoinTimeoutMs(20000);
    EXPECT_TRUE(d.Stop(true));
    d.ExpectNothingLeft("stuck reader");
}

// ---- With the device reader itself ----

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit.
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool ReaderWaiting(DeviceContext& c)
{
    if (OsMutexWait(c.hStartScanMutex) != kOsWaitSuccess)
        return false;
    // Copied while the mutex is held, because the reader thread changes the flag. A failed lock
    // above counts as not waiting, and WaitFor simply asks again.
    const bool waiting = c.blReaderWaiting;
    OsMutexRelease(c.hStartScanMutex);
    return waiting;
}

TEST(JobStopWithReader, ReaderAtTheHandshakeEndsOnTheStop)
{
    for (bool withPlan : {false, true}) {
        test_support::Watchdog watchdog(std::chrono::seconds(30), "handshake");
        JobSpec spec;
        spec.ctrlMode = 1;  // page mode
        spec.capabilities = {42, 60};
        spec.sheets = 3;
        spec.bytesPerLine = withPlan ? 68 : 0;
        StartDevice d(spec);
        // Far above the 2000 ms checked below, so a stop that only got through by a join running
        // out cannot pass.
        SetJobJoinTimeoutMs(5000);
        ASSERT_EQ(d.Start(IOThread), 1) << d.status;
        ASSERT_TRUE(WaitFor([&] { return ReaderWaiting(d.ctx); })) << "the second page waits for StartScan";
        const auto start = Clock::now();
        EXPECT_TRUE(StopJobThreads(d.ctx, false));
        EXPECT_LT(ElapsedMs(start), 2000) << "the stop ends the wait, not the bound";
        // The first page, then the one end-of-job packet of the ended wait.
        const auto front = Headers(*d.ctx.pFrontReadPipe);
        ASSERT_FALSE(front.empty());
        EXPECT_EQ(front.back().ImagePacketType, kPacketEndOfJob);
        EXPECT_EQ(front.back().blJobFinished, 1);
        EXPECT_TRUE(UndoJobStart(d.ctx));
        d.ExpectNothingLeft("handshake");
    }
}

TEST(JobStopWithReader, DeviceFaultsEndTheReaderWithinTheBound)
{
    struct Case {
        const char* what;
        std::function<void(StartDevice&)> fault;
        // Whether the fault is applied once StartJob has succeeded. Losing the device earlier
        // would make the start itself fail, while the stall is set up beforehand so that it is in
        // place for the reader's first matching read.
        bool afterStart;
    };
    const Case cases[] = {
        {"device lost", [](StartDevice& d) { d.sim->detach(); }, true},
        {"image read stalls",
         [](StartDevice& d) {
             scansim::Fault f;
             f.opcode = 0xA8;
             f.dataType = 0x0000;
             f.kind = scansim::FaultKind::Stall;
             f.persistent = true;
             d.sim->addFault(f);
         },
         false},
    };
    for (const Case& c : cases) {
        for (bool withPlan : {false, true}) {
            test_support::Watchdog watchdog(std::chrono::seconds(30), c.what);
            JobSpec spec;
            spec.sheets = 5;
            spec.bytesPerLine = withPlan ? 68 : 0;
            StartDevice d(spec);
            SetJobJoinTimeoutMs(5000);
            if (!c.afterStart)
                c.fault(d);
            ASSERT_EQ(d.Start(IOThread), 1) << c.what << " " << d.status;
            if (c.afterStart)
                c.fault(d);
            const auto start = Clock::now();
            EXPECT_TRUE(StopJobThreads(d.ctx, true)) << c.what;
            EXPECT_LT(ElapsedMs(start), 5000) << c.what;
            EXPECT_TRUE(UndoJobStart(d.ctx)) << c.what;
            // Only the lock and the pipes are checked here. ExpectNothingLeft also demands that
            // the simulator hold no reservation, which a device that no longer answers may be
            // unable to give up.
            EXPECT_FALSE(d.io->IoLockHeld()) << c.what;
            EXPECT_EQ(d.PipeCount(), 0u) << c.what;
        }
    }
}

TEST(JobStopWithReader, ConsumerGoneReaderEndsOnTheAbortAndReleases)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "consumer gone");
    JobSpec spec;
    spec.pixelNum = 2000;
    spec.lineNum = 1000;  // 2 MB pages
    // 12 sheets of 2000 x 1000 bytes make 24 MB, meant to exceed what the unread pipe takes in, so
    // that the reader really ends up waiting for room.
    spec.sheets = 12;
    StartDevice d(spec);
    SetJobJoinTimeoutMs(5000);
    ASSERT_EQ(d.Start(IOThread), 1) << d.status;
    // Nobody reads: the reader fills the pipe and then waits for room.
    ASSERT_TRUE(WaitFor([&] { return d.ctx.pFrontDeviceInputPipe->IsWriterWaiting(); }));
    const auto start = Clock::now();
    EXPECT_TRUE(StopJobThreads(d.ctx, true));
    EXPECT_LT(ElapsedMs(start), 5000);
    // Taken before the undo, so nothing the undo releases can be counted as the reader's work.
    const auto releases = d.sim->jobLog().releases;
    ASSERT_FALSE(releases.empty());
    // Fails only if the unit is still reserved and the last release was not of type 2; either one
    // alone passes. The check for an empty list above must come first, as back() needs an element.
    EXPECT_FALSE(d.sim->reservedBy().has_value() && releases.back() != 2) << "the reader released its unit";
    EXPECT_TRUE(UndoJobStart(d.ctx));
    d.ExpectNothingLeft("consumer gone");
}

}  // namespace
}  // namespace starttest
