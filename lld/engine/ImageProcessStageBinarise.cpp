// Bilevel output from gray: fixed threshold, ordered halftone and error diffusion. Bits are packed
// most significant first across the block, 1 = black.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lld/engine/ImageProcessStageFunctions.h"

using namespace stage_detail;

namespace {

// Ordered-dither thresholds, row by row; a pixel above its threshold becomes white.
constexpr uint8_t kHalftoneMatrices[16][8][8] = {
    // 0
    {{127, 201, 174, 147, 120,  46,  73, 100},
     {103,  83,  56, 110, 137, 157, 184, 130},
     { 53,  19,  26,  90, 194, 228, 221, 151},
     { 76,  39,  32,  63, 164, 208, 215, 178},
     {117,  46,  70,  97, 124, 201, 171, 144},
     {140, 161, 188, 134, 107,  86,  59, 113},
     {194, 228, 221, 154,  53,  19,  26,  93},
     {167, 208, 215, 181,  80,  39,  32,  66}},
    // 1
    {{127, 140, 130, 144, 134, 147, 124, 137},
     {154, 167, 157, 171, 161, 174, 151, 164},
     {181, 194, 184, 198, 188, 201, 178, 191},
     {208, 221, 211, 225, 215, 228, 205, 218},
     { 19,  32,  22,  36,  26,  39,  16,  29},
     { 46,  59,  49,  63,  53,  66,  43,  56},
     { 73,  86,  76,  90,  80,  93,  70,  83},
     {100, 113, 103, 117, 107, 120,  97, 110}},
    // 2
    {{127, 154, 181, 208,  19,  46,  73, 100},
     {140, 167, 194, 221,  32,  59,  86, 113},
     {130, 157, 184, 211,  22,  49,  76, 103},
     {144, 171, 198, 225,  36,  63,  90, 117},
     {134, 161, 188, 215,  26,  53,  80, 107},
     {147, 174, 201, 228,  39,  66,  93, 120},
     {124, 151, 178, 205,  16,  43,  70,  97},
     {137, 164, 191, 218,  29,  56,  83, 110}},
    // 3
    {{127,  46, 154,  26, 134,  53, 161,  19},
     { 73, 208, 100, 188,  80, 215, 120, 181},
     {167,  32, 140,  66, 174,  39, 147,  59},
     {113, 194,  86, 228, 120, 201,  93, 221},
     {134,  53, 161,  19, 127,  46, 154,  26},
     { 80, 215, 120, 181,  73, 208, 100, 188},
     {174,  39, 147,  59, 167,  32, 140,  66},
     {120, 201,  93, 221, 113, 194,  86, 228}},
    // 4
    {{124, 137,  97, 110, 124, 137,  97, 110},
     { 29, 151,  83,  16,  29, 151,  83,  16},
     { 43, 164,  70,  56,  43, 164,  70,  56},
     {191, 178, 218, 205, 191, 178, 218, 205},
     {124, 137,  97, 110, 124, 137,  97, 110},
     { 29, 151,  83,  16,  29, 151,  83,  16},
     { 43, 164,  70,  56,  43, 164,  70,  56},
     {191, 178, 218, 205, 191, 178, 218, 205}},
    // 5
    {{124,  97,  56, 137, 124,  97,  56, 137},
     { 83,  43, 178, 110,  83,  43, 178, 110},
     { 29, 164, 205,  70,  29, 164, 205,  70},
     {151, 191, 218,  16, 151, 191, 218,  16},
     {124,  97,  56, 137, 124,  97,  56, 137},
     { 83,  43, 178, 110,  83,  43, 178, 110},
     { 29, 164, 205,  70,  29, 164, 205,  70},
     {151, 191, 218,  16, 151, 191, 218,  16}},
    // 6
    {{191,  70, 124, 178, 191,  70, 124, 178},
     {205, 151,  97, 218, 205, 151,  97, 218},
     { 83,  29,  43, 164,  83,  29,  43, 164},
     {137,  16,  56, 110, 137,  16,  56, 110},
     {191,  70, 124, 178, 191,  70, 124, 178},
     {205, 151,  97, 218, 205, 151,  97, 218},
     { 83,  29,  43, 164,  83,  29,  43, 164},
     {137,  16,  56, 110, 137,  16,  56, 110}},
    // 7
    {{ 45, 155, 234, 237,  81, 165, 233, 236},
     {194, 217, 240, 244, 200, 220, 240, 243},
     {229, 235, 111, 175, 231, 235, 135, 185},
     {238, 241, 206, 223, 238, 242, 211, 227},
     { 98, 170, 233, 236,  63, 160, 234, 237},
     {203, 221, 239, 243, 197, 218, 240, 245},
     {232, 235, 147, 189, 230, 235, 122, 180},
     {238, 242, 214, 228, 238, 241, 208, 225}},
    // 8
    {{127,  46, 154,  26, 134,  53, 161,  19},
     { 73, 208, 100, 188,  80, 215, 120, 181},
     {167,  32, 140,  66, 174,  39, 147,  59},
     {113, 194,  86, 228, 120, 201,  93, 221},
     {134,  53, 161,  19, 127,  46, 154,  26},
     { 80, 215, 120, 181,  73, 208, 100, 188},
     {174,  39, 147,  59, 167,  32, 140,  66},
     {120, 201,  93, 221, 113, 194,  86, 228}},
    // 9
    {{124, 137,  97, 110, 124, 137,  97, 110},
     { 29, 151,  83,  16,  29, 151,  83,  16},
     { 43, 164,  70,  56,  43, 164,  70,  56},
     {191, 178, 218, 205, 191, 178, 218, 205},
     {124, 137,  97, 110, 124, 137,  97, 110},
     { 29, 151,  83,  16,  29, 151,  83,  16},
     { 43, 164,  70,  56,  43, 164,  70,  56},
     {191, 178, 218, 205, 191, 178, 218, 205}},
    // 10
    {{124,  97,  56, 137, 124,  97,  56, 137},
     { 83,  43, 178, 110,  83,  43, 178, 110},
     { 29, 164, 205,  70,  29, 164, 205,  70},
     {151, 191, 218,  16, 151, 191, 218,  16},
     {124,  97,  56, 137, 124,  97,  56, 137},
     { 83,  43, 178, 110,  83,  43, 178, 110},
     { 29, 164, 205,  70,  29, 164, 205,  70},
     {151, 191, 218,  16, 151, 191, 218,  16}},
    // 11
    {{191,  70, 124, 178, 191,  70, 124, 178},
     {205, 151,  97, 218, 205, 151,  97, 218},
     { 83,  29,  43, 164,  83,  29,  43, 164},
     {137,  16,  56, 110, 137,  16,  56, 110},
     {191,  70, 124, 178, 191,  70, 124, 178},
     {205, 151,  97, 218, 205, 151,  97, 218},
     { 83,  29,  43, 164,  83,  29,  43, 164},
     {137,  16,  56, 110, 137,  16,  56, 110}},
    // 12
    {{127, 201, 174, 147, 120,  46,  73, 100},
     {103,  83,  56, 110, 137, 157, 184, 130},
     { 53,  19,  26,  90, 194, 228, 221, 151},
     { 76,  39,  32,  63, 164, 208, 215, 178},
     {117,  46,  70,  97, 124, 201, 171, 144},
     {140, 161, 188, 134, 107,  86,  59, 113},
     {194, 228, 221, 154,  53,  19,  26,  93},
     {167, 208, 215, 181,  80,  39,  32,  66}},
    // 13
    {{202, 194, 186, 178,  74,  66,  58,  50},
     {210, 250, 242, 170,  82,  10,   2,  42},
     {218, 226, 234, 162,  90,  18,  26,  34},
     {130, 138, 146, 154,  98, 106, 114, 122},
     { 78,  70,  62,  54, 206, 198, 190, 182},
     { 86,  14,   6,  46, 214, 254, 246, 174},
     { 94,  22,  30,  38, 222, 230, 238, 166},
     {102, 110, 118, 126, 134, 142, 150, 158}},
    // 14
    {{ 82, 178,  98,  50,  90, 186, 106,  58},
     {146,   2, 226, 194, 154,  10, 234, 202},
     {210,  34,  66, 130, 218,  42,  74, 138},
     {114, 242, 162,  18, 122, 250, 170,  26},
     { 94, 190, 110,  62,  86, 182, 102,  54},
     {158,  14, 238, 206, 150,   6, 230, 198},
     {222,  46,  78, 142, 214,  38,  70, 134},
     {126, 254, 174,  30, 118, 246, 166,  22}},
    // 15
    {{  6, 238,  62, 222,  10, 226,  50, 210},
     {134,  70, 190, 126, 138,  74, 178, 114},
     { 38, 198,  22, 254,  42, 202,  26, 242},
     {166, 102, 150,  86, 170, 106, 154,  90},
     { 14, 230,  54, 214,   2, 234,  58, 218},
     {142,  78, 182, 118, 130,  66, 186, 122},
     { 46, 206,  30, 246,  34, 194,  18, 250},
     {174, 110, 158,  94, 162,  98, 146,  82}},
};

struct HalftonePrivate final : ImageProcessStagePrivate {
    uint64_t lineCounter = 0;
    uint8_t matrix[8][8] = {};
};

// Two rows of errors share one entry (the last of row 0 is the first of row 1); the allocation keeps
// the slack of the original row buffers.
struct ErrorDiffusionPrivate final : ImageProcessStagePrivate {
    // Its parity tells which row of errors is read and which is written; 0 makes the process call
    // refill both.
    uint64_t lineCounter = 0;
    std::unique_ptr<int16_t[]> errors;
    uint64_t entries = 0;
};

// Edges stronger than this get no diffused error, so that strokes stay sharp.
constexpr int kEdgeLimit = 70;

}  // namespace

