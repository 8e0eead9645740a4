// Image ids and codec contexts of the own baseline codec, the entropy-data chunk list, the growable
// byte buffer and the LWJPG operations that encode and decode strip by strip.
#include "lld/jpeg/JPGJpegLib.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGDecoder.h"
#include "lld/jpeg/JPGEncoder.h"
#include "lld/jpeg/Public.h"

namespace {

// How often jpgAssignImageId rescans the id table before it gives up; there is no wait between two
// scans.
constexpr int kAssignPasses = 1000;
constexpr uint32_t kEncoderChunk = 2 * 1024 * 1024;
// Smallest step by which EnsureChunkRoom enlarges a chunk, so that a large page is not copied
// again for each MCU row.
constexpr uint32_t kChunkGrowth = 1024 * 1024;
// Chunk positions are 32-bit signed.
constexpr uint64_t kMaxChunkCapacity = 0x7FFF0000;

// The engine's JPEG threads take and release ids at the same time; each uses its own ids.
std::mutex g_idMutex;
// Slot 0 exists but is not handed out: the search for a free id starts at 1, and an id variable
// holding 0 means that no id is held.
bool g_inUse[kJPGMaxImageId + 1];                       // guarded by g_idMutex
// The table owns these contexts. An id can be in use while its entry is null, for example between
// jpgAssignImageId and the moment NewContext stores the context.
JPGImageContext* g_contexts[kJPGMaxImageId + 1];        // guarded by g_idMutex

// Leaves the freed pointers in the context, so the caller has to overwrite them; jpgClearContext
// does this with its memset.
void FreeTables(JPGImageContext* ctx)
{
    for (int i = 0; i < 4; ++i) {
        FreeGlobalMemory(ctx->pQuant[i]);
        FreeGlobalMemory(ctx->pDCHuff[i]);
        FreeGlobalMemory(ctx->pACHuff[i]);
    }
}

// Detaches the context under the lock and frees it afterwards, so other threads do not wait for
// the frees and cannot fetch a context that is being torn down. The index is not checked here;
// callers pass 0 to kJPGMaxImageId.
void ResetSlot(int32_t id)
{
    JPGImageContext* ctx;
    {
        std::lock_guard lock(g_idMutex);
        ctx = g_contexts[id];
        g_contexts[id] = nullptr;
        g_inUse[id] = false;
    }
    if (ctx) {
        jpgClearContext(ctx);
        FreeGlobalMemory(ctx);
    }
}

// No constructor runs, so T has to be a plain structure for which all-zero bytes are a valid
// starting state. Returns null when the memory cannot be had.
template <typename T>
T* AllocateZeroed()
{
    auto* p = static_cast<T*>(jpgAllocateRetry(sizeof(T)));
    if (p) {
        std::memset(p, 0, sizeof(T));
    }
    return p;
}

// Takes a fresh id for the caller and puts a cleared context into its slot.
int32_t NewContext(int32_t* pnJPGImageId, JPGImageContext** ppContext)
{
    // This releases the id the variable held before, together with its context.
    int32_t msg = jpgAssignImageId(pnJPGImageId);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    auto* ctx = AllocateZeroed<JPGImageContext>();
    if (!ctx) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", *pnJPGImageId, JPGMsg_NoMemory,
                static_cast<int32_t>(sizeof(JPGImageContext)));
        // The id stays taken here. Both callers pass the message to Fail, which releases it.
        return JPGMsg_NoMemory;
    }
    // Sets the defaults that are not zero (MCU size, table selectors) before other code can look
    // the context up through the table.
    jpgClearContext(ctx);
    {
        std::lock_guard lock(g_idMutex);
        g_contexts[*pnJPGImageId] = ctx;
    }
    *ppContext = ctx;
    return JPGMsg_Ok;
}

// Common failure exit: releases the id with its context, zeroes the caller's id and returns msg
// unchanged. Any context pointer the caller still holds is dangling afterwards.
int32_t Fail(int32_t* pnJPGImageId, int32_t msg)
{
    JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", pnJPGImageId ? *pnJPGImageId : 0, msg);
    if (pnJPGImageId) {
        LWJPGResetJpeg(pnJPGImageId);
    }
    return msg;
}

// Sequences 2, 4 and 5 put a colour at byte 3, which a 3-byte pixel does not have.
bool NeedsFourthByte(uint32_t seq) { return seq == 2 || seq == 4 || seq == 5; }

// The strip rules shared by both directions.
bool StripAccepted(int32_t lPosY, int32_t lLinesNum, int32_t height)
{
    // With height 100, position 96 with 4 lines passes because it reaches the end, 96 with 16
    // lines passes too and is clipped by the callers, and 0 with 20 lines is refused. Zero lines
    // are accepted at a valid position.
    if (lPosY < 0 || lPosY >= height || lLinesNum < 0 || lLinesNum > height) {
        return false;
    }
    // The encoder's MCU heights, 8 and 16, both divide 16, so a strip border does not cut through
    // an MCU row. The sum is 64-bit so that it cannot overflow.
    return lLinesNum % 16 == 0 || int64_t{lPosY} + lLinesNum >= height;
}

