// The three scalers: bilinear (fixed point at 2^23), nearest neighbour (single-precision column
// map) and the block-local pixel repeat for scaling up. Ratios, positions and steps that carry across
// blocks are doubles; a fixed-point weight is trunc(fraction x 2^23) and its partner 2^23 less it,
// so that the two taps of a flat area give the area's own value.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// With 23 bits a byte times the full weight is 255 x 2^23 = 2139095040, which fits uint32_t; so
// does the sum of two taps, since their weights add up to 2^23.
constexpr int kWeightBits = 23;
constexpr uint32_t kWeightOne = 1u << kWeightBits;

// Rounds up to whole bytes: 9 pixels of 1 bit take 2 bytes.
uint64_t LineBytes(uint64_t pixels, uint64_t bitsPerPixel) { return (pixels * bitsPerPixel + 7) / 8; }

// The depths a scaler takes besides 8 and 24 bits.
enum class ScaleDepths {
    ByteChannels,  // 8 and 24 only: the stage weighs channel bytes
    WholePixels,   // also 1, 16 and 48: the stage copies whole pixels
};

// Common checks of the three scalers. Without the fraction, lengths of 0 and 0 keep the line count.
bool CheckScale(ImageProcessStage& stage, ScaleDepths depths)
{
    const auto p = ParamOf<StageParamScale>(stage);
    const bool wholePixels = depths == ScaleDepths::WholePixels;
    const bool bppValid = p.dwBitsPerPixel == 8 || p.dwBitsPerPixel == 24 ||
                          (wholePixels && (p.dwBitsPerPixel == 1 || p.dwBitsPerPixel == 16 || p.dwBitsPerPixel == 48));
    // InRange may have recorded the error already; the second Fail then changes nothing and covers
    // the case of a bad depth.
    if (!bppValid || !InRange(stage, p.dwSrcWidth, 1, kStageMaxPixelsPerLine) ||
        !InRange(stage, p.dwDestWidth, 1, kStageMaxPixelsPerLine)) {
        Fail(stage, TL_ERR_INVALID);
        return false;
    }
    // Rate mode needs both parts of the fraction, as each serves as a divisor somewhere. Otherwise
    // the lengths must be both zero or both set.
    const bool lengthsValid = p.blYRateMode ? (p.dwYRateFraction[0] != 0 && p.dwYRateFraction[1] != 0)
                                            : ((p.dwSrcLength == 0) == (p.dwDestLength == 0));
    if (!lengthsValid) {
        Fail(stage, TL_ERR_INVALID);
        return false;
    }
    return true;
}

// Entries of the nearest scaler's column map per output pixel.
uint32_t NearestMapBytesPerPixel(const StageParamScale& p) { return p.dwBitsPerPixel >= 8 ? p.dwBitsPerPixel / 8 : 1; }

// Looking at the source length is enough, because CheckScale lets it be 0 only together with the
// target length.
bool KeepsLineCount(const StageParamScale& p) { return !p.blYRateMode && p.dwSrcLength == 0; }

// Source lines per output line, for row choice and history.
double SourcePerOutput(const StageParamScale& p)
{
    // The fraction is output over input, so it is turned round here: 3 and 2 mean three lines out
    // for two in, or 0.667 source lines per output line.
    if (p.blYRateMode)
        return static_cast<double>(p.dwYRateFraction[1]) / static_cast<double>(p.dwYRateFraction[0]);
    if (KeepsLineCount(p))
        return 1.0;
    return static_cast<double>(p.dwSrcLength) / static_cast<double>(p.dwDestLength);
}

// The page's running line totals behind the block line counts.
struct LineTotals {
    uint64_t source = 0;
    uint64_t output = 0;
};

