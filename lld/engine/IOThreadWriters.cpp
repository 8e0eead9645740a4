// The device reader's transfer modes and packet writers: which buffers a read fills and which pipe
// each packet goes to, plus the tune-length and JPEG table blocks it sends at the job's start.
#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/engine/IOThread.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/Pipe.h"

// Turns the job's scan method and duplex mode into the flags that pick the buffers a read fills
// and the packet writer to use. Flags not set here keep their member defaults, so a result with
// nothing changed means front side only, into the front device buffer.
IOTransferMode GetIOTransferMode(uint32_t scanMethod, uint32_t mode, bool capability37)
{
    IOTransferMode m;
    // Only this scan method looks at mode, and it returns before capability37 is considered; for
    // every other method mode is ignored.
    if (scanMethod == 4) {
        m.blRearData = true;
        switch (mode) {
        case 0:
            m.blBothSidesWrite = true;
            m.blRearDestination = true;
            break;
        case 1:
            m.blDoublePage = true;
            break;
        case 2:
        case 3:
            m.blDoublePage = true;
            m.blWholeBlockEnd = true;
            m.blNoRemainderWrite = true;
            break;
        // The sides come as two passes of the page loop, so each pass is handled like a
        // single-sided page and blRearData goes back to false.
        case 4:
        case 5:
            m.blRearData = false;
            m.blPairPage = true;
            break;
        case 6:
            m.blPageAlternate = true;
            break;
        case 7:
            m.blBlockAlternate = true;
            break;
        default:
            // A fresh value drops the blRearData set above. With both destinations off and
            // blDefined false, the caller can tell this result from a usable mode.
            return IOTransferMode{.blRearData = false, .blFrontDestination = false, .blDefined = false};
        }
        return m;
    }
    m.blNoRemainderWrite = capability37;
    // These methods fill only the rear destination, which is placed in the front device buffer.
    // The page and block writers take their data from that buffer too.
    if (scanMethod == 5 || scanMethod == 12) {
        m.blFrontDestination = false;
        m.blRearDestination = true;
        m.blRearIntoFront = true;
    }
    return m;
}

void BuildTuneLengthBlock(uint8_t (&block)[kTuneLengthBlockSize], uint16_t first, uint16_t second, bool useFirst,
                          bool useSecond)
{
    std::memset(block, 0, sizeof block);
    block[2] = 1;
    // The length byte counts the whole block, including these four leading bytes.
    block[3] = kTuneLengthBlockSize;
    uint16_t flags = 0;
    uint16_t a = 0;
    uint16_t b = 0;
    if (useFirst) {
        // Bit 15 of each input is a flag and the low 15 bits are the value. Flag bit 0 copies the
        // top bit of first.
        flags |= (first >> 15) & 1u;
        a = first & 0x7FFFu;
    }
    if (useSecond) {
        // Flag bit 1 tells whether the two top bits differ, not what second's own top bit is. With
        // both used, first 0x8064 and second 0x0032 give flags 3, a 0x64 and b 0x32; second 0x8032
        // would give flags 1.
        flags |= static_cast<uint16_t>((((first ^ second) >> 15) & 1u) << 1);
        b = second & 0x7FFFu;
    }
    StoreBE16(block + 4, flags);
    StoreBE16(block + 6, a);
    StoreBE16(block + 8, b);
}

void BuildJpegTableBlock(uint8_t (&block)[kJpegTableBlockSize], const JpegTables& tables)
{
    // Clearing the four leading bytes is enough, because the two 64-byte tables overwrite the
    // rest: 4 + 64 + 64 = 132.
    std::memset(block, 0, 4);
    block[2] = 1;
    block[3] = kJpegTableBlockSize;
    std::memcpy(block + 4, tables.abyLuminanceQuant, 64);
    std::memcpy(block + 68, tables.abyChrominanceQuant, 64);
}