// Grows the chunk so that the writer has at least ulNeeded bytes in front of it.
int32_t EnsureChunkRoom(EcsNode* chunk, JPGBitWriter* writer, uint64_t ulNeeded)
{
    // Counts the bytes in front of the write position; the byte at pOut itself is not included.
    const uint64_t used = static_cast<uint64_t>(writer->pOut - chunk->pData);
    if (chunk->ulSize - used >= ulNeeded) {
        return JPGMsg_Ok;
    }
    // A 2 MiB chunk that lacks room for 40000 bytes grows to 3 MiB; a need above 1 MiB is added in
    // full.
    uint64_t capacity = chunk->ulSize + (ulNeeded > kChunkGrowth ? ulNeeded : kChunkGrowth);
    if (capacity > kMaxChunkCapacity) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
        return JPGMsg_NoMemory;
    }
    auto* grown = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity + kJPGChunkSpare)));
    if (!grown) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
        return JPGMsg_NoMemory;
    }
    // One byte more than used is copied, so that a partly filled byte at the write position
    // survives the move. The rest of the new buffer is zeroed.
    std::memcpy(grown, chunk->pData, used + 1);
    std::memset(grown + used + 1, 0, capacity + kJPGChunkSpare - used - 1);
    FreeGlobalMemory(chunk->pData);
    chunk->pData = grown;
    chunk->ulSize = static_cast<uint32_t>(capacity);
    // The writer still points into the old buffer, which has just been freed, so it has to be
    // moved to the same offset in the new one.
    writer->pOut = grown + used;
    return JPGMsg_Ok;
}

}  // namespace

// Frees what the context owns and puts it back to its starting state; the structure itself stays
// allocated and is the caller's to free. The memory must be zeroed or in use already, because its
// pointers are freed before they are reset.
void jpgClearContext(JPGImageContext* pContext)
{
    if (!pContext) {
        return;
    }
    FreeGlobalMemory(pContext->pJFIF);
    jpgFreeEcsList(pContext->pFirstChunk);
    FreeTables(pContext);
    FreeGlobalMemory(pContext->pZeroPosition);
    jpgFreeDecodeState(pContext->pDecode);
    std::memset(pContext, 0, sizeof(*pContext));
    // An MCU of one unsampled component is 8 x 8. Values other than zero also keep the divisions
    // by the MCU size valid before a frame is known.
    pContext->lMCUWidth = 8;
    pContext->lMCUHeight = 8;
    // 255 lies outside the table slots 0 to 3, so a component without an assigned table cannot be
    // mistaken for one that uses slot 0.
    std::memset(pContext->byQuantSel, 255, sizeof(pContext->byQuantSel));
    std::memset(pContext->byDCSel, 255, sizeof(pContext->byDCSel));
    std::memset(pContext->byACSel, 255, sizeof(pContext->byACSel));
}

int32_t jpgAssignImageId(int32_t* pnJPGImageId)
{
    if (!pnJPGImageId) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    // The incoming value is acted on: a valid id is released and -1 releases the whole table. The
    // variable therefore has to hold 0 or an id of the caller's own, not an uninitialised value.
    LWJPGResetJpeg(pnJPGImageId);
    for (int pass = 0; pass < kAssignPasses; ++pass) {
        JPGImageContext* leftover = nullptr;
        int32_t id = 0;
        {
            // The search and the marking happen under one lock, otherwise two threads could pick
            // the same free id. The lowest free id wins.
            std::lock_guard lock(g_idMutex);
            for (int32_t i = 1; i <= kJPGMaxImageId; ++i) {
                if (!g_inUse[i]) {
                    g_inUse[i] = true;
                    leftover = g_contexts[i];
                    g_contexts[i] = nullptr;
                    id = i;
                    break;
                }
            }
        }
        if (id) {
            // A context found in a free slot belongs to nobody. It was taken out of the table
            // under the lock and can be freed here without it.
            if (leftover) {
                jpgClearContext(leftover);
                FreeGlobalMemory(leftover);
            }
            *pnJPGImageId = id;
            JPG_LOG(7, "[%s:%d] %s Out: nJPGImageId=%d\n", id);
            return JPGMsg_Ok;
        }
    }
    // Reached when each pass found the table full. The caller's id is 0 by now because of the
    // reset above.
    JPG_LOG(1, "[%s:%d] %s Error!!Busy...MSGOut: %d\n", JPGMsg_NoFreeId);
    return JPGMsg_NoFreeId;
}

// Releases one id, or with -1 the whole table, including ids other threads are working with, so -1
// needs the codec to be idle. A value outside the table is just set to 0. Returns JPGMsg_Ok in
// each case, which lets error paths call it freely.
int32_t LWJPGResetJpeg(int32_t* pnJPGImageId)
{
    if (!pnJPGImageId) {
        JPG_LOG(1, "[%s:%d] %s Message: null image Id pointer.\n");
        return JPGMsg_Ok;
    }
    const int32_t id = *pnJPGImageId;
    if (id == -1) {
        for (int32_t i = 0; i <= kJPGMaxImageId; ++i) {
            ResetSlot(i);
        }
    } else if (id >= 0 && id <= kJPGMaxImageId) {
        ResetSlot(id);
    }
    *pnJPGImageId = 0;
    return JPGMsg_Ok;
}

