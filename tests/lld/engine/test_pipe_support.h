// Helpers of the pipe tests: a recognisable byte stream, limits that pick the mode, a private temp
// folder, and deadlines for threads that could hang on a pipe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lld/engine/Pipe.h"

namespace pipetest {

inline constexpr uint64_t kMiB = 0x100000;
inline constexpr uint64_t kBlock = Pipe::kBlockSize;
inline constexpr auto kDeadline = std::chrono::seconds(20);

// The byte at a position of the stream: a misplaced, lost or repeated byte shows.
inline uint8_t StreamByte(uint64_t position)
{
    uint64_t x = position * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 56) ^ (position >> 8));
}

inline std::vector<uint8_t> StreamBytes(uint64_t position, uint64_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i)
        bytes[i] = StreamByte(position + i);
    return bytes;
}

// The first position whose byte is wrong, or -1.
inline int64_t FirstWrongByte(const std::vector<uint8_t>& bytes, uint64_t position)
{
    for (uint64_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != StreamByte(position + i))
            return static_cast<int64_t>(i);
    return -1;
}

// A memory-mode pipe whatever the machine has: memory is claimed, not measured.
inline PipeLimits MemoryLimits(uint64_t available = 1ull << 36)
{
    PipeLimits limits;
    limits.PipeMemoryUsageDivider = 2;
    limits.PipeDiskModeHardLimit = 1ull << 35;
    limits.availableMemory = available;
    return limits;
}

// A disk-mode pipe in the folder: no minimum fits below the memory limit.
inline PipeLimits DiskLimits(const std::string& folder)
{
    PipeLimits limits;
    limits.PipeDiskModeHardLimit = kMiB;
    limits.availableMemory = 1ull << 36;
    limits.tempFolder = folder;
    return limits;
}

class TempFolder {
public:
    TempFolder()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "pipe-test-XXXXXX").string();
        char* made = ::mkdtemp(templ.data());
        path_ = made ? made : "";
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    size_t EntryCount() const
    {
        size_t n = 0;
        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(path_))
            ++n;
        return n;
    }

private:
    std::string path_;
};

// Polls a condition until it holds or the deadline passes.
template <class Condition>
bool Eventually(Condition condition)
{
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits for the future within the deadline; on a miss the pipes are aborted so that the thread ends
// and the test fails instead of hanging.
template <class T>
bool FinishesInTime(std::future<T>& future, std::initializer_list<Pipe*> pipes)
{
    if (future.wait_for(kDeadline) == std::future_status::ready)
        return true;
    for (Pipe* pipe : pipes)
        pipe->Abort();
    future.wait();
    return false;
}

}  // namespace pipetest
