// Tests of DeIRUVThread between real pipes: normal and IR + UV segments written by hand in, the one
// output stream of normal, IR and UV images checked byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lld/device/Log.h"
#include "lld/engine/DeIRUVThread.h"
#include "lld/engine/Pipe.h"
#include "platform/registry/Registry.h"
#include "test_worker_streams.h"
#include "tests/lld/device/TestSupport.h"

namespace {

using namespace workertest;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 0x100000;

void PutLe16(Bytes& out, uint16_t value)
{
    // The low byte goes first, so 0x0102 is stored as 02 01.
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Image information: Width at 0, Height at 4, ImageSize at 8, JPEGDRI (16 bits) at 12,
// BytesPerLine at 14, ScanMode at 18, then 64 + 64 table bytes.
Bytes Info(uint32_t width, uint32_t height, uint32_t imageSize, uint32_t bytesPerLine, uint32_t scanMode)
{
    // The fields take 4 + 4 + 4 + 2 + 4 + 4 = 22 bytes and the tables 128, which gives the 150
    // bytes that the callers announce in Typed(6, 150). A field added here must change that number
    // too.
    Bytes out;
    PutLe32(out, width);
    PutLe32(out, height);
    PutLe32(out, imageSize);
    // The value is the same in the input and in the expected packets, so a rewrite of ImageSize or
    // BytesPerLine that spilled into bytes 12 and 13 would fail the comparison.
    PutLe16(out, 0x0102);
    PutLe32(out, bytesPerLine);
    PutLe32(out, scanMode);
    // The table bytes run from 0x40 to 0xBF without a repeat, so a shifted or overwritten table
    // byte shows.
    for (int i = 0; i < 128; ++i)
        out.push_back(static_cast<uint8_t>(0x40 + i));
    return out;
}

// The pipes and the job that ties them together. The job keeps the addresses of the pipes in this
// same object, so a Fixture must stay where it is and outlive the WorkerRun; the tests declare it
// first for that reason.
struct Fixture {
    // holderLimits reaches just the two held pipes, so a test can starve them of memory while
    // input and normal output keep their 32 MiB. The size arguments of 1 give the held pipes the
    // smallest ring, two blocks of 2 MiB.
    explicit Fixture(uint32_t scanMode, PipeLimits holderLimits = Memory())
        : input(Memory(), 32 * kMiB, 32 * kMiB),
          normal(Memory(), 32 * kMiB, 32 * kMiB),
          ir(holderLimits, 1, 1),
          uv(holderLimits, 1, 1)
    {
        job.pInput = &input;
        job.pNormalOutput = &normal;
        job.pIROutput = &ir;
        job.pUVOutput = &uv;
        job.dwScanMode = scanMode;
        // The serial number becomes the prefix of the dump file names, as in
        // SN1-DeIRUVRaw001_Normal.raw.
        job.serialNumber = "SN1";
    }
    Pipe input;
    Pipe normal;
    Pipe ir;
    Pipe uv;
    DeIRUVJob job;
};

// Works on a copy of the header and sets its feeder status. The tests use it for the segment end
// that closes the IR image, which carries 1 there, while the end after the UV image keeps the
// status of the input packet.
Head Ended(Head h, uint8_t adf)
{
    h.adf = adf;
    return h;
}

// Segment s (1 to 3): three pixels of the capture, image information for a 9-byte image, the page end
// and the segment end (the job's end after segment `last`).
const Bytes& SegmentPixels(int s)
{
    // Entry 0 is empty so that segments count from 1. In a pixel such as E0 21 A1, byte 0 belongs
    // to neither plane and turns up just in segments that pass unsplit; byte 1 is the IR sample
    // and byte 2 the UV sample.
    static const Bytes pixels[] = {
        {},
        {0xE0, 0x11, 0x91, 0xE1, 0x12, 0x92, 0xE2, 0x13, 0x93},
        {0xE0, 0x21, 0xA1, 0xE1, 0x22, 0xA2, 0xE2, 0x23, 0xA3},
        {0xE0, 0x31, 0xB1, 0xE1, 0x32, 0xB2, 0xE2, 0x33, 0xB3},
    };
    // The index is not checked, so s must stay within 0 to 3. The array is static, so the returned
    // reference stays valid after the call.
    return pixels[s];
}
// Byte 1 of each pixel in SegmentPixels, and kUV holds byte 2: segment 2 starts E0 21 A1, so 0x21
// opens kIR[2] and 0xA1 opens kUV[2]. The three tables have to change together.
const Bytes kIR[] = {{}, {0x11, 0x12, 0x13}, {0x21, 0x22, 0x23}, {0x31, 0x32, 0x33}};
const Bytes kUV[] = {{}, {0x91, 0x92, 0x93}, {0xA1, 0xA2, 0xA3}, {0xB1, 0xB2, 0xB3}};

void AppendSegment(Bytes& stream, int s, bool finished)
{
    Append(stream, Data(9, 9, 1), SegmentPixels(s));
    // Three pixels in one line at 3 bytes a pixel give 9 for both ImageSize and BytesPerLine.
    Append(stream, Typed(6, 150), Info(3, 1, 9, 9, 128));
    Append(stream, Typed(3));
    // This follows the page end directly, which is what lets the thread treat it as the end of a
    // segment and switch state.
    Append(stream, Typed(4, 0, finished));
}

// A normal segment comes out as the same four packets that AppendSegment wrote, with sizes and
// scan mode untouched.
void ExpectNormalSegment(std::vector<Packet>& out, int s, bool finished)
{
    out.push_back({Data(9, 9, 1), SegmentPixels(s)});
    out.push_back({Typed(6, 150), Info(3, 1, 9, 9, 128)});
    out.push_back({Typed(3), {}});
    out.push_back({Typed(4, 0, finished), {}});
}

// One input segment of four packets becomes eight: the whole IR image, then the whole UV image,
// each with its own information, page end and segment end.
void ExpectIRUVSegment(std::vector<Packet>& out, int s, bool finished)
{
    out.push_back({Data(3, 3, 1), kIR[s]});
    // ImageSize and BytesPerLine drop from 9 to 3 since one byte of three remains per pixel. The
    // scan mode changes from 128 to 1024 for IR and 2048 for UV; width, height and tables stay.
    out.push_back({Typed(6, 150), Info(3, 1, 3, 3, 1024)});
    out.push_back({Typed(3), {}});
    // The IR image's end does not carry the finished flag even in the last segment. The flag waits
    // for the UV image's end, otherwise a reader would stop with the UV image still to come.
    out.push_back({Ended(Typed(4), 1), {}});
    out.push_back({Data(3, 3, 1), kUV[s]});
    out.push_back({Typed(6, 150), Info(3, 1, 3, 3, 2048)});
    out.push_back({Typed(3), {}});
    out.push_back({Typed(4, 0, finished), {}});
}

struct ModeCase {
    const char* name;
    uint32_t scanMode;
    // Indexed by s - 1, since segments count from 1: true where the segment is to be split.
    bool iruv[3];  // per segment
};

// Alternating jobs start with a normal segment, so segment 2 is the split one. The last row has 6
// below a non-zero top byte and expects the same as plain 6, so comparing the whole value with 6
// would fail it.
const ModeCase kModeCases[] = {
    {"IR and UV capture: segments alternate normal and IR + UV", 0x0A000004, {false, true, false}},
    {"IR capture of gray: segments alternate", 0x08000002, {false, true, false}},
    {"image type 6: every segment is IR + UV", 6, {true, true, true}},
    {"image type 7: every segment is IR + UV", 7, {true, true, true}},
    {"image type 6 with a transfer form in the top byte: every segment is IR + UV", 0x09000006, {true, true, true}},
};

TEST(DeIRUVThread, SegmentsPassOrSplitByImageTypeAndIRThenUVFollowInTheNormalOutput)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread modes");
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.scanMode);
        Bytes stream;
        std::vector<Packet> expected;
        for (int s = 1; s <= 3; ++s) {
            AppendSegment(stream, s, s == 3);
            // The stream is written by hand, so the page count has to be raised by hand, once per
            // segment. The thread takes it down again, which is checked below as 0.
            f.input.IncreasePageCount();
            if (c.iruv[s - 1])
                ExpectIRUVSegment(expected, s, s == 3);
            else
                ExpectNormalSegment(expected, s, s == 3);
        }
        Feed(f.input, stream);
        WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
        ASSERT_TRUE(run.Ends());
        EXPECT_EQ(Packets(Drain(f.normal)), expected);
        // Both held pipes must be empty at the end, because their images were moved into the
        // normal output.
        EXPECT_EQ(f.ir.GetData(), 0u);
        EXPECT_EQ(f.uv.GetData(), 0u);
        // Adds the flags as 0 or 1. An alternating row gives 1, so the normal pipe counts 2 pages
        // and the held pipes 1 each; a row that splits everything gives 3, so the normal pipe
        // counts 0 although the IR and UV bytes went through it.
        const uint32_t iruvSegments = c.iruv[0] + c.iruv[1] + c.iruv[2];
        EXPECT_EQ(f.input.GetPageCount(), 0u);
        EXPECT_EQ(f.normal.GetPageCount(), 3 - iruvSegments);
        EXPECT_EQ(f.ir.GetPageCount(), iruvSegments);
        EXPECT_EQ(f.uv.GetPageCount(), iruvSegments);
    }
}

