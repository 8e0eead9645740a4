// Fuzz target of the own JPEG decoder: the marker parser (full and information-only), strip decoding
// into every pixel format, and the JFIF assembler's reading of JPEG strips.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"

namespace {

// Larger frames are parsed but not decoded, so that one input stays fast.
constexpr int64_t kMaxDecodePixels = 1 << 20;

void Decode(const uint8_t* data, uint32_t size, uint8_t selector)
{
    // The id filled in here owns the decoder's state, so each path after a successful open ends in
    // LWJPGResetJpeg.
    int32_t id = 0, bits = 0, width = 0, height = 0;
    if (LWJPGWriteJFIF(&id, data, size, 0, &bits, &width, &height, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != JPGMsg_Ok) {
        return;
    }
    // The product is formed in 64 bits, since both factors come from the input and could overflow
    // an int32_t.
    if (int64_t{width} * height > kMaxDecodePixels) {
        LWJPGResetJpeg(&id);
        return;
    }
    // One selector byte sets the whole output format: 0x65 gives 24 bits, seq 25 % 6 = 1, strips
    // of 16 lines and one spare byte per line.
    const int32_t outBits = (selector & 3) == 0 ? 8 : ((selector & 3) == 1 ? 24 : 32);
    const uint32_t seq = (selector >> 2) % 6;
    const int32_t strip = (selector & 0x20) ? 16 : 64;
    const int32_t stride = width * outBits / 8 + (selector >> 6);
    std::vector<uint8_t> lines(static_cast<size_t>(stride) * strip);
    // The strip call takes the address of id, so id is tested again each round. The last strip
    // holds only the lines left: height 40 in strips of 16 gives 16, 16 and 8.
    for (int32_t y = 0; y < height && id != 0; y += strip) {
        const int32_t count = height - y < strip ? height - y : strip;
        if (LWJPGJpegDecoderStrip(&id, lines.data(), outBits, seq, y, count, stride) != JPGMsg_Ok) {
            break;
        }
    }
    LWJPGResetJpeg(&id);
}

void Join(const uint8_t* data, int32_t size)
{
    JPGJFIF join{};
    join.lWidth = 64;
    join.lHeight = 64;
    join.lBitsPerPixel = 24;
    join.lStripHeight = 32;
    join.lRestartInterval = -1;
    join.pLumTable = jpgStdLumQuant;
    join.pChromTable = jpgStdChromQuant;
    const int32_t half = size / 2;
    // The finishing call, which passes no data, runs only if both halves were accepted. A size of
    // 1 makes half 0, so only the free runs.
    if (half > 0 && jpgJFIFWrite(data, &join, half, 0) == JPGMsg_Ok &&
        jpgJFIFWrite(data + half, &join, size - half, 0) == JPGMsg_Ok) {
        jpgJFIFWrite(nullptr, &join, 0, 1);
    }
    jpgJFIFFree(&join);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no middle byte to use as selector, and the upper bound keeps both
    // narrowing casts of size exact.
    if (size == 0 || size > (1u << 24)) {
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    int32_t bits = 0, width = 0, height = 0, mcus = 0, strips = 0;
    LWJPGWriteJFIF(nullptr, data, n, 1, &bits, &width, &height, nullptr, nullptr, &mcus, &strips, nullptr, nullptr,
                   nullptr);
    Decode(data, n, data[size / 2]);
    Join(data, static_cast<int32_t>(size));
    return 0;
}