// Packs eight gray bytes into one output byte, the first pixel ending up in bit 7. A pixel equal
// to the threshold is black: with threshold 128, gray 128 gives 1 and 129 gives 0. Line length
// plays no part, and up to seven pixels left over at the end of the block are dropped.
void ProcessThreshold(ImageProcessStage& stage)
{
    const uint8_t threshold = ParamOf<StageParamThreshold>(stage).bThreshold;
    const uint64_t bytes = stage.dwInputSize / 8;
    if (!Output(stage, bytes))
        return;
    const uint8_t* src = stage.pInput;
    for (uint64_t k = 0; k < bytes; ++k, src += 8) {
        unsigned bits = 0;
        for (int b = 0; b < 8; ++b)
            bits = (bits << 1) | (src[b] > threshold ? 0u : 1u);
        stage.pOutput[k] = static_cast<uint8_t>(bits);
    }
}

// The ratio does not depend on the parameters, so the stage is ignored. The division rounds down
// just as the process functions do: 8007 gray bytes give 1000.
uint64_t BoundBits(const ImageProcessStage&, uint64_t input) { return input / 8; }

void InitHalftone(ImageProcessStage& stage)
{
    const auto* p = static_cast<const StageParamHalftone*>(stage.pParam);
    // A length of 0 has to be refused here, since ProcessHalftone counts each line down from Pixel
    // and would wrap below zero.
    if (!InRange(stage, p->Pixel, 1, kStageMaxPixelsPerLine))
        return;
    auto* state = CreateStagePrivate<HalftonePrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    if (p->blCustomHalftoneTable)
        std::memcpy(state->matrix, p->bCustomTable, sizeof state->matrix);
    else
        std::memcpy(state->matrix, kHalftoneMatrices[p->bTableIndex > 15 ? 0 : p->bTableIndex], sizeof state->matrix);
}

