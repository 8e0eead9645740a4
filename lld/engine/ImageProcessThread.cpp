// The image-process worker thread: reads packets from the process-input pipes, runs data through the
// pipelines, rewrites image information, and forwards everything else, page by page.
#include "lld/engine/ImageProcessThread.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/ImageProcessPipeline.h"
#include "lld/engine/Pipe.h"

// Moves one scan job's packets from the input pipes to the output pipes on a worker thread: image
// data goes through a pipeline, image information is refilled from the job's parameters and the
// bytes counted so far, and other packets pass as they came. The job's flags select one of four
// variants. Three share a loop that follows one side at a time, while the duplex loop takes its
// headers from the front pipe and pairs both sides' payloads under them. Page number, byte counts
// and the dropping flag persist between packets, so packets must be handled in stream order.
uint32_t ImageColorCode(uint32_t scanMode, uint32_t bitsPerPixel)
{
    switch (scanMode) {
    case 1:
        return 2;
    case 2:
        if (bitsPerPixel == 4)
            return 8;
        if (bitsPerPixel == 8)
            return 16;
        if (bitsPerPixel == 16)
            return 32;
        return 1;
    case 4:
        if (bitsPerPixel == 8)
            return 64;
        if (bitsPerPixel == 24)
            return 128;
        if (bitsPerPixel == 32)
            return 256;
        if (bitsPerPixel == 48)
            return 512;
        return 1;
    case 5:
        return 4;
    case 6:
        return 1024;
    case 7:
        return 2048;
    default:
        // Only modes 0 and 3 get the 1 here, since 1, 2 and 4 to 7 have their own cases; 8 and
        // above give 0.
        return scanMode <= 7 ? 1 : 0;
    }
}

namespace {

// Headers travel as the raw bytes of the struct, so both ends of a pipe must agree on its layout.
constexpr uint32_t kHeaderSize = sizeof(ImagePacket);
// Zero padding is written from one buffer of at most this size.
constexpr uint32_t kMaxPaddingPiece = 0x100000;

// A MICR packet is sized by its fixed struct and not by dwSize; reading a different number of
// bytes would make the next header start in the wrong place.
uint32_t PayloadSize(const ImagePacket& header)
{
    return header.ImagePacketType == kPacketMicrData ? static_cast<uint32_t>(sizeof(ImagePacketMicr)) : header.dwSize;
}

// A data packet with dwSize 0 doesn't count as data: it takes the path of the other packets, so a
// header that carries only a status is forwarded even while data is being dropped.
bool IsData(const ImagePacket& header) { return header.ImagePacketType == kPacketData && header.dwSize != 0; }

// One side of the job: where its packets come from and go, and what processes them.
struct Side {
    Pipe* in = nullptr;
    Pipe* out = nullptr;
    ImageProcessPipeline* pipeline = nullptr;
    // Output bytes of the current page (of the current image in the duplex variant).
    uint64_t bytes = 0;
};

// One worker serves one run: dropping_ is never set back to false, and the page number and the
// carried bytes get their starting values only at construction.
class Worker {
public:
    explicit Worker(ImageProcessJob& job) : job_(job) {}

    void Run();

private:
    // Only Duplex holds a payload of both sides at once; Alternate may use both sides too, but a
    // page at a time.
    enum class Variant { IRUV, Simplex, Alternate, Duplex };

    bool Allocate(size_t buffers);
    void DrainWithoutBuffers(bool duplex);
    void RunSingleStream(Variant variant);
    void RunDuplex();

