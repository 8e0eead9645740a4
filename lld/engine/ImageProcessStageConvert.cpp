// Per-byte and per-line conversions: sample doubling, gray from colour, plane order, gamma, mirror,
// padding, width change and the plain copy.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// The gray weights are fixed point with this divisor.
constexpr int32_t kGrayScale = 10000;

// InitColorToGray fills this once and the per-block code only reads it. When weighted is set the
// three weights count; otherwise channel names the byte of the pixel, 0 to 2, that is copied as
// gray.
struct ColorToGrayPrivate final : ImageProcessStagePrivate {
    bool weighted = true;
    uint32_t channel = 0;
    int32_t weight[3] = {0, 0, 0};
};

}  // namespace

// Zero is refused as well as an oversized line, because ProcessColorPack and ProcessColorUnpack
// multiply this same Pixel field into their line length.
void CheckPixelStage(ImageProcessStage& stage)
{
    InRange(stage, ParamOf<StageParamPixel>(stage).Pixel, 1, kStageMaxPixelsPerLine);
}

// Each byte is written twice, so 0xAB becomes 0xABAB. Read as a 16-bit sample that is the value
// times 257, which takes 255 to the full 65535 and reads the same in either byte order.
void ProcessByteDoubling(ImageProcessStage& stage)
{
    const uint64_t in = stage.dwInputSize;
    if (!Output(stage, 2 * in))
        return;
    const uint8_t* src = stage.pInput;
    uint8_t* dst = stage.pOutput;
    for (uint64_t i = 0; i < in; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[i];
    }
}

uint64_t BoundByteDoubling(const ImageProcessStage&, uint64_t input) { return 2 * input; }

// The three weights are checked even when ColorFilter picks a single channel, so a bad weight
// fails the stage in both modes.
void InitColorToGray(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamColorToGray>(stage);
    if (p.ColorFilter > 3) {
        Fail(stage, TL_ERR_INVALID);
        return;
    }
    const double coefficient[3] = {p.CofficientR, p.CofficientG, p.CofficientB};
    // The negated range test also catches NaN, for which both comparisons are false.
    for (double c : coefficient) {
        // A weight outside 0..1 would overflow the fixed point or turn light into dark.
        if (!(c >= 0.0 && c <= 1.0)) {
            Fail(stage, TL_ERR_INVALID);
            return;
        }
    }
    auto* state = CreateStagePrivate<ColorToGrayPrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    // Filter 0 asks for the weighted sum; 1, 2 and 3 pick byte 0, 1 and 2 of the pixel.
    state->weighted = p.ColorFilter == 0;
    state->channel = p.ColorFilter == 0 ? 0 : p.ColorFilter - 1u;
    // Truncation keeps a weight from being rounded up. Three weights of one third become 3333
    // each, 9999 together, so a pixel of three 255s gives 2549745 / 10000 = 254.
    for (int c = 0; c < 3; ++c)
        state->weight[c] = static_cast<int32_t>(std::trunc(coefficient[c] * kGrayScale));
}

namespace {

// kBytesOut is how often the gray byte is repeated: 1 gives 8-bit gray, 2 the doubled 16-bit form
// that ProcessByteDoubling also makes.
template <int kBytesOut>
void ColorToGray(ImageProcessStage& stage)
{
    const auto& state = StagePrivate<ColorToGrayPrivate>(stage);
    // Integer division leaves a trailing one or two bytes out of the output; the two Bound
    // functions divide first to reach the same count.
    const uint64_t pixels = stage.dwInputSize / 3;
    if (!Output(stage, pixels * kBytesOut))
        return;
    const uint8_t* src = stage.pInput;
    uint8_t* dst = stage.pOutput;
    if (state.weighted) {
        const int32_t w0 = state.weight[0], w1 = state.weight[1], w2 = state.weight[2];
        for (uint64_t i = 0; i < pixels; ++i, src += 3) {
            // The largest sum is 3 x 255 x 10000 = 7650000, well inside int32_t.
            const int32_t gray = (src[2] * w2 + src[1] * w1 + src[0] * w0) / kGrayScale;
            // Each weight may reach 1 by itself, so three full weights turn 200, 200, 200 into
            // 600; the clamp keeps the cast from wrapping that.
            const auto value = static_cast<uint8_t>(std::min(gray, 255));
            for (int b = 0; b < kBytesOut; ++b)
                *dst++ = value;
        }
    } else {
        const uint32_t channel = state.channel;
        for (uint64_t i = 0; i < pixels; ++i, src += 3) {
            for (int b = 0; b < kBytesOut; ++b)
                *dst++ = src[channel];
        }
    }
}

}  // namespace

