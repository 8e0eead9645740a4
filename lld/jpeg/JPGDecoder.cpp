// Baseline decoder of the own codec: marker parser, entropy-data chunks, Huffman decoding of MCUs,
// the scalar inverse DCT and the strip output through upsampling and colour conversion.
#include "lld/jpeg/JPGDecoder.h"

#include <cstddef>
#include <cstring>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGDecoderSIMD.h"
#include "lld/jpeg/Public.h"

// Working rows of a decoder context: one MCU row of samples per component, kept between strips.
struct JPGDecodeState {
    // Indexed by quantization slot, not by component: components that select the same slot share
    // one row. PrepareState fills it from lScaled, cut to 16 bits for the 16-bit inverse DCT.
    alignas(16) int16_t wMultiplier[4][64];
    // The one allocation behind all planes. The pPlane pointers point into it, so only this
    // pointer is freed.
    uint8_t* pMemory;
    uint8_t* pPlane[3];
    // Bytes per sample row, padded to whole MCUs, so full 8x8 blocks can be written beyond the
    // picture's right edge.
    int32_t lPlaneStride[3];
    int32_t lMCUsPerRow;
    int32_t lMCURows;
    int32_t lRowsDone;        // MCU rows decoded; the planes hold row lRowsDone - 1
    int32_t lBlocks;          // blocks per MCU
    // The three block tables list the blocks of an MCU in coding order. With luma 2x2 and chroma
    // 1x1 the components are 0,0,0,0,1,2, with X 0,1,0,1,0,0 and Y 0,0,1,1,0,0.
    uint8_t byBlockComp[kJPGMaxBlocksPerMCU];
    uint8_t byBlockX[kJPGMaxBlocksPerMCU];
    uint8_t byBlockY[kJPGMaxBlocksPerMCU];
};

// Moves *pPos two bytes on and checks no bounds; the caller must have made sure that two bytes are
// left. The bytes 01 1A give 282.
uint32_t jpgGetWordBE(const uint8_t* pBytes, uint32_t* pPos)
{
    const uint32_t v = static_cast<uint32_t>(pBytes[*pPos] << 8 | pBytes[*pPos + 1]);
    *pPos += 2;
    return v;
}

uint32_t jpgGetDWordBE(const uint8_t* pBytes, uint32_t* pPos)
{
    // The high word is read in its own statement because both reads move *pPos, and the operands
    // of | have no fixed order of evaluation.
    const uint32_t hi = jpgGetWordBE(pBytes, pPos);
    return hi << 16 | jpgGetWordBE(pBytes, pPos);
}

uint32_t jpgGetWordLE(const uint8_t* pBytes, uint32_t* pPos)
{
    const uint32_t v = static_cast<uint32_t>(pBytes[*pPos] | pBytes[*pPos + 1] << 8);
    *pPos += 2;
    return v;
}

uint32_t jpgGetDWordLE(const uint8_t* pBytes, uint32_t* pPos)
{
    // Read first and on its own, for the same reason as in jpgGetDWordBE: the two reads share
    // *pPos.
    const uint32_t lo = jpgGetWordLE(pBytes, pPos);
    return lo | jpgGetWordLE(pBytes, pPos) << 16;
}

// Returns the code behind the next run of 0xFF bytes and leaves *pPos just behind that code, or
// returns -1 with *pPos at the end. For 12 FF FF D8 from position 0 it returns 0xD8 and sets *pPos
// to 4. A stuffed FF 00 comes back as code 0, which Parse passes over.
int32_t jpgNextMarker(uint32_t* pPos, const uint8_t* pBytes, uint32_t ulSize)
{
    uint32_t pos = *pPos;
    while (pos < ulSize) {
        const void* ff = std::memchr(pBytes + pos, 0xFF, ulSize - pos);
        if (!ff) {
            break;
        }
        pos = static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - pBytes) + 1;
        // A marker may be preceded by any number of 0xFF fill bytes; the code is the first byte
        // that differs.
        while (pos < ulSize && pBytes[pos] == 0xFF) {
            ++pos;
        }
        // A run of 0xFF that reaches the end has no code, so the loop ends and the result is -1.
        if (pos < ulSize) {
            *pPos = pos + 1;
            return pBytes[pos];
        }
    }
    *pPos = ulSize;
    return -1;
}

namespace {

constexpr uint8_t kSOF0 = 0xC0, kSOF2 = 0xC2, kDHT = 0xC4, kRST0 = 0xD0, kRST7 = 0xD7, kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA, kDQT = 0xDB, kDNL = 0xDC, kDRI = 0xDD, kAPP0 = 0xE0, kAPP1 = 0xE1;
constexpr uint8_t kAPP14 = 0xEE;

uint32_t BE16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

template <typename T>
T* AllocateZeroed(int32_t* pMsg)
{
    // The object is raw zeroed memory with no constructor run, so T must be a plain struct for
    // which all zero bytes are a valid start. *pMsg is written only on failure.
    auto* p = static_cast<T*>(jpgAllocateRetry(sizeof(T)));
    if (!p) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                static_cast<int32_t>(sizeof(T)));
        *pMsg = JPGMsg_NoMemory;
        return nullptr;
    }
    std::memset(p, 0, sizeof(T));
    return p;
}

// State of one parse: the entropy data gathers in a scratch buffer and becomes one chunk per
// restart interval, so each chunk is allocated at its own size.
struct Parser {
    // The first three members are set by position in jpgReadJFIFInfo's braces, so their order
    // matters. The parser owns neither the context nor the data.
    JPGImageContext* ctx;
    const uint8_t* data;
    uint32_t size;
    // Next unread byte. It only moves forward and stays at or below size, which the subtractions
    // size - pos depend on.
    uint32_t pos = 0;
    // Info-only mode in which Huffman and quantization segments are skipped and a progressive
    // frame header is accepted, since nothing will be decoded.
    bool ijlInfo = false;
    bool infoOnly = false;
    // Allocated by Scan and reused for each chunk; the destructor releases it on every way out of
    // the parse.
    uint8_t* scratch = nullptr;
    uint32_t fill = 0;
    // Tail of the chunk list, so that a chunk is appended without walking the list. Null until the
    // first chunk exists.
    EcsNode* last = nullptr;
    // Upper bound on the chunk count, worked out in Scan. Without it, a file full of restart
    // markers could force a huge number of small allocations.
    int64_t maxChunks = 0;

    ~Parser() { FreeGlobalMemory(scratch); }

