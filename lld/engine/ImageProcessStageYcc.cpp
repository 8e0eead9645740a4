// The sensors' YCC forms: the K9 2x2 groups to and from RGB, and the Lanto planar 4:2:2 lines to RGB
// or to their luma. All integer at a scale of 2000 after the coefficients are made once at init.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// Converts between RGB and two YCC layouts in which several pixels share their chroma. For YCC to
// RGB, the init functions check the width and weights and store fixed-point coefficients in the
// stage's private state, which the process functions then read, so init must have succeeded first.
// RGB to K9 keeps no state and works in double from the parameter record on each call, and the
// Lanto gray path only picks out luma. Each process function first has WholeLines count its line
// pairs and Output provide for the result, and returns without converting if either fails.
constexpr int32_t kYccScale = 2000;
// Coefficients beyond this come only from nonsense weights and would overflow the sums.
constexpr double kYccCoefficientLimit = 1 << 20;

// Lanto output tables cover every sum that the coefficients can reach for sane weights.
constexpr int32_t kLantoTableLow = -384;
// From -384 to 639 the table has 1024 entries; level 0 sits at index 384 and level 255 at index
// 639.
constexpr int32_t kLantoTableHigh = 639;
constexpr int32_t kLantoTableSize = kLantoTableHigh - kLantoTableLow + 1;

// Red uses ar, blue uses bb, and green uses ag with the red difference and bg with the blue one.
// All are scaled by kYccScale.
struct YccCoefficients {
    int32_t ar = 0, ag = 0, bg = 0, bb = 0;
};

// Kr and Kb below 1 and a positive Kg keep every divisor of the conversions away from zero.
bool ValidWeights(ImageProcessStage& stage, double kr, double kg, double kb)
{
    // Comparisons with NaN are false, so a NaN weight is rejected too. The sum of the weights is
    // not checked, so later code may not rely on it being 1.
    const bool valid = kr >= 0.0 && kr < 1.0 && kb >= 0.0 && kb < 1.0 && kg > 0.0 && kg <= 1.0;
    if (!valid)
        Fail(stage, TL_ERR_INVALID);
    return valid;
}

// Fixed point at 2000, each coefficient truncated.
bool MakeCoefficients(ImageProcessStage& stage, double kr, double kg, double kb, YccCoefficients& out)
{
    // Must come before the divisions by kg below.
    if (!ValidWeights(stage, kr, kg, kb))
        return false;
    // With weights 0.25, 0.5 and 0.25 this gives ar 3000, ag -1500, bg -1500 and bb 3000.
    const double ar = (2.0 - 2.0 * kr) * kYccScale;
    const double ag = -2.0 * kr * (1.0 - kr) / kg * kYccScale;
    const double bg = -2.0 * kb * (1.0 - kb) / kg * kYccScale;
    const double bb = (2.0 - 2.0 * kb) * kYccScale;
    for (double c : {ar, ag, bg, bb}) {
        // Written as a negated "not above", so that NaN fails as well. Only ag and bg can get this
        // large, through a tiny kg: kr 0.5 with kg 0.0001 gives -10000000. At the limit two
        // products with a difference of 128 reach about 268 million, which still fits in int32_t
        // with the luma term added.
        if (!(std::fabs(c) <= kYccCoefficientLimit)) {
            Fail(stage, TL_ERR_INVALID);
            return false;
        }
    }
    out.ar = static_cast<int32_t>(std::trunc(ar));
    out.ag = static_cast<int32_t>(std::trunc(ag));
    out.bg = static_cast<int32_t>(std::trunc(bg));
    out.bb = static_cast<int32_t>(std::trunc(bb));
    return true;
}

struct K9YccPrivate final : ImageProcessStagePrivate {
    YccCoefficients k;
};

struct LantoYccPrivate final : ImageProcessStagePrivate {
    YccCoefficients k;
    // Indexed by the scaled sum from kLantoTableLow; clamping or gamma in one look-up.
    std::unique_ptr<uint8_t[]> outRed, outGreen, outBlue;
    int32_t chroma[256] = {};
    int32_t luma[256] = {};
};

inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void InitK9YccToColor(ImageProcessStage& stage)
{
    const auto* p = static_cast<const StageParamYccToColor*>(stage.pParam);
    // A group covers two columns, so an odd width would leave half a group at the line end.
    if (!InRange(stage, p->Pixel, 2, kStageMaxPixelsPerLine) || (p->Pixel & 1) != 0) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    YccCoefficients k;
    // Runs before the private state is created, so that bad weights allocate nothing.
    if (!MakeCoefficients(stage, p->fYCCRPart, p->fYCCGPart, p->fYCCBPart, k))
        return;
    auto* state = CreateStagePrivate<K9YccPrivate>(stage, kStageInitNoMemory);
    if (state != nullptr)
        state->k = k;
}

void ProcessK9YccToColor(ImageProcessStage& stage)
{
    const auto* p = static_cast<const StageParamYccToColor*>(stage.pParam);
    const auto& state = StagePrivate<K9YccPrivate>(stage);
    const uint64_t pixel = p->Pixel;
    // One such input line describes two image lines: 3 bytes per column in, 6 bytes per column
    // out, hence an output of twice the input.
    const uint64_t inLine = 3 * pixel;  // one 6-byte group per 2x2 pixels
    uint64_t pairs = 0;
    if (!WholeLines(stage, inLine, pairs) || !Output(stage, 2 * uint64_t{stage.dwInputSize}))
        return;
    // The scale is the constant, so that the divisions become multiplications.
    constexpr int32_t s = kYccScale;
    const int32_t ar = state.k.ar, ag = state.k.ag, bg = state.k.bg, bb = state.k.bb;
    const bool gamma = p->blApplyGamma != 0;
    // With the coefficients 3000 and -1500, luma 100, dr 20 and db 0 give red 260000 / 2000 = 130,
    // green 170000 / 2000 = 85 and blue 100. Clamping has to precede gamma, since the clamped byte
    // is the table index.
    auto put = [&](uint8_t* dst, int32_t y, int32_t dr, int32_t db) {
        const int32_t base = s * y;
        uint8_t r = Clamp255((base + ar * dr) / s);
        uint8_t g = Clamp255((base + ag * dr + bg * db) / s);
        uint8_t b = Clamp255((base + bb * db) / s);
        if (gamma) {
            r = p->bRedTable[r];
            g = p->bGreenTable[g];
            b = p->bBlueTable[b];
        }
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
    };
    for (uint64_t pair = 0; pair < pairs; ++pair) {
        const uint8_t* src = stage.pInput + pair * inLine;
        uint8_t* line1 = stage.pOutput + pair * 6 * pixel;
        uint8_t* line2 = line1 + 3 * pixel;
        for (uint64_t g = 0; g < pixel / 2; ++g, src += 6, line1 += 6, line2 += 6) {
            // Bytes 4 and 5 are the red and blue differences, stored with 128 as zero. The four
            // luma bytes before them run down the columns: top left, bottom left, top right,
            // bottom right.
            const int32_t dr = src[4] - 128;
            const int32_t db = src[5] - 128;
            put(line1, src[0], dr, db);
            put(line2, src[1], dr, db);
            put(line1 + 3, src[2], dr, db);
            put(line2 + 3, src[3], dr, db);
        }
    }
}

void CheckColorToK9Ycc(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamColorToYcc>(stage);
    if (!InRange(stage, p.Pixel, 2, kStageMaxPixelsPerLine) || (p.Pixel & 1) != 0) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    // The result can be dropped because ValidWeights reports the failure itself and nothing
    // follows that would need skipping.
    ValidWeights(stage, p.fYCCRPart, p.fYCCGPart, p.fYCCBPart);
}

