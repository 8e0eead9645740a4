// The scanner model: inquiry and NVM storage, capabilities, parameter copies, transfer size, pixel
// and line alignment, and the window adjustment of the device's copy.
#include "lld/device/CScanner.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"

namespace {

// ParseInquiry reads bytes 2 to 4 before it knows anything else about the page, so fewer than 5
// bytes are refused before the first access.
constexpr size_t kInquiryHeaderSize = 5;
constexpr uint8_t kInquiryVersion = 2;
// One bit for each capability number: 72 / 8 gives 9 bytes. The division leaves no remainder, so a
// new kCapabilityCount must stay a multiple of 8 or the highest numbers would fall outside the
// array.
constexpr size_t kCapabilityBytes = kCapabilityCount / 8;

// Inquiry offsets of the pixel bounds and the line alignments.
constexpr size_t kBoundLineart = 70;
constexpr size_t kBoundGray8 = 71;
constexpr size_t kBoundColor = 72;
constexpr size_t kBoundHalftone = 73;
constexpr size_t kBoundErrorDiffusion = 74;
constexpr size_t kBoundGray4 = 75;
constexpr size_t kAlignLineart = 112;
constexpr size_t kAlignGray8 = 113;
constexpr size_t kAlignColor = 114;
constexpr size_t kAlignHalftone = 115;
constexpr size_t kAlignErrorDiffusion = 116;
constexpr size_t kAlignGray4 = 117;
constexpr size_t kAlignJpegGray = 118;
constexpr size_t kAlignJpegColor = 119;

// Whole ScanMode values that GetLineAlignment compares directly: the form in the top byte and the
// image type in the rest, so 0x03000004 is form 3 with type 4. Form 7 has no constant here and
// therefore gets line alignment 1, although GetTransferSize handles forms 3 to 7 alike.
constexpr uint32_t kModeJpegColor3 = 0x03000004u;
constexpr uint32_t kModeJpegColor4 = 0x04000004u;
constexpr uint32_t kModeJpegColor5 = 0x05000004u;
constexpr uint32_t kModeJpegGray = 0x06000002u;

constexpr uint32_t kJpegTransferSize1200 = 524288;
constexpr uint8_t kMaxBackgroundLines = 100;

bool IsGrayLike(uint32_t mode) { return mode == TL_SCANMODE_GRAY || mode == TL_SCANMODE_IR || mode == TL_SCANMODE_UV; }

// A bound or alignment of 0 from the device would divide by zero: it counts as 1.
uint32_t AtLeastOne(uint32_t value) { return value != 0 ? value : 1; }

}  // namespace

// A derived constructor runs after Init, so the defaults a model sets there win: CQM870 replaces
// the transfer unit of 65536 with 262144.
CScanner::CScanner(const uint8_t* capabilities) { Init(capabilities); }

CScanner::~CScanner() = default;

void CScanner::Init(const uint8_t* capabilities)
{
    lLastError = 0;
    std::memset(abyInquiry, 0, sizeof abyInquiry);
    dwInquiryLength = 0;
    byNVMFormat = 0;
    std::memset(abyNVMBlock1, 0, sizeof abyNVMBlock1);
    std::memset(abyNVMBlock2, 0, sizeof abyNVMBlock2);
    stAPScanParameter = ScanParameter{};
    stIOScanParameter = ScanParameter{};
    stHWFront = HWImageProcParam{};
    dwTransferUnit = 65536;
    byOptionFlag = 1;
    byDuplexOptionModel = 0;
    // The array form of make_unique zeroes the plan area and throws when memory runs out, unlike
    // the capability set below, whose failed allocation only leaves the model without
    // capabilities.
    pPlanArea = std::make_unique<uint8_t[]>(kPlanAreaSize);
    stFrontPlan = ProcessPlan{};
    stBackgroundPlan = ProcessPlan{};
    stIRUVPlan = ProcessPlan{};
    SetCapabilityList(capabilities);
}

