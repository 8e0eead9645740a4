// The software scanner serving a prebuilt A4 300 dpi colour sheet in 256 KiB image reads, beside
// memcpy of the same bytes in the same blocks: serving costs no copy beyond the one into the host's buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/ScanSim.h"

namespace {

constexpr uint32_t kPixels = 2480;
constexpr uint32_t kLines = 3508;
constexpr uint32_t kBytesPerLine = 3 * kPixels;
constexpr uint64_t kPageBytes = uint64_t{kBytesPerLine} * kLines;
constexpr uint32_t kBlock = 262144;
constexpr unsigned kCopies = 100000;

using Block = std::array<uint8_t, 12>;
const scansim::ControlSetup kCommand{0x40, 0x04, 0, 0};

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::array<uint8_t, 96> colourWindow()
{
    std::array<uint8_t, 96> w{};
    w[0] = 0x12;
    w[1] = 0x34;
    w[2] = 2;
    w[4] = 96;
    w[23] = 0x01;
    w[24] = 0x2C;
    w[25] = 0x01;
    w[26] = 0x2C;
    put32(&w[27], kPixels);
    put32(&w[31], kLines);
    put32(&w[35], kBytesPerLine);
    put32(&w[39], 0x80);
    w[44] = 1;
    w[63] = 0x04;
    return w;
}

// Command block, the data phase into `buffer`, the status; true when the status is good.
bool exchange(scansim::ScanSim& sim, const Block& block, std::span<uint8_t> in, std::span<const uint8_t> out = {})
{
    sim.controlOut(kCommand, block);
    std::size_t got = 0;
    while (got < in.size()) {
        const scansim::Transfer t = sim.bulkIn(in.subspan(got));
        if (t.count == 0)
            break;
        got += t.count;
    }
    if (!out.empty())
        sim.bulkOut(out);
    std::array<uint8_t, 3> status{};
    sim.bulkIn(status);
    if (status[2] != 2)
        return true;
    std::array<uint8_t, 44> sense{};
    sim.controlOut(kCommand, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 44, 0});
    sim.bulkIn(sense);
    sim.bulkIn(status);
    return false;
}

// Reads one sheet to its end of page; returns the bytes that crossed into the host's buffer.
uint64_t readSheet(scansim::ScanSim& sim, std::vector<uint8_t>& host)
{
    const Block read{0xA8, 0x12, 0x34, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 0};
    uint64_t moved = 0;
    for (;;) {
        moved += kBlock;
        if (!exchange(sim, read, host))
            break;
    }
    exchange(sim, Block{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {});
    return moved;
}

void BM_ServeA4Colour(benchmark::State& state)
{
    scansim::Config config;
    config.transcript = false;
    scansim::ScanSim sim(config);
    sim.queueSheet(scansim::Sheet{}, kCopies);
    const auto window = colourWindow();
    exchange(sim, Block{0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 96, 0}, {}, window);
    std::vector<uint8_t> host(kBlock);
    readSheet(sim, host);  // builds the sheet's image once, outside the measurement
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (sim.sheetsInFeeder() == 0) {
            state.SkipWithError("feeder empty");
            break;
        }
        bytes += readSheet(sim, host);
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeA4Colour)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> page(kPageBytes);
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> host(kBlock);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint64_t off = 0; off < kPageBytes; off += kBlock) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBlock, kPageBytes - off));
            std::memcpy(host.data(), page.data() + off, n);
            if (n < kBlock)
                std::memset(host.data() + n, 0, kBlock - n);
            benchmark::DoNotOptimize(host.data());
            bytes += kBlock;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
