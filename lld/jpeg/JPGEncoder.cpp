// Baseline encoder of the own codec: quality curve, standard Huffman tables, RGB to YCbCr product
// tables, MCU builders, the scalar forward DCT, Huffman coding and the JFIF writer.
#include "lld/jpeg/JPGEncoder.h"

#include <emmintrin.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGDecoderSIMD.h"
#include "lld/jpeg/Public.h"

// Fills byQuant in natural order, slot 0 from the luminance base table and slot 1 from the
// chrominance one; a null slot is skipped. Quality 0 is valid and is the coarsest end, because its
// tiny divisor drives the values up to the limit of 255.
int32_t jpgInitBaselineDCTQuantTb(JPGQuantTable* pTables[2], int32_t lQuality)
{
    JPG_LOG(4, "[%s:%d] %s In: lQuality=%d\n", lQuality);
    if (!pTables || lQuality < 0 || lQuality > 100) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    // The divisor is computed in long double from single-precision constants (so quality 0 gives
    // 0.032f squared); the later 0.9 and 0.95 factors are applied in double.
    const long double b = lQuality + 1;
    // a divides the base table, so a larger a means finer quantisation. At quality 100, b is 101
    // and a is 11 * 7.2 + 31.44 = 110.64.
    long double a;
    if (b <= 50) {
        const long double t = b * static_cast<long double>(0.032f);
        a = t * t;
    } else if (b <= 75) {
        a = (b - 50) * static_cast<long double>(0.0576f) + 1;
    } else if (b <= 90) {
        a = 2 * (b - 75) + static_cast<long double>(1.44f);
    } else {
        a = (b - 90) * static_cast<long double>(7.2f) + static_cast<long double>(31.44f);
    }
    // Adding c before the truncating division rounds most quotients up. At quality 80 a is 13.44
    // and c is 12, so a base value of 40 gives 52 / 13.44 = 3, where 40 / 13.44 would give 2.
    const long long c = a > 1 ? static_cast<long long>(a) - 1 : 0;
    const uint8_t* bases[2] = {jpgStdLumQuant, jpgStdChromQuant};
    for (int t = 0; t < 2; ++t) {
        if (!pTables[t]) {
            continue;
        }
        for (int i = 0; i < 64; ++i) {
            long long v = static_cast<long long>((bases[t][i] + c) / a);
            // The zig-zag sequence is looked up at the natural position itself.
            const int z = jpgZigZagOrder[i];
            // Slightly lowers the selected entries, rounding to nearest: at 0.9 a 6 becomes 5,
            // while a 5 stays 5.
            if (z <= 6) {
                v = static_cast<long long>(static_cast<double>(v) * 0.9 + 0.5);
            } else if (z <= 15) {
                v = static_cast<long long>(static_cast<double>(v) * 0.95 + 0.5);
            }
            // The lower limit keeps zero out of the divisors and the upper one keeps the value
            // within a byte.
            pTables[t]->byQuant[i] = static_cast<uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v));
        }
    }
    return JPGMsg_Ok;
}

