// The command layer: the command blocks of each operation, the sense mapping, the multi-feed filter
// and the end-of-page logic of two-sided image reads.
#include "lld/device/IoObject.h"

#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/DeviceList.h"
#include "lld/device/Log.h"

namespace {

// A multi-feed is held back only when the descriptor's byte 62 has bit 3 clear.
constexpr uint32_t kMultifeedFlagOffset = 62;
constexpr uint8_t kMultifeedDeferOffBit = 0x08;
// Size of an inquiry page's header. Inquiry reads this much first, because bytes 3 and 4 hold the
// page's length, and refuses any buffer that cannot take it.
constexpr uint32_t kInquiryHeaderSize = 5;
// MediaCheckBlock carries its length in one byte, so 255 is the largest that survives the cast in
// MediaCheck; 256 would go out as 0.
constexpr uint32_t kMaxMediaCheckLength = 0xFF;
// The window command has a 24-bit length, and SetWindow rejects anything larger before it builds
// the block.
constexpr uint32_t kMaxWindowLength = 0xFFFFFF;

}  // namespace

// Prepares one template block per command with the opcode and control id filled in. The operations
// copy a template and set their own fields in the copy, so nothing from one call leaks into the
// next. The lock state made here holds no lock yet; HasLock stays false until InitializeDevice
// succeeds.
IoObject::IoObject() : wControlId(GetDriverControlId()), pLockState(MakeLockState())
{
    LogPrintf(1, "=>IoObject::IoObject()");
    lLastError = 0;
    SetFieldText(szPortType, "Unknown");
    SetFieldText(szPortAddress, "Unknown");
    SetIOTimeout(0);
    stRequestSenseCmd = MakeCommandBlock<RequestSenseBlock>(opcode::kRequestSense, wControlId);
    stRequestSenseCmd.byAllocationLength = static_cast<uint8_t>(kSenseDataSize);
    stMediaCheckCmd = MakeCommandBlock<MediaCheckBlock>(opcode::kMediaCheck, wControlId);
    stInquiryCmd = MakeCommandBlock<InquiryBlock>(opcode::kInquiry, wControlId);
    stReserveUnitCmd = MakeCommandBlock<ReserveUnitBlock>(opcode::kReserveUnit, wControlId);
    stReleaseUnitCmd = MakeCommandBlock<ReleaseUnitBlock>(opcode::kReleaseUnit, wControlId);
    stSetWindowCmd = MakeCommandBlock<SetWindowBlock>(opcode::kSetWindow, wControlId);
    stReadDataCmd = MakeCommandBlock<ReadDataBlock>(opcode::kReadData, wControlId);
    stSendDataCmd = MakeCommandBlock<SendDataBlock>(opcode::kSendData, wControlId);
    LogPrintf(1, "<=IoObject::IoObject()");
}

IoObject::~IoObject()
{
    LogPrintf(1, "=>IoObject::~IoObject()");
    // Ends a hold still in force and drops the lock. Tokens that outlive the object share the lock
    // state, so releasing them later finds no hold and does nothing. The call is qualified because
    // a destructor cannot reach an override in a derived class anyway.
    IoObject::TerminateDevice();
    LogPrintf(1, "<=IoObject::~IoObject()");
}

// The one way from the operations below to DoIo. readLength counts bytes coming from the device
// and writeLength bytes going to it; the operations here set at most one of them, and both are 0
// for a command without data.
bool IoObject::RunCommand(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength)
{
    return DoIo(block, buffer, readLength, writeLength);
}

void IoObject::ClearImageFields()
{
    dwSenseInfo = 0;
    dwImageWidth = 0;
    dwImageHeight = 0;
    dwImageSize = 0;
    dwImageBytesPerLine = 0;
    dwImageScanMode = 0;
    wImageJPEGDRI = 0;
}

// This implementation reports the device as present every time, so with it IoLockStart finds the
// device again only when there is no lock.
bool IoObject::CheckDevice()
{
    LogPrintf(1, "=>IoObject::CheckDevice()");
    LogPrintf(1, "<=IoObject::CheckDevice() ret=%d", 1);
    return true;
}