    // Moves the gathered bytes into a list node of exactly that size. An empty buffer makes no
    // node, except when evenIfEmpty is set and the list is still empty: then one node of size 0 is
    // made, which jpgReadJFIFInfo recognises as "no entropy data".
    int32_t CloseChunk(bool evenIfEmpty)
    {
        if (fill == 0 && !(evenIfEmpty && !ctx->pFirstChunk)) {
            return JPGMsg_Ok;
        }
        if (ctx->lChunkCount >= maxChunks) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        // The counter goes in by address; the parser itself only resets it in Scan and compares
        // it.
        EcsNode* node = jpgNewEcsNode(&ctx->lChunkCount, fill);
        if (!node) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
            return JPGMsg_NoMemory;
        }
        std::memcpy(node->pData, scratch, fill);
        node->ulSize = fill;
        // The scratch buffer starts over for the next interval, as the node has its own copy.
        fill = 0;
        if (last) {
            last->pNext = node;
        } else {
            ctx->pFirstChunk = node;
        }
        last = node;
        return JPGMsg_Ok;
    }

    // Appends the bytes from..to-1. There is no bounds check: Scan sizes the buffer for all bytes
    // left in the file, and each source byte is copied at most once because pos never goes back.
    void Copy(uint32_t from, uint32_t to)
    {
        std::memcpy(scratch + fill, data + from, to - from);
        fill += to - from;
    }

    // Copies entropy data without its stuffing from pos on. *pMarker receives EOI or DNL (pos behind
    // its code), or -1 when the data ends first.
    int32_t CopyEntropy(int32_t* pMarker)
    {
        while (true) {
            const void* ff = pos < size ? std::memchr(data + pos, 0xFF, size - pos) : nullptr;
            if (!ff) {
                Copy(pos, size);
                pos = size;
                *pMarker = -1;
                return CloseChunk(true);
            }
            // Position of the first 0xFF of the run; the bytes before it are plain entropy data.
            const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - data);
            uint32_t code = at + 1;
            while (code < size && data[code] == 0xFF) {
                ++code;
            }
            // The data ends inside a run of 0xFF, so the run is dropped and only the bytes before
            // it are kept.
            if (code >= size) {
                Copy(pos, at);
                pos = size;
                *pMarker = -1;
                return CloseChunk(true);
            }
            const uint8_t marker = data[code];
            if (marker == 0x00) {
                // FF 00 stands for a data byte FF: the copy includes the FF, and pos skips the 00.
                // From 12 FF 00 34 the buffer receives 12 FF, and copying goes on at 34.
                Copy(pos, at + 1);
                pos = code + 1;
            } else if (marker >= kRST0 && marker <= kRST7) {
                // The restart marker itself is not stored; it shows up only as the border between
                // two chunks. Two restart markers in a row add no chunk for the gap.
                Copy(pos, at);
                pos = code + 1;
                const int32_t msg = CloseChunk(false);
                if (msg != JPGMsg_Ok) {
                    return msg;
                }
            } else if (marker == kEOI || marker == kDNL) {
                // The marker is left to Parse, which ends on EOI or reads the DNL segment that
                // starts at pos.
                Copy(pos, at);
                pos = code + 1;
                *pMarker = marker;
                return CloseChunk(true);
            } else {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data\n");
                // Some other marker inside the entropy data does not end the scan; its bytes are
                // kept as data and the search goes on behind it.
                Copy(pos, code + 1);
                pos = code + 1;
            }
        }
    }

    // Reads a frame header: precision, height, width, component count, then three bytes per
    // component (id, factors, table). Malformed values give BadHeader, while legal JPEG variants
    // that this codec does not decode give Unsupported.
    int32_t Frame(const uint8_t* seg, uint32_t len, uint8_t marker)
    {
        // A frame header after the scan would change sizes and factors on which the gathered
        // chunks and their limit were based.
        if (ctx->lScanComponents > 0 || len < 6) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        if (seg[0] != 8) {
            return JPGMsg_Unsupported;
        }
        const int32_t components = seg[5];
        if (components != 1 && components != 3) {
            return JPGMsg_Unsupported;
        }
        // Three components need 6 + 9 = 15 bytes. Checked before the loop reads them.
        if (len < 6 + 3u * components) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        ctx->lPrecision = 8;
        // The height may be 0 here, to be supplied later by a DNL segment; jpgReadJFIFInfo rejects
        // it if it is still 0 at the end.
        ctx->lHeight = static_cast<int32_t>(BE16(seg + 1));
        ctx->lWidth = static_cast<int32_t>(BE16(seg + 3));
        ctx->lComponents = components;
        for (int c = 0; c < components; ++c) {
            // Horizontal factor in the high half, vertical in the low half: 0x21 means h = 2, v =
            // 1.
            const uint8_t factors = seg[7 + 3 * c];
            const uint8_t h = factors >> 4, v = factors & 15;
            const uint8_t table = seg[8 + 3 * c];
            if (h == 0 || v == 0 || table > 3) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            // Factors 3 and 4 are legal JPEG but not handled. With the limit of 2, an MCU has at
            // most 3 * 4 = 12 blocks, and each sampling step is exactly 1 or 2.
            if (h > 2 || v > 2) {
                return JPGMsg_Unsupported;
            }
            // A single component is coded one block per MCU whatever factors the frame states.
            ctx->byHFactor[c] = components == 1 ? 1 : h;
            ctx->byVFactor[c] = components == 1 ? 1 : v;
            ctx->byQuantSel[c] = table;
        }
        if (marker == kSOF0) {
            // 192 is 0xC0. Scan accepts entropy data only when this value is set, so it is written
            // after all checks have passed.
            ctx->ulFrameMarker = 192;
            return JPGMsg_Ok;
        }
        // 194 is 0xC2, progressive. It is stored before the refusal below, so the context tells
        // the frame type even when the parse fails.
        ctx->ulFrameMarker = 194;
        if (!ijlInfo) {
            JPG_LOG(1, "[%s:%d] %s Error!! Telmora JPEG only supports baseline Jpeg.\n");
            return JPGMsg_Unsupported;
        }
        return JPGMsg_Ok;
    }

    // One segment may hold several tables, each made of a class/slot byte, 16 counts (codes per
    // length 1..16) and as many symbols as the counts add up to.
    int32_t Huffman(const uint8_t* seg, uint32_t len)
    {
        uint32_t p = 0;
        while (p < len) {
            const uint32_t remaining = len - p;
            const uint8_t classSlot = seg[p];
            const uint8_t slot = classSlot & 15;
            uint32_t sum = 0;
            // The counts are summed only if all 17 leading bytes are there; otherwise the check
            // below fails on the length alone.
            if (remaining >= 17) {
                for (int i = 0; i < 16; ++i) {
                    sum += seg[p + 1 + i];
                }
            }
            // The order of the tests matters: remaining < 17 is ruled out first, so remaining - 17
            // cannot wrap around, and the counts are complete before jpgHuffBitsValid sees them.
            if (remaining < 17 || sum > remaining - 17 || slot > 3 || !jpgHuffBitsValid(seg + p + 1)) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            // A high half other than zero means an AC table: 0x01 is DC slot 1, 0x11 is AC slot 1.
            // The reference lets a new allocation land directly in the context.
            JPGHuffTable*& table = classSlot > 15 ? ctx->pACHuff[slot] : ctx->pDCHuff[slot];
            int32_t msg = JPGMsg_Ok;
            if (!table && !(table = AllocateZeroed<JPGHuffTable>(&msg))) {
                return msg;
            }
            // A slot may be defined again. Its memory is reused, and clearing it keeps nothing of
            // the earlier table, including the lookup data derived from it.
            std::memset(table, 0, sizeof(*table));
            std::memcpy(table->byBits, seg + p + 1, 16);
            std::memcpy(table->byHuffVal, seg + p + 17, sum);
            table->lCount = static_cast<int32_t>(sum);
            // With 12 symbols a table takes 29 bytes, and the next one starts right behind it.
            p += 17 + sum;
        }
        return JPGMsg_Ok;
    }

    int32_t Quant(const uint8_t* seg, uint32_t len)
    {
        // Each table is one slot byte and 64 values, so a length of 130 means two tables. 16-bit
        // tables have another size, so alone they usually fail here already.
        if (len % 65 != 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        for (uint32_t p = 0; p < len; p += 65) {
            // A high half other than zero announces 16-bit values.
            if (seg[p] > 15) {
                return JPGMsg_Unsupported;
            }
            const uint8_t slot = seg[p] & 15;
            if (slot > 3) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            int32_t msg = JPGMsg_Ok;
            if (!ctx->pQuant[slot] && !(ctx->pQuant[slot] = AllocateZeroed<JPGQuantTable>(&msg))) {
                return msg;
            }
            std::memset(ctx->pQuant[slot], 0, sizeof(JPGQuantTable));
            for (int k = 0; k < 64; ++k) {
                // The file lists the values in zigzag order. The same map places the coefficients
                // in jpgDecodingHuff, so value and coefficient match index by index in the inverse
                // DCT.
                ctx->pQuant[slot]->byQuant[jpgZigZagOrder[k]] = seg[p + 1 + k];
            }
        }
        return JPGMsg_Ok;
    }

    // Resolutions from an Exif APP1; entries that point outside the segment are passed over.
    int32_t Exif(const uint8_t* seg, uint32_t len)
    {
        if (len < 6 || std::memcmp(seg, "Exif", 4) != 0 || seg[4] != 0 || (seg[5] != 0 && seg[5] != 0xFF)) {
            // XMP and other APP1 segments are common and carry nothing the codec needs.
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_Ok;
        }
        // Offsets inside the Exif data count from this TIFF header, not from the segment start.
        const uint8_t* tiff = seg + 6;
        const uint32_t n = len - 6;
        // The TIFF header takes 8 bytes. From here on n >= 8 holds, so n - 2 and n - 8 below
        // cannot wrap.
        if (n < 8) {
            return JPGMsg_BadHeader;
        }
        bool little;
        if (tiff[0] == 'I' && tiff[1] == 'I') {
            little = true;
        } else if (tiff[0] == 'M' && tiff[1] == 'M') {
            little = false;
        } else {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        // Both readers take the offset by value, so the advance made by jpgGetWord and jpgGetDWord
        // stays local. They check nothing; each use is preceded by a range test.
        auto word = [&](uint32_t at) { return little ? jpgGetWordLE(tiff, &at) : jpgGetWordBE(tiff, &at); };
        auto dword = [&](uint32_t at) { return little ? jpgGetDWordLE(tiff, &at) : jpgGetDWordBE(tiff, &at); };
        // 42 is the fixed number of a TIFF header; another value here means the byte order or the
        // data is wrong.
        if (word(2) != 42) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        const uint32_t ifd = dword(4);
        if (ifd > n - 2) {
            return JPGMsg_Ok;
        }
        const uint32_t entries = word(ifd);
        for (uint32_t i = 0; i < entries; ++i) {
            // Entries of 12 bytes follow the two-byte count: with ifd = 8, entry 1 starts at 8 + 2
            // + 12 = 22. The sum is 64 bits wide, so it cannot overflow.
            const uint64_t entry = uint64_t{ifd} + 2 + 12 * uint64_t{i};
            // The stated entry count may exceed the segment. Reading stops there, and values
            // already found are kept.
            if (entry + 12 > n) {
                break;
            }
            const uint32_t tag = word(static_cast<uint32_t>(entry));
            // 282 and 283 are the TIFF tags for X and Y resolution.
            if (tag != 282 && tag != 283) {
                continue;
            }
            // A rational does not fit in the entry's four value bytes, so they hold the offset of
            // its 8 bytes instead.
            const uint32_t offset = dword(static_cast<uint32_t>(entry) + 8);
            if (offset > n - 8) {
                continue;
            }
            const uint32_t numerator = dword(offset);
            const uint32_t denominator = dword(offset + 4);
            // Whole-number division: 720000 / 10000 gives 72, and fractions are cut off. A
            // denominator of 0 leaves the numerator as the value.
            const uint32_t value = denominator ? numerator / denominator : numerator;
            (tag == 282 ? ctx->ulXResolution : ctx->ulYResolution) = value;
        }
        return JPGMsg_Ok;
    }

    // Checks the scan header, fixes the chunk limit and gathers the entropy data. *pMarker hands
    // Parse the marker that ended the data, or -2 when Parse has to search for the next one
    // itself.
    int32_t Scan(const uint8_t* seg, uint32_t len, int32_t* pMarker)
    {
        if (ctx->ulFrameMarker != 192) {
            if (ijlInfo) {
                // Only forward: a scan found in the last bytes would otherwise be met again and again.
                const uint32_t tail = size > 8 ? size - 8 : 0;
                // The scan is not read at all. The marker search resumes in the last 8 bytes,
                // where EOI is expected: in a file of 1000 bytes at 992. If pos is already beyond
                // that, it stays.
                pos = pos > tail ? pos : tail;
                *pMarker = -2;
                return JPGMsg_Ok;
            }
            JPG_LOG(1, "[%s:%d] %s Error!! Telmora JPEG only supports baseline Jpeg.\n");
            return JPGMsg_Unsupported;
        }
        // All components must come interleaved in a single scan. As the frame has 1 or 3
        // components, n below is 1 or 3 too.
        if (len < 1 || seg[0] != ctx->lComponents) {
            return JPGMsg_Unsupported;
        }
        const uint32_t n = seg[0];
        // Three components need 1 + 6 + 3 = 10 bytes. A second scan is refused because its chunks
        // would be added to those of the first.
        if (len < 1 + 2 * n + 3 || ctx->pFirstChunk || ctx->lScanComponents > 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        for (uint32_t c = 0; c < n; ++c) {
            // DC slot in the high half, AC slot in the low half: 0x10 selects DC table 1 and AC
            // table 0.
            const uint8_t tables = seg[2 + 2 * c];
            if ((tables >> 4) > 3 || (tables & 15) > 3) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            ctx->byDCSel[c] = tables >> 4;
            ctx->byACSel[c] = tables & 15;
        }
        const uint8_t* spectral = seg + 1 + 2 * n;
        // A baseline scan covers coefficients 0 to 63 in one go with no successive approximation;
        // anything else is not decoded here.
        if (spectral[0] != 0 || spectral[1] != 63 || spectral[2] != 0) {
            return JPGMsg_Unsupported;
        }
        // From now on the scan counts as started: Frame refuses another header, and Parse treats a
        // restart marker as more entropy data.
        ctx->lScanComponents = static_cast<int32_t>(n);
        ctx->lChunkCount = 0;
        ctx->lChunkOffset = 0;

        int32_t hmax = 1, vmax = 1;
        for (int c = 0; c < ctx->lComponents; ++c) {
            hmax = ctx->byHFactor[c] > hmax ? ctx->byHFactor[c] : hmax;
            vmax = ctx->byVFactor[c] > vmax ? ctx->byVFactor[c] : vmax;
        }
        // A valid stream has one chunk per restart interval at most, so more chunks than MCUs
        // (plus a trailing empty interval) are damage.
        const int64_t perRow = (int64_t{ctx->lWidth} + 8 * hmax - 1) / (8 * hmax);
        // With the height still unknown, the largest possible one is assumed: 65535 lines in rows
        // of 8 make 8192.
        const int64_t rows = ctx->lHeight > 0 ? (int64_t{ctx->lHeight} + 8 * vmax - 1) / (8 * vmax) : 8192;
        // For 640x480 with 16x16 MCUs this is 40 * 30 + 1 = 1201 chunks.
        maxChunks = (perRow > 0 ? perRow : 1) * rows + 1;

        // pos already stands behind the scan header. The extra byte in the allocation keeps the
        // size above 0 when nothing is left.
        const uint32_t left = size - pos;
        scratch = static_cast<uint8_t*>(jpgAllocateRetry(left + 1));
        if (!scratch) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
            return JPGMsg_NoMemory;
        }
        return CopyEntropy(pMarker);
    }

    // Walks the markers until EOI. Running out of data before EOI is an error, even if the entropy
    // data gathered so far looks complete.
    int32_t Parse()
    {
        // A marker already read by CopyEntropy: a code, -1 when the data ended, or -2 for none, in
        // which case the next one is searched for.
        int32_t pending = -2;
        while (true) {
            int32_t marker = pending;
            pending = -2;
            if (marker == -2) {
                marker = jpgNextMarker(&pos, data, size);
            }
            if (marker < 0) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            if (marker == kEOI) {
                return JPGMsg_Ok;
            }
            // A restart marker arrives here when entropy data goes on after a DNL segment;
            // gathering then resumes into the same chunk list. Before a scan it has no meaning and
            // is skipped.
            if (marker >= kRST0 && marker <= kRST7) {
                if (ctx->lScanComponents > 0) {
                    const int32_t msg = CopyEntropy(&pending);
                    if (msg != JPGMsg_Ok) {
                        return msg;
                    }
                }
                continue;
            }
            // Only these codes are followed by a length field. SOI, a stuffed 00 and reserved
            // codes are passed over without one, since the bytes behind them are not a length.
            const bool segment = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8) ||
                                 (marker >= kSOS && marker <= 0xDF) || (marker >= kAPP0 && marker <= 0xFE);
            if (!segment) {
                continue;
            }
            // The two length bytes must exist before BE16 reads them. The length counts itself, so
            // less than 2 is invalid and would make len wrap.
            if (pos + 2 > size || BE16(data + pos) < 2 || BE16(data + pos) > size - pos) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadHeader);
                return JPGMsg_BadHeader;
            }
            const uint32_t length = BE16(data + pos);
            const uint8_t* seg = data + pos + 2;
            const uint32_t len = length - 2;
            // Advanced before the segment is handled, because Scan expects pos at the first
            // entropy byte.
            pos += length;
            int32_t msg = JPGMsg_Ok;
            switch (marker) {
            case kSOF0:
            case kSOF2: msg = Frame(seg, len, static_cast<uint8_t>(marker)); break;
            case 0xC1:
            case 0xC3:
            case 0xC5:
            case 0xC6:
            case 0xC7:
            case 0xC9:
            case 0xCA:
            case 0xCB:
            case 0xCD:
            case 0xCE:
            case 0xCF: msg = JPGMsg_Unsupported; break;
            // Checked before the call, so in this mode the slots stay empty.
            case kDHT: msg = ijlInfo ? JPGMsg_Ok : Huffman(seg, len); break;
            case kDQT: msg = ijlInfo ? JPGMsg_Ok : Quant(seg, len); break;
            case kDRI:
                if (len >= 2) {
                    // An interval of 0 means no restarts; DecodeRow then lets the chunks simply
                    // follow one another.
                    ctx->lRestartInterval = static_cast<int32_t>(BE16(seg));
                }
                break;
            case kDNL:
                if (len >= 2) {
                    ctx->lHeight = static_cast<int32_t>(BE16(seg));
                }
                break;
            case kAPP0:
                if (len >= 12) {
                    // The density words of a JFIF header. APP0 and Exif write the same two fields,
                    // so the segment that comes later in the file wins.
                    ctx->ulXResolution = BE16(seg + 8);
                    ctx->ulYResolution = BE16(seg + 10);
                }
                // A JFIF file stores YCbCr. An APP14 segment further on can still set the flag
                // again.
                ctx->lUntransformed = 0;
                break;
            case kAPP1: msg = Exif(seg, len); break;
            case kAPP14:
                if (len >= 12) {
                    // When the flag is set, the colour conversion copies the three samples as R, G
                    // and B. A shorter segment leaves it unchanged.
                    ctx->lUntransformed = seg[10] == 0 && seg[11] == 0;
                }
                break;
            case kSOS: msg = Scan(seg, len, &pending); break;
            default: break;  // other APPn, COM and the remaining segments: skipped by their length
            }
            if (msg != JPGMsg_Ok) {
                return msg;
            }
        }
    }
};

