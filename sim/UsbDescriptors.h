// The software scanner's standard USB descriptors (device descriptor, language list, strings), built
// from its configuration as a host controller would read them on the default pipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/ScanSim.h"

namespace scansim {

namespace descriptor {
inline constexpr uint8_t kDevice = 0x01;
inline constexpr uint8_t kString = 0x03;
inline constexpr std::size_t kDeviceSize = 18;
inline constexpr uint16_t kLanguageUsEnglish = 0x0409;  // the one language the device's strings are in
// String indices; a string the configuration leaves empty has index 0 (none) in the device descriptor.
inline constexpr uint8_t kManufacturerIndex = 1;
inline constexpr uint8_t kProductIndex = 2;
inline constexpr uint8_t kSerialNumberIndex = 3;
// A string descriptor's length is one byte: at most 126 UTF-16 units follow its 2-byte header.
inline constexpr std::size_t kMaxStringUnits = 126;
}  // namespace descriptor

// The 18-byte device descriptor (little-endian fields): USB 2.0, vendor, product, bcdDevice, string
// indices, one configuration.
std::array<uint8_t, descriptor::kDeviceSize> deviceDescriptor(const Config& config);

// String descriptor `index` in `languageId`: index 0 is the language list (any language id); the
// others are the configured texts, each byte one UTF-16 unit, cut to what a descriptor can hold.
// None where the device stalls: an index it has no string for, or a language it does not speak.
std::optional<std::vector<uint8_t>> stringDescriptor(const Config& config, uint8_t index, uint16_t languageId);

}  // namespace scansim
