// Tests of the system facts behind the log header: kernel release parsing, memory figures, clock.
#include <gtest/gtest.h>

#include <cmath>

#include "lld/device/SystemInfo.h"

namespace {

// Checks that a kernel release text is split into three numbers and a leftover text, that the
// memory figures of the running machine agree with one another, and that the clock rate and
// processor count stay in plausible ranges.
TEST(SystemInfo, KernelReleaseAsWindowsVersion)
{
    struct Case {
        const char* release;
        int major, minor, build;
        const char* rest;
        const char* catches;
    };
    // Numbers are read from the left until one is missing: "6.8-rc1" gives 6 and 8, build 0 and
    // the rest "-rc1", while in "6.x" the dot stays in the rest because no number follows it. A
    // number too long for an int is held at 999999999.
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0, "-18-amd64", "patch or rest misread"},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153, ".1-microsoft-standard-WSL2", "a fourth number eaten"},
        {"6.8", 6, 8, 0, "", "missing patch not taken as 0"},
        {"6.8-rc1", 6, 8, 0, "-rc1", "rest lost without a patch"},
        {"6", 6, 0, 0, "", "missing minor not taken as 0"},
        {"", 0, 0, 0, "", "empty release not all zero"},
        {"abc", 0, 0, 0, "abc", "a text without numbers lost"},
        {"6.x", 6, 0, 0, ".x", "a dot without a number consumed"},
        {"99999999999.1.2", 999999999, 1, 2, "", "a long number overflowed"},
    };
    for (const auto& c : cases) {
        KernelVersion v = ParseKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release << ": " << c.catches;
        EXPECT_EQ(v.minor, c.minor) << c.release << ": " << c.catches;
        EXPECT_EQ(v.build, c.build) << c.release << ": " << c.catches;
        EXPECT_EQ(v.servicePack, c.rest) << c.release << ": " << c.catches;
    }
}

TEST(SystemInfo, MemoryFiguresAreConsistent)
{
    MemoryStatus m = QueryMemoryStatus();
    EXPECT_GT(m.totalPhys, 0u);
    // The figures come from the live machine, so only their relations can be tested, not fixed
    // values.
    EXPECT_LE(m.availPhys, m.totalPhys);
    EXPECT_LE(m.memoryLoad, 100u);
    EXPECT_GE(m.totalPageFile, m.totalPhys) << "the page file figure must include physical memory";
    EXPECT_LE(m.availPageFile, m.totalPageFile);
    EXPECT_GT(m.totalVirtual, 0u);
    EXPECT_LE(m.availVirtual, m.totalVirtual);
    EXPECT_EQ(m.availExtendedVirtual, 0u);
}

TEST(SystemInfo, ClockCalibration)
{
    double mhz = CalibrateCpuClock(1);
    EXPECT_TRUE(std::isfinite(mhz));
#if defined(__x86_64__) || defined(__i386__)
    // Bounds this wide, 10 to 100000, reject a broken measurement without depending on the
    // processor model.
    EXPECT_GT(mhz, 10.0) << "time-stamp counter against the monotonic clock gives no plausible rate";
    EXPECT_LT(mhz, 100000.0);
#endif
    EXPECT_TRUE(std::isfinite(CalibrateCpuClock(0))) << "a zero interval must not divide by zero";
    int count = CpuCountOfFirstFour();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 4);
}

}  // namespace