// Runs after the whole file is parsed, so it does not matter here whether the tables came before
// or after the scan header. Checks the selected slots first, then derives what decoding needs.
int32_t BuildDecoderTables(JPGImageContext* ctx)
{
    // Also catches a file without a scan, where the scan count is still 0.
    if (ctx->lScanComponents != ctx->lComponents) {
        JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
        return JPGMsg_BadHeader;
    }
    for (int c = 0; c < ctx->lComponents; ++c) {
        // The selectors are compared with 3 before they index the slot arrays.
        if (!ctx->pQuant[ctx->byQuantSel[c]] || ctx->byDCSel[c] > 3 || !ctx->pDCHuff[ctx->byDCSel[c]] ||
            ctx->byACSel[c] > 3 || !ctx->pACHuff[ctx->byACSel[c]]) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
    }
    int32_t hmax = 1, vmax = 1;
    for (int c = 0; c < ctx->lComponents; ++c) {
        hmax = ctx->byHFactor[c] > hmax ? ctx->byHFactor[c] : hmax;
        vmax = ctx->byVFactor[c] > vmax ? ctx->byVFactor[c] : vmax;
    }
    for (int c = 0; c < ctx->lComponents; ++c) {
        // How many output columns one sample covers: with luma factor 2 and chroma factor 1, luma
        // gets 1 and chroma 2.
        ctx->byHStep[c] = static_cast<uint8_t>(hmax / ctx->byHFactor[c]);
        ctx->byVStep[c] = static_cast<uint8_t>(vmax / ctx->byVFactor[c]);
    }
    int32_t msg = JPGMsg_Ok;
    // Every defined slot is built, including ones no component uses, so a table that cannot be
    // built fails the image either way.
    for (int i = 0; i < 4; ++i) {
        if (ctx->pQuant[i]) {
            msg = jpgBuildQuantTb(12, 0, ctx->pQuant[i]);
        }
        if (msg == JPGMsg_Ok && ctx->pDCHuff[i]) {
            msg = jpgBuildHuffTb(ctx->pDCHuff[i]);
        }
        if (msg == JPGMsg_Ok && ctx->pACHuff[i]) {
            msg = jpgBuildHuffTb(ctx->pACHuff[i]);
        }
        if (msg != JPGMsg_Ok) {
            return msg;
        }
    }
    // Comes last on purpose: PrepareState takes a non-null pointer as the sign that all tables
    // were built.
    ctx->pZeroPosition = static_cast<uint8_t*>(jpgAllocateRetry(256));
    if (!ctx->pZeroPosition) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory, 256);
        return JPGMsg_NoMemory;
    }
    jpgBuildZeroPositionTable(ctx->pZeroPosition);
    ctx->pCurrentChunk = ctx->pFirstChunk;
    return JPGMsg_Ok;
}

}  // namespace

