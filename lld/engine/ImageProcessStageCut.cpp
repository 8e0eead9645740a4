// Geometry that depends on the line's place in the page: cutting the margins (with the top cut made
// from a delay ring when the page's end must be dropped instead) and the colour line-delay correction.
#include <algorithm>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// Lengths are set by InitCutImage and hold for the stage; lineCounter and ringIndex belong to the
// page and are reset by StartCutImage.
struct CutPrivate final : ImageProcessStagePrivate {
    uint64_t lineCounter = 0;
    uint64_t lineBytes = 0;
    uint64_t leftBytes = 0;
    uint64_t keptBytes = 0;
    std::unique_ptr<uint8_t[]> ring;
    // Zero means that the top is cut directly, without a ring.
    uint64_t ringLines = 0;
    // Where the next line is stored; once the ring is full it also holds the oldest line.
    uint64_t ringIndex = 0;
};

// Each colour plane has its own countdown and ring, since the planes lag each other by different
// numbers of lines.
struct LineDifferencePrivate final : ImageProcessStagePrivate {
    bool started = false;
    // Lines of the plane still to be thrown away at the start of the page.
    uint64_t remaining[3] = {0, 0, 0};
    std::unique_ptr<uint8_t[]> ring[3];
    uint64_t ringLines[3] = {0, 0, 0};
    uint64_t ringIndex[3] = {0, 0, 0};
};

}  // namespace

void InitCutImage(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamCut>(stage);
    const uint64_t bytesPerPixel = p.blColor ? 3 : 1;
    // Pixel is tested first, so that Pixel - 1 cannot wrap. The margins may take at most Pixel - 1
    // together, which leaves one pixel and keeps keptBytes from being 0 as a divisor below.
    if (!InRange(stage, p.Pixel, 1, kStageMaxPixelsPerLine) ||
        !InRange(stage, uint64_t{p.dwCutLeft} + p.dwCutRight, 0, uint64_t{p.Pixel} - 1))
        return;
    auto* state = CreateStagePrivate<CutPrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    state->lineBytes = uint64_t{p.Pixel} * bytesPerPixel;
    state->leftBytes = uint64_t{p.dwCutLeft} * bytesPerPixel;
    state->keptBytes = (uint64_t{p.Pixel} - p.dwCutLeft - p.dwCutRight) * bytesPerPixel;
    if (p.blDelayCutTop && p.dwCutTop != 0) {
        if (p.dwCutTop > kStageMaxPrivateBytes / state->keptBytes) {
            Fail(stage, TL_ERR_INVALID);
            return;
        }
        // One slot per line of the top cut, each holding just the bytes left after the side cuts.
        state->ringLines = p.dwCutTop;
        state->ring = AllocateStageArray<uint8_t>(stage, state->ringLines * state->keptBytes, TL_ERR_NO_MEMORY);
    }
}

// The ring's bytes can stay: a slot is read only once lineCounter has reached dwCutTop, and by
// then this page has overwritten every slot.
void StartCutImage(ImageProcessStage& stage)
{
    auto& state = StagePrivate<CutPrivate>(stage);
    state.lineCounter = 0;
    state.ringIndex = 0;
}

// Leaves the top cut out, so the result is an upper limit for blocks at the start of a page.
uint64_t BoundCutImage(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamCut>(stage);
    const uint64_t bytesPerPixel = p.blColor ? 3 : 1;
    return input / (uint64_t{p.Pixel} * bytesPerPixel) * (uint64_t{p.Pixel} - p.dwCutLeft - p.dwCutRight) * bytesPerPixel;
}