TEST(DeIRUVThread, SplitTakesByte1ToIRAndByte2ToUVAndDividesSizesByThree)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread split");
    Fixture f(6);
    Bytes stream;
    Head first = Data(10, 7);
    // Feeder status and message get unusual values here to show that both reach the header of
    // either plane.
    first.adf = 1;
    first.message = -3101;
    // Ten bytes: three pixels and one byte of none; seven effective bytes: two pixels.
    Append(stream, first, {0x00, 0x11, 0x21, 0x01, 0x12, 0x22, 0x02, 0x13, 0x23, 0xEE});
    Append(stream, Data(6, 6, 1), {0x03, 0x14, 0x24, 0x04, 0x15, 0x25});
    // Image information too short to rewrite passes as it is.
    Append(stream, Typed(6, 4), {1, 2, 3, 4});
    // A packet type that the split does not concern is expected in both images, byte for byte.
    Append(stream, Typed(7), Bytes(92, 0x5A));
    Append(stream, Typed(3));
    Append(stream, Typed(4, 0, 1));
    Feed(f.input, stream);
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    // Size and effective size are divided separately and rounded down: 10 / 3 = 3 and 7 / 3 = 2.
    // The payload keeps three bytes, as it follows the size and not the effective size.
    Head firstPlane = Data(3, 2);
    firstPlane.adf = 1;
    firstPlane.message = -3101;
    const std::vector<Packet> expected = {
        {firstPlane, {0x11, 0x12, 0x13}},       {Data(2, 2, 1), {0x14, 0x15}}, {Typed(6, 4), {1, 2, 3, 4}},
        {Typed(7), Bytes(92, 0x5A)},            {Typed(3), {}},                {Ended(Typed(4), 1), {}},
        {firstPlane, {0x21, 0x22, 0x23}},       {Data(2, 2, 1), {0x24, 0x25}}, {Typed(6, 4), {1, 2, 3, 4}},
        {Typed(7), Bytes(92, 0x5A)},            {Typed(3), {}},                {Typed(4, 0, 1), {}},
    };
    EXPECT_EQ(Packets(Drain(f.normal)), expected);
}

