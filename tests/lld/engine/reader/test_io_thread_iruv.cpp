// IR and UV capture jobs through the job start, the device reader and the IR/UV separator on the
// software scanner: the page reader's pipe carries each sheet's normal image, then its IR image, then
// its UV image, split from the device's 3-byte pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "lld/engine/JobStop.h"
#include "lld/engine/StartJob.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderEnded;
using readertest::Packet;
using readertest::ReaderJob;
using readertest::Shape;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPixels = 64;
constexpr uint32_t kLines = 40;

// Byte `which` (1: IR, 2: UV) of each 3-byte pixel of the sheet's capture.
Bytes Plane(uint32_t sheet, unsigned which)
{
    const Bytes capture = scansim::patternImage(sheet, scansim::Side::Front, kLines, 3 * kPixels);
    Bytes plane;
    for (size_t i = which; i < capture.size(); i += 3)
        plane.push_back(capture[i]);
    return plane;
}

// The packets of the stream split at each end-of-job packet (the segments the caller reads one
// after another).
std::vector<std::vector<Packet>> Segments(const std::vector<Packet>& packets)
{
    std::vector<std::vector<Packet>> segments(1);
    for (const Packet& p : packets) {
        segments.back().push_back(p);
        if (p.header.ImagePacketType == kPacketEndOfJob)
            segments.emplace_back();
    }
    segments.pop_back();
    return segments;
}

std::optional<ImagePacketImageInfo> Info(const std::vector<Packet>& segment)
{
    for (const Packet& p : segment)
        if (p.header.ImagePacketType == kPacketImageInformation && p.payload.size() >= sizeof(ImagePacketImageInfo)) {
            ImagePacketImageInfo info;
            std::memcpy(&info, p.payload.data(), sizeof info);
            return info;
        }
    return std::nullopt;
}

struct IRUVCase {
    const char* what;
    uint32_t scanMode;
    uint8_t bitsPerPixel;
    bool normalImage;  // the device sends a normal image before the capture of each sheet
    std::vector<uint32_t> colorCodes;  // of the windows the job sends: the start's, then one a later page
};

// The colour codes (bytes 39-42, big-endian) of the set-window descriptors the host sent.
std::vector<uint32_t> WindowColorCodes(const std::vector<scansim::TranscriptRecord>& transcript)
{
    std::vector<uint32_t> codes;
    for (const scansim::TranscriptRecord& r : transcript) {
        const std::vector<uint8_t>& b = r.bytes;
        if (r.direction != scansim::Direction::Out || r.kind != scansim::PipeKind::Bulk || b.size() != 96 || b[2] != 2 ||
            b[3] != 0 || b[4] != 96)
            continue;
        codes.push_back(uint32_t{b[39]} << 24 | uint32_t{b[40]} << 16 | uint32_t{b[41]} << 8 | b[42]);
    }
    return codes;
}

