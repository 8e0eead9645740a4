// Pipe throughput: one writer thread and one reader thread move 1 MiB blocks through a memory pipe
// and a disk-mode pipe. BM_Memcpy makes the same two copies per block (into a ring-sized buffer and
// out of it) on one thread; BM_MemcpyOnce makes one copy of the same bytes, the reference for a pipe
// whose two copies run on two threads at once. Every benchmark reports one counter, buffer_MiB (the
// ring or file the bytes pass through), so that every output format takes the program's results.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "lld/engine/Pipe.h"

namespace {

constexpr uint32_t kChunk = 0x100000;
constexpr int kChunksPerIteration = 64;
constexpr uint64_t kMinimum = 8 * 0x100000;
constexpr uint64_t kMaximum = 16 * 0x100000;

// The writer runs until the pipe is aborted; each iteration reads a fixed number of blocks.
void RunPipe(benchmark::State& state, Pipe& pipe)
{
    std::vector<uint8_t> source(kChunk, 0x5A), destination(kChunk);
    std::thread writer([&] {
        while (pipe.Write(kChunk, source.data())) {
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerIteration; ++i) {
            if (!pipe.Read(kChunk, destination.data())) {
                state.SkipWithError("pipe read failed");
                break;
            }
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    pipe.Abort();
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
}

void BM_PipeMemory(benchmark::State& state)
{
    PipeLimits limits;
    limits.PipeDiskModeHardLimit = 1ull << 30;
    Pipe pipe(limits, kMinimum, kMaximum);
    if (pipe.IsDiskMode()) {
        state.SkipWithError("not enough free memory for a memory pipe");
        return;
    }
    RunPipe(state, pipe);
    state.counters["buffer_MiB"] = static_cast<double>(pipe.GetTotalBufferSize() >> 20);
}

void BM_PipeDisk(benchmark::State& state)
{
    PipeLimits limits;
    limits.PipeDiskModeHardLimit = 0;  // every size goes to the temporary file
    Pipe pipe(limits, kMinimum, kMaximum);
    RunPipe(state, pipe);
    state.counters["buffer_MiB"] = static_cast<double>(pipe.GetTotalBufferSize() >> 20);
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> source(kChunk, 0x5A), destination(kChunk);
    std::vector<uint8_t> ring(kMinimum);
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerIteration; ++i) {
            std::memcpy(ring.data() + at, source.data(), kChunk);
            std::memcpy(destination.data(), ring.data() + at, kChunk);
            at = (at + kChunk) % ring.size();
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
    state.counters["buffer_MiB"] = static_cast<double>(ring.size() >> 20);
}

// One copy per block, from a ring-sized source into the destination block.
void BM_MemcpyOnce(benchmark::State& state)
{
    std::vector<uint8_t> ring(kMinimum, 0x5A), destination(kChunk);
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerIteration; ++i) {
            std::memcpy(destination.data(), ring.data() + at, kChunk);
            at = (at + kChunk) % ring.size();
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
    state.counters["buffer_MiB"] = static_cast<double>(ring.size() >> 20);
}

}  // namespace

BENCHMARK(BM_PipeMemory)->UseRealTime();
BENCHMARK(BM_Memcpy)->UseRealTime();
BENCHMARK(BM_MemcpyOnce)->UseRealTime();
BENCHMARK(BM_PipeDisk)->UseRealTime();

BENCHMARK_MAIN();