// Parses the file into the context and, unless only information is wanted, makes it ready for
// decoding. On an error the context keeps what was stored so far; nothing is rolled back here.
int32_t jpgReadJFIFInfo(JPGImageContext* pContext, const uint8_t* pJFIF, uint32_t ulSize, int32_t nInfoOnly)
{
    JPG_LOG(4, "[%s:%d] %s In: ulSize=%u, nInfoOnly=%d\n", ulSize, nInfoOnly);
    if (!pContext || !pJFIF || ulSize == 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    Parser parser{pContext, pJFIF, ulSize};
    parser.infoOnly = nInfoOnly != 0;
    // Both conditions are needed: a parse meant for decoding must read the tables in any case.
    parser.ijlInfo = parser.infoOnly && jpgIsRunIntelJpeg();
    int32_t msg = parser.Parse();
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    JPGImageContext* ctx = pContext;
    // Tested only now because a DNL segment may deliver the height after the scan.
    if (ctx->lComponents <= 0 || ctx->lPrecision < 8 || ctx->lWidth <= 0 || ctx->lHeight <= 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
        return JPGMsg_BadHeader;
    }
    int32_t hmax = 1, vmax = 1;
    for (int c = 0; c < ctx->lComponents; ++c) {
        hmax = ctx->byHFactor[c] > hmax ? ctx->byHFactor[c] : hmax;
        vmax = ctx->byVFactor[c] > vmax ? ctx->byVFactor[c] : vmax;
    }
    ctx->lMCUWidth = 8 * hmax;
    ctx->lMCUHeight = 8 * vmax;
    // In the reduced mode a progressive scan was skipped, so there may be no chunk. Otherwise a
    // single empty node means the scan held no data.
    if (!parser.ijlInfo &&
        (!ctx->pFirstChunk || ctx->lChunkCount < 1 || (ctx->lChunkCount == 1 && ctx->pFirstChunk->ulSize == 0))) {
        JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. No ECS data. MSGOut: %d\n", JPGMsg_BadHeader);
        return JPGMsg_BadHeader;
    }
    if (!parser.infoOnly) {
        msg = BuildDecoderTables(ctx);
    }
    JPG_LOG(4, "[%s:%d] %s Out: Msg=%d\n", msg);
    return msg;
}

namespace {

// Puts the first byte in the top bits, on a little-endian machine. memcpy allows an unaligned p; 8
// bytes are always read.
inline uint64_t LoadBE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Bit reader over one chunk; every read stays inside the chunk's data and its spare zero bytes.
struct BitReader {
    const uint8_t* data = nullptr;
    // Absolute bit position in the chunk, counted from the top bit of byte 0; bit 19 is the fourth
    // bit from the top in byte 2.
    uint64_t bit = 0;
    uint64_t endBit = 0;

    // Resumes where Store left the chunk, which is how decoding carries on from one MCU row to the
    // next.
    void Load(const EcsNode* node)
    {
        data = node->pData;
        bit = uint64_t(node->lBytePos) * 8 + uint64_t(node->lBitPos);
        endBit = uint64_t(node->ulSize) * 8;
    }
    void Store(EcsNode* node) const
    {
        // A damaged chunk can leave the position a few bytes past its end; it stops there.
        const uint64_t limit = endBit + 64;
        // With 10 data bytes, endBit is 80 and the stored position goes no further than bit 144,
        // byte 18.
        const uint64_t b = bit < limit ? bit : limit;
        node->lBytePos = static_cast<int32_t>(b >> 3);
        node->lBitPos = static_cast<int32_t>(b & 7);
    }
    bool AtEnd() const { return bit >= endBit; }
    // Shifting out the 0..7 bits already used leaves at least 57 valid ones, enough for 32. The
    // decoders test AtEnd first, so the load starts inside the data and reaches at most 7 bytes
    // past it.
    uint32_t Peek32() const { return static_cast<uint32_t>((LoadBE64(data + (bit >> 3)) << (bit & 7)) >> 32); }
};

// Symbol at the top of the window, or -1; *pSize receives its code length.
inline int32_t DecodeSymbol(const JPGHuffTable& t, uint32_t window, int32_t* pSize)
{
    // The next 8 bits find every code of up to 8 bits in one step. An entry holds the length above
    // the symbol: 0x0305 is symbol 5 with a 3-bit code. 0 means no such code, as a length is never
    // 0.
    const uint16_t fast = t.wFastLookup[window >> 24];
    if (fast) {
        *pSize = fast >> 8;
        return fast & 255;
    }
    // Longer codes are tried by length. Huffman codes in JPEG are canonical, so the first length
    // whose largest code is not exceeded is the right one.
    for (int32_t len = 9; len <= 16; ++len) {
        const int32_t code = static_cast<int32_t>(window >> (32 - len));
        if (code <= t.lMaxCode[len]) {
            *pSize = len;
            // The offset turns a code of this length into its place in the symbol list.
            return t.byHuffVal[code + t.lValOffset[len]];
        }
    }
    return -1;
}

// Maps s raw bits to a signed value: a leading 0 bit means negative. For s = 3, 101 gives 5 and
// 010 gives 2 + 1 - 8 = -5. s must be at least 1, or the shift count becomes negative.
inline int32_t Extend(uint32_t bits, int32_t s) { return bits < (1u << (s - 1)) ? static_cast<int32_t>(bits) + 1 - (1 << s) : static_cast<int32_t>(bits); }

// Decodes the DC difference and adds it to the component's predictor, which is updated in place
// for its next block.
inline int32_t jpgDecodingDCFirst(BitReader& br, const JPGHuffTable& dc, int32_t* pPred, int16_t* pCoef)
{
    if (br.AtEnd()) {
        JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadEntropyData);
        return JPGMsg_BadEntropyData;
    }
    // One window is enough for code and value: at most 16 + 15 = 31 bits.
    const uint32_t window = br.Peek32();
    int32_t size = 0;
    const int32_t s = DecodeSymbol(dc, window, &size);
    if (s < 0 || s > 15) {
        JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadEntropyData);
        return JPGMsg_BadEntropyData;
    }
    int32_t diff = 0;
    // For s = 0 the difference is 0 and no bits follow; the shift by 32 - s would be undefined.
    if (s) {
        diff = Extend((window << size) >> (32 - s), s);
    }
    br.bit += static_cast<uint64_t>(size + s);
    // Damaged data may drive the predictor anywhere; it wraps instead of overflowing.
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(*pPred) + static_cast<uint32_t>(diff));
    *pPred = value;
    pCoef[0] = static_cast<int16_t>(value);
    return JPGMsg_Ok;
}

