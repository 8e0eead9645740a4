// Tick counts, sleeps and local time, behind a clock that tests replace with virtual time.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform::clock {

struct LocalTime {
    int year = 0, month = 0, day = 0;         // month 1-12, day 1-31
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 0;                        // 0 = Sunday
};

// The source of time for the whole process. The system clock is the default.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds from an arbitrary start, monotonic (the tick count).
    virtual uint64_t TickMs() = 0;
    // Sleeps for the given milliseconds (a virtual clock advances instead).
    virtual void SleepMs(uint32_t ms) = 0;
    // Seconds since the epoch (UTC), for dates.
    virtual std::time_t WallTime() = 0;
};

// The clock in force.
Clock& Current();

// Installs a clock for the life of this object (tests); restores the previous one after.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// A clock whose time moves only when told (or when code sleeps on it).
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::time_t wallStart = 1767225600 /* 2026-01-01 UTC */);
    uint64_t TickMs() override;
    void SleepMs(uint32_t ms) override;
    std::time_t WallTime() override;
    void Advance(uint64_t ms);
    void SetWallTime(std::time_t t);

private:
    std::mutex mutex_;
    uint64_t ticks_;      // guarded by mutex_
    uint64_t wallMs_;     // guarded by mutex_
};

// Shorthands through the clock in force.
uint64_t TickMs();
void SleepMs(uint32_t ms);
std::time_t WallTime();
// Local calendar time of a wall time (the process's time zone).
LocalTime ToLocal(std::time_t t);
// Current local time.
LocalTime NowLocal();
// Monotonic milliseconds as a double with sub-millisecond precision (always the real clock).
double MonotonicMs();

}  // namespace platform::clock