namespace {

// Clears the whole table first, so bySizes and wCodes are zero afterwards and have to be built
// before jpgEncodeBlock can use the table.
void FillHuffman(JPGHuffTable* pTable, const JPGStdHuffman& std)
{
    std::memset(pTable, 0, sizeof(*pTable));
    pTable->lCount = std.lCount;
    std::memcpy(pTable->byBits, std.pBits, 16);
    std::memcpy(pTable->byHuffVal, std.pHuffVal, static_cast<size_t>(std.lCount));
    // Inverse of byHuffVal: symbol to its index in code order. A symbol that is not in the table
    // maps to 0, just like the first one, so callers may look up only symbols the table contains.
    for (int i = 0; i < std.lCount; ++i) {
        pTable->bySymbolIndex[std.pHuffVal[i]] = static_cast<uint8_t>(i);
    }
}

// Products with 12 fraction bits, laid out by source colour, then component, then sample value.
// The Y factors add up to 4096, so white gives exactly 255, and 524288 is 128 << 12. The Cb and Cr
// sums stay within 0..255 after the shift, so no limiting is needed.
struct YCbCrTables {
    int32_t entry[9 * 256];
    YCbCrTables()
    {
        // Per source colour (R, G, B) the products to Y, Cb and Cr; the 128 offset of Cb and Cr
        // rides on the blue tables.
        const int32_t coefficient[9] = {1225, -690, 2048, 2404, -1356, -1714, 467, 2048, -332};
        const int32_t start[9] = {0, 0, 0, 0, 0, 0, 0, 524288, 524288};
        for (int t = 0; t < 9; ++t) {
            for (int v = 0; v < 256; ++v) {
                entry[t * 256 + v] = v * coefficient[t] + start[t];
            }
        }
    }
};

// Number of significant bits, which is the JPEG magnitude category: 5 gives 3. Zero is handled
// apart because __builtin_clz(0) is undefined.
inline int32_t BitCount(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Keeps the low 16 bits, as a 16-bit vector lane does on overflow.
inline int16_t Wrap(int32_t v) { return static_cast<int16_t>(v); }

// Scalar form of a lane shift followed by a high multiply. The shift is done unsigned because x
// can be negative. With shift 1 and kJPGFix0_707, 100 gives 200 * 23170 >> 16 = 70 and -100 gives
// -71, since the shift rounds down.
inline int16_t MulHi(int32_t x, int shift, int16_t c)
{
    const int16_t shifted = Wrap(static_cast<int32_t>(static_cast<uint32_t>(x) << shift));
    return Wrap((static_cast<int32_t>(shifted) * c) >> 16);
}

// Transforms eight values in place, a row with step 1 or a column with step 8; the inputs are read
// before the first write. Outputs keep the scale of the algorithm: a flat block of 100 ends with
// 6400 in d[0] after both passes, eight times the JPEG coefficient of 800, so the divisors have to
// contain that scale.
void ForwardPassScalar(int16_t* d, int step)
{
    const int16_t d0 = d[0], d1 = d[step], d2 = d[2 * step], d3 = d[3 * step];
    const int16_t d4 = d[4 * step], d5 = d[5 * step], d6 = d[6 * step], d7 = d[7 * step];
    const int16_t tmp0 = Wrap(d0 + d7), tmp7 = Wrap(d0 - d7);
    const int16_t tmp1 = Wrap(d1 + d6), tmp6 = Wrap(d1 - d6);
    const int16_t tmp2 = Wrap(d2 + d5), tmp5 = Wrap(d2 - d5);
    const int16_t tmp3 = Wrap(d3 + d4), tmp4 = Wrap(d3 - d4);

    const int16_t tmp10 = Wrap(tmp0 + tmp3), tmp13 = Wrap(tmp0 - tmp3);
    const int16_t tmp11 = Wrap(tmp1 + tmp2), tmp12 = Wrap(tmp1 - tmp2);
    d[0] = Wrap(tmp10 + tmp11);
    d[4 * step] = Wrap(tmp10 - tmp11);
    const int16_t z1 = MulHi(Wrap(tmp12 + tmp13), 1, kJPGFix0_707);
    d[2 * step] = Wrap(tmp13 + z1);
    d[6 * step] = Wrap(tmp13 - z1);

    const int16_t o10 = Wrap(tmp4 + tmp5), o11 = Wrap(tmp5 + tmp6), o12 = Wrap(tmp6 + tmp7);
    // z5 is shared by z2 and z4, which saves one multiplication in the rotation of the odd half.
    const int16_t z5 = MulHi(Wrap(o10 - o12), 0, kJPGFix0_382);
    const int16_t z2 = Wrap(MulHi(o10, 1, kJPGFix0_541) + z5);
    const int16_t z4 = Wrap(MulHi(o12, 2, kJPGFix1_306) + z5);
    const int16_t z3 = MulHi(o11, 1, kJPGFix0_707);
    const int16_t z11 = Wrap(tmp7 + z3), z13 = Wrap(tmp7 - z3);
    d[5 * step] = Wrap(z13 + z2);
    d[3 * step] = Wrap(z13 - z2);
    d[1 * step] = Wrap(z11 + z4);
    d[7 * step] = Wrap(z11 - z4);
}

}  // namespace

// Loads the standard tables, index 0 for luminance and 1 for chrominance. Null entries are
// skipped, so a caller can fill just the tables it has.
int32_t jpgInitBaselineDCTHuffmanTb(JPGHuffTable* pDC[2], JPGHuffTable* pAC[2])
{
    JPG_LOG(4, "[%s:%d] %s In\n");
    if (!pDC || !pAC) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    if (pDC[0]) {
        FillHuffman(pDC[0], jpgStdDCLum);
    }
    if (pDC[1]) {
        FillHuffman(pDC[1], jpgStdDCChrom);
    }
    if (pAC[0]) {
        FillHuffman(pAC[0], jpgStdACLum);
    }
    if (pAC[1]) {
        FillHuffman(pAC[1], jpgStdACChrom);
    }
    return JPGMsg_Ok;
}

// Built on the first call, with the thread-safe initialisation of a local static, and shared
// afterwards. The caller must not free the result.
const int32_t* jpgBuildYCbCrTables()
{
    static const YCbCrTables tables;
    return tables.entry;
}

// Takes the first byte of each pixel and shifts it to -128..127. It reads a full 8 x 8 area, so
// pixels beyond the image edge have to exist in the source.
void jpgBuildGrayMCU(const JPGMCUSource& src, const JPGImageContext& /*ctx*/, JPGBlockArea* pArea)
{
    pArea->comp[0].lBlockCount = 1;
    int32_t* block = pArea->comp[0].lBlock[0];
    const int32_t step = src.lBytesPerPixel;
    for (int v = 0; v < 8; ++v) {
        const uint8_t* row = src.pPixels + static_cast<ptrdiff_t>(v) * src.lStride;
        for (int u = 0; u < 8; ++u) {
            block[v * 8 + u] = row[u * step] - 128;
        }
    }
}

// Fills the blocks of each component row by row, the order in which jpgEncodeMCU codes them. Like
// the gray version it has no edge handling, so the source has to cover the whole MCU.
void jpgBuildColorMCU(const JPGMCUSource& src, const JPGImageContext& ctx, const int32_t* pYCbCrTables,
                      JPGBlockArea* pArea)
{
    const int32_t bpp = src.lBytesPerPixel;
    const int32_t pr = src.lPositions[0], pg = src.lPositions[1], pb = src.lPositions[2];
    for (int c = 0; c < 3; ++c) {
        const int hf = ctx.byHFactor[c], vf = ctx.byVFactor[c];
        const int hs = ctx.byHStep[c], vs = ctx.byVStep[c];
        pArea->comp[c].lBlockCount = hf * vf;
        // Follows the layout of YCbCrTables: 768 entries per source colour, within them 256 per
        // component.
        const int32_t* tr = pYCbCrTables + 256 * c;
        const int32_t* tg = pYCbCrTables + 768 + 256 * c;
        const int32_t* tb = pYCbCrTables + 1536 + 256 * c;
        const int32_t own = src.lPositions[c];
        for (int by = 0; by < vf; ++by) {
            for (int bx = 0; bx < hf; ++bx) {
                int32_t* block = pArea->comp[c].lBlock[by * hf + bx];
                for (int v = 0; v < 8; ++v) {
                    const uint8_t* row = src.pPixels + static_cast<ptrdiff_t>((8 * by + v) * vs) * src.lStride +
                                         static_cast<ptrdiff_t>(8 * bx * hs) * bpp;
                    const int32_t pixelStep = hs * bpp;
                    for (int u = 0; u < 8; ++u) {
                        const uint8_t* px = row + u * pixelStep;
                        block[v * 8 + u] = ctx.lUntransformed
                                               ? px[own] - 128
                                               : ((tr[px[pr]] + tg[px[pg]] + tb[px[pb]]) >> 12) - 128;
                    }
                }
            }
        }
    }
}

// Replaces the samples in pBlock by quantised coefficients, both in natural order: rows first,
// then columns, then division truncating toward zero. pDivisors has to include the scale that the
// two passes leave.
void jpgForwardDCTQuantScalar(int32_t* pBlock, const int32_t* pDivisors)
{
    int16_t d[64];
    for (int i = 0; i < 64; ++i) {
        const int32_t v = pBlock[i];
        d[i] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
    for (int r = 0; r < 8; ++r) {
        ForwardPassScalar(d + 8 * r, 1);
    }
    for (int c = 0; c < 8; ++c) {
        ForwardPassScalar(d + c, 8);
    }
    for (int i = 0; i < 64; ++i) {
        // A zero divisor gives the integer-indefinite value, as the vector conversion does.
        pBlock[i] = pDivisors[i] ? d[i] / pDivisors[i] : INT32_MIN;
    }
}

// Resumes at the bit position where the chunk stopped. With lBitPos 3, the top three bits of the
// partial byte are moved to the bottom of the accumulator; pOut stays on that byte, which is then
// written again in full.
void jpgBeginBits(JPGBitWriter* pWriter, EcsNode* pChunk)
{
    pWriter->pOut = pChunk->pData + pChunk->lBytePos;
    pWriter->lCount = pChunk->lBitPos;
    pWriter->ullBits = pChunk->lBitPos ? pWriter->pOut[0] >> (8 - pChunk->lBitPos) : 0;
}

// Counterpart of jpgBeginBits: whole bytes are flushed, and 1 to 7 remaining bits are stored
// left-aligned without advancing, so the bits 101 leave 0xA0 and lBitPos 3. Without this call the
// chunk does not know about the bits still in the accumulator.
void jpgEndBits(JPGBitWriter* pWriter, EcsNode* pChunk)
{
    while (pWriter->lCount >= 8) {
        pWriter->lCount -= 8;
        *pWriter->pOut++ = static_cast<uint8_t>(pWriter->ullBits >> pWriter->lCount);
    }
    if (pWriter->lCount > 0) {
        pWriter->pOut[0] = static_cast<uint8_t>(pWriter->ullBits << (8 - pWriter->lCount));
    }
    pChunk->lBytePos = static_cast<int32_t>(pWriter->pOut - pChunk->pData);
    pChunk->lBitPos = pWriter->lCount;
}

// Codes one quantised block, given in natural order, as a DC difference and AC run/size symbols.
// plDCPred must belong to the same component throughout a chunk. 0xFF bytes are not stuffed here;
// PutStuffed does that when the file is assembled.
void jpgEncodeBlock(const int32_t* pCoef, int32_t* plDCPred, const JPGHuffTable& dc, const JPGHuffTable& ac,
                    JPGBitWriter* pWriter)
{
    // Clamped to the baseline categories (DC 11 bits of difference, AC 10 bits), which every
    // symbol of the standard tables covers.
    int32_t v = pCoef[0];
    // The range -1024..1023 keeps the difference within 2047, 11 bits. The limited value becomes
    // the predictor, since that is what a decoder reconstructs.
    v = v < -1024 ? -1024 : (v > 1023 ? 1023 : v);
    const int32_t diff = v - *plDCPred;
    *plDCPred = v;
    {
        const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
        const int32_t s = BitCount(magnitude);
        // A negative value is sent as value - 1 in its low s bits: -5 has s = 3 and gives -6 & 7 =
        // 2, binary 010. For 0 both s and the mask are 0 and just the code is written.
        const uint32_t bits = static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1);
        const int idx = dc.bySymbolIndex[s];
        jpgPutBits(pWriter, dc.bySizes[idx] + s, static_cast<uint32_t>(dc.wCodes[idx]) << s | bits);
    }

    // Zig-zag order with a bitmap of the non-zero positions, so that runs of zeros cost no branches.
    alignas(16) int16_t natural[64];
    alignas(16) int16_t zz[64];
    // Limits of 1023 keep AC values in 10 bits. The saturating pack comes first, so even INT32_MIN
    // ends up at -1023 instead of wrapping.
    const __m128i low = _mm_set1_epi16(-1023), high = _mm_set1_epi16(1023);
    for (int i = 0; i < 8; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoef + 8 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoef + 8 * i + 4));
        const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), low), high);
        _mm_store_si128(reinterpret_cast<__m128i*>(natural + 8 * i), v);
    }