// Gives the lines this block must produce and advances the totals, so it may be called just once
// per block. With lengths 3 to 2 and blocks of one line it returns 1, 0, 1: the page total comes
// out right although no single block divides evenly.
uint64_t BlockOutputLines(const StageParamScale& p, LineTotals& totals, uint64_t inLines)
{
    if (p.blYRateMode)
        return inLines * p.dwYRateFraction[0] / p.dwYRateFraction[1];
    if (KeepsLineCount(p))
        return inLines;
    totals.source += inLines;
    // An empty page stays empty; without this the minimum of one line below would apply to it.
    if (totals.source == 0)
        return 0;
    // Computed in 128 bits, then capped, because the running total times a length can exceed 64
    // bits.
    const auto target = static_cast<unsigned __int128>(totals.source) * p.dwDestLength / p.dwSrcLength;
    const uint64_t wanted = std::max<uint64_t>(static_cast<uint64_t>(std::min<unsigned __int128>(target, UINT64_MAX)), 1);
    // The minimum of one line can put the output ahead of the exact share, so the difference is
    // guarded against wrapping below 0.
    const uint64_t lines = wanted > totals.output ? wanted - totals.output : 0;
    totals.output += lines;
    return lines;
}

struct NearestPrivate final : ImageProcessStagePrivate {
    LineTotals totals;
    std::unique_ptr<uint32_t[]> columnMap;
};

// History, totals and carried link the blocks of a page; the interpolated lines are good for one
// block only, because their indexes count from its first line.
struct BilinearPrivate final : ImageProcessStagePrivate {
    uint64_t srcLineBytes = 0;
    uint64_t destLineBytes = 0;
    // Distance in source lines between two output lines.
    double step = 1.0;
    // Horizontal taps per output byte: the two source bytes and the weight of the second.
    std::unique_ptr<uint32_t[]> tap0, tap1, weight1;
    // The last lines of the page before the current block.
    std::unique_ptr<uint8_t[]> history;
    // historyLines is the capacity, historyCount how many of those lines are filled so far.
    uint64_t historyLines = 0;
    uint64_t historyCount = 0;
    // Two horizontally interpolated source lines, by their index relative to the block.
    std::unique_ptr<uint8_t[]> interpolated[2];
    int64_t interpolatedIndex[2] = {0, 0};
    bool interpolatedValid[2] = {false, false};
    LineTotals totals;
    // Where the next block's first output line lies, counted from that block's first source line;
    // negative values point into the history.
    double carried = 0.0;
};

}  // namespace

void FreeStagePrivate(ImageProcessStage& stage) { stage.pPrivate.reset(); }

uint64_t BoundScale(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamScale>(stage);
    const uint64_t lines = input / LineBytes(p.dwSrcWidth, p.dwBitsPerPixel);
    // In length mode one line is added, since a block's count is the difference of two
    // rounded-down totals and can exceed its own rounded-down share by one. The last step caps the
    // result at UINT64_MAX instead of wrapping.
    unsigned __int128 out = lines;
    if (p.blYRateMode)
        out = static_cast<unsigned __int128>(lines) * p.dwYRateFraction[0] / p.dwYRateFraction[1];
    else if (!KeepsLineCount(p))
        out = static_cast<unsigned __int128>(lines) * p.dwDestLength / p.dwSrcLength + 1;
    out *= LineBytes(p.dwDestWidth, p.dwBitsPerPixel);
    return static_cast<uint64_t>(std::min<unsigned __int128>(out, UINT64_MAX));
}

void InitNearestScale(ImageProcessStage& stage)
{
    if (!CheckScale(stage, ScaleDepths::WholePixels))
        return;
    const auto p = ParamOf<StageParamScale>(stage);
    auto* state = CreateStagePrivate<NearestPrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    // The map holds the byte positions of whole pixels; 1-bit images map single pixels.
    const uint32_t channels = NearestMapBytesPerPixel(p);
    state->columnMap = AllocateStageArray<uint32_t>(stage, uint64_t{p.dwDestWidth} * channels, TL_ERR_NO_MEMORY);
    if (!state->columnMap)
        return;
    // Columns are rounded to the nearest and capped at the last one. From 2 to 4 pixels the
    // positions 0, 0.5, 1 and 1.5 give columns 0, 1, 1 and 2, the last capped to 1.
    const float ratio = static_cast<float>(p.dwSrcWidth) / static_cast<float>(p.dwDestWidth);
    const uint32_t lastColumn = p.dwSrcWidth - 1;
    for (uint32_t i = 0; i < p.dwDestWidth; ++i) {
        const float position = static_cast<float>(i) * ratio;
        const auto column = std::min(static_cast<uint32_t>(position + 0.5f), lastColumn);
        // A 24-bit column 5 yields the entries 15, 16 and 17, so the process loop can copy bytes
        // without knowing the depth.
        for (uint32_t c = 0; c < channels; ++c)
            state->columnMap[uint64_t{i} * channels + c] = column * channels + c;
    }
}

