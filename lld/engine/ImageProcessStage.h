// The context of one image-process stage: its parameters, private state, input and reserved output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Processor features that stages may select a code path by.
inline constexpr uint32_t kCpuMmx = 0x01;
inline constexpr uint32_t kCpu3DNow = 0x02;
inline constexpr uint32_t kCpuSse = 0x04;
inline constexpr uint32_t kCpuSse2 = 0x08;
inline constexpr uint32_t kCpuSse3 = 0x10;
inline constexpr uint32_t kCpuSsse3 = 0x20;
inline constexpr uint32_t kCpuSse41 = 0x40;
inline constexpr uint32_t kCpuSse42 = 0x80;

// Bounds on what a plan may ask of a stage; a parameter block beyond them fails the stage's init.
inline constexpr uint64_t kStageMaxPixelsPerLine = 1u << 17;
inline constexpr uint64_t kStageMaxLineBytes = 1u << 20;
// Rings, histories and tables that a stage keeps for the whole page.
inline constexpr uint64_t kStageMaxPrivateBytes = 1u << 28;
// One stage output must stay addressable by a 32-bit size with the reservation's slack.
inline constexpr uint64_t kStageOutputSlack = 32;
inline constexpr uint64_t kStageMaxOutputBytes = UINT32_MAX - kStageOutputSlack;

// The status that the sensor and YCC stages set when their tables cannot be allocated.
inline constexpr int32_t kStageInitNoMemory = 123;

// State a stage keeps between calls; the pipeline deletes it after the stage's free function.
struct ImageProcessStagePrivate {
    virtual ~ImageProcessStagePrivate() = default;
};

struct ImageProcessStage {
    const void* pParam = nullptr;
    std::unique_ptr<ImageProcessStagePrivate> pPrivate;
    // Set by the pipeline before each process call: a whole number of lines.
    uint32_t dwInputSize = 0;
    const uint8_t* pInput = nullptr;
    uint64_t dwOutputCapacity = 0;
    uint32_t dwOutputSize = 0;
    // 16-byte aligned inside pOutputAllocation.
    uint8_t* pOutput = nullptr;
    std::unique_ptr<uint8_t[]> pOutputAllocation;
    int32_t lError = 0;
    uint32_t dwCpuFlags = 0;
};

// Makes room for size output bytes (keeping the present buffer when it is big enough). On failure
// the stage error is -2006 (allocation) or -2005 (size beyond a 32-bit output) and false returns.
bool ReserveStageOutput(ImageProcessStage& stage, uint64_t size);

// The stage's private state as the type its init created.
template <class T>
T& StagePrivate(ImageProcessStage& stage)
{
    return static_cast<T&>(*stage.pPrivate);
}

// Installs a new private state of type T, or sets noMemoryError and returns null.
template <class T>
T* CreateStagePrivate(ImageProcessStage& stage, int32_t noMemoryError)
{
    T* created = new (std::nothrow) T();
    if (created == nullptr) {
        stage.lError = noMemoryError;
        return nullptr;
    }
    stage.pPrivate.reset(created);
    return created;
}

// An array for a stage's tables or rings, or null (with noMemoryError set) when it cannot be had.
template <class T>
std::unique_ptr<T[]> AllocateStageArray(ImageProcessStage& stage, uint64_t count, int32_t noMemoryError)
{
    if (count > kStageMaxPrivateBytes / sizeof(T)) {
        stage.lError = noMemoryError;
        return nullptr;
    }
    std::unique_ptr<T[]> array(new (std::nothrow) T[count == 0 ? 1 : count]());
    if (!array) {
        stage.lError = noMemoryError;
    }
    return array;
}