TEST(DeIRUVThread, OnlyAnEndOfJobRightAfterAnEndOfPageEndsASegment)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread segment end");
    Fixture f(0x0A000004);
    Bytes stream;
    // A cancelled wait ends the job's segment without a page end: the state stays normal.
    Append(stream, Data(3, 3, 1), {1, 2, 3});
    // No page end comes before this packet. If it did switch the state, the next data {4, 5, 6}
    // would be split into IR {5} and UV {6}.
    Append(stream, Typed(4));
    Append(stream, Data(3, 3, 1), {4, 5, 6});
    Append(stream, Typed(3));
    Append(stream, Typed(4, 0, 1));
    // One page is counted, since the stream holds a single page end.
    f.input.IncreasePageCount();
    Feed(f.input, stream);
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    const std::vector<Packet> expected = {
        {Data(3, 3, 1), {1, 2, 3}}, {Typed(4), {}}, {Data(3, 3, 1), {4, 5, 6}}, {Typed(3), {}}, {Typed(4, 0, 1), {}},
    };
    EXPECT_EQ(Packets(Drain(f.normal)), expected);
    EXPECT_EQ(f.input.GetPageCount(), 0u);
    EXPECT_EQ(f.normal.GetPageCount(), 1u);
}

TEST(DeIRUVThread, AfterACancelledSegmentDataIsDroppedButOtherPacketsPass)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread cancel");
    Fixture f(0x0A000004);
    // Cancel is reported from the first read on, yet the first segment's data still passes: the
    // answer takes effect once a segment has ended.
    f.job.readCancel = [] { return true; };
    Bytes stream;
    AppendSegment(stream, 1, false);
    AppendSegment(stream, 2, true);
    Feed(f.input, stream);
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    std::vector<Packet> expected;
    ExpectNormalSegment(expected, 1, false);
    // Dropping data does not stop the alternation. Segment 2 is still handled as IR + UV, and its
    // image information is rewritten for both planes.
    ExpectIRUVSegment(expected, 2, true);
    // The IR + UV segment's data packets were dropped.
    expected.erase(expected.begin() + 8);
    // Index 4 is the IR data and index 8 the UV data, after four normal packets. The higher index
    // is erased first, as erasing 4 would move the UV data to 7.
    expected.erase(expected.begin() + 4);
    EXPECT_EQ(Packets(Drain(f.normal)), expected);
}