// Reads into a local record, so stSense keeps its earlier content when the command itself fails.
// False therefore has two meanings: the sense could not be fetched, or it was fetched and
// ProcessSense mapped it to something other than TL_OK.
bool IoObject::RequestSense(uint8_t mode)
{
    RequestSenseBlock block = stRequestSenseCmd;
    block.byMode = mode;
    SenseData sense{};
    if (!RunCommand(ToCommandBlock(block), &sense, kSenseDataSize, 0))
        return false;
    stSense = sense;
    return ProcessSense();
}

// Turns stSense into lLastError and the image fields. End of page, end of image and end of scan
// also return false, so callers such as ReadImage must look at lLastError to tell a normal ending
// from a failure.
bool IoObject::ProcessSense()
{
    LogPrintf(1, "=>IoObject::ProcessSense() ");
    const uint16_t pair = static_cast<uint16_t>(stSense.byASC << 8 | stSense.byASCQ);
    // A record that is not valid carries no image fields worth keeping.
    const bool valid = SenseRecordValid(stSense);
    lLastError = SenseToStatus(stSense);
    bool result = lLastError == TL_OK;
    // The fields are taken only from a valid record with a status other than TL_OK. A good status
    // clears them as well, so that the byte count of an earlier transfer is not mistaken for that
    // of the current one.
    if (!result && valid) {
        dwSenseInfo = Swap32(stSense.dwSenseInfo);
        dwImageWidth = Swap32(stSense.dwImageWidth);
        dwImageHeight = Swap32(stSense.dwImageHeight);
        dwImageSize = Swap32(stSense.dwImageSize);
        wImageJPEGDRI = Swap16(stSense.wImageJPEGDRI);
        dwImageBytesPerLine = Swap32(stSense.dwImageBytesPerLine);
        dwImageScanMode = Swap32(stSense.dwImageScanMode);
    } else {
        ClearImageFields();
    }
    LogPrintf(1, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i", pair, stSense.byResponseCode,
              lLastError);
    if (lLastError == TL_END_OF_SCAN || lLastError == TL_END_OF_IMAGE || lLastError == TL_END_OF_PAGE) {
        LogPrintf(1, "FW -- dwSenseInfo = %d", static_cast<int>(dwSenseInfo));
        LogPrintf(1, "FW -- dwImageSize = %d", static_cast<int>(dwImageSize));
        LogPrintf(1, "FW -- dwImageWidth = %d", static_cast<int>(dwImageWidth));
        LogPrintf(1, "FW -- dwImageHeight = %d", static_cast<int>(dwImageHeight));
        LogPrintf(1, "FW -- wImageJPEGDRI = %d", wImageJPEGDRI);
        LogPrintf(1, "FW -- dwImageScanMode = 0x%04x", dwImageScanMode);
    }
    LogPrintf(1, "<=IoObject::ProcessSense() Ret=%d", result ? 1 : 0);
    return result;
}

bool IoObject::MediaCheck(void* buffer, uint32_t length, uint8_t mode)
{
    if (length > kMaxMediaCheckLength || (length != 0 && !buffer)) {
        lLastError = TL_ERR_INVALID;
        return false;
    }
    MediaCheckBlock block = stMediaCheckCmd;
    block.byMode = mode;
    block.byLength = static_cast<uint8_t>(length);
    // Mode 2 is the one mode that sends the buffer to the device; the other modes fill it from the
    // device.
    if (mode == 2)
        return RunCommand(ToCommandBlock(block), buffer, 0, length);
    return RunCommand(ToCommandBlock(block), buffer, length, 0);
}

// Works in two passes: the header alone gives the page's length, then the whole page is read from
// its start into the same buffer, overwriting the header. On failure the buffer may already hold
// the header.
bool IoObject::Inquiry(void* buffer, uint32_t length, uint8_t page)
{
    LogPrintf(1, "=>IoObject::Inquiry()");
    bool ok = false;
    if (!buffer || length < kInquiryHeaderSize) {
        lLastError = TL_ERR_INVALID;
    } else {
        auto* bytes = static_cast<uint8_t*>(buffer);
        InquiryBlock block = stInquiryCmd;
        block.byPage = page;
        block.byAllocationLength = static_cast<uint8_t>(kInquiryHeaderSize);
        ok = RunCommand(ToCommandBlock(block), buffer, kInquiryHeaderSize, 0);
        uint32_t full = 0;
        if (ok) {
            uint16_t wire;
            // Copied bytewise because offset 3 need not be aligned for a 16-bit read.
            std::memcpy(&wire, bytes + 3, sizeof wire);
            full = Swap16(wire);
            // The page's length counts its own header; anything shorter is not a page.
            if (full < kInquiryHeaderSize) {
                lLastError = TL_ERR_DEVICE;
                ok = false;
            }
        }
        if (ok) {
            // A page longer than the caller's buffer is cut to fit: with a 96-byte buffer and a
            // page of 120, 96 bytes are read.
            if (full > length)
                full = length;
            block.byAllocationLength = static_cast<uint8_t>(full & 0xFF);
            ok = RunCommand(ToCommandBlock(block), buffer, full, 0);
        }
        if (ok) {
            LogPrintf(1, "Dump Inquiry  --  Version = %d", bytes[2]);
            LogHexDump(1, buffer, full);
        }
    }
    LogPrintf(1, "<=IoObject::Inquiry() Ret=%d", ok ? 1 : 0);
    return ok;
}

