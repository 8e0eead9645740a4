// SSE2 inverse DCT with dequantisation and YCbCr to RGB conversion of the own decoder, the 16-bit
// multipliers both DCTs share, and the scalar twins of the same arithmetic (kept for tests).
#pragma once

#include <emmintrin.h>

#include <cstdint>

// 16-bit fractions of the forward DCT, each applied to a value pre-shifted so that the fraction stays
// below 1: 0.382683433 (x), 0.541196100 (x << 1), 0.707106781 (x << 1), 1.306562965 (x << 2).
constexpr int16_t kJPGFix0_382 = 25080;
constexpr int16_t kJPGFix0_541 = 17734;
constexpr int16_t kJPGFix0_707 = 23170;
constexpr int16_t kJPGFix1_306 = 21407;
// The inverse DCT keeps the 8-bit constants of the fast integer inverse DCT (round(256 c)) as 16-bit
// fractions applied to x << 2, and forms 2.613125930 x as -1.613125930 x - x. Full 16-bit fractions
// with x << 3 for 2.613 overflow on the hard black-white edges of scanned pages, and any other
// constants would leave the decoded samples off by one from the platform codec's fast IDCT, which the
// colour conversion then triples.
constexpr int16_t kJPGFix1_082 = 277 << 6;
constexpr int16_t kJPGFix1_414 = 362 << 6;
constexpr int16_t kJPGFix1_847 = 473 << 6;
constexpr int16_t kJPGFixM1_613 = -((669 - 256) << 6);

inline void jpgTranspose8x16(__m128i r[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Dequantises one block of quantised coefficients (natural order) with 16-bit multipliers, transforms
// it and writes 8 lines of 8 samples limited to 0..255.
void jpgInverseDCTSIMD(const int16_t* pMultipliers, const int16_t* pCoef, uint8_t* pOut, int32_t lStride);
void jpgInverseDCTScalar(const int16_t* pMultipliers, const int16_t* pCoef, uint8_t* pOut, int32_t lStride);

// One line of samples of each component, as the upsampling reads them.
struct JPGColorLine {
    const uint8_t* pSample[3];   // Y, Cb, Cr (or R, G, B when untransformed)
    int32_t lHStep[3];           // 1, or 2 when a sample covers two pixels
};

// Upsamples and converts one line into pixels of 3 or 4 bytes with R, G and B at the given byte
// positions: R = Y + ((179 (Cr-128)) >> 7), G = Y + ((-43 (Cb-128) - 90 (Cr-128)) >> 7),
// B = Y + ((227 (Cb-128)) >> 7), each limited to 0..255; untransformed samples are only placed.
// A fourth byte is left as it is.
void jpgConvertYCbCrToRGBSIMD(const JPGColorLine& line, int32_t lUntransformed, uint8_t* pDst,
                              int32_t lBytesPerPixel, const int32_t* pPositions, int32_t lWidth);
void jpgConvertYCbCrToRGBScalar(const JPGColorLine& line, int32_t lUntransformed, uint8_t* pDst,
                                int32_t lBytesPerPixel, const int32_t* pPositions, int32_t lWidth);
