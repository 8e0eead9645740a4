// The arithmetic of a scan job's start: flags, thread plan number, sizes and the layout table.
#include "lld/engine/JobLayout.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "lld/device/CScanner.h"

namespace {

// a x b, or the largest value when that does not fit: a size that large fails the start instead of
// wrapping to a small one.
uint64_t SatMul(uint64_t a, uint64_t b)
{
    // The test divides the maximum instead of multiplying, so it cannot overflow itself; a = 0 is
    // let through first because it would be the divisor.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::numeric_limits<uint64_t>::max();
    return a * b;
}

uint64_t Lcm64(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    // Dividing by the gcd before multiplying means the result saturates only when the multiple
    // itself does not fit: 4 and 6 give g = 2, q = 2 and 12.
    const uint64_t g = std::gcd(a, b);
    const uint64_t q = a / g;
    return SatMul(q, b);
}

// The largest multiple of unit not above limit, at least one unit.
uint64_t LargestMultiple(uint64_t unit, uint64_t limit)
{
    if (unit == 0)
        return 0;
    // A limit below one unit still gives a whole unit, so the result can exceed the limit: unit
    // 300 gives 900 for limit 1000, but 300 for limit 200.
    return std::max<uint64_t>(unit, limit / unit * unit);
}

bool IsFormIRUV(uint32_t form) { return form >= 8 && form <= 10; }
bool IsFormJpeg(uint32_t form) { return form >= 3 && form <= 6; }

}  // namespace

JobParameterFlags ComputeParameterFlags(const ScanParameter& device, uint32_t callerScanMode, bool capability65)
{
    JobParameterFlags f;
    const uint32_t ext = device.ExtParam0;
    const uint32_t form = ScanModeForm(device.ScanMode);
    // Bit 0 of CtrlMode is page mode and overrides bit 2: 0x4 is continuous feed, 0x5 is not.
    f.blContinuousFeed = (device.CtrlMode & 0x4) != 0 && (device.CtrlMode & 0x1) == 0;
    f.blVariableLength = device.LineNum == -1;
    // Only exactly -1 means unknown length; ComputePageBytes counts other negative values as zero
    // lines.
    f.blMultiFeedAsMessage = (ext & 0x30) == 0;
    f.blSkewAsMessage = (ext & 0x40) != 0 && (ext & 0x180) == 0;
    f.blIRUVCapture = IsFormIRUV(form);
    f.blJpegTransfer = IsFormJpeg(form);
    f.blJpegDecodeOnly = capability65 && f.blJpegTransfer && !IsFormJpeg(ScanModeForm(callerScanMode));
    // Bits 4 and 5 of ExtParam0 are read together: both clear makes a multi-feed a message, 0x10
    // alone stops and ejects, and with 0x20 set neither flag is on.
    f.blStopAndEject = (ext & 0x10) != 0 && (ext & 0x20) == 0;
    return f;
}

DuplexModeFlags DuplexFlagsForMode(uint32_t mode)
{
    DuplexModeFlags f;
    // Modes 4 and 5 set no other flag, so only valid tells them from a mode above 7.
    f.valid = mode <= 7;
    switch (mode) {
    case 0:
        f.blRearSide = true;
        break;
    case 1:
    case 2:
    case 3:
        f.blRearSide = true;
        f.blInterleaved = true;
        if (mode == 2)
            f.forcedDuplexOption = 1;
        else if (mode == 3)
            f.forcedDuplexOption = 0;
        break;
    case 6:
        f.blRearSide = true;
        f.blPageAlternate = true;
        break;
    case 7:
        f.blRearSide = true;
        f.blBlockAlternate = true;
        break;
    default:  // 4 and 5: the rear image follows the front one through the front pipe
        break;
    }
    return f;
}

