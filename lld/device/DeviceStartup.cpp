// The device start-up and the release of its resources.
#include "lld/device/DeviceStartup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Imprinter.h"
#include "lld/device/Log.h"
#include "lld/device/NVMRecord.h"

namespace {

// Brings a device to its working state in one pass under its device lock. The inquiry page is read
// and parsed first, because the image-processing flag, the NVM read, the gamma table size and the
// imprinter probe are chosen from its bytes. Gamma tables and the imprinter are built in locals
// and moved into the context after the last command has succeeded. A step that fails leaves its
// code in the context's lLastIoError through Fail and ends the run. Release takes the same lock,
// since destroying an imprinter can send a command.
constexpr uint32_t kInquiryBufferSize = 512;
constexpr size_t kInquiryLengthOffset = 3;
constexpr uint32_t kCapabilityInquiryRetry = 41;
constexpr size_t kInquiryNVMFlags = 89;
constexpr uint8_t kNVMPresent = 0x10;
constexpr size_t kInquiryImprinterFlags = 97;
constexpr uint8_t kImprinterPresent = 0x04;
constexpr size_t kInquiryGammaFlags = 120;

// A failed step's code: never 0, so that a failure cannot look like success.
bool Fail(DeviceContext& context, int32_t code)
{
    context.lLastIoError = code != TL_OK ? code : TL_ERR_DEVICE;
    return false;
}

bool ReadInquiry(DeviceContext& context, uint8_t (&buffer)[kInquiryBufferSize], size_t& length)
{
    IoObject& io = *context.pIoObject;
    bool ok = io.InquiryBasic(buffer, sizeof buffer);
    // Scanners without this capability get a single try; for the others the second result replaces
    // the first.
    if (!ok && context.pScanner->HasCapability(kCapabilityInquiryRetry))
        ok = io.InquiryBasic(buffer, sizeof buffer);
    if (!ok)
        return Fail(context, io.lLastError);
    // The command reads as many bytes as the page declares, up to the buffer.
    const size_t declared = static_cast<size_t>(buffer[kInquiryLengthOffset]) << 8 | buffer[kInquiryLengthOffset + 1];
    // Bytes 3 and 4 hold the length, high byte first: 01 20 gives 288, while 03 00 gives 768 and
    // is cut to 512, so the parser is not told of bytes beyond the buffer.
    length = std::min<size_t>(declared, sizeof buffer);
    return true;
}

bool ProcessesImagesItself(const CScanner& scanner)
{
    // Byte 101 counts from 4 upwards; values 0 to 3 there do not set the flag by themselves.
    return scanner.InquiryByte(98) != 0 || scanner.InquiryByte(99) != 0 || scanner.InquiryByte(100) != 0 ||
           scanner.InquiryByte(101) > 3;
}

// Both heads, every table the identity.
std::vector<uint8_t> IdentityGammaTables(uint32_t headSize)
{
    std::vector<uint8_t> tables(static_cast<size_t>(kGammaHeadCount) * headSize);
    // The position within one filter's table is the value: with 256-byte tables, byte 300 is entry
    // 44 and holds 44.
    for (size_t i = 0; i < tables.size(); ++i)
        tables[i] = static_cast<uint8_t>(i % (headSize / kGammaFilterCount) % 256);
    return tables;
}

bool StartUpLocked(DeviceContext& context)
{
    CScanner& scanner = *context.pScanner;
    IoObject& io = *context.pIoObject;

    uint8_t inquiry[kInquiryBufferSize] = {};
    size_t inquiryLength = 0;
    if (!ReadInquiry(context, inquiry, inquiryLength))
        return false;
    // Must come before the InquiryByte calls below. A refused page reports the scanner's error,
    // not the I/O object's.
    if (!scanner.ParseInquiry(inquiry, inquiryLength))
        return Fail(context, scanner.lLastError);

    context.blImageProcessOnDevice = ProcessesImagesItself(scanner);
    if (context.blImageProcessOnDevice)
        LogPrintf(1, "Support ASIC do image processing.");

    if (scanner.InquiryByte(kInquiryNVMFlags) & kNVMPresent) {
        uint8_t nvm[kNVMBufferSize] = {};
        int32_t formatX100 = 0;
        uint32_t size = 0;
        const int32_t status = InternalReadNVMData_Full(context, nvm, sizeof nvm, &formatX100, &size);
        if (status != TL_OK)
            return Fail(context, status);
        scanner.SetNVMData(nvm, static_cast<uint32_t>(formatX100), size);
    }

    context.stJobScanParameter = ScanParameter{};

    // The upper four bits decide: 0x1F gives 1 and the 16 size, 0x2F gives 2 and the 8 size.
    const uint32_t headSize = (scanner.InquiryByte(kInquiryGammaFlags) >> 4) == 1 ? kGammaHeadSize16 : kGammaHeadSize8;
    std::vector<uint8_t> gamma = IdentityGammaTables(headSize);

    // Two objects must never drive one unit: an imprinter left from before goes first.
    context.pImprinter.reset();
    std::unique_ptr<Imprinter> imprinter;
    if (scanner.InquiryByte(kInquiryImprinterFlags) & kImprinterPresent) {
        imprinter = std::make_unique<Imprinter>(&io);
        // The order matters: CheckImprinterHead asks the unit only after FindImprinter has set
        // byImprinterStatus to 1.
        bool ok = imprinter->FindImprinter() && imprinter->CheckImprinterHead();
        // A unit that reports itself absent is no failure; its information is not read and the
        // object is still kept.
        if (ok && imprinter->byImprinterStatus == 1)
            ok = imprinter->GetImprinterInfo(nullptr);
        // The error is read before the local imprinter is destroyed, whose destructor may use the
        // same I/O object again.
        if (!ok)
            return Fail(context, io.lLastError);
    }

    // Nothing from here on can fail, so tables, size and imprinter change together.
    context.GammaTables = std::move(gamma);
    context.dwGammaHeadSize = headSize;
    context.pImprinter = std::move(imprinter);
    return true;
}

}  // namespace

bool DeviceStartUp(DeviceContext& context)
{
    if (!context.pIoObject || !context.pScanner)
        return Fail(context, TL_ERR_NO_DEVICE);
    IoLockHold hold = context.pIoObject->IoLockStart();
    if (!hold)
        return Fail(context, hold.Status() != TL_OK ? hold.Status() : TL_ERR_LOCK_TIMEOUT);
    // The lock is taken outside the try block, so it is still held while an exception destroys the
    // locals of StartUpLocked.
    try {
        return StartUpLocked(context);
    } catch (const std::bad_alloc&) {
        return Fail(context, TL_ERR_NO_MEMORY);
    }
}

bool ReleaseDeviceResources(DeviceContext& context)
{
    if (!context.pIoObject)
        return Fail(context, TL_ERR_NO_DEVICE);
    IoLockHold hold = context.pIoObject->IoLockStart();
    if (!hold)
        return Fail(context, hold.Status() != TL_OK ? hold.Status() : TL_ERR_LOCK_TIMEOUT);
    // With no imprinter this does nothing, so a repeated release succeeds too. The gamma tables
    // stay.
    context.pImprinter.reset();
    return true;
}