// The column map depends on the parameters alone and stays valid for the next page.
void StartNearestScale(ImageProcessStage& stage) { StagePrivate<NearestPrivate>(stage).totals = {}; }

void ProcessNearestScale(ImageProcessStage& stage)
{
    auto& state = StagePrivate<NearestPrivate>(stage);
    const auto p = ParamOf<StageParamScale>(stage);
    const uint64_t srcLine = LineBytes(p.dwSrcWidth, p.dwBitsPerPixel);
    const uint64_t destLine = LineBytes(p.dwDestWidth, p.dwBitsPerPixel);
    uint64_t inLines = 0;
    if (!WholeLines(stage, srcLine, inLines))
        return;
    const uint64_t outLines = BlockOutputLines(p, state.totals, inLines);
    // Compares by division so that outLines times destLine is not formed before it is known to be
    // small enough.
    if (outLines > kStageMaxOutputBytes / destLine) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    // Output runs even for no lines, so that dwOutputSize becomes 0 and does not keep the previous
    // block's size.
    if (!Output(stage, outLines * destLine) || outLines == 0 || inLines == 0)
        return;
    const double q = SourcePerOutput(p);
    const uint32_t* map = state.columnMap.get();
    const uint64_t mapEntries = uint64_t{p.dwDestWidth} * NearestMapBytesPerPixel(p);
    // No row can have this value, so the first output line is always built from the source.
    uint64_t previous = UINT64_MAX;
    for (uint64_t i = 0; i < outLines; ++i) {
        const double lastRow = static_cast<double>(inLines - 1);
        // Two rules pick the row. With at least as many lines in as out, position i x q is rounded
        // to the nearest: 4 in, 2 out and q = 2 give rows 0 and 2. When lines are added, the
        // block's own ratio spreads them: 2 in and 4 out give 0, 0, 1, 1. Both are capped at the
        // block's last line.
        const uint64_t row = inLines >= outLines
                                 ? static_cast<uint64_t>(std::min(static_cast<double>(i) * q + 0.5, lastRow))
                                 : std::min(i * inLines / outLines, inLines - 1);
        uint8_t* dst = stage.pOutput + i * destLine;
        // A repeated row copies the finished output line just above; a match is possible only from
        // the second line on.
        if (row == previous) {
            std::memcpy(dst, dst - destLine, destLine);
            continue;
        }
        previous = row;
        const uint8_t* src = stage.pInput + row * srcLine;
        if (p.dwBitsPerPixel == 1) {
            // The loop only sets bits, so the line has to start out as zeros.
            std::memset(dst, 0, destLine);
            for (uint64_t j = 0; j < mapEntries; ++j) {
                // For 1-bit images the entry is a pixel number with the high bit first: 10 means
                // byte 1, mask 0x20.
                const uint32_t b = map[j];
                if (src[b >> 3] & (0x80u >> (b & 7)))
                    dst[j >> 3] |= static_cast<uint8_t>(0x80u >> (j & 7));
            }
        } else {
            for (uint64_t j = 0; j < mapEntries; ++j)
                dst[j] = src[map[j]];
        }
    }
}

void CheckHighQualityScaleUp(ImageProcessStage& stage) { CheckScale(stage, ScaleDepths::ByteChannels); }

// Follows the same formula as ProcessHighQualityScaleUp, so for whole lines it gives the exact
// size.
uint64_t BoundHighQualityScaleUp(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamScale>(stage);
    const uint64_t lines = input / LineBytes(p.dwSrcWidth, p.dwBitsPerPixel);
    unsigned __int128 out = lines;
    if (p.dwSrcLength != 0)
        out = static_cast<unsigned __int128>(lines) * p.dwDestLength / p.dwSrcLength;
    out *= LineBytes(p.dwDestWidth, p.dwBitsPerPixel);
    return static_cast<uint64_t>(std::min<unsigned __int128>(out, UINT64_MAX));
}