// The old set is replaced in both cases: a null list leaves nine zero bytes and a failed
// allocation leaves a null pointer, and HasCapability answers false for both. Numbers of 72 and
// above are skipped because their byte would lie outside the array. Number 36, for example, sets
// bit 4 of byte 4.
void CScanner::SetCapabilityList(const uint8_t* capabilities)
{
    pCapabilities.reset(new (std::nothrow) uint8_t[kCapabilityBytes]());
    if (!pCapabilities || !capabilities)
        return;
    for (const uint8_t* n = capabilities; *n != 0; ++n)
        if (*n < kCapabilityCount)
            pCapabilities[*n / 8] |= static_cast<uint8_t>(1u << (*n % 8));
}

// Stores a page only after its checks pass. A refused page sets lLastError and leaves the earlier
// inquiry data and its length as they were.
bool CScanner::ParseInquiry(const uint8_t* data, size_t length)
{
    if (!data || length < kInquiryHeaderSize) {
        lLastError = TL_ERR_DEVICE;
        return false;
    }
    if (data[2] != kInquiryVersion) {
        LogPrintf(1, "Error , not support inquiry version: %d", data[2]);
        lLastError = TL_ERR_DEVICE;
        return false;
    }
    // The page's length is big-endian: bytes 0x01 and 0x09 declare 265. The smallest of the
    // declared length, the array size and the bytes really read is kept, so a page that declares
    // 300 bytes but arrived with 96 stores 96.
    const size_t declared = static_cast<size_t>(data[3]) << 8 | data[4];
    const size_t stored = std::min({declared, kInquiryDataSize, length});
    // Clearing the whole array first keeps the tail of a longer earlier page from showing through
    // GetInquiryData and InquiryData, which do not look at dwInquiryLength.
    std::memset(abyInquiry, 0, sizeof abyInquiry);
    std::memcpy(abyInquiry, data, stored);
    dwInquiryLength = static_cast<uint32_t>(stored);
    return true;
}

void CScanner::GetInquiryData(uint8_t (&out)[kInquiryDataSize]) const { std::memcpy(out, abyInquiry, sizeof out); }

uint8_t CScanner::InquiryByte(size_t offset) const { return offset < dwInquiryLength ? abyInquiry[offset] : 0; }

uint16_t CScanner::InquiryBE16(size_t offset) const
{
    // Each byte is checked on its own, so a value that straddles the end of the stored data keeps
    // its high byte: 0x12 followed by a byte not sent gives 0x1200.
    return static_cast<uint16_t>(InquiryByte(offset) << 8 | InquiryByte(offset + 1));
}

uint32_t CScanner::InquiryBE24(size_t offset) const
{
    return static_cast<uint32_t>(InquiryByte(offset)) << 16 | static_cast<uint32_t>(InquiryByte(offset + 1)) << 8 |
           InquiryByte(offset + 2);
}

bool CScanner::SetNVMData(const uint8_t* block, uint32_t formatX100, size_t length)
{
    if (!block)
        return false;
    // A low byte of 100 gives format 1 and 200 gives format 2. Anything below 100 gives 0 and is
    // refused, with the stored format unchanged.
    const uint32_t format = (formatX100 & 0xFFu) / 100;
    if (format == 1) {
        // Each format has its own array, and a block shorter than the array changes only the bytes
        // it covers. byNVMFormat then names the format stored last.
        std::memcpy(abyNVMBlock1, block, std::min(length, kNVMBlock1Size));
    } else if (format == 2) {
        std::memcpy(abyNVMBlock2, block, std::min(length, kNVMBlock2Size));
    } else {
        return false;
    }
    byNVMFormat = static_cast<uint8_t>(format);
    return true;
}

void CScanner::SetHWImageProcParam(const HWImageProcParam& parameter, uint32_t side)
{
    // The side numbers here are not those of GetHWImageProcParam: storing uses 1 for front, 2 for
    // rear and 0 for both, while reading uses 0 for front and 1 for rear.
    if (side == kHWSideFront || side == kHWSideBoth)
        stHWFront = parameter;
    if (side == kHWSideRear || side == kHWSideBoth)
        stHWRear = parameter;
}