// The lock covers the lookup only. The pointer stays valid until the id is reset, so one id must
// not be used and reset by two threads at once.
JPGImageContext* jpgGetContext(int32_t nJPGImageId)
{
    if (nJPGImageId < 1 || nJPGImageId > kJPGMaxImageId) {
        return nullptr;
    }
    std::lock_guard lock(g_idMutex);
    return g_inUse[nJPGImageId] ? g_contexts[nJPGImageId] : nullptr;
}

// Creates an unlinked node; the caller hangs it into its list. The counter goes up only after both
// allocations have succeeded, so it matches the nodes handed out.
EcsNode* jpgNewEcsNode(int32_t* plCounter, uint32_t ulCapacity)
{
    if (!plCounter || *plCounter < 0 || ulCapacity > kMaxChunkCapacity) {
        return nullptr;
    }
    auto* node = AllocateZeroed<EcsNode>();
    if (!node) {
        return nullptr;
    }
    node->pData = static_cast<uint8_t*>(jpgAllocateRetry(ulCapacity + kJPGChunkSpare));
    if (!node->pData) {
        FreeGlobalMemory(node);
        return nullptr;
    }
    std::memset(node->pData, 0, ulCapacity + kJPGChunkSpare);
    // The spare bytes behind the capacity are allocated and zeroed but not counted in ulSize.
    node->ulSize = ulCapacity;
    ++*plCounter;
    return node;
}

// Frees nodes and data, but not the caller's references: the head pointer, the current chunk and
// the counter have to be reset by whoever owns them.
void jpgFreeEcsList(EcsNode* pFirst)
{
    while (pFirst) {
        EcsNode* next = pFirst->pNext;
        FreeGlobalMemory(pFirst->pData);
        FreeGlobalMemory(pFirst);
        pFirst = next;
    }
}

// Returns the same buffer, a larger copy (the old one is then freed) or a first buffer, so the
// caller must go on with the returned pointer. On null the old buffer is untouched and still the
// caller's.
uint8_t* jpgGrowBuffer(uint32_t ulFirstSize, uint8_t* pBuffer, uint32_t ulFilled, uint32_t* pulCapacity,
                       uint32_t ulNeeded)
{
    if (!pulCapacity) {
        return nullptr;
    }
    // The comparison is strict, which keeps one byte free. With capacity 100 and 90 filled, a need
    // of 9 fits, while a need of 10 makes the buffer grow to 110.
    if (pBuffer && *pulCapacity >= ulFilled && *pulCapacity - ulFilled > ulNeeded) {
        return pBuffer;
    }
    if (pBuffer && *pulCapacity) {
        const uint64_t capacity = uint64_t{*pulCapacity} + ulNeeded;
        if (capacity + 4 > 0xFFFFFFFFu || ulFilled > *pulCapacity) {
            return nullptr;
        }
        auto* grown = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity + 4)));
        if (!grown) {
            return nullptr;
        }
        // Copies the byte after the filled part too. With a completely filled buffer this is the
        // first of the 4 extra bytes that are allocated beyond the reported capacity.
        std::memcpy(grown, pBuffer, uint64_t{ulFilled} + 1);
        std::memset(grown + ulFilled + 1, 0, capacity + 4 - ulFilled - 1);
        FreeGlobalMemory(pBuffer);
        *pulCapacity = static_cast<uint32_t>(capacity);
        return grown;
    }
    // A first size below the needed room would hand out a buffer that is already too small.
    const uint64_t capacity = ulFirstSize > uint64_t{ulNeeded} ? ulFirstSize : uint64_t{ulNeeded} + 1;
    // Sizes are handed out as 32-bit values, so the capacity and its 4 extra bytes must fit in
    // that range.
    if (capacity + 4 > 0xFFFFFFFFu) {
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity + 4)));
    if (!buffer) {
        return nullptr;
    }
    std::memset(buffer, 0, capacity + 4);
    *pulCapacity = static_cast<uint32_t>(capacity);
    return buffer;
}

// Fills a work area of whole MCUs by repeating the last pixel to the right and the last line
// downwards, so the edge blocks get no artificial step. Needs at least one pixel per line and one
// available line, and a target that does not overlap the source.
void jpgPadStripLines(int32_t lBitsPerSample, const uint8_t* pSrc, uint8_t* pDst, int32_t lBytesPerPixel,
                      int32_t lWidth, int32_t lLinesAvailable, int32_t lSrcStride, int32_t lPaddedWidth,
                      int32_t lLinesWanted, int32_t lDstStride)
{
    const size_t lineBytes = (static_cast<size_t>(lBitsPerSample) * lBytesPerPixel * lWidth + 7) / 8;
    for (int32_t y = 0; y < lLinesAvailable; ++y) {
        const uint8_t* src = pSrc + static_cast<ptrdiff_t>(y) * lSrcStride;
        uint8_t* dst = pDst + static_cast<ptrdiff_t>(y) * lDstStride;
        std::memcpy(dst, src, lineBytes);
        const uint8_t* lastPixel = dst + static_cast<ptrdiff_t>(lWidth - 1) * lBytesPerPixel;
        // With a width of 21 padded to 32, columns 21 to 31 repeat pixel 20.
        for (int32_t x = lWidth; x < lPaddedWidth; ++x) {
            std::memcpy(dst + static_cast<ptrdiff_t>(x) * lBytesPerPixel, lastPixel, static_cast<size_t>(lBytesPerPixel));
        }
    }
    // Taken from the target, not the source, so that the repeated lines include the padding on the
    // right.
    const uint8_t* lastLine = pDst + static_cast<ptrdiff_t>(lLinesAvailable - 1) * lDstStride;
    for (int32_t y = lLinesAvailable; y < lLinesWanted; ++y) {
        std::memcpy(pDst + static_cast<ptrdiff_t>(y) * lDstStride, lastLine,
                    static_cast<size_t>(lPaddedWidth) * lBytesPerPixel);
    }
}