// One job of two sheets through the job start; the page reader's pipe read as the reader writes it.
TEST(IOThreadIRUV, EachSheetGivesNormalThenIRThenUV)
{
    const IRUVCase cases[] = {
        {"IR capture behind a gray image", 0x08000002, 8, true, {0x01000010, 0x02000400, 0x03000010, 0x02000400}},
        {"UV capture behind a gray image", 0x09000002, 8, true, {0x02000010, 0x02000400, 0x03000010, 0x02000400}},
        {"IR and UV capture behind a gray image", 0x0A000002, 8, true, {0x03000010, 0x02000400, 0x03000010, 0x02000400}},
        {"IR and UV capture behind a colour image", 0x0A000004, 24, true, {0x03000080, 0x02000400, 0x03000080, 0x02000400}},
        {"image type IR: every page is a capture", 0x08000006, 8, false, {0x01000400, 0x02000400}},
        {"image type UV: every page is a capture", 0x09000007, 8, false, {0x02000800, 0x02000400}},
    };
    for (const IRUVCase& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        SetJobJoinTimeoutMs(10000);
        JobSpec spec;
        spec.scanMode = c.scanMode;
        spec.bitsPerPixel = c.bitsPerPixel;
        spec.capabilities = {42, 63};  // 63: the window asks for the capture in its colour code
        ReaderJob job(spec);
        job.sim->queueSheet(readertest::SimplexSheet(1));
        job.sim->queueSheet(readertest::SimplexSheet(2));
        int32_t status = TL_OK;
        ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
        EXPECT_EQ(job.ctx.dwThreadPlan, 16u);
        ASSERT_NE(job.ctx.pFrontReadPipe, nullptr);
        const auto packets = job.Packets(*job.ctx.pFrontReadPipe, nullptr, true);
        ASSERT_TRUE(ReaderEnded(job.ctx));
        ASSERT_TRUE(StopJobThreads(job.ctx, false));
        const auto segments = Segments(packets);
        SCOPED_TRACE(Shape(packets));
        EXPECT_EQ(WindowColorCodes(job.sim->transcript()), c.colorCodes);
        const size_t perSheet = c.normalImage ? 3 : 2;
        ASSERT_EQ(segments.size(), 2 * perSheet);
        const uint32_t normalLine = c.bitsPerPixel * kPixels / 8;
        for (uint32_t sheet = 1; sheet <= 2; ++sheet) {
            SCOPED_TRACE(sheet);
            const size_t first = perSheet * (sheet - 1);
            const auto& ir = segments[first + perSheet - 2];
            const auto& uv = segments[first + perSheet - 1];
            std::vector<const std::vector<Packet>*> images = {&ir, &uv};
            if (c.normalImage) {
                const auto& normal = segments[first];
                images.push_back(&normal);
                EXPECT_EQ(readertest::DataBytes(normal), scansim::patternImage(sheet, scansim::Side::Front, kLines, normalLine));
                const auto normalInfo = Info(normal);
                ASSERT_TRUE(normalInfo);
                EXPECT_EQ(uint32_t{normalInfo->BytesPerLine}, normalLine);
                EXPECT_EQ(normal.back().header.blJobFinished, 0);
            }
            EXPECT_EQ(readertest::DataBytes(ir), Plane(sheet, 1));
            EXPECT_EQ(readertest::DataBytes(uv), Plane(sheet, 2));
            // Each image ends with its information and an end of page; the IR image's end of job is
            // the separator's copy, which never finishes the job.
            for (const auto* segment : images) {
                const std::string shape = Shape(*segment);
                ASSERT_GE(shape.size(), 3u);
                EXPECT_EQ(shape.substr(shape.size() - 3, 2), "I3") << shape;
                EXPECT_EQ(shape.find('S'), std::string::npos) << shape;
            }
            EXPECT_EQ(ir.back().header.blJobFinished, 0);
            EXPECT_EQ(ir.back().header.bADFStatus, 1);
            EXPECT_EQ(uv.back().header.blJobFinished, sheet == 2 ? 1 : 0);
            const auto irInfo = Info(ir);
            const auto uvInfo = Info(uv);
            ASSERT_TRUE(irInfo && uvInfo);
            EXPECT_EQ(uint32_t{irInfo->ScanMode}, 1024u);
            EXPECT_EQ(uint32_t{uvInfo->ScanMode}, 2048u);
            EXPECT_EQ(uint32_t{irInfo->BytesPerLine}, kPixels);
            EXPECT_EQ(uint32_t{uvInfo->BytesPerLine}, kPixels);
            EXPECT_EQ(uint32_t{irInfo->ImageSize}, kPixels * kLines);
            EXPECT_EQ(uint32_t{uvInfo->ImageSize}, kPixels * kLines);
        }
        EXPECT_TRUE(UndoJobStart(job.ctx));
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
    }
}