bool CScanner::GetHWImageProcParam(HWImageProcParam& parameter, uint32_t side) const
{
    if (side > 1)
        return false;
    parameter = side == 0 ? stHWFront : stHWRear;
    return true;
}

bool CScanner::HasCapability(uint32_t n) const
{
    // The null test covers a failed allocation in SetCapabilityList and the range test keeps n / 8
    // inside the nine bytes. Number 0 ends the lists, so no list can ever set it.
    return pCapabilities && n < kCapabilityCount && (pCapabilities[n / 8] >> (n % 8) & 1u) != 0;
}

void CScanner::SetOptionFlag(uint8_t flag) { byOptionFlag = flag; }

uint8_t CScanner::GetOptionFlag() const { return byOptionFlag; }

// Capability 22 is enough alone, while 23 also needs the model's own option byte. CQM870 lists
// neither, so it answers false.
bool CScanner::GetDuplexOption() const { return HasCapability(22) || (HasCapability(23) && byDuplexOptionModel != 0); }

uint32_t CScanner::GetMultiFeedMode() const { return dwMultiFeedMode; }

void CScanner::SetMultiFeedMode(uint32_t mode) { dwMultiFeedMode = mode; }

void CScanner::SetDuplexBlockSize(uint32_t lines) { dwDuplexBlockSize = lines; }

// The base model reports no valid block size even after SetDuplexBlockSize stored one. A model
// that supports it overrides this method, as CQM870 does.
void CScanner::GetDuplexBlockSize(bool* valid, uint32_t* lines) const
{
    if (valid)
        *valid = false;
    if (lines)
        *lines = 0;
}

void CScanner::SetDuplexTransferMode(uint32_t mode) { dwDuplexTransferMode = mode; }

uint32_t CScanner::GetDuplexTransferMode() const { return dwDuplexTransferMode; }

uint32_t CScanner::GetModelCode() const { return 0; }

uint32_t CScanner::GetJpegLineUnit() const { return 16; }

void CScanner::GetImageProcessList(uint32_t side, uint32_t* count, const ProcessPlanEntry** list) const
{
    // The list handed out points into the model itself: the caller must not free it or keep it
    // longer than the model. Both outputs are optional, and an unknown side yields count 0 with a
    // null list.
    const ProcessPlan* plan = side <= 1 ? &stFrontPlan : side <= 3 ? &stBackgroundPlan : nullptr;
    if (count)
        *count = plan ? plan->dwCount : 0;
    if (list)
        *list = plan ? plan->aEntries : nullptr;
}

void CScanner::GetIRUVProcessList(uint32_t* count, const ProcessPlanEntry** list) const
{
    if (count)
        *count = stIRUVPlan.dwCount;
    if (list)
        *list = stIRUVPlan.aEntries;
}

// Works on the device's copy, so AdjustWindow must have run for the current parameters. Three
// cases follow: forms 3 to 7 read fixed units, certain scan methods read at most one inch of
// lines, and the rest scale the unit by pixel depth.
uint32_t CScanner::GetTransferSize() const
{
    const ScanParameter& p = stIOScanParameter;
    const uint32_t form = ScanModeForm(p.ScanMode);
    uint64_t size;
    if (form >= 3 && form <= 7) {
        size = p.XRes == 1200 ? kJpegTransferSize1200 : dwTransferUnit;
    } else if (!HasCapability(31) && (p.ScanMethod == 1 || p.ScanMethod == 4 || p.ScanMethod == 5) &&
               (p.CtrlMode & 0x4) != 0 && (p.CtrlMode & 0x1) == 0 && !HasCapability(11)) {
        // Whole bytes of a line times the lines of one inch: 2550 pixels of 1 bit give 318 bytes,
        // and at 300 lines per inch 95400 bytes. With a unit of 262144 that is the read size;
        // 8-bit lines would give 765000 and are cut to the unit.
        const uint64_t oneInch = static_cast<uint64_t>(p.YRes) * (static_cast<uint64_t>(p.BitsPerPixel) * p.PixelNum / 8);
        size = std::min<uint64_t>(dwTransferUnit, oneInch);
    } else {
        // The unit is meant for 24-bit pixels and shrinks with the depth: 262144 stays whole at 24
        // bits and becomes 87381 at 8 bits.
        size = static_cast<uint64_t>(p.BitsPerPixel) * dwTransferUnit / 24;
    }
    // A read of 0 bytes would never advance: parameters that give none read whole transfer units.
    return size != 0 ? static_cast<uint32_t>(size) : dwTransferUnit;
}

