// Tests of ImageProcessThread between real pipes: packets written by hand in, packets checked out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/ImageProcessPipeline.h"
#include "lld/engine/ImageProcessThread.h"
#include "lld/engine/Pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs ImageProcessThread between four in-memory pipes and checks which packets and bytes come
// out. Nearly all tests queue the whole input first, run the thread to its end and then take the
// output in order, so the input must finish with an end-of-job packet whose finished flag is set.
// Otherwise the thread waits for more until RunThread aborts the pipes. With both sides side by
// side, the rear pipe carries bare bytes whose length the front header names; page by page, each
// side has headers of its own. The last test instead starts the thread on empty pipes to abort it
// while it waits.
PipeLimits InMemory()
{
    PipeLimits limits;
    limits.PipeMemoryUsageDivider = 2;
    limits.PipeDiskModeHardLimit = 1ull << 30;
    limits.availableMemory = 1ull << 32;
    return limits;
}

// The size is only what the header announces. Nothing here compares it with the payload given to
// Put, and the MICR test relies on that by announcing 0.
ImagePacket Header(int32_t type, uint32_t size = 0, uint8_t finished = 0, uint8_t last = 0)
{
    ImagePacket h;
    h.ImagePacketType = type;
    h.dwSize = size;
    h.dwEffectiveSize = size;
    h.blJobFinished = finished;
    h.blLastImagePacket = last;
    return h;
}

void Put(Pipe& pipe, const ImagePacket& header, const Bytes& payload = {})
{
    ASSERT_TRUE(pipe.Write(sizeof header, &header));
    // A packet without payload is its header alone, and data() of an empty vector may be null, so
    // nothing is written for it.
    if (!payload.empty()) {
        ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(payload.size()), payload.data()));
    }
}

Bytes InfoPayload()
{
    ImagePacketImageInfo info;
    // Width, Height and ImageSize differ from what the simplex page of three lines must report, so
    // a field left as it was shows up. JPEGDRI and LuminanceTable are set to prove that other
    // fields survive.
    info.Width = 1;
    info.Height = 2;
    info.ImageSize = 3;
    info.JPEGDRI = 7;
    info.LuminanceTable[0] = 0x11;
    Bytes bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    return bytes;
}

struct Packet {
    ImagePacket header;
    Bytes payload;
};

Packet TakePacket(Pipe& pipe)
{
    ImagePacket header;
    EXPECT_TRUE(pipe.Read(sizeof header, &header));
    // The payload length comes from the header, except for MICR data, whose length is fixed
    // whatever dwSize says.
    Packet p{header, Bytes(header.ImagePacketType == kPacketMicrData ? sizeof(ImagePacketMicr) : header.dwSize)};
    if (!p.payload.empty()) {
        EXPECT_TRUE(pipe.Read(static_cast<uint32_t>(p.payload.size()), p.payload.data()));
    }
    return p;
}

// Takes bytes without a header, as the rear pipe carries them side by side; the caller must know
// the size from the front packet.
Bytes TakeBytes(Pipe& pipe, uint32_t size)
{
    Bytes bytes(size);
    if (size != 0) {
        EXPECT_TRUE(pipe.Read(size, bytes.data()));
    }
    return bytes;
}

