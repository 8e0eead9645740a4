// Image-interface paths in the shape the transport keeps and compares:
// \\?\usb#vid_xxxx&pid_xxxx#<instance>#{6bdd1fc6-810f-11d0-bec7-08002be2092f}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::usb {

// The interface class of still-image devices, as it ends every path.
inline constexpr std::string_view kImageClassGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// The transport keeps a path in 256 bytes with its terminator.
inline constexpr std::size_t kMaxPathLength = 255;

// The longest instance text a path has room for: all but "\\?\usb#vid_xxxx&pid_xxxx#" (26 bytes),
// the '#' after the instance and the class.
inline constexpr std::size_t kMaxInstanceLength = kMaxPathLength - 26 - 1 - kImageClassGuid.size();

// An instance text fits into a path of at most kMaxPathLength bytes and holds only printable ASCII
// other than '#', '\' and '/', so that the path splits back into its fields.
bool ValidInstance(std::string_view instance);

// The path of a device; empty when the instance is not valid.
std::string FormatInterfacePath(uint16_t vendorId, uint16_t productId, std::string_view instance);

struct InterfacePath {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string instance;
};

// The fields of a path in the shape above (letters in any case); none for anything else.
std::optional<InterfacePath> ParseInterfacePath(std::string_view path);

// Paths name the same interface when they are equal without regard to ASCII case.
bool SamePath(std::string_view a, std::string_view b);
std::string PathKey(std::string_view path);  // the lower-case form that SamePath compares

}  // namespace platform::usb