    bool ReadHeader(Pipe* in, ImagePacket& header) { return in->Read(kHeaderSize, &header); }
    bool WriteHeader(Pipe* out, const ImagePacket& header) { return out->Write(kHeaderSize, &header); }
    bool Copy(Pipe* in, Pipe* out, uint64_t size);
    bool WriteZeros(Pipe* out, uint64_t size);
    bool ForwardImageInfo(Pipe* in, Pipe* out, ImagePacket& header, uint64_t pageBytes, bool iruv);
    // The data packet's payload through the pipeline; false only when a pipe ended.
    bool ProcessData(Side& side, ImageProcessPipeline* pipeline, ImagePacket& header, const char* dumpStem);
    bool Fail(Pipe* out, ImagePacket header, int32_t status);
    void StartImage(ImageProcessPipeline* pipeline, const char* dumpStem);
    void DumpStages(ImageProcessPipeline* pipeline, const char* dumpStem, const uint8_t* passed, uint32_t size);
    void EndPage(Side& side);
    // A job without a readCancel function counts as not cancelled.
    bool Cancelled() const { return job_.readCancel && job_.readCancel(); }

    // Duplex: writes the outputs of both sides under one header, carrying what one side has more.
    bool EmitPair(ImagePacket header, const uint8_t* front, uint32_t frontSize, const uint8_t* rear, uint32_t rearSize,
                  bool flush);

    ImageProcessJob& job_;
    Side front_;
    Side rear_;
    // Index 0 holds the payload of the front side or of the single stream, index 1 the rear
    // payload in the duplex variant.
    std::unique_ptr<uint8_t[]> buffer_[2];
    std::unique_ptr<uint8_t[]> zeros_;
    // Payloads other than image data pass through here.
    uint8_t bounce_[4096];
    uint32_t zeroBytes_ = 0;
    // Output that one side has produced and the other can't match yet. After a successful EmitPair
    // at most one of the two carries holds bytes.
    std::vector<uint8_t> carryFront_;
    std::vector<uint8_t> carryRear_;
    // Counts from 1. It names the dump files, and in the Alternate variant its parity tells the
    // side: odd pages are front, even ones rear.
    uint32_t page_ = 1;
    bool dropping_ = false;
    // Used by the IR/UV variant only: 0 selects the side's own pipeline, any other value
    // pIRUVPipeline.
    int32_t iruvState_ = 0;
};

bool Worker::Allocate(size_t buffers)
{
    for (size_t i = 0; i < buffers; ++i) {
        buffer_[i].reset(new (std::nothrow) uint8_t[job_.dwImageBufferSize == 0 ? 1 : job_.dwImageBufferSize]);
        if (!buffer_[i])
            return false;
    }
    // The lower bound of 1 matters: with a piece size of 0 WriteZeros would never reduce its
    // remainder and would loop forever.
    zeroBytes_ = std::clamp<uint32_t>(job_.dwTransferBlockSize, 1, kMaxPaddingPiece);
    // The empty parentheses zero the array; without them the padding would hold whatever was in
    // memory.
    zeros_.reset(new (std::nothrow) uint8_t[zeroBytes_]());
    return zeros_ != nullptr;
}

// Moves the payload through bounce_ in pieces of up to 4096 bytes, so no image buffer is needed:
// 10000 bytes go as 4096, 4096 and 1808. Size 0 succeeds without touching a pipe; a failure can
// leave part of the payload already moved.
bool Worker::Copy(Pipe* in, Pipe* out, uint64_t size)
{
    while (size != 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, sizeof bounce_));
        if (!in->Read(n, bounce_) || !out->Write(n, bounce_))
            return false;
        size -= n;
    }
    return true;
}

bool Worker::WriteZeros(Pipe* out, uint64_t size)
{
    while (size != 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, zeroBytes_));
        if (!out->Write(n, zeros_.get()))
            return false;
        size -= n;
    }
    return true;
}