// Rows are chosen inside the block and nothing carries over, so each block is scaled as if it
// stood alone.
void ProcessHighQualityScaleUp(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamScale>(stage);
    const uint64_t bpp = p.dwBitsPerPixel / 8;
    const uint64_t srcLine = uint64_t{p.dwSrcWidth} * bpp;
    const uint64_t destLine = uint64_t{p.dwDestWidth} * bpp;
    uint64_t inLines = 0;
    if (!WholeLines(stage, srcLine, inLines))
        return;
    // The lengths, not the fraction, rule this stage; lengths of 0 and 0 keep the line count.
    const uint64_t srcLength = p.dwSrcLength == 0 ? 1 : p.dwSrcLength;
    const uint64_t destLength = p.dwSrcLength == 0 ? 1 : p.dwDestLength;
    const auto wanted = static_cast<unsigned __int128>(inLines) * destLength / srcLength;
    if (wanted > kStageMaxOutputBytes / destLine) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    const auto outLines = static_cast<uint64_t>(wanted);
    if (!Output(stage, outLines * destLine))
        return;
    uint64_t previous = UINT64_MAX;
    for (uint64_t i = 0; i < outLines; ++i) {
        // With lengths 2 to 5 and 2 lines in, the five output lines take rows 0, 0, 0, 1, 1. An
        // empty block gives no output lines, so inLines - 1 is not reached with 0.
        const uint64_t row = std::min<uint64_t>(i * srcLength / destLength, inLines - 1);
        uint8_t* dst = stage.pOutput + i * destLine;
        if (row == previous) {
            std::memcpy(dst, dst - destLine, destLine);
            continue;
        }
        previous = row;
        const uint8_t* src = stage.pInput + row * srcLine;
        if (bpp == 1) {
            for (uint64_t j = 0; j < p.dwDestWidth; ++j)
                dst[j] = src[j * p.dwSrcWidth / p.dwDestWidth];
        } else {
            for (uint64_t j = 0; j < p.dwDestWidth; ++j) {
                // The division comes before the factor 3, which keeps the pointer at the start of
                // a pixel: from 3 to 6 pixels, j = 3 gives column 1 and offset 3.
                const uint8_t* from = src + j * p.dwSrcWidth / p.dwDestWidth * 3;
                dst[3 * j] = from[0];
                dst[3 * j + 1] = from[1];
                dst[3 * j + 2] = from[2];
            }
        }
    }
}

