// Host-side steps of a scan job for the simulator tests: window, reserve, image reads to the end of a
// sheet, release and media check, with the sense read after each check condition.
#pragma once

#include <optional>

#include "tests/sim/SimHost.h"

namespace scansim::test {

// Plays the host's side of a scan job against a ScanSim. Each command helper builds a 12-byte
// block and hands it to stepIn or stepOut, and both pass the reply through finish, which fetches
// the sense when the status reports a check condition. readToEnd repeats image reads on top of
// this and gathers the valid bytes, while patternOf builds the bytes a test compares them with.
// The helpers keep no state of their own, so the order of calls on one ScanSim is the order of the
// job.
inline Block readBlock(uint16_t type, uint32_t length, uint8_t extra = 0)
{
    return Block{0xA8, 0x12, 0x34, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0,
                 static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), extra};
}

inline Block sendBlockOf(uint16_t type, uint32_t length)
{
    return Block{0xAA, 0x12, 0x34, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0,
                 static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
}

struct Step {
    Bytes data;
    Bytes status;
    std::optional<Bytes> sense;  // read after a check condition
    bool check() const { return sense.has_value(); }
    // Sense bytes 7 and 8 joined high byte first, so 80h and 04h give 0x8004. Without a sense the
    // result is 0, so test check() first where that matters.
    uint16_t ascq() const { return sense ? static_cast<uint16_t>(((*sense)[7] << 8) | (*sense)[8]) : 0; }
    uint32_t info() const
    {
        return sense ? (uint32_t{(*sense)[9]} << 24) | (uint32_t{(*sense)[10]} << 16) | (uint32_t{(*sense)[11]} << 8) |
                           (*sense)[12]
                     : 0;
    }
};

// Sense is filled only for a 3-byte status whose last byte is 2, which is why check() can stand
// for the status byte.
inline Step finish(ScanSim& sim, Reply r)
{
    Step s{std::move(r.data), std::move(r.status), std::nullopt};
    // The size is tested before the index, so a short status passes through unread. The sense is
    // fetched here, before another command can come between it and the exchange it explains.
    if (s.status.size() == 3 && s.status[2] == 2)
        s.sense = requestSense(sim);
    return s;
}

inline Step stepIn(ScanSim& sim, const Block& b, std::size_t n) { return finish(sim, runIn(sim, b, n)); }
inline Step stepOut(ScanSim& sim, const Block& b, const Bytes& d) { return finish(sim, runOut(sim, b, d)); }

inline Step setWindow(ScanSim& sim, const Bytes& descriptor)
{
    // The length has three bytes in this block, 8 to 10: a 96-byte descriptor gives 00 00 60.
    const auto n = static_cast<uint32_t>(descriptor.size());
    return stepOut(sim, Block{0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0},
                   descriptor);
}
inline Step reserve(ScanSim& sim, uint8_t parameter = 2)
{
    return stepIn(sim, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, parameter}, 0);
}
inline Step release(ScanSim& sim, uint8_t link = 0)
{
    return stepIn(sim, Block{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, link}, 0);
}
inline Step mediaCheck(ScanSim& sim) { return stepIn(sim, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5); }
inline Step readImage(ScanSim& sim, uint32_t length) { return stepIn(sim, readBlock(0x0000, length), length); }
inline Step readType(ScanSim& sim, uint16_t type, uint32_t length) { return stepIn(sim, readBlock(type, length), length); }
inline Step sendType(ScanSim& sim, uint16_t type, const Bytes& data)
{
    return stepOut(sim, sendBlockOf(type, static_cast<uint32_t>(data.size())), data);
}

// Reads image blocks until a read ends with a check condition; the valid bytes of all reads.
struct ImageRead {
    Bytes bytes;
    std::vector<Step> ends;  // the reads that ended with a check condition (the last one ended the loop)
    std::size_t reads = 0;
};

// maxReads bounds the loop when no check condition comes. In that case ends stays empty, so a
// caller should check its size before it uses ends[0].
inline ImageRead readToEnd(ScanSim& sim, uint32_t block, std::size_t maxReads = 100000)
{
    ImageRead r;
    while (r.reads < maxReads) {
        Step s = readImage(sim, block);
        ++r.reads;
        if (!s.check()) {
            r.bytes.insert(r.bytes.end(), s.data.begin(), s.data.end());
            continue;
        }
        // The sense's info counts the valid bytes of the final read. The cap keeps the copy inside
        // the data that arrived: info 5000 with 4096 bytes takes 4096.
        const std::size_t valid = std::min<std::size_t>(s.info(), s.data.size());
        r.bytes.insert(r.bytes.end(), s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(valid));
        // Moving the step empties it, so this has to follow the copy of its data.
        r.ends.push_back(std::move(s));
        break;
    }
    return r;
}

inline Bytes patternOf(uint32_t sheet, Side side, uint32_t lines, uint32_t bytesPerLine)
{
    Bytes b;
    b.reserve(static_cast<std::size_t>(lines) * bytesPerLine);
    for (uint32_t line = 0; line < lines; ++line)
        for (uint32_t x = 0; x < bytesPerLine; ++x)
            b.push_back(patternByte(sheet, side, line, x));
    return b;
}

// Big-endian writers for hand-written records.
inline void be16(Bytes& b, std::size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// Overwrites four bytes in place and does not grow b, so b must already hold at + 4 bytes. Value
// 40 at offset 31 puts 00 00 00 28 in bytes 31 to 34.
inline void be32(Bytes& b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace scansim::test