#pragma GCC unroll 64
    for (int k = 0; k < 64; ++k) {
        zz[k] = natural[jpgZigZagOrder[k]];
    }
    // After packing, each coefficient is one byte of the compare result, so bit k of the map
    // stands for zz[k] == 0; 16 positions are added per round.
    uint64_t zero = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i)), _mm_setzero_si128());
        const __m128i b = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i + 8)), _mm_setzero_si128());
        zero |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << (16 * i);
    }
    // Bit 0 is cleared because the DC value is already coded.
    uint64_t nonzero = ~zero & ~uint64_t{1};
    int32_t previous = 0;
    while (nonzero) {
        const int32_t k = __builtin_ctzll(nonzero);
        // Removes the lowest set bit, so positions come in ascending order.
        nonzero &= nonzero - 1;
        int32_t run = k - previous - 1;
        previous = k;
        // A run/size symbol holds a run of 15 at most, so longer runs are preceded by symbols for
        // 16 zeros: a run of 35 takes two of them and leaves 3. Zeros after the last value never
        // get here.
        if (run >= 16) {
            const int zrl = ac.bySymbolIndex[0xF0];
            do {
                jpgPutBits(pWriter, ac.bySizes[zrl], ac.wCodes[zrl]);
                run -= 16;
            } while (run >= 16);
        }
        const int32_t c = zz[k];
        const uint32_t magnitude = static_cast<uint32_t>(c < 0 ? -c : c);
        const int32_t s = BitCount(magnitude);
        const uint32_t bits = static_cast<uint32_t>(c < 0 ? c - 1 : c) & ((1u << s) - 1);
        // Run in the high four bits, category in the low four: -5 after three zeros is symbol
        // 0x33.
        const int idx = ac.bySymbolIndex[(run << 4) | s];
        jpgPutBits(pWriter, ac.bySizes[idx] + s, static_cast<uint32_t>(ac.wCodes[idx]) << s | bits);
    }
    // The end-of-block symbol stands for the trailing zeros and is left out when position 63
    // itself was coded. A block without AC values consists of the DC part and this symbol.
    if (previous < 63) {
        const int idx = ac.bySymbolIndex[0x00];
        jpgPutBits(pWriter, ac.bySizes[idx], ac.wCodes[idx]);
    }
}