void InitBilinearScale(ImageProcessStage& stage)
{
    if (!CheckScale(stage, ScaleDepths::ByteChannels))
        return;
    const auto p = ParamOf<StageParamScale>(stage);
    const uint64_t channels = p.dwBitsPerPixel / 8;
    const uint64_t srcLine = uint64_t{p.dwSrcWidth} * channels;
    const uint64_t destLine = uint64_t{p.dwDestWidth} * channels;
    const double q = SourcePerOutput(p);
    // The size of q is tested first, because converting a double too large for uint64_t is
    // undefined. The second part limits the memory for the history.
    if (!(q < static_cast<double>(kStageMaxPrivateBytes)) ||
        (static_cast<uint64_t>(q) + 1) > kStageMaxPrivateBytes / srcLine) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    auto* state = CreateStagePrivate<BilinearPrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    state->srcLineBytes = srcLine;
    state->destLineBytes = destLine;
    // Enough lines to reach back one full step: q = 2.5 keeps 3.
    state->historyLines = static_cast<uint64_t>(q) + 1;
    // With lengths, the step stretches from the first to the last source line: 5 lines to 3 give a
    // step of 2 and positions 0, 2, 4. A target of one line is handled apart, as the divisor would
    // be 0.
    if (p.blYRateMode || KeepsLineCount(p))
        state->step = q;
    else if (p.dwDestLength <= 1)
        state->step = static_cast<double>(p.dwSrcLength);
    else
        state->step = static_cast<double>(p.dwSrcLength - 1) / static_cast<double>(p.dwDestLength - 1);
    state->tap0 = AllocateStageArray<uint32_t>(stage, destLine, TL_ERR_NO_MEMORY);
    state->tap1 = AllocateStageArray<uint32_t>(stage, destLine, TL_ERR_NO_MEMORY);
    state->weight1 = AllocateStageArray<uint32_t>(stage, destLine, TL_ERR_NO_MEMORY);
    state->history = AllocateStageArray<uint8_t>(stage, state->historyLines * srcLine, TL_ERR_NO_MEMORY);
    state->interpolated[0] = AllocateStageArray<uint8_t>(stage, destLine, TL_ERR_NO_MEMORY);
    state->interpolated[1] = AllocateStageArray<uint8_t>(stage, destLine, TL_ERR_NO_MEMORY);
    // One test covers the six allocations above, before the loop writes into the tap arrays.
    if (stage.lError != 0)
        return;
    const double ratio = static_cast<double>(p.dwSrcWidth) / static_cast<double>(p.dwDestWidth);
    const uint64_t last = p.dwSrcWidth - 1;
    for (uint64_t t = 0; t < p.dwDestWidth; ++t) {
        const double position = static_cast<double>(t) * ratio;
        uint64_t column0 = last, column1 = last;
        uint32_t weight = 0;
        // Beyond the last column both taps stay on it with weight 0. Otherwise the fraction
        // becomes the weight: from 4 to 8 pixels, output pixel 3 lies at 1.5 and takes half each
        // of columns 1 and 2, a weight of 4194304.
        if (position <= static_cast<double>(last)) {
            const double whole = std::floor(position);
            column0 = static_cast<uint64_t>(whole);
            column1 = std::min(column0 + 1, last);
            weight = static_cast<uint32_t>((position - whole) * kWeightOne);
        }
        for (uint64_t c = 0; c < channels; ++c) {
            state->tap0[t * channels + c] = static_cast<uint32_t>(column0 * channels + c);
            state->tap1[t * channels + c] = static_cast<uint32_t>(column1 * channels + c);
            state->weight1[t * channels + c] = weight;
        }
    }
}

// The history bytes can stay, since a count of 0 keeps them from being read.
void StartBilinearScale(ImageProcessStage& stage)
{
    auto& state = StagePrivate<BilinearPrivate>(stage);
    state.totals = {};
    state.carried = 0.0;
    state.historyCount = 0;
}

namespace {

// The horizontal interpolation of one source line, kept for the next tap that names it.
const uint8_t* Interpolated(BilinearPrivate& state, const uint8_t* block, int64_t index, const uint8_t* keep)
{
    // Neighbouring output lines often share source lines, so a line already interpolated for this
    // block is reused.
    for (int s = 0; s < 2; ++s) {
        if (state.interpolatedValid[s] && state.interpolatedIndex[s] == index)
            return state.interpolated[s].get();
    }
    const int slot = state.interpolated[0].get() == keep ? 1 : 0;
    // Index -1 is the newest history line, stored at historyCount - 1; an index must not go below
    // -historyCount.
    const uint8_t* src = index >= 0
                             ? block + static_cast<uint64_t>(index) * state.srcLineBytes
                             : state.history.get() + (state.historyCount - static_cast<uint64_t>(-index)) * state.srcLineBytes;
    uint8_t* dst = state.interpolated[slot].get();
    const uint32_t* tap0 = state.tap0.get();
    const uint32_t* tap1 = state.tap1.get();
    const uint32_t* weight1 = state.weight1.get();
    for (uint64_t x = 0; x < state.destLineBytes; ++x) {
        const uint32_t w1 = weight1[x];
        dst[x] = static_cast<uint8_t>((src[tap0[x]] * (kWeightOne - w1) + src[tap1[x]] * w1) >> kWeightBits);
    }
    state.interpolatedIndex[slot] = index;
    state.interpolatedValid[slot] = true;
    return dst;
}

// Keeps the last history lines of the page (those before this block and the block's own).
void KeepHistory(BilinearPrivate& state, const uint8_t* block, uint64_t lines)
{
    const uint64_t lineBytes = state.srcLineBytes;
    uint8_t* history = state.history.get();
    // A block this long fills the history by itself, and older lines are dropped.
    if (lines >= state.historyLines) {
        std::memcpy(history, block + (lines - state.historyLines) * lineBytes, state.historyLines * lineBytes);
        state.historyCount = state.historyLines;
        return;
    }
    // With room for 3, 3 lines held and 1 coming in, the two newest move to the front and the new
    // one follows. Source and target can overlap, hence memmove.
    const uint64_t keepOld = std::min(state.historyCount, state.historyLines - lines);
    std::memmove(history, history + (state.historyCount - keepOld) * lineBytes, keepOld * lineBytes);
    std::memcpy(history + keepOld * lineBytes, block, lines * lineBytes);
    state.historyCount = keepOld + lines;
}

}  // namespace

