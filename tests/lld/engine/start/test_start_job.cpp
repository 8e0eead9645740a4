// StartJob's steps on the software scanner: what reaches the device, the job fields, the layout it
// builds, and what each failure leaves behind once the stop protocol and the undo ran.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lld/device/Imprinter.h"
#include "lld/engine/ImageProcessThread.h"
#include "lld/engine/JobLayout.h"
#include "lld/engine/TLJFIFWriter.h"
#include "tests/lld/engine/start/test_start_fixture.h"

namespace starttest {
namespace {

using Lines = std::vector<std::string>;

// Takes the list by value, so the caller's list stays whole. A line shorter than the prefix cannot
// match, because compare then sees a shorter string and returns nonzero. An empty prefix would
// match each line and leave nothing.
Lines Without(Lines lines, const std::string& prefix)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }),
                lines.end());
    return lines;
}

// Start's command order matters here: the unit is reserved first, the feeder is checked before the
// job status is read, and the window goes last. The rest of the test ties each job field to the
// spec's 64-byte lines and 40 lines, then checks that Stop adds nothing but the release.
TEST(StartJobSteps, SimplexBatchSendsReserveMediaCheckJobStatusWindow)
{
    StartDevice d(JobSpec{});
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2", "media 0 length 5", "read 00A0 length 5", "window length 96"}));
    EXPECT_TRUE(d.ctx.blTransferRunning);
    EXPECT_TRUE(d.ctx.blJobActive);
    EXPECT_TRUE(d.ctx.blJobUnitReserved);
    EXPECT_EQ(d.ctx.byFeederStatus & kAdfPaperPresent, kAdfPaperPresent);
    EXPECT_EQ(d.sim->reservedBy(), std::optional<uint16_t>(kControlId));

    // The window: 96 bytes with the control ID in front, the caller's geometry.
    ASSERT_TRUE(d.sim->window().has_value());
    const scansim::Window w = *d.sim->window();
    // The control ID stands high byte first, so 0x0042 arrives as 0x00, 0x42. Swapped bytes would
    // fail both checks.
    EXPECT_EQ(w.bytes[0], 0x00);
    EXPECT_EQ(w.bytes[1], 0x42);
    EXPECT_EQ(w.pixelNum, 64u);
    EXPECT_EQ(w.lineNum, 40);

    // Plan 0: one pipe, device input and read pipe at once, and only the device reader.
    EXPECT_EQ(d.ctx.dwThreadPlan, 0u);
    EXPECT_EQ(d.PipeCount(), 1u);
    // With no processing step between them, the pipe the device reader fills is the very pipe the
    // caller reads from. That is why the pipe count above is 1 and no image processing thread
    // exists.
    EXPECT_EQ(d.ctx.pFrontDeviceInputPipe, d.ctx.pFrontReadPipe);
    EXPECT_EQ(d.ctx.pRearDeviceInputPipe, nullptr);
    EXPECT_EQ(d.ctx.hImageProcessThread, 0u);
    EXPECT_NE(d.ctx.hIOThread, 0u);
    EXPECT_EQ(d.ctx.dwDeviceBytesPerLine, 64u);
    EXPECT_EQ(d.ctx.qwPageBytes, 64u * 40);
    // An image block holds whole device lines of 64 bytes and never exceeds one I/O block, so a
    // line is not split between two blocks.
    EXPECT_EQ(d.ctx.dwImageBlockSize % 64, 0u);
    EXPECT_LE(d.ctx.dwImageBlockSize, d.ctx.dwIoBlockSize);
    EXPECT_EQ(d.ctx.qwDeviceBufferSize, 8ull * d.ctx.dwIoBlockSize);
    // The device buffer is one allocation of 8 I/O blocks cut in half: the front side has blocks 0
    // to 3 and the rear side starts at block 4. The offset is checked even in this simplex job,
    // where no rear pipe exists.
    EXPECT_EQ(d.ctx.pRearDeviceBuffer - d.ctx.pFrontDeviceBuffer, 4 * static_cast<ptrdiff_t>(d.ctx.dwIoBlockSize));
    EXPECT_EQ(d.ctx.qwReadBufferSize, 64u * 40) << "the caller's page";
    EXPECT_FALSE(d.ctx.blReadSizeFixed);
    EXPECT_EQ(d.ctx.dwPipeMemoryDivider, 2u);
    EXPECT_EQ(d.ctx.dwDiskModeHardLimit, 0x8000000u);
    // 0x7F00000 is 127 MiB, one MiB below the hard limit of 0x8000000, which is 128 MiB.
    EXPECT_EQ(d.ctx.dwBatchDisableThreshold, 0x7F00000u);
    EXPECT_EQ(uint32_t{d.ctx.stJobScanParameter.PixelNum}, 64u);
    // The Front IO pipe holds one page and its headers at least, four pages at most.
    const uint64_t page = 64 * 40 + 64 * 40 / d.ctx.dwIoBlockSize * 28 + 578;
    // The page is 64 * 40 = 2560 image bytes, 28 bytes for each full I/O block in it, and 578
    // more. The division is an integer one: if an I/O block is larger than 2560 bytes, the middle
    // term is 0 and the page comes to 3138 bytes before rounding.
    EXPECT_EQ(d.ctx.pFrontDeviceInputPipe->GetMinimizeAllocateSize(), Pipe::RoundAllocateSize(page));
    EXPECT_EQ(d.ctx.pFrontDeviceInputPipe->GetMaximumAllocateSize(), Pipe::RoundAllocateSize(4 * page));

    // In these tests Stop gets false after a Start that succeeded and true after one that failed.
    ASSERT_TRUE(d.Stop(false));
    // The transcript was not cleared after Start, so the list still begins with Start's four
    // commands and only its last entry comes from the stop.
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2", "media 0 length 5", "read 00A0 length 5", "window length 96",
                                   "release 2"}))
        << "the undo releases the unit it reserved";
    d.ExpectNothingLeft("simplex");
}