// AC coefficients of one block; *pHasAC tells whether any was stored.
inline int32_t jpgDecodingHuff(BitReader& br, const JPGHuffTable& ac, int16_t* pCoef, bool* pHasAC)
{
    int32_t k = 1;
    // k is the zigzag position. If the chunk ends within a block, the block counts as finished and
    // its remaining coefficients stay 0; the next DC read reports the end.
    while (k < 64 && !br.AtEnd()) {
        const uint32_t window = br.Peek32();
        int32_t size = 0;
        const int32_t symbol = DecodeSymbol(ac, window, &size);
        if (symbol < 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadEntropyData);
            return JPGMsg_BadEntropyData;
        }
        const int32_t run = symbol >> 4;
        const int32_t s = symbol & 15;
        if (s == 0) {
            br.bit += static_cast<uint64_t>(size);
            // Size 0 with run 15 means sixteen zeros; with a shorter run it ends the block.
            if (run != 15) {
                break;
            }
            k += 16;
            // From k = 48 the sixteen zeros end exactly at 64, which is allowed; from 49 they
            // would overrun the block.
            if (k > 64) {
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadEntropyData);
                return JPGMsg_BadEntropyData;
            }
            continue;
        }
        k += run;
        // The run comes from the data, so this test keeps the write to pCoef inside its 64
        // entries.
        if (k > 63) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadEntropyData);
            return JPGMsg_BadEntropyData;
        }
        pCoef[jpgZigZagOrder[k]] = static_cast<int16_t>(Extend((window << size) >> (32 - s), s));
        br.bit += static_cast<uint64_t>(size + s);
        *pHasAC = true;
        ++k;
    }
    return JPGMsg_Ok;
}