// Works in place: the samples in pArea are overwritten by coefficients, so the area has to be
// refilled for the next MCU. The DC predictors are kept in the chunk, so chunks do not depend on
// each other. The writer has to be opened with jpgBeginBits on the same chunk.
void jpgEncodeMCU(JPGBlockArea* pArea, JPGBitWriter* pWriter, EcsNode* pChunk, const JPGImageContext& ctx)
{
    for (int c = 0; c < ctx.lComponents; ++c) {
        const JPGQuantTable& q = *ctx.pQuant[ctx.byQuantSel[c]];
        const JPGHuffTable& dc = *ctx.pDCHuff[ctx.byDCSel[c]];
        const JPGHuffTable& ac = *ctx.pACHuff[ctx.byACSel[c]];
        JPGBlockArea::Component& comp = pArea->comp[c];
        for (int b = 0; b < comp.lBlockCount; ++b) {
            jpgForwardDCTQuantSIMD(comp.lBlock[b], q.lScaled);
            jpgEncodeBlock(comp.lBlock[b], &pChunk->lDCPred[c], dc, ac, pWriter);
        }
    }
    ++pChunk->lMCUCount;
}

// Writes the low 16 bits and advances the position; there is no bounds check, so the caller
// provides the room.
void jpgPutWordBE(uint32_t ulValue, uint8_t* pBuffer, uint32_t* pulPos)
{
    pBuffer[(*pulPos)++] = static_cast<uint8_t>(ulValue >> 8);
    pBuffer[(*pulPos)++] = static_cast<uint8_t>(ulValue);
}

