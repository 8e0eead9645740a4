// The imprinter unit as the host sees it through its data types, and what the device keeps of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace scansim {

namespace datatype {
inline constexpr uint16_t kImprinterStatus = 0x0200;      // read, 71 bytes
inline constexpr uint16_t kImprinterInfo = 0x0201;        // read, 74 bytes
inline constexpr uint16_t kImprinterParameters = 0x0202;  // send, 39 bytes
inline constexpr uint16_t kImprinterMode = 0x0203;        // send, 8 bytes or the multi-page block
inline constexpr uint16_t kImprinterDateTimeGlyphs = 0x0204;
inline constexpr uint16_t kImprinterCounter = 0x0205;
inline constexpr uint16_t kImprinterImage = 0x0206;
inline constexpr uint16_t kImprinterClock = 0x0207;       // send, 14 bytes
inline constexpr uint16_t kImprinterNvm = 0x020B;         // read and send, the information's length + 7
inline constexpr uint16_t kImprinterHead = 0x020C;        // send, 8 bytes
inline constexpr uint16_t kImprinterMotor = 0x020D;       // send, 8 bytes
}  // namespace datatype

inline constexpr std::size_t kImprinterStatusSize = 71;
inline constexpr std::size_t kImprinterInfoSize = 74;
// The largest variable block (glyphs, print image, multi-page settings) the unit takes.
inline constexpr std::size_t kMaxImprinterBlock = 1u << 20;

struct ImprinterState {
    bool present = false;      // the device announces an imprinter and the unit is there
    bool headPresent = false;  // and its head is
    bool headEnabled = false;
    bool motorRunning = false;
    uint8_t motorCommand = 0;  // byte 7 of the last motor block: 01h, 05h start, 02h, 00h stop
    uint8_t printMode = 0;     // byte 7 of the last 8-byte mode block
    bool multiPage = false;    // the last mode block was a multi-page block
    // The last block accepted for each send type, as it crossed the pipe.
    std::map<uint16_t, std::vector<uint8_t>> blocks;
    // The unit's NVM block as the device holds it (bytes 0-1 zero).
    std::vector<uint8_t> nvmBlock;
};

}  // namespace scansim