// Builds the working state on the first decode call; later calls return at once. After a failure
// pDecode is still null, so a later call starts afresh.
int32_t PrepareState(JPGImageContext* ctx)
{
    if (ctx->pDecode) {
        return JPGMsg_Ok;
    }
    // A context parsed for information only has no pZeroPosition and is refused here.
    if (ctx->lRole != JPG_ROLE_DECODER || !ctx->pZeroPosition) {
        return JPGMsg_NoContext;
    }
    int32_t msg = JPGMsg_Ok;
    JPGDecodeState* st = AllocateZeroed<JPGDecodeState>(&msg);
    if (!st) {
        return msg;
    }
    // Rounded up: a width of 100 with 16-pixel MCUs gives 7 per row.
    st->lMCUsPerRow = (ctx->lWidth + ctx->lMCUWidth - 1) / ctx->lMCUWidth;
    st->lMCURows = (ctx->lHeight + ctx->lMCUHeight - 1) / ctx->lMCUHeight;
    uint64_t total = 0;
    uint64_t offsets[3] = {};
    for (int c = 0; c < ctx->lComponents; ++c) {
        st->lPlaneStride[c] = st->lMCUsPerRow * ctx->byHFactor[c] * 8;
        // Offsets are kept first because the planes share one block whose size is known only after
        // the loop.
        offsets[c] = total;
        // Dimensions are at most 65535 and factors at most 2, so the total stays within 3 * 65536
        // * 16 bytes, and the later cast to 32 bits loses nothing.
        total += uint64_t(st->lPlaneStride[c]) * ctx->byVFactor[c] * 8;
        // Rows outside, columns inside: this is the order in which the blocks of a component are
        // coded within an MCU.
        for (int by = 0; by < ctx->byVFactor[c]; ++by) {
            for (int bx = 0; bx < ctx->byHFactor[c]; ++bx) {
                st->byBlockComp[st->lBlocks] = static_cast<uint8_t>(c);
                st->byBlockX[st->lBlocks] = static_cast<uint8_t>(bx);
                st->byBlockY[st->lBlocks] = static_cast<uint8_t>(by);
                ++st->lBlocks;
            }
        }
    }
    st->pMemory = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(total)));
    if (!st->pMemory) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory, static_cast<int32_t>(total));
        FreeGlobalMemory(st);
        return JPGMsg_NoMemory;
    }
    for (int c = 0; c < ctx->lComponents; ++c) {
        st->pPlane[c] = st->pMemory + offsets[c];
    }
    for (int slot = 0; slot < 4; ++slot) {
        if (ctx->pQuant[slot]) {
            for (int i = 0; i < 64; ++i) {
                st->wMultiplier[slot][i] = static_cast<int16_t>(ctx->pQuant[slot]->lScaled[i]);
            }
        }
    }
    // Set last, so the context never points to a half-built state.
    ctx->pDecode = st;
    return JPGMsg_Ok;
}

// Entropy-decodes one MCU from the reader into its blocks; *pHasAC per block.
int32_t DecodeMCU(BitReader& br, EcsNode* chunk, const JPGImageContext& ctx, const JPGDecodeState& st,
                  JPGMCUBlocks& blocks, bool* pHasAC)
{
    for (int b = 0; b < st.lBlocks; ++b) {
        const int c = st.byBlockComp[b];
        int16_t* coef = blocks[b];
        // The entropy decoder writes only coefficients that are present, and the array still holds
        // the previous MCU or a failed attempt.
        std::memset(coef, 0, 64 * sizeof(int16_t));
        // The predictors belong to the chunk, not to the decoder, so each restart interval works
        // with its own.
        int32_t msg = jpgDecodingDCFirst(br, *ctx.pDCHuff[ctx.byDCSel[c]], &chunk->lDCPred[c], coef);
        if (msg != JPGMsg_Ok) {
            return msg;
        }
        pHasAC[b] = false;
        msg = jpgDecodingHuff(br, *ctx.pACHuff[ctx.byACSel[c]], coef, &pHasAC[b]);
        if (msg != JPGMsg_Ok) {
            return msg;
        }
    }
    return JPGMsg_Ok;
}

