// What a simulated scanner says about itself: readable settings and the inquiry page built from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scansim {

// One ability bit of the inquiry page: bit `bit` of page byte `byte`. The named ones are those whose
// meaning the host acts on; any other bit of the ability bytes can be named with abilityBit().
enum class Ability : uint16_t {};

constexpr Ability abilityBit(unsigned byte, unsigned bit) { return static_cast<Ability>(byte * 8 + bit); }
constexpr unsigned abilityByte(Ability a) { return static_cast<unsigned>(a) / 8; }
constexpr unsigned abilityBitIndex(Ability a) { return static_cast<unsigned>(a) % 8; }

namespace ability {
inline constexpr Ability kXYResolutionsDiffer = abilityBit(88, 2);
inline constexpr Ability kSameWindowEveryPage = abilityBit(88, 3);
inline constexpr Ability kSameGammaEveryPage = abilityBit(88, 4);
inline constexpr Ability kWriteNvmTags = abilityBit(89, 1);
inline constexpr Ability kWriteNvmRecord = abilityBit(89, 2);
inline constexpr Ability kReadNvmTags = abilityBit(89, 3);
inline constexpr Ability kReadNvmRecord = abilityBit(89, 4);
inline constexpr Ability kPowerOffTimer = abilityBit(89, 6);
inline constexpr Ability kOverscanHeadTail = abilityBit(91, 0);
inline constexpr Ability kOverscanSides = abilityBit(91, 1);
inline constexpr Ability kJpeg = abilityBit(93, 3);
inline constexpr Ability kYcc422 = abilityBit(93, 6);
inline constexpr Ability kYcc420 = abilityBit(93, 7);
inline constexpr Ability kUltrasonicMask = abilityBit(97, 0);
inline constexpr Ability kImprinter = abilityBit(97, 2);
inline constexpr Ability kQuickReset = abilityBit(120, 0);
inline constexpr Ability kTrayList = abilityBit(120, 3);
}  // namespace ability

// The ability bits of the page: bytes 88 to 93 and 96 to 102, and the low nibble of byte 120. Bytes 94-95
// (the minimum resolution), bits 0-1 of byte 96 (the JPEG form) and the high nibble of byte 120 (the
// gamma width) are settings of their own.
class AbilitySet {
public:
    // Throws std::invalid_argument for a bit outside the ability bits.
    AbilitySet& set(Ability a, bool on = true);
    bool test(Ability a) const;
    static bool holds(Ability a);
    // The ability bits of one page byte (0 for a byte that holds none).
    uint8_t byte(unsigned pageByte) const;

    bool operator==(const AbilitySet&) const = default;

private:
    std::array<uint8_t, 15> bytes88_{};  // page bytes 88 to 102
    uint8_t low120_ = 0;
};

// Image-type bits of bytes 51-53.
namespace imagetype {
inline constexpr uint32_t kLineart = 1u << 0;
inline constexpr uint32_t kHalftone = 1u << 1;
inline constexpr uint32_t kErrorDiffusion = 1u << 2;
inline constexpr uint32_t kGray = 1u << 3;  // any of bits 3-5 offers gray
inline constexpr uint32_t kColor = 1u << 7; // any of bits 7-9 offers colour
inline constexpr uint32_t kYcc = 1u << 10;
inline constexpr uint32_t kDynamicThreshold = 1u << 11;
inline constexpr uint32_t kJpegColor = 1u << 12;
inline constexpr uint32_t kJbigLineart = 1u << 13;
inline constexpr uint32_t kJbigHalftone = 1u << 14;
inline constexpr uint32_t kJbigErrorDiffusion = 1u << 15;
inline constexpr uint32_t kJpegGray = 1u << 16;
}  // namespace imagetype

// Source bits of bytes 54-55.
namespace source {
inline constexpr uint16_t kDuplexFeeder = 0x04;
inline constexpr uint16_t kFeeder = 0x40;
inline constexpr uint16_t kFlatbed = 0x80;
}  // namespace source

