// The de-multiplexer thread: reads the front device-input pipe, splits each data payload into its
// front and rear blocks and forwards every other packet to the front output.
#include "lld/engine/DeMuxThread.h"

#include <algorithm>
#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/Pipe.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(ImagePacket);
// Payloads pass through one buffer of this size, so no packet needs a buffer of its own size.
constexpr uint32_t kChunkSize = 0x10000;

uint32_t PayloadSize(const ImagePacket& header)
{
    return header.ImagePacketType == kPacketMicrData ? static_cast<uint32_t>(sizeof(ImagePacketMicr)) : header.dwSize;
}

bool IsData(const ImagePacket& header) { return header.ImagePacketType == kPacketData && header.dwSize != 0; }

class Splitter {
public:
    explicit Splitter(DeMuxJob& job) : job_(job) {}

    void Run();

private:
    bool Forward(const ImagePacket& header);
    bool Split(const ImagePacket& header);
    // Reads and drops the payload's bytes up to offset `to` (at most to its end).
    bool SkipTo(uint64_t to);
    // Writes the payload's bytes [from, from + size) to out (null: drops them); offsets past the
    // payload read as zeros, so a malformed packet cannot make a copy leave it.
    bool CopyRange(Pipe* out, uint64_t from, uint64_t size);
    // The rear output of a variable-length image grows until it can take size more bytes.
    bool GrowRear(uint64_t size);
    bool Cancelled() const { return job_.readCancel && job_.readCancel(); }

    DeMuxJob& job_;
    // The payload being split: its size and how much of it has been read.
    uint64_t payload_ = 0;
    uint64_t cursor_ = 0;
    bool writeRear_ = true;
    uint8_t chunk_[kChunkSize];
};

bool Splitter::Forward(const ImagePacket& header)
{
    LogPrintf(3, "DeMuxThread: Forward Packet (Type=%d)", header.ImagePacketType);
    if (!job_.pFrontOutput->Write(kHeaderSize, &header))
        return false;
    payload_ = PayloadSize(header);
    cursor_ = 0;
    return CopyRange(job_.pFrontOutput, 0, payload_);
}

bool Splitter::SkipTo(uint64_t to)
{
    to = std::min(to, payload_);
    while (cursor_ < to) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(to - cursor_, kChunkSize));
        if (!job_.pInput->Read(n, nullptr))
            return false;
        cursor_ += n;
    }
    return true;
}

bool Splitter::CopyRange(Pipe* out, uint64_t from, uint64_t size)
{
    if (!SkipTo(from))
        return false;
    uint64_t at = from;
    const uint64_t end = from + size;
    while (at < end) {
        uint32_t n;
        if (at < payload_) {
            n = static_cast<uint32_t>(std::min<uint64_t>({end - at, payload_ - at, kChunkSize}));
            if (!job_.pInput->Read(n, out != nullptr ? chunk_ : nullptr))
                return false;
            cursor_ += n;
        } else {
            n = static_cast<uint32_t>(std::min<uint64_t>(end - at, kChunkSize));
            if (out != nullptr)
                std::memset(chunk_, 0, n);
        }
        if (out != nullptr && !out->Write(n, chunk_))
            return false;
        at += n;
    }
    return true;
}

bool Splitter::GrowRear(uint64_t size)
{
    while (job_.pRearOutput->IsBufferFull(size)) {
        if (!job_.pRearOutput->Enlarge())
            return false;
    }
    return true;
}

bool Splitter::Split(const ImagePacket& header)
{
    payload_ = header.dwSize;
    cursor_ = 0;
    const uint64_t effective = std::min(header.dwEffectiveSize, header.dwSize);
    const uint64_t half = effective / 2;
    ImagePacket front = header;
    front.dwSize = static_cast<uint32_t>(half);
    front.dwEffectiveSize = static_cast<uint32_t>(half);
    if (job_.blVariableLength && writeRear_ && !GrowRear(half)) {
        if (job_.pRearOutput->Status() != 0)
            return false;
        LogPrintf(1, "DeMuxThread: Enlarge rear pipe failed, rear data dropped");
        front.lStatusLong = TL_ERR_NO_MEMORY;
        writeRear_ = false;
    }
    if (!job_.pFrontOutput->Write(kHeaderSize, &front))
        return false;
    // Without a block size the packet is one pair: front half, then rear half.
    const uint64_t block = job_.dwDuplexBlockSize != 0 ? job_.dwDuplexBlockSize : std::max<uint64_t>(half, 1);
    Pipe* rear = writeRear_ ? job_.pRearOutput : nullptr;
    uint64_t position = 0;
    for (uint64_t written = 0; written < half; written += block, position += 2 * block) {
        const uint64_t size = std::min(block, half - written);
        // A short last pair: in mode 2 its rear part follows the front part directly; otherwise
        // (mode 3, and any short pair of mode 1) it starts where a whole rear block would.
        uint64_t rearStart = position + block;
        if (size < block && header.blLastImagePacket && job_.dwDuplexTransferMode == 2)
            rearStart = position + size;
        if (!CopyRange(job_.pFrontOutput, position, size) || !CopyRange(rear, rearStart, size))
            return false;
        if (size < block)
            break;
    }
    return SkipTo(payload_);
}

void Splitter::Run()
{
    bool discard = false;
    // Whether the last packet other than image information was a data packet: an end of page after
    // it ends a page (the image information of the page comes between them).
    bool afterData = false;
    for (;;) {
        ImagePacket header;
        if (!job_.pInput->Read(kHeaderSize, &header))
            return;
        const int32_t type = header.ImagePacketType;
        if (IsData(header)) {
            LogPrintf(3, "DeMuxThread: Get Image Packet size=%u", header.dwSize);
            LogPrintf(3, "DeMuxThread: Is Last Image Packet=%d", header.blLastImagePacket);
            LogPrintf(3, "DeMuxThread: Effective size=%u", header.dwEffectiveSize);
            afterData = true;
            if (discard) {
                payload_ = header.dwSize;
                cursor_ = 0;
                if (!SkipTo(payload_))
                    return;
                continue;
            }
            if (!Split(header))
                return;
            continue;
        }
        if (!Forward(header))
            return;
        if (type == kPacketEndOfPage && afterData) {
            job_.pInput->DecreasePageCount();
            job_.pFrontOutput->IncreasePageCount();
        }
        if (type == kPacketEndOfJob) {
            discard = Cancelled();
            if (header.blJobFinished)
                return;
        }
        if (type != kPacketImageInformation)
            afterData = type == kPacketData;
    }
}

}  // namespace

unsigned DeMuxThread(void* argument)
{
    auto& job = *static_cast<DeMuxJob*>(argument);
    if (job.pInput == nullptr || job.pFrontOutput == nullptr || job.pRearOutput == nullptr)
        return 0;
    const uint32_t threadId = OsCurrentThreadId();
    LogAddThread(threadId);
    {
        Splitter splitter(job);
        splitter.Run();
    }
    LogRemoveThread(threadId);
    return 0;
}
