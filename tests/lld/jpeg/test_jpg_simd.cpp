// The SSE2 paths of the own codec against their scalar twins, bit for bit, on random input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "lld/jpeg/JPGDecoderSIMD.h"
#include "lld/jpeg/JPGEncoder.h"
#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"

namespace {

TEST(SimdForwardDCT, EqualsScalarOnRandomBlocks)
{
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> sample(-128, 127);
    // Beyond the sample range the 16-bit lanes saturate and wrap; both paths must do it alike.
    std::uniform_int_distribution<int> wide(-40000, 40000);
    std::uniform_int_distribution<int> divisor(1, 4000);
    for (int round = 0; round < 20000; ++round) {
        int32_t a[64], b[64], div[64];
        for (int i = 0; i < 64; ++i) {
            a[i] = b[i] = round % 4 == 3 ? wide(rng) : sample(rng);
            div[i] = round % 2 ? divisor(rng) : 1 + (i % 7);
        }
        jpgForwardDCTQuantSIMD(a, div);
        jpgForwardDCTQuantScalar(b, div);
        ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "round " << round;
    }
}

TEST(SimdForwardDCT, FlatBlockGivesOnlyDC)
{
    int32_t block[64];
    int32_t ones[64];
    for (int i = 0; i < 64; ++i) {
        block[i] = 100;
        ones[i] = 1;
    }
    jpgForwardDCTQuantSIMD(block, ones);
    EXPECT_EQ(block[0], 6400);  // the scaled DCT leaves a factor of 8 x 8 on the DC term
    for (int i = 1; i < 64; ++i) {
        EXPECT_EQ(block[i], 0) << i;
    }
}

TEST(SimdInverseDCT, EqualsScalarOnRandomBlocks)
{
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> coef(-32768, 32767);
    std::uniform_int_distribution<int> small(-64, 64);
    std::uniform_int_distribution<int> mult(0, 2000);
    std::uniform_int_distribution<int> sparse(0, 9);
    for (int round = 0; round < 20000; ++round) {
        alignas(16) int16_t m[64];
        int16_t c[64];
        for (int i = 0; i < 64; ++i) {
            m[i] = static_cast<int16_t>(mult(rng));
            const bool keep = round % 3 != 0 || sparse(rng) == 0;
            c[i] = static_cast<int16_t>(keep ? (round % 2 ? coef(rng) : small(rng)) : 0);
        }
        uint8_t a[8 * 12], b[8 * 12];
        std::memset(a, 0xA5, sizeof(a));
        std::memset(b, 0xA5, sizeof(b));
        jpgInverseDCTSIMD(m, c, a, 12);
        jpgInverseDCTScalar(m, c, b, 12);
        ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "round " << round;
    }
}

TEST(SimdForwardDCT, MatchesTheScaledDCTInNaturalOrder)
{
    // With divisors of 1 the output is the scaled transform, 8 s(u) s(v) F(v, u) with s(0) = 1 and
    // s(k) = sqrt(2) cos(k pi / 16): compared with a floating-point DCT it shows orientation and scale.
    // The fast transform keeps no fraction between its passes, so small terms may be off by a few units.
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> sample(-128, 127);
    const double pi = std::acos(-1.0);
    auto s = [&](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16); };
    int32_t ones[64];
    for (int32_t& v : ones) {
        v = 1;
    }
    for (int round = 0; round < 200; ++round) {
        int32_t block[64];
        for (int i = 0; i < 64; ++i) {
            // Smooth along x, rough along y, so a transposed result cannot pass.
            block[i] = round % 2 ? sample(rng) : (i % 8) * 30 - 100 + ((i / 8) % 2) * 20;
        }
        double reference[64];
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                double sum = 0;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        sum += block[y * 8 + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                    }
                }
                const double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
                reference[v * 8 + u] = 8 * s(u) * s(v) * 0.25 * cu * cv * sum;
            }
        }
        jpgForwardDCTQuantSIMD(block, ones);
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(block[i], reference[i], 16 + std::fabs(reference[i]) * 0.02) << "round " << round << " i " << i;
        }
    }
}