void jpgPutDWordBE(uint32_t ulValue, uint8_t* pBuffer, uint32_t* pulPos)
{
    jpgPutWordBE(ulValue >> 16, pBuffer, pulPos);
    jpgPutWordBE(ulValue & 0xFFFF, pBuffer, pulPos);
}

namespace {

constexpr uint32_t kFirstJFIFSize = 2 * 1024 * 1024;
// Slack requested on top of the counted data. It holds the header at first, and later the restart
// marker of a chunk and the end marker.
constexpr uint32_t kChunkRoom = 65536;
constexpr char kEncoderBanner[] = "TLJpeg Library 1.2.61.0: baseline sequential JPEG encoder";
// The comment segment in WriteHeader has the fixed length 59, these 57 characters plus the two
// length bytes.
static_assert(sizeof(kEncoderBanner) - 1 == 57);

// length counts its own two bytes and the payload but not the marker: 67 for a quantisation table
// is 2 + 1 + 64.
void PutMarker(uint8_t* b, uint32_t* pos, uint8_t marker, uint32_t length)
{
    b[(*pos)++] = 0xFF;
    b[(*pos)++] = marker;
    jpgPutWordBE(length, b, pos);
}

void PutBytes(uint8_t* b, uint32_t* pos, const void* data, uint32_t length)
{
    std::memcpy(b + *pos, data, length);
    *pos += length;
}

// Gives the exact number of bytes PutStuffed adds, which jpgWriteJFIFInfo needs to size the
// buffer.
uint32_t CountFF(const uint8_t* data, uint32_t size)
{
    uint32_t n = 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while ((p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)))) != nullptr) {
        ++n;
        ++p;
    }
    return n;
}