bool Worker::ForwardImageInfo(Pipe* in, Pipe* out, ImagePacket& header, uint64_t pageBytes, bool iruv)
{
    const uint32_t size = PayloadSize(header);
    // A payload too short for the struct can't be refilled, so it passes as it came.
    if (size < sizeof(ImagePacketImageInfo))
        return WriteHeader(out, header) && Copy(in, out, size);
    ImagePacketImageInfo info;
    if (!in->Read(sizeof info, &info))
        return false;
    // Held to the 32-bit maximum, because a plain cast would wrap a very large page to a small
    // size.
    const auto imageSize = static_cast<uint32_t>(std::min<uint64_t>(pageBytes, UINT32_MAX));
    info.Width = job_.dwPixelNum;
    info.ImageSize = imageSize;
    if (iruv) {
        // Here a line counts one byte per pixel: 2000000 bytes at 1000 pixels give 2000 lines. A
        // width of 0 gives height 0 instead of a division by zero.
        info.Height = job_.dwPixelNum == 0 ? 0 : imageSize / job_.dwPixelNum;
        // Depths of 8 to 15 bits keep the job's line length; the others take a third of it, so
        // 7500 becomes 2500.
        info.BytesPerLine = job_.dwBitsPerPixel >= 8 && job_.dwBitsPerPixel <= 15 ? job_.dwBytesPerLine
                                                                                  : job_.dwBytesPerLine / 3;
        info.ScanMode = 1024;
    } else {
        info.BytesPerLine = job_.dwBytesPerLine;
        // The division drops an incomplete last line: 1000100 bytes at 1000 per line give 1000
        // lines.
        info.Height = job_.dwBytesPerLine == 0 ? 0 : imageSize / job_.dwBytesPerLine;
        info.ScanMode = ImageColorCode(job_.dwScanMode, job_.dwBitsPerPixel);
    }
    // Bytes beyond the known struct follow unchanged, so the header's dwSize still matches what is
    // written.
    return WriteHeader(out, header) && out->Write(sizeof info, &info) && Copy(in, out, size - sizeof info);
}

// Sends the packet on as an empty one that carries the error, and starts dropping. The result
// tells only whether the header could be written, so after a failed image the loop goes on and the
// reader still gets the later non-data packets. The header is a copy; the caller's stays as it
// was.
bool Worker::Fail(Pipe* out, ImagePacket header, int32_t status)
{
    header.dwSize = 0;
    header.dwEffectiveSize = 0;
    header.lStatusLong = status;
    dropping_ = true;
    return WriteHeader(out, header);
}

// Runs before the first data of an image. It starts the pipeline at any debug level, then deletes
// dumps of the same names, because DumpStages appends and would otherwise add to files left by an
// earlier run.
void Worker::StartImage(ImageProcessPipeline* pipeline, const char* dumpStem)
{
    if (pipeline != nullptr)
        pipeline->Start();
    // Dumps need a debug level of 3 or more and a stem; a null stem turns them off for this image.
    if (GetDebugLevel() <= 2 || dumpStem == nullptr)
        return;
    char name[256];
    if (pipeline == nullptr) {
        std::snprintf(name, sizeof name, "%s-IPRawNome-%03u.raw", job_.serialNumber.c_str(), page_);
        DeleteDumpFile(name);
        return;
    }
    for (uint32_t i = 0; i < pipeline->GetStageCount(); ++i) {
        std::snprintf(name, sizeof name, "%s-IPRaw%s%02u-%03u.raw", job_.serialNumber.c_str(), dumpStem, i, page_);
        DeleteDumpFile(name);
    }
}

void Worker::DumpStages(ImageProcessPipeline* pipeline, const char* dumpStem, const uint8_t* passed, uint32_t size)
{
    if (GetDebugLevel() <= 2 || dumpStem == nullptr)
        return;
    char name[256];
    if (pipeline == nullptr) {
        std::snprintf(name, sizeof name, "%s-IPRawNome-%03u.raw", job_.serialNumber.c_str(), page_);
        AppendDumpFile(name, passed, size);
        return;
    }
    for (uint32_t i = 0; i < pipeline->GetStageCount(); ++i) {
        uint32_t stageSize = 0;
        const uint8_t* stageOutput = nullptr;
        // A stage that has no output to show is skipped; its number is simply absent from the dump
        // names.
        if (!pipeline->GetStageOutput(i, &stageSize, &stageOutput))
            continue;
        std::snprintf(name, sizeof name, "%s-IPRaw%s%02u-%03u.raw", job_.serialNumber.c_str(), dumpStem, i, page_);
        AppendDumpFile(name, stageOutput, stageSize);
    }
}

