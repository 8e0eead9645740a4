// Scan-parameter, gamma and hardware-process exports: TLSetParameter, TLSetGamma, TLSetHWProcess.
// They only store what the caller gives; the job start sends it to the device.
#include "lld/api/TLParameter.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/device/ScanParameterCheck.h"

namespace {

// CtrlMode is shown in hexadecimal with what its bits mean.
enum class Show { Unsigned, Signed, Hex, CtrlMode, Margin };

// Ties a field's printed name to its place in a record, so one loop can log a record from a table.
// Offset and size are in bytes, and FieldValue expects a size of 1, 2 or 4.
struct FieldLine {
    const char* name;
    size_t offset;
    size_t size;
    Show show;
};

// Name, offset and size are all taken from the struct member itself, so a field that moves or
// changes width needs no edit here. A field that is added to the struct shows up in the log only
// once it has a line in the table.
#define SP_FIELD(field, show) \
    FieldLine { #field, offsetof(ScanParameter, field), sizeof(ScanParameter::field), Show::show }
// The order here is the order in the log. These lines serve the log only; copying and comparing
// work on the whole record.
const FieldLine kScanParameterLines[] = {
    SP_FIELD(Version, Unsigned),
    SP_FIELD(Size, Unsigned),
    SP_FIELD(BaseRes, Unsigned),
    SP_FIELD(Left, Signed),
    SP_FIELD(Top, Signed),
    SP_FIELD(Width, Signed),
    SP_FIELD(Length, Signed),
    SP_FIELD(XRes, Unsigned),
    SP_FIELD(YRes, Unsigned),
    SP_FIELD(PixelNum, Unsigned),
    SP_FIELD(LineNum, Signed),
    SP_FIELD(BytesPerLine, Unsigned),
    SP_FIELD(ScanMode, Hex),
    SP_FIELD(ScanMethod, Unsigned),
    SP_FIELD(Compression, Hex),
    SP_FIELD(BitsPerPixel, Unsigned),
    SP_FIELD(SpeedMode, Unsigned),
    SP_FIELD(Contrast, Signed),
    SP_FIELD(Brightness, Signed),
    SP_FIELD(DitherIndex, Unsigned),
    SP_FIELD(Highlight, Unsigned),
    SP_FIELD(Shadow, Unsigned),
    SP_FIELD(ColorFilter, Unsigned),
    SP_FIELD(Invert, Unsigned),
    SP_FIELD(CtrlMode, CtrlMode),
    SP_FIELD(CacheMode, Unsigned),
    SP_FIELD(CacheSize, Unsigned),
    SP_FIELD(JobPages, Unsigned),
    SP_FIELD(DetectFeedLength, Unsigned),
    SP_FIELD(byBackgroundLines, Unsigned),
    SP_FIELD(Threshold, Unsigned),
    SP_FIELD(TuneScanLengthBottom, Unsigned),
    SP_FIELD(TuneScanLengthTop, Unsigned),
    SP_FIELD(TuneScanLengthLeft, Unsigned),
    SP_FIELD(TuneScanLengthRight, Unsigned),
    SP_FIELD(wWindowValue82, Unsigned),
    SP_FIELD(ExtParam0, Hex),
    SP_FIELD(ExtParam1, Hex),
    SP_FIELD(ExtParam2, Hex),
    SP_FIELD(ExtParam3, Hex),
    SP_FIELD(ExtParam4, Hex),
};
#undef SP_FIELD

#define HW_FIELD(field, show) \
    FieldLine { #field, offsetof(HWImageProcParam, field), sizeof(HWImageProcParam::field), Show::show }
// The four margins use Margin instead of Signed because their sign is a separate bit and not two's
// complement: 85h prints as -5, where a signed byte would print -123.
const FieldLine kHWProcessLines[] = {
    HW_FIELD(Version, Unsigned),
    HW_FIELD(Size, Unsigned),
    HW_FIELD(AutoColor, Unsigned),
    HW_FIELD(BlurLevel, Unsigned),
    HW_FIELD(SharpenLevel, Unsigned),
    HW_FIELD(RemoveBG, Unsigned),
    HW_FIELD(BlankDetect, Unsigned),
    HW_FIELD(Hori_MagSwitch, Unsigned),
    HW_FIELD(Ver_MagSwitch, Unsigned),
    HW_FIELD(WatermarkSwitch, Unsigned),
    HW_FIELD(ImageMode, Unsigned),
    HW_FIELD(AutoOrientation, Unsigned),
    HW_FIELD(CropDeskew, Unsigned),
    HW_FIELD(CropDeskewMarginBottom, Margin),
    HW_FIELD(CropDeskewMarginRight, Margin),
    HW_FIELD(CropDeskewMarginTop, Margin),
    HW_FIELD(CropDeskewMarginLeft, Margin),
    HW_FIELD(Rotate, Unsigned),
    HW_FIELD(ImageWidthResize, Unsigned),
    HW_FIELD(ImageHeightResize, Unsigned),
    HW_FIELD(CropBgPaddingR, Unsigned),
    HW_FIELD(CropBgPaddingG, Unsigned),
    HW_FIELD(CropBgPaddingB, Unsigned),
    HW_FIELD(EraseVerticalLine, Unsigned),
    HW_FIELD(Descreen, Unsigned),
    HW_FIELD(ColorMatrix, Unsigned),
};
#undef HW_FIELD

// A field of 1, 2 or 4 bytes as an unsigned value.
uint32_t FieldValue(const uint8_t* record, const FieldLine& f)
{
    if (f.size == 1)
        return record[f.offset];
    if (f.size == 2) {
        // memcpy instead of a pointer cast, since the offset gives no promise of alignment and the
        // bytes belong to another type. The value is in host order and is zero-extended on return;
        // a sign is restored by the caller.
        uint16_t v;
        std::memcpy(&v, record + f.offset, sizeof v);
        return v;
    }
    // Reached for every size other than 1 and 2, so a table line for a wider field would print
    // only its first four bytes in memory.
    uint32_t v;
    std::memcpy(&v, record + f.offset, sizeof v);
    return v;
}

// One line a field, the names in a column of `width` characters.
void LogFieldLines(const char* prefix, int width, const void* record, std::span<const FieldLine> lines)
{
    // The record must be of the struct the lines were built from, because the offsets are applied
    // unchecked. The width is a minimum: a longer name is printed in full and pushes its value to
    // the right.
    const auto* bytes = static_cast<const uint8_t*>(record);
    for (const FieldLine& f : lines) {
        const uint32_t v = FieldValue(bytes, f);
        // There is no default case, so a new Show value needs its own case here or its fields
        // vanish from the log.
        switch (f.show) {
        case Show::Unsigned:
            // %i like the signed fields: a 32-bit value above 7FFFFFFFh shows as negative.
            LogPrintf(1, "%s%-*s = %i", prefix, width, f.name, static_cast<int32_t>(v));
            break;
        case Show::Signed: {
            // FieldValue zero-extends, so the value is first narrowed to the field's own width to
            // get its sign back. A two-byte FFFFh arrives as 65535 and prints as -1.
            const int32_t s = f.size == 1   ? static_cast<int8_t>(v)
                              : f.size == 2 ? static_cast<int16_t>(v)
                                            : static_cast<int32_t>(v);
            LogPrintf(1, "%s%-*s = %i", prefix, width, f.name, s);
            break;
        }
        case Show::Hex:
            LogPrintf(1, "%s%-*s = 0x%X", prefix, width, f.name, v);
            break;
        case Show::CtrlMode:
            LogPrintf(1, "%s%-*s = 0x%X", prefix, width, f.name, v);
            LogPrintf(1, "\t\t\t// Bit 2 : 0-off , 1-continuous");
            LogPrintf(1, "\t\t\t// Bit 1 : 0-to EOP , 1-fix");
            LogPrintf(1, "\t\t\t// Bit 0 : 0-batch , 1-page");
            break;
        case Show::Margin: {
            // The device reads the low byte as sign (bit 7) and magnitude (bits 0-6).
            const int magnitude = static_cast<int>(v & 0x7F);
            LogPrintf(1, "%s%-*s = %i", prefix, width, f.name, (v & 0x80) ? -magnitude : magnitude);
            break;
        }
        }
    }
}

// The caller's Size field says how much it meant to give, but never more than the record is read.
size_t DumpLength(uint16_t size, size_t recordSize) { return size < recordSize ? size : recordSize; }

// "<name> -------> HDevice = <handle>", the entry text of a device export.
struct EntryText {
    EntryText(const char* name, const int32_t* pHDevice)
    {
        // Runs before the handle pointer has been checked, so a null pointer is shown as handle 0
        // instead of being read. snprintf cuts a text that would not fit the buffer.
        std::snprintf(text, sizeof text, "%s -------> HDevice = %d", name, pHDevice ? *pHDevice : 0);
    }
    char text[96];
};

// Common first step of the exports in this file: turns the caller's handle into a device that has
// a scanner. The exports dereference pScanner without a test of their own and rely on the check
// made here.
DeviceContext& FindDevice(ExportFrame& frame, const int32_t* pHDevice)
{
    if (!pHDevice)
        TLThrow(TL_ERR_INVALID);
    DeviceContext& device = frame.FindDevice(DriverDeviceList(), *pHDevice);
    if (!device.pScanner)
        TLThrow(TL_ERR_NO_DEVICE);
    return device;
}

// TLSetParameter replaces the first mode with the second before it logs, compares or stores the
// record, so the stored record never gets the first one from there.
constexpr uint32_t kScanModeUvIr = 0x8000007;
constexpr uint32_t kScanModeIrUv = 0x9000006;

// Decides only which of two log lines TLSetHWProcess writes. Margins and background padding are
// left out, as they are settings that turn nothing on by themselves; a record with only a margin
// set counts as off.
bool AnyProcessing(const HWImageProcParam& p)
{
    return p.AutoColor || p.BlurLevel || p.SharpenLevel || p.RemoveBG || p.BlankDetect || p.Hori_MagSwitch ||
           p.Ver_MagSwitch || p.WatermarkSwitch || p.ImageMode || p.AutoOrientation || p.CropDeskew || p.Rotate ||
           p.ImageWidthResize || p.ImageHeightResize || p.EraseVerticalLine || p.Descreen || p.ColorMatrix;
}

// The subset of processing steps for which TLSetHWProcess raises blImageMayDeform. A new field
// that changes the size, position or direction of the image belongs here as well as in
// AnyProcessing.
bool MayDeform(const HWImageProcParam& p)
{
    return p.AutoColor || p.AutoOrientation || p.CropDeskew || p.Rotate || p.ImageWidthResize || p.ImageHeightResize;
}

// Stores one table of one head; a different table during a job is only reported.
void StoreGammaTable(DeviceContext& context, const uint8_t* table, uint32_t n, uint32_t head, uint32_t filter)
{
    uint8_t* target = context.GammaTable(head, filter);
    // The size must match before the comparison below, because memcmp and memcpy use n for both
    // the caller's table and the device's.
    if (!target || context.GammaTableSize() != n)
        TLThrow(TL_ERR_INVALID);
    const bool same = std::memcmp(target, table, n) == 0;
    // In a job nothing is written and blGammaChanged stays as it was, so the tables in use cannot
    // change under a running scan. The call still counts as a success.
    if (context.blJobActive) {
        if (!same)
            LogPrintf(1, "WARNING: GammaTable set different value in job");
        return;
    }
    // An identical table leaves the flag alone, so setting the same gamma again does not mark it
    // as changed. The flag is only raised here, never cleared.
    if (!same) {
        std::memcpy(target, table, n);
        context.blGammaChanged = true;
    }
}

}  // namespace

// Returns 1 or 0, not a status code; TLSetParameter turns 0 into TL_ERR_INVALID. The version is
// tested first, so a refused record leaves the destination untouched. The record must be readable
// for the full size of ScanParameter, whatever its Size field says.
int CopyScanParameter(ScanParameter* destination, const ScanParameter* record)
{
    if (record->Version != TL_RECORD_VERSION) {
        LogPrintf(1, "Not support version = %d", record->Version);
        return 0;
    }
    std::memcpy(destination, record, sizeof *destination);
    return 1;
}

// Same contract as CopyScanParameter: 1 when copied, 0 with an untouched destination when the
// version differs.
int CopyHWProcessParameter(HWImageProcParam* destination, const HWImageProcParam* record)
{
    if (record->Version != TL_RECORD_VERSION) {
        LogPrintf(1, "Not support version = %d", record->Version);
        return 0;
    }
    std::memcpy(destination, record, sizeof *destination);
    return 1;
}

// Checks the record held by the scanner, not one passed in, so the record has to be stored before
// the call. Returns 1 when no fault is found.
int CheckScanParameter(DeviceContext& context)
{
    const CScanner& scanner = *context.pScanner;
    // The result is null for a good record, otherwise the text for the log. The lambda turns down
    // negative numbers before the cast, since -1 would otherwise be asked for as capability
    // 4294967295.
    const char* fault = FindScanParameterFault(
        scanner.APScanParameter(), std::span<const uint8_t>(scanner.InquiryData(), kInquiryDataSize),
        [&](int n) { return n >= 0 && scanner.HasCapability(static_cast<uint32_t>(n)); });
    if (fault) {
        LogPrintf(1, "Check Scan Parameter error = %s", fault);
        return 0;
    }
    return 1;
}

// Head 0 means both heads, 1 or 2 a single one; filter runs from 0 to 3. The bit depth is only
// logged. The table must hold n bytes, and n must equal the device's table size or StoreGammaTable
// refuses it.
int32_t IntenalSetGamma(DeviceContext& context, const uint8_t* table, uint32_t n, uint32_t bits, int32_t filter,
                        int32_t head)
{
    LogPrintf(1, "=> IntenalSetGamma");
    LogPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", static_cast<int>(n), static_cast<int>(bits), filter, head);
    int32_t result = TL_OK;
    if (head < 0 || head > 2) {
        LogPrintf(1, "Illegal head =%d", head);
        result = TL_ERR_INVALID;
    } else if (filter < 0 || filter > 3) {
        // Also for both heads: a table that is stored nowhere must not report success.
        LogPrintf(1, "Illegal Filter =%d", filter);
        result = TL_ERR_INVALID;
    } else {
        // The error is caught here so that the closing log line is still written and the code is
        // returned as a plain result. Tables stored before the failing one stay stored.
        try {
            for (uint32_t h = 1; h <= 2; ++h) {
                // Head 0 lets both passes through; head 2 skips the first pass and stores in the
                // second.
                if (head != 0 && static_cast<uint32_t>(head) != h)
                    continue;
                // Filter 0 for both heads sets the three colour tables and leaves the head's own.
                if (head == 0 && filter == 0) {
                    // With both heads this makes six stores: filters 1, 2 and 3 for head 1, then
                    // the same for head 2.
                    for (uint32_t f = 1; f <= 3; ++f)
                        StoreGammaTable(context, table, n, h, f);
                } else {
                    StoreGammaTable(context, table, n, h, static_cast<uint32_t>(filter));
                }
            }
        } catch (const TLError& e) {
            result = e.code;
        }
    }
    LogPrintf(1, "<= IntenalSetGamma");
    return result;
}

extern "C" int32_t TLSetParameter(uint32_t CallerId, int32_t* pHDevice, const ScanParameter* pParameter)
{
    (void)CallerId;
    EntryText entry("TLSetParameter", pHDevice);
    ExportFrame frame("TLSetParameter", entry.text);
    return frame.Run([&]() -> int32_t {
        DeviceContext& device = FindDevice(frame, pHDevice);
        // The device lock is taken only outside a job. During one, the call merely compares the
        // record with the stored one and changes nothing.
        if (!device.blJobActive)
            frame.LockDevice();
        if (!pParameter)
            TLThrow(TL_ERR_INVALID);
        LogPrintf(1, "======= User set parameter version = %i =======", pParameter->Version);
        // Dumped before the version check, so a refused record can still be seen in the log. A
        // Size of 0 dumps nothing, and a Size above the record's is cut to it.
        LogHexDump(1, pParameter, DumpLength(pParameter->Size, sizeof(ScanParameter)));

        ScanParameter parameter;
        if (!CopyScanParameter(&parameter, pParameter))
            TLThrow(TL_ERR_INVALID);
        // Has to come before the comparison with the stored record: a caller that repeats its call
        // during a job with 8000007h then matches the 9000006h stored the first time.
        if (parameter.ScanMode == kScanModeUvIr) {
            parameter.ScanMode = kScanModeIrUv;
            LogPrintf(1, " Set UV+IR as IR+UV !!");
        }
        LogPrintf(1, "======= Union version = %i =======", parameter.Version);
        LogFieldLines("AP.ScanParameter.", 7, &parameter, kScanParameterLines);

        CScanner& scanner = *device.pScanner;
        // Both outcomes return TL_OK and keep the stored record, so a caller that sends its
        // parameters again for each page is not stopped.
        if (device.blJobActive) {
            if (std::memcmp(&parameter, &scanner.APScanParameter(), sizeof parameter) == 0)
                LogPrintf(1, "AP transfer same scan parameter, we bypass it");
            else
                LogPrintf(1,
                          "WARNING: AP transfer different scan parameter, we afread it will make error in the next "
                          "steps.");
            return TL_OK;
        }
        // The record stays the caller's copy even when it fails the check: callers read it back.
        scanner.SetAPScanParameter(parameter);
        // Works on the record just stored, so these two steps cannot change places.
        return CheckScanParameter(device) ? TL_OK : TL_ERR_INVALID;
    });
}

extern "C" int32_t TLSetGamma(uint32_t CallerId, int32_t* pHDevice, const void* pTable, int32_t Size, int32_t Bits,
                              int32_t Filter, int32_t Head)
{
    (void)CallerId;
    EntryText entry("TLSetGamma", pHDevice);
    ExportFrame frame("TLSetGamma", entry.text);
    return frame.Run([&]() -> int32_t {
        LogPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", Size, Bits, Filter, Head);
        DeviceContext& device = FindDevice(frame, pHDevice);
        // The device's table size governs the rest: 512 bytes is taken as 256 entries of 16 bits,
        // other sizes as 8-bit entries.
        const uint32_t n = device.GammaTableSize();
        const bool wide = n == 2 * 256;
        const uint32_t deviceBits = wide ? 16 : 8;
        // Only the device's size or half of it (one-byte entries) is read from the caller.
        const uint32_t size = Size > 0 ? static_cast<uint32_t>(Size) : 0;
        // The test for n of 0 is needed because a Size of zero or less becomes 0 above and would
        // then match it.
        if (!pTable || n == 0 || (size != n && size != n / 2))
            TLThrow(TL_ERR_INVALID);
        const auto* table = static_cast<const uint8_t*>(pTable);
        std::vector<uint8_t> widened;
        if (size != n) {
            // Each caller byte becomes the high byte of a little-endian 16-bit entry, with a low
            // byte of 0. For n of 512, a value of 80h at index 1 fills bytes 2 and 3 with 00h and
            // 80h, which is 8000h.
            widened.assign(n, 0);
            for (uint32_t i = 0; i < n / 2; ++i)
                widened[2 * i + 1] = table[i];
            // The table now points into the vector, which is declared outside this block so that
            // it lives until IntenalSetGamma has returned.
            table = widened.data();
        }
        LogPrintf(1, " Transform *** Size=%d   bits=%d   Filter=%d   head=%d", static_cast<int>(n),
                  static_cast<int>(deviceBits), Filter, Head);
        return IntenalSetGamma(device, table, n, deviceBits, Filter, Head);
    });
}

extern "C" int32_t TLSetHWProcess(uint32_t CallerId, int32_t* pHDevice, const HWImageProcParam* pParameter,
                                  int32_t Side)
{
    (void)CallerId;
    EntryText entry("TLSetHWProcess", pHDevice);
    ExportFrame frame("TLSetHWProcess", entry.text);
    return frame.Run([&]() -> int32_t {
        LogPrintf(1, " Side=%d", Side);
        DeviceContext& device = FindDevice(frame, pHDevice);
        // Refused as a whole unless the device does image processing itself; nothing is stored or
        // logged from the record before this test.
        if (Side < 0 || Side > 2 || !device.blImageProcessOnDevice || !pParameter)
            TLThrow(TL_ERR_INVALID);
        LogPrintf(1, "======= User set HW process parameter version = %i =======", pParameter->Version);
        LogHexDump(1, pParameter, DumpLength(pParameter->Size, sizeof(HWImageProcParam)));
        HWImageProcParam parameter;
        if (!CopyHWProcessParameter(&parameter, pParameter))
            TLThrow(TL_ERR_INVALID);
        LogPrintf(1, "======= Union version = %i =======", parameter.Version);
        LogFieldLines("AP.HWImageProcParam.", 22, &parameter, kHWProcessLines);

        CScanner& scanner = *device.pScanner;
        // Both flags are true for TL_SIDE_BOTH. They are used only for the comparison during a
        // job; the store below passes Side on unchanged.
        const bool front = Side == TL_SIDE_BOTH || Side == TL_SIDE_FRONT;
        const bool rear = Side == TL_SIDE_BOTH || Side == TL_SIDE_REAR;
        if (device.blJobActive) {
            // Gathered over the chosen sides with |=, so a matching rear record cannot hide a
            // difference on the front.
            bool differs = false;
            HWImageProcParam stored;
            if (front) {
                // The getter is indexed by side, 0 for front and 1 for rear, which is not the
                // numbering of the Side argument.
                scanner.GetHWImageProcParam(stored, 0);
                differs |= std::memcmp(&stored, &parameter, sizeof stored) != 0;
            }
            if (rear) {
                scanner.GetHWImageProcParam(stored, 1);
                differs |= std::memcmp(&stored, &parameter, sizeof stored) != 0;
            }
            if (differs)
                LogPrintf(1,
                          "WARNING: AP transfer different HW image process parameter, we afread it will make error "
                          "in the next steps.");
            else
                LogPrintf(1, "AP transfer same HW image process parameter, we bypass it");
            return TL_OK;
        }
        LogPrintf(1, "%s", AnyProcessing(parameter) ? " Turn on HW image process" : " Turn off HW image process");
        // Set even when the record turns everything off: it says that a record was given, not that
        // processing is on.
        scanner.blHWProcessSet = true;
        scanner.SetHWImageProcParam(parameter, static_cast<uint32_t>(Side));
        // The flag is only raised here. A record for one side without such steps says nothing
        // about the other side, so it does not lower the flag.
        if (MayDeform(parameter)) {
            LogPrintf(1, " May cause image deformed");
            scanner.blImageMayDeform = true;
        }
        return TL_OK;
    });
}