// Runs the thread to its end; a thread that does not end in time has its pipes aborted and fails.
void RunThread(ImageProcessJob& job, std::initializer_list<Pipe*> pipes)
{
    // The async policy forces a real thread. A deferred task would never report ready, and the
    // wait below would count it as hung.
    auto done = std::async(std::launch::async, [&job] { return ImageProcessThread(&job); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The thread may be blocked in a pipe, so the pipes are aborted before get(), which would
        // otherwise wait forever.
        for (Pipe* pipe : pipes) {
            if (pipe != nullptr)
                pipe->Abort();
        }
        ADD_FAILURE() << "ImageProcessThread did not end";
    }
    done.get();
}

class ImageProcessThreadTest : public ::testing::Test {
protected:
    // The job holds plain pointers to these pipes and pipelines, so they must outlive the thread.
    // Run ensures this by returning only after the thread has ended.
    Pipe inFront{InMemory(), 0, 0};
    Pipe inRear{InMemory(), 0, 0};
    Pipe outFront{InMemory(), 0, 0};
    Pipe outRear{InMemory(), 0, 0};
    ImageProcessPipeline front;
    ImageProcessPipeline rear;
    ImageProcessJob job;

    void SetUp() override
    {
        job.pInputFront = &inFront;
        job.pInputRear = &inRear;
        job.pOutputFront = &outFront;
        job.pOutputRear = &outRear;
        // A line is 3 gray pixels of 8 bits, so 3 bytes, and a payload of 6 bytes is two lines.
        job.dwPixelNum = 3;
        job.dwBytesPerLine = 3;
        job.dwScanMode = 2;
        job.dwBitsPerPixel = 8;
        // Large enough for the data payloads used here. The 150 bytes of image information pass as
        // well, so this size does not limit them.
        job.dwImageBufferSize = 64;
        job.dwTransferBlockSize = 3;
        job.serialNumber = "TEST";
    }

    // Lines of 3 gray pixels mirrored.
    void Mirror(ImageProcessPipeline& pipeline)
    {
        // The record and the plan may be locals because Build copies the parameters.
        StageParamMirror mirror{3, 1};
        const ImageProcessPlanEntry plan[] = {{kStageHorizontalMirror, &mirror}};
        ASSERT_TRUE(pipeline.Build(1, plan));
    }

    // All four pipes are handed over, since a stuck thread may be waiting on any one of them.
    void Run() { RunThread(job, {&inFront, &inRear, &outFront, &outRear}); }
};

TEST(ImageColorCode, CaseTable)
{
    // Each known pair gives a single bit, and several pairs of 1 bit share code 1. Mode 4 with 24
    // bits gives 128, but 0x04000004 with the same depth gives 0: the mode is compared whole, with
    // its high bits.
    struct {
        uint32_t mode, bits, code;
    } cases[] = {
        {0, 1, 1},   {1, 1, 2},    {2, 4, 8},    {2, 8, 16},   {2, 16, 32},   {4, 8, 64},  {4, 24, 128},
        {4, 32, 256}, {4, 48, 512}, {5, 1, 4},    {6, 8, 1024}, {7, 8, 2048}, {3, 1, 1},   {2, 1, 1},
        {8, 8, 0},   {0x04000004u, 24, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImageColorCode(c.mode, c.bits), c.code) << "mode " << c.mode << ", " << c.bits << " bits";
}

TEST_F(ImageProcessThreadTest, SimplexProcessesDataAndRewritesImageInformation)
{
    Mirror(front);
    job.pFrontPipeline = &front;
    Put(inFront, Header(kPacketData, 6), {1, 2, 3, 4, 5, 6});
    Put(inFront, Header(kPacketData, 0));
    Put(inFront, Header(kPacketData, 3, 0, 1), {7, 8, 9});
    // The announced 150 must equal sizeof(ImagePacketImageInfo), or the thread would take the next
    // header from the wrong place.
    Put(inFront, Header(kPacketImageInformation, 150), InfoPayload());
    Put(inFront, Header(kPacketEndOfPage));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    Packet a = TakePacket(outFront);
    // The unary + passes a temporary value: the test macros take their arguments by reference, and
    // a byte field then also prints as a number and not as a character.
    EXPECT_EQ(+a.header.dwSize, 6u);
    EXPECT_EQ(a.payload, (Bytes{3, 2, 1, 6, 5, 4}));
    Packet status = TakePacket(outFront);
    EXPECT_EQ(+status.header.ImagePacketType, kPacketData) << "a data packet without payload passes as it is";
    EXPECT_EQ(+status.header.dwSize, 0u);
    Packet b = TakePacket(outFront);
    EXPECT_EQ(b.payload, (Bytes{9, 8, 7}));
    EXPECT_EQ(+b.header.blLastImagePacket, 1);
    Packet info = TakePacket(outFront);
    ASSERT_EQ(info.payload.size(), sizeof(ImagePacketImageInfo));
    ImagePacketImageInfo rewritten;
    std::memcpy(&rewritten, info.payload.data(), sizeof rewritten);
    EXPECT_EQ(+rewritten.Width, 3u);
    EXPECT_EQ(+rewritten.ImageSize, 9u) << "the bytes output for the page";
    // 9 bytes at 3 bytes per line make 3 lines, counted over both data packets in place of the 2
    // that came in.
    EXPECT_EQ(+rewritten.Height, 3u);
    EXPECT_EQ(+rewritten.BytesPerLine, 3u);
    EXPECT_EQ(+rewritten.ScanMode, 16u) << "gray 8 bits";
    EXPECT_EQ(+rewritten.JPEGDRI, 7) << "fields not rewritten pass";
    EXPECT_EQ(+rewritten.LuminanceTable[0], 0x11);
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage);
    Packet end = TakePacket(outFront);
    EXPECT_EQ(+end.header.ImagePacketType, kPacketEndOfJob);
    EXPECT_EQ(+end.header.blJobFinished, 1);
    EXPECT_EQ(outFront.GetData(), 0u) << "nothing more";
    EXPECT_EQ(outFront.GetPageCount(), 1u) << "one page forwarded";
}

TEST_F(ImageProcessThreadTest, PipelineFailureReportsTheStatusAndDropsTheRestOfTheJob)
{
    Mirror(front);
    job.pFrontPipeline = &front;
    Put(inFront, Header(kPacketData, 4), {1, 2, 3, 4});
    // This line would be valid by itself; it is dropped only because the packet before it failed.
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketEndOfPage));
    // The finished flag is 0, so the thread goes on to the next segment, and the failure stays in
    // force there.
    Put(inFront, Header(kPacketEndOfJob, 0, 0));
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    Packet failed = TakePacket(outFront);
    EXPECT_EQ(+failed.header.dwSize, 0u);
    EXPECT_EQ(+failed.header.lStatusLong, TL_ERR_INVALID) << "4 bytes are no whole line of 3";
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage) << "later data dropped";
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfJob);
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1) << "the next job segment's data dropped too";
    EXPECT_EQ(outFront.GetData(), 0u);
    // A dropped payload must still be taken from the pipe, or its bytes would be read as the next
    // header.
    EXPECT_EQ(inFront.GetData(), 0u) << "dropped payloads are read";
}