bool Worker::ProcessData(Side& side, ImageProcessPipeline* pipeline, ImagePacket& header, const char* dumpStem)
{
    const uint32_t size = header.dwSize;
    // The oversized payload must still be taken off the pipe, or its bytes would be read as the
    // next header.
    if (size > job_.dwImageBufferSize)
        return side.in->Read(size, nullptr) && Fail(side.out, header, TL_ERR_INVALID);
    uint8_t* buffer = buffer_[0].get();
    if (!side.in->Read(size, buffer))
        return false;
    // These defaults are what goes out when there is no pipeline: the payload as read, at its own
    // size.
    const uint8_t* output = buffer;
    uint32_t outputSize = size;
    if (pipeline != nullptr) {
        LogPrintf(3, "ImageProcessThread : Process start");
        const bool ok = pipeline->Run(buffer, size, &output, &outputSize);
        LogPrintf(3, "ImageProcessThread : Process end");
        // The payload has been read in full by now, so the input pipe already stands at the next
        // header, and nothing is added to the page's byte count.
        if (!ok)
            return Fail(side.out, header, pipeline->GetError());
    } else if (job_.blIRUVJob) {
        LogPrintf(3, "ImageProcessThread : No need process, pass data.");
    }
    DumpStages(pipeline, dumpStem, output, outputSize);
    // A pipeline may change the size, so the header gets the output's size before it is written.
    // An output of 0 bytes still sends its header.
    header.dwSize = outputSize;
    header.dwEffectiveSize = outputSize;
    side.bytes += outputSize;
    return WriteHeader(side.out, header) && (outputSize == 0 || side.out->Write(outputSize, output));
}

// Called after the packet that closes the page has been forwarded, so the output pipe never counts
// a page whose end isn't written yet.
void Worker::EndPage(Side& side)
{
    side.in->DecreasePageCount();
    side.out->IncreasePageCount();
}

