// Unpacking of the contact-image sensors' read-out order: three interleaved segments (Lanto) and four
// interleaved sections per colour plane (KP7100), both through a byte table built once at init.
#include <algorithm>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// Puts sensor lines into scan order by table look-up. Each init writes, for every byte of the
// reordered line, the offset of its source byte in the input line, and turns the table around if
// asked. Both process functions hand over to CopyThroughTable, which applies the window starting
// at firstEntry to each line. The bounds divide by line lengths that the inits have checked to be
// above 0, so they need a successful init first.
constexpr uint32_t kLantoSegmentsPerLine = 3;
constexpr uint32_t kRgbSections = 4;
constexpr uint32_t kMaxCisBytesPerPixel = 8;

struct CisPrivate final : ImageProcessStagePrivate {
    std::unique_ptr<uint32_t[]> table;
    uint64_t entries = 0;
    uint64_t inLineBytes = 0;
    uint64_t outLineBytes = 0;
    uint64_t firstEntry = 0;
};

uint64_t LantoSegmentPixels(uint32_t resolution) { return resolution == 600 ? 1720 : 860; }

// Turns the pixel order of the table around, keeping each pixel's bytes in order.
void ReversePixels(uint32_t* table, uint64_t pixels, uint64_t bytesPerPixel)
{
    // Swaps from both ends inwards: of 5 pixels, 0 changes with 4 and 1 with 3, and the middle one
    // stays. With 0 or 1 pixels nothing happens.
    for (uint64_t a = 0, b = pixels; a + 1 < b; ++a) {
        --b;
        std::swap_ranges(table + a * bytesPerPixel, table + (a + 1) * bytesPerPixel, table + b * bytesPerPixel);
    }
}

void CopyThroughTable(ImageProcessStage& stage)
{
    const auto& state = StagePrivate<CisPrivate>(stage);
    uint64_t lines = 0;
    if (!WholeLines(stage, state.inLineBytes, lines) || !Output(stage, lines * state.outLineBytes))
        return;
    // The window may run past the table, as InitRgbCisPack does not hold dwLeft against it: with
    // 300 entries, firstEntry 200 and 150 output bytes per line, 100 bytes are mapped and 50
    // become 0xFF. A start beyond the table maps nothing.
    const uint64_t available = state.firstEntry < state.entries ? state.entries - state.firstEntry : 0;
    const uint64_t mapped = std::min(available, state.outLineBytes);
    const uint32_t* table = state.table.get() + std::min(state.firstEntry, state.entries);
    for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* src = stage.pInput + y * state.inLineBytes;
        uint8_t* dst = stage.pOutput + y * state.outLineBytes;
        for (uint64_t i = 0; i < mapped; ++i)
            dst[i] = src[table[i]];
        std::memset(dst + mapped, 0xFF, state.outLineBytes - mapped);
    }
}

}  // namespace

void InitLantoCisPack(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamLantoCis>(stage);
    const uint64_t segment = LantoSegmentPixels(p.dwResolution);
    const uint64_t pixels = kLantoSegmentsPerLine * segment;
    const uint64_t size = p.dwPixelSize;
    // The window must lie inside the sensor line; left and width are added in 64 bits so that the
    // sum cannot wrap.
    if (!InRange(stage, size, 1, kMaxCisBytesPerPixel) || !InRange(stage, p.dwPixels, 1, pixels) ||
        !InRange(stage, uint64_t{p.dwLeft} + p.dwPixels, 1, pixels))
        return;
    auto* state = CreateStagePrivate<CisPrivate>(stage, kStageInitNoMemory);
    if (state == nullptr)
        return;
    state->entries = pixels * size;
    state->inLineBytes = pixels * size;
    state->outLineBytes = uint64_t{p.dwPixels} * size;
    state->firstEntry = uint64_t{p.dwLeft} * size;
    state->table = AllocateStageArray<uint32_t>(stage, state->entries, kStageInitNoMemory);
    if (!state->table)
        return;
    uint32_t* entry = state->table.get();
    // Pixel k of segment s sits at input position 3 * k + s: with 860 pixels per segment and one
    // byte each, output pixel 861 is pixel 1 of segment 1 and comes from offset 4.
    for (uint64_t s = 0; s < kLantoSegmentsPerLine; ++s)
        for (uint64_t k = 0; k < segment; ++k)
            for (uint64_t b = 0; b < size; ++b)
                *entry++ = static_cast<uint32_t>((kLantoSegmentsPerLine * k + s) * size + b);
    // Reversed before the window is applied, so dwLeft then counts from the other edge.
    if (p.blReverse)
        ReversePixels(state->table.get(), pixels, size);
}

