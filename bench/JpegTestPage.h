// The A4 300 dpi colour test page of the JPEG benchmarks, built once per process.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct TestPage {
    int width = 0;
    int height = 0;
    int channels = 0;  // R, G, B
    std::vector<uint8_t> pixels;
};

// A document-like page: white paper with faint noise, lines of dark "text" strokes, a colour
// photograph area of smooth gradients and a few saturated colour blocks. Deterministic.
inline const TestPage& A4ColourPage()
{
    static const TestPage page = [] {
        TestPage p;
        p.width = 2480;
        p.height = 3508;
        p.channels = 3;
        p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 24;
        };
        for (int y = 0; y < p.height; ++y) {
            uint8_t* line = p.pixels.data() + static_cast<size_t>(y) * p.width * p.channels;
            for (int x = 0; x < p.width; ++x) {
                int r = 245 + static_cast<int>(next() % 8);
                int g = r;
                int b = r - 3;
                const bool photo = x >= 300 && x < 1500 && y >= 2200 && y < 3100;
                const bool block = x >= 1700 && x < 2200 && y >= 2200 && y < 3100;
                const int textLine = (y - 300) % 60;
                if (photo) {
                    r = (x - 300) * 255 / 1200;
                    g = (y - 2200) * 255 / 900;
                    b = 128 + ((x + y) % 256) / 2;
                } else if (block) {
                    const int band = (y - 2200) / 300;
                    r = band == 0 ? 220 : 30;
                    g = band == 1 ? 200 : 40;
                    b = band == 2 ? 210 : 50;
                } else if (y >= 300 && y < 2100 && x >= 200 && x < 2280 && textLine < 28) {
                    // Glyph-like strokes: vertical stems and horizontal bars inside character cells.
                    const int cx = (x - 200) % 24;
                    const int cy = textLine;
                    const int glyph = ((x - 200) / 24 * 7 + (y - 300) / 60 * 13) % 11;
                    const bool stem = (cx >= 2 && cx < 5) || (glyph > 4 && cx >= 12 && cx < 15);
                    const bool bar = (cy >= 2 && cy < 5) || (glyph % 3 == 0 && cy >= 12 && cy < 15);
                    if (glyph != 0 && cx < 18 && (stem || bar)) {
                        r = g = b = 20 + static_cast<int>(next() % 16);
                    }
                }
                line[x * 3 + 0] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
                line[x * 3 + 1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
                line[x * 3 + 2] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
            }
        }
        return p;
    }();
    return page;
}

}  // namespace bench