// Method 0 with no paper loaded still starts, whereas the same missing paper ends a feeder job
// with TL_ERR_NO_PAPER. The feeder status becomes 1 without a media command having been sent.
TEST(StartJobSteps, FlatbedMakesNoMediaCheck)
{
    JobSpec spec;
    spec.scanMethod = 0;
    spec.paper = false;
    StartDevice d(spec);
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2", "read 00A0 length 5", "window length 96"}));
    EXPECT_EQ(d.ctx.byFeederStatus, 1);
}

// The missing paper is found after the unit is already reserved, so the failed Start still holds
// something on the device. The release appears only once Stop has run.
TEST(StartJobSteps, EmptyFeederFailsBeforeTheWindow)
{
    JobSpec spec;
    spec.paper = false;
    StartDevice d(spec);
    EXPECT_EQ(d.Start(), 0);
    EXPECT_EQ(d.status, TL_ERR_NO_PAPER);
    EXPECT_EQ(d.ctx.lLastIoError.load(), TL_ERR_NO_PAPER);
    EXPECT_FALSE(d.ctx.blTransferRunning);
    EXPECT_FALSE(d.ctx.blJobActive);
    EXPECT_FALSE(d.sim->window().has_value()) << "no window before the feeder check passed";
    ASSERT_TRUE(d.Stop(true));
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2", "media 0 length 5", "release 2"}));
    d.ExpectNothingLeft("empty feeder");
}

TEST(StartJobSteps, SecondStartWhileRunningTouchesNothing)
{
    StartDevice d(JobSpec{});
    ASSERT_EQ(d.Start(), 1);
    // Clearing the transcript here makes the emptiness check below cover the second StartJob
    // alone.
    d.sim->clearTranscript();
    const uint32_t reader = d.ctx.hIOThread;
    // A start on a running job reports success, sends no command and keeps the same reader thread.
    // A caller therefore cannot tell from the return value whether a new job began.
    EXPECT_EQ(StartJob(d.ctx), 1);
    EXPECT_TRUE(d.Commands().empty());
    EXPECT_EQ(d.ctx.hIOThread, reader);
    EXPECT_TRUE(d.ctx.blJobActive);
}

// Both conditions are needed: capability 29 and bit 4 of inquiry byte 89. The third case uses
// 0xEF, which is 0xFF with only bit 4 (0x10) cleared, so reacting to some other bit would show up.
// A value of -1 leaves the device's own byte in place.
TEST(StartJobSteps, NvmRecordIsReadAgainWhereTheDeviceAsks)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        int byte89;
        bool reads;
    };
    const Case cases[] = {
        {"capability 29 and byte 89 bit 4", {42, 29}, 0x10, true},
        {"capability 29 and the device's own byte 89", {42, 29}, -1, true},
        {"capability 29 alone", {42, 29}, 0xEF, false},
        {"bit 4 without capability 29", {42}, 0x10, false},
    };
    for (const Case& c : cases) {
        JobSpec spec;
        spec.capabilities = c.capabilities;
        spec.inquiry89 = c.byte89;
        StartDevice d(spec);
        ASSERT_EQ(d.Start(), 1) << c.what << " " << d.status;
        const Lines commands = d.Commands();
        // Guards the index below. The record is read directly after the reserve, so entry 1 is
        // either that read or whichever command follows when it is skipped.
        ASSERT_GE(commands.size(), 2u);
        // Only the first nine characters are compared, so the length at the end of the line does
        // not matter. The result must equal the expected flag, which also makes an unwanted read
        // fail the case.
        EXPECT_EQ(commands[1].compare(0, 9, "read 0069") == 0, c.reads) << c.what << ": " << commands[1];
    }
}

TEST(StartJobSteps, HostImageIsSentAndFreed)
{
    StartDevice d(JobSpec{});
    d.ctx.blHostImageMode = true;
    d.ctx.HostImageDescriptor.assign(36, 0);
    // Byte 3 carries the descriptor's own length. It matches the 36 bytes assigned above, and 36
    // is also the length seen in the send of type 009A.
    d.ctx.HostImageDescriptor[3] = 36;
    d.ctx.HostImageDescriptor[10] = 0x77;
    d.ctx.HostImageData.assign(100, 0x33);
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2", "send 009A length 36", "send 0000 length 100", "read 00A0 length 5",
                                   "window length 96"}))
        << "no media check in host-image mode";
    // The image data is released once it has been sent, so a later job in this mode needs the data
    // set again. The descriptor stays in the context.
    EXPECT_TRUE(d.ctx.HostImageData.empty());
    EXPECT_EQ(d.ctx.byFeederStatus, 1);
    const auto sent = d.sim->jobLog().sent(0x009A);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][10], 0x77);
    EXPECT_EQ(d.ctx.HostImageDescriptor[0], 0) << "the stored descriptor is not written by the transport";
}