TEST_F(ImageProcessThreadTest, AfterACancelDataIsDroppedAndEndPacketsPass)
{
    Mirror(front);
    job.pFrontPipeline = &front;
    bool cancelled = false;
    job.readCancel = [&cancelled] { return cancelled; };
    // The cancel is set before the thread starts, yet the first data packet is still processed: it
    // takes effect only from the first end-of-job packet on.
    cancelled = true;
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketEndOfJob, 0, 0));
    Put(inFront, Header(kPacketData, 3), {4, 5, 6});
    Put(inFront, Header(kPacketEndOfPage));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    EXPECT_EQ(TakePacket(outFront).payload, (Bytes{3, 2, 1})) << "data before the end-of-job packet";
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfJob);
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage);
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
    EXPECT_EQ(outFront.GetData(), 0u);
}

TEST_F(ImageProcessThreadTest, OversizedPayloadFailsInsteadOfOverrunning)
{
    job.dwImageBufferSize = 4;
    job.pFrontPipeline = &front;
    // An empty pipeline accepts a block of any length, so the failure can only come from 6 bytes
    // meeting a buffer of 4.
    ASSERT_TRUE(front.Build(0, nullptr));
    Put(inFront, Header(kPacketData, 6), {1, 2, 3, 4, 5, 6});
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();
    EXPECT_EQ(+TakePacket(outFront).header.lStatusLong, TL_ERR_INVALID);
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
}

TEST_F(ImageProcessThreadTest, DuplexSidesSideBySide)
{
    Mirror(rear);
    job.blRearSide = true;
    job.pFrontPipeline = &front;
    job.pRearPipeline = &rear;
    ASSERT_TRUE(front.Build(0, nullptr));
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    // The rear pipe gets no header; the front header's size of 3 stands for both sides.
    ASSERT_TRUE(inRear.Write(3, Bytes{4, 5, 6}.data()));
    Put(inFront, Header(kPacketEndOfPage));
    Put(inFront, Header(kPacketImageInformation, 150), InfoPayload());
    // Image information also has a rear payload, which must follow in the rear pipe to keep the
    // two sides aligned.
    ASSERT_TRUE(inRear.Write(150, InfoPayload().data()));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    Packet data = TakePacket(outFront);
    EXPECT_EQ(data.payload, (Bytes{1, 2, 3})) << "front passes through its empty pipeline";
    EXPECT_EQ(TakeBytes(outRear, 3), (Bytes{6, 5, 4})) << "rear through the rear pipeline";
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage);
    EXPECT_EQ(outFront.GetPageCount(), 1u) << "an end of page right after data ends the page";
    EXPECT_EQ(outRear.GetPageCount(), 1u);
    Packet info = TakePacket(outFront);
    ImagePacketImageInfo rewritten;
    std::memcpy(&rewritten, info.payload.data(), sizeof rewritten);
    // The end of page came before the image information and restarted the byte count, so size and
    // height are 0, while the width still comes from the job.
    EXPECT_EQ(+rewritten.ImageSize, 0u);
    EXPECT_EQ(+rewritten.Height, 0u);
    EXPECT_EQ(+rewritten.Width, 3u);
    EXPECT_EQ(TakeBytes(outRear, 150), InfoPayload()) << "the rear payload of a header passes unchanged";
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
    EXPECT_EQ(outRear.GetData(), 0u);
}

