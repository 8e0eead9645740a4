// The IR/UV separator thread: passes normal images through, splits IR + UV capture into an IR and a
// UV image, holds both until the segment ends and then appends them to the normal output.
#include "lld/engine/DeIRUVThread.h"

#include <algorithm>
#include <cstdio>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/Pipe.h"

namespace {

// Run reads one packet header at a time and picks a path for the payload from the packet type and
// the segment's state. Normal segments go straight to the normal output; in an IR + UV segment,
// SplitData and the forwarding methods fill two holder pipes, which MoveHeld empties into the
// normal output at the end-of-job packet, IR before UV. The thread both fills and drains the
// holders, so Reserve must make room before a packet is written, as a blocked write would have no
// reader to free it. Each path must consume its whole payload, or the next header would be read
// from the middle of image data. A false result means a pipe has ended, and the thread stops.
constexpr uint32_t kHeaderSize = sizeof(ImagePacket);
// Payloads pass through buffers of this size (a multiple of 3, so that pieces hold whole pixels).
constexpr uint32_t kChunkSize = 3 * 0x4000;
constexpr uint32_t kPlaneChunkSize = kChunkSize / 3;
constexpr uint32_t kIRScanMode = 1024;
constexpr uint32_t kUVScanMode = 2048;

// A MICR packet is followed by a fixed structure whatever dwSize says; other packets carry dwSize
// bytes.
uint32_t PayloadSize(const ImagePacket& header)
{
    return header.ImagePacketType == kPacketMicrData ? static_cast<uint32_t>(sizeof(ImagePacketMicr)) : header.dwSize;
}

// A data packet without payload is only a status report, such as the one Reserve prepares, and is
// forwarded like a control packet.
bool IsData(const ImagePacket& header) { return header.ImagePacketType == kPacketData && header.dwSize != 0; }

// One of the two outputs that hold a segment's IR or UV image.
struct Holder {
    Pipe* pipe = nullptr;
    const char* dumpSuffix = "";
    // Growth failed in this segment: the rest of its writes are dropped and, when the held image is
    // moved, a status packet with `failure` ends it.
    bool lost = false;
    // Meaningful only while lost is set.
    ImagePacket failure;
    char dumpName[256] = {};
};

// Lives on the thread's stack with its three buffers, 80 KiB together, which the stack must be
// able to hold.
class Separator {
public:
    explicit Separator(DeIRUVJob& job) : job_(job) {}

    void Run();

private:
    enum class State { Normal, IRUV };

    // Reads a payload of size bytes from the input and writes it to out (null: drops it).
    bool Copy(uint64_t size, Pipe* out);
    // Makes room for size more bytes in the holder; false only when its pipe has ended.
    bool Reserve(Holder& holder, uint64_t size, const ImagePacket& header);
    // Header and payload to both holders (each with its own header).
    // Copies the next bytes of the input to the IR and UV outputs that are still written.
    bool CopyToHolders(uint64_t bytes);
    bool ForwardToHolders(const ImagePacket& irHeader, const ImagePacket& uvHeader, uint32_t payload);
    bool ForwardImageInfo(const ImagePacket& header);
    bool SplitData(const ImagePacket& header);
    bool PassData(const ImagePacket& header);
    // Appends the held image (and its end-of-job packet) to the normal output.
    bool MoveHeld(Holder& holder, const ImagePacket& endOfJob);
    void StartImage();
    // A job without a readCancel function counts as not cancelled.
    bool Cancelled() const { return job_.readCancel && job_.readCancel(); }

    DeIRUVJob& job_;
    Holder ir_;
    Holder uv_;
    uint32_t image_ = 0;
    char normalDump_[256] = {};
    // Scratch space shared by the copying methods; its content lasts only until the next read.
    uint8_t chunk_[kChunkSize];
    uint8_t irPlane_[kPlaneChunkSize];
    uint8_t uvPlane_[kPlaneChunkSize];
};

bool Separator::Copy(uint64_t size, Pipe* out)
{
    while (size != 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, kChunkSize));
        if (!job_.pInput->Read(n, out != nullptr ? chunk_ : nullptr) || (out != nullptr && !out->Write(n, chunk_)))
            return false;
        size -= n;
    }
    return true;
}