// The stored length of 200 is checked against the 8 bytes really held before anything is sent.
// Without that check the send would read past the end of the vector. Only the reserve has reached
// the device by then.
TEST(StartJobSteps, HostImageDescriptorLongerThanItselfIsRefused)
{
    StartDevice d(JobSpec{});
    d.ctx.blHostImageMode = true;
    d.ctx.HostImageDescriptor.assign(8, 0);
    d.ctx.HostImageDescriptor[3] = 200;  // names more bytes than there are
    d.ctx.HostImageData.assign(10, 1);
    EXPECT_EQ(d.Start(), 0);
    EXPECT_EQ(d.status, TL_ERR_INVALID);
    EXPECT_EQ(d.Commands(), (Lines{"reserve 2"}));
}

TEST(StartJobSteps, HardwareProcessBlocksPerSide)
{
    HWImageProcParam front{};
    front.AutoColor = 1;
    front.CropDeskewMarginBottom = 0x0102;
    front.ImageWidthResize = 0x0A0B0C0D;
    front.ColorMatrix = 9;
    HWImageProcParam rear = front;
    // BlurLevel is the one field in which the two records differ. It is enough to make them
    // unequal, and so to get two blocks in duplex, and it marks which record a block was built
    // from.
    rear.BlurLevel = 5;

    struct Case {
        const char* what;
        uint16_t method;
        bool sameSides;
        std::vector<uint8_t> sides;
    };
    // The side number and the chosen record go together: method 1 sends the front record as side
    // 0, method 5 the rear record as side 1. Duplex sends both, unless they are equal; then one
    // block marked side 0 stands for both.
    const Case cases[] = {
        {"simplex: the front record as side 0", 1, false, {0}},
        {"rear only: the rear record as side 1", 5, false, {1}},
        {"duplex with two records: front, then rear", 4, false, {0, 1}},
        {"duplex with equal records: one block", 4, true, {0}},
    };
    for (const Case& c : cases) {
        JobSpec spec;
        spec.scanMethod = c.method;
        StartDevice d(spec);
        d.scanner->SetHWImageProcParam(front, kHWSideFront);
        d.scanner->SetHWImageProcParam(c.sameSides ? front : rear, kHWSideRear);
        d.scanner->blHWProcessSet = true;
        ASSERT_EQ(d.Start(), 1) << c.what << " " << d.status;
        const auto blocks = d.sim->jobLog().sent(0x0098);
        ASSERT_EQ(blocks.size(), c.sides.size()) << c.what;
        for (size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i].size(), 68u) << c.what;
            EXPECT_EQ(blocks[i][4], c.sides[i]) << c.what;
            // The rear record differs in BlurLevel (byte 7).
            const bool rearRecord = !c.sameSides && (c.method == 5 || c.sides[i] == 1);
            // For the duplex case with two records, block 0 has side 0 and must show 0 in byte 7,
            // while block 1 has side 1 and must show 5. With equal records the rear one is a copy
            // of the front, so 0 is expected.
            EXPECT_EQ(blocks[i][7], rearRecord ? 5 : 0) << c.what;
        }
        const Lines commands = d.Commands();
        const auto window = std::find(commands.begin(), commands.end(), "window length 96");
        ASSERT_NE(window, commands.end());
        EXPECT_EQ(*(window + 1), "send 0098 length 68") << c.what << ": right after the window";
    }
}

// The byte values given to the fields are all different, so two swapped fields or a swapped byte
// pair cannot go unnoticed. Wider fields are stored high byte first: CropDeskewMarginBottom 0x2122
// becomes 0x21 at byte 17 and 0x22 at byte 18.
TEST(StartJobSteps, HardwareProcessBlockBytes)
{
    HWImageProcParam p{};
    p.AutoColor = 0x11;
    p.BlurLevel = 0x12;
    p.SharpenLevel = 0x13;
    p.RemoveBG = 0x14;
    p.BlankDetect = 0x15;
    p.Hori_MagSwitch = 0x16;
    p.Ver_MagSwitch = 0x17;
    p.WatermarkSwitch = 0x18;
    p.ImageMode = 0x19;
    p.AutoOrientation = 0x1A;
    p.CropDeskew = 0x1B;
    p.CropDeskewMarginBottom = 0x2122;
    p.CropDeskewMarginRight = 0x2324;
    p.CropDeskewMarginTop = 0x2526;
    p.CropDeskewMarginLeft = 0x2728;
    p.Rotate = 0x29;
    p.ImageWidthResize = 0x31323334;
    p.ImageHeightResize = 0x35363738;
    p.CropBgPaddingR = 0x41;
    p.CropBgPaddingG = 0x42;
    p.CropBgPaddingB = 0x43;
    p.EraseVerticalLine = 0x44;
    p.Descreen = 0x45;
    p.ColorMatrix = 0x46;
    // The reserved bytes are filled with 0xEE while the expected block has zeros from byte 40 on.
    // Copying the structure's tail into the block would therefore fail the comparison.
    std::memset(p.abyReserved38, 0xEE, sizeof p.abyReserved38);
    uint8_t block[kHWImageProcessBlockSize];
    BuildHWImageProcessBlock(p, 1, block);
    const uint8_t want[68] = {
        0x00, 0x00, 0x64, 0x44, 0x01, 0x00,                                      // 0-5
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,        // 6-16
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,                          // 17-24
        0x29,                                                                    // 25
        0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,                          // 26-33
        0x41, 0x42, 0x43, 0x44, 0x45, 0x46,                                      // 34-39
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // 40-55
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,              // 56-67
    };
    EXPECT_EQ(0, std::memcmp(block, want, sizeof want));
}