void ProcessColorToK9Ycc(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamColorToYcc>(stage);
    const uint64_t pixel = p.Pixel;
    const uint64_t lineBytes = 3 * pixel;
    uint64_t lines = 0;
    if (!WholeLines(stage, lineBytes, lines))
        return;
    // An odd last line has no partner and gives no output: 5 lines make 2 pairs.
    const uint64_t pairs = lines / 2;
    if (!Output(stage, pairs * lineBytes))
        return;
    const double kr = p.fYCCRPart, kg = p.fYCCGPart, kb = p.fYCCBPart;
    const double crDivisor = 2.0 - 2.0 * kr;
    const double cbDivisor = 2.0 - 2.0 * kb;
    struct Ycc {
        int y;
        int cr;
        int cb;
    };
    // The stored chroma is the truncated difference less 128 as a byte, which is the difference
    // plus 128; it is clamped so that the most saturated red and blue do not wrap to zero.
    auto convert = [&](const uint8_t* rgb) {
        const int r = rgb[0], g = rgb[1], b = rgb[2];
        // Weights may add up to more than 1, so the sum is held within a byte here.
        const double yd = std::clamp(r * kr + g * kg + b * kb, 0.0, 255.0);
        const int y = static_cast<int>(yd);
        // With the weights 0.25, 0.5 and 0.25, RGB 130, 85, 100 gives luma 100 and 30 / 1.5 - 128
        // = -108, stored as 148; decoding returns 130. Pure red gives luma 63 and 192 / 1.5 = 128,
        // which would be stored as 256 and is clamped to 255. Subtracting 128 before truncating
        // matters: a difference of 6.67 becomes 7, not 6.
        const int cr = static_cast<int>(std::trunc((r - y) / crDivisor - 128.0));
        const int cb = static_cast<int>(std::trunc((b - y) / cbDivisor - 128.0));
        return Ycc{y, std::clamp(cr + 256, 0, 255), std::clamp(cb + 256, 0, 255)};
    };
    for (uint64_t pair = 0; pair < pairs; ++pair) {
        const uint8_t* line1 = stage.pInput + 2 * pair * lineBytes;
        const uint8_t* line2 = line1 + lineBytes;
        uint8_t* dst = stage.pOutput + pair * lineBytes;
        for (uint64_t x = 0; x < pixel; x += 2, line1 += 6, line2 += 6, dst += 6) {
            // Converted column by column, which is the luma order that ProcessK9YccToColor reads
            // back.
            const Ycc a = convert(line1), b = convert(line2), c = convert(line1 + 3), d = convert(line2 + 3);
            dst[0] = static_cast<uint8_t>(a.y);
            dst[1] = static_cast<uint8_t>(b.y);
            dst[2] = static_cast<uint8_t>(c.y);
            dst[3] = static_cast<uint8_t>(d.y);
            // The shared chroma is the truncated mean of the four pixels: 148, 148, 149 and 149
            // give 148.
            dst[4] = static_cast<uint8_t>((a.cr + b.cr + c.cr + d.cr) / 4);
            dst[5] = static_cast<uint8_t>((a.cb + b.cb + c.cb + d.cb) / 4);
        }
    }
}

// Serves both stages that halve their data: RGB to K9 groups, and Lanto lines to luma.
uint64_t BoundHalf(const ImageProcessStage&, uint64_t input) { return input / 2; }

void InitLantoYccToColor(ImageProcessStage& stage)
{
    const auto* p = static_cast<const StageParamYccToColor*>(stage.pParam);
    // Odd widths are allowed here, unlike in the K9 form, because the chroma planes have a value
    // for every column.
    if (!InRange(stage, p->Pixel, 1, kStageMaxPixelsPerLine))
        return;
    YccCoefficients k;
    if (!MakeCoefficients(stage, p->fYCCRPart, p->fYCCGPart, p->fYCCBPart, k))
        return;
    auto* state = CreateStagePrivate<LantoYccPrivate>(stage, kStageInitNoMemory);
    if (state == nullptr)
        return;
    state->k = k;
    state->outRed = AllocateStageArray<uint8_t>(stage, kLantoTableSize, kStageInitNoMemory);
    state->outGreen = AllocateStageArray<uint8_t>(stage, kLantoTableSize, kStageInitNoMemory);
    state->outBlue = AllocateStageArray<uint8_t>(stage, kLantoTableSize, kStageInitNoMemory);
    // One test covers all three allocations, and it must stand before the tables are filled.
    if (stage.lError != 0)
        return;
    const bool gamma = p->blApplyGamma != 0;
    for (int32_t v = kLantoTableLow; v <= kLantoTableHigh; ++v) {
        // Entries below 0 repeat level 0 and those above 255 repeat level 255, so the table
        // look-up does the clamping as well as the gamma.
        const uint8_t level = Clamp255(v);
        const int32_t at = v - kLantoTableLow;
        state->outRed[at] = gamma ? p->bRedTable[level] : level;
        state->outGreen[at] = gamma ? p->bGreenTable[level] : level;
        state->outBlue[at] = gamma ? p->bBlueTable[level] : level;
    }
    for (int32_t v = 0; v < 256; ++v) {
        state->chroma[v] = v - 128;
        state->luma[v] = v * kYccScale;
    }
}

