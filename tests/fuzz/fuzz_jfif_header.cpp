// Fuzz target of the JFIF writer: the header walk of a first input that is a complete JPEG file,
// the reduction of later strip files to their entropy data, the joining and the finished header.
// Input: four setting bytes, then the data, cut in two inputs at a point the settings choose.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lld/engine/TLJFIFWriter.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool KnownResult(int32_t r)
{
    return r == kTLJFIFOk || r == kTLJFIFWrongParameters || r == kTLJFIFNotSupported || r == kTLJFIFWrongSequence ||
           r == kTLJFIFLowMemory || r == kTLJFIFInvalidMCUCount;
}

std::vector<uint8_t> Collected(const TLJFIFContext& c)
{
    return c.pJFIF ? std::vector<uint8_t>(c.pJFIF, c.pJFIF + c.nJFIFSize) : std::vector<uint8_t>{};
}

// One call; a failure must leave the collected data as it was, and the data stays inside the buffer.
void Call(TLJFIFContext& c, const uint8_t* data, size_t size, int32_t finish)
{
    const std::vector<uint8_t> before = Collected(c);
    const int32_t result = TLJFIFWrite(&c, data, static_cast<int32_t>(size), finish);
    fuzz::Check(KnownResult(result), "result is one of the writer's codes");
    if (result != kTLJFIFOk) {
        fuzz::Check(Collected(c) == before, "a failure leaves the collected data unchanged");
        return;
    }
    if (c.in.pJFIFMem) {
        fuzz::Check(c.pJFIF >= c.in.pJFIFMem, "the file starts inside the buffer");
        fuzz::Check(c.pJFIF + c.nJFIFSize <= c.in.pJFIFMem + c.nJFIFMemSize, "the file ends inside the buffer");
    }
    if (finish && c.in.nFinished && (c.in.nHasHeader || c.nBitPerPixel != 1)) {
        fuzz::Check(c.nJFIFSize >= 2 && c.pJFIF[0] == 0xFF && c.pJFIF[1] == 0xD8, "a finished JFIF starts with SOI");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 20)) {
        return 0;
    }
    static const int32_t kIntervals[4] = {0, -1, 6, 65535};
    static const int32_t kBits[4] = {8, 24, 1, 16};
    static const uint8_t kLuma[64] = {16, 11, 10, 16, 24, 40, 51, 61};
    static const uint8_t kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99};
    const uint8_t flags = data[0];
    TLJFIFContext c{};
    c.nDRI = kIntervals[flags & 3];
    c.nBitPerPixel = kBits[(flags >> 2) & 3];
    c.nAdobe = (flags >> 4) & 1;
    c.nZigzagTables = (flags >> 5) & 1;
    c.nSampling = data[1] % 5;
    c.nWidth = 8 + data[2];
    c.nHeight = (flags & 0x40) ? 0 : 64;
    c.nHeightStrip = 8 * (data[3] & 7);
    c.nResolutionX = c.nResolutionY = 300;
    c.pLumaTable = kLuma;
    c.pChromaTable = (flags & 0x80) ? nullptr : kChroma;

    const uint8_t* body = data + 4;
    const size_t bodySize = size - 4;
    const size_t cut = bodySize ? (static_cast<size_t>(data[3] >> 3) * bodySize) / 31 : 0;
    Call(c, body, cut, 0);
    Call(c, body + cut, bodySize - cut, 0);
    // The first input once more, as a later strip: a complete file is reduced to its entropy data.
    Call(c, body, cut, 0);
    Call(c, nullptr, 0, 1);
    TLJFIFFree(&c);
    return 0;
}