TEST(StartJobSteps, ImprinterMotorAndHeadAreStartedAndStoppedByTheUndo)
{
    scansim::Config config;
    config.model = scansim::ScannerModel{};
    // The ability has to be in the model before StartDevice is built from the config. The
    // imprinter's presence is set on the simulator and its state in the context, both before
    // Start.
    config.model->abilities.set(scansim::ability::kImprinter);
    StartDevice d(JobSpec{}, config);
    d.sim->setImprinterPresent(true, true);
    d.ctx.pImprinter = std::make_unique<Imprinter>(d.io);
    d.ctx.pImprinter->byImprinterStatus = 1;
    d.ctx.pImprinter->byHeadStatus = 1;
    d.ctx.pImprinter->byPrintEnabled = 1;
    ASSERT_EQ(d.Start(), 1) << d.status;
    const Lines commands = d.Commands();
    const auto window = std::find(commands.begin(), commands.end(), "window length 96");
    ASSERT_NE(window, commands.end());
    // At least three entries from the window on are needed, since the checks below read the two
    // that follow it.
    ASSERT_GE(commands.end() - window, 3);
    EXPECT_EQ(*(window + 1), "send 020D length 8") << "motor";
    EXPECT_EQ(*(window + 2), "send 020C length 8") << "head";
    EXPECT_TRUE(d.sim->imprinter().motorRunning);
    EXPECT_TRUE(d.sim->imprinter().headEnabled);
    // The undo has to switch off both parts it started; a motor or head left running would outlast
    // the job.
    ASSERT_TRUE(d.Stop(false));
    EXPECT_FALSE(d.sim->imprinter().motorRunning);
    EXPECT_FALSE(d.sim->imprinter().headEnabled);
    d.ExpectNothingLeft("imprinter");
}

// Bit 0x4000 of ext0 selects prefire. It changes both ends of the job: Start turns on the motor
// but not the head, and Stop leaves the motor running instead of undoing it.
TEST(StartJobSteps, ImprinterPrefireKeepsTheMotorAndLeavesTheHead)
{
    scansim::Config config;
    config.model = scansim::ScannerModel{};
    config.model->abilities.set(scansim::ability::kImprinter);
    JobSpec spec;
    spec.ext0 = 0x4000;
    StartDevice d(spec, config);
    d.sim->setImprinterPresent(true, true);
    d.ctx.pImprinter = std::make_unique<Imprinter>(d.io);
    d.ctx.pImprinter->byImprinterStatus = 1;
    d.ctx.pImprinter->byPrintEnabled = 1;
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_TRUE(d.sim->imprinter().motorRunning);
    EXPECT_FALSE(d.sim->imprinter().headEnabled) << "prefire: the head stays off";
    ASSERT_TRUE(d.Stop(false));
    EXPECT_TRUE(d.sim->imprinter().motorRunning) << "prefire: the motor runs past the job";
}

TEST(StartJobSteps, DuplexModesSetTheJobAndItsLayout)
{
    // Device lines are 64 bytes, so a caller line of 68 bytes needs a front plan, and in this
    // table that makes the thread plan the odd number above the plain one: 4 becomes 5, 6 becomes
    // 7 and 0 becomes 1. Stop-and-eject (ext0 0x10) turns modes 4 and 5 into mode 6 before the
    // layout is chosen.
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t ext0;
        uint32_t callerBytesPerLine;  // 0: packed; else a front plan widens the lines
        uint32_t wantMode;
        uint32_t wantPlan;
        bool pageByPage;
    };
    const Case cases[] = {
        {"mode 0: side by side", 0, 0, 0, 0, 4, false},
        {"mode 0 with a plan", 0, 0, 68, 0, 5, false},
        {"mode 1: interleaved", 1, 0, 0, 1, 6, false},
        {"mode 2 with a plan", 2, 0, 68, 2, 7, false},
        {"mode 3", 3, 0, 0, 3, 6, false},
        {"mode 4: through the front pipe", 4, 0, 0, 4, 0, false},
        {"mode 5 with a plan", 5, 0, 68, 5, 1, false},
        {"mode 4 with stop-and-eject runs as 6", 4, 0x10, 0, 6, 4, false},
        {"mode 5 with stop-and-eject and a plan runs as 6", 5, 0x10, 68, 6, 5, true},
        {"mode 6 with a plan: sides page by page", 6, 0, 68, 6, 5, true},
        {"mode 7 with a plan: sides page by page", 7, 0, 68, 7, 5, true},
    };
    for (const Case& c : cases) {
        JobSpec spec;
        spec.scanMethod = 4;
        spec.duplexMode = c.mode;
        spec.ext0 = c.ext0;
        spec.bytesPerLine = c.callerBytesPerLine;
        StartDevice d(spec);
        // The interleaved modes need a valid block description from the device. Without it Start
        // fails with TL_ERR_DEVICE, as the failure table below shows.
        d.scanner->blockValid = true;
        ASSERT_EQ(d.Start(), 1) << c.what << " " << d.status;
        const Lines commands = d.Commands();
        // The duplex information is read after the window, and nothing else is sent after it.
        // Errors found from its contents thus arise when the window is already set.
        EXPECT_EQ(commands.back(), "read 00B2 length 7") << c.what;
        EXPECT_EQ(d.ctx.dwDuplexTransferMode, c.wantMode) << c.what;
        EXPECT_EQ(d.ctx.dwThreadPlan, c.wantPlan) << c.what;
        // The flags come from the mode the job ends up with, not the one the device reported. For
        // mode 4 with stop-and-eject they must be those of mode 6.
        const DuplexModeFlags f = DuplexFlagsForMode(c.wantMode);
        EXPECT_EQ(d.ctx.blRearSide, f.blRearSide) << c.what;
        EXPECT_EQ(d.ctx.blInterleavedDuplex, f.blInterleaved) << c.what;
        EXPECT_EQ(d.ctx.blPageAlternate, f.blPageAlternate) << c.what;
        EXPECT_EQ(d.ctx.blBlockAlternate, f.blBlockAlternate) << c.what;
        EXPECT_EQ(d.scanner->GetMultiFeedMode(), c.ext0 != 0 ? 2u : 0u) << c.what;
        if (f.blInterleaved) {
            // Eight lines of 64 bytes make a block of 512 bytes for one side. The image block must
            // be a multiple of 1024, a front and a rear block together, so that the demultiplexer
            // gets no half pair.
            EXPECT_EQ(d.ctx.dwDuplexBlockSize, 8u * 64) << c.what << ": 8 lines of the device";
            EXPECT_NE(d.ctx.hDeMuxThread, 0u) << c.what;
            EXPECT_EQ(d.ctx.dwImageBlockSize % (2 * 8 * 64), 0u) << c.what << ": whole block pairs";
        }
        // Plans without image processing have no such job object, so the page-by-page flag is
        // checked only where one exists.
        if (d.ctx.pImageProcessJob) {
            EXPECT_EQ(d.ctx.pImageProcessJob->blSidesPageByPage, c.pageByPage) << c.what;
        }
        EXPECT_EQ(d.PipeCount(), LayoutForPlan(c.wantPlan).dwPipeCount) << c.what;
        ASSERT_TRUE(d.Stop(false)) << c.what;
        d.ExpectNothingLeft(c.what);
    }
}