uint32_t ThreadPlanNumber(const ThreadPlanInput& in)
{
    // Each flag adds its own bit, and LayoutForPlan switches on the exact sum: interleaved (2)
    // with rear side (4) is plan 6, and pair mode (8) makes it 14.
    uint32_t plan = 0;
    plan |= in.blFrontPipeline ? kPlanFrontPipeline : 0;
    plan |= in.blInterleaved ? kPlanInterleaved : 0;
    plan |= in.blRearSide ? kPlanRearSide : 0;
    plan |= in.blPairMode ? kPlanPairMode : 0;
    plan |= in.blIRUVCapture ? kPlanIRUV : 0;
    plan |= in.blJpegDecodeProcessEncode ? kPlanJpegDecodeProcessEncode : 0;
    plan |= in.blJpegDecodeReEncode ? kPlanJpegDecodeReEncode : 0;
    plan |= in.blJpegDecodeOnly ? kPlanJpegDecodeOnly : 0;
    return plan;
}

PipeSizingValues ComputePipeSizingValues(bool rearSide, uint8_t callerCacheMode, uint32_t callerCacheSize)
{
    PipeSizingValues v;
    v.dwPipeMemoryDivider = rearSide ? 4 : 2;
    // The caller's size counts only with cache mode 0 and a size from 1 byte to 512 MiB. It is
    // halved when there is a rear side, while the 128 MiB default is not.
    if (callerCacheMode != 0 || callerCacheSize == 0 || callerCacheSize > kMaxCacheSize)
        v.qwDiskModeHardLimit = kDefaultDiskModeHardLimit;
    else
        v.qwDiskModeHardLimit = rearSide ? callerCacheSize / 2 : callerCacheSize;
    v.dwBatchFirstPage = 2;
    v.dwBatchLastPage = 4;
    // The threshold lies 1 MiB below the limit, 127 MiB for the default. Limits up to 1 MiB are
    // taken as they are, because the unsigned subtraction would wrap or leave zero.
    v.qwBatchDisableThreshold =
        v.qwDiskModeHardLimit > 0x100000 ? v.qwDiskModeHardLimit - 0x100000 : v.qwDiskModeHardLimit;
    return v;
}

uint64_t DeviceBytesPerLine(const ScanParameter& device)
{
    // The product is widened to 64 bits before the multiplication, and the division drops a
    // partial byte: 1001 pixels of 1 bit give 125 bytes.
    return uint64_t{device.BitsPerPixel} * device.PixelNum / 8;
}

uint64_t DeviceLineBytes(const ScanParameter& device)
{
    const uint32_t form = ScanModeForm(device.ScanMode);
    // Whole bytes per pixel are counted before the extra one is added, so 24 bits become 4 bytes a
    // pixel. Form 9 is an IR/UV form too but keeps the plain line size.
    if (form == 8 || form == 10)
        return SatMul(uint64_t{device.BitsPerPixel} / 8 + 1, device.PixelNum);
    return DeviceBytesPerLine(device);
}

PageBytes ComputePageBytes(const ScanParameter& device, const ScanParameter& caller, bool continuousFeed,
                           bool variableLength)
{
    PageBytes p;
    const uint64_t lineBytes = DeviceLineBytes(device);
    // A negative length other than -1 is no length at all.
    const uint64_t deviceLines = device.LineNum > 0 ? static_cast<uint64_t>(device.LineNum) : 0;
    const uint64_t callerLines = caller.LineNum > 0 ? static_cast<uint64_t>(caller.LineNum) : 0;
    // Unknown length is tested first and so wins over continuous feed. Continuous feed ignores
    // LineNum and takes YRes x 14 lines, 4200 lines at a YRes of 300.
    if (variableLength)
        p.qwPageBytes = kVariablePageBytes;
    else if (continuousFeed)
        p.qwPageBytes = SatMul(SatMul(lineBytes, device.YRes), 14);
    else
        p.qwPageBytes = SatMul(lineBytes, deviceLines);

    if (variableLength)
        p.qwCallerPageBytes = kVariablePageBytes;
    else if (continuousFeed)
        p.qwCallerPageBytes = p.qwPageBytes;
    else
        p.qwCallerPageBytes = SatMul(uint64_t{caller.BitsPerPixel} * caller.PixelNum / 8, callerLines);
    return p;
}