void Worker::RunSingleStream(Variant variant)
{
    const bool duplexScan = job_.dwDeviceScanMethod == 4;
    Side* side = &front_;
    // Type of the last packet handled. Dropped data doesn't update it, so the checks below compare
    // against the last packet that was not dropped.
    int32_t previous = -1;
    bool inImage = false;
    if (variant == Variant::IRUV) {
        // Modes 6 and 7 start in a nonzero state, so their first image already goes to the IR/UV
        // pipeline; other modes begin with the side's own pipeline.
        iruvState_ = job_.dwScanMode == 6 ? 1 : job_.dwScanMode == 7 ? 2 : 0;
        LogPrintf(1, "ImageProcessThread : Init image state=%d", iruvState_);
    }
    for (;;) {
        ImagePacket header;
        if (!ReadHeader(side->in, header))
            return;
        // Chosen again for each packet, since the side and the IR/UV state can both change between
        // packets.
        ImageProcessPipeline* pipeline = side->pipeline;
        if (variant == Variant::IRUV && iruvState_ != 0)
            pipeline = job_.pIRUVPipeline;
        // Only the IR/UV variant dumps data that passes without a pipeline.
        const char* dumpStem = pipeline != nullptr || variant == Variant::IRUV ? "" : nullptr;
        if (IsData(header)) {
            if (dropping_) {
                // The payload is read even though it is unwanted, to keep the pipe at a packet
                // boundary. No header goes out for it.
                if (!side->in->Read(header.dwSize, nullptr))
                    return;
                continue;
            }
            if (!inImage)
                StartImage(pipeline, dumpStem);
            inImage = true;
            previous = header.ImagePacketType;
            if (!ProcessData(*side, pipeline, header, dumpStem))
                return;
            continue;
        }

        const int32_t type = header.ImagePacketType;
        // An empty data packet leaves the image open; any other type closes it, so the next data
        // starts the pipeline anew.
        if (type != kPacketData)
            inImage = false;
        bool forwarded;
        if (type == kPacketImageInformation) {
            forwarded = ForwardImageInfo(side->in, side->out, header, side->bytes, variant == Variant::IRUV);
            // The count has gone into the packet just forwarded, and the next image starts from
            // zero.
            side->bytes = 0;
            if (variant == Variant::IRUV)
                iruvState_ = 1;
        } else {
            forwarded = WriteHeader(side->out, header) && Copy(side->in, side->out, PayloadSize(header));
        }
        if (!forwarded)
            return;

        // The page counts only if image information was the last packet before its end. Alternate
        // counts its pages at the end-of-job packet below; including it here would count them
        // twice.
        if (type == kPacketEndOfPage && previous == kPacketImageInformation && variant != Variant::Alternate) {
            EndPage(*side);
            ++page_;
        }
        if (type == kPacketEndOfJob) {
            // The cancel flag is read only at an end-of-job packet, so a cancel takes effect from
            // the next image data and doesn't cut into data already passing.
            if (Cancelled())
                dropping_ = true;
            if (variant == Variant::IRUV && previous == kPacketEndOfPage) {
                // Modes 6 and 7 return to a fixed state. The others step round: from 1 to 2, and
                // from 2 back to 0, where the side's own pipeline takes over again.
                if (job_.dwScanMode == 6)
                    iruvState_ = 2;
                else if (job_.dwScanMode == 7)
                    iruvState_ = 1;
                else
                    iruvState_ = (iruvState_ + 1) % 3;
                LogPrintf(1, "ImageProcessThread : Set image state=%d", iruvState_);
            }
            if (variant == Variant::Alternate) {
                EndPage(*side);
                // A duplex scan may finish only on an even page. If page 1 has blJobFinished set,
                // the loop still moves to the rear pipe for page 2 and ends there if that page is
                // marked as finished too. This must be worked out before page_ advances.
                const bool last = header.blJobFinished && (page_ % 2 == 0 || !duplexScan);
                ++page_;
                if (last)
                    return;
                if (duplexScan)
                    side = page_ % 2 == 1 ? &front_ : &rear_;
            } else if (header.blJobFinished) {
                return;
            }
        }
        previous = type;
    }
}

bool Worker::EmitPair(ImagePacket header, const uint8_t* front, uint32_t frontSize, const uint8_t* rear,
                      uint32_t rearSize, bool flush)
{
    // With nothing carried and equal sizes the outputs can go out directly, without a copy through
    // the carries.
    if (carryFront_.empty() && carryRear_.empty() && frontSize == rearSize) {
        header.dwSize = frontSize;
        header.dwEffectiveSize = frontSize;
        // The rear bytes are written before the front header, so a reader that has received the
        // header finds the matching rear payload already written.
        return (rearSize == 0 || rear_.out->Write(rearSize, rear)) && WriteHeader(front_.out, header) &&
               (frontSize == 0 || front_.out->Write(frontSize, front));
    }
    // New output joins what was carried, to keep the byte order. With 700 front and 500 rear
    // bytes, a normal call writes 500 on each side and keeps 200 front bytes; a flush writes 700
    // on each and fills the rear side with 200 zeros.
    carryFront_.insert(carryFront_.end(), front, front + frontSize);
    carryRear_.insert(carryRear_.end(), rear, rear + rearSize);
    // Each header names as many bytes as both pipes carry; the side that has more keeps the rest,
    // and at the image's end the shorter side is filled with zeros.
    const uint64_t size = flush ? std::max(carryFront_.size(), carryRear_.size())
                                : std::min(carryFront_.size(), carryRear_.size());
    if (size > UINT32_MAX)
        return false;
    // The size is 0 when one side has nothing yet and this is no flush; the header then goes out
    // alone and the other side's bytes wait.
    header.dwSize = static_cast<uint32_t>(size);
    header.dwEffectiveSize = header.dwSize;
    const uint64_t rearTaken = std::min<uint64_t>(size, carryRear_.size());
    const uint64_t frontTaken = std::min<uint64_t>(size, carryFront_.size());
    const bool written = (rearTaken == 0 || rear_.out->Write(static_cast<uint32_t>(rearTaken), carryRear_.data())) &&
                         WriteZeros(rear_.out, size - rearTaken) && WriteHeader(front_.out, header) &&
                         (frontTaken == 0 || front_.out->Write(static_cast<uint32_t>(frontTaken), carryFront_.data())) &&
                         WriteZeros(front_.out, size - frontTaken);
    carryRear_.erase(carryRear_.begin(), carryRear_.begin() + static_cast<std::ptrdiff_t>(rearTaken));
    carryFront_.erase(carryFront_.begin(), carryFront_.begin() + static_cast<std::ptrdiff_t>(frontTaken));
    return written;
}