// Continuous feed in duplex joins the two sides into pair mode, with plan 12, or 13 when lines are
// widened. Capability 44 turns pairing off and gives plan 4, the same as an ordinary side-by-side
// job. In all three cases the rear side has its own input and read pipe.
TEST(StartJobSteps, ContinuousDuplexReadsSidesInPairs)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> capabilities;
        uint32_t callerBytesPerLine;
        bool pair;
        uint32_t plan;
    };
    const Case cases[] = {
        {"continuous side by side: pair mode", {42}, 0, true, 12},
        {"with a plan", {42}, 68, true, 13},
        {"capability 44 reads the sides apart", {42, 44}, 0, false, 4},
    };
    for (const Case& c : cases) {
        JobSpec spec;
        spec.scanMethod = 4;
        spec.ctrlMode = 4;
        spec.capabilities = c.capabilities;
        spec.bytesPerLine = c.callerBytesPerLine;
        StartDevice d(spec);
        ASSERT_EQ(d.Start(), 1) << c.what << " " << d.status;
        EXPECT_EQ(d.ctx.blPairMode, c.pair) << c.what;
        EXPECT_EQ(d.ctx.dwThreadPlan, c.plan) << c.what;
        EXPECT_NE(d.ctx.pRearDeviceInputPipe, nullptr) << c.what;
        EXPECT_NE(d.ctx.pRearReadPipe, nullptr) << c.what;
        EXPECT_EQ(d.ctx.pReadingRearPipe, d.ctx.pRearReadPipe) << c.what;
        ASSERT_TRUE(d.Stop(false)) << c.what;
        d.ExpectNothingLeft(c.what);
    }
}

// The multi-feed mode lives in the scanner object, which outlasts a job. Start must therefore
// write 0 as well as 2, or a job without stop-and-eject would run with the previous job's setting.
TEST(StartJobSteps, MultiFeedModeIsSetAtEveryStart)
{
    JobSpec spec;
    spec.ext0 = 0x10;
    StartDevice d(spec);
    ASSERT_EQ(d.Start(), 1);
    EXPECT_EQ(d.scanner->GetMultiFeedMode(), 2u);
    // Stop has to come before the second Start, because a Start on a running job returns 1 without
    // doing anything and the mode would remain 2.
    ASSERT_TRUE(d.Stop(false));
    ScanParameter p;
    d.scanner->GetAPScanParameter(p);
    p.ExtParam0 = 0;
    d.scanner->SetAPScanParameter(p);
    // The second Start makes its own media check, which would end in TL_ERR_NO_PAPER with an empty
    // feeder.
    d.sim->queueSheet(scansim::Sheet{});
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.scanner->GetMultiFeedMode(), 0u) << "the next job does not inherit stop-and-eject";
}

