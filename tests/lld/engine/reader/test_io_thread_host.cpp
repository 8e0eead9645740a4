// The device reader in host-image mode (reserve and release with parameter 3, the 43h image
// information read by the failure path) and the caller's page-to-end request.
#include <gtest/gtest.h>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderJob;
using readertest::Shape;
using Lines = std::vector<std::string>;

scansim::Fault NotReadyOn(uint8_t opcode, std::optional<uint16_t> dataType = std::nullopt)
{
    scansim::Fault f;
    f.opcode = opcode;
    f.dataType = dataType;
    f.kind = scansim::FaultKind::CheckCondition;
    f.sense = scansim::sense::of(2, 0x00, 0x00);
    return f;
}

TEST(IOThreadHost, FailurePathReleasesWithLinkThreeAndReadsTheImageInformation)
{
    struct Case {
        const char* what;
        bool hostError;          // the host-image error flag fails the page set-up
        bool failInfoRead;       // the 43h read fails too
        int32_t status;          // of the failure path's status packet
        JobImageInformation info;
        std::string shape;
        Lines tail;
    } cases[] = {
        {"a failing window resend: the image information of sheet 1", false, false, TL_ERR_NOT_READY,
         {64, 40, 2560, 0, 64, 2}, "DDdI3ES3J", {"window length 96", "sense length 44", "release 3", "read 0043 length 36"}},
        {"the 43h read fails as well: the packets keep the window's code", false, true, TL_ERR_NOT_READY,
         {0, 0, 0, 0, 0, 0}, "DDdI3ES3J",
         {"window length 96", "sense length 44", "release 3", "read 0043 length 36", "sense length 44"}},
        {"the host-image error flag: a failure without a device code", true, false, TL_ERR_DEVICE, {0, 0, 0, 0, 0, 0},
         "S3J", {"reserve 3", "release 3", "read 0043 length 36"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        ReaderJob job(JobSpec{});
        job.ctx.blHostImageMode = true;
        job.ctx.blHostImageError = c.hostError;
        job.sim->queueSheet(readertest::SimplexSheet(1), 2);
        job.StartDevice();
        job.sim->addFault(NotReadyOn(scansim::opcode::kSetWindow));
        if (c.failInfoRead)
            job.sim->addFault(NotReadyOn(scansim::opcode::kReadData, 0x0043));
        job.Start();
        ASSERT_TRUE(job.Join());
        const auto front = job.Front();
        ASSERT_EQ(Shape(front), c.shape);
        EXPECT_EQ(front[front.size() - 3].header.lStatusLong, c.status);
        const Lines commands = job.Commands();
        ASSERT_GE(commands.size(), c.tail.size());
        EXPECT_EQ(Lines(commands.end() - static_cast<std::ptrdiff_t>(c.tail.size()), commands.end()), c.tail);
        std::lock_guard lock(job.ctx.ImageInfoMutex);
        const JobImageInformation& got = job.ctx.stImageInfo;
        EXPECT_EQ(got.Width, c.info.Width);
        EXPECT_EQ(got.Height, c.info.Height);
        EXPECT_EQ(got.ImageSize, c.info.ImageSize);
        EXPECT_EQ(got.BytesPerLine, c.info.BytesPerLine);
        EXPECT_EQ(got.ScanMode, c.info.ScanMode);
    }
}

// EndPage's page-to-end for the page being read ends its read loop after the next block; the sheet
// is released and the job goes on with the next one.
TEST(IOThreadHost, PageToEndEndsTheCurrentPage)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "page to end");
    ReaderJob job(JobSpec{});
    job.sim->queueSheet(readertest::SimplexSheet(1), 2);
    job.ctx.dwPageToEnd = 1;
    job.Run();
    EXPECT_EQ(Shape(job.Front()), "D3EDDdI3J");
    EXPECT_EQ(job.ctx.dwPageToEnd.load(), 0u) << "the request was taken";
    EXPECT_EQ(job.sim->jobLog().releases, (std::vector<uint8_t>{0, 0}));
}

}  // namespace
