// The stage table, the stage names and the stage-list dump of a process plan.
#include "lld/engine/ImageProcessStageTable.h"

#include <cstdarg>
#include <cstdio>

#include "lld/device/Log.h"
#include "lld/engine/ImageProcessStageFunctions.h"

// Ties each stage id to the functions, parameter size and output bound that implement it, and
// prints a process plan as readable lines. FindImageProcessStage walks the table up to its end
// row, while GetImageProcessStageName indexes a separate name array, so an id can have a name
// without having a row. For a dump, DumpImageProcessStages checks the debug level,
// FormatImageProcessStages writes a name line per plan entry, and DumpParameters casts the entry's
// record to the type its id implies. That cast has to agree with the parameter type whose size
// stands in the id's row.
const ImageProcessStageRow ImageProcessStageTable[] = {
    {kStageColor24ToColor48, sizeof(StageParamPixel), nullptr, nullptr, ProcessByteDoubling, nullptr, BoundByteDoubling},
    {kStageColor24ToGray16, sizeof(StageParamColorToGray), InitColorToGray, nullptr, ProcessColorToGray16, nullptr,
     BoundColorToGray16},
    {kStageColor24ToGray8, sizeof(StageParamColorToGray), InitColorToGray, nullptr, ProcessColorToGray8, nullptr,
     BoundColorToGray8},
    {kStageGray8ToGray16, sizeof(StageParamPixel), nullptr, nullptr, ProcessByteDoubling, nullptr, BoundByteDoubling},
    {kStageGray8ToLineart, sizeof(StageParamThreshold), nullptr, nullptr, ProcessThreshold, nullptr, BoundBits},
    {kStageGray8ToHalftone, sizeof(StageParamHalftone), InitHalftone, StartHalftone, ProcessHalftone, nullptr,
     BoundBits},
    {kStageGray8ToErrorDiffusion, sizeof(StageParamPixel), InitErrorDiffusion, StartErrorDiffusion,
     ProcessErrorDiffusion, FreeStagePrivate, BoundBits},
    {kStageK9YccToColor24, sizeof(StageParamYccToColor), InitK9YccToColor, nullptr, ProcessK9YccToColor, nullptr,
     BoundByteDoubling},
    {kStageColor24ToK9Ycc, sizeof(StageParamColorToYcc), CheckColorToK9Ycc, nullptr, ProcessColorToK9Ycc, nullptr,
     BoundHalf},
    {kStageColorPack, sizeof(StageParamPixel), CheckPixelStage, nullptr, ProcessColorPack, nullptr, BoundSame},
    {kStageBilinearScale, sizeof(StageParamScale), InitBilinearScale, StartBilinearScale, ProcessBilinearScale,
     FreeStagePrivate, BoundScale},
    {kStageNearestScale, sizeof(StageParamScale), InitNearestScale, StartNearestScale, ProcessNearestScale,
     FreeStagePrivate, BoundScale},
    {kStageHighQualityScaleUp, sizeof(StageParamScale), CheckHighQualityScaleUp, nullptr, ProcessHighQualityScaleUp,
     nullptr, BoundHighQualityScaleUp},
    {kStageCutImage, sizeof(StageParamCut), InitCutImage, StartCutImage, ProcessCutImage, FreeStagePrivate,
     BoundCutImage},
    {kStageLineDifference, sizeof(StageParamLineDifference), InitLineDifference, StartLineDifference,
     ProcessLineDifference, FreeStagePrivate, BoundSame},
    {kStageBackgroundColorUnpack, sizeof(StageParamPixel), CheckPixelStage, nullptr, ProcessColorUnpack, nullptr,
     BoundSame},
    {kStageSoftwareGamma, sizeof(StageParamGamma), CheckGamma, nullptr, ProcessGamma, nullptr, BoundSame},
    {kStageLantoYcc422ToColor24, sizeof(StageParamYccToColor), InitLantoYccToColor, nullptr, ProcessLantoYccToColor,
     nullptr, BoundThreeHalves},
    {kStageLantoYcc422ToTrueGray, sizeof(StageParamYccToGray), CheckLantoYccToGray, nullptr, ProcessLantoYccToGray,
     nullptr, BoundHalf},
    {kStageLantoCisPack, sizeof(StageParamLantoCis), InitLantoCisPack, nullptr, ProcessLantoCisPack, nullptr,
     BoundLantoCisPack},
    {kStageRgbCisPack, sizeof(StageParamRgbCis), InitRgbCisPack, nullptr, ProcessRgbCisPack, nullptr, BoundRgbCisPack},
    {kStageHorizontalMirror, sizeof(StageParamMirror), CheckMirror, nullptr, ProcessMirror, nullptr, BoundSame},
    {kStageLeftRightPadding, sizeof(StageParamPadding), CheckPadding, nullptr, ProcessPadding, nullptr, BoundPadding},
    {kStageModifyWidth, sizeof(StageParamModifyWidth), CheckModifyWidth, nullptr, ProcessModifyWidth, nullptr,
     BoundModifyWidth},
    {kStageNoProcessing, sizeof(StageParamPixel), nullptr, nullptr, ProcessCopy, nullptr, BoundSame},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first row with the id wins, so a second row for the same id would never be reached. Row
// order has no other meaning to this search, except that the end row must stay last.
const ImageProcessStageRow* FindImageProcessStage(uint32_t stageId)
{
    // The end row holds only null functions, so its id must not come back as a stage. The loop
    // also stops ahead of that row; this test merely gives the answer without a walk.
    if (stageId == kStageTableEnd)
        return nullptr;
    for (const ImageProcessStageRow* row = ImageProcessStageTable; row->dwStageId != kStageTableEnd; ++row) {
        if (row->dwStageId == stageId)
            return row;
    }
    return nullptr;
}

// The results are string literals, so a caller may keep the pointer and must not free it. The null
// result has to be tested before it reaches a %s.
const char* GetImageProcessStageName(uint32_t stageId)
{
    // The position in the array is the stage id, so inserting, removing or moving an entry renames
    // every stage behind it. Slot 0 is null, "Color 24 to Color 48" is slot 4 and "Modify Width"
    // is slot 35, the last.
    static const char* const kNames[] = {
        nullptr,
        "Color 48 to Color 24",
        "Color 48 to Gray 16",
        "Color 48 to Gray 8",
        "Color 24 to Color 48",
        "Color 24 to Gray 16",
        "Color 24 to Gray 8",
        "Gray 16 to Color 48",
        "Gray 16 to Color 24",
        "Gray 16 to Gray 8",
        "Gray 8 to Color 48",
        "Gray 8 to Color 24",
        "Gray 8 to Gray 16",
        "Gray 8 to Lineart",
        "Gray 8 to Halftone",
        "Gray 8 to Error Diffusion",
        "K9 YCC to Color 24",
        "Color 24 to K9 YCC",
        "UM204 Color Pack",
        "Bilinear Scale",
        "Nearest Scale",
        "High Quality Scale up",
        "Cut Image",
        "Line Difference",
        "RZ318 Duplex to Face Down",
        "RZ318 Duplex to Face Up",
        "Background Color Unpack",
        "K9 Shift bug",
        "Software gamma",
        "Lanto YCC422 to C24",
        "Lanto YCC422 to TrueGray",
        "Lanto Cis Pack",
        "KP7100 RGB Cis Pack",
        "Horizontal Mirror",
        "Left Right Padding",
        "Modify Width",
    };
    // This id has no entry in the array, so it is answered before the look-up.
    if (stageId == kStageNoProcessing)
        return "No Processing";
    // With 36 entries, ids 0 to 35 are read and 36 or more falls through to null. The id is
    // unsigned, so no lower bound is needed.
    if (stageId < sizeof kNames / sizeof kNames[0])
        return kNames[stageId];
    return nullptr;
}

namespace {

// Formats printf-style arguments into one line and passes it to the sink. It holds the sink by
// reference, so it must not outlive the std::function it was built from.
class DumpLines {
public:
    explicit DumpLines(const std::function<void(const char*)>& sink) : sink_(sink) {}

    // The attribute lets the compiler check the arguments against the format. Its positions count
    // the implicit this as 1, which makes the format 2 and the first variadic argument 3.
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts longer text to 255 characters plus the terminator. The buffer ends with
        // this call, so a sink that keeps a line must copy the text, not the pointer.
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // An empty std::function throws std::bad_function_call here, so the sink must hold a
        // callable as soon as there is an entry to print.
        sink_(line);
    }

private:
    const std::function<void(const char*)>& sink_;
};

// Gives %d the int it expects from a uint32_t field. Values above 2147483647 print as negative
// numbers, so 4294967295 appears as -1.
int I(uint32_t v) { return static_cast<int>(v); }

void DumpScale(DumpLines& out, const StageParamScale& p)
{
    out(" -> dwSrcWidth : %d", I(p.dwSrcWidth));
    out(" -> dwSrcLength : %d", I(p.dwSrcLength));
    out(" -> dwDestWidth : %d", I(p.dwDestWidth));
    out(" -> dwDestLength : %d", I(p.dwDestLength));
    // The two elements are printed as stored, neither reduced nor divided: 2 and 4 appear as 2/4,
    // and a zero second element is simply shown.
    out(" -> dwYRateFraction : %d/%d", I(p.dwYRateFraction[0]), I(p.dwYRateFraction[1]));
    out(" -> dwBitsPerPixel : %d", I(p.dwBitsPerPixel));
    out(" -> blYRateMode : %d", p.blYRateMode);
}

// The id alone decides how param is read, so param must be non-null and point to the record type
// of that id; a mismatched pair would read unrelated memory. A stage whose record type changes in
// the table needs the same change here.
void DumpParameters(DumpLines& out, uint32_t id, const void* param)
{
    switch (id) {
    case kStageColor24ToColor48:
    case kStageGray8ToGray16:
    case kStageGray8ToErrorDiffusion:
    case kStageColorPack:
    case kStageBackgroundColorUnpack:
    case kStageNoProcessing:
        // These six ids share this case because their rows all use StageParamPixel.
        out(" -> Pixel : %d", I(static_cast<const StageParamPixel*>(param)->Pixel));
        break;
    case kStageColor24ToGray16:
    case kStageColor24ToGray8: {
        const auto* p = static_cast<const StageParamColorToGray*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        // Weights are rounded to three decimals, so 0.2126 is shown as 0.213 and two slightly
        // different weights can look the same in a dump.
        out(" -> CofficientR : %.3f", p->CofficientR);
        out(" -> CofficientG : %.3f", p->CofficientG);
        out(" -> CofficientB : %.3f", p->CofficientB);
        out(" -> ColorFilter : %d", p->ColorFilter);
        break;
    }
    case kStageGray8ToLineart: {
        const auto* p = static_cast<const StageParamThreshold*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> bThreshold : %d", p->bThreshold);
        break;
    }
    case kStageGray8ToHalftone: {
        const auto* p = static_cast<const StageParamHalftone*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> blCustomHalftoneTable : %d", p->blCustomHalftoneTable);
        out(" -> bTableIndex : %d", p->bTableIndex);
        break;
    }
    // Both conversions to RGB take the same record. It also carries the three gamma tables, of
    // which the dump shows only the flag that switches them on.
    case kStageK9YccToColor24:
    case kStageLantoYcc422ToColor24: {
        const auto* p = static_cast<const StageParamYccToColor*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> fYCCRPart : %.3f", p->fYCCRPart);
        out(" -> fYCCGPart : %.3f", p->fYCCGPart);
        out(" -> fYCCBPart : %.3f", p->fYCCBPart);
        out(" -> blApplyGamma : %d", p->blApplyGamma);
        break;
    }
    case kStageColor24ToK9Ycc: {
        const auto* p = static_cast<const StageParamColorToYcc*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> fYCCRPart : %.3f", p->fYCCRPart);
        out(" -> fYCCGPart : %.3f", p->fYCCGPart);
        out(" -> fYCCBPart : %.3f", p->fYCCBPart);
        break;
    }
    // The three scalers differ in their functions but share StageParamScale, so one helper prints
    // them all.
    case kStageBilinearScale:
    case kStageNearestScale:
    case kStageHighQualityScaleUp:
        DumpScale(out, *static_cast<const StageParamScale*>(param));
        break;
    case kStageCutImage: {
        const auto* p = static_cast<const StageParamCut*>(param);
        out(" -> blColor : %d", p->blColor);
        out(" -> blDelayCutTop : %d", p->blDelayCutTop);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> dwCutLeft : %d", I(p->dwCutLeft));
        out(" -> dwCutRight : %d", I(p->dwCutRight));
        out(" -> dwCutTop : %d", I(p->dwCutTop));
        break;
    }
    case kStageLineDifference: {
        const auto* p = static_cast<const StageParamLineDifference*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> dwSkipLines : %d, %d, %d", I(p->dwSkipLines[0]), I(p->dwSkipLines[1]), I(p->dwSkipLines[2]));
        break;
    }
    case kStageLantoYcc422ToTrueGray: {
        const auto* p = static_cast<const StageParamYccToGray*>(param);
        out(" -> Pixel : %d", I(p->Pixel));
        out(" -> blApplyGamma : %d", p->blApplyGamma);
        break;
    }
    case kStageLantoCisPack: {
        const auto* p = static_cast<const StageParamLantoCis*>(param);
        out(" -> dwResolution : %d", I(p->dwResolution));
        out(" -> dwPixelSize : %d", I(p->dwPixelSize));
        out(" -> dwLeft : %d", I(p->dwLeft));
        out(" -> dwPixels : %d", I(p->dwPixels));
        out(" -> blReverse : %d", p->blReverse);
        break;
    }
    case kStageRgbCisPack: {
        const auto* p = static_cast<const StageParamRgbCis*>(param);
        out(" -> dwPixelsPerSection : %d", I(p->dwPixelsPerSection));
        out(" -> dwBytesPerPixel : %d", I(p->dwBytesPerPixel));
        out(" -> dwLeft : %d", I(p->dwLeft));
        out(" -> dwPixels : %d", I(p->dwPixels));
        out(" -> blReverse : %d", p->blReverse);
        out(" -> blNotReorderSection : %d", p->blNotReorderSection);
        out(" -> blNotCutUnUsedPixels : %d", p->blNotCutUnUsedPixels);
        // The section number becomes part of the label, so section 2 gives bCutSection2Left and
        // bCutSection2Right. With the seven lines above and the order line below, this stage
        // prints 16 parameter lines.
        for (int s = 0; s < 4; ++s) {
            out(" -> bCutSection%dLeft : %d", s, p->bCutSection[s][0]);
            out(" -> bCutSection%dRight : %d", s, p->bCutSection[s][1]);
        }
        out(" -> bSectionOrder : %d, %d, %d, %d", p->bSectionOrder[0], p->bSectionOrder[1], p->bSectionOrder[2],
            p->bSectionOrder[3]);
        break;
    }
    case kStageHorizontalMirror: {
        const auto* p = static_cast<const StageParamMirror*>(param);
        out(" -> dwPixelPerLine : %d", I(p->dwPixelPerLine));
        out(" -> dwBytePerPixel : %d", I(p->dwBytePerPixel));
        break;
    }
    case kStageLeftRightPadding: {
        const auto* p = static_cast<const StageParamPadding*>(param);
        out(" -> dwSourceBytesPerLine : %d", I(p->dwSourceBytesPerLine));
        out(" -> dwLeftPaddingBytes : %d", I(p->dwLeftPaddingBytes));
        out(" -> dwRightPaddingBytes : %d", I(p->dwRightPaddingBytes));
        out(" -> bPaddingValue : %d", p->bPaddingValue);
        break;
    }
    case kStageModifyWidth: {
        const auto* p = static_cast<const StageParamModifyWidth*>(param);
        out(" -> dwSrcBytesPerLine : %d", I(p->dwSrcBytesPerLine));
        out(" -> dwDstBytesPerLine : %d", I(p->dwDstBytesPerLine));
        out(" -> bPaddingValue : %d", p->bPaddingValue);
        break;
    }
    // An id without a case prints no parameters and is no error. kStageSoftwareGamma ends here, as
    // do ids that have a name but no row, so their entries show just the line with the stage name.
    default:
        break;
    }
}

}  // namespace