TEST(StartJobSteps, ReadBufferIsCutBelowFiftyMiB)
{
    JobSpec spec;
    spec.scanMode = TL_SCANMODE_COLOR;
    spec.bitsPerPixel = 24;
    spec.pixelNum = 5000;
    spec.lineNum = 3600;  // 54 000 000 bytes
    StartDevice d(spec);
    // Memory of a fixed size, so that the pipe's sizes do not follow the machine.
    SetJobPipeLimitsHook([](PipeLimits& l) { l.availableMemory = 1ull << 33; });
    ASSERT_EQ(d.Start(), 1) << d.status;
    // The caller's page keeps its full size of 5000 pixels * 3 bytes * 3600 lines; only the read
    // block and its buffer are cut.
    EXPECT_EQ(d.ctx.qwCallerPageBytes, 54000000u);
    EXPECT_TRUE(d.ctx.blReadSizeFixed);
    // 50 MiB is 52428800 bytes, which holds 3495 whole lines of 15000 bytes, or 52425000 bytes.
    // The remaining 3800 bytes are given up so that a read ends on a line boundary.
    EXPECT_EQ(d.ctx.dwReadBlockSize, 3495u * 15000) << "whole lines of 15000 bytes below 50 MiB";
    EXPECT_EQ(d.ctx.qwReadBufferSize, 3495u * 15000);
    // Four such pages pass the batch threshold of 127 MiB, which becomes the maximum.
    const uint64_t page = 54000000ull + 54000000ull / d.ctx.dwIoBlockSize * 28 + 578;
    // One page must still fit, so the minimum follows the full 54000000 bytes, not the shortened
    // read block.
    EXPECT_EQ(d.ctx.pFrontDeviceInputPipe->GetMinimizeAllocateSize(), Pipe::RoundAllocateSize(page));
    EXPECT_EQ(d.ctx.pFrontDeviceInputPipe->GetMaximumAllocateSize(), Pipe::RoundAllocateSize(0x7F00000));
}

// A size set by the caller before Start wins over the page size: the buffer is 4096 bytes although
// the page has only 2560. It does not count as a size fixed by Start, so blReadSizeFixed stays
// false.
TEST(StartJobSteps, ReadBlockSizeOfTheCallerIsTheBuffer)
{
    StartDevice d(JobSpec{});
    d.ctx.dwReadBlockSize = 4096;
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.ctx.qwReadBufferSize, 4096u);
    EXPECT_FALSE(d.ctx.blReadSizeFixed);
}

TEST(StartJobSteps, ContinuousFeedSetsUpThePageReader)
{
    JobSpec spec;
    spec.ctrlMode = 4;
    StartDevice d(spec);
    {
        std::lock_guard lock(d.ctx.csCancel);
        d.ctx.blCancel = true;
    }
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_TRUE(d.ctx.blContinuousFeed);
    EXPECT_EQ(d.ctx.dwFetchStage, 3u);
    EXPECT_EQ(d.ctx.lCurrentPacketType, kPacketEndOfPage);
    EXPECT_EQ(d.ctx.byLastPacketFeederStatus, d.ctx.byFeederStatus);
    EXPECT_EQ(d.ctx.pReadingFrontPipe, d.ctx.pFrontReadPipe);
    // The page size ignores the spec's 40 lines: 300 lines per inch for 14 inches are 4200 lines,
    // and at 64 bytes each that is 268800 bytes.
    EXPECT_EQ(d.ctx.qwPageBytes, 64u * 300 * 14) << "14 inches of lines";
    std::lock_guard lock(d.ctx.csCancel);
    EXPECT_FALSE(d.ctx.blCancel);
}

// Each field gets a value a finished or broken job could leave behind, one that differs from the
// cleared state. A reset dropped from Start then shows up as a failing check. New per-job state
// belongs in this list too.
TEST(StartJobSteps, JobStartClearsTheLastJobsState)
{
    StartDevice d(JobSpec{});
    d.ctx.dwPageCounter = 5;
    d.ctx.dwEndedPages = 3;
    d.ctx.dwPageToEnd = 2;
    d.ctx.byLastEopFeederStatus = 1;
    d.ctx.blEofSeen = true;
    d.ctx.blContinuedImage = true;
    d.ctx.lLastMessageError = -3101;
    d.ctx.dwPendingStarts = 4;
    d.ctx.blJobStopping = true;
    {
        std::lock_guard lock(d.ctx.csCancel);
        d.ctx.blCancel = true;
    }
    ASSERT_EQ(d.Start(), 1) << d.status;
    EXPECT_EQ(d.ctx.dwPageCounter, 0u);
    EXPECT_EQ(d.ctx.dwEndedPages, 0u);
    EXPECT_EQ(d.ctx.dwPageToEnd.load(), 0u);
    EXPECT_EQ(d.ctx.byLastEopFeederStatus.load(), 0);
    EXPECT_FALSE(d.ctx.blEofSeen);
    EXPECT_FALSE(d.ctx.blContinuedImage);
    EXPECT_EQ(d.ctx.lLastMessageError.load(), 0);
    EXPECT_EQ(d.ctx.dwPendingStarts, 0u);
    EXPECT_FALSE(d.ctx.blJobStopping);
    std::lock_guard lock(d.ctx.csCancel);
    EXPECT_FALSE(d.ctx.blCancel) << "a stale cancel would end the new job at once";
}

