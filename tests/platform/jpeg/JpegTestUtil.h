// Images, encodes and reference decodes shared by the platform JPEG codec tests.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/jpeg/Jpeg.h"

namespace jpegtest {

// A smooth, channel-distinct image (little JPEG error) with channels bytes a pixel; with 4 channels the
// fourth byte holds 0x5A.
std::vector<uint8_t> Gradient(int width, int height, int channels);

struct Encoded {
    int32_t code = 0;
    std::vector<uint8_t> bytes;
};

// Encodes through the platform codec with the given DIB and JPEG layout.
Encoded Encode(const std::vector<uint8_t>& pixels, int width, int height, int channels,
               platform::jpeg::DibColor dibColor, platform::jpeg::JpegColor jpegColor,
               platform::jpeg::Subsampling sampling, int quality = 95);

// Properties for decoding jpeg into out (sized here), whole image, without the session.
platform::jpeg::Properties DecodeProps(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out, int width,
                                       int height, int channels, platform::jpeg::DibColor color);

// libjpeg itself, as the reference: RGB (3) or gray (1) output, islow, no fancy upsampling.
std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t>& jpeg, int channels);

// A baseline JPEG straight from libjpeg with a restart marker after every MCU (gray 1 or YCbCr 4:2:0 3).
std::vector<uint8_t> EncodeWithRestarts(const std::vector<uint8_t>& pixels, int width, int height, int channels);

// Offset of the n-th (0-based) restart marker, or -1.
long RestartMarkerOffset(const std::vector<uint8_t>& jpeg, int n);

// Largest absolute difference between two equally long buffers (256 when the lengths differ).
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace jpegtest