void StartHalftone(ImageProcessStage& stage) { StagePrivate<HalftonePrivate>(stage).lineCounter = 0; }

// Compares each pixel with one matrix cell. Lines are packed without padding, so one byte can hold
// the end of a line and the start of the next: with 12 pixels per line, output byte 1 takes pixels
// 8 to 11 of the first line in columns 0 to 3, then pixels 0 to 3 of the second line in columns 4
// to 7.
void ProcessHalftone(ImageProcessStage& stage)
{
    auto& state = StagePrivate<HalftonePrivate>(stage);
    const uint64_t pixel = ParamOf<StageParamHalftone>(stage).Pixel;
    uint64_t lines = 0;
    if (!WholeLines(stage, pixel, lines) || !Output(stage, stage.dwInputSize / 8))
        return;
    const uint8_t* src = stage.pInput;
    const uint64_t bytes = stage.dwOutputSize;
    uint64_t line = state.lineCounter;
    uint64_t leftInLine = pixel;
    // The matrix column is the pixel's position in the block modulo 8, which is its bit position.
    for (uint64_t k = 0; k < bytes; ++k) {
        unsigned bits = 0;
        for (int b = 0; b < 8; ++b, ++src) {
            // The comparison is strict: matrix 0 starts with 127, so a first pixel of 127 comes
            // out black and one of 128 white.
            const bool white = state.matrix[line & 7][b] < *src;
            bits = (bits << 1) | (white ? 0u : 1u);
            if (--leftInLine == 0) {
                ++line;
                leftInLine = pixel;
            }
        }
        stage.pOutput[k] = static_cast<uint8_t>(bits);
    }
    // Adds the block's line count instead of storing the local line, which can lag when the last
    // pixels do not fill a byte: one line of 12 pixels gives one byte, so the loop stops after 8
    // pixels with line unchanged.
    state.lineCounter += lines;
}

