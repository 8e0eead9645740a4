// SSE2 forward DCT (scaled integer AAN in 16-bit lanes) with quantisation, and the SSE2 colour MCU
// builder; their scalar twins in JPGEncoder.cpp perform the same arithmetic and must match bit for bit.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "lld/jpeg/JPGDecoderSIMD.h"
#include "lld/jpeg/JPGEncoder.h"

namespace {

// mulhi(x << shift, c): the multipliers are 16-bit fractions, pre-shifted so they stay below 1.
template <int Shift>
inline __m128i Mul(__m128i x, int16_t c)
{
    // mulhi keeps the upper half of the 32-bit product, so the result is (x << Shift) * c / 65536
    // rounded down. The pre-shift discards high bits, so x must fit in 16 - Shift signed bits.
    return _mm_mulhi_epi16(Shift ? _mm_slli_epi16(x, Shift) : x, _mm_set1_epi16(c));
}

inline void ForwardPass(__m128i d[8])
{
    // The sums of mirrored inputs feed the even outputs, the differences the odd ones.
    const __m128i tmp0 = _mm_add_epi16(d[0], d[7]);
    const __m128i tmp7 = _mm_sub_epi16(d[0], d[7]);
    const __m128i tmp1 = _mm_add_epi16(d[1], d[6]);
    const __m128i tmp6 = _mm_sub_epi16(d[1], d[6]);
    const __m128i tmp2 = _mm_add_epi16(d[2], d[5]);
    const __m128i tmp5 = _mm_sub_epi16(d[2], d[5]);
    const __m128i tmp3 = _mm_add_epi16(d[3], d[4]);
    const __m128i tmp4 = _mm_sub_epi16(d[3], d[4]);

    // Even half: tmp0 to tmp3 give outputs 0 and 4 by additions alone, and outputs 2 and 6 with
    // one multiplication.
    const __m128i tmp10 = _mm_add_epi16(tmp0, tmp3);
    const __m128i tmp13 = _mm_sub_epi16(tmp0, tmp3);
    const __m128i tmp11 = _mm_add_epi16(tmp1, tmp2);
    const __m128i tmp12 = _mm_sub_epi16(tmp1, tmp2);
    d[0] = _mm_add_epi16(tmp10, tmp11);
    d[4] = _mm_sub_epi16(tmp10, tmp11);
    const __m128i z1 = Mul<1>(_mm_add_epi16(tmp12, tmp13), kJPGFix0_707);
    d[2] = _mm_add_epi16(tmp13, z1);
    d[6] = _mm_sub_epi16(tmp13, z1);

    // Odd half, from the differences. z5 is shared by z2 and z4, which saves a multiplication. The
    // outputs still carry the scale factors of the AAN method; the scaled divisors take them out
    // during quantisation.
    const __m128i o10 = _mm_add_epi16(tmp4, tmp5);
    const __m128i o11 = _mm_add_epi16(tmp5, tmp6);
    const __m128i o12 = _mm_add_epi16(tmp6, tmp7);
    const __m128i z5 = Mul<0>(_mm_sub_epi16(o10, o12), kJPGFix0_382);
    const __m128i z2 = _mm_add_epi16(Mul<1>(o10, kJPGFix0_541), z5);
    const __m128i z4 = _mm_add_epi16(Mul<2>(o12, kJPGFix1_306), z5);
    const __m128i z3 = Mul<1>(o11, kJPGFix0_707);
    const __m128i z11 = _mm_add_epi16(tmp7, z3);
    const __m128i z13 = _mm_sub_epi16(tmp7, z3);
    d[5] = _mm_add_epi16(z13, z2);
    d[3] = _mm_sub_epi16(z13, z2);
    d[1] = _mm_add_epi16(z11, z4);
    d[7] = _mm_sub_epi16(z11, z4);
}

// Reads exactly three bytes and puts the first in bits 0..7, the same order Load4 gives on a
// little-endian machine.
inline uint32_t Load3(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }

inline uint32_t Load4(const uint8_t* p)
{
    uint32_t v;
    // memcpy allows any alignment and breaks no aliasing rule.
    std::memcpy(&v, p, 4);
    return v;
}

// R, G and B of 8 pixels as 16-bit lanes. A 3-byte pixel is read with the next pixel's first byte,
// except the last, which may end the caller's buffer.
inline void LoadRGB(const uint8_t* px, int32_t bpp, const __m128i shift[3], __m128i rgb[3])
{
    __m128i lo, hi;
    if (bpp == 4) {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 16));
    } else {
        // The load at px + 18 covers bytes 18 to 21 and so stays inside the 24 bytes; a 4-byte
        // load at px + 21 would read byte 24, which may lie past the buffer.
        lo = _mm_setr_epi32(static_cast<int>(Load4(px)), static_cast<int>(Load4(px + 3)), static_cast<int>(Load4(px + 6)),
                            static_cast<int>(Load4(px + 9)));
        hi = _mm_setr_epi32(static_cast<int>(Load4(px + 12)), static_cast<int>(Load4(px + 15)),
                            static_cast<int>(Load4(px + 18)), static_cast<int>(Load3(px + 21)));
    }
    const __m128i byte = _mm_set1_epi32(0xFF);
    for (int c = 0; c < 3; ++c) {
        // The shift brings the wanted colour byte to bits 0..7 of each pixel. The values are at
        // most 255, so the signed pack cannot saturate.
        rgb[c] = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(lo, shift[c]), byte),
                                 _mm_and_si128(_mm_srl_epi32(hi, shift[c]), byte));
    }
}