// Headers come from the front pipe only, and each one stands for equally long payloads on both
// pipes. The rear pipe therefore has to carry bare payloads, and every branch must take the same
// number of bytes from both.
void Worker::RunDuplex()
{
    int32_t previous = -1;
    bool inImage = false;
    for (;;) {
        ImagePacket header;
        if (!ReadHeader(front_.in, header))
            return;
        if (IsData(header)) {
            const uint32_t size = header.dwSize;
            if (dropping_ || size > job_.dwImageBufferSize) {
                if (!front_.in->Read(size, nullptr) || !rear_.in->Read(size, nullptr))
                    return;
                if (!dropping_ && !Fail(front_.out, header, TL_ERR_INVALID))
                    return;
                continue;
            }
            const char* rearStem = rear_.pipeline != nullptr ? "Rear" : nullptr;
            const char* frontStem = front_.pipeline != nullptr ? "Front" : nullptr;
            if (!inImage) {
                StartImage(rear_.pipeline, rearStem);
                StartImage(front_.pipeline, frontStem);
            }
            inImage = true;
            previous = kPacketData;
            uint8_t* rearBuffer = buffer_[1].get();
            uint8_t* frontBuffer = buffer_[0].get();
            if (!rear_.in->Read(size, rearBuffer) || !front_.in->Read(size, frontBuffer))
                return;
            const uint8_t* rearOut = rearBuffer;
            const uint8_t* frontOut = frontBuffer;
            uint32_t rearSize = size, frontSize = size;
            ImageProcessPipeline* failed = nullptr;
            LogPrintf(3, "ImageProcessThread : Process start");
            // The front pipeline is not run once the rear one has failed; the shared header has
            // room for one status.
            if (rear_.pipeline != nullptr && !rear_.pipeline->Run(rearBuffer, size, &rearOut, &rearSize))
                failed = rear_.pipeline;
            else if (front_.pipeline != nullptr && !front_.pipeline->Run(frontBuffer, size, &frontOut, &frontSize))
                failed = front_.pipeline;
            LogPrintf(3, "ImageProcessThread : Process end");
            if (failed != nullptr) {
                // These bytes belong to the failed image; left in place, they would be sent by the
                // padding step ahead of the next non-data packet.
                carryFront_.clear();
                carryRear_.clear();
                if (!Fail(front_.out, header, failed->GetError()))
                    return;
                continue;
            }
            DumpStages(rear_.pipeline, rearStem, rearOut, rearSize);
            DumpStages(front_.pipeline, frontStem, frontOut, frontSize);
            rear_.bytes += rearSize;
            front_.bytes += frontSize;
            // The image's last packet flushes, so neither side carries bytes over into the next
            // image.
            if (!EmitPair(header, frontOut, frontSize, rearOut, rearSize, header.blLastImagePacket != 0))
                return;
            continue;
        }

        // Covers an image that ended without a packet marked as last: the remainder must go out,
        // padded, before the packet that follows the image.
        if (!carryFront_.empty() || !carryRear_.empty()) {
            ImagePacket pad{};
            pad.blLastImagePacket = 1;
            if (!EmitPair(pad, nullptr, 0, nullptr, 0, true))
                return;
        }
        const int32_t type = header.ImagePacketType;
        if (type != kPacketData)
            inImage = false;
        const uint32_t payload = PayloadSize(header);
        bool forwarded;
        if (type == kPacketImageInformation)
            forwarded = ForwardImageInfo(front_.in, front_.out, header, 0, false);
        else
            forwarded = WriteHeader(front_.out, header) && Copy(front_.in, front_.out, payload);
        // The rear payload is copied unchanged for every packet type here; only the front copy of
        // image information is refilled.
        if (!forwarded || !Copy(rear_.in, rear_.out, payload))
            return;

        if (type == kPacketEndOfPage) {
            // Here a page counts when data came right before its end, unlike in the single-stream
            // loop, and both sides' counts move together.
            if (previous == kPacketData) {
                EndPage(front_);
                EndPage(rear_);
                ++page_;
            }
            if (front_.pipeline != nullptr)
                front_.pipeline->Start();
            if (rear_.pipeline != nullptr)
                rear_.pipeline->Start();
            front_.bytes = rear_.bytes = 0;
        }
        if (type == kPacketEndOfJob) {
            if (Cancelled())
                dropping_ = true;
            if (header.blJobFinished)
                return;
        }
        previous = type;
    }
}

