// Whatever a host sends in a scan job (windows, reads, sends, reserves and releases in any order and
// size), every exchange ends in a status and the scanner never throws.
#include <gtest/gtest.h>

#include <random>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// Plays random but repeatable scan jobs and checks the form of each answer rather than its
// content. For each of six seeds the test draws a configuration, queues twenty sheets and then
// runs 400 steps picked at random, with randomWindow supplying the window descriptors. One
// generator per seed feeds every draw, so adding or moving a draw changes everything after it for
// that seed.
Bytes randomWindow(std::mt19937& rng)
{
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes w(96);
    for (uint8_t& b : w)
        b = static_cast<uint8_t>(byte(rng));
    if (rng() % 8 != 0) {  // mostly descriptors that name themselves, of a size a test can afford
        w[2] = 2;
        be16(w, 3, 96);
        const uint32_t pixels = rng() % 300;
        // One time in four the line size is an arbitrary 32-bit number unrelated to the width.
        // Otherwise it is 1 to 3 bytes per pixel: 200 pixels give 200, 400 or 600.
        const uint32_t bytesPerLine = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : pixels * (1 + rng() % 3);
        be32(w, 27, pixels);
        be32(w, 35, bytesPerLine);
        // One descriptor in six gets the largest line count, a sixth of the others get an
        // arbitrary one, and the rest stay between 0 and 79.
        be32(w, 31, rng() % 6 == 0 ? 0xFFFFFFFFu : rng() % 6 == 0 ? static_cast<uint32_t>(rng()) : rng() % 80);
        static constexpr uint32_t kCodes[] = {0x1, 0x2, 0x4, 0x10, 0x80, 0x400, 0x800, 0x01000010, 0x03000080, 0};
        be32(w, 39, kCodes[rng() % std::size(kCodes)]);
        be16(w, 43, static_cast<uint16_t>(rng() % 6));
        w[45] = static_cast<uint8_t>(rng() % 8);
        w[46] = static_cast<uint8_t>(rng() % 6);
        be16(w, 25, static_cast<uint16_t>(rng() % 1200));
    }
    return w;
}

TEST(JobRobustness, RandomJobsEndEveryExchangeInAStatus)
{
    constexpr uint16_t kTypes[] = {0x0000, 0x0043, 0x0060, 0x0061, 0x0062, 0x0081, 0x0082, 0x0083, 0x008B,
                                   0x0095, 0x0096, 0x0098, 0x009A, 0x009B, 0x00A0, 0x00B2};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        // Puts the seed into each failure message, which is enough to replay the same job.
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Config config;
        config.transcript = false;
        config.job.duplexMode = static_cast<uint8_t>(rng() % 9);
        config.job.duplexBlockLines = static_cast<uint16_t>(rng() % 5);
        config.job.calibration.width = static_cast<uint16_t>(rng() % 400);
        config.job.calibration.lines = static_cast<uint8_t>(rng() % 12);
        config.job.calibration.bytesPerPixel = static_cast<uint8_t>(rng() % 3);
        // Odd seeds leave the model unset. Seeds 2 and 6 run a model with JPEG form 0, and seed 4
        // one with form 1.
        if (seed % 2 == 0) {
            config.model = ScannerModel{};
            config.model->jpegForm = static_cast<uint8_t>(seed % 4 == 0 ? 1 : 0);
        }
        ScanSim sim(config);
        for (int n = 0; n < 20; ++n) {
            Sheet s;
            s.number = static_cast<uint32_t>(n);
            s.length = rng() % 200;
            if (rng() % 3 == 0)
                s.rear.reset();
            if (rng() % 4 == 0)
                s.front.lines = static_cast<uint32_t>(rng() % 50);
            if (rng() % 5 == 0)
                s.front.bytes = Bytes(rng() % 100, 0x42);
            if (rng() % 3 == 0)
                s.events.push_back(SheetEvent{static_cast<EventKind>(rng() % 4), static_cast<EventCommand>(rng() % 5)});
            s.endOfScan = rng() % 7 == 0;
            sim.queueSheet(s, 1 + rng() % 3);
        }
        for (int i = 0; i < 400; ++i) {
            Step step;
            switch (rng() % 8) {
            case 0:
                step = setWindow(sim, randomWindow(rng));
                break;
            case 1:
                step = reserve(sim, static_cast<uint8_t>(rng() % 5));
                break;
            case 2:
                step = release(sim, static_cast<uint8_t>(rng() % 5));
                break;
            case 3:
                step = mediaCheck(sim);
                break;
            // Two case labels share this body, so image reads are drawn twice as often as each
            // other step. The length may be 0.
            case 4:
            case 5:
                step = readImage(sim, static_cast<uint32_t>(rng() % 5000));
                break;
            case 6:
                step = readType(sim, kTypes[rng() % std::size(kTypes)], static_cast<uint32_t>(rng() % 300));
                break;
            default: {
                Bytes data(rng() % 200, 0x12);
                step = sendType(sim, kTypes[rng() % std::size(kTypes)], data);
                break;
            }
            }
            // Fatal, because the next lines index the status. A wrong size ends the whole test,
            // including the seeds still to come.
            ASSERT_EQ(step.status.size(), 3u) << "exchange " << i;
            EXPECT_EQ(step.status[0], 0x12);
            EXPECT_EQ(step.status[1], 0x34);
            EXPECT_TRUE(step.status[2] == 0 || step.status[2] == 2);
            // finish sets the sense only when the status byte is 2, so good exchanges skip this
            // check.
            if (step.sense) {
                EXPECT_EQ((*step.sense)[4], 0x70) << "a sense record after every check condition";
            }
        }
    }
}

}  // namespace
}  // namespace scansim::test
