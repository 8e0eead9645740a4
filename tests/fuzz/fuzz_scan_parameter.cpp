// Fuzz target of the caller's scan parameters: the rules checked against the device's inquiry page,
// and the model's window adjustment, transfer size and plans for parameters that pass them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "FuzzSupport.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/ScanParameterCheck.h"

namespace {

// Every capability the rules and the window adjustment test.
constexpr uint8_t kRuleCapabilities[] = {1, 2, 3, 4, 7, 8, 11, 28, 31, 65, 67, 0};

void CheckOn(std::unique_ptr<CScanner> scanner, const ScanParameter& parameter, std::span<const uint8_t> page)
{
    if (!scanner->ParseInquiry(page.data(), page.size()))
        return;
    // As the parameter export checks the caller's copy: against the stored page and the model's set.
    const CapabilityTest has = [&](int n) { return n >= 0 && scanner->HasCapability(static_cast<uint32_t>(n)); };
    const std::span<const uint8_t> stored(scanner->InquiryData(), kInquiryDataSize);
    const uint32_t bound = ScanParameterPixelBoundary(parameter, stored, has);
    fuzz::Check(bound != 0, "a pixel boundary is never 0");
    if (FindScanParameterFault(parameter, stored, has) != nullptr)
        return;
    fuzz::Check(parameter.PixelNum % bound == 0, "parameters that pass keep the pixel boundary");

    // The job start then adjusts the device's copy and plans the stages.
    scanner->SetAPScanParameter(parameter);
    DeviceContext context;
    CScanner& model = *scanner;
    context.pScanner = std::move(scanner);
    model.PrepareImageProcess(context);
    const uint32_t alignment = model.GetLineAlignment();
    fuzz::Check(alignment != 0 && model.GetTransferSize() != 0, "alignment and transfer size are never 0");
    fuzz::Check(model.GetPaddingLines() == 0 || model.GetAlignedLineCount() % alignment == 0,
                "added lines reach the alignment");
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    for (uint32_t side = 0; side <= 4; ++side) {
        model.GetImageProcessList(side, &count, &list);
        fuzz::Check(count <= kMaxPlanStages && (count == 0 || list), "a plan fits its list");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(ScanParameter))
        return 0;
    ScanParameter parameter;
    std::memcpy(&parameter, data, sizeof parameter);
    const std::span<const uint8_t> page(data + sizeof parameter, size - sizeof parameter);

    // The rules over the bytes as they are: a short page reads as zeros.
    const CapabilityTest none = [](int) { return false; };
    const CapabilityTest all = [](int) { return true; };
    fuzz::Check(ScanParameterPixelBoundary(parameter, page, none) != 0 &&
                    ScanParameterPixelBoundary(parameter, page, all) != 0,
                "a pixel boundary is never 0");
    FindScanParameterFault(parameter, page, none);
    FindScanParameterFault(parameter, page, all);

    CheckOn(std::make_unique<CQM870>(), parameter, page);
    CheckOn(std::make_unique<CScanner>(kRuleCapabilities), parameter, page);
    return 0;
}
