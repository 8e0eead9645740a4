// The device reader in continuous feed: one read loop over the stack, the unit reserved once or per
// page (capability 11), the feeder checked at each end of page, and a cancel at the next end of page.
#include <gtest/gtest.h>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderJob;
using readertest::Shape;
using Lines = std::vector<std::string>;

// 2560 bytes a sheet in blocks of 512: five reads, the fifth ends the page.
const Lines kReads = {"read 0000 length 512", "read 0000 length 512", "read 0000 length 512",
                      "read 0000 length 512", "read 0000 length 512", "sense length 44"};
const Lines kGamma(3, "send 0081 length 264");

JobSpec Continuous(std::vector<uint8_t> capabilities)
{
    JobSpec spec;
    spec.ctrlMode = 4;
    spec.blockSize = 512;
    spec.capabilities = std::move(capabilities);
    return spec;
}

void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

TEST(IOThreadContinuous, ReservesOnceOrAtEachPage)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        bool eachPage;
        bool window = false;  // capability 15: the window is sent again before each reserve
    } cases[] = {
        {"without capabilities 11 and 20 the unit is reserved once", {42}, false},
        {"with capability 11 the unit is released and reserved at each page", {42, 11}, true},
        {"with capability 20 as well", {42, 20}, true},
        {"capability 15 sends the window again at each page", {42, 11, 15}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(Continuous(c.capabilities));
        for (uint32_t n = 1; n <= 3; ++n)
            job.sim->queueSheet(readertest::SimplexSheet(n));
        job.Run();

        Lines expected = kGamma;
        expected.push_back("reserve 0");
        for (int sheet = 1; sheet <= 3; ++sheet) {
            Append(expected, kReads);
            if (c.eachPage)
                expected.push_back("release 0");
            expected.push_back("media 0 length 5");
            if (c.eachPage && sheet < 3) {
                if (c.window)
                    expected.push_back("window length 96");
                expected.push_back("reserve 0");
            }
        }
        if (!c.eachPage)
            expected.push_back("release 0");
        EXPECT_EQ(job.Commands(), expected);

        const auto front = job.Front();
        EXPECT_EQ(Shape(front), "DDDDdI3" "DDDDdI3" "DDDDdI3" "J");
        EXPECT_EQ(readertest::DataBytes(front), readertest::Pattern({1, 2, 3}, scansim::Side::Front, 40, 64));
        EXPECT_EQ(front.back().header.lStatusLong, 0);
        EXPECT_EQ(front.back().header.bADFStatus, 0);
        EXPECT_EQ(job.frontPipe->GetPageCount(), 3u);
        // Each page's image information is that of the read that ended it, not of the media check
        // that followed.
        for (const auto& p : front) {
            if (p.header.ImagePacketType != kPacketImageInformation)
                continue;
            ImagePacketImageInfo info;
            ASSERT_EQ(p.payload.size(), sizeof info);
            std::memcpy(&info, p.payload.data(), sizeof info);
            EXPECT_EQ(uint32_t{info.Width}, 64u);
            EXPECT_EQ(uint32_t{info.Height}, 40u);
            EXPECT_EQ(uint32_t{info.ImageSize}, 2560u);
        }
    }
}

// Without a device that stops on a cancel (capability 61) the remaining bytes never run out in
// continuous feed: the cancel ends the read loop at the next end of page.
TEST(IOThreadContinuous, ACancelEndsTheStackAtTheNextEndOfPage)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        Lines tail;
    } cases[] = {
        {"reserved once", {42}, {"media 0 length 5", "release 0"}},
        {"released at each page", {42, 11}, {"release 0", "media 0 length 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(Continuous(c.capabilities));
        for (uint32_t n = 1; n <= 3; ++n)
            job.sim->queueSheet(readertest::SimplexSheet(n));
        job.StartDevice();
        job.ctx.blCancel = true;
        job.Start();
        ASSERT_TRUE(job.Join());
        const auto front = job.Front();
        EXPECT_EQ(Shape(front), "DDDDdI3SJ");
        EXPECT_EQ(front[7].header.lStatusLong, TL_ERR_ABORTED);
        const Lines commands = job.Commands();
        EXPECT_EQ(Lines(commands.end() - 2, commands.end()), c.tail);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "release 0"), 1) << "released once";
        EXPECT_EQ(job.sim->sheetsInFeeder(), 2u);
    }
}

// Bytes of the block after the end of page start the next page in continuous feed, unless
// capability 37 forbids it; the remainder is written once (no end-of-page mark carry).
TEST(IOThreadContinuous, RemainderOfTheEndingBlockStartsTheNextPage)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        bool duplexOption;
        std::string shape;
    } cases[] = {
        {"the remainder goes to the next page", {42}, false, "DDdI3DDDdI3J"},
        {"with the duplex option still once", {42}, true, "DDdI3DDDdI3J"},
        {"capability 37 drops it", {42, 37}, false, "DDdI3DDdI3J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec = Continuous(c.capabilities);
        spec.blockSize = 1024;
        spec.duplexOption = c.duplexOption;
        ReaderJob job(spec);
        job.sim->queueSheet(readertest::SimplexSheet(1), 2);
        job.Run();
        const auto front = job.Front();
        ASSERT_EQ(Shape(front), c.shape);
        EXPECT_EQ(front[2].header.dwSize, 512u) << "the valid bytes end the first page";
        if (c.shape.size() == 12) {
            // The 512 bytes after the valid ones, at offset 512 of the block, open page 2.
            EXPECT_EQ(front[5].header.dwSize, 512u);
            EXPECT_EQ(front[5].header.blLastImagePacket, 0);
        }
    }
}

}  // namespace