// Walks the MCUs of the next row over the chunks: one chunk per restart interval, or with no interval
// one chunk after another, a later one taking over where an earlier one ran out.
template <typename Sink>
int32_t DecodeRow(JPGImageContext* ctx, Sink&& sink)
{
    JPGDecodeState& st = *ctx->pDecode;
    const int64_t row = st.lRowsDone;
    const int64_t interval = ctx->lRestartInterval;
    JPGMCUBlocks blocks;
    bool hasAC[kJPGMaxBlocksPerMCU];
    BitReader br;
    EcsNode* loaded = nullptr;
    int32_t msg = JPGMsg_Ok;
    for (int32_t col = 0; col < st.lMCUsPerRow; ++col) {
        // Number of the MCU in the whole picture, on which restart intervals are counted; they
        // need not end with a row.
        const int64_t mcu = row * st.lMCUsPerRow + col;
        if (interval > 0) {
            // With interval 4 and 7 MCUs per row, row 1, column 1 is MCU 8 and belongs to chunk 2.
            // Chunks before it are left, even if they have data remaining.
            const int64_t k = mcu / interval;
            while (ctx->pCurrentChunk && ctx->lChunkOffset < k) {
                ctx->pCurrentChunk = ctx->pCurrentChunk->pNext;
                ++ctx->lChunkOffset;
            }
        }
        while (true) {
            EcsNode* chunk = ctx->pCurrentChunk;
            if (!chunk) {
                msg = JPGMsg_BadEntropyData;
                JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", msg);
                break;
            }
            // The reader stays loaded across MCUs; only a change of chunk saves the old position
            // and loads the new one.
            if (chunk != loaded) {
                if (loaded) {
                    br.Store(loaded);
                }
                br.Load(chunk);
                loaded = chunk;
            }
            msg = DecodeMCU(br, chunk, *ctx, st, blocks, hasAC);
            if (msg == JPGMsg_Ok) {
                ++chunk->lMCUCount;
                break;
            }
            // With restart intervals the next chunk belongs to other MCUs, so it cannot stand in
            // for this one.
            if (interval > 0 || !chunk->pNext) {
                break;
            }
            // The same MCU is then decoded from its start in the next chunk; DecodeMCU clears the
            // blocks, so nothing of the broken attempt remains.
            br.Store(chunk);
            loaded = nullptr;
            ctx->pCurrentChunk = chunk->pNext;
            ++ctx->lChunkOffset;
        }
        if (msg != JPGMsg_Ok) {
            break;
        }
        // blocks and hasAC are reused for the next MCU, so the sink must use or copy them before
        // it returns.
        sink(col, blocks, hasAC);
    }
    if (loaded) {
        // Saves the position for the next call, which starts with a fresh reader.
        br.Store(loaded);
    }
    // Counted on failure too, so a further call goes on with the next row instead of repeating
    // this one.
    ++st.lRowsDone;
    return msg;
}

void InverseDCTToPlanes(const JPGImageContext& ctx, JPGDecodeState& st, int32_t col, JPGMCUBlocks& blocks,
                        const bool* hasAC)
{
    for (int b = 0; b < st.lBlocks; ++b) {
        const int c = st.byBlockComp[b];
        const int16_t* mult = st.wMultiplier[ctx.byQuantSel[c]];
        const int32_t stride = st.lPlaneStride[c];
        // Top left sample of the block in its plane. With horizontal factor 2, MCU column 3 and
        // block X 1, the column is (3 * 2 + 1) * 8 = 56.
        uint8_t* out = st.pPlane[c] + static_cast<ptrdiff_t>(st.byBlockY[b]) * 8 * stride +
                       (static_cast<ptrdiff_t>(col) * ctx.byHFactor[c] + st.byBlockX[b]) * 8;
        if (hasAC[b]) {
            jpgInverseDCTSIMD(mult, blocks[b], out, stride);
        } else {
            // A block with only its DC term transforms into one flat value.
            const int32_t dq = static_cast<int16_t>(blocks[b][0] * mult[0]);
            // Same scaling as at the end of the inverse DCT: five fraction bits, then the shift
            // from signed to 0..255. A value of 320 gives 10 + 128 = 138. With only a DC term both
            // passes just copy it, so the shortcut gives the same result as jpgInverseDCTScalar.
            const int32_t v = (dq >> 5) + 128;
            const uint8_t flat = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            for (int y = 0; y < 8; ++y) {
                std::memset(out + static_cast<ptrdiff_t>(y) * stride, flat, 8);
            }
        }
    }
}

}  // namespace

// Hands out one MCU row per call as coefficients that are still quantized, in natural order; the
// planes are not written. It advances the same row counter as jpgDecodeStripLines, so a row taken
// here is not available there as samples. After the last row it returns BadArgument.
int32_t jpgDecodeMCURowCoefficients(JPGImageContext* pContext, JPGMCUSink sink, void* pUser)
{
    if (!pContext || !sink) {
        return JPGMsg_BadArgument;
    }
    int32_t msg = PrepareState(pContext);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    if (pContext->pDecode->lRowsDone >= pContext->pDecode->lMCURows) {
        return JPGMsg_BadArgument;
    }
    return DecodeRow(pContext, [&](int32_t col, JPGMCUBlocks& blocks, const bool*) { sink(pUser, col, blocks); });
}

// Writes lines lPosY up to but not including lStripEnd, with pBuffer at line lPosY. Strips must go
// down the picture, since entropy data can only be read forward and just one MCU row is kept.
// After an error, lines written earlier stay in the buffer.
int32_t jpgDecodeStripLines(JPGImageContext* pContext, uint8_t* pBuffer, int32_t lPosY, int32_t lStripEnd,
                            int32_t lBytesPerLine)
{
    JPGImageContext* ctx = pContext;
    const int32_t bpp = ctx->lBytesPerPixel;
    // One component goes to 1 byte per pixel, three components to 3 or 4; there is no conversion
    // between grey and colour.
    const bool formatOk = ctx->lComponents == 1 ? bpp == 1 : (bpp == 3 || bpp == 4) && ctx->lPrecision == 8;
    if (!formatOk) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_Unsupported);
        return JPGMsg_Unsupported;
    }
    int32_t positions[4] = {};
    int32_t msg = jpgGetRGBChannelSequence(positions, bpp, ctx->lChannelSeq);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    msg = PrepareState(ctx);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    JPGDecodeState& st = *ctx->pDecode;
    auto idct = [&](int32_t col, JPGMCUBlocks& blocks, const bool* hasAC) {
        InverseDCTToPlanes(*ctx, st, col, blocks, hasAC);
    };
    for (int32_t y = lPosY; y < lStripEnd; ++y) {
        const int32_t row = y / ctx->lMCUHeight;
        if (row < st.lRowsDone - 1) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
            return JPGMsg_BadArgument;
        }
        // Rows above the strip that were never requested are decoded as well, because the position
        // of a row in the data is known only by reading up to it.
        while (st.lRowsDone <= row) {
            msg = DecodeRow(ctx, idct);
            if (msg != JPGMsg_Ok) {
                return msg;
            }
        }
        const int32_t line = y - row * ctx->lMCUHeight;
        // Signed arithmetic, so a negative lBytesPerLine fills a bottom-up picture.
        uint8_t* out = pBuffer + static_cast<ptrdiff_t>(y - lPosY) * lBytesPerLine;
        if (ctx->lComponents == 1) {
            // Copies the picture width only; the padding up to the full MCU stays behind.
            std::memcpy(out, st.pPlane[0] + static_cast<ptrdiff_t>(line) * st.lPlaneStride[0],
                        static_cast<size_t>(ctx->lWidth));
            continue;
        }
        JPGColorLine colour;
        for (int c = 0; c < 3; ++c) {
            colour.pSample[c] = st.pPlane[c] + static_cast<ptrdiff_t>(line / ctx->byVStep[c]) * st.lPlaneStride[c];
            colour.lHStep[c] = ctx->byHStep[c];
        }
        jpgConvertYCbCrToRGBSIMD(colour, ctx->lUntransformed, out, bpp, positions, ctx->lWidth);
    }
    return JPGMsg_Ok;
}

