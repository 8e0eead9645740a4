// The set-window descriptor of the scanner model: scan window, image format and option bits.
#include "lld/device/WindowDescriptor.h"

#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceList.h"
#include "lld/device/Log.h"

namespace {

constexpr uint8_t kDescriptorType = 2;
constexpr uint16_t kWindowUnit = 300;
constexpr uint16_t kScanMethodDuplex = 4;
constexpr uint16_t kCtrlPage = 0x1;
constexpr uint16_t kCtrlFixedLength = 0x2;
constexpr uint16_t kCtrlContinuous = 0x4;

// The top byte of a scan mode is the transfer form and is tested separately in SetTransferForm, so
// it is masked off here: 0x04000004 gives type 4.
uint32_t ImageType(uint32_t scanMode) { return scanMode & 0xFFFFFFu; }

// Bits per pixel matter only for gray and colour, where each depth has its own bit: colour at 24
// bits gives 0x80. A depth or type without a code gives 0.
uint32_t ColorCode(uint32_t scanMode, uint8_t bitsPerPixel)
{
    switch (ImageType(scanMode)) {
    case TL_SCANMODE_LINEART:
    case TL_SCANMODE_LINEART_DYNAMIC:
        return 0x1;
    case TL_SCANMODE_HALFTONE:
        return 0x2;
    case TL_SCANMODE_GRAY:
        switch (bitsPerPixel) {
        case 4:
            return 0x8;
        case 8:
            return 0x10;
        case 16:
            return 0x20;
        default:
            return 0;
        }
    case TL_SCANMODE_COLOR:
        switch (bitsPerPixel) {
        case 8:
            return 0x40;
        case 24:
            return 0x80;
        case 32:
            return 0x100;
        case 48:
            return 0x200;
        default:
            return 0;
        }
    case TL_SCANMODE_ERROR_DIFFUSION:
        return 0x4;
    case TL_SCANMODE_IR:
        return 0x400;
    case TL_SCANMODE_UV:
        return 0x800;
    default:
        return 0;
    }
}

// Writes only what the form in the top byte of the scan mode needs, so the descriptor must already
// be zeroed: form 0 and forms above 7 leave all three fields at 0. Fixed length adds one to the
// odd base value, so 0x04000004 with fixed length gives form 4, sub-form 2.
void SetTransferForm(WindowDescriptor& d, const ScanParameter& p)
{
    const bool fixedLength = (p.CtrlMode & kCtrlFixedLength) != 0;
    switch (p.ScanMode >> 24) {
    case 0x01:
    case 0x02:
        d.byTransferForm = fixedLength ? 2 : 1;
        // The sub-form depends on the complete mode value, not just the top byte; any other type
        // within form 1 or 2 gets 0.
        d.byTransferSubForm = p.ScanMode == 0x01000004u ? 1 : p.ScanMode == 0x02000004u ? 2 : 0;
        break;
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
        d.byTransferForm = fixedLength ? 4 : 3;
        switch (p.ScanMode) {
        case 0x03000004u:
            d.byTransferSubForm = 1;
            break;
        case 0x04000004u:
            d.byTransferSubForm = 2;
            break;
        case 0x05000004u:
            d.byTransferSubForm = 3;
            break;
        case 0x06000002u:
            d.byTransferSubForm = 4;
            break;
        default:
            break;
        }
        d.byCompression = static_cast<uint8_t>(p.Compression & 0xFFu);
        break;
    case 0x07:
        d.byTransferForm = fixedLength ? 6 : 5;
        break;
    default:
        break;
    }
}

bool Bit(uint32_t value, unsigned bit) { return ((value >> bit) & 1u) != 0; }

uint8_t Option0(const ScanParameter& p)
{
    const uint32_t e = p.ExtParam0;
    uint8_t b = 0;
    // The three-bit field is translated, not copied: 1 gives 0xA0, 2 gives 0xE0, 3 gives 0xC0, and
    // 4 to 7 all give 0x80. For example, ExtParam0 0x98 holds 2 here, 1 in bits 4-5 and has bit 3
    // set, which makes 0xE0 | 0x0C | 0x10 = 0xFC.
    switch ((e >> 6) & 0x7u) {
    case 0:
        break;
    case 1:
        b |= 0x80 | 0x20;
        break;
    case 2:
        b |= 0x80 | 0x40 | 0x20;
        break;
    case 3:
        b |= 0x80 | 0x40;
        break;
    default:
        b |= 0x80;
        break;
    }
    // Both 1 and 2 set 0x08, the bit the header names kWindowOption0MultifeedOff; 0 and 3 leave it
    // clear.
    switch ((e >> 4) & 0x3u) {
    case 1:
        b |= 0x08 | 0x04;
        break;
    case 2:
        b |= 0x08;
        break;
    default:
        break;
    }
    if (Bit(e, 3))
        b |= 0x10;
    if (Bit(e, 16))
        b |= 0x02;
    // Page control overrides continuous here. Option1 sets its own bit 0 only when both flags are
    // clear, so the two bits are never set together.
    if ((p.CtrlMode & kCtrlPage) == 0 && (p.CtrlMode & kCtrlContinuous) != 0)
        b |= 0x01;
    return b;
}

uint8_t Option1(const ScanParameter& p)
{
    const uint32_t e = p.ExtParam0;
    // The low three bits move to the top of the byte and 0x04 is set unconditionally. ExtParam0
    // 0x605 gives 0xA0 | 0x04, then 0x10 and 0x08 from bits 10 and 9: 0xBC.
    uint8_t b = static_cast<uint8_t>((e & 0x7u) << 5) | 0x04;
    if (Bit(e, 10))
        b |= 0x10;
    if (Bit(e, 9))
        b |= 0x08;
    if ((p.CtrlMode & (kCtrlPage | kCtrlContinuous)) == 0)
        b |= 0x01;
    return b;
}

uint8_t Option2(const ScanParameter& p)
{
    const uint32_t e = p.ExtParam0;
    uint8_t b = 0;
    if (Bit(e, 11))
        b |= 0x80;
    if (Bit(e, 12))
        b |= 0x40;
    if (Bit(e, 13))
        b |= 0x20;
    if (Bit(e, 15))
        b |= 0x10;
    return b;
}

uint16_t PageCount(const ScanParameter& p)
{
    // Only the low 16 bits fit the field. The sum below is done in 32 bits, so 0xFFFF pages in
    // duplex become 0x8000 instead of wrapping to 0; an odd count rounds up, 5 pages giving 3.
    const uint32_t pages = p.JobPages & 0xFFFFu;
    if (p.ScanMethod == kScanMethodDuplex && p.JobPages != 0)
        return static_cast<uint16_t>((pages + 1) / 2);
    return static_cast<uint16_t>(pages);
}

// A line too long for the 32-bit field is sent as the largest value, which the device refuses,
// rather than as its low bits, which could name a plausible shorter line.
uint32_t PackedLineBytes(const ScanParameter& p)
{
    // The product is formed in 64 bits so that the range check sees the true size. 2550 pixels at
    // 24 bits give 7650 bytes; a partial last byte is dropped.
    const uint64_t bytes = uint64_t{p.BitsPerPixel} * p.PixelNum / 8;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

uint32_t Bits32(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// Translates the given parameters into a local descriptor, using the helpers above for the packed
// and coded fields, and assigns it to the output only when complete. Fields wider than a byte must
// pass through Swap16 or Swap32.
void CScanner::GetWindowDescriptor(DeviceContext&, WindowDescriptor& descriptor, const ScanParameter& parameter) const
{
    LogPrintf(1, "=>CScanner::GetWindowDescriptor");
    const ScanParameter& p = parameter;
    WindowDescriptor d;
    // Clears the reserved bytes as well as the fields set only under a condition, such as the
    // transfer form and the feed margin.
    std::memset(&d, 0, sizeof d);
    d.wControlId = Swap16(GetDriverControlId());
    d.byDescriptorType = kDescriptorType;
    d.wDescriptorLength = Swap16(kWindowDescriptorSize);
    d.wUnit = Swap16(kWindowUnit);
    d.dwLeft = Swap32(Bits32(p.Left));
    d.dwTop = Swap32(Bits32(p.Top));
    d.dwWidth = Swap32(Bits32(p.Width));
    d.dwLength = Swap32(Bits32(p.Length));
    d.wXRes = Swap16(p.XRes);
    d.wYRes = Swap16(p.YRes);
    d.dwPixelNum = Swap32(p.PixelNum);
    d.dwLineNum = Swap32(Bits32(p.LineNum));
    d.dwBytesPerLine = Swap32(PackedLineBytes(p));
    d.dwColorCode = Swap32(ColorCode(p.ScanMode, p.BitsPerPixel));
    d.wScanMethod = Swap16(p.ScanMethod);
    SetTransferForm(d, p);
    // The device takes contrast and brightness centred on 0: the caller's 128 is neutral.
    d.byContrast = static_cast<uint8_t>(static_cast<uint8_t>(p.Contrast) - 128u);
    // The subtraction wraps within the byte and yields a signed offset: 128 becomes 0, 255 becomes
    // 127, and 0 becomes 0x80, which is -128.
    d.byBrightness = static_cast<uint8_t>(static_cast<uint8_t>(p.Brightness) - 128u);
    d.byDitherIndex = p.DitherIndex;
    d.byHighlight = p.Highlight;
    d.byShadow = p.Shadow;
    // Each value is masked to its width before shifting so it cannot spill into its neighbour:
    // speed 2, filter 1 and invert on give 0x40 | 0x02 | 0x01 = 0x43.
    d.bySpeedFilterInvert = static_cast<uint8_t>((p.SpeedMode & 0x7u) << 5 | (p.ColorFilter & 0xFu) << 1 |
                                                 (p.Invert != 0 ? 1u : 0u));
    d.byThreshold = p.Threshold;
    d.wPageCount = Swap16(PageCount(p));
    d.byBackgroundLines = p.byBackgroundLines;
    // Zero means no detection length was given, and the margin stays 0. Otherwise it is the excess
    // over the window: 4200 against a length of 3300 sends 900.
    if (p.DetectFeedLength != 0)
        d.wFeedLengthMargin = Swap16(static_cast<uint16_t>(p.DetectFeedLength - Bits32(p.Length)));
    d.byOption0 = Option0(p);
    d.byOption1 = Option1(p);
    d.byOption2 = Option2(p);
    d.wWindowValue82 = Swap16(p.wWindowValue82);
    d.byDynamicThreshold = ImageType(p.ScanMode) == TL_SCANMODE_LINEART_DYNAMIC ? 1 : 0;
    descriptor = d;
    LogPrintf(1, "<=CScanner::GetWindowDescriptor");
}

void CScanner::BuildWindowDescriptor(DeviceContext& context, WindowDescriptor& descriptor) const
{
    // Uses the parameters for the device side, which can differ from those the application asked
    // for.
    GetWindowDescriptor(context, descriptor, IOScanParameter());
}
