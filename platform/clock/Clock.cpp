// The system clock, the virtual clock for tests, and local-time conversion.
#include "platform/clock/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform::clock {
namespace {

class SystemClock final : public Clock {
public:
    uint64_t TickMs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345.
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::time_t WallTime() override { return std::time(nullptr); }
};

SystemClock& System()
{
    // Built on first use, which the language makes thread-safe. Its address also identifies the
    // system clock in NowLocal.
    static SystemClock clock;
    return clock;
}

// Null selects the system clock. The pointer is not owned, so an installed clock must outlive its
// ScopedClock.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& Current()
{
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : System();
}

// Remembering the replaced clock lets scopes nest, provided they end in reverse order of creation.
ScopedClock::ScopedClock(Clock& clock) : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_current.store(previous_, std::memory_order_release); }

VirtualClock::VirtualClock(std::time_t wallStart) : ticks_(0), wallMs_(static_cast<uint64_t>(wallStart) * 1000u) {}

uint64_t VirtualClock::TickMs()
{
    std::lock_guard lock(mutex_);
    return ticks_;
}

// Returns without waiting: the shared virtual time jumps by the full amount, then other threads
// get a chance to run.
void VirtualClock::SleepMs(uint32_t ms)
{
    Advance(ms);
    std::this_thread::yield();
}

std::time_t VirtualClock::WallTime()
{
    std::lock_guard lock(mutex_);
    return static_cast<std::time_t>(wallMs_ / 1000u);
}

void VirtualClock::Advance(uint64_t ms)
{
    std::lock_guard lock(mutex_);
    ticks_ += ms;
    wallMs_ += ms;
}

// Leaves the ticks alone, so intervals measured with TickMs are unaffected by a wall-time change.
void VirtualClock::SetWallTime(std::time_t t)
{
    std::lock_guard lock(mutex_);
    wallMs_ = static_cast<uint64_t>(t) * 1000u;
}

uint64_t TickMs() { return Current().TickMs(); }
void SleepMs(uint32_t ms) { Current().SleepMs(ms); }
std::time_t WallTime() { return Current().WallTime(); }

LocalTime ToLocal(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime lt;
    // The C library counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.dayOfWeek = tm.tm_wday;
    return lt;
}

LocalTime NowLocal()
{
    Clock& c = Current();
    // Seconds and milliseconds come from one reading, so they cannot straddle a second boundary. A
    // replaced clock offers only whole seconds through WallTime.
    if (&c == &System()) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        LocalTime lt = ToLocal(ts.tv_sec);
        lt.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
        return lt;
    }
    return ToLocal(c.WallTime());
}

// Reads the system directly, so an installed virtual clock has no effect here. Fractions are kept:
// 1500000 ns count as 1.5.
double MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

}  // namespace platform::clock