TEST_F(ImageProcessThreadTest, DuplexSidesOfDifferentLengthsStayAligned)
{
    // The front widens lines of 3 to 4 bytes: 8 front bytes for 6 rear bytes per packet. Each header
    // names what both pipes carry; the front keeps its rest, and the rear is filled with zeros at the
    // image's last packet.
    StageParamModifyWidth widen{3, 4, 9};
    const ImageProcessPlanEntry plan[] = {{kStageModifyWidth, &widen}};
    ASSERT_TRUE(front.Build(1, plan));
    ASSERT_TRUE(rear.Build(0, nullptr));
    job.blRearSide = true;
    job.pFrontPipeline = &front;
    job.pRearPipeline = &rear;
    Put(inFront, Header(kPacketData, 6), {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(inRear.Write(6, Bytes{11, 12, 13, 14, 15, 16}.data()));
    // The last-packet flag makes the thread put out everything the front has kept back.
    Put(inFront, Header(kPacketData, 6, 0, 1), {7, 8, 9, 10, 11, 12});
    ASSERT_TRUE(inRear.Write(6, Bytes{17, 18, 19, 20, 21, 22}.data()));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    Packet first = TakePacket(outFront);
    // The front turned 6 bytes into 1 2 3 9 4 5 6 9, but the header names 6 bytes for both pipes,
    // so 6 and 9 wait for the next packet.
    EXPECT_EQ(first.payload, (Bytes{1, 2, 3, 9, 4, 5}));
    EXPECT_EQ(TakeBytes(outRear, 6), (Bytes{11, 12, 13, 14, 15, 16}));
    Packet second = TakePacket(outFront);
    // The 2 kept bytes and the 8 new ones make 10, all sent because this is the image's last
    // packet.
    EXPECT_EQ(second.payload, (Bytes{6, 9, 7, 8, 9, 9, 10, 11, 12, 9}));
    // The rear has only 6 bytes for a header that now names 10, so 4 zeros fill it up; without
    // them the next rear payload would start too early.
    EXPECT_EQ(TakeBytes(outRear, 10), (Bytes{17, 18, 19, 20, 21, 22, 0, 0, 0, 0}));
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
    EXPECT_EQ(outRear.GetData(), 0u);
}

TEST_F(ImageProcessThreadTest, AlternateTakesFrontThenRearPages)
{
    Mirror(rear);
    ASSERT_TRUE(front.Build(0, nullptr));
    job.blRearSide = true;
    job.blSidesPageByPage = true;
    job.dwDeviceScanMethod = 4;
    job.pFrontPipeline = &front;
    job.pRearPipeline = &rear;
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketEndOfPage));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    // Page by page the rear pipe carries complete packets, and its end-of-job packet is the one
    // that ends the thread.
    Put(inRear, Header(kPacketData, 3), {4, 5, 6});
    Put(inRear, Header(kPacketEndOfPage));
    Put(inRear, Header(kPacketEndOfJob, 0, 1));
    Run();

    EXPECT_EQ(TakePacket(outFront).payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage);
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfJob)
        << "page 1 is odd: a finished front does not end the duplex job";
    // Only the rear pipeline mirrors, so reversed bytes here and unchanged ones in front show that
    // each page went through its own side's pipeline.
    EXPECT_EQ(TakePacket(outRear).payload, (Bytes{6, 5, 4}));
    EXPECT_EQ(+TakePacket(outRear).header.ImagePacketType, kPacketEndOfPage);
    EXPECT_EQ(+TakePacket(outRear).header.blJobFinished, 1);
    EXPECT_EQ(outFront.GetPageCount(), 1u);
    EXPECT_EQ(outRear.GetPageCount(), 1u);
}