void ProcessLantoYccToColor(ImageProcessStage& stage)
{
    const auto& state = StagePrivate<LantoYccPrivate>(stage);
    const uint64_t pixel = static_cast<const StageParamYccToColor*>(stage.pParam)->Pixel;
    uint64_t pairs = 0;
    if (!WholeLines(stage, 4 * pixel, pairs) || !Output(stage, pairs * 6 * pixel))
        return;
    constexpr int32_t s = kYccScale;
    const int32_t ar = state.k.ar, ag = state.k.ag, bg = state.k.bg, bb = state.k.bb;
    const uint8_t* outR = state.outRed.get();
    const uint8_t* outG = state.outGreen.get();
    const uint8_t* outB = state.outBlue.get();
    // Small green weights can push a sum past the table, so the index is clamped to its ends.
    auto at = [](int32_t sum) { return std::clamp(sum, kLantoTableLow, kLantoTableHigh) - kLantoTableLow; };
    for (uint64_t pair = 0; pair < pairs; ++pair) {
        // Each pair is four planes of one line width: upper luma, lower luma, blue difference, red
        // difference.
        const uint8_t* y1 = stage.pInput + pair * 4 * pixel;
        const uint8_t* y2 = y1 + pixel;
        const uint8_t* cbPlane = y2 + pixel;
        const uint8_t* crPlane = cbPlane + pixel;
        uint8_t* line1 = stage.pOutput + pair * 6 * pixel;
        uint8_t* line2 = line1 + 3 * pixel;
        for (uint64_t i = 0; i < pixel; ++i) {
            const int32_t dr = state.chroma[crPlane[i]];
            const int32_t db = state.chroma[cbPlane[i]];
            // Both lines share the chroma, so these terms are computed once per column and used
            // twice.
            const int32_t rd = ar * dr, gd = ag * dr + bg * db, bd = bb * db;
            const int32_t l1 = state.luma[y1[i]], l2 = state.luma[y2[i]];
            line1[3 * i] = outR[at((l1 + rd) / s)];
            line1[3 * i + 1] = outG[at((l1 + gd) / s)];
            line1[3 * i + 2] = outB[at((l1 + bd) / s)];
            line2[3 * i] = outR[at((l2 + rd) / s)];
            line2[3 * i + 1] = outG[at((l2 + gd) / s)];
            line2[3 * i + 2] = outB[at((l2 + bd) / s)];
        }
    }
}

// Four input bytes become six. Halving first rounds an odd size down, which the extra 3 makes up
// for: 5 gives 9, above the exact 7.5.
uint64_t BoundThreeHalves(const ImageProcessStage&, uint64_t input) { return input / 2 * 3 + 3; }

void CheckLantoYccToGray(ImageProcessStage& stage)
{
    InRange(stage, static_cast<const StageParamYccToGray*>(stage.pParam)->Pixel, 1, kStageMaxPixelsPerLine);
}

void ProcessLantoYccToGray(ImageProcessStage& stage)
{
    const auto* p = static_cast<const StageParamYccToGray*>(stage.pParam);
    const uint64_t pixel = p->Pixel;
    uint64_t pairs = 0;
    if (!WholeLines(stage, 4 * pixel, pairs) || !Output(stage, pairs * 2 * pixel))
        return;
    for (uint64_t pair = 0; pair < pairs; ++pair) {
        const uint8_t* src = stage.pInput + pair * 4 * pixel;
        uint8_t* dst = stage.pOutput + pair * 2 * pixel;
        // The first half of each pair is already the two gray lines, so they are copied or mapped
        // through bTable, and the chroma half is skipped.
        if (p->blApplyGamma) {
            for (uint64_t i = 0; i < 2 * pixel; ++i)
                dst[i] = p->bTable[src[i]];
        } else {
            std::memcpy(dst, src, 2 * pixel);
        }
    }
}