// Copies up to and including each 0xFF and puts a 0x00 behind it, so 12 FF 34 becomes 12 FF 00 34.
// Decoders would otherwise take the 0xFF for the start of a marker.
void PutStuffed(uint8_t* b, uint32_t* pos, const uint8_t* data, uint32_t size)
{
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
        const uint8_t* stop = ff ? ff + 1 : end;
        PutBytes(b, pos, p, static_cast<uint32_t>(stop - p));
        if (ff) {
            b[(*pos)++] = 0x00;
        }
        p = stop;
    }
}

// Writes everything from the start marker to the scan header and returns its length; the entropy
// data has to follow directly. Tables come before the scan header because a decoder needs them by
// then.
uint32_t WriteHeader(const JPGImageContext& ctx, uint8_t* b)
{
    uint32_t pos = 0;
    b[pos++] = 0xFF;
    b[pos++] = 0xD8;
    // The last byte of the Adobe segment, 0, declares that no colour transform was applied, so
    // decoders do not convert from YCbCr. Otherwise a JFIF segment is written, whose unit byte 1
    // means dots per inch.
    if (ctx.lUntransformed) {
        PutMarker(b, &pos, 0xEE, 14);
        const uint8_t adobe[12] = {'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
        PutBytes(b, &pos, adobe, 12);
    } else {
        PutMarker(b, &pos, 0xE0, 16);
        const uint8_t jfif[8] = {'J', 'F', 'I', 'F', 0, 1, 0, 1};
        PutBytes(b, &pos, jfif, 8);
        jpgPutWordBE(ctx.ulXResolution & 0xFFFF, b, &pos);
        jpgPutWordBE(ctx.ulYResolution & 0xFFFF, b, &pos);
        b[pos++] = 0;
        b[pos++] = 0;
    }
    PutMarker(b, &pos, 0xFE, 59);
    PutBytes(b, &pos, kEncoderBanner, 57);
    for (int slot = 0; slot < 4; ++slot) {
        if (!ctx.pQuant[slot]) {
            continue;
        }
        PutMarker(b, &pos, 0xDB, 67);
        b[pos++] = static_cast<uint8_t>(slot);
        for (int k = 0; k < 64; ++k) {
            // byQuant is in natural order, while the file format wants zig-zag order.
            b[pos++] = ctx.pQuant[slot]->byQuant[jpgZigZagOrder[k]];
        }
    }
    const uint32_t n = static_cast<uint32_t>(ctx.lComponents);
    PutMarker(b, &pos, static_cast<uint8_t>(ctx.ulFrameMarker), 8 + 3 * n);
    b[pos++] = 8;
    jpgPutWordBE(static_cast<uint32_t>(ctx.lHeight), b, &pos);
    jpgPutWordBE(static_cast<uint32_t>(ctx.lWidth), b, &pos);
    b[pos++] = static_cast<uint8_t>(n);
    for (uint32_t c = 0; c < n; ++c) {
        // Component numbers start at 1 and have to be the same in the scan header below.
        b[pos++] = static_cast<uint8_t>(c + 1);
        b[pos++] = static_cast<uint8_t>(ctx.byHFactor[c] << 4 | ctx.byVFactor[c]);
        b[pos++] = ctx.byQuantSel[c];
    }
    for (int cls = 0; cls < 2; ++cls) {
        JPGHuffTable* const* tables = cls ? ctx.pACHuff : ctx.pDCHuff;
        for (int slot = 0; slot < 4; ++slot) {
            const JPGHuffTable* t = tables[slot];
            if (!t) {
                continue;
            }
            // The length is 2 + 1 + 16 bytes plus one per symbol; the next byte has the class in
            // its high half, 0 for DC and 1 for AC.
            PutMarker(b, &pos, 0xC4, 19 + static_cast<uint32_t>(t->lCount));
            b[pos++] = static_cast<uint8_t>(cls << 4 | slot);
            PutBytes(b, &pos, t->byBits, 16);
            PutBytes(b, &pos, t->byHuffVal, static_cast<uint32_t>(t->lCount));
        }
    }
    // Restart markers are written between chunks, so a single chunk needs no interval. With
    // several, a decoder expects lRestartInterval MCUs in each chunk but the last.
    if (ctx.lChunkCount > 1 && ctx.lRestartInterval > 0) {
        PutMarker(b, &pos, 0xDD, 4);
        jpgPutWordBE(static_cast<uint32_t>(ctx.lRestartInterval), b, &pos);
    }
    PutMarker(b, &pos, 0xDA, 6 + 2 * n);
    b[pos++] = static_cast<uint8_t>(n);
    for (uint32_t c = 0; c < n; ++c) {
        b[pos++] = static_cast<uint8_t>(c + 1);
        b[pos++] = static_cast<uint8_t>(ctx.byDCSel[c] << 4 | ctx.byACSel[c]);
    }
    // Baseline scans cover coefficients 0 to 63 without successive approximation.
    b[pos++] = 0;
    b[pos++] = 63;
    b[pos++] = 0;
    return pos;
}

}  // namespace