void ProcessLantoCisPack(ImageProcessStage& stage) { CopyThroughTable(stage); }

uint64_t BoundLantoCisPack(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamLantoCis>(stage);
    const uint64_t inLine = kLantoSegmentsPerLine * LantoSegmentPixels(p.dwResolution) * p.dwPixelSize;
    return input / inLine * p.dwPixels * p.dwPixelSize;
}

void InitRgbCisPack(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamRgbCis>(stage);
    const uint64_t section = p.dwPixelsPerSection;
    const uint64_t size = p.dwBytesPerPixel;
    if (!InRange(stage, section, 1, kStageMaxPixelsPerLine / kRgbSections) ||
        !InRange(stage, size, 1, kMaxCisBytesPerPixel) || !InRange(stage, p.dwPixels, 1, kStageMaxPixelsPerLine))
        return;
    uint8_t order[kRgbSections] = {0, 1, 2, 3};
    if (!p.blNotReorderSection) {
        for (uint32_t i = 0; i < kRgbSections; ++i) {
            if (p.bSectionOrder[i] >= kRgbSections) {
                Fail(stage, TL_ERR_INVALID);
                return;
            }
            order[i] = p.bSectionOrder[i];
        }
    }
    auto* state = CreateStagePrivate<CisPrivate>(stage, kStageInitNoMemory);
    if (state == nullptr)
        return;
    const uint64_t plane = kRgbSections * section;
    state->inLineBytes = plane * size;
    state->outLineBytes = uint64_t{p.dwPixels} * size;
    state->firstEntry = uint64_t{p.dwLeft} * size;
    // Sized for four uncut sections; cutting can only leave entries unused at the end.
    state->table = AllocateStageArray<uint32_t>(stage, kRgbSections * section * size, kStageInitNoMemory);
    if (!state->table)
        return;
    uint32_t* entry = state->table.get();
    uint64_t used = 0;
    for (uint32_t i = 0; i < kRgbSections; ++i) {
        const uint32_t s = order[i];
        uint64_t first = 0, end = section;
        if (!p.blNotCutUnUsedPixels) {
            // The cuts belong to the sensor's section s, not to its place i in the output. Cuts
            // that meet or overlap leave the section without pixels.
            first = p.bCutSection[s][0];
            end = section > p.bCutSection[s][1] ? section - p.bCutSection[s][1] : 0;
        }
        // Each colour byte has its own plane, with the sections interleaved inside it: at 100
        // pixels per section and 3 bytes per pixel, pixel 5 of section 2 is read from offsets 22,
        // 422 and 822, which become neighbours in the output.
        for (uint64_t k = first; k < end; ++k, ++used)
            for (uint64_t b = 0; b < size; ++b)
                *entry++ = static_cast<uint32_t>(b * plane + kRgbSections * k + s);
    }
    state->entries = used * size;
    if (p.blReverse)
        ReversePixels(state->table.get(), used, size);
}

void ProcessRgbCisPack(ImageProcessStage& stage) { CopyThroughTable(stage); }

uint64_t BoundRgbCisPack(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamRgbCis>(stage);
    const uint64_t inLine = uint64_t{kRgbSections} * p.dwPixelsPerSection * p.dwBytesPerPixel;
    return input / inLine * p.dwPixels * p.dwBytesPerPixel;
}
