// The injectable clock: virtual time moves only when told, and the system clock comes back.
#include <gtest/gtest.h>

#include "platform/clock/Clock.h"

namespace clk = platform::clock;

// Swaps a virtual clock in for the length of a scope, so a ten-second sleep becomes plain
// arithmetic on both tick count and wall time, and separately checks how epoch seconds split into
// calendar fields.
TEST(Clock, VirtualClockAdvancesOnSleep)
{
    clk::VirtualClock v(1767225600);
    {
        clk::ScopedClock scope(v);
        uint64_t t0 = clk::TickMs();
        clk::SleepMs(10000);
        EXPECT_EQ(clk::TickMs() - t0, 10000u);
        EXPECT_EQ(clk::WallTime(), 1767225610);
        v.Advance(50);
        EXPECT_EQ(clk::TickMs() - t0, 10050u);
    }
    EXPECT_NE(&clk::Current(), &v) << "the scope restores the system clock";
}

TEST(Clock, LocalTimeFields)
{
    setenv("TZ", "UTC", 1);
    tzset();
    clk::LocalTime lt = clk::ToLocal(1767225600 + 3600 * 13 + 60 * 5 + 7);
    EXPECT_EQ(lt.year, 2026);
    EXPECT_EQ(lt.month, 1);
    EXPECT_EQ(lt.day, 1);
    EXPECT_EQ(lt.hour, 13);
    EXPECT_EQ(lt.minute, 5);
    EXPECT_EQ(lt.second, 7);
    // Days count from Sunday as 0, so 4 is Thursday.
    EXPECT_EQ(lt.dayOfWeek, 4);
}