// Assembles the file from the header and the chunk list and hands the buffer to the context. The
// previous file is freed first, so a failed allocation leaves pJFIF null and the size 0 rather
// than the old data.
int32_t jpgWriteJFIFInfo(JPGImageContext* pContext)
{
    JPG_LOG(4, "[%s:%d] %s In\n");
    if (!pContext || !pContext->pFirstChunk || pContext->lChunkCount < 1) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_NoContext);
        return JPGMsg_NoContext;
    }
    if (!pContext->ulFrameMarker) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    FreeGlobalMemory(pContext->pJFIF);
    pContext->pJFIF = nullptr;
    pContext->ulJFIFSize = 0;

    // While the file is being built, ulJFIFSize goes to the grow calls; it gets the real length
    // only at the end.
    uint8_t* buffer = jpgGrowBuffer(kFirstJFIFSize, nullptr, 0, &pContext->ulJFIFSize, kChunkRoom);
    if (!buffer) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
        return JPGMsg_NoMemory;
    }
    uint32_t pos = WriteHeader(*pContext, buffer);
    int k = 1;
    for (const EcsNode* chunk = pContext->pFirstChunk; chunk; chunk = chunk->pNext, ++k) {
        // An empty chunk after the first ends the list, and no restart marker is written for it.
        if (k > 1 && chunk->ulSize == 0) {
            break;
        }
        // Every 0xFF of the data takes a stuffed 0x00 behind it.
        const uint64_t room = uint64_t{chunk->ulSize} + CountFF(chunk->pData, chunk->ulSize) + kChunkRoom;
        // The sum is checked in 64 bits, because pos plus room must not exceed 32 bits.
        uint8_t* grown = room > 0xFFFFFFFFu - uint64_t{pos}
                             ? nullptr
                             : jpgGrowBuffer(kFirstJFIFSize, buffer, pos, &pContext->ulJFIFSize,
                                             static_cast<uint32_t>(room));
        // A null result does not release the previous buffer, so it is freed here.
        if (!grown) {
            FreeGlobalMemory(buffer);
            pContext->ulJFIFSize = 0;
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
            return JPGMsg_NoMemory;
        }
        buffer = grown;
        if (k > 1) {
            buffer[pos++] = 0xFF;
            // Restart numbers cycle through 0 to 7: chunk 2 gets 0xD0, chunk 9 gets 0xD7 and chunk
            // 10 starts again at 0xD0.
            buffer[pos++] = static_cast<uint8_t>(0xD0 + (k - 2) % 8);
        }
        PutStuffed(buffer, &pos, chunk->pData, chunk->ulSize);
    }
    buffer[pos++] = 0xFF;
    buffer[pos++] = 0xD9;
    pContext->pJFIF = buffer;
    pContext->ulJFIFSize = pos;
    JPG_LOG(4, "[%s:%d] %s Out: ulJFIFSize=%u\n", pos);
    return JPGMsg_Ok;
}