// Called with the size of a whole packet, header included, before any of it is written. A holder
// that cannot grow is therefore cut between packets and never inside one.
bool Separator::Reserve(Holder& holder, uint64_t size, const ImagePacket& header)
{
    // A lost holder needs no room, because the callers test lost before each write.
    if (holder.lost)
        return true;
    while (holder.pipe->IsBufferFull(size)) {
        if (holder.pipe->Enlarge())
            continue;
        // A failed Enlarge has two causes: a nonzero status means the pipe has ended and the
        // thread must stop, while zero means memory ran out and only this image suffers.
        if (holder.pipe->Status() != 0)
            return false;
        LogPrintf(1, "DeIRUVThread: Enlarge %s pipe failed, image data dropped", holder.dumpSuffix);
        holder.lost = true;
        // Starts from the current packet's header so that its other fields stay valid, and becomes
        // a data packet of size 0, which no payload follows.
        holder.failure = header;
        holder.failure.ImagePacketType = kPacketData;
        holder.failure.dwSize = 0;
        holder.failure.dwEffectiveSize = 0;
        holder.failure.lStatusLong = TL_ERR_NO_MEMORY;
        holder.failure.blJobFinished = 0;
        // Still true, so that the caller goes on to read the payload from the input and the other
        // holder gets its copy.
        return true;
    }
    return true;
}

bool Separator::CopyToHolders(uint64_t bytes)
{
    for (uint64_t left = bytes; left != 0;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, kChunkSize));
        // Reads from the input even when both holders are lost, to stay in step with the packet
        // boundaries.
        if (!job_.pInput->Read(n, chunk_) || (!ir_.lost && !ir_.pipe->Write(n, chunk_)) ||
            (!uv_.lost && !uv_.pipe->Write(n, chunk_)))
            return false;
        left -= n;
    }
    return true;
}

bool Separator::ForwardToHolders(const ImagePacket& irHeader, const ImagePacket& uvHeader, uint32_t payload)
{
    if (!Reserve(ir_, uint64_t{kHeaderSize} + payload, irHeader) ||
        !Reserve(uv_, uint64_t{kHeaderSize} + payload, uvHeader))
        return false;
    if ((!ir_.lost && !ir_.pipe->Write(kHeaderSize, &irHeader)) ||
        (!uv_.lost && !uv_.pipe->Write(kHeaderSize, &uvHeader)))
        return false;
    return CopyToHolders(payload);
}

bool Separator::ForwardImageInfo(const ImagePacket& header)
{
    // Too short to hold the structure, so the payload goes to both holders unchanged.
    if (header.dwSize < sizeof(ImagePacketImageInfo))
        return ForwardToHolders(header, header, header.dwSize);
    ImagePacketImageInfo info;
    if (!job_.pInput->Read(sizeof info, &info))
        return false;
    // Each output image keeps one of the three bytes of a pixel: 7650 bytes per line become 2550.
    info.ImageSize /= 3;
    info.BytesPerLine /= 3;
    ImagePacketImageInfo irInfo = info;
    ImagePacketImageInfo uvInfo = info;
    irInfo.ScanMode = kIRScanMode;
    uvInfo.ScanMode = kUVScanMode;
    // Bytes behind the known structure are copied as they are. The payload keeps its length, so
    // the original header fits both copies.
    const uint32_t rest = header.dwSize - static_cast<uint32_t>(sizeof info);
    const uint64_t total = uint64_t{kHeaderSize} + header.dwSize;
    if (!Reserve(ir_, total, header) || !Reserve(uv_, total, header))
        return false;
    if (!ir_.lost && (!ir_.pipe->Write(kHeaderSize, &header) || !ir_.pipe->Write(sizeof irInfo, &irInfo)))
        return false;
    if (!uv_.lost && (!uv_.pipe->Write(kHeaderSize, &header) || !uv_.pipe->Write(sizeof uvInfo, &uvInfo)))
        return false;
    return CopyToHolders(rest);
}

bool Separator::PassData(const ImagePacket& header)
{
    if (!job_.pNormalOutput->Write(kHeaderSize, &header))
        return false;
    const bool dump = GetDebugLevel() > 2;
    // Only the effective bytes are dumped, though the whole payload is passed on. With size 60000
    // and effective size 50000, the pieces are 49152 and 10848 bytes, and 49152 and 848 of them
    // reach the dump.
    uint64_t effective = std::min(header.dwEffectiveSize, header.dwSize);
    for (uint64_t left = header.dwSize; left != 0;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, kChunkSize));
        if (!job_.pInput->Read(n, chunk_) || !job_.pNormalOutput->Write(n, chunk_))
            return false;
        const uint64_t dumped = std::min<uint64_t>(n, effective);
        if (dump && dumped != 0)
            AppendDumpFile(normalDump_, chunk_, dumped);
        effective -= dumped;
        left -= n;
    }
    return true;
}

