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

// Three sheets in the feeder. JobPages 0 reads until the media check after the third sheet finds the
// feeder empty ("No paper in ADF"); JobPages 3 ends after the third sheet without that check ("till
// max scan count"); JobPages 2 leaves the third sheet in the feeder.
TEST(IOThreadBatch, SimplexSheetsEndAtAnEmptyFeederOrAtTheJobsPages)
{
    struct Case {
        const char* what;
        uint32_t jobPages;
        uint32_t sheets;  // sheets read
        bool lastCheck;   // a media check follows the last sheet
        uint8_t lastFeeder;
    } cases[] = {
        {"JobPages 0: the feeder runs empty", 0, 3, true, 0},
        {"JobPages 3: the third sheet is the last", 3, 3, false, 0},
        {"JobPages 2: the third sheet stays in the feeder", 2, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec;
        spec.jobPages = c.jobPages;
        ReaderJob job(spec);
        for (uint32_t n = 1; n <= 3; ++n)
            job.sim->queueSheet(readertest::SimplexSheet(n));
        job.Run();

        const Lines pageSetUp = Concat({{"window length 96"}, kGamma});
        Lines expected = kGamma;
        for (uint32_t n = 1; n <= c.sheets; ++n) {
            if (n > 1)
                expected = Concat({expected, pageSetUp});
            expected = Concat({expected, {"reserve 0"}, kSheetReads, {"release 0"}});
            if (n < c.sheets || c.lastCheck)
                expected.push_back("media 0 length 5");
        }
        EXPECT_EQ(job.Commands(), expected);
        EXPECT_EQ(job.sim->jobLog().reserves, std::vector<uint8_t>(c.sheets, 0));
        EXPECT_EQ(job.sim->jobLog().releases, std::vector<uint8_t>(c.sheets, 0));
        EXPECT_EQ(job.sim->sheetsInFeeder(), 3u - c.sheets);

        const auto front = job.Front();
        std::string shape;
        for (uint32_t n = 1; n <= c.sheets; ++n)
            shape += n < c.sheets ? "DDdI3E" : "DDdI3J";
        EXPECT_EQ(Shape(front), shape);
        EXPECT_EQ(readertest::DataBytes(front),
                  c.sheets == 3 ? readertest::Pattern({1, 2, 3}, scansim::Side::Front, 40, 64)
                                : readertest::Pattern({1, 2}, scansim::Side::Front, 40, 64));
        ASSERT_EQ(front.size(), 6u * c.sheets);
        EXPECT_EQ(front[2].header.dwSize, 512u);
        EXPECT_EQ(front[2].header.blLastImagePacket, 1);
        EXPECT_EQ(front[0].header.bADFStatus, 1) << "the job's feeder status";
        EXPECT_EQ(front[5].header.bADFStatus, 1) << "paper for sheet 2";
        EXPECT_EQ(front.back().header.bADFStatus, c.lastFeeder);
        for (const auto& p : front) {
            EXPECT_EQ(p.header.lStatusLong, 0);
            EXPECT_EQ(p.header.lMessageStatusLong, 0);
        }
        // The image information of each page: the sense fields of the read that ended it.
        ImagePacketImageInfo info;
        ASSERT_EQ(front[3].payload.size(), sizeof info);
        std::memcpy(&info, front[3].payload.data(), sizeof info);
        // Packed fields are copied out before they are compared.
        EXPECT_EQ(uint32_t{info.Width}, 64u);
        EXPECT_EQ(uint32_t{info.Height}, 40u);
        EXPECT_EQ(uint32_t{info.ImageSize}, 2560u);
        EXPECT_EQ(uint32_t{info.BytesPerLine}, 64u);
        EXPECT_EQ(uint32_t{info.ScanMode}, 2u);
        EXPECT_EQ(job.frontPipe->GetPageCount(), c.sheets);
        EXPECT_TRUE(job.ctx.blReaderEnded);
    }
}

}  // namespace

namespace {

// A sheet whose image ends with an end of scan: its end packet is type 2, and the next sheet follows
// without a media check.
TEST(IOThreadBatch, EndOfScanGoesOnWithoutAMediaCheck)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "end of scan");
    ReaderJob job(JobSpec{});
    scansim::Sheet first = readertest::SimplexSheet(1);
    first.endOfScan = true;
    job.sim->queueSheet(first);
    job.sim->queueSheet(readertest::SimplexSheet(2));
    job.Run();
    const auto front = job.Front();
    EXPECT_EQ(Shape(front), "DDdI2EDDdI3J");
    EXPECT_EQ(front[5].header.bADFStatus, 1) << "the next sheet follows";
    const Lines pageSetUp = Concat({{"window length 96"}, kGamma});
    const Lines expected = Concat({kGamma, {"reserve 0"}, kSheetReads, {"release 0"}, pageSetUp, {"reserve 0"},
                                   kSheetReads, {"release 0", "media 0 length 5"}});
    EXPECT_EQ(job.Commands(), expected);
}

}  // namespace

namespace {

// A blank sheet ends its page at once; the end-of-page packet carries -2039 as message.
TEST(IOThreadBatch, BlankSheetIsAnEndOfPageWithItsMessage)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "blank sheet");
    ReaderJob job(JobSpec{});
    scansim::Sheet blank = readertest::SimplexSheet(1);
    blank.events.push_back({scansim::EventKind::Blank, scansim::EventCommand::Read});
    job.sim->queueSheet(blank);
    job.sim->queueSheet(readertest::SimplexSheet(2));
    job.Run();
    const auto front = job.Front();
    ASSERT_EQ(Shape(front), "dI3EDDdI3J");
    EXPECT_EQ(front[0].header.dwSize, 0u);
    EXPECT_EQ(front[2].header.lMessageStatusLong, TL_BLANK_PAPER);
    EXPECT_EQ(front[2].header.lStatusLong, 0);
    EXPECT_EQ(readertest::DataBytes(front), readertest::Pattern({2}, scansim::Side::Front, 40, 64));
}

}  // namespace
