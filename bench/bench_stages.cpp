// Throughput of the conversion and scaling stages on A4 300 dpi pages, run block by block through a
// one-stage pipeline as a job runs them, and of the planned stages on the page and on background
// blocks; BM_Memcpy copies the same bytes in the same blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <vector>

#include "lld/engine/ImageProcessPipeline.h"

namespace {

constexpr uint32_t kA4Width = 2480;
constexpr uint32_t kA4Lines = 3508;
// About one device transfer of whole lines per block.
constexpr uint64_t kBlockBytes = 256 * 1024;

// A page of the given line size whose bytes vary like scanned content, built once per size.
const std::vector<uint8_t>& Page(uint64_t lineBytes, uint64_t lines)
{
    static std::vector<std::unique_ptr<std::vector<uint8_t>>> pages;
    for (const auto& page : pages)
        if (page->size() == lineBytes * lines)
            return *page;
    auto made = std::make_unique<std::vector<uint8_t>>(lineBytes * lines);
    std::vector<uint8_t>& page = *made;
    uint32_t x = 12345;
    for (size_t i = 0; i < page.size(); ++i) {
        x = x * 1103515245u + 12345u;
        page[i] = static_cast<uint8_t>(((i % lineBytes) * 255 / lineBytes + (x >> 28)) & 0xFF);
    }
    pages.push_back(std::move(made));
    return page;
}

uint64_t BlockLines(uint64_t lineBytes, uint64_t unit)
{
    const uint64_t lines = std::max<uint64_t>(kBlockBytes / lineBytes, 1);
    return std::max<uint64_t>(lines / unit * unit, unit);
}

// How a benchmark feeds its stage. unit: the line count a block must be a multiple of (2 for the
// stages that take line pairs); blockLines: 0 for about one device transfer a block; pixelsPerLine:
// reported as items when not 0.
struct Feed {
    uint64_t unit = 1;
    uint64_t blockLines = 0;
    uint64_t pixelsPerLine = 0;
};

// Runs whole pages of lineBytes x lines through the one-stage plan.
void RunStage(benchmark::State& state, uint32_t stageId, const void* param, uint64_t lineBytes, uint64_t lines,
              Feed feed = {})
{
    const std::vector<uint8_t>& page = Page(lineBytes, lines);
    const uint64_t blockLines = feed.blockLines != 0 ? feed.blockLines : BlockLines(lineBytes, feed.unit);
    const ImageProcessPlanEntry plan[] = {{stageId, param}};
    ImageProcessPipeline pipeline;
    if (!pipeline.Build(1, plan, static_cast<uint32_t>(blockLines * lineBytes))) {
        state.SkipWithError("pipeline build failed");
        return;
    }
    for (auto _ : state) {
        pipeline.Start();
        for (uint64_t y = 0; y < lines; y += blockLines) {
            const uint64_t n = std::min(blockLines, lines - y);
            const uint8_t* out = nullptr;
            uint32_t size = 0;
            if (!pipeline.Run(page.data() + y * lineBytes, static_cast<uint32_t>(n * lineBytes), &out, &size)) {
                state.SkipWithError("pipeline run failed");
                return;
            }
            benchmark::DoNotOptimize(out);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    if (feed.pixelsPerLine != 0)
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * feed.pixelsPerLine * lines));
}

void BM_Memcpy(benchmark::State& state)
{
    const uint64_t bytes = static_cast<uint64_t>(state.range(0));
    const std::vector<uint8_t> source(bytes, 0x5A);
    std::vector<uint8_t> target(std::min<uint64_t>(bytes, kBlockBytes));
    for (auto _ : state) {
        for (uint64_t at = 0; at < bytes; at += target.size()) {
            const uint64_t n = std::min<uint64_t>(target.size(), bytes - at);
            std::memcpy(target.data(), source.data() + at, n);
            benchmark::DoNotOptimize(target.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

constexpr uint64_t kGrayPage = uint64_t{kA4Width} * kA4Lines;
constexpr uint64_t kColorPage = 3 * kGrayPage;
// The input pages of the YCC and scaling stages.
constexpr uint64_t kK9YccPage = kColorPage / 2;
constexpr uint64_t kLantoPage = 2 * kGrayPage;
constexpr uint64_t kNearestScalePage = 3ull * 2544 * kA4Lines;
constexpr uint64_t kHalfResolutionPage = 1240ull * 1754;
BENCHMARK(BM_Memcpy)->Arg(kGrayPage)->Arg(kColorPage)->Arg(kK9YccPage)->Arg(kLantoPage)->Arg(kNearestScalePage)->Arg(kHalfResolutionPage);

// The background of a colour scan: lines of 2544 device pixels that the caller wants 2550 wide, one
// block of 1, 4 (a typical setting) or 100 (the most) lines.
constexpr uint32_t kBackgroundDeviceWidth = 2544;
constexpr uint32_t kBackgroundWidth = 2550;
constexpr int64_t kBackgroundLines[] = {1, 4, 100};
// The memcpy of the background blocks beside them: the scaler's input, then the unpacker's.
void BackgroundBlocks(benchmark::internal::Benchmark* b)
{
    for (int64_t lines : kBackgroundLines)
        b->Arg(3 * kBackgroundDeviceWidth * lines);
    for (int64_t lines : kBackgroundLines)
        b->Arg(3 * kBackgroundWidth * lines);
}
BENCHMARK(BM_Memcpy)->Name("BM_Memcpy/background")->Apply(BackgroundBlocks);

StageParamYccToColor YccParam(uint32_t pixel)
{
    StageParamYccToColor p{};
    p.Pixel = pixel;
    p.fYCCRPart = 0.299;
    p.fYCCGPart = 0.587;
    p.fYCCBPart = 0.114;
    return p;
}

void BM_Color24ToColor48(benchmark::State& state)
{
    StageParamPixel p{kA4Width};
    RunStage(state, kStageColor24ToColor48, &p, 3 * kA4Width, kA4Lines);
}

void BM_Color24ToGray16(benchmark::State& state)
{
    StageParamColorToGray p{kA4Width, 0.212671, 0.71516, 0.072169, 0};
    RunStage(state, kStageColor24ToGray16, &p, 3 * kA4Width, kA4Lines);
}

void BM_Color24ToGray8(benchmark::State& state)
{
    StageParamColorToGray p{kA4Width, 0.212671, 0.71516, 0.072169, 0};
    RunStage(state, kStageColor24ToGray8, &p, 3 * kA4Width, kA4Lines);
}

void BM_Gray8ToGray16(benchmark::State& state)
{
    StageParamPixel p{kA4Width};
    RunStage(state, kStageGray8ToGray16, &p, kA4Width, kA4Lines);
}

void BM_Gray8ToLineart(benchmark::State& state)
{
    StageParamThreshold p{kA4Width, 128};
    RunStage(state, kStageGray8ToLineart, &p, kA4Width, kA4Lines);
}

void BM_Gray8ToHalftone(benchmark::State& state)
{
    StageParamHalftone p{};
    p.Pixel = kA4Width;
    RunStage(state, kStageGray8ToHalftone, &p, kA4Width, kA4Lines);
}

void BM_Gray8ToErrorDiffusion(benchmark::State& state)
{
    StageParamPixel p{kA4Width};
    RunStage(state, kStageGray8ToErrorDiffusion, &p, kA4Width, kA4Lines);
}

void BM_K9YccToColor24(benchmark::State& state)
{
    StageParamYccToColor p = YccParam(kA4Width);
    RunStage(state, kStageK9YccToColor24, &p, 3 * kA4Width, kA4Lines / 2);
}

void BM_Color24ToK9Ycc(benchmark::State& state)
{
    StageParamColorToYcc p{kA4Width, 0.299, 0.587, 0.114};
    RunStage(state, kStageColor24ToK9Ycc, &p, 3 * kA4Width, kA4Lines, {.unit = 2});
}

void BM_ColorPack(benchmark::State& state)
{
    StageParamPixel p{kA4Width};
    RunStage(state, kStageColorPack, &p, 3 * kA4Width, kA4Lines);
}

// The background plan's plane split, on one block of the whole background.
void BM_Stage26(benchmark::State& state)
{
    const auto lines = static_cast<uint64_t>(state.range(0));
    StageParamPixel p{kBackgroundWidth};
    RunStage(state, kStageBackgroundColorUnpack, &p, 3 * kBackgroundWidth, lines,
             {.blockLines = lines, .pixelsPerLine = kBackgroundWidth});
}

void BM_SoftwareGamma(benchmark::State& state)
{
    StageParamGamma p{};
    p.dwChannels = 3;
    p.Pixel = kA4Width;
    for (int v = 0; v < 256; ++v)
        p.bTable[0][v] = p.bTable[1][v] = p.bTable[2][v] = static_cast<uint8_t>(255 - v);
    RunStage(state, kStageSoftwareGamma, &p, 3 * kA4Width, kA4Lines);
}

void BM_LantoYcc422ToColor24(benchmark::State& state)
{
    StageParamYccToColor p = YccParam(kA4Width);
    RunStage(state, kStageLantoYcc422ToColor24, &p, 4 * kA4Width, kA4Lines / 2);
}

void BM_LantoYcc422ToTrueGray(benchmark::State& state)
{
    StageParamYccToGray p{};
    p.Pixel = kA4Width;
    RunStage(state, kStageLantoYcc422ToTrueGray, &p, 4 * kA4Width, kA4Lines / 2);
}

void BM_HorizontalMirror(benchmark::State& state)
{
    StageParamMirror p{kA4Width, 3};
    RunStage(state, kStageHorizontalMirror, &p, 3 * kA4Width, kA4Lines);
}

void BM_LeftRightPadding(benchmark::State& state)
{
    StageParamPadding p{kA4Width, 16, 16, 0xFF};
    RunStage(state, kStageLeftRightPadding, &p, kA4Width, kA4Lines);
}

// The page plan's width stage: colour lines padded to a caller's line of whole 32-byte units.
void BM_Stage35(benchmark::State& state)
{
    StageParamModifyWidth p{3 * kA4Width, 3 * kA4Width + 16, 0};
    RunStage(state, kStageModifyWidth, &p, 3 * kA4Width, kA4Lines, {.pixelsPerLine = kA4Width});
}

void BM_NoProcessing(benchmark::State& state)
{
    StageParamPixel p{kA4Width};
    RunStage(state, kStageNoProcessing, &p, 3 * kA4Width, kA4Lines);
}

// 300 to 200 dpi in both directions.
void BM_BilinearScale(benchmark::State& state)
{
    StageParamScale p{kA4Width, kA4Lines, kA4Width * 2 / 3, kA4Lines * 2 / 3, {0, 0}, 24, 0};
    RunStage(state, kStageBilinearScale, &p, 3 * kA4Width, kA4Lines);
}

// Nearest-neighbour widening of a whole page, 2544 to 2550 colour pixels.
void BM_NearestScale(benchmark::State& state)
{
    StageParamScale p{kBackgroundDeviceWidth, kA4Lines, kBackgroundWidth, kA4Lines, {0, 0}, 24, 0};
    RunStage(state, kStageNearestScale, &p, 3 * kBackgroundDeviceWidth, kA4Lines);
}

// The background plan's width correction, on one block of the whole background; items are the
// caller's pixels.
void BM_Stage20(benchmark::State& state)
{
    const auto lines = static_cast<uint64_t>(state.range(0));
    const auto length = static_cast<uint32_t>(lines);
    StageParamScale p{kBackgroundDeviceWidth, length, kBackgroundWidth, length, {0, 0}, 24, 0};
    RunStage(state, kStageNearestScale, &p, 3 * kBackgroundDeviceWidth, lines,
             {.blockLines = lines, .pixelsPerLine = kBackgroundWidth});
}

// A 150 dpi gray page to 300 dpi.
void BM_HighQualityScaleUp(benchmark::State& state)
{
    StageParamScale p{1240, 1754, kA4Width, kA4Lines, {0, 0}, 8, 0};
    RunStage(state, kStageHighQualityScaleUp, &p, 1240, 1754);
}

BENCHMARK(BM_Color24ToColor48);
BENCHMARK(BM_Color24ToGray16);
BENCHMARK(BM_Color24ToGray8);
BENCHMARK(BM_Gray8ToGray16);
BENCHMARK(BM_Gray8ToLineart);
BENCHMARK(BM_Gray8ToHalftone);
BENCHMARK(BM_Gray8ToErrorDiffusion);
BENCHMARK(BM_K9YccToColor24);
BENCHMARK(BM_Color24ToK9Ycc);
BENCHMARK(BM_ColorPack);
BENCHMARK(BM_SoftwareGamma);
BENCHMARK(BM_LantoYcc422ToColor24);
BENCHMARK(BM_LantoYcc422ToTrueGray);
BENCHMARK(BM_HorizontalMirror);
BENCHMARK(BM_LeftRightPadding);
BENCHMARK(BM_NoProcessing);
BENCHMARK(BM_BilinearScale);
BENCHMARK(BM_NearestScale);
BENCHMARK(BM_HighQualityScaleUp);
BENCHMARK(BM_Stage35);
BENCHMARK(BM_Stage20)->Arg(kBackgroundLines[0])->Arg(kBackgroundLines[1])->Arg(kBackgroundLines[2]);
BENCHMARK(BM_Stage26)->Arg(kBackgroundLines[0])->Arg(kBackgroundLines[1])->Arg(kBackgroundLines[2]);

}  // namespace

BENCHMARK_MAIN();