bool Separator::SplitData(const ImagePacket& header)
{
    ImagePacket plane = header;
    // Each plane's header must announce exactly the bytes the loop below writes. A payload of
    // 90000 bytes gives 30000 per plane.
    plane.dwSize = header.dwSize / 3;
    plane.dwEffectiveSize = std::min(header.dwEffectiveSize, header.dwSize) / 3;
    const uint64_t total = uint64_t{kHeaderSize} + plane.dwSize;
    if (!Reserve(ir_, total, plane) || !Reserve(uv_, total, plane))
        return false;
    if ((!ir_.lost && !ir_.pipe->Write(kHeaderSize, &plane)) || (!uv_.lost && !uv_.pipe->Write(kHeaderSize, &plane)))
        return false;
    const bool dump = GetDebugLevel() > 2;
    uint64_t effective = plane.dwEffectiveSize;
    uint64_t planeLeft = plane.dwSize;
    // Each piece except the last is a full chunk, a multiple of 3, so pixels never straddle two
    // pieces. A payload of 49154 bytes is read as 49152 and 2; the first gives 16384 pixels, the
    // second none.
    for (uint64_t left = header.dwSize; left != 0;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, kChunkSize));
        if (!job_.pInput->Read(n, chunk_))
            return false;
        left -= n;
        // Whole pixels only: the last piece's one or two extra bytes belong to no pixel.
        const auto pixels = static_cast<uint32_t>(std::min<uint64_t>(n / 3, planeLeft));
        for (uint32_t i = 0; i < pixels; ++i) {
            // Byte 1 of a pixel is IR and byte 2 is UV; byte 0 goes to neither image.
            irPlane_[i] = chunk_[3 * i + 1];
            uvPlane_[i] = chunk_[3 * i + 2];
        }
        planeLeft -= pixels;
        if (pixels == 0)
            continue;
        if ((!ir_.lost && !ir_.pipe->Write(pixels, irPlane_)) || (!uv_.lost && !uv_.pipe->Write(pixels, uvPlane_)))
            return false;
        const uint64_t dumped = std::min<uint64_t>(pixels, effective);
        if (dump && dumped != 0) {
            AppendDumpFile(ir_.dumpName, irPlane_, dumped);
            AppendDumpFile(uv_.dumpName, uvPlane_, dumped);
        }
        effective -= dumped;
    }
    return true;
}

// Run has already written the end-of-job packet to the holder, so moving the pipe's content also
// closes the image. A lost holder dropped that packet, so it is rebuilt here from endOfJob.
bool Separator::MoveHeld(Holder& holder, const ImagePacket& endOfJob)
{
    // The thread is the holder's only writer and reader, so everything it holds is there now.
    for (uint64_t left = holder.pipe->GetData(); left != 0;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, kChunkSize));
        if (!holder.pipe->Read(n, chunk_) || !job_.pNormalOutput->Write(n, chunk_))
            return false;
        left -= n;
    }
    if (!holder.lost)
        return true;
    // The held image lost its end: report the shortage, then end it as it would have ended.
    holder.lost = false;
    ImagePacket end = endOfJob;
    // The payload of the end packet was dropped too, so the size must be 0, or the reader would
    // take the next header for payload.
    end.dwSize = 0;
    end.dwEffectiveSize = 0;
    return job_.pNormalOutput->Write(kHeaderSize, &holder.failure) && job_.pNormalOutput->Write(kHeaderSize, &end);
}

void Separator::StartImage()
{
    // Counts images at every debug level; the three dump names of one image share the number.
    ++image_;
    const char* serial = job_.serialNumber.c_str();
    std::snprintf(normalDump_, sizeof normalDump_, "%s-DeIRUVRaw%03u_Normal.raw", serial, image_);
    std::snprintf(ir_.dumpName, sizeof ir_.dumpName, "%s-DeIRUVRaw%03u_IR.raw", serial, image_);
    std::snprintf(uv_.dumpName, sizeof uv_.dumpName, "%s-DeIRUVRaw%03u_UV.raw", serial, image_);
    if (GetDebugLevel() <= 2)
        return;
    // The dump writes append, so files left by an earlier job must go first.
    DeleteDumpFile(normalDump_);
    DeleteDumpFile(ir_.dumpName);
    DeleteDumpFile(uv_.dumpName);
}