uint64_t InterleavedPageBytes(uint64_t pageBytes, uint64_t duplexBlockSize, uint32_t duplexTransferMode)
{
    // With a page of 1000 bytes and blocks of 300, the short part is 100 and the gap 200: mode 1
    // gives 2400 bytes, mode 2 gives 2000 and mode 3 gives 2200.
    const uint64_t both = SatMul(pageBytes, 2);
    if (duplexBlockSize == 0)
        return both;
    const uint64_t shortPart = pageBytes % duplexBlockSize;
    if (shortPart == 0)
        return both;
    const uint64_t gap = duplexBlockSize - shortPart;
    uint64_t extra = 0;
    if (duplexTransferMode == 1)
        extra = SatMul(gap, 2);
    else if (duplexTransferMode == 3)
        extra = gap;
    // The sum saturates like SatMul; comparing against the maximum less extra avoids overflowing
    // in the test.
    return both > std::numeric_limits<uint64_t>::max() - extra ? std::numeric_limits<uint64_t>::max() : both + extra;
}

BlockSizes ComputeBlockSizes(const BlockSizeInput& in)
{
    BlockSizes b;
    const uint32_t form = ScanModeForm(in.dwDeviceScanMode);
    // An alignment of 0 counts as 1; otherwise the line unit would be 0 and LargestMultiple would
    // return an empty image block.
    const uint64_t alignment = std::max<uint64_t>(in.qwLineAlignment, 1);
    // Forms 1 and 2 need an even number of lines in the unit: an alignment of 3 becomes 6 lines,
    // one of 8 stays 8.
    if (form == 1 || form == 2)
        b.qwLineUnit = SatMul(Lcm64(alignment, 2), in.qwBytesPerLine);
    else if (in.blJpegTransfer)
        b.qwLineUnit = in.qwJpegLineUnit;
    else
        b.qwLineUnit = SatMul(alignment, in.qwBytesPerLine);

    uint64_t transfer = in.qwTransferBlockSize;
    if (in.dwDeviceScanMethod == 4 && in.dwDuplexTransferMode == 3) {
        if (in.capability48) {
            b.qwImageBlockSize = SatMul(2, in.qwDuplexBlockSize);
        } else {
            // The block must end on both a pair of duplex blocks and a whole line. Duplex blocks
            // of 4096 and lines of 2560 bytes give u = 40960, so a transfer size of 100000 yields
            // an image block of 81920.
            const uint64_t u = Lcm64(SatMul(2, in.qwDuplexBlockSize), in.qwBytesPerLine);
            b.qwImageBlockSize = LargestMultiple(u, transfer);
        }
    } else {
        // The unit grows until each side's half is whole duplex blocks and whole line units: block
        // 4096 and unit 2560 give 20480 a side, 40960 for both. A duplex block size of 0 makes the
        // unit, and with it the image block, 0.
        if (in.blInterleaved)
            b.qwLineUnit = Lcm64(SatMul(Lcm64(in.qwDuplexBlockSize, b.qwLineUnit), 2), in.qwBytesPerLine);
        b.qwImageBlockSize = LargestMultiple(b.qwLineUnit, transfer);
    }
    if (in.blInterleaved)
        transfer = std::max(transfer, SatMul(2, in.qwDuplexBlockSize));
    // LargestMultiple may have gone above the transfer size, so the transfer size is raised to
    // hold one image block: a unit of 70000 with a transfer of 65536 makes both 70000.
    b.qwTransferBlockSize = std::max(transfer, b.qwImageBlockSize);
    return b;
}