void Worker::DrainWithoutBuffers(bool duplex)
{
    // No image data can pass: data payloads are dropped and their headers report the shortage; other
    // packets pass as they are, so that the readers still find the end of the job.
    ImagePacket header;
    while (ReadHeader(front_.in, header)) {
        const uint32_t payload = PayloadSize(header);
        if (IsData(header)) {
            if (!front_.in->Read(payload, nullptr) || (duplex && !rear_.in->Read(payload, nullptr)))
                return;
            header.dwSize = 0;
            header.dwEffectiveSize = 0;
            header.lStatusLong = TL_ERR_NO_MEMORY;
            if (!WriteHeader(front_.out, header))
                return;
            continue;
        }
        // Copy works here because bounce_ is a member array and doesn't depend on Allocate.
        if (!WriteHeader(front_.out, header) || !Copy(front_.in, front_.out, payload) ||
            (duplex && !Copy(rear_.in, rear_.out, payload)))
            return;
        if (header.ImagePacketType == kPacketEndOfJob && header.blJobFinished)
            return;
    }
}

void Worker::Run()
{
    front_ = {job_.pInputFront, job_.pOutputFront, job_.pFrontPipeline, 0};
    rear_ = {job_.pInputRear, job_.pOutputRear, job_.pRearPipeline, 0};
    // The order of the tests decides: an IR/UV job stays one even with a rear side, and
    // blSidesPageByPage matters only when there is a rear side.
    Variant variant = Variant::Duplex;
    if (job_.blIRUVJob)
        variant = Variant::IRUV;
    else if (!job_.blRearSide)
        variant = Variant::Simplex;
    else if (job_.blSidesPageByPage)
        variant = Variant::Alternate;
    // Alternate touches the rear pipes only with scan method 4, where its loop switches sides, so
    // otherwise they may be null.
    const bool needsRear = variant == Variant::Duplex || (variant == Variant::Alternate && job_.dwDeviceScanMethod == 4);
    if (front_.in == nullptr || front_.out == nullptr || (needsRear && (rear_.in == nullptr || rear_.out == nullptr)))
        return;
    if (!Allocate(variant == Variant::Duplex ? 2 : 1)) {
        DrainWithoutBuffers(variant == Variant::Duplex);
        return;
    }
    if (variant == Variant::Duplex)
        RunDuplex();
    else
        RunSingleStream(variant);
}

}  // namespace

// Returns 0 however the job ended; errors travel to the reader as the status in packet headers.
unsigned ImageProcessThread(void* argument)
{
    const uint32_t threadId = OsCurrentThreadId();
    LogAddThread(threadId);
    Worker worker(*static_cast<ImageProcessJob*>(argument));
    worker.Run();
    LogRemoveThread(threadId);
    return 0;
}
