// Fuzz target of the SCANSIM value: every setting it accepts names a valid interface path and makes a
// software scanner.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/usb/InterfacePath.h"
#include "platform/usb/Simulated.h"

namespace usb = platform::usb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto setting = usb::ParseScanSimSetting(value);
    fuzz::Check(setting.has_value() == (value == "1" || value.starts_with("1,")), "only 1 and 1,... ask for a device");
    if (!setting)
        return 0;

    fuzz::Check(usb::ValidInstance(setting->instance), "the instance makes a path");
    const std::string path =
        usb::FormatInterfacePath(setting->config.vendorId, setting->config.productId, setting->instance);
    const auto parsed = usb::ParseInterfacePath(path);
    fuzz::Check(parsed && parsed->vendorId == setting->config.vendorId &&
                    parsed->productId == setting->config.productId && parsed->instance == setting->instance,
                "the device's path reads back to its ids and instance");
    // An exception here would end the process that set SCANSIM.
    scansim::ScanSim scanner(setting->config);
    return 0;
}
