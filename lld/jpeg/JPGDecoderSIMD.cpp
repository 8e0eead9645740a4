// SSE2 inverse DCT (scaled integer AAN in 16-bit lanes) with dequantisation, and SSE2 upsampling with
// YCbCr to RGB conversion; the scalar twins in JPGDecoder.cpp must match them bit for bit.
#include "lld/jpeg/JPGDecoderSIMD.h"

#include <cstddef>
#include <cstring>

namespace {

// Keeps the upper half of the 32-bit product, so the result is x * 2^Shift * c / 65536 rounded
// down: with Shift 2 and kJPGFix1_414 (23168), x = 100 gives 400 * 23168 >> 16 = 141. The shift
// drops high bits, so with Shift 2 x has to lie in -8192..8191.
template <int Shift>
inline __m128i Mul(__m128i x, int16_t c)
{
    return _mm_mulhi_epi16(_mm_slli_epi16(x, Shift), _mm_set1_epi16(c));
}

// One-dimensional inverse transform across the registers: d[k] holds coefficient k of eight
// independent lines, one per lane, and is replaced by output k. The result is not normalised, so
// the scale has to come from the multipliers and the final shift. Sums wrap at 16 bits rather than
// saturate.
inline void InversePass(__m128i d[8])
{
    const __m128i tmp10 = _mm_add_epi16(d[0], d[4]);
    const __m128i tmp11 = _mm_sub_epi16(d[0], d[4]);
    const __m128i tmp13 = _mm_add_epi16(d[2], d[6]);
    const __m128i tmp12 = _mm_sub_epi16(Mul<2>(_mm_sub_epi16(d[2], d[6]), kJPGFix1_414), tmp13);
    const __m128i tmp0 = _mm_add_epi16(tmp10, tmp13);
    const __m128i tmp3 = _mm_sub_epi16(tmp10, tmp13);
    const __m128i tmp1 = _mm_add_epi16(tmp11, tmp12);
    const __m128i tmp2 = _mm_sub_epi16(tmp11, tmp12);

    const __m128i z13 = _mm_add_epi16(d[5], d[3]);
    const __m128i z10 = _mm_sub_epi16(d[5], d[3]);
    const __m128i z11 = _mm_add_epi16(d[1], d[7]);
    const __m128i z12 = _mm_sub_epi16(d[1], d[7]);
    const __m128i tmp7 = _mm_add_epi16(z11, z13);
    const __m128i o11 = Mul<2>(_mm_sub_epi16(z11, z13), kJPGFix1_414);
    const __m128i z5 = Mul<2>(_mm_add_epi16(z10, z12), kJPGFix1_847);
    const __m128i o10 = _mm_sub_epi16(Mul<2>(z12, kJPGFix1_082), z5);
    // As a 16-bit fraction 669 << 6 would be 42816, beyond int16_t, hence the separate subtraction
    // of z10.
    const __m128i o12 = _mm_add_epi16(_mm_sub_epi16(Mul<2>(z10, kJPGFixM1_613), z10), z5);
    // tmp6 needs tmp7, tmp5 needs tmp6 and tmp4 needs tmp5, so this order is fixed.
    const __m128i tmp6 = _mm_sub_epi16(o12, tmp7);
    const __m128i tmp5 = _mm_sub_epi16(o11, tmp6);
    const __m128i tmp4 = _mm_add_epi16(o10, tmp5);

    d[0] = _mm_add_epi16(tmp0, tmp7);
    d[7] = _mm_sub_epi16(tmp0, tmp7);
    d[1] = _mm_add_epi16(tmp1, tmp6);
    d[6] = _mm_sub_epi16(tmp1, tmp6);
    d[2] = _mm_add_epi16(tmp2, tmp5);
    d[5] = _mm_sub_epi16(tmp2, tmp5);
    d[4] = _mm_add_epi16(tmp3, tmp4);
    d[3] = _mm_sub_epi16(tmp3, tmp4);
}

// R, G, B of 8 pixels from 16-bit Y, Cb, Cr.
inline void Convert8(__m128i y, __m128i cb, __m128i cr, __m128i* r, __m128i* g, __m128i* b)
{
    // Centred chroma lies in -128..127, so the products fit 16 bits: the largest is -128 * 227 =
    // -29056. Results can leave 0..255 (blue reaches 255 + 225 = 480) and are limited when the
    // caller packs them.
    const __m128i centre = _mm_set1_epi16(128);
    cb = _mm_sub_epi16(cb, centre);
    cr = _mm_sub_epi16(cr, centre);
    *r = _mm_add_epi16(y, _mm_srai_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(179)), 7));
    *g = _mm_add_epi16(y, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(-43)),
                                                        _mm_mullo_epi16(cr, _mm_set1_epi16(-90))),
                                         7));
    *b = _mm_add_epi16(y, _mm_srai_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(227)), 7));
}

// Four pixels as 32-bit words with R, G, B at their byte positions and 0 elsewhere.
inline __m128i Words(__m128i r8, __m128i g8, __m128i b8, __m128i shiftR, __m128i shiftG, __m128i shiftB)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r8, zero), zero);
    const __m128i g = _mm_unpacklo_epi16(_mm_unpacklo_epi8(g8, zero), zero);
    const __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(b8, zero), zero);
    return _mm_or_si128(_mm_or_si128(_mm_sll_epi32(r, shiftR), _mm_sll_epi32(g, shiftG)), _mm_sll_epi32(b, shiftB));
}