bool IoObject::InquiryBasic(void* buffer, uint32_t length) { return Inquiry(buffer, length, 0); }

bool IoObject::ReserveUnit(uint8_t parameter)
{
    ReserveUnitBlock block = stReserveUnitCmd;
    block.byParameter = parameter;
    return RunCommand(ToCommandBlock(block), nullptr, 0, 0);
}

bool IoObject::ReleaseUnit(uint8_t controlLink)
{
    ReleaseUnitBlock block = stReleaseUnitCmd;
    block.byControlLink = controlLink;
    const bool ok = RunCommand(ToCommandBlock(block), nullptr, 0, 0);
    // Opens the span in which FilterAfterIo may hold back a multi-feed again, whether or not the
    // release succeeded.
    blBeforeFirstImageRead = true;
    return ok;
}

bool IoObject::SetWindow(void* descriptor, uint32_t length)
{
    if (length > kMaxWindowLength || (length != 0 && !descriptor)) {
        lLastError = TL_ERR_INVALID;
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    // The descriptor needs at least 63 bytes for byte 62 to exist; a shorter one disarms the
    // filter. With byte 62 at 0x00 the filter is armed, with 0x08 it is not. The setting is made
    // before the command runs and stays even if the command fails.
    blMultifeedArmed = length > kMultifeedFlagOffset && (bytes[kMultifeedFlagOffset] & kMultifeedDeferOffBit) == 0;
    SetWindowBlock block = stSetWindowCmd;
    block.dwLength24 = Swap32(length);
    const bool ok = RunCommand(ToCommandBlock(block), descriptor, 0, length);
    blBeforeFirstImageRead = true;
    return ok;
}

bool IoObject::ReadData(void* buffer, uint32_t length, DataTypeCode type)
{
    if (length != 0 && !buffer) {
        lLastError = TL_ERR_INVALID;
        return false;
    }
    // Cleared before the command runs, so a multi-feed reported by this image read itself is not
    // held back by FilterAfterIo but reaches the caller at once.
    if (type == kDataImage)
        blBeforeFirstImageRead = false;
    ReadDataBlock block = stReadDataCmd;
    block.wDataType = Swap16(type);
    block.dwLength = Swap32(length);
    block.byExtra = byReadExtra;
    const bool ok = RunCommand(ToCommandBlock(block), buffer, length, 0);
    // Delivers a multi-feed that FilterAfterIo held back, once, on the first image read that
    // succeeds. The buffer is already filled at this point although the result is false. If the
    // read fails, its own error goes out and the event stays held for a later read.
    if (ok && type == kDataImage && blMultifeedArmed && blMultifeedHeld) {
        blMultifeedHeld = false;
        lLastError = TL_ERR_MULTIFEED;
        return false;
    }
    return ok;
}

// Hands extra to ReadData through the member byReadExtra and sets it back to 0, so that plain
// reads send 0. Since the value passes through the object, two threads must not read through it at
// the same time.
bool IoObject::ReadDataEx(void* buffer, uint32_t length, DataTypeCode type, uint8_t extra)
{
    byReadExtra = extra;
    const bool ok = ReadData(buffer, length, type);
    byReadExtra = 0;
    return ok;
}

// Only the type and length are swapped to wire order; the data goes out as the caller laid it out.
// A null buffer is accepted with length 0 only.
bool IoObject::SendData(void* buffer, uint32_t length, DataTypeCode type)
{
    if (length != 0 && !buffer) {
        lLastError = TL_ERR_INVALID;
        return false;
    }
    SendDataBlock block = stSendDataCmd;
    block.wDataType = Swap16(type);
    block.dwLength = Swap32(length);
    return RunCommand(ToCommandBlock(block), buffer, 0, length);
}

namespace {

// What one side's read ended with.
struct SideResult {
    bool blEndOfPage = false;
    bool blEndOfImage = false;
    bool blEndOfScan = false;
    // Set only while the filter is armed; without it a multi-feed counts as a failed read.
    bool blMultifeed = false;
    bool blFailed = false;
    int32_t lError = 0;       // the code of a failed read, 0 otherwise
    // Starts as the requested length and is replaced by the device's count when the read ends with
    // an end code.
    uint32_t dwLength = 0;    // the valid bytes of the block
};

}  // namespace

// Reads the front, then the rear, notes how each ended and merges the two into one result. A null
// pointer leaves that side out. False is also the normal answer at the end of a page, image or
// scan: lLastError says which, and received still gives the valid bytes.
bool IoObject::ReadImage(void* front, void* rear, uint32_t length, DataTypeCode type, uint32_t* received)
{
    LogPrintf(1, "=>IoObject::ReadImage()");
    LogPrintf(1, "Front=%lx Rear=%lx type=%d Read size=%d", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(front)),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rear)), type, static_cast<int>(length));
    SideResult f;
    SideResult r;
    f.dwLength = length;
    r.dwLength = length;

    // The device's byte count of the last transfer, which a device may report larger than asked.
    auto limit = [&](SideResult& side, const char* format) {
        // For a length of 65536, a count of 1200 gives 1200, while a count of 70000 is logged and
        // cut to 65536, so the caller never reads past its buffer.
        side.dwLength = dwSenseInfo;
        if (dwSenseInfo > length) {
            LogPrintf(1, format, static_cast<int>(dwSenseInfo), static_cast<int>(length));
            side.dwLength = length;
        }
    };
    constexpr const char* kFrontEop = "IoObject::ReadImage() detect error : Front EOP size=%d exceed transfer size, change to %d";
    constexpr const char* kRearEop = "IoObject::ReadImage() detect error : Rear EOP size=%d exceed transfer size, change to %d";

    if (front && !ReadData(front, length, type)) {
        switch (lLastError) {
        case TL_END_OF_PAGE:
            f.blEndOfPage = true;
            limit(f, kFrontEop);
            break;
        case TL_END_OF_IMAGE:
            f.blEndOfImage = true;
            limit(f, "IoObject::ReadImage() detect error : Front EOF size=%d exceed transfer size, change to %d");
            break;
        case TL_END_OF_SCAN:
            f.blEndOfScan = true;
            limit(f, "IoObject::ReadImage() detect error : Front S_EOS size=%d exceed transfer size, change to %d");
            break;
        case TL_COMPOSITE_EOP_MULTIFEED:
            f.blFailed = !blMultifeedArmed;
            f.blMultifeed = f.blEndOfPage = blMultifeedArmed;
            if (blMultifeedArmed)
                limit(f, kFrontEop);
            break;
        case TL_ERR_MULTIFEED:
            // No limit here: the event held back by ReadData comes after a complete transfer, so
            // the requested length stands.
            f.blFailed = !blMultifeedArmed;
            f.blMultifeed = blMultifeedArmed;
            break;
        default:
            f.blFailed = true;
            break;
        }
        if (f.blFailed)
            f.lError = lLastError;
    }
    // The rear is read even when the front reached an end code, since both sides belong to the
    // same sheet. Only a failed front skips it, which also keeps the front's code in lLastError.
    if (rear && !f.blFailed && !ReadData(rear, length, type)) {
        switch (lLastError) {
        case TL_END_OF_IMAGE:
            r.blEndOfImage = true;
            limit(r, "IoObject::ReadImage() detect error : Rear EOF size=%d exceed transfer size, change to %d");
            break;
        case TL_END_OF_PAGE:
            r.blEndOfPage = true;
            limit(r, kRearEop);
            break;
        case TL_COMPOSITE_EOP_MULTIFEED:
            r.blFailed = !blMultifeedArmed;
            r.blMultifeed = r.blEndOfPage = blMultifeedArmed;
            if (blMultifeedArmed)
                limit(r, kRearEop);
            break;
        case TL_ERR_MULTIFEED:
            r.blFailed = !blMultifeedArmed;
            r.blMultifeed = blMultifeedArmed;
            break;
        // End of scan has no case of its own on this side, so it lands here as well: received
        // becomes 0 and lLastError keeps that code.
        default:
            r.blFailed = true;
            break;
        }
        if (r.blFailed)
            r.lError = lLastError;
    }

    // With both sides read, the front's length is the one reported.
    uint32_t got = front ? f.dwLength : r.dwLength;
    bool result = true;
    if (f.blFailed || r.blFailed) {
        // lLastError is still that of the failed read.
        got = 0;
        LogPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", f.lError, r.lError);
        result = false;
    } else {
        int32_t code = TL_OK;
        // The order sets the priority: end of image, then end of scan, then end of page, then a
        // lone multi-feed. A multi-feed is combined only with end of page; if the front ends the
        // image while the rear reports a multi-feed, the result is TL_END_OF_IMAGE.
        if (f.blEndOfImage || r.blEndOfImage) {
            code = TL_END_OF_IMAGE;
        } else if (f.blEndOfScan) {
            code = TL_END_OF_SCAN;
        } else if (f.blEndOfPage || r.blEndOfPage) {
            // Sides that disagree about the page's end or its size are only logged; the result
            // stays an end of page.
            if (front && rear) {
                if (f.blEndOfPage != r.blEndOfPage)
                    LogPrintf(1, "IoObject::ReadImage() detect error : Front EOP=%d RearEOP=%d, not both page have EOP",
                              f.blEndOfPage ? 1 : 0, r.blEndOfPage ? 1 : 0);
                else if (f.dwLength != r.dwLength)
                    LogPrintf(1,
                              "IoObject::ReadImage() detect error : Front EOP size=%d RearEOP size=%d, both page does "
                              "different EOP size",
                              static_cast<int>(f.dwLength), static_cast<int>(r.dwLength));
            }
            // The two events may come from different sides: a multi-feed on the front and an end
            // of page on the rear give the composite code.
            code = (f.blMultifeed || r.blMultifeed) ? TL_COMPOSITE_EOP_MULTIFEED : TL_END_OF_PAGE;
        } else if (f.blMultifeed || r.blMultifeed) {
            code = TL_ERR_MULTIFEED;
        }
        if (code != TL_OK) {
            // Written again because the rear's read may have replaced the code the front left
            // there.
            lLastError = code;
            result = false;
        }
    }
    if (received)
        *received = got;
    LogPrintf(1, "<=IoObject::ReadImage() ret=%d", result ? 1 : 0);
    return result;
}