// With a front plan (each line padded to the caller's longer line) the normal image runs through image
// processing after the separator; the IR and UV images, which have no plan, pass unchanged.
TEST(IOThreadIRUV, FrontPlanProcessesTheNormalImageOnly)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "IR/UV with a front plan");
    SetJobJoinTimeoutMs(10000);
    JobSpec spec;
    spec.scanMode = 0x0A000002;
    spec.capabilities = {42, 63};
    ReaderJob job(spec);
    constexpr uint32_t kCallerLine = kPixels + 4;
    ScanParameter caller = job.scanner_->APScanParameter();
    caller.BytesPerLine = kCallerLine;
    job.scanner_->SetAPScanParameter(caller);
    job.sim->queueSheet(readertest::SimplexSheet(1));
    int32_t status = TL_OK;
    ASSERT_EQ(StartJob(job.ctx, &status), 1) << status;
    EXPECT_EQ(job.ctx.dwThreadPlan, 17u);
    ASSERT_NE(job.ctx.pFrontReadPipe, nullptr);
    const auto packets = job.Packets(*job.ctx.pFrontReadPipe, nullptr, true);
    ASSERT_TRUE(ReaderEnded(job.ctx));
    ASSERT_TRUE(StopJobThreads(job.ctx, false));
    const auto segments = Segments(packets);
    SCOPED_TRACE(Shape(packets));
    ASSERT_EQ(segments.size(), 3u);
    const Bytes device = scansim::patternImage(1, scansim::Side::Front, kLines, kPixels);
    Bytes padded;
    for (uint32_t line = 0; line < kLines; ++line) {
        padded.insert(padded.end(), device.begin() + line * kPixels, device.begin() + (line + 1) * kPixels);
        padded.insert(padded.end(), kCallerLine - kPixels, 0);
    }
    EXPECT_EQ(readertest::DataBytes(segments[0]), padded);
    EXPECT_EQ(readertest::DataBytes(segments[1]), Plane(1, 1));
    EXPECT_EQ(readertest::DataBytes(segments[2]), Plane(1, 2));
    EXPECT_EQ(segments[2].back().header.blJobFinished, 1);
    EXPECT_TRUE(UndoJobStart(job.ctx));
    SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
}

// An end of image inside a simplex page (the device ends one image of the side and goes on with the
// next on the same page): the first image ends with its information and a type-1 packet, the page
// reads on through the next image to the page's end, and the device context notes the end of image.
// The software scanner plays the first image's end as a refused first read (512 zero bytes valid),
// after which it sends the sheet's image whole. The first image's block must not eat into the
// page's remaining bytes beyond what it received, or the next image would be cut short.
TEST(IOThreadIRUV, EndOfImageInsideASimplexPageReadsOnToThePagesEnd)
{
    test_support::Watchdog watchdog(std::chrono::seconds(60), "end of image in a simplex page");
    JobSpec spec;
    spec.lineNum = kLines + 8;  // the page holds both images exactly: 8 lines, then 40
    ReaderJob job(spec);
    scansim::Sheet sheet = readertest::SimplexSheet(1);
    sheet.front.lines = kLines;
    job.sim->queueSheet(sheet);
    scansim::Fault fault;
    fault.opcode = scansim::opcode::kReadData;
    fault.dataType = scansim::datatype::kImage;
    fault.kind = scansim::FaultKind::CheckCondition;
    fault.sense = scansim::sense::endOfImage();
    fault.sense.info = 512;
    job.sim->addFault(fault);
    job.Run();
    const auto packets = job.Front();
    // Image 1: 512 bytes in one block. Image 2: 2560 bytes in blocks of 1024, ended by the device.
    EXPECT_EQ(Shape(packets), "dI1DDdI3J");
    Bytes expected(512, 0);
    const Bytes image = scansim::patternImage(1, scansim::Side::Front, kLines, kPixels);
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(readertest::DataBytes(packets), expected);
    EXPECT_TRUE(job.ctx.blEofSeen.load());
    EXPECT_EQ(job.frontPipe->GetData(), 0u);
}

}  // namespace
