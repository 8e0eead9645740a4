// Host helpers for the tests of a simulated device with a model: typed read and send blocks, the
// senses the device refuses with, and byte patterns written out as patches over zeros.
#pragma once

#include <initializer_list>
#include <utility>

#include "tests/sim/SimHost.h"

namespace scansim::test {

inline Block readCmd(uint16_t type, uint32_t length)
{
    return Block{0xA8, 0x12, 0x34, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0,
                 static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
}

inline Block sendCmd(uint16_t type, uint32_t length)
{
    Block b = readCmd(type, length);
    b[0] = 0xAA;
    return b;
}

// The data length a read or send block names.
inline uint32_t namedLength(const Block& b)
{
    return (uint32_t{b[7]} << 24) | (uint32_t{b[8]} << 16) | (uint32_t{b[9]} << 8) | uint32_t{b[10]};
}

inline Bytes firstBytes(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

inline Config modelConfig(const ScannerModel& model = {}, int nvmFormat = 1)
{
    Config c;
    c.model = model;
    c.nvmFormat = nvmFormat;
    return c;
}

inline ScannerModel withImprinter()
{
    ScannerModel m;
    m.abilities.set(ability::kImprinter);
    return m;
}

// `size` zero bytes with each run of bytes put at its offset.
inline Bytes patched(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> runs)
{
    Bytes out(size, 0);
    for (const auto& [at, bytes] : runs)
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

inline const Bytes kSenseNone = senseBytes(0, 0, 0);
inline const Bytes kInvalidField = senseBytes(5, 0x26, 0x00);
inline const Bytes kInvalidValue = senseBytes(5, 0x26, 0x02);
inline const Bytes kLengthError = senseBytes(5, 0x1A, 0x00);

}  // namespace scansim::test
