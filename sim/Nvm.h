// The scanner's NVM record: its fields and the two big-endian layouts in which the device holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace scansim {

// Field values in host order. Fields marked "format 2" exist only in the longer layout.
struct NvmRecord {
    uint32_t padScanCount = 0;
    uint32_t adfSingleScanCount = 0;
    uint32_t adfDuplexScanCount = 0;
    uint32_t flatbedScanCount = 0;
    int16_t leadingEdgeFlatbed = 0;
    int16_t sideEdgeFlatbed = 0;
    int16_t leadingEdgeAdfFront = 0;
    int16_t sideEdgeAdfFront = 0;
    int16_t leadingEdgeAdfRear = 0;
    int16_t sideEdgeAdfRear = 0;
    uint16_t bornMonth = 0;
    uint16_t bornDay = 0;
    uint16_t bornYear = 0;
    uint16_t firstScanMonth = 0;
    uint16_t firstScanDay = 0;
    uint16_t firstScanYear = 0;
    uint16_t verticalMagnification = 0;
    uint16_t horizontalMagnification = 0;
    uint8_t ccdType = 0;
    uint8_t scanSpeed = 0;
    std::array<char, 24> serialNumber{};
    uint16_t powerSavingTime = 0;
    uint32_t rollerCount = 0;
    uint32_t multifeedCount = 0;
    uint32_t jamCount = 0;
    std::array<char, 16> identifyInfo{};
    std::array<char, 16> formalName{};
    uint8_t serviceByte = 0;
    uint8_t preFeed = 0;
    uint8_t preFeedTime = 0;
    uint8_t functionIndex = 0;
    uint16_t powerOffTime = 0;
    uint32_t powerOnTime = 0;
    uint32_t reverseRollerCount = 0;     // format 2
    uint32_t pickupRollerCount = 0;      // format 2
    uint32_t padLife = 0;                // format 2
    uint32_t reverseRollerLife = 0;      // format 2
    uint32_t pickupRollerLife = 0;       // format 2
    uint16_t erpSettingTime = 0;         // format 2
    uint32_t adfRollerLife = 0;          // format 2
    uint32_t frictionRollerCount = 0;    // format 2
    uint32_t frictionRollerLife = 0;     // format 2
    uint8_t lowInkCartridgeWarning = 0;  // format 2
    uint32_t cleanCounter = 0;           // format 2

    bool operator==(const NvmRecord&) const = default;
};

inline constexpr std::size_t kNvmFormat1Size = 132;
inline constexpr std::size_t kNvmFormat2Size = 261;
// The write block carries a two-byte sub-header more than the record it replaces.
inline constexpr std::size_t kNvmFormat1WriteSize = 134;
inline constexpr std::size_t kNvmFormat2WriteSize = 263;
inline constexpr uint16_t kNvmWriteMarker = 20;

namespace datatype {
// One NVM value each: tag n travels as data type 0100h + n - 1. A format-1 record knows tags 1 to 10.
inline constexpr uint16_t kNvmTagFirst = 0x0100;
inline constexpr uint16_t kNvmTagLast = 0x0114;
}  // namespace datatype

// Size of the record in a format (1 or 2); 0 for any other format.
std::size_t nvmRecordSize(int format);

// The record as the device holds it: bytes 0-1 zero (the device stamps the control ID when it sends
// them), byte 2 the format, then the size and every field big-endian at its offset.
// Throws std::invalid_argument for a format other than 1 or 2.
std::vector<uint8_t> encodeNvm(const NvmRecord& record, int format);

// Reads the fields back from device bytes of the format; throws std::invalid_argument when the
// format is not 1 or 2 or the bytes are shorter than its record.
NvmRecord decodeNvm(std::span<const uint8_t> bytes, int format);

}  // namespace scansim