// An IR + UV segment of `packets` data packets of `size` capture bytes each; pixel i of the segment
// has IR byte i * 5 and UV byte i * 3 (mod 256).
Bytes LargeSegment(uint32_t packets, uint32_t size)
{
    Bytes stream;
    Bytes payload(size);
    // The pixel number runs on across packets, so the planes can be checked as one sequence.
    uint64_t pixel = 0;
    for (uint32_t p = 0; p < packets; ++p) {
        // Writes three bytes a step, so size must be a multiple of 3; with 4, the second step
        // would write past the payload.
        for (uint32_t i = 0; i < size; i += 3, ++pixel) {
            payload[i] = 0xEE;
            payload[i + 1] = static_cast<uint8_t>(pixel * 5);
            payload[i + 2] = static_cast<uint8_t>(pixel * 3);
        }
        Append(stream, Data(size, size, p + 1 == packets), payload);
    }
    Append(stream, Typed(3));
    Append(stream, Typed(4, 0, 1));
    return stream;
}

// Recomputes the pattern of LargeSegment for one plane, factor 5 for IR and 3 for UV, counting
// from pixel 0 at packet `from`. Products wrap at 256: IR pixel 52 gives 260, stored as 4. The
// range is not checked, so callers assert the packet count first.
bool PlaneInOrder(const std::vector<Packet>& packets, size_t from, size_t count, uint8_t factor)
{
    uint64_t pixel = 0;
    for (size_t k = from; k < from + count; ++k)
        for (uint8_t byte : packets[k].payload)
            if (byte != static_cast<uint8_t>(pixel++ * factor))
                return false;
    return true;
}