// Accepts null. The planes go first, since their address is stored in the state.
void jpgFreeDecodeState(JPGDecodeState* pState)
{
    if (!pState) {
        return;
    }
    FreeGlobalMemory(pState->pMemory);
    FreeGlobalMemory(pState);
}

namespace {

// Keeps the low 16 bits, so every step behaves like 16-bit arithmetic and large values wrap.
inline int16_t Wrap(int32_t v) { return static_cast<int16_t>(v); }

inline int16_t MulHi(int32_t x, int shift, int16_t c)
{
    // Shifted as unsigned because x may be negative. The result is cut to 16 bits, so with shift 2
    // inputs outside -8192..8191 wrap.
    const int16_t shifted = Wrap(static_cast<int32_t>(static_cast<uint32_t>(x) << shift));
    // Keeps the upper half of the product, so the factor is c / 2^(16 - shift). With shift 2, c =
    // 16384 is 1.0: x = 100 gives (400 * 16384) >> 16 = 100.
    return Wrap((static_cast<int32_t>(shifted) * c) >> 16);
}

// One 8-point inverse transform in place: step 8 runs down a column, step 1 along a row. All
// inputs are read first because the outputs overwrite them.
void InversePassScalar(int16_t* d, int step)
{
    const int16_t in0 = d[0], in1 = d[step], in2 = d[2 * step], in3 = d[3 * step];
    const int16_t in4 = d[4 * step], in5 = d[5 * step], in6 = d[6 * step], in7 = d[7 * step];

    // Even half: inputs 0, 2, 4 and 6 give tmp0..tmp3 with a single multiplication.
    const int16_t tmp10 = Wrap(in0 + in4), tmp11 = Wrap(in0 - in4);
    const int16_t tmp13 = Wrap(in2 + in6);
    const int16_t tmp12 = Wrap(MulHi(Wrap(in2 - in6), 2, kJPGFix1_414) - tmp13);
    const int16_t tmp0 = Wrap(tmp10 + tmp13), tmp3 = Wrap(tmp10 - tmp13);
    const int16_t tmp1 = Wrap(tmp11 + tmp12), tmp2 = Wrap(tmp11 - tmp12);

    // Odd half: inputs 1, 3, 5 and 7 give tmp4..tmp7.
    const int16_t z13 = Wrap(in5 + in3), z10 = Wrap(in5 - in3);
    const int16_t z11 = Wrap(in1 + in7), z12 = Wrap(in1 - in7);
    const int16_t tmp7 = Wrap(z11 + z13);
    const int16_t o11 = MulHi(Wrap(z11 - z13), 2, kJPGFix1_414);
    const int16_t z5 = MulHi(Wrap(z10 + z12), 2, kJPGFix1_847);
    const int16_t o10 = Wrap(MulHi(z12, 2, kJPGFix1_082) - z5);
    // The extra - z10 adds -1 to the factor. With shift 2, a 16-bit constant reaches only from -2
    // to just below 2, so a factor below -2 has to be split.
    const int16_t o12 = Wrap(Wrap(MulHi(z10, 2, kJPGFixM1_613) - z10) + z5);
    // Each of these three needs the one before it, so their order is fixed.
    const int16_t tmp6 = Wrap(o12 - tmp7);
    const int16_t tmp5 = Wrap(o11 - tmp6);
    const int16_t tmp4 = Wrap(o10 + tmp5);

    // Outputs come in mirrored pairs, sum and difference of an even and an odd term.
    d[0] = Wrap(tmp0 + tmp7);
    d[7 * step] = Wrap(tmp0 - tmp7);
    d[1 * step] = Wrap(tmp1 + tmp6);
    d[6 * step] = Wrap(tmp1 - tmp6);
    d[2 * step] = Wrap(tmp2 + tmp5);
    d[5 * step] = Wrap(tmp2 - tmp5);
    // This pair is the other way round: the sum belongs to output 4 and the difference to output
    // 3.
    d[4 * step] = Wrap(tmp3 + tmp4);
    d[3 * step] = Wrap(tmp3 - tmp4);
}

}  // namespace

// Dequantizes into a local copy, so pCoef stays unchanged, then transforms columns and rows and
// writes 8x8 samples at pOut.
void jpgInverseDCTScalar(const int16_t* pMultipliers, const int16_t* pCoef, uint8_t* pOut, int32_t lStride)
{
    int16_t d[64];
    for (int i = 0; i < 64; ++i) {
        d[i] = Wrap(pCoef[i] * pMultipliers[i]);
    }
    // Columns before rows: the intermediate values are rounded, so swapping the passes could
    // change low bits of the result.
    for (int c = 0; c < 8; ++c) {
        InversePassScalar(d + c, 8);
    }
    for (int r = 0; r < 8; ++r) {
        InversePassScalar(d + 8 * r, 1);
    }
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            // The shift rounds down: -4200 >> 5 is -132, plus 128 is -4, which is clamped to 0.
            const int32_t v = (d[8 * r + c] >> 5) + 128;
            pOut[static_cast<ptrdiff_t>(r) * lStride + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

void jpgConvertYCbCrToRGBScalar(const JPGColorLine& line, int32_t lUntransformed, uint8_t* pDst,
                                int32_t lBytesPerPixel, const int32_t* pPositions, int32_t lWidth)
{
    // Byte offsets of red, green and blue within a pixel; 2, 1, 0 would give BGR. The fourth byte
    // of a 4-byte pixel is not written here.
    const int32_t pr = pPositions[0], pg = pPositions[1], pb = pPositions[2];
    for (int32_t x = 0; x < lWidth; ++x) {
        // Dividing by the step repeats samples without smoothing: with step 2, x = 6 and x = 7
        // both use sample 3.
        const int32_t a = line.pSample[0][x / line.lHStep[0]];
        const int32_t b = line.pSample[1][x / line.lHStep[1]];
        const int32_t c = line.pSample[2][x / line.lHStep[2]];
        uint8_t* px = pDst + static_cast<ptrdiff_t>(x) * lBytesPerPixel;
        if (lUntransformed) {
            px[pr] = static_cast<uint8_t>(a);
            px[pg] = static_cast<uint8_t>(b);
            px[pb] = static_cast<uint8_t>(c);
            continue;
        }
        const int32_t cb = b - 128, cr = c - 128;
        // Factors are in 1/128, so 179 is about 1.40. With a = 100 and cr = 50, 8950 >> 7 is 69
        // and red becomes 169.
        const int32_t r = a + ((179 * cr) >> 7);
        // Both terms are summed before the one shift, so green is rounded once. With a = 100, cb =
        // 10 and cr = 50, -4930 >> 7 is -39 and green becomes 61.
        const int32_t g = a + ((-43 * cb - 90 * cr) >> 7);
        const int32_t bl = a + ((227 * cb) >> 7);
        // Strong colours leave the 0..255 range; without the clamp the cast would wrap them to a
        // wrong shade.
        px[pr] = static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
        px[pg] = static_cast<uint8_t>(g < 0 ? 0 : (g > 255 ? 255 : g));
        px[pb] = static_cast<uint8_t>(bl < 0 ? 0 : (bl > 255 ? 255 : bl));
    }
}
