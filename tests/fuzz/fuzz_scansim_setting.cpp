// Fuzz target of the SCANSIM value: every setting it accepts names a valid interface path and makes a
// software scanner; every value it does not accept is reported in printable lines.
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
    const usb::ScanSimReading reading = usb::ReadScanSimSetting(value);
    const auto& setting = reading.setting;
    fuzz::Check(!setting || value == "1" || value.starts_with("1,"), "only 1 and 1,... ask for a device");
    const bool off = value.empty() || value == "0";
    fuzz::Check(off ? !setting && reading.errors.empty() : setting.has_value() != !reading.errors.empty(),
                "a value is off, a device, or reported");
    for (const std::string& line : reading.errors) {
        fuzz::Check(line.starts_with("SCANSIM: ") && line.size() < 256, "a report line names the setting");
        for (char c : line)
            fuzz::Check(c >= 0x20 && c < 0x7F, "a report line is printable");
    }
    fuzz::Check(usb::ParseScanSimSetting(value).has_value() == setting.has_value(), "both readers agree");
    if (!setting)
        return 0;
    fuzz::Check(setting->config.sheets.size() <= 10000, "the sheet count is bounded");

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