// Sets up an encoder context without touching pixels. The strips then go through LWJPGWriteStrip,
// and LWJPGReadJFIF fetches the result and releases the id.
int32_t LWJPGJpegEncoder(int32_t* pnJPGImageId, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                         int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth, int32_t lHeight,
                         int32_t lXResolution, int32_t lYResolution)
{
    JPG_LOG(3, "[%s:%d] %s In: lJpgSampling=%d, lQuality=%d, lBitsPerPixel=%d, lWidth=%d, lHeight=%d\n",
            lJpgSampling, lQuality, lBitsPerPixel, lWidth, lHeight);
    // The arguments are checked before the id is touched, so a refused call leaves the caller's
    // previous id and its context alive.
    int32_t msg = JPGMsg_Ok;
    if (!pnJPGImageId) {
        msg = JPGMsg_BadArgument;
    } else if (lJpgSampling != 0 && lJpgSampling != 16 && lJpgSampling != 32 && lJpgSampling != 48) {
        msg = JPGMsg_BadArgument;
    } else if (static_cast<uint32_t>(lQuality) > 100) {
        // The unsigned cast in the test also catches negative qualities.
        msg = JPGMsg_BadArgument;
    } else if ((lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) ||
               static_cast<uint32_t>(lChannelSeq) > 5 || lWidth > 65535 || lHeight > 65535 ||
               (lBitsPerPixel == 24 && NeedsFourthByte(lChannelSeq))) {
        msg = JPGMsg_Unsupported;
    } else if (lWidth < 1 || lHeight < 0) {
        msg = JPGMsg_BadArgument;
    }
    if (msg != JPGMsg_Ok) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", msg);
        return msg;
    }

    LWJPGResetJpeg(pnJPGImageId);
    JPGImageContext* ctx = nullptr;
    msg = NewContext(pnJPGImageId, &ctx);
    if (msg != JPGMsg_Ok) {
        return Fail(pnJPGImageId, msg);
    }
    ctx->lRole = JPG_ROLE_ENCODER;
    ctx->lCompactMode = lCompactMode ? 1 : 0;
    ctx->lBytesPerPixel = lBitsPerPixel / 8;
    ctx->lChannelSeq = lChannelSeq;
    ctx->lComponents = lBitsPerPixel == 8 ? 1 : 3;
    ctx->lPrecision = 8;
    ctx->lWidth = lWidth;
    // Height 0 is taken as 65535, and the strips are then measured against that height: the JFIF
    // is written only when they reach it.
    ctx->lHeight = lHeight == 0 ? 65535 : lHeight;
    ctx->ulXResolution = static_cast<uint32_t>(lXResolution);
    ctx->ulYResolution = static_cast<uint32_t>(lYResolution);
    // Three bytes per pixel in sequence 0 make EncodeStrip take jpgBuildColorMCU instead of the
    // SIMD path; 4-byte pixels in sequence 0 do not set this.
    ctx->lUntransformed = ctx->lBytesPerPixel == 3 && lChannelSeq == 0;
    ctx->ulFrameMarker = 192;

    // Gray needs one table set. In colour, component 0 uses set 0 and the other two components
    // share set 1.
    const int tableSets = ctx->lComponents == 1 ? 1 : 2;
    for (int c = 0; c < ctx->lComponents; ++c) {
        ctx->byHFactor[c] = 1;
        ctx->byVFactor[c] = 1;
        ctx->byQuantSel[c] = c ? 1 : 0;
        ctx->byDCSel[c] = c ? 1 : 0;
        ctx->byACSel[c] = c ? 1 : 0;
    }
    // The own sampling code: bit 0x20 doubles the luminance horizontally, bit 0x10 vertically.
    if (ctx->lComponents == 3) {
        ctx->byHFactor[0] = (lJpgSampling & 0x20) ? 2 : 1;
        ctx->byVFactor[0] = (lJpgSampling & 0x10) ? 2 : 1;
    }
    // Sampling code 0 gives an MCU of 8 x 8, 16 gives 8 x 16, 32 gives 16 x 8 and 48 gives 16 x
    // 16.
    ctx->lMCUWidth = 8 * ctx->byHFactor[0];
    ctx->lMCUHeight = 8 * ctx->byVFactor[0];
    // Ratio of the luminance factor to the component's own: with sampling code 48 the first
    // component gets steps of 1, the other two get steps of 2 in both directions.
    for (int c = 0; c < ctx->lComponents; ++c) {
        ctx->byHStep[c] = static_cast<uint8_t>(ctx->byHFactor[0] / ctx->byHFactor[c]);
        ctx->byVStep[c] = static_cast<uint8_t>(ctx->byVFactor[0] / ctx->byVFactor[c]);
    }
    for (int t = 0; t < tableSets; ++t) {
        ctx->pQuant[t] = AllocateZeroed<JPGQuantTable>();
        ctx->pDCHuff[t] = AllocateZeroed<JPGHuffTable>();
        ctx->pACHuff[t] = AllocateZeroed<JPGHuffTable>();
        if (!ctx->pQuant[t] || !ctx->pDCHuff[t] || !ctx->pACHuff[t]) {
            JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", *pnJPGImageId, JPGMsg_NoMemory,
                    static_cast<int32_t>(sizeof(JPGHuffTable)));
            return Fail(pnJPGImageId, JPGMsg_NoMemory);
        }
    }
    // For a gray image the second entries are null.
    JPGQuantTable* quant[2] = {ctx->pQuant[0], ctx->pQuant[1]};
    JPGHuffTable* dc[2] = {ctx->pDCHuff[0], ctx->pDCHuff[1]};
    JPGHuffTable* ac[2] = {ctx->pACHuff[0], ctx->pACHuff[1]};
    msg = jpgInitBaselineDCTQuantTb(quant, lQuality);
    if (msg == JPGMsg_Ok) {
        msg = jpgInitBaselineDCTHuffmanTb(dc, ac);
    }
    // Works on the tables filled by the two calls above, so it has to follow them; the first
    // failure ends the loop.
    for (int t = 0; t < tableSets && msg == JPGMsg_Ok; ++t) {
        msg = jpgBuildQuantTb(11, 1, ctx->pQuant[t]);
        jpgBuildHuffTb(ctx->pDCHuff[t]);
        jpgBuildHuffTb(ctx->pACHuff[t]);
    }
    if (msg != JPGMsg_Ok) {
        return Fail(pnJPGImageId, msg);
    }
    ctx->pFirstChunk = jpgNewEcsNode(&ctx->lChunkCount, kEncoderChunk);
    if (!ctx->pFirstChunk) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate ECS\n", *pnJPGImageId, JPGMsg_NoMemory);
        return Fail(pnJPGImageId, JPGMsg_NoMemory);
    }
    ctx->pCurrentChunk = ctx->pFirstChunk;
    JPG_LOG(3, "[%s:%d] %s Out: nJPGImageId=%d\n", *pnJPGImageId);
    return JPGMsg_Ok;
}