bool IoObject::DoIoPass(int, void*, uint32_t, uint32_t*, int32_t) { return true; }

bool IoObject::FilterBeforeIo(const CommandBlock&, void*, uint32_t, uint32_t) { return true; }

// Turns a multi-feed reported before the first image read into a success and remembers it, so that
// the caller goes on to read the page; ReadData reports it later. The command's outcome changes
// through result, while the return value is true in every case.
bool IoObject::FilterAfterIo(const CommandBlock&, void*, uint32_t, uint32_t, bool& result)
{
    if (blBeforeFirstImageRead && blMultifeedArmed && !result && lLastError == TL_ERR_MULTIFEED) {
        blMultifeedHeld = true;
        lLastError = TL_OK;
        result = true;
        LogPrintf(1, " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and reset error");
    }
    return true;
}

bool IoObject::PrepareReadImage()
{
    LogPrintf(1, "=>IoObject::PrepareReadImage()");
    LogPrintf(1, "<=IoObject::PrepareReadImage()");
    return true;
}

bool IoObject::FinishReadImage()
{
    LogPrintf(1, "=>IoObject::FinishReadImage()");
    LogPrintf(1, "<=IoObject::FinishReadImage()");
    return true;
}

// Only stores the value; the constructor starts it at 0.
void IoObject::SetIOTimeout(int32_t seconds)
{
    LogPrintf(1, "=>IoObject::SetIOTimeout()");
    lIOTimeout = seconds;
    LogPrintf(1, "  IO Timeout--> %d", seconds);
    LogPrintf(1, "<=IoObject::SetIOTimeout()");
}

// A null pointer is accepted and still gives true.
bool IoObject::GetControlId(ControlId* controlId) const
{
    if (controlId)
        *controlId = wControlId;
    return true;
}