void InitErrorDiffusion(ImageProcessStage& stage)
{
    const uint64_t pixel = ParamOf<StageParamPixel>(stage).Pixel;
    if (!InRange(stage, pixel, 1, kStageMaxPixelsPerLine))
        return;
    auto* state = CreateStagePrivate<ErrorDiffusionPrivate>(stage, TL_ERR_NO_MEMORY);
    if (state == nullptr)
        return;
    // Room for two rows plus spare entries: 100 pixels give (400 + 90) / 2 = 245 entries, while
    // the highest index used is 200.
    state->entries = (pixel * 4 + 90) / sizeof(int16_t);
    state->errors = AllocateStageArray<int16_t>(stage, state->entries, TL_ERR_NO_MEMORY);
}

// The error rows are left alone here; the first line processed afterwards refills them.
void StartErrorDiffusion(ImageProcessStage& stage) { StagePrivate<ErrorDiffusionPrivate>(stage).lineCounter = 0; }

// Quantises the darkness (255 - gray) of each pixel plus a share of its neighbours' errors, with
// the Floyd-Steinberg weights gathered from the left and from the line above. Each line runs left
// to right. The error of pixel j is stored at write[j + 1], so read[j], read[j + 1] and read[j +
// 2] are the errors above left, above and above right.
void ProcessErrorDiffusion(ImageProcessStage& stage)
{
    auto& state = StagePrivate<ErrorDiffusionPrivate>(stage);
    const uint64_t pixel = ParamOf<StageParamPixel>(stage).Pixel;
    uint64_t lines = 0;
    if (!WholeLines(stage, pixel, lines) || !Output(stage, stage.dwInputSize / 8))
        return;
    const uint64_t outBytes = stage.dwOutputSize;
    std::memset(stage.pOutput, 0, outBytes);
    int16_t* const errors = state.errors.get();
    uint64_t bit = 0;
    for (uint64_t y = 0; y < lines; ++y, ++state.lineCounter) {
        // With all errors at -1 the first pixel's share is (-7 - 1 - 5 - 3) / 16 = -1, and nothing
        // of the previous page remains.
        if (state.lineCounter == 0)
            std::fill(errors, errors + state.entries, int16_t{-1});
        // The rows swap roles on each line. In an even line write[0] is the shared entry
        // errors[pixel], where the line before left its last error, so that error enters as the
        // left neighbour of the first pixel. In an odd line write[0] is errors[0], which keeps its
        // -1 from the page start.
        const bool odd = (state.lineCounter & 1) != 0;
        int16_t* write = odd ? errors : errors + pixel;
        const int16_t* read = odd ? errors + pixel : errors;
        const uint8_t* cur = stage.pInput + y * pixel;
        // Only lines of the same block can be looked at. The last one stands in for its own
        // successor, so an edge below it goes unseen, and the cut into blocks can affect the
        // result.
        const uint8_t* below = y + 1 < lines ? cur + pixel : cur;
        for (uint64_t j = 0; j < pixel; ++j, ++bit) {
            const bool last = j + 1 == pixel;
            const uint64_t jr = last ? j : j + 1;
            const int h = 255 - cur[j];
            const int o = 255 - cur[jr];
            const int l = 255 - below[j];
            const int m = 255 - below[jr];
            const int aboveLeft = read[j];
            const int above = last ? aboveLeft : read[j + 1];
            const int aboveRight = last ? aboveLeft : read[j + 2];
            // Stored errors lie between -127 and 127, and the weights add up to 16, so the share
            // stays in that range too. For the last pixel all upper weights fall on one entry: (7
            // * left + 9 * aboveLeft) / 16.
            int g = (7 * write[j] + aboveLeft + 5 * above + 3 * aboveRight) / 16;
            // Adds the four steps around the square of this pixel, its right neighbour and the two
            // below. A straight edge counts twice: a step of 35 gives 70 and still diffuses, 36
            // gives 72 and does not. The pixel's own error is passed on either way.
            if (std::abs(h - l) + std::abs(h - o) + std::abs(m - l) + std::abs(m - o) > kEdgeLimit)
                g = 0;
            const int n = h + g;
            int error;
            bool black;
            // Outside 0 to 255 the error is dropped, so it cannot build up in solid areas. Inside,
            // the nearer end wins: n = 100 is white and passes on 100, n = 200 is black and passes
            // on -55.
            if (n > 255) {
                black = true;
                error = 0;
            } else if (n < 0) {
                black = false;
                error = 0;
            } else if (n < 128) {
                black = false;
                error = n;
            } else {
                black = true;
                error = n - 255;
            }
            write[j + 1] = static_cast<int16_t>(error);
            // Bits beyond the last whole output byte are dropped, as the output size is the pixel
            // count divided by 8, rounded down.
            if (black && bit / 8 < outBytes)
                stage.pOutput[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit & 7));
        }
    }
}