TEST(SimdColour, EqualsScalarForEveryLayout)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    const int sequences[][4] = {{0, 1, 2, 0}, {2, 1, 0, 0}, {0, 1, 2, 3}, {2, 1, 0, 3}, {1, 2, 3, 0}};
    for (int width : {1, 7, 15, 16, 17, 31, 32, 33, 100, 257}) {
        std::vector<uint8_t> y(width + 32), cb(width + 32), cr(width + 32);
        for (auto* plane : {&y, &cb, &cr}) {
            for (auto& v : *plane) {
                v = static_cast<uint8_t>(byte(rng));
            }
        }
        for (int step : {1, 2}) {
            for (const auto& pos : sequences) {
                for (int bpp : {3, 4}) {
                    if (bpp == 3 && (pos[0] == 3 || pos[1] == 3 || pos[2] == 3)) {
                        continue;
                    }
                    for (int untransformed : {0, 1}) {
                        JPGColorLine line{{y.data(), cb.data(), cr.data()}, {1, step, step}};
                        // One spare pixel behind the line shows any write past its end.
                        std::vector<uint8_t> a((width + 1) * bpp, 0x5A), b((width + 1) * bpp, 0x5A);
                        jpgConvertYCbCrToRGBSIMD(line, untransformed, a.data(), bpp, pos, width);
                        jpgConvertYCbCrToRGBScalar(line, untransformed, b.data(), bpp, pos, width);
                        ASSERT_EQ(a, b) << "width " << width << " step " << step << " bpp " << bpp;
                        for (int k = 0; k < bpp; ++k) {
                            ASSERT_EQ(a[width * bpp + k], 0x5A) << "wrote past the line, width " << width;
                        }
                        if (bpp == 4) {
                            const int fourth = 6 - pos[0] - pos[1] - pos[2];
                            ASSERT_EQ(a[fourth], 0x5A) << "the fourth byte must stay";
                        }
                    }
                }
            }
        }
    }
}

TEST(SimdColourMCU, EqualsTheProductTables)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    const int32_t sequences[][4] = {{0, 1, 2, 0}, {2, 1, 0, 0}, {0, 1, 2, 3}, {2, 1, 0, 3}, {1, 2, 3, 0}};
    for (int sampling : {0, 16, 32, 48}) {
        for (const auto& pos : sequences) {
            for (int bpp : {3, 4}) {
                if (bpp == 3 && pos[0] + pos[1] + pos[2] != 3) {
                    continue;
                }
                int32_t id = 0;
                ASSERT_EQ(LWJPGJpegEncoder(&id, 0, sampling, 75, 8 * bpp, 1, 16, 16, 72, 72), JPGMsg_Ok);
                const JPGImageContext& ctx = *jpgGetContext(id);
                for (int round = 0; round < 50; ++round) {
                    // Exactly one MCU of pixels, so a read past the last pixel is caught by ASan.
                    std::vector<uint8_t> pixels(static_cast<size_t>(ctx.lMCUWidth) * ctx.lMCUHeight * bpp);
                    for (auto& v : pixels) {
                        v = static_cast<uint8_t>(round == 0 ? 255 : byte(rng));
                    }
                    JPGMCUSource src{pixels.data(), ctx.lMCUWidth * bpp, bpp, {pos[0], pos[1], pos[2], pos[3]}};
                    JPGBlockArea a{}, b{};
                    jpgBuildColorMCUSIMD(src, ctx, &a);
                    jpgBuildColorMCU(src, ctx, jpgBuildYCbCrTables(), &b);
                    for (int c = 0; c < 3; ++c) {
                        ASSERT_EQ(a.comp[c].lBlockCount, b.comp[c].lBlockCount);
                        ASSERT_EQ(std::memcmp(a.comp[c].lBlock, b.comp[c].lBlock, sizeof(int32_t) * 64 * a.comp[c].lBlockCount), 0)
                            << "sampling " << sampling << " bpp " << bpp << " component " << c;
                    }
                }
                LWJPGResetJpeg(&id);
            }
        }
    }
}

TEST(SimdColour, FormulaValues)
{
    // R = Y + ((179 (Cr-128)) >> 7), G = Y + ((-43 (Cb-128) - 90 (Cr-128)) >> 7),
    // B = Y + ((227 (Cb-128)) >> 7): worked by hand for three pixels.
    const uint8_t y[3] = {100, 0, 255}, cb[3] = {200, 0, 255}, cr[3] = {50, 255, 0};
    JPGColorLine line{{y, cb, cr}, {1, 1, 1}};
    const int32_t pos[4] = {0, 1, 2, 0};
    uint8_t out[9];
    jpgConvertYCbCrToRGBScalar(line, 0, out, 3, pos, 3);
    // Pixel 0: cb 72, cr -78: R 100 + (-13962 >> 7 = -110) = 0 (clamped from -10); G 100 + ((-3096 + 7020) >> 7 = 30)
    // = 130; B 100 + (16344 >> 7 = 127) = 227.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 130);
    EXPECT_EQ(out[2], 227);
    // Pixel 1: cb -128, cr 127: R 0 + (22733 >> 7 = 177); G 0 + ((5504 - 11430) >> 7 = -47) -> 0; B -227 -> 0.
    EXPECT_EQ(out[3], 177);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0);
    // Pixel 2: cb 127, cr -128: R 255 - 179 = 76; G 255 + ((-5461 + 11520) >> 7 = 47) -> 255; B 255 + 225 -> 255.
    EXPECT_EQ(out[6], 76);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[8], 255);
}

}  // namespace