int32_t LWJPGWriteImage(int32_t* pnJPGImageId, uint32_t* pulJFIFSize, const uint8_t* pBuffer, int32_t lBytesPerLine)
{
    const JPGImageContext* ctx = pnJPGImageId ? jpgGetContext(*pnJPGImageId) : nullptr;
    // Without a context the height is passed as 0, and LWJPGWriteStrip reports the missing context
    // itself.
    return LWJPGWriteStrip(pnJPGImageId, pBuffer, 0, ctx ? ctx->lHeight : 0, lBytesPerLine, pulJFIFSize);
}

namespace {

// Appends the MCU rows from lPosY up to lStripEnd to the first chunk. The writer picks up where
// the previous strip stopped, so the strips form one continuous bit stream. lPosY has to be a
// multiple of the MCU height, which LWJPGWriteStrip ensures.
int32_t EncodeStrip(JPGImageContext* ctx, const uint8_t* pBuffer, int32_t lPosY, int32_t lStripEnd,
                    int32_t lBytesPerLine, const int32_t* positions)
{
    EcsNode* chunk = ctx->pFirstChunk;
    const int32_t mw = ctx->lMCUWidth, mh = ctx->lMCUHeight;
    const int32_t mcusPerRow = (ctx->lWidth + mw - 1) / mw;
    const int32_t paddedWidth = mcusPerRow * mw;
    const int32_t bpp = ctx->lBytesPerPixel;
    int32_t blocksPerMCU = 0;
    // Sampling code 48 gives 4 + 1 + 1 = 6 blocks per MCU; a width of 100 then has 7 MCUs, so one
    // row counts 42 blocks in the worst case below.
    for (int c = 0; c < ctx->lComponents; ++c) {
        blocksPerMCU += ctx->byHFactor[c] * ctx->byVFactor[c];
    }
    const uint64_t rowWorstCase = uint64_t{kJPGMaxBlockBytes} * blocksPerMCU * mcusPerRow + 16;
    const int32_t* tables = ctx->lComponents == 3 ? jpgBuildYCbCrTables() : nullptr;

    uint8_t* work = nullptr;
    const int32_t workStride = paddedWidth * bpp;
    // Allocated on first use and kept for the rest of the strip, since a page whose width is a
    // multiple of the MCU width may need it for its last row only.
    auto workBuffer = [&]() -> uint8_t* {
        if (!work) {
            const uint32_t size = static_cast<uint32_t>(workStride) * static_cast<uint32_t>(mh);
            work = static_cast<uint8_t*>(jpgAllocateRetry(size));
            if (!work) {
                JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", 0, JPGMsg_NoMemory,
                        static_cast<int32_t>(size));
            }
        }
        return work;
    };