TEST(StartJobSteps, JpegTransferMakesTheQuantisationTablesOfTheJob)
{
    struct Case {
        const char* what;
        uint32_t scanMode;
        uint8_t bits;
        uint16_t xRes;
        // Arguments for the reference call to TLJFIFGetQuantTb below. In these cases the size
        // follows the resolution, and gray has 1 channel with sampling 0. Among the colour cases,
        // 100 dpi uses sampling 3, and 300 and 500 dpi use 1.
        int32_t size, channels, sampling;
    };
    const Case cases[] = {
        {"100 dpi colour 4:2:0", 0x03000004, 24, 100, 2, 3, 3},
        {"300 dpi colour 4:2:2", 0x04000004, 24, 300, 3, 3, 1},
        {"500 dpi colour", 0x05000004, 24, 500, 5, 3, 1},
        {"600 dpi gray", 0x06000002, 8, 600, 8, 1, 0},
    };
    for (const Case& c : cases) {
        JobSpec spec;
        spec.scanMode = c.scanMode;
        spec.bitsPerPixel = c.bits;
        StartDevice d(spec);
        ScanParameter p;
        d.scanner->GetAPScanParameter(p);
        p.XRes = p.YRes = c.xRes;
        d.scanner->SetAPScanParameter(p);
        ASSERT_EQ(d.Start(), 1) << c.what << " " << d.status;
        uint8_t luma[64];
        uint8_t chroma[64];
        // The expected tables are made by the same function with the job's 64 x 40 pixels. The
        // test thus checks which arguments Start chose, not the table contents themselves.
        ASSERT_EQ(TLJFIFGetQuantTb(c.size, c.channels, c.sampling, 64, 40, luma, chroma), 1) << c.what;
        EXPECT_EQ(0, std::memcmp(d.ctx.stJpegTables.abyLuminanceQuant, luma, 64)) << c.what;
        EXPECT_EQ(0, std::memcmp(d.ctx.stJpegTables.abyChrominanceQuant, chroma, 64)) << c.what;
    }
}

// A temporary file that refuses to grow, so that a disk-mode pipe meets a full disk.
platform::fs::File FullDiskFile(const std::string&)
{
    // On Linux /dev/full opens normally and refuses writes with ENOSPC, so the failure comes when
    // the pipe uses its file and not when it creates it. The requested name is ignored.
    return platform::fs::File(::open("/dev/full", O_RDWR | O_CLOEXEC));
}