PipeSizes ComputePipeSizes(const PipeSizeInput& in)
{
    PipeSizes s;
    // Keeps the division by the block size below defined when the size is 0.
    const uint64_t tbs = std::max<uint64_t>(in.qwTransferBlockSize, 1);
    // The ceiling is tested before the half page is added, so a page size saturated by SatMul
    // cannot wrap here.
    s.qwRearPage = in.qwCallerPageBytes > kPipeSizeCeiling ? kPipeSizeCeiling
                                                           : in.qwCallerPageBytes + in.qwCallerPageBytes / 2;
    // One packet header is allowed for each whole transfer block: a page of 1000000 bytes in
    // blocks of 65536 has 15 of them, so a = 1000000 + 420 + 578 = 1000998.
    uint64_t a = in.qwPageBytes > kPipeSizeCeiling
                     ? kPipeSizeCeiling
                     : in.qwPageBytes + in.qwPageBytes / tbs * kPacketHeaderBytes + 578;
    uint64_t b = 0;
    // These jobs do not batch pages, so dwCachePages stays 0. The maximum must still hold the
    // larger of the device page and the caller page with its reserve.
    if (in.blPageMode || in.blVariableLength) {
        b = std::max(a, s.qwRearPage);
    } else {
        s.dwCachePages = in.dwBatchLastPage;
        // Four pages are allowed only while 4 x a fits in 31 bits, that is a up to 536870911;
        // above that the maximum equals the minimum.
        if (0x7FFFFFFFull / 4 >= a) {
            b = 4 * a;
            // The device pipe carries both sides here, so the minimum and the maximum double
            // together, before the threshold is applied.
            if (in.blInterleaved) {
                a *= 2;
                b *= 2;
            }
            // The threshold caps the maximum but never pushes it below the minimum. With a
            // threshold of 127 MiB, a = 40 MiB gives 127 MiB instead of 160, and a = 200 MiB gives
            // 200.
            if (b > in.qwBatchDisableThreshold)
                b = std::max(in.qwBatchDisableThreshold, a);
        } else {
            b = a;
        }
    }
    s.qwDeviceMin = a;
    s.qwDeviceMax = b;
    s.qwSmallMin = (in.qwTransferBlockSize + kPacketHeaderBytes) * 12;
    s.qwSmallMax = (in.qwTransferBlockSize + kPacketHeaderBytes) * 20;
    return s;
}

bool PageTooLarge(uint64_t callerPageBytes, bool continuousFeed, bool rearSide, bool pairMode, bool variableLength)
{
    if (continuousFeed)
        return false;
    // A rear side outside pair mode is checked even at unknown length, because its read pipe is
    // sized from the caller page (PipeSize::RearPage in plans 4 to 7). A page of exactly the
    // ceiling passes.
    if ((rearSide && !pairMode) || !variableLength)
        return callerPageBytes > kPipeSizeCeiling;
    return false;
}

ReadBufferPlan PlanReadBuffer(uint64_t callerPageBytes, uint32_t requestedBlockSize, uint64_t deviceBytesPerLine)
{
    ReadBufferPlan r;
    // A requested block size wins over the cut and leaves dwReadBlockSize at 0, meaning unchanged.
    if (requestedBlockSize != 0) {
        r.qwBufferSize = requestedBlockSize;
    } else if (callerPageBytes >= kReadBufferCut && deviceBytesPerLine != 0) {
        // The cut is rounded down to whole device lines so that no read splits one: lines of 7650
        // bytes give 6853 lines, 52425450 bytes. It stays within 50 MiB, so the 32-bit cast below
        // loses nothing.
        const uint64_t cut = kReadBufferCut / deviceBytesPerLine * deviceBytesPerLine;
        r.qwBufferSize = cut;
        r.dwReadBlockSize = static_cast<uint32_t>(cut);
        r.blFixed = true;
        r.blCut = true;
    } else {
        r.qwBufferSize = callerPageBytes;
    }
    return r;
}