// Extra-channel bits of bytes 56-57.
namespace channel {
inline constexpr uint16_t kInfrared = 1u << 12;
inline constexpr uint16_t kUltraviolet = 1u << 13;
}  // namespace channel

struct Extent {
    uint32_t width = 0;   // in units of the base resolution, 24 bits
    uint32_t length = 0;
    bool operator==(const Extent&) const = default;
};

// How far the scan may reach beyond the paper on one edge: a 2-bit mode and a 14-bit length in units
// of the base resolution.
struct Overscan {
    uint8_t mode = 0;
    uint16_t length = 0;
    bool operator==(const Overscan&) const = default;
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// One row of the feeder's long-page table.
struct LongPage {
    uint8_t key = 0;
    uint8_t divisor = 0;
    uint32_t length = 0;
    bool operator==(const LongPage&) const = default;
};

// The imprinter unit behind the imprinter ability: what its status and information blocks report.
struct ImprinterUnit {
    bool present = true;                       // status byte 7 bit 0
    bool headPresent = true;                   // status byte 7 bit 1
    std::array<uint8_t, 4> statusBytes14{};    // status bytes 14-17, passed on by the host as they are
    std::array<uint8_t, 16> statusBytes18{};   // status bytes 18-33, likewise
    std::array<uint32_t, 4> information{};     // information values at bytes 7, 11, 15 and 19
    uint16_t nvmLength = 256;                  // information bytes 23-24: the unit's NVM block less 7
    bool operator==(const ImprinterUnit&) const = default;
};

struct ScannerModel {
    std::string vendor = "QuorData";  // at most 23 characters
    std::string model = "QM-870";     // at most 31
    std::string firmware = "1.00";    // at most 15
    uint16_t baseResolution = 300;
    Extent flatbedMax{};
    Extent feederMax{2550, 4200};
    Extent minimum{600, 600};
    uint32_t imageTypes = imagetype::kLineart | imagetype::kHalftone | imagetype::kErrorDiffusion | imagetype::kGray |
                          imagetype::kColor | imagetype::kDynamicThreshold | imagetype::kJpegColor |
                          imagetype::kJpegGray;
    uint16_t sources = source::kFeeder | source::kDuplexFeeder;
    uint16_t channels = 0;
    uint16_t opticalResolution = 600;
    uint16_t maxFeederYResolution = 600;
    uint16_t maxFlatbedYResolution = 0;
    uint16_t minimumResolution = 75;
    // Lineart and dynamic threshold, gray, colour, halftone, error diffusion, 4-bit gray.
    std::array<uint8_t, 6> pixelBounds{8, 1, 1, 8, 8, 2};
    uint8_t ultrasonicSensors = 0;
    std::array<Overscan, 4> overscan{};  // head, tail, left, right
    uint8_t jpegForm = 1;                // byte 96 bits 0-1: 1 = pages leave the device as whole JFIF files
    // Background of the front side, the rear side and the flatbed.
    std::array<Rgb, 3> background{Rgb{255, 255, 255}, Rgb{255, 255, 255}, Rgb{255, 255, 255}};
    // Lines per block: lineart and dynamic threshold, gray, colour, halftone, error diffusion,
    // 4-bit gray, JPEG gray, JPEG colour.
    std::array<uint8_t, 8> lineAlignments{1, 1, 1, 1, 1, 1, 16, 16};
    bool wideGamma = false;              // byte 120 high nibble 1: 16-bit gamma tables
    std::vector<uint8_t> halftones{0, 1, 2, 3};  // at most 8 pattern codes
    std::vector<LongPage> longPages;             // at most 8 rows
    AbilitySet abilities = defaultAbilities();
    ImprinterUnit imprinter{};  // served only with ability::kImprinter

    static AbilitySet defaultAbilities();
    bool operator==(const ScannerModel&) const = default;
};

inline constexpr std::size_t kInquiryPageSize = 265;

// Inquiry page 0 of the model, every multi-byte value big-endian. Throws std::invalid_argument for a
// setting the page cannot hold (texts too long, more than 8 list entries, values beyond their field).
std::vector<uint8_t> buildInquiryPage(const ScannerModel& model);

}  // namespace scansim