    JPGBlockArea area;
    JPGBitWriter writer;
    jpgBeginBits(&writer, chunk);
    int32_t msg = JPGMsg_Ok;
    const int32_t firstRow = lPosY / mh;
    for (int32_t row = firstRow; row * mh < lStripEnd; ++row) {
        const int32_t top = row * mh;
        const int32_t available = (lStripEnd < ctx->lHeight ? lStripEnd : ctx->lHeight) - top;
        // Room for the worst case of a whole row is reserved up front, because the MCU loop below
        // does not check for space. The call may move the chunk's data, so it must not be placed
        // between cached pointers and their use.
        msg = EnsureChunkRoom(chunk, &writer, rowWorstCase);
        if (msg != JPGMsg_Ok) {
            break;
        }
        // The caller's buffer begins at line lPosY, not at the top of the page.
        const uint8_t* lines = pBuffer + static_cast<ptrdiff_t>(top - lPosY) * lBytesPerLine;
        int32_t stride = lBytesPerLine;
        // Rows made of whole MCUs are read straight from the caller's buffer; only rows with a
        // ragged right or lower edge are copied.
        if (available < mh || ctx->lWidth % mw != 0) {
            uint8_t* padded = workBuffer();
            if (!padded) {
                msg = JPGMsg_NoMemory;
                break;
            }
            jpgPadStripLines(8, lines, padded, bpp, ctx->lWidth, available < mh ? available : mh, lBytesPerLine,
                             paddedWidth, mh, workStride);
            lines = padded;
            stride = workStride;
        }
        JPGMCUSource src{lines, stride, bpp, {positions[0], positions[1], positions[2], positions[3]}};
        for (int32_t col = 0; col < mcusPerRow; ++col) {
            src.pPixels = lines + static_cast<ptrdiff_t>(col) * mw * bpp;
            // The SIMD path takes colour that is to be converted, the table path takes
            // untransformed colour, and gray, for which tables is null, takes the last one.
            if (ctx->lComponents == 3 && !ctx->lUntransformed) {
                jpgBuildColorMCUSIMD(src, *ctx, &area);
            } else if (tables) {
                jpgBuildColorMCU(src, *ctx, tables, &area);
            } else {
                jpgBuildGrayMCU(src, *ctx, &area);
            }
            jpgEncodeMCU(&area, &writer, chunk, *ctx);
        }
    }
    // Runs after a failure as well. LWJPGWriteStrip later reads the length of the data from the
    // chunk's lBytePos and lBitPos.
    jpgEndBits(&writer, chunk);
    FreeGlobalMemory(work);
    return msg;
}

}  // namespace

// Strips have to come from top to bottom without gaps. The one that reaches the last line also
// builds the JFIF and reports its size; earlier ones leave the size at 0. Any failure past the
// null check on the id pointer releases the id, so the page has to be started again with
// LWJPGJpegEncoder.
int32_t LWJPGWriteStrip(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                        int32_t lBytesPerLine, uint32_t* pulJFIFSize)
{
    JPG_LOG(3, "[%s:%d] %s In: lPosY=%d, lLinesNum=%d, lBytesPerLine=%d\n", lPosY, lLinesNum, lBytesPerLine);
    if (!pnJPGImageId) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    JPGImageContext* ctx = jpgGetContext(*pnJPGImageId);
    int32_t msg = JPGMsg_Ok;
    int32_t positions[4] = {};
    if (!ctx || ctx->lRole != JPG_ROLE_ENCODER) {
        msg = JPGMsg_NoContext;
    } else if (ctx->lWidth < 1 || ctx->lWidth > 65535 || ctx->lHeight < 1 || ctx->lHeight > 65535) {
        msg = JPGMsg_Unsupported;
    } else if (!pBuffer || !StripAccepted(lPosY, lLinesNum, ctx->lHeight) || !pulJFIFSize) {
        msg = JPGMsg_BadArgument;
    }
    if (msg == JPGMsg_Ok) {
        if (lPosY == 0) {
            *pulJFIFSize = 0;
            ctx->lRestartInterval = 0;
        }
        msg = jpgGetRGBChannelSequence(positions, ctx->lBytesPerPixel, ctx->lChannelSeq);
    }
    // The chunk is gone once the page is complete, so a further strip is refused here although the
    // context still exists.
    if (msg == JPGMsg_Ok && !ctx->pFirstChunk) {
        msg = JPGMsg_NoContext;
    }
    if (msg == JPGMsg_Ok) {
        const int64_t mcusPerRow = (ctx->lWidth + ctx->lMCUWidth - 1) / ctx->lMCUWidth;
        const int64_t nextLine = ctx->pFirstChunk->lMCUCount / mcusPerRow * ctx->lMCUHeight;
        // Strips continue each other: a strip elsewhere would read lines the caller did not give.
        if (int64_t{lBytesPerLine} < int64_t{ctx->lWidth} * ctx->lBytesPerPixel || lPosY != nextLine) {
            msg = JPGMsg_BadArgument;
        }
    }
    if (msg == JPGMsg_Ok) {
        const int32_t stripEnd = static_cast<int32_t>(
            int64_t{lPosY} + lLinesNum < ctx->lHeight ? int64_t{lPosY} + lLinesNum : ctx->lHeight);
        msg = EncodeStrip(ctx, pBuffer, lPosY, stripEnd, lBytesPerLine, positions);
    }
    if (msg == JPGMsg_Ok && int64_t{lPosY} + lLinesNum >= ctx->lHeight) {
        EcsNode* chunk = ctx->pFirstChunk;
        // From here on ulSize means the length of the data, no longer the capacity. A started byte
        // counts in full: lBytePos 500 with lBitPos 3 gives 501. It has to be set before
        // jpgWriteJFIFInfo.
        chunk->ulSize = static_cast<uint32_t>(chunk->lBytePos + (chunk->lBitPos > 0 ? 1 : 0));
        msg = jpgWriteJFIFInfo(ctx);
        if (msg == JPGMsg_Ok) {
            *pulJFIFSize = ctx->ulJFIFSize;
            // The finished JFIF is held by the context for LWJPGReadJFIF, so the entropy data can
            // go now.
            jpgFreeEcsList(ctx->pFirstChunk);
            ctx->pFirstChunk = nullptr;
            ctx->pCurrentChunk = nullptr;
            ctx->lChunkCount = 0;
        }
    }
    // Success codes are positive; values below 1 are failures.
    if (msg < 1) {
        if (pulJFIFSize) {
            *pulJFIFSize = 0;
        }
        return Fail(pnJPGImageId, msg);
    }
    JPG_LOG(3, "[%s:%d] %s Out: MSGOut: %d\n", msg);
    return msg;
}