TEST(DeIRUVThread, HeldImagesGrowPastTheirMaximumSinceOnlyTheThreadReadsThem)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread growth");
    // 3 MiB of capture bytes leave 1 MiB for each plane.
    constexpr uint32_t kPacket = 3 * 0x100000;
    constexpr uint32_t kPackets = 6;  // 6 MiB per plane against rings of 4 MiB
    Fixture f(6);
    // The 18 MiB of input and the 12 MiB of output both fit their 32 MiB pipes, so neither needs a
    // partner thread and just the held pipes come under pressure.
    Feed(f.input, LargeSegment(kPackets, kPacket));
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    // The held images are read back by the same thread that writes them. Waiting for free space
    // would therefore last forever, and the ring must exceed its maximum instead.
    EXPECT_GT(f.ir.GetTotalBufferSize(), f.ir.GetMaximumAllocateSize());
    EXPECT_GT(f.uv.GetTotalBufferSize(), f.uv.GetMaximumAllocateSize());
    const auto packets = Packets(Drain(f.normal));
    // Each image has 6 data packets, a page end and a segment end, so 16 in all, and the UV image
    // starts at index 8.
    ASSERT_EQ(packets.size(), 2 * (kPackets + 2));
    for (size_t k = 0; k < kPackets; ++k) {
        EXPECT_EQ(packets[k].head, Data(kPacket / 3, kPacket / 3, k + 1 == kPackets));
        EXPECT_EQ(packets[kPackets + 2 + k].head, Data(kPacket / 3, kPacket / 3, k + 1 == kPackets));
    }
    EXPECT_TRUE(PlaneInOrder(packets, 0, kPackets, 5));
    EXPECT_TRUE(PlaneInOrder(packets, kPackets + 2, kPackets, 3));
    EXPECT_EQ(packets[kPackets + 1].head, Ended(Typed(4), 1));
    EXPECT_EQ(packets.back().head, Typed(4, 0, 1));
}

TEST(DeIRUVThread, FailedGrowthEndsTheHeldImageWithNoMemoryAndTheJobStillEnds)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread growth failure");
    // 5 MiB of memory in all: the held rings of two 2 MiB blocks cannot gain a third.
    Fixture f(6, Memory(5 * kMiB, 1));
    // The failure under test comes from the memory limit, so the pipe must have started in memory
    // and not on disk.
    ASSERT_FALSE(f.ir.IsDiskMode());
    Feed(f.input, LargeSegment(5, 3 * 0x100000));
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    const auto packets = Packets(Drain(f.normal));
    // Three packets of 1 MiB fit a 4 MiB ring with their headers, the fourth does not.
    ASSERT_EQ(packets.size(), 10u);
    for (size_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "IR" : "UV");
        const size_t at = side * 5;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(packets[at + k].head, Data(0x100000, 0x100000));
        EXPECT_EQ(packets[at + 3].head.type, 0);
        EXPECT_EQ(packets[at + 3].head.size, 0u);
        // The failure arrives as an empty data packet with the no-memory status, placed after the
        // data that did fit.
        EXPECT_EQ(packets[at + 3].head.status, -2006);
        // The segment ends still come through, with finished on the second one, so a reader of the
        // output sees the job end.
        EXPECT_EQ(packets[at + 4].head, side == 0 ? Ended(Typed(4), 1) : Typed(4, 0, 1));
    }
    EXPECT_TRUE(PlaneInOrder(packets, 0, 3, 5));
    EXPECT_TRUE(PlaneInOrder(packets, 5, 3, 3));
}

TEST(DeIRUVThread, AnAbortedPipeEndsTheThreadAndNothingIsForwarded)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread abort");
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which == 0 ? "input aborted with packets in it"
                     : which == 1 ? "input aborted while the thread waits for a header"
                                  : "normal output aborted before the held images move");
        Fixture f(6);
        Bytes stream;
        AppendSegment(stream, 1, true);
        // Case 1 leaves the input empty so that the thread blocks on its first header.
        if (which != 1)
            Feed(f.input, stream);
        // Aborting before the thread starts makes this case independent of timing: the packets are
        // there but must not be forwarded.
        if (which == 0)
            f.input.Abort();
        if (which == 2)
            f.normal.Abort();
        WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
        if (which == 1) {
            // Shows that the thread is really waiting before the abort; without this check the
            // case could pass for a thread that had ended by itself.
            EXPECT_FALSE(run.EndsWithin(50));
            f.input.Abort();
        }
        ASSERT_TRUE(run.Ends());
        EXPECT_EQ(f.normal.GetData(), 0u);
    }
}