void ProcessColorToGray16(ImageProcessStage& stage) { ColorToGray<2>(stage); }
void ProcessColorToGray8(ImageProcessStage& stage) { ColorToGray<1>(stage); }
uint64_t BoundColorToGray16(const ImageProcessStage&, uint64_t input) { return input / 3 * 2; }
uint64_t BoundColorToGray8(const ImageProcessStage&, uint64_t input) { return input / 3; }

// A line arrives as three planes of Pixel bytes and leaves interleaved: with Pixel 2, a0 a1 b0 b1
// c0 c1 becomes a0 b0 c0 a1 b1 c1. The size stays the same.
void ProcessColorPack(ImageProcessStage& stage)
{
    const uint64_t pixel = ParamOf<StageParamPixel>(stage).Pixel;
    uint64_t lines = 0;
    // The line check comes first, so a block with a partial line fails before an output size is
    // set.
    if (!WholeLines(stage, 3 * pixel, lines) || !Output(stage, stage.dwInputSize))
        return;
    for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* src = stage.pInput + y * 3 * pixel;
        uint8_t* dst = stage.pOutput + y * 3 * pixel;
        for (uint64_t i = 0; i < pixel; ++i) {
            dst[3 * i] = src[i];
            dst[3 * i + 1] = src[pixel + i];
            dst[3 * i + 2] = src[2 * pixel + i];
        }
    }
}

// The inverse of ProcessColorPack: interleaved pixels are split into three planes within each
// line, not across the block.
void ProcessColorUnpack(ImageProcessStage& stage)
{
    const uint64_t pixel = ParamOf<StageParamPixel>(stage).Pixel;
    uint64_t lines = 0;
    if (!WholeLines(stage, 3 * pixel, lines) || !Output(stage, stage.dwInputSize))
        return;
    for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* src = stage.pInput + y * 3 * pixel;
        uint8_t* dst = stage.pOutput + y * 3 * pixel;
        for (uint64_t i = 0; i < pixel; ++i) {
            dst[i] = src[3 * i];
            dst[pixel + i] = src[3 * i + 1];
            dst[2 * pixel + i] = src[3 * i + 2];
        }
    }
}

// The count indexes bTable and is also the step of the loop in ProcessGamma, which would not
// advance with 0.
void CheckGamma(ImageProcessStage& stage)
{
    InRange(stage, ParamOf<StageParamGamma>(stage).dwChannels, 1, 3);
}

void ProcessGamma(ImageProcessStage& stage)
{
    // Reads the parameters in place, where ParamOf would return a copy of the whole struct.
    const auto* p = static_cast<const StageParamGamma*>(stage.pParam);
    const uint32_t channels = p->dwChannels;
    const uint64_t size = stage.dwInputSize;
    if (!Output(stage, size))
        return;
    const uint8_t* src = stage.pInput;
    uint8_t* dst = stage.pOutput;
    // The channel of a byte is its position in the pixel, counted from the start of the block.
    uint64_t i = 0;
    for (; i + channels <= size; i += channels) {
        for (uint32_t c = 0; c < channels; ++c)
            dst[i + c] = p->bTable[c][src[i + c]];
    }
    // Handles the incomplete pixel at the end. With 3 channels and 7 bytes the loop above does 6,
    // and the last byte goes through table 0.
    for (uint32_t c = 0; i < size; ++i, ++c)
        dst[i] = p->bTable[c][src[i]];
}

// The two factors are checked before their product, which is formed in 64 bits so that it cannot
// wrap into the valid range.
void CheckMirror(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamMirror>(stage);
    if (InRange(stage, p.dwPixelPerLine, 1, kStageMaxPixelsPerLine) && InRange(stage, p.dwBytePerPixel, 1, 8))
        InRange(stage, uint64_t{p.dwPixelPerLine} * p.dwBytePerPixel, 1, kStageMaxLineBytes);
}