// Copies the finished JFIF out and releases the id whether or not that worked. There is only one
// attempt: a buffer that is too small loses the encoded page.
int32_t LWJPGReadJFIF(int32_t* pnJPGImageId, uint8_t* pJFIF, uint32_t ulJFIFSize)
{
    JPGImageContext* ctx = pnJPGImageId ? jpgGetContext(*pnJPGImageId) : nullptr;
    int32_t msg = JPGMsg_Ok;
    if (!ctx || ctx->lRole != JPG_ROLE_ENCODER || !ctx->pJFIF || ctx->ulJFIFSize == 0) {
        msg = JPGMsg_NoContext;
    } else if (!pJFIF || ulJFIFSize < ctx->ulJFIFSize) {
        msg = JPGMsg_BadArgument;
    } else {
        std::memcpy(pJFIF, ctx->pJFIF, ctx->ulJFIFSize);
    }
    if (msg != JPGMsg_Ok) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", pnJPGImageId ? *pnJPGImageId : 0, msg);
    }
    LWJPGResetJpeg(pnJPGImageId);
    return msg;
}

// Parses a JFIF either into a fresh id for LWJPGJpegDecoderStrip or, with nDoReadInfoOnly, into a
// temporary context that never enters the id table. In that mode the id pointer may be null and is
// left alone.
int32_t LWJPGWriteJFIF(int32_t* pnJPGImageId, const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t nDoReadInfoOnly,
                       int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plXResolution,
                       int32_t* plYResolution, int32_t* plMCUCount, int32_t* plStripCount,
                       int32_t* plStripMCUCount, int32_t* plMCUWidth, int32_t* plMCUHeight)
{
    JPG_LOG(3, "[%s:%d] %s In: ulJFIFSize=%u, nDoReadInfoOnly=%d\n", ulJFIFSize, nDoReadInfoOnly);
    if ((!pnJPGImageId && !nDoReadInfoOnly) || !pJFIF || ulJFIFSize == 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    JPGImageContext* ctx = nullptr;
    int32_t msg = JPGMsg_Ok;
    if (nDoReadInfoOnly) {
        ctx = AllocateZeroed<JPGImageContext>();
        if (!ctx) {
            JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", 0, JPGMsg_NoMemory,
                    static_cast<int32_t>(sizeof(JPGImageContext)));
            return JPGMsg_NoMemory;
        }
        jpgClearContext(ctx);
    } else {
        LWJPGResetJpeg(pnJPGImageId);
        msg = NewContext(pnJPGImageId, &ctx);
        if (msg != JPGMsg_Ok) {
            return Fail(pnJPGImageId, msg);
        }
    }
    ctx->lRole = JPG_ROLE_DECODER;
    msg = jpgReadJFIFInfo(ctx, pJFIF, ulJFIFSize, nDoReadInfoOnly);

    auto put = [](int32_t* p, int64_t v) {
        if (p) {
            *p = static_cast<int32_t>(v);
        }
    };
    // The outputs are written even if parsing failed and then hold whatever had been read by that
    // point, so callers must look at the return value first. This has to happen before the context
    // is released below.
    put(plBitsPerPixel, int64_t{ctx->lPrecision} * ctx->lComponents);
    put(plWidth, ctx->lWidth);
    put(plHeight, ctx->lHeight);
    put(plXResolution, ctx->ulXResolution);
    put(plYResolution, ctx->ulYResolution);
    // Partial MCUs at the edges count in full: 100 x 50 pixels with MCUs of 16 x 16 give 7 x 4 =
    // 28.
    const int64_t mcus = ctx->lMCUWidth < 1 || ctx->lMCUHeight < 1
                             ? 0
                             : int64_t{(ctx->lWidth + ctx->lMCUWidth - 1) / ctx->lMCUWidth} *
                                   ((ctx->lHeight + ctx->lMCUHeight - 1) / ctx->lMCUHeight);
    put(plMCUCount, mcus);
    put(plStripCount, ctx->lChunkCount);
    put(plStripMCUCount, ctx->lRestartInterval);
    put(plMCUWidth, ctx->lMCUWidth > 0 ? ctx->lMCUWidth : 0);
    put(plMCUHeight, ctx->lMCUHeight > 0 ? ctx->lMCUHeight : 0);

    if (nDoReadInfoOnly) {
        jpgClearContext(ctx);
        FreeGlobalMemory(ctx);
        return msg;
    }
    if (msg != JPGMsg_Ok) {
        return Fail(pnJPGImageId, msg);
    }
    ctx->pCurrentChunk = ctx->pFirstChunk;
    JPG_LOG(3, "[%s:%d] %s Out: nJPGImageId=%d\n", *pnJPGImageId);
    return msg;
}

