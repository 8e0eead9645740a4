// Fuzz target of the image-interface path parser: any text a device enumeration or a caller gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/usb/InterfacePath.h"

namespace usb = platform::usb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::Check(usb::PathKey(text).size() == text.size() && usb::SamePath(usb::PathKey(text), text),
                "the key of a path is the path without case");

    const auto parsed = usb::ParseInterfacePath(text);
    if (parsed) {
        fuzz::Check(text.size() <= usb::kMaxPathLength && usb::ValidInstance(parsed->instance),
                    "a parsed path fits the transport and its instance is valid");
        fuzz::Check(usb::SamePath(usb::FormatInterfacePath(parsed->vendorId, parsed->productId, parsed->instance), text),
                    "a parsed path is the one its fields format to");
    }

    // The text as an instance: a valid one formats to a path that parses back to it.
    const std::string path = usb::FormatInterfacePath(0x3f10, 0x0410, text);
    fuzz::Check(path.empty() != usb::ValidInstance(text), "only a valid instance makes a path");
    if (!path.empty()) {
        const auto back = usb::ParseInterfacePath(path);
        fuzz::Check(back && back->vendorId == 0x3f10 && back->productId == 0x0410 && back->instance == text,
                    "a formatted path parses back to its fields");
    }
    return 0;
}