void ProcessBilinearScale(ImageProcessStage& stage)
{
    auto& state = StagePrivate<BilinearPrivate>(stage);
    const auto p = ParamOf<StageParamScale>(stage);
    uint64_t inLines = 0;
    if (!WholeLines(stage, state.srcLineBytes, inLines))
        return;
    // Advances the page totals, so it runs once, before anything is written.
    const uint64_t outLines = BlockOutputLines(p, state.totals, inLines);
    if (outLines > kStageMaxOutputBytes / state.destLineBytes) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    // An empty block leaves carried and history alone. A block that yields no output lines goes
    // on, because its lines still have to be counted and kept.
    if (!Output(stage, outLines * state.destLineBytes) || inLines == 0)
        return;
    // Indexes count from the block's start, so lines cached for the previous block would be
    // mistaken for this one's.
    state.interpolatedValid[0] = state.interpolatedValid[1] = false;
    // Signed, because positions before the block are negative and are served from the history.
    const int64_t lastLine = static_cast<int64_t>(inLines) - 1;
    const int64_t oldest = -static_cast<int64_t>(state.historyCount);
    bool beyond = false;
    for (uint64_t k = 0; k < outLines; ++k) {
        // Multiplying by k instead of adding the step each time keeps rounding errors from piling
        // up within the block.
        const double position = state.carried + static_cast<double>(k) * state.step;
        int64_t line0 = lastLine, line1 = lastLine;
        uint32_t w1 = 0;
        // The line after the block is not here yet, so positions past the last line repeat it.
        // Once this happens it holds for the rest of the block, as positions do not go back.
        if (beyond || position > static_cast<double>(lastLine)) {
            beyond = true;
        } else {
            const double whole = std::floor(position);
            w1 = static_cast<uint32_t>((position - whole) * kWeightOne);
            // Positions before the kept history can only come from a page whose blocks lag the
            // step; they take the oldest line there is.
            line0 = static_cast<int64_t>(std::max(whole, static_cast<double>(oldest)));
            line1 = std::min(std::max(line0 + 1, oldest), lastLine);
        }
        const uint8_t* h0 = Interpolated(state, stage.pInput, line0, nullptr);
        // h0 is passed along so that making the second line cannot overwrite the first.
        const uint8_t* h1 = Interpolated(state, stage.pInput, line1, h0);
        uint8_t* dst = stage.pOutput + k * state.destLineBytes;
        for (uint64_t x = 0; x < state.destLineBytes; ++x)
            dst[x] = static_cast<uint8_t>(
                std::min<uint32_t>((h0[x] * (kWeightOne - w1) + h1[x] * w1) >> kWeightBits, 255));
    }
    // Moves the position into the next block's count: with a step of 1.5, 2 lines out and 4 in, 3
    // - 4 = -1, the last line of this block. After running past the end, the next block starts
    // afresh at 0.
    state.carried =
        beyond ? 0.0 : state.carried + static_cast<double>(outLines) * state.step - static_cast<double>(inLines);
    // Comes last, because the loop above reads the history by its old count and order.
    KeepHistory(state, stage.pInput, inLines);
}
