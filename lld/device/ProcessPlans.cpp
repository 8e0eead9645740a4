// The scanner model's process plans: the page plan that both sides' pages run through, and the
// background plan that brings the background reference lines to the caller's width and layout.
#include "lld/device/ProcessPlans.h"

#include <algorithm>
#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/CScanner.h"

static_assert(kPlanAreaUsed <= kPlanAreaSize, "the planned records must fit the model's plan area");

namespace {

// Models with it read the background at the window's width; others read the device's full width.
constexpr uint32_t kCapabilityBackgroundAtWindowWidth = 19;
// Inquiry bytes 24-26: the widest scan in 1/300 inch.
constexpr size_t kInquiryMaxWidth = 24;
constexpr uint64_t kInquiryWidthUnit = 300;

uint32_t Saturate32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// A length beyond 32 bits saturates, so that the stage refuses it instead of taking its low bits.
uint32_t PackedLineBytes(const ScanParameter& p) { return Saturate32(uint64_t{p.BitsPerPixel} * p.PixelNum / 8); }

// Copies the record into its own slot of the plan area and appends the stage to the plan.
template <class Record>
void AddStage(ProcessPlan& plan, uint8_t* area, size_t offset, uint32_t stageId, const Record& record)
{
    if (plan.dwCount >= kMaxPlanStages)
        return;
    std::memcpy(area + offset, &record, sizeof record);
    plan.aEntries[plan.dwCount] = ProcessPlanEntry{stageId, area + offset};
    ++plan.dwCount;
}

}  // namespace

uint32_t BackgroundDeviceWidth(const CScanner& scanner)
{
    const ScanParameter& device = scanner.IOScanParameter();
    uint64_t width = device.PixelNum;
    if (!scanner.HasCapability(kCapabilityBackgroundAtWindowWidth))
        width = uint64_t{device.XRes} * scanner.InquiryBE24(kInquiryMaxWidth) / kInquiryWidthUnit;
    const uint64_t bound = std::max<uint32_t>(scanner.GetPixelBound(device), 1);
    return Saturate32(width / bound * bound);
}

void CScanner::BuildFrontProcessPlan(DeviceContext&)
{
    stFrontPlan.dwCount = 0;
    const ScanParameter& caller = stAPScanParameter;
    const uint32_t packed = PackedLineBytes(caller);
    if (packed != caller.BytesPerLine)
        AddStage(stFrontPlan, pPlanArea.get(), kPlanAreaFrontModifyWidth, kStageModifyWidth,
                 StageParamModifyWidth{packed, caller.BytesPerLine, 0});
}

uint32_t CScanner::BuildBackgroundProcessPlan(DeviceContext&)
{
    stBackgroundPlan.dwCount = 0;
    const ScanParameter& caller = stAPScanParameter;
    const ScanParameter& device = stIOScanParameter;
    const uint32_t deviceWidth = BackgroundDeviceWidth(*this);
    if (caller.PixelNum != deviceWidth) {
        // Equal lengths: only the width is scaled. Without background lines both are 0, which the
        // stage takes as keeping each block's line count.
        StageParamScale scale{};
        scale.dwSrcWidth = deviceWidth;
        scale.dwSrcLength = device.byBackgroundLines;
        scale.dwDestWidth = caller.PixelNum;
        scale.dwDestLength = device.byBackgroundLines;
        scale.dwBitsPerPixel = device.BitsPerPixel;
        AddStage(stBackgroundPlan, pPlanArea.get(), kPlanAreaBackgroundScale, kStageNearestScale, scale);
    }
    if (caller.ScanMode == TL_SCANMODE_COLOR && caller.BitsPerPixel == 24)
        AddStage(stBackgroundPlan, pPlanArea.get(), kPlanAreaBackgroundUnpack, kStageBackgroundColorUnpack,
                 StageParamPixel{caller.PixelNum});
    return 1;
}