// Runs synchronously: the sink has been called for the last line by the time this returns, and
// neither the list nor the sink is kept.
void FormatImageProcessStages(uint32_t count, const ImageProcessPlanEntry* list,
                              const std::function<void(const char* line)>& sink)
{
    if (list == nullptr)
        return;
    DumpLines out(sink);
    // Both limits apply, so a count of 100 prints entries 0 to 63 and drops the rest without a
    // note. The list must hold at least the smaller of count and 64 entries.
    for (uint32_t i = 0; i < count && i < kMaxDumpedStages; ++i) {
        // A null name must not be passed to %s, so an unnamed id is shown as a question mark. The
        // entry keeps its zero-based index, which still tells where in the plan it stands.
        const char* name = GetImageProcessStageName(list[i].dwStageId);
        if (name == nullptr)
            out("ImageProcess Stage %d : ?", I(i));
        else
            out("ImageProcess Stage %d : %s", I(i), name);
        // An entry may come without a record; it then shows its name line only, and DumpParameters
        // never sees a null pointer.
        if (list[i].pParam != nullptr)
            DumpParameters(out, list[i].dwStageId, list[i].pParam);
    }
}

void DumpImageProcessStages(uint32_t level, uint32_t count, const ImageProcessPlanEntry* list)
{
    const uint32_t configured = GetDebugLevel();
    // Level 0 switches the dump off altogether. Otherwise a configured level of 2 lets levels 1
    // and 2 through and stops 3. Testing here saves formatting the whole plan for a log that would
    // not take it.
    if (configured == 0 || level > configured)
        return;
    // The finished line goes through "%s" so that a percent sign in it is not read as a format
    // again.
    FormatImageProcessStages(count, list, [level](const char* line) { LogPrintf(level, "%s", line); });
}
