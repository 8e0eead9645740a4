// Allocation with retries for moments of memory pressure, and channel-sequence byte positions.
#pragma once

#include <cstdint>

// Allocation through AllocateGlobalMemory (jpgAllocateRetry) or AllocateMemory (jpgAllocateRetryExt),
// tried again after waits: below 4,121,440 bytes 50 waits of 50 ms, else 10 of 200 ms; null at the end.
void* jpgAllocateRetry(uint32_t size);
void* jpgAllocateRetryExt(uint32_t size);

// Byte offsets of R, G, B and the fourth byte inside a pixel for a channel-sequence code 0..5:
// 0, 1 RGB; 2 RGBA; 3 BGR; 4 BGRA; 5 ARGB. One component: all 0. Returns JPGMsg_Ok, or
// JPGMsg_BadArgument for a null array, a component count other than 1, 3, 4 or a code outside 0..5.
int32_t jpgGetRGBChannelSequence(int32_t* pPositions, int32_t nComponents, int32_t nChannelSeq);