void Separator::Run()
{
    ir_.pipe = job_.pIROutput;
    ir_.dumpSuffix = "IR";
    uv_.pipe = job_.pUVOutput;
    uv_.dumpSuffix = "UV";
    // Only the low 24 bits hold the image type; the upper bits are masked off before the
    // comparison.
    const uint32_t imageType = job_.dwScanMode & 0xFFFFFFu;
    const bool alwaysIRUV = imageType == 6 || imageType == 7;
    State state = alwaysIRUV ? State::IRUV : State::Normal;
    int32_t previous = kPacketEndOfJob;
    bool previousData = false;
    bool discard = false;
    for (;;) {
        LogPrintf(3, state == State::Normal ? "DeIRUVThread: Image = Normal" : "DeIRUVThread: Image = IR + UV");
        ImagePacket header;
        if (!job_.pInput->Read(kHeaderSize, &header))
            return;
        const int32_t type = header.ImagePacketType;
        if (IsData(header)) {
            // The first data packet after any other packet starts a new image, and with it new
            // dump files.
            if (!previousData)
                StartImage();
            previous = type;
            previousData = true;
            LogPrintf(3, "DeIRUVThread: Get Image Packet size=%u", header.dwSize);
            LogPrintf(3, "DeIRUVThread: Effective size=%u", header.dwEffectiveSize);
            LogPrintf(3, "DeIRUVThread: Is Last Image Packet=%d", header.blLastImagePacket);
            bool ok;
            // After a cancel the image data is read and dropped, but control packets still pass,
            // so the readers of the output get their page and job ends.
            if (discard)
                ok = Copy(header.dwSize, nullptr);
            else if (state == State::Normal)
                ok = PassData(header);
            else
                ok = SplitData(header);
            if (!ok)
                return;
            continue;
        }

        LogPrintf(3, "DeIRUVThread: Forward Packet (Type=%d)", type);
        bool ok;
        if (state == State::Normal) {
            ok = job_.pNormalOutput->Write(kHeaderSize, &header) && Copy(PayloadSize(header), job_.pNormalOutput);
        } else if (type == kPacketEndOfJob) {
            // IR is not the last image of the segment: its end must not finish the job, because UV
            // still follows. The UV end keeps the original header and so carries the real job
            // state.
            ImagePacket irEnd = header;
            irEnd.bADFStatus = 1;
            irEnd.blJobFinished = 0;
            ok = ForwardToHolders(irEnd, header, header.dwSize) && MoveHeld(ir_, irEnd) && MoveHeld(uv_, header);
        } else if (type == kPacketImageInformation) {
            ok = ForwardImageInfo(header);
        } else {
            ok = ForwardToHolders(header, header, PayloadSize(header));
        }
        if (!ok)
            return;

        if (type == kPacketEndOfJob) {
            // The segment counts as a page only when an end of page came directly before its end
            // of job. Otherwise the page counts and the state stay as they are, and the next
            // segment is treated like this one.
            if (previous == kPacketEndOfPage) {
                job_.pInput->DecreasePageCount();
                if (state == State::Normal) {
                    job_.pNormalOutput->IncreasePageCount();
                } else {
                    job_.pIROutput->IncreasePageCount();
                    job_.pUVOutput->IncreasePageCount();
                }
                // With a page in each segment, the first is normal, the second IR + UV, the third
                // normal again.
                if (!alwaysIRUV)
                    state = state == State::Normal ? State::IRUV : State::Normal;
            }
            // The cancel flag is read only between segments, so a segment already started is
            // delivered whole.
            discard = Cancelled();
            // Comes after MoveHeld, so the held images have reached the normal output before the
            // thread ends.
            if (header.blJobFinished)
                return;
        }
        previous = type;
        previousData = false;
    }
}

}  // namespace

unsigned DeIRUVThread(void* argument)
{
    auto& job = *static_cast<DeIRUVJob*>(argument);
    // Separator uses the four pipes without testing them, so a missing one ends the thread here,
    // before it is added to the log.
    if (job.pInput == nullptr || job.pNormalOutput == nullptr || job.pIROutput == nullptr || job.pUVOutput == nullptr)
        return 0;
    const uint32_t threadId = OsCurrentThreadId();
    LogAddThread(threadId);
    {
        Separator separator(job);
        separator.Run();
    }
    LogRemoveThread(threadId);
    return 0;
}