// Does not check the role, so it answers for encoder ids as well, and it leaves the id alive. Only
// the two resolution pointers may be null.
int32_t LWJPGGetJFIFInfo(int32_t* pnJPGImageId, int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight,
                         int32_t* plXResolution, int32_t* plYResolution)
{
    if (!pnJPGImageId || *pnJPGImageId < 1) {
        return JPGMsg_NoContext;
    }
    if (!plBitsPerPixel || !plWidth || !plHeight) {
        return JPGMsg_BadArgument;
    }
    const JPGImageContext* ctx = jpgGetContext(*pnJPGImageId);
    if (!ctx) {
        return JPGMsg_BadArgument;
    }
    *plBitsPerPixel = ctx->lPrecision * ctx->lComponents;
    *plWidth = ctx->lWidth;
    *plHeight = ctx->lHeight;
    if (plXResolution) {
        *plXResolution = static_cast<int32_t>(ctx->ulXResolution);
    }
    if (plYResolution) {
        *plYResolution = static_cast<int32_t>(ctx->ulYResolution);
    }
    return JPGMsg_Ok;
}

// Decodes one strip into the caller's buffer, which starts at line lPosY. Apart from a null id
// pointer, any failure releases the id, even a mere argument error, and decoding must then begin
// again with LWJPGWriteJFIF.
int32_t LWJPGJpegDecoderStrip(int32_t* pnJPGImageId, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                              uint32_t lImgChannelSeq, int32_t lPosY, int32_t lLinesNum, int32_t lBytesPerLine)
{
    JPG_LOG(3, "[%s:%d] %s In: lImgBitsPerPixel=%d, lPosY=%d, lLinesNum=%d\n", lImgBitsPerPixel, lPosY, lLinesNum);
    if (!pnJPGImageId) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    int32_t msg = JPGMsg_Ok;
    // Assigned inside the condition chain below; the branches after that one rely on it being set,
    // so their order matters.
    JPGImageContext* ctx = nullptr;
    if ((lImgBitsPerPixel != 8 && lImgBitsPerPixel != 24 && lImgBitsPerPixel != 32) || lImgChannelSeq > 5 ||
        (lImgBitsPerPixel == 24 && NeedsFourthByte(lImgChannelSeq))) {
        msg = JPGMsg_BadArgument;
    } else if (!(ctx = jpgGetContext(*pnJPGImageId)) || ctx->lRole != JPG_ROLE_DECODER) {
        msg = JPGMsg_NoContext;
    } else if (!ctx->pFirstChunk || ctx->lChunkCount == 0) {
        msg = JPGMsg_NoContext;
    } else if (!pBuffer || int64_t{lBytesPerLine} < int64_t{ctx->lWidth} * (lImgBitsPerPixel / 8) ||
               !StripAccepted(lPosY, lLinesNum, ctx->lHeight)) {
        msg = JPGMsg_BadArgument;
    }
    bool last = false;
    if (msg == JPGMsg_Ok) {
        // The output format is stored anew with each strip, before jpgDecodeStripLines is given
        // the context.
        ctx->lBytesPerPixel = lImgBitsPerPixel / 8;
        // Sequence 0 with more than one byte per pixel is treated as sequence 1; 8-bit output
        // keeps the value given.
        ctx->lChannelSeq = ctx->lBytesPerPixel > 1 && lImgChannelSeq == 0 ? 1 : static_cast<int32_t>(lImgChannelSeq);
        const int64_t end = int64_t{lPosY} + lLinesNum;
        const int32_t stripEnd = static_cast<int32_t>(end < ctx->lHeight ? end : ctx->lHeight);
        last = stripEnd >= ctx->lHeight;
        msg = jpgDecodeStripLines(ctx, pBuffer, lPosY, stripEnd, lBytesPerLine);
    }
    if (msg < 1) {
        return Fail(pnJPGImageId, msg);
    }
    // The strip that reaches the last line ends the id, so the caller finds 0 in its variable
    // after a complete page.
    if (last) {
        LWJPGResetJpeg(pnJPGImageId);
    }
    JPG_LOG(3, "[%s:%d] %s Out: MSGOut: %d\n", msg);
    return msg;
}
