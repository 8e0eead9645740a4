// The device reader on batch jobs of the software scanner: the commands it sends sheet by sheet, the
// packets it writes and the image bytes they carry.
#include <gtest/gtest.h>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderJob;
using readertest::Shape;
using Lines = std::vector<std::string>;

// The three gamma blocks of a gray job without colour filter: tables 1 to 3 of the front head, 256
// bytes each behind the 8-byte head.
const Lines kGamma = {"send 0081 length 264", "send 0081 length 264", "send 0081 length 264"};
// A 64 x 40 gray page read in blocks of 1024 bytes: two whole blocks, then the last 512 bytes, whose
// read ends the page (check condition, then the sense).
const Lines kSheetReads = {"read 0000 length 1024", "read 0000 length 1024", "read 0000 length 512",
                           "sense length 44"};

Lines Concat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(IOThreadBatch, ThreeSimplexSheetsEndWhenTheFeederIsEmpty)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "three simplex sheets");
    ReaderJob job(JobSpec{});
    job.sim->queueSheet(readertest::SimplexSheet(1));
    job.sim->queueSheet(readertest::SimplexSheet(2));
    job.sim->queueSheet(readertest::SimplexSheet(3));
    job.Run();

    const Lines sheetEnd = {"release 0", "media 0 length 5"};
    const Lines pageSetUp = Concat({{"window length 96"}, kGamma});
    const Lines expected = Concat({kGamma,
                                   {"reserve 0"}, kSheetReads, sheetEnd,
                                   pageSetUp, {"reserve 0"}, kSheetReads, sheetEnd,
                                   pageSetUp, {"reserve 0"}, kSheetReads, sheetEnd});
    EXPECT_EQ(job.Commands(), expected);
    EXPECT_EQ(job.sim->jobLog().reserves, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(job.sim->jobLog().releases, (std::vector<uint8_t>{0, 0, 0}));

    const auto front = job.Front();
    // Per sheet: two blocks, the last data, image information, end of page, segment end; the third
    // segment end finishes the job.
    EXPECT_EQ(Shape(front), "DDdI3E" "DDdI3E" "DDdI3J");
    EXPECT_EQ(readertest::DataBytes(front), readertest::Pattern({1, 2, 3}, scansim::Side::Front, 40, 64));
    ASSERT_EQ(front.size(), 18u);
    EXPECT_EQ(front[2].header.dwSize, 512u);
    EXPECT_EQ(front[2].header.blLastImagePacket, 1);
    EXPECT_EQ(front[0].header.bADFStatus, 1) << "the job's feeder status";
    EXPECT_EQ(front[5].header.bADFStatus, 1) << "paper for sheet 2";
    EXPECT_EQ(front[17].header.bADFStatus, 0) << "the third check finds no paper";
    for (const auto& p : front) {
        EXPECT_EQ(p.header.lStatusLong, 0);
        EXPECT_EQ(p.header.lMessageStatusLong, 0);
    }
    EXPECT_EQ(job.frontPipe->GetPageCount(), 3u);
    EXPECT_TRUE(job.ctx.blReaderEnded);
}

}  // namespace