uint32_t CScanner::GetLineAlignment() const
{
    const ScanParameter& p = stIOScanParameter;
    // Offset 0 stands for no alignment byte. It remains for modes not listed and for gray types of
    // a depth other than 4 or 8 bits, and gives alignment 1.
    size_t offset = 0;
    switch (p.ScanMode) {
    case TL_SCANMODE_LINEART:
    case TL_SCANMODE_LINEART_DYNAMIC:
        offset = kAlignLineart;
        break;
    case TL_SCANMODE_HALFTONE:
        offset = kAlignHalftone;
        break;
    case TL_SCANMODE_COLOR:
        offset = kAlignColor;
        break;
    case TL_SCANMODE_ERROR_DIFFUSION:
        offset = kAlignErrorDiffusion;
        break;
    case TL_SCANMODE_GRAY:
    case TL_SCANMODE_IR:
    case TL_SCANMODE_UV:
        if (p.BitsPerPixel == 4)
            offset = kAlignGray4;
        else if (p.BitsPerPixel == 8)
            offset = kAlignGray8;
        break;
    case kModeJpegColor3:
    case kModeJpegColor4:
    case kModeJpegColor5:
        offset = kAlignJpegColor;
        break;
    case kModeJpegGray:
        offset = kAlignJpegGray;
        break;
    default:
        break;
    }
    return offset != 0 ? AtLeastOne(InquiryByte(offset)) : 1;
}

uint32_t CScanner::GetPixelBound(const ScanParameter& parameter) const
{
    const uint32_t mode = parameter.ScanMode;
    // A transfer form in the top byte makes the mode larger than any raw image type, so such modes
    // leave here. AdjustWindow strips the form before it calls, to get the bound of the image type
    // instead.
    if (mode > TL_SCANMODE_UV)
        return 16;
    size_t offset;
    switch (mode) {
    case TL_SCANMODE_LINEART:
    case TL_SCANMODE_LINEART_DYNAMIC:
        offset = kBoundLineart;
        break;
    case TL_SCANMODE_HALFTONE:
        offset = kBoundHalftone;
        break;
    case TL_SCANMODE_COLOR:
        offset = kBoundColor;
        break;
    case TL_SCANMODE_ERROR_DIFFUSION:
        offset = kBoundErrorDiffusion;
        break;
    default:
        // Gray, IR and UV end here along with any other raw mode without a case of its own, and
        // any depth other than 4 bits uses the 8-bit bound.
        offset = parameter.BitsPerPixel == 4 ? kBoundGray4 : kBoundGray8;
        break;
    }
    return AtLeastOne(InquiryByte(offset));
}

uint32_t CScanner::GetAlignedPixelBound(const ScanParameter& parameter) const
{
    // With capability 28 AdjustWindow widens the device's copy itself, so the caller only has to
    // keep lines that end on a byte: 8 pixels at 1 bit, 2 at 4 bits, 1 otherwise. Without it
    // nothing is widened later and the caller must keep the device's bound.
    if (!HasCapability(28))
        return GetPixelBound(parameter);
    const uint32_t mode = parameter.ScanMode;
    if (mode == TL_SCANMODE_LINEART || mode == TL_SCANMODE_HALFTONE || mode == TL_SCANMODE_LINEART_DYNAMIC ||
        mode == TL_SCANMODE_ERROR_DIFFUSION)
        return 8;
    if (IsGrayLike(mode) || mode == kModeJpegGray)
        return parameter.BitsPerPixel == 4 ? 2 : 1;
    return 1;
}