TEST_F(ImageProcessThreadTest, IrUvImagesWithoutTheirPipelinePassUnchanged)
{
    // The front pipeline mirrors so that a wrong choice would show: {3, 2, 1} would mean this
    // image had gone through it.
    Mirror(front);
    job.blIRUVJob = true;
    job.dwScanMode = 6;  // starts with image state 1
    job.pFrontPipeline = &front;
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketImageInformation, 150), InfoPayload());
    Put(inFront, Header(kPacketEndOfPage));
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();

    EXPECT_EQ(TakePacket(outFront).payload, (Bytes{1, 2, 3})) << "state 1 has no IR/UV pipeline";
    Packet info = TakePacket(outFront);
    ImagePacketImageInfo rewritten;
    std::memcpy(&rewritten, info.payload.data(), sizeof rewritten);
    // This is the code for mode 6 with 8 bits, as in CaseTable.
    EXPECT_EQ(+rewritten.ScanMode, 1024u);
    EXPECT_EQ(+rewritten.Width, 3u);
    EXPECT_EQ(+rewritten.ImageSize, 3u);
    EXPECT_EQ(+rewritten.Height, 1u) << "ImageSize / PixelNum";
    EXPECT_EQ(+rewritten.BytesPerLine, 3u) << "8 bits: BytesPerLine as it is";
    EXPECT_EQ(+TakePacket(outFront).header.ImagePacketType, kPacketEndOfPage);
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
}

TEST_F(ImageProcessThreadTest, IrUvNormalImagesUseTheFrontPipeline)
{
    Mirror(front);
    job.blIRUVJob = true;
    // The scan mode is the setting that differs from the test above, so it alone decides that the
    // front pipeline is used.
    job.dwScanMode = 2;  // state 0: the front pipeline
    job.pFrontPipeline = &front;
    Put(inFront, Header(kPacketData, 3), {1, 2, 3});
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();
    EXPECT_EQ(TakePacket(outFront).payload, (Bytes{3, 2, 1}));
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
}

TEST_F(ImageProcessThreadTest, MicrPayloadIsAlwaysItsFixedSize)
{
    job.pFrontPipeline = &front;
    ASSERT_TRUE(front.Build(0, nullptr));
    Bytes micr(sizeof(ImagePacketMicr), 0x5A);
    // The header announces 0 bytes although a payload follows. If the thread went by dwSize, it
    // would read the 0x5A bytes as the next header.
    Put(inFront, Header(kPacketMicrData, 0), micr);
    Put(inFront, Header(kPacketEndOfJob, 0, 1));
    Run();
    EXPECT_EQ(TakePacket(outFront).payload, micr);
    EXPECT_EQ(+TakePacket(outFront).header.blJobFinished, 1);
}

TEST_F(ImageProcessThreadTest, AnAbortedPipeEndsTheThread)
{
    job.pFrontPipeline = &front;
    auto done = std::async(std::launch::async, [this] { return ImageProcessThread(&job); });
    // The abort meets the thread inside its wait for the first packet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Aborting before the thread waits would test a different path, so the loop polls until the
    // reader is blocked, with a deadline in case it never is.
    while (!inFront.IsReaderWaiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(inFront.IsReaderWaiting()) << "the thread never waited for input";
    inFront.Abort();
    const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // The other pipes are aborted before the assertion can leave the test, because the
        // destructor of a future from std::async waits for its thread.
        for (Pipe* pipe : {&inRear, &outFront, &outRear})
            pipe->Abort();
    }
    ASSERT_TRUE(ended) << "the thread did not end on the aborted input";
    // The return value is 0 even after an abort, so the reason for the end has to be read from the
    // pipe's status.
    EXPECT_EQ(done.get(), 0u);
    EXPECT_EQ(inFront.Status(), TL_ERR_ABORTED) << "the abort is what the job end reads";
    EXPECT_EQ(outFront.GetData(), 0u) << "nothing is forwarded after the abort";
    EXPECT_EQ(outFront.Status(), 0) << "the output is left to the job end";
}

}  // namespace