// Every case runs the same course: set up one failure, Start, compare the error code and the
// commands sent so far, then Stop and compare what the undo sent. The specs are built so that each
// reaches its intended step without failing sooner.
TEST(StartJobFailures, EachStepLeavesItsCodeAndTheUndoTakesDownWhatWasMade)
{
    using Setup = std::function<void(StartDevice&)>;
    const scansim::Sense skew = scansim::sense::skew();
    // The inner lambda copies the opcode, type and sense, because it is kept in the table and runs
    // after this call has returned. The data type is needed where an opcode is shared: 0xA8 serves
    // the reads of 0069, 00A0 and 00B2.
    auto fault = [skew](uint8_t op, std::optional<uint16_t> type = std::nullopt) {
        return [=](StartDevice& d) {
            scansim::Fault f;
            f.opcode = op;
            f.dataType = type;
            f.sense = skew;
            d.sim->addFault(f);
        };
    };
    // Reads the current parameters, changes them and writes them back, so that only the field
    // under test differs from a spec that would start.
    auto caller = [](std::function<void(ScanParameter&)> change) {
        return [change](StartDevice& d) {
            ScanParameter p;
            d.scanner->GetAPScanParameter(p);
            change(p);
            d.scanner->SetAPScanParameter(p);
        };
    };
    // Declared outside the loop so that a lock taken in a case's setup is still held during Start
    // and Stop. A hold local to the setup lambda would end before Start was called.
    IoLockHold other;
    struct Case {
        const char* what;
        JobSpec spec;
        Setup setup;
        int32_t code;
        Lines commands;  // up to the failure
        bool locked;     // the undo releases unit and lock
    };
    JobSpec duplex;
    duplex.scanMethod = 4;
    JobSpec interleaved = duplex;
    interleaved.duplexMode = 1;
    JobSpec noLines = interleaved;
    // Used with a block marked valid in the table, so the job gets past that check and fails on
    // the line count of 0.
    noLines.duplexBlockLines = 0;
    JobSpec bigPair = interleaved;
    bigPair.pixelNum = 2000;
    // The pair comes to 32768000 bytes, well over the limit of 16 MiB, which is 16777216 bytes.
    bigPair.duplexBlockLines = 8192;  // 2 x 8192 x 2000 bytes
    JobSpec pair = duplex;
    pair.ctrlMode = 4;
    pair.duplexMode = 6;
    JobSpec jpegDuplex = duplex;
    jpegDuplex.scanMode = 0x03000004;
    jpegDuplex.bitsPerPixel = 24;
    JobSpec jpegContinuous = jpegDuplex;
    jpegContinuous.ctrlMode = 4;
    jpegContinuous.duplexMode = 6;
    JobSpec continuousMode4 = duplex;
    continuousMode4.ctrlMode = 4;
    continuousMode4.duplexMode = 4;
    JobSpec reEncode;
    reEncode.scanMode = 0x03000004;
    reEncode.bitsPerPixel = 24;
    reEncode.ctrlMode = 2;
    reEncode.capabilities = {42, 64};
    JobSpec iruvRear = duplex;
    iruvRear.scanMode = 0x0A000002;
    JobSpec nvm;
    nvm.capabilities = {42, 29};
    JobSpec unknownMode = duplex;
    unknownMode.duplexMode = 8;

    const Lines upToWindow = {"reserve 2", "media 0 length 5", "read 00A0 length 5", "window length 96"};
    Lines upToDuplex = upToWindow;
    // Duplex jobs go one command further than the window before their mode and layout are checked,
    // so the layout failures with a rear side expect this longer list.
    upToDuplex.push_back("read 00B2 length 7");
    const Case cases[] = {
        {"lock held elsewhere", JobSpec{}, [&other](StartDevice& d) { other = d.io->IoLockStart(); },
         TL_ERR_LOCK_TIMEOUT, {}, false},
        {"reserve", JobSpec{}, fault(0xE6), TL_ERR_SKEW, {"reserve 2"}, true},
        {"NVM read", nvm, fault(0xA8, 0x0069), TL_ERR_SKEW, {"reserve 2", "read 0069 length 5"}, true},
        {"media check", JobSpec{}, fault(0xE8), TL_ERR_SKEW, {"reserve 2", "media 0 length 5"}, true},
        {"job status", JobSpec{}, fault(0xA8, 0x00A0), TL_ERR_SKEW, {"reserve 2", "media 0 length 5", "read 00A0 length 5"},
         true},
        {"window", JobSpec{}, fault(0xE4), TL_ERR_SKEW, upToWindow, true},
        {"caller lines of no bytes", JobSpec{}, caller([](ScanParameter& p) { p.BytesPerLine = 0; }), TL_ERR_INVALID,
         {"reserve 2", "media 0 length 5", "read 00A0 length 5"}, true},
        {"device lines of no bytes", JobSpec{}, caller([](ScanParameter& p) { p.PixelNum = 0; }), TL_ERR_INVALID,
         {"reserve 2", "media 0 length 5", "read 00A0 length 5"}, true},
        {"hardware process", JobSpec{},
         [&fault](StartDevice& d) {
             // The hardware process block is sent only when this flag is set; without it the fault
             // on type 0098 would not be met and Start would succeed.
             d.scanner->blHWProcessSet = true;
             fault(0xAA, 0x0098)(d);
         },
         TL_ERR_SKEW, [&] { Lines l = upToWindow; l.push_back("send 0098 length 68"); return l; }(), true},
        {"duplex information", duplex, fault(0xA8, 0x00B2), TL_ERR_SKEW, upToDuplex, true},
        {"duplex mode above 7", unknownMode, {}, TL_ERR_DEVICE, upToDuplex, true},
        {"interleaved block of 0 lines", noLines, [](StartDevice& d) { d.scanner->blockValid = true; }, TL_ERR_DEVICE,
         upToDuplex, true},
        {"interleaved without a valid block", interleaved, {}, TL_ERR_DEVICE, upToDuplex, true},
        {"block pair above 16 MiB", bigPair, [](StartDevice& d) { d.scanner->blockValid = true; }, TL_ERR_DEVICE,
         upToDuplex, true},
        {"page-alternate in pair mode", pair, {}, TL_ERR_INVALID, upToDuplex, true},
        {"JPEG side by side", jpegDuplex, {}, TL_ERR_INVALID, upToDuplex, true},
        {"JPEG in continuous feed duplex", jpegContinuous, {}, TL_ERR_INVALID, upToDuplex, true},
        {"mode 4 in continuous feed", continuousMode4, {}, TL_ERR_INVALID, upToDuplex, true},
        {"a plan that needs JPEG threads", reEncode, {}, TL_ERR_INVALID, upToWindow, true},
        {"IR/UV with a rear side has no layout", iruvRear, {}, TL_ERR_INVALID, upToDuplex, true},
        {"pipe on a full disk", JobSpec{},
         [](StartDevice&) {
             SetJobPipeLimitsHook([](PipeLimits& l) {
                 // With one byte of memory available the pipe turns to a temporary file, and that
                 // file cannot grow. Both settings are needed to reach the failure.
                 l.availableMemory = 1;
                 l.createTempFile = FullDiskFile;
             });
         },
         TL_ERR_NO_MEMORY, upToWindow, true},
        {"device reader does not start", JobSpec{}, [](StartDevice&) { OsThreadFailStart(1); }, TL_ERR_SYSTEM,
         upToWindow, true},
        {"device reader does not start after the image processing",
         [] {
             JobSpec s;
             // Lines of 68 bytes need image processing, whose thread starts first. The device
             // reader is then the second thread, which is why the case fails start number 2, and
             // the undo has a running thread to end.
             s.bytesPerLine = 68;
             return s;
         }(),
         [](StartDevice&) { OsThreadFailStart(2); }, TL_ERR_SYSTEM, upToWindow, true},
    };
    for (const Case& c : cases) {
        // A thread that does not end would make Stop wait; the limit of 60 seconds applies to each
        // case and carries its name.
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        StartDevice d(c.spec);
        // Cases given as {} hold an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.setup)
            c.setup(d);
        EXPECT_EQ(d.Start(), 0) << c.what;
        EXPECT_EQ(d.status, c.code) << c.what;
        EXPECT_EQ(d.ctx.lLastIoError.load(), c.code) << c.what;
        EXPECT_FALSE(d.ctx.blTransferRunning) << c.what;
        EXPECT_FALSE(d.ctx.blJobActive) << c.what;
        // Sense entries are dropped because they are not among the expected commands; the table
        // lists only the steps of the job itself.
        EXPECT_EQ(Without(d.Commands(), "sense"), c.commands) << c.what;
        d.sim->clearTranscript();
        ASSERT_TRUE(d.Stop(true)) << c.what;
        // Where the lock was not obtained, nothing was reserved, so the undo must send nothing.
        // Releasing there would touch a unit that this job does not own.
        EXPECT_EQ(Without(d.Commands(), "sense"), c.locked ? Lines{"release 2"} : Lines{}) << c.what;
        // The lock, the pipe limits and the thread failure live outside the StartDevice of the
        // case. They are put back before the final check and the next case, or one failure would
        // carry over into the following ones. Releasing also runs for cases that took no lock.
        other.Release();
        SetJobPipeLimitsHook({});
        OsThreadFailStart(0);
        d.ExpectNothingLeft(c.what);
    }
}

}  // namespace
}  // namespace starttest