inline void Store3(uint8_t* dst, __m128i words)
{
    // Two pixels at a time as six bytes of one 8-byte store; the two bytes beyond are overwritten by
    // the next store, and the caller keeps a pixel of room behind the group.
    uint64_t q[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), words);
    for (int i = 0; i < 2; ++i) {
        // Closes the gap between two pixels: bits 0..23 stay and bits 32..55 move down to 24..47.
        // This needs R, G and B at positions 0..2.
        const uint64_t six = (q[i] & 0xFFFFFF) | ((q[i] >> 32) & 0xFFFFFF) << 24;
        std::memcpy(dst + 6 * i, &six, 8);
    }
}

}  // namespace

void jpgInverseDCTSIMD(const int16_t* pMultipliers, const int16_t* pCoef, uint8_t* pOut, int32_t lStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i) {
        // Only the low 16 bits of each product survive, so coefficient times multiplier has to fit
        // int16_t.
        r[i] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoef + 8 * i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(pMultipliers + 8 * i)));
    }
    InversePass(r);
    // InversePass works across registers, so the block is turned for the second direction and
    // turned back afterwards to store lines.
    jpgTranspose8x16(r);
    InversePass(r);
    jpgTranspose8x16(r);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    // The signed pack limits to -128..127 and flipping the top bit adds 128. A lone DC product of
    // 640 stays 640 in each lane, becomes 20 after the shift and is stored as 148.
    for (int i = 0; i < 8; ++i) {
        const __m128i v = _mm_srai_epi16(r[i], 5);
        const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(v, v), bias);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + static_cast<ptrdiff_t>(i) * lStride), bytes);
    }
}

void jpgConvertYCbCrToRGBSIMD(const JPGColorLine& line, int32_t lUntransformed, uint8_t* pDst,
                              int32_t lBytesPerPixel, const int32_t* pPositions, int32_t lWidth)
{
    const int32_t chromaStep = line.lHStep[1];
    // The vector loop covers full-width Y with Cb and Cr sharing a step of 1 or 2; other layouts
    // go to the scalar code whole.
    if (lUntransformed || line.lHStep[0] != 1 || line.lHStep[2] != chromaStep || chromaStep > 2) {
        jpgConvertYCbCrToRGBScalar(line, lUntransformed, pDst, lBytesPerPixel, pPositions, lWidth);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i shiftR = _mm_cvtsi32_si128(8 * pPositions[0]);
    const __m128i shiftG = _mm_cvtsi32_si128(8 * pPositions[1]);
    const __m128i shiftB = _mm_cvtsi32_si128(8 * pPositions[2]);
    // Selects the byte of a 4-byte pixel that no colour occupies: positions 2, 1, 0 leave
    // 0xFF000000.
    uint32_t keepMask = 0xFFFFFFFFu;
    for (int c = 0; c < 3; ++c) {
        keepMask &= ~(0xFFu << (8 * pPositions[c]));
    }
    const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(keepMask));

    int32_t x = 0;
    // A 3-byte group needs one pixel of room behind it (see Store3).
    const int32_t groups = lBytesPerPixel == 3 ? (lWidth - 1) / 16 : lWidth / 16;
    // With 3-byte pixels a width of 16 gives no group and 17 gives one.
    for (int32_t gi = 0; gi < groups; ++gi, x += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.pSample[0] + x));
        __m128i cb, cr;
        if (chromaStep == 1) {
            cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.pSample[1] + x));
            cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.pSample[2] + x));
        } else {
            // Eight chroma samples serve 16 pixels; interleaving a register with itself repeats
            // each sample, c0 c0 c1 c1.
            const __m128i cbHalf = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.pSample[1] + x / 2));
            const __m128i crHalf = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.pSample[2] + x / 2));
            cb = _mm_unpacklo_epi8(cbHalf, cbHalf);
            cr = _mm_unpacklo_epi8(crHalf, crHalf);
        }
        __m128i rl, gl, bl, rh, gh, bh;
        Convert8(_mm_unpacklo_epi8(y, zero), _mm_unpacklo_epi8(cb, zero), _mm_unpacklo_epi8(cr, zero), &rl, &gl, &bl);
        Convert8(_mm_unpackhi_epi8(y, zero), _mm_unpackhi_epi8(cb, zero), _mm_unpackhi_epi8(cr, zero), &rh, &gh, &bh);
        // Unsigned saturation does the limiting to 0..255.
        __m128i r = _mm_packus_epi16(rl, rh);
        __m128i g = _mm_packus_epi16(gl, gh);
        __m128i b = _mm_packus_epi16(bl, bh);
        uint8_t* out = pDst + static_cast<ptrdiff_t>(x) * lBytesPerPixel;
        for (int quad = 0; quad < 4; ++quad) {
            const __m128i words = Words(r, g, b, shiftR, shiftG, shiftB);
            if (lBytesPerPixel == 4) {
                __m128i* p = reinterpret_cast<__m128i*>(out + 16 * quad);
                _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p), keep), words));
            } else {
                Store3(out + 12 * quad, words);
            }
            // Brings the next four pixels into the low bytes, where Words reads them.
            r = _mm_srli_si128(r, 4);
            g = _mm_srli_si128(g, 4);
            b = _mm_srli_si128(b, 4);
        }
    }
    // x is a multiple of 16 here, so x / chromaStep is exact and the scalar tail starts on a
    // sample boundary.
    if (x < lWidth) {
        JPGColorLine rest = line;
        rest.pSample[0] += x;
        rest.pSample[1] += x / chromaStep;
        rest.pSample[2] += x / chromaStep;
        jpgConvertYCbCrToRGBScalar(rest, 0, pDst + static_cast<ptrdiff_t>(x) * lBytesPerPixel, lBytesPerPixel,
                                   pPositions, lWidth - x);
    }
}
