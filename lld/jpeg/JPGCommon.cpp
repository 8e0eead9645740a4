// Allocation with retries for moments of memory pressure, and channel-sequence byte positions.
#include "lld/jpeg/JPGCommon.h"

#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/Public.h"
#include "platform/clock/Clock.h"

namespace {

// The scan engine's pipes may hold most of the memory for a moment; small blocks wait longer in
// shorter steps than large ones.
constexpr uint32_t kLargeBlock = 4121440;
constexpr int kSmallTries = 50;
constexpr uint32_t kSmallWaitMs = 50;
constexpr int kLargeTries = 10;
constexpr uint32_t kLargeWaitMs = 200;

template <void* (*Allocate)(uint32_t)>
void* AllocateWithRetry(uint32_t size)
{
    const bool large = size >= kLargeBlock;
    const int tries = large ? kLargeTries : kSmallTries;
    const uint32_t waitMs = large ? kLargeWaitMs : kSmallWaitMs;
    for (int i = 0; i < tries; ++i) {
        if (void* p = Allocate(size)) {
            return p;
        }
        JPG_LOG(1, "[%s:%d] %s Sleep waiting for memory allocation, MemorySize = %u.\n", size);
        platform::clock::SleepMs(waitMs);
    }
    return Allocate(size);
}

struct Positions {
    int32_t r, g, b, fourth;
};

constexpr Positions kSequences[] = {
    {0, 1, 2, 0},  // 0 RGB (the encoder takes 3-byte pixels of this code as untransformed RGB)
    {0, 1, 2, 0},  // 1 RGB
    {0, 1, 2, 3},  // 2 RGBA
    {2, 1, 0, 0},  // 3 BGR
    {2, 1, 0, 3},  // 4 BGRA
    {1, 2, 3, 0},  // 5 ARGB
};

}  // namespace

void* jpgAllocateRetry(uint32_t size) { return AllocateWithRetry<AllocateGlobalMemory>(size); }

void* jpgAllocateRetryExt(uint32_t size) { return AllocateWithRetry<AllocateMemory>(size); }

int32_t jpgGetRGBChannelSequence(int32_t* pPositions, int32_t nComponents, int32_t nChannelSeq)
{
    JPG_LOG(6, "[%s:%d] %s In: nComponents=%d, nChannelSeq=%d\n", nComponents, nChannelSeq);
    const bool componentsOk = nComponents == 1 || nComponents == 3 || nComponents == 4;
    if (!pPositions || !componentsOk || nChannelSeq < 0 || nChannelSeq > 5) {
        JPG_LOG(1, "[%s:%d] %s Error!! Wrong parameters.\n");
        return JPGMsg_BadArgument;
    }
    if (nComponents == 1) {
        pPositions[0] = pPositions[1] = pPositions[2] = pPositions[3] = 0;
        return JPGMsg_Ok;
    }
    const Positions& s = kSequences[nChannelSeq];
    pPositions[0] = s.r;
    pPositions[1] = s.g;
    pPositions[2] = s.b;
    pPositions[3] = s.fourth;
    return JPGMsg_Ok;
}
