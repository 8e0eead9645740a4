// A producer and a consumer thread move a page-sized stream many times over through one pipe, in
// unrelated call sizes, and the consumer checks every byte: 1 GiB in memory in a plain build (less
// under the sanitizers, which run the same code many times slower).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lld/engine/Pipe.h"
#include "tests/lld/engine/test_pipe_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIPE_VOLUME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PIPE_VOLUME_SANITIZED 1
#endif
#endif

namespace {

using namespace pipetest;

#ifdef PIPE_VOLUME_SANITIZED
constexpr uint64_t kMemoryVolume = 64 * kMiB;
#else
constexpr uint64_t kMemoryVolume = 1024 * kMiB;
#endif
constexpr uint64_t kDiskVolume = 64 * kMiB;
// Time for the whole stream, far above what it needs, so that only a hang fails it (and within the
// test's CTest time-out).
constexpr auto kVolumeDeadline = std::chrono::seconds(90);

// The stream repeats a random pattern whose period is longer than any call and no divisor of the
// pipe's block: a lost, repeated, swapped or misplaced piece shows as wrong bytes.
class Pattern {
public:
    static constexpr uint64_t kPeriod = 3 * kMiB + 13;

    Pattern() : bytes_(kPeriod)
    {
        std::mt19937_64 random(20240611);
        for (auto& b : bytes_)
            b = static_cast<uint8_t>(random());
    }

    void Fill(uint64_t position, uint8_t* out, uint64_t size) const
    {
        while (size != 0) {
            const uint64_t at = position % kPeriod;
            const uint64_t n = std::min(size, kPeriod - at);
            std::memcpy(out, bytes_.data() + at, n);
            out += n;
            position += n;
            size -= n;
        }
    }

    // The first wrong position, or -1.
    int64_t FirstWrong(uint64_t position, const uint8_t* in, uint64_t size) const
    {
        while (size != 0) {
            const uint64_t at = position % kPeriod;
            const uint64_t n = std::min(size, kPeriod - at);
            if (std::memcmp(in, bytes_.data() + at, n) != 0) {
                for (uint64_t i = 0; i < n; ++i)
                    if (in[i] != bytes_[at + i])
                        return static_cast<int64_t>(position + i);
            }
            in += n;
            position += n;
            size -= n;
        }
        return -1;
    }

private:
    std::vector<uint8_t> bytes_;
};

const Pattern& StreamPattern()
{
    static const Pattern pattern;
    return pattern;
}

struct VolumeCase {
    const char* name;
    bool disk;
    uint64_t volume;
    uint64_t maximum;  // the ring's or file's growth limit
    uint32_t largestWrite;
    uint32_t largestRead;
};

void PrintTo(const VolumeCase& c, std::ostream* out) { *out << c.name; }

class PipeVolume : public testing::TestWithParam<VolumeCase> {};

template <class T>
bool ReadyInTime(std::future<T>& future, Pipe& pipe, std::chrono::steady_clock::time_point deadline)
{
    if (future.wait_until(deadline) == std::future_status::ready)
        return true;
    pipe.Abort();
    future.wait();
    return false;
}

TEST_P(PipeVolume, EveryByteArrivesInOrder)
{
    const VolumeCase& c = GetParam();
    TempFolder folder;
    Pipe pipe(c.disk ? DiskLimits(folder.Path()) : MemoryLimits(), 0, c.maximum);
    ASSERT_EQ(pipe.IsDiskMode(), c.disk);
    const Pattern& pattern = StreamPattern();
    std::atomic<uint64_t> written{0};

    auto producer = std::async(std::launch::async, [&]() -> std::string {
        std::mt19937 random(1);
        std::vector<uint8_t> chunk(c.largestWrite);
        uint64_t at = 0;
        while (at < c.volume) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + random() % c.largestWrite, c.volume - at));
            pattern.Fill(at, chunk.data(), n);
            if (!pipe.Write(n, chunk.data())) {
                const int32_t status = pipe.Status();
                pipe.Abort();
                return "write failed at " + std::to_string(at) + ", status " + std::to_string(status);
            }
            at += n;
            written.store(at, std::memory_order_relaxed);
        }
        return "";
    });
    auto consumer = std::async(std::launch::async, [&]() -> std::string {
        std::mt19937 random(2);
        std::vector<uint8_t> chunk(c.largestRead);
        uint64_t at = 0;
        while (at < c.volume) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + random() % c.largestRead, c.volume - at));
            if (!pipe.Read(n, chunk.data())) {
                const int32_t status = pipe.Status();
                pipe.Abort();
                return "read failed at " + std::to_string(at) + ", status " + std::to_string(status);
            }
            const int64_t wrong = pattern.FirstWrong(at, chunk.data(), n);
            if (wrong >= 0) {
                // The producer must not wait for room that no one makes any more.
                pipe.Abort();
                return "byte " + std::to_string(wrong) + " of the stream is wrong";
            }
            at += n;
        }
        return "";
    });
    const auto deadline = std::chrono::steady_clock::now() + kVolumeDeadline;
    ASSERT_TRUE(ReadyInTime(producer, pipe, deadline)) << "producer hung after " << written.load() << " bytes";
    ASSERT_TRUE(ReadyInTime(consumer, pipe, deadline)) << "consumer hung";
    EXPECT_EQ(producer.get(), "");
    EXPECT_EQ(consumer.get(), "");
    EXPECT_EQ(pipe.GetData(), 0u) << "bytes left over";
    EXPECT_EQ(pipe.Status(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PipeVolume,
    testing::Values(
        // A ring that may grow to 8 MiB, written in calls up to 1.5 MiB and read in calls up to 1 MiB.
        VolumeCase{"MemoryRing", false, kMemoryVolume, 8 * kMiB, 3 * kMiB / 2, kMiB},
        // The smallest ring with calls as large as a whole block: the two threads take turns.
        VolumeCase{"MemoryTightRing", false, kMemoryVolume / 4, 0, 2 * kMiB, 3 * kMiB / 2},
        VolumeCase{"DiskFile", true, kDiskVolume, 4 * kMiB, kMiB, 3 * kMiB / 2}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

}  // namespace
