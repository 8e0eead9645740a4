// Internal to the engine: the functions of every stage row and the helpers they share.
#pragma once

#include <cstdint>

#include "include/TLDrv.h"
#include "lld/engine/ImageProcessStage.h"
#include "lld/device/ImageProcessStageParams.h"

namespace stage_detail {

// Returns a copy. The cast is unchecked, so P has to be the type that pParam really points to.
template <class P>
P ParamOf(const ImageProcessStage& stage)
{
    return *static_cast<const P*>(stage.pParam);
}

// The first error stays: a later call with another code has no effect, so callers may report again
// after a helper has already done so.
inline void Fail(ImageProcessStage& stage, int32_t code)
{
    if (stage.lError == 0)
        stage.lError = code;
}

// Init check: a count that must lie in 1..limit.
inline bool InRange(ImageProcessStage& stage, uint64_t value, uint64_t low, uint64_t high)
{
    // Both ends belong to the range, and low may be 0: InitCutImage allows a margin sum from 0 to
    // Pixel - 1.
    if (value < low || value > high) {
        Fail(stage, TL_ERR_INVALID);
        return false;
    }
    return true;
}

// The lines of the block; a block that is not whole lines fails the stage.
inline bool WholeLines(ImageProcessStage& stage, uint64_t lineBytes, uint64_t& lines)
{
    // Testing for 0 first avoids a division by zero. An empty block passes with lines set to 0, so
    // callers must cope with no lines; on failure lines is left as it was.
    if (lineBytes == 0 || stage.dwInputSize % lineBytes != 0) {
        Fail(stage, TL_ERR_INVALID);
        return false;
    }
    lines = stage.dwInputSize / lineBytes;
    return true;
}

// Reserves and sets the output size in one step.
inline bool Output(ImageProcessStage& stage, uint64_t size)
{
    // On failure dwOutputSize keeps its former value, so callers have to return at once.
    if (!ReserveStageOutput(stage, size))
        return false;
    stage.dwOutputSize = static_cast<uint32_t>(size);
    return true;
}

}  // namespace stage_detail

// Conversions, copies and line geometry.
void CheckPixelStage(ImageProcessStage& stage);
void ProcessByteDoubling(ImageProcessStage& stage);
// The Bound functions for these conversions work from the parameters and the given input size
// alone, without touching the block's data.
uint64_t BoundByteDoubling(const ImageProcessStage& stage, uint64_t input);
// Has to succeed before ProcessColorToGray16 or ProcessColorToGray8 runs, as both read the state
// it creates.
void InitColorToGray(ImageProcessStage& stage);
void ProcessColorToGray16(ImageProcessStage& stage);
void ProcessColorToGray8(ImageProcessStage& stage);
uint64_t BoundColorToGray16(const ImageProcessStage& stage, uint64_t input);
uint64_t BoundColorToGray8(const ImageProcessStage& stage, uint64_t input);
void ProcessColorPack(ImageProcessStage& stage);
void ProcessColorUnpack(ImageProcessStage& stage);
void CheckGamma(ImageProcessStage& stage);
void ProcessGamma(ImageProcessStage& stage);
void CheckMirror(ImageProcessStage& stage);
void ProcessMirror(ImageProcessStage& stage);
void CheckPadding(ImageProcessStage& stage);
void ProcessPadding(ImageProcessStage& stage);
// Divides by the source line length, so the parameters must have passed CheckPadding.
uint64_t BoundPadding(const ImageProcessStage& stage, uint64_t input);
void CheckModifyWidth(ImageProcessStage& stage);
void ProcessModifyWidth(ImageProcessStage& stage);
// Likewise relies on CheckModifyWidth for a non-zero divisor.
uint64_t BoundModifyWidth(const ImageProcessStage& stage, uint64_t input);
void ProcessCopy(ImageProcessStage& stage);
uint64_t BoundSame(const ImageProcessStage& stage, uint64_t input);

// Binarisation.
void ProcessThreshold(ImageProcessStage& stage);
void InitHalftone(ImageProcessStage& stage);
void StartHalftone(ImageProcessStage& stage);
void ProcessHalftone(ImageProcessStage& stage);
void InitErrorDiffusion(ImageProcessStage& stage);
void StartErrorDiffusion(ImageProcessStage& stage);
void ProcessErrorDiffusion(ImageProcessStage& stage);
uint64_t BoundBits(const ImageProcessStage& stage, uint64_t input);

// YCC forms of the sensors.
void InitK9YccToColor(ImageProcessStage& stage);
void ProcessK9YccToColor(ImageProcessStage& stage);
void CheckColorToK9Ycc(ImageProcessStage& stage);
void ProcessColorToK9Ycc(ImageProcessStage& stage);
uint64_t BoundHalf(const ImageProcessStage& stage, uint64_t input);
void InitLantoYccToColor(ImageProcessStage& stage);
void ProcessLantoYccToColor(ImageProcessStage& stage);
uint64_t BoundThreeHalves(const ImageProcessStage& stage, uint64_t input);
void CheckLantoYccToGray(ImageProcessStage& stage);
void ProcessLantoYccToGray(ImageProcessStage& stage);

// Scalers.
void InitBilinearScale(ImageProcessStage& stage);
// Clears what the last page left behind and keeps the tap tables of InitBilinearScale, so one Init
// serves many pages.
void StartBilinearScale(ImageProcessStage& stage);
void ProcessBilinearScale(ImageProcessStage& stage);
// After this the state is gone, and the stage needs its Init again before a function that reads
// it.
void FreeStagePrivate(ImageProcessStage& stage);
void InitNearestScale(ImageProcessStage& stage);
void StartNearestScale(ImageProcessStage& stage);
void ProcessNearestScale(ImageProcessStage& stage);
// Serves as the upper limit for one block; the real count varies with the page's running totals.
uint64_t BoundScale(const ImageProcessStage& stage, uint64_t input);
// Only checks; the scale-up keeps no state between blocks, so it has no Start.
void CheckHighQualityScaleUp(ImageProcessStage& stage);
void ProcessHighQualityScaleUp(ImageProcessStage& stage);
uint64_t BoundHighQualityScaleUp(const ImageProcessStage& stage, uint64_t input);

// Cutting and line delay.
void InitCutImage(ImageProcessStage& stage);
// Comes before the first block of each page, otherwise the top cut would count on from the
// previous page.
void StartCutImage(ImageProcessStage& stage);
void ProcessCutImage(ImageProcessStage& stage);
uint64_t BoundCutImage(const ImageProcessStage& stage, uint64_t input);
void InitLineDifference(ImageProcessStage& stage);
// Without this call the skip counts would still be 0 and the first line would be emitted from
// unfilled rings.
void StartLineDifference(ImageProcessStage& stage);
void ProcessLineDifference(ImageProcessStage& stage);

// Contact-image-sensor unpacking.
void InitLantoCisPack(ImageProcessStage& stage);
void ProcessLantoCisPack(ImageProcessStage& stage);
uint64_t BoundLantoCisPack(const ImageProcessStage& stage, uint64_t input);
void InitRgbCisPack(ImageProcessStage& stage);
void ProcessRgbCisPack(ImageProcessStage& stage);
uint64_t BoundRgbCisPack(const ImageProcessStage& stage, uint64_t input);