// The raw dumps of each image in the save folder at debug level 3.
class DeIRUVDumps : public ::testing::Test {
protected:
    // The registry values have to be in place before InitDebugLog, and the level check proves that
    // they were picked up. With a lower level the dump checks would fail for a reason unrelated to
    // the thread.
    void SetUp() override
    {
        SetCpuClockCalibrationIntervalMs(1);
        std::filesystem::create_directories(Folder());
        const char* key = "Software\\QuorData\\TWAIN";
        ASSERT_TRUE(platform::registry::SetString(platform::registry::Hive::LocalMachine, key, "SAVEPATH", "C:\\Logs"));
        ASSERT_TRUE(platform::registry::SetDword(platform::registry::Hive::LocalMachine, key, "DRIVERLEVEL", 3));
        InitDebugLog();
        ASSERT_EQ(GetDebugLevel(), 3u);
    }
    // GoogleTest runs this even when SetUp failed. The log is shut down here, before root_ is
    // destroyed along with the fixture.
    void TearDown() override
    {
        TermDebugLog();
        LogReleaseState();
    }
    // The driver path C:\Logs lands under the temporary root as C/Logs. The slash at the end lets
    // callers append a bare file name.
    std::string Folder() const { return root_.Path() + "/C/Logs/"; }
    Bytes Dump(const char* name) const
    {
        const std::string text = test_support::ReadAll(Folder() + name);
        return Bytes(text.begin(), text.end());
    }

    test_support::TempRoot root_;
};

TEST_F(DeIRUVDumps, EachImageDumpsItsEffectiveBytesUnderItsNumber)
{
    test_support::Watchdog watchdog(60s, "DeIRUVThread dumps");
    // Left from an earlier job: image 2's files are deleted when image 2 starts.
    for (const char* stale : {"SN1-DeIRUVRaw002_IR.raw", "SN1-DeIRUVRaw002_Normal.raw"})
        std::ofstream(Folder() + stale) << "stale";
    Fixture f(0x0A000004);
    Bytes stream;
    // Size 4 with 3 effective bytes: the 0xEE must be missing from the dump.
    Append(stream, Data(4, 3, 1), {1, 2, 3, 0xEE});
    Append(stream, Typed(3));
    Append(stream, Typed(4));
    // 6 effective bytes of 9 are two pixels, so each plane dumps two bytes although its packet
    // holds three.
    Append(stream, Data(9, 6, 1), SegmentPixels(1));
    Append(stream, Typed(3));
    Append(stream, Typed(4, 0, 1));
    Feed(f.input, stream);
    WorkerRun run(DeIRUVThread, &f.job, {&f.input, &f.normal, &f.ir, &f.uv});
    ASSERT_TRUE(run.Ends());
    EXPECT_EQ(Dump("SN1-DeIRUVRaw001_Normal.raw"), (Bytes{1, 2, 3}));
    EXPECT_EQ(Dump("SN1-DeIRUVRaw002_IR.raw"), (Bytes{0x11, 0x12}));
    EXPECT_EQ(Dump("SN1-DeIRUVRaw002_UV.raw"), (Bytes{0x91, 0x92}));
    // Image 2 is IR + UV and writes no normal dump, so this file can be gone just because the
    // stale one was deleted. IR and UV share number 002, as they come from one segment.
    EXPECT_FALSE(std::filesystem::exists(Folder() + "SN1-DeIRUVRaw002_Normal.raw"));
    EXPECT_FALSE(std::filesystem::exists(Folder() + "SN1-DeIRUVRaw001_IR.raw"));
}

}  // namespace