void CScanner::AdjustWindow()
{
    // Starts afresh from the caller's copy, which stays untouched, so repeated calls do not add
    // up. This must come before GetLineAlignment below, which reads the device's copy.
    stIOScanParameter = stAPScanParameter;
    ScanParameter& p = stIOScanParameter;
    dwAlignedLineCount = static_cast<uint32_t>(p.LineNum);
    dwWindowLength = static_cast<uint32_t>(p.Length);
    dwPaddingLines = 0;

    if (HasCapability(8)) {
        if (p.byBackgroundLines == 0) {
            // A count of 0 means the caller left the choice open: forms 1 and 2 get 2 lines, forms
            // 3 to 7 keep 0, and the remaining forms get 1.
            const uint32_t form = ScanModeForm(p.ScanMode);
            if (form == 1 || form == 2)
                p.byBackgroundLines = 2;
            else if (form < 3 || form > 7)
                p.byBackgroundLines = 1;
            LogPrintf(1, "Reset Background Line to %d", p.byBackgroundLines);
        } else if (p.byBackgroundLines > kMaxBackgroundLines) {
            p.byBackgroundLines = kMaxBackgroundLines;
            LogPrintf(1, "Reset Background Line to %d", p.byBackgroundLines);
        }
    }

    if (HasCapability(28)) {
        const uint32_t type = p.ScanMode & 0xFFFFFFu;
        uint32_t bound = 1;
        if (type <= TL_SCANMODE_UV) {
            ScanParameter byType = p;
            byType.ScanMode = type;
            bound = GetPixelBound(byType);
        }
        if (p.PixelNum % bound != 0) {
            // The width is taken from Width, counted in 1/300 inch, and not from PixelNum. At 300
            // dpi a Width of 2550 with bound 16 gives 2550 pixels, rounded up to 2560, and at 24
            // bits 7680 bytes per line. The 64-bit arithmetic keeps large windows from wrapping,
            // and a negative width counts as 0.
            const int64_t pixels = std::max<int64_t>(0, static_cast<int64_t>(p.XRes) * p.Width / 300);
            const uint64_t aligned = (static_cast<uint64_t>(pixels) + bound - 1) / bound * bound;
            const uint64_t bytes = aligned * p.BitsPerPixel / 8;
            // A window no line could hold is left for the parameter check to refuse.
            if (bytes <= UINT32_MAX) {
                p.PixelNum = static_cast<uint32_t>(aligned);
                p.BytesPerLine = static_cast<uint32_t>(bytes);
            }
        }
    }

    // A length not known in advance (-1) has no lines to align; a count that would pass the largest
    // line number stays as it is.
    const uint32_t alignment = GetLineAlignment();
    if (p.LineNum >= 0 && dwAlignedLineCount % alignment != 0) {
        // Rounds up to the next multiple: 3301 lines with alignment 8 become 3304, and the 3 added
        // lines are kept as padding so that they can be told from the caller's own.
        const uint64_t rounded = (static_cast<uint64_t>(dwAlignedLineCount) + alignment - 1) / alignment * alignment;
        if (rounded <= INT32_MAX) {
            dwPaddingLines = static_cast<uint32_t>(rounded) - dwAlignedLineCount;
            dwAlignedLineCount = static_cast<uint32_t>(rounded);
        }
    }
    // The window length goes back as the caller gave it. Only LineNum grows with the alignment,
    // and an open-ended window keeps both values at -1.
    if (!(p.LineNum == -1 && p.Length == -1)) {
        p.LineNum = static_cast<int32_t>(dwAlignedLineCount);
        p.Length = static_cast<int32_t>(dwWindowLength);
    }
}

void CScanner::PrepareImageProcess(DeviceContext& context)
{
    // AdjustWindow has to come first: the plans lead from the device's line layout to the
    // caller's, and the device's layout exists only once its copy has been made.
    AdjustWindow();
    BuildFrontProcessPlan(context);
    BuildBackgroundProcessPlan(context);
}