// Reverses the order of the pixels in each line while the bytes inside a pixel keep theirs, so
// colours are not swapped.
void ProcessMirror(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamMirror>(stage);
    const uint64_t bpp = p.dwBytePerPixel;
    const uint64_t lineBytes = uint64_t{p.dwPixelPerLine} * bpp;
    uint64_t lines = 0;
    if (!WholeLines(stage, lineBytes, lines) || !Output(stage, stage.dwInputSize))
        return;
    const uint64_t pixels = p.dwPixelPerLine;
    for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* src = stage.pInput + y * lineBytes;
        uint8_t* dst = stage.pOutput + y * lineBytes;
        if (bpp == 1) {
            for (uint64_t x = 0; x < pixels; ++x)
                dst[pixels - 1 - x] = src[x];
        } else if (bpp == 3) {
            for (uint64_t x = 0; x < pixels; ++x) {
                // With 4 pixels per line, source pixel 0 goes to byte offset 9 and pixel 3 to
                // offset 0.
                uint8_t* to = dst + (pixels - 1 - x) * 3;
                to[0] = src[3 * x];
                to[1] = src[3 * x + 1];
                to[2] = src[3 * x + 2];
            }
        } else {
            // The remaining pixel sizes, 2 and 4 to 8 bytes, are moved as whole units.
            for (uint64_t x = 0; x < pixels; ++x)
                std::memcpy(dst + (pixels - 1 - x) * bpp, src + x * bpp, bpp);
        }
    }
}

void CheckPadding(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamPadding>(stage);
    if (InRange(stage, p.dwSourceBytesPerLine, 1, kStageMaxLineBytes))
        InRange(stage, uint64_t{p.dwSourceBytesPerLine} + p.dwLeftPaddingBytes + p.dwRightPaddingBytes, 1,
                kStageMaxLineBytes);
}

// With 4 source bytes, 2 left and 1 right, an output line has 7 bytes, so a block of 8 bytes
// becomes 14. Either padding may be 0.
void ProcessPadding(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamPadding>(stage);
    const uint64_t src = p.dwSourceBytesPerLine, left = p.dwLeftPaddingBytes, right = p.dwRightPaddingBytes;
    const uint64_t outLine = left + src + right;
    uint64_t lines = 0;
    if (!WholeLines(stage, src, lines) || !Output(stage, lines * outLine))
        return;
    for (uint64_t y = 0; y < lines; ++y) {
        uint8_t* dst = stage.pOutput + y * outLine;
        std::memset(dst, p.bPaddingValue, left);
        std::memcpy(dst + left, stage.pInput + y * src, src);
        std::memset(dst + left + src, p.bPaddingValue, right);
    }
}

// Needs the non-zero source line length that CheckPadding demands, since it divides by it.
uint64_t BoundPadding(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamPadding>(stage);
    return input / p.dwSourceBytesPerLine * (uint64_t{p.dwSourceBytesPerLine} + p.dwLeftPaddingBytes + p.dwRightPaddingBytes);
}

void CheckModifyWidth(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamModifyWidth>(stage);
    if (InRange(stage, p.dwSrcBytesPerLine, 1, kStageMaxLineBytes))
        InRange(stage, p.dwDstBytesPerLine, 1, kStageMaxLineBytes);
}

// Lines keep their left edge: a shorter target cuts bytes off the right, a longer one is filled
// there with the padding value.
void ProcessModifyWidth(ImageProcessStage& stage)
{
    const auto p = ParamOf<StageParamModifyWidth>(stage);
    const uint64_t src = p.dwSrcBytesPerLine, dstLine = p.dwDstBytesPerLine;
    const uint64_t kept = std::min(src, dstLine);
    uint64_t lines = 0;
    if (!WholeLines(stage, src, lines) || !Output(stage, lines * dstLine))
        return;
    for (uint64_t y = 0; y < lines; ++y) {
        uint8_t* dst = stage.pOutput + y * dstLine;
        std::memcpy(dst, stage.pInput + y * src, kept);
        // When the line gets narrower, kept equals dstLine and this fills nothing.
        std::memset(dst + kept, p.bPaddingValue, dstLine - kept);
    }
}

// Divides before multiplying so that only whole source lines count; dwSrcBytesPerLine must not be
// 0.
uint64_t BoundModifyWidth(const ImageProcessStage& stage, uint64_t input)
{
    const auto p = ParamOf<StageParamModifyWidth>(stage);
    return input / p.dwSrcBytesPerLine * p.dwDstBytesPerLine;
}

// The empty block is tested apart because memcpy may not be given null pointers even for a length
// of 0.
void ProcessCopy(ImageProcessStage& stage)
{
    if (Output(stage, stage.dwInputSize) && stage.dwInputSize != 0)
        std::memcpy(stage.pOutput, stage.pInput, stage.dwInputSize);
}

uint64_t BoundSame(const ImageProcessStage&, uint64_t input) { return input; }
