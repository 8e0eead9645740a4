// Interrupt reads of the simulated backend: bounded waits on virtual time, and blocked readers woken
// by a report, a cancel or the device's loss.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/clock/Clock.h"
#include "tests/platform/usb/UsbTestUtil.h"

namespace usb = platform::usb;
using usbtest::Bytes;
using usbtest::Hex;

namespace {

// Real time, not virtual: Polled and the wait_for calls on futures measure it against the system's
// own clocks. It turns a hang into a failure, and a passing run never waits it out.
constexpr auto kWatchdog = std::chrono::seconds(20);

// The reader has looked at the empty pipe `polls` times: it now waits for a change, since it looks
// and starts waiting under the one lock that a report, a cancel or a loss must take to wake it.
bool Polled(const scansim::ScanSim& scanner, std::size_t polls)
{
    // Read straight from steady_clock, so the limit still passes when nothing moves the simulated
    // time.
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (;;) {
        std::size_t seen = 0;
        // The count starts from zero on every pass over the full transcript, so `polls` is a total
        // for the scanner and not the number of new looks since the call. A test that waited for 1
        // must therefore ask for 2 to see the next look.
        for (const scansim::TranscriptRecord& r : scanner.transcript())
            seen += r.kind == scansim::PipeKind::Interrupt && r.result == scansim::Result::Timeout;
        if (seen >= polls)
            return true;
        // Checked after the count, so a poll seen on the last pass still succeeds.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

// Unplugs everything when a test leaves early, so that a waiting reader ends before its future is
// destroyed (which waits for it).
struct UnblockReaders {
    // Declare this after the future it protects. Locals are destroyed in reverse order, so the
    // detach then runs first and lets the reader finish. Declared before the future, it would run
    // too late, because the destructor of a std::async future blocks until its thread ends.
    ~UnblockReaders() { usb::DetachAll(); }
};

class SimInterrupt : public usbtest::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        scanner_ = NewScanner();
        path_ = usb::AttachSimulated(scanner_, "INT");
        device_ = OpenOk(path_);
        // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use
        // device_ without checking it again.
        ASSERT_TRUE(device_);
    }

    // Runs a read on another thread; the future fails the test instead of hanging it.
    std::future<usb::Result> ReadAsync(usb::Device& device, Bytes& buffer)
    {
        // The lambda holds references, so the device and the buffer must outlive the future, and
        // the buffer belongs to the reader until get() returns. The launch policy is explicit
        // because a deferred task would not start until get(), and wait_for would never report it
        // ready.
        return std::async(std::launch::async, [&device, &buffer] { return device.InterruptRead(buffer); });
    }

    std::shared_ptr<scansim::ScanSim> scanner_;
    std::string path_;
    std::unique_ptr<usb::Device> device_;
};

TEST_F(SimInterrupt, BoundedWaitsEndOnTheVirtualDeadline)
{
    platform::clock::VirtualClock clock;
    // `use` refers to `clock`, so the clock is declared first and destroyed last.
    platform::clock::ScopedClock use(clock);
    Bytes report(8);
    struct Case {
        uint32_t waitMs;
        const char* fault;
    } cases[] = {
        {0, "no wait at all must not advance time"},
        {1, "the shortest wait"},
        {70, "the button poll's wait"},
        {3000, "a long wait must cost no real time"},
    };
    for (const Case& c : cases) {
        // Virtual time adds up over the cases, so each one is measured from its own start.
        // Relative to the first case they begin at 0, 0, 1 and 71 ms, and the last one ends at
        // 3071.
        const uint64_t before = clock.TickMs();
        EXPECT_EQ(device_->InterruptReadFor(report, c.waitMs).status, usb::Status::Timeout) << c.fault;
        EXPECT_EQ(clock.TickMs() - before, c.waitMs) << c.fault;
    }

    // The third value is the event time-out in seconds: 2 must show up as 2000 ms on the clock,
    // while InterruptReadFor takes milliseconds directly.
    device_->SetTimeouts({0, 0, 2});
    const uint64_t before = clock.TickMs();
    EXPECT_EQ(device_->InterruptRead(report).status, usb::Status::Timeout);
    EXPECT_EQ(clock.TickMs() - before, 2000u) << "the blocking read waits for the event time-out";
}

TEST_F(SimInterrupt, AQueuedReportReturnsAtOnceAndALateOneIsKept)
{
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock use(clock);
    Bytes report(8);
    scanner_->pushInterruptReport(Bytes{0x11, 0x22, 0x33});
    const uint64_t before = clock.TickMs();
    const usb::Result r = device_->InterruptReadFor(report, 70);
    EXPECT_EQ(r.status, usb::Status::Ok);
    // Three bytes land in a buffer of eight, so the comparison stops at r.count; the rest of the
    // buffer is not part of the report.
    EXPECT_EQ(Hex(report.data(), r.count), "112233");
    EXPECT_EQ(clock.TickMs(), before) << "a report that is there is not waited for";

    // The time-out also shows that the first read consumed its report. It sets up the next step,
    // where a report arrives with no reader waiting and has to stay queued.
    EXPECT_EQ(device_->InterruptReadFor(report, 70).status, usb::Status::Timeout);
    scanner_->pushInterruptReport(Bytes{0x44});
    const usb::Result late = device_->InterruptReadFor(report, 70);
    EXPECT_EQ(late.status, usb::Status::Ok) << "a report after a timed-out wait reaches the next read";
    EXPECT_EQ(Hex(report.data(), late.count), "44");
}

TEST_F(SimInterrupt, AReportWakesAReaderWaitingInRealTime)
{
    Bytes report(8);
    // 600000 ms is ten minutes, far beyond the 20 second watchdog. A reader that is not woken thus
    // fails at the watchdog and cannot pass by reaching its own deadline.
    auto reading = std::async(std::launch::async, [&] { return device_->InterruptReadFor(report, 600000); });
    UnblockReaders unblock;
    // Without this wait the report could be queued before the reader first looks, and the test
    // would pass without any wake-up taking place.
    ASSERT_TRUE(Polled(*scanner_, 1));
    scanner_->pushInterruptReport(Bytes{0x5A});
    ASSERT_EQ(reading.wait_for(kWatchdog), std::future_status::ready) << "the report did not wake the reader";
    const usb::Result r = reading.get();
    EXPECT_EQ(r.status, usb::Status::Ok);
    EXPECT_EQ(Hex(report.data(), r.count), "5a");
}

TEST_F(SimInterrupt, CancelWakesABlockedReader)
{
    // With an event time-out of 0 the read has no deadline of its own, so the cancel is what must
    // end it.
    device_->SetTimeouts({0, 0, 0});
    Bytes report(8);
    auto reading = ReadAsync(*device_, report);
    UnblockReaders unblock;
    ASSERT_TRUE(Polled(*scanner_, 1));
    device_->CancelInterrupt();
    ASSERT_EQ(reading.wait_for(kWatchdog), std::future_status::ready) << "the cancel did not wake the reader";
    EXPECT_EQ(reading.get().status, usb::Status::Cancelled);

    // The report is queued first so that a read with no wait has something to return. A cancel
    // still pending from before would show up here as a status other than Ok.
    scanner_->pushInterruptReport(Bytes{0x01});
    EXPECT_EQ(device_->InterruptReadFor(report, 0).status, usb::Status::Ok) << "a cancel must not stick to later reads";
}

TEST_F(SimInterrupt, CancelOfAnotherOpenLeavesThisReaderWaiting)
{
    device_->SetTimeouts({0, 0, 0});
    // A second open of the same path shares the scanner and its interrupt pipe, but its cancel
    // must stay its own.
    auto other = OpenOk(path_);
    ASSERT_TRUE(other);
    Bytes report(8);
    auto reading = ReadAsync(*device_, report);
    UnblockReaders unblock;
    ASSERT_TRUE(Polled(*scanner_, 1));
    other->CancelInterrupt();
    // The total of 2 is the reader's first look plus the one after the other open's cancel.
    // Waiting for it proves that the reader handled that wake-up and went back to waiting before
    // the report is pushed; otherwise the Ok below could come from a reader that had not yet met
    // the cancel.
    ASSERT_TRUE(Polled(*scanner_, 2)) << "the reader was not woken to look again";
    scanner_->pushInterruptReport(Bytes{0x77});
    ASSERT_EQ(reading.wait_for(kWatchdog), std::future_status::ready);
    const usb::Result r = reading.get();
    EXPECT_EQ(r.status, usb::Status::Ok) << "another open's cancel ended this read";
    EXPECT_EQ(Hex(report.data(), r.count), "77");
}

TEST_F(SimInterrupt, LossWakesABlockedReaderWithGone)
{
    struct Case {
        const char* how;
        // A plain function pointer is enough because the lambdas capture nothing; the scanner to
        // lose is passed in.
        void (*lose)(scansim::ScanSim&);
    } cases[] = {
        {"the device leaves the bus", [](scansim::ScanSim& s) { s.detach(); }},
        {"the device is unplugged", [](scansim::ScanSim&) { usb::DetachAll(); }},
    };
    // Each round builds its own scanner and open, since the loss in one case leaves nothing usable
    // for the next. The fixture's scanner is not the one being read here.
    for (const Case& c : cases) {
        auto scanner = NewScanner();
        auto device = OpenOk(usb::AttachSimulated(scanner, "LOSS"));
        ASSERT_TRUE(device);
        device->SetTimeouts({0, 0, 0});
        Bytes report(8);
        auto reading = ReadAsync(*device, report);
        UnblockReaders unblock;
        ASSERT_TRUE(Polled(*scanner, 1)) << c.how;
        c.lose(*scanner);
        ASSERT_EQ(reading.wait_for(kWatchdog), std::future_status::ready) << c.how << ": the reader was not woken";
        EXPECT_EQ(reading.get().status, usb::Status::Gone) << c.how;
        usb::DetachAll();
    }
}

TEST_F(SimInterrupt, OneReportGoesToOneReader)
{
    platform::clock::VirtualClock clock;
    platform::clock::ScopedClock use(clock);
    auto other = OpenOk(path_);
    ASSERT_TRUE(other);
    Bytes report(8);
    scanner_->pushInterruptReport(Bytes{0x09});
    // The second open reads first and takes the single report, so the fixture's open finds the
    // pipe empty and runs into its 10 ms of virtual time.
    EXPECT_EQ(other->InterruptReadFor(report, 10).status, usb::Status::Ok);
    EXPECT_EQ(device_->InterruptReadFor(report, 10).status, usb::Status::Timeout)
        << "both opens read the one interrupt pipe of the device";
}

}  // namespace