namespace {

// The bytes of the device buffer part that starts at `part` (front or rear device buffer).
uint64_t PartSize(const DeviceContext& context, const uint8_t* part)
{
    const uint8_t* base = context.pDeviceBuffer.get();
    // A missing buffer, or a part outside it, counts as zero bytes, so InPart then refuses any
    // non-empty range.
    if (base == nullptr || part == nullptr || part < base || part >= base + context.qwDeviceBufferSize)
        return 0;
    const uint64_t start = static_cast<uint64_t>(part - base);
    // The front part ends where the rear part begins.
    const uint8_t* rear = context.pRearDeviceBuffer;
    // Without this limit a front range could run on into the rear half. With a 0x20000-byte buffer
    // and the rear part at 0x10000, the front part has 0x10000 bytes, not 0x20000.
    if (part == context.pFrontDeviceBuffer && rear != nullptr && rear > part && rear < base + context.qwDeviceBufferSize)
        return static_cast<uint64_t>(rear - part);
    return context.qwDeviceBufferSize - start;
}

bool InPart(const DeviceContext& context, const uint8_t* part, uint64_t offset, uint32_t size)
{
    // The offset is tested first so that the subtraction cannot wrap, and offset + size is never
    // formed. In a part of 1000 bytes, offset 900 allows size 100 but not 101.
    return offset <= PartSize(context, part) && size <= PartSize(context, part) - offset;
}

// A variable-length image has no page size that bounds the rear pipe, and its reader may be held
// behind the front page; the rear pipe grows instead of blocking the device reader.
int32_t MakeRoom(DeviceContext& context, Pipe& pipe, uint64_t bytes)
{
    if (!context.blVariableLength)
        return TL_OK;
    for (;;) {
        const uint64_t total = pipe.GetTotalBufferSize();
        const uint64_t maximum = pipe.GetMaximumAllocateSize();
        // Room is the free space plus what the pipe may still allocate. Free 10, total 100 and
        // maximum 120 give 30; the comparison keeps the unsigned difference from wrapping when
        // total has reached the maximum.
        const uint64_t room = pipe.GetFree() + (maximum > total ? maximum - total : 0);
        if (room >= bytes)
            return TL_OK;
        // The room is worked out again after each successful Enlarge, since one step may not be
        // enough. On failure, a non-zero pipe status separates a stopped pipe from a lack of
        // memory.
        if (!pipe.Enlarge())
            return pipe.Status() != 0 ? TL_ERR_ABORTED : TL_ERR_NO_MEMORY;
    }
}

ImagePacket DataHeader(DeviceContext& context, bool last, uint32_t size, uint32_t effective)
{
    ImagePacket header;
    header.ImagePacketType = kPacketData;
    header.bADFStatus = context.byPacketFeederStatus.load();
    header.dwSize = size;
    header.dwEffectiveSize = effective;
    header.lMessageStatusLong = context.lPendingMessage;
    header.blLastImagePacket = last ? 1 : 0;
    return header;
}

void Dump(const std::string& name, const uint8_t* data, uint32_t size)
{
    if (GetDebugLevel() >= 3 && !name.empty() && size != 0)
        AppendDumpFile(name.c_str(), data, size);
}

// One header and its payload to the pipe; the pending message travels with it.
int32_t WritePacket(DeviceContext& context, Pipe* pipe, const uint8_t* data, bool last, uint32_t size,
                    uint32_t effective, bool rear)
{
    if (pipe == nullptr)
        return TL_ERR_DEVICE;
    // Only rear packets reserve room, for header and payload together, so a failure here leaves
    // the pipe and the pending message untouched.
    if (rear) {
        const int32_t room = MakeRoom(context, *pipe, uint64_t{sizeof(ImagePacket)} + size);
        if (room != TL_OK)
            return room;
    }
    const ImagePacket header = DataHeader(context, last, size, effective);
    // Cleared once the header holds its copy, so that the next packet does not report the same
    // message again.
    context.lPendingMessage = 0;
    // The header must go first, as its dwSize tells the reader how many bytes follow. If it fails,
    // the payload is not attempted.
    if (!pipe->Write(sizeof header, &header) || !pipe->Write(size, data))
        return TL_ERR_ABORTED;
    return TL_OK;
}

}  // namespace

int32_t WriteSimultaneous(DeviceContext& context, bool both, bool last, uint32_t size, uint32_t effective,
                          uint64_t offset)
{
    // Both ranges are checked before anything is written, so a bad rear range cannot leave a front
    // packet without its other half.
    if (!InPart(context, context.pFrontDeviceBuffer, offset, size) ||
        (both && !InPart(context, context.pRearDeviceBuffer, offset, size)))
        return TL_ERR_DEVICE;
    const uint8_t* front = context.pFrontDeviceBuffer + offset;
    if (both) {
        // The rear half has no header of its own, so it must fit before the front header announces it.
        Pipe* rear = context.pRearDeviceInputPipe;
        if (rear == nullptr)
            return TL_ERR_DEVICE;
        const int32_t room = MakeRoom(context, *rear, size);
        if (room != TL_OK)
            return room;
    }
    // Passes false for rear because this is the front pipe, which is never enlarged here. The one
    // header describes both halves, which have the same size and offset.
    const int32_t status = WritePacket(context, context.pFrontDeviceInputPipe, front, last, size, effective, false);
    if (status != TL_OK)
        return status;
    Dump(context.IORawFrontDumpName, front, size);
    if (both) {
        const uint8_t* rear = context.pRearDeviceBuffer + offset;
        if (!context.pRearDeviceInputPipe->Write(size, rear))
            return TL_ERR_ABORTED;
        Dump(context.IORawRearDumpName, rear, size);
    }
    return TL_OK;
}

int32_t WritePageAlternate(DeviceContext& context, uint32_t imageCounter, bool last, uint32_t size, uint32_t effective,
                           uint64_t offset)
{
    if (!InPart(context, context.pFrontDeviceBuffer, offset, size))
        return TL_ERR_DEVICE;
    // The lowest bit picks the side: counters 0 and 2 go to the front pipe, 1 and 3 to the rear.
    // It also decides whether WritePacket makes room first.
    const bool rear = (imageCounter & 1u) != 0;
    LogPrintf(2, rear ? "IOThread: EOF duplex write data to (Rear) pipe." : "IOThread: EOF duplex write data to (Front) pipe.");
    const uint8_t* data = context.pFrontDeviceBuffer + offset;
    const int32_t status = WritePacket(context, rear ? context.pRearDeviceInputPipe : context.pFrontDeviceInputPipe,
                                       data, last, size, effective, rear);
    if (status == TL_OK)
        Dump(context.IORawFrontDumpName, data, size);
    return status;
}

int32_t WriteBlockAlternate(DeviceContext& context, bool front, bool last, uint32_t size, uint32_t effective,
                            uint64_t offset)
{
    if (!InPart(context, context.pFrontDeviceBuffer, offset, size))
        return TL_ERR_DEVICE;
    LogPrintf(2, front ? "IOThread: HX520 duplex write data to (Front) pipe." : "IOThread: HX520 duplex write data to (Rear) pipe.");
    const uint8_t* data = context.pFrontDeviceBuffer + offset;
    const int32_t status = WritePacket(context, front ? context.pFrontDeviceInputPipe : context.pRearDeviceInputPipe,
                                       data, last, size, effective, !front);
    // Bytes are dumped only after the pipe took them, so the dump files hold no refused blocks.
    if (status == TL_OK)
        Dump(front ? context.IORawFrontDumpName : context.IORawRearDumpName, data, size);
    return status;
}