uint32_t FallbackReadBlockSize(uint64_t imageBlockSize, uint32_t callerScanMode, uint32_t callerBytesPerLine,
                               bool capability65, bool jpegTransfer)
{
    const uint32_t form = ScanModeForm(callerScanMode);
    uint64_t size = 0;
    // Forms 1 to 7 take the image block as it is; the others are cut to whole caller lines, and a
    // line size of 0 gives 0.
    if (form >= 1 && form <= 7) {
        size = imageBlockSize;
    } else if (callerBytesPerLine != 0) {
        size = imageBlockSize / callerBytesPerLine * callerBytesPerLine;
        // Rounds down to a multiple of 16, 7650 to 7648. This must come before the zero test,
        // since a size below 16 becomes 0 here.
        if (capability65 && jpegTransfer)
            size &= ~uint64_t{15};
        // A block shorter than one caller line would deliver nothing.
        if (size == 0)
            size = callerBytesPerLine;
    }
    // Clamped because a plain cast would turn a size above 32 bits into a small one.
    return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

namespace {

struct LayoutBuilder {
    JobLayout layout;
    LayoutBuilder& Add(const char* name, PipeSize size, PipeSlot a, PipeSlot b = PipeSlot::None)
    {
        // There is no bounds check: a plan may add at most the eight pipes aPipes holds, and plan
        // 37 uses all eight.
        layout.aPipes[layout.dwPipeCount++] = PipeSpec{name, size, a, b};
        return *this;
    }
};

using S = PipeSlot;
using Z = PipeSize;

void AddThreads(JobLayout& layout, uint32_t plan)
{
    // The order of the add calls is the start order. Plan 37 gives JpegEncode, ImageProcess,
    // JpegDecode, IO; plan 161 has the decode-only bit and so drops JpegEncode.
    const bool dpe = plan & kPlanJpegDecodeProcessEncode;
    const bool dre = plan & kPlanJpegDecodeReEncode;
    const bool only = plan & kPlanJpegDecodeOnly;
    auto add = [&](JobThread t) { layout.aThreads[layout.dwThreadCount++] = t; };
    if ((dpe || dre) && !only)
        add(JobThread::JpegEncode);
    if (plan & kPlanFrontPipeline)
        add(JobThread::ImageProcess);
    if (dpe || dre || only)
        add(JobThread::JpegDecode);
    if (plan & kPlanIRUV)
        add(JobThread::DeIRUV);
    if (plan & kPlanInterleaved)
        add(JobThread::DeMux);
    // The device reader starts last, after the threads that work on its data, and is part of each
    // valid layout.
    add(JobThread::IO);
}

}  // namespace

JobLayout LayoutForPlan(uint32_t plan)
{
    LayoutBuilder b;
    const bool rear = plan & kPlanRearSide;
    // Only the listed sums have a layout; interleaved without a rear side (2), for example, falls
    // to the default. A pipe given two slots joins two stages directly: in plan 0 the device input
    // is also what the caller reads, so no thread but IO is needed.
    switch (plan) {
    case 0:
    case 4:
    case 12:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput, S::FrontRead);
        if (plan == 4)
            b.Add("Rear IO pipe", Z::RearPage, S::RearDeviceInput, S::RearRead);
        else if (plan == 12)
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput, S::RearRead);
        break;
    case 1:
    case 5:
    case 13:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput, S::FrontProcessInput);
        b.Add("Front Read pipe", Z::Small, S::FrontProcessOutput, S::FrontRead);
        if (rear) {
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput, S::RearProcessInput);
            // Without pair mode the rear read pipe is sized for a whole caller page; pair mode
            // needs only the small size.
            b.Add("Rear Read pipe", plan == 5 ? Z::RearPage : Z::Small, S::RearProcessOutput, S::RearRead);
        }
        break;
    case 6:
    case 14:
        // Both sides arrive through this one pipe, so there is no rear device pipe; the DeMux
        // thread's outputs feed the two read pipes.
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        b.Add("Front Read pipe", Z::Small, S::FrontDeMuxOutput, S::FrontRead);
        b.Add("Rear Read pipe", plan == 6 ? Z::RearPage : Z::Small, S::RearDeMuxOutput, S::RearRead);
        break;
    case 7:
    case 15:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        b.Add("Front DeDuplex output pipe", Z::Small, S::FrontDeMuxOutput, S::FrontProcessInput);
        b.Add("Rear DeDuplex output pipe", Z::Small, S::RearDeMuxOutput, S::RearProcessInput);
        b.Add("Front Read pipe", Z::Small, S::FrontProcessOutput, S::FrontRead);
        // Plan 15 alone uses SmallToDeviceMax.
        b.Add("Rear Read pipe", plan == 7 ? Z::RearPage : Z::SmallToDeviceMax, S::RearProcessOutput, S::RearRead);
        break;
    case 16:
    case 17:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        if (plan == 16) {
            b.Add("Front Read pipe", Z::Small, S::SeparatorNormal, S::FrontRead);
        } else {
            b.Add("Image process input pipe", Z::Small, S::SeparatorNormal, S::FrontProcessInput);
            b.Add("Front Read pipe", Z::Small, S::FrontProcessOutput, S::FrontRead);
        }
        // The IR and UV pipes get no read slot, unlike the normal image.
        b.Add("DeIRUV output pipe IR", Z::Device, S::SeparatorIR);
        b.Add("DeIRUV output pipe UV", Z::Device, S::SeparatorUV);
        b.layout.blSeparatorBuffers = true;
        break;
    case 33:
    case 37:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        // Each side passes decode, process, encode and read, with one pipe between neighbouring
        // stages.
        b.Add("Front Jpeg decode output pipe", Z::Small, S::FrontDecodeOutput, S::FrontProcessInput);
        b.Add("Front Jpeg encode input pipe", Z::Small, S::FrontProcessOutput);
        b.Add("Front Read pipe", Z::Small, S::FrontEncodeOutput, S::FrontRead);
        if (rear) {
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput);
            b.Add("Rear Jpeg decode output pipe", Z::Small, S::RearDecodeOutput, S::RearProcessInput);
            b.Add("Rear Jpeg encode input pipe", Z::Small, S::RearProcessOutput);
            b.Add("Rear Read pipe", Z::Small, S::RearEncodeOutput, S::RearRead);
        }
        b.layout.blDecodeBuffer = b.layout.blEncodeBuffer = true;
        break;
    case 64:
    case 68:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        b.Add("Front Jpeg decode output pipe", Z::Small, S::FrontDecodeOutput);
        b.Add("Front Read pipe", Z::Small, S::FrontEncodeOutput, S::FrontRead);
        if (rear) {
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput);
            b.Add("Rear Jpeg decode output pipe", Z::Small, S::RearDecodeOutput);
            b.Add("Rear Read pipe", Z::Small, S::RearEncodeOutput, S::RearRead);
        }
        b.layout.blDecodeBuffer = b.layout.blEncodeBuffer = true;
        break;
    // Plans 192 and 196 also carry the re-encode bit, but decode-only overrides it: no encode
    // buffer here and no encode thread in AddThreads.
    case 128:
    case 132:
    case 192:
    case 196:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        b.Add("Front Read pipe", Z::Small, S::FrontDecodeOutput, S::FrontRead);
        if (rear) {
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput);
            b.Add("Rear Read pipe", Z::Small, S::RearDecodeOutput, S::RearRead);
        }
        b.layout.blDecodeBuffer = true;
        break;
    case 161:
    case 165:
        b.Add("Front IO pipe", Z::Device, S::FrontDeviceInput);
        b.Add("Front Jpeg decode output pipe", Z::Small, S::FrontDecodeOutput, S::FrontProcessInput);
        b.Add("Front Read pipe", Z::Small, S::FrontProcessOutput, S::FrontRead);
        if (rear) {
            b.Add("Rear IO pipe", Z::Device, S::RearDeviceInput);
            b.Add("Rear Jpeg decode output pipe", Z::Small, S::RearDecodeOutput, S::RearProcessInput);
            b.Add("Rear Read pipe", Z::Small, S::RearProcessOutput, S::RearRead);
        }
        b.layout.blDecodeBuffer = true;
        break;
    default:
        // A fresh layout is returned, with valid false and no pipes or threads.
        return JobLayout{};
    }
    b.layout.valid = true;
    AddThreads(b.layout, plan);
    return b.layout;
}

bool LayoutNeedsJpegThread(const JobLayout& layout)
{
    // Only the first dwThreadCount entries count: unused ones are zero, which is
    // JobThread::JpegEncode, so scanning the whole array would report a JPEG thread that does not
    // exist.
    for (uint32_t i = 0; i < layout.dwThreadCount; ++i)
        if (layout.aThreads[i] == JobThread::JpegEncode || layout.aThreads[i] == JobThread::JpegDecode)
            return true;
    return false;
}
