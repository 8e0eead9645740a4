// libjpeg-turbo called directly with the platform codec's settings, as the reference of the bridge's
// tests, and the smoothing the bridge applies to decoded colour, written out plainly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bridgetest {

struct EncodeSettings {
    int inChannels = 3;      // 1 gray, 3 RGB, 4 RGBX
    bool rgbJpeg = false;    // store untransformed RGB instead of YCbCr
    int hFactor = 1;         // luminance factors
    int vFactor = 1;
    int quality = 75;
    int xDensity = 300;
    int yDensity = 300;
};

// Encodes as the platform does: baseline, standard tables, islow DCT, no restart interval.
std::vector<uint8_t> Encode(const uint8_t* pixels, int width, int height, size_t stride, const EncodeSettings& s);

// Decodes as the platform does: islow IDCT, no fancy upsampling; gray as 1 byte, colour as R, G, B.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& jpeg, int* width, int* height, int* channels);

// True when libjpeg reads the whole image without a warning.
bool DecodesCleanly(const std::vector<uint8_t>& jpeg);

// Rows 3 and 4 of every 8: dark pixels close to the row above (row 3) or below (row 4) take its
// values or move half way to them. Rows from height - 2 on are left.
void Compensate(uint8_t* rgb, int width, int height, size_t stride, int bytesPerPixel);

// A deterministic image: smooth gradients, some dark areas and noise; 1, 3 or 4 bytes a pixel.
std::vector<uint8_t> Picture(int width, int height, int bytesPerPixel, unsigned seed);

}  // namespace bridgetest
