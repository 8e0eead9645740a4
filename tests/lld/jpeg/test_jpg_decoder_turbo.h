// libjpeg-turbo as the reference of the own codec's tests: encoding, coefficient reading and
// decoding with the settings the comparisons need, and deterministic test images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jpgtest {

struct TurboEncodeOptions {
    int components = 3;          // 1 gray, 3 colour (input RGB)
    int hFactor = 1;             // luminance factors; chroma is 1 x 1
    int vFactor = 1;
    int restartInterval = 0;     // MCUs, 0 = none
    int quality = 85;
    bool progressive = false;
};

// Encodes rows of 1 or 3 bytes per pixel. Empty on failure.
std::vector<uint8_t> TurboEncode(const std::vector<uint8_t>& pixels, int width, int height,
                                 const TurboEncodeOptions& options);

// Quantised coefficients of every block of the MCU grid, per component, natural order.
struct TurboCoefficients {
    int components = 0;
    int hFactor[3] = {};
    int vFactor[3] = {};
    int widthInBlocks[3] = {};   // padded to whole MCUs
    int heightInBlocks[3] = {};
    std::vector<int16_t> blocks[3];
    const int16_t* Block(int c, int bx, int by) const
    {
        return blocks[c].data() + (static_cast<size_t>(by) * widthInBlocks[c] + bx) * 64;
    }
};
bool TurboReadCoefficients(const std::vector<uint8_t>& jpeg, TurboCoefficients* out);

// Decodes with the fast integer inverse DCT and no fancy upsampling: gray as gray, colour as
// YCbCr samples (3 bytes per pixel). Empty on failure.
std::vector<uint8_t> TurboDecodeRaw(const std::vector<uint8_t>& jpeg, int* width, int* height, int* components);

// A deterministic image of smooth gradients, edges and noise, 1 to 4 bytes per pixel.
std::vector<uint8_t> TestImage(int width, int height, int bytesPerPixel, unsigned seed, int noise = 24);

// YCbCr to RGB as the own decoder defines it.
void ConvertPixel(int y, int cb, int cr, uint8_t rgb[3]);

}  // namespace jpgtest
