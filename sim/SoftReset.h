// The soft-reset block: how many the device took and what the last one asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace scansim {

namespace datatype {
inline constexpr uint16_t kSoftReset = 0x00FF;  // send, 12 bytes
}  // namespace datatype

inline constexpr std::size_t kSoftResetSize = 12;

struct SoftResetLog {
    uint64_t count = 0;
    std::array<uint8_t, 8> last{};  // bytes 4-11 of the last block taken; byte 0 is the reset mode
};

}  // namespace scansim
