// Device JPEG: pages compressed as the scanner does, with libjpeg-turbo (internal to the software scanner).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace scansim::detail {

struct JpegPage {
    const uint8_t* pixels = nullptr;  // lines of width x components bytes
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 1;               // 1 gray, 3 colour
    int sampling = 0;                 // luminance sampling: 0 1x1, 1 2x1, 2 1x2, 3 2x2
    uint16_t xRes = 300, yRes = 300;
    const std::array<uint8_t, 128>* tables = nullptr;  // luminance, chrominance; natural order
};

// Lines of one headerless strip.
inline constexpr uint32_t kJpegStripLines = 16;

// A whole baseline JFIF file of the page (standard Huffman tables, the given quantisation tables).
std::vector<uint8_t> encodeJpegFile(const JpegPage& page);

// The page as headerless strips of 16 lines: each strip's entropy-coded data followed by an EOI,
// one after the other. `restartInterval` receives the MCUs of one strip.
std::vector<uint8_t> encodeJpegStrips(const JpegPage& page, uint16_t& restartInterval);

}  // namespace scansim::detail