// (kr R + kg G + kb B + 128 x 4096 x bias) >> 12, minus the level shift, for 4 pixels each half.
inline void Weigh(const __m128i rgb[3], int16_t kr, int16_t kg, int16_t kb, int16_t bias, int32_t* out)
{
    // madd multiplies neighbouring lanes and adds each pair: R with G, and B with the bias. A bias
    // of 32 adds 32 * 16384 = 524288 = 128 * 4096. White gives a Cb sum of 2 * 255 + 524288 =
    // 524798, which shifts to 128 and leaves 0 after the level shift.
    const __m128i rg = _mm_setr_epi16(kr, kg, kr, kg, kr, kg, kr, kg);
    const __m128i bk = _mm_setr_epi16(kb, 16384, kb, 16384, kb, 16384, kb, 16384);
    const __m128i ones = _mm_set1_epi16(bias);
    const __m128i level = _mm_set1_epi32(128);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(rgb[0], rgb[1]), rg),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(rgb[2], ones), bk));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(rgb[0], rgb[1]), rg),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(rgb[2], ones), bk));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sub_epi32(_mm_srai_epi32(lo, 12), level));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_sub_epi32(_mm_srai_epi32(hi, 12), level));
}

// The even lanes of two 8-pixel groups: the top-left pixel of each horizontal pair.
inline __m128i Even(__m128i a, __m128i b)
{
    // Shifting left and then arithmetically right by 16 drops the odd lane of each pair and
    // sign-extends the even one.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

}  // namespace

void jpgBuildColorMCUSIMD(const JPGMCUSource& src, const JPGImageContext& ctx, JPGBlockArea* pArea)
{
    const int32_t bpp = src.lBytesPerPixel;
    // A byte position becomes a bit shift: position 2 gives 16.
    const __m128i shift[3] = {_mm_cvtsi32_si128(8 * src.lPositions[0]), _mm_cvtsi32_si128(8 * src.lPositions[1]),
                              _mm_cvtsi32_si128(8 * src.lPositions[2])};
    const int hf = ctx.byHFactor[0], vf = ctx.byVFactor[0];
    pArea->comp[0].lBlockCount = hf * vf;
    pArea->comp[1].lBlockCount = 1;
    pArea->comp[2].lBlockCount = 1;
    int32_t* cb = pArea->comp[1].lBlock[0];
    int32_t* cr = pArea->comp[2].lBlock[0];
    for (int y = 0; y < 8 * vf; ++y) {
        const uint8_t* row = src.pPixels + static_cast<ptrdiff_t>(y) * src.lStride;
        __m128i group[2][3];
        for (int g = 0; g < hf; ++g) {
            LoadRGB(row + static_cast<ptrdiff_t>(8 * g) * bpp, bpp, shift, group[g]);
            // Example for 2 x 2 luminance: y = 9 and g = 1 select block 1 * 2 + 1 = 3, and the
            // samples start at 8, its second line.
            Weigh(group[g], 1225, 2404, 467, 0, pArea->comp[0].lBlock[(y / 8) * hf + g] + (y % 8) * 8);
        }
        // Chrominance is sampled, not averaged: with vf = 2 the odd lines add nothing to it.
        if (y % vf != 0) {
            continue;
        }
        const int line = (y / vf) * 8;
        if (hf == 1) {
            Weigh(group[0], -690, -1356, 2048, 32, cb + line);
            Weigh(group[0], 2048, -1714, -332, 32, cr + line);
        } else {
            const __m128i even[3] = {Even(group[0][0], group[1][0]), Even(group[0][1], group[1][1]),
                                     Even(group[0][2], group[1][2])};
            Weigh(even, -690, -1356, 2048, 32, cb + line);
            Weigh(even, 2048, -1714, -332, 32, cr + line);
        }
    }
}

void jpgForwardDCTQuantSIMD(int32_t* pBlock, const int32_t* pDivisors)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBlock + 8 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBlock + 8 * i + 4));
        r[i] = _mm_packs_epi32(lo, hi);
    }
    // ForwardPass works across the registers, that is, down the columns. The first transpose makes
    // it transform the rows; the second restores the natural order before the column pass, so the
    // divisors can be applied index by index.
    jpgTranspose8x16(r);
    ForwardPass(r);
    jpgTranspose8x16(r);
    ForwardPass(r);
    for (int v = 0; v < 8; ++v) {
        // Pairing a lane with itself and shifting right by 16 sign-extends it to 32 bits.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(r[v], r[v]), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(r[v], r[v]), 16);
        const __m128 dlo = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pDivisors + 8 * v)));
        const __m128 dhi = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pDivisors + 8 * v + 4)));
        // A 16-bit dividend over an integer divisor rounds in single precision without crossing an
        // integer, so the truncated quotient is the exact integer quotient.
        const __m128i qlo = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(lo), dlo));
        // Truncation goes towards zero for both signs: -7 over a divisor of 8 becomes 0, not -1.
        const __m128i qhi = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(hi), dhi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pBlock + 8 * v), qlo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pBlock + 8 * v + 4), qhi);
    }
}