void ProcessCutImage(ImageProcessStage& stage)
{
    auto& state = StagePrivate<CutPrivate>(stage);
    const uint64_t cutTop = ParamOf<StageParamCut>(stage).dwCutTop;
    uint64_t lines = 0;
    if (!WholeLines(stage, state.lineBytes, lines))
        return;
    // A block can straddle the cut: with a cut of 5, 3 lines already seen and 4 coming in, 2 are
    // dropped. The comparison before the subtraction prevents unsigned wrap.
    const uint64_t dropped = state.lineCounter >= cutTop ? 0 : std::min(lines, cutTop - state.lineCounter);
    const uint64_t kept = state.keptBytes;
    if (!Output(stage, (lines - dropped) * kept))
        return;
    uint8_t* dst = stage.pOutput;
    for (uint64_t y = 0; y < lines; ++y, ++state.lineCounter) {
        const uint8_t* cur = stage.pInput + y * state.lineBytes + state.leftBytes;
        if (state.ringLines == 0) {
            if (state.lineCounter >= cutTop) {
                std::memcpy(dst, cur, kept);
                dst += kept;
            }
            continue;
        }
        uint8_t* slot = state.ring.get() + state.ringIndex * kept;
        // The old line must leave the slot before the current one overwrites it. As the ring has
        // dwCutTop slots, this condition also means that the ring is full.
        if (state.lineCounter >= cutTop) {
            std::memcpy(dst, slot, kept);
            dst += kept;
        }
        std::memcpy(slot, cur, kept);
        state.ringIndex = state.ringIndex + 1 == state.ringLines ? 0 : state.ringIndex + 1;
    }
}

void InitLineDifference(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamLineDifference>(stage);
    if (!InRange(stage, p.Pixel, 1, kStageMaxPixelsPerLine))
        return;
    // The plane with the largest skip sets the pace and needs no ring; the others are delayed by
    // the difference. Skips of 0, 4 and 8 give rings of 8, 4 and 0 lines.
    const uint64_t maxSkip = std::max({p.dwSkipLines[0], p.dwSkipLines[1], p.dwSkipLines[2]});
    // Dividing by 3 and by Pixel bounds the three rings together without a product that could
    // overflow.
    if (maxSkip > kStageMaxPrivateBytes / 3 / p.Pixel) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    auto* state = CreateStagePrivate<LineDifferencePrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    for (int c = 0; c < 3; ++c) {
        state->ringLines[c] = maxSkip - p.dwSkipLines[c];
        if (state->ringLines[c] != 0)
            state->ring[c] = AllocateStageArray<uint8_t>(stage, state->ringLines[c] * p.Pixel, TL_ERR_NO_MEMORY);
    }
}

// Must run before a page's first block: InitLineDifference sizes the rings but does not load the
// skip counts.
void StartLineDifference(ImageProcessStage& stage)
{
    auto& state = StagePrivate<LineDifferencePrivate>(stage);
    const auto p = ParamOf<StageParamLineDifference>(stage);
    state.started = false;
    for (int c = 0; c < 3; ++c) {
        state.remaining[c] = p.dwSkipLines[c];
        state.ringIndex[c] = 0;
    }
}

void ProcessLineDifference(ImageProcessStage& stage)
{
    auto& state = StagePrivate<LineDifferencePrivate>(stage);
    const uint64_t pixel = ParamOf<StageParamLineDifference>(stage).Pixel;
    const uint64_t lineBytes = 3 * pixel;
    uint64_t lines = 0;
    // Reserves room for the whole block, because how many lines come out is known only after the
    // loop.
    if (!WholeLines(stage, lineBytes, lines) || !ReserveStageOutput(stage, lines * lineBytes))
        return;
    uint8_t* dst = stage.pOutput;
    for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* cur = stage.pInput + y * lineBytes;
        if (!state.started)
            state.started = state.remaining[0] == 0 && state.remaining[1] == 0 && state.remaining[2] == 0;
        for (int c = 0; c < 3; ++c) {
            if (!state.started && state.remaining[c] != 0) {
                --state.remaining[c];
                continue;
            }
            // This plane has the largest skip, so it gets here only once output has started.
            if (state.ringLines[c] == 0) {
                for (uint64_t i = 0; i < pixel; ++i)
                    dst[3 * i + c] = cur[3 * i + c];
                continue;
            }
            uint8_t* slot = state.ring[c].get() + state.ringIndex[c] * pixel;
            if (state.started) {
                // Old and new bytes are exchanged in one pass, the read before the write.
                for (uint64_t i = 0; i < pixel; ++i) {
                    dst[3 * i + c] = slot[i];
                    slot[i] = cur[3 * i + c];
                }
            } else {
                for (uint64_t i = 0; i < pixel; ++i)
                    slot[i] = cur[3 * i + c];
            }
            state.ringIndex[c] = state.ringIndex[c] + 1 == state.ringLines[c] ? 0 : state.ringIndex[c] + 1;
        }
        // Before the start dst stays put, so the skipped lines take no room in dwOutputSize.
        if (state.started)
            dst += lineBytes;
    }
    stage.dwOutputSize = static_cast<uint32_t>(dst - stage.pOutput);
}
