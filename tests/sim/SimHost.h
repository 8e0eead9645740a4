// A minimal host for the simulator tests: sends command blocks and moves bytes on the pipes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ScanSim.h"

namespace scansim::test {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, kCommandBlockSize>;

inline constexpr uint16_t kCtrl = 0x1234;
inline constexpr ControlSetup kCommandSetup{request::kVendorOut, request::kCommand, 0, 0};

inline Transfer sendBlock(ScanSim& sim, const Block& block) { return sim.controlOut(kCommandSetup, block); }

// One bulk-in read of up to `n` bytes; the result lands in *result when given.
inline Bytes readBulk(ScanSim& sim, std::size_t n, Result* result = nullptr)
{
    Bytes out(n);
    const Transfer t = sim.bulkIn(out);
    out.resize(t.count);
    if (result != nullptr)
        *result = t.result;
    return out;
}

// Reads until `n` bytes arrived or a read brings nothing, as a host's read loop would.
inline Bytes readFull(ScanSim& sim, std::size_t n)
{
    Bytes out;
    while (out.size() < n) {
        Bytes part = readBulk(sim, n - out.size());
        if (part.empty())
            break;
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

struct Reply {
    Transfer command;
    Bytes data;
    Bytes status;
};

// Command block, data-in phase of `readLength` bytes, status.
inline Reply runIn(ScanSim& sim, const Block& block, std::size_t readLength)
{
    Reply r;
    r.command = sendBlock(sim, block);
    if (readLength > 0)
        r.data = readFull(sim, readLength);
    r.status = readBulk(sim, kStatusSize);
    return r;
}

// Command block, data-out phase, status.
inline Reply runOut(ScanSim& sim, const Block& block, const Bytes& data)
{
    Reply r;
    r.command = sendBlock(sim, block);
    if (!data.empty())
        sim.bulkOut(data);
    r.status = readBulk(sim, kStatusSize);
    return r;
}

inline Bytes requestSense(ScanSim& sim, uint8_t mode = 0)
{
    return runIn(sim, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, mode}, kSenseSize).data;
}

inline std::string hex(const Bytes& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

// The 44-byte sense record: response code 70h, key, ASC, ASCQ, info; image fields zero.
inline Bytes senseBytes(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0)
{
    Bytes s(kSenseSize, 0);
    s[4] = 0x70;
    s[5] = key;
    s[7] = asc;
    s[8] = ascq;
    s[9] = static_cast<uint8_t>(info >> 24);
    s[10] = static_cast<uint8_t>(info >> 16);
    s[11] = static_cast<uint8_t>(info >> 8);
    s[12] = static_cast<uint8_t>(info);
    return s;
}

inline const Bytes kGood{0x12, 0x34, 0x00};
inline const Bytes kCheck{0x12, 0x34, 0x02};

}  // namespace scansim::test
